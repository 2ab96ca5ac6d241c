// Built-in methods: the handler table expanded from the method list, the
// index by receiver and id, and the one frame every method body runs in
// (receiver, arguments, context, tracing, popping and the result).
#include "exec_meth.h"

#include "dary.h"
#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "exec_ops.h"
#include "inst.h"
#include "omgr.h"
#include "tabl.h"
#include "tinst.h"
#include "trace.h"
#include "xstk.h"

namespace {

// The built-in rows with a body in this layer.
#define EXEC_ROW_BODY(tok, ...) {__VA_ARGS__, exec_meth_##tok},
#define EXEC_ROW_HIDDEN(tok, ...) EXEC_ROW_BODY(tok, __VA_ARGS__)
#define EXEC_ROW_OWN(tok, ...)
#define EXEC_ROW_MGR(tok, ...)
#define EXEC_ROW(kind, tok, name, recv, id, opc, chg, args, rrel, rbt, fl) \
    EXEC_ROW_##kind(tok, {name, recv, id, opc, chg, args, rrel, rbt}, fl, 0u)

const EXEC_METH g_builtin[] = {METH_LIST(EXEC_ROW)};

#undef EXEC_ROW
#undef EXEC_ROW_MGR
#undef EXEC_ROW_OWN
#undef EXEC_ROW_HIDDEN
#undef EXEC_ROW_BODY

// Rows by receiver basetype and method id; built on first use.
const EXEC_METH *g_index[BT_LAST + 1][256];
bool g_index_ready = false;

void build_index() {
    if (g_index_ready) return;
    g_index_ready = true;
    for (const EXEC_METH &m : g_builtin) g_index[m.meth.receiver][m.meth.methid] = &m;
}

int arg_count(const EXEC_METH *m) {
    int n = 0;
    while (n < 9 && m->meth.args[n].name != nullptr) n++;
    return n;
}

// String and binary methods read the receiver's body at once: it must hold
// one. Arrays and tables may be unset where the row allows it.
bool receiver_ok(const EXEC_METH *m, const DVAL *r) {
    int bt = m->meth.receiver;
    if (dval_bt_of(r) != bt) return false;
    if (bt == BT_STRING || bt == BT_BINARY) return dval_is_init(r) && dval_is_absp(r) && r->ptrval != nullptr;
    return true;
}

// Array, table, compver and bindsite methods are traced; string and binary
// methods are not.
bool traced(int receiver) {
    return receiver != BT_STRING && receiver != BT_BINARY;
}

// Strings, keys and arguments of the receiver's own type must be set, and
// those the row marks.
bool must_be_set(const EXEC_METH *m, int i) {
    const TINST_ARG &a = m->meth.args[i];
    if ((m->need >> i) & 1u) return true;
    if (m->flags & TINST_NEED_LISTED) return false;
    return (a.rel == TREL_GIVEN && a.bt == BT_STRING) || a.rel == TREL_KEY || a.rel == TREL_RECV;
}

bool holds_value(const DVAL *c) {
    if (!dval_is_init(c)) return false;
    int bt = dval_bt_of(c);
    return (bt != BT_STRING && bt != BT_BINARY) || c->ptrval != nullptr;
}

bool owns_body(int bt) {
    return bt == BT_STRING || bt == BT_BINARY || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_COMP ||
           bt == BT_GENERIC;
}

// An element or table value is assigned into a slot of the receiver's
// element or value type. Scalars of another type are copied as they are, but
// a value with a body of another type (or a scalar into a slot with a body)
// would leave the slot naming the wrong kind of body.
bool fits_slot(const DVAL *recv, int rel, int bt) {
    if (recv == nullptr || (rel != TREL_ELEMENT && rel != TREL_VALUE)) return true;
    const DVAL *slot = nullptr;
    int rbt = dval_bt_of(recv);
    if (rbt == BT_ARRAY && rel == TREL_ELEMENT && recv->ptrval != nullptr) {
        slot = dary_template(recv);
    } else if (rbt == BT_TABLE && rel == TREL_VALUE && recv->ptrval != nullptr) {
        DVAL *k = nullptr, *v = nullptr;
        tabl_templates(recv, &k, &v);
        slot = v;
    }
    if (slot == nullptr) return true;
    int sbt = dval_bt_of(slot);
    if (sbt == BT_GENERIC || sbt == bt) return true;
    return !owns_body(sbt) && !owns_body(bt);
}

// Argument i (from 0) of n, at depth n - 1 - i; a pointer cell is followed.
// Its basetype must be the row's (the receiver's for its own type; any
// value for generic, element, key and value arguments).
int take_arg(METH_CALL *c, const EXEC_METH *m, int n, int i) {
    const TINST_ARG &a = m->meth.args[i];
    DVAL *cell = exec_deref(c->xcon, xo_peek(c->xcon->xstk, n - 1 - i));
    int bt = dval_bt_of(cell);
    if (bt == BT_POINTER || bt == BT_BAD || bt > BT_LAST) return xo_bad_operand(c->xcon);
    int want = a.rel == TREL_GIVEN ? a.bt : a.rel == TREL_RECV ? m->meth.receiver : BT_BAD;
    if (want == BT_GENERIC) want = BT_BAD;
    if (want != BT_BAD && bt != want) return xo_bad_operand(c->xcon);
    if (must_be_set(m, i) && !holds_value(cell)) {
        // An unset array raises the array's own message.
        EMI(2, bt == BT_ARRAY ? EMI_ARY_UNSET_DATA : EMI_XO_UNSET_DATA);
        return 0;
    }
    if (!fits_slot(c->recv, a.rel, bt)) {
        EMI(2, EMI_XO_ASSIGN_TYPE);
        return 0;
    }
    c->arg[i] = cell;
    return 1;
}

// A call's record before its arguments are taken: the context, the receiver,
// whether the result is kept and made, an empty result; 0 without a context.
int begin_call(METH_CALL *c, XCON *xcon, const EXEC_METH *m, DVAL *recv) {
    c->xcon = xcon;
    c->mtx = exec_get_mtx(xcon);
    if (c->mtx == MTXID_BAD) return 0;
    c->recv = recv;
    c->keep = xo_opc(xcon->pc) == m->meth.opcode;
    for (DVAL *&a : c->arg) a = nullptr;
    c->has = m->meth.result_rel != TREL_GIVEN || m->meth.result_bt != BT_VOID;
    c->res.tword = 0;
    c->res.utlval = MTXID_BAD;
    c->res.ival = 0;
    return 1;
}

// After the body: the n arguments popped, the result pushed or dropped; 0
// when the push failed. *pushed: whether it was pushed.
int end_call(XCON *xcon, const EXEC_METH *m, METH_CALL *c, int n, int *pushed) {
    exec_popn(xcon->xstk, (m->flags & TINST_ARGS_STAY) ? 0 : n);
    *pushed = 0;
    if (!c->has) return 1;
    if (!c->keep) {
        xo_release(&c->res);
        return 1;
    }
    if (!xo_push_result(xcon, &c->res)) return 0;
    *pushed = 1;
    return 1;
}

// From the context to the advanced pc, once the receiver is decoded and the
// call traced.
int run_body(XCON *xcon, const EXEC_METH *m, DVAL *recv, int n, bool popped, XO_MTRACE *tr) {
    METH_CALL c;
    if (!begin_call(&c, xcon, m, recv)) return 0;
    for (int i = n - 1; i >= 0; i--)  // the last argument first
        if (!take_arg(&c, m, n, i)) return 0;
    if (!m->body(&c)) return 0;
    xo_mtrace_return(tr, xcon, recv);
    // A string receiver computed on the stack is dropped with its text (it
    // is apart from the arguments). Other popped receivers may share their
    // body with module data (FPUSH copies only strings), so they are left
    // alone.
    if (popped && m->meth.receiver == BT_STRING) xo_release(recv);
    int pushed;
    if (!end_call(xcon, m, &c, n, &pushed)) return 0;
    xo_mtrace_end(tr, xcon, pushed);
    exec_next(xcon);
    return 1;
}

// A set table of the running module's data (not generic, its body attached).
DVAL *module_table(XCON *xcon, const INST *pc) {
    DVAL *c = xo_module_cell(xcon, pc->operand);
    return dval_body_of(c, BT_TABLE) != nullptr ? c : nullptr;
}

}  // namespace

