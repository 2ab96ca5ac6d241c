// Types and names of object versions on a seeded repository on both
// backends: types looked up in a model's lists and their cache, super types
// and the project flag they pass on, full and object names, identification.
#include "cvm/cvm_fixture.h"
#include "dbcv_struct.h"

using namespace cvmtest;
using testsupport::ev;
using testsupport::take_events;

namespace {

// The subclass is empty; it only gives these tests a suite name of their own, which the macro call
// at the end of the file instantiates.
class CvmTypes : public CvmTest {};

TEST_P(CvmTypes, TypeByNameAndItsCache) {
    // Found in the seeded list, again from the cache.
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "model"), 4u);
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "model"), 4u);
    EXPECT_EQ(Cvm_type_by_name(100, "attypes", "string"), t_string);
    // Model 0 is no error: the lookup answers 0, and the check at the end of the test shows that
    // no message was raised.
    EXPECT_EQ(Cvm_type_by_name(0, "cvtypes", "model"), 0u);
    // A failed lookup is not kept: the type made afterwards is found.
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "late"), 0u);
    CVID late = type("late");
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "late"), late);
    // A kept entry whose row was renamed by another tool is not used.
    sql("update compver set name = 'renamed' where id = " + std::to_string(late));
    // The SQL update goes past the library, so the row held in memory still says "late". Without
    // dropping it, the check of the kept cache entry would compare against the old name.
    dbcv_cache_invalidate(late);
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "late"), 0u);
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "renamed"), late);
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(CvmTypes, TypeCacheEmptiedByACancelAndTheReset) {
    int level = dbt_start();
    ASSERT_EQ(level, 1);
    // The type is made and looked up inside the open transaction, so its id gets into the cache
    // before the cancel takes the row away. If the cache outlived the cancel, the next lookup
    // would return the id of a row that no longer exists.
    CVID t = type("intx");
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "intx"), t);
    dbt_cancel(level);
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "intx"), 0u);
    CVID u = type("reset");
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "reset"), u);
    // After the reset the name has to be found in the model's list again, and must give the same
    // id as before.
    Mgr_reset_caches();
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", "reset"), u);
    // The root types stay known across the reset.
    EXPECT_EQ(Cvm_is_meta_type(1), 1);
    // Id 4 is the seeded type "model" from the first test: a type, but not a root type.
    EXPECT_EQ(Cvm_is_meta_type(4), 0);
}

TEST_P(CvmTypes, ModelTypesAndBadInput) {
    // The trailing arguments set this row apart from "plain" below. It passes the project check
    // and fails only at the model check, so the two rows reach two different messages.
    CVID project = row("file", "proj", 1, 100, S_NEW, 1, 0);
    CVID plain = row("file", "plain", 1, 100);
    int32_t *l = Cvm_model_types(ctx, 100, "bstypes");
    ASSERT_NE(l, nullptr);
    // The list ends with a 0 entry. Model 0 therefore gives a list holding just that 0, while
    // nullptr is kept for errors.
    EXPECT_EQ(l[0], 21);
    EXPECT_EQ(l[1], 0);
    l = Cvm_model_types(ctx, 0, "cvtypes");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l[0], 0);
    struct Case {
        CVID model;
        int msg;
    } cases[] = {{plain, EMI_CVM_NOT_PROJECT}, {project, EMI_CVM_NOT_MODEL}};
    for (const Case &c : cases) {
        EXPECT_EQ(Cvm_model_types(ctx, c.model, "cvtypes"), nullptr);
        EXPECT_EQ(ids(take_messages()), std::vector<int>{c.msg});
    }
    // Keys past the 131 characters of the cache are refused, never cut.
    std::string name(130, 't');
    // The name alone, 130 characters, would still fit; the key is too long because it holds more
    // than the name. The answer is CVM_BAD_ID with a message, as distinct from the silent 0 of a
    // name that is not found.
    EXPECT_EQ(Cvm_type_by_name(100, "cvtypes", name.c_str()), CVM_BAD_ID);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_TYPE_KEY_LONG});
    EXPECT_EQ(Cvm_type_by_name(100, nullptr, "model"), CVM_BAD_ID);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_NAME});
}

