// Composites made from stack cells, and jumps. The array and table methods
// are in exec_meth_array.cpp.
#include <cstring>

#include "cpst.h"
#include "dutl.h"
#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "exec_ops.h"
#include "inst.h"
#include "xstk.h"

// ---- composites ----

int exec_op_mkcomp(XCON *xcon) {
    INST *pc = xcon->pc;
    int32_t n = pc->operand;
    // At least the size cell; at most the largest composite.
    if (n < 1 || n > CPST_MAX_CELLS) return xo_bad_operand(xcon);
    // The stack must already hold n + 1 cells: two placeholders for the head and the size, then n
    // - 1 members.
    if (!xo_need(xcon, n + 1)) return 0;
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    XSTK *x = xcon->xstk;
    int size = xo_size(x);
    // With size 10 and n 3, this is cell 6: 6 takes the head, 7 the size, and 8 and 9 hold
    // members.
    DVAL *lower = xo_cells(x) + (size - 1 - n);
    DVAL head;
    head.tword = ((uint32_t)BT_COMP << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    head.utlval = mtx;
    DVAL count = xo_int(n);
    // This form builds in place: ival 1 puts the body one cell above the head, and all n + 1 cells
    // stay on the stack.
    if (xo_count(pc) == 1) {
        head.tword |= DVAL_RELP_BIT;
        head.ival = 1;
        lower[0] = head;
        lower[1] = count;
    } else {
        DVAL *body = (DVAL *)mtx_alloc(mtx, (unsigned)((size_t)n * sizeof(DVAL)));
        if (body == nullptr) {
            EMI(2, EMI_XO_NO_SWAP);
            return 0;
        }
        body[0] = count;
        // A shallow copy: bodies the members name now belong to the composite, so the stack cells
        // are dropped below without releasing them.
        if (n > 1) memcpy(body + 1, lower + 2, (size_t)(n - 1) * sizeof(DVAL));
        head.tword |= DVAL_ABSP_BIT;
        head.ptrval = body;
        x->cells->numused -= n + 1;
        if (!xstk_push(x, &head, 1)) return 0;
    }
    exec_next(xcon);
    return 1;
}

// ---- jumps ----

int exec_op_jump(XCON *xcon) {
    INST *pc = xcon->pc;
    if (xo_fast_jump(xcon)) return 1;
    if (inst_adm_type(xo_mode(pc)) != AMT_RELATIVE) return xo_bad_operand(xcon);
    int cond = xo_count(pc);
    XSTK *x = xcon->xstk;
    bool jump = false;
    switch (cond) {
        case 0:
            jump = true;
            break;
        case 1:
        case 2:
        case 3:
        case 4: {
            if (!xo_need(xcon, 1)) return 0;
            DVAL *t = exec_deref(xcon, xo_top(x));
            if (dval_bt_of(t) != BT_BOOLEAN) return xo_bad_operand(xcon);
            bool v = dval_int_of(t) != 0;
            // 1 and 3 jump on true, 2 and 4 on false.
            jump = (cond == 1 || cond == 3) ? v : !v;
            // Conditions 3 and 4 keep the value that makes them jump.
            if (cond <= 2 || !jump) exec_popn(x, 1);
            break;
        }
        case 5:
        case 7: {
            if (!xo_need(xcon, 2)) return 0;
            DVAL *t = exec_deref(xcon, xo_top(x));
            DVAL *b = exec_deref(xcon, xo_peek(x, 1));
            int r = dutl_compare(t, b);
            jump = cond == 5 ? r == 0 : r != 0;
            // Only the top goes; the cell it was compared with stays for a following test.
            exec_popn(x, 1);
            break;
        }
        case 6: {
            if (!xo_need(xcon, 3)) return 0;
            DVAL *t = exec_deref(xcon, xo_top(x));
            DVAL *step = xo_peek(x, 1);
            DVAL *limit = xo_peek(x, 2);
            int r = dutl_compare(t, limit);
            // The step is read in the counter's type, and a zero step counts as downward.
            bool up = dval_bt_of(t) == BT_FLOAT ? dval_float_of(step) > 0.0f : dval_int_of(step) > 0;
            // Equal compares as 0, so the limit itself still jumps in both directions. All three
            // cells stay for the next round.
            jump = up ? r != 1 : r != -1;
            break;
        }
        default:
            return xo_bad_operand(xcon);
    }
    // The offset counts from this instruction: -2 lands two before the jump.
    if (jump)
        xcon->pc += pc->operand;
    else
        exec_next(xcon);
    return 1;
}

// Binds just these two opcodes; exec_register_method_ops binds OPC_ARRAY and OPC_TABLE.
void exec_register_array_ops(void) {
    exec_set_handler(OPC_MKCOMP, exec_op_mkcomp);
    exec_set_handler(OPC_JUMP, exec_op_jump);
}
