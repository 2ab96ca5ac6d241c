// Compver methods: the rows of the method table, the registered bodies, and
// how the frame treats receivers and arguments before any operation runs.
#include <cstring>
#include <set>
#include <string>

#include "ccg.h"
#include "dstr.h"
#include "exec_meth.h"
#include "idr/exec_fixture.h"
#include "inst.h"
#include "tinst.h"
#include "trace.h"

using namespace exectest;

namespace {

// Checks the compver method rows at rest, table against registered bodies, and then runs single
// instructions through the OPC_CV handler. cv_inst packs the instruction word as opcode, method
// id, mode and basetype, one byte each from the top; the operand travels beside it. The fixture's
// run places that word in front of an OPC_FRET, so a test reads the outcome in three places: the
// handler's return value, the stack xs, and whether pc moved from prog to prog + 1.
INST cv_inst(int methid, int mode, int bt, int32_t operand) {
    INST i;
    i.word = ((uint32_t)OPC_CV << 24) | ((uint32_t)methid << 16) | ((uint32_t)mode << 8) | (uint32_t)bt;
    i.operand = operand;
    return i;
}
// With kImm the receiver is the instruction's operand (7 in these tests); with kStk it is taken
// from the stack and has to be pushed first.
const int kImm = 0x10, kStk = 0x20;

TEST(CvMethodTable, HundredCompverRowsWithTheReplacingOnesMarked) {
    int rows = 0, cv = 0;
    std::set<int> ids;
    std::set<int> replacing;
    for (const TINST_METH *m = tinst_meths; m->name; m++) {
        if (m->receiver != BT_CV) continue;
        rows++;
        if (m->opcode != OPC_CV) {
            EXPECT_EQ(m->methid, 33) << m->name;  // init and to_ascii
            continue;
        }
        cv++;
        // Ids have to be unique among the OPC_CV rows, because the instruction word names the
        // method by id; insert reports false on a repeat.
        EXPECT_TRUE(ids.insert(m->methid).second) << "duplicate id " << m->methid;
        // The next test relies on the same mark: changes decides there which methods accept an
        // unset receiver.
        if (m->changes) replacing.insert(m->methid);
    }
    EXPECT_EQ(rows, 100);
    // The two rows that share id 33 under other opcodes make the difference between 100 and 98.
    EXPECT_EQ(cv, 98);
    EXPECT_EQ(replacing, (std::set<int>{35, 51, 63, 65, 88, 90, 133, 175}));
}

TEST(CvMethodTable, RegisteredRowsMatchTheTableAndFetchTheirReceiversAsTheyMust) {
    int n = 0;
    for (const EXEC_METH *h = ccg_cv_methods(); h->meth.name; h++, n++) {
        // Looking the row up by id and then comparing names catches a body registered under
        // another method's id.
        const TINST_METH *m = tinst_find(BT_CV, h->meth.methid, OPC_CV);
        ASSERT_NE(m, nullptr) << h->meth.name;
        EXPECT_STREQ(m->name, h->meth.name);
        EXPECT_NE(h->body, nullptr) << h->meth.name;
        // Only the replacing methods accept an unset receiver.
        EXPECT_EQ((h->flags & TINST_RECV_UNSET) != 0, m->changes != 0) << m->name;
        // The flag is required even where need is 0, as for cv_next in the test below.
        EXPECT_TRUE(h->flags & TINST_NEED_LISTED) << m->name;
    }
    // The loop goes from registered rows to the table, so a table row without a body would only
    // show up in this count.
    EXPECT_EQ(n, 98);
}

TEST(CvMethodTable, ArgumentsThatMustBeSet) {
    struct {
        int id;
        // Bit k marks argument k, counted from 0, as one that must be set. For derive 0x3c is
        // binary 111100, so arguments 2 to 5 of its seven are marked and 0, 1 and 6 are not.
        unsigned need;
    } cases[] = {
        {METH::cv_identify, 0xf},
        {METH::cv_next, 0x0},
        {METH::cv_create, 0xf},
        {METH::cv_derive, 0x3c},
        {METH::cv_copy_parts, 0x0},
        {METH::cv_set_wa_times, 0x1},
        {METH::cv_attr_set_mod_time, 0x3},
        {METH::cv_attribute_values, 0x2},
        {METH::cv_attr_compile, 0x3},
        {METH::cv_relate, 0x1},
        {METH::cv_set_ui_info, 0x0},
        {METH::cv_attr_copy, 0x0},
    };
    for (auto &k : cases) {
        const EXEC_METH *h = nullptr;
        for (const EXEC_METH *r = ccg_cv_methods(); r->meth.name; r++)
            if (r->meth.methid == k.id) h = r;
        // h stays null when no registered row has the id, and the test stops here before h->need
        // is read.
        ASSERT_NE(h, nullptr) << k.id;
        EXPECT_EQ(h->need, k.need) << h->meth.name;
    }
}

TEST(CvMethodTable, MethodInfoNamesTypeMethodAndArgumentCount) {
    struct {
        int id;
        const char *name;
        int argc;
    } cases[] = {
        {175, "identify_fullname", 1}, {65, "derive", 7},
        {178, "sourcename", 0},        {77, "set_ui_info", 1},
        {167, "attribute_values", 2},  {151, "bg_elements", 0},
    };
    for (auto &k : cases) {
        const char *type = nullptr, *method = nullptr;
        // Starting from -1 shows that the 0 of sourcename and bg_elements was really written by
        // the call.
        int argc = -1;
        ASSERT_EQ(exec_method_info(BT_CV, k.id, &type, &method, &argc), 1) << k.id;
        EXPECT_STREQ(type, "compver");
        EXPECT_STREQ(method, k.name);
        EXPECT_EQ(argc, k.argc) << k.name;
    }
    const TINST_METH *ui = tinst_find(BT_CV, 77, OPC_CV);
    ASSERT_NE(ui, nullptr);
    EXPECT_STREQ(ui->args[0].name, "b");
    const char *type = nullptr, *method = nullptr;
    int argc = -1;
    // An unknown id answers 0 but still sets both names, from null to the empty string.
    EXPECT_EQ(exec_method_info(BT_CV, 250, &type, &method, &argc), 0);
    EXPECT_STREQ(type, "");
    EXPECT_STREQ(method, "");
}

// ---- the frame with the registered rows ----

struct CvFrame : ExecTest {
    // Slot 0 takes the instruction under test; slot 1 stays OPC_FRET, so pc has a valid
    // instruction to land on after a success.
    INST prog[2];
    void SetUp() override {
        ExecTest::SetUp();
        ASSERT_EQ(exec_register_methods(ccg_cv_methods()), 1);
        context(OBJID_BAD);
        ASSERT_NE(xc, nullptr);
        prog[1].word = (uint32_t)OPC_FRET << 24;
        prog[1].operand = 0;
    }
    // Calls the handler directly, so one instruction is executed per call, and resets pc each
    // time, so a failed case does not shift the next one.
    int run(INST i) {
        prog[0] = i;
        xc->pc = prog;
        return exec_get_handler(OPC_CV)(xc);
    }
    DVAL str(const char *s) {
        DVAL c = cell(BT_STRING, INIT | ABSP, 0, mtx);
        c.ptrval = dstr_create(mtx, s, 0);
        return c;
    }
};

TEST_F(CvFrame, MethodsWithoutAnOperationFailNamingTheMethod) {
    struct {
        int id;
        int args;
        const char *text;
    } cases[] = {
        {113, 0, "Method compver:processors failed"},
        {121, 0, "Method compver:collectors failed"},
        {150, 0, "Method compver:bgraph_cv failed"},
        {151, 0, "Method compver:bg_elements failed"},
        {86, 3, "Method compver:dflt_attr_change_status failed"},
    };
    for (auto &k : cases) {
        // Empties the stack. A failed instruction leaves its arguments there, and they would
        // otherwise add to the next case's size.
        xstk_setsize(xs, OSID_DVAL << 16);
        for (int i = 0; i < k.args; i++) push(str("x"));
        EXPECT_FALSE(run(cv_inst(k.id, kImm, BT_CV, 7))) << k.id;
        EXPECT_EQ(emi_top(0), EMI_XO_METHOD_FAILED);
        // The text has to be read before take_msgs, which drains the messages and so also keeps
        // them out of the next case.
        EXPECT_STREQ(emi_gettop(0), k.text);
        EXPECT_EQ(take_msgs().size(), 1u);
        EXPECT_EQ(xstk_size(xs), k.args);  // nothing popped
        EXPECT_EQ(xc->pc, prog);
    }
}

TEST_F(CvFrame, UnsetMarkedArgumentsFailWith4300BeforeTheOperation) {
    // set_wa_times(a! time), attr_set_mod_time(a! string, b! time),
    // create(a!, b!, c!, d! string, e compver) with its version unset.
    struct {
        int id;
        std::vector<DVAL> args;
    } cases[] = {
        {METH::cv_set_wa_times, {cell(BT_TIME, 0, 0)}},
        {METH::cv_attr_set_mod_time, {str("a"), cell(BT_TIME, 0, 0)}},
        {METH::cv_attr_set_mod_time, {cell(BT_STRING, 0, 0, mtx), cell(BT_TIME, INIT, 5)}},
        {METH::cv_create, {str("s"), str("t"), str("n"), cell(BT_STRING, 0, 0, mtx), cell(BT_CV, INIT, 0)}},
        {METH::cv_attribute_values, {cell(BT_BOOLEAN, INIT, 1), cell(BT_ARRAY, 0, 0)}},
    };
    for (auto &k : cases) {
        xstk_setsize(xs, OSID_DVAL << 16);
        for (auto &a : k.args) push(a);
        EXPECT_FALSE(run(cv_inst(k.id, kImm, BT_CV, 7))) << k.id;
        std::vector<int> msgs = take_msgs();
        ASSERT_FALSE(msgs.empty());
        // Either id will do, the one for plain data or the one for arrays, as the last case leaves
        // an array unset.
        EXPECT_TRUE(msgs[0] == EMI_XO_UNSET_DATA || msgs[0] == EMI_ARY_UNSET_DATA) << msgs[0];
        // A single message also shows that the operation did not start: without an open repository
        // it would have added messages of its own.
        EXPECT_EQ(msgs.size(), 1u) << k.id;
        EXPECT_EQ(xstk_size(xs), (int)k.args.size());
    }
}

TEST_F(CvFrame, ReceiversThatAreNoSetCompverFailWithAMessage) {
    // An integer receiver, and an unset compver for a method that reads it.
    push_int(3);
    // Basetype and operand are 0 here because the receiver is the cell on the stack.
    EXPECT_FALSE(run(cv_inst(METH::cv_exists, kStk, 0, 0)));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
    // Clears whatever the failed call left behind, so the unset compver is the only cell for the
    // next one.
    xstk_setsize(xs, OSID_DVAL << 16);
    push(cell(BT_CV, 0, 0));
    EXPECT_FALSE(run(cv_inst(METH::cv_exists, kStk, 0, 0)));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_UNSET_DATA});
}

