// Access-control tests: administration attributes held by the test, the
// administration object's methods as functions of an assembled module, the
// session's user and privilege, and a seeded repository for object versions.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../idr/exec_fixture.h"
#include "acs.h"
#include "ccalls.h"
#include "ccg.h"
#include "dbi/dbcv_support.h"
#include "prodadm.h"
#include "rfc.h"
#include "testhooks.h"

namespace acstest {

using dbitest::Msg;
using dbitest::take_messages;

// Attribute texts of the administration object; a name in g_wrong_type holds
// a value that is not a string.
inline std::map<std::string, std::string> g_attrs;
inline std::vector<std::string> g_wrong_type;
// Method attributes: name -> function of the module "acsm" (absent when not
// listed); "!error" as function makes the lookup fail.
inline std::map<std::string, std::string> g_methods;
inline int g_method_runs = 0;

inline int test_admin_text(CVID, const char *attr, std::string *text) {
    for (const std::string &w : g_wrong_type)
        if (w == attr) return -1;
    auto it = g_attrs.find(attr);
    if (it == g_attrs.end()) return 0;
    *text = it->second;
    return 1;
}

inline int test_admin_method(CVID, const char *name, idrargs *args, MTXID mtx, DVAL *result) {
    auto it = g_methods.find(name);
    if (it == g_methods.end()) return ACS_METH_ABSENT;
    if (it->second == "!error") return ACS_METH_ERROR;
    g_method_runs++;
    return interp_run(mtx, exectest::objset(), -1, "acsm", it->second.c_str(), args, 0, result)
               ? ACS_METH_RAN
               : ACS_METH_FAILED;
}

// The module of the administration methods: each function takes the
// check's arguments and answers as its name says.
inline void load_methods() {
    if (omgr_have_module(exectest::objset(), "acsm")) return;
    std::string t = "module acsm\nfile \"acsm.ids\"\nlink chk CFUNC acs Acs_chk_secur\n";
    t += "const s string \"yes\"\nconst op string \"cv_delete\"\n";
    auto fn = [&t](const char *name, int params, const std::string &body) {
        t += std::string("function ") + name + " glob+public\n";
        for (int k = 0; k < params; k++) t += "param a" + std::to_string(k) + " frml+val\n";
        t += "line 1\n" + body;
    };
    // Evaluation methods (four arguments) answering as their names say.
    const char *const evals[][2] = {{"ret1", "#1"},  {"ret2", "#2"},       {"ret6", "#6"},
                                    {"ret3", "#3"},  {"rettrue", "#true"}, {"retfalse", "#false"},
                                    {"retstr", "@s"}};
    for (auto &e : evals) fn(e[0], 4, std::string("    FRET ") + e[1] + "\n");
    // A nested check of cv_delete without an object with the same names and
    // values, then TRUE.
    fn("nested", 4,
       "    PUSH @op\n    PUSH #0\n    PUSH frm-2\n    PUSH frm-1\n    CCALL/4 @chk integer\n"
       "    FRET #true\n");
    // Audit methods (five arguments).
    fn("audtrue", 5, "    FRET #true\n");
    fn("audfalse", 5, "    FRET #false\n");
    fn("audint", 5, "    FRET #1\n");
    ASSERT_EQ(exectest::add_module("acsm", t), 1);
}

inline void install_test_points() {
    ACS_POINTS p = {};
    p.admin_text = test_admin_text;
    p.admin_method = test_admin_method;
    acs_set_points(&p);
}

// The session: user, role and active privilege.
inline void session(const char *user, int privilege, const char *role = "") {
    Rfc_set_user(user);
    Rfc_set_privilege_lookup([](const char *r, int *privs) {
        *privs = Acs_get_privileges_by_role(r);
        return 1;
    });
    Rfc_set_role(role);
    Rfc_set_active_privilege(privilege);
}

inline void reset_all() {
    // The root user's lookup starts the remote-call layer, which forgets the
    // session: it runs once here, before the session is set.
    testing::internal::CaptureStdout();
    prodadm_GetAdminUserName();
    testing::internal::GetCapturedStdout();
    acs_test_reset();
    g_attrs.clear();
    g_wrong_type.clear();
    g_methods.clear();
    g_method_runs = 0;
    install_test_points();
    session("alice", 0);
}

inline std::vector<int> ids(const std::vector<Msg> &msgs) {
    std::vector<int> out;
    for (const Msg &m : msgs) out.push_back(m.id);
    return out;
}

// Access control without a data base.
struct AcsTest : exectest::ExecTest {
    const CCALL_ROW *const *saved_table = nullptr;
    void SetUp() override {
        exectest::ExecTest::SetUp();
        saved_table = ccalls_get_master_table();
        ccg_install();
        reset_all();
        load_methods();
        take_messages();
    }
    void TearDown() override {
        acs_test_reset();
        Rfc_set_privilege_lookup(nullptr);
        ccalls_set_master_table(saved_table);
        exectest::ExecTest::TearDown();
    }
    // Loads role and rule texts: attribute name -> text.
    int secur(std::map<std::string, std::string> attrs) {
        // An empty role table unless the case gives one.
        attrs.emplace("role_definitions", "");
        g_attrs = std::move(attrs);
        return load();
    }
    // Acs_init_secur; what the router lookup of the root user prints is dropped.
    int load() {
        testing::internal::CaptureStdout();
        int rc = Acs_init_secur(110);
        testing::internal::GetCapturedStdout();
        return rc;
    }
};

}  // namespace acstest
