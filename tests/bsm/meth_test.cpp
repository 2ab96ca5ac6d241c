// The bindsite methods run through the method instruction over the
// three-level project of the data-base tests, on both backends: a small
// module keeps each method's receiver in a module variable; the frame is
// also driven directly for cells a script cannot easily make.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bsm.h"
#include "dbi/project_fixture.h"
#include "dbcv.h"
#include "dbt.h"
#include "dstr.h"
#include "emi.h"
#include "exec.h"
#include "exec_meth.h"
#include "idr/exec_fixture.h"
#include "interp.h"
#include "omgr.h"
#include "support/repevent.h"
#include "tinst.h"
#include "trace.h"
#include "xstk.h"

using namespace dbitest;

namespace {

// s is the receiver of every method; u is a bindsite never set (w is the
// one that last sets from unset). Methods
// answering a boolean or bindsite give it as an integer.
const char *kRows = R"(module bsrows
file "bsrows.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
tspec bs_t name=bindsite builtin
var s bindsite
var u bindsite
var w bindsite
var bs_tpl bindsite
var cv_tpl compver
var int_tpl integer

function get glob+public tspec=int_t
line 1
    PUSH @s
    CAST @int_tpl
    FRET stk0

function set glob+public tspec=int_t
param id frml+val tspec=int_t
line 2
    PUSH frm-1
    CAST @bs_tpl
    PASSIGN @s
    FRET #1

function last glob+public tspec=int_t
param owner frml+val tspec=int_t
line 3
    PUSH frm-1
    CAST @cv_tpl
    BSITE/32 @s
    CAST @int_tpl
    FRET stk0

function previous glob+public tspec=int_t
line 4
    BSITE/134 @s
    CAST @int_tpl
    FRET stk0

function next glob+public tspec=int_t
line 5
    BSITE/63 @s
    CAST @int_tpl
    FRET stk0

function unset_previous glob+public tspec=int_t
line 6
    BSITE/134 @u
    CAST @int_tpl
    FRET stk0

function unset_next glob+public tspec=int_t
line 7
    BSITE/63 @u
    CAST @int_tpl
    FRET stk0

function unset_last glob+public tspec=int_t
param owner frml+val tspec=int_t
line 8
    PUSH frm-1
    CAST @cv_tpl
    BSITE/32 @w
    CAST @int_tpl
    FRET stk0

function create glob+public tspec=int_t
param tag frml+val tspec=str_t
param owner frml+val tspec=int_t
param type frml+val tspec=int_t
param descr frml+val tspec=str_t
param before frml+val tspec=int_t
line 9
    PUSH frm-5
    PUSH frm-4
    CAST @cv_tpl
    PUSH frm-3
    CAST @cv_tpl
    PUSH frm-2
    PUSH frm-1
    CAST @bs_tpl
    BSITE/51 @s
    CAST @int_tpl
    FRET stk0

function tag glob+public tspec=str_t
line 10
    BSITE/39 @s
    FRET stk0

function descriptor glob+public tspec=str_t
line 11
    BSITE/40 @s
    FRET stk0
)";

class BsMeth : public ProjectTest {
protected:
    MTXID m = MTXID_BAD;
    XSTK *xs = nullptr;
    XCON *xc = nullptr;
    INST prog[2];

    int sample() const override { return 1; }
    void SetUp() override {
        ProjectTest::SetUp();
        if (HasFatalFailure()) return;
        testsupport::load_sample_lib();
        if (HasFatalFailure()) return;
        ASSERT_EQ(exec_register_methods(Bsm_method_rows()), 1);
        ASSERT_EQ(exectest::add_module_once("bsrows", kRows), 1);
        Bsm_reset_cache();
        m = MTX_OPEN();
        xs = xstk_create(m);
        xc = exec_create_xcon(m, OBJID_BAD, xs);
        ASSERT_NE(xc, nullptr);
        prog[1].word = (uint32_t)OPC_FRET << 24;
        prog[1].operand = 0;
        take_ids();
    }
    void TearDown() override {
        if (m != MTXID_BAD) mtx_close(m);
        take_ids();
        ProjectTest::TearDown();
    }
    // bsrows:fn with its arguments as texts: the integer it answers, -999
    // when the call failed.
    int row(const char *fn, std::vector<std::string> args = {}) {
        return exectest::run_int("bsrows", fn, args);
    }
    // A string result of bsrows:fn; "<failed>" when the call failed.
    std::string text(const char *fn) {
        MTXID t = MTX_OPEN();
        char *out = nullptr;
        std::string r = "<failed>";
        if (interp_call(t, 12, &out, "bsrows", fn, 17) && out) r = out;
        mtx_close(t);
        return r;
    }
    void set(BSID bs) { ASSERT_EQ(row("set", {std::to_string(bs)}), 1); }
    int get() { return row("get"); }

