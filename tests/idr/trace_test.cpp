// Call tracing (golden output with a fixed clock), the function-trace table,
// ZEM_TRACE, SIGUSR1, the value trace form, the statement profiler and the
// pointer-tracking list.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "ccalls.h"
#include "ccg.h"
#include "dary.h"
#include "dstr.h"
#include "exec_fixture.h"
#include "idrintr.h"
#include "interp.h"
#include "tabl.h"
#include "trace.h"

using namespace exectest;

namespace {

// raise() delivers the signal on the calling thread and returns only after a handler has run, so
// any change the handler makes is already in place when T_usr1 returns.
void T_usr1(void) {
    raise(SIGUSR1);
}
// SetUp installs t_master before it loads tm, because tm's `sig` link names the row "tst", T_usr1.
// The rows end with CCG_END and the list of tables ends with a null pointer.
const CCALL_ROW t_rows[] = {CCG_ROW("tst", T_usr1, T_usr1), CCG_END};
const CCALL_ROW *const t_master[] = {t_rows, nullptr};

// g returns its argument plus 1 and f passes its first parameter on to g, so f(1, "x") gives 2.
// With two parameters, a is at frm-2 in f, while the single parameter of g is at frm-1. h puts a
// signal before each of its two g calls, and q calls into the module tokens. The tests compare
// whole trace lines, so renaming a function or parameter type here changes the expected text.
const char *k_tm = R"(module tm
file "tm.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
link sig CFUNC tst T_usr1
link tk FUNC tokens t

function g glob+public tspec=int_t
param a frml+val tspec=int_t
line 1
    PUSH frm-1
    ADD #1
    FRET stk0

function f glob+public tspec=int_t
param a frml+val tspec=int_t
param s frml+val tspec=str_t
line 5
    PUSH frm-2
    FCALL/1 @g
    FRET stk0

function h glob+public tspec=int_t
line 8
    PCCALL/0 @sig void
    PUSH #2
    PFCALL/1 @g
    PCCALL/0 @sig void
    PUSH #3
    FCALL/1 @g
    FRET stk0

function q glob+public tspec=int_t
line 12
    FCALL/0 @tk
    FRET stk0
)";

// The module name matters more than the body: "tokens" is a name the trace code keeps quiet, as
// QuietTable checks. The result 7 shows up only in the return line of the caller, tm:q.
const char *k_tokens = R"(module tokens
file "tokens.ids"
tspec int_t name=integer builtin
function t glob+public tspec=int_t
line 1
    PUSH #7
    FRET stk0
)";

const char *k_pr = R"(module pr
file "pr.ids"
tspec int_t name=integer builtin
function loop glob+public tspec=int_t
local i loc+var tspec=int_t
line 1
    PUSH #0
line 2
top:
    PUSH frm0
    LESS #5
    JUMP/2 @done
    PINC/1 frm0
    JUMP @top
done:
line 3
    FRET frm0
)";

// This is the stamp for the time fixed_clock returns. It ends in a space, and the trace adds one
// more space for each level of traced call, so an outermost call has two spaces before "calling".
const char *S = "01/02/2026 03:04:05 GMT ";

// SetUp opens this stream and TearDown closes it. to_file is a plain function used as a hook, so
// it has to find the stream through a global, and it ignores the stream it is handed.
FILE *g_out = nullptr;
FILE *to_file(FILE *) {
    return g_out;
}
time_t fixed_clock() {
    return 1767323045;
}  // 01/02/2026 03:04:05 UTC

// Runs interpreter code with the trace going to a file in the test's directory and the clock
// fixed, so that a test can compare the text exactly. The trace switches, the stream hook, the
// clock and the C call table are global state, which SetUp puts in a known condition and TearDown
// puts back.
struct TraceTest : ExecTest {
    std::string path;
    const CCALL_ROW *const *saved = nullptr;

