// Project structure from the bind, compver and bsite tables: members,
// children, parents, root and bound binding sites of projects, sub-projects
// and sub-types, per-child counts and bind times, the combined query of a
// directory's children, the two time columns of a project's rows, and
// traversals over the result of a name-pattern query.
#pragma once
#include <cstdint>

#include "dbad.h"
#include "mtx.h"

typedef uint32_t CVID;
typedef uint32_t BSID;

// ---- singleton reads (0 for no row, NULL or a failure) ---------------------

// The child bound at bsid in the project.
CVID dbcv_fetch_bindings(CVID project, BSID bsid);
// The member whose parent is the project itself.
CVID dbcv_asm_root(CVID project);
// The child of parent in the project whose name is name (no case change).
CVID dbcv_child_by_name(CVID parent, CVID project, const char *name);
// 1 when the project has a row for the child.
int dbcv_is_member(CVID child, CVID project);
int dbcv_bsite_cnt(CVID cv);

// ---- id lists in ctx (empty after a reported failure) ----------------------

entid_list dbcv_asm_members(CVID project, MTXID ctx);
// Members that are projects themselves.
entid_list dbcv_asm_children(CVID project, MTXID ctx);
// Projects that hold cv.
entid_list dbcv_asm_parents(CVID cv, MTXID ctx);
entid_list dbcv_subtypes(CVID cv, MTXID ctx);
entid_list dbcv_tagged_bsites(CVID cv, const char *tag, MTXID ctx);
// Distinct children of parent, parents of child, binding sites at which
// child is bound; a NULL column reads as -1.
entid_list dbcv_fetch_children(CVID project, CVID parent, MTXID ctx);
entid_list dbcv_fetch_parents(CVID project, CVID child, MTXID ctx);
entid_list dbcv_children(CVID parent, CVID project, MTXID ctx);
entid_list dbcv_parents(CVID child, CVID project, MTXID ctx);
entid_list dbcv_bound_bsites(CVID child, CVID project, MTXID ctx);
// The binding sites of cv as stored, and along their chain.
entid_list dbcv_bsites(CVID cv, MTXID ctx);
entid_list dbcv_ordered_bsites(CVID cv, MTXID ctx);

// ---- script-facing results, replaced by the next call of the same query ----

// Direct sub-projects (members with is_asm 1).
entid_list dbcv_query_subprojs(CVID project);
// Pairs (child, number of its binding sites) for the children of parent
// that have sites; ends with 0.
entid_list dbcv_children_bs_count_ary(CVID project, CVID parent);
// Triples (name, child id, bind time) as texts; ends with nil.
dbad_strarr dbcv_children_bindtime_ary(CVID project, CVID parent);

// The children of parent (0: the project's top level) with their binding
// sites and one text per requested name (nil-terminated, at most
// DBCV_BBA_MAX_NAMES) and row; results in ctx, read through the getters.
// 1; 0 for an unknown name (no message), too many names or a failure.
enum { DBCV_BBA_MAX_NAMES = 20 };
int dbcv_bsites_bindings_attrs(CVID project, CVID parent, const char *const *names, MTXID ctx);
// The last result; empty once its context has closed.
entid_list dbcv_bsites_bindings_attrs_getcvs(void);
// Unbound sites of the parent first, then the site of each child row.
entid_list dbcv_bsites_bindings_attrs_getbsites(void);
dbad_strarr dbcv_bsites_bindings_attrs_getattrs(void);

// The status name of a status code as access control gives it. Until
// access control installs its own, "" for 0 and "0x%04X" otherwise.
typedef const char *(*DBCV_STATUS_NAME)(int code);
// nil restores the default.
int dbcv_set_status_name(DBCV_STATUS_NAME fn);

// ---- writers (need an open transaction) ------------------------------------

// Sets sync_time or wa_time of every row of the project.
int dbcv_set_sync_time(CVID project, int32_t t);
int dbcv_set_wa_time(CVID project, int32_t t);

// ---- traversals ------------------------------------------------------------

enum { DBCV_TRAVERSALS = 20 };
// Starts a walk over dbcv_query_by_parts of the four patterns (name and
// version are case-folded in place); its list lives in ctx. The id's
// remainder by DBCV_TRAVERSALS is its slot, the quotient the slot's
// generation, so an id of an ended walk is refused. -1 on failure (14609
// when every slot is busy).
int dbcv_traverse_start(char *subsystem, char *cvtype, char *name, char *version, MTXID ctx);
// The next id, 0 at the end (which ends the walk); 0 with 14600 for an id
// that names no walk. A walk whose context has closed has ended.
CVID dbcv_traverse_next(int id);
// 1 ended, 0 with 14600 for an id that names no walk.
int dbcv_traverse_end(int id);
// Walks in progress (test seam).
int dbcv_traverse_active(void);
