// Built-in methods: the one list against the method table and the handler
// rows, object code using the ids without a table row, and the frame that
// registered compver and bindsite rows run in.
#include <string>

#include "dstr.h"
#include "exec_fixture.h"
#include "exec_meth.h"
#include "inst.h"
#include "tinst.h"

using namespace exectest;

namespace {

// The pushing opcode of a method instruction's twin.
int pushing(int opc) {
    // Maps the four P opcodes to their twins; any other opcode, a pushing one included, comes back
    // unchanged.
    switch (opc) {
        case OPC_PSTRING:
            return OPC_STRING;
        case OPC_PBINARY:
            return OPC_BINARY;
        case OPC_PARRAY:
            return OPC_ARRAY;
        case OPC_PTABLE:
            return OPC_TABLE;
    }
    return opc;
}

int receiver_of(int opc) {
    // Going through pushing first gives both twins the same receiver. Opcodes outside the four
    // families answer BT_BAD, which callers use as "not a method instruction".
    switch (pushing(opc)) {
        case OPC_STRING:
            return BT_STRING;
        case OPC_BINARY:
            return BT_BINARY;
        case OPC_ARRAY:
            return BT_ARRAY;
        case OPC_TABLE:
            return BT_TABLE;
    }
    return BT_BAD;
}

TEST(MethodList, TableRowsOfMethodInstructionsHaveHandlerRows) {
    // The table ends at the row with a null name. Rows of other opcodes are skipped, as not every
    // table method is run by a method instruction.
    for (const TINST_METH *m = tinst_meths; m->name; m++) {
        if (receiver_of(m->opcode) == BT_BAD) continue;
        // Looked up by receiver and id alone; the name, opcode and arguments are then compared to
        // show that both lists mean the same method.
        const EXEC_METH *h = exec_find_method(m->receiver, m->methid);
        ASSERT_NE(h, nullptr) << m->name;
        EXPECT_STREQ(h->meth.name, m->name);
        EXPECT_EQ(h->meth.opcode, m->opcode) << m->name;
        // The argument list ends at a null name or after nine entries, so a full row needs no end
        // mark.
        for (int k = 0; k < 9 && m->args[k].name; k++) {
            EXPECT_EQ(h->meth.args[k].rel, m->args[k].rel) << m->name;
            EXPECT_EQ(h->meth.args[k].bt, m->args[k].bt) << m->name;
        }
        EXPECT_TRUE(tinst_known(m->opcode, m->methid)) << m->name;
    }
}

TEST(MethodList, IdsWithoutTableRowHaveHandlersAndAreKnown) {
    // tinst_find must fail for these ids while the other two lookups succeed: such an id can be
    // run and is accepted in object code, yet has no row in the table.
    for (int id : {(int)METH::table_max, (int)METH::table_index_stay}) {
        EXPECT_EQ(tinst_find(BT_TABLE, id, OPC_TABLE), nullptr) << id;
        EXPECT_NE(exec_find_method(BT_TABLE, id), nullptr) << id;
        EXPECT_TRUE(tinst_known(OPC_TABLE, id)) << id;
    }
    // Ids the list lacks are unknown, under every method opcode.
    EXPECT_FALSE(tinst_known(OPC_TABLE, METH::array_join));
    EXPECT_FALSE(tinst_known(OPC_ARRAY, 99));
    EXPECT_EQ(exec_find_method(BT_ARRAY, 99), nullptr);
    EXPECT_TRUE(tinst_known(OPC_FLOAT, METH::float_abs));
    // No float method has the id right after float_abs, so adding one there would break this
    // check.
    EXPECT_FALSE(tinst_known(OPC_FLOAT, METH::float_abs + 1));
}

TEST(MethodList, NamedIdsAreTheTableIds) {
    // The opcode is part of the key because it does not follow from the receiver: to_ascii on a
    // string runs under OPC_2ASC, and last on an enum under OPC_PUSH.
    struct {
        int id;
        int receiver;
        int opcode;
        const char *name;
    } cases[] = {
        {METH::string_length, BT_STRING, OPC_STRING, "length"},
        {METH::string_substr_in_chars, BT_STRING, OPC_STRING, "substr_in_chars"},
        {METH::binary_slice, BT_BINARY, OPC_BINARY, "slice"},
        {METH::array_concatenate, BT_ARRAY, OPC_ARRAY, "concatenate"},
        {METH::table_set_size, BT_TABLE, OPC_TABLE, "set_size"},
        {METH::float_sqrt, BT_FLOAT, OPC_FLOAT, "sqrt"},
        {METH::string_to_ascii, BT_STRING, OPC_2ASC, "to_ascii"},
        {METH::enum_last, BT_ENUM, OPC_PUSH, "last"},
    };
    for (auto &c : cases) {
        const TINST_METH *m = tinst_find(c.receiver, c.id, c.opcode);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_STREQ(m->name, c.name);
    }
}

// Object code that uses the table ids without a table row loads and runs.
std::string module_text() {
    // The ids are put into the text as numbers, so the module follows METH if they change.
    // __INIT__ pushes the value first and the key on top, storing 1 under "one" and 2 under "two".
    // Function second then asks for index 1, which is the second key, as indexes start at 0.
    return std::string(R"(module tmeth
file "tmeth.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
var ktpl string
var vtpl integer
table tab ktpl
const kone string "one"
const ktwo string "two"
function __INIT__ glob+public
line 1
    PUSH #1
    PUSH @kone
    PASSIGN @tab+INX
    PUSH #2
    PUSH @ktwo
    PASSIGN @tab+INX
    FRET
function last glob+public tspec=int_t
line 2
    TABLE/)") +
           std::to_string(METH::table_max) +
           R"( @tab
    FRET stk0
function second glob+public tspec=str_t
line 3
    PUSH #1
    TABLE/)" +
           std::to_string(METH::table_index_stay) +
           R"( @tab
    FRET stk0
)";
}

