// A mixed repository workload from several engine processes on one
// repository, in one run:
//   - PostgreSQL (a private cluster on this machine): 1, 2, 4 and 8 engines
//     (service:serve), each driven by its own client thread over RFC on
//     object versions of its own: per round one create (repo:create, while
//     the engine offers it), two attribute sets, a status change to review,
//     three reads (an attribute, the status, the full name) and the change
//     back to work. Requests per second and the ratio to one engine (goal: 8
//     engines at least 4x one); beside it pgbench's own figure (TPC-B like,
//     the same client counts) on the same server;
//   - SQLite: 1 and 4 engines on one file on this host.
//   bench_multi_mixed [--seconds N] [--docs N]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/multi_engine.h"

using multit::Driver;
using multit::EngineProc;
using multit::i;
using multit::req;
using multit::s;
using testsupport::SqlcBackend;

namespace {

struct Result {
    double per_second = 0;
    long errors = 0;
    bool creates = false;
};

// One engine's client: rounds over its own documents until the deadline.
void drive(EngineProc *e, const std::vector<long> *docs, int engine, int run, double seconds,
           std::atomic<long> *done, std::atomic<long> *errors, std::atomic<bool> *creates) {
    Driver d(*e, 60);
    long seq = 0, made = 0;
    auto ok = [&](const std::string &reply) {
        if (reply.empty() || reply[0] == '<' || reply == "a0") {
            if ((*errors)++ < 3)
                fprintf(stderr, "engine %d: failed request (%s): %s\n", engine, reply.c_str(),
                        e->err().c_str());
            return false;
        }
        (*done)++;
        return true;
    };
    auto t0 = std::chrono::steady_clock::now();
    for (size_t round = 0;; round++) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >= seconds) break;
        long x = (*docs)[round % docs->size()];
        if (creates->load()) {
            std::string name =
                "n" + std::to_string(run) + "_" + std::to_string(engine) + "_" + std::to_string(made++);
            std::string r = d.call(++seq, req("repo", "create", {s("IDS"), s("doc"), s(name), s("1")}));
            if (r == "a0")
                creates->store(false);  // not offered: the rounds go on without
            else
                ok(r);
        }
        ok(d.call(++seq, req("repo", "attr_set", {i(x), s("note"), s("r" + std::to_string(round))})));
        ok(d.call(++seq, req("repo", "attr_set", {i(x), s("note"), s("s" + std::to_string(round))})));
        ok(d.call(++seq, req("repo", "attr_set", {i(x), s("status"), s("review")})));
        ok(d.call(++seq, req("repo", "attr_get", {i(x), s("note")})));
        ok(d.call(++seq, req("repo", "attr_get", {i(x), s("status")})));
        ok(d.call(++seq, req("repo", "fullname", {i(x)})));
        ok(d.call(++seq, req("repo", "attr_set", {i(x), s("status"), s("work")})));
    }
}

// n engines on the repository, each on docs of its own.
Result run_engines(multit::SharedRepo &repo, int n, int ndocs, double seconds, int first_name) {
    std::vector<std::unique_ptr<EngineProc>> engines;
    std::vector<std::vector<long>> docs((size_t)n);
    for (int k = 0; k < n; k++) {
        for (int j = 0; j < ndocs; j++) {
            long id = repo.make_doc("d" + std::to_string(first_name) + "_" + std::to_string(k) + "_" +
                                    std::to_string(j));
            if (id <= 0) {
                fprintf(stderr, "cannot make a document: %s\n", repo.error.c_str());
                exit(1);
            }
            docs[(size_t)k].push_back(id);
        }
        engines.push_back(std::make_unique<EngineProc>(repo));
        if (engines.back()->pid <= 0) {
            fprintf(stderr, "engine %d did not start: %s\n", k, engines.back()->err().c_str());
            exit(1);
        }
    }
    std::atomic<long> done{0}, errors{0};
    std::atomic<bool> creates{true};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < n; k++)
        threads.emplace_back(drive, engines[(size_t)k].get(), &docs[(size_t)k], k, first_name, seconds, &done,
                             &errors, &creates);
    for (auto &t : threads) t.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {done.load() / took, errors.load(), creates.load()};
}

// pgbench's TPC-B-like figure on the cluster with c clients (tps, 0 when it
// could not run).
double pgbench(testsupport::SqlcDb &db, int c, double seconds) {
    std::string bin = testsupport::pg_bindir() + "/pgbench", port = std::to_string(db.cluster.port);
    std::vector<std::string> base = {bin, "-h", db.cluster.sock, "-p", port, "-U", db.pg_user};
    static bool ready = false;
    if (!ready) {
        if (!db.admin("CREATE DATABASE bench")) return 0;
        std::vector<std::string> init = base;
        init.insert(init.end(), {"-i", "-q", "bench"});
        if (testsupport::run(init).exit_code != 0) return 0;
        ready = true;
    }
    std::vector<std::string> run = base;
    run.insert(run.end(), {"-c", std::to_string(c), "-j", std::to_string(c), "-T",
                           std::to_string((int)seconds), "-n", "bench"});
    testsupport::ProcResult r = testsupport::run(run);
    size_t at = r.out.find("tps = ");
    return r.exit_code == 0 && at != std::string::npos ? atof(r.out.c_str() + at + 6) : 0;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 5;
    int ndocs = 10;
    for (int k = 1; k + 1 < argc; k += 2) {
        if (!strcmp(argv[k], "--seconds")) seconds = atof(argv[k + 1]);
        if (!strcmp(argv[k], "--docs")) ndocs = atoi(argv[k + 1]);
    }
    if (rfce::sample_lib().empty() || multit::barrier_lib().empty()) {
        fprintf(stderr, "cannot assemble the script libraries\n");
        return 1;
    }
    {
        multit::SharedRepo repo;
        if (!repo.make(SqlcBackend::postgres)) {
            fprintf(stderr, "%s\n", repo.error.c_str());
            return 1;
        }
        printf("PostgreSQL, %.0f s per figure, %d documents per engine\n", seconds, ndocs);
        printf("%8s %12s %8s %8s %12s %8s\n", "engines", "requests/s", "x one", "errors", "pgbench tps",
               "x one");
        double one = 0, pg_one = 0;
        for (int n : {1, 2, 4, 8}) {
            Result r = run_engines(repo, n, ndocs, seconds, n);
            double tps = pgbench(repo.db, n, seconds);
            if (n == 1) one = r.per_second, pg_one = tps;
            printf("%8d %12.0f %8.2f %8ld %12.0f %8.2f%s\n", n, r.per_second,
                   one > 0 ? r.per_second / one : 0, r.errors, tps, pg_one > 0 ? tps / pg_one : 0,
                   r.creates ? "" : "  (no creates)");
            fflush(stdout);
        }
    }
    multit::SharedRepo lite;
    if (!lite.make(SqlcBackend::sqlite)) {
        fprintf(stderr, "%s\n", lite.error.c_str());
        return 1;
    }
    printf("SQLite, one file\n%8s %12s %8s %8s\n", "engines", "requests/s", "x one", "errors");
    double one = 0;
    for (int n : {1, 4}) {
        Result r = run_engines(lite, n, ndocs, seconds, n);
        if (n == 1) one = r.per_second;
        printf("%8d %12.0f %8.2f %8ld%s\n", n, r.per_second, one > 0 ? r.per_second / one : 0, r.errors,
               r.creates ? "" : "  (no creates)");
    }
    return 0;
}
