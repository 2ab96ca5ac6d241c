// Binding-site manager: creating, ordering, describing and deleting binding
// sites, binding and unbinding object versions at them inside projects,
// candidates, labels and the times of a binding. Each changing operation
// runs between access and security checks, a manager transaction, the
// owner's or project's modify time, the audit and an event.
#pragma once
#include <cstdint>
#include <string>

#include "dbat.h"
#include "dbbs.h"
#include "dval.h"
#include "exec_meth.h"
#include "mtx.h"

#define BSM_ID_BAD 0xffffffffu  // an all-ones CVID or BSID: a failure already reported

// ---- creating and deleting ----
// New site of owner (type object, tag, descriptor) placed before next (0:
// at the end). The new id; 0 refused or failed; all ones when the pool, the
// transaction or the commit failed.
BSID Bsm_create(const char *tag, CVID owner, CVID type, const char *descr, BSID next);
// The same for copying sites on derive: checks without a transaction, the
// descriptor stored by the insert, next stored as the link, no modify time.
BSID Bsm_create_quick(const char *tag, CVID owner, CVID type, const char *descr, BSID next);
// Unbinds the site in every project, then deletes it. 1 or 0.
int Bsm_delete(BSID bs);

// ---- changing ----
int Bsm_set_tag(BSID bs, const char *tag);
int Bsm_set_descriptor(BSID bs, const char *descr);
// Through the type's "set_descriptor" method, or the default; with quick
// set and no method the descriptor is taken as stored already.
int Bsm_set_descriptor_method(BSID bs, const char *descr, int quick);
int Bsm_dflt_set_descriptor(BSID bs, const char *descr);
// Stores the value's text form.
int Bsm_set_ui_info(BSID bs, const DVAL *value);
// The stored value decoded into result in mtx; a void generic when none.
int Bsm_ui_info(MTXID mtx, BSID bs, DVAL *result);
// Moves bs before next (0: to the end).
int Bsm_set_next(BSID bs, BSID next);

// ---- reading ----
const char *Bsm_tag(BSID bs);
const char *Bsm_descriptor(BSID bs);
CVID Bsm_owner(BSID bs);
CVID Bsm_type_cv(BSID bs);
// The sibling after bs; 0 at the end of the chain (the stored end marker
// never leaves the manager).
BSID Bsm_next(BSID bs);
BSID Bsm_previous(BSID bs);
BSID Bsm_last(CVID owner);
int Bsm_is_bound(BSID bs, CVID project);
CVID Bsm_binding(BSID bs, CVID project);

// ---- binding (child 0 unbinds) ----
// The full operation: project checks, access and security, the bind
// through the type, the project's modify time and the audit.
int Bsm_bind(BSID bs, CVID project, CVID child);
// Through the type's "bind" method or the default.
int Bsm_bind_child(BSID bs, CVID project, CVID child);
int Bsm_dflt_bind(BSID bs, CVID project, CVID child);
int Bsm_unbind_child(BSID bs, CVID project);
// Unbinds, first unbinding the children that would lose their only way up
// to the project; lists live in mtx.
int Bsm_unbind(BSID bs, CVID project, MTXID mtx);
// Unbinds every binding that no chain from the project's root binding
// reaches, with bs (when not 0) taken as removed. Bindings but no root
// binding: nothing is unbound and the call fails.
int Bsm_unbind_orphans(BSID bs, CVID project);
// Event 11 on the project: "site:child:previous:parent" (0 for none).
int Bsm_bind_event(CVID project, CVID parent, BSID bs, CVID child, CVID previous);
std::string Bsm_bind_event_text(BSID bs, CVID child, CVID previous, CVID parent);

// ---- candidates and labels (arrays in mtx) ----
int Bsm_candidates(MTXID mtx, BSID bs, DVAL *result);
int Bsm_dflt_candidates(MTXID mtx, BSID bs, DVAL *result);
int Bsm_labels(MTXID mtx, BSID bs, DVAL *result);
int Bsm_dflt_labels(MTXID mtx, BSID bs, DVAL *result);
// The descriptor cut at "/" into four parts (missing ones empty, the fourth
// keeps further "/"), nil-terminated, in mtx; nil on failure.
char **Bsm_descriptor_parts(MTXID mtx, BSID bs);

// ---- times of a binding ----
// The result becomes a time value; always 1 (a failed read is 0 or -1).
int Bsm_get_bind_time(BSID bs, CVID project, DVAL *result);
int Bsm_get_sync_time(BSID bs, CVID project, DVAL *result);
int Bsm_get_wa_time(BSID bs, CVID project, DVAL *result);
int Bsm_set_bind_time(BSID bs, CVID project, int32_t t);
int Bsm_set_sync_time(BSID bs, CVID project, int32_t t);
int Bsm_set_wa_time(BSID bs, CVID project, int32_t t);

// ---- type methods, pool, walk flags ----
// The type last used and its methods "bind", "pre_rebind", "rebind" and
// "post_rebind" (null reference: none, the default runs; bad: lookup failed).
struct BSM_TYPE_METHODS {
    CVID type;
    atid bind;
    atid pre_rebind;
    atid rebind;
    atid post_rebind;
};
void Bsm_load_type_methods(CVID type);
// The cached methods of type, loaded first when another type is cached.
const BSM_TYPE_METHODS *Bsm_type_methods(CVID type);
void Bsm_reset_cache(void);
MTXID Bsm_get_mtx(void);
// Set while the default rebind starts an unbinding job: Bsm_unbind then
// skips its orphan check (as it does during the orphan walk).
void Bsm_set_rebind_flag(int on);
int Bsm_rebind_flag(void);

// ---- rebinding, reached through a point ----
// bindsite.rebind, dflt_rebind and rebind_async. Until filled they fail with
// EMI_BSM_NOT_AVAILABLE.
struct BSM_REBIND_POINTS {
    int (*rebind)(BSID bs, CVID project, CVID child);
    int (*dflt_rebind)(BSID bs, CVID project, CVID child);
    int (*rebind_async)(BSID bs, CVID project, CVID child);
};
// Installs every member that p sets; the others keep their defaults. Nil
// puts every default back.
void Bsm_set_rebind_points(const BSM_REBIND_POINTS *p);
int Bsm_rebind(BSID bs, CVID project, CVID child);
int Bsm_dflt_rebind(BSID bs, CVID project, CVID child);
int Bsm_rebind_async(BSID bs, CVID project, CVID child);

// ---- what the object-version manager reaches ----
// Derive: the source's sites created on target in the same order (quick
// create, last to first). Copy parts: the same through the full create.
// Delete: every site owned by owner deleted. 1 or 0.
int Bsm_copy_sites_quick(CVID source, CVID target);
int Bsm_copy_sites(CVID source, CVID target);
int Bsm_delete_sites(CVID owner);
// The three above as the object-version manager's binding-site point.
struct CVM_BSITE_POINTS;
const CVM_BSITE_POINTS *Bsm_cvm_points(void);

// ---- the bindsite methods of the interpreter ----
// Handler rows of every bindsite method, ended by a nil name: the
// bsite_methods point.
const EXEC_METH *Bsm_method_rows(void);
