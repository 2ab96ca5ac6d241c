// Manager transactions over the data-base layer's nested levels, and the
// events told to the script module repevent.
#include <algorithm>
#include <string>
#include <vector>

#include "dbs.h"
#include "dbt.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "mgrs.h"
#include "rfcsrv.h"

namespace {

MTXID g_pool = MTXID_BAD;
MGR_EVENT_FILTER g_filter = nullptr;
std::vector<MGR_RESET_FN> g_resets;

// The outermost level ended (commit, cancel, failed commit, close): the RFC
// layer releases the requests it held for the transaction's owner.
void tx_ended(int committed) {
    (void)committed;
    Rfc_tx_end();
}

// Runs repevent:fname without arguments; its result is not used.
void call_repevent(const char *fname) {
    if (!exec_objset_registered()) return;
    MTXID ctx = mtx_open(__FILE__, __LINE__);
    if (ctx == MTXID_BAD) return;
    MTXID pool = Mgr_get_mtx();
    if (pool != MTXID_BAD) mtx_set_parent(pool, ctx);
    int tag = etag_new();
    if (!interp_call(ctx, 17, "repevent", fname, 17)) emi_clear(tag);
    etag_delete(tag);
    mtx_close(ctx);
}

// A level was closed by the data-base layer: events follow the outermost.
void after_outermost(int committed) {
    call_repevent(committed ? "Dequeue_events" : "Delete_events");
}

}  // namespace

MTXID Mgr_get_mtx(void) {
    if (g_pool == MTXID_BAD) g_pool = mtx_open(__FILE__, __LINE__);
    return g_pool;
}

int Mgr_in_tx(void) {
    return dbt_intransac();
}

int Mgr_start_tx(void) {
    dbt_on_end(tx_ended);
    int h = dbt_start();
    if (h == 0) {
        EMI(2, EMI_TXN_NOT_STARTED);
        return 0;
    }
    if (h == 1) Rfc_tx_begin();
    return h;
}

int Mgr_commit_tx(int handle) {
    // A handle that is not the open level: the data-base layer refuses it
    // with its message and nothing else happens.
    if (handle <= 0 || handle != dbt_level()) return dbt_commit(handle);
    if (dbt_commit(handle)) {
        if (!dbt_intransac()) after_outermost(1);
        return 1;
    }
    if (dbt_level() == handle) {
        // Refused: an inner level was cancelled before.
        Mgr_cancel_tx(handle);
        EMI(2, EMI_TXN_NESTED_CANCELED);
        return 0;
    }
    // The outermost COMMIT failed: the data-base layer has rolled back and
    // keeps the failure for the close to report.
    after_outermost(0);
    return 0;
}

int Mgr_cancel_tx(int handle) {
    int before = dbt_level();
    int r = dbt_cancel(handle);
    if (handle > 0 && handle <= before && !dbt_intransac()) after_outermost(0);
    return r;
}

int Mgr_cancel_all(void) {
    return dbt_level() > 0 ? Mgr_cancel_tx(1) : 1;
}

void Mgr_set_event_filter(MGR_EVENT_FILTER filter) {
    g_filter = filter;
}

int Mgr_report_event(int kind, int objtype, uint32_t objid, int argtype, uint32_t argid, const char *text) {
    if (g_filter && !g_filter(kind, objtype, objid, text)) return 0;
    const char *fname = dbt_intransac() ? "Queue_event" : "Report_event";
    std::string k = std::to_string(kind);
    MTXID pool = Mgr_get_mtx();
    idrargs *args = exec_objset_registered() && pool != MTXID_BAD ? interp_new_args(pool) : nullptr;
    int ok = args != nullptr;
    if (ok) {
        ok = interp_add_int(args, kind, 1) && interp_add_generic(args, (int32_t)objid, objtype);
        if (ok && argtype != MGR_BT_NONE)
            ok = interp_add_generic(args, (int32_t)argid, argtype);
        else if (ok && text)
            ok = interp_add_string(args, text);
        else if (ok)
            ok = interp_add_int(args, 0, MGR_BT_NONE);
        ok = ok && interp_add_int(args, 1, 2);
        ok = ok &&
             interp_run(interp_args_mtx(args), exec_get_objset(), -1, "repevent", fname, args, 0, nullptr);
        interp_free_args(args);
    }
    if (!ok) EMI(1, EMI_TXN_EVENT_UNDELIVERED, k.c_str(), fname);
    return ok;
}

namespace {

void run_resets(void) {
    for (MGR_RESET_FN fn : g_resets) fn();
}

}  // namespace

void Mgr_on_reset(MGR_RESET_FN fn) {
    if (std::find(g_resets.begin(), g_resets.end(), fn) == g_resets.end()) g_resets.push_back(fn);
    // What another engine committed makes the managers' caches stale too.
    dbt_on_changes(run_resets);
}

void Mgr_reset_caches(void) {
    dbs_uncache();
    run_resets();
}
