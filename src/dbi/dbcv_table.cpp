// Rows of table compver: create, identify, read into the cache, the deletion
// check and the delete, name texts, column getters and setters, and the name
// part check. Statements are prepared once; getters answer from the cache.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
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

// Letters and digits besides these are allowed in a name part.
const char kPartChars[] = " $!&=^~@#_.+-()|{}<>;,%`";

// Longest name and version, without the terminator; dbcv_identify sizes its buffers from them.
enum { DBCV_NAME_MAX = 155, DBCV_VERSION_MAX = 32 };

// The statement with each "?" written as its value, for the statement trace.
std::string trace_text(const char *text, const sqlc_param *in, int nin) {
    // With the value 42, "where id = ?" becomes "where id = 42". Texts are put in without quotes,
    // so the result is for reading and not for running.
    std::string out;
    int k = 0;
    for (const char *p = text; *p; p++) {
        // A "?" beyond the last parameter stays as it is.
        if (*p != '?' || k >= nin) {
            out += *p;
            continue;
        }
        const sqlc_param &v = in[k++];
        // Tested first, since a NULL has neither text nor number to show.
        if (v.null)
            out += "NULL";
        else if (v.type == SQLC_STR)
            out.append((const char *)v.p, v.len);
        else
            out += std::to_string(v.i);
    }
    return out;
}

// A statement of fixed text prepared once under name, traced as fn's;
// answers the SQL code.
long cv_run(const char *fn, const char *name, const char *text, const sqlc_param *in, int nin,
            const sqlc_out *out = nullptr, int nout = 0) {
    // Building the text costs a copy of the statement and its values, so it is done only while
    // tracing is on.
    if (dbs_trace_on()) dbs_trace(fn, trace_text(text, in, nin).c_str());
    // A failed prepare gives its code like a failed statement, so callers need only test for a
    // negative result.
    if (!sqlc_prepared(name) && sqlc_prepare(name, text) < 0) return sqlc_ca.sqlcode;
    return out ? sqlc_select1(name, in, nin, out, nout) : sqlc_execute(name, in, nin);
}

// A text column that did not fit its field: refused with a message.
bool text_fits(const char *fn, int ind, size_t cap) {
    // A positive indicator is the full length of a text that was cut; 0 means it fitted and a
    // negative one means NULL. For a name of 200 characters in a field of 156 the message says 200
    // and 155.
    if (ind <= 0) return true;
    std::string len = std::to_string(ind), max = std::to_string(cap - 1);
    EMI(2, EMI_DB_FETCH_TOO_LONG, fn, len.c_str(), max.c_str());
    return false;
}

