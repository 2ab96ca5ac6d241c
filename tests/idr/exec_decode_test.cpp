// The operand decoder: modes, pointers, data links, members and elements.
#include "dary.h"
#include "dutl.h"
#include "exec_fixture.h"
#include "osym.h"

using namespace exectest;

namespace {

// The order of the cells fixes the operands used in the tests: c0 is 0x80000, the composite starts
// at 0x80001 and takes two cells, its members 5 and 6 are 0x80003 and 0x80004, and unset is
// 0x80005.
const char *kDec1 = R"(module dec1
file "dec1.ids"
const c0 integer 11
composite pair 2
const - integer 5
const - integer 6
var unset integer
function f glob+public
line 1
    FRET
)";

// The links are 0xA0000 to 0xA0002 in this order: one that resolves, one whose module does not
// exist, and one whose module exists but lacks the name.
const char *kDec2 = R"(module dec2
file "dec2.ids"
link ld DATA dec3 gv
link lnomod DATA nosuchmod gv
link lnoname DATA dec3 nosuch
function f glob+public
line 1
    FRET
)";

// The data symbol has no value of its own; loc sends it to gv_cell, so reading gv gives 77.
const char *kDec3 = R"(module dec3
file "dec3.ids"
const gv_cell integer 77
data gv glob+public loc=gv_cell
function f glob+public
line 1
    FRET
)";

struct Decode : ExecTest {
    int32_t dec1 = -1;
    void SetUp() override {
        ExecTest::SetUp();
        dec1 = omgr_getobjid(objset(), "dec1");
        if (dec1 == OBJID_BAD) dec1 = load("dec1", kDec1);
        context(dec1);
    }
    // The defaults describe a plain read: nothing is popped, and an unset operand is refused.
    int decode(opdesc *d, int mode, int type, int32_t opnd, int pop = 0, int lvalue = 0) {
        return exec_decode_operand(d, mode, type, opnd, xc, XSTKPTR_BAD, pop, lvalue);
    }
};

TEST_F(Decode, ImmediateGenericIsASetGenericHoldingVoid) {
    opdesc d;
    ASSERT_TRUE(decode(&d, 0x10, BT_GENERIC, 0));
    EXPECT_EQ(d.loc, OL_IMMEDIATE);
    EXPECT_TRUE(dval_is_generic(d.dval));
    EXPECT_EQ(dval_gbt_of(d.dval), BT_VOID);
    EXPECT_TRUE(dval_is_init(d.dval));
    // For an immediate operand the number is the value itself, negative ones included. It lives in
    // no module and no stack cell, hence the -1 in objid and stkpos.
    ASSERT_TRUE(decode(&d, 0x10, BT_INTEGER, -5));
    EXPECT_EQ(dval_bt_of(d.dval), BT_INTEGER);
    EXPECT_EQ(d.dval->ival, -5);
    EXPECT_EQ(d.objid, -1);
    EXPECT_EQ(d.stkpos, -1);
}

TEST_F(Decode, StackPopOnlyAtDepthZero) {
    push_int(1);
    push_int(2);
    push_int(3);
    opdesc d;
    ASSERT_TRUE(decode(&d, 0x20, 0, 0, 1));
    EXPECT_EQ(d.dval->ival, 3);  // still visible after the pop
    EXPECT_EQ(xstk_size(xs), 2);
    // The stack now holds 1 and 2. Depth counts down from the top, so depth 1 is the 1, and the
    // pop request is ignored.
    ASSERT_TRUE(decode(&d, 0x20, 0, 1, 1));
    EXPECT_EQ(d.dval->ival, 1);
    EXPECT_EQ(xstk_size(xs), 2);           // depth 1: nothing popped
    ASSERT_TRUE(decode(&d, 0x20, 0, -7));  // negative depth counts as 0
    EXPECT_EQ(d.dval->ival, 2);
    EXPECT_FALSE(decode(&d, 0x20, 0, 2));  // below the bottom: refused
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNDERFLOW});
}

