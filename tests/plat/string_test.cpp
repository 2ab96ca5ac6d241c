// Bounded strings.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plat/String.h"

// The size counts the terminator: with 5, four characters are copied and t[4] becomes the zero
// byte.
TEST(StrCopy, BoundsAndFill) {
    char t[8];
    std::memset(t, 'z', sizeof t);
    Str_Copy(t, "abcdefghij", 5);
    EXPECT_STREQ(t, "abcd");
    EXPECT_EQ(t[5], 'z');  // nothing written past size

    std::memset(t, 'z', sizeof t);
    // The unused part of the size is zeroed, not just one terminator: "ab" with size 6 clears t[2]
    // to t[5].
    Str_Copy(t, "ab", 6);
    EXPECT_STREQ(t, "ab");
    for (int i = 2; i < 6; i++) EXPECT_EQ(t[i], '\0') << i;

    std::strcpy(t, "keep");
    // A null source leaves the target as it was and does not empty it.
    Str_Copy(t, nullptr, 8);
    EXPECT_STREQ(t, "keep");
    Str_Copy(t, "x", 0);  // no room at all: target left alone
    EXPECT_STREQ(t, "keep");
}

// The size is that of the whole target, not the room left as with strncat. "ab" with size 5 has
// space for two more characters and the terminator, which gives "abab".
TEST(StrAppend, Bounds) {
    char t[8] = "ab";
    Str_Append(t, "abcdefghij", 5);
    EXPECT_STREQ(t, "abab");
    Str_Append(t, "zz", 5);  // full: unchanged
    EXPECT_STREQ(t, "abab");
    Str_Append(t, nullptr, 8);
    EXPECT_STREQ(t, "abab");
}

// The position is both input and output. Find stops on the matching character and not after it, so
// repeating the call finds the same one; a caller must step past it to go on.
TEST(StrScan, FindSkip) {
    unsigned pos = 0;
    EXPECT_EQ(Str_FindSet("abc,def", &pos, ",;"), 1);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(Str_FindSet("abc,def", &pos, ",;"), 1);  // from the position itself
    EXPECT_EQ(pos, 3u);
    // Starting after the comma there is no delimiter left. The failed search leaves the position
    // where it was.
    pos = 4;
    errno = 0;
    EXPECT_EQ(Str_FindSet("abc,def", &pos, ",;"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pos, 4u);
    pos = 0;
    EXPECT_EQ(Str_FindWhite("ab\tc", &pos), 1);
    EXPECT_EQ(pos, 2u);

    pos = 0;
    // Skip stops at the first character outside the set, here the 'a' at index 2.
    EXPECT_EQ(Str_SkipSet("xxay", &pos, "x"), 1);
    EXPECT_EQ(pos, 2u);
    pos = 0;
    // Nothing belongs to an empty set, so nothing is skipped, and that still counts as success.
    EXPECT_EQ(Str_SkipSet("xx", &pos, ""), 1);
    EXPECT_EQ(pos, 0u);
    pos = 0;
    // Reaching the end is success too: the position then equals the length, 3. Only a position
    // past the end is an error, as checked below.
    EXPECT_EQ(Str_SkipWhite(" \t\n", &pos), 1);
    EXPECT_EQ(pos, 3u);

    pos = 9;  // beyond the end
    EXPECT_EQ(Str_SkipWhite("ab", &pos), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Str_GetRest("ab", &pos), nullptr);
}

// GetToWhite demands white space after the text, so "def" at the end of the string fails. GetWord
// skips leading white space first and accepts the end of the string as the end of the word.
TEST(StrScan, GetToWhiteAndWord) {
    unsigned pos = 0;
    char *r = Str_GetToWhite("abc def", &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "abc");
    EXPECT_EQ(pos, 3u);
    pos = 4;
    errno = 0;
    EXPECT_EQ(Str_GetToWhite("abc def", &pos), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pos, 4u);
    pos = 3;
    r = Str_GetWord("abc def", &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "def");
    EXPECT_EQ(pos, 7u);
    // The position is now at the end (7), and no word is left to return.
    EXPECT_EQ(Str_GetWord("abc def", &pos), nullptr);
    pos = 0;
    r = Str_GetWord("  one two", &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "one");
    // Two skipped blanks plus three letters.
    EXPECT_EQ(pos, 5u);
    pos = 0;
    EXPECT_EQ(Str_GetToSet("abc", &pos, ""), nullptr);
}

// The results shrink from five characters to one and then to none, so characters left over from an
// earlier result would show in the comparisons.
TEST(StrScan, GetInSetLeavesNoOldText) {
    unsigned pos = 0;
    char *r = Str_GetInSet("12345", &pos, "0123456789");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "12345");
    EXPECT_EQ(pos, 5u);
    pos = 0;
    r = Str_GetInSet("7x", &pos, "0123456789");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "7");
    EXPECT_EQ(pos, 1u);
    pos = 0;
    // No matching character gives an empty string, not a null pointer, and the position does not
    // move.
    r = Str_GetInSet("7x", &pos, "");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    EXPECT_EQ(pos, 0u);
    pos = 0;
    r = Str_GetInWhite(" \tx", &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, " \t");
}