// One integer column of the row of cvid: the value, null_value when there
// is no row or the column is NULL, 0 on failure.
int64_t select_int(const char *fn, const char *name, const char *text, CVID cvid, int64_t null_value,
                   const char *retry_line = nullptr) {
    int64_t v = 0;
    int ind = 0;
    sqlc_param in = sqlc_pint(cvid);
    sqlc_out out = sqlc_oint8(&v, &ind);
    // Only a caller that passes retry_line has the read repeated on a lock error.
    long rc = retry_line ? dbt_retry(DBT_RETRY_LOCK, retry_line,
                                     [&] { return cv_run(fn, name, text, &in, 1, &out, 1); })
                         : cv_run(fn, name, text, &in, 1, &out, 1);
    if (rc < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    // null_value lets a caller tell a missing value from the 0 of a failure; dbcv_share_row relies
    // on this by passing -1.
    if (rc == 100 || ind < 0) return null_value;
    return v;
}

// A count(*) with the id (or a text) as its parameter; -1 on failure.
long count_of(const char *name, const char *text, const sqlc_param &in) {
    int64_t n = 0;
    sqlc_out out = sqlc_oint8(&n);
    long rc = cv_run("dbcv_delete_chk", name, text, &in, 1, &out, 1);
    if (rc < 0) {
        dbad_fatalerr("dbcv_delete_chk");
        return -1;
    }
    // Lets the caller tell a failed count, -1, from an unused object, 0.
    return rc == 100 ? 0 : (long)n;
}

// An update of one column of the row of cvid by a writer: the change noted
// for the permanent cache, the statement run, the cache entry updated.
int set_column(const char *fn, const char *name, const char *text, CVID cvid, sqlc_param value, int code,
               long ival, const char *tval) {
    // Without a transaction nothing is noted, written or cached.
    if (!dbt_need_tx(fn)) return 0;
    // Noted before the update runs, so a change is on record even when the statement then fails.
    dbcv_cache_note_change(cvid);
    dbt_note_write();
    // The new value is bound first and the id second; each setter's text has to keep its marks in
    // that order.
    sqlc_param in[2] = {value, sqlc_pint(cvid)};
    if (cv_run(fn, name, text, in, 2) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    // The entry follows only after the row was written, so a failed update leaves the cache as it
    // was. A negative code would mean a column without a cached field.
    if (code >= 0) dbcv_cache_set_field(code, cvid, ival, tval);
    return 1;
}

}  // namespace

CVID dbcv_create(char *subsystem, char *cvtype, char *name, char *version, const char *owner,
                 const char *status, int create_time, int is_asm, int is_model, int is_product, CVID type,
                 CVID model, const char *release_name) {
    DBAD_CHECK_NIL(subsystem);
    DBAD_CHECK_NIL(cvtype);
    DBAD_CHECK_NIL(name);
    DBAD_CHECK_NIL(version);
    DBAD_CHECK_NIL((void *)owner);
    DBAD_CHECK_NIL((void *)status);
    // Tested before the release is looked up, as that may already write.
    if (!dbt_need_tx("dbcv_create")) return 0;
    // Comes before the insert because the row stores the release's id. A nil name gives 0, which
    // is stored as NULL below.
    int release = dbcv_get_release_id_local(release_name, 1);
    if (release < 0) return 0;
    // Folds the caller's buffers in place, so that stored names match the folded ones
    // dbcv_identify looks for. Subsystem and cvtype are stored as given.
    Str_ConvertCase(name);
    Str_ConvertCase(version);
    // The order is that of the column list. create_time is bound twice, so a new version starts
    // with equal creation and modification times. An is_product of -1 becomes NULL, which
    // DBCV_ROW::insert turns back into -1.
    sqlc_param in[14] = {sqlc_pstr(subsystem),
                         sqlc_pstr(cvtype),
                         sqlc_pstr(name),
                         sqlc_pstr(version),
                         sqlc_pstr(owner),
                         sqlc_pstr(status),
                         sqlc_pint(create_time),
                         sqlc_pint(create_time),
                         sqlc_pint(is_asm),
                         sqlc_pint(is_model),
                         is_product == -1 ? sqlc_pnull(SQLC_INT) : sqlc_pint(is_product),
                         sqlc_pint(type),
                         sqlc_pint(model),
                         release == 0 ? sqlc_pnull(SQLC_INT) : sqlc_pint(release)};
    // The trace shows names in place of values.
    dbs_trace(
        "dbcv_create",
        "insert into compver (subsystem, cvtype, name, version, owner, status, create_time, modify_time, "
        "is_asm, is_model, is_product, has_cvtype, has_model, release) values (:subs, :cvtype, :name, "
        ":ver, :owner, :status, :cre_time, :cre_time, :is_asm, :is_model, :is_product, :type_cvid, "
        ":model_asmid, :release_id)");
    dbt_note_write();
    const char *text =
        "insert into compver \t\t\t\t(subsystem, cvtype, name, version, owner, status, \t\t\t\tcreate_time, "
        "modify_time, is_asm, is_model, is_product, \t\t\t\thas_cvtype, has_model, release) \t\t\tvalues (?, "
        "?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    if ((!sqlc_prepared("dbcv_create_qid") && sqlc_prepare("dbcv_create_qid", text) < 0) ||
        sqlc_execute("dbcv_create_qid", in, 14) < 0) {
        dbad_fatalerr("dbcv_create");
        return 0;
    }
    // The new row's id. The row is not cached here; a getter that needs it reads it.
    return (CVID)sqlc_ca.sqlerrd[1];
}

// Finds the id of the version with exactly these four parts. 0 means not found as well as failed.
CVID dbcv_identify(const char *subsystem, const char *cvtype, const char *name, const char *version) {
    DBAD_CHECK_NIL((void *)subsystem);
    DBAD_CHECK_NIL((void *)cvtype);
    DBAD_CHECK_NIL((void *)name);
    DBAD_CHECK_NIL((void *)version);
    // Refused rather than cut, because a cut name could identify another version.
    if (strlen(name) > DBCV_NAME_MAX) {
        EMI(2, EMI_DB_CV_NAME_TOO_LONG, name, "155");
        return 0;
    }
    if (strlen(version) > DBCV_VERSION_MAX) {
        EMI(2, EMI_DB_CV_VERSION_TOO_LONG, version, "32");
        return 0;
    }
    // Folding writes to the text, so it is done on copies; the checks above make sure that nothing
    // is lost in them.
    char n[DBCV_NAME_MAX + 1], v[DBCV_VERSION_MAX + 1];
    snprintf(n, sizeof n, "%s", name);
    snprintf(v, sizeof v, "%s", version);
    Str_ConvertCase(n);
    Str_ConvertCase(v);
    sqlc_param in[4] = {sqlc_pstr(subsystem), sqlc_pstr(cvtype), sqlc_pstr(n), sqlc_pstr(v)};
    int64_t id = 0;
    int ind = 0;
    sqlc_out out = sqlc_oint8(&id, &ind);
    long rc = dbt_retry(DBT_RETRY_LOCK, "Dbcv_identify() exceeded 5 retry count\n", [&] {
        return cv_run(
            "dbcv_identify", "cv_qid",
            "select id from compver where subsystem = ? and cvtype = ? \t\t and name = ? and version = ?", in,
            4, &out, 1);
    });
    if (rc < 0) {
        dbad_fatalerr("dbcv_identify");
        return 0;
    }
    // The id is read in 64 bits and checked before the cast, so an oversized value cannot turn
    // into another object's id.
    if (rc == 100 || ind < 0 || id <= 0 || id > (int64_t)UINT32_MAX) return 0;
    return (CVID)id;
}

