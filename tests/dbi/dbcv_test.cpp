// Object versions on both backends: the cache's ring and permanent part,
// export and import, the compver rows with their getters and setters, the
// deletion check, the cache after a cancel and the change counter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbad.h"
#include "dbat.h"
#include "dbcv.h"
#include "dbcv_support.h"
#include "dbi_support.h"
#include "dbs.h"
#include "dbt.h"
#include "dbu.h"
#include "emi_ids.h"
#include "plat/String.h"
#include "plat/prod.h"
#include "sqlc.h"
#include "support/sqlc_fixture.h"
#include "testhooks.h"

using dbitest::take_ids;
using dbitest::take_messages;

namespace {

// Statements sent to the backend while a test counts them.
int g_statements = 0;
// The trace hook takes a plain function, so the count lives in a global. The statement text does
// not matter here.
void count_statement(const char *, void *) {
    g_statements++;
}

// Adds to the shared fixture a helper that commits a new row and a pair that counts statements. A
// count of zero proves that an answer came from the cache.
class Dbcv : public dbitest::CvRepoTest {
protected:
    // A new object version in its own transaction.
    CVID create(const char *name, const char *version = "1", const char *release = nullptr,
                int is_product = 0) {
        // The first four names are passed as writable arrays, so the constant arguments are
        // copied. The copies hold 199 and 63 characters, and anything longer would be cut without
        // notice, so this helper does not suit tests of longer values.
        char subsys[] = "IDS", cvtype[] = "file", n[200], v[64];
        snprintf(n, sizeof n, "%s", name);
        snprintf(v, sizeof v, "%s", version);
        int level = dbt_start();
        // Level 1 shows that no transaction was open. The commit below is then the outermost one,
        // and a second connection can see the row.
        EXPECT_EQ(level, 1);
        CVID id = dbcv_create(subsys, cvtype, n, v, "alice", "10", 1000, 0, 0, is_product, 402, 100, release);
        EXPECT_EQ(dbt_commit(level), 1);
        return id;
    }
    void start_counting() {
        g_statements = 0;
        sqlc_set_trace(count_statement, nullptr);
    }
    int stop_counting() {
        // The hook is removed before the count is returned, so statements sent later by the test
        // itself are not counted.
        sqlc_set_trace(nullptr, nullptr);
        return g_statements;
    }
};

// Fills a slot without writing a compver row. Once such an entry is replaced or invalidated,
// nothing in the table can bring it back.
cvinfo *put(CVID id, const char *name = "n") {
    return dbcv_cache_insert(id, "10", 1, 2, "o", 0, 0, "IDS", "file", name, "1", 0, -1, 402, 100, 0);
}

// ---- cache -----------------------------------------------------------------

TEST_P(Dbcv, RingReplacesOldestFirst) {
    for (CVID id = 1; id <= 512; id++) put(id);
    // Finding entry 1 does not protect it. The next insert replaces it, because the ring goes by
    // the order of filling and not by use.
    ASSERT_NE(dbcv_cache_lookup(1, 0), nullptr);
    put(513);
    EXPECT_EQ(dbcv_cache_lookup(1, 0), nullptr);
    EXPECT_NE(dbcv_cache_lookup(2, 0), nullptr);
    put(514);
    EXPECT_EQ(dbcv_cache_lookup(2, 0), nullptr);
    EXPECT_NE(dbcv_cache_lookup(3, 0), nullptr);
    EXPECT_EQ(dbcv_cache_size(), 512);
}

// A second insert for the same id overwrites the slot it already has. The ring position therefore
// stays at 1, and no stale twin can be found later.
TEST_P(Dbcv, OneEntryPerRow) {
    cvinfo *a = put(7, "first");
    cvinfo *b = put(7, "second");
    EXPECT_EQ(a, b);
    EXPECT_STREQ(dbcv_cache_lookup(7, 0)->name, "second");
    EXPECT_EQ(dbcv_cache_ring_pos(), 1);
    dbcv_cache_invalidate(7);
    EXPECT_EQ(dbcv_cache_lookup(7, 0), nullptr);
}

// The 512 permanent entries fill every slot, so the cache grows by half, from 512 to 768. The
// boundary at 512 separates them from the 256 slots left to the ring.
TEST_P(Dbcv, PermanentPartGrowsAndIsNeverReplaced) {
    dbs_set_perm_cache_mode(1);
    for (CVID id = 1; id <= 512; id++) put(id);
    EXPECT_EQ(dbcv_cache_size(), 768);
    EXPECT_EQ(dbcv_cache_boundary(), 512);
    EXPECT_TRUE(take_ids().empty());  // 14610 only when verbose
    dbs_set_perm_cache_mode(0);
    EXPECT_EQ(dbcv_cache_size(), 768);
    // Entry 1 sits in slot 0, so the pointer difference is the slot number of the new entry. It
    // has to be at least 512, or a permanent entry would have been overwritten.
    for (CVID id = 1001; id <= 1256; id++) EXPECT_GE((int)(put(id) - dbcv_cache_lookup(1, 0)), 512);
    put(2000);  // wraps to the boundary, never below
    EXPECT_EQ(dbcv_cache_lookup(1001, 0), nullptr);
    for (CVID id = 1; id <= 512; id++) ASSERT_EQ(dbcv_cache_is_perm(id), 1) << id;
    // An uncache keeps the permanent part.
    dbcv_cache_invalidate(0);
    // The ring starts again at the boundary, not at slot 0, since the slots below it are still
    // occupied.
    EXPECT_EQ(dbcv_cache_ring_pos(), 512);
    EXPECT_EQ(dbcv_cache_lookup(2000, 0), nullptr);
    EXPECT_EQ(dbcv_has_perm_cache(), 1);
}

// Under ZEMDB_VERBOSE each cache says when its permanent part made it grow.
TEST_P(Dbcv, CacheGrowthIsReportedWhenVerbose) {
    char dir[] = "/tmp/zemverboseXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(mkdir((std::string(dir) + "/db").c_str(), 0700), 0);
    // The session is opened on a directory made for this test, which gets its own db/dbmode.inf.
    dbitest::write_file(std::string(dir) + "/db/dbmode.inf", "CASE=KEEP\n");
    setenv("ZEMDB_VERBOSE", "1", 1);
    EXPECT_EQ(dbs_init((std::string(dir) + "/x").c_str()), 1);
    // The variable counts only while dbs_init runs. The session stays verbose after it is removed,
    // which is checked below.
    unsetenv("ZEMDB_VERBOSE");
    take_messages();
    ASSERT_EQ(dbs_is_verbose(), 1);
    dbs_set_perm_cache_mode(1);
    // Growth happens when the last free slot is taken: 511 entries stay silent and the 512th
    // brings the message.
    for (CVID id = 1; id <= 511; id++) put(id);
    EXPECT_TRUE(take_ids().empty());
    put(512);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_CV_CACHE_SMALL});
    // The attribute cache follows the same rule, with its size asked for instead of written as a
    // number.
    const int at_size = dbat_cache_size();
    for (int id = 1; id < at_size; id++) dbat_cache_insert(id, 0, "a", 1, "v", 101, 14);
    EXPECT_TRUE(take_ids().empty());
    dbat_cache_insert(at_size, 0, "a", 1, "v", 101, 14);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_ATTR_CACHE_SMALL});
    dbs_set_perm_cache_mode(0);
    dbs_test_set_verbose(0);
    // The fixture's TearDown resets the object-version cache but not this one, so the permanent
    // attribute entries have to be removed here.
    dbat_cache_test_reset();
    std::filesystem::remove_all(dir);
}

