// Workers of the idrlib process rows: commands run and waited for, background
// children with their output in files, and up to ten children connected
// through pipes. Every child is started with posix_spawn from an argument
// vector; command lines are split into words and never given to a shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ccg.h"
#include "emi.h"
#include "plat/Fdio.h"
#include "plat/Process.h"
#include "plat/Spawn.h"
#include "rfcsrv.h"

namespace {

// The words of a start: program first; empty when the start is refused.
struct Words {
    std::vector<std::string> words;
    std::vector<char *> argv() {
        std::vector<char *> v;
        for (std::string &w : words) v.push_back(w.data());
        v.push_back(nullptr);
        return v;
    }
};

// Splits a command line; a line that needs a shell or names the command
// interpreter is refused with a message (errno EINVAL).
bool words_of_line(const char *entry, const char *line, Words &w) {
    w.words.clear();
    if (line == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (Process_NeedsShell(line)) {
        EMI(2, EMI_CCALL_NEEDS_SHELL, entry, line);
        errno = EINVAL;
        return false;
    }
    char **split = nullptr;
    int n = Process_SplitCommandLine(line, &split);
    if (n > 0) {
        for (int i = 0; i < n; i++) w.words.push_back(split[i]);
    } else if (n == 0) {
        errno = ENOENT;
    }
    Process_FreeWords(split);
    if (!w.words.empty() && Process_IsInterpreter(w.words[0].c_str())) {
        EMI(2, EMI_CCALL_NEEDS_SHELL, entry, line);
        w.words.clear();
        errno = EINVAL;
    }
    return !w.words.empty();
}

// Program and argument array: the array's first element is the program's
// own name and is not passed on.
bool words_of_array(const char *program, char **args, Words &w) {
    w.words.clear();
    if (program == nullptr || *program == '\0') {
        errno = ENOENT;
        return false;
    }
    w.words.push_back(program);
    if (args && args[0])
        for (char **a = args + 1; *a; a++) w.words.push_back(*a);
    return true;
}

// Opens an output file named by a script: never through a link, never
// waiting on a FIFO without a reader; -1 with errno.
int open_output(const char *name, bool append) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    flags |= append ? O_APPEND : O_TRUNC;
    int fd = open(name, flags, 0666);
    if (fd < 0) return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// The child's output and error descriptors for a start; the same name for
// both makes one opened file serve both streams.
struct Outputs {
    int out = -1, err = -1;
    ~Outputs() {
        if (err >= 0 && err != out) close(err);
        if (out >= 0) close(out);
    }
    bool open(const char *outfile, const char *errfile, bool append) {
        bool have_out = outfile && *outfile, have_err = errfile && *errfile;
        if (have_out && (out = open_output(outfile, append)) < 0) return false;
        if (have_err) {
            if (have_out && strcmp(outfile, errfile) == 0)
                err = out;
            else if ((err = open_output(errfile, append)) < 0)
                return false;
        }
        return true;
    }
};

pid_t start(Words &w, int in, int out, int err) {
    std::vector<char *> argv = w.argv();
    Spawn_Options o;
    o.fd[0] = in;
    o.fd[1] = out;
    o.fd[2] = err;
    o.search_path = true;
    return spawn_start(argv.data(), &o);
}

// The start-failure line on standard error.
void start_failed(const char *entry, const char *command) {
    int e = errno;
    fprintf(stderr, "%s: Cannot execute command '%s': %s\n", entry, command ? command : "", strerror(e));
    fflush(stderr);
    errno = e;
}

// Waits for the child while the RFC layer serves requests.
int wait_serving(pid_t pid) {
    int saved = callback_get_rfc_poll();
    callback_set_rfc_poll(1);
    int status = callback_wait_child((int)pid);
    callback_set_rfc_poll(saved);
    return status;
}

// Runs the words with both output streams into one pipe and reads all of it;
// blocks without serving. 1 with the text, 0 when the child did not start.
bool capture(Words &w, std::string &text) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid_t pid = start(w, SPAWN_KEEP, p[1], p[1]);
    close(p[1]);
    if (pid < 0) {
        int e = errno;
        close(p[0]);
        errno = e;
        return false;
    }
    size_t limit = idrio_read_limit();
    bool too_big = false;
    char buf[65536];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() + (size_t)n > limit) too_big = true;
        if (!too_big) text.append(buf, (size_t)n);
    }
    close(p[0]);
    int status = 0;
    spawn_wait(pid, &status);
    // Only this child's exit is forgotten: an outer wait keeps its own.
    callback_forget_pid((int)pid);
    if (too_big) {
        EMI(2, EMI_IDRIO_TOO_BIG, "Idrlib_exec_cmd", "the output", std::to_string(limit).c_str());
        text.clear();
    }
    return true;
}