TEST_F(CvFrame, AFlagMethodWhoseOperationFailsAnswersFalseAndKeepsItsMessages) {
    // No repository is open: the operation fails with messages of its own;
    // the instruction goes on with FALSE in place of the two arguments, and
    // the handler adds no message.
    push(str("color"));
    push(str("red"));
    EXPECT_TRUE(run(cv_inst(METH::cv_attr_set_value, kImm, BT_CV, 7)));
    std::vector<int> msgs = take_msgs();
    EXPECT_FALSE(msgs.empty());
    for (int id : msgs) EXPECT_NE(id, EMI_XO_METHOD_FAILED);
    // Two strings went in and one cell is left: the arguments are popped although the operation
    // failed. A failure of the frame itself, as in the tests above, leaves the stack and pc alone.
    ASSERT_EQ(xstk_size(xs), 1);
    EXPECT_EQ(dval_bt_of(xstk_top(xs)), BT_BOOLEAN);
    EXPECT_EQ(dval_int_of(xstk_top(xs)), 0);
    EXPECT_EQ(xc->pc, prog + 1);
}

TEST_F(CvFrame, WronglyTypedArgumentFails) {
    push(str("not a time"));
    // The string is set, so the check for unset data has nothing to object to; its basetype is
    // what fails, with the same message as a receiver of the wrong type.
    EXPECT_FALSE(run(cv_inst(METH::cv_set_sync_times, kImm, BT_CV, 7)));
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_OPERAND});
    EXPECT_EQ(xstk_size(xs), 1);
}

}  // namespace
