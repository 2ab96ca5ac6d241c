// Module tables and generated handlers: the master table, the handler
// contract over every row, and the emi, clib, unix, idrio and idrlib entries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "../idr/exec_fixture.h"
#include "support/ccall_call.h"
#include "ccalls.h"
#include "ccg.h"
#include "dtparse.h"
#include "dstr.h"
#include "emi.h"
#include "trace.h"

using namespace exectest;
using ccgtest::Call;

namespace {

// Counts up to the row whose name is null; that closing row is not part of the result.
int count_rows(const CCALL_ROW *t) {
    int n = 0;
    while (t[n].name) n++;
    return n;
}

// Installs the generated tables for each test and puts the earlier master table back afterwards.
// The abort flag is process-wide, so it is cleared on both sides and one test's abort cannot show
// up in the next.
struct CcgTest : ExecTest {
    const CCALL_ROW *const *saved = nullptr;
    void SetUp() override {
        ExecTest::SetUp();
        // Must be read before ccg_install, or TearDown would put the generated tables back instead
        // of the earlier ones.
        saved = ccalls_get_master_table();
        ccg_install();
        exec_set_log_stream_hook(nullptr);
        ccalls_abort_requested = 0;
    }
    void TearDown() override {
        ccalls_abort_requested = 0;
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }
};

TEST_F(CcgTest, MasterTableOrderAndUniqueNames) {
    const char *order[] = {"idrio", "idrlib", "clib", "emi",  "rfc",  "unix", "options", "FileSys",
                           "Path",  "Env",    "Net",  "pref", "prod", "res",  "dbi",     "acs"};
    int k = 0;
    std::set<std::string> names;
    for (; ccg_master_table[k]; k++) {
        // Stops the test before order[k] could be read past its sixteen names.
        ASSERT_LT(k, 16);
        for (const CCALL_ROW *r = ccg_master_table[k]; r->name; r++) {
            std::string n = r->name;
            // The part before the colon must match the table's place: "emi:Emi_push" gives "emi",
            // which belongs at index 3. A name without a colon is compared whole and fails.
            EXPECT_EQ(n.substr(0, n.find(':')), order[k]) << n;
            // The set spans all tables, so a name repeated in a different table fails too.
            EXPECT_TRUE(names.insert(n).second) << "twice: " << n;
        }
    }
    EXPECT_EQ(k, 16);
    EXPECT_EQ(count_rows(CCG_emi), 10);
}

// Every handler names its entry first and refuses another argument count
// before anything runs.
TEST_F(CcgTest, EveryHandlerChecksItsArgumentCount) {
    for (int k = 0; ccg_master_table[k]; k++) {
        for (const CCALL_ROW *r = ccg_master_table[k]; r->name; r++) {
            // The name starts as null, so finding it set afterwards proves that the handler wrote
            // it even though it refused the call.
            ccall_result res = {nullptr, 0, 0, MTXID_BAD};
            int types[CCALLS_MAX_ARGS] = {};
            intptr_t vals[CCALLS_MAX_ARGS] = {};
            // Ten arguments stands for a wrong count everywhere, so an entry that really takes ten
            // would need another number here.
            EXPECT_EQ(r->handler(&res, 10, types, vals), 0) << r->name;
            std::string entry = strchr(r->name, ':') + 1;
            ASSERT_NE(res.name, nullptr);
            EXPECT_EQ(entry, res.name);
            ASSERT_EQ(emi_top(0), EMI_CCALL_ARG_COUNT) << r->name;
            EXPECT_EQ(std::string(emi_gettop(0)), "argument count mismatch in CCALL: " + entry);
            EXPECT_EQ(res.type, 0);
            // Empties the message stack, so emi_top(0) in the next round sees that handler's own
            // message and not this one.
            take_msgs();
        }
    }
}

TEST_F(CcgTest, TypeMismatchStopsBeforeTheWorker) {
    // The file argument given as an integer: nothing is pushed.
    Call c;
    // The types are right except for the second argument, so the refusal can only come from the
    // type check and not from the count.
    c.i(2).i(7).i(1).i(0).i(3900).s("a").s("b").s("c");
    EXPECT_EQ(c.run("emi:Emi_push"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TYPE});
    EXPECT_STREQ(c.res.name, "Emi_push");
    // "any" takes only value cells.
    Call d;
    d.i(5).i(Idrio_stdout());
    EXPECT_EQ(d.run("idrio:Idrio_dump_data"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TYPE});
    // A known entry under another module is unknown.
    EXPECT_EQ(ccalls_lookup("idrio:Idrlib_trace_abort"), nullptr);
}

TEST_F(CcgTest, EmiEntries) {
    Call push;
    // The calls below read these values back: the first argument as severity 2, the fifth as
    // number 3900, and "Fn" as the filler in the message text.
    push.i(2).s("f.ids").i(3).i(0).i(3900).s("Fn").s("").s("");
    ASSERT_EQ(push.run("emi:Emi_push"), 1);
    EXPECT_EQ(push.res.type, 0);
    Call top;
    ASSERT_EQ(top.i(0).run("emi:Emi_top"), 1);
    EXPECT_EQ(top.res.type, CCT_INT);
    EXPECT_EQ(top.res.value, 3900);
    Call sev;
    ASSERT_EQ(sev.i(0).run("emi:Emi_topsev"), 1);
    EXPECT_EQ(sev.res.value, 2);
    Call gt;
    ASSERT_EQ(gt.i(0).run("emi:Emi_gettop"), 1);
    EXPECT_STREQ((const char *)gt.res.value, "argument count mismatch in CCALL: Fn");
    Call pop;
    // Popping returns the number of the removed message, so the reads of number, severity and text
    // have to come before it.
    ASSERT_EQ(pop.i(0).run("emi:Emi_pop"), 1);
    EXPECT_EQ(pop.res.value, 3900);
    Call empty;
    ASSERT_EQ(empty.i(0).run("emi:Emi_empty"), 1);
    EXPECT_EQ(empty.res.value, 1);
    Call sev5;
    ASSERT_EQ(sev5.i(0).run("emi:Emi_topsev"), 1);
    // An empty stack reports severity 5, not 0, so a low severity cannot be used as a test for
    // emptiness.
    EXPECT_EQ(sev5.res.value, 5);
    Call get;
    // The text is built from the number and fillers alone; the stack is empty at this point.
    ASSERT_EQ(get.i(3901).s("X").s("").s("").run("emi:Emi_get"), 1);
    EXPECT_STREQ((const char *)get.res.value, "argument type mismatch in CCALL: X");
    Call unknown;
    ASSERT_EQ(unknown.i(1).s("").s("").s("").run("emi:Emi_get"), 1);
    // An unknown number gives an empty string, not a null pointer.
    EXPECT_STREQ((const char *)unknown.res.value, "");
}

TEST_F(CcgTest, ClibAndUnix) {
    Call l;
    ASSERT_EQ(l.run("clib:Clib_getlogin"), 1);
    EXPECT_EQ(l.res.type, CCT_STRING);
    EXPECT_NE(l.res.value, 0);
    EXPECT_EQ(Unix_set_fd_limit(256), 1);
    Call u;
    ASSERT_EQ(u.i(256).run("unix:Unix_set_fd_limit"), 1);
    EXPECT_EQ(u.res.value, 1);
    // The entry ends the process, so it runs in a child; exit status 3 shows that the argument was
    // passed through.
    EXPECT_EXIT(
        {
            Call e;
            e.i(3).run("clib:Clib_exit");
        },
        testing::ExitedWithCode(3), "");
}

TEST_F(CcgTest, StreamHandles) {
    FILE *f = tmpfile();
    int h = idrio_handle_register(f);
    // Zero is kept out of the valid handles, and looking it up gives null.
    ASSERT_NE(h, 0);
    EXPECT_EQ(idrio_handle_stream(h), f);
    EXPECT_EQ(idrio_handle_stream(h + 1), nullptr);
    EXPECT_EQ(idrio_handle_stream(0), nullptr);
    EXPECT_EQ(idrio_handle_release(h), 1);
    EXPECT_EQ(idrio_handle_stream(h), nullptr);  // stale after release
    int h2 = idrio_handle_register(f);
    // The same stream gets a new number the second time, so a stale copy of h cannot reach the new
    // registration.
    EXPECT_NE(h2, h);
    EXPECT_EQ(idrio_handle_stream(h2), f);
    // Releasing only drops the handle; the stream stays open and is still the test's to close.
    idrio_handle_release(h2);
    fclose(f);
    EXPECT_EQ(idrio_handle_stream(Idrio_stdout()), stdout);
}

TEST_F(CcgTest, DumpDataAndAbort) {
    DVAL v = cell(BT_INTEGER, INIT, 5);
    Call bad;
    // The run returns 1 although the handle is bad: the arguments passed their checks, and the
    // failure shows only in the abort flag, which stays set until cleared by hand.
    ASSERT_EQ(bad.d(&v).i(12345).run("idrio:Idrio_dump_data"), 1);
    EXPECT_EQ(ccalls_abort_requested, 1);
    ccalls_abort_requested = 0;
    testing::internal::CaptureStdout();
    Call ok;
    ASSERT_EQ(ok.d(&v).i(Idrio_stdout()).run("idrio:Idrio_dump_data"), 1);
    fflush(stdout);
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
    EXPECT_EQ(ccalls_abort_requested, 0);
    Call ab;
    ASSERT_EQ(ab.run("idrlib:Idrlib_trace_abort"), 1);
    EXPECT_EQ(ccalls_abort_requested, 1);
}

TEST_F(CcgTest, PersonalLogFile) {
    EXPECT_EQ(Idrio_log_stream(stderr), stderr);
    std::string p = dir + "/my.log";
    Idrio_set_personal_logfile(p.c_str());
    FILE *f = Idrio_log_stream(stderr);
    ASSERT_NE(f, stderr);
    EXPECT_EQ(Idrio_log_stream(stderr), f);  // kept open
    // The trace stream follows it once the hook is installed.
    exec_set_log_stream_hook(Idrio_log_stream);
    // The trace code gets its stream through the hook, so it must yield the very stream opened
    // above.
    EXPECT_EQ(exec_trace_file(), f);
    exec_set_log_stream_hook(nullptr);
    fputs("x\n", f);
    // A name that cannot be opened leaves the default stream.
    Idrio_set_personal_logfile((dir + "/no/such/dir.log").c_str());
    EXPECT_EQ(Idrio_log_stream(stderr), stderr);
    // The test never flushes f, so finding "x" relies on the log code having written it out by the
    // time the name was changed.
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "x");
    exec_set_trace_clock([]() -> time_t { return 0; });
    // With the clock pinned to 0 the text is the Unix epoch on any machine; the trailing space is
    // part of it.
    EXPECT_STREQ(Idrio_timestamp(0), "01/01/1970 00:00:00 GMT ");
    exec_set_trace_clock(nullptr);
}

