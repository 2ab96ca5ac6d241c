// The built-in methods of arrays and tables. Each body runs in the method
// frame (exec_meth.cpp): receiver and arguments are checked, the call is
// traced, the result is pushed or dropped there.
#include "dary.h"
#include "dstr.h"
#include "dval.h"
#include "exec_meth.h"
#include "exec_ops.h"
#include "tabl.h"

// ---- arrays ----

int exec_meth_array_join(METH_CALL *c) {
    return dary_join(c->mtx, c->recv, exec_meth_text(c, 0), &c->res);
}

static int insert_at(METH_CALL *c, int at, DVAL *value) {
    c->res = xo_int(at);
    return dary_insert(c->recv, at, value);
}

// The removed element is the result.
static int remove_at(METH_CALL *c, int at) {
    return dary_remove(c->mtx, c->recv, at, &c->res);
}

int exec_meth_array_push(METH_CALL *c) {
    return insert_at(c, dary_size(c->recv), c->arg[0]);
}
int exec_meth_array_pop(METH_CALL *c) {
    return remove_at(c, dary_size(c->recv) - 1);
}

int exec_meth_array_size(METH_CALL *c) {
    c->res = xo_int(dary_size(c->recv));
    return 1;
}

int exec_meth_array_min(METH_CALL *c) {
    c->res = xo_int(0);
    return 1;
}

int exec_meth_array_max(METH_CALL *c) {
    c->res = xo_int(dary_size(c->recv) - 1);
    return 1;
}

int exec_meth_array_insert(METH_CALL *c) {
    return insert_at(c, exec_meth_int(c, 0), c->arg[1]);
}
int exec_meth_array_delete(METH_CALL *c) {
    return remove_at(c, exec_meth_int(c, 0));
}
int exec_meth_array_shift(METH_CALL *c) {
    return remove_at(c, 0);
}
int exec_meth_array_unshift(METH_CALL *c) {
    return insert_at(c, 0, c->arg[0]);
}
int exec_meth_array_clear(METH_CALL *c) {
    return dary_clear(c->recv);
}

int exec_meth_array_sort(METH_CALL *c) {
    // The sorted receiver is the result: nothing is pushed.
    c->has = 0;
    return dary_sort(c->recv);
}

int exec_meth_array_concatenate(METH_CALL *c) {
    return dary_append(c->arg[0], c->recv);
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

int exec_meth_table_index(METH_CALL *c) {
    // PTABLE makes no key: it only pops the argument.
    if (!c->keep) {
        c->has = 0;
        return 1;
    }
    return tabl_key_at(c->mtx, c->recv, exec_meth_int(c, 0), &c->res);
}

int exec_meth_table_index_stay(METH_CALL *c) {
    return exec_meth_table_index(c);
}

int exec_meth_table_max(METH_CALL *c) {
    c->res = xo_int(tabl_count(c->recv) - 1);
    return 1;
}

int exec_meth_table_delete(METH_CALL *c) {
    // PTABLE drops the result, so an absent key's unset value is not made.
    if (c->keep) c->res = unset_value(c->recv);
    return tabl_delete(c->mtx, c->recv, c->arg[0], &c->res);
}

int exec_meth_table_exists(METH_CALL *c) {
    c->res = xo_bool(tabl_exists(c->recv, c->arg[0]));
    return 1;
}

int exec_meth_table_clear(METH_CALL *c) {
    return tabl_clear(c->recv);
}
int exec_meth_table_set_default(METH_CALL *c) {
    return tabl_set_default(c->recv, c->arg[0]);
}
int exec_meth_table_keys(METH_CALL *c) {
    return tabl_keys_values(1, c->mtx, c->recv, &c->res);
}
int exec_meth_table_values(METH_CALL *c) {
    return tabl_keys_values(0, c->mtx, c->recv, &c->res);
}

int exec_meth_table_size(METH_CALL *c) {
    c->res = xo_int(tabl_count(c->recv));
    return 1;
}

int exec_meth_table_set_size(METH_CALL *c) {
    return tabl_set_max(c->recv, exec_meth_int(c, 0));
}
