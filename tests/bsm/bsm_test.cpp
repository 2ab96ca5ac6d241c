// The binding-site manager over the three-level project of the data-base
// tests, on both backends: rows, chains and events (through the sample
// library's repevent recorder) after each operation, refusals with their
// messages, and bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsm.h"
#include "dbi/project_fixture.h"
#include "dbcv.h"
#include "dbt.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "mgrs.h"
#include "omgr.h"
#include "rfc/engine_proc.h"
#include "support/repevent.h"

using namespace dbitest;

namespace {

// The events delivered or reported since the last call, one line each:
// "kind object argument" in their text forms.
std::vector<std::string> take_events() {
    std::vector<std::string> out;
    for (const std::string &line : testsupport::take_told()) {
        // The trailing flag is always TRUE.
        size_t sp = line.rfind(' ');
        out.push_back(line.substr(0, sp));
    }
    return out;
}

class Bsm : public ProjectTest {
protected:
    // The sample seed holds the types the project's rows name (401, 404).
    int sample() const override { return 1; }
    void SetUp() override {
        ProjectTest::SetUp();
        if (HasFatalFailure()) return;
        if (!exec_objset_registered()) {
            exec_set_objset(omgr_createset(MTX_OPEN()));
            ASSERT_EQ(omgr_addlib(exec_get_objset(), rfce::sample_lib().c_str()), 1);
        }
        Bsm_reset_cache();
        take_events();
        take_ids();
    }
    void TearDown() override {
        sqlc_inject_clear();
        take_events();
        ProjectTest::TearDown();
    }
    // The chain of owner's sites, in sibling order.
    std::vector<entid> chain(CVID owner) { return ids(dbbs_fetch_cv_bsites(owner, ctx, 1)); }
    // Every bind row of project as "parent:site:child", sorted.
    std::vector<std::string> rows(CVID project) {
        std::vector<std::string> out;
        for (bindinfo *b = dbbs_bindings(project, 1); b && b->parent != 0; b++)
            out.push_back(std::to_string(b->parent) + ":" + std::to_string(b->bsid) + ":" +
                          std::to_string(b->child));
        std::sort(out.begin(), out.end());
        return out;
    }
    static long count(const std::string &where) {
        int32_t n = -1;
        int ind = 0;
        sqlc_out o = sqlc_oint(&n, &ind);
        std::string text = "select count(*) from " + where;
        EXPECT_EQ(sqlc_prepare("bsm_count", text.c_str()), 0) << text;
        EXPECT_EQ(sqlc_select1("bsm_count", nullptr, 0, &o, 1), 0) << text;
        return n;
    }
    // Makes the modify time of cvid old, to see whether an operation touched it.
    static void age(CVID cvid) {
        sql("update compver set modify_time = 1000 where id = " + std::to_string(cvid));
    }
    static bool touched(CVID cvid) {
        dbcv_cache_invalidate(cvid);
        return dbcv_modify_time(cvid) > 1000;
    }
};

// An event as the recorder writes it, without its flag: the arguments made
// as the manager makes them, formatted by the recorder's own function.
std::string ev(int kind, int objtype, uint32_t obj, int argtype = MGR_BT_NONE, uint32_t arg = 0,
               const char *text = nullptr) {
    MTXID m = MTX_OPEN();
    idrargs *a = interp_new_args(m);
    interp_add_int(a, kind, 1);
    interp_add_generic(a, (int32_t)obj, objtype);
    if (argtype != MGR_BT_NONE)
        interp_add_generic(a, (int32_t)arg, argtype);
    else if (text)
        interp_add_string(a, text);
    else
        interp_add_int(a, 0, MGR_BT_NONE);
    interp_add_int(a, 1, 2);
    DVAL res{};
    std::string out = "<failed>";
    if (interp_run(m, exec_get_objset(), -1, "repevent", "event_text", a, 0, &res) && res.ptrval)
        out = dstr_text((dstr *)res.ptrval);
    mtx_close(m);
    size_t sp = out.rfind(' ');
    return out.substr(0, sp);
}
std::string ev11(CVID project, const char *text) {
    return ev(11, MGR_BT_COMPVER, project, MGR_BT_NONE, 0, text);
}
std::string ev_bs(int kind, BSID bs) {
    return ev(kind, MGR_BT_BINDSITE, bs);
}

TEST_P(Bsm, CreateOrdersAndRefuses) {
    age(R);
    BSID n = Bsm_create("n", R, 404, "SUB/file/N/9", 2002);
    ASSERT_NE(n, 0u);
    ASSERT_NE(n, BSM_ID_BAD);
    EXPECT_EQ(chain(R), (std::vector<entid>{2001, (entid)n, 2002, 2007}));
    EXPECT_STREQ(Bsm_descriptor(n), "SUB/file/N");  // normalised: the version part dropped
    EXPECT_STREQ(Bsm_tag(n), "n");
    EXPECT_EQ(Bsm_owner(n), R);
    EXPECT_EQ(Bsm_type_cv(n), 404u);
    EXPECT_TRUE(touched(R));
    EXPECT_EQ(take_events(), (std::vector<std::string>{ev(12, MGR_BT_COMPVER, R, MGR_BT_BINDSITE, n)}));
    // At the end.
    BSID e = Bsm_create("e", R, 404, "SUB/file/E", 0);
    EXPECT_EQ(chain(R), (std::vector<entid>{2001, (entid)n, 2002, 2007, (entid)e}));
    take_events();

    struct Refusal {
        const char *what;
        CVID owner;
        BSID next;
        std::vector<int> msgs;
    } refusals[] = {
        {"a project owning a site already", P, 0, {EMI_BSM_PROJECT_OWNS_ONE}},
        {"next of another owner", R, 2003, {EMI_BSM_ORDER_NOT_SIBLINGS}},
        {"an owner without a row", 99999, 0, {EMI_BSM_NO_OBJECT}},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        long before = count("bsite");
        EXPECT_EQ(Bsm_create("t", r.owner, 404, "SUB/file/x", r.next), 0u);
        EXPECT_EQ(take_ids(), r.msgs);
        EXPECT_EQ(count("bsite"), before);
        EXPECT_TRUE(take_events().empty());
        EXPECT_FALSE(dbt_intransac());
    }
}

TEST_P(Bsm, SetNextToItselfStillTouchesAndReports) {
    age(R);
    EXPECT_EQ(Bsm_set_next(2002, 2002), 1);
    EXPECT_EQ(chain(R), (std::vector<entid>{2001, 2002, 2007}));
    EXPECT_TRUE(touched(R));
    EXPECT_EQ(take_events(), (std::vector<std::string>{ev_bs(16, 2002)}));
    EXPECT_EQ(Bsm_set_next(2007, 2001), 1);
    EXPECT_EQ(chain(R), (std::vector<entid>{2007, 2001, 2002}));
    EXPECT_EQ(Bsm_set_next(2007, 0), 1);
    EXPECT_EQ(chain(R), (std::vector<entid>{2001, 2002, 2007}));
    take_events();
    EXPECT_EQ(Bsm_set_next(2001, 2003), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_BSM_ORDER_NOT_SIBLINGS}));
    EXPECT_EQ(chain(R), (std::vector<entid>{2001, 2002, 2007}));
    EXPECT_TRUE(take_events().empty());
}

