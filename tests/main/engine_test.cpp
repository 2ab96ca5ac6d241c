// The engine program end to end: start-up, switches, the -d directory and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/proc.h"

using testsupport::run;
using testsupport::TempDir;

namespace {

const std::string kEngine = ZEM_ENGINE_PATH;

// Opening truncates, so a second call on the same path replaces the text; DbDirErrors relies on
// this to take one DBINFO through several states.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
}

// A missing path gives false rather than an error, which lets a test also assert that a directory
// was not made.
bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Engine, NoArgumentsIsACommandLineError) {
    auto r = run({kEngine});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Illegal command line argument(s)\n");
    EXPECT_EQ(r.out, "");
}

TEST(Engine, CommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"onlymodule"}},
        {{"-l"}},  // a switch that takes a value, without one
        {{"-d"}},
        {{"-l", std::string(300, 'x'), "m", "f"}},  // over-long value: refused, not cut
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kEngine};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        // Only the start of the error output is compared, so further text may follow the message.
        EXPECT_EQ(r.err.rfind("Illegal command line argument(s)\n", 0), 0u) << r.err;
    }
}

TEST(Engine, MoreThanTwentyArgumentsAreRefused) {
    std::vector<std::string> argv = {kEngine, "m", "f"};
    // Module and function do not count towards the limit: these 21 words are one more than the
    // twenty allowed.
    for (int i = 0; i < 21; i++) argv.push_back(std::to_string(i));
    auto r = run(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Illegal command line argument(s)\n");
}

TEST(Engine, MissingModuleFailsTheRun) {
    auto r = run({kEngine, "nosuchmodule", "fn", "a", "b"});
    EXPECT_EQ(r.exit_code, 1);
    // The main program's message prints first, then the run's own.
    EXPECT_EQ(r.err, "Idral execution failed\nunknown module name: nosuchmodule\n");
}

TEST(Engine, UnknownSwitchIsAnOrdinaryWord) {
    auto r = run({kEngine, "-x", "fn"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Idral execution failed\nunknown module name: -x\n");
}

TEST(Engine, DbDirCreatesTempAndReadsDbinfo) {
    TempDir t;
    // The directory sits one level down because the engine makes temp beside it, as /a/temp, not
    // inside it.
    std::string d = t.path + "/a/dbdir";
    ASSERT_EQ(system(("mkdir -p " + d).c_str()), 0);
    // The text holds a comment, a key that merely begins with DBPATH, and the real key with blanks
    // around its name and value. The start-up must get through all of it to reach the repevent
    // call checked below.
    write_file(d + "/DBINFO", "# repository\nDBPATHX = /wrong\n  DBPATH = /repo/x  \n");
    auto r = run({kEngine, "-d", d, "m", "f"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(is_dir(t.path + "/a/temp"));
    // repevent:set_database was called (and failed: no script library yet)
    EXPECT_NE(r.err.find("unknown module name: repevent"), std::string::npos) << r.err;
}

TEST(Engine, DbDirErrors) {
    TempDir t;
    std::string d = t.path + "/dbdir";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // The directory exists but has no DBINFO yet, so opening the file is the step that fails; the
    // two later runs get past it and fail on the content.
    auto r = run({kEngine, "-d", d, "m", "f"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Cannot open DBINFO file (" + d + "/DBINFO)\n");

    write_file(d + "/DBINFO", "NOTHING=here\n");
    r = run({kEngine, "-d", d, "m", "f"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Cannot get DBPATH from DBINFO file (" + d + "/DBINFO)\n");

    // The value is 601 characters long with its slash, and the run stops with its own message.
    write_file(d + "/DBINFO", "DBPATH=/" + std::string(600, 'p') + "\n");
    r = run({kEngine, "-d", d, "m", "f"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "DBPATH in DBINFO file (" + d + "/DBINFO) is too long\n");
}

TEST(Engine, LastDbDirWins) {
    TempDir t;
    std::string d1 = t.path + "/one/db1", d2 = t.path + "/two/db2";
    ASSERT_EQ(system(("mkdir -p " + d1 + " " + d2).c_str()), 0);
    // Only the second directory gets a DBINFO. Had the first been used, its temp would exist and
    // the open error would be in the output, and the checks below rule out both.
    write_file(d2 + "/DBINFO", "DBPATH=/r\n");
    auto r = run({kEngine, "-d", d1, "-d", d2, "m", "f"});
    EXPECT_TRUE(is_dir(t.path + "/two/temp"));
    EXPECT_FALSE(is_dir(t.path + "/one/temp"));
    EXPECT_EQ(r.err.find("Cannot open DBINFO"), std::string::npos) << r.err;
}

}  // namespace
