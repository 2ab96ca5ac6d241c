// Path operations on the file system.
//
// This system's rules, which change the classic cases: symbolic links exist,
// so the link type is reported and a tree is removed without entering its
// links; a file's own write permission does not guard its removal, a
// directory's does, so the delete flag opens read-only directories of the
// tree; there are no drives, so a current-directory snapshot is the process's
// current directory alone; hidden names are those beginning with a point;
// there are no short names, so an existing path is its own alternate name;
// the case mode never changes a name; new temporary parents are private (0700)
// and the umask is never changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/Env.h"
#include "plat/Path.h"
#include "testhooks.h"

namespace {

std::string S(const char *p) {
    return p == nullptr ? std::string("<NULL>") : std::string(p);
}

void touch(const std::string &p, mode_t mode = 0644) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    chmod(p.c_str(), mode);
}

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A private temporary directory for one test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/zem_pathops_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override {
        std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

// Runs fn in a child process (so its current directory and identity stay its
// own), as the user nobody when the tests run as root; gives fn's result, 0
// meaning success.
template <class F>
int in_child(F fn, const std::string &owned_dir) {
    if (geteuid() == 0 && chown(owned_dir.c_str(), 65534, 65534) != 0) return 97;
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        _exit(fn());
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return 98;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 96;
}

}  // namespace

using PathStatus = TempDir;

TEST_F(PathStatus, TypesTable) {
    touch(at("f"));
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(at("f").c_str(), at("lf").c_str()), 0);
    ASSERT_EQ(symlink(at("d").c_str(), at("ld").c_str()), 0);
    ASSERT_EQ(symlink(at("missing").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    struct Case {
        std::string path;
        int there, type, typel;
    } cases[] = {
        {at("f"), 1, 1, 1},  {at("d"), 1, 2, 2},        {at("d/"), 1, 2, 2},   {at("lf"), 1, 1, 3},
        {at("ld"), 1, 2, 3}, {at("dangling"), 1, 0, 3}, {at("fifo"), 1, 0, 0}, {at("missing"), 0, 0, 0},
        {"", 0, 0, 0},       {"  " + at("f"), 1, 0, 0},  // blanks are skipped only by the presence test
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Path_IsThere(c.path.c_str()), c.there) << c.path;
        errno = 0;
        EXPECT_EQ(Path_GetType(c.path.c_str()), c.type) << c.path;
        if (c.type == 0) {
            EXPECT_EQ(errno, ENOENT) << c.path;
        }
        EXPECT_EQ(Path_GetTypeL(c.path.c_str()), c.typel) << c.path;
        EXPECT_EQ(Path_IsFile(c.path.c_str()), c.type == 1) << c.path;
        EXPECT_EQ(Path_IsDir(c.path.c_str()), c.type == 2) << c.path;
        EXPECT_EQ(Path_IsLink(c.path.c_str()), c.typel == 3) << c.path;
    }
    EXPECT_EQ(Path_Stat(""), nullptr);
    EXPECT_NE(Path_Stat(at("dangling").c_str()), nullptr);  // falls back to the link itself
    struct stat *st = Path_Stat(at("lf").c_str());
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(S_ISREG(st->st_mode));
    EXPECT_EQ(Path_IsThere(nullptr), 0);
}

