// The create, derive, delete and copy_parts methods of compver values run
// through the method instruction on both backends: the sample library's
// repo functions, and a small module that keeps each method's receiver.
#include "ccg.h"
#include "cvm/create_support.h"
#include "dstr.h"
#include "exec_meth.h"
#include "idr/exec_fixture.h"
#include "tinst.h"
#include "xstk.h"

using namespace cvctest;

namespace {

// Each function runs one method with the receiver in the module variable
// last and answers the method's boolean as an integer; last_id answers the
// receiver.
const char *kRows = R"(module cvrows
file "cvrows.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
tspec bool_t name=boolean builtin
var last compver
var cv_tpl compver
var int_tpl integer
var gen_tpl generic
const w_name string "name"

function last_id glob+public tspec=int_t
line 1
    PUSH @last
    CAST @int_tpl
    FRET stk0

function set_last glob+public tspec=int_t
param id frml+val tspec=int_t
line 2
    PUSH frm-1
    CAST @cv_tpl
    PASSIGN @last
    FRET #1

function create glob+public tspec=int_t
param s frml+val tspec=str_t
param t frml+val tspec=str_t
param n frml+val tspec=str_t
param v frml+val tspec=str_t
param m frml+val tspec=int_t
line 3
    PUSH frm-5
    PUSH frm-4
    PUSH frm-3
    PUSH frm-2
    PUSH frm-1
    CAST @cv_tpl
    CV/51 @last
    CAST @int_tpl
    FRET stk0

function dflt_create glob+public tspec=int_t
param s frml+val tspec=str_t
param t frml+val tspec=str_t
param n frml+val tspec=str_t
param v frml+val tspec=str_t
param m frml+val tspec=int_t
line 4
    PUSH frm-5
    PUSH frm-4
    PUSH frm-3
    PUSH frm-2
    PUSH frm-1
    CAST @cv_tpl
    CV/88 @last
    CAST @int_tpl
    FRET stk0

function derive glob+public tspec=int_t
param from frml+val tspec=int_t
param m frml+val tspec=int_t
param s frml+val tspec=str_t
param t frml+val tspec=str_t
param n frml+val tspec=str_t
param v frml+val tspec=str_t
param succ frml+val tspec=bool_t
line 5
    PUSH frm-7
    CAST @cv_tpl
    PUSH frm-6
    CAST @cv_tpl
    PUSH frm-5
    PUSH frm-4
    PUSH frm-3
    PUSH frm-2
    PUSH frm-1
    CV/65 @last
    CAST @int_tpl
    FRET stk0

function dflt_derive glob+public tspec=int_t
param from frml+val tspec=int_t
param m frml+val tspec=int_t
param s frml+val tspec=str_t
param t frml+val tspec=str_t
param n frml+val tspec=str_t
param v frml+val tspec=str_t
param succ frml+val tspec=bool_t
line 6
    PUSH frm-7
    CAST @cv_tpl
    PUSH frm-6
    CAST @cv_tpl
    PUSH frm-5
    PUSH frm-4
    PUSH frm-3
    PUSH frm-2
    PUSH frm-1
    CV/90 @last
    CAST @int_tpl
    FRET stk0

function delete glob+public tspec=int_t
line 7
    CV/52 @last
    CAST @int_tpl
    FRET stk0

function dflt_delete glob+public tspec=int_t
line 8
    CV/89 @last
    CAST @int_tpl
    FRET stk0

function set_name glob+public tspec=int_t
param n frml+val tspec=str_t
line 10
    PUSH @w_name
    PUSH frm-1
    CAST @gen_tpl
    CV/50 @last
    CAST @int_tpl
    FRET stk0

function copy_parts glob+public tspec=int_t
param target frml+val tspec=int_t
param unused frml+val tspec=str_t
param flags frml+val tspec=int_t
line 9
    PUSH frm-3
    CAST @cv_tpl
    PUSH frm-2
    PUSH frm-1
    CV/155 @last
    CAST @int_tpl
    FRET stk0
)";

