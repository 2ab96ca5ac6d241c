/*
 * Tests number-to-text and sprintf helpers, a byte-string search, and the stripping of a path
 * prefix that can come from an environment variable. The number helpers share one result buffer,
 * so a result must be used before the next call. The search is checked against a table of edge
 * cases, then against std::string::find over every short text of three bytes. The prefix is
 * process-wide state that outlives a call, so its fixture resets it before and after each test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "automnt.h"
#include "sdl.h"
#include "srch.h"
#include "testhooks.h"

namespace {

TEST(Sdl, Numbers) {
    EXPECT_STREQ(sdl_itoa(0), "0");
    EXPECT_STREQ(sdl_itoa(INT_MIN), "-2147483648");
    EXPECT_STREQ(sdl_ltoa(LONG_MAX), "9223372036854775807");
    EXPECT_STREQ(sdl_ltoa(-42), "-42");
    EXPECT_STREQ(sdl_dtoa(0.5), "0.5");
    // Sixteen digits already read back as the same double; a fixed 17 would give
    // 0.33333333333333331.
    EXPECT_STREQ(sdl_dtoa(1.0 / 3.0), "0.3333333333333333");
    EXPECT_STREQ(sdl_dtoa(100.0), "100");
    EXPECT_STREQ(sdl_dtoa(-1e300), "-1e+300");
    // One shared buffer: the next call overwrites the last result.
    char *first = sdl_itoa(1);
    char *second = sdl_dtoa(2.5);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "2.5");
}

TEST(Sdl, Sprintf) {
    char buf[32];
    EXPECT_EQ(sdl_sprintf(buf, "%s-%d", "a", 7), buf);
    EXPECT_STREQ(buf, "a-7");
}

struct SrchCase {
    std::string text, pattern;
    int expected;
};

TEST(Srch, Table) {
    // An empty pattern gives -1, even in an empty text, where std::string::find would give 0. In
    // "abababc" / "ababc" the try at 0 fails on its fifth byte, and the match at 2 starts inside
    // the part already compared, so a search that skips too far would miss it.
    const SrchCase cases[] = {
        {"xxabcabc", "abc", 2},
        {"abc", "", -1},
        {"ab", "abc", -1},
        {"", "", -1},
        {"xxxabc", "abc", 3},
        {"abc", "abc", 0},
        {"aaab", "aab", 1},
        {"abababc", "ababc", 2},
        {"hello world", "o w", 4},
        {"hello world", "z", -1},
        {"abcd", "d", 3},
        {"xy\x80\xff"
         "a",
         "\xff"
         "a",
         3},
        {"\x80\x81\x82", "\x81\x82", 1},
        {std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
        {"mississippi", "issip", 4},
        {"mississippi", "ssi", 2},
        {"abcabcabd", "abcabd", 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(srch_find(c.text.data(), static_cast<int>(c.text.size()), c.pattern.data(),
                            static_cast<int>(c.pattern.size())),
                  c.expected)
            << "'" << c.text << "' / '" << c.pattern << "'";
}

// Compares with a plain scan over every short text of a small alphabet.
TEST(Srch, AgreesWithNaiveSearch) {
    const char alpha[] = "ab\xc3";
    for (int tn = 0; tn <= 7; tn++) {
        int tcount = 1;
        for (int k = 0; k < tn; k++) tcount *= 3;
        // Reads ti as a base-3 number, lowest digit first, so each text of length tn comes up
        // once. With tn = 3, ti = 5 gives the digits 2, 1, 0 and the text "\xc3" "ba".
        for (int ti = 0; ti < tcount; ti++) {
            std::string t;
            for (int k = 0, v = ti; k < tn; k++, v /= 3) t += alpha[v % 3];
            // No pattern here is empty, because srch_find and std::string::find differ on that
            // case.
            for (const char *p : {"a", "ab", "ba", "aab", "abab",
                                  "b\xc3"
                                  "a",
                                  "\xc3\xc3"}) {
                std::string ps(p);
                size_t naive = t.find(ps);
                int want = naive == std::string::npos ? -1 : static_cast<int>(naive);
                ASSERT_EQ(
                    srch_find(t.data(), static_cast<int>(t.size()), ps.data(), static_cast<int>(ps.size())),
                    want)
                    << t << " / " << ps;
            }
        }
    }
}

TEST(SrchDeathTest, NegativeLengthStops) {
    EXPECT_DEATH(srch_find("abc", -1, "a", 1), "slen >= 0 && blen >= 0");
}

class Automnt : public ::testing::Test {
protected:
    void SetUp() override { automnt_reset_for_test(); }
    void TearDown() override {
        unsetenv("AUTOMOUNT_FIX");
        automnt_reset_for_test();
    }
};

TEST_F(Automnt, PrefixFromEnvironment) {
    setenv("AUTOMOUNT_FIX", "/tmp_mnt", 1);
    EXPECT_STREQ(automnt_fix("/tmp_mnt/home/x"), "/home/x");
    // The prefix matches whole path components only: it is held with a closing slash, so neither
    // "/tmp_mntx/y" nor the bare "/tmp_mnt" begins with it. The slash stays in the result.
    EXPECT_STREQ(automnt_fix("/tmp_mntx/y"), "/tmp_mntx/y");
    EXPECT_STREQ(automnt_fix("/home/x"), "/home/x");
    EXPECT_STREQ(automnt_fix("/tmp_mnt"), "/tmp_mnt");
    const char *same = "/elsewhere";
    // Compares pointers: a path without the prefix comes back as the same pointer, not as a copy.
    EXPECT_EQ(automnt_fix(same), same);
    // Read once: later changes of the variable are not seen.
    setenv("AUTOMOUNT_FIX", "/other", 1);
    EXPECT_STREQ(automnt_fix("/other/z"), "/other/z");
    EXPECT_STREQ(automnt_fix("/tmp_mnt/z"), "/z");
}

TEST_F(Automnt, UnsetOrEmptyLeavesPaths) {
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        // Needed in each round, since the variable is read once and the second value would
        // otherwise go unseen.
        automnt_reset_for_test();
        if (value)
            setenv("AUTOMOUNT_FIX", value, 1);
        else
            unsetenv("AUTOMOUNT_FIX");
        for (const char *p : {"/tmp_mnt/home/x", "/", "", "rel/path"}) EXPECT_STREQ(automnt_fix(p), p);
    }
}

TEST_F(Automnt, SetPrefix) {
    EXPECT_STREQ(automnt_set_prefix("/a/b"), "/a/b/");
    EXPECT_STREQ(automnt_set_prefix("/a/b/"), "/a/b/");
    EXPECT_STREQ(automnt_fix("/a/b/c"), "/c");
    EXPECT_STREQ(automnt_set_prefix(nullptr), "");
    EXPECT_STREQ(automnt_fix("/a/b/c"), "/a/b/c");

    // 512 characters is the longest prefix taken, not counting the slash added to it; 513 gives
    // null and sets errno.
    const std::string fits(512, 'p');
    EXPECT_EQ(std::string(automnt_set_prefix(fits.c_str())), fits + "/");
    errno = 0;
    EXPECT_EQ(automnt_set_prefix((fits + "p").c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    const std::string path = "/" + fits + "p/x";
    EXPECT_EQ(automnt_fix(path.c_str()), path.c_str());
}

TEST_F(Automnt, LongRemainderIsNotCut) {
    automnt_set_prefix("/m");
    const std::string tail = "/" + std::string(1000, 'd');
    const std::string path = "/m" + tail;
    EXPECT_EQ(std::string(automnt_fix(path.c_str())), tail);
}

}  // namespace
