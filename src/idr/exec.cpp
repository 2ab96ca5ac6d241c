// The interpreter: execution contexts, the operand decoder, data and function
// links, the dispatch loop, script calls and returns, and abort reports.
#include "exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ccalls_plain.h"
#include "dary.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "exec_meth.h"
#include "exec_ops.h"
#include "interp.h"
#include "tabl.h"

EXEC_PROFSTATE exec_prof = {0, 0, 0, 0, -1, -1};
int exec_trace_any = 0;
exec_handler exec_optab[OPC_COUNT];

namespace {
constexpr int kDefaultMaxDepth = 2000;
}  // namespace

// Activation depth: each script call nests exec_call and exec_loop on the C++
// stack, so runaway recursion is stopped well before that stack runs out.
int exec_call_limit = kDefaultMaxDepth;
int exec_call_depth = 0;
XCON *exec_current = nullptr;

namespace {

OSET *g_objset = OBJSET_BAD;
int g_init_pending = 1;
MTXID g_interp_mtx = MTXID_BAD;
DVAL g_scratch;
int g_optab_ready = 0;

inline DVAL *stk_cells(XSTK *xs) {
    return (DVAL *)xs->cells->elmts;
}
inline int stk_size(XSTK *xs) {
    return xs->cells->numused;
}

// A cell of the stack, or nil when the position is not a live cell.
inline DVAL *stack_cell(XSTK *xs, int32_t pos) {
    if ((pos >> 16) != OSID_DVAL) return nullptr;
    int idx = pos & 0xFFFF;
    if (idx >= stk_size(xs)) return nullptr;
    return stk_cells(xs) + idx;
}

int32_t pos_of_index(int idx) {
    return ((int32_t)OSID_DVAL << 16) + idx;
}

int bad_operand(XCON *x) {
    EMI(2, EMI_XO_OPERAND, x->pc ? inst_opcode_name(inst_get_opcode(x->pc)) : "");
    return 0;
}

int is_pointer(const DVAL *c) {
    return !dval_is_generic(c) && dval_gbt_of(c) == BT_POINTER;
}

void read_depth_setting() {
    const char *v = getenv("ZEM_MAX_CALL_DEPTH");
    if (v == nullptr || *v == '\0') return;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0' && n >= 1 && n <= 100000) exec_call_limit = (int)n;
}

// The one-time initialisation of the interpreter; retried while it fails.
int exec_init_once() {
    if (!g_init_pending) return 1;
    if (g_interp_mtx == MTXID_BAD) {
        g_interp_mtx = MTX_OPEN();
        if (g_interp_mtx == MTXID_BAD) return 0;
    }
    if (!exec_trace_init(g_interp_mtx)) return 0;
    read_depth_setting();
    exec_init_optab();
    g_init_pending = 0;
    return 1;
}

}  // namespace

// ---- dispatch table ----

void exec_set_handler(int opcode, exec_handler handler) {
    if (opcode >= 0 && opcode <= OPC_LAST) exec_optab[opcode] = handler;
    xo_optab_changed();
}

exec_handler exec_get_handler(int opcode) {
    if (opcode < 0 || opcode > OPC_LAST) return nullptr;
    exec_init_optab();
    return exec_optab[opcode];
}

void exec_init_optab(void) {
    if (g_optab_ready) return;
    g_optab_ready = 1;
    exec_register_stack_ops();
    exec_register_assign_ops();
    exec_register_array_ops();
    exec_register_method_ops();
    exec_set_handler(OPC_FCALL, exec_op_fcall);
    exec_set_handler(OPC_PFCALL, exec_op_fcall);
    exec_set_handler(OPC_CCALL, exec_op_ccall);
    exec_set_handler(OPC_PCCALL, exec_op_ccall);
    // The opcodes without a handler stay empty whatever a group registered.
    for (int opc : {OPC_PAT, OPC_COLL, OPC_CONN, OPC_PROC, OPC_PROD, OPC_FRET}) exec_optab[opc] = nullptr;
    xo_optab_changed();
}

int exec_get_max_depth(void) {
    return exec_call_limit;
}
void exec_set_max_depth(int depth) {
    exec_call_limit = depth < 1 ? kDefaultMaxDepth : depth;
}

// ---- execution contexts ----

XCON *exec_create_xcon(MTXID mtx, int32_t objid, XSTK *xstk) {
    XCON *x = (XCON *)mtx_alloc(mtx, sizeof(XCON));
    if (x == nullptr || !exec_init_xcon(x, mtx, objid, xstk)) {
        if (x) mtx_free(mtx, x);
        EMI(2, EMI_XO_NO_SWAP);
        return nullptr;
    }
    return x;
}

int exec_init_xcon(XCON *x, MTXID mtx, int32_t objid, XSTK *xstk) {
    if (!exec_init_once()) return 0;
    x->objset = g_objset;
    x->objid = objid;
    x->xstk = xstk;
    x->frame = -1;
    x->code = nullptr;
    x->pc = nullptr;
    x->mtx = mtx;
    x->caller = nullptr;
    x->signature = XCON_SIGNATURE;
    return 1;
}

int exec_free_xcon(XCON *xcon) {
    DVAL_ASSERT(xcon->signature == XCON_SIGNATURE);
    xcon->signature = 0;
    mtx_free(xcon->mtx, xcon);
    return 1;
}

namespace {
void *make_string_body(MTXID mtx, const char *text) {
    return dstr_create(mtx, text, 0);
}
}  // namespace

int exec_set_objset(OSET *objset) {
    if (g_objset != OBJSET_BAD) mtx_assert_fail("exec_objset == OBJSET_BAD", __FILE__, __LINE__);
    g_objset = objset;
    // String constants of loaded modules become string bodies.
    omgr_set_strmaker(make_string_body);
    return 1;
}

OSET *exec_get_objset(void) {
    if (g_objset == OBJSET_BAD) mtx_assert_fail("exec_objset != OBJSET_BAD", __FILE__, __LINE__);
    return g_objset;
}

int exec_objset_registered(void) {
    return g_objset != OBJSET_BAD;
}

XSTK *exec_get_xstk(XCON *xcon) {
    return xcon->xstk;
}
int32_t exec_get_objid(XCON *xcon) {
    return xcon->objid;
}
INST *exec_get_pc(XCON *xcon) {
    return xcon->pc;
}
int exec_set_pc(XCON *xcon, INST *pc) {
    xcon->pc = pc;
    return 1;
}

