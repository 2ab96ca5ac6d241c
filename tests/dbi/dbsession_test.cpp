// The session on a SQLite repository directory: opening, the control rows,
// the statement trace, closing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dbad.h"
#include "dbi_support.h"
#include "dbs.h"
#include "dbt.h"
#include "plat/Env.h"
#include "sqlc.h"
#include "trace.h"

using dbitest::take_ids;
using dbitest::take_messages;

namespace {

// Builds a throwaway repository with an empty control table, then drives the session through
// dbs_open and dbs_close against it. SetUp writes through the sqlc layer directly and closes
// again, so the session starts without a connection. The tests compare return values, captured
// output and the queue of reported messages; take_ids and take_messages empty that queue, so a
// check sees what was reported since the last one.
class Session : public testing::Test {
protected:
    dbitest::RepoDir dir;
    void SetUp() override {
        umask(077);
        dbitest::write_file(dir.db() + "/informixdb", "repo\n");
        std::string file = dir.db() + "/repo.sqlite";
        sqlc_target t;
        t.backend = SQLC_SQLITE;
        t.path = file.c_str();
        t.create = 1;
        ASSERT_EQ(sqlc_set_target(&t), 0);
        ASSERT_EQ(sqlc_database("repo"), 0);
        ASSERT_EQ(sqlc_exec_immediate("create table control ( id integer primary key , info varchar(255) )"),
                  0);
        // The connection must be gone before a test runs, because dbs_open makes its own.
        ASSERT_EQ(sqlc_close_database(), 0);
    }
    // Runs after tests that already closed as well. The message queue is emptied last, so that
    // whatever the close reports does not reach the next test.
    void TearDown() override {
        dbs_close();
        take_messages();
    }
    std::string open_quiet() {
        testing::internal::CaptureStdout();
        // EXPECT, not ASSERT: a fatal gtest assertion needs a function returning void, and this
        // one returns the captured text.
        EXPECT_EQ(dbs_open(dir.db().c_str()), 1);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Session, OpenStateVersionAndClose) {
    EXPECT_EQ(dbs_init(dir.db().c_str()), 1);
    std::string out = open_quiet();
    EXPECT_EQ(dbitest::without_stamp(out),
              "Opened Halvorn Vantrel Release 3.1 db " + dir.repo + " dbname repo.\n");
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(dbs_is_open(), 1);

    // A second open without a close is refused; the session stays.
    EXPECT_EQ(dbs_open(dir.db().c_str()), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_ALREADY_OPEN});
    EXPECT_EQ(dbs_is_open(), 1);

    // No row 5: created with "2".
    EXPECT_EQ(dbs_perm_cache_state(), 2);
    EXPECT_EQ(dbs_set_perm_cache_state(1), 0);  // outside a transaction
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_TXN_NEEDED});
    // Pairs of the state set and the state read back. 1, 2 and 3 come back as they are; 7 and 0
    // both read as 2, the same value as when the row did not exist.
    const struct { int set, read; } rows[] = {{1, 1}, {3, 3}, {7, 2}, {2, 2}, {0, 2}};
    for (auto &r : rows) {
        ASSERT_EQ(dbt_start(), 1);
        EXPECT_EQ(dbs_set_perm_cache_state(r.set), 1);
        EXPECT_EQ(dbt_commit(1), 1);
        EXPECT_EQ(dbs_perm_cache_state(), r.read) << r.set;
    }
    // A state set before the row was ever written is stored, not lost.
    ASSERT_EQ(dbt_start(), 1);
    // With row 5 gone inside the same transaction, an update alone would match nothing, so the set
    // has to create the row again for 3 to be read back.
    ASSERT_EQ(sqlc_exec_immediate("delete from control where id = 5"), 0);
    EXPECT_EQ(dbs_set_perm_cache_state(3), 1);
    EXPECT_EQ(dbt_commit(1), 1);
    EXPECT_EQ(dbs_perm_cache_state(), 3);
    EXPECT_TRUE(take_messages().empty());

    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_close(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Closed db " + dir.repo + ".\n");
    EXPECT_EQ(dbs_is_open(), 0);

    // The version is kept for the process, across a close.
    ASSERT_EQ(sqlc_database("repo"), 0);
    // This row would make a fresh read give 9.9. The next open still prints 3.1, which shows that
    // the value comes from the process and not from the table.
    ASSERT_EQ(sqlc_exec_immediate("insert into control ( id , info ) values ( 1 , '9.9' )"), 0);
    ASSERT_EQ(sqlc_close_database(), 0);
    out = open_quiet();
    EXPECT_NE(out.find("Release 3.1 "), std::string::npos) << out;
}

