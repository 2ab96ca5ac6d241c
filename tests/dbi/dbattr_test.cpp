// The attribute cache and the attribute table on a seeded repository of
// both backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbad.h"
#include "dbat.h"
#include "dbcv.h"
#include "dbi_support.h"
#include "dbs.h"
#include "dbt.h"
#include "dbu.h"
#include "emi.h"
#include "emi_ids.h"
#include "mtx.h"
#include "plat/Env.h"
#include "sqlc.h"
#include "support/sqlc_fixture.h"
#include "testhooks.h"

using dbitest::take_ids;
using dbitest::take_messages;

namespace {

constexpr CVID kOwner = 101;  // the seed's root member
constexpr CVID kType = 14;

void count_stmt(const char *, void *arg) {
    ++*(int *)arg;
}

// Gives a test a seeded repository, fresh attribute and object-version caches and an open memory
// context. The tests tell a cached answer from a read of the data base by counting statements:
// count_on() starts the count, and stmts stays 0 as long as the cache answers.
class Attr : public testsupport::SqlcTest {
protected:
    MTXID ctx = MTXID_BAD;
    int stmts = 0;
    void SetUp() override {
        testsupport::SqlcTest::SetUp();
        testing::internal::CaptureStdout();
        int made = dbu_make_repository("/repo/attr/db", 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(made, 1);
        // The caches belong to the process, not to the fixture; without the reset, entries of an
        // earlier test or of the other backend could answer here.
        dbat_cache_test_reset();
        dbcv_cache_test_reset();
        ASSERT_EQ(dbat_cache_init(), 1);
        ASSERT_EQ(dbcv_cache_init(), 1);
        dbs_test_adopt("/repo/attr");
        ctx = MTX_OPEN();
        take_messages();
    }
    void TearDown() override {
        // Trace and injected errors go first, so that the cancel below reaches the data base as
        // usual. The cancel takes level 1, the outermost, and so ends a transaction that a test
        // left open by stopping halfway.
        sqlc_set_trace(nullptr, nullptr);
        sqlc_inject_clear();
        if (dbt_intransac()) dbt_cancel(1);
        dbt_reset();
        dbs_set_perm_cache_mode(0);
        mtx_close(ctx);
        dbat_cache_test_reset();
        dbcv_cache_test_reset();
        take_messages();
        testsupport::SqlcTest::TearDown();
    }
    void count_on() {
        stmts = 0;
        sqlc_set_trace(count_stmt, &stmts);
    }
    // Creates an attribute of kOwner in its own transaction.
    atid make(const char *name, const char *text, int kind = DBAT_KIND_NONE, const char *s = nullptr,
              int32_t i = 0, double f = 0) {
        EXPECT_EQ(dbt_start(), 1);
        atid a = dbat_create(kOwner, name, kType, kind, text, s, i, f);
        EXPECT_EQ(dbt_commit(1), 1);
        return a;
    }
    // Runs a writer in its own transaction.
    template <class F>
    int in_tx(F f) {
        EXPECT_EQ(dbt_start(), 1);
        int r = f();
        EXPECT_EQ(dbt_commit(1), 1);
        return r;
    }
    struct Row {
        std::string text, strval;
        // Indicators as sqlc sets them: 0 for a value, -1 for NULL.
        int text_ind = 0, str_ind = 0, int_ind = 0, float_ind = 0;
        int32_t intval = 0;
        double floatval = 0;
    };
    // Reads the row straight from attrib, past the cache, to compare what is stored with what the
    // cache says. The statement is prepared once and kept. It would be counted too, so the tests
    // that count end the trace before calling this.
    static Row row(int32_t id) {
        Row r;
        if (!sqlc_prepared("t_row"))
            sqlc_prepare("t_row", "select textval, strval, intval, floatval from attrib where id = ?");
        sqlc_param in = sqlc_pint(id);
        sqlc_out out[4] = {sqlc_oblob(&r.text, &r.text_ind), sqlc_oblob(&r.strval, &r.str_ind),
                           sqlc_oint(&r.intval, &r.int_ind), sqlc_ofloat(&r.floatval, &r.float_ind)};
        EXPECT_EQ(sqlc_select1("t_row", &in, 1, out, 4), 0);
        return r;
    }
};

// There is one attribute table, with id 0, and the registry gives it for the names asked here.
// Table id 5 doesn't exist, so the read gives nullptr and a message.
TEST_P(Attr, RegistryBothWays) {
    EXPECT_STREQ(dbat_table_name(0), "attrib");
    EXPECT_EQ(dbat_table_id("anything"), 0);
    EXPECT_STREQ(dbat_table_of("anything"), "attrib");
    EXPECT_STREQ(dbat_table_name(dbat_table_id("x")), dbat_table_of("x"));
    EXPECT_EQ(dbat_textval(0, 5), nullptr);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_ATTR_BAD_TABLE});
}

