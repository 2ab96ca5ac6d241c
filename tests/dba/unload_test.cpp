// Unload of a repository and its load into a fresh data base, on both
// backends, plain and compressed; bad unload files are refused whole.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dbschema.h"
#include "dbu.h"
#include "sqlc.h"
#include "support/repo_fixture.h"
#include "support/proc.h"
#include "testhooks.h"

namespace {

// Every row of every table as text (NULL shown apart from an empty value),
// and each serial table's next key.
struct Snapshot {
    // Keyed by table name. A row is its columns in schema order, a value in brackets and a NULL
    // bare, as in "[2],[0],[/repo/path],"; an empty string is "[]" and so differs from "<null>".
    std::map<std::string, std::vector<std::string>> rows;
    // Holds the tables with a serial key; operator[] gives 0 for the others, so they compare
    // equal.
    std::map<std::string, long> next;
};

// Unloads the fixture's repository, changes to another data base or to damaged files, and loads.
// snapshot() turns the contents into comparable text before and after, fill() supplies the rows,
// and fresh() makes the data base that a good unload goes into.
class UnloadTest : public testsupport::RepoTest {
protected:
    testsupport::TempDir files;

    // Walks dbtbl_schema up to its entry without a name and selects the columns of each table,
    // sorted by those same columns. The order of the text therefore doesn't depend on where the
    // rows lie in the data base, and two snapshots can be compared directly.
    Snapshot snapshot() {
        Snapshot s;
        for (const db_table *t = dbtbl_schema; t->name; t++) {
            int n = 0;
            std::string cols;
            for (; t->columns[n].name; n++) cols += std::string(n ? "," : "") + t->columns[n].name;
            // Both vectors get their full size before out takes addresses into them; growing them
            // later would leave those addresses dangling.
            std::vector<std::string> vals(n);
            std::vector<int> ind(n);
            std::vector<sqlc_out> out;
            for (int i = 0; i < n; i++) out.push_back(sqlc_oblob(&vals[i], &ind[i]));
            std::string q = "select " + cols + " from " + t->name + " order by " + cols;
            EXPECT_GE(sqlc_prepare("snap", q.c_str()), 0) << sqlc_ca.errtext;
            EXPECT_GE(sqlc_declare("snap_c", "snap"), 0);
            EXPECT_GE(sqlc_open("snap_c", nullptr, 0), 0);
            while (sqlc_fetch("snap_c", out.data(), n) == 0) {
                std::string row;
                for (int i = 0; i < n; i++)
                    row += (ind[i] < 0 ? std::string("<null>") : "[" + vals[i] + "]") + ",";
                s.rows[t->name].push_back(row);
            }
            // The names snap_c and snap serve the next table too, so they are freed here, cursor
            // before statement.
            sqlc_free("snap_c");
            sqlc_free("snap");
            if (t->key) {
                // A PostgreSQL sequence not drawn from yet has is_called false, and its last_value
                // is itself the next key; after a draw the next is one more. With last_value 10001
                // that gives 10001 before the first draw and 10002 after it. SQLite keeps the
                // highest key used, hence seq + 1.
                std::string sq =
                    pg() ? std::string(
                               "select case when is_called then last_value + 1 else last_value end from ") +
                               t->name + "_" + t->key + "_seq"
                         : "select seq + 1 from sqlite_sequence where name = '" + std::string(t->name) + "'";
                s.next[t->name] = dbu_fetch_long_val(sq.c_str());
            }
        }
        return s;
    }

