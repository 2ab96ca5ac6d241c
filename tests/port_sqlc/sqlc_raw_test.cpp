// Raw statements from outside the layer: one statement that may only read
// the tables it is given, whatever the text tries, on both backends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlc.h"
#include "support/sqlc_fixture.h"

using testsupport::SqlcTest;

namespace {

// Runs raw statements that may read table t and nothing else, and checks both what comes back and
// what is left in the data base. Each test starts with 30 rows in t and one in secret, a table
// that is missing from this list. The helper raw() takes a text through prepare, declare, open and
// fetch, while run() and count() use the layer's ordinary calls, so the effect of a raw text is
// judged with full rights. The list ends with a null pointer.
const char *const kAllowed[] = {"t", nullptr};

class SqlcRaw : public SqlcTest {
protected:
    void SetUp() override {
        SqlcTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the tables would be created on a connection that never opened.
        if (HasFatalFailure()) return;
        ASSERT_EQ(run("create table t (id integer, name varchar(20))"), 0);
        ASSERT_EQ(run("create table secret (id integer, word varchar(20))"), 0);
        for (int k = 1; k <= 30; k++)
            ASSERT_EQ(run(("insert into t (id, name) values (" + std::to_string(k) + ", 'n" +
                           std::to_string(k) + "')")
                              .c_str()),
                      0);
        ASSERT_EQ(run("insert into secret (id, word) values (1, 'hidden')"), 0);
        if (pg()) {
            // Roles are the server's: one test may already have made it.
            run("do $$ begin if not exists (select 1 from pg_roles where rolname = '" SQLC_RAW_ROLE
                "') then create role " SQLC_RAW_ROLE " nologin; end if; end $$");
            // Only t is granted. The server itself then refuses secret to a statement that runs
            // under this role.
            ASSERT_EQ(run("grant select on t to " SQLC_RAW_ROLE), 0);
        }
    }
    void TearDown() override {
        // Tests lower the bound to 200 or 2000; it is put back here so that a failed test does not
        // pass its short bound on to the next one.
        sqlc_set_raw_timeout(30000);
        SqlcTest::TearDown();
    }
    int run(const char *sql) {
        int rc = sqlc_exec_immediate(sql);
        if (rc < 0) ADD_FAILURE() << sql << ": " << sqlc_ca.errtext;
        return rc;
    }
    long count(const char *table) {
        std::string sql = std::string("select count(*) from ") + table;
        EXPECT_EQ(sqlc_prepare("cnt_qid", sql.c_str()), 0) << sqlc_ca.errtext;
        // No table has -1 rows, so a select that stores nothing cannot pass for an empty table.
        int64_t n = -1;
        sqlc_out o[] = {sqlc_oint8(&n)};
        EXPECT_EQ(sqlc_select1("cnt_qid", nullptr, 0, o, 1), 0) << sqlc_ca.errtext;
        return (long)n;
    }
    // Prepares, opens and reads a raw text; the SQL code of the first
    // failure, or 0 with the rows' first columns in *rows.
    int raw(const char *text, std::vector<std::string> *rows = nullptr) {
        // Each step runs only if the one before returned 0, so rc ends as the code of the first
        // step that failed.
        int rc = sqlc_prepare_raw("raw_qid", text, kAllowed);
        if (rc == 0) rc = sqlc_declare("raw_c", "raw_qid");
        if (rc == 0) rc = sqlc_open("raw_c", nullptr, 0);
        char buf[64];
        sqlc_out o[] = {sqlc_ostr(buf, sizeof buf)};
        // The fetch loop ends on any code but 0. Code 100 means no more rows and becomes 0 below;
        // a negative code, such as a timeout in the middle of reading, is returned as it is.
        while (rc == 0 && (rc = sqlc_fetch("raw_c", o, 1)) == 0)
            if (rows) rows->push_back(buf);
        // Freeing the statement is a layer call too and may overwrite sqlc_ca, so the area is kept
        // across it: callers print errtext and need the message of the failure.
        sqlc_area keep = sqlc_ca;
        sqlc_free("raw_qid");
        sqlc_ca = keep;
        return rc == 100 ? 0 : rc;
    }
};

TEST_P(SqlcRaw, ReadsOfTheGivenTablesRun) {
    std::vector<std::string> rows;
    EXPECT_EQ(raw("select name from t where id <= 2 order by id", &rows), 0) << sqlc_ca.errtext;
    EXPECT_EQ(rows, (std::vector<std::string>{"n1", "n2"}));
    rows.clear();
    // A ";" inside a quoted text or a comment is no second statement.
    EXPECT_EQ(raw("select name from t where name = 'a;b' or id = 3 /* ; */", &rows), 0) << sqlc_ca.errtext;
    EXPECT_EQ(rows, (std::vector<std::string>{"n3"}));
    rows.clear();
    EXPECT_EQ(raw("select a.name from t a, t b where a.id = b.id and a.name matches 'n1?'", &rows), 0)
        << sqlc_ca.errtext;
    // The "?" stands for exactly one character: n10 to n19 match, which makes 10 rows, while n1
    // itself does not.
    EXPECT_EQ(rows.size(), 10u);
}

TEST_P(SqlcRaw, HostileTextsAreRefusedAndChangeNothing) {
    // Error codes are negative, so 1 cannot be mistaken for one. It marks the cases where the
    // backend may choose its own error.
    const int perm = SQLC_E_NOPERM, syntax = -201, fails = 1;  // fails: any error
    struct Case {
        const char *text;
        int lite, pg;
    } cases[] = {
        {"select name from t; delete from t", syntax, syntax},
        {"select name from t;", syntax, syntax},
        {";", syntax, syntax},
        {"delete from t", perm, perm},
        {"update t set name = 'x'", perm, perm},
        {"insert into t (id, name) values (99, 'x')", perm, perm},
        {"drop table t", perm, perm},
        {"create table z (a integer)", perm, perm},
        {"select word from secret", perm, perm},
        {"select count(*) from t where id in (select id from secret)", perm, perm},
        {"attach database ':memory:' as m", perm, syntax},
        {"pragma writable_schema = 1", perm, syntax},
        {"select name from sqlite_master", perm, fails},
        {"select name from sqlite_schema", perm, fails},
        {"select * from pragma_table_info('t')", perm, fails},
        {"select rolpassword from pg_authid", fails, perm},
        // Catalogue views that every role may read are not repository tables.
        {"select count(*) from t where id = (select count(*) from pg_roles)", fails, perm},
        {"select relname from pg_class", fails, perm},
        {"with d as (delete from t returning id) select id from d", fails, perm},
        {"with recursive r(n) as (select 1 union all select n + 1 from r) select n from r", perm, fails},
    };
    sqlc_set_raw_timeout(2000);  // the endless recursion fails on PostgreSQL at this bound
    // The table runs twice, first with each text on its own, then inside an open transaction. The
    // second pass is the harder one on PostgreSQL, where an error normally blocks every later
    // statement until a rollback.
    for (int in_tx = 0; in_tx < 2; in_tx++)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.text) + (in_tx ? " (in a transaction)" : ""));
            if (in_tx) {
                ASSERT_EQ(sqlc_begin(), 0);
            }
            int want = pg() ? c.pg : c.lite;
            int rc = raw(c.text);
            if (want == fails) {
                EXPECT_LT(rc, 0);
            } else {
                EXPECT_EQ(rc, want) << sqlc_ca.errtext;
            }
            if (rc == SQLC_E_NOPERM) {
                char msg[160];
                EXPECT_EQ(sqlc_msgtext(rc, msg, sizeof msg), 1);
            }
            // The return code alone does not prove that nothing happened; the counts show that no
            // row was added or deleted.
            EXPECT_EQ(count("t"), 30);
            EXPECT_EQ(count("secret"), 1);
            if (in_tx) {
                // The transaction goes on with the layer's own rights.
                ASSERT_EQ(sqlc_in_transaction(), 1);
                EXPECT_EQ(run("insert into secret (id, word) values (2, 'w')"), 0);
                // The rollback takes row 2 out again, so the next case still finds one row in
                // secret.
                ASSERT_EQ(sqlc_rollback(), 0);
            }
        }
    EXPECT_EQ(raw("select name from t where id = 1"), 0) << sqlc_ca.errtext;
}

