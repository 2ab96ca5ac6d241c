// The idrlib process rows: commands waited for, background children writing
// into files, and children connected through pipes. The child is the tree's
// helper program zem_child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ccg.h"
#include "emi.h"
#include "module_support.h"
#include "plat/Spawn.h"
#include "rfcsrv.h"
#include "support/proc.h"

namespace {

// Checks the calls that start child processes against a helper program whose words tell it what to
// print, read or exit with. Tests build a command line or a word array, start the child, then
// compare the answer, the raw wait status, the output text or files, and the messages taken.
// Messages, recorded exits and the ten pipe slots are shared by the whole process, so tests clear,
// forget or close what they use. Pipe tests open a slot, read or write through it, and close it to
// get the child's status.
const std::string kChild = std::string(ZEM_BIN_DIR) + "/zem_child";

using modtest::slurp;
using modtest::take_msgs;

// A nil-terminated word array over the strings.
struct Words {
    // Must be complete before p is filled: p points into these strings, and growing the vector
    // afterwards could move them.
    std::vector<std::string> s;
    std::vector<char *> p;
    // An empty list also comes here and gives an array holding just the terminator.
    Words(std::initializer_list<std::string> w) : s(w) {
        for (auto &x : s) p.push_back(x.data());
        p.push_back(nullptr);
    }
    char **get() { return p.data(); }
};

int wait_pid(int pid) {
    // Starts at -1 so that a wait which stores nothing can't pass for exit 0. The result is the
    // raw wait status: exit 2 reads as 2 * 256 = 512.
    int st = -1;
    spawn_wait(pid, &st);
    return st;
}

// Messages are cleared on both sides of a test because the tests compare the whole taken list,
// where a leftover would count as a difference.
struct ProcTest : ::testing::Test {
    testsupport::TempDir dir;
    void SetUp() override { emi_clear(0); }
    void TearDown() override { emi_clear(0); }
    std::string path(const char *name) { return dir.path + "/" + name; }
};

TEST_F(ProcTest, WaitStatusesAndRefusedLines) {
    // Statuses are raw wait statuses, so exit 3 is 3 * 256 = 768, and -1 means nothing was run. A
    // missing program and an empty line fail silently; a line that would need a shell also leaves
    // a message.
    const struct {
        std::string line;
        int status;
        std::vector<int> msgs;
    } cases[] = {
        {kChild + " exit 3", 768, {}},
        {kChild + " exit 1", 256, {}},
        {kChild + " out x", 0, {}},
        {"/nonexistent/program", -1, {}},
        {"", -1, {}},
        {kChild + " out a | cat", -1, {EMI_CCALL_NEEDS_SHELL}},
        {"echo $HOME/x", -1, {EMI_CCALL_NEEDS_SHELL}},
        {"cmd /c exit 3", -1, {EMI_CCALL_NEEDS_SHELL}},
    };
    for (const auto &c : cases) {
        // Both variants must agree on every row. The messages are taken inside this loop, so the
        // second run starts from an empty list.
        for (auto run : {Idrlib_exec_system, Idrlib_exec_system2}) {
            EXPECT_EQ(run(c.line.c_str()), c.status) << c.line;
            EXPECT_EQ(take_msgs(), c.msgs) << c.line;
        }
    }
}

TEST_F(ProcTest, ExecCmdCapturesBothStreamsOrAnswersTheFailureText) {
    // The words alternate between the two streams, so the expected text also proves that both land
    // in one buffer in the order written.
    std::string out = Idrlib_exec_cmd((kChild + " out one err two out three").c_str());
    EXPECT_EQ(out, "one\ntwo\nthree\n");
    // A child that starts but fails is no error: its output is the answer.
    EXPECT_EQ(std::string(Idrlib_exec_cmd((kChild + " out bye exit 4").c_str())), "bye\n");
    EXPECT_EQ(std::string(Idrlib_exec_cmd("/nonexistent/x")),
              "Idrlib_exec_cmd: Cannot execute command '/nonexistent/x'\n");
    EXPECT_EQ(std::string(Idrlib_exec_cmd("echo $HOME/")),
              "Idrlib_exec_cmd: Cannot execute command 'echo $HOME/'\n");
    // Two commands failed above but there is one message: the missing program is reported by its
    // answer text alone.
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_NEEDS_SHELL});
}

