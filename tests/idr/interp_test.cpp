// Calls from engine code: interp_run, arguments, results, the link cache,
// __INIT__, interp_call, re-entrance and memory use.
#include <cmath>
#include <cstring>

#include "dstr.h"
#include "dutl.h"
#include "exec_fixture.h"
#include "tinst.h"

using namespace exectest;

namespace {

const std::string kIr1 = std::string(R"(module ir1
file "ir1.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
tspec gen_t name=generic builtin
tspec flt_t name=float builtin
var gstr_cell string
data gstr glob+public tspec=str_t loc=gstr_cell
const hello string "hello"
var se_t string
array sarr se_t
link noinit FUNC ir2 __INIT__
link failinit FUNC ir3 f

function __INIT__ glob+public
line 1
    PUSH @hello
    PASSIGN @gstr_cell
    PUSH @hello
    PARRAY/)") + std::to_string(METH::array_push) +
                         R"( @sarr
    FRET

function add2 glob+public tspec=int_t
param a frml+val tspec=int_t
param b frml+val tspec=int_t
line 2
    PUSH frm-2
    ADD frm-1
    FRET stk0

function retvoid glob+public
line 3
    FRET

function echo glob+public tspec=gen_t
param g frml+val tspec=gen_t
line 5
    FRET frm-1

function echostr glob+public tspec=str_t
param s frml+val tspec=str_t
line 6
    FRET frm-1

function localstr glob+public tspec=str_t
local s loc+var tspec=str_t
line 7
    PUSH @hello
    FRET frm0

function global glob+public tspec=str_t
line 8
    FRET @gstr_cell

function modarg glob+public tspec=int_t
param a frml+val tspec=int_t
line 9
    PUSH #5
    PASSIGN frm-1
    FRET #0

function callnoinit glob+public
line 10
    PFCALL/0 @noinit
    FRET

function callfailinit glob+public tspec=int_t
line 11
    FCALL/0 @failinit
    FRET stk0

function relp glob+public tspec=int_t
local x loc+var tspec=int_t
line 12
    PUSH #9
    APUSH frm0
    FCALL/1 @relp2
    FRET stk0

function relp2 glob+public
param p frml+val
line 13
    PUSH frm-1
    FCALL/1 @relp3
    PUSH stk0
    FRET stk0

function relp3 glob+public
param p frml+val
line 14
    FRET frm-1

function elemstr glob+public tspec=str_t
line 16
    PUSH @sarr
    PUSH #0
    FRET frm0+INX

function voidstack glob+public tspec=int_t
line 17
    PUSH #5
    FCALL/0 @retvoid
    PFCALL/0 @retvoid
    POP
    FRET stk0

function depth glob+public tspec=int_t
param n frml+val tspec=int_t
line 18
    PUSH frm-1
    LESS #1
    JUMP/2 @deeper
    FRET #0
deeper:
line 19
    PUSH frm-1
    SUB #1
    FCALL/1 @depth
    ADD #1
    FRET stk0

function echof glob+public tspec=flt_t
param f frml+val tspec=flt_t
line 15
    FRET frm-1
)";

const char *kIr2 = R"(module ir2
file "ir2.ids"
function g glob+public
line 1
    FRET
)";

const char *kIr3 = R"(module ir3
file "ir3.ids"
tspec int_t name=integer builtin
const cnt_cell integer 0
data cnt glob+public tspec=int_t loc=cnt_cell
function __INIT__ glob+public
line 1
    PINC/1 @cnt_cell
    PUSH #1
    DIV #0
    FRET
function f glob+public tspec=int_t
line 2
    FRET @cnt_cell
)";

