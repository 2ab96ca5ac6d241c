// Attribute types and the default attribute methods: the stored form of each
// of the eight built-in types read back with the backend's own client, the
// string store resetting the compiled object, type mismatches that write
// nothing, events and modify times of every writer, texts of values, edits,
// and the attribute copy of derive.
#include <tuple>

#include "access_support.h"
#include "dbcv.h"
#include "emi.h"
#include "mgrs.h"

using namespace amtest;

namespace {

// Events as the filter point sees them: kind, object, text.
using Ev = std::tuple<int, uint32_t, std::string>;
// Filled by record_event and emptied by events() and the fixture. It is global because the filter
// is a plain function whose parameters carry no context of the caller.
std::vector<Ev> g_events;
// A null text is recorded as an empty string, since a std::string cannot be built from a null
// pointer. The answer is 1 throughout, and events() relies on the events then going on to the
// recorder.
int record_event(int kind, int, uint32_t objid, const char *text) {
    g_events.emplace_back(kind, objid, text ? text : "");
    return 1;
}

// Adds an event filter to the repository fixture, so a test can compare the kind, object and text
// of what each writer raised, in order, with the row that the backend's own client reads.
class AmTypes : public AmRepo {
protected:
    void SetUp() override {
        AmRepo::SetUp();
        if (HasFatalFailure()) return;
        g_events.clear();
        // Installed only after the base SetUp, so events from building the repository are not in
        // the list.
        Mgr_set_event_filter(record_event);
    }
    void TearDown() override {
        // The filter is taken out before the base teardown, so nothing raised there is recorded
        // and the next fixture does not start with it in place.
        Mgr_set_event_filter(nullptr);
        g_events.clear();
        AmRepo::TearDown();
    }
    // The columns of the attribute row name of obj: text, string copy,
    // integer copy, float copy times 1000, compiled object length; NULL as
    // "null".
    std::string row(const char *name, CVID cv = 0) {
        // The result is one line with the columns joined by a bar, or an empty string when no row
        // matches, which tests use to show absence. Scaling the float to an integer keeps the text
        // equal on both backends: -0.25 reads as -250. Object 0 stands for obj.
        return client(
            "select coalesce(textval, 'null'), coalesce(strval, 'null'), coalesce(cast(intval as "
            "varchar(20)), "
            "'null'), coalesce(cast(cast(floatval * 1000 as integer) as varchar(20)), 'null'), "
            "coalesce(cast(length(binval) as varchar(20)), 'null') from attrib where name = '" +
            std::string(name) + "' and is_attr_of = " + std::to_string(cv ? cv : obj));
    }
    // Takes the events and empties both lists, so each call covers only what happened since the
    // last one. The recorder gets events at the outer commit, so the equal count holds only with
    // no transaction open.
    std::vector<Ev> events() {
        std::vector<Ev> out;
        out.swap(g_events);
        // Each one reached the recorder too.
        EXPECT_EQ(take_events().size(), out.size());
        return out;
    }
};

TEST_P(AmTypes, StoredFormsOfTheEightTypes) {
    DVAL three = gint(BT_INTEGER, 3), t = gint(BT_BOOLEAN, 1), neg = gint(BT_INTEGER, -12),
         half = gfloat(0.5f), quarter = gfloat(-0.25f), when = gint(BT_TIME, 86400), s = gstr(mtx, "it's"),
         line = gstr(mtx, "a b"), src = gstr(mtx, "module m"), data = gint(BT_INTEGER, 5),
         f = gint(BT_BOOLEAN, 0);
    // Each row is created, checked, set and checked again. In the stored text of a string the
    // number is the length of the value before escaping: it's has 4 characters and is written as
    // ol4,it'Gs, where the quote takes two. The idr_data rows fill the text column alone and leave
    // the typed copies null.
    const struct {
        const char *name;
        CVID type;
        const DVAL *create_value;  // nil: the type's empty value
        const char *created;
        const DVAL *set_value;
        const char *set;
    } cases[] = {
        {"b", T_BOOLEAN, nullptr, "ob0|null|0|null|null", &t, "ob1|null|1|null|null"},
        {"b2", T_BOOLEAN, &t, "ob1|null|1|null|null", &f, "ob0|null|0|null|null"},
        {"i", T_INTEGER, nullptr, "oa0|null|0|null|null", &neg, "oa-12|null|-12|null|null"},
        {"i2", T_INTEGER, &three, "oa3|null|3|null|null", &three, "oa3|null|3|null|null"},
        {"f", T_FLOAT, nullptr, "ok0|null|null|0|null", &half, "ok0.5|null|null|500|null"},
        {"f2", T_FLOAT, &quarter, "ok-0.25|null|null|-250|null", &half, "ok0.5|null|null|500|null"},
        {"s", T_STRING, nullptr, "ol0,||null|null|null", &s, "ol4,it'Gs|it's|null|null|4"},
        {"s2", T_STRING, &line, "ol3,a b|a b|null|null|null", &s, "ol4,it'Gs|it's|null|null|4"},
        {"x", T_TEXT, nullptr, "ol0,||null|null|null", &line, "ol3,a b|a b|null|null|4"},
        {"tm", T_TIME, nullptr, "oj0|null|0|null|null", &when, "oj86400|null|86400|null|null"},
        {"tm2", T_TIME, &when, "oj86400|null|86400|null|null", &when, "oj86400|null|86400|null|null"},
        {"m", T_METHOD, nullptr, "ol0,||null|null|null", &src, "ol8,module m|module m|null|null|4"},
        {"d", T_DATA, nullptr, "O|null|null|null|null", &data, "oa5|null|null|null|null"},
        {"d2", T_DATA, &line, "ol3,a b|null|null|null|null", &half, "ok0.5|null|null|null|null"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Am_dflt_attr_create_setval(obj, c.name, mtx, c.type, c.create_value), 1) << c.name;
        EXPECT_EQ(row(c.name), c.created) << c.name;
        // For string, text and method attributes the store also writes an empty compiled object of
        // four bytes, so the last column goes from null to 4. The other types leave it null.
        EXPECT_EQ(Am_dflt_attr_set_value(obj, c.name, mtx, c.set_value), 1) << c.name;
        EXPECT_EQ(row(c.name), c.set) << c.name;
        // The value reads back as it was stored.
        DVAL back = blank();
        ASSERT_EQ(Am_dflt_attr_value(obj, c.name, mtx, 0, 0, &back), 1) << c.name;
        EXPECT_TRUE(dval_is_generic(&back)) << c.name;
        // The basetype is compared with the value and not with the attribute's type, because
        // idr_data takes the type of what was stored: d reads back as an integer and d2 as a
        // float.
        EXPECT_EQ(dval_gbt_of(&back), dval_gbt_of(c.set_value)) << c.name;
        std::vector<Ev> ev = events();
        // Creating with a value raises the created event alone. The one set event comes from the
        // separate store.
        EXPECT_EQ(ev, (std::vector<Ev>{{MGR_EV_ATTR_CREATED, obj, c.name}, {MGR_EV_ATTR_SET, obj, c.name}}))
            << c.name;
    }
    EXPECT_TRUE(take_messages().empty());
}

// A method attribute's compiled object goes when its text is stored again.
TEST_P(AmTypes, StringStoreResetsTheCompiledObject) {
    DVAL src = gstr(mtx, "module m");
    ASSERT_EQ(Am_dflt_attr_create_setval(obj, "m", mtx, T_METHOD, &src), 1);
    atid a = dbat_get_atid(obj, "m");
    int level = Mgr_start_tx();
    // The first four bytes are the length, high byte first: 3, followed by the three bytes abc.
    // Read back as hex this is 00000003 and 616263.
    const unsigned char blob[] = {0, 0, 0, 3, 'a', 'b', 'c'};
    ASSERT_EQ(dbat_set_binval(a.id, a.table, blob), 1);
    ASSERT_EQ(Mgr_commit_tx(level), 1);
    // SQLite's hex gives capitals and PostgreSQL's encode gives small letters, so lower makes one
    // expected text fit both.
    std::string hex = pg() ? "encode(binval, 'hex')" : "lower(hex(binval))";
    EXPECT_EQ(client("select " + hex + " from attrib where name = 'm'"), "00000003616263");
    DVAL again = gstr(mtx, "module m2");
    ASSERT_EQ(Am_dflt_attr_set_value(obj, "m", mtx, &again), 1);
    // What remains is a length word of 0 with no bytes after it: the column is emptied but not
    // null.
    EXPECT_EQ(client("select " + hex + " from attrib where name = 'm'"), "00000000");
}

// A value of another basetype, or one that is no generic, is refused with
// 13602 and nothing is written; no transaction stays open.
TEST_P(AmTypes, MismatchedValuesWriteNothing) {
    DVAL nine = gint(BT_INTEGER, 9);
    ASSERT_EQ(Am_dflt_attr_create_setval(obj, "i", mtx, T_INTEGER, &nine), 1);
    ASSERT_EQ(Am_dflt_attr_create_setval(obj, "s", mtx, T_STRING, nullptr), 1);
    // Takes the events of the two creates, so the check at the end of the test speaks only for the
    // refused calls.
    events();
    std::string before_i = row("i"), before_s = row("s");
    DVAL str = gstr(mtx, "12"), plain = gint(BT_INTEGER, 4), flt = gfloat(1.5f), bl = gint(BT_BOOLEAN, 1);
    // The basetype and number stay valid for attribute i, so this value can be refused only for
    // its missing generic bit.
    plain.tword &= ~DVAL_GENERIC_BIT;
    const struct {
        const char *name;
        const DVAL *value;
    } cases[] = {{"i", &str}, {"i", &plain}, {"i", &flt}, {"i", &bl}, {"s", &nine}, {"s", nullptr}};
    // The strictness runs both ways: a boolean is not taken for an integer although both are held
    // as integers, the text 12 is not converted, and a null value is refused like a wrong type.
    for (const auto &c : cases) {
        EXPECT_EQ(Am_dflt_attr_set_value(obj, c.name, mtx, c.value), 0) << c.name;
        EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_AM_EDIT_TYPE_MISMATCH}) << c.name;
        EXPECT_EQ(Mgr_in_tx(), 0);
    }
    EXPECT_EQ(row("i"), before_i);
    EXPECT_EQ(row("s"), before_s);
    // Created with a value of another type: no row.
    EXPECT_EQ(Am_dflt_attr_create_setval(obj, "j", mtx, T_INTEGER, &str), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_AM_EDIT_TYPE_MISMATCH});
    EXPECT_EQ(row("j"), "");
    // A type object that is none.
    EXPECT_EQ(Am_dflt_attr_create(obj, "k", mtx, 0), 0);
    EXPECT_EQ(Am_dflt_attr_create(obj, "k", mtx, 0xffffffffu), 0);
    EXPECT_EQ(dbitest::take_ids(), (std::vector<int>{EMI_AM_NO_ATTR_TYPE, EMI_AM_NO_ATTR_TYPE}));
    EXPECT_TRUE(events().empty());
}

