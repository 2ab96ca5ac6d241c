// Method attributes on a seeded repository, compiled by a bin/zem_idr that
// logs each run: compile on first use with the object stored in the row, the
// loaded module reused, the stored object loaded by a new process, a changed
// value compiled again, bad sources and stored objects, boolean answers,
// attr_compile, and access control's evaluation methods as real attributes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acs/acs_support.h"
#include "am.h"
#include "am/am_repo.h"
#include "amac.h"
#include "cvm.h"
#include "dbat.h"
#include "dbi/dbcv_support.h"
#include "dstr.h"
#include "dutl.h"
#include "mgrs.h"
#include "sqlc.h"

using amtest::method_source;
using amtest::text_form;
using dbitest::take_ids;

namespace {

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// twice(cv, n) answers 2n.
std::string twice_source(const char *op = "ADD frm-1") {
    return method_source("twice", 2, std::string("    PUSH frm-1\n    ") + op + "\n    FRET stk0\n");
}

class AmMeth : public amtest::AmRepoTest {
protected:
    std::string home, log, tmp;
    std::vector<int32_t> made;  // attribute rows whose modules may be loaded
    CVID obj = 0;
    void SetUp() override {
        amtest::AmRepoTest::SetUp();
        if (HasFatalFailure()) return;
        am_test_reset();
        cvm_test_reset();
        dbat_cache_test_reset();
        exectest::objset();
        char t[] = "/tmp/zem_methXXXXXX";
        home = mkdtemp(t);
        tmp = home + "/tmp";
        log = home + "/compiles";
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        ASSERT_NO_FATAL_FAILURE(amtest::logging_compiler(home, log));
        setenv("ZEM_HOME", home.c_str(), 1);
        setenv("TMP", tmp.c_str(), 1);
        obj = make("cvtype", "obj", 1);
        take_ids();
    }
    void TearDown() override {
        // Modules of this data base's rows must not serve the next one.
        testing::internal::CaptureStderr();
        for (int32_t id : made) amac_check_reload(id, nullptr, (time_t)INT32_MAX);
        testing::internal::GetCapturedStderr();
        take_ids();
        am_test_reset();
        acs_test_reset();
        unsetenv("TMP");
        std::string cmd = "rm -rf '" + home + "'";
        if (system(cmd.c_str()) != 0) {
        }
        amtest::AmRepoTest::TearDown();
    }
    // An attribute of type (idr_method unless given) holding text.
    atid attr(CVID owner, const char *name, const std::string &text, CVID type = 17) {
        atid a = dbat_null_atid;
        tx([&] {
            a = dbat_create(owner, name, type, DBAT_KIND_NONE, text.c_str(), nullptr, 0, 0);
            return !(a == dbat_bad_atid);
        });
        made.push_back(a.id);
        return a;
    }
    atid method(CVID owner, const char *name, const std::string &source) {
        return attr(owner, name, text_form(source));
    }
    int compiles() { return amtest::compiles(log); }
    // twice(obj, n) through Am_invoke_method: its integer, or INT32_MIN.
    int32_t twice(atid a, int n) {
        MTXID m = MTX_OPEN();
        idrargs *args = interp_new_args(m);
        interp_add_int(args, (int32_t)obj, BT_CV);
        interp_add_int(args, n, BT_INTEGER);
        DVAL r;
        memset(&r, 0, sizeof r);
        int ok = Am_invoke_method(a, "twice", args, m, &r);
        interp_free_args(args);
        mtx_close(m);
        return ok && dval_bt_of(&r) == BT_INTEGER ? dval_int_of(&r) : INT32_MIN;
    }
    std::string stored(atid a) {
        if (!dbat_has_binval(a.id, a.table)) return "";
        const unsigned char *b = (const unsigned char *)dbat_binval(a.id, a.table);
        uint32_t n = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
        return std::string((const char *)b, 4 + (size_t)n);
    }
    // Loads rules as the administration object's security_root and switches
    // checking on for alice.
    void check_with(const std::string &rules) {
        attr(110, "security_root", rules, 15);
        testing::internal::CaptureStdout();
        ASSERT_EQ(Acs_init_secur(110), 1);
        testing::internal::GetCapturedStdout();
        take_ids();
        // After the load: the root user's lookup there forgets the session.
        acstest::session("alice", 0);
        Acs_enable(1);
    }
    // Writes the binary column as it stands, past the layer's own checks.
    void raw_binval(atid a, const std::string &bytes) {
        testsupport::SecondConn c;
        ASSERT_TRUE(db.second(&c));
        std::string hex;
        for (unsigned char ch : bytes) {
            char h[3];
            snprintf(h, sizeof h, "%02x", ch);
            hex += h;
        }
        std::string sql =
            pg() ? "update attrib set binval = '\\x" + hex + "' where id = " + std::to_string(a.id)
                 : "update attrib set binval = X'" + hex + "' where id = " + std::to_string(a.id);
        ASSERT_EQ(c.exec(sql), 0) << sql;
        dbat_cache_invalidate(a.id, a.table);
    }
};

TEST_P(AmMeth, FirstRunCompilesAndStoresThenTheModuleServes) {
    atid a = method(obj, "twice", twice_source());
    EXPECT_EQ(stored(a), "");
    EXPECT_EQ(twice(a, 21), 42) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(compiles(), 1);
    std::string blob = stored(a);
    ASSERT_GT(blob.size(), 12u);
    EXPECT_EQ(blob.compare(4, 8, "!<oimg>\n"), 0);
    EXPECT_EQ(Mgr_in_tx(), 0);
    // Second run: the loaded module, no compile.
    EXPECT_EQ(twice(a, 5), 10);
    EXPECT_EQ(compiles(), 1);
    EXPECT_EQ(take_ids(), std::vector<int>{});
}

// A new process finds the stored object in the row and loads it.
TEST_P(AmMeth, NewProcessLoadsTheStoredObjectWithoutCompiling) {
    atid a = method(obj, "twice", twice_source());
    ASSERT_EQ(twice(a, 1), 2);
    ASSERT_EQ(compiles(), 1);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    sqlc_target t = db.target();
    std::string env = "AMMETH_ATTR=" + std::to_string(a.id) + " AMMETH_CV=" + std::to_string(obj) +
                      " AMMETH_BACKEND=" + (pg() ? "pg" : "sqlite") + " AMMETH_PATH='" +
                      (t.path ? t.path : "") + "' AMMETH_HOST='" + (t.host ? t.host : "") +
                      "' AMMETH_PORT=" + std::to_string(t.port) + " AMMETH_DB='" +
                      (t.dbname ? t.dbname : "") + "' AMMETH_USER='" + (t.user ? t.user : "") + "'";
    std::string out = home + "/child";
    std::string cmd = env + " '" + self + "' --gtest_filter=AmMethChild.RunStored > '" + out + "' 2>&1";
    int st = system(cmd.c_str());
    std::string text = read_all(out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
    EXPECT_NE(text.find("child twice(obj, 8)=16"), std::string::npos) << text;
    EXPECT_EQ(compiles(), 1);
}

// A new value (its stored object emptied, as a store of a string value
// does): the old module goes with the warning and the new text is compiled.
// What the module was made from is compared as stored, never "newer than":
// a modify time earlier than the module's load (the writing host's clock
// behind) makes the module again as a later one does.
TEST_P(AmMeth, ChangedValueIsCompiledAgainWithTheWarning) {
    const struct {
        const char *attribute;
        int32_t offset;  // the new modify time, from now
    } cases[] = {{"twice", 10}, {"twice_behind", -1000}};
    int made_here = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attribute);
        atid a = method(obj, c.attribute, twice_source());
        ASSERT_EQ(twice(a, 4), 8);
        std::string text = text_form(twice_source("MUL #3"));
        tx([&] {
            static const unsigned char empty[4] = {0, 0, 0, 0};
            return dbat_put_val_gen(a.id, a.table, text.c_str(), (int32_t)time(nullptr) + c.offset) &&
                   dbat_set_binval(a.id, a.table, empty);
        });
        testing::internal::CaptureStderr();
        EXPECT_EQ(twice(a, 4), 12);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Warning: Reloading module attr:" + std::to_string(a.id) + " !!!\n"),
                  std::string::npos)
            << err;
        made_here += 2;
        EXPECT_EQ(compiles(), made_here);
        EXPECT_GT(stored(a).size(), 12u);
        EXPECT_EQ(twice(a, 5), 15);
        EXPECT_EQ(compiles(), made_here);
    }
}

