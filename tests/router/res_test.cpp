// Start-up service client against a fake start-up service registered with
// the router program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "emi.h"
#include "idrrfc.h"
#include "plat/Net.h"
#include "res.h"
#include "router/router_proc.h"
#include "testhooks.h"

using namespace routert;

namespace {

// A start-up service: logs in with password "good", answers requests and
// records what it got.
struct FakeEss {
    int lfd = -1;
    int port = 0;
    std::thread th;
    // Guards got, which the service thread fills while the test thread reads it.
    std::mutex mu;
    std::vector<std::string> got;
    std::atomic<bool> stop{false};
    // Binding with port 0 lets the system choose a free port, which getsockname then reads back.
    // The thread starts last, when the socket is already listening and port is set.
    FakeEss() {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        bind(lfd, (sockaddr *)&a, sizeof a);
        listen(lfd, 8);
        getsockname(lfd, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        th = std::thread([this] { run(); });
    }
    // The order matters: shutdown wakes a thread blocked in accept, join waits until it has left
    // run(), and only then is the descriptor closed, so the thread cannot use a number that has
    // been given out again.
    ~FakeEss() {
        stop = true;
        shutdown(lfd, SHUT_RDWR);
        th.join();
        close(lfd);
    }
    void note(const std::string &s) {
        std::lock_guard<std::mutex> g(mu);
        got.push_back(s);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
    // Reads one byte at a time so that nothing after the end character is taken from the stream.
    // The end character is not stored; a closed connection, an error or the receive time limit
    // gives false.
    static bool read_until(int fd, char end, std::string &out) {
        out.clear();
        char c;
        for (;;) {
            if (recv(fd, &c, 1, 0) != 1) return false;
            if (c == end) return true;
            out.push_back(c);
        }
    }
    // Sends the low byte first: 1 goes out as 01 00 00 00. MSG_NOSIGNAL keeps a client that has
    // already hung up from killing the test process with SIGPIPE.
    static void put_int(int fd, int32_t v) {
        unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                              (unsigned char)(v >> 24)};
        send(fd, b, 4, MSG_NOSIGNAL);
    }
    void run() {
        while (!stop) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            // A client that falls silent is given up after 5 seconds; otherwise the join in the
            // destructor could wait for it forever.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char head[17];
            std::string user, pw;
            // The header is 14 characters and the bytes 0, 1, 0, hence 17 and memcmp, as a string
            // comparison would stop at the first zero. User and password follow, each ended by a
            // NUL.
            if (recv(fd, head, 17, MSG_WAITALL) != 17 || memcmp(head, "ZEM_ESS HEADER\0\1\0", 17) != 0 ||
                !read_until(fd, '\0', user) || !read_until(fd, '\0', pw)) {
                note("bad header");
                close(fd);
                continue;
            }
            note("login " + user + " " + pw);
            // Zero accepts the login. After a refusal the connection is closed, so another attempt
            // has to connect and send the header again.
            put_int(fd, pw == "good" ? 0 : 1);
            if (pw != "good") {
                close(fd);
                continue;
            }
            std::string word, arg;
            // A request is a word, a colon and an argument ended by NUL. The blank after the colon
            // in the notes is added here and is not part of what was sent.
            while (read_until(fd, ':', word) && read_until(fd, '\0', arg)) {
                note(word + ": " + arg);
                if (word == "ValidateDBDir") {
                    put_int(fd, arg.find("missing") != std::string::npos ? 1 : 0);
                } else if (word == "SetEnv") {
                    put_int(fd, 0);
                } else if (word == "StartEngine") {
                    put_int(fd, arg == "refuse" ? 1 : 0);
                    if (arg != "refuse") send(fd, "engine says hello\n", 18, MSG_NOSIGNAL);
                    // Leaving the loop closes the connection, which marks the end of the engine's
                    // output for the client.
                    break;
                }
            }
            close(fd);
        }
    }
};

class ResTest : public ::testing::Test {
protected:
    std::unique_ptr<Router> r;
    // Registrations last only as long as the connection that made them, so the peer is kept for
    // the whole test. Being declared after r, it is also destroyed before the router.
    std::unique_ptr<Peer> peer;
    void SetUp() override {
        r = std::make_unique<Router>();
        ASSERT_GT(r->pid, 0);
        setenv("ZEM_HOME", r->home.c_str(), 1);
        idrrfc_test_reset();
        peer = std::make_unique<Peer>(r->port);
        // Points the .netrc lookup at the temporary home, so that a file of the user running the
        // tests has no influence.
        Net_TestSetNetrcHome(r->home.c_str());
        res_SetTimeout(5000);
        emi_clear(0);
    }
    void TearDown() override {
        idrrfc_router_disconnect();
        Net_TestSetNetrcHome(nullptr);
        emi_clear(0);
    }
    // The default address is only the key of the registration; the client reaches the service
    // through the host and essport attributes.
    void reg(const std::vector<std::string> &attrs, const std::string &addr = "ess.example:1") {
        ASSERT_TRUE(peer->register_attrs(attrs, addr));
    }
};

}  // namespace

