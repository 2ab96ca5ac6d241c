// Bindings: rows of bind that put a child at a binding site of its parent
// inside a project; the project's list, the list below one parent, the
// collection of a member's subtree, the three times of a binding, and
// binding sites found by a pattern on their descriptor.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "db_int.h"
#include "dbad.h"
#include "dbbs.h"
#include "dbcv_struct.h"
#include "dbt.h"
#include "emi.h"
#include "emi_ids.h"
#include "mtx.h"
#include "sqlc.h"

namespace {

// Keeps the rows of bind through named statements that are prepared once and reused. Writers run a
// single statement through run(). List readers declare a cursor once and let each_row() hand each
// fetched row to a callback, which fills a BIND_LIST ended by a record whose parent is 0. The
// project list lives in a context owned by this code and is overwritten by the next call, while
// the subtree collection gathers rows in one shared list until dbbs_fetch_cv_bindings() starts it
// afresh. The pattern search returns site ids and, on the way, fills the cache of binding sites.
sqlc_param pid(uint32_t id) {
    return sqlc_pint((int32_t)id);
}

// Passes a null pointer to dbad_check_nil() when the context is bad; line comes from the caller,
// so the check names the public function's line and not this one.
void need_ctx(MTXID ctx, int line) {
    if (ctx == MTXID_BAD) dbad_check_nil(nullptr, __FILE__, line);
}

// Executes a statement prepared once; 1, or 0 after the report under fn.
int run(const char *fn, const char *name, const char *text, const sqlc_param *in, int nin) {
    // Only a negative code is a failure. An update or delete that matches no row still gives 1, so
    // callers cannot learn from the result whether a row existed.
    if (dbs_run_once(name, text, in, nin) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    return 1;
}

// Prepares a statement and declares its cursor once; false after the report.
bool declare_once(const char *fn, const char *stmt, const char *cursor, const char *text) {
    // The prepared statement also stands for the declared cursor: if it is there, both steps were
    // done by an earlier call.
    if (sqlc_prepared(stmt)) return true;
    if (sqlc_prepare(stmt, text) < 0 || sqlc_declare(cursor, stmt) < 0) {
        dbad_fatalerr(fn);
        // Freeing the statement after a failed declare makes the next call try both steps again;
        // otherwise the test above would take the missing cursor for declared.
        sqlc_free(stmt);
        return false;
    }
    return true;
}

// Opens cursor with in and calls row() after each fetched row; false after
// the report under fn (the cursor is closed either way).
template <typename ROW>
bool each_row(const char *fn, const char *cursor, const sqlc_param *in, int nin, const sqlc_out *out,
              int nout, ROW row) {
    if (sqlc_open(cursor, in, nin) < 0) {
        dbad_fatalerr(fn);
        return false;
    }
    bool ok = true;
    for (;;) {
        // Each fetch overwrites the same output variables, so row() has to copy what it wants to
        // keep.
        long rc = sqlc_fetch(cursor, out, nout);
        if (rc == 100) break;
        // A false from row() also ends the loop but is not reported here; the callback or its
        // caller has to give any message.
        if (rc < 0 || !row()) {
            if (rc < 0) dbad_fatalerr(fn);
            ok = false;
            break;
        }
    }
    // A failed close turns the result false even when the rows were all read.
    if (sqlc_close(cursor) < 0) {
        dbad_fatalerr(fn);
        ok = false;
    }
    return ok;
}

// A growing list of bindinfo records in one block of a context, always
// ended by the terminating record.
struct BIND_LIST {
    MTXID ctx = MTXID_BAD;
    bindinfo *recs = nullptr;
    // cap does not count the terminating record: the block has room for cap + 1 records, so count
    // may reach cap.
    unsigned count = 0, cap = 0;

    // Takes a new block and does not free an earlier one, which stays with its context. first must
    // be at least 2, because add() grows by half: a cap of 1 would grow to 1 + 0 and the next
    // record would not fit.
    bool start(MTXID c, unsigned first) {
        ctx = c;
        count = 0;
        cap = first;
        recs = (bindinfo *)mtx_alloc(ctx, (cap + 1) * sizeof(bindinfo));
        if (recs != nullptr) recs[0] = bindinfo{0, 0, 0, 0};
        return recs != nullptr;
    }
    bool add(const bindinfo &b) {
        if (count == cap) {
            // Grows by half, so a list started with 100 goes to 150 and then 225 records, each
            // time with one more for the end.
            unsigned ncap = cap + cap / 2;
            auto *n = (bindinfo *)mtx_realloc(ctx, recs, (ncap + 1) * sizeof(bindinfo));
            // On failure recs, count and cap still describe the old block, which stays ended and
            // can be freed by the owner of the list.
            if (n == nullptr) return false;
            recs = n;
            cap = ncap;
        }
        recs[count++] = b;
        // The end is written again after each record, so the list can be handed out at any moment.
        recs[count] = bindinfo{0, 0, 0, 0};
        return true;
    }
};

// The three int columns (site, other id, create time) of the list cursors.
struct BIND_COLS {
    int32_t site = 0, id = 0, t = 0;
    int ind[3] = {0, 0, 0};
    // out holds the addresses of this object's own fields. A copy would still fetch into the
    // original, so pass it by reference.
    sqlc_out out[3];
    BIND_COLS() {
        out[0] = sqlc_oint(&site, &ind[0]);
        out[1] = sqlc_oint(&id, &ind[1]);
        out[2] = sqlc_oint(&t, &ind[2]);
    }
    // Column k in the order of the select, with NULL as -1. In the cursor over parents, column 1
    // is the parent and not the child.
    int32_t v(int k) const { return ind[k] < 0 ? -1 : k == 0 ? site : k == 1 ? id : t; }
};

}  // namespace

// ---- single-row writers ------------------------------------------------------

int dbbs_bind(BSID bsid, CVID project, CVID parent, CVID child) {
    const char *fn = "dbbs_bind";
    int32_t now = (int32_t)time(nullptr);
    if (!dbt_need_write(fn)) return 0;
    // The values follow the column list, so project comes before bsid although the arguments are
    // the other way round. The new row gets the current time as create_time and 0 for the sync and
    // wa times.
    sqlc_param in[7] = {pid(project),   pid(bsid),    pid(parent), pid(child),
                        sqlc_pint(now), sqlc_pint(0), sqlc_pint(0)};
    return run(
        fn, "dbbs_bind_qid",
        "insert into bind(has_asm, has_bound_bs, has_parent, has_child,  \t\t\tcreate_time, sync_time, "
        "wa_time) values (?, ?, ?, ?, ?, ?, ?)",
        in, 7);
}

// Removes the row of one site in one project; a site that is not bound there gives 1 as well.
int dbbs_unbind(BSID bsid, CVID project) {
    const char *fn = "dbbs_unbind";
    if (!dbt_need_write(fn)) return 0;
    sqlc_param in[2] = {pid(project), pid(bsid)};
    return run(fn, "dbbs_unbind_qid", "delete from bind where has_asm = ? and has_bound_bs = ?", in, 2);
}

// Another child counts as a new binding: create_time becomes the current time and sync_time goes
// back to 0, while wa_time keeps its value.
int dbbs_update_binding_child(CVID project, BSID bsid, CVID child) {
    const char *fn = "dbbs_update_binding_child";
    int32_t now = (int32_t)time(nullptr);
    if (!dbt_need_write(fn)) return 0;
    sqlc_param in[5] = {pid(child), sqlc_pint(now), sqlc_pint(0), pid(project), pid(bsid)};
    return run(fn, "bs_u_b_child_qid",
               "update bind set has_child = ?, create_time = ?, sync_time = ? \t\t\twhere has_asm = ? and "
               "has_bound_bs = ?",
               in, 5);
}

// Moves a row to another parent and site: old_bsid finds it, new_bsid replaces it. The caller
// supplies create_time, so a move can keep the old one; the child and the other two times are left
// as they are.
int dbbs_update_binding_parent(CVID project, BSID old_bsid, CVID parent, BSID new_bsid, int32_t t) {
    const char *fn = "dbbs_update_binding_parent";
    if (!dbt_need_write(fn)) return 0;
    sqlc_param in[5] = {pid(parent), pid(new_bsid), sqlc_pint(t), pid(project), pid(old_bsid)};
    return run(fn, "bs_u_b_parent_qid",
               "update bind set has_parent = ?, has_bound_bs = ?, create_time = ? \t\t\twhere has_asm = ? "
               "and has_bound_bs = ?",
               in, 5);
}

int dbbs_put_bindings(CVID project, const bindinfo *list) {
    const char *fn = "dbbs_put_bindings";
    if (!dbt_need_write(fn)) return 0;
    if (list == nullptr) return 1;
    // Only a parent of 0 ends the list, the same end that BIND_LIST writes, so a list from the
    // readers below can be passed in directly.
    for (const bindinfo *b = list; b->parent != 0; b++) {
        sqlc_param in[7] = {pid(project),        pid((CVID)b->bsid),        pid((CVID)b->parent),
                            pid((CVID)b->child), sqlc_pint(b->create_time), sqlc_pint(0),
                            sqlc_pint(0)};
        // A failed insert stops the loop, and the rows inserted before it are not taken back here;
        // undoing them is up to the surrounding transaction.
        if (!run(fn, "put_bindings_qid",
                 "insert into \t\t\tbind (has_asm, has_bound_bs, has_parent, has_child, create_time, "
                 "sync_time, "
                 "wa_time) \t\t\tvalues (?, ?, ?, ?, ?, ?, ?)",
                 in, 7))
            return 0;
    }
    return 1;
}

// ---- lists -------------------------------------------------------------------

CVID dbbs_binding(BSID bsid, CVID project) {
    return dbcv_fetch_bindings(project, bsid);
}

namespace {

MTXID g_bind_mtx = MTXID_BAD;
// One block, allocated at the first call and then reused, holds the result of dbbs_bindings(). Its
// count is also read by dbbs_fetch_cv_bindings().
BIND_LIST g_project;

}  // namespace

// The returned list belongs to this code: the next call empties it and may move it, so a caller
// that needs it longer has to copy it, and must not free it. A project without rows gives just the
// end record; nullptr means a failure.
bindinfo *dbbs_bindings(CVID project, int sorted) {
    const char *fn = "dbbs_bindings";
    if (g_bind_mtx == MTXID_BAD) g_bind_mtx = MTX_OPEN();
    if (g_bind_mtx == MTXID_BAD) return nullptr;
    if (g_project.recs == nullptr && !g_project.start(g_bind_mtx, 100)) return nullptr;
    // Resetting the count keeps the grown block, so later calls seldom need to allocate.
    g_project.count = 0;
    g_project.recs[0] = bindinfo{0, 0, 0, 0};
    if (!declare_once(
            fn, "bindings_qid", "bindings_c",
            "select has_bound_bs, has_parent, has_child, create_time \t\t\t\tfrom bind where has_asm "
            "= ?"))
        return nullptr;
    // A NULL id reads as -1, as in id lists: a 0 parent would end the list.
    int32_t v[4] = {0, 0, 0, 0};
    int ind[4] = {0, 0, 0, 0};
    sqlc_out out[4] = {sqlc_oint(&v[0], &ind[0]), sqlc_oint(&v[1], &ind[1]), sqlc_oint(&v[2], &ind[2]),
                       sqlc_oint(&v[3], &ind[3])};
    auto at = [&](int k) { return ind[k] < 0 ? -1 : v[k]; };
    sqlc_param in = pid(project);
    if (!each_row(fn, "bindings_c", &in, 1, out, 4, [&] {
            // The select gives site, parent, child, time, but a record starts with the parent. A
            // row (7, 3, 9, 50) becomes {3, 9, 7, 50}.
            return g_project.add({at(1), at(2), at(0), at(3)});
        }))
        return nullptr;
    // The sort is stable, so rows of one parent stay in the order they were fetched; a NULL
    // parent, read as -1, comes before the real ones.
    if (sorted)
        std::stable_sort(g_project.recs, g_project.recs + g_project.count,
                         [](const bindinfo &a, const bindinfo &b) { return a.parent < b.parent; });
    return g_project.recs;
}

// The result is a block of ctx that the caller owns. A parent without children gives a list with
// only the end record, while nullptr means a failure.
bindinfo *dbbs_cv_bindings(MTXID ctx, CVID project, CVID parent) {
    const char *fn = "dbbs_cv_bindings";
    need_ctx(ctx, __LINE__);
    BIND_LIST l;
    if (!l.start(ctx, 256)) return nullptr;
    BIND_COLS c;
    sqlc_param in[2] = {pid(project), pid(parent)};
    bool ok =
        declare_once(fn, "bindings_cv_qid", "bindings_cv_c",
                     "select has_bound_bs, has_child, create_time \t\t\t\tfrom bind where has_asm = ? and "
                     "has_parent = ?") &&
        each_row(fn, "bindings_cv_c", in, 2, c.out, 3, [&] {
            // The parent is not selected, since the where clause fixes it to the argument.
            return l.add({(int32_t)parent, c.id, c.site, c.t});
        });
    if (!ok) {
        mtx_free(ctx, l.recs);
        return nullptr;
    }
    return l.recs;
}

// ---- subtree collection ------------------------------------------------------

namespace {

// The process-wide collection list, in the context of the call that
// allocated it; forgotten once that context has closed. The index finds a
// site's record at once, so that collecting stays linear.
struct COLLECTION {
    BIND_LIST list;
    // Serial of the context that holds the list, compared before the list is used so that a block
    // of a closed context is not touched.
    uint64_t serial = 0;
    std::unordered_map<int32_t, int32_t> child_at;  // site -> child
    bool ready(MTXID ctx) {
        // While the list's context is open the list stays there, even if this call passes another
        // ctx; ctx counts only when a new list has to be started.
        if (list.recs != nullptr && mtx_serial(list.ctx) == serial) return true;
        child_at.clear();
        if (!list.start(ctx, 256)) {
            list = BIND_LIST{};
            return false;
        }
        serial = mtx_serial(ctx);
        return true;
    }
    // Lets go of the block without freeing it, because a caller may still hold it as the result of
    // dbbs_fetch_cv_bindings(). The next ready() then allocates in the ctx it is given.
    void empty() {
        list = BIND_LIST{};
        child_at.clear();
    }
};
COLLECTION g_coll;

}  // namespace

// Adds the rows below one parent to the collection and returns the children of the newly added
// rows only. Rows collected before are left out, and that is what makes the walk in
// dbbs_fetch_bindings_chd_r() end.
entid_list dbbs_fetch_bindings_chd(MTXID ctx, CVID project, CVID parent) {
    const char *fn = "dbbs_fetch_bindings_chd";
    need_ctx(ctx, __LINE__);
    if (!g_coll.ready(ctx)) return nullptr;
    if (!declare_once(
            fn, "cv_children_qid", "cv_children_c",
            "select has_bound_bs, has_child, create_time from bind where has_asm = ? and has_parent = "
            "?"))
        return nullptr;
    std::vector<entid> children;
    BIND_COLS c;
    sqlc_param in[2] = {pid(project), pid(parent)};
    bool inconsistent = false;
    bool ok = each_row(fn, "cv_children_c", in, 2, c.out, 3, [&] {
        auto it = g_coll.child_at.find(c.v(0));
        if (it != g_coll.child_at.end()) {
            // A site holds one child. With site 7 already mapped to child 9, another row 7 -> 9 is
            // skipped, but 7 -> 12 stops the fetch.
            if (it->second == c.v(1)) return true;  // collected before
            inconsistent = true;
            return false;
        }
        if (!g_coll.list.add({(int32_t)parent, c.v(1), c.v(0), c.v(2)})) return false;
        // Indexed only after the add succeeded, so that the index does not name a row that the
        // list lacks.
        g_coll.child_at.emplace(c.v(0), c.v(1));
        children.push_back(c.v(1));
        return true;
    });
    // The message waits until each_row() has closed the cursor. Rows added before the stop stay in
    // the collection.
    if (inconsistent) EMI(2, EMI_DB_BIND_INCONSISTENT);
    if (!ok) return nullptr;
    return dbad_make_entids(children.data(), children.size(), ctx);
}

int dbbs_fetch_bindings_chd_r(MTXID ctx, CVID project, CVID parent) {
    // Depth first without recursion: each child's subtree after all children
    // of its parent. A row is collected once, so a loop in the rows ends.
    struct FRAME {
        entid_list children;
        size_t next;
    };
    std::vector<FRAME> stack;
    entid_list top = dbbs_fetch_bindings_chd(ctx, project, parent);
    if (top == nullptr) return 0;
    stack.push_back({top, 0});
    while (!stack.empty()) {
        // f refers into the vector and is invalid after the push_back below, so next is advanced
        // before that.
        FRAME &f = stack.back();
        entid child = f.children[f.next];
        // The id 0 ends a child list. A member without children has an empty list, so its frame is
        // dropped in the next round. With 1 -> 2, 3 and 2 -> 4, the rows of 1 are collected first,
        // then those of 2, 4 and 3 in turn.
        if (child == 0) {
            mtx_free(ctx, f.children);
            stack.pop_back();
            continue;
        }
        f.next++;
        entid_list below = dbbs_fetch_bindings_chd(ctx, project, (CVID)child);
        if (below == nullptr) {
            // Frees the child lists still on the stack; the rows collected so far remain in
            // g_coll.
            for (FRAME &g : stack) mtx_free(ctx, g.children);
            return 0;
        }
        stack.push_back({below, 0});
    }
    return 1;
}

// Collects the rows in which child itself is bound, to complete the subtree gathered by the child
// walk.
int dbbs_fetch_bindings_par(MTXID ctx, CVID project, CVID child) {
    const char *fn = "dbbs_fetch_bindings_par";
    need_ctx(ctx, __LINE__);
    if (!g_coll.ready(ctx)) return 0;
    if (!declare_once(
            fn, "cv_parent_qid", "cv_parent_c",
            "select has_bound_bs, has_parent, create_time from bind where has_asm = ? and has_child = "
            "?"))
        return 0;
    BIND_COLS c;
    sqlc_param in[2] = {pid(project), pid(child)};
    return each_row(fn, "cv_parent_c", in, 2, c.out, 3,
                    [&] {
                        // Indexing the site lets a later child fetch recognize this row and skip
                        // it.
                        g_coll.child_at.emplace(c.v(0), (int32_t)child);
                        return g_coll.list.add({c.v(1), (int32_t)child, c.v(0), c.v(2)});
                    })
               ? 1
               : 0;
}

bindinfo *dbbs_fetch_cv_bindings(MTXID ctx, CVID project, CVID member) {
    need_ctx(ctx, __LINE__);
    // For the root the project's whole list is taken, without a walk. Member 0 does not take this
    // branch, whatever dbcv_asm_root() gives.
    if (member != 0 && dbcv_asm_root(project) == member) {
        // The project's own list, copied so that the result lives in ctx.
        bindinfo *all = dbbs_bindings(project, 0);
        if (all == nullptr) return nullptr;
        // g_project.count was just set by dbbs_bindings(); the + 1 copies the end record too.
        return (bindinfo *)mtx_copy(ctx, all, (g_project.count + 1) * (unsigned)sizeof(bindinfo));
    }
    // Must come before ready(): with the old list forgotten, the new one is allocated in ctx and
    // holds only this member's rows.
    g_coll.empty();
    if (!g_coll.ready(ctx)) return nullptr;
    if (!dbbs_fetch_bindings_chd_r(ctx, project, member) || !dbbs_fetch_bindings_par(ctx, project, member))
        return nullptr;
    // The collection still refers to this block, so a direct call of the collecting functions can
    // append to it or move it until the next emptying.
    return g_coll.list.recs;
}

// ---- times -------------------------------------------------------------------

namespace {

// One time column of the row at (project, site): 100 no row, 0 a value (ind
// -1 for NULL), or the failed statement's code (reported under fn).
long read_time(const char *fn, const char *name, const char *text, BSID bsid, CVID project, int32_t *v,
               int *ind) {
    *v = 0;
    *ind = 0;
    sqlc_param in[2] = {pid(project), pid(bsid)};
    sqlc_out o = sqlc_oint(v, ind);
    long rc = dbs_run_once(name, text, in, 2, &o, 1);
    if (rc < 0) dbad_fatalerr(fn);
    return rc;
}

// The sync or wa time: -1 with a message for no row or NULL.
int32_t read_kept_time(const char *fn, const char *name, const char *text, int null_msg, BSID bsid,
                       CVID project) {
    int32_t v;
    int ind;
    long rc = read_time(fn, name, text, bsid, project, &v, &ind);
    // read_time() has already reported the failure, so no second message is given.
    if (rc < 0) return -1;
    if (rc == 100) {
        EMI(2, EMI_DB_BIND_NOT_FOUND);
        return -1;
    }
    if (ind < 0) {
        EMI(2, null_msg);
        return -1;
    }
    return v;
}

// Unlike the writers above, it does not ask dbt_need_write(), so a time can also be set outside a
// transaction; inside one, the write is noted first.
int set_time(const char *fn, const char *name, const char *text, BSID bsid, CVID project, int32_t t) {
    sqlc_param in[3] = {sqlc_pint(t), pid(project), pid(bsid)};
    if (dbt_intransac()) dbt_note_write();
    return run(fn, name, text, in, 3);
}

}  // namespace

int32_t dbbs_get_bind_time(BSID bsid, CVID project) {
    int32_t v;
    int ind;
    long rc = read_time("dbbs_get_bind_time", "bs_g_bind_time_qid",
                        "select create_time from bind \t\t\twhere has_asm = ? and has_bound_bs = ?", bsid,
                        project, &v, &ind);
    // No row, NULL and a failed statement all give 0 here, whereas the sync and wa readers give -1
    // for them.
    return rc == 0 && ind >= 0 ? v : 0;
}

// A binding just made by dbbs_bind() gives 0, which differs from the -1 for no row or NULL.
int32_t dbbs_get_sync_time(BSID bsid, CVID project) {
    return read_kept_time("dbbs_get_sync_time", "bs_g_sync_time_qid",
                          "select sync_time from bind \t\t\twhere has_asm = ? and has_bound_bs = ?",
                          EMI_DB_BIND_SYNC_TIME_INDEX, bsid, project);
}

int32_t dbbs_get_wa_time(BSID bsid, CVID project) {
    return read_kept_time("dbbs_get_wa_time", "bs_g_wa_time_qid",
                          "select wa_time from bind where has_asm = ? and has_bound_bs = ?",
                          EMI_DB_BIND_WA_TIME_INDEX, bsid, project);
}

int dbbs_set_bind_time(BSID bsid, CVID project, int32_t t) {
    return set_time("dbbs_set_bind_time", "bs_s_bind_time_qid",
                    "update bind set create_time = ? \t\t\twhere has_asm = ? and has_bound_bs = ?", bsid,
                    project, t);
}

int dbbs_set_sync_time(BSID bsid, CVID project, int32_t t) {
    return set_time("dbbs_set_sync_time", "bs_s_sync_time_qid",
                    "update bind set sync_time = ? \t\t\twhere has_asm = ? and has_bound_bs = ?", bsid,
                    project, t);
}

int dbbs_set_wa_time(BSID bsid, CVID project, int32_t t) {
    return set_time("dbbs_set_wa_time", "bs_s_wa_time_qid",
                    "update bind set wa_time = ? \t\t\twhere has_asm = ? and has_bound_bs = ?", bsid, project,
                    t);
}

// ---- binding sites by descriptor pattern -------------------------------------

namespace {

char *g_ui_text = nullptr;  // block of dbbs_mtx() reused by every query

}  // namespace

// Returns the ids of the sites whose descriptor matches. After a failure in the middle, the ids
// gathered until then are returned, so a short list does not prove that the search was complete.
entid_list dbbs_query_bsites(MTXID ctx, const char *pattern) {
    const char *fn = "dbbs_query_bsites";
    need_ctx(ctx, __LINE__);
    std::vector<entid> ids;
    auto done = [&] { return dbad_make_entids(ids.data(), ids.size(), ctx); };
    if (pattern == nullptr || dbbs_mtx() == MTXID_BAD) return done();
    if (!declare_once(
            fn, "bs_qid", "bs_c",
            "select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info "
            "matches ?"))
        return done();
    int32_t id = 0, owner = 0, type = 0, next = 0;
    char tag[DBBS_TAG_SIZE], info[DBBS_INFO_SIZE];
    std::string ui;
    int ind[7] = {0};
    sqlc_out out[7] = {
        sqlc_oint(&id, &ind[0]),  sqlc_ostr(tag, sizeof tag, &ind[1]), sqlc_ostr(info, sizeof info, &ind[2]),
        sqlc_oblob(&ui, &ind[3]), sqlc_oint(&owner, &ind[4]),          sqlc_oint(&type, &ind[5]),
        sqlc_oint(&next, &ind[6])};
    sqlc_param in = sqlc_pstr(pattern);
    each_row(fn, "bs_c", &in, 1, out, 7, [&] {
        // A negative indicator means NULL and a positive one a text that was cut. The tag may be
        // NULL but not cut, and ui_info may be NULL; a gap in the other columns ends the whole
        // search at this row.
        if (ind[0] < 0 || ind[2] < 0 || ind[4] < 0 || ind[5] < 0 || ind[6] < 0 || ind[1] > 0 || ind[2] > 0) {
            std::string s = std::to_string(ind[0] < 0 ? -1 : id);
            EMI(2, EMI_DB_BIND_BAD_BSITE, s.c_str());
            return false;
        }
        if (ind[1] < 0) tag[0] = '\0';
        char *text = dbad_blob_to_string(&ui, ind[3], g_ui_text, dbbs_mtx());
        if (text == nullptr) return false;
        // The conversion may have moved the block, so the new address is kept for the next row.
        g_ui_text = text;
        ids.push_back(id);
        // A record already in the cache is left alone, so a site does not take a second slot. The
        // insert's result is not needed, as the id is already in the list.
        if (dbbs_cache_lookup((BSID)id, 0) == nullptr)
            dbbs_cache_insert((BSID)id, tag, info, text, (CVID)owner, (CVID)type, next);
        return true;
    });
    return done();
}

entid_list dbbs_identify_patn(const char *first, const char *second, const char *third, MTXID ctx) {
    need_ctx(ctx, __LINE__);
    auto part = [](const char *p) { return p != nullptr && *p != '\0' ? std::string(p) : std::string("*"); };
    std::string pattern = part(first) + "/" + part(second) + "/" + part(third);
    if (pattern.size() > DBBS_PATTERN_MAX) {
        std::string len = std::to_string(pattern.size()), max = std::to_string((int)DBBS_PATTERN_MAX);
        EMI(2, EMI_DB_BIND_PATTERN_TOO_LONG, len.c_str(), max.c_str());
        return dbad_empty_entids(ctx);
    }
    return dbbs_query_bsites(ctx, pattern.c_str());
}

entid_list dbbs_bsites_by_cvtype(const char *cvtype) {
    static MTXID ctx = MTXID_BAD;
    // Closing the context of the previous call frees its list, so a result is valid only until the
    // next call.
    if (ctx != MTXID_BAD) mtx_close(ctx);
    ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return nullptr;
    return dbbs_identify_patn("", cvtype, "", ctx);
}
