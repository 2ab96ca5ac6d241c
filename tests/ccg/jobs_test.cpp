// Scheduler jobs from the engine side over the sample library's scheduler
// module: waits on finished jobs, monitors that fire once with their data,
// and monitor values the engine never made (forged, stale, not binary).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../idr/exec_fixture.h"
#include "bnry.h"
#include "ccalls.h"
#include "ccg.h"
#include "emi.h"
#include "interp.h"
#include "module_support.h"
#include "support/ccall_call.h"

using namespace exectest;
using ccgtest::Call;

namespace {

struct Fired {
    int job;
    int value;
    std::string data;
};
std::vector<Fired> g_fired;

void record(int job, DVAL *value, const void *data) {
    g_fired.push_back({job, value ? dval_int_of(value) : -1, std::string((const char *)data)});
}

struct JobsTest : ExecTest {
    const CCALL_ROW *const *saved = nullptr;
    void SetUp() override {
        ExecTest::SetUp();
        saved = ccalls_get_master_table();
        ccg_install();
        if (omgr_getobjid(objset(), "scheduler") == OBJID_BAD)
            load("scheduler", modtest::slurp(std::string(ZEM_SOURCE_DIR) + "/scripts/lib/scheduler.ids"));
        g_fired.clear();
    }
    void TearDown() override {
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }
    int finish(int job, int bt, int v) {
        DVAL c = cell(bt, INIT, v);
        return Idrlib_set_result(job, &c);
    }
    // The bytes of the first monitor value the scheduler holds for job.
    std::string waiting_monitor(int job) {
        idrargs *args = interp_new_args(mtx);
        interp_add_int(args, job, BT_INTEGER);
        DVAL r;
        r.tword = 0;
        std::string bytes;
        if (interp_run(mtx, objset(), -1, "scheduler", "waiting_monitor", args, 0, &r) &&
            dval_gbt_of(&r) == BT_BINARY && r.ptrval)
            bytes.assign((const char *)bnry_data((bnry *)r.ptrval), bnry_length((bnry *)r.ptrval));
        interp_free_args(args);
        return bytes;
    }
    // Calls the monitor row as the scheduler does: 1 or 0.
    int call_monitor(int job, DVAL monitor) {
        DVAL value = cell(BT_BOOLEAN, INIT, 1);
        value.tword |= DVAL_GENERIC_BIT;
        Call c;
        c.i(job).d(&value).d(&monitor);
        return c.run("idrlib:Idrlib_C_job_monitor");
    }
    DVAL binary(const std::string &bytes) {
        DVAL c;
        c.tword = ((uint32_t)BT_BINARY << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_GENERIC_BIT;
        c.utlval = mtx;
        c.ptrval = bnry_create(mtx, bytes.data(), (int)bytes.size());
        return c;
    }
};

TEST_F(JobsTest, WaitOnFinishedJobsReturnsAtOnceWithTheirValues) {
    int a = Idrlib_create_pseudo_job(), b = Idrlib_create_pseudo_job();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    DVAL t = cell(BT_BOOLEAN, INIT, 1);
    ASSERT_EQ(Idrlib_set_result(a, &t), 1);
    EXPECT_FALSE(dval_is_generic(&t)) << "the generic flag is put back";
    ASSERT_EQ(finish(b, BT_INTEGER, 7), 1);

    DVAL one;
    one.tword = 0;
    ASSERT_EQ(Idrlib_wait_job(a, &one), 1);
    EXPECT_EQ(dval_gbt_of(&one), BT_BOOLEAN);
    EXPECT_EQ(dval_int_of(&one), 1);

    DVAL da, db;
    da.tword = db.tword = 0;
    const int jobs[] = {b, a, 0};
    DVAL *const dests[] = {&db, &da};
    ASSERT_EQ(Idrlib_wait_all(jobs, dests), 1);
    EXPECT_EQ(dval_gbt_of(&db), BT_INTEGER);
    EXPECT_EQ(dval_int_of(&db), 7);
    EXPECT_EQ(dval_gbt_of(&da), BT_BOOLEAN);
    // An empty list waits for nothing.
    const int none[] = {0};
    EXPECT_EQ(Idrlib_wait_all(none, nullptr), 1);
    EXPECT_EQ(idrlib_job_monitor_count(), 0);
    EXPECT_TRUE(modtest::take_msgs().empty());
}

TEST_F(JobsTest, MonitorFiresOnceWithItsData) {
    struct Case {
        const char *name;
        bool finished_first;
    };
    for (const Case &k :
         {Case{"set on a finished job: at once", true}, Case{"set on a running job: at its end", false}}) {
        g_fired.clear();
        int job = Idrlib_create_pseudo_job();
        ASSERT_GT(job, 0) << k.name;
        if (k.finished_first) {
            ASSERT_EQ(finish(job, BT_INTEGER, 42), 1) << k.name;
        }
        ASSERT_EQ(Idrlib_set_monitor(job, record, "ctx", 4), 1) << k.name;
        EXPECT_EQ(g_fired.size(), k.finished_first ? 1u : 0u) << k.name;
        if (!k.finished_first) {
            EXPECT_EQ(idrlib_job_monitor_count(), 1) << k.name;
            ASSERT_EQ(finish(job, BT_INTEGER, 42), 1) << k.name;
        }
        ASSERT_EQ(g_fired.size(), 1u) << k.name;
        EXPECT_EQ(g_fired[0].job, job);
        EXPECT_EQ(g_fired[0].value, 42);
        EXPECT_EQ(g_fired[0].data, "ctx");
        // A job ends once: a second result is refused and fires nothing.
        EXPECT_EQ(finish(job, BT_INTEGER, 43), 0) << k.name;
        EXPECT_EQ(g_fired.size(), 1u) << k.name;
        EXPECT_EQ(idrlib_job_monitor_count(), 0) << k.name;
    }
    // Unknown jobs: no job made by the scheduler, no monitor kept.
    EXPECT_EQ(Idrlib_set_monitor(999999, record, "x", 2), 0);
    EXPECT_EQ(finish(999999, BT_INTEGER, 1), 0);
    EXPECT_EQ(idrlib_job_monitor_count(), 0);
    EXPECT_EQ(g_fired.size(), 1u);
}

TEST_F(JobsTest, ForgedStaleOrNonBinaryMonitorRefused) {
    int job = Idrlib_create_pseudo_job();
    ASSERT_EQ(Idrlib_set_monitor(job, record, "first", 6), 1);
    std::string held = waiting_monitor(job);
    ASSERT_EQ(held.size(), 4u);
    ASSERT_EQ(finish(job, BT_INTEGER, 5), 1);
    ASSERT_EQ(g_fired.size(), 1u);

    int live_job = Idrlib_create_pseudo_job();
    ASSERT_EQ(Idrlib_set_monitor(live_job, record, "live", 5), 1);
    std::string live = waiting_monitor(live_job);
    ASSERT_EQ(live.size(), 4u);
    std::vector<std::string> forged;
    for (size_t i = 0; i < 4; i++) {
        std::string f = live;
        f[i] = (char)(f[i] ^ 0x5A);
        forged.push_back(f);
    }

    // Stale (fired already) and forged handles: 3963; values that are no
    // 4-byte binary: 3962. The monitor function never runs.
    struct Case {
        std::string what;
        DVAL monitor;
        int msg;
    };
    std::vector<Case> cases = {
        {"stale", binary(held), EMI_IDRLIB_MONITOR_UNKNOWN},
        {"short binary", binary(live.substr(0, 3)), EMI_IDRLIB_MONITOR_NOT_BINARY},
        {"empty binary", binary(""), EMI_IDRLIB_MONITOR_NOT_BINARY},
        {"integer", cell(BT_INTEGER, INIT, 65537), EMI_IDRLIB_MONITOR_NOT_BINARY},
        {"unset", DVAL{}, EMI_IDRLIB_MONITOR_NOT_BINARY},
    };
    for (size_t i = 0; i < forged.size(); i++)
        cases.push_back({"forged byte " + std::to_string(i), binary(forged[i]), EMI_IDRLIB_MONITOR_UNKNOWN});
    for (Case &c : cases) {
        EXPECT_EQ(call_monitor(live_job, c.monitor), 0) << c.what;
        EXPECT_EQ(modtest::take_msgs(), std::vector<int>{c.msg}) << c.what;
    }
    EXPECT_EQ(g_fired.size(), 1u);

    // The live monitor was not used up by the forgeries and fires once.
    ASSERT_EQ(finish(live_job, BT_INTEGER, 8), 1);
    ASSERT_EQ(g_fired.size(), 2u);
    EXPECT_EQ(g_fired[1].data, "live");
    EXPECT_EQ(g_fired[1].value, 8);
    EXPECT_EQ(call_monitor(live_job, binary(live)), 0);
    EXPECT_EQ(modtest::take_msgs(), std::vector<int>{EMI_IDRLIB_MONITOR_UNKNOWN});
    EXPECT_EQ(idrlib_job_monitor_count(), 0);
}

// A wait that returns disarms the monitors it set, so a job that ends later
// never writes to a destination that is gone, and still ends.
TEST_F(JobsTest, FailedWaitReleasesItsMonitors) {
    int job = Idrlib_create_pseudo_job();
    DVAL dest;
    dest.tword = 0;
    DVAL other;
    other.tword = 0;
    const int jobs[] = {999999, job, 0};
    DVAL *const dests[] = {&other, &dest};
    EXPECT_EQ(Idrlib_wait_all(jobs, dests), 0);
    modtest::take_msgs();
    ASSERT_EQ(Idrlib_set_monitor(job, record, "later", 6), 1);
    ASSERT_EQ(finish(job, BT_INTEGER, 3), 1);
    EXPECT_EQ(dest.tword, 0u);
    EXPECT_EQ(other.tword, 0u);
    // The monitor set after the wait still fires.
    ASSERT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(g_fired[0].data, "later");
    EXPECT_EQ(idrlib_job_monitor_count(), 0);
    EXPECT_TRUE(modtest::take_msgs().empty());
}

}  // namespace