std::string g_cmd_text;   // result of Idrlib_exec_cmd
std::string g_sync_text;  // result of Idrlib_exec_sync

const char *run_captured(const char *entry, const char *command, Words &w, bool ok, std::string &result) {
    std::string text;
    if (!ok || !capture(w, text)) {
        start_failed(entry, command);
        text = std::string(entry) + ": Cannot execute command '" + (command ? command : "") + "'\n";
    }
    result = text;
    return result.c_str();
}

// A background start; SIGCHLD is held so that the child's exit cannot be
// recorded before an earlier record of its id is forgotten.
int start_async(const char *program, char **args, const char *line, const char *outfile, const char *errfile,
                int flags) {
    callback_install_sigchld();
    Words w;
    const char *shown = line ? line : program;
    bool ok = line ? words_of_line("Idrlib_exec_async", line, w) : words_of_array(program, args, w);
    Outputs o;
    if (ok) ok = o.open(outfile, errfile, (flags & IDRLIB_APPEND) != 0);
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    pid_t pid =
        ok ? start(w, SPAWN_KEEP, o.out >= 0 ? o.out : SPAWN_KEEP, o.err >= 0 ? o.err : SPAWN_KEEP) : -1;
    int e = errno;
    if (pid > 0) callback_forget_pid((int)pid);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    if (pid < 0) {
        start_failed("Idrlib_exec_async", shown);
        return -1;
    }
    return (int)pid;
}

int run_waited(const char *entry, const char *command, bool serving) {
    Words w;
    pid_t pid = words_of_line(entry, command, w) ? start(w, SPAWN_KEEP, SPAWN_KEEP, SPAWN_KEEP) : -1;
    if (pid < 0) {
        start_failed(entry, command);
        return -1;
    }
    if (serving) return wait_serving(pid);
    int status = 0;
    if (!spawn_wait(pid, &status)) return -1;
    callback_forget_pid((int)pid);
    return status;
}

// ---- pipes ----
const int PIPE_SLOTS = 10;
struct PSLOT {
    int wfd;     // the engine's end of the child's standard input, -1 none
    int rfd;     // the engine's end of the child's standard output, -1 none
    int pid;     // 0: free
    int eof;     // end of the read side seen
    int stream;  // handle of the stream over rfd, 0 none
};
PSLOT g_pipes[PIPE_SLOTS] = {{-1, -1, 0, 0, 0}, {-1, -1, 0, 0, 0}, {-1, -1, 0, 0, 0}, {-1, -1, 0, 0, 0},
                             {-1, -1, 0, 0, 0}, {-1, -1, 0, 0, 0}, {-1, -1, 0, 0, 0}, {-1, -1, 0, 0, 0},
                             {-1, -1, 0, 0, 0}, {-1, -1, 0, 0, 0}};

// The slot in use at index, or nil after a message.
PSLOT *slot_of(const char *entry, int index) {
    if (index < 0 || index >= PIPE_SLOTS || g_pipes[index].pid == 0) {
        EMI(2, EMI_PROC_BAD_SLOT, entry, std::to_string(index).c_str());
        return nullptr;
    }
    return &g_pipes[index];
}

std::string g_pipe_text;  // result of Idrlib_get_pipe

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