TEST_P(Dbcv, ResizeWhenPermanentModeEnds) {
    // Leaving permanent mode keeps 256 slots for the ring but never shrinks below 512. With 100
    // entries, 100 + 256 = 356 fits in 512. With 600, the size becomes 600 + 256 = 856.
    struct {
        int perm, size_after;
    } cases[] = {{100, 512}, {600, 856}};
    for (auto c : cases) {
        dbcv_cache_test_reset();
        dbcv_cache_init();
        dbs_set_perm_cache_mode(1);
        for (int id = 1; id <= c.perm; id++) put((CVID)id);
        dbs_set_perm_cache_mode(0);
        EXPECT_EQ(dbcv_cache_size(), c.size_after) << c.perm;
    }
}

TEST_P(Dbcv, ExportImportRoundTrip) {
    // The counter seen now: the transaction below reads no entry again.
    dbt_check_changes();
    dbs_set_perm_cache_mode(1);
    put(11, "eleven");
    put(12, "twelve");
    put(13, "thirteen");
    dbs_set_perm_cache_mode(0);
    // An ordinary ring entry, which must not turn up in the export.
    put(14, "ring");
    int level = dbt_start();
    dbcv_cache_invalidate(12);  // a deleted permanent row leaves a hole
    dbt_commit(level);
    MTXID ctx = mtx_open(__FILE__, __LINE__);
    char **s = dbcv_export_cache(ctx);
    ASSERT_NE(s, nullptr);
    std::vector<std::string> got;
    for (int i = 0; s[i]; i++) got.push_back(s[i]);
    // Each entry takes seven strings: one with ten numbers, then six texts. Two entries survive,
    // 11 and 13, which makes 14. The name is the sixth string of an entry, so the second name is
    // at 7 + 5 = 12.
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[0], "11;1;2;0;0;-1;402;100;0;0");
    EXPECT_EQ(got[5], "eleven");
    EXPECT_EQ(got[12], "thirteen");

    dbcv_cache_test_reset();  // as a fresh process
    dbcv_cache_init();
    ASSERT_EQ(dbcv_import_cache(s), 1);
    EXPECT_EQ(dbs_get_perm_cache_mode(), 0);
    // The hole left by 12 is not carried over: the imported entries take slots 0 and 1 and the
    // boundary is 2.
    EXPECT_EQ(dbcv_cache_boundary(), 2);
    EXPECT_STREQ(dbcv_cache_lookup(13, 0)->name, "thirteen");
    EXPECT_EQ(dbcv_cache_is_perm(11), 1);
    EXPECT_EQ(dbcv_cache_lookup(12, 0), nullptr);
    EXPECT_EQ(dbcv_cache_lookup(11, 0)->is_product, -1);

    // Importing the same list over its own entries keeps the permanent part.
    ASSERT_EQ(dbcv_import_cache(s), 1);
    EXPECT_EQ(dbcv_cache_boundary(), 2);
    char **again = dbcv_export_cache(ctx);
    ASSERT_NE(again, nullptr);
    std::vector<std::string> got2;
    for (int i = 0; again[i]; i++) got2.push_back(again[i]);
    EXPECT_EQ(got2, got);
    mtx_close(ctx);
}

