// Stack, arithmetic and comparison instructions, and the making of pointer
// cells.
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "dutl.h"
#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "exec_ops.h"
#include "inst.h"
#include "omgr.h"
#include "oseg.h"
#include "tinst.h"
#include "trace.h"
#include "xstk.h"

// ---- helpers shared by the handler groups ----

int xo_bad_operand(XCON *xcon) {
    // A null context or instruction is tolerated and reported as opcode 0. The return value is
    // always 0, so a handler can report and fail in one statement.
    int opc = xcon != nullptr && xcon->pc != nullptr ? xo_opc(xcon->pc) : 0;
    EMI(2, EMI_XO_OPERAND, inst_opcode_name(opc));
    return 0;
}

int xo_underflow(void) {
    EMI(2, EMI_XO_UNDERFLOW);
    return 0;
}

// Frees a body only when the cell is set, absolute and non-null. Pointer cells are skipped because
// their address names a cell that belongs to someone else.
void xo_release(DVAL *cell) {
    if (dval_is_init(cell) && dval_is_absp(cell) && cell->ptrval != nullptr &&
        dval_gbt_of(cell) != BT_POINTER)
        dutl_free(cell);
}

// Prepares the top cell for being overwritten: a pointer is taken off tracking, while another
// value gives up its body. The caller must store a new value afterwards, since the cell itself is
// not reset.
void xo_clear_top(DVAL *top) {
    if (dval_gbt_of(top) == BT_POINTER)
        exec_untrack_ptr(top);
    else
        xo_release(top);
}

// Takes over the cell's body in both outcomes: the stack owns it after a push, and a failed push
// frees it. Callers must therefore not release the cell themselves.
int xo_push_result(XCON *xcon, DVAL *cell) {
    if (xstk_push(xcon->xstk, cell, 1)) return 1;
    xo_release(cell);
    return 0;
}

void xo_mtrace_call(XO_MTRACE *t, XCON *xcon, int receiver_bt, int methid, const DVAL *receiver) {
    // Cleared before the early exits because xo_mtrace_return and xo_mtrace_end look at this flag
    // alone. The other fields count only when it is 1, so this call has to come before those two.
    t->on = 0;
    if (!exec_trace_any) return;
    if (!exec_method_info(receiver_bt, methid, &t->type, &t->method, &t->argc)) return;
    if (!exec_trace_wanted(t->type, t->method)) return;
    t->on = 1;
    exec_trace_method_call(xcon, t->type, t->method, receiver, t->argc);
}

void xo_mtrace_return(XO_MTRACE *t, XCON *xcon, const DVAL *receiver) {
    if (t->on) exec_trace_method_return(xcon, t->type, t->method, receiver, t->argc);
}

void xo_mtrace_end(XO_MTRACE *t, XCON *xcon, int has_result) {
    if (t->on) exec_trace_method_end(xcon, has_result);
}

// Whether a cell holds a value that can be copied (not a pointer or a bad cell).
static bool copyable(const DVAL *c) {
    // Type numbers above BT_LAST are refused too, so a damaged type word does not reach dutl_copy.
    int bt = dval_bt_of(c);
    return bt != BT_POINTER && bt != BT_BAD && bt <= BT_LAST;
}

// ---- pointers ----

