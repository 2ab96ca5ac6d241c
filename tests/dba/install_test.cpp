// Installation helpers: the server-host check over the server map and libpq
// services, the lock announcement through a stand-in bin/zem, and
// zem_dbadmin lock holding the repository while its command runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dbu.h"
#include "infdbut.h"
#include "plat/prod.h"
#include "support/proc.h"
#include "testhooks.h"

namespace {

using testsupport::ProcResult;

// Reads a whole file; one that cannot be opened gives an empty string, which then fails the
// comparison at the caller.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class InstallTest : public ::testing::Test {
protected:
    testsupport::TempDir home;
    // No bin/zem is made here, because the lock announcement test starts by expecting it to be
    // absent.
    void SetUp() override {
        ASSERT_EQ(mkdir((home.path + "/etc").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home.path + "/bin").c_str(), 0700), 0);
        setenv("ZEM_HOME", home.path.c_str(), 1);
        prod_TestReset();
        infdbut_test_reset();
        dbu_test_reset();
    }
    void TearDown() override {
        // Closes a data base that a failed ASSERT may have left open, before the home it lives in
        // goes away.
        dbu_close();
        unsetenv("ZEM_HOME");
        unsetenv("PGSERVICEFILE");
        prod_TestReset();
        infdbut_test_reset();
    }
    // A stand-in bin/zem that records its arguments, one a line, writes a
    // line on its output and exits with status.
    void stand_in(int status) {
        // The script expands ZEM_HOME when it runs, so the arguments land in this test's home as
        // "args". The stream is a temporary and is closed before the script can be started; Linux
        // refuses to execute a file still open for writing.
        std::string p = home.path + "/bin/zem";
        std::ofstream(p)
            << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ZEM_HOME/args\"\n"
               "echo stand-in output\nexit "
            << status << "\n";
        ASSERT_EQ(chmod(p.c_str(), 0700), 0);
    }
    void server(const char *name, const char *host, const char *service) {
        // Adds one map entry. An empty host leaves the service to name the server; the port is the
        // same for all, as the tests here look only at hosts.
        infdbut_server e{};
        snprintf(e.host, sizeof e.host, "%s", host);
        snprintf(e.service, sizeof e.service, "%s", service);
        e.port = 5432;
        ASSERT_EQ(Infdbut_write_server(name, &e), 1);
    }
};

TEST_F(InstallTest, ServerHostIsThisHostWhenAnyAddressIsLocal) {
    char me[256] = "";
    // One byte is held back and stays zero, because gethostname need not end a name that it had to
    // cut.
    ASSERT_EQ(gethostname(me, sizeof me - 1), 0);
    std::string svc = home.path + "/pg_service.conf";
    std::ofstream(svc) << "[both]\nhost=192.0.2.1,localhost\nport=5432\n"
                       << "[far]\nhost=192.0.2.1\n"
                       << "[sock]\nhost=/tmp\n";
    setenv("PGSERVICEFILE", svc.c_str(), 1);
    // A host that starts with "/" is a socket directory and so counts as local. Names that do not
    // resolve and services that are not defined give 0.
    struct Case {
        const char *server, *host, *service;
        int expect;
    } cases[] = {
        {"loop", "localhost", "", 1},
        {"loop4", "127.0.0.1", "", 1},
        {"alias", me, "", 1},
        {"lo2", "127.0.1.1", "", 1},
        {"far", "192.0.2.1", "", 0},
        {"nohost", "no-such-host.invalid", "", 0},
        {"sockd", "/tmp", "", 1},
        {"svcboth", "", "both", 1},
        {"svcfar", "", "far", 0},
        {"svcsock", "", "sock", 1},
        {"svcnone", "", "no_such_service", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        server(c.server, c.host, c.service);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Infdbut_check_server_host("repo", c.server), c.expect);
        std::string err = testing::internal::GetCapturedStderr();
        // Only the row that names the address directly is held to this message; "svcfar" reaches
        // the same address through its service and has an empty host here.
        if (c.expect == 0 && !strcmp(c.host, "192.0.2.1")) {
            EXPECT_NE(err.find("Must be run on host '192.0.2.1'."), std::string::npos) << err;
        }
    }
    // A server missing from the map fails before any host is compared, and with a message of its
    // own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Infdbut_check_server_host("repo", "not_in_map"), 0);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("Could not get the hostname for server \"not_in_map\"."),
        std::string::npos);
    char ip[64];
    ASSERT_EQ(Infdbut_host_ip(ip, sizeof ip, "127.0.0.1"), 1);
    EXPECT_STREQ(ip, "127.0.0.1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Infdbut_host_ip(ip, sizeof ip, "no-such-host.invalid"), 0);
    // Ends the capture and drops the text; GoogleTest allows only one stderr capture at a time.
    testing::internal::GetCapturedStderr();
}