TEST_F(ProcTest, ExecSyncPassesTheArrayFromItsSecondElement) {
    // The first element is skipped because the program comes from the separate path argument. "a
    // b" has to arrive as one argument, unsplit.
    Words args{"ignored-name", "out", "a b", "err", "e"};
    EXPECT_EQ(std::string(Idrlib_exec_sync(kChild.c_str(), args.get())), "a b\ne\n");
    // Only the program's name: no arguments, so no output.
    Words only{"zem_child"};
    EXPECT_EQ(std::string(Idrlib_exec_sync(kChild.c_str(), only.get())), "");
    // The array holds only the terminator, so skipping the first element must not step past it.
    Words none{};
    EXPECT_EQ(std::string(Idrlib_exec_sync(kChild.c_str(), none.get())), "");
    EXPECT_EQ(std::string(Idrlib_exec_sync("/nonexistent/y", only.get())),
              "Idrlib_exec_sync: Cannot execute command '/nonexistent/y'\n");
}

// Only this child's exit is forgotten: an exit recorded for another child
// (an outer wait's) stays.
TEST_F(ProcTest, ExecCmdKeepsOtherChildrensExits) {
    // 999999 plays the other child, recorded with exit 3 (768), while a real child is run and
    // reaped below.
    callback_push_sigchld(999999, 768);
    Idrlib_exec_cmd((kChild + " out x").c_str());
    int st = 0;
    EXPECT_EQ(callback_find_sigchld(999999, &st), 1);
    EXPECT_EQ(st, 768);
    // The record belongs to the process, not to the fixture, so it is removed by hand.
    callback_forget_pid(999999);
}

TEST_F(ProcTest, OptionWordsAndWindowMode) {
    // Words match whole and in exact case: "Hide" and "inherit " with its blank set nothing, and
    // unknown words are passed over. The window is hidden only when hide is given without show.
    const struct {
        Words words;
        int flags;
        int hidden;
    } cases[] = {
        {{}, 0, 0},
        {{"hide"}, IDRLIB_HIDE, 1},
        {{"hide", "show"}, IDRLIB_HIDE | IDRLIB_SHOW, 0},
        {{"show"}, IDRLIB_SHOW, 0},
        {{"Hide", "APPEND", "inherit "}, 0, 0},
        {{"inherit", "append", "other"}, IDRLIB_INHERIT | IDRLIB_APPEND, 0},
    };
    // Copied because get() is not const. The copy's pointers still lead to the strings inside
    // cases, which outlive the loop.
    for (auto c : cases) {
        int f = idrlib_async_flags(c.words.get());
        EXPECT_EQ(f, c.flags);
        EXPECT_EQ(idrlib_window_hidden(f), c.hidden) << f;
    }
    // The fixed flag words of the variants.
    EXPECT_EQ(idrlib_window_hidden(IDRLIB_SHOW | IDRLIB_APPEND), 0);
    EXPECT_EQ(idrlib_window_hidden(IDRLIB_HIDE), 1);
}

TEST_F(ProcTest, BackgroundOutputFiles) {
    std::string both = path("both"), out = path("out"), err = path("err");
    Words a{"zem_child", "out", "o1", "err", "e1"};
    // The same path for both streams must give one shared file in which neither stream overwrites
    // the other.
    int pid = Idrlib_exec_async(kChild.c_str(), a.get(), both.c_str(), both.c_str());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_pid(pid), 0);
    EXPECT_EQ(slurp(both), "o1\ne1\n");
    // Append keeps what is there; the plain start recreates the files.
    Words b{"zem_child", "out", "o2", "err", "e2"};
    // The assignment sits inside the assertion, so the wait below uses the new pid.
    ASSERT_GT(pid = Idrlib_exec_async_append(kChild.c_str(), b.get(), both.c_str(), both.c_str()), 0);
    EXPECT_EQ(wait_pid(pid), 0);
    EXPECT_EQ(slurp(both), "o1\ne1\no2\ne2\n");
    ASSERT_GT(pid = Idrlib_exec_async_hide(kChild.c_str(), b.get(), out.c_str(), err.c_str()), 0);
    EXPECT_EQ(wait_pid(pid), 0);
    EXPECT_EQ(slurp(out), "o2\n");
    EXPECT_EQ(slurp(err), "e2\n");
    Words app{"append"};
    // The "append" word does here what the append variant does by itself: o1 lands after the o2
    // already in the file. The empty error path names no file.
    ASSERT_GT(pid = Idrlib_exec_async_ex(kChild.c_str(), a.get(), out.c_str(), "", app.get()), 0);
    EXPECT_EQ(wait_pid(pid), 0);
    EXPECT_EQ(slurp(out), "o2\no1\n");
    // Takes a whole command line instead of an array and recreates the file, so the earlier o2 and
    // o1 are gone.
    ASSERT_GT(pid = Idrlib_exec_async_str((kChild + " out s exit 2").c_str(), out.c_str(), ""), 0);
    EXPECT_EQ(wait_pid(pid), 512);
    EXPECT_EQ(slurp(out), "s\n");
    // In series: the wait status, the output in the file.
    Words c{"zem_child", "out", "serial", "exit", "3"};
    // No separate wait is needed: the call returns the status itself, 3 * 256 = 768. It replaces
    // the "s" left in the file, and the append call then adds the second line.
    EXPECT_EQ(Idrlib_exec_serial(kChild.c_str(), c.get(), out.c_str(), ""), 768);
    EXPECT_EQ(Idrlib_exec_serial_append(kChild.c_str(), c.get(), out.c_str(), ""), 768);
    EXPECT_EQ(slurp(out), "serial\nserial\n");
    EXPECT_EQ(Idrlib_exec_serial("/nonexistent/z", c.get(), "", ""), -1);
    EXPECT_EQ(Idrlib_exec_async("", c.get(), "", ""), -1);
}

