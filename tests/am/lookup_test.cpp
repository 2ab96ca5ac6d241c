// Attribute lookup on a seeded repository: the cache after a miss along
// object, type and super type, its wrap-around, a cyclic chain, the method
// test, attribute-type records and the built-in attributes.
#include <set>
#include <tuple>

#include "acs.h"
#include "am.h"
#include "am/am_repo.h"
#include "cvm.h"
#include "dbcv.h"
#include "dbi/dbcv_support.h"
#include "dstr.h"

using dbitest::take_messages;

namespace {

// Fixture for lookups on a three-link chain: obj, its type t1 and that type's super type t0. A
// question that inherits walks them in this order, so a test chooses the depth of a hit by the
// owner it hands to attr().
class AmLookup : public amtest::AmRepoTest {
protected:
    CVID t0 = 0, t1 = 0, obj = 0;
    void SetUp() override {
        amtest::AmRepoTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the setup would go on without a usable repository.
        if (HasFatalFailure()) return;
        am_test_reset();
        cvm_test_reset();
        // obj is of type t1, whose super type is t0; both are types (of the root type cvtype, id 1).
        t0 = make("cvtype", "t0", 1);
        t1 = make("cvtype", "t1", 1);
        obj = make("t1", "obj", t1);
        tx([&] { return dbcv_set_supertype(t1, t0); });
        // Drops what the setup itself raised, because later tests count messages exactly or look
        // at the last one.
        take_messages();
    }
    // Access control is reset as well because BuiltinNamesAndValues initializes it, and its status
    // table would otherwise reach the next test.
    void TearDown() override {
        am_test_reset();
        acs_test_reset();
        amtest::AmRepoTest::TearDown();
    }
    // The text is fixed and only the type varies, so one helper serves strings (14), methods (17)
    // and integers (12). The lambda answers false on the bad id so that tx sees the failed create,
    // and the id leaves it through the captured a.
    atid attr(CVID owner, const char *name, CVID type) {
        atid a = dbat_null_atid;
        tx([&] {
            a = dbat_create(owner, name, type, DBAT_KIND_STR, "text", "text", 0, 0);
            return !(a == dbat_bad_atid);
        });
        return a;
    }
};

using Q = std::tuple<CVID, int, std::string>;

// Gathers the cache as a set, so slot order does not matter. It expects null answers throughout
// and therefore fits only a cache that holds misses. Equal entries would merge here, which is why
// the caller checks the count as well.
std::set<Q> cached() {
    std::set<Q> out;
    for (int i = 0; i < am_cache_count(); i++) {
        am_cache_view e = am_cache_entry(i);
        EXPECT_TRUE(e.a == dbat_null_atid);
        out.insert({e.cvid, e.inherit, e.name});
    }
    return out;
}

TEST_P(AmLookup, MissAlongTheChainCachesEveryQuestion) {
    EXPECT_EQ(Cvm_super_type(obj), t1);
    EXPECT_EQ(Cvm_super_type(t1), t0);
    EXPECT_EQ(Cvm_super_type(t0), 0u);
    EXPECT_EQ(Cvm_super_type(1), 0u);  // a root type
    // Three objects with two inherit flags each give 6 entries: flag 0 answers for the object
    // alone, flag 1 for the object and what lies above it.
    EXPECT_TRUE(Am_lookup_attr(obj, "absent", 1) == dbat_null_atid);
    EXPECT_EQ(am_cache_count(), 6);
    EXPECT_EQ(cached(), (std::set<Q>{{obj, 0, "absent"},
                                     {obj, 1, "absent"},
                                     {t1, 0, "absent"},
                                     {t1, 1, "absent"},
                                     {t0, 0, "absent"},
                                     {t0, 1, "absent"}}));
    // The second question is answered from the cache.
    EXPECT_TRUE(Am_lookup_attr(obj, "absent", 1) == dbat_null_atid);
    EXPECT_EQ(am_cache_count(), 6);
    // Found on the super type: the answer is that attribute.
    atid a = attr(t0, "found", 14);
    EXPECT_TRUE(Am_lookup_attr(obj, "found", 1) == a);
    // With flag 0 the question stops at obj, so the attribute on t0 is not seen. Null means a
    // definite no, whereas the bad id means a failed lookup or, from Am_cache_lookup, no entry.
    EXPECT_TRUE(Am_lookup_attr(obj, "found", 0) == dbat_null_atid);
    EXPECT_TRUE(Am_cache_lookup(obj, "found", 1) == a);
}

TEST_P(AmLookup, CacheWrapsAroundAndAnOuterCancelEmptiesIt) {
    // The cache has 512 slots. The stores for i = 512 and 513 land in slots 0 and 1 over 5000 and
    // 5001, slot 2 still holds 5002, and the next store goes to position 514 - 512 = 2.
    for (int i = 0; i < 514; i++) Am_cache_store(5000 + i, "n", 0, dbat_null_atid);
    EXPECT_EQ(am_cache_count(), 512);
    EXPECT_EQ(am_cache_entry(0).cvid, 5000u + 512);
    EXPECT_EQ(am_cache_entry(1).cvid, 5000u + 513);
    EXPECT_EQ(am_cache_entry(2).cvid, 5002u);
    EXPECT_EQ(am_cache_position(), 2);
    EXPECT_TRUE(Am_cache_lookup(5000, "n", 0) == dbat_bad_atid);  // overwritten
    EXPECT_TRUE(Am_cache_lookup(5002, "n", 1) == dbat_bad_atid);  // the inherit flag counts
    // Names are kept whole.
    std::string long_name(40, 'q');
    Am_cache_store(9, long_name.c_str(), 0, dbat_null_atid);
    // The two names agree in their first 40 characters, so a cache that cut names at 40 or fewer
    // would wrongly answer here.
    EXPECT_TRUE(Am_cache_lookup(9, (long_name + "x").c_str(), 0) == dbat_bad_atid);
    EXPECT_TRUE(Am_cache_lookup(9, long_name.c_str(), 0) == dbat_null_atid);
    // No transaction is open around this one, so its cancel is an outer one. It drops the entries
    // stored before it as well as the answer found inside it.
    int level = dbt_start();
    Am_lookup_attr(obj, "x", 1);
    dbt_cancel(level);
    EXPECT_EQ(am_cache_count(), 0);
}

TEST_P(AmLookup, CyclicChainFailsWithItsMessage) {
    // SetUp made t0 the super type of t1, so this closes the loop t1, t0, t1 and the walk from obj
    // has no natural end.
    tx([&] { return dbcv_set_supertype(t0, t1); });
    // The answer is bad and not null: the walk never reached an end, so absence was not
    // established.
    EXPECT_TRUE(Am_lookup_attr(obj, "absent", 1) == dbat_bad_atid);
    auto m = take_messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().id, EMI_AM_CHAIN_BOUND);
    // A failed lookup is asked again: nothing inherited was cached.
    EXPECT_TRUE(Am_cache_lookup(obj, "absent", 1) == dbat_bad_atid);
}

