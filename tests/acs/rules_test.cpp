// The rule language: the tokenizer for scripts, every parse case with the
// records it makes and the order of its messages, the rule index, and bad
// texts.
#include "../../src/acs/acs_int.h"
#include "acs_support.h"

using namespace acstest;

namespace {

// One token as read: the code from Acs_token_get and the text from Acs_token_text. In the cases
// below, code 1 comes with words, 2 with quoted strings, 3, 5, 6 and 7 with "=", ":", ";" and ",",
// and 0 with an end.
struct Tok {
    int code;
    std::string text;
};

// Reads a text to its real end. One 0 is not enough to stop on, since a character outside words
// also gives 0 with more words behind it, so the loop stops at two zeros in a row. The limit of
// 100 reads keeps a scanner that never ends from hanging the test.
std::vector<Tok> tokens(const std::string &text) {
    std::vector<Tok> out;
    EXPECT_EQ(Acs_token_init(text.c_str()), 1);
    for (int i = 0; i < 100; i++) {
        int c = Acs_token_get();
        out.push_back({c, Acs_token_text()});
        // For the empty text, reads 0 and 1 both give 0 and the loop stops with two entries, which
        // the trimming below cuts to the single {0, ""} that the table expects.
        if (c == 0 && i > 0 && out[i - 1].code == 0) break;
    }
    // The tokenizer holds one text at a time and refuses a second init while one is open, so
    // without this the next call's init would fail.
    Acs_token_cleanup();
    // The trailing run of end tokens counts once.
    while (out.size() > 1 && out.back().code == 0 && out[out.size() - 2].code == 0) out.pop_back();
    return out;
}

TEST_F(AcsTest, TokenizerTable) {
    // Punctuation and end tokens carry empty text. Quoted strings keep their quotes and
    // backslashes, and a doubled quote is no escape: 'it''s' gives two strings. A "#" opens a
    // comment only at the start of a line; elsewhere it is a word.
    const std::pair<std::string, std::vector<Tok>> cases[] = {
        {"a=b:c;d,e",
         {{1, "a"}, {3, ""}, {1, "b"}, {5, ""}, {1, "c"}, {6, ""}, {1, "d"}, {7, ""}, {1, "e"}, {0, ""}}},
        {"10 */PRIV_X cv-1.2_*", {{1, "10"}, {1, "*/PRIV_X"}, {1, "cv-1.2_*"}, {0, ""}}},
        {"'it''s' \"a\\\"b\"", {{2, "'it'"}, {2, "'s'"}, {2, "\"a\\\"b\""}, {0, ""}}},
        {"# comment line\nx # not a comment\n#c\ny",
         {{1, "x"}, {1, "#"}, {1, "not"}, {1, "a"}, {1, "comment"}, {1, "y"}, {0, ""}}},
        {"\t a \f\n b", {{1, "a"}, {1, "b"}, {0, ""}}},
        // Characters outside words end the text; reading again goes on after them.
        {"a [b", {{1, "a"}, {0, ""}, {1, "b"}, {0, ""}}},
        {"a \\xb", {{1, "a"}, {0, ""}, {1, "b"}, {0, ""}}},
        {"a\rb", {{1, "a"}, {0, ""}, {1, "b"}, {0, ""}}},
        // A carriage return before a newline is the line end.
        {"a\r\n#c\r\nb", {{1, "a"}, {1, "b"}, {0, ""}}},
        {"a \x01 b", {{1, "a"}, {0, ""}, {1, "b"}, {0, ""}}},
        {"x\x80y", {{1, "x"}, {0, ""}, {1, "y"}, {0, ""}}},
        // An unterminated string runs to the end of the text.
        {"'abc", {{2, "'abc"}, {0, ""}}},
        {"", {{0, ""}}},
    };
    for (auto &c : cases) {
        auto got = tokens(c.first);
        // This must be fatal, because the loop below uses the index of one list on the other.
        ASSERT_EQ(got.size(), c.second.size()) << c.first;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].code, c.second[i].code) << c.first << " #" << i;
            EXPECT_EQ(got[i].text, c.second[i].text) << c.first << " #" << i;
        }
    }
    take_messages();
}

