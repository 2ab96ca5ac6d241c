// Attribute change operations on a seeded repository, on both backends:
// set, create, delete, rename, copy and set_mod_time with their events and
// the object's modify time before and after, noupdate_attrs as whole words,
// pre- and post-methods of the attribute type, the attribute types' say in a
// status change, the root-model boundary at id 500 and bad input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "acs.h"
#include "acs/acs_support.h"
#include "am.h"
#include "amac.h"
#include "cvm.h"
#include "dbat.h"
#include "dbcv.h"
#include "am/am_repo.h"
#include "dbi/dbcv_support.h"
#include "dbs.h"
#include "dstr.h"
#include "dutl.h"
#include "mgrs.h"
#include "sqlc.h"
#include "support/repevent.h"
#include "testhooks.h"

using dbitest::take_ids;
using testsupport::ev;
using testsupport::take_events;

namespace {

// A generic cell of a string (in ctx) or of an integral basetype.
DVAL gstr(MTXID ctx, const char *s) {
    DVAL v = {};
    v.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    v.utlval = ctx;
    v.ptrval = dstr_create(ctx, s, 0);
    return v;
}
DVAL gint(int bt, int32_t n) {
    DVAL v = {};
    v.tword = DVAL_GENERIC_BIT | ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    v.utlval = MTXID_BAD;
    v.ival = n;
    return v;
}
std::string text_form(const DVAL &v) {
    MTXID ctx = MTX_OPEN();
    dstr *d = dutl_dval2asc(ctx, nullptr, &v);
    std::string out = d ? dstr_text(d) : "?";
    mtx_close(ctx);
    return out;
}

// A boolean method attr_*(cv, name, ...) of params parameters whose answer is
// the immediate answer ("#true", "#false", "#7").
std::string method_text(const char *fname, int params, const char *answer) {
    std::string t = "module m\nfile \"m.ids\"\nfunction ";
    t += std::string(fname) + " glob+public\n";
    for (int k = 0; k < params; k++) t += "param a" + std::to_string(k) + " frml+val\n";
    t += "line 1\n    PUSH " + std::string(answer) + "\n    FRET stk0\n";
    MTXID m = MTX_OPEN();
    DVAL cell = gstr(m, t.c_str());
    std::string out = text_form(cell);
    mtx_close(m);
    return out;
}

class AmChange : public amtest::AmRepoTest {
protected:
    MTXID ctx = MTXID_BAD;
    std::string home;
    std::vector<int32_t> methods;
    CVID t_string = 0, t_integer = 0, t_method = 0, attype = 0;
    CVID model = 0, type = 0, obj = 0, obj2 = 0;
    CVID checked = 0;  // an attribute type of our own (super type string)
    bool built = false;
    void SetUp() override {
        amtest::AmRepoTest::SetUp();
        if (HasFatalFailure()) return;
        am_test_reset();
        cvm_test_reset();
        dbat_cache_test_reset();
        Mgr_reset_caches();
        testsupport::load_sample_lib();
        if (HasFatalFailure()) return;
        Mgr_set_event_filter(Am_event_filter);
        char t[] = "/tmp/zem_amcXXXXXX";
        home = mkdtemp(t);
        ASSERT_EQ(mkdir((home + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/tmp").c_str(), 0700), 0);
        ASSERT_EQ(symlink(ZEM_BIN_DIR "/zem_idr", (home + "/bin/zem_idr").c_str()), 0);
        setenv("ZEM_HOME", home.c_str(), 1);
        setenv("TMP", (home + "/tmp").c_str(), 1);
        ctx = MTX_OPEN();
        t_string = dbcv_identify("IDS", "attype", "string", "1");
        t_integer = dbcv_identify("IDS", "attype", "integer", "1");
        t_method = dbcv_identify("IDS", "attype", "idr_method", "1");
        attype = dbcv_identify("IDS", "cvtype", "attype", "1");
        ASSERT_TRUE(t_string && t_integer && t_method && attype);
        model = make("cvtype", "m", 1, 1, 0);
        type = make("cvtype", "t", 1, 0, model);
        obj = make("t", "o", type, 0, model);
        obj2 = make("t", "o2", type, 0, model);
        checked = make("attype", "checked", attype, 0, 0);
        tx([&] { return dbcv_set_supertype(checked, t_string); });
        stored(type, "inh", t_string, "from the type");
        stored(obj, "own", t_string, "a");
        stored(obj, "num", t_integer, nullptr, 5);
        // The object-version manager's touch and the default attribute
        // methods are built elsewhere: the cases that need them wait for them.
        built = Am_attr_exists(obj, "own", 0) == 1 && Cvm_touch(obj2) == 1;
        tx([&] { return dbcv_set_modify_time(obj2, 1000); });
        take_ids();
        take_events();
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        for (int32_t id : methods) amac_check_reload(id, nullptr, (time_t)INT32_MAX);
        testing::internal::GetCapturedStderr();
        Mgr_set_event_filter(nullptr);
        Mgr_reset_caches();
        take_ids();
        take_events();
        if (ctx != MTXID_BAD) mtx_close(ctx);
        am_test_reset();
        acs_test_reset();
        unsetenv("TMP");
        std::string cmd = "rm -rf '" + home + "'";
        if (system(cmd.c_str()) != 0) {
        }
        amtest::AmRepoTest::TearDown();
    }
    CVID make(const char *cvtype, const char *name, CVID of_type, int is_model, CVID in_model) {
        char s[] = "IDS", t[32], n[64], v[] = "1";
        snprintf(t, sizeof t, "%s", cvtype);
        snprintf(n, sizeof n, "%s", name);
        CVID id = 0;
        tx([&] {
            id = dbcv_create(s, t, n, v, "alice", "131", 1000, 0, is_model, -1, of_type,
                             in_model ? in_model : 100, nullptr);
            return id != 0;
        });
        return id;
    }
    // A stored attribute written directly: a string, or (s nil) an integer.
    atid stored(CVID owner, const char *name, CVID of_type, const char *s, int32_t n = 0) {
        std::string text = s ? text_form(gstr(ctx, s)) : text_form(gint(BT_INTEGER, n));
        atid a = dbat_null_atid;
        tx([&] {
            a = dbat_create(owner, name, of_type, s ? DBAT_KIND_STR : DBAT_KIND_INT, text.c_str(), s,
                            s ? 0 : n, 0);
            return !(a == dbat_bad_atid || a == dbat_null_atid);
        });
        Am_clear_cache();
        return a;
    }
    // Deletes the attribute row when there is one.
    void drop(CVID owner, const char *name) {
        atid a = dbat_get_atid(owner, name);
        if (!(a == dbat_null_atid || a == dbat_bad_atid)) tx([&] { return dbat_delete(a.id, a.table); });
        Am_clear_cache();
    }
    // A method attribute of the attribute type object `checked`.
    void method(const char *fname, int params, const char *answer) {
        std::string text = method_text(fname, params, answer);
        atid a = dbat_null_atid;
        tx([&] {
            a = dbat_create(checked, fname, t_method, DBAT_KIND_STR, text.c_str(), nullptr, 0, 0);
            return !(a == dbat_bad_atid);
        });
        methods.push_back(a.id);
        Am_clear_cache();
    }
    // The stored text of the object's own attribute, "<none>" when absent.
    std::string value_of(CVID cv, const char *name) {
        Am_clear_cache();
        atid a = Am_lookup_attr(cv, name, 0);
        if (a == dbat_null_atid || a == dbat_bad_atid) return "<none>";
        const char *t = dbat_textval(a.id, a.table);
        return t ? t : "<null>";
    }
    // The object's modify time as the table holds it.
    int32_t mtime(CVID cv) {
        dbcv_cache_invalidate(cv);
        return dbcv_modify_time(cv);
    }
    std::vector<int> ids() {
        std::vector<int> out;
        for (int id : take_ids()) out.push_back(id);
        return out;
    }
};

using Ids = std::vector<int>;

// What the recorder holds after an operation whose transaction told these
// events: queued, then delivered after the commit.
std::string told(std::initializer_list<std::string> events) {
    std::string queued, delivered;
    for (const std::string &e : events) {
        queued += "queue " + e;
        delivered += "deliver " + e;
    }
    return queued + "dequeue\n" + delivered;
}

// Every change with its event, the row read back, and the object's modify
// time moved from its creation value.
TEST_P(AmChange, ChangesReportTheirEventsAndTouchTheObject) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    DVAL b = gstr(ctx, "b");
    ASSERT_EQ(mtime(obj), 1000);
    EXPECT_EQ(Am_attr_set_value(obj, "own", ctx, &b), 1) << testing::PrintToString(ids());
    EXPECT_EQ(value_of(obj, "own"), text_form(b));
    EXPECT_EQ(take_events(), told({ev(MGR_EV_ATTR_SET, obj, "own")}));
    EXPECT_GT(mtime(obj), 1000);

    struct Step {
        const char *what;
        std::function<int()> op;
        std::string events;
        const char *attr;
        std::string value;  // the attribute's stored text afterwards
    };
    DVAL c = gstr(ctx, "c");
    DVAL seven = gint(BT_INTEGER, 7);
    const std::vector<Step> steps = {
        {"create empty", [&] { return Am_attr_create(obj, "fresh", ctx, t_string); },
         told({ev(MGR_EV_ATTR_CREATED, obj, "fresh")}), "fresh", text_form(gstr(ctx, ""))},
        {"create with a value", [&] { return Am_attr_create_setval(obj, "withval", ctx, t_integer, &seven); },
         told({ev(MGR_EV_ATTR_CREATED, obj, "withval")}), "withval", text_form(seven)},
        {"create hides an inherited name",
         [&] { return Am_attr_create_setval(obj, "inh", ctx, t_string, &c); },
         told({ev(MGR_EV_ATTR_CREATED, obj, "inh")}), "inh", text_form(c)},
        {"rename", [&] { return Am_attr_set_name(obj, "fresh", "renamed", ctx); },
         told({ev(MGR_EV_ATTR_RENAMED, obj, "fresh\nrenamed")}), "renamed", text_form(gstr(ctx, ""))},
        {"set its modify time", [&] { return Am_attr_set_mod_time(obj, "renamed", 4242, ctx); },
         told({ev(MGR_EV_ATTR_MTIME_SET, obj, "renamed")}), "renamed", text_form(gstr(ctx, ""))},
        {"delete", [&] { return Am_attr_delete(obj, "renamed", ctx); },
         told({ev(MGR_EV_ATTR_DELETED, obj, "renamed")}), "renamed", "<none>"},
    };
    for (const Step &s : steps) {
        tx([&] { return dbcv_set_modify_time(obj, 1000); });
        dbcv_cache_invalidate(obj);
        EXPECT_EQ(s.op(), 1) << s.what << testing::PrintToString(ids());
        EXPECT_EQ(take_events(), s.events) << s.what;
        EXPECT_EQ(value_of(obj, s.attr), s.value) << s.what;
        EXPECT_GT(mtime(obj), 1000) << s.what;
        EXPECT_TRUE(ids().empty()) << s.what;
    }
    Am_clear_cache();
    atid r = Am_lookup_attr(obj, "withval", 0);
    ASSERT_FALSE(r == dbat_null_atid);
    EXPECT_EQ(Am_attr_set_mod_time(obj, "withval", 4242, ctx), 1);
    EXPECT_EQ(dbat_mod_time(r.id, r.table), 4242);
}

// A built-in name's modify time is the object's: it becomes now.
TEST_P(AmChange, ModifyTimeOfABuiltInNameTouchesTheObject) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    tx([&] { return dbcv_set_modify_time(obj, 1000); });
    time_t before = time(nullptr);
    EXPECT_EQ(Am_attr_set_mod_time(obj, "status", 77, ctx), 1);
    EXPECT_GE(mtime(obj), (int32_t)before);
}

// Inside an outer transaction the events wait for its commit, and a cancel
// drops them with the change.
TEST_P(AmChange, EventsWaitForTheOutermostCommit) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    DVAL x = gstr(ctx, "x");
    int h = Mgr_start_tx();
    ASSERT_EQ(h, 1);
    EXPECT_EQ(Am_attr_set_value(obj, "own", ctx, &x), 1);
    EXPECT_EQ(take_events(), "queue " + ev(MGR_EV_ATTR_SET, obj, "own"));
    EXPECT_EQ(Mgr_cancel_tx(h), 1);
    EXPECT_EQ(take_events(), "delete\n");
    EXPECT_EQ(value_of(obj, "own"), text_form(gstr(ctx, "a")));
    EXPECT_EQ(mtime(obj), 1000);
}

TEST_P(AmChange, CopySetsHeldAttributesAndCreatesTheOthers) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    DVAL z = gstr(ctx, "z");
    stored(obj2, "own", t_string, "old");
    stored(obj, "nothing", t_integer, nullptr);
    // "nothing" gets a void value: it is skipped.
    atid n = Am_lookup_attr(obj, "nothing", 0);
    DVAL vd = {};
    vd.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT);
    tx([&] { return dbat_put_val_gen(n.id, n.table, text_form(vd).c_str(), 1000) != 0; });
    Am_clear_cache();
    tx([&] { return dbcv_set_modify_time(obj2, 1000); });
    const char *names[] = {"own", "num", "nothing", nullptr};
    EXPECT_EQ(Am_attr_copy(obj, names, ctx, obj2), 1) << testing::PrintToString(ids());
    EXPECT_EQ(value_of(obj2, "own"), text_form(gstr(ctx, "a")));
    EXPECT_EQ(value_of(obj2, "num"), text_form(gint(BT_INTEGER, 5)));
    EXPECT_EQ(value_of(obj2, "nothing"), "<none>");
    EXPECT_EQ(take_events(),
              // and the one touch at the end
              told({ev(MGR_EV_ATTR_SET, obj2, "own")}) + told({ev(MGR_EV_ATTR_CREATED, obj2, "num")}) +
                  "dequeue\n");
    EXPECT_GT(mtime(obj2), 1000);
    EXPECT_EQ(Am_copying(), 0);
    // A failed copy (a name the source lacks has a void value; an invalid one
    // fails the read) leaves the flag clear: a later set touches as usual.
    const char *bad[] = {"own", "", nullptr};
    tx([&] { return dbcv_set_modify_time(obj2, 1000); });
    Am_attr_copy(obj, bad, ctx, obj2);
    take_ids();
    take_events();
    EXPECT_EQ(Am_copying(), 0);
    tx([&] { return dbcv_set_modify_time(obj2, 1000); });
    EXPECT_EQ(Am_attr_set_value(obj2, "own", ctx, &z), 1);
    EXPECT_GT(mtime(obj2), 1000);
}

