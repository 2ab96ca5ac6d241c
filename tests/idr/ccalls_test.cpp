// The dispatcher of built-in functions: lookup and link caching, argument and
// result conversion, the failure messages, PCCALL, the abort flag, trace
// privacy and the shared-library registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "bnry.h"
#include "ccalls.h"
#include "ccg.h"
#include "dary.h"
#include "dstr.h"
#include "dutl.h"
#include "exec_fixture.h"
#include "osym.h"
#include "testhooks.h"
#include "trace.h"

using namespace exectest;

namespace {

// Counts runs only in the workers that add to it. T_keep, T_abort, T_null, T_strs, T_ten, T_one
// and T_two leave it alone, so a 0 after calling one of those does not show that it was skipped.
int g_calls = 0;
// Starts at -1 so that a call with no arguments, which stores 0, can be told from no call. SetUp
// does not reset it.
int g_seen_argc = -1;
// Holds the very pointer T_keep was given, not a copy, so it is good only while the argument's
// text lives.
const char *g_kept = nullptr;
int g_ints_seen = -1;

int T_add(int a, int b) {
    g_calls++;
    return a + b;
}
// Returns a literal, which has the same address at each call. A test compares that address with
// the pushed result to show that the text was copied.
const char *T_str(const char *) {
    g_calls++;
    return "hello";
}
void T_keep(const char *s) {
    g_kept = s;
}
// There is no length parameter, so the first zero ends the count even when more elements follow:
// 5, 0, 7 gives 1.
int T_ints(const int *v) {
    int n = 0;
    while (v[n] != 0) n++;
    g_ints_seen = n;
    return n;
}
// Only raises the flag and returns normally; the dispatcher has to notice it after the worker is
// done.
void T_abort(void) {
    ccalls_abort_requested = 1;
}
const char *T_null(void) {
    return nullptr;
}
// The list is static because the caller reads it after the return. The null entry marks its end,
// so it counts as two strings.
char **T_strs(void) {
    static const char *list[] = {"a", "b", nullptr};
    return const_cast<char **>(list);
}
int T_ten(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j) {
    return a + b + c + d + e + f + g + h + i + j;
}
int T_one(void) {
    return 1;
}
int T_blen(const bnry *b) {
    g_calls++;
    return (int)bnry_length(b);
}
int T_twice(float f) {
    g_calls++;
    return (int)(f * 2);
}
int T_slen(const char *s) {
    g_calls++;
    return (int)strlen(s);
}
int T_two(void) {
    return 2;
}
// A handler written by hand in the raw form, where the other workers are wrapped by CCG_ROW. It
// ignores its argument cells and accepts any argc, which lets one test call it with 2 arguments
// and then with 0.
int T_count(ccall_result *res, int argc, int *, intptr_t *) {
    res->name = "T_count";
    g_seen_argc = argc;
    g_calls++;
    ccalls_set_result(res, CCT_INT, 7);
    return 1;
}
// The two password readers carry names that the trace privacy rules know. Their return texts are
// made up and must not turn up in a trace.
const char *Irfc_zemrc_read_password(const char *) {
    return "secret";
}
const char *Idrio_fgetpassword(int) {
    return "hunter2";
}
// This name is meant for the argument masking: it contains "password", and its argument must be
// traced as ***.
int Irfc_set_password_hint(const char *) {
    return 1;
}

// Each row ties a "module:function" key to a handler, as the hand-written T_count row shows. The
// last argument of CCG_ROW is the C function to run, which may differ from the name: T_dup runs
// T_one here.
const CCALL_ROW t_first[] = {
    CCG_ROW("tst", T_add, T_add),
    CCG_ROW("tst", T_str, T_str),
    CCG_ROW("tst", T_keep, T_keep),
    CCG_ROW("tst", T_ints, T_ints),
    CCG_ROW("tst", T_abort, T_abort),
    CCG_ROW("tst", T_null, T_null),
    CCG_ROW("tst", T_strs, T_strs),
    CCG_ROW("tst", T_ten, T_ten),
    CCG_ROW("tst", T_dup, T_one),
    CCG_ROW("tst", T_blen, T_blen),
    CCG_ROW("tst", T_twice, T_twice),
    CCG_ROW("tst", T_slen, T_slen),
    {"tst:T_count", T_count},
    CCG_ROW("rfc", Irfc_zemrc_read_password, Irfc_zemrc_read_password),
    CCG_ROW("rfc", Irfc_set_password_hint, Irfc_set_password_hint),
    CCG_ROW("idrio", Idrio_fgetpassword, Idrio_fgetpassword),
    CCG_END,
};
// Repeats the key of T_dup with another worker, so the result tells which table was used: 1 from
// t_first, 2 from this one.
const CCALL_ROW t_second[] = {CCG_ROW("tst", T_dup, T_two), CCG_END};
// The order of the entries decides between duplicate keys, and the null pointer ends the list.
const CCALL_ROW *const t_master[] = {t_first, t_second, nullptr};
// Maps T_count to a worker returning 2 instead of 7, so a second lookup after the tables are
// swapped would show in the result.
const CCALL_ROW t_replaced[] = {CCG_ROW("tst", T_count, T_two), CCG_END};
const CCALL_ROW *const t_master2[] = {t_replaced, nullptr};

// Tests name a link by its position here: the k passed to call() is the number in lk. Inserting or
// reordering links shifts those numbers, so a new link belongs at the end. T_missing is in neither
// test table on purpose.
const char *k_module = R"(module cct
file "cct.ids"
link l0 CFUNC tst T_add
link l1 CFUNC tst T_str
link l2 CFUNC tst T_count
link l3 CFUNC tst T_dup
link l4 CFUNC tst T_missing
link l5 CFUNC tst T_keep
link l6 CFUNC tst T_ints
link l7 CFUNC tst T_abort
link l8 CFUNC tst T_null
link l9 CFUNC tst T_strs
link l10 CFUNC tst T_ten
link l11 CFUNC rfc Irfc_zemrc_read_password
link l12 CFUNC idrio Idrio_fgetpassword
link l13 CFUNC rfc Irfc_set_password_hint
link l14 CFUNC tst T_blen
link l15 CFUNC tst T_twice
link l16 CFUNC tst T_slen
function f glob+public
line 1
    FRET
)";