const EXEC_METH *exec_find_method(int receiver, int methid) {
    if (receiver < 0 || receiver > BT_LAST || methid < 0 || methid > 255) return nullptr;
    build_index();
    return g_index[receiver][methid];
}

int exec_register_methods(const EXEC_METH *rows) {
    build_index();
    for (const EXEC_METH *m = rows; m->meth.name; m++)
        if ((m->meth.receiver != BT_CV && m->meth.receiver != BT_BSITE) || m->meth.methid < 0 ||
            m->meth.methid > 255 || m->body == nullptr)
            return 0;
    for (const EXEC_METH *m = rows; m->meth.name; m++) g_index[m->meth.receiver][m->meth.methid] = m;
    return 1;
}

int exec_run_method(XCON *xcon, const EXEC_METH *m) {
    if (m == nullptr) return xo_bad_operand(xcon);
    opdesc op;
    if (!exec_get_operand(&op, xcon, xcon->pc, 1, (m->flags & TINST_RECV_UNSET) ? 1 : 0)) return 0;
    DVAL *recv = xo_target(xcon, &op);
    if (!receiver_ok(m, recv)) return xo_bad_operand(xcon);
    int n = arg_count(m);
    if (!xo_need(xcon, n)) return 0;
    bool popped = xo_popped(xcon, &op);
    XO_MTRACE tr;
    tr.on = 0;
    if (traced(m->meth.receiver)) xo_mtrace_call(&tr, xcon, m->meth.receiver, m->meth.methid, recv);
    int ok = run_body(xcon, m, recv, n, popped, &tr);
    if (!ok && tr.on) exec_trace_abandon();
    return ok;
}

