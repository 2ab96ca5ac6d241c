// Regular expressions: a case table, the error reasons, the slot rules, the
// work limits and a differential test against std::regex (ECMAScript).
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "emi.h"
#include "mtx.h"
#include "regexp.h"

namespace {

// Message texts in order of arrival, shared by all tests here. SetUp empties it, and tests that
// check several messages clear it in between.
std::vector<std::string> printed;

// Handler that SetUp installs for severity 4. It keeps only the text, since the checks compare
// nothing else.
int capture(int, int, const char *text) {
    printed.push_back(text);
    return 0;
}

// Collects what severity 4 prints while it lives; gives a fresh context.
struct Fixture : ::testing::Test {
    // Context that owns the compiled programs. Most tests never free theirs and rely on TearDown
    // closing it.
    MTXID mtx = MTXID_BAD;
    void SetUp() override {
        printed.clear();
        hndl_push(4, capture, nullptr, nullptr);
        mtx = MTX_OPEN();
        ASSERT_NE(mtx, MTXID_BAD);
    }
    // The limits are set without naming a program, so they outlast a test that changes them;
    // passing zeros puts the defaults back for the next one.
    void TearDown() override {
        mtx_close(mtx);
        hndl_pop(4);
        emi_clear(0);
        regexp_set_limits(0, 0);
    }
    // Expected text of an error message. The pattern is inserted as given, so callers with a long
    // one must cut it to 100 characters first.
    static std::string message(const std::string &pat, const std::string &reason) {
        return "regular expression compilation error: " + pat + ": " + reason;
    }
};

using Regexp = Fixture;

// nullptr in subs: the sub-expression did not take part.
struct Case {
    const char *pat;
    const char *text;
    int start;  // -1: no match
    int len;
    // Index 0 stands for the first parenthesis. Groups beyond the end of the list are expected to
    // be unset, so a row may leave them out only if they take no part.
    std::vector<const char *> subs;
};

TEST_F(Regexp, CaseTable) {
    // Rows follow leftmost, first-alternative matching. For (a|ab)(c|bcd)(d*) on "abcd", a is
    // taken first, c fails at b, bcd fits, and d* is left with an empty string. For x*yz on
    // "xyxyz", the tries at 0 and 1 fail because no z follows y, so the match starts at 2.
    const Case cases[] = {
        {"a|", "xyz", 0, 0, {}},
        {"abc*", "ab", 0, 2, {}},
        {"abc*", "abccc", 0, 5, {}},
        {"(abc)*", "xyz", 0, 0, {nullptr}},
        {"(a|ab)(c|bcd)(d*)", "abcd", 0, 4, {"a", "bcd", ""}},
        {"(a|b)*", "ab", 0, 2, {"b"}},
        {"((a)|b)+", "ab", 0, 2, {"b", "a"}},  // an earlier iteration's slot stays
        {"(ab)+", "ababx", 0, 4, {"ab"}},
        {"a(b|c)*d", "xabcbd", 1, 5, {"b"}},
        {"(a*)b", "aab", 0, 3, {"aa"}},
        {"a^b", "a^b", -1, 0, {}},
        {"a^b", "ab", -1, 0, {}},
        {"x$", "abx", 2, 1, {}},
        {"x$", "xa", -1, 0, {}},
        {"$", "abc", 3, 0, {}},
        {"^abc", "abcabc", 0, 3, {}},
        {"^abc", "xabc", -1, 0, {}},
        {"[]a]", "x]", 1, 1, {}},
        {"[]a]", "xa", 1, 1, {}},
        {"[]a]", "xb", -1, 0, {}},
        {"[^-]", "--a", 2, 1, {}},
        {"[^-]", "--", -1, 0, {}},
        {"[a-]", "x-", 1, 1, {}},
        {"[a-]", "xa", 1, 1, {}},
        {"[a-]", "xb", -1, 0, {}},
        {"[a-c]+", "xxbcay", 2, 3, {}},
        {"[c-c]", "abc", 2, 1, {}},
        {"[a\\]", "\\", 0, 1, {}},  // a backslash is an ordinary member
        {"[^abc]", "abc", -1, 0, {}},
        {".", "", -1, 0, {}},  // nothing matches the terminating NUL
        {"[^a]", "", -1, 0, {}},
        {"a.c", "xabc", 1, 3, {}},
        {"\\.", "a.b", 1, 1, {}},
        {"\\(x\\)", "(x)", 0, 3, {}},
        {"a+b", "caaab", 1, 4, {}},
        {"ab?c", "ac", 0, 2, {}},
        {"ab?c", "abc", 0, 3, {}},
        {"ab?c", "abbc", -1, 0, {}},
        {"a|ab", "ab", 0, 1, {}},  // first alternative found, not the longest
        {"", "abc", 0, 0, {}},
        {"abc", "xxabcx", 2, 3, {}},
        {"x*y", "axxy", 1, 3, {}},
        {"x*yz", "xyxyz", 2, 3, {}},
        {"a*", "bbb", 0, 0, {}},
        {"(a)|(b)", "b", 0, 1, {nullptr, "b"}},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)", "abcdefghi", 0, 9, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
        {"\xe9+", "a\xe9\xe9", 1, 2, {}},  // bytes, not characters
        {"[\xe0-\xef]", "a\xe5", 1, 1, {}},
        {"b(c|d)*$", "abcdx bcd", 6, 3, {"d"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("pattern ") + c.pat + " text " + c.text);
        REGEXP *r = regcomp(mtx, c.pat);
        ASSERT_NE(r, nullptr);
        int m = regexec(r, c.text);
        EXPECT_EQ(m, c.start >= 0 ? 1 : 0);
        const char *s = nullptr, *e = nullptr;
        int len = regexp_match_span(r, &s, &e);
        // After a failed match the span call gives -1 and there is nothing further to compare.
        if (c.start < 0) {
            EXPECT_EQ(len, -1);
            continue;
        }
        EXPECT_EQ(len, c.len);
        // The span points into the caller's text rather than a copy, so the text must outlive any
        // use of it.
        EXPECT_EQ(s - c.text, c.start);
        EXPECT_EQ(e - s, c.len);
        for (size_t i = 0; i < c.subs.size(); i++) {
            const char *ss = nullptr, *se = nullptr;
            int sl = regexp_subexp(r, (int)i, &ss, &se);
            // Length -1 means the group took no part, which differs from a group that matched the
            // empty string and has length 0, like d* above.
            if (!c.subs[i]) {
                EXPECT_EQ(sl, -1) << "sub " << i + 1;
            } else {
                EXPECT_EQ(std::string(ss, se), c.subs[i]) << "sub " << i + 1;
                EXPECT_EQ(sl, (int)strlen(c.subs[i]));
            }
        }
        // Index 8 is the last slot, so all nine are covered whatever the pattern holds.
        for (size_t i = c.subs.size(); i < 9; i++) EXPECT_EQ(regexp_subexp(r, (int)i, nullptr, nullptr), -1);
    }
    // A text that does not match is an ordinary result and prints nothing.
    EXPECT_TRUE(printed.empty());
}

TEST_F(Regexp, SubexpressionCount) {
    REGEXP *r = regcomp(mtx, "(a)|(b)");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(regexec(r, "b"), 1);
    // The count stops at the first unset group, so it is 0 here although group 2 matched. Callers
    // must query the slots to see later groups.
    EXPECT_EQ(regexp_nsub(r), 0);  // sub-expression 1 did not take part
    EXPECT_EQ(regexp_subexp(r, 1, nullptr, nullptr), 1);

    r = regcomp(mtx, "(a)(b)(c)(d)(e)(f)(g)(h)(i)");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(regexec(r, "abcdefghi"), 1);
    EXPECT_EQ(regexp_nsub(r), 9);

    r = regcomp(mtx, "(a)(b)?(c)");
    ASSERT_NE(r, nullptr);
    // The optional (b) is skipped, so the count ends at 1 even though (c) has matched.
    ASSERT_EQ(regexec(r, "ac"), 1);
    EXPECT_EQ(regexp_nsub(r), 1);
}

TEST_F(Regexp, HintsOfTheProgram) {
    REGEXP *r = regcomp(mtx, "abc");
    ASSERT_NE(r, nullptr);
    // A pattern that opens with a literal records its first character, which lets the matcher
    // reject a text lacking it. No required literal is recorded beside it here.
    EXPECT_EQ(r->regstart, 'a');
    EXPECT_EQ(r->reganch, 0);
    EXPECT_EQ(r->regmust, nullptr);

    r = regcomp(mtx, "^ab");
    ASSERT_NE(r, nullptr);
    // An anchored pattern can match only at the start of the text; it records the anchor and no
    // first character.
    EXPECT_EQ(r->reganch, 1);
    EXPECT_EQ(r->regstart, '\0');

    r = regcomp(mtx, "x*abc");
    ASSERT_NE(r, nullptr);
    // Since x* may match nothing, no first character is fixed. The literal that must occur
    // somewhere is recorded instead.
    ASSERT_NE(r->regmust, nullptr);
    EXPECT_EQ(std::string(r->regmust, r->regmlen), "abc");

    r = regcomp(mtx, "a*bc*d");  // equal lengths: the later literal wins
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->regmust, nullptr);
    EXPECT_EQ(std::string(r->regmust, r->regmlen), "d");