static const uint32_t PTR_WORD = ((uint32_t)BT_POINTER << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;

// Writes one of three pointer forms, depending on where the operand lives: a stack offset, an
// object id with a segment index, or a plain address. Tracking applies to the address form alone;
// for the others the flag has no effect.
int exec_push_pointer(XCON *xcon, opdesc *op, int track) {
    XSTK *x = xcon->xstk;
    DVAL p;
    switch (op->loc) {
        case OL_STACK: {
            int target = xo_index(op->stkpos);
            // A pointer to a cell that is no longer on the stack would name
            // whatever is pushed there next.
            if (op->stkpos == -1 || target >= xo_size(x)) return xo_bad_operand(xcon);
            p.tword = PTR_WORD | DVAL_RELP_BIT;
            p.utlval = MTXID_BAD;
            // The offset is relative to the slot the pointer itself will occupy, which is the
            // current size. With 8 cells and a target at index 5 it stores -3, and 8 - 3 leads
            // back to 5. Pushing anything between this line and the push below would make the
            // offset wrong.
            p.ival = (int64_t)target - xo_size(x);
            break;
        }
        case OL_SEGMENT:
            p.tword = PTR_WORD | DVAL_SINX_BIT;
            // Module data is named by object and index, so the pointer holds no raw address.
            p.utlval = op->objid;
            p.ival = op->seginx;
            break;
        case OL_ABSOLUTE:
            p.tword = PTR_WORD | DVAL_ABSP_BIT;
            p.utlval = MTXID_BAD;
            p.ptrval = op->dval;
            exec_note_abs_ptr();
            break;
        default:
            // There is no pointer to an immediate.
            return xo_bad_operand(xcon);
    }
    if (!xstk_push(x, &p, 1)) return 0;
    // Tracking goes by stack position, so it can start only once the pointer has been pushed.
    if (track && op->loc == OL_ABSOLUTE && !exec_track_ptr(x, xo_toppos(x))) return 0;
    return 1;
}

// ---- stack instructions ----

int exec_op_pop(XCON *xcon) {
    // The instruction stores one less than the number of cells, so a count of 0 pops one.
    int n = xo_count(xcon->pc) + 1;
    if (!xo_need(xcon, n)) return 0;
    // Every pushing instruction leaves a cell that owns its body (or a
    // pointer), so the dropped cells' bodies are freed here, not at return.
    exec_popn(xcon->xstk, n);
    exec_next(xcon);
    return 1;
}

int exec_op_push(XCON *xcon) {
    // When the fast path reports success the whole instruction is done, including the step to the
    // next one, which is why exec_next is not called here. The other fast paths that return
    // directly follow the same rule.
    if (xo_fast_push(xcon)) return 1;
    opdesc op;
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, 0)) return 0;
    if (xo_popped(xcon, &op)) {
        // The popped top goes back as it was: it owns its body.
        DVAL c = *op.dval;
        if (!copyable(&c)) {
            xo_release(&c);
            return xo_bad_operand(xcon);
        }
        if (!xo_push_result(xcon, &c)) return 0;
        exec_next(xcon);
        return 1;
    }
    return exec_push_copy(xcon, op.dval);
}

// Pushes a deep copy made in the context of the running code, so the new cell owns its body
// independently of the source. Pointers are refused. It also advances the program counter, so a
// handler must return its result directly and not call exec_next again.
int exec_push_copy(XCON *xcon, const DVAL *v) {
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    if (!copyable(v)) return xo_bad_operand(xcon);
    DVAL c;
    c.tword = 0;
    if (!dutl_copy(mtx, v, &c)) return 0;
    if (!xo_push_result(xcon, &c)) return 0;
    exec_next(xcon);
    return 1;
}

// Types whose value lives outside the cell. exec_op_ipush pushes these by pointer where it can,
// which avoids copying the body.
static bool carries_body(int typebyte) {
    return typebyte == BT_STRING || typebyte == BT_ARRAY || typebyte == BT_TABLE || typebyte == BT_COMP ||
           typebyte == BT_BINARY;
}

int exec_op_ipush(XCON *xcon) {
    DVAL imm, *f = xo_fast_operand(xcon, xcon->pc, &imm);
    // Only set scalars take this shortcut. Unset values and those with a body go through the full
    // decode, which decides whether they are allowed.
    if (f != nullptr && dval_is_init(f) && xo_scalar_type(f)) {
        if (!xo_push1(xcon->xstk, f)) return 0;
        exec_next(xcon);
        return 1;
    }
    // IPUSH and PPUSH differ only in this flag: IPUSH decodes its operand as an lvalue, PPUSH as a
    // value.
    int lvalue = xo_opc(xcon->pc) == OPC_IPUSH;
    opdesc op;
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, lvalue)) return 0;
    int ok;
    if (carries_body(dval_gbt_of(op.dval)) && op.loc != OL_IMMEDIATE && !xo_popped(xcon, &op)) {
        ok = exec_push_pointer(xcon, &op, 0);
    } else {
        // Scalars by value; a body-carrying top cell that the decode popped is
        // put back as it was (a pointer to it would name itself).
        DVAL c = *op.dval;
        ok = xstk_push(xcon->xstk, &c, 1);
    }
    if (!ok) return 0;
    exec_next(xcon);
    return 1;
}

