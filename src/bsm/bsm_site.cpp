// Binding sites themselves: create, quick create, delete, tag, descriptor,
// user-interface data, sibling order and the thin reads.
#include <cstring>

#include "acs.h"
#include "am.h"
#include "bsm.h"
#include "bsm_int.h"
#include "cvm.h"
#include "dbcv.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "interp.h"
#include "mgrs.h"

namespace {

dstr *g_ui_text = nullptr;  // the text buffer of set_ui_info, in the pool

// The owner's project rule: a project owns at most one site. 1 passes, 0
// refused (7805), -1 the list could not be read.
int project_rule(CVID owner, MTXID mtx) {
    // Other owners may have several sites. The list is fetched in mtx and not freed here; it goes
    // when the caller closes that context.
    if (!Cvm_is_project(owner)) return 1;
    int32_t *sites = Cvm_binding_sites(mtx, owner);
    if (sites == nullptr) return -1;
    // The list ends with 0, so a first entry other than 0 means that the project has its site
    // already.
    if (sites[0] != 0) {
        EMI(2, EMI_BSM_PROJECT_OWNS_ONE);
        return 0;
    }
    return 1;
}

// The sibling rule: next (not 0) must be a site of owner. 1 passes, 0 refused.
int sibling_rule(CVID owner, BSID next) {
    if (next == 0) return 1;
    // A next that names no site has the owner 0 and is refused as no sibling, because the creates
    // let no owner of 0 get this far. A failed read is refused without a message from here.
    CVID o = dbbs_owner(next);
    if (o == BSM_ID_BAD) return 0;
    if (o != owner) {
        EMI(2, EMI_BSM_ORDER_NOT_SIBLINGS);
        return 0;
    }
    return 1;
}

// The checks create and quick create share before any work.
bool create_args(const char *op, const char *tag, CVID owner, CVID type, BSID next) {
    // All ones is what a failed id read gives, so an id passed on from one stops here with a
    // message. An owner or type of 0 is left to the callers, which refuse it silently; a next of 0
    // is valid and names no successor.
    if (tag == nullptr) return bsm_bad_arg("tag", op);
    if (owner == BSM_ID_BAD) return bsm_bad_arg("owner", op);
    if (type == BSM_ID_BAD) return bsm_bad_arg("type", op);
    if (next == BSM_ID_BAD) return bsm_bad_arg("next", op);
    return true;
}

// Both must pass: write access to the owner and the security check of the named operation, which
// is not asked when access is denied.
bool allowed(CVID owner, const char *operation) {
    return Acs_chk_access(owner, ACS_WRITE) && Acs_chk_secur(operation, owner, nullptr, nullptr);
}

// The checks of create and quick create: access, security, the project rule
// and the sibling rule. 1 passes, 0 refused, -1 the project's sites could
// not be read.
int create_rules(MTXID pool, CVID owner, BSID next) {
    // The project's site list lives in a context of its own below the pool. It is closed before
    // the rule is looked at, so no way out leaves it open.
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return -1;
    mtx_set_parent(pool, tmp);
    int rule = allowed(owner, "bsite_create") ? project_rule(owner, tmp) : 0;
    mtx_close(tmp);
    if (rule <= 0) return rule;
    return sibling_rule(owner, next) ? 1 : 0;
}

// Unbinds bs in each project that binds it, in order, through the full bind
// operation; the first failure fails (the ones before stay unbound).
int unbind_everywhere(BSID bs, MTXID pool) {
    entid_list projects = dbbs_bound_asms(bs, pool);
    if (projects == nullptr) return 0;
    int ok = 1;
    // Binding child 0 is the unbinding. With projects 5, 8 and 9 and a failure at 8, ok turns 0
    // and 9 is not tried. An empty list leaves ok at 1.
    for (entid *p = projects; ok && *p != 0; p++) ok = Bsm_bind(bs, (CVID)*p, 0);
    mtx_free(pool, projects);
    return ok;
}

}  // namespace

