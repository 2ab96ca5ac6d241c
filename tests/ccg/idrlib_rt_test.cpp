// The idrlib rows over the script runtime called through their handlers: the
// function trace table, the library listing, the fixed answers and bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "../idr/exec_fixture.h"
#include "ccalls.h"
#include "ccg.h"
#include "emi.h"
#include "support/ccall_call.h"
#include "trace.h"

using namespace exectest;
using ccgtest::Call;
using ccgtest::num;
using ccgtest::sorted_list;
using ccgtest::text;

namespace {

// Source text for load(). The integer type of f and its empty parameter list are what the listing
// test later reads back as "integer()". The verbose test reuses this text and swaps the 10
// characters "module ftr", so that phrase has to stay in it.
const char *kFtr = R"(module ftr
file "ftr.ids"
tspec int_t name=integer builtin
var int_cell integer
tspec int_v dval=int_cell
function f glob+public tspec=int_v
line 1
    FRET #1
)";

// The trace table and the ccall master table both outlive a single test, so the fixture clears the
// first on both sides of a test and puts the second back afterwards.
struct IdrlibRtTest : ExecTest {
    const CCALL_ROW *const *saved = nullptr;
    void SetUp() override {
        ExecTest::SetUp();
        // Read before ccg_install, so that TearDown restores the table that was in place before
        // this fixture.
        saved = ccalls_get_master_table();
        ccg_install();
        exec_trace_reset();
        // The lookup keeps an ftr that is already in the object set from being loaded a second
        // time.
        if (omgr_getobjid(objset(), "ftr") == OBJID_BAD) load("ftr", kFtr);
    }
    void TearDown() override {
        exec_trace_reset();
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }
};

TEST_F(IdrlibRtTest, FunctionTraceTable) {
    using Names = std::vector<std::string>;
    // Arguments pile up in a Call through s and i, so each row call with arguments starts from a
    // fresh object.
    Call a, b, c;
    EXPECT_EQ(num(a.s("ftr"), "idrlib:Idrlib_start_ftrace"), 1);
    // A module and one of its functions are separate entries: both "ftr" and "ftr:f" are listed
    // afterwards.
    EXPECT_EQ(num(b.s("ftr:f"), "idrlib:Idrlib_start_ftrace"), 1);
    EXPECT_EQ(num(c.s("ftr"), "idrlib:Idrlib_ftrace_is_set"), 1);
    EXPECT_EQ(sorted_list(Call(), "idrlib:Idrlib_traced_funcs"), (Names{"ftr", "ftr:f"}));
    Call d, e, f;
    // Stopping the module removes just its own entry; "ftr:f" survives, as the listing below
    // shows.
    EXPECT_EQ(num(d.s("ftr"), "idrlib:Idrlib_stop_ftrace"), 1);
    EXPECT_EQ(num(e.s("ftr"), "idrlib:Idrlib_ftrace_is_set"), 0);
    // Unlike a start, a stop with an unknown name answers 1 and queues no message; a leftover one
    // would break the exact comparison in the loop below.
    EXPECT_EQ(num(f.s("nosuch"), "idrlib:Idrlib_stop_ftrace"), 1);
    EXPECT_EQ(sorted_list(Call(), "idrlib:Idrlib_traced_funcs"), Names{"ftr:f"});
    // Unknown names are refused with 4303 and not added.
    for (const char *bad : {"nosuch", "nosuch:f", ""}) {
        Call g;
        EXPECT_EQ(num(g.s(bad), "idrlib:Idrlib_start_ftrace"), 0) << bad;
        EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_TRACE_UNKNOWN_NAME}) << bad;
    }
    // Stopping the whole trace empties the table.
    Call st;
    // "ftr:f" is still in the table here, so the empty listing that follows is the work of this
    // call.
    ASSERT_EQ(st.run("idrlib:Idrlib_stop_trace"), 1);
    EXPECT_EQ(sorted_list(Call(), "idrlib:Idrlib_traced_funcs"), Names{});
    EXPECT_EQ(num(Call(), "idrlib:Idrlib_trace_is_set"), 0);
}

TEST_F(IdrlibRtTest, LibrariesAndModulesListed) {
    std::string lib = libdir() + "/ftr.ido";
    std::vector<std::string> libs = sorted_list(Call(), "idrlib:Idrlib_get_libraries");
    // Searched for rather than compared as a whole list, since other libraries may be loaded too.
    EXPECT_NE(std::find(libs.begin(), libs.end(), lib), libs.end());
    std::vector<std::string> mods = sorted_list(Call(), "idrlib:Idrlib_get_modules");
    EXPECT_NE(std::find(mods.begin(), mods.end(), "ftr"), mods.end());
    Call hl, hm, hf, nf;
    EXPECT_EQ(num(hl.s(lib.c_str()), "idrlib:Idrlib_have_library"), 1);
    EXPECT_EQ(num(hm.s("ftr"), "idrlib:Idrlib_have_module"), 1);
    EXPECT_EQ(num(hf.s("ftr").s("f"), "idrlib:Idrlib_have_function"), 1);
    // The module exists but has no g, so this 0 comes from the function lookup and not from the
    // module lookup.
    EXPECT_EQ(num(nf.s("ftr").s("g"), "idrlib:Idrlib_have_function"), 0);
    Call form;
    ASSERT_EQ(form.s("ftr").s("f").run("idrlib:Idrlib_function_form"), 1);
    EXPECT_EQ(form.text(), "integer()");
    EXPECT_EQ(take_msgs(), std::vector<int>{});
}

