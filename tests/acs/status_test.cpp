// Status codes on a repository: the access-right check with its messages,
// transitions, the static rule, the stored change and the legal next states.
#include "acs_support.h"
#include "dbcv.h"

using namespace acstest;

namespace {

// What test_members hands out. It is global because the members point is a plain function with no
// context of its own; a test fills it before asking for a project's transition.
std::vector<CVID> g_members;
// Ignores the project asked for and gives every caller the same list.
int test_members(CVID, std::vector<CVID> *out) {
    *out = g_members;
    return 1;
}

// A repository with a small status table, a members point and one model in a static state. Objects
// are written straight to the data base, so a test can start from a code that no transition leads
// to.
class AcsStatus : public dbitest::CvRepoTest {
protected:
    CVID model = 0;
    void SetUp() override {
        dbitest::CvRepoTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before going on.
        if (HasFatalFailure()) return;
        reset_all();
        // Zeroed first, so the points that are not set here stay empty.
        ACS_POINTS p = {};
        p.members = test_members;
        acs_set_points(&p);
        g_members.clear();
        char *names[] = {(char *)"new",   (char *)"ro",   (char *)"priv", (char *)"static",
                         (char *)"loose", (char *)"open", (char *)"new",  nullptr};
        // Names and codes pair up by position. "new" stands twice, as 0x83 and as 0x7.
        int codes[] = {0x83, 0x1, 0x21, 0x91, 0x81, 0x8f, 0x7, 0};
        char *tnames[] = {(char *)"t1", (char *)"t2", (char *)"t3", (char *)"t4", (char *)"t5", nullptr};
        // Row i allows the move from[i] to to[i]: open to static, open to new, open to the
        // nameless 0x999, new to open, and loose to static.
        int from[] = {0x8f, 0x8f, 0x8f, 0x83, 0x81, 0};
        int to[] = {0x91, 0x83, 0x999, 0x8f, 0x91, 0};
        ASSERT_EQ(Acs_init_access(names, codes, 7, tnames, from, to, 5), 1);
        model = make("model", 0x91, "zem_root", 0, 0);
    }
    void TearDown() override {
        acs_test_reset();
        dbitest::CvRepoTest::TearDown();
    }
    // Stores an object version without passing any status check. The status column gets the code
    // in decimal unless status_text replaces it, which lets a test store a text that is no code.
    CVID make(const char *name, int code, const char *owner, CVID of_model, int is_asm = 0,
              const char *status_text = nullptr) {
        char s[] = "IDS", t[] = "file", n[64], v[] = "1";
        snprintf(n, sizeof n, "%s", name);
        std::string st = status_text ? status_text : std::to_string(code);
        int level = dbt_start();
        // The argument after is_asm is 1 only for an object with neither a model nor is_asm, as
        // for "model" and "lm".
        CVID id = dbcv_create(s, t, n, v, owner, st.c_str(), 1000, is_asm,
                              of_model == 0 && is_asm == 0 ? 1 : 0, 0, 402, of_model, nullptr);
        EXPECT_EQ(dbt_commit(level), 1);
        EXPECT_NE(id, 0u);
        return id;
    }
};

TEST_P(AcsStatus, AccessRightTable) {
    // A right is granted if its bit is in the status code; each missing one gives a message,
    // lowest bit first. Code 0x1 asked for 0x6 lacks 0x2, write, and 0x4, bind. A private code,
    // 0x21, grants its owner more, but an empty owner and an empty user do not count as a match.
    // Privilege 0x2000 passes, while all the bits below it, 0x1fff, do not. The empty name for
    // 0x100 means that its text is not compared.
    const struct {
        int code, rights, privilege;
        const char *owner, *user;
        int allowed;
        std::vector<std::string> rights_missing;
    } cases[] = {
        {0x83, 0x3, 0, "alice", "alice", 1, {}},
        {0x1, 0x6, 0, "alice", "alice", 0, {"write", "bind"}},
        {0x21, 0xe, 0, "alice", "alice", 1, {}},
        {0x21, 0x2, 0, "bob", "alice", 0, {"write"}},
        {0x21, 0x2, 0, "", "", 0, {"write"}},
        {0x1, 0xfe, 0x2000, "bob", "alice", 1, {}},
        {0x1,
         0xfe,
         0x1fff,
         "bob",
         "alice",
         0,
         {"write", "bind", "derive", "static", "private", "eval", "default"}},
        {0x1, 0x100, 0, "bob", "alice", 0, {""}},
    };
    Acs_enable(1);
    int k = 0;
    for (auto &c : cases) {
        CVID id = make(("obj" + std::to_string(k++)).c_str(), c.code, c.owner, model);
        session(c.user, c.privilege);
        EXPECT_EQ(Acs_chk_access(id, c.rights), c.allowed) << k;
        auto m = take_messages();
        ASSERT_EQ(m.size(), c.rights_missing.size()) << k;
        // k was already raised when the object was named, hence k - 1; the k printed on a failure
        // is therefore one above the object's number.
        std::string name = std::string("obj") + std::to_string(k - 1) + ",1:file:IDS";
        for (size_t i = 0; i < m.size(); i++) {
            EXPECT_EQ(m[i].id, EMI_ACS_NO_ACCESS);
            EXPECT_EQ(m[i].sev, 2);
            if (!c.rights_missing[i].empty()) {
                EXPECT_EQ(m[i].text,
                          "Don't have '" + c.rights_missing[i] + "' access to object version: " + name + ".");
            }
        }
    }
    // Object 0 and checking off allow.
    EXPECT_EQ(Acs_chk_access(0, 0xff), 1);
    CVID ro = make("ro", 0x1, "bob", model);
    Acs_enable(0);
    EXPECT_EQ(Acs_chk_access(ro, 0xff), 1);
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(AcsStatus, NamesAndCodes) {
    EXPECT_STREQ(Acs_int_to_status(0), "");
    EXPECT_STREQ(Acs_int_to_status(0x83), "new");
    // A code without a name is shown in hex, padded to four digits and longer when needed.
    EXPECT_STREQ(Acs_int_to_status(0x63), "0x0063");
    EXPECT_STREQ(Acs_int_to_status(0x12345), "0x12345");
    EXPECT_EQ(Acs_status_to_int("new"), 0x83);  // the first of two rows
    EXPECT_EQ(Acs_status_to_int("bogus"), -1);
    EXPECT_EQ(Acs_cv_status_code(0), -1);
    // Object 0 has the code -1, which is 0xFFFFFFFF when printed as hex.
    EXPECT_STREQ(Acs_cv_status_name(0), "0xFFFFFFFF");
    CVID id = make("x", 0x8f, "alice", model);
    EXPECT_STREQ(Acs_cv_status_name(id), "open");
    // A status column that is not a code fails whatever needs it.
    CVID bad = make("bad", 0, "alice", model, 0, "12abc");
    // The leading digits of "12abc" are not enough; the whole text must be a number.
    EXPECT_EQ(Acs_cv_status_code(bad), -1);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_BAD_STATUS_TEXT});
    Acs_enable(1);
    EXPECT_EQ(Acs_chk_access(bad, 1), 0);
    EXPECT_EQ(Acs_chk_tran(bad, "new"), 0);
    take_messages();
}

