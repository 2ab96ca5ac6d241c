// Result-list fetchers and the error report on real failures of both backends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ccg.h"
#include "dbad.h"
#include "dbi_support.h"
#include "dbs.h"
#include "dbt.h"
#include "exec.h"
#include "mtx.h"
#include "omgr.h"
#include "rfc/engine_proc.h"
#include "sqlc.h"
#include "support/proc.h"
#include "support/sqlc_fixture.h"

using dbitest::take_ids;
using dbitest::take_messages;

namespace {

// Builds a small table n for each test and runs the list fetchers and dbad_fatalerr against it,
// with errors that are either provoked for real or injected. The base set-up comes first because
// the table needs its connection. fill() supplies numbered rows with regular NULLs, so an expected
// value follows from its position, and tests then compare the zero-ended or null-ended lists and
// the messages left on the stack.
class Fetch : public testsupport::SqlcTest {
protected:
    MTXID ctx = MTXID_BAD;
    void SetUp() override {
        testsupport::SqlcTest::SetUp();
        ASSERT_EQ(sqlc_exec_immediate("create table n ( id integer , id2 integer , s varchar(1100) )"), 0);
        ctx = MTX_OPEN();
    }
    void TearDown() override {
        mtx_close(ctx);
        // Injections are dropped before the base tear-down, which could otherwise run into one
        // that a test left behind.
        sqlc_inject_clear();
        testsupport::SqlcTest::TearDown();
    }
    // Rows 1..count: id2 = -id, s = "s<id>"; every 7th row has NULLs.
    static void fill(int count) {
        // The rows share one transaction that begins and commits here, so call this outside any
        // other. A failing ASSERT leaves only this function; the calling test goes on.
        ASSERT_EQ(sqlc_begin(), 0);
        sqlc_prepare("fill_qid", "insert into n ( id , id2 , s ) values ( ? , ? , ? )");
        for (int i = 1; i <= count; i++) {
            std::string s = "s" + std::to_string(i);
            // Row 6 is (6, -6, "s6"), while row 7 is (7, NULL, NULL).
            bool nul = i % 7 == 0;
            sqlc_param p[3] = {sqlc_pint(i), nul ? sqlc_pnull(SQLC_INT) : sqlc_pint(-i),
                               nul ? sqlc_pstr(nullptr) : sqlc_pstr(s.c_str())};
            ASSERT_EQ(sqlc_execute("fill_qid", p, 3), 0);
        }
        ASSERT_EQ(sqlc_commit(), 0);
    }
};

TEST_P(Fetch, IdsGrowPastFirstCapacities) {
    // 0 and 1 are the smallest lists, 256 and 257 lie on both sides of a power of two, and 2049 is
    // one past another.
    const int counts[] = {0, 1, 256, 257, 300, 2049};
    for (int count : counts) {
        SCOPED_TRACE(count);
        // fill() numbers its rows from 1 each time, so the previous round's rows must go first.
        sqlc_exec_immediate("delete from n");
        fill(count);
        entid_list l = dbad_fetch_entids("select id2 from n order by id", nullptr, 0, ctx);
        ASSERT_NE(l, nullptr);
        int i = 0;
        // A NULL arrives as -1, because a 0 would end the list early. Index 6 is row 7 and gives
        // -1, index 5 gives -6; row 1 has a real -1.
        for (; l[i] != 0; i++) EXPECT_EQ(l[i], (i + 1) % 7 == 0 ? -1 : -(i + 1)) << i;
        EXPECT_EQ(i, count);
        entid_list a = nullptr, b = nullptr;
        sqlc_param p = sqlc_pint(0);
        // Both lists come from one pass and stay aligned: a[i] and b[i] belong to the same row,
        // and both end at the same index.
        ASSERT_EQ(dbad_fetch_entid_prs("select id , id2 from n where id > ? order by id", &p, 1, &a, &b, ctx),
                  1);
        for (i = 0; a[i] != 0; i++) {
            EXPECT_EQ(a[i], i + 1);
            EXPECT_EQ(b[i], (i + 1) % 7 == 0 ? -1 : -(i + 1));
        }
        EXPECT_EQ(i, count);
        EXPECT_EQ(b[i], 0);
    }
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(Fetch, StringsGrowPastPointerAndTextBlocks) {
    fill(3000);  // 3000 pointers and about 17 kB of text
    dbad_strarr a = dbad_fetch_strarr("select s from n order by id", nullptr, 0, ctx);
    ASSERT_NE(a, nullptr);
    int i = 0;
    for (; a[i] != nullptr; i++) {
        // A NULL string arrives as "", since a null pointer would end the array.
        std::string want = (i + 1) % 7 == 0 ? "" : "s" + std::to_string(i + 1);
        ASSERT_EQ(a[i], want) << i;
    }
    EXPECT_EQ(i, 3000);
    dbad_strarr e = dbad_fetch_strarr("select s from n where id < 0", nullptr, 0, ctx);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], nullptr);
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(Fetch, StringLimitRefusedNotCut) {
    // One string exactly at the limit and one a single character over it. The column takes both,
    // so it is the fetch that refuses the longer one.
    std::string ok(DBAD_FETCH_STR_MAX, 'k'), over(DBAD_FETCH_STR_MAX + 1, 'o');
    sqlc_prepare("ins_qid", "insert into n ( id , s ) values ( ? , ? )");
    sqlc_param p1[2] = {sqlc_pint(1), sqlc_pstr(ok.c_str())};
    ASSERT_EQ(sqlc_execute("ins_qid", p1, 2), 0);
    dbad_strarr a = dbad_fetch_strarr("select s from n", nullptr, 0, ctx);
    ASSERT_NE(a[0], nullptr);
    EXPECT_EQ(strlen(a[0]), ok.size());
    sqlc_param p2[2] = {sqlc_pint(2), sqlc_pstr(over.c_str())};
    ASSERT_EQ(sqlc_execute("ins_qid", p2, 2), 0);
    // The valid row sorts first and is still not returned, which shows that the refusal covers the
    // whole result.
    a = dbad_fetch_strarr("select s from n order by id", nullptr, 0, ctx);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], nullptr);  // the whole result is refused, nothing cut
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_FETCH_TOO_LONG});
}

