// The test fixture itself: a private server does not outlive a test
// process that dies without cleaning up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "support/sqlc_fixture.h"

namespace {

// Checks that a PostgreSQL server started by a test process goes away with that process. A forked
// child builds a private cluster, sends its directory and server pid through a pipe and leaves
// with _exit; the parent then watches both until they vanish.
class SqlcFixture : public ::testing::TestWithParam<testsupport::SqlcBackend> {};

TEST_P(SqlcFixture, ServerOfACrashedTestIsStoppedAndRemoved) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        testsupport::SqlcDb *db = new testsupport::SqlcDb;  // never destroyed
        // "-" holds no space, so when make fails the parent's search for the separator stops the
        // test with a clear message.
        std::string line = "-";
        if (db->make(testsupport::SqlcBackend::postgres)) {
            std::ifstream pidfile(db->cluster.data + "/postmaster.pid");
            std::string pid;
            std::getline(pidfile, pid);
            line = db->cluster.dir + " " + pid;
        }
        line += "\n";
        if (write(p[1], line.data(), line.size()) < 0) _exit(2);
        _exit(1);  // as a crash would: no destructors
    }
    std::string got;
    char c;
    // The parent's own write end must go first, or a child that died without writing would leave
    // the read waiting forever.
    close(p[1]);
    while (read(p[0], &c, 1) == 1 && c != '\n') got.push_back(c);
    close(p[0]);
    int st = 0;
    waitpid(child, &st, 0);
    size_t sp = got.find(' ');
    ASSERT_NE(sp, std::string::npos) << "the child made no cluster";
    std::string dir = got.substr(0, sp);
    pid_t server = (pid_t)atoi(got.c_str() + sp + 1);
    ASSERT_GT(server, 0);
    bool gone = false;
    // 200 rounds of 50 ms give the clean-up about 10 seconds; signal 0 only asks whether the pid
    // still exists.
    for (int i = 0; i < 200 && !gone; i++) {
        gone = access(dir.c_str(), F_OK) != 0 && kill(server, 0) != 0;
        if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone) << dir;
}

INSTANTIATE_TEST_SUITE_P(Db, SqlcFixture, ::testing::Values(testsupport::SqlcBackend::postgres),
                         testsupport::sqlc_param_name);

}  // namespace
