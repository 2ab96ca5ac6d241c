// The dispatch loop's in-place shapes (integer arithmetic, comparisons,
// jumps, increments, assignments and pushes on immediate, frame and stk0
// operands): results, the cases that must fall back to the handlers, and
// handlers installed over the opcodes.
#include <climits>
#include <cstring>
#include <vector>

#include "dstr.h"
#include "exec_fixture.h"
#include "inst.h"

using namespace exectest;

namespace {

// The module gives the tests an object id to build a context on. Its one function just returns:
// the instructions under test come from run, which points the context's pc at an array built in
// the test.
const char *kFast1 = R"(module fast1
file "fast1.ids"
function f glob+public
line 1
    FRET
)";

// Operand modes as they stand in bits 8 to 15 of the instruction word: immediate, top of stack,
// frame cell, and a jump distance counted from the jump itself.
enum { IMM = 0x10, STK = 0x20, FRM = 0x30, REL = 0x40 };

// Packs opcode, count, mode and type into one byte each, from the top byte down; the operand has a
// word of its own. Nothing is masked, so a count above 255 would spill into the opcode.
INST ins(int opc, int count, int mode, int type, int32_t operand) {
    INST i;
    i.word = ((uint32_t)opc << 24) | ((uint32_t)count << 16) | ((uint32_t)mode << 8) | (uint32_t)type;
    i.operand = operand;
    return i;
}

// Feeds hand-built instructions straight to exec_loop. The stack is left as it is between runs, so
// a test can check a chain of effects, and a test that needs a known frame empties the stack
// first.
struct Fast : ExecTest {
    int32_t mod = -1;
    void SetUp() override {
        ExecTest::SetUp();
        mod = omgr_getobjid(objset(), "fast1");
        // The module set lives as long as the process, so a later test in the same process finds
        // the module there and must not load it again.
        if (mod == OBJID_BAD) mod = load("fast1", kFast1);
        ASSERT_NE(mod, OBJID_BAD);
        context(mod);
        ASSERT_NE(xc, nullptr);
        // The upper half names the segment and the lower half is cell 0, so the first cell a test
        // pushes is frm0.
        xc->frame = (OSID_DVAL << 16);  // frm<k> is stack cell k
        exec_init_optab();
    }
    // Runs the instructions followed by a FRET; the loop's answer.
    int run(std::vector<INST> prog) {
        // The loop ends on a FRET, so every program gets one; a jump may also use it as its
        // target.
        prog.push_back(ins(OPC_FRET, 0, 0, 0, 0));
        // The context keeps a pointer into this vector after run returns, so the instructions are
        // held in the member and not in the local argument.
        code = prog;
        xc->pc = code.data();
        return exec_loop(xc);
    }
    // Lists the stack from bottom to top, the order in which the tests push. Peek counts from the
    // top, so with three cells i = 0 reads depth 2. Cell types are not looked at, which is why the
    // tests check them separately.
    std::vector<int32_t> ints() {
        std::vector<int32_t> out;
        for (int i = 0; i < xstk_size(xs); i++)
            out.push_back(dval_int_of(xstk_peek(xs, xstk_size(xs) - 1 - i)));
        return out;
    }
    int top_bt() { return dval_gbt_of(xstk_peek(xs, 0)); }
    std::vector<INST> code;
};

// One instruction with the whole stack before and after it, the last number being the top.
// Comparing whole stacks also shows whether operands were popped and frame cells left alone.
struct ArithCase {
    int opc, count, mode;
    int32_t operand;
    std::vector<int32_t> before, after;
};

