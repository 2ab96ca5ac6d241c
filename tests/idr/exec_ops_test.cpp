// Instruction handlers: stack, arithmetic, comparison, assignment, cast,
// string, binary, array, table, composite and jump instructions, run one
// instruction at a time over a stack whose cells 0.. are the frame's variables.
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <string>

#include "bnry.h"
#include "cpst.h"
#include "dary.h"
#include "dstr.h"
#include "dutl.h"
#include "exec_fixture.h"
#include "inst.h"
#include "tabl.h"
#include "tinst.h"
#include "trace.h"

using namespace exectest;

namespace {

// Cells of module iops1's DVAL segment, in the order of their statements.
const char *kOps1 = R"(module iops1
file "iops1.ids"
const sconst string "hello"
const s2 string "world"
composite pair 2
const - string "aa"
const - string "bb"
var tint integer
var tstr string
var tgen generic
const n3 integer 3
var tflt float
function f glob+public
line 1
    FRET
)";

// Cell offsets in the data segment of iops1. The composite takes two cells before its members, 2
// for its head and 3 for its size cell, so "aa" lands in 4 and tint in 6. A statement added to
// kOps1 moves the offsets of those after it, and these numbers must follow.
enum {
    C_SCONST = 0,
    C_S2 = 1,
    C_PAIR = 2,
    C_M1 = 4,
    C_M2 = 5,
    C_TINT = 6,
    C_TSTR = 7,
    C_TGEN = 8,
    C_N3 = 9,
    C_TFLT = 10
};
// Segment number in the upper 16 bits, cell offset in the lower 16, so i must be from 0 to 65535.
// seg(C_M1) is OSID_DVAL << 16 | 4.
int32_t seg(int i) {
    return (OSID_DVAL << 16) | i;
}

// Operand modes as they stand in the instruction's mode byte. IMM takes the operand as the value
// itself, STK as a depth below the top, FRM as a cell counted from the frame, REL as a distance
// for jumps, SEG as a segment address. Tests OR AMM_INX into a mode when an index or key lies on
// the stack.
enum { IMM = 0x10, STK = 0x20, FRM = 0x30, REL = 0x40, SEG = 0x50 };

// Fixture that acts as a one-instruction machine: a test pushes cells, calls run(), then looks at
// the stack, the pc and the messages. Because the frame starts at cell 0, at(k) and the operand
// FRM k mean the same cell.
struct Ops : ExecTest {
    int32_t mod = -1;
    // Sixteen slots leave room on both sides of a jump placed in the middle, so forward and
    // backward targets stay inside the array.
    INST code[16];
    // Unset cells that serve as type templates: arr() and tab() take the element, key or value
    // type from them.
    DVAL tpl_int, tpl_str;
    void SetUp() override {
        ExecTest::SetUp();
        // A module already in the object set is used again; it is loaded when the lookup answers
        // OBJID_BAD.
        mod = omgr_getobjid(objset(), "iops1");
        if (mod == OBJID_BAD) mod = load("iops1", kOps1);
        ASSERT_NE(mod, OBJID_BAD);
        context(mod);
        ASSERT_NE(xc, nullptr);
        xc->frame = (OSID_DVAL << 16);  // frm<k> is stack cell k
        // run() fetches handlers by opcode, so the table has to be set up before the first
        // instruction.
        exec_init_optab();
        tpl_int = cell(BT_INTEGER, 0, 0);
        tpl_str = cell(BT_STRING, 0, 0);
        memset(code, 0, sizeof code);
    }
    void TearDown() override {
        // Pointers are purged first, while the stack they refer to is still there; the base class
        // tears down after that.
        exec_purge_ptrs(xs, 0);
        ExecTest::TearDown();
    }
    // Runs one instruction placed at code[at]; 1/0 as the handler answers.
    int run(int opc, int count, int mode, int type, int32_t operand, int at = 0) {
        // Packs the instruction word: opcode in bits 24-31, count in 16-23, mode in 8-15, type in
        // 0-7. Nothing is masked, so a count above 255 would spill into the opcode. Count 3 with
        // mode FRM and type 0 gives 0x033000 below the opcode.
        code[at].word =
            ((uint32_t)opc << 24) | ((uint32_t)count << 16) | ((uint32_t)mode << 8) | (uint32_t)type;
        code[at].operand = operand;
        // The pc points at the instruction itself when the handler starts, and the handler moves
        // it on. After a plain instruction in slot 0 it is code + 1.
        xc->pc = &code[at];
        dval_reset_tmp();
        exec_handler h = exec_get_handler(opc);
        EXPECT_NE(h, nullptr) << inst_opcode_name(opc);
        int r = h(xc);
        // The pc is checked after success alone; a failed instruction makes no promise here about
        // where it leaves the pc.
        if (r) {
            EXPECT_TRUE(xc->pc >= code && xc->pc < code + 16);
        }
        return r;
    }
    int size() { return xstk_size(xs); }
    // Counts from the bottom, while top() counts from the top: in a stack of 3 cells, at(0) and
    // top(2) are the same cell.
    DVAL *at(int i) { return xstk_cell(xs, OSID_DVAL << 16, i); }
    DVAL *top(int depth = 0) { return xstk_peek(xs, depth); }
    int32_t topint(int depth = 0) { return dval_int_of(top(depth)); }
    // Makes a set string cell with a body of its own in the fixture's context mtx. Strings pushed
    // by instructions belong to exec_get_mtx(xc) instead, and tests use that difference to tell
    // copies apart.
    DVAL str(const char *s) {
        DVAL c = cell(BT_STRING, INIT | ABSP, 0, mtx);
        c.ptrval = dstr_create(mtx, s, 0);
        return c;
    }
    // Reads the text by its stored length rather than up to a zero byte. An unset string gives
    // "<unset>", so a test that compares it with real text fails instead of reading a null body.
    std::string text(const DVAL *c) {
        EXPECT_EQ(dval_bt_of(c), BT_STRING);
        if (!dval_is_init(c) || c->ptrval == nullptr) return "<unset>";
        return std::string(dstr_text((const dstr *)c->ptrval), (size_t)dstr_length((const dstr *)c->ptrval));
    }
    // cell() takes its value as an integer, so the float is written afterwards with dval_put_float
    // and not converted on the way.
    DVAL flt(float f) {
        DVAL c = cell(BT_FLOAT, INIT, 0);
        dval_put_float(&c, f);
        return c;
    }
    // The result has a body that knows the element type but carries no INIT flag, so it counts as
    // an unset array. Tests that need a set one call dary_init or insert an element.
    DVAL arr(const DVAL *tpl) {
        DVAL c = cell(BT_ARRAY, ABSP, 0, mtx);
        c.ptrval = dutl_template(tpl, nullptr);
        return c;
    }
    // Like arr(), an unset table that already knows its key and value types; tabl_init or a first
    // assignment makes it a set one.
    DVAL tab(const DVAL *k, const DVAL *v) {
        DVAL c = cell(BT_TABLE, ABSP, 0, mtx);
        c.ptrval = dutl_template(k, v);
        return c;
    }
    // A set array of strings.
    DVAL strs(std::initializer_list<const char *> items) {
        DVAL a = arr(&tpl_str);
        // Inserting at index dary_size appends. The item's string is freed right after the insert,
        // which works because the array holds its own copy.
        for (const char *s : items) {
            DVAL e = str(s);
            EXPECT_TRUE(dary_insert(&a, dary_size(&a), &e));
            dutl_free(&e);
        }
        // With an empty list the loop inserts nothing and the array would stay unset. This makes
        // strs({}) a set array of size 0, which join treats differently from an unset one.
        if (!dval_is_init(&a)) dary_init(&a, 0);
        return a;
    }
    DVAL ints(std::initializer_list<int32_t> items) {
        DVAL a = arr(&tpl_int);
        // Set up front, so ints({}) is also a set, empty array. The items need no freeing, since
        // an integer has no body.
        dary_init(&a, 0);
        for (int32_t v : items) {
            DVAL e = cell(BT_INTEGER, INIT, v);
            EXPECT_TRUE(dary_insert(&a, dary_size(&a), &e));
        }
        return a;
    }
    // The module's own cell, for checking that a pushed constant is a copy and that changing the
    // copy leaves the module alone.
    DVAL *modcell(int i) { return (DVAL *)omgr_getitem(objset(), mod, seg(i)); }
};

// ---- stack instructions ----

TEST_F(Ops, PopDropsCountPlusOne) {
    // Count 0 drops one cell (5 to 4) and count 2 drops three (4 to 1). Count 1 then asks for two
    // cells where one is left, which fails with an underflow message.
    for (int i = 0; i < 5; i++) push_int(i);
    ASSERT_TRUE(run(OPC_POP, 0, 0, 0, 0));
    EXPECT_EQ(size(), 4);
    ASSERT_TRUE(run(OPC_POP, 2, 0, 0, 0));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(xc->pc, code + 1);
    EXPECT_FALSE(run(OPC_POP, 1, 0, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNDERFLOW});
}

TEST_F(Ops, PushCopiesAndRefusesUnset) {
    push(str("abc"));
    push(cell(BT_STRING, 0, 0, mtx));  // an unset string variable
    ASSERT_TRUE(run(OPC_PUSH, 0, FRM, 0, 0));
    EXPECT_EQ(text(top()), "abc");
    // Equal text at a different address proves that PUSH copied the body; the copy belongs to the
    // execution context, not to mtx.
    EXPECT_NE(top()->ptrval, at(0)->ptrval);
    EXPECT_EQ(top()->utlval, exec_get_mtx(xc));
    EXPECT_FALSE(run(OPC_PUSH, 0, FRM, 0, 1));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
}

