// Path names: the operations on the text of a path.
//
// This system's rules, which change the classic cases: '/' is the separator
// and '\' is read as '/'; a leading '/' is absolute and "/" the only root;
// "C:" is an ordinary name, so drive forms are relative paths; "//" folds to
// "/" (no server names); names compare with their case; the case mode is kept
// but never changes a path's text; an unknown "~user" stays as written.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "plat/Path.h"

namespace {

std::string S(const char *p) {
    return p == nullptr ? std::string("<NULL>") : std::string(p);
}

// Changes into a directory for one test and back afterwards.
class InDir {
public:
    explicit InDir(const char *dir) {
        char buf[PATH_MAX];
        old_ = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
        EXPECT_EQ(chdir(dir), 0);
    }
    ~InDir() {
        if (chdir(old_.c_str()) != 0) std::abort();
    }

private:
    std::string old_;
};

}  // namespace

TEST(PathNormalize, Table) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"/a//b\\\\c/", "/a/b/c"},            // was C:/a//b\\c/ -> C:\a\b\c
        {"//srv/share//x/", "/srv/share/x"},  // no server names: the leading pair folds
        {"C:/a\\b", "C:/a/b"},                // a drive letter is a plain name
        {"/", "/"},
        {"\\", "/"},
        {"///", "/"},
        {"dir/", "dir"},
        {"", ""},
        {"a/./b", "a/./b"},  // points stay until made absolute
    };
    for (const Case &c : cases) EXPECT_EQ(S(Path_Normalize(c.in)), c.want) << c.in;
}

