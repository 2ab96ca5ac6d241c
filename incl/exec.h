// The interpreter: execution contexts, the operand decoder, the dispatch loop,
// script calls and returns, and the shared interpreter state that the
// instruction handlers, the dispatcher of built-in functions and the tracing
// work with.
#pragma once
#include <cstdint>
#include <cstdio>

#include "dval.h"
#include "inst.h"
#include "mtx.h"
#include "omgr.h"
#include "osym.h"
#include "oseg.h"
#include "xstk.h"

#define XCON_SIGNATURE 0x58434F4Eu
#define OBJSET_BAD ((OSET *)nullptr)
#define INIT_FUNC_NAME "__INIT__"

// One function activation.
struct XCON {
    OSET *objset;   // the process-wide module set
    int32_t objid;  // module whose code runs
    XSTK *xstk;     // execution stack shared by all frames of one run
    int32_t frame;  // stack position of the first cell above the arguments; -1 none
    OSEG *code;     // the module's INST segment
    INST *pc;       // current instruction
    MTXID mtx;      // activation context; MTXID_BAD until first needed
    XCON *caller;   // calling activation; nil for a top-level context
    uint32_t signature;
};

// Where a decoded operand lies.
enum { OL_IMMEDIATE = 1, OL_STACK = 2, OL_SEGMENT = 3, OL_ABSOLUTE = 4 };

struct opdesc {
    int loc;
    DVAL *dval;
    int32_t objid;   // OL_SEGMENT: module; else -1
    oseginx seginx;  // OL_SEGMENT: segment index; else -1
    int32_t stkpos;  // OL_STACK: stack position; else -1
};

// Instruction handlers: 1 to go on (pc advanced by one instruction), 0 when the
// instruction failed with a message on the error stack.
typedef int (*exec_handler)(XCON *xcon);

// ---- dispatch table ----
// One entry per opcode (0 .. OPC_LAST); nil entries fail the instruction with
// message 4311. Handler groups fill their opcodes from their registration
// functions, which exec_init_optab calls once.
extern exec_handler exec_optab[OPC_COUNT];
void exec_set_handler(int opcode, exec_handler handler);
exec_handler exec_get_handler(int opcode);
void exec_init_optab(void);
// Registration functions of the handler groups (each calls exec_set_handler).
void exec_register_stack_ops(void);   // stack, arithmetic, comparison
void exec_register_assign_ops(void);  // assignment, cast, concat, match, text form, generic
void exec_register_array_ops(void);   // composite, jump
void exec_register_method_ops(void);  // string, binary, array, table, compver, bindsite methods

// ---- execution contexts ----
XCON *exec_create_xcon(MTXID mtx, int32_t objid, XSTK *xstk);
// As exec_create_xcon, into a record the caller holds; 0 when the interpreter
// cannot start (no message pushed).
int exec_init_xcon(XCON *xcon, MTXID mtx, int32_t objid, XSTK *xstk);
int exec_free_xcon(XCON *xcon);
int exec_set_objset(OSET *objset);
OSET *exec_get_objset(void);
int exec_objset_registered(void);  // 1 once a module set is registered
XSTK *exec_get_xstk(XCON *xcon);
int32_t exec_get_objid(XCON *xcon);
INST *exec_get_pc(XCON *xcon);
int exec_set_pc(XCON *xcon, INST *pc);
// The activation context, opened on first use (exec_open_mtx; MTXID_BAD
// with a message when none can be had).
MTXID exec_open_mtx(XCON *xcon);
inline MTXID exec_get_mtx(XCON *xcon) {
    DVAL_ASSERT(xcon->signature == XCON_SIGNATURE);
    return xcon->mtx != MTXID_BAD ? xcon->mtx : exec_open_mtx(xcon);
}
// A top-level context for one activation or request: an emptied one kept
// from before, or a new one (MTXID_BAD when none can be had).
MTXID exec_take_ctx(void);
// Gives a context back: emptied and kept for the next taker, or closed.
void exec_give_ctx(MTXID m);
// The context whose instruction is running; nil outside the loop. Set
// after every built-in call, so it is a plain variable, not a call.
extern XCON *exec_current;  // defined in exec.cpp
inline XCON *exec_current_xcon(void) {
    return exec_current;
}
inline void exec_set_current_xcon(XCON *xcon) {
    exec_current = xcon;
}
// Advances the pc by one instruction.
static inline void exec_next(XCON *xcon) {
    xcon->pc++;
}

