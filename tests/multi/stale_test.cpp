// Two engines on one repository, driven through RFC by the test: what one
// engine decides while the other holds or has just committed a change of
// what the decision reads (the owner of an object version, the rules of the
// administration object), and the bound on lock waits as a setting.
#include <gtest/gtest.h>

#include <chrono>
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

class Stale : public multit::RepoCase {};

// A holds a lock longer than the waiter's bound: the waiter fails with the
// lock message no sooner than the bound its setting names (8 s, above the
// 5 s default, so a bound taken from anywhere else fails the test; a bad
// setting is refused with its message and the default holds), and serves on.
TEST_P(Stale, LockWaitBoundIsTheSetting) {
    long x = repo.make_doc("x");
    ASSERT_GT(x, 0) << repo.error;
    const struct {
        const char *setting;
        int at_least_ms;
        bool refused;
    } cases[] = {{"8000", 7900, false}, {"soon", 4900, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        multit::Placement where;
        where.env = {std::string("ZEM_LOCK_WAIT_MS=") + c.setting};
        EngineProc a(repo), b(repo, "admin", "alice", where);
        ASSERT_GT(a.pid, 0) << a.err();
        ASSERT_GT(b.pid, 0) << b.err();
        Driver da(a), dbr(b, 60);
        const std::string state = dbr.call(9, req("repo", "state", {}));
        ASSERT_EQ(state.substr(0, 1), "a") << state << b.err();
        const std::string printed = b.out() + b.err();
        EXPECT_EQ(printed.find("The setting ZEM_LOCK_WAIT_MS=soon is not a number") != std::string::npos,
                  c.refused)
            << printed;

        ASSERT_TRUE(da.post(1, req("barrier", "held_status", {i(x), s("review")})));
        Frame cb;
        ASSERT_TRUE(da.request(&cb)) << a.err();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(dbr.call(1, req("repo", "attr_set", {i(x), s("status"), s("review")})), "a0") << b.err();
        auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_GE(waited.count(), c.at_least_ms);
        EXPECT_NE(b.err().find("Database record is locked."), std::string::npos) << b.err();
        EXPECT_EQ(dbr.call(2, req("repo", "state", {})), state) << b.err();
        ASSERT_TRUE(da.answer(cb.seq, "a0"));
        EXPECT_EQ(da.reply(1), "a2") << a.err();
        EXPECT_EQ(status_of(x), "111");
    }
}

// The owner cases' status: read, private and eval, so that only the owner
// (or the administrator privilege) writes.
constexpr int kMine = 97;

// A changes X's owner inside a transaction it holds open; B, which has read
// X before, sets X's note, a write that only the owner may make. B's check
// waits for A's lock (PostgreSQL: seen in pg_stat_activity) and decides on
// the owner A left: the old owner is refused, the new one allowed.
TEST_P(Stale, OwnerChangedByAHeldChangeDecidesBsWrite) {
    ASSERT_TRUE(repo.set_status_table({{"work", 111}, {"mine", kMine}}, {{"own", 111, kMine}})) << repo.error;
    const struct {
        const char *from, *to, *reply;
    } cases[] = {{"alice", "bob", "a0"}, {"bob", "alice", "a1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        long x = repo.make_doc(std::string("x_") + c.from);
        ASSERT_GT(x, 0) << repo.error;
        ASSERT_TRUE(repo.sql("update compver set status = '" + std::to_string(kMine) + "', owner = '" +
                             c.from + "' where id = " + std::to_string(x)))
            << repo.error;
        EngineProc a(repo, "zem_admin"), b(repo);  // B's session user is alice
        ASSERT_GT(a.pid, 0) << a.err();
        ASSERT_GT(b.pid, 0) << b.err();
        Driver da(a), dbr(b);
        ASSERT_EQ(dbr.call(1, req("repo", "attr_get", {i(x), s("owner")})), "o" + s(c.from)) << b.err();

        ASSERT_TRUE(da.post(1, req("barrier", "held_attr", {i(x), s("owner"), s(c.to)}, 8192)));
        Frame cb;
        ASSERT_TRUE(da.request(&cb)) << a.err();
        ASSERT_EQ(cb.body.substr(cb.body.size() - 2), "a1") << cb.body << a.err();
        ASSERT_TRUE(dbr.post(2, req("repo", "attr_set", {i(x), s("note"), s("from b")})));
        if (pg()) {
            ASSERT_TRUE(repo.wait_lock_waiters(1)) << b.err();
        }
        ASSERT_TRUE(da.answer(cb.seq, "a1"));
        EXPECT_EQ(da.reply(1), "a1") << a.err();
        EXPECT_EQ(dbr.reply(2), c.reply) << b.err();
        EXPECT_EQ(repo.value("select owner from compver where id = " + std::to_string(x)), c.to);
        EXPECT_EQ(
            repo.value("select strval from attrib where name = 'note' and is_attr_of = " + std::to_string(x)),
            std::string(c.reply) == "a1" ? "from b" : "-");
        if (std::string(c.reply) == "a0") {
            EXPECT_NE(b.err().find("Don't have 'write' access to object version"), std::string::npos)
                << b.err();
        }
    }
}

// The rules of the rule cases: the seed's, and the seed's with attribute
// changes closed to everybody but the administrator privilege.
const char *const kSeedRules =
    "1:*/PRIVILEGE_TRADITIONAL_ZEM_ADMIN:cv_delete::yes:always;\n"
    "5:*/*:cv_delete::no:ifno:'Only an administrator deletes object versions.';";
// Stores the rules as the seed does (plain text in security_root); call
// before the engines start.
bool set_rules(multit::SharedRepo &repo, const std::string &text) {
    std::string quoted;
    for (char ch : text) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    return repo.sql("update attrib set textval = '" + quoted + "' where id = 425");
}

std::string closed_rules() {
    return std::string(kSeedRules) +
           "\n1:*/PRIVILEGE_TRADITIONAL_ZEM_ADMIN:attr_set_value::yes:never;"
           "\n5:*/*:attr_set_value::no:never:'Attribute changes are closed.';";
}

// A replaces the rules held in the administration object (security_root of
// object 110): committed before B's next request, held open while B's
// request runs, or held open together with a change of X itself, so that
// B's status change of X waits on X's lock inside its transaction and would
// decide on the rules it read before the wait. B, which has set an attribute
// under the old rules, decides its change of X's status on the new ones: a
// rule that newly forbids refuses, a rule removed allows.
TEST_P(Stale, RulesChangedOnAnotherEngineDecideTheNextRequest) {
    const std::string open = kSeedRules, closed = closed_rules();
    enum Mode { committed, held, held_with_x };
    const struct {
        const char *name;
        const std::string &before, &after;
        Mode mode;
        const char *reply;
    } cases[] = {
        {"closed, committed", open, closed, committed, "a0"},
        {"opened, committed", closed, open, committed, "a1"},
        {"closed, held", open, closed, held, "a0"},
        {"opened, held", closed, open, held, "a1"},
        {"closed, held with X", open, closed, held_with_x, "a0"},
        {"opened, held with X", closed, open, held_with_x, "a1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set_rules(repo, c.before)) << repo.error;
        long x = repo.make_doc(std::string("x") + std::to_string(&c - cases));
        long y = repo.make_doc(std::string("y") + std::to_string(&c - cases));
        ASSERT_GT(x, 0) << repo.error;
        ASSERT_GT(y, 0) << repo.error;
        EngineProc a(repo, "zem_admin"), b(repo);
        ASSERT_GT(a.pid, 0) << a.err();
        ASSERT_GT(b.pid, 0) << b.err();
        Driver da(a), dbr(b);
        // B decides one status change under the rules it loaded, and reads X.
        EXPECT_EQ(dbr.call(1, req("repo", "attr_set", {i(y), s("status"), s("review")})),
                  &c.before == &open ? "a1" : "a0")
            << b.err();
        ASSERT_EQ(dbr.call(2, req("repo", "attr_get", {i(x), s("status")})), "ol4,work") << b.err();

        std::vector<std::string> args = {i(110), s("security_root"), s(c.after)};
        Frame cb;
        if (c.mode == committed) {
            ASSERT_EQ(da.call(1, req("repo", "attr_set", args, 8192)), "a1") << a.err();
        } else {
            if (c.mode == held_with_x) args.insert(args.end(), {i(x), s("note"), s("from a")});
            ASSERT_TRUE(da.post(1, req("barrier", c.mode == held ? "held_attr" : "held_attrs", args, 8192)));
            ASSERT_TRUE(da.request(&cb)) << a.err();
            ASSERT_EQ(cb.body.substr(cb.body.size() - 2), "a1") << cb.body << a.err();
        }
        ASSERT_TRUE(dbr.post(3, req("repo", "attr_set", {i(x), s("status"), s("review")})));
        if (c.mode != committed) {
            if (pg()) {
                ASSERT_TRUE(repo.wait_lock_waiters(1)) << b.err();
            }
            ASSERT_TRUE(da.answer(cb.seq, "a1"));
            EXPECT_EQ(da.reply(1), "a1") << a.err();
        }
        EXPECT_EQ(dbr.reply(3), c.reply) << b.err();
        EXPECT_EQ(status_of(x), std::string(c.reply) == "a1" ? "69" : "111");
        if (std::string(c.reply) == "a0") {
            EXPECT_NE(b.err().find("Attribute changes are closed."), std::string::npos) << b.err();
        }
        if (c.mode == held_with_x) {
            EXPECT_EQ(repo.value("select strval from attrib where name = 'note' and is_attr_of = " +
                                 std::to_string(x)),
                      "from a");
        }
    }
}

// A closes or opens creation to everybody but the administrator privilege
// in a change of the rules it holds open; B's create, sent meanwhile, waits
// for it (PostgreSQL: seen in pg_stat_activity) and decides on the rules A
// committed.
TEST_P(Stale, CreateWaitsForARuleChangeHeldOpenAndDecidesOnIt) {
    const std::string open = kSeedRules,
                      closed = std::string(kSeedRules) +
                               "\n1:*/PRIVILEGE_TRADITIONAL_ZEM_ADMIN:cv_create::yes:never;"
                               "\n5:*/*:cv_create::no:never:'Creation is closed.';";
    const struct {
        const char *name;
        const std::string &before, &after;
        bool made;
    } cases[] = {{"closed", open, closed, false}, {"opened", closed, open, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set_rules(repo, c.before)) << repo.error;
        EngineProc a(repo, "zem_admin"), b(repo);
        ASSERT_GT(a.pid, 0) << a.err();
        ASSERT_GT(b.pid, 0) << b.err();
        Driver da(a), dbr(b);
        const std::string name = std::string("made_") + c.name;
        ASSERT_EQ(dbr.call(1, req("repo", "state", {})).substr(0, 1), "a") << b.err();

        ASSERT_TRUE(da.post(1, req("barrier", "held_attr", {i(110), s("security_root"), s(c.after)}, 8192)));
        Frame cb;
        ASSERT_TRUE(da.request(&cb)) << a.err();
        ASSERT_EQ(cb.body.substr(cb.body.size() - 2), "a1") << cb.body << a.err();
        ASSERT_TRUE(dbr.post(2, req("repo", "create", {s("IDS"), s("doc"), s(name), s("1")})));
        if (pg()) {
            ASSERT_TRUE(repo.wait_lock_waiters(1)) << b.err();
        }
        ASSERT_TRUE(da.answer(cb.seq, "a1"));
        EXPECT_EQ(da.reply(1), "a1") << a.err();
        const std::string made = dbr.reply(2);
        const std::string rows = repo.value("select count(*) from compver where name = '" + name + "'");
        if (c.made) {
            EXPECT_NE(made, "a0") << b.err();
            EXPECT_EQ(rows, "1");
        } else {
            EXPECT_EQ(made, "a0") << b.err();
            EXPECT_EQ(rows, "0");
            EXPECT_NE(b.err().find("Creation is closed."), std::string::npos) << b.err();
        }
    }
}

ZEM_SQLC_BACKENDS(Stale);

}  // namespace
