// Object-version manager: deriving a new version from an existing one, and
// the fix-up that every derive runs after its commit.
#include <cstring>
#include <ctime>

#include "acs.h"
#include "am.h"
#include "cvm.h"
#include "cvm_create_int.h"
#include "cvm_int.h"
#include "dbbs.h"
#include "dbcv.h"
#include "dbre.h"
#include "emi.h"
#include "mgrs.h"
#include "sqlc.h"

using namespace cvc;

namespace {

// The source's own attributes less the built-in ones and the listed names.
int attrs_less(CVID source, const std::vector<std::string> &a, const std::vector<std::string> &b,
               std::vector<std::string> *out) {
    std::vector<std::string> all;
    if (!own_attrs(source, &all)) return 0;
    out->clear();
    // Works on names alone. A name in either list is dropped, and the order of the source's
    // attributes is kept.
    for (const std::string &n : all)
        if (!listed(a, n) && !listed(b, n)) out->push_back(n);
    return 1;
}

// A project's bindings copied to its new version: the row of the source's
// own site binds the new version's site, with the new version as parent.
int copy_bindings(CVID source, CVID target) {
    TempMtx t;
    entid_list from = dbbs_fetch_cv_bsites(source, t.id, 1);
    entid_list to = dbbs_fetch_cv_bsites(target, t.id, 1);
    if (from == nullptr || to == nullptr) return 0;
    // A version without a site has nothing to bind, which is a success and not an error.
    if (from[0] == 0 || to[0] == 0) return 1;
    const bindinfo *rows = dbbs_bindings(source, 0);
    if (rows == nullptr) return 0;
    std::vector<bindinfo> copy;
    // The rows end at parent 0. Each row is copied before it is changed, so the source's list
    // stays as it was. With own sites 40 (source) and 90 (target) and target id 700, a row with
    // bsid 40 becomes bsid 90, parent 700, while a row with bsid 41 is copied unchanged.
    for (const bindinfo *r = rows; r->parent != 0; r++) {
        bindinfo b = *r;
        if (b.bsid == (int32_t)from[0]) {
            b.bsid = (int32_t)to[0];
            b.parent = (int32_t)target;
        }
        copy.push_back(b);
    }
    if (copy.empty()) return 1;
    // The zeroed row has parent 0 and so ends the list in the same way as the one read above.
    copy.push_back(bindinfo{});
    return dbbs_put_bindings(target, copy.data());
}

// The fix-up after the commit: the clear_on_derive attributes made anew,
// the other listed ones copied, then the type's default status.
int fix_up(CVID source, CVID target) {
    // The lists and the default status come from the source's type object, while Cvm_dflt_derive
    // uses the type named for the new version.
    CVID type = type_of(source);
    if (type == 0 || type == CVM_BAD_ID) return 0;
    std::vector<std::string> no_copy, clear, names;
    if (!type_list(type, "no_copy_on_derive", &no_copy) || !type_list(type, "clear_on_derive", &clear))
        return 0;
    if (!attrs_less(source, no_copy, {}, &names)) return 0;
    std::vector<std::string> rest;
    // Sorts the attributes in one pass. With a, b and c on the source, a in no_copy_on_derive and
    // b in clear_on_derive, a is left out, b is created on the target without the source's value,
    // and c goes to rest. A name in both lists is left out, because attrs_less has already dropped
    // it.
    for (const std::string &n : names) {
        if (!listed(clear, n)) {
            rest.push_back(n);
            continue;
        }
        atid a = Am_lookup_attr(source, n.c_str(), 0);
        // The new attribute needs the source attribute's type. A failed lookup and a missing
        // attribute both become 0 here and end in the same message.
        CVID atype = a == dbat_bad_atid || a == dbat_null_atid ? 0 : Am_attr_type_of(a);
        if (atype == 0 || atype == CVM_BAD_ID) {
            std::string full = Cvm_fullname(source) ? Cvm_fullname(source) : "";
            EMI(2, EMI_CVM_ATTR_NO_TYPE, n.c_str(), full.c_str());
            return 0;
        }
        TempMtx t;
        if (!Am_attr_create(target, n.c_str(), t.id, atype)) {
            std::string full = Cvm_fullname(target) ? Cvm_fullname(target) : "";
            EMI(2, EMI_CVM_ATTR_CREATE, n.c_str(), full.c_str());
            return 0;
        }
    }
    // The copy comes first, and the default status is not applied when it fails.
    return copy_attrs(source, rest, target) && apply_dflt_status(type, target);
}

}  // namespace

