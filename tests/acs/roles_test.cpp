// Roles and privileges: privilege names, role texts to privilege sets, the
// load failures and what they keep.
#include "acs_support.h"
#include "support/ccall_row.h"

using namespace acstest;

namespace {

// A role that is not in the table also has the set 0, so an expected 0 can mean either a role
// without privileges or no such role.
struct RoleCase {
    const char *text;
    std::vector<std::pair<const char *, int>> roles;  // role -> expected set
    std::vector<int> msgs;
};

// Privileges combine by OR: 0x1 and 0x8 give 0x9. The role zem_admin has 0x2000 even if the text
// does not name it, and a line of its own only adds to that, giving 0x2001. Spaces around "=" and
// a newline after the last line are optional. A carriage return inside a line stays attached to
// the privilege before it, which is then unknown and skipped, leaving 0x80000 from the other.
TEST_F(AcsTest, RoleTextsGivePrivilegeSets) {
    const RoleCase cases[] = {
        {"developer = PRIVILEGE_TRADITIONAL_DEVELOPER; PRIVILEGE_TRADITIONAL_WRITER\n",
         {{"developer", 0x9}, {"zem_admin", 0x2000}},
         {}},
        {"zem_admin = PRIVILEGE_TRADITIONAL_DEVELOPER\n", {{"zem_admin", 0x2001}}, {}},
        {"all = *\n", {{"all", 0x7fff3fff}}, {}},
        {"# comment = PRIVILEGE_TRADITIONAL_WRITER\n   \n\t# indented "
         "comment\nw=PRIVILEGE_TRADITIONAL_WRITER",
         {{"w", 0x8}, {"#", 0}, {"comment", 0}},
         {}},
        {"a = PRIVILEGE_BOGUS PRIVILEGE_TRADITIONAL_TESTER\n", {{"a", 0x10}}, {EMI_ACS_ROLE_PRIV_UNKNOWN}},
        // A role named again replaces the earlier line.
        {"a = PRIVILEGE_TRADITIONAL_TESTER\na = PRIVILEGE_TRADITIONAL_ASSIGNER\n", {{"a", 0x100}}, {}},
        // A carriage return before the newline is part of the line end.
        {"a = PRIVILEGE_TRADITIONAL_TESTER\r\nb = PRIVILEGE_CREATE_OBJECTS\r\n",
         {{"a", 0x10}, {"b", 0x80000}},
         {}},
        // A carriage return elsewhere stays in the token.
        {"a = PRIVILEGE_TRADITIONAL_TESTER\r PRIVILEGE_CREATE_OBJECTS\n",
         {{"a", 0x80000}},
         {EMI_ACS_ROLE_PRIV_UNKNOWN}},
        {"nopriv\n", {{"nopriv", 0}}, {}},
    };
    for (const RoleCase &c : cases) {
        // Each load replaces the table of the row before, so roles do not carry over. An unknown
        // privilege is reported but does not make the load fail.
        ASSERT_EQ(secur({{"role_definitions", c.text}}), 1) << c.text;
        EXPECT_EQ(ids(take_messages()), c.msgs) << c.text;
        for (auto &r : c.roles) EXPECT_EQ(Acs_get_privileges_by_role(r.first), r.second) << c.text << r.first;
        EXPECT_EQ(Acs_get_privileges_by_role("unknown"), 0);
    }
}

TEST_F(AcsTest, UnknownPrivilegeMessageNamesPrivilegeAndRole) {
    ASSERT_EQ(secur({{"role_definitions", "dev = NOPE\n"}}), 1);
    auto m = take_messages();
    // Stops the test unless there is exactly one message, since m[0] is read next.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].sev, 2);
    EXPECT_EQ(
        m[0].text,
        "Unrecognized privilege 'NOPE' for 'dev' role in role-to-privilege definition. Privilege skipped!!");
}

TEST_F(AcsTest, PrivilegeBits) {
    EXPECT_EQ(Acs_privilege_bit("PRIVILEGE_TRADITIONAL_ZEM_ADMIN"), 0x2000u);
    EXPECT_EQ(Acs_privilege_bit("PRIVILEGE_ASSIGN_FOREIGN_TASKS"), 0x400000u);
    // The star stands for every bit except 14, 15 and 31. Bit 31 is the answer for an unknown
    // name, so that marker can never be part of a role's full set.
    EXPECT_EQ(Acs_privilege_bit("*"), 0x7fff3fffu);
    EXPECT_EQ(Acs_privilege_bit("privilege_traditional_writer"), 0x80000000u);  // case counts
    EXPECT_EQ(Acs_privilege_bit(""), 0x80000000u);
}

// A failed role load keeps the old role table; the rules still load.
TEST_F(AcsTest, FailedRoleLoadKeepsOldTableAndRulesLoad) {
    // Gives the failing loads below an old table to keep.
    ASSERT_EQ(secur({{"role_definitions", "dev = PRIVILEGE_TRADITIONAL_WRITER\n"}}), 1);
    // The first line is well formed, but the second has no role name before "=". The load is all
    // or nothing for roles, so "tester" is not taken over either, and Acs_init_secur still returns
    // 1 because the rules were read.
    ASSERT_EQ(secur({{"role_definitions", "tester = PRIVILEGE_TRADITIONAL_TESTER\n = ;\n"},
                     {"security_root", "*/*:*::no;"}}),
              1);
    auto m = take_messages();
    ASSERT_EQ(ids(m), (std::vector<int>{EMI_ACS_ROLE_PRIV_SYNTAX, EMI_ACS_ROLE_PRIV_INIT}));
    EXPECT_EQ(m[0].text, "Unrecognized syntax in role-to-privilege definition: ' = ;'");
    // The failure of the whole role load has severity 1, while a single skipped privilege has
    // severity 2.
    EXPECT_EQ(m[1].sev, 1);
    EXPECT_EQ(Acs_get_privileges_by_role("dev"), 0x8);
    EXPECT_EQ(Acs_get_privileges_by_role("tester"), 0);
    // The rules did load: everything is refused now.
    Acs_enable(1);
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 0);
    take_messages();
    // No attribute at all: 7116, then 7123; old roles stay.
    g_attrs.clear();
    // Calls load and not secur, because secur would put in an empty role_definitions and the
    // attribute would then no longer be missing.
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(ids(take_messages()), (std::vector<int>{EMI_ACS_NO_ATTR, EMI_ACS_ROLE_PRIV_INIT}));
    EXPECT_EQ(Acs_get_privileges_by_role("dev"), 0x8);
    // A value that is no string: 7100 first.
    g_wrong_type = {"role_definitions"};
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(ids(take_messages()),
              (std::vector<int>{EMI_ACS_ATTR_TYPE, EMI_ACS_NO_ATTR, EMI_ACS_ROLE_PRIV_INIT}));
}

