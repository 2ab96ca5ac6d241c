// Default attribute methods: values stored by attribute type in the
// attribute table, each write in its own manager transaction with its event.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "am_int.h"
#include "cvm.h"
#include "dbcv.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "interp.h"
#include "mgrs.h"

using am::kBadCv;

namespace {

dstr *g_text = nullptr;  // Am_text_buffer

// Builds the whole cell: flags and basetype share tword, and owner is the context holding the
// value's memory, MTXID_BAD for values that need none. It takes only an integer, so string and
// float callers put their value in afterwards.
void cell(uint32_t bits, int bt, MTXID owner, int64_t v, DVAL *out) {
    out->tword = bits | ((uint32_t)bt << DVAL_TYPE_SHIFT);
    out->utlval = owner;
    out->ival = v;
}

// The text of a string value; "" for an unset one or another basetype.
const char *string_of(const DVAL *v) {
    if (dval_gbt_of(v) != BT_STRING || !dval_is_init(v) || v->ptrval == nullptr) return "";
    return dstr_text((const dstr *)v->ptrval);
}

// The text form of value in the shared buffer; nil on failure.
const char *text_form(const DVAL *value) {
    // The answer points into g_text, so it holds only until the next conversion or clear_text.
    // Callers hand it to the attribute table before either happens.
    if (!Am_init_text_buffer()) return nullptr;
    dstr_clear(g_text);
    dstr *t = dutl_dval2asc(Am_get_mtx(), g_text, value);
    if (t == nullptr) return nullptr;
    // The conversion may answer with another string than the one passed in, so the shared pointer
    // follows it. On failure g_text stays as it was and can be used again.
    g_text = t;
    return dstr_text(g_text);
}

void clear_text(void) {
    if (g_text) dstr_clear(g_text);
}

// Step 2 of the writers: the attribute the object holds itself; null
// raises 13604.
bool own_attr(CVID cv, const char *name, atid *a) {
    *a = Am_lookup_attr(cv, name, 0);
    // A failed lookup ends here without a further message; only a lookup that worked and found
    // nothing gets the "no attribute" text.
    if (*a == dbat_bad_atid) return false;
    if (*a == dbat_null_atid) return am::no_attr(EMI_AM_EDIT_NO_ATTR, name, cv);
    return true;
}

// The end of every default that writes: commit, the lookup cache emptied,
// the event told.
int finish(int tx, int kind, CVID cv, const char *text) {
    // When the caller has a transaction open, as in_tx in am_change.cpp does, this ends only the
    // inner one. The event is told after this commit, so a failed commit reports nothing.
    if (!Mgr_commit_tx(tx)) return 0;
    Am_clear_cache();
    // A negative kind means the event was already reported elsewhere.
    if (kind >= 0) Mgr_report_event(kind, MGR_BT_COMPVER, cv, MGR_BT_NONE, 0, text);
    return 1;
}

int cancel(int tx) {
    Mgr_cancel_tx(tx);
    return 0;
}

bool is_super_type(const char *name) {
    return strcmp(name, "super_type") == 0;
}

// Picks which typed value dbat_create gets beside the text. Integer, boolean and time share the
// integer kind; basetypes without a case are stored as text alone.
int kind_of(int bt) {
    switch (bt) {
        case BT_FLOAT:
            return DBAT_KIND_FLOAT;
        case BT_INTEGER:
        case BT_BOOLEAN:
        case BT_TIME:
            return DBAT_KIND_INT;
        case BT_STRING:
            return DBAT_KIND_STR;
    }
    return DBAT_KIND_NONE;
}

// The empty value of an attribute of basetype bt, made in mtx.
int empty_value(int bt, MTXID mtx, DVAL *out) {
    switch (bt) {
        case BT_INTEGER:
        case BT_BOOLEAN:
        case BT_TIME:
            am::put_generic_int(bt, 0, out);
            return 1;
        case BT_FLOAT:
            am::put_generic_float(0.0, out);
            return 1;
        case BT_STRING: {
            dstr *d = dstr_create(mtx, "", 0);
            if (d == nullptr) return 0;
            cell(DVAL_GENERIC_BIT | DVAL_INIT_BIT | DVAL_ABSP_BIT, BT_STRING, mtx, 0, out);
            out->ptrval = d;
            return 1;
        }
    }
    // Other basetypes start as an unset void.
    cell(DVAL_GENERIC_BIT, BT_VOID, MTXID_BAD, 0, out);
    // Unlike put_void, this leaves the init bit off: the attribute exists but has no value yet.
    return 1;
}

int32_t now(void) {
    return (int32_t)time(nullptr);
}

}  // namespace

