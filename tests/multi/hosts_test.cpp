// Engines on two hosts and the PostgreSQL server on a third, each host a
// network namespace with its own address, host name and host-file, joined
// by veth pairs to a bridge on the test's side. Each engine host has its own
// installation (ZEM_HOME, TMP) with its own router holding the
// administrator's post; the engines enrol with the test's router, which then
// lists both. These tests need root and skip otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>

#include "dbu.h"
#include "infdbut.h"
#include "posts.h"
#include "prodadm.h"
#include "support/multi_engine.h"
#include "support/netns.h"

namespace {

using multit::Driver;
using multit::EngineProc;
using multit::Frame;
using multit::i;
using multit::req;
using multit::s;

// A host's installation: a copy of the test's (the server map, seeds) with
// its own router, which holds the administrator's post from a posts file.
struct HostInstall {
    std::string home;
    multit::Proc router;
    bool make(const multit::NetHosts &net, size_t k, const std::string &from, const std::string &post,
              std::string *err) {
        home = router.dir + "/home";
        if (testsupport::run({"/bin/cp", "-a", from, home}).exit_code != 0)
            return *err = "cannot copy", false;
        std::string posts = router.dir + "/posts";
        std::ofstream(posts) << PRODADM_ADMIN_POST << " " << post << "\n";
        chmod(posts.c_str(), 0600);
        multit::Placement where{net.prefix(k), {}, net.ip(k)};
        if (!router.start(where, [&](int port) {
                return std::vector<std::string>{std::string(ZEM_BIN_DIR) + "/zem_router", "-posts", posts,
                                                std::to_string(port)};
            }))
            return *err = "the host's router did not start: " + router.err(), false;
        std::ofstream(home + "/etc/_router.adr") << "127.0.0.1:" << router.port << "\n";
        return true;
    }
    multit::Placement placement(const multit::NetHosts &net, size_t k) const {
        return {net.prefix(k), {"ZEM_HOME=" + home, "TMP=" + router.dir, "TMPDIR=" + router.dir}, net.ip(k)};
    }
};

class Hosts : public ::testing::Test {
protected:
    multit::NetHosts net;
    multit::SharedRepo repo;
    HostInstall inst[2];
    void SetUp() override {
        if (!multit::NetHosts::available()) GTEST_SKIP() << "network namespaces need root and ip(8)";
        ASSERT_FALSE(rfce::sample_lib().empty());
        ASSERT_FALSE(multit::barrier_lib().empty());
        ASSERT_TRUE(net.up({"dbhost", "h1", "h2"})) << net.error;
        testsupport::PgCluster &c = repo.db.cluster;
        c.prefix = net.prefix(0);
        c.extra_opts = "-c listen_addresses='" + net.ip(0) + "'";
        c.hba_lines = "host all all " + net.ip(0) + "/24 trust\n";
        repo.server_host = net.ip(0);
        ASSERT_TRUE(repo.make(testsupport::SqlcBackend::postgres)) << repo.error;
        char post[4096];
        int size = sizeof post;
        ASSERT_EQ(posts_GetMessage(PRODADM_ADMIN_POST, post, &size, 0), 1);
        std::string err;
        for (size_t k = 0; k < 2; k++)
            ASSERT_TRUE(inst[k].make(net, k + 1, repo.router->home, post, &err)) << err;
    }
};

// Both engines serve the repository over TCP from their own hosts, enrol
// with the test's router, which lists both under their host names, and the
// barrier holds across hosts: B on h2 waits on the lock of A on h1 and goes
// on when A commits (both changes stored, B's last), or refuses the status
// move that A's committed status forbids.
TEST_F(Hosts, EnginesOnTwoHostsShareOneServerAndWaitOnEachOthersLocks) {
    ASSERT_TRUE(repo.set_status_table({{"work", 111}, {"released", 93}, {"obsolete", 65}},
                                      {{"release", 111, 93}, {"retire", 111, 65}}))
        << repo.error;
    long x = repo.make_doc("x");
    ASSERT_GT(x, 0) << repo.error;
    EngineProc a(repo, "admin", "alice", inst[0].placement(net, 1));
    EngineProc b(repo, "admin", "alice", inst[1].placement(net, 2));
    ASSERT_GT(a.pid, 0) << a.err();
    ASSERT_GT(b.pid, 0) << b.err();
    Driver da(a, 30, net.driver_ip()), dbr(b, 30, net.driver_ip());

    const std::string central = net.driver_ip() + ":" + std::to_string(repo.router->port);
    EXPECT_EQ(da.call(1, req("barrier", "enrol",
                             {s(central), s("service,zem_engine"), s("h1:" + std::to_string(a.port))})),
              "ob1")
        << a.err();
    EXPECT_EQ(dbr.call(1, req("barrier", "enrol",
                              {s(central), s("service,zem_engine"), s("h2:" + std::to_string(b.port))})),
              "ob1")
        << b.err();
    routert::Peer peer(repo.router->port);
    std::vector<std::string> listed;
    ASSERT_TRUE(peer.list_call("query_all_new", {"service", "zem_engine"}, listed));
    std::string all;
    for (const auto &l : listed) all += l + "\n";
    EXPECT_NE(all.find("host\nh1\naddress\nh1:" + std::to_string(a.port)), std::string::npos) << all;
    EXPECT_NE(all.find("host\nh2\naddress\nh2:" + std::to_string(b.port)), std::string::npos) << all;

    EXPECT_EQ(
        repo.value("select count(distinct client_addr) from pg_stat_activity where application_name = 'zem' "
                   "and client_addr in ('" +
                   net.ip(1) + "', '" + net.ip(2) + "')"),
        "2");
    ASSERT_TRUE(da.post(2, req("barrier", "held_attr", {i(x), s("note"), s("from h1")})));
    Frame cb;
    ASSERT_TRUE(da.request(&cb)) << a.err();
    ASSERT_TRUE(dbr.post(3, req("repo", "attr_set", {i(x), s("note"), s("from h2")})));
    ASSERT_TRUE(repo.wait_lock_waiters(1)) << b.err();
    ASSERT_TRUE(da.answer(cb.seq, "a1"));
    EXPECT_EQ(da.reply(2), "a1") << a.err();
    EXPECT_EQ(dbr.reply(3), "a1") << b.err();
    EXPECT_EQ(
        repo.value("select strval from attrib where name = 'note' and is_attr_of = " + std::to_string(x)),
        "from h2");

    // Moves that exclude each other, across hosts: B has read Y, waits on A's
    // lock and then refuses the move from the status A committed.
    long y = repo.make_doc("y");
    ASSERT_GT(y, 0) << repo.error;
    ASSERT_EQ(dbr.call(4, req("repo", "attr_get", {i(y), s("status")})), "ol4,work") << b.err();
    ASSERT_TRUE(da.post(5, req("barrier", "held_status", {i(y), s("released")})));
    ASSERT_TRUE(da.request(&cb)) << a.err();
    ASSERT_TRUE(dbr.post(6, req("repo", "attr_set", {i(y), s("status"), s("obsolete")})));
    ASSERT_TRUE(repo.wait_lock_waiters(1)) << b.err();
    ASSERT_TRUE(da.answer(cb.seq, "a1"));
    EXPECT_EQ(da.reply(5), "a1") << a.err();
    EXPECT_EQ(dbr.reply(6), "a0") << b.err();
    EXPECT_EQ(repo.value("select status from compver where id = " + std::to_string(y)), "93");
}

// The server-host check, run on host h1 (its network, host name and
// host-file): a server named by this host's name or by an address of its
// own is here (1), the data-base host in another namespace is not (0).
TEST_F(Hosts, ServerHostCheckKnowsThisHostFromAnother) {
    const std::string hosts = "/etc/netns/" + net.ns(1) + "/hosts";
    const std::string netfile = "/var/run/netns/" + net.ns(1);
    testsupport::TempDir home;
    struct Case {
        const char *server, *host;
        int expect;
    };
    const Case cases[] = {{"byname", "h1", 1},
                          {"byaddr", nullptr, 1},
                          {"loop", "localhost", 1},
                          {"dbhost", "dbhost", 0},
                          {"dbaddr", nullptr, 0}};
    const std::string own = net.ip(1), dbaddr = net.ip(0);
    pid_t pid = fork();
    if (pid == 0) {
        // Host h1 for this child only: its network, a private mount of its
        // host-file, its host name; then each case's answer as a bit.
        int fd = open(netfile.c_str(), O_RDONLY);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0 || unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
            mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 || sethostname("h1", 2) != 0)
            _exit(100);
        mkdir((home.path + "/etc").c_str(), 0700);
        setenv("ZEM_HOME", home.path.c_str(), 1);
        prod_TestReset();
        infdbut_test_reset();
        int bits = 0, k = 0;
        for (const Case &c : cases) {
            infdbut_server e{};
            std::string h = c.host ? c.host : (c.expect ? own : dbaddr);
            snprintf(e.host, sizeof e.host, "%s", h.c_str());
            e.port = 5432;
            if (Infdbut_write_server(c.server, &e) != 1) _exit(101);
            if (Infdbut_check_server_host("repo", c.server)) bits |= 1 << k;
            k++;
        }
        _exit(bits);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    int bits = WEXITSTATUS(st);
    ASSERT_LT(bits, 100) << "the child could not become host h1 (" << bits << ")";
    int k = 0;
    for (const Case &c : cases) {
        EXPECT_EQ((bits >> k) & 1, c.expect) << c.server;
        k++;
    }
}

}  // namespace