TEST_F(ResTest, FindEssMatchingRules) {
    reg({"process", "zem_ess", "computername", "alpha", "essport", "1111", "host", "h0"}, "a:1");
    // The port text is read up to the first character that is not a digit, so 2222x counts as
    // 2222. This entry comes before the other beta and therefore wins.
    reg({"process", "zem_ess", "ComputerName", "BETA", "ESSPORT", "2222x", "host", "h1"}, "b:1");
    reg({"process", "zem_ess", "ComputerName", "beta", "essport", "3333", "host", "h2"}, "c:1");
    reg({"process", "zem_ess", "ComputerName", "gamma"}, "d:1");
    reg({"process", "other", "ComputerName", "delta", "essport", "4444"}, "e:1");
    char host[65];
    uint16_t port = 0;
    // Value case does not matter; the first match wins; ESSPORT in capitals counts.
    ASSERT_EQ(1, res_FindEss("beta", host, sizeof host, &port));
    EXPECT_STREQ("h1", host);
    EXPECT_EQ(2222, port);
    EXPECT_EQ(0, idrrfc_router_connected());  // connected for the query only
    // "computername" in other letter case names no host; "host" h0 does.
    EXPECT_EQ(0, res_FindEss("alpha", host, sizeof host, &port));
    EXPECT_EQ(1, res_FindEss("h0", host, sizeof host, &port));
    EXPECT_EQ(1111, port);
    // gamma has no essport and delta is registered under another process name, so neither is a
    // service to be found.
    EXPECT_EQ(0, res_FindEss("gamma", host, sizeof host, &port));
    EXPECT_EQ(0, res_FindEss("delta", host, sizeof host, &port));
    port = 0;
    // The text h1 needs 3 bytes with its NUL. The call fails for the buffer of 2, yet the port has
    // already been stored.
    EXPECT_EQ(0, res_FindEss("beta", host, 2, &port));
    EXPECT_EQ(2222, port);
    EXPECT_EQ(RES_METHOD_ESS, res_GetStartMethod("BETA"));
    EXPECT_EQ(RES_METHOD_REXEC, res_GetStartMethod("nowhere"));
}

TEST_F(ResTest, ValidateDBDirThroughService) {
    FakeEss ess;
    reg({"process", "zem_ess", "ComputerName", "localhost", "essport", std::to_string(ess.port), "host",
         "127.0.0.1"});
    // An array rather than a literal, because a login taken from .netrc writes its password back
    // into it.
    char pw[NET_NAME_SIZE] = "good";
    // With 0 as first argument /db is appended to the directory before it is sent; with 1 the
    // directory goes out as given.
    EXPECT_EQ(RES_OK, res_ValidateDBDir(0, "LOCALHOST", "alice", pw, "/srv/data", nullptr));
    EXPECT_EQ(RES_OK, res_ValidateDBDir(1, "localhost", "alice", pw, "/srv/db", nullptr));
    EXPECT_EQ(RES_NODBDIR, res_ValidateDBDir(1, "localhost", "alice", pw, "/srv/missing", nullptr));
    // Each call logs in anew, so the notes come in pairs: logins at 0, 2 and 4, requests at 1, 3
    // and 5.
    std::vector<std::string> got = ess.seen();
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ("login alice good", got[0]);
    EXPECT_EQ("ValidateDBDir: /srv/data/db", got[1]);
    EXPECT_EQ("ValidateDBDir: /srv/db", got[3]);
    EXPECT_EQ(RES_NOHOST, res_ValidateDBDir(1, "unregistered", "alice", pw, "/srv", nullptr));
    // A first argument of 7 is answered with RES_NOHOST although the host is registered.
    EXPECT_EQ(RES_NOHOST, res_ValidateDBDir(7, "localhost", "alice", pw, "/srv", nullptr));
    std::string longdir(600, 'd');
    EXPECT_EQ(RES_NETFAIL, res_ValidateDBDir(1, "localhost", "alice", pw, ("/" + longdir).c_str(), nullptr));
}