int idrlib_async_flags(char **options) {
    int flags = 0;
    for (char **o = options; o && *o; o++) {
        if (strcmp(*o, "inherit") == 0) flags |= IDRLIB_INHERIT;
        if (strcmp(*o, "append") == 0) flags |= IDRLIB_APPEND;
        if (strcmp(*o, "show") == 0) flags |= IDRLIB_SHOW;
        if (strcmp(*o, "hide") == 0) flags |= IDRLIB_HIDE;
    }
    return flags;
}

int idrlib_window_hidden(int flags) {
    return (flags & IDRLIB_HIDE) && !(flags & IDRLIB_SHOW) ? 1 : 0;
}

const char *Idrlib_exec_cmd(const char *command) {
    Words w;
    bool ok = words_of_line("Idrlib_exec_cmd", command, w);
    return run_captured("Idrlib_exec_cmd", command, w, ok, g_cmd_text);
}

const char *Idrlib_exec_sync(const char *program, char **args) {
    Words w;
    bool ok = words_of_array(program, args, w);
    return run_captured("Idrlib_exec_sync", program, w, ok, g_sync_text);
}

int Idrlib_exec_system(const char *command) {
    return run_waited("Idrlib_exec_system", command, false);
}

int Idrlib_exec_system2(const char *command) {
    return run_waited("Idrlib_exec_system2", command, true);
}

int Idrlib_exec_async(const char *program, char **args, const char *outfile, const char *errfile) {
    return start_async(program, args, nullptr, outfile, errfile, IDRLIB_SHOW);
}
int Idrlib_exec_async_append(const char *program, char **args, const char *outfile, const char *errfile) {
    return start_async(program, args, nullptr, outfile, errfile, IDRLIB_SHOW | IDRLIB_APPEND);
}
int Idrlib_exec_async_hide(const char *program, char **args, const char *outfile, const char *errfile) {
    return start_async(program, args, nullptr, outfile, errfile, IDRLIB_HIDE);
}
int Idrlib_exec_async_ex(const char *program, char **args, const char *outfile, const char *errfile,
                         char **options) {
    return start_async(program, args, nullptr, outfile, errfile, idrlib_async_flags(options));
}
int Idrlib_exec_async_str(const char *command, const char *outfile, const char *errfile) {
    return start_async(nullptr, nullptr, command ? command : "", outfile, errfile, IDRLIB_SHOW);
}

int Idrlib_exec_serial(const char *program, char **args, const char *outfile, const char *errfile) {
    int pid = Idrlib_exec_async(program, args, outfile, errfile);
    return pid < 0 ? -1 : wait_serving(pid);
}
int Idrlib_exec_serial_append(const char *program, char **args, const char *outfile, const char *errfile) {
    int pid = Idrlib_exec_async_append(program, args, outfile, errfile);
    return pid < 0 ? -1 : wait_serving(pid);
}

int Idrlib_open_pipe(const char *command, int flags) {
    int index = 0;
    while (index < PIPE_SLOTS && g_pipes[index].pid != 0) index++;
    if (index == PIPE_SLOTS) return PIPE_SLOTS;
    if ((flags & IDRLIB_PIPE_FROM) && !(flags & IDRLIB_PIPE_REQUIRED)) {
        EMI(2, EMI_PROC_PIPE_FLAGS, "Idrlib_open_pipe", std::to_string(flags).c_str());
        return -1;
    }
    callback_install_sigchld();
    // A write to a child that has gone fails with EPIPE instead of ending us.
    signal(SIGPIPE, SIG_IGN);
    PSLOT &s = g_pipes[index];
    s = {-1, -1, 0, 0, 0};
    Words w;
    if (!words_of_line("Idrlib_open_pipe", command, w)) {
        start_failed("Idrlib_open_pipe", command);
        EMI(2, EMI_PROC_NOT_STARTED, "Idrlib_open_pipe", command ? command : "");
        return -1;
    }
    int to[2] = {-1, -1}, from[2] = {-1, -1};
    bool ok = true;
    if (flags & IDRLIB_PIPE_TO) ok = pipe2(to, O_CLOEXEC) == 0;
    if (ok && (flags & IDRLIB_PIPE_FROM)) ok = pipe2(from, O_CLOEXEC) == 0;
    pid_t pid = -1;
    if (ok) pid = start(w, to[0] >= 0 ? to[0] : SPAWN_KEEP, from[1] >= 0 ? from[1] : SPAWN_KEEP, SPAWN_KEEP);
    int e = errno;
    close_fd(to[0]);
    close_fd(from[1]);
    if (pid < 0) {
        close_fd(to[1]);
        close_fd(from[0]);
        errno = e;
        start_failed("Idrlib_open_pipe", command);
        EMI(2, EMI_PROC_NOT_STARTED, "Idrlib_open_pipe", command);
        return -1;
    }
    s.wfd = to[1];
    s.rfd = from[0];
    s.pid = (int)pid;
    return index;
}

