// Script registration of signal and child-exit callbacks through idrlib.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "ccg.h"
#include "emi.h"
#include "rfcsrv.h"

namespace {

// The script numbering is its own: 30 must give SIGUSR1 and 20 SIGCHLD, whatever numbers this
// system uses for them. A result of -1 means no mapping, as for 9 and 17, or for 32 and -1 at the
// ends.
TEST(UnixMapSignal, ScriptNumbersToThisSystem) {
    const struct {
        int script, sig;
    } cases[] = {{1, SIGHUP},   {2, SIGINT},   {3, SIGQUIT},  {4, SIGILL},   {8, SIGFPE},   {11, SIGSEGV},
                 {13, SIGPIPE}, {14, SIGALRM}, {15, SIGTERM}, {19, SIGCONT}, {20, SIGCHLD}, {22, SIGTTOU},
                 {30, SIGUSR1}, {31, SIGUSR2}, {0, -1},       {5, -1},       {9, -1},       {17, -1},
                 {23, -1},      {29, -1},      {32, -1},      {-1, -1}};
    for (const auto &c : cases) EXPECT_EQ(Unix_map_signal(c.script), c.sig) << c.script;
}

TEST(IdrlibSignalNotify, RefusedSignalsLeaveTheirMessage) {
    for (int script : {20, 11, 5, 0, 99}) {  // SIGCHLD, a fault signal, unmapped numbers
        // Cleared on each round, so the message found below was left by this call and not by the
        // round before.
        emi_clear(0);
        Idrlib_signal_notify(script, "m", "f");
        EXPECT_EQ(emi_top(0), EMI_CB_SIGNAL) << script;
    }
    emi_clear(0);
}

TEST(IdrlibSignalNotify, RegistersAndRemovesUnderTheMappedNumber) {
    emi_clear(0);
    Idrlib_signal_notify(30, "mod", "fn");  // SIGUSR1
    EXPECT_TRUE(emi_empty(0));
    char m[256] = "", f[256] = "";
    // Unregistering doubles as the lookup: it returns 1 for a registered entry and fills both
    // buffers with its names.
    ASSERT_EQ(callback_unregister(CALLBACK_SIGNAL, SIGUSR1, m, f, 0), 1);
    EXPECT_STREQ(m, "mod");
    EXPECT_STREQ(f, "fn");
    Idrlib_signal_notify(30, "", "");  // an empty module removes it
    EXPECT_EQ(callback_unregister(CALLBACK_SIGNAL, SIGUSR1, m, f, 0), 0);
    // Signal dispositions belong to the whole process and would outlast this test.
    signal(SIGUSR1, SIG_DFL);
}

TEST(IdrlibProcessNotify, RegistersAChildsExit) {
    emi_clear(0);
    Idrlib_process_notify(424242, "mod", "onexit");
    char m[256] = "", f[256] = "";
    // No such child has to exist, since the id serves as the key of the entry.
    ASSERT_EQ(callback_unregister(CALLBACK_EXIT, 424242, m, f, 1), 1);
    EXPECT_STREQ(f, "onexit");
    emi_clear(0);
}

}  // namespace