TEST_F(Ops, ScalarsThroughPointersAndFrames) {
    // Values through the test: cell 0 holds 4 and cell 1 points to it. PUSH gives 4, ADD makes 8
    // on top, PINC raises cell 0 to 6, and PASSIGN stores the 8 in cell 0 and pops it, leaving two
    // cells.
    push_int(4);
    ASSERT_TRUE(run(OPC_APUSH, 0, FRM, 0, 0));  // cell 1: a pointer to cell 0
    ASSERT_TRUE(run(OPC_PUSH, 0, FRM, 0, 1));   // through the pointer
    EXPECT_EQ(dval_bt_of(top()), BT_INTEGER);
    EXPECT_EQ(topint(), 4);
    ASSERT_TRUE(run(OPC_ADD, 0, FRM, 0, 1));
    EXPECT_EQ(topint(), 8);
    ASSERT_TRUE(run(OPC_PINC, 2, FRM, 0, 1));  // in place through the pointer
    EXPECT_EQ(dval_int_of(at(0)), 6);
    ASSERT_TRUE(run(OPC_PASSIGN, 0, FRM, 0, 1));  // assigns through the pointer
    EXPECT_EQ(dval_int_of(at(0)), 8);
    EXPECT_EQ(size(), 2);
    // Compares 8 with the 8 behind the pointer, so LESS gives 0. The result replaces the pushed
    // value in cell 2, which is why the unset integer pushed next is cell 3.
    ASSERT_TRUE(run(OPC_PUSH, 0, FRM, 0, 0));
    ASSERT_TRUE(run(OPC_LESS, 0, FRM, 0, 1));
    EXPECT_EQ(topint(), 0);
    push(cell(BT_INTEGER, 0, 0));
    EXPECT_FALSE(run(OPC_PUSH, 0, FRM, 0, 3));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
}

TEST_F(Ops, InitOfUnsetIsFalseWithoutMessage) {
    push(cell(BT_STRING, 0, 0, mtx));
    push(str("x"));
    // INIT is the way to ask about a value that PUSH would refuse. It pushes a boolean above the
    // operand, so the two variables keep their cells.
    ASSERT_TRUE(run(OPC_INIT, 0, FRM, 0, 0));
    EXPECT_EQ(dval_bt_of(top()), BT_BOOLEAN);
    EXPECT_EQ(topint(), 0);
    ASSERT_TRUE(run(OPC_INIT, 0, FRM, 0, 1));
    EXPECT_EQ(topint(), 1);
    EXPECT_TRUE(take_msgs().empty());
}

TEST_F(Ops, IpushPointsToBodiesAndCopiesScalars) {
    push(str("abc"));
    push_int(42);
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 0));
    DVAL *p = top();
    EXPECT_EQ(dval_gbt_of(p), BT_POINTER);
    // A relative pointer counts from its own cell, so its meaning depends on where it lies. Cell 2
    // plus -2 is cell 0, and exec_deref does that sum.
    EXPECT_TRUE(dval_is_relp(p));
    EXPECT_EQ(p->ival, -2);  // cell 0 from cell 2
    EXPECT_EQ(exec_deref(xc, p), at(0));
    // A scalar has no body to point at, so IPUSH pushes the value itself.
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 1));
    EXPECT_EQ(dval_bt_of(top()), BT_INTEGER);
    EXPECT_EQ(topint(), 42);
    // Module data gives a module-data pointer.
    ASSERT_TRUE(run(OPC_IPUSH, 0, SEG, 0, seg(C_SCONST)));
    // A pointer into module data holds no address: utlval names the module and ival the segment
    // and offset, to be looked up when it is followed.
    EXPECT_TRUE(dval_is_sinx(top()));
    EXPECT_EQ(top()->utlval, mod);
    EXPECT_EQ(top()->ival, seg(C_SCONST));
    // PPUSH wants a set value; IPUSH takes an unset one.
    push(cell(BT_STRING, 0, 0, mtx));
    int u = size() - 1;
    EXPECT_FALSE(run(OPC_PPUSH, 0, FRM, 0, u));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
    EXPECT_TRUE(run(OPC_IPUSH, 0, FRM, 0, u));
}

TEST_F(Ops, IpushOfPoppedTopPutsTheValueBack) {
    // The operand is the top cell, which the instruction pops. A pointer to it would refer to a
    // cell that is gone, so the value goes back with the same body and the size stays 1.
    push(str("abc"));
    void *body = top()->ptrval;
    ASSERT_TRUE(run(OPC_IPUSH, 0, STK, 0, 0));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(dval_bt_of(top()), BT_STRING);
    EXPECT_EQ(top()->ptrval, body);
}

TEST_F(Ops, SpushPushesVoidCells) {
    // The operand is the number of cells. They have no type, flags or context until something is
    // assigned to them, as VoidSlotsTakeTheAssignedType shows.
    ASSERT_TRUE(run(OPC_SPUSH, 0, IMM, 0, 3));
    ASSERT_EQ(size(), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dval_gbt_of(at(i)), BT_VOID);
        EXPECT_EQ(dval_flags_of(at(i)), 0);
        EXPECT_EQ(at(i)->utlval, MTXID_BAD);
    }
    // 70000 cells are more than a 16-bit offset can address, and the push fails with a message.
    EXPECT_FALSE(run(OPC_SPUSH, 0, IMM, 0, 70000));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_OSEG_TOO_LARGE});
}

TEST_F(Ops, ApushTracksOnlyForRpush) {
    DVAL a = ints({10, 20, 30});
    push(a);
    // The number of tracked pointers before the test pushes one. APUSH must leave it as it is,
    // RPUSH must add one, and popping the RPUSH result must take that one away again.
    int before = exec_tracked_count();
    push_int(1);
    // With AMM_INX the index 1 is popped and the element's address pushed in its place, so the
    // stack holds the array and one pointer.
    ASSERT_TRUE(run(OPC_APUSH, 0, FRM | AMM_INX, 0, 0));
    EXPECT_EQ(size(), 2);
    EXPECT_TRUE(dval_is_absp(top()));
    EXPECT_EQ(top()->ptrval, dary_elmt(at(0), 1, 0));
    EXPECT_EQ(exec_tracked_count(), before);
    push_int(2);
    ASSERT_TRUE(run(OPC_RPUSH, 0, FRM | AMM_INX, 0, 0));
    EXPECT_EQ(top()->ptrval, dary_elmt(at(0), 2, 0));
    EXPECT_EQ(exec_tracked_count(), before + 1);
    exec_popn(xs, 1);
    EXPECT_EQ(exec_tracked_count(), before);
    // No pointer to an immediate.
    EXPECT_FALSE(run(OPC_APUSH, 0, IMM, 0, 5));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
}

TEST_F(Ops, FpushGivesEachCallItsOwnStrings) {
    // Count 1 pushes two neighbouring module cells, starting at the operand: "hello" and "world".
    ASSERT_TRUE(run(OPC_FPUSH, 1, SEG, 0, seg(C_SCONST)));
    ASSERT_EQ(size(), 2);
    EXPECT_EQ(text(at(0)), "hello");
    EXPECT_EQ(text(at(1)), "world");
    EXPECT_NE(at(0)->ptrval, modcell(C_SCONST)->ptrval);
    EXPECT_EQ(at(0)->utlval, exec_get_mtx(xc));
    // Changes the pushed copy in place. The module's constant must still read "hello", or one call
    // could alter the constants of the next.
    dstr_set(at(0)->utlval, (dstr *)at(0)->ptrval, "HELLO", 0);
    EXPECT_EQ(text(modcell(C_SCONST)), "hello");
    // LPUSH takes the count from the stack.
    push_int(2);
    // LPUSH pops the 2 and pushes cells 1 and 2 of the module, so the stack goes from 3 cells to
    // 4. Cell 2 of the module is the head of the composite.
    ASSERT_TRUE(run(OPC_LPUSH, 0, SEG, 0, seg(C_S2)));
    EXPECT_EQ(size(), 4);
    EXPECT_EQ(text(at(2)), "world");
    EXPECT_EQ(dval_gbt_of(at(3)), BT_COMP);
    // More cells than the module has.
    push_int(1000);
    EXPECT_FALSE(run(OPC_LPUSH, 0, SEG, 0, seg(C_S2)));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
}

TEST_F(Ops, CpushLaysACompositeOnTheStack) {
    // Four cells for a composite of two: the head, the size cell and the members. The head is a
    // relative pointer of 1, to the size cell just above it, and the size 3 counts the size cell
    // along with the two members.
    ASSERT_TRUE(run(OPC_CPUSH, 0, SEG, 0, seg(C_PAIR)));
    ASSERT_EQ(size(), 4);
    EXPECT_EQ(dval_gbt_of(at(0)), BT_COMP);
    EXPECT_TRUE(dval_is_relp(at(0)));
    EXPECT_EQ(at(0)->ival, 1);
    EXPECT_EQ(dval_int_of(at(1)), 3);
    EXPECT_EQ(text(at(2)), "aa");
    EXPECT_EQ(text(at(3)), "bb");
    EXPECT_NE(at(2)->ptrval, modcell(C_M1)->ptrval);
    // Popping frees each member's body once (the sanitizer sees a double free).
    MTXID m = exec_get_mtx(xc);
    // Two blocks fewer after the pop, one for each member string. The head and the size cell own
    // nothing; if the head freed the members as well, their bodies would be freed twice.
    unsigned blocks = mtx_block_count(m);
    exec_popn(xs, 4);
    EXPECT_EQ(mtx_block_count(m), blocks - 2);
}

