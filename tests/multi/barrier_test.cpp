// Several engine processes on one repository, driven through RFC by the
// test: engine A makes a change inside a transaction that stays open until
// the driver answers A's call back; meanwhile the driver sends other
// engines' requests without waiting for them and watches their backends
// wait on A's locks, then lets A go on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "repo_case.h"

namespace {

using multit::Driver;
using multit::EngineProc;
using multit::Frame;
using multit::i;
using multit::req;
using multit::s;

class Barrier : public multit::RepoCase {};

// A holds its change to X open; B's change to another object Y does not wait
// for it, B's change to X does (its backend waits on the lock) and goes on
// when A commits: both changes are stored, B's last.
TEST_P(Barrier, WriterOfTheSameObjectWaitsForTheHolderOthersDoNot) {
    if (!pg()) GTEST_SKIP() << "an embedded file is locked whole: every writer waits";
    long x = repo.make_doc("x"), y = repo.make_doc("y");
    ASSERT_GT(x, 0) << repo.error;
    ASSERT_GT(y, 0) << repo.error;
    EngineProc a(repo), b(repo);
    ASSERT_GT(a.pid, 0) << a.err();
    ASSERT_GT(b.pid, 0) << b.err();
    Driver da(a), dbr(b);

    ASSERT_TRUE(da.post(1, req("barrier", "held_attr", {i(x), s("note"), s("from a")})));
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
    EXPECT_EQ(dbr.reply(2), "a1") << b.err();
    EXPECT_EQ(
        repo.value("select strval from attrib where name = 'note' and is_attr_of = " + std::to_string(x)),
        "from b");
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

// The transition table of the next cases: work may become released or
// obsolete, and neither of those may become the other.
bool exclusive_moves(multit::SharedRepo &repo) {
    return repo.set_status_table({{"work", 111}, {"released", 93}, {"obsolete", 65}},
                                 {{"release", 111, 93}, {"retire", 111, 65}});
}

// A moves X from work to one status and holds the transaction; B, which has
// read X before, asks to move X from work to the other. B's backend waits on
// A's lock (PostgreSQL; on SQLite B's transaction waits or comes after A's),
// and B decides on X as A left it: its move is refused and X keeps A's
// status, in either order.
TEST_P(Barrier, ExclusiveStatusMovesNeverBothSucceed) {
    ASSERT_TRUE(exclusive_moves(repo)) << repo.error;
    const struct {
        const char *a, *b, *code;
    } cases[] = {{"released", "obsolete", "93"}, {"obsolete", "released", "65"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("A to ") + c.a + ", B to " + c.b);
        long x = repo.make_doc(std::string("x_") + c.a);
        ASSERT_GT(x, 0) << repo.error;
        EngineProc a(repo), b(repo);
        ASSERT_GT(a.pid, 0) << a.err();
        ASSERT_GT(b.pid, 0) << b.err();
        Driver da(a), dbr(b);
        ASSERT_EQ(dbr.call(1, req("repo", "attr_get", {i(x), s("status")})), "ol4,work") << b.err();

        ASSERT_TRUE(da.post(1, req("barrier", "held_status", {i(x), s(c.a)})));
        Frame cb;
        ASSERT_TRUE(da.request(&cb)) << a.err();
        ASSERT_TRUE(dbr.post(2, req("repo", "attr_set", {i(x), s("status"), s(c.b)})));
        if (pg()) {
            ASSERT_TRUE(repo.wait_lock_waiters(1)) << b.err();
        }
        ASSERT_TRUE(da.answer(cb.seq, "a1"));
        EXPECT_EQ(da.reply(1), "a1") << a.err();
        EXPECT_EQ(dbr.reply(2), "a0") << b.err();
        EXPECT_EQ(status_of(x), c.code);
        EXPECT_EQ(dbr.call(3, req("repo", "attr_get", {i(x), s("status")})), "o" + s(c.a)) << b.err();
    }
}

// Eight engines: A holds X's move to released; the seven others, which have
// all read X before, ask for X's move to obsolete or to released at once.
// Every one of them waits on A's lock and then decides on released: the
// move to obsolete is refused, the one to released has nothing left to do;
// X stays released.
TEST_P(Barrier, EightEnginesWaitForOneHolderAndNoneDecidesOnTheOldStatus) {
    ASSERT_TRUE(exclusive_moves(repo)) << repo.error;
    long x = repo.make_doc("x");
    ASSERT_GT(x, 0) << repo.error;
    std::vector<std::unique_ptr<EngineProc>> engines;
    std::vector<std::unique_ptr<Driver>> drivers;
    for (int k = 0; k < 8; k++) {
        engines.push_back(std::make_unique<EngineProc>(repo, "admin", "alice", multit::long_lock_wait()));
        ASSERT_GT(engines.back()->pid, 0) << engines.back()->err();
        drivers.push_back(std::make_unique<Driver>(*engines.back()));
        ASSERT_EQ(drivers.back()->call(1, req("repo", "attr_get", {i(x), s("status")})), "ol4,work");
    }
    ASSERT_TRUE(drivers[0]->post(2, req("barrier", "held_status", {i(x), s("released")})));
    Frame cb;
    ASSERT_TRUE(drivers[0]->request(&cb)) << engines[0]->err();
    for (int k = 1; k < 8; k++)
        ASSERT_TRUE(drivers[k]->post(
            2, req("repo", "attr_set", {i(x), s("status"), s(k % 2 ? "obsolete" : "released")})));
    if (pg()) {
        ASSERT_TRUE(repo.wait_lock_waiters(7));
    }
    ASSERT_TRUE(drivers[0]->answer(cb.seq, "a1"));
    EXPECT_EQ(drivers[0]->reply(2), "a1") << engines[0]->err();
    // released is already there: nothing to change, answered as done.
    for (int k = 1; k < 8; k++)
        EXPECT_EQ(drivers[k]->reply(2), k % 2 ? "a0" : "a1") << k << engines[k]->err();
    EXPECT_EQ(status_of(x), "93");
}

// A type method changed on A runs in its new form on B at B's next request:
// B has run the type's pre_set_status (answering TRUE) before; A stores a
// form answering FALSE; B's next status change is refused by it.
TEST_P(Barrier, TypeMethodChangedOnOneEngineRunsNewOnTheOther) {
    long x = repo.make_doc("x");
    ASSERT_GT(x, 0) << repo.error;
    ASSERT_TRUE(repo.add_method(450, "pre_set_status", multit::method_source("pre_set_status", 2, true)))
        << repo.error;
    EngineProc a(repo, "zem_admin"), b(repo);
    ASSERT_GT(a.pid, 0) << a.err();
    ASSERT_GT(b.pid, 0) << b.err();
    Driver da(a), dbr(b);
    ASSERT_EQ(dbr.call(1, req("repo", "attr_set", {i(x), s("status"), s("review")})), "a1") << b.err();
    ASSERT_EQ(
        da.call(1, req("repo", "attr_set",
                       {i(450), s("pre_set_status"), s(multit::method_source("pre_set_status", 2, false))},
                       8192)),
        "a1")
        << a.err();
    EXPECT_EQ(dbr.call(2, req("repo", "attr_set", {i(x), s("status"), s("work")})), "a0") << b.err();
    EXPECT_EQ(status_of(x), "69");
    // A fresh engine refuses as well: the stored form is the new one.
    EngineProc c(repo);
    ASSERT_GT(c.pid, 0) << c.err();
    Driver dc(c);
    EXPECT_EQ(dc.call(1, req("repo", "attr_set", {i(x), s("status"), s("work")})), "a0") << c.err();
}

ZEM_SQLC_BACKENDS(Barrier);

}  // namespace
