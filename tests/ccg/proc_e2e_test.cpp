// The process and console rows in a real engine served over RFC: while
// Idrlib_exec_system2 or Idrio_fgetsnb waits, another client's requests run
// (a nested Idrlib_exec_cmd among them); Idrlib_exec_cmd and Clib_sleep block.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <string>

#include "rfc/engine_proc.h"

using namespace rfce;

namespace {

// The helper program takes its steps as words and carries them out in order: "sleep 1500 exit 3"
// waits and then ends with status 3.
const std::string kChild = std::string(ZEM_BIN_DIR) + "/zem_child";

// Wraps each C row in a function that a request can call. Rows with a result use CCALL and return
// the top of the stack; void rows use PCCALL and return 1, so that their callers get a reply too.
const char *kModule = R"(module proctest
file "proctest.ids"
tspec int_t name=integer builtin
tspec str_t name=string builtin
link rsys2 CFUNC idrlib Idrlib_exec_system2
link rcmd CFUNC idrlib Idrlib_exec_cmd
link rstdin CFUNC idrio Idrio_stdin
link rnb CFUNC idrio Idrio_fgetsnb
link rintr CFUNC idrio Idrio_interrupt_fgetsnb
link rsleep CFUNC clib Clib_sleep
link rexit CFUNC clib Clib_exit
link ropen CFUNC idrlib Idrlib_open_pipe
link rget CFUNC idrlib Idrlib_get_pipe
link rclose CFUNC idrlib Idrlib_close_pipe

function system2 glob+public tspec=int_t
param c frml+val tspec=str_t
line 1
    PUSH frm-1
    CCALL/1 @rsys2 integer
    FRET stk0

function cmd glob+public tspec=str_t
param c frml+val tspec=str_t
line 2
    PUSH frm-1
    CCALL/1 @rcmd string
    FRET stk0

function line glob+public tspec=str_t
line 3
    CCALL/0 @rstdin integer
    CCALL/1 @rnb string
    FRET stk0

function interrupt glob+public tspec=int_t
line 4
    PCCALL/0 @rintr void
    FRET #1

function openpipe glob+public tspec=int_t
param c frml+val tspec=str_t
param f frml+val tspec=int_t
line 7
    PUSH frm-2
    PUSH frm-1
    CCALL/2 @ropen integer
    FRET stk0

function getpipe glob+public tspec=str_t
param s frml+val tspec=int_t
param n frml+val tspec=int_t
line 8
    PUSH frm-2
    PUSH frm-1
    CCALL/2 @rget string
    FRET stk0

function closepipe glob+public tspec=int_t
param s frml+val tspec=int_t
line 9
    PUSH frm-1
    CCALL/1 @rclose integer
    FRET stk0

function quit glob+public tspec=int_t
line 6
    PUSH #0
    PCCALL/1 @rexit void
    FRET #1

function nap glob+public tspec=int_t
param s frml+val tspec=int_t
line 5
    PUSH frm-1
    PCCALL/1 @rsleep void
    FRET #1
)";

// A request body calling proctest:<fn> with one text argument.
std::string text_call(const std::string &fn, const std::string &arg) {
    // The length goes before the text, so the text needs no end mark: "cmd" with "ab" gives
    // "0mproctest,cmd,0,u,l2,ab".
    return "0mproctest," + fn + ",0,u,l" + std::to_string(arg.size()) + "," + arg;
}

// A text reply; the transfer form writes a newline as '*.
std::string text_reply(const std::string &t) {
    // The length counts the newline as one character although it is written as two: "hi\n" becomes
    // "l3,hi'*".
    std::string body;
    for (char c : t) body += c == '\n' ? std::string("'*") : std::string(1, c);
    return "l" + std::to_string(t.size()) + "," + body;
}

// Asks the sample library for 1 + 1; the reply "a2" serves as the sign that the engine is
// answering.
const char *kAdd = "0bdemo,add,0,u,a1a1";