// STR_BUFSIZE includes the terminator, so the longest result has STR_BUFSIZE - 1 characters. fits
// is exactly that long and run is one character too long.
TEST(StrScan, BufferLimits) {
    std::string run(STR_BUFSIZE, 'a');
    std::string fits(STR_BUFSIZE - 1, 'a');
    unsigned pos = 0;
    errno = 0;
    EXPECT_EQ(Str_GetInSet(run.c_str(), &pos, "a"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    pos = 0;
    char *r = Str_GetInSet(fits.c_str(), &pos, "a");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::strlen(r), STR_BUFSIZE - 1u);

    // White space does follow here, but the word before it is too long. The call fails without
    // moving the position, so the next call can start from 0 again.
    std::string noword = run + " x";
    pos = 0;
    EXPECT_EQ(Str_GetToWhite(noword.c_str(), &pos), nullptr);
    EXPECT_EQ(pos, 0u);
    std::string word = fits + " x";
    r = Str_GetToWhite(word.c_str(), &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(pos, STR_BUFSIZE - 1u);

    pos = 0;
    errno = 0;
    // GetRest reports an overlong result as E2BIG, whereas GetInSet above gives ENOENT for it.
    EXPECT_EQ(Str_GetRest(run.c_str(), &pos), nullptr);
    EXPECT_EQ(errno, E2BIG);
    r = Str_GetRest(fits.c_str(), &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(pos, STR_BUFSIZE - 1u);

    errno = 0;
    // run holds no white space to trim, so the result would need all its characters plus a
    // terminator.
    EXPECT_EQ(Str_TrimRight(run.c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(Str_HasSet(run.c_str(), "a"), nullptr);
    EXPECT_NE(Str_StripAfterSet(fits.c_str(), "a"), nullptr);
}

// Strip keeps the text up to and including the last character from the set, so "a/b/c" becomes
// "a/b/", and gives an empty string if there is none. The trims cut one end only. Has returns the
// whole text on a match and an empty string otherwise.
TEST(StrWhole, StripTrimHas) {
    struct Case {
        const char *fn, *text, *set, *want;
    } cases[] = {
        {"strip", "a/b/c", "/", "a/b/"}, {"strip", "a/b/c", "x", ""},    {"strip", "abc", "", ""},
        {"triml", "xxaxx", "x", "axx"},  {"trimr", "xxaxx", "x", "xxa"}, {"triml", "xx", "x", ""},
        {"trimr", "xx", "x", ""},        {"trimr", "xax", "", "xax"},    {"triml", "xax", "", "xax"},
        {"has", "a b", " ", "a b"},      {"has", "ab", " ", ""},         {"has", "", " ", ""},
        {"has", "ab", "", ""},
    };
    for (const Case &c : cases) {
        // Held as a std::string so that == compares the characters and not the pointers. A name
        // other than the first three falls through to Str_HasSet.
        std::string fn = c.fn;
        char *r = fn == "strip"   ? Str_StripAfterSet(c.text, c.set)
                  : fn == "triml" ? Str_TrimLeftSet(c.text, c.set)
                  : fn == "trimr" ? Str_TrimRightSet(c.text, c.set)
                                  : Str_HasSet(c.text, c.set);
        ASSERT_NE(r, nullptr) << c.fn << " " << c.text;
        EXPECT_STREQ(r, c.want) << c.fn << " " << c.text << " [" << c.set << "]";
    }
    EXPECT_STREQ(Str_TrimLeft(" \ta "), "a ");
    EXPECT_STREQ(Str_TrimRight(" a \n"), " a");
    EXPECT_STREQ(Str_StripAfterWhite("a b c"), "a b ");
    EXPECT_STREQ(Str_HasWhite("a\tb"), "a\tb");
}

// Both ends are trimmed and inner blanks stay. Vertical tab, form feed and carriage return count
// as white space, but the byte 0xA0 does not.
TEST(StrTrim, InPlace) {
    struct Case {
        const char *in, *want;
    } cases[] = {{"  a ", "a"},
                 {"a", "a"},
                 {"   ", ""},
                 {"", ""},
                 {"\v\f\r x y \r", "x y"},
                 {"\xa0x\xa0", "\xa0x\xa0"}};
    for (const Case &c : cases) {
        // Str_Trim changes its argument, so each literal is copied to writable memory first. A new
        // case must fit in 32 bytes with its terminator.
        char buf[32];
        std::strcpy(buf, c.in);
        EXPECT_EQ(Str_Trim(buf), 1);
        EXPECT_STREQ(buf, c.want) << "[" << c.in << "]";
    }
    // Null counts as success here, whereas Str_Upper and Str_Lower return 0 for it.
    EXPECT_EQ(Str_Trim(nullptr), 1);
}

TEST(StrOther, LastCharSpanCase) {
    EXPECT_EQ(Str_LastChar("abc"), 'c');
    EXPECT_EQ(Str_LastChar(""), 0);
    // Counts the characters before the first one in the set, or the whole length if none occurs;
    // both strings therefore give 3.
    EXPECT_EQ(Str_SpanToSet("abc:d", ":"), 3u);
    EXPECT_EQ(Str_SpanToSet("abc", ":"), 3u);
    char t[] = "aBc1";
    EXPECT_EQ(Str_Upper(t), 1);
    EXPECT_STREQ(t, "ABC1");
    EXPECT_EQ(Str_Lower(t), 1);
    EXPECT_STREQ(t, "abc1");
    EXPECT_EQ(Str_Upper(nullptr), 0);
    EXPECT_EQ(Str_Lower(nullptr), 0);
}

// Fields count from 1 and ranges include both ends. Two delimiters side by side enclose an empty
// field, so "a::b" has three. A range keeps its inner delimiters. Field 0, a reversed range or one
// past the last field fails, as does a size without room for the terminator: "bcd" fits in 4 but
// not in 3.
TEST(StrFields, Table) {
    struct Case {
        const char *text, *delims;
        int first, last;
        size_t size;
        int ok;
        const char *want;
    } cases[] = {
        {"a::b", ":", 1, 1, 16, 1, "a"},           {"a::b", ":", 2, 2, 16, 1, ""},
        {"a::b", ":", 3, 3, 16, 1, "b"},           {"a::b", ":", 4, 4, 16, 0, nullptr},
        {"a::b", ":", 0, 0, 16, 0, nullptr},       {"a:b:c:d", ":", 2, 3, 16, 1, "b:c"},
        {"a:b;c:d", ":;", 1, 4, 16, 1, "a:b;c:d"}, {"a:b:c:d", ":", 3, 2, 16, 0, nullptr},
        {"a:b:c:d", ":", 3, 5, 16, 0, nullptr},    {"a:bcd", ":", 2, 2, 4, 1, "bcd"},
        {"a:bcd", ":", 2, 2, 3, 0, nullptr},       {"abc", ":", 1, 1, 4, 1, "abc"},
    };
    for (const Case &c : cases) {
        char buf[16] = "untouched";
        // Rows with equal ends test the single-field call and the others test the range call.
        int r = c.first == c.last ? Str_GetField(c.text, c.delims, c.first, buf, c.size)
                                  : Str_GetFields(c.text, c.delims, c.first, c.last, buf, c.size);
        EXPECT_EQ(r, c.ok) << c.text << " " << c.first << "-" << c.last << " size " << c.size;
        // Failing rows have a null want, which cannot be compared as text.
        if (c.ok) {
            EXPECT_STREQ(buf, c.want) << c.text;
        }
    }
}

// Both modes outlive the calls that set them, so they are saved and put back for the other tests.
// The checks are EXPECTs, which do not return early, so the restoring lines are reached even after
// a failure.
TEST(StrModes, CompareAndCase) {
    int saved = Str_GetCompareMode();
    // 1 means equal. Mode 1 ignores case and mode 2 does not; the unknown mode 7 returns 0 even
    // for identical strings.
    EXPECT_EQ(Str_CompareMode("ABC", "abc", 1), 1);
    EXPECT_EQ(Str_CompareMode("ABC", "abc", 2), 0);
    EXPECT_EQ(Str_CompareMode("abc", "abc", 7), 0);
    // The return value is 0 both for the refused mode 3 and for the accepted mode 1 below, so the
    // getter shows which one took effect.
    EXPECT_EQ(Str_SetCompareMode(3), 0);
    EXPECT_EQ(Str_GetCompareMode(), saved);
    EXPECT_EQ(Str_SetCompareMode(1), 0);
    EXPECT_EQ(Str_GetCompareMode(), 1);
    EXPECT_EQ(Str_Compare("ABC", "abc"), 1);
    Str_SetCompareMode(2);
    EXPECT_EQ(Str_Compare("ABC", "abc"), 0);
    Str_SetCompareMode(saved);

    int cm = Str_GetCaseMode();
    EXPECT_EQ(Str_SetCaseMode(4), 0);
    EXPECT_EQ(Str_GetCaseMode(), cm);
    EXPECT_EQ(Str_SetCaseMode(3), 1);
    char t[] = "MiXed";
    EXPECT_EQ(Str_ConvertCase(t), 1);
    EXPECT_STREQ(t, "MIXED");
    EXPECT_EQ(Str_ConvertCaseMode(t, 2), 1);
    EXPECT_STREQ(t, "mixed");
    // An unknown mode leaves the text alone and still returns 1, unlike Str_ConvertCaseBy, which
    // returns 0 for the unknown value 5.
    EXPECT_EQ(Str_ConvertCaseMode(t, 9), 1);
    EXPECT_STREQ(t, "mixed");
    EXPECT_EQ(Str_ConvertCaseBy(t, 0), 1);  // current mode: upper
    EXPECT_STREQ(t, "MIXED");
    EXPECT_EQ(Str_ConvertCaseBy(t, 1), 1);
    EXPECT_STREQ(t, "MIXED");
    EXPECT_EQ(Str_ConvertCaseBy(t, 2), 1);
    EXPECT_STREQ(t, "mixed");
    EXPECT_EQ(Str_ConvertCaseBy(t, 5), 0);
    Str_SetCaseMode(cm);
}