TEST_F(CcgTest, TraceSwitchEntries) {
    exec_trace_reset();
    Call st;
    ASSERT_EQ(st.run("idrlib:Idrlib_start_trace"), 1);
    Call is;
    ASSERT_EQ(is.run("idrlib:Idrlib_trace_is_set"), 1);
    EXPECT_EQ(is.res.value, 1);
    Call sd;
    ASSERT_EQ(sd.run("idrlib:Idrlib_start_dump"), 1);
    Call ds;
    ASSERT_EQ(ds.run("idrlib:Idrlib_dump_is_set"), 1);
    EXPECT_EQ(ds.res.value, 0);
    Call len;
    ASSERT_EQ(len.i(7).run("idrlib:Idrlib_set_trace_length"), 1);
    EXPECT_EQ(exec_get_trace_length(), 7);
    Call bad;
    ASSERT_EQ(bad.s("no_such_module_here").run("idrlib:Idrlib_start_ftrace"), 1);
    // The run's 1 says only that the handler was carried out; the entry's own answer is the 0 in
    // res.value, explained by the pushed message.
    EXPECT_EQ(bad.res.value, 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_XO_TRACE_UNKNOWN_NAME});
    Call tf;
    ASSERT_EQ(tf.run("idrlib:Idrlib_traced_funcs"), 1);
    EXPECT_EQ(tf.res.type, CCT_STRARRAY);
    // No traced functions means an array whose first element is null, not a null array.
    EXPECT_EQ(((char **)tf.res.value)[0], nullptr);
    exec_trace_reset();
}

