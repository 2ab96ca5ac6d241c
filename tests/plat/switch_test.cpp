/*
 * Tests how Switch_Parse takes known switches out of an argument vector and records them in a list
 * that Switch_GetFirst and Switch_GetNext walk. Each test builds an Argv, parses it against one
 * shared switch table, then compares the words left over with the recorded id and value pairs.
 * That list outlives a parse and is shared by the whole process, so the fixture resets it around
 * every test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "plat/Switch.h"
#include "testhooks.h"

namespace {

// An argument vector with owned words, NULL-terminated.
struct Argv {
    // ptrs points into the buffers of these strings, so words must not be changed once ptrs is
    // filled. A copied Argv would still point into the original.
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    int argc = 0;

    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (auto &s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        argc = static_cast<int>(words.size());
    }
    // Reads through ptrs and argc, which the parser rewrites, and not through words, which keeps
    // the full original list.
    std::vector<std::string> left() const {
        std::vector<std::string> out;
        for (int i = 0; i < argc; i++) out.emplace_back(ptrs[i]);
        return out;
    }
};

// Collects the recorded switches in list order. A switch without a value must yield an empty
// string here, since a null pointer cannot be turned into a std::string.
std::vector<std::pair<int, std::string>> walk() {
    std::vector<std::pair<int, std::string>> out;
    int id = 0;
    const char *value = nullptr;
    for (int ok = Switch_GetFirst(&id, &value); ok; ok = Switch_GetNext(&id, &value))
        out.emplace_back(id, value);
    return out;
}

class SwitchTest : public ::testing::Test {
protected:
    void SetUp() override { Switch_ResetForTest(); }
    void TearDown() override { Switch_ResetForTest(); }

    const char *err = nullptr;
    const char *dval = nullptr;

    // Table: (1, l, value), (2, v, no value), (3, d, value + replace, out), (4, r, replace).
    int parse(Argv &a) {
        // After the fixed arguments each table row takes four: id, name, flags and an optional
        // place for the value. SWITCH_END stands where the next id would be and ends the list.
        return Switch_Parse(&a.argc, a.ptrs.data(), 1, &err, 1, "l", SWITCH_HAS_VALUE, nullptr, 2, "v", 0,
                            nullptr, 3, "d", SWITCH_HAS_VALUE | SWITCH_REPLACE, &dval, 4, "r", SWITCH_REPLACE,
                            nullptr, SWITCH_END);
    }
};

// The second -d drops the entry for "one" and adds "two" at the end, while -l, which lacks the
// replace flag, keeps both of its values.
TEST_F(SwitchTest, MixedWordsAndReplacement) {
    Argv a({"prog", "a", "-l", "x", "/l", "y", "-d", "one", "b", "-d", "two"});
    ASSERT_EQ(parse(a), 1);
    EXPECT_EQ(a.left(), (std::vector<std::string>{"prog", "a", "b"}));
    // Removing words must keep the vector NULL-terminated at its new count.
    EXPECT_EQ(a.ptrs[a.argc], nullptr);
    using E = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(walk(), (E{{1, "x"}, {1, "y"}, {3, "two"}}));
    ASSERT_NE(dval, nullptr);
    EXPECT_STREQ(dval, "two");
    EXPECT_STREQ(err, "");
}

// The lone mark is itself removed, and what follows stays even if it looks like a switch.
TEST_F(SwitchTest, LoneDashOrSlashEndsSwitches) {
    for (const char *end : {"-", "/"}) {
        Switch_ResetForTest();
        Argv a({"prog", end, "-l", "x"});
        ASSERT_EQ(parse(a), 1);
        EXPECT_EQ(a.left(), (std::vector<std::string>{"prog", "-l", "x"}));
        int id;
        errno = 0;
        EXPECT_EQ(Switch_GetFirst(&id, nullptr), 0);
        EXPECT_EQ(errno, ENOENT);
    }
}

// Names are case-sensitive and must match whole, and a second dash counts as part of the name. The
// unknown words do not stop parsing: the lone "-" after them is still recognised and removed.
TEST_F(SwitchTest, UnknownNamesStayAsOrdinaryWords) {
    const std::string longname = "-" + std::string(33, 'l');
    Argv a({"prog", "-q", "-L", longname, "--l", "-", "-l", "z"});
    ASSERT_EQ(parse(a), 1);
    EXPECT_EQ(a.left(), (std::vector<std::string>{"prog", "-q", "-L", longname, "--l", "-l", "z"}));
    EXPECT_TRUE(walk().empty());
}

// The word after -d becomes its value even though it names a switch itself, so no entry for id 1
// appears.
TEST_F(SwitchTest, ValueTakesNextWordWhateverItIs) {
    Argv a({"prog", "-d", "-l"});
    ASSERT_EQ(parse(a), 1);
    EXPECT_EQ(a.left(), (std::vector<std::string>{"prog"}));
    using E = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(walk(), (E{{3, "-l"}}));
}

TEST_F(SwitchTest, MissingValueFails) {
    Argv a({"prog", "-v", "-l"});
    errno = 0;
    ASSERT_EQ(parse(a), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(err, "Switch 'l' requires a value!");
    // Even on failure the words already handled are gone from the vector, including the -l that
    // lacked its value.
    EXPECT_EQ(a.argc, 1);
    EXPECT_EQ(a.ptrs[1], nullptr);
    // The switch accepted before the failure stays.
    using E = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(walk(), (E{{2, ""}}));
}

// SWITCH_VALUE_MAX is the longest value accepted. One character more fails with E2BIG and records
// nothing.
TEST_F(SwitchTest, OverlongValueIsRefusedNotCut) {
    std::string fits(SWITCH_VALUE_MAX, 'v');
    Argv ok({"prog", "-l", fits});
    ASSERT_EQ(parse(ok), 1);
    using E = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(walk(), (E{{1, fits}}));

    Switch_ResetForTest();
    Argv a({"prog", "-l", fits + "v"});
    errno = 0;
    ASSERT_EQ(parse(a), 0);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_NE(std::string(err).find("Switch 'l'"), std::string::npos);
    EXPECT_TRUE(walk().empty());
}

// Without the replace flag -v is recorded twice. The second -r removes the first entry and goes to
// the end, so the ids run 2, 2, 4 and not 2, 4, 2.
TEST_F(SwitchTest, FlagSwitchesAndReplaceWithoutValue) {
    Argv a({"prog", "-v", "-r", "w", "-v", "/r"});
    ASSERT_EQ(parse(a), 1);
    EXPECT_EQ(a.left(), (std::vector<std::string>{"prog", "w"}));
    using E = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(walk(), (E{{2, ""}, {2, ""}, {4, ""}}));
}

TEST_F(SwitchTest, ShortCountsParseNothing) {
    for (int count : {0, 1}) {
        Argv a({"prog", "-l", "x"});
        // The vector still holds a switch, but only the count decides what may be read.
        a.argc = count;
        ASSERT_EQ(parse(a), 1);
        EXPECT_EQ(a.argc, count);
    }
    EXPECT_TRUE(walk().empty());
}

TEST_F(SwitchTest, EmptyWalkAndEndOfWalk) {
    int id = 0;
    const char *value = nullptr;
    errno = 0;
    EXPECT_EQ(Switch_GetFirst(&id, &value), 0);
    EXPECT_EQ(errno, ENOENT);

    Argv a({"prog", "-l", "a", "-l", "b"});
    ASSERT_EQ(parse(a), 1);
    ASSERT_EQ(Switch_GetFirst(&id, &value), 1);
    ASSERT_EQ(Switch_GetNext(&id, &value), 1);
    errno = 0;
    EXPECT_EQ(Switch_GetNext(&id, &value), 0);
    EXPECT_EQ(errno, ENOENT);
    // The position stays on the last entry.
    EXPECT_EQ(Switch_GetNext(&id, &value), 0);
    ASSERT_EQ(Switch_GetFirst(&id, &value), 1);
    EXPECT_STREQ(value, "a");
}

// The replace flag also reaches entries from an earlier parse: "one" is dropped, "x" stays and
// "two" is added after it.
TEST_F(SwitchTest, SecondParseAppendsAndReplacesAcrossParses) {
    Argv a({"prog", "-d", "one", "-l", "x"});
    ASSERT_EQ(parse(a), 1);
    Argv b({"prog", "-d", "two"});
    ASSERT_EQ(parse(b), 1);
    using E = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(walk(), (E{{1, "x"}, {3, "two"}}));
    EXPECT_STREQ(dval, "two");
}

// The mistake is in the table and not in the arguments, so the vector keeps both of its words.
TEST_F(SwitchTest, OverlongRowNameIsAnInternalError) {
    Argv a({"prog", "-x"});
    const std::string name(36, 'x');
    errno = 0;
    EXPECT_EQ(Switch_Parse(&a.argc, a.ptrs.data(), 1, &err, 1, name.c_str(), 0, nullptr, SWITCH_END), 0);
    EXPECT_STREQ(err, "Switch API internal error!");
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(a.argc, 2);
}

}  // namespace
