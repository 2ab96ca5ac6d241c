// Project structure queries and traversals on a three-level project, both
// backends: members, children, parents, root, bound and tagged sites, the
// per-child queries, the combined children query, the time columns of a
// project's rows, and the traversal slots.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dbad.h"
#include "dbbs.h"
#include "dbcv.h"
#include "dbcv_struct.h"
#include "dbschema.h"
#include "dbi_support.h"
#include "dbt.h"
#include "mtx.h"
#include "project_fixture.h"
#include "sqlc.h"

using namespace dbitest;

namespace {

// Runs the structure queries on a project built by ProjectTest and compares the lists they return
// with the known layout. In project P the root R holds D1, D2 and the sub-project SP; D1 holds F1
// and F2, D2 holds F3. Id lists end with 0 and text arrays with a null pointer, and results belong
// to a context such as ctx. The status name function is shared by the tests, so TearDown clears it
// before the base class cleans up.
class Struct : public ProjectTest {
protected:
    // Walks left open end when the fixture's context closes.
    void TearDown() override {
        dbcv_set_status_name(nullptr);
        ProjectTest::TearDown();
    }
};

TEST_P(Struct, IdListQueries) {
    // Gives F1 (1005) and F2 (1006) the super-type D1 (1003), which the sub-types case below
    // relies on.
    sql("update compver set has_super_type = 1003 where id in (1005, 1006)");
    struct C {
        const char *name;
        // Wraps calls with different arguments in one signature, so that a single loop can check
        // them.
        std::function<entid_list()> run;
        std::vector<entid> want;  // sorted
    };
    // A sub-project counts as a member of P, but its contents do not: SP is in the first list,
    // while SPR and SSP appear only under SP. P is not a member of itself. Unknown, zero and
    // all-ones ids give empty lists.
    const C cs[] = {
        {"members", [&] { return dbcv_asm_members(P, ctx); }, {R, D1, D2, F1, F2, F3, SP}},
        {"members of the sub-project", [&] { return dbcv_asm_members(SP, ctx); }, {SPR, SSP}},
        {"project members", [&] { return dbcv_asm_children(P, ctx); }, {SP}},
        {"projects holding a file", [&] { return dbcv_asm_parents(F1, ctx); }, {P}},
        {"projects holding a sub-project member", [&] { return dbcv_asm_parents(SSP, ctx); }, {SP}},
        {"children of the root", [&] { return dbcv_children(R, P, ctx); }, {D1, D2, SP}},
        {"children of a directory", [&] { return dbcv_children(D1, P, ctx); }, {F1, F2}},
        {"children of a file", [&] { return dbcv_children(F1, P, ctx); }, {}},
        {"parents of a file", [&] { return dbcv_parents(F3, P, ctx); }, {D2}},
        {"parents of the root", [&] { return dbcv_parents(R, P, ctx); }, {P}},
        {"bound sites", [&] { return dbcv_bound_bsites(F2, P, ctx); }, {2004}},
        {"sites as stored", [&] { return dbcv_bsites(D2, ctx); }, {2005, 2006}},
        {"tagged sites", [&] { return dbcv_tagged_bsites(D1, "y", ctx); }, {2004}},
        {"tag of another owner", [&] { return dbcv_tagged_bsites(D2, "y", ctx); }, {}},
        {"over-long tag matches nothing",
         [&] { return dbcv_tagged_bsites(D1, std::string(40, 'y').c_str(), ctx); },
         {}},
        {"sub-types", [&] { return dbcv_subtypes(D1, ctx); }, {F1, F2}},
        {"direct sub-projects only", [&] { return dbcv_query_subprojs(P); }, {SP}},
        {"sub-projects one level down", [&] { return dbcv_query_subprojs(SP); }, {SSP}},
        {"made-up project", [&] { return dbcv_asm_members(99999, ctx); }, {}},
        {"zero ids", [&] { return dbcv_children(0, 0, ctx); }, {}},
        {"all-ones ids", [&] { return dbcv_parents(UINT32_MAX, UINT32_MAX, ctx); }, {}},
    };
    for (const C &c : cs) {
        SCOPED_TRACE(c.name);
        entid_list l = c.run();
        // An empty result is still a list, holding just the closing 0, so callers can read its
        // first element without a null check.
        ASSERT_NE(l, nullptr);
        // Sorting removes the dependence on row order, but a duplicate id would still fail the
        // comparison.
        EXPECT_EQ(sorted(ids(l)), c.want);
    }
    // Along the chain, not as stored.
    EXPECT_EQ(ids(dbcv_ordered_bsites(D2, ctx)), (std::vector<entid>{2006, 2005}));
    EXPECT_TRUE(take_ids().empty());
}

// Covers the queries that return one value. A child, root or binding that is not found is 0, which
// is therefore not usable as an id, and none of the misses reports a message.
TEST_P(Struct, SingletonReads) {
    struct C {
        const char *name;
        std::function<long()> run;
        long want;
    };
    // Lookups depend on both keys. Site 2003 gives F1 in P but 0 in SP, and "f2" is found under D1
    // but not under D2. The site count of D1 is 3 although it has two children, because its
    // unbound site 2011 counts too.
    const C cs[] = {
        {"child at a site", [] { return (long)dbcv_fetch_bindings(P, 2003); }, F1},
        {"site of another project", [] { return (long)dbcv_fetch_bindings(SP, 2003); }, 0},
        {"made-up site", [] { return (long)dbcv_fetch_bindings(P, 99999); }, 0},
        {"binding of a site", [] { return (long)dbbs_binding(2005, P); }, F3},
        {"root", [] { return (long)dbcv_asm_root(P); }, R},
        {"no root row", [] { return (long)dbcv_asm_root(D1); }, 0},
        {"child by name", [] { return (long)dbcv_child_by_name(D1, P, "f2"); }, F2},
        {"name under another parent", [] { return (long)dbcv_child_by_name(D2, P, "f2"); }, 0},
        {"name is not case-folded", [] { return (long)dbcv_child_by_name(D1, P, "F2"); }, 0},
        {"nil name", [] { return (long)dbcv_child_by_name(D1, P, nullptr); }, 0},
        {"member", [] { return (long)dbcv_is_member(F3, P); }, 1},
        {"member of the sub-project only", [] { return (long)dbcv_is_member(SSP, P); }, 0},
        {"the project itself", [] { return (long)dbcv_is_member(P, P); }, 0},
        {"site count", [] { return (long)dbcv_bsite_cnt(D1); }, 3},
        {"site count of a made-up id", [] { return (long)dbcv_bsite_cnt(99999); }, 0},
    };
    for (const C &c : cs) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.want);
    }
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Struct, DanglingAndNullRows) {
    // A parent that no longer exists, a NULL parent and a NULL site.
    bind(P, 2100, 99999, F1);
    // Binds F3 (1007) under a NULL parent. NULL is read as -1 and not as 0, since a 0 would end
    // the list early.
    bind_raw("1001", "2101", "NULL", "1007", "1");
    // Binds F2 (1006) under D1 a second time, now with a NULL site, which also comes back as -1.
    bind_raw("1001", "NULL", "1003", "1006", "1");
    EXPECT_EQ(sorted(ids(dbcv_parents(F1, P, ctx))), (std::vector<entid>{D1, 99999}));
    EXPECT_EQ(sorted(ids(dbcv_parents(F3, P, ctx))), (std::vector<entid>{-1, D2}));
    EXPECT_EQ(sorted(ids(dbcv_bound_bsites(F2, P, ctx))), (std::vector<entid>{-1, 2004}));
    // F1, F2 and F3 now have two rows each in the project but are listed once. The made-up parent
    // 99999 does not become a member by being a parent.
    EXPECT_EQ(sorted(ids(dbcv_asm_members(P, ctx))), (std::vector<entid>{R, D1, D2, F1, F2, F3, SP}));
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Struct, OnlyTheParentsQueryRetriesALockedOpen) {
    // Five more OPENs after a locked one; the sixth failure gives up.
    sqlc_inject(SQLC_K_OPEN, 5, -243, -107);
    EXPECT_EQ(ids(dbcv_parents(F1, P, ctx)), (std::vector<entid>{D1}));
    EXPECT_TRUE(take_ids().empty());
    // Six failures cover the first OPEN and its five repeats, so the query gives up with a line on
    // standard error, a reported message and an empty list.
    sqlc_inject(SQLC_K_OPEN, 6, -243, -107);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ids(dbcv_parents(F1, P, ctx)), std::vector<entid>{});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dbcv_fetch_parents() exceeded 5 retry count"),
              std::string::npos);
    EXPECT_FALSE(take_ids().empty());
    // The children query reports the first one.
    sqlc_inject(SQLC_K_OPEN, 1, -243, -107);
    EXPECT_EQ(ids(dbcv_children(D1, P, ctx)), std::vector<entid>{});
    EXPECT_FALSE(take_ids().empty());
    sqlc_inject_clear();
    // The failure leaves nothing behind: the same query works once the injection is cleared.
    EXPECT_EQ(sorted(ids(dbcv_children(D1, P, ctx))), (std::vector<entid>{F1, F2}));
}

