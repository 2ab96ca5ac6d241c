// Object-version queries on both backends: name-part patterns under both
// case modes, the cache filled on the way, distinct values, the highest
// instance, release names, the scripts' raw queries and keyed attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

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

// Gives each test a fresh ctx, opened once the base set-up has run and closed before the base
// tear-down. make() stores an object version through the layer, query() asks for it again by its
// four name parts, and names_of() reduces the zero-ended id list to names, so tests depend neither
// on ids nor on row order. The fixtures further down derive from this one and reuse make() for raw
// queries and keyed attributes.
class DbcvQuery : public dbitest::CvRepoTest {
protected:
    MTXID ctx = MTXID_BAD;
    void SetUp() override {
        dbitest::CvRepoTest::SetUp();
        ctx = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        mtx_close(ctx);
        dbitest::CvRepoTest::TearDown();
    }
    // The four parts are copied into writable arrays, so no string literal is handed to
    // dbcv_create; snprintf cuts silently at 63, 31, 199 and 63 characters. The create runs in a
    // transaction of its own. Failures are only EXPECTed, because gtest's ASSERT macros cannot be
    // used in a function that returns a value, so a test may go on with id 0.
    CVID make(const char *subsystem, const char *cvtype, const char *name, const char *version,
              const char *release = nullptr, const char *owner = "alice") {
        char s[64], t[32], n[200], v[64];
        snprintf(s, sizeof s, "%s", subsystem);
        snprintf(t, sizeof t, "%s", cvtype);
        snprintf(n, sizeof n, "%s", name);
        snprintf(v, sizeof v, "%s", version);
        int level = dbt_start();
        CVID id = dbcv_create(s, t, n, v, owner, "10", 1000, 0, 0, 0, 402, 100, release);
        EXPECT_EQ(dbt_commit(level), 1);
        EXPECT_NE(id, 0u) << name;
        return id;
    }
    // Reads up to the terminating 0 and needs a non-null list. The set merges equal names, so two
    // versions of one object would count once; tests that must tell rows apart give them different
    // names.
    std::set<std::string> names_of(entid_list ids) {
        std::set<std::string> out;
        for (int k = 0; ids[k]; k++) out.insert(dbcv_name((CVID)ids[k]));
        return out;
    }
    std::set<std::string> query(const char *s, const char *t, const char *n, const char *v) {
        char sb[64], tb[32], nb[200], vb[64];
        snprintf(sb, sizeof sb, "%s", s);
        snprintf(tb, sizeof tb, "%s", t);
        snprintf(nb, sizeof nb, "%s", n);
        snprintf(vb, sizeof vb, "%s", v);
        return names_of(dbcv_query_by_parts(sb, tb, nb, vb, ctx));
    }
};