TEST_F(InstallTest, LockAnnouncementRunsTheInstallationsZem) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Infdbut_lock_db("/x/repo_1", "load"), 0);  // no bin/zem yet
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("The file " + home.path + "/bin/zem does not exist."),
        std::string::npos);
    stand_in(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Infdbut_lock_db("/x/repo_1", "load"), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Sending the locking database message."), std::string::npos);
    EXPECT_EQ(out.find("stand-in output"), std::string::npos) << "the output goes to /dev/null";
    // The data base name is the last part of the path: "/x/repo_1" becomes "repo_1" both after -d
    // and in the message text.
    EXPECT_EQ(slurp(home.path + "/args"),
              "message\n-d\nrepo_1\nThe repo_1 database is being locked for the load command.\n1\n");
    // The script still runs to its end, but its exit status 3 makes the announcement fail.
    stand_in(3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Infdbut_lock_db("/x/repo_1", "load"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot send database lock message."),
              std::string::npos);
}

// The tool announces, locks, runs the command beside the lock and gives its
// exit status; writers are kept out while it runs, readers are not.
TEST_F(InstallTest, ToolLockHoldsTheRepositoryWhileTheCommandRuns) {
    // ZEM_HOME points away from the source tree, so the seed that create uses is copied into the
    // temporary home.
    ASSERT_EQ(system(("cp '" ZEM_SOURCE_DIR "/etc/seed.sql' '" + home.path + "/etc/'").c_str()), 0);
    std::string dir = home.path + "/repo_1", file = dir + "/db/repo_1.sqlite";
    std::string tool = std::string(ZEM_BIN_DIR) + "/zem_dbadmin";
    std::vector<std::string> env = {"ZEM_HOME=" + home.path};
    ProcResult r = testsupport::run({tool, "create", dir}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    stand_in(0);
    // Builds a lock command that runs one SQL statement from a separate Python process. With
    // timeout=0 SQLite reports a held lock at once instead of waiting for it. Under -c the first
    // argument after the script is sys.argv[1], here the data base file.
    auto py = [&](const char *sql) {
        return std::vector<std::string>{
            tool,
            "lock",
            dir,
            "--",
            "python3",
            "-c",
            "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1],timeout=0)\nc.execute(\"" + std::string(sql) +
                "\")\nc.commit()",
            file};
    };
    // Reading succeeds while the tool holds its lock, and the recorded message names the command
    // by its program, python3.
    r = testsupport::run(py("select count(*) from compver"), env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(slurp(home.path + "/args"),
              "message\n-d\nrepo_1\nThe repo_1 database is being locked for the python3 command.\n1\n");
    r = testsupport::run(py("insert into release (name) values ('x')"), env);
    // Python exits with 1 on an uncaught exception, and the tool passes that status on.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
    // Unlocked again: the same write goes through outside the tool.
    r = testsupport::run(
        {"/usr/bin/python3", "-c",
         "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1],timeout=0)\nc.execute(\"insert into "
         "release (name) values ('x')\")\nc.commit()",
         file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testsupport::run({tool, "lock", dir, "--", "sh", "-c", "exit 7"}, env).exit_code, 7);
    // Only a status other than 0 is required when the command cannot be started.
    EXPECT_NE(testsupport::run({tool, "lock", dir, "--", home.path + "/missing"}, env).exit_code, 0);
    // The three bad forms have no "--", nothing after "--", and another word in place of "--";
    // each is a usage error with status 2.
    for (const std::vector<std::string> &bad : {std::vector<std::string>{tool, "lock", dir},
                                                {tool, "lock", dir, "--"},
                                                {tool, "lock", dir, "x", "y"}})
        EXPECT_EQ(testsupport::run(bad, env).exit_code, 2);
}

}  // namespace

namespace {

// The program's unload and load: a second repository made from the first's
// unload holds its rows; usage errors give 2.
TEST_F(InstallTest, ToolUnloadThenLoadIntoAnotherRepository) {
    ASSERT_EQ(system(("cp '" ZEM_SOURCE_DIR "/etc/seed.sql' '" ZEM_SOURCE_DIR "/etc/seed-sample.sql' '" +
                      home.path + "/etc/'")
                         .c_str()),
              0);
    std::string tool = std::string(ZEM_BIN_DIR) + "/zem_dbadmin", a = home.path + "/repo_a",
                b = home.path + "/repo_b", out = home.path + "/out";
    std::vector<std::string> env = {"ZEM_HOME=" + home.path};
    // Only the first repository gets the sample data; the second starts from the plain seed and is
    // then loaded.
    ASSERT_EQ(testsupport::run({tool, "create", "--sample", a}, env).exit_code, 0);
    ASSERT_EQ(testsupport::run({tool, "create", b}, env).exit_code, 0);
    ProcResult r = testsupport::run({tool, "unload", "--compress", a, out}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Unloaded compver: "), std::string::npos) << r.out;
    r = testsupport::run({tool, "load", b, out}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testsupport::run({tool, "check", b}, env).exit_code, 0);
    // The path is given without the ".sqlite" ending, and dbu_get_dbpath gives back the repository
    // directory, not this path.
    ASSERT_EQ(dbu_open((b + "/db/repo_b").c_str(), 0, 0), 1);
    EXPECT_EQ(dbu_fetch_long_val("select id from compver where name = 'dir' and cvtype = 'cvtype'"), 402);
    EXPECT_STREQ(dbu_get_dbpath(), b.c_str());
    // Closed before the tool works on the repositories again.
    dbu_close();
    // A second unload into the same directory writes over nothing.
    EXPECT_EQ(testsupport::run({tool, "unload", "--compress", a, out}, env).exit_code, 1);
    EXPECT_EQ(testsupport::run({tool, "load", b, home.path + "/missing"}, env).exit_code, 1);
    // Usage errors give 2, unlike the 1 of a well-formed command that fails. The --compress option
    // belongs to unload alone, so load refuses it.
    for (const std::vector<std::string> &bad : {std::vector<std::string>{tool, "unload", a},
                                                {tool, "unload", "--gzip", a, out},
                                                {tool, "load", b},
                                                {tool, "load", "--compress", b, out},
                                                {tool, "unload", a, out, "x"}})
        EXPECT_EQ(testsupport::run(bad, env).exit_code, 2);
}

}  // namespace

// DBINFO words: the first "key=value" word of that key from the file's
// position; a longer key with the same start, a word without "=" and a
// value that does not fit are no match.
TEST(DbinfoKey, FirstWordOfTheKeyFromThePosition) {
    testsupport::TempDir d;
    std::string f = d.path + "/DBINFO";
    // The longer key and the bare word come before the real entry, so a match on the start of a
    // word would give the wrong result. The second ORACLE_HOME shows that the first match wins.
    std::ofstream(f) << "DBPATH=/r ORACLE_HOMEX=/no ORACLE_HOME\n  ORACLE_HOME=/opt/o ORACLE_HOME=/second\n"
                     << "LONG=" << std::string(40, 'v') << "\n";
    struct Case {
        const char *key;
        // The size counts the end byte: the value of 40 letters fits in 41 and is refused in 40.
        int size;
        int found;
        // Null marks the LONG row, whose value is compared with 40 letters further down.
        const char *value;
    } cases[] = {
        {"ORACLE_HOME", 64, 1, "/opt/o"}, {"DBPATH", 64, 1, "/r"}, {"NONE", 64, 0, ""},
        {"LONG", 41, 1, nullptr},         {"LONG", 40, 0, ""},     {"ORACLE", 64, 0, ""},
    };
    for (const Case &c : cases) {
        // Opened anew for each case because the search begins at the stream's position, which an
        // earlier search has moved.
        FILE *fp = fopen(f.c_str(), "r");
        ASSERT_NE(fp, nullptr);
        char buf[64] = "";
        EXPECT_EQ(Infdbut_read_dbinfo_key(fp, c.key, buf, c.size), c.found) << c.key << " " << c.size;
        if (c.found && c.value) {
            EXPECT_STREQ(buf, c.value) << c.key;
        }
        if (c.found && !c.value) {
            EXPECT_EQ(std::string(buf), std::string(40, 'v'));
        }
        fclose(fp);
    }
}

TEST_F(InstallTest, OracleEnvironmentFromTheRepositoryDbinfo) {
    std::string repo = home.path + "/r";
    ASSERT_EQ(mkdir(repo.c_str(), 0700), 0);
    EXPECT_EQ(Infdbut_set_oracle_env(repo.c_str(), "SID1"), 0);  // no db/DBINFO
    ASSERT_EQ(mkdir((repo + "/db").c_str(), 0700), 0);
    std::ofstream(repo + "/db/DBINFO") << "DBPATH=/x\n";
    EXPECT_EQ(Infdbut_set_oracle_env(repo.c_str(), "SID1"), 0);  // no ORACLE_HOME
    // Opening the stream truncates the file, so this line replaces the one without ORACLE_HOME.
    std::ofstream(repo + "/db/DBINFO") << "DBPATH=/x ORACLE_HOME=/opt/ora\n";
    ASSERT_EQ(Infdbut_set_oracle_env(repo.c_str(), "SID1"), 1);
    // The values are set in this process's own environment, so they are removed below to keep them
    // from later tests.
    EXPECT_STREQ(getenv("ORACLE_HOME"), "/opt/ora");
    EXPECT_STREQ(getenv("ORACLE_SID"), "SID1");
    unsetenv("ORACLE_HOME");
    unsetenv("ORACLE_SID");
    char name[16];
    EXPECT_STREQ(Infdbut_dbms_name(name), "informix");
}
