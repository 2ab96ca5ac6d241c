// Several engine processes on one repository, driven through RFC by the
// test: engine A makes a change inside a transaction that stays open until
// the driver answers A's call back; meanwhile the driver sends other
// engines' requests without waiting for them and watches their backends
// wait on A's locks, then lets A go on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/multi_engine.h"
#include "support/sqlc_fixture.h"

namespace {

using multit::Driver;
using multit::EngineProc;
using multit::Frame;
using multit::i;
using multit::req;
using multit::s;
using testsupport::SqlcBackend;

class Barrier : public ::testing::TestWithParam<SqlcBackend> {
protected:
    multit::SharedRepo repo;
    bool pg() const { return GetParam() == SqlcBackend::postgres; }
    void SetUp() override {
        ASSERT_FALSE(rfce::sample_lib().empty());
        ASSERT_FALSE(multit::barrier_lib().empty());
        ASSERT_TRUE(repo.make(GetParam())) << repo.error;
    }
    std::string status_of(long id) {
        return repo.value("select status from compver where id = " + std::to_string(id));
    }
};

// A holds its change to X open; B's change to another object Y does not wait
// for it, B's change to X does (its backend waits on the lock) and goes on
// when A commits, deciding on X as A left it (review takes the write right
// away: B's change is refused).
TEST_P(Barrier, WriterOfTheSameObjectWaitsForTheHolderOthersDoNot) {
    if (!pg()) GTEST_SKIP() << "an embedded file is locked whole: every writer waits";
    long x = repo.make_doc("x"), y = repo.make_doc("y");
    ASSERT_GT(x, 0) << repo.error;
    ASSERT_GT(y, 0) << repo.error;
    EngineProc a(repo), b(repo);
    ASSERT_GT(a.pid, 0) << a.err();
    ASSERT_GT(b.pid, 0) << b.err();
    Driver da(a), dbr(b);

    ASSERT_TRUE(da.post(1, req("barrier", "held_status", {i(x), s("review")})));
    Frame cb;
    ASSERT_TRUE(da.request(&cb)) << a.err();
    EXPECT_NE(cb.body.find("driver,reached,"), std::string::npos) << cb.body;
    EXPECT_EQ(cb.body.substr(cb.body.size() - 2), "a1") << cb.body;

    EXPECT_EQ(dbr.call(1, req("repo", "attr_set", {i(y), s("status"), s("review")})), "a1") << b.err();
    EXPECT_EQ(repo.lock_waiters(), 0);
    ASSERT_TRUE(dbr.post(2, req("repo", "attr_set", {i(x), s("note"), s("from b")})));
    ASSERT_TRUE(repo.wait_lock_waiters(1)) << b.err();
    ASSERT_TRUE(da.answer(cb.seq, "a1"));
    EXPECT_EQ(da.reply(1), "a1") << a.err();
    // B decides on X as A left it: review takes the write right away, so
    // B's change is refused.
    EXPECT_EQ(dbr.reply(2), "a0") << b.err();
    EXPECT_EQ(status_of(x), "69");
    EXPECT_EQ(status_of(y), "69");
}

// A second engine holds a lock for longer than the lock-wait bound: the
// waiting engine's request fails with the lock message once the bound has
// passed and it serves the next request; the holder's change still commits.
TEST_P(Barrier, LockHeldPastTheBoundFailsTheWaiterWithAMessage) {
    long x = repo.make_doc("x");
    ASSERT_GT(x, 0) << repo.error;
    EngineProc a(repo), b(repo);
    ASSERT_GT(a.pid, 0) << a.err();
    ASSERT_GT(b.pid, 0) << b.err();
    Driver da(a), dbr(b);
    const std::string state = dbr.call(9, req("repo", "state", {}));
    ASSERT_EQ(state.substr(0, 1), "a") << state;

    ASSERT_TRUE(da.post(1, req("barrier", "held_status", {i(x), s("review")})));
    Frame cb;
    ASSERT_TRUE(da.request(&cb)) << a.err();
    // The reply comes within the driver's receive bound, which is well above
    // the engine's lock-wait bound.
    EXPECT_EQ(dbr.call(1, req("repo", "attr_set", {i(x), s("status"), s("review")})), "a0") << b.err();
    EXPECT_NE(b.err().find("Database record is locked."), std::string::npos) << b.err();
    EXPECT_EQ(dbr.call(2, req("repo", "state", {})), state) << b.err();
    ASSERT_TRUE(da.answer(cb.seq, "a1"));
    EXPECT_EQ(da.reply(1), "a1") << a.err();
    EXPECT_EQ(status_of(x), "69");
}

// relate X to Y held by A against relate Y to X by B, in both orders of the
// two objects: each either commits or fails whole with the busy message;
// none hangs past the lock-wait bound (the driver's receive bound is well
// above it); a relation exists exactly for each request answered as done.
TEST_P(Barrier, CrossedRelationsCommitOrFailWhole) {
    long x = repo.make_doc("x"), y = repo.make_doc("y");
    ASSERT_GT(x, 0) << repo.error;
    ASSERT_GT(y, 0) << repo.error;
    const struct {
        long from, to;
        const char *name;
    } cases[] = {{x, y, "uses"}, {y, x, "needs"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineProc a(repo), b(repo);
        ASSERT_GT(a.pid, 0) << a.err();
        ASSERT_GT(b.pid, 0) << b.err();
        Driver da(a), dbr(b);
        ASSERT_TRUE(da.post(1, req("barrier", "held_relate", {i(c.from), s(c.name), i(c.to)})));
        Frame cb;
        ASSERT_TRUE(da.request(&cb)) << a.err();
        ASSERT_TRUE(dbr.post(2, req("repo", "relate", {i(c.to), s(c.name), i(c.from)})));
        if (pg()) {
            ASSERT_TRUE(repo.wait_lock_waiters(1)) << b.err();
        }
        ASSERT_TRUE(da.answer(cb.seq, "a1"));
        const std::string ra = da.reply(1), rb = dbr.reply(2);
        EXPECT_TRUE(ra == "a1" || ra == "a-1") << ra << a.err();
        EXPECT_TRUE(rb == "a1" || rb == "a0") << rb << b.err();
        if (ra != "a1") {
            EXPECT_NE(a.err().find("Database is busy"), std::string::npos) << a.err();
        }
        if (rb != "a1") {
            EXPECT_NE(b.err().find("Database is busy"), std::string::npos) << b.err();
        }
        auto rows = [&](long f, long t) {
            return repo.value("select count(*) from relate where name = '" + std::string(c.name) +
                              "' and from_cv = " + std::to_string(f) + " and to_cv = " + std::to_string(t));
        };
        EXPECT_EQ(rows(c.from, c.to), ra == "a1" ? "1" : "0");
        EXPECT_EQ(rows(c.to, c.from), rb == "a1" ? "1" : "0");
    }
}

ZEM_SQLC_BACKENDS(Barrier);

}  // namespace
