// Pre-decoded records of checked code against the general step: each
// function runs with the records on, with them off (the segment's checked
// mark taken away) and with a stock handler replaced by a wrapper (records
// remade without it); results, stacks and messages (texts of abort reports
// included) must agree, and so must an abort requested by a built-in call
// and a profile started in the middle of a loop.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ccalls.h"
#include "ccg.h"
#include "exec_fixture.h"
#include "inst.h"
#include "oseg.h"
#include "dstr.h"
#include "trace.h"

using namespace exectest;

namespace {

int g_calls = 0, g_abort_at = -1, g_profile_at = -1;
int T_step(void) {
    g_calls++;
    if (g_calls == g_abort_at) ccalls_abort_requested = 1;
    if (g_calls == g_profile_at) exec_start_profile(0);
    return g_calls;
}
int T_one(void) {
    g_calls++;
    return 1;
}
// Runs calls(3) in a nested interpreter run (the same code and records)
// while this call's result is pending; one level deep.
int g_nested = 0;
int T_nest(int v) {
    g_calls++;
    if (g_nested > 0) return v;
    g_nested++;
    int r = run_int("xops1", "calls", {"3"});
    g_nested--;
    return v + r;
}
// Twice its argument; fails with a message at 7.
int T_fail(ccall_result *res, int argc, int *, intptr_t *argv) {
    res->name = "T_fail";
    if (argc != 1 || argv[0] == 7) {
        ccalls_argc_error(res->name);
        return 0;
    }
    ccalls_set_result(res, CCT_INT, argv[0] * 2);
    return 1;
}
// Deletes or adds again the module xopsgen: the module set's generation
// changes with each call.
int T_gen(void) {
    int32_t id = omgr_getobjid(objset(), "xopsgen");
    if (id != OBJID_BAD) return omgr_delmod(objset(), id);
    return omgr_addlib(objset(), (libdir() + "/xopsgen.ido").c_str()) + 1;
}
// String results of each length from 0 to 28, each fitting or not the
// body of the cell they are assigned to, and results that are (part of) the
// argument's text, the empty text for nil, and a text hash.
const char *T_text(int n) {
    static char buf[32];
    int len = (n < 0 ? -n : n) % 29;
    for (int i = 0; i < len; i++) buf[i] = (char)('a' + (i * 7 + n) % 26);
    buf[len] = '\0';
    return buf;
}
const char *T_same(const char *s) {
    return s;
}
const char *T_tail(const char *s) {
    return s[0] != '\0' ? s + 1 : s;
}
const char *T_nil(void) {
    return nullptr;
}
ccg_void T_sfail(const char *) {
    ccalls_argtype_error("T_sfail");
    return {0};
}
int T_hash(const char *s) {
    uint32_t h = 7;
    for (const char *p = s; *p; p++) h = h * 31u + (unsigned char)*p;
    return (int)(h & 0x3FFFFFFF);
}
int T_blocks(void) {
    return (int)mtx_total_blocks();
}
const CCALL_ROW t_rows[] = {
    CCG_ROW("xt", T_text, T_text), CCG_ROW("xt", T_same, T_same), CCG_ROW("xt", T_tail, T_tail),
    CCG_ROW("xt", T_nil, T_nil),   CCG_ROW("xt", T_hash, T_hash), CCG_ROW("xt", T_sfail, T_sfail),
    CCG_ROW("xt", T_step, T_step), CCG_ROW("xt", T_one, T_one),   CCG_ROW("xt", T_nest, T_nest),
    {"xt:T_fail", T_fail},         CCG_ROW("xt", T_gen, T_gen),   CCG_END};
const CCALL_ROW t_blocks_rows[] = {CCG_ROW("xt", T_blocks, T_blocks), CCG_END};
const CCALL_ROW *const t_master[] = {t_rows, t_blocks_rows, nullptr};

const char *kXopsHead = R"(module xops1
file "xops1.ids"
tspec int_t name=integer builtin
var ietpl integer
array iarr ietpl
array parr ietpl
var stpl string
array sarr stpl
var ftpl float
link cstep CFUNC xt T_step
link cone CFUNC xt T_one
link cnest CFUNC xt T_nest
link cfail CFUNC xt T_fail
link cgen CFUNC xt T_gen
link ctext CFUNC xt T_text
link csame CFUNC xt T_same
link ctail CFUNC xt T_tail
link cnil CFUNC xt T_nil
link chash CFUNC xt T_hash
link csfail CFUNC xt T_sfail
link cblocks CFUNC xt T_blocks
const sinit string "xyz"
const kpre string "k"
const kempty string ""
const klong string "a prefix longer than the room of a small string body"
const kodd string "'q\"`\té"
const kodd2 string "'q\"`\tè"
var ktpl string
var kvtpl integer
table ktab ktpl
function count glob+public tspec=int_t
param n frml+val tspec=int_t
line 1
    PUSH #0
    PUSH frm-1
    PUSH #1
    PUSH #1
chead:
    JUMP/6 @cbody
    FRET frm0
cbody:
line 2
    PUSH frm0
    XOR frm3
    PASSIGN frm0
    PUSH frm0
    MUL #31
    PASSIGN frm0
    PUSH frm0
    ADD frm3
    PASSIGN frm0
    PUSH frm0
    SUB/1 #7
    PASSIGN frm0
    PUSH frm0
    AND #1073741823
    PASSIGN frm0
    PUSH frm0
    OR frm3
    PASSIGN frm0
    PUSH frm0
    MOD #1000003
    PASSIGN frm0
    PUSH frm0
    DIV frm3
    PASSIGN frm0
    PUSH frm0
    SUB frm3
    PASSIGN frm0
    PINC/1 frm3
    JUMP @chead
function down glob+public tspec=int_t
param n frml+val tspec=int_t
line 5
    PUSH #0
    PUSH #0
    PUSH #-2
    PUSH frm-1
dhead:
    JUMP/6 @dbody
    FRET frm0
dbody:
    PUSH frm0
    ADD frm3
    PASSIGN frm0
    PDEC/2 frm3
    JUMP @dhead
function cmps glob+public tspec=int_t
param n frml+val tspec=int_t
line 10
    PUSH #0
    PUSH #0
top:
    PUSH frm1
    GEQ frm-1
    JUMP/1 @done
line 11
    PUSH frm1
    LESS #5
    JUMP/2 @c2
    PINC/1 frm0
c2:
    PUSH frm1
    GTR/1 frm-1
    JUMP/2 @c3
    PINC/2 frm0
c3:
    PUSH frm1
    EQUAL #7
    JUMP/2 @c4
    PINC/3 frm0
c4:
    PUSH frm1
    NEQ frm0
    JUMP/1 @c5
    PINC/4 frm0
c5:
    PUSH frm1
    LEQ/1 #3
    JUMP/2 @c6
    PINC/5 frm0
c6:
line 12
    PUSH frm1
    PUSH #1
    ADD stk0
    LESS frm-1
    JUMP/2 @c7
    PINC/6 frm0
c7:
    PUSH frm1
    PUSH #0
    SUB/1 stk0
    EQUAL #-4
    JUMP/1 @c8
    INC/3 frm0
    SUB #3
    PASSIGN frm0
c8:
    PUSH frm0
    XOR #5
    ASSIGN frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @top
done:
    FRET frm0
function mid glob+public tspec=int_t
param n frml+val tspec=int_t
line 20
    PUSH #0
    PUSH frm-1
    PUSH frm1
    JUMP @inside
again:
    PUSH frm1
inside:
    GTR #0
    JUMP/2 @out
    PUSH frm0
    ADD frm1
    PASSIGN frm0
    PDEC/1 frm1
    JUMP @again
out:
    FRET frm0
function elems glob+public tspec=int_t
param n frml+val tspec=int_t
line 30
    PUSH #0
hfill:
    PUSH frm0
    LESS #10
    JUMP/2 @hsum
    PUSH frm0
    MUL #3
    PUSH frm0
    PASSIGN @iarr+INX
    PINC/1 frm0
    JUMP @hfill
hsum:
line 31
    PUSH frm-1
    PUSH @iarr+INX
    PASSIGN frm0
    FRET frm0
function faults glob+public tspec=int_t
param n frml+val tspec=int_t
line 40
    PUSH #100
    PUSH frm0
    DIV frm-1
    PASSIGN frm0
line 41
    PUSH frm-1
    MOD #-1
    PASSIGN frm0
line 42
    PUSH frm-1
    EQUAL #3
    PUSH #5
    PASSIGN frm1
    FRET frm0
function calls glob+public tspec=int_t
param n frml+val tspec=int_t
line 50
    PUSH #0
    PUSH #1
kloop:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @kdone
line 51
    CCALL/0 @cstep integer
    ADD frm0
    PASSIGN frm0
    PUSH frm0
    XOR frm1
    PASSIGN frm0
    PINC/1 frm1
    JUMP @kloop
kdone:
    FRET frm0
function calls2 glob+public tspec=int_t
param n frml+val tspec=int_t
line 52
    PUSH #0
    PUSH #1
qloop:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @qdone
line 53
    PUSH frm1
    CCALL/1 @cfail integer
    PUSH frm1
    CCALL/1 @cnest integer
    ADD stk0
    CCALL/0 @cgen integer
    ADD stk0
    ADD frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @qloop
qdone:
    FRET frm0
function scalls glob+public tspec=int_t
param n frml+val tspec=int_t
line 54
    PUSH @sinit
    PUSH #0
    PUSH #0
s3head:
    PUSH frm2
    LESS frm-1
    JUMP/2 @s3done
line 55
    PUSH frm2
    CCALL/1 @ctext string
    PASSIGN frm0
    PUSH frm0
    CCALL/1 @chash integer
    ADD frm1
    PASSIGN frm1
    PUSH frm0
    CCALL/1 @csame string
    PASSIGN frm0
    PUSH frm0
    CCALL/1 @ctail string
    PASSIGN frm0
    PUSH frm0
    CCALL/1 @chash integer
    XOR frm1
    PASSIGN frm1
    CCALL/0 @cnil string
    PASSIGN frm0
    PUSH frm0
    CCALL/1 @chash integer
    ADD frm1
    PASSIGN frm1
    PINC/1 frm2
    JUMP @s3head
s3done:
    FRET frm1
function smis glob+public tspec=int_t
param n frml+val tspec=int_t
line 57
    PUSH #0
    PUSH frm-1
    CCALL/1 @ctext string
    PASSIGN frm0
    FRET frm0
function imms glob+public tspec=int_t
param n frml+val tspec=int_t
line 58
    PUSH #0
    PUSH #1
i3head:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @i3done
    PUSH #3
    CCALL/1 @cfail integer
    ADD frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @i3head
i3done:
    PUSH frm-1
    LESS #5
    JUMP/1 @i3ok
    PUSH #7
    CCALL/1 @cfail integer
    PASSIGN frm0
i3ok:
    FRET frm0
function grow glob+public tspec=int_t
param n frml+val tspec=int_t
line 56
    PUSH #0
ghead:
    PUSH frm0
    LESS frm-1
    JUMP/2 @gdone
    CCALL/0 @cone integer
    CCALL/0 @cone integer
    ADD stk0
    PINC/1 frm0
    JUMP @ghead
gdone:
    FRET frm0
function apush glob+public tspec=int_t
param n frml+val tspec=int_t
line 60
    PARRAY/22 @parr
    PUSH #1
phead:
    PUSH frm0
    LEQ frm-1
    JUMP/2 @psum
    PUSH frm0
    MUL #7
    PARRAY/13 @parr
    PINC/1 frm0
    JUMP @phead
psum:
line 61
    PUSH #0
    PUSH #0
p2head:
    PUSH frm2
    LESS frm-1
    JUMP/2 @pdone
    PUSH frm2
    PUSH @parr+INX
    ADD frm1
    PASSIGN frm1
    PINC/1 frm2
    JUMP @p2head
pdone:
    ARRAY/15 @parr
    ADD frm1
    FRET stk0
function spush glob+public tspec=int_t
param n frml+val tspec=int_t
line 70
    PARRAY/22 @sarr
    PUSH #0
shead:
    PUSH frm0
    LESS frm-1
    JUMP/2 @sdone
    PUSH frm0
    CAST @stpl
    PARRAY/13 @sarr
    PUSH frm0
    CAST @stpl
    PARRAY/13 @sarr
    PINC/1 frm0
    JUMP @shead
sdone:
    ARRAY/15 @sarr
    FRET stk0
function nottop glob+public tspec=int_t
param n frml+val tspec=int_t
line 80
    PUSH #0
    PUSH frm-1
    PUSH #1
    PUSH #1
nhead:
    JUMP/6 @nbody
    FRET frm0
nbody:
    PUSH frm3
    ADD #1
    PASSIGN frm3
    PINC/2 frm0
    JUMP @nhead
function lowvar glob+public tspec=int_t
param n frml+val tspec=int_t
line 84
    PUSH #1
    PUSH #1
lhead:
    JUMP/6 @lbody
    FRET frm1
lbody:
    PINC/1 frm1
    JUMP @lhead
function floop glob+public tspec=int_t
param n frml+val tspec=int_t
line 85
    PUSH #0
    PUSH frm-1
    CAST @ftpl
    PUSH #1
    CAST @ftpl
    PUSH #1
    CAST @ftpl
fhead:
    JUMP/6 @fbody
    FRET frm0
fbody:
    PINC/1 frm0
    PUSH frm3
    ADD frm2
    PASSIGN frm3
    PINC/1 frm0
    JUMP @fhead
function wrap glob+public tspec=int_t
param n frml+val tspec=int_t
line 90
    PUSH #0
    PUSH #2147483647
    PUSH #1
    PUSH frm-1
whead:
    JUMP/6 @wbody
    FRET frm0
wbody:
    PINC/1 frm0
    PUSH frm3
    LESS #0
    JUMP/1 @wout
    PINC/1 frm3
    JUMP @whead
wout:
    PUSH frm0
    ADD frm3
    FRET stk0
function mixed glob+public tspec=int_t
param n frml+val tspec=int_t
line 95
    PUSH #0
    PUSH #1
    CAST @ftpl
    PUSH #0
    PUSH #1
mhead:
    PUSH frm3
    LEQ frm-1
    JUMP/2 @mdone
line 96
    PUSH frm3
    LESS frm1
    JUMP/1 @mskip
    PUSH frm2
    ADD frm1
    PASSIGN frm2
mskip:
    PUSH frm0
    ADD frm3
    PASSIGN frm0
    PUSH frm0
    MUL frm1
    PASSIGN frm0
    PINC/1 frm3
    JUMP @mhead
mdone:
    PUSH frm2
    CAST @ietpl
    ADD frm0
    FRET stk0
function kmem glob+public tspec=int_t
param n frml+val tspec=int_t
line 105
    PUSH #0
    PUSH #0
    CCALL/0 @cblocks integer
kmhead:
    PUSH frm1
    LESS frm-1
    JUMP/2 @kmdone
    PUSH frm1
    CAST @stpl
    CONCAT/1 @kpre
    CCALL/1 @chash integer
    ADD frm0
    PASSIGN frm0
    PUSH frm1
    CAST @stpl
    JUMP @kmc
kmc:
    CONCAT @klong
    CCALL/1 @chash integer
    XOR frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @kmhead
kmdone:
    CCALL/0 @cblocks integer
    SUB frm2
    FRET stk0
function midfa glob+public tspec=int_t
param n frml+val tspec=int_t
line 97
    PUSH #0
    PUSH frm-1
    PUSH #1
    PUSH #1
    PUSH frm0
    JUMP @fin
fhd:
    JUMP/6 @fbd
    FRET frm0
fbd:
    PUSH frm0
fin:
    ADD frm3
    PASSIGN frm0
    PINC/1 frm3
    JUMP @fhd
)";