class CvcMeth : public CvcTest {
protected:
    void SetUp() override {
        CvcTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_EQ(exec_register_methods(ccg_cv_methods()), 1);
        ASSERT_EQ(exectest::add_module_once("cvrows", kRows), 1);
    }
    // module:function with its arguments as texts; the integer it answers,
    // or nullopt-like -999 when the call failed.
    int call(const char *module, const char *fn, std::vector<std::string> args) {
        int is_int = 0;
        int r = exectest::run_int(module, fn, args, &is_int);
        if (r != -999) {
            EXPECT_TRUE(is_int) << fn;
        }
        return r;
    }
    int row(const char *fn, std::vector<std::string> args) { return call("cvrows", fn, args); }
    int last() { return call("cvrows", "last_id", {}); }
    void set_last(CVID id) { ASSERT_EQ(call("cvrows", "set_last", {std::to_string(id)}), 1); }
    long versions() { return count("select count(*) from compver"); }
};

// The sample type with its own create and derive methods.
const CVID kSelfMade = 460;

std::string s(CVID id) {
    return std::to_string(id);
}

// The sample library's repo:create and repo:derive make versions and give
// their ids; a refused create gives 0.
TEST_P(CvcMeth, RepoCreateAndDeriveGiveIds) {
    int id = call("repo", "create", {"IDS", "file", "viarepo", "1"});
    ASSERT_GT(id, 0) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(identify("file", "viarepo"), (CVID)id);
    int d = call("repo", "derive", {std::to_string(id), "IDS", "file", "viarepo", "2", "1"});
    ASSERT_GT(d, 0) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(identify("file", "viarepo", "2"), (CVID)d);
    // pre_create of doc answers FALSE for this name (no message of its own).
    EXPECT_EQ(call("repo", "create", {"IDS", "doc", "refused", "1"}), 0);
    EXPECT_EQ(identify("doc", "refused"), 0u);
}

// Each row on success: the result TRUE and, for the replacing rows, the new
// id in the receiver.
TEST_P(CvcMeth, EachRowOnSuccess) {
    const std::string root = s(kRootModel);
    ASSERT_EQ(row("create", {"IDS", "file", "m1", "1", root}), 1) << ::testing::PrintToString(take_ids());
    CVID a = identify("file", "m1");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(last(), (int)a);
    ASSERT_EQ(row("dflt_create", {"IDS", "file", "m2", "1", root}), 1)
        << ::testing::PrintToString(take_ids());
    CVID b = identify("file", "m2");
    ASSERT_NE(b, 0u);
    EXPECT_EQ(last(), (int)b);
    ASSERT_EQ(row("derive", {s(a), root, "IDS", "file", "m1", "2", "1"}), 1)
        << ::testing::PrintToString(take_ids());
    CVID a2 = identify("file", "m1", "2");
    ASSERT_NE(a2, 0u);
    EXPECT_EQ(last(), (int)a2);
    ASSERT_EQ(row("dflt_derive", {s(b), root, "IDS", "file", "m2", "2", "0"}), 1)
        << ::testing::PrintToString(take_ids());
    CVID b2 = identify("file", "m2", "2");
    ASSERT_NE(b2, 0u);
    EXPECT_EQ(last(), (int)b2);
    take_events();

    // copy_parts: receiver the source, the first argument the target, flags
    // 1 the attributes.
    put_attr(a, "colour", "red");
    set_last(a);
    EXPECT_EQ(row("copy_parts", {s(b), "ignored", "1"}), 1) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(attr_text(b, "colour"), "ol3,red");
    EXPECT_EQ(attr_text(a, "colour"), "ol3,red");

    // delete and dflt_delete leave the receiver as it was.
    set_last(a2);
    EXPECT_EQ(row("delete", {}), 1) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(last(), (int)a2);
    EXPECT_EQ(identify("file", "m1", "2"), 0u);
    set_last(b2);
    EXPECT_EQ(row("dflt_delete", {}), 1) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(identify("file", "m2", "2"), 0u);
    EXPECT_TRUE(take_ids().empty());
}

