// The PostgreSQL client library is opened on the first connect: a library
// that is missing or is not libpq is a connect failure with a message.
#include <gtest/gtest.h>

#include <string>

#include "support/sqlc_fixture.h"

namespace {

class SqlcClientLibrary : public testsupport::SqlcTest {};

TEST_P(SqlcClientLibrary, AnUnusableLibraryFailsTheConnectWithAMessage) {
    // Not while a data base is open: the backend runs through the library.
    EXPECT_EQ(sqlc_test_client_library(SQLC_POSTGRES, "libzem-none.so"), -1);
    EXPECT_EQ(sqlc_exec_immediate("select 1"), 0);
    struct Case {
        const char *soname;
        const char *says;
    } cases[] = {
        {"libzem-none.so.5", "libzem-none.so.5"},  // not installed
        {"libm.so.6", "libm.so.6 has no PQ"},      // a library without libpq's functions
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.soname);
        sqlc_close_database();
        ASSERT_EQ(sqlc_test_client_library(SQLC_POSTGRES, c.soname), 0);
        EXPECT_EQ(sqlc_database(nullptr), SQLC_E_CONNECT);
        EXPECT_EQ(sqlc_connected(), 0);
        std::string text = sqlc_ca.errtext;
        EXPECT_NE(text.find("the PostgreSQL client library could not be loaded: "), std::string::npos)
            << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_STREQ(sqlc_ca.sqlerrm, c.soname);
        // The layer stays closed and answers with codes.
        EXPECT_EQ(sqlc_exec_immediate("select 1"), SQLC_E_NODB);
        EXPECT_EQ(sqlc_begin(), SQLC_E_NODB);
        // A second attempt fails the same way (nothing half-loaded is kept).
        EXPECT_EQ(sqlc_database(nullptr), SQLC_E_CONNECT);
    }
    // libpq itself again: the layer connects and runs statements.
    ASSERT_EQ(sqlc_test_client_library(SQLC_POSTGRES, nullptr), 0);
    ASSERT_EQ(db.connect(), 0) << sqlc_ca.errtext;
    EXPECT_EQ(sqlc_exec_immediate("create table t (a integer)"), 0) << sqlc_ca.errtext;
    EXPECT_EQ(sqlc_exec_immediate("insert into t values (1)"), 0) << sqlc_ca.errtext;
}

// Only the PostgreSQL library is opened at run time.
INSTANTIATE_TEST_SUITE_P(Db, SqlcClientLibrary, ::testing::Values(testsupport::SqlcBackend::postgres),
                         testsupport::sqlc_param_name);

}  // namespace
