// Binding sites on a seeded repository, both backends: chain order through
// creates, moves and deletes, the ring cache, the column writers, broken
// chains written directly into the table, and two engines on one owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dbad.h"
#include "dbbs.h"
#include "dbi_support.h"
#include "dbt.h"
#include "mtx.h"
#include "plat/String.h"
#include "sqlc.h"
#include "dbrepo_fixture.h"

using dbitest::take_ids;
using dbitest::take_messages;

namespace {

// The SQL strings in the tests spell this id as the literal 110, so a change here must be made in
// those strings too.
constexpr CVID kOwner = 110;  // the administration object of the seed
constexpr CVID kOther = 4;    // a seed object without binding sites
// The rows inserted directly use the literal 3 for has_bstype, and it has to stay equal to this
// value.
constexpr CVID kType = 3;

// Gives each test an empty site cache and the same chain bound. Both outlive a single test, so
// what one test leaves behind would otherwise change the results of the next.
class Bsite : public dbitest::DbRepoTest {
protected:
    void SetUp() override {
        dbitest::DbRepoTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lines below would run on a repository that was never set up.
        if (HasFatalFailure()) return;
        dbbs_cache_invalidate(0);
        // One test lowers the bound to 3 and then 4 without putting it back, so the bound is set
        // here before every test.
        dbbs_set_chain_bound(256);
    }
    void TearDown() override {
        dbbs_cache_invalidate(0);
        // ColumnWriters switches to lower case. Resetting here also covers a test that a fatal
        // assertion ended early.
        Str_SetCaseMode(STR_CASE_KEEP);
        dbitest::DbRepoTest::TearDown();
    }
    // Copies the zero-terminated list into a vector. The last argument 1 asks for chain order,
    // while 0 gives the rows as stored. A refused chain comes back as an empty vector as well, so
    // a test for broken chains must also look at the messages.
    std::vector<entid> chain(CVID owner = kOwner) {
        std::vector<entid> v;
        for (entid_list l = dbbs_fetch_cv_bsites(owner, ctx, 1); *l != 0; l++) v.push_back(*l);
        return v;
    }
    // The fatal assertion returns only from this helper. The calling test goes on after a failed
    // statement, with the failure recorded.
    static void sql(const std::string &text) { ASSERT_EQ(sqlc_exec_immediate(text.c_str()), 0) << text; }
};

// One step of a chain case: 'c' create before site #arg (-1 = at the end),
// 'm' move #a before #arg (-1 = the end, -2 = before itself), 'd' delete #a.
struct Step {
    char op;
    // Site numbers index a vector of eight entries, so a case can use 1 to 7. For a delete, arg is
    // ignored.
    int a, arg;
};
struct ChainCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<int> want;  // site numbers in chain order
};