void Idrlib_put_pipe(const char *text, int index) {
    PSLOT *s = slot_of("Idrlib_put_pipe", index);
    if (s == nullptr || text == nullptr) return;
    if (s->wfd < 0) {
        EMI(2, EMI_PROC_BAD_SLOT, "Idrlib_put_pipe", std::to_string(index).c_str());
        return;
    }
    size_t len = strlen(text), off = 0;
    while (off < len) {
        ssize_t n = write(s->wfd, text + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += (size_t)n;
    }
}

const char *Idrlib_get_pipe(int index, int n) {
    g_pipe_text.clear();
    PSLOT *s = slot_of("Idrlib_get_pipe", index);
    if (s == nullptr) return "";
    if (n < 0 || n > IDRLIB_PIPE_READ_MAX) {
        EMI(2, EMI_CCALL_ARG_RANGE, "Idrlib_get_pipe", std::to_string(n).c_str());
        return "";
    }
    if (s->rfd < 0 || s->eof) return "";
    std::string buf((size_t)(n == 0 ? IDRLIB_PIPE_READ_MAX - 1 : n), '\0');
    ssize_t r;
    do {
        r = read(s->rfd, buf.data(), buf.size());
    } while (r < 0 && errno == EINTR);
    if (r == 0) s->eof = 1;
    if (r <= 0) return "";
    buf.resize((size_t)r);
    g_pipe_text = buf.c_str();  // the text ends at a zero byte
    return g_pipe_text.c_str();
}

int Idrlib_pipe_eof(int index) {
    PSLOT *s = slot_of("Idrlib_pipe_eof", index);
    return s ? s->eof : 0;
}

// A stream over a copy of the read descriptor; closing the slot closes it.
int Idrlib_pipe_out_stream(int index, const char *mode) {
    PSLOT *s = slot_of("Idrlib_pipe_out_stream", index);
    if (s == nullptr) return 0;
    if (s->rfd < 0) {
        EMI(2, EMI_PROC_BAD_SLOT, "Idrlib_pipe_out_stream", std::to_string(index).c_str());
        return 0;
    }
    if (s->stream != 0 && idrio_handle_stream(s->stream) != nullptr) return s->stream;
    (void)mode;  // text and binary mode are the same here
    int fd = fcntl(s->rfd, F_DUPFD_CLOEXEC, 3);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        return 0;
    }
    s->stream = idrio_handle_register(f);
    if (s->stream == 0) fclose(f);
    return s->stream;
}

int Idrlib_close_pipe(int index) {
    PSLOT *s = slot_of("Idrlib_close_pipe", index);
    if (s == nullptr) return -1;
    int pid = s->pid;
    FILE *f = s->stream ? idrio_handle_stream(s->stream) : nullptr;
    if (f != nullptr) {
        idrio_handle_release(s->stream);
        fclose(f);
    }
    close_fd(s->wfd);
    close_fd(s->rfd);
    *s = {-1, -1, 0, 0, 0};
    return callback_wait_child(pid);
}

const char *Idrlib_exec_cmd_input(const char *command, const char *input) {
    (void)command;
    (void)input;
    EMI(2, EMI_CCALL_NOT_ON_SYSTEM, "Idrlib_exec_cmd_input");
    return "";
}

int Idrlib_exec_pipe(const char *command, const char *input) {
    (void)command;
    (void)input;
    EMI(2, EMI_CCALL_NOT_ON_SYSTEM, "Idrlib_exec_pipe");
    return -1;
}