    r = regcomp(mtx, "a|b");  // two top-level branches: no hints
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->regstart, '\0');
    EXPECT_EQ(r->regmust, nullptr);
}

TEST_F(Regexp, CompileAllocatesOnceAndFailureNothing) {
    unsigned before = mtx_block_count(mtx);
    REGEXP *r = regcomp(mtx, "(a|b)*c[d-f]+");
    ASSERT_NE(r, nullptr);
    // The whole program is one block, so a single mtx_free releases it, as the differential test
    // below does for each pattern.
    EXPECT_EQ(mtx_block_count(mtx), before + 1);
    EXPECT_EQ(regcomp(mtx, "(a|b"), nullptr);
    EXPECT_EQ(mtx_block_count(mtx), before + 1);
    EXPECT_EQ(regexp_match_once(mtx, "b+", "abbc"), 1);
    EXPECT_EQ(regexp_match_once(mtx, "d", "abbc"), 0);
    // The result 0 covers both a text that does not match and a pattern that does not compile. The
    // block count afterwards shows that nothing is left allocated in any of these cases.
    EXPECT_EQ(regexp_match_once(mtx, "a**", "abbc"), 0);
    EXPECT_EQ(mtx_block_count(mtx), before + 1);
}

TEST_F(Regexp, FailedMatchClearsTheSlots) {
    REGEXP *r = regcomp(mtx, "(b)c");
    ASSERT_NE(r, nullptr);
    // Fills the slots first, so that the failures below have something to clear.
    ASSERT_EQ(regexec(r, "abc"), 1);
    EXPECT_EQ(regexp_match_span(r, nullptr, nullptr), 2);
    EXPECT_EQ(regexp_nsub(r), 1);
    // Fails by the first-character hint, then inside a try.
    EXPECT_EQ(regexec(r, "xyz"), 0);
    EXPECT_EQ(regexp_match_span(r, nullptr, nullptr), -1);
    ASSERT_EQ(regexec(r, "abc"), 1);
    // Here b passes the first-character check and sets group 1 before c fails against d, so slots
    // written during the try must be cleared too.
    EXPECT_EQ(regexec(r, "bd"), 0);
    EXPECT_EQ(regexp_match_span(r, nullptr, nullptr), -1);
    EXPECT_EQ(regexp_nsub(r), 0);
    // Fails by the required literal.
    r = regcomp(mtx, "(x*)yz");
    ASSERT_NE(r, nullptr);
    // The pattern starts with x* and has no fixed first character, so it is the missing yz that
    // makes "xxx" fail.
    ASSERT_EQ(regexec(r, "xyz"), 1);
    EXPECT_EQ(regexec(r, "xxx"), 0);
    EXPECT_EQ(regexp_match_span(r, nullptr, nullptr), -1);
    EXPECT_EQ(regexp_subexp(r, 0, nullptr, nullptr), -1);
}

