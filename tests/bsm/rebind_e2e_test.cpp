// End to end on both backends: an engine serving a repository made with the
// sample seed. A client builds a project over RFC (root directory, a
// directory bound at a site of the sample type gated, a file below it),
// derives version 2 of the directory and rebinds the site to it. The type's
// pre_rebind leaves its scheduler job running: a rebind started through the
// scheduler ends when the client finishes that job, and a synchronous
// rebind waits in the scheduler, serving requests, until another client
// finishes it. The file moves between the versions' sites each time.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "ccg/serve_proc.h"

namespace {

using ccgtest::Server;

class RebindServed : public ccgtest::RepoServerTest {
protected:
    bool sample() const override { return true; }
};

std::string str(const std::string &s) {
    return "l" + std::to_string(s.size()) + "," + s;
}
std::string num(long v) {
    return "a" + std::to_string(v);
}
long int_of(const std::string &r) {
    return r.size() > 1 && r[0] == 'a' ? atol(r.c_str() + 1) : 0;
}

TEST_P(RebindServed, ARebindWaitsForItsPreStepJobWhileTheEngineServes) {
    Server s(repo, tmp.root, "zem_admin");
    ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
    rfce::Client c(s.port, "127.0.0.1:7");
    long seq = 1;
    // The reply to an integer function, and its value (0 for a failure).
    auto raw = [&](const std::string &fn, const std::string &args) {
        return c.call(seq++, "0b" + fn + ",0,u," + args);
    };
    auto call = [&](const std::string &fn, const std::string &args) { return int_of(raw(fn, args)); };
    auto create = [&](const char *type, const char *name, const char *version) {
        return call("repo,create", str("USR") + str(type) + str(name) + str(version));
    };
    const long p = call("repo,project", str("USR") + str("p") + str("1"));
    ASSERT_GT(p, 0) << rfce::slurp(s.errfile);
    const long root = create("dir", "root", "1"), d1 = create("dir", "d1", "1"),
               f1 = create("file", "f1", "1");
    ASSERT_GT(root, 0) << rfce::slurp(s.errfile);
    ASSERT_GT(d1, 0);
    ASSERT_GT(f1, 0);
    auto site = [&](long owner, const char *tag, const char *type, const char *descr) {
        return call("repo,add_site", num(owner) + str(tag) + str(type) + str(descr));
    };
    const long s0 = site(p, "root", "slot", "USR/dir/root"), a = site(root, "a", "gated", "USR/dir/d1"),
               x = site(d1, "x", "slot", "USR/file/f1");
    ASSERT_GT(s0, 0) << rfce::slurp(s.errfile);
    ASSERT_GT(a, 0) << rfce::slurp(s.errfile);
    ASSERT_GT(x, 0);
    for (auto [bs, child] : {std::pair<long, long>{s0, root}, {a, d1}, {x, f1}})
        ASSERT_EQ(call("repo,bind", num(bs) + num(p) + num(child)), 1) << rfce::slurp(s.errfile);
    // Version 2 of the directory gets a copy of its site (the next serial
    // key of the site table).
    const long d2 = call("repo,derive", num(d1) + str("USR") + str("dir") + str("d1") + str("2") + "b1");
    ASSERT_GT(d2, d1) << rfce::slurp(s.errfile);
    const long x2 = x + 1;

    // Started through the scheduler: the pre-step's job (the engine's first)
    // holds the rebind (job 2) until this client finishes it. The type's
    // method is compiled on this first use.
    ASSERT_EQ(call("repo,rebind_async", num(a) + num(p) + num(d2)), 2) << rfce::slurp(s.errfile);
    EXPECT_EQ(raw("scheduler,finished", num(1)), "a0");
    EXPECT_EQ(raw("scheduler,finished", num(2)), "a0");
    EXPECT_EQ(call("repo,binding", num(a) + num(p)), d1);
    EXPECT_EQ(call("scheduler,set_result", num(1) + "b1"), 1);
    EXPECT_EQ(raw("scheduler,finished", num(2)), "a1");
    EXPECT_EQ(call("repo,binding", num(a) + num(p)), d2);
    EXPECT_EQ(call("repo,binding", num(x2) + num(p)), f1);
    EXPECT_EQ(call("repo,binding", num(x) + num(p)), 0);

    // Back to version 1, waiting: while a second client's request waits in
    // the scheduler for the pre-step's job (3), this one is served, sees the
    // job running and finishes it; only then does the wait return.
    std::string rebound;
    std::thread waiting([&] {
        rfce::Client w(s.port, "127.0.0.1:8");
        rebound = w.call(1, "0brepo,rebind,0,u," + num(a) + num(p) + num(d1));
    });
    std::string state;
    for (int i = 0; i < 100 && state != "a0"; i++) {
        state = raw("scheduler,finished", num(3));
        if (state != "a0") usleep(50000);
    }
    EXPECT_EQ(state, "a0") << rfce::slurp(s.errfile);
    EXPECT_EQ(call("repo,binding", num(a) + num(p)), d2);
    EXPECT_EQ(call("scheduler,set_result", num(3) + "b1"), 1);
    waiting.join();
    EXPECT_EQ(rebound, "a1") << rfce::slurp(s.errfile);
    EXPECT_EQ(call("repo,binding", num(a) + num(p)), d1);
    EXPECT_EQ(call("repo,binding", num(x) + num(p)), f1);
    EXPECT_EQ(call("repo,binding", num(x2) + num(p)), 0);
}

ZEM_SQLC_BACKENDS(RebindServed);

}  // namespace
