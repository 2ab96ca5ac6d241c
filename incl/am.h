// Attribute manager: attribute lookup along the super-type chain through a
// process cache, method attributes, and the built-in attributes and
// attribute types.
#pragma once
#include <cstdint>
#include <string>

#include "dbat.h"
#include "dval.h"
#include "interp.h"
#include "mtx.h"

enum { AM_CACHE_SIZE = 512 };

// A built-in attribute: a column of the object-version row.
struct am_builtin_attr {
    const char *name;
    int column;
    int read_only;
    const char *type_name;
    CVID type;
    int always_present;
};
// A built-in attribute type.
struct am_attype {
    const char *name;
    int basetype;
    int is_dependency;
    int is_protected;
    int is_method;
    int edit_type;
    CVID type;
};

atid Am_lookup_attr(CVID cvid, const char *name, int inherit);
atid Am_find_attr(CVID cvid, const char *name, int inherit);
atid Am_lookup_method(CVID cvid, const char *name);
atid Am_find_method(CVID cvid, const char *name);
// The method test alone: a real reference of a method attribute, null for
// another attribute, bad on failure.
atid Am_method_only(atid a);
atid Am_cache_lookup(CVID cvid, const char *name, int inherit);
void Am_cache_store(CVID cvid, const char *name, int inherit, atid a);
void Am_clear_cache(void);
CVID Am_attr_type_of(atid a);
const am_attype *Am_attype_record(CVID type);
const am_attype *Am_builtin_attype(CVID type);
const am_builtin_attr *Am_builtin_attr_index(const char *name);
int Am_builtin_attr_present(CVID cvid, const am_builtin_attr *row);
int Am_builtin_attr_value(CVID cvid, const am_builtin_attr *row, MTXID mtx, DVAL *out);
// Writes a built-in attribute from a generic value in one manager
// transaction (type, status and name changes through the object-version
// manager); clears is_product or release (the others cannot be cleared).
int Am_set_builtin_attr(CVID cvid, const am_builtin_attr *row, const DVAL *value);
int Am_clear_builtin_attr(CVID cvid, const am_builtin_attr *row);
char **Am_builtin_attr_list(CVID cvid, MTXID mtx, CVID type, int *count);
char **Am_builtin_attr_names(void);
int Am_init_builtins(void);
MTXID Am_get_mtx(void);

// The lookup cache as it stands, for tests and benchmarks: entry i (below
// the count) and the replacement position.
struct am_cache_view {
    atid a;
    CVID cvid;
    int inherit;
    const char *name;
};
int am_cache_count(void);
int am_cache_position(void);
am_cache_view am_cache_entry(int i);
// What the attribute manager gives access control: administration
// attributes read along the super-type chain, method attributes found with
// the method test.
struct ACS_POINTS;
const ACS_POINTS *am_acs_points(void);

// The bound of super-type walks (default 256).
void Am_set_chain_bound(int links);

// ---- Attribute change operations ----
// Each changes one attribute of one object version (or copies attributes
// between two) under the access check, security, the attribute type's
// method or its default, the object's modify time, audit and a manager
// transaction. Results are 1 or 0 with messages on the error stack. Values
// are generic cells.

// Sets the value of an attribute the object holds itself; the attribute
// type's pre-method runs before and its post-method after the transaction.
int Am_attr_set_value(CVID cv, const char *name, MTXID mtx, const DVAL *value);
// Creates an attribute of the given attribute type object, with its empty
// value or with value.
int Am_attr_create(CVID cv, const char *name, MTXID mtx, CVID type);
int Am_attr_create_setval(CVID cv, const char *name, MTXID mtx, CVID type, const DVAL *value);
// Deletes an attribute the object holds itself.
int Am_attr_delete(CVID cv, const char *name, MTXID mtx);
// Renames an attribute the object holds itself; built-in names are refused
// as new names.
int Am_attr_set_name(CVID cv, const char *name, const char *newname, MTXID mtx);
// Sets an attribute's modify time (a built-in name touches the object).
int Am_attr_set_mod_time(CVID cv, const char *name, int32_t time, MTXID mtx);
// Copies the named attributes (a 0-terminated array) from source to target,
// setting those the target holds and creating the others; void values are
// skipped; the target is touched once at the end.
int Am_attr_copy(CVID source, const char *const *names, MTXID mtx, CVID target);
// Touches cv after a change of attribute name, unless the name is listed in
// noupdate_attrs of cv's model or type (consulted only while the
// object-version cache holds permanent entries).
int Am_update_modtime(CVID cv, const char *name);
// The attribute types' say in a status change of cv: 1 when every attribute
// type accepted it (each refusal raises its message).
int Am_change_status(CVID cv, MTXID mtx, const char *oldstat, const char *newstat);
// The type's attr_pre_set_value / attr_post_set_value method with (cv, name,
// value): its boolean, 1 when the type has none, 0 on failure.
int Am_pre_set_value(CVID cv, const char *name, MTXID mtx, const DVAL *value, CVID type);
int Am_post_set_value(CVID cv, const char *name, MTXID mtx, const DVAL *value, CVID type);
// 1 while an attribute copy runs down the current call chain.
int Am_copying(void);

