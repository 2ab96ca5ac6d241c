// Attribute access and reading operations: access and security checks, the
// attribute type's own method or the built-in default, result check, audit.
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "acs.h"
#include "am_int.h"
#include "cvm.h"
#include "dary.h"
#include "dbcv.h"
#include "dstr.h"
#include "emi.h"
#include "interp.h"
#include "rfc.h"

using am::audit;
using am::kBadCv;
using am::secur;
using am::type_flag;

namespace {

// Step (L): the attribute reference; bad and null (with 13506) fail.
bool find(CVID cv, const char *name, int inherit, atid *a) {
    *a = Am_lookup_attr(cv, name, inherit);
    if (*a == dbat_bad_atid) return false;
    if (*a == dbat_null_atid) return am::no_attr(EMI_AM_NO_ATTR, name, cv);
    return true;
}

// Step (T): the attribute's type object; 0 or all ones fail.
bool type_of(atid a, CVID *type) {
    *type = Am_attr_type_of(a);
    return !am::bad_type(*type);
}

// Step (M): -1 failure, 0 the type has no method of that name (the default
// runs), 1 a method in *m.
int method_of(CVID type, const char *method, atid *m) {
    *m = Am_lookup_method(type, method);
    if (*m == dbat_bad_atid) return -1;
    return *m == dbat_null_atid ? 0 : 1;
}

// A method's argument list: cv as a compver value and the attribute name.
idrargs *method_args(MTXID mtx, CVID cv, const char *name) {
    // The caller owns the list only on success; a half-filled one is freed here.
    idrargs *args = interp_new_args(mtx);
    if (args == nullptr) return nullptr;
    if (!interp_add_int(args, (int32_t)cv, BT_CV) || !interp_add_string(args, name)) {
        interp_free_args(args);
        return nullptr;
    }
    return args;
}

// Runs a value-returning type method with (cv, name[, extra]) into out.
int run_value_method(atid m, const char *method, CVID cv, const char *name, const DVAL *extra, MTXID mtx,
                     DVAL *out) {
    idrargs *args = method_args(mtx, cv, name);
    if (args == nullptr) return 0;
    // A null extra means that the method takes just the two standard arguments.
    int ok = extra == nullptr || interp_add_dval(args, extra);
    if (ok) ok = Am_invoke_method(m, method, args, mtx, out);
    interp_free_args(args);
    return ok;
}

// Runs a boolean type method; extra_bt BT_BOOLEAN passes flag, BT_STRING text.
int run_bool_method(atid m, const char *method, CVID cv, const char *name, int extra_bt, int flag,
                    const char *text, MTXID mtx) {
    idrargs *args = method_args(mtx, cv, name);
    if (args == nullptr) return 0;
    // Any other extra_bt adds no third argument. The flag is reduced to 0 or 1, and a null text is
    // passed as "".
    int ok = 1;
    if (extra_bt == BT_BOOLEAN) ok = interp_add_int(args, flag ? 1 : 0, BT_BOOLEAN);
    if (extra_bt == BT_STRING) ok = interp_add_string(args, text ? text : "");
    if (ok) ok = Am_invoke_bool_method(m, method, args, mtx);
    interp_free_args(args);
    return ok;
}

// True means failure, with the message already given, so callers can return at once.
bool wrong_result(bool ok, const char *method) {
    if (ok) return false;
    EMI(2, EMI_AM_METHOD_RESULT_TYPE, method);
    return true;
}

int plain_bt(const DVAL *cell) {
    return dval_bt_of(cell);
}

// An attribute whose type cannot be found counts as flagged: both 0 (no such attribute) and kBadCv
// (failed lookup) give 1. Am_chk_attr_access therefore keeps its refusal for an unknown attribute
// other than "status".
int attr_flag(CVID cv, const char *name, bool protect) {
    if (cv == 0) return 0;
    CVID type = Am_attr_type_cv(cv, name, 1);
    if (am::bad_type(type)) return 1;
    return am::attype_flag(type, protect);
}

// An empty user name matches nobody, so a version with an empty owner is not taken as the user's
// own.
bool owner_is_user(CVID cv) {
    const char *owner = dbcv_owner(cv);
    const char *user = Rfc_get_user();
    return owner && user && *user && strcmp(owner, user) == 0;
}

// attr_file and attr_file_name: out starts as "", the type's method may
// give another text.
int file_op(CVID cv, const char *name, MTXID mtx, DVAL *out, const char *method, bool builtin_default) {
    // Set before any test, so out holds a valid string even when a later step fails.
    if (!am::put_string(mtx, "", out)) return 0;
    if (cv == 0) return 0;
    // attr_file answers a built-in attribute with the empty text and success; attr_file_name goes
    // on to the normal lookup.
    if (builtin_default && Am_builtin_attr_index(name)) return 1;
    atid a, m;
    CVID type;
    if (!Am_chk_attr_access(cv, name, AM_ACCESS_READ) || !secur("attr_value", cv, name)) return 0;
    if (!find(cv, name, 1, &a) || !type_of(a, &type)) return 0;
    int has = method_of(type, method, &m);
    if (has < 0) return 0;
    if (has > 0) {
        if (!run_value_method(m, method, cv, name, nullptr, mtx, out)) return 0;
    } else if (!(builtin_default ? Am_dflt_attr_file(cv, name, mtx, out)
                                 : Am_dflt_attr_file_name(cv, name, mtx, out))) {
        return 0;
    }
    if (wrong_result(plain_bt(out) == BT_STRING, method)) return 0;
    return audit("attr_value", cv, name);
}

// An attribute name that fits and has legal characters; else 13510 alone.
bool valid_name(const char *name) {
    // The tag marks the start of the messages that dbat_valid_name may give. They are cleared
    // before the single message below is sent, since a later clear would remove that one too.
    int tag = etag_new();
    bool ok = name != nullptr && dbat_valid_name(name);
    if (!ok && tag != 0) emi_clear(tag);
    if (tag != 0) etag_delete(tag);
    if (!ok) EMI(2, EMI_AM_BAD_NAME, name ? name : "");
    return ok;
}

}  // namespace

