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
#include "am.h"
#include "amac.h"
#include "cvm.h"
#include "dbat.h"
#include "dbcv.h"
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

class AmChange : public dbitest::CvRepoTest {
protected:
    MTXID ctx = MTXID_BAD;
    std::string home;
    std::vector<int32_t> methods;
    CVID t_string = 0, t_integer = 0, t_method = 0, attype = 0;
    CVID model = 0, type = 0, obj = 0, obj2 = 0;
    CVID checked = 0;  // an attribute type of our own (super type string)
    void SetUp() override {
        dbitest::CvRepoTest::SetUp();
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
        dbitest::CvRepoTest::TearDown();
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
    template <typename F>
    void tx(F f) {
        int level = dbt_start();
        ASSERT_EQ(level, 1);
        ASSERT_TRUE(f());
        ASSERT_EQ(dbt_commit(level), 1);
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