TEST_P(AcsStatus, BitThirtyOneIsRefusedBeforeAnythingChanges) {
    char *names[] = {(char *)"neg", nullptr};
    int codes[] = {-5, 0};
    // As a 32-bit value, -5 has bit 31 set. The table from SetUp must survive the refusal, so
    // "new" is still known afterwards.
    EXPECT_EQ(Acs_init_access(names, codes, 1, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_CODE_OUT_OF_RANGE});
    EXPECT_EQ(Acs_status_to_int("new"), 0x83);
}

TEST_P(AcsStatus, Transitions) {
    // 225 has neither a name nor a transition row, yet both moves from it are legal. Staying in
    // the same state is no exception to the table: the only row from 0x83 leads to 0x8f, so "new"
    // to "new" fails.
    const struct {
        int from;
        const char *to;
        int legal;
        std::vector<int> msgs;
        const char *text;
    } cases[] = {
        {225, "ro", 1, {}, nullptr},
        {225, "loose", 1, {}, nullptr},
        {0x8f, "new", 1, {}, nullptr},
        {0x83, "new", 0, {EMI_ACS_BAD_TRANSITION}, "Invalid state transition:  'new' -> 'new'."},
        {0x63, "new", 0, {EMI_ACS_BAD_TRANSITION}, "Invalid state transition:  '0x0063' -> 'new'."},
        {0x8f, "bogus", 0, {EMI_ACS_UNKNOWN_STATUS}, "Unrecognized status name:  'bogus'"},
    };
    int k = 0;
    for (auto &c : cases) {
        CVID id = make(("t" + std::to_string(k++)).c_str(), c.from, "alice", model);
        EXPECT_EQ(Acs_chk_tran(id, c.to), c.legal) << k;
        auto m = take_messages();
        EXPECT_EQ(ids(m), c.msgs) << k;
        if (c.text && !m.empty()) {
            EXPECT_EQ(m[0].text, c.text);
        }
    }
    // The administrator privilege does not pass the transition table.
    session("alice", 0x2000);
    CVID id = make("adm", 0x83, "alice", model);
    EXPECT_EQ(Acs_chk_tran(id, "new"), 0);
    take_messages();
}

