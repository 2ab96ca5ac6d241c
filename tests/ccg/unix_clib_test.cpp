// The unix and clib modules called from scripts through the interpreter: one
// small module per entry passes its arguments on to the built-in function and
// returns its result.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>

#include "../idr/exec_fixture.h"
#include "automnt.h"
#include "ccalls.h"
#include "ccg.h"
#include "dstr.h"
#include "emi.h"
#include "plat/Process.h"

using namespace exectest;

namespace {

// What a script call gave: its integer or text, whether it ran, the messages.
struct Answer {
    int ok = 0;
    int64_t num = 0;
    std::string text;
    std::vector<int> msgs;
};

struct Arg {
    bool is_int;
    int i;
    const char *s;
};
Arg I(int v) {
    return {true, v, nullptr};
}
Arg S(const char *v) {
    return {false, 0, v};
}

struct UnixClibTest : ExecTest {
    const CCALL_ROW *const *saved = nullptr;
    std::string cwd;
    void SetUp() override {
        ExecTest::SetUp();
        saved = ccalls_get_master_table();
        ccg_install();
        char b[4096];
        cwd = getcwd(b, sizeof b) ? b : "/";
    }
    void TearDown() override {
        if (chdir(cwd.c_str()) != 0) ADD_FAILURE() << cwd;
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }

    // A module "c_<entry>" whose function f passes n parameters to the entry;
    // result "integer", "string" or "void".
    void module_for(const std::string &mod, const std::string &entry, int n, const char *result) {
        std::string m = "c_" + entry;
        if (omgr_getobjid(objset(), m.c_str()) != OBJID_BAD) return;
        std::string t = "module " + m + "\nfile \"" + m + ".ids\"\nlink e CFUNC " + mod + " " + entry +
                        "\nfunction f glob+public\n";
        for (int k = 0; k < n; k++) t += "param a" + std::to_string(k) + " frml+val\n";
        t += "line 1\n";
        for (int k = n; k > 0; k--) t += "    PUSH frm-" + std::to_string(k) + "\n";
        if (std::string(result) == "void") {
            t += "    PCCALL/" + std::to_string(n) + " @e void\n    FRET #1\n";
        } else {
            t += "    CCALL/" + std::to_string(n) + " @e " + result + "\n    FRET stk0\n";
        }
        load(m, t);
    }