    // Awkward values in every column kind, and serial keys moved on.
    void fill() {
        const char *ins =
            "insert into attrib (name, modify_time, textval, binval, strval, intval, floatval, is_attr_of, "
            "has_attype) values (?, ?, ?, ?, ?, ?, ?, ?, ?)";
        ASSERT_GE(sqlc_prepare("fill", ins), 0) << sqlc_ca.errtext;
        // The length is given because the value starts with a zero byte; built from the bare
        // literal the string would be empty.
        const std::string bin("\0|\\\n\xff", 5);
        struct Row {
            sqlc_param p[9];
        } rows[] = {
            {{sqlc_pstr("pipe|back\\slash"), sqlc_pint(-5), sqlc_pstr("line\nend|\\\\"),
              sqlc_pbytes(bin.data(), bin.size()), sqlc_pstr(""), sqlc_pint(-2147483647), sqlc_pfloat(0.1),
              sqlc_pint(110), sqlc_pint(14)}},
            {{sqlc_pstr("nulls"), sqlc_pnull(SQLC_INT), sqlc_pnull(SQLC_STR), sqlc_pnull(SQLC_BLOB),
              sqlc_pnull(SQLC_STR), sqlc_pnull(SQLC_INT), sqlc_pnull(SQLC_FLOAT), sqlc_pint(110),
              sqlc_pint(15)}},
            {{sqlc_pstr(" "), sqlc_pint(0), sqlc_pstr(""), sqlc_pbytes("", 0), sqlc_pstr("\\ "), sqlc_pint(0),
              sqlc_pfloat(-1.5e300), sqlc_pint(110), sqlc_pint(13)}},
        };
        for (Row &r : rows) ASSERT_GE(sqlc_execute("fill", r.p, 9), 0) << sqlc_ca.errtext;
        sqlc_free("fill");
        ASSERT_EQ(dbu_exec("insert into release (name) values ('r1')"), 1);
        // Moves the serial without adding a row, so a load that took the next key from the highest
        // id would show up in Snapshot::next.
        ASSERT_EQ(dbtbl_alter_serial(dbtbl_identify("compver"), 20500), 1);
    }

    // Connects to a new data base holding a freshly made repository.
    void fresh(const std::string &name) {
        sqlc_close_database();
        if (pg()) {
            ASSERT_TRUE(db.admin("CREATE DATABASE " + name +
                                 " TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'"))
                << db.error;
        } else {
            db.path = db.tmp.path + "/" + name + ".sqlite";
            sqlite3 *h = nullptr;
            ASSERT_EQ(sqlite3_open(db.path.c_str(), &h), SQLITE_OK);
            sqlite3_close(h);
        }
        // connect() takes no arguments, so the new path or name has to stand in db before the
        // call.
        db.dbname = name;
        ASSERT_EQ(db.connect(), 0) << sqlc_ca.errtext;
        dbu_test_reset();
        // This path differs from the first repository's, which lets the test see that a load
        // leaves the control row with the path alone.
        ASSERT_EQ(dbu_make_repository("/repo/fresh", 0), 1);
    }

    void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }
};

