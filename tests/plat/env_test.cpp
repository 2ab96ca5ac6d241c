// Environment variables and expansion.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/Env.h"

TEST(Env, SetAndGetUpToTheLimit) {
    std::string value(4094, 'v');  // "N=" + 4094 = 4096 characters
    ASSERT_EQ(Env_Set("N", value.c_str()), 1);
    ASSERT_NE(Env_Get("N"), nullptr);
    EXPECT_EQ(std::string(Env_Get("N")), value);
    EXPECT_EQ(std::string(getenv("N")), value);
    value += 'v';
    errno = 0;
    // One more character makes 4097. The refusal must leave the earlier value in place instead of
    // cutting the new one short.
    EXPECT_EQ(Env_Set("N", value.c_str()), 0);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(std::string(getenv("N")).size(), 4094u);  // unchanged
    Env_Unset("N");
}

TEST(Env, NamesKeepTheirCase) {
    ASSERT_EQ(Env_Set("ZEMT_CASE", "1"), 1);
    EXPECT_STREQ(Env_Get("ZEMT_CASE"), "1");
    errno = 0;
    EXPECT_EQ(Env_Get("zemt_case"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A name can't be empty or contain '=', because the first '=' in an entry ends the name.
    EXPECT_EQ(Env_Set("", "x"), 0);
    EXPECT_EQ(Env_Set("A=B", "x"), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Env, ReadsTheProcessEnvironmentAndCachesIt) {
    setenv("ZEMT_OUTSIDE", "from outside", 1);
    const char *a = Env_Get("ZEMT_OUTSIDE");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "from outside");
    // Comparing pointers, not texts, shows that the second lookup made no new entry.
    EXPECT_EQ(Env_Get("ZEMT_OUTSIDE"), a);  // the same list entry
    EXPECT_STREQ(Env_GetTraditional("ZEMT_OUTSIDE"), "ZEMT_OUTSIDE=from outside");
    // The process environment stays the authority behind the cache.
    setenv("ZEMT_OUTSIDE", "changed", 1);
    // The change went in through setenv, not Env_Set, so a lookup that relied on its cached entry
    // alone would still answer "from outside".
    EXPECT_STREQ(Env_Get("ZEMT_OUTSIDE"), "changed");
    unsetenv("ZEMT_OUTSIDE");
    EXPECT_EQ(Env_Get("ZEMT_OUTSIDE"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Env, OverlongProcessValueIsRefused) {
    std::string big(5000, 'b');
    // setenv puts the value in place because Env_Set has its own limit and would refuse it.
    setenv("ZEMT_BIG", big.c_str(), 1);
    errno = 0;
    EXPECT_EQ(Env_Get("ZEMT_BIG"), nullptr);
    EXPECT_EQ(errno, E2BIG);
    unsetenv("ZEMT_BIG");
    std::string longname(4096, 'n');
    // The name alone fills 4096 characters, which leaves no room for the '='.
    EXPECT_EQ(Env_Get(longname.c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

TEST(Env, Unset) {
    EXPECT_EQ(Env_Unset("ZEMT_NEVER_SET"), 0);
    ASSERT_EQ(Env_Set("ZEMT_GONE", "1"), 1);
    EXPECT_EQ(Env_Unset("ZEMT_GONE"), 1);
    EXPECT_EQ(getenv("ZEMT_GONE"), nullptr);
    EXPECT_EQ(Env_Get("ZEMT_GONE"), nullptr);
    // The return value tells whether there was something to remove, so a second removal gives 0
    // just like a name that was never set.
    EXPECT_EQ(Env_Unset("ZEMT_GONE"), 0);
}

TEST(Env, SetTraditional) {
    EXPECT_EQ(Env_SetTraditional("ZEMT_TRAD=a=b"), 1);
    EXPECT_STREQ(Env_Get("ZEMT_TRAD"), "a=b");
    errno = 0;
    EXPECT_EQ(Env_SetTraditional("NOEQUALS"), 0);
    EXPECT_EQ(errno, E2BIG);
    std::string t = "ZEMT_TRAD=" + std::string(4086, 'x');  // 4096 characters
    // The name and '=' take 10 characters, so 4086 more make 4096. Env_Set accepts that total, but
    // this call refuses it.
    EXPECT_EQ(Env_SetTraditional(t.c_str()), 0);
    EXPECT_EQ(errno, E2BIG);
}

TEST(Env, WalksTheProcessEnvironment) {
    ASSERT_EQ(Env_Set("ZEMT_WALK", "here"), 1);
    bool found = false;
    int n = 0;
    // Env_GetNext takes no argument, so the position lives behind the calls and Env_GetFirst must
    // come first. Entries are whole "NAME=value" texts, and the walk ends with null and ENOENT.
    for (const char *e = Env_GetFirst(); e; e = Env_GetNext(), n++)
        found = found || strcmp(e, "ZEMT_WALK=here") == 0;
    EXPECT_TRUE(found);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_GT(n, 0);
}

TEST(Env, PrependAndPostpend) {
    // A ';' goes in only between two nonempty parts, so joining with an empty side adds no stray
    // empty item.
    EXPECT_STREQ(Env_PrependPath("a;b", "c"), "c;a;b");
    EXPECT_STREQ(Env_PrependPath("", "c"), "c");
    EXPECT_STREQ(Env_PrependPath("a", ""), "a");
    EXPECT_STREQ(Env_PostpendPath("a;b", "c"), "a;b;c");
    EXPECT_STREQ(Env_PostpendPath("", "c"), "c");
    std::string half(2048, 'h');
    std::string rest(2047, 'r');
    // 2048 characters, one ';' and 2047 characters make 4096, the longest result accepted; one
    // more is refused.
    EXPECT_NE(Env_PostpendPath(half.c_str(), rest.c_str()), nullptr);  // 4096 exactly
    rest += 'r';
    errno = 0;
    EXPECT_EQ(Env_PostpendPath(half.c_str(), rest.c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

TEST(Env, ListWalk) {
    // Empty items at the front or in the middle count, but a closing ';' adds none: ";x" gives two
    // items and "a;" gives one.
    struct Case {
        const char *list;
        std::vector<std::string> items;
    } cases[] = {
        {"a;;b", {"a", "", "b"}}, {"a;", {"a"}}, {"", {}}, {";x", {"", "x"}}, {"one", {"one"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> got;
        for (const char *e = Env_GetPathFirst(c.list); e; e = Env_GetPathNext()) got.push_back(e);
        EXPECT_EQ(got, c.items) << c.list;
        EXPECT_EQ(errno, ENOENT);
        // Asking again after the end must stay at the end and not start the list over.
        EXPECT_EQ(Env_GetPathNext(), nullptr);
    }
    std::string big(4097, 'x');
    EXPECT_EQ(Env_GetPathFirst(big.c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

TEST(Env, Expand) {
    ASSERT_EQ(Env_Set("ZEMT_HOME", "/home/u"), 1);
    ASSERT_EQ(Env_Set("ZEMT_BAR", "bar"), 1);
    ASSERT_EQ(Env_Set("ZEMT_REF", "$ZEMT_BAR"), 1);   // scanned by pass 2
    ASSERT_EQ(Env_Set("ZEMT_PCT", "%ZEMT_BAR%"), 1);  // not scanned again
    ASSERT_EQ(Env_Set("ZEMT_DOL", "$ZEMT_BAR"), 1);
    Env_Unset("ZEMT_UNSET");
    // Percent names are replaced in a first pass and dollar names in a second. "%ZEMT_REF%"
    // becomes "$ZEMT_BAR" and then "bar", while "$ZEMT_PCT" stays at "%ZEMT_BAR%" because the
    // percent pass is over. A value put in by the dollar pass is not scanned again. An unset
    // percent name stays as text and its closing '%' may open the next name, so
    // "%ZEMT_UNSET%ZEMT_BAR%" ends in "bar"; an unset dollar name vanishes.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"%ZEMT_HOME%/x", "/home/u/x"},
        {"$ZEMT_HOME/x", "/home/u/x"},
        {"${ZEMT_HOME}/x", "/home/u/x"},
        {"$ZEMT_UNSET/x", "/x"},
        {"a$-b", "a-b"},
        {"50%", "50%"},
        {"%ZEMT_UNSET%x%ZEMT_BAR%", "%ZEMT_UNSET%xbar"},
        {"%ZEMT_UNSET%ZEMT_BAR%", "%ZEMT_UNSETbar"},
        {"%ZEMT_REF%", "bar"},
        {"$ZEMT_PCT", "%ZEMT_BAR%"},
        {"${ZEMT_DOL}", "$ZEMT_BAR"},
        {"${}x$", "x"},
        {"", ""},
    };
    for (const Case &c : cases) {
        const char *r = Env_Expand(c.in);
        ASSERT_NE(r, nullptr) << c.in;
        EXPECT_STREQ(r, c.out) << c.in;
    }
    errno = 0;
    // A "${" without its "}" fails the whole call, unlike a lone '$', which is just dropped.
    EXPECT_EQ(Env_Expand("${ZEMT_HOME/x"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Env, ExpandLimits) {
    // The input limit is tested apart from the result limit: 4095 characters pass and 4096 fail,
    // though nothing here needs expanding.
    std::string in(4095, 'x');
    EXPECT_NE(Env_Expand(in.c_str()), nullptr);
    in += 'x';
    errno = 0;
    EXPECT_EQ(Env_Expand(in.c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
    ASSERT_EQ(Env_Set("ZEMT_LONG", std::string(3000, 'l').c_str()), 1);
    // The input is only 20 characters long, but its two values add up to 6000, so the check must
    // also cover the growing result.
    EXPECT_EQ(Env_Expand("$ZEMT_LONG$ZEMT_LONG"), nullptr);  // result over 4096
    EXPECT_EQ(errno, E2BIG);
}

TEST(Env, OperatingSystem) {
    EXPECT_EQ(Env_GetOsSpecific(), ENV_OS_LINUX);
    EXPECT_EQ(Env_GetOs(), ENV_OS_UNIX_FAMILY);
    // The version is read from the first digits found, so "Generic.10.2" gives 10 and 2, and a
    // missing minor number counts as 0. System names match by exact case. An unknown name gives 0
    // for everything, even when its release holds a readable "4.0".
    struct Case {
        const char *sys, *release;
        int code, family, major, minor;
    } cases[] = {
        {"Windows95", "4.0", 103, 100, 4, 0},
        {"WindowsNT", "5.1", 102, 100, 5, 1},
        {"Linux", "6.18.44-fc-v4990", 209, 200, 6, 18},
        {"Linux", "5", 209, 200, 5, 0},
        {"SunOS", "Generic.10.2", 202, 200, 10, 2},
        {"AIX", "3", 203, 200, 3, 0},
        {"linux", "6.1", 0, 0, 0, 0},
        {"Plan9", "4.0", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The given name and release stand in for the real ones in the calls that follow, which
        // lets one machine test every row.
        Env_TestSetUname(c.sys, c.release);
        EXPECT_EQ(Env_GetOsSpecific(), c.code) << c.sys;
        EXPECT_EQ(Env_GetOs(), c.family) << c.sys;
        EXPECT_EQ(Env_GetOsVersionMajor(), c.major) << c.sys << " " << c.release;
        EXPECT_EQ(Env_GetOsVersionMinor(), c.minor) << c.sys << " " << c.release;
    }
    Env_TestSetUname("Plan9", "1");
    errno = 0;
    EXPECT_EQ(Env_GetOsSpecific(), 0);
    EXPECT_EQ(errno, ENOENT);
    // Null arguments bring back the real system. Without this, later calls in the same process
    // would still see "Plan9".
    Env_TestSetUname(nullptr, nullptr);
    EXPECT_EQ(Env_GetOsSpecific(), ENV_OS_LINUX);
}

TEST(Env, Login) {
    struct passwd *pw = getpwuid(getuid());
    const char *login = Env_GetLogin();
    ASSERT_NE(login, nullptr);
    // A user without a passwd entry is expected to get an empty string, not null.
    EXPECT_STREQ(login, pw ? pw->pw_name : "");
    EXPECT_EQ(Env_GetLogin(), login);  // the same buffer, reused
}