TEST_F(Fast, IntegerArithmetic) {
    // With count 0 the stack value is the left operand, with count 1 the right one: SUB/1 of
    // immediate 10 on 3 gives 10 - 3 = 7. Results wrap to 32 bits, so 0x40000000 * 4 is 0. MOD
    // takes the sign of the dividend. NPADD keeps its operand and pushes the sum above it, so 5
    // becomes 5, 7.
    const ArithCase cases[] = {
        {OPC_ADD, 0, STK, 0, {7, 3}, {10}},
        {OPC_SUB, 0, STK, 0, {7, 3}, {4}},
        {OPC_SUB, 1, STK, 0, {7, 3}, {-4}},  // reversed
        {OPC_DIV, 1, STK, 0, {2, 9}, {4}},   // 9 / 2
        {OPC_MOD, 0, STK, 0, {-7, 3}, {-1}},
        {OPC_MUL, 0, IMM, 4, {0x40000000}, {0}},  // wraps
        {OPC_ADD, 0, IMM, 1, {INT32_MAX}, {INT32_MIN}},
        {OPC_SUB, 1, IMM, 10, {3}, {7}},
        {OPC_MOD, 0, FRM, 0, {1000, 7, 1000}, {1000, 7, 0}},
        {OPC_AND, 0, IMM, 6, {12}, {4}},
        {OPC_OR, 0, IMM, 6, {12}, {14}},
        {OPC_XOR, 0, IMM, 6, {12}, {10}},
        {OPC_NPADD, 0, IMM, 2, {5}, {5, 7}},
        {OPC_ADD, 0, FRM, 1, {1, 2, 3}, {1, 2, 5}},
    };
    for (const ArithCase &c : cases) {
        // Emptying the stack makes the first number of the case frm0 again, which the frame rows
        // count on.
        xstk_setsize(xs, 0);
        for (int32_t v : c.before) push_int(v);
        ASSERT_EQ(run({ins(c.opc, c.count, c.mode, BT_INTEGER, c.operand)}), 1) << inst_opcode_name(c.opc);
        EXPECT_EQ(ints(), c.after) << inst_opcode_name(c.opc) << "/" << c.count;
        EXPECT_EQ(top_bt(), BT_INTEGER);
        // An integer result owns no storage, so its cell must name no owner.
        EXPECT_EQ(xstk_peek(xs, 0)->utlval, MTXID_BAD);
    }
}

TEST_F(Fast, DivisionFaultsGoToTheHandler) {
    // Besides a zero divisor, INT32_MIN by -1 has to be caught: the quotient 2147483648 does not
    // fit, and C++ leaves both / and % undefined for that pair. MOD therefore reports the overflow
    // too, although the remainder would be 0.
    struct {
        int opc, mode;
        int32_t operand;
        std::vector<int32_t> before;
        int msg;
    } cases[] = {
        {OPC_DIV, IMM, 0, {5}, EMI_XO_DIVZERO},
        {OPC_MOD, STK, 0, {5, 0}, EMI_XO_DIVZERO},
        {OPC_DIV, STK, 0, {INT32_MIN, -1}, EMI_XO_DIVOVF},
        {OPC_MOD, IMM, -1, {INT32_MIN}, EMI_XO_DIVOVF},
    };
    for (auto &c : cases) {
        xstk_setsize(xs, 0);
        for (int32_t v : c.before) push_int(v);
        EXPECT_EQ(run({ins(c.opc, 0, c.mode, BT_INTEGER, c.operand)}), 0);
        // Taking the messages also empties the error stack, so the next case starts clean and
        // exactly one message per fault is proved.
        EXPECT_EQ(take_msgs(), std::vector<int>{c.msg});
    }
}