TEST_P(Bsm, ReadsFollowTheChain) {
    EXPECT_EQ(Bsm_last(D1), 2011u);
    EXPECT_EQ(Bsm_previous(2011), 2004u);
    EXPECT_EQ(Bsm_previous(2003), 0u);
    EXPECT_EQ(Bsm_next(2003), 2004u);
    EXPECT_EQ(Bsm_next(2011), 0u);  // the end marker never leaves the manager
    EXPECT_EQ(Bsm_is_bound(2003, P), 1);
    EXPECT_EQ(Bsm_is_bound(2011, P), 0);
    EXPECT_EQ(Bsm_binding(2003, P), F1);
    EXPECT_EQ(Bsm_binding(2011, P), 0u);
}

TEST_P(Bsm, DeleteUnbindsInEveryProjectFirst) {
    bind(SP, 2003, D1, F1);
    age(D1);
    EXPECT_EQ(Bsm_delete(2003), 1);
    EXPECT_EQ(count("bsite where id = 2003"), 0);
    EXPECT_EQ(count("bind where has_bound_bs = 2003"), 0);
    EXPECT_EQ(chain(D1), (std::vector<entid>{2004, 2011}));
    EXPECT_TRUE(touched(D1));
    auto evs = take_events();
    ASSERT_EQ(evs.size(), 3u);
    std::vector<std::string> unbinds(evs.begin(), evs.begin() + 2);
    std::sort(unbinds.begin(), unbinds.end());
    EXPECT_EQ(unbinds, (std::vector<std::string>{ev11(P, "2003:0:0:1003"), ev11(SP, "2003:0:0:1003")}));
    EXPECT_EQ(evs[2], ev(13, MGR_BT_COMPVER, D1, MGR_BT_BINDSITE, 2003));
}

