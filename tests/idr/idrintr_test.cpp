// The main program in-process, with recording points in place of the layers above it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "emi.h"
#include "idrintr.h"
#include "dbad.h"
#include "plat/Switch.h"
#include "support/proc.h"
#include "testhooks.h"

namespace {

// Arguments are copied into strings, so a test can still read them after idrintr_main has
// returned.
struct Call {
    std::string module, function;
    std::vector<std::string> args;
};
std::vector<Call> g_calls;
std::vector<std::string> g_libs;
// run_main zeroes g_closes but leaves the other three alone, so what one test sets carries over
// into later runs.
int g_result_is_int = 1, g_result = 0, g_run_ok = 1, g_closes = 0;

int rec_run(MTXID, const char *m, const char *f, int argc, const char *const *argv, int *is_int,
            int *result) {
    Call c{m, f, {}};
    for (int i = 0; i < argc; i++) c.args.push_back(argv[i]);
    g_calls.push_back(c);
    if (is_int) *is_int = g_result_is_int;
    if (result) *result = g_result;
    return g_run_ok;
}
// The name is noted before it is judged, so a refused library still shows in g_libs. Both library
// recorders write to that one list, and their prefixes let a test check the order across -l and
// -ls.
int rec_idslib(const char *p) {
    g_libs.push_back(std::string("l:") + p);
    return std::string(p) != "bad";
}
int rec_slib(const char *p) {
    g_libs.push_back(std::string("ls:") + p);
    return 1;
}
int rec_close() {
    g_closes++;
    return 1;
}

int run_main(std::vector<std::string> words) {
    g_calls.clear();
    g_libs.clear();
    g_closes = 0;
    Switch_ResetForTest();
    IDRMAIN_POINTS p = {};
    p.run = rec_run;
    p.add_idslib = rec_idslib;
    p.add_slib = rec_slib;
    p.read_keyval = dbad_read_keyval;
    p.db_close = rec_close;
    idrintr_set_points(&p);
    words.insert(words.begin(), "engine");
    std::vector<char *> argv;
    // These pointers lead into the strings of words, so the program name has to be inserted before
    // this loop, not after it.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int rc = idrintr_main((int)words.size(), argv.data());
    emi_clear(0);
    return rc;
}

TEST(MainProgram, DbPathGetsDbAppended) {
    // An ending of /db counts only when something stands before it: a/db is kept, but /db becomes
    // /db/db, and so do the bare db and /repo/xdb get /db added.
    const struct {
        const char *value, *want;
    } cases[] = {
        {"/repo/x", "/repo/x/db"}, {"/repo/x/db", "/repo/x/db"},  {"db", "db/db"}, {"/db", "/db/db"},
        {"a/db", "a/db"},          {"/repo/xdb", "/repo/xdb/db"},
    };
    testsupport::TempDir t;
    std::string d = t.path + "/dbdir";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (const auto &c : cases) {
        // The unnamed stream is destroyed at the end of the statement, so the file is rewritten
        // and closed before the run reads it.
        std::ofstream(d + "/DBINFO") << "DBPATH=" << c.value << "\n";
        g_result = 0;
        run_main({"-d", d, "m", "f"});
        // With a DBPATH set, the set_database call comes before the call named on the command
        // line.
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[0].module, "repevent");
        EXPECT_EQ(g_calls[0].function, "set_database");
        ASSERT_EQ(g_calls[0].args.size(), 1u);
        EXPECT_EQ(g_calls[0].args[0], c.want) << c.value;
    }
}

TEST(MainProgram, TempBesideDbDirAndMsfilesopenKept) {
    testsupport::TempDir t;
    std::string d = t.path + "/a/b/dbdir";
    ASSERT_EQ(system(("mkdir -p " + d).c_str()), 0);
    std::ofstream(d + "/DBINFO") << "DBPATH=/r\n";
    setenv("MSFILESOPEN", "77", 1);
    run_main({"-d", d, "m", "f"});
    EXPECT_EQ(std::string(getenv("TEMP")), t.path + "/a/b/temp");
    struct stat st;
    // The test made only dbdir and its parents, so finding temp here shows that the run created
    // it.
    EXPECT_EQ(stat((t.path + "/a/b/temp").c_str(), &st), 0);
    EXPECT_EQ(std::string(getenv("MSFILESOPEN")), "77");
}

