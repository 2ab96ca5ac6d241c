// Assignment, cast, string joining and matching, text form, and the type
// name of generics.
#include <cstring>

#include "dstr.h"
#include "dutl.h"
#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "exec_ops.h"
#include "inst.h"
#include "omgr.h"
#include "regexp.h"
#include "trace.h"
#include "xstk.h"

// ---- assignment ----

static bool assignable(int bt) {
    return bt != BT_POINTER && bt != BT_BAD && bt <= BT_LAST;
}

int exec_op_assign(XCON *xcon) {
    if (xo_fast_assign(xcon)) return 1;
    opdesc dst;
    if (!exec_get_operand(&dst, xcon, xcon->pc, 1, 1)) return 0;
    return exec_assign_top(xcon, xo_target(xcon, &dst));
}

int exec_assign_top(XCON *xcon, DVAL *d) {
    int pass = xo_opc(xcon->pc) == OPC_PASSIGN;
    opdesc src;
    if (!xo_need(xcon, 1)) return 0;
    if (!exec_get_stack_operand(&src, xcon, XSTKPTR_BAD, 0, 0)) return 0;
    // The source is the top cell itself or the cell a pointer on top names.
    bool ontop = xo_is_top(xcon, &src);
    DVAL *s = ontop ? xo_top(xcon->xstk) : src.dval;
    int dbt = dval_bt_of(d), sbt = dval_bt_of(s);
    if (!assignable(dbt) || !assignable(sbt)) return xo_bad_operand(xcon);
    // A void cell (a local slot that SPUSH made) takes any type.
    if (dbt != sbt && dbt != BT_GENERIC && dbt != BT_VOID) {
        EMI(2, EMI_XO_ASSIGN_TYPE);
        return 0;
    }
    // PASSIGN of a value computed on the stack moves its body.
    int copy = pass && ontop ? 0 : 1;
    if (dbt == BT_VOID && d != s) {
        // The slot takes the source's type and a value of its own.
        MTXID mtx = exec_get_mtx(xcon);
        if (mtx == MTXID_BAD) return 0;
        DVAL v;
        v.tword = 0;
        if (!(copy ? dutl_copy(mtx, s, &v) : dutl_move(mtx, s, &v))) return 0;
        *d = v;
    } else if (d != s && !dutl_assign(d, s, copy)) {
        return 0;
    }
    if (pass) {
        DVAL *top = xo_top(xcon->xstk);
        if (dval_gbt_of(top) == BT_POINTER) exec_untrack_ptr(top);
        xcon->xstk->cells->numused--;
    }
    exec_next(xcon);
    return 1;
}

// ---- casts ----

int exec_op_cast(XCON *xcon) {
    INST *pc = xcon->pc;
    opdesc val;
    if (!xo_need(xcon, 1)) return 0;
    if (!exec_get_stack_operand(&val, xcon, XSTKPTR_BAD, 0, 0)) return 0;
    OSET *set = xcon->objset != nullptr ? xcon->objset : exec_get_objset();
    oseginx tinx = pc->operand;
    if (set == nullptr || oseg_inx2id(tinx) != OSID_DVAL) return xo_bad_operand(xcon);
    const DVAL *tmpl = (const DVAL *)omgr_getitem(set, xcon->objid, tinx);
    if (tmpl == nullptr) return xo_bad_operand(xcon);
    bool ontop = xo_is_top(xcon, &val);
    DVAL *v = ontop ? xo_top(xcon->xstk) : val.dval;
    if (!assignable(dval_bt_of(v))) return xo_bad_operand(xcon);
    if (xo_opc(pc) == OPC_TCAST) {
        // A generic counts as the type it holds.
        DVAL plain = *v;
        plain.tword &= ~DVAL_GENERIC_BIT;
        if (!dutl_sametype(&plain, tmpl)) return 0;
        exec_next(xcon);
        return 1;
    }
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    DVAL *r = dutl_cast(mtx, v, tmpl, ontop ? 0 : 1);
    if (r == nullptr) return 0;
    DVAL res = *r;
    DVAL *top = xo_top(xcon->xstk);
    // A body the conversion did not take over is dropped with the old value.
    int tbt = dval_bt_of(top);
    if (ontop && (tbt == BT_STRING || tbt == BT_BINARY) && dval_is_absp(top) && top->ptrval != nullptr &&
        (dval_bt_of(&res) != tbt || top->ptrval != res.ptrval))
        xo_release(top);
    if (dval_gbt_of(top) == BT_POINTER) exec_untrack_ptr(top);
    *top = res;
    exec_next(xcon);
    return 1;
}