// A null array gives an empty vector. Unlike the set in names_of(), the vector keeps duplicates,
// so a value wrongly listed twice makes the comparison fail. Expected lists have to be written in
// byte order, for example "7", "rel12", "rel2a", "rel3".
std::vector<std::string> strings(dbad_strarr a) {
    std::vector<std::string> out;
    for (int k = 0; a && a[k]; k++) out.push_back(a[k]);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_P(DbcvQuery, NamePartPatterns) {
    make("APP", "file", "abc", "1");
    make("APP", "file", "abd", "2");
    make("APP", "file", "xbc", "1");
    make("APP", "file", "a*c", "1");
    make("LIB", "dir", "Abc", "1");
    using S = std::set<std::string>;
    // An empty part restricts nothing, just as "*" does. Version "1" with "[a-c]b?" leaves only
    // "abc": "abd" has version 2, "xbc" starts outside the range and "a*c" has no b in second
    // place. The escaped "a\*c" finds the one name with a real star, where an unescaped star would
    // also take "abc".
    struct {
        const char *s, *t, *n, *v;
        S want;
    } cases[] = {
        {"APP", "file", "abc", "1", S{"abc"}},
        {"APP", "file", "a*", "*", S{"abc", "abd", "a*c"}},
        {"APP", "", "?bc", "", S{"abc", "xbc"}},
        {"*", "*", "[a-c]b?", "1", S{"abc"}},  // a range is case-sensitive: not "Abc"
        {"APP", "file", "a\\*c", "", S{"a*c"}},
        {"", "dir", "", "", S{"Abc"}},
        {"APP", "file", "ab[cd]", "2", S{"abd"}},
        {"NONE", "", "", "", S{}},
    };
    for (auto &c : cases) {
        S got = query(c.s, c.t, c.n, c.v);
        EXPECT_EQ(got, c.want) << c.s << "/" << c.t << "/" << c.n << "/" << c.v;
    }
    // Every row was read into the cache on the way.
    char all[] = "", s[] = "APP", v[] = "";
    // Only the subsystem restricts here, so the ids of all four APP rows come back and each must
    // have a cache entry.
    entid_list ids = dbcv_query_by_parts(s, all, v, all, ctx);
    for (int k = 0; ids[k]; k++) EXPECT_NE(dbcv_cache_lookup((CVID)ids[k], 0), nullptr);
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(DbcvQuery, LowerCaseModeFoldsNamesAndPatterns) {
    // The mode is set before make(), so the name is already folded when it is stored: "MixedCase"
    // comes back as "mixedcase". Version "V2" is found by both "v?" and "V2", so the version is
    // folded too.
    Str_SetCaseMode(2);
    make("APP", "file", "MixedCase", "V2");
    using S = std::set<std::string>;
    EXPECT_EQ(query("APP", "file", "MIXED*", "v?"), (S{"mixedcase"}));
    EXPECT_EQ(query("APP", "file", "mixedcase", "V2"), (S{"mixedcase"}));
    EXPECT_EQ(query("app", "file", "mixedcase", ""), S{});  // subsystem kept as given
}

TEST_P(DbcvQuery, CacheCvsLoadsTheRows) {
    CVID a = make("APP", "file", "one", "1"), b = make("APP", "file", "two", "1");
    // Clearing the cache comes first, so that a later hit shows the work of dbcv_cache_cvs and not
    // an entry left over from make().
    dbcv_cache_invalidate(0);
    entid ids[] = {(entid)a, (entid)b, 0};
    EXPECT_EQ(dbcv_cache_cvs(ids), 1);
    ASSERT_NE(dbcv_cache_lookup(a, 0), nullptr);
    ASSERT_NE(dbcv_cache_lookup(b, 0), nullptr);
    EXPECT_STREQ(dbcv_cache_lookup(b, 0)->name, "two");
    // A list holding only its terminator is a success with nothing to load, not an error.
    entid none[] = {0};
    EXPECT_EQ(dbcv_cache_cvs(none), 1);
}

TEST_P(DbcvQuery, DistinctValuesAndHighestInstance) {
    make("P1", "project", "alpha", "1", nullptr, "bob");
    make("P1", "project", "alpha", "2", nullptr, "bob");
    make("P2", "project", "beta", "1");
    make("rel3", "inst", "x", "1");
    make("rel12", "inst", "x", "1");
    make("7", "inst", "x", "1");
    make("rel2a", "inst", "x", "1");
    using V = std::vector<std::string>;
    // Four rows of type "inst" are also named "x", yet "x" is not listed: only rows of type
    // "project" count. "alpha" has two versions and appears once.
    EXPECT_EQ(strings(dbcv_get_uniq_projnames(nullptr, nullptr)), (V{"alpha", "beta"}));
    // Null and the empty string both leave a filter out, so only the owner restricts this call.
    EXPECT_EQ(strings(dbcv_get_uniq_projnames("bob", "")), (V{"alpha"}));
    EXPECT_EQ(strings(dbcv_get_uniq_versions("P1", "project", "alpha", nullptr, nullptr)), (V{"1", "2"}));
    // Everything owned by alice has version "1"; version "2" belongs to bob's "alpha" alone. The
    // "10" is the value that make() passes right after the owner.
    EXPECT_EQ(strings(dbcv_get_uniq_versions(nullptr, nullptr, nullptr, "alice", "10")), (V{"1"}));
    EXPECT_EQ(strings(dbcv_get_uniq_subsystems("inst", "x")), (V{"7", "rel12", "rel2a", "rel3"}));
    // What follows the prefix is compared as a number: 12 beats 3, although "3" sorts after "12"
    // as text. "7" lacks the prefix, and "rel2a" does not disturb the result.
    EXPECT_EQ(dbcv_get_max_instance("inst", "x", "rel"), 12);
    // Without a prefix the whole subsystem name has to be the number, which leaves "7". The next
    // call shows that 0 means no instance was found.
    EXPECT_EQ(dbcv_get_max_instance("inst", "x", nullptr), 7);
    EXPECT_EQ(dbcv_get_max_instance("inst", "nothing", "rel"), 0);
}

TEST_P(DbcvQuery, ReleaseNames) {
    CVID plain = make("APP", "file", "plain", "1");
    CVID named = make("APP", "file", "named", "1", "R-1.0");
    // An object version created without a release answers null, not an empty string. Entry 0 does
    // exist and has the empty name, while an unknown id has no entry at all.
    EXPECT_EQ(dbcv_release_name(plain), nullptr);
    EXPECT_STREQ(dbcv_release_name(named), "R-1.0");
    EXPECT_STREQ(get_latest_release_entry(0)->name, "");
    EXPECT_EQ(get_latest_release_entry(999999), nullptr);
    // A release id is never given again, even after its row went.
    int first = dbcv_get_release_id("R-1.0");
    int level = dbt_start();
    ASSERT_EQ(dbcv_set_release(named, "R-2.0"), 1);
    ASSERT_EQ(dbcv_set_release(named, "R-3.0"), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    EXPECT_EQ(dbcv_get_release_id("R-1.0"), -1);
    // With R-1.0 at id n, R-2.0 takes at least n + 1, so R-3.0 must lie above n + 1 although the
    // two earlier names are no longer in use. An id handed out twice would fail here.
    EXPECT_GT(dbcv_get_release_id("R-3.0"), first + 1);
    EXPECT_STREQ(dbcv_release_name(named), "R-3.0");
}

}  // namespace

// TEST_P cases run only for a suite that is instantiated. Each derived fixture is a suite of its
// own, so it needs its own line like this one and does not run the inherited tests again.
ZEM_SQLC_BACKENDS(DbcvQuery);

namespace {

// Adds direct row counts, to show that a refused text left the tables alone, and label(), which
// attaches a string attribute in a transaction of its own.
class DbcvRawQuery : public DbcvQuery {
protected:
    // The table name is pasted into the statement, so pass fixed names only.
    long rows(const char *table) {
        return dbu_fetch_long_val((std::string("select count(*) from ") + table).c_str());
    }
    void label(CVID cv, const char *name, const char *value) {
        int level = dbt_start();
        atid a = dbat_create(cv, name, 14, DBAT_KIND_STR, value, value, 0, 0);
        EXPECT_GT(a.id, 0) << name;
        EXPECT_EQ(dbt_commit(level), 1);
    }
};

TEST_P(DbcvRawQuery, ScriptQueriesReadRowsIntoTheCache) {
    CVID a = make("APP", "file", "one", "1"), b = make("APP", "file", "two", "1");
    make("LIB", "file", "three", "1");
    dbcv_cache_invalidate(0);
    // Two names start with "t", but "three" is in LIB, so exactly one id is expected before the
    // terminator.
    entid_list ids = dbcv_query_cvs("select id from compver where subsystem = 'APP' and name matches 't*'");
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids[0], (entid)b);
    EXPECT_EQ(ids[1], 0);
    ASSERT_NE(dbcv_cache_lookup(b, 0), nullptr);
    EXPECT_STREQ(dbcv_cache_lookup(b, 0)->name, "two");
    // The select list is the layer's own.
    std::string q = "whatever from compver where id = " + std::to_string(a);
    ids = dbcv_query_cvs(q.c_str());
    EXPECT_EQ(ids[0], (entid)a);
    EXPECT_EQ(ids[1], 0);
    // Without "from " there is nothing to run.
    EXPECT_EQ(dbcv_query_cvs("select 1")[0], 0);
    // A null text is answered like one without "from ": with an empty list, never a null pointer,
    // so element 0 can be read without a check. Neither case leaves a message, as the last line
    // confirms.
    EXPECT_EQ(dbcv_query_cvs(nullptr)[0], 0);
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(DbcvRawQuery, HostileScriptTextsChangeNothing) {
    CVID a = make("APP", "file", "one", "1");
    label(a, "descr", "first");
    // Counted after the set-up, so the comparison at the end covers only what the loop did.
    const long cvs = rows("compver"), attrs = rows("attrib"), keys = rows("control");
    // A query text, and a browse subquery trying the same.
    const char *hostile[][2] = {
        {"select * from compver; delete from compver",
         "select id from compver); delete from compver; select (1"},
        {"select * from compver where id in (select id from compver);", "select id from compver;"},
        {"x from compver where 1 = 1; update compver set owner = 'mallory'",
         "select id from compver where 1 = 1; update compver set owner = 'mallory'"},
        {"x from sqlite_master", "select rowid from sqlite_master"},
        {"x from compver, sqlite_schema where 1 = 1", "select c.id from compver c, sqlite_schema s"},
        {"x from pg_authid, compver", "select oid from pg_authid"},
        {"x from compver where id in (select oid from pg_authid)", "select 1 from pg_authid"},
        {"x from pragma_table_info('compver'), compver", "select cid from pragma_table_info('compver')"},
    };
    // Each pair goes through both entry points, the first text as a whole query and the second as
    // the subquery of a browse. take_ids() empties the message stack, so each check sees the
    // report of the call just before it.
    for (const auto &h : hostile) {
        SCOPED_TRACE(h[0]);
        entid_list ids = dbcv_query_cvs(h[0]);
        ASSERT_NE(ids, nullptr);
        EXPECT_EQ(ids[0], 0);
        EXPECT_FALSE(take_ids().empty());  // the refusal is reported
        // This compares addresses: a refused browse returns the shared empty array itself, not a
        // new array without entries.
        EXPECT_EQ(dbcv_pts_browse_query(h[1], "", "descr"), dbcv_empty_strarr());
        EXPECT_FALSE(take_ids().empty());
    }
    EXPECT_EQ(rows("compver"), cvs);
    EXPECT_EQ(rows("attrib"), attrs);
    EXPECT_EQ(rows("control"), keys);
    // Row counts cannot reveal an update, so the owner is read back as well.
    EXPECT_STREQ(dbcv_owner(a), "alice");
    // The next honest query still runs.
    entid_list ids = dbcv_query_cvs("select id from compver where name = 'one'");
    EXPECT_EQ(ids[0], (entid)a);
}

// The result is one flat array of id, name and value triples, ended by a null where the next id
// would stand. "nolabel" has no "descr" and gives no triple, and the attribute "other" on b is
// left out.
TEST_P(DbcvRawQuery, BrowseListsIdNameAndValue) {
    CVID a = make("APP", "file", "fileone", "1"), b = make("APP", "file", "filetwo", "1");
    CVID c = make("APP", "file", "fi", "1");
    make("APP", "file", "nolabel", "1");
    label(a, "descr", "first text");
    label(b, "descr", "");
    label(c, "descr", "short");
    label(b, "other", "not this one");
    dbad_strarr got =
        dbcv_pts_browse_query("select id from compver where subsystem = 'APP'", "file", "descr");
    ASSERT_NE(got, nullptr);
    std::vector<std::vector<std::string>> rows_seen;
    for (int k = 0; got[k]; k += 3) rows_seen.push_back({got[k], got[k + 1], got[k + 2]});
    std::sort(rows_seen.begin(), rows_seen.end());
    // The leading cvtype is taken off the name: "fileone" becomes "one", and "fi", shorter than
    // "file", becomes empty. An attribute with an empty value still gives a triple. Both sides are
    // sorted because the query asks for no order.
    std::vector<std::vector<std::string>> want = {{std::to_string(a), "one", "first text"},
                                                  {std::to_string(b), "two", ""},
                                                  {std::to_string(c), "", "short"}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows_seen, want);
    // The same text again runs the prepared statement; a nil cvtype keeps the name whole.
    got = dbcv_pts_browse_query("select id from compver where name = 'fi'", nullptr, "descr");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(strings(got), (std::vector<std::string>{std::to_string(c), "fi", "short"}));
    EXPECT_TRUE(take_ids().empty());
    // Nothing given is a caller error, answered with a message.
    EXPECT_EQ(dbcv_pts_browse_query(nullptr, nullptr, nullptr), dbcv_empty_strarr());
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_DB_CV_BROWSE_NOTHING}));
}

