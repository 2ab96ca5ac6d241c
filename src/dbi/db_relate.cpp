// Relations between object versions: rows of relate created unless they
// exist, tested, timed and removed; names and related object versions; the
// row query; predecessors and successors, direct and transitive.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db_int.h"
#include "dbad.h"
#include "dbre.h"
#include "dbt.h"
#include "mtx.h"
#include "sqlc.h"

namespace {

// Keeps named, directed links in the relate table and answers questions about them, with
// predecessor links stored as "successor" rows from the older version to the newer. The writers
// first ask dbt_need_write and then run statements prepared once under fixed names. Direct lists
// come from the fetchers of db_fetch.cpp, while the transitive ones come from walk, which asks for
// one version's neighbours at a time. dbre_query_relationships builds its text from the filters
// given and keeps the last text, and sometimes the last result, in globals shared between calls.
const char *const kSuccessor = "successor";
// walk tells the direction by comparing pointers with this constant, so callers must pass
// kForwards or kBackwards themselves and not a copy of the text.
const char *const kForwards = "select distinct to_cv from relate where from_cv = ? and name = ?";
const char *const kBackwards = "select distinct from_cv from relate where to_cv = ? and name = ?";

int touch_default(CVID) {
    return 1;
}
// Called by dbre_unrelate_all after its delete. It is never null, because dbre_set_touch puts the
// default back when given null.
DBRE_TOUCH g_touch = touch_default;

// Answered by dbre_relationships when it fails. It is static and shared and belongs to no context,
// so callers must neither write to it nor free it.
char *g_empty_list[1] = {nullptr};
// The text relate_qid was last prepared and declared with; empty when that did not succeed.
std::string g_query_text;
// Holds the latest result of dbre_query_relationships for a caller that gave no context, until a
// later call closes it.
MTXID g_query_ctx = MTXID_BAD;

// Both 0 and UINT32_MAX are refused as ids: 0 ends the id lists, and UINT32_MAX would be bound as
// -1, the value the fetchers store for a null column.
bool valid(CVID source, const char *name, CVID target) {
    return source != 0 && source != UINT32_MAX && target != 0 && target != UINT32_MAX && name != nullptr &&
           name[0] != '\0';
}

sqlc_param pid(CVID id) {
    return sqlc_pint((int32_t)id);
}

// Breadth-first search over "successor" rows from start; stops early when
// stop(id) answers true for a fetched id. false when a list failed. The step
// query is prepared once: a closure runs it once per id it reaches.
bool walk(CVID start, const char *query, MTXID ctx, std::vector<entid> *out, bool (*stop)(entid, CVID),
          CVID b, bool *stopped) {
    std::unordered_set<entid> seen;
    out->push_back((entid)start);
    seen.insert((entid)start);
    // out is both the result and the queue: ids appended in the body are visited later by the same
    // loop. Example: rows 1-2, 1-3, 2-4 and 3-4 walked forwards from 1 give 1, 2, 3, 4, with 4
    // queued once.
    for (size_t i = 0; i < out->size(); i++) {
        sqlc_param in[2] = {sqlc_pint((*out)[i]), sqlc_pstr(kSuccessor)};
        bool fwd = query == kForwards;
        entid_list l =
            dbad_fetch_entids_once("dbre_all_tree", fwd ? "re_tree_fwd_qid" : "re_tree_bwd_qid",
                                   fwd ? "re_tree_fwd_c" : "re_tree_bwd_c", query, in, 2, 1, nullptr, ctx);
        if (l == nullptr) return false;
        for (entid_list p = l; *p != 0; p++) {
            // The test comes before the seen check, so a start id that is reached again through a
            // cycle can still match. The start is not tested merely for being the start.
            if (stop != nullptr && stop(*p, b)) {
                *stopped = true;
                mtx_free(ctx, l);
                return true;
            }
            // Only ids not met before are queued, which makes the walk end when the rows form a
            // cycle.
            if (seen.insert(*p).second) out->push_back(*p);
        }
        // Each step's list is freed at once, so a long walk does not pile up lists in the caller's
        // context.
        mtx_free(ctx, l);
    }
    return true;
}

// The start id is the first entry of the result, so a version without neighbours gives a list of
// just itself.
entid_list all_tree(CVID start, MTXID ctx, const char *query) {
    std::vector<entid> ids;
    bool stopped = false;
    if (!walk(start, query, ctx, &ids, nullptr, 0, &stopped)) return dbad_empty_entids(ctx);
    entid_list l = dbad_make_entids(ids.data(), ids.size(), ctx);
    return l != nullptr ? l : dbad_empty_entids(ctx);
}

bool is_target(entid id, CVID b) {
    return (CVID)id == b;
}

// Fetches the rows of an open cursor, row() after each; false after the
// report under fn.
bool fetch_rows(const char *fn, const char *cursor, const sqlc_out *out, int nout,
                const std::function<void()> &row) {
    for (;;) {
        long rc = sqlc_fetch(cursor, out, nout);
        if (rc == 100) return true;
        if (rc < 0) {
            dbad_fatalerr(fn);
            return false;
        }
        row();
    }
}

}  // namespace