// The module "cct" is loaded once and found again by later tests, so a link resolved by one test
// can already be linked in the next. The helpers must therefore work in both states.
struct CcallsTest : ExecTest {
    int32_t objid = -1;
    // A member, not a local of call(), because xc->pc still points at it after call() has
    // returned.
    INST inst;
    // The master table is global to the process; the one found at the start is kept here and put
    // back in TearDown.
    const CCALL_ROW *const *saved = nullptr;

    void SetUp() override {
        ExecTest::SetUp();
        saved = ccalls_get_master_table();
        ccalls_set_master_table(t_master);
        // Loading is skipped when the set already holds the module, which keeps its links and
        // their state.
        objid = omgr_getobjid(objset(), "cct");
        if (objid == OBJID_BAD) objid = load("cct", k_module);
        context(objid);
        g_calls = 0;
        g_kept = nullptr;
        // A flag left raised by an earlier test would make the first call here fail with the abort
        // message.
        ccalls_abort_requested = 0;
    }
    void TearDown() override {
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }
    LINK *link(int k) { return (LINK *)omgr_getitem(objset(), objid, oseg_makeinx(OSID_LINK, k)); }
    // Runs one CCALL (or PCCALL) of link k with argc arguments and result mode.
    int call(int k, int argc, int mode, const char *m, const char *f, int opcode = OPC_CCALL) {
        // Packs the instruction word: opcode in bits 24 to 31, argument count in 16 to 23,
        // addressing mode in 8 to 15 and result mode in 0 to 7. Two arguments thus add 0x20000,
        // and the array mark 0x80 still fits in the low byte.
        inst.word = ((uint32_t)opcode << 24) | ((uint32_t)argc << 16) | ((uint32_t)(AMT_SEGMENT << 4) << 8) |
                    (uint32_t)mode;
        inst.operand = oseg_makeinx(OSID_LINK, k);
        xc->pc = &inst;
        LINK *l = link(k);
        // The names are handed over only while the link is unlinked. With a linked one both are
        // null, so the call can succeed only through the handler stored in the link.
        return ccalls_exec(xc, l, link_is_linked(l) ? nullptr : m, link_is_linked(l) ? nullptr : f);
    }
    // Makes a new string in the pool mtx for each push, so the cell on the stack has text of its
    // own.
    void push_str(const char *s) {
        DVAL c = cell(BT_STRING, INIT | ABSP, 0, mtx);
        c.ptrval = dstr_create(mtx, s, 0);
        push(c);
    }
    DVAL *top() { return xstk_top(xs); }
};