TEST_F(AcsTest, TokenizerStateErrorsAndLongWords) {
    // Reading the code and reading the text without an init each queue a state message, hence two
    // ids.
    EXPECT_EQ(Acs_token_get(), 0);
    EXPECT_STREQ(Acs_token_text(), "");
    EXPECT_EQ(ids(take_messages()), (std::vector<int>{EMI_ACS_TOKEN_STATE, EMI_ACS_TOKEN_STATE}));
    ASSERT_EQ(Acs_token_init("a"), 1);
    // The refused init leaves the open text in place, so the next read still gives "a" and not
    // "b".
    EXPECT_EQ(Acs_token_init("b"), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_TOKEN_STATE});
    EXPECT_EQ(Acs_token_get(), 1);
    EXPECT_STREQ(Acs_token_text(), "a");
    Acs_token_cleanup();
    // Pins the word limit from both sides: 511 characters come back whole, while 512 give code 0
    // and a message.
    ASSERT_EQ(Acs_token_init((std::string(511, 'w') + " " + std::string(512, 'v')).c_str()), 1);
    EXPECT_EQ(Acs_token_get(), 1);
    EXPECT_EQ(strlen(Acs_token_text()), 511u);
    EXPECT_EQ(Acs_token_get(), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_RULE_TOO_LONG});
    Acs_token_cleanup();
    // The script's tokenizer and the rule loader do not share a lexer.
    ASSERT_EQ(Acs_token_init("p q"), 1);
    EXPECT_EQ(Acs_token_get(), 1);
    // Loads rules in the middle of a scan: "p" has been read, and "q" must still be next after the
    // load.
    ASSERT_EQ(secur({{"security_root", "*/*:*::yes;"}}), 1);
    EXPECT_EQ(Acs_token_get(), 1);
    EXPECT_STREQ(Acs_token_text(), "q");
    Acs_token_cleanup();
}

// Reads the pointer anew on each call, so it follows the latest load. Tests call it after secur
// and do not carry a reference over to the next load.
const acs_rules &loaded() {
    return *acs_g().rules;
}

TEST_F(AcsTest, FullRuleFieldByField) {
    // Uses every field of a rule in order: priority, agents, operations, conditions, result, audit
    // flag and message, separated by ":" and closed by ";". Lists inside a field use ",".
    ASSERT_EQ(secur({{"security_root",
                      "10:*/PRIVILEGE_TRADITIONAL_WRITER,*/PRIVILEGE_TRADITIONAL_TESTER:cv_create,cv_delete:"
                      "subsystem='IDS':no:always:'Not for you';"}}),
              1);
    EXPECT_TRUE(take_messages().empty());
    const acs_rules &rs = loaded();
    ASSERT_EQ(rs.rules.size(), 1u);
    const acs_rule &r = rs.rules[0];
    // The table is a position in rs.tables, where the root comes first.
    EXPECT_EQ(r.table, 0);
    EXPECT_EQ(r.priority, 10);
    ASSERT_EQ(r.agents.size(), 2u);
    EXPECT_EQ(r.agents[0].user, "*");
    // Each agent's privilege name becomes a bit mask: 0x8 for the writer and 0x10 for the tester.
    EXPECT_EQ(r.agents[0].privs, 0x8u);
    EXPECT_EQ(r.agents[1].privs, 0x10u);
    EXPECT_EQ(r.opers, (std::vector<std::string>{"cv_create", "cv_delete"}));
    ASSERT_EQ(r.conds.size(), 1u);
    EXPECT_EQ(r.conds[0].arg, ACS_ARG_SUBSYSTEM);
    // The tokenizer keeps the quotes of a string, but the stored value has lost them, as has the
    // message below.
    EXPECT_EQ(r.conds[0].value, "IDS");
    EXPECT_EQ(r.result, ACS_NO);
    EXPECT_EQ(r.audit, ACS_ALWAYS);
    EXPECT_TRUE(r.has_message);
    EXPECT_EQ(r.message, "Not for you");
    // Index keys are the table name, a slash and the operation. An operation that no rule names
    // has no key at all, so callers of at() must know that it exists.
    EXPECT_EQ(rs.index.count("security_root/cv_create"), 1u);
    EXPECT_EQ(rs.index.count("security_root/cv_delete"), 1u);
    EXPECT_EQ(rs.index.count("security_root/cv_modify"), 0u);
}