TEST_P(AmLookup, MethodTestAndTypeRecords) {
    atid m = attr(t0, "meth", 17);   // idr_method
    atid s = attr(t0, "plain", 14);  // string
    // Both attributes are reachable from obj, and only the type separates them. One that is no
    // method gives the same null as a missing name.
    EXPECT_TRUE(Am_lookup_method(obj, "meth") == m);
    EXPECT_TRUE(Am_lookup_method(obj, "plain") == dbat_null_atid);
    EXPECT_TRUE(Am_lookup_method(obj, "none") == dbat_null_atid);
    (void)s;
    // A user-defined attribute type inherits from the built-in one above it.
    CVID my = make("attype", "mymethod", 2);
    tx([&] { return dbcv_set_supertype(my, 17); });
    // The record comes from the walk up the super types: mymethod has none of its own, so the row
    // of type 17 is returned.
    const am_attype *rec = Am_attype_record(my);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, "idr_method");
    EXPECT_TRUE(Am_lookup_method(obj, "meth") == m);
    // A chain that ends without a built-in type.
    CVID lost = make("attype", "lost", 2);
    EXPECT_EQ(Am_attype_record(lost), nullptr);
    auto msgs = take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text, "Invalid attribute type defined:  does not have a valid 'super_type'.");
    EXPECT_STREQ(Am_builtin_attype(12)->name, "integer");
    // This lookup goes by the id alone and does not climb, so my is unknown here although
    // Am_attype_record resolves it.
    EXPECT_EQ(Am_builtin_attype(my), nullptr);
}

