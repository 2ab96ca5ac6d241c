// The dispatch loop: opcodes without a handler, the manager points, the
// activation-depth limit.
#include "exec_fixture.h"
#include "exec_meth.h"

using namespace exectest;

namespace {

const char *kLoop1 = R"(module loop1
file "loop1.ids"
tspec int_t name=integer builtin
function down glob+public tspec=int_t
param n frml+val tspec=int_t
line 1
    PUSH frm-1
    LEQ #0
    JUMP/2 @more
    FRET #0
more:
    PUSH frm-1
    SUB #1
    FCALL/1 @down
    FRET stk0
)";

struct Loop : ExecTest {
    int32_t mod = -1;
    void SetUp() override {
        ExecTest::SetUp();
        mod = omgr_getobjid(objset(), "loop1");
        if (mod == OBJID_BAD) mod = load("loop1", kLoop1);
        context(mod);
    }
};

TEST_F(Loop, OpcodesWithoutHandlerFailWithAMessage) {
    for (int opc : {OPC_PAT, OPC_COLL, OPC_CONN, OPC_PROC, OPC_PROD, OPC_RFCALL}) {
        INST prog[2] = {{(uint32_t)opc << 24, 0}, {(uint32_t)OPC_FRET << 24, 0}};
        xc->pc = prog;
        EXPECT_EQ(exec_loop(xc), 0) << opc;
        EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_BAD_OPCODE}) << opc;  // no report: not script code
    }
    INST fret = {(uint32_t)OPC_FRET << 24, 0};
    xc->pc = &fret;
    EXPECT_EQ(exec_loop(xc), 1);
    EXPECT_EQ(xc->pc, &fret);  // the pc stays on the FRET
    EXPECT_EQ(exec_current_xcon(), nullptr);
}

int cv_calls = 0;
int fake_cv(METH_CALL *c) {
    cv_calls++;
    c->res.tword = ((uint32_t)BT_BOOLEAN << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c->res.utlval = MTXID_BAD;
    c->res.ival = 1;
    return 1;
}
const EXEC_METH kFakeCv[] = {
    {{"fake", BT_CV, 0, OPC_CV, 0, TINST_A0, TREL_GIVEN, BT_BOOLEAN}, 0, 0, fake_cv},
    {{nullptr, 0, 0, 0, 0, TINST_A0, 0, 0}, 0, 0, nullptr},
};

TEST_F(Loop, ManagerInstructionsFailUntilFilled) {
    INST prog[2] = {{(uint32_t)OPC_CV << 24, 0}, {(uint32_t)OPC_FRET << 24, 0}};
    xc->pc = prog;
    EXPECT_EQ(exec_loop(xc), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_NOT_AVAILABLE});
    prog[0].word = (uint32_t)OPC_BSITE << 24;
    xc->pc = prog;
    EXPECT_EQ(exec_loop(xc), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_NOT_AVAILABLE});
    // A manager registers compver method 0; CV/0 on the immediate compver 0 runs it.
    ASSERT_EQ(exec_register_methods(kFakeCv), 1);
    prog[0].word = ((uint32_t)OPC_CV << 24) | (0x10u << 8) | BT_CV;
    xc->pc = prog;
    EXPECT_EQ(exec_loop(xc), 1);
    EXPECT_EQ(cv_calls, 1);
}

TEST_F(Loop, DepthLimitStopsRecursion) {
    int keep = exec_get_max_depth();
    exec_set_max_depth(30);
    idrargs *a = interp_new_args(mtx);
    interp_add_int(a, 20, BT_INTEGER);
    DVAL r;
    EXPECT_TRUE(interp_run(mtx, objset(), mod, nullptr, "down", a, 0, &r));
    EXPECT_EQ(dval_int_of(&r), 0);
    idrargs *b = interp_new_args(mtx);
    interp_add_int(b, 40, BT_INTEGER);
    EXPECT_FALSE(interp_run(mtx, objset(), mod, nullptr, "down", b, 0, &r));
    std::vector<int> ids = take_msgs();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), EMI_XO_CALL_DEPTH);  // the first message: the limit
    EXPECT_EQ(ids.size(), 31u);                // one abort report per active frame
    exec_set_max_depth(keep);
    // The depth count is back to 0: a deep but allowed run works again.
    EXPECT_TRUE(interp_run(mtx, objset(), mod, nullptr, "down", a, 0, &r));
}

}  // namespace