namespace am {

void put_void(DVAL *out) {
    cell(DVAL_GENERIC_BIT | DVAL_INIT_BIT, BT_VOID, MTXID_BAD, 0, out);
}

// Makes a plain string, without the generic bit that put_generic_int and put_generic_float set.
// The new string belongs to mtx and goes away with it.
int put_string(MTXID mtx, const char *text, DVAL *out) {
    dstr *d = dstr_create(mtx, text ? text : "", 0);
    if (d == nullptr) return 0;
    cell(DVAL_INIT_BIT | DVAL_ABSP_BIT, BT_STRING, mtx, 0, out);
    out->ptrval = d;
    return 1;
}

void put_time(int32_t t, DVAL *out) {
    cell(DVAL_INIT_BIT, BT_TIME, MTXID_BAD, t, out);
}

void put_generic_int(int bt, int32_t v, DVAL *out) {
    cell(DVAL_GENERIC_BIT | DVAL_INIT_BIT, bt, MTXID_BAD, v, out);
}

void put_generic_float(double v, DVAL *out) {
    cell(DVAL_GENERIC_BIT | DVAL_INIT_BIT, BT_FLOAT, MTXID_BAD, 0, out);
    // The value is narrowed to single precision, so a double does not survive unchanged.
    dval_put_float(out, (float)v);
}

bool named(const char *name, const char *op) {
    if (name != nullptr) return true;
    EMI(2, EMI_AM_NO_NAME, op);
    return false;
}

bool existing(CVID cv) {
    // The tag shows whether the existence check left a message of its own. The bad-id message is
    // added only when it did not, or when no tag could be had, so a failure is neither silent nor
    // told twice.
    int tag = etag_new();
    bool ok = dbcv_exists(cv) == 1;
    if (!ok && (tag == 0 || emi_empty(tag))) EMI(2, EMI_ACS_BAD_CVID, std::to_string(cv).c_str());
    if (tag != 0) etag_delete(tag);
    return ok;
}

int no_attr(int id, const char *name, CVID cv) {
    std::string full;
    if (const char *f = dbcv_cv_fullname(cv)) full = f;
    EMI(2, id, name ? name : "", full.c_str());
    return 0;
}

// Reads the stored text directly, without access check, built-in row or type method. A missing
// attribute is a success with an initialised void, which lets Am_read_name_list tell "no list"
// from a failed read, which answers 0.
int internal_value(CVID cv, const char *name, int inherit, MTXID mtx, DVAL *out) {
    atid a = Am_lookup_attr(cv, name, inherit);
    if (a == dbat_bad_atid) return 0;
    if (a == dbat_null_atid) {
        put_void(out);
        return 1;
    }
    const char *text = dbat_textval(a.id, a.table);
    if (text == nullptr) return 0;
    return dutl_asc2dval(mtx, text, out) != nullptr;
}

// Apart from BT_GENERIC, which takes any generic value, the match is exact: a BT_TIME value is
// refused for a BT_INTEGER type although both are stored as integers.
bool holds_basetype(const DVAL *value, int bt) {
    if (value == nullptr || !dval_is_generic(value)) return false;
    return bt == BT_GENERIC || dval_gbt_of(value) == bt;
}

}  // namespace am

int Am_init_text_buffer(void) {
    if (g_text == nullptr) {
        // The buffer lives in the manager's own context, not a caller's, because it is kept
        // between calls. If creation fails the pointer stays null and the next call tries again.
        MTXID m = Am_get_mtx();
        if (m != MTXID_BAD) g_text = dstr_create(m, nullptr, 0);
    }
    return g_text != nullptr;
}

