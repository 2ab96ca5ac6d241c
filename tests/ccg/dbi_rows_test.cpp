// The dbi rows over a seeded repository on both backends: a table of query
// cases per row, transactions through the rows, the permanent-cache list
// round trip and forged lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ccalls.h"
#include "ccg.h"
#include "support/ccall_call.h"
#include "dbat.h"
#include "dbcv.h"
#include "dbi/dbcv_support.h"
#include "dbre.h"
#include "dbs.h"
#include "dbt.h"
#include "emi_ids.h"
#include "sqlc.h"

using ccgtest::Call;
using dbitest::take_ids;

namespace {

// Calls the dbi rows by name, as a script would, on a seeded repository and compares each result
// as text together with the message ids it left behind. DbiRows swaps the installed row table and
// attribute cache in for one test and puts the old table back afterwards. PermCache builds on it
// with helpers that fill, read, empty and reload the permanent cache parts. Rows that write need a
// transaction, so the tests open one first, either directly or through the rows themselves.
// Messages are drained with take_ids after the calls that leave them, or they would be charged to
// a later check.
class DbiRows : public dbitest::CvRepoTest {
protected:
    const CCALL_ROW *const *saved = nullptr;
    void SetUp() override {
        dbitest::CvRepoTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be tested here before anything is installed on top of it.
        if (HasFatalFailure()) return;
        saved = ccalls_get_master_table();
        ccg_install();
        // The reset comes before the init so that attributes cached by an earlier test in the same
        // process cannot answer for this one.
        dbat_cache_test_reset();
        ASSERT_EQ(dbat_cache_init(), 1);
    }
    void TearDown() override {
        // The row table is process-wide; tests that run later must find the one that was there
        // before ccg_install.
        ccalls_set_master_table(saved);
        dbat_cache_test_reset();
        dbitest::CvRepoTest::TearDown();
    }
    // Runs a row that must be carried out and answers its result as text.
    std::string run(Call &c, const char *row) {
        // The 1 says only that the row was carried out. A row that refuses its request still gives
        // 1 here and shows the refusal in its result, for example "0".
        EXPECT_EQ(c.run(row), 1) << row;
        return c.shown();
    }
};

// One call and its whole outcome: args pushes the arguments in order, want is the result as text
// with list items joined by "|", and msgs holds the exact message ids, so an empty msgs also
// demands silence.
struct QueryCase {
    const char *row;
    std::function<void(Call &)> args;
    std::string want;
    std::vector<int> msgs;
};

TEST_P(DbiRows, QueryTable) {
    const std::string platform = pg() ? "postgresql" : "sqlite";
    // Order matters in one place: the three bindings_attrs_get rows take no arguments and answer
    // from the bindings_attrs_query case that runs just before them. Keep those four together when
    // adding cases.
    const QueryCase cases[] = {
        {"dbi:Dbi_platform", [](Call &) {}, platform, {}},
        {"dbi:Dbi_db_perm_cache_state", [](Call &) {}, "2", {}},
        {"dbi:Dbi_valid_cv_partname", [](Call &c) { c.s("name").s("root"); }, "1", {}},
        {"dbi:Dbi_valid_cv_partname_quiet", [](Call &c) { c.s("version").s("1"); }, "1", {}},
        {"dbi:Dbi_valid_cv_partname_quiet", [](Call &c) { c.s("name").s(""); }, "0", {}},
        {"dbi:Dbi_valid_attr_name", [](Call &c) { c.s("role_definitions"); }, "1", {}},
        {"dbi:Dbi_valid_attr_name", [](Call &c) { c.s(""); }, "0", {EMI_DB_NAME_EMPTY}},
        {"dbi:Dbi_get_uniq_versions", [](Call &c) { c.s("IDS").s("model").s("root").s("").s(""); }, "1", {}},
        {"dbi:Dbi_get_uniq_versions", [](Call &c) { c.s("IDS").s("model").s("nosuch").s("").s(""); }, "", {}},
        {"dbi:Dbi_get_max_instance", [](Call &c) { c.s("model").s("root").s(""); }, "0", {}},
        {"dbi:Dbi_get_release_id", [](Call &c) { c.s("no such release"); }, "-1", {}},
        {"dbi:Dbi_get_max_idrkeys", [](Call &) {}, "8", {}},
        {"dbi:Dbi_get_idr_key_name", [](Call &c) { c.i(99); }, "", {}},
        {"dbi:Dbi_cache_cvs",
         [](Call &c) {
             c.ia({1, 2, 100});
         },
         "1",
         {}},
        {"dbi:Dbi_query_relationships", [](Call &c) { c.i(0).i(0).s(""); }, "", {}},
        {"dbi:Dbi_child_by_name", [](Call &c) { c.i(100).i(101).s("root"); }, "0", {}},
        {"dbi:Dbi_child_by_name", [](Call &c) { c.i(101).i(100).s("cvtypes"); }, "104", {}},
        {"dbi:Dbi_get_project_member_info",
         [](Call &c) { c.i(100).s("%n").sa({}).sa({}).sa({}); },
         "100|source|||IDS|model|root|1",
         {}},
        {"dbi:Dbi_get_project_member_info_bs",
         [](Call &c) {
             // The last path template starts with "../", so the member would land outside "/c";
             // the row answers an empty list and one message rather than a path.
             c.i(100).s("/c").sa({"source"}).sa({}).sa({"typelist:source", "../%cv_name"});
         },
         "",
         {EMI_BSM_MEMBER_PATH_OUTSIDE}},
        {"dbi:Dbi_get_project_cachefile_info", [](Call &c) { c.i(100); }, "", {}},
        {"dbi:Dbi_query_cvs",
         [](Call &c) { c.s("select id from compver where cvtype = 'model' and name = 'root'"); },
         "100",
         {}},
        {"dbi:Dbi_query_cvs", [](Call &c) { c.s("no query"); }, "", {}},
        {"dbi:Dbi_query_subprojs", [](Call &c) { c.i(100); }, "4", {}},
        {"dbi:Dbi_bsites_by_cvtype", [](Call &c) { c.s("typelist"); }, "200|201|202|203|235", {}},
        {"dbi:Dbi_children_bs_count_ary", [](Call &c) { c.i(100).i(100); }, "101|3", {}},
        {"dbi:Dbi_children_bindtime_ary", [](Call &c) { c.i(100).i(100); }, "root|101|946684800", {}},
        {"dbi:Dbi_bsites_bindings_attrs_query", [](Call &c) { c.i(100).i(100).sa({}); }, "1", {}},
        {"dbi:Dbi_bsites_bindings_attrs_getcvs", [](Call &) {}, "101", {}},
        {"dbi:Dbi_bsites_bindings_attrs_getbsites", [](Call &) {}, "200", {}},
        {"dbi:Dbi_bsites_bindings_attrs_getattrs", [](Call &) {}, "", {}},
        {"dbi:Dbi_pts_browse_query",
         [](Call &c) { c.s("select id from compver where cvtype = 'typelist'").s("typelist").s("nosuch"); },
         "",
         {}},
        {"dbi:Dbi_get_idr_key", [](Call &c) { c.s("created_in").s("nowhere"); }, "0", {}},
        {"dbi:Dbi_set_local_dbid", [](Call &c) { c.s("nowhere"); }, "0", {}},
        // A writer outside a transaction is refused.
        {"dbi:Dbi_set_db_perm_cache_state", [](Call &c) { c.i(3); }, "0", {EMI_DB_TXN_NEEDED}},
    };
    // Each case gets its own Call, so arguments do not pile up, and its messages are taken at once
    // so that they count against the right row.
    for (const QueryCase &q : cases) {
        Call c;
        q.args(c);
        EXPECT_EQ(run(c, q.row), q.want) << q.row;
        EXPECT_EQ(take_ids(), q.msgs) << q.row;
    }
    // Distinct names and versions of projects.
    int level = dbt_start();
    // Two versions of one project name give the next checks something to fold: the name must come
    // back once, the versions twice.
    for (const char *v : {"1", "2"}) {
        // The arrays are built anew on each round because dbcv_create is handed writable char
        // buffers rather than literals.
        char sub[] = "S", type[] = "project", name[] = "proj", ver[8];
        snprintf(ver, sizeof ver, "%s", v);
        ASSERT_NE(dbcv_create(sub, type, name, ver, "alice", "10", 1000, 0, 0, 0, 402, 100, nullptr), 0u);
    }
    ASSERT_EQ(dbt_commit(level), 1);
    Call p;
    EXPECT_EQ(run(p.s("").s(""), "dbi:Dbi_get_uniq_projnames"), "proj");
    Call mine;
    // Both projects were created with "alice", so asking for "bob" finds none, while the empty
    // filter above finds "proj".
    EXPECT_EQ(run(mine.s("bob").s(""), "dbi:Dbi_get_uniq_projnames"), "");
    Call v;
    // The comma expression runs the row first, for its check, and then takes the strings from the
    // same Call.
    std::vector<std::string> versions =
        (run(v.s("S").s("project").s("proj").s("").s(""), "dbi:Dbi_get_uniq_versions"), v.list());
    // Comparing as sets leaves the order of the versions open.
    EXPECT_EQ(std::set<std::string>(versions.begin(), versions.end()), (std::set<std::string>{"1", "2"}));
    EXPECT_TRUE(take_ids().empty());
}

// Script queries are one read-only statement over the repository tables:
// anything else is refused and changes nothing.
TEST_P(DbiRows, HostileQueriesAreRefusedAndChangeNothing) {
    const std::string all = "select id from compver";
    Call before;
    const std::string ids = run(before.s(all.c_str()), "dbi:Dbi_query_cvs");
    // With an empty baseline the comparisons below would hold even if the table had been wiped, so
    // the test stops here.
    ASSERT_NE(ids, "");
    const char *hostile[] = {
        "select id from compver; delete from compver",
        "select id from compver where id in (select 1); drop table compver",
        "select id from sqlite_master",
        "select oid as id from pg_authid",
    };
    for (const char *h : hostile) {
        Call c;
        EXPECT_EQ(run(c.s(h), "dbi:Dbi_query_cvs"), "") << h;
        // The messages are thrown away: the test fixes that these queries give nothing, not which
        // id reports it.
        take_ids();
    }
    // Only the text after "from " is used: a leading delete reads, never deletes.
    Call del;
    EXPECT_EQ(run(del.s("delete from compver"), "dbi:Dbi_query_cvs"), ids);
    Call after;
    EXPECT_EQ(run(after.s(all.c_str()), "dbi:Dbi_query_cvs"), ids);
}

// Each relation comes back as three strings, the two object ids and the name, so two relations
// make six items. Zero ids and an empty name match everything; a first id of 101 leaves only the
// second relation.
TEST_P(DbiRows, RelationshipsListEveryRowWithZeroAndEmpty) {
    int level = dbt_start();
    ASSERT_EQ(dbre_relate(100, "uses", 110), 1);
    ASSERT_EQ(dbre_relate(101, "uses", 102), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    Call all;
    EXPECT_EQ(run(all.i(0).i(0).s(""), "dbi:Dbi_query_relationships"), "100|110|uses|101|102|uses");
    Call one;
    EXPECT_EQ(run(one.i(101).i(0).s(""), "dbi:Dbi_query_relationships"), "101|102|uses");
}

// A transaction through the rows: a write then a cancel stores nothing, a
// commit stores it, and a handle that is no longer open is refused.
TEST_P(DbiRows, StartWriteCancelStoresNothing) {
    Call start;
    std::string h = run(start, "dbi:Dbi_start_tx");
    // The handle must be 1 because the calls below pass that number literally.
    ASSERT_EQ(h, "1");
    Call set;
    // The same write is refused outside a transaction in QueryTable; here the open one lets it
    // through.
    EXPECT_EQ(run(set.i(3), "dbi:Dbi_set_db_perm_cache_state"), "1");
    Call cancel;
    EXPECT_EQ(run(cancel.i(1), "dbi:Dbi_cancel_tx"), "1");
    Call state;
    // The state is the seeded 2 again, so the 3 written above went away with the cancel.
    EXPECT_EQ(run(state, "dbi:Dbi_db_perm_cache_state"), "2");
    Call stale;
    EXPECT_EQ(run(stale.i(1), "dbi:Dbi_commit_tx"), "0");
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_TXN_BAD_LEVEL});