ZEM_SQLC_BACKENDS(DbcvRawQuery);

}  // namespace

namespace {

// Keyed attributes: "created_in" is key 1, "platform" key 4, "descr" none.
class DbcvKeys : public DbcvQuery {
protected:
    // n becomes part of the column name, so it must name an existing key column. A NULL column
    // reads as -1, which no valid key equals, keys being above 0.
    long key_column(CVID cv, int n) {
        return dbu_fetch_long_val(
            ("select idr_key_" + std::to_string(n) + " from compver where id = " + std::to_string(cv))
                .c_str());
    }
    long key_rows(const char *name) {
        return dbu_fetch_long_val(
            (std::string("select count(*) from idrkeys where attr_name = '") + name + "'").c_str());
    }
    atid keyed(CVID cv, const char *name, const char *value) {
        int level = dbt_start();
        atid a = dbat_create(cv, name, 14, DBAT_KIND_STR, value, value, 0, 0);
        EXPECT_EQ(dbt_commit(level), 1);
        return a;
    }
    // Static, so that it can serve as a plain callback; arg must point to an int that stays alive
    // until the trace is taken off.
    static void count_statement(const char *, void *arg) { ++*(int *)arg; }
};

TEST_P(DbcvKeys, OneKeyPerValueSharedByItsObjectVersions) {
    CVID a = make("APP", "file", "one", "1"), b = make("APP", "file", "two", "1");
    CVID c = make("APP", "file", "three", "1");
    keyed(a, "created_in", "siteA");
    keyed(b, "created_in", "siteA");
    keyed(c, "created_in", "siteB");
    // Three attributes but two distinct values make two key rows; a and b share the key of
    // "siteA".
    EXPECT_EQ(key_rows("created_in"), 2);
    const int ka = dbcv_get_idr_key("created_in", "siteA"), kb = dbcv_get_idr_key("created_in", "siteB");
    EXPECT_GT(ka, 0);
    EXPECT_GT(kb, 0);
    EXPECT_NE(ka, kb);
    EXPECT_EQ(key_column(a, 1), ka);
    EXPECT_EQ(key_column(b, 1), ka);
    EXPECT_EQ(key_column(c, 1), kb);
    EXPECT_EQ(dbcv_get_idr_key("created_in", "nowhere"), 0);
    // A changed value moves the column to the new value's key.
    atinfo *at = dbat_fetch_atinfo2((int32_t)b, "created_in");
    ASSERT_NE(at, nullptr);
    int level = dbt_start();
    EXPECT_EQ(dbat_put_val_str(at->id, 0, "siteB", 2000, "siteB"), 1);
    EXPECT_EQ(dbt_commit(level), 1);
    EXPECT_EQ(key_column(b, 1), kb);
    // Removing the attribute writes NULL; the key row stays.
    at = dbat_fetch_atinfo2((int32_t)a, "created_in");
    ASSERT_NE(at, nullptr);
    level = dbt_start();
    EXPECT_EQ(dbat_delete(at->id, 0), 1);
    EXPECT_EQ(dbt_commit(level), 1);
    EXPECT_EQ(key_column(a, 1), -1);  // NULL
    // Nothing uses "siteA" any more, since b moved to "siteB" and a lost its attribute, yet its
    // key row is still counted.
    EXPECT_EQ(key_rows("created_in"), 2);
    // Keys are rows of the data base: a new connection reads the same.
    ASSERT_EQ(db.connect(), 0);
    EXPECT_EQ(dbcv_get_idr_key("created_in", "siteA"), ka);
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(DbcvKeys, EmptyValueIsTheRowWhoseValueIsNull) {
    CVID a = make("APP", "file", "one", "1"), b = make("APP", "file", "two", "1");
    int level = dbt_start();
    EXPECT_EQ(dbcv_update_idr_keys(a, "platform", ""), 1);
    // In SQL a comparison with = never finds NULL, so the lookup has to treat the empty value
    // specially. Otherwise this second update would miss the first one's row and add another, and
    // the count below would be 2.
    EXPECT_EQ(dbcv_update_idr_keys(b, "platform", ""), 1);
    EXPECT_EQ(dbt_commit(level), 1);
    EXPECT_EQ(key_rows("platform"), 1);
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from idrkeys where attr_name = 'platform' and attr_value "
                                 "is null"),
              1);
    const int k = dbcv_get_idr_key("platform", "");
    EXPECT_GT(k, 0);
    EXPECT_EQ(dbcv_get_idr_key("platform", nullptr), k);
    EXPECT_EQ(key_column(a, 4), k);
    EXPECT_EQ(key_column(b, 4), k);
}

