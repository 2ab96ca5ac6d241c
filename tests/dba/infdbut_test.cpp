/*
 * Checks how a repository's db/informixdb file selects its data base and server, how the
 * installation's etc/dbservers map is read and rewritten, and how repository permissions are
 * checked and repaired. The fixture gives each test its own home and repository below a temporary
 * root and points ZEM_HOME at that home. Tests write those two files themselves, then call the
 * functions; a refusal shows as 0 or a null pointer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "infdbut.h"
#include "plat/prod.h"
#include "testhooks.h"

namespace {

// A temporary installation home and repository directory.
struct InfdbutTest : ::testing::Test {
    std::string root, home, repo;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X letters, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/zem_infdbut_XXXXXX";
        root = mkdtemp(tmpl);
        home = root + "/home";
        repo = root + "/repo";
        mkdir(home.c_str(), 0700);
        mkdir((home + "/etc").c_str(), 0700);
        mkdir(repo.c_str(), 0700);
        mkdir((repo + "/db").c_str(), 0700);
        setenv("ZEM_HOME", home.c_str(), 1);
        prod_TestReset();
        infdbut_test_reset();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + root + "'";
        (void)system(cmd.c_str());
        unsetenv("ZEM_HOME");
        prod_TestReset();
    }
    // The unnamed stream closes at the end of its statement, so the text is on file before chmod.
    // The mode is set explicitly because a new file's mode depends on the umask.
    void write(const std::string &path, const std::string &text, mode_t mode = 0600) {
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
    }
    std::string dbfile() { return repo + "/db/informixdb"; }
    std::string map() { return home + "/etc/dbservers"; }
};

TEST_F(InfdbutTest, NameAndServerFromTheFile) {
    // The first word is the name: leading blanks are skipped and the next blank ends it. The
    // server is the part after "@", or "sqlite" when there is no "@"; an "@" with nothing after it
    // is refused.
    struct Case {
        const char *text;
        const char *name;    // nullptr: refused
        const char *server;  // server part
    } cases[] = {
        {"repo\n", "repo", "sqlite"},
        {"  repo@ol_main  trailing words\n", "repo@ol_main", "ol_main"},
        {"repo@sqlite", "repo@sqlite", "sqlite"},
        {"", nullptr, nullptr},
        {"   \n\t\n", nullptr, nullptr},
        {"../etc/passwd\n", nullptr, nullptr},  // never a path
        {"re'po\n", nullptr, nullptr},
        {"repo@ser;ver\n", nullptr, nullptr},
        {"repo@\n", nullptr, nullptr},
        {"\x01\x02\xff\n", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write(dbfile(), c.text);
        char name[INFDBUT_NAME_MAX + 1], server[INFDBUT_NAME_MAX + 1];
        char *got = Infdbut_read_dbname(repo.c_str(), name);
        if (!c.name) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(name, c.name);
        // Gives only the server part, so "repo@ol_main" yields "ol_main" here and the whole word
        // from Infdbut_read_dbname.
        ASSERT_NE(Infdbut_get_dbname(repo.c_str(), server), nullptr);
        EXPECT_STREQ(server, c.server);
    }
}

TEST_F(InfdbutTest, BadFilesAreRefusedWithoutHanging) {
    EXPECT_EQ(infdbut_init_db((root + "/nowhere").c_str()), 0);  // missing repository
    EXPECT_EQ(infdbut_init_db(repo.c_str()), 0);                 // missing informixdb
    write(dbfile(), std::string(600, 'a') + "\n");
    EXPECT_EQ(infdbut_init_db(repo.c_str()), 0);  // over-long name
    write(dbfile(), std::string(200000, 'a'));
    EXPECT_EQ(infdbut_init_db(repo.c_str()), 0);  // over-long file
    unlink(dbfile().c_str());
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // plain open would hang the test. The old file is unlinked first because mkfifo fails on an
    // existing name.
    ASSERT_EQ(mkfifo(dbfile().c_str(), 0600), 0);
    EXPECT_EQ(infdbut_init_db(repo.c_str()), 0);  // a FIFO is never waited on
    unlink(dbfile().c_str());
    ASSERT_EQ(symlink("/etc/hostname", dbfile().c_str()), 0);
    EXPECT_EQ(infdbut_init_db(repo.c_str()), 0);                   // links are not followed
    EXPECT_EQ(infdbut_init_db(std::string(600, 'x').c_str()), 0);  // over-long path
    EXPECT_EQ(infdbut_init_db(nullptr), 0);
}

TEST_F(InfdbutTest, SqliteFileMustExist) {
    // The name is well formed and selects sqlite, but the test makes no data base file to go with
    // it.
    write(dbfile(), "repo\n");
    EXPECT_EQ(infdbut_init_db(repo.c_str()), 0);
}

TEST_F(InfdbutTest, ServerMap) {
    infdbut_server e;
    EXPECT_EQ(Infdbut_lookup_server("pg1", &e), 0);  // no map
    // Comment and blank lines are passed over. Port 99999 is above the highest port, 65535, and
    // makes the whole entry fail instead of just losing its port.
    write(map(), "# servers\n\npg1 host=/tmp/sock port=5433\npg2 service=main\nbad host=x port=99999\n");
    ASSERT_EQ(Infdbut_lookup_server("pg1", &e), 1);
    EXPECT_STREQ(e.host, "/tmp/sock");
    EXPECT_EQ(e.port, 5433);
    ASSERT_EQ(Infdbut_lookup_server("pg2", &e), 1);
    EXPECT_STREQ(e.service, "main");
    EXPECT_EQ(Infdbut_lookup_server("bad", &e), 0);
    EXPECT_EQ(Infdbut_lookup_server("pg3", &e), 0);
    // A name with a blank in it must not match the text at the start of the pg1 line.
    EXPECT_EQ(Infdbut_lookup_server("pg1 host", &e), 0);
    char host[64];
    // An entry without a host is described by its service, in the form "service=main".
    ASSERT_NE(Infdbut_server_host("pg2", host, sizeof host), nullptr);
    EXPECT_STREQ(host, "service=main");

    chmod(map().c_str(), 0644);  // readable by others: not trusted
    EXPECT_EQ(Infdbut_lookup_server("pg1", &e), 0);
    // Restores the mode, so that the failures below come from the server and not from an
    // unreadable map.
    chmod(map().c_str(), 0600);

    // An unknown server fails the set-up with no router asked.
    write(dbfile(), "repo@pg9\n");
    EXPECT_EQ(infdbut_init_db(repo.c_str()), 0);
    // A known server without the administrator's post fails too.
    write(dbfile(), "repo@pg1\n");
    EXPECT_EQ(infdbut_init_db(repo.c_str()), 0);
}

TEST_F(InfdbutTest, WriteServerReplacesItsLine) {
    // Zeroed so that unset fields stay empty; the writer leaves those out, as the pg2 line without
    // a port shows.
    infdbut_server e{};
    snprintf(e.host, sizeof e.host, "localhost");
    e.port = 5432;
    ASSERT_EQ(Infdbut_write_server("pg1", &e), 1);
    e.port = 6000;
    // Writing pg1 again replaces port 5432 by 6000 and must not add a second pg1 line.
    ASSERT_EQ(Infdbut_write_server("pg1", &e), 1);
    infdbut_server s{};
    snprintf(s.service, sizeof s.service, "svc");
    ASSERT_EQ(Infdbut_write_server("pg2", &s), 1);
    struct stat st;
    ASSERT_EQ(stat(map().c_str(), &st), 0);
    // Lookups refuse a map with mode 0644, so the writer has to create it with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(map());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "pg1 host=localhost port=6000\npg2 service=svc\n");
    // Blanks separate the words of a map line, so one inside a host or a server name would break
    // the entry when read back.
    snprintf(e.host, sizeof e.host, "a b");
    EXPECT_EQ(Infdbut_write_server("pg3", &e), 0);
    EXPECT_EQ(Infdbut_write_server("p g", &s), 0);
}

TEST_F(InfdbutTest, DatabaseNameAndDefaultServer) {
    char buf[64], host[16];
    ASSERT_NE(Infdbut_create_database_name("/x/repo", "ol_main", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "repo@ol_main");
    // "repo@ol_main" has 12 letters and needs 13 bytes with its end byte, so 12 is one short.
    EXPECT_EQ(Infdbut_create_database_name("/x/repo", "ol_main", buf, 12), nullptr);
    ASSERT_NE(Infdbut_dflt_server(buf, sizeof buf, host, sizeof host), nullptr);
    EXPECT_STREQ(buf, "sqlite");
}

TEST_F(InfdbutTest, OwnershipCheckAndRepair) {
    write(dbfile(), "repo\n");
    EXPECT_EQ(dbfperm_check(repo.c_str()), 1);
    // Opening the directory to group and others is enough to fail the check; the repair has to
    // bring back a mode that passes.
    chmod(repo.c_str(), 0755);
    EXPECT_EQ(dbfperm_check(repo.c_str()), 0);
    ASSERT_EQ(dbfperm_fix(repo.c_str()), 1);
    EXPECT_EQ(dbfperm_check(repo.c_str()), 1);
    // A server repository needs the administrator's post (no router here).
    write(dbfile(), "repo@pg1\n");
    EXPECT_EQ(dbfperm_check(repo.c_str()), 0);
}

}  // namespace