TEST_P(AmLookup, BuiltinNamesAndValues) {
    // Names match whole and with case: Status differs by a capital, statusx runs on past a valid
    // name, and nam is only the start of name.
    const std::pair<const char *, bool> names[] = {
        {"status", true}, {"Status", false},  {"version", true}, {"create_time", true},
        {"cvtype", true}, {"is_model", true}, {"release", true}, {"statusx", false},
        {"x", false},     {"", false},        {"nam", false}};
    for (auto &n : names) EXPECT_EQ(Am_builtin_attr_index(n.first) != nullptr, n.second) << n.first;
    char *sn[] = {(char *)"new", nullptr};
    int sc[] = {131, 0};
    // The status case below expects the text new, so the status names must be in place before
    // values are read.
    ASSERT_EQ(Acs_init_access(sn, sc, 1, nullptr, nullptr, nullptr, 0), 1);
    MTXID m = MTX_OPEN();
    const struct {
        const char *name;
        int bt;
        const char *text;
        int64_t value;
    } cases[] = {
        {"name", BT_STRING, "obj", 0},           {"owner", BT_STRING, "alice", 0},
        {"status", BT_STRING, "new", 0},         {"cvtype", BT_STRING, "t1", 0},
        {"subsystem", BT_STRING, "IDS", 0},      {"version", BT_STRING, "1", 0},
        {"create_time", BT_TIME, nullptr, 1000}, {"is_asm", BT_BOOLEAN, nullptr, 0},
        {"is_product", BT_VOID, nullptr, 0},     {"release", BT_VOID, nullptr, 0},
    };
    for (auto &c : cases) {
        const am_builtin_attr *row = Am_builtin_attr_index(c.name);
        ASSERT_NE(row, nullptr) << c.name;
        DVAL v;
        // An absent value is no failure: is_product and release also answer 1 and are marked by
        // BT_VOID, which the presence check below must agree with.
        ASSERT_EQ(Am_builtin_attr_value(obj, row, m, &v), 1) << c.name;
        EXPECT_TRUE(dval_is_generic(&v)) << c.name;
        EXPECT_EQ(dval_gbt_of(&v), c.bt) << c.name;
        if (c.text) {
            EXPECT_STREQ(dstr_text((dstr *)v.ptrval), c.text) << c.name;
        } else if (c.bt != BT_VOID) {
            EXPECT_EQ(v.ival, c.value) << c.name;
        }
        EXPECT_EQ(Am_builtin_attr_present(obj, row), c.bt != BT_VOID) << c.name;
    }
    int count = 0;
    char **present = Am_builtin_attr_list(obj, m, 0, &count);
    // Twelve names exist in all, and this object lacks is_product and release, which leaves 10.
    EXPECT_EQ(count, 10);
    EXPECT_STREQ(present[0], "create_time");
    // Object 0 asks for names by type instead of for one object's attributes, and type 16 has two.
    char **times = Am_builtin_attr_list(0, m, 16, &count);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(times[1], "modify_time");
    int all = 0;
    for (char **p = Am_builtin_attr_names(); *p; p++) all++;
    EXPECT_EQ(all, 12);
    mtx_close(m);
}

// What access control reads of the administration object (110, of type 6).
TEST_P(AmLookup, AdministrationAttributesForAccessControl) {
    const ACS_POINTS *p = am_acs_points();
    std::string text;
    EXPECT_EQ(p->admin_text(110, "role_definitions", &text), 1);
    EXPECT_EQ(text, "# role = privilege ...");
    attr(6, "security_root", 15);  // on the type: found along the chain
    EXPECT_EQ(p->admin_text(110, "security_root", &text), 1);
    attr(110, "number", 12);
    // Three answers are told apart: 1 for a text, -1 for an attribute that is there but holds no
    // text, and 0 for none.
    EXPECT_EQ(p->admin_text(110, "number", &text), -1);
    EXPECT_EQ(p->admin_text(110, "nothing", &text), 0);
    // Methods: only the object's own method attributes count.
    attr(110, "evalplain", 14);
    attr(6, "evaltype", 17);
    attr(110, "audit", 17);
    // Each of these two fails one condition: evalplain is the object's own but a string, evaltype
    // is a method but sits on the type.
    EXPECT_EQ(p->admin_method(110, "evalplain", nullptr, MTXID_BAD, nullptr), ACS_METH_ABSENT);
    EXPECT_EQ(p->admin_method(110, "evaltype", nullptr, MTXID_BAD, nullptr), ACS_METH_ABSENT);
    // Found and run: without an argument list the run is refused.
    EXPECT_EQ(p->admin_method(110, "audit", nullptr, MTXID_BAD, nullptr), ACS_METH_FAILED);
    // One id for the whole test shows that the -1, 0 and absent answers above raised no message.
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_AM_NO_NAME});
}

INSTANTIATE_TEST_SUITE_P(Db, AmLookup, ::testing::Values(testsupport::SqlcBackend::sqlite),
                         testsupport::sqlc_param_name);

}  // namespace
