// Shared helpers of the instruction handlers (stack, assignment, array groups).
#pragma once
#include <cstdint>

#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "inst.h"
#include "omgr.h"
#include "xstk.h"

// Fields of the running instruction's word 0.
inline int xo_opc(const INST *pc) {
    return (int)(pc->word >> 24);
}
inline int xo_count(const INST *pc) {
    return (int)((pc->word >> 16) & 0xFF);
}
inline int xo_mode(const INST *pc) {
    return (int)((pc->word >> 8) & 0xFF);
}

inline DVAL *xo_cells(XSTK *x) {
    return (DVAL *)x->cells->elmts;
}
inline int xo_size(XSTK *x) {
    return x->cells->numused;
}
inline int xo_index(int32_t pos) {
    return pos & 0xFFFF;
}
inline DVAL *xo_top(XSTK *x) {
    return xo_cells(x) + (x->cells->numused - 1);
}
inline DVAL *xo_peek(XSTK *x, int depth) {
    return xo_cells(x) + (x->cells->numused - 1 - depth);
}
inline int32_t xo_toppos(XSTK *x) {
    return ((int32_t)OSID_DVAL << 16) | (x->cells->numused - 1);
}

// A set scalar cell.
inline DVAL xo_scalar(int bt, int64_t v) {
    DVAL c;
    c.tword = ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c.utlval = MTXID_BAD;
    c.ival = v;
    return c;
}
inline DVAL xo_int(int32_t v) {
    return xo_scalar(BT_INTEGER, v);
}
inline DVAL xo_bool(int v) {
    return xo_scalar(BT_BOOLEAN, v ? 1 : 0);
}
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

inline bool xo_room1(const OSEG *s) {
    return s->numused < s->capacity && s->numused + 1 < 65535;
}
inline void xo_put_int(DVAL *c, int bt, int32_t v) {
    c->tword = ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c->utlval = MTXID_BAD;
    c->ival = v;
}

// Pushes one cell, without a call while the segment has room.
inline int xo_push1(XSTK *x, const DVAL *cell) {
    OSEG *s = x->cells;
    if (xo_room1(s)) {
        ((DVAL *)s->elmts)[s->numused++] = *cell;
        return 1;
    }
    return xstk_push(x, cell, 1);
}

// Pushes a set scalar cell, its fields stored straight into the stack: a
// cell built apart and copied as a whole would be read back before its
// narrow stores have settled, which stalls the copy.
inline int xo_push_scalar(XSTK *x, int bt, int32_t v) {
    OSEG *s = x->cells;
    if (xo_room1(s)) {
        xo_put_int((DVAL *)s->elmts + s->numused++, bt, v);
        return 1;
    }
    DVAL c = xo_scalar(bt, v);
    return xstk_push(x, &c, 1);
}

// Scalar types (integer to float): no body, copied bitwise.
inline bool xo_scalar_type(const DVAL *c) {
    uint32_t t = c->tword >> DVAL_TYPE_SHIFT;
    return !(c->tword & DVAL_GENERIC_BIT) && t >= BT_INTEGER && t <= BT_FLOAT;
}

// The running module's data cell that a segment operand names; nil when it
// names no value cell or no module runs.
inline DVAL *xo_module_cell(XCON *x, int32_t operand) {
    if (((uint32_t)operand >> 16) != OSID_DVAL || x->objset == nullptr) return nullptr;
    return (DVAL *)omgr_item(x->objset, x->objid, operand);
}