// noupdate_attrs of the model or the type, as whole words, with permanent
// cache entries present; without them every change touches.
TEST_P(AmChange, NoupdateAttrsAreWholeWords) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    struct Case {
        const char *model_list;  // nil: none
        const char *type_list;
        const char *attr;
        bool permanent;
        bool touched;
    };
    const Case cases[] = {
        {"own other", nullptr, "own", true, false},
        {nullptr, "x\town", "own", true, false},
        {"owner xown own_", nullptr, "own", true, true},  // only inside longer words
        {"owner own", nullptr, "own", true, false},       // a later separate occurrence
        {"own", nullptr, "own", false, true},             // not consulted without permanent entries
        {"num", "other", "own", true, true},
    };
    DVAL v = gstr(ctx, "v");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model_list ? c.model_list : "-") + " / " +
                     (c.type_list ? c.type_list : "-"));
        drop(model, "noupdate_attrs");
        drop(type, "noupdate_attrs");
        if (c.model_list) stored(model, "noupdate_attrs", t_string, c.model_list);
        if (c.type_list) stored(type, "noupdate_attrs", t_string, c.type_list);
        dbcv_cache_test_reset();
        ASSERT_EQ(dbcv_cache_init(), 1);
        if (c.permanent) {
            dbs_set_perm_cache_mode(1);
            ASSERT_NE(dbcv_cache_lookup(checked, 1), nullptr);
            dbs_set_perm_cache_mode(0);
        }
        tx([&] { return dbcv_set_modify_time(obj, 1000); });
        EXPECT_EQ(Am_attr_set_value(obj, c.attr, ctx, &v), 1) << testing::PrintToString(ids());
        EXPECT_EQ(mtime(obj) > 1000, c.touched);
        take_events();
    }
}

