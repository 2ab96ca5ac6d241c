// Attribute-method scripts: compile through the installation's compiler, run,
// export and reload blobs, reload checks, refusals, and the compiler's words.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "amac.h"
#include "ccalls.h"
#include "ccg.h"
#include "exec_fixture.h"
#include "mfil.h"
#include "plat/Env.h"
#include "tinst.h"

using namespace exectest;

namespace {

// A method module: __INIT__ sets g to 7; get returns g, put sets it, twice
// doubles its argument.
const char *kMethod = R"(module meth
file "meth.ids"
tspec int_t name=integer builtin
var g_cell integer
data g glob+public tspec=int_t loc=g_cell

function __INIT__ glob+public
line 1
    PUSH #7
    PASSIGN @g_cell
    FRET

function get glob+public tspec=int_t
line 2
    FRET @g_cell

function put glob+public
param v frml+val tspec=int_t
line 3
    PUSH frm-1
    PASSIGN @g_cell
    FRET

function twice glob+public tspec=int_t
param n frml+val tspec=int_t
line 4
    PUSH frm-1
    ADD frm-1
    FRET stk0
)";

// The script library's include directories: one text split at '#'.
std::string eisacs_source(const std::string &joined) {
    // The text is placed between quotes in assembler source, so quotes and backslashes get a
    // backslash in front. Without it a directory name containing a quote would end the constant
    // early.
    std::string esc;
    for (char c : joined) {
        if (c == '"' || c == '\\') esc += '\\';
        esc += c;
    }
    // The function pushes the separator and calls the string split method on the joined text, so
    // its result is the list of directories. The method number is taken from METH::string_split
    // and not written out, so the source follows the table.
    return "module eisacs\nfile \"eisacs.ids\"\nconst dirs string \"" + esc +
           "\"\nconst sep string \"#\"\n"
           "function Eacs_incl_path_args glob+public\nline 1\n    PUSH @sep\n    STRING/" +
           std::to_string(METH::string_split) + " @dirs\n    FRET stk0\n";
}

std::string read_all(const std::string &path) {
    // A file that cannot be opened gives an empty string, so a missing file shows up in the
    // caller's comparison. Binary mode keeps blob bytes unchanged.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A final newline does not produce an extra empty line: two lines that both end in a newline give
// two entries.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

int entries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened counts as -1, so a test expecting 0 fails when the
    // directory itself is missing and not just when files are left in it.
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) n++;
    closedir(d);
    return n;
}

struct Amac : ExecTest {
    std::string tmp, home;
    // Stays OBJID_BAD unless load_eisacs has run, which tells TearDown whether there is a module
    // to remove.
    int32_t eisacs = OBJID_BAD;