// The shapes that make a string key of the parameter n on top: a number's
// text joined after and before constants (bytes the text form escapes, two
// that differ only there, the empty text, one longer than a small body), the two steps apart
// (the join a jump target, a second join growing the body), and joins to a
// copy of a string local (frm1, "xyz") and of a constant, whose own texts
// must stay. What each shape's text is, as the general step makes it.
struct KeyShape {
    const char *code;  // $ stands for a label of its own
    std::string (*text)(int32_t n);
};
const KeyShape kKeyShapes[] = {
    {"PUSH frm-1\n CAST @stpl\n CONCAT/1 @kpre\n", [](int32_t n) { return "k" + std::to_string(n); }},
    {"PUSH frm-1\n CAST @stpl\n CONCAT @kodd\n",
     [](int32_t n) { return std::to_string(n) + "'q\"`\t\xc3\xa9"; }},
    {"PUSH frm-1\n CAST @stpl\n CONCAT @kodd2\n",
     [](int32_t n) { return std::to_string(n) + "'q\"`\t\xc3\xa8"; }},
    {"PUSH frm-1\n CAST @stpl\n CONCAT/1 @kempty\n", [](int32_t n) { return std::to_string(n); }},
    {"PUSH frm-1\n CAST @stpl\n CONCAT/1 @klong\n",
     [](int32_t n) { return "a prefix longer than the room of a small string body" + std::to_string(n); }},
    {"PUSH frm-1\n CAST @stpl\n JUMP @$\n$:\n CONCAT/1 @klong\n CONCAT/1 @kpre\n",
     [](int32_t n) { return "ka prefix longer than the room of a small string body" + std::to_string(n); }},
    {"PUSH frm1\n CONCAT/1 @kpre\n", [](int32_t) { return std::string("kxyz"); }},
    {"PUSH @kpre\n CONCAT @kpre\n", [](int32_t) { return std::string("kk"); }},
    {"PUSH frm1\n", [](int32_t) { return std::string("xyz"); }},
};