TEST_P(Bsm, DeleteInTheBuiltInModelAndOfMissingSites) {
    sql("insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values "
        "(2100, 'm', 'IDS/cvtype/x', 401, 404, -2)");
    EXPECT_EQ(Bsm_delete(2100), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_BSM_BUILT_IN_MODEL}));
    EXPECT_EQ(count("bsite where id = 2100"), 1);
    EXPECT_EQ(Bsm_delete(99999), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_BSM_NO_SITE}));
    EXPECT_EQ(Bsm_delete(0), 0);
    EXPECT_TRUE(take_events().empty());
}

TEST_P(Bsm, BindRefusals) {
    // An IDS project.
    sql("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
        "cvtype, name, version, is_product, has_cvtype, has_model, has_super_type) values "
        "(1100, '93', 1, 1, 'alice', 1, 0, 'IDS', 'project', 'ip', '1', 0, 401, 100, 0)");
    // A directory outside every project, with a site.
    sql("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
        "cvtype, name, version, is_product, has_cvtype, has_model, has_super_type) values "
        "(1300, '93', 1, 1, 'alice', 0, 0, 'SUB', 'dir', 'loose', '1', 0, 401, 100, 0)");
    sql("insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values "
        "(2102, 'l', 'SUB/file/l', 1300, 404, -2)");
    // A site without a type.
    sql("insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values "
        "(2101, 'w', 'SUB/file/w', 1003, 0, -2)");
    struct Case {
        const char *what;
        BSID site;
        CVID project, child;
        std::vector<int> msgs;
    } cases[] = {
        {"not a project", 2011, D1, F3, {EMI_BSM_NOT_PROJECT}},
        {"a project of the built-in model", 2011, 1100, F3, {EMI_BSM_BUILT_IN_MODEL}},
        {"owner not a member of the project", 2102, P, F3, {}},
        {"a site without a type", 2101, P, F3, {}},
        {"a child without a row", 2011, P, 99999, {EMI_BSM_NO_OBJECT}},
        {"a site without a row", 99999, P, F3, {EMI_BSM_NO_SITE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long before = count("bind");
        EXPECT_EQ(Bsm_bind(c.site, c.project, c.child), 0);
        EXPECT_EQ(take_ids(), c.msgs);
        EXPECT_EQ(count("bind"), before);
        EXPECT_TRUE(take_events().empty());
        EXPECT_FALSE(dbt_intransac());
    }
    // A project into the project's own site.
    EXPECT_EQ(Bsm_dflt_bind(2000, P, SP), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_BSM_PROJECT_IN_ROOT}));
    // A bound site goes to the rebind, which is not built here.
    EXPECT_EQ(Bsm_dflt_bind(2003, P, F3), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_BSM_NOT_AVAILABLE}));
    EXPECT_EQ(Bsm_binding(2003, P), F1);
}

