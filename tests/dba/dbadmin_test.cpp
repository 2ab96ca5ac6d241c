// zem_dbadmin as a program: create, check, repair, stats on SQLite, and its
// answers to bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "dbschema.h"
#include "dbu.h"
#include "infdbut.h"
#include "sqlc.h"
#include <sqlite3.h>

#include "support/proc.h"
#include "testhooks.h"

namespace {

using testsupport::ProcResult;

// A file that cannot be opened gives an empty string, so a comparison with the expected text fails
// instead of crashing.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets a fresh directory under /tmp, with dir as the repository path inside it; dir is
// not created here, since that is the tool's work. tool() runs the program as a separate process,
// while open() connects from the test process, so a test can change the data base between two runs
// of the tool.
struct DbadminTest : ::testing::Test {
    std::string root, dir;
    void SetUp() override {
        char tmpl[] = "/tmp/zem_dbadmin_XXXXXX";
        root = mkdtemp(tmpl);
        dir = root + "/repo_1";
        unsetenv("ZEM_HOME");
    }
    void TearDown() override {
        // Closes a connection that a failed assertion may have left open, before its files are
        // removed.
        sqlc_close_database();
        (void)system(("rm -rf '" + root + "'").c_str());
    }
    ProcResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(ZEM_BIN_DIR) + "/zem_dbadmin");
        return testsupport::run(args);
    }
    mode_t mode(const std::string &p) {
        struct stat st;
        // A missing file gives 0, which matches none of the expected modes.
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    // Opens the repository in this process through the utility connection.
    bool open() {
        // Clears what an earlier test in this process left behind, so that the open starts afresh.
        dbu_test_reset();
        return dbu_open((dir + "/db/repo_1").c_str(), 0, 0) == 1;
    }
};

TEST_F(DbadminTest, CreateCheckRepair) {
    ProcResult r = tool({"create", "--case", "lower", "--sample", dir});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(slurp(dir + "/db/informixdb"), "repo_1\n");
    EXPECT_EQ(slurp(dir + "/db/dbmode.inf"), "CASE=LOWER\n");
    EXPECT_EQ(slurp(dir + "/DBINFO"), "DBPATH=" + dir + "\n");
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(dir + "/db/repo_1.sqlite"), 0600u);
    EXPECT_EQ(dbfperm_check(dir.c_str()), 1);

    r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Tables missing: 0\nIndexes missing: 0\n"), std::string::npos) << r.out;

    ASSERT_TRUE(open());
    EXPECT_EQ(dbu_is_cm(), 1);
    EXPECT_EQ(dbu_fetch_long_val("select id from compver where name = 'dir' and cvtype = 'cvtype'"), 402);
    // Damages the repository on purpose: with one index gone, check has to report exactly one
    // missing and exit 1.
    ASSERT_EQ(drop_index("bsite_has_bstype"), 1);
    // The connection is closed before the tool runs, so that the other process works on the
    // finished change.
    ASSERT_EQ(dbu_close(), 1);

    r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Indexes missing: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Index bsite_has_bstype does NOT exist!"), std::string::npos) << r.err;
    // Repair has to put the index back; the check that follows proves it by exiting 0.
    r = tool({"repair", dir});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tool({"check", dir}).exit_code, 0);
    EXPECT_EQ(tool({"stats", dir}).exit_code, 0);

    // A second create on the same directory is refused and changes nothing.
    r = tool({"create", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("already holds a repository"), std::string::npos) << r.err;
    EXPECT_EQ(tool({"check", dir}).exit_code, 0);
}