// Every value kind: typed copy, text column and compiled value byte for byte.
TEST_P(Attr, ValueKindsRoundTrip) {
    std::string longstr(100, 's');
    std::string huge(5000, 'h');
    huge[10] = '\'';
    const struct {
        const char *name;
        int kind;
        std::string text, s;
        int32_t i;
        double f;
    } cases[] = {
        {"f", DBAT_KIND_FLOAT, "2.5", "", 0, 2.5}, {"n", DBAT_KIND_NONE, "", "", 0, 0},
        {"i", DBAT_KIND_INT, "-7", "", -7, 0},     {"s", DBAT_KIND_STR, longstr, longstr, 0, 0},
        {"big", DBAT_KIND_STR, huge, huge, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        atid a = make(c.name, c.text.c_str(), c.kind, c.s.c_str(), c.i, c.f);
        ASSERT_GE(a.id, 10001);
        EXPECT_EQ(a.table, 0);
        Row r = row(a.id);
        EXPECT_EQ(r.text_ind, 0);
        EXPECT_EQ(r.text, c.text);  // stored whole, no terminator
        // Only the typed copy of the attribute's own kind is filled; the other two are NULL, and
        // DBAT_KIND_NONE leaves all three NULL.
        EXPECT_EQ(r.str_ind, c.kind == DBAT_KIND_STR ? 0 : -1);
        if (c.kind == DBAT_KIND_STR) {
            // strval holds at most 64 characters: the 100 of longstr are cut there, while textval
            // has them whole.
            EXPECT_EQ(r.strval, c.s.substr(0, 64));
        }
        EXPECT_EQ(r.int_ind, c.kind == DBAT_KIND_INT ? 0 : -1);
        if (c.kind == DBAT_KIND_INT) {
            EXPECT_EQ(r.intval, c.i);
        }
        EXPECT_EQ(r.float_ind, c.kind == DBAT_KIND_FLOAT ? 0 : -1);
        if (c.kind == DBAT_KIND_FLOAT) {
            EXPECT_EQ(r.floatval, c.f);
        }
        const char *t = dbat_textval(a.id, a.table);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t), c.text);  // empty is a value, not "no value"
        EXPECT_EQ(dbat_get_atid(kOwner, c.name), a);
        EXPECT_EQ(dbat_type(a.id, a.table), kType);
        EXPECT_EQ(dbat_owner(a.id, a.table), kOwner);
    }
    // The compiled value: length word, bytes (a zero among them), read back whole.
    atid a = dbat_get_atid(kOwner, "i");
    // With no compiled value the read gives an empty string, not a null pointer, so
    // dbat_has_binval is what tells whether there is one.
    EXPECT_EQ(dbat_has_binval(a.id, 0), 0);
    EXPECT_STREQ(dbat_binval(a.id, 0), "");
    // The first four bytes are the length, high byte first: 5, followed by the five bytes 'a', 0,
    // 'b', 0xff, 'c'. The zero inside means that the length word, not a terminator, has to mark
    // the end.
    const unsigned char bin[] = {0, 0, 0, 5, 'a', 0, 'b', 0xff, 'c'};
    EXPECT_EQ(in_tx([&] { return dbat_set_binval(a.id, 0, bin); }), 1);
    EXPECT_EQ(dbat_has_binval(a.id, 0), 1);
    EXPECT_EQ(memcmp(dbat_binval(a.id, 0), bin, sizeof bin), 0);
    EXPECT_EQ(dbat_binval(a.id, 0)[sizeof bin], '\0');
    // A stored blob whose size differs from its length word + 4.
    sqlc_param in[2] = {sqlc_pbytes("\0\0\0\x09xy", 6), sqlc_pint(a.id)};
    // The length word says 9, so 13 bytes are due, but the blob has 6. The update goes around the
    // cache, and the next read sees it without an invalidate.
    ASSERT_EQ(sqlc_exec_immediate("update attrib set binval = ? where id = ?", in, 2), 0);
    EXPECT_STREQ(dbat_binval(a.id, 0), "");
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_ATTR_BAD_COMPILED});
    // A NULL text column is not an empty one.
    sqlc_param n = sqlc_pint(a.id);
    ASSERT_EQ(sqlc_exec_immediate("update attrib set textval = null where id = ?", &n, 1), 0);
    // A direct update doesn't reach the cache, so a text still held there could be returned in
    // place of the NULL.
    dbat_cache_invalidate(a.id, 0);
    EXPECT_EQ(dbat_textval(a.id, 0), nullptr);
    EXPECT_EQ(take_ids(), (std::vector<int>{EMI_DB_ATTR_BAD_TEXTVAL, EMI_DB_ATTR_BAD_ID}));
    EXPECT_EQ(dbat_textval(999999, 0), nullptr);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_ATTR_BAD_ID});
}

