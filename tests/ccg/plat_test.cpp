// The platform modules through the dispatcher: Path, Env, FileSys, pref,
// options and Net, each with its defaults and bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "../idr/exec_fixture.h"
#include "ccalls.h"
#include "ccg.h"
#include "dstr.h"
#include "emi.h"
#include "osym.h"
#include "plat/Net.h"
#include "trace.h"

using namespace exectest;

namespace {

// Every entry the tests call gets one link of the module below.
const char *const k_entries[] = {
    "Path:Path_Ccall_AddName",
    "Path:Path_Ccall_Normalize",
    "Path:Path_Ccall_GetSeparator",
    "Path:Path_Ccall_GetNull",
    "Path:Path_Ccall_Create",
    "Path:Path_Ccall_GetType",
    "Path:Path_Ccall_IsDir",
    "Path:Path_Ccall_Delete",
    "Path:Path_Ccall_SaveCurrent",
    "Path:Path_Ccall_RestoreCurrent",
    "Path:Path_Ccall_Free",
    "Path:Path_Ccall_SetCaseMode",
    "Path:Path_Ccall_GetCaseMode",
    "Path:Path_Ccall_SetTime",
    "Path:Path_Ccall_GetTimeModify",
    "Path:Path_Ccall_IsSubpath",
    "Path:Path_Ccall_GetNameLast",
    "Env:Env_Ccall_Set",
    "Env:Env_Ccall_Get",
    "Env:Env_Ccall_Unset",
    "Env:Env_Ccall_Expand",
    "Env:Env_Ccall_GetOs",
    "Env:Env_Ccall_GetOsSpecific",
    "Env:Env_Ccall_PrependPath",
    "Env:Env_Ccall_PostpendPath",
    "Env:Env_Ccall_GetPathFirst",
    "Env:Env_Ccall_GetPathNext",
    "Env:Env_Ccall_SetTraditional",
    "FileSys:Fs_mksecuredir",
    "FileSys:Fs_IsDirSecure",
    "FileSys:Fs_MakeFileSecure",
    "FileSys:Fs_IsFileSecure",
    "FileSys:Fs_MakeUnsecure",
    "FileSys:Fs_IsNTFS",
    "pref:pref_Ccall_Set",
    "pref:pref_Ccall_Get",
    "pref:pref_Ccall_IsThere",
    "pref:pref_Ccall_GetType",
    "pref:pref_Ccall_SetInteger",
    "pref:pref_Ccall_GetInteger",
    "pref:pref_Ccall_SetBoolean",
    "pref:pref_Ccall_GetBoolean",
    "pref:pref_Ccall_GetOffset",
    "pref:pref_Ccall_GetOffsetName",
    "pref:pref_Ccall_GetOffsetValue",
    "pref:pref_Ccall_Write",
    "options:Get_option",
    "options:Opt_set_tty_mode",
    "options:Opt_in_tty_mode",
    "options:Dflt_get_value",
    "options:Dflt_set_value",
    "options:Dflt_save",
    "options:Dflt_load",
    "Net:Net_Ccall_GetPort",
    "Net:Net_Ccall_GetEncodedPassword",
    "Net:Net_Ccall_AddEncodedPassword",
    "idrlib:Idrlib_trace_abort",
    "idrlib:Idrlib_get_trace_length",
};

// Builds the source of a module with one CFUNC link per entry, numbered in the order of k_entries.
// SetUp numbers its index the same way, so an entry's position is also its link number:
// "Path:Path_Ccall_Normalize" is entry 1 and becomes "link l1 CFUNC Path Path_Ccall_Normalize".
std::string module_text() {
    std::ostringstream m;
    m << "module platc\nfile \"platc.ids\"\n";
    int k = 0;
    for (const char *e : k_entries) {
        std::string s = e;
        size_t c = s.find(':');
        m << "link l" << k++ << " CFUNC " << s.substr(0, c) << " " << s.substr(c + 1) << "\n";
    }
    // The function does nothing but return; the tests run the links through an instruction that
    // call() builds by hand.
    m << "function f glob+public\nline 1\n    FRET\n";
    return m.str();
}

// An argument: an integer, a text, or an unset integer cell.
struct Unset {};
using Arg = std::variant<int, std::string, Unset>;

// A table has no stored length; a row with a null name ends it and is not counted.
int count_rows(const CCALL_ROW *t) {
    int n = 0;
    while (t[n].name) n++;
    return n;
}

// A file that cannot be opened reads as empty text, so a missing file and an empty one look alike
// here.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drives the C rows the way a running script would, without a script. SetUp installs the tables
// and loads the module of links; call() then lays the arguments on the stack, builds one CCALL
// instruction and hands it to the dispatcher. The helpers num, text and run wrap call() for an
// integer, a text or no result, and also expect the call to be carried out.
struct PlatTest : ExecTest {
    int32_t objid = -1;
    // A member and not a local of call(), because xc->pc still points at it after call() has
    // returned.
    INST inst;
    // The master table in force before the test; TearDown puts it back, so the tables installed
    // here do not reach other tests.
    const CCALL_ROW *const *saved = nullptr;
    // Maps "module:function" to its position in k_entries, which is the link number as well.
    std::map<std::string, int> index;