struct Interp : ExecTest {
    void SetUp() override {
        ExecTest::SetUp();
        if (omgr_getobjid(objset(), "ir1") == OBJID_BAD) {
            load("ir1", kIr1);
            load("ir2", kIr2);
            load("ir3", kIr3);
        }
    }
    idrargs *strings(std::initializer_list<const char *> words) {
        idrargs *a = interp_new_args(mtx);
        for (const char *w : words) interp_add_string(a, w);
        return a;
    }
    int runf(const char *fn, idrargs *args, int check, DVAL *res) {
        if (res) res->tword = 0;
        return interp_run(mtx, objset(), -1, "ir1", fn, args, check, res);
    }
    static std::string text(const DVAL *c) { return dstr_text((dstr *)c->ptrval); }
    // Blocks and open contexts as the first round of runs left them: the
    // later rounds must leave them so.
    struct Flat {
        unsigned blocks = 0, open = 0;
        void after_round(int round) {
            if (round == 0) {
                blocks = mtx_total_blocks();
                open = mtx_open_count();
            } else {
                EXPECT_EQ(mtx_total_blocks(), blocks);
                EXPECT_EQ(mtx_open_count(), open);
            }
        }
    };
};

TEST_F(Interp, ArgumentsAreConvertedToTheParameters) {
    DVAL r;
    ASSERT_TRUE(runf("add2", strings({"40", "2"}), 1, &r)) << take_msgs().size();
    EXPECT_EQ(dval_bt_of(&r), BT_INTEGER);
    EXPECT_EQ(dval_int_of(&r), 42);
    // A generic parameter: the string arrives as a generic holding it.
    ASSERT_TRUE(runf("echo", strings({"42"}), 1, &r));
    EXPECT_TRUE(dval_is_generic(&r));
    EXPECT_EQ(dval_gbt_of(&r), BT_STRING);
}

TEST_F(Interp, ArgumentCountsAreChecked) {
    DVAL r;
    EXPECT_FALSE(runf("add2", strings({"1"}), 1, &r));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CALL_MISSING_ARGS});
    EXPECT_FALSE(runf("add2", strings({"1", "2", "3"}), 1, &r));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CALL_EXTRA_ARGS});
    EXPECT_FALSE(interp_run(mtx, objset(), -1, "nosuchmod", "f", nullptr, 1, &r));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CALL_UNKNOWN_MODULE});
    EXPECT_FALSE(runf("nosuchfn", nullptr, 1, &r));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNKNOWN_FUNC});
}

TEST_F(Interp, VoidResultIsAGenericHoldingVoid) {
    DVAL r;
    ASSERT_TRUE(runf("retvoid", nullptr, 0, &r));
    EXPECT_TRUE(dval_is_generic(&r));
    EXPECT_EQ(dval_gbt_of(&r), BT_VOID);
    EXPECT_TRUE(dval_is_init(&r));
    EXPECT_TRUE(runf("retvoid", nullptr, 0, nullptr));
}

TEST_F(Interp, BodyResultsAreCopiedHandedOverOrDeepCopied) {
    DVAL r;
    idrargs *a = strings({"abc"});
    ASSERT_TRUE(runf("echostr", a, 1, &r));
    EXPECT_EQ(text(&r), "abc");
    EXPECT_EQ(r.utlval, mtx);
    EXPECT_NE(r.ptrval, a->args[0].ptrval);  // its own argument: a copy
    EXPECT_EQ(text(&a->args[0]), "abc");

    ASSERT_TRUE(runf("localstr", nullptr, 0, &r));
    EXPECT_EQ(text(&r), "hello");
    EXPECT_EQ(r.utlval, mtx);
    EXPECT_EQ(mtx_block_count(mtx) > 0, true);

    ASSERT_TRUE(runf("global", nullptr, 0, &r));  // a pointer to the global: deep copy
    EXPECT_EQ(text(&r), "hello");
    int32_t ir1 = omgr_getobjid(objset(), "ir1");
    DVAL *g = (DVAL *)omgr_getitem(objset(), ir1, 0x80000);
    EXPECT_NE(r.ptrval, g->ptrval);
    EXPECT_EQ(r.utlval, mtx);
}

