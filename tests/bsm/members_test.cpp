// Project member lists over the three-level project of the data-base tests,
// on both backends: exact rows and paths from keyword templates, the listing
// mode, the persistence of cv_id, keywords of equal hash, and paths that
// would leave the work area or the cache directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../dbi/dbi_support.h"
#include "../dbi/project_fixture.h"
#include "bsm_members.h"
#include "dbat.h"
#include "dbs.h"
#include "emi.h"

using namespace dbitest;

namespace {

using Rows = std::vector<std::string>;  // one row: its texts joined by "|"
using Texts = std::vector<std::string>;

class Members : public ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        if (HasFatalFailure()) return;
        // "source" on the root, D1 and two files; "doc" on F1 only.
        for (CVID cv : {R, D1, F1, F3}) attr(cv, "source", "");
        attr(F1, "doc", "");
        // Attribute lookups of an earlier repository must not answer here.
        dbs_uncache();
        take_messages();
    }
    static void attr(CVID owner, const char *name, const char *text) {
        sql(std::string("insert into attrib (name, modify_time, textval, is_attr_of, has_attype) values ('") +
            name + "', 0, '" + text + "', " + std::to_string(owner) + ", 14)");
    }
    // A nil-terminated array of the texts (kept by the test).
    struct Arr {
        Texts texts;
        std::vector<char *> ptrs;
        explicit Arr(Texts t) : texts(std::move(t)) {
            for (std::string &s : texts) ptrs.push_back(s.data());
            ptrs.push_back(nullptr);
        }
        char **get() { return ptrs.data(); }
    };
    // The member list as rows, or {"nil"}.
    static Rows rows(char **list, int width) {
        if (list == nullptr) return {"nil"};
        Rows out;
        for (size_t i = 0; list[i]; i += width) {
            std::string r;
            for (int k = 0; k < width; k++) {
                EXPECT_NE(list[i + k], nullptr);
                if (list[i + k] == nullptr) return out;
                r += (k ? "|" : "") + std::string(list[i + k]);
            }
            out.push_back(r);
        }
        return out;
    }
    Rows list(CVID project, Texts attrs, Texts cache, Texts paths, bool bs = false, const char *dir = "/c") {
        Arr a(attrs), c(cache), p(paths);
        char **l = bs ? Bsm_get_project_member_info_bs(project, dir, a.get(), c.get(), p.get())
                      : Bsm_get_project_member_info(project, dir, a.get(), c.get(), p.get());
        return rows(l, bs ? 9 : 8);
    }
};

const Texts kPaths = {"dir:source", "%cv_name",    "file:source", "%{cv_name}.%cv_cvtype",
                      "file:doc",   "%cv_name.txt"};
const Texts kCache = {"file:source", "%cv_modulo_100/%{cv_id}_%attr_name"};

TEST_P(Members, RowsAndPathsInWalkOrder) {
    EXPECT_EQ(list(P, {"source"}, kCache, kPaths),
              (Rows{
                  "1001|source|||SUB|project|p|1",
                  "1002|source|root||SUB|dir|root|1",
                  "1003|source|root/d1||SUB|dir|d1|1",
                  "1005|source|root/d1/f1.file|/c/05/1005_source|SUB|file|f1|1",
                  "1006|source|root/d1/f2.file|/c/06/1006_source|SUB|file|f2|1",
                  "1004|source|root/d2||SUB|dir|d2|1",
                  "1007|source|root/d2/f3.file|/c/07/1007_source|SUB|file|f3|1",
              }));
    EXPECT_TRUE(take_messages().empty());
    // The site column; the sub-project has no template and no row, and its
    // own members are not walked.
    EXPECT_EQ(list(P, {"source"}, {}, kPaths, true), (Rows{
                                                         "1001|source|||SUB|project|p|1|0",
                                                         "1002|source|root||SUB|dir|root|1|2000",
                                                         "1003|source|root/d1||SUB|dir|d1|1|2001",
                                                         "1005|source|root/d1/f1.file||SUB|file|f1|1|2003",
                                                         "1006|source|root/d1/f2.file||SUB|file|f2|1|2004",
                                                         "1004|source|root/d2||SUB|dir|d2|1|2002",
                                                         "1007|source|root/d2/f3.file||SUB|file|f3|1|2005",
                                                     }));
    char **cf = Bsm_get_project_cachefile_info();
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf[0], nullptr);
}

