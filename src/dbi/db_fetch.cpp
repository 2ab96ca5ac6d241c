// Result lists of queries: id lists, id pairs and string arrays fetched into
// the caller's memory context, and fetched text columns as strings.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "dbad.h"
#include "dbt.h"
#include "emi.h"
#include "emi_ids.h"
#include "mtx.h"
#include "sqlc.h"

namespace {

// Runs a select through a named cursor, gathers its rows in growing blocks of the caller's context
// and hands them back closed by a 0 id or a null pointer. The one-shot fetchers pass closures to
// run_query, which drives the cursor and frees the statement; dbad_fetch_entids_once drives its
// own cursor and leaves the statement prepared for the next call. The fetched values travel
// through variables bound once before the loop, which each fetch overwrites. After a failure the
// partial blocks are freed, and the single-list fetchers answer an empty list. The dbad_make
// functions build the same list shapes from values already in memory.
constexpr unsigned kIdsFirst = 256;     // id list entries before the first growth
constexpr unsigned kPtrsFirst = 256;    // string array pointers
constexpr unsigned kTextsFirst = 2048;  // string array text bytes

// A list of ids growing by half whenever it is full; one block of ctx.
struct IdList {
    MTXID ctx;
    entid *ids = nullptr;
    // cap counts ids only: the block has room for cap + 1 entries, so the terminator fits even
    // when count equals cap.
    unsigned count = 0, cap = 0;

    bool start() {
        cap = kIdsFirst;
        ids = (entid *)mtx_alloc(ctx, (cap + 1) * sizeof(entid));
        return ids != nullptr;
    }
    bool add(entid v) {
        // Growth runs 256, 384, 576 and so on. The members change only after the new block is
        // there, so after a failure ids is still the pointer the caller has to free.
        if (count == cap) {
            unsigned ncap = cap + cap / 2;
            auto *n = (entid *)mtx_realloc(ctx, ids, (ncap + 1) * sizeof(entid));
            if (n == nullptr) return false;
            ids = n;
            cap = ncap;
        }
        ids[count++] = v;
        return true;
    }
    // Writes the terminator and shrinks the block to the count.
    entid_list finish() {
        ids[count] = 0;
        // A failed shrink is no error: the larger block already holds the finished list and is
        // returned as it is.
        auto *n = (entid *)mtx_realloc(ctx, ids, (count + 1) * sizeof(entid));
        if (n != nullptr) ids = n;
        return ids;
    }
};

// How a query failed: a statement (reported through dbad_fatalerr), memory
// (already reported by the context) or a refused value (reported here).
enum Failure { F_NONE, F_SQL, F_MEMORY, F_REFUSED };

// The sequence the fetchers share: PREPARE, DECLARE, OPEN, start(), then
// row() after each fetched row until the end of data; CLOSE and FREE. On a
// failure it reports, cleans up as far as it got and answers false.
// before_fetch() runs ahead of each FETCH (growth that must precede it).
bool run_query(const char *fn, const char *stmt, const char *cursor, const char *select, const sqlc_param *in,
               int nin, const sqlc_out *out, int nout, const std::function<bool()> &start,
               const std::function<bool()> &before_fetch, const std::function<Failure()> &row) {
    Failure f = F_NONE;
    bool opened = false;
    // The chain stops at the first step that fails, so the SQL code reported below belongs to that
    // step.
    if (sqlc_prepare(stmt, select) < 0 || sqlc_declare(cursor, stmt) < 0 || sqlc_open(cursor, in, nin) < 0) {
        f = F_SQL;
    } else {
        opened = true;
        // A failed start leaves f set, so the loop is skipped but the cursor is still closed and
        // the statement freed.
        if (!start()) f = F_MEMORY;
        while (f == F_NONE) {
            if (!before_fetch()) {
                f = F_MEMORY;
                break;
            }
            long rc = sqlc_fetch(cursor, out, nout);
            // 100 is the SQL code for no more rows, the normal way out with f still F_NONE.
            if (rc == 100) break;
            if (rc < 0) {
                f = F_SQL;
                break;
            }
            f = row();
        }
    }
    // The report reads the shared sqlc_ca, so it comes before CLOSE and FREE, which run statements
    // of their own. F_MEMORY and F_REFUSED get no report here.
    if (f == F_SQL) dbad_fatalerr(fn);
    bool clean = true;
    if (opened && sqlc_close(cursor) < 0) clean = false;
    if (sqlc_free(stmt) < 0) clean = false;
    // A failed cleanup is reported under the name with "_sqlerr" added and makes the whole query
    // fail, even if all its rows were fetched.
    if (!clean) {
        std::string name = std::string(fn) + "_sqlerr";
        dbad_fatalerr(name.c_str());
    }
    return f == F_NONE && clean;
}

// A caller without a memory context is an internal fault.
void need_ctx(MTXID ctx, int line) {
    // The caller passes its own line, so the message printed before the abort points at the
    // fetcher and not at this helper.
    if (ctx == MTXID_BAD) dbad_check_nil(nullptr, __FILE__, line);
}

}  // namespace

