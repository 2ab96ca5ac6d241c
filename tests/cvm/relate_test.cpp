// Relations between object versions on a seeded repository on both
// backends: the event table with and without permanent cache entries, the
// modify-time rule, the checks and audit, rows read back.
#include "cvm/cvm_fixture.h"
#include "dbre.h"

using namespace cvmtest;
using testsupport::ev;
using testsupport::take_events;

namespace {

// Makes and removes relations from a to b through the Cvm_ calls, with dbre_ calls used to prepare
// and read back rows, and compares four traces of each change: messages, recorded events, the
// relation row and the modify times. A modify time of 1000 means untouched and anything above it
// means the change stamped the object. take_messages and take_events drain what they return, so a
// test has to drain the leftovers of its preparation before the call it wants to judge.
class CvmRelate : public CvmTest {
protected:
    CVID model = 0, a = 0, b = 0, other = 0;
    void SetUp() override {
        CvmTest::SetUp();
        if (HasFatalFailure()) return;
        model = row("model", "rm", 4, 100, S_NEW, 1, 1);
        // a and b belong to model, so the lists written on model apply to them; other belongs to
        // 100 and is used just as the argument of permanent.
        a = row("file", "a", 1, model);
        b = row("file", "b", 1, model);
        other = row("file", "other", 1, 100);
        take_events();
    }
    // Answers whether a is related to b under the name, 1 or 0, and not a count: it passes on
    // whether a create time could be read and drops the time.
    int32_t relation_rows(const char *name) {
        int32_t t = 0;
        return dbre_relation_create_time(a, name, b, &t);
    }
};

TEST_P(CvmRelate, EventsAndModifyTimes) {
    struct Case {
        const char *what;
        bool perm;
        // Each list is a string of relation names separated by blanks and matched by whole words:
        // "a uses" covers uses, "usesx" does not.
        const char *on_source, *on_target, *no_src, *no_dst;  // the model's lists (nil: none)
        const char *name;
        bool relate;
        // The order depends on the name. For successor the event on the target b (4 or 7) comes
        // before the one on a; for other names the event on the source a (32 or 33) comes first.
        std::vector<int> kinds;  // the events, in order
        bool src_touched, dst_touched;
    };
    const Case cases[] = {
        {"successor made", false, nullptr, nullptr, nullptr, nullptr, "successor", true, {4, 36}, true, true},
        {"successor removed",
         false,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         "successor",
         false,
         {7, 37},
         true,
         true},
        {"other name made", false, nullptr, nullptr, nullptr, nullptr, "uses", true, {32, 34}, true, true},
        {"other name removed",
         false,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         "uses",
         false,
         {33, 35},
         true,
         true},
        {"lists ignored without permanent entries",
         false,
         "",
         "",
         "uses",
         "uses",
         "uses",
         true,
         {32, 34},
         true,
         true},
        {"permanent: empty source list, target listed",
         true,
         "",
         "x uses",
         nullptr,
         nullptr,
         "uses",
         true,
         {34},
         true,
         true},
        {"permanent: successor on the source only",
         true,
         "successor",
         "uses",
         nullptr,
         nullptr,
         "successor",
         true,
         {36},
         true,
         true},
        {"permanent: no lists, no events",
         true,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         "uses",
         true,
         {},
         true,
         true},
        {"permanent: source not touched", true, nullptr, nullptr, "uses", "", "uses", true, {}, false, true},
        {"permanent: target not touched, whole words",
         true,
         nullptr,
         nullptr,
         "usesx",
         "a uses",
         "uses",
         false,
         {},
         true,
         false},
    };
    // The recorder's line of each kind: successor events carry the other
    // object, the others the other object's id and the name.
    auto line = [this](int kind, const char *name) {
        // ab is the text of an event on a and names b, ba the reverse. With b as 12 and the name
        // uses, ab is "12:uses".
        std::string ab = std::to_string(b) + ":" + name, ba = std::to_string(a) + ":" + name;
        switch (kind) {
            case 4:
            case 7:
                return ev_cv(kind, b, a);
            case 36:
            case 37:
                return ev_cv(kind, a, b);
            case 32:
            case 33:
                return ev(kind, a, ab.c_str());
            default:
                return ev(kind, b, ba.c_str());
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a model and two objects of its own.
        Mgr_reset_caches();
        model = row("model", "rm", 4, 100, S_NEW, 1, 1);
        // The new ids go into the fixture's members, not into locals, because line and
        // relation_rows read a and b from there.
        a = row("file", "a", 1, model);
        b = row("file", "b", 1, model);
        // Null leaves the attribute unwritten, while "" writes an empty list. With permanent
        // entries both keep the events back, but only the written one is a list that names
        // nothing.
        if (c.on_source) set_text(model, "send_relate_event_on_source", c.on_source);
        if (c.on_target) set_text(model, "send_relate_event_on_target", c.on_target);
        if (c.no_src) set_text(model, "noupdate_source_relations", c.no_src);
        if (c.no_dst) set_text(model, "noupdate_destination_relations", c.no_dst);
        // The relation exists before an unrelate.
        if (!c.relate) {
            int level = dbt_start();
            // Made at row level, which keeps Cvm_relate and the lists just written out of the
            // preparation.
            ASSERT_EQ(dbre_relate(a, c.name, b), 1);
            ASSERT_EQ(dbt_commit(level), 1);
        }
        // Puts both times back to the known 1000, whatever the preparation did to them. The
        // statement goes past the cached object versions, which is why both are invalidated below.
        sql("update compver set modify_time = 1000 where id in (" + std::to_string(a) + ", " +
            std::to_string(b) + ")");
        permanent(c.perm, other);
        dbcv_cache_invalidate(a);
        dbcv_cache_invalidate(b);
        take_events();
        EXPECT_EQ(c.relate ? Cvm_relate(a, c.name, b) : Cvm_unrelate(a, c.name, b), 1);
        EXPECT_TRUE(take_messages().empty());
        std::vector<std::string> want;
        for (int k : c.kinds) want.push_back(line(k, c.name));
        // Compared as one text, so the order and number of events count, not just their presence.
        EXPECT_EQ(take_events(), committed(want));
        EXPECT_EQ(relation_rows(c.name), c.relate ? 1 : 0);
        EXPECT_EQ(modify_time(a) > 1000, c.src_touched);
        EXPECT_EQ(modify_time(b) > 1000, c.dst_touched);
        // Leave no relation for the next case.
        int level = dbt_start();
        // In the unrelate cases the row is already gone, and dbre_unrelate still answers 1.
        ASSERT_EQ(dbre_unrelate(a, c.name, b), 1);
        ASSERT_EQ(dbt_commit(level), 1);
        // Switches the permanent entries off again, so that the next case prepares its objects
        // without them.
        permanent(false, other);
    }
}

TEST_P(CvmRelate, NoModtimeFormsAndDefaults) {
    EXPECT_EQ(Cvm_relate_nomodtime(a, "uses", b), 1);
    EXPECT_EQ(relation_rows("uses"), 1);
    EXPECT_EQ(modify_time(a), 1000);
    EXPECT_EQ(modify_time(b), 1000);
    EXPECT_EQ(Cvm_unrelate_nomodtime(a, "uses", b), 1);
    EXPECT_EQ(relation_rows("uses"), 0);
    EXPECT_EQ(modify_time(a), 1000);
    // Drops the events of the forms without modify times, so the search further down sees the
    // defaults alone.
    take_events();
    // The defaults change rows alone: no events, no modify times.
    EXPECT_EQ(Cvm_dflt_relate(a, "uses", b), 1);
    EXPECT_EQ(Cvm_dflt_relate(a, "uses", b), 1);  // an existing relation stays
    EXPECT_EQ(relation_rows("uses"), 1);
    EXPECT_EQ(Cvm_dflt_unrelate(a, "uses", b), 1);
    EXPECT_EQ(Cvm_dflt_unrelate(a, "uses", b), 1);  // none left: still done
    EXPECT_EQ(relation_rows("uses"), 0);
    // Searches for queued events instead of expecting an empty text, because the row changes may
    // leave other lines in the recorder.
    EXPECT_EQ(take_events().find("queue "), std::string::npos);
    EXPECT_EQ(modify_time(a), 1000);
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(CvmRelate, PredecessorsAndTheirWriteCheck) {
    rules("*/*:*::yes:never;");
    // The successor is the first argument and the predecessor the second, but the row runs the
    // other way, from a to b, which is the direction relation_rows looks in.
    EXPECT_EQ(Cvm_add_predecessor(b, a), 1);
    EXPECT_EQ(relation_rows("successor"), 1);
    EXPECT_EQ(take_events(), committed({ev_cv(MGR_EV_SUCC_CREATED, b, a), ev_cv(MGR_EV_PRED_CREATED, a, b)}));
    EXPECT_EQ(Cvm_delete_predecessor(b, a), 1);
    EXPECT_EQ(relation_rows("successor"), 0);
    // A read-only successor: neither add_predecessor nor relate "successor"
    // may give it a predecessor; another relation name is allowed.
    sql("update compver set status = '" + std::to_string(S_RO) + "' where id = " + std::to_string(b));
    // The new status was written behind two caches, the object version's and the access check's.
    // If either kept the old value, b could still pass as writable.
    dbcv_cache_invalidate(b);
    Acs_reset_status_cache();
    take_events();
    EXPECT_EQ(Cvm_add_predecessor(b, a), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_NO_ACCESS});
    EXPECT_EQ(Cvm_relate(a, "successor", b), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_NO_ACCESS});
    EXPECT_EQ(relation_rows("successor"), 0);
    // The write check on b belongs to the name successor, so the same pair can still be related as
    // uses.
    EXPECT_EQ(Cvm_relate(a, "uses", b), 1);
    EXPECT_EQ(relation_rows("uses"), 1);
    take_events();
}

TEST_P(CvmRelate, RefusedRelateIsAuditedAndWritesNothing) {
    rules("*/*:cv_relate:relationship=uses:no:ifno;*/*:*::yes:never;");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Cvm_relate(a, "uses", b), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "AUDIT:  cv_relate attempt failed by alice as .\n");
    EXPECT_FALSE(take_messages().empty());
    EXPECT_EQ(relation_rows("uses"), 0);
    // This one line is what a cancelled change leaves in the recorder. Missing arguments, in
    // BadInput below, leave an empty text because no change was begun.
    EXPECT_EQ(take_events(), "delete\n");
    EXPECT_EQ(modify_time(a), 1000);
    EXPECT_EQ(Mgr_in_tx(), 0);
}

