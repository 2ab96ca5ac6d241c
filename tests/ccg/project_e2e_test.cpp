// End to end on both backends: a client of the engine serving a sample
// repository makes a project through the repo functions over RFC, gives it a
// root directory and a binding site for a file, binds version 1 of the file,
// lists the members with their paths and cache files, rebinds the site to
// version 2, lists again, and unbinds the root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rfc/engine_proc.h"
#include "serve_proc.h"

namespace {

using ccgtest::Server;

class ProjectE2e : public ccgtest::RepoServerTest {
protected:
    bool sample() const override { return true; }
};

// A string array in the transfer form: its template, then the texts.
std::string strs(const std::vector<std::string> &v) {
    std::string out = "m" + std::to_string(v.size() + 1) + ",1L";
    for (const std::string &s : v) out += "l" + std::to_string(s.size()) + "," + s;
    return out;
}
std::string str(const std::string &s) {
    return "l" + std::to_string(s.size()) + "," + s;
}
std::string num(long v) {
    return "a" + std::to_string(v);
}

// The texts of a reply holding a string array, in order.
std::vector<std::string> texts_of(const std::string &reply) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < reply.size()) {
        size_t j = i + 1;
        while (j < reply.size() && isdigit((unsigned char)reply[j])) j++;
        if (reply[i] == 'l' && j > i + 1 && j < reply.size() && reply[j] == ',') {
            size_t len = strtoul(reply.c_str() + i + 1, nullptr, 10);
            out.push_back(reply.substr(j + 1, len));
            i = j + 1 + len;
        } else {
            i++;
        }
    }
    return out;
}

// Rows of width texts joined by "|".
std::vector<std::string> rows_of(const std::string &reply, size_t width = 8) {
    std::vector<std::string> t = texts_of(reply), out;
    for (size_t i = 0; i + width <= t.size(); i += width) {
        std::string r;
        for (size_t k = 0; k < width; k++) r += (k ? "|" : "") + t[i + k];
        out.push_back(r);
    }
    return out;
}

struct Session {
    rfce::Client c;
    long seq = 1;
    const std::string *errfile;
    Session(int port, const std::string *err) : c(port, "127.0.0.1:12"), errfile(err) {}
    // The administrator privilege passes the access rights of the new
    // versions' status 225 (no write or bind right).
    std::string call(const std::string &ret, const std::string &fn, const std::string &args) {
        return c.call(seq++, "0" + ret + "repo," + fn + ",8192,u," + args);
    }
    long id(const std::string &fn, const std::string &args) {
        std::string r = call("b", fn, args);
        EXPECT_EQ(r.rfind("a", 0), 0u) << fn << " " << r << "\n" << rfce::slurp(*errfile);
        return r.size() > 1 ? strtol(r.c_str() + 1, nullptr, 10) : 0;
    }
};

std::string cache_of(long id) {
    std::string d = std::to_string(id);
    return "/cache/" + d.substr(d.size() - 2) + "/" + d;
}

TEST_P(ProjectE2e, ProjectWithASiteBindsListsRebindsAndUnbinds) {
    Server s(repo, tmp.root, "zem_admin");
    ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
    Session c(s.port, &s.errfile);
    const long p = c.id("project", str("USR") + str("p") + str("1"));
    ASSERT_GT(p, 0);
    const long d = c.id("create", str("USR") + str("dir") + str("src") + str("1"));
    const long f1 = c.id("create", str("USR") + str("file") + str("main") + str("1"));
    ASSERT_GT(d, 0);
    ASSERT_GT(f1, 0);
    const long f2 = c.id("derive", num(f1) + str("USR") + str("file") + str("main") + str("2") + "b1");
    ASSERT_GT(f2, 0);
    const long sp = c.id("add_site", num(p) + str("root") + str("slot") + str("USR/dir/src/1"));
    const long sd = c.id("add_site", num(d) + str("main") + str("slot") + str("USR/file/main"));
    ASSERT_GT(sp, 0);
    ASSERT_GT(sd, 0);
    // A project owns one site at most.
    EXPECT_EQ(c.id("add_site", num(p) + str("second") + str("slot") + str("USR/dir/x/1")), 0);
    EXPECT_EQ(c.id("bind", num(sp) + num(p) + num(d)), 1);
    EXPECT_EQ(c.id("bind", num(sd) + num(p) + num(f1)), 1);
    EXPECT_EQ(c.id("binding", num(sd) + num(p)), f1);

    const std::string list = num(p) + str("/cache") + strs({"source"}) +
                             strs({"file:source", "%cv_modulo_100/%{cv_id}"}) +
                             strs({"dir:source", "%cv_name", "file:source", "%cv_name.%cv_version"});
    const std::string P = std::to_string(p), D = std::to_string(d);
    EXPECT_EQ(rows_of(c.call("p", "members", list)),
              (std::vector<std::string>{
                  P + "|source|||USR|project|p|1", D + "|source|src||USR|dir|src|1",
                  std::to_string(f1) + "|source|src/main.1|" + cache_of(f1) + "|USR|file|main|1"}))
        << rfce::slurp(s.errfile);

    // The same with the binding site of each row (0 for the project's own).
    EXPECT_EQ(rows_of(c.call("p", "members_bs", list), 9),
              (std::vector<std::string>{P + "|source|||USR|project|p|1|0",
                                        D + "|source|src||USR|dir|src|1|" + std::to_string(sp),
                                        std::to_string(f1) + "|source|src/main.1|" + cache_of(f1) +
                                            "|USR|file|main|1|" + std::to_string(sd)}));

    // Rebinding the site to version 2 (the synchronous rebind, which waits for
    // its scheduler job) moves the member; the project is told
    // by event 11 "site:child:previous:parent".
    EXPECT_EQ(c.id("rebind", num(sd) + num(p) + num(f2)), 1);
    EXPECT_EQ(c.id("binding", num(sd) + num(p)), f2);
    const std::string events = c.c.call(c.seq++, "0mrepevent,events,0,u,");
    EXPECT_NE(events.find(std::to_string(sd) + ":" + std::to_string(f2) + ":" + std::to_string(f1) + ":" + D),
              std::string::npos)
        << events;
    EXPECT_EQ(rows_of(c.call("p", "members", list)),
              (std::vector<std::string>{
                  P + "|source|||USR|project|p|1", D + "|source|src||USR|dir|src|1",
                  std::to_string(f2) + "|source|src/main.2|" + cache_of(f2) + "|USR|file|main|2"}))
        << rfce::slurp(s.errfile);

    // Unbinding the root unbinds the file below it first: the project's row only.
    EXPECT_EQ(c.id("unbind", num(sp) + num(p)), 1);
    EXPECT_EQ(c.id("binding", num(sd) + num(p)), 0);
    EXPECT_EQ(rows_of(c.call("p", "members", list)),
              (std::vector<std::string>{P + "|source|||USR|project|p|1"}));
    EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
    s.wait_exit();
}

ZEM_SQLC_BACKENDS(ProjectE2e);

}  // namespace
