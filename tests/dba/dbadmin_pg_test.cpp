// zem_dbadmin on a PostgreSQL server: a private cluster of the fixture, the
// router holding the administrator's post, the server map written by create.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>
#include <cstdlib>
#include <string>

#include "dbu.h"
#include "idrrfc.h"
#include "infdbut.h"
#include "plat/prod.h"
#include "prodadm.h"
#include "router/router_proc.h"
#include "sqlc.h"
#include <libpq-fe.h>
#include "testhooks.h"
#include "support/sqlc_fixture.h"

namespace {

using testsupport::ProcResult;

class DbadminPgTest : public ::testing::TestWithParam<testsupport::SqlcBackend> {
protected:
    testsupport::SqlcDb db;
    std::unique_ptr<routert::Router> router;
    std::string dir;
    void SetUp() override {
        ASSERT_TRUE(db.make(testsupport::SqlcBackend::postgres, "unused")) << db.error;
        router = std::make_unique<routert::Router>();
        ASSERT_GT(router->pid, 0);
        std::string etc = router->home + "/etc/";
        ASSERT_EQ(
            routert::sh("cp '" ZEM_SOURCE_DIR "/etc/seed.sql' '" ZEM_SOURCE_DIR "/etc/seed-sample.sql' '" +
                        etc + "'"),
            0);
        setenv("ZEM_HOME", router->home.c_str(), 1);
        prod_TestReset();
        idrrfc_test_reset();
        infdbut_test_reset();
        post_admin(db.pg_user);
        dir = router->home + "/repo_pg";
    }
    void TearDown() override {
        sqlc_close_database();
        unsetenv("ZEM_HOME");
        prod_TestReset();
    }
    void post_admin(const std::string &user) {
        prodadm_FreeAdminUserInfo();
        ASSERT_EQ(1, prodadm_PostAdminUserInfo("", user.c_str(), "unused"));
    }
    ProcResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(ZEM_BIN_DIR) + "/zem_dbadmin");
        return testsupport::run(args, {"ZEM_HOME=" + router->home});
    }
    std::vector<std::string> create_args() {
        return {
            "create", "--server", "pg1", "--host", db.cluster.sock, "--port", std::to_string(db.cluster.port),
            dir};
    }
};

TEST_P(DbadminPgTest, CreateCheckAndOpen) {
    ProcResult r = tool(create_args());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("repo_pg@pg1"), std::string::npos) << r.out;
    struct stat st;
    ASSERT_EQ(stat((router->home + "/etc/dbservers").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(tool({"repair", dir}).exit_code, 0);
    EXPECT_EQ(tool({"stats", dir}).exit_code, 0);

    // The engine's road: the set-up gives the target, DATABASE connects.
    ASSERT_EQ(infdbut_init_db(dir.c_str()), 1);
    ASSERT_EQ(sqlc_database("repo_pg"), 0) << sqlc_ca.errtext;
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from pg_database where datname = current_database() and "
                                 "datcollate = 'C' and pg_encoding_to_char(encoding) = 'SQL_ASCII'"),
              1);
    EXPECT_EQ(dbu_fetch_long_val("select id from compver where cvtype = 'attype' and name = 'time'"), 16);
    sqlc_close_database();
}

// A server that refuses the account or is down fails at once, never hangs.
TEST_P(DbadminPgTest, RefusedAccountAndStoppedServerFail) {
    ASSERT_EQ(tool(create_args()).exit_code, 0);
    post_admin("no_such_role");
    ProcResult r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Function: dbu_open"), std::string::npos) << r.err;
    post_admin(db.pg_user);
    db.stop_server();
    auto t0 = std::chrono::steady_clock::now();
    r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    // Without the router's post the server repository cannot be opened.
    router->stop();
    r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Could not determine user name of product administrator"), std::string::npos)
        << r.err;
}

// post-admin posts the account read from standard input: the tool and the
// engines then open the server with it; without a router it fails.
TEST_P(DbadminPgTest, PostAdminPostsTheAccountFromStandardInput) {
    post_admin("no_such_role");
    ASSERT_NE(tool(create_args()).exit_code, 0);
    std::string post =
        "printf 'unused\\n' | '" + std::string(ZEM_BIN_DIR) + "/zem_dbadmin' post-admin '" + db.pg_user + "'";
    ProcResult r = testsupport::run({"/bin/sh", "-c", post}, {"ZEM_HOME=" + router->home});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Posted the administrator account " + db.pg_user), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unused"), std::string::npos) << r.out;
    r = tool(create_args());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tool({"check", dir}).exit_code, 0);
    router->stop();
    r = testsupport::run({"/bin/sh", "-c", post}, {"ZEM_HOME=" + router->home});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Could not post the administrator account"), std::string::npos) << r.err;
}

