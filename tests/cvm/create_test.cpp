// Creating, deriving and deleting object versions on both backends: rows
// read back, events as repevent records them, messages as pushed.
#include "bsm.h"
#include "cvm/create_support.h"

using namespace cvctest;

namespace {

using CvcCreate = CvcTest;
using CvcDerive = CvcTest;
using CvcDelete = CvcTest;

std::vector<int> msg_ids() {
    return take_ids();
}

// ---- create -----------------------------------------------------------------

// The type doc carries dflt_status work, pre_create and post_create: the
// status change (9), its attribute event (3) and the create (5) stay queued
// until the outermost commit.
TEST_P(CvcCreate, TypeWithMethodsAndDefaultStatusQueuesEventsUntilCommit) {
    int h = Mgr_start_tx();
    ASSERT_GE(h, 1);
    CVID id = Cvm_create("IDS", "doc", "a", "1", kRootModel);
    ASSERT_NE(id, 0u) << ::testing::PrintToString(msg_ids());
    EXPECT_TRUE(take_events(false).kinds.empty());
    ASSERT_EQ(Mgr_commit_tx(h), 1);
    EXPECT_EQ(take_events().kinds, (std::vector<int>{9, 3, 5}));
    EXPECT_EQ(identify("doc", "a"), id);
    EXPECT_EQ(status_of(id), std::to_string(kWork));
    EXPECT_STREQ(dbcv_owner(id), "alice");
    EXPECT_EQ(dbcv_type(id), (CVID)kDocType);
    EXPECT_EQ(dbcv_model(id), (CVID)kRootModel);
    EXPECT_TRUE(msg_ids().empty());
}

// Without dflt_status a new version keeps 225 and only event 5 is told.
TEST_P(CvcCreate, TypeWithoutDefaultStatusKeeps225) {
    CVID id = Cvm_create("IDS", "file", "plain", "1", kRootModel);
    ASSERT_NE(id, 0u) << ::testing::PrintToString(msg_ids());
    EXPECT_EQ(status_of(id), "225");
    EXPECT_EQ(take_events().kinds, (std::vector<int>{5}));
    EXPECT_EQ(dbcv_is_product(id), -1);  // stored as NULL
}

TEST_P(CvcCreate, RefusedOrFailingStepsWriteNothing) {
    const long before = count("select count(*) from compver");
    // pre_create of doc answers FALSE for the name "refused".
    EXPECT_EQ(Cvm_create("IDS", "doc", "refused", "1", kRootModel), 0u);
    EXPECT_EQ(identify("doc", "refused"), 0u);
    EXPECT_TRUE(take_events().kinds.empty());
    take_messages();

    // post_create of badpost answers FALSE: the version is made, committed,
    // then deleted again.
    EXPECT_EQ(Cvm_create("IDS", "badpost", "b", "1", kRootModel), 0u);
    EXPECT_EQ(identify("badpost", "b"), 0u);
    Events ev = take_events();
    EXPECT_EQ(ev.kinds, (std::vector<int>{5, 6}));
    ASSERT_EQ(ev.lines.size(), 2u);
    EXPECT_NE(ev.lines[1].find("IDS/badpost/b/1"), std::string::npos) << ev.lines[1];
    EXPECT_EQ(count("select count(*) from compver"), before);
}

TEST_P(CvcCreate, ExistingVersionGives7205AndWritesNothing) {
    ASSERT_NE(Cvm_create("IDS", "file", "twice", "1", kRootModel), 0u);
    take_events();
    const long before = count("select count(*) from compver");
    EXPECT_EQ(Cvm_create("IDS", "file", "twice", "1", kRootModel), 0u);
    std::vector<Msg> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, EMI_CVM_EXISTS);
    EXPECT_EQ(m[0].text, "Object version already exists: twice,1:file:IDS");
    EXPECT_EQ(count("select count(*) from compver"), before);
    EXPECT_TRUE(take_events().kinds.empty());
}