TEST_F(Fast, NonIntegersTakeTheGeneralPath) {
    // Floats on stk0 are added by the handler; a boolean is refused.
    DVAL a = cell(BT_FLOAT, INIT, 0), b = cell(BT_FLOAT, INIT, 0);
    // The cell is made with a zero payload and the float is then written over it. Both values and
    // their sum 3.75 are exact in binary, so the result can be compared for equality.
    dval_put_float(&a, 1.5f);
    dval_put_float(&b, 2.25f);
    push(a);
    push(b);
    ASSERT_EQ(run({ins(OPC_ADD, 0, STK, 0, 0)}), 1);
    ASSERT_EQ(xstk_size(xs), 1);
    EXPECT_EQ(dval_float_of(xstk_peek(xs, 0)), 3.75);
    xstk_setsize(xs, 0);
    push(cell(BT_BOOLEAN, INIT, 1));
    push_int(1);
    EXPECT_EQ(run({ins(OPC_ADD, 0, STK, 0, 0)}), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
    // An unset frame cell is not read as a value.
    xstk_setsize(xs, 0);
    // The cell has the integer type but lacks INIT. Its payload is 0, so a check of the type alone
    // would let the addition through and give 1.
    push(cell(BT_INTEGER, 0, 0));
    push_int(1);
    EXPECT_EQ(run({ins(OPC_ADD, 0, FRM, 0, 0)}), 0);
    EXPECT_FALSE(take_msgs().empty());
}

TEST_F(Fast, ComparisonsAndJumps) {
    // Count 0 compares the top with the operand and count 1 the operand with the top: GEQ/1 with 4
    // over 5 asks 4 >= 5, which is false. In the frame rows frm0 is the top cell itself, so 9 is
    // compared with 9.
    struct {
        int opc, count, mode;
        int32_t operand, topv;
        bool want;
    } cases[] = {
        {OPC_LESS, 0, IMM, 3, 5, false}, {OPC_LESS, 1, IMM, 3, 5, true},  // 3 < 5
        {OPC_LEQ, 0, IMM, 5, 5, true},   {OPC_GTR, 0, IMM, -1, 0, true}, {OPC_GEQ, 1, IMM, 4, 5, false},
        {OPC_EQUAL, 0, FRM, 0, 9, true}, {OPC_NEQ, 0, FRM, 0, 9, false},
    };
    for (auto &c : cases) {
        xstk_setsize(xs, 0);
        push_int(c.topv);
        ASSERT_EQ(run({ins(c.opc, c.count, c.mode, BT_INTEGER, c.operand)}), 1);
        // The boolean replaces the compared value, and the operand leaves nothing behind.
        ASSERT_EQ(xstk_size(xs), 1);
        EXPECT_EQ(top_bt(), BT_BOOLEAN) << inst_opcode_name(c.opc);
        EXPECT_EQ(dval_int_of(xstk_peek(xs, 0)) != 0, c.want) << inst_opcode_name(c.opc) << "/" << c.count;
    }
    // JUMP/1 jumps on true, JUMP/2 on false; both pop; JUMP/0 always jumps.
    struct {
        int cond;
        int value;
        bool jumps;
    } jumps[] = {{1, 1, true}, {1, 0, false}, {2, 1, false}, {2, 0, true}, {0, -1, true}};
    for (auto &j : jumps) {
        xstk_setsize(xs, 0);
        // A value of -1 stands for no condition cell, as JUMP/0 does not pop one.
        if (j.value >= 0) push(cell(BT_BOOLEAN, INIT, j.value));
        // Distance 2 from the jump at index 0 lands on the FRET that run appends, past the PUSH. A
        // 42 on the stack thus means that the jump was not taken, and an empty stack also shows
        // that the condition was popped.
        ASSERT_EQ(run({ins(OPC_JUMP, j.cond, REL, 0, 2), ins(OPC_PUSH, 0, IMM, BT_INTEGER, 42)}), 1);
        EXPECT_EQ(ints(), j.jumps ? std::vector<int32_t>{} : std::vector<int32_t>{42})
            << j.cond << " " << j.value;
    }
    // JUMP/6 over limit, step and variable (on top) jumps while the loop goes
    // on and pops nothing; a float variable takes the handler, same answer.
    struct {
        // A positive step goes on while var <= limit, a negative one while var >= limit, and the
        // rows for step 0 answer like a negative step: 3 against 3 goes on, 2 does not. The
        // extreme rows sit on the limit at the ends of the range, where stepping the variable
        // before the test would overflow.
        int32_t limit, step, var;
        bool jumps;
    } loops[] = {{5, 1, 4, true},
                 {5, 1, 5, true},
                 {5, 1, 6, false},
                 {-5, -1, -4, true},
                 {-5, -1, -5, true},
                 {-5, -1, -6, false},
                 {3, 0, 3, true},
                 {3, 0, 2, false},
                 {INT32_MAX, 1, INT32_MAX, true},
                 {INT32_MIN, -2, INT32_MIN, true}};
    for (auto &l : loops) {
        for (bool flt : {false, true}) {
            xstk_setsize(xs, 0);
            if (flt) {
                // The cell is pushed first and filled in place, keeping the order limit, step,
                // variable. The step stays an integer, so the handler gets mixed types.
                push(cell(BT_FLOAT, INIT, 0));
                dval_put_float(xstk_peek(xs, 0), (float)l.limit);
                push_int(l.step);
                push(cell(BT_FLOAT, INIT, 0));
                dval_put_float(xstk_peek(xs, 0), (float)l.var);
                // A float has 24 bits of precision, so INT32_MAX would become 2147483648 and the
                // row would no longer test its own number. The integer round has already run, and
                // the cells pushed here go with the next setsize.
                if (l.limit == INT32_MAX || l.limit == INT32_MIN) continue;
            } else {
                push_int(l.limit);
                push_int(l.step);
                push_int(l.var);
            }
            ASSERT_EQ(run({ins(OPC_JUMP, 6, REL, 0, 2), ins(OPC_PUSH, 0, IMM, BT_INTEGER, 42)}), 1);
            // The three loop cells stay in either case; the fourth is the 42 pushed when the loop
            // ends.
            EXPECT_EQ(xstk_size(xs), l.jumps ? 3 : 4)
                << l.limit << " " << l.step << " " << l.var << " " << flt;
        }
    }
    // A jump on an integer is refused by the handler.
    xstk_setsize(xs, 0);
    push_int(1);
    EXPECT_EQ(run({ins(OPC_JUMP, 1, REL, 0, 1)}), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
}

TEST_F(Fast, IncrementsAssignmentsAndPushes) {
    push_int(10);
    // The count is the amount: PINC/2 turns 10 into 12 in the frame cell and pushes nothing. The
    // steps below build on the stack this leaves.
    ASSERT_EQ(run({ins(OPC_PINC, 2, FRM, 0, 0)}), 1);
    EXPECT_EQ(ints(), (std::vector<int32_t>{12}));
    // DEC, without the P, also pushes the new value: 12 - 5 = 7 is in frm0 and again on top.
    ASSERT_EQ(run({ins(OPC_DEC, 5, FRM, 0, 0)}), 1);
    EXPECT_EQ(ints(), (std::vector<int32_t>{7, 7}));
    // ASSIGN keeps the source, PASSIGN pops it.
    push_int(99);
    ASSERT_EQ(run({ins(OPC_ASSIGN, 0, FRM, 0, 0)}), 1);
    EXPECT_EQ(ints(), (std::vector<int32_t>{99, 7, 99}));
    // The target is frm1, so the 99 on top replaces the 7 and is popped, leaving two cells.
    ASSERT_EQ(run({ins(OPC_PASSIGN, 0, FRM, 0, 1)}), 1);
    EXPECT_EQ(ints(), (std::vector<int32_t>{99, 99}));
    // A void slot takes the type of what is assigned to it.
    xstk_setsize(xs, 0);
    push(cell(BT_VOID, 0, 0));
    push_int(5);
    ASSERT_EQ(run({ins(OPC_PASSIGN, 0, FRM, 0, 0)}), 1);
    ASSERT_EQ(xstk_size(xs), 1);
    EXPECT_EQ(top_bt(), BT_INTEGER);
    EXPECT_EQ(dval_int_of(xstk_peek(xs, 0)), 5);
    // A typed slot refuses another type.
    push(cell(BT_BOOLEAN, INIT, 1));
    // The slot still holds the integer 5 from the step before, so a boolean does not fit its type.
    EXPECT_EQ(run({ins(OPC_PASSIGN, 0, FRM, 0, 0)}), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_ASSIGN_TYPE});
    // Pushes of an immediate and of a frame cell copy the value.
    xstk_setsize(xs, 0);
    push_int(3);
    // The second push reads frm0, which is still 3, and not the -8 just pushed.
    ASSERT_EQ(run({ins(OPC_PUSH, 0, IMM, BT_INTEGER, -8), ins(OPC_PUSH, 0, FRM, 0, 0)}), 1);
    EXPECT_EQ(ints(), (std::vector<int32_t>{3, -8, 3}));
    // A frame operand past the stack's top fails.
    EXPECT_EQ(run({ins(OPC_PUSH, 0, FRM, 0, 7)}), 0);
    EXPECT_FALSE(take_msgs().empty());
}

int custom_calls = 0;
// Counts the call and moves on to the next instruction without touching the stack, so a sum on the
// stack would show that the loop had added by itself.
int custom_add(XCON *x) {
    custom_calls++;
    exec_next(x);
    return 1;
}

TEST_F(Fast, InstalledHandlersAreCalled) {
    exec_handler saved = exec_get_handler(OPC_ADD);
    exec_set_handler(OPC_ADD, custom_add);
    push_int(1);
    custom_calls = 0;
    // An integer plus an immediate is a shape the loop can do in place. Had it done so, the 1
    // would have become 3.
    int r = run({ins(OPC_ADD, 0, IMM, BT_INTEGER, 1), ins(OPC_ADD, 0, IMM, BT_INTEGER, 1)});
    // The handler is put back before the checks, so that the tests that follow get the stock
    // addition.
    exec_set_handler(OPC_ADD, saved);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(custom_calls, 2);
    EXPECT_EQ(ints(), (std::vector<int32_t>{1}));  // the stock addition did not run
}

// Fused shapes (push, compare and jump; push, operator and assignment back;
// a step followed by its jump back) give what the single instructions give.
const char *kFused = R"(module fused1
file "fused1.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
var stpl string
const empty string ""
const kab string "ab"
var gs string
var ietpl integer
array iarr ietpl
var setpl string
array sarr setpl
function xorloop glob+public tspec=int_t
param n frml+val tspec=int_t
line 1
    PUSH #0
    PUSH #1
xhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @xdone
    PUSH frm0
    XOR frm1
    PASSIGN frm0
    PINC/1 frm1
    JUMP @xhead
xdone:
    FRET frm0
function countdown glob+public tspec=int_t
param n frml+val tspec=int_t
line 2
    PUSH #7
    PUSH #1
    PUSH #-1
    PUSH frm-1
chead:
    JUMP/6 @cbody
    FRET frm0
cbody:
    PUSH frm0
    MUL #3
    PASSIGN frm0
    PUSH frm0
    SUB/1 #1000
    PASSIGN frm0
    PDEC/1 frm3
    JUMP @chead
function pick glob+public tspec=int_t
param n frml+val tspec=int_t
line 3
    PUSH #5
    GTR/1 frm-1
    JUMP/1 @big
    PUSH frm-1
    NEQ #-3
    JUMP/2 @minus3
    FRET #0
big:
    FRET #1
minus3:
    FRET #2
function build glob+public tspec=str_t
param n frml+val tspec=int_t
line 5
    PUSH @empty
    PUSH #0
bhead:
    PUSH frm1
    LESS frm-1
    JUMP/2 @bdone
    PUSH @kab
    CONCAT/1 frm0
    PASSIGN frm0
    PUSH frm1
    CAST @stpl
    CONCAT/1 frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @bhead
bdone:
    FRET frm0
function globcat glob+public tspec=str_t
param s frml+val tspec=str_t
line 6
    PUSH frm-1
    PASSIGN @gs
    PUSH @kab
    CONCAT/1 @gs
    PASSIGN @gs
    PUSH @gs
    FRET stk0
function fillarr glob+public
line 7
    PUSH #10
    PUSH #0
    PASSIGN @iarr+INX
    PUSH #-20
    PUSH #1
    PASSIGN @iarr+INX
    PUSH @kab
    PUSH #0
    PASSIGN @sarr+INX
    FRET
function elt glob+public tspec=int_t
param i frml+val tspec=int_t
line 8
    PUSH frm-1
    PUSH @iarr+INX
    FRET stk0
function selt glob+public tspec=str_t
param i frml+val tspec=int_t
line 9
    PUSH frm-1
    PUSH @sarr+INX
    FRET stk0
function divzero glob+public tspec=int_t
param n frml+val tspec=int_t
line 4
    PUSH #10
    PUSH frm0
    DIV frm-1
    PASSIGN frm0
    FRET frm0
)";