TEST_P(Struct, PerChildCountsAndBindTimes) {
    // Gives the row of D2 (1004) a time of its own, so that a query returning one common time for
    // the whole project would be noticed.
    sql("update bind set create_time = 42 where has_asm = 1001 and has_child = 1004");
    entid_list pairs = dbcv_children_bs_count_ary(P, R);
    std::set<std::pair<entid, entid>> got;
    // The array is flat: id, count, id, count, then 0. The step of two keeps the end test on the
    // ids, as in D1, 3, D2, 2, SP, 2, 0.
    for (entid_list p = pairs; *p != 0; p += 2) got.insert({p[0], p[1]});
    // SP's sites count too; a child without sites does not appear.
    EXPECT_EQ(got, (std::set<std::pair<entid, entid>>{{D1, 3}, {D2, 2}, {SP, 2}}));
    // The children of D1 are files without sites, so the closing 0 comes first.
    EXPECT_EQ(dbcv_children_bs_count_ary(P, D1)[0], 0);
    std::set<std::vector<std::string>> rows;
    // Three texts for each child: name, id and bind time. The null pointer that ends the array
    // stands where the next name would be, so the step must be three.
    for (char **a = dbcv_children_bindtime_ary(P, R); *a != nullptr; a += 3) rows.insert({a[0], a[1], a[2]});
    const std::string t = std::to_string(kBindTime);
    EXPECT_EQ(rows, (std::set<std::vector<std::string>>{
                        {"d1", "1003", t}, {"d2", "1004", "42"}, {"sp", "1008", t}}));
    EXPECT_EQ(dbcv_children_bindtime_ary(P, F1)[0], nullptr);
    EXPECT_TRUE(take_ids().empty());
}

