// End to end on both backends: the engine serves a repository made by
// zem_dbadmin through the sample library's service:serve: queries and a
// transaction inside one repo function over RFC, a privilege beyond the role
// refused, service:stop only with the administrator privilege, the "Closed"
// line, and the data still there after a restart. PostgreSQL runs in a
// private cluster with the router stand-in holding the administrator's post.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>

#include <string>

#include <cstdlib>
#include <memory>

#include "dbi/dbi_support.h"
#include "idrrfc.h"
#include "infdbut.h"
#include "plat/prod.h"
#include "prodadm.h"
#include "rfc/engine_proc.h"
#include "router/router_proc.h"
#include "support/proc.h"
#include "serve_proc.h"
#include "support/sqlc_fixture.h"
#include "testhooks.h"

namespace {

using ccgtest::Server;

class RepoServer : public ccgtest::RepoServerTest {};

TEST_P(RepoServer, ServesQueriesAndATransactionStopsOnlyForTheAdministratorAndKeepsTheData) {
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
        // An object version by its four names; a part holding a quote finds nothing.
        std::string found = c.call(41, "0prepo,find,0,u,l3,IDSl6,cvtypel5,modell1,1");
        std::string none = c.call(42, "0prepo,find,0,u,l3,IDSl6,cvtypel15,x' or '1'='1l1,1");
        EXPECT_NE(found, none);
        EXPECT_NE(found.find("4"), std::string::npos) << found;
        EXPECT_EQ(none.find("4"), std::string::npos) << none;
        // The command-line client prints result lists a line each: the
        // root type cvtype by its four names, the root model's versions.
        std::string addr = "127.0.0.1:" + std::to_string(s.port), out;
        EXPECT_EQ(rfce::zem_call({"-r", "ids", addr, "repo:find", "string:IDS", "string:cvtype",
                                  "string:model", "string:1"},
                                 &out),
                  0);
        EXPECT_EQ(out, "4\n");
        EXPECT_EQ(
            rfce::zem_call(
                {"-r", "strings", addr, "repo:versions", "string:IDS", "string:model", "string:root"}, &out),
            0);
        EXPECT_EQ(out, "1\n");
        // A list asked of a scalar answer fails.
        EXPECT_EQ(rfce::zem_call({"-r", "ids", addr, "repo:state"}, &out), 1);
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

// The permanent parts of the caches that one engine gives are taken over
// whole by a fresh engine process on the same repository, which then gives
// the same list; a forged list is refused and changes nothing.
TEST_P(RepoServer, PermanentCacheMovesToAFreshEngine) {
    std::string list;
    {
        Server s(repo, tmp.root, "zem_admin");
        ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
        rfce::Client c(s.port, "127.0.0.1:9");
        const std::string q = "select id from compver where id in (1, 4, 100, 110)";
        EXPECT_EQ(c.call(1, "0brepo,cache,0,u,l" + std::to_string(q.size()) + "," + q), "a1");
        list = c.call(2, "0brepo,get_cache,0,u,");
        // The attribute part, its end marker, then seven strings per object version.
        EXPECT_NE(list.find("=== END OF AT CACHE ==="), std::string::npos) << list;
        EXPECT_NE(list.find("model"), std::string::npos) << list;
        EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
        s.wait_exit();
    }
    Server s(repo, tmp.root, "zem_admin");
    ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
    rfce::Client c(s.port, "127.0.0.1:10");
    const std::string empty = c.call(1, "0brepo,get_cache,0,u,");
    EXPECT_NE(empty, list);
    EXPECT_EQ(empty.find("model"), std::string::npos) << empty;
    // A list of one string that is no cache entry: refused whole.
    EXPECT_EQ(c.call(2, "0brepo,set_cache,0,u,m2,1Ll1,x"), "a0") << rfce::slurp(s.errfile);
    EXPECT_EQ(c.call(3, "0brepo,get_cache,0,u,"), empty);
    EXPECT_EQ(c.call(4, "0brepo,set_cache,0,u," + list), "a1");
    EXPECT_EQ(c.call(5, "0brepo,get_cache,0,u,"), list);
    EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
    s.wait_exit();
}

// A server connection lost under a running engine: the request that meets it
// fails with the fatal handler's line, the next request opens the session
// again before it runs, and the engine goes on serving with the data kept.
TEST_P(RepoServer, LostServerConnectionIsOpenedAgainByTheNextRequest) {
    if (!pg()) GTEST_SKIP() << "an embedded file has no connection to lose";
    Server s(repo, tmp.root, "zem_admin");
    ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
    rfce::Client c(s.port, "127.0.0.1:11");
    ASSERT_EQ(c.call(1, "0brepo,mark,0,u,a3"), "a3");
    ASSERT_TRUE(
        db.admin("do $$ begin perform pg_terminate_backend(pid) from pg_stat_activity where "
                 "application_name = 'zem'; end $$"))
        << db.error;
    EXPECT_EQ(c.call(2, "0brepo,mark,0,u,a1"), "a0");
    EXPECT_EQ(c.call(3, "0brepo,mark,0,u,a1"), "a1") << rfce::slurp(s.errfile);
    EXPECT_EQ(c.call(4, "0brepo,state,0,u,"), "a1");
    EXPECT_NE(rfce::slurp(s.errfile).find("the data-base connection is lost"), std::string::npos)
        << rfce::slurp(s.errfile);
    EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
    s.wait_exit();
    std::string out = rfce::slurp(s.outfile);
    size_t first = out.find("Opened");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("Opened", first + 1), std::string::npos) << out;
}

TEST_P(RepoServer, MissingRepositoryEndsTheServiceWithFailure) {
    Server s(tmp.root + "/none", tmp.root, "zem_admin");
    // The engine never listens; it ends by itself with status 1.
    EXPECT_LT(s.pid, 0);
    EXPECT_NE(rfce::slurp(s.errfile).find("none"), std::string::npos) << rfce::slurp(s.errfile);
}

ZEM_SQLC_BACKENDS(RepoServer);

// 1 when the primary's synchronous standby name streams in sync.
bool standby_in_sync(const testsupport::PgCluster &primary, const std::string &name) {
    std::string port = std::to_string(primary.port), user = testsupport::pg_superuser();
    const char *k[] = {"host", "port", "dbname", "user", nullptr};
    const char *v[] = {primary.sock.c_str(), port.c_str(), "postgres", user.c_str(), nullptr};
    PGconn *c = PQconnectdbParams(k, v, 0);
    std::string q = "select count(*) from pg_stat_replication where application_name = '" + name +
                    "' and sync_state = 'sync'";
    PGresult *r = PQstatus(c) == CONNECTION_OK ? PQexec(c, q.c_str()) : nullptr;
    bool ok = r && PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "1";
    PQclear(r);
    PQfinish(c);
    return ok;
}

// A repository on a primary with a synchronous standby, both named by the
// server map ("primary,standby", one port): the primary stops at once in
// the middle of a session, the standby is promoted; the request that meets
// the lost connection fails, the next one opens the session on the new
// primary, where every commit the engine answered is, and serving goes on.
TEST(RepoStandby, PromotedStandbyTakesOverTheSession) {
    std::string err;
    testsupport::PgCluster primary, standby;
    primary.extra_opts =
        "-c wal_level=replica -c max_wal_senders=4 -c synchronous_standby_names=s1 -c synchronous_commit=on";
    ASSERT_TRUE(primary.start(&err)) << err;
    ASSERT_TRUE(standby.start_standby_of(primary, "s1", &err)) << err;
    bool sync = false;
    for (int i = 0; i < 200 && !(sync = standby_in_sync(primary, "s1")); i++) usleep(50000);
    ASSERT_TRUE(sync) << standby.read_log();

    dbitest::RepoDir tmp;
    routert::Router router;
    ASSERT_GT(router.pid, 0);
    ASSERT_EQ(routert::sh("cp '" ZEM_SOURCE_DIR "/etc/seed.sql' '" ZEM_SOURCE_DIR "/etc/seed-sample.sql' '" +
                          router.home + "/etc/'"),
              0);
    setenv("ZEM_HOME", router.home.c_str(), 1);
    prod_TestReset();
    idrrfc_test_reset();
    infdbut_test_reset();
    prodadm_FreeAdminUserInfo();
    ASSERT_EQ(1, prodadm_PostAdminUserInfo("", testsupport::pg_superuser().c_str(), "unused"));
    std::string repo = tmp.root + "/r";
    auto r =
        testsupport::run({std::string(ZEM_BIN_DIR) + "/zem_dbadmin", "create", "--server", "pg1", "--host",
                          primary.sock + "," + standby.sock, "--port", std::to_string(primary.port), repo});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    {
        Server s(repo, tmp.root, "zem_admin");
        ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
        rfce::Client c(s.port, "127.0.0.1:12");
        EXPECT_EQ(c.call(1, "0brepo,mark,0,u,a3"), "a3");
        EXPECT_EQ(c.call(2, "0brepo,mark,0,u,a1"), "a1");
        primary.stop();
        EXPECT_EQ(c.call(3, "0brepo,mark,0,u,a3"), "a0");
        ASSERT_TRUE(standby.promote(&err)) << err;
        EXPECT_EQ(c.call(4, "0brepo,state,0,u,"), "a1") << rfce::slurp(s.errfile);
        EXPECT_EQ(c.call(5, "0brepo,mark,0,u,a3"), "a3");
        EXPECT_EQ(c.call(6, "0brepo,state,0,u,"), "a3");
        EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
        s.wait_exit();
    }
    idrrfc_router_disconnect();
    unsetenv("ZEM_HOME");
    prod_TestReset();
}

}  // namespace
