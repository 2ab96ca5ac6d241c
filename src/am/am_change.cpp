// Attribute change operations: set, create, delete, rename, time-stamp and
// copy attributes of object versions under the access check, security, the
// attribute type's method or its default, the object's modify time, audit
// and a manager transaction; the modify-time update after a change, and the
// attribute types' say in a status change.
#include <cstring>
#include <string>

#include "acs.h"
#include "am.h"
#include "am_int.h"
#include "cvm.h"
#include "dbcv.h"
#include "emi.h"
#include "interp.h"
#include "mgrs.h"

using am::audit;
using am::bad_type;
using am::kBadCv;
using am::secur;

namespace {

// Object versions below this id belong to the root model.
constexpr CVID kRootModelEnd = 500;

// Set while an attribute copy runs; nested operations see it, and a nested
// copy gives the outer one its state back when it ends.
int g_copying = 0;

struct copying_scope {
    int saved;
    copying_scope() : saved(g_copying) { g_copying = 1; }
    ~copying_scope() { g_copying = saved; }
};

// The body runs in one manager transaction: a failure cancels it, success
// ends with the commit, whose result is the answer. The object's row is read
// first past the caches and locked, so that the body's access and security
// checks decide on it as it stands.
template <typename F>
int in_tx(CVID cv, const char *op, F body) {
    int h = Mgr_start_tx();
    if (h == 0) return 0;
    if (!Cvm_lock_rows(cv, 0, op) || !body()) {
        Mgr_cancel_tx(h);
        return 0;
    }
    return Mgr_commit_tx(h);
}

int no_attr(const char *name, CVID cv) {
    std::string full;
    if (const char *f = Cvm_fullname(cv)) full = f;
    EMI(2, EMI_AM_NO_ATTR, name, full.c_str());
    return 0;
}

// The attribute type object of an attribute the object holds itself: the
// built-in row's type, else the lookup without inheritance (null: absent_id
// with its texts) and the row's type. 0 on failure.
CVID own_attr_type(CVID cv, const char *name, int absent_id) {
    if (const am_builtin_attr *row = Am_builtin_attr_index(name)) return row->type;
    atid a = Am_lookup_attr(cv, name, 0);
    if (a == dbat_bad_atid) return 0;
    if (a == dbat_null_atid) {
        if (absent_id == EMI_AM_NO_ATTR)
            no_attr(name, cv);
        else
            EMI(2, absent_id);
        return 0;
    }
    CVID type = Am_attr_type_of(a);
    if (type == 0) EMI(2, EMI_AM_NO_ATTR_TYPE);
    return bad_type(type) ? 0 : type;
}

// The owner of the attribute must be cv itself.
bool own_attribute(CVID cv, const char *name) {
    CVID owner = Am_attr_owner(cv, name);
    if (bad_type(owner)) return false;
    if (owner == cv) return true;
    EMI(2, EMI_AM_INHERITED, name);
    return false;
}

// What a type method gets after (cv, name): one more value, or none.
struct extra_arg {
    const DVAL *value = nullptr;
    const char *text = nullptr;
    int bt = 0;  // BT_CV or BT_TIME with num, BT_STRING with text, 0 none
    int32_t num = 0;
};

bool add_extra(idrargs *args, const extra_arg &e) {
    if (e.bt == BT_STRING) return interp_add_string(args, e.text ? e.text : "");
    if (e.bt != 0) return interp_add_int(args, e.num, e.bt);
    return true;
}

// Step (M) of a boolean method: -1 when the lookup failed, 0 when the type
// has none (the default is to run), else 1 with the method's answer in *ok.
int run_type_method(CVID type, const char *method, MTXID mtx, CVID cv, const char *name,
                    std::initializer_list<extra_arg> extras, int *ok) {
    atid m = Am_lookup_method(type, method);
    if (m == dbat_bad_atid) return -1;
    if (m == dbat_null_atid) return 0;
    *ok = 0;
    idrargs *args = interp_new_args(mtx);
    if (args == nullptr) return 1;
    bool built = interp_add_int(args, (int32_t)cv, BT_CV) && interp_add_string(args, name);
    for (const extra_arg &e : extras) {
        if (!built) break;
        built = e.value ? interp_add_dval(args, e.value) != 0 : add_extra(args, e);
    }
    if (built) *ok = Am_invoke_bool_method(m, method, args, mtx);
    interp_free_args(args);
    return 1;
}

// Step (M) with the default behind it: the method's boolean, or the
// default's when the type has none.
template <typename D>
int type_method_or(CVID type, const char *method, MTXID mtx, CVID cv, const char *name,
                   std::initializer_list<extra_arg> extras, D dflt) {
    int ok = 0;
    int r = run_type_method(type, method, mtx, cv, name, extras, &ok);
    if (r < 0) return 0;
    return r ? ok : dflt();
}

extra_arg value_arg(const DVAL *v) {
    extra_arg e;
    e.value = v;
    return e;
}

extra_arg int_arg(int bt, int32_t n) {
    extra_arg e;
    e.bt = bt;
    e.num = n;
    return e;
}

extra_arg text_arg(const char *t) {
    extra_arg e;
    e.bt = BT_STRING;
    e.text = t;
    return e;
}

int pre_post(const char *method, CVID cv, const char *name, MTXID mtx, const DVAL *value, CVID type) {
    if (cv == 0 || type == kBadCv || name == nullptr) return 0;
    int ok = 0;
    int r = run_type_method(type, method, mtx, cv, name, {value_arg(value)}, &ok);
    if (r < 0) return 0;
    return r ? ok : 1;
}

// Am_create_attr: attr_create and attr_create_setval (value nil for the
// first).
int create_attr(CVID cv, const char *name, MTXID mtx, CVID type, const DVAL *value, bool setval) {
    if (cv == 0 || bad_type(type)) return 0;
    if (!am::named(name, setval ? "attr_create_setval" : "attr_create")) return 0;
    if (!dbat_valid_name(name)) {
        EMI(2, EMI_AM_BAD_NAME, name);
        return 0;
    }
    return in_tx(cv, setval ? "attr_create_setval" : "attr_create", [&] {
        if (Am_attr_exists(cv, name, 0)) {
            EMI(2, EMI_AM_ATTR_EXISTS);
            return false;
        }
        // Without the write right only an unprotected attribute type may be
        // created; the refusal's messages go then.
        int tag = etag_new();
        bool writable = Acs_chk_access(cv, AM_ACCESS_WRITE) != 0;
        if (!writable && !am::attype_flag(type, true)) {
            emi_clear(tag);
            writable = true;
        }
        etag_delete(tag);
        if (!writable) return false;
        if (!secur("attr_create", cv, name)) return false;
        if (setval && !secur("attr_set_value", cv, name)) return false;
        const char *method = setval ? "attr_create_setval" : "attr_create";
        extra_arg t = int_arg(BT_CV, (int32_t)type);
        auto dflt = [&] { return Am_dflt_attr_create_setval(cv, name, mtx, type, value); };
        int ok = setval ? type_method_or(type, method, mtx, cv, name, {t, value_arg(value)}, dflt)
                        : type_method_or(type, method, mtx, cv, name, {t}, dflt);
        if (!ok) return false;
        if (!g_copying && !Am_update_modtime(cv, name)) return false;
        if (!audit("attr_create", cv, name)) return false;
        return !setval || audit("attr_set_value", cv, name) != 0;
    });
}

int set_value(CVID cv, const char *name, MTXID mtx, const DVAL *value) {
    if (cv == 0 || !am::named(name, "attr_set_value")) return 0;
    const am_builtin_attr *row = Am_builtin_attr_index(name);
    if (row && cv < kRootModelEnd) {
        EMI(2, EMI_AM_ROOT_MODEL_BUILT_IN);
        return 0;
    }
    if (value == nullptr) {
        EMI(2, EMI_AM_EDIT_TYPE_MISMATCH);
        return 0;
    }
    // Decided on the object's row as it stands (owner and status), past the caches.
    if (!Cvm_check_locked(cv, 0, "attr_set_value", [&] {
            return Am_chk_attr_access(cv, name, AM_ACCESS_WRITE) && secur("attr_set_value", cv, name);
        }))
        return 0;
    CVID type = own_attr_type(cv, name, EMI_AM_PUT_UNCREATED);
    if (type == 0) return 0;
    if (!Am_pre_set_value(cv, name, mtx, value, type)) return 0;
    int ok = in_tx(cv, "attr_set_value", [&] {
        // The checks above are made again on the locked row.
        if (!Am_chk_attr_access(cv, name, AM_ACCESS_WRITE) || !secur("attr_set_value", cv, name))
            return false;
        auto dflt = [&] { return Am_dflt_attr_set_value(cv, name, mtx, value); };
        if (!type_method_or(type, "attr_set_value", mtx, cv, name, {value_arg(value)}, dflt)) return false;
        if (!g_copying && row == nullptr && !Am_update_modtime(cv, name)) return false;
        return audit("attr_set_value", cv, name) != 0;
    });
    // The change stands whatever the post-method answers; its messages stay.
    if (ok) Am_post_set_value(cv, name, mtx, value, type);
    return ok;
}

}  // namespace