// There are two kinds of failure: 0 for a refusal or a failed write, BSM_ID_BAD when the pool, the
// transaction, the project's site list or the commit fails. The interpreter's create method makes
// a false result of the first and a failed call of the second.
BSID Bsm_create(const char *tag, CVID owner, CVID type, const char *descr, BSID next) {
    if (!create_args("bindsite.create", tag, owner, type, next)) return 0;
    if (owner == 0 || type == 0) return 0;
    if (!bsm_cv_exists(owner) || !bsm_cv_exists(type)) return 0;
    MTXID pool = Bsm_get_mtx();
    if (pool == MTXID_BAD) return BSM_ID_BAD;
    int tx = Mgr_start_tx();
    if (tx == 0) return BSM_ID_BAD;
    // The checks on the owner's row locked inside the transaction: two
    // engines adding sites to one owner take turns.
    if (!bsm_lock_owner(owner, next)) return bsm_cancel(tx, 0);
    int rule = create_rules(pool, owner, next);
    if (rule <= 0) return bsm_cancel(tx, rule < 0 ? BSM_ID_BAD : 0);
    BSID bs = dbbs_create(owner, type, tag, next);
    if (bs == 0 || bs == BSM_ID_BAD) return bsm_cancel(tx, 0);
    // A null descr gets as far as this step, which refuses it; the cancel then takes the new row
    // back too.
    if (!Bsm_set_descriptor_method(bs, descr, 0) || !Cvm_touch(owner)) return bsm_cancel(tx, 0);
    Mgr_report_event(MGR_EV_BS_CREATED, MGR_BT_COMPVER, owner, MGR_BT_BINDSITE, bs, nullptr);
    if (!Acs_audit("bsite_create", owner, nullptr, nullptr, 1)) return bsm_cancel(tx, 0);
    return Mgr_commit_tx(tx) ? bs : BSM_ID_BAD;
}

BSID Bsm_create_quick(const char *tag, CVID owner, CVID type, const char *descr, BSID next) {
    const char *op = "Bsm_create_quick";
    if (!create_args(op, tag, owner, type, next)) return 0;
    // Here the descriptor goes straight into the new row, so null is refused before any work, not
    // in the descriptor step as in Bsm_create.
    if (descr == nullptr) return bsm_bad_arg("descriptor", op);
    if (owner == 0 || type == 0) return 0;
    if (!bsm_cv_exists(owner) || !bsm_cv_exists(type)) return 0;
    MTXID pool = Bsm_get_mtx();
    if (pool == MTXID_BAD) return BSM_ID_BAD;
    // This round spares a refused call the transaction; the round under the lock is the one that
    // decides.
    int rule = create_rules(pool, owner, next);
    if (rule <= 0) return rule < 0 ? BSM_ID_BAD : 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return BSM_ID_BAD;
    // The checks again, on the owner's row locked inside the transaction.
    if (!bsm_lock_owner(owner, next)) return bsm_cancel(tx, 0);
    rule = create_rules(pool, owner, next);
    if (rule <= 0) return bsm_cancel(tx, rule < 0 ? BSM_ID_BAD : 0);
    // The row is written with its descriptor, hence quick 1 in the next step: there only a
    // set_descriptor method of the type still has to run.
    BSID bs = dbbs_qcreate(owner, type, tag, (int32_t)next, descr, 0);
    if (bs == 0 || bs == BSM_ID_BAD || !Bsm_set_descriptor_method(bs, descr, 1)) return bsm_cancel(tx, 0);
    Mgr_report_event(MGR_EV_BS_CREATED, MGR_BT_COMPVER, owner, MGR_BT_BINDSITE, bs, nullptr);
    if (!Acs_audit("bsite_create", owner, nullptr, nullptr, 1)) return bsm_cancel(tx, 0);
    return Mgr_commit_tx(tx) ? bs : BSM_ID_BAD;
}

// Hands the descriptor to the type's set_descriptor method if it has one, otherwise to the default
// write. It checks no rights and reports no event; the callers do both around it.
int Bsm_set_descriptor_method(BSID bs, const char *descr, int quick) {
    MTXID pool = Bsm_get_mtx();
    if (pool == MTXID_BAD) return 0;
    CVID type = dbbs_type(bs);
    if (type == BSM_ID_BAD || type == 0) return 0;
    atid m = Am_find_method(type, "set_descriptor");
    if (m == dbat_bad_atid) return 0;
    if (m == dbat_null_atid) return quick ? 1 : Bsm_dflt_set_descriptor(bs, descr);
    if (descr == nullptr) return bsm_bad_arg("descriptor", "Bsm_set_descriptor_method");
    idrargs *args = interp_new_args(pool);
    if (args == nullptr) return 0;
    // The method runs only when both arguments were added, site first and text second; args is
    // freed on either outcome.
    int ok = interp_add_int(args, (int32_t)bs, BT_BSITE) && interp_add_string(args, descr) &&
             Am_invoke_bool_method(m, "set_descriptor", args, interp_args_mtx(args));
    interp_free_args(args);
    return ok;
}