TEST_P(AmTypes, WritersOfAbsentAttributesRaise13604) {
    DVAL v = gint(BT_INTEGER, 1);
    // The attribute sits on obj's type, so a writer that looked along the chain would find it and
    // change it for other objects of that type too.
    create(ftype, "inherited", T_INTEGER, &v);  // the type's, not the object's
    events();
    const std::string text = "Attribute 'inherited' does not exist for IDS/file/obj/1.";
    // The lambdas capture nothing, which lets them convert to plain function pointers. The object
    // and memory context therefore come in as arguments, and each writer with its own signature
    // fits one table.
    const struct {
        const char *op;
        int (*run)(CVID, MTXID);
    } cases[] = {
        {"set_value",
         [](CVID cv, MTXID m) {
             DVAL x = gint(BT_INTEGER, 2);
             return Am_dflt_attr_set_value(cv, "inherited", m, &x);
         }},
        {"delete", [](CVID cv, MTXID) { return Am_dflt_attr_delete(cv, "inherited"); }},
        {"set_name", [](CVID cv, MTXID) { return Am_dflt_attr_set_name(cv, "inherited", "other"); }},
        {"set_mod_time", [](CVID cv, MTXID) { return Am_dflt_attr_set_mod_time(cv, "inherited", 5); }},
        {"mod_time",
         [](CVID cv, MTXID m) {
             DVAL o = blank();
             return Am_dflt_attr_mod_time(cv, "absent", m, &o);
         }},
        {"value",
         [](CVID cv, MTXID m) {
             // The two readers ask for a name that neither the object nor its type has, so the
             // failure does not depend on how far they look.
             DVAL o = blank();
             return Am_dflt_attr_value(cv, "absent", m, 1, 0, &o);
         }},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.run(obj, mtx), 0) << c.op;
        std::vector<Msg> m = take_messages();
        ASSERT_EQ(m.size(), 1u) << c.op;
        EXPECT_EQ(m[0].id, EMI_AM_EDIT_NO_ATTR) << c.op;
        // The full text is compared only for the name it was written for. The absent cases are
        // checked by their id.
        if (m[0].text.find("'absent'") == std::string::npos) {
            EXPECT_EQ(m[0].text, text) << c.op;
        }
        EXPECT_EQ(Mgr_in_tx(), 0) << c.op;
    }
    // The value is still 1 under its old name, so the set to 2, the delete and the rename all left
    // the type's row alone.
    EXPECT_EQ(row("inherited", ftype), "oa1|null|1|null|null");
    EXPECT_TRUE(events().empty());
}

