// Binding-site changes of two engines on one repository, driven through RFC
// by the test: engine A changes a row inside a transaction that stays open
// until the driver answers A's call back; the driver sends B's bind, unbind
// or site creation without waiting, sees B's backend wait on A's lock
// (PostgreSQL), then lets A commit. B decides on the rows as A left them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// A project P whose site sp binds the directory D, D's site sd binding
// nothing, the files F1 and F2 and a project Q without sites; all in status
// work, written by the test.
struct Tree {
    long p = 0, d = 0, f1 = 0, f2 = 0, sp = 0, sd = 0, q = 0;
};

class BsmBarrier : public multit::RepoCase {
protected:
    long num(const std::string &query) { return atol(repo.value(query).c_str()); }
    // An object version of the sample type (401 project, 402 dir, 403 file).
    long cv(long type, const std::string &name) {
        static const char *names[] = {"project", "dir", "file"};
        if (!repo.sql("insert into compver (status, create_time, modify_time, owner, is_asm, is_model, "
                      "subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, "
                      "has_super_type) values ('111', 946684800, 946684800, 'alice', " +
                      std::string(type == 401 ? "1" : "0") + ", 0, 'USR', '" + names[type - 401] + "', '" +
                      name + "', '1', 0, NULL, " + std::to_string(type) + ", 100, 0)"))
            return 0;
        return num("select id from compver where subsystem = 'USR' and name = '" + name + "'");
    }
    long site(long owner, const std::string &tag) {
        if (!repo.sql("insert into bsite (tag, info, is_bsite_of, has_bstype, has_next_bs) values ('" + tag +
                      "', 'USR/file/" + tag + "', " + std::to_string(owner) + ", 404, -1)"))
            return 0;
        return num("select id from bsite where tag = '" + tag +
                   "' and is_bsite_of = " + std::to_string(owner));
    }
    Tree tree(const std::string &k) {
        Tree t;
        t.p = cv(401, "p" + k);
        t.d = cv(402, "d" + k);
        t.f1 = cv(403, "fa" + k);
        t.f2 = cv(403, "fb" + k);
        t.sp = site(t.p, "root" + k);
        t.sd = site(t.d, "slot" + k);
        t.q = cv(401, "q" + k);
        if (!bind_row(t.p, t.sp, t.p, t.d)) t.p = 0;
        return t;
    }
    bool bind_row(long project, long site, long parent, long child) {
        return repo.sql(
            "insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, "
            "sync_time, wa_time) values (" +
            std::to_string(project) + ", " + std::to_string(site) + ", " + std::to_string(child) + ", " +
            std::to_string(parent) + ", 946684800, 0, 0)");
    }
    // The bind rows of the project at site, as "child" texts.
    std::string bound_at(const Tree &t, long site) {
        return repo.value("select count(*) from bind where has_asm = " + std::to_string(t.p) +
                          " and has_bound_bs = " + std::to_string(site)) +
               ":" +
               repo.value("select max(has_child) from bind where has_asm = " + std::to_string(t.p) +
                          " and has_bound_bs = " + std::to_string(site));
    }
};