// Refusals: the result FALSE, the replacing rows' receiver 0, the
// operation's message left (a pre_create answering FALSE has none), no
// version written or removed.
TEST_P(CvcMeth, RefusedRowsAnswerFalseWithTheirMessage) {
    const std::string root = s(kRootModel);
    CVID kept = Cvm_create("IDS", "file", "kept", "1", kRootModel);
    CVID succ = Cvm_derive(kept, kRootModel, "IDS", "file", "kept", "2", 1);
    ASSERT_NE(kept, 0u);
    ASSERT_NE(succ, 0u);
    take_events();
    take_messages();
    struct {
        const char *fn;
        std::vector<std::string> args;
        CVID receiver;  // set before the call
        int last;       // the receiver after it
        int msg;        // the first message; 0 none, -1 some
    } cases[] = {
        {"create", {"IDS", "doc", "refused", "1", root}, kept, 0, 0},
        {"create", {"IDS", "file", "kept", "1", root}, kept, 0, EMI_CVM_EXISTS},
        {"dflt_create", {"IDS", "file", "kept", "1", root}, kept, 0, -1},
        {"derive", {s(kept), root, "IDS", "file", "kept", "2", "1"}, kept, 0, EMI_CVM_EXISTS},
        {"dflt_derive", {s(kept), root, "IDS", "file", "kept", "2", "1"}, kept, 0, -1},
        {"delete", {}, kDocType, (int)kDocType, EMI_CVM_DELETE_ROOT_MODEL},
        {"delete", {}, kept, (int)kept, -1},  // still has a successor
        {"dflt_delete", {}, kept, (int)kept, -1},
    };
    for (auto &k : cases) {
        set_last(k.receiver);
        const long before = versions();
        EXPECT_EQ(row(k.fn, k.args), 0) << k.fn;
        std::vector<int> ids = take_ids();
        if (k.msg == 0) {
            EXPECT_TRUE(ids.empty()) << k.fn << ": " << ::testing::PrintToString(ids);
        }
        if (k.msg != 0) {
            ASSERT_FALSE(ids.empty()) << k.fn;
        }
        if (k.msg > 0) {
            EXPECT_EQ(ids.back(), k.msg) << k.fn << ": " << ::testing::PrintToString(ids);
        }
        EXPECT_EQ(last(), k.last) << k.fn;
        EXPECT_EQ(versions(), before) << k.fn;
    }
    EXPECT_EQ(identify("file", "kept"), kept);
    EXPECT_EQ(identify("doc", "refused"), 0u);
    EXPECT_TRUE(take_events().kinds.empty());

    // copy_parts without the write right on the target: FALSE, the access
    // message, nothing copied.
    put_attr(succ, "colour", "red");
    sql("update compver set status = '" + std::to_string(kReleased) + "' where id = " + s(kept));
    dbcv_cache_invalidate(kept);
    checking_on();
    Rfc_set_user("bob");
    set_last(succ);
    EXPECT_EQ(row("copy_parts", {s(kept), "", "1"}), 0);
    Rfc_set_user("alice");
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_ACS_NO_ACCESS});
    EXPECT_EQ(attr_text(kept, "colour"), "<none>");
}