TEST_F(Regexp, CompileErrorReasons) {
    // Each row must fail with exactly one message. An operand that can match nothing, as in (a*)*
    // or ^*, is refused under * and + because the loop could repeat without moving forward. Nine
    // groups are the limit, nested or side by side, so the two rows with ten fail.
    const struct {
        const char *pat;
        const char *reason;
    } cases[] = {
        {"(a*)*", "*+ operand could be empty"},
        {"(a|)+", "*+ operand could be empty"},
        {"^*", "*+ operand could be empty"},
        {"a**", "nested *?+"},
        {"a?+", "nested *?+"},
        {"*a", "?+* follows nothing"},
        {"a|*b", "?+* follows nothing"},
        {"(+a)", "?+* follows nothing"},
        {"(a", "unmatched ()"},
        {"a)", "unmatched ()"},
        {"((a)", "unmatched ()"},
        {"[z-a]", "invalid [] range"},
        {"[a", "unmatched []"},
        {"[^", "unmatched []"},
        {"a\\", "trailing \\"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
        {"((((((((((a))))))))))", "too many ()"},
    };
    for (auto &c : cases) {
        printed.clear();
        EXPECT_EQ(regcomp(mtx, c.pat), nullptr) << c.pat;
        ASSERT_EQ(printed.size(), 1u) << c.pat;
        EXPECT_EQ(printed[0], message(c.pat, c.reason));
        // The message has been printed and removed, so the error stack is empty again.
        EXPECT_EQ(emi_top(0), 0) << "flushed";
    }
    printed.clear();
    EXPECT_EQ(regcomp(mtx, nullptr), nullptr);
    ASSERT_EQ(printed.size(), 1u);
    // A null pattern appears as an empty string in the message.
    EXPECT_EQ(printed[0], message("", "NULL argument"));

    // The program's size: magic, BRANCH, EXACTLY with operand and NUL, END.
    std::string fits(32767 - 1 - 3 - 3 - 1 - 3 - 1, 'a');
    // The text has 32767 - 12 = 32755 characters and the overhead is 1 + 3 + 3 + 1 + 3 = 11 bytes,
    // giving 32766. One more character reaches 32767 and is refused.
    EXPECT_NE(regcomp(mtx, fits.c_str()), nullptr);
    std::string big = fits + "a";
    printed.clear();
    EXPECT_EQ(regcomp(mtx, big.c_str()), nullptr);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], message(big.substr(0, 100), "regexp too big"));
}