struct Methods : ExecTest {};

TEST_F(Methods, TableIdsWithoutTableRowLoadAndRun) {
    int32_t mod = omgr_getobjid(objset(), "tmeth");
    if (mod == OBJID_BAD) mod = load("tmeth", module_text());
    ASSERT_NE(mod, OBJID_BAD);
    DVAL r;
    r.tword = 0;
    // The test does not call __INIT__ itself, so the answer also depends on the interpreter having
    // run it before this function.
    ASSERT_TRUE(interp_run(mtx, objset(), mod, nullptr, "last", interp_new_args(mtx), 0, &r));
    // The answer is the highest index and not the number of keys, so two keys give 1.
    EXPECT_EQ(dval_int_of(&r), 1);  // two keys
    ASSERT_TRUE(interp_run(mtx, objset(), mod, nullptr, "second", interp_new_args(mtx), 0, &r));
    // The type is checked first because ptrval is read as a string below.
    ASSERT_EQ(dval_bt_of(&r), BT_STRING);
    EXPECT_STREQ(dstr_text((const dstr *)r.ptrval), "two");
}

// ---- registered rows ----

int probe_calls = 0;
// A method body is a plain function pointer with no room for test data, so it leaves what it saw
// in globals.
int32_t probe_seen = 0;
std::string probe_text;

