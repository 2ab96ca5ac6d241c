// The methods of compver values: each row of the method list hands the
// receiver and its arguments to the object-version or attribute manager's
// operation and turns the operation's answer into the method's result.
#include <cstdint>

#include "acs.h"
#include "ccg.h"
#include "cvm.h"
#include "dval.h"
#include "exec_meth.h"
#include "tinst.h"

namespace {

const CVID CV_BAD = 0xffffffffu;

CVID cv_of(const METH_CALL *c) {
    return (CVID)dval_int_of(c->recv);
}

// ---- the result handling words ----

// flag: the operation's integer is the boolean result as it is.
int flag(METH_CALL *c, int v) {
    exec_meth_put_scalar(c, BT_BOOLEAN, v);
    return 1;
}
// id: all ones fails; any other id is the compver result.
int id(METH_CALL *c, CVID v) {
    if (v == CV_BAD) return 0;
    exec_meth_put_scalar(c, BT_CV, (int32_t)v);
    return 1;
}
// list: a nil list fails; the list becomes an array.
int strings(METH_CALL *c, char **list) {
    return exec_meth_put_texts(c, list);
}

// ---- the bodies ----

// The methods of the table without an operation.
int no_operation(METH_CALL *) {
    return 0;
}

template <CVID (*Op)(CVID)>
int id_of(METH_CALL *c) {
    return id(c, Op(cv_of(c)));
}

int legal_states(METH_CALL *c) {
    return strings(c, Acs_legal_states(cv_of(c), c->mtx));
}

struct CV_BODY {
    int methid;
    exec_meth_body body;
};

const CV_BODY kBodies[] = {
    {METH::cv_super_type, id_of<Cvm_super_type>},
    {METH::cv_legal_states, legal_states},
};

// The compver rows of the method list; bodies are filled in on first use.
#define CV_ROW(kind, tok, name, recv, methid, opc, chg, args, rrel, rbt, fl) \
    {{name, recv, methid, opc, chg, args, rrel, rbt}, TINST_FLAGS(fl), TINST_NEED_BITS(fl), nullptr},
EXEC_METH g_rows[] = {TINST_CV_METHS(CV_ROW){{nullptr, 0, 0, 0, 0, TINST_A0, 0, 0}, 0, 0, nullptr}};
#undef CV_ROW

}  // namespace

const EXEC_METH *ccg_cv_methods(void) {
    static bool ready = false;
    if (!ready) {
        for (EXEC_METH *m = g_rows; m->meth.name; m++) {
            m->body = no_operation;
            for (const CV_BODY &b : kBodies)
                if (b.methid == m->meth.methid) m->body = b.body;
        }
        ready = true;
    }
    return g_rows;
}