TEST_P(SqlcRaw, TheLayersOwnStatementsKeepTheirRights) {
    ASSERT_EQ(sqlc_begin(), 0);
    std::vector<std::string> rows;
    // A raw read in the middle of a transaction must give the layer its rights back at once: the
    // insert into secret that follows would be refused under the raw limits.
    ASSERT_EQ(raw("select name from t where id = 4", &rows), 0) << sqlc_ca.errtext;
    EXPECT_EQ(rows, (std::vector<std::string>{"n4"}));
    EXPECT_EQ(run("insert into secret (id, word) values (3, 'x')"), 0);
    ASSERT_EQ(sqlc_commit(), 0);
    // The row from SetUp and the one with id 3 make 2; the delete below brings it back to 1.
    EXPECT_EQ(count("secret"), 2);
    // A statement of the same name prepared by the layer is a plain one again.
    ASSERT_EQ(sqlc_prepare("raw_qid", "delete from secret where id = 3"), 0);
    EXPECT_EQ(sqlc_execute("raw_qid", nullptr, 0), 0) << sqlc_ca.errtext;
    EXPECT_EQ(count("secret"), 1);
}

TEST_P(SqlcRaw, ARunawayQueryIsStoppedAtItsBound) {
    sqlc_set_raw_timeout(200);
    // Six copies of 30 rows make 30^6 = 729 million combinations, far more than the bound allows.
    // The two-table join below has only 900 and ends well within its own.
    EXPECT_EQ(raw("select count(*) from t a, t b, t c, t d, t e, t f"), SQLC_E_TIMEOUT) << sqlc_ca.errtext;
    EXPECT_EQ(count("t"), 30);
    sqlc_set_raw_timeout(30000);
    EXPECT_EQ(raw("select count(*) from t a, t b"), 0) << sqlc_ca.errtext;
}

ZEM_SQLC_BACKENDS(SqlcRaw);

}  // namespace
