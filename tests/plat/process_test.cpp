// Processes, console interrupts and socket start-up.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/Env.h"
#include "plat/Process.h"
#include "plat/Spawn.h"
#include "plat/message.h"

namespace {

// The test binary doubles as the child program: with ZEM_PROC_CHILD set it
// does the named job before main runs and exits.
//   args  - prints each argument as <length>:<text>\n
//   exit  - exits with the code in the first argument
//   fds   - prints ZEM_PROC_SEEN and every open descriptor above 2
//   both  - writes "out\n" to standard output and "err\n" to standard error
//   state - prints the blocked and ignored signals, whether it leads its own
//           process group, what standard input gives and every descriptor above 2
void child_main() {
    // Without the variable the program goes on to main as usual. With it set, whatever its value,
    // control ends in _exit, so a child never reaches the tests; an unknown job prints nothing and
    // exits with 0.
    const char *job = getenv("ZEM_PROC_CHILD");
    if (!job) return;
    std::vector<std::string> args;
    // This runs before main, where argc and argv are not at hand, so the arguments are read back
    // from the kernel. Each one there ends with a zero byte, and the first is the program itself.
    FILE *f = fopen("/proc/self/cmdline", "r");
    if (f) {
        std::string cur;
        int c;
        while ((c = fgetc(f)) != EOF) {
            // Pushing on the zero byte, not on the first character of the next word, keeps an
            // empty argument as an empty entry.
            if (c == 0) {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += (char)c;
            }
        }
        fclose(f);
    }
    std::string out;
    if (strcmp(job, "args") == 0) {
        // Starts at 1 to skip the program name. The length in front makes blanks and empty words
        // visible: "a b" prints 3:a b and an empty word prints 0: alone.
        for (size_t i = 1; i < args.size(); i++) out += std::to_string(args[i].size()) + ":" + args[i] + "\n";
    } else if (strcmp(job, "exit") == 0) {
        // _exit leaves out exit handlers and static destructors, which suits a process whose
        // static initialisation is not finished yet.
        _exit(args.size() > 1 ? atoi(args[1].c_str()) : 0);
    } else if (strcmp(job, "fds") == 0 || strcmp(job, "state") == 0) {
        if (strcmp(job, "state") == 0) {
            sigset_t mask;
            // With a null new set the call changes nothing and only reports the current mask; the
            // SIG_BLOCK argument is then ignored.
            sigprocmask(SIG_BLOCK, nullptr, &mask);
            std::string blocked, ignored;
            for (int sig = 1; sig < 32; sig++) {
                struct sigaction sa;
                if (sigismember(&mask, sig) == 1) blocked += std::to_string(sig) + ",";
                // A null new action makes this a query, so looking at a signal does not alter it.
                if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
                    ignored += std::to_string(sig) + ",";
            }
            char c;
            // One byte tells the three cases apart: the null device gives 0 (eof), a pipe holding
            // "x" gives that letter, and a closed descriptor gives -1 (error).
            ssize_t r = read(0, &c, 1);
            out += "blocked=" + blocked + "\nignored=" + ignored +
                   "\ngroup=" + (getpgrp() == getpid() ? "own" : "parent") + "\nstdin=" +
                   (r == 0  ? "eof"
                    : r > 0 ? std::string(1, c)
                            : "error") +
                   "\n";
        } else {
            const char *seen = getenv("ZEM_PROC_SEEN");
            out += std::string("seen=") + (seen ? seen : "(unset)") + "\n";
        }
        DIR *d = opendir("/proc/self/fd");
        // Listing the directory takes a descriptor of its own. It is remembered here so that the
        // loop can leave it out of the report.
        int self = d ? dirfd(d) : -1;
        // If the directory could not be opened, the condition yields null at once and no fd lines
        // are added.
        while (struct dirent *de = d ? readdir(d) : nullptr) {
            int fd = atoi(de->d_name);
            if (de->d_name[0] != '.' && fd > 2 && fd != self) out += "fd=" + std::to_string(fd) + "\n";
        }
        if (d) closedir(d);
    } else if (strcmp(job, "both") == 0) {
        // Plain write calls reach the descriptors at once and in this order.
        // SameFileTakesBothStreams relies on that when both lead to one file.
        ssize_t n = write(1, "out\n", 4);
        n = write(2, "err\n", 4);
        (void)n;
        _exit(0);
    }
    // Written directly, because text left in a stdio buffer would be lost in the _exit that
    // follows.
    ssize_t n = write(1, out.data(), out.size());
    (void)n;
    _exit(0);
}
// Initialising this constant is what runs child_main before main, and so before the test framework
// sees the child's arguments. child_main uses only library calls and its own locals, so it does
// not depend on other globals being constructed first.
const int child_hook = (child_main(), 0);

std::string self_exe() {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

std::string tmpdir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
    // result points into that array and is copied into the returned string before the array goes
    // away.
    char tmpl[] = "/tmp/zem_proc_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    // A missing file reads like an empty one, so a comparison with non-empty text fails in both
    // cases.
    if (!f) return s;
    int c;
    while ((c = fgetc(f)) != EOF) s += (char)c;
    fclose(f);
    return s;
}

// Command line of the test binary with the given words.
std::string child_line(const std::vector<std::string> &words) {
    std::string line;
    char buf[8192];
    // One word at a time through the builder, so every word is quoted by it.
    if (!Process_BuildCommandLine(buf, sizeof buf, nullptr, self_exe().c_str(), nullptr)) return "";
    line = buf;
    for (const std::string &w : words) {
        if (!Process_BuildCommandLine(buf, sizeof buf, nullptr, w.c_str(), nullptr)) return "";
        line += " ";
        line += buf;
    }
    return line;
}

// Messages collected by capture, as type and text. The list lives as long as the process, so a
// test clears it before its first message.
std::vector<std::pair<int, std::string>> printed;
void capture(const void *text, int type) {
    // The text is copied into a string, so the entry stays valid whatever the sender does with its
    // buffer afterwards.
    printed.emplace_back(type, (const char *)text);
}

}  // namespace