// An engine with the sample library and the module above; its standard input
// is a pipe the test writes, or a terminal whose master side the test holds.
struct ProcEngine {
    std::string dir = tmpdir();
    pid_t pid = -1;
    int port = 0;
    int input = -1;
    // Compiles the module and starts the engine. A constructor cannot use the fatal assertions, so
    // a failure just leaves pid below 0, and each test checks that first.
    explicit ProcEngine(bool terminal = false) {
        std::string src = dir + "/proctest.ids", obj = dir + "/proctest.ido";
        { std::ofstream(src) << kModule; }
        // The braces above close the stream, so the source is complete on disk before the compiler
        // reads it.
        if (sh(std::string(ZEM_BIN_DIR) + "/zem_idr -o " + obj + " " + src) != 0 || sample_lib().empty())
            return;
        // A port found free can be taken by another process before the engine binds it, so each
        // try asks for a new one.
        for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
            port = free_port();
            std::vector<std::string> args = {ZEM_ENGINE_PATH, "-l",     sample_lib(),         "-l",   obj,
                                             "service",       "run_as", std::to_string(port), "admin"};
            std::vector<char *> argv;
            // These pointers lead into the strings of args, which must stay unchanged until the
            // engine has been spawned.
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int p[2];
            // Either way p[0] becomes the engine's input and p[1] stays with the test: the slave
            // and master of a terminal, or the read and write ends of a pipe.
            if (terminal ? openpty(&p[1], &p[0], nullptr, nullptr, nullptr) != 0 : pipe(p) != 0) return;
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, p[0], 0);
            // If the engine kept this end, it would hold its own input open and never see it
            // close.
            posix_spawn_file_actions_addclose(&fa, p[1]);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            // Opened for appending, so the output of an earlier try is kept for err().
            posix_spawn_file_actions_addopen(&fa, 2, (dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0600);
            if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
            posix_spawn_file_actions_destroy(&fa);
            close(p[0]);
            input = p[1];
            if (pid > 0 && !wait_accepting(pid, port)) {
                kill_reap(pid);
                close(input);
                // Keeps the destructor from closing the same descriptor a second time.
                input = -1;
            }
        }
    }
    // The engine is ended before its directory is removed.
    ~ProcEngine() {
        kill_reap(pid);
        if (input >= 0) close(input);
        sh("rm -rf '" + dir + "'");
    }
    std::string err() const { return slurp(dir + "/stderr"); }
    // With WNOHANG, 0 means the child is still running. If it has ended, this call also reaps it.
    bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    void type(const std::string &t) { ASSERT_EQ(write(input, t.data(), t.size()), (ssize_t)t.size()); }
};

// The reply to the request sent earlier under seq.
std::string reply_of(Client &c, long seq) {
    // Reads exactly one frame; if it answers another request, the returned text names the missing
    // one and the comparison fails readably.
    std::string f = c.read_frame();
    long s = -1;
    std::string b = reply_body(f, &s);
    return s == seq ? b : "<no reply to " + std::to_string(seq) + ">";
}

