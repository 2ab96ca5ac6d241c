// Object versions, on SQLite and on a private PostgreSQL cluster, in one run:
//   - cached reads: dbcv_cache_lookup over a full ring of 512 entries
//     against std::unordered_map lookups of the same records (goal within 3);
//   - uncached reads: dbcv_fetch_cvinfo of 2000 rows against the same
//     singleton select run through the client layer (goal under 1.25);
//   - single-row updates: dbcv_set_owner of 2000 rows in one transaction
//     against the same update run through the client layer (goal under 1.25);
//   - a query listing 100k rows (the cache takes what fits) against one
//     listing 10k (goal at most 11).
//   bench_dbcv [--rounds R]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "bench_db.h"
#include "dbcv.h"
#include "dbs.h"
#include "dbt.h"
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

// n object versions of subsystem sub with ids from first on, in one statement.
bool make_rows(const char *sub, int first, int n) {
    return exec(
        "insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
        "cvtype, name, version, is_product, has_cvtype, has_model, has_super_type) with recursive s(i) as "
        "(select 0 union all select i + 1 from s where i < " +
        std::to_string(n - 1) + ") select " + std::to_string(first) + " + i, '93', 1, 1, 'bob', 0, 0, '" +
        sub + "', 'file', 'n' || i, '1', 0, 403, 100, 0 from s");
}

void report(const char *what, const char *backend, const Pair &p, const char *base) {
    printf("%-16s %-6s layer %.4f s  %s %.4f s  ratio %.2f\n", what, backend, p.layer, base, p.raw,
           p.layer / p.raw);
    fflush(stdout);
}

long sink = 0;

// Every object version of a subsystem through the name-part query.
long list_subsystem(const char *subsystem) {
    MTXID ctx = MTX_OPEN();
    std::string sub = subsystem;
    char t[] = "", n[] = "", v[] = "";
    long rows = 0;
    for (entid_list l = dbcv_query_by_parts(sub.data(), t, n, v, ctx); l && *l; l++) rows++;
    mtx_close(ctx);
    return rows;
}

bool run(SqlcBackend b, int rounds) {
    testsupport::SqlcDb db;
    if (!benchdb::open_repository(db, b)) return false;
    dbs_test_adopt("/repo/path");
    dbcv_cache_test_reset();
    free_cvinfoq_qid();
    if (dbcv_cache_init() != 1) return false;
    const int small = 10000, big = 100000, reads = 2000;
    if (!make_rows("SMALL", 100000, small) || !make_rows("BIG", 200000, big) || !exec("update statistics"))
        return false;
    const char *name = b == SqlcBackend::sqlite ? "sqlite" : "pg";

    // Cached reads.
    std::unordered_map<CVID, cvinfo> map;
    for (CVID id = 100000; id < 100000 + 512; id++) map[id] = *dbcv_fetch_cvinfo(id);
    Pair cached = measure(
        rounds,
        [&] {
            for (int r = 0; r < 1024; r++)
                for (CVID id = 100000; id < 100000 + 512; id++) sink += dbcv_cache_lookup(id, 0)->modify_time;
            return 1024L * 512;
        },
        [&] {
            for (int r = 0; r < 1024; r++)
                for (CVID id = 100000; id < 100000 + 512; id++) sink += map.find(id)->second.modify_time;
            return 1024L * 512;
        });
    report("cached read", name, cached, "unordered_map");

    // Uncached reads: the row statement of the layer, run through the client layer.
    const char *row_sql =
        "select status, create_time, modify_time, owner, is_asm, \t\t\tis_model, subsystem, cvtype, name, "
        "version, release, is_product, \t\t\thas_cvtype, has_model, has_super_type from compver where id = ?";
    sqlc_prepare("bench_row_qid", row_sql);
    Pair uncached = measure(
        rounds,
        [&] {
            for (CVID id = 101000; id < 101000 + reads; id++) {
                dbcv_cache_invalidate(id);
                sink += dbcv_fetch_cvinfo(id)->create_time;
            }
            return (long)reads;
        },
        [&] {
            char st[33], ow[33], su[49], ct[17], nm[156], ve[33];
            int32_t i[5];
            int64_t l[4];
            int ind[15];
            sqlc_out o[15] = {sqlc_ostr(st, sizeof st, &ind[0]), sqlc_oint(&i[0], &ind[1]),
                              sqlc_oint(&i[1], &ind[2]),         sqlc_ostr(ow, sizeof ow, &ind[3]),
                              sqlc_oint(&i[2], &ind[4]),         sqlc_oint(&i[3], &ind[5]),
                              sqlc_ostr(su, sizeof su, &ind[6]), sqlc_ostr(ct, sizeof ct, &ind[7]),
                              sqlc_ostr(nm, sizeof nm, &ind[8]), sqlc_ostr(ve, sizeof ve, &ind[9]),
                              sqlc_oint(&i[4], &ind[10]),        sqlc_oint8(&l[0], &ind[11]),
                              sqlc_oint8(&l[1], &ind[12]),       sqlc_oint8(&l[2], &ind[13]),
                              sqlc_oint8(&l[3], &ind[14])};
            for (CVID id = 101000; id < 101000 + reads; id++) {
                sqlc_param in = sqlc_pint(id);
                sqlc_select1("bench_row_qid", &in, 1, o, 15);
                sink += i[0];
            }
            return (long)reads;
        });
    report("uncached read", name, uncached, "client layer");

    // Single-row updates in one transaction each side.
    sqlc_prepare("bench_upd_qid", "update compver set owner = ? where id = ?");
    int flip = 0;
    Pair update = measure(
        rounds,
        [&] {
            int level = dbt_start();
            const char *who = flip++ % 2 ? "carol" : "dave";
            for (CVID id = 102000; id < 102000 + reads; id++) sink += dbcv_set_owner(id, who);
            dbt_commit(level);
            return (long)reads;
        },
        [&] {
            int level = dbt_start();
            const char *who = flip++ % 2 ? "carol" : "dave";
            for (CVID id = 103000; id < 103000 + reads; id++) {
                sqlc_param in[2] = {sqlc_pstr(who), sqlc_pint(id)};
                sqlc_execute("bench_upd_qid", in, 2);
                sink += 1;
            }
            dbt_commit(level);
            return (long)reads;
        });
    report("single-row update", name, update, "client layer");

    // Queries listing 10k and 100k rows.
    Pair sizes = measure(
        rounds, [] { return list_subsystem("BIG"); }, [] { return list_subsystem("SMALL"); });
    printf("%-16s %-6s 100k %.4f s  10k %.4f s  ratio %.2f\n", "query 100k/10k", name, sizes.layer, sizes.raw,
           sizes.layer / sizes.raw);
    fflush(stdout);
    dbs_close();
    sqlc_close_database();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int rc = benchdb::run_both(argc, argv, 3, run);
    printf("(sink %ld)\n", sink % 7);
    return rc;
}
