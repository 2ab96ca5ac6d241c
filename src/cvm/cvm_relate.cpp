// Relations between object versions: relate and unrelate with the type's
// methods, predecessors, relation create times, the modify-time rule and
// the relation events.
#include <string>

#include "acs.h"
#include "am.h"
#include "cvm_int.h"
#include "dbcv.h"
#include "dbre.h"
#include "mgrs.h"

using namespace cvm;

namespace {

// Changes relations between two object versions as one transaction: arguments are checked, both
// rows are locked, security is asked, the data base is changed, and then come modify times, audit
// and events before the commit. The public relate and unrelate calls run through change, which
// takes flags for the direction and for the use of the type's methods; the predecessor calls
// follow a similar path of their own. Any failure after the start has to cancel the transaction.
// The name "successor" is special throughout: it alters which access is needed and which events
// are sent.
const char kSuccessor[] = "successor";

bool is_successor(const char *name) {
    return std::string(name) == kSuccessor;
}

// The named arguments of a relation's security check and audit, copied out
// of the data-base layer's buffers.
void relation_args(SecArgs *sec, const char *name, CVID target) {
    sec->add("relationship", name);
    // Cvm_type_name returns a buffer that its next call overwrites, so the text is handed to sec
    // at once. A null becomes an empty string, and the argument is present either way.
    const char *type = Cvm_type_name(target);
    sec->add("to_cvtype", type ? type : "");
    sec->add("to_status", Acs_cv_status_name(target));
    const char *full = Cvm_fullname(target);
    sec->add("to_cv_fullname", full ? full : "");
}

bool check_args(CVID source, const char *name, CVID target, const char *op) {
    // Stops at the first argument that is refused. Callers rely on this before they build a
    // std::string from name, which must not be null.
    return need_object(source, op) && need_object(target, op) && need_name(name, op);
}

// The default data-base change in a nested transaction.
int dflt_change(CVID source, const char *name, CVID target, bool relate) {
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    int ok = relate ? dbre_relate(source, name, target) : dbre_unrelate(source, name, target);
    // Cancels only the transaction started here; a caller with one of its own must still cancel
    // that when it sees the 0.
    if (!ok) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    return Mgr_commit_tx(tx);
}

// relate and unrelate with (methods 1) or without the type's method and the
// modify-time rule.
int change(CVID source, const char *name_in, CVID target, bool relate, bool methods) {
    // The name used for the security check and the audit. The argument and lock checks get the
    // function's name instead, which is the same with and without methods.
    const char *op = relate ? "cv_relate" : "cv_unrelate";
    if (!check_args(source, name_in, target, relate ? "Cvm_relate" : "Cvm_unrelate")) return 0;
    // Copied because the type's method or the calls below may reuse the caller's buffer.
    const std::string name = name_in;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    // Both rows locked in one order before the checks: two engines relating
    // the pair either way round wait on each other, never crosswise.
    if (!Cvm_lock_rows(source, target, relate ? "Cvm_relate" : "Cvm_unrelate")) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    SecArgs sec;
    // Built after the lock, so the target's type, status and full name are those of the locked
    // row.
    relation_args(&sec, name.c_str(), target);
    // A successor relation changes the target's history: it needs write there.
    bool ok = !is_successor(name.c_str()) || Acs_chk_access(target, ACS_WRITE);
    // Skipped when the write check has already failed, so the first refusal decides.
    ok = ok && Acs_chk_secur(op, source, sec.names_ptr(), sec.values_ptr());
    if (!ok) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    int done;
    if (methods) {
        MethArgs args(pool(), source);
        args.cv(target);
        args.str(name.c_str());
        // The method gets the target and the relation name. If it answers METH_TRUE the change
        // counts as done, and the default is not run on top of it.
        int r = bool_method(source, relate ? "relate" : "unrelate", args);
        if (r == METH_ABSENT)
            done = dflt_change(source, name.c_str(), target, relate);
        else
            done = r == METH_TRUE;
        // An error ends here without an audit entry. A method that answers METH_FALSE goes on with
        // done 0 and is audited as a failure first.
        if (r == METH_ERROR) {
            Mgr_cancel_tx(tx);
            return 0;
        }
    } else {
        done = dflt_change(source, name.c_str(), target, relate);
    }
    // Runs only for a change that was made, and not at all for the nomodtime calls.
    if (done && methods && !Cvm_relation_modtimes(source, name.c_str(), target)) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    // A refused change is audited as a failure before it is cancelled.
    if (!Acs_audit(op, source, sec.names_ptr(), sec.values_ptr(), done ? 1 : 0) || !done) {
        // The audit stands first in the condition so that it is also written when done is 0; a
        // failed audit undoes a good change.
        Mgr_cancel_tx(tx);
        return 0;
    }
    Cvm_relation_events(source, name.c_str(), target, relate ? 1 : 0);
    return Mgr_commit_tx(tx);
}

int predecessor(CVID cvid, CVID pred, bool add) {
    // A predecessor is stored as a successor relation the other way round: making A the
    // predecessor of B is the relation "successor" from A to B. That is why pred is the source and
    // cvid the target in the calls below.
    if (!check_args(cvid, kSuccessor, pred, add ? "Cvm_add_predecessor" : "Cvm_delete_predecessor")) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    // Write access is asked for cvid alone, the target of the relation, which is the same side
    // change asks for. The lock comes first so that the checks see the row that will be changed.
    bool ok = Cvm_lock_rows(cvid, pred, add ? "Cvm_add_predecessor" : "Cvm_delete_predecessor") &&
              Acs_chk_access(cvid, ACS_WRITE) && Acs_chk_secur("cv_modify", cvid, nullptr, nullptr);
    ok = ok && (add ? dbre_add_pred(cvid, pred) : dbre_delete_pred(cvid, pred));
    ok = ok && Cvm_relation_modtimes(pred, kSuccessor, cvid);
    // Reached only when all steps before it succeeded, so it records success; a refusal leaves no
    // entry here.
    ok = ok && Acs_audit("cv_modify", cvid, nullptr, nullptr, 1);
    if (!ok) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    Cvm_relation_events(pred, kSuccessor, cvid, add ? 1 : 0);
    return Mgr_commit_tx(tx);
}

// Touches one side in its own nested transaction.
int touch(CVID cvid) {
    // Nested so that a failed touch can be dropped while the caller's relation change stays, which
    // Cvm_relation_modtimes needs for the source side.
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    if (!Cvm_touch(cvid)) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    return Mgr_commit_tx(tx);
}

// One side of the rule under a permanent cache: touched unless its model's
// list names the relation; it must exist afterwards.
int touch_unless_listed(CVID model, const char *list, const char *name, CVID cvid) {
    std::string text;
    // A list that cannot be read fails the rule; it is not taken as an empty list.
    if (Am_read_name_list(model, list, &text) != 1) return 0;
    if (!Am_name_listed(text.c_str(), name) && !touch(cvid)) return 0;
    return dbcv_exists(cvid) == 1;
}

}  // namespace

