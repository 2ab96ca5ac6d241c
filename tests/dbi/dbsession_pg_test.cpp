// The session on a repository of a PostgreSQL server: opened through the
// server map as the administrator of the router's post; a server that is down
// fails the open through the report within the connect timeout.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

// Opens the session of db and commits the permanent-cache state 3; the
// server commits it and the answer is lost.
void open_and_lose_a_commit_answer(const std::string &db) {
    ASSERT_EQ(dbs_open(db.c_str()), 1);
    EXPECT_EQ(dbs_perm_cache_state(), 2);
    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(dbs_set_perm_cache_state(3), 1);
    sqlc_test_lose_commit(1);
    EXPECT_EQ(dbt_commit(1), 0);
}

// A COMMIT whose answer was lost fails; reopening the session settles it:
// the stored state is the committed one, the warning 14534 says so, and the
// cached row is read again. A COMMIT the server rolled back says nothing.
TEST_P(PgSession, ReopenAfterALostCommitAnswerSettlesIt) {
    testing::internal::CaptureStdout();
    open_and_lose_a_commit_answer(dir.db());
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

// A primary with a synchronous streaming standby "s2", the repository's data
// base repo_sb on it, a router whose post names the server's superuser, and
// server map entries naming hosts of the two by socket directory.
struct StandbyPair {
    testsupport::PgCluster primary, standby;
    std::unique_ptr<routert::Router> router;
    std::string su = testsupport::pg_superuser();

    std::string sql(const testsupport::PgCluster &on, const std::string &db, const std::string &text) {
        std::string port = std::to_string(primary.port);
        const char *k[] = {"host", "port", "dbname", "user", nullptr};
        const char *v[] = {on.sock.c_str(), port.c_str(), db.c_str(), su.c_str(), nullptr};
        PGconn *c = PQconnectdbParams(k, v, 0);
        PGresult *r = PQstatus(c) == CONNECTION_OK ? PQexec(c, text.c_str()) : nullptr;
        std::string out = r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                          : r && PQresultStatus(r) == PGRES_COMMAND_OK                  ? "ok"
                                                                                        : "";
        PQclear(r);
        PQfinish(c);
        return out;
    }
    void start() {
        std::string err;
        primary.extra_opts =
            "-c wal_level=replica -c max_wal_senders=4 -c synchronous_standby_names=s2 -c "
            "synchronous_commit=on";
        ASSERT_TRUE(primary.start(&err)) << err;
        ASSERT_TRUE(standby.start_standby_of(primary, "s2", &err)) << err;
        std::string q =
            "select count(*) from pg_stat_replication where application_name = 's2' and sync_state = 'sync'";
        bool sync = false;
        for (int i = 0; i < 200 && !(sync = sql(primary, "postgres", q) == "1"); i++) usleep(50000);
        ASSERT_TRUE(sync) << standby.read_log();
        // Commits wait for the standby from here on.
        ASSERT_EQ(sql(primary, "postgres", "create database repo_sb encoding 'SQL_ASCII' template template0"),
                  "ok");
        ASSERT_EQ(
            sql(primary, "repo_sb", "create table control ( id integer primary key , info varchar(255) )"),
            "ok");
        ASSERT_EQ(sql(primary, "repo_sb", "insert into control values (1, '5.0.1')"), "ok");
        // A synchronous commit waits for the standby to keep the change, not
        // to replay it: wait until the standby shows the repository too.
        bool replayed = false;
        for (int i = 0;
             i < 200 && !(replayed = sql(standby, "repo_sb", "select info from control") == "5.0.1"); i++)
            usleep(50000);
        ASSERT_TRUE(replayed) << standby.read_log();
        router = std::make_unique<routert::Router>();
        ASSERT_GT(router->pid, 0);
        setenv("ZEM_HOME", router->home.c_str(), 1);
        idrrfc_test_reset();
        infdbut_test_reset();
        prodadm_FreeAdminUserInfo();
        ASSERT_EQ(1, prodadm_PostAdminUserInfo("", su.c_str(), "unused"));
    }
    // A server entry whose hosts are the socket directories of on, in order.
    void map(const char *server, std::vector<const testsupport::PgCluster *> on) {
        infdbut_server srv = {};
        std::string hosts;
        for (const testsupport::PgCluster *c : on) hosts += (hosts.empty() ? "" : ",") + c->sock;
        snprintf(srv.host, sizeof srv.host, "%s", hosts.c_str());
        srv.port = primary.port;
        ASSERT_EQ(Infdbut_write_server(server, &srv), 1);
    }
    ~StandbyPair() {
        take_messages();
        idrrfc_router_disconnect();
        unsetenv("ZEM_HOME");
    }
};

// A commit in flight when the primary goes away: its answer is lost, the
// standby is promoted, and the reopened session (hosts "primary,standby")
// settles it on the new primary: the commit took effect there (14534).
TEST(PgStandbySession, CommitInFlightIsSettledOnThePromotedStandby) {
    StandbyPair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    ASSERT_NO_FATAL_FAILURE(p.map("zemsb", {&p.primary, &p.standby}));
    dbitest::RepoDir dir;
    dbitest::write_file(dir.db() + "/informixdb", "repo_sb@zemsb\n");
    take_messages();
    testing::internal::CaptureStdout();
    open_and_lose_a_commit_answer(dir.db());
    p.primary.stop();
    std::string err;
    ASSERT_TRUE(p.standby.promote(&err)) << err;
    take_messages();
    EXPECT_EQ(dbs_reopen(), 1);
    std::vector<dbitest::Msg> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, EMI_DB_COMMIT_SETTLED) << m[0].text;
    EXPECT_EQ(dbs_perm_cache_state(), 3);
    dbs_close();
    testing::internal::GetCapturedStdout();
}

// A server entry naming only a standby that is not promoted fails the open
// at once with the server's reason; naming the standby first and then the
// primary reaches the primary, which takes the session's writes.
TEST(PgStandbySession, AStandbyThatIsNotPromotedIsNeverTheSession) {
    StandbyPair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    ASSERT_NO_FATAL_FAILURE(p.map("zemsbonly", {&p.standby}));
    ASSERT_NO_FATAL_FAILURE(p.map("zemsbfirst", {&p.standby, &p.primary}));
    dbitest::RepoDir only, first;
    dbitest::write_file(only.db() + "/informixdb", "repo_sb@zemsbonly\n");
    dbitest::write_file(first.db() + "/informixdb", "repo_sb@zemsbfirst\n");
    take_messages();

    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_open(only.db().c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 15.0);
    EXPECT_EQ(dbs_is_open(), 0);
    std::vector<dbitest::Msg> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, EMI_DB_INFORMIX_ERROR);
    EXPECT_NE(m[0].text.find("read-only"), std::string::npos) << m[0].text;

    testing::internal::CaptureStdout();
    int opened = dbs_open(first.db().c_str());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 1) << out;
    EXPECT_NE(out.find("repo_sb@zemsbfirst"), std::string::npos) << out;
    EXPECT_TRUE(take_messages().empty());
    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(dbs_set_perm_cache_state(3), 1);
    EXPECT_EQ(dbt_commit(1), 1);
    EXPECT_EQ(
        p.sql(p.primary, "postgres",
              "select count(*) from pg_stat_activity where datname = 'repo_sb' and application_name = 'zem'"),
        "1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_close(), 1);
    testing::internal::GetCapturedStdout();
}

}  // namespace