// Source for the reflection test: a function without parameters, one with an integer and a string,
// and a private one that lookups must not reveal.
const char *k_lib = R"(module refl
file "refl.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
var int_cell integer
var str_cell string
tspec int_v dval=int_cell
tspec str_v dval=str_cell
function noargs glob+public tspec=int_v
line 1
    FRET #1
function two glob+public tspec=int_v
param a frml+val tspec=int_v
param b frml+val tspec=str_v
line 2
    FRET #2
function hidden glob+private tspec=int_v
line 3
    FRET #3
)";

TEST_F(CcgTest, ModuleReflectionAndLibraries) {
    std::string src = dir + "/refl.ids", lib = dir + "/refl.ido";
    // The temporary stream closes at the end of this statement, so the source is complete on disk
    // before the compiler starts.
    std::ofstream(src) << k_lib;
    std::string cmd = std::string(ZEM_BIN_DIR) + "/zem_idr -o '" + lib + "' '" + src + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    chmod(lib.c_str(), 0664);
    // A script may not add a group-writable library; the engine's own code may.
    EXPECT_EQ(Call().s(lib.c_str()).run("idrlib:Idrlib_add_idslib"), 1);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_LIBRARY_UNSAFE});
    chmod(lib.c_str(), 0644);
    // If the module is already loaded in this process, adding it and checking its path are
    // skipped, and the checks below use the loaded one.
    if (!Idrlib_have_module("refl")) {
        // A relative path is added under its absolute name.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // The result is kept and asserted only after the old directory is restored, so a failed
        // add does not leave later tests in the wrong place.
        int ok = Idrlib_add_idslib("refl.ido");
        ASSERT_EQ(chdir(cwd), 0);
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(Idrlib_have_library(lib.c_str()), 1);
        EXPECT_EQ(Idrlib_have_library("refl.ido"), 0);
    }
    EXPECT_EQ(Idrlib_have_module("refl"), 1);
    EXPECT_EQ(Idrlib_have_function("refl", "two"), 1);
    // A private function gets the same answer as one that does not exist.
    EXPECT_EQ(Idrlib_have_function("refl", "hidden"), 0);
    EXPECT_EQ(Idrlib_have_function("refl", "nosuch"), 0);
    Idrlib_set_verbose(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Idrlib_have_function("nomodule", "two"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getobjid returned OBJID_BAD\n");
    Idrlib_set_verbose(0);
    EXPECT_STREQ(Idrlib_function_form("refl", "noargs"), "integer()");
    // The form is the return type followed by the parameter types in order, each named by the cell
    // behind its tspec: int_v gives integer, str_v gives string.
    EXPECT_STREQ(Idrlib_function_form("refl", "two"), "integer(integer,string)");
    EXPECT_STREQ(Idrlib_function_form("refl", "hidden"), "");
    char **mods = Idrlib_get_modules();
    ASSERT_NE(mods, nullptr);
    bool found = false;
    for (int i = 0; mods[i]; i++) found |= std::string(mods[i]) == "refl";
    EXPECT_TRUE(found);
}

}  // namespace

