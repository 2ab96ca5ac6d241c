// End to end: the engine serves a repository made by zem_dbadmin through the
// sample library's service:serve: queries and a transaction inside one repo
// function over RFC, a privilege beyond the role refused, service:stop only
// with the administrator privilege, the "Closed" line, and the data still
// there after a restart.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "dbi/dbi_support.h"
#include "rfc/engine_proc.h"
#include "support/proc.h"

namespace {

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string errfile, outfile;
    Server(const std::string &repo, const std::string &dir, const std::string &role) {
        errfile = dir + "/err";
        outfile = dir + "/out";
        for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
            port = testsupport::free_port();
            std::string cmd = std::string("exec '") + ZEM_ENGINE_PATH + "' -l '" + rfce::sample_lib() +
                              "' -d '" + repo + "' service serve " + std::to_string(port) + " alice " + role +
                              " >'" + outfile + "'";
            std::vector<std::string> args = {"/bin/sh", "-c", cmd};
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid = rfce::spawn_logged(argv.data(), environ, errfile);
            if (pid > 0 && !rfce::wait_accepting(pid, port)) rfce::kill_reap(pid);
        }
    }
    // Waits for the engine to end by itself; its exit code, -1 after 20 s.
    int wait_exit() {
        for (int i = 0; i < 200 && pid > 0; i++) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(100000);
        }
        return -1;
    }
    ~Server() { rfce::kill_reap(pid); }
};

class RepoServer : public testing::Test {
protected:
    dbitest::RepoDir tmp;
    std::string repo;
    void SetUp() override {
        ASSERT_FALSE(rfce::sample_lib().empty());
        repo = tmp.root + "/r";
        auto r = testsupport::run({std::string(ZEM_BIN_DIR) + "/zem_dbadmin", "create", repo});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
};

TEST_F(RepoServer, ServesQueriesAndATransactionStopsOnlyForTheAdministratorAndKeepsTheData) {
    {
        Server s(repo, tmp.root, "zem_admin");
        ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
        rfce::Client c(s.port, "127.0.0.1:7");
        // The seed's state, then a transaction inside one function.
        EXPECT_EQ(c.call(1, "0brepo,state,0,u,"), "a2");
        EXPECT_EQ(c.call(2, "0brepo,mark,0,u,a3"), "a3");
        EXPECT_EQ(c.call(3, "0brepo,state,0,u,"), "a3");
        // A query by name: the versions of the root model.
        std::string v = c.call(4, "0prepo,versions,0,u,l3,IDSl5,modell4,root");
        EXPECT_NE(v.find("1"), std::string::npos) << v;
        // stop without the administrator privilege does nothing.
        EXPECT_EQ(c.call(5, "0bservice,stop,0,u,"), "a0");
        EXPECT_EQ(c.call(6, "0brepo,state,0,u,"), "a3");
        // With it the loop ends and the data base is closed.
        EXPECT_EQ(c.call(7, "0bservice,stop,8192,u,"), "a1");
        EXPECT_EQ(s.wait_exit(), 0) << rfce::slurp(s.errfile);
        EXPECT_NE(rfce::slurp(s.outfile).find("Closed"), std::string::npos) << rfce::slurp(s.outfile);
    }
    {
        // A role without the administrator privilege: a request asking for it
        // is refused and the server goes on; the stored state is still there.
        Server s(repo, tmp.root, "user");
        ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
        rfce::Client c(s.port, "127.0.0.1:8");
        EXPECT_EQ(c.call(1, "0bservice,stop,8192,u,"), "");
        EXPECT_EQ(c.call(2, "0brepo,state,1,u,"), "a3");
        EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
        s.wait_exit();
    }
}

TEST_F(RepoServer, MissingRepositoryEndsTheServiceWithFailure) {
    Server s(tmp.root + "/none", tmp.root, "zem_admin");
    // The engine never listens; it ends by itself with status 1.
    EXPECT_LT(s.pid, 0);
    EXPECT_NE(rfce::slurp(s.errfile).find("none"), std::string::npos) << rfce::slurp(s.errfile);
}

}  // namespace
