// The client-layer fixture: each test runs once per backend, against its own
// fresh data base, with the layer connected to it (see sqlc_db.h).
//   class MyTest : public testsupport::SqlcTest {};
//   TEST_P(MyTest, Works) { ... db.second(&c); db.stop_server(); ... }
//   ZEM_SQLC_BACKENDS(MyTest);
// Test names end in /sqlite or /pg; the pg ones carry the ctest label pg.
#pragma once
#include <gtest/gtest.h>

#include "support/sqlc_db.h"

namespace testsupport {

class SqlcTest : public ::testing::TestWithParam<SqlcBackend> {
protected:
    SqlcDb db;
    // Lock-wait bound the layer is connected with (ms).
    virtual int lock_wait_ms() const { return 300; }
    void SetUp() override {
        sqlc_inject_clear();
        ASSERT_TRUE(db.make(GetParam())) << db.error;
        ASSERT_EQ(db.connect(lock_wait_ms()), 0) << sqlc_ca.errtext;
        sqlc_tx_counts_reset();
    }
    void TearDown() override {
        sqlc_inject_clear();
        sqlc_set_trace(nullptr, nullptr);
        sqlc_close_database();
    }
    bool pg() const { return GetParam() == SqlcBackend::postgres; }
};

inline std::string sqlc_param_name(const ::testing::TestParamInfo<SqlcBackend> &i) {
    return sqlc_backend_label(i.param);
}

}  // namespace testsupport

#define ZEM_SQLC_BACKENDS(Suite)                                                                            \
    INSTANTIATE_TEST_SUITE_P(                                                                               \
        Db, Suite, ::testing::Values(testsupport::SqlcBackend::sqlite, testsupport::SqlcBackend::postgres), \
        testsupport::sqlc_param_name)