// Built-in attributes are read from the object's row and take no part in inheritance or evaluation
// here. For the others, eval decides whether a method attribute is run or its stored text is
// returned.
int Am_dflt_attr_value(CVID cv, const char *name, MTXID mtx, int inherit, int eval, DVAL *out) {
    if (const am_builtin_attr *row = Am_builtin_attr_index(name))
        return Am_builtin_attr_value(cv, row, mtx, out);
    atid a = Am_lookup_attr(cv, name, inherit);
    if (a == dbat_bad_atid) return 0;
    if (a == dbat_null_atid) return am::no_attr(EMI_AM_EDIT_NO_ATTR, name, cv);
    if (eval) {
        CVID type = Am_attr_type_of(a);
        // Without a usable type record the attribute is treated as an ordinary one, and its stored
        // text is converted below.
        const am_attype *rec = am::bad_type(type) ? nullptr : Am_attype_record(type);
        if (rec && rec->is_method) {
            idrargs *args = interp_new_args(mtx);
            if (args == nullptr) return 0;
            int ok = interp_add_int(args, (int32_t)cv, BT_CV) && interp_add_string(args, name);
            if (ok) ok = Am_run_method(a, name, args, mtx, out);
            // The argument list is released whether or not it was filled and the method ran.
            interp_free_args(args);
            return ok;
        }
    }
    const char *text = dbat_textval(a.id, a.table);
    if (text == nullptr) return 0;
    return dutl_asc2dval(mtx, text, out) != nullptr;
}

// Opens no transaction for stored attributes: on 0 some writes may already be done, and the caller
// has to cancel. Am_dflt_attr_set_value does so.
int Am_store_value(CVID cv, const char *name, MTXID mtx, const DVAL *value) {
    if (!am::named(name, "Am_store_value")) return 0;
    if (const am_builtin_attr *row = Am_builtin_attr_index(name)) return Am_set_builtin_attr(cv, row, value);
    atid a;
    if (!own_attr(cv, name, &a)) return 0;
    CVID type = Am_attr_type_of(a);
    const am_attype *rec = am::bad_type(type) ? nullptr : Am_attype_record(type);
    if (rec == nullptr) return 0;
    if (!am::holds_basetype(value, rec->basetype)) {
        EMI(2, EMI_AM_EDIT_TYPE_MISMATCH);
        return 0;
    }
    if (rec->basetype == BT_GENERIC) {
        // A generic type takes any value, but its type_spec attribute must still read.
        DVAL type_attr;
        memset(&type_attr, 0, sizeof type_attr);
        // A missing type_spec passes, since internal_value answers void for it; only a failed
        // lookup or an unreadable value stops the write.
        if (!am::internal_value(type, "type_spec", 1, mtx, &type_attr)) return 0;
    }
    const char *text = text_form(value);
    if (text == nullptr) return 0;
    int32_t t = now();
    int ok = 0;
    switch (rec->basetype) {
        case BT_INTEGER:
        case BT_BOOLEAN:
        case BT_TIME:
            // The text form and the typed value are written together, under the same modify time,
            // so both describe the same value.
            ok = dbat_put_val_int(a.id, a.table, text, t, dval_int_of(value));
            break;
        case BT_FLOAT:
            ok = dbat_put_val_float(a.id, a.table, text, t, (double)dval_float_of(value));
            break;
        case BT_STRING: {
            static const unsigned char kEmptyObject[4] = {0, 0, 0, 0};
            ok = dbat_put_val_str(a.id, a.table, text, t, string_of(value)) &&
                 dbat_set_binval(a.id, a.table, kEmptyObject);
            // A method of the old text is made again at its next run.
            Am_forget_method(a.id);
            break;
        }
        default:
            // Generic and other basetypes have no typed column value here; the text form is all
            // that is stored.
            ok = dbat_put_val_gen(a.id, a.table, text, t);
    }
    // The object-version manager keeps the super type as well. If it refuses, the whole store
    // fails, so that the caller's cancel takes back the attribute too.
    if (ok && is_super_type(name)) ok = Cvm_set_super_type(cv, string_of(value));
    clear_text();
    return ok ? 1 : 0;
}

