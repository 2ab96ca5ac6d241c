// Pre-decoded instructions: for a code segment that passed the load-time
// check, one record per instruction with its operands decoded once (frame
// offsets, immediates, operators with their reversal applied, jump targets as
// indexes) and the loop's fused groups marked at their first instruction. The
// records run the same shapes as the dispatch loop's in-place paths, under the
// same conditions; whatever a record does not cover, or a check at run time
// refuses, goes back to the loop's general step at that instruction. A jump
// into the middle of a group lands on that instruction's own record.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ccalls_plain.h"
#include "dary.h"
#include "dstr.h"
#include "exec_ops.h"
#include "oseg.h"

namespace {

// Record kinds; the arithmetic and comparison kinds are one per operator,
// added to their group's first kind.
enum : uint8_t {
    K_PLAIN = 0,  // the general step
    K_PUSH_F,     // PUSH frm a
    K_PUSH_I,     // PUSH #a of scalar type d
    K_PUSH_ELEM,  // PUSH @array+INX of module data
    K_APUSH,      // PARRAY/13 (push) onto module data
    K_PUSH_FE,    // PUSH frm a; PUSH @array+INX (b) of module data
    K_JMP,        // JUMP @to
    K_JC,         // JUMP/1 or /2 @to on a boolean on top
    K_LOOP6,      // JUMP/6 @to: the counting loop's test
    K_INC,        // INC, DEC frm a by d, the new value pushed
    K_INCJ,       // the same followed by JUMP @to
    K_PINC,       // PINC, PDEC frm a by d
    K_PINCJ,      // the same followed by JUMP @to
    K_STEP6,      // PINC or PDEC followed by JUMP to the counting loop's test at b (to: its target)
    K_ASSIGN,     // ASSIGN or PASSIGN frm a
    K_CCALL,      // CCALL or PCCALL of a LINK element (a, b: the element once found)
    K_CALL,       // FCALL (flag) or PFCALL with d arguments of a function in the same code at to
    K_LCALL,      // FCALL (flag) or PFCALL with d arguments through a LINK element (a, b: as K_CCALL's)
    K_RET_F,      // FRET frm a
    K_RET_S,      // FRET stk0
    K_RET_I,      // FRET #a of scalar type d
    K_RET_V,      // FRET without a result
    K_PF_CCALL,   // PUSH frm a followed by a K_CCALL with arguments
    K_PI_CCALL,   // PUSH #a of scalar type d followed by a K_CCALL with arguments
    K_CAST_S,     // CAST @a (a string template) of a set integer on top; flag 1 or 2: CONCAT/1 or
                  // another CONCAT of the module cell b follows
    K_CONCAT_K,   // CONCAT @a of a module cell to a string on top (flag: CONCAT/1, the cell first)
    K_AR_F,       // <arith> frm b on the top cell
    K_AR_I = K_AR_F + A_COUNT,    // <arith> #b on the top cell
    K_AR_S = K_AR_I + A_COUNT,    // <arith> stk0
    K_FA_FF = K_AR_S + A_COUNT,   // PUSH frm a; <arith> frm b; PASSIGN frm a
    K_FA_FI = K_FA_FF + A_COUNT,  // PUSH frm a; <arith> #b; PASSIGN frm a
    K_PA_FI = K_FA_FI + A_COUNT,  // PUSH frm a; <arith> #b
    K_AA_F = K_PA_FI + A_COUNT,   // <arith> frm b; PASSIGN frm b (on the top cell)
    K_CMP_F = K_AA_F + A_COUNT,   // <compare> frm b on the top cell
    K_CMP_I = K_CMP_F + C_COUNT,  // <compare> #b on the top cell
    K_CJ_FF = K_CMP_I + C_COUNT,  // PUSH frm a; <compare> frm b; JUMP/1 or /2 @to (see fuse)
    K_CJ_FI = K_CJ_FF + C_COUNT,  // PUSH frm a; <compare> #b; JUMP/1 or /2 @to
    K_COUNT = K_CJ_FI + C_COUNT
};

}  // namespace

struct XOP {
    const void *go;  // where the loop runs this kind (set on the table's first run)
    uint8_t kind;
    // jump when true (JUMP/1); push (K_INC, K_INCJ; K_CCALL: 1, and 2 when a
    // PASSIGN frm follows a string result); pop (K_ASSIGN)
    uint8_t flag;
    int16_t d;     // the step of K_INC*, K_PINC*, K_STEP6; the type of K_PUSH_I; the result type of K_CCALL
    int32_t a, b;  // frame offsets or immediates; K_STEP6's test (as to)
    int32_t to;  // jump target as its distance in bytes from the first record; the argument count of K_CCALL
};
static_assert(sizeof(XOP) == 24, "XOP must stay 24 bytes");

struct XOPS {
    uint32_t gen;          // handler table generation the records were made under
    int n;                 // instructions; the record at n is a general step
    unsigned long setgen;  // module set generation the LINK elements in records were found under
    int threaded;          // each record's go is set
    XOP rec[1];
};