// Replays each case in one transaction and then checks the chain from both ends. For example,
// creating 1, 2, 3 and then 4 before 2 gives 1, 4, 2, 3. Moving 3 before 1 gives 3, 1, 4, 2, and
// moving 1 before itself puts it last: 3, 4, 2, 1.
TEST_P(Bsite, ChainOrderThroughEdits) {
    const ChainCase cases[] = {
        {"three at the end", {{'c', 1, -1}, {'c', 2, -1}, {'c', 3, -1}}, {1, 2, 3}},
        {"one before the second", {{'c', 1, -1}, {'c', 2, -1}, {'c', 3, -1}, {'c', 4, 2}}, {1, 4, 2, 3}},
        {"last moved to the head",
         {{'c', 1, -1}, {'c', 2, -1}, {'c', 3, -1}, {'c', 4, 2}, {'m', 3, 1}},
         {3, 1, 4, 2}},
        {"head moved to the end by itself",
         {{'c', 1, -1}, {'c', 2, -1}, {'c', 3, -1}, {'c', 4, 2}, {'m', 3, 1}, {'m', 1, -2}},
         {3, 4, 2, 1}},
        {"head moved to the end by 0", {{'c', 1, -1}, {'c', 2, -1}, {'c', 3, -1}, {'m', 1, -1}}, {2, 3, 1}},
        {"middle deleted", {{'c', 1, -1}, {'c', 2, -1}, {'c', 3, -1}, {'d', 2, 0}}, {1, 3}},
        {"head deleted", {{'c', 1, -1}, {'c', 2, -1}, {'c', 3, -1}, {'d', 1, 0}}, {2, 3}},
        {"last deleted", {{'c', 1, -1}, {'c', 2, -1}, {'c', 3, -1}, {'d', 3, 0}}, {1, 2}},
        {"only site deleted", {{'c', 1, -1}, {'d', 1, 0}}, {}},
        {"before the head", {{'c', 1, -1}, {'c', 2, 1}, {'c', 3, 2}}, {3, 2, 1}},
    };
    for (const ChainCase &c : cases) {
        SCOPED_TRACE(c.name);
        sql("delete from bsite");
        // The rows were deleted with plain SQL, which the cache does not notice, so it must be
        // emptied before the next case.
        dbbs_cache_invalidate(0);
        std::vector<BSID> s(8, 0);
        begin();
        for (const Step &st : c.steps) {
            if (st.op == 'c') {
                s[st.a] = dbbs_create(kOwner, kType, ("t" + std::to_string(st.a)).c_str(),
                                      st.arg < 0 ? 0 : s[st.arg]);
                ASSERT_NE(s[st.a], 0u);
            } else if (st.op == 'm') {
                // Zero as the target means the end of the chain. Passing the site's own id has the
                // same effect, and the -2 steps test exactly that.
                BSID before = st.arg == -1 ? 0 : st.arg == -2 ? s[st.a] : s[st.arg];
                ASSERT_EQ(dbbs_move(s[st.a], before), 1);
            } else {
                ASSERT_EQ(dbbs_delete(s[st.a]), 1);
            }
        }
        commit();
        // The ids are known only once the sites are created, so the expected site numbers are
        // translated to ids here.
        std::vector<entid> want;
        for (int n : c.want) want.push_back((entid)s[n]);
        EXPECT_EQ(chain(), want);
        if (!want.empty()) {
            EXPECT_EQ(dbbs_last(kOwner), (BSID)want.back());
            // The two directions mark their ends differently: the previous site of the head is 0,
            // while the next site of the last one is negative.
            EXPECT_EQ(dbbs_prev((BSID)want.front()), 0u);
            EXPECT_LT(dbbs_next((BSID)want.back()), 0);
            for (size_t i = 1; i < want.size(); i++) {
                EXPECT_EQ(dbbs_prev((BSID)want[i]), (BSID)want[i - 1]);
                EXPECT_EQ(dbbs_next((BSID)want[i - 1]), want[i]);
            }
        } else {
            EXPECT_EQ(dbbs_last(kOwner), 0u);
        }
        EXPECT_TRUE(take_ids().empty());
    }
}

// Both b and c are created before a, so the chain grows from a to b, a and then to b, c, a. The
// stored rows are sorted before the comparison because only their set matters.
TEST_P(Bsite, StoredOrderAndChainOrderDiffer) {
    begin();
    BSID a = dbbs_create(kOwner, kType, "a", 0);
    BSID b = dbbs_create(kOwner, kType, "b", a);
    BSID c = dbbs_create(kOwner, kType, "c", a);
    commit();
    EXPECT_EQ(chain(), (std::vector<entid>{(entid)b, (entid)c, (entid)a}));
    entid_list stored = dbbs_fetch_cv_bsites(kOwner, ctx, 0);
    std::vector<entid> got;
    for (entid_list l = stored; *l; l++) got.push_back(*l);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<entid>{(entid)a, (entid)b, (entid)c}));
    bsdescr *d = dbbs_bsites(ctx, kOwner);
    ASSERT_NE(d, nullptr);
    int n = 0;
    // The descriptor array ends at an entry whose bsid is 0. An owner without sites still gets an
    // array, holding just that end entry.
    for (; d[n].bsid != 0; n++) EXPECT_EQ(d[n].type, kType);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(dbbs_bsites(ctx, kOther)[0].bsid, 0u);
}