// ---- loop, calls, aborts ----
int exec_loop(XCON *xcon);
int exec_call(XCON *oldxcon, int check);
// The top-level activation whose argument cells the run owns outright (their
// bodies live in its context and nobody frees them apart from it): a callee
// returning one of them hands it back sharing its body instead of a copy.
// Nil for none; answers the activation set before.
XCON *exec_set_owned_args(XCON *top);
int exec_op_fcall(XCON *xcon);
int exec_op_ccall(XCON *xcon);
int exec_abort(XCON *xcon);
int exec_resolve_func_link(OSET *objset, int32_t objid, LINK *link, const char *mname, const char *fname);
int exec_resolve_rfunc_link(OSET *objset, int32_t objid, LINK *link);
int exec_resolve_data_link(OSET *objset, int32_t objid, LINK *link);
DVAL *exec_deref(XCON *xcon, DVAL *cell);
int exec_popn(XSTK *xstk, int count);

// Object-version and binding-site instructions: they run the method rows
// the managers register (exec_register_methods, exec_meth.h); an id without
// a row fails with EMI_XO_NOT_AVAILABLE.
int exec_op_cv(XCON *xcon);
int exec_op_bsite(XCON *xcon);

// Deepest nesting of script activations (default 2000, or ZEM_MAX_CALL_DEPTH
// from 1 to 100000 read at start-up); a call past it fails with message 4313.
int exec_get_max_depth(void);
void exec_set_max_depth(int depth);

// ---- operand decoding ----
int exec_get_operand(opdesc *out, XCON *xcon, INST *inst, int pop, int lvalue);
int exec_decode_operand(opdesc *out, int mode, int type, int32_t operand, XCON *xcon, int32_t position,
                        int pop, int lvalue);
// The top of the stack as an operand: in the common case, a set value that is
// no pointer, without a call into the decoder.
inline int exec_get_stack_operand(opdesc *out, XCON *xcon, int32_t position, int pop, int lvalue) {
    OSEG *s = xcon->xstk->cells;
    if (s->numused > 0) {
        DVAL *c = (DVAL *)s->elmts + (s->numused - 1);
        if (dval_is_init(c) && (dval_is_generic(c) || dval_gbt_of(c) != BT_POINTER)) {
            *out = {OL_STACK, dval_tmp(c), -1, OSEGINX_BAD, ((int32_t)OSID_DVAL << 16) + (s->numused - 1)};
            if (pop) s->numused--;
            return 1;
        }
    }
    return exec_decode_operand(out, 0x20, 0, 0, xcon, position, pop, lvalue);
}
// The scratch cell: immediates are built in it, handlers build results in it.
DVAL *exec_scratch(void);

// ---- provided by the stack handlers (exec_stack.cpp) ----
int exec_push_pointer(XCON *xcon, opdesc *op, int track);

// ---- provided by the dispatcher of built-in functions (ccalls.cpp) ----
int ccalls_exec(XCON *xcon, LINK *link, const char *mname, const char *fname);

// ---- provided by tracing and profiling (trace.cpp) ----
// Interpreter state the loop reads on every instruction; written by trace.cpp.
struct EXEC_PROFSTATE {
    int on;              // profiling on
    int sampling;        // sampling mode (ticks from the sampling thread)
    int perinst;         // per-instruction mode
    volatile int ticks;  // tick counter
    int lastline;        // last profiled line; -1 reset
    int lastinst;        // last profiled instruction index; -1 reset
};
extern EXEC_PROFSTATE exec_prof;  // defined in exec.cpp
// Cheap test whether any call tracing may be wanted (trace-all flag or a
// non-empty function-trace table); defined in exec.cpp, set by trace.cpp.
extern int exec_trace_any;
// One-time set-up of the tracing state (function-trace table in mtx, trace
// length 3, ZEM_TRACE, SIGUSR1); called by the interpreter's initialisation.
int exec_trace_init(MTXID mtx);
// Whether a call of module:function is traced (decision taken before the call).
int exec_trace_wanted(const char *module, const char *function);
void exec_trace_call(XCON *callee, const char *module, const char *function, int argc);
void exec_trace_return(XCON *callee, const char *module, const char *function, int argc);
void exec_trace_end(XCON *callee, int has_result);
// Module and function names of a call target (function whose symbol starts at inst index).
int exec_func_names(OSET *objset, int32_t objid, int32_t instinx, const char **module, const char **function);
FILE *exec_trace_file(void);
void exec_profile_hit(XCON *xcon);
int exec_untrack_ptr(DVAL *cell);
// Pointer-tracking list: entries of one stack are purged when its frames are
// cut (positions at or above from) or it is freed (from = 0).
void exec_purge_ptrs(XSTK *xstk, int32_t from);