// Each round unloads the first data base, loads the files into a new one and compares the two
// snapshots, once plain and once compressed.
TEST_P(UnloadTest, LoadIntoAFreshDataBaseGivesTheSameRowsAndSerials) {
    fill();
    Snapshot before = snapshot();
    // The seed's seven (the role table, the sample's status tables and
    // rules), the sample types' ten and the three above.
    ASSERT_EQ(before.rows["attrib"].size(), 20u);
    int n = 0;
    for (int compressed : {0, 1}) {
        SCOPED_TRACE(compressed);
        std::string out = files.path + "/out" + std::to_string(compressed);
        if (n++) {
            ASSERT_EQ(db.connect(), 0);  // back to the first data base
        }
        ASSERT_EQ(dbu_unload_dir(out.c_str(), compressed), 1);
        const char *ext = compressed ? ".unl.gz" : ".unl";
        struct stat st;
        EXPECT_EQ(stat((out + "/compver" + ext).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(stat((out + "/serials" + ext).c_str(), &st), 0);
        std::string saved_path = db.path, saved_name = db.dbname;
        fresh("fresh" + std::to_string(compressed));
        ASSERT_EQ(dbu_load_dir(out.c_str()), 1);
        Snapshot after = snapshot();
        // The loaded repository keeps its own path; the change counter moved on.
        Snapshot expect = before;
        for (std::string &row : expect.rows["control"]) {
            if (row == "[2],[0],[/repo/path],") row = "[2],[0],[/repo/fresh],";
            if (row == "[4],[0],[changes],") row = "[4],[1],[changes],";
        }
        for (const db_table *t = dbtbl_schema; t->name; t++) {
            SCOPED_TRACE(t->name);
            EXPECT_EQ(after.rows[t->name], expect.rows[t->name]);
            EXPECT_EQ(after.next[t->name], before.next[t->name]);
        }
        int corrupted = 0, missing = 0;
        EXPECT_EQ(check_index_existence_all(&corrupted, &missing), 1);
        EXPECT_EQ(missing, 0);
        // New keys go on from the loaded next key.
        ASSERT_EQ(dbu_exec("insert into release (name) values ('r2')"), 1);
        // r1 took 10001 in fill(), so the next key is 10002 and r2 must get it in the loaded data
        // base.
        EXPECT_EQ(dbu_fetch_long_val("select id from release where name = 'r2'"), before.next["release"]);
        db.path = saved_path;
        db.dbname = saved_name;
    }
}

// Each bad file is refused with its file and line; the data base keeps its
// rows, its indexes and its serial keys.
TEST_P(UnloadTest, BadInputIsRefusedWholeWithFileAndLine) {
    fill();
    std::string good = files.path + "/good";
    ASSERT_EQ(dbu_unload_dir(good.c_str(), 0), 1);
    Snapshot before = snapshot();
    std::ifstream in(good + "/release.unl");
    std::string release((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The release cases below vary this text: a line per row, and a "|" after each field, the last
    // one included.
    ASSERT_EQ(release, "10001|r1|\n");
    struct Case {
        const char *file, *text, *message;
    } cases[] = {
        {"release", "10001|r1|\n10002|\n", "release.unl:2: 1 fields, 2 expected"},
        {"release", "10001|r1|x|\n", "release.unl:1: 3 fields, 2 expected"},
        {"release", "10001|r1|\n10002|r\\x|\n", "release.unl:2: bad escape"},
        {"release", "10001|\\ x|\n", "release.unl:1: bad escape"},
        {"release", "10001|r1|\n10002|r2", "release.unl:2: truncated line"},
        {"release", "10001|r1|\n10002|r2|\\", "release.unl:2: bad escape"},
        {"release", "10001|r1\n", "release.unl:1: truncated line"},
        {"release", "1x|r1|\n", "release.unl:1: bad value for column id"},
        {"release", "10001|r1|\n10001|r1|\n", nullptr},  // a key twice
        {"attrib", "1|a|0||zz||||||\n", "attrib.unl:1: bad value for column binval"},
        {"attrib", "1|a|0|||||1.5e|||\n", "attrib.unl:1: bad value for column floatval"},
        {"serials", "release|10001|\nnosuch|5|\n", "serials.unl:2: bad serial line"},
        {"serials", "release|-3|\n", "serials.unl:1: bad serial line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string dir = files.path + "/bad";
        // A new copy of the good unload for each case leaves exactly one bad file in the
        // directory.
        ASSERT_EQ(system(("rm -rf '" + dir + "' && cp -r '" + good + "' '" + dir + "'").c_str()), 0);
        write(dir + "/" + c.file + ".unl", c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dbu_load_dir(dir.c_str()), 0);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(dir + "/" + c.message + "\n"), std::string::npos) << err;
        }
        Snapshot after = snapshot();
        // Several cases have a good line before the bad one, so equal rows show that nothing of a
        // refused load stays.
        EXPECT_EQ(after.rows, before.rows);
        EXPECT_EQ(after.next, before.next);
    }
    // A missing table file, and a compressed file cut short.
    std::string dir = files.path + "/gz";
    ASSERT_EQ(dbu_unload_dir(dir.c_str(), 1), 1);
    std::string gz = dir + "/attrib.unl.gz";
    struct stat st;
    ASSERT_EQ(stat(gz.c_str(), &st), 0);
    // Half the file still starts with its gzip header, so the damage shows further in, while the
    // data is read.
    ASSERT_EQ(truncate(gz.c_str(), st.st_size / 2), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dbu_load_dir(dir.c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(gz + ":"), std::string::npos) << err;
    ASSERT_EQ(unlink(gz.c_str()), 0);
    EXPECT_EQ(dbu_load_dir(dir.c_str()), 0);
    // The load has now failed once for the cut file and once for the missing one, and the rows are
    // still those of the first snapshot.
    EXPECT_EQ(snapshot().rows, before.rows);
    int corrupted = 0, missing = 0;
    EXPECT_EQ(check_index_existence_all(&corrupted, &missing), 1);
    EXPECT_EQ(missing, 0);
    // An unload never writes over files that exist.
    EXPECT_EQ(dbu_unload_dir(good.c_str(), 0), 0);
}

ZEM_SQLC_BACKENDS(UnloadTest);

}  // namespace