namespace {
// Emptied contexts kept for the next activations and requests: opening and
// closing a context each time costs more than clearing one. Each is kept
// with its serial, so that one closed by another hand meanwhile (its id
// perhaps reused) is not handed out.
constexpr int kSpareMax = 64;
struct spare_ctx {
    MTXID id;
    uint64_t serial;
};
spare_ctx g_spare[kSpareMax];
int g_nspare = 0;
}  // namespace

MTXID exec_take_ctx(void) {
    while (g_nspare > 0) {
        const spare_ctx &s = g_spare[--g_nspare];
        if (mtx_serial(s.id) == s.serial) return s.id;
    }
    return MTX_OPEN();
}

void exec_give_ctx(MTXID m) {
    if (g_nspare < kSpareMax && mtx_get_parent(m) == MTXID_BAD && mtx_clear(m)) {
        g_spare[g_nspare++] = {m, mtx_serial(m)};
        return;
    }
    mtx_close(m);
}

MTXID exec_open_mtx(XCON *xcon) {
    if (xcon->mtx == MTXID_BAD) {
        xcon->mtx = exec_take_ctx();
        if (xcon->mtx == MTXID_BAD) EMI(2, EMI_XO_NO_SWAP);
    }
    return xcon->mtx;
}

DVAL *exec_scratch(void) {
    return &g_scratch;
}

// ---- operand decoding ----

namespace {

// @data+INX of a set table of the running module's data with a set string
// key on top, decoded as the general decoder does it (the element found or
// made by the table, the key popped with its body) without its steps for
// every other mode. 1 decoded, 0 failed (the message given), -1 for any other
// shape (nothing changed).
int table_element(opdesc *out, XCON *x, const INST *inst, int lvalue) {
    XSTK *xs = x->xstk;
    int size = stk_size(xs);
    if (size < 1) return -1;
    DVAL *c = xo_module_cell(x, inst->operand), *key = stk_cells(xs) + (size - 1);
    if (dval_body_of(c, BT_TABLE) == nullptr || dval_body_of(key, BT_STRING) == nullptr) return -1;
    DVAL *e = tabl_lookup_taking(c, key, lvalue);
    exec_popn(xs, 1);
    if (e == nullptr) return 0;
    if (!lvalue && !dval_is_init(e)) {
        EMI(2, EMI_XO_UNSET_DATA);
        return 0;
    }
    *out = {OL_ABSOLUTE, e, -1, OSEGINX_BAD, -1};
    return 1;
}

// ASSIGN or PASSIGN @data+INX into a module table under a string key on top
// (table_element), for the loop: a set scalar below the key goes into an
// element of its own type as exec_assign_top stores it; anything else through
// exec_assign_top. 1 done, 0 failed, -1 for another shape (nothing changed).
int table_assign(XCON *x) {
    opdesc d;
    int r = table_element(&d, x, x->pc, 1);
    if (r <= 0) return r;
    OSEG *s = x->xstk->cells;
    DVAL *e = d.dval, *v = s->numused > 0 ? (DVAL *)s->elmts + (s->numused - 1) : nullptr;
    if (v == nullptr || v == e || !dval_is_init(v) || !xo_scalar_type(v) || dval_bt_of(e) != dval_bt_of(v))
        return exec_assign_top(x, e);
    *e = *v;
    if (xo_opc(x->pc) == OPC_PASSIGN) s->numused--;
    exec_next(x);
    return 1;
}

// PUSH @data+INX of a module table with a string key on top, for the loop: a
// set scalar element replaces the key as exec_push_copy pushes it; anything
// else through exec_push_copy. 1 done, 0 failed, -1 for another shape.
int table_push(XCON *x) {
    opdesc d;
    int r = table_element(&d, x, x->pc, 0);
    if (r <= 0) return r;
    if (x->mtx == MTXID_BAD || !xo_scalar_type(d.dval)) return exec_push_copy(x, d.dval);
    if (!xo_push1(x->xstk, d.dval)) return 0;
    exec_next(x);
    return 1;
}

}  // namespace

int exec_get_operand(opdesc *out, XCON *xcon, INST *inst, int pop, int lvalue) {
    int mode = (int)((inst->word >> 8) & 0xFF);
    if (mode == (AMT_SEGMENT << 4)) {
        // A cell of the running module's data, as the general decoder finds it.
        DVAL *c = xo_module_cell(xcon, inst->operand);
        if (c != nullptr && (lvalue || dval_is_init(c))) {
            *out = {OL_SEGMENT, c, xcon->objid, inst->operand, -1};
            return 1;
        }
    } else if (mode == ((AMT_SEGMENT << 4) | AMM_INX)) {
        int r = table_element(out, xcon, inst, lvalue);
        if (r >= 0) return r;
    }
    return exec_decode_operand(out, mode, (int)(inst->word & 0xFF), inst->operand, xcon, XSTKPTR_BAD, pop,
                               lvalue);
}