// Inline, overflow and uncached values; reads of cached values send nothing.
TEST_P(Attr, ValueLengthsAndOverflow) {
    // Texts of 1 to 1024 characters are answered from the cache once the entry is loaded; longer
    // ones are read again on each call. The empty text is read each time as well, since in the
    // cache it looks the same as a value that isn't held.
    const struct {
        size_t len;
        bool db_read;  // every value read goes to the data base
    } cases[] = {{0, true}, {1, false}, {63, false}, {64, false}, {1024, false}, {1025, true}, {3000, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string v(c.len, 'v'), name = "len" + std::to_string(c.len);
        atid a = make(name.c_str(), v.c_str());
        // The last argument 1 loads the row on a miss; with 0 the lookup stays in the cache.
        // Loading here keeps the row fetch out of the count.
        ASSERT_NE(dbat_cache_lookup(a.id, 0, 1), nullptr);
        count_on();
        EXPECT_EQ(std::string(dbat_textval(a.id, 0)), v);
        EXPECT_EQ(std::string(dbat_textval(a.id, 0)), v);
        // Two reads, so 2 means that neither was served from the cache; a value kept by the first
        // read would give 1.
        EXPECT_EQ(stmts, c.db_read ? 2 : 0);
        sqlc_set_trace(nullptr, nullptr);
    }
    // The last long value holds the overflow buffer; a second one takes it.
    atid a = dbat_get_atid(kOwner, "len64");
    atid b = dbat_get_atid(kOwner, "len1024");
    count_on();
    EXPECT_EQ(std::string(dbat_textval(a.id, 0)), std::string(64, 'v'));
    // 64 characters don't fit in the entry itself and need the single overflow buffer, which
    // len1024 had taken, so the text is read again once.
    EXPECT_EQ(stmts, 1);
    EXPECT_EQ(dbat_mod_time(b.id, 0), dbat_cache_lookup(b.id, 0, 0)->modify_time);
    EXPECT_EQ(stmts, 1);
    // Invalidating the holder releases the buffer.
    dbat_cache_invalidate(b.id, 0);
    EXPECT_EQ(std::string(dbat_textval(b.id, 0)), std::string(1024, 'v'));
    EXPECT_EQ(stmts, 3);  // the row fetch and the text
}

TEST_P(Attr, SettersSeenWithoutStatementAndByASecondConnection) {
    atid a = make("v", "old", DBAT_KIND_STR, "old");
    ASSERT_NE(dbat_cache_lookup(a.id, 0, 1), nullptr);
    // Each setter runs after the ones above it on the same row, so strval stays "old" until the
    // last step. The times 1000 to 1003 are followed by mt, which goes up by one per step.
    const struct {
        const char *what;
        std::function<int()> set;
        const char *text;
        const char *strval;  // nullptr: unchanged from the last row
    } steps[] = {
        {"int", [&] { return dbat_put_val_int(a.id, 0, "12", 1000, 12); }, "12", "old"},
        {"float", [&] { return dbat_put_val_float(a.id, 0, "1.5", 1001, 1.5); }, "1.5", "old"},
        {"gen", [&] { return dbat_put_val_gen(a.id, 0, "g", 1002); }, "g", "old"},
        {"str", [&] { return dbat_put_val_str(a.id, 0, "new", 1003, "new"); }, "new", "new"},
    };
    int32_t mt = 1000;
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(in_tx(s.set), 1);
        count_on();
        EXPECT_STREQ(dbat_textval(a.id, 0), s.text);
        EXPECT_EQ(dbat_mod_time(a.id, 0), mt++);
        // Zero statements means the setter changed the cached entry along with the row.
        EXPECT_EQ(stmts, 0);
        sqlc_set_trace(nullptr, nullptr);
        Row r = row(a.id);
        EXPECT_EQ(r.text, s.text);
        EXPECT_EQ(r.strval, s.strval);  // typed copies not named keep their values
    }
    Row r = row(a.id);
    EXPECT_EQ(r.intval, 12);
    EXPECT_EQ(r.floatval, 1.5);
    EXPECT_EQ(in_tx([&] { return dbat_set_modtime(a.id, 0, 77); }), 1);
    EXPECT_EQ(in_tx([&] { return dbat_set_name(a.id, 0, "w"); }), 1);
    count_on();
    EXPECT_EQ(dbat_mod_time(a.id, 0), 77);
    EXPECT_EQ(dbat_get_atid(kOwner, "w"), a);
    EXPECT_EQ(stmts, 0);
    // A second connection reads the committed row.
    testsupport::SecondConn c;
    ASSERT_TRUE(db.second(&c));
    ASSERT_EQ(c.exec("create table seen as select name, modify_time from attrib where id = " +
                     std::to_string(a.id)),
              0);
    char name[40];
    int32_t seen_mt = 0;
    sqlc_out o[2] = {sqlc_ostr(name, sizeof name), sqlc_oint(&seen_mt)};
    sqlc_prepare("t_seen", "select name, modify_time from seen");
    ASSERT_EQ(sqlc_select1("t_seen", nullptr, 0, o, 2), 0);
    EXPECT_STREQ(name, "w");
    EXPECT_EQ(seen_mt, 77);
}

