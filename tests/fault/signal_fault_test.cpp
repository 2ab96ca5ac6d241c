// SIGINT and SIGTERM without a script callback end the engine with exit
// code 3 at the next pass of its loop, not by the signal's default action.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "rfc/engine_proc.h"

using namespace rfce;

namespace {

TEST(Shutdown, UnhandledInterruptAndTerminateExitWithCode3) {
    for (int sig : {SIGTERM, SIGINT}) {
        Engine eng;
        ASSERT_TRUE(eng.alive()) << eng.err();
        // The engine is serving: a call goes through first.
        Client c(eng.port, "127.0.0.1:30");
        ASSERT_EQ(c.call(1, "0bdemo,add,0,u,a3a4"), "a7");
        ASSERT_EQ(0, kill(eng.pid, sig));
        int st = 0;
        pid_t r = 0;
        for (int i = 0; i < 500 && r == 0; i++) {
            r = waitpid(eng.pid, &st, WNOHANG);
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(eng.pid, r) << "signal " << sig;
        eng.pid = -1;
        EXPECT_TRUE(WIFEXITED(st)) << "signal " << sig << " status " << st;
        if (WIFEXITED(st)) {
            EXPECT_EQ(3, WEXITSTATUS(st)) << "signal " << sig;
        }
    }
}

}  // namespace
