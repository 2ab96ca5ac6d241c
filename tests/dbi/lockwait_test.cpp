// The lock-wait bound of the connection target: the setting ZEM_LOCK_WAIT_MS
// in milliseconds, the default when it is unset, and a refused text printed
// with the default kept.
#include <gtest/gtest.h>

#include <string>

#include "infdbut.h"
#include "plat/Env.h"

namespace {

// Each row sets or unsets the variable, calls infdbut_lock_wait_ms once and checks both the
// returned bound and the output. The limits are inclusive: 3600000 is accepted while 3600001 is
// refused.
TEST(LockWait, SettingIsReadInMillisecondsAndBadTextsKeepTheDefault) {
    const struct {
        const char *text;  // nullptr: unset
        int ms;
        bool refused;
    } cases[] = {
        {nullptr, INFDBUT_LOCK_WAIT_MS, false},
        {"", INFDBUT_LOCK_WAIT_MS, false},
        {"1", 1, false},
        {"8000", 8000, false},
        {"3600000", INFDBUT_LOCK_WAIT_MAX_MS, false},
        {"0", INFDBUT_LOCK_WAIT_MS, true},
        {"-5", INFDBUT_LOCK_WAIT_MS, true},
        {"+5", INFDBUT_LOCK_WAIT_MS, true},
        {" 5", INFDBUT_LOCK_WAIT_MS, true},
        {"5s", INFDBUT_LOCK_WAIT_MS, true},
        {"soon", INFDBUT_LOCK_WAIT_MS, true},
        {"3600001", INFDBUT_LOCK_WAIT_MS, true},
        {"99999999999999999999", INFDBUT_LOCK_WAIT_MS, true},
    };
    for (const auto &c : cases) {
        // The null check comes first because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : std::string("unset"));
        if (c.text)
            Env_Set("ZEM_LOCK_WAIT_MS", c.text);
        else
            Env_Unset("ZEM_LOCK_WAIT_MS");
        // Both streams are captured and joined, so the check holds whichever one the message goes
        // to.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int ms = infdbut_lock_wait_ms();
        std::string printed = testing::internal::GetCapturedStdout();
        printed += testing::internal::GetCapturedStderr();
        EXPECT_EQ(ms, c.ms);
        if (c.refused) {
            // The message spells out 3600000 and 5000, so changing the maximum or the default also
            // means changing this text.
            EXPECT_NE(printed.find("The setting ZEM_LOCK_WAIT_MS=" + std::string(c.text) +
                                   " is not a number of milliseconds from 1 to 3600000; lock waits stay "
                                   "bounded by 5000 ms."),
                      std::string::npos)
                << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
    }
    // The environment belongs to the whole process, so the last row's value must not reach later
    // tests.
    Env_Unset("ZEM_LOCK_WAIT_MS");
}

}  // namespace
