// The attribute table: creating, reading, changing and deleting rows of
// attrib, with the attribute cache kept in step after each successful
// statement.
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db_attr_int.h"
#include "db_int.h"
#include "dbad.h"
#include "dbat.h"
#include "dbcv.h"
#include "dbs.h"
#include "dbt.h"
#include "emi.h"
#include "emi_ids.h"
#include "mtx.h"
#include "sqlc.h"

namespace {

// Stays MTXID_BAD until layer_ctx is first called. Both result buffers below go to
// dbad_blob_to_string together with this one context, so neither may be paired with another.
MTXID g_ctx = MTXID_BAD;
// Is handed back to dbad_blob_to_string on the next table read, so a caller must copy a text it
// wants to keep beyond another dbat_textval call.
char *g_textbuf = nullptr;  // dbat_textval's result
// Kept apart from g_textbuf, so that reading a compiled value leaves a text still in use alone.
char *g_binbuf = nullptr;   // dbat_binval's result
// Stands for "no compiled value" and spares callers a nil test. It is a single byte, so no
// four-byte length can be read from it.
char g_empty[1] = {'\0'};
// What dbat_get_attrs answers on failure: a list holding just its terminator, which a caller can
// walk like any other. It is shared and does not come from the caller's context. An owner without
// attributes gets a list with the same content, so the two cases look alike.
char *g_empty_list[1] = {nullptr};

MTXID layer_ctx() {
    if (g_ctx == MTXID_BAD) g_ctx = MTX_OPEN();
    return g_ctx;
}

// The operations handle the registry's one table only.
bool known_table(int32_t table, const char *fn) {
    // Table 0 passes. Any other number, say 3, is reported with the name of the calling function,
    // and that caller then answers its own failure value: 0, nil or the empty string.
    if (table == 0) return true;
    std::string t = std::to_string(table);
    EMI(2, EMI_DB_ATTR_BAD_TABLE, t.c_str(), fn);
    return false;
}

// The attribute makes the compiler check the values against the format, which is the second
// parameter here with its values from the third on.
void trace(const char *fn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(const char *fn, const char *fmt, ...) {
    if (!dbs_trace_on()) return;
    // A longer text is cut at 2047 characters. That affects the trace alone, because the
    // statements are run from their own texts and not from this buffer.
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    dbs_trace(fn, buf);
}

// Unlike trace, this puts no function name in front and adds no line end, so each format has to
// bring its own newline.
void trace_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace_line(const char *fmt, ...) {
    if (!dbs_trace_on()) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// Only reports. The caller still has to abandon the read and answer its failure value.
void bad_row(int32_t id, const char *what) {
    std::string i = std::to_string(id);
    EMI(1, EMI_DB_ATTR_BAD_ROW, i.c_str(), what);
}

// Reports a NULL textval. The single-row reads refuse such a row, whereas the reads that go
// through a cursor take the NULL as an empty text.
void bad_textval(int32_t id) {
    std::string i = std::to_string(id);
    EMI(1, EMI_DB_ATTR_BAD_TEXTVAL, i.c_str());
}

// Runs a read again while the backend reports a busy blob (-604/-164).
long with_retry(const char *fn, const std::function<long()> &run) {
    // The function passed as run may be called several times, so it must be repeatable. The
    // callers pass one that runs a single select or opens a cursor and collects nothing.
    std::string line = std::string(fn) + " exceeded retry count\n";
    return dbt_retry(DBT_RETRY_BLOB, line.c_str(), run);
}

// Column buffers of one attribute row as the row reads fetch it.
struct ATROW {
    int32_t id = 0, modify_time = 0, owner = 0, type = 0;
    // An indicator below 0 means NULL, and one above 0 means that the value did not fit its
    // buffer. The output descriptors below point into this object, so it has to stay in place
    // until the fetch is done. The cursor loops make a new one for each row, so no value or
    // indicator carries over from the row before.
    int id_ind = 0, mt_ind = 0, owner_ind = 0, type_ind = 0, name_ind = 0, text_ind = 0;
    char name[DBAT_NAME_MAX + 1] = "";
    std::string text;
    sqlc_out o_id() { return sqlc_oint(&id, &id_ind); }
    sqlc_out o_name() { return sqlc_ostr(name, sizeof name, &name_ind); }
    sqlc_out o_mt() { return sqlc_oint(&modify_time, &mt_ind); }
    sqlc_out o_text() { return sqlc_oblob(&text, &text_ind); }
    sqlc_out o_owner() { return sqlc_oint(&owner, &owner_ind); }
    sqlc_out o_type() { return sqlc_oint(&type, &type_ind); }
    // NULLs read as 0 and ""; a name too long for the cache is refused.
    bool settle(int32_t row) {
        // A cut-off name could pass for the name of a different attribute, so the row is refused
        // instead of shortened. The indicators of id and textval are not looked at here, because
        // the callers judge those differently. A column that was not fetched keeps indicator 0 and
        // its default, which lets a fetch of the name alone use this too.
        if (name_ind > 0) {
            bad_row(row, "name");
            return false;
        }
        if (name_ind < 0) name[0] = '\0';
        if (mt_ind < 0) modify_time = 0;
        if (owner_ind < 0) owner = 0;
        if (type_ind < 0) type = 0;
        return true;
    }
};

// Names for which dbat_cache_attrvals asks no row of attrib. The list is searched from front to
// back, so its order carries no meaning.
const char *const kCvColumns[] = {"create_time",   "cvtype",      "is_asm", "is_model", "is_product",
                                  "member_status", "modify_time", "name",   "owner",    "release",
                                  "status",        "subsystem",   "version"};

// The first n characters of s.
std::string prefix(const char *s, size_t n) {
    // strnlen stops looking after n characters, so a long s is not scanned to its end. With n = 4,
    // "abcdef" gives "abcd" and "ab" stays "ab".
    return std::string(s, strnlen(s, n));
}

// The keyed-attribute key of owner's attribute name for value (nil: the
// attribute goes); 1 done.
int update_keys(CVID owner, const char *name, const char *value) {
    return dbcv_update_idr_keys(owner, name, value);
}

// Closes and frees a cursor's statement after a failure, reporting a
// failed clean-up.
void cleanup(const char *cursor, const char *stmt, bool close_it) {
    // close_it is false when the cursor never opened. The statement is freed even if the close
    // failed, because the next dbat_get_attrs prepares under the same name again.
    if (close_it && sqlc_close(cursor) < 0) dbad_fatalerr("dbat_get_attrs_sqlerr");
    if (sqlc_free(stmt) < 0) dbad_fatalerr("dbat_get_attrs_sqlerr");
}

}  // namespace

// ---- meeting points with the object-version layer ----

int dbat_owner_cached_perm(CVID owner) {
    // Tells dbat_create and dbat_refresh_perm whether the owner is held permanently in the version
    // cache, which decides how its attributes are cached.
    return dbcv_cache_is_perm(owner);
}

// ---- row reads ----

atinfo *dbat_fetch_atinfo(int32_t id, int32_t table) {
    if (!known_table(table, "dbat_fetch_atinfo")) return nullptr;
    trace("dbat_fetch_atinfo",
          "select name, modify_time, textval, is_attr_of, has_attype from %s where id = %d",
          dbat_table_name(table), id);
    ATROW r;
    sqlc_param in = sqlc_pint(id);
    // The outputs are matched to the select list by position, so a change to one needs the same
    // change in the other.
    sqlc_out out[5] = {r.o_name(), r.o_mt(), r.o_text(), r.o_owner(), r.o_type()};
    long rc = dbs_run_once(
        "atinfo_qid0", "select name, modify_time, textval, is_attr_of, has_attype from attrib where id = ?",
        &in, 1, out, 5);
    if (rc < 0) {
        dbad_fatalerr("dbat_fetch_atinfo");
        return nullptr;
    }
    // A missing row is an ordinary answer: nil without a message.
    if (rc == 100) return nullptr;
    // Has to be tested here, since settle ignores the text indicator and the row would otherwise
    // be cached with an empty value.
    if (r.text_ind < 0) {
        bad_textval(id);
        return nullptr;
    }
    if (!r.settle(id)) return nullptr;
    trace_line("atid=%d atname=%s\n", id, r.name);
    return dbat_cache_insert(id, table, r.name, r.modify_time, r.text.c_str(), r.owner, r.type);
}

// Finds a row by owner and name, so the id is what the table supplies. The name is not fetched:
// the caller's own goes into the cache, and settle has no name to refuse.
atinfo *dbat_fetch_atinfo2(int32_t owner, const char *name) {
    int32_t table = dbat_table_id(name);
    trace("dbat_fetch_atinfo2",
          "select id, modify_time, textval, has_attype from %s where is_attr_of = %d and name = %s",
          dbat_table_name(table), owner, name);
    ATROW r;
    sqlc_param in[2] = {sqlc_pint(owner), sqlc_pstr(name)};
    sqlc_out out[4] = {r.o_id(), r.o_mt(), r.o_text(), r.o_type()};
    // Limits the deadlock line to the first attempt. If the first attempt fails for another reason
    // and a later one meets a deadlock, nothing is printed here.
    bool first = true;
    long rc = with_retry("dbat_fetch_atinfo2", [&]() -> long {
        long c =
            dbs_run_once("atinfo2_qid0",
                         "select id, modify_time, textval, has_attype from attrib where is_attr_of = ? and "
                         "name = ?",
                         in, 2, out, 4);
        if (first && c < 0 && sqlc_ca.sqlerrd[1] == SQLC_ISAM_DEADLOCK) {
            fprintf(stderr, "DEADLOCK %s: cvid=%d atname=%s\n", "dbat_fetch_atinfo2", owner, name);
            fflush(stderr);
        }
        first = false;
        return c;
    });
    if (rc < 0) {
        dbad_fatalerr("dbat_fetch_atinfo2");
        return nullptr;
    }
    if (rc == 100) return nullptr;
    // The id becomes the cache key, so NULL, zero and negative values are refused before anything
    // is stored.
    if (r.id_ind < 0 || r.id <= 0) {
        bad_row(r.id, "row id");
        return nullptr;
    }
    trace_line("atid=%d atname=%s\n", r.id, name);
    if (r.text_ind < 0) {
        bad_textval(r.id);
        return nullptr;
    }
    if (!r.settle(r.id)) return nullptr;
    return dbat_cache_insert(r.id, table, name, r.modify_time, r.text.c_str(), owner, r.type);
}

// Lists the attribute names of owner, limited to one type when type is not 0. In permanent-cache
// mode the same pass also loads the rows into the cache; otherwise just the names are fetched. The
// array and its strings are allocated from ctx. The result is never nil.
char **dbat_get_attrs(CVID owner, CVID type, MTXID ctx) {
    const bool fill = dbs_get_perm_cache_mode() != 0;
    const char *fn = fill ? "dbat_get_attrs_cache" : "dbat_get_attrs_nocache";
    const char *stmt = fill ? "qid_perm" : "qid";
    const char *cursor = fill ? "atnames_c_perm" : "atnames_c";
    // Two integers are all that varies. With both at eleven characters the longest text has 121
    // characters, so it fits. Because the values are written into the text, the statement is
    // prepared on each call and freed at the end, unlike those of dbs_run_once.
    char text[256];
    const char *cols = fill ? "id, name, modify_time, textval, has_attype" : "name";
    if (type != 0)
        snprintf(text, sizeof text, "select %s from %s where is_attr_of = %d and has_attype = %d", cols,
                 "attrib", (int)owner, (int)type);
    else
        snprintf(text, sizeof text, "select %s from %s where is_attr_of = %d", cols, "attrib", (int)owner);
    dbs_trace(fn, text);
    if (sqlc_prepare(stmt, text) < 0) {
        dbad_fatalerr("dbat_get_attrs");
        return g_empty_list;
    }
    if (sqlc_declare(cursor, stmt) < 0 || sqlc_open(cursor, nullptr, 0) < 0) {
        dbad_fatalerr("dbat_get_attrs");
        cleanup(cursor, stmt, false);
        return g_empty_list;
    }
    std::vector<std::string> names;
    for (;;) {
        ATROW r;
        sqlc_out all[5] = {r.o_id(), r.o_name(), r.o_mt(), r.o_text(), r.o_type()};
        sqlc_out only[1] = {r.o_name()};
        long rc = fill ? sqlc_fetch(cursor, all, 5) : sqlc_fetch(cursor, only, 1);
        if (rc == 100) break;
        if (rc < 0) {
            dbad_fatalerr("dbat_get_attrs");
            cleanup(cursor, stmt, true);
            return g_empty_list;
        }
        // A refused row ends the whole listing, so a caller never sees a partial list. Outside
        // permanent mode the id was not fetched, and an overlong name is therefore reported with
        // row id 0.
        if (!r.settle(r.id)) {
            cleanup(cursor, stmt, true);
            return g_empty_list;
        }
        int i = (int)names.size();
        names.push_back(r.name);
        if (!fill) {
            trace_line("cvid=%d atname=%s i=%d num_atnames=%d\n", (int)owner, r.name, i, i);
            continue;
        }
        trace_line("atid=%d atname=%s i=%d num_atnames=%d\n", r.id, r.name, i, i);
        int32_t table = dbat_table_id(r.name);
        // A row that is already cached keeps its entry. Its name has been added to the list above,
        // so skipping the rest loses nothing.
        if (dbat_cache_lookup(r.id, table, 0) != nullptr) continue;
        if (r.id_ind < 0 || r.id <= 0) {
            bad_row(r.id, "row id");
            cleanup(cursor, stmt, true);
            return g_empty_list;
        }
        dbat_cache_insert(r.id, table, r.name, r.modify_time, r.text_ind < 0 ? "" : r.text.c_str(),
                          (int32_t)owner, r.type);
    }
    if (sqlc_close(cursor) < 0 || sqlc_free(stmt) < 0) {
        dbad_fatalerr("dbat_get_attrs");
        return g_empty_list;
    }
    // The number of rows is known only at the end of the cursor, which is why the names were
    // gathered in a vector first. One extra slot holds the terminator: three names take four
    // pointers.
    char **list = (char **)mtx_alloc(ctx, (unsigned)((names.size() + 1) * sizeof(char *)));
    if (list == nullptr) return g_empty_list;
    for (size_t i = 0; i < names.size(); i++) {
        list[i] = (char *)mtx_copy(ctx, names[i].c_str(), (unsigned)names[i].size() + 1);
        if (list[i] == nullptr) return g_empty_list;
    }
    list[names.size()] = nullptr;
    return list;
}

namespace {

// Every attribute row of owner; false on a failed read (reported).
bool read_owner_rows(int32_t owner, std::vector<DBAT_ROW_COPY> *rows) {
    const char *fn = "dbat_refresh_perm";
    // The statement and cursor are prepared for the first owner and then kept. Each later owner
    // just opens the cursor with its own id, so every way out after the open has to close it.
    if (!sqlc_prepared("at_owner_qid")) {
        if (sqlc_prepare(
                "at_owner_qid",
                "select id, name, modify_time, textval, has_attype from attrib where is_attr_of = ?") < 0 ||
            sqlc_declare("at_owner_c", "at_owner_qid") < 0) {
            dbad_fatalerr(fn);
            return false;
        }
    }
    sqlc_param in = sqlc_pint(owner);
    if (sqlc_open("at_owner_c", &in, 1) < 0) {
        dbad_fatalerr(fn);
        return false;
    }
    for (;;) {
        ATROW r;
        sqlc_out out[5] = {r.o_id(), r.o_name(), r.o_mt(), r.o_text(), r.o_type()};
        long rc = sqlc_fetch("at_owner_c", out, 5);
        if (rc == 100) break;
        if (rc < 0) {
            dbad_fatalerr(fn);
            sqlc_close("at_owner_c");
            return false;
        }
        // settle reports an overlong name itself, so the inner test adds a message only when the
        // id is unusable.
        if (!r.settle(r.id) || r.id_ind < 0 || r.id <= 0) {
            if (r.id_ind < 0 || r.id <= 0) bad_row(r.id, "row id");
            sqlc_close("at_owner_c");
            return false;
        }
        rows->push_back(DBAT_ROW_COPY{r.id, r.modify_time, r.type, r.name, r.text_ind < 0 ? "" : r.text});
    }
    if (sqlc_close("at_owner_c") < 0) {
        dbad_fatalerr(fn);
        return false;
    }
    return true;
}

}  // namespace

// Visits the owners named by the attribute cache and then the permanent versions not among them,
// each once. With owners 4 and 7 and versions 7 and 9 the visits are 4, 7, 9. dbs_refresh_perm
// refreshes the version cache first, so the ids taken from it here are current.
void dbat_refresh_perm(void) {
    std::vector<int32_t> owners = dbat_cache_perm_owners();
    for (CVID cv : dbcv_cache_perm_ids()) {
        bool known = false;
        for (int32_t o : owners) known = known || o == (int32_t)cv;
        if (!known) owners.push_back((int32_t)cv);
    }
    bool failed = false;
    for (int32_t owner : owners) {
        std::vector<DBAT_ROW_COPY> rows;
        // After a failed read no permanent entry of the rest is trusted.
        failed = failed || !read_owner_rows(owner, &rows);
        // A read that failed midway may have left some rows behind, and a partial set would make
        // the remaining attributes look deleted. The test above also stops reading after the first
        // failure, so each further owner is synchronised with no rows and flag 0.
        if (failed) rows.clear();
        dbat_cache_sync_owner(owner, rows, failed ? 0 : dbat_owner_cached_perm((CVID)owner));
    }
}

// Loads the named attributes of one owner into the cache with a single select. A leading '!' is
// dropped and version columns are skipped, so "!color", "owner" and "size" ask for color and size
// with "name in (?, ?)". A nil or empty list succeeds without touching the data base, and a name
// that has no row is not an error.
int dbat_cache_attrvals(MTXID, CVID owner, char *const *names) {
    // Holds pointers into the caller's strings, not copies, so names must stay unchanged until the
    // cursor is open.
    std::vector<const char *> wanted;
    for (size_t i = 0; names != nullptr && names[i] != nullptr; i++) {
        const char *n = names[i][0] == '!' ? names[i] + 1 : names[i];
        if (!dbat_is_cv_column(n)) wanted.push_back(n);
    }
    if (wanted.empty()) return 1;
    // Names travel as parameters: one marker each.
    std::string text = "select id, name, modify_time, textval, has_attype from attrib where is_attr_of = " +
                       std::to_string((int)owner) + " and name in (";
    std::vector<sqlc_param> in;
    for (size_t i = 0; i < wanted.size(); i++) {
        text += i ? ", ?" : "?";
        in.push_back(sqlc_pstr(wanted[i]));
    }
    text += ")";
    dbs_trace("dbat_cache_attrvals", text.c_str());
    if (sqlc_prepare("atids_qid0", text.c_str()) < 0 || sqlc_declare("atids_c0", "atids_qid0") < 0) {
        dbad_fatalerr("dbat_cache_attrvals");
        return 0;
    }
    // Only the open is repeated when a blob is busy; the fetches below run once each.
    long rc = with_retry("dbat_cache_attrvals",
                         [&]() -> long { return sqlc_open("atids_c0", in.data(), (int)in.size()); });
    if (rc < 0) {
        dbad_fatalerr("dbat_cache_attrvals");
        return 0;
    }
    for (;;) {
        ATROW r;
        sqlc_out out[5] = {r.o_id(), r.o_name(), r.o_mt(), r.o_text(), r.o_type()};
        rc = sqlc_fetch("atids_c0", out, 5);
        if (rc == 100) break;
        if (rc < 0) {
            dbad_fatalerr("dbat_cache_attrvals");
            return 0;
        }
        if (!r.settle(r.id)) return 0;
        int32_t table = dbat_table_id(r.name);
        if (dbat_cache_lookup(r.id, table, 0) != nullptr) continue;
        if (r.id_ind < 0 || r.id <= 0) {
            bad_row(r.id, "row id");
            return 0;
        }
        dbat_cache_insert(r.id, table, r.name, r.modify_time, r.text_ind < 0 ? "" : r.text.c_str(),
                          (int32_t)owner, r.type);
    }
    // Freed on each call because the text depends on the owner and on how many names were asked
    // for, so it cannot be kept for the next call.
    if (sqlc_close("atids_c0") < 0 || sqlc_free("atids_qid0") < 0) {
        dbad_fatalerr("dbat_cache_attrvals");
        return 0;
    }
    return 1;
}

namespace {

// One integer column of the row id: the value, 0 for no row, NULL or a
// failure (reported under fn).
int32_t read_int(const char *fn, const char *stmt, const char *text, const char *trace_fmt, int32_t id) {
    // trace_fmt has to take a string and then an integer. It is not a literal here, so the
    // compiler cannot check it against the values.
    trace(fn, trace_fmt, "attrib", id);
    int32_t v = 0;
    int ind = 0;
    sqlc_param in = sqlc_pint(id);
    sqlc_out out = sqlc_oint(&v, &ind);
    long rc = dbs_run_once(stmt, text, &in, 1, &out, 1);
    if (rc < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    // A stored 0, a NULL, a missing row and a failure all come out as 0, so callers cannot tell
    // them apart by the result.
    return rc == 100 || ind < 0 ? 0 : v;
}

}  // namespace

int32_t dbat_mod_time(int32_t id, int32_t table) {
    if (!known_table(table, "dbat_mod_time")) return 0;
    // A cached entry answers without a statement. A value read from the table instead is returned
    // but not added to the cache.
    if (atinfo *a = dbat_cache_lookup(id, table, 0)) return a->modify_time;
    return read_int("dbat_mod_time", "dbat_mtime_qid0", "select modify_time from attrib where id = ?",
                    "select modify_time from %s where id = %d", id);
}

CVID dbat_owner(int32_t id, int32_t table) {
    if (!known_table(table, "dbat_owner")) return 0;
    if (atinfo *a = dbat_cache_lookup(id, table, 0)) return (CVID)a->owner;
    int32_t v = read_int("dbat_owner", "dbat_owner_qid0", "select is_attr_of from attrib where id = ?",
                         "select is_attr_of from %s where id = %d", id);
    if (v != 0) trace_line("atid=%d cvid=%d\n", id, v);
    return (CVID)v;
}

const char *dbat_textval(int32_t id, int32_t table) {
    if (!known_table(table, "dbat_textval")) return nullptr;
    // The overflow text is asked for first and, when there is one, wins over the value in the
    // cache entry.
    if (const char *o = dbat_cache_overflow(id, table)) return o;
    atinfo *a = dbat_cache_lookup(id, table, 1);
    if (a == nullptr) {
        std::string i = std::to_string(id);
        EMI(1, EMI_DB_ATTR_BAD_ID, i.c_str());
        return nullptr;
    }
    // An empty cached value does not prove that the attribute is empty, since the cursor reads
    // store "" for a NULL text. The table decides: a NULL there gives nil.
    if (a->value[0] != '\0') return a->value;
    trace("dbat_textval", "select textval from %s where id = %d", "attrib", id);
    std::string text;
    int ind = 0;
    sqlc_param in = sqlc_pint(id);
    sqlc_out out = sqlc_oblob(&text, &ind);
    long rc = with_retry("dbat_textval", [&]() -> long {
        return dbs_run_once("dbat_textval_qid0", "select textval from attrib where id = ?", &in, 1, &out, 1);
    });
    if (rc < 0) {
        dbad_fatalerr("dbat_textval");
        return nullptr;
    }
    if (rc == 100 || ind < 0) return nullptr;
    char *buf = dbad_blob_to_string(&text, ind, g_textbuf, layer_ctx());
    if (buf == nullptr) return nullptr;
    // Replaced only after a successful conversion, so a failed one does not overwrite the pointer
    // with nil.
    g_textbuf = buf;
    trace_line("got text_blob\n");
    return buf;
}

const char *dbat_binval(int32_t id, int32_t table) {
    if (!known_table(table, "dbat_binval")) return g_empty;
    trace("dbat_binval", "select binval from %s where id = %d", "attrib", id);
    std::string blob;
    int ind = 0;
    sqlc_param in = sqlc_pint(id);
    sqlc_out out = sqlc_oblob(&blob, &ind);
    long rc = with_retry("dbat_binval", [&]() -> long {
        return dbs_run_once("dbat_binval_qid0", "select binval from attrib where id = ?", &in, 1, &out, 1);
    });
    if (rc < 0) {
        dbad_fatalerr("dbat_binval");
        return g_empty;
    }
    if (rc == 100 || ind < 0) return g_empty;
    const unsigned char *b = (const unsigned char *)blob.data();
    // The value starts with its length as four bytes, highest first, not counting themselves.
    // Bytes 0, 0, 1, 2 mean 258, so the blob must have 262 bytes. The test for at least four bytes
    // has to come first: it keeps the byte reads in range and the subtraction from wrapping
    // around.
    if (blob.size() < 4 ||
        blob.size() - 4 != ((uint64_t)b[0] << 24 | (uint64_t)b[1] << 16 | (uint64_t)b[2] << 8 | b[3])) {
        EMI(1, EMI_DB_ATTR_BAD_COMPILED);
        return g_empty;
    }
    char *buf = dbad_blob_to_string(&blob, ind, g_binbuf, layer_ctx());
    if (buf == nullptr) return g_empty;
    g_binbuf = buf;
    return buf;
}

// Asks for the length alone, so the value itself is not fetched. Any length above 0 counts,
// without the check of the length bytes that dbat_binval makes; NULL, no row and a failure give 0.
int dbat_has_binval(int32_t id, int32_t table) {
    if (!known_table(table, "dbat_has_binval")) return 0;
    trace("dbat_has_binval", "select length(binval) from %s where id = %d", "attrib", id);
    int64_t len = 0;
    int ind = 0;
    sqlc_param in = sqlc_pint(id);
    sqlc_out out = sqlc_oint8(&len, &ind);
    long rc =
        dbs_run_once("at_hbinval_qid0", "select length(binval) from attrib where id = ?", &in, 1, &out, 1);
    if (rc < 0) {
        dbad_fatalerr("dbat_has_binval");
        return 0;
    }
    return rc == 0 && ind >= 0 && len > 0 ? 1 : 0;
}

// ---- writers ----

atid dbat_create(CVID owner, const char *name, CVID type, int kind, const char *text, const char *strval,
                 int32_t intval, double floatval) {
    // Taken once, so that the row and its cache entry carry the same time.
    int32_t now = (int32_t)time(nullptr);
    if (!dbt_need_tx("dbat_create")) return dbat_null_atid;
    // The range test relies on DBAT_KIND_FLOAT being the lowest and DBAT_KIND_STR the highest
    // kind. A new kind outside that range would abort here.
    if (kind < DBAT_KIND_FLOAT || kind > DBAT_KIND_STR) {
        fputs("Assertion failed: FALSE\n", stderr);
        abort();
    }
    std::string scopy = kind == DBAT_KIND_STR ? prefix(strval ? strval : "", DBAT_STRVAL_MAX) : "";
    int32_t table = dbat_table_id(name);
    trace(
        "dbat_create",
        "insert into %s (name=%s, modify_time, textval, strval, intval, floatval, is_attr_of=%d, has_attype)",
        dbat_table_name(table), name, (int)owner);
    // The text is stored for every kind, but only the typed column that matches kind gets a value.
    // For an integer 42, intval is 42 while strval and floatval are NULL.
    sqlc_param in[8] = {sqlc_pstr(name),
                        sqlc_pint(now),
                        sqlc_pstr(text),
                        kind == DBAT_KIND_STR ? sqlc_pstr(scopy.c_str()) : sqlc_pnull(SQLC_STR),
                        kind == DBAT_KIND_INT ? sqlc_pint(intval) : sqlc_pnull(SQLC_INT),
                        kind == DBAT_KIND_FLOAT ? sqlc_pfloat(floatval) : sqlc_pnull(SQLC_FLOAT),
                        sqlc_pint((int32_t)owner),
                        sqlc_pint((int32_t)type)};
    // Noted before the statement runs, so a failed insert is noted too.
    dbt_note_write();
    long rc = dbs_run_once("dbat_create_qid0",
                           "insert into attrib (name, modify_time, textval, strval, intval, floatval, "
                           "is_attr_of, has_attype) values (?, ?, ?, ?, ?, ?, ?, ?)",
                           in, 8);
    if (rc < 0) {
        dbad_fatalerr("dbat_create");
        return dbat_null_atid;
    }
    // After an insert this field holds the serial number of the new row. It must be picked up
    // before update_keys, which may run statements of its own.
    int32_t id = (int32_t)sqlc_ca.sqlerrd[1];
    // Kinds other than string pass an empty key value, not nil, because nil would remove the key.
    std::string kval = kind == DBAT_KIND_STR ? prefix(strval ? strval : "", 255) : "";
    if (!update_keys(owner, name, kval.c_str())) return dbat_null_atid;
    // For a permanent owner the new entry is inserted while permanent mode is on. Switching it on
    // calls dbs_uncache, which invalidates the ordinary entries, so no pointer to one may be held
    // across this block. For other owners nothing is cached here.
    if (dbat_owner_cached_perm(owner)) {
        dbs_set_perm_cache_mode(1);
        dbat_cache_insert(id, table, name, now, text, (int32_t)owner, (int32_t)type);
        dbs_set_perm_cache_mode(0);
    }
    trace_line("atid=%d atname=%s\n", id, name);
    return {id, table};
}

int dbat_delete(int32_t id, int32_t table) {
    if (!dbt_need_tx("dbat_delete") || !known_table(table, "dbat_delete")) return 0;
    // The cached entry supplies the owner and name that the key removal needs, so it must be
    // looked up while the row still exists.
    atinfo *a = dbat_cache_lookup(id, table, 1);
    if (a == nullptr) return 0;
    // Copied so that the name does not depend on the cache entry while the keys are changed.
    std::string name = a->name;
    if (!update_keys((CVID)a->owner, name.c_str(), nullptr)) return 0;
    trace("dbat_delete", "delete from %s where id = %d", "attrib", id);
    dbt_note_write();
    sqlc_param in = sqlc_pint(id);
    if (dbs_run_once("at_delete_qid0", "delete from attrib where id = ?", &in, 1) < 0) {
        dbad_fatalerr("dbat_delete");
        return 0;
    }
    dbat_cache_invalidate(id, table);
    return 1;
}

namespace {

// A value update: the text, the modify time, the typed copy when given
// (typed: the column's parameter) and the id.
int put_value(const char *fn, const char *stmt, const char *sql, int32_t id, int32_t table, const char *text,
              int32_t modify_time, const sqlc_param *typed) {
    if (!dbt_need_tx(fn) || !known_table(table, fn)) return 0;
    // The cache is told before the row changes. The new value is stored there by the callers, and
    // only after the statement succeeded.
    dbat_cache_note_change(id, table);
    // The parameters follow the order of the markers. Without a typed copy the id is the third,
    // with one it is the fourth, so each statement must keep its id marker last.
    sqlc_param in[4] = {sqlc_pstr(text), sqlc_pint(modify_time)};
    int n = 2;
    if (typed != nullptr) in[n++] = *typed;
    in[n++] = sqlc_pint(id);
    dbt_note_write();
    if (dbs_run_once(stmt, sql, in, n) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    return 1;
}

}  // namespace

// text and value are two forms of the same value. Nothing here compares them, so the caller must
// pass a matching pair.
int dbat_put_val_int(int32_t id, int32_t table, const char *text, int32_t modify_time, int32_t value) {
    trace("dbat_put_val_int", "update %s set (textval, modify_time, intval) = (?, %d, %d) where id = %d",
          "attrib", modify_time, value, id);
    sqlc_param v = sqlc_pint(value);
    if (!put_value("dbat_put_val_int", "at_pvalint_qid0",
                   "update attrib set textval = ?, modify_time = ?, intval = ? where id = ?", id, table, text,
                   modify_time, &v))
        return 0;
    dbat_cache_set_value(id, table, text, modify_time);
    return 1;
}

int dbat_put_val_float(int32_t id, int32_t table, const char *text, int32_t modify_time, double value) {
    trace("dbat_put_val_float", "update %s set (textval, modify_time, floatval) = (?, %d, %f) where id = %d",
          "attrib", modify_time, value, id);
    sqlc_param v = sqlc_pfloat(value);
    if (!put_value("dbat_put_val_float", "at_pvalfloat_qid0",
                   "update attrib set textval = ?, modify_time = ?, floatval = ? where id = ?", id, table,
                   text, modify_time, &v))
        return 0;
    dbat_cache_set_value(id, table, text, modify_time);
    return 1;
}

// Leaves strval, intval and floatval as they are, so it suits values that have no typed copy to
// keep in step.
int dbat_put_val_gen(int32_t id, int32_t table, const char *text, int32_t modify_time) {
    trace("dbat_put_val_gen", "update %s set (textval, modify_time) = (?, %d) where id = %d", "attrib",
          modify_time, id);
    if (!put_value("dbat_put_val_gen", "at_pvalgen_qid0",
                   "update attrib set textval = ?, modify_time = ? where id = ?", id, table, text,
                   modify_time, nullptr))
        return 0;
    dbat_cache_set_value(id, table, text, modify_time);
    return 1;
}

int dbat_put_val_str(int32_t id, int32_t table, const char *text, int32_t modify_time, const char *value) {
    std::string scopy = prefix(value, DBAT_STRVAL_MAX);
    trace("dbat_put_val_str", "update %s set (textval, modify_time, strval) = (?, %d, %s) where id = %d",
          "attrib", modify_time, scopy.c_str(), id);
    sqlc_param v = sqlc_pstr(scopy.c_str());
    if (!put_value("dbat_put_val_str", "at_pvalstr_qid0",
                   "update attrib set textval = ?, modify_time = ?, strval = ? where id = ?", id, table, text,
                   modify_time, &v))
        return 0;
    // The keys need the owner and name from the entry. A failure from here on comes after the row
    // was updated, so a 0 does not mean that nothing was written.
    atinfo *a = dbat_cache_lookup(id, table, 1);
    if (a == nullptr) return 0;
    std::string name = a->name;
    std::string kval = prefix(value, 255);
    if (!update_keys((CVID)a->owner, name.c_str(), kval.c_str())) return 0;
    dbat_cache_set_value(id, table, text, modify_time);
    return 1;
}

int dbat_set_binval(int32_t id, int32_t table, const void *value) {
    if (!dbt_need_tx("dbat_set_binval") || !known_table(table, "dbat_set_binval")) return 0;
    const unsigned char *b = (const unsigned char *)value;
    // The caller passes no size: it is taken from the four length bytes, highest first, plus those
    // four. Bytes 0, 0, 0, 10 give 14. value must therefore point to at least that much memory.
    size_t size = ((size_t)b[0] << 24 | (size_t)b[1] << 16 | (size_t)b[2] << 8 | b[3]) + 4;
    trace("dbat_set_binval", "update %s set binval = ? where id = %d", "attrib", id);
    sqlc_param in[2] = {sqlc_pbytes(value, size), sqlc_pint(id)};
    dbt_note_write();
    if (dbs_run_once("at_sbinval_qid0", "update attrib set binval = ? where id = ?", in, 2) < 0) {
        dbad_fatalerr("dbat_set_binval");
        return 0;
    }
    return 1;
}

int dbat_set_name(int32_t id, int32_t table, const char *name) {
    if (!dbt_need_tx("dbat_set_name") || !known_table(table, "dbat_set_name")) return 0;
    dbat_cache_note_change(id, table);
    trace("dbat_set_name", "update %s set name = %s where id = %d", "attrib", name, id);
    sqlc_param in[2] = {sqlc_pstr(name), sqlc_pint(id)};
    dbt_note_write();
    if (dbs_run_once("dbat_set_name_qid0", "update attrib set name = ? where id = ?", in, 2) < 0) {
        dbad_fatalerr("dbat_set_name");
        return 0;
    }
    // Done only after the update succeeded, so a failed rename leaves the old name in the cache.
    dbat_cache_set_name(id, table, name);
    return 1;
}

// Changes the time alone; the value writers set it together with the text.
int dbat_set_modtime(int32_t id, int32_t table, int32_t modify_time) {
    if (!dbt_need_tx("dbat_set_modtime") || !known_table(table, "dbat_set_modtime")) return 0;
    dbat_cache_note_change(id, table);
    trace("dbat_set_modtime", "update %s set modify_time = %d where id = %d", "attrib", modify_time, id);
    sqlc_param in[2] = {sqlc_pint(modify_time), sqlc_pint(id)};
    dbt_note_write();
    if (dbs_run_once("at_s_mtime_qid0", "update attrib set modify_time = ? where id = ?", in, 2) < 0) {
        dbad_fatalerr("dbat_set_modtime");
        return 0;
    }
    dbat_cache_set_modtime(id, table, modify_time);
    return 1;
}

int dbat_valid_name(const char *name) {
    // The length limit is the one that sizes the name buffer of ATROW, where settle refuses
    // anything longer on reading.
    return dbad_valid_name_msg(name, "!&=^~@#_.+-:", DBAT_NAME_MAX);
}

// The comparison is exact, including case: "owner" is found, "Owner" is not. name must not be nil.
int dbat_is_cv_column(const char *name) {
    for (const char *c : kCvColumns)
        if (strcmp(name, c) == 0) return 1;
    return 0;
}
