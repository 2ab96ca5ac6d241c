// The binding-site manager's checks decide on rows as they stand inside the
// write's transaction, not as this engine cached them: the three-level
// project of the data-base tests with checking on, a row changed by plain
// statements behind the caches after this engine read it, then the
// operation. On both backends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../dbi/dbi_support.h"
#include "../dbi/project_fixture.h"
#include "acs.h"
#include "bsm.h"
#include "bsm_jobs.h"
#include "ccg.h"
#include "dbcv.h"
#include "dbs.h"
#include "dbt.h"
#include "emi.h"
#include "rfc.h"
#include "support/repevent.h"
#include "testhooks.h"

using namespace dbitest;

namespace {

// Status codes: read, write, bind, derive and default; read and default.
enum { S_WORK = 0x8f, S_RO = 0x81 };

class BsmLocked : public ProjectTest {
protected:
    int sample() const override { return 1; }
    void SetUp() override {
        ProjectTest::SetUp();
        if (HasFatalFailure()) return;
        testsupport::load_sample_lib();
        if (HasFatalFailure()) return;
        ccg_install();
        char *names[] = {(char *)"work", (char *)"ro", nullptr};
        int codes[] = {S_WORK, S_RO, 0};
        char *none[] = {nullptr};
        int no_codes[] = {0};
        ASSERT_EQ(Acs_init_access(names, codes, 2, none, no_codes, no_codes, 0), 1);
        sql("update compver set status = '" + std::to_string(S_WORK) + "' where id between 1001 and 1010");
        sql("update attrib set textval = '*/*:*::yes:never;' where id = 425");
        dbs_uncache();
        testing::internal::CaptureStdout();
        ASSERT_EQ(Acs_init_secur(110), 1);
        testing::internal::GetCapturedStdout();
        Rfc_set_user("alice");
        Acs_enable(1);
        Bsm_reset_cache();
        dbcv_cache_invalidate(0);
        take_messages();
        testsupport::take_events();
    }
    void TearDown() override {
        Acs_enable(0);
        acs_test_reset();
        Bsm_set_rebind_points(nullptr);
        Bsm_set_job_hooks(nullptr);
        testsupport::take_events();
        ProjectTest::TearDown();
    }
    static std::string first(const std::string &query) {
        int32_t n = -1;
        int ind = 0;
        sqlc_out o = sqlc_oint(&n, &ind);
        EXPECT_EQ(sqlc_prepare("bsm_lock_q", query.c_str()), 0) << query;
        EXPECT_EQ(sqlc_select1("bsm_lock_q", nullptr, 0, &o, 1), 0) << query;
        return std::to_string(n);
    }
    // What the operations may change: the project's bind rows and the
    // sites with their tags and order.
    static std::string state() {
        return first("select count(*) from bind where has_asm = 1001") + "/" +
               first("select count(*) from bsite") + "/" +
               first("select count(*) from bind where has_asm = 1001 and has_child = 1007") + "/" +
               first("select count(*) from bsite where tag = 'x'") + "/" +
               first("select has_next_bs from bsite where id = 2004");
    }
};

// Each case: this engine reads the object's row (its status is cached as
// work), the row is made read-only behind the caches, and the operation,
// whose checks before the transaction pass on the cached row, is refused on
// the row it locks; nothing is written and no transaction stays open.
TEST_P(BsmLocked, ChecksDecideOnTheRowAsItStandsNotOnTheCachedOne) {
    struct Case {
        const char *what;
        CVID changed;  // made read-only behind the caches
        std::function<int()> op;
    };
    const Case cases[] = {
        {"bind in a project made read-only", P, [] { return Bsm_bind(2011, P, F3); }},
        {"bind of a child that lost its bind right", F3, [] { return Bsm_bind(2011, P, F3); }},
        {"bind at a bound site (a rebind) in a project made read-only", P,
         [] { return Bsm_bind(2003, P, F3); }},
        {"unbind in a project made read-only", P, [] { return Bsm_bind(2005, P, 0); }},
        {"rebind in a project made read-only", P, [] { return Bsm_rebind(2003, P, F3); }},
        {"site create on an owner made read-only", D2,
         [] { return (int)Bsm_create("n", D2, 404, "SUB/file/n", 0); }},
        {"quick site create on an owner made read-only", D2,
         [] { return (int)Bsm_create_quick("n", D2, 404, "SUB/file/n", 0); }},
        {"tag of a site whose owner was made read-only", D1, [] { return Bsm_set_tag(2003, "t"); }},
        {"order of a site whose owner was made read-only", D1, [] { return Bsm_set_next(2004, 2003); }},
        {"descriptor of a site whose owner was made read-only", D1,
         [] { return Bsm_set_descriptor(2003, "SUB/file/t"); }},
        {"delete of a site whose owner was made read-only", D1, [] { return Bsm_delete(2011); }},
    };
    const std::string before = state();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (CVID id : {P, D1, D2, F3}) ASSERT_EQ(Acs_cv_status_code(id), S_WORK);
        sql("update compver set status = '" + std::to_string(S_RO) +
            "' where id = " + std::to_string(c.changed));
        ASSERT_EQ(Acs_cv_status_code(c.changed), S_WORK);  // the cache still says work
        EXPECT_EQ(c.op(), 0);
        EXPECT_EQ(take_ids(), std::vector<int>{EMI_ACS_NO_ACCESS});
        EXPECT_EQ(state(), before);
        EXPECT_FALSE(dbt_intransac());
        EXPECT_EQ(testsupport::take_events().find("deliver"), std::string::npos);
        sql("update compver set status = '" + std::to_string(S_WORK) +
            "' where id = " + std::to_string(c.changed));
        dbcv_cache_invalidate(0);
        Acs_reset_status_cache();
    }
}