TEST_F(CcallsTest, ResolvesOnceAndCachesTheHandler) {
    push_int(1);
    push_int(2);
    ASSERT_EQ(call(2, 2, BT_INTEGER, "tst", "T_count"), 1);
    EXPECT_EQ(g_seen_argc, 2);
    EXPECT_TRUE(link_is_linked(link(2)));
    EXPECT_STREQ(link_get_mname(link(2)), "tst");
    EXPECT_STREQ(link_get_fname(link(2)), "T_count");
    // Arguments popped, result pushed.
    EXPECT_EQ(xstk_size(xs), 1);
    EXPECT_EQ(dval_int_of(top()), 7);
    // A table replaced after the first call is not seen.
    ccalls_set_master_table(t_master2);
    // Runs without arguments and with null names, since the link is linked by now. A fresh lookup
    // in t_master2 would give 2; the stored handler gives 7 again and raises g_calls to 2.
    ASSERT_EQ(call(2, 0, BT_INTEGER, "tst", "T_count"), 1);
    EXPECT_EQ(dval_int_of(top()), 7);
    EXPECT_EQ(g_calls, 2);
}

// The CCALL handler remembers the LINK element of a call site; once the
// module has left the set, the site fails as it did before it was ever
// reached (no element of the freed module is used).
TEST_F(CcallsTest, RememberedLinkIsForgottenWhenItsModuleLeaves) {
    // A module of its own is used because it is deleted below, and "cct" is shared with the other
    // tests.
    int32_t id = load("cctgone",
                      "module cctgone\nfile \"cctgone.ids\"\nlink l0 CFUNC tst T_add\n"
                      "function f glob+public\nline 1\n    FRET\n");
    ASSERT_NE(id, OBJID_BAD);
    context(id);
    // All three executions use this one instruction object, since a different one would be a new
    // call site with nothing remembered.
    INST ci;
    ci.word = ((uint32_t)OPC_CCALL << 24) | (2u << 16) | ((uint32_t)(AMT_SEGMENT << 4) << 8) | BT_INTEGER;
    ci.operand = oseg_makeinx(OSID_LINK, 0);
    // The sums are 20 and 21, so a result left over from the first round cannot pass for the
    // second. The handler moves pc forward, which is why it is set again each time.
    for (int k = 0; k < 2; k++) {  // resolved, then through the remembered element
        push_int(20);
        push_int(k);
        xc->pc = &ci;
        ASSERT_EQ(exec_op_ccall(xc), 1);
        EXPECT_EQ(xc->pc, &ci + 1);
        EXPECT_EQ(dval_int_of(top()), 20 + k);
        // Leaves the stack empty, so the size of 2 at the end consists of the arguments of the
        // failed call alone.
        xstk_pop(xs, 1);
    }
    ASSERT_EQ(omgr_delmod(objset(), id), 1);
    push_int(1);
    push_int(2);
    xc->pc = &ci;
    EXPECT_EQ(exec_op_ccall(xc), 0);
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_XO_OPERAND, EMI_OMGR_NO_MODULE}));
    EXPECT_EQ(xstk_size(xs), 2);
}

TEST_F(CcallsTest, IntegerArgumentsAndResult) {
    push_int(40);
    push_int(2);
    ASSERT_EQ(call(0, 2, BT_INTEGER, "tst", "T_add"), 1);
    ASSERT_EQ(xstk_size(xs), 1);
    EXPECT_EQ(dval_bt_of(top()), BT_INTEGER);
    EXPECT_EQ(dval_int_of(top()), 42);
}

TEST_F(CcallsTest, EarlierModuleOfTheMasterTableWins) {
    ASSERT_EQ(call(3, 0, BT_INTEGER, "tst", "T_dup"), 1);
    EXPECT_EQ(dval_int_of(top()), 1);
}

// A failed lookup must not mark the link, or the next call would take it for resolved and have no
// handler to run.
TEST_F(CcallsTest, UnknownFunctionLeavesTheLinkUnlinked) {
    EXPECT_EQ(call(4, 0, BT_INTEGER, "tst", "T_missing"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_UNKNOWN_FUNC});
    EXPECT_FALSE(link_is_linked(link(4)));
    // The same name with another module is unknown too.
    EXPECT_EQ(ccalls_lookup("idrio:T_add"), nullptr);
}

TEST_F(CcallsTest, ElevenArgumentsRefusedTenProceed) {
    // The cells hold 1 to 11. The refused call pops none of them, so the same stack serves the
    // second call.
    for (int i = 1; i <= 11; i++) push_int(i);
    EXPECT_EQ(call(10, 11, BT_INTEGER, "tst", "T_ten"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_TOO_MANY_ARGS});
    EXPECT_EQ(xstk_size(xs), 11);
    ASSERT_EQ(call(10, 10, BT_INTEGER, "tst", "T_ten"), 1);
    // Ten arguments are the top ten cells, 2 to 11, which add up to 65. The 1 below them stays,
    // giving a final size of 2 with the result.
    EXPECT_EQ(dval_int_of(top()), 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11);
    EXPECT_EQ(xstk_size(xs), 2);
}

