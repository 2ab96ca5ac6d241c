// Script rows of the prod administrator functions and res:res_Ccall_CheckEss
// against the router program.
#include <gtest/gtest.h>

#include "ccalls.h"
#include "ccg.h"
#include "emi.h"
#include "idrrfc.h"
#include "prodadm.h"
#include "router/router_proc.h"
#include "support/ccall_call.h"
#include "testhooks.h"

using namespace routert;

using Row = ccgtest::Call;

TEST(CcgRows, AdminAndChangeUserAndCheckEss) {
    Router r;
    ASSERT_GT(r.pid, 0);
    // The router wrote its address under its own home, so ZEM_HOME has to name that directory
    // before a row contacts it.
    setenv("ZEM_HOME", r.home.c_str(), 1);
    idrrfc_test_reset();
    // The table in force is kept before ccg_install and put back at the end, for the tests that
    // follow in this process.
    const CCALL_ROW *const *saved = ccalls_get_master_table();
    ccg_install();

    // Nothing has been posted yet, so the default name comes back.
    Row admin;
    ASSERT_EQ(1, admin.run("prod:prod_Ccall_GetAdminUserName"));
    EXPECT_EQ("zem_root", admin.text());

    Row save;
    save.s("csuser").s("secret");
    ASSERT_EQ(1, save.run("prod:prod_Ccall_SaveChangeUserInfo"));
    EXPECT_EQ(1, (int)save.res.value);
    Row name;
    ASSERT_EQ(1, name.run("prod:prod_Ccall_GetChangeUserName"));
    EXPECT_EQ("csuser", name.text());
    Row clear;
    ASSERT_EQ(1, clear.run("prod:prod_Ccall_ClearChangeUserInfo"));
    // With no change user posted the row still succeeds and answers an empty text, where
    // prodadm_GetChangeUserName gives null.
    Row after;
    ASSERT_EQ(1, after.run("prod:prod_Ccall_GetChangeUserName"));
    EXPECT_EQ("", after.text());

    ASSERT_EQ(1, prodadm_PostAdminUserInfo("CORP", "boss", "pw"));
    Row q;
    ASSERT_EQ(1, q.run("prod:prod_Ccall_GetQualifiedAdminUserName"));
    EXPECT_EQ("CORP\\boss", q.text());

    Peer ess(r.port);
    ASSERT_TRUE(ess.register_attrs({"process", "zem_ess", "ComputerName", "esshost", "essport", "9"}, "e:1"));
    Row yes, no;
    // The host was registered in small letters and is asked for in capitals. An unknown host is
    // still a successful call, with the value 0.
    yes.s("ESSHOST");
    no.s("other");
    ASSERT_EQ(1, yes.run("res:res_Ccall_CheckEss"));
    EXPECT_EQ(1, (int)yes.res.value);
    ASSERT_EQ(1, no.run("res:res_Ccall_CheckEss"));
    EXPECT_EQ(0, (int)no.res.value);

    ccalls_set_master_table(saved);
    idrrfc_router_disconnect();
    emi_clear(0);
}