// ---- Name lists of models and types ----
// The stored value of an attribute of obj, along its super types, read for
// the manager itself (no user checks, audit or evaluation): 1 with the value
// in out, in mtx (a void generic when there is none), 0 when it cannot be read.
int Am_read_value(CVID obj, const char *attr, MTXID mtx, DVAL *out);
// A name-list attribute (noupdate_attrs, no_or_event_attrs, ...) holds names
// separated by white space. Read along the super-type chain of obj without
// user checks, audit or evaluation: 1 with the text in *list (empty for a
// void value or no attribute), 0 when the read failed, -1 for a value that
// is not a string.
int Am_read_name_list(CVID obj, const char *attr, std::string *list);
// 1 when name occurs in list as a whole word: at the start or after white
// space, and at the end or before white space (every occurrence is tried).
int Am_name_listed(const char *list, const char *name);
// The event filter of the managers (1 lets the event through): attribute
// events (kinds 0, 1, 3, 30) whose attribute is listed in no_or_event_attrs
// of the object's model are held back. A model's list is read once it is
// needed while the object-version cache holds permanent entries, kept until
// Mgr_reset_caches or an outermost cancel, and applies from then on.
int Am_event_filter(int kind, int objtype, uint32_t objid, const char *text);

// ---- Attribute access and reading ----
// Each reading operation checks access and security, finds the attribute and
// hands the work to the attribute type's method of the same name, or to the
// built-in default (Am_dflt_*) when the type has none. Results are 1 or 0
// unless stated; value results go into out, allocated in mtx.

// Access bits given to Am_chk_attr_access.
enum { AM_ACCESS_READ = 0x1, AM_ACCESS_WRITE = 0x2, AM_ACCESS_EVAL = 0x40 };

// 1 when the status grants bits, or when the attribute is not protected, or
// (for "status") by the static/private/owner rule; messages of a granted
// check are removed from the error stack.
int Am_chk_attr_access(CVID cv, const char *name, int bits);
int Am_attr_value(CVID cv, const char *name, MTXID mtx, int inherit, int eval, DVAL *out);
// value: the value to show, or nil to read the attribute's own.
int Am_attr_string(CVID cv, const char *name, MTXID mtx, const DVAL *value, DVAL *out);
int Am_attr_file(CVID cv, const char *name, MTXID mtx, DVAL *out);
int Am_attr_file_name(CVID cv, const char *name, MTXID mtx, DVAL *out);
// Am_attr_file_name for the attribute "source".
int Am_sourcename(CVID cv, MTXID mtx, DVAL *out);
int Am_attr_delete_file(CVID cv, const char *name, const char *file);
int Am_attr_mod_time(CVID cv, const char *name, MTXID mtx, DVAL *out);
int Am_attr_edit(CVID cv, const char *name, int writable, MTXID mtx);
// The edit type code, 0 when none.
int Am_attr_edit_type(CVID cv, const char *name);
// args: an array cell whose elements become the method's arguments, or nil
// (or an unset cell) for none.
int Am_attr_eval(CVID cv, const char *name, MTXID mtx, const DVAL *args, DVAL *out);
int Am_attr_exists(CVID cv, const char *name, int inherit);
// The object that holds the attribute; 0 when absent; all ones on failure.
CVID Am_attr_owner(CVID cv, const char *name);
// The attribute type object; 0 when absent; all ones on failure.
CVID Am_attr_type_cv(CVID cv, const char *name, int inherit);
int Am_attr_is_dependency(CVID cv, const char *name);
int Am_attr_is_protected(CVID cv, const char *name);
// Names of the object's attributes (built-in ones first, then stored ones up
// the super-type chain when inherit is set), of type only when type is not 0;
// a 0-terminated array in mtx, nil on failure.
char **Am_attributes(CVID cv, MTXID mtx, CVID type, int inherit);