    void SetUp() override {
        ExecTest::SetUp();
        // Has to come before ccg_install, or the table to put back would no longer be known.
        saved = ccalls_get_master_table();
        ccg_install();
        objid = omgr_getobjid(objset(), "platc");
        // The module is compiled and loaded only if the object set does not hold it already.
        if (objid == OBJID_BAD) objid = load("platc", module_text());
        context(objid);
        int k = 0;
        for (const char *e : k_entries) index[e] = k++;
    }
    void TearDown() override {
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }

    // Runs the CCALL of `entry` with the arguments in order; 1 when the call
    // was carried out. The result, if any, is on top of the stack.
    int call(const std::string &entry, std::vector<Arg> args, int mode) {
        auto it = index.find(entry);
        EXPECT_NE(it, index.end()) << entry;
        // The expectation above records a failure but does not stop the function, so this return
        // keeps the end iterator from being dereferenced below. The -1 differs from both results
        // of a real call.
        if (it == index.end()) return -1;
        while (xstk_size(xs) > 0) xstk_pop(xs, 1);
        // Pushed from first to last, so the last argument ends up on top of the stack.
        for (const Arg &a : args) {
            if (const int *i = std::get_if<int>(&a)) {
                push_int(*i);
            } else if (const std::string *s = std::get_if<std::string>(&a)) {
                // A text cell refers to its characters by pointer, so the string is first created
                // in mtx.
                DVAL c = cell(BT_STRING, INIT | ABSP, 0, mtx);
                c.ptrval = dstr_create(mtx, s->c_str(), 0);
                push(c);
            } else {
                // Without the INIT flag the cell has a type but no value, which is what the
                // dispatcher must report as unset.
                push(cell(BT_INTEGER, 0, 0));
            }
        }
        // Packs the instruction word: the opcode from bit 24, the argument count from bit 16, the
        // operand's addressing in bits 8 to 15 and the wanted result type in the low byte. Two
        // arguments, for instance, add 2 << 16, which is 0x20000.
        inst.word = ((uint32_t)OPC_CCALL << 24) | ((uint32_t)args.size() << 16) |
                    ((uint32_t)(AMT_SEGMENT << 4) << 8) | (uint32_t)mode;
        // The operand names the link segment and the link's number in it; the same index fetches
        // the LINK below.
        inst.operand = oseg_makeinx(OSID_LINK, it->second);
        xc->pc = &inst;
        LINK *l = (LINK *)omgr_getitem(objset(), objid, inst.operand);
        size_t c = entry.find(':');
        std::string m = entry.substr(0, c), f = entry.substr(c + 1);
        // The module and function names are passed while the link is still unresolved; a linked
        // one gets null for both. The two strings are locals of this function, so they last for
        // the whole call.
        return ccalls_exec(xc, l, link_is_linked(l) ? nullptr : m.c_str(),
                           link_is_linked(l) ? nullptr : f.c_str());
    }
    // Expects the call to be carried out and reads the integer on top of the stack. With an empty
    // stack it gives -999, a value no test here expects, so the caller's comparison fails too.
    int num(const std::string &entry, std::vector<Arg> args) {
        EXPECT_EQ(call(entry, std::move(args), BT_INTEGER), 1) << entry;
        return xstk_size(xs) > 0 ? dval_int_of(xstk_top(xs)) : -999;
    }
    // Copies the text out of the cell, since the next call() pops the stack before it pushes its
    // own arguments.
    std::string text(const std::string &entry, std::vector<Arg> args) {
        EXPECT_EQ(call(entry, std::move(args), BT_STRING), 1) << entry;
        return xstk_size(xs) > 0 ? std::string(dstr_dval_text(xstk_top(xs))) : "<none>";
    }
    void run(const std::string &entry, std::vector<Arg> args) {
        EXPECT_EQ(call(entry, std::move(args), BT_VOID), 1) << entry;
    }
};

TEST_F(PlatTest, TablesHoldEveryRow) {
    const std::map<std::string, int> rows = {{"options", 7}, {"FileSys", 7}, {"Path", 55}, {"Env", 15},
                                             {"Net", 3},     {"pref", 12},   {"emi", 10}};
    // The names stand in the order of ccg_master_table, and the position is what links a name to
    // its table: "options" is at 6, so table 6 must hold 7 rows. Names without an expected count
    // are passed over.
    const char *order[] = {"idrio", "idrlib", "clib", "emi",  "rfc",  "unix", "options", "FileSys",
                           "Path",  "Env",    "Net",  "pref", "prod", "res",  "dbi",     "acs"};
    for (int k = 0; k < 16; k++) {
        auto it = rows.find(order[k]);
        if (it != rows.end()) {
            EXPECT_EQ(count_rows(ccg_master_table[k]), it->second) << order[k];
        }
    }
}

TEST_F(PlatTest, PathTextsAndTrees) {
    // The backslash in the added name counts as a separator and comes out as a slash.
    EXPECT_EQ(text("Path:Path_Ccall_AddName", {dir, std::string("x\\y")}), dir + "/x/y");
    // Two things happen at once: the doubled slash shrinks to one and the backslash turns into a
    // slash.
    EXPECT_EQ(text("Path:Path_Ccall_Normalize", {std::string("/a//b\\c")}), "/a/b/c");
    EXPECT_EQ(text("Path:Path_Ccall_GetNameLast", {std::string("/a/b/c.txt")}), "c.txt");
    EXPECT_EQ(text("Path:Path_Ccall_GetSeparator", {}), "/");
    EXPECT_EQ(text("Path:Path_Ccall_GetNull", {}), "/dev/null");
    // The directory a/b is created only further down, so the answer must come from the two texts.
    EXPECT_EQ(num("Path:Path_Ccall_IsSubpath", {dir, dir + "/a/b"}), 1);

    std::string tree = dir + "/a/b/c";
    // One call makes a, b and c, the missing parents included.
    EXPECT_EQ(num("Path:Path_Ccall_Create", {tree, 0755}), 1);
    EXPECT_EQ(num("Path:Path_Ccall_IsDir", {tree}), 1);
    // The type is 2 for a directory, 1 for a file and 0 where nothing exists, as the next checks
    // show.
    EXPECT_EQ(num("Path:Path_Ccall_GetType", {tree}), 2);
    std::ofstream(tree + "/f") << "x";
    EXPECT_EQ(num("Path:Path_Ccall_GetType", {tree + "/f"}), 1);
    EXPECT_EQ(num("Path:Path_Ccall_GetType", {dir + "/none"}), 0);
    // The two times differ so that a swap would show: the last argument must come back as the
    // modification time.
    EXPECT_EQ(num("Path:Path_Ccall_SetTime", {tree + "/f", 1000000, 2000000}), 1);
    EXPECT_EQ(num("Path:Path_Ccall_GetTimeModify", {tree + "/f"}), 2000000);

    // A link inside the deleted tree is removed, never followed.
    std::string outside = dir + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/keep") << "k";
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    // The tree still holds a file and a link, so the deletion has to empty the directories before
    // it can remove them.
    EXPECT_EQ(num("Path:Path_Ccall_Delete", {dir + "/a", 0}), 1);
    EXPECT_EQ(access((dir + "/a").c_str(), F_OK), -1);
    EXPECT_EQ(slurp(outside + "/keep"), "k");
}

TEST_F(PlatTest, PathCurrentDirectoriesAndCaseMode) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    int h = num("Path:Path_Ccall_SaveCurrent", {});
    ASSERT_GE(h, 0);
    // The working directory belongs to the whole process, so a failed restore would also move the
    // tests that follow.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(num("Path:Path_Ccall_RestoreCurrent", {h}), 1);
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_STREQ(now, cwd);
    EXPECT_EQ(num("Path:Path_Ccall_Free", {h}), 1);
    // An invented or freed handle does nothing.
    EXPECT_EQ(num("Path:Path_Ccall_RestoreCurrent", {h}), 0);
    EXPECT_EQ(num("Path:Path_Ccall_Free", {12345}), 0);

