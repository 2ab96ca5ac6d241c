// Binding and unbinding object versions at binding sites inside projects,
// and the sweep of members that no chain of bindings reaches any more.
#include <algorithm>
#include <cstring>

#include "acs.h"
#include "am.h"
#include "bsm.h"
#include "bsm_int.h"
#include "cvm.h"
#include "dbcv_struct.h"
#include "emi.h"
#include "interp.h"
#include "mgrs.h"

bool bsm_may_bind_in(BSID bs, CVID project, CVID child) {
    if (Bsm_get_mtx() == MTXID_BAD) return false;
    if (!Cvm_is_project(project)) {
        EMI(2, EMI_BSM_NOT_PROJECT);
        return false;
    }
    if (bsm_is_builtin_model(project)) {
        EMI(2, EMI_BSM_BUILT_IN_MODEL);
        return false;
    }
    if (child != 0) {
        CVID owner = dbbs_owner(bs);
        if (owner == BSM_ID_BAD || !bsm_site_exists(bs, owner)) return false;
        if (owner != project && dbcv_is_member(owner, project) != 1) return false;
    }
    return Acs_chk_access(project, ACS_WRITE) && Acs_chk_secur("cv_modify", project, nullptr, nullptr);
}

bool bsm_may_bind_child(BSID bs, CVID project, CVID child, int rebind) {
    CVID owner = dbbs_owner(bs);
    if (owner == BSM_ID_BAD || !bsm_site_exists(bs, owner) || !bsm_cv_exists(child)) return false;
    return Acs_chk_access(child, ACS_BIND) &&
           Acs_chk_secur("bsite_bind", rebind ? owner : project, nullptr, nullptr);
}

int Bsm_bind(BSID bs, CVID project, CVID child) {
    if (!bsm_may_bind_in(bs, project, child)) return 0;
    // The writes below make these checks again on the rows they lock.
    bsm_bind_checks before = bsm_set_checks({bs, project, child, 0});
    int ok = Bsm_bind_child(bs, project, child);
    bsm_set_checks(before);
    if (!ok || !Cvm_touch(project)) return 0;
    return Acs_audit("bsite_bind", project, nullptr, nullptr, 1) ? 1 : 0;
}

int Bsm_bind_child(BSID bs, CVID project, CVID child) {
    if (bs == 0 || project == 0) return 0;
    if (child == BSM_ID_BAD) return bsm_bad_arg("child", "Bsm_bind_child");
    MTXID pool = Bsm_get_mtx();
    if (pool == MTXID_BAD) return 0;
    if (child != 0) {
        if (!bsm_may_bind_child(bs, project, child, 0)) return 0;
        if (dbbs_binding(bs, project) == child) return 1;
    }
    CVID type = dbbs_type(bs);
    if (type == BSM_ID_BAD || type == 0) return 0;
    const BSM_TYPE_METHODS *tm = Bsm_type_methods(type);
    if (tm->bind == dbat_bad_atid) return 0;
    if (tm->bind == dbat_null_atid) return Bsm_dflt_bind(bs, project, child);
    atid m = tm->bind;
    idrargs *args = interp_new_args(pool);
    if (args == nullptr) return 0;
    int ok = interp_add_int(args, (int32_t)bs, BT_BSITE) && interp_add_int(args, (int32_t)project, BT_CV) &&
             interp_add_int(args, (int32_t)child, BT_CV) &&
             Am_invoke_bool_method(m, "bind", args, interp_args_mtx(args));
    interp_free_args(args);
    return ok;
}

int Bsm_dflt_bind(BSID bs, CVID project, CVID child) {
    if (child == 0) return Bsm_unbind_child(bs, project);
    if (Bsm_get_mtx() == MTXID_BAD) return 0;
    CVID owner = dbbs_owner(bs);
    // A made-up site or child would leave a row that names nothing.
    if (owner == BSM_ID_BAD || !bsm_site_exists(bs, owner) || !bsm_cv_exists(child)) return 0;
    if (owner == project && Cvm_is_project(child)) {
        EMI(2, EMI_BSM_PROJECT_IN_ROOT);
        return 0;
    }
    if (dbbs_is_bound(bs, project)) return Bsm_dflt_rebind(bs, project, child);
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    if (!bsm_lock_binding(bs, project, child)) return bsm_cancel(tx, 0);
    owner = dbbs_owner(bs);
    if (owner == BSM_ID_BAD || !bsm_site_exists(bs, owner)) return bsm_cancel(tx, 0);
    // Another engine bound the site while this one waited for the lock: a
    // bind at a bound site is a rebind.
    if (dbbs_is_bound(bs, project)) {
        if (!Bsm_dflt_rebind(bs, project, child)) return bsm_cancel(tx, 0);
        return Mgr_commit_tx(tx);
    }
    if (!dbbs_bind(bs, project, owner, child)) return bsm_cancel(tx, 0);
    Bsm_bind_event(project, owner, bs, child, 0);
    return Mgr_commit_tx(tx);
}

int Bsm_unbind_child(BSID bs, CVID project) {
    if (bs == 0 || project == 0) return 0;
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 0;
    int ok = Bsm_unbind(bs, project, tmp);
    mtx_close(tmp);
    return ok;
}