// Another engine stores a new text within the module's second (the modify
// time stays) with no stored object: once its commit is seen this engine
// compiles and runs the new form; before, the old module serves.
TEST_P(AmMeth, AnotherEnginesNewTextOfTheSameTimeRunsAfterItsCommitIsSeen) {
    atid a = method(obj, "twice", twice_source());
    ASSERT_EQ(twice(a, 4), 8);
    std::string text = text_form(twice_source("MUL #3"));
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    other_engine("update attrib set textval = '" + quoted +
                 "', binval = NULL where id = " + std::to_string(a.id));
    EXPECT_EQ(twice(a, 4), 8);
    ASSERT_EQ(dbt_check_changes(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(twice(a, 4), 12);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(compiles(), 2);
    EXPECT_EQ(twice(a, 5), 15);
    EXPECT_EQ(compiles(), 2);
    EXPECT_TRUE(take_ids().empty());
}

// Rules and roles another engine stores in the administration object are
// read again once its commit is seen; a text that does not load whole keeps
// the tables in force, with its messages.
TEST_P(AmMeth, RulesAndRolesAnotherEngineStoresAreReadAgain) {
    // The seed's role table, rewritten.
    atid roles = Am_lookup_attr(110, "role_definitions", 1);
    ASSERT_GT(roles.id, 0);
    tx([&] {
        return dbat_put_val_gen(roles.id, roles.table, "builder = PRIVILEGE_TRADITIONAL_DEVELOPER", 5);
    });
    check_with("*/*:cv_modify::no:never;*/*:*::yes:never;");
    auto stored = [&](const char *name, const char *text) {
        other_engine(std::string("update attrib set textval = '") + text +
                     "' where is_attr_of = 110 and name = '" + name + "'");
    };
    auto modify = [&] {
        int rc = Acs_chk_secur("cv_modify", obj, nullptr, nullptr);
        take_ids();
        return rc;
    };
    EXPECT_EQ(modify(), 0);
    EXPECT_EQ(Acs_get_privileges_by_role("builder"),
              (int)Acs_privilege_bit("PRIVILEGE_TRADITIONAL_DEVELOPER"));
    stored("security_root", "*/*:*::yes:never;");
    stored("role_definitions", "builder = PRIVILEGE_TRADITIONAL_WRITER");
    EXPECT_EQ(modify(), 0);  // not seen before the counter is compared
    ASSERT_EQ(dbt_check_changes(), 1);
    EXPECT_EQ(modify(), 1);
    EXPECT_EQ(Acs_get_privileges_by_role("builder"), (int)Acs_privilege_bit("PRIVILEGE_TRADITIONAL_WRITER"));

    stored("security_root", "*/*:cv_modify::no:never;*/*:*::bogus:never;");
    ASSERT_EQ(dbt_check_changes(), 1);
    EXPECT_EQ(Acs_chk_secur("cv_modify", obj, nullptr, nullptr), 1);  // the rules in force
    EXPECT_FALSE(take_ids().empty());
    stored("role_definitions", "builder = PRIVILEGE_TRADITIONAL_TESTER\n=;");
    ASSERT_EQ(dbt_check_changes(), 1);
    EXPECT_EQ(Acs_get_privileges_by_role("builder"), (int)Acs_privilege_bit("PRIVILEGE_TRADITIONAL_WRITER"));
    take_ids();
}

TEST_P(AmMeth, BadSourceFailsWith13703AndStoresNothing) {
    atid a = method(obj, "twice", "module broken\nfunction twice glob+public\n    NOSUCHOP #1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(twice(a, 1), INT32_MIN);
    testing::internal::GetCapturedStderr();
    std::vector<int> ids = take_ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), EMI_AM_METHOD_COMPILE);
    EXPECT_EQ(compiles(), 1);
    EXPECT_EQ(stored(a), "");
    EXPECT_EQ(Mgr_in_tx(), 0);
}

// A damaged stored object fails the run with its message and is not
// compiled over.
TEST_P(AmMeth, DamagedStoredObjectFailsWithItsMessage) {
    const struct {
        const char *name;
        std::string bytes;
        int msg;
    } cases[] = {
        {"length word past the bytes", std::string("\0\0\0\x20", 4) + "!<oimg>\n", EMI_DB_ATTR_BAD_COMPILED},
        {"length word short of the bytes", std::string("\0\0\0\x02", 4) + "!<oimg>\n",
         EMI_DB_ATTR_BAD_COMPILED},
        {"no object image", std::string("\0\0\0\x08", 4) + "garbage!", EMI_XO_AMETH_NOT_ONE_IMAGE},
    };
    int k = 0;
    for (const auto &c : cases) {
        std::string name = "damaged" + std::to_string(k++);
        atid a = method(obj, name.c_str(), twice_source());
        raw_binval(a, c.bytes);
        EXPECT_EQ(twice(a, 1), INT32_MIN) << c.name;
        std::vector<int> ids = take_ids();
        EXPECT_EQ(ids, std::vector<int>{c.msg}) << c.name;
        EXPECT_EQ(compiles(), 0) << c.name;
    }
}

TEST_P(AmMeth, BooleanMethodAnswers) {
    const struct {
        const char *body;
        int answer;
        std::vector<int> msgs;
    } cases[] = {
        {"    FRET #true\n", 1, {}},
        {"    FRET #false\n", 0, {}},
        {"    FRET #1\n", 0, {EMI_AM_METHOD_RESULT_TYPE}},
    };
    int k = 0;
    for (const auto &c : cases) {
        std::string name = "check" + std::to_string(k++);
        atid a = method(obj, name.c_str(), method_source("check", 1, c.body));
        MTXID m = MTX_OPEN();
        idrargs *args = interp_new_args(m);
        interp_add_int(args, (int32_t)obj, BT_CV);
        EXPECT_EQ(Am_invoke_bool_method(a, "check", args, m), c.answer) << c.body;
        interp_free_args(args);
        mtx_close(m);
        EXPECT_EQ(take_ids(), c.msgs) << c.body;
    }
}

TEST_P(AmMeth, AttrCompile) {
    method(1, "inherited", twice_source());
    atid own = method(obj, "own", twice_source());
    attr(obj, "number", text_form("", true), 12);
    take_ids();
    // Only the object's own attributes: the type's is not found.
    EXPECT_EQ(Am_attr_compile(obj, "inherited", 0), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_AM_NO_ATTR});
    EXPECT_EQ(Am_attr_compile(0, "own", 0), 0);
    // Any attribute holding a string compiles; an integer does not.
    EXPECT_EQ(Am_attr_compile(obj, "number", 0), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_AM_TYPE_MISMATCH});
    EXPECT_EQ(compiles(), 0);
    EXPECT_EQ(Am_attr_compile(obj, "own", 0), 1);
    EXPECT_EQ(compiles(), 1);
    std::string first = stored(own);
    EXPECT_GT(first.size(), 12u);
    // Loaded and current: not again; with force: again, stored again.
    EXPECT_EQ(Am_attr_compile(obj, "own", 0), 1);
    EXPECT_EQ(compiles(), 1);
    EXPECT_EQ(Am_attr_compile(obj, "own", 1), 1);
    EXPECT_EQ(compiles(), 2);
    EXPECT_EQ(stored(own).size(), first.size());
    EXPECT_EQ(twice(own, 3), 6);
    EXPECT_EQ(compiles(), 2);
    EXPECT_EQ(take_ids(), std::vector<int>{});
}