int Bsm_dflt_set_descriptor(BSID bs, const char *descr) {
    if (descr == nullptr) return bsm_bad_arg("descriptor", "Bsm_dflt_set_descriptor");
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    if (!dbbs_set_descriptor(bs, descr)) {
        // The table refuses a descriptor of fewer than three parts silently.
        const char *s1 = strchr(descr, '/');
        // Two slashes make three parts: "a/b/c" passes this test, while "a/b" has one slash and
        // gets the message. If the write failed for another reason, no message is added here.
        if (s1 == nullptr || strchr(s1 + 1, '/') == nullptr) EMI(2, EMI_BSM_BAD_DESCRIPTOR, descr);
        return bsm_cancel(tx, 0);
    }
    return Mgr_commit_tx(tx);
}

int Bsm_set_descriptor(BSID bs, const char *descr) {
    if (bs == BSM_ID_BAD) return bsm_bad_arg("site", "bindsite.set_descriptor");
    if (bs == 0 || Bsm_get_mtx() == MTXID_BAD) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    // The owner comes from the locking call, so the checks, the touch and the audit all concern
    // the row that is locked. 0 means that there is no owner to go on with.
    CVID owner = bsm_lock_site(bs);
    if (owner == 0 || !allowed(owner, "bsite_modify") || !Bsm_set_descriptor_method(bs, descr, 0) ||
        !Cvm_touch(owner) || !Acs_audit("bsite_modify", owner, nullptr, nullptr, 1))
        return bsm_cancel(tx, 0);
    Mgr_report_event(MGR_EV_BS_DESCRIPTOR_SET, MGR_BT_BINDSITE, bs, MGR_BT_NONE, 0, nullptr);
    return Mgr_commit_tx(tx);
}

int Bsm_set_tag(BSID bs, const char *tag) {
    if (tag == nullptr) return bsm_bad_arg("tag", "bindsite.set_tag");
    CVID owner = dbbs_owner(bs);
    // Refuses before a transaction is opened. The failed read is tested first, since
    // bsm_site_exists would take BSM_ID_BAD for an owner.
    if (owner == BSM_ID_BAD || !bsm_site_exists(bs, owner) || !allowed(owner, "bsite_modify")) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    // The checks again, on the owner's row locked inside the transaction.
    owner = bsm_lock_site(bs);
    // The order counts: rights before the write, touch and audit after it. The first step that
    // fails skips the rest, and the cancel undoes what was written.
    if (owner == 0 || !allowed(owner, "bsite_modify") || !dbbs_set_tag(bs, tag) || !Cvm_touch(owner) ||
        !Acs_audit("bsite_modify", owner, nullptr, nullptr, 1))
        return bsm_cancel(tx, 0);
    Mgr_report_event(MGR_EV_BS_TAG_SET, MGR_BT_BINDSITE, bs, MGR_BT_NONE, 0, nullptr);
    return Mgr_commit_tx(tx);
}

// The value becomes text before the transaction starts, so one that cannot be converted leaves
// nothing to cancel. Unlike a change of tag or descriptor, this one asks for the security check
// alone and does not touch the owner.
int Bsm_set_ui_info(BSID bs, const DVAL *value) {
    if (value == nullptr) return bsm_bad_arg("value", "bindsite.set_ui_info");
    CVID owner = dbbs_owner(bs);
    if (owner == BSM_ID_BAD || !bsm_site_exists(bs, owner) ||
        !Acs_chk_secur("bsite_modify", owner, nullptr, nullptr))
        return 0;
    MTXID pool = Bsm_get_mtx();
    if (pool == MTXID_BAD) return 0;
    if (g_ui_text == nullptr) g_ui_text = dstr_create(pool, "", 0);
    if (g_ui_text == nullptr) return 0;
    // The buffer is shared by all calls, so the text of the previous one must go before the next
    // conversion.
    dstr_clear(g_ui_text);
    dstr *text = dutl_dval2asc(pool, g_ui_text, value);
    if (text == nullptr) return 0;
    // From here on the buffer is the string the conversion returned, which need not be the one
    // passed in. On failure the old one is kept for the next call.
    g_ui_text = text;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    owner = bsm_lock_site(bs);
    if (owner == 0 || !Acs_chk_secur("bsite_modify", owner, nullptr, nullptr) ||
        !dbbs_set_ui_info(bs, dstr_text(g_ui_text)) || !Acs_audit("bsite_modify", owner, nullptr, nullptr, 1))
        return bsm_cancel(tx, 0);
    Mgr_report_event(MGR_EV_BS_UIDATA_SET, MGR_BT_BINDSITE, bs, MGR_BT_NONE, 0, nullptr);
    return Mgr_commit_tx(tx);
}