namespace {

uint32_t g_gen = 1;

bool is_frame(const INST *in) {
    return xo_mode(in) == 0x30;
}
// An immediate that reads as a set integer.
bool is_int_imm(const INST *in) {
    return xo_mode(in) == 0x10 && (in->word & 0xFF) == BT_INTEGER;
}
bool stock(int opc, exec_handler h) {
    return opc <= OPC_LAST && exec_optab[opc] == h;
}
// The comparison that holds where op does not: a test that jumps when op
// fails jumps when this one holds.
uint8_t negated(uint8_t op) {
    static const uint8_t kNot[C_COUNT] = {C_GE, C_LE, C_GT, C_LT, C_NE, C_EQ};
    return kNot[op];
}
// CONCAT of a module value cell, which the records join to the top's text.
bool concat_of_cell(const INST *in) {
    return xo_opc(in) == OPC_CONCAT && stock(OPC_CONCAT, exec_op_concat) &&
           xo_mode(in) == (AMT_SEGMENT << 4) && ((uint32_t)in->operand >> 16) == OSID_DVAL;
}
bool rel_jump(const INST *in, int cond) {
    return xo_opc(in) == OPC_JUMP && ((xo_mode(in) >> 4) & 7) == AMT_RELATIVE && xo_count(in) == cond;
}

// The fused group starting at the PUSH at k, if any (the shapes and
// conditions of the loop's fused paths).
bool fuse(XOP *r, const INST *code, int k, int n) {
    if (k + 2 >= n) return false;
    const INST *p = code + k, *o = p + 1, *l = p + 2;
    if (!is_frame(p) || !(is_frame(o) || is_int_imm(o))) return false;
    int o1 = xo_opc(o), o2 = xo_opc(l);
    if (o2 == OPC_JUMP) {
        if (!(o1 >= OPC_LESS && o1 <= OPC_NEQ) || !stock(o1, exec_op_compare) ||
            !stock(OPC_JUMP, exec_op_jump))
            return false;
        int cond = xo_count(l);
        if ((cond != 1 && cond != 2) || ((xo_mode(l) >> 4) & 7) != AMT_RELATIVE) return false;
        // The record jumps when its comparison holds: JUMP/2's is the
        // negated one.
        uint8_t op = xo_compare_op(o);
        r->kind = (uint8_t)((is_frame(o) ? K_CJ_FF : K_CJ_FI) + (cond == 1 ? op : negated(op)));
        r->a = p->operand;
        r->b = o->operand;
        r->to = k + 2 + l->operand;
        return true;
    }
    if (o2 == OPC_PASSIGN && stock(o1, exec_op_arith) && stock(OPC_PASSIGN, exec_op_assign) && is_frame(l) &&
        l->operand == p->operand && o1 != OPC_NPADD && xo_arith_op(o) != A_NONE) {
        r->kind = (uint8_t)((is_frame(o) ? K_FA_FF : K_FA_FI) + xo_arith_op(o));
        r->a = p->operand;
        r->b = o->operand;
        return true;
    }
    return false;
}

void decode(XOP *r, const INST *code, int k, int n) {
    const INST *in = code + k;
    int opc = xo_opc(in), mode = xo_mode(in);
    memset(r, 0, sizeof *r);
    r->a = in->operand;
    r->b = in->operand;
    switch (opc) {
        case OPC_PUSH:
            if (!stock(opc, exec_op_push)) return;
            if (fuse(r, code, k, n)) return;
            if (k + 1 < n && (xo_opc(in + 1) == OPC_CCALL || xo_opc(in + 1) == OPC_PCCALL) &&
                stock(xo_opc(in + 1), exec_op_ccall) && inst_adm_type(xo_mode(in + 1)) == AMT_SEGMENT &&
                xo_count(in + 1) >= 1) {
                // The pushed value is the call's last argument.
                if (mode == 0x30) {
                    r->kind = K_PF_CCALL;
                    return;
                }
                if (mode == 0x10 && (in->word & 0xFF) >= BT_INTEGER && (in->word & 0xFF) <= BT_FLOAT) {
                    r->kind = K_PI_CCALL;
                    r->d = (int16_t)(in->word & 0xFF);
                    return;
                }
            }
            if (mode == 0x30 && k + 1 < n && stock(xo_opc(in + 1), exec_op_arith) && is_int_imm(in + 1) &&
                xo_arith_op(in + 1) != A_NONE && xo_opc(in + 1) != OPC_NPADD) {
                r->kind = (uint8_t)(K_PA_FI + xo_arith_op(in + 1));
                r->b = in[1].operand;
            } else if (mode == 0x30 && k + 1 < n && xo_opc(in + 1) == OPC_PUSH &&
                       xo_mode(in + 1) == ((AMT_SEGMENT << 4) | AMM_INX) &&
                       ((uint32_t)in[1].operand >> 16) == OSID_DVAL) {
                r->kind = K_PUSH_FE;
                r->b = in[1].operand;
            } else if (mode == 0x30) {
                r->kind = K_PUSH_F;
            } else if (mode == 0x10 && (in->word & 0xFF) >= BT_INTEGER && (in->word & 0xFF) <= BT_FLOAT) {
                r->kind = K_PUSH_I;
                r->d = (int16_t)(in->word & 0xFF);
            } else if (mode == ((AMT_SEGMENT << 4) | AMM_INX) && ((uint32_t)in->operand >> 16) == OSID_DVAL) {
                r->kind = K_PUSH_ELEM;
            }
            return;
        case OPC_ADD:
        case OPC_SUB:
        case OPC_MUL:
        case OPC_DIV:
        case OPC_MOD:
        case OPC_AND:
        case OPC_OR:
        case OPC_XOR:
            if (!stock(opc, exec_op_arith)) return;
            if (mode == 0x30 && k + 1 < n && xo_opc(in + 1) == OPC_PASSIGN &&
                stock(OPC_PASSIGN, exec_op_assign) && is_frame(in + 1) && in[1].operand == in->operand)
                r->kind = (uint8_t)(K_AA_F + xo_arith_op(in));
            else if (mode == 0x30)
                r->kind = (uint8_t)(K_AR_F + xo_arith_op(in));
            else if (is_int_imm(in))
                r->kind = (uint8_t)(K_AR_I + xo_arith_op(in));
            else if (mode == 0x20 && in->operand == 0)
                r->kind = (uint8_t)(K_AR_S + xo_arith_op(in));
            return;
        case OPC_LESS:
        case OPC_GTR:
        case OPC_LEQ:
        case OPC_GEQ:
        case OPC_EQUAL:
        case OPC_NEQ:
            if (!stock(opc, exec_op_compare)) return;
            if (mode == 0x30)
                r->kind = (uint8_t)(K_CMP_F + xo_compare_op(in));
            else if (is_int_imm(in))
                r->kind = (uint8_t)(K_CMP_I + xo_compare_op(in));
            return;
        case OPC_JUMP: {
            if (!stock(opc, exec_op_jump) || ((mode >> 4) & 7) != AMT_RELATIVE) return;
            int cond = xo_count(in);
            r->to = k + in->operand;
            r->flag = cond == 1;
            if (cond == 0) r->kind = K_JMP;
            if (cond == 1 || cond == 2) r->kind = K_JC;
            if (cond == 6) r->kind = K_LOOP6;
            return;
        }
        case OPC_INC:
        case OPC_PINC:
        case OPC_DEC:
        case OPC_PDEC:
            if (!stock(opc, exec_op_unary) || mode != 0x30) return;
            r->flag = opc == OPC_INC || opc == OPC_DEC;
            r->kind = r->flag ? K_INC : K_PINC;
            r->d = (int16_t)(opc == OPC_INC || opc == OPC_PINC ? xo_count(in) : -xo_count(in));
            // A loop's step is followed by its jump back, often to the
            // counting loop's test.
            if (k + 1 < n && rel_jump(in + 1, 0) && stock(OPC_JUMP, exec_op_jump)) {
                r->kind = r->flag ? K_INCJ : K_PINCJ;
                r->to = k + 1 + in[1].operand;
                if (!r->flag && rel_jump(code + r->to, 6)) {
                    r->kind = K_STEP6;
                    r->b = r->to;
                    r->to = r->b + code[r->b].operand;
                }
            }
            return;
        case OPC_PARRAY:
            if (stock(opc, exec_op_array) && xo_count(in) == 13 && mode == (AMT_SEGMENT << 4) &&
                ((uint32_t)in->operand >> 16) == OSID_DVAL)
                r->kind = K_APUSH;
            return;
        case OPC_ASSIGN:
        case OPC_PASSIGN:
            if (!stock(opc, exec_op_assign) || mode != 0x30) return;
            r->kind = K_ASSIGN;
            r->flag = opc == OPC_PASSIGN;
            return;
        case OPC_CCALL:
        case OPC_PCCALL: {
            if (!stock(opc, exec_op_ccall) || inst_adm_type(mode) != AMT_SEGMENT) return;
            int type = (int)(in->word & 0xFF);
            r->kind = K_CCALL;
            r->a = r->b = 0;
            r->flag = !(type == BT_VOID || opc == OPC_PCCALL);
            // A string result assigned to a frame cell by the next instruction.
            if (r->flag && type == BT_STRING && k + 1 < n && xo_opc(in + 1) == OPC_PASSIGN &&
                stock(OPC_PASSIGN, exec_op_assign) && is_frame(in + 1))
                r->flag |= 2;
            r->d = (int16_t)type;
            r->to = xo_count(in);
            return;
        }
        case OPC_FCALL:
        case OPC_PFCALL:
            if (stock(opc, exec_op_fcall) && ((mode >> 4) & 7) == AMT_RELATIVE &&
                k + (int64_t)in->operand >= 0 && k + (int64_t)in->operand < n) {
                r->kind = K_CALL;
                r->flag = opc == OPC_FCALL;
                r->d = (int16_t)xo_count(in);
                r->to = k + in->operand;
            } else if (stock(opc, exec_op_fcall) && inst_adm_type(mode) == AMT_SEGMENT &&
                       ((uint32_t)in->operand >> 16) == OSID_LINK) {
                r->kind = K_LCALL;
                r->flag = opc == OPC_FCALL;
                r->d = (int16_t)xo_count(in);
                r->a = r->b = 0;
            }
            return;
        case OPC_CAST:
            if (!stock(opc, exec_op_cast) || oseg_inx2id(in->operand) != OSID_DVAL) return;
            r->kind = K_CAST_S;
            // The key of a table is often a constant's text joined to a
            // number's: made in one body.
            if (k + 1 < n && concat_of_cell(in + 1)) {
                r->flag = xo_count(in + 1) == 1 ? 1 : 2;
                r->b = in[1].operand;
            }
            return;
        case OPC_CONCAT:
            if (!concat_of_cell(in)) return;
            r->kind = K_CONCAT_K;
            r->flag = xo_count(in) == 1;
            return;
        case OPC_FRET:
            if (mode == 0x30)
                r->kind = K_RET_F;
            else if (mode == 0x20 && in->operand == 0)
                r->kind = K_RET_S;
            else if (((mode >> 4) & 7) == AMT_UNKNOWN || (mode == 0x10 && (in->word & 0xFF) == 0))
                r->kind = K_RET_V;
            else if (mode == 0x10 && (in->word & 0xFF) >= BT_INTEGER && (in->word & 0xFF) <= BT_FLOAT) {
                r->kind = K_RET_I;
                r->d = (int16_t)(in->word & 0xFF);
            }
            return;
        default:
            return;
    }
}

XOPS *build(OSEG *code, unsigned long setgen) {
    int n = code->numused;
    size_t bytes = sizeof(XOPS) + (size_t)n * sizeof(XOP);
    XOPS *t = (XOPS *)mtx_alloc(code->mtx, (unsigned)bytes);
    if (t == nullptr) return nullptr;
    t->gen = g_gen;
    t->n = n;
    t->setgen = setgen;
    t->threaded = 0;
    const INST *in = (const INST *)code->elmts;
    for (int k = 0; k < n; k++) {
        XOP *r = &t->rec[k];
        decode(r, in, k, n);
        // Jump targets as byte distances: one add to reach them.
        if (r->kind != K_CCALL) r->to *= (int32_t)sizeof(XOP);
        if (r->kind == K_STEP6) r->b *= (int32_t)sizeof(XOP);
    }
    memset(&t->rec[n], 0, sizeof(XOP));
    return t;
}

// A set integer as the records and the in-place paths write it (no filler,
// pointer or spare bits): one compare against the whole type word. Any other
// integer cell takes the general step.
constexpr uint32_t kSetInt = ((uint32_t)BT_INTEGER << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
inline bool set_int(const DVAL *c) {
    return c->tword == kSetInt;
}
inline void put(DVAL *c, int bt, int32_t v) {
    xo_put_int(c, bt, v);
}
// A new value for a cell set_int passed: what put(c, BT_INTEGER, v) leaves,
// without storing the type word again.
inline void reput(DVAL *c, int32_t v) {
    c->utlval = MTXID_BAD;
    c->ival = v;
}
// An integer cell, set or not (what INC and DEC take).
inline bool int_cell(const DVAL *c) {
    return (c->tword & (0xFF000000u | DVAL_GENERIC_BIT)) == ((uint32_t)BT_INTEGER << DVAL_TYPE_SHIFT);
}
// Whether v and the two cells below it are set integers.
inline bool set_ints3(const DVAL *v) {
    return set_int(v) && set_int(v - 1) && set_int(v - 2);
}
// The counting loop's test on the variable v (on top), the step and the
// limit below it: false when they are not all set integers; else *r is on
// or off.
inline bool loop_on(const DVAL *v, const XOP **r, const XOP *on, const XOP *off) {
    if (!set_ints3(v)) return false;
    int32_t i = dval_int_of(v), lim = dval_int_of(v - 2);
    *r = (dval_int_of(v - 1) > 0 ? i <= lim : i >= lim) ? on : off;
    return true;
}

}  // namespace

void xo_optab_changed(void) {
    g_gen++;
}

namespace {
// The records of code, made or made again when needed; nil when the code did
// not pass the load-time check.
[[gnu::noinline]] const XOPS *remake(OSEG *code, OSET *set) {
    if (code->xops != nullptr) mtx_free(code->mtx, code->xops);
    code->xops = build(code, set ? set->generation : 0);
    return (const XOPS *)code->xops;
}
inline const XOPS *records_of(OSEG *code, OSET *set) {
    if (code == nullptr || !code->checked || code->numused < 1) return nullptr;
    const XOPS *t = (const XOPS *)code->xops;
    if (t != nullptr && t->gen == g_gen && t->n == code->numused) return t;
    return remake(code, set);
}
}  // namespace

const XOPS *xo_side_table(XCON *x) {
    if ((x->frame >> 16) != OSID_DVAL) return nullptr;
    return records_of(x->code, x->objset);
}

namespace {

inline DARY *set_array(const DVAL *c) {
    DARY *a = (DARY *)dval_body_of(c, BT_ARRAY);
    return a != nullptr && a->signature == DARY_SIGNATURE ? a : nullptr;
}
// What the string instructions take as a set string.
inline dstr *set_string(const DVAL *c) {
    return (dstr *)dval_body_of(c, BT_STRING);
}

// A set cell of a scalar type (integer to float, not generic).
inline bool set_scalar(const DVAL *c) {
    return (c->tword & (DVAL_INIT_BIT | DVAL_GENERIC_BIT)) == DVAL_INIT_BIT &&
           (c->tword >> DVAL_TYPE_SHIFT) - BT_INTEGER <= (uint32_t)(BT_FLOAT - BT_INTEGER);
}

// The set scalar element i of the set array cell c; nil for anything else.
inline const DVAL *element_at(const DVAL *c, int32_t i) {
    DARY *a = set_array(c);
    if (a == nullptr || i < 0 || i >= a->size - 1) return nullptr;
    const DVAL *e = dary_slot(a, i + 1);
    return set_scalar(e) ? e : nullptr;
}

// A set integer index on top replaced by the set scalar element of the module
// array c; false (nothing changed) for anything else.
inline bool element_of(const DVAL *c, DVAL *top) {
    if (!xo_set_int(top)) return false;
    const DVAL *e = element_at(c, dval_int_of(top));
    if (e == nullptr) return false;
    *top = *e;
    return true;
}

// PARRAY/13 of a set scalar on top onto the set module array at operand whose
// elements are single cells of a scalar type and which has room for one more:
// the new element is the value (what the method's insertion and assignment
// make of it), the result is dropped. False (nothing changed) for anything
// else, and while tracing is on (the method call is traced).
inline bool push_onto_array(const DVAL *c, const DVAL *top) {
    if (exec_trace_any || !set_scalar(top)) return false;
    DARY *a = set_array(c);
    if (a == nullptr) return false;
    if (a->esize != 1 || a->size >= a->capacity || a->size - 1 >= DARY_MAX_SLOTS ||
        !xo_scalar_type(dary_slot(a, 0)))
        return false;
    DVAL *e = dary_slot(a, a->size);
    *e = *top;
    a->size++;
    return true;
}

// The module value cell inx of the activation x, in its loaded value
// segment data when there is one; nil when there is none.
inline const DVAL *module_cell(XCON *x, const OSEG *data, int32_t inx) {
    unsigned i = (unsigned)inx & 0xFFFF;
    if (data != nullptr && data->elmtsize == (int)sizeof(DVAL) && i < (unsigned)data->numused)
        return (const DVAL *)data->elmts + i;
    return xo_module_cell(x, inx);
}
inline const OSEG *module_data(XCON *x) {
    return omgr_loaded_seg(x->objset, x->objid, OSID_DVAL);
}

// The string records, run apart from the loop, which then keeps its
// registers. Each does its instruction as the handler does, or, where the
// handler would report (or open the activation's context, or grow a body),
// nothing: answers the instructions done, 0 for the general step.

// K_CAST_S: CAST of a set integer on top to a string: its decimal text as a
// new body of the running activation's context. With a set string constant
// to join (before it for flag 1, after it else) the joined text at once, as
// the CONCAT in place would leave it.
[[gnu::noinline]] int cast_to_text(XCON *cx, DVAL *top, const XOP *r) {
    if (!set_int(top) || cx->mtx == MTXID_BAD) return 0;
    const OSEG *data = module_data(cx);
    const DVAL *tmpl = module_cell(cx, data, r->a);
    if (tmpl == nullptr ||
        (tmpl->tword & (0xFF000000u | DVAL_GENERIC_BIT)) != ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT))
        return 0;
    const dstr *k = r->flag ? set_string(module_cell(cx, data, r->b)) : nullptr;
    dstr *b = dstr_try_join_int(cx->mtx, dval_int_of(top), k, r->flag == 1);
    if (b == nullptr) return 0;
    *top = xo_body(BT_STRING, cx->mtx, b);
    return k != nullptr ? 2 : 1;
}

// K_CONCAT_K: CONCAT of a set string constant to a set string on top, another
// body with room for both: the constant's text joined to the top's own in
// place, in front of it for CONCAT/1.
[[gnu::noinline]] int join_in_place(XCON *cx, DVAL *top, const XOP *r) {
    const dstr *k = set_string(module_cell(cx, module_data(cx), r->a));
    dstr *tb = set_string(top);
    if (k == nullptr || tb == nullptr || tb == k || cx->mtx == MTXID_BAD ||
        (uint64_t)tb->used + (k->used - 1) > tb->capacity)
        return 0;
    size_t kn = (size_t)dstr_length(k);
    tb = r->flag ? dstr_prepend_raw(top->utlval, tb, dstr_text(k), kn)
                 : dstr_append_raw(top->utlval, tb, dstr_text(k), kn);
    top->ptrval = tb;
    return 1;
}

// The LINK element a K_CCALL record keeps in a and b (nil until found).
static_assert(offsetof(XOP, b) == offsetof(XOP, a) + 4, "a and b hold a pointer");
inline LINK *kept_link(const XOP *r) {
    LINK *l;
    memcpy(&l, (const char *)r + offsetof(XOP, a), sizeof l);
    return l;
}
inline void keep_link(XOP *r, LINK *l) {
    memcpy((char *)r + offsetof(XOP, a), &l, sizeof l);
}

// The LINK element of the K_CCALL record r for the instruction in, found
// through the CCALL handler's cache and kept in the record. Elements kept
// under another module set generation are forgotten first.
[[gnu::noinline]] LINK *record_link(XCON *x, const XOPS *t, const XOP *r, const INST *in) {
    if (x->objset == nullptr) return nullptr;
    XOPS *w = const_cast<XOPS *>(t);
    unsigned long gen = x->objset->generation;
    if (w->setgen != gen) {
        for (int k = 0; k < w->n; k++)
            if (w->rec[k].kind == K_CCALL || w->rec[k].kind == K_LCALL) keep_link(&w->rec[k], nullptr);
        w->setgen = gen;
    }
    LINK *l = exec_ccall_link(x, in->operand);
    keep_link(const_cast<XOP *>(r), l);
    return l;
}

}  // namespace