// Checks and pre_derive run first, then the derive method or the default runs in a transaction
// with the audit, and fix_up and post_derive follow the commit. The methods are looked up on the
// source, not on the new version. The result is the new id, 0, or CVM_BAD_ID when the derive step
// answered that.
CVID Cvm_derive(CVID source, CVID model, const char *subsystem, const char *cvtype, const char *name,
                const char *version, int predecessor) {
    if (source == 0) return 0;
    if (!cvm::need_object(source, "compver.derive")) return 0;
    Parts p;
    if (!p.set(subsystem, cvtype, name, version)) return 0;
    if (check_long_parts() && !p.valid()) return 0;
    std::string user;
    if (!session_user(&user)) return 0;
    if (!is_new(p)) return 0;
    // This first check runs before pre_derive, so a user without the rights does not get the
    // type's method run.
    if (!Cvm_check_locked(source, 0, "Cvm_derive", [&] {
            return Acs_chk_access(source, ACS_DERIVE) &&
                   Acs_chk_secur("cv_create", 0, part_names(), p.values);
        }))
        return 0;
    TempMtx t;
    // Builds a new list on each call, as pre_derive and derive take the same arguments: source,
    // model, the four parts and the predecessor flag reduced to 0 or 1.
    auto derive_args = [&]() {
        idrargs *a = new_args(t.id);
        if (a == nullptr) return a;
        interp_add_int(a, (int32_t)source, BT_CV);
        interp_add_int(a, (int32_t)model, BT_CV);
        for (int i = 0; i < 4; i++) interp_add_string(a, p.values[i]);
        interp_add_int(a, predecessor ? 1 : 0, BT_BOOLEAN);
        return a;
    };
    if (!bool_method(source, "pre_derive", derive_args(), t.id)) return 0;

    int h = Mgr_start_tx();
    if (h == 0) return 0;
    // The access and security checks again, on the source's locked row.
    if (!Cvm_lock_rows(source, 0, "Cvm_derive") || !Acs_chk_access(source, ACS_DERIVE) ||
        !Acs_chk_secur("cv_create", 0, part_names(), p.values))
        return cancel(h);
    CVID id = 0;
    int rc = cv_method(source, "derive", derive_args(), t.id, &id);
    if (rc < 0) return cancel(h);
    // The default runs when the type has no derive method. With a method, the version is whatever
    // the method made, and fix_up still runs on it.
    if (rc == 0)
        id = Cvm_dflt_derive(source, model, p.values[0], p.values[1], p.values[2], p.values[3], predecessor);
    if (id == 0 || id == CVM_BAD_ID) {
        Mgr_cancel_tx(h);
        return id;
    }
    if (!Acs_audit("cv_create", 0, part_names(), p.values, 1)) return cancel(h);
    if (!Mgr_commit_tx(h)) return 0;

    idrargs *a = new_args(t.id);
    if (a != nullptr) interp_add_int(a, (int32_t)id, BT_CV);
    // post_derive is skipped when fix_up fails. Either failure comes after the commit, so the new
    // version is deleted again in a separate transaction.
    if (!fix_up(source, id) || !bool_method(source, "post_derive", a, t.id)) {
        delete_left_over(id);
        return 0;
    }
    return id;
}

CVID Cvm_dflt_derive(CVID source, CVID model, const char *subsystem, const char *cvtype, const char *name,
                     const char *version, int predecessor) {
    if (source != 0 && !cvm::need_object(source, "compver.dflt_derive")) return 0;
    Parts p;
    std::string user;
    // A source of 0 is refused in here, since the source is passed as the object to start from.
    int h = start_default(&p, subsystem, cvtype, name, version, source, &user);
    if (h == 0) return 0;
    CVID type = Cvm_type_by_name(model, "cvtypes", p.values[1]);
    if (type == 0 || type == CVM_BAD_ID) return cancel(h);
    const cvinfo *se = dbcv_cache_lookup(source, 1);
    if (se == nullptr) return cancel(h);
    // The flags are copied out of the cache entry because they are needed again after many further
    // calls, is_asm near the end.
    const int is_asm = se->is_asm, is_model = se->is_model, is_product = se->is_product;
    std::string release;
    // Release 0 means none, and insert_row then gets a null release. Otherwise the name of the
    // latest entry is used, and a missing entry stops the derive.
    if (se->release != 0) {
        const DBCV_RELEASE_ENTRY *r = get_latest_release_entry(se->release);
        if (r == nullptr) return cancel(h);
        release = r->name;
    }
    CVID id = insert_row(p, user, is_asm, is_model, is_product, type, model,
                         release.empty() ? nullptr : release.c_str());
    if (id == 0 || id == CVM_BAD_ID) return cancel(h);

    // Sites are copied here with full 0, where Cvm_copy_parts passes 1. This must come before
    // copy_bindings, which looks up the new version's own site.
    if (!copy_bsites(source, id, 0) || !dbcv_set_modify_time(id, (int)time(nullptr))) return cancel(h);

    std::vector<std::string> no_copy, clear, names;
    if (!type_list(type, "no_copy_on_derive", &no_copy) || !type_list(type, "clear_on_derive", &clear))
        return cancel(h);
    // Attributes in either list are held back here. In a derive through Cvm_derive, fix_up creates
    // the clear_on_derive ones later.
    if (!attrs_less(source, no_copy, clear, &names)) return cancel(h);
    std::vector<const char *> copy;
    for (const std::string &n : names)
        if (n != "source") copy.push_back(n.c_str());
    copy.push_back(nullptr);
    TempMtx t;
    // copy always holds the closing nil, so a size of 1 means there is no attribute to copy.
    if (copy.size() > 1 && !Am_copy_attrs(source, copy.data(), t.id, id)) return cancel(h);

    // The relation runs from the source to the new version. Modify times and audit must succeed
    // before the relation events are sent.
    if (predecessor) {
        if (!dbre_relate_nochk(source, "successor", id) || !Cvm_relation_modtimes(source, "successor", id) ||
            !Acs_audit("cv_modify", id, nullptr, nullptr, 1))
            return cancel(h);
        Cvm_relation_events(source, "successor", id, 1);
    }
    if (is_asm && !copy_bindings(source, id)) return cancel(h);
    Mgr_report_event(MGR_EV_CV_DERIVED, MGR_BT_COMPVER, source, MGR_BT_COMPVER, id, nullptr);
    return Mgr_commit_tx(h) ? id : 0;
}