TEST_F(CcallsTest, FewerCellsThanArgumentsRefused) {
    push_int(1);
    EXPECT_EQ(call(0, 2, BT_INTEGER, "tst", "T_add"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_STACK_SHORT});
    EXPECT_EQ(g_calls, 0);
}

TEST_F(CcallsTest, UnsetArgumentFailsWithoutCallingTheHandler) {
    push_int(1);
    // The cell has a type but no INIT flag, which makes it an unset integer although its value
    // field is 0.
    push(cell(BT_INTEGER, 0, 0));
    EXPECT_EQ(call(0, 2, BT_INTEGER, "tst", "T_add"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_UNSET});
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(xstk_size(xs), 2);
}

// The type of the result can be checked only once the worker has run, so this failure comes after
// the call, unlike the argument checks.
TEST_F(CcallsTest, WrongResultTypeNamesTheHandler) {
    push_str("x");
    EXPECT_EQ(call(1, 1, BT_INTEGER, "tst", "T_str"), 0);
    // The message is read before take_msgs, which empties the message stack.
    ASSERT_EQ(emi_top(0), EMI_CCALL_RESULT_TYPE);
    EXPECT_NE(std::string(emi_gettop(0)).find("T_str"), std::string::npos);
    take_msgs();
    EXPECT_EQ(xstk_size(xs), 1);  // the argument stays
}

TEST_F(CcallsTest, MissingResultIs3903) {
    push_str("x");
    EXPECT_EQ(call(5, 1, BT_STRING, "tst", "T_keep"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_NO_RESULT});
}

TEST_F(CcallsTest, PccallPushesNothing) {
    push_str("x");
    // T_str gives a string while the mode asks for an integer, which CCALL refuses. PCCALL
    // discards the result, so the mismatch does not matter, but the argument is still popped.
    ASSERT_EQ(call(1, 1, BT_INTEGER, "tst", "T_str", OPC_PCCALL), 1);
    EXPECT_EQ(xstk_size(xs), 0);
    EXPECT_EQ(g_calls, 1);
}

TEST_F(CcallsTest, StringResultIsACopyAndNilIsEmpty) {
    push_str("x");
    ASSERT_EQ(call(1, 1, BT_STRING, "tst", "T_str"), 1);
    ASSERT_EQ(dval_bt_of(top()), BT_STRING);
    EXPECT_STREQ(dstr_dval_text(top()), "hello");
    EXPECT_NE((const char *)dstr_dval_text(top()), T_str("x"));
    // A null string pointer is a valid result: it becomes a string cell with empty text and raises
    // no missing-result message.
    ASSERT_EQ(call(8, 0, BT_STRING, "tst", "T_null"), 1);
    EXPECT_STREQ(dstr_dval_text(top()), "");
}

TEST_F(CcallsTest, AbortFlagFailsThisCallOnly) {
    // The worker itself ends normally; the failure comes from the flag. Its message has severity
    // 0, and the dispatcher lowers the flag again, so the T_add call below goes through.
    EXPECT_EQ(call(7, 0, BT_VOID, "tst", "T_abort"), 0);
    EXPECT_EQ(emi_topsev(0), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ABORT});
    EXPECT_EQ(ccalls_abort_requested, 0);
    push_int(1);
    push_int(1);
    EXPECT_EQ(call(0, 2, BT_INTEGER, "tst", "T_add"), 1);
}

TEST_F(CcallsTest, StringArgumentIsTheValuesOwnText) {
    // The string stays on the stack; the argument is a pointer to it.
    push_str("abc");
    // The offset -1 counts from the pointer's own position and so names the string cell just below
    // it. Only the pointer is popped as the argument, which leaves the string for the checks.
    push(cell(BT_POINTER, INIT | RELP, -1));
    ASSERT_EQ(call(5, 1, BT_VOID, "tst", "T_keep"), 1);
    ASSERT_EQ(xstk_size(xs), 1);
    char *text = dstr_dval_text(top());
    EXPECT_EQ(g_kept, text);
    // Writing through the cell's text shows up in g_kept, so the worker got the value's own buffer
    // and no temporary copy.
    text[0] = 'X';
    EXPECT_STREQ(g_kept, "Xbc");
}