// keys(n): each shape's key hashed (T_hash, which reads up to a NUL) into
// frm0 and entered into the table ktab; answers the sum of the hashes and
// the table's size.
std::string keys_function() {
    std::string t =
        "function keys glob+public tspec=int_t\nparam n frml+val tspec=int_t\nline 100\n"
        " PTABLE/26 @ktab\n PUSH #0\n PUSH @sinit\n";
    int label = 0;
    auto shape = [&](const char *code) {
        std::string c = code, own = "kj" + std::to_string(label++);
        for (size_t p; (p = c.find('$')) != std::string::npos;) c.replace(p, 1, own);
        return c;
    };
    for (const KeyShape &k : kKeyShapes)
        t += shape(k.code) + " CCALL/1 @chash integer\n ADD frm0\n PASSIGN frm0\n PUSH #1\n" + shape(k.code) +
             " PASSIGN @ktab+INX\n";
    return t + " TABLE/30 @ktab\n ADD frm0\n FRET stk0\n";
}
int32_t keys_of(int32_t n) {
    uint32_t h = 0;
    std::set<std::string> distinct;
    for (const KeyShape &k : kKeyShapes) {
        std::string key = k.text(n);
        h += (uint32_t)T_hash(key.c_str());
        distinct.insert(key);
    }
    return (int32_t)(h + (uint32_t)distinct.size());
}
const std::string kXopsText = std::string(kXopsHead) + keys_function();
const char *const kXops = kXopsText.c_str();