// Starts from the version's own access check and may overrule its refusal: an unprotected
// attribute is granted whatever the status says, and "status" has an exception of its own. The tag
// is taken first so that the messages of an overruled refusal can be removed, while those of a
// final refusal stay for the caller.
int Am_chk_attr_access(CVID cv, const char *name, int bits) {
    int tag = etag_new();
    bool granted = Acs_chk_access(cv, bits) == 1;
    bool cleared = false;
    if (!granted) {
        if (!Am_attr_is_protected(cv, name))
            granted = true;
        else if (name && strcmp(name, "status") == 0)
            granted = Acs_chk_access(cv, ACS_STATIC) == 1 || Acs_chk_access(cv, ACS_PRIVATE) != 1 ||
                      owner_is_user(cv);
        cleared = granted;
    }
    // Without this a granted request would leave access errors behind.
    if (cleared && tag != 0) emi_clear(tag);
    if (tag != 0) etag_delete(tag);
    return granted ? 1 : 0;
}

// Version 0 reads as void with success. A missing attribute also reads as void, without an access
// check, but still passes through the result check and the audit at the end. This is why the
// lookup is made directly and not through find, which would report an error.
int Am_attr_value(CVID cv, const char *name, MTXID mtx, int inherit, int eval, DVAL *out) {
    if (cv == 0) {
        am::put_void(out);
        return 1;
    }
    if (const am_builtin_attr *row = Am_builtin_attr_index(name)) {
        if (!am::existing(cv) || !Am_builtin_attr_value(cv, row, mtx, out)) return 0;
    } else {
        atid a = Am_lookup_attr(cv, name, inherit);
        if (a == dbat_null_atid) {
            am::put_void(out);
        } else {
            // Evaluation needs its own right on top of read, so both bits are asked for in one
            // check.
            int bits = AM_ACCESS_READ | (eval ? AM_ACCESS_EVAL : 0);
            if (!Am_chk_attr_access(cv, name, bits) || !secur("attr_value", cv, name)) return 0;
            CVID type;
            atid m;
            if (a == dbat_bad_atid || !type_of(a, &type)) return 0;
            int has = method_of(type, "attr_value", &m);
            if (has < 0) return 0;
            int ok = has ? run_value_method(m, "attr_value", cv, name, nullptr, mtx, out)
                         : Am_dflt_attr_value(cv, name, mtx, inherit, eval, out);
            if (!ok) return 0;
        }
    }
    // Applied to built-in values, defaults and method results alike, before the audit records a
    // successful read.
    if (wrong_result(dval_is_generic(out), "attr_value")) return 0;
    return audit("attr_value", cv, name);
}