TEST_P(Attr, RenameOntoExistingNameRefused) {
    atid a = make("one", "1");
    make("two", "2");
    ASSERT_NE(dbat_cache_lookup(a.id, 0, 1), nullptr);
    ASSERT_EQ(dbt_start(), 1);
    // kOwner already has an attribute "two", so the update breaks the unique key and nothing is
    // renamed.
    EXPECT_EQ(dbat_set_name(a.id, 0, "two"), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_DUPLICATE_KEY});
    // The cancel is needed before going on: after a failed statement PostgreSQL refuses further
    // ones until the transaction is rolled back.
    EXPECT_EQ(dbt_cancel(1), 1);
    // The argument is the outcome of the transaction: 0 gives changed entries their earlier
    // content, 1 keeps the changes.
    dbat_cache_tx_end(0);
    EXPECT_STREQ(dbat_cache_lookup(a.id, 0, 0)->name, "one");
    EXPECT_EQ(dbat_get_atid(kOwner, "one"), a);
    // Too long for the column: refused, never cut.
    std::string longname(33, 'n');
    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(dbat_set_name(a.id, 0, longname.c_str()), 0);
    EXPECT_FALSE(take_ids().empty());
    EXPECT_EQ(dbt_cancel(1), 1);
    EXPECT_STREQ(dbat_cache_lookup(a.id, 0, 0)->name, "one");
}

