// A one-column table t for transaction tests: rows are inserted and counted
// through the client layer's prepared statements.
#pragma once
#include <gtest/gtest.h>

#include "sqlc.h"

namespace testsupport {

inline long rows_in_t() {
    int32_t n = -1;
    sqlc_out o = sqlc_oint(&n);
    if (!sqlc_prepared("count_t")) sqlc_prepare("count_t", "select count(*) from t");
    sqlc_select1("count_t", nullptr, 0, &o, 1);
    return n;
}

inline void insert_t(int v) {
    if (!sqlc_prepared("ins_t")) sqlc_prepare("ins_t", "insert into t ( x ) values ( ? )");
    sqlc_param p = sqlc_pint(v);
    ASSERT_EQ(sqlc_execute("ins_t", &p, 1), 0);
}

}  // namespace testsupport