// One child row of the combined query: its id, its site and its texts.
struct BbaRow {
    entid cv, site;
    std::vector<std::string> texts;
    // Orders by child id alone, so that the tests can index rows without relying on the order the
    // query returns.
    bool operator<(const BbaRow &o) const { return cv < o.cv; }
};

// Joins the three parallel results of the last combined query into rows sorted by child id. The
// site list starts with the unbound sites, so child i has its site at unbound + i. The texts lie
// in one flat array, text k of child i at i * nnames + k. For D1 with 13 names there are two
// children and three sites: child 0 uses site 1 and texts 0 to 12, child 1 uses site 2 and texts
// 13 to 25, and text 26 is the closing null.
std::vector<BbaRow> bba_rows(size_t nnames, size_t unbound) {
    std::vector<entid> cvs = ids(dbcv_bsites_bindings_attrs_getcvs());
    std::vector<entid> sites = ids(dbcv_bsites_bindings_attrs_getbsites());
    char **texts = dbcv_bsites_bindings_attrs_getattrs();
    EXPECT_EQ(sites.size(), cvs.size() + unbound);
    std::vector<BbaRow> rows;
    // The length check above does not stop the function, so the loop is also bounded by the site
    // list to keep a wrong result from being read past its end.
    for (size_t i = 0; i < cvs.size() && unbound + i < sites.size(); i++) {
        BbaRow r{cvs[i], sites[unbound + i], {}};
        for (size_t k = 0; k < nnames; k++) {
            EXPECT_NE(texts[i * nnames + k], nullptr);
            // Leaves before a std::string is built from a null pointer, which is undefined; the
            // expectation above has already failed the test.
            if (texts[i * nnames + k] == nullptr) return rows;
            r.texts.push_back(texts[i * nnames + k]);
        }
        rows.push_back(r);
    }
    // The closing null must come right after the last child's texts.
    EXPECT_EQ(texts[cvs.size() * nnames], nullptr);
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST_P(Struct, CombinedChildrenQuery) {
    // Makes F2 differ from F1 in two columns, so that values taken from the wrong row show up.
    sql("update compver set is_product = 1, modify_time = 7 where id = 1006");
    const char *names[] = {"name",
                           "release",
                           "status",
                           "is_asm",
                           "is_product",
                           "create_time",
                           "modify_time",
                           "owner",
                           "subsystem",
                           "cvtype",
                           "version",
                           "created_in_is_local_dbid",
                           "modifiable_in_is_local_dbid",
                           nullptr};
    // The number of names without the closing null pointer. It is the stride of the text array, so
    // it must change together with the list above.
    const size_t n = 13;
    // D1 has three sites, one of them unbound: that one comes first.
    ASSERT_EQ(dbcv_bsites_bindings_attrs(P, D1, names, ctx), 1);
    std::vector<entid> sites = ids(dbcv_bsites_bindings_attrs_getbsites());
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0], 2011);
    std::vector<BbaRow> rows = bba_rows(n, 1);
    ASSERT_EQ(rows.size(), 2u);
    // Status 93 is written as hexadecimal while no name function is set: 5 * 16 + 13 = 93, hence
    // 0x005D. The last two columns are -1, as this test sets up no keys. F1 shows "<void>" as its
    // release, F2 an empty text.
    const std::vector<std::string> f1 = {"f1",    "<void>", "0x005D", "0", "0",  "1600000000", "1600000001",
                                         "alice", "SUB",    "file",   "1", "-1", "-1"};
    const std::vector<std::string> f2 = {"f2",    "",    "0x005D", "0", "1",  "1600000000", "7",
                                         "alice", "SUB", "file",   "1", "-1", "-1"};
    EXPECT_EQ(rows[0].cv, F1);
    EXPECT_EQ(rows[0].site, 2003);
    EXPECT_EQ(rows[0].texts, f1);
    EXPECT_EQ(rows[1].cv, F2);
    EXPECT_EQ(rows[1].site, 2004);
    EXPECT_EQ(rows[1].texts, f2);

    // Parent 0: the project's top level; a release with a name; a project.
    const char *two[] = {"release", "is_asm", nullptr};
    ASSERT_EQ(dbcv_bsites_bindings_attrs(P, 0, two, ctx), 1);
    rows = bba_rows(2, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cv, R);
    EXPECT_EQ(rows[0].site, 2000);
    // D2 has two sites and one child, F3 at 2005, so one unbound site precedes the bound one.
    ASSERT_EQ(dbcv_bsites_bindings_attrs(P, D2, two, ctx), 1);
    rows = bba_rows(2, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].texts, (std::vector<std::string>{"rel-1", "0"}));
    ASSERT_EQ(dbcv_bsites_bindings_attrs(P, R, two, ctx), 1);
    rows = bba_rows(2, 0);
    // No unbound site under R: D1, D2 and SP fill its three sites. SP has the highest id of them
    // and sorts last, and it is the one with is_asm 1.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].texts, (std::vector<std::string>{"<void>", "1"}));  // SP

    // Status names come through the point once access control fills it.
    dbcv_set_status_name([](int code) { return code == 93 ? "released" : "?"; });
    const char *status[] = {"status", nullptr};
    ASSERT_EQ(dbcv_bsites_bindings_attrs(P, D2, status, ctx), 1);
    EXPECT_EQ(bba_rows(1, 1)[0].texts, (std::vector<std::string>{"released"}));
    dbcv_set_status_name(nullptr);
    // A status that is not a number comes out as 0xFFFFFFFF, the 32-bit pattern of -1. Status 0,
    // set on F1 in the next statement, gives an empty text instead of a hexadecimal one.
    sql("update compver set status = 'x9' where id = 1007");
    sql("update compver set status = '0' where id = 1005");
    ASSERT_EQ(dbcv_bsites_bindings_attrs(P, D2, status, ctx), 1);
    EXPECT_EQ(bba_rows(1, 1)[0].texts, (std::vector<std::string>{"0xFFFFFFFF"}));
    ASSERT_EQ(dbcv_bsites_bindings_attrs(P, D1, status, ctx), 1);
    // Index 0 is F1, which has the lower id of the two children.
    EXPECT_EQ(bba_rows(1, 1)[0].texts, (std::vector<std::string>{""}));
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Struct, CombinedQueryLocalDataBaseKeys) {
    dbcv_set_schema(&dbu_schema_point);
    // Each row ties a key to an attribute name and a data base name. The objects below refer to
    // these keys, idr_key_1 for created_in and idr_key_3 for modifiable_in.
    sql("insert into idrkeys (idr_key, attr_name, attr_value) values (11, 'created_in', 'here')");
    sql("insert into idrkeys (idr_key, attr_name, attr_value) values (12, 'created_in', 'there')");
    sql("insert into idrkeys (idr_key, attr_name, attr_value) values (13, 'modifiable_in', 'here')");
    // F1 made here and modifiable there, F2 made there and modifiable here, F3 without keys.
    sql("update compver set idr_key_1 = 11, idr_key_3 = 99 where id = 1005");
    sql("update compver set idr_key_1 = 12, idr_key_3 = 13 where id = 1006");
    const char *names[] = {"created_in_is_local_dbid", "modifiable_in_is_local_dbid", nullptr};
    struct C {
        const char *local;
        std::vector<std::string> f1, f2;
    };
    // With "here" as the local name, key 11 matches for F1 and key 13 for F2, while key 12 says
    // "there" and gives 0. With "nowhere" no key matches.
    const C cs[] = {
        {"here", {"1", "0"}, {"0", "1"}}, {"nowhere", {"0", "0"}, {"0", "0"}},  // no row: 0 for both
    };
    for (const C &c : cs) {
        SCOPED_TRACE(c.local);
        // The local name may change between queries; the next query must already use the new one.
        dbcv_set_local_dbid(c.local);
        ASSERT_EQ(dbcv_bsites_bindings_attrs(P, D1, names, ctx), 1);
        std::vector<BbaRow> rows = bba_rows(2, 1);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].texts, c.f1);
        EXPECT_EQ(rows[1].texts, c.f2);
        ASSERT_EQ(dbcv_bsites_bindings_attrs(P, D2, names, ctx), 1);
        // F3 reads -1 in both rounds, so the value does not depend on the local name.
        EXPECT_EQ(bba_rows(2, 1)[0].texts, (std::vector<std::string>{"-1", "-1"}));  // NULL keys
    }
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Struct, CombinedQueryRefusals) {
    const char *ok[] = {"name", nullptr};
    // Leaves a valid result with two children behind, which the refused call below must not
    // disturb.
    ASSERT_EQ(dbcv_bsites_bindings_attrs(P, D1, ok, ctx), 1);
    // An unknown name: 0 before the cursor opens, without a message; the
    // previous result stays.
    sqlc_inject(SQLC_K_OPEN, 1, -746, 0);
    const char *bad[] = {"name", "colour", nullptr};
    EXPECT_EQ(dbcv_bsites_bindings_attrs(P, D1, bad, ctx), 0);
    EXPECT_TRUE(take_ids().empty());
    // The probe was not used up, so it has to be removed before it hits a later query.
    sqlc_inject_clear();
    // Two children are still there, from the query before the refused one.
    EXPECT_EQ(ids(dbcv_bsites_bindings_attrs_getcvs()).size(), 2u);
    // More than twenty names are refused with a message.
    std::vector<const char *> many(21, "name");
    many.push_back(nullptr);
    EXPECT_EQ(dbcv_bsites_bindings_attrs(P, D1, many.data(), ctx), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{14808}));
    // Shortens the list to exactly twenty names, the largest number accepted. The names are equal,
    // so repeats are allowed.
    many[20] = nullptr;
    EXPECT_EQ(dbcv_bsites_bindings_attrs(P, D1, many.data(), ctx), 1);
    // A failed statement: 0 with the report, empty getters.
    sqlc_inject(SQLC_K_OPEN, 1, -746, 0);
    EXPECT_EQ(dbcv_bsites_bindings_attrs(P, D1, ok, ctx), 0);
    EXPECT_FALSE(take_ids().empty());
    // Unlike a refused name, a failed statement drops the earlier result. The getter still returns
    // a readable list with just its 0.
    EXPECT_EQ(dbcv_bsites_bindings_attrs_getcvs()[0], 0);
    // A result whose context has closed is not handed out.
    MTXID c = MTX_OPEN();
    ASSERT_EQ(dbcv_bsites_bindings_attrs(P, D1, ok, c), 1);
    EXPECT_EQ(ids(dbcv_bsites_bindings_attrs_getcvs()).size(), 2u);
    mtx_close(c);
    // After the close the three getters return empty arrays instead of the old pointers, whose
    // contents belonged to the closed context.
    EXPECT_EQ(dbcv_bsites_bindings_attrs_getcvs()[0], 0);
    EXPECT_EQ(dbcv_bsites_bindings_attrs_getbsites()[0], 0);
    EXPECT_EQ(dbcv_bsites_bindings_attrs_getattrs()[0], nullptr);
    // A made-up project: no rows.
    ASSERT_EQ(dbcv_bsites_bindings_attrs(99999, 0, ok, ctx), 1);
    EXPECT_EQ(dbcv_bsites_bindings_attrs_getcvs()[0], 0);
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Struct, ProjectTimes) {
    // Counts the bind rows that meet a condition, reading the table directly so that the setters
    // are not checked through their own layer.
    auto count = [](const char *where) {
        // Starts at -1, so that a select that fails cannot pass for a count of 0.
        int32_t n = -1;
        sqlc_out o = sqlc_oint(&n);
        std::string text = std::string("select count(*) from bind where ") + where;
        // The statement name is used again with another text on the second call, so the earlier
        // one is released first.
        sqlc_free("times_count");
        sqlc_prepare("times_count", text.c_str());
        sqlc_select1("times_count", nullptr, 0, &o, 1);
        return n;
    };
    EXPECT_EQ(dbcv_set_sync_time(P, 77), 0);  // no transaction
    EXPECT_EQ(take_ids(), (std::vector<int>{14532}));
    begin();
    ASSERT_EQ(dbcv_set_sync_time(P, 77), 1);
    ASSERT_EQ(dbcv_set_wa_time(P, 88), 1);
    ASSERT_EQ(dbcv_set_sync_time(99999, 5), 1);  // no rows: nothing changes
    commit();
    // Seven rows, one for each member of P: the root, D1, D2, SP and the three files. Both times
    // must be on the same rows.
    EXPECT_EQ(count("has_asm = 1001 and sync_time = 77 and wa_time = 88"), 7);
    // Counts over the whole table. Seven again means that no row of another project was touched
    // and that the call for 99999 wrote nothing.
    EXPECT_EQ(count("sync_time = 77 or wa_time = 88 or sync_time = 5"), 7);
    EXPECT_TRUE(take_ids().empty());
}

