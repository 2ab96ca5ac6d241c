// The interpreter end to end: assembled modules run through the engine program.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/proc.h"

using testsupport::run;
using testsupport::TempDir;

namespace {

// Assembles two small modules with zem_idr, runs them in the engine as a child process, and checks
// its exit code and standard error. The fixture assembles both listings anew for each test, and
// engine() then puts the two object files ahead of the test's words: module, function, arguments.
// An integer result comes back as the exit code, so a plain run is judged by that number and an
// empty standard error. Failing runs are judged by exit code 1 and the report text.
const std::string kEngine = ZEM_ENGINE_PATH;
const std::string kAsm = std::string(ZEM_BIN_DIR) + "/zem_idr";

// nomod and nofn link to targets that do not exist, yet the listing must still assemble: the error
// is expected only when the call runs. JUMP/2 is taken when the comparison before it was false, so
// fact jumps to rec for n = 5 and falls through to FRET #1 for n = 1. The tracebacks quote the
// line directives and the file name, so changing either here breaks the expected texts.
const char *kCalc = R"(module calc
file "calc.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
link bump FUNC other bump
link nomod FUNC nosuchmod f
link nofn FUNC other nosuchfn
link emipush CFUNC emi Emi_push
link emiflush CFUNC emi Emi_flush

function const7 glob+public tspec=int_t
line 1
    FRET #7

function ident glob+public tspec=int_t
param n frml+val tspec=int_t
line 2
    FRET frm-1

function arith glob+public tspec=int_t
param a frml+val tspec=int_t
param b frml+val tspec=int_t
line 3
    PUSH frm-2
    MUL frm-1
    SUB #4
    FRET stk0

function sum20 glob+public tspec=int_t
local i loc+var tspec=int_t
local s loc+var tspec=int_t
line 4
    PUSH #1
    PUSH #0
test:
line 5
    PUSH frm0
    LEQ #20
    JUMP/2 @done
    PUSH frm1
    ADD frm0
    PASSIGN frm1
    PINC/1 frm0
    JUMP @test
done:
    FRET frm1

function fact glob+public tspec=int_t
param n frml+val tspec=int_t
line 10
    PUSH frm-1
    LEQ #1
    JUMP/2 @rec
    FRET #1
rec:
line 11
    PUSH frm-1
    SUB #1
    FCALL/1 @fact
    MUL frm-1
    FRET stk0

function cross glob+public tspec=int_t
line 20
    FCALL/0 @bump
    FCALL/0 @bump
    ADD stk0
    FRET stk0

function callmissingmod glob+public tspec=int_t
line 30
    FCALL/0 @nomod
    FRET stk0

function callmissingfn glob+public tspec=int_t
line 31
    FCALL/0 @nofn
    FRET stk0

function divzero glob+public tspec=int_t
param n frml+val tspec=int_t
line 40
    PUSH frm-1
    DIV #0
    FRET stk0

function deep glob+public tspec=int_t
line 50
    FCALL/0 @deep2
    FRET stk0

function deep2 glob+public tspec=int_t
line 51
    FCALL/0 @deep3
    FRET stk0

function deep3 glob+public tspec=int_t
line 52
    PUSH #1
    DIV #0
    FRET stk0

function runaway glob+public tspec=int_t
line 60
    FCALL/0 @runaway
    FRET stk0

function noresult glob+public
line 70
    FRET

function pushmsg glob+public tspec=int_t
line 80
    PUSH #2
    PUSH @srcname
    PUSH #80
    PUSH #0
    PUSH #2902
    PUSH @empty
    PUSH @empty
    PUSH @empty
    PCCALL/8 @emipush void
    PUSH #0
    CCALL/1 @emiflush integer
    FRET #3
const srcname string "calc.ids"
const empty string ""
)";

// bump returns the cell's value after the increment, which lets cross tell how often __INIT__ ran:
// once gives 2 + 3 = 5, never would give 1 + 2 = 3, and a run before each bump 2 + 4 = 6.
const char *kOther = R"(module other
file "other.ids"
tspec int_t name=integer builtin
const g_cell integer 0
data g glob+public tspec=int_t loc=g_cell

function __INIT__ glob+public
line 1
    PINC/1 @g_cell
    FRET

function bump glob+public tspec=int_t
line 5
    INC/1 @g_cell
    FRET stk0
)";

struct EngineRun : ::testing::Test {
    TempDir t;
    std::string calc, other;

    std::string assemble(const std::string &name, const char *text) {
        std::string src = t.path + "/" + name + ".ids", out = t.path + "/" + name + ".ido";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the assembler reads it.
        std::ofstream(src) << text;
        auto r = run({kAsm, "-o", out, src});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return out;
    }
    void SetUp() override {
        calc = assemble("calc", kCalc);
        other = assemble("other", kOther);
    }
    testsupport::ProcResult engine(const std::vector<std::string> &words,
                                   const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv = {kEngine, "-l", calc, "-l", other};
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv, env);
    }
};