// Output files named by scripts are never opened through a link, and a FIFO
// without a reader does not stop the engine.
TEST_F(ProcTest, OutputFilesRefuseLinksAndFifos) {
    std::string target = path("target"), link = path("link"), fifo = path("fifo");
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Words a{"zem_child", "out", "x"};
    // Each path is tried once as the output file and once as the error file, since either could be
    // opened.
    for (const std::string &f : {link, fifo}) {
        EXPECT_EQ(Idrlib_exec_async(kChild.c_str(), a.get(), f.c_str(), ""), -1) << f;
        EXPECT_EQ(Idrlib_exec_async(kChild.c_str(), a.get(), "", f.c_str()), -1) << f;
    }
    // The target's text shows that the refusal came before any truncation through the link.
    EXPECT_EQ(slurp(target), "keep");
}

TEST_F(ProcTest, PipeReadsToTheEnd) {
    int s = Idrlib_open_pipe((kChild + " out hello").c_str(), IDRLIB_PIPE_FROM | IDRLIB_PIPE_REQUIRED);
    ASSERT_GE(s, 0);
    // A full table answers 10, which is no usable slot. The end test gives 0 for a bad slot, so
    // the loop below would never finish on one.
    ASSERT_LT(s, 10);
    std::string got;
    while (!Idrlib_pipe_eof(s)) got += Idrlib_get_pipe(s, 0);
    EXPECT_EQ(got, "hello\n");
    // Reading past the end is no error: the text is empty and, as checked below, no message is
    // left.
    EXPECT_EQ(std::string(Idrlib_get_pipe(s, 10)), "");
    EXPECT_EQ(Idrlib_pipe_eof(s), 1);
    EXPECT_EQ(Idrlib_close_pipe(s), 0);
    EXPECT_TRUE(take_msgs().empty());
}

TEST_F(ProcTest, OneMebibyteEachWay) {
    const int kMiB = 1 << 20;
    // Written to a child that reads it all: it exits 0 only when every byte came.
    int w = Idrlib_open_pipe((kChild + " expect " + std::to_string(kMiB)).c_str(), IDRLIB_PIPE_TO);
    ASSERT_GE(w, 0);
    std::string chunk(65536, 'z');
    // 1048576 / 65536 = 16 chunks, each of which must be written whole for the child's count to
    // come out right.
    for (int i = 0; i < kMiB / 65536; i++) Idrlib_put_pipe(chunk.c_str(), w);
    // Closing ends the child's input and returns its wait status, so 0 here carries the child's
    // own verdict on the byte count.
    EXPECT_EQ(Idrlib_close_pipe(w), 0);
    // Read back from a child.
    int r = Idrlib_open_pipe((kChild + " bytes " + std::to_string(kMiB)).c_str(),
                             IDRLIB_PIPE_FROM | IDRLIB_PIPE_REQUIRED);
    ASSERT_GE(r, 0);
    size_t total = 0;
    bool letters = true;
    while (!Idrlib_pipe_eof(r)) {
        std::string part = Idrlib_get_pipe(r, IDRLIB_PIPE_READ_MAX);
        // The count alone would miss damaged bytes, so the content of each part is checked too.
        letters = letters && part.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
        total += part.size();
    }
    EXPECT_EQ(total, (size_t)kMiB);
    EXPECT_TRUE(letters);
    EXPECT_EQ(Idrlib_close_pipe(r), 0);
}

// The pipe to the child is its standard input; the stream over the read side
// reads what the child writes and is closed with the slot.
TEST_F(ProcTest, BothWaysAndTheStream) {
    int s =
        Idrlib_open_pipe((kChild + " cat").c_str(), IDRLIB_PIPE_TO | IDRLIB_PIPE_FROM | IDRLIB_PIPE_REQUIRED);
    ASSERT_GE(s, 0);
    // The text must reach the child at once: if it stayed in a buffer here, fgets below would wait
    // for an echo that never comes.
    Idrlib_put_pipe("ping\n", s);
    int h = Idrlib_pipe_out_stream(s, "rb");
    ASSERT_NE(h, 0);
    FILE *f = idrio_handle_stream(h);
    ASSERT_NE(f, nullptr);
    char line[32] = "";
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "ping\n");
    EXPECT_EQ(Idrlib_close_pipe(s), 0);
    // After the close the handle leads to no stream, so f must not be used or closed again.
    EXPECT_EQ(idrio_handle_stream(h), nullptr);
}

