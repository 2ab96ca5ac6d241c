// Script calls made from the pre-decoded records against the general call:
// each function runs with the records on, with them off (the segment's
// checked mark taken away) and with the stock call handler replaced by a
// wrapper (calls then never start from a record). Results, messages, abort
// reports, depth-limit errors, profiles and traces must agree.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ccalls.h"
#include "ccg.h"
#include "exec_fixture.h"
#include "inst.h"
#include "oseg.h"
#include "trace.h"

using namespace exectest;

namespace {

int g_calls = 0, g_abort_at = -1, g_profile_at = -1;
int X_step(void) {
    g_calls++;
    if (g_calls == g_abort_at) ccalls_abort_requested = 1;
    if (g_calls == g_profile_at) exec_start_profile(0);
    return g_calls;
}
// A script call from engine code made while script calls are running.
int X_nest(int n) {
    return run_int("xcall1", "fib", {std::to_string(n)});
}
// Where the running context stands as a built-in sees it: its frame base
// and the index of its instruction (the call).
int X_where(void) {
    XCON *c = exec_current_xcon();
    if (c == nullptr || c->code == nullptr) return -1;
    return (int)(c->pc - (INST *)c->code->elmts) + 1000 * (c->frame & 0xFFFF);
}
const CCALL_ROW x_rows[] = {CCG_ROW("xc", X_step, X_step), CCG_ROW("xc", X_nest, X_nest),
                            CCG_ROW("xc", X_where, X_where), CCG_END};
const CCALL_ROW *const x_master[] = {x_rows, nullptr};

const char *kXcall = R"(module xcall1
file "xcall1.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
var stpl string
const empty string ""
const kab string "ab"
link cstep CFUNC xc X_step
link cnest CFUNC xc X_nest
link cwhere CFUNC xc X_where
link two FUNC xcall2 viafib
link bf FUNC xcall2 bfib
link r2 FUNC xcall2 raise2
link absent FUNC xcall2 absentfn
link bot FUNC xcall2 bottom
function fib glob+public tspec=int_t
param n frml+val tspec=int_t
line 1
    PUSH frm-1
    LESS #2
    JUMP/2 @rec
    FRET frm-1
rec:
line 2
    PUSH frm-1
    SUB #1
    FCALL/1 @fib
    PUSH frm-1
    SUB #2
    FCALL/1 @fib
    ADD stk0
    FRET stk0
function deep glob+public tspec=int_t
param n frml+val tspec=int_t
line 10
    PUSH frm-1
    GTR #0
    JUMP/2 @dzero
line 11
    PUSH frm-1
    SUB #1
    FCALL/1 @deep
    ADD #1
    FRET stk0
dzero:
line 12
    CCALL/0 @cstep integer
    FRET stk0
function rep glob+public tspec=int_t
param n frml+val tspec=int_t
line 15
    PUSH #0
    PUSH #1
rhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @rdone
line 16
    PUSH #3
    FCALL/1 @deep
    ADD frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @rhead
rdone:
    FRET frm0
function raise glob+public tspec=int_t
param n frml+val tspec=int_t
line 20
    PUSH frm-1
    GTR #0
    JUMP/2 @zzero
line 21
    PUSH frm-1
    SUB #1
    FCALL/1 @raise
    FRET stk0
zzero:
line 22
    PUSH #1
    DIV frm-1
    FRET stk0
function tostr glob+public tspec=str_t
param n frml+val tspec=int_t
line 30
    PUSH frm-1
    CAST @stpl
    FRET stk0
function lens glob+public tspec=int_t
param n frml+val tspec=int_t
line 31
    PUSH #0
    PUSH #1
    PUSH @empty
lhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @ldone
line 32
    PUSH frm1
    FCALL/1 @tostr
    PASSIGN frm2
    STRING/0 frm2
    ADD frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @lhead
ldone:
    FRET frm0
function same glob+public tspec=str_t
param s frml+val tspec=str_t
line 35
    FRET frm-1
function copies glob+public tspec=int_t
param n frml+val tspec=int_t
line 36
    PUSH #0
    PUSH #1
    PUSH @empty
chead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @cdone
    PUSH @kab
    FCALL/1 @same
    CONCAT/1 frm2
    PASSIGN frm2
    PINC/1 frm1
    JUMP @chead
cdone:
    STRING/0 frm2
    FRET stk0
function strint glob+public tspec=int_t
param n frml+val tspec=int_t
line 38
    PUSH frm-1
    FCALL/1 @tostr
    STRING/0 stk0
    FRET stk0
function sdeep glob+public tspec=int_t
param n frml+val tspec=int_t
line 39
    PUSH frm-1
    GTR #0
    JUMP/2 @sbottom
    PUSH frm-1
    SUB #1
    FCALL/1 @sdeep
    ADD #1
    FRET stk0
sbottom:
    PUSH #12345
    FCALL/1 @strint
    FRET stk0
function drop glob+public tspec=int_t
param n frml+val tspec=int_t
line 45
    PUSH frm-1
    FCALL/1 @tostr
    FRET #5
function drops glob+public tspec=int_t
param n frml+val tspec=int_t
line 46
    PUSH #0
    PUSH #1
xhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @xdone
    PUSH frm1
    FCALL/1 @drop
    ADD frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @xhead
xdone:
    FRET frm0
function odd glob+public
param n frml+val tspec=int_t
line 40
    PUSH frm-1
    MOD #2
    EQUAL #1
    FRET stk0
function nop glob+public
param n frml+val tspec=int_t
line 41
    FRET
function seven glob+public tspec=int_t
line 42
    FRET #7
function odds glob+public tspec=int_t
param n frml+val tspec=int_t
line 43
    PUSH #0
    PUSH #1
ohead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @odone
line 44
    PUSH frm1
    PFCALL/1 @nop
    PUSH frm1
    FCALL/1 @nop
    POP/0
    PUSH frm1
    FCALL/1 @odd
    JUMP/2 @onext
    FCALL/0 @seven
    ADD frm0
    PASSIGN frm0
onext:
    PINC/1 frm1
    JUMP @ohead
odone:
    FRET frm0
function nested glob+public tspec=int_t
param n frml+val tspec=int_t
line 50
    PUSH frm-1
    GTR #0
    JUMP/2 @nbottom
    PUSH frm-1
    SUB #1
    FCALL/1 @nested
    ADD #1
    FRET stk0
nbottom:
line 51
    PUSH #10
    CCALL/1 @cnest integer
    FRET stk0
function whereat glob+public tspec=int_t
param n frml+val tspec=int_t
line 55
    PUSH frm-1
    GTR #0
    JUMP/2 @wbottom
    PUSH frm-1
    SUB #1
    FCALL/1 @whereat
    ADD #1
    FRET stk0
wbottom:
line 56
    CCALL/0 @cwhere integer
    PUSH #3
    CCALL/1 @cnest integer
    ADD stk0
    CCALL/0 @cwhere integer
    ADD stk0
    FRET stk0
function mixed glob+public tspec=int_t
param n frml+val tspec=int_t
line 80
    PUSH #0
    PUSH #1
mhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @mdone
line 81
    PUSH frm1
    FCALL/1 @two
    ADD frm0
    PASSIGN frm0
    PUSH frm1
    FCALL/1 @bf
    ADD frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @mhead
mdone:
    FRET frm0
function lraise glob+public tspec=int_t
param n frml+val tspec=int_t
line 85
    PUSH frm-1
    FCALL/1 @r2
    FRET stk0
function lbad glob+public tspec=int_t
param n frml+val tspec=int_t
line 86
    PUSH frm-1
    FCALL/1 @absent
    FRET stk0
function lrep glob+public tspec=int_t
param n frml+val tspec=int_t
line 87
    PUSH #0
    PUSH #1
lrhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @lrdone
line 88
    PUSH frm1
    FCALL/1 @bot
    ADD frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @lrhead
lrdone:
    FRET frm0
)";