// Ties each column to a field, in select order. Whole numbers go to ints: create_time,
// modify_time, is_asm, is_model, release; is_product and the three references go to ids. The
// bindings hold addresses inside this object, so a copied row would still write into the first
// one.
DBCV_ROW::DBCV_ROW()
    : out{sqlc_ostr(r.status, sizeof r.status, &ind[0]),
          sqlc_oint(&ints[0], &ind[1]),
          sqlc_oint(&ints[1], &ind[2]),
          sqlc_ostr(r.owner, sizeof r.owner, &ind[3]),
          sqlc_oint(&ints[2], &ind[4]),
          sqlc_oint(&ints[3], &ind[5]),
          sqlc_ostr(r.subsystem, sizeof r.subsystem, &ind[6]),
          sqlc_ostr(r.cvtype, sizeof r.cvtype, &ind[7]),
          sqlc_ostr(r.name, sizeof r.name, &ind[8]),
          sqlc_ostr(r.version, sizeof r.version, &ind[9]),
          sqlc_oint(&ints[4], &ind[10]),
          sqlc_oint8(&ids[0], &ind[11]),
          sqlc_oint8(&ids[1], &ind[12]),
          sqlc_oint8(&ids[2], &ind[13]),
          sqlc_oint8(&ids[3], &ind[14])} {}

// 1 when the row may be cached, else 0 with a message about the first bad column. fn nil keeps it
// silent. It has to pass before insert is called.
int DBCV_ROW::texts_fit(const char *fn) const {
    const size_t caps[] = {sizeof r.status, sizeof r.owner, sizeof r.subsystem,
                           sizeof r.cvtype, sizeof r.name,  sizeof r.version};
    // Places of the text columns in the select list, in the order of caps: the third pair checks
    // ind[6] against the size of subsystem.
    const int text_ind[] = {0, 3, 6, 7, 8, 9};
    for (int k = 0; k < 6; k++) {
        if (ind[text_ind[k]] <= 0) continue;
        if (fn != nullptr) text_fits(fn, ind[text_ind[k]], caps[k]);
        return 0;
    }
    // Only release, is_product and has_super_type may be NULL; ids must be
    // ids. Another tool may have written anything.
    static const char *const names[15] = {"status",     "create_time", "modify_time",   "owner",
                                          "is_asm",     "is_model",    "subsystem",     "cvtype",
                                          "name",       "version",     "release",       "is_product",
                                          "has_cvtype", "has_model",   "has_super_type"};
    auto bad = [&](int k, const std::string &what) {
        if (fn != nullptr) EMI(2, EMI_DB_CV_BAD_ROW, names[k], what.c_str(), fn);
        return 0;
    };
    // Here 10 is release, 11 is is_product and 14 is has_super_type.
    for (int k = 0; k < 15; k++)
        if (ind[k] < 0 && k != 10 && k != 11 && k != 14) return bad(k, "NULL");
    // is_product is read in 64 bits and becomes an int in insert, so the value must fit one.
    if (ind[11] >= 0 && (ids[0] < INT32_MIN || ids[0] > INT32_MAX)) return bad(11, std::to_string(ids[0]));
    // ids[1] to ids[3] pair with ind[12] to ind[14]. The highest id let through is 4294967294;
    // 4294967295 is refused.
    for (int k = 1; k < 4; k++)
        if (ind[11 + k] >= 0 && (ids[k] < 0 || ids[k] > (int64_t)UINT32_MAX - 1))
            return bad(11 + k, std::to_string(ids[k]));
    return 1;
}