    Call start2, set2, commit, state2;
    // The cancelled level is free again: the next transaction gets handle 1 too.
    ASSERT_EQ(run(start2, "dbi:Dbi_start_tx"), "1");
    EXPECT_EQ(run(set2.i(3), "dbi:Dbi_set_db_perm_cache_state"), "1");
    EXPECT_EQ(run(commit.i(1), "dbi:Dbi_commit_tx"), "1");
    EXPECT_EQ(run(state2, "dbi:Dbi_db_perm_cache_state"), "3");
    EXPECT_TRUE(take_ids().empty());
}

class PermCache : public DbiRows {
protected:
    // Fills both caches' permanent parts from the seed.
    void fill() {
        Call mode;
        ASSERT_EQ(run(mode.i(1), "dbi:Dbi_set_perm_cache_mode"), "void");
        Call cache;
        ASSERT_EQ(run(cache.ia({1, 4, 100, 110}), "dbi:Dbi_cache_cvs"), "1");
        // This lookup brings in the single attribute that later accounts for the three strings in
        // front of the marker.
        ASSERT_NE(dbat_cache_lookup_name(110, "role_definitions", 1), nullptr);
        Call off;
        ASSERT_EQ(run(off.i(0), "dbi:Dbi_set_perm_cache_mode"), "void");
    }
    // Calls the row directly instead of through run, because the result type and the separate
    // strings are needed, not the joined text.
    std::vector<std::string> get() {
        Call g;
        EXPECT_EQ(g.run("dbi:Dbi_get_perm_cache"), 1);
        EXPECT_EQ(g.res.type, CCT_STRARRAY);
        return g.list();
    }
    // A fresh engine's caches.
    void fresh() {
        dbcv_cache_test_reset();
        dbat_cache_test_reset();
        ASSERT_EQ(dbcv_cache_init(), 1);
        ASSERT_EQ(dbat_cache_init(), 1);
    }
    // Returns the row's own answer, 1 for a list that was loaded and 0 for one that was refused;
    // the inner check covers only that the row ran.
    int set(const std::vector<std::string> &list) {
        Call s;
        EXPECT_EQ(s.sa(list).run("dbi:Dbi_set_perm_cache"), 1);
        return (int)s.res.value;
    }
};

