// Nested transactions, the retry rules and failed commits on both backends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbad.h"
#include "dbi_support.h"
#include "dbs.h"
#include "dbt.h"
#include "plat/Env.h"
#include "sqlc.h"
#include "support/sqlc_fixture.h"
#include "support/tx_table.h"

using dbitest::take_ids;
using dbitest::take_messages;

using testsupport::insert_t;
using testsupport::rows_in_t;

namespace {

// Exercises nested transactions and the retry helper against a one-column table t on a live
// connection. The tests call dbt_start, dbt_commit and dbt_cancel, make the layer below fail on
// demand with sqlc_inject, and then compare return values, reported messages, statement counts and
// the rows left in t. Injected errors, the open level and the clock outlive a test, so TearDown
// resets them, the injected errors first so that they cannot hit the cleanup itself.
class Dbt : public testsupport::SqlcTest {
protected:
    void SetUp() override {
        testsupport::SqlcTest::SetUp();
        ASSERT_EQ(sqlc_exec_immediate("create table t ( x integer )"), 0);
        // Messages and counts are cleared after the table is made, so a test starts from zero.
        take_messages();
        sqlc_tx_counts_reset();
    }
    void TearDown() override {
        sqlc_inject_clear();
        dbt_reset();
        dbt_set_clock(nullptr);
        testsupport::SqlcTest::TearDown();
    }
    // Needed after dbs_close, which ends the connection the fixture opened.
    void reconnect() { ASSERT_EQ(db.connect(), 0); }
};

// One step of a transaction case: the call and the result it must give.
struct Step {
    char op;  // 's' start, 'c' commit(level), 'x' cancel(level), 'i' insert a row
    int level;
    // A start returns the new level, or 0 when it is refused; commit and cancel return 1 or 0. The
    // insert step ignores this field.
    int want;
};
struct TxCase {
    const char *name;
    std::vector<Step> steps;
    // Statements that reached the backend. Inner levels send none, so two starts and two commits
    // count as one begin and one commit.
    long begins, commits, rollbacks;
    long rows;  // rows of t afterwards
    // Compared just as zero or not zero, through dbt_intransac.
    int level_after;
};

TEST_P(Dbt, TransactionCases) {
    // In the doomed case, cancelling level 2 returns 1 but sends no rollback yet. From there a
    // start and commit(1) both return 0, until cancel(1) rolls back; the next start then works
    // normally. That makes two begins, one commit and one rollback.
    const TxCase cases[] = {
        {"start start commit(2) commit(1)",
         {{'s', 0, 1}, {'s', 0, 2}, {'i', 0, 0}, {'c', 2, 1}, {'c', 1, 1}},
         1,
         1,
         0,
         1,
         0},
        {"inner cancel dooms the transaction",
         {{'s', 0, 1},
          {'s', 0, 2},
          {'i', 0, 0},
          {'x', 2, 1},
          {'s', 0, 0},
          {'c', 1, 0},
          {'x', 1, 1},
          {'s', 0, 1},
          {'c', 1, 1}},
         2,
         1,
         1,
         0,
         0},
        {"cancel(0) changes nothing", {{'x', 0, 1}, {'c', 0, 0}}, 0, 0, 0, 0, 0},
        {"cancel(1) from level 3 rolls all back",
         {{'s', 0, 1}, {'s', 0, 2}, {'s', 0, 3}, {'i', 0, 0}, {'x', 1, 1}},
         1,
         0,
         1,
         0,
         0},
        {"outermost cancel", {{'s', 0, 1}, {'i', 0, 0}, {'x', 1, 1}}, 1, 0, 1, 0, 0},
        {"inner level stays open", {{'s', 0, 1}, {'s', 0, 2}, {'c', 2, 1}}, 1, 0, 0, 0, 1},
    };
    for (const TxCase &c : cases) {
        SCOPED_TRACE(c.name);
        sqlc_exec_immediate("delete from t");
        // Reset after the delete, so that the counts cover the steps of the case alone.
        sqlc_tx_counts_reset();
        for (const Step &s : c.steps) {
            switch (s.op) {
                case 's':
                    EXPECT_EQ(dbt_start(), s.want);
                    break;
                case 'c':
                    EXPECT_EQ(dbt_commit(s.level), s.want) << "commit " << s.level;
                    break;
                case 'x':
                    EXPECT_EQ(dbt_cancel(s.level), s.want) << "cancel " << s.level;
                    break;
                case 'i':
                    insert_t(7);
                    break;
            }
        }
        EXPECT_EQ(dbt_intransac(), c.level_after ? 1 : 0);
        // Taken before the loop below cancels a level left open, whose rollback would otherwise be
        // counted in the case that ends at level 1.
        sqlc_txcounts n = sqlc_tx_counts();
        EXPECT_EQ(n.begins, c.begins);
        EXPECT_EQ(n.commits, c.commits);
        EXPECT_EQ(n.rollbacks, c.rollbacks);
        while (dbt_intransac()) dbt_cancel(1);
        EXPECT_EQ(rows_in_t(), c.rows);
        EXPECT_TRUE(take_messages().empty());
    }
}

TEST_P(Dbt, WrongLevelFailsWithMessageAndTransactionGoesOn) {
    ASSERT_EQ(dbt_start(), 1);
    insert_t(1);
    // The open level is 1, so 2, -3 and 4 are wrong. Each is refused with a message and changes
    // nothing: the row inserted before is still committed at level 1.
    EXPECT_EQ(dbt_commit(2), 0);
    EXPECT_EQ(dbt_commit(-3), 0);
    EXPECT_EQ(dbt_cancel(4), 0);
    EXPECT_EQ(take_ids(),
              (std::vector<int>{EMI_DB_TXN_BAD_LEVEL, EMI_DB_TXN_BAD_LEVEL, EMI_DB_TXN_BAD_LEVEL}));
    EXPECT_EQ(dbt_intransac(), 1);
    EXPECT_EQ(dbt_commit(1), 1);
    EXPECT_EQ(rows_in_t(), 1);
}

// The clock hook takes no arguments, so the tests move time by changing this variable.
time_t g_fake_now = 1000;
time_t fake_now() {
    return g_fake_now;
}

TEST_P(Dbt, LongTransactionWarningAfterElevenNotTenSeconds) {
    Env_Set("ZEM_LONG_TRANSACTION_WARNING", "10");
    // The limit is remembered after its first use; without this call a value read earlier in the
    // process would stay in force.
    dbt_forget_threshold();
    dbt_set_clock(fake_now);
    // The limit is 10 and the comparison is strict: 10 seconds pass quietly, 11 warn.
    const struct {
        int secs;
        bool warn;
    } rows[] = {{11, true}, {10, false}, {0, false}, {30, true}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.secs);
        g_fake_now = 1000;
        testing::internal::CaptureStderr();
        ASSERT_EQ(dbt_start(), 1);
        g_fake_now = 1000 + r.secs;
        // The warning does not affect the outcome; a long transaction still commits and returns 1.
        EXPECT_EQ(dbt_commit(1), 1);
        std::string err = testing::internal::GetCapturedStderr();
        auto msgs = take_messages();
        if (r.warn) {
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_EQ(msgs[0].id, EMI_DB_LONG_TXN);
            EXPECT_NE(msgs[0].text.find("(" + std::to_string(r.secs) + " sec)"), std::string::npos);
            EXPECT_NE(err.find(" ==> You have ran a long transaction (" + std::to_string(r.secs) + " sec)"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_TRUE(msgs.empty());
            EXPECT_EQ(err.find("long transaction"), std::string::npos) << err;
        }
    }
    Env_Set("ZEM_LONG_TRANSACTION_WARNING", nullptr);
}

TEST_P(Dbt, UnsetWarningIsLookedUpOncePerProcess) {
    Env_Set("ZEM_LONG_TRANSACTION_WARNING", nullptr);
    // Makes the start or commit below look the variable up again, so that its absence is what gets
    // remembered.
    dbt_forget_threshold();
    dbt_set_clock(fake_now);
    g_fake_now = 1000;
    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(dbt_commit(1), 1);
    // Set later: not read again, so no warning.
    Env_Set("ZEM_LONG_TRANSACTION_WARNING", "1");
    ASSERT_EQ(dbt_start(), 1);
    // The second transaction lasts 2000 - 1000 = 1000 seconds, far beyond the new limit of 1, so
    // silence shows that the new value was not read.
    g_fake_now = 2000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dbt_commit(1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(take_messages().empty());
    Env_Set("ZEM_LONG_TRANSACTION_WARNING", nullptr);
}

// The retry rules on the singleton select of this layer's control read and
// on a cursor OPEN.
TEST_P(Dbt, LockRetrySixExecutions) {
    ASSERT_EQ(sqlc_prepare("r_qid", "select count(*) from t"), 0);
    // The first run plus five repeats make six. Five injected failures still succeed on the sixth
    // run; six use up the runs, return the last error and print the line.
    const struct {
        int injected;
        int runs;
        int result;
        bool line;
    } rows[] = {{6, 6, -243, true}, {2, 3, 0, false}, {0, 1, 0, false}, {5, 6, 0, false}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.injected);
        // Skipped for 0, so that the row with no failures runs without any injection.
        if (r.injected) sqlc_inject(SQLC_K_SELECT1, r.injected, -243, -111);
        int runs = 0;
        int32_t n = 0;
        sqlc_out o = sqlc_oint(&n);
        testing::internal::CaptureStderr();
        int rc = dbt_retry(DBT_RETRY_LOCK, "Dbx_fetch() exceeded 5 retry count\n", [&] {
            runs++;
            return sqlc_select1("r_qid", nullptr, 0, &o, 1);
        });
        std::string err = testing::internal::GetCapturedStderr();
        sqlc_inject_clear();
        EXPECT_EQ(runs, r.runs);
        EXPECT_EQ(rc, r.result);
        EXPECT_EQ(err, r.line ? "Dbx_fetch() exceeded 5 retry count\n" : "");
    }
    // The backend's own lock error counts as a lock too.
    sqlc_inject(SQLC_K_SELECT1, -1, -243, -107);
    int runs = 0;
    testing::internal::CaptureStderr();
    dbt_retry(DBT_RETRY_LOCK, "L\n", [&] {
        runs++;
        return sqlc_select1("r_qid", nullptr, 0, nullptr, 0);
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs, 6);
    // A deadlock is not repeated.
    sqlc_inject(SQLC_K_SELECT1, -1, -243, -143);
    runs = 0;
    dbt_retry(DBT_RETRY_LOCK, "L\n", [&] {
        runs++;
        return sqlc_select1("r_qid", nullptr, 0, nullptr, 0);
    });
    EXPECT_EQ(runs, 1);
}

TEST_P(Dbt, TextByteRetryTwentyRepetitions) {
    ASSERT_EQ(sqlc_prepare("b_qid", "select x from t"), 0);
    ASSERT_EQ(sqlc_declare("b_c", "b_qid"), 0);
    // One run plus twenty repeats. Twenty failures still succeed on run 21, while 21 failures
    // leave none to succeed and print the line.
    const struct {
        int injected;
        int runs;
        bool line;
    } rows[] = {{21, 21, true}, {20, 21, false}, {3, 4, false}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.injected);
        sqlc_inject(SQLC_K_OPEN, r.injected, -604, -164);
        int runs = 0;
        testing::internal::CaptureStderr();
        int rc = dbt_retry(DBT_RETRY_BLOB, "dbx_textval exceeded retry count\n", [&] {
            runs++;
            return sqlc_open("b_c", nullptr, 0);
        });
        std::string err = testing::internal::GetCapturedStderr();
        sqlc_inject_clear();
        // A run that succeeds leaves the cursor open, so it is closed before the next row opens it
        // again.
        sqlc_close("b_c");
        EXPECT_EQ(runs, r.runs);
        EXPECT_EQ(rc < 0, r.line);
        EXPECT_EQ(err, r.line ? "dbx_textval exceeded retry count\n" : "");
    }
}

// A failed outermost COMMIT: reported, the process goes on, nothing is
// committed, and closing reports EMI_DB_CLOSE_IN_COMMIT and rolls back.
TEST_P(Dbt, FailedOutermostCommit) {
    // Gives the session this path without going through dbs_open, so that dbs_close has something
    // to close and a name to print.
    dbs_test_adopt("/repo/failed");
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_EQ(dbt_start(), 2);
    insert_t(3);
    // An inner commit just lowers the level, so it succeeds before the failure is armed.
    EXPECT_EQ(dbt_commit(2), 1);
    sqlc_inject(SQLC_K_COMMIT, 1, -255, 0);
    EXPECT_EQ(dbt_commit(1), 0);
    auto msgs = take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].id, EMI_DB_INFORMIX_ERROR);
    EXPECT_NE(msgs[0].text.find("Function dbt_commit, Informix -255"), std::string::npos) << msgs[0].text;
    // The level is already 0, but the failed commit is remembered separately until the close deals
    // with it.
    EXPECT_EQ(dbt_committing(), 1);
    EXPECT_EQ(dbt_intransac(), 0);
    // The callers' bracket cancels at its own level: nothing left to do.
    EXPECT_EQ(dbt_cancel(1), 1);
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(rows_in_t(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_close(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Closed db /repo/failed.\n");
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_CLOSE_IN_COMMIT});
    // The close also clears the remembered commit, so that the next session does not inherit it.
    EXPECT_EQ(dbt_committing(), 0);
}

TEST_P(Dbt, CloseInsideTransactionRollsBack) {
    dbs_test_adopt("/repo/open");
    ASSERT_EQ(dbt_start(), 1);
    insert_t(4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_close(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Closed db /repo/open.\n");
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_CLOSE_IN_TXN});
    EXPECT_EQ(dbt_intransac(), 0);
    // The close ended the connection, so the row count needs a new one, and the rolled back insert
    // must not be there.
    reconnect();
    EXPECT_EQ(rows_in_t(), 0);
}

TEST_P(Dbt, FailedBeginAndRollbackReported) {
    sqlc_inject(SQLC_K_BEGIN, 1, -746, 0, "no begin");
    EXPECT_EQ(dbt_start(), 0);
    // A begin that fails must not raise the level, or the next start would count as an inner one
    // and send no BEGIN.
    EXPECT_EQ(dbt_intransac(), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_INFORMIX_ERROR});
    ASSERT_EQ(dbt_start(), 1);
    sqlc_inject(SQLC_K_ROLLBACK, 1, -746, 0, "no rollback");
    EXPECT_EQ(dbt_cancel(1), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_INFORMIX_ERROR});
    // The failed rollback is reported, yet the level still drops to 0, so callers are not left
    // inside a transaction they cannot leave.
    EXPECT_EQ(dbt_intransac(), 0);
}

TEST_P(Dbt, IsolationLevels) {
    // The loop ends with level 3 in force, which the failure check below depends on.
    for (int l = 0; l <= 3; l++) {
        EXPECT_EQ(dbs_set_iso_level(l), 1);
        EXPECT_EQ(dbs_get_iso_level(), l);
    }
    sqlc_inject(SQLC_K_EXECUTE, 1, -746, 0);
    EXPECT_EQ(dbs_set_iso_level(1), 0);
    // The remembered level changes only after the statement succeeds: the failed switch to 1
    // leaves 3.
    EXPECT_EQ(dbs_get_iso_level(), 3);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_INFORMIX_ERROR});
}

ZEM_SQLC_BACKENDS(Dbt);

}  // namespace
