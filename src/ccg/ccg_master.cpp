// The master table of the module tables, in search order. A module whose glue
// is not built yet has an empty table here; its glue file replaces the entry.
#include "bsm.h"
#include "bsm_rebind.h"
#include "cvm.h"
#include "am.h"
#include "bsm_members.h"
#include "ccg.h"
#include "dbcv_struct.h"
#include "emi.h"
#include "mgrs.h"
#include "points.h"
#include "trace.h"

extern const CCALL_ROW CCG_rfc[];
extern const CCALL_ROW CCG_prod[];
extern const CCALL_ROW CCG_res[];
extern const CCALL_ROW CCG_dbi[];
extern const CCALL_ROW CCG_options[];
extern const CCALL_ROW CCG_FileSys[];
extern const CCALL_ROW CCG_Path[];
extern const CCALL_ROW CCG_Env[];
extern const CCALL_ROW CCG_Net[];
extern const CCALL_ROW CCG_pref[];

extern const CCALL_ROW *const ccg_master_table[] = {
    CCG_idrio,    // idrio
    CCG_idrlib,   // idrlib
    CCG_clib,     // clib
    CCG_emi,      // emi
    CCG_rfc,      // rfc
    CCG_unix,     // unix
    CCG_options,  // options
    CCG_FileSys,  // FileSys
    CCG_Path,     // Path
    CCG_Env,      // Env
    CCG_Net,      // Net
    CCG_pref,     // pref
    CCG_prod,     // prod
    CCG_res,      // res
    CCG_dbi,      // dbi
    CCG_acs,      // acs
    nullptr,
};

namespace {

// A project's members for access control: every object bound in it, once.
int project_members(CVID project, std::vector<CVID> *out) {
    MTXID m = MTX_OPEN();
    if (m == MTXID_BAD) return 0;
    int tag = etag_new();
    entid_list ids = dbcv_asm_members(project, m);
    bool ok = ids != nullptr && emi_empty(tag);
    etag_delete(tag);
    for (entid *p = ids; ok && *p != 0; p++) out->push_back((CVID)*p);
    mtx_close(m);
    return ok ? 1 : 0;
}

char **member_info(int proj, const char *cachedir, char **attrs, char **cache, char **paths) {
    return Bsm_get_project_member_info((CVID)proj, cachedir, attrs, cache, paths);
}
char **member_info_bs(int proj, const char *cachedir, char **attrs, char **cache, char **paths) {
    return Bsm_get_project_member_info_bs((CVID)proj, cachedir, attrs, cache, paths);
}
// The list of the last member-list call, whatever project is named.
char **cachefile_info(int) {
    return Bsm_get_project_cachefile_info();
}

}  // namespace

const ACS_POINTS *ccg_acs_points(void) {
    // Access control reads and runs the administration object's attributes
    // through the attribute manager, a project's members through the
    // structure queries, object names through the object-version manager;
    // the stored status change runs in a manager transaction.
    static ACS_POINTS acs = [] {
        ACS_POINTS p = *am_acs_points();
        p.members = project_members;
        p.tx_start = Mgr_start_tx;
        p.tx_commit = Mgr_commit_tx;
        p.tx_cancel = Mgr_cancel_tx;
        p.objectname = Cvm_objectname_text;
        return p;
    }();
    return &acs;
}

void ccg_install_later(void) {
    CCG_DBI_LATER later = {};
    later.member_info = member_info;
    later.member_info_bs = member_info_bs;
    later.cachefile_info = cachefile_info;
    ccg_dbi_set_later(&later);
}

void ccg_install(void) {
    ccg_install_later();
    ZEM_POINTS points = {};
    points.ccall_table = ccg_master_table;
    points.log_stream = Idrio_log_stream;
    points.acs = ccg_acs_points();
    points.dbre_touch = Cvm_touch;
    points.cv_methods = ccg_cv_methods();
    points.bsite_methods = Bsm_method_rows();
    points.event_filter = Am_event_filter;
    points.bsm_jobs = ccg_job_hooks();
    points.cvm_bsites = Bsm_cvm_points();
    points.bsm_rebind = Bsm_rebind_points();
    points_install(&points);
}