int exec_decode_operand(opdesc *out, int mode, int type, int32_t operand, XCON *x, int32_t position, int pop,
                        int lvalue) {
    (void)position;
    opdesc d = {0, nullptr, -1, OSEGINX_BAD, -1};
    XSTK *xs = x->xstk;
    int am = (mode >> 4) & 7;
    switch (am) {
        case AMT_IMMEDIATE:
            if (type == BT_GENERIC)
                g_scratch.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
            else
                g_scratch.tword = ((uint32_t)(type & 0xFF) << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
            g_scratch.utlval = MTXID_BAD;
            g_scratch.ival = operand;
            *out = {OL_IMMEDIATE, &g_scratch, -1, OSEGINX_BAD, -1};
            return 1;
        case AMT_STACK: {
            int depth = operand < 0 ? 0 : operand;
            int size = stk_size(xs);
            if (depth >= size) {
                EMI(2, EMI_XO_UNDERFLOW);
                return 0;
            }
            DVAL *c = stk_cells(xs) + (size - 1 - depth);
            d.loc = OL_STACK;
            d.stkpos = pos_of_index(size - 1 - depth);
            // A member or element is reached through the stack cell itself:
            // a growing array must not leave the cell with a freed body.
            d.dval = (mode & (AMM_OFF | AMM_INX)) && !(pop && depth == 0) ? c : dval_tmp(c);
            if (pop && depth == 0) xs->cells->numused--;
            break;
        }
        case AMT_FRAME: {
            int size = stk_size(xs);
            int64_t idx = (x->frame == -1 ? (int64_t)size - 1 : (int64_t)(x->frame & 0xFFFF)) + operand;
            if (idx < 0 || idx >= size) {
                EMI(2, EMI_XO_UNDERFLOW);
                return 0;
            }
            d.loc = OL_STACK;
            d.dval = stk_cells(xs) + idx;
            d.stkpos = pos_of_index((int)idx);
            break;
        }
        case AMT_SEGMENT:
            d.loc = OL_SEGMENT;
            d.objid = x->objid;
            d.seginx = operand;
            break;
        default:
            return bad_operand(x);
    }
    if (d.loc == OL_STACK && is_pointer(d.dval)) {
        DVAL *p = d.dval;
        if (dval_is_relp(p)) {
            int32_t pos = pos_of_index((d.stkpos & 0xFFFF) + (int32_t)p->ival);
            DVAL *c = stack_cell(xs, pos);
            if (c == nullptr) {
                EMI(1, EMI_XO_STALE_POINTER);
                return 0;
            }
            d.dval = c;
            d.stkpos = pos;
        } else if (dval_is_sinx(p)) {
            d.loc = OL_SEGMENT;
            d.objid = p->utlval;
            d.seginx = (oseginx)p->ival;
            d.stkpos = -1;
        } else if (dval_is_absp(p)) {
            if (p->ptrval == nullptr) {
                EMI(1, EMI_XO_STALE_POINTER);
                return 0;
            }
            d.loc = OL_ABSOLUTE;
            d.dval = (DVAL *)p->ptrval;
            d.stkpos = -1;
        } else {
            mtx_assert_fail("FALSE", __FILE__, __LINE__);
        }
    }
    if (d.loc == OL_SEGMENT) {
        if (((uint32_t)d.seginx >> 16) == OSID_LINK) {
            LINK *l = (LINK *)omgr_item(x->objset, d.objid, d.seginx);
            if (l == nullptr) return bad_operand(x);
            if (!l->linked && !exec_resolve_data_link(x->objset, d.objid, l)) return 0;
            d.objid = l->objid;
            d.seginx = l->index;
        }
        if (((uint32_t)d.seginx >> 16) != OSID_DVAL) return bad_operand(x);
        d.dval = (DVAL *)omgr_item(x->objset, d.objid, d.seginx);
        if (d.dval == nullptr) return bad_operand(x);
    }
    if (mode & AMM_OFF) {
        DVAL *c = d.dval;
        if (dval_gbt_of(c) != BT_COMP || dval_is_generic(c)) return bad_operand(x);
        if (dval_is_relp(c)) {
            // Inline body: the count cell lies value-word cells after the header.
            int n = (int)c->ival + type;
            DVAL *count = c + c->ival;
            if (type < 1 || type >= count->ival) return bad_operand(x);
            if (d.loc == OL_STACK) {
                DVAL *m = stack_cell(xs, pos_of_index((d.stkpos & 0xFFFF) + n));
                if (m == nullptr) return bad_operand(x);
                d.stkpos = pos_of_index((d.stkpos & 0xFFFF) + n);
            } else if (d.loc == OL_SEGMENT) {
                d.seginx = oseg_addinx(d.seginx, n);
            }
            d.dval = c + n;
        } else if (dval_is_absp(c) && c->ptrval != nullptr) {
            DVAL *body = (DVAL *)c->ptrval;
            if (type < 1 || type >= body->ival) return bad_operand(x);
            d.dval = body + type;
            d.loc = OL_ABSOLUTE;
            d.objid = -1;
            d.seginx = OSEGINX_BAD;
            d.stkpos = -1;
        } else {
            EMI(2, EMI_XO_UNSET_DATA);
            return 0;
        }
    }
    if (mode & AMM_INX) {
        DVAL *c = d.dval;
        DVAL *e = nullptr;
        if (xstk_size(xs) < 1) {
            EMI(2, EMI_XO_UNDERFLOW);
            return 0;
        }
        int gbt = dval_gbt_of(c);
        if (gbt == BT_ARRAY) {
            DVAL *inx = xstk_top(xs);
            if (dval_bt_of(inx) != BT_INTEGER) return bad_operand(x);
            e = dary_elmt(c, dval_int_of(inx), lvalue);
        } else if (gbt == BT_TABLE) {
            opdesc k;
            if (!exec_get_stack_operand(&k, x, XSTKPTR_BAD, 0, 0)) return 0;
            e = tabl_lookup(c, k.dval, lvalue);
        } else {
            return bad_operand(x);
        }
        if (!(mode & AMM_NP)) {
            // The index is used up: a key computed on the stack goes with its
            // body (unless it is the container itself, which e may lie in).
            if (c == xstk_top(xs))
                xstk_pop(xs, 1);
            else
                exec_popn(xs, 1);
        }
        if (e == nullptr) return 0;
        d.dval = e;
        d.loc = OL_ABSOLUTE;
        d.objid = -1;
        d.seginx = OSEGINX_BAD;
        d.stkpos = -1;
    }
    if (!lvalue && !dval_is_init(d.dval)) {
        EMI(2, EMI_XO_UNSET_DATA);
        return 0;
    }
    *out = d;
    return 1;
}

// ---- links ----

namespace {

// Text of a name field of module objid: the STRS text at the symbol's name.
std::string symbol_name(OSET *set, int32_t objid, oseginx sym, int segid) {
    void *e = omgr_getitem(set, objid, sym);
    if (e == nullptr || ((uint32_t)sym >> 16) != (uint32_t)segid) return "";
    int32_t name = -1;
    if (segid == OSID_MSYM) name = ((MSYM *)e)->name;
    if (segid == OSID_DSYM) name = ((DSYM *)e)->name;
    if (segid == OSID_FSYM) name = ((FSYM *)e)->name;
    OSEG *strs = omgr_lockseg(set, objid, OSID_STRS);
    if (strs == nullptr) return "";
    const char *t = strs_text(strs, name);
    std::string s = t ? t : "";
    omgr_unlockseg(set, objid, OSID_STRS);
    return s;
}

}  // namespace

int exec_resolve_data_link(OSET *set, int32_t objid, LINK *link) {
    DVAL_ASSERT(link_get_linktype(link) == LT_DATA);
    std::string mname = symbol_name(set, objid, link->msym, OSID_MSYM);
    std::string dname = symbol_name(set, objid, link->lsym, OSID_DSYM);
    if (mname.empty() || dname.empty()) return 0;
    int32_t target = omgr_getobjid(set, mname.c_str());
    if (target == OBJID_BAD) {
        EMI(2, EMI_XO_UNKNOWN_MODULE, mname.c_str());
        return 0;
    }
    if (!interp_init_module(set, target, mname.c_str())) return 0;
    OSEG *dsyms = omgr_lockseg(set, target, OSID_DSYM);
    if (dsyms == nullptr) return 0;
    OSEG *strs = omgr_lockseg(set, target, OSID_STRS);
    if (strs == nullptr) {
        omgr_unlockseg(set, target, OSID_DSYM);
        return 0;
    }
    DSYM *ds = dsym_lookup(dsyms, strs, dname.c_str());
    int ok = 0;
    if (ds != nullptr && ((uint32_t)ds->loc >> 16) == OSID_DVAL) {
        link->objid = target;
        link->index = ds->loc;
        link->linked = 1;
        ok = 1;
    }
    omgr_unlockseg(set, target, OSID_STRS);
    omgr_unlockseg(set, target, OSID_DSYM);
    return ok;
}

int exec_resolve_func_link(OSET *set, int32_t objid, LINK *link, const char *mname, const char *fname) {
    DVAL_ASSERT(link_get_linktype(link) == LT_FUNC);
    std::string m = mname ? mname : symbol_name(set, objid, link->msym, OSID_MSYM);
    std::string f = fname ? fname : symbol_name(set, objid, link->lsym, OSID_FSYM);
    if (m.empty() || f.empty()) {
        EMI(2, EMI_XO_UNKNOWN_FUNC, f.empty() ? "(unknown)" : f.c_str());
        return 0;
    }
    int32_t target = omgr_getobjid(set, m.c_str());
    if (target == OBJID_BAD) {
        EMI(2, EMI_XO_UNKNOWN_MODULE, m.c_str());
        return 0;
    }
    if (!interp_init_module(set, target, m.c_str())) return 0;
    OSEG *fsyms = omgr_lockseg(set, target, OSID_FSYM);
    if (fsyms == nullptr) return 0;
    OSEG *strs = omgr_lockseg(set, target, OSID_STRS);
    if (strs == nullptr) {
        omgr_unlockseg(set, target, OSID_FSYM);
        return 0;
    }
    FSYM *fs = fsym_lookup(fsyms, strs, f.c_str(), 0);
    int ok = 1;
    if (fs == nullptr) {
        if (f != INIT_FUNC_NAME) {
            EMI(2, EMI_XO_UNKNOWN_FUNC, f.c_str());
            ok = 0;
        }
    } else {
        link->objid = target;
        link->index = fs->inst;
        link->linked = 1;
    }
    omgr_unlockseg(set, target, OSID_STRS);
    omgr_unlockseg(set, target, OSID_FSYM);
    return ok;
}

int exec_resolve_rfunc_link(OSET *set, int32_t objid, LINK *link) {
    DVAL_ASSERT(link_get_linktype(link) == LT_RFUNC);
    std::string m = symbol_name(set, objid, link->msym, OSID_MSYM);
    std::string f = symbol_name(set, objid, link->lsym, OSID_FSYM);
    if (m.empty() || f.empty()) return 0;
    MTXID mtx = omgr_segmtx(set, objid, OSID_LINK);
    if (mtx == MTXID_BAD) return 0;
    char *mc = (char *)mtx_copy(mtx, m.c_str(), (unsigned)m.size() + 1);
    char *fc = (char *)mtx_copy(mtx, f.c_str(), (unsigned)f.size() + 1);
    if (mc == nullptr || fc == nullptr) return 0;
    if (link->mname) mtx_free(mtx, link->mname);
    if (link->fname) mtx_free(mtx, link->fname);
    link->mname = mc;
    link->fname = fc;
    return 1;
}

// ---- pointers and popping ----

DVAL *exec_deref(XCON *xcon, DVAL *cell) {
    if (!is_pointer(cell)) return cell;
    if (dval_is_relp(cell)) {
        XSTK *xs = xcon->xstk;
        DVAL *base = (DVAL *)xs->cells->elmts;
        if (base == nullptr || cell < base || cell >= base + xstk_size(xs)) return cell;
        DVAL *t = stack_cell(xs, pos_of_index((int)(cell - base) + (int32_t)cell->ival));
        return t ? t : cell;
    }
    if (dval_is_sinx(cell)) {
        DVAL *t = (DVAL *)omgr_item(xcon->objset, cell->utlval, (oseginx)cell->ival);
        return t ? t : cell;
    }
    if (dval_is_absp(cell)) return cell->ptrval ? (DVAL *)cell->ptrval : cell;
    mtx_assert_fail("FALSE", __FILE__, __LINE__);
    return cell;
}

int exec_popn(XSTK *xstk, int count) {
    if (count < 1) return 1;
    int size = stk_size(xstk);
    if (count > size) count = size;
    DVAL *cells = stk_cells(xstk);
    for (int k = size - 1; k >= size - count; k--) {
        DVAL *c = cells + k;
        if ((c->tword & (DVAL_ABSP_BIT | DVAL_RELP_BIT | DVAL_SINX_BIT)) == 0) continue;  // owns nothing
        if (is_pointer(c)) {
            exec_untrack_ptr(c);
        } else if (dval_is_absp(c) && c->ptrval != nullptr) {
            dutl_free(c);
        }
    }
    xstk->cells->numused -= count;
    return 1;
}

// ---- the loop ----

namespace {

// Whether the PUSH at pc starts a shape xo_run_fused may do: the two
// instructions after it lie in the running code [lo, hi) and keep their stock
// handlers.
inline bool fusable(const INST *lo, const INST *hi, const INST *pc) {
    if (lo == nullptr || pc < lo || hi - pc < 3) return false;
    int o1 = (int)(pc[1].word >> 24), o2 = (int)(pc[2].word >> 24);
    if (o2 == OPC_JUMP) {
        return o1 >= OPC_LESS && o1 <= OPC_NEQ && exec_optab[o1] == exec_op_compare &&
               exec_optab[OPC_JUMP] == exec_op_jump;
    }
    return o2 == OPC_PASSIGN && o1 <= OPC_LAST && exec_optab[o1] == exec_op_arith &&
           exec_optab[OPC_PASSIGN] == exec_op_assign;
}

// Runs instructions while profiling is off: the hot shapes are done in place
// (the pc kept in a register) when the opcode still has its own handler,
// everything else goes to the handler. 1 at FRET, 0 after a failure, -1 when
// a handler switched profiling on.
int run_plain(XCON *x) {
    INST *pc = x->pc;
    OSEG *s = x->xstk->cells;
    // The running code's bounds (nil when there is none: nothing is fused).
    const INST *lo = x->code ? (const INST *)x->code->elmts : nullptr;
    const INST *hi = lo ? lo + x->code->numused : nullptr;
    const XOPS *xt = xo_side_table(x);
    for (;;) {
        if (xt != nullptr && pc >= lo && pc < hi) {
            int stop;
            pc = xo_run_side(x, xt, pc, &stop);
            if (pc == nullptr) return stop;
            s = x->xstk->cells;
        }
        int opc = (int)(pc->word >> 24);
        if (opc > OPC_LAST) {
            x->pc = pc;
            EMI(2, EMI_XO_BAD_OPCODE, inst_opcode_name(0),
                x->objset ? omgr_modname(x->objset, x->objid) : "");
            return 0;
        }
        exec_handler h = exec_optab[opc];
        INST *next = nullptr;
        // A table step that runs as its handler would (at x->pc, with the
        // temporaries free): 1 done, 0 failed, -1 not taken.
        int table = -1;
        auto table_step = [&](int (*step)(XCON *)) {
            x->pc = pc;
            dval_reset_tmp();
            table = step(x);
        };
        switch (opc) {
            case OPC_PUSH:
                if (h != exec_op_push) break;
                if (fusable(lo, hi, pc)) next = xo_run_fused(x, pc, s);
                if (next == nullptr) next = xo_run_push(x, pc, s);
                if (next == nullptr) next = xo_run_push_element(x, pc, s);
                if (next == nullptr && xo_mode(pc) == ((AMT_SEGMENT << 4) | AMM_INX)) table_step(table_push);
                break;
            case OPC_ADD:
            case OPC_NPADD:
            case OPC_SUB:
            case OPC_MUL:
            case OPC_DIV:
            case OPC_MOD:
            case OPC_AND:
            case OPC_OR:
            case OPC_XOR:
                if (h == exec_op_arith) next = xo_run_arith(x, pc, s);
                break;
            case OPC_LESS:
            case OPC_GTR:
            case OPC_LEQ:
            case OPC_GEQ:
            case OPC_EQUAL:
            case OPC_NEQ:
                if (h == exec_op_compare) next = xo_run_compare(x, pc, s);
                break;
            case OPC_JUMP:
                if (h == exec_op_jump) next = xo_run_jump(pc, s);
                break;
            case OPC_INC:
            case OPC_PINC:
            case OPC_DEC:
            case OPC_PDEC:
                if (h == exec_op_unary) next = xo_run_incdec(x, pc, s);
                // A loop's step is followed by its jump back: taken at once,
                // and a counting loop's test there is made at once too.
                if (next != nullptr &&
                    (next->word & 0xFFFF7000u) == ((uint32_t)OPC_JUMP << 24 | AMT_RELATIVE << 12) &&
                    exec_optab[OPC_JUMP] == exec_op_jump) {
                    next += next->operand;
                    if ((next->word & 0xFFFF7000u) ==
                        ((uint32_t)OPC_JUMP << 24 | 6u << 16 | AMT_RELATIVE << 12))
                        if (INST *t = xo_run_jump(next, s)) next = t;
                }
                break;
            case OPC_ASSIGN:
            case OPC_PASSIGN:
                if (h != exec_op_assign) break;
                next = xo_run_assign(x, pc, s);
                if (next == nullptr && xo_mode(pc) == ((AMT_SEGMENT << 4) | AMM_INX))
                    table_step(table_assign);
                break;
            case OPC_TABLE:
            case OPC_PTABLE:
                if (h == exec_op_table) table_step(exec_run_key_method);
                break;
            case OPC_FRET:
                x->pc = pc;
                dval_reset_tmp();
                return 1;
            case OPC_FCALL:
            case OPC_PFCALL:
                exec_prof.lastline = -1;
                exec_prof.lastinst = -1;
                break;
            default:
                break;
        }
        if (next != nullptr) {
            pc = next;
            continue;
        }
        if (table == 0) return 0;
        if (table > 0) {
            pc = x->pc;
            s = x->xstk->cells;
            continue;
        }
        x->pc = pc;
        dval_reset_tmp();
        if (h == nullptr) {
            EMI(2, EMI_XO_BAD_OPCODE, inst_opcode_name(opc),
                x->objset ? omgr_modname(x->objset, x->objid) : "");
            return 0;
        }
        exec_current = x;
        int ok = h(x);
        exec_current = x;
        if (!ok) return 0;
        if (exec_prof.on) return -1;
        pc = x->pc;
        s = x->xstk->cells;
    }
}

}  // namespace

int exec_loop(XCON *x) {
    int saved_ticks = exec_prof.ticks;
    for (;;) {
        exec_current = x;
        if (!exec_prof.on) {
            int r = run_plain(x);
            if (r < 0) continue;
            if (r > 0) {
                exec_prof.ticks = saved_ticks;
                exec_current = nullptr;
                return 1;
            }
            exec_abort(x);
            return 0;
        }
        INST *pc = x->pc;
        int prof = exec_prof.on;
        int lastline = -1, lastinst = -1;
        if (prof) {
            // Statement counting and the per-instruction mode count before
            // each instruction; sampling counts the ticks it took after it.
            if (!exec_prof.sampling) {
                exec_profile_hit(x);
            } else {
                exec_prof.ticks = 0;
                lastline = exec_prof.lastline;
                lastinst = exec_prof.lastinst;
            }
        }
        dval_reset_tmp();
        int opc = (int)(pc->word >> 24);
        if (opc == OPC_FRET) {
            exec_prof.ticks = saved_ticks;
            exec_current = nullptr;
            return 1;
        }
        exec_handler h = opc <= OPC_LAST ? exec_optab[opc] : nullptr;
        int ok;
        if (h == nullptr) {
            EMI(2, EMI_XO_BAD_OPCODE, inst_opcode_name(opc <= OPC_LAST ? opc : 0),
                x->objset ? omgr_modname(x->objset, x->objid) : "");
            ok = 0;
        } else {
            if (opc == OPC_FCALL || opc == OPC_PFCALL) {
                exec_prof.lastline = -1;
                exec_prof.lastinst = -1;
            }
            ok = h(x);
        }
        if (prof && exec_prof.sampling) {
            exec_prof.lastline = lastline;
            exec_prof.lastinst = lastinst;
            int ticks = exec_prof.ticks;
            INST *now = x->pc;
            x->pc = pc;
            for (int t = 0; t < ticks; t++) exec_profile_hit(x);
            x->pc = now;
        }
        if (!ok) {
            exec_abort(x);
            return 0;
        }
    }
}

namespace {

void dump_modified(int argno, const DVAL *b, const DVAL *a) {
    fprintf(stderr, "Error -- argument %d has been modified\n", argno);
    fflush(stderr);
    fprintf(stderr, "DVAL dump (before - after):\n");
    fflush(stderr);
    fprintf(stderr, "filler: %X %X\n", b->tword & 0xFFFFu, a->tword & 0xFFFFu);
    fflush(stderr);
    fprintf(stderr, "flags: %X %X\n", (b->tword >> 16) & 0x7Fu, (a->tword >> 16) & 0x7Fu);
    fflush(stderr);
    fprintf(stderr, "generic: %X %X\n", (b->tword >> 23) & 1u, (a->tword >> 23) & 1u);
    fflush(stderr);
    fprintf(stderr, "basetype: %X %X\n", b->tword >> 24, a->tword >> 24);
    fflush(stderr);
    fprintf(stderr, "utlval: %X %X\n", (unsigned)b->utlval, (unsigned)a->utlval);
    fflush(stderr);
    fprintf(stderr, "ptrval: %llX %llX\n", (unsigned long long)b->ival, (unsigned long long)a->ival);
    fflush(stderr);
}

XCON *g_owned_args = nullptr;

// An argument cell of the owning top-level activation, given back as
// itself: a flat body already in the caller's context changes no hands.
bool share_owned_arg(XCON *caller, opdesc *d, MTXID mtx, DVAL *result) {
    DVAL *c = d->dval;
    int g = dval_gbt_of(c);
    if (caller != g_owned_args || (g != BT_STRING && g != BT_BINARY) || !dval_is_init(c) ||
        !dval_is_absp(c) || c->ptrval == nullptr || c->utlval != mtx ||
        c != stack_cell(caller->xstk, d->stkpos))
        return false;
    *result = *c;
    result->tword &= ~DVAL_FILLER_MASK;
    return true;
}

// Takes the FRET operand back from the callee into the caller (result).
int take_result(XCON *caller, XCON *callee, opdesc *d, DVAL *result) {
    DVAL *c = d->dval;
    if (!dval_is_absp(c) && !dval_is_relp(c)) {
        *result = *c;
        return 1;
    }
    XSTK *xs = callee->xstk;
    if (d->loc == OL_STACK && (caller->frame == -1 || (d->stkpos & 0xFFFF) >= (caller->frame & 0xFFFF))) {
        MTXID mtx = exec_get_mtx(caller);
        if (mtx == MTXID_BAD) return 0;
        result->tword = 0;
        if ((d->stkpos & 0xFFFF) < (callee->frame & 0xFFFF))
            return share_owned_arg(caller, d, mtx, result) ? 1 : dutl_copy(mtx, c, result);
        // A cell of the callee's own frame: its body changes hands; the real
        // stack cell is then dropped without freeing.
        DVAL *real = stack_cell(xs, d->stkpos);
        return dutl_move(mtx, real ? real : c, result);
    }
    if (d->loc == OL_ABSOLUTE && callee->mtx != MTXID_BAD) {
        // The place may lie in a body of the callee's own context, which
        // closes at the return: the caller gets a copy, never a stale pointer.
        MTXID mtx = exec_get_mtx(caller);
        if (mtx == MTXID_BAD) return 0;
        result->tword = 0;
        return dutl_copy(mtx, c, result);
    }
    int32_t at = xstk_nextpos(xs);
    if (!exec_push_pointer(callee, d, 0)) return 0;
    *result = *xstk_top(xs);
    xstk_pop(xs, 1);
    if (dval_is_relp(result)) result->ival = (at & 0xFFFF) + (int32_t)result->ival;  // absolute index
    return 1;
}

// The FRET operand when it is a set scalar in an immediate, frame or stk0
// operand: the result is then the cell itself. Nil for the general path.
DVAL *plain_result(XCON *callee, INST *fret, DVAL *imm) {
    OSEG *s = callee->xstk->cells;
    DVAL *c;
    if (xo_mode(fret) == 0x20) {
        c = fret->operand == 0 ? xo_plain_top(s) : nullptr;
    } else {
        c = xo_plain_operand(callee, fret, s, imm);
    }
    if (c == nullptr || !dval_is_init(c) || !xo_scalar_type(c)) return nullptr;
    return c;
}

// Pops the n arguments of a call: cells without bodies or pointers by
// lowering the size, any other through the popping routine.
inline void pop_args(XSTK *xs, int n) {
    OSEG *s = xs->cells;
    if (n <= s->numused) {
        const DVAL *c = (const DVAL *)s->elmts + (s->numused - n);
        uint32_t owns = 0;
        for (int k = 0; k < n; k++) owns |= c[k].tword;
        if ((owns & (DVAL_ABSP_BIT | DVAL_RELP_BIT | DVAL_SINX_BIT)) == 0) {
            s->numused -= n;
            return;
        }
    }
    exec_popn(xs, n);
}

// The result of the FCALL whose callee stopped at its FRET: the void
// result, the plain cell, or the operand taken back into the caller; 0 after
// the abort report for the callee.
int call_result(XCON *old, XCON *callee, DVAL *result) {
    INST *fret = callee->pc;
    int fam = inst_adm_type(xo_mode(fret));
    if (fam == AMT_UNKNOWN || (fam == AMT_IMMEDIATE && (fret->word & 0xFF) == 0)) {
        result->tword = DVAL_GENERIC_BIT | ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
        result->utlval = MTXID_BAD;
        result->ival = 0;
        return 1;
    }
    DVAL imm;
    if (DVAL *f = plain_result(callee, fret, &imm)) {
        *result = *f;
        return 1;
    }
    opdesc d;
    dval_reset_tmp();
    result->tword = 0;
    // A set frame cell that is no pointer is its own operand, as the decoder
    // would find it (a string or other body, say).
    OSEG *s = callee->xstk->cells;
    DVAL *f = xo_mode(fret) == 0x30 ? xo_frame_cell(callee, fret, s) : nullptr;
    if (f != nullptr && dval_is_init(f)) {
        d = {OL_STACK, f, -1, OSEGINX_BAD, pos_of_index((int)(f - (DVAL *)s->elmts))};
        if (take_result(old, callee, &d, result)) return 1;
        exec_abort(callee);
        return 0;
    }
    if (!exec_get_operand(&d, callee, fret, 0, 0) || !take_result(old, callee, &d, result)) {
        exec_abort(callee);
        return 0;
    }
    return 1;
}

// Cuts the stack back to the callee's frame base. Its cells are dropped
// without freeing: their bodies belong to its context (closed after the
// call) or were taken over as the result.
inline void cut_frame(XSTK *xs, int32_t frame) {
    if (stk_size(xs) > (frame & 0xFFFF)) {
        exec_purge_ptrs(xs, frame);
        xs->cells->numused = frame & 0xFFFF;
    }
}

// Pushes an FCALL's result; a RELP pointer's absolute index becomes the
// offset from its slot. 0 (the result freed) when the stack cannot grow.
inline int push_result(XSTK *xs, DVAL *result) {
    if (is_pointer(result) && dval_is_relp(result)) result->ival = (int32_t)result->ival - stk_size(xs);
    if (xo_push1(xs, result)) return 1;
    dutl_free(result);
    return 0;
}

// Lets go of a callee's code locked by exec_call: in place (lock) or by
// omgr_lockseg.
inline void unlock_code(OSET *set, int32_t objid, OSINF *lock) {
    if (lock)
        lock->lock--;
    else
        omgr_unlockseg(set, objid, OSID_INST);
}

}  // namespace

int exec_call(XCON *old, int check) {
    if (old->signature != XCON_SIGNATURE)
        mtx_assert_fail("oldxcon->signature == XCON_SIGNATURE", __FILE__, __LINE__);
    INST *ci = old->pc;
    int opc = xo_opc(ci);
    int n = xo_count(ci);
    XSTK *xs = old->xstk;
    if (exec_call_depth >= exec_call_limit) {
        char buf[16];
        snprintf(buf, sizeof buf, "%d", exec_call_limit);
        EMI(2, EMI_XO_CALL_DEPTH, buf);
        return 0;
    }
    if (n > stk_size(xs)) {
        EMI(2, EMI_XO_UNDERFLOW);
        return 0;
    }
    // Field by field: the caller's pc was just stored, a whole-record copy
    // would read it back with a wide load that waits on that store.
    XCON nx;
    nx.objset = old->objset;
    nx.objid = old->objid;
    nx.xstk = old->xstk;
    nx.code = old->code;
    nx.pc = ci;
    nx.signature = old->signature;
    nx.mtx = MTXID_BAD;
    nx.caller = old;
    DVAL kept[INTERP_MAXARGS];
    int nkept = 0;
    if (check && n > 0) {
        nkept = n < INTERP_MAXARGS ? n : INTERP_MAXARGS;
        for (int k = 0; k < nkept; k++) kept[k] = *xo_peek(xs, n - 1 - k);
    }
    nx.frame = pos_of_index(stk_size(xs));
    int am = inst_adm_type(xo_mode(ci));
    int locked = 0;
    OSINF *lock = nullptr;  // code locked in place, nil when by omgr_lockseg
    if (am == AMT_RELATIVE) {
        if (old->code == nullptr) return bad_operand(old);
        uint64_t target = (uint64_t)((ci - (INST *)old->code->elmts) + (int64_t)ci->operand);
        if (target >= (uint64_t)old->code->numused) return bad_operand(old);  // below 0 too
        nx.pc = ci + ci->operand;
    } else if (am == AMT_SEGMENT) {
        int32_t tobj = old->objid, index = ci->operand;
        if (((uint32_t)index >> 16) == OSID_LINK) {
            LINK *l = (LINK *)omgr_item(old->objset, old->objid, index);
            if (l == nullptr) return bad_operand(old);
            if (!l->linked && !exec_resolve_func_link(old->objset, old->objid, l, nullptr, nullptr)) return 0;
            tobj = l->objid;
            index = l->index;
        }
        if (index == -1) {
            // The calling loop adds the abort report.
            EMI(2, EMI_XO_UNKNOWN_FUNC, "(unknown)");
            return 0;
        }
        // Loaded code is locked in place; other code is loaded first.
        lock = omgr_lock_loaded(old->objset, tobj, OSID_INST);
        OSEG *code = lock ? lock->seg : omgr_lockseg(old->objset, tobj, OSID_INST);
        if (code == nullptr) return 0;
        locked = 1;
        if ((index & 0xFFFF) >= code->numused) {
            unlock_code(old->objset, tobj, lock);
            EMI(2, EMI_XO_UNKNOWN_FUNC, "(unknown)");
            return 0;
        }
        nx.objid = tobj;
        nx.code = code;
        nx.pc = (INST *)code->elmts + (index & 0xFFFF);
    } else {
        return bad_operand(old);
    }

    const char *tm = nullptr, *tf = nullptr;
    int traced = 0;
    if (exec_trace_any) {
        int instinx = (int)(nx.pc - (INST *)nx.code->elmts);
        if (exec_func_names(nx.objset, nx.objid, instinx, &tm, &tf) && exec_trace_wanted(tm, tf)) {
            traced = 1;
            exec_trace_call(&nx, tm, tf, n);
        }
    }

    int ok = 1;
    DVAL result;
    result.tword = 0;
    exec_call_depth++;
    int ran = exec_loop(&nx);
    exec_call_depth--;
    if (!ran) ok = 0;
    if (ok && opc == OPC_FCALL) ok = call_result(old, &nx, &result);
    cut_frame(xs, nx.frame);
    if (ok && traced) exec_trace_return(&nx, tm, tf, n);
    if (ok && nkept > 0) {
        for (int k = 0; k < nkept; k++) {
            DVAL *now = xo_peek(xs, n - 1 - k);
            if (dval_is_init(&kept[k]) && memcmp(&kept[k], now, sizeof(DVAL)) != 0) {
                dump_modified(k + 1, &kept[k], now);
                exec_abort(&nx);
                emi_flush(0);
                ok = 0;
                break;
            }
        }
    }
    if (ok && old->caller != nullptr) pop_args(xs, n);
    if (ok && opc == OPC_FCALL) ok = push_result(xs, &result);
    if (ok && traced) exec_trace_end(&nx, opc == OPC_FCALL);
    if (locked) unlock_code(old->objset, nx.objid, lock);
    if (nx.mtx != MTXID_BAD) exec_give_ctx(nx.mtx);
    if (!ok) return 0;
    if (old->caller != nullptr) old->pc++;
    return 1;
}

XCON *exec_set_owned_args(XCON *top) {
    XCON *prev = g_owned_args;
    g_owned_args = top;
    return prev;
}

int exec_call_done(XCON *callee, int fcall, int argc, int ticks, int ran, OSINF *lock) {
    XCON *old = callee->caller;
    XSTK *xs = callee->xstk;
    exec_call_depth--;
    if (ran) exec_prof.ticks = ticks;
    DVAL result;
    int ok = ran;
    if (ok && fcall) ok = call_result(old, callee, &result);
    cut_frame(xs, callee->frame);
    if (ok) pop_args(xs, argc);
    if (ok && fcall) ok = push_result(xs, &result);
    if (lock != nullptr) lock->lock--;
    if (callee->mtx != MTXID_BAD) exec_give_ctx(callee->mtx);
    return ok;
}

int exec_op_fcall(XCON *xcon) {
    return exec_call(xcon, 0);
}

namespace {

// LINK elements of CCALLs found before, by module set, module and operand;
// good while the set's generation is the one they were found under.
struct LINK_SLOT {
    OSET *set;
    int32_t objid;
    int32_t inx;
    unsigned long gen;
    LINK *link;
};
constexpr int kLinkSlots = 256;
LINK_SLOT g_link_slots[kLinkSlots];

// The LINK element a CCALL operand names; nil when it names none.
inline LINK *ccall_link(XCON *x, int32_t inx) {
    LINK_SLOT &e = g_link_slots[((uint32_t)inx ^ ((uint32_t)x->objid << 4)) & (kLinkSlots - 1)];
    if (e.link != nullptr && e.inx == inx && e.objid == x->objid && e.set == x->objset &&
        e.gen == x->objset->generation)
        return e.link;
    LINK *l = (LINK *)omgr_item(x->objset, x->objid, inx);
    if (l == nullptr || ((uint32_t)inx >> 16) != OSID_LINK) return nullptr;
    e = {x->objset, x->objid, inx, x->objset->generation, l};
    return l;
}

}  // namespace

int exec_op_ccall(XCON *x) {
    INST *pc = x->pc;
    if (inst_adm_type(xo_mode(pc)) != AMT_SEGMENT) return bad_operand(x);
    LINK *l = ccall_link(x, pc->operand);
    if (l == nullptr) return bad_operand(x);
    const char *m = nullptr, *f = nullptr;
    OSEG *strs = nullptr;
    if (l->linked) {
        int r = ccalls_exec_plain(x, l);
        if (r >= 0) {
            if (r) x->pc++;
            return r;
        }
    } else {
        strs = omgr_lockseg(x->objset, x->objid, OSID_STRS);
        if (strs == nullptr) return 0;
        m = strs_text(strs, l->msym);
        f = strs_text(strs, l->lsym);
        if (m == nullptr || f == nullptr) {
            omgr_unlockseg(x->objset, x->objid, OSID_STRS);
            return bad_operand(x);
        }
    }
    int ok = ccalls_exec(x, l, m, f);
    if (strs != nullptr) omgr_unlockseg(x->objset, x->objid, OSID_STRS);
    if (ok) x->pc++;
    return ok;
}

LINK *exec_ccall_link(XCON *x, int32_t inx) {
    return ccall_link(x, inx);
}

// ---- abort report ----

int exec_abort(XCON *x) {
    // Only frames of script code report; a top-level context has no code.
    if (x->code == nullptr || x->pc == nullptr) return 1;
    INST *first = (INST *)x->code->elmts;
    if (x->pc < first || x->pc >= first + x->code->numused) return 1;
    int inx = (int)(x->pc - first);

    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fputs("Closing fd 0 to ensure successful error reporting.\n", stdout);
        close(0);
    } else {
        close(fd);
    }

    std::string file = "(unknown)";
    int line = 0;
    OSEG *srefs = omgr_lockseg(x->objset, x->objid, OSID_SREF);
    OSEG *strs = omgr_lockseg(x->objset, x->objid, OSID_STRS);
    if (srefs != nullptr && strs != nullptr) {
        SREF *s = sref_find(srefs, inx);
        if (s != nullptr) {
            line = s->line;
            const char *t = strs_text(strs, s->file);
            if (t != nullptr) file = t;
        }
    }
    const char *mod = omgr_modname(x->objset, x->objid);
    std::string text = "Idral execution aborted in module ";
    text += mod ? mod : "";
    text += ", file " + file + ", line " + std::to_string(line);

    FILE *tf = exec_trace_file();
    if (tf == nullptr || tf == stderr) {
        emi_push(4, __FILE__, __LINE__, 0, EMI_XO_TEXT, text.c_str(), (const char *)nullptr);
    } else {
        char stamp[64];
        time_t now = time(nullptr);
        struct tm tmv;
        gmtime_r(&now, &tmv);
        strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S GMT ", &tmv);
        fprintf(tf, "%s %s\n", stamp, text.c_str());
        fflush(tf);
    }
    if (strs != nullptr) omgr_unlockseg(x->objset, x->objid, OSID_STRS);
    if (srefs != nullptr) omgr_unlockseg(x->objset, x->objid, OSID_SREF);
    return 1;
}
