// Rebinding: replacing the object version bound at a site of a project by
// another one and carrying the members bound at the old version's sites to
// the corresponding sites of the new one. The start and the end run as jobs
// of the script scheduler, with the type's pre_rebind and post_rebind
// methods as steps between them; the default rebind does the data-base work
// in one manager transaction.
#include "bsm_rebind.h"

#include <cstring>
#include <string>
#include <vector>

#include "acs.h"
#include "am.h"
#include "bsm.h"
#include "bsm_int.h"
#include "bsm_jobs.h"
#include "cvm.h"
#include "dbbs.h"
#include "emi.h"
#include "interp.h"
#include "mgrs.h"
#include "mtx.h"

namespace {

bool is_true(const DVAL *v) {
    return v != nullptr && dval_is_init(v) && dval_gbt_of(v) == BT_BOOLEAN && dval_int_of(v) != 0;
}

void set_result(int job, int ok) {
    DVAL c{};
    dval_set(&c, BT_BOOLEAN, INIT, MTXID_BAD, ok ? 1 : 0);
    (void)Bsm_job_hooks()->set_result(job, &c);
}

bool bad_type(CVID type) {
    return type == 0 || type == BSM_ID_BAD;
}

// Runs the type method fname with (bindsite site, compver project, compver
// child) in a child context of the pool. boolean_call: the method's boolean
// answer; otherwise 1 when it ran, and *job the id of the job it answered
// (-1 with 7800 when the answer is no integer).
int call_method(atid method, const char *fname, const BSM_REBIND_CTX &c, int boolean_call, int *job) {
    idrargs *args = interp_new_args(Bsm_get_mtx());
    if (args == nullptr) return 0;
    int ok = interp_add_int(args, (int32_t)c.site, BT_BSITE) &&
             interp_add_int(args, (int32_t)c.project, BT_CV) && interp_add_int(args, (int32_t)c.child, BT_CV);
    if (ok && boolean_call) {
        ok = Am_invoke_bool_method(method, fname, args, interp_args_mtx(args));
    } else if (ok) {
        DVAL out{};
        ok = Am_invoke_method(method, fname, args, interp_args_mtx(args), &out);
        if (ok && (!dval_is_init(&out) || dval_gbt_of(&out) != BT_INTEGER)) {
            EMI(2, EMI_BSM_METHOD_RESULT_TYPE, fname);
            *job = -1;
        } else if (ok) {
            *job = dval_int_of(&out);
        }
    }
    interp_free_args(args);
    return ok;
}

// Partners of the old child's sites: each old site, in its stored order,
// takes the first site of the new child (in its order) with the same type
// and descriptor that no earlier old site took; 0 when none is left.
struct Pairing {
    std::vector<BSID> old_sites;
    std::vector<BSID> partners;
    // The partner of site s; *found false when s is none of the old sites.
    BSID partner_of(BSID s, bool *found) const {
        for (size_t i = 0; i < old_sites.size(); i++)
            if (old_sites[i] == s) {
                *found = true;
                return partners[i];
            }
        *found = false;
        return 0;
    }
};

void pair_sites(const bsdescr *olds, const bsdescr *news, Pairing *p) {
    std::vector<bool> taken;
    for (const bsdescr *n = news; n->bsid != 0; n++) taken.push_back(false);
    for (const bsdescr *o = olds; o->bsid != 0; o++) {
        BSID partner = 0;
        size_t k = 0;
        for (const bsdescr *n = news; n->bsid != 0; n++, k++)
            if (!taken[k] && n->type == o->type && strcmp(n->descr, o->descr) == 0) {
                taken[k] = true;
                partner = n->bsid;
                break;
            }
        p->old_sites.push_back(o->bsid);
        p->partners.push_back(partner);
    }
}

// The site of a member bound below the old child moves when its partner
// exists and is free in the project; otherwise the member is unbound. A row
// whose site is none of the old child's sites is unbound too: it could not
// hang below the new child.
BSID free_partner(const Pairing &p, BSID site, CVID project) {
    bool found = false;
    BSID partner = p.partner_of(site, &found);
    if (!found || partner == 0 || dbbs_binding(partner, project) != 0) return 0;
    return partner;
}

// The unbinding jobs started: each must end with TRUE. A failed wait is not
// itself a failure.
bool jobs_all_true(std::vector<int> jobs) {
    if (jobs.empty()) return true;
    std::vector<DVAL> results(jobs.size());
    std::vector<DVAL *> dests;
    for (DVAL &d : results) {
        d = DVAL{};
        dests.push_back(&d);
    }
    jobs.push_back(0);
    if (!Bsm_job_hooks()->wait_all(jobs.data(), dests.data())) return true;
    for (const DVAL &d : results)
        if (!is_true(&d)) return false;
    return true;
}

// A bind row at the site whose child is 0: the site counts as bound, so the
// default bind would hand the work back here. The row gets the child.
int bind_into_empty_row(BSID site, CVID project, CVID owner, CVID child) {
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    if (!dbbs_update_binding_child(project, site, child)) return (int)bsm_cancel(tx, 0);
    Bsm_bind_event(project, owner, site, child, 0);
    return Mgr_commit_tx(tx);
}

}  // namespace