// What count(n) answers, computed here.
int32_t count_of(int32_t n) {
    uint32_t s = 0;
    for (int32_t i = 1; i <= n; i++) {
        uint32_t u = (uint32_t)i;
        s ^= u;
        s *= 31u;
        s += u;
        s = 7u - s;
        s &= 1073741823u;
        s |= u;
        s = (uint32_t)((int32_t)s % 1000003);
        s = (uint32_t)((int32_t)s / i);
        s -= u;
    }
    return (int32_t)s;
}

// What scalls(n) answers, computed here.
int32_t scalls_of(int32_t n) {
    uint32_t h = 0;
    for (int32_t i = 0; i < n; i++) {
        std::string s = T_text(i);
        h += (uint32_t)T_hash(s.c_str());
        h ^= (uint32_t)T_hash(s.empty() ? "" : s.c_str() + 1);
        h += (uint32_t)T_hash("");
    }
    return (int32_t)h;
}

FILE *g_trace = nullptr;
FILE *trace_to(FILE *) {
    return g_trace;
}
time_t fixed_clock() {
    return 1767323045;
}

exec_handler g_stock = nullptr;
int wrapped(XCON *x) {
    return g_stock(x);
}

// One instruction of hand-made code.
INST ins(int opc, int count, int mode, int type, int32_t operand) {
    INST i;
    i.word = ((uint32_t)opc << 24) | ((uint32_t)count << 16) | ((uint32_t)mode << 8) | (uint32_t)type;
    i.operand = operand;
    return i;
}

struct Outcome {
    int result = 0, is_int = 0;
    std::vector<std::pair<int, std::string>> msgs;
    bool operator==(const Outcome &o) const {
        return result == o.result && is_int == o.is_int && msgs == o.msgs;
    }
};

