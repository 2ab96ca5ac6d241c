// The client layer against raw sqlite3 and libpq calls doing the same
// prepared inserts, selects and single-row transactions in one process, on
// a SQLite file and on a private PostgreSQL cluster. Prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "sqlc.h"
#include "support/sqlc_db.h"

namespace {

using testsupport::SqlcBackend;
using testsupport::SqlcDb;

// Index 0 is the SQLite database and 1 the PostgreSQL one. The pointers refer to locals of main,
// which must set both before any benchmark runs.
SqlcDb *dbs[2];
// Shared by the layer and raw inserts on both backends and never reset, because b has a unique
// index on name. It is incremented before use, so filling the SQLite table takes n1 to n1000 and
// the PostgreSQL table goes on from n1001.
int64_t next_name = 0;

SqlcDb &db_of(SqlcBackend b) {
    return *dbs[b == SqlcBackend::postgres];
}

// A connection already on the wanted backend is reused together with its prepared statements, so
// repeated calls of a benchmark do not pay for connecting. A change of backend connects and
// prepares again.
bool layer_connect(SqlcBackend b) {
    if (sqlc_connected() && sqlc_backend() == (b == SqlcBackend::postgres ? SQLC_POSTGRES : SQLC_SQLITE))
        return true;
    if (db_of(b).connect(5000) != 0) return false;
    return sqlc_prepare("ins_qid", "insert into b (name, num) values (?, ?)") == 0 &&
           sqlc_prepare("sel_qid", "select name, num from b where id = ?") == 0;
}

// ---- through the layer ---------------------------------------------------

int layer_insert() {
    std::string name = "n" + std::to_string(++next_name);
    sqlc_param in[] = {sqlc_pstr(name.c_str()), sqlc_pint(next_name)};
    return sqlc_execute("ins_qid", in, 2);
}

// With in_tx a single transaction spans all iterations, and its begin and commit lie outside the
// timed loop, so the figure is the bare cost of an insert.
void layer_inserts(benchmark::State &st, SqlcBackend b, bool in_tx) {
    if (!layer_connect(b)) return st.SkipWithError(sqlc_ca.errtext);
    if (in_tx) sqlc_begin();
    for (auto _ : st)
        if (layer_insert() != 0) return st.SkipWithError(sqlc_ca.errtext);
    if (in_tx) sqlc_commit();
}

void layer_selects(benchmark::State &st, SqlcBackend b) {
    if (!layer_connect(b)) return st.SkipWithError(sqlc_ca.errtext);
    char name[48];
    int32_t num;
    sqlc_out o[] = {sqlc_ostr(name, sizeof name), sqlc_oint(&num)};
    int64_t id = 10001;
    for (auto _ : st) {
        // Cycles through the 1000 rows that make_table inserted: 10001 % 1000 + 10001 gives 10002,
        // 10999 gives 11000, and 11000 wraps to 10001.
        sqlc_param in[] = {sqlc_pint(id++ % 1000 + 10001)};
        if (sqlc_select1("sel_qid", in, 1, o, 2) != 0) return st.SkipWithError(sqlc_ca.errtext);
    }
}

// Begin and commit are inside the loop here, so each iteration pays for a whole transaction. The
// first call that fails ends the benchmark.
void layer_tx(benchmark::State &st, SqlcBackend b) {
    if (!layer_connect(b)) return st.SkipWithError(sqlc_ca.errtext);
    for (auto _ : st)
        if (sqlc_begin() != 0 || layer_insert() != 0 || sqlc_commit() != 0)
            return st.SkipWithError(sqlc_ca.errtext);
}

// ---- raw sqlite3 -----------------------------------------------------------

struct RawLite {
    sqlite3 *db = nullptr;
    sqlite3_stmt *ins = nullptr, *sel = nullptr;
    // Connects and prepares on the first call only; later calls reuse the handle and both
    // statements. The open flags lack SQLITE_OPEN_CREATE, so the file must already exist, which
    // main ensures by making the tables first.
    bool open() {
        if (db) return true;
        if (sqlite3_open_v2(db_of(SqlcBackend::sqlite).path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr))
            return false;
        // Waits up to 5 seconds for a lock held by another connection to the same file, such as
        // the layer's, before giving up with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        return sqlite3_prepare_v3(db, "insert into b (name, num) values (?, ?)", -1,
                                  SQLITE_PREPARE_PERSISTENT, &ins, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v3(db, "select name, num from b where id = ?", -1, SQLITE_PREPARE_PERSISTENT,
                                  &sel, nullptr) == SQLITE_OK;
    }
    bool insert() {
        std::string name = "n" + std::to_string(++next_name);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so name has to live until
        // the step is done. The binding outlasts this function, hence every execution must bind
        // afresh first.
        sqlite3_bind_text(ins, 1, name.data(), (int)name.size(), SQLITE_STATIC);
        sqlite3_bind_int64(ins, 2, next_name);
        bool ok = sqlite3_step(ins) == SQLITE_DONE;
        // Fetches the new row's id, as the libpq insert does with "returning id"; DoNotOptimize
        // keeps the compiler from dropping the unused value.
        benchmark::DoNotOptimize(sqlite3_last_insert_rowid(db));
        // The statement must be reset before it can be bound again. This also happens after a
        // failed step, and sqlite3_errmsg still describes that failure for the caller.
        sqlite3_reset(ins);
        return ok;
    }
} lite;

void raw_lite_inserts(benchmark::State &st, bool in_tx) {
    if (!lite.open()) return st.SkipWithError("sqlite open");
    // IMMEDIATE takes the write lock at once instead of at the first insert. As in layer_inserts,
    // the transaction's start and end are not timed.
    if (in_tx) sqlite3_exec(lite.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (auto _ : st)
        if (!lite.insert()) return st.SkipWithError(sqlite3_errmsg(lite.db));
    if (in_tx) sqlite3_exec(lite.db, "COMMIT", nullptr, nullptr, nullptr);
}

void raw_lite_selects(benchmark::State &st) {
    if (!lite.open()) return st.SkipWithError("sqlite open");
    char name[48];
    int64_t id = 10001;
    for (auto _ : st) {
        sqlite3_bind_int64(lite.sel, 1, id++ % 1000 + 10001);
        if (sqlite3_step(lite.sel) != SQLITE_ROW) return st.SkipWithError(sqlite3_errmsg(lite.db));
        // The column's text is valid only until the next step or reset, so it is copied before the
        // check for a second row.
        snprintf(name, sizeof name, "%s", (const char *)sqlite3_column_text(lite.sel, 0));
        benchmark::DoNotOptimize(sqlite3_column_int64(lite.sel, 1));
        bool more = sqlite3_step(lite.sel) == SQLITE_ROW;  // a singleton checks for a second row
        benchmark::DoNotOptimize(more);
        // Ends the read and makes the statement ready for the next iteration's bind.
        sqlite3_reset(lite.sel);
    }
}

void raw_lite_tx(benchmark::State &st) {
    if (!lite.open()) return st.SkipWithError("sqlite open");
    for (auto _ : st) {
        sqlite3_exec(lite.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (!lite.insert()) return st.SkipWithError(sqlite3_errmsg(lite.db));
        sqlite3_exec(lite.db, "COMMIT", nullptr, nullptr, nullptr);
    }
}

// ---- raw libpq -------------------------------------------------------------

struct RawPg {
    PGconn *c = nullptr;
    bool open() {
        if (c) return true;
        c = db_of(SqlcBackend::postgres).connect_pg(db_of(SqlcBackend::postgres).dbname);
        if (!c) return false;
        // With no parameter types given, the server infers them from the columns of b. The
        // prepared statements belong to this connection, which stays open for all raw benchmarks.
        PQclear(PQprepare(c, "ins", "insert into b (name, num) values ($1, $2) returning id", 0, nullptr));
        PQclear(PQprepare(c, "sel", "select name, num from b where id = $1", 0, nullptr));
        return true;
    }
    // Takes ownership of r and frees it, so callers must read what they need beforehand. BEGIN and
    // COMMIT yield PGRES_COMMAND_OK, while the insert yields PGRES_TUPLES_OK because of its
    // returning clause.
    bool ok(PGresult *r) {
        bool good = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        return good;
    }
    bool insert() {
        std::string name = "n" + std::to_string(++next_name), num = std::to_string(next_name);
        const char *v[] = {name.c_str(), num.c_str()};
        // Null lengths and formats mean text parameters, and the final 0 asks for text results,
        // which is why num is passed as a string and the id goes through atol.
        PGresult *r = PQexecPrepared(c, "ins", 2, v, nullptr, nullptr, 0);
        // A failed insert has no rows, so the count is checked before the value is read.
        if (PQntuples(r) == 1) benchmark::DoNotOptimize(atol(PQgetvalue(r, 0, 0)));
        return ok(r);
    }
} pg;

void raw_pg_inserts(benchmark::State &st, bool in_tx) {
    if (!pg.open()) return st.SkipWithError("libpq connect");
    if (in_tx) pg.ok(PQexec(pg.c, "BEGIN"));
    for (auto _ : st)
        if (!pg.insert()) return st.SkipWithError(PQerrorMessage(pg.c));
    if (in_tx) pg.ok(PQexec(pg.c, "COMMIT"));
}

void raw_pg_selects(benchmark::State &st) {
    if (!pg.open()) return st.SkipWithError("libpq connect");
    char name[48];
    int64_t id = 10001;
    for (auto _ : st) {
        std::string key = std::to_string(id++ % 1000 + 10001);
        const char *v[] = {key.c_str()};
        PGresult *r = PQexecPrepared(pg.c, "sel", 1, v, nullptr, nullptr, 0);
        // The comma expression frees the result before leaving the function.
        if (PQntuples(r) != 1) return PQclear(r), st.SkipWithError("select");
        snprintf(name, sizeof name, "%s", PQgetvalue(r, 0, 0));
        benchmark::DoNotOptimize(atol(PQgetvalue(r, 0, 1)));
        PQclear(r);
    }
}

void raw_pg_tx(benchmark::State &st) {
    if (!pg.open()) return st.SkipWithError("libpq connect");
    for (auto _ : st)
        if (!pg.ok(PQexec(pg.c, "BEGIN")) || !pg.insert() || !pg.ok(PQexec(pg.c, "COMMIT")))
            return st.SkipWithError(PQerrorMessage(pg.c));
}

const SqlcBackend LITE = SqlcBackend::sqlite, PG = SqlcBackend::postgres;

// The function names matter: main rebuilds them from a prefix and the suffix "sqlite" or "pg" to
// pair each layer benchmark with its raw counterpart.
void BM_LayerInsertTx_sqlite(benchmark::State &st) {
    layer_inserts(st, LITE, true);
}
void BM_RawInsertTx_sqlite(benchmark::State &st) {
    raw_lite_inserts(st, true);
}
void BM_LayerSelect_sqlite(benchmark::State &st) {
    layer_selects(st, LITE);
}
void BM_RawSelect_sqlite(benchmark::State &st) {
    raw_lite_selects(st);
}
void BM_LayerTx_sqlite(benchmark::State &st) {
    layer_tx(st, LITE);
}
void BM_RawTx_sqlite(benchmark::State &st) {
    raw_lite_tx(st);
}
void BM_LayerInsert_pg(benchmark::State &st) {
    layer_inserts(st, PG, false);
}
void BM_RawInsert_pg(benchmark::State &st) {
    raw_pg_inserts(st, false);
}
void BM_LayerInsertTx_pg(benchmark::State &st) {
    layer_inserts(st, PG, true);
}
void BM_RawInsertTx_pg(benchmark::State &st) {
    raw_pg_inserts(st, true);
}
void BM_LayerSelect_pg(benchmark::State &st) {
    layer_selects(st, PG);
}
void BM_RawSelect_pg(benchmark::State &st) {
    raw_pg_selects(st);
}
void BM_LayerTx_pg(benchmark::State &st) {
    layer_tx(st, PG);
}
void BM_RawTx_pg(benchmark::State &st) {
    raw_pg_tx(st);
}
BENCHMARK(BM_LayerInsertTx_sqlite);
BENCHMARK(BM_RawInsertTx_sqlite);
BENCHMARK(BM_LayerSelect_sqlite);
BENCHMARK(BM_RawSelect_sqlite);
// A fixed count makes both sides commit equally often. It also appends "/iterations:10000" to the
// reported name, which main has to repeat when it looks up the ratio.
BENCHMARK(BM_LayerTx_sqlite)->Iterations(10000);
BENCHMARK(BM_RawTx_sqlite)->Iterations(10000);
BENCHMARK(BM_LayerInsert_pg);
BENCHMARK(BM_RawInsert_pg);
BENCHMARK(BM_LayerInsertTx_pg);
BENCHMARK(BM_RawInsertTx_pg);
BENCHMARK(BM_LayerSelect_pg);
BENCHMARK(BM_RawSelect_pg);
BENCHMARK(BM_LayerTx_pg)->Iterations(10000);
BENCHMARK(BM_RawTx_pg)->Iterations(10000);

// Keeps each benchmark's time per iteration for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    // Skips failed runs and aggregates other than the median. Medians are stored under the name
    // with "_median" appended; plain repetitions share one name, so the last one stays. The usual
    // console table is still printed.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred &&
                (r.run_type == Run::RT_Iteration ? r.iterations > 0 : r.aggregate_name == "median"))
                ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// With --benchmark_repetitions the medians are compared.
void ratio(RatioReporter &rep, const char *what, std::string a, std::string b) {
    if (rep.ns.count(a + "_median") && rep.ns.count(b + "_median")) a += "_median", b += "_median";
    // A benchmark that was filtered out or failed has no entry, and its ratio is silently omitted.
    // Testing count first keeps operator[] from adding empty entries.
    if (!rep.ns.count(a) || !rep.ns.count(b) || rep.ns[b] == 0) return;
    // Above 1 the layer is slower: 1200 ns against 1000 ns prints 1.20.
    printf("ratio %-40s %s / %s = %.2f\n", what, a.c_str(), b.c_str(), rep.ns[a] / rep.ns[b]);
}

// The table both sides write, on one backend.
bool make_table(SqlcDb &d) {
    if (d.connect(5000) != 0) return false;
    bool pgb = d.backend == PG;
    // Ids start at 10001 on both backends, the range the select benchmarks count on.
    const char *ddl =
        pgb ? "create table b (id integer generated by default as identity (start with 10001) primary key,"
              " name varchar(40), num integer)"
            : "create table b (id integer primary key autoincrement, name varchar(40), num integer)";
    if (sqlc_exec_immediate(ddl) != 0) return false;
    // SQLite creates sqlite_sequence along with the first autoincrement table, so this must follow
    // the create table. A stored seq of 10000 makes 10001 the next id.
    if (!pgb && sqlc_exec_immediate("insert into sqlite_sequence (name, seq) values ('b', 10000)") != 0)
        return false;
    if (sqlc_exec_immediate("create unique index b_name on b (name)") != 0) return false;
    sqlc_prepare("ins_qid", "insert into b (name, num) values (?, ?)");
    // These rows get the ids 10001 to 11000. A change of the count must be matched in the modulus
    // of the three select benchmarks.
    for (int i = 0; i < 1000; i++)
        if (layer_insert() != 0) return false;
    // Closing here makes the first layer benchmark connect through layer_connect, which prepares
    // the select as well; only the insert was prepared above.
    sqlc_close_database();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Removes the --benchmark_ flags it recognises from argv before the databases are set up.
    benchmark::Initialize(&argc, argv);
    SqlcDb lite_db, pg_db;
    dbs[0] = &lite_db;
    dbs[1] = &pg_db;
    if (!lite_db.make(LITE, "bench") || !make_table(lite_db)) {
        fprintf(stderr, "sqlite: %s %s\n", lite_db.error.c_str(), sqlc_ca.errtext);
        return 1;
    }
    if (!pg_db.make(PG, "bench") || !make_table(pg_db)) {
        fprintf(stderr, "postgres: %s %s\n", pg_db.error.c_str(), sqlc_ca.errtext);
        return 1;
    }
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Closes the layer's connection while the database objects it was opened from still exist.
    sqlc_close_database();
    for (const char *b : {"sqlite", "pg"}) {
        std::string s = b;
        ratio(rep, ("insert in a transaction, " + s).c_str(), "BM_LayerInsertTx_" + s, "BM_RawInsertTx_" + s);
        // SQLite has no autocommit insert benchmarks, so this prints a line for PostgreSQL only.
        ratio(rep, ("insert, autocommit, " + s).c_str(), "BM_LayerInsert_" + s, "BM_RawInsert_" + s);
        ratio(rep, ("singleton select, " + s).c_str(), "BM_LayerSelect_" + s, "BM_RawSelect_" + s);
        ratio(rep, ("single-row transaction, " + s).c_str(), "BM_LayerTx_" + s + "/iterations:10000",
              "BM_RawTx_" + s + "/iterations:10000");
    }
    benchmark::Shutdown();
    return 0;
}