int exec_op_apush(XCON *xcon) {
    // APUSH and RPUSH push the same pointer; only RPUSH asks for it to be tracked.
    int track = xo_opc(xcon->pc) == OPC_RPUSH;
    opdesc op;
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, 1)) return 0;
    if (!exec_push_pointer(xcon, &op, track)) return 0;
    exec_next(xcon);
    return 1;
}

int exec_op_spush(XCON *xcon) {
    int32_t n = xcon->pc->operand;
    if (n < 0) return xo_bad_operand(xcon);
    // The sum is taken in 64 bits so that a large operand cannot wrap past the limit. With 65000
    // cells in use, 534 more are accepted and 535 are refused.
    if ((int64_t)xo_size(xcon->xstk) + n >= 65535) {
        EMI(2, EMI_OSEG_TOO_LARGE);
        return 0;
    }
    if (n > 0) {
        DVAL v;
        // The initialised bit is left off, so the reserved cells count as unset until something is
        // stored in them.
        v.tword = (uint32_t)BT_VOID << DVAL_TYPE_SHIFT;
        v.utlval = MTXID_BAD;
        v.ival = 0;
        std::vector<DVAL> cells((size_t)n, v);
        if (!xstk_push(xcon->xstk, cells.data(), n)) return 0;
    }
    exec_next(xcon);
    return 1;
}

// Number of cells of module data from a segment index to the end of its segment.
static int seg_cells_left(XCON *xcon, int32_t objid, oseginx inx) {
    OSET *set = xcon->objset != nullptr ? xcon->objset : exec_get_objset();
    if (set == nullptr || oseg_inx2id(inx) != OSID_DVAL) return -1;
    OSEG *seg = omgr_lockseg(set, objid, OSID_DVAL);
    if (seg == nullptr) return -1;
    int left = oseg_get_numused(seg) - oseg_inx2index(inx);
    omgr_unlockseg(set, objid, OSID_DVAL);
    return left;
}

int exec_op_fpush(XCON *xcon) {
    XSTK *x = xcon->xstk;
    int n;
    // FPUSH carries its count in the instruction, less one. LPUSH takes it from the integer on top
    // of the stack, which must be removed before the operand is decoded.
    if (xo_opc(xcon->pc) == OPC_FPUSH) {
        n = xo_count(xcon->pc) + 1;
    } else {
        if (!xo_need(xcon, 1)) return 0;
        DVAL *t = xo_top(x);
        if (dval_bt_of(t) != BT_INTEGER || !dval_is_init(t)) return xo_bad_operand(xcon);
        n = dval_int_of(t);
        if (n < 0) return xo_bad_operand(xcon);
        // The cell can be dropped by lowering the count because an integer has no body to free.
        x->cells->numused--;
    }
    opdesc op;
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, 1)) return 0;
    if (op.loc != OL_SEGMENT) return xo_bad_operand(xcon);
    // The data cells read must lie in the module's segment (LPUSH's count
    // comes from the stack).
    int left = seg_cells_left(xcon, op.objid, op.seginx);
    if (left < 0 || n > left) return xo_bad_operand(xcon);
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    if ((int64_t)xo_size(x) + n >= 65535) {
        EMI(2, EMI_OSEG_TOO_LARGE);
        return 0;
    }
    // The cells are gathered here first, so a copy that fails halfway leaves the stack without a
    // partial group.
    std::vector<DVAL> cells((size_t)n);
    int i;
    for (i = 0; i < n; i++) {
        const DVAL *src = op.dval + i;
        DVAL *dst = &cells[(size_t)i];
        if (dval_is_init(src) && dval_is_absp(src) && src->ptrval != nullptr && copyable(src)) {
            // Each call gets its own copy of a body of module data.
            dst->tword = 0;
            if (!dutl_copy(mtx, src, dst)) break;
        } else {
            *dst = *src;
        }
        dst->utlval = mtx;
    }
    // After a failed copy, i is the index of the cell that failed and the loop frees those before
    // it. After a failed push, i equals n and all the copies are freed.
    if (i < n || !xstk_push(x, cells.data(), n)) {
        for (int k = 0; k < i; k++) xo_release(&cells[(size_t)k]);
        return 0;
    }
    exec_next(xcon);
    return 1;
}