    void SetUp() override {
        ExecTest::SetUp();
        tmp = dir + "/tmp";
        home = dir + "/in st";  // an installation path with a blank
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/include").c_str(), 0700), 0);
        std::string real = std::string(ZEM_BIN_DIR) + "/zem_idr";
        // The compiler is reached through a link in the test's own installation, so a test can
        // remove or replace it without touching the built program.
        ASSERT_EQ(symlink(real.c_str(), (home + "/bin/zem_idr").c_str()), 0);
        Env_Set("TMP", tmp.c_str());
        Env_Set("ZEM_HOME", home.c_str());
        // Set for each test, because the time limit outlives the test that changes it.
        amac_set_compile_timeout(AMAC_COMPILE_TIMEOUT);
    }
    // The object set is shared by the tests of this process, so the script library has to be taken
    // out again. Left in place, it would add include directories to later compiles. Its links are
    // flushed as well, since they would still name the deleted module.
    void TearDown() override {
        if (eisacs != OBJID_BAD) {
            omgr_delmod(objset(), eisacs);
            interp_flush_links("eisacs");
        }
        Env_Unset("TMP");
        Env_Unset("ZEM_HOME");
        ExecTest::TearDown();
    }
    // Replaces bin/zem_idr by a script.
    void fake_compiler(const std::string &body) {
        std::string p = home + "/bin/zem_idr";
        // The name is normally a link to the real assembler. Opening it for writing would follow
        // the link and overwrite that program, so the link is removed first.
        unlink(p.c_str());
        // The stream is a temporary that closes at the end of this statement. The script is
        // therefore complete, and no longer open for writing, when it is run.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0700);
    }
    // A compiler that records its words, the modes of the source file and of its
    // directory, then runs the real assembler.
    void recording_compiler() {
        // Writes one word per line, so a word with blanks stays visible as one word. The empty
        // loop leaves the last argument, the source file, in last. The modes file gets the mode of
        // the source first and that of its directory second. The final exec hands the unchanged
        // arguments to the assembler, whose exit status becomes the script's.
        fake_compiler("rec='" + dir +
                      "/args'\nprintf '%s\\n' \"$0\" > \"$rec\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" "
                      ">> \"$rec\"; done\n"
                      "for last in \"$@\"; do :; done\n"
                      "stat -c %a \"$last\" > '" +
                      dir +
                      "/modes'\n"
                      "stat -c %a \"$(dirname \"$last\")\" >> '" +
                      dir +
                      "/modes'\n"
                      "exec '" +
                      std::string(ZEM_BIN_DIR) + "/zem_idr' \"$@\"\n");
    }
    void load_eisacs(const std::string &joined) {
        std::string src = dir + "/eisacs.ids", out = dir + "/eisacs.ido";
        std::ofstream(src) << eisacs_source(joined);
        // Runs the built assembler directly and not through the installation, so a recording
        // compiler does not record this run.
        std::string cmd = std::string(ZEM_BIN_DIR) + "/zem_idr -o '" + out + "' '" + src + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(omgr_addlib(objset(), out.c_str()), 1);
        eisacs = omgr_getobjid(objset(), "eisacs");
    }
    // Runs an integer function of a method module: its result, or INT32_MIN.
    int32_t call(int32_t objid, const char *fname, int arg = INT32_MIN) {
        // INT32_MIN as arg means no argument, so that value itself cannot be passed. As a result
        // it means that the run failed, and INT32_MIN + 1 means that the function ran but gave no
        // integer, as put does.
        idrargs *a = interp_new_args(mtx);
        if (arg != INT32_MIN) interp_add_int(a, arg, BT_INTEGER);
        DVAL r;
        // Cleared so that a function without a result is not mistaken for one that returned an
        // integer left over on the stack.
        r.tword = 0;
        int ok = amac_run(mtx, objid, fname, a, &r);
        interp_free_args(a);
        if (!ok) return INT32_MIN;
        return dval_bt_of(&r) == BT_INTEGER ? dval_int_of(&r) : INT32_MIN + 1;
    }
    std::string blob_of(int32_t objid) {
        const unsigned char *b = amac_get_object(objid);
        // The blob begins with a big-endian length that does not count itself, so the whole is 4 +
        // n bytes. Bytes 00 00 01 F4 mean 500, and 504 are copied. The module must be loaded, as
        // the pointer is read at once.
        uint32_t n = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
        return std::string((const char *)b, 4 + (size_t)n);
    }
};