TEST_P(DbcvKeys, NamesThatAreNotKeyedRunNoStatement) {
    CVID a = make("APP", "file", "one", "1");
    int level = dbt_start();
    int statements = 0;
    // The trace goes on after dbt_start() and comes off before dbt_commit(), so the transaction's
    // own statements are not counted. A name without a key still returns 1: having nothing to do
    // is a success.
    sqlc_set_trace(count_statement, &statements);
    EXPECT_EQ(dbcv_update_idr_keys(a, "descr", "x"), 1);
    EXPECT_EQ(dbcv_update_idr_keys(a, "descr", nullptr), 1);
    sqlc_set_trace(nullptr, nullptr);
    EXPECT_EQ(statements, 0);
    EXPECT_EQ(dbt_commit(level), 1);
}

TEST_P(DbcvKeys, AnotherWritersInsertIsReadNotRepeated) {
    CVID a = make("APP", "file", "one", "1");
    int level = dbt_start();
    // The first insert loses to another writer's: the next pass reads again.
    sqlc_inject(SQLC_K_EXECUTE, 1, SQLC_E_DUPKEY, SQLC_ISAM_DUP);
    EXPECT_EQ(dbcv_update_idr_keys(a, "created_in", "siteC"), 1);
    sqlc_inject_clear();
    EXPECT_EQ(dbt_commit(level), 1);
    // Only the error is injected, there is no real second writer. The duplicate must end neither
    // the update nor leave a message, and exactly one key row may remain.
    EXPECT_EQ(key_rows("created_in"), 1);
    EXPECT_EQ(key_column(a, 1), dbcv_get_idr_key("created_in", "siteC"));
    EXPECT_TRUE(take_ids().empty());
}