TEST_F(DbadminTest, Usage) {
    // Exit 2 with the usage text marks a bad command line, in contrast to exit 1 for a command
    // that was understood but failed.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"create"},
        {"frobnicate", "x"},
        {"check"},
        {"check", "a", "b"},
        {"create", "--case", "upper", "x"},
        {"create", "--host", "h", "--port", "1", "x"},     // host without a server
        {"create", "--server", "pg", "--host", "h", "x"},  // host without a port
        {"create", "--server", "pg", "--host", "h", "--port", "99999", "x"},
        {"create", "--server", "pg", "--host", "h", "--port", "5", "--service", "s", "x"},
        {"create", "--server", "p;g", "x"},
        {"create", "--bogus", "x"},
        {"create", "--server"},
        {"create", ""},
    };
    for (const auto &c : cases) {
        // Joins the arguments into one text, so a failure shows which command line caused it.
        std::string shown;
        for (const auto &a : c) shown += a + " ";
        SCOPED_TRACE(shown);
        ProcResult r = tool(c);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

// dbu_lock holds the repository against writers until dbu_unlock.
TEST_F(DbadminTest, LockKeepsWritersOut) {
    ASSERT_EQ(tool({"create", dir}).exit_code, 0);
    dbu_test_reset();
    // The name goes without ".sqlite" to dbu_lock; the second connection below opens the file
    // itself and has to add it.
    std::string name = dir + "/db/repo_1";
    int level = dbu_lock(name.c_str());
    ASSERT_EQ(level, 1);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open((name + ".sqlite").c_str(), &other), SQLITE_OK);
    // With no waiting time the blocked insert returns SQLITE_BUSY at once instead of waiting for
    // the lock.
    sqlite3_busy_timeout(other, 0);
    EXPECT_EQ(sqlite3_exec(other, "insert into release (name) values ('x')", nullptr, nullptr, nullptr),
              SQLITE_BUSY);
    // The lock stops writers only: a second connection can still read.
    EXPECT_EQ(sqlite3_exec(other, "select count(*) from compver", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(dbu_unlock(level), 1);
    // The same insert as before now succeeds, so it was the lock that had stopped it.
    EXPECT_EQ(sqlite3_exec(other, "insert into release (name) values ('x')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    // Without a version row the lock is refused before any transaction.
    ASSERT_EQ(dbu_exec("delete from control where id = 1"), 1);
    ASSERT_EQ(dbu_close(), 1);
    dbu_test_reset();
    EXPECT_EQ(dbu_lock(name.c_str()), -1);
    // The refused lock must leave no transaction open.
    EXPECT_EQ(dbu_intransac(), 0);
    dbu_close();
}

// Names that reach statement texts are checked; outside text never does.
TEST_F(DbadminTest, NamesNeverReachStatementsUnchecked) {
    ASSERT_EQ(tool({"create", dir}).exit_code, 0);
    ASSERT_TRUE(open());
    // Each text would change the meaning of a statement if it were pasted in. The calls refuse it
    // with their own failure value: 0, or -1 for the row count, where 0 would be a valid answer.
    EXPECT_EQ(dbtbl_drop_name("compver; drop table bind"), 0);
    EXPECT_EQ(dbtbl_rename("release", "x y"), 0);
    EXPECT_EQ(dbtbl_row_count("bind where 1=1 or 1"), -1);
    EXPECT_EQ(create_index("cv_name'--"), 0);
    EXPECT_EQ(check_index_existence_by_table("bind' or '1'='1", nullptr, nullptr), 0);
    EXPECT_EQ(dbu_quote("it's"), "'it''s'");
    // A plain name still works, so the refusals above do not come from a broken connection.
    EXPECT_EQ(dbtbl_row_count("bind"), (int)dbu_fetch_long_val("select count(*) from bind"));
    EXPECT_EQ(dbu_is_cm(), 1);
    ASSERT_EQ(dbu_close(), 1);
}

// Broken repositories give their message and exit 1, never a hang or a crash.
TEST_F(DbadminTest, BadRepositories) {
    // The steps follow the order in which check opens a repository. Each one mends the fault
    // before it, so the next run gets a little further and meets the next message.
    std::string db = dir + "/db";
    EXPECT_EQ(tool({"check", root + "/missing"}).exit_code, 1);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
    ProcResult r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Cannot open file " + db + "/informixdb"), std::string::npos) << r.err;
    // Opening a FIFO for reading waits until a writer comes, so the tool has to look at the file
    // type first or it would hang here.
    ASSERT_EQ(mkfifo((db + "/informixdb").c_str(), 0600), 0);
    r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
    // The FIFO has to go first, because the ofstream below would otherwise open it and wait for a
    // reader.
    unlink((db + "/informixdb").c_str());
    std::ofstream(db + "/informixdb") << "\x01garbage'; drop table x\n";
    r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("does not hold a valid database name"), std::string::npos) << r.err;
    std::ofstream(db + "/informixdb") << "repo_1\n";
    r = tool({"check", dir});  // the data-base file is missing
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
    // The part after "@" names a server, so this repository is looked up in the server map and not
    // as a local file.
    std::ofstream(db + "/informixdb") << "repo_1@nosuch\n";
    r = tool({"check", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Server nosuch is not in the server map"), std::string::npos) << r.err;
    EXPECT_EQ(tool({"check", std::string(600, 'x')}).exit_code, 1);
    // A path that is a file, and a server that is not in the map.
    std::ofstream(root + "/plain") << "x";
    EXPECT_EQ(tool({"create", root + "/plain"}).exit_code, 1);
    r = tool({"create", "--server", "nosuch", root + "/other"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Server nosuch is not in the server map"), std::string::npos) << r.err;
    // The refused create must not leave a directory behind.
    EXPECT_NE(access((root + "/other").c_str(), F_OK), 0);
    // Over-long paths, paths with a line end, a FIFO as the repository.
    EXPECT_EQ(tool({"create", root + "/" + std::string(600, 'x')}).exit_code, 1);
    // DBINFO stores the path as a "DBPATH=" line, so a line end inside the path would add a second
    // such line to it.
    EXPECT_EQ(tool({"create", root + "/a\nDBPATH=/etc"}).exit_code, 1);
    EXPECT_NE(access((root + "/a\nDBPATH=/etc").c_str(), F_OK), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(tool({"check", root + "/fifo"}).exit_code, 1);
    EXPECT_EQ(tool({"create", root + "/fifo"}).exit_code, 1);
}

}  // namespace