struct Xops : CheckedModuleTest {
    void SetUp() override {
        ExecTest::SetUp();
        open_module("xops1", kXops, t_master);
        ASSERT_EQ(add_module_once("xopsgen", "module xopsgen\nfile \"xopsgen.ids\"\n"), 1);
    }
    Outcome run(const char *fn, int32_t n) {
        take_msgs();
        g_calls = 0;
        Outcome o;
        o.result = run_int("xops1", fn, {std::to_string(n)}, &o.is_int);
        while (!emi_empty(0)) {
            const char *t = emi_gettop(0);
            std::string text = t ? t : "";
            o.msgs.emplace_back(emi_pop(0), text);
        }
        return o;
    }
    // Runs hand-made code from its start over the test's stack, the frame at
    // its bottom.
    int run_code(OSEG *seg) {
        xc->frame = OSID_DVAL << 16;
        xc->code = seg;
        xc->pc = (INST *)seg->elmts;
        return exec_loop(xc);
    }
    // The three ways of running: records, general step, records without
    // the stock handler of opc.
    template <typename F>
    void each_way(int opc, F body) {
        code->checked = 1;
        body("records");
        code->checked = 0;
        body("general step");
        code->checked = 1;
        g_stock = exec_get_handler(opc);
        exec_set_handler(opc, wrapped);
        body("wrapped handler");
        exec_set_handler(opc, g_stock);
    }
};

constexpr int kFails = INT_MIN + 1;

TEST_F(Xops, RecordsAgreeWithTheGeneralStep) {
    struct Case {
        const char *fn;
        int32_t n;
        int want;  // the answer, kFails for a failed call, INT_MIN for not checked here
        int wrap;  // the opcode whose handler the third way replaces
    } cases[] = {
        {"count", 0, 0, OPC_PUSH},
        {"count", 1, count_of(1), OPC_PUSH},
        {"count", 2, count_of(2), OPC_JUMP},
        {"count", 1000, count_of(1000), OPC_XOR},
        {"count", 1000, count_of(1000), OPC_PASSIGN},
        {"count", 1000, count_of(1000), OPC_PINC},
        {"down", 9, 9 + 7 + 5 + 3 + 1, OPC_JUMP},
        {"down", 0, 0, OPC_PDEC},
        {"down", -1, 0, OPC_ADD},
        {"cmps", 0, 0, OPC_LESS},
        {"cmps", 1, INT_MIN, OPC_GEQ},
        {"cmps", 10, INT_MIN, OPC_EQUAL},
        {"cmps", 50, INT_MIN, OPC_PUSH},
        {"cmps", 50, INT_MIN, OPC_ASSIGN},
        {"cmps", 50, INT_MIN, OPC_SUB},
        {"mid", 0, 0, OPC_PUSH},
        {"mid", 1, 1, OPC_GTR},
        {"mid", 40, 40 * 41 / 2, OPC_JUMP},
        {"elems", 0, 0, OPC_PUSH},
        {"elems", 9, 27, OPC_MUL},
        {"elems", 12, kFails, OPC_PUSH},  // past the filled elements
        {"elems", -1, kFails, OPC_PUSH},
        {"faults", 0, kFails, OPC_DIV},        // division by zero
        {"faults", INT_MIN, kFails, OPC_MOD},  // INT_MIN % -1
        {"faults", 3, kFails, OPC_PASSIGN},    // an integer into a boolean slot
        {"faults", 7, kFails, OPC_EQUAL},
        {"apush", 0, 0, OPC_PARRAY},
        {"apush", 1, 7 + 1, OPC_PARRAY},
        {"apush", 300, 7 * 300 * 301 / 2 + 300, OPC_PARRAY},  // the array grows on the way
        {"apush", 300, 7 * 300 * 301 / 2 + 300, OPC_PUSH},
        {"spush", 0, 0, OPC_PARRAY},
        {"spush", 40, 80, OPC_PARRAY},
        {"nottop", 0, 0, OPC_PINC},
        {"nottop", 10, 20, OPC_PINC},
        {"lowvar", 0, 1, OPC_JUMP},  // a loop whose limit is the parameter
        {"lowvar", 1000, 1001, OPC_PINC},
        {"floop", 0, 0, OPC_JUMP},
        {"floop", 10, 20, OPC_PINC},
        {"wrap", INT_MAX - 3, INT_MIN + 5, OPC_PINC},  // the variable wraps past the limit
        {"wrap", INT_MAX, INT_MIN + 2, OPC_JUMP},
        {"mixed", 0, INT_MIN, OPC_PUSH},  // integer and float cells in one group
        {"mixed", 6, INT_MIN, OPC_ADD},
        {"mixed", 6, INT_MIN, OPC_LESS},
        {"midfa", 0, 1, OPC_PUSH},  // a jump into the middle of a group
        {"midfa", 5, 15, OPC_ADD},
        {"calls", 0, 0, OPC_CCALL},
        {"calls", 20, INT_MIN, OPC_XOR},
        // Built-in calls made from the records: one that fails (at 7), one
        // that runs the same code again while its result is pending, one that
        // changes the module set, and results left on a stack that grows.
        {"calls2", 0, 0, OPC_CCALL},
        {"calls2", 6, INT_MIN, OPC_CCALL},
        {"calls2", 6, INT_MIN, OPC_ADD},
        {"calls2", 9, kFails, OPC_CCALL},
        {"grow", 5000, 5000, OPC_CCALL},
        // String results assigned to a frame cell: in its body when they fit.
        {"scalls", 0, 0, OPC_CCALL},
        {"scalls", 60, scalls_of(60), OPC_CCALL},
        {"scalls", 60, scalls_of(60), OPC_PASSIGN},
        {"smis", 5, kFails, OPC_CCALL},  // a string into an integer cell
        // Immediate last arguments; the call fails at 7 past n = 4.
        {"imms", 4, 4 * 6, OPC_CCALL},
        {"imms", 4, 4 * 6, OPC_PUSH},
        {"imms", 6, kFails, OPC_CCALL},
        // String keys of numbers and constants; the memory blocks of a loop
        // that makes and drops them stay as many.
        {"keys", 0, keys_of(0), OPC_CAST},
        {"keys", -7, keys_of(-7), OPC_CONCAT},
        {"keys", INT_MIN, keys_of(INT_MIN), OPC_CAST},
        {"keys", INT_MAX, keys_of(INT_MAX), OPC_CONCAT},
        {"keys", 1234567, keys_of(1234567), OPC_PASSIGN},
        {"kmem", 300, 0, OPC_CAST},
        {"kmem", 300, 0, OPC_CONCAT},
    };
    for (const Case &c : cases) {
        Outcome first;
        bool have = false;
        each_way(c.wrap, [&](const char *how) {
            Outcome o = run(c.fn, c.n);
            if (c.want == kFails) {
                EXPECT_EQ(o.result, -999) << c.fn << "(" << c.n << ") " << how;
            } else if (c.want != INT_MIN) {
                EXPECT_EQ(o.result, c.want) << c.fn << "(" << c.n << ") " << how;
            }
            if (c.want == kFails) {
                EXPECT_FALSE(o.msgs.empty()) << c.fn << "(" << c.n << ") " << how;
            }
            if (!have) {
                first = o;
                have = true;
            } else {
                EXPECT_TRUE(o == first)
                    << c.fn << "(" << c.n << ") " << how << ": " << o.result << " vs " << first.result << ", "
                    << o.msgs.size() << " vs " << first.msgs.size() << " messages";
            }
        });
    }
}