int Am_dflt_attr_set_value(CVID cv, const char *name, MTXID mtx, const DVAL *value) {
    if (!am::named(name, "Am_dflt_attr_set_value")) return 0;
    int tx = Mgr_start_tx();
    if (tx <= 0) return 0;
    // Working memory of the write goes into a context of its own, closed on success and failure
    // alike, so that it does not pile up in the caller's mtx.
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return cancel(tx);
    if (!mtx_set_parent(mtx, tmp)) {
        mtx_close(tmp);
        return cancel(tx);
    }
    int ok = Am_store_value(cv, name, tmp, value);
    mtx_close(tmp);
    if (!ok) return cancel(tx);
    // Am_set_builtin_attr has already reported the set event for a built-in attribute; -1 keeps it
    // from being told twice.
    return finish(tx, Am_builtin_attr_index(name) ? -1 : MGR_EV_ATTR_SET, cv, name);
}

int Am_dflt_attr_create(CVID cv, const char *name, MTXID mtx, CVID type) {
    return Am_dflt_create(cv, name, mtx, type, nullptr);
}

int Am_dflt_attr_create_setval(CVID cv, const char *name, MTXID mtx, CVID type, const DVAL *value) {
    return Am_dflt_create(cv, name, mtx, type, value);
}

// Common body of both create defaults; a null value asks for the basetype's empty one. It does not
// look for an existing attribute of the name itself: Am_attr_create and Am_attr_create_setval do
// that before they get here.
int Am_dflt_create(CVID cv, const char *name, MTXID mtx, CVID type, const DVAL *value) {
    if (!am::named(name, "Am_dflt_create")) return 0;
    if (am::bad_type(type)) {
        EMI(2, EMI_AM_NO_ATTR_TYPE);
        return 0;
    }
    if (Am_get_mtx() == MTXID_BAD || !am::existing(cv)) return 0;
    int tx = Mgr_start_tx();
    if (tx <= 0) return 0;
    if (!Am_init_text_buffer()) return cancel(tx);
    const am_attype *rec = Am_attype_record(type);
    if (rec == nullptr) return cancel(tx);
    // Declared outside the branch because value may point to it until the end of the method.
    DVAL made;
    // An unset value counts as none given, so for a BT_INTEGER type both a null pointer and an
    // unset cell end up as a stored 0.
    if (value == nullptr || !dval_is_init(value)) {
        if (!empty_value(rec->basetype, mtx, &made)) return cancel(tx);
        value = &made;
    } else if (!am::holds_basetype(value, rec->basetype)) {
        EMI(2, EMI_AM_EDIT_TYPE_MISMATCH);
        return cancel(tx);
    }
    int bt = rec->basetype;
    // At most one of the three typed values is filled, matching kind_of(bt); the others stay 0,
    // 0.0 or null.
    int32_t intval = (bt == BT_INTEGER || bt == BT_BOOLEAN || bt == BT_TIME) ? dval_int_of(value) : 0;
    double floatval = bt == BT_FLOAT ? (double)dval_float_of(value) : 0.0;
    const char *strval = bt == BT_STRING ? string_of(value) : nullptr;
    if (const am_builtin_attr *row = Am_builtin_attr_index(name)) {
        // A built-in attribute can only be created with the type its row names.
        if (type != row->type) {
            EMI(2, EMI_AM_EDIT_TYPE_MISMATCH);
            return cancel(tx);
        }
        if (!Am_set_builtin_attr(cv, row, value)) return cancel(tx);
    } else {
        const char *text = text_form(value);
        if (text == nullptr) return cancel(tx);
        atid a = dbat_create(cv, name, type, kind_of(bt), text, strval, intval, floatval);
        // strval stays usable after this, because it points into value and not into the shared
        // buffer.
        clear_text();
        if (a == dbat_null_atid || a == dbat_bad_atid) return cancel(tx);
        if (is_super_type(name) && !Cvm_set_super_type(cv, strval ? strval : "")) return cancel(tx);
    }
    return finish(tx, MGR_EV_ATTR_CREATED, cv, name);
}