// Pre- and post-methods of the attribute type around attr_set_value.
TEST_P(AmChange, PreAndPostMethods) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    DVAL v = gstr(ctx, "v");
    struct Case {
        const char *pre;   // answer, nil: no method
        const char *post;  // answer, nil: no method
        int result;
        bool written;
        Ids messages;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1, true, {}},
        {"#true", "#true", 1, true, {}},
        {"#false", nullptr, 0, false, {}},
        {"#true", "#false", 1, true, {}},
        {"#true", "#7", 1, true, {EMI_AM_METHOD_RESULT_TYPE}},  // fails: its message stays
        {"#7", nullptr, 0, false, {EMI_AM_METHOD_RESULT_TYPE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pre ? c.pre : "-") + " / " + (c.post ? c.post : "-"));
        drop(checked, "attr_pre_set_value");
        drop(checked, "attr_post_set_value");
        drop(obj, "chk");
        if (c.pre) method("attr_pre_set_value", 3, c.pre);
        if (c.post) method("attr_post_set_value", 3, c.post);
        // A first run compiles the methods (each in a transaction of its own).
        stored(obj, "chk", checked, "start");
        Am_attr_set_value(obj, "chk", ctx, &v);
        drop(obj, "chk");
        stored(obj, "chk", checked, "start");
        take_ids();
        take_events();
        EXPECT_EQ(Am_attr_set_value(obj, "chk", ctx, &v), c.result);
        EXPECT_EQ(value_of(obj, "chk"), text_form(c.written ? v : gstr(ctx, "start")));
        EXPECT_EQ(take_events(), c.written ? told({ev(MGR_EV_ATTR_SET, obj, "chk")}) : "");
        EXPECT_EQ(ids(), c.messages);
    }
}

