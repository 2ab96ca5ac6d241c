// A backend's client library is opened on its first connect: a library that
// is missing or is not the backend's is a connect failure with a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/sqlc_fixture.h"

namespace {

class SqlcClientLibrary : public testsupport::SqlcTest {};

TEST_P(SqlcClientLibrary, AnUnusableLibraryFailsTheConnectWithAMessage) {
    const int backend = pg() ? SQLC_POSTGRES : SQLC_SQLITE;
    const std::string head =
        std::string("the ") + (pg() ? "PostgreSQL" : "SQLite") + " client library could not be loaded: ";
    // Not while a data base is open: the backend runs through the library.
    EXPECT_EQ(sqlc_test_client_library(backend, "libzem-none.so"), -1);
    EXPECT_EQ(sqlc_exec_immediate("create table t (a integer)"), 0) << sqlc_ca.errtext;
    struct Case {
        const char *soname;
        std::string says;
    } cases[] = {
        {"libzem-none.so.5", "libzem-none.so.5"},                                      // not installed
        {"libm.so.6", std::string("libm.so.6 has no ") + (pg() ? "PQ" : "sqlite3_")},  // not the backend's
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.soname);
        sqlc_close_database();
        ASSERT_EQ(sqlc_test_client_library(backend, c.soname), 0);
        EXPECT_EQ(sqlc_database(nullptr), SQLC_E_CONNECT);
        EXPECT_EQ(sqlc_connected(), 0);
        std::string text = sqlc_ca.errtext;
        EXPECT_EQ(text.find(head), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_STREQ(sqlc_ca.sqlerrm, c.soname);
        // The layer stays closed and answers with codes.
        EXPECT_EQ(sqlc_exec_immediate("select 1"), SQLC_E_NODB);
        EXPECT_EQ(sqlc_begin(), SQLC_E_NODB);
        // A second attempt fails the same way (nothing half-loaded is kept).
        EXPECT_EQ(sqlc_database(nullptr), SQLC_E_CONNECT);
    }
    // The backend's own library again: the same data base, its table there.
    ASSERT_EQ(sqlc_test_client_library(backend, nullptr), 0);
    ASSERT_EQ(db.connect(), 0) << sqlc_ca.errtext;
    EXPECT_EQ(sqlc_exec_immediate("insert into t values (1)"), 0) << sqlc_ca.errtext;
}

ZEM_SQLC_BACKENDS(SqlcClientLibrary);

}  // namespace

// The engine names neither client library among the ones it needs: a run
// that opens no data base maps neither (nor the libraries libpq needs).
TEST(SqlcClientLibraryLink, TheEngineNeedsNeitherClientLibraryAtStart) {
    FILE *p = popen("ldd '" ZEM_ENGINE_PATH "'", "r");
    ASSERT_NE(p, nullptr);
    std::string needed;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) needed += buf;
    ASSERT_EQ(pclose(p), 0) << needed;
    EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
    for (const char *lib : {"libpq.so", "libsqlite3.so", "libssl.so", "libgssapi_krb5.so", "libldap"})
        EXPECT_EQ(needed.find(lib), std::string::npos) << lib << " in\n" << needed;
}
