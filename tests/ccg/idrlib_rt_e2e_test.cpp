// The idrlib rows over the script runtime in the engine program: an object
// library added by a running script, the abort request, the profile switch
// and its histogram on a stream handle, and refused libraries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <fstream>
#include <string>
#include <vector>

#include "support/proc.h"

using testsupport::run;
using testsupport::TempDir;

namespace {

// Assembles small script modules into object files and runs each case in a separate engine
// process, started with the host library and the name of one of its functions. The scripts fold
// what they learn into their return value, which arrives as the exit code, while errors and the
// profile are read from the captured output. The fixture assembles the host module before each
// test, and the tests that need the second module build it themselves. The line numbers written in
// the host script are part of the checks.
const std::string kEngine = ZEM_ENGINE_PATH;
const std::string kAsm = std::string(ZEM_BIN_DIR) + "/zem_idr";

const char *kHost = R"(module host
file "host.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
link addids CFUNC idrlib Idrlib_add_idslib
link havemod CFUNC idrlib Idrlib_have_module
link havelib CFUNC idrlib Idrlib_have_library
link extraf FUNC extra f
link abort CFUNC idrlib Idrlib_trace_abort
link tracelen CFUNC idrlib Idrlib_get_trace_length
link profon CFUNC idrlib Idrlib_start_profile
link profoff CFUNC idrlib Idrlib_stop_profile
link profdump CFUNC idrlib Idrlib_dump_profile
link stdouth CFUNC idrio Idrio_stdout
link fsize CFUNC idrlib Idrlib_file_size
link errnum CFUNC idrlib Idrlib_get_errno

function addrun glob+public tspec=int_t
param p frml+val tspec=str_t
line 1
    PUSH @extraname
    CCALL/1 @havemod integer
    PUSH frm-1
    CCALL/1 @addids integer
    ADD stk0
line 2
    FCALL/0 @extraf
    ADD stk0
    PUSH @extraname
    CCALL/1 @havemod integer
    ADD stk0
    PUSH frm-1
    CCALL/1 @havelib integer
    ADD stk0
    FRET stk0

function aborts glob+public tspec=int_t
line 10
    PCCALL/0 @abort void
    FRET #5

function profiled glob+public tspec=int_t
param n frml+val tspec=int_t
local i loc+var tspec=int_t
line 20
    PUSH frm-1
    PCCALL/1 @profon void
    PUSH #0
test:
line 21
    PUSH frm0
    LEQ #50
    JUMP/2 @done
    PINC/1 frm0
    JUMP @test
done:
line 22
    PCCALL/0 @profoff void
    PUSH #0
    CCALL/0 @stdouth integer
    PCCALL/2 @profdump void
    FRET #0
function sizeerr glob+public tspec=int_t
param p frml+val tspec=str_t
line 30
    PUSH frm-1
    CCALL/1 @fsize integer
    CCALL/0 @errnum integer
    ADD stk0
    FRET stk0
const extraname string "extra"
)";

// Its one function returns 40, so its share stands out from the zeros and ones summed around it.
const char *kExtra = R"(module extra
file "extra.ids"
tspec int_t name=integer builtin

function f glob+public tspec=int_t
line 1
    FRET #40
)";

struct IdrlibRun : ::testing::Test {
    TempDir t;
    std::string host;

    // Writes the source and assembles it beside itself, returning the object's path. A failed
    // assembly is recorded as a test failure, but the path is still returned.
    std::string assemble(const std::string &name, const char *text) {
        std::string src = t.path + "/" + name + ".ids", out = t.path + "/" + name + ".ido";
        std::ofstream(src) << text;
        auto r = run({kAsm, "-o", out, src});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return out;
    }
    void SetUp() override { host = assemble("host", kHost); }
    // The words after the library are the module, the function and its arguments.
    testsupport::ProcResult engine(const std::vector<std::string> &words) {
        std::vector<std::string> argv = {kEngine, "-l", host};
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv);
    }
};