// A site deleted behind the caches after this engine read it: the changes
// of the site are refused with the site's message, a bind at it writes no
// row.
TEST_P(BsmLocked, ASiteDeletedBehindTheCachesIsGone) {
    struct Case {
        const char *what;
        std::function<int()> op;
        std::vector<int> msgs;
    };
    const Case cases[] = {
        {"bind", [] { return Bsm_bind(2011, P, F3); }, {EMI_BSM_NO_SITE}},
        {"tag", [] { return Bsm_set_tag(2011, "t"); }, {EMI_BSM_NO_SITE}},
        {"order", [] { return Bsm_set_next(2011, 2003); }, {EMI_BSM_NO_SITE}},
        {"user data",
         [] {
             DVAL n{};
             dval_set(&n, BT_INTEGER, INIT, MTXID_BAD, 42);
             return Bsm_set_ui_info(2011, &n);
         },
         {EMI_BSM_NO_SITE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Bsm_owner(2011), D1);  // cached
        sql("delete from bsite where id = 2011");
        sql("update bsite set has_next_bs = -2 where id = 2004");
        EXPECT_EQ(c.op(), 0);
        EXPECT_EQ(take_ids(), c.msgs);
        EXPECT_EQ(first("select count(*) from bind where has_bound_bs = 2011"), "0");
        EXPECT_EQ(first("select count(*) from bsite where id = 2011"), "0");
        EXPECT_FALSE(dbt_intransac());
        EXPECT_EQ(testsupport::take_events().find("deliver"), std::string::npos);
        sql("insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values "
            "(2011, 'z', 'SUB/file/z/1', 1003, 404, -2)");
        sql("update bsite set has_next_bs = 2011 where id = 2004");
        dbbs_cache_invalidate(0);
    }
}

// The checks made again on the locked rows still let the operations through
// on rows that allow them: bind, rebind and unbind in the project, and the
// site changes, each stored.
TEST_P(BsmLocked, RowsThatAllowTheOperationLetItThrough) {
    EXPECT_EQ(Bsm_bind(2011, P, F3), 1);
    EXPECT_EQ(Bsm_binding(2011, P), F3);
    EXPECT_EQ(Bsm_bind(2003, P, F2), 1);
    EXPECT_EQ(Bsm_binding(2003, P), F2);
    EXPECT_EQ(Bsm_bind(2011, P, 0), 1);
    EXPECT_EQ(Bsm_binding(2011, P), 0u);
    BSID n = Bsm_create("n", D2, 404, "SUB/file/n", 0);
    EXPECT_NE(n, 0u);
    EXPECT_NE(n, BSM_ID_BAD);
    EXPECT_EQ(Bsm_set_tag(2003, "t"), 1);
    EXPECT_EQ(Bsm_set_next(2011, 2003), 1);
    EXPECT_EQ(Bsm_delete(n), 1);
    EXPECT_TRUE(take_ids().empty());
    EXPECT_FALSE(dbt_intransac());
}

ZEM_SQLC_BACKENDS(BsmLocked);

}  // namespace
