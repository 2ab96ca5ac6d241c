// Shared helpers of the instruction handlers (stack, assignment, array groups).
#pragma once
#include <cstdint>

#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "inst.h"
#include "xstk.h"

// Messages of the handler groups.
#define XO_MSG_OPERAND 4314    // "Invalid operand of instruction %1"
#define XO_MSG_UNDERFLOW 4315  // "Execution stack underflow"
#define XO_MSG_DIVZERO 4320
#define XO_MSG_DIVOVF 4321

// Fields of the running instruction's word 0.
inline int xo_opc(const INST *pc) { return (int)(pc->word >> 24); }
inline int xo_count(const INST *pc) { return (int)((pc->word >> 16) & 0xFF); }
inline int xo_mode(const INST *pc) { return (int)((pc->word >> 8) & 0xFF); }

inline DVAL *xo_cells(XSTK *x) { return (DVAL *)x->cells->elmts; }
inline int xo_size(XSTK *x) { return x->cells->numused; }
inline int xo_index(int32_t pos) { return pos & 0xFFFF; }
inline DVAL *xo_top(XSTK *x) { return xo_cells(x) + (x->cells->numused - 1); }
inline DVAL *xo_peek(XSTK *x, int depth) { return xo_cells(x) + (x->cells->numused - 1 - depth); }
inline int32_t xo_toppos(XSTK *x) { return ((int32_t)OSID_DVAL << 16) | (x->cells->numused - 1); }

// A set scalar cell.
inline DVAL xo_scalar(int bt, int64_t v) {
    DVAL c;
    c.tword = ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c.utlval = MTXID_BAD;
    c.ival = v;
    return c;
}
inline DVAL xo_int(int32_t v) { return xo_scalar(BT_INTEGER, v); }
inline DVAL xo_bool(int v) { return xo_scalar(BT_BOOLEAN, v ? 1 : 0); }
inline DVAL xo_float(float f) {
    DVAL c = xo_scalar(BT_FLOAT, 0);
    dval_put_float(&c, f);
    return c;
}
// A set cell owning a body (string, binary) in mtx.
inline DVAL xo_body(int bt, MTXID mtx, void *body) {
    DVAL c;
    c.tword = ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    c.utlval = mtx;
    c.ptrval = body;
    return c;
}

// The cell a descriptor names: for a stack operand that is still on the stack
// the stack cell itself (the descriptor may hold a copy of it).
inline DVAL *xo_target(XCON *xcon, opdesc *op) {
    if (op->loc == OL_STACK && op->stkpos != -1) {
        int i = xo_index(op->stkpos);
        if (i < xo_size(xcon->xstk)) return xo_cells(xcon->xstk) + i;
    }
    return op->dval;
}
// Whether the operand was the top cell itself and has been popped by the
// decode (the descriptor then holds the only copy of it).
inline bool xo_popped(XCON *xcon, opdesc *op) {
    return op->loc == OL_STACK && op->stkpos != -1 && xo_index(op->stkpos) >= xo_size(xcon->xstk);
}
// Whether the operand is the top cell itself (not reached through a pointer).
inline bool xo_is_top(XCON *xcon, opdesc *op) {
    return op->loc == OL_STACK && op->stkpos != -1 && xo_size(xcon->xstk) > 0 &&
           xo_index(op->stkpos) == xo_size(xcon->xstk) - 1;
}

// Pushes one cell, without a call while the segment has room.
inline int xo_push1(XSTK *x, const DVAL *cell) {
    OSEG *s = x->cells;
    if (s->numused < s->capacity && s->numused + 1 < 65535) {
        ((DVAL *)s->elmts)[s->numused++] = *cell;
        return 1;
    }
    return xstk_push(x, cell, 1);
}