// A set integer cell (not a generic).
inline bool xo_set_int(const DVAL *c) {
    return (c->tword & (0xFF000000u | DVAL_GENERIC_BIT | DVAL_INIT_BIT)) ==
           (((uint32_t)BT_INTEGER << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT);
}

// ---- fast paths of the hot instruction shapes ----
// Each xo_run_* does the whole instruction at pc for plain set integer or
// scalar cells (s is the stack's cell segment) and returns the next pc, or
// returns nil having changed nothing, so that the full handler runs. It does
// not store the pc: the dispatch loop keeps it in a register. The handlers
// use them through xo_fast_*, which store it.

// A frame cell that is not a pointer, for mode 0x30; nil otherwise.
inline DVAL *xo_frame_cell(const XCON *xcon, const INST *pc, OSEG *s) {
    if (xcon->frame == -1) return nullptr;
    int64_t pos = (int64_t)xcon->frame + pc->operand;
    if ((pos >> 16) != OSID_DVAL) return nullptr;
    int i = (int)(pos & 0xFFFF);
    if (i >= s->numused) return nullptr;
    DVAL *c = (DVAL *)s->elmts + i;
    if ((c->tword >> DVAL_TYPE_SHIFT) == BT_POINTER) return nullptr;
    return c;
}
// The operand of an immediate (built in imm) or frame mode; nil otherwise.
inline DVAL *xo_plain_operand(const XCON *xcon, const INST *pc, OSEG *s, DVAL *imm) {
    uint32_t w = pc->word;
    uint32_t mode = (w >> 8) & 0xFF;
    if (mode == 0x30) return xo_frame_cell(xcon, pc, s);
    if (mode == 0x10 && (w & 0xFF) != BT_GENERIC) {
        imm->tword = ((w & 0xFF) << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
        imm->utlval = MTXID_BAD;
        imm->ival = pc->operand;
        return imm;
    }
    return nullptr;
}
// The top cell when it is there and not a pointer; else nil.
inline DVAL *xo_plain_top(OSEG *s) {
    if (s->numused < 1) return nullptr;
    DVAL *c = (DVAL *)s->elmts + (s->numused - 1);
    if ((c->tword >> DVAL_TYPE_SHIFT) == BT_POINTER) return nullptr;
    return c;
}
// Fast operand read for the common modes: an immediate of a plain type (built
// in imm) or a frame cell that is not a pointer, without modifiers. Nil when
// the decoder must be used (any other mode, a pointer, a cell outside the
// stack). The caller still tests INIT where the operand must be set.
inline DVAL *xo_fast_operand(XCON *xcon, const INST *pc, DVAL *imm) {
    return xo_plain_operand(xcon, pc, xcon->xstk->cells, imm);
}
inline DVAL *xo_fast_top(XCON *xcon) {
    return xo_plain_top(xcon->xstk->cells);
}

// Copies a cell field by field: a cell just written field by field (a result
// put in place) is then read back without a wide load that stalls on them.
inline void xo_copy(DVAL *d, const DVAL *s) {
    d->tword = s->tword;
    d->utlval = s->utlval;
    d->ival = s->ival;
}

// PUSH of an immediate or a frame cell holding a set scalar.
inline INST *xo_run_push(XCON *xcon, INST *pc, OSEG *s) {
    DVAL imm, *f = xo_plain_operand(xcon, pc, s, &imm);
    if (f == nullptr || !dval_is_init(f) || !xo_scalar_type(f) || !xo_room1(s)) return nullptr;
    xo_copy((DVAL *)s->elmts + s->numused++, f);
    return pc + 1;
}

// The integer operators (reversal applied) and comparisons of the
// arithmetic and comparison instructions.
#define XO_ARITH_OPS(X) X(ADD) X(SUB) X(RSUB) X(MUL) X(DIV) X(RDIV) X(MOD) X(RMOD) X(AND) X(OR) X(XOR)
#define XO_COMPARE_OPS(X) X(LT) X(GT) X(LE) X(GE) X(EQ) X(NE)
#define XO_ENUM(o) A_##o,
enum : uint8_t { XO_ARITH_OPS(XO_ENUM) A_COUNT, A_NONE = A_COUNT };
#undef XO_ENUM
#define XO_ENUM(o) C_##o,
enum : uint8_t { XO_COMPARE_OPS(XO_ENUM) C_COUNT, C_NONE = C_COUNT };
#undef XO_ENUM

// The integer operator of the instruction at pc (count 1 reverses SUB, DIV
// and MOD); A_NONE for opcodes that are no integer operators (NPADD is ADD).
inline uint8_t xo_arith_op(const INST *pc) {
    bool rev = xo_count(pc) == 1;
    switch (xo_opc(pc)) {
        case OPC_ADD:
        case OPC_NPADD:
            return A_ADD;
        case OPC_SUB:
            return rev ? A_RSUB : A_SUB;
        case OPC_MUL:
            return A_MUL;
        case OPC_DIV:
            return rev ? A_RDIV : A_DIV;
        case OPC_MOD:
            return rev ? A_RMOD : A_MOD;
        case OPC_AND:
            return A_AND;
        case OPC_OR:
            return A_OR;
        case OPC_XOR:
            return A_XOR;
        default:
            return A_NONE;
    }
}

// The comparison of the instruction at pc (count 1 reverses it); C_NONE for
// opcodes that are no comparisons.
inline uint8_t xo_compare_op(const INST *pc) {
    bool rev = xo_count(pc) == 1;
    switch (xo_opc(pc)) {
        case OPC_LESS:
            return rev ? C_GT : C_LT;
        case OPC_GTR:
            return rev ? C_LT : C_GT;
        case OPC_LEQ:
            return rev ? C_GE : C_LE;
        case OPC_GEQ:
            return rev ? C_LE : C_GE;
        case OPC_EQUAL:
            return C_EQ;
        case OPC_NEQ:
            return C_NE;
        default:
            return C_NONE;
    }
}

// Integer operator op on left and right (wrapping); false for a division or
// remainder by zero or overflowing, and for A_NONE.
inline bool xo_arith(uint8_t op, int32_t left, int32_t right, int32_t *out) {
    uint32_t l = (uint32_t)left, r = (uint32_t)right;
    switch (op) {
        case A_ADD:
            *out = (int32_t)(l + r);
            return true;
        case A_SUB:
            *out = (int32_t)(l - r);
            return true;
        case A_RSUB:
            *out = (int32_t)(r - l);
            return true;
        case A_MUL:
            *out = (int32_t)(l * r);
            return true;
        case A_DIV:
        case A_MOD:
        case A_RDIV:
        case A_RMOD: {
            bool rev = op == A_RDIV || op == A_RMOD;
            int32_t a = rev ? right : left, b = rev ? left : right;
            if (b == 0 || (a == INT32_MIN && b == -1)) return false;
            *out = (op == A_DIV || op == A_RDIV) ? a / b : a % b;
            return true;
        }
        case A_AND:
            *out = (int32_t)(l & r);
            return true;
        case A_OR:
            *out = (int32_t)(l | r);
            return true;
        case A_XOR:
            *out = (int32_t)(l ^ r);
            return true;
        default:
            return false;
    }
}

// Comparison op of a with b (op is no C_NONE).
inline bool xo_compare(uint8_t op, int32_t a, int32_t b) {
    switch (op) {
        case C_LT:
            return a < b;
        case C_GT:
            return a > b;
        case C_LE:
            return a <= b;
        case C_GE:
            return a >= b;
        case C_EQ:
            return a == b;
        default:
            return a != b;
    }
}

// The integer operator of the arithmetic instruction at pc on left and right.
inline bool xo_int_op(const INST *pc, int32_t left, int32_t right, int32_t *out) {
    return xo_arith(xo_arith_op(pc), left, right, out);
}

// The comparison at pc of left with right; -1 when the opcode is no comparison.
inline int xo_int_compare(const INST *pc, int32_t a, int32_t b) {
    uint8_t op = xo_compare_op(pc);
    return op == C_NONE ? -1 : xo_compare(op, a, b);
}

// Integer arithmetic on the top cell and an immediate, frame or stk0 operand
// (no division or remainder by zero, no overflowing division).
inline INST *xo_run_arith(XCON *xcon, INST *pc, OSEG *s) {
    int opc = xo_opc(pc);
    DVAL imm, *fr, *fl;
    int popped = 0;
    if (xo_mode(pc) == 0x20) {
        // stk0: the right operand is the top cell, popped; the left one below it.
        if (pc->operand != 0 || opc == OPC_NPADD || s->numused < 2) return nullptr;
        fr = (DVAL *)s->elmts + (s->numused - 1);
        fl = fr - 1;
        popped = 1;
    } else {
        fr = xo_plain_operand(xcon, pc, s, &imm);
        fl = xo_plain_top(s);
        if (fr == nullptr || fl == nullptr) return nullptr;
    }
    if (!xo_set_int(fr) || !xo_set_int(fl)) return nullptr;
    int32_t v;
    if (!xo_int_op(pc, dval_int_of(fl), dval_int_of(fr), &v)) return nullptr;
    if (opc == OPC_NPADD) {
        if (!xo_room1(s)) return nullptr;
        xo_put_int((DVAL *)s->elmts + s->numused++, BT_INTEGER, v);
    } else {
        if (popped) s->numused--;
        xo_put_int(fl, BT_INTEGER, v);
    }
    return pc + 1;
}

// Comparison of the top cell with an immediate or frame cell, both set integers.
inline INST *xo_run_compare(XCON *xcon, INST *pc, OSEG *s) {
    DVAL imm, *fr = xo_plain_operand(xcon, pc, s, &imm), *fl = xo_plain_top(s);
    if (fr == nullptr || fl == nullptr || !xo_set_int(fr) || !xo_set_int(fl)) return nullptr;
    int v = xo_int_compare(pc, dval_int_of(fl), dval_int_of(fr));
    if (v < 0) return nullptr;
    xo_put_int(fl, BT_BOOLEAN, v);
    return pc + 1;
}

// Unconditional jumps and JUMP/1, JUMP/2 on a plain boolean on top.
inline INST *xo_run_jump(INST *pc, OSEG *s) {
    if (((xo_mode(pc) >> 4) & 7) != AMT_RELATIVE) return nullptr;
    int cond = xo_count(pc);
    if (cond == 0) return pc + pc->operand;
    if (cond == 6) {
        // A counting loop over set integers: variable on top, step, limit.
        if (s->numused < 3) return nullptr;
        DVAL *v = (DVAL *)s->elmts + (s->numused - 1);
        if (!xo_set_int(v) || !xo_set_int(v - 1) || !xo_set_int(v - 2)) return nullptr;
        int32_t i = dval_int_of(v), lim = dval_int_of(v - 2);
        bool on = dval_int_of(v - 1) > 0 ? i <= lim : i >= lim;
        return on ? pc + pc->operand : pc + 1;
    }
    if (cond != 1 && cond != 2) return nullptr;
    DVAL *ft = xo_plain_top(s);
    if (ft == nullptr || (ft->tword >> DVAL_TYPE_SHIFT) != BT_BOOLEAN || dval_is_generic(ft)) return nullptr;
    bool v = dval_int_of(ft) != 0;
    s->numused--;
    return (cond == 1 ? v : !v) ? pc + pc->operand : pc + 1;
}

// INC, PINC, DEC, PDEC of a frame cell holding an integer.
inline INST *xo_run_incdec(XCON *xcon, INST *pc, OSEG *s) {
    if (xo_mode(pc) != 0x30) return nullptr;
    int opc = xo_opc(pc);
    DVAL *f = xo_frame_cell(xcon, pc, s);
    if (f == nullptr ||
        (f->tword & (0xFF000000u | DVAL_GENERIC_BIT)) != ((uint32_t)BT_INTEGER << DVAL_TYPE_SHIFT))
        return nullptr;
    bool push = opc == OPC_INC || opc == OPC_DEC;
    if (push && !xo_room1(s)) return nullptr;
    uint32_t v = (uint32_t)dval_int_of(f), k = (uint32_t)xo_count(pc);
    bool up = opc == OPC_INC || opc == OPC_PINC;
    dval_put_int(f, (int32_t)(up ? v + k : v - k));
    if (push) xo_put_int((DVAL *)s->elmts + s->numused++, BT_INTEGER, (int32_t)f->ival);
    return pc + 1;
}

// Whether pc lies in the running function's code segment.
inline bool xo_in_code(const XCON *x, const INST *pc) {
    if (x->code == nullptr) return false;
    const INST *first = (const INST *)x->code->elmts;
    return pc >= first && pc < first + x->code->numused;
}

// Fused shapes starting at a PUSH whose next two instructions are known (the
// caller has checked that pc + 2 lies in the code and that the opcodes of
// pc + 1 and pc + 2 keep their stock handlers). Each does the three
// instructions at once for set integers and returns the next pc, or nil
// having changed nothing.
//   PUSH a; <compare> b; JUMP/1 or /2 @l   (the loop and branch test)
//   PUSH frmK; <arith> b; PASSIGN frmK     (frmK = frmK op b)
inline INST *xo_run_fused(XCON *xcon, INST *pc, OSEG *s) {
    const INST *op = pc + 1, *last = pc + 2;
    if (!xo_room1(s)) return nullptr;
    DVAL ia, ib, *a = xo_plain_operand(xcon, pc, s, &ia);
    if (a == nullptr || !xo_set_int(a)) return nullptr;
    int o2 = xo_opc(last);
    if (o2 == OPC_JUMP) {
        int cond = xo_count(last);
        if ((cond != 1 && cond != 2) || ((xo_mode(last) >> 4) & 7) != AMT_RELATIVE) return nullptr;
        DVAL *b = xo_plain_operand(xcon, op, s, &ib);
        if (b == nullptr || !xo_set_int(b)) return nullptr;
        int v = xo_int_compare(op, dval_int_of(a), dval_int_of(b));
        if (v < 0) return nullptr;
        return (cond == 1) == (v != 0) ? pc + 2 + last->operand : pc + 3;
    }
    if (o2 == OPC_PASSIGN && xo_mode(pc) == 0x30 && xo_mode(last) == 0x30 && last->operand == pc->operand &&
        xo_opc(op) != OPC_NPADD) {
        DVAL *b = xo_plain_operand(xcon, op, s, &ib);
        if (b == nullptr || !xo_set_int(b)) return nullptr;
        int32_t v;
        if (!xo_int_op(op, dval_int_of(a), dval_int_of(b), &v)) return nullptr;
        xo_put_int(a, BT_INTEGER, v);
        return pc + 3;
    }
    return nullptr;
}

// ASSIGN, PASSIGN of a set scalar on top into a frame cell of its type (or a
// void slot).
inline INST *xo_run_assign(XCON *xcon, INST *pc, OSEG *s) {
    if (xo_mode(pc) != 0x30) return nullptr;
    DVAL *fd = xo_frame_cell(xcon, pc, s), *fs = xo_plain_top(s);
    if (fd == nullptr || fs == nullptr || fd == fs || !dval_is_init(fs) || !xo_scalar_type(fs) ||
        dval_is_generic(fd))
        return nullptr;
    uint32_t dt = fd->tword >> DVAL_TYPE_SHIFT;
    if (dt != (fs->tword >> DVAL_TYPE_SHIFT) && dt != BT_VOID) return nullptr;
    *fd = *fs;
    if (xo_opc(pc) == OPC_PASSIGN) s->numused--;
    return pc + 1;
}

// PUSH @array+INX of a module array with a set integer index on top and a
// set scalar element: the index is replaced by the element. Nil (nothing
// changed) for anything else, which the handler then does or refuses.
INST *xo_run_push_element(XCON *x, INST *pc, OSEG *s);

// Pre-decoded records of the running code (exec_xops.cpp): made on first use
// for a code segment the load-time check passed, in a frame on the stack;
// nil otherwise. Remade when a handler was replaced since.
struct XOPS;
const XOPS *xo_side_table(XCON *x);
// Runs the records from pc (which lies in the running code) while they apply;
// answers the pc of the first instruction that needs the loop's general step.
// Nil when a call made by a record ended the run: x->pc is set as its
// handler left it and *stop holds what the loop returns (0 the call failed,
// -1 it switched profiling on). Script calls made by the records run their
// callees here too (x->pc is then at the call that failed).
INST *xo_run_side(XCON *x, const XOPS *t, INST *pc, int *stop);
// The LINK element a CCALL operand of the running module names, through the
// CCALL handler's cache; nil when it names none.
struct LINK;
LINK *exec_ccall_link(XCON *x, int32_t inx);
// Called when the handler table changed: records made before are remade.
void xo_optab_changed(void);
// Script calls started by the records: the activation depth and its limit
// (exec_get_max_depth), which the general call keeps too.
extern int exec_call_depth;
extern int exec_call_limit;
// Ends an activation a record started once its loop has run (ran 1 at its
// FRET, 0 after its abort report), as the general call does: the result of
// an FCALL taken back and pushed, the frame cut, argc arguments popped, its
// context closed, the depth lowered and, after a return, the tick counter
// restored, and the callee's code unlocked when the call locked it (lock:
// where, else nil). 1, or 0 when the call failed.
int exec_call_done(XCON *callee, int fcall, int argc, int ticks, int ran, OSINF *lock);

// The handlers' entry to the fast paths: 1 when done (pc stored), else 0.
inline int xo_fast_done(XCON *xcon, INST *next) {
    if (next == nullptr) return 0;
    xcon->pc = next;
    return 1;
}
inline int xo_fast_push(XCON *x) {
    return xo_fast_done(x, xo_run_push(x, x->pc, x->xstk->cells));
}
inline int xo_fast_arith(XCON *x) {
    return xo_fast_done(x, xo_run_arith(x, x->pc, x->xstk->cells));
}
inline int xo_fast_compare(XCON *x) {
    return xo_fast_done(x, xo_run_compare(x, x->pc, x->xstk->cells));
}
inline int xo_fast_jump(XCON *x) {
    return xo_fast_done(x, xo_run_jump(x->pc, x->xstk->cells));
}
inline int xo_fast_incdec(XCON *x) {
    return xo_fast_done(x, xo_run_incdec(x, x->pc, x->xstk->cells));
}
inline int xo_fast_assign(XCON *x) {
    return xo_fast_done(x, xo_run_assign(x, x->pc, x->xstk->cells));
}

// Failures with a message; each returns 0.
int xo_bad_operand(XCON *xcon);
int xo_underflow(void);
// 1 when the stack holds at least n cells, else 0 after the underflow message.
inline int xo_need(XCON *xcon, int n) {
    return xo_size(xcon->xstk) >= n ? 1 : xo_underflow();
}
// Pushes one cell; 0 after the stack's message.
inline int xo_push(XCON *xcon, const DVAL *cell) {
    return xstk_push(xcon->xstk, cell, 1);
}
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
// The rest of PUSH once its operand is decoded (not popped by the decode): a
// copy of the operand pushed, the pc advanced.
int exec_push_copy(XCON *xcon, const DVAL *v);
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
// The rest of ASSIGN and PASSIGN once the destination d is decoded: the top
// (or the cell a pointer on top names) stored into d, popped by PASSIGN, the
// pc advanced.
int exec_assign_top(XCON *xcon, DVAL *d);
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
