// Object-version manager: status changes, relations, names and types, the
// change of a built-in attribute and the thin reads that the compver methods
// hand on to the data-base layer.
//
// Operations answer 1 for success and 0 for failure (a message on the error
// stack) unless stated; ids are 0 for none and all ones for a failure.
// Lists are 0-terminated id lists in the memory context given.
#pragma once
#include <cstdint>
#include <functional>

#include "dval.h"
#include "mtx.h"

typedef uint32_t CVID;
#define CVM_BAD_ID 0xffffffffu

// ---- root types and the super-type step ----
// 1 when the object is one of the three root types (the types of types:
// IDS/cvtype/cvtype, attype and bstype, version 1); 0 otherwise or on failure.
int Cvm_is_meta_type(CVID cvid);
// The next object up the super-type chain: the object's type for an ordinary
// object, the stored super type for a type object (0 when none); 0 for id 0
// and for a root type; all ones when the type cannot be read.
CVID Cvm_super_type(CVID cvid);

// ---- status ----
// The full status change: security check, transition check, the type's
// pre_set_status, set_status (or the default), modify time, audit, commit,
// post_set_status. The built-in attribute status is written through it.
int Cvm_set_status(CVID cvid, const char *status);
// The default status change: attributes told through their types, the
// checked stored change, event 9, in one transaction.
int Cvm_dflt_set_status(CVID cvid, const char *status);

// ---- relations (source first) ----
int Cvm_relate(CVID source, const char *name, CVID target);
int Cvm_unrelate(CVID source, const char *name, CVID target);
// As relate/unrelate, always the default data-base change, no modify times.
int Cvm_relate_nomodtime(CVID source, const char *name, CVID target);
int Cvm_unrelate_nomodtime(CVID source, const char *name, CVID target);
// The data-base change alone (in a nested transaction).
int Cvm_dflt_relate(CVID source, const char *name, CVID target);
int Cvm_dflt_unrelate(CVID source, const char *name, CVID target);
// The relation "successor" from pred to cvid, with the write check on cvid.
int Cvm_add_predecessor(CVID cvid, CVID pred);
int Cvm_delete_predecessor(CVID cvid, CVID pred);
// Writes the relation's create time into result as a time value; 0 when the
// relation cannot be read (result untouched).
int Cvm_relation_create_time(CVID source, const char *name, CVID target, DVAL *result);
int Cvm_set_relation_create_time(CVID source, const char *name, CVID target, int32_t time);
// The modify-time rule after a relation changed.
int Cvm_relation_modtimes(CVID source, const char *name, CVID target);
// The relation events (created 1, removed 0); undeliverable events only warn.
void Cvm_relation_events(CVID source, const char *name, CVID target, int created);

// ---- names ----
// The full name "subsystem/cvtype/name/version"; nil for an unknown object.
// The text lives in a buffer that the next call replaces.
const char *Cvm_fullname(CVID cvid);
// Object and display names write a string made in mtx into result (the empty
// string on failure) and answer 1 or 0.
int Cvm_objectname(CVID cvid, MTXID mtx, DVAL *result);
int Cvm_dflt_objectname(CVID cvid, MTXID mtx, DVAL *result);
int Cvm_displayname(CVID cvid, MTXID mtx, DVAL *result);
int Cvm_dflt_displayname(CVID cvid, MTXID mtx, DVAL *result);
// The object name as a text (access control's messages); nil on failure.
// The text lives in a buffer that the next call replaces.
const char *Cvm_objectname_text(CVID cvid);

// ---- types ----
CVID Cvm_type_cv(CVID cvid);
// The name part of the object's type object; nil when it cannot be read.
// The text lives in a buffer that the next call replaces.
const char *Cvm_type_name(CVID cvid);
CVID Cvm_model(CVID cvid);
// The type named type_name in the list list_name ("cvtypes", "bstypes",
// "attypes") of model; 0 none, all ones on failure.
CVID Cvm_type_by_name(CVID model, const char *list_name, const char *type_name);
// The type objects of one list of a model; nil on failure.
int32_t *Cvm_model_types(MTXID mtx, CVID model, const char *list_name);
// Stores the type named type_name (list cvtypes of the object's model).
int Cvm_set_type_by_name(CVID cvid, const char *type_name);
// Stores the super type of a type object by name (nil or "" for none);
// a change that would close a cycle fails without a message.
int Cvm_set_super_type(CVID type, const char *super_name);
// Passes the project flag of super (0: none) on to type and its sub-types,
// with event 3 "is_asm" for each object changed.
int Cvm_inherit_is_asm(CVID type, CVID super);
// Called before a built-in attribute is stored: the name-part check and the
// type's change_builtin method. value is the generic to store; when the
// method gives a result, value is replaced by a copy made in mtx.
int Cvm_change_builtin(CVID cvid, const char *name, DVAL *value, MTXID mtx);
// Sets the object's modify time to now in its own transaction.
int Cvm_touch(CVID cvid);
// Inside a transaction, before the checks that decide a write: the rows of a
// and b (0: none) read again past every cache, the smaller id first, and on
// PostgreSQL locked until the transaction ends (dbcv_lock_rows). 1 done; 0
// with a message naming op when a row is gone or the read failed.
int Cvm_lock_rows(CVID a, CVID b, const char *op);
// The same for the n (at least 2) rows of ids (0 and repeats skipped; ids
// is sorted in place); gone(id) reports a row another engine deleted.
int Cvm_lock_ids(CVID *ids, int n, const std::function<void(CVID)> &gone);
// A check made before an operation's own transaction, run in a short
// transaction of its own that writes nothing, after Cvm_lock_rows(a, b, op):
// a change another engine holds open on those rows (or on the roles and
// rules) ends first, and the check refuses or allows on the rows as they
// stand, not as this engine had them cached. 1 when the rows were read and
// check passed; 0 otherwise (the messages of what failed).
int Cvm_check_locked(CVID a, CVID b, const char *op, const std::function<bool()> &check);