// Fast operand read for the common modes: an immediate of a plain type (built
// in imm) or a frame cell that is not a pointer, without modifiers. Nil when
// the decoder must be used (any other mode, a pointer, a cell outside the
// stack). The caller still tests INIT where the operand must be set.
inline DVAL *xo_fast_operand(XCON *xcon, const INST *pc, DVAL *imm) {
    int mode = (int)((pc->word >> 8) & 0xFF);
    if (mode == 0x10) {
        int type = (int)(pc->word & 0xFF);
        if (type == BT_GENERIC) return nullptr;
        imm->tword = ((uint32_t)type << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
        imm->utlval = MTXID_BAD;
        imm->ival = pc->operand;
        return imm;
    }
    if (mode == 0x30 && xcon->frame != -1) {
        int64_t pos = (int64_t)xcon->frame + pc->operand;
        if ((pos >> 16) != OSID_DVAL) return nullptr;
        int i = (int)(pos & 0xFFFF);
        OSEG *s = xcon->xstk->cells;
        if (i >= s->numused) return nullptr;
        DVAL *c = (DVAL *)s->elmts + i;
        if ((c->tword >> DVAL_TYPE_SHIFT) == BT_POINTER) return nullptr;
        return c;
    }
    return nullptr;
}
// The top cell when it is there and not a pointer; else nil.
inline DVAL *xo_fast_top(XCON *xcon) {
    OSEG *s = xcon->xstk->cells;
    if (s->numused < 1) return nullptr;
    DVAL *c = (DVAL *)s->elmts + (s->numused - 1);
    if ((c->tword >> DVAL_TYPE_SHIFT) == BT_POINTER) return nullptr;
    return c;
}
// Scalar types (integer to float): no body, copied bitwise.
inline bool xo_scalar_type(const DVAL *c) {
    uint32_t t = c->tword >> DVAL_TYPE_SHIFT;
    return !(c->tword & DVAL_GENERIC_BIT) && t >= BT_INTEGER && t <= BT_FLOAT;
}

// Failures with a message; each returns 0.
int xo_bad_operand(XCON *xcon);
int xo_underflow(void);
// 1 when the stack holds at least n cells, else 0 after the underflow message.
inline int xo_need(XCON *xcon, int n) { return xo_size(xcon->xstk) >= n ? 1 : xo_underflow(); }
// Pushes one cell; 0 after the stack's message.
inline int xo_push(XCON *xcon, const DVAL *cell) { return xstk_push(xcon->xstk, cell, 1); }
// Pushes a result cell, freeing its body when the push is refused.
int xo_push_result(XCON *xcon, DVAL *cell);
// Frees the body of a cell that only the handler holds.
void xo_release(DVAL *cell);
// Empties the top cell before a result overwrites it: a pointer leaves the
// tracking list, a value computed on the stack frees its body.
void xo_clear_top(DVAL *top);

// Method tracing of one built-in method call.
struct XO_MTRACE {
    int on;
    const char *type;
    const char *method;
    int argc;
};
void xo_mtrace_call(XO_MTRACE *t, XCON *xcon, int receiver_bt, int methid, const DVAL *receiver);
void xo_mtrace_return(XO_MTRACE *t, XCON *xcon, const DVAL *receiver);
void xo_mtrace_end(XO_MTRACE *t, XCON *xcon, int has_result);

// Handlers.
int exec_op_pop(XCON *xcon);
int exec_op_push(XCON *xcon);
int exec_op_ipush(XCON *xcon);
int exec_op_fpush(XCON *xcon);
int exec_op_cpush(XCON *xcon);
int exec_op_spush(XCON *xcon);
int exec_op_apush(XCON *xcon);
int exec_op_arith(XCON *xcon);
int exec_op_unary(XCON *xcon);
int exec_op_float(XCON *xcon);
int exec_op_compare(XCON *xcon);
int exec_op_not(XCON *xcon);
int exec_op_init(XCON *xcon);
int exec_op_assign(XCON *xcon);
int exec_op_cast(XCON *xcon);
int exec_op_concat(XCON *xcon);
int exec_op_match(XCON *xcon);
int exec_op_2asc(XCON *xcon);
int exec_op_string(XCON *xcon);
int exec_op_binary(XCON *xcon);
int exec_op_generic(XCON *xcon);
int exec_op_array(XCON *xcon);
int exec_op_table(XCON *xcon);
int exec_op_mkcomp(XCON *xcon);
int exec_op_jump(XCON *xcon);

// A set integer cell (not a generic).
inline bool xo_set_int(const DVAL *c) {
    return (c->tword & (0xFF000000u | DVAL_GENERIC_BIT | DVAL_INIT_BIT)) ==
           (((uint32_t)BT_INTEGER << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT);
}