// One valid entry is imported first. Each bad list must then be refused as a whole, with one
// message, leaving the permanent part, the ring and the permanent mode as they were.
TEST_P(Dbcv, ImportIsAllOrNothing) {
    char n1[] = "10001;0;0;0;0;-1;10002;0;0;0", s[] = "10", o[] = "o", sub[] = "IDS", t[] = "file",
         nm[] = "x", v[] = "1";
    // Nine numbers instead of the ten that an entry needs.
    char nine[] = "10003;0;0;0;0;-1;10002;0;0";
    char *good[] = {n1, s, o, sub, t, nm, v, nullptr};
    ASSERT_EQ(dbcv_import_cache(good), 1);
    const cvinfo *e = dbcv_cache_lookup(10001, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->is_product, -1);
    EXPECT_EQ(e->has_cvtype, 10002u);
    EXPECT_EQ(e->release, 0);
    EXPECT_EQ(e->permanent, 1);
    put(77);
    std::string longname(156, 'a');
    // The lists fail in different ways: a good entry followed by one with nine numbers, a name of
    // 156 characters where 155 is the limit, and a list that ends in the middle of an entry. The
    // first shows that entries are not taken over before all have been checked.
    char *bad_cases[][15] = {
        {n1, s, o, sub, t, nm, v, nine, s, o, sub, t, nm, v, nullptr},
        {n1, s, o, sub, t, longname.data(), v, nullptr},
        {n1, s, o, sub, nullptr},
    };
    for (auto &bad : bad_cases) {
        EXPECT_EQ(dbcv_import_cache(bad), 0);
        EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_CV_IMPORT_BAD});
        EXPECT_EQ(dbs_get_perm_cache_mode(), 0);
        EXPECT_NE(dbcv_cache_lookup(77, 0), nullptr);  // ring entries stay
        // Still 1, from the valid import before the loop.
        EXPECT_EQ(dbcv_cache_boundary(), 1);
    }
}

// ---- compver rows ----------------------------------------------------------

TEST_P(Dbcv, CreateReadsNullRulesAndCaches) {
    // A null release is stored as NULL and read back as 0, while -1 for is_product keeps its sign.
    // Both have to survive the way through the table and the cache.
    CVID id = create("alpha", "1", nullptr, -1);
    ASSERT_GE(id, 10001u);
    EXPECT_EQ(dbcv_cache_lookup(id, 0), nullptr);  // not cached by the create
    EXPECT_EQ(dbcv_is_product(id), -1);            // uncached, from the data base
    EXPECT_EQ(
        dbu_fetch_long_val(
            ("select count(*) from compver where release is null and id = " + std::to_string(id)).c_str()),
        1);
    EXPECT_STREQ(dbcv_name(id), "alpha");
    const cvinfo *e = dbcv_cache_lookup(id, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->release, 0);
    EXPECT_EQ(e->is_product, -1);
    EXPECT_EQ(e->has_super_type, 0u);
    // The two forms order the same parts differently: subsystem, type, name, version in the path
    // form, and name, version, type, subsystem in the object form.
    EXPECT_STREQ(dbcv_cv_fullname(id), "IDS/file/alpha/1");
    EXPECT_STREQ(dbcv_cv_objname(id), "alpha,1:file:IDS");
    EXPECT_EQ(dbcv_identify("IDS", "file", "alpha", "1"), id);
    EXPECT_EQ(dbcv_exists(id), 1);
    EXPECT_EQ(dbcv_exists(99999), 0);
    EXPECT_EQ(dbcv_name(99999), nullptr);

    // Duplicate four-part name: the unique index refuses it.
    int level = dbt_start();
    char s[] = "IDS", t[] = "file", n[] = "alpha", v[] = "1";
    EXPECT_EQ(dbcv_create(s, t, n, v, "bob", "10", 1, 0, 0, 0, 402, 100, nullptr), 0u);
    EXPECT_EQ(take_ids(), std::vector<int>{14506});
    dbt_cancel(level);
}

