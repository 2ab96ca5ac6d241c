// Array and table methods, composites made from stack cells, and jumps.
#include <cstring>

#include "cpst.h"
#include "dary.h"
#include "dstr.h"
#include "dutl.h"
#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "exec_ops.h"
#include "inst.h"
#include "tabl.h"
#include "trace.h"
#include "xstk.h"

// Argument i (from 1) of n lies at depth n - i below the top; a pointer cell
// is followed once.
static DVAL *arg_of(XCON *xcon, int n, int i) { return exec_deref(xcon, xo_peek(xcon->xstk, n - i)); }

static int int_arg(XCON *xcon, int n, int i, int32_t *out) {
    DVAL *c = arg_of(xcon, n, i);
    if (dval_bt_of(c) != BT_INTEGER) return xo_bad_operand(xcon);
    *out = dval_int_of(c);
    return 1;
}

// A value argument that must be set.
static DVAL *set_arg(XCON *xcon, int n, int i, int msg) {
    DVAL *c = arg_of(xcon, n, i);
    int bt = dval_bt_of(c);
    if (bt == BT_POINTER || bt == BT_BAD || bt > BT_LAST) {
        xo_bad_operand(xcon);
        return nullptr;
    }
    if (!dval_is_init(c)) {
        EMI(2, msg);
        return nullptr;
    }
    return c;
}

// A value argument that may be unset (it is copied as it is).
static DVAL *any_arg(XCON *xcon, int n, int i) {
    DVAL *c = arg_of(xcon, n, i);
    int bt = dval_bt_of(c);
    if (bt == BT_POINTER || bt == BT_BAD || bt > BT_LAST) {
        xo_bad_operand(xcon);
        return nullptr;
    }
    return c;
}

// ---- arrays ----

struct METHSPEC {
    int id;
    int nargs;
    int unset_ok;  // the receiver may be unset
};

static const METHSPEC array_meths[] = {
    {12, 1, 0}, {13, 1, 1}, {14, 0, 0}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 2, 1},
    {19, 1, 0}, {20, 0, 0}, {21, 1, 1}, {22, 0, 1}, {23, 0, 0}, {148, 1, 1},
};

static const METHSPEC table_meths[] = {
    {6, 1, 0},  {146, 0, 0}, {17, 0, 1}, {24, 1, 0}, {25, 1, 1}, {26, 0, 1},
    {27, 1, 1}, {28, 0, 1},  {29, 0, 1}, {30, 0, 1}, {147, 1, 1},
};

static const METHSPEC *find_row(const METHSPEC *t, size_t n, int id) {
    for (size_t i = 0; i < n; i++)
        if (t[i].id == id) return &t[i];
    return nullptr;
}

// The common end of an array or table method: pops the arguments, pushes or
// drops the result, ends the trace and advances the pc.
static int finish_method(XCON *xcon, XO_MTRACE &tr, DVAL *recv, int n, int has, int keep, DVAL *res) {
    xo_mtrace_return(&tr, xcon, recv);
    exec_popn(xcon->xstk, n);
    int pushed = 0;
    if (has) {
        if (keep) {
            if (!xo_push_result(xcon, res)) return 0;
            pushed = 1;
        } else {
            xo_release(res);
        }
    }
    xo_mtrace_end(&tr, xcon, pushed);
    exec_next(xcon);
    return 1;
}

