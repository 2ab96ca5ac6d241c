// Polling before sleeping: the budget's setting (ZEM_RFC_SPIN_US), and an
// engine that polled while one client conversed with it and then uses no CPU
// once that client goes quiet.
#include <gtest/gtest.h>

#include "engine_proc.h"
#include "rfc_fixture.h"

namespace {

class SpinSetting : public rfct::RfcTest {};

TEST_F(SpinSetting, TextsGiveTheirBudgetOrTheDefaultWithAWarning) {
    struct Case {
        const char *text;
        int budget;
        bool warned;
    } cases[] = {
        {nullptr, RFC_SPIN_US_DEFAULT, false},
        {"", RFC_SPIN_US_DEFAULT, false},
        {"0", 0, false},
        {"1", 1, false},
        {"250", 250, false},
        {"10000", RFC_SPIN_US_MAX, false},
        {"10001", RFC_SPIN_US_DEFAULT, true},
        {"-1", RFC_SPIN_US_DEFAULT, true},
        {"+5", RFC_SPIN_US_DEFAULT, true},
        {" 5", RFC_SPIN_US_DEFAULT, true},
        {"5us", RFC_SPIN_US_DEFAULT, true},
        {"abc", RFC_SPIN_US_DEFAULT, true},
        {"99999999999999999999", RFC_SPIN_US_DEFAULT, true},
    };
    for (auto &k : cases) {
        const char *shown = k.text ? k.text : "(nil)";
        rfct::printed().clear();
        // A message already on the stack is neither printed nor taken away.
        EMI(2, EMI_RFC_SELECT, "earlier");
        EXPECT_EQ(k.budget, rfc_spin_setting(k.text)) << shown;
        EXPECT_EQ(EMI_RFC_SELECT, emi_top(0)) << shown;
        emi_clear(0);
        std::string want = std::string("ZEM_RFC_SPIN_US=") + shown;
        EXPECT_EQ(k.warned, rfct::printed_has(want)) << shown;
        EXPECT_FALSE(rfct::printed_has("earlier")) << shown;
        if (k.warned) {
            EXPECT_TRUE(rfct::printed_has("polls for 100 microseconds")) << shown;
        }
    }
}

TEST_F(SpinSetting, InitialisationReadsTheSetting) {
    for (const char *text : {"0", "4000", "bad"}) {
        Env_Set("ZEM_RFC_SPIN_US", text);
        ASSERT_EQ(1, Rfc_init_port(0, 1, 20)) << text;
        EXPECT_EQ(rfc_spin_setting(text), rfc_g.spin_us) << text;
    }
    Env_Unset("ZEM_RFC_SPIN_US");
    ASSERT_EQ(1, Rfc_init_port(0, 1, 20));
    EXPECT_EQ(RFC_SPIN_US_DEFAULT, rfc_g.spin_us);
}

// The engine's user and system CPU time so far in clock ticks; -1 unknown.
long cpu_ticks(pid_t pid) {
    std::string s = rfce::slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    long utime = -1, stime = -1;
    // Fields 3 to 13 precede utime (14) and stime (15).
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = atol(field.c_str());
        if (i == 15) stime = atol(field.c_str());
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

TEST(SpinServed, OneClientIsServedAndTheQuietEngineUsesNoCpu) {
    ASSERT_FALSE(rfce::sample_lib().empty());
    long hz = sysconf(_SC_CLK_TCK);
    // The default, none, the largest budget, and a bad text (the default).
    for (const char *setting : {"", "0", "10000", "1ms"}) {
        rfce::Engine eng({std::string("ZEM_RFC_SPIN_US=") + setting});
        ASSERT_TRUE(eng.alive()) << setting << eng.err();
        {
            rfce::Client c(eng.port, "127.0.0.1:1");
            for (int i = 1; i <= 300; i++) {
                std::string s = "x" + std::to_string(i);
                std::string n = std::to_string(s.size());
                ASSERT_EQ("ol" + n + "," + s, c.call(i, "0odemo,echo,0,u,ol" + n + "," + s)) << setting;
            }
            // The client stays connected, silent: the engine's wait polls
            // for its budget once and then sleeps.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            long before = cpu_ticks(eng.pid);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            long after = cpu_ticks(eng.pid);
            ASSERT_GE(before, 0);
            EXPECT_LT(after - before, hz / 10) << setting << ": CPU ticks in one quiet second";
            EXPECT_EQ("ol2,ok", c.call(301, "0odemo,echo,0,u,ol2,ok")) << setting;
        }
        bool warned = eng.err().find("ZEM_RFC_SPIN_US=1ms") != std::string::npos;
        EXPECT_EQ(std::string(setting) == "1ms", warned) << setting << eng.err();
    }
}

}  // namespace