TEST_F(Interp, FcallPushesOneVoidPfcallNothing) {
    DVAL r;
    ASSERT_TRUE(runf("voidstack", nullptr, 0, &r));
    EXPECT_EQ(dval_bt_of(&r), BT_INTEGER);
    EXPECT_EQ(dval_int_of(&r), 5);
}

TEST_F(Interp, ElementOfALocalBodyIsCopiedOut) {
    DVAL r;
    ASSERT_TRUE(runf("elemstr", nullptr, 0, &r)) << take_msgs().size();
    EXPECT_EQ(dval_bt_of(&r), BT_STRING);
    EXPECT_EQ(text(&r), "hello");
    EXPECT_EQ(r.utlval, mtx);
}

TEST_F(Interp, RelativePointerResultNamesTheSameCell) {
    DVAL r;
    ASSERT_TRUE(runf("relp", nullptr, 0, &r)) << take_msgs().size();
    EXPECT_EQ(dval_bt_of(&r), BT_INTEGER);
    EXPECT_EQ(dval_int_of(&r), 9);
}

TEST_F(Interp, ModifiedSetArgumentFailsTheCall) {
    idrargs *a = interp_new_args(mtx);
    interp_add_int(a, 3, BT_INTEGER);
    testing::internal::CaptureStderr();
    DVAL r;
    EXPECT_FALSE(runf("modarg", a, 1, &r));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err.rfind(
            "Error -- argument 1 has been modified\nDVAL dump (before - after):\nfiller: 0 0\nflags: 1 1\n"
            "generic: 0 0\nbasetype: 1 1\n",
            0),
        0u)
        << err;
    EXPECT_NE(err.find("ptrval: 3 5\n"), std::string::npos) << err;
    EXPECT_TRUE(take_msgs().empty());  // the whole stack was flushed

    idrargs *u = interp_new_args(mtx);
    DVAL unset = cell(BT_INTEGER, 0, 0);
    interp_add_dval(u, &unset);
    EXPECT_TRUE(runf("modarg", u, 1, &r));  // an unset argument may be assigned
}

TEST_F(Interp, InitOfAModuleWithoutOneRunsNothing) {
    int before = interp_cache_count();
    EXPECT_TRUE(interp_run(mtx, objset(), -1, "ir2", "__INIT__", nullptr, 0, nullptr));
    EXPECT_EQ(interp_cache_count(), before);
    // A call through a link to that missing __INIT__ has no target.
    EXPECT_FALSE(runf("callnoinit", nullptr, 0, nullptr));
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_XO_TEXT, EMI_XO_UNKNOWN_FUNC}));
}

TEST_F(Interp, FailedInitRunsOnlyOnce) {
    DVAL r;
    EXPECT_FALSE(runf("callfailinit", nullptr, 0, &r));
    take_msgs();
    ASSERT_TRUE(runf("callfailinit", nullptr, 0, &r));
    EXPECT_EQ(dval_int_of(&r), 1);  // __INIT__ counted once and was not run again
}

TEST_F(Interp, LinksAreCachedUntilFlushed) {
    DVAL r;
    ASSERT_TRUE(runf("add2", strings({"1", "2"}), 1, &r));
    int misses = interp_cache_misses();
    ASSERT_TRUE(runf("add2", strings({"1", "2"}), 1, &r));
    EXPECT_EQ(interp_cache_misses(), misses);
    interp_flush_links("ir1");
    ASSERT_TRUE(runf("add2", strings({"1", "2"}), 1, &r));
    EXPECT_EQ(interp_cache_misses(), misses + 1);
    EXPECT_EQ(dval_int_of(&r), 3);
}

