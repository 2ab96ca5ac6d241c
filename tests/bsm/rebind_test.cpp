// Rebinding over the three-level project of the data-base tests, on both
// backends, with the sample library's scheduler and repevent recorder: the
// default rebind of a directory V1 to a V2 (matching sites, a site without
// partner, V1 bound at two sites), the start's refusals and shortcuts, bad
// input, and the pre_rebind and post_rebind steps as scheduler jobs. After
// each case the whole bind table is checked for rows that dangle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "../dbi/dbi_support.h"
#include "../dbi/project_fixture.h"
#include "am.h"
#include "am/am_repo.h"
#include "acs.h"
#include "bsm.h"
#include "bsm_jobs.h"
#include "bsm_rebind.h"
#include "ccg.h"
#include "dbcv.h"
#include "dbs.h"
#include "dbt.h"
#include "emi.h"
#include "plat/Env.h"
#include "plat/prod.h"
#include "rfc.h"
#include "sqlc.h"
#include "testhooks.h"
#include "support/repevent.h"

using namespace dbitest;

namespace {

enum : CVID { V2 = 1011, F4 = 1012, kHooked = 1020 };
enum : BSID { X2 = 3003, Y2 = 3004, F2S = 3010 };

std::vector<std::string> told() {
    return testsupport::take_told();
}
std::string ev11(const char *text) {
    return testsupport::ev(11, P, text);
}

class Rebind : public ProjectTest {
protected:
    // What dangles in the fixture itself (a row whose parent is not its
    // site's owner), left out of every check.
    std::vector<std::string> baseline;
    int sample() const override { return 1; }
    void SetUp() override {
        ProjectTest::SetUp();
        if (HasFatalFailure()) return;
        testsupport::load_sample_lib();
        if (HasFatalFailure()) return;
        // The built-in functions (the scheduler calls monitors back through
        // one), the scheduler hooks and the rebind point.
        ccg_install();
        // V2: a second version of D1 whose sites have the types and
        // descriptors of D1's x and y, in the order y, x.
        cv(V2, "dir", "d1", "2");
        site(Y2, V2, "y", X2);
        site(X2, V2, "x", -2);
        Bsm_reset_cache();
        dbs_uncache();
        take_messages();
        testsupport::take_events();
        baseline = dangling();
    }
    void TearDown() override {
        Bsm_set_rebind_points(nullptr);
        Bsm_set_job_hooks(nullptr);
        testsupport::take_events();
        ProjectTest::TearDown();
    }
    static void cv(CVID id, const char *type, const char *name, const char *version) {
        sql("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
            "cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (" +
            std::to_string(id) + ", '93', 1600000000, 1600000001, 'alice', 0, 0, 'SUB', '" + type + "', '" +
            name + "', '" + version + "', 0, NULL, 401, 100, 0)");
    }
    static void site(BSID id, CVID owner, const char *tag, int next, CVID type = 404) {
        sql("insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (" +
            std::to_string(id) + ", '" + tag + "', 'SUB/file/" + tag + "/1', " + std::to_string(owner) +
            ", " + std::to_string(type) + ", " + std::to_string(next) + ")");
    }
    static std::string row(CVID project, BSID site, CVID parent, CVID child, int32_t t = kBindTime) {
        return std::to_string(project) + " " + std::to_string(site) + " " + std::to_string(parent) + " " +
               std::to_string(child) + " " + std::to_string(t);
    }
    // The rows of a query of integer columns, each as its values joined by
    // " " ("NULL" for none).
    static std::vector<std::string> select_rows(const char *name, const std::string &text, int columns) {
        std::vector<std::string> rows;
        std::string cursor = std::string(name) + "_c";
        sqlc_free(name);
        EXPECT_EQ(sqlc_prepare(name, text.c_str()), 0) << text;
        EXPECT_EQ(sqlc_declare(cursor.c_str(), name), 0);
        EXPECT_EQ(sqlc_open(cursor.c_str(), nullptr, 0), 0);
        std::vector<int32_t> v(columns);
        std::vector<int> ind(columns);
        std::vector<sqlc_out> o;
        for (int i = 0; i < columns; i++) o.push_back(sqlc_oint(&v[i], &ind[i]));
        while (sqlc_fetch(cursor.c_str(), o.data(), columns) == 0) {
            std::string r;
            for (int i = 0; i < columns; i++)
                r += (i ? " " : "") + (ind[i] < 0 ? "NULL" : std::to_string(v[i]));
            rows.push_back(r);
        }
        sqlc_free(cursor.c_str());
        return rows;
    }
    // Every row of the bind table in the test's projects, "project site
    // parent child create-time", sorted; a create time made by this run
    // reads as "new".
    static std::vector<std::string> table() {
        std::vector<std::string> rows = select_rows("rebind_all",
                                                    "select has_asm, has_bound_bs, has_parent, has_child, "
                                                    "create_time from bind where has_asm >= 1000",
                                                    5);
        for (std::string &r : rows) {
            size_t sp = r.rfind(' ');
            if (std::stol(r.substr(sp + 1)) > kBindTime) r = r.substr(0, sp) + " new";
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Rows of the whole bind table that dangle: a site, parent or child
    // without its row, a parent that does not own the site, or a parent that
    // is neither the project nor bound in it (a member left under a version
    // it was moved from). The fixture's own are left out.
    std::vector<std::string> dangling() {
        std::vector<std::string> rows;
        for (const std::string &r :
             select_rows("rebind_dangling",
                         "select b.has_asm, b.has_bound_bs, b.has_parent, b.has_child from bind b "
                         "where not exists (select 1 from bsite s where s.id = b.has_bound_bs "
                         "and s.is_bsite_of = b.has_parent) "
                         "or not exists (select 1 from compver c where c.id = b.has_parent) "
                         "or not exists (select 1 from compver c where c.id = b.has_child) "
                         "or (b.has_parent <> b.has_asm and not exists (select 1 from bind u "
                         "where u.has_asm = b.has_asm and u.has_child = b.has_parent))",
                         4))
            if (std::find(baseline.begin(), baseline.end(), r) == baseline.end()) rows.push_back(r);
        return rows;
    }
    // The table with the rows changed: from -> to (an empty "to" drops it).
    static std::vector<std::string> changed(std::vector<std::string> rows,
                                            const std::vector<std::pair<std::string, std::string>> &edits) {
        for (const auto &e : edits) {
            auto it = std::find(rows.begin(), rows.end(), e.first);
            EXPECT_NE(it, rows.end()) << e.first;
            if (it == rows.end()) continue;
            if (e.second.empty())
                rows.erase(it);
            else
                *it = e.second;
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static std::string fresh(CVID project, BSID site, CVID parent, CVID child) {
        return std::to_string(project) + " " + std::to_string(site) + " " + std::to_string(parent) + " " +
               std::to_string(child) + " new";
    }
    // The boolean result of a finished job; -1 when it is none.
    static int job_result(int job) {
        DVAL r{};
        if (!Idrlib_wait_job(job, &r) || !dval_is_init(&r) || dval_gbt_of(&r) != BT_BOOLEAN) return -1;
        return dval_int_of(&r);
    }
    static int finished(int job) {
        MTXID m = MTX_OPEN();
        int answer = -2;
        interp_call(m, BT_INTEGER, &answer, "scheduler", "finished", BT_INTEGER, job, BT_VOID);
        mtx_close(m);
        return answer;
    }
};

TEST_P(Rebind, MatchingSitesCarryTheMembersAcross) {
    std::vector<std::string> before = table();
    ASSERT_EQ(Bsm_rebind_default(2001, P, V2), 1);
    EXPECT_TRUE(take_messages().empty());
    // D1's members hang below V2's partner sites with their create times;
    // the site of D1 binds V2 with a new bind time.
    EXPECT_EQ(table(), changed(before, {{row(P, 2001, R, D1), fresh(P, 2001, R, V2)},
                                        {row(P, 2003, D1, F1), row(P, X2, V2, F1)},
                                        {row(P, 2004, D1, F2), row(P, Y2, V2, F2)}}));
    EXPECT_EQ(dangling(), std::vector<std::string>{});
    EXPECT_EQ(told(), std::vector<std::string>{ev11("2001:1011:1003:1002:2003:3003:1005:2004:3004:1006")});
    EXPECT_FALSE(dbt_intransac());
}

TEST_P(Rebind, ASiteWithoutPartnerIsUnboundAndItsOrphansSwept) {
    // V2 has no "y" site; F2 has a member F4 that only F2 reaches.
    sql("delete from bsite where id = " + std::to_string(Y2));
    cv(F4, "file", "f4", "1");
    site(F2S, F2, "w", -2);
    bind(P, F2S, F2, F4);
    dbbs_cache_invalidate(0);
    std::vector<std::string> before = table();
    ASSERT_EQ(Bsm_rebind_default(2001, P, V2), 1);
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(table(), changed(before, {{row(P, 2001, R, D1), fresh(P, 2001, R, V2)},
                                        {row(P, 2003, D1, F1), row(P, X2, V2, F1)},
                                        {row(P, 2004, D1, F2), ""},
                                        {row(P, F2S, F2, F4), ""}}));
    EXPECT_EQ(dangling(), std::vector<std::string>{});
    // The unbinding job's event and the rebind's are delivered at the
    // commit, the sweep's after it.
    EXPECT_EQ(told(), (std::vector<std::string>{ev11("2004:0:0:1003"),
                                                ev11("2001:1011:1003:1002:2004:0:0:2003:3003:1005"),
                                                ev11("3010:0:0:1006")}));
}

// Two sites of V1 with one type and descriptor and one such site in V2: the
// first takes it, the second has no partner and its member is unbound.
TEST_P(Rebind, PartnersArePairedOneToOne) {
    sql("update bsite set info = 'SUB/file/x/1' where id = 2004");
    sql("delete from bsite where id = " + std::to_string(Y2));
    dbbs_cache_invalidate(0);
    std::vector<std::string> before = table();
    ASSERT_EQ(Bsm_rebind_default(2001, P, V2), 1);
    EXPECT_EQ(table(), changed(before, {{row(P, 2001, R, D1), fresh(P, 2001, R, V2)},
                                        {row(P, 2003, D1, F1), row(P, X2, V2, F1)},
                                        {row(P, 2004, D1, F2), ""}}));
    EXPECT_EQ(dangling(), std::vector<std::string>{});
    EXPECT_EQ(told(), (std::vector<std::string>{ev11("2004:0:0:1003"),
                                                ev11("2001:1011:1003:1002:2004:0:0:2003:3003:1005")}));
}

TEST_P(Rebind, OldVersionBoundAtTwoSitesSwitchesBoth) {
    bind(P, 2006, D2, D1);
    std::vector<std::string> before = table();
    ASSERT_EQ(Bsm_rebind_default(2001, P, V2), 1);
    EXPECT_EQ(table(), changed(before, {{row(P, 2001, R, D1), fresh(P, 2001, R, V2)},
                                        {row(P, 2006, D2, D1), fresh(P, 2006, D2, V2)},
                                        {row(P, 2003, D1, F1), row(P, X2, V2, F1)},
                                        {row(P, 2004, D1, F2), row(P, Y2, V2, F2)}}));
    EXPECT_EQ(dangling(), std::vector<std::string>{});
    // The rebound site in the recorded event, the other in its own event
    // with V1 as previous child.
    EXPECT_EQ(told(), (std::vector<std::string>{ev11("2001:1011:1003:1002:2003:3003:1005:2004:3004:1006"),
                                                ev11("2006:1011:1003:1004")}));
}

// The start: a child bound already is a TRUE job at once; a site that binds
// nothing gets the child bound and child 0 unbinds; without type methods the
// default rebind runs before the start returns.
TEST_P(Rebind, StartShortcutsAndTheSynchronousRebind) {
    std::vector<std::string> before = table();
    int job = Bsm_rebind_async(2001, P, D1);
    ASSERT_GT(job, 0);
    EXPECT_EQ(job_result(job), 1);
    EXPECT_EQ(table(), before);
    EXPECT_TRUE(told().empty());

    EXPECT_EQ(Bsm_rebind(2011, P, F3), 1);
    EXPECT_EQ(Bsm_binding(2011, P), F3);
    EXPECT_EQ(told(), std::vector<std::string>{ev11("2011:1007:0:1003")});
    EXPECT_EQ(Bsm_rebind(2011, P, 0), 1);
    EXPECT_EQ(Bsm_binding(2011, P), 0u);
    EXPECT_EQ(told(), std::vector<std::string>{ev11("2011:0:0:1003")});
    EXPECT_EQ(table(), before);

    job = Bsm_rebind_async(2001, P, V2);
    ASSERT_GT(job, 0);
    EXPECT_EQ(finished(job), 1);
    EXPECT_EQ(job_result(job), 1);
    EXPECT_EQ(Bsm_binding(X2, P), F1);
    told();
    // A bind at a bound site runs the default rebind: back to D1 (the groups
    // in the order the members' rows are read).
    EXPECT_EQ(Bsm_bind(2001, P, D1), 1);
    EXPECT_EQ(Bsm_binding(2003, P), F1);
    EXPECT_EQ(Bsm_binding(2004, P), F2);
    EXPECT_EQ(told(), std::vector<std::string>{ev11("2001:1003:1011:1002:3003:2003:1005:3004:2004:1006")});
    EXPECT_EQ(dangling(), std::vector<std::string>{});
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(Rebind, RefusalsAndBadInputLeaveTheTable) {
    // A bind row pointing at an object version that was deleted.
    bind(P, 2011, D1, 9999);
    // A project of the built-in model with a site.
    sql("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
        "cvtype, name, version, is_product, has_cvtype, has_model, has_super_type) values "
        "(1100, '93', 1, 1, 'alice', 1, 0, 'IDS', 'project', 'ip', '1', 0, 401, 100, 0)");
    site(2100, 1100, "m", -2);
    dbbs_cache_invalidate(0);
    std::vector<std::string> before = table();
    struct Case {
        const char *what;
        int (*op)(BSID, CVID, CVID);
        BSID site;
        CVID project, child;
        std::vector<int> msgs;
    } cases[] = {
        {"not a project", Bsm_rebind_async, 2001, D1, V2, {EMI_BSM_NOT_PROJECT}},
        {"a project of the built-in model", Bsm_rebind_async, 2100, 1100, 0, {EMI_BSM_BUILT_IN_MODEL}},
        {"a made-up site", Bsm_rebind_async, 99999, P, V2, {EMI_BSM_NO_SITE}},
        {"a made-up site, default rebind", Bsm_dflt_rebind, 99999, P, V2, {EMI_BSM_NO_SITE}},
        {"a made-up site, start", Bsm_rebind_start, 99999, P, V2, {EMI_BSM_NO_SITE}},
        {"a made-up site, synchronous", Bsm_rebind, 99999, P, V2, {EMI_BSM_NO_SITE}},
        {"a deleted child", Bsm_rebind, 2001, P, 9998, {EMI_BSM_NO_OBJECT}},
        {"a deleted child, default rebind", Bsm_dflt_rebind, 2001, P, 9998, {EMI_BSM_NO_OBJECT}},
        {"a project into the root site", Bsm_dflt_rebind, 2000, P, SP, {EMI_BSM_PROJECT_IN_ROOT}},
        {"the failure id as child", Bsm_rebind_start, 2001, P, BSM_ID_BAD, {EMI_BSM_REBIND_BAD_CHILD}},
        {"the failure id, default rebind", Bsm_dflt_rebind, 2001, P, BSM_ID_BAD, {EMI_BSM_REBIND_BAD_CHILD}},
        {"site 0", Bsm_dflt_rebind, 0, P, V2, {}},
        {"project 0", Bsm_rebind_start, 2001, 0, V2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(c.site, c.project, c.child), 0);
        EXPECT_EQ(take_ids(), c.msgs);
        EXPECT_EQ(table(), before);
        EXPECT_TRUE(told().empty());
        EXPECT_FALSE(dbt_intransac());
    }
    // The row pointing at the deleted version is rebound to a real one.
    EXPECT_EQ(dangling(), std::vector<std::string>{"1001 2011 1003 9999"});
    EXPECT_EQ(Bsm_rebind(2011, P, F3), 1);
    EXPECT_EQ(Bsm_binding(2011, P), F3);
    EXPECT_EQ(dangling(), std::vector<std::string>{});
    EXPECT_EQ(told(), std::vector<std::string>{ev11("2011:1007:9999:1003")});
}

// A bind row at a bound site whose child is 0 (never written by the engine)
// would send the default bind and the default rebind to each other: the row
// gets the child.
TEST_P(Rebind, ARowWithoutChildGetsTheChild) {
    bind(P, 2011, D1, 0);
    dbbs_cache_invalidate(0);
    EXPECT_EQ(Bsm_dflt_bind(2011, P, F3), 1);
    EXPECT_EQ(Bsm_binding(2011, P), F3);
    EXPECT_EQ(told(), std::vector<std::string>{ev11("2011:1007:0:1003")});
    EXPECT_EQ(dangling(), std::vector<std::string>{});
}

// With checking on, the rebind's "bsite_bind" check is audited once, when
// its job ends; the unbinding job it starts (child 0) checks no bind and
// leaves no audit line.
TEST_P(Rebind, TheEndedRebindIsAudited) {
    sql("delete from bsite where id = " + std::to_string(Y2));
    dbbs_cache_invalidate(0);
    // A status whose code holds read, write, bind, derive and default
    // rights, for the project and V2, which is bound.
    char *names[] = {(char *)"work", nullptr};
    int codes[] = {0x8f, 0};
    char *none[] = {nullptr};
    int no_codes[] = {0};
    ASSERT_EQ(Acs_init_access(names, codes, 1, none, no_codes, no_codes, 0), 1);
    sql("update compver set status = '143' where id in (" + std::to_string(P) + ", " + std::to_string(V2) +
        ")");
    dbcv_cache_invalidate(P);
    dbcv_cache_invalidate(V2);
    // Rules from the administration object; the root user's lookup of the
    // load forgets the session, which is set after it.
    sql("update attrib set textval = '*/*:bsite_bind::yes:always;*/*:*::yes:never;' where id = 425");
    dbs_uncache();
    testing::internal::CaptureStdout();
    ASSERT_EQ(Acs_init_secur(110), 1);
    testing::internal::GetCapturedStdout();
    Rfc_set_user("alice");
    Acs_enable(1);
    testing::internal::CaptureStdout();
    int ok = Bsm_rebind(2001, P, V2);
    std::string out = testing::internal::GetCapturedStdout();
    Acs_enable(0);
    acs_test_reset();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(out, "AUDIT:  bsite_bind succeeded by alice as .\n");
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(Bsm_binding(2004, P), 0u);
    EXPECT_EQ(dangling(), std::vector<std::string>{});
}

ZEM_SQLC_BACKENDS(Rebind);

// Type methods of the rebind, compiled by the installation's compiler: the
// sites of D1's owner R get a type whose methods the case writes.
class RebindMethods : public Rebind {
protected:
    std::string home;
    void SetUp() override {
        Rebind::SetUp();
        if (HasFatalFailure()) return;
        char dir[] = "/tmp/rebind_home_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home = dir;
        ASSERT_EQ(symlink(ZEM_BIN_DIR, (home + "/bin").c_str()), 0);
        Env_Set("ZEM_HOME", home.c_str());
        prod_TestReset();
        sql("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
            "cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (" +
            std::to_string(kHooked) +
            ", '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'bstype', 'hooked', '1', 0, NULL, 3, "
            "100, "
            "0)");
        sql("update bsite set has_bstype = " + std::to_string(kHooked) + " where id = 2001");
        dbbs_cache_invalidate(0);
        Bsm_reset_cache();
    }
    void TearDown() override {
        Rebind::TearDown();
        if (!home.empty()) system(("rm -rf '" + home + "'").c_str());
        Env_Set("ZEM_HOME", ZEM_SOURCE_DIR);
        prod_TestReset();
    }
    // The method fname of the hooked type: three parameters and body.
    void method(const char *fname, const std::string &body) {
        std::string src =
            "module m\nfile \"m.ids\"\ntspec int_t name=integer builtin\n"
            "link mk FUNC scheduler create_pseudo_job\nlink sr FUNC scheduler set_result\n"
            "const word string \"yes\"\nfunction " +
            std::string(fname) +
            " glob+public\nparam a0 frml+val\nparam a1 frml+val\nparam a2 frml+val\n"
            "local j loc+var tspec=int_t\nline 1\n    SPUSH #1\n" +
            body;
        std::string text = amtest::text_form(src);
        std::string quoted;
        for (char ch : text) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        // Each method row gets an id of its own in this process: a module
        // "attr:<id>" loaded by an earlier test must not answer for it.
        static int next_id = 6000;
        sql("insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (" +
            std::to_string(next_id++) + ", '" + std::string(fname) + "', 946684800, '" + quoted +
            "', NULL, " + std::to_string(kHooked) + ", 17)");
        dbs_uncache();
        Am_clear_cache();
        Bsm_reset_cache();
    }
};

// A job made and finished with TRUE before the method answers it.
const char *kDoneJob =
    "    FCALL/0 @mk\n    PASSIGN frm0\n    PUSH frm0\n    PUSH #true\n    PFCALL/2 @sr\n"
    "    FRET frm0\n";
// A job made and finished with FALSE.
const char *kFailedJob =
    "    FCALL/0 @mk\n    PASSIGN frm0\n    PUSH frm0\n    PUSH #false\n    PFCALL/2 @sr\n"
    "    FRET frm0\n";
// A job left running.
const char *kRunningJob = "    FCALL/0 @mk\n    FRET stk0\n";

// An unbinding job of the default rebind that ends FALSE (its site's type
// refuses in pre_rebind) cancels the whole rebind: nothing changes, nothing
// is told, and the rebind's own job ends FALSE.
TEST_P(RebindMethods, AFailedUnbindingJobCancelsTheRebind) {
    sql("update bsite set has_bstype = 404 where id = 2001");
    sql("update bsite set has_bstype = " + std::to_string(kHooked) + " where id = 2004");
    sql("delete from bsite where id = " + std::to_string(Y2));
    dbbs_cache_invalidate(0);
    method("pre_rebind", kFailedJob);
    std::vector<std::string> before = table();
    EXPECT_EQ(Bsm_rebind_default(2001, P, V2), 0);
    EXPECT_EQ(table(), before);
    EXPECT_TRUE(told().empty());
    EXPECT_FALSE(dbt_intransac());
    int job = Bsm_rebind_async(2001, P, V2);
    ASSERT_GT(job, 0);
    EXPECT_EQ(job_result(job), 0);
    EXPECT_EQ(table(), before);
    EXPECT_TRUE(told().empty());
}

TEST_P(RebindMethods, PreRebindAnsweringAStringIsRefused) {
    method("pre_rebind", "    FRET @word\n");
    std::vector<std::string> before = table();
    EXPECT_EQ(Bsm_rebind_async(2001, P, V2), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_BSM_METHOD_RESULT_TYPE});
    EXPECT_EQ(table(), before);
    EXPECT_TRUE(told().empty());
    // The child bound there already: a TRUE job at once, the method never runs.
    int job = Bsm_rebind_async(2001, P, D1);
    ASSERT_GT(job, 0);
    EXPECT_EQ(job_result(job), 1);
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(RebindMethods, PreRebindJobsHoldTheRebindUntilTheyEnd) {
    method("pre_rebind", kRunningJob);
    std::vector<std::string> before = table();
    int job = Bsm_rebind_async(2001, P, V2);
    ASSERT_GT(job, 1);
    // The pre-step's job was made just before the rebind job.
    int pre = job - 1;
    EXPECT_EQ(finished(pre), 0);
    EXPECT_EQ(finished(job), 0);
    EXPECT_EQ(table(), before);
    DVAL t{};
    dval_set(&t, BT_BOOLEAN, INIT, MTXID_BAD, 1);
    ASSERT_EQ(Idrlib_set_result(pre, &t), 1);
    EXPECT_EQ(job_result(job), 1);
    EXPECT_EQ(Bsm_binding(2001, P), V2);
    EXPECT_EQ(Bsm_binding(X2, P), F1);
    EXPECT_EQ(dangling(), std::vector<std::string>{});
    told();

    // A pre-step ending with FALSE: the rebind's result is FALSE, nothing
    // changes.
    before = table();
    job = Bsm_rebind_async(2001, P, D1);
    ASSERT_GT(job, 1);
    dval_set(&t, BT_BOOLEAN, INIT, MTXID_BAD, 0);
    ASSERT_EQ(Idrlib_set_result(job - 1, &t), 1);
    EXPECT_EQ(job_result(job), 0);
    EXPECT_EQ(table(), before);
    EXPECT_TRUE(told().empty());

    // A job that ended before the method answered: the synchronous rebind
    // returns at once.
    sql("delete from attrib where is_attr_of = " + std::to_string(kHooked));
    method("pre_rebind", kDoneJob);
    EXPECT_EQ(Bsm_rebind(2001, P, D1), 1);
    EXPECT_EQ(Bsm_binding(2003, P), F1);
    EXPECT_EQ(dangling(), std::vector<std::string>{});
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(RebindMethods, PostRebindAnsweringZeroFailsTheJobAfterTheChange) {
    method("post_rebind", "    FRET #0\n");
    int job = Bsm_rebind_async(2001, P, V2);
    ASSERT_GT(job, 0);
    EXPECT_EQ(job_result(job), 0);
    // The data base was changed all the same.
    EXPECT_EQ(Bsm_binding(2001, P), V2);
    EXPECT_EQ(Bsm_binding(X2, P), F1);
    EXPECT_EQ(dangling(), std::vector<std::string>{});
    EXPECT_EQ(told(), std::vector<std::string>{ev11("2001:1011:1003:1002:2003:3003:1005:2004:3004:1006")});
    // A post-step job: the rebind ends when it does.
    sql("delete from attrib where is_attr_of = " + std::to_string(kHooked));
    method("post_rebind", kRunningJob);
    job = Bsm_rebind_async(2001, P, D1);
    ASSERT_GT(job, 1);
    EXPECT_EQ(Bsm_binding(2001, P), D1);
    EXPECT_EQ(finished(job), 0);
    DVAL t{};
    dval_set(&t, BT_BOOLEAN, INIT, MTXID_BAD, 0);
    // Its value is not examined.
    ASSERT_EQ(Idrlib_set_result(job + 1, &t), 1);
    EXPECT_EQ(job_result(job), 1);
}

ZEM_SQLC_BACKENDS(RebindMethods);

}  // namespace