// Turns a value into text. With a null value it first reads the attribute itself, inherited and
// not evaluated; that inner read has its own checks and audit, so a successful call is then
// audited twice under "attr_value".
int Am_attr_string(CVID cv, const char *name, MTXID mtx, const DVAL *value, DVAL *out) {
    if (cv == 0) return am::put_string(mtx, "", out);
    DVAL read;
    if (value == nullptr) {
        memset(&read, 0, sizeof read);
        if (!Am_attr_value(cv, name, mtx, 1, 0, &read)) return 0;
        // read lives until the function returns, so value stays valid for the conversion.
        value = &read;
    }
    if (Am_builtin_attr_index(name)) {
        if (!Am_dflt_attr_string(cv, name, mtx, value, out)) return 0;
    } else {
        if (!Am_chk_attr_access(cv, name, AM_ACCESS_READ) || !secur("attr_value", cv, name)) return 0;
        atid a, m;
        CVID type;
        if (!find(cv, name, 1, &a) || !type_of(a, &type)) return 0;
        int has = method_of(type, "attr_string", &m);
        if (has < 0) return 0;
        int ok = has ? run_value_method(m, "attr_string", cv, name, value, mtx, out)
                     : Am_dflt_attr_string(cv, name, mtx, value, out);
        if (!ok) return 0;
    }
    if (wrong_result(plain_bt(out) == BT_STRING, "attr_string")) return 0;
    return audit("attr_value", cv, name);
}

int Am_attr_file(CVID cv, const char *name, MTXID mtx, DVAL *out) {
    return file_op(cv, name, mtx, out, "attr_file", true);
}

int Am_attr_file_name(CVID cv, const char *name, MTXID mtx, DVAL *out) {
    return file_op(cv, name, mtx, out, "attr_file_name", false);
}

int Am_sourcename(CVID cv, MTXID mtx, DVAL *out) {
    return Am_attr_file_name(cv, "source", mtx, out);
}

int Am_attr_delete_file(CVID cv, const char *name, const char *file) {
    if (cv == 0) return 0;
    // Built-in attributes succeed here without anything being deleted.
    if (Am_builtin_attr_index(name)) return 1;
    if (!Am_chk_attr_access(cv, name, AM_ACCESS_READ)) return 0;
    atid a, m;
    CVID type;
    if (!find(cv, name, 1, &a) || !type_of(a, &type)) return 0;
    int has = method_of(type, "attr_delete_file", &m);
    if (has < 0) return 0;
    if (has == 0) return Am_dflt_attr_delete_file(cv, name, file);
    // This memory serves only the method call. The result is a plain int, so nothing returned
    // depends on it after the close.
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 0;
    int r = run_bool_method(m, "attr_delete_file", cv, name, BT_STRING, 0, file, tmp);
    mtx_close(tmp);
    return r;
}

int Am_attr_mod_time(CVID cv, const char *name, MTXID mtx, DVAL *out) {
    if (cv == 0) {
        am::put_time(0, out);
        return 1;
    }
    if (Am_builtin_attr_index(name)) {
        // A built-in attribute has no time of its own and takes the version's modify time; 0
        // counts as failure.
        int t = dbcv_modify_time(cv);
        if (t == 0) return 0;
        am::put_time(t, out);
        return 1;
    }
    atid a, m;
    CVID type;
    if (!find(cv, name, 1, &a) || !type_of(a, &type)) return 0;
    int has = method_of(type, "attr_modify_time", &m);
    if (has < 0) return 0;
    int ok = has ? run_value_method(m, "attr_modify_time", cv, name, nullptr, mtx, out)
                 : Am_dflt_attr_mod_time(cv, name, mtx, out);
    if (!ok) return 0;
    return !wrong_result(plain_bt(out) == BT_TIME, "attr_modify_time");
}

int Am_attr_edit(CVID cv, const char *name, int writable, MTXID mtx) {
    if (cv == 0) return 0;
    // Write access is tested before the branch so that it covers built-in attributes as well; the
    // read-only test is made further down for the other attributes.
    if (writable && (!Am_chk_attr_access(cv, name, AM_ACCESS_WRITE) || !secur("attr_set_value", cv, name)))
        return 0;
    int r;
    if (Am_builtin_attr_index(name)) {
        r = Am_dflt_attr_edit(cv, name, writable, mtx);
    } else {
        if (!writable && (!Am_chk_attr_access(cv, name, AM_ACCESS_READ) || !secur("attr_value", cv, name)))
            return 0;
        atid a, m;
        CVID type;
        if (!find(cv, name, 1, &a) || !type_of(a, &type)) return 0;
        int has = method_of(type, "attr_edit", &m);
        if (has < 0) return 0;
        r = has ? run_bool_method(m, "attr_edit", cv, name, BT_BOOLEAN, writable, nullptr, mtx)
                : Am_dflt_attr_edit(cv, name, writable, mtx);
    }
    // Audited only after a successful edit, under the set operation even when writable is 0. A
    // failed audit turns the result into failure.
    if (r && !audit("attr_set_value", cv, name)) return 0;
    return r ? 1 : 0;
}

