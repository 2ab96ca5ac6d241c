// Two engine processes serving one repository: what one commits, the other
// sees at its next request although it had read and cached the rows before.
#include <gtest/gtest.h>

#include <string>

#include "repo_case.h"

namespace {

using multit::Driver;
using multit::EngineProc;
using multit::i;
using multit::req;
using multit::s;

class SeenAcross : public multit::RepoCase {};

TEST_P(SeenAcross, ACommitOfOneEngineIsSeenByTheOtherAtItsNextRequest) {
    long x = repo.make_doc("x");
    ASSERT_GT(x, 0) << repo.error;
    EngineProc a(repo), b(repo);
    ASSERT_GT(a.pid, 0) << a.err();
    ASSERT_GT(b.pid, 0) << b.err();
    Driver da(a), dbr(b);
    struct Case {
        const char *attribute, *value;
    } cases[] = {{"note", "from a"}, {"note", "again from a"}, {"status", "review"}};
    int seq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + " " + c.value);
        // B reads (and caches) the value before A changes it.
        const std::string before = dbr.call(seq++, req("repo", "attr_get", {i(x), s(c.attribute)}));
        ASSERT_FALSE(before.empty()) << b.err();
        EXPECT_EQ(da.call(seq++, req("repo", "attr_set", {i(x), s(c.attribute), s(c.value)})), "a1")
            << a.err();
        const std::string after = dbr.call(seq++, req("repo", "attr_get", {i(x), s(c.attribute)}));
        EXPECT_NE(after, before) << b.err();
        // A's own read is the value B now answers.
        EXPECT_EQ(da.call(seq++, req("repo", "attr_get", {i(x), s(c.attribute)})), after) << a.err();
    }
}

ZEM_SQLC_BACKENDS(SeenAcross);

}  // namespace
