// The fixture of the multi-engine tests: a repository made with the sample
// seed on the test's backend, with the sample and barrier libraries built.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/multi_engine.h"
#include "support/sqlc_fixture.h"

namespace multit {

class RepoCase : public ::testing::TestWithParam<testsupport::SqlcBackend> {
protected:
    SharedRepo repo;
    bool pg() const { return GetParam() == testsupport::SqlcBackend::postgres; }
    void SetUp() override {
        ASSERT_FALSE(rfce::sample_lib().empty());
        ASSERT_FALSE(barrier_lib().empty());
        ASSERT_TRUE(repo.make(GetParam())) << repo.error;
    }
    std::string status_of(long id) {
        return repo.value("select status from compver where id = " + std::to_string(id));
    }
};

}  // namespace multit