static int array_method(XCON *xcon, XO_MTRACE &tr, int id, int keep, int n, DVAL *recv) {
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    DVAL res = xo_int(0);
    int has = 1, ok = 1;
    int32_t a = 0;
    switch (id) {
    case 12: {
        DVAL *sep = set_arg(xcon, n, 1, EMI_XO_UNSET_DATA);
        if (sep == nullptr) return 0;
        if (dval_bt_of(sep) != BT_STRING) return xo_bad_operand(xcon);
        ok = dary_join(mtx, recv, dstr_text((const dstr *)sep->ptrval), &res);
        break;
    }
    case 13:
    case 21: {
        DVAL *v = any_arg(xcon, n, 1);
        if (v == nullptr) return 0;
        int at = id == 13 ? dary_size(recv) : 0;
        ok = dary_insert(recv, at, v);
        res = xo_int(at);
        break;
    }
    case 14:
    case 19:
    case 20: {
        int at = 0;
        if (id == 14) at = dary_size(recv) - 1;
        if (id == 19 && !int_arg(xcon, n, 1, &a)) return 0;
        if (id == 19) at = a;
        res.tword = 0;
        ok = dary_remove(mtx, recv, at, &res);
        break;
    }
    case 15: res = xo_int(dary_size(recv)); break;
    case 16: res = xo_int(0); break;
    case 17: res = xo_int(dary_size(recv) - 1); break;
    case 18: {
        if (!int_arg(xcon, n, 1, &a)) return 0;
        DVAL *v = any_arg(xcon, n, 2);
        if (v == nullptr) return 0;
        ok = dary_insert(recv, a, v);
        res = xo_int(a);
        break;
    }
    case 22:
        has = 0;
        ok = dary_clear(recv);
        break;
    case 23:
        // The sorted receiver is the result: nothing is pushed.
        has = 0;
        ok = dary_sort(recv);
        break;
    case 148: {
        DVAL *src = set_arg(xcon, n, 1, EMI_ARY_UNSET_DATA);
        if (src == nullptr) return 0;
        if (dval_bt_of(src) != BT_ARRAY) return xo_bad_operand(xcon);
        has = 0;
        ok = dary_append(src, recv);
        break;
    }
    }
    if (!ok) return 0;
    return finish_method(xcon, tr, recv, n, has, keep, &res);
}

// Runs one array or table method with its call traced when tracing is on.
typedef int (*METHFN)(XCON *, XO_MTRACE &, int, int, int, DVAL *);

static int run_method(XCON *xcon, int bt, const METHSPEC *table, size_t count, int keepopc, METHFN fn) {
    INST *pc = xcon->pc;
    int id = xo_count(pc);
    int keep = xo_opc(pc) == keepopc;
    const METHSPEC *row = find_row(table, count, id);
    if (row == nullptr) return xo_bad_operand(xcon);
    opdesc op;
    if (!exec_get_operand(&op, xcon, pc, 1, row->unset_ok)) return 0;
    DVAL *recv = xo_target(xcon, &op);
    if (dval_bt_of(recv) != bt) return xo_bad_operand(xcon);
    int n = row->nargs;
    // Table id 146 reads its argument, which stays on the stack.
    if (!xo_need(xcon, bt == BT_TABLE && id == 146 ? 1 : n)) return 0;
    XO_MTRACE tr;
    xo_mtrace_call(&tr, xcon, bt, id, recv);
    int ok = fn(xcon, tr, id, keep, n, recv);
    if (!ok && tr.on) exec_trace_abandon();
    return ok;
}

int exec_op_array(XCON *xcon) {
    return run_method(xcon, BT_ARRAY, array_meths, sizeof array_meths / sizeof array_meths[0], OPC_ARRAY,
                      array_method);
}

// ---- tables ----

// An unset value of the table's value type (what TABLE delete gives for an
// absent key).
static DVAL unset_value(DVAL *table) {
    DVAL v;
    v.tword = (uint32_t)BT_VOID << DVAL_TYPE_SHIFT;
    v.utlval = MTXID_BAD;
    v.ival = 0;
    DVAL *kt = nullptr, *vt = nullptr;
    if (tabl_templates(table, &kt, &vt) && vt != nullptr && dval_gbt_of(vt) != BT_COMP) {
        // The template cell as it is, unset (array and table templates keep
        // their element templates).
        v = *vt;
        v.tword &= ~DVAL_INIT_BIT;
        int bt = dval_bt_of(&v);
        if (bt != BT_ARRAY && bt != BT_TABLE) {
            v.tword &= ~DVAL_FLAGS_MASK;
            v.ival = 0;
        }
    }
    return v;
}