// ---- strings ----

static bool is_set_string(const DVAL *c) {
    return dval_bt_of(c) == BT_STRING && dval_is_init(c) && dval_is_absp(c) && c->ptrval != nullptr;
}

// Frees the body of a popped string operand that only the handler holds.
static void drop_popped(XCON *xcon, opdesc *op, DVAL *copy) {
    if (xo_popped(xcon, op)) xo_release(copy);
}

// s = s .. x as CONCAT/1 frmK; PASSIGN frmK, with x on top and frmK a local
// string of this activation: x is appended to frmK's own text in place and
// dropped, and the PASSIGN is taken with it. 1 when done.
static int append_to_local(XCON *xcon, INST *pc) {
    if (exec_prof.on || xo_mode(pc) != 0x30 || pc->operand < 0 || !xo_in_code(xcon, pc + 1)) return 0;
    const INST *next = pc + 1;
    if (xo_opc(next) != OPC_PASSIGN || xo_mode(next) != 0x30 || next->operand != pc->operand ||
        exec_optab[OPC_PASSIGN] != exec_op_assign)
        return 0;
    OSEG *s = xcon->xstk->cells;
    DVAL *f = xo_frame_cell(xcon, pc, s), *t = xo_plain_top(s);
    if (f == nullptr || t == nullptr || f == t || dval_is_generic(f) || dval_is_generic(t) ||
        !is_set_string(f) || !is_set_string(t) || f->utlval != xcon->mtx || xcon->mtx == MTXID_BAD)
        return 0;
    const dstr *ts = (const dstr *)t->ptrval;
    dstr *b = dstr_append_raw(f->utlval, (dstr *)f->ptrval, dstr_text(ts), (size_t)dstr_length(ts));
    if (b == nullptr) return 0;
    f->ptrval = b;
    exec_popn(xcon->xstk, 1);
    xcon->pc = pc + 2;
    return 1;
}

int exec_op_concat(XCON *xcon) {
    INST *pc = xcon->pc;
    int rev = xo_count(pc) == 1;
    if (rev && append_to_local(xcon, pc)) return 1;
    opdesc right, left;
    if (!exec_get_operand(&right, xcon, pc, 1, 0)) return 0;
    DVAL r = *right.dval;
    if (!xo_need(xcon, 1) || !exec_get_stack_operand(&left, xcon, XSTKPTR_BAD, 0, 0)) {
        drop_popped(xcon, &right, &r);
        return 0;
    }
    if (!is_set_string(&r) || !is_set_string(left.dval)) {
        drop_popped(xcon, &right, &r);
        return xo_bad_operand(xcon);
    }
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) {
        drop_popped(xcon, &right, &r);
        return 0;
    }
    DVAL *top = xo_top(xcon->xstk);
    const dstr *ls = (const dstr *)left.dval->ptrval, *rs = (const dstr *)r.ptrval;
    DVAL res;
    if (xo_is_top(xcon, &left) && top->ptrval != rs) {
        // The top owns its text: the right text is added to it in place, in
        // front of it for the reversed form.
        dstr *tb = (dstr *)top->ptrval;
        dstr *b = rev ? dstr_prepend_raw(top->utlval, tb, dstr_text(rs), (size_t)dstr_length(rs))
                      : dstr_append_raw(top->utlval, tb, dstr_text(rs), (size_t)dstr_length(rs));
        if (b == nullptr) {
            drop_popped(xcon, &right, &r);
            return 0;
        }
        top->ptrval = b;
        drop_popped(xcon, &right, &r);
        exec_next(xcon);
        return 1;
    }
    const dstr *first = rev ? rs : ls, *second = rev ? ls : rs;
    dstr *b = dstr_join(mtx, dstr_text(first), (size_t)dstr_length(first), dstr_text(second),
                        (size_t)dstr_length(second));
    if (b == nullptr) {
        drop_popped(xcon, &right, &r);
        return 0;
    }
    res = xo_body(BT_STRING, mtx, b);
    drop_popped(xcon, &right, &r);
    top = xo_top(xcon->xstk);
    xo_clear_top(top);
    *top = res;
    exec_next(xcon);
    return 1;
}