// Follows walk ids through their life: a walk is started, stepped until it returns 0 or ended by
// hand, and its id is invalid from then on. The asterisk matches any value in its position.
TEST_P(Struct, TraversalSlots) {
    char sub[] = "SUB", any[] = "*", file[] = "file";
    // Three files: each id once, then 0 once, then the id is stale.
    int t = dbcv_traverse_start(sub, file, any, any, ctx);
    ASSERT_GE(t, 0);
    std::vector<entid> seen;
    for (CVID v; (v = dbcv_traverse_next(t)) != 0;) seen.push_back((entid)v);
    EXPECT_EQ(sorted(seen), (std::vector<entid>{F1, F2, F3}));
    EXPECT_TRUE(take_ids().empty());
    // The step that returned 0 already ended the walk and freed its slot, so one more step is an
    // error and not a second quiet 0.
    EXPECT_EQ(dbcv_traverse_next(t), 0u);
    EXPECT_EQ(take_ids(), (std::vector<int>{14600}));
    // The slot is used again under another id.
    int t2 = dbcv_traverse_start(sub, file, any, any, ctx);
    ASSERT_GE(t2, 0);
    EXPECT_NE(t2, t);
    // The remainder of an id gives its slot, and the rest tells successive uses of that slot
    // apart. With twenty slots, 3 and 23 would share slot 3, yet an old 3 could not step or end
    // the walk with id 23.
    EXPECT_EQ(t2 % DBCV_TRAVERSALS, t % DBCV_TRAVERSALS);
    EXPECT_EQ(dbcv_traverse_next(t), 0u);
    EXPECT_EQ(dbcv_traverse_end(t), 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{14600, 14600}));
    EXPECT_EQ(dbcv_traverse_end(t2), 1);
    // Ids that stand for no open walk. Negative ones matter because the C++ remainder keeps the
    // sign: -1 % 20 is -1, which is no slot. One message comes from the step and one from the end.
    for (int bad : {-1, 20, 19, 12345, INT32_MIN}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(dbcv_traverse_next(bad), 0u);
        EXPECT_EQ(dbcv_traverse_end(bad), 0);
        EXPECT_EQ(take_ids(), (std::vector<int>{14600, 14600}));
    }
    // Twenty at once; the twenty-first is refused.
    MTXID req = MTX_OPEN();
    std::vector<int> open;
    for (int k = 0; k < DBCV_TRAVERSALS; k++) {
        int id = dbcv_traverse_start(sub, any, any, any, req);
        ASSERT_GE(id, 0) << k;
        open.push_back(id);
    }
    // Started under ctx although the twenty walks belong to req, so the limit holds across
    // contexts.
    EXPECT_EQ(dbcv_traverse_start(sub, any, any, any, ctx), -1);
    EXPECT_EQ(take_ids(), (std::vector<int>{14609}));
    EXPECT_EQ(dbcv_traverse_active(), DBCV_TRAVERSALS);
    // The refused start must not have harmed the walks already open.
    EXPECT_NE(dbcv_traverse_next(open[3]), 0u);
    // Closing their context ends them all and frees the slots.
    mtx_close(req);
    EXPECT_EQ(dbcv_traverse_active(), 0);
    EXPECT_EQ(dbcv_traverse_next(open[3]), 0u);
    EXPECT_EQ(take_ids(), (std::vector<int>{14600}));
    int again = dbcv_traverse_start(sub, any, any, any, ctx);
    EXPECT_GE(again, 0);
    EXPECT_EQ(dbcv_traverse_end(again), 1);
    // No match: the first step ends the walk.
    char none[] = "nothing";
    // Starting succeeds even when nothing matches, so callers learn of an empty result from the
    // first step.
    int empty = dbcv_traverse_start(none, any, any, any, ctx);
    ASSERT_GE(empty, 0);
    EXPECT_EQ(dbcv_traverse_next(empty), 0u);
    // The step that found nothing also freed the slot; no call to end the walk is needed.
    EXPECT_EQ(dbcv_traverse_active(), 0);
    EXPECT_TRUE(take_ids().empty());
}