int Am_copying(void) {
    return g_copying;
}

int Am_attr_set_value(CVID cv, const char *name, MTXID mtx, const DVAL *value) {
    return set_value(cv, name, mtx, value);
}

int Am_attr_create(CVID cv, const char *name, MTXID mtx, CVID type) {
    return create_attr(cv, name, mtx, type, nullptr, false);
}

int Am_attr_create_setval(CVID cv, const char *name, MTXID mtx, CVID type, const DVAL *value) {
    return create_attr(cv, name, mtx, type, value, true);
}

int Am_attr_delete(CVID cv, const char *name, MTXID mtx) {
    if (cv == 0 || !am::named(name, "attr_delete")) return 0;
    return in_tx(cv, "attr_delete", [&] {
        const am_builtin_attr *row = Am_builtin_attr_index(name);
        if (row && row->always_present) {
            EMI(2, EMI_AM_BUILT_IN_ATTR);
            return false;
        }
        if (!own_attribute(cv, name)) return false;
        if (!Am_chk_attr_access(cv, name, AM_ACCESS_WRITE) || !secur("attr_delete", cv, name)) return false;
        CVID type = own_attr_type(cv, name, EMI_AM_NO_ATTR);
        if (type == 0) return false;
        auto dflt = [&] { return Am_dflt_attr_delete(cv, name); };
        if (!type_method_or(type, "attr_delete", mtx, cv, name, {}, dflt)) return false;
        if (!Am_update_modtime(cv, name)) return false;
        return audit("attr_delete", cv, name) != 0;
    });
}