// Through the frame directly: copy_parts with its text unset still runs
// and pops its three arguments; derive with an unset version string fails
// with 4300 before any work.
TEST_P(CvcMeth, UnsetArgumentsOfCopyPartsAndDerive) {
    CVID src = Cvm_create("IDS", "file", "src", "1", kRootModel);
    CVID dst = Cvm_create("IDS", "file", "dst", "1", kRootModel);
    ASSERT_NE(src, 0u);
    ASSERT_NE(dst, 0u);
    put_attr(src, "shape", "round");
    take_messages();
    MTXID m = MTX_OPEN();
    XSTK *xs = xstk_create(m);
    XCON *xc = exec_create_xcon(m, OBJID_BAD, xs);
    ASSERT_NE(xc, nullptr);
    INST prog[2];
    prog[1].word = (uint32_t)OPC_FRET << 24;
    prog[1].operand = 0;
    auto run = [&](int methid, CVID recv, const std::vector<DVAL> &args) {
        xstk_setsize(xs, OSID_DVAL << 16);
        for (const DVAL &a : args) xstk_push(xs, &a, 1);
        prog[0].word = ((uint32_t)OPC_CV << 24) | ((uint32_t)methid << 16) | (0x10u << 8) | BT_CV;
        prog[0].operand = (int32_t)recv;
        xc->pc = prog;
        return exec_get_handler(OPC_CV)(xc);
    };
    using exectest::cell;
    ASSERT_TRUE(run(METH::cv_copy_parts, src,
                    {cell(BT_CV, INIT, dst), cell(BT_STRING, 0, 0, m), cell(BT_INTEGER, INIT, 1)}))
        << ::testing::PrintToString(take_ids());
    ASSERT_EQ(xstk_size(xs), 1);
    EXPECT_EQ(dval_bt_of(xstk_top(xs)), BT_BOOLEAN);
    EXPECT_EQ(dval_int_of(xstk_top(xs)), 1);
    EXPECT_EQ(attr_text(dst, "shape"), "ol5,round");

    DVAL sub = cell(BT_STRING, INIT | ABSP, 0, m);
    sub.ptrval = dstr_create(m, "IDS", 0);
    DVAL type = sub, name = sub;
    type.ptrval = dstr_create(m, "file", 0);
    name.ptrval = dstr_create(m, "src", 0);
    const long before = versions();
    EXPECT_FALSE(run(METH::cv_derive, src,
                     {cell(BT_CV, INIT, src), cell(BT_CV, INIT, kRootModel), sub, type, name,
                      cell(BT_STRING, 0, 0, m), cell(BT_BOOLEAN, INIT, 1)}));
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_XO_UNSET_DATA});
    EXPECT_EQ(xstk_size(xs), 7);
    EXPECT_EQ(versions(), before);
    mtx_close(m);
}

// The type selfmade has its own create (making version 7) and derive
// (making version 9) methods: create and derive run them, dflt_create and
// dflt_derive run the manager's defaults with the names given.
TEST_P(CvcMeth, TypeMethodsRunInsteadOfTheDefaults) {
    const std::string root = s(kRootModel);
    ASSERT_EQ(row("create", {"IDS", "selfmade", "own", "1", root}), 1)
        << ::testing::PrintToString(take_ids());
    CVID own = identify("selfmade", "own", "7");
    ASSERT_NE(own, 0u);
    EXPECT_EQ(last(), (int)own);
    EXPECT_EQ(identify("selfmade", "own", "1"), 0u);
    EXPECT_EQ(dbcv_type(own), (CVID)kSelfMade);

    ASSERT_EQ(row("dflt_create", {"IDS", "selfmade", "plain", "1", root}), 1)
        << ::testing::PrintToString(take_ids());
    EXPECT_EQ(last(), (int)identify("selfmade", "plain", "1"));
    EXPECT_EQ(identify("selfmade", "plain", "7"), 0u);

    ASSERT_EQ(row("derive", {s(own), root, "IDS", "selfmade", "own", "2", "0"}), 1)
        << ::testing::PrintToString(take_ids());
    CVID nine = identify("selfmade", "own", "9");
    ASSERT_NE(nine, 0u);
    EXPECT_EQ(last(), (int)nine);
    EXPECT_EQ(identify("selfmade", "own", "2"), 0u);

    ASSERT_EQ(row("dflt_derive", {s(own), root, "IDS", "selfmade", "own", "3", "0"}), 1)
        << ::testing::PrintToString(take_ids());
    EXPECT_EQ(last(), (int)identify("selfmade", "own", "3"));
    EXPECT_TRUE(take_ids().empty());
}