// Bad arguments of every entry that makes a version: a message (when the
// Part gives one), no row, no event.
TEST_P(CvcCreate, BadArgumentsAreRefused) {
    const std::string longname(200, 'n');
    CVID src = Cvm_create("IDS", "file", "src", "1", kRootModel);
    ASSERT_NE(src, 0u);
    take_events();
    struct Case {
        const char *what;
        const char *user;
        const char *sub, *type, *name, *ver;
        CVID model;
        int msg;            // the last message pushed; 0: none
        bool derive_quiet;  // derive finds no type for the new version quietly
    };
    const std::vector<Case> cases = {
        {"empty session user", "", "IDS", "file", "u", "1", kRootModel, EMI_CVM_NO_SESSION_USER, false},
        {"nil name", "alice", "IDS", "file", nullptr, "1", kRootModel, EMI_CVM_BAD_NAME_PART, false},
        {"model 0", "alice", "IDS", "file", "m0", "1", 0, 0, true},
        {"unknown type", "alice", "IDS", "nosuch", "t", "1", kRootModel, EMI_CVM_NO_TYPE, true},
        {"over-long name", "alice", "IDS", "file", longname.c_str(), "1", kRootModel, EMI_DB_NAME_TOO_LONG,
         false},
    };
    const long before = count("select count(*) from compver");
    for (const Case &c : cases) {
        for (int op = 0; op < 4; op++) {
            Rfc_set_user(c.user);
            CVID id = 0;
            switch (op) {
                case 0:
                    id = Cvm_create(c.sub, c.type, c.name, c.ver, c.model);
                    break;
                case 1:
                    id = Cvm_dflt_create(c.sub, c.type, c.name, c.ver, c.model);
                    break;
                case 2:
                    id = Cvm_derive(src, c.model, c.sub, c.type, c.name, c.ver, 1);
                    break;
                default:
                    id = Cvm_dflt_derive(src, c.model, c.sub, c.type, c.name, c.ver, 1);
            }
            Rfc_set_user("alice");
            EXPECT_EQ(id, 0u) << c.what << " op " << op;
            std::vector<int> got = msg_ids();
            if (c.msg == 0 || (op >= 2 && c.derive_quiet)) {
                EXPECT_TRUE(got.empty()) << c.what << " op " << op;
            } else {
                ASSERT_FALSE(got.empty()) << c.what << " op " << op;
                EXPECT_EQ(got.back(), c.msg) << c.what << " op " << op;
            }
        }
    }
    EXPECT_EQ(count("select count(*) from compver"), before);
    EXPECT_TRUE(take_events().kinds.empty());
}

// ---- derive -----------------------------------------------------------------

TEST_P(CvcDerive, PredecessorFlagDecidesTheRelationAndItsEvents) {
    CVID src = Cvm_create("IDS", "file", "s", "1", kRootModel);
    ASSERT_NE(src, 0u);
    const struct {
        int pred;
        const char *version;
        std::vector<int> kinds;
        long relations;
    } cases[] = {
        {1, "2", {4, 36, 8}, 1},
        {0, "3", {8}, 0},
    };
    for (const auto &c : cases) {
        take_events();
        CVID id = Cvm_derive(src, kRootModel, "IDS", "file", "s", c.version, c.pred);
        ASSERT_NE(id, 0u) << c.pred << ::testing::PrintToString(msg_ids());
        EXPECT_EQ(take_events().kinds, c.kinds) << c.pred;
        EXPECT_EQ(count("select count(*) from relate where from_cv = " + std::to_string(src) +
                        " and to_cv = " + std::to_string(id) + " and name = 'successor'"),
                  c.relations)
            << c.pred;
        EXPECT_EQ(status_of(id), "225");
        EXPECT_STREQ(dbcv_owner(id), "alice");
    }
}

// doc lists nocopy in no_copy_on_derive and cleared, absent in
// clear_on_derive: the rest is copied, cleared is made empty, absent is not
// made, and the default status is set last.
TEST_P(CvcDerive, CopyAndClearListsOfTheType) {
    CVID src = Cvm_create("IDS", "doc", "s", "1", kRootModel);
    ASSERT_NE(src, 0u) << ::testing::PrintToString(msg_ids());
    put_attr(src, "keep", "kept");
    put_attr(src, "nocopy", "private");
    put_attr(src, "cleared", "old");
    take_events();
    CVID id = Cvm_derive(src, kRootModel, "IDS", "doc", "s", "2", 0);
    ASSERT_NE(id, 0u) << ::testing::PrintToString(msg_ids());
    EXPECT_EQ(attr_text(id, "keep"), "ol4,kept");
    EXPECT_EQ(attr_text(id, "nocopy"), "<none>");
    EXPECT_EQ(attr_text(id, "cleared"), "ol0,");
    EXPECT_EQ(attr_text(id, "absent"), "<none>");
    EXPECT_EQ(status_of(id), std::to_string(kWork));
    std::vector<int> kinds = take_events().kinds;
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), 3);  // the status attribute, after every copy
}

