// Sets of object versions: the whole-row query that fills the cache on the
// way, the query by name parts with wildcards, loading a list of ids into
// the cache, distinct names, versions and subsystems, the highest instance
// number, and the release-name cache.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db_int.h"
#include "dbad.h"
#include "dbcv.h"
#include "dbcv_int.h"
#include "dbs.h"
#include "dbt.h"
#include "emi.h"
#include "emi_ids.h"
#include "plat/String.h"
#include "sqlc.h"

namespace {

// The id comes first, then the fifteen columns in the order DBCV_ROW binds them. Values are
// matched by position only, so a column added or moved here must also move in DBCV_ROW and in the
// single-row selects of dbcv_fetch_cvinfo and dbcv_lock_rows.
const char kRowSelect[] =
    "select distinct compver.id, compver.status, compver.create_time, compver.modify_time, compver.owner, "
    "compver.is_asm, compver.is_model, compver.subsystem, compver.cvtype, compver.name, compver.version, "
    "compver.release, compver.is_product, compver.has_cvtype, compver.has_model, compver.has_super_type "
    "from ";

// A text of 1023 characters is remembered for reuse; one of 1024 or more is prepared again on each
// call.
constexpr size_t kRememberMax = 1024;

// What is known of one named statement. The fields change together in prepare_repeated and
// free_repeated.
struct DBCV_QUERY_STATE {
    std::string last;  // statement prepared as cvinfoq_qid, "" when none
    // Kept apart from last, because a long statement is prepared while last stays empty and must
    // still be freed.
    bool prepared = false;
    bool raw = false;  // prepared as a script's raw statement
};
// g_q belongs to cvinfoq_qid and g_pts to pts_qid, so the two kinds of query do not displace each
// other's statement.
DBCV_QUERY_STATE g_q, g_pts;

// A result context that the next call of the same operation replaces.
MTXID renew(MTXID *ctx) {
    // The previous result lives in this context and ends here; a caller that still needs it must
    // copy it before calling again.
    if (*ctx != MTXID_BAD) mtx_close(*ctx);
    *ctx = mtx_open(__FILE__, __LINE__);
    // After a failed open *ctx holds MTXID_BAD, so the next call skips the close; callers test for
    // it.
    return *ctx;
}

// Built once in the layer's own context, for the cases where no result context could be had. All
// such callers get the same list, so none may change it.
entid_list shared_empty_ids(void) {
    static entid_list empty = dbad_empty_entids(dbcv_mtx());
    return empty;
}

// Back to committed read after the dirty-read fallback; false when it fails.
bool committed_read_again(void) {
    // Level 1 is committed read, as level 0 in fetch_cvinfo_rows is dirty read.
    if (!dbs_set_iso_level(1)) return false;
    fprintf(stderr, "ISOLATION LEVEL=%d\n", dbs_get_iso_level());
    fflush(stderr);
    return true;
}

// The list ends with a 0 instead of carrying a length: three ids take four elements. An id of 0
// inside it would cut it short, which is why fetch_cvinfo_rows drops such rows.
entid_list copy_ids(const std::vector<entid> &ids, MTXID ctx) {
    auto *out = (entid *)mtx_alloc(ctx, (unsigned)((ids.size() + 1) * sizeof(entid)));
    if (out == nullptr) return shared_empty_ids();
    // data() of an empty vector may be null, which memcpy must not be given.
    if (!ids.empty()) memcpy(out, ids.data(), ids.size() * sizeof(entid));
    out[ids.size()] = 0;
    return out;
}

// Nil and empty are treated alike: the caller sets no condition on that column.
bool has_value(const char *s) {
    return s != nullptr && *s != '\0';
}

// A name in the default case mode in buf (nil or empty passes unchanged);
// false when it is longer than a name may be.
bool fold_name(const char *name, char (&buf)[160], const char **out) {
    *out = name;
    if (!has_value(name)) return true;
    // 159 characters fit with the terminator and 160 are refused. A cut name could match a
    // different object.
    if (strlen(name) >= sizeof buf) return false;
    snprintf(buf, sizeof buf, "%s", name);
    // The copy is folded, not the caller's text. *out then points into buf, so buf has to live
    // until the statement has run.
    Str_ConvertCase(buf);
    *out = buf;
    return true;
}

// A string array of the distinct values of one column under the given
// equality conditions, in a context the next call replaces.
dbad_strarr distinct_values(MTXID *ctx, std::string stmt, const char *const *cols, const char *const *vals,
                            int n, bool where_first) {
    MTXID c = renew(ctx);
    if (c == MTXID_BAD) return dbcv_empty_strarr();
    // Room for eight conditions; the longest list passed in is the five of dbcv_get_uniq_versions.
    sqlc_param in[8];
    int nin = 0;
    for (int k = 0; k < n; k++) {
        // A missing value adds no condition, so the column may hold anything; it does not ask for
        // NULL.
        if (!has_value(vals[k])) continue;
        // nin is tested rather than k, since leading columns may have been skipped. With only
        // cvtype and owner given, the text becomes " where cvtype = ? and owner = ?". where_first
        // is false when the statement already has its where.
        stmt += (where_first && nin == 0) ? " where " : " and ";
        stmt += cols[k];
        stmt += " = ?";
        // Values are bound in the order of their marks; only column names from the calling code
        // enter the text.
        in[nin++] = sqlc_pstr(vals[k]);
    }
    dbs_trace("dbad_fetch_strarr", stmt.c_str());
    return dbad_fetch_strarr(stmt.c_str(), in, nin, c);
}

}  // namespace

