// Single-row transactions per second: N transactions of one prepared INSERT
// each, through the data-base layer (dbt_start, the client layer's EXECUTE,
// dbt_commit) against the same transactions issued raw through the backend's
// C API in the same process, on SQLite (WAL, a temporary folder) and on
// PostgreSQL (a private cluster made as for the tests).
//   bench_dbt_tx [--count N] [--rounds R]   (defaults 10000 in 5 rounds)
// Prints the median rates and the time ratio layer/raw (goal: under 1.25).
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbt.h"
#include "sqlc.h"
#ifndef ZEM_BIN_DIR
#define ZEM_BIN_DIR "bench"
#endif
#include "support/sqlc_db.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool sq_ok(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
}

double raw_sqlite(sqlite3 *db, int n) {
    sqlite3_busy_timeout(db, 5000);
    if (!sq_ok(db, "pragma journal_mode=wal") || !sq_ok(db, "create table if not exists traw ( x integer )"))
        return -1;
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "insert into traw ( x ) values ( ? )", -1, &ins, nullptr);
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        if (!sq_ok(db, "BEGIN IMMEDIATE")) return -1;
        sqlite3_bind_int(ins, 1, i);
        if (sqlite3_step(ins) != SQLITE_DONE) return -1;
        sqlite3_reset(ins);
        if (!sq_ok(db, "COMMIT")) return -1;
    }
    double s = secs_since(t0);
    sqlite3_finalize(ins);
    return n / s;
}

bool pq_ok(PGconn *c, PGresult *r) {
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) fprintf(stderr, "postgres: %s", PQerrorMessage(c));
    PQclear(r);
    return ok;
}

double raw_pg(PGconn *c, int n) {
    if (!pq_ok(c, PQexec(c, "create table if not exists traw ( x integer )")) ||
        !pq_ok(c, PQprepare(c, "ins", "insert into traw ( x ) values ( $1 )", 1, nullptr)))
        return -1;
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        std::string v = std::to_string(i);
        const char *vals[1] = {v.c_str()};
        if (!pq_ok(c, PQexec(c, "BEGIN")) ||
            !pq_ok(c, PQexecPrepared(c, "ins", 1, vals, nullptr, nullptr, 0)) ||
            !pq_ok(c, PQexec(c, "COMMIT")))
            return -1;
    }
    return n / secs_since(t0);
}

double layer(testsupport::SqlcDb &db, int n) {
    if (db.connect(5000) != 0) {
        fprintf(stderr, "layer: cannot connect (%ld: %s)\n", sqlc_ca.sqlcode, sqlc_ca.errtext);
        return -1;
    }
    if (sqlc_exec_immediate("create table if not exists tlay ( x integer )") != 0 ||
        sqlc_prepare("ins_qid", "insert into tlay ( x ) values ( ? )") != 0)
        return -1;
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        sqlc_param p = sqlc_pint(i);
        if (dbt_start() != 1 || sqlc_execute("ins_qid", &p, 1) != 0 || dbt_commit(1) != 1) {
            fprintf(stderr, "layer: transaction %d failed (%ld)\n", i, sqlc_ca.sqlcode);
            return -1;
        }
    }
    double s = secs_since(t0);
    sqlc_close_database();
    return n / s;
}

void report(const char *backend, double raw, double lay) {
    if (raw <= 0 || lay <= 0) {
        printf("%-10s failed\n", backend);
        return;
    }
    printf("%-10s raw %9.0f tx/s   layer %9.0f tx/s   time ratio layer/raw %.3f\n", backend, raw, lay,
           raw / lay);
}

// Both runs on one fresh data base of the backend, in rounds that alternate
// raw and layer so that a busy machine slows both alike; medians reported.
void run(testsupport::SqlcBackend b, int n, int rounds) {
    const char *label = testsupport::sqlc_backend_label(b);
    testsupport::SqlcDb db;
    if (!db.make(b)) {
        printf("%-8s no data base: %s\n", label, db.error.c_str());
        return;
    }
    std::vector<double> raws, lays;
    for (int i = 0; i < rounds; i++) {
        testsupport::SecondConn raw;
        if (!db.second(&raw)) return;
        raws.push_back(b == testsupport::SqlcBackend::sqlite ? raw_sqlite(raw.lite, n / rounds)
                                                             : raw_pg(raw.pg, n / rounds));
        raw.close();
        lays.push_back(layer(db, n / rounds));
    }
    std::sort(raws.begin(), raws.end());
    std::sort(lays.begin(), lays.end());
    report(label, raws[raws.size() / 2], lays[lays.size() / 2]);
}

}  // namespace

int main(int argc, char **argv) {
    int n = 10000, rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--count") n = atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--rounds") rounds = atoi(argv[i + 1]);
    }
    if (rounds < 1 || n < rounds) return 2;
    run(testsupport::SqlcBackend::sqlite, n, rounds);
    run(testsupport::SqlcBackend::postgres, n, rounds);
    return 0;
}