TEST_F(CcallsTest, IntegerArrayArrivesZeroTerminated) {
    DVAL a = cell(BT_ARRAY, ABSP, 0, mtx);
    int32_t vals[] = {5, 0, 7};
    DVAL t = cell(BT_INTEGER, 0, 0);
    // dary_init is given the element type through ptrval, which points at the unset integer t at
    // the time of the call.
    a.ptrval = &t;
    ASSERT_EQ(dary_init(&a, 3), 1);
    for (int i = 0; i < 3; i++) *dary_elmt(&a, i, 1) = cell(BT_INTEGER, INIT, vals[i]);
    push(a);
    ASSERT_EQ(call(6, 1, BT_INTEGER, "tst", "T_ints"), 1);
    // The array has three elements, but its second is 0. The worker cannot tell that from the
    // terminator and stops after one.
    EXPECT_EQ(g_ints_seen, 1);
}

TEST_F(CcallsTest, StringArrayResult) {
    // The bit 0x80 in the mode asks for an array, and the rest names the element type. The null
    // entry is not counted, so the size is 2.
    ASSERT_EQ(call(9, 0, 0x80 | BT_STRING, "tst", "T_strs"), 1);
    ASSERT_EQ(dval_bt_of(top()), BT_ARRAY);
    ASSERT_EQ(dary_size(top()), 2);
    EXPECT_STREQ(dstr_dval_text(dary_elmt(top(), 1, 0)), "b");
}

// Calls the conversion directly, without stack or link. The table pairs a result code with a mode:
// an integer also serves as a time but not as a float or a generic, and a plain BT_ARRAY is
// refused because it names no element type.
TEST(CcallsConvert, ResultCodesAgainstModes) {
    MTXID m = MTX_OPEN();
    struct Case {
        int type;
        intptr_t value;
        int mode;
        int ok;
    } cases[] = {
        {CCT_INT, 5, BT_INTEGER, 1},   {CCT_INT, 5, BT_TIME, 1},      {CCT_INT, 5, BT_FLOAT, 0},
        {CCT_INT, 5, BT_GENERIC, 0},   {CCT_NONE, 0, BT_VOID, 1},     {CCT_NONE, 0, BT_INTEGER, 0},
        {CCT_STRING, 0, BT_STRING, 1}, {CCT_STRING, 0, BT_BINARY, 0}, {CCT_INTARRAY, 0, BT_ARRAY, 0},
    };
    for (const Case &c : cases) {
        ccall_result r = {"F", c.type, c.value, m};
        DVAL *d = ccalls_convert_result(&r, c.mode);
        EXPECT_EQ(d != nullptr, c.ok != 0) << c.type << " " << c.mode;
        // Only a cell marked as holding an absolute pointer has storage to release; plain integers
        // have none.
        if (d && dval_is_absp(d)) dutl_free(d);
        // Empties the message stack, so messages of a refused case do not pile up for later ones.
        while (emi_pop(0)) {
        }
    }
    // Float bits and a copied binary body.
    float fv = 1.5f;
    // A float result travels as its 32-bit pattern inside an integer slot. A plain cast of 1.5
    // would store 1 and lose the fraction.
    uint32_t bits;
    memcpy(&bits, &fv, 4);
    ccall_result rf = {"F", CCT_FLOAT, (intptr_t)bits, m};
    DVAL *df = ccalls_convert_result(&rf, BT_FLOAT);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(dval_float_of(df), 1.5f);
    bnry *b = bnry_create(m, "xyz", 3);
    ccall_result rb = {"F", CCT_BINARY, (intptr_t)b, m};
    DVAL *db = ccalls_convert_result(&rb, BT_BINARY);
    ASSERT_NE(db, nullptr);
    // A different pointer with the same length shows that the body was copied, so the worker's
    // binary and the result do not share storage.
    EXPECT_NE(db->ptrval, (void *)b);
    EXPECT_EQ(bnry_length((bnry *)db->ptrval), 3);
    // The same binary is listed twice; the null pointer ends the list, so two elements come out.
    void *bins[] = {b, b, nullptr};
    ccall_result ra = {"F", CCT_BINARRAY, (intptr_t)bins, m};
    DVAL *da = ccalls_convert_result(&ra, 0x80 | BT_BINARY);
    ASSERT_NE(da, nullptr);
    EXPECT_EQ(dary_size(da), 2);
    EXPECT_EQ(bnry_length((bnry *)dary_elmt(da, 1, 0)->ptrval), 3);
    // The 0 ends the list and is not an element, leaving 3 and 4. The mode sets the type of each
    // element to time.
    int32_t ints[] = {3, 4, 0};
    ccall_result r = {"F", CCT_INTARRAY, (intptr_t)ints, m};
    DVAL *d = ccalls_convert_result(&r, 0x80 | BT_TIME);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dary_size(d), 2);
    EXPECT_EQ(dval_bt_of(dary_elmt(d, 0, 0)), BT_TIME);
    mtx_close(m);
}

