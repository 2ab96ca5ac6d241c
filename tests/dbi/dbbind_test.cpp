// Bindings on a three-level project, both backends: the single-row
// writers, the project's list and the list below one parent, the subtree
// collection with its consistency check, the times of a binding, and
// binding sites found by descriptor patterns.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dbad.h"
#include "dbbs.h"
#include "dbcv_struct.h"
#include "dbi_support.h"
#include "dbt.h"
#include "mtx.h"
#include "project_fixture.h"
#include "sqlc.h"

using namespace dbitest;

namespace {

using Rec = std::tuple<int32_t, int32_t, int32_t, int32_t>;  // parent, child, site, time

std::vector<Rec> recs(const bindinfo *b) {
    std::vector<Rec> v;
    for (; b != nullptr && b->parent != 0; b++) v.emplace_back(b->parent, b->child, b->bsid, b->create_time);
    return v;
}

std::set<Rec> rec_set(const bindinfo *b) {
    std::vector<Rec> v = recs(b);
    return std::set<Rec>(v.begin(), v.end());
}

class Bind : public ProjectTest {
protected:
    long count(const std::string &where) {
        int32_t n = -1;
        sqlc_out o = sqlc_oint(&n);
        std::string text = "select count(*) from bind where " + where;
        sqlc_free("bind_count");
        sqlc_prepare("bind_count", text.c_str());
        sqlc_select1("bind_count", nullptr, 0, &o, 1);
        return n;
    }
};

TEST_P(Bind, WritersAndTimes) {
    int32_t before = (int32_t)time(nullptr);
    begin();
    ASSERT_EQ(dbbs_bind(2011, P, D1, F3), 1);
    commit();
    int32_t after = (int32_t)time(nullptr);
    EXPECT_EQ(dbbs_binding(2011, P), F3);
    EXPECT_EQ(dbcv_fetch_bindings(P, 2011), F3);
    EXPECT_EQ(dbbs_get_sync_time(2011, P), 0);
    EXPECT_EQ(dbbs_get_wa_time(2011, P), 0);
    int32_t t = dbbs_get_bind_time(2011, P);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_TRUE(take_ids().empty());

    // The three setters need no transaction; a row that is not there is no failure.
    EXPECT_EQ(dbbs_set_sync_time(2011, P, 11), 1);
    EXPECT_EQ(dbbs_set_wa_time(2011, P, 12), 1);
    EXPECT_EQ(dbbs_set_bind_time(2011, P, 13), 1);
    EXPECT_EQ(dbbs_set_sync_time(99999, P, 14), 1);
    EXPECT_EQ(dbbs_get_sync_time(2011, P), 11);
    EXPECT_EQ(dbbs_get_wa_time(2011, P), 12);
    EXPECT_EQ(dbbs_get_bind_time(2011, P), 13);
    EXPECT_TRUE(take_ids().empty());

    // A new child restarts the bind time and clears the sync time.
    begin();
    ASSERT_EQ(dbbs_update_binding_child(P, 2011, F2), 1);
    commit();
    EXPECT_EQ(dbbs_binding(2011, P), F2);
    EXPECT_GE(dbbs_get_bind_time(2011, P), before);
    EXPECT_EQ(dbbs_get_sync_time(2011, P), 0);
    EXPECT_EQ(dbbs_get_wa_time(2011, P), 12);
    // Moved to another site and parent, keeping the given time.
    begin();
    ASSERT_EQ(dbbs_update_binding_parent(P, 2011, D2, 2006, 555), 1);
    commit();
    EXPECT_EQ(dbbs_binding(2011, P), 0u);
    EXPECT_EQ(dbbs_binding(2006, P), F2);
    EXPECT_EQ(dbbs_get_bind_time(2006, P), 555);
    EXPECT_EQ(count("has_asm = 1001 and has_bound_bs = 2006 and has_parent = 1004"), 1);
    begin();
    ASSERT_EQ(dbbs_unbind(2006, P), 1);
    ASSERT_EQ(dbbs_unbind(2006, P), 1);  // nothing left to delete
    commit();
    EXPECT_EQ(dbbs_binding(2006, P), 0u);
    EXPECT_TRUE(take_ids().empty());

    // Writers outside a transaction fail with a message and write nothing.
    long rows = count("1 = 1");
    const std::function<int()> outside[] = {
        [] { return dbbs_bind(2011, P, D1, F3); },
        [] { return dbbs_unbind(2003, P); },
        [] { return dbbs_update_binding_child(P, 2003, F3); },
        [] { return dbbs_update_binding_parent(P, 2003, D2, 2006, 1); },
        [] {
            bindinfo one[2] = {{D1, F3, 2011, 1}, {0, 0, 0, 0}};
            return dbbs_put_bindings(P, one);
        },
    };
    for (const auto &w : outside) {
        EXPECT_EQ(w(), 0);
        EXPECT_EQ(take_ids(), (std::vector<int>{14532}));
    }
    EXPECT_EQ(count("1 = 1"), rows);
    EXPECT_EQ(dbbs_binding(2003, P), F1);
}

TEST_P(Bind, MissingAndNullTimes) {
    bind_raw("1001", "2011", "1003", "1007", "NULL");
    sql("update bind set sync_time = NULL where has_bound_bs = 2003");
    sql("update bind set wa_time = NULL where has_bound_bs = 2004");
    struct C {
        const char *name;
        std::function<int32_t()> run;
        int32_t want;
        std::vector<int> msgs;
    };
    const C cs[] = {
        {"bind time of an unbound site", [] { return dbbs_get_bind_time(2006, P); }, 0, {}},
        {"bind time NULL", [] { return dbbs_get_bind_time(2011, P); }, 0, {}},
        {"sync time of an unbound site", [] { return dbbs_get_sync_time(2006, P); }, -1, {14803}},
        {"wa time of an unbound site", [] { return dbbs_get_wa_time(2006, P); }, -1, {14803}},
        {"sync time NULL", [] { return dbbs_get_sync_time(2003, P); }, -1, {14805}},
        {"wa time NULL", [] { return dbbs_get_wa_time(2004, P); }, -1, {14804}},
        {"wa time beside a NULL sync time", [] { return dbbs_get_wa_time(2003, P); }, 0, {}},
        {"site of another project", [] { return dbbs_get_sync_time(2008, P); }, -1, {14803}},
        {"zero ids", [] { return dbbs_get_sync_time(0, 0); }, -1, {14803}},
    };
    for (const C &c : cs) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.want);
        EXPECT_EQ(take_ids(), c.msgs);
    }
}

