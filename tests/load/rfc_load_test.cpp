// Load on one engine (loopback, bounded): many TCP clients with arguments of
// 16 B to 64 KiB, UDP senders, and clients sending 20 MiB frames. Every reply
// must match its request; descriptors and memory stay flat.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>

#include "rfc/engine_proc.h"

using namespace rfce;

namespace {

int fd_count(pid_t pid) {
    std::string d = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(d.c_str());
    if (!dir) return -1;
    int n = 0;
    while (readdir(dir)) n++;
    closedir(dir);
    return n;
}

long rss_kb(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("VmRSS:");
    return p == std::string::npos ? -1 : strtol(s.c_str() + p + 6, nullptr, 10);
}

size_t arg_size(int i) {
    return i % 50 == 0 ? 65536 : (size_t)16 << (i % 7);
}

// clients x requests echo calls; the number of mismatched replies.
int run_clients(Engine &eng, int clients, int requests) {
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++)
        ts.emplace_back([&, c] {
            Client cl(eng.port, "127.0.0.3:" + std::to_string(1000 + c));
            for (int i = 0; i < requests; i++) {
                std::string s(arg_size(i + c), (char)('a' + (c + i) % 26));
                s += std::to_string(c) + "/" + std::to_string(i);
                std::string n = std::to_string(s.size());
                std::string r = cl.call(i + 1, "0odemo,echo,0,u,ol" + n + "," + s);
                if (r != "ol" + n + "," + s) {
                    bad++;
                    return;
                }
            }
        });
    for (auto &t : ts) t.join();
    return bad;
}

TEST(Load, HundredClientsThousandRequests) {
    // A small quarantine of freed blocks when the engine runs under the
    // address checker, so that resident memory shows what the engine holds.
    Engine eng({"ASAN_OPTIONS=quarantine_size_mb=4:detect_leaks=0"});
    ASSERT_TRUE(eng.alive()) << eng.err();
    EXPECT_EQ(run_clients(eng, 100, 100), 0);  // warm-up
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fds = fd_count(eng.pid);
    long rss = rss_kb(eng.pid);
    EXPECT_EQ(run_clients(eng, 100, 1000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(fd_count(eng.pid), fds);
    EXPECT_LT(rss_kb(eng.pid), rss + rss / 2 + 64 * 1024) << rss;
    EXPECT_TRUE(eng.alive());
}

TEST(Load, TwentyUdpSenders) {
    Engine eng;
    ASSERT_TRUE(eng.alive()) << eng.err();
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < 20; c++)
        ts.emplace_back([&, c] {
            Udp u;
            for (int i = 1; i <= 200; i++) {
                std::string a = std::to_string(c), b = std::to_string(i);
                u.send_to(eng.port, frame(i, "request", "127.0.0.1:9", "0bdemo,add,0,u,a" + a + "a" + b));
                std::string f = u.recv_frame();
                long seq = 0;
                if (reply_body(f, &seq) == "a" + std::to_string(c + i) && seq == i) good++;
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_GE(good.load(), 20 * 200 * 95 / 100);  // datagrams may be lost, a few
    EXPECT_TRUE(eng.alive());
}

TEST(Load, TenClientsWithTwentyMegabyteFrames) {
    Engine eng;
    ASSERT_TRUE(eng.alive()) << eng.err();
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < 10; c++)
        ts.emplace_back([&, c] {
            Client cl(eng.port, "127.0.0.4:" + std::to_string(1000 + c));
            timeval tv{60, 0};
            setsockopt(cl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string s(20 << 20, (char)('a' + c));
            std::string n = std::to_string(s.size());
            std::string r = cl.call(1, "0odemo,echo,0,u,ol" + n + "," + s);
            if (r == "ol" + n + "," + s) good++;
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(good.load(), 10);
    EXPECT_TRUE(eng.alive());
}

}  // namespace