    // Expects the mode a fresh process has, which holds on a repeated run only because the last
    // line of this test sets 1 again.
    EXPECT_EQ(num("Path:Path_Ccall_GetCaseMode", {}), 1);
    EXPECT_EQ(num("Path:Path_Ccall_SetCaseMode", {3}), 1);
    EXPECT_EQ(num("Path:Path_Ccall_GetCaseMode", {}), 3);
    EXPECT_EQ(text("Path:Path_Ccall_Normalize", {std::string("/Ab")}), "/Ab");  // never applied
    // A mode out of range is answered with 0 by the row itself; the call as such still succeeds.
    EXPECT_EQ(num("Path:Path_Ccall_SetCaseMode", {7}), 0);
    EXPECT_EQ(num("Path:Path_Ccall_SetCaseMode", {1}), 1);
}

// Two kinds of refusal meet here. Arguments of the wrong type, unset or wrong in number are
// stopped by the dispatcher: call() gives 0 and a message is left. Values of the right type but
// unfit reach the row, so call() gives 1 and the row answers 0 or an empty text.
TEST_F(PlatTest, PathBadInput) {
    // Wrongly typed: nothing is created.
    EXPECT_EQ(call("Path:Path_Ccall_Create", {dir + "/t1", std::string("755")}, BT_INTEGER), 0);
    // Comparing the whole list and not just the top also rules out a second message.
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TYPE});
    EXPECT_EQ(access((dir + "/t1").c_str(), F_OK), -1);
    // Unset.
    EXPECT_EQ(call("Path:Path_Ccall_Create", {dir + "/t2", Unset{}}, BT_INTEGER), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_UNSET});
    EXPECT_EQ(access((dir + "/t2").c_str(), F_OK), -1);
    // Wrong count.
    EXPECT_EQ(call("Path:Path_Ccall_Delete", {dir}, BT_INTEGER), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_COUNT});
    // The path given was the test's own directory, so a deletion that went ahead in spite of the
    // missing argument would show here.
    EXPECT_EQ(access(dir.c_str(), F_OK), 0);
    // Over-long paths are refused, never cut.
    std::string longp = dir + "/" + std::string(600, 'x');
    EXPECT_EQ(text("Path:Path_Ccall_Normalize", {longp}), "");
    EXPECT_EQ(num("Path:Path_Ccall_Create", {longp, 0755}), 0);
    EXPECT_EQ(text("Path:Path_Ccall_AddName", {dir, std::string(600, 'y')}), "");
    // The root is never deleted.
    EXPECT_EQ(num("Path:Path_Ccall_Delete", {std::string("/"), 1}), 0);
    // Drops whatever the refusals above have left, so that a later comparison of messages does not
    // see it.
    take_msgs();
}