TEST_F(ProcTest, TheEleventhPipeGivesTenAndStartsNothing) {
    std::vector<int> slots;
    for (int i = 0; i < 10; i++) {
        int s = Idrlib_open_pipe((kChild + " cat").c_str(), IDRLIB_PIPE_TO);
        // Slots are handed out from the lowest free number, 0 to 9.
        ASSERT_EQ(s, i);
        slots.push_back(s);
    }
    std::string mark = path("started");
    // The command would create the mark file, so its absence later proves that no child ran.
    EXPECT_EQ(Idrlib_open_pipe(("touch " + mark).c_str(), IDRLIB_PIPE_TO), 10);
    for (int s : slots) EXPECT_EQ(Idrlib_close_pipe(s), 0);
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
    // Free again.
    int s = Idrlib_open_pipe(("touch " + mark).c_str(), 0);
    ASSERT_EQ(s, 0);
    // The close waits for the child, so the file is sure to exist when it is looked for next.
    EXPECT_EQ(Idrlib_close_pipe(s), 0);
    EXPECT_EQ(access(mark.c_str(), F_OK), 0);
}

TEST_F(ProcTest, BadSlotsSizesAndStarts) {
    int s = Idrlib_open_pipe((kChild + " cat").c_str(), IDRLIB_PIPE_TO);
    ASSERT_EQ(s, 0);
    // Slot 7 is in range but not open, and is refused like -1 and 10. For slot 0, sizes -1 and
    // 4097 are reported as bad sizes even though it has no read side.
    const struct {
        int slot, n;
        int msg;
    } reads[] = {
        {-1, 0, EMI_PROC_BAD_SLOT},   {10, 0, EMI_PROC_BAD_SLOT},     {7, 0, EMI_PROC_BAD_SLOT},
        {0, -1, EMI_CCALL_ARG_RANGE}, {0, 4097, EMI_CCALL_ARG_RANGE}, {1 << 20, 0, EMI_PROC_BAD_SLOT},
    };
    for (const auto &r : reads) {
        EXPECT_EQ(std::string(Idrlib_get_pipe(r.slot, r.n)), "") << r.slot << " " << r.n;
        EXPECT_EQ(take_msgs(), std::vector<int>{r.msg}) << r.slot << " " << r.n;
    }
    for (int bad : {-1, 7, 10}) {
        Idrlib_put_pipe("x", bad);
        EXPECT_EQ(Idrlib_pipe_eof(bad), 0);
        EXPECT_EQ(Idrlib_pipe_out_stream(bad, "r"), 0);
        EXPECT_EQ(Idrlib_close_pipe(bad), -1);
        // One message from each of the four calls above.
        EXPECT_EQ(take_msgs(), std::vector<int>(4, EMI_PROC_BAD_SLOT)) << bad;
    }
    // Slot 0 has no read side: no stream over it.
    EXPECT_EQ(Idrlib_pipe_out_stream(0, "r"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_PROC_BAD_SLOT});
    EXPECT_EQ(Idrlib_close_pipe(0), 0);

    const struct {
        std::string line;
        int flags;
        int msg;
    } starts[] = {
        {kChild + " out x", IDRLIB_PIPE_FROM, EMI_PROC_PIPE_FLAGS},
        {"/nonexistent/program", IDRLIB_PIPE_TO, EMI_PROC_NOT_STARTED},
        {kChild + " out x > f", IDRLIB_PIPE_TO, EMI_CCALL_NEEDS_SHELL},
    };
    for (const auto &c : starts) {
        EXPECT_EQ(Idrlib_open_pipe(c.line.c_str(), c.flags), -1) << c.line;
        std::vector<int> m = take_msgs();
        // Stops here on an empty list, since front() below needs an element.
        ASSERT_FALSE(m.empty());
        // Only the first message is compared, so a failed start may add further ones.
        EXPECT_EQ(m.front(), c.msg) << c.line;
    }
    // Nothing was left taken.
    EXPECT_EQ(Idrlib_open_pipe((kChild + " exit 0").c_str(), 0), 0);
    EXPECT_EQ(Idrlib_close_pipe(0), 0);
    // The two rows without working behaviour answer failure with a message.
    EXPECT_EQ(std::string(Idrlib_exec_cmd_input("x", "y")), "");
    EXPECT_EQ(Idrlib_exec_pipe("x", "y"), -1);
    EXPECT_EQ(take_msgs(), std::vector<int>(2, EMI_CCALL_NOT_ON_SYSTEM));
}

}  // namespace