// An unknown name and a refused one both give 0, so only the messages tell them apart. 155
// characters for a name and 32 for a version pass silently; one more of either is reported.
TEST_P(Dbcv, IdentifyLimitsAndCaseMode) {
    std::string n155(155, 'n'), n156(156, 'n'), v32(32, 'v'), v33(33, 'v');
    EXPECT_EQ(dbcv_identify("IDS", "file", n155.c_str(), "1"), 0u);
    EXPECT_TRUE(take_ids().empty());
    EXPECT_EQ(dbcv_identify("IDS", "file", n156.c_str(), "1"), 0u);
    auto m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, EMI_DB_CV_NAME_TOO_LONG);
    EXPECT_NE(m[0].text.find("155 characters"), std::string::npos) << m[0].text;
    EXPECT_EQ(dbcv_identify("IDS", "file", "x", v32.c_str()), 0u);
    EXPECT_TRUE(take_ids().empty());
    EXPECT_EQ(dbcv_identify("IDS", "file", "x", v33.c_str()), 0u);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_CV_VERSION_TOO_LONG});

    // In this mode the name and version are folded to lower case both when stored and when
    // searched, so "MIXEDNAME" finds the object. The subsystem is compared as given, which is why
    // "ids" misses.
    Str_SetCaseMode(2);
    CVID id = create("MixedName", "V1");
    EXPECT_STREQ(dbcv_name(id), "mixedname");
    EXPECT_STREQ(dbcv_version(id), "v1");
    EXPECT_EQ(dbcv_identify("IDS", "file", "MIXEDNAME", "V1"), id);
    EXPECT_EQ(dbcv_identify("ids", "file", "MIXEDNAME", "V1"), 0u);  // subsystem unchanged
}

TEST_P(Dbcv, OverLongValuesRefusedNeverCut) {
    CVID id = create("beta");
    int level = dbt_start();
    std::string owner(33, 'o');
    EXPECT_EQ(dbcv_set_owner(id, owner.c_str()), 0);
    EXPECT_FALSE(take_ids().empty());
    dbt_cancel(level);
    // Checks that the owner was not replaced by a shortened value.
    EXPECT_STREQ(dbcv_owner(id), "alice");
}

TEST_P(Dbcv, OverLongColumnWrittenByAnotherToolIsRefusedOnRead) {
    if (!pg()) GTEST_SKIP() << "SQLite enforces the width with a check constraint";
    CVID id = create("gamma");
    testsupport::SecondConn c;
    ASSERT_TRUE(db.second(&c));
    std::string err;
    // Widening the column lets a 40-character owner into the row, more than the program reads. The
    // create did not cache the row, so the getter has to fetch it and meets the long value.
    ASSERT_EQ(c.exec("alter table compver alter column owner type varchar(64)", &err), 0) << err;
    ASSERT_EQ(
        c.exec("update compver set owner = '" + std::string(40, 'w') + "' where id = " + std::to_string(id),
               &err),
        0)
        << err;
    EXPECT_EQ(dbcv_owner(id), nullptr);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_FETCH_TOO_LONG});
}