TEST_F(PlatTest, EnvRows) {
    EXPECT_EQ(num("Env:Env_Ccall_Set", {std::string("ZEM_PLATT_A"), std::string("v1")}), 1);
    EXPECT_EQ(text("Env:Env_Ccall_Get", {std::string("ZEM_PLATT_A")}), "v1");
    // Asks the C library as well, because the row must change the real environment of the process
    // and not a copy of its own.
    EXPECT_STREQ(getenv("ZEM_PLATT_A"), "v1");
    // Three spellings of the same variable; in the second the dash ends the name, since no closing
    // mark does.
    EXPECT_EQ(text("Env:Env_Ccall_Expand", {std::string("%ZEM_PLATT_A%-$ZEM_PLATT_A-${ZEM_PLATT_A}")}),
              "v1-v1-v1");
    // Name and value come as one text here and are split at the equals sign.
    EXPECT_EQ(num("Env:Env_Ccall_SetTraditional", {std::string("ZEM_PLATT_B=w")}), 1);
    EXPECT_EQ(text("Env:Env_Ccall_Get", {std::string("ZEM_PLATT_B")}), "w");
    EXPECT_EQ(num("Env:Env_Ccall_GetOs", {}), 200);
    EXPECT_EQ(num("Env:Env_Ccall_GetOsSpecific", {}), 209);

    // List texts are built, not stored.
    EXPECT_EQ(text("Env:Env_Ccall_PrependPath", {std::string("b"), std::string("a")}), "a;b");
    EXPECT_EQ(text("Env:Env_Ccall_PostpendPath", {std::string("a;b"), std::string("c")}), "a;b;c");
    // Starts a walk that GetPathNext carries on without arguments, so the position is kept between
    // calls. The list "a;;c" yields "a", an empty element, "c" and then the end. The end is an
    // empty text as well, so a caller cannot tell it from an empty element.
    EXPECT_EQ(text("Env:Env_Ccall_GetPathFirst", {std::string("a;;c")}), "a");
    EXPECT_EQ(text("Env:Env_Ccall_GetPathNext", {}), "");
    EXPECT_EQ(text("Env:Env_Ccall_GetPathNext", {}), "c");
    EXPECT_EQ(text("Env:Env_Ccall_GetPathNext", {}), "");

    EXPECT_EQ(num("Env:Env_Ccall_Unset", {std::string("ZEM_PLATT_A")}), 1);
    // The row gives an empty text for a missing variable where getenv gives null, so both are
    // checked.
    EXPECT_EQ(text("Env:Env_Ccall_Get", {std::string("ZEM_PLATT_A")}), "");
    EXPECT_EQ(getenv("ZEM_PLATT_A"), nullptr);

    // Bad input: over-long, a name with "=", wrongly typed.
    EXPECT_EQ(num("Env:Env_Ccall_Set", {std::string("ZEM_PLATT_C"), std::string(5000, 'v')}), 0);
    // Shows that the long value was not stored in a shortened form either.
    EXPECT_EQ(getenv("ZEM_PLATT_C"), nullptr);
    EXPECT_EQ(num("Env:Env_Ccall_Set", {std::string("ZEM_PLATT_D=x"), std::string("v")}), 0);
    // If the name were passed on as it is, "ZEM_PLATT_D=x" with the value "v" could define
    // ZEM_PLATT_D as "x=v"; looking up the shorter name would reveal it.
    EXPECT_EQ(getenv("ZEM_PLATT_D"), nullptr);
    EXPECT_EQ(call("Env:Env_Ccall_Set", {std::string("ZEM_PLATT_E"), 5}, BT_INTEGER), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TYPE});
    EXPECT_EQ(getenv("ZEM_PLATT_E"), nullptr);
    // The environment outlives the test. ZEM_PLATT_A was removed above, and the later names must
    // never have been set.
    unsetenv("ZEM_PLATT_B");
    take_msgs();
}