int Cvm_relate(CVID source, const char *name, CVID target) {
    return change(source, name, target, true, true);
}

int Cvm_unrelate(CVID source, const char *name, CVID target) {
    return change(source, name, target, false, true);
}

int Cvm_relate_nomodtime(CVID source, const char *name, CVID target) {
    // Leaves out the type's method and the modify times, but the locks, security check, audit and
    // events still apply.
    return change(source, name, target, true, false);
}

int Cvm_unrelate_nomodtime(CVID source, const char *name, CVID target) {
    return change(source, name, target, false, false);
}

int Cvm_dflt_relate(CVID source, const char *name, CVID target) {
    // Goes straight to the data-base change: no security check, audit, modify times or events,
    // which are left to the caller.
    if (!check_args(source, name, target, "Cvm_dflt_relate")) return 0;
    return dflt_change(source, name, target, true);
}

int Cvm_dflt_unrelate(CVID source, const char *name, CVID target) {
    if (!check_args(source, name, target, "Cvm_dflt_unrelate")) return 0;
    return dflt_change(source, name, target, false);
}

int Cvm_add_predecessor(CVID cvid, CVID pred) {
    return predecessor(cvid, pred, true);
}

int Cvm_delete_predecessor(CVID cvid, CVID pred) {
    return predecessor(cvid, pred, false);
}