// The attribute types' say in a status change: each refusal raises 13509
// and the loop goes on.
TEST_P(AmChange, StatusChangeAsksEveryAttributeType) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    stored(obj, "c1", checked, "x");
    stored(obj, "c2", checked, "y");
    EXPECT_EQ(Am_change_status(obj, ctx, "131", "132"), 1);  // no method: the default accepts
    EXPECT_TRUE(ids().empty());
    method("attr_change_status", 4, "#false");
    EXPECT_EQ(Am_change_status(obj, ctx, "131", "132"), 0);
    EXPECT_EQ(ids(), (Ids{EMI_AM_STATUS_UPDATE, EMI_AM_STATUS_UPDATE}));
    EXPECT_EQ(Am_change_status(0, ctx, "131", "132"), 0);
}

// Built-in attributes of objects of the root model (ids below 500) cannot be
// set; from 500 on they can.
TEST_P(AmChange, RootModelEndsBelowId500) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    for (CVID id : {499u, 500u}) {
        std::string sid = std::to_string(id);
        ASSERT_EQ(
            sqlc_exec_immediate(("insert into compver (id, status, create_time, modify_time, owner, is_asm, "
                                 "is_model, subsystem, cvtype, name, version, is_product, has_cvtype, "
                                 "has_model, has_super_type) values (" +
                                 sid + ", '131', 1000, 1000, 'alice', 0, 0, 'IDS', 'cvtype', 'r" + sid +
                                 "', '1', 0, 1, 100, 0)")
                                    .c_str()),
            0);
    }
    DVAL yes = gint(BT_BOOLEAN, 1);
    EXPECT_EQ(Am_attr_set_value(499, "is_product", ctx, &yes), 0);
    EXPECT_EQ(ids(), Ids{EMI_AM_ROOT_MODEL_BUILT_IN});
    EXPECT_EQ(Am_attr_set_value(500, "is_product", ctx, &yes), 1) << testing::PrintToString(ids());
    dbcv_cache_invalidate(500);
    EXPECT_EQ(dbcv_is_product(500), 1);
    // A stored attribute of a root-model object is no built-in: it is set.
    stored(499, "plain", t_string, "p");
    DVAL q = gstr(ctx, "q");
    EXPECT_EQ(Am_attr_set_value(499, "plain", ctx, &q), 1) << testing::PrintToString(ids());
}