// n object versions of subsystem MANY with ids 20000 and up, in one statement.
void many_files(int n) {
    std::string text =
        "insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
        "cvtype, "
        "name, version, is_product, has_cvtype, has_model, has_super_type) with recursive s(i) as (select 0 "
        "union all select i + 1 from s where i < " +
        std::to_string(n - 1) +
        ") select 20000 + i, '93', 1, 1, 'bob', 0, 0, 'MANY', 'file', 'n' || i, '1', 0, 403, 100, 0 from s";
    ASSERT_EQ(sqlc_exec_immediate(text.c_str()), 0) << sqlc_ca.errtext;
}

TEST_P(Struct, TraversalOverManyIds) {
    const int n = 100000;
    many_files(n);
    char sub[] = "MANY", any[] = "*";
    MTXID req = MTX_OPEN();
    int t = dbcv_traverse_start(sub, any, any, any, req);
    ASSERT_GE(t, 0);
    // One flag for each expected id. In range, no repeats and a count of n together prove that no
    // id was missed.
    std::vector<char> hit(n, 0);
    int count = 0;
    for (CVID v; (v = dbcv_traverse_next(t)) != 0; count++) {
        // These two checks must stop the test on failure, because the id is used as an index into
        // hit right after them.
        ASSERT_GE(v, 20000u);
        ASSERT_LT(v, 20000u + n);
        ASSERT_EQ(hit[v - 20000], 0) << v;
        hit[v - 20000] = 1;
    }
    EXPECT_EQ(count, n);
    // A second walk left open ends with its request's context.
    int t2 = dbcv_traverse_start(sub, any, any, any, req);
    ASSERT_GE(t2, 0);
    EXPECT_NE(dbcv_traverse_next(t2), 0u);
    // Just the second walk is active: the first ran to its end and gave its slot back.
    EXPECT_EQ(dbcv_traverse_active(), 1);
    mtx_close(req);
    EXPECT_EQ(dbcv_traverse_active(), 0);
    EXPECT_TRUE(take_ids().empty());
}

// TEST_P bodies run only through an instantiation like this one, which supplies the backends.
ZEM_SQLC_BACKENDS(Struct);

}  // namespace