TEST_P(PermCache, EmptyPartsGiveTheMarkerAlone) {
    EXPECT_EQ(get(), std::vector<std::string>{"=== END OF AT CACHE ==="});
}

TEST_P(PermCache, GetThenSetOnAFreshEngineGivesTheSameCache) {
    fill();
    std::vector<std::string> first = get();
    // Three strings per attribute, the marker, seven per object version.
    ASSERT_EQ(first.size(), 3u + 1 + 7 * 4);
    EXPECT_EQ(first[3], "=== END OF AT CACHE ===");
    fresh();
    // Proves the caches really are empty, so that the equal list below can come only from set.
    EXPECT_EQ(get().size(), 1u);
    EXPECT_EQ(set(first), 1);
    EXPECT_EQ(get(), first);
    EXPECT_TRUE(take_ids().empty());
    // A second call's list replaces the first one's; the first copy stays.
    std::vector<std::string> again = get();
    EXPECT_EQ(again, first);
}

TEST_P(PermCache, ForgedListsChangeNeitherCache) {
    fill();
    const std::vector<std::string> good = get();
    // Indexes 0 to 2 are the attribute part; the object versions start at 4, after the marker at
    // 3.
    const std::vector<std::string> at(good.begin(), good.begin() + 3);
    const std::vector<std::string> cv(good.begin() + 4, good.end());
    fresh();
    // The good list is loaded first so that a forged one has something to damage.
    ASSERT_EQ(set(good), 1);
    std::vector<std::string> bad_cv = at;
    bad_cv.push_back("=== END OF AT CACHE ===");
    // Leaves 27 strings where a multiple of seven is needed; the attribute part before the marker
    // stays whole.
    bad_cv.insert(bad_cv.end(), cv.begin(), cv.end() - 1);  // one string short
    std::vector<std::string> bad_at = {"300", "x"};         // two of three
    bad_at.push_back("=== END OF AT CACHE ===");
    bad_at.insert(bad_at.end(), cv.begin(), cv.end());
    struct {
        const char *what;
        std::vector<std::string> list;
        // Zero means that some message is required but its id is left open.
        int msg;
    } forged[] = {
        {"no marker", at, EMI_DBI_CACHE_NO_MARKER},
        {"short object-version part", bad_cv, 0},
        {"short attribute part", bad_at, 0},
    };
    for (auto &f : forged) {
        EXPECT_EQ(set(f.list), 0) << f.what;
        std::vector<int> ids = take_ids();
        EXPECT_FALSE(ids.empty()) << f.what;
        if (f.msg) {
            EXPECT_EQ(ids, std::vector<int>{f.msg}) << f.what;
        }
        // The short object-version list begins with a sound attribute part, so unchanged caches
        // also show that a list is not half loaded.
        EXPECT_EQ(get(), good) << f.what << ": the caches changed";
    }
    // A list that begins with the marker loads an empty attribute part.
    std::vector<std::string> cv_only = {"=== END OF AT CACHE ==="};
    cv_only.insert(cv_only.end(), cv.begin(), cv.end());
    EXPECT_EQ(set(cv_only), 1);
    // The attribute loaded by the good list is gone, so a load replaces both parts and does not
    // merge into them.
    EXPECT_EQ(get(), cv_only);
}

ZEM_SQLC_BACKENDS(DbiRows);
// Tests of a derived fixture are not covered by the line for its base, so each fixture needs its
// own.
ZEM_SQLC_BACKENDS(PermCache);

}  // namespace
