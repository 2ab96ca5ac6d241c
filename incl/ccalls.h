// Dispatcher of calls to built-in functions (CCALL, PCCALL): finds the native
// handler of module:function in the module tables, converts the argument cells
// into native values with type codes, calls the handler and turns its result
// into a value cell of the type the instruction expects.
#pragma once
#include <cstdint>

#include "dval.h"
#include "exec.h"
#include "mtx.h"
#include "osym.h"

// Type codes of arguments and results.
enum CCALL_TYPE {
    CCT_NONE = 0,
    CCT_INT = 1,         // integer-like: the 32-bit value
    CCT_FLOAT = 2,       // the bits of the IEEE single
    CCT_STRING = 3,      // pointer to the NUL-terminated text
    CCT_BINARY = 4,      // pointer to the binary body
    CCT_INTARRAY = 8,    // int32 array ended by a 0 word
    CCT_FLOATARRAY = 9,  // float array (results: ended by 0.0)
    CCT_STRARRAY = 10,   // NULL-terminated array of texts
    CCT_DVAL = 11,       // the argument's own value cell (arguments only)
    CCT_BINARRAY = 12,   // NULL-terminated array of binary bodies
};

// Most arguments one call may pass.
#define CCALLS_MAX_ARGS 10

// What a handler reports. value is pointer-sized; integer results are the
// 32-bit value sign-extended, floats the single's bits.
struct ccall_result {
    const char *name;  // entry name set by the handler, for messages
    int type;          // result type code; 0 until the handler sets one
    intptr_t value;
    MTXID mtx;  // context of the calling activation
};

typedef int (*ccall_handler)(ccall_result *res, int argc, int argtypes[], intptr_t argvals[]);

// One row of a module table: "module:function" and its handler; a row whose
// name is nil ends the table.
struct CCALL_ROW {
    const char *name;
    ccall_handler handler;
};

// The master table: module tables in search order, ended by nil. Installed by
// the module glue (src/ccg) at start-up; nil until then (every lookup fails).
void ccalls_set_master_table(const CCALL_ROW *const *tables);
const CCALL_ROW *const *ccalls_get_master_table(void);
// The handler of a call name in the master table; nil when none.
ccall_handler ccalls_lookup(const char *callname);

// Set to 1 by a built-in function to make the running CCALL fail (EMI_CCALL_ABORT).
extern int ccalls_abort_requested;

// ccall_mode: the type byte of CCALL/PCCALL.
static inline int inst_ccall_is_array(int mode) {
    return (mode & 0x80) != 0;
}
static inline int inst_ccall_basetype(int mode) {
    return mode & 0x7F;
}

// Helpers of the handlers.
void ccalls_argc_error(const char *name);     // EMI_CCALL_ARG_COUNT
void ccalls_argtype_error(const char *name);  // EMI_CCALL_ARG_TYPE
inline void ccalls_set_result(ccall_result *res, int type, intptr_t value) {
    res->type = type;
    res->value = value;
}

// Conversions. Arrays for arguments are made in mtx.
int ccalls_convert_arg(MTXID mtx, DVAL *cell, int *type, intptr_t *value);
// The result as a cell (a static cell overwritten by the next conversion); nil
// after a message.
DVAL *ccalls_convert_result(ccall_result *res, int mode);
int ccalls_make_array(ccall_result *res, void *const *values, int basetype, int code, DVAL *cell);

// Trace privacy: 0 when the call's arguments (whole trace) or result must not
// be shown.
int ccalls_trace_args_ok(const char *fname);
int ccalls_trace_result_ok(const char *mname, const char *fname);
// 1 when the arguments of this function carry a secret and are masked in
// every trace (script and built-in calls alike).
int ccalls_trace_mask_args(const char *fname);

// Registry of shared libraries (stays empty: no dynamic loading here).
struct CCALLS_SLIB {
    char *module;
    char *path;
    int loaded;
    void *handle;
};
int ccalls_add_slib(const char *path);
CCALLS_SLIB *ccalls_find_slib(const char *module);
int ccalls_slib_lookup(const char *module, const char *function, void **out);
int ccalls_slib_call(ccall_result *res, int argc, int argtypes[], intptr_t argvals[]);
void *ccalls_dlload(const char *path, int mode);  // always fails (ENOSYS)
void *ccalls_dlsym(void *handle, const char *name);