namespace {

// Unless a walk runs: when the child bound at bs is not a project and has
// one parent in project and children there, they would lose their only way
// up to the project, so the orphans are unbound first. 1 go on, 2 nothing
// is bound, 0 failed.
int orphans_first(BSID bs, CVID project, MTXID mtx) {
    if (bsm_skip_orphan_check()) return 1;
    CVID child = dbbs_binding(bs, project);
    if (child == 0) return 2;
    if (child == BSM_ID_BAD) return 0;
    if (Cvm_is_project(child)) return 1;
    int32_t *parents = Cvm_parents(mtx, child, project);
    if (parents == nullptr) return 0;
    if (parents[0] == 0 || parents[1] != 0) return 1;
    int32_t *children = Cvm_children(mtx, child, project);
    if (children == nullptr) return 0;
    return children[0] == 0 || Bsm_unbind_orphans(bs, project) ? 1 : 0;
}

}  // namespace

int Bsm_unbind(BSID bs, CVID project, MTXID mtx) {
    int first = orphans_first(bs, project, mtx);
    if (first != 1) return first == 2 ? 1 : 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    if (!bsm_lock_binding(bs, project, 0)) return bsm_cancel(tx, 0);
    // Another engine may have bound members below the child, or unbound it,
    // while this one waited for the lock: the check again, on the rows as
    // they stand.
    int again = orphans_first(bs, project, mtx);
    if (again == 0) return bsm_cancel(tx, 0);
    if (again == 2) return Mgr_commit_tx(tx);
    if (!dbbs_unbind(bs, project)) return bsm_cancel(tx, 0);
    Bsm_bind_event(project, dbbs_owner(bs), bs, 0, 0);
    return Mgr_commit_tx(tx);
}

namespace {

// A binding of the walk's copy: removed and reached marks beside the row.
struct walk_rec {
    bindinfo b;
    bool removed;
    bool reached;
};

// The first record of parent in the list sorted by parent: a halving search,
// then back to the first record of that parent. n when none.
size_t first_of(const std::vector<walk_rec> &list, int32_t parent) {
    auto it = std::lower_bound(list.begin(), list.end(), parent,
                               [](const walk_rec &r, int32_t p) { return r.b.parent < p; });
    if (it == list.end() || it->b.parent != parent) return list.size();
    return (size_t)(it - list.begin());
}

// Marks every record reachable from record i (an explicit stack: no
// recursion however deep the project).
void mark_reachable(std::vector<walk_rec> &list, size_t root) {
    std::vector<size_t> todo{root};
    while (!todo.empty()) {
        size_t i = todo.back();
        todo.pop_back();
        walk_rec &r = list[i];
        if (r.removed || r.reached) continue;
        r.reached = true;
        if (r.b.child == 0 || r.b.child == -1) continue;
        for (size_t j = first_of(list, r.b.child); j < list.size() && list[j].b.parent == r.b.child; j++)
            if (!list[j].reached && !list[j].removed) todo.push_back(j);
    }
}

}  // namespace

int Bsm_unbind_orphans(BSID bs, CVID project) {
    MTXID pool = Bsm_get_mtx();
    if (pool == MTXID_BAD) return 0;
    bindinfo *rows = dbbs_bindings(project, 1);
    if (rows == nullptr) return 0;
    std::vector<walk_rec> list;
    for (bindinfo *b = rows; b->parent != 0; b++) list.push_back({*b, false, false});
    if (list.empty()) return 1;
    if (bs != 0) {
        CVID owner = dbbs_owner(bs);
        for (size_t i = first_of(list, (int32_t)owner); i < list.size() && list[i].b.parent == (int32_t)owner;
             i++)
            if (list[i].b.bsid == (int32_t)bs) {
                list[i].removed = true;
                list[i].b.child = -1;
                break;
            }
    }
    size_t root = first_of(list, (int32_t)project);
    if (root == list.size()) {
        // Nothing to start the walk from: every binding would count as an
        // orphan, so nothing is unbound.
        EMI(2, EMI_BSM_NO_ROOT_BINDING, std::to_string(project).c_str());
        return 0;
    }
    mark_reachable(list, root);
    bsm_set_orphan_walk(1);
    bool first = true;
    for (const walk_rec &r : list) {
        if (r.reached || r.removed || r.b.child == 0) continue;
        if (!Bsm_bind_child((BSID)r.b.bsid, project, 0)) {
            if (first && bs != 0) {
                bsm_set_orphan_walk(0);
                return 0;
            }
            Bsm_unbind((BSID)r.b.bsid, project, pool);
        }
        first = false;
    }
    bsm_set_orphan_walk(0);
    return 1;
}

int Bsm_bind_event(CVID project, CVID parent, BSID bs, CVID child, CVID previous) {
    std::string text = Bsm_bind_event_text(bs, child, previous, parent);
    return Mgr_report_event(MGR_EV_BINDING_CHANGED, MGR_BT_COMPVER, project, MGR_BT_NONE, 0, text.c_str());
}

std::string Bsm_bind_event_text(BSID bs, CVID child, CVID previous, CVID parent) {
    return std::to_string(bs) + ":" + std::to_string(child) + ":" + std::to_string(previous) + ":" +
           std::to_string(parent);
}
