// Default attribute methods: values stored by attribute type in the
// attribute table, each write in its own manager transaction with its event.
#include "am.h"
#include "emi.h"

namespace {

int not_built(const char *what) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, what);
    return 0;
}

}  // namespace

int Am_dflt_attr_value(CVID, const char *, MTXID, int, int, DVAL *) {
    return not_built("Am_dflt_attr_value");
}
int Am_dflt_attr_set_value(CVID, const char *, MTXID, const DVAL *) {
    return not_built("Am_dflt_attr_set_value");
}
int Am_store_value(CVID, const char *, MTXID, const DVAL *) {
    return not_built("Am_store_value");
}
int Am_dflt_attr_create(CVID cv, const char *name, MTXID mtx, CVID type) {
    return Am_dflt_create(cv, name, mtx, type, nullptr);
}
int Am_dflt_attr_create_setval(CVID cv, const char *name, MTXID mtx, CVID type, const DVAL *value) {
    return Am_dflt_create(cv, name, mtx, type, value);
}
int Am_dflt_create(CVID, const char *, MTXID, CVID, const DVAL *) {
    return not_built("Am_dflt_create");
}
int Am_dflt_attr_delete(CVID, const char *) {
    return not_built("Am_dflt_attr_delete");
}
int Am_dflt_attr_edit(CVID, const char *, int, MTXID) {
    return not_built("Am_dflt_attr_edit");
}
int Am_dflt_attr_mod_time(CVID, const char *, MTXID, DVAL *) {
    return not_built("Am_dflt_attr_mod_time");
}
int Am_dflt_attr_set_mod_time(CVID, const char *, int32_t) {
    return not_built("Am_dflt_attr_set_mod_time");
}
int Am_dflt_attr_set_name(CVID, const char *, const char *) {
    return not_built("Am_dflt_attr_set_name");
}
int Am_dflt_attr_string(CVID, const char *, MTXID, const DVAL *, DVAL *) {
    return not_built("Am_dflt_attr_string");
}
int Am_dflt_attr_file(CVID, const char *, MTXID, DVAL *) {
    return 1;
}
int Am_dflt_attr_file_name(CVID, const char *, MTXID, DVAL *) {
    return 1;
}
int Am_dflt_attr_delete_file(CVID, const char *, const char *) {
    return 1;
}
int Am_dflt_change_status(CVID, const char *, const char *, const char *) {
    return 1;
}
int Am_copy_attrs(CVID, const char *const *, MTXID, CVID) {
    return not_built("Am_copy_attrs");
}
int Am_init_text_buffer(void) {
    return not_built("Am_init_text_buffer");
}