// Called through LINK elements from xcall1, and calling back into it.
const char *kXcall2 = R"(module xcall2
file "xcall2.ids"
tspec int_t name=integer builtin
link back FUNC xcall1 fib
link self FUNC xcall2 bfib
link sraise FUNC xcall2 raise2
link cstep2 CFUNC xc X_step
function viafib glob+public tspec=int_t
param n frml+val tspec=int_t
line 60
    PUSH frm-1
    FCALL/1 @back
    FRET stk0
function bfib glob+public tspec=int_t
param n frml+val tspec=int_t
line 61
    PUSH frm-1
    LESS #2
    JUMP/2 @brec
    FRET frm-1
brec:
line 62
    PUSH frm-1
    SUB #1
    FCALL/1 @self
    PUSH frm-1
    SUB #2
    FCALL/1 @self
    ADD stk0
    FRET stk0
function raise2 glob+public tspec=int_t
param n frml+val tspec=int_t
line 70
    PUSH frm-1
    GTR #0
    JUMP/2 @r2zero
line 71
    PUSH frm-1
    SUB #1
    FCALL/1 @sraise
    FRET stk0
r2zero:
line 72
    PUSH #1
    DIV frm-1
    FRET stk0
function bottom glob+public tspec=int_t
param n frml+val tspec=int_t
line 75
    CCALL/0 @cstep2 integer
    ADD frm-1
    FRET stk0
)";

int fib_of(int n) {
    return n < 2 ? n : fib_of(n - 1) + fib_of(n - 2);
}

exec_handler g_stock = nullptr;
int wrapped(XCON *x) {
    return g_stock(x);
}