// Only "source" alone lists every member; otherwise a member is listed for an
// attribute it has. A directory without a row still has its members walked,
// below an empty path.
TEST_P(Members, ListingMode) {
    struct Case {
        const char *what;
        Texts attrs;
        Rows expect;
    } cases[] = {
        {"source and doc",
         {"source", "doc"},
         {"1001|source|||SUB|project|p|1", "1002|source|root||SUB|dir|root|1",
          "1003|source|root/d1||SUB|dir|d1|1", "1005|source|root/d1/f1.file|/c/05/1005_source|SUB|file|f1|1",
          "1005|doc|root/d1/f1.txt||SUB|file|f1|1", "1007|source|f3.file|/c/07/1007_source|SUB|file|f3|1"}},
        {"doc alone", {"doc"}, {"1001|source|||SUB|project|p|1", "1005|doc|f1.txt||SUB|file|f1|1"}},
        {"source alone again",
         {"source"},
         {"1001|source|||SUB|project|p|1", "1002|source|root||SUB|dir|root|1",
          "1003|source|root/d1||SUB|dir|d1|1", "1005|source|root/d1/f1.file|/c/05/1005_source|SUB|file|f1|1",
          "1006|source|root/d1/f2.file|/c/06/1006_source|SUB|file|f2|1", "1004|source|root/d2||SUB|dir|d2|1",
          "1007|source|root/d2/f3.file|/c/07/1007_source|SUB|file|f3|1"}},
        {"nothing asked", {}, {"1001|source|||SUB|project|p|1"}},
    };
    for (const Case &c : cases) EXPECT_EQ(list(P, c.attrs, kCache, kPaths), c.expect) << c.what;
    // A project without a root binding: its own row only.
    EXPECT_EQ(list(SSP, {"source"}, kCache, kPaths), Rows{"1010|source|||SUB|project|ssp|1"});
}

// cv_id, attr_name and cv_modulo_100 are set only for members that get a
// cache file, after their path: a directory's template sees the last file's.
TEST_P(Members, CvIdKeepsTheLastFilesValue) {
    Bsm_kw_set("cv_id", "none");
    const Texts paths = {"dir:source", "%{cv_name}-%cv_id", "file:source", "%cv_name-%cv_id"};
    EXPECT_EQ(list(P, {"source"}, {}, paths), (Rows{
                                                  "1001|source|||SUB|project|p|1",
                                                  "1002|source|root-none||SUB|dir|root|1",
                                                  "1003|source|root-none/d1-none||SUB|dir|d1|1",
                                                  "1005|source|root-none/d1-none/f1-none||SUB|file|f1|1",
                                                  "1006|source|root-none/d1-none/f2-1005||SUB|file|f2|1",
                                                  "1004|source|root-none/d2-1006||SUB|dir|d2|1",
                                                  "1007|source|root-none/d2-1006/f3-1006||SUB|file|f3|1",
                                              }));
}

// cv_modulo_100 is the last two digits of the id, the whole id below 10:
// the seed's object 5 bound in D2 gets "5".
TEST_P(Members, ModuloOfAnIdBelowTenIsTheWholeId) {
    bind(P, 2006, D2, 5);
    Texts paths = kPaths, cache = kCache;
    for (const char *t : {"cvtype:source", "%cv_name.%cv_cvtype"}) paths.push_back(t);
    for (const char *t : {"cvtype:source", "%cv_modulo_100/%{cv_id}_%attr_name"}) cache.push_back(t);
    Rows r = list(P, {"source"}, cache, paths);
    EXPECT_NE(
        std::find(r.begin(), r.end(), "5|source|root/d2/typelist.cvtype|/c/5/5_source|IDS|cvtype|typelist|1"),
        r.end())
        << ::testing::PrintToString(r);
    EXPECT_NE(std::find(r.begin(), r.end(), "1007|source|root/d2/f3.file|/c/07/1007_source|SUB|file|f3|1"),
              r.end())
        << ::testing::PrintToString(r);
}

TEST_P(Members, DelimiterFromTheModel) {
    const Texts paths = {"dir:source", "%cv_name%delimiter"};
    EXPECT_EQ(list(P, {"source"}, {}, paths)[1], "1002|source|root,||SUB|dir|root|1");
    attr(100, "delimiter", "a;b;");
    dbs_uncache();
    EXPECT_EQ(list(P, {"source"}, {}, paths)[1], "1002|source|root;||SUB|dir|root|1");
}