TEST_F(Decode, StackOperandIsACopyFrameOperandIsTheCell) {
    push_int(10);
    push_int(20);
    // With two cells on the stack, one below the top is the first cell. Frame operand 0 is then
    // the 10 and operand 1 the 20.
    xc->frame = xstk_pos(xs, XSTKPTR_BAD, -1);  // first cell
    opdesc d;
    ASSERT_TRUE(decode(&d, 0x20, 0, 0));
    // Writes to the decoded value to show that the real top cell keeps its 20.
    d.dval->ival = 99;
    EXPECT_EQ(xstk_top(xs)->ival, 20);
    ASSERT_TRUE(decode(&d, 0x30, 0, 1));
    EXPECT_EQ(d.loc, OL_STACK);
    EXPECT_EQ(d.dval, xstk_top(xs));
    EXPECT_EQ(d.stkpos, xstk_toppos(xs));
    EXPECT_FALSE(decode(&d, 0x30, 0, 5));  // past the top
    take_msgs();
}

TEST_F(Decode, PointersAreFollowedOnce) {
    push_int(5);
    // The offset is relative to the pointer's own cell, so -1 leads to the 5 directly below it.
    push(cell(BT_POINTER, INIT | RELP, -1));
    opdesc d;
    ASSERT_TRUE(decode(&d, 0x20, 0, 0));
    EXPECT_EQ(d.loc, OL_STACK);
    EXPECT_EQ(d.dval, xstk_peek(xs, 1));
    EXPECT_EQ(d.stkpos, xstk_pos(xs, XSTKPTR_BAD, -1));
    EXPECT_EQ(d.dval->ival, 5);

    // A segment pointer needs the module as well as the index; here it leads to c0 of dec1, which
    // holds 11.
    DVAL sp = cell(BT_POINTER, INIT | SINX, 0x80000, dec1);
    push(sp);
    ASSERT_TRUE(decode(&d, 0x20, 0, 0));
    EXPECT_EQ(d.loc, OL_SEGMENT);
    EXPECT_EQ(d.objid, dec1);
    EXPECT_EQ(d.seginx, 0x80000);
    EXPECT_EQ(d.dval->ival, 11);

    push(cell(BT_POINTER, INIT | ABSP, 0));
    EXPECT_FALSE(decode(&d, 0x20, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_STALE_POINTER});
}

TEST_F(Decode, DataLinksResolveOnce) {
    int32_t dec2 = omgr_getobjid(objset(), "dec2");
    if (dec2 == OBJID_BAD) {
        // dec2 is loaded before the module it refers to, which works because a link is resolved at
        // its first use.
        dec2 = load("dec2", kDec2);
        load("dec3", kDec3);
    }
    // The links belong to dec2 while the fixture's context is dec1, so a second context is made on
    // the same stack.
    XCON *x = exec_create_xcon(mtx, dec2, xs);
    opdesc d;
    ASSERT_TRUE(exec_decode_operand(&d, 0x50, 0, 0xA0000, x, XSTKPTR_BAD, 0, 0));
    EXPECT_EQ(d.dval->ival, 77);
    EXPECT_EQ(d.loc, OL_SEGMENT);
    EXPECT_EQ(d.objid, omgr_getobjid(objset(), "dec3"));
    LINK *l = (LINK *)omgr_getitem(objset(), dec2, 0xA0000);
    ASSERT_TRUE(link_is_linked(l));
    // The name index is spoiled for the second decode and put back afterwards, because the loaded
    // module is shared with later runs of the fixture.
    int32_t keep = l->msym;
    l->msym = 0x1FFFF;  // a second decode must not read the names again
    ASSERT_TRUE(exec_decode_operand(&d, 0x50, 0, 0xA0000, x, XSTKPTR_BAD, 0, 0));
    EXPECT_EQ(d.dval->ival, 77);
    l->msym = keep;

    EXPECT_FALSE(exec_decode_operand(&d, 0x50, 0, 0xA0001, x, XSTKPTR_BAD, 0, 0));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNKNOWN_MODULE});
    EXPECT_FALSE(exec_decode_operand(&d, 0x50, 0, 0xA0002, x, XSTKPTR_BAD, 0, 0));
    EXPECT_TRUE(take_msgs().empty());  // no message of its own
}