TEST_P(Fetch, FailuresGiveEmptyListsAndTheirName) {
    fill(3);
    // The second code matters: -243 with -107 is reported as locked, while DeadlockIsBusy injects
    // -243 with -143 and expects busy.
    sqlc_inject(SQLC_K_FETCH, 1, -243, -107);
    entid_list l = dbad_fetch_entids("select id from n", nullptr, 0, ctx);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l[0], 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_LOCKED});
    // A real error this time, an unknown column. The report has to name the fetcher that was
    // called, and the list is still an empty one, not null.
    l = dbad_fetch_entids("select nosuch from n", nullptr, 0, ctx);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l[0], 0);
    auto msgs = take_messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_NE(msgs[0].text.find("Function dbad_fetch_entids"), std::string::npos) << msgs[0].text;
    sqlc_inject(SQLC_K_OPEN, 1, -271, -131);
    dbad_strarr a = dbad_fetch_strarr("select s from n", nullptr, 0, ctx);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], nullptr);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_SPACE_FULL});
    // The layer goes on working after each failure.
    l = dbad_fetch_entids("select id from n order by id", nullptr, 0, ctx);
    EXPECT_EQ(l[0], 1);
    EXPECT_EQ(l[3], 0);
}

// Error conditions raised for real.
TEST_P(Fetch, DuplicateKeyIsReportedAndRecognised) {
    ASSERT_EQ(sqlc_exec_immediate("create unique index n_id on n ( id )"), 0);
    sqlc_prepare("dup_qid", "insert into n ( id ) values ( ? )");
    sqlc_param p = sqlc_pint(5);
    ASSERT_EQ(sqlc_execute("dup_qid", &p, 1), 0);
    EXPECT_LT(sqlc_execute("dup_qid", &p, 1), 0);
    // Takes no argument and judges the statement that failed last, so ask before running another
    // one.
    EXPECT_EQ(dbad_is_dup_key(), 1);
    dbad_fatalerr("dbx_insert");
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_DUPLICATE_KEY});
}