int Bsm_ui_info(MTXID mtx, BSID bs, DVAL *result) {
    if (result == nullptr) return bsm_bad_arg("result", "bindsite.ui_info");
    // The result starts as a generic void value, and a site without text succeeds with just that.
    // Only text that cannot be turned back into a value fails.
    dval_set(result, BT_VOID, 0, MTXID_BAD, 0);
    dval_set_generic(result, 1);
    const char *text = dbbs_ui_info(bs);
    if (text == nullptr || *text == '\0') return 1;
    return dutl_asc2dval(mtx, text, result) != nullptr;
}

int Bsm_set_next(BSID bs, BSID next) {
    const char *op = "bindsite.set_next";
    if (bs == BSM_ID_BAD) return bsm_bad_arg("site", op);
    if (next == BSM_ID_BAD) return bsm_bad_arg("next", op);
    if (bs == 0) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    CVID owner = bsm_lock_site(bs);
    if (owner == 0 || !allowed(owner, "bsite_modify")) return bsm_cancel(tx, 0);
    // A site named as its own successor is no error: nothing moves, but the touch, the audit and
    // the event still follow.
    if (next != bs) {
        if (next != 0) {
            // The lock was taken through bs, so what is cached of next is dropped first and its
            // owner is read afresh. A next of 0 skips these checks and goes to dbbs_move as it is.
            dbbs_cache_invalidate(next);
            CVID o = dbbs_owner(next);
            if (o == BSM_ID_BAD || !bsm_site_exists(next, o)) return bsm_cancel(tx, 0);
            if (o != owner) {
                EMI(2, EMI_BSM_ORDER_NOT_SIBLINGS);
                return bsm_cancel(tx, 0);
            }
        }
        if (!dbbs_move(bs, next)) return bsm_cancel(tx, 0);
    }
    if (!Cvm_touch(owner) || !Acs_audit("bsite_modify", owner, nullptr, nullptr, 1)) return bsm_cancel(tx, 0);
    Mgr_report_event(MGR_EV_BS_ORDER_CHANGED, MGR_BT_BINDSITE, bs, MGR_BT_NONE, 0, nullptr);
    return Mgr_commit_tx(tx);
}

int Bsm_delete(BSID bs) {
    MTXID pool = Bsm_get_mtx();
    if (bs == 0 || pool == MTXID_BAD) return 0;
    CVID owner = dbbs_owner(bs);
    if (owner == BSM_ID_BAD || !bsm_site_exists(bs, owner)) return 0;
    // Stops before any unbinding, so that a refused delete leaves the bindings of a built-in
    // model's site as they were.
    if (bsm_is_builtin_model(owner)) {
        EMI(2, EMI_BSM_BUILT_IN_MODEL);
        return 0;
    }
    // These unbindings come before the transaction below, so its cancel does not bring them back.
    if (!allowed(owner, "bsite_delete") || !unbind_everywhere(bs, pool)) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    // The checks again, on the owner's row locked inside the transaction; a
    // project that bound the site meanwhile is unbound in it, so that no row
    // names the deleted site.
    owner = bsm_lock_site(bs);
    // The unbinding must come before dbbs_delete. It normally finds an empty list here, which
    // counts as success.
    if (owner == 0 || !allowed(owner, "bsite_delete") || !unbind_everywhere(bs, pool) || !dbbs_delete(bs) ||
        !Cvm_touch(owner) || !Acs_audit("bsite_delete", owner, nullptr, nullptr, 1))
        return bsm_cancel(tx, 0);
    Mgr_report_event(MGR_EV_BS_DELETED, MGR_BT_COMPVER, owner, MGR_BT_BINDSITE, bs, nullptr);
    return Mgr_commit_tx(tx);
}

// ---- reads ----

