// Rule-list lexer: a table of rule lists and texts with their tokens, the
// failures of compiling, token texts, and the script handles.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "aclex.h"
#include "ccalls.h"
#include "ccg.h"
#include "emi.h"
#include "mtx.h"

namespace {

// Texts passed to capture, in the order they arrive. The tests of this process share the vector,
// so SetUp empties it and a test expecting one message can check for a size of exactly 1.
std::vector<std::string> printed;

// Copies text into a std::string, so the tests can still read it after the handler has returned.
int capture(int, int, const char *text) {
    printed.push_back(text);
    return 0;
}

// Each test starts with no recorded messages, emi stack 0 cleared and capture installed.
// open_before is read last, so a test that ends with mtx_open_count() equal to it has closed every
// context it caused to be opened.
struct Lexer : ::testing::Test {
    unsigned open_before = 0;
    void SetUp() override {
        printed.clear();
        emi_clear(0);
        hndl_push(4, capture, nullptr, nullptr);
        open_before = mtx_open_count();
    }
    // Pops the handler pushed on 4 in SetUp; the two calls must stay paired, or capture would
    // remain installed for later tests.
    void TearDown() override {
        hndl_pop(4);
        emi_clear(0);
    }
};

using Tokens = std::vector<std::pair<std::string, std::string>>;

// Every token of the text as (action, text).
Tokens scan_all(ACLEX_RULES *rules, const char *text) {
    Tokens out;
    ACLEX_SCAN *s = aclex_start_scan(rules, text);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the null scan is handled by the return below.
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return out;
    // The bound keeps a scan that never reaches its end from hanging the test: it stops after 1000
    // tokens, and the comparison with the much shorter expected list fails instead.
    for (int guard = 0; guard < 1000; guard++) {
        const char *a = aclex_next_token(s);
        if (a == nullptr) break;
        // Both strings are copied into the pair before the next call moves the scan to another
        // token.
        out.push_back({a, aclex_token_text(s)});
    }
    EXPECT_STREQ(aclex_token_text(s), "") << "no current token after the end";
    aclex_end_scan(s);
    return out;
}

// One row of the table. rules alternates pattern and action without the closing nullptr, which the
// loop adds; tokens lists only what the caller sees, so text taken by "ignore" or passed over by
// "skipto:" does not appear.
struct Case {
    const char *what;
    std::vector<const char *> rules;
    const char *text;
    Tokens tokens;
};

TEST_F(Lexer, CaseTable) {
    // In the first row, "abc" is matched at equal length by WORD and ALNUM, so the earlier WORD
    // wins; at "x1" WORD covers one character and ALNUM two, so ALNUM wins. In the ^ and $ row,
    // the first b of "aab bab" is skipped because b$ needs the end of the text, while the a after
    // the space still matches ^a; only the last b gives B.
    const std::vector<Case> cases = {
        {"longest match, earlier rule on ties",
         {"[a-z]+", "WORD", "[ ]+", "ignore", "[a-z0-9]+", "ALNUM"},
         "abc x1",
         {{"WORD", "abc"}, {"ALNUM", "x1"}}},
        {"unmatched characters are skipped", {"[0-9]+", "NUM"}, "a1b22", {{"NUM", "1"}, {"NUM", "22"}}},
        {"skipto: the closing text is scanned next",
         {"/\\*", "skipto:*/", "\\*/", "END", "[a-z]+", "W"},
         "a /* b c */d",
         {{"W", "a"}, {"END", "*/"}, {"W", "d"}}},
        {"skipto: without the closing text ends the scan",
         {"/\\*", "skipto:*/", "[a-z]+", "W"},
         "a /* b c",
         {{"W", "a"}}},
        {"skipto: with an empty text ends the scan", {"#", "skipto:", "[a-z]+", "W"}, "a # b", {{"W", "a"}}},
        {"a rule matching the empty text gives no token", {"x*", "X"}, "abc", {}},
        {"... but its non-empty matches count", {"x*", "X"}, "axxb", {{"X", "xx"}}},
        {"top-level alternative only at the position", {"if|else", "KW"}, "x else", {{"KW", "else"}}},
        {"a later alternative does not outbid a rule at the position",
         {"if|else", "KW", "x", "X"},
         "x else",
         {{"X", "x"}, {"KW", "else"}}},
        {"nine groups with an alternative",
         {"(a)(b)(c)(d)(e)(f)(g)(h)(i)|z", "T", "q", "Q"},
         "qz abcdefghi q",
         {{"Q", "q"}, {"T", "z"}, {"T", "abcdefghi"}, {"Q", "q"}}},
        {"^ holds at every scan position, $ at the end only",
         {"^a", "A", "b$", "B"},
         "aab bab",
         {{"A", "a"}, {"A", "a"}, {"A", "a"}, {"B", "b"}}},
        {"no rules: the whole text is skipped", {}, "some text", {}},
        {"empty text", {"[a-z]+", "W"}, "", {}},
    };
    for (const Case &c : cases) {
        // The row is const, so a copy receives the terminator. For the row without rules the list
        // is just nullptr, which still has to compile to a usable rule list.
        std::vector<const char *> list = c.rules;
        list.push_back(nullptr);
        ACLEX_RULES *rules = aclex_comp_rules(list.data());
        // A list that does not compile ends the whole test, while a wrong token list only marks
        // its row and lets the others run; what names the row in both cases.
        ASSERT_NE(rules, nullptr) << c.what;
        EXPECT_EQ(scan_all(rules, c.text), c.tokens) << c.what;
        aclex_del_rules(rules);
    }
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(mtx_open_count(), open_before);
}

TEST_F(Lexer, CompileFailures) {
    // Three entries before the nullptr leave the pattern "b" without an action.
    const char *odd[] = {"a", "A", "b", nullptr};
    EXPECT_EQ(aclex_comp_rules(odd), nullptr);
    EXPECT_TRUE(printed.empty()) << "an odd count prints nothing";
    EXPECT_EQ(emi_top(0), 0);
    EXPECT_EQ(aclex_comp_rules(nullptr), nullptr);

    // The first pair is valid and the second has an unclosed group: one bad pattern fails the
    // whole list.
    const char *bad[] = {"[a-z]+", "W", "a(", "X", nullptr};
    EXPECT_EQ(aclex_comp_rules(bad), nullptr);
    ASSERT_EQ(printed.size(), 1u);
    // Only the start of the message is compared. The pattern "a(" is reported with a ^ before it,
    // and whatever follows it is left open.
    EXPECT_EQ(printed[0].rfind("regular expression compilation error: ^a(", 0), 0u) << printed[0];
    EXPECT_EQ(mtx_open_count(), open_before) << "the new context is closed again";

    printed.clear();
    // The two sides of the length limit: longest has exactly ACLEX_MAX_PATTERN characters and must
    // compile, over has one more and must be refused.
    std::string longest(ACLEX_MAX_PATTERN, 'a');
    std::string over = longest + "a";
    const char *ok[] = {longest.c_str(), "L", nullptr};
    ACLEX_RULES *r = aclex_comp_rules(ok);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(scan_all(r, (longest + "b").c_str()), (Tokens{{"L", longest}}));
    aclex_del_rules(r);
    const char *toolong[] = {"b", "B", over.c_str(), "L", nullptr};
    EXPECT_EQ(aclex_comp_rules(toolong), nullptr);
    ASSERT_EQ(printed.size(), 1u);
    // The message quotes only the first 100 characters of the refused pattern, followed by dots.
    EXPECT_EQ(printed[0], "Rule pattern longer than 1021 characters: " + std::string(100, 'a') + "...");
    EXPECT_EQ(mtx_open_count(), open_before);
}

TEST_F(Lexer, TokenTextAndScanCopy) {
    const char *list[] = {"[a-z]+", "W", " ", "ignore", nullptr};
    ACLEX_RULES *rules = aclex_comp_rules(list);
    ASSERT_NE(rules, nullptr);
    // A token of 5000 characters between two of 2 characters checks that the text is right both
    // when the buffer has to grow and when a short token follows a long one.
    std::string big(5000, 'q');
    std::string text = "ab " + big + " cd";
    ACLEX_SCAN *s = aclex_start_scan(rules, text.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(aclex_token_text(s), "") << "before the first token";
    text.assign(text.size(), '!');  // the scan reads its own copy
    EXPECT_STREQ(aclex_next_token(s), "W");
    EXPECT_STREQ(aclex_token_text(s), "ab");
    EXPECT_STREQ(aclex_next_token(s), "W");
    EXPECT_EQ(std::string(aclex_token_text(s)), big) << "the buffer grows for a long token";
    EXPECT_STREQ(aclex_next_token(s), "W");
    EXPECT_STREQ(aclex_token_text(s), "cd");
    EXPECT_EQ(aclex_next_token(s), nullptr);
    // Asking again after the end must keep returning nullptr.
    EXPECT_EQ(aclex_next_token(s), nullptr);
    // Two scans of one list keep their own positions; deleting the list
    // frees the scans that are still open.
    ACLEX_SCAN *a = aclex_start_scan(rules, "x y");
    ACLEX_SCAN *b = aclex_start_scan(rules, "z");
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(aclex_next_token(a), "W");
    EXPECT_STREQ(aclex_next_token(b), "W");
    EXPECT_STREQ(aclex_token_text(b), "z");
    EXPECT_STREQ(aclex_next_token(a), "W");
    // Scan a gave "x" before b was advanced and gives "y" after it, so b's token did not move a's
    // position.
    EXPECT_STREQ(aclex_token_text(a), "y");
    // Only s is ended explicitly; a and b are left open on purpose, so the context count below
    // also covers scans freed with their list.
    aclex_end_scan(s);
    aclex_del_rules(rules);
    EXPECT_EQ(mtx_open_count(), open_before);
}

TEST_F(Lexer, ScriptHandles) {
    // The script entry takes an array of char *, to which string literals do not convert, hence
    // the local arrays.
    char p1[] = "[a-z]+", a1[] = "WORD", p2[] = "[ ]+", a2[] = "ignore", p3[] = "[0-9]+", a3[] = "NUM";
    char *list[] = {p1, a1, p2, a2, p3, a3, nullptr};
    int rules = Idrlib_comp_rules(list);
    ASSERT_GT(rules, 0);
    int scan = Idrlib_start_scan(rules, "ab 12");
    ASSERT_GT(scan, 0);
    EXPECT_NE(scan, rules);
    EXPECT_STREQ(Idrlib_token_text(scan), "");
    EXPECT_STREQ(Idrlib_next_token(scan), "WORD");
    EXPECT_STREQ(Idrlib_token_text(scan), "ab");
    EXPECT_STREQ(Idrlib_next_token(scan), "NUM");
    EXPECT_STREQ(Idrlib_token_text(scan), "12");
    // The script entries report the end as an empty string, where aclex_next_token returns
    // nullptr.
    EXPECT_STREQ(Idrlib_next_token(scan), "");
    EXPECT_STREQ(Idrlib_token_text(scan), "");

    // Handles of the other kind, stale and made-up ones name nothing, and
    // each use says so.
    for (int h : {0, -1, 1, 4095, 0x7fffffff, rules}) {
        EXPECT_STREQ(Idrlib_next_token(h), "") << h;
        EXPECT_STREQ(Idrlib_token_text(h), "") << h;
        Idrlib_end_scan(h);
        EXPECT_EQ(errno, EBADF);
        // The three calls above each left one message, and the stack gives back the latest first,
        // so the names run in the reverse of the call order. Popping one per round leaves the
        // stack ready for the next handle.
        for (const char *entry : {"Idrlib_end_scan", "Idrlib_token_text", "Idrlib_next_token"}) {
            EXPECT_EQ(emi_top(0), EMI_CCALL_NOT_A_HANDLE) << h;
            EXPECT_EQ(std::string(emi_gettop(0)),
                      std::string(entry) + ": " + std::to_string(h) + " is not a handle made by this module");
            emi_pop(0);
        }
    }
    EXPECT_EQ(Idrlib_start_scan(scan, "x"), 0) << "a scan is no rule list";
    Idrlib_del_rules(scan);
    Idrlib_end_scan(scan);
    EXPECT_STREQ(Idrlib_next_token(scan), "") << "ended";
    Idrlib_end_scan(scan);  // twice is harmless

    // Deleting the list ends its scans; their handles go stale.
    int s2 = Idrlib_start_scan(rules, "cd");
    ASSERT_GT(s2, 0);
    Idrlib_del_rules(rules);
    EXPECT_STREQ(Idrlib_next_token(s2), "");
    EXPECT_EQ(Idrlib_start_scan(rules, "x"), 0);
    Idrlib_del_rules(rules);

    // A slot used again gets a new handle; the old one stays stale.
    int again = Idrlib_comp_rules(list);
    ASSERT_GT(again, 0);
    EXPECT_NE(again, rules);
    int s3 = Idrlib_start_scan(again, "9");
    EXPECT_NE(s3, s2);
    EXPECT_STREQ(Idrlib_next_token(s2), "");
    EXPECT_STREQ(Idrlib_next_token(s3), "NUM");
    Idrlib_del_rules(again);

    char odd0[] = "x";
    // One pattern without an action: the failure that is nullptr from aclex_comp_rules is 0 as a
    // handle.
    char *odd[] = {odd0, nullptr};
    EXPECT_EQ(Idrlib_comp_rules(odd), 0);
    EXPECT_EQ(Idrlib_comp_rules(nullptr), 0);
    EXPECT_EQ(mtx_open_count(), open_before);
}

// The six entries reach the workers through the idrlib module table.
TEST_F(Lexer, ThroughTheModuleTable) {
    const CCALL_ROW *const *saved = ccalls_get_master_table();
    ccalls_set_master_table(ccg_master_table);
    // Looks the entry up by its "module:function" name and spreads the pairs over two parallel
    // arrays, types and values, as the handler expects them. args may hold at most CCALLS_MAX_ARGS
    // pairs. Pointers travel as intptr_t, and the caller casts the result's value back according
    // to its type.
    auto call = [](const char *name, std::vector<std::pair<int, intptr_t>> args) {
        ccall_handler h = ccalls_lookup(name);
        EXPECT_NE(h, nullptr) << name;
        ccall_result res = {nullptr, 0, 0, MTXID_BAD};
        int types[CCALLS_MAX_ARGS] = {};
        intptr_t vals[CCALLS_MAX_ARGS] = {};
        for (size_t i = 0; i < args.size(); i++) {
            types[i] = args[i].first;
            vals[i] = args[i].second;
        }
        // The EXPECT above only records a failed lookup, so the null handler must be kept from
        // being called; res then keeps its initial value of 0.
        if (h != nullptr) {
            EXPECT_EQ(h(&res, (int)args.size(), types, vals), 1) << name;
        }
        return res;
    };
    char p1[] = "[a-z]+", a1[] = "ID", p2[] = "if|else", a2[] = "KW";
    // KW stands before ID because both match all four characters of "else" and the earlier rule
    // wins the tie. No rule covers the space, so it is skipped as unmatched.
    char *list[] = {p2, a2, p1, a1, nullptr};
    ccall_result r = call("idrlib:Idrlib_comp_rules", {{CCT_STRARRAY, (intptr_t)list}});
    EXPECT_EQ(r.type, CCT_INT);
    int rules = (int)r.value;
    ASSERT_GT(rules, 0);
    r = call("idrlib:Idrlib_start_scan", {{CCT_INT, rules}, {CCT_STRING, (intptr_t) "x else"}});
    int scan = (int)r.value;
    ASSERT_GT(scan, 0);
    std::vector<std::string> got;
    // Two rounds fetch the tokens and the third the end, where action and text must both be empty
    // strings; a null value would show up as "<nil>".
    for (int i = 0; i < 3; i++) {
        r = call("idrlib:Idrlib_next_token", {{CCT_INT, scan}});
        EXPECT_EQ(r.type, CCT_STRING);
        got.push_back(r.value ? (const char *)r.value : "<nil>");
        r = call("idrlib:Idrlib_token_text", {{CCT_INT, scan}});
        got.push_back(r.value ? (const char *)r.value : "<nil>");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ID", "x", "KW", "else", "", ""}));
    call("idrlib:Idrlib_end_scan", {{CCT_INT, scan}});
    call("idrlib:Idrlib_del_rules", {{CCT_INT, rules}});
    ccalls_set_master_table(saved);
    EXPECT_EQ(mtx_open_count(), open_before);
}

}  // namespace