// Rows written by another tool: unexpected NULLs, ids that are no ids and
// numbers that do not parse are refused with a message, never read as a
// wrong value; a dangling id is answered as it stands.
TEST_P(Dbcv, BadRowsWrittenByAnotherToolGiveMessagesOnRead) {
    struct Case {
        // The text goes straight into the SET clause of an update. The value 4294967296 is 2 to
        // the power 32: cut to 32 bits it would turn into 0 and pass for a valid answer.
        const char *set;
        bool sqlite_only;  // PostgreSQL's integer columns refuse it
        bool listed;       // a query still lists the row (its fetch works)
    } cases[] = {
        {"status = NULL", false, true},
        {"owner = NULL", false, true},
        {"name = NULL", false, true},
        {"create_time = NULL", false, true},
        {"is_asm = NULL", false, true},
        {"has_cvtype = NULL", false, true},
        {"has_model = -7", false, true},
        {"has_super_type = -1", false, true},
        {"has_super_type = 4294967296", true, true},
        {"is_product = 4294967296", true, true},
        {"create_time = 'abc'", true, false},
    };
    testsupport::SecondConn c;
    ASSERT_TRUE(db.second(&c));
    int n = 0;
    for (const Case &k : cases) {
        if (k.sqlite_only && pg()) continue;
        SCOPED_TRACE(k.set);
        // Each case gets a name of its own, because the four-part name must be unique.
        std::string name = "bad" + std::to_string(n++);
        CVID id = create(name.c_str());
        std::string err;
        ASSERT_EQ(
            c.exec(std::string("update compver set ") + k.set + " where id = " + std::to_string(id), &err), 0)
            << err;
        dbcv_cache_invalidate(id);
        EXPECT_EQ(dbcv_cache_lookup(id, 1), nullptr);
        EXPECT_EQ(dbcv_owner(id), nullptr);
        std::vector<int> got = take_ids();
        EXPECT_FALSE(got.empty());
        // A query lists the row but does not cache it.
        MTXID ctx = mtx_open(__FILE__, __LINE__);
        std::string from = "compver where id = " + std::to_string(id);
        entid_list ids = dbcv_fetch_cvinfo_query(ctx, nullptr, 0, from.c_str());
        // Where create_time holds text, the fetch itself fails and the list is empty. In the other
        // cases the id is listed although the row cannot be cached.
        EXPECT_EQ(ids[0], k.listed ? (entid)id : 0);
        EXPECT_EQ(dbcv_cache_lookup(id, 0), nullptr);
        mtx_close(ctx);
        take_messages();
    }
    // Dangling ids: a release or type row that does not exist.
    CVID id = create("dangling");
    std::string err;
    // Neither id has a row of its own. The release name needs that row and gives null, while the
    // type is returned as the number stored. Neither case leaves a message.
    ASSERT_EQ(
        c.exec("update compver set release = 99999, has_cvtype = 88888 where id = " + std::to_string(id),
               &err),
        0)
        << err;
    dbcv_cache_invalidate(id);
    EXPECT_EQ(dbcv_release_name(id), nullptr);
    EXPECT_EQ(dbcv_type(id), 88888u);
    EXPECT_STREQ(dbcv_name(id), "dangling");
    EXPECT_TRUE(take_ids().empty());
}