// Appending b rewrites the successor of a while a sits in the cache. If only the row were updated,
// dbbs_next would keep answering from the slot that a is still the last site.
TEST_P(Bsite, CachedFormerLastSiteFollowsAppend) {
    begin();
    BSID a = dbbs_create(kOwner, kType, "a", 0);
    commit();
    ASSERT_EQ(dbbs_type(a), kType);  // reads the row into the cache
    // With 0 as second argument the lookup only searches the cache; with 1 it also reads the row
    // on a miss.
    ASSERT_NE(dbbs_cache_lookup(a, 0), nullptr);
    EXPECT_LT(dbbs_next(a), 0);
    begin();
    BSID b = dbbs_create(kOwner, kType, "b", 0);
    commit();
    EXPECT_EQ(dbbs_next(a), (int32_t)b);
}

TEST_P(Bsite, InsertOfMissingSiteAtTheEnd) {
    begin();
    EXPECT_EQ(dbbs_insert(987654, 0, kOwner), 0);
    auto m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, 14802);
    EXPECT_NE(m[0].text.find("'987654'"), std::string::npos) << m[0].text;
}

// No transaction is begun here, so each writer must refuse and leave one message, which makes two
// in total.
TEST_P(Bsite, WritersNeedTransaction) {
    EXPECT_EQ(dbbs_create(kOwner, kType, "x", 0), 0u);
    EXPECT_EQ(dbbs_set_tag(1, "x"), 0);
    EXPECT_EQ(take_ids().size(), 2u);
}

// A has_next_bs of NULL must read as a negative successor, just like the -2 in other rows. The
// inserts give no info value, and it reads as an empty string, not as a null pointer.
TEST_P(Bsite, NullNextIsTheEnd) {
    sql("insert into bsite (id, tag, is_bsite_of, has_bstype, has_next_bs) values (20001, 'a', 110, 3, "
        "20002)");
    sql("insert into bsite (id, tag, is_bsite_of, has_bstype, has_next_bs) values (20002, 'b', 110, 3, "
        "NULL)");
    bsinfo *r = dbbs_fetch_bsinfo(20002);
    ASSERT_NE(r, nullptr);
    EXPECT_LT(r->next, 0);
    EXPECT_STREQ(r->info, "");
    EXPECT_EQ(chain(), (std::vector<entid>{20001, 20002}));
}