TEST_F(AcsTest, DefaultsFullnamesUseAndEval) {
    ASSERT_EQ(secur({{"security_root",
                      "*/*:*::maybe;\n"
                      "bob/PRIVILEGE_TRADITIONAL_TESTER:cv_modify:cv_fullname='IDS/*/prog/*':use t2;\n"
                      "5:*/*:attr_value:to_cv_fullname=A/B/C/D/E,name=x:eval m1:ifno;\n"},
                     {"t2", "2:*/*:cv_modify::yes;"}}),
              1);
    EXPECT_TRUE(take_messages().empty());
    const acs_rules &rs = loaded();
    ASSERT_EQ(rs.rules.size(), 4u);
    const acs_rule &a = rs.rules[0];
    // The priority field may be left out and then counts as 0. With no audit field, this "maybe"
    // rule gets ACS_AUDIT_MAYBE.
    EXPECT_EQ(a.priority, 0);
    EXPECT_EQ(a.result, ACS_MAYBE);
    EXPECT_EQ(a.audit, ACS_AUDIT_MAYBE);
    EXPECT_FALSE(a.has_message);
    // "*" reaches every operation of the table.
    for (int o = 0; o < ACS_OPER_COUNT; o++)
        EXPECT_EQ(rs.index.count(std::string("security_root/") + acs_oper_names[o]), 1u) << o;
    const acs_rule &b = rs.rules[1];
    EXPECT_EQ(b.agents[0].user, "bob");
    ASSERT_EQ(b.conds.size(), 2u);
    EXPECT_EQ(b.conds[0].arg, ACS_ARG_SUBSYSTEM);
    EXPECT_EQ(b.conds[0].value, "IDS");
    EXPECT_EQ(b.conds[1].arg, ACS_ARG_NAME);
    EXPECT_EQ(b.conds[1].value, "prog");
    EXPECT_EQ(b.result, ACS_USE);
    EXPECT_EQ(b.result_arg, "t2");
    // A table enters the list because a rule uses it, so t2 follows the root.
    ASSERT_EQ(rs.tables, (std::vector<std::string>{"security_root", "t2"}));
    EXPECT_EQ(b.used, 1);
    const acs_rule &c = rs.rules[2];
    EXPECT_EQ(c.priority, 5);
    // Unlike cv_fullname, to_cv_fullname keeps its own argument and numbers its parts 0 to 3. The
    // last part takes the rest, slashes included: A/B/C/D/E gives A, B, C and "D/E". The fifth
    // condition is name=x.
    ASSERT_EQ(c.conds.size(), 5u);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(c.conds[k].arg, ACS_ARG_TO_CV_FULLNAME);
        EXPECT_EQ(c.conds[k].part, k);
    }
    EXPECT_EQ(c.conds[3].value, "D/E");
    EXPECT_EQ(c.conds[4].arg, ACS_ARG_NAME);
    EXPECT_EQ(c.result, ACS_EVALRES);
    EXPECT_EQ(c.result_arg, "m1");
    EXPECT_EQ(c.audit, ACS_IFNO);
    // The root's three rules come first, so the only rule of t2 is number 3.
    EXPECT_EQ(rs.rules[3].table, 1);
    EXPECT_EQ(rs.rules[3].priority, 2);
}