// Bad input through the rows: part names that fail the check, over-long
// parts, ids of deleted and never-existing versions. Each answers FALSE
// with a message, writes nothing and leaves no transaction open.
TEST_P(CvcMeth, BadInputThroughTheRowsGivesMessagesAndWritesNothing) {
    const std::string root = s(kRootModel);
    CVID src = Cvm_create("IDS", "file", "src", "1", kRootModel);
    CVID gone = Cvm_create("IDS", "file", "gone", "1", kRootModel);
    ASSERT_NE(src, 0u);
    ASSERT_NE(gone, 0u);
    put_attr(src, "colour", "red");
    ASSERT_EQ(Cvm_delete(gone), 1);
    take_events();
    take_messages();
    const std::string longname(300, 'n'), longtype(17, 't');
    struct {
        const char *what;
        const char *fn;
        std::vector<std::string> args;
        CVID receiver;
        int msg;  // the first message; -1 any
    } cases[] = {
        {"slash in a name", "create", {"IDS", "file", "a/b", "1", root}, src, EMI_DB_NAME_BAD_CHAR},
        {"quote in a name",
         "create",
         {"IDS", "file", "x'; drop table compver; --", "1", root},
         src,
         EMI_DB_NAME_BAD_CHAR},
        {"empty version", "create", {"IDS", "file", "e", "", root}, src, EMI_DB_NAME_EMPTY},
        {"over-long name", "create", {"IDS", "file", longname, "1", root}, src, EMI_DB_NAME_TOO_LONG},
        {"over-long cvtype", "dflt_create", {"IDS", longtype, "n", "1", root}, src, EMI_DB_NAME_TOO_LONG},
        {"colon in a version",
         "derive",
         {s(src), root, "IDS", "file", "src", "1:2", "1"},
         src,
         EMI_DB_NAME_BAD_CHAR},
        {"over-long version",
         "dflt_derive",
         {s(src), root, "IDS", "file", "src", longname, "1"},
         src,
         EMI_DB_NAME_TOO_LONG},
        {"derive of a deleted version",
         "derive",
         {s(gone), root, "IDS", "file", "gone", "2", "1"},
         src,
         EMI_CVM_NO_OBJECT},
        {"dflt_derive of a made-up id",
         "dflt_derive",
         {"99999", root, "IDS", "file", "x", "2", "1"},
         src,
         EMI_CVM_NO_OBJECT},
        {"delete of a deleted version", "delete", {}, gone, EMI_CVM_NO_OBJECT},
        {"dflt_delete of a made-up id", "dflt_delete", {}, 99999, EMI_CVM_NO_OBJECT},
        {"copy_parts to a deleted version", "copy_parts", {s(gone), "", "1"}, src, EMI_CVM_NO_OBJECT},
        {"copy_parts from a made-up id", "copy_parts", {s(src), "", "1"}, 99999, EMI_CVM_NO_OBJECT},
    };
    const long versions_before = versions(), attrs = count("select count(*) from attrib");
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        set_last(k.receiver);
        EXPECT_EQ(row(k.fn, k.args), 0);
        std::vector<int> ids = take_ids();
        ASSERT_FALSE(ids.empty());
        if (k.msg > 0) {
            EXPECT_EQ(ids.back(), k.msg) << ::testing::PrintToString(ids);
        }
        EXPECT_FALSE(dbt_intransac());
        EXPECT_EQ(versions(), versions_before);
        EXPECT_EQ(count("select count(*) from attrib"), attrs);
    }
    EXPECT_EQ(count("select count(*) from attrib where is_attr_of = " + s(gone)), 0);
    EXPECT_TRUE(take_events().kinds.empty());
}

// A type list over 32 names (no_copy_on_derive of doc, written by SQL):
// derive through the row fails with the list's message and leaves neither
// the new version nor its attributes; a list of 32 names still works.
TEST_P(CvcMeth, OverLongTypeListFailsTheDeriveAndLeavesNothing) {
    const std::string root = s(kRootModel);
    CVID src = Cvm_create("IDS", "doc", "lists", "1", kRootModel);
    ASSERT_NE(src, 0u) << ::testing::PrintToString(take_ids());
    put_attr(src, "colour", "red");
    take_events();
    take_messages();
    // The stored text form of the string "a0\na1\n...": a line end is '* (doubled
    // for the SQL literal).
    auto set_list = [&](int n) {
        std::string text, stored;
        for (int i = 0; i < n; i++) {
            std::string name = "a" + std::to_string(i);
            text += (i ? "\n" : "") + name;
            stored += (i ? "''*" : "") + name;
        }
        // The short-string column cannot hold it (the seed leaves it NULL too).
        sql("update attrib set textval = 'ol" + std::to_string(text.size()) + "," + stored +
            "', strval = NULL where id = 451");
        am_test_reset();
        Cvm_clear_type_cache();
    };
    set_list(33);
    const long before = versions(), attrs = count("select count(*) from attrib");
    EXPECT_EQ(row("derive", {s(src), root, "IDS", "doc", "lists", "2", "1"}), 0);
    std::vector<int> ids = take_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), (int)EMI_CVM_TYPE_LIST_TOO_LONG), ids.end())
        << ::testing::PrintToString(ids);
    EXPECT_EQ(identify("doc", "lists", "2"), 0u);
    EXPECT_EQ(versions(), before);
    EXPECT_EQ(count("select count(*) from attrib"), attrs);
    EXPECT_FALSE(dbt_intransac());

    set_list(32);
    EXPECT_EQ(row("derive", {s(src), root, "IDS", "doc", "lists", "3", "1"}), 1)
        << ::testing::PrintToString(take_ids());
    CVID d = identify("doc", "lists", "3");
    ASSERT_NE(d, 0u);
    EXPECT_EQ(attr_text(d, "colour"), "ol3,red");
}