// Three separate checks: arguments are hidden by function name, results by module and function
// together, and masking goes by "password" within the name in any letter case. That is why "other"
// with the same function name still shows its result.
TEST(CcallsPrivacy, HiddenTables) {
    EXPECT_EQ(ccalls_trace_args_ok("Irfc_zemrc_read_password"), 0);
    EXPECT_EQ(ccalls_trace_args_ok("Net_Ccall_GetPort"), 0);
    EXPECT_EQ(ccalls_trace_args_ok("Irfc_rfc_connect_esd_engine"), 0);
    EXPECT_EQ(ccalls_trace_args_ok("Emi_push"), 1);
    EXPECT_EQ(ccalls_trace_result_ok("idrio", "Idrio_fgetpassword"), 0);
    EXPECT_EQ(ccalls_trace_result_ok("idrio", "Idrio_fgets"), 1);
    EXPECT_EQ(ccalls_trace_result_ok("other", "Idrio_fgetpassword"), 1);
    EXPECT_EQ(ccalls_trace_mask_args("set_PassWord"), 1);
    EXPECT_EQ(ccalls_trace_mask_args("Emi_push"), 0);
}

TEST(CcallsSlib, ModuleNameCutAtTheFirstDot) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/zemslibXXXXXX";
    std::string dir = mkdtemp(t);
    // The first dot of the full path lies in this directory's name, so the library is registered
    // as "x" and not as "libfoo".
    std::string sub = dir + "/x.y";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string lib = sub + "/libfoo.so";
    // The file exists but is no library: registering it succeeds, and only the lookup, which has
    // to load it, fails.
    std::ofstream(lib) << "not a library";
    // The registry outlives a single test, so it is cleared before use and again at the end.
    ccalls_reset_slibs();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ccalls_add_slib((dir + "/none.so").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't find "), std::string::npos);
    ASSERT_EQ(ccalls_add_slib(lib.c_str()), 1);
    ASSERT_NE(ccalls_find_slib("x"), nullptr);
    EXPECT_EQ(ccalls_add_slib(lib.c_str()), 0);  // registered already
    void *fn = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ccalls_slib_lookup("x", "foo", &fn), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't load "), std::string::npos);
    ccalls_reset_slibs();
    // Removed from the inside out, because rmdir takes only empty directories.
    unlink(lib.c_str());
    rmdir(sub.c_str());
    rmdir(dir.c_str());
}