int Am_attr_edit_type(CVID cv, const char *name) {
    if (cv == 0) return 0;
    if (const am_builtin_attr *row = Am_builtin_attr_index(name)) {
        const am_attype *rec = Am_attype_record(row->type);
        return rec ? rec->edit_type : 0;
    }
    atid a = Am_lookup_attr(cv, name, 1);
    if (a == dbat_bad_atid) return 0;
    if (a == dbat_null_atid) return am::no_attr(EMI_AM_TYPE_NO_ATTR, name, cv);
    CVID type;
    atid m;
    // A type with its own attr_edit method gives 0, as does a failed lookup; only types that use
    // the default editor have an edit type to report.
    if (!type_of(a, &type) || method_of(type, "attr_edit", &m) != 0) return 0;
    const am_attype *rec = Am_attype_record(type);
    return rec ? rec->edit_type : 0;
}

// Runs the attribute itself as a method, unlike the other operations, which look up a method on
// the attribute's type. The type must therefore be marked is_method. An args array is spread out,
// so an array of three elements gives three arguments.
int Am_attr_eval(CVID cv, const char *name, MTXID mtx, const DVAL *args, DVAL *out) {
    if (cv == 0) {
        am::put_void(out);
        return 1;
    }
    if (Am_builtin_attr_index(name)) {
        EMI(2, EMI_AM_BUILT_IN_ATTR);
        return 0;
    }
    if (!Am_chk_attr_access(cv, name, AM_ACCESS_EVAL)) return 0;
    atid a;
    CVID type;
    if (!find(cv, name, 1, &a) || !type_of(a, &type)) return 0;
    const am_attype *rec = Am_attype_record(type);
    if (rec == nullptr) return 0;
    if (!rec->is_method) {
        EMI(2, EMI_AM_EVAL_NON_METHOD);
        return 0;
    }
    // A null or uninitialized args means a call without arguments. Testing this first keeps the
    // type and size checks below away from such a value.
    bool given = args != nullptr && dval_is_init(args);
    if (given && dval_bt_of(args) != BT_ARRAY) {
        EMI(2, EMI_AM_EDIT_TYPE_MISMATCH);
        return 0;
    }
    // The size is tested before the list is made, so this return has nothing to free.
    if (given && dary_size(args) > INTERP_MAXARGS) {
        EMI(2, EMI_CCALL_TOO_MANY_ARGS);
        return 0;
    }
    idrargs *list = interp_new_args(mtx);
    if (list == nullptr) return 0;
    int ok = !given || interp_add_array_elmts(list, args);
    if (ok) ok = Am_invoke_method(a, name, list, mtx, out);
    interp_free_args(list);
    return ok;
}

// A failed lookup and a missing attribute both give 0, so the result alone cannot tell them apart.
int Am_attr_exists(CVID cv, const char *name, int inherit) {
    if (cv == 0) return 0;
    if (!valid_name(name)) return 0;
    if (const am_builtin_attr *row = Am_builtin_attr_index(name)) return Am_builtin_attr_present(cv, row);
    atid a = Am_lookup_attr(cv, name, inherit);
    return a == dbat_bad_atid || a == dbat_null_atid ? 0 : 1;
}

// Built-in attributes belong to the version itself. For others the lookup inherits, so the owner
// can be a super type and not cv.
CVID Am_attr_owner(CVID cv, const char *name) {
    if (cv == 0) return 0;
    if (Am_builtin_attr_index(name)) return am::existing(cv) ? cv : kBadCv;
    atid a = Am_lookup_attr(cv, name, 1);
    if (a == dbat_bad_atid) return kBadCv;
    if (a == dbat_null_atid) return am::no_attr(EMI_AM_NO_ATTR, name, cv);
    return dbat_owner(a.id, a.table);
}

