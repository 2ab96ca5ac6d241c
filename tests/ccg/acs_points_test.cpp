// What the engine gives access control: a project's members for the static
// rule come from the bindings table, each member once.
#include "acs.h"
#include "ccg.h"
#include "dbi/dbcv_support.h"
#include "rfc.h"

using dbitest::take_ids;

namespace {

class AcsPoints : public dbitest::CvRepoTest {
protected:
    void SetUp() override {
        dbitest::CvRepoTest::SetUp();
        if (HasFatalFailure()) return;
        acs_test_reset();
        acs_set_points(ccg_acs_points());
        Rfc_set_user("alice");
        Rfc_set_active_privilege(0);
        char *names[] = {(char *)"open", (char *)"static", nullptr};
        int codes[] = {0x8f, 0x91, 0};
        char *tnames[] = {(char *)"freeze", nullptr};
        int from[] = {0x8f, 0}, to[] = {0x91, 0};
        ASSERT_EQ(Acs_init_access(names, codes, 2, tnames, from, to, 1), 1);
    }
    void TearDown() override {
        acs_test_reset();
        dbitest::CvRepoTest::TearDown();
    }
    CVID make(const char *name, int code, int is_asm = 0) {
        char s[] = "IDS", t[] = "file", n[64], v[] = "1";
        snprintf(n, sizeof n, "%s", name);
        std::string st = std::to_string(code);
        int level = dbt_start();
        // The root model (static) is every object's model.
        CVID id = dbcv_create(s, t, n, v, "alice", st.c_str(), 1000, is_asm, 0, 0, 402, 100, nullptr);
        EXPECT_EQ(dbt_commit(level), 1);
        EXPECT_NE(id, 0u);
        return id;
    }
    void bind(CVID project, CVID child, int site) {
        testsupport::SecondConn c;
        ASSERT_TRUE(db.second(&c));
        std::string sql =
            "insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, "
            "sync_time, wa_time) values (" +
            std::to_string(project) + ", " + std::to_string(site) + ", " + std::to_string(child) + ", " +
            std::to_string(project) + ", 0, 0, 0)";
        ASSERT_EQ(c.exec(sql), 0) << sql;
    }
};

TEST_P(AcsPoints, ProjectBecomesStaticOnlyWithStaticMembers) {
    CVID proj = make("proj", 0x8f, 1);
    CVID good = make("good", 0x91);
    // Bound twice, and the project bound in itself: each member counts once,
    // the project itself is skipped.
    bind(proj, good, 200);
    bind(proj, good, 201);
    bind(proj, proj, 202);
    EXPECT_EQ(Acs_chk_tran(proj, "static"), 1);
    EXPECT_EQ(take_ids(), std::vector<int>{});
    CVID loose = make("loose", 0x8f);
    bind(proj, loose, 203);
    EXPECT_EQ(Acs_chk_tran(proj, "static"), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_ACS_STATIC_MEMBERS});
    // A project without members passes.
    CVID empty = make("empty", 0x8f, 1);
    EXPECT_EQ(Acs_chk_tran(empty, "static"), 1);
}

ZEM_SQLC_BACKENDS(AcsPoints);

}  // namespace