// Access control's evaluation methods as method attributes of the
// administration object (110).
TEST_P(AmMeth, EvaluationMethodsOfTheAdministrationObject) {
    const CCALL_ROW *const *saved = ccalls_get_master_table();
    ccg_install();
    const struct {
        const char *name;
        const char *answer;
        int allowed;
        std::vector<int> msgs;
    } cases[] = {
        {"m1", "#1", 1, {}},    {"m2", "#2", 0, {EMI_ACS_NOT_ALLOWED}},     {"m6", "#6", 0, {}},
        {"mt", "#true", 1, {}}, {"mf", "#false", 0, {EMI_ACS_NOT_ALLOWED}},
    };
    std::string rules;
    for (const auto &c : cases) {
        method(110, c.name, method_source(c.name, 4, std::string("    FRET ") + c.answer + "\n"));
        rules += std::string("*/*:cv_create:cvtype=") + c.name + ":eval " + c.name + ";";
    }
    ASSERT_NO_FATAL_FAILURE(check_with(rules));
    for (const auto &c : cases) {
        char n[] = "cvtype", *names[] = {n, nullptr};
        char *values[] = {const_cast<char *>(c.name), nullptr};
        EXPECT_EQ(Acs_chk_secur("cv_create", 0, names, values), c.allowed) << c.name;
        EXPECT_EQ(take_ids(), c.msgs) << c.name;
    }
    EXPECT_EQ(compiles(), 5);
    Acs_enable(0);
    ccalls_set_master_table(saved);
}

