// Engine start through the start-up daemon: the client against scripted fake
// daemons, and end to end against the zem_esd program starting real engines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "crfc.h"
#include "emi.h"
#include "esd.h"
#include "esdclient.h"
#include "plat/prod.h"
#include "plat/prodpref.h"
#include "esd/esd_util.h"
#include "rfc/engine_proc.h"
#include "rfcsrv.h"
#include "testhooks.h"
#include "zemcrypt.h"

using namespace rfce;
using namespace esdt;

namespace {

std::string jar_path() {
    return std::string(ZEM_BIN_DIR) + "/../lib/zemjava.jar";
}
bool have_java() {
    return access(jar_path().c_str(), R_OK) == 0 && access("/usr/bin/java", X_OK) == 0;
}

void spit(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    close(fd);
    chmod(path.c_str(), mode);
}

int accept_one(int lsock, int ms = 10000) {
    pollfd p{lsock, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept(lsock, nullptr, nullptr);
}

// A daemon of the test: a loopback listener and a script run on a thread.
struct FakeDaemon {
    int lsock = -1;
    int port = 0;
    std::thread th;
    explicit FakeDaemon(std::function<void(int)> script) {
        lsock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        bind(lsock, (sockaddr *)&a, sizeof a);
        listen(lsock, 8);
        getsockname(lsock, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        th = std::thread(script, lsock);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    ~FakeDaemon() {
        if (th.joinable()) th.join();
        close(lsock);
    }
};

class EsdClient : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        root = tmpdir();
        mkdir((root + "/home").c_str(), 0700);
        mkdir((root + "/inst").c_str(), 0700);
        mkdir((root + "/inst/lib").c_str(), 0700);
        if (have_java()) spit(root + "/inst/lib/zemjava.jar", slurp(jar_path()), 0644);
        setenv("ZEM_HOME", (root + "/inst").c_str(), 1);
        prod_TestReset();
        crypter_shutdown();
        crypter_test_set_home((root + "/home").c_str());
        setenv("ZEM_ENGLOG", (root + "/client.log").c_str(), 1);
        crfc_init();
        emi_clear(0);
        esd_set_timeout(10000);
    }
    void TearDown() override {
        eventually([] { return rfc_esd_log_threads() == 0; });
        crypter_shutdown();
        crypter_test_set_home(nullptr);
        unsetenv("ZEM_ENGLOG");
        unsetenv("ZEM_HOME");
        prod_TestReset();
        sh("rm -rf '" + root + "'");
    }
};

TEST_F(EsdClient, FailedAnswerToTheStartRequestRaises6552AndClosesTheConnection) {
    bool closed = false;
    FakeDaemon d([&](int ls) {
        int a = accept_one(ls);
        std::string tag, body;
        if (recv_msg(a, &tag, &body) && tag == "!STDOUT!" && body.empty())
            esd_send_string(a, "!FAILED!", "no engines today");
        closed = peer_closed(a);
        close(a);
    });
    EXPECT_EQ(1, Rfc_connect_esd_engine("x", d.addr().c_str(), "u", "p", "db", "l", nullptr, 0));
    d.th.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(EMI_RFC_ESD_START, emi_top(0));
    EXPECT_NE(nullptr, strstr(emi_gettop(0), "no engines today"));
    EXPECT_EQ(0, rfc_conn_in_use());
}

TEST_F(EsdClient, OutputChannelClosedBeforeItsSyncLineFailsTheStart) {
    bool closed = false;
    FakeDaemon d([&](int ls) {
        int a = accept_one(ls);
        std::string tag, body;
        recv_msg(a, &tag, &body);
        esd_send_string(a, "!STDOUT!", "17");
        int b = accept_one(ls);
        if (recv_msg(b, &tag, &body) && tag == "!ENGINE!" && body == "17") send(b, "no line feed", 12, 0);
        close(b);
        closed = peer_closed(a);
        close(a);
    });
    EXPECT_EQ(1, Rfc_connect_esd_engine("x", d.addr().c_str(), "u", "p", "db", "l", nullptr, 0));
    d.th.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(0, rfc_conn_in_use());
}

TEST_F(EsdClient, UnreachableDaemon) {
    int port = free_port();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(-1, Rfc_connect_esd_engine("x", addr.c_str(), "u", "p", "db", "l", nullptr, 0));
    EXPECT_EQ(0, Rfc_terminate_esd(addr.c_str()));
}

TEST_F(EsdClient, TerminateSendsEndNow) {
    std::string tag, body;
    FakeDaemon d([&](int ls) {
        int a = accept_one(ls);
        recv_msg(a, &tag, &body);
        close(a);
    });
    EXPECT_EQ(1, Rfc_terminate_esd(d.addr().c_str()));
    d.th.join();
    EXPECT_EQ("!ENDNOW!", tag);
    EXPECT_EQ("!ENDNOW!", body);
}

TEST_F(EsdClient, FailedMessage) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    EXPECT_EQ(1, Rfc_send_esd_failed(sv[0], "it broke"));
    std::string tag, body;
    ASSERT_TRUE(recv_msg(sv[1], &tag, &body));
    EXPECT_EQ("!FAILED!", tag);
    EXPECT_EQ("it broke", body);
    EXPECT_EQ(0, Rfc_send_esd_failed(-1, "x"));
    close(sv[0]);
    close(sv[1]);
}

TEST_F(EsdClient, EngineEnvironmentSkipsZemHomeOnly) {
    pref_TestReset();
    unsetenv("ZEM_DEBUG");
    unsetenv("ZEM_ENG_TRACE");
    unsetenv("RFC_DUMP");
    unsetenv("ESD_DUMP");
    setenv("ZEM_TRACE", "3", 1);
    pref_Set(ESD_ENV_SECTION, "ZEM_HOME", "/elsewhere", 0);
    pref_Set(ESD_ENV_SECTION, "OTHER", "a ZEM_HOME=b", 0);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    EXPECT_EQ(1, esd_send_engine_env(sv[0]));
    std::vector<std::string> items;
    std::string tag, body;
    while (recv_msg(sv[1], &tag, &body)) {
        EXPECT_EQ("!ENGINE!", tag);
        items.push_back(body);
        if (body.empty()) break;
    }
    EXPECT_EQ((std::vector<std::string>{"OTHER=a ZEM_HOME=b", "ZEM_TRACE=3", ""}), items);
    // The stored variable is not marked for saving.
    Pref_Section_t *s = Pref_FindSection(pref_GetStore(), ESD_ENV_SECTION);
    ASSERT_NE(nullptr, s);
    Pref_Entry_t *e = Pref_FindEntry(s, "ZEM_TRACE");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0, e->save);
    unsetenv("ZEM_TRACE");
    pref_TestReset();
    close(sv[0]);
    close(sv[1]);
}