// ---- arithmetic ----

struct IntCase {
    // left is the value on top of the stack and right the operand. Count 0 computes left op right,
    // count 1 right op left, so SUB of 10 and 3 gives 7 or -7. msg 0 means success; otherwise want
    // is not looked at.
    int opc, count;
    int32_t left, right, want;
    int msg;
};

TEST_F(Ops, IntegerArithmeticTable) {
    // Sums and products wrap to 32 bits: 65536 * 65536 is 2^32 and gives 0. Division cuts toward
    // zero and the remainder takes the dividend's sign, so -7 by 2 gives -3 and -1. A zero divisor
    // is found after the sides are exchanged, hence the reversed 5 / 0. INT32_MIN / -1 would be
    // 2^31, which does not fit, and has its own message.
    const IntCase cases[] = {
        {OPC_ADD, 0, 2147483647, 1, INT32_MIN, 0},
        {OPC_ADD, 1, 5, 3, 8, 0},
        {OPC_SUB, 0, 10, 3, 7, 0},
        {OPC_SUB, 1, 10, 3, -7, 0},
        {OPC_MUL, 0, 65536, 65536, 0, 0},
        {OPC_MUL, 0, -6, 7, -42, 0},
        {OPC_DIV, 0, -7, 2, -3, 0},
        {OPC_MOD, 0, -7, 2, -1, 0},
        {OPC_DIV, 1, 2, 7, 3, 0},
        {OPC_MOD, 1, 2, 7, 1, 0},
        {OPC_DIV, 0, 5, 0, 0, EMI_XO_DIVZERO},
        {OPC_MOD, 0, 5, 0, 0, EMI_XO_DIVZERO},
        {OPC_DIV, 1, 0, 5, 0, EMI_XO_DIVZERO},
        {OPC_DIV, 0, INT32_MIN, -1, 0, EMI_XO_DIVOVF},
        {OPC_MOD, 0, INT32_MIN, -1, 0, EMI_XO_DIVOVF},
        {OPC_AND, 0, 0xC, 0xA, 0x8, 0},
        {OPC_OR, 0, 0xC, 0xA, 0xE, 0},
        {OPC_XOR, 0, 0xC, 0xA, 0x6, 0},
    };
    // The right operand as an immediate, and as a stack cell (the decoder's way).
    for (int viastack = 0; viastack < 2; viastack++)
        for (const IntCase &c : cases) {
            // The size is given as a segment address, so the segment number with offset 0 means an
            // empty stack. A failed case leaves its operands behind, and this clears them.
            xstk_setsize(xs, OSID_DVAL << 16);
            // The right operand is pushed first, so it lies at depth 1 under the left one, where
            // the operand STK 1 finds it.
            if (viastack) push_int(c.right);
            push_int(c.left);
            int ok =
                viastack ? run(c.opc, c.count, STK, 0, 1) : run(c.opc, c.count, IMM, BT_INTEGER, c.right);
            SCOPED_TRACE(std::string(inst_opcode_name(c.opc)) + " " + std::to_string(c.left) + " " +
                         std::to_string(c.right) + (viastack ? " stk" : " imm"));
            if (c.msg) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(take_msgs(), std::vector<int>{c.msg});
            } else {
                ASSERT_TRUE(ok);
                // The result replaces the top. An operand at depth 1 is read but not popped, so
                // the stack route leaves one cell more.
                EXPECT_EQ(size(), 1 + viastack);
                EXPECT_EQ(dval_bt_of(top()), BT_INTEGER);
                EXPECT_TRUE(dval_is_init(top()));
                EXPECT_EQ(topint(), c.want);
            }
        }
}

TEST_F(Ops, NpaddKeepsTheLeftOperand) {
    // ADD would overwrite the 5; NPADD pushes the sum 8 above it.
    push_int(5);
    ASSERT_TRUE(run(OPC_NPADD, 0, IMM, BT_INTEGER, 3));
    ASSERT_EQ(size(), 2);
    EXPECT_EQ(topint(), 8);
    EXPECT_EQ(topint(1), 5);
}

TEST_F(Ops, FloatArithmetic) {
    // Cells 0 to 2 hold 1.0, 0.0 and 1.0. Dividing the top by cell 1 gives infinity and no
    // message, unlike an integer divided by zero.
    push(flt(1.0f));
    push(flt(0.0f));
    push(flt(1.0f));
    ASSERT_TRUE(run(OPC_DIV, 0, FRM, 0, 1));
    EXPECT_EQ(dval_float_of(top()), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(take_msgs().empty());
    push(flt(0.1f));
    ASSERT_TRUE(run(OPC_ADD, 0, FRM, 0, 0));  // 0.1 + 1.0, rounded once
    // The expected value adds in double and rounds to float once, and the test compares it
    // exactly. Rounding at another point could change the last bit.
    EXPECT_EQ(dval_float_of(top()), (float)(0.1f + 1.0));
    push(flt(1.0f));
    ASSERT_TRUE(run(OPC_SUB, 1, FRM, 0, 1));  // 0.0 - 1.0
    EXPECT_EQ(dval_float_of(top()), -1.0f);
    // Mixed types and MOD of floats are refused.
    EXPECT_FALSE(run(OPC_MOD, 0, FRM, 0, 0));
    push_int(1);
    EXPECT_FALSE(run(OPC_ADD, 0, FRM, 0, 0));
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_XO_OPERAND, EMI_XO_OPERAND}));
}

TEST_F(Ops, IncrementsActInPlace) {
    push_int(4);
    push(flt(2.5f));
    // INC and DEC change the variable and push its new value; PINC and PDEC change it and push
    // nothing. The count is the step: 4 + 3 is 7, then 10 after PINC, and 8 after PDEC by 2.
    ASSERT_TRUE(run(OPC_INC, 3, FRM, 0, 0));
    EXPECT_EQ(dval_int_of(at(0)), 7);
    EXPECT_EQ(topint(), 7);
    EXPECT_EQ(size(), 3);
    ASSERT_TRUE(run(OPC_PINC, 3, FRM, 0, 0));
    EXPECT_EQ(dval_int_of(at(0)), 10);
    EXPECT_EQ(size(), 3);
    ASSERT_TRUE(run(OPC_DEC, 1, FRM, 0, 1));
    EXPECT_EQ(dval_float_of(at(1)), 1.5f);
    EXPECT_EQ(dval_float_of(top()), 1.5f);
    ASSERT_TRUE(run(OPC_PDEC, 2, FRM, 0, 0));
    EXPECT_EQ(dval_int_of(at(0)), 8);
    // A stack operand below the top is changed in its own cell.
    ASSERT_EQ(size(), 4);
    // Depth 1 is cell 2, the 7 that INC pushed. It becomes 8 in place and the top is untouched.
    ASSERT_TRUE(run(OPC_PINC, 1, STK, 0, 1));
    EXPECT_EQ(dval_int_of(at(2)), 8);
    EXPECT_EQ(size(), 4);
}

TEST_F(Ops, NegateAndComplementLeaveTheOperand) {
    push_int(5);
    // The result goes on top as a new cell and the variable keeps its 5, so the complement that
    // follows still works on 5.
    ASSERT_TRUE(run(OPC_NEGATE, 0, FRM, 0, 0));
    EXPECT_EQ(topint(), -5);
    EXPECT_EQ(dval_int_of(at(0)), 5);
    ASSERT_TRUE(run(OPC_CMPL, 0, FRM, 0, 0));
    EXPECT_EQ(topint(), ~5);
    push_int(INT32_MIN);
    // 2^31 has no 32-bit form, so negating INT32_MIN wraps back to the same value. No message is
    // expected.
    ASSERT_TRUE(run(OPC_NEGATE, 0, STK, 0, 0));
    EXPECT_EQ(topint(), INT32_MIN);
}

TEST_F(Ops, FloatFunctions) {
    // The count byte selects the function. These inputs have exact results, which allows a plain
    // equality check.
    struct {
        int sel;
        float x, want;
    } cases[] = {{METH::float_tan, 0.0f, 0.0f},
                 {METH::float_abs, -2.5f, 2.5f},
                 {METH::float_sqrt, 4.0f, 2.0f},
                 {METH::float_exp, 0.0f, 1.0f},
                 {METH::float_sin, 0.0f, 0.0f}};
    for (auto &c : cases) {
        push(flt(c.x));
        ASSERT_TRUE(run(OPC_FLOAT, c.sel, STK, 0, 0));
        EXPECT_EQ(dval_float_of(top()), c.want) << c.sel;
        exec_popn(xs, 1);
    }
    // The root of a negative number is NaN and the instruction succeeds without a message. Failure
    // is kept for an unknown function number or an operand that is not a float.
    push(flt(-1.0f));
    ASSERT_TRUE(run(OPC_FLOAT, METH::float_sqrt, STK, 0, 0));
    EXPECT_TRUE(std::isnan(dval_float_of(top())));
    EXPECT_TRUE(take_msgs().empty());
    EXPECT_FALSE(run(OPC_FLOAT, 50, STK, 0, 0));  // no float method
    push_int(1);
    EXPECT_FALSE(run(OPC_FLOAT, METH::float_sin, STK, 0, 0));
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_XO_OPERAND, EMI_XO_OPERAND}));
}