TEST_F(Amac, CompileRunExportAndLoadInAFreshProcess) {
    int32_t objid = amac_compile(mtx, kMethod, 101);
    ASSERT_GE(objid, 0) << ::testing::PrintToString(take_msgs());
    // The source calls its module meth, but the set knows it by the attribute number. That is what
    // lets the same blob be loaded below as attribute 102 next to this one.
    EXPECT_STREQ(omgr_modname(objset(), objid), "attr:101");
    EXPECT_EQ(std::string(omgr_libname(objset(), objid)), std::string(mfil_memfile_prefix()) + ":attr:101");
    EXPECT_EQ(entries(tmp), 0);  // the compile's files and directory are gone
    EXPECT_EQ(call(objid, "twice", 21), 42);
    EXPECT_EQ(call(objid, "get"), 7);

    std::string blob = blob_of(objid);
    // Four bytes of length and eight of signature come before the rest of the image, and the
    // signature is compared next.
    ASSERT_GT(blob.size(), 12u);
    EXPECT_EQ(blob.compare(4, 8, "!<oimg>\n"), 0);

    // The blob as another attribute in this process.
    int32_t other = amac_load_blob(mtx, blob.data(), blob.size(), 102);
    ASSERT_GE(other, 0);
    EXPECT_EQ(call(other, "twice", 4), 8);
    EXPECT_EQ(blob_of(other), blob);

    // And in a fresh process.
    std::string path = dir + "/blob";
    std::ofstream(path, std::ios::binary) << blob;
    // This test program again, running only the child test.
    char self[4096];
    // readlink does not terminate its result, so one byte is kept back for the zero stored two
    // lines below.
    ssize_t n = readlink(("/proc/" + std::to_string(getpid()) + "/exe").c_str(), self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The blob's path travels in the environment and the filter selects the one child test. Output
    // of both kinds goes to a file, so it can be searched and shown on failure.
    std::string cmd = "AMAC_BLOB='" + path + "' '" + std::string(self) +
                      "' --gtest_filter=AmacChild.RunBlob > '" + dir + "/child' 2>&1";
    int st = system(cmd.c_str());
    std::string out = read_all(dir + "/child");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    // The exit status is not enough: a skipped child test also exits with 0. The printed line
    // proves that the blob really ran.
    EXPECT_NE(out.find("child twice(5)=10 get=7"), std::string::npos) << out;
}

// Run by the test above in a process of its own.
TEST(AmacChild, RunBlob) {
    // In an ordinary run of the whole program the variable is not set and the test skips itself.
    const char *path = getenv("AMAC_BLOB");
    if (!path) GTEST_SKIP() << "run by CompileRunExportAndLoadInAFreshProcess";
    objset();
    std::string blob = read_all(path);
    MTXID m = MTX_OPEN();
    int32_t objid = amac_load_blob(m, blob.data(), blob.size(), 7);
    ASSERT_GE(objid, 0);
    DVAL r1, r2;
    // Both type words are cleared before the runs, as in Amac::call.
    r1.tword = r2.tword = 0;
    idrargs *a = interp_new_args(m);
    interp_add_int(a, 5, BT_INTEGER);
    ASSERT_TRUE(amac_run(m, objid, "twice", a, &r1));
    ASSERT_TRUE(amac_run(m, objid, "get", nullptr, &r2));
    // The parent test searches for this exact text, so the two have to be changed together.
    printf("child twice(5)=%d get=%d\n", dval_int_of(&r1), dval_int_of(&r2));
    interp_free_args(a);
    mtx_close(m);
}

TEST_F(Amac, ReloadWhenTheStoredObjectIsNewer) {
    int32_t objid = amac_compile(mtx, kMethod, 12);
    ASSERT_GE(objid, 0);
    std::string blob = blob_of(objid);
    time_t loaded = omgr_loadtime(objset(), objid);
    // Gives the loaded module a state that a fresh one does not have. From here on 99 means the
    // same instance is still there, and 7 means that __INIT__ has run again.
    ASSERT_EQ(call(objid, "put", 99), INT32_MIN + 1);  // void result
    ASSERT_EQ(call(objid, "get"), 99);

    // Not newer: the module stays, nothing printed.
    testing::internal::CaptureStderr();
    // An equal time does not count as newer. Reloading starts at one second past the load time.
    EXPECT_EQ(amac_check_reload(12, nullptr, loaded), objid);
    EXPECT_EQ(amac_check_reload(12, nullptr, loaded - 100), objid);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(call(objid, "get"), 99);

    // Newer: two warning lines, module, links and memory file gone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(amac_check_reload(12, nullptr, loaded + 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Reloading module attr:12 !!!\nIt may cause unpredictable Idral errors.\n");
    EXPECT_EQ(omgr_getobjid(objset(), "attr:12"), OBJID_BAD);
    EXPECT_EQ(mfil_open((std::string(mfil_memfile_prefix()) + ":attr:12").c_str(), "r"), nullptr);
    take_msgs();

    // Loaded again from the blob: __INIT__ runs again.
    int32_t again = amac_load_blob(mtx, blob.data(), blob.size(), 12);
    ASSERT_GE(again, 0);
    // The deleted module's slot is not used again, so the old objid stays invalid instead of
    // reaching the new module.
    EXPECT_NE(again, objid);
    EXPECT_EQ(call(again, "get"), 7);
    // An attribute that is not loaded also answers -1. The caller loads the blob on -1, whether
    // the module was just removed or never there.
    EXPECT_EQ(amac_check_reload(99999, nullptr, 0), -1);  // not loaded
}

TEST_F(Amac, RecompileReplacesALoadedModule) {
    int32_t a = amac_compile(mtx, kMethod, 103);
    ASSERT_GE(a, 0);
    ASSERT_EQ(call(a, "put", 5), INT32_MIN + 1);
    // A failed compile leaves the loaded module as it was.
    testing::internal::CaptureStderr();
    // The source fails in the compiler, before the loaded module is touched: its objid and its
    // stored 5 both survive.
    EXPECT_EQ(amac_compile(mtx, "module broken\n    NOSUCHOP #1\n", 103), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(omgr_getobjid(objset(), "attr:103"), a);
    EXPECT_EQ(call(a, "get"), 5);
    int32_t b = amac_compile(mtx, kMethod, 103);
    ASSERT_GE(b, 0);
    // Success replaces the module under the same name but in a new slot, so callers have to take
    // the returned objid and drop the one they held.
    EXPECT_NE(a, b);
    EXPECT_EQ(omgr_getobjid(objset(), "attr:103"), b);
    EXPECT_EQ(call(b, "get"), 7);
}

TEST_F(Amac, ReloadIsRefusedWhileAFunctionRuns) {
    int32_t objid = amac_compile(mtx, kMethod, 104);
    ASSERT_GE(objid, 0);
    std::string blob = blob_of(objid);
    time_t loaded = omgr_loadtime(objset(), objid);
    // A running function holds its module's code segment.
    ASSERT_NE(omgr_lockseg(objset(), objid, OSID_INST), nullptr);
    // Emptied first, because the comparisons below are with the exact list of messages, in order,
    // and not just a search for one of them.
    take_msgs();
    EXPECT_EQ(amac_compile(mtx, kMethod, 104), -1);
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_XO_AMETH_IN_USE, EMI_OMGR_MODULE_IN_USE}));
    EXPECT_EQ(amac_load_blob(mtx, blob.data(), blob.size(), 104), -1);
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_XO_AMETH_IN_USE, EMI_OMGR_MODULE_IN_USE}));
    testing::internal::CaptureStderr();
    // The answer is -1 here and also after a successful removal. What tells a refusal apart is the
    // pair of messages, the missing warning text, and the module still being in the set.
    EXPECT_EQ(amac_check_reload(104, nullptr, loaded + 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_XO_AMETH_IN_USE, EMI_OMGR_MODULE_IN_USE}));
    EXPECT_EQ(omgr_getobjid(objset(), "attr:104"), objid);
    EXPECT_EQ(blob_of(objid), blob);
    omgr_unlockseg(objset(), objid, OSID_INST);
    // With the lock gone the module still runs, and the same reload request now goes through.
    EXPECT_EQ(call(objid, "twice", 3), 6);
    EXPECT_EQ(amac_check_reload(104, nullptr, loaded + 1), -1);
}