// A closed connection also counts as readable, so it does not pass for silence.
bool quiet_for(Client &c, int ms) {
    pollfd p = {c.fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

class ProcServed : public ::testing::Test {
protected:
    // One engine serves the whole suite, so a test that ended it or left a request waiting would
    // disturb the next.
    static ProcEngine *eng;
    static void SetUpTestSuite() { eng = new ProcEngine(); }
    static void TearDownTestSuite() {
        delete eng;
        eng = nullptr;
    }
    void SetUp() override { ASSERT_GT(eng->pid, 0) << eng->err(); }
};
ProcEngine *ProcServed::eng = nullptr;

// The outer child's exit is not lost to the nested command's.
TEST_F(ProcServed, System2ServesRequestsAndANestedCommandKeepsTheOuterExit) {
    Client waiter(eng->port, "127.0.0.1:11"), other(eng->port, "127.0.0.1:12");
    ASSERT_TRUE(
        waiter.send_raw(frame(1, "request", waiter.me, text_call("system2", kChild + " sleep 1500 exit 3"))));
    // Gives the outer command time to start; otherwise the requests below would not run inside its
    // wait.
    usleep(200000);
    EXPECT_EQ(other.call(2, kAdd), "a2");
    EXPECT_EQ(other.call(3, text_call("cmd", kChild + " out inner exit 5")), text_reply("inner\n"));
    // The status comes in the form used by wait, with the exit code in the high byte: 1 gives 256,
    // and the outer command's 3 gives 768.
    EXPECT_EQ(other.call(4, text_call("system2", kChild + " exit 1")), "a256");
    EXPECT_EQ(reply_of(waiter, 1), "a768");
}

TEST_F(ProcServed, LineInputServesRequestsThroughAHalfLine) {
    Client reader(eng->port, "127.0.0.1:13"), other(eng->port, "127.0.0.1:14");
    ASSERT_TRUE(reader.send_raw(frame(1, "request", reader.me, "0mproctest,line,0,u,")));
    // Without a newline the read cannot end, and the text so far must survive the request served
    // in between.
    eng->type("half");
    usleep(200000);
    EXPECT_EQ(other.call(2, kAdd), "a2");
    eng->type(" line\nnext\n");
    EXPECT_EQ(reply_of(reader, 1), text_reply("half line\n"));
    // The rest stays for the next read; an interrupt ends a waiting read.
    EXPECT_EQ(reader.call(3, "0mproctest,line,0,u,"), text_reply("next\n"));
    ASSERT_TRUE(reader.send_raw(frame(4, "request", reader.me, "0mproctest,line,0,u,")));
    usleep(200000);
    // The interrupt gets its own reply, and the waiting read then ends with an empty text.
    EXPECT_EQ(other.call(5, "0bproctest,interrupt,0,u,"), "a1");
    EXPECT_EQ(reply_of(reader, 4), text_reply(""));
}

// A pipe child that cannot start, invented slots and counts fail their calls
// alone; the engine goes on serving.
TEST_F(ProcServed, BadPipeCallsLeaveTheEngineServing) {
    Client c(eng->port, "127.0.0.1:21");
    // Builds the request by hand, since the flags follow the text without a separator: "ab" with 4
    // ends in "l2,aba4".
    auto open_call = [](const std::string &cmd, int flags) {
        return "0mproctest,openpipe,0,u,l" + std::to_string(cmd.size()) + "," + cmd + "a" +
               std::to_string(flags);
    };
    EXPECT_EQ(c.call(1, open_call("/nonexistent/program", 6)), "a-1");
    EXPECT_EQ(c.call(2, open_call(kChild + " out x", 4)), "a-1");
    // Nothing is open in slots 9 and -1; reading gives an empty text, while closing such a slot
    // gives -1.
    EXPECT_EQ(c.call(3, "0mproctest,getpipe,0,u,a9a0"), text_reply(""));
    EXPECT_EQ(c.call(4, "0mproctest,getpipe,0,u,a-1a0"), text_reply(""));
    EXPECT_EQ(c.call(5, "0bproctest,closepipe,0,u,a3"), "a-1");
    EXPECT_EQ(c.call(6, kAdd), "a2");
    // A working pipe after all that.
    EXPECT_EQ(c.call(7, open_call(kChild + " out fine", 5)), "a0");
    EXPECT_EQ(c.call(8, "0mproctest,getpipe,0,u,a0a0"), text_reply("fine\n"));
    EXPECT_EQ(c.call(9, "0bproctest,closepipe,0,u,a0"), "a0");
    EXPECT_TRUE(eng->alive());
}

// These wait without serving: the second request is answered only after.
TEST_F(ProcServed, ExecCmdAndSleepBlock) {
    const struct {
        std::string body, reply;
    } cases[] = {
        {text_call("cmd", kChild + " sleep 1200 out done"), text_reply("done\n")},
        {"0bproctest,nap,0,u,a1", "a1"},
    };
    for (const auto &c : cases) {
        Client blocker(eng->port, "127.0.0.1:15"), other(eng->port, "127.0.0.1:16");
        ASSERT_TRUE(blocker.send_raw(frame(1, "request", blocker.me, c.body)));
        usleep(200000);
        // Sent without waiting for the reply, because the point is that none comes yet.
        ASSERT_TRUE(other.send_raw(frame(2, "request", other.me, kAdd)));
        // About 700 ms have passed by the end of this check, less than either blocking call takes.
        EXPECT_TRUE(quiet_for(other, 500)) << c.body;
        EXPECT_EQ(reply_of(blocker, 1), c.reply);
        EXPECT_EQ(reply_of(other, 2), "a2");
    }
}

// An engine ended by a request while it reads from its terminal puts the
// terminal's modes back.
TEST(ProcTerminal, ModesComeBackWhenTheEngineExitsDuringARead) {
    ProcEngine eng(true);
    ASSERT_GT(eng.pid, 0) << eng.err();
    struct termios before, during, after;
    // The test holds the master side, which on Linux reports the modes of the terminal the engine
    // reads from.
    ASSERT_EQ(tcgetattr(eng.input, &before), 0);
    // If line mode were off from the start, the checks during and after the read would prove
    // nothing.
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    Client reader(eng.port, "127.0.0.1:17"), other(eng.port, "127.0.0.1:18");
    ASSERT_TRUE(reader.send_raw(frame(1, "request", reader.me, "0mproctest,line,0,u,")));
    usleep(300000);
    ASSERT_EQ(tcgetattr(eng.input, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    ASSERT_TRUE(other.send_raw(frame(2, "request", other.me, "0bproctest,quit,0,u,")));
    int st = 0;
    ASSERT_EQ(waitpid(eng.pid, &st, 0), eng.pid);
    // The child has been reaped, so its id may go to another process and the destructor must not
    // use it.
    eng.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // Possible after the engine's end because the test still holds the master open.
    ASSERT_EQ(tcgetattr(eng.input, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
}

// A read served while another read waits takes the keys first; the modes come
// back only when the outer read ends.
TEST(ProcTerminal, NestedReadsShareTheTerminal) {
    ProcEngine eng(true);
    ASSERT_GT(eng.pid, 0) << eng.err();
    struct termios t;
    Client outer(eng.port, "127.0.0.1:19"), inner(eng.port, "127.0.0.1:20");
    ASSERT_TRUE(outer.send_raw(frame(1, "request", outer.me, "0mproctest,line,0,u,")));
    usleep(200000);
    ASSERT_TRUE(inner.send_raw(frame(2, "request", inner.me, "0mproctest,line,0,u,")));
    usleep(200000);
    // Enter arrives as a carriage return and must come back as a newline.
    eng.type("in\r");
    EXPECT_EQ(reply_of(inner, 2), text_reply("in\n"));
    ASSERT_EQ(tcgetattr(eng.input, &t), 0);
    // The inner read has ended but the outer one still waits, so line mode must remain off.
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    eng.type("out\r");
    EXPECT_EQ(reply_of(outer, 1), text_reply("out\n"));
    ASSERT_EQ(tcgetattr(eng.input, &t), 0);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
    EXPECT_NE(t.c_lflag & ECHO, 0u);
}

}  // namespace