// A write lock held by a second connection past the lock-wait bound: SQLite
// refuses the outermost start, PostgreSQL the statement.
TEST_P(Fetch, LockHeldBySecondConnectionPastTheBound) {
    fill(1);
    testsupport::SecondConn c;
    ASSERT_TRUE(db.second(&c));
    // In SQLite a plain begin takes no lock yet; "begin immediate" takes the write lock at once.
    // In PostgreSQL the lock comes with the update that follows.
    ASSERT_EQ(c.exec(pg() ? "begin" : "begin immediate"), 0);
    ASSERT_EQ(c.exec("update n set id2 = 1 where id = 1"), 0);
    sqlc_prepare("lock_qid", "update n set id2 = 2 where id = 1");
    // PostgreSQL enters this branch and fails at the update. SQLite's start has already failed and
    // reported, so the branch is skipped. Either way exactly one locked message is expected.
    if (dbt_start() == 1) {
        EXPECT_LT(sqlc_execute("lock_qid", nullptr, 0), 0);
        EXPECT_EQ(sqlc_ca.sqlerrd[1], SQLC_ISAM_LOCKED);
        dbad_fatalerr("dbx_update");
        dbt_cancel(1);
    }
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_LOCKED});
    ASSERT_EQ(c.exec("rollback"), 0);
    // With the other connection rolled back, the same prepared statement runs, so the failure has
    // spoilt neither it nor the transaction level.
    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(sqlc_execute("lock_qid", nullptr, 0), 0);
    EXPECT_EQ(dbt_commit(1), 1);
}

class FetchSlowLocks : public Fetch {
protected:
    // The bound has to outlast PostgreSQL's deadlock check, or the wait would end as an ordinary
    // lock timeout and not as a deadlock.
    int lock_wait_ms() const override { return 8000; }
};

// Two PostgreSQL sessions wait for each other: the layer's session, which
// checks first, is chosen and gets 14505; SQLite has no deadlocks (injected).
TEST_P(FetchSlowLocks, DeadlockIsBusy) {
    fill(2);
    sqlc_prepare("d1_qid", "update n set id2 = 5 where id = 1");
    sqlc_prepare("d2_qid", "update n set id2 = 5 where id = 2");
    // The order builds the cycle: the layer locks row 1, the second connection locks row 2 and
    // then waits for row 1, and the layer's update of row 2 closes it.
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_EQ(sqlc_execute("d1_qid", nullptr, 0), 0);
    testsupport::SecondConn c;
    if (pg()) {
        ASSERT_TRUE(db.second(&c));
        // Puts off the second connection's own deadlock check, so that the layer's session is the
        // one to find the cycle and be refused.
        ASSERT_EQ(c.exec("set deadlock_timeout = '20s'"), 0);
        ASSERT_EQ(c.exec("begin"), 0);
        ASSERT_EQ(c.exec("update n set id2 = 6 where id = 2"), 0);
        // Sent without waiting for the result, since this update blocks on row 1 and would hold up
        // the test.
        ASSERT_TRUE(c.send("update n set id2 = 6 where id = 1"));
        usleep(200 * 1000);  // its wait has begun
    } else {
        sqlc_inject(SQLC_K_EXECUTE, 1, -243, -143);
    }
    EXPECT_LT(sqlc_execute("d2_qid", nullptr, 0), 0);
    EXPECT_EQ(sqlc_ca.sqlerrd[1], SQLC_ISAM_DEADLOCK);
    dbad_fatalerr("dbx_update");
    auto msgs = take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].id, EMI_DB_BUSY);
    EXPECT_NE(msgs[0].text.find("(Function dbx_update)"), std::string::npos);
    EXPECT_EQ(dbt_cancel(1), 1);
    if (pg()) {
        // The layer's transaction is over, so row 1 is free and the update sent earlier can
        // finish; its result is collected before the rollback.
        EXPECT_EQ(c.wait(), 0);
        c.exec("rollback");
    }
}