TEST_F(Xops, AbortRequestStopsAtTheSameCall) {
    for (int at : {1, 2, 17}) {
        std::vector<Outcome> got;
        std::vector<int> calls;
        each_way(OPC_PUSH, [&](const char *) {
            g_abort_at = at;
            got.push_back(run("calls", 50));
            calls.push_back(g_calls);
            g_abort_at = -1;
        });
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].result, -999) << at;
        EXPECT_EQ(calls, (std::vector<int>{at, at, at}));
        EXPECT_FALSE(got[0].msgs.empty());
        EXPECT_TRUE(got[1] == got[0]) << at;
        EXPECT_TRUE(got[2] == got[0]) << at;
    }
}

TEST_F(Xops, ProfileStartedInALoopCountsTheSame) {
    std::vector<std::string> dumps;
    std::vector<int> results;
    each_way(OPC_JUMP, [&](const char *how) {
        exec_clear_profile();
        g_profile_at = 5;
        Outcome o = run("calls", 30);
        g_profile_at = -1;
        exec_stop_profile();
        EXPECT_TRUE(o.msgs.empty()) << how;
        results.push_back(o.result);
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        exec_dump_profile(0, f);
        fclose(f);
        dumps.emplace_back(buf, len);
        free(buf);
    });
    exec_clear_profile();
    ASSERT_EQ(dumps.size(), 3u);
    EXPECT_NE(dumps[0].find("Source file: xops1.ids"), std::string::npos) << dumps[0];
    EXPECT_EQ(dumps[1], dumps[0]);
    EXPECT_EQ(dumps[2], dumps[0]);
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[2], results[0]);
}

