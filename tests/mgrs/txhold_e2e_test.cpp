// End to end: engines serving a SQLite repository keep a transaction for
// the peer whose request opened it; other peers' requests wait for its end,
// a bound, or the cancel when the owner is gone. SIGTERM closes the data
// base.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "idrrfc.h"
#include "infdbut.h"
#include "plat/prod.h"
#include "prodadm.h"
#include "rfc/engine_proc.h"
#include "router/router_proc.h"
#include "support/proc.h"
#include "support/sqlc_fixture.h"
#include "testhooks.h"

using namespace rfce;

namespace {

// The test module, assembled once per test program beside the sample library.
const std::string &txpeer_lib() {
    static std::string path;
    if (path.empty()) {
        std::string p = tmpdir() + "/txpeer.ido";
        std::string cmd =
            std::string(ZEM_BIN_DIR) + "/zem_idr -o " + p + " " + ZEM_SOURCE_DIR + "/tests/mgrs/txpeer.ids";
        if (sh(cmd) == 0) path = p;
    }
    return path;
}

// A fresh SQLite repository in dir; its path, "" when the tool failed.
std::string sqlite_repo(const std::string &dir) {
    std::string repo = dir + "/r";
    auto r = testsupport::run({std::string(ZEM_BIN_DIR) + "/zem_dbadmin", "create", repo});
    return r.exit_code == 0 ? repo : "";
}

// An engine serving txpeer on a free port over the repository; standard
// output and error go to files.
struct TxEngine {
    pid_t pid = -1;
    int port = 0;
    std::string dir, repo;
    explicit TxEngine(const std::string &repo_path = "", const std::vector<std::string> &env = {}) {
        dir = tmpdir();
        repo = repo_path.empty() ? sqlite_repo(dir) : repo_path;
        if (repo.empty()) return;
        for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
            port = free_port();
            std::string cmd = "exec env";
            for (auto &e : env) cmd += " '" + e + "'";
            cmd += std::string(" ") + ZEM_ENGINE_PATH + " -l " + sample_lib() + " -l " + txpeer_lib() +
                   " -d " + repo + " txpeer serve " + std::to_string(port) + " >" + dir + "/out 2>" + dir +
                   "/err";
            std::string shell = "/bin/sh", dash_c = "-c";
            char *argv[] = {shell.data(), dash_c.data(), cmd.data(), nullptr};
            if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) pid = -1;
            if (pid > 0 && !wait_accepting(pid, port)) kill_reap(pid);
        }
    }
    ~TxEngine() {
        kill_reap(pid);
        sh("rm -rf '" + dir + "'");
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    std::string out() const { return slurp(dir + "/out"); }
    std::string err() const { return slurp(dir + "/err"); }
    // Sends sig and waits (10 s at most) for the exit; the exit code, -1 else.
    int signal_and_wait(int sig) {
        kill(pid, sig);
        for (int i = 0; i < 200; i++) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
};

int py_case(const char *name, int port) {
    std::string script = std::string(ZEM_SOURCE_DIR) + "/tests/mgrs/hold_client.py";
    return sh("python3 " + script + " " + name + " " + std::to_string(port) + " >&2");
}

class TxHold : public ::testing::Test {
protected:
    void SetUp() override {
        if (sh("python3 -c 'import socket' 2>/dev/null") != 0) GTEST_SKIP() << "python3 missing";
        ASSERT_FALSE(sample_lib().empty());
        ASSERT_FALSE(txpeer_lib().empty());
    }
};

// The cases where the data base shows, on both backends: a PostgreSQL
// repository lives in a private cluster, reached through the server map as
// the administrator of the router's post.
class TxHoldDb : public ::testing::TestWithParam<testsupport::SqlcBackend> {
protected:
    testsupport::SqlcDb db;
    std::unique_ptr<routert::Router> router;
    std::string scratch, repo;
    std::vector<std::string> env;
    bool pg() const { return GetParam() == testsupport::SqlcBackend::postgres; }
    void SetUp() override {
        if (sh("python3 -c 'import socket' 2>/dev/null") != 0) GTEST_SKIP() << "python3 missing";
        ASSERT_FALSE(sample_lib().empty());
        ASSERT_FALSE(txpeer_lib().empty());
        scratch = tmpdir();
        if (!pg()) {
            repo = sqlite_repo(scratch);
            ASSERT_FALSE(repo.empty());
            return;
        }
        ASSERT_TRUE(db.make(testsupport::SqlcBackend::postgres, "unused")) << db.error;
        router = std::make_unique<routert::Router>();
        ASSERT_GT(router->pid, 0);
        std::string etc = router->home + "/etc/";
        ASSERT_EQ(
            sh("cp '" ZEM_SOURCE_DIR "/etc/seed.sql' '" ZEM_SOURCE_DIR "/etc/seed-sample.sql' '" + etc + "'"),
            0);
        setenv("ZEM_HOME", router->home.c_str(), 1);
        prod_TestReset();
        idrrfc_test_reset();
        infdbut_test_reset();
        ASSERT_EQ(1, prodadm_PostAdminUserInfo("", db.pg_user.c_str(), "unused"));
        repo = router->home + "/repo_pg";
        env = {"ZEM_HOME=" + router->home};
        auto r =
            testsupport::run({std::string(ZEM_BIN_DIR) + "/zem_dbadmin", "create", "--server", "pg1",
                              "--host", db.cluster.sock, "--port", std::to_string(db.cluster.port), repo},
                             env);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    void TearDown() override {
        if (pg()) {
            idrrfc_router_disconnect();
            unsetenv("ZEM_HOME");
            prod_TestReset();
        }
        if (!scratch.empty()) sh("rm -rf '" + scratch + "'");
    }
};

TEST_P(TxHoldDb, SecondConnectionWaitsForTheOwnersCommitOrCancel) {
    TxEngine e(repo, env);
    ASSERT_GT(e.pid, 0) << e.err();
    EXPECT_EQ(py_case("hold", e.port), 0) << e.err();
}

TEST_F(TxHold, RequestHeldPastTheBoundIsAnsweredAsFailed) {
    TxEngine e("", {"ZEM_TEST_RFC_HOLD_S=2"});
    ASSERT_GT(e.pid, 0) << e.err();
    EXPECT_EQ(py_case("late", e.port), 0) << e.err();
    EXPECT_NE(e.err().find("refused: it waited"), std::string::npos) << e.err();
}

TEST_P(TxHoldDb, LostOwnerCancelsAndTheHeldRequestRuns) {
    TxEngine e(repo, env);
    ASSERT_GT(e.pid, 0) << e.err();
    EXPECT_EQ(py_case("lost", e.port), 0) << e.err();
    EXPECT_NE(e.err().find("Transaction of 127.0.0.1:11 canceled: its connection is lost"), std::string::npos)
        << e.err();
}

TEST_F(TxHold, DatagramRequestEndingInsideATransactionCancelsIt) {
    TxEngine e;
    ASSERT_GT(e.pid, 0) << e.err();
    EXPECT_EQ(py_case("dgram", e.port), 0) << e.err();
    EXPECT_NE(e.err().find("its datagram request ended with the transaction open"), std::string::npos)
        << e.err();
}

TEST_F(TxHold, IdleTransactionIsCancelled) {
    TxEngine e("", {"ZEM_TEST_RFC_TX_IDLE_S=2"});
    ASSERT_GT(e.pid, 0) << e.err();
    EXPECT_EQ(py_case("idle", e.port), 0) << e.err();
    EXPECT_NE(e.err().find("canceled: idle for"), std::string::npos) << e.err();
}

// Engine A, inside a transaction opened by client 1, calls engine B, which
// calls A back; client 3's request to A meanwhile waits for A's commit while
// B's call back runs at once (else A and B would wait for each other).
TEST_F(TxHold, CallBackRunsAtOnceAThirdClientAfterTheCommit) {
    TxEngine a, b;
    ASSERT_GT(a.pid, 0) << a.err();
    ASSERT_GT(b.pid, 0) << b.err();
    Client c3(a.port, "127.0.0.1:23");
    // A fresh repository has no state row yet: the first read makes it.
    ASSERT_EQ(c3.call(1, "0btxpeer,state,0,u,"), "a2");
    std::string r1;
    std::thread first([&] {
        Client c1(a.port, "127.0.0.1:21");
        std::string addr = b.addr();
        r1 = c1.call(1, "0ptxpeer,begin_call,0,u,l" + std::to_string(addr.size()) + "," + addr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto sent = std::chrono::steady_clock::now();
    std::string r3 = c3.call(2, "0btxpeer,state,0,u,");
    auto waited = std::chrono::steady_clock::now() - sent;
    first.join();
    EXPECT_EQ(r1, "oa3") << a.err() << b.err();
    // The third client waited while B slept (2 s) and sees the committed
    // state: it ran after the commit, not inside client 1's transaction.
    EXPECT_EQ(r3, "a3") << a.err();
    EXPECT_GE(waited, std::chrono::milliseconds(900));
}

// SIGTERM ends the engine with exit code 3 after closing the data base: the
// transaction left open is rolled back and the "Closed" line printed.
TEST_P(TxHoldDb, SigtermClosesTheDataBase) {
    TxEngine e(repo, env);
    ASSERT_GT(e.pid, 0) << e.err();
    {
        Client c(e.port, "127.0.0.1:31");
        ASSERT_EQ(c.call(1, "0btxpeer,begin,0,u,"), "a1") << e.err();
        ASSERT_EQ(c.call(2, "0btxpeer,put,0,u,a3"), "a1");
        EXPECT_EQ(e.signal_and_wait(SIGTERM), 3);
    }
    EXPECT_NE(e.out().find("Closed db " + e.repo + ".\n"), std::string::npos) << e.out() << e.err();
    EXPECT_NE((e.out() + e.err()).find("Closing database while transaction is active."), std::string::npos)
        << e.out() << e.err();
    // The next engine on the repository finds the state as it was (2).
    auto r =
        testsupport::run({ZEM_ENGINE_PATH, "-l", sample_lib(), "-d", e.repo, "dbsession", "perm_state"}, env);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    // The server saw the engine roll back before it went.
    if (pg()) {
        EXPECT_GE(db.cluster.count_logged("repo_pg", "ROLLBACK"), 1) << db.cluster.read_log();
    }
}

INSTANTIATE_TEST_SUITE_P(Db, TxHoldDb,
                         ::testing::Values(testsupport::SqlcBackend::sqlite,
                                           testsupport::SqlcBackend::postgres),
                         testsupport::sqlc_param_name);

}  // namespace
