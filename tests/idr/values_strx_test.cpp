// String operations with regular expressions.
#include <cstring>
#include <vector>

#include "values_fixture.h"

// Checks regular-expression replace, parse, split, extract, match and index on dstr values. The
// fixture's helpers build a fresh subject in mtx, make one call that must succeed and turn the
// DVAL result into plain strings, so the tests compare text and element order. The extract and
// index checks call the library directly, because they also look at the subject afterwards or at a
// refused pattern.
class StrxTest : public ValuesTest {
protected:
    std::string replace(const char *subject, const char *pat, const char *repl, int global) {
        dstr *d = dstr_create(mtx, subject, 0);
        DVAL r;
        // Cleared so that a call which leaves r unset shows up as "<fail>" instead of text read
        // from an indeterminate cell.
        r.tword = 0;
        EXPECT_TRUE(dstr_replace(mtx, d, pat, repl, global, &r));
        return dval_is_init(&r) ? text(r) : "<fail>";
    }
    std::vector<std::string> elems(const DVAL &a) {
        std::vector<std::string> v;
        for (int i = 0; i < dary_size(&a); i++) v.push_back(text(*dary_elmt((DVAL *)&a, i, 0)));
        return v;
    }
    std::vector<std::string> parse(const char *subject, const char *pat, int global) {
        DVAL r;
        r.tword = 0;
        EXPECT_TRUE(dstr_parse(mtx, dstr_create(mtx, subject, 0), pat, global, &r));
        return elems(r);
    }
    std::vector<std::string> split(const char *subject, const char *pat) {
        DVAL r;
        r.tword = 0;
        EXPECT_TRUE(dstr_split(mtx, dstr_create(mtx, subject, 0), pat, &r));
        return elems(r);
    }
};

using V = std::vector<std::string>;

TEST_F(StrxTest, Replace) {
    EXPECT_EQ(replace("aaa", "^a", "b", 1), "bbb");
    EXPECT_EQ(replace("aaa", "^a", "b", 0), "baa");
    EXPECT_EQ(replace("hello world", "(o)", "[\\1]", 1), "hell[o] w[o]rld");
    EXPECT_EQ(replace("hello world", "o", "\\U&", 0), "hellO world");
    EXPECT_EQ(replace("x WORLD", "(W.*)", "\\u\\L&", 0), "x World");
    EXPECT_EQ(replace("ab", "b", "x\\", 0), "ax\\");
    // The replacement is \\\q: the pair gives one backslash, and the unknown escape \q keeps its
    // own, hence two before the q.
    EXPECT_EQ(replace("ab", "b", "\\\\\\q", 0), "a\\\\q");
    EXPECT_EQ(replace("", "x*", "y", 1), "");
    EXPECT_EQ(replace("abc", "b", "<&\\&>", 0), "a<bb>c");
    // an empty match always moves on
    EXPECT_EQ(replace("abc", "x*", "-", 1), "-a-b-c");
}

TEST_F(StrxTest, ParseAndSplit) {
    EXPECT_EQ(parse("a1b22c333", "[0-9]+", 1), (V{"1", "22", "333"}));
    EXPECT_EQ(parse("a1b22c333", "[0-9]+", 0), (V{"1"}));
    // With groups in the pattern the elements are the groups, not the whole match.
    EXPECT_EQ(parse("a1b22c333", "([a-z])([0-9]+)", 1), (V{"a", "1", "b", "22", "c", "333"}));
    EXPECT_EQ(parse("y", "(x*)y", 0), (V{""}));
    // Empty matches count before a, before b and at the end.
    EXPECT_EQ(parse("ab", "x*", 1), (V{"", "", ""}));
    EXPECT_EQ(split("a, b,c", ", *"), (V{"a", "b", "c"}));
    EXPECT_EQ(split(",a", ","), (V{"", "a"}));
    EXPECT_EQ(split("a,b,", ","), (V{"a", "b", ""}));
    EXPECT_EQ(split("", ","), (V{""}));
    EXPECT_EQ(split("abc", "x*"), (V{"abc"}));
}

TEST_F(StrxTest, ExtractMatchIndex) {
    dstr *d = dstr_create(mtx, "ab12cd", 0);
    DVAL r;
    r.tword = 0;
    ASSERT_TRUE(dstr_extract(mtx, d, "[0-9]+", 1, &r));
    EXPECT_STREQ(text(r), "12");
    EXPECT_STREQ(dstr_text(d), "abcd");
    EXPECT_EQ(dstr_length(d), 4);
    // No match is still a success: empty result, subject untouched.
    ASSERT_TRUE(dstr_extract(mtx, d, "x", 1, &r));
    EXPECT_STREQ(text(r), "");
    EXPECT_STREQ(dstr_text(d), "abcd");
    EXPECT_EQ(dstr_match(mtx, "hello", "l+o"), 1);
    EXPECT_EQ(dstr_match(mtx, "hello", "^l"), 0);
    dstr *h = dstr_create(mtx, "abcabc", 0);
    ASSERT_TRUE(dstr_regindex(mtx, h, "b", &r, 0));
    EXPECT_EQ(dval_int_of(&r), 1);
    // The last argument 1 picks the last match, at 4 rather than 1.
    ASSERT_TRUE(dstr_regindex(mtx, h, "b", &r, 1));
    EXPECT_EQ(dval_int_of(&r), 4);
    ASSERT_TRUE(dstr_regindex(mtx, h, "z", &r, 1));
    EXPECT_EQ(dval_int_of(&r), -1);
    EXPECT_FALSE(dstr_regindex(mtx, h, "(", &r, 0));
}