// The list is a single 0 entry owned by ctx. Null comes back only when that allocation fails.
entid_list dbad_empty_entids(MTXID ctx) {
    auto *p = (entid *)mtx_alloc(ctx, sizeof(entid));
    if (p != nullptr) p[0] = 0;
    return p;
}

dbad_strarr dbad_empty_strarr(MTXID ctx) {
    auto *p = (char **)mtx_alloc(ctx, sizeof(char *));
    if (p != nullptr) p[0] = nullptr;
    return p;
}

entid_list dbad_fetch_entids(const char *select, const sqlc_param *in, int nin, MTXID ctx) {
    need_ctx(ctx, __LINE__);
    IdList list{ctx};
    int32_t v = 0;
    int ind = 0;
    sqlc_out out = sqlc_oint(&v, &ind);
    // A null column is stored as -1, since 0 would read as the end of the list.
    bool ok = run_query(
        "dbad_fetch_entids", "qid", "entids_c", select, in, nin, &out, 1, [&] { return list.start(); },
        [] { return true; }, [&] { return list.add(ind < 0 ? -1 : v) ? F_NONE : F_MEMORY; });
    if (!ok) {
        if (list.ids != nullptr) mtx_free(ctx, list.ids);
        return dbad_empty_entids(ctx);
    }
    return list.finish();
}

// The two lists run in parallel: entry i of both comes from the same row, with nulls as -1 to keep
// the positions aligned. On failure the answer is 0 and neither *first nor *second is written.
int dbad_fetch_entid_prs(const char *select, const sqlc_param *in, int nin, entid_list *first,
                         entid_list *second, MTXID ctx) {
    need_ctx(ctx, __LINE__);
    IdList a{ctx}, b{ctx};
    int32_t v[2] = {0, 0};
    int ind[2] = {0, 0};
    sqlc_out out[2] = {sqlc_oint(&v[0], &ind[0]), sqlc_oint(&v[1], &ind[1])};
    bool ok = run_query(
        "dbad_fetch_entid_prs", "qid_prs", "entid_prs_c", select, in, nin, out, 2,
        [&] { return a.start() && b.start(); }, [] { return true; },
        [&] { return a.add(ind[0] < 0 ? -1 : v[0]) && b.add(ind[1] < 0 ? -1 : v[1]) ? F_NONE : F_MEMORY; });
    if (!ok) {
        // Either list may be missing or one entry longer than the other at this point, so each is
        // tested and freed by itself.
        if (a.ids != nullptr) mtx_free(ctx, a.ids);
        if (b.ids != nullptr) mtx_free(ctx, b.ids);
        return 0;
    }
    *first = a.finish();
    *second = b.finish();
    return 1;
}