int exec_run_key_method(XCON *xcon) {
    INST *pc = xcon->pc;
    if (exec_trace_any || xo_mode(pc) != (AMT_SEGMENT << 4) || xo_size(xcon->xstk) < 1) return -1;
    const EXEC_METH *m = exec_find_method(BT_TABLE, xo_count(pc));
    if (m == nullptr || arg_count(m) != 1 || m->meth.args[0].rel != TREL_KEY || (m->flags & TINST_ARGS_STAY))
        return -1;
    DVAL *recv = module_table(xcon, pc), *key = xo_top(xcon->xstk);
    int kbt = dval_bt_of(key);
    if (recv == nullptr || kbt == BT_POINTER || kbt == BT_BAD || kbt > BT_LAST || !holds_value(key))
        return -1;
    // What the frame checks of the receiver and the key holds: the row's
    // body runs as the frame runs it.
    METH_CALL c;
    if (!begin_call(&c, xcon, m, recv)) return 0;
    c.arg[0] = key;
    if (!m->body(&c)) return 0;
    int pushed;
    if (!end_call(xcon, m, &c, 1, &pushed)) return 0;
    exec_next(xcon);
    return 1;
}

// ---- the method instructions ----

static int run_of(XCON *xcon, int receiver) {
    return exec_run_method(xcon, exec_find_method(receiver, xo_count(xcon->pc)));
}

int exec_op_string(XCON *xcon) {
    return run_of(xcon, BT_STRING);
}
int exec_op_binary(XCON *xcon) {
    return run_of(xcon, BT_BINARY);
}
int exec_op_array(XCON *xcon) {
    return run_of(xcon, BT_ARRAY);
}
int exec_op_table(XCON *xcon) {
    return run_of(xcon, BT_TABLE);
}

// Compver and bindsite methods: the rows the managers registered. A failure
// that left no message of its own gets one naming the method.
static int run_registered(XCON *xcon, int receiver, const char *opname) {
    const EXEC_METH *m = exec_find_method(receiver, xo_count(xcon->pc));
    if (m == nullptr) {
        EMI(2, EMI_XO_NOT_AVAILABLE, opname);
        return 0;
    }
    int mark = etag_new();
    int ok = exec_run_method(xcon, m);
    if (!ok && emi_empty(mark))
        EMI(2, EMI_XO_METHOD_FAILED, receiver == BT_CV ? "compver" : "bindsite", m->meth.name);
    etag_delete(mark);
    return ok;
}

int exec_op_cv(XCON *xcon) {
    return run_registered(xcon, BT_CV, "CV");
}
int exec_op_bsite(XCON *xcon) {
    return run_registered(xcon, BT_BSITE, "BSITE");
}

void exec_register_method_ops(void) {
    exec_set_handler(OPC_STRING, exec_op_string);
    exec_set_handler(OPC_PSTRING, exec_op_string);
    exec_set_handler(OPC_BINARY, exec_op_binary);
    exec_set_handler(OPC_PBINARY, exec_op_binary);
    exec_set_handler(OPC_ARRAY, exec_op_array);
    exec_set_handler(OPC_PARRAY, exec_op_array);
    exec_set_handler(OPC_TABLE, exec_op_table);
    exec_set_handler(OPC_PTABLE, exec_op_table);
    exec_set_handler(OPC_CV, exec_op_cv);
    exec_set_handler(OPC_BSITE, exec_op_bsite);
}