int exec_op_cpush(XCON *xcon) {
    opdesc op;
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, 0)) return 0;
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    if (!copyable(op.dval)) return xo_bad_operand(xcon);
    DVAL c;
    c.tword = 0;
    if (!dutl_copy(mtx, op.dval, &c)) return 0;
    // Anything other than a set composite is pushed as one value, much as PUSH does.
    if (dval_bt_of(&c) != BT_COMP || !dval_is_init(&c)) {
        if (!xo_push_result(xcon, &c)) return 0;
        exec_next(xcon);
        return 1;
    }
    DVAL *body = (DVAL *)c.ptrval;
    // The count cell counts itself, so a composite with two members has n = 3. Four cells are then
    // pushed: a header, the count cell and the two members.
    int n = dval_int_of(body);
    std::vector<DVAL> cells((size_t)n + 1);
    // The header is a relative composite whose offset of 1 says that its body starts in the very
    // next cell. The header and body must therefore stay adjacent and be pushed together.
    cells[0].tword = ((uint32_t)BT_COMP << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_RELP_BIT;
    cells[0].utlval = mtx;
    cells[0].ival = 1;
    memcpy(&cells[1], body, (size_t)n * sizeof(DVAL));
    if (!xstk_push(xcon->xstk, cells.data(), n + 1)) {
        // Until the push succeeds the members still belong to c, so here the full free is right.
        // After success only the block may go, because the members' bodies are in use on the
        // stack.
        dutl_free(&c);
        return 0;
    }
    // The members' bodies now belong to the pushed cells.
    mtx_free(c.utlval, body);
    exec_next(xcon);
    return 1;
}

// ---- arithmetic ----

static int int_arith(XCON *xcon, int opc, int rev, int32_t l, int32_t r, int32_t *out) {
    // Adding, subtracting and multiplying unsigned makes overflow wrap, where signed overflow
    // would be undefined in C++. INT32_MAX + 1 gives INT32_MIN.
    uint32_t ul = (uint32_t)l, ur = (uint32_t)r;
    switch (opc) {
        case OPC_ADD:
        case OPC_NPADD:
            *out = (int32_t)(ul + ur);
            return 1;
        case OPC_SUB:
            *out = rev ? (int32_t)(ur - ul) : (int32_t)(ul - ur);
            return 1;
        case OPC_MUL:
            *out = (int32_t)(ul * ur);
            return 1;
        case OPC_DIV:
        case OPC_MOD: {
            // With rev set the operands trade places: a left value of 2 and a right value of 10
            // give 10 / 2 = 5. The quotient is cut toward zero, so -7 / 2 is -3 and -7 % 2 is -1.
            int32_t a = rev ? r : l, b = rev ? l : r;
            if (b == 0) {
                EMI(2, EMI_XO_DIVZERO);
                return 0;
            }
            // The quotient 2147483648 does not fit in 32 bits. MOD needs the same guard, since C++
            // leaves the remainder undefined whenever the quotient cannot be represented.
            if (a == INT32_MIN && b == -1) {
                EMI(2, EMI_XO_DIVOVF);
                return 0;
            }
            *out = opc == OPC_DIV ? a / b : a % b;
            return 1;
        }
        case OPC_AND:
            *out = (int32_t)(ul & ur);
            return 1;
        case OPC_OR:
            *out = (int32_t)(ul | ur);
            return 1;
        case OPC_XOR:
            *out = (int32_t)(ul ^ ur);
            return 1;
    }
    return xo_bad_operand(xcon);
}

static uint32_t float_bits(const DVAL *c) {
    // Takes the low 32 bits of the payload as stored, with no numeric conversion.
    return (uint32_t)(uint64_t)c->ival;
}