int Cvm_relation_create_time(CVID source, const char *name, CVID target, DVAL *result) {
    int32_t t = 0;
    // On failure the result is left untouched; it is filled in only once the time is known.
    if (!dbre_relation_create_time(source, name, target, &t)) return 0;
    result->tword = ((uint32_t)BT_TIME << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    result->utlval = MTXID_BAD;
    result->ival = t;
    return 1;
}

int Cvm_set_relation_create_time(CVID source, const char *name_in, CVID target, int32_t time) {
    if (!check_args(source, name_in, target, "Cvm_set_relation_create_time")) return 0;
    const std::string name = name_in;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    SecArgs sec;
    relation_args(&sec, name.c_str(), target);
    // Setting the time needs the same permission as making the relation. The time is written only
    // after that check has passed.
    if (!Acs_chk_secur("cv_relate", source, sec.names_ptr(), sec.values_ptr()) ||
        !dbre_set_relation_create_time(source, name.c_str(), target, time)) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    return Mgr_commit_tx(tx);
}

int Cvm_relation_modtimes(CVID source, const char *name, CVID target) {
    // Without a permanent cache the source is touched as far as possible and its failure is
    // ignored; the target alone decides the result.
    if (!dbcv_has_perm_cache()) {
        (void)touch(source);
        return touch(target);
    }
    // The source's model supplies both lists, even when the target belongs to another model.
    CVID model = Cvm_model(source);
    if (model == CVM_BAD_ID) return 0;
    // The source goes first, and its failure leaves the target untouched. A relation named only in
    // the source list leaves the source's time alone and still touches the target.
    return touch_unless_listed(model, "noupdate_source_relations", name, source) &&
           touch_unless_listed(model, "noupdate_destination_relations", name, target);
}

void Cvm_relation_events(CVID source, const char *name, CVID target, int created) {
    bool succ = is_successor(name);
    // Without a permanent cache both sides are told. With one, a side is told only if the model
    // lists the relation, so a missing model or an unreadable list means silence, not an error.
    bool to_source = true, to_target = true;
    if (dbcv_has_perm_cache()) {
        CVID model = Cvm_model(source);
        std::string list;
        to_source = model != CVM_BAD_ID &&
                    Am_read_name_list(model, "send_relate_event_on_source", &list) == 1 &&
                    Am_name_listed(list.c_str(), name);
        to_target = model != CVM_BAD_ID &&
                    Am_read_name_list(model, "send_relate_event_on_target", &list) == 1 &&
                    Am_name_listed(list.c_str(), name);
    }
    // A successor relation has event kinds of its own, which carry the other object as an argument
    // and need no text.
    if (succ) {
        if (to_target)
            Mgr_report_event(created ? MGR_EV_SUCC_CREATED : MGR_EV_SUCC_REMOVED, MGR_BT_COMPVER, target,
                             MGR_BT_COMPVER, source, nullptr);
        if (to_source)
            Mgr_report_event(created ? MGR_EV_PRED_CREATED : MGR_EV_PRED_REMOVED, MGR_BT_COMPVER, source,
                             MGR_BT_COMPVER, target, nullptr);
        return;
    }
    if (to_source) {
        // The text names the far side. For "uses" from 12 to 34, the source's event says "34:uses"
        // and the target's says "12:uses".
        std::string text = std::to_string(target) + ":" + name;
        Mgr_report_event(created ? MGR_EV_REL_CREATED_SRC : MGR_EV_REL_REMOVED_SRC, MGR_BT_COMPVER, source,
                         MGR_BT_NONE, 0, text.c_str());
    }
    if (to_target) {
        std::string text = std::to_string(source) + ":" + name;
        Mgr_report_event(created ? MGR_EV_REL_CREATED_DST : MGR_EV_REL_REMOVED_DST, MGR_BT_COMPVER, target,
                         MGR_BT_NONE, 0, text.c_str());
    }
}