    // The frame directly: method methid on the immediate receiver (basetype
    // bt, value v) with args; 1 done, 0 failed.
    int run(int methid, int bt, int32_t v, const std::vector<DVAL> &args) {
        xstk_setsize(xs, OSID_DVAL << 16);
        for (const DVAL &a : args) xstk_push(xs, &a, 1);
        prog[0].word = ((uint32_t)OPC_BSITE << 24) | ((uint32_t)methid << 16) | (0x10u << 8) | (uint32_t)bt;
        prog[0].operand = v;
        xc->pc = prog;
        return exec_get_handler(OPC_BSITE)(xc);
    }
    DVAL str(const char *t) {
        DVAL c = exectest::cell(BT_STRING, INIT | ABSP, 0, m);
        c.ptrval = dstr_create(m, t, 0);
        return c;
    }
    DVAL unset_str() { return exectest::cell(BT_STRING, 0, 0, m); }
    std::vector<entid> chain(CVID owner) { return ids(dbbs_fetch_cv_bsites(owner, ctx, 1)); }
    static long count(const std::string &table) {
        int32_t n = -1;
        int ind = 0;
        sqlc_out o = sqlc_oint(&n, &ind);
        std::string q = "select count(*) from " + table;
        EXPECT_EQ(sqlc_prepare("bsmeth_count", q.c_str()), 0) << q;
        EXPECT_EQ(sqlc_select1("bsmeth_count", nullptr, 0, &o, 1), 0) << q;
        return n;
    }
    const DVAL *top() { return xstk_top(xs); }
};

TEST(BsMethodTable, ThirtyFourBindsiteRowsWithTheReplacingOnesMarked) {
    int rows = 0;
    std::vector<int> replacing;
    for (const TINST_METH *t = tinst_meths; t->name; t++) {
        if (t->receiver != BT_BSITE) continue;
        rows++;
        if (t->opcode == OPC_BSITE && t->changes) replacing.push_back(t->methid);
    }
    EXPECT_EQ(rows, 34);  // 32 methods, init and to_ascii
    std::sort(replacing.begin(), replacing.end());
    EXPECT_EQ(replacing, (std::vector<int>{32, 51, 63, 134}));
    int n = 0;
    for (const EXEC_METH *h = Bsm_method_rows(); h->meth.name; h++, n++) {
        const TINST_METH *t = tinst_find(BT_BSITE, h->meth.methid, OPC_BSITE);
        ASSERT_NE(t, nullptr) << h->meth.name;
        EXPECT_STREQ(t->name, h->meth.name);
        EXPECT_NE(h->body, nullptr) << h->meth.name;
        // Only create and last fetch their receiver for writing.
        bool unset_ok = h->meth.methid == 51 || h->meth.methid == 32;
        EXPECT_EQ((h->flags & TINST_RECV_UNSET) != 0, unset_ok) << h->meth.name;
    }
    EXPECT_EQ(n, 32);
    const char *type = nullptr, *method = nullptr;
    int argc = -1;
    ASSERT_EQ(exec_method_info(BT_BSITE, 204, &type, &method, &argc), 1);
    EXPECT_STREQ(type, "bindsite");
    EXPECT_STREQ(method, "rebind_async");
    EXPECT_EQ(argc, 2);
}