// Refusals of the checks and lookups: each fails with its message, writes
// nothing and leaves no transaction open.
TEST_P(AmChange, RefusalsOfTheChecksWriteNothing) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    const int kSome = -1;  // some message, whichever
    DVAL v = gstr(ctx, "v");
    DVAL wrong = gint(BT_INTEGER, 3);
    struct Case {
        const char *what;
        std::function<int()> op;
        Ids messages;
    };
    const std::vector<Case> cases = {
        {"set of an attribute only the type holds",
         [&] { return Am_attr_set_value(obj, "inh", ctx, &v); },
         {EMI_AM_PUT_UNCREATED}},
        {"set of an absent attribute",
         [&] { return Am_attr_set_value(obj, "absent", ctx, &v); },
         {EMI_AM_PUT_UNCREATED}},
        {"set with a value of another type",
         [&] { return Am_attr_set_value(obj, "own", ctx, &wrong); },
         {EMI_AM_EDIT_TYPE_MISMATCH}},
        {"create of an existing attribute",
         [&] { return Am_attr_create(obj, "own", ctx, t_string); },
         {EMI_AM_ATTR_EXISTS}},
        {"delete of an inherited attribute",
         [&] { return Am_attr_delete(obj, "inh", ctx); },
         {EMI_AM_INHERITED}},
        {"delete of an absent attribute",
         [&] { return Am_attr_delete(obj, "absent", ctx); },
         {EMI_AM_NO_ATTR}},
        {"rename of an inherited attribute",
         [&] { return Am_attr_set_name(obj, "inh", "other", ctx); },
         {EMI_AM_INHERITED}},
        {"rename of a built-in attribute",
         [&] { return Am_attr_set_name(obj, "owner", "other", ctx); },
         {EMI_AM_BUILT_IN_ATTR}},
        // The attribute table refuses the duplicate with its own message.
        {"rename to a held name", [&] { return Am_attr_set_name(obj, "own", "num", ctx); }, {kSome}},
        {"modify time of an inherited attribute",
         [&] { return Am_attr_set_mod_time(obj, "inh", 5, ctx); },
         {EMI_AM_INHERITED}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.op(), 0) << c.what;
        Ids got = ids();
        if (c.messages == Ids{kSome})
            EXPECT_FALSE(got.empty()) << c.what;
        else
            EXPECT_EQ(got, c.messages) << c.what;
        // Nothing told; a cancelled transaction drops the (empty) queue.
        std::string events = take_events();
        EXPECT_TRUE(events == "" || events == "delete\n") << c.what << events;
        EXPECT_EQ(mtime(obj), 1000) << c.what;
        EXPECT_EQ(mtime(obj2), 1000) << c.what;
        EXPECT_FALSE(Mgr_in_tx()) << c.what;
    }
    EXPECT_EQ(value_of(obj, "own"), text_form(gstr(ctx, "a")));
    EXPECT_EQ(value_of(obj, "num"), text_form(gint(BT_INTEGER, 5)));
    EXPECT_EQ(value_of(obj, "inh"), "<none>");
}

