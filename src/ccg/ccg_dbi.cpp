// Glue of the dbi module: the data base, transactions, permanent caches, name
// checks and the queries of the script library. Most rows call the data-base
// layer directly; the adaptors here add the permanent-cache list, nil checks
// and empty lists for nil results.
#include <string>
#include <vector>

#include "cvm.h"
#include "ccg.h"
#include "dbad.h"
#include "dbat.h"
#include "dbbs.h"
#include "dbcv.h"
#include "dbcv_struct.h"
#include "dbre.h"
#include "dbs.h"
#include "dbschema.h"
#include "emi.h"
#include "mgrs.h"
#include "mtx.h"
#include "sqlc.h"

namespace {

const char kCacheMarker[] = "=== END OF AT CACHE ===";

// A list result that must never be nil.
char *g_empty_list[1] = {nullptr};
char **or_empty(char **list) {
    return list ? list : g_empty_list;
}
template <auto F>
struct dbi_list;
template <typename... A, char **(*F)(A...)>
struct dbi_list<F> {
    static char **call(A... a) { return or_empty(F(a...)); }
};
// An id list result: never nil, the empty list is a single 0.
const int g_no_ids[1] = {0};
template <auto F>
struct dbi_ids;
template <typename... A, entid *(*F)(A...)>
struct dbi_ids<F> {
    static const int *call(A... a) {
        const int *ids = F(a...);
        return ids ? ids : g_no_ids;
    }
};

CCG_DBI_LATER g_later = {};

int Dbi_init(const char *path) {
    return dbs_init((const char *)DBAD_CHECK_NIL((void *)path));
}
int Dbi_open(const char *path) {
    return dbs_open((const char *)DBAD_CHECK_NIL((void *)path));
}
const char *Dbi_version(void) {
    return dbad_get_dbversion();
}

// The backend in use, not the data-base product the scripts were written for.
const char *Dbi_platform(void) {
    switch (sqlc_backend()) {
        case SQLC_SQLITE:
            return "sqlite";
        case SQLC_POSTGRES:
            return "postgresql";
        default:
            return "";
    }
}

// Writers check for the managers' transaction before the data-base layer.
int Dbi_set_db_perm_cache_state(int state) {
    if (!Mgr_in_tx()) {
        EMI(2, EMI_DB_TXN_NEEDED, "Dbi_set_db_perm_cache_state");
        return 0;
    }
    return dbs_set_perm_cache_state(state);
}

const int *Dbi_query_cvs(const char *query) {
    return dbi_ids<dbcv_query_cvs>::call((const char *)DBAD_CHECK_NIL((void *)query));
}
const int *Dbi_query_subprojs(int project) {
    return dbi_ids<dbcv_query_subprojs>::call((CVID)project);
}
const int *Dbi_children_bs_count_ary(int project, int parent) {
    return dbi_ids<dbcv_children_bs_count_ary>::call((CVID)project, (CVID)parent);
}
char **Dbi_children_bindtime_ary(int project, int parent) {
    return or_empty(dbcv_children_bindtime_ary((CVID)project, (CVID)parent));
}

// The binding query builds its result in the module's query context, made
// anew for each query; the three getters read the last one.
MTXID g_query_ctx = MTXID_BAD;
int Dbi_bsites_bindings_attrs_query(int project, int parent, char **names) {
    if (g_query_ctx != MTXID_BAD) mtx_close(g_query_ctx);
    g_query_ctx = MTX_OPEN();
    if (g_query_ctx == MTXID_BAD) return 0;
    return dbcv_bsites_bindings_attrs((CVID)project, (CVID)parent, names, g_query_ctx);
}

char **Dbi_query_relationships(int from, int to, const char *name) {
    return or_empty(dbre_query_relationships((CVID)from, (CVID)to, name, MTXID_BAD));
}

int Dbi_get_max_instance(const char *cvtype, const char *name, const char *prefix) {
    return (int)dbcv_get_max_instance(cvtype, name, prefix);
}

// The permanent parts of both caches as one list: three strings per
// attribute, the marker, seven strings per object version. The list lives in
// the module's own context until the next call.
MTXID g_cache_ctx = MTXID_BAD;
char **Dbi_get_perm_cache(void) {
    if (g_cache_ctx == MTXID_BAD || !mtx_is_open(g_cache_ctx))
        g_cache_ctx = MTX_OPEN();
    else
        mtx_clear(g_cache_ctx);
    if (g_cache_ctx == MTXID_BAD) return g_empty_list;
    char **at = dbat_export_cache(g_cache_ctx);
    char **cv = at ? dbcv_export_cache(g_cache_ctx) : nullptr;
    if (!at || !cv) return g_empty_list;
    size_t nat = 0, ncv = 0;
    while (at[nat]) nat++;
    while (cv[ncv]) ncv++;
    char **list = (char **)mtx_alloc(g_cache_ctx, (unsigned)((nat + ncv + 2) * sizeof(char *)));
    if (!list) return g_empty_list;
    size_t k = 0;
    for (size_t i = 0; i < nat; i++) list[k++] = at[i];
    list[k++] = (char *)kCacheMarker;
    for (size_t i = 0; i < ncv; i++) list[k++] = cv[i];
    list[k] = nullptr;
    return list;
}

// Loads such a list into both caches, all of it or none: a list without the
// marker or with a malformed part changes neither cache.
int Dbi_set_perm_cache(char **list) {
    std::vector<char *> at;
    size_t k = 0;
    for (; list[k] && strcmp(list[k], kCacheMarker) != 0; k++) at.push_back(list[k]);
    if (!list[k]) {
        EMI(2, EMI_DBI_CACHE_NO_MARKER, "Dbi_set_perm_cache");
        return 0;
    }
    at.push_back(nullptr);
    if (!dbat_import_check(at.data())) return 0;
    MTXID keep = MTX_OPEN();
    char **old_cv = dbcv_export_cache(keep);
    int ok = old_cv != nullptr && dbcv_import_cache(list + k + 1);
    if (ok && !dbat_import_cache(at.data())) {
        dbcv_import_cache(old_cv);
        ok = 0;
    }
    mtx_close(keep);
    return ok;
}

// Rows whose workers come with the later managers: until they are installed
// the rows fail with a message and an empty answer.
void not_built(const char *entry) {
    EMI(2, EMI_CCALL_NOT_BUILT, entry);
}
using MEMBER_LIST = char **(*)(int, const char *, char **, char **, char **);
char **member_list(MEMBER_LIST fn, const char *entry, int proj, const char *templ, char **a, char **b,
                   char **c) {
    DBAD_CHECK_NIL((void *)templ);
    DBAD_CHECK_NIL(a);
    DBAD_CHECK_NIL(b);
    DBAD_CHECK_NIL(c);
    if (!fn) {
        not_built(entry);
        return g_empty_list;
    }
    return or_empty(fn(proj, templ, a, b, c));
}
char **Dbi_get_project_member_info(int proj, const char *templ, char **a, char **b, char **c) {
    return member_list(g_later.member_info, "Dbi_get_project_member_info", proj, templ, a, b, c);
}
char **Dbi_get_project_member_info_bs(int proj, const char *templ, char **a, char **b, char **c) {
    return member_list(g_later.member_info_bs, "Dbi_get_project_member_info_bs", proj, templ, a, b, c);
}
char **Dbi_get_project_cachefile_info(int proj) {
    if (!g_later.cachefile_info) {
        not_built("Dbi_get_project_cachefile_info");
        return g_empty_list;
    }
    return or_empty(g_later.cachefile_info(proj));
}
int Dbi_child_by_name(int parent, int proj, const char *name) {
    DBAD_CHECK_NIL((void *)name);
    if (g_later.child_by_name) return g_later.child_by_name(parent, proj, name);
    return (int)Cvm_child_by_name((CVID)parent, (CVID)proj, name);
}

}  // namespace

