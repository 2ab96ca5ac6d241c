// The event filter over no_or_event_attrs and the name-list rule, on a
// seeded repository on both backends: lists kept per model, read only while
// the object-version cache holds permanent entries, void read once, other
// values read again, dropped by the cache reset and an outermost cancel.
#include <string>
#include <vector>

#include "am.h"
#include "cvm.h"
#include "dbcv.h"
#include "am/am_repo.h"
#include "dbi/dbcv_support.h"
#include "dbs.h"
#include "dstr.h"
#include "dutl.h"
#include "mgrs.h"
#include "support/repevent.h"
#include "testhooks.h"

using dbitest::take_messages;

namespace {

TEST(AmNameList, WholeWordsOnly) {
    struct Case {
        const char *list;
        const char *name;
        int listed;
    };
    const Case cases[] = {
        {"size owner", "size", 1},
        {"size owner", "owner", 1},
        {"size owner", "siz", 0},
        {"size owner", "own", 0},
        {"size owner", "ownership", 0},
        {"size owner", "e o", 0},
        {"ownership owner", "owner", 1},  // a later, separate occurrence counts
        {"xowner ownerx", "owner", 0},
        {"a\tb\nc\vd\fe\rf", "c", 1},
        {"a\tb\nc\vd\fe\rf", "f", 1},
        {"  size  ", "size", 1},
        {"", "size", 0},
        {"size", "", 0},
        {"size", nullptr, 0},
        {nullptr, "size", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Am_name_listed(c.list, c.name), c.listed)
            << (c.list ? c.list : "nil") << " / " << (c.name ? c.name : "nil");
}

class AmFilter : public amtest::AmRepoTest {
protected:
    CVID model_a = 0, model_b = 0, obj_a = 0, obj_b = 0, other = 0;
    CVID t_string = 0, t_integer = 0;
    void SetUp() override {
        amtest::AmRepoTest::SetUp();
        if (HasFatalFailure()) return;
        am_test_reset();
        cvm_test_reset();
        Mgr_reset_caches();
        t_string = dbcv_identify("IDS", "attype", "string", "1");
        t_integer = dbcv_identify("IDS", "attype", "integer", "1");
        ASSERT_NE(t_string, 0u);
        ASSERT_NE(t_integer, 0u);
        model_a = make("ma", 1, 0);
        model_b = make("mb", 1, 0);
        obj_a = make("oa", 0, model_a);
        obj_b = make("ob", 0, model_b);
        other = make("other", 0, 0);
        take_messages();
    }
    void TearDown() override {
        Mgr_reset_caches();
        am_test_reset();
        amtest::AmRepoTest::TearDown();
    }
    CVID make(const char *name, int is_model, CVID model) {
        char s[] = "IDS", t[] = "cvtype", n[64], v[] = "1";
        snprintf(n, sizeof n, "%s", name);
        CVID id = 0;
        tx([&] {
            id = dbcv_create(s, t, n, v, "alice", "131", 1000, 0, is_model, -1, 1, model ? model : 100,
                             nullptr);
            return id != 0;
        });
        return id;
    }
    // The text form of a generic string or integer value.
    static std::string text_of(const char *s, int32_t i) {
        MTXID ctx = MTX_OPEN();
        DVAL v = {};
        if (s) {
            v.tword =
                DVAL_GENERIC_BIT | ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
            v.utlval = ctx;
            v.ptrval = dstr_create(ctx, s, 0);
        } else {
            v.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_INTEGER << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
            v.ival = i;
        }
        dstr *d = dutl_dval2asc(ctx, nullptr, &v);
        std::string out = d ? dstr_text(d) : "";
        mtx_close(ctx);
        return out;
    }
    // Writes the model's list: a string, or (s nil) the integer 7.
    void set_list(CVID model, const char *s) {
        atid a = dbat_get_atid(model, "no_or_event_attrs");
        std::string text = text_of(s, 7);
        tx([&] {
            if (!(a == dbat_null_atid) && !dbat_delete(a.id, a.table)) return false;
            a = dbat_create(model, "no_or_event_attrs", s ? t_string : t_integer,
                            s ? DBAT_KIND_STR : DBAT_KIND_INT, text.c_str(), s, s ? 0 : 7, 0);
            return !(a == dbat_bad_atid || a == dbat_null_atid);
        });
        Am_clear_cache();
    }
    // Makes the object-version cache hold permanent entries (or none). The
    // permanent entry is an unrelated object: the attributes of a permanent
    // object are read from the permanent attribute cache only.
    void permanent(bool on) { dbitest::hold_permanent_entry(on, other); }
    int pass(CVID obj, const char *name, int kind = MGR_EV_ATTR_SET) {
        return Am_event_filter(kind, MGR_BT_COMPVER, obj, name);
    }
};

TEST_P(AmFilter, ListedNamesOfAttributeEventsAreHeldBack) {
    set_list(model_a, "size owner");
    permanent(true);
    for (int kind : {MGR_EV_ATTR_CREATED, MGR_EV_ATTR_DELETED, MGR_EV_ATTR_SET, MGR_EV_ATTR_MTIME_SET}) {
        EXPECT_EQ(pass(obj_a, "size", kind), 0) << kind;
        EXPECT_EQ(pass(obj_a, "owner", kind), 0) << kind;
        for (const char *n : {"siz", "own", "ownership"}) EXPECT_EQ(pass(obj_a, n, kind), 1) << kind << n;
    }
    // Other kinds are never held back, whatever their text.
    for (int kind : {MGR_EV_ATTR_RENAMED, MGR_EV_CV_CREATED, MGR_EV_CV_DELETED, MGR_EV_STATUS_CHANGED,
                     MGR_EV_REL_CREATED_SRC})
        EXPECT_EQ(pass(obj_a, "size", kind), 1) << kind;
    EXPECT_EQ(Am_event_filter(MGR_EV_ATTR_SET, MGR_BT_BINDSITE, obj_a, "size"), 1);
    EXPECT_EQ(pass(obj_a, nullptr), 1);
    // The model itself is an object of its own model (the root model here).
    EXPECT_EQ(pass(model_a, "size"), 1);
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(AmFilter, ListsAreKeptPerModel) {
    set_list(model_a, "size");
    set_list(model_b, "owner");
    permanent(true);
    EXPECT_EQ(pass(obj_a, "size"), 0);
    EXPECT_EQ(pass(obj_a, "owner"), 1);
    EXPECT_EQ(pass(obj_b, "size"), 1);
    EXPECT_EQ(pass(obj_b, "owner"), 0);
}

TEST_P(AmFilter, ReadOnlyWithPermanentEntriesThenKept) {
    set_list(model_a, "size");
    permanent(false);
    EXPECT_EQ(pass(obj_a, "size"), 1);  // nothing read
    set_list(model_a, "owner");
    permanent(true);
    EXPECT_EQ(pass(obj_a, "size"), 1);  // read now: the list of this moment
    EXPECT_EQ(pass(obj_a, "owner"), 0);
    permanent(false);
    EXPECT_EQ(pass(obj_a, "owner"), 0);  // once read, it applies whatever the cache holds
    set_list(model_a, "size");
    EXPECT_EQ(pass(obj_a, "size"), 1);  // and is not read again
    // The cache reset drops it: with no permanent entries nothing is held back.
    Mgr_reset_caches();
    EXPECT_EQ(pass(obj_a, "owner"), 1);
    EXPECT_EQ(pass(obj_a, "size"), 1);
    permanent(true);
    EXPECT_EQ(pass(obj_a, "size"), 0);
}

TEST_P(AmFilter, VoidIsReadOnceOtherValuesAgain) {
    permanent(true);
    EXPECT_EQ(pass(obj_a, "size"), 1);  // no attribute: an empty list, kept
    set_list(model_a, "size");
    EXPECT_EQ(pass(obj_a, "size"), 1);
    set_list(model_b, nullptr);  // an integer
    EXPECT_EQ(pass(obj_b, "size"), 1);
    set_list(model_b, "size");
    EXPECT_EQ(pass(obj_b, "size"), 0);  // read again at the next attribute event
}

TEST_P(AmFilter, AnOutermostCancelDropsTheLists) {
    set_list(model_a, "size");
    permanent(true);
    int level = dbt_start();
    ASSERT_EQ(level, 1);
    EXPECT_EQ(pass(obj_a, "size"), 0);
    dbt_cancel(level);
    set_list(model_a, "owner");
    permanent(true);
    EXPECT_EQ(pass(obj_a, "size"), 1);
    EXPECT_EQ(pass(obj_a, "owner"), 0);
}

TEST_P(AmFilter, ReportedEventsPassThroughTheFilter) {
    testsupport::load_sample_lib();
    testsupport::take_events();
    set_list(model_a, "size");
    permanent(true);
    Mgr_set_event_filter(Am_event_filter);
    EXPECT_EQ(Mgr_report_event(MGR_EV_ATTR_SET, MGR_BT_COMPVER, obj_a, MGR_BT_NONE, 0, "size"), 0);
    EXPECT_EQ(Mgr_report_event(MGR_EV_ATTR_SET, MGR_BT_COMPVER, obj_a, MGR_BT_NONE, 0, "sizes"), 1);
    EXPECT_EQ(Mgr_report_event(MGR_EV_CV_CREATED, MGR_BT_COMPVER, obj_a, MGR_BT_NONE, 0, nullptr), 1);
    Mgr_set_event_filter(nullptr);
    EXPECT_EQ(testsupport::take_events(), "report " + testsupport::ev(MGR_EV_ATTR_SET, obj_a, "sizes") +
                                              "report " + testsupport::ev(MGR_EV_CV_CREATED, obj_a, nullptr));
}

ZEM_SQLC_BACKENDS(AmFilter);

}  // namespace