TEST_F(Regexp, OutOfSpace) {
    mtx_test_fail_allocs(1000);
    REGEXP *r = regcomp(mtx, "abc");
    mtx_test_fail_allocs(0);
    EXPECT_EQ(r, nullptr);
    ASSERT_FALSE(printed.empty());
    // Only the last message is checked, so others may come before it.
    EXPECT_EQ(printed.back(), message("abc", "out of space"));
}

TEST_F(Regexp, ErrorFlushesOnlyItsOwnMessages) {
    EMI(2, EMI_NO_MEMORY);  // an older message of someone else
    EXPECT_EQ(regcomp(mtx, "[a"), nullptr);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], message("[a", "unmatched []"));
    // The older message was neither printed nor removed by the compile error.
    EXPECT_EQ(emi_top(0), EMI_NO_MEMORY);
    emi_clear(0);
}

TEST_F(Regexp, LongPatternIsCutInTheMessage) {
    std::string pat(150, 'x');
    pat += "(";
    EXPECT_EQ(regcomp(mtx, pat.c_str()), nullptr);
    ASSERT_EQ(printed.size(), 1u);
    // The parenthesis at fault is character 151 and falls outside the quoted part; only the reason
    // still tells of it.
    EXPECT_EQ(printed[0], message(std::string(100, 'x'), "unmatched ()"));
}

TEST_F(Regexp, MatchErrorReasons) {
    REGEXP *r = regcomp(mtx, "ab");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regexec(nullptr, "x"), 0);  // names the latest pattern
    EXPECT_EQ(regexec(r, nullptr), 0);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], message("ab", "NULL parameter"));
    EXPECT_EQ(printed[1], message("ab", "NULL parameter"));

    // The program follows the record: magic, BRANCH, EXACTLY "ab", END.
    auto program = [](REGEXP *p) { return reinterpret_cast<unsigned char *>(p + 1); };
    // Offsets for "ab": magic at 0, BRANCH at 1 to 3, EXACTLY at 4 with its next offset in 5 and
    // 6, the text from 7, END at 10. The offset is 10 - 4 = 6 and fits in the low byte at 6, so
    // clearing that byte makes it zero. In "x*", STAR sits at 4 and its operand node at 7.
    struct {
        const char *pat;
        int at;  // byte to change
        int value;
        const char *reason;
    } cases[] = {
        {"ab", 0, 0x9d, "corrupted program"},
        {"ab", 4, 50, "memory corruption"},  // EXACTLY becomes an unknown opcode
        {"ab", 6, 0, "corrupted pointers"},  // EXACTLY's next offset cleared
        {"x*", 7, 1, "internal foulup"},     // STAR's operand becomes BOL
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.reason);
        // The pattern text is gone before the match: the message keeps its own copy.
        std::string *pat = new std::string(c.pat);
        r = regcomp(mtx, pat->c_str());
        delete pat;
        ASSERT_NE(r, nullptr);
        program(r)[c.at] = (unsigned char)c.value;
        printed.clear();
        // The text contains a and x, so the first-character check lets the matcher get as far as
        // the damaged node.
        EXPECT_EQ(regexec(r, "xab"), 0);
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(printed[0], message(c.pat, c.reason));
        // An error clears the slots just as a plain failed match does.
        EXPECT_EQ(regexp_match_span(r, nullptr, nullptr), -1);
    }
}