// ---- event text ----

int Bsm_rebind_record_start(CVID project, CVID parent, BSID site, CVID child, CVID previous,
                            BSM_REBIND_EVENT *ev) {
    ev->project = project;
    ev->text = Bsm_bind_event_text(site, child, previous, parent);
    return 1;
}

int Bsm_rebind_record_add(BSID site, BSID new_site, CVID member, BSM_REBIND_EVENT *ev) {
    ev->text += ":" + std::to_string(site) + ":" + std::to_string(new_site) + ":" + std::to_string(member);
    return 1;
}

int Bsm_rebind_event(const BSM_REBIND_EVENT *ev) {
    return Mgr_report_event(MGR_EV_BINDING_CHANGED, MGR_BT_COMPVER, ev->project, MGR_BT_NONE, 0,
                            ev->text.c_str());
}

// ---- the jobs ----

void Bsm_rebind_finish(int, DVAL *, const void *data) {
    BSM_REBIND_CTX c;
    memcpy(&c, data, sizeof c);
    int ok = Cvm_touch(c.project) && Acs_audit("bsite_bind", c.project, nullptr, nullptr, 1);
    set_result(c.job, ok);
}

void Bsm_rebind_run(int, DVAL *value, const void *data) {
    BSM_REBIND_CTX c;
    memcpy(&c, data, sizeof c);
    if (!is_true(value) || Bsm_get_mtx() == MTXID_BAD) return set_result(c.job, 0);
    CVID type = dbbs_type(c.site);
    if (bad_type(type)) return set_result(c.job, 0);
    atid rebind = Bsm_type_methods(type)->rebind;
    // The writes of the rebind make the start's checks again on the rows
    // they lock.
    bsm_bind_checks before = bsm_set_checks({c.site, c.project, c.child, 1});
    int ok = rebind == dbat_null_atid ? Bsm_rebind_default(c.site, c.project, c.child)
                                      : call_method(rebind, "rebind", c, 1, nullptr);
    bsm_set_checks(before);
    if (!ok) return set_result(c.job, 0);
    type = dbbs_type(c.site);
    if (bad_type(type)) return set_result(c.job, 0);
    atid post = Bsm_type_methods(type)->post_rebind;
    if (post == dbat_null_atid) {
        DVAL t{};
        dval_set(&t, BT_BOOLEAN, INIT, MTXID_BAD, 1);
        return Bsm_rebind_finish(c.job, &t, &c);
    }
    int job = 0;
    if (!call_method(post, "post_rebind", c, 0, &job) || job <= 0 ||
        !Bsm_job_hooks()->set_monitor(job, Bsm_rebind_finish, &c, sizeof c))
        set_result(c.job, 0);
}

int Bsm_rebind_start(BSID site, CVID project, CVID child) {
    if (site == 0 || project == 0) return 0;
    if (child == BSM_ID_BAD) {
        EMI(2, EMI_BSM_REBIND_BAD_CHILD);
        return 0;
    }
    if (Bsm_get_mtx() == MTXID_BAD) return 0;
    const BSM_JOB_HOOKS *jobs = Bsm_job_hooks();
    if (child != 0) {
        if (!bsm_may_bind_child(site, project, child, 1)) return 0;
        if (dbbs_binding(site, project) == child) {
            int job = jobs->create_pseudo_job();
            if (job != 0) set_result(job, 1);
            return job;
        }
    }
    CVID type = dbbs_type(site);
    if (bad_type(type)) return 0;
    atid pre = Bsm_type_methods(type)->pre_rebind;
    if (pre == dbat_bad_atid) return 0;
    if (pre == dbat_null_atid) {
        BSM_REBIND_CTX c = {site, project, child, jobs->create_pseudo_job()};
        if (c.job == 0) return 0;
        DVAL t{};
        dval_set(&t, BT_BOOLEAN, INIT, MTXID_BAD, 1);
        Bsm_rebind_run(c.job, &t, &c);
        return c.job;
    }
    BSM_REBIND_CTX c = {site, project, child, 0};
    int pre_job = 0;
    if (!call_method(pre, "pre_rebind", c, 0, &pre_job) || pre_job < 0) return 0;
    c.job = jobs->create_pseudo_job();
    if (c.job == 0) return 0;
    if (!jobs->set_monitor(pre_job, Bsm_rebind_run, &c, sizeof c)) set_result(c.job, 0);
    return c.job;
}

int Bsm_rebind_async_start(BSID site, CVID project, CVID child) {
    return bsm_may_bind_in(site, project, child) ? Bsm_rebind_start(site, project, child) : 0;
}

