// End to end on both backends: a client session over RFC with the engine
// serving a repository made with the sample seed (access control on). It
// creates an object version of a sample type, creates, sets and reads
// attributes, derives a successor, moves the status through the transition
// table and is refused a transition the table lacks, relates two versions,
// is refused a delete by a rule (the audit line on standard output, the
// rule's message on the engine's error output), then stops the engine and
// finds everything again in a fresh engine process on the same repository;
// the administrator privilege then deletes the successor, and the rows are
// read back with the backend's own client.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "serve_proc.h"

namespace {

using ccgtest::Server;

class RepoSession : public ccgtest::RepoServerTest {
protected:
    bool sample() const override { return true; }
    // The first column of the first row that sql answers on the repository's
    // data base, read with the backend's own client library; "<none>" when
    // there is no row.
    std::string sql1(const std::string &sql) {
        std::string first = rfce::slurp(repo + "/db/informixdb");
        std::string name = first.substr(0, first.find_first_of("@\n"));
        return db.first_value(repo + "/db/" + name + ".sqlite", name, sql, "<none>");
    }
};

std::string str(const std::string &s) {
    return "l" + std::to_string(s.size()) + "," + s;
}
std::string num(long v) {
    return "a" + std::to_string(v);
}
// A generic holding an array of one compver value.
std::string one_cv(long id) {
    return "om2,1Gg" + std::to_string(id);
}
// The integer of a reply "aN"; 0 for any other reply.
long id_of_reply(const std::string &r) {
    return r.size() > 1 && r[0] == 'a' ? atol(r.c_str() + 1) : 0;
}

// Waits up to five seconds for text to appear in the file.
bool appears(const std::string &file, const std::string &text) {
    for (int i = 0; i < 100; i++) {
        if (rfce::slurp(file).find(text) != std::string::npos) return true;
        usleep(50000);
    }
    return false;
}

TEST_P(RepoSession, CreatesDerivesChangesStatusRelatesIsRefusedADeleteAndKeepsItAllOverARestart) {
    const std::string hello1 = str("IDS") + str("doc") + str("hello") + str("1");
    long id = 0, id2 = 0;
    {
        Server s(repo, tmp.root, "zem_admin");
        ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
        rfce::Client c(s.port, "127.0.0.1:7");
        long seq = 1;
        auto call = [&](const std::string &fn, const std::string &args) {
            return c.call(seq++, fn + ",0,u," + args);
        };
        id = id_of_reply(call("0brepo,create", hello1));
        ASSERT_GT(id, 10000) << rfce::slurp(s.errfile);
        // The type's default status and its pre_create method.
        EXPECT_EQ(call("0mrepo,fullname", num(id)), str("IDS/doc/hello/1"));
        EXPECT_EQ(call("0prepo,attr_get", num(id) + str("status")), "ol4,work");
        EXPECT_EQ(call("0brepo,create", str("IDS") + str("doc") + str("refused") + str("1")), "a0");
        // A second create of the same names is refused and changes nothing.
        EXPECT_EQ(call("0brepo,create", hello1), "a0");

        // Attributes: created with a value, set, read back, listed.
        EXPECT_EQ(call("0brepo,attr_create", num(id) + str("title") + str("string") + str("Hello")), "a1")
            << rfce::slurp(s.errfile);
        EXPECT_EQ(call("0brepo,attr_create", num(id) + str("pages") + str("integer") + num(3)), "a1");
        EXPECT_EQ(call("0brepo,attr_create", num(id) + str("title") + str("string") + str("x")), "a0");
        EXPECT_EQ(call("0brepo,attr_set", num(id) + str("title") + str("Hello, world")), "a1");
        EXPECT_EQ(call("0prepo,attr_get", num(id) + str("title")), "ol12,Hello, world");
        EXPECT_EQ(call("0prepo,attr_get", num(id) + str("pages")), "oa3");
        const std::string names = call("0prepo,attributes", num(id));
        for (const char *n : {"title", "pages", "status", "owner"})
            EXPECT_NE(names.find(str(n)), std::string::npos) << n << " in " << names;

        // A successor derived from it carries the attributes over.
        id2 = id_of_reply(
            call("0brepo,derive", num(id) + str("IDS") + str("doc") + str("hello") + str("2") + "b1"));
        ASSERT_GT(id2, id) << rfce::slurp(s.errfile);
        EXPECT_EQ(call("0prepo,attr_get", num(id2) + str("title")), "ol12,Hello, world");
        EXPECT_EQ(call("0prepo,attr_get", num(id2) + str("owner")), "ol5,alice");

        // The status along the transition table: submit, release; back to
        // review is no transition.
        EXPECT_EQ(call("0brepo,set_status", num(id) + str("review")), "a1") << rfce::slurp(s.errfile);
        EXPECT_EQ(call("0brepo,set_status", num(id) + str("released")), "a1") << rfce::slurp(s.errfile);
        EXPECT_EQ(call("0brepo,set_status", num(id) + str("review")), "a0");
        EXPECT_TRUE(appears(s.errfile, "Invalid state transition:  'released' -> 'review'."))
            << rfce::slurp(s.errfile);
        EXPECT_EQ(call("0prepo,attr_get", num(id) + str("status")), "ol8,released");
        // Released: no write right, the title stays.
        EXPECT_EQ(call("0brepo,attr_set", num(id) + str("title") + str("changed")), "a0");

        // A relation between the two versions.
        EXPECT_EQ(call("0brepo,relate", num(id2) + str("uses") + num(id)), "a1") << rfce::slurp(s.errfile);
        EXPECT_EQ(call("0prepo,related", num(id2) + str("uses")), one_cv(id));

        // A delete without the administrator privilege: the rule refuses it
        // with its message, and the refusal is audited.
        EXPECT_EQ(call("0brepo,delete", num(id2)), "a0");
        EXPECT_TRUE(appears(s.outfile, "AUDIT:  cv_delete attempt failed by alice as zem_admin.\n"))
            << rfce::slurp(s.outfile);
        EXPECT_TRUE(appears(s.errfile, "Only an administrator deletes object versions."))
            << rfce::slurp(s.errfile);

        EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
        s.wait_exit();
        EXPECT_NE(rfce::slurp(s.outfile).find("Closed"), std::string::npos) << rfce::slurp(s.outfile);
    }
    // A fresh engine on the same repository finds it all again.
    Server s(repo, tmp.root, "zem_admin");
    ASSERT_GT(s.pid, 0) << rfce::slurp(s.errfile);
    rfce::Client c(s.port, "127.0.0.1:8");
    long seq = 1;
    auto call = [&](const std::string &fn, const std::string &args) {
        return c.call(seq++, fn + ",0,u," + args);
    };
    EXPECT_EQ(call("0brepo,id_of", hello1), num(id));
    EXPECT_EQ(call("0brepo,id_of", str("IDS") + str("doc") + str("hello") + str("2")), num(id2));
    EXPECT_EQ(call("0brepo,id_of", str("IDS") + str("doc") + str("refused") + str("1")), "a0");
    EXPECT_EQ(call("0prepo,attr_get", num(id) + str("status")), "ol8,released");
    EXPECT_EQ(call("0prepo,attr_get", num(id2) + str("status")), "ol4,work");
    EXPECT_EQ(call("0prepo,attr_get", num(id) + str("title")), "ol12,Hello, world");
    EXPECT_EQ(call("0prepo,attr_get", num(id) + str("pages")), "oa3");
    EXPECT_EQ(call("0prepo,related", num(id2) + str("uses")), one_cv(id));
    EXPECT_EQ(call("0prepo,related", num(id) + str("successor")), one_cv(id2));
    // With the administrator privilege the rule lets the delete pass.
    EXPECT_EQ(c.call(seq++, "0brepo,delete,8192,u," + num(id2)), "a1") << rfce::slurp(s.errfile);
    EXPECT_EQ(call("0brepo,id_of", str("IDS") + str("doc") + str("hello") + str("2")), "a0");
    EXPECT_TRUE(kill(s.pid, SIGTERM) == 0);
    s.wait_exit();
    // The rows as stored: the released version with its attribute, nothing
    // left of the deleted one (its row, attributes and relations).
    const std::string a = std::to_string(id), b = std::to_string(id2);
    EXPECT_EQ(sql1("select status from compver where id = " + a), "93");
    EXPECT_EQ(sql1("select strval from attrib where is_attr_of = " + a + " and name = 'title'"),
              "Hello, world");
    EXPECT_EQ(sql1("select count(*) from compver where id = " + b), "0");
    EXPECT_EQ(sql1("select count(*) from attrib where is_attr_of = " + b), "0");
    EXPECT_EQ(sql1("select count(*) from relate where from_cv in (" + a + ", " + b + ") or to_cv in (" + a +
                   ", " + b + ")"),
              "0");
}

ZEM_SQLC_BACKENDS(RepoSession);

}  // namespace