TEST_P(CvmTypes, SuperTypesPassOnTheProjectFlag) {
    // The second argument of type() is the super type and the third the project flag. The chain is
    // t3 under t2 under t1, and only ptype carries the flag, so hanging t1 under ptype has to
    // change all three.
    CVID pt = type("ptype", 0, 1);
    CVID t1 = type("t1");
    CVID t2 = type("t2", t1);
    CVID t3 = type("t3", t2);
    // Drops the events of the type creations, so that the comparison below sees only those of the
    // super type change.
    take_events();
    ASSERT_EQ(Cvm_set_super_type(t1, "ptype"), 1);
    EXPECT_TRUE(take_messages().empty());
    for (CVID t : {t1, t2, t3}) {
        // Forces a fresh read, so the flag is checked as stored and not as a row in memory happens
        // to hold it.
        dbcv_cache_invalidate(t);
        EXPECT_EQ(dbcv_is_asm(t), 1) << t;
    }
    EXPECT_EQ(dbcv_supertype(t1), pt);
    // One event for each type whose flag changed, from the top of the chain downwards.
    EXPECT_EQ(take_events(), committed({ev(MGR_EV_ATTR_SET, t1, "is_asm"), ev(MGR_EV_ATTR_SET, t2, "is_asm"),
                                        ev(MGR_EV_ATTR_SET, t3, "is_asm")}));
    // No super type: the flag goes back to 0 down the chain.
    ASSERT_EQ(Cvm_set_super_type(t1, ""), 1);
    dbcv_cache_invalidate(t3);
    EXPECT_EQ(dbcv_is_asm(t3), 0);
    EXPECT_EQ(dbcv_supertype(t1), 0u);
    take_events();
    // The same flag again sends nothing.
    ASSERT_EQ(Cvm_inherit_is_asm(t2, t1), 1);
    EXPECT_EQ(take_events(), committed({}));
}

TEST_P(CvmTypes, SuperTypeChangesThatWouldCloseACycleFailSilently) {
    CVID t1 = type("c1");
    CVID t2 = type("c2", t1);
    CVID t3 = type("c3", t2);
    // With c3 under c2 under c1, taking c1, c2 or c3 as the super type of c1 would close a loop of
    // one, two or three types. Each is refused with 0 and no message.
    for (const char *name : {"c1", "c2", "c3"}) {
        EXPECT_EQ(Cvm_set_super_type(t1, name), 0) << name;
        EXPECT_TRUE(take_messages().empty()) << name;
    }
    dbcv_cache_invalidate(t1);
    EXPECT_EQ(dbcv_supertype(t1), 0u);
    EXPECT_EQ(dbcv_supertype(t3), t2);
    // A chain that another tool closed into a loop is not walked forever.
    CVID x = type("x"), y = type("y", x);
    // Makes x and y each other's super type. Walking up from x meets neither an end nor t1, so
    // only a bound on the number of steps can stop it, and unlike the plain cycle above this one
    // is reported.
    sql("update compver set has_super_type = " + std::to_string(y) + " where id = " + std::to_string(x));
    dbcv_cache_invalidate(x);
    EXPECT_EQ(Cvm_set_super_type(t1, "x"), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_AM_CHAIN_BOUND});
    dbcv_cache_invalidate(t1);
    EXPECT_EQ(dbcv_supertype(t1), 0u);
    // Unknown names and objects that are no types.
    EXPECT_EQ(Cvm_set_super_type(t1, "nosuch"), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_SUPER_TYPE});
    // "c2" exists and is a type, so the refusal below can only come from obj, which is a plain
    // file.
    CVID obj = row("file", "obj", t1, 100);
    EXPECT_EQ(Cvm_set_super_type(obj, "c2"), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_SUPER_TYPE_NOT_TYPE});
    // None of the refused calls above may leave its transaction open.
    EXPECT_EQ(Mgr_in_tx(), 0);
}

TEST_P(CvmTypes, TypeOfAnObjectByName) {
    CVID t = type("kind");
    CVID obj = row("file", "typed", 1, 100);
    ASSERT_EQ(Cvm_set_type_by_name(obj, "kind"), 1);
    EXPECT_EQ(Cvm_type_cv(obj), t);
    EXPECT_STREQ(Cvm_type_name(obj), "kind");
    // For an object that is not itself a type, the super type is the object's own type.
    EXPECT_EQ(Cvm_super_type(obj), t);
    EXPECT_EQ(Cvm_model(obj), 100u);
    EXPECT_EQ(Cvm_set_type_by_name(obj, "nosuch"), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_TYPE});
    // The failed change leaves the earlier type in place.
    EXPECT_EQ(Cvm_type_cv(obj), t);
}