TEST_P(AmTypes, DeleteRenameAndModifyTimes) {
    DVAL v = gint(BT_INTEGER, 7);
    create(obj, "size", T_INTEGER, &v);
    events();
    // The modify time.
    ASSERT_EQ(Am_dflt_attr_set_mod_time(obj, "size", 123456), 1);
    DVAL t = blank();
    ASSERT_EQ(Am_dflt_attr_mod_time(obj, "size", mtx, &t), 1);
    EXPECT_EQ(dval_bt_of(&t), BT_TIME);
    EXPECT_EQ(dval_int_of(&t), 123456);
    // Reading with the client shows that the time reached the data base and does not only sit in
    // this process.
    EXPECT_EQ(client("select modify_time from attrib where name = 'size'"), "123456");
    // A stored value takes the time of the store.
    int32_t now = (int32_t)time(nullptr);
    // The clock is read before the store, so the new time cannot be below now. The 5 seconds above
    // it allow for a slow run, and the old 123456 lies far outside the range.
    ASSERT_EQ(Am_dflt_attr_set_value(obj, "size", mtx, &v), 1);
    ASSERT_EQ(Am_attr_mod_time(obj, "size", mtx, &t), 1);
    EXPECT_GE(dval_int_of(&t), now);
    EXPECT_LE(dval_int_of(&t), now + 5);
    // Renamed: the old name is gone, the value stays.
    ASSERT_EQ(Am_dflt_attr_set_name(obj, "size", "length"), 1);
    EXPECT_EQ(Am_attr_exists(obj, "size", 1), 0);
    EXPECT_EQ(row("length"), "oa7|null|7|null|null");
    // A new name that does not fit is refused; nothing changes.
    std::string long_name(33, 'n');
    // A name of 33 characters is too long. The transaction opened for the rename must be closed
    // again, and the row stays under the old name.
    EXPECT_EQ(Am_dflt_attr_set_name(obj, "length", long_name.c_str()), 0);
    EXPECT_FALSE(take_messages().empty());
    EXPECT_EQ(Mgr_in_tx(), 0);
    EXPECT_EQ(row("length"), "oa7|null|7|null|null");
    // Deleted.
    ASSERT_EQ(Am_dflt_attr_delete(obj, "length"), 1);
    EXPECT_EQ(row("length"), "");
    EXPECT_EQ(Am_attr_exists(obj, "length", 1), 0);
    // A rename carries the old and the new name in one text, parted by a line break. The refused
    // rename adds no event.
    EXPECT_EQ(events(), (std::vector<Ev>{{MGR_EV_ATTR_MTIME_SET, obj, "size"},
                                         {MGR_EV_ATTR_SET, obj, "size"},
                                         {MGR_EV_ATTR_RENAMED, obj, "size\nlength"},
                                         {MGR_EV_ATTR_DELETED, obj, "length"}}));
    EXPECT_TRUE(take_messages().empty());
}