// Array pushes are traced as method calls, built-in calls as calls: with
// tracing on the records give way, and the trace is the general step's.
TEST_F(Xops, TraceShowsTheSameLines) {
    struct Case {
        const char *fn;
        int32_t n;
        int wrap;
        int want;
        const char *line;  // a text the trace holds
    } cases[] = {
        {"apush", 3, OPC_PARRAY, 7 * 6 + 3, "push"},
        {"scalls", 4, OPC_CCALL, scalls_of(4), "return from C:T_same(string(b)): string(b)"},
        {"keys", -3, OPC_CAST, keys_of(-3), "C:T_hash(string(k-3))"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> texts;
        each_way(c.wrap, [&](const char *how) {
            char *buf = nullptr;
            size_t len = 0;
            run(c.fn, c.n);  // the same array before each traced run
            g_trace = open_memstream(&buf, &len);
            exec_trace_reset();
            exec_set_log_stream_hook(trace_to);
            exec_set_trace_clock(fixed_clock);
            exec_start_trace();
            Outcome o = run(c.fn, c.n);
            exec_trace_reset();
            exec_set_log_stream_hook(nullptr);
            exec_set_trace_clock(nullptr);
            fclose(g_trace);
            g_trace = nullptr;
            texts.emplace_back(buf, len);
            free(buf);
            EXPECT_EQ(o.result, c.want) << c.fn << " " << how;
        });
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_NE(texts[0].find(c.line), std::string::npos) << texts[0];
        EXPECT_EQ(texts[1], texts[0]);
        EXPECT_EQ(texts[2], texts[0]);
    }
}

// Each comparison fused with a jump when true (JUMP/1) and when false
// (JUMP/2), against a frame cell and an immediate: the records jump where the
// general step does, below, at and above the other operand.
TEST_F(Xops, FusedTestsJumpAsTheGeneralStep) {
    struct Op {
        const char *name;
        bool (*holds)(int32_t, int32_t);
    } ops[] = {{"LESS", [](int32_t a, int32_t b) { return a < b; }},
               {"GTR", [](int32_t a, int32_t b) { return a > b; }},
               {"LEQ", [](int32_t a, int32_t b) { return a <= b; }},
               {"GEQ", [](int32_t a, int32_t b) { return a >= b; }},
               {"EQUAL", [](int32_t a, int32_t b) { return a == b; }},
               {"NEQ", [](int32_t a, int32_t b) { return a != b; }}};
    std::string text = "module xopscj\nfile \"xopscj.ids\"\ntspec int_t name=integer builtin\n";
    std::vector<std::string> fns;
    for (const Op &op : ops)
        for (int cond : {1, 2})
            for (const char *other : {"frm0", "#5"}) {
                std::string fn = "t" + std::to_string(fns.size());
                fns.push_back(fn);
                text += "function " + fn + " glob+public tspec=int_t\nparam n frml+val tspec=int_t\nline " +
                        std::to_string(fns.size()) + "\n    PUSH #5\n    PUSH frm-1\n    PUSH frm1\n    " +
                        op.name + " " + other + "\n    JUMP/" + std::to_string(cond) + " @" + fn +
                        "y\n    FRET #0\n" + fn + "y:\n    FRET #1\n";
            }
    ASSERT_EQ(add_module("xopscj", text), 1);
    int32_t id = omgr_getobjid(objset(), "xopscj");
    OSEG *seg = omgr_lockseg(objset(), id, OSID_INST);
    ASSERT_NE(seg, nullptr);
    ASSERT_EQ(seg->checked, 1);
    size_t k = 0;
    for (const Op &op : ops)
        for (int cond : {1, 2})
            for (int form = 0; form < 2; form++, k++)
                for (int32_t n : {4, 5, 6, INT_MIN, INT_MAX}) {
                    int want = op.holds(n, 5) == (cond == 1) ? 1 : 0;
                    for (int checked : {1, 0}) {
                        seg->checked = checked;
                        EXPECT_EQ(run_int("xopscj", fns[k].c_str(), {std::to_string(n)}), want)
                            << op.name << " JUMP/" << cond << (form ? " #5" : " frm0") << " n=" << n
                            << (checked ? " records" : " general step");
                    }
                }
    seg->checked = 1;
    omgr_unlockseg(objset(), id, OSID_INST);
    ASSERT_EQ(omgr_delmod(objset(), id), 1);
}

// Integer cells with bits besides their type and set mark (filler, spare)
// take the general step; the cells it leaves are the same with records on.
TEST_F(Xops, IntegerCellsWithOtherBitsAgree) {
    MTXID m = MTX_OPEN();
    OSEG *seg = oseg_create(m, OSID_INST, (int)sizeof(INST));
    ASSERT_NE(seg, nullptr);
    // s += i; i += 1 while i <= 3 (the counting loop), then s * 10 + i.
    INST prog[] = {ins(OPC_JUMP, 6, AMT_RELATIVE << 4, 0, 2),
                   ins(OPC_JUMP, 0, AMT_RELATIVE << 4, 0, 6),
                   ins(OPC_PUSH, 0, 0x30, 0, 0),
                   ins(OPC_ADD, 0, 0x30, 0, 3),
                   ins(OPC_PASSIGN, 0, 0x30, 0, 0),
                   ins(OPC_PINC, 1, 0x30, 0, 3),
                   ins(OPC_JUMP, 0, AMT_RELATIVE << 4, 0, -6),
                   ins(OPC_PUSH, 0, 0x30, 0, 0),
                   ins(OPC_MUL, 0, 0x10, BT_INTEGER, 10),
                   ins(OPC_ADD, 0, 0x30, 0, 3),
                   ins(OPC_FRET, 0, 0, 0, 0)};
    oseg_append(seg, prog, sizeof prog / sizeof prog[0]);
    context(mod);
    const uint32_t kBits[] = {0, 0x0001u, 0x8000u, DVAL_SPARE_BITS};
    for (int cellno = 0; cellno < 4; cellno++)
        for (uint32_t bits : kBits) {
            std::vector<std::vector<DVAL>> after;
            for (int checked : {1, 0}) {
                exec_popn(xs, xstk_size(xs));
                for (int32_t v : {0, 3, 1, 1}) push_int(v);  // s, limit, step, i
                xstk_peek(xs, 3 - cellno)->tword |= bits;
                seg->checked = checked;
                ASSERT_EQ(run_code(seg), 1) << cellno << " " << bits;
                std::vector<DVAL> cells;
                for (int k = xstk_size(xs) - 1; k >= 0; k--) cells.push_back(*xstk_peek(xs, k));
                after.push_back(cells);
            }
            EXPECT_EQ(dval_int_of(&after[0].back()), 6 * 10 + 4) << cellno << " " << bits;
            ASSERT_EQ(after[0].size(), after[1].size());
            for (size_t k = 0; k < after[0].size(); k++) {
                EXPECT_EQ(after[0][k].tword, after[1][k].tword) << cellno << " " << bits << " cell " << k;
                EXPECT_EQ(after[0][k].utlval, after[1][k].utlval) << cellno << " " << bits << " cell " << k;
                EXPECT_EQ(after[0][k].ival, after[1][k].ival) << cellno << " " << bits << " cell " << k;
            }
        }
    oseg_free(seg);
    mtx_close(m);
}

// A module's records go with it when it is deleted.
TEST_F(Xops, DeletedModuleTakesItsRecords) {
    const char *body = R"(
tspec int_t name=integer builtin
function f glob+public tspec=int_t
param n frml+val tspec=int_t
line 1
    PUSH #0
    PUSH #1
lhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @ldone
    PUSH frm0
    ADD frm1
    PASSIGN frm0
    PINC/1 frm1
    JUMP @lhead
ldone:
    FRET frm0
)";
    for (const char *name : {"xopsdel1", "xopsdel2"}) {
        std::string text = std::string("module ") + name + "\nfile \"" + name + ".ids\"" + body;
        ASSERT_EQ(add_module(name, text), 1);
        int32_t id = omgr_getobjid(objset(), name);
        EXPECT_EQ(run_int(name, "f", {"100"}), 5050) << name;
        OSEG *seg = omgr_lockseg(objset(), id, OSID_INST);
        ASSERT_NE(seg, nullptr);
        EXPECT_NE(seg->xops, nullptr);
        omgr_unlockseg(objset(), id, OSID_INST);
        ASSERT_EQ(omgr_delmod(objset(), id), 1);
    }
}

