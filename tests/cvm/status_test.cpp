// Status changes of object versions on a seeded repository on both
// backends: the transition table and the static rule, events through the
// repevent recorder, audit lines, modify times and rows read back.
#include "cvm/cvm_fixture.h"
#include "dbre.h"

using namespace cvmtest;
using testsupport::ev;
using testsupport::take_events;

namespace {

// Changes the status of freshly seeded object versions, by Cvm_set_status or by writing the
// built-in attribute status, and checks what was stored and what was reported. Callers pass a
// status by name, such as "work", while the row holds the code, such as S_WORK, as text. The
// fixture adds nothing to CvmTest, so each test seeds its own rows, with modify time 1000, and
// drains their events where it compares events afterwards.
class CvmStatus : public CvmTest {};

TEST_P(CvmStatus, TransitionTableAndStaticRule) {
    // work_model and member are both in the non-static status S_WORK, so each breaks the static
    // rule from its own side: as the model above an object and as a member below it.
    CVID work_model = row("model", "wm", 4, 100, S_WORK, 1, 1);
    CVID member = row("file", "member", 1, 100, S_WORK);
    struct Case {
        const char *what;
        int from;
        const char *to;
        int is_asm;
        CVID model;
        std::vector<CVID> members;
        int rc;
        std::vector<int> msgs;
        int stored;  // the status code afterwards
    };
    const Case cases[] = {
        {"same status: nothing to do", S_NEW, "new", 0, 100, {}, 1, {}, S_NEW},
        {"listed transition", S_NEW, "work", 0, 100, {}, 1, {}, S_WORK},
        {"back again", S_WORK, "new", 0, 100, {}, 1, {}, S_NEW},
        {"not in the table", S_NEW, "frozen", 0, 100, {}, 0, {EMI_ACS_BAD_TRANSITION}, S_NEW},
        {"unknown name", S_NEW, "bogus", 0, 100, {}, 0, {EMI_ACS_UNKNOWN_STATUS}, S_NEW},
        {"static project with a non-static member",
         S_WORK,
         "frozen",
         1,
         100,
         {member},
         0,
         {EMI_ACS_STATIC_MEMBERS},
         S_WORK},
        {"static object in a non-static model",
         S_WORK,
         "frozen",
         0,
         work_model,
         {},
         0,
         {EMI_ACS_STATIC_MODEL},
         S_WORK},
        {"static object in a static model", S_WORK, "frozen", 0, 100, {}, 1, {}, S_FROZEN},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CVID id = row("file", ("s" + std::to_string(k++)).c_str(), 1, c.model, c.from, c.is_asm);
        // Assigned in every case, also when empty, so the member of the project case does not
        // reach the later ones.
        g_members = c.members;
        take_events();
        EXPECT_EQ(Cvm_set_status(id, c.to), c.rc);
        EXPECT_EQ(ids(take_messages()), c.msgs);
        EXPECT_EQ(status_of(id), std::to_string(c.stored));
        // Derived from the stored status and not from rc: setting new on a new object succeeds
        // with 1, yet must leave no event and the old modify time, just like a refusal.
        bool changed = c.stored != c.from;
        // A refusal leaves an empty recorder, without even the line of a cancelled change.
        EXPECT_EQ(take_events(), changed ? committed({ev(MGR_EV_STATUS_CHANGED, id, nullptr)}) : "");
        if (changed)
            EXPECT_GT(modify_time(id), 1000);
        else
            EXPECT_EQ(modify_time(id), 1000);
        EXPECT_EQ(Mgr_in_tx(), 0);
    }
}

TEST_P(CvmStatus, SecurityBeforeEverythingAndTheAuditLine) {
    CVID refused = row("file", "refused", 1, 100, S_NEW);
    rules("*/*:cv_set_status::no:ifno;");
    testing::internal::CaptureStdout();
    // The move from new to frozen is missing from the transition table too, so both checks would
    // refuse it and the messages tell which one came first.
    EXPECT_EQ(Cvm_set_status(refused, "frozen"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIT:  cv_set_status attempt failed by alice as .\n");
    // The refusal comes before the transition check: no 7105.
    std::vector<int> m = ids(take_messages());
    EXPECT_EQ(std::count(m.begin(), m.end(), (int)EMI_ACS_BAD_TRANSITION), 0);
    EXPECT_EQ(status_of(refused), std::to_string(S_NEW));
    EXPECT_EQ(take_events(), "");
}

TEST_P(CvmStatus, BadInput) {
    EXPECT_EQ(Cvm_set_status(0, "work"), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_OBJECT});
    CVID id = row("file", "x", 1, 100, S_NEW);
    EXPECT_EQ(Cvm_set_status(id, nullptr), 0);
    EXPECT_EQ(Cvm_set_status(id, ""), 0);
    // Null and the empty string are the same error, reported once for each call.
    EXPECT_EQ(ids(take_messages()), (std::vector<int>{EMI_CVM_NO_NAME, EMI_CVM_NO_NAME}));
    // An id that names no object version fails with a message and writes nothing.
    EXPECT_EQ(Cvm_set_status(99999, "work"), 0);
    EXPECT_FALSE(take_messages().empty());
    EXPECT_EQ(take_events(), "");
    EXPECT_EQ(Mgr_in_tx(), 0);
}

// The built-in attribute status is written through the full change.
TEST_P(CvmStatus, BuiltinStatusWrite) {
    CVID id = row("file", "bs", 1, 100, S_NEW);
    const am_builtin_attr *status = Am_builtin_attr_index("status");
    ASSERT_NE(status, nullptr);
    DVAL v = {};
    // The type word says string and marks the cell as generic and set, with the text reached
    // through ptrval.
    v.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    v.utlval = ctx;
    v.ptrval = dstr_create(ctx, "work", 0);
    ASSERT_EQ(Am_set_builtin_attr(id, status, &v), 1);
    EXPECT_EQ(status_of(id), std::to_string(S_WORK));
    // The status change reports its own event first, then the attribute write adds one with the
    // attribute's name.
    EXPECT_EQ(take_events(),
              committed({ev(MGR_EV_STATUS_CHANGED, id, nullptr), ev(MGR_EV_ATTR_SET, id, "status")}));
    // Only the text is exchanged; the type word and owner of the cell stay valid for the second
    // write.
    v.ptrval = dstr_create(ctx, "bogus", 0);
    EXPECT_EQ(Am_set_builtin_attr(id, status, &v), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_UNKNOWN_STATUS});
    EXPECT_EQ(status_of(id), std::to_string(S_WORK));
    // The attribute write has begun its change by the time the name is refused, so a cancellation
    // is recorded here, unlike in the direct call with an unknown name.
    EXPECT_EQ(take_events(), "delete\n");
}

// Legal next states come from the transition table.
TEST_P(CvmStatus, LegalStates) {
    CVID id = row("file", "legal", 1, 100, S_WORK);
    char **l = Acs_legal_states(id, ctx);
    ASSERT_NE(l, nullptr);
    std::vector<std::string> got;
    // The list ends with a null pointer, and l itself is moved along it.
    for (; *l; l++) got.emplace_back(*l);
    // Sorted because the order of the list is not part of what is checked; the two names are the
    // moves out of work that the first test makes.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"frozen", "new"}));
}

ZEM_SQLC_BACKENDS(CvmStatus);

}  // namespace