// ---- Default attribute methods ----
int Am_dflt_attr_value(CVID cv, const char *name, MTXID mtx, int inherit, int eval, DVAL *out);
int Am_dflt_attr_set_value(CVID cv, const char *name, MTXID mtx, const DVAL *value);
// The store behind Am_dflt_attr_set_value, without transaction or event.
int Am_store_value(CVID cv, const char *name, MTXID mtx, const DVAL *value);
int Am_dflt_attr_create(CVID cv, const char *name, MTXID mtx, CVID type);
// value nil: the basetype's empty value.
int Am_dflt_attr_create_setval(CVID cv, const char *name, MTXID mtx, CVID type, const DVAL *value);
int Am_dflt_create(CVID cv, const char *name, MTXID mtx, CVID type, const DVAL *value);
int Am_dflt_attr_delete(CVID cv, const char *name);
int Am_dflt_attr_edit(CVID cv, const char *name, int writable, MTXID mtx);
int Am_dflt_attr_mod_time(CVID cv, const char *name, MTXID mtx, DVAL *out);
int Am_dflt_attr_set_mod_time(CVID cv, const char *name, int32_t time);
int Am_dflt_attr_set_name(CVID cv, const char *name, const char *new_name);
int Am_dflt_attr_string(CVID cv, const char *name, MTXID mtx, const DVAL *value, DVAL *out);
// These four succeed doing nothing (out keeps what the caller set).
int Am_dflt_attr_file(CVID cv, const char *name, MTXID mtx, DVAL *out);
int Am_dflt_attr_file_name(CVID cv, const char *name, MTXID mtx, DVAL *out);
int Am_dflt_attr_delete_file(CVID cv, const char *name, const char *file);
int Am_dflt_change_status(CVID cv, const char *name, const char *old_status, const char *new_status);
// Copies the named attributes (0-terminated) from source to target through
// the defaults, without access checks or type methods; touches target once.
int Am_copy_attrs(CVID source, const char *const *names, MTXID mtx, CVID target);
// 1 when the shared text buffer of the stores exists (made on first use).
int Am_init_text_buffer(void);

// ---- method attributes ----
// A method attribute holds the source of an Idral module; it runs as module
// "attr:<row id>", loaded from the compiled object kept in the row or
// compiled on demand.
// Runs fname of the attribute's module with args (fname and args must be
// set): 1 when it ran, its result in out.
int Am_invoke_method(atid a, const char *fname, idrargs *args, MTXID mtx, DVAL *out);
// Runs a method that answers a boolean: its value; 0 on failure, and with
// 13505 when the answer is of another type.
int Am_invoke_bool_method(atid a, const char *fname, idrargs *args, MTXID mtx);
// Finds the current module (reloading a stale one, loading the stored object
// or compiling) and runs fname: 1 when it ran. A bad source fails with 13703.
int Am_run_method(atid a, const char *fname, idrargs *args, MTXID mtx, DVAL *out);
// Makes the attribute's module: without force a current loaded module or the
// stored object serves; else the text is compiled and the object stored in
// the row inside a manager transaction. The module's index, or OBJID_BAD.
int32_t Am_compile_method(atid a, MTXID mtx, int force);
// A loaded module serves while the attribute's stored modify time and text
// are those it was made from (another engine may have changed them).
// Forgetting the attribute row id makes its module be made again at its
// next run (a new value stored by this engine).
void Am_forget_method(int32_t id);
// compver.attr_compile: makes the module of the attribute name of cv itself
// (not inherited): 1 when it could be made.
int Am_attr_compile(CVID cv, const char *name, int force);
