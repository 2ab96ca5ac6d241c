// File security through the built-in support library.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plat/Security.h"
#include "plat/message.h"

namespace {

// Pairs of message type and text, in the order they were printed. Every test that installs capture
// shares this vector and clears it first, so the counts and indices checked later belong to that
// test alone.
std::vector<std::pair<int, std::string>> printed;
// Printer callback installed through message_set_printer. The text is copied into a std::string,
// so an entry stays valid after the caller's buffer is reused.
void capture(const void *text, int type) {
    printed.emplace_back(type, (const char *)text);
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The 07777 mask keeps
// the set-id and sticky bits too, so comparing with 0700 also proves that none of those is set. A
// failed lookup gives all ones, which equals none of the modes expected here.
mode_t mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : (mode_t)-1;
}

// Also lstat: the ownership tests must tell a link's owner from that of its target.
uid_t owner_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_uid : (uid_t)-1;
}

// The mode passed to open is cut by the umask (0666 under umask 022 becomes 0644), so the chmod
// afterwards is what gives the exact mode.
void touch(const std::string &p, mode_t mode) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd >= 0) close(fd);
    chmod(p.c_str(), mode);
}

// A tree: top/ (0755) with file (0644), sub/ (0775) with deep (0666), a link
// to a file outside the tree and a link to a directory outside it.
class SecurityTree : public ::testing::Test {
protected:
    std::string base, top, file, sub, deep, link, dirlink, outside, outdir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zem_sec_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        top = base + "/top";
        file = top + "/file";
        sub = top + "/sub";
        deep = sub + "/deep";
        link = top + "/link";
        dirlink = top + "/dirlink";
        outside = base + "/outside";
        outdir = base + "/outdir";
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(sub.c_str(), 0775), 0);
        ASSERT_EQ(mkdir(outdir.c_str(), 0755), 0);
        // mkdir is subject to the umask as well: sub asked for 0775 would come out as 0755 under
        // umask 022. These calls set the starting modes the tests rely on.
        chmod(top.c_str(), 0755);
        chmod(sub.c_str(), 0775);
        chmod(outdir.c_str(), 0755);
        touch(file, 0644);
        touch(deep, 0666);
        touch(outside, 0644);
        // Both targets lie outside top but inside base, so a call that wrongly followed a link
        // would show in their modes, and the cleanup still removes them.
        ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
        ASSERT_EQ(symlink(outdir.c_str(), dirlink.c_str()), 0);
    }
    void TearDown() override {
        // rm removes the symbolic links themselves and does not descend through them.
        std::string cmd = "rm -rf '" + base + "'";
        (void)!system(cmd.c_str());
    }
};

}  // namespace

// Secures the whole tree in one call, then loosens and secures single objects again. The check
// functions return 0 for "not secure", and the starting modes 0755 and 0644 already count as that.
// Directories end at 0700 and files at 0600, because a directory needs its execute bit to be
// entered.
TEST_F(SecurityTree, SecureCheckUnsecureRoundTrip) {
    EXPECT_EQ(FileSys_IsDirSecure(top.c_str(), 1), 0);
    EXPECT_EQ(FileSys_IsFileSecure(file.c_str(), 1), 0);
    ASSERT_NE(FileSys_MakeDirTreeSecure(top.c_str(), 1), 0);
    EXPECT_EQ(mode_of(top), 0700u);
    EXPECT_EQ(mode_of(sub), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(deep), 0600u);
    EXPECT_EQ(mode_of(outside), 0644u);  // links are not followed
    EXPECT_EQ(mode_of(outdir), 0755u);
    EXPECT_NE(FileSys_IsDirSecure(top.c_str(), 1), 0);
    EXPECT_NE(FileSys_IsDirSecure(sub.c_str(), 1), 0);
    EXPECT_NE(FileSys_IsFileSecure(deep.c_str(), 1), 0);

    ASSERT_NE(FileSys_MakeUnsecure(file.c_str()), 0);
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(FileSys_IsFileSecure(file.c_str(), 1), 0);
    // Unsecuring sets a fixed mode and does not restore the old one: sub began as 0775 and comes
    // back as 0755.
    ASSERT_NE(FileSys_MakeUnsecure(sub.c_str()), 0);
    EXPECT_EQ(mode_of(sub), 0755u);
    EXPECT_EQ(FileSys_IsDirSecure(sub.c_str(), 1), 0);

    ASSERT_NE(FileSys_MakeFileSecure(file.c_str(), 1), 0);
    EXPECT_NE(FileSys_IsFileSecure(file.c_str(), 1), 0);
    ASSERT_NE(FileSys_MakeDirSecure(sub.c_str(), 1), 0);
    EXPECT_NE(FileSys_IsDirSecure(sub.c_str(), 1), 0);
}