TEST(PathNormalize, Home) {
    std::string home = S(Path_GetHome(nullptr));
    ASSERT_NE(home, "<NULL>");
    std::string h = S(Path_Normalize(home.c_str()));
    EXPECT_EQ(S(Path_Normalize("~")), h);
    EXPECT_EQ(S(Path_Normalize("~/")), h);
    EXPECT_EQ(S(Path_Normalize("~\\x")), S(Path_AddName(h.c_str(), "x")));
    EXPECT_EQ(S(Path_Normalize("~root/x")), S(Path_AddName(Path_GetHome("root"), "x")));
    // An unknown user: the text stays.
    EXPECT_EQ(S(Path_Normalize("~nosuchuser_zem\\x")), "~nosuchuser_zem/x");
    errno = 0;
    EXPECT_EQ(Path_GetHome("nosuchuser_zem"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(S(Path_GetHome("")), home);
}

TEST(PathNormalize, CaseModeKeptNotApplied) {
    EXPECT_EQ(Path_GetCaseMode(), 1);
    EXPECT_EQ(Path_SetCaseMode(2), 1);
    EXPECT_EQ(Path_GetCaseMode(), 2);
    EXPECT_EQ(S(Path_Normalize("/Dir/File")), "/Dir/File");
    EXPECT_EQ(S(Path_MakeLcd("/Dir/File")), "/Dir/File");
    EXPECT_EQ(Path_SetCaseMode(4), 0);
    EXPECT_EQ(Path_GetCaseMode(), 2);
    EXPECT_EQ(Path_SetCaseMode(0), 0);
    EXPECT_EQ(Path_SetCaseMode(1), 1);
}

TEST(PathLimits, LongPathsRefused) {
    std::string ok(PATH_MAXLEN, 'a');
    std::string over(PATH_MAXLEN + 1, 'a');
    EXPECT_EQ(S(Path_Normalize(ok.c_str())), ok);
    errno = 0;
    EXPECT_EQ(Path_Normalize(over.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    std::string half(300, 'b');
    errno = 0;
    EXPECT_EQ(Path_AddName(half.c_str(), half.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(Path_MakeAbsolute(("/" + std::string(PATH_MAXLEN, 'c')).c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The ".." makes the absolute form short enough.
    std::string back = "/" + std::string(300, 'd') + "/../" + std::string(300, 'e');
    EXPECT_EQ(Path_MakeAbsolute(back.c_str()), nullptr);  // input itself is over the limit
    EXPECT_EQ(Path_IsIdentical(over.c_str(), over.c_str()), 0);
    EXPECT_EQ(Path_GetNameLast(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PathAddName, Table) {
    struct Case {
        const char *dir, *name, *want;
        bool warns;
    } cases[] = {
        {"/a", "b", "/a/b", false},
        {"/a/", "b", "/a/b", false},
        {"a\\b", "c\\d", "a/b/c/d", false},
        {"/a", "/x", "/a/x", true},               // was D:\x: an absolute name is added without its root
        {"/a/", "\\b", "/a/b", true},             // '\' is a separator, so this name is absolute too
        {"/a", "//srv/s/x", "/a/srv/s/x", true},  // no server names: added like any absolute name
        {"", "x", "x", false},
        {"/", "x", "/x", false},
        {"/a", "", "/a", false},
        {"C:", "x", "C:/x", false},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        std::string got = S(Path_AddName(c.dir, c.name));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << c.dir << " + " << c.name;
        if (c.warns) {
            EXPECT_EQ(err,
                      std::string("Warning: Cannot add absolute path ") + c.name + " to " + c.dir + " !!!\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(PathMakeAbsolute, Table) {
    char tmpl[] = "/tmp/zem_pathabs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string w = tmpl;
    {
        InDir in(tmpl);
        struct Case {
            const char *in;
            std::string want;
        } cases[] = {
            {"/a/./b/../c", "/a/c"},
            {"/..", "/"},
            {"/", "/"},
            {"//", "/"},
            {"/./", "/"},
            {"/../x", "/x"},
            {"/a/b/../../..", "/"},
            {"/a/.", "/a"},
            {"x", w + "/x"},
            {"./x/..", w},
            {".", w},
            {"C:x", w + "/C:x"},  // a drive form is a relative name
            {"\\a", "/a"},        // was rooted on the current drive
        };
        for (const Case &c : cases) EXPECT_EQ(S(Path_MakeAbsolute(c.in)), c.want) << c.in;
        EXPECT_EQ(S(Path_GetCurrent()), w);
        EXPECT_EQ(Path_IsEquivalent("x/../y", (w + "/y").c_str()), 1);
        EXPECT_EQ(Path_IsEquivalent("x", "y"), 0);
    }
    rmdir(tmpl);
}

TEST(PathMakeAbsolute, UnreadableCurrentDirectory) {
    char tmpl[] = "/tmp/zem_pathgone_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    {
        InDir in(tmpl);
        ASSERT_EQ(rmdir(tmpl), 0);
        errno = 0;
        EXPECT_EQ(Path_MakeAbsolute("x"), nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(S(Path_MakeAbsolute("/y")), "/y");
        EXPECT_EQ(S(Path_GetCurrent()), "");
        EXPECT_EQ(Path_IsEquivalent("x", "x"), 0);
    }
}

TEST(PathParts, Table) {
    struct Case {
        const char *fn, *in, *want;
    } cases[] = {
        {"last", "/", ""},
        {"last", "/a/b", "b"},
        {"last", "a", "a"},
        {"last", "a/b/", "b"},
        {"rmlast", "/", "/"},
        {"rmlast", "/a", "/"},
        {"rmlast", "a", ""},
        {"rmlast", "a/b", "a"},
        {"rmlast", "/a/b/c", "/a/b"},
        {"rmlast", "//a", "/"},
        {"first", "/a/b", "/a"},
        {"first", "a/b", "a"},
        {"first", "/", "/"},
        {"first", "a", "a"},
        {"first", "\\a\\b\\c", "/a"},
        {"rmfirst", "/a/b/c", "b/c"},
        {"rmfirst", "a/b/c", "b/c"},
        {"rmfirst", "/a/b", "b"},
        {"rmfirst", "a", ""},
        {"rmfirst", "/a", ""},
        {"rmfirst", "/", ""},
    };
    for (const Case &c : cases) {
        std::string fn = c.fn;
        errno = 0;
        char *r = fn == "last"     ? Path_GetNameLast(c.in)
                  : fn == "rmlast" ? Path_RemoveNameLast(c.in)
                  : fn == "first"  ? Path_GetNameFirst(c.in)
                                   : Path_RemoveNameFirst(c.in);
        EXPECT_EQ(S(r), c.want) << c.fn << " " << c.in;
        if (fn == "rmfirst" && std::string(c.want).empty()) {
            EXPECT_EQ(errno, ENOENT) << c.in;
        }
    }
}

TEST(PathSubpath, Table) {
    struct Case {
        const char *dir, *path;
        int is;
        const char *sub;
    } cases[] = {
        {"/a", "/a/b", 1, "b"}, {"/a", "/A/b", 0, ""},  // was 1: names keep their case
        {"/a", "/ab", 0, ""},   {"/a", "/a", 1, ""},   {"/a/", "/a//b/c", 1, "b/c"}, {"/", "/x/y", 1, "x/y"},
        {"", "/x", 1, "/x"},    {"a", "a/B", 1, "B"},  {"/a/b", "/a", 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Path_IsSubpath(c.dir, c.path), c.is) << c.dir << " " << c.path;
        EXPECT_EQ(S(Path_GetSubpath(c.dir, c.path)), c.sub) << c.dir << " " << c.path;
    }
}

TEST(PathTests, Table) {
    struct Case {
        const char *in;
        int root, absolute, separated, identical_to_self;
    } cases[] = {
        {"C:", 0, 0, 0, 1},    // was no root: C: is a plain name here too
        {"C:\\", 0, 0, 0, 1},  // was a root: here "C:/" normalises to the name C:
        {"/", 1, 1, 1, 1},           {"\\", 1, 1, 1, 1},  {"//", 1, 1, 1, 1},  // folds to "/"
        {"//srv", 0, 1, 1, 1},                                                 // no server names
        {"//srv/share", 0, 1, 1, 1}, {"a/b", 0, 0, 1, 1}, {"dir/", 0, 0, 0, 1}, {"", 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Path_IsRoot(c.in), c.root) << c.in;
        EXPECT_EQ(Path_IsAbsolute(c.in), c.absolute) << c.in;
        EXPECT_EQ(Path_IsSeparated(c.in), c.separated) << c.in;
        EXPECT_EQ(Path_IsUNC(c.in), 0) << c.in;
        EXPECT_EQ(Path_IsIdentical(c.in, c.in), c.identical_to_self) << c.in;
    }
    EXPECT_EQ(Path_IsIdentical("/a//b/", "\\a\\b"), 1);
    EXPECT_EQ(Path_IsIdentical("/a/B", "/a/b"), 0);  // was 1: case counts
    EXPECT_STREQ(Path_GetSeparator(), "/");
    EXPECT_STREQ(Path_GetNull(), "/dev/null");
}

TEST(PathLimits, ValidAndWithin) {
    struct Valid {
        const char *limit;
        int ok;
    } valid[] = {{"8.3", 1}, {"8.", 0}, {".3", 0},   {"NONE", 1}, {"none", 1},  {nullptr, 1},
                 {"", 0},    {"8", 0},  {"8.3x", 0}, {"-8.3", 0}, {"12.345", 1}};
    for (const Valid &v : valid) EXPECT_EQ(Path_IsValidLimit(v.limit), v.ok) << S(v.limit);

    struct Within {
        const char *path, *limit;
        int ok;
    } within[] = {
        {"/docs/readme.txt", "8.3", 1},
        {"/docs/report.text", "8.3", 0},
        {"/docs/a.b.c", "8.3", 0},
        {"/docs/.profile", "8.3", 0},
        {"/documents/x", "8.3", 0},
        {"C:/docs", "8.3", 1},  // "C:" counts as a component
        {"/anything.goes.here", "NONE", 1},
        {"/anything.goes.here", nullptr, 1},
        {"/a/b", "x.3", 0},
        {"/a/b", "99999999999.3", 0},
    };
    for (const Within &w : within)
        EXPECT_EQ(Path_IsWithinLimit(w.path, w.limit), w.ok) << w.path << " " << S(w.limit);
    errno = 0;
    EXPECT_EQ(Path_IsWithinLimit("/a", "8"), 0);
    EXPECT_EQ(errno, EINVAL);
}
