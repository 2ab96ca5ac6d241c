// The methods of compver values: each row of the method list hands the
// receiver and its arguments to the object-version or attribute manager's
// operation and turns the operation's answer into the method's result.
#include <cstdint>

#include "acs.h"
#include "am.h"
#include "ccg.h"
#include "cvm.h"
#include "dutl.h"
#include "dval.h"
#include "emi.h"
#include "mtx.h"
#include "exec_meth.h"
#include "tinst.h"

namespace {

const CVID CV_BAD = 0xffffffffu;

CVID cv_of(const METH_CALL *c) {
    return (CVID)dval_int_of(c->recv);
}
// Argument i (from 0) as a text, an object or a number.
const char *text(const METH_CALL *c, int i) {
    return exec_meth_text(c, i);
}
CVID cv_arg(const METH_CALL *c, int i) {
    return (CVID)exec_meth_int(c, i);
}
int32_t num(const METH_CALL *c, int i) {
    return exec_meth_int(c, i);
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

// The texts of an array argument in a temporary context (an array without
// a value gives none); nil when no context or list can be had (4310).
char **names_of(const DVAL *array, MTXID tmp) {
    char **names = nullptr;
    if (tmp != MTXID_BAD) {
        if (dval_is_init(array) && array->ptrval != nullptr) {
            names = dutl_array2strs(tmp, array, nullptr);
        } else {
            names = static_cast<char **>(mtx_alloc(tmp, sizeof(char *)));
            if (names) names[0] = nullptr;
        }
    }
    if (names == nullptr) EMI(2, EMI_XO_NO_SWAP);
    return names;
}

// ---- attribute changes ----
int attr_copy(METH_CALL *c) {
    MTXID tmp = MTX_OPEN();
    char **names = names_of(c->arg[1], tmp);
    int ok = names != nullptr && flag(c, Am_attr_copy(cv_arg(c, 0), names, c->mtx, cv_of(c)));
    if (tmp != MTXID_BAD) mtx_close(tmp);
    return ok;
}
int attr_set_value(METH_CALL *c) {
    return flag(c, Am_attr_set_value(cv_of(c), text(c, 0), c->mtx, c->arg[1]));
}
int attr_create_setval(METH_CALL *c) {
    return flag(c, Am_attr_create_setval(cv_of(c), text(c, 0), c->mtx, cv_arg(c, 1), c->arg[2]));
}
int attr_create(METH_CALL *c) {
    return flag(c, Am_attr_create(cv_of(c), text(c, 0), c->mtx, cv_arg(c, 1)));
}
int attr_delete(METH_CALL *c) {
    return flag(c, Am_attr_delete(cv_of(c), text(c, 0), c->mtx));
}
int attr_set_name(METH_CALL *c) {
    return flag(c, Am_attr_set_name(cv_of(c), text(c, 0), text(c, 1), c->mtx));
}
int attr_set_mod_time(METH_CALL *c) {
    return flag(c, Am_attr_set_mod_time(cv_of(c), text(c, 0), num(c, 1), c->mtx));
}

struct CV_BODY {
    int methid;
    exec_meth_body body;
};

const CV_BODY kBodies[] = {
    {METH::cv_super_type, id_of<Cvm_super_type>},
    {METH::cv_legal_states, legal_states},
    {METH::cv_attr_set_value, attr_set_value},
    {METH::cv_attr_create_setval, attr_create_setval},
    {METH::cv_attr_create, attr_create},
    {METH::cv_attr_delete, attr_delete},
    {METH::cv_attr_set_name, attr_set_name},
    {METH::cv_attr_set_mod_time, attr_set_mod_time},
    {METH::cv_attr_copy, attr_copy},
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