// frozen's dflt_status released has no write right: the copies run before it.
TEST_P(CvcDerive, DefaultStatusWithoutWriteRightStillCopiesEverything) {
    CVID src = Cvm_create("IDS", "frozen", "f", "1", kRootModel);
    ASSERT_NE(src, 0u) << ::testing::PrintToString(msg_ids());
    EXPECT_EQ(status_of(src), std::to_string(kReleased));
    put_attr(src, "one", "1");
    put_attr(src, "two", "2");
    checking_on();
    CVID id = Cvm_derive(src, kRootModel, "IDS", "frozen", "f", "2", 1);
    ASSERT_NE(id, 0u) << ::testing::PrintToString(msg_ids());
    EXPECT_EQ(attr_text(id, "one"), "ol1,1");
    EXPECT_EQ(attr_text(id, "two"), "ol1,2");
    EXPECT_EQ(status_of(id), std::to_string(kReleased));
}

TEST_P(CvcDerive, ExistingTargetAndMissingRightAreRefused) {
    CVID src = Cvm_create("IDS", "frozen", "g", "1", kRootModel);
    ASSERT_NE(src, 0u);
    take_events();
    EXPECT_EQ(Cvm_derive(src, kRootModel, "IDS", "frozen", "g", "1", 1), 0u);
    EXPECT_EQ(msg_ids(), std::vector<int>{EMI_CVM_EXISTS});
    EXPECT_EQ(Cvm_derive(0, kRootModel, "IDS", "frozen", "g", "2", 1), 0u);
    // A status without the derive right, for another user.
    sql("update compver set status = '" + std::to_string(kWork & ~0x8) +
        "' where id = " + std::to_string(src));
    dbcv_cache_invalidate(src);
    checking_on();
    Rfc_set_user("bob");
    EXPECT_EQ(Cvm_derive(src, kRootModel, "IDS", "frozen", "g", "2", 1), 0u);
    Rfc_set_user("alice");
    EXPECT_EQ(msg_ids(), std::vector<int>{EMI_ACS_NO_ACCESS});
    EXPECT_EQ(identify("frozen", "g", "2"), 0u);
    EXPECT_TRUE(take_events().kinds.empty());
}

// A source's binding sites are created on the derived version in the same
// sibling order (tag, type, descriptor); a delete the sites refuse is refused whole.
TEST_P(CvcDerive, BindingSitesAreCopiedInOrderAndARefusedDeleteKeepsAll) {
    ASSERT_EQ(Cvm_set_bsite_points(Bsm_cvm_points()), 1);
    CVID src = Cvm_create("IDS", "file", "sites", "1", kRootModel);
    ASSERT_NE(src, 0u) << ::testing::PrintToString(msg_ids());
    const CVID member = 21;  // the seed's binding-site type "member"
    BSID second = Bsm_create("second", src, member, "IDS/file/b/1", 0);
    BSID first = Bsm_create("first", src, member, "IDS/file/a/1", second);
    ASSERT_NE(first, 0u) << ::testing::PrintToString(msg_ids());
    ASSERT_NE(second, 0u);
    CVID id = Cvm_derive(src, kRootModel, "IDS", "file", "sites", "2", 0);
    ASSERT_NE(id, 0u) << ::testing::PrintToString(msg_ids());
    const std::string d = std::to_string(id);
    EXPECT_EQ(count("select count(*) from bsite where is_bsite_of = " + d), 2);
    // Each copy has its source's tag, type and descriptor, and "first" is
    // followed by "second" as on the source.
    const std::string sr = std::to_string(src);
    EXPECT_EQ(count("select count(*) from bsite c, bsite o where c.is_bsite_of = " + d +
                    " and o.is_bsite_of = " + sr +
                    " and c.tag = o.tag and c.info = o.info and c.has_bstype = o.has_bstype"),
              2);
    EXPECT_EQ(count("select count(*) from bsite a, bsite b where a.is_bsite_of = " + d +
                    " and b.is_bsite_of = " + d +
                    " and a.tag = 'first' and b.tag = 'second' and a.has_next_bs = b.id"),
              1);
    // Sites of the built-in model cannot go (7807): the delete of their
    // owner is refused whole, nothing of it half done.
    EXPECT_EQ(Cvm_delete(src), 0);
    EXPECT_EQ(msg_ids(), std::vector<int>{7807});
    EXPECT_EQ(count("select count(*) from compver where id = " + sr), 1);
    EXPECT_EQ(count("select count(*) from bsite where is_bsite_of = " + sr), 2);
}