TEST_P(DbcvKeys, FailuresAreReported) {
    CVID a = make("APP", "file", "one", "1");
    EXPECT_EQ(dbcv_update_idr_keys(a, "created_in", "x"), 0);  // outside a transaction
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_DB_TXN_NEEDED}));
    int level = dbt_start();
    // Each injection hits one call. Failing the open breaks the reading of the key; failing the
    // execute further down lets the reading pass and breaks the insert. The messages are taken in
    // between, so each failure has to report itself.
    sqlc_inject(SQLC_K_OPEN, 1, SQLC_E_GENERIC, 0, "broken");
    EXPECT_EQ(dbcv_update_idr_keys(a, "created_in", "x"), 0);
    EXPECT_FALSE(take_ids().empty());
    sqlc_inject(SQLC_K_EXECUTE, 1, SQLC_E_GENERIC, 0, "broken");
    EXPECT_EQ(dbcv_update_idr_keys(a, "created_in", "x"), 0);  // the insert fails for another reason
    EXPECT_FALSE(take_ids().empty());
    sqlc_inject(SQLC_K_OPEN, 1, SQLC_E_GENERIC, 0, "broken");
    // -1 means the lookup failed, as distinct from 0, which means that no such key exists.
    EXPECT_EQ(dbcv_get_idr_key("created_in", "x"), -1);
    EXPECT_FALSE(take_ids().empty());
    // Cleared before the cancel, so that no leftover injection can strike its statements.
    sqlc_inject_clear();
    dbt_cancel(level);
    EXPECT_EQ(key_rows("created_in"), 0);
}

TEST_P(DbcvKeys, LocalDataBaseIdKeys) {
    int created = 0, modifiable = 0;
    dbcv_set_local_dbid("here");
    dbcv_local_dbid_keys(&created, &modifiable);
    // No key row holds "here" yet, so both keys are 0; setting the local id alone creates none.
    EXPECT_EQ(created, 0);
    EXPECT_EQ(modifiable, 0);
    CVID a = make("APP", "file", "one", "1");
    keyed(a, "created_in", "here");
    keyed(a, "modifiable_in", "here");
    // Set again now that the key rows exist; the return value is the "modifiable_in" key, which is
    // also what column 3 holds.
    EXPECT_EQ(dbcv_set_local_dbid("here"), dbcv_get_idr_key("modifiable_in", "here"));
    dbcv_local_dbid_keys(&created, &modifiable);
    EXPECT_EQ(created, dbcv_get_idr_key("created_in", "here"));
    EXPECT_EQ(created, key_column(a, 1));
    EXPECT_EQ(modifiable, key_column(a, 3));
    // A key belongs to a name and value pair, so the same "here" under two names has two different
    // keys.
    EXPECT_NE(created, modifiable);
}

ZEM_SQLC_BACKENDS(DbcvKeys);

}  // namespace
