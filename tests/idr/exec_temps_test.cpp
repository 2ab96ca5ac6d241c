// Temporaries of a running function: the bodies of values pushed and used up
// inside one activation are freed at once, so a long loop keeps the
// activation's memory context at a fixed number of blocks.
#include <cstring>
#include <string>

#include "ccalls.h"
#include "exec_fixture.h"

using namespace exectest;

namespace {

// Live blocks of the calling activation's context.
int T_blocks(ccall_result *res, int, int *, intptr_t *) {
    res->name = "T_blocks";
    ccalls_set_result(res, CCT_INT, (intptr_t)mtx_block_count(res->mtx));
    return 1;
}
int T_len(ccall_result *res, int argc, int *types, intptr_t *vals) {
    res->name = "T_len";
    if (argc != 2 || types[0] != CCT_INT || types[1] != CCT_STRING) return 0;
    ccalls_set_result(res, CCT_INT, (intptr_t)strlen((const char *)vals[1]));
    return 1;
}
const CCALL_ROW t_rows[] = {{"tst:T_blocks", T_blocks}, {"tst:T_len", T_len}, {nullptr, nullptr}};
const CCALL_ROW *const t_master[] = {t_rows, nullptr};

// Each function runs one shape frm-1 times, then answers the block count.
const char *kHead = R"(module temps1
file "temps1.ids"
tspec int_t name=integer builtin
var str_tmpl string
const sconst string "a string constant of some length"
const sother string "another"
const kone string "one"
var ktpl string
var vtpl string
table tab ktpl
var etpl string
array arr etpl
var iktpl string
var ivtpl integer
table itab iktpl
link blocks CFUNC tst T_blocks
link len CFUNC tst T_len
function take2 glob+public
param i frml+val
param s frml+val
line 2
    FRET
function __INIT__ glob+public
line 1
    PUSH @sother
    PUSH @kone
    PASSIGN @tab+INX
    PUSH @sother
    PUSH #0
    PASSIGN @arr+INX
    PUSH #7
    PUSH @kone
    PASSIGN @itab+INX
    FRET
)";

// One loop function named name around the instructions of one pass.
std::string loop_fn(const std::string &name, const std::string &body, int line) {
    return "function " + name + " glob+public tspec=int_t\nparam n frml+val tspec=int_t\nline " +
           std::to_string(line) + "\n    PUSH #0\nL_" + name +
           "_top:\n    PUSH frm0\n    LESS frm-1\n    JUMP/2 @L_" + name + "_end\n" + body +
           "    PINC/1 frm0\n    JUMP @L_" + name + "_top\nL_" + name +
           "_end:\n    CCALL/0 @blocks integer\n    FRET stk0\n";
}

struct Shape {
    const char *name;
    const char *body;
};
const Shape kShapes[] = {
    {"sconst", "    PUSH @sconst\n    POP\n"},
    {"tabkey", "    PUSH @kone\n    PUSH @tab+INX\n    POP\n"},
    {"tabint", "    PUSH @kone\n    PUSH @itab+INX\n    POP\n"},
    {"arrelt", "    PUSH #0\n    PUSH @arr+INX\n    POP\n"},
    {"cast", "    PUSH frm0\n    CAST @str_tmpl\n    POP\n"},
    {"concat", "    PUSH @sconst\n    CONCAT/1 @sother\n    POP\n"},
    {"twopop", "    PUSH @sconst\n    PUSH @sother\n    POP/1\n"},
    {"copyarr", "    PUSH @arr\n    POP\n"},
    {"compare", "    PUSH @sconst\n    EQUAL @sother\n    POP\n"},
    {"tabcast", "    PUSH @kone\n    CAST @str_tmpl\n    PUSH @tab+INX\n    POP\n"},
    {"method", "    PUSH @sconst\n    STRING/0 stk0\n    POP\n"},
    {"restack", "    PUSH @sconst\n    PUSH stk0\n    POP\n"},
    // Arguments of calls: an integer and a string body, popped after the call.
    {"fcall", "    PUSH #1\n    PUSH @sconst\n    PFCALL/2 @take2\n"},
    {"ccall", "    PUSH #1\n    PUSH @sconst\n    CCALL/2 @len integer\n    POP\n"},
};

const char *kCheck = R"(function f_check glob+public tspec=int_t
param n frml+val tspec=int_t
line 30
    PUSH @kone
    PUSH @tab+INX
    PUSH #0
    PUSH @arr+INX
    STRING/0 frm0
    STRING/0 frm1
    ADD stk0
    STRING/0 @sconst
    ADD stk0
    PUSH @kone
    PUSH @itab+INX
    ADD stk0
    FRET stk0
)";

struct Temps : ExecTest {
    int32_t mod = -1;
    const CCALL_ROW *const *saved = nullptr;
    void SetUp() override {
        ExecTest::SetUp();
        saved = ccalls_get_master_table();
        ccalls_set_master_table(t_master);
        mod = omgr_getobjid(objset(), "temps1");
        if (mod == OBJID_BAD) {
            std::string text = kHead;
            int line = 10;
            for (const Shape &s : kShapes) text += loop_fn(std::string("f_") + s.name, s.body, line++);
            text += kCheck;
            mod = load("temps1", text);
        }
        ASSERT_NE(mod, OBJID_BAD);
    }
    void TearDown() override {
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }
    // The block count the function saw after n passes; -1 after a failure.
    long run(const char *fn, int n) {
        idrargs *a = interp_new_args(mtx);
        interp_add_int(a, n, BT_INTEGER);
        DVAL r;
        r.tword = 0;
        if (!interp_run(mtx, objset(), mod, nullptr, (std::string("f_") + fn).c_str(), a, 0, &r)) {
            emi_flush(0);
            return -1;
        }
        return dval_int_of(&r);
    }
};

TEST_F(Temps, UsedUpTemporariesLeaveNoBlocksBehind) {
    for (const Shape &s : kShapes) {
        long few = run(s.name, 10);
        long many = run(s.name, 100000);
        ASSERT_GE(few, 0) << s.name;
        EXPECT_EQ(many, few) << s.name;
    }
}

// The values the loops read are still whole after the loops ran.
TEST_F(Temps, SourcesSurviveTheirTemporaries) {
    for (const Shape &s : kShapes) ASSERT_GE(run(s.name, 50), 0) << s.name;
    // "another" twice (table and array), the constant, the integer 7.
    EXPECT_EQ(run("check", 0), 7 + 7 + 32 + 7);
}

}  // namespace