// Turns NULL into the values the getters answer: 0 for the release, -1 for is_product and 0 for a
// reference.
cvinfo *DBCV_ROW::insert(CVID cvid) const {
    auto id_of = [](int64_t v, int i) {
        return i < 0 || v < 0 || v > (int64_t)UINT32_MAX ? (CVID)0 : (CVID)v;
    };
    return dbcv_cache_insert(cvid, r.status, ints[0], ints[1], r.owner, ints[2], ints[3], r.subsystem,
                             r.cvtype, r.name, r.version, ind[10] < 0 ? 0 : ints[4],
                             ind[11] < 0 ? -1 : (int)ids[0], id_of(ids[1], ind[12]), id_of(ids[2], ind[13]),
                             id_of(ids[3], ind[14]));
}

// Reads the row without looking in the cache first, so it also refreshes an entry. nullptr means
// no such row, a bad row or a failed read.
cvinfo *dbcv_fetch_cvinfo(CVID cvid) {
    DBCV_ROW row;
    sqlc_param in = sqlc_pint(cvid);
    // Only a deadlock at the first try is written to stderr; later tries stay quiet.
    bool first = true;
    long rc = dbt_retry(DBT_RETRY_LOCK, "Dbcv_fetch_cvinfo() exceeded 5 retry count\n", [&] {
        long c = cv_run(
            "dbcv_fetch_cvinfo", "cvinfo_qid",
            "select status, create_time, modify_time, owner, is_asm, \t\t\tis_model, subsystem, cvtype, "
            "name, version, release, is_product, \t\t\thas_cvtype, has_model, has_super_type from "
            "compver where id = ?",
            &in, 1, row.out, 15);
        if (first && c < 0 && sqlc_ca.sqlerrd[1] == SQLC_ISAM_DEADLOCK) {
            fprintf(stderr, "DEADLOCK %s: cvid=%d\n", "dbcv_fetch_cvinfo", (int)cvid);
            fflush(stderr);
        }
        first = false;
        return c;
    });
    if (rc < 0) {
        dbad_fatalerr("dbcv_fetch_cvinfo");
        return nullptr;
    }
    if (rc == 100 || !row.texts_fit("dbcv_fetch_cvinfo")) return nullptr;
    return row.insert(cvid);
}

namespace {

// Rows read and locked in the open transaction: they stay locked, and the
// cache follows this engine's own writes, until it ends.
std::vector<CVID> g_locked;

void forget_locked(int) {
    // Row locks end with the transaction, so the list must not outlive it.
    g_locked.clear();
}

}  // namespace

// 1 when the rows asked for are locked and cached, 0 when one does not exist, -1 on failure.
int dbcv_lock_rows(CVID a, CVID b) {
    if (!dbt_need_tx("dbcv_lock_rows")) return -1;
    // Has the list of locked rows emptied when the transaction ends.
    dbt_on_end(forget_locked);
    // One order for every engine: two that lock the same pair never wait on
    // each other crosswise.
    CVID ids[2] = {a < b ? a : b, a < b ? b : a};
    const bool pg = sqlc_backend() == SQLC_POSTGRES;
    for (int k = 0; k < 2; k++) {
        CVID cvid = ids[k];
        // 0 stands for no row, and the same id twice is locked once. For 9 and 4 the loop takes 4
        // first, then 9.
        if (cvid == 0 || (k == 1 && cvid == ids[0])) continue;
        // Skipping needs both: the lock is still held and the entry is still cached. A row that
        // has dropped out of the cache is read again.
        if (std::find(g_locked.begin(), g_locked.end(), cvid) != g_locked.end() &&
            dbcv_cache_lookup(cvid, 0) != nullptr)
            continue;
        DBCV_ROW row;
        sqlc_param in = sqlc_pint(cvid);
        // SQLite's BEGIN IMMEDIATE already keeps other writers out.
        long rc = cv_run("dbcv_lock_rows", "cvinfo_lock_qid",
                         pg ? "select status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
                              "cvtype, name, version, release, is_product, has_cvtype, has_model, "
                              "has_super_type from compver where id = ? for update"
                            : "select status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
                              "cvtype, name, version, release, is_product, has_cvtype, has_model, "
                              "has_super_type from compver where id = ?",
                         &in, 1, row.out, 15);
        // There is no retry here: in PostgreSQL a failed statement spoils the open transaction, so
        // repeating it alone could not succeed.
        if (rc < 0) {
            if (sqlc_ca.sqlerrd[1] == SQLC_ISAM_DEADLOCK) {
                fprintf(stderr, "DEADLOCK %s: cvid=%d\n", "dbcv_lock_rows", (int)cvid);
                fflush(stderr);
            }
            dbad_fatalerr("dbcv_lock_rows");
            return -1;
        }
        // Ends at the first missing row; with two ids the second may then not have been tried. A
        // row locked before it stays locked and listed.
        if (rc == 100) return 0;
        if (!row.texts_fit("dbcv_lock_rows")) return -1;
        // Replaces what was cached before the lock, so the getters now answer from values read
        // under it.
        row.insert(cvid);
        g_locked.push_back(cvid);
    }
    return 1;
}