// ---- comparisons ----

TEST_F(Ops, ComparisonTable) {
    // l is on top and r is the operand, as in IntCase. With count 1 and the sides exchanged, LESS
    // of 1 and 2 asks whether 2 < 1 and gives 0.
    struct {
        int opc, count;
        int32_t l, r;
        int want;
    } cases[] = {
        {OPC_LESS, 0, 1, 2, 1}, {OPC_LESS, 0, 2, 2, 0},  {OPC_LESS, 1, 1, 2, 0},  {OPC_GTR, 0, 3, 2, 1},
        {OPC_GTR, 1, 3, 2, 0},  {OPC_LEQ, 0, 2, 2, 1},   {OPC_LEQ, 0, 3, 2, 0},   {OPC_GEQ, 0, 2, 2, 1},
        {OPC_GEQ, 1, 3, 2, 0},  {OPC_EQUAL, 0, 7, 7, 1}, {OPC_EQUAL, 0, 7, 8, 0}, {OPC_NEQ, 0, 7, 8, 1},
        {OPC_NEQ, 0, 7, 7, 0},
    };
    for (int viastack = 0; viastack < 2; viastack++)
        for (auto &c : cases) {
            xstk_setsize(xs, OSID_DVAL << 16);
            if (viastack) push_int(c.r);
            push_int(c.l);
            ASSERT_TRUE(viastack ? run(c.opc, c.count, STK, 0, 1)
                                 : run(c.opc, c.count, IMM, BT_INTEGER, c.r));
            EXPECT_EQ(size(), 1 + viastack);
            EXPECT_EQ(dval_bt_of(top()), BT_BOOLEAN);
            EXPECT_EQ(topint(), c.want) << inst_opcode_name(c.opc) << " " << c.l << " " << c.r << " /"
                                        << c.count << (viastack ? " stk" : " imm");
        }
}

TEST_F(Ops, ComparisonsOfUnsetValuesAndTables) {
    // Cells 0 and 1 are unset integers, cell 2 is 3, and cells 3 and 4 are set, empty tables. The
    // cases name their operands by these numbers.
    push(cell(BT_INTEGER, 0, 0));  // unset
    push(cell(BT_INTEGER, 0, 0));  // unset
    push_int(3);
    DVAL t1 = tab(&tpl_int, &tpl_int), t2 = tab(&tpl_int, &tpl_int);
    tabl_init(&t1);
    tabl_init(&t2);
    push(t1);
    push(t2);
    // Two unset values are equal, and an unset one differs from a set one, but no order holds
    // between them: LESS and GEQ both give 0. Tables do not compare as equal even with themselves,
    // so EQUAL of cell 3 with cell 3 is 0 and NEQ of two empty tables is 1.
    struct {
        int opc, left, right, want;
    } cases[] = {
        {OPC_EQUAL, 0, 1, 1}, {OPC_NEQ, 2, 0, 1}, {OPC_LESS, 2, 0, 0},  {OPC_GEQ, 2, 0, 0},
        {OPC_LEQ, 3, 4, 0},   {OPC_NEQ, 3, 4, 1}, {OPC_EQUAL, 3, 3, 0},
    };
    for (auto &c : cases) {
        // IPUSH brings the left side up because PUSH would refuse an unset value. The result is
        // popped after each case, so the cell numbers stay valid.
        ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, c.left));
        ASSERT_TRUE(run(c.opc, 0, FRM, 0, c.right)) << emi_top(0);
        EXPECT_EQ(topint(), c.want) << inst_opcode_name(c.opc) << " " << c.left << " " << c.right;
        exec_popn(xs, 1);
    }
    EXPECT_TRUE(take_msgs().empty());
}

TEST_F(Ops, ComparisonOfStringsFreesComputedValues) {
    push(str("abc"));
    MTXID m = exec_get_mtx(xc);
    unsigned blocks = mtx_block_count(m);
    // Two computed copies are compared with each other. EQUAL must free both bodies, which the
    // unchanged block count shows.
    ASSERT_TRUE(run(OPC_PUSH, 0, FRM, 0, 0));
    ASSERT_TRUE(run(OPC_PUSH, 0, FRM, 0, 0));
    ASSERT_TRUE(run(OPC_EQUAL, 0, STK, 0, 0));
    EXPECT_EQ(topint(), 1);
    EXPECT_EQ(mtx_block_count(m), blocks);
    push_int(1);
    EXPECT_FALSE(run(OPC_EQUAL, 0, FRM, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
}

TEST_F(Ops, NotNegatesBooleans) {
    push_int(0, BT_BOOLEAN);
    ASSERT_TRUE(run(OPC_NOT, 0, STK, 0, 0));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(topint(), 1);
    // An immediate has no cell to replace, so the result is pushed, while NOT on the stack top
    // above kept the size at 1.
    ASSERT_TRUE(run(OPC_NOT, 0, IMM, BT_BOOLEAN, 1));
    EXPECT_EQ(topint(), 0);
    EXPECT_FALSE(run(OPC_NOT, 0, IMM, BT_INTEGER, 1));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
}

// ---- assignment and casts ----

TEST_F(Ops, PassignMovesAndAssignCopies) {
    push(cell(BT_STRING, 0, 0, mtx));  // variable
    push(str("fresh"));
    void *body = top()->ptrval;
    // PASSIGN pops its value, so it can hand the body to the variable: the address stays the same.
    // ASSIGN leaves the value on the stack, so the variable must get a copy, or two cells would
    // own one body.
    ASSERT_TRUE(run(OPC_PASSIGN, 0, FRM, 0, 0));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(at(0)->ptrval, body);
    EXPECT_EQ(text(at(0)), "fresh");
    push(str("again"));
    ASSERT_TRUE(run(OPC_ASSIGN, 0, FRM, 0, 0));
    EXPECT_EQ(size(), 2);
    EXPECT_EQ(text(at(0)), "again");
    EXPECT_EQ(text(top()), "again");
    EXPECT_NE(at(0)->ptrval, top()->ptrval);
}

TEST_F(Ops, AssignTypesAndSelfAssignment) {
    push(cell(BT_GENERIC, 0, 0, mtx));  // generic variable
    push(cell(BT_STRING, 0, 0, mtx));   // string variable
    push(str("self"));                  // cell 2
    push_int(9);
    // A generic variable takes the type of what it is given and stays generic: its base type is
    // now integer and the generic mark is kept.
    ASSERT_TRUE(run(OPC_PASSIGN, 0, FRM, 0, 0));
    EXPECT_TRUE(dval_is_generic(at(0)));
    EXPECT_EQ(dval_gbt_of(at(0)), BT_INTEGER);
    EXPECT_EQ(dval_int_of(at(0)), 9);
    push_int(9);
    // A string variable refuses an integer. The refused value stays on the stack, so it is popped
    // before the cell numbers are used again.
    EXPECT_FALSE(run(OPC_ASSIGN, 0, FRM, 0, 1));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_ASSIGN_TYPE});
    exec_popn(xs, 1);
    void *body = at(2)->ptrval;
    // Assigns cell 2 to itself through a pointer. Freeing the old value before reading the new one
    // would destroy the text; the body must stay the same one.
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 2));
    ASSERT_TRUE(run(OPC_PASSIGN, 0, FRM, 0, 2));
    EXPECT_EQ(at(2)->ptrval, body);
    EXPECT_EQ(text(at(2)), "self");
    EXPECT_EQ(size(), 3);
}

TEST_F(Ops, VoidSlotsTakeTheAssignedType) {
    ASSERT_TRUE(run(OPC_SPUSH, 0, IMM, 0, 2));
    push(str("moved"));
    void *body = top()->ptrval;
    // A void slot has no type to check against, so it takes the value's type. After that it
    // behaves like a typed variable and refuses the integer below.
    ASSERT_TRUE(run(OPC_PASSIGN, 0, FRM, 0, 0));
    EXPECT_EQ(text(at(0)), "moved");
    EXPECT_EQ(at(0)->ptrval, body);
    push(str("copied"));
    ASSERT_TRUE(run(OPC_ASSIGN, 0, FRM, 0, 1));
    EXPECT_EQ(text(at(1)), "copied");
    EXPECT_NE(at(1)->ptrval, top()->ptrval);
    exec_popn(xs, 1);
    // Once typed, the slot keeps its type.
    push_int(1);
    EXPECT_FALSE(run(OPC_ASSIGN, 0, FRM, 0, 1));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_ASSIGN_TYPE});
}

