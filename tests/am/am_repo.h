// A seeded repository for the attribute manager's tests: object versions
// and attribute rows written each in a transaction of its own.
#pragma once
#include <cstdio>

#include "dbat.h"
#include "dbcv.h"
#include "dbi/dbcv_support.h"

namespace amtest {

class AmRepoTest : public dbitest::CvRepoTest {
protected:
    // An object version IDS/cvtype/name/1 of the type object type, owned by
    // alice, in the root model.
    CVID make(const char *cvtype, const char *name, CVID type) {
        char s[] = "IDS", t[32], n[64], v[] = "1";
        snprintf(t, sizeof t, "%s", cvtype);
        snprintf(n, sizeof n, "%s", name);
        CVID id = 0;
        tx([&] {
            return (id = dbcv_create(s, t, n, v, "alice", "131", 1000, 0, 0, -1, type, 100, nullptr)) != 0;
        });
        return id;
    }
    // Runs f inside an outermost transaction that must commit.
    template <typename F>
    void tx(F f) {
        int level = dbt_start();
        ASSERT_EQ(level, 1);
        ASSERT_TRUE(f());
        ASSERT_EQ(dbt_commit(level), 1);
    }
};

}  // namespace amtest