// A call that fails leaves its arguments on the stack, also when the records
// handed it a frame cell or an immediate as its last argument: a copy of it
// is pushed.
TEST_F(Xops, FailedCallLeavesItsArgumentsOnTheStack) {
    const int kSfail = 10;  // csfail's element in the LINK segment
    for (int checked : {1, 0})
        for (bool imm : {false, true}) {
            SCOPED_TRACE(std::string(checked ? "records" : "general step") +
                         (imm ? ", immediate" : ", frame cell"));
            MTXID m = MTX_OPEN();
            OSEG *seg = oseg_create(m, OSID_INST, (int)sizeof(INST));
            ASSERT_NE(seg, nullptr);
            INST prog[] = {imm ? ins(OPC_PUSH, 0, 0x10, BT_INTEGER, 5) : ins(OPC_PUSH, 0, 0x30, 0, 0),
                           ins(OPC_CCALL, 1, AMT_SEGMENT << 4, BT_INTEGER, oseg_makeinx(OSID_LINK, kSfail)),
                           ins(OPC_FRET, 0, 0, 0, 0)};
            oseg_append(seg, prog, 3);
            seg->checked = checked;
            context(mod);
            xc->frame = OSID_DVAL << 16;
            xc->code = seg;
            DVAL v = cell(BT_STRING, INIT | ABSP, 0, mtx);
            v.ptrval = dstr_create(mtx, "abc", 0);
            push(v);
            // The first run links the call, the second finds it linked.
            for (int run = 0; run < 2; run++) {
                xc->pc = (INST *)seg->elmts;
                EXPECT_EQ(exec_loop(xc), 0);
                std::vector<int> msgs = take_msgs();
                ASSERT_FALSE(msgs.empty());
                EXPECT_EQ(msgs.back(), EMI_CCALL_ARG_TYPE);
                ASSERT_EQ(xstk_size(xs), 2) << run;
                DVAL *arg = xstk_peek(xs, 0), *var = xstk_peek(xs, 1);
                if (imm) {
                    EXPECT_EQ(dval_bt_of(arg), BT_INTEGER);
                    EXPECT_EQ(dval_int_of(arg), 5);
                } else {
                    EXPECT_STREQ(dstr_dval_text(arg), "abc");
                    EXPECT_NE(arg->ptrval, var->ptrval);
                }
                exec_popn(xs, 1);
            }
            exec_popn(xs, 1);
            oseg_free(seg);
            mtx_close(m);
        }
}

// Records belong to the segment's present elements: a change drops them
// with the checked mark, and they go with the segment.
TEST_F(Xops, ChangedCodeLosesItsRecords) {
    MTXID m = MTX_OPEN();
    OSEG *seg = oseg_create(m, OSID_INST, (int)sizeof(INST));
    ASSERT_NE(seg, nullptr);
    INST prog[] = {ins(OPC_PUSH, 0, 0x30, 0, 0), ins(OPC_ADD, 0, 0x10, BT_INTEGER, 2),
                   ins(OPC_FRET, 0, 0, 0, 0)};
    oseg_append(seg, prog, 3);
    seg->checked = 1;
    context(mod);
    push_int(40);
    ASSERT_EQ(run_code(seg), 1);
    EXPECT_EQ(dval_int_of(xstk_peek(xs, 0)), 42);
    EXPECT_NE(seg->xops, nullptr);
    INST more = ins(OPC_FRET, 0, 0, 0, 0);
    oseg_append(seg, &more, 1);
    EXPECT_EQ(seg->xops, nullptr);
    EXPECT_EQ(seg->checked, 0);
    // Unchecked code runs without records.
    xc->pc = (INST *)seg->elmts;
    ASSERT_EQ(exec_loop(xc), 1);
    EXPECT_EQ(dval_int_of(xstk_peek(xs, 0)), 42);
    EXPECT_EQ(seg->xops, nullptr);
    seg->checked = 1;
    xc->pc = (INST *)seg->elmts;
    ASSERT_EQ(exec_loop(xc), 1);
    EXPECT_NE(seg->xops, nullptr);
    oseg_free(seg);
    mtx_close(m);
}

}  // namespace