dbad_strarr dbad_fetch_strarr(const char *select, const sqlc_param *in, int nin, MTXID ctx) {
    need_ctx(ctx, __LINE__);
    // Offsets are kept while fetching because texts may move whenever it grows, which would leave
    // real pointers dangling.
    char **ptrs = nullptr;  // text offsets until the end, then pointers
    char *texts = nullptr;
    unsigned count = 0, pcap = 0, tcap = 0, used = 0;
    char buf[DBAD_FETCH_STR_MAX + 1];
    int ind = 0;
    size_t len = 0;
    sqlc_out out = sqlc_ostr(buf, sizeof buf, &ind, &len);
    auto start = [&] {
        pcap = kPtrsFirst;
        tcap = kTextsFirst;
        ptrs = (char **)mtx_alloc(ctx, pcap * sizeof(char *));
        texts = (char *)mtx_alloc(ctx, tcap);
        return ptrs != nullptr && texts != nullptr;
    };
    // The pointers grow before each fetch, so the terminator always fits.
    auto grow_ptrs = [&] {
        // Example: after 256 rows count equals pcap, so the array grows to 384 before the next
        // fetch. If that fetch finds the end of data, the null still fits at index 256.
        if (count < pcap) return true;
        unsigned ncap = pcap + pcap / 2;
        auto *n = (char **)mtx_realloc(ctx, ptrs, ncap * sizeof(char *));
        if (n == nullptr) return false;
        ptrs = n;
        pcap = ncap;
        return true;
    };
    auto row = [&] {
        // A positive indicator means the value did not fit buf and gives its full length. The
        // whole query is refused, so no shortened text gets into the result.
        if (ind > 0) {
            std::string l = std::to_string(ind), m = std::to_string((int)DBAD_FETCH_STR_MAX);
            EMI(2, EMI_DB_FETCH_TOO_LONG, "dbad_fetch_strarr", l.c_str(), m.c_str());
            return F_REFUSED;
        }
        size_t n = ind < 0 ? 0 : len;
        // used + n is the index of the closing zero byte, so it must stay below tcap. Example:
        // with used 2000 and n 100, 2100 is not below 2048 and the block grows to 3072. The loop
        // repeats for a text that needs more than one growth.
        while (used + n >= tcap) {
            unsigned ncap = tcap + tcap / 2;
            auto *t = (char *)mtx_realloc(ctx, texts, ncap);
            if (t == nullptr) return F_MEMORY;
            texts = t;
            tcap = ncap;
        }
        memcpy(texts + used, buf, n);
        texts[used + n] = '\0';
        ptrs[count++] = (char *)(uintptr_t)used;
        used += (unsigned)n + 1;
        return F_NONE;
    };
    if (!run_query("dbad_fetch_strarr", "qid_strarr", "strarr_c", select, in, nin, &out, 1, start, grow_ptrs,
                   row)) {
        if (ptrs != nullptr) mtx_free(ctx, ptrs);
        if (texts != nullptr) mtx_free(ctx, texts);
        return dbad_empty_strarr(ctx);
    }
    // texts has its final place now, so each offset becomes a pointer. The result is two blocks of
    // ctx, and freeing the pointer array alone does not release the texts.
    for (unsigned i = 0; i < count; i++) ptrs[i] = texts + (uintptr_t)ptrs[i];
    ptrs[count] = nullptr;
    return ptrs;
}

// Several columns land in one flat list, row after row: with ncols 2 it reads a1, b1, a2, b2. The
// select text counts only while stmt is not prepared, so a statement name must always go with the
// same text.
entid_list dbad_fetch_entids_once(const char *fn, const char *stmt, const char *cursor, const char *select,
                                  const sqlc_param *in, int nin, int ncols, const char *retry_line,
                                  MTXID ctx) {
    need_ctx(ctx, __LINE__);
    enum { kMaxCols = 4 };
    // The bound arrays below have four entries, so another column count aborts here as an internal
    // fault.
    if (ncols < 1 || ncols > kMaxCols) dbad_check_nil(nullptr, __FILE__, __LINE__);
    if (!sqlc_prepared(stmt)) {
        if (sqlc_prepare(stmt, select) < 0 || sqlc_declare(cursor, stmt) < 0) {
            dbad_fatalerr(fn);
            // Freeing a half-made statement lets the next call prepare and declare it again.
            sqlc_free(stmt);
            return dbad_empty_entids(ctx);
        }
    }
    // Only the open is repeated on a lock, before a row has been taken, so a retry cannot put rows
    // in the list twice. Without retry_line it is tried once.
    long rc = retry_line != nullptr
                  ? dbt_retry(DBT_RETRY_LOCK, retry_line, [&] { return (long)sqlc_open(cursor, in, nin); })
                  : sqlc_open(cursor, in, nin);
    if (rc < 0) {
        dbad_fatalerr(fn);
        return dbad_empty_entids(ctx);
    }
    IdList list{ctx};
    int32_t v[kMaxCols] = {0};
    int ind[kMaxCols] = {0};
    sqlc_out out[kMaxCols];
    for (int k = 0; k < ncols; k++) out[k] = sqlc_oint(&v[k], &ind[k]);
    bool ok = list.start();
    while (ok) {
        rc = sqlc_fetch(cursor, out, ncols);
        if (rc == 100) break;
        if (rc < 0) {
            dbad_fatalerr(fn);
            ok = false;
        }
        // After a failed fetch ok is false, so the old values still in v are not added.
        for (int k = 0; ok && k < ncols; k++) ok = list.add(ind[k] < 0 ? -1 : v[k]);
    }
    // The close runs after failures too, since the statement stays prepared and the next call
    // opens the same cursor again.
    if (sqlc_close(cursor) < 0) {
        dbad_fatalerr(fn);
        ok = false;
    }
    if (!ok) {
        if (list.ids != nullptr) mtx_free(ctx, list.ids);
        return dbad_empty_entids(ctx);
    }
    return list.finish();
}