TEST(ProcessBuild, QuotesByTheRuntimeConvention) {
    char buf[256];
    // The directory is joined to the program with a slash, and only the word holding a blank gets
    // quotes. The null ends the list of words.
    ASSERT_NE(Process_BuildCommandLine(buf, sizeof buf, "/opt/prog", "tool.exe", "a b", "x", nullptr),
              nullptr);
    EXPECT_STREQ(buf, "/opt/prog/tool.exe \"a b\" x");
    // errno is not set beforehand, so this expects it to be 0 once the builder has succeeded.
    EXPECT_EQ(errno, 0);

    struct Case {
        const char *word, *quoted;
    } cases[] = {
        {"plain", "plain"},
        {"q\"uote", "q\\\"uote"},
        {"back\\", "back\\"},            // no blank: copied unchanged
        {"two\\\\x", "two\\\\x"},        // backslashes not before a quote
        {"b\\\"q", "b\\\\\\\"q"},        // backslash before a quote doubled
        {"sp ace\\", "\"sp ace\\\\\""},  // trailing backslash before closing quote
        {"tab\there", "\"tab\there\""},
        {"", "\"\""},
    };
    for (const Case &c : cases) {
        ASSERT_NE(Process_BuildCommandLine(buf, sizeof buf, nullptr, c.word, nullptr), nullptr) << c.word;
        EXPECT_STREQ(buf, c.quoted) << c.word;
    }
}

TEST(ProcessBuild, TooSmallBufferWritesNothingBeyond) {
    char want[64];
    ASSERT_NE(Process_BuildCommandLine(want, sizeof want, nullptr, "prog", "a b", nullptr), nullptr);
    // prog "a b" is 10 characters, so 11 bytes are needed with the terminating zero.
    size_t need = strlen(want) + 1;
    char buf[64];
    // The filler shows any byte written past the stated size.
    memset(buf, '#', sizeof buf);
    errno = 0;
    EXPECT_EQ(Process_BuildCommandLine(buf, need - 1, nullptr, "prog", "a b", nullptr), nullptr);
    EXPECT_EQ(errno, ESRCH);
    // Only the bytes from index 10 on must be untouched; what a refused call leaves in the first
    // 10 is not checked.
    for (size_t i = need - 1; i < sizeof buf; i++) EXPECT_EQ(buf[i], '#');
    // The exact size has to be enough, which fixes the limit from both sides: 10 bytes fail and 11
    // succeed.
    EXPECT_NE(Process_BuildCommandLine(buf, need, nullptr, "prog", "a b", nullptr), nullptr);
}