TEST_P(Bind, ProjectListsSortedAndGrowing) {
    // Parents 30, 10, 20 in that order of insertion.
    const CVID q = 1500;
    bind(q, 3001, 30, 301);
    bind(q, 3002, 10, 101);
    bind(q, 3003, 20, 201);
    bind(q, 3004, 10, 102);
    bindinfo *b = dbbs_bindings(q, 1);
    ASSERT_NE(b, nullptr);
    std::vector<Rec> v = recs(b);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(std::get<0>(v[0]), 10);
    EXPECT_EQ(std::get<0>(v[1]), 10);
    EXPECT_EQ(std::get<0>(v[2]), 20);
    EXPECT_EQ(std::get<0>(v[3]), 30);
    EXPECT_EQ(b[4].parent, 0);
    EXPECT_EQ(rec_set(dbbs_bindings(q, 0)), (std::set<Rec>{{30, 301, 3001, kBindTime},
                                                           {10, 101, 3002, kBindTime},
                                                           {20, 201, 3003, kBindTime},
                                                           {10, 102, 3004, kBindTime}}));
    // Past the first 100 records the buffer grows; every row is there.
    const CVID big = 1600;
    for (int i = 0; i < 160; i++) bind(big, 5000 + i, 1 + i % 7, 7000 + i);
    std::vector<Rec> all = recs(dbbs_bindings(big, 1));
    ASSERT_EQ(all.size(), 160u);
    std::set<int32_t> children;
    for (size_t i = 0; i < all.size(); i++) {
        children.insert(std::get<1>(all[i]));
        if (i > 0) {
            EXPECT_LE(std::get<0>(all[i - 1]), std::get<0>(all[i]));
        }
    }
    EXPECT_EQ(children.size(), 160u);
    // NULL columns read as -1 and never end the list early.
    bind_raw("1500", "3005", "NULL", "NULL", "NULL");
    v = recs(dbbs_bindings(q, 1));
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], (Rec{-1, -1, 3005, -1}));
    EXPECT_EQ(recs(dbbs_fetch_cv_bindings(ctx, q, 301)), (std::vector<Rec>{{30, 301, 3001, kBindTime}}));
    // A made-up project: just the terminator.
    b = dbbs_bindings(99999, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0].parent, 0);
    // Below one parent, new in the context.
    EXPECT_EQ(rec_set(dbbs_cv_bindings(ctx, P, D1)),
              (std::set<Rec>{{D1, F1, 2003, kBindTime}, {D1, F2, 2004, kBindTime}}));
    EXPECT_EQ(recs(dbbs_cv_bindings(ctx, P, F1)), std::vector<Rec>{});
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Bind, SubtreeCollection) {
    // The root member: the project's whole list.
    EXPECT_EQ(recs(dbbs_fetch_cv_bindings(ctx, P, R)), recs(dbbs_bindings(P, 0)));
    // Member D with children E (a directory with child F) and G: E, G, F,
    // then the row binding D.
    const CVID q = 1700, root = 1701, d = 1702, e = 1703, g = 1704, f = 1705;
    bind(q, 3100, q, root);
    bind(q, 3101, root, d);
    bind(q, 3102, d, e);
    bind(q, 3103, d, g);
    bind(q, 3104, e, f);
    const std::vector<Rec> want = {{d, e, 3102, kBindTime},
                                   {d, g, 3103, kBindTime},
                                   {e, f, 3104, kBindTime},
                                   {root, d, 3101, kBindTime}};
    EXPECT_EQ(recs(dbbs_fetch_cv_bindings(ctx, q, d)), want);
    // The list is emptied by each collection.
    EXPECT_EQ(recs(dbbs_fetch_cv_bindings(ctx, q, d)), want);
    EXPECT_EQ(recs(dbbs_fetch_cv_bindings(ctx, q, f)), (std::vector<Rec>{{e, f, 3104, kBindTime}}));
    // In the seeded project: a directory and its files.
    EXPECT_EQ(rec_set(dbbs_fetch_cv_bindings(ctx, P, D2)),
              (std::set<Rec>{{D2, F3, 2005, kBindTime}, {R, D2, 2002, kBindTime}}));
    // A member bound twice in the project (dangling parent kept as stored).
    bind(q, 3105, 99999, g);
    EXPECT_EQ(rec_set(dbbs_fetch_cv_bindings(ctx, q, g)),
              (std::set<Rec>{{d, g, 3103, kBindTime}, {99999, g, 3105, kBindTime}}));
    EXPECT_TRUE(take_ids().empty());

    // Rows that loop (a child of its own child) are collected once each.
    const CVID l = 1800;
    bind(l, 3200, 1801, 1802);
    bind(l, 3201, 1802, 1801);
    EXPECT_EQ(rec_set(dbbs_fetch_cv_bindings(ctx, l, 1801)),
              (std::set<Rec>{{1801, 1802, 3200, kBindTime}, {1802, 1801, 3201, kBindTime}}));
    EXPECT_TRUE(take_ids().empty());

    // One site with two different children: 14800 and nil.
    bind(q, 3104, e, 1706);
    EXPECT_EQ(dbbs_fetch_cv_bindings(ctx, q, d), nullptr);
    EXPECT_EQ(take_ids(), (std::vector<int>{14800}));
    // A failed statement during the walk: nil with the report.
    sqlc_inject(SQLC_K_OPEN, 1, -746, 0);
    EXPECT_EQ(dbbs_fetch_cv_bindings(ctx, P, D1), nullptr);
    EXPECT_FALSE(take_ids().empty());
    sqlc_inject_clear();
    // A collection outliving its context is not reused.
    MTXID c = MTX_OPEN();
    ASSERT_NE(dbbs_fetch_bindings_chd(c, P, D1), nullptr);
    mtx_close(c);
    entid_list kids = dbbs_fetch_bindings_chd(ctx, P, D2);
    EXPECT_EQ(ids(kids), (std::vector<entid>{F3}));
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Bind, PutBindings) {
    const bindinfo none[1] = {{0, 0, 0, 0}};
    begin();
    EXPECT_EQ(dbbs_put_bindings(1900, none), 1);
    const bindinfo three[4] = {
        {1901, 1902, 3300, 5}, {1902, 1903, 3301, 6}, {1902, 1904, 3302, 7}, {0, 0, 0, 0}};
    ASSERT_EQ(dbbs_put_bindings(1900, three), 1);
    commit();
    EXPECT_EQ(rec_set(dbbs_bindings(1900, 0)),
              (std::set<Rec>{{1901, 1902, 3300, 5}, {1902, 1903, 3301, 6}, {1902, 1904, 3302, 7}}));
    EXPECT_EQ(count("has_asm = 1900 and sync_time = 0 and wa_time = 0"), 3);
    // A failed insert: 0 with the report; the cancel leaves nothing.
    begin();
    sqlc_inject(SQLC_K_EXECUTE, 1, -746, 0);
    EXPECT_EQ(dbbs_put_bindings(1910, three), 0);
    EXPECT_FALSE(take_ids().empty());
    sqlc_inject_clear();
    ASSERT_EQ(dbt_cancel(level), 1);
    EXPECT_EQ(count("has_asm = 1910"), 0);
}

