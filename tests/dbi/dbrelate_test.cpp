// Relations and the version history on a seeded repository, both backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbad.h"
#include "dbi_support.h"
#include "dbre.h"
#include "dbt.h"
#include "mtx.h"
#include "sqlc.h"
#include "dbrepo_fixture.h"

using dbitest::take_ids;
using dbitest::take_messages;

namespace {

// Checks that relations between versions are stored, queried, walked and removed as the dbre calls
// promise. Writes go through dbre between begin() and commit(), while history() and the long chain
// insert successor rows by SQL, so a test can build shapes such as cycles and ids without a
// version. Lists that come back live in the fixture's memory context and are copied into vectors
// before they are compared. begin() expects level 1, so each one needs its commit() before the
// next; a transaction still open at a test's end is cancelled by the base TearDown.
class Relate : public dbitest::DbRepoTest {
protected:
    // The hook is cleared first, so that no test's callback stays installed for the next test.
    void TearDown() override {
        dbre_set_touch(nullptr);
        dbitest::DbRepoTest::TearDown();
    }
    // The list ends at the first id 0, so 0 can never be an element, and the pointer itself must
    // not be null.
    static std::vector<entid> ids(entid_list l) {
        std::vector<entid> v;
        for (; *l; l++) v.push_back(*l);
        return v;
    }
    static std::vector<entid> sorted(std::vector<entid> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // Successor rows written directly: pairs of (predecessor, successor).
    static void history(const std::vector<std::pair<int, int>> &rows) {
        // Each call replaces the whole table, relations of other names included. A failed ASSERT
        // leaves only this helper, and the calling test goes on.
        ASSERT_EQ(sqlc_exec_immediate("delete from relate"), 0);
        for (auto [a, b] : rows) {
            sqlc_param in[2] = {sqlc_pint(a), sqlc_pint(b)};
            ASSERT_EQ(
                sqlc_exec_immediate(
                    "insert into relate (name, from_cv, to_cv, create_time) values ('successor', ?, ?, 1)",
                    in, 2),
                0);
        }
    }
    // Counts the rows of all relation names. The count starts at -1, so a select that delivers
    // nothing can't pass for an empty table.
    static long rows() {
        int32_t n = -1;
        sqlc_out o = sqlc_oint(&n);
        sqlc_free("rel_count");
        sqlc_prepare("rel_count", "select count(*) from relate");
        sqlc_select1("rel_count", nullptr, 0, &o, 1);
        return n;
    }
};

TEST_P(Relate, CreateExistsRemove) {
    begin();
    ASSERT_EQ(dbre_relate(101, "uses", 110), 1);
    commit();
    EXPECT_EQ(dbre_relate_exists(101, "uses", 110), 1);
    EXPECT_EQ(dbre_relate_exists(110, "uses", 101), 0);
    int32_t t = 0;
    ASSERT_EQ(dbre_relation_create_time(101, "uses", 110, &t), 1);
    begin();
    // A fixed time makes an overwrite visible: had relating again stored the current time, the
    // later check for 12345 would fail.
    ASSERT_EQ(dbre_set_relation_create_time(101, "uses", 110, 12345), 1);
    // Relating again: 1, no second row, the old create time.
    long before = rows();
    EXPECT_EQ(dbre_relate(101, "uses", 110), 1);
    EXPECT_EQ(dbre_relate_create(101, "uses", 110), 1);
    EXPECT_EQ(rows(), before);
    ASSERT_EQ(dbre_relation_create_time(101, "uses", 110, &t), 1);
    EXPECT_EQ(t, 12345);
    // Removing a relation that doesn't exist also returns 1.
    EXPECT_EQ(dbre_unrelate(101, "nothing", 110), 1);
    EXPECT_EQ(dbre_unrelate(101, "uses", 110), 1);
    commit();
    EXPECT_EQ(dbre_relate_exists(101, "uses", 110), 0);
    EXPECT_EQ(dbre_relation_create_time(101, "uses", 110, &t), 0);
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Relate, InvalidArgumentsGiveZeroSilently) {
    begin();
    struct C {
        CVID s;
        const char *n;
        CVID t;
    };
    const C cs[] = {{0, "x", 110}, {101, "x", UINT32_MAX}, {101, "", 110}, {UINT32_MAX, "x", 110}};
    for (const C &c : cs) {
        EXPECT_EQ(dbre_relate_create(c.s, c.n, c.t), 0);
        EXPECT_EQ(dbre_relate(c.s, c.n, c.t), 0);
        EXPECT_EQ(dbre_relate_exists(c.s, c.n, c.t), 0);
        int32_t t;
        EXPECT_EQ(dbre_relation_create_time(c.s, c.n, c.t, &t), 0);
    }
    EXPECT_TRUE(take_ids().empty());
    EXPECT_EQ(rows(), 0);
    // Ends the transaction, so that the next call is a write outside one.
    commit();
    // Writers need a transaction; a name too long for its column is refused.
    EXPECT_EQ(dbre_relate_create(101, "x", 110), 0);
    EXPECT_EQ(take_ids().size(), 1u);
    begin();
    // One name of 33 characters. The stack was emptied by take_ids() just before, so a message
    // found now comes from this call.
    EXPECT_EQ(dbre_relate_create(101, std::string(33, 'n').c_str(), 110), 0);
    EXPECT_FALSE(take_ids().empty());
}

TEST_P(Relate, Closures) {
    struct C {
        const char *name;
        std::vector<std::pair<int, int>> rows;
        int start;
        std::vector<entid> succ, pred;  // closures from start, start first
    };
    // In the diamond 4 is reached through both 2 and 3 but is expected once. In the cycle 1, 2, 1
    // the walk must stop at the id it has already seen.
    const C cs[] = {
        {"no successors", {}, 1, {1}, {1}},
        {"diamond", {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, 1, {1, 2, 3, 4}, {1}},
        {"diamond from below", {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, 4, {4}, {4, 2, 3, 1}},
        {"cycle", {{1, 2}, {2, 1}}, 1, {1, 2}, {1, 2}},
        {"dangling ids", {{1, 99999}}, 1, {1, 99999}, {1}},
    };
    for (const C &c : cs) {
        SCOPED_TRACE(c.name);
        history(c.rows);
        std::vector<entid> s = ids(dbre_all_successors(c.start, ctx));
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s[0], c.start);
        // Only the start has a fixed place; the order of the rest is left open, hence the sorting.
        EXPECT_EQ(sorted(s), sorted(c.succ));
        std::vector<entid> p = ids(dbre_all_predecessors(c.start, ctx));
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p[0], c.start);
        EXPECT_EQ(sorted(p), sorted(c.pred));
    }
    history({{1, 2}, {1, 3}, {2, 4}, {3, 4}});
    EXPECT_EQ(sorted(ids(dbre_successors(1, ctx))), (std::vector<entid>{2, 3}));
    EXPECT_EQ(sorted(ids(dbre_predecessors(4, ctx))), (std::vector<entid>{2, 3}));
    EXPECT_EQ(dbre_is_predecessor_of(1, 4, ctx), 1);
    EXPECT_EQ(dbre_is_predecessor_of(4, 1, ctx), 0);
    EXPECT_EQ(dbre_is_predecessor_of(1, 1, ctx), 0);
    EXPECT_EQ(dbre_is_predecessor_of(0, 1, ctx), 0);
    history({{1, 2}, {2, 1}});
    // A version counts as its own predecessor only when a cycle leads back to it: 1 to 2 to 1
    // here, but not in the diamond above.
    EXPECT_EQ(dbre_is_predecessor_of(1, 1, ctx), 1);
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Relate, LongChainHasNoDepthProblem) {
    const int n = 10000;
    ASSERT_EQ(sqlc_begin(), 0);
    sqlc_prepare("chain_ins",
                 "insert into relate (name, from_cv, to_cv, create_time) values ('successor', ?, ?, 1)");
    // Writes 9999 rows, 20001 to 20002 up to 29999 to 30000, which link 10000 ids.
    for (int i = 1; i < n; i++) {
        sqlc_param in[2] = {sqlc_pint(20000 + i), sqlc_pint(20001 + i)};
        ASSERT_EQ(sqlc_execute("chain_ins", in, 2), 0);
    }
    ASSERT_EQ(sqlc_commit(), 0);
    std::vector<entid> s = ids(dbre_all_successors(20001, ctx));
    ASSERT_EQ(s.size(), (size_t)n);
    // A chain allows just one order, so this result is compared unsorted.
    for (int i = 0; i < n; i++) ASSERT_EQ(s[(size_t)i], 20001 + i);
    EXPECT_EQ(ids(dbre_all_predecessors(20000 + n, ctx)).size(), (size_t)n);
    EXPECT_EQ(dbre_is_predecessor_of(20001, 20000 + n, ctx), 1);
}

TEST_P(Relate, NamesQueryAndRemoveAll) {
    begin();
    // The successor comes first in these calls: this stores the row from 101 to 110, and the next
    // one the row from 110 to 5.
    ASSERT_EQ(dbre_add_pred(110, 101), 1);
    ASSERT_EQ(dbre_add_pred_nochk(5, 110), 1);
    ASSERT_EQ(dbre_relate(110, "uses", 4), 1);
    ASSERT_EQ(dbre_relate(4, "uses", 5), 1);
    commit();
    std::vector<std::string> names;
    for (char **p = dbre_relationships(110, ctx); *p; p++) names.push_back(*p);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"successor", "uses"}));
    EXPECT_EQ(dbre_relationships(3, ctx)[0], nullptr);
    struct Q {
        CVID s, t;
        const char *n;
        std::vector<std::string> want;  // sorted triples flattened
    };
    // An id of 0 and a name that is empty or null match everything, so the first query returns all
    // four relations.
    const Q qs[] = {
        {0,
         0,
         "",
         {"101", "110", "successor", "110", "4", "uses", "110", "5", "successor", "4", "5", "uses"}},
        {0, 5, "successor", {"110", "5", "successor"}},
        {110, 0, nullptr, {"110", "4", "uses", "110", "5", "successor"}},
        {110, 4, "uses", {"110", "4", "uses"}},
        {0, 5, "successor", {"110", "5", "successor"}},
        {3, 0, "", {}},
    };
    // The query must also work without a valid memory context.
    for (MTXID c : {ctx, MTXID_BAD}) {
        for (const Q &q : qs) {
            char **l = dbre_query_relationships(q.s, q.t, q.n, c);
            ASSERT_NE(l, nullptr);
            std::vector<std::vector<std::string>> triples;
            // The list is flat, three strings to a relation, and a null in the first place of a
            // triple ends it.
            for (; l[0]; l += 3) triples.push_back({l[0], l[1], l[2]});
            std::sort(triples.begin(), triples.end());
            std::vector<std::string> flat;
            for (auto &t : triples) flat.insert(flat.end(), t.begin(), t.end());
            EXPECT_EQ(flat, q.want);
        }
    }
    // Static because a lambda passed as a plain function pointer can't capture a local variable.
    static CVID touched = 0;
    dbre_set_touch([](CVID cv) {
        touched = cv;
        return 1;
    });
    begin();
    ASSERT_EQ(dbre_delete_pred(5, 110), 1);
    EXPECT_EQ(dbre_relate_exists(110, "successor", 5), 0);
    ASSERT_EQ(dbre_unrelate_all(110), 1);
    EXPECT_EQ(touched, 110u);
    commit();
    // Of the four rows, 110 to 5 went with dbre_delete_pred, and 101 to 110 and 110 to 4 with
    // dbre_unrelate_all, which clears both directions; 4 to 5 remains.
    EXPECT_EQ(rows(), 1);
    // A hook that returns 0 makes the removal fail, without a message of its own.
    dbre_set_touch([](CVID) { return 0; });
    begin();
    EXPECT_EQ(dbre_unrelate_all(4), 0);
    EXPECT_TRUE(take_ids().empty());
}

ZEM_SQLC_BACKENDS(Relate);

}  // namespace
