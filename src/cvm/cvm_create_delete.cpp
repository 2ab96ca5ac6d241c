// Object-version manager: deleting object versions with their attributes,
// binding sites and relations.
#include <cstdlib>
#include <string>

#include "acs.h"
#include "am.h"
#include "cvm.h"
#include "cvm_create_int.h"
#include "cvm_int.h"
#include "dbcv.h"
#include "dbre.h"
#include "emi.h"
#include "mgrs.h"

using namespace cvc;

namespace {

// Objects below this id belong to the root model.
constexpr CVID kFirstDeletable = 600;

// The relation rows with cvid as target (to 1) or as source (to 0).
int relations(CVID cvid, int to, MTXID mtx, std::vector<std::string> *rows) {
    // The 0 leaves that end of the relation open, so the position of cvid picks the direction.
    char **l = to ? dbre_query_relationships(0, cvid, nullptr, mtx)
                  : dbre_query_relationships(cvid, 0, nullptr, mtx);
    if (l == nullptr) return 0;
    rows->clear();
    // The list is flat, three texts to a relation: source id, target id, relation name. The first
    // nil ends it, and l[0] is tested first so that nothing behind the end is read. The texts are
    // copied into rows.
    for (; l[0] != nullptr && l[1] != nullptr && l[2] != nullptr; l += 3) {
        rows->push_back(l[0]);
        rows->push_back(l[1]);
        rows->push_back(l[2]);
    }
    return 1;
}

// Every relation of cvid removed with the full unrelate: first those that
// point at it, then its own.
int unrelate_all(CVID cvid) {
    TempMtx t;
    int h = Mgr_start_tx();
    if (h == 0) return 0;
    // The second query runs after the first pass has removed its rows. A relation of cvid to
    // itself, which matches both directions, is therefore not unrelated twice.
    for (int to = 1; to >= 0; to--) {
        std::vector<std::string> rows;
        if (!relations(cvid, to, t.id, &rows)) return cancel(h);
        // Steps through whole triples: six texts give i = 0 and i = 3. The ids come as decimal
        // text and are turned back into numbers for Cvm_unrelate.
        for (size_t i = 0; i + 2 < rows.size(); i += 3) {
            CVID src = (CVID)strtoul(rows[i].c_str(), nullptr, 10);
            CVID dst = (CVID)strtoul(rows[i + 1].c_str(), nullptr, 10);
            if (!Cvm_unrelate(src, rows[i + 2].c_str(), dst)) return cancel(h);
        }
    }
    return Mgr_commit_tx(h);
}

// The type's delete method or the default, then the audit; inside the
// caller's transaction.
int delete_body(CVID cvid) {
    TempMtx t;
    // A failed lookup must not count as "no method": the default delete would then bypass a delete
    // method that the type does have.
    atid a = Am_find_method(cvid, "delete");
    if (a == dbat_bad_atid) return 0;
    if (a == dbat_null_atid) {
        if (!Cvm_dflt_delete(cvid)) return 0;
    } else {
        idrargs *args = new_args(t.id);
        if (args == nullptr) return 0;
        interp_add_int(args, (int32_t)cvid, BT_CV);
        if (!Am_invoke_bool_method(a, "delete", args, t.id)) return 0;
    }
    return Acs_audit("cv_delete", cvid, nullptr, nullptr, 1);
}

}  // namespace

void cvc::delete_left_over(CVID cvid) {
    // The name is taken before the delete, for the message at the end. The id in digits stands in
    // when there is no name.
    const char *f = Cvm_fullname(cvid);
    std::string full = f ? f : std::to_string(cvid);
    int h = Mgr_start_tx();
    if (h != 0) {
        // Just a successful commit returns early. A transaction that did not start, a failed
        // delete and a failed commit all end at the message.
        if (!delete_body(cvid))
            Mgr_cancel_tx(h);
        else if (Mgr_commit_tx(h))
            return;
    }
    EMI(2, EMI_CVM_LEFT_BEHIND, full.c_str());
}

int Cvm_delete(CVID cvid) {
    if (cvid == 0) return 0;
    // Ids 1 to 599 are refused with a message; 600 is the first that can be deleted.
    if (cvid < kFirstDeletable) {
        EMI(2, EMI_CVM_DELETE_ROOT_MODEL);
        return 0;
    }
    if (!cvm::need_object(cvid, "compver.delete")) return 0;
    int h = Mgr_start_tx();
    if (h == 0) return 0;
    // The row is locked before the rights are checked, so the decision and the delete see the same
    // row.
    if (!Cvm_lock_rows(cvid, 0, "Cvm_delete")) return cancel(h);
    if (!Acs_chk_access(cvid, ACS_WRITE)) return cancel(h);
    if (!Acs_chk_secur("cv_delete", cvid, nullptr, nullptr)) return cancel(h);
    if (!delete_body(cvid)) return cancel(h);
    return Mgr_commit_tx(h);
}

int Cvm_dflt_delete(CVID cvid) {
    if (cvid == 0 || !cvm::need_object(cvid, "compver.dflt_delete")) return 0;
    int h = Mgr_start_tx();
    if (h == 0) return 0;
    // Asked before anything is removed, so a refusal costs no work.
    if (!dbcv_delete_chk(cvid)) return cancel(h);
    std::vector<std::string> names;
    if (!own_attrs(cvid, &names)) return cancel(h);
    TempMtx t;
    for (const std::string &n : names)
        if (!Am_attr_delete(cvid, n.c_str(), t.id)) return cancel(h);
    if (!delete_bsites(cvid)) return cancel(h);
    if (!unrelate_all(cvid)) return cancel(h);
    // Reads the list anew, as own_attrs empties names first: what is still stored after the
    // attribute, site and relation steps is removed with the default attribute delete before the
    // row goes.
    if (!own_attrs(cvid, &names)) return cancel(h);
    for (const std::string &n : names)
        if (!Am_dflt_attr_delete(cvid, n.c_str())) return cancel(h);
    // The deletion event carries the full name, which has to be read and copied while the row
    // still exists.
    const char *f = Cvm_fullname(cvid);
    if (f == nullptr) return cancel(h);
    std::string full = f;
    if (!dbcv_delete(cvid)) return cancel(h);
    Mgr_report_event(MGR_EV_CV_DELETED, MGR_BT_COMPVER, cvid, MGR_BT_NONE, 0, full.c_str());
    return Mgr_commit_tx(h);
}