int dbcv_share_row(CVID cvid) {
    if (!dbt_need_tx("dbcv_share_row")) return -1;
    // Other backends take no row lock here; the 1 then says nothing about whether the row exists.
    if (sqlc_backend() != SQLC_POSTGRES) return 1;
    int64_t v = select_int("dbcv_share_row", "cv_share_qid", "select id from compver where id = ? for share",
                           cvid, -1);
    // select_int gives the id for a row, the -1 passed in for no row and 0 for a failure; these
    // become 1, 0 and -1.
    return v > 0 ? 1 : v < 0 ? 0 : -1;
}

int dbcv_exists(CVID cvid) {
    // A row that cannot be read also counts as missing.
    return dbcv_cache_lookup(cvid, 1) != nullptr ? 1 : 0;
}

// 1 when nothing refers to the version and it may be deleted, else 0 after a message. It deletes
// nothing itself; dbcv_delete is a separate call.
int dbcv_delete_chk(CVID cvid) {
    sqlc_param id = sqlc_pint(cvid);
    // Inside a transaction the row is locked first, so that no reference to it
    // can be added between the check and the delete.
    if (dbt_intransac() && sqlc_backend() == SQLC_POSTGRES) {
        int64_t got = 0;
        sqlc_out o = sqlc_oint8(&got);
        // Only an error stops the check here; a missing row passes on to the counts.
        if (cv_run("dbcv_delete_chk", "cv_lock_qid", "select id from compver where id = ? for update", &id, 1,
                   &o, 1) < 0) {
            dbad_fatalerr("dbcv_delete_chk");
            return 0;
        }
    }
    // A statement that counts references, and the message given when the count is not 0.
    struct CHECK {
        const char *name, *text;
        int msg;
    };
    // Checks run in the order listed and stop at the first use found, so the order decides which
    // message the user sees. The object type check comes between the two groups.
    static const CHECK before[] = {
        {"cv_chk_attype", "select count ( * ) from attrib where has_attype = ?", EMI_DB_CV_ATTR_TYPE_IN_USE},
        {"cv_chk_bstype", "select count ( * ) from bsite where has_bstype = ?", EMI_DB_CV_BSITE_TYPE_IN_USE},
    };
    static const CHECK after[] = {
        {"cv_chk_super", "select count ( * ) from compver where has_super_type = ?",
         EMI_DB_CV_SUPER_TYPE_IN_USE},
        {"cv_chk_model", "select count ( * ) from compver where has_model = ?", EMI_DB_CV_MODEL_IN_USE},
        {"cv_chk_asm", "select count ( * ) from bind where has_asm = ?", EMI_DB_CV_PROJECT_BINDINGS},
        {"cv_chk_child", "select count ( * ) from bind where has_child = ?", EMI_DB_CV_PROJECT_MEMBER},
        {"cv_chk_succ", "select count ( * ) from relate where from_cv = ? and name = 'successor'",
         EMI_DB_CV_HAS_SUCCESSORS},
    };
    auto run = [&](const CHECK &c, const sqlc_param &in) {
        // A failed count has already been reported, so it refuses the delete without a second
        // message.
        long n = count_of(c.name, c.text, in);
        if (n < 0) return false;
        if (n > 0) {
            EMI(2, c.msg);
            return false;
        }
        return true;
    };
    for (const CHECK &c : before)
        if (!run(c, id)) return 0;
    // Sized for the longest cvtype, 16, and the longest name, 155, each with its terminator.
    char cvtype[17], name[156];
    int ti = 0, ni = 0;
    sqlc_out out[2] = {sqlc_ostr(cvtype, sizeof cvtype, &ti), sqlc_ostr(name, sizeof name, &ni)};
    long rc = cv_run("dbcv_delete_chk", "cv_chk_type", "select cvtype , name from compver where id = ?", &id,
                     1, out, 2);
    if (rc < 0) {
        dbad_fatalerr("dbcv_delete_chk");
        return 0;
    }
    // A version of cvtype "cvtype" defines an object type, and other versions carry its name in
    // their cvtype column. For one named "csrc", any row with cvtype 'csrc' blocks the delete. The
    // indicator is tested first because the buffer is not filled for NULL.
    if (rc == 0 && ti >= 0 && strcmp(cvtype, "cvtype") == 0) {
        // A cut name would count the wrong type and could let a used one go.
        if (!text_fits("dbcv_delete_chk", ni, sizeof name)) return 0;
        static const CHECK objtype = {"cv_chk_objtype", "select count ( * ) from compver where cvtype = ?",
                                      EMI_DB_CV_OBJ_TYPE_IN_USE};
        if (!run(objtype, sqlc_pstr(name))) return 0;
    }
    for (const CHECK &c : after)
        if (!run(c, id)) return 0;
    return 1;
}