// ---- user-interface data ----
// Stores value (any cell) in its text form; event 10.
int Cvm_set_ui_info(CVID cvid, const DVAL *value);
// Decodes the stored text into result (made in mtx); an empty text is void.
int Cvm_ui_info(MTXID mtx, CVID cvid, DVAL *result);

// ---- thin reads ----
int Cvm_exists(CVID cvid);
CVID Cvm_identify(const char *subsystem, const char *cvtype, const char *name, const char *version);
// "subsystem/cvtype/name/version" (the version keeps further "/"); fewer
// than three "/" gives 0.
CVID Cvm_identify_fullname(const char *fullname);
int Cvm_is_project(CVID cvid);
int Cvm_is_model(CVID cvid);
// A traversal over four patterns: its id, or -1.
int Cvm_traverse(const char *subsystem, const char *cvtype, const char *name, const char *version);
// The next object of a traversal; 0 at its end (the traversal is then over).
CVID Cvm_next(int traversal);
int Cvm_set_sync_times(CVID project, int32_t time);
int Cvm_set_wa_times(CVID project, int32_t time);
CVID Cvm_asm_root(CVID project);
int32_t *Cvm_asm_members(MTXID mtx, CVID project);
int32_t *Cvm_asm_children(MTXID mtx, CVID project);
int32_t *Cvm_asm_parents(MTXID mtx, CVID cvid);
int32_t *Cvm_children(MTXID mtx, CVID cvid, CVID project);
int32_t *Cvm_parents(MTXID mtx, CVID cvid, CVID project);
CVID Cvm_child_by_name(CVID parent, CVID project, const char *name);
int32_t *Cvm_binding_sites(MTXID mtx, CVID cvid);
int32_t *Cvm_ordered_bsites(MTXID mtx, CVID cvid);
int32_t *Cvm_tagged_bsites(MTXID mtx, CVID cvid, const char *tag);
int32_t *Cvm_bound_bsites(MTXID mtx, CVID cvid, CVID project);
int32_t *Cvm_predecessors(MTXID mtx, CVID cvid);
int32_t *Cvm_successors(MTXID mtx, CVID cvid);
int32_t *Cvm_all_predecessors(MTXID mtx, CVID cvid);
int32_t *Cvm_all_successors(MTXID mtx, CVID cvid);
// 1 when cvid is a predecessor (along "successor", any depth) of other.
int Cvm_is_predecessor_of(MTXID mtx, CVID cvid, CVID other);
// Objects related by name: forwards (cvid is the source) or backwards.
int32_t *Cvm_related_cvs(CVID cvid, const char *name, int forwards, MTXID mtx);
// Names of the relations touching the object, ended by nil; nil on failure.
char **Cvm_relationships(CVID cvid, MTXID mtx);
// An array of generic values in mtx, one per name in order ("!name": the
// object's own attribute only; otherwise along the super types when
// super is set); a value that cannot be read is void.
int Cvm_attribute_values(MTXID mtx, CVID cvid, int super, char **names, DVAL *result);

// ---- caches ----
// Empties the type cache (the root-type ids are kept); registered with
// Mgr_reset_caches and run at an outermost cancel.
void Cvm_clear_type_cache(void);

// ---- create, derive and delete ----------------------------------------------
// New ids: 0 on failure (with a message), or the 0 or all-ones result of a
// type method or default as it came. Name parts are not changed; the session
// user becomes the owner and must be set.

// compver.create: subsystem, cvtype, name, version of the new version in model.
CVID Cvm_create(const char *subsystem, const char *cvtype, const char *name, const char *version, CVID model);
// compver.dflt_create: the built-in create a type's create method may call.
CVID Cvm_dflt_create(const char *subsystem, const char *cvtype, const char *name, const char *version,
                     CVID model);
// compver.derive: a new version of the four parts in model from source; with
// predecessor set the source becomes its predecessor.
CVID Cvm_derive(CVID source, CVID model, const char *subsystem, const char *cvtype, const char *name,
                const char *version, int predecessor);
// compver.dflt_derive: the built-in derive a type's derive method may call.
CVID Cvm_dflt_derive(CVID source, CVID model, const char *subsystem, const char *cvtype, const char *name,
                     const char *version, int predecessor);
// compver.delete and compver.dflt_delete: 1 deleted, 0 refused or failed.
int Cvm_delete(CVID cvid);
int Cvm_dflt_delete(CVID cvid);
// compver.copy_parts: copies the source's own attributes (flag 0x1) and its
// binding sites (flag 0x4) to the target; 1 or 0.
enum { CVM_COPY_ATTRS = 0x1, CVM_COPY_BSITES = 0x4 };
int Cvm_copy_parts(CVID source, CVID target, int flags);

// What create, derive and delete need of the binding-site manager. Each nil
// member keeps its default, which succeeds when the object owns no binding
// site and otherwise fails with a message.
struct CVM_BSITE_POINTS {
    // Creates on target a binding site with the tag, descriptor and type of
    // each of source's sites, in source's sibling order. full: the whole
    // binding-site create (checks, audit, events); else the manager's quick
    // create inside the caller's transaction. 1 or 0 with a message.
    int (*copy_sites)(CVID source, CVID target, int full);
    // Deletes every binding site that cvid owns (event 13 each); 1 or 0.
    int (*delete_sites)(CVID cvid);
};
int Cvm_set_bsite_points(const CVM_BSITE_POINTS *p);
