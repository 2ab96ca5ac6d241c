// Type methods of the object-version manager, compiled from method
// attributes of the object's type on a seeded repository on both backends:
// a relate method answering FALSE, object names by method, change_builtin.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "amac.h"
#include "cvm/cvm_fixture.h"
#include "dbre.h"

using namespace cvmtest;
using testsupport::take_events;

namespace {

// A method module with one public function fname of params parameters.
std::string method_source(const std::string &fname, int params, const std::string &body) {
    std::string t = "module m\nfile \"m.ids\"\nconst s string \"by method\"\n";
    t += "function " + fname + " glob+public\n";
    for (int k = 0; k < params; k++) t += "param a" + std::to_string(k) + " frml+val\n";
    return t + "line 1\n" + body;
}

class CvmMethods : public CvmTest {
protected:
    std::string home;
    std::vector<int32_t> made;
    CVID type_obj = 0, a = 0, b = 0;
    void SetUp() override {
        CvmTest::SetUp();
        if (HasFatalFailure()) return;
        exectest::objset();
        char t[] = "/tmp/zem_cvmXXXXXX";
        home = mkdtemp(t);
        ASSERT_EQ(mkdir((home + "/tmp").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/include").c_str(), 0700), 0);
        ASSERT_EQ(symlink((std::string(ZEM_BIN_DIR) + "/zem_idr").c_str(), (home + "/bin/zem_idr").c_str()),
                  0);
        setenv("ZEM_HOME", home.c_str(), 1);
        setenv("TMP", (home + "/tmp").c_str(), 1);
        type_obj = type("mtype");
        a = row("file", "a", type_obj, 100);
        b = row("file", "b", type_obj, 100);
        take_messages();
        take_events();
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        for (int32_t id : made) amac_check_reload(id, nullptr, (time_t)INT32_MAX);
        testing::internal::GetCapturedStderr();
        unsetenv("TMP");
        std::string cmd = "rm -rf '" + home + "'";
        if (system(cmd.c_str()) != 0) {
        }
        CvmTest::TearDown();
    }
    // A method attribute of a type object (the fixture's unless given).
    void method(const char *name, int params, const std::string &body, CVID owner = 0) {
        std::string src = method_source(name, params, body);
        MTXID m = MTX_OPEN();
        DVAL cell = {};
        cell.tword =
            DVAL_GENERIC_BIT | ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
        cell.utlval = m;
        cell.ptrval = dstr_create(m, src.c_str(), (int)src.size());
        dstr *text = dutl_dval2asc(m, nullptr, &cell);
        int level = dbt_start();
        ASSERT_EQ(level, 1);
        atid at =
            dbat_create(owner ? owner : type_obj, name, 17, DBAT_KIND_NONE, dstr_text(text), nullptr, 0, 0);
        ASSERT_FALSE(at == dbat_bad_atid);
        ASSERT_EQ(dbt_commit(level), 1);
        mtx_close(m);
        made.push_back(at.id);
        Am_clear_cache();
    }
};

// The type's relate answers FALSE: the failure is audited, then the change
// is cancelled and nothing stays.
TEST_P(CvmMethods, RelateMethodAnsweringFalse) {
    method("relate", 3, "    FRET #false\n");
    rules("*/*:cv_relate::yes:always;*/*:*::yes:never;");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Cvm_relate(a, "uses", b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIT:  cv_relate attempt failed by alice as .\n");
    int32_t t = 0;
    EXPECT_EQ(dbre_relation_create_time(a, "uses", b, &t), 0);
    EXPECT_EQ(take_events(), "delete\n");
    EXPECT_EQ(modify_time(a), 1000);
    EXPECT_EQ(Mgr_in_tx(), 0);
    // The forms without modify times never ask the type.
    EXPECT_EQ(Cvm_relate_nomodtime(a, "uses", b), 1);
    EXPECT_EQ(dbre_relation_create_time(a, "uses", b, &t), 1);
    take_events();
}

TEST_P(CvmMethods, ObjectNameByTypeMethod) {
    DVAL r = {};
    method("objectname", 1, "    FRET @s\n");
    ASSERT_EQ(Cvm_objectname(a, ctx, &r), 1);
    EXPECT_EQ(std::string(dstr_dval_text(&r)), "by method");
    // The default stays the full name; displayname has no method here.
    ASSERT_EQ(Cvm_dflt_objectname(a, ctx, &r), 1);
    EXPECT_EQ(std::string(dstr_dval_text(&r)), Cvm_fullname(a));
    ASSERT_EQ(Cvm_displayname(a, ctx, &r), 1);
    EXPECT_EQ(std::string(dstr_dval_text(&r)), Cvm_fullname(a));
    take_messages();
    // A result that is no string: 7207 naming the method, the empty string.
    method("displayname", 1, "    FRET #5\n");
    EXPECT_EQ(Cvm_displayname(a, ctx, &r), 0);
    EXPECT_EQ(std::string(dstr_dval_text(&r)), "");
    std::vector<Msg> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, EMI_CVM_METHOD_RESULT_TYPE);
    EXPECT_NE(m[0].text.find("'displayname'"), std::string::npos) << m[0].text;
}

TEST_P(CvmMethods, ChangeBuiltinReplacesTheValue) {
    const am_builtin_attr *owner = Am_builtin_attr_index("owner");
    ASSERT_NE(owner, nullptr);
    DVAL v = {};
    v.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    v.utlval = ctx;
    v.ptrval = dstr_create(ctx, "bob", 0);
    method("change_builtin", 3, "    FRET @s\n");
    ASSERT_EQ(Am_set_builtin_attr(a, owner, &v), 1);
    dbcv_cache_invalidate(a);
    EXPECT_STREQ(dbcv_owner(a), "by method");
    // A result of another basetype is refused and nothing is stored.
    CVID other = type("mtype2");
    CVID c = row("file", "c", other, 100);
    method("change_builtin", 3, "    FRET #5\n", other);
    EXPECT_EQ(Am_set_builtin_attr(c, owner, &v), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_AM_TYPE_MISMATCH});
    dbcv_cache_invalidate(c);
    EXPECT_STREQ(dbcv_owner(c), "alice");
    take_events();
}

ZEM_SQLC_BACKENDS(CvmMethods);

}  // namespace