// Each setter: the next getter answers from the cache, a second connection
// reads the row, and a cancel gives the old value back.
TEST_P(Dbcv, SettersFollowCacheAndRollBack) {
    CVID id = create("delta", "1", "r1", 1);
    struct Case {
        const char *name;
        std::function<int()> set;
        std::function<std::string()> get;
        // Put into the query as an SQL expression, so a column that may be NULL can be wrapped in
        // coalesce to compare as a plain value.
        const char *column;
        std::string before, after;
    };
    // Two of the setters get writable arrays instead of literals. Being static, the arrays can be
    // used in the lambdas without a capture.
    static char newname[] = "epsilon", newver[] = "2";
    // Every case changes a different column, since the committed value stays in place for the
    // cases after it. The release case expects a stored 0, so clearing a release through the
    // setter differs from creating without one, which leaves NULL.
    const std::vector<Case> cases = {
        {"status", [&] { return dbcv_set_status(id, "20"); }, [&] { return std::string(dbcv_status(id)); },
         "status", "10", "20"},
        {"owner", [&] { return dbcv_set_owner(id, "bob"); }, [&] { return std::string(dbcv_owner(id)); },
         "owner", "alice", "bob"},
        {"subsystem", [&] { return dbcv_set_subsystem(id, "SUB"); },
         [&] { return std::string(dbcv_subsystem(id)); }, "subsystem", "IDS", "SUB"},
        {"cvtype", [&] { return dbcv_set_cvtype(id, "dir"); }, [&] { return std::string(dbcv_cvtype(id)); },
         "cvtype", "file", "dir"},
        {"name", [&] { return dbcv_set_name(id, newname); }, [&] { return std::string(dbcv_name(id)); },
         "name", "delta", "epsilon"},
        {"version", [&] { return dbcv_set_version(id, newver); },
         [&] { return std::string(dbcv_version(id)); }, "version", "1", "2"},
        {"create_time", [&] { return dbcv_set_create_time(id, 5); },
         [&] { return std::to_string(dbcv_create_time(id)); }, "create_time", "1000", "5"},
        {"modify_time", [&] { return dbcv_set_modify_time(id, 6); },
         [&] { return std::to_string(dbcv_modify_time(id)); }, "modify_time", "1000", "6"},
        {"is_asm", [&] { return dbcv_set_is_asm(id, 1); }, [&] { return std::to_string(dbcv_is_asm(id)); },
         "is_asm", "0", "1"},
        {"is_product", [&] { return dbcv_set_is_product(id, -1); },
         [&] { return std::to_string(dbcv_is_product(id)); }, "coalesce(is_product, -1)", "1", "-1"},
        {"type", [&] { return dbcv_set_type(id, 403); }, [&] { return std::to_string(dbcv_type(id)); },
         "has_cvtype", "402", "403"},
        {"supertype", [&] { return dbcv_set_supertype(id, 0); },
         [&] { return std::to_string(dbcv_supertype(id)); }, "coalesce(has_super_type, 0)", "0", "0"},
        {"release", [&] { return dbcv_set_release(id, nullptr); },
         [&] { return std::to_string(dbcv_cache_lookup(id, 1)->release); }, "release",
         std::to_string(dbcv_get_release_id("r1")), "0"},
    };
    // The entry must be in the cache before the first case, or the reads that are expected to send
    // no statement would have to fetch it.
    ASSERT_NE(dbcv_cache_lookup(id, 1), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(), c.before);
        // Cancelled: the old value comes back, without a statement.
        int level = dbt_start();
        ASSERT_EQ(c.set(), 1);
        EXPECT_EQ(c.get(), c.after);
        dbt_cancel(level);
        start_counting();
        // The slot gets its old value back instead of being dropped; a dropped slot would cost a
        // statement to read again.
        EXPECT_EQ(c.get(), c.before);
        EXPECT_EQ(stop_counting(), 0);
        // A failed commit: the same.
        level = dbt_start();
        ASSERT_EQ(c.set(), 1);
        // Makes the commit fail after the setter has already changed the slot. The injection is
        // cleared before the third round, which needs a commit that works.
        sqlc_inject(SQLC_K_COMMIT, 1, -746, 0, "refused");
        EXPECT_EQ(dbt_commit(level), 0);
        take_messages();
        sqlc_inject_clear();
        start_counting();
        EXPECT_EQ(c.get(), c.before);
        EXPECT_EQ(stop_counting(), 0);
        // Committed: the cache answers at once, the table holds it.
        level = dbt_start();
        ASSERT_EQ(c.set(), 1);
        ASSERT_EQ(dbt_commit(level), 1);
        start_counting();
        EXPECT_EQ(c.get(), c.after);
        EXPECT_EQ(stop_counting(), 0);
        // The cast to text lets one query serve both number and text columns. The count is 1 only
        // if this row holds the new value.
        std::string q = std::string("select count(*) from compver where id = ") + std::to_string(id) +
                        " and cast(" + c.column + " as varchar(200)) = '" + c.after + "'";
        EXPECT_EQ(dbu_fetch_long_val(q.c_str()), 1) << q;
    }
    EXPECT_TRUE(take_ids().empty());
}

// The getter reads the new row into the cache before the cancel removes it. There is no earlier
// value to restore, so the entry has to go, or the getter would keep answering for an object that
// does not exist.
TEST_P(Dbcv, EntriesReadInsideACancelledTransactionAreDropped) {
    int level = dbt_start();
    char s[] = "IDS", t[] = "file", n[] = "zeta", v[] = "1";
    CVID id = dbcv_create(s, t, n, v, "alice", "10", 1, 0, 0, 0, 402, 100, nullptr);
    ASSERT_STREQ(dbcv_name(id), "zeta");
    dbt_cancel(level);
    EXPECT_EQ(dbcv_cache_lookup(id, 0), nullptr);
    EXPECT_EQ(dbcv_name(id), nullptr);
}