// The stock PUSH handler called through another entry: the loop then runs
// every PUSH as a single instruction.
exec_handler g_stock_push = nullptr;
// g_stock_push must be set before this is installed, since it is called without a check.
int wrapped_push(XCON *x) {
    return g_stock_push(x);
}
// The same for JUMP: a step's jump back and the loop test are then single
// instructions too.
exec_handler g_stock_jump = nullptr;
int wrapped_jump(XCON *x) {
    return g_stock_jump(x);
}

// Runs whole assembled functions by name through interp_run, so that the instruction sequences are
// those of loaded object code and not built by hand.
struct Fused : ExecTest {
    int32_t mod = -1;
    void SetUp() override {
        ExecTest::SetUp();
        mod = omgr_getobjid(objset(), "fused1");
        if (mod == OBJID_BAD) mod = load("fused1", kFused);
        ASSERT_NE(mod, OBJID_BAD);
    }
    // Calls fn with one integer argument. On failure it returns false and leaves *out alone; on
    // success the result is read as an integer, so fn must return one.
    bool call(const char *fn, int n, int32_t *out) {
        idrargs *a = interp_new_args(mtx);
        interp_add_int(a, n, BT_INTEGER);
        DVAL r;
        r.tword = 0;
        if (!interp_run(mtx, objset(), mod, nullptr, fn, a, 0, &r)) return false;
        *out = dval_int_of(&r);
        return true;
    }
};

