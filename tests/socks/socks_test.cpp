// Calls through Debian's SOCKS server (danted). The target engine listens
// inside a network namespace T; the proxy runs in a namespace P joined by
// veth pairs to the host and to T. P does not forward and the host has an
// unreachable route for T's subnet, so the target is reachable from the
// host only through the proxy. Root only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rfc/engine_proc.h"
#include "support/proc.h"

namespace {

// Fixed ports are safe here: they live in the test's own namespaces.
const int kTargetPort = 4000;
const int kProxyPort = 1080;

// Returns the raw status from system(), which callers compare with 0. The redirection is appended
// at the end, so in a pipeline such as "echo x | chpasswd" it applies to the last command.
int sh_quiet(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

bool have(const char *path) {
    return access(path, X_OK) == 0;
}

// The ip tool of iproute2, or "".
std::string ip_tool() {
    // The caller needs a full path because Proc::start spawns without a PATH search; the first
    // executable candidate wins.
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (have(p)) return p;
    return "";
}

// A child process in its own process group, optionally inside a namespace.
struct Proc {
    pid_t pid = -1;
    // Launches args[0], which must be a full path since posix_spawn does not search PATH. Both
    // output streams are appended to outfile, so several runs sharing one file accumulate there. A
    // failed spawn leaves pid at -1, and stop() then does nothing.
    bool start(const std::vector<std::string> &args, const std::string &outfile) {
        std::vector<char *> argv;
        // argv holds pointers into these strings, so this copy has to outlive the posix_spawn
        // call; it also supplies the writable char* that argv requires.
        std::vector<std::string> a = args;
        for (auto &s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // File actions run in the order they were added, so descriptor 1 already points at outfile
        // when it is duplicated onto 2.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid. That is what lets stop()
        // signal the child and its descendants through -pid.
        posix_spawnattr_setpgroup(&at, 0);
        pid_t p;
        int rc = posix_spawn(&p, argv[0], &fa, &at, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        if (rc != 0) return false;
        pid = p;
        return true;
    }
    // A result of 0 from waitpid means the child is still running. Once it has exited, this call
    // also reaps it.
    bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    // Asks the group to end, waits up to 40 * 25 ms = 1 s for the leader, then kills what is left.
    // Setting pid back to -1 makes a second call, or the destructor after it, a no-op.
    void stop() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 40 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // Sent even if the leader went quietly, because other members of its group may outlive it.
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Proc() { stop(); }
};

// TCP connect to ip:port from inside namespace ns ("" for the host's own).
bool can_connect(const std::string &ns, const std::string &ip, int port) {
    bool ok = false;
    // setns with CLONE_NEWNET moves just the calling thread, so a short-lived thread makes the
    // switch and the test's main thread stays in the host's namespace. The join below makes
    // reading ok safe. If the namespace cannot be opened or entered, ok stays false.
    std::thread t([&] {
        if (!ns.empty()) {
            int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            int r = setns(fd, CLONE_NEWNET);
            close(fd);
            if (r != 0) return;
        }
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
        close(s);
    });
    t.join();
    return ok;
}

// Polls until the port accepts a connection, pausing 50 ms between tries for at most 200 tries, so
// about 10 s plus the time spent connecting. Connecting is tried before the liveness check, and a
// process that exits early ends the wait at once instead of using up the full time.
bool wait_connect(const std::string &ns, const std::string &ip, int port, Proc &p) {
    for (int i = 0; i < 200; i++) {
        if (can_connect(ns, ip, port)) return true;
        if (!p.alive()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class SocksTest : public ::testing::Test {
protected:
    std::string skip_reason;
    std::string dir, nsP, nsT, vethHost, vethP1, vethP2, vethT, user;
    std::string hostIp, proxyIp, proxyExtIp, targetIp, blockedNet;
    // These record what cleanup() has to undo: net_up from just before the first ip command,
    // route_up once the unreachable route exists.
    bool net_up = false, route_up = false;
    Proc target, proxy;

    void SetUp() override {
        // Missing prerequisites of the machine skip the test, while a missing zem_call or sample
        // library fails it. These checks come before anything is created, so cleanup() has nothing
        // to remove when they stop SetUp.
        if (geteuid() != 0) GTEST_SKIP() << "SOCKS tests need root (network namespaces)";
        if (ip_tool().empty()) GTEST_SKIP() << "SOCKS tests need 'ip' (iproute2)";
        if (!have("/usr/sbin/danted")) GTEST_SKIP() << "SOCKS tests need danted (dante-server)";
        ASSERT_TRUE(have(ZEM_BIN_DIR "/zem_call")) << "build zem_call first";
        ASSERT_FALSE(rfce::sample_lib().empty()) << "the sample library did not build";
        char t[] = "/tmp/zsocks.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        dir = t;
        chmod(dir.c_str(), 0755);  // danted drops to "nobody" for some work
        static int seq = 0;
        std::string id = std::to_string(getpid()) + "_" + std::to_string(seq++);
        nsP = "zsocksP" + id;
        nsT = "zsocksT" + id;
        // Linux limits interface names to 15 characters, so these use a shortened pid. Pid 1234567
        // in its first test gives "34567" + "1", hence "zsh345671". seq was already incremented
        // for id above, which is why the first suffix is 1.
        std::string sid = std::to_string(getpid() % 100000) + std::to_string(seq % 10);
        vethHost = "zsh" + sid;
        vethP1 = "zsp" + sid;
        vethP2 = "zsq" + sid;
        vethT = "zst" + sid;
        ASSERT_TRUE(make_net());
    }

    // Picks a free /29 in 10.200.0.0/16 (under a lock shared by parallel
    // test processes) and builds host <-> P <-> T.
    bool make_net() {
        int lk = open("/tmp/zem-socks-net.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lk < 0) return false;
        // Held until the addresses and routes are in place, so another process that takes the lock
        // next finds this block in the route tables and picks a different one.
        flock(lk, LOCK_EX);
        bool ok = false;
        for (int tries = 0; tries < 64 && !ok; tries++) {
            // Selects one of the 8192 blocks of eight addresses in the /16. The step 131 is odd
            // and so shares no factor with 8192, which makes the 64 tries hit 64 different blocks.
            int i = (int)((getpid() + tries * 131) % 8192);
            std::string pre = "10.200." + std::to_string(i / 32) + ".";
            int b = (i % 32) * 8;
            hostIp = pre + std::to_string(b + 1);
            proxyIp = pre + std::to_string(b + 2);
            proxyExtIp = pre + std::to_string(b + 5);
            targetIp = pre + std::to_string(b + 6);
            blockedNet = pre + std::to_string(b + 4) + "/30";
            // The trailing slash stops a block starting at .8 from matching a route for .80.
            std::string base = pre + std::to_string(b) + "/";
            if (system(("ip -4 route show table all | grep -q -e '" + base + "' -e '" + blockedNet +
                        "' -e '" + hostIp + "'")
                           .c_str()) == 0)
                continue;  // in use by another test
            ok = true;
        }
        if (ok) {
            // Set before the first command so that a setup that breaks off halfway is still torn
            // down by cleanup().
            net_up = true;
            const std::vector<std::string> cmds = {
                "ip netns add " + nsP,
                "ip netns add " + nsT,
                "ip link add " + vethHost + " type veth peer name " + vethP1,
                "ip link set " + vethP1 + " netns " + nsP,
                "ip link add " + vethP2 + " type veth peer name " + vethT,
                "ip link set " + vethP2 + " netns " + nsP,
                "ip link set " + vethT + " netns " + nsT,
                "ip addr add " + hostIp + "/30 dev " + vethHost,
                "ip link set " + vethHost + " up",
                "ip -n " + nsP + " addr add " + proxyIp + "/30 dev " + vethP1,
                "ip -n " + nsP + " addr add " + proxyExtIp + "/30 dev " + vethP2,
                "ip -n " + nsP + " link set " + vethP1 + " up",
                "ip -n " + nsP + " link set " + vethP2 + " up",
                "ip -n " + nsP + " link set lo up",
                "ip -n " + nsT + " addr add " + targetIp + "/30 dev " + vethT,
                "ip -n " + nsT + " link set " + vethT + " up",
                "ip -n " + nsT + " link set lo up",
                "ip netns exec " + nsP + " sysctl -q -w net.ipv4.ip_forward=0",
            };
            // Order matters: a namespace must exist before a link is moved into it, and a link
            // must be moved before "ip -n" can configure it there. The first failure ends the
            // sequence and is reported with its command.
            for (auto &c : cmds) {
                if (sh_quiet(c) != 0) {
                    ADD_FAILURE() << "failed: " << c;
                    ok = false;
                    break;
                }
            }
            // Keeps direct attempts at T off the host's default route.
            if (ok) {
                // The route covers the upper /30, so it catches the target and the proxy's outer
                // address but leaves proxyIp in the lower /30 reachable from the host.
                ok = sh_quiet("ip route add unreachable " + blockedNet) == 0;
                route_up = ok;
            }
        }
        flock(lk, LOCK_UN);
        close(lk);
        return ok;
    }

    ~SocksTest() override { cleanup(); }
    void TearDown() override { cleanup(); }

    // Runs on every path, also after a failed SetUp; safe to repeat.
    void cleanup() {
        // Processes go first, so that nothing of theirs is still running in the namespaces or
        // writing to dir when those are removed.
        target.stop();
        proxy.stop();
        if (net_up) {
            if (route_up) sh_quiet("ip route del unreachable " + blockedNet);
            // Deleting one end of a veth pair removes its peer too, so vethP1 needs no command of
            // its own.
            sh_quiet("ip link del " + vethHost);
            sh_quiet("ip netns del " + nsP);
            sh_quiet("ip netns del " + nsT);
            net_up = false;
        }
        if (!user.empty()) {
            // Retries for about 2 s, since userdel can fail for a while, for instance when the
            // passwd files are locked.
            for (int i = 0; i < 20 && sh_quiet("userdel " + user) != 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            user.clear();
        }
        if (!dir.empty()) rfce::sh("rm -rf '" + dir + "'");
        dir.clear();
    }

    // Starts the engine in T and returns once it accepts connections. The probe runs inside T over
    // loopback, so it needs lo to be up there but neither the proxy nor a route from the host.
    bool start_target() {
        if (!target.start({ip_tool(), "netns", "exec", nsT, ZEM_ENGINE_PATH, "-l", rfce::sample_lib(),
                           "service", "run", std::to_string(kTargetPort)},
                          dir + "/target.out"))
            return false;
        return wait_connect(nsT, "127.0.0.1", kTargetPort, target);
    }

    // method: "none" or "username" (system accounts); versions: the SOCKS
    // versions the proxy accepts ("socks_v4", "socks_v5" or both).
    bool start_proxy(const std::string &method, const std::string &versions = "socks_v4 socks_v5") {
        std::string conf = dir + "/danted.conf";
        // The internal address faces the host, the external one faces T. The "log: connect error"
        // lines in the rules produce the records that proxy_connected_target() searches for.
        std::string text = "logoutput: " + dir + "/danted.log\n" + "internal: " + proxyIp +
                           " port = " + std::to_string(kProxyPort) + "\n" + "external: " + proxyExtIp + "\n" +
                           "clientmethod: none\n" + "socksmethod: " + method + "\n" +
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n"
                           "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect\n"
                           "  proxyprotocol: " +
                           versions + "\n  log: connect error\n}\n";
        FILE *f = fopen(conf.c_str(), "w");
        if (!f) return false;
        fputs(text.c_str(), f);
        fclose(f);
        if (!proxy.start(
                {ip_tool(), "netns", "exec", nsP, "/usr/sbin/danted", "-f", conf, "-p", dir + "/danted.pid"},
                dir + "/danted.out"))
            return false;
        return wait_connect("", proxyIp, kProxyPort, proxy);
    }

    // A temporary system account for username authentication.
    bool make_user(const std::string &password) {
        std::string name = "zs" + std::to_string(getpid());
        for (int i = 0; i < 20; i++) {
            if (sh_quiet("useradd -M -N -s /usr/sbin/nologin -d /nonexistent " + name) == 0) {
                user = name;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // passwd lock held elsewhere
        }
        if (user.empty()) return false;
        return sh_quiet("echo '" + user + ":" + password + "' | chpasswd") == 0;
    }

    // ZEM_HOME for the calling client, with etc/fw.cfg holding line ("" none).
    std::string make_home(const std::string &name, const std::string &line) {
        std::string home = dir + "/" + name;
        mkdir(home.c_str(), 0700);
        mkdir((home + "/etc").c_str(), 0700);
        if (!line.empty()) {
            std::string p = home + "/etc/fw.cfg";
            int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::string text = line + "\n";
            if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) ADD_FAILURE() << p;
            if (fd >= 0) close(fd);
        }
        return home;
    }

    // Calls demo:add with 40 and 2 at the target's own address, so a successful run prints "42".
    // Whether it goes through the proxy depends on the fw.cfg in home.
    testsupport::ProcResult call(const std::string &home) {
        return testsupport::run({ZEM_BIN_DIR "/zem_call", "-t", "10", "-r", "int",
                                 targetIp + ":" + std::to_string(kTargetPort), "demo:add", "int:40", "int:2"},
                                {"ZEM_HOME=" + home});
    }

    std::string proxy_log() { return rfce::slurp(dir + "/danted.log"); }

    // The proxy's own record of a connection to the target.
    bool proxy_connected_target(const std::string &who = "") {
        std::string log = proxy_log();
        std::string to = "-> " + proxyExtIp;
        // The log joins address and port with a dot, as in 10.200.31.70.4000.
        std::string dest = targetIp + "." + std::to_string(kTargetPort);
        for (size_t at = log.find("tcp/connect"); at != std::string::npos;
             at = log.find("tcp/connect", at + 1)) {
            // On a last line without a newline, find gives npos and the length becomes huge;
            // substr cuts it at the end of the log.
            std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find(dest) != std::string::npos && line.find(to) != std::string::npos &&
                (who.empty() || line.find(who) != std::string::npos))
                return true;
        }
        return false;
    }
};

TEST_F(SocksTest, TargetIsUnreachableWithoutTheProxy) {
    // start_target() has already connected from inside T, so the failures below come from the path
    // to the target and not from an engine that is down.
    ASSERT_TRUE(start_target());
    EXPECT_FALSE(can_connect("", targetIp, kTargetPort));
    auto r = call(make_home("direct", ""));
    EXPECT_NE(0, r.exit_code) << r.out;
    EXPECT_EQ("", r.out);
}

TEST_F(SocksTest, CallsThroughTheProxyWithoutAuthentication) {
    ASSERT_TRUE(start_target());
    // A proxy limited to one version shows which version the engine spoke.
    // "SOCKS:" tries version 4 first.
    struct {
        const char *versions, *tag;
        bool works;
    } cases[] = {
        {"socks_v4", "SOCKS4", true},  {"socks_v5", "SOCKS4", false}, {"socks_v5", "SOCKS5", true},
        {"socks_v4", "SOCKS5", false}, {"socks_v4", "SOCKS", true},
    };
    int n = 0;
    for (auto &c : cases) {
        std::string what = std::string(c.tag) + " via " + c.versions;
        proxy.stop();
        // The log is removed between cases; otherwise the record of an earlier successful case
        // would satisfy proxy_connected_target() in a later one that must fail.
        rfce::sh("rm -f '" + dir + "/danted.log'");
        ASSERT_TRUE(start_proxy("none", c.versions)) << rfce::slurp(dir + "/danted.out");
        std::string home = make_home("h" + std::to_string(n++),
                                     std::string(c.tag) + ":" + proxyIp + ":" + std::to_string(kProxyPort));
        auto r = call(home);
        if (c.works) {
            EXPECT_EQ(0, r.exit_code) << what << ": " << r.err;
            EXPECT_EQ("42\n", r.out) << what;
            EXPECT_TRUE(proxy_connected_target()) << what << "\n" << proxy_log();
        } else {
            EXPECT_NE(0, r.exit_code) << what;
            EXPECT_EQ("", r.out) << what;
            EXPECT_FALSE(proxy_connected_target()) << what;
        }
    }
}

TEST_F(SocksTest, Socks5WithUserAndPassword) {
    ASSERT_TRUE(make_user("s3cret-pw"));
    ASSERT_TRUE(start_target());
    ASSERT_TRUE(start_proxy("username")) << rfce::slurp(dir + "/danted.out");
    std::string at = proxyIp + ":" + std::to_string(kProxyPort) + ":";

    // The refused logins come before the good one because all three share one danted.log, and
    // after a successful connection the checks for no record could no longer hold.
    auto bad = call(make_home("bad", "SOCKS5:" + at + user + ":wrong"));
    EXPECT_NE(0, bad.exit_code);
    EXPECT_EQ("", bad.out);
    EXPECT_FALSE(proxy_connected_target());

    // at ends in a colon, so this line names the proxy but gives an empty user and no password.
    auto none = call(make_home("nouser", "SOCKS5:" + at));
    EXPECT_NE(0, none.exit_code);
    EXPECT_FALSE(proxy_connected_target());

    auto good = call(make_home("good", "SOCKS5:" + at + user + ":s3cret-pw"));
    EXPECT_EQ(0, good.exit_code) << good.err;
    EXPECT_EQ("42\n", good.out);
    // The user name in the record shows that the proxy accepted this account, not merely that some
    // connection went through.
    EXPECT_TRUE(proxy_connected_target("username%" + user + "@")) << proxy_log();
}

TEST_F(SocksTest, StoppedProxyFailsTheCall) {
    ASSERT_TRUE(start_target());
    ASSERT_TRUE(start_proxy("none")) << rfce::slurp(dir + "/danted.out");
    std::string home = make_home("h", "SOCKS5:" + proxyIp + ":" + std::to_string(kProxyPort));
    auto r = call(home);
    // Proves the setup works first, so that the failure of the same call below can be put down to
    // the stopped proxy.
    ASSERT_EQ("42\n", r.out) << r.err;
    proxy.stop();
    r = call(home);
    EXPECT_NE(0, r.exit_code);
    EXPECT_EQ("", r.out);
}

}  // namespace