int Am_dflt_attr_delete(CVID cv, const char *name) {
    if (!am::named(name, "Am_dflt_attr_delete")) return 0;
    int tx = Mgr_start_tx();
    if (tx <= 0) return 0;
    if (const am_builtin_attr *row = Am_builtin_attr_index(name)) {
        // Only is_product and release can be cleared; for other built-in attributes the call
        // answers 0 and the delete is cancelled.
        if (!Am_clear_builtin_attr(cv, row)) return cancel(tx);
    } else {
        atid a;
        if (!own_attr(cv, name, &a) || !dbat_delete(a.id, a.table)) return cancel(tx);
        // The super type kept by the object-version manager is reset in the same transaction as
        // the delete.
        if (is_super_type(name) && !Cvm_set_super_type(cv, "")) return cancel(tx);
    }
    return finish(tx, MGR_EV_ATTR_DELETED, cv, name);
}

// Built-in names are not refused here; Am_attr_set_name does that for both the old and the new
// name before calling.
int Am_dflt_attr_set_name(CVID cv, const char *name, const char *new_name) {
    if (!am::named(name, "Am_dflt_attr_set_name") || !am::named(new_name, "Am_dflt_attr_set_name")) return 0;
    int tx = Mgr_start_tx();
    if (tx <= 0) return 0;
    atid a;
    if (!own_attr(cv, name, &a) || !dbat_set_name(a.id, a.table, new_name)) return cancel(tx);
    // The event has one text field, so both names travel in it, old one first: renaming color to
    // shade sends "color", a newline, "shade".
    std::string text = std::string(name) + "\n" + (new_name ? new_name : "");
    return finish(tx, MGR_EV_ATTR_RENAMED, cv, text.c_str());
}

int Am_dflt_attr_set_mod_time(CVID cv, const char *name, int32_t time) {
    if (!am::named(name, "Am_dflt_attr_set_mod_time")) return 0;
    int tx = Mgr_start_tx();
    if (tx <= 0) return 0;
    atid a;
    if (!own_attr(cv, name, &a) || !dbat_set_modtime(a.id, a.table, time)) return cancel(tx);
    return finish(tx, MGR_EV_ATTR_MTIME_SET, cv, name);
}

int Am_dflt_attr_mod_time(CVID cv, const char *name, MTXID, DVAL *out) {
    // Reading follows inheritance, while the writers above accept only an attribute the object
    // holds itself.
    atid a = Am_lookup_attr(cv, name, 1);
    if (a == dbat_bad_atid) return 0;
    if (a == dbat_null_atid) return am::no_attr(EMI_AM_EDIT_NO_ATTR, name, cv);
    int32_t t = dbat_mod_time(a.id, a.table);
    // Time 0 stands for a failed read, so it is never returned as a value.
    if (t == 0) return 0;
    am::put_time(t, out);
    return 1;
}

// Formats the value passed in, not the stored one; the attribute only supplies the type that value
// must match.
int Am_dflt_attr_string(CVID cv, const char *name, MTXID mtx, const DVAL *value, DVAL *out) {
    CVID type = Am_attr_type_cv(cv, name, 1);
    if (type == kBadCv) return 0;
    const am_attype *rec = Am_attype_record(type);
    if (rec == nullptr) return 0;
    if (!am::holds_basetype(value, rec->basetype)) {
        EMI(2, EMI_AM_EDIT_TYPE_MISMATCH);
        return 0;
    }
    char buf[64];
    const char *text = buf;
    switch (rec->basetype) {
        case BT_INTEGER:
        case BT_TIME:
            // A time is written as its plain number, not as a date.
            snprintf(buf, sizeof buf, "%ld", (long)dval_int_of(value));
            break;
        case BT_BOOLEAN:
            text = dval_int_of(value) ? "TRUE" : "FALSE";
            break;
        case BT_FLOAT:
            // The single-precision value is widened before printing, so its rounding shows: 0.1
            // comes out as 0.1000000014901161.
            snprintf(buf, sizeof buf, "%.16g", (double)dval_float_of(value));
            break;
        case BT_STRING:
            text = string_of(value);
            break;
        case BT_GENERIC:
            // holds_basetype lets any generic value through for such a type, so the refusal has to
            // come here.
            EMI(2, EMI_AM_CONVERT_GENERIC);
            return 0;
        default:
            EMI(2, EMI_AM_CONVERT_INPUT_TYPE);
            return 0;
    }
    return am::put_string(mtx, text, out);
}