// Inside a caller's transaction a default's events wait for the outer
// commit, and a cancel drops the default's write with its event.
TEST_P(AmTypes, DefaultsNestInTheCallersTransaction) {
    DVAL v = gint(BT_INTEGER, 1), w = gint(BT_INTEGER, 2);
    int outer = Mgr_start_tx();
    ASSERT_GT(outer, 0);
    ASSERT_EQ(Am_dflt_attr_create_setval(obj, "n", mtx, T_INTEGER, &v), 1);
    EXPECT_TRUE(take_events().empty());
    // The default opened and committed a level of its own inside this one, yet its row goes with
    // the outer cancel.
    ASSERT_EQ(Mgr_cancel_tx(outer), 1);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(row("n"), "");
    // The lookup must agree with the table: an answer remembered inside the cancelled transaction
    // would still report the attribute.
    EXPECT_EQ(Am_attr_exists(obj, "n", 0), 0);
    // Cleared directly, because events() expects the filter and the recorder to have seen equally
    // many, which a cancelled transaction need not give.
    g_events.clear();
    outer = Mgr_start_tx();
    ASSERT_EQ(Am_dflt_attr_create_setval(obj, "n", mtx, T_INTEGER, &v), 1);
    ASSERT_EQ(Am_dflt_attr_set_value(obj, "n", mtx, &w), 1);
    ASSERT_EQ(Mgr_commit_tx(outer), 1);
    // Both events come together at the outer commit, although the two defaults had finished before
    // it.
    EXPECT_EQ(take_events().size(), 2u);
    EXPECT_EQ(row("n"), "oa2|null|2|null|null");
    take_messages();
}