TEST_F(AcsTest, NoRolesBeforeTheFirstLoadAndAfterInitAccess) {
    // Even the built-in role has no privileges until a role table exists. Its 0x2000 comes with
    // the first load and does not depend on the text naming it.
    EXPECT_EQ(Acs_get_privileges_by_role("zem_admin"), 0);
    ASSERT_EQ(secur({{"role_definitions", "dev = PRIVILEGE_TRADITIONAL_WRITER\n"}}), 1);
    EXPECT_EQ(Acs_get_privileges_by_role("zem_admin"), 0x2000);
    ASSERT_EQ(Acs_init_access(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(Acs_get_privileges_by_role("dev"), 0);
}

// Tests that neither the number of lines nor the length of a name is cut off. The last of the
// 20000 roles is r19999, and the name of 100000 characters must be found in full. The control
// characters form one unknown privilege, which gives the single message, and the valid one after
// them still counts as 0x10.
TEST_F(AcsTest, HugeAndHostileRoleTexts) {
    std::string big;
    for (int i = 0; i < 20000; i++) big += "r" + std::to_string(i) + " = PRIVILEGE_TRADITIONAL_WRITER\n";
    big += std::string(100000, 'x') + " = \x01\x7f PRIVILEGE_TRADITIONAL_TESTER\n";
    ASSERT_EQ(secur({{"role_definitions", big}}), 1);
    EXPECT_EQ(Acs_get_privileges_by_role("r19999"), 0x8);
    EXPECT_EQ(Acs_get_privileges_by_role(std::string(100000, 'x').c_str()), 0x10);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_ACS_ROLE_PRIV_UNKNOWN});
}

