// Built-in method table: receiver, method id, opcode, arguments and result of
// every method that scripts call on values of the built-in types, expanded
// from the method list.
#include "tinst.h"

#include "dval.h"
#include "inst.h"

#define TINST_ROW_BODY(...) __VA_ARGS__,
#define TINST_ROW_OWN(...) __VA_ARGS__,
#define TINST_ROW_MGR(...) __VA_ARGS__,
#define TINST_ROW_HIDDEN(...)
#define TINST_ROW(kind, tok, name, recv, id, opc, chg, args, rrel, rbt, fl) \
    TINST_ROW_##kind({name, recv, id, opc, chg, args, rrel, rbt})

const TINST_METH tinst_meths[] = {
    METH_LIST(TINST_ROW){nullptr, 0, 0, 0, 0, TINST_A0, 0, 0},
};

#undef TINST_ROW

namespace {

// Every row of the list, table rows or not: what object code may name.
struct KNOWN {
    int opcode;
    int methid;
};
#define KNOWN_ROW(kind, tok, name, recv, id, opc, ...) {opc, id},
const KNOWN g_known[] = {METH_LIST(KNOWN_ROW)};
#undef KNOWN_ROW

}  // namespace

bool tinst_known(int opcode, int methid) {
    for (const KNOWN &k : g_known)
        if (k.opcode == opcode && k.methid == methid) return true;
    return false;
}

const TINST_METH *tinst_find(int receiver, int methid, int opcode) {
    for (const TINST_METH *m = tinst_meths; m->name; m++)
        if (m->receiver == receiver && m->methid == methid && m->opcode == opcode) return m;
    return nullptr;
}