static int float_arith(XCON *xcon, int opc, int rev, const DVAL *lc, const DVAL *rc, DVAL *out) {
    // The work is done in double and narrowed to float at the end. Unlike int_arith there is no
    // test for a zero divisor, so under IEEE rules such a division yields an infinity or NaN and
    // the instruction succeeds.
    double l = dval_float_of(lc), r = dval_float_of(rc);
    switch (opc) {
        case OPC_ADD:
        case OPC_NPADD:
            *out = xo_float((float)(l + r));
            return 1;
        case OPC_SUB:
            *out = xo_float((float)(rev ? r - l : l - r));
            return 1;
        case OPC_MUL:
            *out = xo_float((float)(l * r));
            return 1;
        case OPC_DIV:
            *out = xo_float((float)(rev ? r / l : l / r));
            return 1;
        case OPC_AND:
        case OPC_OR:
        case OPC_XOR: {
            uint32_t a = float_bits(lc), b = float_bits(rc);
            uint32_t v = opc == OPC_AND ? (a & b) : opc == OPC_OR ? (a | b) : (a ^ b);
            *out = xo_scalar(BT_FLOAT, (int32_t)v);
            return 1;
        }
    }
    // MOD is not defined on floats.
    return xo_bad_operand(xcon);
}

int exec_op_arith(XCON *xcon) {
    INST *pc = xcon->pc;
    int opc = xo_opc(pc);
    // Only operations whose operand order matters honour the swap; for the rest a count of 1
    // changes nothing.
    int rev = xo_count(pc) == 1 && (opc == OPC_SUB || opc == OPC_DIV || opc == OPC_MOD);
    if (xo_fast_arith(xcon)) return 1;
    opdesc right, left;
    if (!exec_get_operand(&right, xcon, pc, 1, 0)) return 0;
    DVAL r = *right.dval;  // the scratch cell may be reused by the next decode
    if (!xo_need(xcon, 1)) return 0;
    // The left operand is read without being popped. NPADD relies on that to push the sum above
    // it, while the other opcodes overwrite the top cell.
    if (!exec_get_stack_operand(&left, xcon, XSTKPTR_BAD, 0, 0)) return 0;
    int lbt = dval_bt_of(left.dval), rbt = dval_bt_of(&r);
    // There is no mixing of types: an integer plus a float is an operand error, not a conversion.
    if ((lbt != BT_INTEGER && lbt != BT_FLOAT) || lbt != rbt) return xo_bad_operand(xcon);
    DVAL res;
    if (lbt == BT_INTEGER) {
        int32_t v = 0;
        if (!int_arith(xcon, opc, rev, dval_int_of(left.dval), dval_int_of(&r), &v)) return 0;
        res = xo_int(v);
    } else if (!float_arith(xcon, opc, rev, left.dval, &r, &res)) {
        return 0;
    }
    if (opc == OPC_NPADD) {
        if (!xstk_push(xcon->xstk, &res, 1)) return 0;
    } else {
        DVAL *top = xo_top(xcon->xstk);
        // The left value may have been reached through a pointer on top. The result replaces that
        // pointer, not the cell it names, so its tracking has to end first.
        if (dval_gbt_of(top) == BT_POINTER) exec_untrack_ptr(top);
        *top = res;
    }
    exec_next(xcon);
    return 1;
}