// A name part refused when the built-in attribute name is set through the
// attr_set_value row: 7210 with the text, the name kept.
TEST_P(CvcMeth, RefusedNamePartThroughTheBuiltInName) {
    CVID v = Cvm_create("IDS", "file", "named", "1", kRootModel);
    ASSERT_NE(v, 0u);
    take_events();
    take_messages();
    set_last(v);
    for (const char *bad : {"a/b", "x'y", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(row("set_name", {bad}), 0);
        std::vector<Msg> m = take_messages();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back().id, EMI_CVM_BAD_NAME_PART);
        EXPECT_EQ(m.back().text, std::string("Illegal object version name part: '") + bad + "'");
        EXPECT_EQ(identify("file", "named"), v);
    }
    EXPECT_EQ(row("set_name", {"renamed"}), 1) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(identify("file", "renamed"), v);
    EXPECT_FALSE(dbt_intransac());
}

// Unset and wrongly typed arguments through the frame: the operand or the
// unset message, nothing popped, nothing made.
TEST_P(CvcMeth, UnsetAndWronglyTypedArgumentsOfTheRows) {
    CVID src = Cvm_create("IDS", "file", "src", "1", kRootModel);
    ASSERT_NE(src, 0u);
    take_messages();
    MTXID m = MTX_OPEN();
    XSTK *xs = xstk_create(m);
    XCON *xc = exec_create_xcon(m, OBJID_BAD, xs);
    ASSERT_NE(xc, nullptr);
    INST prog[2];
    prog[1].word = (uint32_t)OPC_FRET << 24;
    prog[1].operand = 0;
    using exectest::cell;
    auto str = [&](const char *t) {
        DVAL c = cell(BT_STRING, INIT | ABSP, 0, m);
        c.ptrval = dstr_create(m, t, 0);
        return c;
    };
    const DVAL cv_src = cell(BT_CV, INIT, src), model = cell(BT_CV, INIT, kRootModel);
    const DVAL yes = cell(BT_BOOLEAN, INIT, 1), unset = cell(BT_STRING, 0, 0, m);
    struct {
        const char *what;
        int methid;
        std::vector<DVAL> args;
        int msg;
    } cases[] = {
        {"create, unset subsystem",
         METH::cv_create,
         {unset, str("file"), str("n"), str("1"), model},
         EMI_XO_UNSET_DATA},
        {"create, an integer as name",
         METH::cv_dflt_create,
         {str("IDS"), str("file"), cell(BT_INTEGER, INIT, 5), str("1"), model},
         EMI_XO_OPERAND},
        {"create, a string as model",
         METH::cv_create,
         {str("IDS"), str("file"), str("n"), str("1"), str("100")},
         EMI_XO_OPERAND},
        {"derive, a string as source",
         METH::cv_derive,
         {str("src"), model, str("IDS"), str("file"), str("n"), str("2"), yes},
         EMI_XO_OPERAND},
        {"dflt_derive, unset name",
         METH::cv_dflt_derive,
         {cv_src, model, str("IDS"), str("file"), unset, str("2"), yes},
         EMI_XO_UNSET_DATA},
        {"derive, an integer as flag",
         METH::cv_derive,
         {cv_src, model, str("IDS"), str("file"), str("n"), str("2"), cell(BT_INTEGER, INIT, 1)},
         EMI_XO_OPERAND},
        {"copy_parts, a string as flags", METH::cv_copy_parts, {cv_src, str(""), str("1")}, EMI_XO_OPERAND},
        {"copy_parts, an integer as target",
         METH::cv_copy_parts,
         {cell(BT_INTEGER, INIT, (int64_t)src), str(""), cell(BT_INTEGER, INIT, 1)},
         EMI_XO_OPERAND},
    };
    const long before = versions();
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        xstk_setsize(xs, OSID_DVAL << 16);
        for (const DVAL &a : k.args) xstk_push(xs, &a, 1);
        prog[0].word = ((uint32_t)OPC_CV << 24) | ((uint32_t)k.methid << 16) | (0x10u << 8) | BT_CV;
        prog[0].operand = (int32_t)src;
        xc->pc = prog;
        EXPECT_FALSE(exec_get_handler(OPC_CV)(xc));
        EXPECT_EQ(take_ids(), std::vector<int>{k.msg});
        EXPECT_EQ(xstk_size(xs), (int)k.args.size());
        EXPECT_EQ(xc->pc, prog);
    }
    EXPECT_EQ(versions(), before);
    EXPECT_FALSE(dbt_intransac());
    mtx_close(m);
}