INST *xo_run_push_element(XCON *x, INST *pc, OSEG *s) {
    if (xo_mode(pc) != ((AMT_SEGMENT << 4) | AMM_INX) || ((uint32_t)pc->operand >> 16) != OSID_DVAL)
        return nullptr;
    DVAL *top = xo_plain_top(s);
    if (top == nullptr || x->objset == nullptr ||
        !element_of((DVAL *)omgr_item(x->objset, x->objid, pc->operand), top))
        return nullptr;
    return pc + 1;
}

namespace {

// An activation a call record started: its context first (its address is
// the frame's), the call's record (where the caller's pc is when it is
// needed: for the general step and abort reports), the caller's frame base
// and the tick counter to restore at the return. Kept in a pool by depth, in chunks that
// never move while an activation uses them.
struct XFRAME {
    XCON x;
    const XOP *call;
    unsigned fb;
    int ticks;
    OSINF *lock;  // where the callee's code was locked for the call (through a LINK); nil: not
};

// The instruction of record rec of activation c's code.
inline INST *pc_of(const XCON *c, const XOP *rec) {
    return (INST *)c->code->elmts + (rec - ((const XOPS *)c->code->xops)->rec);
}
constexpr int kFrameChunk = 256;
constexpr int kFrameChunks = 512;
XFRAME *g_frames[kFrameChunks];

// The frame for depth d; nil past the pool or without memory.
inline XFRAME *frame_at(int d) {
    unsigned c = (unsigned)d / kFrameChunk;
    if (c >= (unsigned)kFrameChunks) return nullptr;
    XFRAME *chunk = g_frames[c];
    if (chunk == nullptr) chunk = g_frames[c] = (XFRAME *)calloc(kFrameChunk, sizeof(XFRAME));
    return chunk ? chunk + (unsigned)d % kFrameChunk : nullptr;
}

// Starts the callee's activation in frame f for the call record call made by
// caller (whose frame base is fb, the stack holding n cells): its module, code
// and the lock taken on that code. Returns the callee's activation. A function
// apart, not a lambda over the loop's locals: those would then live in memory.
inline XCON *start_frame(XFRAME *f, XCON *caller, XSTK *stk, const XOP *call, unsigned fb, unsigned n,
                         int32_t objid, OSEG *c, OSINF *lock) {
    f->call = call;
    f->fb = fb;
    f->ticks = exec_prof.ticks;
    f->lock = lock;
    f->x.objset = caller->objset;
    f->x.objid = objid;
    f->x.xstk = stk;
    f->x.frame = (int32_t)((OSID_DVAL << 16) + n);
    f->x.code = c;
    f->x.mtx = MTXID_BAD;
    f->x.caller = caller;
    f->x.signature = XCON_SIGNATURE;
    exec_prof.lastline = -1;
    exec_prof.lastinst = -1;
    dval_reset_tmp();
    exec_call_depth++;
    return &f->x;
}

}  // namespace

