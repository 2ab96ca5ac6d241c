// Assignment, cast, string joining and matching, text form, and the built-in
// methods of strings, binaries and generics.
#include <cstring>

#include "bnry.h"
#include "dary.h"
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

static bool assignable(int bt) { return bt != BT_POINTER && bt != BT_BAD && bt <= BT_LAST; }

int exec_op_assign(XCON *xcon) {
    INST *pc = xcon->pc;
    int pass = xo_opc(pc) == OPC_PASSIGN;
    if (xo_fast_assign(xcon)) return 1;
    opdesc dst, src;
    if (!exec_get_operand(&dst, xcon, pc, 1, 1)) return 0;
    DVAL *d = xo_target(xcon, &dst);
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

// Frees the body of a popped string operand that only the handler holds.
static void drop_popped(XCON *xcon, opdesc *op, DVAL *copy) {
    if (xo_popped(xcon, op)) xo_release(copy);
}

static bool is_set_string(const DVAL *c) {
    return dval_bt_of(c) == BT_STRING && dval_is_init(c) && dval_is_absp(c) && c->ptrval != nullptr;
}

int exec_op_concat(XCON *xcon) {
    INST *pc = xcon->pc;
    int rev = xo_count(pc) == 1;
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
    if (!rev && xo_is_top(xcon, &left) && top->ptrval != rs) {
        // The top owns its text: the right text is appended to it in place.
        dstr *b = dstr_append_raw(top->utlval, (dstr *)top->ptrval, dstr_text(rs), (size_t)dstr_length(rs));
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
    unsigned need = (unsigned)dstr_length(first) + (unsigned)dstr_length(second) + 1;
    dstr *b = dstr_create(mtx, nullptr, (int)need - 1);
    if (b != nullptr) b = dstr_append_raw(mtx, b, dstr_text(first), (size_t)dstr_length(first));
    if (b != nullptr) b = dstr_append_raw(mtx, b, dstr_text(second), (size_t)dstr_length(second));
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

// ---- string methods ----

// Argument i (from 1) of n lies at depth n - i below the top.
static DVAL *arg_cell(XCON *xcon, int n, int i) { return xo_peek(xcon->xstk, n - i); }

// An integer or boolean argument as it lies (a pointer is followed).
static int int_arg(XCON *xcon, int n, int i, int bt, int32_t *out) {
    DVAL *c = exec_deref(xcon, arg_cell(xcon, n, i));
    if (dval_bt_of(c) != bt) return xo_bad_operand(xcon);
    *out = dval_int_of(c);
    return 1;
}

// A string argument (read through a pointer); it must be set.
static int str_arg(XCON *xcon, int n, int i, const char **out) {
    DVAL *c = exec_deref(xcon, arg_cell(xcon, n, i));
    if (dval_bt_of(c) != BT_STRING) return xo_bad_operand(xcon);
    if (!dval_is_init(c) || c->ptrval == nullptr) {
        EMI(2, EMI_XO_UNSET_DATA);
        return 0;
    }
    *out = dstr_text((const dstr *)c->ptrval);
    return 1;
}

// Length of a UTF-8 sequence starting with byte b (1 for a stray byte).
static int utf8_len(unsigned char b) {
    if (b >= 0xF0 && b <= 0xF4) return 4;
    if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    return 1;
}

// Byte offsets of the characters of a text: characters are UTF-8 sequences; a
// malformed or cut sequence counts as one character per byte.
static int utf8_next(const unsigned char *t, int len, int at) {
    int k = utf8_len(t[at]);
    if (k == 1 || at + k > len) return at + 1;
    for (int j = 1; j < k; j++)
        if ((t[at + j] & 0xC0) != 0x80) return at + 1;
    return at + k;
}

static int utf8_count(const char *text, int len) {
    const unsigned char *t = (const unsigned char *)text;
    int n = 0;
    for (int at = 0; at < len; at = utf8_next(t, len, at)) n++;
    return n;
}

// Byte offset of character number c (clipped to the length).
static int utf8_offset(const char *text, int len, int c) {
    const unsigned char *t = (const unsigned char *)text;
    int at = 0;
    while (c-- > 0 && at < len) at = utf8_next(t, len, at);
    return at;
}

static int string_args(int id) {
    switch (id) {
    case 1: case 2: case 10: case 203: return 2;
    case 3: case 4: case 6: case 7: case 8: case 9: case 11: return 1;
    case 5: return 3;
    case 0: case 34: case 160: case 201: case 202: return 0;
    }
    return -1;
}

int exec_op_string(XCON *xcon) {
    INST *pc = xcon->pc;
    int id = xo_count(pc);
    int keep = xo_opc(pc) == OPC_STRING;
    int nargs = string_args(id);
    if (nargs < 0) return xo_bad_operand(xcon);
    opdesc op;
    if (!exec_get_operand(&op, xcon, pc, 1, 0)) return 0;
    DVAL *recv = xo_target(xcon, &op);
    if (!is_set_string(recv)) return xo_bad_operand(xcon);
    if (!xo_need(xcon, nargs)) return 0;
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    dstr *body = (dstr *)recv->ptrval;
    bool popped = xo_popped(xcon, &op);
    DVAL res;
    res.tword = 0;
    res.utlval = MTXID_BAD;
    res.ival = 0;
    int has = 1, ok = 1;
    int32_t a = 0, b = 0, c = 0;
    const char *sa = nullptr, *sb = nullptr;
    switch (id) {
    case 0: res = xo_int(dstr_length(body)); break;
    case 1:
    case 3: {
        if (!int_arg(xcon, nargs, 1, BT_INTEGER, &a)) return 0;
        if (id == 1 && !int_arg(xcon, nargs, 2, BT_INTEGER, &b)) return 0;
        dstr *s = dstr_substr(mtx, body, a, id == 1 ? b : -1);
        if (s == nullptr) return 0;
        res = xo_body(BT_STRING, mtx, s);
        break;
    }
    case 2:
    case 10: {
        if (!int_arg(xcon, nargs, 2, BT_BOOLEAN, &b) || !str_arg(xcon, nargs, 1, &sa)) return 0;
        if (id == 2)
            ok = dstr_parse(mtx, body, sa, b, &res);
        else
            ok = dstr_extract(mtx, body, sa, b, &res);
        break;
    }
    case 4: {
        if (!str_arg(xcon, nargs, 1, &sa)) return 0;
        dstr_strip_suffix(body, sa, 0);
        dstr *s = dstr_dup(mtx, body);
        if (s == nullptr) return 0;
        res = xo_body(BT_STRING, mtx, s);
        break;
    }
    case 5: {
        if (!int_arg(xcon, nargs, 3, BT_BOOLEAN, &c) || !str_arg(xcon, nargs, 2, &sb) ||
            !str_arg(xcon, nargs, 1, &sa))
            return 0;
        // The new text takes the receiver's place, in the receiver's context.
        MTXID owner = recv->utlval;
        DVAL nv;
        nv.tword = 0;
        if (!dstr_replace(owner, body, sa, sb, c, &nv)) return 0;
        dstr *copy = dstr_dup(mtx, (const dstr *)nv.ptrval);
        if (copy == nullptr) {
            dstr_free(owner, (dstr *)nv.ptrval);
            return 0;
        }
        dstr_free(owner, body);
        recv->ptrval = nv.ptrval;
        res = xo_body(BT_STRING, mtx, copy);
        break;
    }
    case 6:
    case 7:
        if (!str_arg(xcon, nargs, 1, &sa)) return 0;
        ok = dstr_index(mtx, body, sa, &res, id == 7);
        break;
    case 8:
    case 9:
        if (!str_arg(xcon, nargs, 1, &sa)) return 0;
        ok = dstr_regindex(mtx, body, sa, &res, id == 9);
        break;
    case 11:
        if (!str_arg(xcon, nargs, 1, &sa)) return 0;
        ok = dstr_split(mtx, body, sa, &res);
        break;
    case 34: {
        DVAL v;
        v.tword = 0;
        const char *text = dstr_text(body);
        const char *end = text + dstr_length(body);
        const char *after = dutl_asc2dval_n(mtx, text, end, &v);
        if (after == nullptr) return 0;
        while (after < end && (*after == ' ' || *after == '\t' || *after == '\n' || *after == '\r')) after++;
        if (after != end) {
            // Text after the value: the receiver is not one text form.
            xo_release(&v);
            EMI(2, EMI_DVAL_BAD_TEXT);
            return 0;
        }
        v.tword |= DVAL_GENERIC_BIT;
        res = v;
        break;
    }
    case 160: {
        bnry *bn = bnry_from_hex(mtx, body);
        if (bn == nullptr) return 0;
        res = xo_body(BT_BINARY, mtx, bn);
        break;
    }
    case 201: res = xo_int(utf8_count(dstr_text(body), dstr_length(body))); break;
    case 202:
        // The active code page is UTF-8: its length is the byte length.
        res = xo_int(dstr_length(body));
        break;
    case 203: {
        if (!int_arg(xcon, nargs, 1, BT_INTEGER, &a) || !int_arg(xcon, nargs, 2, BT_INTEGER, &b)) return 0;
        const char *t = dstr_text(body);
        int len = dstr_length(body);
        int from = utf8_offset(t, len, a < 0 ? 0 : a);
        int to = b == -1 ? len : b < 1 ? from : from + (utf8_offset(t + from, len - from, b));
        dstr *s = dstr_create(mtx, nullptr, to - from);
        if (s != nullptr) s = dstr_append_raw(mtx, s, t + from, (size_t)(to - from));
        if (s == nullptr) return 0;
        res = xo_body(BT_STRING, mtx, s);
        break;
    }
    default: has = 0;
    }
    if (!ok) return 0;
    exec_popn(xcon->xstk, nargs);
    // A receiver computed on the stack is dropped with its text.
    if (popped) xo_release(recv);
    if (has) {
        if (keep) {
            if (!xo_push_result(xcon, &res)) return 0;
        } else {
            xo_release(&res);
        }
    }
    exec_next(xcon);
    return 1;
}

// ---- binary methods ----

static int binary_args(int id) {
    switch (id) {
    case 0: case 159: return 0;
    case 148: return 1;
    case 161: return 2;
    }
    return -1;
}

int exec_op_binary(XCON *xcon) {
    INST *pc = xcon->pc;
    int id = xo_count(pc);
    int keep = xo_opc(pc) == OPC_BINARY;
    int nargs = binary_args(id);
    if (nargs < 0) return xo_bad_operand(xcon);
    opdesc op;
    if (!exec_get_operand(&op, xcon, pc, 1, 0)) return 0;
    DVAL *recv = xo_target(xcon, &op);
    if (dval_bt_of(recv) != BT_BINARY || !dval_is_absp(recv) || recv->ptrval == nullptr) return xo_bad_operand(xcon);
    if (!xo_need(xcon, nargs)) return 0;
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    DVAL res = xo_int(0);
    switch (id) {
    case 0: res = xo_int(bnry_length((const bnry *)recv->ptrval)); break;
    case 148: {
        DVAL *a = exec_deref(xcon, arg_cell(xcon, 1, 1));
        if (dval_bt_of(a) != BT_BINARY) return xo_bad_operand(xcon);
        // An unset argument appends nothing.
        if (dval_is_init(a) && a->ptrval != nullptr && !bnry_concat(recv, a)) return 0;
        if (keep) {
            bnry *copy = bnry_dup(mtx, (const bnry *)recv->ptrval);
            if (copy == nullptr) return 0;
            res = xo_body(BT_BINARY, mtx, copy);
        }
        break;
    }
    case 159: {
        dstr *t = bnry_hex(mtx, nullptr, recv);
        if (t == nullptr) return 0;
        res = xo_body(BT_STRING, mtx, t);
        break;
    }
    default: {
        int32_t a = 0, b = 0;
        if (!int_arg(xcon, 2, 1, BT_INTEGER, &a) || !int_arg(xcon, 2, 2, BT_INTEGER, &b)) return 0;
        // A negative start counts from the first byte.
        bnry *s = bnry_substr(mtx, (const bnry *)recv->ptrval, a < 0 ? 0 : a, b);
        if (s == nullptr) return 0;
        res = xo_body(BT_BINARY, mtx, s);
        break;
    }
    }
    exec_popn(xcon->xstk, nargs);
    if (keep) {
        if (!xo_push_result(xcon, &res)) return 0;
    } else if (id != 148) {
        xo_release(&res);
    }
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
    exec_set_handler(OPC_STRING, exec_op_string);
    exec_set_handler(OPC_PSTRING, exec_op_string);
    exec_set_handler(OPC_BINARY, exec_op_binary);
    exec_set_handler(OPC_PBINARY, exec_op_binary);
    exec_set_handler(OPC_GENERIC, exec_op_generic);
}