    // Modules are loaded only when the object set lacks them, so the set may still hold them from
    // an earlier test. The warm-up run of tokens:t comes before the log file and hooks are set,
    // which keeps anything it does out of the text under test.
    void SetUp() override {
        ExecTest::SetUp();
        saved = ccalls_get_master_table();
        ccalls_set_master_table(t_master);
        if (omgr_getobjid(objset(), "tokens") == OBJID_BAD) load("tokens", k_tokens);
        if (omgr_getobjid(objset(), "tm") == OBJID_BAD) load("tm", k_tm);
        if (omgr_getobjid(objset(), "pr") == OBJID_BAD) load("pr", k_pr);
        // First run: the interpreter's one-time initialisation.
        run("tokens", "t", nullptr);
        path = dir + "/trace.log";
        g_out = fopen(path.c_str(), "w+");
        exec_trace_reset();
        exec_set_log_stream_hook(to_file);
        exec_set_trace_clock(fixed_clock);
    }
    // The hook is removed before the file is closed, so nothing can be written to a closed stream.
    // The saved C call table goes back before the base class tears down its own part.
    void TearDown() override {
        exec_trace_reset();
        exec_set_log_stream_hook(nullptr);
        exec_set_trace_clock(nullptr);
        fclose(g_out);
        g_out = nullptr;
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }
    // Expects success and also returns the flag. EXPECT_EQ does not end the test, so callers that
    // depend on the result wrap the call in ASSERT_EQ. On failure the pending messages are flushed
    // here, and res may be null when the value is of no interest.
    int run(const char *m, const char *f, idrargs *args, DVAL *res = nullptr) {
        int ok = interp_run(mtx, objset(), -1, m, f, args, 1, res);
        EXPECT_EQ(ok, 1) << m << ":" << f;
        if (!ok) emi_flush(0);
        return ok;
    }
    // The file is read through a second stream, so what g_out still buffers must be flushed first
    // or the last lines would be absent.
    std::string text() {
        fflush(g_out);
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The call to g is one space deeper than the call to f, and its two lines fall between the two
// lines of f. Return lines repeat the arguments and add the result.
TEST_F(TraceTest, NestedCallsGolden) {
    exec_start_trace();
    idrargs *a = interp_new_args(mtx);
    interp_add_int(a, 1, BT_INTEGER);
    interp_add_string(a, "x");
    DVAL r;
    ASSERT_EQ(run("tm", "f", a, &r), 1);
    interp_free_args(a);
    EXPECT_EQ(dval_int_of(&r), 2);
    std::string s = S;
    EXPECT_EQ(text(), s + " calling tm:f(int(1), string(x))\n" +  //
                          s + "  calling tm:g(int(1))\n" +        //
                          s + "  return from tm:g(int(1)): int(2)\n" + s +
                          " return from tm:f(int(1), string(x)): int(2)\n");
}

// Tracing is on for every call, yet q's call of tokens:t leaves no lines of its own.
TEST_F(TraceTest, QuietModuleNeverTraced) {
    exec_start_trace();
    DVAL r;
    ASSERT_EQ(run("tm", "q", nullptr, &r), 1);
    std::string s = S;
    EXPECT_EQ(text(), s + " calling tm:q()\n" + s + " return from tm:q(): int(7)\n");
}

// Only g is in the table, so f runs untraced and the lines of g stand at the outermost indent. The
// depth therefore counts traced calls, not all active calls.
TEST_F(TraceTest, FunctionTraceTable) {
    // A bare function name traces that function in every module.
    ASSERT_EQ(exec_start_ftrace("g"), 1);
    EXPECT_EQ(exec_ftrace_is_set("g"), 1);
    idrargs *a = interp_new_args(mtx);
    interp_add_int(a, 4, BT_INTEGER);
    interp_add_string(a, "y");
    ASSERT_EQ(run("tm", "f", a), 1);
    interp_free_args(a);
    std::string s = S;
    EXPECT_EQ(text(), s + " calling tm:g(int(4))\n" + s + " return from tm:g(int(4)): int(5)\n");
    // Names the check refuses, and the receiver type names it accepts.
    EXPECT_EQ(exec_start_ftrace("nosuch"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_TRACE_UNKNOWN_NAME});
    EXPECT_EQ(exec_start_ftrace("tm:nosuch"), 0);
    // Takes the message of the refused name off the queue, so it cannot be mistaken for the result
    // of a later step.
    take_msgs();
    EXPECT_EQ(exec_start_ftrace("tm:f"), 1);
    EXPECT_EQ(exec_start_ftrace("compver"), 1);
    EXPECT_EQ(exec_start_ftrace("tokens"), 1);
    char **names = exec_traced_funcs(mtx);
    ASSERT_NE(names, nullptr);
    int n = 0;
    while (names[n]) n++;
    // The four are g, tm:f, compver and tokens; the two refused names were not entered.
    EXPECT_EQ(n, 4);
    EXPECT_EQ(exec_ftrace_match("m", "g"), 1);
    EXPECT_EQ(exec_ftrace_match("tm", "f"), 1);
    EXPECT_EQ(exec_ftrace_match("tm", "h"), 0);
    // The table matches any function of a module entered by name, even of tokens. The quiet list
    // is a separate check, made by exec_trace_allowed.
    EXPECT_EQ(exec_ftrace_match("tokens", "other"), 1);
    // A receiver type name traces every built-in method of that type.
    EXPECT_EQ(exec_ftrace_match("compver", "getName"), 1);
    exec_stop_ftrace("g");
    EXPECT_EQ(exec_ftrace_is_set("g"), 0);
}

// Calls the line writers directly instead of running a program. The same cell, sep, serves as the
// argument of join and then as its result, because the return line takes the result from the
// stack.
TEST_F(TraceTest, MethodAndRemoteLines) {
    const char *type, *method;
    int argc;
    ASSERT_EQ(exec_method_info(BT_ARRAY, 12, &type, &method, &argc), 1);
    EXPECT_STREQ(type, "array");
    EXPECT_STREQ(method, "join");
    EXPECT_EQ(argc, 1);
    context(omgr_getobjid(objset(), "tm"));
    DVAL a = cell(BT_ARRAY, ABSP, 0, mtx);
    DVAL t = cell(BT_INTEGER, 0, 0);
    a.ptrval = &t;
    ASSERT_EQ(dary_init(&a, 1), 1);
    *dary_elmt(&a, 0, 1) = cell(BT_INTEGER, INIT, 9);
    DVAL sep = cell(BT_STRING, INIT | ABSP, 0, mtx);
    sep.ptrval = dstr_create(mtx, ",", 0);
    push(sep);
    exec_trace_method_call(xc, type, method, &a, 1);
    exec_trace_method_return(xc, type, method, &a, 1);
    xstk_pop(xs, 1);
    push(sep);
    // Ends the method call without a line of its own: in the expected text the remote call follows
    // the return from join directly.
    exec_trace_method_end(xc, 1);
    push_int(3);
    exec_trace_remote_call(xc, "rm", "rf", 1);
    DVAL res = cell(BT_INTEGER, INIT, 4);
    // The remote return line has only the function name and the result, without the module or the
    // arguments.
    exec_trace_remote_return("rf", &res);
    std::string s = S;
    EXPECT_EQ(text(), s + " calling array[int(9)]:join(string(,))\n" + s +
                          " return from array[int(9)]:join(string(,)): string(,)\n" + s +
                          " calling remote rm:rf(int(3))\n" + s + " return from rf: int(4)\n");
}

// Passing -1 selects sampling. The loop waits in steps of 5 ms, at most 200 times or about one
// second, and stops at the first tick, so a slow machine gets time without delaying a fast one.
TEST_F(TraceTest, SamplingThreadTicks) {
    exec_prof.ticks = 0;
    exec_start_profile(-1);
    EXPECT_EQ(exec_prof.sampling, 1);
    for (int i = 0; i < 200 && exec_prof.ticks == 0; i++) usleep(5000);
    exec_stop_profile();
    EXPECT_GT(exec_prof.ticks, 0);
    EXPECT_EQ(exec_prof.on, 0);
}

// A quiet entry can cover one function, as with quiet_readline, or a whole module, as with tokens.
// exec_trace_wanted applies the list even while everything is traced. It does not look the name
// up: tm has no function t and is still wanted.
TEST_F(TraceTest, QuietTable) {
    EXPECT_EQ(exec_trace_allowed("zemutil", "quiet_readline"), 0);
    EXPECT_EQ(exec_trace_allowed("zemutil", "readline"), 1);
    EXPECT_EQ(exec_trace_allowed("tokens", "anything"), 0);
    EXPECT_EQ(exec_trace_allowed("Net_Awrap", ""), 0);
    exec_start_trace();
    EXPECT_EQ(exec_trace_wanted("tokens", "t"), 0);
    EXPECT_EQ(exec_trace_wanted("tm", "t"), 1);
}

TEST_F(TraceTest, ZemTraceSettings) {
    struct Case {
        const char *value;
        int all;
        const char *entered;
    } cases[] = {{"", 1, nullptr}, {"ALL", 1, nullptr}, {"all", 1, nullptr}, {"tokens tm:g", 0, "tm:g"}};
    // The startup switch also turns tracing on, so it is cleared here to let ZEM_TRACE alone
    // decide, and restored at the end.
    int saved_t = idr_startup_trace;
    idr_startup_trace = 0;
    for (const Case &c : cases) {
        // Settings from the previous case would otherwise carry over, and a full trace left on
        // would hide what this value does.
        exec_trace_reset();
        setenv("ZEM_TRACE", c.value, 1);
        ASSERT_EQ(exec_trace_init(mtx), 1);
        EXPECT_EQ(exec_trace_is_set(), c.all) << c.value;
        if (c.entered) {
            EXPECT_EQ(exec_ftrace_is_set(c.entered), 1);
            EXPECT_EQ(exec_ftrace_is_set("tokens"), 1);
        }
        EXPECT_EQ(exec_get_trace_length(), 3);
    }
    // A refused name is printed at once; the others are kept.
    exec_trace_reset();
    setenv("ZEM_TRACE", "nosuch tm:f", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(exec_trace_init(mtx), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unknown module/function name (nosuch) in start_trace"), std::string::npos);
    EXPECT_EQ(exec_ftrace_is_set("tm:f"), 1);
    // Printing the refusal also took it off the message queue, so it is not reported a second
    // time.
    EXPECT_EQ(emi_empty(0), 1);
    unsetenv("ZEM_TRACE");
    // -t traces every call.
    exec_trace_reset();
    idr_startup_trace = 1;
    ASSERT_EQ(exec_trace_init(mtx), 1);
    EXPECT_EQ(exec_trace_is_set(), 1);
    idr_startup_trace = saved_t;
}

TEST_F(TraceTest, Sigusr1TogglesAtTheNextCall) {
    // Off at first: the first signal turns tracing on before g(2) (and the
    // second signalling call), the second turns it off before g(3); h itself
    // was decided before the first.
    ASSERT_EQ(run("tm", "h", nullptr), 1);
    std::string s = S;
    // g(2) returns without a value because h calls it with PFCALL. The second T_usr1 turns tracing
    // off from inside itself but still gets its return line, since a call is decided when it
    // starts.
    EXPECT_EQ(text(), s + " calling tm:g(int(2))\n" + s + " return from tm:g(int(2))\n" + s +
                          " calling C:T_usr1()\n" + s + " return from C:T_usr1()\n");
    EXPECT_EQ(exec_trace_is_set(), 0);
}

TEST_F(TraceTest, Sigusr1WhileOnEmptiesTheTable) {
    exec_start_trace();
    ASSERT_EQ(exec_start_ftrace("g"), 1);
    raise(SIGUSR1);
    // The signal only leaves a request. This call, whose result is not needed, is the point where
    // the request is carried out, and it clears the function table along with the full trace.
    exec_trace_wanted("tm", "g");
    EXPECT_EQ(exec_trace_is_set(), 0);
    EXPECT_EQ(exec_ftrace_any(), 0);
}

// The buffer and length of open_memstream are valid only after the stream is flushed or closed, so
// fclose comes before they are read. The buffer belongs to the caller, who frees it.
std::string form(const DVAL *c) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    exec_print_dval(f, c);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST_F(TraceTest, ValueForms) {
    DVAL fl = cell(BT_FLOAT, INIT, 0);
    dval_put_float(&fl, 2.5f);
    DVAL str = cell(BT_STRING, INIT | ABSP, 0, mtx);
    str.ptrval = dstr_create(mtx, "abc", 0);
    DVAL gen = cell(BT_INTEGER, INIT, 5);
    gen.tword |= DVAL_GENERIC_BIT;
    // A scalar without INIT prints as "?", and so does a string that is marked INIT but has no
    // body. An array without a body prints empty brackets instead, and a collection prints nothing
    // at all.
    struct Case {
        DVAL c;
        const char *text;
    } cases[] = {
        {cell(BT_INTEGER, INIT, -3), "int(-3)"},
        {cell(BT_INTEGER, 0, 0), "int(?)"},
        {cell(BT_BOOLEAN, INIT, 1), "bool(TRUE)"},
        {cell(BT_BOOLEAN, INIT, 0), "bool(FALSE)"},
        {cell(BT_ENUM, INIT, 2), "enum(2)"},
        {cell(BT_BSITE, INIT, 9), "bsite(9)"},
        {cell(BT_CV, INIT, 8), "cv(8)"},
        {cell(BT_TIME, 0, 0), "time(?)"},
        {fl, "float(2.500000)"},
        {str, "string(abc)"},
        {cell(BT_STRING, INIT, 0), "string(?)"},
        {gen, "generic(int(5))"},
        {cell(BT_VOID, INIT, 0), "void"},
        {cell(BT_COLL, INIT, 1), ""},
        {cell(BT_ARRAY, ABSP, 0), "array[]"},
    };
    for (const Case &c : cases) EXPECT_EQ(form(&c.c), c.text);
    // The cells in cases are plain copies that share this body, so it can be freed only after the
    // loop has printed them.
    dstr_free(mtx, (dstr *)str.ptrval);
}

// With length 3, three of the five elements are shown and "..." stands for the rest. Length 0
// still shows one element, and length 5 equals the size, so no dots follow.
TEST_F(TraceTest, ArraysShowTheTraceLength) {
    DVAL a = cell(BT_ARRAY, ABSP, 0, mtx);
    DVAL t = cell(BT_INTEGER, 0, 0);
    a.ptrval = &t;
    ASSERT_EQ(dary_init(&a, 5), 1);
    for (int i = 0; i < 5; i++) *dary_elmt(&a, i, 1) = cell(BT_INTEGER, INIT, i + 1);
    EXPECT_EQ(form(&a), "array[int(1), int(2), int(3), ...]");
    exec_set_trace_length(0);
    EXPECT_EQ(form(&a), "array[int(1), ...]");
    exec_set_trace_length(5);
    EXPECT_EQ(form(&a), "array[int(1), int(2), int(3), int(4), int(5)]");
    // The length is a shared setting, and ZemTraceSettings expects to find 3.
    exec_set_trace_length(3);
}

TEST_F(TraceTest, TablesShowPairs) {
    DVAL tb = cell(BT_TABLE, ABSP, 0, mtx);
    // The template cells give the key type first and the value type second; tabl_init needs them
    // in ptrval beforehand.
    DVAL kt[2] = {cell(BT_STRING, 0, 0), cell(BT_INTEGER, 0, 0)};
    tb.ptrval = kt;
    ASSERT_EQ(tabl_init(&tb), 1);
    DVAL key = cell(BT_STRING, INIT | ABSP, 0, mtx);
    key.ptrval = dstr_create(mtx, "k", 0);
    DVAL *v = tabl_lookup(&tb, &key, 1);
    ASSERT_NE(v, nullptr);
    *v = cell(BT_INTEGER, INIT, 4);
    EXPECT_EQ(form(&tb), "table[string(k) -> int(4)]");
}

TEST_F(TraceTest, StatementProfile) {
    exec_start_profile(0);
    DVAL r;
    ASSERT_EQ(run("pr", "loop", nullptr, &r), 1);
    exec_stop_profile();
    EXPECT_EQ(dval_int_of(&r), 5);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    exec_dump_profile(0, f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    // Line 1 once, line 2 once per pass (5 iterations and the last test),
    // line 3 once; the longest bar is 80 asterisks.
    auto line = [](int n, int c, int total, int max) {
        char b[200];
        // The bar uses integer division: with a maximum of 6, a count of 1 gives 1 * 80 / 6 = 13
        // asterisks and a count of 6 gives the full 80.
        snprintf(b, sizeof b, " %4d: %s (%d: %3.2f)\n", n, std::string((size_t)(c * 80 / max), '*').c_str(),
                 c, (double)c * 100.0 / total + 0.005);
        return std::string(b);
    };
    EXPECT_EQ(out, "Source file: pr.ids\n" + line(1, 1, 8, 6) + line(2, 6, 8, 6) + line(3, 1, 8, 6));
    // Stopping and starting again adds to the same counters; clearing drops them.
    exec_start_profile(0);
    ASSERT_EQ(run("pr", "loop", nullptr), 1);
    exec_stop_profile();
    f = open_memstream(&buf, &len);
    exec_dump_profile(0, f);
    fclose(f);
    out.assign(buf, len);
    free(buf);
    EXPECT_NE(out.find(" (12: "), std::string::npos);
    exec_clear_profile();
    f = open_memstream(&buf, &len);
    exec_dump_profile(0, f);
    fclose(f);
    EXPECT_EQ(len, 0u);
    free(buf);
}

TEST_F(TraceTest, PointerListReleasesInReverseOrderOnly) {
    push_int(1);
    push_int(2);
    // Offsets count from the top of the stack: 0 is the cell holding 2, and -1 is the one below
    // it, holding 1.
    int32_t p0 = xstk_pos(xs, XSTKPTR_BAD, -1), p1 = xstk_pos(xs, XSTKPTR_BAD, 0);
    DVAL *c0 = xstk_cell(xs, p0, 0), *c1 = xstk_cell(xs, p1, 0);
    ASSERT_EQ(exec_track_ptr(xs, p0), 1);
    ASSERT_EQ(exec_track_ptr(xs, p1), 1);
    // Tracked last, so released first; the other order is shown to have no effect further down.
    exec_untrack_ptr(c1);
    exec_untrack_ptr(c0);
    EXPECT_EQ(exec_tracked_count(), 0);
    exec_track_ptr(xs, p0);
    exec_track_ptr(xs, p1);
    exec_untrack_ptr(c0);  // not the latest: nothing
    EXPECT_EQ(exec_tracked_count(), 2);
    exec_purge_ptrs(xs, 0);
    EXPECT_EQ(exec_tracked_count(), 0);
}

TEST_F(TraceTest, RelocationRewritesOnlyPointerCells) {
    XSTK *other = xstk_create(mtx);
    DVAL body[4];
    DVAL moved[4];
    DVAL p = cell(BT_POINTER, INIT | ABSP, 0);
    p.ptrval = &body[2];
    xstk_push(other, &p, 1);
    DVAL plain = cell(BT_INTEGER, INIT, 0);
    // This integer has the value of an address inside the moved range. It is tracked like the
    // pointer, so only its type keeps it from being rewritten.
    plain.ival = (int64_t)(intptr_t)&body[1];
    xstk_push(other, &plain, 1);
    ASSERT_EQ(exec_track_ptr(other, xstk_pos(other, XSTKPTR_BAD, -1)), 1);
    ASSERT_EQ(exec_track_ptr(other, xstk_pos(other, XSTKPTR_BAD, 0)), 1);
    // The pointer keeps its offset within the range: it was two cells past body[0] and ends two
    // cells past moved[0].
    exec_relocate_ptrs(&body[0], &body[3], &moved[0]);
    EXPECT_EQ(xstk_peek(other, 1)->ptrval, (void *)&moved[2]);
    EXPECT_EQ(xstk_peek(other, 0)->ival, (int64_t)(intptr_t)&body[1]);
    testing::internal::CaptureStdout();
    exec_invalidate_ptrs(&moved[0], &moved[3]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "exec: invalidating pointer due to global data modification\n");
    EXPECT_EQ(xstk_peek(other, 1)->ptrval, nullptr);
    // The tracked entries refer to positions in this stack, so they are dropped before the stack
    // is freed.
    exec_purge_ptrs(other, 0);
    xstk_free(other);
}

TEST(TraceSwitches, DumpAndSettings) {
    exec_start_dump();
    EXPECT_EQ(exec_dump_is_set(), 0);
    exec_stop_dump();
    EXPECT_STREQ(exec_get_trace_option(), "");
    EXPECT_EQ(exec_get_trace_level(), 0);
    const char *t, *m;
    int n;
    // An unknown method number returns 0 but still sets the type name, so the caller has something
    // to read.
    EXPECT_EQ(exec_method_info(BT_ARRAY, 9999, &t, &m, &n), 0);
    EXPECT_STREQ(t, "");
}

// The GMT form can be compared in full. The local form depends on the time zone of the machine, so
// only its length, which has no zone name, and its final space are checked.
TEST(TraceStamp, LocalAndGmtForms) {
    exec_set_trace_clock(fixed_clock);
    EXPECT_STREQ(exec_timestamp(0), "01/02/2026 03:04:05 GMT ");
    std::string local = exec_timestamp(1);
    EXPECT_EQ(local.size(), strlen("01/02/2026 03:04:05 "));
    EXPECT_EQ(local.back(), ' ');
    exec_set_trace_clock(nullptr);
}

}  // namespace
