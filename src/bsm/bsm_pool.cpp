// The binding-site manager's own state: its pool, the type-method cache,
// the walk flags, the rebinding points and the operations not built yet.
#include <cstring>
#include <string>

#include "am.h"
#include "bsm.h"
#include "bsm_int.h"
#include "dbcv.h"
#include "emi.h"
#include "mgrs.h"

namespace {

// Opened by the first Bsm_get_mtx; MTXID_BAD until then.
MTXID g_pool = MTXID_BAD;
// Holds the methods of one type at a time; BSM_ID_BAD as the type marks the cache empty.
BSM_TYPE_METHODS g_methods = {BSM_ID_BAD, dbat_null_atid, dbat_null_atid, dbat_null_atid, dbat_null_atid};
int g_orphan_walk = 0;
int g_rebind = 0;

int missing(const char *name) {
    EMI(2, EMI_BSM_NOT_AVAILABLE, name);
    return 0;
}

int rebind_missing(BSID, CVID, CVID) {
    return missing("bindsite.rebind");
}
int dflt_rebind_missing(BSID, CVID, CVID) {
    return missing("bindsite.dflt_rebind");
}
int rebind_async_missing(BSID, CVID, CVID) {
    return missing("bindsite.rebind_async");
}
const BSM_REBIND_POINTS kRebindDefaults = {rebind_missing, dflt_rebind_missing, rebind_async_missing};
BSM_REBIND_POINTS g_rebind_points = kRebindDefaults;

}  // namespace

// The pool opens once, and the cache reset is registered along with it. A failed open leaves
// g_pool bad, so the next call tries again.
MTXID Bsm_get_mtx(void) {
    if (g_pool == MTXID_BAD) {
        g_pool = MTX_OPEN();
        if (g_pool != MTXID_BAD) Mgr_on_reset(Bsm_reset_cache);
    }
    return g_pool;
}

void Bsm_load_type_methods(CVID type) {
    g_methods.type = type;
    g_methods.bind = Am_find_method(type, "bind");
    g_methods.pre_rebind = Am_find_method(type, "pre_rebind");
    g_methods.rebind = Am_find_method(type, "rebind");
    g_methods.post_rebind = Am_find_method(type, "post_rebind");
}

// The answer points into the one shared entry: a call for another type overwrites it, so take the
// needed id out at once. type must not be BSM_ID_BAD, which would match an emptied cache.
const BSM_TYPE_METHODS *Bsm_type_methods(CVID type) {
    if (g_methods.type != type) Bsm_load_type_methods(type);
    return &g_methods;
}

void Bsm_reset_cache(void) {
    g_methods.type = BSM_ID_BAD;
}

void Bsm_set_rebind_flag(int on) {
    g_rebind = on != 0;
}
int Bsm_rebind_flag(void) {
    return g_rebind;
}
void bsm_set_orphan_walk(int on) {
    g_orphan_walk = on != 0;
}
// Either flag is enough. Both are switches, not counters: one call with 0 ends the effect of
// several with 1.
int bsm_skip_orphan_check(void) {
    return g_orphan_walk || g_rebind;
}

// Null puts the defaults back; a null member keeps the function installed before, so the points
// can be replaced one at a time.
void Bsm_set_rebind_points(const BSM_REBIND_POINTS *p) {
    if (p == nullptr) {
        g_rebind_points = kRebindDefaults;
        return;
    }
    if (p->rebind) g_rebind_points.rebind = p->rebind;
    if (p->dflt_rebind) g_rebind_points.dflt_rebind = p->dflt_rebind;
    if (p->rebind_async) g_rebind_points.rebind_async = p->rebind_async;
}
int Bsm_rebind(BSID bs, CVID project, CVID child) {
    return g_rebind_points.rebind(bs, project, child);
}
int Bsm_dflt_rebind(BSID bs, CVID project, CVID child) {
    return g_rebind_points.dflt_rebind(bs, project, child);
}
int Bsm_rebind_async(BSID bs, CVID project, CVID child) {
    return g_rebind_points.rebind_async(bs, project, child);
}

int bsm_not_available(const char *name) {
    return missing(name);
}

bool bsm_bad_arg(const char *arg, const char *op) {
    EMI(2, EMI_BSM_BAD_ARG, arg, op);
    return false;
}

uint32_t bsm_cancel(int tx, uint32_t result) {
    Mgr_cancel_tx(tx);
    return result;
}

bool bsm_is_builtin_model(CVID cvid) {
    const char *sub = dbcv_subsystem(cvid);
    return sub != nullptr && strcmp(sub, "IDS") == 0;
}

// owner is what the caller read for bs. BSM_ID_BAD would pass here as existing, so callers test
// for it first.
bool bsm_site_exists(BSID bs, CVID owner) {
    if (owner != 0) return true;
    EMI(2, EMI_BSM_NO_SITE, std::to_string(bs).c_str());
    return false;
}

// An answer other than 0 and 1 fails without a message from here.
bool bsm_cv_exists(CVID cvid) {
    int r = dbcv_exists(cvid);
    if (r == 1) return true;
    if (r == 0) EMI(2, EMI_BSM_NO_OBJECT, std::to_string(cvid).c_str());
    return false;
}
