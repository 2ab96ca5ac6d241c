// The repository schema and seed on both backends, made in the fixture's
// fresh data base by the same code that zem_dbadmin create runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dbschema.h"
#include "dbu.h"
#include "plat/prod.h"
#include "sqlc.h"
#include "testhooks.h"
#include "support/repo_fixture.h"

namespace {

// Runs each test once for each backend. The helpers turn a query, an insert or an index check into
// one number, so that most tests read as plain comparisons.
class RepositoryTest : public testsupport::RepoTest {
protected:
    long value(const std::string &q) { return dbu_fetch_long_val(q.c_str()); }
    // Runs an insert and gives the new key (or the SQL code when it failed).
    long insert(const char *text) {
        // Frees the statement left by the previous call, so that its name can be prepared again.
        sqlc_free("t_ins");
        if (sqlc_prepare("t_ins", text) < 0) return sqlc_ca.sqlcode;
        if (sqlc_execute("t_ins", nullptr, 0) < 0) return sqlc_ca.sqlcode;
        // sqlerrd[1] holds the serial key of the inserted row. Failures return a negative SQL code
        // instead, so one number tells callers which key was made or which error came.
        return sqlc_ca.sqlerrd[1];
    }
    // Counts missing indexes and also checks, on every call, that none is reported corrupted.
    int missing_indexes() {
        int corrupted = 0, missing = 0;
        check_index_existence_all(&corrupted, &missing);
        EXPECT_EQ(corrupted, 0);
        return missing;
    }
};

TEST_P(RepositoryTest, EveryTableAndIndexExists) {
    for (const db_table *t = dbtbl_schema; t->name; t++) {
        // Starts at -1, so a call that leaves the count unset cannot pass for a right answer.
        int count = -1;
        EXPECT_EQ(dbtbl_check_existence(t->table_id, &count), 1);
        EXPECT_EQ(count, 1) << t->name;
    }
    EXPECT_EQ(missing_indexes(), 0);
    // A dropped index is found missing and the repair makes it again.
    ASSERT_EQ(dbinx_drop(dbinx_identify("cv_name")), 1);
    // Drops by name where the line above drops by id; both losses must appear in the count of 2.
    ASSERT_EQ(drop_index("relate_to_name"), 1);
    EXPECT_EQ(missing_indexes(), 2);
    ASSERT_EQ(repair_index_all(), 1);
    EXPECT_EQ(missing_indexes(), 0);
    EXPECT_EQ(repair_index("no_such_index"), 0);
    EXPECT_EQ(dbu_update_statistics(1), 1);
    EXPECT_EQ(dbu_update_statistics(0), 1);
}

TEST_P(RepositoryTest, SeedReadsBack) {
    // The type is the id of the row's own cvtype: "boolean" has cvtype "attype", whose row has id
    // 2. The row "cvtype" describes itself, so its id and type are both 1.
    struct Case {
        const char *cvtype, *name;
        long id, type;
    } cases[] = {
        {"cvtype", "cvtype", 1, 1},      {"cvtype", "attype", 2, 1},    {"cvtype", "bstype", 3, 1},
        {"attype", "boolean", 11, 2},    {"attype", "integer", 12, 2},  {"attype", "float", 13, 2},
        {"attype", "string", 14, 2},     {"attype", "text", 15, 2},     {"attype", "time", 16, 2},
        {"attype", "idr_method", 17, 2}, {"attype", "idr_data", 18, 2}, {"model", "root", 100, 4},
        {"admin", "admin", 110, 6},      {"cvtype", "project", 401, 1}, {"bstype", "slot", 404, 3},
        {"bstype", "gated", 480, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string where = std::string(" from compver where subsystem = 'IDS' and cvtype = '") + c.cvtype +
                            "' and name = '" + c.name + "' and version = '1'";
        EXPECT_EQ(value("select id" + where), c.id);
        EXPECT_EQ(value("select has_cvtype" + where), c.type);
    }
    EXPECT_EQ(value("select is_model from compver where id = 100"), 1);
    // The model's root member and its lists, and the types in each list.
    EXPECT_EQ(value("select has_child from bind where has_asm = 100 and has_parent = 100"), 101);
    // Each list hangs below the root member 101 of model 100, and its own id is then the parent of
    // its types. The 8 children of "attypes" match the eight attype rows, 11 to 18, checked above.
    struct List {
        const char *name;
        long id, children;
    } lists[] = {{"attypes", 102, 8}, {"bstypes", 103, 3}, {"cvtypes", 104, 13}};
    for (const List &l : lists) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(
            value(std::string("select c.id from compver c, bind b where b.has_asm = 100 and b.has_parent = "
                              "101 and b.has_child = c.id and c.name = '") +
                  l.name + "'"),
            l.id);
        EXPECT_EQ(
            value("select count(*) from bind where has_asm = 100 and has_parent = " + std::to_string(l.id)),
            l.children);
    }
    // Every seed id is below 500; every site's chain ends in a negative marker.
    for (const char *t : {"compver", "bsite", "attrib"})
        EXPECT_LT(value(std::string("select max(id) from ") + t), 500) << t;
    // Compares totals: there must be as many end markers as there are rows that own sites.
    EXPECT_EQ(value("select count(*) from bsite where has_next_bs < 0"),
              value("select count(distinct is_bsite_of) from bsite"));
    // Control rows and the change counter.
    char buf[256];
    ASSERT_EQ(dbu_get_control(2, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "/repo/path");
    EXPECT_STRNE(dbu_get_dbversion(), "");
    // The change counter is a sequence on PostgreSQL, while on SQLite it is the nextid column of
    // control row 4, still 0 in a new repository.
    if (pg())
        EXPECT_EQ(
            value("select count(*) from pg_class where relkind = 'S' and relname = '" DBU_CHANGE_SEQUENCE
                  "'"),
            1);
    else
        EXPECT_EQ(value("select nextid from control where id = 4"), 0);
}

TEST_P(RepositoryTest, SerialKeysStartAt10001AndAreNeverReused) {
    for (const char *table : {"compver", "attrib", "bsite", "release", "control"}) {
        SCOPED_TRACE(table);
        // These tables share the key column "id" but not a text column, so the column to fill is
        // chosen for each table.
        std::string t = table, col = t == "control" ? "info" : t == "bsite" ? "tag" : "name";
        int n = 0;
        // Each row gets its own value, so that no unique index is touched.
        auto add = [&](const char *key) {
            std::string v = "'v" + std::to_string(++n) + "'";
            // A null key leaves the id column out and lets the data base assign one. The temporary
            // strings live until insert returns, so passing their c_str() is valid.
            return insert(
                key ? ("insert into " + t + " (id, " + col + ") values (" + key + ", " + v + ")").c_str()
                    : ("insert into " + t + " (" + col + ") values (" + v + ")").c_str());
        };
        EXPECT_EQ(add(nullptr), 10001);
        EXPECT_EQ(add(nullptr), 10002);
        // An explicit key above the next value moves it.
        EXPECT_EQ(add("20000"), 20000);
        EXPECT_EQ(add(nullptr), 20001);
        // A deleted key is not handed out again.
        EXPECT_EQ(sqlc_exec_immediate(("delete from " + t + " where id = 20001").c_str()), 0);
        // The highest key left is 20000, so a rule of highest plus one would hand out 20001 again.
        EXPECT_EQ(add(nullptr), 20002);
        // An explicit key below the next value leaves it alone.
        EXPECT_EQ(add("15000"), 15000);
        EXPECT_EQ(add(nullptr), 20003);
    }
    // Tested apart from the loop because the key column of idrkeys is idr_key, not id.
    EXPECT_EQ(insert("insert into idrkeys (attr_name) values ('x')"), 10001);
}

// The start value is the next key itself: 30000 gives 30000. A later start of 12000 succeeds but
// changes nothing, so the next key is 30001.
TEST_P(RepositoryTest, SerialStartMovesUpOnly) {
    ASSERT_EQ(dbtbl_alter_serial(dbtbl_identify("release"), 30000), 1);
    EXPECT_EQ(insert("insert into release (name) values ('r1')"), 30000);
    ASSERT_EQ(dbtbl_alter_serial(dbtbl_identify("release"), 12000), 1);  // below: no change
    EXPECT_EQ(insert("insert into release (name) values ('r2')"), 30001);
    // A table without a key column counts as success with nothing to do, while an unknown table id
    // gives 0.
    EXPECT_EQ(dbtbl_alter_serial(dbtbl_identify("bind"), 5), 1);  // no key column
    EXPECT_EQ(dbtbl_alter_serial(99, 5), 0);
}

TEST_P(RepositoryTest, KeyIndexesApart) {
    ASSERT_EQ(drop_index_all(), 1);
    EXPECT_EQ(missing_indexes(), 40);
    // The argument 1 makes the 3 indexes on keys, which takes the missing ones from 40 to 37; 0
    // makes the other 37. Neither call alone completes the schema.
    ASSERT_EQ(create_oracle_index_all(1), 1);
    EXPECT_EQ(missing_indexes(), 37);
    ASSERT_EQ(create_oracle_index_all(0), 1);
    EXPECT_EQ(missing_indexes(), 0);
}

// Plain unique indexes in SQLite and PostgreSQL take NULLs as different and would accept these
// second rows. Columns that an insert leaves out must count as equal here. The two release rows
// have different ids and clash only through their missing names.
TEST_P(RepositoryTest, UniqueIndexesTreatNullsAsEqual) {
    struct Case {
        const char *first, *second;
    } cases[] = {
        {"insert into compver (name, cvtype, subsystem) values ('n', 't', 's')",
         "insert into compver (name, cvtype, subsystem) values ('n', 't', 's')"},
        {"insert into attrib (is_attr_of) values (5000)", "insert into attrib (is_attr_of) values (5000)"},
        {"insert into relate (from_cv, to_cv) values (1, 2)",
         "insert into relate (from_cv, to_cv) values (1, 2)"},
        {"insert into release (id) values (9000)", "insert into release (id) values (9001)"},
        {"insert into idrkeys (attr_name) values ('k')", "insert into idrkeys (attr_name) values ('k')"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        // At least 0 and not above it, since a table such as relate need not give a serial key.
        EXPECT_GE(insert(c.first), 0);
        EXPECT_EQ(insert(c.second), SQLC_E_DUPKEY);
    }
    // Different values stay apart, a NULL and a value too.
    EXPECT_GT(insert("insert into compver (name, cvtype, subsystem, version) values ('n', 't', 's', '1')"),
              0);
    EXPECT_GT(insert("insert into compver (name, cvtype, subsystem, version) values ('n', 't', 's', '2')"),
              0);
}

// Lookups by the first columns of the unique indexes are index searches.
TEST_P(RepositoryTest, UniqueIndexesServeLookups) {
    // EXPLAIN QUERY PLAN is SQLite's own statement.
    if (pg()) GTEST_SKIP() << "the SQLite planner only";
    struct Case {
        const char *query, *index;
    } cases[] = {
        {"select id from attrib where is_attr_of = 5 and name = 'x'", "attrib_is_attr_of"},
        {"select id from compver where name = 'n' and cvtype = 't' and subsystem = 's' and version = '1'",
         "cv_"},  // cv_name or cv_cvtype: the planner's choice on few rows
        {"select name from relate where from_cv = 1 and to_cv = 2", "relate_from_to_name"},
        {"select idr_key from idrkeys where attr_name = 'k'", "idrkeys_name_value"},
    };
    for (const Case &k : cases) {
        const char *q = k.query;
        SCOPED_TRACE(q);
        ASSERT_EQ(sqlc_prepare("t_plan", (std::string("explain query plan ") + q).c_str()), 0);
        ASSERT_EQ(sqlc_declare("t_plan_c", "t_plan"), 0);
        ASSERT_EQ(sqlc_open("t_plan_c", nullptr, 0), 0);
        // SQLite's plan rows have three integers before the detail text, and only the text is
        // checked. A lookup in one table needs just the first row.
        int32_t a, b, c;
        char detail[256];
        sqlc_out out[] = {sqlc_oint(&a), sqlc_oint(&b), sqlc_oint(&c), sqlc_ostr(detail, sizeof detail)};
        ASSERT_EQ(sqlc_fetch("t_plan_c", out, 4), 0);
        // The detail names the index after the word INDEX, so a full table scan fails here.
        EXPECT_NE(std::string(detail).find(std::string("INDEX ") + k.index), std::string::npos) << detail;
        // Frees the name for the next query in the loop.
        sqlc_free("t_plan");
    }
}

TEST_P(RepositoryTest, OverLongValuesAreRefusedNotCut) {
    std::string name155(155, 'n'), name156(156, 'n');
    EXPECT_GT(insert(("insert into compver (name) values ('" + name155 + "')").c_str()), 0);
    EXPECT_EQ(insert(("insert into compver (name) values ('" + name156 + "')").c_str()), SQLC_E_TOOLONG);
    // Exactly one row shows that the name of 156 letters was refused and not stored cut to 155.
    EXPECT_EQ(value("select count(*) from compver where name like 'nnnn%'"), 1);
    std::string info(256, 'i');
    EXPECT_EQ(dbu_set_control(7, info.c_str()), 0);
    // 255 characters is the longest control value accepted; the 256 tried above is one too many.
    EXPECT_EQ(dbu_set_control(7, info.substr(0, 255).c_str()), 1);
    char buf[256];
    EXPECT_EQ(dbu_get_control(7, buf, 255), 0);  // 255 characters need 256 bytes
    EXPECT_EQ(dbu_get_control(7, buf, 256), 1);
    EXPECT_EQ(std::string(buf), info.substr(0, 255));
}

// dbu_start returns the new depth, and commit accepts only the innermost open level. Committing
// level 2 makes nothing final: cancelling level 1 also undoes the control value set after it, so
// the row reads as empty again.
TEST_P(RepositoryTest, UtilityTransactionsNest) {
    int l1 = dbu_start();
    int l2 = dbu_start();
    EXPECT_EQ(l1, 1);
    EXPECT_EQ(l2, 2);
    EXPECT_EQ(dbu_commit(1), 0);  // not the open level
    EXPECT_EQ(dbu_commit(2), 1);
    EXPECT_EQ(dbu_set_control(8, "kept?"), 1);
    EXPECT_EQ(dbu_cancel(1), 1);
    EXPECT_EQ(dbu_intransac(), 0);
    char buf[16];
    ASSERT_EQ(dbu_get_control(8, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    // No level is open any more, so there is nothing to cancel.
    EXPECT_EQ(dbu_cancel(0), 0);
    EXPECT_EQ(dbu_set_iso_level(2), 1);
    EXPECT_EQ(dbu_set_iso_level(4), 0);
    EXPECT_EQ(dbu_set_lock_mode(1), 1);
    EXPECT_EQ(dbu_set_lock_mode(3), 0);
}

// GoogleTest runs a TEST_P body only when its suite is instantiated, which this does for the
// backends.
ZEM_SQLC_BACKENDS(RepositoryTest);

}  // namespace
