// Attribute operations that hand their work to the attribute type's own
// method attributes: a type's attr_string, attr_file, attr_edit and
// attr_value methods run with (object, name[, argument]) and their results
// are checked; attr_eval runs a method attribute with the array's elements;
// attr_value with evaluation runs it with (object, name).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "access_support.h"
#include "amac.h"
#include "dary.h"
#include "dutl.h"
#include "emi.h"

using namespace amtest;

namespace {

// A method module whose function fname takes params parameters and answers
// ret (an operand: "@s" is the string "shown", "#7" the integer 7).
std::string method_source(const std::string &fname, int params, const std::string &ret) {
    std::string t = "module m\nfile \"m.ids\"\nconst s string \"shown\"\n";
    t += "function " + fname + " glob+public\n";
    for (int k = 0; k < params; k++) t += "param a" + std::to_string(k) + " frml+val\n";
    return t + "line 1\n    FRET " + ret + "\n";
}

class AmTypeMethods : public AmRepo {
protected:
    std::string home;
    void SetUp() override {
        AmRepo::SetUp();
        if (HasFatalFailure()) return;
        char t[] = "/tmp/zem_amrXXXXXX";
        home = mkdtemp(t);
        ASSERT_EQ(mkdir((home + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/include").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/tmp").c_str(), 0700), 0);
        ASSERT_EQ(symlink((std::string(ZEM_BIN_DIR) + "/zem_idr").c_str(), (home + "/bin/zem_idr").c_str()),
                  0);
        setenv("ZEM_HOME", home.c_str(), 1);
        setenv("TMP", (home + "/tmp").c_str(), 1);
    }
    void TearDown() override {
        // Modules of this data base's rows must not serve the next one.
        testing::internal::CaptureStderr();
        for (int32_t id = 10001; id < 10100; id++) amac_check_reload(id, nullptr, (time_t)INT32_MAX);
        testing::internal::GetCapturedStderr();
        unsetenv("TMP");
        std::string cmd = "rm -rf '" + home + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        AmRepo::TearDown();
    }
    // A method attribute name on cv holding the module source.
    void method(CVID cv, const char *name, const std::string &source) {
        DVAL v = gstr(mtx, source.c_str());
        create(cv, name, T_METHOD, &v);
    }
};

TEST_P(AmTypeMethods, TypeMethodsRunAndTheirResultsAreChecked) {
    CVID shown = user_type("shown", T_STRING);
    method(shown, "attr_string", method_source("attr_string", 3, "@s"));
    method(shown, "attr_file", method_source("attr_file", 2, "@s"));
    method(shown, "attr_edit", method_source("attr_edit", 3, "#true"));
    CVID wrong = user_type("wrong", T_STRING);
    method(wrong, "attr_string", method_source("attr_string", 3, "#7"));
    method(wrong, "attr_value", method_source("attr_value", 2, "@s"));  // a plain string, no generic
    DVAL v = gstr(mtx, "stored");
    create(obj, "label", shown, &v);
    create(obj, "bad", wrong, &v);
    take_messages();
    DVAL out = blank();
    ASSERT_EQ(Am_attr_string(obj, "label", mtx, nullptr, &out), 1)
        << ::testing::PrintToString(dbitest::take_ids());
    EXPECT_EQ(dval_bt_of(&out), BT_STRING);
    EXPECT_EQ(text_of(out), "shown");
    ASSERT_EQ(Am_attr_file(obj, "label", mtx, &out), 1);
    EXPECT_EQ(text_of(out), "shown");
    EXPECT_EQ(Am_attr_file_name(obj, "label", mtx, &out), 1);  // no method: ""
    EXPECT_EQ(text_of(out), "");
    EXPECT_EQ(Am_attr_edit(obj, "label", 1, mtx), 1);
    EXPECT_EQ(Am_attr_edit_type(obj, "label"), 0);  // the type edits by itself
    // The type's own attr_value is not there: the default reads the row.
    ASSERT_EQ(Am_attr_value(obj, "label", mtx, 1, 0, &out), 1);
    EXPECT_EQ(text_of(out), "stored");
    EXPECT_TRUE(take_messages().empty());
    // Results of the wrong form.
    EXPECT_EQ(Am_attr_string(obj, "bad", mtx, &v, &out), 0);
    EXPECT_EQ(Am_attr_value(obj, "bad", mtx, 1, 0, &out), 0);
    std::vector<Msg> m = take_messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].text, "Attribute method 'attr_string' returned value of the wrong type.");
    EXPECT_EQ(m[1].text, "Attribute method 'attr_value' returned value of the wrong type.");
}

TEST_P(AmTypeMethods, EvalRunsTheAttributeItself) {
    method(obj, "calc", method_source("calc", 2, "#7"));
    take_messages();
    MTXID m = mtx;
    DVAL args = blank();
    const char *two[] = {"a", "b", nullptr};
    ASSERT_EQ(dutl_strs2array(m, two, &args), 1);
    DVAL out = blank();
    ASSERT_EQ(Am_attr_eval(obj, "calc", mtx, &args, &out), 1)
        << ::testing::PrintToString(dbitest::take_ids());
    EXPECT_EQ(dval_int_of(&out), 7);
    // attr_value with evaluation runs it with (object, name): its answer is
    // a plain integer, which attr_value refuses (its results are generics);
    // the default alone hands it on. Without evaluation: the text.
    out = blank();
    EXPECT_EQ(Am_attr_value(obj, "calc", mtx, 0, 1, &out), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_AM_METHOD_RESULT_TYPE});
    out = blank();
    ASSERT_EQ(Am_dflt_attr_value(obj, "calc", mtx, 0, 1, &out), 1);
    EXPECT_EQ(dval_bt_of(&out), BT_INTEGER);
    EXPECT_EQ(dval_int_of(&out), 7);
    out = blank();
    ASSERT_EQ(Am_attr_value(obj, "calc", mtx, 0, 0, &out), 1);
    EXPECT_EQ(text_of(out).rfind("module m", 0), 0u);
    EXPECT_TRUE(take_messages().empty());
}

ZEM_SQLC_BACKENDS(AmTypeMethods);

}  // namespace