// Call tracing of built-in functions into a file.
struct CcallsTraceTest : CcallsTest {
    std::string path;
    FILE *out = nullptr;
    // The stream hook is a plain function pointer and cannot carry the fixture object, so the file
    // is passed through this static member.
    static FILE *g_out;
    static FILE *to_file(FILE *) { return g_out; }
    // A clock that stands still lets the tests compare whole trace lines, time stamp included.
    static time_t fixed() { return 1767323045; }  // 01/02/2026 03:04:05 UTC
    // Tracing starts last, once the stream and the clock are in place; otherwise the first lines
    // could go elsewhere or carry the real time.
    void SetUp() override {
        CcallsTest::SetUp();
        path = dir + "/trace.log";
        out = fopen(path.c_str(), "w+");
        g_out = out;
        exec_trace_reset();
        exec_set_log_stream_hook(to_file);
        exec_set_trace_clock(fixed);
        exec_start_trace();
    }
    // Tracing is reset and the hook removed before the file is closed, so nothing is written to a
    // closed stream.
    void TearDown() override {
        exec_trace_reset();
        exec_set_log_stream_hook(nullptr);
        exec_set_trace_clock(nullptr);
        fclose(out);
        CcallsTest::TearDown();
    }
    // Flushes first because the file is read through a second stream, which cannot see text still
    // buffered in out. It returns everything since SetUp, so later calls include earlier lines.
    std::string text() {
        fflush(out);
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};
FILE *CcallsTraceTest::g_out = nullptr;

TEST_F(CcallsTraceTest, CallReturnAndResult) {
    push_int(40);
    push_int(2);
    ASSERT_EQ(call(0, 2, BT_INTEGER, "tst", "T_add"), 1);
    EXPECT_EQ(text(),
              "01/02/2026 03:04:05 GMT  calling C:T_add(int(40), int(2))\n"
              "01/02/2026 03:04:05 GMT  return from C:T_add(int(40), int(2)): int(42)\n");
}

// Shows three degrees of hiding: no lines at all, lines without the result, and lines with masked
// arguments. As text() is cumulative, the second comparison also confirms that the first call left
// nothing behind.
TEST_F(CcallsTraceTest, PasswordFunctionsHidden) {
    push_str("host");
    ASSERT_EQ(call(11, 1, BT_STRING, "rfc", "Irfc_zemrc_read_password"), 1);
    EXPECT_EQ(text(), "");
    push_int(0);
    ASSERT_EQ(call(12, 1, BT_STRING, "idrio", "Idrio_fgetpassword"), 1);
    EXPECT_EQ(text(),
              "01/02/2026 03:04:05 GMT  calling C:Idrio_fgetpassword(int(0))\n"
              "01/02/2026 03:04:05 GMT  return from C:Idrio_fgetpassword(int(0))\n");
    push_str("pw");
    ASSERT_EQ(call(13, 1, BT_INTEGER, "rfc", "Irfc_set_password_hint"), 1);
    std::string t = text();
    EXPECT_EQ(t.find("pw"), std::string::npos);
    EXPECT_NE(t.find("calling C:Irfc_set_password_hint(***)"), std::string::npos);
}

// One call site run untraced (the first run may resolve the link, the second
// finds it linked) and then traced: each run gives the same answer, messages,
// stack and handler calls, whichever way the dispatcher takes.
struct PathCase {
    const char *what;
    int link;
    const char *fname;
    std::vector<DVAL> args;  // pushed in order; a string cell's value is its text
    int argc, mode, opcode;
    int ok;
    std::vector<int> msgs;
    int size;          // stack size afterwards
    // Compared only when the call succeeded and text is null, so the 0 in failing rows is a
    // filler.
    int64_t top;       // top integer afterwards (when the top is an integer)
    const char *text;  // top text afterwards (when the top is a string)
    // Stays 0 for workers that do not touch g_calls, such as T_ten, even when the call succeeds.
    int calls;         // handler calls counted by the worker
};

DVAL flt(float f) {
    DVAL c = cell(BT_FLOAT, INIT, 0);
    dval_put_float(&c, f);
    return c;
}
// Only a carrier for the C text in the case table. It has no ABSP flag and is not pushed itself;
// the loop makes a real string from it for each run.
DVAL str_arg(const char *s) {
    DVAL c = cell(BT_STRING, INIT, 0);
    c.ptrval = (void *)s;
    return c;
}

TEST_F(CcallsTraceTest, PlainAndGeneralPathsAgree) {
    DVAL blob = cell(BT_BINARY, INIT | ABSP, 0, mtx);
    blob.ptrval = bnry_create(mtx, "abcd", 4);
    DVAL unset = cell(BT_INTEGER, 0, 0);
    DVAL gen = cell(BT_INTEGER, INIT, 5);
    // The value is set and of integer type, yet the generic bit makes T_add refuse it with the
    // argument type message.
    gen.tword |= DVAL_GENERIC_BIT;
    const int I = BT_INTEGER, C = OPC_CCALL;
    // Failing rows expect their arguments still on the stack, so size equals the cells pushed.
    // Succeeding rows expect one result, or none for PCCALL and void mode. For example,
    // "integer-like" adds boolean 1 and time 5 to 6, and "ten" adds ten threes to 30.
    const std::vector<PathCase> cases = {
        {"ints", 0, "T_add", {cell(I, INIT, 40), cell(I, INIT, 2)}, 2, I, C, 1, {}, 1, 42, nullptr, 1},
        {"integer-like",
         0,
         "T_add",
         {cell(BT_BOOLEAN, INIT, 1), cell(BT_TIME, INIT, 5)},
         2,
         I,
         C,
         1,
         {},
         1,
         6,
         nullptr,
         1},
        {"result as time",
         0,
         "T_add",
         {cell(I, INIT, 1), cell(I, INIT, 2)},
         2,
         BT_TIME,
         C,
         1,
         {},
         1,
         3,
         nullptr,
         1},
        {"pccall",
         0,
         "T_add",
         {cell(I, INIT, 1), cell(I, INIT, 2)},
         2,
         I,
         OPC_PCCALL,
         1,
         {},
         0,
         0,
         nullptr,
         1},
        {"void mode",
         0,
         "T_add",
         {cell(I, INIT, 1), cell(I, INIT, 2)},
         2,
         BT_VOID,
         C,
         1,
         {},
         0,
         0,
         nullptr,
         1},
        {"float for int",
         0,
         "T_add",
         {cell(I, INIT, 1), flt(1.5f)},
         2,
         I,
         C,
         0,
         {EMI_CCALL_ARG_TYPE},
         2,
         0,
         nullptr,
         0},
        {"count", 0, "T_add", {cell(I, INIT, 1)}, 1, I, C, 0, {EMI_CCALL_ARG_COUNT}, 1, 0, nullptr, 0},
        {"unset", 0, "T_add", {cell(I, INIT, 1), unset}, 2, I, C, 0, {EMI_CCALL_ARG_UNSET}, 2, 0, nullptr, 0},
        {"generic", 0, "T_add", {cell(I, INIT, 1), gen}, 2, I, C, 0, {EMI_CCALL_ARG_TYPE}, 2, 0, nullptr, 0},
        {"short stack",
         0,
         "T_add",
         {cell(I, INIT, 1)},
         2,
         I,
         C,
         0,
         {EMI_CCALL_STACK_SHORT},
         1,
         0,
         nullptr,
         0},
        {"int for string", 1, "T_str", {str_arg("x")}, 1, I, C, 0, {EMI_CCALL_RESULT_TYPE}, 1, 0, nullptr, 1},
        {"string", 1, "T_str", {str_arg("x")}, 1, BT_STRING, C, 1, {}, 1, 0, "hello", 1},
        {"string length", 16, "T_slen", {str_arg("abcdef")}, 1, I, C, 1, {}, 1, 6, nullptr, 1},
        {"no result",
         5,
         "T_keep",
         {str_arg("x")},
         1,
         BT_STRING,
         C,
         0,
         {EMI_CCALL_NO_RESULT},
         1,
         0,
         nullptr,
         0},
        {"float", 15, "T_twice", {flt(2.5f)}, 1, I, C, 1, {}, 1, 5, nullptr, 1},
        {"binary", 14, "T_blen", {blob}, 1, I, C, 1, {}, 1, 4, nullptr, 1},
        {"abort", 7, "T_abort", {}, 0, BT_VOID, C, 0, {EMI_CCALL_ABORT}, 0, 0, nullptr, 0},
        {"ten", 10, "T_ten", std::vector<DVAL>(10, cell(I, INIT, 3)), 10, I, C, 1, {}, 1, 30, nullptr, 0},
        {"eleven",
         10,
         "T_ten",
         std::vector<DVAL>(11, cell(I, INIT, 3)),
         11,
         I,
         C,
         0,
         {EMI_CCALL_TOO_MANY_ARGS},
         11,
         0,
         nullptr,
         0},
    };
    for (const PathCase &c : cases) {
        for (int run = 0; run < 3; run++) {
            SCOPED_TRACE(std::string(c.what) + " run " + std::to_string(run));
            // Runs 0 and 1 are untraced and run 2 is traced. Tracing is switched before the cells
            // are pushed, so it covers the whole call.
            if (run == 2)
                exec_start_trace();
            else
                exec_stop_trace();
            // Clears what the previous run left: a result, or the arguments of a refused call. The
            // size checks below rely on an empty start.
            exec_popn(xs, xstk_size(xs));
            for (const DVAL &a : c.args) {
                if (dval_bt_of(&a) == BT_STRING)
                    push_str((const char *)a.ptrval);
                else if (dval_bt_of(&a) == BT_BINARY) {
                    // Each run pushes a binary of its own, since popping frees it.
                    const bnry *b = (const bnry *)a.ptrval;
                    // Pushes the cell as it is and at once replaces its pointer. Without that,
                    // popping would free the template binary that the next run copies from.
                    push(a);
                    top()->ptrval = bnry_create(mtx, bnry_data(b), bnry_length(b));
                } else
                    push(a);
            }
            g_calls = 0;
            EXPECT_EQ(call(c.link, c.argc, c.mode, "tst", c.fname, c.opcode), c.ok);
            EXPECT_EQ(take_msgs(), c.msgs);
            EXPECT_EQ(g_calls, c.calls);
            // Stops the test on a wrong size, since the checks below read the top cell.
            ASSERT_EQ(xstk_size(xs), c.size);
            if (c.size > 0 && c.text != nullptr) {
                ASSERT_EQ(dval_bt_of(top()), BT_STRING);
                EXPECT_STREQ(dstr_dval_text(top()), c.text);
            } else if (c.size > 0 && c.ok) {
                // The result cell takes its type from the mode, so the "result as time" row must
                // yield a time holding 3. Refused calls are skipped, because their top cell is
                // still an argument.
                EXPECT_EQ(dval_bt_of(top()), c.mode);
                EXPECT_EQ(dval_int_of(top()), c.top);
            }
        }
    }
    exec_stop_trace();
}

}  // namespace