TEST_F(PlatTest, FileSysRows) {
    std::string sd = dir + "/secure";
    EXPECT_EQ(num("FileSys:Fs_mksecuredir", {sd, 0}), 1);
    struct stat st;
    ASSERT_EQ(stat(sd.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must grant the owner everything and others
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(num("FileSys:Fs_IsDirSecure", {sd, 0}), 1);
    EXPECT_EQ(num("FileSys:Fs_IsNTFS", {dir}), 1);  // keeps owners and modes

    // An existing directory: the message on standard output, result 0.
    testing::internal::CaptureStdout();
    EXPECT_EQ(num("FileSys:Fs_mksecuredir", {sd, 0}), 0);
    // The row prints the errno value, and 17 is EEXIST on Linux. The text goes to standard output,
    // so the capture has to enclose the call.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateDirectory failed (17).\n");

    std::string f = dir + "/f";
    std::ofstream(f) << "x";
    // Set outright, because the mode of a new file depends on the process's umask.
    chmod(f.c_str(), 0644);
    // Mode 0644 lets group and others read, so the file does not count as secure until the next
    // call makes it 0600.
    EXPECT_EQ(num("FileSys:Fs_IsFileSecure", {f, 0}), 0);
    EXPECT_EQ(num("FileSys:Fs_MakeFileSecure", {f, 0}), 1);
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(num("FileSys:Fs_IsFileSecure", {f, 0}), 1);

    // A link is never followed: its target keeps its mode.
    std::string target = dir + "/target", link = dir + "/lnk";
    std::ofstream(target) << "t";
    chmod(target.c_str(), 0644);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(num("FileSys:Fs_MakeFileSecure", {link, 0}), 0);
    EXPECT_EQ(num("FileSys:Fs_MakeUnsecure", {link}), 0);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The target was set to 0644 beforehand, so a change made through the link would be visible
    // here.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Bad input.
    EXPECT_EQ(num("FileSys:Fs_IsNTFS", {dir + "/none"}), 0);
    EXPECT_EQ(call("FileSys:Fs_mksecuredir", {1, 0}, BT_INTEGER), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TYPE});
    take_msgs();
}

TEST_F(PlatTest, PrefRows) {
    const std::string s = "ZemPlatT";
    EXPECT_EQ(num("pref:pref_Ccall_Set", {s, std::string("k"), std::string("v"), 0}), 1);
    EXPECT_EQ(text("pref:pref_Ccall_Get", {s, std::string("k")}), "v");
    EXPECT_EQ(num("pref:pref_Ccall_IsThere", {s, std::string("k")}), 1);
    // The kind follows from how the entry was set: 1 for this text, 4 for the integer and 2 for
    // the boolean below.
    EXPECT_EQ(num("pref:pref_Ccall_GetType", {s, std::string("k")}), 1);
    EXPECT_EQ(num("pref:pref_Ccall_SetInteger", {s, std::string("n"), -42, 0}), 1);
    EXPECT_EQ(num("pref:pref_Ccall_GetInteger", {s, std::string("n")}), -42);
    EXPECT_EQ(num("pref:pref_Ccall_GetType", {s, std::string("n")}), 4);
    // The last argument marks the entry for saving. It is 1 here and 0 for the others, which
    // decides what Write puts in the file.
    EXPECT_EQ(num("pref:pref_Ccall_SetBoolean", {s, std::string("b"), 1, 1}), 1);
    EXPECT_EQ(text("pref:pref_Ccall_Get", {s, std::string("b")}), "TRUE");
    EXPECT_EQ(num("pref:pref_Ccall_GetBoolean", {s, std::string("b")}), 1);
    EXPECT_EQ(num("pref:pref_Ccall_GetType", {s, std::string("b")}), 2);
    // Stored as plain text, yet read as a boolean below, whatever the case of its letters.
    EXPECT_EQ(num("pref:pref_Ccall_Set", {s, std::string("t"), std::string("tRuE"), 0}), 1);
    EXPECT_EQ(num("pref:pref_Ccall_GetBoolean", {s, std::string("t")}), 1);
    // Offsets count from 0 in the order the entries were first set, so k is 0 and n is 1. Changing
    // the order of the calls above changes these results.
    EXPECT_EQ(text("pref:pref_Ccall_GetOffset", {s, 0}), "k=v");
    EXPECT_EQ(text("pref:pref_Ccall_GetOffsetName", {s, 1}), "n");
    EXPECT_EQ(text("pref:pref_Ccall_GetOffsetValue", {s, 1}), "-42");
    // Defaults of a missing entry.
    EXPECT_EQ(text("pref:pref_Ccall_Get", {s, std::string("missing")}), "");
    // A missing integer reads as 0, just like a stored 0; IsThere tells the two apart.
    EXPECT_EQ(num("pref:pref_Ccall_GetInteger", {s, std::string("missing")}), 0);
    EXPECT_EQ(num("pref:pref_Ccall_IsThere", {s, std::string("missing")}), 0);
    EXPECT_EQ(text("pref:pref_Ccall_GetOffset", {s, 99}), "");
    EXPECT_EQ(text("pref:pref_Ccall_GetOffset", {s, -1}), "");

    // Only the entries marked for saving are written.
    std::string file = dir + "/p.ini";
    EXPECT_EQ(num("pref:pref_Ccall_Write", {file}), 1);
    std::string out = slurp(file);
    // The line of b follows the header directly, although k and n were set before it, because
    // neither is marked for saving.
    EXPECT_NE(out.find("[ZemPlatT]\nb = TRUE\n"), std::string::npos) << out;
    // The file puts blanks around the equals sign, unlike GetOffset, so the search must use that
    // form to mean anything.
    EXPECT_EQ(out.find("k = v"), std::string::npos) << out;

    // Bad input: an over-long key, a wrongly typed save mode.
    EXPECT_EQ(num("pref:pref_Ccall_Set", {s, std::string(2000, 'k'), std::string("v"), 0}), 0);
    EXPECT_EQ(
        call("pref:pref_Ccall_Set", {s, std::string("z"), std::string("v"), std::string("1")}, BT_INTEGER),
        0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TYPE});
    // The type is checked before the row runs, so nothing of the refused call is stored.
    EXPECT_EQ(num("pref:pref_Ccall_IsThere", {s, std::string("z")}), 0);
    take_msgs();
}

