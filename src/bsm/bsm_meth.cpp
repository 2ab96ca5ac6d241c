// The bindsite methods of the interpreter: none registered yet.
#include "bsm.h"
#include "bsm_int.h"

namespace {
const EXEC_METH g_none[] = {{}};
}
const EXEC_METH *Bsm_method_rows(void) {
    return g_none;
}