int exec_op_unary(XCON *xcon) {
    INST *pc = xcon->pc;
    int opc = xo_opc(pc);
    int k = xo_count(pc);
    bool inplace = opc == OPC_INC || opc == OPC_PINC || opc == OPC_DEC || opc == OPC_PDEC;
    if (inplace && xo_fast_incdec(xcon)) return 1;
    opdesc op;
    if (!exec_get_operand(&op, xcon, pc, 1, inplace ? 1 : 0)) return 0;
    // The in-place opcodes need the cell that is to be changed, while NEGATE and CMPL only read a
    // value and push a new one.
    DVAL *cell = inplace ? xo_target(xcon, &op) : op.dval;
    int bt = dval_bt_of(cell);
    if (bt != BT_INTEGER && bt != BT_FLOAT) return xo_bad_operand(xcon);
    DVAL res;
    bool push = true;
    switch (opc) {
        case OPC_INC:
        case OPC_PINC:
        case OPC_DEC:
        case OPC_PDEC: {
            bool up = opc == OPC_INC || opc == OPC_PINC;
            if (bt == BT_INTEGER) {
                uint32_t v = (uint32_t)dval_int_of(cell);
                // Unsigned arithmetic again, so stepping past either end of the integer range
                // wraps.
                dval_put_int(cell, (int32_t)(up ? v + (uint32_t)k : v - (uint32_t)k));
            } else {
                double v = dval_float_of(cell);
                dval_put_float(cell, (float)(up ? v + k : v - k));
            }
            // The value is read back after the store, so INC and DEC yield the new one. With a
            // cell of 5 and a step of 2, INC stores 7 and pushes 7; PINC stores 7 and pushes
            // nothing.
            res = xo_scalar(bt, cell->ival);
            push = opc == OPC_INC || opc == OPC_DEC;
            break;
        }
        case OPC_NEGATE:
            if (bt == BT_INTEGER)
                res = xo_int((int32_t)(0u - (uint32_t)dval_int_of(cell)));
            else
                res = xo_float(-dval_float_of(cell));
            break;
        case OPC_CMPL:
            // The complement works on the stored bits and keeps the type, so the integer 5 becomes
            // -6 and a float has its bit pattern inverted.
            res = xo_scalar(bt, (int32_t) ~(uint32_t)(uint64_t)cell->ival);
            break;
        default:
            return xo_bad_operand(xcon);
    }
    if (push && !xstk_push(xcon->xstk, &res, 1)) return 0;
    exec_next(xcon);
    return 1;
}

int exec_op_float(XCON *xcon) {
    opdesc op;
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, 0)) return 0;
    if (dval_bt_of(op.dval) != BT_FLOAT) return xo_bad_operand(xcon);
    double x = dval_float_of(op.dval), y;
    // The count field is not a number of cells here but selects the function. Arguments outside a
    // function's domain are not rejected: the square root of -1 gives NaN, which is pushed like
    // any other result.
    switch (xo_count(xcon->pc)) {
        case METH::float_sin:
            y = std::sin(x);
            break;
        case METH::float_cos:
            y = std::cos(x);
            break;
        case METH::float_tan:
            y = std::sin(x) / std::cos(x);
            break;
        case METH::float_asin:
            y = std::asin(x);
            break;
        case METH::float_acos:
            y = std::acos(x);
            break;
        case METH::float_atan:
            y = std::atan(x);
            break;
        case METH::float_log:
            y = std::log(x);
            break;
        case METH::float_exp:
            y = std::exp(x);
            break;
        case METH::float_sqrt:
            y = std::sqrt(x);
            break;
        case METH::float_abs:
            y = std::fabs(x);
            break;
        default:
            return xo_bad_operand(xcon);
    }
    DVAL res = xo_float((float)y);
    if (!xstk_push(xcon->xstk, &res, 1)) return 0;
    exec_next(xcon);
    return 1;
}

// ---- comparisons ----

// Comparisons read unset values (two unset values of a type are equal); an
// operand with +INX is still read as a value, so a lookup never inserts.
static int compare_lvalue(const INST *pc) {
    return (xo_mode(pc) & AMM_INX) ? 0 : 1;
}

// Whether a comparison result (-1, 0, 1, 2) makes the opcode true.
static int compare_true(int opc, int c) {
    switch (opc) {
        case OPC_LESS:
            return c == -1;
        case OPC_GTR:
            return c == 1;
        case OPC_LEQ:
            return c == -1 || c == 0;
        case OPC_GEQ:
            return c == 1 || c == 0;
        case OPC_EQUAL:
            return c == 0;
        case OPC_NEQ:
            // A comparison result of 2 satisfies this test alone; the ordering tests and EQUAL are
            // all false for it.
            return c != 0;
    }
    return 0;
}