// Chains that this code never makes, written directly: ordering refuses
// them with a message and the list is empty.
TEST_P(Bsite, BrokenChainsFailWithMessage) {
    struct Case {
        const char *name;
        // Each string is split at its comma: the id goes first in the insert and the successor
        // last.
        std::vector<std::string> rows;  // id, has_next_bs
        int bound;
    };
    // Apart from the last case, no chain here visits every site exactly once from a single head to
    // an end. The last one is well formed, but its four sites exceed a bound of 3.
    const Case cases[] = {
        {"cycle", {"20001, 20002", "20002, 20001"}, 256},
        {"cycle behind a head", {"20001, 20002", "20002, 20003", "20003, 20002"}, 256},
        {"two heads", {"20001, -2", "20002, -2"}, 256},
        {"successor missing", {"20001, 29999", "20002, 20001"}, 256},
        {"longer than the bound", {"20001, 20002", "20002, 20003", "20003, 20004", "20004, -2"}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sql("delete from bsite");
        dbbs_cache_invalidate(0);
        dbbs_set_chain_bound(c.bound);
        for (const std::string &r : c.rows)
            sql("insert into bsite (id, tag, is_bsite_of, has_bstype, has_next_bs) values (" +
                r.substr(0, r.find(',')) + ", 'x', 110, 3," + r.substr(r.find(',') + 1) + ")");
        EXPECT_TRUE(chain().empty());
        EXPECT_EQ(take_ids(), std::vector<int>{14806});
    }
    // The four sites of the last case are still in the table. They pass with a bound of 4, so the
    // bound is the largest length allowed. A bound of 0 is refused.
    dbbs_set_chain_bound(4);
    EXPECT_EQ(chain().size(), 4u);
    EXPECT_EQ(dbbs_set_chain_bound(0), 0);
}

TEST_P(Bsite, RingReplacesOldestFirst) {
    begin();
    std::vector<BSID> s;
    // One more row than there are slots, inserted with SQL so that the lookups below alone decide
    // the order in which the slots fill.
    for (int i = 0; i < DBBS_CACHE_SLOTS + 1; i++) {
        std::string tag = "t" + std::to_string(i);
        sqlc_param in[2] = {sqlc_pint(30001 + i), sqlc_pstr(tag.c_str())};
        ASSERT_EQ(sqlc_exec_immediate("insert into bsite (id, tag, is_bsite_of, has_bstype, has_next_bs) "
                                      "values (?, ?, 4, 3, -2)",
                                      in, 2),
                  0);
        s.push_back((BSID)(30001 + i));
    }
    commit();
    for (int i = 0; i < DBBS_CACHE_SLOTS; i++) ASSERT_NE(dbbs_cache_lookup(s[i], 1), nullptr);
    // This hit does not make the entry any younger. The next read still evicts s[0], because age
    // counts from when a slot was filled, not from its last use.
    EXPECT_NE(dbbs_cache_lookup(s[0], 0), nullptr);
    ASSERT_NE(dbbs_cache_lookup(s[DBBS_CACHE_SLOTS], 1), nullptr);
    EXPECT_EQ(dbbs_cache_lookup(s[0], 0), nullptr);
    EXPECT_NE(dbbs_cache_lookup(s[1], 0), nullptr);
    bsinfo *again = dbbs_cache_lookup(s[0], 1);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->tag, "t0");
    EXPECT_EQ(dbbs_cache_lookup(s[1], 0), nullptr);  // the next oldest went
    // A deleted site is never answered from the cache.
    begin();
    ASSERT_EQ(dbbs_delete(s[5]), 1);
    commit();
    EXPECT_EQ(dbbs_cache_lookup(s[5], 1), nullptr);
    // Getters answer a site that does not exist with an empty string or 0, never with a null
    // pointer.
    EXPECT_STREQ(dbbs_tag(s[5]), "");
    EXPECT_EQ(dbbs_owner(s[5]), 0u);
    EXPECT_EQ(dbbs_type(s[5]), 0u);
}