// last then previous visits an object's sites from the last to the first;
// last of an object without sites and previous of the first give 0 and
// FALSE. last works on a bindsite never set.
TEST_P(BsMeth, LastAndPreviousLoopFromTheLastToTheFirst) {
    for (CVID owner : {D1, D2, R}) {
        SCOPED_TRACE(owner);
        std::vector<int> seen;
        int more = row("last", {std::to_string(owner)});
        while (more == 1) {
            seen.push_back(get());
            more = row("previous");
        }
        EXPECT_EQ(more, 0);
        EXPECT_EQ(get(), 0);
        std::vector<entid> order = chain(owner);
        std::vector<int> want(order.rbegin(), order.rend());
        EXPECT_EQ(seen, want);
    }
    set(2003);
    EXPECT_EQ(row("last", {std::to_string(F1)}), 0);  // a file owns no sites
    EXPECT_EQ(get(), 0);
    EXPECT_EQ(row("unset_last", {std::to_string(D1)}), 1);
    EXPECT_TRUE(take_ids().empty());
}

// next answers the successor and leaves the receiver; at the chain's end it
// answers 0, never the stored end marker.
TEST_P(BsMeth, NextGivesTheSuccessorAndZeroAtTheEnd) {
    struct {
        BSID bs;
        int next;
    } cases[] = {{2003, 2004}, {2004, 2011}, {2011, 0}, {2006, 2005}, {2005, 0}, {2000, 0}};
    for (auto &k : cases) {
        set(k.bs);
        EXPECT_EQ(row("next"), k.next) << k.bs;
        EXPECT_EQ(get(), (int)k.bs);
    }
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(BsMeth, ReceiversThatAreUnsetOrNoBindsiteFailWithAMessage) {
    // Read fetches of a bindsite never set: 4300, the call fails.
    for (const char *fn : {"unset_previous", "unset_next"}) {
        EXPECT_EQ(row(fn), -999) << fn;
        std::vector<int> ids = take_ids();
        EXPECT_NE(std::find(ids.begin(), ids.end(), (int)EMI_XO_UNSET_DATA), ids.end())
            << fn << ": " << ::testing::PrintToString(ids);
    }
    // An integer or compver cell as the receiver: the operand message.
    for (int bt : {BT_INTEGER, BT_CV}) {
        EXPECT_FALSE(run(METH::bsite_tag, bt, 2003, {})) << bt;
        EXPECT_EQ(take_ids(), std::vector<int>{EMI_XO_OPERAND}) << bt;
    }
}

TEST_P(BsMeth, CreateReplacesTheReceiverAndUnsetTextsAreRefused) {
    set(2003);
    int ok = row("create", {"n", std::to_string(R), "404", "SUB/file/N/9", "2002"});
    ASSERT_EQ(ok, 1) << ::testing::PrintToString(take_ids());
    BSID n = (BSID)get();
    EXPECT_NE(n, 2003u);
    EXPECT_EQ(chain(R), (std::vector<entid>{2001, (entid)n, 2002, 2007}));
    EXPECT_EQ(text("tag"), "n");
    EXPECT_EQ(text("descriptor"), "SUB/file/N");

    // A refused create: FALSE, the receiver 0, the manager's message.
    set(2003);
    EXPECT_EQ(row("create", {"n2", std::to_string(R), "404", "SUB/dir", "0"}), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_EQ(get(), 0);
    EXPECT_EQ(chain(R).size(), 4u);

    // Unset tag or descriptor: 4300, nothing made, the five arguments stay.
    const long before = count("bsite");
    for (int unset : {0, 3}) {
        std::vector<DVAL> args = {str("t"), exectest::cell(BT_CV, INIT, R), exectest::cell(BT_CV, INIT, 404),
                                  str("SUB/file/T"), exectest::cell(BT_BSITE, INIT, 0)};
        args[unset] = unset_str();
        EXPECT_FALSE(run(METH::bsite_create, BT_BSITE, 0, args)) << unset;
        EXPECT_EQ(take_ids(), std::vector<int>{EMI_XO_UNSET_DATA}) << unset;
        EXPECT_EQ(xstk_size(xs), 5);
    }
    EXPECT_EQ(count("bsite"), before);
}

// Made-up ids, unset and over-long texts, bindings of deleted versions:
// messages, no crash, nothing written.
TEST_P(BsMeth, BadInputGivesMessagesAndWritesNothing) {
    const long sites = count("bsite"), binds = count("bind");
    const std::string descr = Bsm_descriptor(2003);
    struct {
        const char *what;
        int methid;
        BSID bs;
        std::vector<DVAL> args;
        int done;    // the instruction's answer
        int result;  // the boolean result when done; -1 not looked at
        int msg;     // the first message; -1 any, 0 none
    } cases[] = {
        {"delete of a made-up site", METH::bsite_delete, 99999, {}, 1, 0, EMI_BSM_NO_SITE},
        {"set_tag of a made-up site", METH::bsite_set_tag, 99999, {str("x")}, 1, 0, EMI_BSM_NO_SITE},
        {"set_tag unset", METH::bsite_set_tag, 2003, {unset_str()}, 0, -1, EMI_XO_UNSET_DATA},
        {"set_tag over-long", METH::bsite_set_tag, 2003, {str(std::string(40, 't').c_str())}, 1, 0, -1},
        {"set_descriptor over the column",
         METH::bsite_set_descriptor,
         2003,
         {str(("SUB/dir/" + std::string(300, 'x')).c_str())},
         1,
         0,
         -1},
        {"set_descriptor of two parts", METH::bsite_set_descriptor, 2003, {str("SUB/dir")}, 1, 0, -1},
        {"set_next to a made-up site",
         METH::bsite_set_next,
         2003,
         {exectest::cell(BT_BSITE, INIT, 99999)},
         1,
         0,
         EMI_BSM_NO_SITE},
        {"set_next of a made-up site",
         METH::bsite_set_next,
         99999,
         {exectest::cell(BT_BSITE, INIT, 2004)},
         1,
         0,
         EMI_BSM_NO_SITE},
        {"bind a made-up version",
         METH::bsite_bind,
         2011,
         {exectest::cell(BT_CV, INIT, P), exectest::cell(BT_CV, INIT, 99999)},
         1,
         0,
         -1},
        {"bind at a made-up site",
         METH::bsite_bind,
         99999,
         {exectest::cell(BT_CV, INIT, P), exectest::cell(BT_CV, INIT, F1)},
         1,
         0,
         -1},
        {"get_wa_time unset project",
         METH::bsite_get_wa_time,
         2003,
         {exectest::cell(BT_CV, 0, 0)},
         0,
         -1,
         EMI_XO_UNSET_DATA},
        {"set_wa_time unset time",
         METH::bsite_set_wa_time,
         2003,
         {exectest::cell(BT_CV, INIT, P), exectest::cell(BT_TIME, 0, 0)},
         0,
         -1,
         EMI_XO_UNSET_DATA},
        {"set_bind_time wrongly typed",
         METH::bsite_set_bind_time,
         2003,
         {exectest::cell(BT_CV, INIT, P), str("noon")},
         0,
         -1,
         EMI_XO_OPERAND},
        {"dflt_labels has no operation", METH::bsite_dflt_labels, 2003, {}, 0, -1, EMI_XO_METHOD_FAILED},
        {"dflt_set_descriptor has no operation",
         METH::bsite_dflt_set_descriptor,
         2003,
         {str("SUB/a/b")},
         0,
         -1,
         EMI_XO_METHOD_FAILED},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(run(k.methid, BT_BSITE, (int32_t)k.bs, k.args), k.done);
        std::vector<int> ids = take_ids();
        if (k.msg == 0) {
            EXPECT_TRUE(ids.empty()) << ::testing::PrintToString(ids);
        } else {
            ASSERT_FALSE(ids.empty());
            if (k.msg > 0) {
                EXPECT_EQ(ids[0], k.msg) << ::testing::PrintToString(ids);
            }
        }
        if (k.done) {
            ASSERT_EQ(xstk_size(xs), 1);
            if (k.result >= 0) {
                EXPECT_EQ(dval_int_of(top()), k.result);
            }
        } else {
            EXPECT_EQ(xstk_size(xs), (int)k.args.size());
        }
        EXPECT_FALSE(dbt_intransac());
    }
    EXPECT_EQ(count("bsite"), sites);
    EXPECT_EQ(count("bind"), binds);
    EXPECT_STREQ(Bsm_tag(2003), "x");
    dbbs_cache_invalidate(0);
    EXPECT_EQ(Bsm_descriptor(2003), descr);
}

// Reads of a made-up site: either a result of the row's type (the empty
// text, 0 or FALSE the manager answers for it) or a failed instruction with
// a message (labels and candidates).
TEST_P(BsMeth, ReadsOfAMadeUpSiteAnswerOrFailWithAMessage) {
    const DVAL project = exectest::cell(BT_CV, INIT, P);
    struct {
        int methid;
        std::vector<DVAL> args;
        int bt;
    } cases[] = {
        {METH::bsite_tag, {}, BT_STRING},
        {METH::bsite_descriptor, {}, BT_STRING},
        {METH::bsite_owner, {}, BT_CV},
        {METH::bsite_type_cv, {}, BT_CV},
        {METH::bsite_previous, {}, BT_BOOLEAN},
        {METH::bsite_next, {}, BT_BSITE},
        {METH::bsite_is_bound, {project}, BT_BOOLEAN},
        {METH::bsite_binding, {project}, BT_CV},
        {METH::bsite_get_bind_time, {project}, BT_TIME},
        {METH::bsite_labels, {}, BT_ARRAY},
        {METH::bsite_candidates, {}, BT_ARRAY},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.methid);
        int done = run(k.methid, BT_BSITE, 99999, k.args);
        std::vector<int> ids = take_ids();
        if (done) {
            ASSERT_EQ(xstk_size(xs), 1);
            EXPECT_EQ(dval_bt_of(top()), k.bt);
        } else {
            EXPECT_FALSE(ids.empty());
            EXPECT_EQ(xstk_size(xs), (int)k.args.size());
        }
        EXPECT_FALSE(dbt_intransac());
    }
}

// Reading sites and bindings whose rows another tool removed: the reads
// answer, the changes refuse with a message, nothing is left half-written.
TEST_P(BsMeth, BindingsOfDeletedVersions) {
    sql("delete from compver where id = " + std::to_string(F1));
    dbcv_cache_invalidate(F1);
    Bsm_reset_cache();
    const long binds = count("bind");
    // binding answers what the row holds, or fails with a message.
    int done = run(METH::bsite_binding, BT_BSITE, 2003, {exectest::cell(BT_CV, INIT, P)});
    std::vector<int> ids = take_ids();
    if (done) {
        EXPECT_EQ(dval_bt_of(top()), BT_CV);
    } else {
        EXPECT_FALSE(ids.empty());
    }
    // Binding the deleted version elsewhere is refused.
    EXPECT_TRUE(run(METH::bsite_bind, BT_BSITE, 2011,
                    {exectest::cell(BT_CV, INIT, P), exectest::cell(BT_CV, INIT, F1)}));
    EXPECT_EQ(dval_int_of(top()), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_EQ(count("bind"), binds);
    EXPECT_FALSE(dbt_intransac());
}

// Rebinding through the methods: refusals only (the rebinding itself is
// tested with it): FALSE or a non-positive job count with a message.
TEST_P(BsMeth, RebindRowsRefuseMadeUpSites) {
    for (int methid :
         {(int)METH::bsite_rebind, (int)METH::bsite_dflt_rebind, (int)METH::bsite_rebind_async}) {
        SCOPED_TRACE(methid);
        ASSERT_TRUE(
            run(methid, BT_BSITE, 99999, {exectest::cell(BT_CV, INIT, P), exectest::cell(BT_CV, INIT, F1)}));
        EXPECT_LE(dval_int_of(top()), 0);
        EXPECT_FALSE(take_ids().empty());
        EXPECT_FALSE(dbt_intransac());
    }
}

ZEM_SQLC_BACKENDS(BsMeth);

}  // namespace
