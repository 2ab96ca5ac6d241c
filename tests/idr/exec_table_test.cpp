// Table instructions on module data with keys built on the stack: store,
// lookup, exists and delete by key, their messages, and their trace.
#include <algorithm>
#include <string>
#include <vector>

#include "exec_fixture.h"

namespace {

using namespace exectest;

// Keys are "k" and the argument's digits; fill(n) stores i under k<i> for i
// from 1 to n, then the other functions work on k<i>.
const char *kModule = R"(module tblops
file "tblops.ids"
tspec int_t name=integer builtin
var str_tmpl string
const kprefix string "k"
var key_t string
var val_t integer
table tab key_t
var ikey_t integer
var ival_t integer
table itab ikey_t
function fill glob+public tspec=int_t
param n frml+val tspec=int_t
line 1
    PTABLE/26 @tab
    PUSH #1
fhead:
    PUSH frm0
    LEQ frm-1
    JUMP/2 @fdone
    PUSH frm0
    PUSH frm0
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PASSIGN @tab+INX
    PINC/1 frm0
    JUMP @fhead
fdone:
    TABLE/30 @tab
    FRET stk0
function get glob+public tspec=int_t
param i frml+val tspec=int_t
line 2
    PUSH frm-1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PUSH @tab+INX
    FRET stk0
function has glob+public tspec=int_t
param i frml+val tspec=int_t
line 3
    PUSH frm-1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    TABLE/25 @tab
    JUMP/2 @hno
    FRET #1
hno:
    FRET #0
function del glob+public tspec=int_t
param i frml+val tspec=int_t
line 4
    PUSH frm-1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PTABLE/24 @tab
    TABLE/30 @tab
    FRET stk0
function take glob+public tspec=int_t
param i frml+val tspec=int_t
line 5
    PUSH frm-1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    TABLE/24 @tab
    FRET stk0
function neg glob+public tspec=int_t
param i frml+val tspec=int_t
line 6
    PUSH frm-1
    MUL #-1
    PUSH frm-1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PASSIGN @tab+INX
    TABLE/30 @tab
    FRET stk0
function iput glob+public tspec=int_t
param i frml+val tspec=int_t
line 7
    PUSH frm-1
    MUL #10
    PUSH frm-1
    PASSIGN @itab+INX
    TABLE/30 @itab
    FRET stk0
function iget glob+public tspec=int_t
param i frml+val tspec=int_t
line 8
    PUSH frm-1
    PUSH @itab+INX
    FRET stk0
function iclear glob+public tspec=int_t
param i frml+val tspec=int_t
line 11
    PTABLE/26 @itab
    FRET #0
function idel glob+public tspec=int_t
param i frml+val tspec=int_t
line 9
    PUSH frm-1
    PTABLE/24 @itab
    TABLE/30 @itab
    FRET stk0
function churn glob+public tspec=int_t
param n frml+val tspec=int_t
line 10
    PUSH #1
chead:
    PUSH frm0
    LEQ frm-1
    JUMP/2 @cdone
    PUSH frm0
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PTABLE/24 @tab
    PUSH frm0
    ADD #7
    PUSH frm0
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PASSIGN @tab+INX
    PINC/1 frm0
    JUMP @chead
cdone:
    TABLE/30 @tab
    FRET stk0
)";