TEST(EsdFraming, BodyMustLeaveRoomForTheTerminator) {
    struct Case {
        int len;
        int ok;
    } cases[] = {{1023, 1}, {1024, 0}, {0, 1}};
    for (const Case &c : cases) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        std::string body((size_t)c.len, 'x');
        ASSERT_EQ(1, esd_send(sv[0], "!ENGINE!", body.data(), c.len));
        char h[ESD_HEADER_LEN + 1], b[ESD_START_BUF];
        int len = -1;
        EXPECT_EQ(c.ok, esd_recv(sv[1], h, b, sizeof b, &len, "test")) << c.len;
        if (c.ok) {
            EXPECT_EQ(c.len, len);
        }
        close(sv[0]);
        close(sv[1]);
    }
}

// An engine started by the daemon whose client sends no greeting: listening
// still succeeds and the daemon socket is closed. Run in a child process,
// since the handed-over socket is process-wide state.
TEST(EsdEngineSide, ListenWithoutPeerGreetingClosesTheDaemonSocket) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    shutdown(sv[1], SHUT_WR);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(sv[1]);
        Rfc_set_daemon_sock(sv[0]);
        int ok = Rfc_init_port(0, 1, 20);
        int r = ok ? Rfc_listen(0, nullptr, 0) : -1;
        bool closed = fcntl(sv[0], F_GETFD) < 0;
        _exit(r == 1 && closed && rfc_conn_in_use() == 0 ? 0 : 1);
    }
    close(sv[0]);
    std::string tag, body;
    ASSERT_TRUE(recv_msg(sv[1], &tag, &body));
    EXPECT_EQ("!WEBUIE!", tag);
    EXPECT_EQ("!FINISH!", body);
    char head[RFC_GREETING_HEADLEN];
    int n = 0;
    ASSERT_EQ((ssize_t)sizeof head, recv(sv[1], head, sizeof head, MSG_WAITALL));
    EXPECT_EQ(1, rfc_check_greeting_head(head, &n));
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(sv[1]);
}

// The start items arrive in order, the engine's output goes to the log with
// CR LF line ends, and the log thread ends with the channel.
struct LogCase {
    const char *englog;  // nullptr: a file of the test; "": the home directory
};
class EsdLog : public EsdClient, public ::testing::WithParamInterface<LogCase> {};