TEST_P(Bsm, BindAndRebindTheSameChild) {
    age(P);
    EXPECT_EQ(Bsm_bind(2011, P, F3), 1);
    EXPECT_EQ(Bsm_binding(2011, P), F3);
    EXPECT_TRUE(touched(P));
    EXPECT_EQ(take_events(), (std::vector<std::string>{ev11(P, "2011:1007:0:1003")}));
    // The child already bound there: 1, no event, but the project is touched.
    age(P);
    EXPECT_EQ(Bsm_bind(2011, P, F3), 1);
    EXPECT_TRUE(touched(P));
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(count("bind where has_asm = 1001"), 8);
}

TEST_P(Bsm, UnbindingADirectoryUnbindsWhatOnlyItReaches) {
    EXPECT_EQ(Bsm_bind(2001, P, 0), 1);
    EXPECT_EQ(rows(P), (std::vector<std::string>{"1001:2000:1002", "1002:2002:1004", "1002:2007:1008",
                                                 "1004:2005:1007"}));
    auto evs = take_events();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[0], ev11(P, "2003:0:0:1003"));
    EXPECT_EQ(evs[1], ev11(P, "2004:0:0:1003"));
    EXPECT_EQ(evs[2], ev11(P, "2001:0:0:1002"));
    // A file: only its own row.
    EXPECT_EQ(Bsm_bind(2005, P, 0), 1);
    EXPECT_EQ(take_events(), (std::vector<std::string>{ev11(P, "2005:0:0:1004")}));
    // Nothing bound: 1, nothing told.
    EXPECT_EQ(Bsm_bind(2005, P, 0), 1);
    EXPECT_TRUE(take_events().empty());
}

TEST_P(Bsm, DirectoryWithASecondParentKeepsItsChildren) {
    // D1 is also bound below D2: unbinding it at R leaves its children.
    bind(P, 2006, D2, D1);
    EXPECT_EQ(Bsm_bind(2001, P, 0), 1);
    EXPECT_EQ(take_events(), (std::vector<std::string>{ev11(P, "2001:0:0:1002")}));
    EXPECT_EQ(count("bind where has_asm = 1001 and has_parent = 1003"), 2);
}

TEST_P(Bsm, OrphanSweepWithoutARootBindingUnbindsNothing) {
    // Project SSP with rows below a member but none from itself.
    bind(SSP, 2003, D1, F1);
    bind(SSP, 2004, D1, F2);
    EXPECT_EQ(Bsm_unbind_orphans(0, SSP), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_BSM_NO_ROOT_BINDING}));
    EXPECT_EQ(count("bind where has_asm = 1010"), 2);
    // A project without rows has no orphans.
    sql("delete from bind where has_asm = 1010");
    EXPECT_EQ(Bsm_unbind_orphans(0, SSP), 1);
    // With a root binding the unreachable rows go.
    bind(P, 2011, D1, F3);
    sql("delete from bind where has_asm = 1001 and has_bound_bs = 2001");
    EXPECT_EQ(Bsm_unbind_orphans(0, P), 1);
    EXPECT_EQ(count("bind where has_asm = 1001 and has_parent = 1003"), 0);
}