// Does not look for references; callers run dbcv_delete_chk first when they need that.
int dbcv_delete(CVID cvid) {
    if (!dbt_need_tx("dbcv_delete")) return 0;
    dbcv_cache_note_change(cvid);
    dbt_note_write();
    sqlc_param in = sqlc_pint(cvid);
    if (cv_run("dbcv_delete", "cv_delete_qid", "delete from compver where id = ?", &in, 1) < 0) {
        dbad_fatalerr("dbcv_delete");
        return 0;
    }
    // The entry goes only after the row has gone. Left in place, it would let the getters go on
    // answering for a deleted version.
    dbcv_cache_invalidate(cvid);
    return 1;
}

const char *dbcv_cv_fullname(CVID cvid) {
    // Overwritten by the next call, so two names used side by side must be copied. The result
    // reads subsystem/cvtype/name/version.
    static std::string buf;
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    if (e == nullptr) return nullptr;
    buf = std::string(e->subsystem) + "/" + e->cvtype + "/" + e->name + "/" + e->version;
    return buf.c_str();
}

const char *dbcv_cv_objname(CVID cvid) {
    // Separate from the buffer of dbcv_cv_fullname, so one result of each may be used together.
    // The result reads name,version:cvtype:subsystem.
    static std::string buf;
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    if (e == nullptr) return nullptr;
    buf = std::string(e->name) + "," + e->version + ":" + e->cvtype + ":" + e->subsystem;
    return buf.c_str();
}

// ---- cached getters --------------------------------------------------------

#define DBCV_TEXT_GETTER(fn, field)                   \
    const char *fn(CVID cvid) {                       \
        const cvinfo *e = dbcv_cache_lookup(cvid, 1); \
        return e ? e->field : nullptr;                \
    }
// These load the row when it is not cached and answer a pointer into the entry, or nullptr when
// there is no row. The text belongs to the cache: copy it before a setter or a delete touches the
// same version.
DBCV_TEXT_GETTER(dbcv_status, status)
DBCV_TEXT_GETTER(dbcv_owner, owner)
DBCV_TEXT_GETTER(dbcv_subsystem, subsystem)
DBCV_TEXT_GETTER(dbcv_cvtype, cvtype)
DBCV_TEXT_GETTER(dbcv_name, name)
DBCV_TEXT_GETTER(dbcv_version, version)
#undef DBCV_TEXT_GETTER

int dbcv_is_asm(CVID cvid) {
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    // 0 for a missing row too; dbcv_exists tells the difference.
    return e ? e->is_asm : 0;
}

int dbcv_is_model(CVID cvid) {
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    return e ? e->is_model : 0;
}

// ---- selected getters ------------------------------------------------------

int dbcv_create_time(CVID cvid) {
    // A cached entry answers at once. Otherwise just this column is read, and nothing is added to
    // the cache. 0 stands for no row, NULL and failure alike.
    if (const cvinfo *e = dbcv_cache_lookup(cvid, 0)) return e->create_time;
    return (int)select_int("dbcv_create_time", "cv_ctime_qid", "select create_time from compver where id = ?",
                           cvid, 0);
}

int dbcv_modify_time(CVID cvid) {
    if (const cvinfo *e = dbcv_cache_lookup(cvid, 0)) return e->modify_time;
    // Passing a retry line makes this read repeat on a lock error, unlike the read of create_time.
    return (int)select_int("dbcv_modify_time", "cv_mtime_qid", "select modify_time from compver where id = ?",
                           cvid, 0, "Dbcv_modify_time() exceeded 5 retry count\n");
}

int dbcv_is_product(CVID cvid) {
    if (const cvinfo *e = dbcv_cache_lookup(cvid, 0)) return e->is_product;
    // -1 stands for NULL, as it does in a cached entry, while a failed read gives 0.
    return (int)select_int("dbcv_is_product", "cv_isprod_qid", "select is_product from compver where id = ?",
                           cvid, -1);
}

namespace {
CVID id_column(const char *fn, const char *name, const char *text, CVID cvid) {
    // A value that cannot be a CVID is answered as 0, meaning no reference, the same as NULL.
    int64_t v = select_int(fn, name, text, cvid, 0);
    return v < 0 || v > (int64_t)UINT32_MAX ? 0 : (CVID)v;
}
}  // namespace

CVID dbcv_model(CVID cvid) {
    if (const cvinfo *e = dbcv_cache_lookup(cvid, 0)) return e->has_model;
    return id_column("dbcv_model", "cv_model_qid", "select has_model from compver where id = ?", cvid);
}