TEST_F(Amac, FailingCompileGivesItsMessageAndLeavesNoFiles) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(amac_compile(mtx, "module broken\n    NOSUCHOP #1\n", 105), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(".ids:2: "), std::string::npos) << err;  // the compiler's own line
    EXPECT_GE(err.size(), strlen("Idral compile failed!!\n"));
    // Just the end is compared, because the compiler's lines come first and contain the name of a
    // temporary file.
    EXPECT_EQ(err.substr(err.size() - strlen("Idral compile failed!!\n")), "Idral compile failed!!\n");
    EXPECT_EQ(entries(tmp), 0);
    EXPECT_EQ(omgr_getobjid(objset(), "attr:105"), OBJID_BAD);
}

TEST_F(Amac, CompilerOutputMustBeAnObjectImage) {
    // Exit status 0 but the output is no wrapped image (here: an archive).
    fake_compiler("while [ \"$1\" != -o ]; do shift; done\nprintf '!<arch>\\nxxxxxxxx' > \"$2\"\n");
    EXPECT_EQ(amac_compile(mtx, kMethod, 106), -1);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_AMETH_NOT_ONE_IMAGE});
    EXPECT_EQ(entries(tmp), 0);
    // No output at all.
    fake_compiler("exit 0\n");
    EXPECT_EQ(amac_compile(mtx, kMethod, 106), -1);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_COMPILE_READ});
    EXPECT_EQ(entries(tmp), 0);
}

