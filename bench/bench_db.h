// Shared by the data-base benchmarks: timing, one-shot statements, the best
// of alternating rounds, the --rounds argument and ZEM_HOME at the source
// tree (where the seed files are, as an installation has them).
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbu.h"
#include "plat/prod.h"
#include "sqlc.h"
#include "support/sqlc_db.h"
#include "testhooks.h"

namespace benchdb {

using Clock = std::chrono::steady_clock;

inline double secs_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline bool exec(const std::string &text) {
    if (sqlc_exec_immediate(text.c_str()) == 0) return true;
    fprintf(stderr, "%s: %s\n", text.c_str(), sqlc_ca.errtext);
    return false;
}

// Best times of both sides and the rows each answered last.
struct Pair {
    double layer = 1e9, raw = 1e9;
    long rows_layer = 0, rows_raw = 0;
};

template <typename L, typename R>
Pair measure(int rounds, L layer, R raw) {
    Pair p;
    for (int r = 0; r < rounds; r++) {
        auto t0 = Clock::now();
        p.rows_layer = layer();
        p.layer = std::min(p.layer, secs_since(t0));
        t0 = Clock::now();
        p.rows_raw = raw();
        p.raw = std::min(p.raw, secs_since(t0));
    }
    return p;
}

// A fresh data base on backend b, connected, with the repository made in it.
inline bool open_repository(testsupport::SqlcDb &db, testsupport::SqlcBackend b) {
    if (!db.make(b) || db.connect(5000) != 0) {
        fprintf(stderr, "no data base: %s %s\n", db.error.c_str(), sqlc_ca.errtext);
        return false;
    }
    prod_TestReset();
    dbu_test_reset();
    return dbu_make_repository("/repo/path", 0) == 1;
}

// Runs run(backend, rounds) on SQLite, then on PostgreSQL ("--rounds N" or
// dflt rounds), with ZEM_HOME at the source tree; the exit status.
inline int run_both(int argc, char **argv, int dflt, bool (*run)(testsupport::SqlcBackend, int)) {
    std::string src = __FILE__;
    src = src.substr(0, src.rfind("/bench/"));
    setenv("ZEM_HOME", src.c_str(), 1);
    int rounds = argc == 3 && strcmp(argv[1], "--rounds") == 0 ? atoi(argv[2]) : dflt;
    bool ok = run(testsupport::SqlcBackend::sqlite, rounds);
    ok = run(testsupport::SqlcBackend::postgres, rounds) && ok;
    return ok ? 0 : 1;
}

}  // namespace benchdb