void ccg_dbi_set_later(const CCG_DBI_LATER *later) {
    if (later == nullptr) {
        g_later = CCG_DBI_LATER{};
        return;
    }
    if (later->member_info) g_later.member_info = later->member_info;
    if (later->member_info_bs) g_later.member_info_bs = later->member_info_bs;
    if (later->cachefile_info) g_later.cachefile_info = later->cachefile_info;
    if (later->child_by_name) g_later.child_by_name = later->child_by_name;
}

extern const CCALL_ROW CCG_dbi[] = {
    CCG_ROW("dbi", Dbi_init, Dbi_init),
    CCG_ROW("dbi", Dbi_open, Dbi_open),
    CCG_ROW("dbi", Dbi_close, dbs_close),
    CCG_ROW("dbi", Dbi_cancel_tx, Mgr_cancel_tx),
    CCG_ROW("dbi", Dbi_commit_tx, Mgr_commit_tx),
    CCG_ROW("dbi", Dbi_start_tx, Mgr_start_tx),
    CCG_ROW("dbi", Dbi_query_cvs, Dbi_query_cvs),
    CCG_ROW("dbi", Dbi_query_subprojs, Dbi_query_subprojs),
    CCG_ROW("dbi", Dbi_cache_cvs, dbcv_cache_cvs),
    CCG_ROW("dbi", Dbi_query_relationships, Dbi_query_relationships),
    CCG_ROW("dbi", Dbi_platform, Dbi_platform),
    CCG_ROW("dbi", Dbi_uncache, Mgr_reset_caches),
    CCG_ROW("dbi", Dbi_version, Dbi_version),
    CCG_ROW("dbi", Dbi_set_perm_cache_mode, dbs_set_perm_cache_mode),
    CCG_ROW("dbi", Dbi_get_perm_cache, Dbi_get_perm_cache),
    CCG_ROW("dbi", Dbi_set_perm_cache, Dbi_set_perm_cache),
    CCG_ROW("dbi", Dbi_db_perm_cache_state, dbs_perm_cache_state),
    CCG_ROW("dbi", Dbi_set_db_perm_cache_state, Dbi_set_db_perm_cache_state),
    CCG_ROW("dbi", Dbi_pts_browse_query, dbi_list<dbcv_pts_browse_query>::call),
    CCG_ROW("dbi", Dbi_valid_cv_partname, dbcv_valid_partname),
    CCG_ROW("dbi", Dbi_valid_cv_partname_quiet, dbcv_valid_partname_quiet),
    CCG_ROW("dbi", Dbi_valid_attr_name, dbat_valid_name),
    CCG_ROW("dbi", Dbi_bsites_by_cvtype, dbi_ids<dbbs_bsites_by_cvtype>::call),
    CCG_ROW("dbi", Dbi_children_bindtime_ary, Dbi_children_bindtime_ary),
    CCG_ROW("dbi", Dbi_children_bs_count_ary, Dbi_children_bs_count_ary),
    CCG_ROW("dbi", Dbi_get_project_member_info, Dbi_get_project_member_info),
    CCG_ROW("dbi", Dbi_get_project_member_info_bs, Dbi_get_project_member_info_bs),
    CCG_ROW("dbi", Dbi_get_project_cachefile_info, Dbi_get_project_cachefile_info),
    CCG_ROW("dbi", Dbi_get_uniq_projnames, dbi_list<dbcv_get_uniq_projnames>::call),
    CCG_ROW("dbi", Dbi_get_uniq_versions, dbi_list<dbcv_get_uniq_versions>::call),
    CCG_ROW("dbi", Dbi_get_max_instance, Dbi_get_max_instance),
    CCG_ROW("dbi", Dbi_child_by_name, Dbi_child_by_name),
    CCG_ROW("dbi", Dbi_bsites_bindings_attrs_query, Dbi_bsites_bindings_attrs_query),
    CCG_ROW("dbi", Dbi_bsites_bindings_attrs_getcvs, dbi_ids<dbcv_bsites_bindings_attrs_getcvs>::call),
    CCG_ROW("dbi", Dbi_bsites_bindings_attrs_getbsites, dbi_ids<dbcv_bsites_bindings_attrs_getbsites>::call),
    CCG_ROW("dbi", Dbi_bsites_bindings_attrs_getattrs, dbi_list<dbcv_bsites_bindings_attrs_getattrs>::call),
    CCG_ROW("dbi", Dbi_get_release_id, dbcv_get_release_id),
    CCG_ROW("dbi", Dbi_get_idr_key, dbcv_get_idr_key),
    CCG_ROW("dbi", Dbi_get_max_idrkeys, dbu_get_max_idrkeys),
    CCG_ROW("dbi", Dbi_get_idr_key_name, dbu_get_idr_key_name),
    CCG_ROW("dbi", Dbi_set_local_dbid, dbcv_set_local_dbid),
    CCG_END,
};