// An outermost cancel gives every changed entry its earlier content back and
// drops the entries of rows the transaction made or read.
TEST_P(Attr, CancelRestoresCache) {
    atid a = make("keep", "before", DBAT_KIND_STR, "before");
    ASSERT_NE(dbat_cache_lookup(a.id, 0, 1), nullptr);
    int32_t mt = dbat_mod_time(a.id, 0);
    // Each change runs on the same attribute, so a case whose cancel left something behind would
    // also spoil the next one. The 200 characters of "gen" are more than an entry holds inline,
    // which makes the cancel bring back a short text after a long one.
    const struct {
        const char *what;
        std::function<void()> change;
    } cases[] = {
        {"int", [&] { dbat_put_val_int(a.id, 0, "9", 5, 9); }},
        {"float", [&] { dbat_put_val_float(a.id, 0, "9.5", 5, 9.5); }},
        {"gen", [&] { dbat_put_val_gen(a.id, 0, std::string(200, 'g').c_str(), 5); }},
        {"str", [&] { dbat_put_val_str(a.id, 0, "after", 5, "after"); }},
        {"name", [&] { dbat_set_name(a.id, 0, "renamed"); }},
        {"modtime", [&] { dbat_set_modtime(a.id, 0, 5); }},
        {"delete", [&] { dbat_delete(a.id, 0); }},
        {"uncache", [&] { dbs_uncache(); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(dbt_start(), 1);
        atid fresh = dbat_create(kOwner, "fresh", kType, DBAT_KIND_NONE, "x", nullptr, 0, 0);
        ASSERT_NE(dbat_cache_lookup(fresh.id, 0, 1), nullptr);  // read inside the transaction
        c.change();
        ASSERT_EQ(dbt_cancel(1), 1);
        dbat_cache_tx_end(0);
        // The row vanished with the cancel, so an entry read inside the transaction would describe
        // a row that doesn't exist.
        EXPECT_EQ(dbat_cache_lookup(fresh.id, 0, 0), nullptr);
        EXPECT_EQ(dbat_get_atid(kOwner, "fresh"), dbat_null_atid);
        atinfo *e = dbat_cache_lookup(a.id, 0, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, "keep");
        EXPECT_EQ(e->modify_time, mt);
        count_on();
        EXPECT_STREQ(dbat_textval(a.id, 0), "before");
        EXPECT_EQ(dbat_get_atid(kOwner, "keep"), a);
        // The entry was put back, not dropped: a dropped one would answer correctly too, but with
        // a read of the data base.
        EXPECT_EQ(stmts, 0);
        sqlc_set_trace(nullptr, nullptr);
        EXPECT_EQ(row(a.id).text, "before");
    }
    // A commit keeps the change.
    EXPECT_EQ(in_tx([&] { return dbat_put_val_gen(a.id, 0, "done", 6); }), 1);
    dbat_cache_tx_end(1);
    EXPECT_STREQ(dbat_textval(a.id, 0), "done");
}

// A failed outermost commit gives the cache back through the end hook.
TEST_P(Attr, FailedCommitRestoresCache) {
    atid a = make("c", "before");
    ASSERT_NE(dbat_cache_lookup(a.id, 0, 1), nullptr);
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_EQ(dbat_put_val_gen(a.id, 0, "after", 9), 1);
    ASSERT_EQ(dbat_set_name(a.id, 0, "c2"), 1);
    // Makes the commit fail with -255. The cache must then be put back by way of dbt_commit
    // itself, without a call of dbat_cache_tx_end from the test.
    sqlc_inject(SQLC_K_COMMIT, 1, -255, 0);
    EXPECT_EQ(dbt_commit(1), 0);
    take_messages();
    EXPECT_STREQ(dbat_textval(a.id, 0), "before");
    EXPECT_EQ(dbat_get_atid(kOwner, "c"), a);
    EXPECT_EQ(dbat_cache_lookup_name(kOwner, "c2", 0), nullptr);
}

// The attributes of an object version cached as permanent live in the
// permanent part and are looked for in the cache only.
TEST_P(Attr, PermanentOwner) {
    // An object version entered while this mode is on becomes permanent. The mode goes off again
    // at once, so what make() adds below is permanent through its owner and not through the mode.
    dbs_set_perm_cache_mode(1);
    ASSERT_NE(dbcv_cache_insert(kOwner, "s", 1, 1, "me", 0, 0, "sub", "t", "n", "1", 0, 0, 1, 100, 0),
              nullptr);
    dbs_set_perm_cache_mode(0);
    ASSERT_EQ(dbcv_cache_is_perm(kOwner), 1);
    count_on();
    EXPECT_EQ(dbat_get_atid(kOwner, "role_definitions"), dbat_null_atid);
    EXPECT_EQ(stmts, 0);
    dbat_cache_insert(1, 0, "ring", 1, "r", 7, 0);
    atid a = make("p", "pv");
    EXPECT_EQ(dbs_get_perm_cache_mode(), 0);
    atinfo *e = dbat_cache_lookup(a.id, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->permanent, 1);
    EXPECT_EQ(dbat_cache_lookup(1, 0, 0), nullptr);  // the ring was dropped
    EXPECT_EQ(dbat_get_atid(kOwner, "p"), a);
    char **list = dbat_export_cache(ctx);
    ASSERT_NE(list[0], nullptr);
    EXPECT_STREQ(list[1], "p");
}

TEST_P(Attr, DeleteDropsRowAndEntry) {
    atid a = make("gone", "x");
    ASSERT_NE(dbat_cache_lookup(a.id, 0, 1), nullptr);
    EXPECT_EQ(in_tx([&] { return dbat_delete(a.id, 0); }), 1);
    EXPECT_EQ(dbat_cache_lookup(a.id, 0, 0), nullptr);
    EXPECT_EQ(dbat_get_atid(kOwner, "gone"), dbat_null_atid);
    EXPECT_EQ(in_tx([&] { return dbat_delete(a.id, 0); }), 0);
    // Writers outside a transaction are refused.
    EXPECT_EQ(dbat_put_val_gen(a.id, 0, "x", 1), 0);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_TXN_NEEDED});
}