// A module deleted from the set takes its cached links along: added again
// under the same name from the same library path it runs (the link named the
// old index); deleted for good, a call fails with the unknown-module message.
TEST_F(Interp, LinksOfADeletedModuleAreNotUsed) {
    const std::string text =
        "module irdel\nfile \"irdel.ids\"\ntspec int_t name=integer builtin\n"
        "function f glob+public tspec=int_t\nparam n frml+val tspec=int_t\nline 1\n"
        "    PUSH frm-1\n    ADD #1\n    FRET stk0\n";
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(add_module("irdel", text), 1);
        EXPECT_EQ(run_int("irdel", "f", {"6"}), 7);
        EXPECT_TRUE(take_msgs().empty());
        ASSERT_EQ(omgr_delmod(objset(), omgr_getobjid(objset(), "irdel")), 1);
    }
    EXPECT_EQ(run_int("irdel", "f", {"6"}), -999);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CALL_UNKNOWN_MODULE});
}

TEST_F(Interp, InterpCallConvertsNativeValues) {
    int i = 0;
    ASSERT_TRUE(interp_call(mtx, BT_INTEGER, &i, "ir1", "add2", BT_INTEGER, 40, BT_INTEGER, 2, BT_VOID));
    EXPECT_EQ(i, 42);
    char *s = nullptr;
    EXPECT_FALSE(interp_call(mtx, BT_STRING, &s, "ir1", "add2", BT_INTEGER, 1, BT_INTEGER, 2, BT_VOID));
    EXPECT_TRUE(take_msgs().empty());  // another basetype: 0 without a message
    EXPECT_TRUE(interp_call(mtx, BT_VOID, "ir1", "retvoid", BT_VOID));
    float f = 0;
    ASSERT_TRUE(interp_call(mtx, BT_FLOAT, &f, "ir1", "echof", BT_FLOAT, 1.5, BT_VOID));
    EXPECT_EQ(f, 1.5f);
    ASSERT_TRUE(interp_call(mtx, BT_STRING, &s, "ir1", "echostr", BT_STRING, "xyz", BT_VOID));
    EXPECT_STREQ(s, "xyz");
}

TEST_F(Interp, ReentrantRunKeepsTheOuterCells) {
    DVAL outer = cell(BT_INTEGER, INIT, 1234);
    dval_reset_tmp();
    DVAL *t = dval_tmp(&outer);
    *exec_scratch() = cell(BT_INTEGER, INIT, 777);
    DVAL r;
    ASSERT_TRUE(runf("add2", strings({"1", "2"}), 1, &r));
    EXPECT_EQ(t->ival, 1234);
    EXPECT_EQ(exec_scratch()->ival, 777);
    EXPECT_EQ(dval_tmp(&outer), t + 1);  // the pool's fill level is back too
}

TEST_F(Interp, NoMemoryGrowthOverManyRuns) {
    DVAL r;
    auto once = [&] {
        MTXID c = MTX_OPEN();
        idrargs *a = interp_new_args(c);
        interp_add_int(a, 20, BT_INTEGER);
        interp_add_int(a, 22, BT_INTEGER);
        int ok = interp_run(c, objset(), -1, "ir1", "add2", a, 1, &r);
        DVAL s;
        ok = ok && interp_run(c, objset(), -1, "ir1", "localstr", nullptr, 0, &s);
        mtx_close(c);
        return ok;
    };
    ASSERT_TRUE(once());
    unsigned blocks = mtx_total_blocks(), open = mtx_open_count();
    for (int k = 0; k < 100000; k++)
        if (!once()) FAIL() << k;
    EXPECT_EQ(mtx_total_blocks(), blocks);
    EXPECT_EQ(mtx_open_count(), open);
    EXPECT_EQ(dval_int_of(&r), 42);
}

// Modules whose first call runs the callee module's set-up code inside the
// caller's run, on a stack of its own.
const char *kNsa = R"(module nsa
file "nsa.ids"
tspec int_t name=integer builtin
link nsb_f FUNC nsb f
function outer glob+public tspec=int_t
param a frml+val tspec=int_t
line 1
    PUSH frm-1
    FCALL/0 @nsb_f
    ADD stk0
    FRET stk0
)";

const char *kNsb = R"(module nsb
file "nsb.ids"
tspec int_t name=integer builtin
function __INIT__ glob+public
line 1
    PUSH #11
    PUSH #22
    PUSH #33
    FRET