TEST_P(CvmRelate, RelationCreateTimes) {
    DVAL r = {};
    EXPECT_EQ(Cvm_relation_create_time(a, "uses", b, &r), 0);
    ASSERT_EQ(Cvm_relate(a, "uses", b), 1);
    // The time given by Cvm_relate is not known beforehand, so a fixed one is stored before
    // reading back.
    EXPECT_EQ(Cvm_set_relation_create_time(a, "uses", b, 123456), 1);
    ASSERT_EQ(Cvm_relation_create_time(a, "uses", b, &r), 1);
    EXPECT_EQ(dval_bt_of(&r), BT_TIME);
    EXPECT_EQ(r.ival, 123456);
    take_events();
}

TEST_P(CvmRelate, BadInput) {
    struct Case {
        CVID src;
        const char *name;
        CVID dst;
        int msg;
    };
    const Case cases[] = {{0, "uses", 1, EMI_CVM_NO_OBJECT},
                          {1, "uses", 0, EMI_CVM_NO_OBJECT},
                          {1, nullptr, 2, EMI_CVM_NO_NAME},
                          {1, "", 2, EMI_CVM_NO_NAME},
                          {CVM_BAD_ID, "uses", 2, EMI_CVM_NO_OBJECT}};
    for (const Case &c : cases) {
        // The six forms share one signature and have to refuse alike: the result 0 and exactly one
        // message, also for an empty name, which counts as none.
        for (auto fn : {Cvm_relate, Cvm_unrelate, Cvm_relate_nomodtime, Cvm_unrelate_nomodtime,
                        Cvm_dflt_relate, Cvm_dflt_unrelate}) {
            EXPECT_EQ(fn(c.src, c.name, c.dst), 0);
            EXPECT_EQ(ids(take_messages()), std::vector<int>{c.msg});
        }
    }
    EXPECT_EQ(Cvm_add_predecessor(0, a), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_OBJECT});
    // Nothing drained the recorder in the loop, so this one check covers all the refused calls
    // above.
    EXPECT_EQ(take_events(), "");
    // A name longer than the column is refused, never cut.
    EXPECT_EQ(Cvm_relate(a, std::string(300, 'n').c_str(), b), 0);
    EXPECT_FALSE(take_messages().empty());
    // 300 characters pass the check for a missing name, so the refusal comes inside the change and
    // has to cancel it; hence this line where the calls above left nothing.
    EXPECT_EQ(take_events(), "delete\n");
    EXPECT_EQ(Mgr_in_tx(), 0);
}

// TEST_P only defines patterns; without an instantiation for the fixture none of these tests would
// run.
ZEM_SQLC_BACKENDS(CvmRelate);

}  // namespace