// Each bad rule appends one message under the stack, is skipped to its ";",
// and the table gets 7114 at the very bottom once.
TEST_F(AcsTest, SyntaxErrorsAndTheirStackOrder) {
    // One bad rule, the message id it must cause and the token quoted in that message.
    struct Case {
        const char *rule;
        int id;
        const char *token;
    };
    // The token is the one at which parsing gave up. It is empty where that was punctuation, as in
    // "name=:", because punctuation has no text. 99999999999 is made of digits but does not fit a
    // 32-bit int, so it fails as a priority.
    const Case cases[] = {
        {":*/*:*::yes;", EMI_ACS_RULE_SYNTAX, ""},
        {"5 */*:*::yes;", EMI_ACS_RULE_SYNTAX, "*/*"},
        {"*/*,:*::yes;", EMI_ACS_RULE_SYNTAX, ""},
        {"nobody:*::yes;", EMI_ACS_RULE_USER_PRIV, "nobody"},
        {"*/*:cv_bogus::yes;", EMI_ACS_RULE_OPERATION, "cv_bogus"},
        {"*/*:*:colour=red:yes;", EMI_ACS_RULE_ARG_NAME, "colour"},
        {"*/*:*:name red:yes;", EMI_ACS_RULE_SYNTAX, "red"},
        {"*/*:*:name=:yes;", EMI_ACS_RULE_SYNTAX, ""},
        {"*/*:*::perhaps;", EMI_ACS_RULE_RESULT, "perhaps"},
        {"*/*:*::eval;", EMI_ACS_RULE_SYNTAX, ""},
        {"*/*:*::yes:sometimes;", EMI_ACS_RULE_AUDIT_FLAG, "sometimes"},
        {"*/*:*::yes:always:msg extra;", EMI_ACS_RULE_SYNTAX, "extra"},
        {"*/*:*::yes always;", EMI_ACS_RULE_SYNTAX, "always"},
        {"99999999999:*/*:*::yes;", EMI_ACS_RULE_SYNTAX, "99999999999"},
        // An unterminated quoted string is an error of its own rule.
        {"*/*:*:name='abc:yes;", EMI_ACS_RULE_SYNTAX, "'abc:yes;\n*/*:cv_delete::no;"},
    };
    for (const Case &c : cases) {
        EMI(2, EMI_NO_MEMORY);  // a message already on the stack
        std::string text = std::string(c.rule) + "\n*/*:cv_delete::no;";
        // The load still returns 1: a bad rule shows up in the messages and in the rule count, not
        // in the result.
        ASSERT_EQ(secur({{"security_root", text}}), 1) << c.rule;
        auto m = take_messages();  // oldest first
        // Only the case with an open string expects a token that holds a quote.
        bool unterminated = strchr(c.token, '\'') != nullptr;
        ASSERT_EQ(m.size(), 3u) << c.rule;
        EXPECT_EQ(m[0].id, EMI_ACS_ATTR_SYNTAX) << c.rule;
        EXPECT_EQ(m[0].sev, 1);
        EXPECT_EQ(m[0].text, "Syntax error(s) in admin/model attribute 'security_root'.");
        EXPECT_EQ(m[1].id, c.id) << c.rule;
        EXPECT_EQ(m[1].sev, 3);
        // Takes everything after the first quote of the message and drops the closing one, so a
        // token with quotes or line breaks of its own is compared whole.
        std::string tok = m[1].text.substr(m[1].text.find('\'') + 1);
        tok.pop_back();
        EXPECT_EQ(tok, c.token) << c.rule;
        EXPECT_EQ(m[2].id, EMI_NO_MEMORY);
        // The rule after the bad one loads, unless the bad one ran to the end.
        EXPECT_EQ(loaded().rules.size(), unterminated ? 0u : 1u) << c.rule;
    }
}