// A lost connection (the PostgreSQL server stopped mid-session; injected on
// SQLite, which has no server) also runs the sample library's handler.
TEST_P(Fetch, ConnectionLostCallsTheFatalHandler) {
    ASSERT_FALSE(rfce::sample_lib().empty());
    // The object set belongs to the process and another test may already have registered one, so
    // it is created only when there is none.
    if (!exec_objset_registered()) exec_set_objset(omgr_createset(MTX_OPEN()));
    ASSERT_EQ(omgr_addlib(exec_get_objset(), rfce::sample_lib().c_str()), 1);
    ccg_install();
    fill(1);
    sqlc_prepare("l_qid", "select id from n");
    // The handler is called only while a data base counts as open, as the second half of this test
    // shows by closing it.
    dbs_test_adopt("/repo/lost");
    if (pg())
        db.stop_server();
    else
        sqlc_inject(SQLC_K_SELECT1, 1, -457, 0);
    int32_t v;
    sqlc_out o = sqlc_oint(&v);
    EXPECT_LT(sqlc_select1("l_qid", nullptr, 0, &o, 1), 0);
    EXPECT_EQ(sqlc_ca.sqlcode, SQLC_E_LOST);
    // The handler prints the stack at once: its own line and the report.
    testing::internal::CaptureStderr();
    dbad_fatalerr("dbx_read");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("eiserr: the data-base connection is lost"), std::string::npos) << err;
    EXPECT_NE(err.find("(Function dbx_read, Informix -457"), std::string::npos) << err;
    EXPECT_NE(err.find("Current session has lost connection to the database server."), std::string::npos)
        << err;
    // The handler has printed the messages and taken them off the stack, so none is left to
    // collect.
    EXPECT_TRUE(take_messages().empty());
    // Closed: the report stays on the stack, the handler is not called.
    dbs_close();
    // Drops whatever the close reported, so that the last check sees only the report made after
    // it.
    take_messages();
    testing::internal::CaptureStderr();
    // Sets the error code by hand: dbad_fatalerr works from sqlc_ca, so no statement has to fail
    // first.
    sqlc_ca.sqlcode = -457;
    dbad_fatalerr("dbx_read");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_DB_INFORMIX_ERROR, EMI_DB_CONNECTION_LOST}));
}

// A handler whose own statement finds the connection lost again is not
// called from inside itself.
TEST_P(Fetch, FatalHandlerIsNotReentered) {
    dbitest::RepoDir d;
    std::string src = d.root + "/eiserr.ids", obj = d.root + "/eiserr.ido";
    // Writes a small handler whose only work is a call into the dbi layer, assembles it with
    // zem_idr and adds it to the object set, so that dbad_fatalerr finds it as the fatal handler.
    dbitest::write_file(src,
                        "module eiserr\n"
                        "file \"eiserr.ids\"\n"
                        "link state CFUNC dbi Dbi_db_perm_cache_state\n"
                        "function Eiserr_handler_fatal glob+public\n"
                        "line 1\n"
                        "    PCCALL/0 @state integer\n"
                        "    FRET\n");
    auto r = testsupport::run({std::string(ZEM_BIN_DIR) + "/zem_idr", "-o", obj, src});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (!exec_objset_registered()) exec_set_objset(omgr_createset(MTX_OPEN()));
    ASSERT_EQ(omgr_addlib(exec_get_objset(), obj.c_str()), 1);
    ccg_install();
    dbs_test_adopt("/repo/lost");
    // This stands until it is cleared and covers statements of any kind, so the handler's own
    // statement finds the connection lost as well.
    sqlc_inject(SQLC_K_ANY, -1, -457, 0);
    sqlc_ca.sqlcode = -457;
    dbad_fatalerr("dbx_read");
    sqlc_inject_clear();
    // The outer report, then the handler's own statement reported once.
    auto ids = take_ids();
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 2),
              (std::vector<int>{EMI_DB_INFORMIX_ERROR, EMI_DB_CONNECTION_LOST}));
    // One report from the outer call and one from the handler's statement. A handler called from
    // inside itself would add a further one each time round.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), EMI_DB_CONNECTION_LOST), 2);
    dbs_close();
}

ZEM_SQLC_BACKENDS(Fetch);
ZEM_SQLC_BACKENDS(FetchSlowLocks);

}  // namespace
