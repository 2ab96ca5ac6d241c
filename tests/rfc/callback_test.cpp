// Signal and child-exit callbacks: deliveries run as local requests from the
// loop hook, under the privilege of their registration.
#include <signal.h>
#include <sys/wait.h>

#include "rfc_fixture.h"
#include "rfcsrv.h"

using namespace rfct;

namespace {

// Bodies are kept in delivery order. SetUp empties the list, so a test counts just its own runs.
std::vector<std::string> g_bodies;
int g_unregister_in_handler = 0;

// Stands in for the real request handler. The body is copied by its length, so it needs no
// terminator, and the answer is 1 with an empty result.
int recording_handler(MTXID, char *body, int bodylen, char **result, int *resultlen) {
    g_bodies.push_back(std::string(body, (size_t)bodylen));
    // Removal has to happen while the delivery is still running. The match on "m,f," keeps a run
    // of another function from triggering it.
    if (g_unregister_in_handler && g_bodies.back().find("m,f,") != std::string::npos)
        callback_signal_notify(SIGUSR2, "", "");
    *result = nullptr;
    *resultlen = 0;
    return 1;
}

class Callbacks : public RfcTest {
protected:
    void SetUp() override {
        RfcTest::SetUp();
        rfc_set_dispatch(recv_msg);
        Rfc_set_request_handler(recording_handler);
        Rfc_set_loop_hook(callback_run_pending);
        g_bodies.clear();
        g_unregister_in_handler = 0;
        Rfc_set_active_privilege(0);
    }
    // Empty names remove a registration, so no signal record of one test reaches the next. This
    // happens before the hook and the handler are taken away.
    void TearDown() override {
        callback_signal_notify(SIGUSR1, "", "");
        callback_signal_notify(SIGUSR2, "", "");
        Rfc_set_loop_hook(nullptr);
        Rfc_set_request_handler(nullptr);
        RfcTest::TearDown();
    }
};

TEST_F(Callbacks, SignalDeliveredThreeTimesRunsThreeTimes) {
    Rfc_set_active_privilege(4);
    ASSERT_EQ(1, callback_signal_notify(SIGUSR1, "m", "f"));
    // The second registration is made under another privilege, so a 4 in the bodies can only come
    // from the first one.
    Rfc_set_active_privilege(1);
    // Registering again keeps the first privilege, replaces the function.
    ASSERT_EQ(1, callback_signal_notify(SIGUSR1, "m", "g"));
    for (int i = 0; i < 3; i++) raise(SIGUSR1);
    rfc_wait(nullptr, 0, -1);
    ASSERT_EQ(g_bodies.size(), 3u);
    // The signal number comes twice, each time behind an "a". Where SIGUSR1 is 10 the whole body
    // is "1rm,g,4,,a10a10".
    std::string sig = "a" + std::to_string(SIGUSR1);
    for (auto &b : g_bodies) EXPECT_EQ(b, "1rm,g,4,," + sig + sig);
    // The deliveries ran under 4; the caller's own privilege must be back afterwards.
    EXPECT_EQ(Rfc_get_active_privilege(), 1);
}

TEST_F(Callbacks, RemovedSignalStaysCaughtAndDoesNothing) {
    ASSERT_EQ(1, callback_signal_notify(SIGUSR1, "m", "f"));
    ASSERT_EQ(1, callback_signal_notify(SIGUSR1, "", ""));
    raise(SIGUSR1);  // must not end the process
    rfc_wait(nullptr, 0, -1);
    EXPECT_TRUE(g_bodies.empty());
}

TEST_F(Callbacks, OnlyAsynchronousSignals) {
    // SIGKILL and SIGSTOP cannot be caught at all, and 0 and 999 name no signal. Each refusal must
    // also leave its message on the stack.
    for (int sig : {SIGCHLD, SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGKILL, SIGSTOP, 0, 999}) {
        EXPECT_EQ(0, callback_signal_notify(sig, "m", "f")) << sig;
        EXPECT_TRUE(has_id(stack_ids(), EMI_CB_SIGNAL)) << sig;
    }
}

TEST_F(Callbacks, CallbackMayUnregisterItself) {
    ASSERT_EQ(1, callback_signal_notify(SIGUSR2, "m", "f"));
    ASSERT_EQ(1, callback_signal_notify(SIGUSR1, "m", "h"));
    g_unregister_in_handler = 1;
    // Both SIGUSR2 deliveries are pending before the loop runs, so the second one meets a record
    // that is already gone. SIGUSR1 shows that the removal leaves other records working.
    raise(SIGUSR2);
    raise(SIGUSR2);
    raise(SIGUSR1);
    rfc_wait(nullptr, 0, -1);
    // The first run removed the record: the second delivery does nothing.
    int f = 0, h = 0;
    for (auto &b : g_bodies) {
        if (b.find("m,f,") != std::string::npos) f++;
        if (b.find("m,h,") != std::string::npos) h++;
    }
    EXPECT_EQ(f, 1);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(-1, callback_pending(CALLBACK_SIGNAL, SIGUSR2));
}

TEST_F(Callbacks, ChildThatExitedBeforeRegistrationRunsOnce) {
    pid_t pid = fork();
    if (pid == 0) _exit(3);
    // Gives the child time to exit first, so its end is known before anyone has registered for it.
    usleep(100000);
    ASSERT_EQ(1, callback_process_notify(pid, "m", "done"));
    rfc_wait(nullptr, 0, -1);
    ASSERT_EQ(g_bodies.size(), 1u);
    // The raw wait status is passed on, with the exit code in the second byte: 3 * 256 = 768.
    EXPECT_EQ(g_bodies[0], "1rm,done,0,,a" + std::to_string(pid) + "a768");
    EXPECT_EQ(-1, callback_pending(CALLBACK_EXIT, pid));
    // Another pass must not run it again, since the first run used up the record.
    rfc_wait(nullptr, 0, -1);
    EXPECT_EQ(g_bodies.size(), 1u);
}

TEST_F(Callbacks, ChildExitLaterRunsFromTheLoop) {
    pid_t pid = fork();
    if (pid == 0) {
        usleep(200000);
        _exit(1);
    }
    ASSERT_EQ(1, callback_process_notify(pid, "m", "done"));
    // Stops at the first body; the bound of 30 keeps a lost exit from hanging the test.
    for (int i = 0; i < 30 && g_bodies.empty(); i++) rfc_wait(nullptr, 0, 1);
    ASSERT_EQ(g_bodies.size(), 1u);
    EXPECT_EQ(g_bodies[0], "1rm,done,0,,a" + std::to_string(pid) + "a256");
}

TEST_F(Callbacks, WaitChildReturnsItsStatusAndLeavesOthers) {
    pid_t other = fork();
    if (other == 0) _exit(7);
    pid_t pid = fork();
    if (pid == 0) {
        // The sleep makes the wait really wait, while the other child can exit in the meantime.
        usleep(100000);
        _exit(5);
    }
    callback_set_rfc_poll(1);
    int st = callback_wait_child(pid);
    callback_set_rfc_poll(0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 5);
    // The other child is not reaped by us: its own wait still finds it.
    int ost = 0;
    EXPECT_EQ(other, waitpid(other, &ost, 0));
    EXPECT_EQ(WEXITSTATUS(ost), 7);
}

TEST_F(Callbacks, SigchldStackKeepsOtherPidsAndClearsWhenFull) {
    callback_clear_sigchld();
    // The pids are made up; these functions work on the stack alone and need no real process.
    callback_push_sigchld(100, 1);
    callback_push_sigchld(101, 2);
    callback_forget_pid(100);
    int st = 0;
    EXPECT_EQ(0, callback_find_sigchld(100, &st));
    EXPECT_EQ(1, callback_find_sigchld(101, &st));
    EXPECT_EQ(st, 2);
    callback_clear_sigchld();
    // Fills the stack exactly to its limit. The next push clears it and is then stored itself,
    // which leaves a count of 1.
    for (int i = 0; i < CALLBACK_SIGCHLD_MAX; i++) callback_push_sigchld(1000 + i, i);
    testing::internal::CaptureStderr();
    callback_push_sigchld(5000, 9);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: SIGCHLD stack full, clearing."), std::string::npos);
    EXPECT_EQ(callback_sigchld_count(), 1);
    EXPECT_EQ(1, callback_find_sigchld(5000, &st));
    callback_clear_sigchld();
}

}  // namespace