TEST_P(Attr, ListsAndBatchLoad) {
    EXPECT_EQ(dbat_get_attrs(kOwner, 0, ctx)[0], nullptr);
    make("a1", "1");
    make("o'q", "quote");
    make("oq", "plain");
    char **names = dbat_get_attrs(kOwner, 0, ctx);
    std::vector<std::string> got;
    for (char **p = names; *p; p++) got.push_back(*p);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a1", "o'q", "oq"}));
    // Type 0 above lists the attributes without regard to type; 999 matches none and gives an
    // empty list, not a null pointer.
    EXPECT_EQ(dbat_get_attrs(kOwner, 999, ctx)[0], nullptr);
    // Only object-version columns: no statement.
    char *cvcols[] = {(char *)"status", (char *)"!name", nullptr};
    count_on();
    EXPECT_EQ(dbat_cache_attrvals(ctx, kOwner, cvcols), 1);
    EXPECT_EQ(stmts, 0);
    // A name holding a quote selects exactly that attribute.
    char *want[] = {(char *)"!o'q", (char *)"version", nullptr};
    EXPECT_EQ(dbat_cache_attrvals(ctx, kOwner, want), 1);
    stmts = 0;
    atinfo *e = dbat_cache_lookup_name(kOwner, "o'q", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "quote");
    // "oq" is what the name would become if its quote were lost; it must not have been loaded.
    EXPECT_EQ(dbat_cache_lookup_name(kOwner, "oq", 0), nullptr);
    EXPECT_EQ(stmts, 0);
}

TEST_P(Attr, ReadRetriesBusyBlob) {
    atid a = make("r", "");
    testing::internal::CaptureStderr();
    sqlc_inject(SQLC_K_SELECT1, -1, -604, -164);
    // The injected error lasts through the retries, so the read gives up with an empty string, a
    // line on stderr and a message.
    EXPECT_EQ(dbat_binval(a.id, 0)[0], '\0');
    sqlc_inject_clear();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dbat_binval exceeded retry count\n");
    EXPECT_FALSE(take_ids().empty());
}

ZEM_SQLC_BACKENDS(Attr);

// ---- the cache alone ----