TEST_P(AmTypes, TextsOfValues) {
    DVAL none = blank();
    // The conversion goes by the attribute's type, so one attribute of each type must exist first.
    // Only the first element spells out its pair type: the type of the list is deduced from it,
    // and the bare braces after it convert to that.
    for (auto [n, t] : {std::pair{"b", T_BOOLEAN},
                        {"i", T_INTEGER},
                        {"f", T_FLOAT},
                        {"s", T_STRING},
                        {"tm", T_TIME},
                        {"d", T_DATA},
                        {"m", T_METHOD}})
        create(obj, n, t, nullptr);
    (void)none;
    // A third as a float is not exact: widened to double and written with 16 digits it gives
    // 0.3333333432674408, while 0.5 is exact and stays short.
    DVAL half = gfloat(0.5f), third = gfloat(1.0f / 3), t = gint(BT_BOOLEAN, 1), f = gint(BT_BOOLEAN, 0),
         neg = gint(BT_INTEGER, -3), when = gint(BT_TIME, 86400), s = gstr(mtx, "x y"),
         data = gint(BT_INTEGER, 4), sdata = gstr(mtx, "q");
    const struct {
        const char *name;
        const DVAL *value;
        int ok;
        const char *text;
        int msg;
    } cases[] = {
        {"f", &half, 1, "0.5", 0},
        {"f", &third, 1, "0.3333333432674408", 0},
        {"b", &t, 1, "TRUE", 0},
        {"b", &f, 1, "FALSE", 0},
        {"i", &neg, 1, "-3", 0},
        {"tm", &when, 1, "86400", 0},
        {"s", &s, 1, "x y", 0},
        {"m", &s, 1, "x y", 0},
        {"d", &data, 0, "", EMI_AM_CONVERT_GENERIC},
        {"d", &sdata, 0, "", EMI_AM_CONVERT_GENERIC},
        {"i", &s, 0, "", EMI_AM_EDIT_TYPE_MISMATCH},
        {"s", &neg, 0, "", EMI_AM_EDIT_TYPE_MISMATCH},
    };
    // The value passed in is converted, not the stored one. An idr_data attribute has no text form
    // whatever it holds, and a value that does not fit the attribute's type fails with the
    // mismatch message instead.
    for (const auto &c : cases) {
        DVAL out = blank();
        EXPECT_EQ(Am_dflt_attr_string(obj, c.name, mtx, c.value, &out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(dval_bt_of(&out), BT_STRING) << c.name;
            EXPECT_EQ(text_of(out), c.text) << c.name;
        }
        EXPECT_EQ(dbitest::take_ids(), c.msg ? std::vector<int>{c.msg} : std::vector<int>{}) << c.name;
    }
    // Through attr_string, without a value: the stored one.
    DVAL out = blank();
    // The attribute b was created without a value, so it holds the empty boolean, whose text is
    // FALSE.
    ASSERT_EQ(Am_attr_string(obj, "b", mtx, nullptr, &out), 1);
    EXPECT_EQ(text_of(out), "FALSE");
    EXPECT_EQ(Am_attr_string(obj, "d", mtx, nullptr, &out), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_AM_CONVERT_GENERIC});
}