TEST_F(IdrlibRtTest, FixedAnswersAndBadInput) {
    // The context dump has no effect and answers 1; the dump switch stays off.
    Call md;
    EXPECT_EQ(num(md.i(12345).s("x"), "idrlib:Idrlib_mtx_dump"), 1);
    ASSERT_EQ(Call().run("idrlib:Idrlib_start_dump"), 1);
    // Asked between start and stop, the one moment at which a working switch would answer 1.
    EXPECT_EQ(num(Call(), "idrlib:Idrlib_dump_is_set"), 0);
    ASSERT_EQ(Call().run("idrlib:Idrlib_stop_dump"), 1);
    // A profile written to an invented stream handle writes nothing anywhere.
    Call on, dump;
    ASSERT_EQ(on.i(0).run("idrlib:Idrlib_start_profile"), 1);
    ASSERT_EQ(Call().run("idrlib:Idrlib_stop_profile"), 1);
    // Standard output is captured because a fallback to it for the unknown handle would show up
    // there.
    testing::internal::CaptureStdout();
    ASSERT_EQ(dump.i(0).i(987654).run("idrlib:Idrlib_dump_profile"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(Call().run("idrlib:Idrlib_clear_profile"), 1);
    // Unknown modules and functions answer 0 or "" without failing the call.
    Call u1, u2, u3, u4;
    EXPECT_EQ(num(u1.s(""), "idrlib:Idrlib_have_module"), 0);
    EXPECT_EQ(num(u2.s("nosuch").s("f"), "idrlib:Idrlib_have_function"), 0);
    EXPECT_EQ(num(u3.s("/no/such.ido"), "idrlib:Idrlib_have_library"), 0);
    // run tells whether the call went through, text() what it answered: here 1 and "".
    ASSERT_EQ(u4.s("nosuch").s("f").run("idrlib:Idrlib_function_form"), 1);
    EXPECT_EQ(u4.text(), "");
    // Wrong types are refused before the worker runs.
    Call w1, w2;
    // In contrast to the unknown names above, run itself is 0 here. The second call has a good
    // first argument and a bad second one, so later arguments are checked as well.
    EXPECT_EQ(w1.i(1).run("idrlib:Idrlib_start_ftrace"), 0);
    EXPECT_EQ(w2.s("ftr").i(1).run("idrlib:Idrlib_have_function"), 0);
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_CCALL_ARG_TYPE, EMI_CCALL_ARG_TYPE}));
    // The refused start left no entry in the trace table.
    EXPECT_EQ(exec_ftrace_any(), 0);
}

// A library whose segments can no longer be read: the function test answers
// 0, silently, and with the verbose flag says why on standard error.
TEST_F(IdrlibRtTest, VerboseFunctionTestSaysWhy) {
    std::string text = kFtr;
    text.replace(text.find("module ftr"), 10, "module brk");
    std::string src = dir + "/brk.ids", lib = dir + "/brk.ido";
    std::ofstream(src) << text;
    ASSERT_EQ(system((std::string(ZEM_BIN_DIR) + "/zem_idr -o '" + lib + "' '" + src + "'").c_str()), 0);
    // Added while the file is still whole; the cut comes afterwards, so it is the function test
    // that meets the missing bytes and not this call.
    ASSERT_EQ(Idrlib_add_idslib(lib.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(lib.c_str(), &st), 0);
    ASSERT_EQ(truncate(lib.c_str(), st.st_size / 2), 0);
    testing::internal::CaptureStderr();
    // Runs before the flag is set, to show the silent answer first.
    Call quiet;
    EXPECT_EQ(num(quiet.s("brk").s("f"), "idrlib:Idrlib_have_function"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Call on, loud, off;
    ASSERT_EQ(on.i(1).run("idrlib:Idrlib_set_verbose"), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(num(loud.s("brk").s("f"), "idrlib:Idrlib_have_function"), 0);
    std::string said = testing::internal::GetCapturedStderr();
    // The flag stays set between calls, so it is turned off before the captured text is judged.
    ASSERT_EQ(off.i(0).run("idrlib:Idrlib_set_verbose"), 1);
    EXPECT_NE(said.find("lockseg returned nil fsymseg\n"), std::string::npos) << said;
    take_msgs();
}

}  // namespace