int Am_attr_set_name(CVID cv, const char *name, const char *newname, MTXID mtx) {
    if (cv == 0 || !am::named(name, "attr_set_name") || !am::named(newname, "attr_set_name")) return 0;
    if (!dbat_valid_name(newname)) {
        EMI(2, EMI_AM_BAD_NAME, newname);
        return 0;
    }
    // A stored attribute under a built-in name could never be reached again.
    if (Am_builtin_attr_index(newname)) {
        EMI(2, EMI_AM_RENAME_BUILT_IN, name, newname);
        return 0;
    }
    return in_tx(cv, "attr_set_name", [&] {
        if (Am_builtin_attr_index(name)) {
            EMI(2, EMI_AM_BUILT_IN_ATTR);
            return false;
        }
        if (!Am_chk_attr_access(cv, name, AM_ACCESS_WRITE) || !secur("attr_modify", cv, name)) return false;
        if (!own_attribute(cv, name)) return false;
        CVID type = own_attr_type(cv, name, EMI_AM_NO_ATTR);
        if (type == 0) return false;
        auto dflt = [&] { return Am_dflt_attr_set_name(cv, name, newname); };
        if (!type_method_or(type, "attr_set_name", mtx, cv, name, {text_arg(newname)}, dflt)) return false;
        if (!Cvm_touch(cv)) return false;
        return audit("attr_modify", cv, name) != 0;
    });
}