TEST(ProcessSplit, InverseOfQuoting) {
    // Words that are hard to split: empty, quotes alone, backslashes before a quote or at the end,
    // and blanks at either edge.
    std::vector<std::string> words = {"plain",   "a b",      "",     "q\"uote",   "back\\",
                                      "two\\\\", "sp ace\\", "\\\"", "tab\there", "\\\\\"x y\\",
                                      " lead",   "trail ",   "\"\"", "a\\\\b c"};
    std::string line = "prog";
    char buf[256];
    for (const std::string &w : words) {
        ASSERT_NE(Process_BuildCommandLine(buf, sizeof buf, nullptr, w.c_str(), nullptr), nullptr);
        line += " ";
        line += buf;
    }
    char **out = nullptr;
    int n = Process_SplitCommandLine(line.c_str(), &out);
    // One more than the words, for the leading prog.
    ASSERT_EQ(n, (int)words.size() + 1);
    EXPECT_STREQ(out[0], "prog");
    for (size_t i = 0; i < words.size(); i++) EXPECT_EQ(out[i + 1], words[i]) << i;
    // The array ends with a null entry as argv does, and it goes back through Process_FreeWords.
    EXPECT_EQ(out[n], nullptr);
    Process_FreeWords(out);
}

TEST(ProcessRun, ChildGetsTheWordsBack) {
    std::string dir = tmpdir();
    std::string outfile = dir + "/out";
    std::vector<std::string> words = {"a b", "", "q\"uote", "end\\", "sp ace\\", "\\\"", "x\\\\\"y z"};
    ASSERT_TRUE(Env_Set("ZEM_PROC_CHILD", "args"));
    int st = Process_Run(child_line(words).c_str(), outfile.c_str(), nullptr);
    // Removed right after the run, so that a child started by a later test does not take up this
    // job.
    Env_Unset("ZEM_PROC_CHILD");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(errno, 0);
    std::string want;
    // Builds the same text as the args job, so a word that was split, joined or lost on the way
    // shows up as a difference.
    for (const std::string &w : words) want += std::to_string(w.size()) + ":" + w + "\n";
    EXPECT_EQ(read_file(outfile), want);
}

TEST(ProcessRun, ExitStatusIsCodeTimes256) {
    ASSERT_TRUE(Env_Set("ZEM_PROC_CHILD", "exit"));
    // The result is a raw wait status with the exit code in its second byte: 2 * 256 = 512.
    EXPECT_EQ(Process_Run(child_line({"2"}).c_str(), nullptr, nullptr), 512);
    EXPECT_EQ(Process_Wait(child_line({"1"}).c_str()), 256);
    std::string exe = self_exe();
    // This call takes the words as an array ended by null, so no quoting is involved. The strings
    // must stay alive until it returns.
    char *argv[] = {exe.data(), (char *)"3", nullptr};
    EXPECT_EQ(Process_WaitStatus(argv), 768);
    Env_Unset("ZEM_PROC_CHILD");
}