// Without the write right an attribute may be created only when its type
// does not protect it; the refused check's messages go then.
TEST_P(AmChange, CreateWithoutWriteRightNeedsAnUnprotectedType) {
    if (!built) GTEST_SKIP() << "the object-version manager or the default methods are not built";
    acstest::reset_all();
    ACS_POINTS p = {};
    p.admin_text = acstest::test_admin_text;
    acs_set_points(&p);
    char *names[] = {(char *)"open", (char *)"ro", nullptr};
    int codes[] = {0x83, 0x1, 0};
    ASSERT_EQ(Acs_init_access(names, codes, 2, nullptr, nullptr, nullptr, 0), 1);
    acstest::g_attrs = {{"security_root", "*/*:*::yes;"}, {"role_definitions", ""}};
    testing::internal::CaptureStdout();
    int loaded = Acs_init_secur(110);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, 1);
    CVID ro = make("t", "ro", type, 0, model);
    tx([&] { return dbcv_set_status(ro, "1"); });
    dbcv_cache_invalidate(ro);
    CVID open_type = make("attype", "open_t", attype, 0, 0);
    CVID shut_type = make("attype", "shut_t", attype, 0, 0);
    for (CVID t : {open_type, shut_type}) tx([&] { return dbcv_set_supertype(t, t_string); });
    CVID t_boolean = dbcv_identify("IDS", "attype", "boolean", "1");
    std::string no = text_form(gint(BT_BOOLEAN, 0)), yes = text_form(gint(BT_BOOLEAN, 1));
    tx([&] {
        return !(dbat_create(open_type, "is_protected", t_boolean, DBAT_KIND_INT, no.c_str(), nullptr, 0,
                             0) == dbat_bad_atid) &&
               !(dbat_create(shut_type, "is_protected", t_boolean, DBAT_KIND_INT, yes.c_str(), nullptr, 1,
                             0) == dbat_bad_atid);
    });
    Am_clear_cache();
    acstest::session("alice", 0);
    Acs_enable(1);
    take_ids();
    EXPECT_EQ(Am_attr_create(ro, "a1", ctx, open_type), 1) << testing::PrintToString(ids());
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(Am_attr_create(ro, "a2", ctx, shut_type), 0);
    EXPECT_EQ(ids(), Ids{EMI_ACS_NO_ACCESS});
    EXPECT_EQ(Am_attr_create(ro, "a3", ctx, t_string), 0);  // the built-in types protect
    EXPECT_EQ(ids(), Ids{EMI_ACS_NO_ACCESS});
    Acs_enable(0);
    EXPECT_EQ(value_of(ro, "a1"), text_form(gstr(ctx, "")));
    EXPECT_EQ(value_of(ro, "a2"), "<none>");
}