function f glob+public tspec=int_t
line 2
    FRET #100
)";

// The outermost run's stack cells serve the next run: after a run that grew
// them past what is kept, around a run inside a run, after a refused run,
// each run gives its own result, and memory stays flat.
TEST_F(Interp, StackCellsKeptBetweenRunsServeEveryKindOfRun) {
    if (omgr_getobjid(objset(), "nsa") == OBJID_BAD) {
        load("nsa", kNsa);
        load("nsb", kNsb);
    }
    struct {
        const char *mod, *fn;
        int arg;   // -1: none
        int want;  // -1: the run fails
    } cases[] = {
        {"ir1", "depth", 3, 3},     {"ir1", "depth", 600, 600}, {"ir1", "depth", 2, 2},
        {"nsa", "outer", 5, 105},   {"nsa", "outer", 6, 106},   {"ir1", "modarg", 4, -1},
        {"ir1", "depth", 300, 300}, {"ir1", "depth", 1, 1},
    };
    Flat flat;
    for (int round = 0; round < 3; round++) {
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.mod) + ":" + c.fn + " " + std::to_string(c.arg));
            MTXID m = MTX_OPEN();
            idrargs *a = interp_new_args(m);
            if (c.arg >= 0) interp_add_int(a, c.arg, BT_INTEGER);
            DVAL r;
            r.tword = 0;
            int ok = interp_run(m, objset(), -1, c.mod, c.fn, a, 1, &r);
            mtx_close(m);
            if (c.want < 0) {
                EXPECT_FALSE(ok);
                take_msgs();
                continue;
            }
            ASSERT_TRUE(ok) << take_msgs().size();
            EXPECT_EQ(dval_int_of(&r), c.want);
        }
        flat.after_round(round);
    }
}

// A run in the caller's own context gives the results a run in a context of
// its own gives, owned by the caller's context; whatever the run made goes
// when the caller closes that context.
TEST_F(Interp, RunInTheCallersContextLeavesNothingBehindItsClose) {
    struct {
        const char *fn;
        std::vector<const char *> args;
        const char *want;  // a string result; nil: the integer 3
    } cases[] = {
        {"echostr", {"abc"}, "abc"}, {"localstr", {}, "hello"},     {"global", {}, "hello"},
        {"elemstr", {}, "hello"},    {"add2", {"1", "2"}, nullptr},
    };
    Flat flat;
    for (int round = 0; round < 3; round++) {
        for (auto &c : cases) {
            SCOPED_TRACE(c.fn);
            MTXID m = MTX_OPEN();
            idrargs *a = interp_new_args(m);
            for (const char *w : c.args) interp_add_string(a, w);
            DVAL r;
            r.tword = 0;
            ASSERT_TRUE(interp_run_in(m, objset(), -1, "ir1", c.fn, a, 1, &r)) << take_msgs().size();
            if (c.want) {
                ASSERT_EQ(dval_gbt_of(&r), BT_STRING);
                EXPECT_EQ(text(&r), c.want);
                EXPECT_EQ(r.utlval, m);
            } else {
                EXPECT_EQ(dval_int_of(&r), 3);
            }
            EXPECT_EQ(mtx_check(m), 1);
            mtx_close(m);
        }
        flat.after_round(round);
    }
}

}  // namespace

namespace {

const char *kOwna = R"(module owna
file "owna.ids"
tspec str_t name=string builtin
tspec gen_t name=generic builtin
link ownb_f FUNC ownb f
function keep glob+public tspec=str_t
param s frml+val tspec=str_t
line 1
    FCALL/0 @ownb_f
    POP
    FRET frm-1
function viacall glob+public tspec=str_t
param s frml+val tspec=str_t
line 2
    PUSH frm-1
    FCALL/1 @keep
    FRET stk0
function gen glob+public tspec=gen_t
param g frml+val tspec=gen_t
line 3
    FRET frm-1
)";