TEST_F(Ops, AssignIntoTableValueCreatesIt) {
    // The table starts unset. The assignment pops the key and the value, makes the table a set one
    // and creates the entry for "key".
    DVAL t = tab(&tpl_str, &tpl_int);
    push(t);
    push_int(5);       // value
    push(str("key"));  // key on top
    ASSERT_TRUE(run(OPC_PASSIGN, 0, FRM | AMM_INX, 0, 0));
    EXPECT_EQ(size(), 1);
    DVAL k = str("key");
    DVAL *v = tabl_lookup(at(0), &k, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(dval_int_of(v), 5);
}

TEST_F(Ops, CastAndTcast) {
    push_int(7);
    // The target type is read from the cell the operand names, here the module's unset float
    // variable; its value is not needed.
    ASSERT_TRUE(run(OPC_CAST, 0, SEG, 0, seg(C_TFLT)));
    EXPECT_EQ(dval_bt_of(top()), BT_FLOAT);
    EXPECT_EQ(dval_float_of(top()), 7.0f);
    exec_popn(xs, 1);
    DVAL g = cell(BT_INTEGER, INIT, 12);
    g.tword |= DVAL_GENERIC_BIT;
    push(g);
    // TCAST tests the type and converts nothing: the type word stays the same, generic mark
    // included. A mismatch makes the handler answer 0 without a message, so it is a plain "no" and
    // not an error.
    ASSERT_TRUE(run(OPC_TCAST, 0, SEG, 0, seg(C_TINT)));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(top()->tword, g.tword);
    EXPECT_FALSE(run(OPC_TCAST, 0, SEG, 0, seg(C_TSTR)));
    EXPECT_TRUE(take_msgs().empty());
    // A generic cast to its own type.
    ASSERT_TRUE(run(OPC_CAST, 0, SEG, 0, seg(C_TINT)));
    EXPECT_EQ(dval_bt_of(top()), BT_INTEGER);
    EXPECT_EQ(topint(), 12);
}

// ---- strings ----

TEST_F(Ops, ConcatJoinsInEitherOrder) {
    push(str("ab"));
    push(str("cd"));
    ASSERT_TRUE(run(OPC_PUSH, 0, FRM, 0, 0));
    // The top is the left part and the operand the right: "ab" and "cd" give "abcd". Count 1 puts
    // the operand in front, which makes "cdabcd" of the same top.
    ASSERT_TRUE(run(OPC_CONCAT, 0, FRM, 0, 1));
    EXPECT_EQ(text(top()), "abcd");
    ASSERT_TRUE(run(OPC_CONCAT, 1, FRM, 0, 1));
    EXPECT_EQ(text(top()), "cdabcd");
    // Through a pointer on top the variable is left alone.
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 0));
    ASSERT_TRUE(run(OPC_CONCAT, 0, FRM, 0, 1));
    // The top was a pointer to cell 0, so the joined text goes into a new string. Appending in
    // place would have changed the variable.
    EXPECT_EQ(text(top()), "abcd");
    EXPECT_EQ(text(at(0)), "ab");
    push_int(1);
    EXPECT_FALSE(run(OPC_CONCAT, 0, FRM, 0, 1));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
}

// The reversed form on a top that owns its text puts the operand in front,
// whatever room the top's body has.
TEST_F(Ops, ReversedConcatPutsTheOperandInFront) {
    // The lengths vary how much room the top's body has for text to be put in front, empty strings
    // included. For 7 and 1, l is "abcdefg" and r is "A", and the result must be "Aabcdefg".
    for (size_t ln : {0, 1, 7, 23, 24, 100})
        for (size_t rn : {0, 1, 30}) {
            std::string l, r;
            for (size_t i = 0; i < ln; i++) l += (char)('a' + i % 26);
            for (size_t i = 0; i < rn; i++) r += (char)('A' + i % 26);
            exec_popn(xs, size());
            push(str(r.c_str()));
            push(str(l.c_str()));
            // Concatenation works on a pushed copy of l that the top owns, so both variables can
            // be checked for damage afterwards.
            ASSERT_TRUE(run(OPC_PUSH, 0, FRM, 0, 1));
            ASSERT_TRUE(run(OPC_CONCAT, 1, FRM, 0, 0));
            EXPECT_EQ(text(top()), r + l) << ln << " " << rn;
            EXPECT_EQ(dstr_length((dstr *)top()->ptrval), (int)(ln + rn));
            EXPECT_EQ(text(at(0)), r);
            EXPECT_EQ(text(at(1)), l);
            EXPECT_EQ(size(), 3);
        }
}

TEST_F(Ops, StringBuildingLoopDoesNotGrowTheContext) {
    push(str(""));
    push(str("x"));
    MTXID m = exec_get_mtx(xc);
    unsigned blocks = 0;
    // Runs s = s + "x" 200 times. The blocks are counted after the first pass, when the variable
    // has its first computed body; from then on each pass must free as many as it makes. Both
    // contexts are added up because the variable and the computed strings start out in different
    // ones.
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(run(OPC_PUSH, 0, FRM, 0, 0));
        ASSERT_TRUE(run(OPC_CONCAT, 0, FRM, 0, 1));
        ASSERT_TRUE(run(OPC_PASSIGN, 0, FRM, 0, 0));
        if (i == 0) blocks = mtx_block_count(m) + mtx_block_count(mtx);
    }
    EXPECT_EQ(dstr_length((dstr *)at(0)->ptrval), 200);
    EXPECT_EQ(mtx_block_count(m) + mtx_block_count(mtx), blocks);
    EXPECT_EQ(size(), 2);
}

TEST_F(Ops, MatchAndBadPattern) {
    push(str("abc"));
    push(str("b"));
    push(str("("));
    // The top is the subject and the operand the pattern: "abc" contains "b". With count 1 the
    // roles change, so "abc" as a pattern is not found in "b", but "b" as a pattern is found in
    // "abc".
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 0));
    ASSERT_TRUE(run(OPC_MATCH, 0, FRM, 0, 1));
    EXPECT_EQ(topint(), 1);
    exec_popn(xs, 1);
    // Reversed: the top is the pattern, the operand the subject.
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 0));
    ASSERT_TRUE(run(OPC_MATCH, 1, FRM, 0, 1));
    EXPECT_EQ(topint(), 0);
    exec_popn(xs, 1);
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 1));
    ASSERT_TRUE(run(OPC_MATCH, 1, FRM, 0, 0));
    EXPECT_EQ(topint(), 1);
    exec_popn(xs, 1);
    // A pattern that does not compile fails the instruction (its message
    // is printed at once by the expression compiler).
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 0));
    // Both streams are captured and joined, so the test does not depend on which one the message
    // goes to.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(run(OPC_MATCH, 0, FRM, 0, 2));
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("regular expression compilation error"), std::string::npos);
    // The three strings and the pushed pointer are still there: a failed match does not consume
    // its subject.
    EXPECT_EQ(size(), 4);
}

TEST_F(Ops, ToAsciiAndGeneric) {
    push_int(5);
    push(cell(BT_INTEGER, 0, 0));
    push(cell(BT_GENERIC, 0, 0, mtx));
    DVAL g = cell(BT_INTEGER, INIT, 3);
    g.tword |= DVAL_GENERIC_BIT;
    push(g);
    ASSERT_TRUE(run(OPC_2ASC, 0, FRM, 0, 0));
    // The expected text comes from the same conversion routine, so the test does not fix the
    // written form of an integer.
    DVAL want = cell(BT_INTEGER, INIT, 5);
    dstr *w = dutl_dval2asc(mtx, nullptr, &want);
    EXPECT_EQ(text(top()), std::string(dstr_text(w)));
    EXPECT_FALSE(run(OPC_2ASC, 0, FRM, 0, 1));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
    // An unset generic has the base type "void", and asking for it is no error. Cell 3 holds an
    // integer behind the generic mark and gives "integer".
    ASSERT_TRUE(run(OPC_GENERIC, METH::generic_base_type, FRM, 0, 2));
    EXPECT_EQ(text(top()), "void");
    ASSERT_TRUE(run(OPC_GENERIC, METH::generic_base_type, FRM, 0, 3));
    EXPECT_EQ(text(top()), "integer");
}

// Runs a STRING method on receiver cell 0 with the arguments pushed above it.
struct StrCase {
    const char *recv;
    int id;
    std::vector<DVAL> args;
};

TEST_F(Ops, StringMethodTable) {
    // The value -99 means that the argument is not pushed, so it cannot serve as a real argument.
    // Positions count from 0, a length of -1 means up to the end, a start beyond the end gives "",
    // and a failed search gives -1. In the last rows one character takes two bytes, so 5
    // characters are 6 bytes, and the in_chars methods count characters.
    struct {
        const char *recv;
        int id;
        int32_t a, b;  // integer arguments, -99 none
        const char *sa;
        std::string want;
        int32_t wantint;
    } cases[] = {
        {"hello", METH::string_substr, 1, 3, nullptr, "ell", 0},
        {"hello", METH::string_substr, 1, -1, nullptr, "ello", 0},
        {"hello", METH::string_substr, 10, 2, nullptr, "", 0},
        {"hello", METH::string_rest, 2, -99, nullptr, "llo", 0},
        {"abcabc", METH::string_index, -99, -99, "c", "", 2},
        {"abcabc", METH::string_rindex, -99, -99, "c", "", 5},
        {"abcabc", METH::string_index, -99, -99, "x", "", -1},
        {"abcabc", METH::string_regindex, -99, -99, "b.", "", 1},
        {"abcabc", METH::string_rregindex, -99, -99, "b.", "", 4},
        {"hello", METH::string_length, -99, -99, nullptr, "", 5},
        {"h\xc3\xa4llo", METH::string_get_char_count, -99, -99, nullptr, "", 5},
        {"h\xc3\xa4llo", METH::string_length_in_acp, -99, -99, nullptr, "", 6},
        {"h\xc3\xa4llo", METH::string_substr_in_chars, 1, 2, nullptr, "\xc3\xa4l", 0},
        {"h\xc3\xa4llo", METH::string_substr_in_chars, 2, -1, nullptr, "llo", 0},
        {"h\xc3\xa4llo", METH::string_substr_in_chars, 9, 1, nullptr, "", 0},
    };
    for (auto &c : cases) {
        xstk_setsize(xs, OSID_DVAL << 16);
        push(str(c.recv));
        if (c.sa) push(str(c.sa));
        if (c.a != -99) push_int(c.a);
        if (c.b != -99) push_int(c.b);
        SCOPED_TRACE(std::string(c.recv) + " method " + std::to_string(c.id));
        ASSERT_TRUE(run(OPC_STRING, c.id, FRM, 0, 0)) << emi_top(0);
        // The arguments are popped and one result is pushed, so the receiver and the result
        // remain, however many arguments there were.
        ASSERT_EQ(size(), 2);
        if (dval_bt_of(top()) == BT_STRING)
            EXPECT_EQ(text(top()), c.want);
        else
            EXPECT_EQ(topint(), c.wantint);
        EXPECT_EQ(text(at(0)), c.recv);
    }
}

