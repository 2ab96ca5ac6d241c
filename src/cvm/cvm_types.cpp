// The root types and the super-type step of an object version.
#include "cvm.h"

#include "dbcv.h"
#include "emi.h"
#include "testhooks.h"

namespace {

CVID g_roots[3];
bool g_roots_known = false;

bool find_roots() {
    if (g_roots_known) return true;
    const char *const names[3] = {"cvtype", "attype", "bstype"};
    for (int i = 0; i < 3; i++) {
        CVID id = dbcv_identify("IDS", "cvtype", names[i], "1");
        if (id == 0xffffffffu) return false;
        if (id == 0) {
            EMI(1, EMI_CVM_NO_TYPE_CVTYPE);
            return false;
        }
        g_roots[i] = id;
    }
    g_roots_known = true;
    return true;
}

}  // namespace

int Cvm_is_meta_type(CVID cvid) {
    if (cvid == 0 || !find_roots()) return 0;
    return cvid == g_roots[0] || cvid == g_roots[1] || cvid == g_roots[2];
}

CVID Cvm_super_type(CVID cvid) {
    if (cvid == 0 || Cvm_is_meta_type(cvid)) return 0;
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    if (e == nullptr || e->has_cvtype == 0) return 0xffffffffu;
    CVID type = e->has_cvtype, super = e->has_super_type;
    CVID next = Cvm_is_meta_type(type) ? super : type;
    return next == cvid ? 0 : next;
}

void cvm_test_reset(void) {
    g_roots_known = false;
}