// Refusals that come before any lookup or transaction: each fails with its
// message and writes nothing.
TEST_P(AmChange, RefusalsOfBadInputWriteNothing) {
    DVAL v = gstr(ctx, "v");
    DVAL yes = gint(BT_BOOLEAN, 1);
    std::string long_name(33, 'n');
    struct Case {
        const char *what;
        std::function<int()> op;
        Ids messages;
    };
    const std::vector<Case> cases = {
        {"set of object 0", [&] { return Am_attr_set_value(0, "own", ctx, &v); }, {}},
        {"set without a name", [&] { return Am_attr_set_value(obj, nullptr, ctx, &v); }, {EMI_AM_NO_NAME}},
        {"set without a value",
         [&] { return Am_attr_set_value(obj, "own", ctx, nullptr); },
         {EMI_AM_EDIT_TYPE_MISMATCH}},
        {"set of a built-in of the root model",
         [&] { return Am_attr_set_value(1, "is_product", ctx, &yes); },
         {EMI_AM_ROOT_MODEL_BUILT_IN}},
        {"set of a built-in of the root model's last id",
         [&] { return Am_attr_set_value(499, "status", ctx, &v); },
         {EMI_AM_ROOT_MODEL_BUILT_IN}},
        {"create under an over-long name",
         [&] { return Am_attr_create(obj, long_name.c_str(), ctx, t_string); },
         {EMI_DB_NAME_TOO_LONG, EMI_AM_BAD_NAME}},
        {"create under an illegal name",
         [&] { return Am_attr_create_setval(obj, "a b;", ctx, t_string, &v); },
         {EMI_DB_NAME_BAD_CHAR, EMI_AM_BAD_NAME}},
        {"create of type 0", [&] { return Am_attr_create(obj, "x", ctx, 0); }, {}},
        {"create of object 0", [&] { return Am_attr_create(0, "x", ctx, t_string); }, {}},
        {"create without a name",
         [&] { return Am_attr_create(obj, nullptr, ctx, t_string); },
         {EMI_AM_NO_NAME}},
        {"delete without a name", [&] { return Am_attr_delete(obj, nullptr, ctx); }, {EMI_AM_NO_NAME}},
        {"rename to a built-in name",
         [&] { return Am_attr_set_name(obj, "own", "status", ctx); },
         {EMI_AM_RENAME_BUILT_IN}},
        {"rename to an illegal name",
         [&] { return Am_attr_set_name(obj, "own", "x y", ctx); },
         {EMI_DB_NAME_BAD_CHAR, EMI_AM_BAD_NAME}},
        {"rename to no name", [&] { return Am_attr_set_name(obj, "own", nullptr, ctx); }, {EMI_AM_NO_NAME}},
        {"modify time without a name",
         [&] { return Am_attr_set_mod_time(obj, nullptr, 5, ctx); },
         {EMI_AM_NO_NAME}},
        {"copy from object 0", [&] { return Am_attr_copy(0, nullptr, ctx, obj2); }, {}},
        {"copy without names", [&] { return Am_attr_copy(obj, nullptr, ctx, obj2); }, {EMI_AM_NO_NAME}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.op(), 0) << c.what;
        EXPECT_EQ(ids(), c.messages) << c.what;
        EXPECT_EQ(take_events(), "") << c.what;
        EXPECT_EQ(mtime(obj), 1000) << c.what;
        EXPECT_FALSE(Mgr_in_tx()) << c.what;
    }
    EXPECT_EQ(value_of(obj, "own"), text_form(gstr(ctx, "a")));
    EXPECT_EQ(Am_copying(), 0);
}

ZEM_SQLC_BACKENDS(AmChange);

}  // namespace