const char *kOwnb = R"(module ownb
file "ownb.ids"
tspec int_t name=integer builtin
function __INIT__ glob+public
line 1
    PUSH #7
    FRET
function f glob+public tspec=int_t
line 2
    FRET #1
)";

// A run over arguments it owns gives back an argument as its result without
// a copy, also after a run inside the run (the first call's module set-up)
// and when the argument went through a nested call first; arguments in a
// context of their own are copied. Each result reads right, the argument is
// unchanged, and one close frees everything once.
TEST_F(Interp, OwnedArgumentsComeBackSharedOrCopied) {
    if (omgr_getobjid(objset(), "owna") == OBJID_BAD) {
        load("owna", kOwna);
        load("ownb", kOwnb);
    }
    std::string big(5000, 'x');
    struct {
        const char *fn;
        bool generic;   // the argument and result are generic strings
        bool own_list;  // the arguments in a context of their own
        bool shared;    // the result shares the argument's body
    } cases[] = {
        {"keep", false, false, true}, {"gen", true, false, true}, {"viacall", false, false, false},
        {"keep", false, true, false}, {"gen", true, true, false},
    };
    Flat flat;
    for (int round = 0; round < 3; round++) {
        for (auto &c : cases) {
            for (const std::string &word : {std::string("abc"), big}) {
                SCOPED_TRACE(std::string(c.fn) + (c.own_list ? " own list " : " ") +
                             std::to_string(word.size()));
                MTXID m = MTX_OPEN();
                idrargs local;
                local.mtx = m;
                local.numargs = 0;
                idrargs *a = c.own_list ? interp_new_args(m) : &local;
                ASSERT_TRUE(interp_add_string(a, word.c_str()));
                if (c.generic) a->args[0].tword |= DVAL_GENERIC_BIT;
                DVAL r;
                r.tword = 0;
                ASSERT_TRUE(interp_run_owned(m, objset(), -1, "owna", c.fn, a, &r, nullptr))
                    << take_msgs().size();
                ASSERT_EQ(dval_gbt_of(&r), BT_STRING);
                EXPECT_EQ(dval_is_generic(&r), c.generic ? 1 : 0);
                EXPECT_EQ(text(&r), word);
                EXPECT_EQ(r.utlval, m);
                EXPECT_EQ(r.ptrval == a->args[0].ptrval, c.shared);
                EXPECT_EQ(text(&a->args[0]), word);
                mtx_close(m);
            }
        }
        flat.after_round(round);
    }
}

}  // namespace

namespace {

// A caller's note of its function's link serves run after run; once links
// left the cache (a flush of the module) the note is passed by, the link is
// looked up anew by name, and the note then holds the new one.
TEST_F(Interp, LinkNoteServesUntilLinksLeaveTheCache) {
    if (omgr_getobjid(objset(), "owna") == OBJID_BAD) {
        load("owna", kOwna);
        load("ownb", kOwnb);
    }
    interp_link_note note{};
    auto run = [&](const char *word) {
        MTXID m = MTX_OPEN();
        idrargs local;
        local.mtx = m;
        local.numargs = 0;
        EXPECT_TRUE(interp_add_string(&local, word));
        DVAL r;
        r.tword = 0;
        EXPECT_TRUE(interp_run_owned(m, objset(), -1, "owna", "gen", &local, &r, &note))
            << take_msgs().size();
        std::string got = dval_is_init(&r) ? text(&r) : "";
        mtx_close(m);
        return got;
    };
    EXPECT_EQ(run("one"), "one");
    LINK *first = note.link;
    ASSERT_NE(first, nullptr);
    int misses = interp_cache_misses();
    EXPECT_EQ(run("two"), "two");
    EXPECT_EQ(interp_cache_misses(), misses);
    interp_flush_links("owna");
    EXPECT_EQ(run("three"), "three");
    EXPECT_EQ(interp_cache_misses(), misses + 1);
    EXPECT_EQ(run("four"), "four");
    EXPECT_EQ(interp_cache_misses(), misses + 1);
}

}  // namespace
