// A fresh data base on each backend holding the repository schema and seed,
// made by the same code that zem_dbadmin create runs.
//   class MyT : public testsupport::RepoTest {};  ...  ZEM_SQLC_BACKENDS(MyT);
// sample(): 1 also loads the sample seed.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "dbu.h"
#include "plat/prod.h"
#include "support/sqlc_fixture.h"
#include "testhooks.h"

namespace testsupport {

class RepoTest : public SqlcTest {
protected:
    virtual int sample() const { return 1; }
    void SetUp() override {
        SqlcTest::SetUp();
        if (HasFatalFailure()) return;
        // The seed files of the source tree, as an installation has them.
        setenv("ZEM_HOME", ZEM_SOURCE_DIR, 1);
        prod_TestReset();
        dbu_test_reset();
        ASSERT_EQ(dbu_make_repository("/repo/path", sample()), 1);
    }
    void TearDown() override {
        SqlcTest::TearDown();
        unsetenv("ZEM_HOME");
        prod_TestReset();
    }
};

}  // namespace testsupport
