// Table instructions on module data with keys built on the stack: store,
// lookup, exists and delete by key, their messages, and their trace.
#include <algorithm>
#include <string>
#include <vector>

#include "dstr.h"
#include "exec_fixture.h"

namespace {

using namespace exectest;

// A function of one integer parameter i (n for fill and churn).
std::string fn(const char *name, const char *tspec, int line, const std::string &body) {
    return std::string("function ") + name + " glob+public tspec=" + tspec +
           "\nparam i frml+val tspec=int_t\nline " + std::to_string(line) + "\n" + body;
}
// Pushes the key k<i>.
const std::string kKey = "    PUSH frm-1\n    CAST @str_tmpl\n    CONCAT/1 @kprefix\n";

// fill(n) stores i under k<i> for i from 1 to n in tab; the other functions
// work on k<i>: tab maps string keys to integers, itab integer keys to
// integers, stab string keys to strings.
const std::string kModule =
    std::string(R"(module tblops
file "tblops.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
var str_tmpl string
const kprefix string "k"
const vprefix string "v"
var key_t string
var val_t integer
table tab key_t
var ikey_t integer
var ival_t integer
table itab ikey_t
var skey_t string
var sval_t string
table stab skey_t
)") +
    fn("fill", "int_t", 1, R"(    PTABLE/26 @tab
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
)") +
    fn("get", "int_t", 2, kKey + "    PUSH @tab+INX\n    FRET stk0\n") +
    fn("has", "int_t", 3, kKey + "    TABLE/25 @tab\n    JUMP/2 @hno\n    FRET #1\nhno:\n    FRET #0\n") +
    fn("del", "int_t", 4, kKey + "    PTABLE/24 @tab\n    TABLE/30 @tab\n    FRET stk0\n") +
    fn("take", "int_t", 5, kKey + "    TABLE/24 @tab\n    FRET stk0\n") +
    fn("neg", "int_t", 6,
       "    PUSH frm-1\n    MUL #-1\n" + kKey + "    PASSIGN @tab+INX\n    TABLE/30 @tab\n    FRET stk0\n") +
    fn("iput", "int_t", 7,
       "    PUSH frm-1\n    MUL #10\n    PUSH frm-1\n    PASSIGN @itab+INX\n    TABLE/30 @itab\n    FRET "
       "stk0\n") +
    fn("iget", "int_t", 8, "    PUSH frm-1\n    PUSH @itab+INX\n    FRET stk0\n") +
    fn("idel", "int_t", 9, "    PUSH frm-1\n    PTABLE/24 @itab\n    TABLE/30 @itab\n    FRET stk0\n") +
    fn("iclear", "int_t", 11, "    PTABLE/26 @itab\n    FRET #0\n") +
    fn("sput", "int_t", 12,
       "    PUSH frm-1\n    CAST @str_tmpl\n    CONCAT/1 @vprefix\n" + kKey +
           "    PASSIGN @stab+INX\n    TABLE/30 @stab\n    FRET stk0\n") +
    fn("sget", "str_t", 13, kKey + "    PUSH @stab+INX\n    FRET stk0\n") +
    fn("sdel", "int_t", 14, kKey + "    PTABLE/24 @stab\n    TABLE/30 @stab\n    FRET stk0\n") +
    fn("mistyped", "int_t", 15,
       "    PUSH frm-1\n    CAST @str_tmpl\n" + kKey + "    PASSIGN @tab+INX\n    FRET #0\n") +
    fn("ikput", "int_t", 16,
       "    PUSH frm-1\n    PUSH frm-1\n    PASSIGN @tab+INX\n    TABLE/30 @tab\n    FRET stk0\n") +
    fn("ikget", "int_t", 17, "    PUSH frm-1\n    PUSH @tab+INX\n    FRET stk0\n") +
    fn("ikhas", "int_t", 18,
       "    PUSH frm-1\n    TABLE/25 @tab\n    JUMP/2 @ikno\n    FRET #1\nikno:\n    FRET #0\n") +
    fn("ikdel", "int_t", 19, "    PUSH frm-1\n    PTABLE/24 @tab\n    TABLE/30 @tab\n    FRET stk0\n") +
    fn("skput", "int_t", 20,
       "    PUSH frm-1\n" + kKey + "    PASSIGN @itab+INX\n    TABLE/30 @itab\n    FRET stk0\n") +
    fn("churn", "int_t", 10, R"(    PUSH #1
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
)");

struct Tables : ExecTest {
    int32_t mod = -1;
    void SetUp() override {
        ExecTest::SetUp();
        mod = omgr_getobjid(objset(), "tblops");
        if (mod == OBJID_BAD) mod = load("tblops", kModule);
        ASSERT_NE(mod, OBJID_BAD);
    }
    // Runs fn(n) into *r; whether it succeeded (*msgs: the messages it left).
    bool run(const char *fn, int n, DVAL *r, std::vector<int> *msgs) {
        idrargs *a = interp_new_args(mtx);
        interp_add_int(a, n, BT_INTEGER);
        r->tword = 0;
        int ok = interp_run(mtx, objset(), mod, nullptr, fn, a, 0, r);
        interp_free_args(a);
        std::vector<int> ids = take_msgs();
        if (msgs != nullptr) *msgs = ids;
        return ok != 0;
    }
    // fn(n): its integer, or -999 when it failed.
    int32_t call(const char *fn, int n, std::vector<int> *msgs = nullptr) {
        DVAL r;
        return run(fn, n, &r, msgs) ? dval_int_of(&r) : -999;
    }
    // fn(n) answering a string: its text, or "<failed>".
    std::string call_str(const char *fn, int n) {
        DVAL r;
        if (!run(fn, n, &r, nullptr) || dval_bt_of(&r) != BT_STRING || r.ptrval == nullptr) return "<failed>";
        return dstr_text((const dstr *)r.ptrval);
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

// Values with a body of their own: stored, found, replaced and deleted with
// their texts; a value of another type than the table's is refused.
TEST_F(Tables, StringValuesAndMistypedValues) {
    for (int i = 1; i <= 40; i++) ASSERT_EQ(call("sput", i), i);
    EXPECT_EQ(call_str("sget", 7), "v7");
    EXPECT_EQ(call("sdel", 7), 39);
    EXPECT_EQ(call_str("sget", 7), "<failed>");
    EXPECT_EQ(call_str("sget", 40), "v40");  // moved into 7's place
    EXPECT_EQ(call("sput", 40), 39);
    EXPECT_EQ(call_str("sget", 40), "v40");
    ASSERT_EQ(call("fill", 3), 3);
    std::vector<int> msgs;
    EXPECT_EQ(call("mistyped", 2, &msgs), -999);
    EXPECT_TRUE(has_msg(msgs, EMI_XO_ASSIGN_TYPE));
    EXPECT_EQ(call("get", 2), 2);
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

// An integer key in a table keyed by strings: storing under it is refused
// with a message and changes nothing; looking it up, asking for it or
// deleting it finds nothing (its text form is no string's).
TEST_F(Tables, IntegerKeyInATableOfStringKeys) {
    ASSERT_EQ(call("fill", 3), 3);
    std::vector<int> msgs;
    EXPECT_EQ(call("ikput", 2, &msgs), -999);
    EXPECT_TRUE(has_msg(msgs, EMI_XO_ASSIGN_TYPE));
    EXPECT_EQ(call("ikget", 2, &msgs), -999);
    EXPECT_TRUE(has_msg(msgs, EMI_TBL_NO_ELEMENT));
    EXPECT_EQ(call("ikhas", 2), 0);
    EXPECT_EQ(call("ikdel", 2), 3);
    for (int i = 1; i <= 3; i++) EXPECT_EQ(call("get", i), i) << i;
    EXPECT_EQ(call("has", 2), 1);
    // A string key in a table keyed by integers, likewise.
    ASSERT_EQ(call("iclear", 0), 0);
    ASSERT_EQ(call("iput", 4), 1);
    EXPECT_EQ(call("skput", 4, &msgs), -999);
    EXPECT_TRUE(has_msg(msgs, EMI_XO_ASSIGN_TYPE));
    EXPECT_EQ(call("iget", 4), 40);
    EXPECT_EQ(call("idel", 4), 0);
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