// A link named directly is refused by the securing and unsecuring calls, whereas links met inside
// a tree, as in the round trip test, do not make the tree call fail.
TEST_F(SecurityTree, LinksAreRefusedAsObjects) {
    errno = 0;
    EXPECT_EQ(FileSys_MakeFileSecure(link.c_str(), 1), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_EQ(FileSys_IsFileSecure(link.c_str(), 1), 0);
    EXPECT_EQ(FileSys_MakeUnsecure(link.c_str()), 0);
    EXPECT_EQ(FileSys_MakeDirTreeSecure(dirlink.c_str(), 1), 0);
    EXPECT_EQ(mode_of(outdir), 0755u);
    // A missing file gives the same 0 as an unsecured one; only errno tells the two apart.
    EXPECT_EQ(FileSys_IsFileSecure((top + "/missing").c_str(), 1), 0);
    EXPECT_EQ(errno, ENOENT);
}

// Giving files to another account needs root. Everything in the tree was created by this process,
// so uid 0 is the owner wherever nothing was changed.
TEST_F(SecurityTree, OwnershipChangeToNobody) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    uid_t nobody = pw->pw_uid;
    ASSERT_NE(FileSys_MakeDirTreeSecure(top.c_str(), 1), 0);
    ASSERT_NE(Sc_SetDirTreeOwner(top.c_str(), nullptr, "nobody"), 0);
    // The links themselves change owner along with the files and directories. Streaming p names
    // the path that failed.
    for (const std::string &p : {top, file, sub, deep, link, dirlink}) EXPECT_EQ(owner_of(p), nobody) << p;
    EXPECT_EQ(owner_of(outside), 0u);  // the link's target keeps its owner
    EXPECT_EQ(owner_of(outdir), 0u);
    // Secure means owned by the engine's own account.
    EXPECT_EQ(FileSys_IsDirSecure(top.c_str(), 1), 0);
    // The domain "." works like a null one and means this machine. Only the owner changes here,
    // and the file counts as secure again because its mode is still the 0600 set before.
    ASSERT_NE(FileSys_SetFileOwner(file.c_str(), ".", "root"), 0);
    EXPECT_EQ(owner_of(file), 0u);
    EXPECT_NE(FileSys_IsFileSecure(file.c_str(), 1), 0);
    ASSERT_NE(FileSys_SetDirOwner(link.c_str(), nullptr, "root"), 0);  // lchown: the link itself
    EXPECT_EQ(owner_of(link), 0u);
    EXPECT_EQ(owner_of(outside), 0u);
}

// Dropping root cannot be undone, so it happens in a forked child that reports through its exit
// code: 0 for the expected refusal, 1 for another result, 2 if the privileges could not be
// dropped. The child leaves with _exit so that it does not run the test program's exit handlers or
// flush its copied output buffers.
TEST_F(SecurityTree, NonRootChildGetsEperm) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // mkdtemp creates the directory as 0700, which would stop the child with EACCES before
    // ownership is considered.
    chmod(base.c_str(), 0755);  // let the child reach the tree
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group must go first: after setuid the process no longer has the right to change its
        // group.
        if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
        errno = 0;
        int r = FileSys_SetFileOwner(file.c_str(), nullptr, "nobody");
        _exit(r == 0 && errno == EPERM ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // The exit code means something only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(owner_of(file), 0u);
}