TEST_P(Bsite, ColumnWriters) {
    Str_SetCaseMode(STR_CASE_LOWER);
    begin();
    BSID a = dbbs_create(kOwner, kType, "a", 0);
    ASSERT_NE(a, 0u);
    // Puts the row into a slot first, so that the reads after each write show whether the writers
    // keep the slot up to date.
    ASSERT_NE(dbbs_cache_lookup(a, 1), nullptr);
    struct D {
        const char *in;
        int ok;
        const char *stored;
    };
    // A descriptor needs three parts. "IDS/Model/NaMe/3/x" keeps the first two as given, folds the
    // third to lower case and drops the rest. "//" counts as three empty parts. Fewer parts are
    // refused without a message and the stored value stays.
    const D ds[] = {
        {"//", 1, "//"},
        {"IDS/Model/NaMe/3/x", 1, "IDS/Model/name"},
        {"sub/type/ABC", 1, "sub/type/abc"},
        {"only/two", 0, "sub/type/abc"},
        {"", 0, "sub/type/abc"},
    };
    for (const D &d : ds) {
        SCOPED_TRACE(d.in);
        EXPECT_EQ(dbbs_set_descriptor(a, d.in), d.ok);
        EXPECT_STREQ(dbbs_descriptor(a), d.stored);
        EXPECT_TRUE(take_ids().empty());
    }
    // Too long for the column: refused with a message, nothing cut.
    std::string lng = "a/b/" + std::string(300, 'c');
    EXPECT_EQ(dbbs_set_descriptor(a, lng.c_str()), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_EQ(dbbs_set_tag(a, std::string(33, 't').c_str()), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_EQ(dbbs_set_tag(a, "newtag"), 1);
    EXPECT_STREQ(dbbs_tag(a), "newtag");
    std::string ui(100, 'u');
    EXPECT_EQ(dbbs_set_ui_info(a, ui.c_str()), 1);
    bsinfo *r = dbbs_cache_lookup(a, 0);
    ASSERT_NE(r, nullptr);
    // The capacity counts the terminator: 100 characters plus 1.
    EXPECT_EQ(r->ui_info_cap, 101);
    EXPECT_EQ(ui, dbbs_ui_info(a));
    commit();
    // Until here the values could have come from the slot. Emptying the cache makes the next reads
    // fetch the committed row.
    dbbs_cache_invalidate(0);
    EXPECT_EQ(ui, dbbs_ui_info(a));
    EXPECT_STREQ(dbbs_tag(a), "newtag");
    EXPECT_STREQ(dbbs_descriptor(a), "sub/type/abc");
    EXPECT_STREQ(dbbs_tag(424242), "");
    EXPECT_STREQ(dbbs_ui_info(424242), "");
    // A missing site gives 0, which differs from the negative value of a last site.
    EXPECT_EQ(dbbs_next(424242), 0);
    EXPECT_EQ(dbbs_owner(0), 0u);
    EXPECT_TRUE(take_ids().empty());
}

// Each call takes the id of its successor, so the sites are made from the last to the first. The 0
// given for c makes it the end of the chain.
TEST_P(Bsite, QuickCreateBackToFront) {
    begin();
    BSID c = dbbs_qcreate(kOther, kType, "c", 0, "x/y/z", 0);
    BSID b = dbbs_qcreate(kOther, kType, "b", (int32_t)c, "x/y/z", 0);
    BSID a = dbbs_qcreate(kOther, kType, "a", (int32_t)b, "x/y/z", 0);
    BSID d = dbbs_qcreate(kOther, kType, "d", (int32_t)a, "x/y/z", 1);  // linked before a
    commit();
    EXPECT_EQ(chain(kOther), (std::vector<entid>{(entid)d, (entid)a, (entid)b, (entid)c}));
    EXPECT_STREQ(dbbs_descriptor(d), "x/y/z");
}

// With 0, dbbs_prev looks for the site that has no successor, across all owners. That has one
// answer only while the whole table holds a single last site, hence the delete at the start.
TEST_P(Bsite, PrevOfZeroAndBindRows) {
    sql("delete from bsite");
    begin();
    BSID a = dbbs_create(kOwner, kType, "a", 0);
    commit();
    EXPECT_EQ(dbbs_prev(0), a);
    begin();
    BSID b = dbbs_create(kOther, kType, "b", 0);
    commit();
    EXPECT_EQ(dbbs_prev(0), 0u);  // two last sites: the singleton select fails
    EXPECT_FALSE(take_ids().empty());
    sql("insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time) values (101, " +
        std::to_string(a) + ", 110, 101, 1)");
    sql("insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time) values (110, " +
        std::to_string(a) + ", 110, 101, 1)");
    EXPECT_EQ(dbbs_is_bound(a, 101), 1);
    EXPECT_EQ(dbbs_is_bound(b, 101), 0);
    // An assembly id of 0 matches nothing; it does not mean any assembly, although a has two bind
    // rows.
    EXPECT_EQ(dbbs_is_bound(a, 0), 0);
    entid_list l = dbbs_bound_asms(a, ctx);
    std::vector<entid> got;
    for (; *l; l++) got.push_back(*l);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<entid>{101, 110}));
    EXPECT_EQ(dbbs_bound_asms(b, ctx)[0], 0);
    EXPECT_TRUE(take_ids().empty());
}