// One shared array for each path without a result; callers must leave it unchanged.
dbad_strarr dbcv_empty_strarr(void) {
    static dbad_strarr empty = dbad_empty_strarr(dbcv_mtx());
    return empty;
}

namespace {

// FREE of a statement whose text may repeat; 1, 0 after reporting under fn.
int free_repeated(DBCV_QUERY_STATE *q, const char *stmt_name, const char *fn) {
    // Forgotten before the free is tried, so that even a failed free cannot lead to the old text
    // being reused.
    q->last.clear();
    if (!q->prepared) return 1;
    // Cleared first as well: a free that fails is reported once and not tried again.
    q->prepared = false;
    if (sqlc_free(stmt_name) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    return 1;
}

}  // namespace

// Makes the next row query prepare its statement anew. Having nothing to free also counts as
// success.
int free_cvinfoq_qid(void) {
    return free_repeated(&g_q, "cvinfoq_qid", "dbcv_fetch_cvinfo_query");
}

namespace {

// PREPARE and DECLARE of a statement whose text may repeat: a statement that
// is still connected is reused while its text and kind are the same. raw:
// the text holds a script's words and may only read the repository tables.
bool prepare_repeated(DBCV_QUERY_STATE *q, const char *stmt_name, const char *cursor, const std::string &stmt,
                      bool raw, bool (*free_it)(void)) {
    // All three must hold. The same text with another raw flag is prepared again, because only the
    // raw way passes it through the table list, and a lost statement is noticed by sqlc_prepared.
    if (stmt == q->last && raw == q->raw && sqlc_prepared(stmt_name)) return true;
    // The name can carry one statement at a time, so the old one goes before the new one is
    // prepared.
    if (q->prepared && !free_it()) return false;
    int rc = raw ? sqlc_prepare_raw(stmt_name, stmt.c_str(), dbcv_schema_tables())
                 : sqlc_prepare(stmt_name, stmt.c_str());
    // The state is filled in only after both steps succeed; until then last is empty and the next
    // call starts over.
    if (rc < 0 || sqlc_declare(cursor, stmt_name) < 0) return false;
    q->prepared = true;
    q->raw = raw;
    // The empty string equals no statement, since each text built here starts with "select".
    q->last = stmt.size() < kRememberMax ? stmt : "";
    return true;
}

// Opens the cursor, lists each id, puts rows into the cache while there is room, and copies the
// list into ctx. Any failure gives an empty list, not a partial one.
entid_list fetch_cvinfo_rows(MTXID ctx, const sqlc_param *in, int nin, const char *from, bool raw) {
    const char *fn = "dbcv_fetch_cvinfo_query";
    // Limits how many fetched rows are considered for the cache. With room 2 the first two rows
    // are considered and the rest are only listed.
    long room = (long)dbcv_cache_size() - dbcv_cache_boundary();
    std::string stmt = std::string(kRowSelect) + from;
    dbs_trace(fn, stmt.c_str());
    if (!prepare_repeated(&g_q, "cvinfoq_qid", "cvinfoq_c", stmt, raw,
                          [] { return free_cvinfoq_qid() == 1; })) {
        // A message is given only when an SQL error code is set; the answer is an empty list
        // either way.
        if (sqlc_ca.sqlcode < 0) dbad_fatalerr(fn);
        return dbad_empty_entids(ctx);
    }
    // These live outside the lambda because dbt_retry may run it several times.
    bool dirty = false, iso_failed = false, first = true;
    long rc = dbt_retry(DBT_RETRY_LOCK, "dbcv_fetch_cvinfo_query exceeded 5 retry count\n", [&] {
        long c = sqlc_open("cvinfoq_c", in, nin);
        // A deadlock at the first OPEN: once more in dirty read; the rows are
        // read again in committed read at the end.
        if (first && c < 0 && sqlc_ca.sqlerrd[1] == SQLC_ISAM_DEADLOCK) {
            fprintf(stderr, "DEADLOCK %s: %s\n", fn, stmt.c_str());
            if (!dbs_set_iso_level(0)) {
                // The 0 returned next ends the retries but looks like an opened cursor, so this
                // flag tells the two apart and is tested before rc.
                iso_failed = true;
                return 0L;
            }
            fprintf(stderr, "ISOLATION LEVEL=%d\n", dbs_get_iso_level());
            fflush(stderr);
            dirty = true;
            c = sqlc_open("cvinfoq_c", in, nin);
        }
        first = false;
        return c;
    });
    if (iso_failed) return dbad_empty_entids(ctx);
    // The error is reported before the isolation level is reset, because the reset may run
    // statements of its own. Each way out after a dirty read has to reset the level, or later
    // reads would stay dirty.
    auto fail = [&](bool report) {
        if (report) dbad_fatalerr(fn);
        if (dirty) committed_read_again();
        return dbad_empty_entids(ctx);
    };
    if (rc < 0) return fail(true);
    // The id first, then the row's columns as the single-row read binds them.
    DBCV_ROW row;
    // Wider than a CVID, so that an id beyond 32 bits is seen and skipped instead of wrapping to
    // another object's id.
    int64_t id64 = 0;
    int id_ind = 0;
    sqlc_out out[16];
    out[0] = sqlc_oint8(&id64, &id_ind);
    // Shifted by one for the id: status, row.out[0], goes to out[1] and has_super_type,
    // row.out[14], to out[15]. Each fetch overwrites the same row.
    for (int k = 0; k < 15; k++) out[k + 1] = row.out[k];
    std::vector<entid> list;
    list.reserve(256);
    for (long counted = 0;; counted++) {
        rc = sqlc_fetch("cvinfoq_c", out, 16);
        // 100 is SQL's code for no more rows.
        if (rc == 100) break;
        if (rc < 0) {
            sqlc_close("cvinfoq_c");
            return fail(true);
        }
        if (id_ind < 0 || id64 <= 0 || id64 > (int64_t)UINT32_MAX) continue;  // no id: nothing to list
        CVID id = (CVID)id64;
        list.push_back((entid)id);
        // An entry already cached is kept as it is. counted grows for skipped rows too, as the
        // continue still runs the loop's increment.
        if (counted >= room || dbcv_cache_lookup(id, 0) != nullptr) continue;
        // An over-long text (written by another tool) is listed, not cached.
        if (row.texts_fit(nullptr)) row.insert(id);
    }
    if (sqlc_close("cvinfoq_c") < 0) return fail(true);
    // Rows cached in dirty read may hold uncommitted values, so each listed id is read again,
    // which inserts it anew. An id whose row cannot be read now fails the whole query.
    if (dirty) {
        if (!committed_read_again()) return dbad_empty_entids(ctx);
        for (entid id : list) {
            fprintf(stderr, "cvid=%d\n", (int)id);
            if (dbcv_fetch_cvinfo((CVID)id) == nullptr) {
                dbad_fatalerr(fn);
                return dbad_empty_entids(ctx);
            }
        }
    }
    return copy_ids(list, ctx);
}

}  // namespace

// For texts built by the engine: from may hold "?" marks, filled from in by position.
entid_list dbcv_fetch_cvinfo_query(MTXID ctx, const sqlc_param *in, int nin, const char *from) {
    return fetch_cvinfo_rows(ctx, in, nin, from, false);
}

entid_list dbcv_query_cvs(const char *query) {
    static MTXID ctx = MTXID_BAD;
    // The list stays valid until the next call of this function.
    MTXID c = renew(&ctx);
    if (c == MTXID_BAD) return shared_empty_ids();
    // The select list is the layer's own: only the text after "from " is used.
    const char *from = query ? strstr(query, "from ") : nullptr;
    if (from == nullptr) return dbad_empty_entids(c);
    // Skips the five characters of "from ", with which kRowSelect already ends: "select id from
    // compver where is_asm = 1" leaves "compver where is_asm = 1". No values are bound.
    return fetch_cvinfo_rows(c, nullptr, 0, from + 5, true);
}

int dbcv_free_pts_qid(void) {
    return free_repeated(&g_pts, "pts_qid", "dbcv_pts_browse_query");
}

dbad_strarr dbcv_pts_browse_query(const char *subquery, const char *cvtype, const char *atname) {
    static MTXID ctx = MTXID_BAD;
    const char *fn = "dbcv_pts_browse_query";
    if (subquery == nullptr && cvtype == nullptr && atname == nullptr) {
        EMI(2, EMI_DB_CV_BROWSE_NOTHING, fn);
        return dbcv_empty_strarr();
    }
    MTXID c = renew(&ctx);
    if (c == MTXID_BAD) return dbcv_empty_strarr();
    // subquery is a script's text placed inside the in list, so the statement is prepared as raw;
    // the attribute name is bound as a value.
    std::string stmt = std::string(
                           "select c.id, c.name, a.textval from                     compver c, attrib a"
                           "                         where c.id in (") +
                       (subquery ? subquery : "") +
                       ") and                 a.is_attr_of = c.id and                 a.name = ?";
    dbs_trace(fn, stmt.c_str());
    if (!prepare_repeated(&g_pts, "pts_qid", "pts_c", stmt, true, [] { return dbcv_free_pts_qid() == 1; })) {
        if (sqlc_ca.sqlcode < 0) dbad_fatalerr(fn);
        return dbcv_empty_strarr();
    }
    sqlc_param in = sqlc_pstr(atname);
    if (sqlc_open("pts_c", &in, 1) < 0) {
        dbad_fatalerr(fn);
        return dbcv_empty_strarr();
    }
    // Only the length of cvtype is used: that many leading characters are cut from each name. With
    // "csrc", the name "csrcmain.c" is shown as "main.c".
    const size_t skip = cvtype ? strlen(cvtype) : 0;
    int64_t id = 0;
    int id_ind = 0, name_ind = 0, text_ind = 0;
    char name[sizeof(cvinfo{}.name) + 1];
    std::string text;
    sqlc_out out[] = {sqlc_oint8(&id, &id_ind), sqlc_ostr(name, sizeof name, &name_ind),
                      sqlc_oblob(&text, &text_ind)};
    std::vector<char *> strs;
    // Copies a text into the result context and notes its pointer. The pointers are gathered first
    // because the number of rows is not known until the last fetch.
    auto keep = [&](const std::string &v) {
        auto *p = (char *)mtx_alloc(c, (unsigned)(v.size() + 1));
        if (p != nullptr) memcpy(p, v.c_str(), v.size() + 1), strs.push_back(p);
        return p != nullptr;
    };
    for (;;) {
        int rc = sqlc_fetch("pts_c", out, 3);
        if (rc == 100) break;
        bool ok = rc >= 0;
        if (!ok) dbad_fatalerr(fn);
        if (ok && name_ind > 0) {  // longer than a name may be: written by another tool
            std::string len = std::to_string(name_ind), max = std::to_string(sizeof name - 1);
            EMI(2, EMI_DB_FETCH_TOO_LONG, fn, len.c_str(), max.c_str());
            ok = false;
        }
        if (ok && id_ind < 0) continue;  // no id: nothing to list
        if (ok) {
            // A NULL name, or one no longer than the cut, is shown as an empty string.
            std::string shown = name_ind < 0 || strlen(name) <= skip ? "" : name + skip;
            // Each row adds three strings in the order id, name, value, so two rows give six
            // strings and a closing nullptr. Readers step through the array in threes.
            ok = keep(std::to_string((long long)id)) && keep(shown);
            char *value = ok ? dbad_blob_to_string(&text, text_ind, nullptr, c) : nullptr;
            if (value != nullptr) strs.push_back(value);
            ok = value != nullptr;
        }
        // Errors of the fetch, the name length and the allocations all end here, so the cursor is
        // closed in one place and no partial array gets out.
        if (!ok) {
            sqlc_close("pts_c");
            return dbcv_empty_strarr();
        }
    }
    if (sqlc_close("pts_c") < 0) {
        dbad_fatalerr(fn);
        return dbcv_empty_strarr();
    }
    auto *arr = (char **)mtx_alloc(c, (unsigned)((strs.size() + 1) * sizeof(char *)));
    if (arr == nullptr) return nullptr;
    for (size_t k = 0; k < strs.size(); k++) arr[k] = strs[k];
    arr[strs.size()] = nullptr;
    return arr;
}

// Nil, empty and "*" leave a part open. Name and version are folded in the caller's own buffers,
// so the caller sees them changed.
entid_list dbcv_query_by_parts(char *subsystem, char *cvtype, char *name, char *version, MTXID ctx) {
    struct PART {
        char *value;
        const char *match, *equal;
        bool fold;
    } parts[] = {
        {subsystem, " subsystem matches ? and", " subsystem = ? and", false},
        {cvtype, " cvtype matches ? and", " cvtype = ? and", false},
        {name, " name matches ? and", " name = ? and", true},
        {version, " version matches ?", " version = ?", true},
    };
    std::string from = " compver where";
    sqlc_param in[4];
    int nin = 0;
    for (PART &p : parts) {
        if (!has_value(p.value) || strcmp(p.value, "*") == 0) continue;
        if (p.fold) Str_ConvertCase(p.value);
        // Pattern matching is used only when a wildcard is present; a plain value is compared for
        // equality.
        from += strpbrk(p.value, "*?[") ? p.match : p.equal;
        in[nin++] = sqlc_pstr(p.value);
    }
    // Drops a tail left over by open parts. With only subsystem given, " compver where subsystem =
    // ? and" loses " and"; with no part given, " compver where" becomes " compver" and the query
    // lists each version.
    auto cut = [&](const char *tail) {
        size_t n = strlen(tail);
        if (from.size() >= n && from.compare(from.size() - n, n, tail) == 0) from.resize(from.size() - n);
    };
    cut(" and");
    cut(" where");
    return dbcv_fetch_cvinfo_query(ctx, in, nin, from.c_str());
}

// Runs the row query for its effect on the cache and ignores the list. The answer is 1 once the
// query was tried; an id that was not cached is read when a getter asks for it.
int dbcv_cache_cvs(const entid *ids) {
    static MTXID ctx = MTXID_BAD;
    if (ids == nullptr || ids[0] == 0) return 1;
    long room = (long)dbcv_cache_size() - dbcv_cache_boundary();
    // A context of its own, so a list from dbcv_query_cvs may be passed as ids without being
    // closed here.
    MTXID c = renew(&ctx);
    if (c == MTXID_BAD) return 0;
    std::string from = "compver where id in (  ";
    // Ids beyond the room would not be cached, so they are not asked for. Ids 7 and 9 give
    // "compver where id in (  7, 9)".
    for (long k = 0; ids[k] != 0 && k < room; k++) {
        if (k > 0) from += ", ";
        from += std::to_string((long)(CVID)ids[k]);
    }
    from += ")";
    dbcv_fetch_cvinfo_query(c, nullptr, 0, from.c_str());
    return 1;
}

dbad_strarr dbcv_get_uniq_projnames(const char *owner, const char *status) {
    static MTXID ctx = MTXID_BAD;
    const char *cols[] = {"owner", "status"};
    const char *vals[] = {owner, status};
    // The text already has a where, so the conditions are joined with " and ".
    return distinct_values(&ctx, "select distinct name from compver where cvtype = 'project'", cols, vals, 2,
                           false);
}

dbad_strarr dbcv_get_uniq_versions(const char *subsystem, const char *cvtype, const char *name,
                                   const char *owner, const char *status) {
    static MTXID ctx = MTXID_BAD;
    char folded[160];
    const char *n = nullptr;
    // Stored names are folded by dbcv_create and dbcv_set_name, so the condition is folded too. A
    // name too long to be stored gives an empty answer.
    if (!fold_name(name, folded, &n)) return dbcv_empty_strarr();
    const char *cols[] = {"subsystem", "cvtype", "name", "owner", "status"};
    const char *vals[] = {subsystem, cvtype, n, owner, status};
    return distinct_values(&ctx, "select distinct version from compver", cols, vals, 5, true);
}

dbad_strarr dbcv_get_uniq_subsystems(const char *cvtype, const char *name) {
    static MTXID ctx = MTXID_BAD;
    char folded[160];
    const char *n = nullptr;
    if (!fold_name(name, folded, &n)) return dbcv_empty_strarr();
    const char *cols[] = {"cvtype", "name"};
    const char *vals[] = {cvtype, n};
    return distinct_values(&ctx, "select distinct subsystem from compver ", cols, vals, 2, true);
}

// The highest number found among the subsystems, 0 when none is a number. With prefix "W", the
// subsystems "3", "W12" and "x9" give 12: the prefix is optional, and "x9" does not start with a
// digit.
long dbcv_get_max_instance(const char *cvtype, const char *name, const char *prefix) {
    dbad_strarr subs = dbcv_get_uniq_subsystems(cvtype, name);
    size_t plen = prefix ? strlen(prefix) : 0;
    long best = 0;
    for (int k = 0; subs && subs[k]; k++) {
        const char *s = subs[k];
        if (plen > 0 && strncmp(s, prefix, plen) == 0) s += plen;
        // strtol would also take leading blanks and a sign; this also skips an empty rest.
        if (*s < '0' || *s > '9') continue;
        // strtol sets errno only on failure, so an old value has to be cleared first.
        errno = 0;
        char *end = nullptr;
        long v = strtol(s, &end, 10);
        // Drops numbers too large for a long and those with a tail, such as "12a".
        if (errno == ERANGE || *end != '\0') continue;
        if (v > best) best = v;
    }
    return best;
}

// ---- release names ---------------------------------------------------------

namespace {
constexpr int kReleaseSlots = 30;
// A ring of the last thirty names read; ring is the slot that the next miss overwrites.
struct DBCV_RELEASES {
    DBCV_RELEASE_ENTRY slot[kReleaseSlots];
    int ring = 0;
    DBCV_RELEASES() {
        // -1 marks a free slot.
        for (DBCV_RELEASE_ENTRY &e : slot) e.id = -1, e.name[0] = '\0';
    }
};
DBCV_RELEASES g_rel;
}  // namespace

// Release 0 means none and gives an entry with an empty name. The pointer goes into the ring, so
// its contents change once enough other releases have been read; nullptr means no such release or
// a failed read.
const DBCV_RELEASE_ENTRY *get_latest_release_entry(int release) {
    static const DBCV_RELEASE_ENTRY none = {0, ""};
    if (release == 0) return &none;
    for (const DBCV_RELEASE_ENTRY &e : g_rel.slot)
        if (e.id == release) return &e;
    DBCV_RELEASE_ENTRY &e = g_rel.slot[g_rel.ring];
    // The slot counts as free until the read succeeds. ring moves on only then, so a failed read
    // uses up no slot.
    e.id = -1;
    char name[sizeof e.name];
    int ind = 0;
    sqlc_param in = sqlc_pint(release);
    sqlc_out out = sqlc_ostr(name, sizeof name, &ind);
    dbs_trace("get_latest_release_entry",
              ("select name from release where id = " + std::to_string(release)).c_str());
    // A failed prepare and a failed select both arrive in rc and are handled by one test.
    long rc = (!sqlc_prepared("cv_release_qid") &&
               sqlc_prepare("cv_release_qid", "select name from release where id = ?") < 0)
                  ? sqlc_ca.sqlcode
                  : sqlc_select1("cv_release_qid", &in, 1, &out, 1);
    if (rc < 0) {
        dbad_fatalerr("get_latest_release_entry");
        return nullptr;
    }
    if (rc == 100 || ind < 0) return nullptr;
    if (ind > 0) {
        std::string len = std::to_string(ind), max = std::to_string(sizeof e.name - 1);
        EMI(2, EMI_DB_FETCH_TOO_LONG, "get_latest_release_entry", len.c_str(), max.c_str());
        return nullptr;
    }
    e.id = release;
    memcpy(e.name, name, sizeof name);
    g_rel.ring = (g_rel.ring + 1) % kReleaseSlots;
    return &e;
}

// nullptr covers an unknown version, one without a release and a name that could not be read.
const char *dbcv_release_name(CVID cvid) {
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    if (e == nullptr || e->release == 0) return nullptr;
    const DBCV_RELEASE_ENTRY *r = get_latest_release_entry(e->release);
    return r ? r->name : nullptr;
}