TEST_F(Amac, MissingCompiler) {
    // Removes the link, so starting the compiler fails with the system's own error text. The path
    // in the message contains the blank of the installation directory, which shows that it was not
    // split there.
    unlink((home + "/bin/zem_idr").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(amac_compile(mtx, kMethod, 112), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Idrlib_exec_system: Cannot execute command '" + home +
                                                          "/bin/zem_idr': No such file or directory\n"
                                                          "Idral compile failed!!\n");
    EXPECT_EQ(entries(tmp), 0);
}

TEST_F(Amac, CompilerIsStoppedAtTheTimeLimit) {
    fake_compiler("sleep 30\n");
    // One second against a script that sleeps for 30. The message tells this stop from an ordinary
    // compile failure, since both print the same line and answer -1.
    amac_set_compile_timeout(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(amac_compile(mtx, kMethod, 107), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Idral compile failed!!\n");
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_COMPILER_STOPPED});
    EXPECT_EQ(entries(tmp), 0);
}

TEST_F(Amac, CompilerWordsWithIncludeDirectories) {
    recording_compiler();
    // The names contain a blank, quotes, a backslash at the end, and a backslash followed by a
    // quote. Each must reach the compiler as one unchanged word, whatever quoting the command line
    // needs on the way.
    std::string d1 = "/opt/my incl", d2 = "/q/\"x\" y\\", d3 = "plain\\\"";
    load_eisacs(d1 + "#" + d2 + "#" + d3);
    int32_t objid = amac_compile(mtx, kMethod, 108);
    ASSERT_GE(objid, 0) << ::testing::PrintToString(take_msgs());
    std::vector<std::string> w = lines_of(read_all(dir + "/args"));
    // The program, -a, three script directories, two words for the installation's include
    // directory, two for the output and one for the source: 1 + 1 + 3 + 2 + 2 + 1 = 10.
    ASSERT_EQ(w.size(), 10u) << ::testing::PrintToString(w);
    EXPECT_EQ(w[0], home + "/bin/zem_idr");
    EXPECT_EQ(w[1], "-a");
    // Script directories are joined to their -I and come before the installation's directory,
    // which follows its -I as a word of its own.
    EXPECT_EQ(w[2], "-I" + d1);
    EXPECT_EQ(w[3], "-I" + d2);
    EXPECT_EQ(w[4], "-I" + d3);
    EXPECT_EQ(w[5], "-I");
    EXPECT_EQ(w[6], home + "/include");
    EXPECT_EQ(w[7], "-o");
    // Fatal, because the lines below subtract 4 from the length and a shorter word would make that
    // wrap around.
    ASSERT_GT(w[8].size(), 4u);
    EXPECT_EQ(w[8].substr(w[8].size() - 4), ".ido");
    // Source and output share one name and differ in the ending, and both lie below the directory
    // given by TMP.
    EXPECT_EQ(w[9], w[8].substr(0, w[8].size() - 4) + ".ids");
    EXPECT_EQ(w[9].compare(0, tmp.size() + 1, tmp + "/"), 0);
    // Private directory 0700, source file 0600.
    EXPECT_EQ(lines_of(read_all(dir + "/modes")), (std::vector<std::string>{"600", "700"}));
    EXPECT_EQ(call(objid, "twice", 2), 4);
}

TEST_F(Amac, CompilerWordsWithoutIncludeDirectories) {
    recording_compiler();
    // A library left over from another test would change the words, so its absence is made a
    // condition before compiling.
    ASSERT_EQ(omgr_getobjid(objset(), "eisacs"), OBJID_BAD);
    ASSERT_GE(amac_compile(mtx, kMethod, 109), 0);
    std::vector<std::string> w = lines_of(read_all(dir + "/args"));
    // The ten words of the test above less its three script directories.
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(w[1], "-a");
    EXPECT_EQ(w[2], "-I");
    EXPECT_EQ(w[3], home + "/include");
    EXPECT_TRUE(emi_empty(0));  // the failed library call leaves no message
}

TEST_F(Amac, BlobLengthWord) {
    ASSERT_GE(amac_compile(mtx, kMethod, 110), 0);
    std::string blob = blob_of(omgr_getobjid(objset(), "attr:110"));
    // Works on a copy and overwrites the first four bytes, so blob stays good for the next case.
    auto with_len = [](std::string b, uint32_t n) {
        b[0] = (char)(n >> 24);
        b[1] = (char)(n >> 16);
        b[2] = (char)(n >> 8);
        b[3] = (char)n;
        return b;
    };
    uint32_t n = (uint32_t)blob.size() - 4;
    // The length word must match the bytes that follow exactly: one more, one less, or an extra
    // byte at the end is refused. With 0xFFFFFFFF, adding the 4 bytes of the word itself would
    // overflow 32 bits. Three bytes or none cannot hold the word at all. The last case has a
    // correct length, 12 - 4 = 8, and so gets as far as the signature check.
    struct Case {
        std::string bytes;
        int msg;
    } cases[] = {
        {with_len(blob, n + 1), EMI_XO_AMETH_SIZE},
        {with_len(blob, n - 1), EMI_XO_AMETH_SIZE},
        {with_len(blob, 0xFFFFFFFFu), EMI_XO_AMETH_SIZE},
        {blob + "x", EMI_XO_AMETH_SIZE},
        {blob.substr(0, 3), EMI_XO_AMETH_SIZE},
        {std::string(), EMI_XO_AMETH_SIZE},
        {with_len(std::string(12, 'z'), 8), EMI_XO_AMETH_NOT_ONE_IMAGE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(amac_load_blob(mtx, c.bytes.data(), c.bytes.size(), 111), -1);
        EXPECT_EQ(take_msgs(), std::vector<int>{c.msg});
        // A refused blob must leave no module behind, or the next case would start with attribute
        // 111 already loaded.
        EXPECT_EQ(omgr_getobjid(objset(), "attr:111"), OBJID_BAD);
    }
    EXPECT_EQ(amac_load_blob(mtx, nullptr, 0, 111), -1);
    take_msgs();

    // A length field of 1000 loads exactly the 1000 bytes that follow.
    ASSERT_LT(n, 1000u);
    std::string padded = with_len(blob, 1000) + std::string(1000 - n, '\0');
    int32_t objid = amac_load_blob(mtx, padded.data(), padded.size(), 111);
    ASSERT_GE(objid, 0) << ::testing::PrintToString(take_msgs());
    // The zeros after the image are accepted and kept: the export gives back all 1004 bytes, not
    // just the part the image uses.
    EXPECT_EQ(blob_of(objid), padded);
    EXPECT_EQ(call(objid, "twice", 50), 100);
}

TEST_F(Amac, ExecSystemHide) {
    // The result is in the form that wait gives, with the exit code in the second byte: 3 x 256 =
    // 768. A program that cannot be started gives -1 instead.
    EXPECT_EQ(Idrlib_exec_system_hide("sh -c \"exit 3\""), 768);
    EXPECT_EQ(Idrlib_exec_system_hide("true"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Idrlib_exec_system_hide("/nonexistent/prog 'a'"), -1);
    // The word cmd gets no special treatment. It is looked up as a program like any other, and the
    // message repeats the whole command as given.
    EXPECT_EQ(Idrlib_exec_system_hide("cmd /c echo"), -1);
    std::vector<std::string> err = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(err.size(), 2u);
    // A result of 0 from rfind with start 0 means that the line begins with this text. The
    // system's error text after the colon is left out of the comparison.
    EXPECT_EQ(err[0].rfind("Idrlib_exec_system: Cannot execute command '/nonexistent/prog 'a'': ", 0), 0u)
        << err[0];
    EXPECT_EQ(err[1].rfind("Idrlib_exec_system: Cannot execute command 'cmd /c echo': ", 0), 0u) << err[1];
    // Words with blanks stay whole: no shell sees them.
    std::string f = dir + "/a b";
    EXPECT_EQ(Idrlib_exec_system_hide(("touch \"" + f + "\"").c_str()), 0);
    EXPECT_EQ(access(f.c_str(), F_OK), 0);
}

// The script entry idrlib:Idrlib_exec_system_hide runs the same worker.
TEST_F(Amac, ExecSystemHideRow) {
    // ccg_install changes the table for the whole process, so the previous one is kept and put
    // back at the end.
    const CCALL_ROW *const *saved = ccalls_get_master_table();
    ccg_install();
    ccall_handler h = ccalls_lookup("idrlib:Idrlib_exec_system_hide");
    ASSERT_NE(h, nullptr);
    ccall_result res = {nullptr, 0, 0, MTXID_BAD};
    // The arrays have the full size for a call, but the count of 1 passed to the handler covers
    // just the first entry.
    int types[CCALLS_MAX_ARGS] = {CCT_STRING};
    intptr_t vals[CCALLS_MAX_ARGS] = {(intptr_t) "sh -c \"exit 2\""};
    // The handler's own 1 says that the call was carried out. The command's status comes back in
    // res, again with the exit code in the second byte: 2 x 256 = 512.
    EXPECT_EQ(h(&res, 1, types, vals), 1);
    EXPECT_EQ(res.type, CCT_INT);
    EXPECT_EQ((int)res.value, 512);
    ccalls_set_master_table(saved);
}

TEST(AmacType, CheckTypeAlwaysPasses) {
    EXPECT_EQ(amac_check_type(), 1);
}

}  // namespace