TEST_F(PathStatus, AccessHiddenAlternateOwner) {
    touch(at("x"), 0644);
    touch(at("run"), 0755);
    touch(at(".hid"));
    EXPECT_EQ(Path_IsReadable(at("x").c_str()), 1);
    EXPECT_EQ(Path_IsWritable(at("x").c_str()), 1);
    EXPECT_EQ(Path_IsExecutable(at("x").c_str()), 0);
    EXPECT_EQ(Path_IsExecutable(at("run").c_str()), 1);
    EXPECT_EQ(Path_IsReadable(at("none").c_str()), 0);

    EXPECT_EQ(Path_IsHidden(at(".hid").c_str()), 1);
    EXPECT_EQ(Path_IsHidden(at("x").c_str()), 0);
    EXPECT_EQ(Path_IsHidden(at(".none").c_str()), 0);
    EXPECT_EQ(Path_MakeHidden(at(".hid").c_str()), 1);
    EXPECT_EQ(Path_MakeVisible(at("x").c_str()), 1);
    errno = 0;
    EXPECT_EQ(Path_MakeHidden(at("x").c_str()), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(Path_MakeVisible(at(".hid").c_str()), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(Path_MakeHidden(at("none").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(exists(at("x")));

    EXPECT_EQ(S(Path_GetAlternate((dir + "//x/").c_str())), at("x"));
    EXPECT_EQ(Path_GetAlternate(at("none").c_str()), nullptr);

    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(S(Path_GetOwner(at("x").c_str())), pw->pw_name);
    EXPECT_EQ(S(Path_GetOwner(at("none").c_str())), "");
}

TEST_F(PathStatus, Times) {
    touch(at("t"));
    EXPECT_EQ(Path_GetTimeModify(at("none").c_str()), -1);
    EXPECT_EQ(Path_GetTimeAccess(at("none").c_str()), -1);
    EXPECT_EQ(Path_GetTimeCreate(at("none").c_str()), -1);
    EXPECT_EQ(Path_SetTime(at("none").c_str(), 1, 2), 0);
    EXPECT_EQ(Path_SetTime(at("t").c_str(), 1000000, 2000000), 1);
    EXPECT_EQ(Path_GetTimeAccess(at("t").c_str()), 1000000);
    EXPECT_EQ(Path_GetTimeModify(at("t").c_str()), 2000000);
    EXPECT_EQ(Path_SetTimeAccess(at("t").c_str(), 3000000), 1);
    EXPECT_EQ(Path_GetTimeAccess(at("t").c_str()), 3000000);
    EXPECT_EQ(Path_GetTimeModify(at("t").c_str()), 2000000);
    EXPECT_EQ(Path_SetTimeModify(at("t").c_str(), 4000000), 1);
    EXPECT_EQ(Path_GetTimeAccess(at("t").c_str()), 3000000);
    EXPECT_EQ(Path_GetTimeModify(at("t").c_str()), 4000000);
    EXPECT_GT(Path_GetTimeCreate(at("t").c_str()), 0);
    EXPECT_EQ(Path_SetTimeAccess(at("none").c_str(), 5), 0);
}

using PathCreate = TempDir;

TEST_F(PathCreate, Table) {
    mode_t old = umask(077);
    ASSERT_EQ(mkdir(at("a").c_str(), 0711), 0);
    ASSERT_EQ(chmod(at("a").c_str(), 0711), 0);
    touch(at("file"));
    struct Case {
        std::string path;
        int mode, ok, err;
    } cases[] = {
        {at("a"), 0755, 1, 0},      // exists: nothing changes
        {at("a/b/c"), 0750, 1, 0},  // b and c made
        {at("a/b/c/"), 0700, 1, 0},
        {at("file/x"), 0755, 0, ENOTDIR},  // a parent is a regular file
        {at("file"), 0755, 0, ENOTDIR},    // the target exists and is no directory
        {"/", 0755, 1, 0},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(Path_Create(c.path.c_str(), c.mode), c.ok) << c.path;
        if (!c.ok) {
            EXPECT_EQ(errno, c.err) << c.path;
        }
    }
    EXPECT_EQ(mode_of(at("a")), 0711u);
    EXPECT_EQ(mode_of(at("a/b")), 0750u);  // the mode as given, whatever the umask
    EXPECT_EQ(mode_of(at("a/b/c")), 0750u);
    EXPECT_EQ(umask(old), 077u);  // left alone

    // A relative path starts from the current directory.
    pid_t pid = fork();
    if (pid == 0) _exit(chdir(dir.c_str()) == 0 && Path_Create("r\\s", 0755) == 1 ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(mode_of(at("r/s")), 0755u);
}

using PathDelete = TempDir;

TEST_F(PathDelete, Table) {
    touch(at("f"));
    touch(at("ro"), 0444);
    touch(at("ro2"), 0444);
    ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("t/u").c_str(), 0755), 0);
    touch(at("t/u/g"));
    ASSERT_EQ(mkdir(at("keep").c_str(), 0755), 0);
    touch(at("keep/k"));
    ASSERT_EQ(symlink(at("keep").c_str(), at("link").c_str()), 0);
    struct Case {
        std::string path;
        int flag, ok, err;
        std::string gone;
    } cases[] = {
        {at("f"), 0, 1, 0, at("f")},
        {at("ro"), 1, 1, 0, at("ro")},
        {at("ro2"), 0, 1, 0, at("ro2")},  // was refused: the file's own mode does not guard it here
        {at("t"), 0, 1, 0, at("t")},
        {at("link"), 1, 1, 0, at("link")},  // the link goes, never what it names
        {at("missing"), 1, 0, ENOENT, ""},
        {"", 1, 0, ENOENT, ""},
        {"/", 1, 0, EBUSY, ""},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(Path_Delete(c.path.c_str(), c.flag), c.ok) << c.path;
        if (!c.ok) {
            EXPECT_EQ(errno, c.err) << c.path;
        }
        if (!c.gone.empty()) {
            EXPECT_FALSE(exists(c.gone)) << c.gone;
        }
    }
    EXPECT_TRUE(exists(at("keep/k")));
    EXPECT_EQ(Path_Destroy(at("missing").c_str()), 0);
}

// A tree holding a link to a directory outside it, a read-only file and a
// read-only directory with the current directory inside it is destroyed whole;
// the outside stays untouched and the current directory moves to the parent.
TEST_F(PathDelete, DestroyTreeWithLinkReadOnlyAndCurrentDirectory) {
    std::string outside = at("outside"), tree = at("tree");
    int rc = in_child(
        [&]() -> int {
            if (mkdir(outside.c_str(), 0755) != 0) return 10;
            int fd = open((outside + "/precious").c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0) return 11;
            close(fd);
            if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/sub").c_str(), 0755) != 0) return 12;
            if (symlink(outside.c_str(), (tree + "/sub/out").c_str()) != 0) return 13;
            fd = open((tree + "/sub/ro").c_str(), O_WRONLY | O_CREAT, 0444);
            if (fd < 0) return 14;
            close(fd);
            if (mkdir((tree + "/sub/rodir").c_str(), 0755) != 0) return 15;
            fd = open((tree + "/sub/rodir/inner").c_str(), O_WRONLY | O_CREAT, 0444);
            if (fd < 0) return 16;
            close(fd);
            if (chdir((tree + "/sub/rodir").c_str()) != 0) return 17;
            if (chmod((tree + "/sub/rodir").c_str(), 0555) != 0) return 18;

            // Without the flag the read-only directory stops the removal.
            errno = 0;
            if (Path_Delete(tree.c_str(), 0) != 0 || errno != EACCES) return 19;
            if (chdir((tree + "/sub/rodir").c_str()) != 0) return 20;
            // Through a relative name, with a trailing separator.
            if (Path_Destroy("../../../tree/") != 1) return 21;
            struct stat st;
            if (lstat(tree.c_str(), &st) == 0) return 22;
            if (lstat((outside + "/precious").c_str(), &st) != 0) return 23;
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != dir) return 24;
            return 0;
        },
        dir);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(exists(outside + "/precious"));
    EXPECT_FALSE(exists(tree));
}

// A directory that cannot even be read or searched is opened up by the flag.
TEST_F(PathDelete, FlagOpensUnreadableDirectory) {
    std::string tree = at("locked");
    int rc = in_child(
        [&]() -> int {
            if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/in").c_str(), 0755) != 0) return 10;
            int fd = open((tree + "/in/f").c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd < 0) return 11;
            close(fd);
            if (chmod((tree + "/in").c_str(), 0) != 0) return 12;
            errno = 0;
            if (geteuid() != 0 && (Path_Delete(tree.c_str(), 0) != 0 || errno != EACCES)) return 13;
            if (Path_Destroy(tree.c_str()) != 1) return 14;
            return 0;
        },
        dir);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(exists(tree));
}

TEST_F(PathDelete, LinkToDirectoryAtTopIsRemovedNotEntered) {
    ASSERT_EQ(mkdir(at("target").c_str(), 0755), 0);
    touch(at("target/t"));
    ASSERT_EQ(symlink(at("target").c_str(), at("l").c_str()), 0);
    EXPECT_EQ(Path_Destroy((at("l") + "/").c_str()), 1);  // trailing separator is dropped by normalising
    EXPECT_FALSE(exists(at("l")));
    EXPECT_TRUE(exists(at("target/t")));
}

using PathCurrent = TempDir;

TEST_F(PathCurrent, StackAndStorage) {
    int rc = in_child(
        [&]() -> int {
            std::string a = dir + "/a", b = dir + "/b";
            if (mkdir(a.c_str(), 0755) != 0 || mkdir(b.c_str(), 0755) != 0) return 10;
            if (Path_PopCurrent() != 0 || Path_Pop() != 0) return 11;
            if (chdir(a.c_str()) != 0 || Path_PushCurrent() != 1) return 12;
            if (chdir(b.c_str()) != 0 || Path_PushCurrent() != 1) return 13;
            if (chdir("/") != 0) return 14;
            if (Path_PopCurrent() != 1 || S(Path_GetCurrent()) != b) return 15;
            if (Path_Pop() != 1 || S(Path_GetCurrent()) != b) return 16;  // dropped, not restored
            if (Path_PopCurrent() != 0) return 17;

            if (chdir(a.c_str()) != 0) return 18;
            int h1 = Path_SaveCurrent();
            if (chdir(b.c_str()) != 0) return 19;
            int h2 = Path_SaveCurrent();
            if (h1 < 0 || h2 < 0 || h1 == h2) return 20;
            if (Path_RestoreCurrent(h1) != 1 || S(Path_GetCurrent()) != a) return 21;
            if (Path_RestoreCurrent(h1) != 1) return 22;  // stays stored
            if (Path_Free(h1) != 1 || Path_RestoreCurrent(h1) != 0 || Path_Free(h1) != 0) return 23;
            if (Path_RestoreCurrent(h2) != 1 || S(Path_GetCurrent()) != b) return 24;
            if (Path_RestoreCurrent(-1) != 0 || Path_RestoreCurrent(12345) != 0) return 25;
            return 0;
        },
        dir);
    EXPECT_EQ(rc, 0);
}

using PathUnique = TempDir;

TEST_F(PathUnique, MakeUniqueCounterAndOdometer) {
    Path_TestResetUnique();
    std::string tmpl = at("A*.log");
    EXPECT_EQ(S(Path_MakeUnique(tmpl.c_str())), at("AA.log"));
    EXPECT_EQ(S(Path_MakeUnique(tmpl.c_str())), at("AB.log"));
    // Taken names are passed over.
    touch(at("AC.log"));
    touch(at("AD.log"));
    EXPECT_EQ(S(Path_MakeUnique(tmpl.c_str())), at("AE.log"));
    // Every candidate taken.
    Path_TestResetUnique();
    for (char c = 'A'; c <= 'Z'; c++) touch(at(std::string("Z") + c));
    errno = 0;
    EXPECT_EQ(Path_MakeUnique(at("Z*").c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // No positions: the name itself, or EEXIST when taken.
    EXPECT_EQ(S(Path_MakeUnique(at("plain").c_str())), at("plain"));
    EXPECT_EQ(Path_MakeUnique(at("AC.log").c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(PathUnique, MissingParentCreatedPrivate) {
    Path_TestResetUnique();
    mode_t old = umask(0);
    EXPECT_EQ(S(Path_MakeUnique(at("new/deeper/B*").c_str())), at("new/deeper/BA"));
    umask(old);
    EXPECT_EQ(mode_of(at("new")), 0700u);
    EXPECT_EQ(mode_of(at("new/deeper")), 0700u);
    touch(at("blocker"));
    EXPECT_EQ(S(Path_MakeUnique(at("blocker/C*").c_str())), "");
}

TEST_F(PathUnique, ProcessIdPositions) {
    Path_TestResetUnique();
    std::string got = S(Path_MakeUnique(at("******").c_str()));
    ASSERT_EQ(got.size(), at("******").size());
    std::string name = got.substr(dir.size() + 1);
    unsigned pid = static_cast<unsigned>(getpid());
    EXPECT_EQ(name.substr(0, 2), "AA");
    for (int k = 0; k < 4; k++) EXPECT_EQ(name[5 - k], 'A' + ((pid >> (4 * k)) & 0xF)) << k;
}

TEST_F(PathUnique, TempPrefixes) {
    Env_Set("TMP", dir.c_str());
    EXPECT_EQ(S(Path_GetTemp()), dir + "/");
    Path_TestResetUnique();
    struct Case {
        const char *prefix;
        std::string start;
    } cases[] = {
        {nullptr, "T_"},
        {"", "T_"},
        {"x", "x_"},
        {"abc", "ab"},
    };
    EXPECT_EQ(Path_SetCaseMode(3), 1);  // kept, but names keep their case
    for (const Case &c : cases) {
        std::string got = S(Path_GetTempUniquePrefix(c.prefix));
        ASSERT_EQ(got.size(), dir.size() + 1 + 12) << got;
        EXPECT_EQ(got.substr(0, dir.size() + 1), dir + "/");
        EXPECT_EQ(got.substr(dir.size() + 1, 2), c.start);
        EXPECT_EQ(got.substr(got.size() - 4), ".TMP");
    }
    Path_SetCaseMode(1);
    std::string u = S(Path_GetTempUnique());
    EXPECT_EQ(u.substr(dir.size() + 1, 2), "T_");
    std::string u8 = S(Path_GetTempUnique8());
    EXPECT_EQ(u8.size(), dir.size() + 1 + 14);
    EXPECT_EQ(S(Path_GetTempUniquePrefix8("q")).substr(dir.size() + 1, 2), "q_");
    errno = 0;
    EXPECT_EQ(Path_GetTempUniquePrefix("/x"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Path_GetTempUniquePrefix("a\\"), nullptr);

    Env_Unset("TMP");
    Env_Unset("TEMP");
    Env_Unset("TMPDIR");
    EXPECT_EQ(S(Path_GetTemp()), "/tmp/");
    Env_Set("TEMP", (dir + "/").c_str());
    EXPECT_EQ(S(Path_GetTemp()), dir + "/");
    Env_Unset("TEMP");
}

TEST(PathExpand, VariablesThenNormalised) {
    ASSERT_EQ(Env_Set("ZEM_PATH_EXPAND_T", "/base\\dir"), 1);
    EXPECT_EQ(S(Path_Expand("$ZEM_PATH_EXPAND_T//x/")), "/base/dir/x");
    EXPECT_EQ(S(Path_Expand("${ZEM_PATH_EXPAND_T}/y")), "/base/dir/y");
    EXPECT_EQ(Path_Expand("${ZEM_PATH_EXPAND_T"), nullptr);
    Env_Unset("ZEM_PATH_EXPAND_T");
}