TEST_F(Fused, SameResultsAsTheSingleInstructions) {
    // countdown(n): v = 7, then for i = n down to 1: v = 1000 - 3 * v.
    auto countdown = [](int n) {
        int32_t v = 7;
        // Unsigned arithmetic wraps as the loop's integers do, where signed overflow would be
        // undefined. For n = 1 it gives 1000 - 21 = 979; by n = 25 the values have long left the
        // 32-bit range.
        for (int i = n; i >= 1; i--) v = (int32_t)(1000u - 3u * (uint32_t)v);
        return v;
    };
    // xorloop gives the XOR of 1 to n, which is n when n is divisible by 4 and 1 when the
    // remainder is 1: hence 1000 for 1000 and 1 for 1001. pick answers 1 above 5, 2 for -3 and 0
    // otherwise, so 5 and 6 test both sides of its limit.
    struct {
        const char *fn;
        int n;
        int32_t want;
    } cases[] = {
        {"xorloop", 0, 0},
        {"xorloop", 1, 1},
        {"xorloop", 1000, 1000},
        {"xorloop", 1001, 1},
        {"countdown", 0, 7},
        {"countdown", 1, countdown(1)},
        {"countdown", 25, countdown(25)},
        {"pick", 6, 1},
        {"pick", 5, 0},
        {"pick", -3, 2},
        {"pick", 4, 0},
        {"divzero", 3, 3},
        {"divzero", -10, -1},
    };
    exec_handler stock = exec_get_handler(OPC_PUSH), stock_jump = exec_get_handler(OPC_JUMP);
    g_stock_push = stock;
    g_stock_jump = stock_jump;
    // One handler is swapped at a time, which tells the shapes that start with a push from those
    // that end in a jump back.
    struct {
        exec_handler push, jump;
        const char *how;
    } variants[] = {{stock, stock_jump, " fused"},
                    {(exec_handler)wrapped_push, stock_jump, " single pushes"},
                    {stock, (exec_handler)wrapped_jump, " single jumps"}};
    for (auto &v : variants) {
        exec_set_handler(OPC_PUSH, v.push);
        exec_set_handler(OPC_JUMP, v.jump);
        for (auto &c : cases) {
            int32_t got = 0;
            EXPECT_TRUE(call(c.fn, c.n, &got)) << c.fn << " " << c.n;
            EXPECT_EQ(got, c.want) << c.fn << " " << c.n << v.how;
        }
    }
    // The stock handlers must be back before the next test, which expects fused shapes.
    exec_set_handler(OPC_PUSH, stock);
    exec_set_handler(OPC_JUMP, stock_jump);
}

