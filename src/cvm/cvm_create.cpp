// Object-version manager: creating, deriving and deleting object versions,
// and copying their parts.
#include "cvm.h"

#include "emi.h"

namespace {

CVM_BSITE_POINTS g_bsites = {};

}  // namespace

int Cvm_set_bsite_points(const CVM_BSITE_POINTS *p) {
    if (p->copy_sites) g_bsites.copy_sites = p->copy_sites;
    if (p->delete_sites) g_bsites.delete_sites = p->delete_sites;
    return 1;
}

CVID Cvm_create(const char *, const char *, const char *, const char *, CVID) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, "compver.create");
    return 0;
}

CVID Cvm_dflt_create(const char *, const char *, const char *, const char *, CVID) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, "compver.dflt_create");
    return 0;
}

CVID Cvm_derive(CVID, CVID, const char *, const char *, const char *, const char *, int) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, "compver.derive");
    return 0;
}

CVID Cvm_dflt_derive(CVID, CVID, const char *, const char *, const char *, const char *, int) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, "compver.dflt_derive");
    return 0;
}

int Cvm_delete(CVID) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, "compver.delete");
    return 0;
}

int Cvm_dflt_delete(CVID) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, "compver.dflt_delete");
    return 0;
}

int Cvm_copy_parts(CVID, CVID, int) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, "compver.copy_parts");
    return 0;
}
