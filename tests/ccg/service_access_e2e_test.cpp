// End to end: service:serve on a repository made with the sample seed loads
// the status tables, roles and rules of the administration object and
// serves with checking on: allowed requests work, a delete refused by a rule
// is audited on standard output, the administrator privilege passes it; a role
// that a rule refuses stops the start; a repository without status tables is
// served with checking off and a notice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "am/am_repo.h"
#include "dbi/dbi_support.h"
#include "serve_proc.h"

namespace {

using ccgtest::Server;

class ServiceAccess : public ::testing::Test {
protected:
    dbitest::RepoDir tmp;
    std::string repo;
    void make(bool sample) {
        ASSERT_FALSE(rfce::sample_lib().empty());
        repo = tmp.root + "/r";
        std::vector<std::string> create = {std::string(ZEM_BIN_DIR) + "/zem_dbadmin", "create"};
        if (sample) create.push_back("--sample");
        create.push_back(repo);
        auto r = testsupport::run(create);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // Replaces the administration object's rules in the repository file.
    void rules(const std::string &text) { write("update attrib set textval = ? where id = 425", text); }
    // Runs sql with one text parameter on the repository file.
    void write(const char *sql, const std::string &text) {
        std::string file = repo + "/db/" + dbname() + ".sqlite";
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_close(db);
    }
    // The data-base name: the first line of db/informixdb.
    std::string dbname() {
        std::string first = rfce::slurp(repo + "/db/informixdb");
        return first.substr(0, first.find_first_of("@\n"));
    }
    static std::string str(const std::string &s) { return "l" + std::to_string(s.size()) + "," + s; }
};

TEST_F(ServiceAccess, ChecksAreOnAndARefusedDeleteIsAudited) {
    make(true);
    {
        Server s(repo, tmp.root, "user");
        ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
        rfce::Client c(s.port, "127.0.0.1:7");
        EXPECT_EQ(c.call(1, "0brepo,state,0,u,"), "a2");
        EXPECT_EQ(c.call(2, "0brepo,may,0,u," + str("cv_create")), "a1");
        EXPECT_EQ(rfce::slurp(s.outfile).find("AUDIT:"), std::string::npos);
        EXPECT_EQ(c.call(3, "0brepo,may,0,u," + str("cv_delete")), "a0");
        EXPECT_NE(rfce::slurp(s.outfile).find("AUDIT:  cv_delete attempt failed by alice as user.\n"),
                  std::string::npos)
            << rfce::slurp(s.outfile);
        EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
        s.wait_exit();
    }
    // The administrator privilege may delete; the audit of an allowed
    // operation comes with the operation, not with the check.
    Server s(repo, tmp.root, "zem_admin");
    ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
    rfce::Client c(s.port, "127.0.0.1:8");
    EXPECT_EQ(c.call(1, "0brepo,may,8192,u," + str("cv_delete")), "a1");
    EXPECT_EQ(c.call(3, "0brepo,may,0,u," + str("cv_delete")), "a0");
    EXPECT_NE(rfce::slurp(s.outfile).find("AUDIT:  cv_delete attempt failed by alice as zem_admin.\n"),
              std::string::npos)
        << rfce::slurp(s.outfile);
    EXPECT_EQ(c.call(2, "0bservice,stop,8192,u,"), "a1");
    EXPECT_EQ(s.wait_exit(), 0) << rfce::slurp(s.errfile);
}

// The role is checked before it is set: a rule refusing it stops the start
// with the refusal audited, and nothing is served.
TEST_F(ServiceAccess, RoleRefusedByARuleStopsTheStart) {
    make(true);
    rules("*/*:set_role:role=user:no:ifno:'No work as user today.';");
    std::string port = std::to_string(testsupport::free_port());
    auto r = testsupport::run(
        {ZEM_ENGINE_PATH, "-l", rfce::sample_lib(), "-d", repo, "service", "serve", port, "alice", "user"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("AUDIT:  set_role attempt failed by alice as ."), std::string::npos) << r.out;
    EXPECT_NE((r.out + r.err).find("No work as user today."), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("Closed"), std::string::npos) << r.out;
}

// An evaluation method of the administration object runs in the served
// engine: compiled by the installation's compiler on its first use, its
// object stored, so that the next engine process loads it without compiling.
TEST_F(ServiceAccess, EvaluationMethodIsCompiledOnceForEveryEngine) {
    make(true);
    std::string home = tmp.root + "/home", log = home + "/compiles";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(amtest::logging_compiler(home, log));
    write(
        "insert into attrib (name, modify_time, textval, is_attr_of, has_attype) values ('gate', 946684800, "
        "?, 110, 17)",
        amtest::text_form(amtest::method_source("gate", 4, "    FRET #1\n")));
    rules("*/*:cv_build::eval gate;*/*:cv_reconfigure::eval gate:never;");
    setenv("ZEM_HOME", home.c_str(), 1);
    for (int engine = 0; engine < 2; engine++) {
        SCOPED_TRACE(engine);
        Server s(repo, tmp.root, "user");
        ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
        rfce::Client c(s.port, "127.0.0.1:10");
        EXPECT_EQ(c.call(1, "0brepo,may,0,u," + str("cv_build")), "a1") << rfce::slurp(s.errfile);
        EXPECT_EQ(c.call(2, "0brepo,may,0,u," + str("cv_reconfigure")), "a1");
        EXPECT_EQ(amtest::compiles(log), 1);
        EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
        s.wait_exit();
    }
    unsetenv("ZEM_HOME");
}

// Without status tables the repository is served, checking off, with a notice.
TEST_F(ServiceAccess, WithoutStatusTablesCheckingStaysOff) {
    make(false);
    Server s(repo, tmp.root, "user");
    ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
    rfce::Client c(s.port, "127.0.0.1:9");
    EXPECT_EQ(c.call(1, "0brepo,may,0,u," + str("cv_delete")), "a1");
    EXPECT_NE(rfce::slurp(s.errfile).find(
                  "service: the administration object holds no status table; access control stays off"),
              std::string::npos)
        << rfce::slurp(s.errfile);
    EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
    s.wait_exit();
}

}  // namespace
