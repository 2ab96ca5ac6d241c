// Project structure: singleton reads and id lists over bind, compver and
// bsite, the script-facing per-child queries, the combined query of a
// directory's children with their sites and chosen columns, the time columns
// of a project's rows, and the traversal slots.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db_int.h"
#include "dbad.h"
#include "dbbs.h"
#include "dbcv.h"
#include "dbcv_struct.h"
#include "dbt.h"
#include "emi.h"
#include "emi_ids.h"
#include "mtx.h"
#include "sqlc.h"

namespace {

// Ids are unsigned here but are bound as signed 32-bit integers, so an id above INT32_MAX goes out
// as a negative number; the readers cast the fetched value back to CVID.
sqlc_param pid(uint32_t id) {
    return sqlc_pint((int32_t)id);
}

// A singleton select of one integer column: the value; 0 for no row, NULL
// or a failed statement (reported under fn).
int32_t read_one(const char *fn, const char *name, const char *text, const sqlc_param *in, int nin) {
    int32_t v = 0;
    int ind = 0;
    sqlc_out o = sqlc_oint(&v, &ind);
    long rc = dbs_run_once(name, text, in, nin, &o, 1);
    if (rc < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    // Only rc 0 with a non-negative indicator yields the value. A positive rc (no row) or a NULL
    // gives 0, so callers cannot tell these from a stored 0.
    return rc == 0 && ind >= 0 ? v : 0;
}

// A result context that the next call of the same operation replaces.
MTXID renew(MTXID *ctx) {
    // Closing the old context ends the lists handed out by the previous call, so a script-facing
    // result lives only until that operation runs again. If the open fails, *ctx holds MTXID_BAD
    // and the next call skips the close.
    if (*ctx != MTXID_BAD) mtx_close(*ctx);
    *ctx = MTX_OPEN();
    return *ctx;
}

// The caller passes its own __LINE__, since the macro used in here would report this helper
// instead of the function that was given the bad context.
void need_ctx(MTXID ctx, int line) {
    if (ctx == MTXID_BAD) dbad_check_nil(nullptr, __FILE__, line);
}

}  // namespace

// ---- singleton reads ---------------------------------------------------------

CVID dbcv_fetch_bindings(CVID project, BSID bsid) {
    const char *text = "select has_child from bind where has_asm = ? and has_bound_bs = ?";
    char line[160];
    // The trace carries the values beside the text because the statement shows only markers:
    // project 12 and bsid 34 add ", asmid = 12, bsid = 34".
    snprintf(line, sizeof line, "%s, asmid = %d, bsid = %d", text, (int)project, (int)bsid);
    dbs_trace("dbcv_fetch_bindings", line);
    sqlc_param in[2] = {pid(project), pid(bsid)};
    return (CVID)read_one("dbcv_fetch_bindings", "binding_qid", text, in, 2);
}

// The root is the child whose parent is the project itself, which is why the project id is bound
// to both markers. The traced text has the id written in, so it differs from the statement that
// runs.
CVID dbcv_asm_root(CVID project) {
    char line[96];
    snprintf(line, sizeof line, "select has_child from bind where has_asm = :asmid and has_parent = %d",
             (int)project);
    dbs_trace("dbcv_asm_root", line);
    sqlc_param in[2] = {pid(project), pid(project)};
    return (CVID)read_one("dbcv_asm_root", "asm_root_qid",
                          "select has_child from bind where has_asm = ? and has_parent = ?", in, 2);
}

CVID dbcv_child_by_name(CVID parent, CVID project, const char *name) {
    const char *text =
        "select has_child from bind, compver where has_asm = ? and has_parent = ? \t\t and has_child = "
        "compver.id and name = ?";
    // A null name finds nothing and gives 0, the same answer as for no matching child; the test
    // comes before the name is bound.
    if (name == nullptr) return 0;
    dbs_trace("dbcv_child_by_name", text);
    // The values follow the markers, not the parameter list: has_asm comes first in the text, so
    // project goes before parent.
    sqlc_param in[3] = {pid(project), pid(parent), sqlc_pstr(name)};
    return (CVID)read_one("dbcv_child_by_name", "child_by_name_qid", text, in, 3);
}

// Any positive number of rows counts as membership, since one child can be bound in several rows.
// A failed statement reads as 0 and so looks like "not a member".
int dbcv_is_member(CVID child, CVID project) {
    const char *text = "select count ( * ) from bind where has_asm = ? and has_child = ?";
    dbs_trace("dbcv_is_member", text);
    sqlc_param in[2] = {pid(project), pid(child)};
    return read_one("dbcv_is_member", "dbcv_is_member_qid", text, in, 2) > 0 ? 1 : 0;
}

// Returns 0 both for a compver without sites and after a reported failure.
int dbcv_bsite_cnt(CVID cv) {
    const char *text = "select count ( * ) from bsite where is_bsite_of = ?";
    dbs_trace("dbcv_bsite_cnt", text);
    sqlc_param in = pid(cv);
    return read_one("dbcv_bsite_cnt", "dbcv_bsite_cnt_qid", text, &in, 1);
}

// ---- id lists ----------------------------------------------------------------

entid_list dbcv_asm_members(CVID project, MTXID ctx) {
    // The distinct folds several bind rows of the same child into one id.
    sqlc_param in = pid(project);
    return dbad_fetch_entids("select distinct has_child from bind where has_asm = ?", &in, 1, ctx);
}

// Takes any positive is_asm, while dbcv_query_subprojs asks for exactly 1, so the two lists can
// differ.
entid_list dbcv_asm_children(CVID project, MTXID ctx) {
    sqlc_param in = pid(project);
    return dbad_fetch_entids(
        "select distinct has_child from bind, compver \t\twhere has_asm = ? and has_child = compver.id and "
        "is_asm > 0",
        &in, 1, ctx);
}

// The reverse of dbcv_asm_members: the projects in which cv is bound as a child, at whatever
// level.
entid_list dbcv_asm_parents(CVID cv, MTXID ctx) {
    sqlc_param in = pid(cv);
    return dbad_fetch_entids("select distinct has_asm from bind where has_child = ?", &in, 1, ctx);
}

entid_list dbcv_subtypes(CVID cv, MTXID ctx) {
    sqlc_param in = pid(cv);
    return dbad_fetch_entids("select id from compver where has_super_type = ?", &in, 1, ctx);
}

// A null tag gives an empty list without running the query.
entid_list dbcv_tagged_bsites(CVID cv, const char *tag, MTXID ctx) {
    // A longer tag than the column holds matches no row; it is never cut.
    if (tag == nullptr) return dbad_empty_entids(ctx);
    sqlc_param in[2] = {pid(cv), sqlc_pstr(tag)};
    return dbad_fetch_entids("select id from bsite where is_bsite_of = ? and tag = ?", in, 2, ctx);
}

entid_list dbcv_fetch_children(CVID project, CVID parent, MTXID ctx) {
    need_ctx(ctx, __LINE__);
    sqlc_param in[2] = {pid(project), pid(parent)};
    // The 1 after the parameter count is the number of columns in a row; it has to agree with the
    // select list, as the 2 in dbcv_children_bs_count_ary does.
    return dbad_fetch_entids_once("dbcv_fetch_children", "children_qid", "children_c",
                                  "select distinct has_child from bind where has_asm = ? and has_parent = ?",
                                  in, 2, 1, nullptr, ctx);
}

// Searches one level up within a single project; dbcv_asm_parents looks for the projects
// themselves. Several rows under the same parent give it once.
entid_list dbcv_fetch_parents(CVID project, CVID child, MTXID ctx) {
    need_ctx(ctx, __LINE__);
    sqlc_param in[2] = {pid(project), pid(child)};
    return dbad_fetch_entids_once("dbcv_fetch_parents", "parents_qid", "parents_c",
                                  "select distinct has_parent from bind where has_asm = ? and has_child = ?",
                                  in, 2, 1, "dbcv_fetch_parents() exceeded 5 retry count\n", ctx);
}

// Same query as dbcv_fetch_children with the first two arguments swapped. Both ids are plain
// integers to the query, so a mix-up gives a wrong list and not an error.
entid_list dbcv_children(CVID parent, CVID project, MTXID ctx) {
    return dbcv_fetch_children(project, parent, ctx);
}

// Swaps the arguments in the same way for dbcv_fetch_parents.
entid_list dbcv_parents(CVID child, CVID project, MTXID ctx) {
    return dbcv_fetch_parents(project, child, ctx);
}

entid_list dbcv_bound_bsites(CVID child, CVID project, MTXID ctx) {
    need_ctx(ctx, __LINE__);
    sqlc_param in[2] = {pid(project), pid(child)};
    return dbad_fetch_entids_once(
        "dbcv_bound_bsites", "bound_bs_qid", "bound_bs_c",
        "select distinct has_bound_bs from bind where has_asm = ? and has_child = ?", in, 2, 1, nullptr, ctx);
}

entid_list dbcv_bsites(CVID cv, MTXID ctx) {
    return dbbs_fetch_cv_bsites(cv, ctx, 0);
}

// Differs from dbcv_bsites only in the last argument, which asks for the ordered list.
entid_list dbcv_ordered_bsites(CVID cv, MTXID ctx) {
    return dbbs_fetch_cv_bsites(cv, ctx, 1);
}

// ---- script-facing results ---------------------------------------------------

entid_list dbcv_query_subprojs(CVID project) {
    // The context is static so that the list outlives this call; the next call closes it through
    // renew, and a caller who needs the ids longer must copy them.
    static MTXID ctx = MTXID_BAD;
    MTXID c = renew(&ctx);
    // There is no context of our own to hold even an empty list, so it is made in the one from
    // dbcv_mtx().
    if (c == MTXID_BAD) return dbad_empty_entids(dbcv_mtx());
    sqlc_param in = pid(project);
    entid_list l = dbad_fetch_entids_once(
        "dbcv_query_subprojs_i", "cv_subprojs", "cv_subprojs_c",
        "select distinct compver.id from compver,bind where bind.has_child = compver.id and compver.is_asm = "
        "1 and bind.has_asm = ?",
        &in, 1, 1, nullptr, c);
    // A row without an id makes the whole list unusable.
    for (entid_list p = l; p != nullptr && *p != 0; p++)
        if (*p == -1) return dbad_empty_entids(c);
    // A null list skips the loop above and is returned as null, unlike the bad-row case, which
    // gives an empty list.
    return l;
}

// Returns a flat list of pairs, compver id then count: ids 7 and 9 with counts 3 and 1 read 7, 3,
// 9, 1. Children without sites are missing because the join drops them, so no count is 0 and none
// can be taken for the end of the list.
entid_list dbcv_children_bs_count_ary(CVID project, CVID parent) {
    static MTXID ctx = MTXID_BAD;
    MTXID c = renew(&ctx);
    if (c == MTXID_BAD) return dbad_empty_entids(dbcv_mtx());
    sqlc_param in[2] = {pid(project), pid(parent)};
    return dbad_fetch_entids_once("dbcv_children_bs_count_ary", "bsite_cnt_qid", "bsite_cnt_c",
                                  "select is_bsite_of, count(*) from bsite, bind \t\twhere is_bsite_of = "
                                  "bind.has_child and bind.has_asm = ? and \t\tbind.has_parent = ? group by "
                                  "is_bsite_of",
                                  in, 2, 2, nullptr, c);
}

// Returns a flat array with three texts for each row: name, child id, create time. Any failure
// drops the rows read so far and gives the empty array, never a partial one.
dbad_strarr dbcv_children_bindtime_ary(CVID project, CVID parent) {
    const char *fn = "dbcv_children_bindtime_ary";
    static MTXID ctx = MTXID_BAD;
    MTXID c = renew(&ctx);
    if (c == MTXID_BAD) return dbcv_empty_strarr();
    // The statement and its cursor are set up together and then reused by later calls.
    if (!sqlc_prepared("bindtime_qid")) {
        if (sqlc_prepare("bindtime_qid",
                         "select compver.name, bind.has_child, bind.create_time \t\tfrom compver, bind where "
                         "has_asm = ? and \t\thas_parent = ? and has_child = compver.id") < 0 ||
            sqlc_declare("bindtime_c", "bindtime_qid") < 0) {
            dbad_fatalerr(fn);
            // If only the declare failed, the statement would still count as prepared and the next
            // call would skip the setup and open a cursor that does not exist. Freeing it makes
            // that call start over.
            sqlc_free("bindtime_qid");
            return dbcv_empty_strarr();
        }
    }
    sqlc_param in[2] = {pid(project), pid(parent)};
    if (sqlc_open("bindtime_c", in, 2) < 0) {
        dbad_fatalerr(fn);
        return dbcv_empty_strarr();
    }
    char name[156];
    int32_t child = 0, t = 0;
    int ind[3] = {0, 0, 0};
    sqlc_out o[3] = {sqlc_ostr(name, sizeof name, &ind[0]), sqlc_oint(&child, &ind[1]),
                     sqlc_oint(&t, &ind[2])};
    std::vector<std::string> texts;
    bool ok = true;
    for (;;) {
        long rc = sqlc_fetch("bindtime_c", o, 3);
        if (rc == 100) break;
        if (rc < 0) {
            dbad_fatalerr(fn);
            ok = false;
            break;
        }
        // A positive indicator is the full length of a value that did not fit. The buffer takes
        // 155 characters and the terminator, so a name of 200 is reported as 200 against 155.
        if (ind[0] > 0) {
            std::string l = std::to_string(ind[0]), m = std::to_string(sizeof name - 1);
            EMI(2, EMI_DB_FETCH_TOO_LONG, fn, l.c_str(), m.c_str());
            ok = false;
            break;
        }
        texts.push_back(ind[0] < 0 ? "" : name);
        texts.push_back(std::to_string(ind[1] < 0 ? -1 : child));
        texts.push_back(std::to_string(ind[2] < 0 ? 0 : t));
    }
    // Reached after a failed fetch as well, so the cursor is not left open for the next call; a
    // failed close also discards the result.
    if (sqlc_close("bindtime_c") < 0) {
        dbad_fatalerr(fn);
        ok = false;
    }
    dbad_strarr a = ok ? dbad_make_strarr(texts.data(), texts.size(), c) : nullptr;
    return a != nullptr ? a : dbcv_empty_strarr();
}

// ---- the combined query of a directory's children ----------------------------

namespace {

// The text lies in a static buffer that the next call overwrites; col_status copies it at once.
// Code 26 gives "0x001A", and the unreadable code -1 gives "0xFFFFFFFF".
const char *status_default(int code) {
    static char buf[16];
    if (code == 0) return "";
    snprintf(buf, sizeof buf, "0x%04X", (unsigned)code);
    return buf;
}
DBCV_STATUS_NAME g_status_name = status_default;

// One fetched row of the combined query.
struct BBA_ROW {
    int32_t id = 0, create_time = 0, modify_time = 0, is_asm = 0, bound_bs = 0, release = 0, is_product = 0;
    int32_t key_created = 0, key_modifiable = 0;
    // Each size includes the terminator, so owner holds 32 characters. fetch_children passes these
    // sizes on and refuses a longer value.
    char status[33], owner[33], subsystem[49], cvtype[17], name[156], version[33];
    // One indicator per column, indexed by the enum below: negative for NULL, 0 for a value that
    // fits, positive for the length of one that does not.
    int ind[15] = {0};
};
// The first 13 entries follow the fixed select list of prepare_bba and index both the indicators
// and the output list. The last two index indicators only: when just the modifiable key is
// selected, it is output 13 but still uses indicator 14.
enum {
    I_ID,
    I_STATUS,
    I_CT,
    I_MT,
    I_OWNER,
    I_ASM,
    I_SUB,
    I_TYPE,
    I_NAME,
    I_VER,
    I_BS,
    I_REL,
    I_PROD,
    I_K1,
    I_K2
};

std::string text_col(const char *v, int ind) {
    return ind < 0 ? "" : v;
}

// A status column holds its code in decimal; one that does not parse reads
// as -1, as an unreadable status does.
std::string col_status(const BBA_ROW &r) {
    long code = -1;
    if (r.ind[I_STATUS] == 0 && r.status[0] != '\0') {
        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // make a good code look bad.
        errno = 0;
        char *end = nullptr;
        long v = strtol(r.status, &end, 10);
        // The whole text must be a number: "12" gives 12, "12x" gives -1. The range test matters
        // where long is wider than int, since the code is cast to int below.
        if (errno == 0 && *end == '\0' && v >= INT_MIN && v <= INT_MAX) code = v;
    }
    const char *s = g_status_name((int)code);
    // An installed naming function may return null, which becomes an empty text.
    return s != nullptr ? s : "";
}
std::string col_create_time(const BBA_ROW &r) {
    return std::to_string(r.ind[I_CT] < 0 ? 0 : r.create_time);
}
std::string col_modify_time(const BBA_ROW &r) {
    return std::to_string(r.ind[I_MT] < 0 ? 0 : r.modify_time);
}
std::string col_owner(const BBA_ROW &r) {
    return text_col(r.owner, r.ind[I_OWNER]);
}
// Only the value 1 reads as "1"; col_is_product below takes any value other than 0.
std::string col_is_asm(const BBA_ROW &r) {
    return r.ind[I_ASM] == 0 && r.is_asm == 1 ? "1" : "0";
}
std::string col_subsystem(const BBA_ROW &r) {
    return text_col(r.subsystem, r.ind[I_SUB]);
}
std::string col_cvtype(const BBA_ROW &r) {
    return text_col(r.cvtype, r.ind[I_TYPE]);
}
std::string col_name(const BBA_ROW &r) {
    return text_col(r.name, r.ind[I_NAME]);
}
std::string col_version(const BBA_ROW &r) {
    return text_col(r.version, r.ind[I_VER]);
}
std::string col_release(const BBA_ROW &r) {
    // A NULL release and one that has no entry in the release table give the same text.
    if (r.ind[I_REL] < 0) return "<void>";
    const DBCV_RELEASE_ENTRY *e = get_latest_release_entry(r.release);
    return e != nullptr ? e->name : "<void>";
}
std::string col_is_product(const BBA_ROW &r) {
    return r.ind[I_PROD] < 0 || r.is_product == 0 ? "0" : "1";
}

// The key remembered for the local data-base id (0 "created_in", 1
// "modifiable_in"); -1 until it is set.
int local_key(int which) {
    int created = -1, modifiable = -1;
    dbcv_local_dbid_keys(&created, &modifiable);
    return which == 0 ? created : modifiable;
}
// Three answers: "-1" when the key column was not selected or is NULL, "1" when it equals the
// local key, "0" when it belongs to another.
std::string key_text(bool selected, int32_t v, int ind, int which) {
    if (!selected || ind < 0) return "-1";
    return v == local_key(which) ? "1" : "0";
}

// Key columns selected by the statement (index, or -1 when none).
struct BBA_STMT {
    std::string text;
    int key_created = -1, key_modifiable = -1;
};
// Describes the statement now prepared. The output list in fetch_children and the two key columns
// depend on it, so it may change only together with that statement.
BBA_STMT g_bba;

std::string col_created_local(const BBA_ROW &r) {
    return key_text(g_bba.key_created >= 0, r.key_created, r.ind[I_K1], 0);
}
std::string col_modifiable_local(const BBA_ROW &r) {
    return key_text(g_bba.key_modifiable >= 0, r.key_modifiable, r.ind[I_K2], 1);
}

struct BBA_NAME {
    const char *name;
    std::string (*text)(const BBA_ROW &);
};
const BBA_NAME kBbaNames[] = {
    {"status", col_status},
    {"create_time", col_create_time},
    {"modify_time", col_modify_time},
    {"owner", col_owner},
    {"is_asm", col_is_asm},
    {"subsystem", col_subsystem},
    {"cvtype", col_cvtype},
    {"name", col_name},
    {"version", col_version},
    {"release", col_release},
    {"is_product", col_is_product},
    {"created_in_is_local_dbid", col_created_local},
    {"modifiable_in_is_local_dbid", col_modifiable_local},
};

// Builds and prepares the statement once a connection has none, or again
// when the key columns of the schema have changed; 1 or 0.
int prepare_bba(const char *fn) {
    int created = dbcv_schema_key_index("created_in"), modifiable = dbcv_schema_key_index("modifiable_in");
    // Being prepared is not enough: the key indexes are part of the statement text, so a changed
    // index needs a new text even on the same connection.
    if (sqlc_prepared("bind_attr_qid") && created == g_bba.key_created && modifiable == g_bba.key_modifiable)
        return 1;
    BBA_STMT s;
    // create_time is qualified because bind has a column of that name too. A change to this list
    // needs the same change in the enum and in the outputs of fetch_children.
    s.text =
        "select id, status, compver.create_time, modify_time, owner, is_asm, subsystem, cvtype, name, "
        "version, has_bound_bs, release, is_product";
    s.key_created = created;
    s.key_modifiable = modifiable;
    // Appends only the keys the schema has: with created 2 and modifiable -1 the text gains ",
    // idr_key_2" and nothing more.
    for (int k : {s.key_created, s.key_modifiable})
        if (k >= 0) s.text += ", idr_key_" + std::to_string(k);
    s.text += " from compver, bind where compver.id = has_child and has_asm = ? and has_parent = ?";
    if (sqlc_prepare("bind_attr_qid", s.text.c_str()) < 0 ||
        sqlc_declare("bs_child_attrs_c", "bind_attr_qid") < 0) {
        dbad_fatalerr(fn);
        // Leaves nothing prepared, so the old g_bba is not trusted on the next call, which builds
        // the statement again.
        sqlc_free("bind_attr_qid");
        return 0;
    }
    g_bba = s;
    return 1;
}

// The last result and the context (with its serial) it lives in.
struct BBA_RESULT {
    MTXID ctx = MTXID_BAD;
    uint64_t serial = 0;
    entid_list cvs = nullptr, bsites = nullptr;
    dbad_strarr attrs = nullptr;
    // The serial tells whether ctx is still the context the lists were made in; once that one has
    // closed, the pointers are dead and the getters must not return them.
    bool live() const { return ctx != MTXID_BAD && mtx_serial(ctx) == serial; }
};
BBA_RESULT g_result;

// A shared list holding only its terminator. It belongs to no context, so it stays valid, and
// callers must neither free nor change it.
entid_list empty_ids(void) {
    static entid none[1] = {0};
    return none;
}

dbad_strarr empty_texts(void) {
    static char *none[1] = {nullptr};
    return none;
}

// Runs the cursor of the combined query, appending to the three lists;
// false after the report.
bool fetch_children(const char *fn, CVID project, CVID parent, const std::vector<const BBA_NAME *> &cols,
                    std::vector<entid> *cvs, std::vector<entid> *bsites, std::vector<std::string> *texts) {
    sqlc_param in[2] = {pid(project), pid(parent)};
    if (sqlc_open("bs_child_attrs_c", in, 2) < 0) {
        dbad_fatalerr(fn);
        return false;
    }
    BBA_ROW r;
    int *ind = r.ind;
    // The outputs are matched to columns by position, so their order has to be that of the select
    // list. They point into r, which every fetch overwrites.
    std::vector<sqlc_out> o = {sqlc_oint(&r.id, &ind[I_ID]),
                               sqlc_ostr(r.status, sizeof r.status, &ind[I_STATUS]),
                               sqlc_oint(&r.create_time, &ind[I_CT]),
                               sqlc_oint(&r.modify_time, &ind[I_MT]),
                               sqlc_ostr(r.owner, sizeof r.owner, &ind[I_OWNER]),
                               sqlc_oint(&r.is_asm, &ind[I_ASM]),
                               sqlc_ostr(r.subsystem, sizeof r.subsystem, &ind[I_SUB]),
                               sqlc_ostr(r.cvtype, sizeof r.cvtype, &ind[I_TYPE]),
                               sqlc_ostr(r.name, sizeof r.name, &ind[I_NAME]),
                               sqlc_ostr(r.version, sizeof r.version, &ind[I_VER]),
                               sqlc_oint(&r.bound_bs, &ind[I_BS]),
                               sqlc_oint(&r.release, &ind[I_REL]),
                               sqlc_oint(&r.is_product, &ind[I_PROD])};
    // The optional keys follow in the order in which prepare_bba appended them.
    if (g_bba.key_created >= 0) o.push_back(sqlc_oint(&r.key_created, &ind[I_K1]));
    if (g_bba.key_modifiable >= 0) o.push_back(sqlc_oint(&r.key_modifiable, &ind[I_K2]));
    bool ok = true;
    for (;;) {
        long rc = sqlc_fetch("bs_child_attrs_c", o.data(), (int)o.size());
        if (rc == 100) break;
        if (rc < 0) {
            dbad_fatalerr(fn);
            ok = false;
            break;
        }
        // Stored texts fit their columns; a longer one is refused, not cut.
        for (int k : {I_STATUS, I_OWNER, I_SUB, I_TYPE, I_NAME, I_VER})
            if (ok && ind[k] > 0) {
                // Only the first overlong column of a row is reported, because ok is false from
                // then on. An owner of 40 characters gives 40 against 32.
                std::string len = std::to_string(ind[k]), max = std::to_string(o[(size_t)k].cap - 1);
                EMI(2, EMI_DB_FETCH_TOO_LONG, fn, len.c_str(), max.c_str());
                ok = false;
            }
        if (!ok) break;
        // One entry goes to each id list for every row, with -1 for NULL, so the two run in step
        // until unbound_sites adds to the front of bsites.
        cvs->push_back(ind[I_ID] < 0 ? -1 : r.id);
        bsites->push_back(ind[I_BS] < 0 ? -1 : r.bound_bs);
        // The texts follow the order of the requested names: with two names, those of row i start
        // at 2 * i.
        for (const BBA_NAME *c : cols) texts->push_back(c->text(r));
    }
    if (sqlc_close("bs_child_attrs_c") < 0) {
        dbad_fatalerr(fn);
        ok = false;
    }
    return ok;
}

// The unbound sites of owner in the project, put before the bound ones when
// the owner has fewer bound rows than sites; false after the report.
bool unbound_sites(const char *fn, CVID project, CVID owner, std::vector<entid> *bsites, MTXID ctx) {
    sqlc_param one = pid(owner);
    int32_t sites = 0, bound = 0;
    int ind = 0;
    sqlc_out o = sqlc_oint(&sites, &ind);
    if (dbs_run_once("bba_bs_count_qid", "select distinct count ( * ) from bsite where is_bsite_of = ?", &one,
                     1, &o, 1) < 0) {
        dbad_fatalerr(fn);
        return false;
    }
    sqlc_param two[2] = {pid(owner), pid(project)};
    // The same indicator serves both counts, as the first has been read by now; only the target
    // changes.
    o = sqlc_oint(&bound, &ind);
    if (dbs_run_once("bba_bind_count_qid",
                     "select distinct count ( * ) from bind where has_parent = ? and has_asm = ?", two, 2, &o,
                     1) < 0) {
        dbad_fatalerr(fn);
        return false;
    }
    if (bound >= sites) return true;
    // The owner is bound twice, first as the holder of the sites and last as the parent in the
    // subquery. The subquery's "is not null" is needed because NOT IN against a set with a NULL is
    // never true and would return no site at all.
    sqlc_param three[3] = {pid(owner), pid(project), pid(owner)};
    entid_list l = dbad_fetch_entids_once(
        fn, "empty_bs_qid", "empty_bs_c",
        "select distinct bsite.id from bsite where bsite.is_bsite_of = ? and bsite.id not in ( select "
        "has_bound_bs from bind where has_asm = ? and has_parent = ? and has_bound_bs is not null )",
        three, 3, 1, nullptr, ctx);
    // Null means that the fetch failed; a result without rows is a list that starts with its 0
    // terminator.
    if (l == nullptr) return false;
    std::vector<entid> front;
    for (entid_list p = l; *p != 0; p++) front.push_back(*p);
    // The list was only a working copy in the caller's context, so it is given back here and just
    // the final arrays stay there.
    mtx_free(ctx, l);
    // Shifts bsites against cvs. With unbound sites 90 and 91 and rows 7 on 50 and 8 on 51, cvs is
    // 7, 8 and bsites is 90, 91, 50, 51. The difference in length, here 2, is the offset at which
    // the bound sites start.
    bsites->insert(bsites->begin(), front.begin(), front.end());
    return true;
}

}  // namespace

// Null brings back the default naming. The choice is global and applies to every later query.
int dbcv_set_status_name(DBCV_STATUS_NAME fn) {
    g_status_name = fn != nullptr ? fn : status_default;
    return 1;
}

// Runs the query and keeps its three lists for the getters below; the return value only says
// whether there is a result. A null names array is allowed and gives the ids without texts. The
// lists live in the caller's ctx and end with it.
int dbcv_bsites_bindings_attrs(CVID project, CVID parent, const char *const *names, MTXID ctx) {
    const char *fn = "dbcv_bsites_bindings_attrs";
    need_ctx(ctx, __LINE__);
    if (!prepare_bba(fn)) return 0;
    std::vector<const BBA_NAME *> cols;
    for (int k = 0; names != nullptr && names[k] != nullptr; k++) {
        // Tested when one more name turns up, so exactly DBCV_BBA_MAX_NAMES names are still
        // accepted.
        if (k == DBCV_BBA_MAX_NAMES) {
            std::string max = std::to_string((int)DBCV_BBA_MAX_NAMES);
            EMI(2, EMI_DB_BIND_TOO_MANY_NAMES, fn, max.c_str());
            return 0;
        }
        const BBA_NAME *found = nullptr;
        for (const BBA_NAME &n : kBbaNames)
            if (strcmp(n.name, names[k]) == 0) found = &n;
        // An unknown name fails the whole call without a message, before any row is read.
        if (found == nullptr) return 0;
        cols.push_back(found);
    }
    // Parent 0 stands for the top level, whose rows have the project itself as parent.
    CVID owner = parent != 0 ? parent : project;
    std::vector<entid> cvs, bsites;
    std::vector<std::string> texts;
    bool ok = fetch_children(fn, project, owner, cols, &cvs, &bsites, &texts) &&
              unbound_sites(fn, project, owner, &bsites, ctx);
    // The earlier result is dropped here whether or not the queries worked. The returns above this
    // point leave it readable.
    g_result = BBA_RESULT{};
    if (!ok) return 0;
    g_result.cvs = dbad_make_entids(cvs.data(), cvs.size(), ctx);
    g_result.bsites = dbad_make_entids(bsites.data(), bsites.size(), ctx);
    g_result.attrs = dbad_make_strarr(texts.data(), texts.size(), ctx);
    if (g_result.cvs == nullptr || g_result.bsites == nullptr || g_result.attrs == nullptr) {
        // The getters see all three lists or none.
        g_result = BBA_RESULT{};
        return 0;
    }
    // Set last, because live() is false as long as ctx is MTXID_BAD.
    g_result.ctx = ctx;
    g_result.serial = mtx_serial(ctx);
    return 1;
}

entid_list dbcv_bsites_bindings_attrs_getcvs(void) {
    return g_result.live() ? g_result.cvs : empty_ids();
}

entid_list dbcv_bsites_bindings_attrs_getbsites(void) {
    return g_result.live() ? g_result.bsites : empty_ids();
}

dbad_strarr dbcv_bsites_bindings_attrs_getattrs(void) {
    return g_result.live() ? g_result.attrs : empty_texts();
}

// ---- time columns of a project's rows ----------------------------------------

namespace {

int set_project_time(const char *fn, const char *name, const char *text, CVID project, int32_t t) {
    // Without write access nothing is sent and the result is 0.
    if (!dbt_need_write(fn)) return 0;
    // The time is the first marker in both texts and the project the second, so a new caller's
    // text must keep this order.
    sqlc_param in[2] = {sqlc_pint(t), pid(project)};
    if (dbs_run_once(name, text, in, 2) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    return 1;
}

}  // namespace

// Stamps every bind row of the project at once, since the time is stored per row.
int dbcv_set_sync_time(CVID project, int32_t t) {
    return set_project_time("dbcv_set_sync_time", "dbcv_sync_time_qid",
                            "update bind set sync_time = ? where has_asm = ?", project, t);
}

int dbcv_set_wa_time(CVID project, int32_t t) {
    return set_project_time("dbcv_set_wa_time", "dbcv_wa_time_qid",
                            "update bind set wa_time = ? where has_asm = ?", project, t);
}

// ---- traversals --------------------------------------------------------------

namespace {

struct TRAVERSAL {
    // Either 0 or 1; dbcv_traverse_active adds these up to get its count.
    int active = 0;
    MTXID ctx = MTXID_BAD;
    uint64_t serial = 0;  // of ctx when the walk started
    // Index in ids of the value the next call returns.
    int pos = 0;
    // Ends with 0 and is held by the walk until finish frees it or ctx closes.
    entid_list ids = nullptr;
    int gen = 0;  // walks started in this slot before
};
TRAVERSAL g_walks[DBCV_TRAVERSALS];

// The slot is free again and its next walk gets a new generation.
void release(TRAVERSAL *w) {
    // Ids are slot + DBCV_TRAVERSALS * gen, so gen is kept below INT_MAX / DBCV_TRAVERSALS to stop
    // them overflowing an int. At the limit it starts again from 0.
    int gen = w->gen + 1 < INT_MAX / DBCV_TRAVERSALS ? w->gen + 1 : 0;
    *w = TRAVERSAL{0, MTXID_BAD, 0, 0, nullptr, gen};
}

// A walk whose context has closed has ended with it (its list went too).
void reap(TRAVERSAL &w) {
    // The list is not freed here, because it went with its context; freeing it again would touch
    // memory that is gone.
    if (w.active && mtx_serial(w.ctx) != w.serial) release(&w);
}

// The slot of a live walk's id, or nil after 14600.
TRAVERSAL *walk_of(int id) {
    // A negative id, such as the -1 of a failed start, would give a negative remainder and index
    // outside the array.
    if (id >= 0) {
        TRAVERSAL &w = g_walks[id % DBCV_TRAVERSALS];
        reap(w);
        // The generation rejects the id of a finished walk after its slot has been taken again. If
        // there were 10 slots, id 23 would mean slot 3 and generation 2, and would fail once that
        // slot had moved on to generation 3.
        if (w.active && w.gen == id / DBCV_TRAVERSALS) return &w;
    }
    EMI(2, EMI_DB_CV_BAD_TRAVERSAL);
    return nullptr;
}

void finish(TRAVERSAL *w) {
    // Must come before release, which wipes both the context and the pointer.
    mtx_free(w->ctx, w->ids);
    release(w);
}

}  // namespace

int dbcv_traverse_start(char *subsystem, char *cvtype, char *name, char *version, MTXID ctx) {
    need_ctx(ctx, __LINE__);
    int slot = -1;
    for (int k = 0; k < DBCV_TRAVERSALS && slot < 0; k++) {
        // Reaping first lets a slot be reused when its context closed without dbcv_traverse_end.
        reap(g_walks[k]);
        if (!g_walks[k].active) slot = k;
    }
    if (slot < 0) {
        EMI(2, EMI_DB_CV_TOO_MANY_TRAVERSALS);
        return -1;
    }
    if (!mtx_check(ctx)) return -1;
    // The query's list is copied into a block of our own in ctx, so that the
    // walk can free exactly what it holds.
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return -1;
    entid_list l = dbcv_query_by_parts(subsystem, cvtype, name, version, tmp);
    size_t n = 0;
    while (l != nullptr && l[n] != 0) n++;
    // Copies before tmp is closed, as l lives in tmp. A query that matches nothing still starts a
    // walk, whose first step returns 0; only a null list fails.
    entid_list own = l != nullptr ? dbad_make_entids(l, n, ctx) : nullptr;
    mtx_close(tmp);
    if (own == nullptr) return -1;
    // The slot is claimed only now, so the failures above leave it free and its generation
    // unchanged.
    TRAVERSAL &w = g_walks[slot];
    w.active = 1;
    w.ctx = ctx;
    w.serial = mtx_serial(ctx);
    w.pos = 0;
    w.ids = own;
    return slot + DBCV_TRAVERSALS * w.gen;
}

CVID dbcv_traverse_next(int id) {
    TRAVERSAL *w = walk_of(id);
    if (w == nullptr) return 0;
    entid v = w->ids[w->pos];
    // Reaching the end finishes the walk by itself. The id is dead from then on, and another next
    // or end with it reports a bad traversal.
    if (v == 0) {
        finish(w);
        return 0;
    }
    w->pos++;
    return (CVID)v;
}

// For leaving a walk before its end. Returns 0, after the report from walk_of, when the walk is
// already over.
int dbcv_traverse_end(int id) {
    TRAVERSAL *w = walk_of(id);
    if (w == nullptr) return 0;
    finish(w);
    return 1;
}

int dbcv_traverse_active(void) {
    int n = 0;
    for (TRAVERSAL &w : g_walks) {
        // Without this, walks whose context has closed would still be counted.
        reap(w);
        n += w.active;
    }
    return n;
}
