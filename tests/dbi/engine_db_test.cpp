// The engine opens a SQLite repository given with -d through the sample
// library's functions and closes it at exit; no router runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dbi_support.h"
#include "rfc/engine_proc.h"
#include "support/proc.h"

namespace {

class EngineDb : public testing::Test {
protected:
    dbitest::RepoDir tmp;
    struct {
        std::string repo;
    } dir;
    void SetUp() override {
        ASSERT_FALSE(rfce::sample_lib().empty());
        dir.repo = tmp.root + "/r";
        auto r = testsupport::run({std::string(ZEM_BIN_DIR) + "/zem_dbadmin", "create", dir.repo});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    testsupport::ProcResult engine(const char *function) {
        return testsupport::run(
            {ZEM_ENGINE_PATH, "-l", rfce::sample_lib(), "-d", dir.repo, "dbsession", function});
    }
};

TEST_F(EngineDb, OpensThroughTheLibraryAndClosesAtExit) {
    auto r = engine("open");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Opened Halvorn Vantrel Release "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" db " + dir.repo + " dbname "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Closed db " + dir.repo + ".\n"), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("Opened"), r.out.find("Closed"));
}

TEST_F(EngineDb, TransactionLeftOpenAtExitIsRolledBack) {
    auto r = engine("leave_tx");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Closed db " + dir.repo + ".\n"), std::string::npos) << r.out;
    // The close says why it rolled back.
    EXPECT_NE((r.out + r.err).find("Closing database while transaction is active."), std::string::npos)
        << r.out << r.err;
    // The state 1 written inside the open transaction is gone: the row reads
    // as missing (created with 2).
    r = engine("perm_state");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
}

TEST_F(EngineDb, WrongCommitLevelFailsAndTheEngineGoesOn) {
    auto r = engine("bad_commit");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("dbt_commit"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Closed db "), std::string::npos) << r.out;
}

// A repository directory open to others is repaired first, with the
// progress reported through the sample library.
TEST_F(EngineDb, OwnershipRepairedWithProgress) {
    ASSERT_EQ(chmod(dir.repo.c_str(), 0755), 0);
    auto r = engine("open");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Fixing database file permissions ..."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Initializing database..."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Opened "), std::string::npos) << r.out;
    struct stat st;
    ASSERT_EQ(stat(dir.repo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Once repaired, nothing is reported.
    r = engine("open");
    EXPECT_EQ(r.err.find("Fixing"), std::string::npos) << r.err;
}

TEST_F(EngineDb, MissingRepositoryFailsWithItsMessage) {
    dbitest::RepoDir empty;
    dbitest::write_file(empty.repo + "/DBINFO", "DBPATH=" + empty.repo + "\n");
    auto r =
        testsupport::run({ZEM_ENGINE_PATH, "-l", rfce::sample_lib(), "-d", empty.repo, "dbsession", "open"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Problem opening database specification file " + empty.repo + "/db/informixdb"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Opened"), std::string::npos);
}

}  // namespace