const char *Bsm_tag(BSID bs) {
    return dbbs_tag(bs);
}
const char *Bsm_descriptor(BSID bs) {
    return dbbs_descriptor(bs);
}
CVID Bsm_owner(BSID bs) {
    return dbbs_owner(bs);
}
CVID Bsm_type_cv(BSID bs) {
    return dbbs_type(bs);
}
BSID Bsm_next(BSID bs) {
    // Read as signed, an answer of all ones is -1 and becomes 0, so callers see a failed read as
    // the end of the order.
    int32_t next = dbbs_next(bs);
    return next < 0 ? 0 : (BSID)next;
}
BSID Bsm_previous(BSID bs) {
    return dbbs_prev(bs);
}
BSID Bsm_last(CVID owner) {
    return dbbs_last(owner);
}
int Bsm_is_bound(BSID bs, CVID project) {
    return dbbs_is_bound(bs, project);
}
CVID Bsm_binding(BSID bs, CVID project) {
    return dbbs_binding(bs, project);
}

// ---- copies and deletes for the object-version manager ----

namespace {

// The sites of source in sibling order, in mtx; nil on failure.
entid_list sites_in_order(CVID source, MTXID mtx) {
    return dbbs_fetch_cv_bsites(source, mtx, 1);
}

}  // namespace

int Bsm_copy_sites_quick(CVID source, CVID target) {
    MTXID pool = Bsm_get_mtx();
    if (pool == MTXID_BAD) return 0;
    entid_list sites = sites_in_order(source, pool);
    if (sites == nullptr) return 0;
    int n = 0;
    while (sites[n] != 0) n++;
    int ok = 1;
    BSID before = 0;
    // Runs from last to first, so that each new site can name its successor, the one made just
    // before it. For sites 4, 7 and 9 the copy of 9 is made with next 0, then the copy of 7 in
    // front of it, then that of 4.
    for (int i = n - 1; ok && i >= 0; i--) {
        BSID s = (BSID)sites[i];
        // Own copies of the texts, so that the table work of the create cannot change them while
        // they are in use.
        std::string tag = dbbs_tag(s), descr = dbbs_descriptor(s);
        BSID made = Bsm_create_quick(tag.c_str(), target, dbbs_type(s), descr.c_str(), before);
        ok = made != 0 && made != BSM_ID_BAD;
        before = made;
    }
    mtx_free(pool, sites);
    return ok;
}

int Bsm_copy_sites(CVID source, CVID target) {
    MTXID pool = Bsm_get_mtx();
    if (pool == MTXID_BAD) return 0;
    entid_list sites = sites_in_order(source, pool);
    if (sites == nullptr) return 0;
    int ok = 1;
    for (entid *p = sites; ok && *p != 0; p++) {
        BSID s = (BSID)*p;
        std::string tag = dbbs_tag(s), descr = dbbs_descriptor(s);
        // Runs forwards and names no successor. If target is a project, a second site is refused
        // by the project rule and the copy ends with 0; sites made before a failure are not
        // removed here.
        BSID made = Bsm_create(tag.c_str(), target, dbbs_type(s), descr.c_str(), 0);
        ok = made != 0 && made != BSM_ID_BAD;
    }
    mtx_free(pool, sites);
    return ok;
}

int Bsm_delete_sites(CVID owner) {
    MTXID pool = Bsm_get_mtx();
    if (pool == MTXID_BAD) return 0;
    // The list is complete before the first delete, so deleting does not upset the walk. Sibling
    // order is not asked for, as it does not matter here. An owner without sites gives 1.
    entid_list sites = dbbs_fetch_cv_bsites(owner, pool, 0);
    if (sites == nullptr) return 0;
    int ok = 1;
    for (entid *p = sites; ok && *p != 0; p++) ok = Bsm_delete((BSID)*p);
    mtx_free(pool, sites);
    return ok;
}

namespace {

// A full copy sets each descriptor through the type's method or the default write; the quick one
// writes it with the row and calls only a method of the type.
int copy_for_cvm(CVID source, CVID target, int full) {
    return full ? Bsm_copy_sites(source, target) : Bsm_copy_sites_quick(source, target);
}

const CVM_BSITE_POINTS kCvmPoints = {copy_for_cvm, Bsm_delete_sites};

}  // namespace

const CVM_BSITE_POINTS *Bsm_cvm_points(void) {
    return &kCvmPoints;
}