TEST_P(AmTypes, EditsNeedAValueAndAnEditType) {
    create(ftype, "typeonly", T_STRING, nullptr);
    create(obj, "d", T_DATA, nullptr);
    events();
    // The attribute is there only on the type, and an edit needs one of the object's own.
    EXPECT_EQ(Am_dflt_attr_edit(obj, "typeonly", 1, mtx), 0);
    std::vector<Msg> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, EMI_AM_EDIT);
    EXPECT_EQ(m[0].text, "Unable to edit attribute 'typeonly'.");
    DVAL v = gint(BT_INTEGER, 1);
    // The attribute d was created void. With a value in place the edit gets as far as asking for
    // an edit type, which is the message checked next.
    ASSERT_EQ(Am_dflt_attr_set_value(obj, "d", mtx, &v), 1);
    EXPECT_EQ(Am_dflt_attr_edit(obj, "d", 0, mtx), 0);
    m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "No edit type defined for 'idr_data' attribute 'd'.");
    EXPECT_EQ(Am_attr_edit(obj, "typeonly", 0, mtx), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_AM_EDIT});
}

TEST_P(AmTypes, CopyOfAttributesToAnotherVersion) {
    CVID other = make("file", "other", ftype, "alice", 0x83);
    DVAL four = gint(BT_INTEGER, 4), one = gint(BT_INTEGER, 1), note = gstr(mtx, "n");
    create(obj, "size", T_INTEGER, &four);
    create(obj, "note", T_STRING, &note);
    create(obj, "data", T_DATA, nullptr);  // void: skipped
    create(ftype, "inherited", T_TIME, nullptr);
    create(other, "size", T_INTEGER, &one);
    int level = dbt_start();
    // The target's modify time is set far back, so the check after the copy shows that the copy
    // touched the object even when all runs within one second.
    ASSERT_EQ(dbcv_set_modify_time(other, 1000), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    events();
    // Each name takes a different path: size exists on the target and is overwritten, note is
    // created, data is void and passed over, and inherited is found on the type. The null pointer
    // ends the list.
    const char *names[] = {"size", "note", "data", "inherited", nullptr};
    int ok = Am_copy_attrs(obj, names, mtx, other);
    if (waits_for_cvm(ok)) GTEST_SKIP() << "waits for Cvm_touch";
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(row("size", other), "oa4|null|4|null|null");
    EXPECT_EQ(row("note", other), "ol1,n|n|null|null|null");
    EXPECT_EQ(row("data", other), "");
    EXPECT_EQ(row("inherited", other),
              "oj0|null|0|null|null");  // the inherited value becomes the target's own
    EXPECT_GT(dbcv_modify_time(other), 1000);
    // Events follow the order of the names, as a set where the target had the attribute and a
    // create where it had not. The skipped data leaves none.
    EXPECT_EQ(events(), (std::vector<Ev>{{MGR_EV_ATTR_SET, other, "size"},
                                         {MGR_EV_ATTR_CREATED, other, "note"},
                                         {MGR_EV_ATTR_CREATED, other, "inherited"}}));
    // An absent name fails the copy; object 0 on either side fails.
    const char *absent[] = {"absent", nullptr};
    EXPECT_EQ(Am_copy_attrs(obj, absent, mtx, other), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_AM_EDIT_NO_ATTR});
    // A missing object on either side fails without a message, unlike the absent name above, so a
    // caller has only the result to go by.
    EXPECT_EQ(Am_copy_attrs(0, names, mtx, other), 0);
    EXPECT_EQ(Am_copy_attrs(obj, names, mtx, 0), 0);
    EXPECT_TRUE(take_messages().empty());
}

