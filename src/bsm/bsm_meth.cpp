// The bindsite methods of the interpreter: each row of the method list with
// its body, which hands the work to the binding-site manager and to
// rebinding and makes the result cell.
#include "bsm.h"
#include "bsm_int.h"
#include "exec_meth.h"
#include "tinst.h"

namespace {

BSID bs_of(const METH_CALL *c) {
    return (BSID)dval_int_of(c->recv);
}
uint32_t arg_id(const METH_CALL *c, int i) {
    return (uint32_t)exec_meth_int(c, i);
}

// ---- the result handling words ----

// flag: the operation's answer as the boolean result.
int flag(METH_CALL *c, int v) {
    exec_meth_put_scalar(c, BT_BOOLEAN, v);
    return 1;
}
// id: all ones fails; any other value is the compver result.
int id(METH_CALL *c, CVID v) {
    if (v == BSM_ID_BAD) return 0;
    exec_meth_put_scalar(c, BT_CV, (int32_t)v);
    return 1;
}
// replace: all ones fails; v becomes the receiver, the result v != 0.
int replace(METH_CALL *c, BSID v) {
    if (v == BSM_ID_BAD) return 0;
    exec_meth_put_receiver(c, BT_BSITE, v);
    return flag(c, v != 0);
}
// text: a null text fails.
int text(METH_CALL *c, const char *t) {
    return t != nullptr && exec_meth_put_text(c, t);
}

// ---- the bodies ----

// The methods of the table without an operation.
int no_operation(METH_CALL *) {
    return 0;
}

int create(METH_CALL *c) {
    return replace(
        c, Bsm_create(exec_meth_text(c, 0), arg_id(c, 1), arg_id(c, 2), exec_meth_text(c, 3), arg_id(c, 4)));
}
template <int (*Op)(BSID)>
int flag_of(METH_CALL *c) {
    return flag(c, Op(bs_of(c)));
}
template <CVID (*Op)(BSID)>
int id_of(METH_CALL *c) {
    return id(c, Op(bs_of(c)));
}
template <const char *(*Op)(BSID)>
int text_of(METH_CALL *c) {
    return text(c, Op(bs_of(c)));
}
template <int (*Op)(BSID, const char *)>
int set_text(METH_CALL *c) {
    return flag(c, Op(bs_of(c), exec_meth_text(c, 0)));
}
int ui_info(METH_CALL *c) {
    if (!Bsm_ui_info(c->mtx, bs_of(c), &c->res)) return 0;
    exec_meth_mark_generic(c);
    return 1;
}
int set_ui_info(METH_CALL *c) {
    return flag(c, Bsm_set_ui_info(bs_of(c), c->arg[0]));
}
int last(METH_CALL *c) {
    return replace(c, Bsm_last(arg_id(c, 0)));
}
int previous(METH_CALL *c) {
    return replace(c, Bsm_previous(bs_of(c)));
}
// The successor as it is (0 at the end); the receiver stays.
int next(METH_CALL *c) {
    exec_meth_put_scalar(c, BT_BSITE, (int32_t)Bsm_next(bs_of(c)));
    return 1;
}
int set_next(METH_CALL *c) {
    return flag(c, Bsm_set_next(bs_of(c), arg_id(c, 0)));
}
int is_bound(METH_CALL *c) {
    return flag(c, Bsm_is_bound(bs_of(c), arg_id(c, 0)));
}
int binding(METH_CALL *c) {
    return id(c, Bsm_binding(bs_of(c), arg_id(c, 0)));
}
// The methods of (project, child) that answer a flag.
template <int (*Op)(BSID, CVID, CVID)>
int bind_like(METH_CALL *c) {
    return flag(c, Op(bs_of(c), arg_id(c, 0), arg_id(c, 1)));
}
int rebind_async(METH_CALL *c) {
    exec_meth_put_scalar(c, BT_INTEGER, Bsm_rebind_async(bs_of(c), arg_id(c, 0), arg_id(c, 1)));
    return 1;
}
// filled: the operation writes the result; 0 fails.
template <int (*Op)(MTXID, BSID, DVAL *)>
int filled(METH_CALL *c) {
    return Op(c->mtx, bs_of(c), &c->res);
}
template <int (*Op)(BSID, CVID, DVAL *)>
int get_time(METH_CALL *c) {
    return Op(bs_of(c), arg_id(c, 0), &c->res);
}
template <int (*Op)(BSID, CVID, int32_t)>
int set_time(METH_CALL *c) {
    return flag(c, Op(bs_of(c), arg_id(c, 0), exec_meth_int(c, 1)));
}

struct BS_BODY {
    int methid;
    exec_meth_body body;
};

const BS_BODY kBodies[] = {
    {METH::bsite_create, create},
    {METH::bsite_delete, flag_of<Bsm_delete>},
    {METH::bsite_type_cv, id_of<Bsm_type_cv>},
    {METH::bsite_owner, id_of<Bsm_owner>},
    {METH::bsite_tag, text_of<Bsm_tag>},
    {METH::bsite_descriptor, text_of<Bsm_descriptor>},
    {METH::bsite_set_tag, set_text<Bsm_set_tag>},
    {METH::bsite_set_descriptor, set_text<Bsm_set_descriptor>},
    {METH::bsite_ui_info, ui_info},
    {METH::bsite_set_ui_info, set_ui_info},
    {METH::bsite_last, last},
    {METH::bsite_previous, previous},
    {METH::bsite_next, next},
    {METH::bsite_set_next, set_next},
    {METH::bsite_is_bound, is_bound},
    {METH::bsite_binding, binding},
    {METH::bsite_bind, bind_like<Bsm_bind>},
    {METH::bsite_dflt_bind, bind_like<Bsm_dflt_bind>},
    {METH::bsite_rebind, bind_like<Bsm_rebind>},
    {METH::bsite_dflt_rebind, bind_like<Bsm_dflt_rebind>},
    {METH::bsite_rebind_async, rebind_async},
    {METH::bsite_candidates, filled<Bsm_candidates>},
    {METH::bsite_dflt_candidates, filled<Bsm_dflt_candidates>},
    {METH::bsite_labels, filled<Bsm_labels>},
    {METH::bsite_get_bind_time, get_time<Bsm_get_bind_time>},
    {METH::bsite_set_bind_time, set_time<Bsm_set_bind_time>},
    {METH::bsite_get_sync_time, get_time<Bsm_get_sync_time>},
    {METH::bsite_set_sync_time, set_time<Bsm_set_sync_time>},
    {METH::bsite_get_wa_time, get_time<Bsm_get_wa_time>},
    {METH::bsite_set_wa_time, set_time<Bsm_set_wa_time>},
};

// The bindsite rows of the method list; bodies are filled in on first use
// (dflt_labels and dflt_set_descriptor keep the failing one).
#define BS_ROW(kind, tok, name, recv, methid, opc, chg, args, rrel, rbt, fl) \
    {{name, recv, methid, opc, chg, args, rrel, rbt}, TINST_FLAGS(fl), TINST_NEED_BITS(fl), nullptr},
EXEC_METH g_rows[] = {TINST_BSITE_METHS(BS_ROW){{nullptr, 0, 0, 0, 0, TINST_A0, 0, 0}, 0, 0, nullptr}};
#undef BS_ROW

}  // namespace

const EXEC_METH *Bsm_method_rows(void) {
    static bool ready = false;
    if (!ready) {
        for (EXEC_METH *m = g_rows; m->meth.name; m++) {
            m->body = no_operation;
            for (const BS_BODY &b : kBodies)
                if (b.methid == m->meth.methid) m->body = b.body;
        }
        ready = true;
    }
    return g_rows;
}