TEST_F(PlatTest, OptionsRows) {
    EXPECT_EQ(num("options:Dflt_load", {std::string("/etc/passwd")}), 0);
    EXPECT_EQ(num("options:Dflt_load", {std::string("")}), 0);
    // A missing key: the empty text; the flag argument is the script's own.
    EXPECT_EQ(call("options:Dflt_get_value", {std::string("zem_platt_none"), std::string("")}, BT_STRING), 1);
    EXPECT_STREQ(dstr_dval_text(xstk_top(xs)), "");
    // A value set here is seen through Get_option, through Dflt_get_value and as an entry of the
    // preference section "Options": the three share one store.
    EXPECT_EQ(num("options:Dflt_set_value", {std::string("zem_platt_k"), std::string("val")}), 1);
    EXPECT_EQ(text("options:Get_option", {std::string("zem_platt_k")}), "val");
    // The second argument does not show in the result, which is the stored value.
    EXPECT_EQ(text("options:Dflt_get_value", {std::string("zem_platt_k"), std::string("x")}), "val");
    EXPECT_EQ(num("pref:pref_Ccall_IsThere", {std::string("Options"), std::string("zem_platt_k")}), 1);
    EXPECT_EQ(text("options:Get_option", {std::string("zem_platt_none")}), "");

    // The mode is shared by the process, so the old one is noted here and put back after the
    // check.
    int was = num("options:Opt_in_tty_mode", {});
    run("options:Opt_set_tty_mode", {1});
    EXPECT_EQ(num("options:Opt_in_tty_mode", {}), 1);
    run("options:Opt_set_tty_mode", {was});

    std::string file = dir + "/o.ini";
    EXPECT_EQ(num("options:Dflt_save", {file}), 1);
    // Searched for and not compared as a whole, since other options may be in the file as well.
    EXPECT_NE(slurp(file).find("zem_platt_k = val\n"), std::string::npos);
    EXPECT_EQ(num("options:Dflt_save", {dir + "/no/such/dir/o.ini"}), 0);
    EXPECT_EQ(call("options:Dflt_set_value", {std::string("zem_platt_j"), 3}, BT_INTEGER), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TYPE});
    take_msgs();
}