TEST(MainProgram, OverlongDbPathIsRefused) {
    testsupport::TempDir t;
    std::string d = t.path + "/dbdir";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // The value is 511 characters long, and would be 514 with /db appended.
    std::ofstream(d + "/DBINFO") << "DBPATH=/" << std::string(510, 'p') << "\n";
    EXPECT_EQ(run_main({"-d", d, "m", "f"}), 1);
    EXPECT_TRUE(g_calls.empty());  // never cut and used
}

TEST(MainProgram, ArgumentsAndExitCode) {
    g_result_is_int = 1;
    g_result = 7;
    // Unlike -t in a later test, -y after the names is passed on as a plain argument.
    EXPECT_EQ(run_main({"mod", "fn", "x", "-y", "z"}), 7);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].module, "mod");
    EXPECT_EQ(g_calls[0].function, "fn");
    EXPECT_EQ(g_calls[0].args, (std::vector<std::string>{"x", "-y", "z"}));
    EXPECT_EQ(g_closes, 1);

    // g_result is still 7, so the 0 below shows that the value is ignored unless it is flagged as
    // an integer.
    g_result_is_int = 0;  // a string, void or generic result
    EXPECT_EQ(run_main({"mod", "fn"}), 0);
    g_result_is_int = 1;
    g_run_ok = 0;
    EXPECT_EQ(run_main({"mod", "fn"}), 1);
    EXPECT_EQ(g_closes, 1);  // the data base is closed on failure too
    g_run_ok = 1;
}

TEST(MainProgram, LibrariesInOrderAndFirstFailureStops) {
    g_result = 0;
    EXPECT_EQ(run_main({"-l", "a", "m", "-ls", "b", "f", "-l", "c"}), 0);
    EXPECT_EQ(g_libs, (std::vector<std::string>{"l:a", "ls:b", "l:c"}));
    // The run ends at the refused library: c is not tried and m:f is not called.
    EXPECT_EQ(run_main({"-l", "a", "-l", "bad", "-l", "c", "m", "f"}), 1);
    EXPECT_EQ(g_libs, (std::vector<std::string>{"l:a", "l:bad"}));
    EXPECT_TRUE(g_calls.empty());
}

TEST(MainProgram, SwitchesAfterTheNamesAndLoneDash) {
    g_result = 3;
    EXPECT_EQ(run_main({"m", "f", "-t", "arg"}), 3);
    EXPECT_EQ(idr_startup_trace, 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].args, (std::vector<std::string>{"arg"}));
    // A lone dash ends the switches and is itself dropped, so the -t after it reaches the
    // function.
    EXPECT_EQ(run_main({"m", "f", "-", "-t"}), 3);
    EXPECT_EQ(g_calls[0].args, (std::vector<std::string>{"-t"}));
}

// The out-of-memory hook retries every 10 s and gives up 301 s after the first failure.
time_t g_clock = 1000;
std::vector<unsigned> g_sleeps;
time_t fake_now() {
    return g_clock;
}
// Sleeping moves the fake clock forward, so the test covers five minutes without waiting.
void fake_sleep(unsigned s) {
    g_sleeps.push_back(s);
    g_clock += s;
}

TEST(MainProgram, OutOfMemoryHookRetriesThenGivesUp) {
    main_oom_set_clock(fake_now, fake_sleep);
    mtx_set_oom_hook(main_out_of_memory);
    MTXID c = mtx_open(__FILE__, __LINE__);
    ASSERT_NE(c, MTXID_BAD);
    // The count is far above the 31 retries, so the hook gives up before the failures run out.
    mtx_test_fail_allocs(1000);  // every heap request fails
    testing::internal::CaptureStderr();
    void *p = mtx_alloc(c, 16);
    std::string err = testing::internal::GetCapturedStderr();
    mtx_test_fail_allocs(0);
    EXPECT_EQ(p, nullptr);
    // First call at t=1000, retries at 1010 ... 1300 (31 calls), gives up at 1310.
    EXPECT_EQ(err.rfind("Out of memory, re-trying...\n", 0), 0u);
    EXPECT_NE(err.find("Re-trying...\n"), std::string::npos);
    EXPECT_NE(err.find("Aborting...\n"), std::string::npos);
    EXPECT_EQ(err.find("Out of memory\n"), std::string::npos);  // the hook reports for itself
    // At 1300 only 300 s have passed, short of 301, so one more sleep follows: 31 sleeps of 10 s
    // end at 1310.
    EXPECT_EQ(g_sleeps.size(), 31u);
    EXPECT_EQ(g_clock, 1310);
    mtx_set_oom_hook(nullptr);
    main_oom_set_clock(nullptr, nullptr);
    mtx_close(c);
}

}  // namespace