// Each case: A's change held open, B's request sent meanwhile, which waits
// for A's lock and then decides on what A committed.
TEST_P(BsmBarrier, TheWaitingEngineDecidesOnTheCommittedRows) {
    struct Case {
        const char *what;
        std::function<std::string(const Tree &)> a, b;  // the two requests
        std::string b_reply;
        const char *b_message;  // in B's error output ("" none)
        std::function<void(const Tree &)> check;
        std::function<bool(const Tree &)> prep = nullptr;  // rows beside the tree
    };
    const Case cases[] = {
        {"rebind in a project A moves to a status without write",
         [](const Tree &t) {
             return req("barrier", "held_status", {i(t.p), s("review")});
         },
         [](const Tree &t) {
             return req("repo", "rebind", {i(t.sd), i(t.p), i(t.f2)});
         },
         "a0", "access to object version",
         [&](const Tree &t) { EXPECT_EQ(bound_at(t, t.sd), "1:" + std::to_string(t.f1)); },
         [&](const Tree &t) { return bind_row(t.p, t.sd, t.d, t.f1); }},
        {"bind in a project A moves to a status without write",
         [](const Tree &t) {
             return req("barrier", "held_status", {i(t.p), s("review")});
         },
         [](const Tree &t) {
             return req("repo", "bind", {i(t.sd), i(t.p), i(t.f1)});
         },
         "a0", "access to object version", [&](const Tree &t) { EXPECT_EQ(bound_at(t, t.sd), "0:"); }},
        {"unbind in a project A moves to a status without write",
         [](const Tree &t) {
             return req("barrier", "held_status", {i(t.p), s("review")});
         },
         [](const Tree &t) {
             return req("repo", "unbind", {i(t.sp), i(t.p)});
         },
         "a0", "access to object version",
         [&](const Tree &t) { EXPECT_EQ(bound_at(t, t.sp), "1:" + std::to_string(t.d)); }},
        {"site created on a directory A moves to a status without write",
         [](const Tree &t) {
             return req("barrier", "held_status", {i(t.d), s("review")});
         },
         [](const Tree &t) {
             return req("repo", "add_site", {i(t.d), s("extra"), s("slot"), s("USR/file/x")});
         },
         "a0", "access to object version",
         [&](const Tree &t) {
             EXPECT_EQ(repo.value("select count(*) from bsite where is_bsite_of = " + std::to_string(t.d)),
                       "1");
         }},
        {"a second site for a project A gives its site",
         [](const Tree &t) {
             return req("barrier", "held_add_site", {i(t.q), s("a"), s("slot"), s("USR/dir/a")});
         },
         [](const Tree &t) {
             return req("repo", "add_site", {i(t.q), s("b"), s("slot"), s("USR/dir/b")});
         },
         "a0", "more than one binding site owned by a project",
         [&](const Tree &t) {
             EXPECT_EQ(repo.value("select tag from bsite where is_bsite_of = " + std::to_string(t.q)), "a");
             EXPECT_EQ(repo.value("select count(*) from bsite where is_bsite_of = " + std::to_string(t.q)),
                       "1");
         }},
        {"bind below a directory A unbinds from the project",
         [](const Tree &t) {
             return req("barrier", "held_unbind", {i(t.sp), i(t.p)});
         },
         [](const Tree &t) {
             return req("repo", "bind", {i(t.sd), i(t.p), i(t.f1)});
         },
         "a0", "",
         [&](const Tree &t) {
             EXPECT_EQ(repo.value("select count(*) from bind where has_asm = " + std::to_string(t.p)), "0");
         }},
        {"unbind of a directory below which A binds a file: the file goes too",
         [](const Tree &t) {
             return req("barrier", "held_bind", {i(t.sd), i(t.p), i(t.f1)});
         },
         [](const Tree &t) {
             return req("repo", "unbind", {i(t.sp), i(t.p)});
         },
         "a1", "",
         [&](const Tree &t) {
             EXPECT_EQ(repo.value("select count(*) from bind where has_asm = " + std::to_string(t.p)), "0");
         }},
        {"delete of a site at which A binds: the binding goes too",
         [](const Tree &t) {
             return req("barrier", "held_bind", {i(t.sd), i(t.p), i(t.f1)});
         },
         [](const Tree &t) { return req("barrier", "site_delete", {i(t.sd)}); }, "a1", "",
         [&](const Tree &t) {
             EXPECT_EQ(repo.value("select count(*) from bsite where id = " + std::to_string(t.sd)), "0");
             EXPECT_EQ(bound_at(t, t.sd), "0:");
         }},
        {"bind at a site A binds: a rebind, one row",
         [](const Tree &t) {
             return req("barrier", "held_bind", {i(t.sd), i(t.p), i(t.f1)});
         },
         [](const Tree &t) {
             return req("repo", "bind", {i(t.sd), i(t.p), i(t.f2)});
         },
         "a1", "", [&](const Tree &t) { EXPECT_EQ(bound_at(t, t.sd), "1:" + std::to_string(t.f2)); }},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Tree t = tree(std::to_string(k++));
        ASSERT_GT(t.p, 0) << repo.error;
        if (c.prep) {
            ASSERT_TRUE(c.prep(t)) << repo.error;
        }
        EngineProc a(repo), b(repo);
        ASSERT_GT(a.pid, 0) << a.err();
        ASSERT_GT(b.pid, 0) << b.err();
        Driver da(a), dbr(b);
        ASSERT_TRUE(da.post(1, c.a(t)));
        Frame cb;
        ASSERT_TRUE(da.request(&cb)) << a.err();
        ASSERT_EQ(cb.body.substr(cb.body.size() - 2), "a1") << cb.body << a.err();
        ASSERT_TRUE(dbr.post(2, c.b(t)));
        if (pg()) {
            ASSERT_TRUE(repo.wait_lock_waiters(1)) << b.err();
        }
        ASSERT_TRUE(da.answer(cb.seq, "a1"));
        EXPECT_EQ(da.reply(1), "a1") << a.err();
        EXPECT_EQ(dbr.reply(2), c.b_reply) << b.err();
        if (*c.b_message) {
            EXPECT_NE(b.err().find(c.b_message), std::string::npos) << b.err();
        }
        c.check(t);
    }
}