// The session's role check is the set_role security check with its audit.
TEST_F(AcsTest, ChkRoleRunsTheSetRoleCheckAndAudit) {
    ASSERT_EQ(secur({{"role_definitions", "dev = PRIVILEGE_TRADITIONAL_WRITER\n"},
                     {"security_root",
                      "*/*:set_role:role=dev:yes:always;\n*/*:set_role:role=boss:no:never:'not you';"}}),
              1);
    Acs_enable(1);
    testing::internal::CaptureStdout();
    // Check and audit both happen inside this one call, so the line for the "always" rule is
    // printed without a separate Acs_audit.
    EXPECT_EQ(Acs_chk_role("dev"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIT:  set_role succeeded by alice as .\n");
    EXPECT_EQ(Acs_chk_role("boss"), 0);
    auto m = take_messages();
    ASSERT_EQ(ids(m), std::vector<int>{EMI_ACS_NOT_ALLOWED});
    EXPECT_EQ(m[0].text, "Operation 'set_role' not allowed:\nnot you");
    // The root user may take any role.
    session("zem_root", 0);
    // The rule for "boss" still says no, so the answer comes from the user being root, even with
    // privilege 0.
    EXPECT_EQ(Acs_chk_role("boss"), 1);
}

}  // namespace

namespace {

// The sample library's security manager hands the session the parsed set.
TEST_F(AcsTest, SetPermRoleThroughTheSampleLibraryTakesTheParsedSet) {
    // The object set may already hold the module, so the script is compiled and added only when it
    // is missing.
    if (!omgr_have_module(exectest::objset(), "security_manager")) {
        std::string out = exectest::libdir() + "/security_manager.ido";
        std::string cmd = std::string(ZEM_BIN_DIR) + "/zem_idr -o '" + out + "' '" + ZEM_SOURCE_DIR +
                          "/scripts/lib/security_manager.ids'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(omgr_addlib(exectest::objset(), out.c_str()), 1);
    }
    ASSERT_EQ(secur({{"role_definitions",
                      "dev = PRIVILEGE_TRADITIONAL_DEVELOPER PRIVILEGE_CREATE_OBJECTS\nboss = *\n"}}),
              1);
    // The fixture's session installed a lookup that asks the role table directly. It has to be
    // removed after SetUp and before the roles are set, or the script function would not be
    // reached.
    Rfc_set_privilege_lookup(nullptr);  // the script function
    // The two privileges of "dev" are 0x1 and 0x80000, giving 0x80001. "zem_admin" and "admin"
    // have no line in the text and still get 0x2000 and 255, while "nobody" gets 0 without a
    // message.
    const std::pair<const char *, int> cases[] = {
        {"dev", 0x80001}, {"boss", 0x7fff3fff}, {"zem_admin", 0x2000}, {"admin", 255}, {"nobody", 0}};
    for (auto &c : cases) {
        testsupport::CcallRow r;
        r.s(c.first);
        ASSERT_EQ(r.run("rfc:Irfc_set_perm_role"), 1);
        EXPECT_STREQ(Rfc_get_role(), c.first);
        EXPECT_EQ(Rfc_get_role_privileges(), c.second) << c.first;
    }
    EXPECT_TRUE(take_messages().empty());
}

}  // namespace