// A password is read whole or refused: never cut at a NUL or the buffer's end.
// It comes from standard input only, here a pipe holding the bytes.
TEST_F(CcgTest, FgetpasswordReadsALineOrRefuses) {
    // The bytes are a std::string so that one case can hold a NUL. Its length 9 is given
    // explicitly (six letters, the NUL, x and the newline); without it the text would end after
    // "secret".
    struct Case {
        std::string bytes;
        const char *want;  // nullptr: refused with a message
    } cases[] = {
        {"s3cret\n", "s3cret\n"},
        {"s3cret\r\nnext\n", "s3cret\r\n"},
        {"last line", "last line"},
        {std::string("secret\0x\n", 9), nullptr},
        {std::string(5000, 'p') + "\n", nullptr},
        {"", nullptr},
    };
    int saved = dup(STDIN_FILENO);
    for (auto &c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // Nothing reads until this write returns, so each case must fit in the pipe's buffer; the
        // longest is 5001 bytes.
        ASSERT_EQ(write(p[1], c.bytes.data(), c.bytes.size()), (ssize_t)c.bytes.size());
        // With no write end left open, the cases without a newline reach end of input instead of
        // blocking.
        close(p[1]);
        dup2(p[0], STDIN_FILENO);
        close(p[0]);
        // Drops input buffered from the previous pipe; the second case, for one, leaves "next"
        // unread.
        idrio_reset_input();
        emi_clear(0);
        Call call;
        ASSERT_EQ(call.i(Idrio_stdin()).run("idrio:Idrio_fgetpassword"), 1);
        ASSERT_EQ(call.res.type, CCT_STRING);
        const char *got = (const char *)call.res.value;
        if (c.want) {
            // The line ending, "\n" or "\r\n", stays in the result, so a caller has to strip it.
            EXPECT_STREQ(c.want, got);
            EXPECT_TRUE(emi_empty(0));
        } else {
            EXPECT_STREQ("", got) << c.bytes.substr(0, 20);
            // The message is what tells a refusal apart, since the returned string is merely
            // empty.
            EXPECT_EQ(EMI_IDRIO_PASSWORD, emi_top(0));
        }
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
    idrio_reset_input();
    emi_clear(0);
    // Another stream than standard input is refused.
    FILE *f = tmpfile();
    int h = idrio_handle_register(f);
    // One handle is valid but not standard input, the other was never registered; both get the
    // same refusal.
    for (int stream : {h, 12345}) {
        Call bad;
        ASSERT_EQ(bad.i(stream).run("idrio:Idrio_fgetpassword"), 1);
        EXPECT_STREQ("", (const char *)bad.res.value);
        EXPECT_EQ(EMI_IDRIO_PASSWORD, emi_top(0));
        emi_clear(0);
    }
    idrio_handle_release(h);
    fclose(f);
}

TEST_F(CcgTest, DateSignedMessageAndLocalFileEntries) {
    Call t1, t2;
    ASSERT_EQ(t1.s("2001-02-03T04:05:06Z").run("idrlib:Idrlib_string2time"), 1);
    EXPECT_EQ(dtparse_parse("2001-02-03T04:05:06Z"), (int)t1.res.value);
    // Rules out the comparison above passing because both parses failed with -1.
    EXPECT_NE(-1, (int)t1.res.value);
    ASSERT_EQ(t2.s("no date at all").run("idrlib:Idrlib_string2time"), 1);
    EXPECT_EQ(-1, (int)t2.res.value);

    // The test driver: a parse, and a FIFO refused without waiting on it.
    std::string fifo = dir + "/fifo";
    // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would hang the
    // test here.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    char *parse[] = {(char *)"-t", (char *)"0", nullptr};
    char *file[] = {fifo.data(), nullptr};
    Call d1, d2;
    // The string array arguments are put into the call by hand: type, pointer and count must all
    // be set, and each array ends with null.
    d1.types[0] = d2.types[0] = CCT_STRARRAY;
    d1.vals[0] = (intptr_t)parse;
    d2.vals[0] = (intptr_t)file;
    d1.argc = d2.argc = 1;
    ASSERT_EQ(d1.run("idrlib:Idrlib_dtptest"), 1);
    EXPECT_NE(nullptr, strstr((const char *)d1.res.value, ":")) << (const char *)d1.res.value;
    ASSERT_EQ(d2.run("idrlib:Idrlib_dtptest"), 1);
    EXPECT_STREQ("Cannot open file", (const char *)d2.res.value);

    Call l1, l2;
    ASSERT_EQ(l1.s(dir.c_str()).run("idrlib:Idrlib_is_local_file"), 1);
    EXPECT_EQ(1, (int)l1.res.value);
    // A path whose parent directory is missing answers 0.
    ASSERT_EQ(l2.s((dir + "/missing/x").c_str()).run("idrlib:Idrlib_is_local_file"), 1);
    EXPECT_EQ(0, (int)l2.res.value);

    // Signed messages answer a text; a negative number is refused as "".
    Call s1, s2;
    ASSERT_EQ(s1.s("k").s("hello").run("idrlib:Idrlib_create_signed_message"), 1);
    EXPECT_EQ(CCT_STRING, s1.res.type);
    ASSERT_EQ(s2.s("k").s("x").i(-1).run("idrlib:Idrlib_read_signed_message"), 1);
    EXPECT_STREQ("", (const char *)s2.res.value);
    emi_clear(0);
}