int Am_dflt_attr_edit(CVID cv, const char *name, int writable, MTXID mtx) {
    if (!am::named(name, "Am_dflt_attr_edit")) return 0;
    DVAL v;
    memset(&v, 0, sizeof v);
    if (!Am_attr_value(cv, name, mtx, 0, 0, &v)) return 0;
    if (dval_gbt_of(&v) == BT_VOID) {
        EMI(2, EMI_AM_EDIT, name);
        return 0;
    }
    int edit_type = Am_attr_edit_type(cv, name);
    if (edit_type == 0) {
        EMI(2, EMI_AM_NO_EDIT_TYPE, name);
        return 0;
    }
    // A call that fails raises a message, whereas an editor that answers false gives 0 without one
    // from here.
    int answer = 0;
    // Arguments go as basetype and value pairs, and the closing BT_VOID ends the list; a new
    // argument has to be added before it.
    if (!interp_call(mtx, BT_BOOLEAN, &answer, "eisattr", "Eattr_start_edit", BT_CV, (int)cv, BT_STRING, name,
                     BT_INTEGER, edit_type, BT_BOOLEAN, writable ? 1 : 0, BT_GENERIC, &v, BT_VOID)) {
        EMI(2, EMI_AM_EDIT, name);
        return 0;
    }
    return answer ? 1 : 0;
}

// This default and the next succeed without touching the output cell, so a caller has to set it up
// beforehand.
int Am_dflt_attr_file(CVID, const char *, MTXID, DVAL *) {
    return 1;
}
int Am_dflt_attr_file_name(CVID, const char *, MTXID, DVAL *) {
    return 1;
}
int Am_dflt_attr_delete_file(CVID, const char *, const char *) {
    return 1;
}
// Agrees to every status change. Am_change_status falls back on it when a type has no
// attr_change_status, so only a type's own method can object.
int Am_dflt_change_status(CVID, const char *, const char *, const char *) {
    return 1;
}

// Unlike Am_attr_copy, this calls the defaults directly: no access check, security, audit or type
// methods. Each attribute is written in its own transaction, so without an outer one a failure
// leaves the earlier copies in place. A null names list copies nothing but still touches the
// target.
int Am_copy_attrs(CVID source, const char *const *names, MTXID mtx, CVID target) {
    if (source == 0 || target == 0) return 0;
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 0;
    if (!mtx_set_parent(mtx, tmp)) {
        mtx_close(tmp);
        return 0;
    }
    int ok = 1;
    for (const char *const *n = names; ok && n && *n; n++) {
        DVAL v;
        memset(&v, 0, sizeof v);
        // Evaluation is off, so a method attribute is copied as its stored text and not as the
        // result of running it.
        ok = Am_dflt_attr_value(source, *n, tmp, 1, 0, &v);
        // A void value is skipped; after a failed read the continue leads to the loop condition,
        // which ends the loop.
        if (!ok || dval_gbt_of(&v) == BT_VOID) continue;
        CVID type = Am_attr_type_cv(source, *n, 1);
        if (am::bad_type(type)) {
            ok = 0;
            break;
        }
        // The source value may be inherited, but the target is asked only for its own attributes:
        // one it merely inherits is created on it.
        ok = Am_attr_exists(target, *n, 0) ? Am_dflt_attr_set_value(target, *n, tmp, &v)
                                           : Am_dflt_attr_create_setval(target, *n, tmp, type, &v);
    }
    if (ok) ok = Cvm_touch(target);
    mtx_close(tmp);
    return ok;
}