// After an outermost cancel or a failed outermost commit the slots that the
// transaction filled or changed are gone, so no reader sees rolled-back values.
TEST_P(Bsite, CancelAndFailedCommitDropChangedSlots) {
    begin();
    BSID a = dbbs_create(kOwner, kType, "old", 0);
    commit();
    for (bool failed_commit : {false, true}) {
        SCOPED_TRACE(failed_commit);
        // The cancel or failed commit of the previous round dropped the slot, so it is filled
        // again before the transaction starts.
        ASSERT_NE(dbbs_cache_lookup(a, 1), nullptr);
        begin();
        ASSERT_EQ(dbbs_set_tag(a, "new"), 1);
        EXPECT_STREQ(dbbs_tag(a), "new");
        if (failed_commit) {
            sqlc_inject(SQLC_K_COMMIT, 1, -255, 0);
            EXPECT_EQ(dbt_commit(level), 0);
            sqlc_inject_clear();
            dbt_reset();
        } else {
            ASSERT_EQ(dbt_cancel(level), 1);
        }
        // The slot was filled before the transaction, yet it goes because the transaction changed
        // it. The next read then takes the old tag from the table.
        EXPECT_EQ(dbbs_cache_lookup(a, 0), nullptr);
        EXPECT_STREQ(dbbs_tag(a), "old");
        take_messages();
    }
    // A commit keeps them.
    ASSERT_NE(dbbs_cache_lookup(a, 1), nullptr);
    begin();
    ASSERT_EQ(dbbs_set_tag(a, "kept"), 1);
    commit();
    ASSERT_NE(dbbs_cache_lookup(a, 0), nullptr);
    EXPECT_STREQ(dbbs_tag(a), "kept");
    // The tag was first answered from the slot; emptying the cache shows that the row holds it
    // too.
    dbbs_cache_invalidate(0);
    EXPECT_STREQ(dbbs_tag(a), "kept");
}

// Another engine appends to the same owner while this one does: the lock on
// the owner's row makes the second wait, so the chain stays one chain.
TEST_P(Bsite, TwoEnginesAppendToOneOwner) {
    if (db.backend != testsupport::SqlcBackend::postgres) GTEST_SKIP() << "one writer at a time on SQLite";
    begin();
    BSID a = dbbs_create(kOwner, kType, "a", 0);
    commit();
    testsupport::SecondConn other;
    ASSERT_TRUE(db.second(&other));
    ASSERT_EQ(other.exec("begin"), 0);
    // Takes the lock on the owner's row first, so that dbbs_create below has to wait for this
    // transaction to end.
    ASSERT_EQ(other.exec("select id from compver where id = 110 for update"), 0);
    ASSERT_EQ(
        other.exec(
            "insert into bsite (id, tag, is_bsite_of, has_bstype, has_next_bs) values (40001, 'o', 110, "
            "3, -2)"),
        0);
    ASSERT_EQ(other.exec("update bsite set has_next_bs = 40001 where id = " + std::to_string(a)), 0);
    // The main thread blocks inside dbbs_create, so the commit that releases it has to come from
    // another thread.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        other.exec("commit");
    });
    begin();
    BSID c = dbbs_create(kOwner, kType, "c", 0);
    // Joined before the assertion: a fatal failure would return from the test, and destroying a
    // thread that is still joinable ends the process.
    later.join();
    ASSERT_NE(c, 0u) << take_messages().size();
    commit();
    // Site c follows 40001, so the last site was read after the lock was granted. Had it been read
    // earlier, c would have been linked behind a and the other engine's site lost from the chain.
    EXPECT_EQ(chain(), (std::vector<entid>{(entid)a, 40001, (entid)c}));
}

ZEM_SQLC_BACKENDS(Bsite);

}  // namespace