class AtCache : public testing::Test {
protected:
    MTXID ctx = MTXID_BAD;
    void SetUp() override {
        dbat_cache_test_reset();
        ASSERT_EQ(dbat_cache_init(), 1);
        ctx = MTX_OPEN();
    }
    void TearDown() override {
        dbs_set_perm_cache_mode(0);
        mtx_close(ctx);
        dbat_cache_test_reset();
        take_messages();
    }
    // Inserts the ids from to from + count - 1, named after the id, so fill(1, 1024) makes n1 to
    // n1024. They belong to owner 7 with type 8, and the id serves as the modification time.
    static void fill(int from, int count) {
        for (int i = from; i < from + count; i++)
            dbat_cache_insert(i, 0, ("n" + std::to_string(i)).c_str(), i, "v", 7, 8);
    }
};

// The ring has 1024 places. The 1025th insertion takes the place of the oldest entry, id 1, which
// is then gone by id and by name, while id 2 stays.
TEST_F(AtCache, RingOldestFirst) {
    fill(1, 1024);
    EXPECT_NE(dbat_cache_lookup(1, 0, 0), nullptr);
    fill(1025, 1);
    EXPECT_EQ(dbat_cache_lookup(1, 0, 0), nullptr);
    EXPECT_NE(dbat_cache_lookup(2, 0, 0), nullptr);
    EXPECT_NE(dbat_cache_lookup(1025, 0, 0), nullptr);
    EXPECT_EQ(dbat_cache_lookup_name(7, "n1", 0), nullptr);
    EXPECT_EQ(dbat_cache_lookup_name(7, "n1025", 0)->id, 1025);
    // One row, one entry: inserting it again writes over its slot.
    atinfo *e = dbat_cache_insert(2, 0, "n2", 99, "w", 7, 8);
    EXPECT_EQ(e, dbat_cache_lookup(2, 0, 0));
    EXPECT_EQ(e->modify_time, 99);
    EXPECT_NE(dbat_cache_lookup(3, 0, 0), nullptr);
}

// 1023 permanent entries still leave the size at 1024; the next one adds 512 and sends the
// message, giving 1536. With 1100 permanent entries, turning the mode off sets the size to 1100 +
// 512 = 1612, so 512 places are left for the ring.
TEST_F(AtCache, PermanentGrowthAndResize) {
    Env_Set("ZEMDB_VERBOSE", "1");
    dbitest::RepoDir dir;
    testing::internal::CaptureStdout();
    ASSERT_EQ(dbs_init(dir.db().c_str()), 1);
    testing::internal::GetCapturedStdout();
    take_messages();
    dbs_set_perm_cache_mode(1);
    fill(1, 1023);
    EXPECT_EQ(dbat_cache_size(), 1024);
    EXPECT_TRUE(take_ids().empty());
    fill(1024, 1);
    EXPECT_EQ(dbat_cache_size(), 1536);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_DB_ATTR_CACHE_SMALL});
    fill(1025, 1100 - 1024);
    dbs_set_perm_cache_mode(0);
    EXPECT_EQ(dbat_cache_size(), 1612);
    // Permanent entries are never replaced by the ring.
    fill(5000, 2000);
    EXPECT_NE(dbat_cache_lookup(1, 0, 0), nullptr);
    EXPECT_NE(dbat_cache_lookup(1100, 0, 0), nullptr);
    EXPECT_EQ(dbat_cache_lookup(5000, 0, 0), nullptr);
    // Dropping the ring keeps the permanent part.
    dbat_cache_invalidate(0, 0);
    EXPECT_NE(dbat_cache_lookup(1, 0, 0), nullptr);
    // Id 0 stands for the whole ring: even its newest entry, 6999, is gone.
    EXPECT_EQ(dbat_cache_lookup(6999, 0, 0), nullptr);
    Env_Unset("ZEMDB_VERBOSE");
}