TEST_F(PlatTest, NetRows) {
    EXPECT_EQ(num("Net:Net_Ccall_GetPort", {std::string("exec"), std::string("tcp")}), 512);
    EXPECT_EQ(num("Net:Net_Ccall_GetPort", {std::string("shell"), std::string("tcp")}), 514);
    // An unknown service gives 0, which is no usable port, and may leave a message that is dropped
    // next.
    EXPECT_EQ(num("Net:Net_Ccall_GetPort", {std::string("nosuch"), std::string("tcp")}), 0);
    take_msgs();
    // Stored passwords are never read back, and none is stored without its host.
    ASSERT_EQ(Net_AddEncodedPassword("localhost", "c2VjcmV0"), 1);
    EXPECT_EQ(text("Net:Net_Ccall_GetEncodedPassword", {0}), "");
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_PASSWORD_HIDDEN});
    EXPECT_EQ(num("Net:Net_Ccall_AddEncodedPassword", {std::string("b3RoZXI=")}), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_PASSWORD_NO_HOST});
    // The first password has index 0, so null at 1 shows that the refused one was not added.
    EXPECT_EQ(Net_GetEncodedPassword(1), nullptr);
    // The stored passwords are shared by the process and would still be there for a later test.
    Net_ClearPasswords();
    EXPECT_EQ(call("Net:Net_Ccall_GetPort", {512, std::string("tcp")}, BT_INTEGER), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TYPE});
}

// The abort request fails the very call that made it, and only that one.
TEST_F(PlatTest, AbortRequestFailsOnlyItsOwnCall) {
    EXPECT_EQ(call("idrlib:Idrlib_trace_abort", {}, BT_VOID), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ABORT});
    // The request flag must be down again once it has failed its call; if it stayed up, the next
    // call would fail as well, which the following lines check.
    EXPECT_EQ(ccalls_abort_requested, 0);
    EXPECT_EQ(num("idrlib:Idrlib_get_trace_length", {}), exec_get_trace_length());
    EXPECT_EQ(take_msgs(), std::vector<int>{});
}

}  // namespace
