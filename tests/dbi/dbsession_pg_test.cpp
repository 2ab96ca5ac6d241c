// The session on a repository of a PostgreSQL server: opened through the
// server map as the administrator of the router's post; a server that is down
// fails the open through the report within the connect timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "dbad.h"
#include "dbi_support.h"
#include "dbs.h"
#include "dbt.h"
#include "idrrfc.h"
#include "infdbut.h"
#include "prodadm.h"
#include "router/router_proc.h"
#include "sqlc.h"
#include "support/sqlc_fixture.h"
#include "testhooks.h"

using dbitest::take_ids;
using dbitest::take_messages;

namespace {

class PgSession : public testsupport::SqlcTest {
protected:
    std::unique_ptr<routert::Router> router;
    dbitest::RepoDir dir;
    void SetUp() override {
        if (!pg()) GTEST_SKIP() << "a server repository";
        testsupport::SqlcTest::SetUp();
        ASSERT_EQ(sqlc_exec_immediate("create table control ( id integer primary key , info varchar(255) )"),
                  0);
        ASSERT_EQ(sqlc_exec_immediate("insert into control ( id , info ) values ( 1 , '5.0.1' )"), 0);
        sqlc_close_database();

        router = std::make_unique<routert::Router>();
        ASSERT_GT(router->pid, 0);
        setenv("ZEM_HOME", router->home.c_str(), 1);
        idrrfc_test_reset();
        infdbut_test_reset();
        ASSERT_EQ(1, prodadm_PostAdminUserInfo("", db.pg_user.c_str(), "unused"));
        infdbut_server srv = {};
        snprintf(srv.host, sizeof srv.host, "%s", db.cluster.sock.c_str());
        srv.port = db.cluster.port;
        ASSERT_EQ(Infdbut_write_server("zemsrv", &srv), 1);
        dbitest::write_file(dir.db() + "/informixdb", db.dbname + "@zemsrv\n");
        take_messages();
    }
    void TearDown() override {
        if (!pg()) return;
        dbs_close();
        take_messages();
        idrrfc_router_disconnect();
        testsupport::SqlcTest::TearDown();
    }
};

// A COMMIT whose answer was lost fails; reopening the session settles it:
// the stored state is the committed one, the warning 14534 says so, and the
// cached row is read again. A COMMIT the server rolled back says nothing.
TEST_P(PgSession, ReopenAfterALostCommitAnswerSettlesIt) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(dbs_open(dir.db().c_str()), 1);
    EXPECT_EQ(dbs_perm_cache_state(), 2);
    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(dbs_set_perm_cache_state(3), 1);
    sqlc_test_lose_commit(1);
    EXPECT_EQ(dbt_commit(1), 0);
    take_messages();
    EXPECT_EQ(dbs_reopen(), 1);
    std::vector<dbitest::Msg> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, EMI_DB_COMMIT_SETTLED);
    EXPECT_EQ(dbs_perm_cache_state(), 3);

    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(dbs_set_perm_cache_state(1), 1);
    sqlc_test_lose_commit(2);
    EXPECT_EQ(dbt_commit(1), 0);
    take_messages();
    EXPECT_EQ(dbs_reopen(), 1);
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(dbs_perm_cache_state(), 3);
    std::string out = testing::internal::GetCapturedStdout();
    // Each reopen prints its "Opened" line; the lost session no "Closed" line.
    EXPECT_EQ(out.find("Closed"), std::string::npos) << out;
}

TEST_P(PgSession, OpensThroughTheServerMapAndFailsFastWhenTheServerIsDown) {
    testing::internal::CaptureStdout();
    int opened = dbs_open(dir.db().c_str());
    std::string out = testing::internal::GetCapturedStdout();
    if (opened != 1)
        for (auto &m : take_messages()) ADD_FAILURE() << m.id << " " << m.text;
    ASSERT_EQ(opened, 1) << out;
    EXPECT_EQ(dbitest::without_stamp(out),
              "Opened Halvorn Vantrel Release 5.0.1 db " + dir.repo + " dbname " + db.dbname + "@zemsrv.\n");
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(dbs_perm_cache_state(), 2);  // created on first read
    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(dbs_set_perm_cache_state(3), 1);
    EXPECT_EQ(dbt_commit(1), 1);
    EXPECT_EQ(dbs_perm_cache_state(), 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_close(), 1);
    testing::internal::GetCapturedStdout();

    db.stop_server();
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_open(dir.db().c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 15.0);
    auto msgs = take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].id, EMI_DB_INFORMIX_ERROR);
    EXPECT_EQ(msgs[0].sev, 1);
    EXPECT_NE(msgs[0].text.find("Function dbs_open, Informix -908"), std::string::npos) << msgs[0].text;
    EXPECT_EQ(dbs_is_open(), 0);
}

TEST_P(PgSession, NoAdministratorPostFailsWith14521) {
    router->stop();
    idrrfc_test_reset();
    infdbut_test_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dbs_open(dir.db().c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_AUTH_PARAMS});
}

ZEM_SQLC_BACKENDS(PgSession);

}  // namespace
