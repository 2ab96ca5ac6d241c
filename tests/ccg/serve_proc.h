// The engine running the sample library's service:serve on a repository, on
// a loopback port the test picks; its standard output and error in files.
// The fixture makes the repository with zem_dbadmin on each backend
// (PostgreSQL in a private cluster, the router stand-in holding the
// administrator's post).
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dbi/dbi_support.h"
#include "idrrfc.h"
#include "infdbut.h"
#include "plat/prod.h"
#include "prodadm.h"
#include "rfc/engine_proc.h"
#include "router/router_proc.h"
#include "support/proc.h"
#include "support/sqlc_fixture.h"
#include "testhooks.h"

namespace ccgtest {

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string errfile, outfile;
    Server(const std::string &repo, const std::string &dir, const std::string &role,
           const std::string &user = "alice") {
        errfile = dir + "/err";
        outfile = dir + "/out";
        for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
            port = testsupport::free_port();
            std::string cmd = std::string("exec '") + ZEM_ENGINE_PATH + "' -l '" + rfce::sample_lib() +
                              "' -d '" + repo + "' service serve " + std::to_string(port) + " " + user + " " +
                              role + " >'" + outfile + "'";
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

class RepoServerTest : public ::testing::TestWithParam<testsupport::SqlcBackend> {
protected:
    dbitest::RepoDir tmp;
    std::string repo;
    testsupport::SqlcDb db;
    std::unique_ptr<routert::Router> router;
    bool pg() const { return GetParam() == testsupport::SqlcBackend::postgres; }
    // With the sample seed's types, statuses and rules (--sample).
    virtual bool sample() const { return false; }
    void SetUp() override {
        ASSERT_FALSE(rfce::sample_lib().empty());
        repo = tmp.root + "/r";
        std::vector<std::string> create = {std::string(ZEM_BIN_DIR) + "/zem_dbadmin", "create"};
        if (sample()) create.push_back("--sample");
        if (pg()) {
            // The server's data base is made by the tool; the fixture's own is unused.
            ASSERT_TRUE(db.make(testsupport::SqlcBackend::postgres, "unused")) << db.error;
            router = std::make_unique<routert::Router>();
            ASSERT_GT(router->pid, 0);
            ASSERT_EQ(routert::sh("cp '" ZEM_SOURCE_DIR "/etc/seed.sql' '" ZEM_SOURCE_DIR
                                  "/etc/seed-sample.sql' '" +
                                  router->home + "/etc/'"),
                      0);
            // The installation's method compiler, as the build tree has it.
            ASSERT_EQ(routert::sh("mkdir -p '" + router->home + "/bin' && ln -s '" ZEM_BIN_DIR "/zem_idr' '" +
                                  router->home + "/bin/zem_idr'"),
                      0);
            setenv("ZEM_HOME", router->home.c_str(), 1);
            prod_TestReset();
            idrrfc_test_reset();
            infdbut_test_reset();
            prodadm_FreeAdminUserInfo();
            ASSERT_EQ(1, prodadm_PostAdminUserInfo("", db.pg_user.c_str(), "unused"));
            create.insert(create.end(), {"--server", "pg1", "--host", db.cluster.sock, "--port",
                                         std::to_string(db.cluster.port)});
        }
        create.push_back(repo);
        auto r = testsupport::run(create);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    void TearDown() override {
        if (pg()) {
            idrrfc_router_disconnect();
            unsetenv("ZEM_HOME");
            prod_TestReset();
        }
    }
};

}  // namespace ccgtest
