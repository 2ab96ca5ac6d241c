// The security check and the audit without an object: rule texts, session
// and arguments to decision, messages and audit; evaluation and audit
// methods run as script functions; a nested check.
#include "acs_support.h"

using namespace acstest;

namespace {

// One row is a full run of the check. The texts in attrs go through secur, which adds an empty
// role_definitions where the row gives none; user and privilege go to session with its default
// empty role, which is why the expected audit lines end in "as ." with nothing before the dot.
struct CheckCase {
    const char *what;
    std::map<std::string, std::string> attrs;
    const char *user;
    int privilege;
    const char *op;
    // The two lists are kept apart instead of paired so that a row can make their lengths differ:
    // two names with one value must give EMI_ACS_NAMES_VALUES.
    std::vector<std::string> names, values;
    int allowed;
    // Ids raised by the check alone, in order. Messages of the later audit calls are dropped and
    // not compared.
    std::vector<int> msgs;
    const char *last_text;  // text of the newest message, or nil
    const char *audit;      // stdout of the check and its audit with success TRUE
};

// Its bit is 0x8, so a session with privilege 8 matches a rule for it and one with 0x10 does not.
const char *const kWriter = "PRIVILEGE_TRADITIONAL_WRITER";

// The smaller priority number wins, and a rule reached through "use" adds its own priority to that
// of the "use" rule: 3 + 4 = 7 loses to the "no" at 6, so that row is refused. The audit word is
// settled by the same numbers but apart from the yes or no: "never" at 0 beats "always" at 1,
// while at equal numbers "always" beats "never". In the last row the rule at 0 has settled both,
// so the rule at 1 can change nothing and its method is not looked up.
TEST_F(AcsTest, CheckTable) {
    // A std::string, because the rule texts below are joined with + and two plain literals cannot
    // be. On the row for an unknown privilege: -2 has the top bit set, and 0x80000000 is also what
    // Acs_privilege_bit gives for an unknown name, so the row shows that this marker is not
    // matched against the session like a real privilege.
    const std::string W = kWriter;
    const CheckCase cases[] = {
        {"no security_root: yes, nothing audited", {}, "alice", 8, "cv_create", {}, {}, 1, {}, nullptr, ""},
        {"equal priorities: no wins with its message",
         {{"security_root", "5:*/" + W + ":cv_create::yes;5:*/" + W + ":cv_create::no:never:'five';"}},
         "alice",
         8,
         "cv_create",
         {},
         {},
         0,
         {EMI_ACS_NOT_ALLOWED},
         "Operation 'cv_create' not allowed:\nfive",
         ""},
        {"yes at 5 beats no at 6",
         {{"security_root", "6:*/*:cv_create::no;5:*/*:cv_create::yes;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         1,
         {},
         nullptr,
         ""},
        {"a used table's priority adds the rule's",
         {{"security_root", "3:*/*:cv_create::use t;6:*/*:cv_create::no;"}, {"t", "4:*/*:cv_create::yes;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         0,
         {EMI_ACS_NOT_ALLOWED},
         "Operation 'cv_create' not allowed:\nSecurity violation.",
         ""},
        {"use cycle",
         {{"security_root", "*/*:*::use a;"}, {"a", "*/*:*::use security_root;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         0,
         {EMI_ACS_RECURSIVE_USE},
         "Recursive 'use' detected in security table 'security_root'.",
         ""},
        {"a table used twice takes its first evaluation",
         {{"security_root", "1:*/*:cv_create::use t;2:*/*:cv_create::use t;"},
          {"t", "*/*:cv_create::no:never:'from t';"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         0,
         {EMI_ACS_NOT_ALLOWED},
         "Operation 'cv_create' not allowed:\nfrom t",
         ""},
        {"another user's agent does not match",
         {{"security_root", "bob/*:cv_create::no;"}},
         "alice",
         8,
         "cv_create",
         {},
         {},
         1,
         {},
         nullptr,
         ""},
        {"the privilege must share a bit",
         {{"security_root", "*/" + W + ":cv_create::no;"}},
         "alice",
         0x10,
         "cv_create",
         {},
         {},
         1,
         {},
         nullptr,
         ""},
        {"an unknown privilege matches nobody",
         {{"security_root", "*/NOPE:cv_create::no;"}},
         "alice",
         -2,
         "cv_create",
         {},
         {},
         1,
         {},
         nullptr,
         ""},
        {"conditions on passed arguments",
         {{"security_root", "*/*:attr_value:attribute=secret:no:never:'no secrets';"}},
         "alice",
         0,
         "attr_value",
         {"attribute"},
         {"secret"},
         0,
         {EMI_ACS_NOT_ALLOWED},
         "Operation 'attr_value' not allowed:\nno secrets",
         ""},
        {"a condition without its argument fails",
         {{"security_root", "*/*:attr_value:attribute=secret:no;"}},
         "alice",
         0,
         "attr_value",
         {},
         {},
         1,
         {},
         nullptr,
         ""},
        {"to_cv_fullname compares the passed value's parts",
         {{"security_root", "*/*:cv_relate:to_cv_fullname=IDS/*/prog:no;"}},
         "alice",
         0,
         "cv_relate",
         {"to_cv_fullname"},
         {"IDS/file/prog/1"},
         0,
         {EMI_ACS_NOT_ALLOWED},
         nullptr,
         ""},
        {"to_cv_fullname of another name passes",
         {{"security_root", "*/*:cv_relate:to_cv_fullname=IDS/*/prog:no;"}},
         "alice",
         0,
         "cv_relate",
         {"to_cv_fullname"},
         {"IDS/file/other/1"},
         1,
         {},
         nullptr,
         ""},
        {"an argument outside the table",
         {{"security_root", "*/*:*::yes;"}},
         "alice",
         0,
         "cv_create",
         {"colour"},
         {"red"},
         0,
         {EMI_ACS_BAD_ARG},
         "Invalid argument in security check:  'colour'",
         ""},
        {"names and values of different lengths",
         {{"security_root", "*/*:*::yes;"}},
         "alice",
         0,
         "cv_create",
         {"name", "version"},
         {"x"},
         0,
         {EMI_ACS_NAMES_VALUES},
         nullptr,
         ""},
        {"an unknown operation",
         {{"security_root", "*/*:*::yes;"}},
         "alice",
         0,
         "cv_fly",
         {},
         {},
         0,
         {EMI_ACS_UNKNOWN_OPER},
         nullptr,
         ""},
        {"the root user takes any role",
         {{"security_root", "*/*:*::no;"}},
         "zem_root",
         0,
         "set_role",
         {"role"},
         {"boss"},
         1,
         {},
         nullptr,
         ""},
        {"the root user needs the rules without 0x2000",
         {{"security_root", "*/*:*::no;"}},
         "zem_root",
         0x8,
         "cv_create",
         {},
         {},
         0,
         {EMI_ACS_NOT_ALLOWED},
         nullptr,
         ""},
        {"the root user with 0x2000 passes",
         {{"security_root", "*/*:*::no;"}},
         "zem_root",
         0x2000,
         "cv_create",
         {},
         {},
         1,
         {},
         nullptr,
         ""},
        {"0x2000 alone is not the root user",
         {{"security_root", "*/*:*::no;"}},
         "alice",
         0x2000,
         "cv_create",
         {},
         {},
         0,
         {EMI_ACS_NOT_ALLOWED},
         nullptr,
         ""},
        {"ifno refused audits at once",
         {{"security_root", "*/*:cv_create::no:ifno;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         0,
         {EMI_ACS_NOT_ALLOWED},
         nullptr,
         "AUDIT:  cv_create attempt failed by alice as .\n"},
        {"ifyes allowed audits with the caller",
         {{"security_root", "*/*:cv_create::yes:ifyes;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         1,
         {},
         nullptr,
         "AUDIT:  cv_create succeeded by alice as .\n"},
        {"ifyes refused is not audited",
         {{"security_root", "*/*:cv_create::no:ifyes;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         0,
         {EMI_ACS_NOT_ALLOWED},
         nullptr,
         ""},
        {"ifyes meeting ifno at one priority makes always",
         {{"security_root", "*/*:cv_create::yes:ifyes;*/*:cv_create::maybe:ifno;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         1,
         {},
         nullptr,
         "AUDIT:  cv_create succeeded by alice as .\n"},
        {"always beats never at one priority",
         {{"security_root", "*/*:cv_create::yes:always;*/*:cv_create::yes:never;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         1,
         {},
         nullptr,
         "AUDIT:  cv_create succeeded by alice as .\n"},
        {"never below always wins",
         {{"security_root", "1:*/*:cv_create::yes:always;0:*/*:cv_create::yes:never;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         1,
         {},
         nullptr,
         ""},
        {"a rule past both priorities stops the walk",
         {{"security_root", "0:*/*:cv_create::no:never;1:*/*:cv_create::eval rettrue;"}},
         "alice",
         0,
         "cv_create",
         {},
         {},
         0,
         {EMI_ACS_NOT_ALLOWED},
         nullptr,
         ""},
    };
    // The rows share one fixture, so each one loads its own rules, sets its own session and
    // switches checking off again at its end. The expectations inside do not stop the loop, so one
    // run shows the failures of several rows, but a failed load ends the test.
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(secur(c.attrs), 1);
        // Drops whatever the load reported, so that m below holds the check's messages only.
        take_messages();
        session(c.user, c.privilege);
        // Checking is off after the fixture's reset, and while it is off the check allows
        // everything, so the rows with a refusal would fail without this.
        Acs_enable(1);
        // The check gets no counts, only arrays ended by a null pointer. Two names and one value
        // become {name, version, null} and {x, null}, from which the difference in length can be
        // seen. The pointers lead into the strings of the row, which outlive the calls.
        std::vector<char *> n, v;
        for (const std::string &s : c.names) n.push_back(const_cast<char *>(s.c_str()));
        for (const std::string &s : c.values) v.push_back(const_cast<char *>(s.c_str()));
        n.push_back(nullptr);
        v.push_back(nullptr);
        int runs = g_method_runs;
        // The capture spans both the check and the audit, since a line can come from either: a
        // refusal under "ifno" prints during the check itself, while an allowed operation prints
        // once its caller reports the outcome through Acs_audit.
        testing::internal::CaptureStdout();
        EXPECT_EQ(Acs_chk_secur(c.op, 0, n.data(), v.data()), c.allowed);
        auto m = take_messages();
        // Only an allowed operation would be carried out by its caller, so only then is an outcome
        // reported. A refused row has to produce its audit line without this call.
        if (c.allowed) {
            EXPECT_EQ(Acs_audit(c.op, 0, n.data(), v.data(), 1), 1);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.audit);
        EXPECT_EQ(ids(m), c.msgs);
        // The test for an empty list is needed because the comparison of ids above does not end
        // the test when messages are missing, and back() on an empty vector is undefined.
        if (c.last_text && !m.empty()) {
            EXPECT_EQ(m.back().text, c.last_text);
        }
        // The word "stops" in a row's title selects this comparison, so keep it when the row is
        // renamed. At present one row has it.
        if (std::string(c.what).find("stops") != std::string::npos) {
            EXPECT_EQ(g_method_runs, runs);
        }
        // The audit is consumed: a second one does nothing.
        testing::internal::CaptureStdout();
        // For a refused row this is the first Acs_audit call, and it must print nothing either. It
        // still answers 1, even after a bad argument or lists of different lengths; the one
        // exception is the unknown operation, which the audit refuses with 0 as well.
        EXPECT_EQ(Acs_audit(c.op, 0, n.data(), v.data(), 1),
                  c.msgs == std::vector<int>{EMI_ACS_UNKNOWN_OPER} ? 0 : 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        take_messages();
        // Puts the switch back to the state the first row started from, before the next row loads
        // its rules.
        Acs_enable(0);
    }
}

// The rule would refuse and audit every operation, so an answer of 1 with no output can only come
// from the switch. The test never calls Acs_enable and relies on the reset having left checking
// off.
TEST_F(AcsTest, CheckingOffAllowsEverythingAndAuditsNothing) {
    ASSERT_EQ(secur({{"security_root", "*/*:*::no:always;"}}), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 1);
    // The operation's name is not looked up either: with checking on, an unknown one is refused
    // with EMI_ACS_UNKNOWN_OPER.
    EXPECT_EQ(Acs_chk_secur("no_such_operation", 0, nullptr, nullptr), 1);
    EXPECT_EQ(Acs_audit("cv_create", 0, nullptr, nullptr, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(take_messages().empty());
}

// Having no rules loaded differs from having loaded an administration object without
// security_root: the first refuses here, the second allows, as the first row of CheckTable shows.
TEST_F(AcsTest, NoRulesLoadedRefuses) {
    Acs_enable(1);
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_NO_RULES});
    // Loading the status tables drops the rules.
    ASSERT_EQ(secur({{"security_root", "*/*:*::yes;"}}), 1);
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 1);
    ASSERT_EQ(Acs_init_access(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0), 1);
    // Checking is still on although Acs_enable was called just once at the top. Neither kind of
    // load touches the switch, so dropping the rules ends in refusal and not in free access.
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_NO_RULES});
}

// An unset active privilege stands for the session role's privileges.
TEST_F(AcsTest, UnsetActivePrivilegeTakesTheRoles) {
    // The rule names the same privilege that the role "writer" carries, so the decision depends on
    // whether the role's set of 0x8 reaches the check.
    ASSERT_EQ(secur({{"role_definitions", "writer = PRIVILEGE_TRADITIONAL_WRITER\n"},
                     {"security_root", "*/PRIVILEGE_TRADITIONAL_WRITER:cv_create::no;"}}),
              1);
    Acs_enable(1);
    // With -1 the set comes from the lookup that session installs, which asks the role table:
    // "writer" gives 0x8 and meets the rule. "reader" below has no line in the table and gives 0,
    // so no rule applies and the operation is allowed.
    session("alice", -1, "writer");
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 0);
    session("alice", -1, "reader");
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 1);
    take_messages();
}

// A rule names a method attribute, g_methods maps that to a function of the script module, and the
// function's result becomes the decision. Integer 1 and TRUE allow. The integers 2 and 3, FALSE
// and a string refuse with the usual message, while 6 refuses without one.
TEST_F(AcsTest, EvaluationMethodAnswers) {
    // "merr" makes the lookup itself fail, and "mfail" names a function that the script module
    // does not have. "absent" is left out of the map on purpose, which adds EMI_ACS_NO_EVAL_ATTR
    // ahead of the refusal.
    g_methods = {{"m1", "ret1"},   {"m2", "ret2"},     {"m6", "ret6"},
                 {"m3", "ret3"},   {"mt", "rettrue"},  {"mf", "retfalse"},
                 {"ms", "retstr"}, {"merr", "!error"}, {"mfail", "nosuch"}};
    const struct {
        const char *method;
        int allowed;
        std::vector<int> msgs;
    } cases[] = {
        {"m1", 1, {}},
        {"m2", 0, {EMI_ACS_NOT_ALLOWED}},
        {"m6", 0, {}},
        {"m3", 0, {EMI_ACS_NOT_ALLOWED}},
        {"mt", 1, {}},
        {"mf", 0, {EMI_ACS_NOT_ALLOWED}},
        {"ms", 0, {EMI_ACS_NOT_ALLOWED}},
        {"merr", 0, {EMI_ACS_NOT_ALLOWED}},
        {"absent", 0, {EMI_ACS_NO_EVAL_ATTR, EMI_ACS_NOT_ALLOWED}},
    };
    for (auto &c : cases) {
        ASSERT_EQ(secur({{"security_root", std::string("*/*:cv_create::eval ") + c.method + ";"}}), 1);
        Acs_enable(1);
        // The counter runs on through the cases, so the difference is compared and not the total.
        int runs = g_method_runs;
        EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), c.allowed) << c.method;
        EXPECT_EQ(ids(take_messages()), c.msgs) << c.method;
        // One run is expected for names that begin with "m", except "merr", because
        // test_admin_method returns for a failed or absent lookup before it counts. "absent"
        // begins with another letter and so expects 0.
        EXPECT_EQ(g_method_runs - runs, c.method[0] == 'm' && strcmp(c.method, "merr") ? 1 : 0) << c.method;
        Acs_enable(0);
    }
    // A method that fails to run refuses too.
    ASSERT_EQ(secur({{"security_root", "*/*:cv_create::eval mfail;"}}), 1);
    Acs_enable(1);
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 0);
    // Only the newest message is compared, so the case does not depend on what a failed run
    // reports before the refusal. That is why it stands outside the table.
    EXPECT_EQ(take_messages().back().id, EMI_ACS_NOT_ALLOWED);
}

// When the administration object has a method "audit", its answer replaces the built-in audit
// line. Only a boolean TRUE counts as success: the integer 1 of "audint" gives 0 here, although
// the same value allows an operation when an evaluation method returns it.
TEST_F(AcsTest, AuditMethodDecidesTheAudit) {
    const struct {
        const char *fn;
        int result;
    } cases[] = {{"audtrue", 1}, {"audfalse", 0}, {"audint", 0}, {"!error", 0}, {"nosuch", 0}};
    for (auto &c : cases) {
        g_methods = {{"audit", c.fn}};
        ASSERT_EQ(secur({{"security_root", "*/*:cv_delete::yes:always;"}}), 1);
        Acs_enable(1);
        testing::internal::CaptureStdout();
        // The check must allow and leave an "always" audit pending, or the next call would have
        // nothing to hand to the method.
        ASSERT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr), 1);
        EXPECT_EQ(Acs_audit("cv_delete", 0, nullptr, nullptr, 1), c.result) << c.fn;
        // No line is printed even when the method is missing from the module or its lookup fails,
        // so there is no falling back to the built-in text.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.fn;
        take_messages();
        Acs_enable(0);
    }
}

// An evaluation method that makes a check of its own leaves the outer
// decision and audit as they were.
TEST_F(AcsTest, NestedCheckLeavesOuterDecisionAndAudit) {
    // The outer check of cv_create runs "nested", which calls the check again for cv_delete with
    // the same names and values, ignores the refusal and returns TRUE. Any state the inner check
    // left behind would show up in the outer decision or in the outer audit.
    g_methods = {{"nest", "nested"}};
    ASSERT_EQ(secur({{"security_root", "*/*:cv_create::eval nest:always;*/*:cv_delete::no:ifno:'inner';"}}),
              1);
    Acs_enable(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 1);
    std::string inner = testing::internal::GetCapturedStdout();
    // Only the inner line appears at this point: "ifno" prints as soon as the refusal is made,
    // while the outer "always" waits for its caller.
    EXPECT_EQ(inner, "AUDIT:  cv_delete attempt failed by alice as .\n");
    auto m = take_messages();
    ASSERT_EQ(ids(m), std::vector<int>{EMI_ACS_NOT_ALLOWED});
    EXPECT_EQ(m[0].text, "Operation 'cv_delete' not allowed:\ninner");
    testing::internal::CaptureStdout();
    // The outer audit is still pending although the inner check decided and audited an operation
    // of its own in between.
    EXPECT_EQ(Acs_audit("cv_create", 0, nullptr, nullptr, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIT:  cv_create succeeded by alice as .\n");
}

}  // namespace
