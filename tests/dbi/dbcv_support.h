// A seeded repository on each backend with the data-base session taking the
// fixture's connection, and the object-version cache emptied around each test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dbcv.h"
#include "dbschema.h"
#include "dbi_support.h"
#include "dbs.h"
#include "dbt.h"
#include "dbu.h"
#include "plat/String.h"
#include "plat/prod.h"
#include "support/sqlc_fixture.h"
#include "testhooks.h"

namespace dbitest {

// Makes the object-version cache hold a permanent entry (the object other),
// or none at all.
inline void hold_permanent_entry(bool on, CVID other) {
    if (on) {
        dbs_set_perm_cache_mode(1);
        ASSERT_NE(dbcv_cache_lookup(other, 1), nullptr);
        dbs_set_perm_cache_mode(0);
        ASSERT_EQ(dbcv_has_perm_cache(), 1);
    } else {
        dbcv_cache_test_reset();
        ASSERT_EQ(dbcv_cache_init(), 1);
        ASSERT_EQ(dbcv_has_perm_cache(), 0);
    }
}

class CvRepoTest : public testsupport::SqlcTest {
protected:
    // Statements on a second connection, then the change counter moved: as
    // another engine's writing commit.
    void other_engine(const std::vector<std::string> &sql) {
        testsupport::SecondConn c;
        ASSERT_TRUE(db.second(&c));
        std::string err;
        for (const std::string &s : sql) ASSERT_EQ(c.exec(s, &err), 0) << s << ": " << err;
        std::string bump = pg() ? "select nextval('repository_changes')"
                                : "update control set nextid = nextid + 1 where id = 4";
        ASSERT_EQ(c.exec(bump, &err), 0) << err;
    }
    void other_engine(const std::string &sql) { other_engine(std::vector<std::string>{sql}); }
    void SetUp() override {
        testsupport::SqlcTest::SetUp();
        if (HasFatalFailure()) return;
        setenv("ZEM_HOME", ZEM_SOURCE_DIR, 1);
        prod_TestReset();
        dbu_test_reset();
        ASSERT_EQ(dbu_make_repository("/repo/path", 0), 1);
        dbs_test_adopt("/repo/path");
        dbcv_cache_test_reset();
        free_cvinfoq_qid();
        dbcv_free_pts_qid();
        dbcv_set_schema(&dbu_schema_point);
        ASSERT_EQ(dbcv_cache_init(), 1);
        Str_SetCaseMode(1);
        take_messages();
    }
    void TearDown() override {
        if (dbt_intransac()) dbt_cancel(1);
        dbt_reset();
        dbs_set_perm_cache_mode(0);
        dbcv_cache_test_reset();
        Str_SetCaseMode(1);
        testing::internal::CaptureStdout();
        dbs_close();
        testing::internal::GetCapturedStdout();
        testsupport::SqlcTest::TearDown();
        unsetenv("ZEM_HOME");
        prod_TestReset();
    }
};

}  // namespace dbitest