void dbre_set_touch(DBRE_TOUCH fn) {
    g_touch = fn != nullptr ? fn : touch_default;
}

// Answers 1 only for a row with a non-null time; no row and a failed statement both give 0. time
// may be null, which turns the call into the existence test used by dbre_relate_create.
int dbre_relation_create_time(CVID source, const char *name, CVID target, int32_t *time) {
    if (!valid(source, name, target)) return 0;
    sqlc_param in[3] = {pid(source), pid(target), sqlc_pstr(name)};
    int32_t t = 0;
    int ind = 0;
    sqlc_out o = sqlc_oint(&t, &ind);
    long rc = dbs_run_once("dbre_relate_cr_t",
                           "select create_time from relate where from_cv = ? and to_cv = ? and name = ?", in,
                           3, &o, 1);
    if (rc < 0) {
        dbad_fatalerr("dbre_relation_create_time");
        return 0;
    }
    if (rc != 0 || ind < 0) return 0;
    if (time != nullptr) *time = t;
    return 1;
}

int dbre_set_relation_create_time(CVID source, const char *name, CVID target, int32_t time) {
    const char *fn = "dbre_set_relation_create_time";
    if (!dbt_need_write(fn)) return 0;
    sqlc_param in[4] = {sqlc_pint(time), pid(source), pid(target), sqlc_pstr(name)};
    // Only a negative code is a failure, so 1 means that the update ran and not that a row
    // matched.
    if (dbs_run_once("dbre_set_cr_t_qid",
                     "update relate set create_time = ? where from_cv = ? and to_cv = ? and name = ?", in,
                     4) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    return 1;
}

int dbre_relate_exists(CVID source, const char *name, CVID target) {
    if (!valid(source, name, target)) return 0;
    sqlc_param in[3] = {pid(source), pid(target), sqlc_pstr(name)};
    int32_t n = 0;
    int ind = 0;
    sqlc_out o = sqlc_oint(&n, &ind);
    // The count is read under the lock retry, so a row locked by another session does not fail the
    // test at the first try.
    long rc = dbt_retry(DBT_RETRY_LOCK, "dbre_relate_exists() exceeded 5 retry count\n", [&] {
        return (long)dbs_run_once("dbre_relate_s_qid",
                                  "select count(*) from relate where from_cv = ? and to_cv = ? and name = ?",
                                  in, 3, &o, 1);
    });
    if (rc < 0) {
        dbad_fatalerr("dbre_relate_exists");
        return 0;
    }
    return rc == 0 && ind >= 0 && n > 0 ? 1 : 0;
}

int dbre_relate_create(CVID source, const char *name, CVID target) {
    const char *fn = "dbre_relate_create";
    // Taken once before the loop, so each round would insert the same creation time.
    int32_t now = (int32_t)time(nullptr);
    if (!dbt_need_write(fn)) return 0;
    if (!valid(source, name, target)) return 0;
    // An insert is not answered directly: the next round reads the row back and returns 1. A new
    // relation thus takes two rounds, and one that already exists takes one. A duplicate key means
    // that another writer got there first, and it also leads to a fresh read. After 100 rounds
    // without seeing the row the answer is 0.
    for (int round = 0; round < 100; round++) {
        if (dbre_relation_create_time(source, name, target, nullptr)) return 1;
        std::string line = "insert into relate (from_cv, to_cv, name, create_time) values (" +
                           std::to_string((int32_t)source) + ", " + std::to_string((int32_t)target) + ", " +
                           name + ", " + std::to_string(now) + ")";
        // This text is for the trace only. The statement itself binds its values, so the name
        // needs no quoting.
        dbs_trace(fn, line.c_str());
        sqlc_param in[4] = {pid(source), pid(target), sqlc_pstr(name), sqlc_pint(now)};
        if (dbs_run_once("dbre_relate_i_qid",
                         "insert into relate (from_cv, to_cv, name, create_time) values (?, ?, ?, ?)", in,
                         4) < 0 &&
            !dbad_is_dup_key()) {
            dbad_fatalerr(fn);
            return 0;
        }
    }
    return 0;
}

// The test comes first because dbre_relate_create demands a transaction even for a relation that
// exists; here an existing one answers 1 without it.
int dbre_relate(CVID source, const char *name, CVID target) {
    return dbre_relate_exists(source, name, target) ? 1 : dbre_relate_create(source, name, target);
}

// Skips only the count of dbre_relate_exists. The create step still looks for the row before it
// inserts.
int dbre_relate_nochk(CVID source, const char *name, CVID target) {
    return dbre_relate_create(source, name, target) ? 1 : 0;
}

int dbre_unrelate(CVID source, const char *name, CVID target) {
    const char *fn = "dbre_unrelate";
    if (!dbt_need_write(fn)) return 0;
    sqlc_param in[3] = {pid(source), pid(target), sqlc_pstr(name)};
    // Removing a relation that is not there also answers 1, since only a negative code counts as
    // failure.
    long rc = dbt_retry(DBT_RETRY_LOCK, "dbre_unrelate() exceeded 5 retry count\n", [&] {
        return (long)dbs_run_once("dbre_unrelate_qid",
                                  "delete from relate where from_cv = ? and to_cv = ? and name = ?", in, 3);
    });
    if (rc < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    return 1;
}

int dbre_unrelate_all(CVID cv) {
    const char *fn = "dbre_unrelate_all";
    if (!dbt_need_write(fn)) return 0;
    // The id is bound twice, once for each placeholder: rows are removed whichever end the version
    // is on, under any name.
    sqlc_param in[2] = {pid(cv), pid(cv)};
    if (dbs_run_once("re_unrelate_a_qid", "delete from relate where from_cv = ? or to_cv = ?", in, 2) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    // The touch hook runs only after a delete that did not fail, and its 0 makes the whole call
    // answer 0 although the delete has run.
    return g_touch(cv) ? 1 : 0;
}

char **dbre_relationships(CVID cv, MTXID ctx) {
    const char *fn = "dbre_relationships";
    // Statement and cursor outlive the call. If the declare fails, the statement is freed, so the
    // next call starts from the prepare again.
    if (!sqlc_prepared("relnames_qid")) {
        if (sqlc_prepare("relnames_qid", "select distinct name from relate where from_cv = ? or to_cv = ?") <
                0 ||
            sqlc_declare("relnames_c", "relnames_qid") < 0) {
            dbad_fatalerr(fn);
            sqlc_free("relnames_qid");
            return g_empty_list;
        }
    }
    sqlc_param in[2] = {pid(cv), pid(cv)};
    if (sqlc_open("relnames_c", in, 2) < 0) {
        dbad_fatalerr(fn);
        return g_empty_list;
    }
    std::vector<std::string> names;
    char v[64];
    int ind = 0;
    sqlc_out o = sqlc_ostr(v, sizeof v, &ind);
    // v is overwritten by each fetch, so every name is copied into its own string here; a null
    // name becomes an empty one.
    bool ok = fetch_rows(fn, "relnames_c", &o, 1, [&] { names.push_back(ind < 0 ? "" : v); });
    if (sqlc_close("relnames_c") < 0) {
        dbad_fatalerr("dbre_relnames_sqlerr");
        ok = false;
    }
    // A list cut short by a failed fetch or close is dropped whole, so the caller does not take
    // part of the names for all of them.
    if (!ok) return g_empty_list;
    char **list = dbad_make_strarr(names.data(), names.size(), ctx);
    return list != nullptr ? list : g_empty_list;
}

entid_list dbre_related_cvs(CVID cv, const char *name, int forwards, MTXID ctx) {
    sqlc_param in[2] = {pid(cv), sqlc_pstr(name)};
    // Both texts take the id first and the name second, so one parameter array serves either
    // direction. A nonzero forwards looks for rows that start at cv.
    return dbad_fetch_entids(forwards ? kForwards : kBackwards, in, 2, ctx);
}

// The result is flat, three strings for each row: from, to and name. Two rows give six strings and
// then the null pointer. A source or target of 0 and a null or empty name leave that condition
// out. Failure answers null, while no rows give an array holding only the null pointer.
char **dbre_query_relationships(CVID source, CVID target, const char *name, MTXID ctx) {
    const char *fn = "dbre_query_relationships";
    std::string text = "select from_cv, to_cv, name from relate where";
    // Values are added in the order of their placeholders, which are matched by position.
    std::vector<sqlc_param> in;
    if (source != 0) {
        text += " from_cv = ? and";
        in.push_back(pid(source));
    }
    if (target != 0) {
        text += " to_cv = ? and";
        in.push_back(pid(target));
    }
    if (name != nullptr && name[0] != '\0') {
        text += " name = ?";
        in.push_back(sqlc_pstr(name));
    }
    auto cut = [&](const char *tail) {
        size_t n = strlen(tail);
        if (text.size() >= n && text.compare(text.size() - n, n, tail) == 0) text.resize(text.size() - n);
    };
    // Removes what the missing conditions leave behind. With only a source the text ends in
    // "from_cv = ? and" and loses the " and"; with no filter at all it loses the " where".
    cut(" and");
    cut(" where");
    // Values are bound and not part of the text, so calls with the same set of filters reuse the
    // prepared statement whatever ids they ask for.
    if (text != g_query_text || !sqlc_prepared("relate_qid")) {
        if (sqlc_prepared("relate_qid") && sqlc_free("relate_qid") < 0) {
            dbad_fatalerr(fn);
            return nullptr;
        }
        // Cleared before the prepare: if the declare then fails, the empty text cannot match, and
        // the next call frees the statement and builds it anew.
        g_query_text.clear();
        if (sqlc_prepare("relate_qid", text.c_str()) < 0 || sqlc_declare("relate_c", "relate_qid") < 0) {
            dbad_fatalerr(fn);
            return nullptr;
        }
        g_query_text = text;
    }
    if (sqlc_open("relate_c", in.data(), (int)in.size()) < 0) {
        dbad_fatalerr(fn);
        return nullptr;
    }
    // This ends the life of an earlier result made without a context, even when the present caller
    // brings its own. Such a result must be used or copied before the next call.
    if (g_query_ctx != MTXID_BAD) mtx_close(g_query_ctx);
    g_query_ctx = MTXID_BAD;
    if (ctx == MTXID_BAD) ctx = g_query_ctx = MTX_OPEN();
    std::vector<std::string> texts;
    int32_t from = 0, to = 0;
    int ind[3] = {0, 0, 0};
    char nm[64];
    sqlc_out o[3] = {sqlc_oint(&from, &ind[0]), sqlc_oint(&to, &ind[1]), sqlc_ostr(nm, sizeof nm, &ind[2])};
    bool ok = fetch_rows(fn, "relate_c", o, 3, [&] {
        // Ids become decimal text, with -1 for a null column.
        texts.push_back(std::to_string(ind[0] < 0 ? -1 : from));
        texts.push_back(std::to_string(ind[1] < 0 ? -1 : to));
        texts.push_back(ind[2] < 0 ? "" : nm);
    });
    if (sqlc_close("relate_c") < 0) {
        dbad_fatalerr(fn);
        ok = false;
    }
    // A context that could not be opened is noticed only here, after the cursor has been closed.
    if (!ok || ctx == MTXID_BAD) return nullptr;
    return dbad_make_strarr(texts.data(), texts.size(), ctx);
}

// The arguments change places: the row runs from pred to cv, as in dbre_add_pred_nochk and
// dbre_delete_pred.
int dbre_add_pred(CVID cv, CVID pred) {
    return dbre_relate(pred, kSuccessor, cv);
}

int dbre_add_pred_nochk(CVID cv, CVID pred) {
    return dbre_relate_nochk(pred, kSuccessor, cv);
}

int dbre_delete_pred(CVID cv, CVID pred) {
    return dbre_unrelate(pred, kSuccessor, cv);
}

// Reads the rows that end at cv and returns where they start. Only direct predecessors are listed,
// without cv itself.
entid_list dbre_predecessors(CVID cv, MTXID ctx) {
    return dbre_related_cvs(cv, kSuccessor, 0, ctx);
}

entid_list dbre_successors(CVID cv, MTXID ctx) {
    return dbre_related_cvs(cv, kSuccessor, 1, ctx);
}

// Unlike dbre_predecessors, the list begins with cv itself and then goes outwards level by level.
entid_list dbre_all_predecessors(CVID cv, MTXID ctx) {
    return all_tree(cv, ctx, kBackwards);
}

entid_list dbre_all_successors(CVID cv, MTXID ctx) {
    return all_tree(cv, ctx, kForwards);
}

int dbre_is_predecessor_of(CVID a, CVID b, MTXID ctx) {
    if (a == 0 || b == 0) return 0;
    std::vector<entid> ids;
    bool stopped = false;
    // Walks forwards from a and stops as soon as b turns up. With a equal to b the answer is 1
    // only if a chain of successors leads back to a.
    return walk(a, kForwards, ctx, &ids, is_target, b, &stopped) && stopped ? 1 : 0;
}