// cv:probe(a string, b integer) -> integer: the receiver plus b, and a's text.
int probe_body(METH_CALL *c) {
    probe_calls++;
    probe_seen = dval_int_of(c->recv);
    probe_text = exec_meth_text(c, 0);
    c->res.tword = ((uint32_t)BT_INTEGER << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c->res.utlval = MTXID_BAD;
    // With the receiver 7 and b = 5 this gives 12.
    c->res.ival = dval_int_of(c->recv) + exec_meth_int(c, 1);
    return 1;
}

// The id travels in the count byte of the instruction, so it has to stay below 256.
const int kProbeId = 250;  // no compver method has it
// In the mask, bit k stands for argument k, so 0x2 marks b, which is argument 1. An unset string a
// is refused as well, although its bit is clear. The row with the null name ends the list.
const EXEC_METH kProbe[] = {
    {{"probe", BT_CV, kProbeId, OPC_CV, 0, TINST_A2(TREL_GIVEN, BT_STRING, TREL_GIVEN, BT_INTEGER),
      TREL_GIVEN, BT_INTEGER},
     0,
     0x2u,  // b must be set
     probe_body},
    {{nullptr, 0, 0, 0, 0, TINST_A0, 0, 0}, 0, 0, nullptr},
};
// The same id and body under a string receiver, so that only the receiver and its opcode can be
// the reason for refusing it.
const EXEC_METH kStringRow[] = {
    {{"probe", BT_STRING, kProbeId, OPC_STRING, 0, TINST_A0, TREL_GIVEN, BT_INTEGER}, 0, 0, probe_body},
    {{nullptr, 0, 0, 0, 0, TINST_A0, 0, 0}, 0, 0, nullptr},
};

struct Registered : ExecTest {
    INST prog[2];
    void SetUp() override {
        ExecTest::SetUp();
        // No module is needed: the receiver is an immediate and the arguments are on the stack, so
        // nothing is read from a segment.
        context(OBJID_BAD);
        ASSERT_NE(xc, nullptr);
        // CV/probe on the immediate compver 7, then FRET.
        prog[0].word = ((uint32_t)OPC_CV << 24) | ((uint32_t)kProbeId << 16) | (0x10u << 8) | BT_CV;
        // The immediate operand is the receiver, so it is not pushed and takes no stack cell.
        prog[0].operand = 7;
        prog[1].word = (uint32_t)OPC_FRET << 24;
        prog[1].operand = 0;
    }
    // Makes a string cell whose text is allocated in the test's mtx, which the cell also names as
    // its owner. The zero payload set first is replaced by the pointer.
    DVAL str(const char *s) {
        DVAL c = cell(BT_STRING, INIT | ABSP, 0, mtx);
        c.ptrval = dstr_create(mtx, s, 0);
        return c;
    }
};

TEST_F(Registered, OnlyCompverAndBindsiteRowsAreTaken) {
    EXPECT_EQ(exec_register_methods(kStringRow), 0);
    // A refused row must leave no trace in the lookup either.
    EXPECT_EQ(exec_find_method(BT_STRING, kProbeId), nullptr);
}

TEST_F(Registered, ARegisteredRowRunsInTheFrame) {
    // Another test registers the same rows, so registering them again in one process has to
    // succeed.
    ASSERT_EQ(exec_register_methods(kProbe), 1);
    push(str("hi"));
    push_int(5);
    xc->pc = prog;
    probe_calls = 0;
    // The handler is called directly and not through exec_loop, so the pc can be seen right after
    // this one instruction.
    ASSERT_TRUE(exec_get_handler(OPC_CV)(xc)) << emi_top(0);
    EXPECT_EQ(probe_calls, 1);
    EXPECT_EQ(probe_seen, 7);
    EXPECT_EQ(probe_text, "hi");
    // The two arguments are replaced by the result.
    ASSERT_EQ(xstk_size(xs), 1);
    EXPECT_EQ(dval_int_of(xstk_top(xs)), 12);
    // On success the handler itself moves the pc on to the FRET.
    EXPECT_EQ(xc->pc, prog + 1);
}

TEST_F(Registered, UnsetArgumentsFailBeforeTheBodyAndPopNothing) {
    ASSERT_EQ(exec_register_methods(kProbe), 1);
    // One argument is unset at a time, so each row shows that this argument alone stops the call.
    struct {
        bool set_a, set_b;
    } cases[] = {{false, true}, {true, false}};
    for (auto &k : cases) {
        // A stack position with the segment in its upper half and index 0 below, which empties the
        // stack: two pushes later its size is 2.
        xstk_setsize(xs, OSID_DVAL << 16);
        push(k.set_a ? str("x") : cell(BT_STRING, 0, 0, mtx));
        // The payload is 3 in both cases, so INIT is all that tells a set b from an unset one.
        DVAL b = cell(BT_INTEGER, k.set_b ? INIT : 0, 3);
        push(b);
        xc->pc = prog;
        probe_calls = 0;
        EXPECT_FALSE(exec_get_handler(OPC_CV)(xc));
        EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
        EXPECT_EQ(probe_calls, 0);
        // Both arguments are still there, as the check comes before anything is popped.
        EXPECT_EQ(xstk_size(xs), 2);
    }
}

}  // namespace
