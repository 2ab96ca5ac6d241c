// Attribute access and reading operations: access and security checks, the
// attribute type's own method or the built-in default, result check, audit.
#include "am.h"
#include "emi.h"

namespace {

int not_built(const char *what) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, what);
    return 0;
}

}  // namespace

int Am_chk_attr_access(CVID, const char *, int) {
    return not_built("Am_chk_attr_access");
}
int Am_attr_value(CVID, const char *, MTXID, int, int, DVAL *) {
    return not_built("Am_attr_value");
}
int Am_attr_string(CVID, const char *, MTXID, const DVAL *, DVAL *) {
    return not_built("Am_attr_string");
}
int Am_attr_file(CVID, const char *, MTXID, DVAL *) {
    return not_built("Am_attr_file");
}
int Am_attr_file_name(CVID, const char *, MTXID, DVAL *) {
    return not_built("Am_attr_file_name");
}
int Am_sourcename(CVID cv, MTXID mtx, DVAL *out) {
    return Am_attr_file_name(cv, "source", mtx, out);
}
int Am_attr_delete_file(CVID, const char *, const char *) {
    return not_built("Am_attr_delete_file");
}
int Am_attr_mod_time(CVID, const char *, MTXID, DVAL *) {
    return not_built("Am_attr_mod_time");
}
int Am_attr_edit(CVID, const char *, int, MTXID) {
    return not_built("Am_attr_edit");
}
int Am_attr_edit_type(CVID, const char *) {
    return not_built("Am_attr_edit_type");
}
int Am_attr_eval(CVID, const char *, MTXID, const DVAL *, DVAL *) {
    return not_built("Am_attr_eval");
}
int Am_attr_exists(CVID, const char *, int) {
    return not_built("Am_attr_exists");
}
CVID Am_attr_owner(CVID, const char *) {
    not_built("Am_attr_owner");
    return ~(CVID)0;
}
CVID Am_attr_type_cv(CVID, const char *, int) {
    not_built("Am_attr_type_cv");
    return ~(CVID)0;
}
int Am_attr_is_dependency(CVID, const char *) {
    not_built("Am_attr_is_dependency");
    return 1;
}
int Am_attr_is_protected(CVID, const char *) {
    not_built("Am_attr_is_protected");
    return 1;
}
char **Am_attributes(CVID, MTXID, CVID, int) {
    not_built("Am_attributes");
    return nullptr;
}