// The attribute super_type of a type object keeps the object's super type:
// set on create and on store, emptied on delete.
TEST_P(AmTypes, SuperTypeAttributeKeepsTheSuperType) {
    CVID mine = user_type("mine", T_INTEGER);
    int level = dbt_start();
    // The type was made with T_INTEGER, so its super type is emptied first. Otherwise the 12
    // expected after the create could be left over from the setup.
    ASSERT_EQ(dbcv_set_supertype(mine, 0), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    DVAL name = gstr(mtx, "integer"), other = gstr(mtx, "float");
    std::string sql = "select coalesce(has_super_type, 0) from compver where id = " + std::to_string(mine);
    int ok = Am_dflt_attr_create_setval(mine, "super_type", mtx, T_STRING, &name);
    if (waits_for_cvm(ok)) GTEST_SKIP() << "waits for Cvm_set_super_type";
    ASSERT_EQ(ok, 1) << ::testing::PrintToString(dbitest::take_ids());
    // The attribute holds a type's name while the column holds its id: integer resolves to 12, and
    // float to 13 after the store below.
    EXPECT_EQ(client(sql), "12");
    ASSERT_EQ(Am_dflt_attr_set_value(mine, "super_type", mtx, &other), 1);
    EXPECT_EQ(client(sql), "13");
    ASSERT_EQ(Am_dflt_attr_delete(mine, "super_type"), 1);
    // The query turns a null into 0, so this accepts either form of no super type.
    EXPECT_EQ(client(sql), "0");
    EXPECT_EQ(events(), (std::vector<Ev>{{MGR_EV_ATTR_CREATED, mine, "super_type"},
                                         {MGR_EV_ATTR_SET, mine, "super_type"},
                                         {MGR_EV_ATTR_DELETED, mine, "super_type"}}));
    EXPECT_TRUE(take_messages().empty());
}

// Built-in names: created only with the built-in row's type, which writes
// the column (events 3 and 0); only a present is_product or release can be
// deleted.
TEST_P(AmTypes, BuiltInNamesThroughTheDefaults) {
    DVAL t = gint(BT_BOOLEAN, 1);
    std::string sql = "select is_product from compver where id = " + std::to_string(obj);
    std::string before = client(sql);
    // The value is a proper boolean and only the type asked for is wrong, so the refusal comes
    // from comparing with the built-in row's type. The column is read again to show that it was
    // not written.
    EXPECT_EQ(Am_dflt_attr_create_setval(obj, "is_product", mtx, T_INTEGER, &t), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_AM_EDIT_TYPE_MISMATCH});
    EXPECT_EQ(client(sql), before);
    EXPECT_TRUE(events().empty());
    int ok = Am_dflt_attr_create_setval(obj, "is_product", mtx, T_BOOLEAN, &t);
    if (waits_for_cvm(ok)) GTEST_SKIP() << "waits for Am_set_builtin_attr";
    ASSERT_EQ(ok, 1) << ::testing::PrintToString(dbitest::take_ids());
    EXPECT_EQ(client(sql), "1");
    std::vector<Ev> ev = events();
    // The size is asserted before the entries are read by index. The column's own set event comes
    // first and is compared by kind alone, then the create event is compared in full.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<0>(ev[0]), MGR_EV_ATTR_SET);
    EXPECT_EQ(ev[1], (Ev{MGR_EV_ATTR_CREATED, obj, "is_product"}));
    // status cannot be deleted: no message, nothing changed.
    std::string status = client("select status from compver where id = " + std::to_string(obj));
    // The refusal is silent, so the result, the unchanged column and the closed transaction are
    // what show it.
    EXPECT_EQ(Am_dflt_attr_delete(obj, "status"), 0);
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(client("select status from compver where id = " + std::to_string(obj)), status);
    EXPECT_EQ(Mgr_in_tx(), 0);
    // is_product can.
    ASSERT_EQ(Am_dflt_attr_delete(obj, "is_product"), 1);
    // Deleting a built-in attribute leaves the object in place and takes away its value, after
    // which the attribute counts as absent.
    EXPECT_EQ(Am_attr_exists(obj, "is_product", 0), 0);
    events();
    take_messages();
}

ZEM_SQLC_BACKENDS(AmTypes);

}  // namespace