TEST_F(Decode, MembersOfInlineAndHeapComposites) {
    opdesc d;
    // With member modes the type argument carries the member number, counted from 1.
    ASSERT_TRUE(decode(&d, 0x52, 1, 0x80001));  // SEG+OFF member 1
    EXPECT_EQ(d.loc, OL_SEGMENT);
    EXPECT_EQ(d.seginx, 0x80003);  // two cells after the header
    EXPECT_EQ(d.dval->ival, 5);
    ASSERT_TRUE(decode(&d, 0x52, 2, 0x80001));
    EXPECT_EQ(d.dval->ival, 6);
    EXPECT_FALSE(decode(&d, 0x52, 3, 0x80001));  // no member 3
    take_msgs();

    // Cell 0 is the header and no member, so member 1 is body[1], 41, and member 2 is body[2], 42.
    DVAL body[3] = {cell(BT_INTEGER, INIT, 3), cell(BT_INTEGER, INIT, 41), cell(BT_INTEGER, INIT, 42)};
    DVAL comp = cell(BT_COMP, INIT | ABSP, 0);
    comp.ptrval = body;
    push(comp);
    xc->frame = xstk_toppos(xs);
    ASSERT_TRUE(decode(&d, 0x32, 1, 0));  // FRM+OFF member 1
    EXPECT_EQ(d.loc, OL_ABSOLUTE);
    EXPECT_EQ(d.dval, &body[1]);
    ASSERT_TRUE(decode(&d, 0x32, 2, 0));
    EXPECT_EQ(d.dval->ival, 42);
}

TEST_F(Decode, ArrayElementsGrowOnlyForWriting) {
    DVAL arr;
    arr.tword = 0;
    // The 0 ends the list, so the array has three elements with indexes 0 to 2.
    const int32_t vals[] = {7, 8, 9, 0};
    ASSERT_TRUE(dutl_vals2array(mtx, vals, BT_INTEGER, &arr));
    push(arr);
    xc->frame = xstk_toppos(xs);
    opdesc d;
    push_int(1);
    ASSERT_TRUE(decode(&d, 0x34, 0, 0));  // FRM+INX
    EXPECT_EQ(d.loc, OL_ABSOLUTE);
    EXPECT_EQ(d.dval->ival, 8);
    EXPECT_EQ(xstk_size(xs), 1);  // the index was popped

    push_int(3);
    EXPECT_FALSE(decode(&d, 0x34, 0, 0));  // one past the end, read: the array's message
    EXPECT_FALSE(take_msgs().empty());
    // The failed read took its index off the stack too, so another is pushed. The size of 2 below
    // is the array and this index.
    push_int(3);
    ASSERT_TRUE(decode(&d, 0x3C, 0, 0, 0, 1));  // FRM+INX+NP, written: a new element
    EXPECT_EQ(dary_size(xstk_peek(xs, 1)), 4);
    EXPECT_EQ(xstk_size(xs), 2);  // +NP keeps the index
    EXPECT_EQ(xstk_top(xs)->ival, 3);
    dutl_free(xstk_peek(xs, 1));
}

TEST_F(Decode, UnsetOperandsOnlyForWriting) {
    opdesc d;
    EXPECT_FALSE(decode(&d, 0x50, 0, 0x80005));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
    // The same operand is accepted for writing, but decoding does not set it: the cell stays unset
    // until something is stored.
    EXPECT_TRUE(decode(&d, 0x50, 0, 0x80005, 0, 1));
    EXPECT_FALSE(dval_is_init(d.dval));
}

TEST_F(Decode, UnusedModesFailTheInstruction) {
    INST i = {((uint32_t)OPC_PUSH << 24) | (0x40u << 8), 0};
    xc->pc = &i;
    opdesc d;
    for (int mode : {0x00, 0x40, 0x60, 0x70}) {
        EXPECT_FALSE(decode(&d, mode, 0, 0)) << mode;
        // Takes the messages in each round, so every mode is shown to raise exactly one of its
        // own.
        EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
    }
}

}  // namespace