// Expects a process in which no version has been read yet, since one that was read is kept across
// opens.
TEST_F(Session, VersionFromControlRow) {
    ASSERT_EQ(sqlc_database("repo"), 0);
    ASSERT_EQ(sqlc_exec_immediate("insert into control ( id , info ) values ( 1 , '4.2' )"), 0);
    ASSERT_EQ(sqlc_close_database(), 0);
    EXPECT_NE(open_quiet().find("Release 4.2 db "), std::string::npos);
    EXPECT_STREQ(dbad_get_dbversion(), "4.2");
}

// The variable is set before the open, yet the version read during that open leaves no trace line.
// The calls after it do, on standard output.
TEST_F(Session, TraceStartsAfterTheFirstOpen) {
    Env_Set("ZEM_ENG_DEBUG", "1");
    std::string out = open_quiet();
    EXPECT_EQ(out.find("dbad_get_dbversion"), std::string::npos) << out;  // not yet on
    testing::internal::CaptureStdout();
    ASSERT_EQ(dbt_start(), 1);
    dbs_perm_cache_state();
    // Ends the transaction here, so that the close in TearDown does not find one open.
    dbt_cancel(1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dbt_start \n\n\nBEGIN WORK\n"), std::string::npos) << out;
    // The trace shows the statement with its placeholder, not the value bound to it.
    EXPECT_NE(out.find("dbs_perm_cache_state select info from control where id = ?\n"), std::string::npos)
        << out;
    Env_Set("ZEM_ENG_DEBUG", nullptr);
}

// The hook is a plain function without a context argument, so the test hands it the file through
// this global.
FILE *g_log_file = nullptr;
FILE *log_into_file(FILE *) {
    return g_log_file;
}

// The "Opened" line goes through the log writer: into the log stream the
// script module installs (the personal log file), stamped in UTC.
TEST_F(Session, OpenedLineGoesToThePersonalLog) {
    g_log_file = tmpfile();
    exec_set_log_stream_hook(log_into_file);
    // Nothing may reach standard output while the hook supplies another stream.
    EXPECT_EQ(open_quiet(), "");
    // Taken out before the file is closed, so that no later log line is written to a closed
    // stream.
    exec_set_log_stream_hook(nullptr);
    // The same stream was just written; C requires repositioning before it is read.
    rewind(g_log_file);
    char line[2048] = "";
    ASSERT_NE(fgets(line, sizeof line, g_log_file), nullptr);
    fclose(g_log_file);
    std::string l = line;
    // The stamp takes the first 19 characters, " GMT " the five at 19 to 23, and so the message
    // begins at 24.
    EXPECT_EQ(l.substr(19, 5), " GMT ") << l;
    EXPECT_EQ(l.substr(24), "Opened Halvorn Vantrel Release 3.1 db " + dir.repo + " dbname repo.\n");
}

TEST_F(Session, ExplainIsAnnouncedAndTheOpenSucceeds) {
    Env_Set("ZEMDB_EXPLAIN", "1");
    std::string out = open_quiet();
    Env_Set("ZEMDB_EXPLAIN", nullptr);
    EXPECT_NE(out.find("Opened "), std::string::npos) << out;
    EXPECT_NE(out.find("SET EXPLAIN ON\n"), std::string::npos) << out;
    EXPECT_TRUE(take_messages().empty());
}

TEST_F(Session, FailedOpenLeavesTheSessionClosed) {
    // No control table: reading the version fails through the report.
    dbitest::RepoDir other;
    dbitest::write_file(other.db() + "/informixdb", "repo\n");
    std::string file = other.db() + "/repo.sqlite";
    // SQLite accepts an empty file as a database without tables, so the connection succeeds and
    // the first select on control is what fails.
    dbitest::write_file(file, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_open(other.db().c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto msgs = take_messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_NE(msgs.back().text.find("Function dbad_get_dbversion"), std::string::npos) << msgs.back().text;
    EXPECT_EQ(dbs_is_open(), 0);
    // The layer is free for the next open.
    EXPECT_EQ(dbitest::without_stamp(open_quiet()).substr(0, 7), "Opened ");
}

TEST_F(Session, UnknownServerFailsWithItsMessage) {
    // Replaces the plain name from SetUp with one that carries a server after the @.
    dbitest::write_file(dir.db() + "/informixdb", "repo@nosuchserver\n");
    Env_Set("ZEM_HOME", dir.root.c_str());
    // Both streams are captured to keep the test output quiet; their text is dropped, and the
    // message id and the closed state are what count.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dbs_open(dir.db().c_str()), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_AUTH_PARAMS});
    EXPECT_EQ(dbs_is_open(), 0);
}

}  // namespace