TEST(ProcessRun, MissingProgramGivesMinusOne) {
    errno = 0;
    // Three ways of not finding a program: a full path, a bare name and an empty line. Each must
    // give -1 and not the status of some child.
    EXPECT_EQ(Process_Run("/nonexistent/zem_no_such_program arg", nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(Process_Run("zem_no_such_program_in_path", nullptr, nullptr), -1);
    EXPECT_EQ(Process_Run("", nullptr, nullptr), -1);
    EXPECT_EQ(Process_GetOutput("/nonexistent/zem_no_such_program"), nullptr);
    EXPECT_EQ(errno, EPERM);
}

TEST(ProcessRun, UnopenableOutputFileGivesMinusOne) {
    ASSERT_TRUE(Env_Set("ZEM_PROC_CHILD", "exit"));
    // The child would exit with 0, so -1 can only come from the output file that cannot be opened.
    EXPECT_EQ(Process_Run(child_line({"0"}).c_str(), "/nonexistent/dir/out", nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    Env_Unset("ZEM_PROC_CHILD");
}

TEST(ProcessRun, CommandInterpreterIsRefused) {
    message_printer_t old = message_set_printer(capture);
    printed.clear();
    EXPECT_EQ(Process_Run("cmd /c \"echo hi\"", nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    // The interpreter has to be recognised behind a directory, in capitals and with its extension
    // as well.
    EXPECT_EQ(Process_Run("C:\\windows\\system32\\CMD.EXE /C dir", nullptr, nullptr), -1);
    // The old printer goes back before the ASSERT below, which leaves the test at once when it
    // fails.
    message_set_printer(old);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0].first, MSG_ERROR);
    EXPECT_NE(printed[0].second.find("Command interpreter"), std::string::npos);
}

TEST(ProcessRun, ChildSeesEnvSetAndNoDescriptors) {
    // A descriptor opened without close-on-exec still stays out of the child.
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_TRUE(Env_Set("ZEM_PROC_SEEN", "value from Env_Set"));
    ASSERT_TRUE(Env_Set("ZEM_PROC_CHILD", "fds"));
    const char *out = Process_GetOutput(child_line({}).c_str());
    Env_Unset("ZEM_PROC_CHILD");
    close(leaky);
    ASSERT_NE(out, nullptr);
    // The exact match also proves that no fd= line was printed, neither for the leaked descriptor
    // nor for the channel that collects the output.
    EXPECT_STREQ(out, "seen=value from Env_Set\n");
}

TEST(ProcessRun, SameFileTakesBothStreams) {
    std::string dir = tmpdir();
    std::string file = dir + "/both";
    ASSERT_TRUE(Env_Set("ZEM_PROC_CHILD", "both"));
    // Both streams have to share one file position. Opened separately, each would start at 0 and
    // the 4 bytes "err\n" would cover the 4 bytes "out\n".
    EXPECT_EQ(Process_Run(child_line({}).c_str(), file.c_str(), file.c_str()), 0);
    EXPECT_EQ(read_file(file), "out\nerr\n");
    std::string out = dir + "/o", err = dir + "/e";
    EXPECT_EQ(Process_Run(child_line({}).c_str(), out.c_str(), err.c_str()), 0);
    Env_Unset("ZEM_PROC_CHILD");
    EXPECT_EQ(read_file(out), "out\n");
    EXPECT_EQ(read_file(err), "err\n");
}

TEST(ProcessRun, GetOutputReusesItsBuffer) {
    ASSERT_TRUE(Env_Set("ZEM_PROC_CHILD", "args"));
    const char *a = Process_GetOutput(child_line({"first word"}).c_str());
    ASSERT_NE(a, nullptr);
    // Checked before the next call, because the same buffer may serve that one. "first word" has
    // 10 characters.
    EXPECT_STREQ(a, "10:first word\n");
    const char *b = Process_GetOutput(child_line({"x"}).c_str());
    Env_Unset("ZEM_PROC_CHILD");
    ASSERT_NE(b, nullptr);
    // The shorter second answer must not carry a rest of the longer first one.
    EXPECT_STREQ(b, "1:x\n");
}

TEST(ConsoleCtrl, SigintRunsHandlerOnMainThread) {
    message_printer_t old = message_set_printer(capture);
    printed.clear();
    ConsoleCtrl_ClearCaught();
    ASSERT_TRUE(ConsoleCtrl_Install(ConsoleCtrl_Handler));
    ASSERT_GE(ConsoleCtrl_WakeFd(), 0);
    raise(SIGINT);
    // raise returns only after the signal's catcher has run on this thread, so the descriptor
    // should be readable already. The limit of 1000 ms only keeps a failure from hanging.
    struct pollfd p = {ConsoleCtrl_WakeFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1);  // the catcher woke the loop
    EXPECT_TRUE(printed.empty());     // nothing ran inside the signal handler
    EXPECT_EQ(ConsoleCtrl_WasCaught(), 1);
    raise(SIGTERM);
    // SIGINT and SIGTERM are both waiting here, and one call delivers both, the interrupt first.
    // The result is 1 all the same, so it is not a count of events.
    EXPECT_EQ(ConsoleCtrl_Dispatch(), 1);
    EXPECT_TRUE(ConsoleCtrl_Remove(ConsoleCtrl_Handler));
    message_set_printer(old);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0].first, MSG_INFO);
    EXPECT_EQ(printed[0].second, "\n*************** Caught CTRL_C_EVENT ***************\n");
    EXPECT_EQ(printed[1].second, "\n*************** Caught CTRL_SHUTDOWN_EVENT ***************\n");
    // The caught flag outlives the removal of the handler and would otherwise be seen by a later
    // test.
    ConsoleCtrl_ClearCaught();
    EXPECT_EQ(ConsoleCtrl_WasCaught(), 0);
}

TEST(ConsoleCtrl, HandlersNameTheEvents) {
    message_printer_t old = message_set_printer(capture);
    printed.clear();
    ConsoleCtrl_ClearCaught();
    // For the close event the short handler returns 0, which passes the event on, and it neither
    // sets the caught flag nor prints.
    EXPECT_EQ(ConsoleCtrl_HandlerShort(CONSOLE_CTRL_CLOSE_EVENT), 0);
    EXPECT_EQ(ConsoleCtrl_WasCaught(), 0);
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(ConsoleCtrl_HandlerShort(CONSOLE_CTRL_BREAK_EVENT), 1);
    EXPECT_EQ(ConsoleCtrl_WasCaught(), 1);
    EXPECT_EQ(ConsoleCtrl_Handler(CONSOLE_CTRL_LOGOFF_EVENT), 1);
    // An event without a name is still taken as handled, and its number is printed in place of the
    // name.
    EXPECT_EQ(ConsoleCtrl_Handler(42), 1);
    message_set_printer(old);
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0].second, "\n************** Caught CTRL_BREAK_EVENT **************\n");
    EXPECT_EQ(printed[1].second, "\n*************** Caught CTRL_LOGOFF_EVENT ***************\n");
    EXPECT_EQ(printed[2].second, "\n*************** Caught 42 ***************\n");
    ConsoleCtrl_ClearCaught();
}