TEST_F(AtCache, ExportImport) {
    EXPECT_EQ(dbat_export_cache(ctx)[0], nullptr);
    std::string hundred(100, 'h');
    dbs_set_perm_cache_mode(1);
    dbat_cache_insert(12, 0, "a", 345, "val", 88, 52);
    dbat_cache_insert(13, 0, "b", 1, hundred.c_str(), 88, 0);
    dbat_cache_insert(14, 0, "c", 1, "", 88, 0);
    dbs_set_perm_cache_mode(0);
    dbat_cache_insert(20, 0, "ring", 1, "r", 88, 0);
    dbat_cache_invalidate(14, 0);  // a deleted row never comes back
    char **list = dbat_export_cache(ctx);
    std::vector<std::string> got;
    for (char **p = list; *p; p++) got.push_back(*p);
    // The first string of an entry is id;table;modification time;owner;type. The 100 characters of
    // "b" are too long to be held in the entry and are exported as an empty value; the ring entry
    // and the invalidated id 14 are left out.
    EXPECT_EQ(got, (std::vector<std::string>{"12;0;345;88;52", "a", "val", "13;0;1;88;0", "b", ""}));
    // A fresh cache loads them as permanent entries.
    dbat_cache_test_reset();
    dbat_cache_init();
    dbat_cache_insert(99, 0, "old", 1, "o", 1, 1);
    // The list lives in ctx, so it outlasts the reset of the cache it was made from. The import
    // also drops the ring, which is why 99 is gone below.
    EXPECT_EQ(dbat_import_cache(list), 1);
    EXPECT_EQ(dbs_get_perm_cache_mode(), 0);
    atinfo *e = dbat_cache_lookup(12, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->permanent, 1);
    EXPECT_STREQ(e->value, "val");
    EXPECT_EQ(e->modify_time, 345);
    EXPECT_EQ(e->owner, 88);
    EXPECT_EQ(e->type, 52);
    EXPECT_STREQ(dbat_cache_lookup(13, 0, 0)->value, "");
    EXPECT_EQ(dbat_cache_lookup(99, 0, 0), nullptr);
    EXPECT_EQ(dbat_cache_lookup(14, 0, 0), nullptr);
    // Faulty lists change nothing.
    std::string name33(33, 'x');
    // The faults in turn: a field missing, text after the last number, a number beyond 32 bits, a
    // value missing, a name of 33 characters, one id twice, and a table id that doesn't exist.
    const std::vector<std::vector<const char *>> bad = {
        {"1;0;2;3", "n", "v"},
        {"1;0;2;3;4x", "n", "v"},
        {"1;0;2;3;99999999999", "n", "v"},
        {"1;0;2;3;4", "n"},
        {"1;0;2;3;4", name33.c_str(), "v"},
        {"1;0;2;3;4", "n", "v", "1;0;2;3;4", "m", "w"},
        {"1;5;2;3;4", "n", "v"},
    };
    for (auto &b : bad) {
        SCOPED_TRACE(b[0]);
        std::vector<char *> l;
        for (const char *s : b) l.push_back((char *)s);
        l.push_back(nullptr);
        EXPECT_EQ(dbat_import_check(l.data()), 0);
        EXPECT_EQ(dbat_import_cache(l.data()), 0);
        EXPECT_EQ(take_ids(), (std::vector<int>{EMI_DB_ATTR_IMPORT_BAD, EMI_DB_ATTR_IMPORT_BAD}));
        EXPECT_EQ(dbs_get_perm_cache_mode(), 0);
        EXPECT_NE(dbat_cache_lookup(12, 0, 0), nullptr);
        // The list is judged whole before anything is entered: where id 1 comes twice, its first,
        // good entry must not stay either.
        EXPECT_EQ(dbat_cache_lookup(1, 0, 0), nullptr);
    }
}

// 32 characters is the longest name allowed, and the punctuation in the last case is accepted
// along with letters and digits.
TEST(AtName, Validation) {
    const struct {
        std::string name;
        int ok;
        int msg;
    } cases[] = {
        {std::string(32, 'a'), 1, 0}, {std::string(33, 'a'), 0, EMI_DB_NAME_TOO_LONG},
        {"", 0, EMI_DB_NAME_EMPTY},   {"a b", 0, EMI_DB_NAME_BAD_CHAR},
        {"!&=^~@#_.+-:Az09", 1, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dbat_valid_name(c.name.c_str()), c.ok);
        EXPECT_EQ(take_ids(), c.msg ? std::vector<int>{c.msg} : std::vector<int>{});
    }
    EXPECT_EQ(dbat_is_cv_column("status"), 1);
    EXPECT_EQ(dbat_is_cv_column("Status"), 0);
}

}  // namespace