// s = s .. x on a local string appends in place; on a global it does not,
// and both give the single instructions' text.
TEST_F(Fused, StringAppendsGiveTheSameText) {
    exec_handler stock = exec_get_handler(OPC_PUSH);
    g_stock_push = stock;
    // 0 returns the start string without an append; 300 rounds build 1390 characters, enough to
    // make the string grow many times.
    for (int n : {0, 1, 12, 300}) {
        std::string want;
        // Follows the order of the two appends in build: for n = 2 the text is ab0ab1.
        for (int i = 0; i < n; i++) want += "ab" + std::to_string(i);
        idrargs *a = interp_new_args(mtx);
        interp_add_int(a, n, BT_INTEGER);
        DVAL r;
        r.tword = 0;
        ASSERT_TRUE(interp_run(mtx, objset(), mod, nullptr, "build", a, 0, &r)) << n;
        EXPECT_EQ(std::string(dstr_text((const dstr *)r.ptrval)), want) << n;
    }
    idrargs *a = interp_new_args(mtx);
    interp_add_string(a, "xy");
    DVAL r;
    r.tword = 0;
    ASSERT_TRUE(interp_run(mtx, objset(), mod, nullptr, "globcat", a, 0, &r));
    // CONCAT/1 puts the global's text first, although "ab" was pushed.
    EXPECT_STREQ(dstr_text((const dstr *)r.ptrval), "xyab");
}