// (a|aa)* splits a run of a's in exponentially many ways.
TEST_F(Regexp, StepBudgetStopsExponentialBacktracking) {
    // A run of n a's splits into ones and twos in Fibonacci-many ways: 5 for four a's, 165580141
    // for forty.
    REGEXP *r = regcomp(mtx, "(a|aa)*b");
    ASSERT_NE(r, nullptr);
    std::string as(40, 'a');
    auto t0 = std::chrono::steady_clock::now();
    // Without a b the required literal refuses the text at once.
    EXPECT_EQ(regexec(r, as.c_str()), 0);
    EXPECT_TRUE(printed.empty());
    // With a b out of reach every split of the a's is tried: the budget ends it.
    std::string text = as + "cb";
    // The b satisfies the required-literal check, but the c keeps the loop from reaching it. The
    // last b alone would match if the search got that far, so the 0 comes from the budget, which
    // ends the whole call and not just the try at one start.
    EXPECT_EQ(regexec(r, text.c_str()), 0);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], message("(a|aa)*b", "match step budget exceeded"));
    EXPECT_EQ(regexp_match_span(r, nullptr, nullptr), -1);
    EXPECT_LT(secs, 30.0);  // only a guard against a hang
    // The same program still matches ordinary texts afterwards.
    EXPECT_EQ(regexec(r, "aaab"), 1);
    EXPECT_EQ(regexp_match_span(r, nullptr, nullptr), 4);
}

TEST_F(Regexp, LongTextsNeedNoCallStack) {
    // A recursive matcher would nest several frames per iteration here.
    std::string text;
    // Makes 300000 characters, each of which is one iteration of the group.
    for (int i = 0; i < 150000; i++) text += "ab";
    text += "c";
    REGEXP *r = regcomp(mtx, "(a|b)*c");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(regexec(r, text.c_str()), 1);
    EXPECT_EQ(regexp_match_span(r, nullptr, nullptr), (int)text.size());
    const char *s;
    EXPECT_EQ(regexp_subexp(r, 0, &s, nullptr), 1);
    // A repeated group keeps its last iteration, the b just before the closing c, hence size - 2.
    EXPECT_EQ(s - text.c_str(), (long)text.size() - 2);
    EXPECT_TRUE(printed.empty());
}

TEST_F(Regexp, StackLimit) {
    // Zero leaves the step budget at its default; only the stack limit is lowered. The 5000
    // iterations of (a)* need more than 1000 entries.
    regexp_set_limits(0, 1000);
    std::string text(5000, 'a');
    REGEXP *r = regcomp(mtx, "(a)*");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regexec(r, text.c_str()), 0);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], message("(a)*", "match stack limit exceeded"));
    regexp_set_limits(0, 0);
    printed.clear();
    // The same program matches once the default limit is back, so hitting the limit did no lasting
    // harm to it.
    EXPECT_EQ(regexec(r, text.c_str()), 1);
    EXPECT_EQ(regexp_match_span(r, nullptr, nullptr), 5000);
    EXPECT_TRUE(printed.empty());
}

TEST_F(Regexp, BudgetGrowsWithTheText) {
    // A linear match on a long text stays within the budget.
    regexp_set_limits(1000, 0);
    // The .* runs over all 200001 characters and then gives back one for the y. That is far more
    // than 1000 steps, so the match succeeds only if the allowance rises with the text's length.
    std::string text(200000, 'x');
    text += "y";
    REGEXP *r = regcomp(mtx, "x.*y");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regexec(r, text.c_str()), 1);
    EXPECT_TRUE(printed.empty());
}

TEST(RegexpDeath, SubexpIndexOutOfRange) {
    // This test does not use the fixture, so it opens and closes its own context.
    MTXID mtx = MTX_OPEN();
    REGEXP *r = regcomp(mtx, "(a)");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(regexec(r, "a"), 1);
    // Valid indexes run from 0 to 8; 9 and -1 are the nearest values outside.
    EXPECT_DEATH(regexp_subexp(r, 9, nullptr, nullptr), "Assertion failed");
    EXPECT_DEATH(regexp_subexp(r, -1, nullptr, nullptr), "Assertion failed");
    mtx_close(mtx);
}