TEST_P(Members, PathsThatLeaveTheirBaseFailTheList) {
    struct Case {
        const char *what;
        Texts paths, cache;
        int msg;  // 0: the list is made
        std::string f1;
    } cases[] = {
        {"climbs back inside",
         {"dir:source", "%cv_name", "file:source", "../../x/%cv_name"},
         {},
         0,
         "1005|source|x/f1||SUB|file|f1|1"},
        {"a..b is a name",
         {"dir:source", "%cv_name", "file:source", "%cv_name..b"},
         {},
         0,
         "1005|source|root/d1/f1..b||SUB|file|f1|1"},
        {"dot parts dropped",
         {"dir:source", "%cv_name", "file:source", "./%cv_name/."},
         {},
         0,
         "1005|source|root/d1/f1||SUB|file|f1|1"},
        {"climbs out",
         {"dir:source", "%cv_name", "file:source", "../../../%cv_name"},
         {},
         EMI_BSM_MEMBER_PATH_OUTSIDE,
         ""},
        {"absolute",
         {"dir:source", "%cv_name", "file:source", "/etc/%cv_name"},
         {},
         EMI_BSM_MEMBER_PATH_OUTSIDE,
         ""},
        {"root climbs out", {"dir:source", "../%cv_name"}, {}, EMI_BSM_MEMBER_PATH_OUTSIDE, ""},
        {"cache file climbs out",
         {"dir:source", "%cv_name", "file:source", "%cv_name"},
         {"file:source", "x/../../%cv_name"},
         EMI_BSM_CACHEFILE_OUTSIDE,
         ""},
        {"cache file absolute",
         {"dir:source", "%cv_name", "file:source", "%cv_name"},
         {"file:source", "/tmp/%cv_name"},
         EMI_BSM_CACHEFILE_OUTSIDE,
         ""},
    };
    for (const Case &c : cases) {
        Rows r = list(P, {"source"}, c.cache, c.paths);
        std::vector<Msg> m = take_messages();
        if (c.msg == 0) {
            ASSERT_EQ(r.size(), 7u) << c.what;
            EXPECT_EQ(r[3], c.f1) << c.what;
            EXPECT_TRUE(m.empty()) << c.what;
        } else {
            EXPECT_EQ(r, Rows{"nil"}) << c.what;
            ASSERT_EQ(m.size(), 1u) << c.what;
            EXPECT_EQ(m[0].id, c.msg) << c.what;
            // The message names the member.
            EXPECT_NE(m[0].text.find(c.paths.size() == 2 ? "1002" : "1005"), std::string::npos) << m[0].text;
        }
    }
}

// A binding whose child is gone fails the list with a message, no crash.
TEST_P(Members, BindingToAMissingVersionFailsTheList) {
    bind(P, 2011, D1, 4242);
    EXPECT_EQ(list(P, {"source"}, kCache, kPaths), Rows{"nil"});
    EXPECT_FALSE(take_messages().empty());
    // Nor does a made-up project list anything.
    EXPECT_EQ(list(4343, {"source"}, kCache, kPaths), Rows{"nil"});
    EXPECT_FALSE(take_messages().empty());
}

TEST_P(Members, KeywordExpansion) {
    ASSERT_EQ(Bsm_kw_set("kw", "V"), 1);
    ASSERT_EQ(Bsm_kw_set("kwx", "W"), 1);
    struct Case {
        const char *templ, *expect;
    } cases[] = {
        {"a%%b", "a%b"},     {"%{kw}x", "Vx"},   {"%kwx", "W"}, {"%kwy", ""},
        {"%{nosuch}-", "-"}, {"100%", "100"},    {"%-x", "-x"}, {"%{kw", "V"},
        {"%{kw]", "V]"},     {"%%%kw%%", "%V%"}, {"%{}x", "x"}, {"no keyword", "no keyword"},
    };
    for (const Case &c : cases) {
        const char *r = Bsm_expand_keywords(c.templ);
        ASSERT_NE(r, nullptr) << c.templ;
        EXPECT_STREQ(r, c.expect) << c.templ;
    }
    // Names of 127 characters are looked up; 128 fail with a message.
    std::string n127(127, 'k'), n128(128, 'k');
    ASSERT_EQ(Bsm_kw_set(n127.c_str(), "long"), 1);
    EXPECT_STREQ(Bsm_expand_keywords(("<%" + n127 + ">").c_str()), "<long>");
    EXPECT_EQ(Bsm_expand_keywords(("%" + n128).c_str()), nullptr);
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_BSM_KEYWORD_TOO_LONG});
    // ... and fail the whole list.
    EXPECT_EQ(list(P, {"source"}, {}, {"dir:source", "%" + n128}), Rows{"nil"});
    EXPECT_EQ(take_ids(), std::vector<int>{EMI_BSM_KEYWORD_TOO_LONG});
    // Values have no length limit of their own.
    std::string big(2000, 'v');
    Bsm_kw_set("kw", big.c_str());
    EXPECT_EQ(std::string(Bsm_expand_keywords("%kw%kw")), big + big);
}

// Two names of equal hash are two keywords.
TEST_P(Members, EqualHashesKeptApart) {
    const char *a = "cxyzaxyz", *b = "bxyzcxyz";
    ASSERT_EQ(Bsm_kw_hash(a, 8), Bsm_kw_hash(b, 8));
    Bsm_kw_set(a, "one");
    Bsm_kw_set(b, "two");
    EXPECT_STREQ(Bsm_kw_find(a), "one");
    EXPECT_STREQ(Bsm_kw_find(b), "two");
    EXPECT_STREQ(Bsm_expand_keywords("%cxyzaxyz/%bxyzcxyz"), "one/two");
    // The hash itself: words XORed, even ones shifted by a bit, the tail
    // as a little-endian word.
    EXPECT_EQ(Bsm_kw_hash("abcd", 4), 0x64636261u << 1);
    EXPECT_EQ(Bsm_kw_hash("abcdefghij", 10), (0x64636261u << 1) ^ 0x68676665u ^ 0x6a69u);
}

ZEM_SQLC_BACKENDS(Members);

}  // namespace