TEST_P(Dbcv, SupertypeAndReleaseEdgeCases) {
    CVID id = create("eta");
    int level = dbt_start();
    ASSERT_EQ(dbcv_set_supertype(id, 0), 1);
    ASSERT_EQ(dbcv_set_release(id, "brand-new"), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    EXPECT_EQ(dbcv_supertype(id), 0u);
    // Forces the next getter to read the row, where a supertype of 0 is stored as NULL and must
    // come back as 0.
    dbcv_cache_invalidate(id);
    EXPECT_EQ(dbcv_supertype(id), 0u);
    EXPECT_EQ(dbu_fetch_long_val(
                  ("select count(*) from compver where has_super_type is null and id = " + std::to_string(id))
                      .c_str()),
              1);
    int rel = dbcv_get_release_id("brand-new");
    EXPECT_GE(rel, 10001);
    EXPECT_EQ(dbcv_cache_lookup(id, 1)->release, rel);
    // Asking for an unknown release gives -1 and creates no row; only the setter does that. A null
    // name means no release and gives 0.
    EXPECT_EQ(dbcv_get_release_id("missing"), -1);
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from release where name = 'missing'"), 0);
    EXPECT_EQ(dbcv_get_release_id(nullptr), 0);
    // A release that nothing uses goes when the next one is made; ids are never reused.
    level = dbt_start();
    ASSERT_EQ(dbcv_set_release(id, "second"), 1);
    ASSERT_EQ(dbcv_set_release(id, "third"), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    EXPECT_EQ(dbcv_get_release_id("brand-new"), -1);
    // "second" was made between the two and used up a number. Even though nothing refers to it any
    // more, "third" must get a higher one than rel + 1.
    EXPECT_GT(dbcv_get_release_id("third"), rel + 1);
}

// A text that was never written reads as null, while an empty one that was written reads as an
// empty string. The long text with a tab has to come back whole.
TEST_P(Dbcv, UiInfoRoundTrip) {
    CVID id = create("theta");
    EXPECT_EQ(dbcv_ui_info(id), nullptr);
    std::string text(3000, 'u');
    text[10] = '\t';
    int level = dbt_start();
    ASSERT_EQ(dbcv_set_ui_info(id, text.c_str()), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    ASSERT_NE(dbcv_ui_info(id), nullptr);
    EXPECT_EQ(std::string(dbcv_ui_info(id)), text);
    level = dbt_start();
    ASSERT_EQ(dbcv_set_ui_info(id, ""), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    ASSERT_NE(dbcv_ui_info(id), nullptr);
    EXPECT_STREQ(dbcv_ui_info(id), "");
}

// The check stops at the first reason it finds and leaves one message for it. The object proj has
// both a binding and a successor, so the binding is reported first, and the successor shows only
// after the bind row is gone.
TEST_P(Dbcv, DeleteCheckOrderAndDelete) {
    CVID proj = create("proj");
    CVID child = create("child");
    CVID other = create("other");
    auto sql = [](const std::string &q) { ASSERT_EQ(sqlc_exec_immediate(q.c_str()), 0) << sqlc_ca.errtext; };
    std::string p = std::to_string(proj), c = std::to_string(child);
    sql("insert into bind ( has_asm , has_child ) values ( " + p + " , " + c + " )");
    sql("insert into relate ( name , from_cv , to_cv ) values ( 'successor' , " + p + " , " + c + " )");
    EXPECT_EQ(dbcv_delete_chk(proj), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_CV_PROJECT_BINDINGS});
    EXPECT_EQ(dbcv_delete_chk(child), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_CV_PROJECT_MEMBER});
    sql("delete from bind");
    EXPECT_EQ(dbcv_delete_chk(proj), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_CV_HAS_SUCCESSORS});
    // Seed rows: an object type in use, a model in use.
    EXPECT_EQ(dbcv_delete_chk(1), 0);  // the type of every object type
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_CV_OBJ_TYPE_IN_USE});
    EXPECT_EQ(dbcv_delete_chk(100), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_EQ(dbcv_delete_chk(other), 1);

    // Reads the object into the cache, so that the null answer after the delete also proves that
    // its entry was dropped.
    ASSERT_STREQ(dbcv_name(other), "other");
    long before = dbu_fetch_long_val("select count(*) from compver");
    EXPECT_EQ(dbcv_delete(other), 0);  // outside a transaction
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_TXN_NEEDED});
    int level = dbt_start();
    EXPECT_EQ(dbcv_delete(other), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from compver"), before - 1);
    EXPECT_EQ(dbcv_name(other), nullptr);
    EXPECT_STREQ(dbcv_name(proj), "proj");
}

// The check must keep the row locked until the transaction ends. Otherwise another session could
// add a reference between the check and the delete.
TEST_P(Dbcv, DeleteCheckHoldsTheRowAgainstAnotherSession) {
    if (!pg()) GTEST_SKIP() << "SQLite's BEGIN IMMEDIATE holds every writer off";
    CVID id = create("locked");
    int level = dbt_start();
    ASSERT_EQ(dbcv_delete_chk(id), 1);
    testsupport::SecondConn c;
    ASSERT_TRUE(db.second(&c));
    std::string err;
    // A reference that locks the row (as the key check of a foreign key does) waits and then fails.
    ASSERT_EQ(c.exec("set lock_timeout = 200", &err), 0);
    EXPECT_EQ(c.exec("select id from compver where id = " + std::to_string(id) + " for share", &err), -1);
    EXPECT_EQ(dbcv_delete(id), 1);
    ASSERT_EQ(dbt_commit(level), 1);
}