TEST_F(Ops, StringMethodsThatChangeTheReceiver) {
    push(str("file.c"));
    push(str(".c"));
    // STRING changes the receiver and also pushes the new value, while PSTRING changes it and
    // pushes nothing. Chopping ".h" from "file" finds no such ending and leaves the text as it is.
    ASSERT_TRUE(run(OPC_STRING, METH::string_chop, FRM, 0, 0));
    EXPECT_EQ(text(at(0)), "file");
    EXPECT_EQ(text(top()), "file");
    exec_popn(xs, 1);
    push(str(".h"));
    ASSERT_TRUE(run(OPC_PSTRING, METH::string_chop, FRM, 0, 0));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(text(at(0)), "file");
    // replace(a, b, c): every "i" by "[&]".
    push(str("i"));
    // In the replacement text \& stands for the part that matched, so the "i" turns into "[i]" and
    // "file" into "f[i]le".
    push(str("[\\&]"));
    push_int(1, BT_BOOLEAN);
    ASSERT_TRUE(run(OPC_STRING, METH::string_replace, FRM, 0, 0));
    EXPECT_EQ(text(at(0)), "f[i]le");
    EXPECT_EQ(text(top()), "f[i]le");
    EXPECT_NE(at(0)->ptrval, top()->ptrval);
    exec_popn(xs, 1);
    // extract with removal.
    push(str("\\[.\\]"));
    push_int(1, BT_BOOLEAN);
    // The true flag asks for removal: "[i]" is the result, and the receiver shrinks from "f[i]le"
    // to "fle".
    ASSERT_TRUE(run(OPC_STRING, METH::string_extract, FRM, 0, 0));
    EXPECT_EQ(text(top()), "[i]");
    EXPECT_EQ(text(at(0)), "fle");
    // A stack receiver below the top is changed in its own cell.
    exec_popn(xs, 1);
    push(str("le"));
    ASSERT_TRUE(run(OPC_PSTRING, METH::string_chop, STK, 0, 1));
    EXPECT_EQ(text(at(0)), "f");
}

TEST_F(Ops, StringMethodsWithArrayResults) {
    push(str("a, b,c"));
    push(str(", *"));
    // The separator is a pattern, a comma and any blanks after it, so the pieces carry no leading
    // blank.
    ASSERT_TRUE(run(OPC_STRING, METH::string_split, FRM, 0, 0));
    ASSERT_EQ(dval_bt_of(top()), BT_ARRAY);
    ASSERT_EQ(dary_size(top()), 3);
    EXPECT_EQ(text(dary_elmt(top(), 2, 0)), "c");
    exec_popn(xs, 1);
    push(str("[a-z]"));
    push_int(1, BT_BOOLEAN);
    // Here the pattern describes the wanted pieces and not the separators: the three single
    // letters are collected.
    ASSERT_TRUE(run(OPC_STRING, METH::string_parse, FRM, 0, 0));
    ASSERT_EQ(dary_size(top()), 3);
    EXPECT_EQ(text(dary_elmt(top(), 1, 0)), "b");
}

TEST_F(Ops, StringMethodWithUnsetArgumentPopsNothing) {
    push(str("abc"));
    push(cell(BT_STRING, 0, 0, mtx));
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 1));  // a pointer to the unset string
    EXPECT_FALSE(run(OPC_STRING, METH::string_index, FRM, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
    // The receiver, the unset string and the pointer are all still there, so the arguments are
    // checked before anything is popped.
    EXPECT_EQ(size(), 3);
}

TEST_F(Ops, ToIdralAndHex) {
    DVAL v = cell(BT_INTEGER, INIT, 42);
    dstr *t = dutl_dval2asc(mtx, nullptr, &v);
    push(str(dstr_text(t)));
    ASSERT_TRUE(run(OPC_STRING, METH::string_to_idral, FRM, 0, 0));
    // The type is known from the text and not beforehand, so the result is marked generic with
    // integer as its base type.
    EXPECT_TRUE(dval_is_generic(top()));
    EXPECT_EQ(dval_gbt_of(top()), BT_INTEGER);
    EXPECT_EQ(topint(), 42);
    push(str("0aFF"));
    // Four hex digits give two bytes. Either letter case is read, and bin2hex writes capitals, so
    // "0aFF" comes back as "0AFF".
    ASSERT_TRUE(run(OPC_STRING, METH::string_hex2bin, STK, 0, 0));
    ASSERT_EQ(dval_bt_of(top()), BT_BINARY);
    EXPECT_EQ(bnry_length((bnry *)top()->ptrval), 2);
    ASSERT_TRUE(run(OPC_BINARY, METH::binary_bin2hex, STK, 0, 0));
    EXPECT_EQ(text(top()), "0AFF");
    push(str("{not a value"));
    EXPECT_FALSE(run(OPC_STRING, METH::string_to_idral, STK, 0, 0));
    EXPECT_FALSE(take_msgs().empty());
    // A complete value followed by more text is refused: the whole string has to be one value.
    push(str((std::string(dstr_text(t)) + " junk").c_str()));
    EXPECT_FALSE(run(OPC_STRING, METH::string_to_idral, STK, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_DVAL_BAD_TEXT});
}

TEST_F(Ops, BinaryMethods) {
    const unsigned char b1[] = {1, 2, 3, 4}, b2[] = {9};
    DVAL x = cell(BT_BINARY, INIT | ABSP, 0, mtx);
    x.ptrval = bnry_create(mtx, b1, 4);
    DVAL y = cell(BT_BINARY, INIT | ABSP, 0, mtx);
    y.ptrval = bnry_create(mtx, b2, 1);
    push(x);
    push(y);
    ASSERT_TRUE(run(OPC_BINARY, METH::binary_length, FRM, 0, 0));
    EXPECT_EQ(topint(), 4);
    exec_popn(xs, 1);
    push_int(1);
    push_int(2);
    // A start and a length: from index 1, two bytes, which are 2 and 3.
    ASSERT_TRUE(run(OPC_BINARY, METH::binary_slice, FRM, 0, 0));
    ASSERT_EQ(bnry_length((bnry *)top()->ptrval), 2);
    EXPECT_EQ(bnry_data((bnry *)top()->ptrval)[0], 2);
    exec_popn(xs, 1);
    push_int(-3);
    push_int(-1);
    // A negative start counts as 0 and a length of -1 takes the rest, so all four bytes come back.
    ASSERT_TRUE(run(OPC_BINARY, METH::binary_slice, FRM, 0, 0));
    EXPECT_EQ(bnry_length((bnry *)top()->ptrval), 4);
    exec_popn(xs, 1);
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 1));
    // The P form appends to cell 0 in place, pops the pointer and pushes nothing: 4 + 1 bytes,
    // with the 9 last.
    ASSERT_TRUE(run(OPC_PBINARY, METH::binary_concatenate, FRM, 0, 0));
    EXPECT_EQ(size(), 2);
    EXPECT_EQ(bnry_length((bnry *)at(0)->ptrval), 5);
    EXPECT_EQ(bnry_data((bnry *)at(0)->ptrval)[4], 9);
}

// ---- arrays ----

TEST_F(Ops, ArrayMethodsOnUnsetArrays) {
    push(arr(&tpl_int));
    // Asking an unset array for its size or highest index is allowed and gives 0 and -1. Taking an
    // element from it is not.
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_size, FRM, 0, 0));
    EXPECT_EQ(topint(), 0);
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_max, FRM, 0, 0));
    EXPECT_EQ(topint(), -1);
    xstk_setsize(xs, (OSID_DVAL << 16) | 1);
    EXPECT_FALSE(run(OPC_ARRAY, METH::array_pop, FRM, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
    push_int(33);
    // Pushing makes the unset array a set one and gives the new element's index, 0.
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_push, FRM, 0, 0));
    EXPECT_EQ(size(), 2);
    EXPECT_EQ(topint(), 0);
    ASSERT_TRUE(dval_is_init(at(0)));
    EXPECT_EQ(dary_size(at(0)), 1);
}

