// Status changes of object versions: the full change between the security
// check, the transition table, the type's methods, the modify time and the
// audit, and the default change that tells the attributes and stores it.
#include <string>

#include "acs.h"
#include "am.h"
#include "cvm_int.h"
#include "dbt.h"
#include "mgrs.h"

using namespace cvm;

int Cvm_set_status(CVID cvid, const char *status) {
    if (!need_object(cvid, "Cvm_set_status") || !need_name(status, "Cvm_set_status")) return 0;
    // The name is copied: the checks and methods below may reuse the caller's buffer.
    const std::string wanted = status;
    SecArgs sec;
    sec.add("new_status", wanted.c_str());
    const int want = Acs_status_to_int(wanted.c_str());
    // The security and transition checks decide on the row as it stands,
    // past this engine's cache; a status already equal leaves nothing to do.
    int code = -1;
    if (!Cvm_check_locked(cvid, 0, "Cvm_set_status", [&] {
            if (!Acs_chk_secur("cv_set_status", cvid, sec.names_ptr(), sec.values_ptr())) return false;
            code = Acs_cv_status_code(cvid);
            return code >= 0 && (code == want || Acs_chk_tran(cvid, wanted.c_str()));
        }))
        return 0;
    if (code == want) return 1;
    {
        MethArgs pre(pool(), cvid);
        pre.str(wanted.c_str());
        int r = bool_method(cvid, "pre_set_status", pre);
        if (r == METH_ERROR || r == METH_FALSE) return 0;
    }
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    // Another engine may have changed the row since the checks above: they
    // are made again on it, locked until this transaction ends.
    bool ok = Cvm_lock_rows(cvid, 0, "Cvm_set_status") &&
              Acs_chk_secur("cv_set_status", cvid, sec.names_ptr(), sec.values_ptr());
    code = ok ? Acs_cv_status_code(cvid) : -1;
    if (code == want) return Mgr_commit_tx(tx);
    if (code < 0 || !Acs_chk_tran(cvid, wanted.c_str())) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    MethArgs set(pool(), cvid);
    set.str(wanted.c_str());
    int r = bool_method(cvid, "set_status", set);
    ok = r == METH_TRUE || (r == METH_ABSENT && Cvm_dflt_set_status(cvid, wanted.c_str()));
    ok = ok && Cvm_touch(cvid);
    ok = ok && Acs_audit("cv_set_status", cvid, nullptr, nullptr, 1);
    if (!ok) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    if (!Mgr_commit_tx(tx)) return 0;
    MethArgs post(pool(), cvid);
    (void)bool_method(cvid, "post_set_status", post);
    return 1;
}

int Cvm_dflt_set_status(CVID cvid, const char *status) {
    if (!need_object(cvid, "Cvm_dflt_set_status") || !need_name(status, "Cvm_dflt_set_status")) return 0;
    const std::string wanted = status;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    bool ok = Cvm_lock_rows(cvid, 0, "Cvm_dflt_set_status") && Acs_cv_status_code(cvid) >= 0;
    if (ok) {
        const std::string old = Acs_cv_status_name(cvid);
        MTXID mtx = MTX_OPEN();
        ok = mtx != MTXID_BAD && Am_change_status(cvid, mtx, old.c_str(), wanted.c_str());
        if (mtx != MTXID_BAD) mtx_close(mtx);
    }
    ok = ok && Acs_set_status(cvid, wanted.c_str());
    if (!ok) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    Mgr_report_event(MGR_EV_STATUS_CHANGED, MGR_BT_COMPVER, cvid, MGR_BT_NONE, 0, nullptr);
    return Mgr_commit_tx(tx);
}