int Am_attr_set_mod_time(CVID cv, const char *name, int32_t time, MTXID mtx) {
    if (cv == 0 || !am::named(name, "attr_set_mod_time")) return 0;
    // A built-in attribute's time is the object's own: it becomes now.
    if (Am_builtin_attr_index(name)) return Cvm_touch(cv);
    return in_tx(cv, "attr_set_mod_time", [&] {
        if (!Am_chk_attr_access(cv, name, AM_ACCESS_WRITE) || !secur("attr_modify", cv, name)) return false;
        if (!own_attribute(cv, name)) return false;
        CVID type = own_attr_type(cv, name, EMI_AM_NO_ATTR);
        if (type == 0) return false;
        auto dflt = [&] { return Am_dflt_attr_set_mod_time(cv, name, time); };
        if (!type_method_or(type, "attr_set_modify_time", mtx, cv, name, {int_arg(BT_TIME, time)}, dflt))
            return false;
        if (!Cvm_touch(cv)) return false;
        return audit("attr_modify", cv, name) != 0;
    });
}

int Am_attr_copy(CVID source, const char *const *names, MTXID mtx, CVID target) {
    if (source == 0 || target == 0) return 0;
    if (names == nullptr) {
        EMI(2, EMI_AM_NO_NAME, "attr_copy");
        return 0;
    }
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 0;
    if (!mtx_set_parent(mtx, tmp)) {
        mtx_close(tmp);
        return 0;
    }
    copying_scope copying;
    int ok = 1;
    for (const char *const *n = names; ok && *n; n++) {
        DVAL v = {};
        if (!Am_attr_value(source, *n, tmp, 1, 0, &v)) {
            ok = 0;
            break;
        }
        if (dval_gbt_of(&v) == BT_VOID || !dval_is_init(&v)) continue;
        CVID type = Am_attr_type_cv(source, *n, 1);
        if (bad_type(type)) {
            ok = 0;
            break;
        }
        ok = Am_attr_exists(target, *n, 0) ? set_value(target, *n, tmp, &v)
                                           : create_attr(target, *n, tmp, type, &v, true);
    }
    if (ok) ok = Cvm_touch(target);
    mtx_close(tmp);
    return ok;
}

int Am_update_modtime(CVID cv, const char *name) {
    if (!dbcv_has_perm_cache()) return Cvm_touch(cv);
    for (CVID holder : {Cvm_model(cv), Cvm_type_cv(cv)}) {
        if (holder == kBadCv) return 0;
        if (holder == 0) continue;
        std::string list;
        if (Am_read_name_list(holder, "noupdate_attrs", &list) != 1) return 0;
        if (Am_name_listed(list.c_str(), name)) return 1;
    }
    return Cvm_touch(cv);
}

int Am_change_status(CVID cv, MTXID mtx, const char *oldstat, const char *newstat) {
    if (cv == 0) return 0;
    char **names = Am_attributes(cv, mtx, 0, 0);
    if (names == nullptr) return 0;
    int result = 1;
    for (char **n = names; *n; n++) {
        if (Am_builtin_attr_index(*n)) continue;
        atid a = Am_lookup_attr(cv, *n, 1);
        if (a == dbat_bad_atid) return 0;
        if (a == dbat_null_atid) return no_attr(*n, cv);
        CVID type = Am_attr_type_of(a);
        if (bad_type(type)) return 0;
        int ok = 0;
        int r = run_type_method(type, "attr_change_status", mtx, cv, *n,
                                {text_arg(oldstat), text_arg(newstat)}, &ok);
        if (r < 0) return 0;
        if (r == 0) ok = Am_dflt_change_status(cv, *n, oldstat, newstat);
        if (!ok) {
            EMI(2, EMI_AM_STATUS_UPDATE, *n);
            result = 0;
        }
    }
    return result;
}

int Am_pre_set_value(CVID cv, const char *name, MTXID mtx, const DVAL *value, CVID type) {
    return pre_post("attr_pre_set_value", cv, name, mtx, value, type);
}

int Am_post_set_value(CVID cv, const char *name, MTXID mtx, const DVAL *value, CVID type) {
    return pre_post("attr_post_set_value", cv, name, mtx, value, type);
}