// Keeps two outcomes apart: kBadCv for a failed lookup and 0 for an attribute that is not there,
// the latter without raising an error here.
CVID Am_attr_type_cv(CVID cv, const char *name, int inherit) {
    if (cv == 0) return 0;
    if (const am_builtin_attr *row = Am_builtin_attr_index(name)) return row->type;
    atid a = Am_lookup_attr(cv, name, inherit);
    if (a == dbat_bad_atid) return kBadCv;
    if (a == dbat_null_atid) return 0;
    return Am_attr_type_of(a);
}

int Am_attr_is_dependency(CVID cv, const char *name) {
    return attr_flag(cv, name, false);
}

int Am_attr_is_protected(CVID cv, const char *name) {
    return attr_flag(cv, name, true);
}

// Lists built-in names first, then the stored names of cv and, with inherit, of each super type in
// turn. A name found again further up is left out. Version 0 gives a list with only the closing
// null, while a failure gives a null pointer.
char **Am_attributes(CVID cv, MTXID mtx, CVID type, int inherit) {
    std::vector<char *> names;
    if (cv != 0) {
        int n = 0;
        char **builtins = Am_builtin_attr_list(cv, mtx, type, &n);
        if (builtins == nullptr) return nullptr;
        names.assign(builtins, builtins + n);
        std::unordered_set<std::string> seen(names.begin(), names.end());
        std::unordered_set<CVID> walked;
        // Without inherit the step yields 0, so only cv itself is visited.
        for (CVID o = cv; o != 0; o = inherit ? Cvm_super_type(o) : 0) {
            if (o == kBadCv) return nullptr;
            // Stops a super type chain that runs in a circle: with A→B→A the second visit to A
            // fails to insert, and the message reports two versions walked.
            if (!walked.insert(o).second) {
                EMI(1, EMI_AM_CHAIN_BOUND, std::to_string(cv).c_str(), std::to_string(walked.size()).c_str());
                return nullptr;
            }
            char **stored = dbat_get_attrs(o, type, mtx);
            if (stored == nullptr) return nullptr;
            for (char **s = stored; *s; s++)
                if (seen.insert(*s).second) names.push_back(*s);
        }
    }
    names.push_back(nullptr);
    // The vector goes away on return, so its pointers, closing null included, are copied into mtx.
    // The stored names were requested in the same mtx.
    void *block = mtx_copy(mtx, names.data(), (unsigned)(names.size() * sizeof(char *)));
    return (char **)block;
}

namespace am {

namespace {

// The argument list {"attribute"} with the attribute name, made per call.
struct attr_args {
    std::string value;
    char name_text[10] = "attribute";
    char *names[2];
    char *values[2];
    // The arrays point into the object's own members, so it must stay in place while they are
    // used; a copy would still point at the original. secur and audit keep it as a local for the
    // length of one call.
    explicit attr_args(const char *name) : value(name ? name : "") {
        names[0] = name_text;
        names[1] = nullptr;
        values[0] = value.data();
        values[1] = nullptr;
    }
};

}  // namespace

int secur(const char *op, CVID cv, const char *name) {
    attr_args a(name);
    return Acs_chk_secur(op, cv, a.names, a.values);
}

int audit(const char *op, CVID cv, const char *name) {
    attr_args a(name);
    return Acs_audit(op, cv, a.names, a.values, 1);
}

// Built-in types answer from their record; for other types the flag is read from an attribute
// stored on the type.
int attype_flag(CVID type, bool protect) {
    if (const am_attype *rec = Am_builtin_attype(type))
        return protect ? rec->is_protected : rec->is_dependency;
    return protect ? type_flag(type, "is_protected", EMI_AM_PROTECTED_NOT_BOOL)
                   : type_flag(type, "is_dependency", EMI_AM_DEPENDENCY_NOT_BOOL);
}

// Answers 1 unless a boolean false is actually read. A failed read, a void value and a value of
// the wrong type all leave 1, so attributes count as protected or as dependencies in doubt. Only
// the wrong type raises msg here.
int type_flag(CVID type, const char *attribute, int msg) {
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 1;
    DVAL v;
    memset(&v, 0, sizeof v);
    int answer = 1;
    if (am::internal_value(type, attribute, 1, tmp, &v) && dval_gbt_of(&v) != BT_VOID) {
        if (dval_is_generic(&v) && dval_gbt_of(&v) == BT_BOOLEAN)
            answer = dval_int_of(&v) != 0;
        else
            EMI(2, msg);
    }
    // The answer is already a plain int, so the value's memory can go.
    mtx_close(tmp);
    return answer;
}

}  // namespace am
