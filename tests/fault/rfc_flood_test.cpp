// A flood of connects and resets does not starve established or new peers.
// The suite's name ends in Serial: it runs alone.
#include <gtest/gtest.h>

#include "rfc/engine_proc.h"

using namespace rfce;

namespace {

// Connects and resets to the port until the deadline.
void flood(int port, std::chrono::steady_clock::time_point until) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (std::chrono::steady_clock::now() < until) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) continue;
        if (connect(s, (sockaddr *)&a, sizeof a) == 0) {
            // Linger on with zero seconds makes close() send a reset instead of an orderly
            // shutdown.
            linger lg{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(s);
    }
}

TEST(FloodSerial, ConnectResetFloodLeavesEveryCallServed) {
    Engine eng;
    ASSERT_TRUE(eng.alive()) << eng.err();
    Client steady(eng.port, "127.0.0.1:50");
    ASSERT_EQ(steady.call(1, "0bdemo,add,0,u,a1a1"), "a2");
    // One deadline, taken before the forks, stops all children together. The calls below need
    // about 0.5 + 36 * 0.15 = 5.9 seconds when served promptly, so they fall within the flood.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::vector<pid_t> kids;
    for (int i = 0; i < 12; i++) {
        pid_t p = fork();
        if (p == 0) {
            flood(eng.port, until);
            // _exit skips the exit handlers and stdio buffers inherited from the test process, and
            // keeps the child out of the rest of the test.
            _exit(0);
        }
        kids.push_back(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int failed = 0;
    for (int i = 0; i < 36; i++) {
        // Odd passes use a new peer, on addresses 61 to 95; even ones reuse steady with numbers 2
        // to 36, never repeating its first call's 1.
        if (i % 2) {
            Client fresh(eng.port, "127.0.0.1:" + std::to_string(60 + i));
            if (fresh.call(1, "0bdemo,add,0,u,a2a3") != "a5") failed++;
        } else if (steady.call(2 + i, "0bdemo,add,0,u,a2a3") != "a5") {
            failed++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(eng.alive()) << eng.err();
}

}  // namespace