int Bsm_rebind_wait(BSID site, CVID project, CVID child) {
    int job = Bsm_rebind_async_start(site, project, child);
    if (job == 0) return 0;
    DVAL r{};
    if (!Bsm_job_hooks()->wait_job(job, &r)) return 0;
    if (!dval_is_init(&r) || dval_gbt_of(&r) != BT_BOOLEAN) return 0;
    return dval_int_of(&r) != 0;
}

// ---- the default rebind ----

int Bsm_rebind_default(BSID site, CVID project, CVID child) {
    if (site == 0 || project == 0) return 0;
    if (child == 0) {
        MTXID ctx = MTX_OPEN();
        if (ctx == MTXID_BAD) return 0;
        int ok = Bsm_unbind(site, project, ctx);
        mtx_close(ctx);
        return ok;
    }
    // Made-up sites and children fail here with a message: nothing may be
    // bound at a site without a row, nor an object version without one.
    if (child == BSM_ID_BAD) {
        EMI(2, EMI_BSM_REBIND_BAD_CHILD);
        return 0;
    }
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return 0;
    // The site's binding is read inside the transaction, on rows locked
    // against other engines' binds and rebinds in the project.
    int tx = Mgr_start_tx();
    if (tx == 0) {
        mtx_close(ctx);
        return 0;
    }
    auto fail = [&]() {
        Mgr_cancel_tx(tx);
        mtx_close(ctx);
        return 0;
    };
    auto done = [&](int ok) {
        mtx_close(ctx);
        if (!ok) return (int)bsm_cancel(tx, 0);
        return Mgr_commit_tx(tx);
    };
    if (!bsm_lock_binding(site, project, child)) return fail();
    CVID owner = dbbs_owner(site);
    if (owner == BSM_ID_BAD || !bsm_site_exists(site, owner) || !bsm_cv_exists(child)) return fail();
    CVID old = dbbs_binding(site, project);
    if (old == BSM_ID_BAD) return fail();
    if (old == child) return done(1);
    if (old == 0) {
        if (dbbs_is_bound(site, project) == 1) return done(bind_into_empty_row(site, project, owner, child));
        return done(Bsm_dflt_bind(site, project, child));
    }
    if (owner == project && Cvm_is_project(child)) {
        EMI(2, EMI_BSM_PROJECT_IN_ROOT);
        return fail();
    }
    bsdescr *olds = dbbs_bsites(ctx, old);
    bsdescr *news = olds ? dbbs_bsites(ctx, child) : nullptr;
    if (news == nullptr) return fail();
    Pairing pairs;
    pair_sites(olds, news, &pairs);
    bindinfo *fetched = dbbs_fetch_cv_bindings(ctx, project, old);
    if (fetched == nullptr) return fail();
    std::vector<bindinfo> recs;
    for (bindinfo *b = fetched; b->parent != 0; b++) recs.push_back(*b);

    BSM_REBIND_EVENT ev;
    Bsm_rebind_record_start(project, owner, site, child, old, &ev);

    // First pass: members at old's sites without a free partner are unbound
    // through unbinding jobs; the pass stops at the first that fails.
    std::vector<int> jobs;
    bool unbound = false;
    for (bindinfo &r : recs) {
        if ((CVID)r.parent != old || free_partner(pairs, (BSID)r.bsid, project) != 0) continue;
        Bsm_set_rebind_flag(1);
        int job = Bsm_rebind_async_start((BSID)r.bsid, project, 0);
        Bsm_set_rebind_flag(0);
        if (job == 0) return fail();
        jobs.push_back(job);
        r.child = 0;
        unbound = true;
        Bsm_rebind_record_add((BSID)r.bsid, 0, 0, &ev);
    }
    if (!jobs_all_true(jobs)) return fail();

    // Second pass: the other members move to their partners, keeping their
    // create times.
    for (const bindinfo &r : recs) {
        if ((CVID)r.parent != old || r.child == 0) continue;
        BSID partner = free_partner(pairs, (BSID)r.bsid, project);
        if (partner == 0) continue;
        if (!dbbs_update_binding_parent(project, (BSID)r.bsid, child, partner, r.create_time)) return fail();
        Bsm_rebind_record_add((BSID)r.bsid, partner, (CVID)r.child, &ev);
    }
    Bsm_rebind_event(&ev);

    // Old itself, at this site and at any other site of the project.
    for (const bindinfo &r : recs) {
        if ((CVID)r.child != old) continue;
        if (!dbbs_update_binding_child(project, (BSID)r.bsid, child)) return fail();
        if ((BSID)r.bsid != site) Bsm_bind_event(project, (CVID)r.parent, (BSID)r.bsid, child, old);
    }
    mtx_close(ctx);
    if (!Mgr_commit_tx(tx)) return 0;
    if (unbound && !Bsm_unbind_orphans(0, project)) EMI(2, EMI_BSM_UNBIND_ORPHANS);
    return 1;
}

const BSM_REBIND_POINTS *Bsm_rebind_points(void) {
    static const BSM_REBIND_POINTS p = {Bsm_rebind_wait, Bsm_rebind_default, Bsm_rebind_async_start};
    return &p;
}