// ---- delete -----------------------------------------------------------------

TEST_P(CvcDelete, RemovesAttributesRelationsAndRowWithEvent6) {
    CVID other = Cvm_create("IDS", "file", "other", "1", kRootModel);
    CVID id = Cvm_create("IDS", "doc", "gone", "1", kRootModel);
    ASSERT_NE(other, 0u);
    ASSERT_NE(id, 0u);
    put_attr(id, "a1", "x");
    put_attr(id, "a2", "y");
    const std::string o = std::to_string(other), i = std::to_string(id);
    sql("insert into relate (from_cv, to_cv, name, create_time) values (" + o + ", " + i +
        ", 'successor', 1)");
    sql("insert into relate (from_cv, to_cv, name, create_time) values (" + o + ", " + i + ", 'uses', 1)");
    sql("insert into relate (from_cv, to_cv, name, create_time) values (" + i + ", " + o + ", 'refs', 1)");
    take_events();
    ASSERT_EQ(Cvm_delete(id), 1) << ::testing::PrintToString(msg_ids());
    EXPECT_EQ(count("select count(*) from compver where id = " + i), 0);
    EXPECT_EQ(count("select count(*) from attrib where is_attr_of = " + i), 0);
    EXPECT_EQ(count("select count(*) from relate where from_cv = " + i + " or to_cv = " + i), 0);
    EXPECT_EQ(count("select count(*) from compver where id = " + o), 1);
    Events ev = take_events();
    ASSERT_FALSE(ev.kinds.empty());
    EXPECT_EQ(ev.kinds.back(), 6);
    EXPECT_NE(ev.lines.back().find("IDS/doc/gone/1"), std::string::npos) << ev.lines.back();
    for (int k : {1, 7, 33, 35}) EXPECT_NE(std::count(ev.kinds.begin(), ev.kinds.end(), k), 0) << k;
}

// Ids below 600 belong to the root model; 600 itself may go.
TEST_P(CvcDelete, RootModelBoundary) {
    for (int id : {599, 600})
        sql("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
            "cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (" +
            std::to_string(id) + ", '143', 1, 1, 'alice', 0, 0, 'IDS', 'file', 'b" + std::to_string(id) +
            "', '1', NULL, NULL, 403, 100, NULL)");
    const struct {
        CVID id;
        int result;
        std::vector<int> msgs;
        long left;
    } cases[] = {{599, 0, {EMI_CVM_DELETE_ROOT_MODEL}, 1}, {600, 1, {}, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(Cvm_delete(c.id), c.result) << c.id;
        EXPECT_EQ(msg_ids(), c.msgs) << c.id;
        EXPECT_EQ(count("select count(*) from compver where id = " + std::to_string(c.id)), c.left) << c.id;
    }
}

TEST_P(CvcDelete, RefusalsCancelEverything) {
    CVID id = Cvm_create("IDS", "file", "kept", "1", kRootModel);
    CVID succ = Cvm_derive(id, kRootModel, "IDS", "file", "kept", "2", 1);
    ASSERT_NE(id, 0u);
    ASSERT_NE(succ, 0u);
    put_attr(id, "a1", "x");
    take_events();
    take_messages();
    // A version with a successor is still in use.
    EXPECT_EQ(Cvm_delete(id), 0);
    EXPECT_FALSE(msg_ids().empty());
    // Without the write right for another user.
    sql("update compver set status = '" + std::to_string(kReleased) + "' where id = " + std::to_string(succ));
    dbcv_cache_invalidate(succ);
    checking_on();
    Rfc_set_user("bob");
    EXPECT_EQ(Cvm_delete(succ), 0);
    Rfc_set_user("alice");
    EXPECT_EQ(msg_ids(), std::vector<int>{EMI_ACS_NO_ACCESS});
    EXPECT_EQ(Cvm_delete(0), 0);
    EXPECT_EQ(count("select count(*) from compver where id in (" + std::to_string(id) + ", " +
                    std::to_string(succ) + ")"),
              2);
    EXPECT_EQ(attr_text(id, "a1"), "ol1,x");
    EXPECT_TRUE(take_events().kinds.empty());
}

ZEM_SQLC_BACKENDS(CvcCreate);
ZEM_SQLC_BACKENDS(CvcDerive);
ZEM_SQLC_BACKENDS(CvcDelete);

}  // namespace