TEST_P(EsdLog, OutputIsCopiedWithCrLf) {
    std::string logfile = root + "/client.log";
    if (GetParam().englog && !*GetParam().englog) {
        setenv("ZEM_ENGLOG", "", 1);
        rfc_esd_test_set_home((root + "/home").c_str());
        logfile = root + "/home/zem_eng.log";
    }
    std::vector<std::string> items;
    std::string seen;
    FakeDaemon d([&](int ls) {
        int a = accept_one(ls);
        std::string tag, body;
        recv_msg(a, &tag, &body);
        esd_send_string(a, "!STDOUT!", "42");
        int b = accept_one(ls);
        recv_msg(b, &tag, &body);
        send(b, "sync\n", 5, 0);
        // The client starts its log thread before it sends the items.
        for (int i = 0; i < 4 && recv_msg(a, &tag, &body); i++) items.push_back(body);
        send(b, "a\nb", 3, 0);
        eventually([&] { return slurp(logfile) == "a\r\nb"; }, 5000);
        seen = slurp(logfile);
        close(b);
        close(a);
    });
    EXPECT_EQ(1,
              Rfc_connect_esd_engine("first", d.addr().c_str(), "user1", "pw", "db1", "eng.log", nullptr, 0));
    d.th.join();
    rfc_esd_test_set_home(nullptr);
    EXPECT_EQ((std::vector<std::string>{"first", "eng.log", "db1", "user1"}), items);
    EXPECT_EQ("a\r\nb", seen);
    EXPECT_TRUE(eventually([] { return rfc_esd_log_threads() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Logs, EsdLog, ::testing::Values(LogCase{nullptr}, LogCase{""}));

// ---- end to end: zem_esd starting real engines ---------------------------------

class EsdDaemon : public EsdClient {
protected:
    pid_t daemon = -1;
    std::string store, logdir, daddr;

    int run_esd(const std::vector<std::string> &args, const std::string &input) {
        std::string cmd = "printf '%s\\n' '" + input + "' | " + ZEM_BIN_DIR + "/zem_esd";
        for (auto &a : args) cmd += " '" + a + "'";
        cmd += " 2>>'" + root + "/admin.err'";
        int rc = sh(cmd);
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    void SetUp() override {
        EsdClient::SetUp();
        if (!have_java()) GTEST_SKIP() << "no JDK: lib/zemjava.jar is not built";
        ASSERT_FALSE(sample_lib().empty());
        store = root + "/accounts";
        logdir = root + "/logs";
        mkdir(logdir.c_str(), 0700);
        mkdir((root + "/dhome").c_str(), 0700);
        ASSERT_EQ(0, run_esd({"--store", store, "--add-user", "alice", "--iterations", "1000"}, "s3cret"));
        struct stat st;
        ASSERT_EQ(0, stat(store.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_EQ(std::string::npos, slurp(store).find("s3cret"));

        std::string portfile = root + "/port";
        std::vector<std::string> args = {ZEM_BIN_DIR "/zem_esd",
                                         "--store",
                                         store,
                                         "--engine",
                                         engine_path(),
                                         "--lib",
                                         sample_lib(),
                                         "--logdir",
                                         logdir,
                                         "--port",
                                         "0",
                                         "--port-file",
                                         portfile};
        std::vector<std::string> env = {"HOME=" + root + "/dhome", "ZEM_HOME=" + root + "/inst",
                                        "PATH=/usr/bin:/bin"};
        std::vector<char *> argv, envp;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string err = root + "/daemon.err";
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_EQ(0, posix_spawn(&daemon, argv[0], &fa, nullptr, argv.data(), envp.data()));
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_TRUE(eventually([&] { return access(portfile.c_str(), R_OK) == 0; })) << slurp(err);
        daddr = "127.0.0.1:" + std::to_string(atoi(slurp(portfile).c_str()));
    }

    virtual std::string engine_path() { return ZEM_ENGINE_PATH; }
    std::string start_lines() { return slurp(logdir + "/engine.log"); }
    std::string children() {
        std::string p = "/proc/" + std::to_string(daemon) + "/task/" + std::to_string(daemon) + "/children";
        return slurp(p);
    }

    void TearDown() override {
        if (daemon > 0) {
            Rfc_terminate_esd(daddr.c_str());
            bool gone = eventually([&] { return waitpid(daemon, nullptr, WNOHANG) == daemon; });
            if (!gone) {
                kill(daemon, SIGKILL);
                waitpid(daemon, nullptr, 0);
            }
            EXPECT_TRUE(gone) << slurp(root + "/daemon.err");
        }
        EsdClient::TearDown();
    }
};

std::string connected_peer() {
    for (int i = 1; i <= rfc_conn_slots(); i++) {
        rfc_conn *c = rfc_conn_of(i);
        if (c && c->address[0]) return c->address;
    }
    return "";
}

TEST_F(EsdDaemon, StartsAnEngineAndCallsItOverTheHandedOverConnection) {
    pref_Set(ESD_ENV_SECTION, "RFC_DUMP", "1", 0);
    pref_Set(ESD_ENV_SECTION, "FORCE_RFC_DUMP", "1", 0);
    ASSERT_EQ(0, Rfc_connect_esd_engine("service run_as 0 admin", daddr.c_str(), "alice", "s3cret", "db1",
                                        "engine.log", nullptr, 0))
        << emi_gettop(0) << slurp(root + "/daemon.err");
    pref_TestReset();
    std::string peer = connected_peer();
    ASSERT_FALSE(peer.empty());
    EXPECT_EQ(1, rfc_conn_in_use());
    char *t = nullptr;
    ASSERT_EQ(1, crfc_call(peer.c_str(), 12, &t, "demo", "concat", 12, "foo", 12, "bar", 17, 10))
        << emi_gettop(0);
    EXPECT_STREQ("foobar", t);
    EXPECT_EQ(1, rfc_conn_in_use());  // no second connection was made
    // The daemon logs the start after the engine is running: wait for the line.
    EXPECT_TRUE(eventually([&] { return start_lines().find("user alice pid ") != std::string::npos; }))
        << start_lines();
    // The engine's trace output reached the client's log, with CR LF line ends.
    EXPECT_TRUE(eventually([&] {
        return slurp(root + "/client.log").find("demo,concat") != std::string::npos;
    })) << slurp(root + "/client.log")
        << "\n--\n"
        << slurp(root + "/daemon.err");
    std::string log = slurp(root + "/client.log");
    EXPECT_NE(std::string::npos, log.find("\r\n"));
    for (size_t i = 0; i < log.size(); i++)
        if (log[i] == '\n') {
            ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << "bare line feed at " << i;
        }
    EXPECT_EQ(std::string::npos, log.find("s3cret"));
    free_conn(peer.c_str());
}

TEST_F(EsdDaemon, WrongPasswordIsRefusedAndStartsNoEngine) {
    struct Case {
        const char *user, *password;
    } cases[] = {{"alice", "wrong"}, {"bob", "s3cret"}, {"alice", ""}};
    for (const Case &c : cases) {
        emi_clear(0);
        EXPECT_EQ(1, Rfc_connect_esd_engine("service run_as 0 admin", daddr.c_str(), c.user, c.password,
                                            "db1", "engine.log", nullptr, 0))
            << c.user << "/" << c.password;
        EXPECT_EQ(EMI_RFC_ESD_START, emi_top(0));
        EXPECT_NE(nullptr, strstr(emi_gettop(0), "login refused"));
    }
    EXPECT_EQ("", start_lines());
    EXPECT_EQ("", children());
    EXPECT_EQ(0, rfc_conn_in_use());
}

// A password whose encrypted form is longer than the crypter hands back
// fails on the client's side with a message, and the daemon serves on.
TEST_F(EsdDaemon, OverLongPasswordFailsWithAMessage) {
    for (size_t n : {1000u, 5000u}) {
        emi_clear(0);
        const std::string pw(n, 'p');
        EXPECT_EQ(1, Rfc_connect_esd_engine("service run_as 0 admin", daddr.c_str(), "alice", pw.c_str(),
                                            "db1", "engine.log", nullptr, 0))
            << n;
        EXPECT_EQ(EMI_RFC_ESD_PASSWORD, emi_top(0)) << n;
    }
    emi_clear(0);
    EXPECT_EQ(1, Rfc_connect_esd_engine("service run_as 0 admin", daddr.c_str(), "alice", "wrong", "db1",
                                        "engine.log", nullptr, 0));
    EXPECT_NE(nullptr, strstr(emi_gettop(0), "login refused"));
    EXPECT_EQ("", start_lines());
    EXPECT_EQ("", children());
    EXPECT_EQ(0, rfc_conn_in_use());
}

TEST_F(EsdDaemon, RefusesUnsafeStartItems) {
    // Options for the engine and log names outside the log directory.
    struct Case {
        const char *first, *log;
    } cases[] = {{"-d /tmp service run_as 0 admin", "engine.log"}, {"service run_as 0 admin", "../x.log"}};
    for (const Case &c : cases) {
        emi_clear(0);
        EXPECT_EQ(
            1, Rfc_connect_esd_engine(c.first, daddr.c_str(), "alice", "s3cret", "db1", c.log, nullptr, 0));
        EXPECT_EQ(EMI_RFC_ESD_START, emi_top(0));
    }
    EXPECT_EQ("", children());
    EXPECT_NE(0, access((root + "/x.log").c_str(), F_OK));
}

TEST_F(EsdDaemon, AccountStoreOpenToOthersIsRefused) {
    chmod(store.c_str(), 0644);
    EXPECT_NE(0, run_esd({"--store", store, "--add-user", "carol", "--iterations", "1000"}, "pw"));
    EXPECT_EQ(1, Rfc_connect_esd_engine("service run_as 0 admin", daddr.c_str(), "alice", "s3cret", "db1",
                                        "engine.log", nullptr, 0));
    EXPECT_EQ("", children());
}

// A raw connection to the daemon.
int connect_daemon(const std::string &addr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(addr.c_str() + addr.find(':') + 1));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Silent connections and a start that never opens its output channel hold
// only themselves: another client's start is answered meanwhile, well before
// their deadlines, and they are closed at theirs.
TEST_F(EsdDaemon, SilentClientsHoldNoOtherConversation) {
    std::vector<int> silent;
    for (int i = 0; i < 3; i++) silent.push_back(connect_daemon(daddr));
    int abandoned = connect_daemon(daddr);
    ASSERT_EQ(1, esd_send(abandoned, "!STDOUT!", nullptr, 0));
    std::string tag, id;
    ASSERT_TRUE(recv_msg(abandoned, &tag, &id));
    EXPECT_EQ("!STDOUT!", tag);
    auto t0 = std::chrono::steady_clock::now();
    emi_clear(0);
    EXPECT_EQ(1, Rfc_connect_esd_engine("service run_as 0 admin", daddr.c_str(), "alice", "wrong", "db1",
                                        "engine.log", nullptr, 0));
    EXPECT_EQ(EMI_RFC_ESD_START, emi_top(0));
    EXPECT_NE(nullptr, strstr(emi_gettop(0), "login refused"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    // The abandoned start is refused at its own deadline, the silent ones closed.
    ASSERT_TRUE(recv_msg(abandoned, &tag, &id));
    EXPECT_EQ("!FAILED!", tag);
    for (int fd : silent) {
        EXPECT_TRUE(peer_closed(fd, 15000));
        close(fd);
    }
    close(abandoned);
}

// A raw start up to the password exchange: the id, the output channel and
// its sync line, then the four items. The first connection, or -1.
int raw_start(const std::string &daddr, const std::vector<std::string> &items, int *second) {
    int first = connect_daemon(daddr);
    std::string tag, id;
    if (first < 0 || !esd_send(first, "!STDOUT!", nullptr, 0) || !recv_msg(first, &tag, &id)) return -1;
    *second = connect_daemon(daddr);
    char sync[256];
    if (*second < 0 || !esd_send_string(*second, "!ENGINE!", id.c_str()) ||
        recv(*second, sync, sizeof sync, 0) <= 0)
        return -1;
    for (auto &it : items)
        if (!esd_send(first, "!ENGINE!", it.data(), (int)it.size())) return -1;
    return first;
}

// The next message that is not the daemon's key: the answer to the start.
std::string answer_tag(int fd) {
    std::string tag, body;
    while (recv_msg(fd, &tag, &body))
        if (tag != "!WEBUIE!") return tag;
    return "";
}

// Over-long start items and a bad client key are answered with a refusal,
// not a silent close, and the daemon goes on serving.
TEST_F(EsdDaemon, OverLongItemsAndBadKeysAreRefusedWithAnAnswer) {
    struct Case {
        const char *what;
        std::vector<std::string> items;
        bool key;  // then a client key and a password that are not
    } cases[] = {
        {"over-long user name",
         {"service run_as 0 admin", "engine.log", "db1", std::string(2000, 'u')},
         false},
        {"over-long first item", {std::string(5000, 'w')}, false},
        {"bad client key", {"service run_as 0 admin", "engine.log", "db1", "alice"}, true},
    };
    for (auto &c : cases) {
        int second = -1;
        int first = raw_start(daddr, c.items, &second);
        ASSERT_GE(first, 0) << c.what;
        if (c.key) {
            ASSERT_EQ(1, esd_send_string(first, "!WEBUIE!", "not a key"));
            std::string tag, body;
            ASSERT_TRUE(recv_msg(first, &tag, &body)) << c.what;  // the daemon's key
            esd_send_string(first, "!WEBUIE!", "not a password");
        }
        EXPECT_EQ("!FAILED!", answer_tag(first)) << c.what;
        close(first);
        close(second);
    }
    emi_clear(0);
    EXPECT_EQ(1, Rfc_connect_esd_engine("service run_as 0 admin", daddr.c_str(), "alice", "wrong", "db1",
                                        "engine.log", nullptr, 0));
    EXPECT_NE(nullptr, strstr(emi_gettop(0), "login refused"));
    EXPECT_EQ("", children());
}

// A password holding a NUL (whose first part is the right one) and an
// over-long password are refused with an answer, start no engine, and the
// daemon goes on serving.
TEST_F(EsdDaemon, PasswordWithANulOrOverLongIsRefused) {
    const std::string nul("s3cret\0x", 8);
    int second = -1;
    int first = raw_start(daddr, {"service run_as 0 admin", "engine.log", "db1", "alice"}, &second);
    ASSERT_GE(first, 0);
    ASSERT_EQ(1, crypter_send_password_bytes(first, nul.data(), nul.size()));
    ASSERT_EQ(1, esd_send(first, "!ENGINE!", nullptr, 0));  // no environment
    std::string tag, body;
    ASSERT_TRUE(recv_msg(first, &tag, &body));
    EXPECT_EQ("!FAILED!", tag);
    EXPECT_NE(std::string::npos, body.find("password")) << body;
    close(first);
    close(second);
    // An encrypted password longer than the daemon reads, after a well-formed
    // key (the daemon's own, taken from a first exchange).
    first = raw_start(daddr, {"service run_as 0 admin", "engine.log", "db1", "alice"}, &second);
    ASSERT_GE(first, 0);
    ASSERT_EQ(1, esd_send_string(first, "!WEBUIE!", "not a key"));
    ASSERT_TRUE(recv_msg(first, &tag, &body));
    ASSERT_GT(body.size(), 4u);
    const std::string dkey = body.substr(4);
    close(first);
    close(second);
    first = raw_start(daddr, {"service run_as 0 admin", "engine.log", "db1", "alice"}, &second);
    ASSERT_GE(first, 0);
    ASSERT_EQ(1, esd_send(first, "!WEBUIE!", dkey.data(), (int)dkey.size()));
    ASSERT_TRUE(recv_msg(first, &tag, &body));
    EXPECT_EQ("!WEBUIE!", tag);
    const std::string longpw(5000, 'p');
    ASSERT_EQ(1, esd_send(first, "!WEBUIE!", longpw.data(), (int)longpw.size()));
    EXPECT_EQ("!FAILED!", answer_tag(first));
    close(first);
    close(second);
    EXPECT_TRUE(eventually([&] { return children().empty(); })) << children();
    // Still serving: a wrong password gets its own answer.
    emi_clear(0);
    EXPECT_EQ(1, Rfc_connect_esd_engine("service run_as 0 admin", daddr.c_str(), "alice", "wrong", "db1",
                                        "engine.log", nullptr, 0));
    EXPECT_NE(nullptr, strstr(emi_gettop(0), "login refused"));
}

// Engines that do not report "!WEBUIE!" with "!FINISH!": the start fails.
class EsdBadEngine : public EsdDaemon, public ::testing::WithParamInterface<const char *> {
protected:
    std::string engine_path() override {
        std::string p = root + "/fake-engine";
        spit(p, std::string("#!/bin/sh\n") + GetParam() + "\n", 0700);
        return p;
    }
};

TEST_P(EsdBadEngine, StartFails) {
    EXPECT_EQ(1, Rfc_connect_esd_engine("service run_as 0 admin", daddr.c_str(), "alice", "s3cret", "db1",
                                        "engine.log", nullptr, 0));
    EXPECT_EQ(0, rfc_conn_in_use());
    EXPECT_TRUE(eventually([] { return rfc_esd_log_threads() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Engines, EsdBadEngine,
                         ::testing::Values("printf '!WEBUIE!00000007SUCCESS' >&3; sleep 1",  // wrong report
                                           "exit 0",                                         // ends at once
                                           "printf '!FAILED!00000004gone' >&3"));

}  // namespace