TEST_F(ResTest, RefusedLoginRetriesWithNetrc) {
    FakeEss ess;
    reg({"process", "zem_ess", "ComputerName", "localhost", "essport", std::to_string(ess.port), "host",
         "127.0.0.1"});
    char pw[NET_NAME_SIZE] = "wrong";
    EXPECT_EQ(RES_LOGIN, res_ValidateDBDir(1, "localhost", "alice", pw, "/srv", nullptr));
    std::string netrc = r->home + "/.netrc";
    std::ofstream(netrc) << "machine 127.0.0.1 login bob password good\n";
    chmod(netrc.c_str(), 0644);  // open to others: not used
    EXPECT_EQ(RES_LOGIN, res_ValidateDBDir(1, "localhost", "alice", pw, "/srv", nullptr));
    EXPECT_STREQ("wrong", pw);
    chmod(netrc.c_str(), 0600);
    EXPECT_EQ(RES_OK, res_ValidateDBDir(1, "localhost", "alice", pw, "/srv", nullptr));
    EXPECT_STREQ("good", pw);
    std::vector<std::string> got = ess.seen();
    // Searched for rather than indexed, since refused logins of the earlier calls are noted as
    // well.
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "login bob good"));
}

TEST_F(ResTest, StartEngineSendsEnvironmentAndCopiesOutput) {
    FakeEss ess;
    reg({"process", "zem_ess", "ComputerName", "localhost", "essport", std::to_string(ess.port), "host",
         "127.0.0.1"});
    char pw[NET_NAME_SIZE] = "good";
    // Both spellings of ZEM_HOME are left out of what is sent, and the remaining entries keep
    // their order.
    const char *env[] = {"FOO=1", "zem_home=/elsewhere", "ZEM_HOME=/x", "BAR=two words", nullptr};
    testing::internal::CaptureStdout();
    int rc = res_StartEngine(1, "localhost", "alice", pw, "engine -l lib.a service run 0", env);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(RES_OK, rc);
    EXPECT_EQ("engine says hello\n", out);
    // Taken before the second start, so that the list can be compared as a whole with a single
    // login.
    std::vector<std::string> got = ess.seen();
    std::vector<std::string> want = {"login alice good", "SetEnv: FOO=1", "SetEnv: BAR=two words",
                                     "StartEngine: engine -l lib.a service run 0"};
    EXPECT_EQ(want, got);
    EXPECT_EQ(RES_NOSTART, res_StartEngine(1, "localhost", "alice", pw, "refuse", nullptr));
}

TEST_F(ResTest, CredentialsOnlyToServiceOnWantedHost) {
    FakeEss ess;
    // Registered for 127.0.0.2 but naming a service on 127.0.0.1.
    reg({"process", "zem_ess", "ComputerName", "127.0.0.2", "essport", std::to_string(ess.port), "host",
         "127.0.0.1"});
    char pw[NET_NAME_SIZE] = "good";
    EXPECT_EQ(RES_NOHOST, res_ValidateDBDir(1, "127.0.0.2", "alice", pw, "/srv", nullptr));
    // A connection without a valid login would have been noted as a bad header, so an empty list
    // means that no credentials arrived.
    EXPECT_TRUE(ess.seen().empty());
}

TEST_F(ResTest, ConnectFailures) {
    int port = free_port();  // nothing listens there
    // Starts at 7 to show that a failed connect overwrites it with -1.
    int sock = 7;
    EXPECT_EQ(RES_NETFAIL, res_EssConnect(port, "127.0.0.1", "alice", "pw", &sock));
    EXPECT_EQ(-1, sock);
    // Names under .invalid are reserved and do not resolve, which gives RES_NOHOST where a refused
    // connection gives RES_NETFAIL.
    EXPECT_EQ(RES_NOHOST, res_EssConnect(port, "no-such-host.invalid", "alice", "pw", &sock));
}
