// Calls from engine code into script functions: argument lists, interp_run,
// the native-value shortcut interp_call, the link cache and module __INIT__.
#pragma once
#include <cstdint>

#include "dval.h"
#include "mtx.h"
#include "omgr.h"

#define INTERP_MAXARGS 20

struct idrargs {
    MTXID mtx;    // the list's own context (child of the one given at creation)
    int numargs;  // 0 .. INTERP_MAXARGS
    DVAL args[INTERP_MAXARGS];
};

idrargs *interp_new_args(MTXID mtx);
int interp_free_args(idrargs *args);
MTXID interp_args_mtx(idrargs *args);
int interp_add_dval(idrargs *args, const DVAL *cell);
int interp_add_int(idrargs *args, int32_t value, int basetype);
int interp_add_generic(idrargs *args, int32_t value, int basetype);
int interp_add_float(idrargs *args, double value);
int interp_add_string(idrargs *args, const char *text);
int interp_add_intary(idrargs *args, const int32_t *values, int basetype);
int interp_add_floatary(idrargs *args, const float *values);
int interp_add_strary(idrargs *args, const char *const *texts);
int interp_add_array_elmts(idrargs *args, const DVAL *array);

// Runs module:function (module by objid, or by name when objid is -1). check 1:
// arguments are checked against the parameters and converted. result non-nil:
// receives the result, its body owned by mtx. 1/0 (message on the stack).
int interp_run(MTXID mtx, OSET *objset, int32_t objid, const char *mname, const char *fname, idrargs *args,
               int check, DVAL *result);
// As interp_run, but the run works in mtx itself: the blocks it makes stay
// there until the caller closes mtx (a request, which closes it at once).
int interp_run_in(MTXID mtx, OSET *objset, int32_t objid, const char *mname, const char *fname, idrargs *args,
                  int check, DVAL *result);
// A caller's note of the link a run found for its function: the next run of
// the same module and function with the note skips the lookup by name. Good
// while no link has left the link cache since; zeroed to start.
struct LINK;
struct interp_link_note {
    LINK *link;
    unsigned long epoch;
};
// As interp_run_in without the check, for arguments the run may keep: their
// bodies live in mtx and the caller frees them only with mtx. A result that
// is one of them then shares its body instead of a copy. note: nil, or the
// caller's note for this module and function.
int interp_run_owned(MTXID mtx, OSET *objset, int32_t objid, const char *mname, const char *fname,
                     idrargs *args, DVAL *result, interp_link_note *note);
// interp_call(mtx, restype, [elmttype if 13], [result pointer unless 17], module,
// function, {type, value}... 17).
int interp_call(MTXID mtx, int restype, ...);
int interp_init_module(OSET *objset, int32_t objid, const char *mname);
int interp_get_callcount(void);

// The type template of a formal parameter (symbol dsyminx of object objid);
// nil when it has none. A built-in type without a template cell gets a plain
// cell of its basetype in *tmp.
const DVAL *interp_param_template(OSET *set, int32_t objid, oseginx dsyminx, DVAL *tmp);
void interp_flush_links(const char *mname);

// Runs module:function with string arguments converted to its parameter types
// (the main program's run point); *is_int/*result tell an integer result.
int interp_run_strings(MTXID mtx, const char *module, const char *function, int argc, const char *const *argv,
                       int *is_int, int *result);

// Test seams: entries in the link cache; lookups that missed it.
int interp_cache_count(void);
int interp_cache_misses(void);