CVID dbcv_type(CVID cvid) {
    if (const cvinfo *e = dbcv_cache_lookup(cvid, 0)) return e->has_cvtype;
    return id_column("dbcv_type", "cv_type_qid", "select has_cvtype from compver where id = ?", cvid);
}

CVID dbcv_supertype(CVID cvid) {
    // 0 when there is no super type, which the table holds as NULL.
    if (const cvinfo *e = dbcv_cache_lookup(cvid, 0)) return e->has_super_type;
    return id_column("dbcv_supertype", "cv_super_qid", "select has_super_type from compver where id = ?",
                     cvid);
}

const char *dbcv_ui_info(CVID cvid) {
    // The last answer is handed to dbad_blob_to_string with the next value, so a result is good
    // only until the next call.
    static char *result = nullptr;
    std::string value;
    int ind = 0;
    sqlc_param in = sqlc_pint(cvid);
    sqlc_out out = sqlc_oblob(&value, &ind);
    // ui_info is not part of a cached entry, so each call reads the table.
    long rc =
        cv_run("dbcv_ui_info", "cv_uiinfo_qid", "select ui_info from compver where id = ?", &in, 1, &out, 1);
    if (rc < 0) {
        dbad_fatalerr("dbcv_ui_info");
        return nullptr;
    }
    // No row and a NULL column both give nullptr, the same answer as after a failure.
    if (rc == 100 || ind < 0) return nullptr;
    char *s = dbad_blob_to_string(&value, ind, result, dbcv_mtx());
    if (s == nullptr) return nullptr;
    result = s;
    return result;
}

// ---- setters ---------------------------------------------------------------

int dbcv_set_status(CVID cvid, const char *status) {
    DBAD_CHECK_NIL((void *)status);
    // The text is passed twice: once bound into the row and once for the cache entry. The 0 fills
    // the number argument that a text field does not use.
    return set_column("dbcv_set_status", "cv_set_status", "update compver set status = ? where id = ?", cvid,
                      sqlc_pstr(status), DBCV_F_STATUS, 0, status);
}

int dbcv_set_create_time(CVID cvid, int t) {
    // The number goes to the row and, once that succeeds, to the cache entry. nullptr fills the
    // unused text argument.
    return set_column("dbcv_set_create_time", "cv_set_ctime",
                      "update compver set create_time = ? where id = ?", cvid, sqlc_pint(t),
                      DBCV_F_CREATE_TIME, t, nullptr);
}

int dbcv_set_modify_time(CVID cvid, int t) {
    // Sets the time it is given. The other setters here do not touch modify_time, so a caller that
    // wants it moved must call this too.
    return set_column("dbcv_set_modify_time", "cv_set_mtime",
                      "update compver set modify_time = ? where id = ?", cvid, sqlc_pint(t),
                      DBCV_F_MODIFY_TIME, t, nullptr);
}

int dbcv_set_owner(CVID cvid, const char *owner) {
    DBAD_CHECK_NIL((void *)owner);
    return set_column("dbcv_set_owner", "cv_set_owner", "update compver set owner = ? where id = ?", cvid,
                      sqlc_pstr(owner), DBCV_F_OWNER, 0, owner);
}

int dbcv_set_is_asm(CVID cvid, int flag) {
    return set_column("dbcv_set_is_asm", "cv_set_isasm", "update compver set is_asm = ? where id = ?", cvid,
                      sqlc_pint(flag), DBCV_F_IS_ASM, flag, nullptr);
}

int dbcv_set_subsystem(CVID cvid, const char *subsystem) {
    DBAD_CHECK_NIL((void *)subsystem);
    // Stored as given, without folding, just as dbcv_create does.
    return set_column("dbcv_set_subsystem", "cv_set_subsys", "update compver set subsystem = ? where id = ?",
                      cvid, sqlc_pstr(subsystem), DBCV_F_SUBSYSTEM, 0, subsystem);
}

int dbcv_set_cvtype(CVID cvid, const char *cvtype) {
    DBAD_CHECK_NIL((void *)cvtype);
    // Changes the cvtype text only; the reference in has_cvtype is set apart by dbcv_set_type.
    return set_column("dbcv_set_cvtype", "cv_set_cvtype", "update compver set cvtype = ? where id = ?", cvid,
                      sqlc_pstr(cvtype), DBCV_F_CVTYPE, 0, cvtype);
}

int dbcv_set_name(CVID cvid, char *name) {
    DBAD_CHECK_NIL(name);
    // Folded in the caller's buffer before it is bound, so the row, the cache and the lookups in
    // dbcv_identify all see the same text.
    Str_ConvertCase(name);
    return set_column("dbcv_set_name", "cv_set_name", "update compver set name = ? where id = ?", cvid,
                      sqlc_pstr(name), DBCV_F_NAME, 0, name);
}