int exec_op_match(XCON *xcon) {
    INST *pc = xcon->pc;
    int rev = xo_count(pc) == 1;
    opdesc right, left;
    if (!exec_get_operand(&right, xcon, pc, 1, 0)) return 0;
    DVAL r = *right.dval;
    int ok = 0, v = 0;
    if (xo_need(xcon, 1) && exec_get_stack_operand(&left, xcon, XSTKPTR_BAD, 0, 0)) {
        if (!is_set_string(&r) || !is_set_string(left.dval)) {
            xo_bad_operand(xcon);
        } else {
            MTXID mtx = exec_get_mtx(xcon);
            if (mtx != MTXID_BAD) {
                const char *pattern = dstr_text((const dstr *)(rev ? left.dval : &r)->ptrval);
                const char *subject = dstr_text((const dstr *)(rev ? &r : left.dval)->ptrval);
                // A pattern that does not compile fails the instruction.
                REGEXP *prog = regcomp(mtx, pattern);
                if (prog != nullptr) {
                    v = regexec(prog, subject);
                    mtx_free(mtx, prog);
                    ok = 1;
                }
            }
        }
    }
    drop_popped(xcon, &right, &r);
    if (!ok) return 0;
    DVAL *top = xo_top(xcon->xstk);
    xo_clear_top(top);
    *top = xo_bool(v);
    exec_next(xcon);
    return 1;
}

int exec_op_2asc(XCON *xcon) {
    opdesc op;
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, 0)) return 0;
    DVAL v = *op.dval;
    bool popped = xo_popped(xcon, &op);
    MTXID mtx = exec_get_mtx(xcon);
    dstr *t = nullptr;
    if (mtx != MTXID_BAD) {
        if (!assignable(dval_bt_of(&v)))
            xo_bad_operand(xcon);
        else
            t = dutl_dval2asc(mtx, nullptr, &v);
    }
    if (popped) xo_release(&v);
    if (t == nullptr) return 0;
    DVAL res = xo_body(BT_STRING, mtx, t);
    if (!xo_push_result(xcon, &res)) return 0;
    exec_next(xcon);
    return 1;
}

int exec_op_generic(XCON *xcon) {
    INST *pc = xcon->pc;
    // A generic that holds nothing yet is named "void" (no lookup inserts).
    int lvalue = (xo_mode(pc) & AMM_INX) ? 0 : 1;
    opdesc op;
    if (!exec_get_operand(&op, xcon, pc, 1, lvalue)) return 0;
    DVAL v = *op.dval;
    bool popped = xo_popped(xcon, &op);
    MTXID mtx = exec_get_mtx(xcon);
    dstr *t = nullptr;
    if (mtx != MTXID_BAD) {
        if (!assignable(dval_bt_of(&v))) {
            xo_bad_operand(xcon);
        } else {
            const char *name = dutl_typename(&v);
            t = dstr_create(mtx, name ? name : "void", 0);
        }
    }
    if (popped) xo_release(&v);
    if (t == nullptr) return 0;
    DVAL res = xo_body(BT_STRING, mtx, t);
    if (!xo_push_result(xcon, &res)) return 0;
    exec_next(xcon);
    return 1;
}

void exec_register_assign_ops(void) {
    exec_set_handler(OPC_ASSIGN, exec_op_assign);
    exec_set_handler(OPC_PASSIGN, exec_op_assign);
    exec_set_handler(OPC_CAST, exec_op_cast);
    exec_set_handler(OPC_TCAST, exec_op_cast);
    exec_set_handler(OPC_CONCAT, exec_op_concat);
    exec_set_handler(OPC_MATCH, exec_op_match);
    exec_set_handler(OPC_2ASC, exec_op_2asc);
    exec_set_handler(OPC_GENERIC, exec_op_generic);
}