TEST_F(Ops, ArrayInsertDeletePop) {
    push(ints({1, 2}));
    push_int(5);
    push_int(77);
    // Inserting 77 at index 5 of a 2-element array grows it to 6 and leaves 2 to 4 without a given
    // value. The result is the index.
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_insert, FRM, 0, 0));
    EXPECT_EQ(size(), 2);
    EXPECT_EQ(topint(), 5);
    ASSERT_EQ(dary_size(at(0)), 6);
    EXPECT_EQ(dval_int_of(dary_elmt(at(0), 5, 0)), 77);
    exec_popn(xs, 1);
    // Index 6 is one past the last element of an array of 6, the first index that must fail.
    push_int(6);
    EXPECT_FALSE(run(OPC_ARRAY, METH::array_delete, FRM, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_ARY_NO_ELEMENT});
    EXPECT_EQ(size(), 2);  // the argument stays
    exec_popn(xs, 1);
    push_int(0);
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_delete, FRM, 0, 0));
    EXPECT_EQ(topint(), 1);
    exec_popn(xs, 1);
    // Sizes from here on: delete brought 6 down to 5, this pop drops the 77 and leaves 4, and
    // shift then takes the 2 from the front.
    ASSERT_TRUE(run(OPC_PARRAY, METH::array_pop, FRM, 0, 0));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(dary_size(at(0)), 4);
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_shift, FRM, 0, 0));
    EXPECT_EQ(topint(), 2);
    exec_popn(xs, 1);
    push_int(-4);
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_unshift, FRM, 0, 0));
    EXPECT_EQ(topint(), 0);
    EXPECT_EQ(dval_int_of(dary_elmt(at(0), 0, 0)), -4);
    exec_popn(xs, 1);
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_clear, FRM, 0, 0));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(dary_size(at(0)), 0);
    // An empty but set array gives EMI_ARY_NO_ELEMENT, not the unset message that an unset array
    // gives.
    EXPECT_FALSE(run(OPC_ARRAY, METH::array_pop, FRM, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_ARY_NO_ELEMENT});
}

// An element or table value of another kind than the receiver's slots is
// refused with the assignment's message and changes nothing: a string into
// an integer array, an integer into a string array, an integer as a string
// table's default. A scalar of another scalar type is copied as before.
TEST_F(Ops, ElementsOfAnotherKindAreRefused) {
    DVAL tpl_bool = cell(BT_BOOLEAN, 0, 0);
    auto an_int = [&] { push_int(7); };
    auto a_str = [&] { push(str("b")); };
    struct Case {
        const char *what;
        // Functions rather than ready cells, so that each case builds its receiver and argument
        // after the stack has been emptied.
        std::function<DVAL()> recv;
        std::function<void()> arg;
        int opc, meth;
        bool ok;
    } cases[] = {
        {"string onto ints", [&] { return ints({1}); }, a_str, OPC_ARRAY, METH::array_push, false},
        {"int onto strings", [&] { return strs({"a"}); }, an_int, OPC_ARRAY, METH::array_push, false},
        {"int unshifted onto strings", [&] { return strs({"a"}); }, an_int, OPC_ARRAY, METH::array_unshift,
         false},
        {"int as a string table's default", [&] { return tab(&tpl_str, &tpl_str); }, an_int, OPC_TABLE,
         METH::table_set_default, false},
        {"string onto strings", [&] { return strs({"a"}); }, a_str, OPC_ARRAY, METH::array_push, true},
        {"int onto booleans", [&] { return arr(&tpl_bool); }, an_int, OPC_ARRAY, METH::array_push, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        exec_popn(xs, size());
        push(k.recv());
        // Read before the argument is pushed, to show that a refused element did not grow the
        // array. For tables the number is not used.
        const int before = k.opc == OPC_ARRAY ? dary_size(at(0)) : 0;
        k.arg();
        EXPECT_EQ(run(k.opc, k.meth, FRM, 0, 0), k.ok ? 1 : 0);
        if (k.ok) {
            EXPECT_TRUE(take_msgs().empty());
        } else {
            EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_ASSIGN_TYPE});
            EXPECT_EQ(size(), 2);  // receiver and argument stay
            if (k.opc == OPC_ARRAY) {
                EXPECT_EQ(dary_size(at(0)), before);
            }
        }
    }
}

TEST_F(Ops, ArraySortPushesNothing) {
    push(ints({3, -1, 2}));
    // Sorts in place in ascending order. There is no result even in the plain form, so ARRAY and
    // PARRAY both leave the array alone on the stack.
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_sort, FRM, 0, 0));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(dval_int_of(dary_elmt(at(0), 0, 0)), -1);
    EXPECT_EQ(dval_int_of(dary_elmt(at(0), 2, 0)), 3);
    ASSERT_TRUE(run(OPC_PARRAY, METH::array_sort, FRM, 0, 0));
    EXPECT_EQ(size(), 1);
}