static int table_method(XCON *xcon, XO_MTRACE &tr, int id, int keep, int n, DVAL *recv) {
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    DVAL res = xo_int(0);
    int has = 1, ok = 1;
    int32_t a = 0;
    switch (id) {
    case 6:
    case 146:
        if (!int_arg(xcon, 1, 1, &a)) return 0;
        if (keep) {
            res.tword = 0;
            ok = tabl_key_at(mtx, recv, a, &res);
        } else {
            has = 0;
        }
        break;
    case 17: res = xo_int(tabl_count(recv) - 1); break;
    case 24: {
        DVAL *key = set_arg(xcon, n, 1, EMI_XO_UNSET_DATA);
        if (key == nullptr) return 0;
        res = unset_value(recv);
        ok = tabl_delete(mtx, recv, key, &res);
        if (ok && !keep) {
            xo_release(&res);
            has = 0;
        }
        break;
    }
    case 25: {
        DVAL *key = set_arg(xcon, n, 1, EMI_XO_UNSET_DATA);
        if (key == nullptr) return 0;
        res = xo_bool(tabl_exists(recv, key));
        break;
    }
    case 26:
        has = 0;
        ok = tabl_clear(recv);
        break;
    case 27: {
        DVAL *v = any_arg(xcon, n, 1);
        if (v == nullptr) return 0;
        has = 0;
        ok = tabl_set_default(recv, v);
        break;
    }
    case 28:
    case 29:
        res.tword = 0;
        ok = tabl_keys_values(id == 28, mtx, recv, &res);
        break;
    case 30: res = xo_int(tabl_count(recv)); break;
    case 147:
        if (!int_arg(xcon, n, 1, &a)) return 0;
        has = 0;
        ok = tabl_set_max(recv, a);
        break;
    }
    if (!ok) return 0;
    return finish_method(xcon, tr, recv, n, has, keep, &res);
}

int exec_op_table(XCON *xcon) {
    return run_method(xcon, BT_TABLE, table_meths, sizeof table_meths / sizeof table_meths[0], OPC_TABLE,
                      table_method);
}

// ---- composites ----

int exec_op_mkcomp(XCON *xcon) {
    INST *pc = xcon->pc;
    int32_t n = pc->operand;
    // At least the size cell; at most the largest composite.
    if (n < 1 || n > CPST_MAX_CELLS) return xo_bad_operand(xcon);
    if (!xo_need(xcon, n + 1)) return 0;
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    XSTK *x = xcon->xstk;
    int size = xo_size(x);
    DVAL *lower = xo_cells(x) + (size - 1 - n);
    DVAL head;
    head.tword = ((uint32_t)BT_COMP << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    head.utlval = mtx;
    DVAL count = xo_int(n);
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
    case 0: jump = true; break;
    case 1:
    case 2:
    case 3:
    case 4: {
        if (!xo_need(xcon, 1)) return 0;
        DVAL *t = exec_deref(xcon, xo_top(x));
        if (dval_bt_of(t) != BT_BOOLEAN) return xo_bad_operand(xcon);
        bool v = dval_int_of(t) != 0;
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
        exec_popn(x, 1);
        break;
    }
    case 6: {
        if (!xo_need(xcon, 3)) return 0;
        DVAL *t = exec_deref(xcon, xo_top(x));
        DVAL *step = xo_peek(x, 1);
        DVAL *limit = xo_peek(x, 2);
        int r = dutl_compare(t, limit);
        bool up = dval_bt_of(t) == BT_FLOAT ? dval_float_of(step) > 0.0f : dval_int_of(step) > 0;
        jump = up ? r != 1 : r != -1;
        break;
    }
    default: return xo_bad_operand(xcon);
    }
    if (jump)
        xcon->pc += pc->operand;
    else
        exec_next(xcon);
    return 1;
}

void exec_register_array_ops(void) {
    exec_set_handler(OPC_ARRAY, exec_op_array);
    exec_set_handler(OPC_PARRAY, exec_op_array);
    exec_set_handler(OPC_TABLE, exec_op_table);
    exec_set_handler(OPC_PTABLE, exec_op_table);
    exec_set_handler(OPC_MKCOMP, exec_op_mkcomp);
    exec_set_handler(OPC_JUMP, exec_op_jump);
}
