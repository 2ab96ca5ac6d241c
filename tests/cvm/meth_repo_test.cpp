// Compver methods over a seeded repository: the result cells of the result
// handling words (id, flag, replace, filled, generic) as the script sees them.
#include <string>
#include <vector>

#include "am.h"
#include "ccg.h"
#include "cvm.h"
#include "dbcv.h"
#include "dbi/dbcv_support.h"
#include "dstr.h"
#include "exec_meth.h"
#include "idr/exec_fixture.h"
#include "testhooks.h"
#include "xstk.h"

namespace {

uint32_t tword(int bt, bool generic = false) {
    uint32_t w = ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    return generic ? w | DVAL_GENERIC_BIT : w;
}

class CvMethRepo : public dbitest::CvRepoTest {
protected:
    MTXID mtx = MTXID_BAD;
    XSTK *xs = nullptr;
    XCON *xc = nullptr;
    INST prog[2];
    CVID t0 = 0, t1 = 0, obj = 0;

    void SetUp() override {
        dbitest::CvRepoTest::SetUp();
        if (HasFatalFailure()) return;
        am_test_reset();
        cvm_test_reset();
        exectest::objset();
        ASSERT_EQ(exec_register_methods(ccg_cv_methods()), 1);
        mtx = MTX_OPEN();
        xs = xstk_create(mtx);
        xc = exec_create_xcon(mtx, OBJID_BAD, xs);
        ASSERT_NE(xc, nullptr);
        prog[1].word = (uint32_t)OPC_FRET << 24;
        prog[1].operand = 0;
        // obj is of type t1, whose super type is t0.
        t0 = make("cvtype", "t0", 1);
        t1 = make("cvtype", "t1", 1);
        obj = make("t1", "obj", t1);
        int level = dbt_start();
        ASSERT_EQ(level, 1);
        ASSERT_TRUE(dbcv_set_supertype(t1, t0));
        ASSERT_EQ(dbt_commit(level), 1);
        dbitest::take_messages();
    }
    void TearDown() override {
        mtx_close(mtx);
        am_test_reset();
        dbitest::CvRepoTest::TearDown();
    }
    CVID make(const char *cvtype, const char *name, CVID type) {
        char s[] = "IDS", t[32], n[64], v[] = "1";
        snprintf(t, sizeof t, "%s", cvtype);
        snprintf(n, sizeof n, "%s", name);
        int level = dbt_start();
        CVID id = dbcv_create(s, t, n, v, "alice", "131", 1000, 0, 0, -1, type, 100, nullptr);
        EXPECT_EQ(dbt_commit(level), 1);
        return id;
    }
    DVAL str(const char *s) {
        DVAL c = exectest::cell(BT_STRING, INIT | ABSP, 0, mtx);
        c.ptrval = dstr_create(mtx, s, 0);
        return c;
    }
    // Runs the method on the immediate receiver cv with the arguments given.
    int run(int methid, CVID cv, const std::vector<DVAL> &args) {
        xstk_setsize(xs, OSID_DVAL << 16);
        for (const DVAL &a : args) xstk_push(xs, &a, 1);
        prog[0].word = ((uint32_t)OPC_CV << 24) | ((uint32_t)methid << 16) | (0x10u << 8) | BT_CV;
        prog[0].operand = (int32_t)cv;
        xc->pc = prog;
        return exec_get_handler(OPC_CV)(xc);
    }
};

TEST_P(CvMethRepo, ResultCellsOfTheResultWords) {
    struct {
        const char *what;
        int methid;
        CVID cv;
        std::vector<DVAL> args;
        uint32_t tword;
        int32_t value;
    } cases[] = {
        // id: the super type of an object is its type; a type's is its super type.
        {"super_type of obj", METH::cv_super_type, obj, {}, tword(BT_CV), (int32_t)t1},
        {"super_type of t1", METH::cv_super_type, t1, {}, tword(BT_CV), (int32_t)t0},
        {"super_type of t0", METH::cv_super_type, t0, {}, tword(BT_CV), 0},
        // flag: an attribute that does not exist.
        {"attr_exists",
         METH::cv_attr_exists,
         obj,
         {str("nothing"), exectest::cell(BT_BOOLEAN, INIT, 1)},
         tword(BT_BOOLEAN),
         0},
        // relation_create_time without the relation: the time 0.
        {"relation_create_time",
         METH::cv_relation_create_time,
         obj,
         {str("successor"), exectest::cell(BT_CV, INIT, (int64_t)t0)},
         tword(BT_TIME),
         0},
    };
    for (auto &k : cases) {
        ASSERT_TRUE(run(k.methid, k.cv, k.args)) << k.what << ": " << emi_gettop(0);
        dbitest::take_messages();
        ASSERT_EQ(xstk_size(xs), 1) << k.what;
        const DVAL *r = xstk_top(xs);
        EXPECT_EQ(r->tword, k.tword) << k.what;
        EXPECT_EQ(r->utlval, MTXID_BAD) << k.what;
        EXPECT_EQ(dval_int_of(r), k.value) << k.what;
        EXPECT_EQ(xc->pc, prog + 1) << k.what;
    }
}

TEST_P(CvMethRepo, AValueThatCannotBeReadIsAGenericVoidAndTheScriptGoesOn) {
    for (int methid : {(int)METH::cv_attr_value, (int)METH::cv_dflt_attr_value}) {
        ASSERT_TRUE(run(methid, obj, {str("nothing")})) << methid << ": " << emi_gettop(0);
        dbitest::take_messages();
        ASSERT_EQ(xstk_size(xs), 1);
        const DVAL *r = xstk_top(xs);
        EXPECT_TRUE(dval_is_generic(r)) << methid;
        EXPECT_EQ(dval_gbt_of(r), BT_VOID) << methid;
        EXPECT_EQ(xc->pc, prog + 1);
    }
}

// The void of a name found nowhere (attr_value succeeds) and the void of a
// failed read (dflt_attr_value fails, the frame answers) are the same cell.
TEST_P(CvMethRepo, AMissingAttributeAndAFailedReadGiveTheSameVoid) {
    std::vector<uint32_t> words;
    for (int methid : {(int)METH::cv_attr_value, (int)METH::cv_dflt_attr_value}) {
        ASSERT_TRUE(run(methid, obj, {str("nothing")})) << methid << ": " << emi_gettop(0);
        dbitest::take_messages();
        ASSERT_EQ(xstk_size(xs), 1);
        const DVAL *r = xstk_top(xs);
        EXPECT_EQ(r->tword, tword(BT_VOID, true)) << methid;
        EXPECT_EQ(r->utlval, MTXID_BAD) << methid;
        words.push_back(r->tword);
    }
    EXPECT_EQ(words[0], words[1]);
}

TEST_P(CvMethRepo, AnIdThatCannotBeReadFailsTheInstructionWithAMessage) {
    // An object that does not exist has no type to read: all ones fails.
    EXPECT_FALSE(run(METH::cv_super_type, 99999, {}));
    std::vector<int> ids = dbitest::take_ids();
    EXPECT_FALSE(ids.empty());
    EXPECT_EQ(xstk_size(xs), 0);
    EXPECT_EQ(xc->pc, prog);
}

INSTANTIATE_TEST_SUITE_P(Db, CvMethRepo, ::testing::Values(testsupport::SqlcBackend::sqlite),
                         testsupport::sqlc_param_name);

}  // namespace