TEST_F(AcsTest, LoadEdgeCases) {
    // An unknown privilege keeps the rule with a set that matches nobody.
    ASSERT_EQ(secur({{"security_root", "*/PRIV_NOPE:*::no;"}}), 1);
    auto m = take_messages();
    ASSERT_EQ(ids(m), std::vector<int>{EMI_ACS_RULE_PRIV});
    EXPECT_EQ(m[0].sev, 2);
    EXPECT_EQ(m[0].text,
              "Unrecognized privilege 'PRIV_NOPE' in security rule: 'security_root'. Rule skipped!!");
    ASSERT_EQ(loaded().rules.size(), 1u);
    // Only the top bit is set, which stands for the unknown name.
    EXPECT_EQ(loaded().rules[0].agents[0].privs, 0x80000000u);
    // A lone carriage return ends the text; one before a newline does not.
    ASSERT_EQ(secur({{"security_root", "*/*:cv_create::no;\r*/*:cv_delete::no;"}}), 1);
    EXPECT_EQ(loaded().rules.size(), 1u);
    ASSERT_EQ(secur({{"security_root", "*/*:cv_create::no;\r\n*/*:cv_delete::no;"}}), 1);
    EXPECT_EQ(loaded().rules.size(), 2u);
    // A used table without an attribute: 7116 once; two tables using each other load.
    ASSERT_EQ(secur({{"security_root", "*/*:*::use t1;*/*:*::use t9;*/*:cv_create::use t9;"},
                     {"t1", "*/*:*::use security_root;"}}),
              1);
    m = take_messages();
    ASSERT_EQ(ids(m), std::vector<int>{EMI_ACS_NO_ATTR});
    EXPECT_EQ(m[0].sev, 1);
    // The root, t1 and t9. The missing t9 still takes a place, and its second use adds neither a
    // table nor a message.
    EXPECT_EQ(loaded().tables.size(), 3u);
    // No security_root at all: silent, no rules.
    ASSERT_EQ(secur({}), 1);
    EXPECT_TRUE(take_messages().empty());
    EXPECT_TRUE(loaded().rules.empty());
    // A table name too long for an attribute is refused.
    ASSERT_EQ(secur({{"security_root", "*/*:*::use " + std::string(40, 't') + ";"}}), 1);
    m = take_messages();
    // Only the newest message is checked; others may lie beneath it.
    EXPECT_EQ(m.back().id, EMI_ACS_RULE_TOO_LONG);
}

TEST_F(AcsTest, RuleIndexIsSortedAndTakesARulePerMatchingEntry) {
    // The second rule matches cv_create twice, by name and through "*", so it is listed twice.
    // Lower priorities come first whatever the order in the text, which gives 3, 3, 9.
    ASSERT_EQ(secur({{"security_root", "9:*/*:cv_create::no;3:*/*:cv_create,*::yes;"}}), 1);
    take_messages();
    const auto &list = loaded().index.at("security_root/cv_create");
    std::vector<int> prios;
    for (int i : list) prios.push_back(loaded().rules[i].priority);
    EXPECT_EQ(prios, (std::vector<int>{3, 3, 9}));
}

TEST_F(AcsTest, BadInputNeverCrashes) {
    std::map<std::string, std::string> attrs = {{"security_root", "*/*:*::use t0;"}};
    // Builds a chain from the root through t0, t1 and so on to t299, whose rule names a t300 that
    // has no attribute.
    for (int i = 0; i < 300; i++)
        attrs["t" + std::to_string(i)] = "*/*:*::use t" + std::to_string(i + 1) + ";";
    // Loading so long a chain returns 1; the refusal comes from the check below, which has to
    // follow it.
    ASSERT_EQ(secur(attrs), 1);
    take_messages();
    Acs_enable(1);
    // A chain deeper than the bound refuses with its message.
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 0);
    EXPECT_EQ(take_messages().back().id, EMI_ACS_USE_DEPTH);
    Acs_enable(0);
    // The explicit length of 3 keeps the zero byte inside the string; without it the text would be
    // just "a". For these inputs only the return value counts, so their messages are dropped
    // unread.
    const std::string junk[] = {std::string(2000, ';'),
                                std::string(50000, '\''),
                                "\"" + std::string(70000, 'q'),
                                std::string("a\0b", 3),
                                "\x7f\x7f:::",
                                std::string(3000, 'w') + ":*::yes;"};
    for (const std::string &j : junk) {
        EXPECT_EQ(secur({{"security_root", j}}), 1);
        take_messages();
    }
}

}  // namespace