// Eight engines: A holds a bind of a file at D's site; the seven others,
// each binding a file of its own at the same site, wait for A's lock and
// then take turns: each bind finds the site bound and rebinds it, so the
// site binds exactly one file at the end, one of theirs.
TEST_P(BsmBarrier, EightEnginesBindingOneSiteLeaveOneRow) {
    const Tree t = tree("8");
    ASSERT_GT(t.p, 0) << repo.error;
    std::vector<long> files;
    std::vector<std::unique_ptr<EngineProc>> engines;
    std::vector<std::unique_ptr<Driver>> drivers;
    for (int k = 0; k < 8; k++) {
        files.push_back(cv(403, "f8_" + std::to_string(k)));
        ASSERT_GT(files.back(), 0) << repo.error;
        engines.push_back(std::make_unique<EngineProc>(repo, "admin", "alice", multit::long_lock_wait()));
        ASSERT_GT(engines.back()->pid, 0) << engines.back()->err();
        drivers.push_back(std::make_unique<Driver>(*engines.back()));
    }
    ASSERT_TRUE(drivers[0]->post(1, req("barrier", "held_bind", {i(t.sd), i(t.p), i(files[0])})));
    Frame cb;
    ASSERT_TRUE(drivers[0]->request(&cb)) << engines[0]->err();
    for (int k = 1; k < 8; k++)
        ASSERT_TRUE(drivers[k]->post(2, req("repo", "bind", {i(t.sd), i(t.p), i(files[k])})));
    if (pg()) {
        ASSERT_TRUE(repo.wait_lock_waiters(7));
    }
    ASSERT_TRUE(drivers[0]->answer(cb.seq, "a1"));
    EXPECT_EQ(drivers[0]->reply(1), "a1") << engines[0]->err();
    for (int k = 1; k < 8; k++) EXPECT_EQ(drivers[k]->reply(2), "a1") << k << engines[k]->err();
    const std::string rows = bound_at(t, t.sd);
    ASSERT_EQ(rows.substr(0, 2), "1:") << rows;
    const long last = atol(rows.c_str() + 2);
    EXPECT_NE(std::find(files.begin() + 1, files.end(), last), files.end()) << rows;
}

ZEM_SQLC_BACKENDS(BsmBarrier);

}  // namespace
