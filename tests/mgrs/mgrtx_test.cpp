// Manager transactions and events, with the sample library's repevent
// recorder, on both backends.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "dbi/dbi_support.h"
#include "dbt.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "mgrs.h"
#include "omgr.h"
#include "rfc/engine_proc.h"
#include "sqlc.h"
#include "support/sqlc_fixture.h"
#include "support/repevent.h"
#include "support/tx_table.h"

using dbitest::take_ids;

using testsupport::insert_t;
using testsupport::rows_in_t;

namespace {

using testsupport::take_events;

// Drives manager transactions and event reports against a real table and compares three results:
// the text the event recorder wrote, the message ids pushed, and the rows left in t. Events
// reported inside a transaction are expected to be queued until the outermost commit delivers them
// or a cancel deletes them; outside one they are reported at once. Recorder and messages are
// drained by reading them, so the fixture empties both before and after each test. The tests also
// cover the event filter, the cache reset hooks and a report that cannot be delivered.
class MgrTx : public testsupport::SqlcTest {
protected:
    void SetUp() override {
        testsupport::SqlcTest::SetUp();
        // A fatal assertion returns only from the function it stands in, so a failure in the base
        // set-up or the library load has to be checked here before going on.
        if (HasFatalFailure()) return;
        testsupport::load_sample_lib();
        if (HasFatalFailure()) return;
        ASSERT_EQ(sqlc_exec_immediate("create table t ( x integer )"), 0);
        take_ids();
        take_events();
    }
    void TearDown() override {
        // Cleared before the base class tears down, so a COMMIT fault that a test armed but never
        // used up cannot strike there.
        sqlc_inject_clear();
        dbt_reset();
        take_events();
        take_ids();
        testsupport::SqlcTest::TearDown();
    }
};

// One step: s start, c commit(level), x cancel(level), i insert a row,
// e event of kind `level` about compver 100 + level, f the next COMMIT fails.
struct Step {
    char op;
    // For e this is the event kind, not a nesting level: {'e', 5, 1} reports kind 5 about compver
    // 105. Steps s, i and f ignore it.
    int level;
    // The expected return value: for s the new handle, which equals the nesting depth, or 0 when
    // refused. It is not checked for i and f.
    int want;
};
struct Case {
    const char *name;
    std::vector<Step> steps;
    const char *events;  // the recorder afterwards
    long rows;
    std::vector<int> ids;  // messages pushed, oldest first
};

// The four values as the recorder writes them: integer kind, the generic
// object, the argument (void here) and TRUE.
std::string ev(int kind) {
    // The 100 + kind rule must match the object number used by the e step in NestingTable.
    return testsupport::ev(kind, 100 + kind, nullptr);
}

TEST_P(MgrTx, NestingTable) {
    const std::string e5 = ev(5), e9 = ev(9), e12 = ev(12);
    // In the nested case the starts return 1 and 2, commit(2) writes nothing to the recorder, and
    // commit(1) dequeues and delivers kind 5, then kind 9. In the bad handle case commit(3) and
    // commit(0) each return 0 and push one message, yet the transaction stays open, so the insert
    // and commit(1) still succeed.
    const std::vector<Case> cases = {
        {"event outside a transaction is reported at once", {{'e', 5, 1}}, nullptr, 0, {}},
        {"nested queue, one flush at the outermost commit",
         {{'s', 0, 1}, {'e', 5, 1}, {'s', 0, 2}, {'e', 9, 1}, {'i', 0, 0}, {'c', 2, 1}, {'c', 1, 1}},
         nullptr,
         1,
         {}},
        {"inner cancel then outer commit: 15400, rolled back, one delete",
         {{'s', 0, 1}, {'s', 0, 2}, {'i', 0, 0}, {'e', 12, 1}, {'x', 2, 1}, {'c', 1, 0}},
         nullptr,
         0,
         {EMI_TXN_NESTED_CANCELED}},
        {"outermost cancel drops the queue",
         {{'s', 0, 1}, {'e', 5, 1}, {'i', 0, 0}, {'x', 1, 1}, {'e', 9, 1}},
         nullptr,
         0,
         {}},
        {"refused start after an inner cancel fails on handle 0",
         {{'s', 0, 1}, {'s', 0, 2}, {'x', 2, 1}, {'s', 0, 0}, {'x', 1, 1}},
         nullptr,
         0,
         {EMI_TXN_NOT_STARTED}},
        {"failed outermost COMMIT: no 15400, one delete, rolled back",
         {{'s', 0, 1}, {'i', 0, 0}, {'e', 5, 1}, {'f', 0, 0}, {'c', 1, 0}},
         nullptr,
         0,
         {}},
        {"a handle that is not the open level changes nothing",
         {{'s', 0, 1}, {'e', 5, 1}, {'c', 3, 0}, {'c', 0, 0}, {'i', 0, 0}, {'c', 1, 1}},
         nullptr,
         1,
         {EMI_DB_TXN_BAD_LEVEL, EMI_DB_TXN_BAD_LEVEL}},
    };
    // Paired with cases by index, so a new case needs its text at the same position or want[n]
    // goes wrong. Each ev() text ends with its own newline, which is why only dequeue and delete
    // carry one here.
    const std::vector<std::string> want = {
        "report " + e5,
        "queue " + e5 + "queue " + e9 + "dequeue\ndeliver " + e5 + "deliver " + e9,
        "queue " + e12 + "delete\n",
        "queue " + e5 + "delete\nreport " + e9,
        "delete\n",
        "queue " + e5 + "delete\n",
        "queue " + e5 + "dequeue\ndeliver " + e5,
    };
    for (size_t n = 0; n < cases.size(); n++) {
        const Case &c = cases[n];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sqlc_exec_immediate("delete from t"), 0);
        take_events();
        take_ids();
        for (const Step &s : c.steps) {
            switch (s.op) {
                case 's':
                    EXPECT_EQ(Mgr_start_tx(), s.want);
                    break;
                case 'c':
                    EXPECT_EQ(Mgr_commit_tx(s.level), s.want) << "commit " << s.level;
                    break;
                case 'x':
                    EXPECT_EQ(Mgr_cancel_tx(s.level), s.want) << "cancel " << s.level;
                    break;
                case 'i':
                    insert_t(1);
                    break;
                case 'e':
                    EXPECT_EQ(
                        Mgr_report_event(s.level, MGR_BT_COMPVER, 100 + s.level, MGR_BT_NONE, 0, nullptr),
                        s.want);
                    break;
                case 'f':
                    sqlc_inject(SQLC_K_COMMIT, 1, -746, 0);
                    break;
            }
        }
        // Each case must end with no transaction open, including those where the outermost commit
        // fails.
        EXPECT_EQ(Mgr_in_tx(), 0);
        EXPECT_EQ(take_events(), want[n]);
        // The data-base layer's own messages of a failed commit come first.
        std::vector<int> ids = take_ids();
        // Only these three ids are compared. A case that expects any other id must also add it to
        // the condition below, or it will be filtered out.
        std::vector<int> mine;
        for (int id : ids)
            if (id == EMI_TXN_NESTED_CANCELED || id == EMI_TXN_NOT_STARTED || id == EMI_DB_TXN_BAD_LEVEL)
                mine.push_back(id);
        EXPECT_EQ(mine, c.ids);
        EXPECT_EQ(rows_in_t(), c.rows);
        sqlc_inject_clear();
        dbt_reset();
    }
}