TEST(ConsoleCtrl, NewestHandlerFirstAndRemove) {
    // Static, so that the lambdas can use it without a capture; only a lambda without captures
    // converts to a plain function pointer.
    static std::vector<int> calls;
    calls.clear();
    auto first = [](unsigned long) -> int {
        calls.push_back(1);
        return 1;
    };
    auto second = [](unsigned long) -> int {
        calls.push_back(2);
        return 0;  // passes the event on
    };
    ASSERT_TRUE(ConsoleCtrl_Install(first));
    ASSERT_TRUE(ConsoleCtrl_Install(second));
    raise(SIGQUIT);
    EXPECT_EQ(ConsoleCtrl_Dispatch(), 1);
    // The newest handler runs first, notes 2 and returns 0, so the event moves on to the older
    // one, which notes 1 and ends the search.
    EXPECT_EQ(calls, (std::vector<int>{2, 1}));
    EXPECT_TRUE(ConsoleCtrl_Remove(second));
    // A handler that is no longer installed cannot be removed again.
    EXPECT_FALSE(ConsoleCtrl_Remove(second));
    EXPECT_TRUE(ConsoleCtrl_Remove(first));
    ConsoleCtrl_ClearCaught();
}

TEST(Etc, WriteToClosedSocketGivesEpipe) {
    Etc_WinsockInit();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    close(sv[1]);
    errno = 0;
    // With the default action of SIGPIPE this write would end the whole test program, so getting
    // an error back shows that the start-up call has dealt with the signal.
    EXPECT_EQ(write(sv[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
}

TEST(Etc, SocketInSet) {
    Etc_SocketSet a = {}, b = {};
    b.fd_count = 3;
    b.fd_array[0] = 4;
    b.fd_array[1] = 9;
    b.fd_array[2] = 7;
    EXPECT_EQ(Etc_SocketInSet(&a, &b), 0);  // empty first set
    a.fd_count = 1;
    a.fd_array[0] = 7;
    // 7 is the last of the three entries in b, so the search has to go through the whole set.
    EXPECT_EQ(Etc_SocketInSet(&a, &b), 1);
    a.fd_array[0] = 5;
    EXPECT_EQ(Etc_SocketInSet(&a, &b), 0);
    b.fd_count = 1000;  // a damaged count never reads past the array
    EXPECT_EQ(Etc_SocketInSet(&a, &b), 0);
}

TEST(ConsoleCtrl, IgnoreBreakOutlivesHandlers) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In a child: the test changes process-wide signal dispositions.
        ConsoleCtrl_Install(ConsoleCtrl_HandlerShort);
        ConsoleCtrl_IgnoreBreak();
        ConsoleCtrl_Remove(ConsoleCtrl_HandlerShort);
        // If the removal had brought back the default action, this would kill the child and
        // WIFEXITED below would fail. If the signal were still caught, the exit code would be 1.
        raise(SIGINT);
        _exit(ConsoleCtrl_WasCaught() == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(ConsoleCtrl, UnhandledEventTakesTheDefaultAction) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ConsoleCtrl_Install(ConsoleCtrl_HandlerShort);
        raise(SIGHUP);           // close event: the short handler passes it on
        ConsoleCtrl_Dispatch();  // ends the process as SIGHUP would
        // Reached only if Dispatch returns, and then the parent sees a normal exit and WIFSIGNALED
        // fails.
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGHUP);
}

// Starts the test binary with a job and options; gives what it printed on
// standard output (a pipe given as descriptor 1) and its wait status.
static std::string spawn_job(const char *job, Spawn_Options o, int *status,
                             std::vector<std::string> env = {}) {
    int out[2];
    // Close-on-exec on both ends means that the child keeps only the copy placed at descriptor 1.
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    std::string exe = self_exe();
    std::vector<char *> argv = {exe.data(), nullptr};
    env.push_back(std::string("ZEM_PROC_CHILD=") + job);
    std::vector<char *> envp;
    // The pointers are taken after the last push_back, since a growing vector moves its strings
    // and would leave them dangling. The child's environment holds just these entries.
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    o.fd[1] = out[1];
    o.envp = envp.data();
    pid_t pid = spawn_start(argv.data(), &o);
    // The parent's write end must be closed before reading, or the loop below would never see the
    // end of the pipe.
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(out[0]);
    if (pid < 0) return "spawn failed: " + std::string(strerror(errno));
    // Waiting comes after the pipe is drained; a child that filled the pipe could otherwise never
    // finish.
    EXPECT_EQ(1, spawn_wait(pid, status));
    return text;
}

TEST(Spawn, ChildStartsCleanWhateverTheParentHolds) {
    // The parent ignores and blocks signals and holds a descriptor without close-on-exec.
    struct sigaction ign = {}, old_pipe, old_hup;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    sigaction(SIGHUP, &ign, &old_hup);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    int leak = open("/dev/null", O_RDONLY);
    Spawn_Options o;
    o.fd[0] = SPAWN_DEVNULL;
    int status = -1;
    std::string text = spawn_job("state", o, &status);
    close(leak);
    // Mask and signal actions belong to the whole test program, so they are put back before
    // anything is checked.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    // Both lists are empty and no fd= line follows: the ignored signals, the blocked SIGUSR1 and
    // the open descriptor all stayed behind in the parent.
    EXPECT_EQ("blocked=\nignored=\ngroup=parent\nstdin=eof\n", text);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Spawn, DescriptorsGroupAndPathAsAsked) {
    int in[2];
    ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
    // The byte waits in the pipe, so the write end can be closed before the child starts and the
    // child still reads "x".
    ASSERT_EQ(1, write(in[1], "x", 1));
    close(in[1]);
    Spawn_Options o;
    o.fd[0] = in[0];
    o.fd[3] = SPAWN_DEVNULL;
    o.own_group = true;
    int status = -1;
    std::string text = spawn_job("state", o, &status);
    close(in[0]);
    // Descriptor 3 is the one asked for above, and nothing else above 2 may appear.
    EXPECT_EQ("blocked=\nignored=\ngroup=own\nstdin=x\nfd=3\n", text);

    // Without the path search a bare name is not found; with it a program on PATH is.
    char name[] = "true";
    char *argv[] = {name, nullptr};
    Spawn_Options plain;
    errno = 0;
    // The failed start is reported to the parent itself, as -1 with errno, and not as the exit
    // status of a child.
    EXPECT_EQ(-1, spawn_start(argv, &plain));
    EXPECT_EQ(ENOENT, errno);
    Spawn_Options search;
    search.search_path = true;
    pid_t pid = spawn_start(argv, &search);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(1, spawn_wait(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0, spawn_wait(pid, &status));  // only the caller's own child, once
    EXPECT_EQ(ECHILD, errno);
}