// An array element pushed in place gives what the handler gives, and the
// handler's messages for indexes outside the array.
TEST_F(Fused, ArrayElementPushes) {
    exec_handler stock = exec_get_handler(OPC_PUSH);
    g_stock_push = stock;
    idrargs *none = interp_new_args(mtx);
    DVAL r;
    r.tword = 0;
    // Has to run first, as elt and selt only read the arrays it fills.
    ASSERT_TRUE(interp_run(mtx, objset(), mod, nullptr, "fillarr", none, 0, &r));
    // Elements 0 and 1 are set. An index past them is reported as unset, even one as large as 1 <<
    // 30, while a negative index names no element at all.
    struct {
        int i;
        bool ok;
        int32_t want;
        int msg;
    } cases[] = {{0, true, 10, 0},
                 {1, true, -20, 0},
                 {2, false, 0, EMI_ARY_UNSET_ELEMENT},
                 {-1, false, 0, EMI_ARY_NO_ELEMENT},
                 {1 << 30, false, 0, EMI_ARY_UNSET_ELEMENT}};
    for (exec_handler h : {stock, (exec_handler)wrapped_push}) {
        exec_set_handler(OPC_PUSH, h);
        for (auto &c : cases) {
            // Drops what earlier calls left, so that the list below belongs to this index.
            take_msgs();
            int32_t got = 0;
            EXPECT_EQ(call("elt", c.i, &got), c.ok) << c.i;
            std::vector<int> ids = take_msgs();
            if (c.ok) {
                EXPECT_EQ(got, c.want) << c.i;
            } else {
                ASSERT_FALSE(ids.empty()) << c.i;
                // Messages come off top first, so the last one in the list was reported first: the
                // cause, under any reports added while the call was given up.
                EXPECT_EQ(ids.back(), c.msg) << c.i;
            }
        }
        // A string element takes the handler's copy.
        idrargs *a = interp_new_args(mtx);
        interp_add_int(a, 0, BT_INTEGER);
        ASSERT_TRUE(interp_run(mtx, objset(), mod, nullptr, "selt", a, 0, &r));
        EXPECT_STREQ(dstr_text((const dstr *)r.ptrval), "ab");
    }
    exec_set_handler(OPC_PUSH, stock);
}

TEST_F(Fused, DivisionByZeroStillFailsWithItsMessage) {
    int32_t got = 0;
    // The division sits between a push and an assignment back to the same cell, a shape that can
    // be fused, so the zero divisor must be noticed there as well.
    EXPECT_FALSE(call("divzero", 0, &got));
    std::vector<int> ids = take_msgs();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), EMI_XO_DIVZERO);
}

}  // namespace