// An evaluation method that makes a check of its own leaves the outer
// decision and audit as they were.
TEST_P(AmMeth, NestedCheckFromAnEvaluationMethod) {
    const CCALL_ROW *const *saved = ccalls_get_master_table();
    ccg_install();
    method(
        110, "nest",
        method_source("nest", 4,
                      "    PUSH @op\n    PUSH #0\n    PUSH frm-2\n    PUSH frm-1\n    CCALL/4 @chk integer\n"
                      "    FRET #true\n"));
    ASSERT_NO_FATAL_FAILURE(check_with("*/*:cv_create::eval nest:always;*/*:cv_delete::no:ifno:'inner';"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIT:  cv_delete attempt failed by alice as .\n");
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_ACS_NOT_ALLOWED});
    testing::internal::CaptureStdout();
    EXPECT_EQ(Acs_audit("cv_create", 0, nullptr, nullptr, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIT:  cv_create succeeded by alice as .\n");
    Acs_enable(0);
    ccalls_set_master_table(saved);
}

ZEM_SQLC_BACKENDS(AmMeth);

// Run by NewProcessLoadsTheStoredObjectWithoutCompiling in a process of its
// own: opens the same data base and runs the method.
TEST(AmMethChild, RunStored) {
    const char *attr = getenv("AMMETH_ATTR");
    if (!attr) GTEST_SKIP() << "run by NewProcessLoadsTheStoredObjectWithoutCompiling";
    std::string backend = getenv("AMMETH_BACKEND"), path = getenv("AMMETH_PATH"),
                host = getenv("AMMETH_HOST"), dbname = getenv("AMMETH_DB"), user = getenv("AMMETH_USER");
    sqlc_target t;
    t.lock_wait_ms = 300;
    if (backend == "sqlite") {
        t.backend = SQLC_SQLITE;
        t.path = path.c_str();
    } else {
        t.backend = SQLC_POSTGRES;
        t.host = host.c_str();
        t.port = atoi(getenv("AMMETH_PORT"));
        t.dbname = dbname.c_str();
        t.user = user.c_str();
    }
    ASSERT_EQ(sqlc_set_target(&t), 0);
    ASSERT_EQ(sqlc_database(dbname.c_str()), 0) << sqlc_ca.errtext;
    dbs_test_adopt("/repo/path");
    ASSERT_EQ(dbcv_cache_init(), 1);
    exectest::objset();
    atid a = {atoi(attr), 0};
    MTXID m = MTX_OPEN();
    idrargs *args = interp_new_args(m);
    interp_add_int(args, atoi(getenv("AMMETH_CV")), BT_CV);
    interp_add_int(args, 8, BT_INTEGER);
    DVAL r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(Am_invoke_method(a, "twice", args, m, &r), 1) << ::testing::PrintToString(take_ids());
    printf("child twice(obj, 8)=%d\n", dval_int_of(&r));
    interp_free_args(args);
    mtx_close(m);
    sqlc_close_database();
}

}  // namespace