TEST_P(Bind, SitesByDescriptorPattern) {
    struct C {
        const char *name;
        std::function<entid_list()> run;
        std::vector<entid> want;  // sorted
    };
    const C cs[] = {
        // "*" matches "/" too: the cvtype list's site of attype matches as well.
        {"type as second part",
         [] { return dbbs_bsites_by_cvtype("attype"); },
         {211, 212, 213, 214, 215, 216, 217, 218, 232}},
        {"all three parts", [&] { return dbbs_identify_patn("IDS", "attype", "boolean/1", ctx); }, {211}},
        {"the pattern is anchored", [&] { return dbbs_identify_patn("IDS", "attype", "boolean", ctx); }, {}},
        {"nil and empty parts", [&] { return dbbs_identify_patn(nullptr, "bstype", "", ctx); }, {221, 233}},
        {"? and [...]",
         [&] { return dbbs_identify_patn("I?S", "[ab]ttype", "*t*", ctx); },
         {212, 213, 214, 215, 216, 217, 218}},
        {"escaped star", [&] { return dbbs_query_bsites(ctx, "IDS/cvtype/\\*"); }, {}},
        {"plain pattern", [&] { return dbbs_query_bsites(ctx, "SUB/file/root/1"); }, {2000, 2008}},
        {"no match", [&] { return dbbs_query_bsites(ctx, "nothing"); }, {}},
        {"nil pattern", [&] { return dbbs_query_bsites(ctx, nullptr); }, {}},
        {"very long pattern",
         [&] { return dbbs_query_bsites(ctx, ("*" + std::string(5000, 'x')).c_str()); },
         {}},
    };
    for (const C &c : cs) {
        SCOPED_TRACE(c.name);
        entid_list l = c.run();
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(sorted(ids(l)), c.want);
        EXPECT_TRUE(take_ids().empty());
    }
    // The rows found are in the cache.
    bsinfo *rec = dbbs_cache_lookup(211, 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->info, "IDS/attype/boolean/1");
    EXPECT_EQ(rec->owner, 102u);
    // Over-long patterns are refused, not cut: 221 characters pass.
    std::string third(221 - 4, 'x');
    EXPECT_NE(dbbs_identify_patn("a", "b", third.c_str(), ctx), nullptr);
    EXPECT_TRUE(take_ids().empty());
    third += "x";
    entid_list l = dbbs_identify_patn("a", "b", third.c_str(), ctx);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l[0], 0);
    EXPECT_EQ(take_ids(), (std::vector<int>{14807}));
    // A site with bad data stops the list after the rows before it.
    sql("insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (2990, 'bad', "
        "'BAD/x/1', NULL, 404, -2)");
    sql("insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (2991, NULL, "
        "'BAD/y/1', 1003, 404, -2)");
    std::vector<entid> got = ids(dbbs_query_bsites(ctx, "BAD/*"));
    EXPECT_LE(got.size(), 1u);
    std::vector<int> msgs = take_ids();
    EXPECT_EQ(msgs, (std::vector<int>{14801}));
    EXPECT_EQ(ids(dbbs_query_bsites(ctx, "BAD/y/*")), (std::vector<entid>{2991}));
    EXPECT_STREQ(dbbs_cache_lookup(2991, 0)->tag, "");  // a NULL tag reads as ""
    EXPECT_TRUE(take_ids().empty());
}

ZEM_SQLC_BACKENDS(Bind);

}  // namespace