int exec_op_compare(XCON *xcon) {
    INST *pc = xcon->pc;
    int opc = xo_opc(pc);
    int c;
    if (xo_fast_compare(xcon)) return 1;
    opdesc right, left;
    if (!exec_get_operand(&right, xcon, pc, 1, compare_lvalue(pc))) return 0;
    DVAL r = *right.dval;
    // Decided before the next decode. If the right operand was popped, r is the last holder of its
    // body, so each exit from here on has to release it.
    bool rpopped = xo_popped(xcon, &right);
    if (!xo_need(xcon, 1)) {
        if (rpopped) xo_release(&r);
        return 0;
    }
    if (!exec_get_stack_operand(&left, xcon, XSTKPTR_BAD, 0, 1)) {
        if (rpopped) xo_release(&r);
        return 0;
    }
    if (dval_bt_of(left.dval) != dval_bt_of(&r)) {
        if (rpopped) xo_release(&r);
        return xo_bad_operand(xcon);
    }
    // A count of 1 swaps the sides. With 3 on the stack and 5 as the operand, LESS tests 3 < 5 and
    // is true; swapped, it tests 5 < 3 and is false.
    c = xo_count(pc) == 1 ? dutl_compare(&r, left.dval) : dutl_compare(left.dval, &r);
    int v = compare_true(opc, c);
    // Values computed on the stack are dropped here; their bodies with them.
    if (rpopped) xo_release(&r);
    DVAL *top = xo_top(xcon->xstk);
    // This has to follow the comparison, because the left value may live in the top cell or be
    // reached through it. Overwriting the cell without this step would lose its body or leave a
    // stale tracked pointer.
    xo_clear_top(top);
    *top = xo_bool(v);
    exec_next(xcon);
    return 1;
}

int exec_op_not(XCON *xcon) {
    opdesc op;
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, 0)) return 0;
    // Integers are not accepted as truth values; the operand must already be a boolean.
    if (dval_bt_of(op.dval) != BT_BOOLEAN) return xo_bad_operand(xcon);
    DVAL res = xo_bool(dval_int_of(op.dval) == 0);
    if (!xstk_push(xcon->xstk, &res, 1)) return 0;
    exec_next(xcon);
    return 1;
}

int exec_op_init(XCON *xcon) {
    opdesc op;
    // Decoding as an lvalue lets an unset cell through, and that is the very case this instruction
    // has to report.
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, 1)) return 0;
    DVAL res = xo_bool(dval_is_init(op.dval));
    // The answer is taken first, because a popped operand's body is freed here and only the
    // boolean remains.
    if (xo_popped(xcon, &op)) xo_release(op.dval);
    if (!xstk_push(xcon->xstk, &res, 1)) return 0;
    exec_next(xcon);
    return 1;
}

// Opcodes that share a handler are told apart inside it by reading the opcode again. Adding one to
// a list below is therefore not enough: an arithmetic opcode with no case in int_arith or
// float_arith ends as an operand error.
void exec_register_stack_ops(void) {
    exec_set_handler(OPC_POP, exec_op_pop);
    exec_set_handler(OPC_PUSH, exec_op_push);
    exec_set_handler(OPC_IPUSH, exec_op_ipush);
    exec_set_handler(OPC_PPUSH, exec_op_ipush);
    exec_set_handler(OPC_FPUSH, exec_op_fpush);
    exec_set_handler(OPC_LPUSH, exec_op_fpush);
    exec_set_handler(OPC_CPUSH, exec_op_cpush);
    exec_set_handler(OPC_SPUSH, exec_op_spush);
    exec_set_handler(OPC_APUSH, exec_op_apush);
    exec_set_handler(OPC_RPUSH, exec_op_apush);
    const int arith[] = {OPC_ADD, OPC_NPADD, OPC_SUB, OPC_MUL, OPC_DIV, OPC_MOD, OPC_AND, OPC_OR, OPC_XOR};
    for (int o : arith) exec_set_handler(o, exec_op_arith);
    const int unary[] = {OPC_INC, OPC_PINC, OPC_DEC, OPC_PDEC, OPC_NEGATE, OPC_CMPL};
    for (int o : unary) exec_set_handler(o, exec_op_unary);
    exec_set_handler(OPC_FLOAT, exec_op_float);
    const int cmp[] = {OPC_LESS, OPC_GTR, OPC_LEQ, OPC_GEQ, OPC_EQUAL, OPC_NEQ};
    // compare_true answers 0 for an opcode it does not know, so a comparison added here without a
    // case there would yield false with no error.
    for (int o : cmp) exec_set_handler(o, exec_op_compare);
    exec_set_handler(OPC_NOT, exec_op_not);
    exec_set_handler(OPC_INIT, exec_op_init);
}
