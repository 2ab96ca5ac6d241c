// Writing and clearing the built-in attributes of an object version on a
// seeded repository on both backends: the rules by column, the modify time,
// event 3, and nothing kept of a refused write.
#include "cvm/cvm_fixture.h"

using namespace cvmtest;
using testsupport::ev;
using testsupport::take_events;

namespace {

// Builds the generic cells both tests pass to the attribute setter, so one helper can also make a
// cell whose basetype is wrong for the column.
class CvmBuiltin : public CvmTest {
protected:
    // A generic cell of basetype bt: a string (text) or an integer value.
    DVAL value(int bt, const char *text, int32_t i = 0) {
        DVAL v = {};
        v.tword = DVAL_GENERIC_BIT | ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
        // The test is for a null pointer, not for empty text: the "version" case passes "" and
        // still gets a string cell, so it reaches the name-part check.
        if (text) {
            v.tword |= DVAL_ABSP_BIT;
            v.utlval = ctx;
            v.ptrval = dstr_create(ctx, text, 0);
        } else {
            v.utlval = MTXID_BAD;
            v.ival = i;
        }
        return v;
    }
};

TEST_P(CvmBuiltin, WritesByColumn) {
    struct Case {
        const char *attr;
        int bt;
        const char *text;
        int32_t i;
        const char *role;
        int privilege;
        int rc;
        std::vector<int> msgs;
        bool touched;  // the modify time moved on
    };
    // Paired rows isolate one rule each: is_product takes 1 as BT_BOOLEAN but not as BT_INTEGER,
    // and create_time takes 7 only in the row with zem_admin and 0x2000.
    const Case cases[] = {
        {"owner", BT_STRING, "bob", 0, "", 0, 1, {}, true},
        {"name", BT_STRING, "renamed", 0, "", 0, 1, {}, true},
        {"version", BT_STRING, "", 0, "", 0, 0, {EMI_CVM_BAD_NAME_PART}, false},
        {"modify_time", BT_TIME, nullptr, 5000, "", 0, 1, {}, false},
        {"is_product", BT_BOOLEAN, nullptr, 1, "", 0, 1, {}, true},
        {"is_product", BT_INTEGER, nullptr, 1, "", 0, 0, {EMI_AM_TYPE_MISMATCH}, false},
        {"cvtype", BT_INTEGER, nullptr, 1, "", 0, 0, {EMI_AM_READ_ONLY}, false},  // before the type check
        {"create_time", BT_TIME, nullptr, 7, "zem_user", 0, 0, {EMI_AM_CREATE_TIME_UPDATE}, false},
        {"create_time", BT_TIME, nullptr, 7, "zem_admin", 0x2000, 1, {}, false},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " " + (c.text ? c.text : std::to_string(c.i)));
        // A new row per case, named w0, w1 and so on, keeps an earlier write or rename from
        // affecting a later case.
        CVID id = row("file", ("w" + std::to_string(k++)).c_str(), 1, 100);
        acstest::session("alice", c.privilege, c.role);
        const am_builtin_attr *r = Am_builtin_attr_index(c.attr);
        ASSERT_NE(r, nullptr);
        DVAL v = value(c.bt, c.text, c.i);
        // Drops events queued by the setup, so the comparison below sees only what this write
        // produced.
        take_events();
        EXPECT_EQ(Am_set_builtin_attr(id, r, &v), c.rc);
        EXPECT_EQ(ids(take_messages()), c.msgs);
        EXPECT_EQ(take_events(), c.rc ? committed({ev(MGR_EV_ATTR_SET, id, c.attr)}) : "delete\n");
        // Without this the reads below could be answered from the cached row instead of the stored
        // one.
        dbcv_cache_invalidate(id);
        int32_t mt = dbcv_modify_time(id);
        // Needs its own branch: the written 5000 is above 1000, so the general check would give
        // true against touched = false.
        if (std::string(c.attr) == "modify_time" && c.rc)
            EXPECT_EQ(mt, 5000);
        else
            EXPECT_EQ(mt > 1000, c.touched);
        if (c.rc && std::string(c.attr) == "owner") {
            EXPECT_STREQ(dbcv_owner(id), "bob");
        }
        if (c.rc && std::string(c.attr) == "name") {
            EXPECT_STREQ(dbcv_name(id), "renamed");
        }
        if (c.rc && std::string(c.attr) == "create_time") {
            EXPECT_EQ(dbcv_create_time(id), 7);
        }
        // Seeded rows carry 1000 as create time, so a refused 7 must not show up here.
        if (!c.rc) {
            EXPECT_EQ(dbcv_create_time(id), 1000);
        }
        EXPECT_EQ(Mgr_in_tx(), 0);
    }
}

TEST_P(CvmBuiltin, TypeByNameAndClears) {
    CVID kind = type("kind");
    CVID id = row("file", "typed", 1, 100);
    // Under privilege 0 the table above gets EMI_AM_READ_ONLY for cvtype; this session has 0x4000
    // and can write it.
    acstest::session("alice", 0x4000);
    DVAL v = value(BT_STRING, "kind");
    ASSERT_EQ(Am_set_builtin_attr(id, Am_builtin_attr_index("cvtype"), &v), 1);
    dbcv_cache_invalidate(id);
    EXPECT_EQ(dbcv_type(id), kind);
    EXPECT_STREQ(dbcv_cvtype(id), "kind");
    v = value(BT_STRING, "nosuch");
    EXPECT_EQ(Am_set_builtin_attr(id, Am_builtin_attr_index("cvtype"), &v), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_TYPE});
    EXPECT_STREQ(dbcv_cvtype(id), "kind");
    // Only is_product and release can be cleared, and only when present.
    const am_builtin_attr *prod = Am_builtin_attr_index("is_product");
    EXPECT_EQ(Am_clear_builtin_attr(id, prod), 1);
    EXPECT_EQ(Am_builtin_attr_present(id, prod), 0);
    // The second clear answers 0 because the first one already removed the value.
    EXPECT_EQ(Am_clear_builtin_attr(id, prod), 0);
    EXPECT_EQ(Am_clear_builtin_attr(id, Am_builtin_attr_index("owner")), 0);
    EXPECT_STREQ(dbcv_owner(id), "alice");
    take_events();
    take_messages();
}

// TEST_P bodies run only through an instantiation, which this macro supplies for the suite.
ZEM_SQLC_BACKENDS(CvmBuiltin);

}  // namespace