TEST_P(CvmTypes, NamesAndIdentification) {
    CVID obj = row("file", "named", 1, 100);
    // A full name is four parts joined by "/", the version last. The fixture puts the row's id
    // into the name, so id 500 would give SUB/file/named_500/1.
    std::string full = "SUB/file/named_" + std::to_string(obj) + "/1";
    EXPECT_EQ(std::string(Cvm_fullname(obj)), full);
    EXPECT_EQ(Cvm_fullname(0), nullptr);
    DVAL r = {};
    // Without an objectname method the object name is the full name.
    ASSERT_EQ(Cvm_objectname(obj, ctx, &r), 1);
    EXPECT_EQ(dval_bt_of(&r), BT_STRING);
    EXPECT_EQ(std::string(dstr_dval_text(&r)), full);
    ASSERT_EQ(Cvm_displayname(obj, ctx, &r), 1);
    EXPECT_EQ(std::string(dstr_dval_text(&r)), full);
    EXPECT_EQ(std::string(Cvm_objectname_text(obj)), full);
    // An object without a type object: 7208 and the empty string.
    CVID untyped = row("file", "untyped", 0, 100);
    EXPECT_EQ(Cvm_objectname(untyped, ctx, &r), 0);
    // r still held the full name from the calls above, so this also shows that a failure
    // overwrites the old result.
    EXPECT_EQ(std::string(dstr_dval_text(&r)), "");
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_TYPE});
    struct Case {
        std::string text;
        CVID id;
        std::vector<int> msgs;
    };
    CVID slashed = 0;
    {
        int level = dbt_start();
        char s[] = "SUB", t[] = "file", n[] = "sl", v[] = "1/2";
        slashed = dbcv_create(s, t, n, v, "alice", "131", 1000, 0, 0, 0, 1, 100, nullptr);
        ASSERT_EQ(dbt_commit(level), 1);
    }
    // The text is split at its first three "/": "SUB/file/sl/1/2" gives SUB, file, sl and version
    // "1/2". Texts with too few parts and unknown names answer 0 silently; only the over-long part
    // is an error with a message.
    const Case cases[] = {
        {full, obj, {}},
        {"SUB/file/sl/1/2", slashed, {}},  // the version keeps further "/"
        {"IDS/cvtype/cvtype", 0, {}},      // two "/" only
        {"IDS/cvtype/nosuch/1", 0, {}},
        {"", 0, {}},
        {std::string(256, 'a') + "/b/c/d", CVM_BAD_ID, {EMI_CVM_FULLNAME_LONG}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Cvm_identify_fullname(c.text.c_str()), c.id) << c.text;
        EXPECT_EQ(ids(take_messages()), c.msgs) << c.text;
    }
    EXPECT_EQ(Cvm_identify("IDS", "cvtype", "cvtype", "1"), 1u);
    EXPECT_EQ(Cvm_identify(nullptr, "cvtype", "cvtype", "1"), CVM_BAD_ID);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_NAME});
}

TEST_P(CvmTypes, UserInterfaceDataRoundTrip) {
    CVID obj = row("file", "ui", 1, 100);
    DVAL r = {};
    ASSERT_EQ(Cvm_ui_info(ctx, obj, &r), 1);
    // An object without such data is no failure: the call returns 1 and a void value.
    EXPECT_EQ(dval_bt_of(&r), BT_VOID);
    DVAL v = {};
    // Builds the string value by hand: the type goes into the upper bits of tword beside the flag
    // bits, and utlval names the same ctx in which the string is created.
    v.tword = ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    v.utlval = ctx;
    v.ptrval = dstr_create(ctx, "panel 3", 0);
    take_events();
    ASSERT_EQ(Cvm_set_ui_info(obj, &v), 1);
    EXPECT_EQ(take_events(), committed({ev(MGR_EV_CV_UIDATA_SET, obj, nullptr)}));
    ASSERT_EQ(Cvm_ui_info(ctx, obj, &r), 1);
    EXPECT_EQ(dval_gbt_of(&r), BT_STRING);
    EXPECT_EQ(std::string(dstr_dval_text(&r)), "panel 3");
    EXPECT_EQ(Cvm_set_ui_info(0, &v), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_OBJECT});
}

TEST_P(CvmTypes, ThinReads) {
    EXPECT_EQ(Cvm_exists(100), 1);
    EXPECT_EQ(Cvm_exists(0), 0);
    EXPECT_EQ(Cvm_exists(99999), 0);
    EXPECT_EQ(Cvm_is_project(100), 1);
    EXPECT_EQ(Cvm_is_model(100), 1);
    EXPECT_EQ(Cvm_is_project(0), 0);
    EXPECT_EQ(Cvm_asm_root(100), 101u);
    // 101 is the root found on the line above, and 104 is one of the three lists that the
    // traversal below must return.
    EXPECT_EQ(Cvm_child_by_name(101, 100, "cvtypes"), 104u);
    // A traversal over patterns, then its end.
    int h = Cvm_traverse("IDS", "typelist", "*types", "1");
    ASSERT_GE(h, 0);
    std::vector<CVID> seen;
    for (CVID id = Cvm_next(h); id != 0; id = Cvm_next(h)) seen.push_back(id);
    // Sorted because the check is about which ids come back, not their order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<CVID>{102, 103, 104}));
    // Asking again after the end gives 0 once more.
    EXPECT_EQ(Cvm_next(h), 0u);
    take_messages();
    EXPECT_EQ(Cvm_traverse(nullptr, "a", "b", "c"), -1);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_NAME});
}

ZEM_SQLC_BACKENDS(CvmTypes);

}  // namespace