struct Outcome {
    int result = 0, is_int = 0, calls = 0;
    std::vector<std::pair<int, std::string>> msgs;
    bool operator==(const Outcome &o) const {
        return result == o.result && is_int == o.is_int && calls == o.calls && msgs == o.msgs;
    }
};

struct Xcall : CheckedModuleTest {
    OSEG *code2 = nullptr;  // xcall2's code
    void SetUp() override {
        ExecTest::SetUp();
        open_module("xcall1", kXcall, x_master);
        ASSERT_EQ(add_module_once("xcall2", kXcall2), 1);
        code2 = omgr_lockseg(objset(), omgr_getobjid(objset(), "xcall2"), OSID_INST);
        ASSERT_NE(code2, nullptr);
        ASSERT_EQ(code2->checked, 1);
    }
    void TearDown() override {
        exec_set_max_depth(0);
        if (code2 != nullptr) {
            code2->checked = 1;
            omgr_unlockseg(objset(), omgr_getobjid(objset(), "xcall2"), OSID_INST);
        }
        CheckedModuleTest::TearDown();
    }
    Outcome run(const char *fn, int32_t n) {
        take_msgs();
        g_calls = 0;
        Outcome o;
        o.result = run_int("xcall1", fn, {std::to_string(n)}, &o.is_int);
        o.calls = g_calls;
        o.msgs = take_texts();
        return o;
    }
    // Records, general step, and records with the call handler wrapped.
    template <typename F>
    void each_way(F body) {
        code->checked = code2->checked = 1;
        body("records");
        code->checked = code2->checked = 0;
        body("general step");
        code->checked = code2->checked = 1;
        g_stock = exec_get_handler(OPC_FCALL);
        exec_set_handler(OPC_FCALL, wrapped);
        exec_set_handler(OPC_PFCALL, wrapped);
        body("wrapped handler");
        exec_set_handler(OPC_FCALL, g_stock);
        exec_set_handler(OPC_PFCALL, g_stock);
    }
};

constexpr int kFails = INT_MIN + 1;
constexpr int kAny = INT_MIN;

TEST_F(Xcall, CallsAgreeWithTheGeneralCall) {
    struct Case {
        const char *fn;
        int32_t n;
        int want;   // the answer, kFails for a failed call, kAny for not checked here
        int depth;  // the depth limit for the run (0: the default)
    } cases[] = {
        {"fib", 0, 0, 0},
        {"fib", 1, 1, 0},
        {"fib", 15, fib_of(15), 0},
        {"deep", 0, 1, 0},
        {"deep", 200, 201, 0},
        {"deep", 38, 39, 40},  // the bottom at the limit
        {"deep", 39, kAny, 40},
        {"deep", 40, kAny, 40},
        {"deep", 41, kFails, 40},  // past it
        {"deep", 500, kFails, 40},
        {"rep", 5, 15 + 15, 0},
        {"rep", 5, kFails, 4},  // the limit reached inside a loop's calls
        {"raise", 0, kFails, 0},
        {"raise", 7, kFails, 0},  // an abort report per frame
        {"lens", 0, 0, 0},
        {"lens", 120, 9 + 90 * 2 + 21 * 3, 0},  // string results taken over
        {"copies", 30, 60, 0},                  // a body argument returned as a copy
        {"sdeep", 6, 6 + 5, 0},                 // a string result deep in plain frames
        {"drops", 12, 60, 0},                   // a string left in a frame that returns a scalar
        {"odds", 9, 5 * 7, 0},                  // boolean, void, no result, immediate results
        {"nested", 4, fib_of(10) + 4, 0},       // engine calls while script calls run
        {"nested", 4, kAny, 6},                 // the nested run meets the limit
        {"whereat", 0, kAny, 0},                // the running context as built-ins see it
        {"whereat", 5, kAny, 0},                // the same in a callee's frame
        {"mixed", 12, 2 * 376, 0},              // calls through links, into another module and back
        {"mixed", 20, kFails, 15},
        {"lraise", 5, kFails, 0},  // abort reports of two modules
        {"lbad", 3, kFails, 0},    // a link to a function the module lacks
        {"lrep", 5, 15 + 15, 0},   // a built-in call in another module's frame
    };
    for (const Case &c : cases) {
        Outcome first;
        bool have = false;
        each_way([&](const char *how) {
            exec_set_max_depth(c.depth);
            Outcome o = run(c.fn, c.n);
            exec_set_max_depth(0);
            std::string what = std::string(c.fn) + "(" + std::to_string(c.n) + ") " + how;
            if (c.want == kFails) {
                EXPECT_EQ(o.result, -999) << what;
                EXPECT_FALSE(o.msgs.empty()) << what;
            } else if (c.want != kAny) {
                EXPECT_EQ(o.result, c.want) << what;
                EXPECT_TRUE(o.msgs.empty()) << what << ": " << (o.msgs.empty() ? "" : o.msgs[0].second);
            }
            if (!have) {
                first = o;
                have = true;
            } else {
                EXPECT_TRUE(o == first) << what << ": " << o.result << " vs " << first.result << ", "
                                        << o.msgs.size() << " vs " << first.msgs.size() << " messages";
            }
        });
    }
}