    Answer call(const char *name, std::vector<Arg> args, const char *result = "integer") {
        std::string full = name;
        std::string mod = full.substr(0, full.find(':')), entry = full.substr(full.find(':') + 1);
        module_for(mod, entry, (int)args.size(), result);
        idrargs *a = interp_new_args(mtx);
        for (const Arg &x : args) {
            if (x.is_int)
                interp_add_int(a, x.i, BT_INTEGER);
            else
                interp_add_string(a, x.s);
        }
        DVAL r;
        Answer ans;
        ans.ok = interp_run(mtx, objset(), -1, ("c_" + entry).c_str(), "f", a, 1, &r);
        interp_free_args(a);
        if (ans.ok && dval_bt_of(&r) == BT_STRING)
            ans.text = dstr_dval_text(&r);
        else if (ans.ok)
            ans.num = dval_int_of(&r);
        ans.msgs = take_msgs();
        return ans;
    }
    int num(const char *name, std::vector<Arg> args) {
        Answer a = call(name, args);
        EXPECT_EQ(a.ok, 1) << name;
        return (int)a.num;
    }
    std::string text(const char *name, std::vector<Arg> args) {
        Answer a = call(name, args, "string");
        EXPECT_EQ(a.ok, 1) << name;
        return a.text;
    }
};

TEST_F(UnixClibTest, AllRowsPresent) {
    int unix_rows = 0, clib_rows = 0;
    for (const CCALL_ROW *r = CCG_unix; r->name; r++) unix_rows++;
    for (const CCALL_ROW *r = CCG_clib; r->name; r++) clib_rows++;
    EXPECT_EQ(unix_rows, 28);
    EXPECT_EQ(clib_rows, 11);
}

// The edge cases of the two modules, each through a script.
TEST_F(UnixClibTest, EdgeCases) {
    std::string f = dir + "/f";
    std::ofstream(f) << "abc";
    // An empty write answers 0 although nothing failed.
    int h = num("unix:Unix_open", {S(f.c_str()), I(O_RDWR), I(0)});
    ASSERT_GT(h, 2);
    EXPECT_EQ(num("unix:Unix_write", {I(h), S("")}), 0);
    // chgrp answers chown's 0 on success, chmod 1.
    EXPECT_EQ(num("unix:Unix_chgrp", {S(f.c_str()), I((int)getegid())}), 0);
    EXPECT_EQ(num("unix:Unix_chmod", {S(f.c_str()), I(0640)}), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A read of 0 bytes is the empty text; then the file's bytes.
    EXPECT_EQ(text("unix:Unix_read", {I(h), I(0)}), "");
    EXPECT_EQ(text("unix:Unix_read", {I(h), I(2)}), "ab");
    EXPECT_EQ(text("unix:Unix_read", {I(h), I(5000)}), "c");
    EXPECT_EQ(text("unix:Unix_read", {I(h), I(10)}), "");
    EXPECT_EQ(num("unix:Unix_close", {I(h)}), 1);
    // The passwd line of the engine's own user ends in a newline; an unknown id
    // gives the empty text.
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    std::string line = text("clib:Clib_getpw", {I((int)getuid())});
    EXPECT_EQ(line, std::string(pw->pw_name) + ":" + pw->pw_passwd + ":" + std::to_string(getuid()) + ":" +
                        std::to_string(pw->pw_gid) + ":" + pw->pw_gecos + ":" + pw->pw_dir + ":" +
                        pw->pw_shell + "\n");
    EXPECT_EQ(text("clib:Clib_getpw", {I(0x7ffffff0)}), "");
    EXPECT_EQ(text("unix:Unix_whoami", {}), pw->pw_name);
    EXPECT_EQ(text("clib:Clib_getosuser", {}), pw->pw_name);
}

// Rows with fixed or honest answers: their results, errno and messages.
TEST_F(UnixClibTest, FixedAndHonestAnswers) {
    const struct {
        const char *name;
        std::vector<Arg> args;
        int result;
        int err;
        int msg;
    } cases[] = {
        {"unix:Unix_kill", {I(getpid()), I(15)}, -1, ENOSYS, EMI_CCALL_NOT_ON_SYSTEM},
        {"unix:Unix_symlink", {S("/etc/passwd"), S("x")}, 0, ENOSYS, EMI_CCALL_NOT_ON_SYSTEM},
        {"unix:Unix_link", {S("/etc/passwd"), S("x")}, 0, ENOSYS, EMI_CCALL_NOT_ON_SYSTEM},
        {"unix:Unix_switch_files", {S("a"), S("b"), S("c"), I(0)}, -1, ENOSYS, EMI_CCALL_NOT_ON_SYSTEM},
        {"unix:Unix_ruserok",
         {S("localhost"), I(0), S("root"), S("root")},
         0,
         EACCES,
         EMI_CCALL_HOST_NOT_TRUSTED},
        {"unix:Unix_get_fd_max", {}, -1, 0, 0},
        {"unix:Unix_set_fd_limit", {I(5)}, 1, 0, 0},
        {"unix:Unix_groupid", {S("no-such-group-zem")}, -1, ENOENT, 0},
        {"unix:Unix_ingroup", {S("no-such-group-zem")}, -1, ENOENT, 0},
    };
    for (const auto &c : cases) {
        errno = 0;
        Answer a = call(c.name, c.args);
        ASSERT_EQ(a.ok, 1) << c.name;
        EXPECT_EQ(a.num, c.result) << c.name;
        if (c.err) {
            EXPECT_EQ(errno, c.err) << c.name;
        }
        EXPECT_EQ(a.msgs, c.msg ? std::vector<int>{c.msg} : std::vector<int>{}) << c.name;
    }
    // No link was made.
    EXPECT_NE(access((cwd + "/x").c_str(), F_OK), 0);
    // The engine's own group is found by name and contains it.
    struct group *g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(num("unix:Unix_groupid", {S(g->gr_name)}), (int)getegid());
    EXPECT_EQ(num("unix:Unix_ingroup", {S(g->gr_name)}), 1);
    EXPECT_EQ(num("unix:Unix_getpid", {}), (int)getpid());
    EXPECT_EQ(num("unix:Unix_getuid", {}), (int)getuid());
    EXPECT_EQ(num("unix:Unix_geteuid", {}), (int)geteuid());
}

TEST_F(UnixClibTest, FilesAndDirectories) {
    std::string d = dir + "/d", e = dir + "/e", f = dir + "/d/f";
    EXPECT_EQ(num("unix:Unix_mkdir", {S(d.c_str()), I(0750)}), 1);
    EXPECT_EQ(num("unix:Unix_mkdir", {S(d.c_str()), I(0750)}), 0);
    EXPECT_EQ(num("unix:Unix_rmdir", {S((dir + "/none").c_str())}), 0);
    int h = num("unix:Unix_open", {S(f.c_str()), I(O_WRONLY | O_CREAT | O_EXCL), I(0600)});
    ASSERT_GT(h, 2);
    EXPECT_EQ(num("unix:Unix_write", {I(h), S("hello")}), 1);
    EXPECT_EQ(num("unix:Unix_close", {I(h)}), 1);
    // A closed handle is not reused by name.
    EXPECT_EQ(call("unix:Unix_write", {I(h), S("x")}).msgs, std::vector<int>{EMI_CCALL_BAD_DESCRIPTOR});
    EXPECT_EQ(num("unix:Unix_utime", {S(f.c_str()), I(1000000000), I(1200000000)}), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(num("unix:Unix_access", {S(f.c_str()), I(R_OK)}), 0);
    EXPECT_EQ(num("unix:Unix_access", {S((dir + "/none").c_str()), I(F_OK)}), -1);
    EXPECT_EQ(num("unix:Unix_lstat", {S(f.c_str())}), (int)(S_IFREG | 0600));
    EXPECT_EQ(num("unix:Unix_lstat", {S((dir + "/none").c_str())}), 0);
    EXPECT_EQ(num("unix:Unix_rename", {S(d.c_str()), S(e.c_str())}), 1);
    // A link: lstat and readlink see the link itself.
    std::string l = dir + "/l";
    ASSERT_EQ(symlink((e + "/f").c_str(), l.c_str()), 0);
    EXPECT_EQ(num("unix:Unix_lstat", {S(l.c_str())}) & S_IFMT, S_IFLNK);
    EXPECT_EQ(text("unix:Unix_readlink", {S(l.c_str())}), e + "/f");
    EXPECT_EQ(text("unix:Unix_readlink", {S(f.c_str())}), "");
    // chmod and unlink of the link leave its target alone.
    EXPECT_EQ(num("unix:Unix_chmod", {S(l.c_str()), I(0666)}), 0);
    EXPECT_EQ(num("unix:Unix_unlink", {S(l.c_str())}), 1);
    ASSERT_EQ(stat((e + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // unlink deletes a tree.
    EXPECT_EQ(num("unix:Unix_unlink", {S(e.c_str())}), 1);
    EXPECT_NE(access(e.c_str(), F_OK), 0);
    EXPECT_EQ(num("unix:Unix_chdir", {S(dir.c_str())}), 1);
    EXPECT_EQ(text("clib:Clib_getcwd", {}), dir);
    EXPECT_EQ(num("unix:Unix_chdir", {S("/no/such/dir")}), 0);
    // The automount prefix is removed from the current directory.
    std::string parent = dir.substr(0, dir.rfind('/'));
    ASSERT_NE(automnt_set_prefix(parent.c_str()), nullptr);
    EXPECT_EQ(text("clib:Clib_getcwd", {}), dir.substr(parent.size()));
    automnt_set_prefix("");
    EXPECT_EQ(text("clib:Clib_getcwd", {}), dir);
}

// A long link target is refused, not cut.
TEST_F(UnixClibTest, LongLinkTargetRefused) {
    std::string target(600, 'a'), l = dir + "/long";
    ASSERT_EQ(symlink(target.c_str(), l.c_str()), 0);
    Answer a = call("unix:Unix_readlink", {S(l.c_str())}, "string");
    EXPECT_EQ(a.text, "");
    EXPECT_EQ(a.msgs, std::vector<int>{EMI_CCALL_ARG_TOO_LONG});
}

TEST_F(UnixClibTest, StandardDescriptors) {
    // 0, 1 and 2 name the standard descriptors and cannot be closed.
    for (int fd : {0, 1, 2}) {
        Answer a = call("unix:Unix_close", {I(fd)});
        EXPECT_EQ(a.num, 0);
        EXPECT_EQ(a.msgs, std::vector<int>{EMI_CCALL_STD_DESCRIPTOR});
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(num("unix:Unix_write", {I(2), S("to-stderr")}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to-stderr");
}

// Invented handles, bad sizes and over-long texts fail with their message.
TEST_F(UnixClibTest, BadInput) {
    // A raw descriptor the engine holds is not a handle.
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 3);
    std::string big(5000, 'p');
    const struct {
        const char *name;
        std::vector<Arg> args;
        const char *result;
        int msg;
    } cases[] = {
        {"unix:Unix_read", {I(raw), I(4)}, "string", EMI_CCALL_BAD_DESCRIPTOR},
        {"unix:Unix_write", {I(123456), S("x")}, "integer", EMI_CCALL_BAD_DESCRIPTOR},
        {"unix:Unix_close", {I(-7)}, "integer", EMI_CCALL_BAD_DESCRIPTOR},
        {"unix:Unix_read", {I(0), I(-1)}, "string", EMI_CCALL_ARG_RANGE},
        {"unix:Unix_read", {I(0), I(0x7fffffff)}, "string", EMI_CCALL_ARG_RANGE},
        {"unix:Unix_open", {S(big.c_str()), I(O_RDONLY), I(0)}, "integer", EMI_CCALL_ARG_TOO_LONG},
        {"unix:Unix_mkdir", {S(big.c_str()), I(0700)}, "integer", EMI_CCALL_ARG_TOO_LONG},
        {"unix:Unix_groupid", {S(big.c_str())}, "integer", EMI_CCALL_ARG_TOO_LONG},
        {"clib:Clib_mktemp", {S(big.c_str())}, "string", EMI_CCALL_ARG_TOO_LONG},
        // Wrongly typed arguments stop before the worker.
        {"unix:Unix_chdir", {I(3)}, "integer", EMI_CCALL_ARG_TYPE},
        {"unix:Unix_open", {S("/x"), S("0"), I(0)}, "integer", EMI_CCALL_ARG_TYPE},
        {"clib:Clib_getpw", {S("0")}, "string", EMI_CCALL_ARG_TYPE},
    };
    for (const auto &c : cases) {
        Answer a = call(c.name, c.args, c.result);
        ASSERT_FALSE(a.msgs.empty()) << c.name;
        EXPECT_EQ(a.msgs.back(), c.msg) << c.name;
    }
    close(raw);
    std::string env(5000, 'v');
    env = "ZEM_UX_BIG=" + env;
    Answer a = call("clib:Clib_putenv", {S(env.c_str())}, "void");
    EXPECT_EQ(a.msgs, std::vector<int>{EMI_CCALL_ARG_TOO_LONG});
    EXPECT_EQ(getenv("ZEM_UX_BIG"), nullptr);
}

// An unset argument is refused by the call itself.
TEST_F(UnixClibTest, UnsetArgument) {
    load("c_unset",
         "module c_unset\nfile \"c_unset.ids\"\nlink e CFUNC unix Unix_chdir\n"
         "function f glob+public\nline 1\n    SPUSH #1\n    CCALL/1 @e integer\n    FRET stk0\n");
    DVAL r;
    EXPECT_EQ(interp_run(mtx, objset(), -1, "c_unset", "f", nullptr, 1, &r), 0);
    std::vector<int> m = take_msgs();
    EXPECT_NE(std::find(m.begin(), m.end(), EMI_CCALL_ARG_UNSET), m.end()) << testing::PrintToString(m);
}

TEST_F(UnixClibTest, Environment) {
    EXPECT_EQ(num("clib:Clib_inenv", {S("ZEM_UX_VAR")}), 0);
    EXPECT_EQ(text("clib:Clib_getenv", {S("ZEM_UX_VAR")}), "");
    EXPECT_TRUE(call("clib:Clib_putenv", {S("ZEM_UX_VAR=a=b")}, "void").ok);
    EXPECT_EQ(num("clib:Clib_inenv", {S("ZEM_UX_VAR")}), 1);
    EXPECT_EQ(text("clib:Clib_getenv", {S("ZEM_UX_VAR")}), "a=b");
    EXPECT_STREQ(getenv("ZEM_UX_VAR"), "a=b");
}

TEST_F(UnixClibTest, MktempCreatesTheFile) {
    std::string t = dir + "/tmpXXXXXX";
    std::string a = text("clib:Clib_mktemp", {S(t.c_str())});
    std::string b = text("clib:Clib_mktemp", {S(t.c_str())});
    ASSERT_EQ(a.size(), t.size());
    EXPECT_EQ(a.substr(0, a.size() - 6), dir + "/tmp");
    EXPECT_NE(a, b);
    struct stat st;
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(text("clib:Clib_mktemp", {S((dir + "/noX").c_str())}), "");
    EXPECT_EQ(text("clib:Clib_mktemp", {S("/no/such/dir/tXXXXXX")}), "");
}

TEST_F(UnixClibTest, SystemRunsWithoutAShell) {
    // printf gets "%s" and "x" as its words: no shell is involved.
    std::string out = dir + "/out";
    int saved = dup(1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    fflush(stdout);
    dup2(fd, 1);
    int st = num("clib:Clib_system", {S("printf %s x")});
    dup2(saved, 1);
    close(saved);
    close(fd);
    EXPECT_EQ(st, 0);
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
    // The wait status of the command's exit.
    EXPECT_EQ(num("clib:Clib_system", {S("false")}), 256);
    // Texts that need a shell are refused and nothing runs.
    std::string mark = dir + "/mark";
    for (std::string c :
         {"touch " + mark + "; true", "true | touch " + mark, "touch " + mark + " > /dev/null",
          "touch $HOME/" + mark, "touch `echo " + mark + "`", "touch '" + mark + "'", "touch " + dir + "/*",
          "touch \"$(echo " + mark + ")\"", "true && touch " + mark}) {
        Answer a = call("clib:Clib_system", {S(c.c_str())});
        EXPECT_EQ(a.num, -1) << c;
        EXPECT_EQ(a.msgs, std::vector<int>{EMI_CCALL_NEEDS_SHELL}) << c;
    }
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
}

TEST(ProcessNeedsShell, Table) {
    const struct {
        const char *line;
        int needs;
    } cases[] = {
        {"printf %s x", 0},
        {"ls -l /tmp", 0},
        {"echo \"a | b\"", 0},
        {"echo \"a;b<c>d\"", 0},
        {"echo \\\"a|b\\\"", 1},  // escaped quotes do not quote
        {"echo \\\\\"a|b\"", 0},  // an even run leaves the quote quoting
        {"a | b", 1},
        {"a > f", 1},
        {"a < f", 1},
        {"a; b", 1},
        {"a & b", 1},
        {"(a)", 1},
        {"echo $HOME", 1},
        {"echo \"$HOME\"", 1},
        {"echo `id`", 1},
        {"echo 'x'", 1},
        {"ls *.c", 1},
        {"ls ~", 1},
        {"a\nb", 1},
    };
    for (const auto &c : cases) EXPECT_EQ(Process_NeedsShell(c.line), c.needs) << c.line;
}

TEST_F(UnixClibTest, ExitEndsTheProcess) {
    // The child's exit handlers run; without a PATH the fixture's clean-up
    // cannot remove the libraries that the parent still uses.
    EXPECT_EXIT(
        {
            setenv("PATH", "/nonexistent", 1);
            call("clib:Clib_exit", {I(3)}, "void");
        },
        testing::ExitedWithCode(3), "");
}

// Sleeping blocks for the seconds asked for.
TEST_F(UnixClibTest, SleepBlocks) {
    time_t t0 = time(nullptr);
    EXPECT_TRUE(call("clib:Clib_sleep", {I(1)}, "void").ok);
    EXPECT_GE(time(nullptr) - t0, 1);
    EXPECT_TRUE(call("clib:Clib_sleep", {I(-5)}, "void").ok);
}

}  // namespace
