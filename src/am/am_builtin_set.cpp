// Writing and clearing the built-in attributes: columns of the object-version
// row changed in one manager transaction.
#include "am.h"
#include "emi.h"

int Am_set_builtin_attr(CVID, const am_builtin_attr *, const DVAL *) {
    EMI(2, EMI_CVM_NOT_AVAILABLE, "Am_set_builtin_attr");
    return 0;
}

int Am_clear_builtin_attr(CVID, const am_builtin_attr *) {
    EMI(2, EMI_CVM_NOT_AVAILABLE, "Am_clear_builtin_attr");
    return 0;
}