struct Tables : ExecTest {
    int32_t mod = -1;
    void SetUp() override {
        ExecTest::SetUp();
        mod = omgr_getobjid(objset(), "tblops");
        if (mod == OBJID_BAD) mod = load("tblops", kModule);
        ASSERT_NE(mod, OBJID_BAD);
    }
    // fn(n): its integer, or -999 when it failed (*msgs: the messages it
    // left).
    int32_t call(const char *fn, int n, std::vector<int> *msgs = nullptr) {
        idrargs *a = interp_new_args(mtx);
        interp_add_int(a, n, BT_INTEGER);
        DVAL r;
        r.tword = 0;
        int ok = interp_run(mtx, objset(), mod, nullptr, fn, a, 0, &r);
        interp_free_args(a);
        std::vector<int> ids = take_msgs();
        if (msgs != nullptr) *msgs = ids;
        return ok ? dval_int_of(&r) : -999;
    }
    static bool has_msg(const std::vector<int> &ids, int id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
};

TEST_F(Tables, DeleteReinsertLookupExists) {
    ASSERT_EQ(call("fill", 50), 50);
    struct Step {
        const char *fn;
        int arg;
        int32_t want;
    } steps[] = {
        {"get", 7, 7},   {"has", 7, 1},   {"del", 99, 50},  // a missing key: nothing changes
        {"del", 50, 49},                                    // the last key
        {"has", 50, 0},  {"del", 1, 48},                    // the first: the last key moves into its place
        {"get", 49, 49}, {"has", 1, 0},   {"del", 1, 48},   // already gone
        {"neg", 1, 49},                                     // entered again
        {"get", 1, -1},  {"neg", 7, 49},                    // over an existing key
        {"get", 7, -7},  {"take", 7, -7},                   // TABLE delete pushes the removed value
        {"has", 7, 0},   {"get", 30, 30},
    };
    for (const Step &s : steps) EXPECT_EQ(call(s.fn, s.arg), s.want) << s.fn << "(" << s.arg << ")";
    // Many keys to a chain: every key is found again after each has been
    // deleted and entered again.
    ASSERT_EQ(call("fill", 9000), 9000);
    EXPECT_EQ(call("churn", 9000), 9000);
    for (int i : {1, 2, 1024, 4500, 8999, 9000}) EXPECT_EQ(call("get", i), i + 7) << i;
}

TEST_F(Tables, MessagesAsBefore) {
    ASSERT_EQ(call("fill", 3), 3);
    std::vector<int> msgs;
    EXPECT_EQ(call("get", 4, &msgs), -999);
    EXPECT_TRUE(has_msg(msgs, EMI_TBL_NO_ELEMENT));
    ASSERT_EQ(call("del", 2), 2);
    EXPECT_EQ(call("get", 2, &msgs), -999);
    EXPECT_TRUE(has_msg(msgs, EMI_TBL_NO_ELEMENT));
    // TABLE delete of a missing key pushes an unset value, which the
    // function cannot return.
    EXPECT_EQ(call("take", 2, &msgs), -999);
    EXPECT_FALSE(msgs.empty());
}

// Integer keys are keys of their text form, in a table keyed by integers.
TEST_F(Tables, IntegerKeys) {
    ASSERT_EQ(call("iclear", 0), 0);
    int keys[] = {5, 0, -5, 123456};
    for (int k = 0; k < 4; k++) EXPECT_EQ(call("iput", keys[k]), k + 1) << keys[k];
    EXPECT_EQ(call("iput", 5), 4);
    for (int i : keys) EXPECT_EQ(call("iget", i), i * 10) << i;
    EXPECT_EQ(call("idel", 0), 3);
    std::vector<int> msgs;
    EXPECT_EQ(call("iget", 0, &msgs), -999);
    EXPECT_TRUE(has_msg(msgs, EMI_TBL_NO_ELEMENT));
    EXPECT_EQ(call("iget", 123456), 1234560);
}

// Deletes, entries and lookups leave the memory of the process as it was,
// round after round.
TEST_F(Tables, MemoryFlatOverChurn) {
    ASSERT_EQ(call("fill", 2000), 2000);
    ASSERT_EQ(call("churn", 2000), 2000);
    EXPECT_EQ(call("get", 1000), 1007);  // its first run makes what it keeps
    unsigned blocks = mtx_total_blocks();
    for (int round = 0; round < 4; round++) {
        ASSERT_EQ(call("churn", 2000), 2000);
        EXPECT_EQ(call("get", 1000), 1007);
        EXPECT_EQ(mtx_total_blocks(), blocks) << round;
    }
}

// With tracing on, the table methods are traced as calls of their own.
TEST_F(Tables, TracedMethods) {
    ASSERT_EQ(call("fill", 3), 3);
    std::string text = traced([&] {
        EXPECT_EQ(call("del", 2), 2);
        EXPECT_EQ(call("has", 3), 1);
        EXPECT_EQ(call("get", 3), 3);
    });
    const std::string s = "01/02/2026 03:04:05 GMT ",
                      t3 = "table[string(k1) -> int(1), string(k3) -> int(3)]";
    EXPECT_EQ(text, s + " calling tblops:del(int(2))\n" + s +
                        "  calling table[string(k1) -> int(1), string(k2) -> int(2), string(k3) -> "
                        "int(3)]:delete(string(k2))\n" +
                        s + "  return from " + t3 + ":delete(string(k2))\n" + s + "  calling " + t3 +
                        ":size()\n" + s + "  return from " + t3 + ":size(): int(2)\n" + s +
                        " return from tblops:del(int(2)): int(2)\n" + s + " calling tblops:has(int(3))\n" +
                        s + "  calling " + t3 + ":exists(string(k3))\n" + s + "  return from " + t3 +
                        ":exists(string(k3)): bool(TRUE)\n" + s +
                        " return from tblops:has(int(3)): int(1)\n" + s + " calling tblops:get(int(3))\n" +
                        s + " return from tblops:get(int(3)): int(3)\n");
}

}  // namespace