entid_list dbad_make_entids(const entid *ids, size_t n, MTXID ctx) {
    // The context takes sizes as unsigned, so a larger total is refused before the cast could cut
    // it. Unlike the fetchers, this answers null on failure and leaves the fallback to the caller.
    if ((n + 1) * sizeof(entid) > UINT32_MAX) return nullptr;
    auto *l = (entid *)mtx_alloc(ctx, (unsigned)((n + 1) * sizeof(entid)));
    if (l == nullptr) return nullptr;
    // With n 0 the source pointer may be null, which memcpy must not be given.
    if (n > 0) memcpy(l, ids, n * sizeof(entid));
    l[n] = 0;
    return l;
}

dbad_strarr dbad_make_strarr(const std::string *texts, size_t n, MTXID ctx) {
    // All texts share one block, each with its zero byte. Example: "ab" and "c" need 5 bytes and
    // start at offsets 0 and 3. With n 0 there is no text block, only the list with its null.
    size_t bytes = 0;
    for (size_t i = 0; i < n; i++) bytes += texts[i].size() + 1;
    if (bytes > UINT32_MAX || (n + 1) * sizeof(char *) > UINT32_MAX) return nullptr;
    auto **list = (char **)mtx_alloc(ctx, (unsigned)((n + 1) * sizeof(char *)));
    char *block = bytes ? (char *)mtx_alloc(ctx, (unsigned)bytes) : nullptr;
    if (list == nullptr || (bytes && block == nullptr)) {
        if (list) mtx_free(ctx, list);
        if (block) mtx_free(ctx, block);
        return nullptr;
    }
    for (size_t i = 0; i < n; i++) {
        memcpy(block, texts[i].c_str(), texts[i].size() + 1);
        list[i] = block;
        // block moves on with each text; the start of the allocation stays reachable as list[0].
        block += texts[i].size() + 1;
    }
    list[n] = nullptr;
    return list;
}

char *dbad_blob_to_string(std::string *value, int ind, char *block, MTXID ctx) {
    DBAD_CHECK_NIL(value);
    need_ctx(ctx, __LINE__);
    size_t len = value->size();
    // Sizes are multiples of 128 with room for the zero byte. Example: length 126 gives 128, and
    // length 127 needs exactly 128 bytes but gets 256.
    size_t size = ((len + 1) / 128 + 1) * 128;
    if (size < 128) size = 128;
    if (size > UINT32_MAX) return nullptr;
    char *out =
        block ? (char *)mtx_realloc(ctx, block, (unsigned)size) : (char *)mtx_alloc(ctx, (unsigned)size);
    if (out == nullptr) return nullptr;
    // A negative indicator marks a null column, which becomes an empty string whatever value
    // holds.
    if (ind >= 0) {
        memcpy(out, value->data(), len);
        out[len] = '\0';
    } else {
        out[0] = '\0';
    }
    std::string().swap(*value);  // the next fetch into it allocates anew
    return out;
}