// A failure deep in the recursion reports one abort per frame, outermost
// last on the error stack, with the line of each frame's call.
TEST_F(Xcall, FailureReportsEveryFrame) {
    code->checked = 1;
    Outcome o = run("raise", 3);
    ASSERT_EQ(o.result, -999);
    int reports = 0;
    for (const auto &m : o.msgs)
        if (m.second.find("Idral execution aborted in module xcall1") != std::string::npos) reports++;
    EXPECT_EQ(reports, 4);
    ASSERT_FALSE(o.msgs.empty());
    EXPECT_NE(o.msgs.front().second.find("line 21"), std::string::npos) << o.msgs.front().second;
}

// The depth limit's message names the limit, whichever way the calls run.
TEST_F(Xcall, DepthLimitMessage) {
    each_way([&](const char *how) {
        exec_set_max_depth(25);
        Outcome o = run("fib", 30);
        exec_set_max_depth(0);
        EXPECT_EQ(o.result, -999) << how;
        bool named = false;
        for (const auto &m : o.msgs)
            if (m.second.find("25") != std::string::npos && m.second.find("aborted") == std::string::npos)
                named = true;
        EXPECT_TRUE(named) << how;
    });
}

TEST_F(Xcall, AbortRequestStopsAtTheSameCall) {
    for (const char *fn : {"rep", "lrep"})
        for (int at : {1, 2, 4}) {
            std::vector<Outcome> got;
            each_way([&](const char *) {
                g_abort_at = at;
                got.push_back(run(fn, 6));
                g_abort_at = -1;
            });
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[0].result, -999) << fn << " " << at;
            EXPECT_FALSE(got[0].msgs.empty()) << fn << " " << at;
            EXPECT_TRUE(got[1] == got[0]) << fn << " " << at;
            EXPECT_TRUE(got[2] == got[0]) << fn << " " << at;
        }
}

// A profile started by a built-in at the bottom of a recursion counts the
// returns through the frames above it as the general call does.
TEST_F(Xcall, ProfileStartedInACalleeCountsTheSame) {
    const struct {
        const char *fn, *file;
        int want;
    } cases[] = {{"rep", "xcall1.ids", 12 + 10}, {"lrep", "xcall2.ids", 10 + 10}};
    for (const auto &c : cases) {
        std::vector<std::string> dumps;
        std::vector<Outcome> got;
        each_way([&](const char *) {
            dumps.push_back(profiled([&] {
                g_profile_at = 2;
                got.push_back(run(c.fn, 4));
                g_profile_at = -1;
            }));
        });
        ASSERT_EQ(dumps.size(), 3u);
        EXPECT_EQ(got[0].result, c.want) << c.fn;
        EXPECT_NE(dumps[0].find(std::string("Source file: ") + c.file), std::string::npos) << dumps[0];
        EXPECT_EQ(dumps[1], dumps[0]) << c.fn;
        EXPECT_EQ(dumps[2], dumps[0]) << c.fn;
        EXPECT_TRUE(got[1] == got[0]) << c.fn;
        EXPECT_TRUE(got[2] == got[0]) << c.fn;
    }
}

// Activations that opened a memory context close it at their return, also
// when they return a plain value from a frame the records run; calls
// through links leave the callee's code as locked as they found it, also
// when they fail.
TEST_F(Xcall, OpenedContextsAreClosed) {
    OSINF *inst2 = omgr_getsinf(objset(), omgr_getobjid(objset(), "xcall2"), OSID_INST);
    ASSERT_NE(inst2, nullptr);
    each_way([&](const char *how) {
        for (const char *fn : {"sdeep", "lens", "copies", "nested", "drops", "mixed", "lraise", "lrep"}) {
            run(fn, 5);
            unsigned before = mtx_open_count();
            int locks = inst2->lock;
            for (int k = 0; k < 50; k++) run(fn, 5);
            EXPECT_EQ(mtx_open_count(), before) << fn << " " << how;
            EXPECT_EQ(inst2->lock, locks) << fn << " " << how;
        }
    });
}

TEST_F(Xcall, TraceShowsTheSameLines) {
    std::vector<std::string> texts;
    each_way([&](const char *how) {
        texts.push_back(traced([&] { EXPECT_EQ(run("fib", 4).result, 3) << how; }));
    });
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("fib"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(texts[2], texts[0]);
}

}  // namespace