TEST_P(Dbcv, PartNameChecks) {
    // Declared before the table because the table keeps only the pointer from c_str(), which is
    // valid as long as this string lives.
    const std::string s48(48, 's');
    struct {
        const char *part, *value;
        int quiet, ok;
        std::vector<int> ids;
    } cases[] = {
        {"version", "0123456789012345678901234567890123", 0, 0, {EMI_DB_NAME_TOO_LONG}},
        {"version", "0123456789012345678901234567890123", 1, 0, {}},
        {"version", "0123456789012345678901234567890", 0, 1, {}},
        {"name", "with blank", 0, 1, {}},
        {"name", "star*", 0, 0, {EMI_DB_NAME_BAD_CHAR}},
        {"name", "", 0, 0, {EMI_DB_NAME_EMPTY}},
        {"cvtype", "all$!&=^~@#_.+-()|{}<>;,%`", 0, 0, {EMI_DB_NAME_TOO_LONG}},
        {"name", "all$!&=^~@#_.+-()|{}<>;,%`", 0, 1, {}},
        {"subsystem", s48.c_str(), 0, 1, {}},
    };
    for (auto &c : cases) {
        // The quiet flag suppresses the message but not the refusal: the 34-character version
        // fails either way. The 26-character string with special signs is too long for a cvtype
        // but fine as a name, so the limit depends on the part.
        EXPECT_EQ(dbcv_check_partname(c.part, c.value, c.quiet), c.ok) << c.part << " " << c.value;
        EXPECT_EQ(take_ids(), c.ids) << c.value;
    }
}

// ---- change counter --------------------------------------------------------

TEST_P(Dbcv, AnotherEngineCommitDropsTheRing) {
    CVID id = create("iota");
    CVID perm = create("permanent");
    dbs_set_perm_cache_mode(1);
    ASSERT_NE(dbcv_cache_lookup(perm, 1), nullptr);
    dbs_set_perm_cache_mode(0);
    ASSERT_STREQ(dbcv_status(id), "10");
    // Own writing commits do not count as another engine's.
    int level = dbt_start();
    ASSERT_EQ(dbcv_set_owner(id, "carol"), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    // The change counter is compared when a transaction starts. The entry survives here because
    // the counter moved through this session's own commit.
    level = dbt_start();
    EXPECT_NE(dbcv_cache_lookup(id, 0), nullptr);
    dbt_commit(level);

    other_engine("update compver set status = '30' where id = " + std::to_string(id));
    // Outside a transaction nothing looks at the counter, so the old status is answered until the
    // next start.
    EXPECT_STREQ(dbcv_status(id), "10");  // still the cached value
    level = dbt_start();
    EXPECT_EQ(dbcv_cache_lookup(id, 0), nullptr);
    EXPECT_STREQ(dbcv_status(id), "30");
    EXPECT_EQ(dbcv_cache_is_perm(perm), 1);  // permanent entries stay
    dbt_commit(level);
    long seen = dbt_seen_changes();
    EXPECT_GT(seen, 0);
}

// A writing commit moves the change counter in the data base, where every
// engine reads it; another engine's move drops attribute entries too.
TEST_P(Dbcv, AnotherEngineCommitDropsAttributeEntries) {
    // The backends keep the counter in different places: a sequence on PostgreSQL and row 4 of the
    // control table on SQLite.
    const char *counter =
        pg() ? "select last_value from repository_changes" : "select nextid from control where id = 4";
    CVID owner = create("kappa");
    const long before = dbu_fetch_long_val(counter);
    int level = dbt_start();
    atid a = dbat_create(owner, "descr", 14, DBAT_KIND_STR, "one", "one", 0, 0);
    ASSERT_GT(a.id, 0);
    ASSERT_EQ(dbt_commit(level), 1);
    EXPECT_GT(dbu_fetch_long_val(counter), before);
    // This read also leaves the text in the attribute cache, which the stale answer below depends
    // on.
    EXPECT_STREQ(dbat_textval(a.id, 0), "one");

    other_engine("update attrib set textval = 'two' where id = " + std::to_string(a.id));
    EXPECT_STREQ(dbat_textval(a.id, 0), "one");  // still the cached value
    level = dbt_start();
    EXPECT_STREQ(dbat_textval(a.id, 0), "two");
    dbt_commit(level);
    EXPECT_TRUE(take_ids().empty());
}

}  // namespace

// Runs the suite once for each backend. Without an instantiation the parameterized tests would not
// run at all.
ZEM_SQLC_BACKENDS(Dbcv);
