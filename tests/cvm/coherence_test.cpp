// Checks that decide a write, made on rows another engine changed after this
// engine cached them: the manager reads the rows again inside its
// transaction and decides on them as they stand.
#include "cvm/cvm_fixture.h"
#include "dbre.h"

using namespace cvmtest;

namespace {

class CvmCoherence : public CvmTest {
protected:
    static std::string set_status_sql(CVID id, int code) {
        return "update compver set status = '" + std::to_string(code) + "' where id = " + std::to_string(id);
    }
    int32_t relation_rows(CVID from, const char *name, CVID to) {
        int32_t t = 0;
        return dbre_relation_create_time(from, name, to, &t);
    }
};

TEST_P(CvmCoherence, DecidesOnTheRowAsAnotherEngineLeftIt) {
    rules("*/*:*::yes:never;");
    struct Case {
        const char *what;
        int from;                           // the status this engine has cached
        int other;                          // the status the other engine commits
        std::function<int(CVID, CVID)> op;  // on x, with y another object
        int rc;
        std::vector<int> msgs;
        int stored;  // x's status afterwards
        int relations;
    };
    const Case cases[] = {
        {"status change: the other engine's status has no transition there",
         S_WORK,
         S_FROZEN,
         [](CVID x, CVID) { return Cvm_set_status(x, "new"); },
         0,
         {EMI_ACS_BAD_TRANSITION},
         S_FROZEN,
         0},
        {"status change: the other engine reached the same status",
         S_NEW,
         S_WORK,
         [](CVID x, CVID) { return Cvm_set_status(x, "work"); },
         1,
         {},
         S_WORK,
         0},
        {"status change: allowed from the other engine's status",
         S_WORK,
         S_NEW,
         [](CVID x, CVID) { return Cvm_set_status(x, "work"); },
         1,
         {},
         S_WORK,
         0},
        {"predecessor: the write right taken away",
         S_WORK,
         S_RO,
         [](CVID x, CVID y) { return Cvm_add_predecessor(x, y); },
         0,
         {EMI_ACS_NO_ACCESS},
         S_RO,
         0},
        {"successor relation: the target's write right taken away",
         S_WORK,
         S_RO,
         [](CVID x, CVID y) { return Cvm_relate(y, "successor", x); },
         0,
         {EMI_ACS_NO_ACCESS},
         S_RO,
         0},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CVID x = row("file", ("x" + std::to_string(k)).c_str(), 1, 100, c.from);
        CVID y = row("file", ("y" + std::to_string(k++)).c_str(), 1, 100, S_WORK);
        // This engine has read x before the other engine's commit.
        ASSERT_EQ(Acs_cv_status_code(x), c.from);
        other_engine(set_status_sql(x, c.other));
        testsupport::take_events();
        EXPECT_EQ(c.op(x, y), c.rc);
        EXPECT_EQ(ids(take_messages()), c.msgs);
        EXPECT_EQ(status_of(x), std::to_string(c.stored));
        EXPECT_EQ(relation_rows(x, "successor", y) + relation_rows(y, "successor", x), c.relations);
        EXPECT_EQ(Mgr_in_tx(), 0);
        testsupport::take_events();
    }
}

// An object another engine deleted: relate fails whole with the message
// and writes no relation.
TEST_P(CvmCoherence, RelateToAnObjectAnotherEngineDeleted) {
    CVID x = row("file", "kept", 1, 100, S_WORK);
    CVID y = row("file", "gone", 1, 100, S_WORK);
    ASSERT_NE(dbcv_cache_lookup(y, 1), nullptr);
    other_engine("delete from compver where id = " + std::to_string(y));
    EXPECT_EQ(Cvm_relate(x, "uses", y), 0);
    EXPECT_EQ(ids(take_messages()), std::vector<int>{EMI_CVM_NO_OBJECT});
    EXPECT_EQ(relation_rows(x, "uses", y), 0);
    EXPECT_EQ(dbcv_cache_lookup(y, 0), nullptr);
    EXPECT_EQ(Mgr_in_tx(), 0);
}

// Before a request the change counter is compared: what the managers keep
// (the status read last, attribute lookups) holds nothing another engine
// committed over.
TEST_P(CvmCoherence, TheNextRequestSeesAnotherEnginesCommit) {
    CVID x = row("file", "seen", 1, 100, S_WORK);
    ASSERT_EQ(Acs_cv_status_code(x), S_WORK);
    ASSERT_EQ(Am_lookup_attr(x, "descr", 0), dbat_null_atid);
    other_engine(set_status_sql(x, S_FROZEN));
    other_engine(
        "insert into attrib ( name, modify_time, textval, is_attr_of, has_attype ) values ( 'descr', 5, "
        "'\"one\"', " +
        std::to_string(x) + ", " + std::to_string(t_string) + " )");
    EXPECT_EQ(Acs_cv_status_code(x), S_WORK);  // cached until the next request
    Mgr_before_request();
    EXPECT_EQ(Acs_cv_status_code(x), S_FROZEN);
    atid a = Am_lookup_attr(x, "descr", 0);
    EXPECT_GT(a.id, 0);
    EXPECT_TRUE(take_messages().empty());
}

}  // namespace

ZEM_SQLC_BACKENDS(CvmCoherence);