// ---------------------------------------------------------------------------
// Differential test: where both accept a pattern over a small alphabet, the
// two agree on whether it matches and on the whole match's span.

struct Gen {
    // The fixed seed makes runs repeatable with one standard library. The distribution's algorithm
    // is left to the implementation, so another library may produce other patterns.
    std::mt19937 rng;
    // Groups opened so far in the current pattern. The caller must reset it before each pattern.
    int groups = 0;
    explicit Gen(unsigned seed) : rng(seed) {}
    // Gives 0 to n - 1, since the distribution includes both of its bounds; n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    // The thresholds are cumulative percentages: 45 for a letter, 10 for a dot, and so on, leaving
    // 22 for a group. Groups nest at most three deep, which bounds the recursion, and stop at
    // nine, the most that regcomp accepts. Past either bound a plain a is returned.
    std::string atom(int depth) {
        int k = pick(100);
        if (k < 45) return std::string(1, "abc"[pick(3)]);
        if (k < 55) return ".";
        if (k < 65) return pick(2) ? "[ab]" : "[b-c]";
        if (k < 70) return "[^a]";
        if (k < 74) return "^";
        if (k < 78) return "$";
        if (depth < 3 && groups < 9) {
            // Counted before the recursion, so that inner groups see this one.
            groups++;
            return "(" + expr(depth + 1) + ")";
        }
        return "a";
    }
    // An atom stays bare in 62 of 100 cases. The operator may land on ^ or on a group that can be
    // empty; regcomp refuses * and + there and the test skips the pattern.
    std::string piece(int depth) {
        std::string a = atom(depth);
        int k = pick(100);
        if (k < 15) return a + "*";
        if (k < 28) return a + "+";
        if (k < 38) return a + "?";
        return a;
    }
    // At least one piece is added, so no alternative is ever empty.
    std::string branch(int depth) {
        std::string b;
        int n = 1 + pick(3);
        for (int i = 0; i < n; i++) b += piece(depth);
        return b;
    }
    std::string expr(int depth) {
        std::string e = branch(depth);
        while (pick(100) < 25) e += "|" + branch(depth);
        return e;
    }
    // Zero to eight letters: the empty text is included, and short texts keep backtracking small.
    std::string subject() {
        std::string s;
        int n = pick(9);
        for (int i = 0; i < n; i++) s += "abc"[pick(3)];
        return s;
    }
};

// Group spans are left out of the comparison because the engines differ there: ECMAScript resets
// inner groups on each iteration, while this one keeps the a of ((a)|b)+ on "ab".
TEST_F(Regexp, AgreesWithEcmaScript) {
    Gen g(12345);
    int compared = 0;
    for (int iter = 0; iter < 3000; iter++) {
        // Without the reset, no pattern would contain a group once nine had been generated.
        g.groups = 0;
        std::string pat = g.expr(0);
        printed.clear();
        REGEXP *r = regcomp(mtx, pat.c_str());
        if (!r) continue;  // e.g. a repeated operand that can be empty
        std::regex re;
        try {
            re.assign(pat, std::regex::ECMAScript);
        } catch (const std::regex_error &) {
            // The context lives through all iterations, so a program that std::regex has no
            // counterpart for is freed here.
            mtx_free(mtx, r);
            continue;
        }
        for (int k = 0; k < 8; k++) {
            std::string s = g.subject();
            std::smatch m;
            bool theirs = std::regex_search(s, m, re);
            int ours = regexec(r, s.c_str());
            // Stops at the first disagreement, since the spans below mean something only when both
            // engines report the same outcome.
            ASSERT_EQ(ours, theirs ? 1 : 0) << "pattern " << pat << " text " << s;
            if (theirs) {
                const char *st = nullptr;
                int len = regexp_match_span(r, &st, nullptr);
                EXPECT_EQ(st - s.c_str(), m.position(0)) << "pattern " << pat << " text " << s;
                EXPECT_EQ(len, m.length(0)) << "pattern " << pat << " text " << s;
            }
            compared++;
        }
        mtx_free(mtx, r);
    }
    // At most 3000 * 8 = 24000 pairs are possible. The lower bound keeps the test from passing
    // when nearly all patterns were skipped.
    EXPECT_GT(compared, 5000);
    EXPECT_TRUE(printed.empty());
}

}  // namespace
