// The acs module (its rows and types are in the row-table test): handlers and workers, counts beside arrays,
// and policy changes refused inside a request without the administrator
// privilege.
#include "acs_support.h"
#include "rfcsrv.h"
#include "support/ccall_row.h"

using namespace acstest;

namespace {

using Call = testsupport::CcallRow;

// Each call goes through the module's row. The result of run says whether the call was accepted,
// and res or text() holds what the worker answered, so the two are tested apart.
TEST_F(AcsTest, HandlersCallTheirWorkers) {
    char *names[] = {(char *)"open", (char *)"done", nullptr};
    int codes[] = {0x8f, 0x91, 0};
    char *tn[] = {(char *)"finish", nullptr};
    int from[] = {0x8f, 0}, to[] = {0x91, 0};
    Call init;
    // Both counts leave out the terminator: two statuses and one transition, from 0x8f to 0x91.
    init.sa(names).ia(codes).i(2).sa(tn).ia(from).ia(to).i(1);
    ASSERT_EQ(init.run("acs:Acs_init_access"), 1);
    EXPECT_EQ(init.res.value, 1);
    Call name;
    name.i(0x91);
    ASSERT_EQ(name.run("acs:Acs_int_to_status"), 1);
    EXPECT_STREQ(name.text(), "done");
    Call hex;
    // A code without a name comes back as hexadecimal text of at least four digits, so 7 gives
    // "0x0007". Zero, tried next, gives an empty text instead.
    hex.i(0x7);
    ASSERT_EQ(hex.run("acs:Acs_int_to_status"), 1);
    EXPECT_STREQ(hex.text(), "0x0007");
    Call zero;
    zero.i(0);
    ASSERT_EQ(zero.run("acs:Acs_int_to_status"), 1);
    EXPECT_STREQ(zero.text(), "");
    Call code;
    code.s("open");
    ASSERT_EQ(code.run("acs:Acs_status_to_int"), 1);
    EXPECT_EQ(code.res.value, 0x8f);
    // The tokenizer: a get with an argument reads nothing.
    Call ti;
    ti.s("a b");
    ASSERT_EQ(ti.run("acs:Acs_token_init"), 1);
    Call bad;
    bad.i(1);
    // The row takes no argument, so the call is turned away before the worker runs. The get that
    // follows must therefore still find the first token, "a".
    EXPECT_EQ(bad.run("acs:Acs_token_get"), 0);
    take_messages();
    Call tg;
    ASSERT_EQ(tg.run("acs:Acs_token_get"), 1);
    EXPECT_EQ(tg.res.value, 1);
    Call tt;
    ASSERT_EQ(tt.run("acs:Acs_token_text"), 1);
    EXPECT_STREQ(tt.text(), "a");
    Call tc;
    EXPECT_EQ(tc.run("acs:Acs_token_cleanup"), 1);
    // Roles through the module.
    g_attrs = {{"role_definitions", "dev = PRIVILEGE_TRADITIONAL_WRITER\n"}};
    Call is;
    is.i(110);
    testing::internal::CaptureStdout();
    ASSERT_EQ(is.run("acs:Acs_init_secur"), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(is.res.value, 1);
    Call pr;
    pr.s("dev");
    ASSERT_EQ(pr.run("acs:Acs_get_privileges_by_role"), 1);
    // Shows that the roles were parsed by the load made through the module: the one privilege
    // named for "dev" is 0x8.
    EXPECT_EQ(pr.res.value, 8);
    take_messages();
}

// The arrays hold two statuses and no transitions, so only 2 and 0 would fit. The cases are one
// status too many, one too few, a transition that is not there, and a negative count. The call
// itself succeeds each time, and the worker answers 0 with one message.
TEST_F(AcsTest, CountsMustMatchTheirArrays) {
    char *names[] = {(char *)"open", (char *)"done", nullptr};
    int codes[] = {0x8f, 0x91, 0};
    char *tn[] = {nullptr};
    int none[] = {0};
    const struct { int scount, tcount; } cases[] = {{3, 0}, {1, 0}, {2, 1}, {-1, 0}};
    for (auto &c : cases) {
        Call init;
        init.sa(names).ia(codes).i(c.scount).sa(tn).ia(none).ia(none).i(c.tcount);
        ASSERT_EQ(init.run("acs:Acs_init_access"), 1);
        EXPECT_EQ(init.res.value, 0) << c.scount << "/" << c.tcount;
        EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_COUNT_MISMATCH});
    }
    EXPECT_EQ(Acs_status_to_int("open"), -1);  // nothing was loaded
}