// 0 (not loaded) + 1 (added) + 40 (its function) + 1 (now loaded) + 1 (its file).
TEST_F(IdrlibRun, AScriptAddsAnObjectLibraryToTheRunningEngine) {
    std::string extra = assemble("extra", kExtra);
    // Sets the mode explicitly because the umask could otherwise leave the file writable by the
    // group, which gets a library refused.
    ASSERT_EQ(chmod(extra.c_str(), 0644), 0);
    auto r = engine({"host", "addrun", extra});
    EXPECT_EQ(r.exit_code, 43) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(IdrlibRun, RefusedLibrariesLeaveTheModuleSetAlone) {
    std::string extra = assemble("extra", kExtra);
    std::string fifo = t.path + "/fifo.ido";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string open_dir = t.path + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
    std::string writable = open_dir + "/extra.ido";
    std::ifstream in(extra, std::ios::binary);
    // The copy has the same bytes as the library that loads in the test above, so its mode 0666 is
    // the only reason left to refuse it.
    std::ofstream(writable, std::ios::binary) << in.rdbuf();
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
    struct Case {
        std::string path, why;
    } cases[] = {
        {writable, "closed to writes by group and others"},
        {fifo, "is not a regular file"},
        {t.path + "/" + std::string(600, 'x') + ".ido", "argument longer than 515 characters is refused"},
        {t.path + "/missing.ido", ""},
    };
    for (const Case &c : cases) {
        auto r = engine({"host", "addrun", c.path});
        EXPECT_EQ(r.exit_code, 1) << c.path;
        // The script carries on after the refusal and fails at its call into extra, which shows
        // that the module was not added. For the missing file the expected reason is empty and
        // matches any text, so this line does the checking there.
        EXPECT_NE(r.err.find("Unknown module name (extra)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
}

TEST_F(IdrlibRun, AbortRequestFailsItsOwnCall) {
    auto r = engine({"host", "aborts"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("program requested abort"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 10"), std::string::npos) << r.err;
}

TEST_F(IdrlibRun, ProfileHistogramOnAStreamHandle) {
    auto r = engine({"host", "profiled", "0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Source file: host.ids\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   21: "), std::string::npos) << r.out;
}

// The loop of line 21 runs 51 times through its five instructions and once
// through three. Statement counting counts each entry into the line (the
// first and 51 jumps back); a positive count counts every instruction.
TEST_F(IdrlibRun, ProfileCountsStatementsOrEveryInstruction) {
    struct Case {
        const char *mode;
        std::vector<std::string> lines;
    } cases[] = {
        {"0", {"   20: ", " (1: ", "   21: ", " (52: ", "   22: "}},
        {"1", {"   20: ", " (1: ", "   21: ", " (258: ", "   22: "}},
        {"7", {"   21: ", " (258: "}},
    };
    for (const Case &c : cases) {
        auto r = engine({"host", "profiled", c.mode});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        size_t at = r.out.find("Source file: host.ids\n");
        ASSERT_NE(at, std::string::npos) << c.mode << ": " << r.out;
        for (const std::string &l : c.lines) {
            // Each search starts where the last one matched, so the lines and their counts must
            // appear in this order.
            at = r.out.find(l, at);
            ASSERT_NE(at, std::string::npos) << c.mode << " " << l << ": " << r.out;
        }
    }
}

// The error number of a failed row is still there for the next call: -1 + ENOENT.
TEST_F(IdrlibRun, ErrorNumberOutlivesTheFailedCall) {
    auto r = engine({"host", "sizeerr", t.path + "/missing"});
    // ENOENT is 2, so the sum is 1, which is also the exit code of a failed run; the long name
    // below gives a sum that cannot be mistaken for one.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    r = engine({"host", "sizeerr", t.path + "/" + std::string(5000, 'n')});
    EXPECT_EQ(r.exit_code, ENAMETOOLONG - 1) << r.err;
}

}  // namespace
