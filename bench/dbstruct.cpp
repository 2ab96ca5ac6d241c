// Structure walks against the same statements run raw through the client
// layer, on SQLite and on a private PostgreSQL cluster, in one run:
//   - dbbs_fetch_cv_bindings of a member whose subtree holds N bindings
//     (N/100 directories of 99 files) against a breadth walk opening the
//     same two cursors per member;
//   - dbre_all_successors over a chain of N versions against a breadth walk
//     running the same query per id with a hash set.
//   bench_dbstruct [--rounds R]
// Prints times at 10k and 100k and the ratios layer/raw (goal under 1.25)
// and 100k/10k (goal at most 11).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_db.h"
#include "dbbs.h"
#include "dbre.h"
#include "dbu.h"
#include "mtx.h"
#include "plat/prod.h"
#include "sqlc.h"
#include "support/sqlc_db.h"
#include "testhooks.h"

namespace {

using benchdb::exec;
using benchdb::measure;
using benchdb::Pair;
using testsupport::SqlcBackend;

// Project q: root 2 at the project's site, member 3 below it, then n/100
// directories below the member and 99 files in each.
bool make_project(int q, int n) {
    int dirs = n / 100, files = n - dirs - 2;
    std::string ins =
        "insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, wa_time) ";
    return exec(ins + "values (" + std::to_string(q) + ", 1, " + std::to_string(q) + ", 2, 1, 0, 0)") &&
           exec(ins + "values (" + std::to_string(q) + ", 2, 2, 3, 1, 0, 0)") &&
           exec(ins + "with recursive s(i) as (select 0 union all select i + 1 from s where i < " +
                std::to_string(dirs - 1) + ") select " + std::to_string(q) +
                ", 200000 + i, 3, 100000 + i, 1, 0, 0 from s") &&
           exec(ins + "with recursive s(i) as (select 0 union all select i + 1 from s where i < " +
                std::to_string(files - 1) + ") select " + std::to_string(q) + ", 2000000 + i, 100000 + i % " +
                std::to_string(dirs) + ", 1000000 + i, 1, 0, 0 from s");
}

// A chain of n successor rows from start.
bool make_chain(int start, int n) {
    return exec(
        "insert into relate (name, from_cv, to_cv, create_time) with recursive s(i) as (select 0 union "
        "all select i + 1 from s where i < " +
        std::to_string(n - 2) + ") select 'successor', " + std::to_string(start) + " + i, " +
        std::to_string(start) + " + i + 1, 1 from s");
}

// The collection walk with the layer's own statements, prepared once.
long raw_bindings(int q, int member) {
    if (!sqlc_prepared("raw_chd")) {
        sqlc_prepare("raw_chd",
                     "select has_bound_bs, has_child, create_time from bind where has_asm = ? and "
                     "has_parent = ?");
        sqlc_declare("raw_chd_c", "raw_chd");
        sqlc_prepare("raw_par",
                     "select has_bound_bs, has_parent, create_time from bind where has_asm = ? and "
                     "has_child = ?");
        sqlc_declare("raw_par_c", "raw_par");
    }
    std::vector<bindinfo> out;
    std::vector<int32_t> queue = {member};
    int32_t site, id, t;
    sqlc_out o[3] = {sqlc_oint(&site), sqlc_oint(&id), sqlc_oint(&t)};
    for (size_t k = 0; k < queue.size(); k++) {
        sqlc_param in[2] = {sqlc_pint(q), sqlc_pint(queue[k])};
        sqlc_open("raw_chd_c", in, 2);
        while (sqlc_fetch("raw_chd_c", o, 3) == 0) {
            out.push_back({queue[k], id, site, t});
            queue.push_back(id);
        }
        sqlc_close("raw_chd_c");
    }
    sqlc_param in[2] = {sqlc_pint(q), sqlc_pint(member)};
    sqlc_open("raw_par_c", in, 2);
    while (sqlc_fetch("raw_par_c", o, 3) == 0) out.push_back({id, member, site, t});
    sqlc_close("raw_par_c");
    return (long)out.size();
}

long raw_successors(int start) {
    if (!sqlc_prepared("raw_succ")) {
        sqlc_prepare("raw_succ", "select distinct to_cv from relate where from_cv = ? and name = ?");
        sqlc_declare("raw_succ_c", "raw_succ");
    }
    std::vector<int32_t> list = {start};
    std::unordered_set<int32_t> seen = {start};
    int32_t v;
    sqlc_out o = sqlc_oint(&v);
    for (size_t k = 0; k < list.size(); k++) {
        sqlc_param in[2] = {sqlc_pint(list[k]), sqlc_pstr("successor")};
        sqlc_open("raw_succ_c", in, 2);
        while (sqlc_fetch("raw_succ_c", &o, 1) == 0)
            if (seen.insert(v).second) list.push_back(v);
        sqlc_close("raw_succ_c");
    }
    return (long)list.size();
}

long layer_bindings(int q, int member) {
    MTXID ctx = MTX_OPEN();
    long n = 0;
    for (bindinfo *b = dbbs_fetch_cv_bindings(ctx, (CVID)q, (CVID)member); b && b->parent; b++) n++;
    mtx_close(ctx);
    return n;
}

long layer_successors(int start) {
    MTXID ctx = MTX_OPEN();
    long n = 0;
    for (entid_list l = dbre_all_successors((CVID)start, ctx); l && *l; l++) n++;
    mtx_close(ctx);
    return n;
}

void report(const char *what, const char *backend, const Pair &small, const Pair &big) {
    printf(
        "%-12s %-6s 10k: layer %.3f s raw %.3f s ratio %.2f (rows %ld/%ld) | 100k: layer %.3f s raw %.3f s "
        "ratio %.2f (rows %ld/%ld) | 100k/10k layer %.2f\n",
        what, backend, small.layer, small.raw, small.layer / small.raw, small.rows_layer, small.rows_raw,
        big.layer, big.raw, big.layer / big.raw, big.rows_layer, big.rows_raw, big.layer / small.layer);
    fflush(stdout);
}

bool run(SqlcBackend b, int rounds) {
    testsupport::SqlcDb db;
    if (!benchdb::open_repository(db, b)) return false;
    const int small = 10000, big = 100000;
    if (!make_project(5001, small) || !make_project(5002, big) || !make_chain(3000000, small) ||
        !make_chain(4000000, big) || !exec("update statistics"))
        return false;
    const char *name = b == SqlcBackend::sqlite ? "sqlite" : "pg";
    Pair bs = measure(
        rounds, [] { return layer_bindings(5001, 3); }, [] { return raw_bindings(5001, 3); });
    Pair bb = measure(
        rounds, [] { return layer_bindings(5002, 3); }, [] { return raw_bindings(5002, 3); });
    report("bindings", name, bs, bb);
    Pair ss = measure(
        rounds, [] { return layer_successors(3000000); }, [] { return raw_successors(3000000); });
    Pair sb = measure(
        rounds, [] { return layer_successors(4000000); }, [] { return raw_successors(4000000); });
    report("successors", name, ss, sb);
    sqlc_close_database();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    return benchdb::run_both(argc, argv, 3, run);
}
