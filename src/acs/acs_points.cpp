// What access control takes from the managers above it, with the defaults
// that stand until those managers install their own.
#include <cstring>

#include "acs_int.h"
#include "dbat.h"
#include "dbcv.h"
#include "dbt.h"
#include "emi.h"
#include "testhooks.h"

namespace {

// The attribute row of the administration object itself: its text is the
// value when the attribute's type is a string type.
int own_attr_text(CVID admin, const char *attribute, std::string *text) {
    atid a = dbat_get_atid(admin, attribute);
    if (a == dbat_null_atid || a == dbat_bad_atid) return 0;
    const char *type = dbcv_name(dbat_type(a.id, a.table));
    if (type == nullptr) return 0;
    if (strcmp(type, "string") != 0 && strcmp(type, "text") != 0) return -1;
    const char *value = dbat_textval(a.id, a.table);
    if (value == nullptr) return 0;
    *text = value;
    return 1;
}

int own_method(CVID admin, const char *name, idrargs *, MTXID, DVAL *) {
    atid a = dbat_get_atid(admin, name);
    if (a == dbat_bad_atid) return ACS_METH_ERROR;
    if (a == dbat_null_atid) return ACS_METH_ABSENT;
    EMI(2, EMI_ACS_NOT_AVAILABLE, "Running method attributes");
    return ACS_METH_FAILED;
}

int no_members(CVID, std::vector<CVID> *) {
    EMI(2, EMI_ACS_NOT_AVAILABLE, "Listing project members");
    return 0;
}

const ACS_POINTS kDefaults = {own_attr_text, own_method, dbcv_cv_objname, no_members,
                              dbt_start,     dbt_commit, dbt_cancel};

}  // namespace

ACS_POINTS acs_points = kDefaults;

int acs_set_points(const ACS_POINTS *p) {
    if (p == nullptr) return 0;
    if (p->admin_text) acs_points.admin_text = p->admin_text;
    if (p->admin_method) acs_points.admin_method = p->admin_method;
    if (p->objectname) acs_points.objectname = p->objectname;
    if (p->members) acs_points.members = p->members;
    if (p->tx_start) acs_points.tx_start = p->tx_start;
    if (p->tx_commit) acs_points.tx_commit = p->tx_commit;
    if (p->tx_cancel) acs_points.tx_cancel = p->tx_cancel;
    return 1;
}

void acs_test_reset(void) {
    acs_pool &g = acs_g();
    g.statuses.clear();
    g.trans.clear();
    g.rules.reset();
    g.enabled = false;
    for (int &f : acs_audit_pending) f = 0;
    Acs_reset_status_cache();
    Acs_token_cleanup();
    Acs_set_root_user_default(nullptr);
    acs_points = kDefaults;
}