TEST_F(EngineRun, ResultsBecomeExitCodes) {
    // words[1] labels the failures, so a case needs at least a module and a function. Results must
    // stay within 0 to 255, the range of a process exit code; the largest here is 210, the sum of
    // 1 to 20. arith gives 6 * 7 - 4 = 38.
    struct Case {
        std::vector<std::string> words;
        int code;
    } cases[] = {
        {{"calc", "const7"}, 7},       {{"calc", "ident", "0x1F"}, 31},
        {{"calc", "ident", "42"}, 42}, {{"calc", "arith", "6", "7"}, 38},
        {{"calc", "sum20"}, 210},      {{"calc", "fact", "5"}, 120},
        {{"calc", "cross"}, 5},  // __INIT__ once: g 0 -> 1, bumps give 2 and 3
        {{"calc", "noresult"}, 0},
    };
    for (const auto &c : cases) {
        auto r = engine(c.words);
        EXPECT_EQ(r.exit_code, c.code) << c.words[1] << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.words[1];
    }
}

TEST_F(EngineRun, MissingModuleAndFunctionAbortWithTraceback) {
    auto r = engine({"calc", "callmissingmod"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Idral execution failed\n"
              "Idral execution aborted in module calc, file calc.ids, line 30\n"
              "Unknown module name (nosuchmod) in function call\n");
    r = engine({"calc", "callmissingfn"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Idral execution failed\n"
              "Idral execution aborted in module calc, file calc.ids, line 31\n"
              "Unknown function name (nosuchfn) in function call\n");
}

// No function is running yet when these lookups fail, so the report has no "aborted in module"
// line, unlike the same mistakes made by a call inside calc.
TEST_F(EngineRun, UnknownModuleAndFunctionOnTheCommandLine) {
    auto r = engine({"nosuch", "f"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Idral execution failed\nunknown module name: nosuch\n");
    r = engine({"calc", "nosuchfn"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Idral execution failed\nUnknown function name (nosuchfn) in function call\n");
}

TEST_F(EngineRun, ArgumentCountsAreChecked) {
    auto r = engine({"calc", "ident"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Idral execution failed\nmissing function arguments\n");
    r = engine({"calc", "ident", "1", "2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Idral execution failed\nextra function arguments\n");
}

// The words are calc, ident and 21 arguments, although ident takes one. The expected text is not
// "extra function arguments", so the word limit has to be checked before the function's own
// argument count.
TEST_F(EngineRun, MoreThanTwentyWordsAreACommandLineError) {
    std::vector<std::string> w = {"calc", "ident"};
    for (int i = 0; i < 21; i++) w.push_back("1");
    auto r = engine(w);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Illegal command line argument(s)\n");  // no abort report
}

TEST_F(EngineRun, DivisionByZeroIsAMessageNotASignal) {
    auto r = engine({"calc", "divzero", "5"});
    EXPECT_EQ(r.exit_code, 1);  // a signal would give -1 here
    // rfind with position 0 can match only at the start, so this is a prefix test; the wording
    // after the traceback is left open.
    EXPECT_EQ(
        r.err.rfind(
            "Idral execution failed\nIdral execution aborted in module calc, file calc.ids, line 40\n", 0),
        0u)
        << r.err;
    EXPECT_GT(r.err.size(), std::string("Idral execution failed\n").size() + 62);
}

TEST_F(EngineRun, EveryFrameAddsItsReportOutermostFirst) {
    auto r = engine({"calc", "deep"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Idral execution failed\n"
                          "Idral execution aborted in module calc, file calc.ids, line 50\n"
                          "Idral execution aborted in module calc, file calc.ids, line 51\n"
                          "Idral execution aborted in module calc, file calc.ids, line 52\n",
                          0),
              0u)
        << r.err;
}

TEST_F(EngineRun, RunawayRecursionStopsAtTheDepthLimit) {
    auto r = engine({"calc", "runaway"}, {"ZEM_MAX_CALL_DEPTH=50"});
    EXPECT_EQ(r.exit_code, 1);
    // The message is searched for anywhere in the output, because the frames being unwound add
    // their own report lines; the excerpt keeps a failure readable.
    EXPECT_NE(r.err.find("Maximum nesting of Idral function calls (50) exceeded\n"), std::string::npos)
        << r.err.substr(0, 300);
    r = engine({"calc", "runaway"});  // default limit, well inside the C++ stack
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Maximum nesting of Idral function calls (2000) exceeded\n"), std::string::npos);
}

// The function still returns 3 after pushing and flushing its message, so a printed message must
// not turn the run into a failure. PCCALL/8 matches the eight values pushed before it.
TEST_F(EngineRun, BuiltInEmiPushIsPrinted) {
    auto r = engine({"calc", "pushmsg"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.err, "Idral execution complete\n");
}

}  // namespace