TEST_P(Bsm, FailureMidWayKeepsWhatWasCommitted) {
    // The data base refuses to delete the directory's own row: the children
    // unbound before it stay unbound (each in its own committed transaction).
    if (!pg()) {
        sql("create trigger keep_d1 before delete on bind when old.has_bound_bs = 2001 "
            "begin select raise(abort, 'kept'); end");
    } else {
        sql("create function keep_d1() returns trigger language plpgsql as $$ begin "
            "if old.has_bound_bs = 2001 then raise exception 'kept'; end if; return old; end $$");
        sql("create trigger keep_d1 before delete on bind for each row execute function keep_d1()");
    }
    EXPECT_EQ(Bsm_bind(2001, P, 0), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ(rows(P), (std::vector<std::string>{"1001:2000:1002", "1002:2001:1003", "1002:2002:1004",
                                                 "1002:2007:1008", "1004:2005:1007"}));
    EXPECT_EQ(take_events(), (std::vector<std::string>{ev11(P, "2003:0:0:1003"), ev11(P, "2004:0:0:1003")}));
}

TEST_P(Bsm, DescriptorsTagsAndUserData) {
    EXPECT_EQ(Bsm_set_descriptor(2003, "SUB/dir/Root/7"), 1);
    EXPECT_STREQ(Bsm_descriptor(2003), "SUB/dir/Root");
    EXPECT_EQ(take_events(), (std::vector<std::string>{ev_bs(14, 2003)}));
    struct Bad {
        const char *what;
        std::string descr;
        std::vector<int> msgs;
    } bad[] = {
        {"two parts", "SUB/dir", {EMI_BSM_BAD_DESCRIPTOR}},
        {"over the column", "SUB/dir/" + std::string(300, 'x'), {}},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(Bsm_set_descriptor(2003, b.descr.c_str()), 0);
        auto got = take_ids();
        if (b.msgs.empty())
            EXPECT_FALSE(got.empty());
        else
            EXPECT_EQ(got, b.msgs);
        EXPECT_STREQ(Bsm_descriptor(2003), "SUB/dir/Root");
        EXPECT_TRUE(take_events().empty());
    }
    EXPECT_EQ(Bsm_set_tag(2003, "renamed"), 1);
    EXPECT_STREQ(Bsm_tag(2003), "renamed");
    EXPECT_EQ(take_events(), (std::vector<std::string>{ev_bs(15, 2003)}));
    EXPECT_EQ(Bsm_set_tag(2003, std::string(40, 't').c_str()), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_STREQ(Bsm_tag(2003), "renamed");
    EXPECT_EQ(Bsm_set_tag(2003, nullptr), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_BSM_BAD_ARG}));
    EXPECT_EQ(Bsm_set_tag(99999, "x"), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_BSM_NO_SITE}));

    // User-interface data: none is a void generic; a value round-trips.
    DVAL v{};
    EXPECT_EQ(Bsm_ui_info(ctx, 2003, &v), 1);
    EXPECT_EQ(dval_bt_of(&v), BT_GENERIC);
    EXPECT_EQ(dval_gbt_of(&v), BT_VOID);
    DVAL n{};
    dval_set(&n, BT_INTEGER, INIT, MTXID_BAD, 42);
    EXPECT_EQ(Bsm_set_ui_info(2003, &n), 1);
    EXPECT_EQ(take_events(), (std::vector<std::string>{ev_bs(17, 2003)}));
    dbbs_cache_invalidate(0);
    EXPECT_EQ(Bsm_ui_info(ctx, 2003, &v), 1);
    EXPECT_EQ(dval_bt_of(&v), BT_INTEGER);
    EXPECT_EQ(dval_int_of(&v), 42);
}

TEST_P(Bsm, CandidatesLabelsAndParts) {
    sql("update bsite set info = 'SUB/dir/root' where id = 2001");
    dbbs_cache_invalidate(0);
    char **parts = Bsm_descriptor_parts(ctx, 2001);
    ASSERT_NE(parts, nullptr);
    EXPECT_STREQ(parts[0], "SUB");
    EXPECT_STREQ(parts[1], "dir");
    EXPECT_STREQ(parts[2], "root");
    EXPECT_STREQ(parts[3], "");
    EXPECT_EQ(parts[4], nullptr);
    DVAL r{};
    // The version part is "*": the one root directory of any version.
    ASSERT_EQ(Bsm_candidates(ctx, 2001, &r), 1);
    int n = 0;
    int *got = dutl_array2ints(ctx, &r, &n);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::vector<int>(got, got + n), (std::vector<int>{(int)R}));
    ASSERT_EQ(Bsm_labels(ctx, 2001, &r), 1);
    char **labels = dutl_array2strs(ctx, &r, &n);
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(labels[2], "root");
    // Site 0: empty arrays.
    ASSERT_EQ(Bsm_dflt_candidates(ctx, 0, &r), 1);
    dutl_array2ints(ctx, &r, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Bsm_dflt_candidates(MTXID_BAD, 2001, &r), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_BSM_BAD_ARG}));
}