int dbcv_set_version(CVID cvid, char *version) {
    DBAD_CHECK_NIL(version);
    // Folded in place like the name, so the caller's text changes even when the update is then
    // refused.
    Str_ConvertCase(version);
    return set_column("dbcv_set_version", "cv_set_version", "update compver set version = ? where id = ?",
                      cvid, sqlc_pstr(version), DBCV_F_VERSION, 0, version);
}

int dbcv_set_is_product(CVID cvid, int flag) {
    // -1 is written as NULL while the cache keeps -1, the value insert would give for that NULL.
    return set_column("dbcv_set_is_product", "cv_set_isprod",
                      "update compver set is_product = ? where id = ?", cvid,
                      flag == -1 ? sqlc_pnull(SQLC_INT) : sqlc_pint(flag), DBCV_F_IS_PRODUCT, flag, nullptr);
}

int dbcv_set_type(CVID cvid, CVID type) {
    // The reference is bound as given, so 0 is stored as 0 and not as NULL, unlike in
    // dbcv_set_supertype.
    return set_column("dbcv_set_type", "cv_set_type", "update compver set has_cvtype = ? where id = ?", cvid,
                      sqlc_pint(type), DBCV_F_HAS_CVTYPE, (long)type, nullptr);
}

int dbcv_set_supertype(CVID cvid, CVID super) {
    // 0 removes the super type: NULL in the row and 0 in the cache, the same pair that insert
    // produces on reading.
    return set_column(
        "dbcv_set_supertype", "cv_set_super", "update compver set has_super_type = ? where id = ?", cvid,
        super == 0 ? sqlc_pnull(SQLC_INT) : sqlc_pint(super), DBCV_F_HAS_SUPER_TYPE, (long)super, nullptr);
}

int dbcv_set_release(CVID cvid, const char *release_name) {
    // Tested here because the lookup of an existing release passes without a transaction.
    if (!dbt_need_tx("dbcv_set_release")) return 0;
    int release = dbcv_get_release_id_local(release_name, 1);
    if (release < 0) return 0;
    return set_column("dbcv_set_release", "cv_set_release", "update compver set release = ? where id = ?",
                      cvid, sqlc_pint(release), DBCV_F_RELEASE, release, nullptr);
}

// Does not go through set_column: no cached field holds this text, so there is no entry to update.
int dbcv_set_ui_info(CVID cvid, const char *text) {
    DBAD_CHECK_NIL((void *)text);
    if (!dbt_need_tx("dbcv_set_ui_info")) return 0;
    dbt_note_write();
    // The trace names the text by a mark instead of writing out what may be a long value.
    std::string t = "update compver set ui_info = :uiloc where id = " + std::to_string(cvid);
    dbs_trace("dbcv_set_ui_info", t.c_str());
    sqlc_param in[2] = {sqlc_pstr(text), sqlc_pint(cvid)};
    const char *stmt = "update compver set ui_info = ? where id = ?";
    if ((!sqlc_prepared("cv_set_uiinfo") && sqlc_prepare("cv_set_uiinfo", stmt) < 0) ||
        sqlc_execute("cv_set_uiinfo", in, 2) < 0) {
        dbad_fatalerr("dbcv_set_ui_info");
        return 0;
    }
    return 1;
}

// ---- name parts ------------------------------------------------------------

int dbcv_check_partname(const char *part, const char *value, int quiet) {
    DBAD_CHECK_NIL((void *)part);
    DBAD_CHECK_NIL((void *)value);
    // Longest value for each part, in characters.
    static const struct {
        const char *part;
        int max;
    } limits[] = {{"subsystem", 48}, {"cvtype", 16}, {"name", DBCV_NAME_MAX}, {"version", DBCV_VERSION_MAX}};
    // Another part name has no limit of its own: the longest of the four.
    int max = DBCV_NAME_MAX;
    // For "cvtype" max becomes 16, so a value of 17 characters is too long; a part that is not in
    // the table keeps 155.
    for (const auto &l : limits)
        if (strcmp(part, l.part) == 0) max = l.max;
    // Characters besides letters and digits have to be in kPartChars. "/", ":" and "*" are not, so
    // a value cannot be mistaken for a separator of dbcv_cv_fullname or for a wildcard of
    // dbcv_query_by_parts.
    return dbad_valid_name(value, kPartChars, max, quiet);
}

int dbcv_valid_partname(const char *part, const char *value) {
    // The same check with quiet off.
    return dbcv_check_partname(part, value, 0);
}

int dbcv_valid_partname_quiet(const char *part, const char *value) {
    // The same check with quiet on, for callers that only want the answer.
    return dbcv_check_partname(part, value, 1);
}