TEST_P(AcsStatus, StaticRule) {
    CVID loose_model = make("lm", 0x81, "zem_root", 0);
    CVID a = make("a", 0x8f, "alice", loose_model);
    // The table allows open to static, so the refusal can only come from the model, whose code
    // 0x81 lacks the static bit 0x10.
    EXPECT_EQ(Acs_chk_tran(a, "static"), 0);
    auto m = take_messages();
    ASSERT_EQ(ids(m), std::vector<int>{EMI_ACS_STATIC_MODEL});
    EXPECT_EQ(m[0].text,
              "Cannot promote an object version to a static state if its model is in a non-static state.");
    // The administrator skips the model part.
    session("alice", 0x2000);
    EXPECT_EQ(Acs_chk_tran(a, "static"), 1);
    session("alice", 0);
    // A model in a static state passes; no model fails without a message.
    CVID b = make("b", 0x8f, "alice", model);
    EXPECT_EQ(Acs_chk_tran(b, "static"), 1);
    // A project: members other than itself must be static, administrators included.
    CVID proj = make("proj", 0x8f, "alice", model, 1);
    CVID good = make("good", 0x91, "alice", model);
    CVID bad = make("bad", 0x81, "alice", model);
    // The list holds the project itself, still open at 0x8f, and the check passes all the same.
    g_members = {proj, good};
    EXPECT_EQ(Acs_chk_tran(proj, "static"), 1);
    g_members = {proj, good, bad};
    session("alice", 0x2000);
    EXPECT_EQ(Acs_chk_tran(proj, "static"), 0);
    m = take_messages();
    ASSERT_EQ(ids(m), std::vector<int>{EMI_ACS_STATIC_MEMBERS});
    EXPECT_EQ(m[0].text, "Unable to make project static due to non-static members.");
    // Without the members point the project cannot become static.
    acs_test_reset();
    install_test_points();
    char *names[] = {(char *)"open", (char *)"static", nullptr};
    int codes[] = {0x8f, 0x91, 0};
    char *tn[] = {(char *)"t", nullptr};
    int from[] = {0x8f, 0}, to[] = {0x91, 0};
    ASSERT_EQ(Acs_init_access(names, codes, 2, tn, from, to, 1), 1);
    EXPECT_EQ(Acs_chk_tran(proj, "static"), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_NOT_AVAILABLE});
}

TEST_P(AcsStatus, StoredChangeAndLegalStates) {
    CVID id = make("s", 0x8f, "alice", model);
    // This context is handed to both list calls and stays open until the last list has been read.
    MTXID m = MTX_OPEN();
    char **next = Acs_legal_states(id, m);
    ASSERT_NE(next, nullptr);
    std::vector<std::string> got;
    for (char **p = next; *p; p++) got.push_back(*p);
    // Names come in the order of the transition rows, and the list ends with a null pointer.
    EXPECT_EQ(got, (std::vector<std::string>{"static", "new"}));  // 0x999 has no name
    EXPECT_EQ(Acs_cv_status_code(id), 0x8f);
    ASSERT_EQ(Acs_set_status(id, "new"), 1);
    // The column holds the code as decimal text: 0x83 is 131.
    EXPECT_STREQ(dbcv_status(id), "131");
    EXPECT_EQ(Acs_cv_status_code(id), 0x83);
    // An illegal change leaves the stored status.
    EXPECT_EQ(Acs_set_status(id, "ro"), 0);
    take_messages();
    EXPECT_STREQ(dbcv_status(id), "131");
    // Neither the change that was stored nor the refused one may leave a transaction open.
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ(Acs_set_status(0, "new"), 0);
    // 225 lists only rows that start at it.
    CVID fresh = make("f", 225, "alice", model);
    next = Acs_legal_states(fresh, m);
    ASSERT_NE(next, nullptr);
    // The result is an empty list, not a null pointer, even though moves from 225 are legal when
    // checked.
    EXPECT_EQ(next[0], nullptr);
    mtx_close(m);
}

// The parameter is the backend, and these tests run on sqlite alone.
INSTANTIATE_TEST_SUITE_P(Db, AcsStatus, ::testing::Values(testsupport::SqlcBackend::sqlite),
                         testsupport::sqlc_param_name);

}  // namespace