TEST_P(Bsm, TimesOfABinding) {
    DVAL t{};
    EXPECT_EQ(Bsm_get_bind_time(2003, P, &t), 1);
    EXPECT_EQ(dval_bt_of(&t), BT_TIME);
    EXPECT_EQ(dval_int_of(&t), kBindTime);
    EXPECT_EQ(Bsm_set_wa_time(2003, P, 1234), 1);
    EXPECT_EQ(Bsm_get_wa_time(2003, P, &t), 1);
    EXPECT_EQ(dval_int_of(&t), 1234);
    EXPECT_EQ(Bsm_set_sync_time(2003, P, 77), 1);
    EXPECT_EQ(Bsm_get_sync_time(2003, P, &t), 1);
    EXPECT_EQ(dval_int_of(&t), 77);
    // No binding: a failed read arrives as -1 and the answer is still 1.
    EXPECT_EQ(Bsm_get_wa_time(2011, P, &t), 1);
    EXPECT_EQ(dval_int_of(&t), -1);
    take_ids();
}

TEST_P(Bsm, CopiesAndDeletesForTheObjectVersionManager) {
    sql("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
        "cvtype, name, version, is_product, has_cvtype, has_model, has_super_type) values "
        "(1200, '93', 1, 1, 'alice', 0, 0, 'SUB', 'dir', 'd1', '2', 0, 401, 100, 0)");
    ASSERT_EQ(Bsm_copy_sites_quick(D1, 1200), 1);
    std::vector<entid> made = chain(1200);
    ASSERT_EQ(made.size(), 3u);
    std::vector<std::string> tags;
    for (entid s : made) tags.push_back(Bsm_tag((BSID)s));
    EXPECT_EQ(tags, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(take_events().size(), 3u);
    ASSERT_EQ(Bsm_delete_sites(1200), 1);
    EXPECT_TRUE(chain(1200).empty());
    EXPECT_EQ(take_events().size(), 3u);
    ASSERT_EQ(Bsm_copy_sites(D2, 1200), 1);
    tags.clear();
    for (entid s : chain(1200)) tags.push_back(Bsm_tag((BSID)s));
    EXPECT_EQ(tags, (std::vector<std::string>{"u", "v"}));
}

TEST_P(Bsm, CallerErrorsAreMessages) {
    EXPECT_EQ(Bsm_create(nullptr, R, 404, "SUB/a/b", 0), 0u);
    EXPECT_EQ(Bsm_create("t", BSM_ID_BAD, 404, "SUB/a/b", 0), 0u);
    EXPECT_EQ(Bsm_create("t", R, 404, "SUB/a/b", BSM_ID_BAD), 0u);
    EXPECT_EQ(Bsm_set_next(BSM_ID_BAD, 0), 0);
    EXPECT_EQ(Bsm_bind_child(2011, P, BSM_ID_BAD), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>(5, EMI_BSM_BAD_ARG)));
    EXPECT_EQ(Bsm_create("t", 0, 404, "SUB/a/b", 0), 0u);
    EXPECT_EQ(Bsm_create("t", R, 0, "SUB/a/b", 0), 0u);
    EXPECT_TRUE(take_ids().empty());
    EXPECT_FALSE(dbt_intransac());
}

ZEM_SQLC_BACKENDS(Bsm);

}  // namespace