// The argument forms: a compver or bindsite argument, a text, or nothing.
TEST_P(MgrTx, ArgumentForms) {
    // With both an argument object and a text given, the object wins: 10002 must appear in the
    // line and the text must not.
    ASSERT_EQ(Mgr_report_event(MGR_EV_CV_DERIVED, MGR_BT_COMPVER, 10001, MGR_BT_COMPVER, 10002, "ignored"),
              1);
    ASSERT_EQ(Mgr_report_event(MGR_EV_BS_CREATED, MGR_BT_COMPVER, 10001, MGR_BT_BINDSITE, 77, nullptr), 1);
    ASSERT_EQ(Mgr_report_event(MGR_EV_CV_DELETED, MGR_BT_COMPVER, 10003, MGR_BT_NONE, 0, "s/t/n/v"), 1);
    ASSERT_EQ(Mgr_report_event(MGR_EV_BS_TAG_SET, MGR_BT_BINDSITE, 78, MGR_BT_NONE, 0, nullptr), 1);
    std::string got = take_events();
    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = got.find('\n', p)) != std::string::npos; p = q + 1)
        lines.push_back(got.substr(p, q - p));
    ASSERT_EQ(lines.size(), 4u) << got;
    // Kind, object and argument in their text form; the generic cells name
    // their basetype, so compver and bindsite values differ.
    EXPECT_NE(lines[0].find("10002"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("ignored"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("77"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("s/t/n/v"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[0].substr(0, 7), "report ");
    // Cuts out the object: substr(7) drops "report ", and the search for the next space skips the
    // event kind.
    std::string obj0 = lines[0].substr(7).substr(lines[0].substr(7).find(' ') + 1);
    std::string obj3 = lines[3].substr(7).substr(lines[3].substr(7).find(' ') + 1);
    EXPECT_NE(obj0.substr(0, 2), obj3.substr(0, 2)) << lines[0] << " / " << lines[3];
}

// A filter that refuses an event keeps it from repevent; the default passes.
int refuse_attr_events(int kind, int, uint32_t, const char *) {
    return kind != MGR_EV_ATTR_SET;
}

TEST_P(MgrTx, FilterPoint) {
    Mgr_set_event_filter(refuse_attr_events);
    EXPECT_EQ(Mgr_report_event(MGR_EV_ATTR_SET, MGR_BT_COMPVER, 1, MGR_BT_NONE, 0, "size"), 0);
    EXPECT_EQ(Mgr_report_event(MGR_EV_CV_CREATED, MGR_BT_COMPVER, 1, MGR_BT_NONE, 0, nullptr), 1);
    // The fixture does not restore the filter, so it is removed here; the checks before it are
    // non-fatal, so a failure still reaches this line.
    Mgr_set_event_filter(nullptr);
    EXPECT_EQ(Mgr_report_event(MGR_EV_ATTR_SET, MGR_BT_COMPVER, 1, MGR_BT_NONE, 0, "size"), 1);
    std::string got = take_events();
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
    EXPECT_TRUE(take_ids().empty());
}

int g_resets[2];
void reset_a(void) {
    g_resets[0]++;
}
void reset_b(void) {
    // Adding 100 when reset_a has not run yet lets one number check both order and count: 1 is
    // right, 100 means the wrong order, and 2 means it ran twice.
    g_resets[1] += g_resets[0] > 0 ? 1 : 100;  // after reset_a
}

TEST_P(MgrTx, ResetCachesRunsRegisteredOnceEachInOrder) {
    // The counters are globals and the test runs once per backend, so they must start from zero
    // each time.
    g_resets[0] = g_resets[1] = 0;
    Mgr_on_reset(reset_a);
    Mgr_on_reset(reset_b);
    Mgr_on_reset(reset_a);
    Mgr_reset_caches();
    EXPECT_EQ(g_resets[0], 1);
    EXPECT_EQ(g_resets[1], 1);
}

ZEM_SQLC_BACKENDS(MgrTx);

// Without the script module the report fails with a warning and the
// transaction goes on.
TEST(MgrEvents, UndeliveredEventWarns) {
    // The report can fail as expected only while no module set is registered, so the test is
    // skipped when one already is.
    if (exec_objset_registered()) GTEST_SKIP() << "a module set is registered";
    EXPECT_EQ(Mgr_report_event(MGR_EV_CV_CREATED, MGR_BT_COMPVER, 1, MGR_BT_NONE, 0, nullptr), 0);
    std::vector<dbitest::Msg> m = dbitest::take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, EMI_TXN_EVENT_UNDELIVERED);
    EXPECT_EQ(m[0].sev, 1);
}

}  // namespace
