// Caches across engines: another engine's commit, seen before a request,
// drops the ordinary entries and reads the permanent ones again.
#include <gtest/gtest.h>

#include <string>

#include "dbat.h"
#include "dbcv.h"
#include "dbcv_support.h"
#include "dbs.h"
#include "dbt.h"
#include "mtx.h"
#include "testhooks.h"

using dbitest::take_ids;

namespace {

int g_hook_runs = 0;
void count_hook(void) {
    g_hook_runs++;
}

class Coherence : public dbitest::CvRepoTest {
protected:
    void SetUp() override {
        dbitest::CvRepoTest::SetUp();
        if (HasFatalFailure()) return;
        dbat_cache_test_reset();
        ASSERT_EQ(dbat_cache_init(), 1);
    }
    void TearDown() override {
        dbat_cache_test_reset();
        dbitest::CvRepoTest::TearDown();
    }
    CVID create(const char *name) {
        char subsys[] = "IDS", cvtype[] = "file", n[64], v[] = "1";
        snprintf(n, sizeof n, "%s", name);
        int level = dbt_start();
        EXPECT_EQ(level, 1);
        CVID id = dbcv_create(subsys, cvtype, n, v, "alice", "10", 1000, 0, 0, 0, 402, 100, nullptr);
        EXPECT_EQ(dbt_commit(level), 1);
        return id;
    }
    atid attr(CVID owner, const char *name, const char *value) {
        int level = dbt_start();
        atid a = dbat_create(owner, name, 14, DBAT_KIND_STR, value, value, 0, 0);
        EXPECT_GT(a.id, 0);
        EXPECT_EQ(dbt_commit(level), 1);
        return a;
    }
    // Makes owner and all its attributes permanent entries, as an import does.
    void hold_permanent(CVID owner) {
        dbs_set_perm_cache_mode(1);
        ASSERT_NE(dbcv_cache_lookup(owner, 1), nullptr);
        MTXID m = MTX_OPEN();
        dbat_get_attrs(owner, 0, m);
        mtx_close(m);
        dbs_set_perm_cache_mode(0);
        ASSERT_EQ(dbcv_cache_is_perm(owner), 1);
    }
};

TEST_P(Coherence, ARequestSeesAnotherEnginesCommitOnce) {
    CVID id = create("alpha");
    ASSERT_STREQ(dbcv_status(id), "10");
    dbt_on_changes(count_hook);
    g_hook_runs = 0;
    // Own commits are no other engine's.
    EXPECT_EQ(dbt_check_changes(), 0);
    other_engine({"update compver set status = '30' where id = " + std::to_string(id)});
    EXPECT_STREQ(dbcv_status(id), "10");  // cached until the next look
    EXPECT_EQ(dbt_check_changes(), 1);
    EXPECT_EQ(g_hook_runs, 1);
    EXPECT_STREQ(dbcv_status(id), "30");
    EXPECT_EQ(dbt_check_changes(), 0);
    EXPECT_EQ(g_hook_runs, 1);
    // Inside a transaction its start compared; a request changes nothing.
    int level = dbt_start();
    EXPECT_EQ(dbt_check_changes(), 0);
    dbt_commit(level);
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(Coherence, PermanentObjectVersionsAreReadAgain) {
    CVID kept = create("beta"), gone = create("gamma");
    hold_permanent(kept);
    hold_permanent(gone);
    other_engine({"update compver set status = '30', owner = 'dave', name = 'beta2' where id = " +
                      std::to_string(kept),
                  "delete from compver where id = " + std::to_string(gone)});
    EXPECT_STREQ(dbcv_owner(kept), "alice");
    EXPECT_EQ(dbt_check_changes(), 1);
    cvinfo *e = dbcv_cache_lookup(kept, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->permanent, 1);
    EXPECT_STREQ(e->status, "30");
    EXPECT_STREQ(e->owner, "dave");
    EXPECT_STREQ(e->name, "beta2");
    EXPECT_EQ(dbcv_cache_lookup(gone, 0), nullptr);
    EXPECT_EQ(dbcv_exists(gone), 0);
    EXPECT_TRUE(take_ids().empty());
}

// A permanent object version's attributes are held whole: a lookup of a
// name it does not hold answers "none" without the data base, so one added
// by another engine must join the permanent part.
TEST_P(Coherence, PermanentAttributesFollowTheirRows) {
    CVID owner = create("delta");
    atid changed = attr(owner, "descr", "one");
    atid removed = attr(owner, "note", "two");
    hold_permanent(owner);
    ASSERT_EQ(dbat_cache_lookup(changed.id, changed.table, 0)->permanent, 1);
    other_engine(
        {"update attrib set textval = 'uno', modify_time = 77 where id = " + std::to_string(changed.id),
         "delete from attrib where id = " + std::to_string(removed.id),
         "insert into attrib ( name, modify_time, textval, is_attr_of, has_attype ) values ( 'extra', "
         "5, 'three', " +
             std::to_string(owner) + ", 14 )"});
    EXPECT_EQ(dbat_get_atid(owner, "extra"), dbat_null_atid);  // not yet seen
    EXPECT_EQ(dbt_check_changes(), 1);

    atinfo *a = dbat_cache_lookup(changed.id, changed.table, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->permanent, 1);
    EXPECT_STREQ(a->value, "uno");
    EXPECT_EQ(a->modify_time, 77);
    EXPECT_EQ(dbat_cache_lookup(removed.id, removed.table, 0), nullptr);
    EXPECT_EQ(dbat_get_atid(owner, "note"), dbat_null_atid);
    atid extra = dbat_get_atid(owner, "extra");
    ASSERT_GT(extra.id, 0);
    a = dbat_cache_lookup(extra.id, extra.table, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->permanent, 1);
    EXPECT_STREQ(a->value, "three");
    EXPECT_TRUE(take_ids().empty());
}

// The permanent part after a refresh is exported as the rows stand.
TEST_P(Coherence, ExportAfterARefreshHoldsTheNewRows) {
    CVID owner = create("epsilon");
    atid a = attr(owner, "descr", "old");
    hold_permanent(owner);
    other_engine({"update attrib set textval = 'new' where id = " + std::to_string(a.id)});
    ASSERT_EQ(dbt_check_changes(), 1);
    MTXID m = MTX_OPEN();
    char **list = dbat_export_cache(m);
    ASSERT_NE(list, nullptr);
    int entries = 0;
    for (int i = 0; list[i]; i += 3) {
        entries++;
        EXPECT_STREQ(list[i + 2], "new");
    }
    EXPECT_EQ(entries, 1);
    mtx_close(m);
}

}  // namespace

ZEM_SQLC_BACKENDS(Coherence);
