// The rows a binding-site write decides on, read inside its transaction:
// object versions locked (on PostgreSQL until the transaction ends) and read
// again past every cache, the smaller id first, sites read again from their
// table, and the checks a bind or rebind made before its transactions made
// again on them. Another engine's change that committed while this one
// waited for a lock is what the checks see.
#include <string>

#include "bsm.h"
#include "bsm_int.h"
#include "cvm.h"
#include "dbbs.h"
#include "emi.h"

namespace {

bsm_bind_checks g_checks = {0, 0, 0, 0};

// Locks the rows of a, b and c (0: none) in id order, after the rows of the
// security policy in force (Acs_share_policy), whose texts are then read
// again; a row gone fails with the manager's message (7813).
bool lock_ids(CVID a, CVID b, CVID c) {
    CVID ids[3] = {a == BSM_ID_BAD ? 0 : a, b == BSM_ID_BAD ? 0 : b, c == BSM_ID_BAD ? 0 : c};
    return Cvm_lock_ids(ids, 3, [](CVID id) { EMI(2, EMI_BSM_NO_OBJECT, std::to_string(id).c_str()); }) == 1;
}

// The owner of site as its table has it (0 with 7812 when the row is gone).
CVID owner_now(BSID site) {
    dbbs_cache_invalidate(site);
    CVID owner = dbbs_owner(site);
    return owner != BSM_ID_BAD && bsm_site_exists(site, owner) ? owner : 0;
}

}  // namespace

bsm_bind_checks bsm_set_checks(bsm_bind_checks c) {
    bsm_bind_checks before = g_checks;
    g_checks = c;
    return before;
}

bool bsm_lock_owner(CVID owner, BSID next) {
    if (!lock_ids(owner, 0, 0)) return false;
    if (next != 0) dbbs_cache_invalidate(next);
    return true;
}

CVID bsm_lock_site(BSID site) {
    CVID owner = owner_now(site);
    if (owner == 0 || !lock_ids(owner, 0, 0)) return 0;
    // Another engine may have deleted the site while this one waited.
    return owner_now(site);
}

bool bsm_lock_binding(BSID site, CVID project, CVID child) {
    dbbs_cache_invalidate(site);
    CVID owner = dbbs_owner(site);
    if (owner == BSM_ID_BAD || !lock_ids(project, owner, child)) return false;
    dbbs_cache_invalidate(site);
    const bsm_bind_checks c = g_checks;
    if (c.project != project) return true;
    if (!bsm_may_bind_in(c.site, project, c.child)) return false;
    if (c.child == 0 || c.site != site || c.child != child) return true;
    return bsm_may_bind_child(site, project, child, c.rebind);
}
