// The seeded repository of the data-base layer tests: a memory context for
// results, nested transactions opened and closed by the test, and a
// transaction left open cancelled at the end.
#pragma once
#include "dbi_support.h"
#include "dbt.h"
#include "mtx.h"
#include "support/repo_fixture.h"

namespace dbitest {

class DbRepoTest : public testsupport::RepoTest {
protected:
    MTXID ctx = MTXID_BAD;
    int level = 0;
    int sample() const override { return 0; }
    void SetUp() override {
        testsupport::RepoTest::SetUp();
        if (HasFatalFailure()) return;
        take_messages();
        ctx = MTX_OPEN();
    }
    void TearDown() override {
        if (dbt_intransac()) dbt_cancel(1);
        dbt_reset();
        mtx_close(ctx);
        testsupport::RepoTest::TearDown();
    }
    void begin() { ASSERT_EQ(level = dbt_start(), 1); }
    void commit() { ASSERT_EQ(dbt_commit(level), 1); }
};

}  // namespace dbitest
