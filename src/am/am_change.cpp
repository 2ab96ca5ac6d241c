// Attribute change operations: set, create, delete, rename, time-stamp and
// copy attributes of object versions, the object's modify time after a
// change, and the attribute types' say in a status change.
#include "am.h"
#include "emi.h"

namespace {

int not_yet(const char *op) {
    EMI(2, EMI_AM_CHANGE_NOT_AVAILABLE, op);
    return 0;
}

}  // namespace

int Am_attr_set_value(CVID, const char *, MTXID, const DVAL *) {
    return not_yet("attr_set_value");
}
int Am_attr_create(CVID, const char *, MTXID, CVID) {
    return not_yet("attr_create");
}
int Am_attr_create_setval(CVID, const char *, MTXID, CVID, const DVAL *) {
    return not_yet("attr_create_setval");
}
int Am_attr_delete(CVID, const char *, MTXID) {
    return not_yet("attr_delete");
}
int Am_attr_set_name(CVID, const char *, const char *, MTXID) {
    return not_yet("attr_set_name");
}
int Am_attr_set_mod_time(CVID, const char *, int32_t, MTXID) {
    return not_yet("attr_set_mod_time");
}
int Am_attr_copy(CVID, const char *const *, MTXID, CVID) {
    return not_yet("attr_copy");
}
int Am_update_modtime(CVID, const char *) {
    return not_yet("Am_update_modtime");
}
int Am_change_status(CVID, MTXID, const char *, const char *) {
    return not_yet("Am_change_status");
}
int Am_pre_set_value(CVID, const char *, MTXID, const DVAL *, CVID) {
    return not_yet("Am_pre_set_value");
}
int Am_post_set_value(CVID, const char *, MTXID, const DVAL *, CVID) {
    return not_yet("Am_post_set_value");
}
int Am_copying(void) {
    return 0;
}