TEST_F(Ops, ArrayJoinAndConcatenate) {
    push(strs({"a", "b", "c"}));
    push(ints({1, 2}));
    push(strs({}));
    push(str(","));
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_join, FRM, 0, 0));
    EXPECT_EQ(text(top()), "a,b,c");
    EXPECT_EQ(size(), 4);
    exec_popn(xs, 1);
    push(str(","));
    // Join works on strings alone, so the integer array is refused. The separator stays after the
    // failure and has to be popped by hand.
    EXPECT_FALSE(run(OPC_ARRAY, METH::array_join, FRM, 0, 1));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_ARY_JOIN_NON_STRING});
    exec_popn(xs, 1);
    push(str(","));
    // An empty array joins to an empty string, without a message.
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_join, FRM, 0, 2));
    EXPECT_EQ(text(top()), "");
    exec_popn(xs, 1);
    push(cell(BT_STRING, 0, 0, mtx));
    EXPECT_FALSE(run(OPC_ARRAY, METH::array_join, FRM, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
    exec_popn(xs, 1);
    // The array to append is passed as a pointer to cell 0. Cell 2 was empty and ends up with its
    // 3 elements; the pointer is popped.
    ASSERT_TRUE(run(OPC_IPUSH, 0, FRM, 0, 0));
    ASSERT_TRUE(run(OPC_PARRAY, METH::array_concatenate, FRM, 0, 2));
    EXPECT_EQ(dary_size(at(2)), 3);
    EXPECT_EQ(size(), 3);
}

// ---- tables ----

TEST_F(Ops, TableMethods) {
    DVAL t = tab(&tpl_str, &tpl_int);
    push(t);
    // Stores each key with its length, "three" with 5. Value and key are both popped, so the table
    // is alone on the stack after the loop.
    for (const char *k : {"one", "two", "three"}) {
        push_int((int32_t)strlen(k));
        push(str(k));
        ASSERT_TRUE(run(OPC_PASSIGN, 0, FRM | AMM_INX, 0, 0));
    }
    ASSERT_EQ(size(), 1);
    ASSERT_TRUE(run(OPC_TABLE, METH::table_size, FRM, 0, 0));
    EXPECT_EQ(topint(), 3);
    ASSERT_TRUE(run(OPC_TABLE, METH::table_max, FRM, 0, 0));
    EXPECT_EQ(topint(), 2);
    xstk_setsize(xs, (OSID_DVAL << 16) | 1);
    push_int(1);
    // Entries are numbered from 0 in the order they were added, so index 1 is "two". The argument
    // is popped here, while index_stay leaves it under the result.
    ASSERT_TRUE(run(OPC_TABLE, METH::table_index, FRM, 0, 0));
    EXPECT_EQ(text(top()), "two");
    EXPECT_EQ(size(), 2);
    exec_popn(xs, 1);
    push_int(2);
    ASSERT_TRUE(run(OPC_TABLE, METH::table_index_stay, FRM, 0, 0));
    EXPECT_EQ(text(top()), "three");
    EXPECT_EQ(size(), 3);  // the argument stays
    exec_popn(xs, 1);
    // Pops the 2 that index_stay had left and pushes nothing, which brings the stack back to the
    // table.
    ASSERT_TRUE(run(OPC_PTABLE, METH::table_index, FRM, 0, 0));
    EXPECT_EQ(size(), 1);
    push(str("two"));
    ASSERT_TRUE(run(OPC_TABLE, METH::table_exists, FRM, 0, 0));
    EXPECT_EQ(topint(), 1);
    exec_popn(xs, 1);
    push(str("two"));
    // Gives back the removed value, 3, the length of "two".
    ASSERT_TRUE(run(OPC_TABLE, METH::table_delete, FRM, 0, 0));
    EXPECT_EQ(topint(), 3);
    exec_popn(xs, 1);
    // An absent key: PTABLE pops it, TABLE pushes an unset value.
    push(str("nine"));
    ASSERT_TRUE(run(OPC_PTABLE, METH::table_delete, FRM, 0, 0));
    EXPECT_EQ(size(), 1);
    EXPECT_EQ(tabl_count(at(0)), 2);
    push(str("nine"));
    ASSERT_TRUE(run(OPC_TABLE, METH::table_delete, FRM, 0, 0));
    EXPECT_EQ(size(), 2);
    // The cell for an absent key is unset but has the table's value type, so it can be told from a
    // stored value and still be typed.
    EXPECT_FALSE(dval_is_init(top()));
    EXPECT_EQ(dval_bt_of(top()), BT_INTEGER);
    exec_popn(xs, 1);
    ASSERT_TRUE(run(OPC_TABLE, METH::table_keys, FRM, 0, 0));
    ASSERT_EQ(dval_bt_of(top()), BT_ARRAY);
    EXPECT_EQ(dary_size(top()), 2);
    exec_popn(xs, 1);
    push_int(-5);
    // A negative size is taken as 0.
    ASSERT_TRUE(run(OPC_PTABLE, METH::table_set_size, FRM, 0, 0));
    EXPECT_EQ(tabl_body(at(0))->max, 0);
    ASSERT_TRUE(run(OPC_PTABLE, METH::table_clear, FRM, 0, 0));
    EXPECT_EQ(tabl_count(at(0)), 0);
    EXPECT_EQ(size(), 1);
}

TEST_F(Ops, TableDeleteOfAbsentKeyGivesAnUnsetValueOfTheValueType) {
    DVAL ta = arr(&tpl_int);
    DVAL t = tab(&tpl_str, &ta);
    push(t);
    push(str("none"));
    // Unset, the table refuses delete.
    EXPECT_FALSE(run(OPC_TABLE, METH::table_delete, FRM, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
    // The failed delete left its key on the stack, so the same call can be repeated once the table
    // is set.
    ASSERT_TRUE(tabl_init(at(0)));
    ASSERT_TRUE(run(OPC_TABLE, METH::table_delete, FRM, 0, 0));
    ASSERT_EQ(size(), 2);
    EXPECT_EQ(dval_bt_of(top()), BT_ARRAY);
    EXPECT_FALSE(dval_is_init(top()));
    // The unset array still knows its elements' type: it can be filled.
    push_int(3);
    // The array is at depth 1 under the 3. The push pops the 3 and puts the new index on top, so
    // the array is at top(1) again.
    ASSERT_TRUE(run(OPC_ARRAY, METH::array_push, STK, 0, 1));
    EXPECT_EQ(dary_size(top(1)), 1);
    exec_popn(xs, 2);
}

TEST_F(Ops, TableMethodsOnUnsetTables) {
    push(tab(&tpl_str, &tpl_int));
    // Size and exists treat an unset table as an empty one and answer 0; index needs an entry to
    // return and fails.
    ASSERT_TRUE(run(OPC_TABLE, METH::table_size, FRM, 0, 0));
    EXPECT_EQ(topint(), 0);
    exec_popn(xs, 1);
    push(str("k"));
    ASSERT_TRUE(run(OPC_TABLE, METH::table_exists, FRM, 0, 0));
    EXPECT_EQ(topint(), 0);
    exec_popn(xs, 1);
    push_int(0);
    EXPECT_FALSE(run(OPC_TABLE, METH::table_index, FRM, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
}

// ---- composites ----

TEST_F(Ops, MkcompStackAndHeapForms) {
    // The first two cells are places for the head and the size cell; 10 and 20 are the members.
    // The operand 3 counts the size cell and the members but not the head, so four cells take
    // part.
    push_int(0);
    push_int(0);
    push_int(10);
    push_int(20);
    ASSERT_TRUE(run(OPC_MKCOMP, 1, IMM, 0, 3));
    ASSERT_EQ(size(), 4);
    EXPECT_EQ(dval_gbt_of(at(0)), BT_COMP);
    EXPECT_TRUE(dval_is_relp(at(0)));
    EXPECT_EQ(at(0)->ival, 1);
    EXPECT_EQ(dval_int_of(at(1)), 3);
    EXPECT_EQ(cpst_size(at(0)), 3);
    // Count 0 moves the composite into a body of its own: four cells become one, which holds an
    // absolute pointer. The body keeps the order size, 10, 20.
    ASSERT_TRUE(run(OPC_MKCOMP, 0, IMM, 0, 3));
    ASSERT_EQ(size(), 1);
    EXPECT_TRUE(dval_is_absp(at(0)));
    DVAL *body = cpst_body(at(0));
    EXPECT_EQ(dval_int_of(body), 3);
    EXPECT_EQ(dval_int_of(body + 1), 10);
    EXPECT_EQ(dval_int_of(body + 2), 20);
    EXPECT_FALSE(run(OPC_MKCOMP, 0, IMM, 0, 0));
    // One cell is left on the stack, far fewer than a composite of this size needs.
    EXPECT_FALSE(run(OPC_MKCOMP, 0, IMM, 0, 5));
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_XO_UNDERFLOW, EMI_XO_OPERAND}));
}

// ---- jumps ----

TEST_F(Ops, JumpConditions) {
    // Conditions 1 and 2 jump on true and false and pop the boolean. 3 and 4 do the same but keep
    // it when they jump. 5 and 7 jump on equal and unequal and pop the top one of the two values.
    // 6 is the loop test: it jumps while the variable has not passed the limit, upward or downward
    // by the sign of the step, and keeps all three cells.
    struct {
        int cond;
        std::vector<int32_t> stack;  // bottom first; booleans for 1-4
        int boolean;
        bool jumps;
        int left;  // cells left
    } cases[] = {
        {0, {}, 0, true, 0},         {1, {1}, 1, true, 0},         {1, {0}, 1, false, 0},
        {2, {0}, 1, true, 0},        {2, {1}, 1, false, 0},        {3, {1}, 1, true, 1},
        {3, {0}, 1, false, 0},       {4, {0}, 1, true, 1},         {4, {1}, 1, false, 0},
        {5, {7, 7}, 0, true, 1},     {5, {7, 8}, 0, false, 1},     {7, {7, 7}, 0, false, 1},
        {7, {7, 8}, 0, true, 1},     {6, {3, 1, 3}, 0, true, 3},  // limit, step, variable (top)
        {6, {3, 1, 4}, 0, false, 3}, {6, {1, -1, 0}, 0, false, 3}, {6, {1, -1, 1}, 0, true, 3},
    };
    for (auto &c : cases) {
        xstk_setsize(xs, OSID_DVAL << 16);
        for (int32_t v : c.stack) push_int(v, c.boolean ? BT_BOOLEAN : BT_INTEGER);
        // The distance counts from the jump itself: from slot 5, -2 leads to slot 3. Without a
        // jump the pc goes on to slot 6.
        ASSERT_TRUE(run(OPC_JUMP, c.cond, REL, 0, -2, 5));
        EXPECT_EQ(xc->pc, c.jumps ? code + 3 : code + 6) << "condition " << c.cond;
        EXPECT_EQ(size(), c.left) << "condition " << c.cond;
    }
    // Condition 6 with a float loop variable reads the step as a float.
    xstk_setsize(xs, OSID_DVAL << 16);
    // Limit 1.0, step -0.5, variable 0.5. The loop counts down and 0.5 is already below the limit,
    // so it ends and the pc goes on to slot 6.
    push(flt(1.0f));
    push(flt(-0.5f));
    push(flt(0.5f));
    ASSERT_TRUE(run(OPC_JUMP, 6, REL, 0, 4, 5));
    EXPECT_EQ(xc->pc, code + 6);
    // Conditions 1-4 want a boolean; the mode must be REL.
    push_int(1);
    EXPECT_FALSE(run(OPC_JUMP, 1, REL, 0, 2, 5));
    EXPECT_FALSE(run(OPC_JUMP, 0, IMM, 0, 2, 5));
    EXPECT_FALSE(run(OPC_JUMP, 8, REL, 0, 2, 5));
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_XO_OPERAND, EMI_XO_OPERAND, EMI_XO_OPERAND}));
}

}  // namespace

namespace {

TEST_F(Ops, TracedArrayMethodWritesCallAndReturn) {
    // Trace state outlives a single instruction, so it is reset before and after; otherwise other
    // tests would see this one's tracing.
    exec_trace_reset();
    exec_start_trace();
    push(ints({4, 5}));
    push_int(6);
    testing::internal::CaptureStderr();
    int ok = run(OPC_ARRAY, METH::array_push, FRM, 0, 0);
    push_int(9);
    int bad = run(OPC_ARRAY, METH::array_delete, FRM, 0, 0);  // fails: no element 9
    std::string out = testing::internal::GetCapturedStderr();
    // Tracing is stopped before the first check, so a check that fails cannot leave it switched
    // on.
    exec_stop_trace();
    exec_trace_reset();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(bad);
    EXPECT_NE(out.find("calling "), std::string::npos) << out;
    EXPECT_NE(out.find(":push("), std::string::npos) << out;
    EXPECT_NE(out.find("return from "), std::string::npos) << out;
    EXPECT_NE(out.find(":delete("), std::string::npos) << out;
    // The push went through, 4, 5, 6, and the delete of element 9 took nothing away.
    EXPECT_EQ(dary_size(at(0)), 3);
}

}  // namespace

namespace {

// An element of an array reached through a stack operand below the top: the
// array that grows is the stack cell itself, not the decoder's copy of it.
TEST_F(Ops, GrowingAnArrayThroughAStackOperand) {
    push(ints({1}));
    push_int(5);    // value
    push_int(100);  // index
    // Depths are counted with the index still on the stack: 100 at 0, the value 5 at 1, the array
    // at 2. Writing index 100 grows the array from 1 element to 101, and index and value are both
    // popped.
    ASSERT_TRUE(run(OPC_PASSIGN, 0, STK | AMM_INX, 0, 2));
    ASSERT_EQ(size(), 1);
    ASSERT_EQ(dary_size(at(0)), 101);
    EXPECT_EQ(dval_int_of(dary_elmt(at(0), 100, 0)), 5);
}

}  // namespace