// A super-type cycle written by another tool, and attribute rows whose
// owner or type row is gone: the rows answer with messages and never loop
// or crash; nothing is half-written.
TEST_P(CvcMeth, CyclesAndDanglingRowsWrittenByAnotherTool) {
    const std::string root = s(kRootModel);
    CVID v = Cvm_create("IDS", "file", "v", "1", kRootModel);
    ASSERT_NE(v, 0u);
    take_events();
    take_messages();
    // doc and badpost name each other as their super type.
    sql("update compver set has_super_type = 451 where id = 450");
    sql("update compver set has_super_type = 450 where id = 451");
    dbcv_cache_invalidate(450);
    dbcv_cache_invalidate(451);
    Cvm_clear_type_cache();
    am_test_reset();
    const long before = versions();
    int made = row("create", {"IDS", "doc", "cyc", "1", root});
    std::vector<int> ids = take_ids();
    if (made == 1) {
        EXPECT_NE(identify("doc", "cyc"), 0u);
        EXPECT_EQ(versions(), before + 1);
    } else {
        EXPECT_EQ(made, 0);
        EXPECT_FALSE(ids.empty()) << "a refusal leaves a message";
        EXPECT_EQ(versions(), before);
    }
    EXPECT_FALSE(dbt_intransac());

    // An attribute whose type row is gone, on a live version; and attributes
    // of a version whose row another tool deleted.
    sql("insert into attrib (name, modify_time, textval, strval, is_attr_of, has_attype) values "
        "('odd', 946684800, 'ol1,x', 'x', " +
        s(v) + ", 99999)");
    CVID w = Cvm_create("IDS", "file", "w", "1", kRootModel);
    ASSERT_NE(w, 0u);
    put_attr(w, "colour", "red");
    sql("delete from compver where id = " + s(w));
    dbcv_cache_invalidate(w);
    am_test_reset();
    take_events();
    take_messages();
    const long attrs = count("select count(*) from attrib");
    set_last(w);
    EXPECT_EQ(row("delete", {}), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_EQ(row("copy_parts", {s(v), "", "1"}), 0);
    EXPECT_FALSE(take_ids().empty());
    set_last(v);
    EXPECT_EQ(row("copy_parts", {s(w), "", "1"}), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_EQ(count("select count(*) from attrib"), attrs);
    // Deleting v with the dangling attribute: the whole delete or nothing.
    int del = row("delete", {});
    take_ids();
    if (del == 1) {
        EXPECT_EQ(identify("file", "v"), 0u);
        EXPECT_EQ(count("select count(*) from attrib where is_attr_of = " + s(v)), 0);
    } else {
        EXPECT_EQ(identify("file", "v"), v);
        EXPECT_EQ(count("select count(*) from attrib"), attrs);
    }
    EXPECT_FALSE(dbt_intransac());
}

ZEM_SQLC_BACKENDS(CvcMeth);

}  // namespace
