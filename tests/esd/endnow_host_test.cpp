// "!ENDNOW!" ends the start-up daemon only when it comes from the daemon's own
// host: a peer in another network namespace (over a veth pair) is refused and
// the daemon keeps serving; the same request from the host ends it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "esd.h"
#include "esd/esd_util.h"
#include "rfc/engine_proc.h"

using namespace rfce;
using namespace esdt;

namespace {

int sh_quiet(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// The ip tool of iproute2, or "".
std::string ip_tool() {
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// A connection to ip:port, made from inside namespace ns ("" for the host's
// own). The namespace switch touches only the helper thread.
int connect_from(const std::string &ns, const std::string &ip, int port) {
    int fd = -1;
    std::thread t([&] {
        if (!ns.empty()) {
            int nfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nfd < 0) return;
            int r = setns(nfd, CLONE_NEWNET);
            close(nfd);
            if (r != 0) return;
        }
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
            close(s);
            return;
        }
        fd = s;
    });
    t.join();
    return fd;
}

class EsdEndNowHost : public ::testing::Test {
protected:
    std::string root, ns, vethHost, vethNs, hostIp, nsIp;
    bool net_up = false;
    pid_t daemon = -1;
    int port = 0;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
        if (ip_tool().empty()) GTEST_SKIP() << "needs 'ip' (iproute2)";
        root = tmpdir();
        static int seq = 0;
        ns = "zesdN" + std::to_string(getpid()) + "_" + std::to_string(seq);
        std::string sid = std::to_string(getpid() % 100000) + std::to_string(seq % 10);
        seq++;
        vethHost = "zeh" + sid;
        vethNs = "zen" + sid;
        ASSERT_TRUE(make_net());
        ASSERT_TRUE(start_daemon());
    }

    // Picks a free /30 in 10.201.0.0/16 (under a lock shared by parallel test
    // processes) and joins the host to a new namespace over a veth pair.
    bool make_net() {
        int lk = open("/tmp/zem-esd-net.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lk < 0) return false;
        flock(lk, LOCK_EX);
        bool ok = false;
        for (int tries = 0; tries < 64 && !ok; tries++) {
            int i = (int)((getpid() + tries * 131) % 16384);
            std::string pre = "10.201." + std::to_string(i / 64) + ".";
            int b = (i % 64) * 4;
            hostIp = pre + std::to_string(b + 1);
            nsIp = pre + std::to_string(b + 2);
            std::string net = pre + std::to_string(b) + "/30";
            if (system(
                    ("ip -4 route show table all | grep -q -e '" + net + "' -e '" + hostIp + " '").c_str()) ==
                0)
                continue;  // in use by another test
            ok = true;
        }
        if (ok) {
            net_up = true;
            const std::vector<std::string> cmds = {
                "ip netns add " + ns,
                "ip link add " + vethHost + " type veth peer name " + vethNs,
                "ip link set " + vethNs + " netns " + ns,
                "ip addr add " + hostIp + "/30 dev " + vethHost,
                "ip link set " + vethHost + " up",
                "ip -n " + ns + " addr add " + nsIp + "/30 dev " + vethNs,
                "ip -n " + ns + " link set " + vethNs + " up",
                "ip -n " + ns + " link set lo up",
            };
            for (auto &c : cmds) {
                if (sh_quiet(c) != 0) {
                    ADD_FAILURE() << "failed: " << c;
                    ok = false;
                    break;
                }
            }
        }
        flock(lk, LOCK_UN);
        close(lk);
        return ok;
    }

    // zem_esd listening on the host side of the pair; no start is made, so
    // engine and library are only names.
    bool start_daemon() {
        mkdir((root + "/logs").c_str(), 0700);
        std::string portfile = root + "/port";
        std::vector<std::string> args = {ZEM_BIN_DIR "/zem_esd",
                                         "--store",
                                         root + "/accounts",
                                         "--engine",
                                         ZEM_ENGINE_PATH,
                                         "--lib",
                                         root + "/none.lib",
                                         "--logdir",
                                         root + "/logs",
                                         "--port",
                                         "0",
                                         "--bind",
                                         hostIp,
                                         "--port-file",
                                         portfile};
        std::vector<std::string> env = {"HOME=" + root, "PATH=/usr/bin:/bin"};
        std::vector<char *> argv, envp;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string err = root + "/daemon.err";
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int rc = posix_spawn(&daemon, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            daemon = -1;
            ADD_FAILURE() << "cannot start zem_esd: " << strerror(rc);
            return false;
        }
        if (!eventually([&] { return access(portfile.c_str(), R_OK) == 0 || !running(); })) return false;
        port = atoi(slurp(portfile).c_str());
        EXPECT_GT(port, 0) << slurp(err);
        return port > 0;
    }

    bool running() { return daemon > 0 && waitpid(daemon, nullptr, WNOHANG) == 0; }

    void send_endnow(const std::string &from) {
        int s = connect_from(from, hostIp, port);
        ASSERT_GE(s, 0) << "connect from '" << from << "'";
        EXPECT_EQ(1, esd_send_string(s, "!ENDNOW!", "!ENDNOW!"));
        EXPECT_TRUE(peer_closed(s));
        close(s);
    }

    // The first step of a start: a start id, then the output channel that
    // names it gets its sync line.
    void expect_serving() {
        int a = connect_from("", hostIp, port);
        ASSERT_GE(a, 0);
        ASSERT_EQ(1, esd_send_string(a, "!STDOUT!", ""));
        std::string tag, id;
        ASSERT_TRUE(recv_msg(a, &tag, &id));
        EXPECT_EQ("!STDOUT!", tag);
        EXPECT_EQ(16u, id.size());
        int b = connect_from("", hostIp, port);
        ASSERT_GE(b, 0);
        ASSERT_EQ(1, esd_send_string(b, "!ENGINE!", id.c_str()));
        std::string want = "zem_esd: start " + id + "\n";
        std::string got(want.size(), '\0');
        EXPECT_EQ((ssize_t)want.size(), recv(b, got.data(), got.size(), MSG_WAITALL));
        EXPECT_EQ(want, got);
        close(b);
        close(a);
    }

    ~EsdEndNowHost() override { cleanup(); }
    void TearDown() override { cleanup(); }

    // Runs on every path, also after a failed SetUp; safe to repeat.
    void cleanup() {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            if (!eventually([&] { return waitpid(daemon, nullptr, WNOHANG) == daemon; }, 5000)) {
                kill(daemon, SIGKILL);
                waitpid(daemon, nullptr, 0);
            }
            daemon = -1;
        }
        if (net_up) {
            sh_quiet("ip link del " + vethHost);
            sh_quiet("ip netns del " + ns);
            net_up = false;
        }
        if (!root.empty()) {
            sh("rm -rf '" + root + "'");
            root.clear();
        }
    }
};

TEST_F(EsdEndNowHost, EndRequestFromAnotherHostIsRefusedAndFromTheOwnHostEndsTheDaemon) {
    esd_set_timeout(10000);
    send_endnow(ns);
    EXPECT_TRUE(eventually([&] {
        return slurp(root + "/daemon.err").find("end request from another host refused") != std::string::npos;
    })) << slurp(root + "/daemon.err");
    EXPECT_TRUE(running());
    expect_serving();
    EXPECT_TRUE(running()) << slurp(root + "/daemon.err");

    send_endnow("");
    int st = 0;
    bool ended = eventually([&] { return waitpid(daemon, &st, WNOHANG) == daemon; });
    ASSERT_TRUE(ended) << slurp(root + "/daemon.err");
    daemon = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