INST *xo_run_side(XCON *x, const XOPS *t, INST *pc, int *stop) {
    // The running code and its records: those of the running activation.
    INST *code = (INST *)x->code->elmts;
    // The stack; reloaded after a call (its handler may have run scripts).
    OSEG *s = x->xstk->cells;
    DVAL *cells = (DVAL *)s->elmts;
    unsigned n = (unsigned)s->numused;
    // Room for one more cell without growing the stack (so cells stays put).
    unsigned room = (unsigned)(s->capacity < 65534 ? s->capacity : 65534);
    unsigned fb = (unsigned)(x->frame & 0xFFFF);
    const XOP *base = t->rec;
    const XOP *r = base + (pc - code);
    // The running activation: x, or one started here (then cx != x).
    XCON *cx = x;
    DVAL res;
    const XOP *at = nullptr;  // the record of a call that failed
    // The running module's value cells, found on first use (unseen until
    // then) and again after a call (nothing else that runs here loads or
    // drops a segment).
    static const OSEG unseen{};
    const OSEG *data = &unseen;
    // The frame cell or immediate a K_PF_CCALL or K_PI_CCALL hands to its
    // call, and where its push is made when the call is not.
    const DVAL *last = nullptr;
    DVAL imm;
    const void *unfused = nullptr;
    auto cell_at = [&](int32_t inx) -> DVAL * {
        if (data == &unseen) {
            data = omgr_loaded_seg(cx->objset, cx->objid, OSID_DVAL);
            if (data != nullptr && data->elmtsize != (int)sizeof(DVAL)) data = nullptr;
        }
        unsigned i = (unsigned)inx & 0xFFFF;
        if (data != nullptr && i < (unsigned)data->numused) return (DVAL *)data->elmts + i;
        return cx->objset ? (DVAL *)omgr_item(cx->objset, cx->objid, inx) : nullptr;
    };

    // The running code and records become those of cx (after a return into
    // another module's code, or any return that left the records).
    auto enter = [&](XCON *c) {
        code = (INST *)c->code->elmts;
        t = (const XOPS *)c->code->xops;
        base = t->rec;
        data = &unseen;
    };

#define XO_LABEL(o) &&l_ar_f_##o,
#define XO_LABEL_I(o) &&l_ar_i_##o,
#define XO_LABEL_S(o) &&l_ar_s_##o,
#define XO_LABEL_FF(o) &&l_fa_ff_##o,
#define XO_LABEL_FI(o) &&l_fa_fi_##o,
#define XO_LABEL_PA(o) &&l_pa_fi_##o,
#define XO_LABEL_AA(o) &&l_aa_f_##o,
#define XO_CLABEL_F(o) &&l_cmp_f_##o,
#define XO_CLABEL_I(o) &&l_cmp_i_##o,
#define XO_CLABEL_FF(o) &&l_cj_ff_##o,
#define XO_CLABEL_FI(o) &&l_cj_fi_##o,
    static const void *const kLabels[K_COUNT] = {
        &&l_plain,
        &&l_push_f,
        &&l_push_i,
        &&l_push_elem,
        &&l_apush,
        &&l_push_fe,
        &&l_jmp,
        &&l_jc,
        &&l_loop6,
        &&l_inc,
        &&l_incj,
        &&l_pinc,
        &&l_pincj,
        &&l_step6,
        &&l_assign,
        &&l_ccall,
        &&l_call,
        &&l_lcall,
        &&l_ret_f,
        &&l_ret_s,
        &&l_ret_i,
        &&l_ret_v,
        &&l_pf_ccall,
        &&l_pi_ccall,
        &&l_cast_s,
        &&l_concat_k,
        XO_ARITH_OPS(XO_LABEL) XO_ARITH_OPS(XO_LABEL_I) XO_ARITH_OPS(XO_LABEL_S) XO_ARITH_OPS(XO_LABEL_FF)
            XO_ARITH_OPS(XO_LABEL_FI) XO_ARITH_OPS(XO_LABEL_PA) XO_ARITH_OPS(XO_LABEL_AA)
                XO_COMPARE_OPS(XO_CLABEL_F) XO_COMPARE_OPS(XO_CLABEL_I) XO_COMPARE_OPS(XO_CLABEL_FF)
                    XO_COMPARE_OPS(XO_CLABEL_FI)};
    // A frame cell that is on the stack, else the general step; the stack
    // then holds at least one cell. Each use then tests for a type that a
    // pointer is not.
#define FRAME_CELL(var, off)                \
    DVAL *var;                              \
    {                                       \
        unsigned i_ = fb + (unsigned)(off); \
        if (i_ >= n) goto l_plain;          \
        var = cells + i_;                   \
    }
    // The first run of a table gives each record the place of its kind.
    auto thread = [&](const XOPS *tab) {
        if (tab->threaded) return;
        XOPS *w = const_cast<XOPS *>(tab);
        for (int k = 0; k <= w->n; k++) w->rec[k].go = kLabels[w->rec[k].kind];
        w->threaded = 1;
    };
    thread(t);
    // Every record ends in a jump to the next one's place, so the compiler sees
    // each record as reachable from every other and keeps the stack's base,
    // size and room and the frame base in memory across them. An empty asm
    // that takes them in registers at each jump keeps them there instead.
#define NEXT                                                  \
    do {                                                      \
        asm("" : "+r"(cells), "+r"(n), "+r"(room), "+r"(fb)); \
        goto *(r->go);                                        \
    } while (0)
#define AT(off) ((const XOP *)((const char *)base + (off)))
    NEXT;

l_push_f : {
    if (n >= room) goto l_plain;
    FRAME_CELL(c, r->a);
    if (!dval_is_init(c) || !xo_scalar_type(c)) goto l_plain;
    xo_copy(cells + n, c);
    n++;
    r++;
    NEXT;
}
l_push_i : {
    if (n >= room) goto l_plain;
    put(cells + n, r->d, r->a);
    n++;
    r++;
    NEXT;
}
l_push_elem : {
    if (n < 1 || !element_of(cell_at(r->a), cells + (n - 1))) goto l_plain;
    r++;
    NEXT;
}
l_push_fe : {
    // As PUSH frm a and then PUSH @array+INX: a set integer frame cell
    // indexes a set scalar element, which is pushed.
    if (n >= room) goto l_plain;
    FRAME_CELL(c, r->a);
    if (!set_int(c)) goto l_plain;
    const DVAL *e = element_at(cell_at(r->b), dval_int_of(c));
    if (e == nullptr) goto l_plain;
    xo_copy(cells + n, e);
    n++;
    r += 2;
    NEXT;
}
l_apush : {
    if (n < 1 || !push_onto_array(cell_at(r->a), cells + (n - 1))) goto l_plain;
    n--;
    r++;
    NEXT;
}
l_cast_s : {
    int done = n < 1 ? 0 : cast_to_text(cx, cells + (n - 1), r);
    if (done == 0) goto l_plain;
    r += done;
    NEXT;
}
l_concat_k : {
    if (n < 1 || !join_in_place(cx, cells + (n - 1), r)) goto l_plain;
    r++;
    NEXT;
}

// <arith> frm b, <arith> #b, <arith> stk0 on the top cell, and the
// fused frame updates, one block per operator.
#define XO_ARITH_BLOCKS(o)                                                                                \
    l_ar_f_##o : {                                                                                        \
        FRAME_CELL(b, r->b);                                                                              \
        DVAL *a = cells + (n - 1);                                                                        \
        int32_t v;                                                                                        \
        if (!set_int(a) || !set_int(b) || !xo_arith(A_##o, dval_int_of(a), dval_int_of(b), &v))           \
            goto l_plain;                                                                                 \
        reput(a, v);                                                                                      \
        r++;                                                                                              \
        NEXT;                                                                                             \
    }                                                                                                     \
    l_ar_i_##o : {                                                                                        \
        if (n < 1) goto l_plain;                                                                          \
        DVAL *a = cells + (n - 1);                                                                        \
        int32_t v;                                                                                        \
        if (!set_int(a) || !xo_arith(A_##o, dval_int_of(a), r->b, &v)) goto l_plain;                      \
        reput(a, v);                                                                                      \
        r++;                                                                                              \
        NEXT;                                                                                             \
    }                                                                                                     \
    l_ar_s_##o : {                                                                                        \
        if (n < 2) goto l_plain;                                                                          \
        DVAL *b = cells + (n - 1), *a = b - 1;                                                            \
        int32_t v;                                                                                        \
        if (!set_int(a) || !set_int(b) || !xo_arith(A_##o, dval_int_of(a), dval_int_of(b), &v))           \
            goto l_plain;                                                                                 \
        n--;                                                                                              \
        reput(a, v);                                                                                      \
        r++;                                                                                              \
        NEXT;                                                                                             \
    }                                                                                                     \
    l_fa_ff_##o : {                                                                                       \
        if (n >= room) goto l_plain;                                                                      \
        FRAME_CELL(a, r->a);                                                                              \
        FRAME_CELL(b, r->b);                                                                              \
        int32_t v;                                                                                        \
        if (!set_int(a) || !set_int(b) || !xo_arith(A_##o, dval_int_of(a), dval_int_of(b), &v))           \
            goto l_plain;                                                                                 \
        reput(a, v);                                                                                      \
        r += 3;                                                                                           \
        NEXT;                                                                                             \
    }                                                                                                     \
    l_pa_fi_##o : {                                                                                       \
        if (n >= room) goto l_plain;                                                                      \
        FRAME_CELL(a, r->a);                                                                              \
        int32_t v;                                                                                        \
        if (!set_int(a) || !xo_arith(A_##o, dval_int_of(a), r->b, &v)) goto l_plain;                      \
        put(cells + n, BT_INTEGER, v);                                                                    \
        n++;                                                                                              \
        r += 2;                                                                                           \
        NEXT;                                                                                             \
    }                                                                                                     \
    l_aa_f_##o : {                                                                                        \
        FRAME_CELL(b, r->b);                                                                              \
        DVAL *a = cells + (n - 1);                                                                        \
        int32_t v;                                                                                        \
        if (a == b || !set_int(a) || !set_int(b) || !xo_arith(A_##o, dval_int_of(a), dval_int_of(b), &v)) \
            goto l_plain;                                                                                 \
        reput(b, v);                                                                                      \
        n--;                                                                                              \
        r += 2;                                                                                           \
        NEXT;                                                                                             \
    }                                                                                                     \
    l_fa_fi_##o : {                                                                                       \
        if (n >= room) goto l_plain;                                                                      \
        FRAME_CELL(a, r->a);                                                                              \
        int32_t v;                                                                                        \
        if (!set_int(a) || !xo_arith(A_##o, dval_int_of(a), r->b, &v)) goto l_plain;                      \
        reput(a, v);                                                                                      \
        r += 3;                                                                                           \
        NEXT;                                                                                             \
    }
    XO_ARITH_OPS(XO_ARITH_BLOCKS)

    // <compare> frm b, <compare> #b on the top cell and the fused tests.
#define XO_COMPARE_BLOCKS(o)                                                       \
    l_cmp_f_##o : {                                                                \
        FRAME_CELL(b, r->b);                                                       \
        DVAL *a = cells + (n - 1);                                                 \
        if (!set_int(a) || !set_int(b)) goto l_plain;                              \
        put(a, BT_BOOLEAN, xo_compare(C_##o, dval_int_of(a), dval_int_of(b)));     \
        r++;                                                                       \
        NEXT;                                                                      \
    }                                                                              \
    l_cmp_i_##o : {                                                                \
        if (n < 1) goto l_plain;                                                   \
        DVAL *a = cells + (n - 1);                                                 \
        if (!set_int(a)) goto l_plain;                                             \
        put(a, BT_BOOLEAN, xo_compare(C_##o, dval_int_of(a), r->b));               \
        r++;                                                                       \
        NEXT;                                                                      \
    }                                                                              \
    l_cj_ff_##o : {                                                                \
        if (n >= room) goto l_plain;                                               \
        FRAME_CELL(a, r->a);                                                       \
        FRAME_CELL(b, r->b);                                                       \
        if (!set_int(a) || !set_int(b)) goto l_plain;                              \
        r = xo_compare(C_##o, dval_int_of(a), dval_int_of(b)) ? AT(r->to) : r + 3; \
        NEXT;                                                                      \
    }                                                                              \
    l_cj_fi_##o : {                                                                \
        if (n >= room) goto l_plain;                                               \
        FRAME_CELL(a, r->a);                                                       \
        if (!set_int(a)) goto l_plain;                                             \
        r = xo_compare(C_##o, dval_int_of(a), r->b) ? AT(r->to) : r + 3;           \
        NEXT;                                                                      \
    }
    XO_COMPARE_OPS(XO_COMPARE_BLOCKS)

l_jmp:
    r = AT(r->to);
    NEXT;
l_jc : {
    if (n < 1) goto l_plain;
    DVAL *c = cells + (n - 1);
    if ((c->tword >> DVAL_TYPE_SHIFT) != BT_BOOLEAN || dval_is_generic(c)) goto l_plain;
    bool v = dval_int_of(c) != 0;
    n--;
    r = v == (r->flag != 0) ? AT(r->to) : r + 1;
    NEXT;
}
l_loop6 : {
    if (n < 3) goto l_plain;
    DVAL *v = cells + (n - 1);
    if (!loop_on(v, &r, AT(r->to), r + 1)) goto l_plain;
    NEXT;
}
// INC and DEC push the new value, PINC and PDEC do not; the set integer
// case first, in one compare.
#define XO_STEP_CELL                                       \
    FRAME_CELL(f, r->a);                                   \
    if (f->tword != kSetInt && !int_cell(f)) goto l_plain; \
    dval_put_int(f, (int32_t)((uint32_t)dval_int_of(f) + (uint32_t)r->d))
l_inc:
l_incj : {
    if (n >= room) goto l_plain;
    XO_STEP_CELL;
    put(cells + n, BT_INTEGER, (int32_t)f->ival);
    n++;
    r = r->kind == K_INCJ ? AT(r->to) : r + 1;
    NEXT;
}
l_pinc : {
    XO_STEP_CELL;
    r++;
    NEXT;
}
l_pincj : {
    XO_STEP_CELL;
    r = AT(r->to);
    NEXT;
}
l_step6 : {
    if (fb + (unsigned)r->a == n - 1 && n >= 3) {
        // The variable is the top cell (the usual loop): its step and the
        // test at once.
        DVAL *v = cells + (n - 1);
        if (set_ints3(v)) {
            int32_t i = (int32_t)((uint32_t)dval_int_of(v) + (uint32_t)r->d), lim = dval_int_of(v - 2);
            dval_put_int(v, i);
            // Branches, not a flag: one compare and jump per way.
            if (dval_int_of(v - 1) > 0) {
                if (i > lim) goto step6_off;
            } else if (i < lim) {
                goto step6_off;
            }
            r = AT(r->to);
            NEXT;
        step6_off:
            r = AT(r->b);
            NEXT;
        }
    }
    FRAME_CELL(f, r->a);
    if (!int_cell(f)) goto l_plain;
    dval_put_int(f, (int32_t)((uint32_t)dval_int_of(f) + (uint32_t)r->d));
    // The test at once; when it cannot be made here its own record goes on.
    const XOP *test = AT(r->b);
    if (n < 3 || !loop_on(cells + (n - 1), &r, AT(r->to), test)) r = test;
    NEXT;
}
l_assign : {
    FRAME_CELL(d, r->a);
    DVAL *src = cells + (n - 1);
    if (d == src || !dval_is_init(src) || !xo_scalar_type(src) || dval_is_generic(d)) goto l_plain;
    uint32_t dt = d->tword >> DVAL_TYPE_SHIFT;
    if (dt != (src->tword >> DVAL_TYPE_SHIFT) && dt != BT_VOID) goto l_plain;
    *d = *src;
    if (r->flag) n--;
    r++;
    NEXT;
}
l_call : {
    // A script call in the same code whose general call would only set up
    // the callee's frame: the callee's activation gets a frame of the pool
    // and its records go on here. cx is the running activation.
    if (exec_trace_any || cx->caller == nullptr || n < (unsigned)r->d || exec_call_depth >= exec_call_limit)
        goto l_plain;
    XFRAME *f = frame_at(exec_call_depth + 1);
    if (f == nullptr) goto l_plain;
    cx = start_frame(f, cx, x->xstk, r, fb, n, cx->objid, cx->code, nullptr);
    fb = n;
    r = AT(f->call->to);
    NEXT;
}
l_lcall : {
    // The same through a resolved LINK element: the callee's module's code,
    // locked for the call as the general call locks it, and its records.
    if (exec_trace_any || cx->caller == nullptr || n < (unsigned)r->d || exec_call_depth >= exec_call_limit)
        goto l_plain;
    LINK *l = kept_link(r);
    if (l == nullptr || t->setgen != x->objset->generation) l = record_link(cx, t, r, code + (r - base));
    if (l == nullptr || !l->linked || l->index == -1) goto l_plain;
    XFRAME *f = frame_at(exec_call_depth + 1);
    if (f == nullptr) goto l_plain;
    OSINF *lock = omgr_lock_loaded(cx->objset, l->objid, OSID_INST);
    if (lock == nullptr) goto l_plain;  // the general call loads it
    const XOPS *tt = (l->index & 0xFFFF) < lock->seg->numused ? records_of(lock->seg, cx->objset) : nullptr;
    if (tt == nullptr) {
        lock->lock--;
        goto l_plain;
    }
    thread(tt);
    cx = start_frame(f, cx, x->xstk, r, fb, n, l->objid, lock->seg, lock);
    fb = n;
    enter(cx);
    r = base + (l->index & 0xFFFF);
    NEXT;
}
// FRET of a set scalar from an activation started here whose context was
// never opened; any other return is the general step's.
l_ret_f : {
    if (cx == x || cx->mtx != MTXID_BAD) goto l_plain;
    FRAME_CELL(c, r->a);
    if (!dval_is_init(c) || !xo_scalar_type(c)) goto l_plain;
    res = *c;
    goto l_return;
}
l_ret_s : {
    if (cx == x || cx->mtx != MTXID_BAD || n < 1) goto l_plain;
    const DVAL *c = cells + (n - 1);
    if (!dval_is_init(c) || !xo_scalar_type(c)) goto l_plain;
    res = *c;
    goto l_return;
}
l_ret_i:
    if (cx == x || cx->mtx != MTXID_BAD) goto l_plain;
    put(&res, r->d, r->a);
    goto l_return;
l_ret_v:
    if (cx == x || cx->mtx != MTXID_BAD) goto l_plain;
    res.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    res.utlval = MTXID_BAD;
    res.ival = 0;
    goto l_return;
l_return : {
    // As the general call's return: the temporaries emptied, the tick
    // counter restored, the frame cut, the arguments popped and an FCALL's
    // result pushed; the caller goes on after its call.
    XFRAME *f = (XFRAME *)cx;
    const XOP *call = f->call;
    dval_reset_tmp();
    exec_prof.ticks = f->ticks;
    exec_call_depth--;
    cx = cx->caller;
    if (n > fb) {
        exec_purge_ptrs(x->xstk, f->x.frame);
        n = fb;
    }
    fb = f->fb;
    unsigned argc = (unsigned)call->d;
    uint32_t owns = argc == 1 && n >= 1 ? cells[n - 1].tword : 0;
    if (argc > 1 && argc <= n)
        for (unsigned k = n - argc; k < n; k++) owns |= cells[k].tword;
    if (argc <= n && (owns & (DVAL_ABSP_BIT | DVAL_RELP_BIT | DVAL_SINX_BIT)) == 0) {
        n -= argc;
    } else {
        s->numused = (int)n;
        exec_popn(x->xstk, (int)argc);
        n = (unsigned)s->numused;
    }
    if (f->lock != nullptr) {
        f->lock->lock--;
        enter(cx);
    }
    r = call + 1;
    if (call->flag) {
        if (n < room) {
            cells[n++] = res;
        } else {
            s->numused = (int)n;
            if (!xstk_push(x->xstk, &res, 1)) {
                at = call;
                goto l_unwind;
            }
            cells = (DVAL *)s->elmts;
            n = (unsigned)s->numused;
            room = (unsigned)(s->capacity < 65534 ? s->capacity : 65534);
        }
    }
    NEXT;
}
l_unwind:
    // cx's call at the record at failed, its callee's frame already gone:
    // each activation started here reports its abort and ends, as the loops
    // and calls of the general path do; the first caller's loop then reports.
    cx->pc = pc_of(cx, at);
    while (cx != x) {
        exec_abort(cx);
        XFRAME *f = (XFRAME *)cx;
        XCON *up = cx->caller;
        up->pc = pc_of(up, f->call);
        exec_call_done(cx, 0, 0, 0, 0, f->lock);
        cx = up;
    }
    *stop = 0;
    return nullptr;
l_pf_ccall : {
    // PUSH frm a and the call after it: a set string frame cell is handed
    // to the call as its last argument, without a copy on the stack. Any
    // other cell is pushed as PUSH does.
    if (n >= room) goto l_plain;
    FRAME_CELL(c, r->a);
    if (set_string(c) == nullptr) goto l_push_f;
    last = c;
    unfused = &&l_push_f;
    r++;
    goto l_ccall_go;
}
l_pi_ccall:
    put(&imm, r->d, r->a);
    last = &imm;
    unfused = &&l_push_i;
    r++;
    goto l_ccall_go;
l_ccall:
    last = nullptr;
l_ccall_go : {
    // The linked plain call, as the handler makes it; the loop's step before
    // a handler (the stack size and pc stored, the temporaries freed) and
    // after it (the current context put back, a switch to profiling) are
    // made here and in the call.
    LINK *l = kept_link(r);
    if (l == nullptr || t->setgen != x->objset->generation) l = record_link(cx, t, r, code + (r - base));
    if (l == nullptr) goto l_uncalled;
    s->numused = (int)n;
    cx->pc = code + (r - base);
    dval_reset_tmp();
    int32_t into = (r->flag & 2) ? (int32_t)(fb + (unsigned)r[1].a) : -1;
    int done = ccalls_plain_call(cx, l, r->to, r->d, (r->flag & 1) != 0, into, last, true);
    if (done < 0) goto l_uncalled;
    if (done == 0) goto l_failed;
    s = x->xstk->cells;
    cells = (DVAL *)s->elmts;
    n = (unsigned)s->numused;
    room = (unsigned)(s->capacity < 65534 ? s->capacity : 65534);
    data = &unseen;
    // The PASSIGN after a result set into its cell has been made too.
    r += done == 2 ? 2 : 1;
    if (exec_prof.on) goto l_profiled;
    NEXT;
}
l_failed:
    // The instruction at cx's pc failed: the run ends there, as its loop
    // ends after an abort report.
    if (cx == x) {
        *stop = 0;
        return nullptr;
    }
    {
        exec_abort(cx);
        XFRAME *f = (XFRAME *)cx;
        XCON *up = cx->caller;
        exec_call_done(cx, 0, 0, 0, 0, f->lock);
        at = f->call;
        cx = up;
        goto l_unwind;
    }
l_profiled:
    // Profiling was switched on: the running activation goes on at r in its
    // loop, which profiles.
    if (cx == x) {
        x->pc = code + (r - base);
        *stop = -1;
        return nullptr;
    }
    goto l_plain;
l_uncalled:
    // Nothing done: a value meant as the last argument is pushed first.
    if (last == nullptr) goto l_plain;
    r--;
    goto *unfused;
l_plain:
    s->numused = (int)n;
    if (cx == x) return code + (r - base);
    {
        // An activation started here needs the general step: its own loop
        // runs it to its return, which then ends as the general call's.
        XFRAME *f = (XFRAME *)cx;
        cx->pc = code + (r - base);
        int ran = exec_loop(cx);
        XCON *up = cx->caller;
        int ok = exec_call_done(cx, f->call->flag, f->call->d, f->ticks, ran, f->lock);
        enter(up);
        cells = (DVAL *)s->elmts;
        n = (unsigned)s->numused;
        room = (unsigned)(s->capacity < 65534 ? s->capacity : 65534);
        data = &unseen;
        fb = f->fb;
        at = f->call;
        r = at + 1;
        cx = up;
        if (!ok) goto l_unwind;
        // A profile switched on meanwhile counts from the caller's next
        // instruction on, in the general loop.
        if (exec_prof.on) goto l_profiled;
        NEXT;
    }
#undef NEXT
#undef AT
#undef XO_STEP_CELL
#undef FRAME_CELL
#undef XO_ARITH_BLOCKS
#undef XO_COMPARE_BLOCKS
#undef XO_LABEL
#undef XO_LABEL_I
#undef XO_LABEL_S
#undef XO_LABEL_FF
#undef XO_LABEL_FI
#undef XO_LABEL_PA
#undef XO_LABEL_AA
#undef XO_CLABEL_F
#undef XO_CLABEL_I
#undef XO_CLABEL_FF
#undef XO_CLABEL_FI
}
