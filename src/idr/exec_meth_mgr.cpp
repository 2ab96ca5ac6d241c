// Result cells of the registered compver and bindsite rows: scalars, texts,
// lists made into arrays, generics and replaced receivers.
#include "dstr.h"
#include "dutl.h"
#include "exec_meth.h"
#include "exec_ops.h"
#include "mtx.h"

void exec_meth_put_scalar(METH_CALL *c, int bt, int32_t v) {
    c->res = xo_scalar(bt, v);
}

// Writes through c->recv, so the receiver cell itself changes while c->res stays as it was.
void exec_meth_put_receiver(METH_CALL *c, int bt, uint32_t id) {
    *c->recv = xo_scalar(bt, (int32_t)id);
}

int exec_meth_put_text(METH_CALL *c, const char *text) {
    // A null text gives an empty string; 0 is returned only when no string could be made.
    dstr *d = dstr_create(c->mtx, text ? text : "", 0);
    if (d == nullptr) return 0;
    c->res = xo_body(BT_STRING, c->mtx, d);
    return 1;
}

int exec_meth_put_ids(METH_CALL *c, int32_t *ids, int bt) {
    if (ids == nullptr) return 0;
    int ok = dutl_vals2array(c->mtx, ids, bt, &c->res);
    // The list is used up here whether or not the conversion worked, so it must come from c->mtx.
    mtx_free(c->mtx, ids);
    return ok;
}

int exec_meth_put_texts(METH_CALL *c, char **texts) {
    if (texts == nullptr) return 0;
    int ok = dutl_strs2array(c->mtx, texts, &c->res);
    mtx_free(c->mtx, texts);
    return ok;
}

// The cell counts as set: a generic holding void.
void exec_meth_put_void(METH_CALL *c) {
    c->res.tword = ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_GENERIC_BIT;
    c->res.utlval = MTXID_BAD;
    c->res.ival = 0;
}

// Call after the result is put: exec_meth_put_scalar and exec_meth_put_text overwrite the whole
// type word.
void exec_meth_mark_generic(METH_CALL *c) {
    c->res.tword |= DVAL_GENERIC_BIT;
}