// Account names resolve on the local machine only. Another domain gives ENOTSUP and an unknown
// user gives ENOENT.
TEST_F(SecurityTree, AccountsAndDomains) {
    errno = 0;
    EXPECT_EQ(FileSys_SetFileOwner(file.c_str(), "CORP", "nobody"), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(FileSys_SetFileOwner(file.c_str(), nullptr, "zem_no_such_user_q"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(OS_CheckUser(nullptr, "root"), 0);
    EXPECT_NE(OS_CheckUser("localhost", "root"), 0);
    EXPECT_EQ(OS_CheckUser(nullptr, "zem_no_such_user_q"), 0);
    EXPECT_EQ(OS_CheckUser("CORP", "root"), 0);
    EXPECT_NE(OS_IsSystemAccount(nullptr, "root"), 0);
    EXPECT_EQ(OS_IsSystemAccount(nullptr, "nobody"), 0);
    EXPECT_EQ(OS_IsPrimaryDomainController(nullptr), 0);
    EXPECT_EQ(OS_IsBackupDomainController("somehost"), 0);
    // Filled beforehand so that the empty string checked below proves the failing call cleared the
    // buffer.
    char buf[64] = "junk";
    errno = 0;
    EXPECT_EQ(OS_GetDCName("CORP", buf, sizeof buf), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(OS_GetPrimaryDCName("CORP", buf, sizeof buf), 0);
    EXPECT_EQ(FileSys_AddAccess(file.c_str(), 1, 2, 3), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(FileSys_AddAccessDir(top.c_str(), 1, 2, 3), 0);
    EXPECT_EQ(mode_of(file), 0644u);
}

// The second call finds the directory already there and fails, and that failure accounts for the
// single message expected.
TEST_F(SecurityTree, MakeSecureDir) {
    message_printer_t old = message_set_printer(capture);
    printed.clear();
    std::string d = top + "/new";
    EXPECT_NE(FileSys_MakeSecureDir(d.c_str(), 1), 0);
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_EQ(FileSys_MakeSecureDir(d.c_str(), 1), 0);
    // Restored before the ASSERT, which returns from the test on failure and would otherwise leave
    // capture installed for later tests.
    message_set_printer(old);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].first, MSG_INFO);
    EXPECT_EQ(printed[0].second, "CreateDirectory failed (" + std::to_string(EEXIST) + ").\n");
}

// Loading succeeds for a null path and for one that does not exist, since the functions are built
// in. An unknown or null name gives a null pointer and EINVAL.
TEST(SecurityLoader, BuiltInLibraryLookups) {
    EXPECT_EQ(LoadDll_Load(nullptr), 1);
    EXPECT_EQ(LoadDll_Load("/nowhere"), 1);
    errno = 0;
    EXPECT_EQ(LoadDll_GetFunction(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(LoadDll_GetFunction("Sc_NoSuchFunction"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    const char *names[] = {"Sc_IsObjSecure",
                           "Sc_MakeObjSecure",
                           "Sc_MakeDirTreeSecure",
                           "Sc_MakeObjUnsecure",
                           "Sc_SetObjOwner",
                           "Sc_SetDirTreeOwner",
                           "Sc_AddAccess",
                           "Sc_AddAccessDir",
                           "OS_CheckUser",
                           "OS_IsPrimaryDomainController",
                           "OS_IsBackupDomainController",
                           "OS_IsSystemAccount",
                           "OS_GetDCName",
                           "OS_GetPrimaryDCName",
                           "OS_GetComputerDomain"};
    for (const char *n : names) EXPECT_NE(LoadDll_GetFunction(n), nullptr) << n;
}

// A failed lookup must not be remembered. Two calls while the function is hidden each print an
// error; once it is visible again the third call reaches it and prints nothing, so two messages
// remain.
TEST(SecurityLoader, MissingFunctionIsLookedUpAgain) {
    message_printer_t old = message_set_printer(capture);
    printed.clear();
    char buf[16];
    LoadDll_TestHide("OS_GetComputerDomain", 1);
    EXPECT_EQ(OS_GetComputerDomain(buf, sizeof buf), 0);
    EXPECT_EQ(OS_GetComputerDomain(buf, sizeof buf), 0);
    LoadDll_TestHide("OS_GetComputerDomain", 0);
    errno = 0;
    EXPECT_EQ(OS_GetComputerDomain(buf, sizeof buf), 0);
    EXPECT_EQ(errno, ENOTSUP);  // the library's own answer this time
    message_set_printer(old);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0].first, MSG_ERROR);
    EXPECT_EQ(printed[0].second, "Cannot locate function OS_GetComputerDomain()!!!\n");
}

TEST(SecurityVolume, Queries) {
    EXPECT_STREQ(Win_GetRootPath("/tmp/x"), "/");
    EXPECT_EQ(Win_IsNTFS("/tmp"), 1);
    EXPECT_EQ(Win_IsFixedDrive("/tmp"), 1);
    message_printer_t old = message_set_printer(capture);
    printed.clear();
    EXPECT_EQ(Win_IsNTFS("/nonexistent/zem/x"), 0);
    EXPECT_EQ(Win_IsFixedDrive("/nonexistent/zem/x"), 0);
    // Starts negative so that a call which succeeds without storing a result fails the check
    // below.
    float mb = -1;
    EXPECT_EQ(Win_GetFreeDiskSpace("/tmp", &mb), 1);
    EXPECT_GE(mb, 0.0f);
    // A code with a known text returns 0 and an unknown one returns 1, but both print a line.
    EXPECT_EQ(WinErr_Print("label", ENOENT), 0);
    EXPECT_EQ(WinErr_Print("label", 99999), 1);
    message_set_printer(old);
    // One message comes from the queries on the missing path and two from WinErr_Print; the
    // successful queries stay silent.
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0].first, MSG_DEBUG);
    EXPECT_EQ(printed[0].second, "GetVolumeInformation(): No such file or directory\n");
    EXPECT_EQ(printed[1].second, "label: No such file or directory\n");
    EXPECT_EQ(printed[2].second, "label: An unknown error occured with error code: 99999\n");
}