// A request handler that switches checking off through the module.
int g_enable_rc = -1;
// Runs inside the request, where a failed expectation about the switch would be far from its case,
// so the call's result is handed out through g_enable_rc and compared by the test.
int disable_in_request(MTXID, char *, int, char **, int *) {
    Call c;
    c.i(0);
    g_enable_rc = c.run("acs:Acs_enable");
    return 1;
}

// The same call is made with three privileges. 0 and 0x8 leave checking on and give one message,
// while 0x2000 switches it off without any.
TEST_F(AcsTest, PolicyChangesInsideARequestNeedTheAdministrator) {
    RFC_REQHANDLER saved = Rfc_get_request_handler();
    Rfc_set_request_handler(disable_in_request);
    Acs_enable(1);
    const struct {
        int privilege;
        int enabled_after;
        std::vector<int> msgs;
    } cases[] = {{0, 1, {EMI_ACS_POLICY_IN_REQUEST}}, {0x8, 1, {EMI_ACS_POLICY_IN_REQUEST}}, {0x2000, 0, {}}};
    for (auto &c : cases) {
        // Needed in every round, since a case with 0x2000 leaves checking off.
        Acs_enable(1);
        session("alice", c.privilege);
        char body[] = "x";
        char *result = nullptr;
        int len = 0;
        EXPECT_EQ(rfc_call_local(mtx, body, 1, &result, &len), 1);
        EXPECT_EQ(g_enable_rc, 1);  // the call itself succeeds; the change does not happen
        EXPECT_EQ(Acs_enabled(), c.enabled_after) << c.privilege;
        EXPECT_EQ(ids(take_messages()), c.msgs) << c.privilege;
    }
    // Outside a request the library's start-up code may change the policy.
    session("alice", 0);
    // The privilege is 0, which was refused above, so what makes the difference is being outside a
    // request.
    Acs_enable(0);
    EXPECT_EQ(Acs_enabled(), 0);
    Rfc_set_request_handler(saved);
    // The other policy calls refuse the same way.
    Rfc_set_request_handler([](MTXID, char *, int, char **, int *) {
        // Expectations that do not return are used here because the handler returns an int, and
        // the ASSERT forms only compile in a function returning void.
        EXPECT_EQ(Acs_init_access(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_EQ(Acs_init_secur(110), 0);
        Call c;
        c.s("writer");
        c.run("rfc:Irfc_set_perm_role");
        return 1;
    });
    // Gives the role a known value from outside the request, so that the comparison afterwards
    // shows the refused change left it alone. The result of the role call itself is not tested,
    // only its effect and its message.
    Rfc_set_role("before");
    char body[] = "x";
    char *result = nullptr;
    int len = 0;
    EXPECT_EQ(rfc_call_local(mtx, body, 1, &result, &len), 1);
    EXPECT_STREQ(Rfc_get_role(), "before");
    EXPECT_EQ(ids(take_messages()), (std::vector<int>{EMI_ACS_POLICY_IN_REQUEST, EMI_ACS_POLICY_IN_REQUEST,
                                                      EMI_ACS_POLICY_IN_REQUEST}));
    // The handler is shared by the whole process, so leaving this one in place would affect later
    // tests.
    Rfc_set_request_handler(saved);
}

}  // namespace