// The password of the account named like the repository: the server keeps a
// new SCRAM verifier, the trace shows the statement masked, the pass file
// gets the new line first and keeps the others; a name that is no plain
// name, an over-long password and a SQLite repository are refused.
TEST_P(DbadminPgTest, ResetPasswordKeepsAVerifierMasksTheTraceAndWritesThePassFile) {
    ASSERT_EQ(tool(create_args()).exit_code, 0);
    ASSERT_TRUE(db.admin("create role repo_pg login password 'old'")) << db.error;
    auto verifier = [&] {
        PGconn *c = db.connect_pg("postgres");
        PGresult *r = c ? PQexec(c, "select rolpassword from pg_authid where rolname = 'repo_pg'") : nullptr;
        std::string v = r && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        PQfinish(c);
        return v;
    };
    const std::string before = verifier();
    ASSERT_FALSE(before.empty());
    std::string pass = router->home + "/pgpass", port = std::to_string(db.cluster.port);
    std::string sock_field;
    for (char ch : db.cluster.sock) sock_field += ch == ':' ? std::string("\\:") : std::string(1, ch);
    {
        std::ofstream f(pass);
        f << "otherhost:5432:*:someone:keep\n" << sock_field << ":" << port << ":*:repo_pg:stale\n";
    }
    ASSERT_EQ(chmod(pass.c_str(), 0600), 0);
    std::string cmd = "printf 'n:ew\\\\pwQZ9\\n' | '" + std::string(ZEM_BIN_DIR) +
                      "/zem_dbadmin' reset-password '" + dir + "'";
    ProcResult r =
        testsupport::run({"/bin/sh", "-c", cmd}, {"ZEM_HOME=" + router->home, "PGPASSFILE=" + pass});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("QZ9"), std::string::npos) << r.out << r.err;
    const std::string after = verifier();
    EXPECT_EQ(after.rfind("SCRAM-SHA-256$", 0), 0u) << after;
    EXPECT_NE(after, before);
    std::ifstream in(pass);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(),
              sock_field + ":" + port + ":*:repo_pg:n\\:ew\\\\pwQZ9\notherhost:5432:*:someone:keep\n");
    struct stat st;
    ASSERT_EQ(stat(pass.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // In this process: the trace holds the statement with the verifier masked.
    setenv("PGPASSFILE", pass.c_str(), 1);
    std::vector<std::string> trace;
    sqlc_set_trace([](const char *t, void *a) { ((std::vector<std::string> *)a)->push_back(t); }, &trace);
    EXPECT_EQ(Infdbut_reset_oracle_password(dir.c_str(), "second"), 1);
    sqlc_set_trace(nullptr, nullptr);
    bool masked = false;
    for (const std::string &t : trace) {
        EXPECT_EQ(t.find("SCRAM"), std::string::npos) << t;
        EXPECT_EQ(t.find("second"), std::string::npos) << t;
        if (t == "alter role \"repo_pg\" password '********'") masked = true;
    }
    EXPECT_TRUE(masked);
    EXPECT_NE(verifier(), after);
    EXPECT_EQ(Infdbut_reset_oracle_password(dir.c_str(), std::string(65, 'x').c_str()), 0);
    unsetenv("PGPASSFILE");
}

TEST_P(DbadminPgTest, ResetPasswordRefusesWhatIsNoServerAccount) {
    // A directory whose last name is no plain name.
    std::string odd = router->home + "/repo-pg";
    std::vector<std::string> args = create_args();
    args.back() = odd;
    ASSERT_EQ(tool(args).exit_code, 0);
    EXPECT_EQ(Infdbut_reset_oracle_password(odd.c_str(), "pw"), 0);
    // SQLite has no accounts.
    std::string lite = router->home + "/lite";
    ASSERT_EQ(tool({"create", lite}).exit_code, 0);
    ProcResult r = testsupport::run(
        {"/bin/sh", "-c",
         "echo pw | '" + std::string(ZEM_BIN_DIR) + "/zem_dbadmin' reset-password '" + lite + "'"},
        {"ZEM_HOME=" + router->home});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Cannot reset database"), std::string::npos) << r.err;
}

// A create that fails half-way leaves neither the directory nor the data base.
TEST_P(DbadminPgTest, FailedCreateLeavesNothing) {
    ASSERT_EQ(unlink((router->home + "/etc/seed.sql").c_str()), 0);
    ProcResult r = tool(create_args());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Cannot open file"), std::string::npos) << r.err;
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    PGconn *c = db.connect_pg("repo_pg");
    EXPECT_EQ(c, nullptr);
    if (c) PQfinish(c);
}

INSTANTIATE_TEST_SUITE_P(Db, DbadminPgTest, ::testing::Values(testsupport::SqlcBackend::postgres),
                         testsupport::sqlc_param_name);

}  // namespace
