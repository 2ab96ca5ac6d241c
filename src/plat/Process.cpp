// External programs: quoted command lines, spawning from an argument vector
// (never through a shell), waiting for the child's own pid, capturing output.
#include "plat/Process.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/Path.h"
#include "plat/Spawn.h"
#include "plat/message.h"

namespace {

// Longest command line accepted for splitting.
const size_t PROC_LINE_MAX = 131072;

// Holds the text returned by Process_GetOutput, whose pointer is good until a later call fills it
// again.
std::string proc_output;

// Appends one word quoted so that the runtime's splitting gives it back
// unchanged: blanks and tabs (and the empty word) are enclosed in double
// quotes; a quote gets a backslash and the backslashes before it doubled;
// backslashes before a closing quote are doubled as well.
void proc_quote(std::string &out, const char *word) {
    // Other special characters need no quotes because no shell reads the line; proc_split breaks
    // words at blanks and tabs alone.
    bool quoted = !*word || strpbrk(word, " \t") != nullptr;
    if (quoted) out += '"';
    for (const char *p = word;;) {
        size_t n = 0;
        while (p[n] == '\\') n++;
        if (p[n] == '"') {
            // One backslash and a quote, \", become \\\": two backslashes for the one, then the
            // escaped quote.
            out.append(2 * n, '\\');
            out += "\\\"";
            p += n + 1;
        } else if (p[n] == '\0') {
            // In a quoted word the closing quote follows directly, so "my dir\" must end in two
            // backslashes or the last one would escape that quote. Unquoted words keep theirs as
            // they are.
            out.append(quoted ? 2 * n : n, '\\');
            break;
        } else {
            out.append(n, '\\');
            out += p[n];
            p += n + 1;
        }
    }
    if (quoted) out += '"';
}

bool proc_split(const char *line, std::vector<std::string> &words) {
    words.clear();
    if (strlen(line) > PROC_LINE_MAX) {
        errno = E2BIG;
        return false;
    }
    const char *p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        std::string word;
        bool inq = false;
        // Quotes may open and close inside a word, so a"b c"d gives the one word "ab cd", and ""
        // gives an empty word. A quote left open runs to the end of the line.
        while (*p && (inq || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                size_t n = 0;
                while (p[n] == '\\') n++;
                if (p[n] == '"') {
                    // Half of the backslashes before a quote are kept. Three give one backslash
                    // and a literal quote; two give one backslash, and the quote then switches
                    // quoting.
                    word.append(n / 2, '\\');
                    if (n % 2) {
                        word += '"';
                        p += n + 1;
                    } else {
                        p += n;  // the quote toggles quoting next
                    }
                } else {
                    // Backslashes that no quote follows are literal, so a path like C:\dir passes
                    // through unchanged.
                    word.append(n, '\\');
                    p += n;
                }
            } else if (*p == '"') {
                inq = !inq;
                p++;
            } else {
                word += *p++;
            }
        }
        words.push_back(word);
    }
    return true;
}

// The command interpreter is never run: its lines are shell text.
bool proc_is_interpreter(const char *program) {
    const char *base = program;
    // Both kinds of slash separate directories, so "C:\x\cmd.exe" is matched by its last part,
    // without regard to case.
    for (const char *p = program; *p; p++) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return strcasecmp(base, "cmd") == 0 || strcasecmp(base, "cmd.exe") == 0;
}

// Spawns argv with optional stdout/stderr descriptors and waits for it.
// Gives the wait status, or -1 with EPERM.
int proc_spawn_wait(char *const argv[], int outfd, int errfd) {
    if (!argv || !argv[0] || !argv[0][0]) {
        errno = EPERM;
        return -1;
    }
    if (proc_is_interpreter(argv[0])) {
        message_print(MSG_ERROR, "Command interpreter lines are not run: %s\n", argv[0]);
        errno = EPERM;
        return -1;
    }
    Spawn_Options o;
    o.fd[1] = outfd;
    o.fd[2] = errfd;
    o.search_path = true;
    pid_t pid = spawn_start(argv, &o);
    if (pid < 0) {
        message_print(MSG_DEBUG, "Cannot start %s: %s\n", argv[0], strerror(errno));
        errno = EPERM;
        return -1;
    }
    int status = 0;
    if (!spawn_wait(pid, &status)) {
        errno = EPERM;
        return -1;
    }
    // A cleared errno marks success, so callers can tell a real status from the -1 with EPERM. The
    // status is the raw wait form, to be taken apart with WIFEXITED and its relatives.
    errno = 0;
    return status;
}

// ptrs points into the strings held by words, so words must not be changed or the struct copied
// while ptrs is in use.
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
};

// Fails for a null, overlong or blank line. Pointers are taken after the splitting is done,
// because a growing vector moves its strings, and short ones carry their text inside the object.
// The closing nullptr ends the vector as exec-style calls expect.
bool proc_argv(const char *cmdline, Argv &a) {
    if (!cmdline || !proc_split(cmdline, a.words) || a.words.empty()) return false;
    for (std::string &w : a.words) a.ptrs.push_back(w.data());
    a.ptrs.push_back(nullptr);
    return true;
}

int proc_open_out(const char *name) {
    return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
}

}  // namespace

// Takes further words up to a null pointer and quotes each one, so that proc_split returns them
// unchanged. The line is built aside and copied when it fits with its NUL, so buffer stays
// untouched on failure.
char *Process_BuildCommandLine(char *buffer, size_t size, const char *directory, const char *program, ...) {
    if (!buffer || !program) {
        errno = EINVAL;
        return nullptr;
    }
    const char *word = program;
    if (directory) {
        word = Path_AddName(directory, program);
        if (!word) {
            errno = ESRCH;
            return nullptr;
        }
    }
    std::string line;
    proc_quote(line, word);
    va_list ap;
    va_start(ap, program);
    for (const char *arg = va_arg(ap, const char *); arg; arg = va_arg(ap, const char *)) {
        line += ' ';
        proc_quote(line, arg);
    }
    va_end(ap);
    if (line.size() + 1 > size) {
        errno = ESRCH;
        return nullptr;
    }
    memcpy(buffer, line.c_str(), line.size() + 1);
    errno = 0;
    return buffer;
}

// Returns the number of words and hands over an array to be released with Process_FreeWords. A
// blank line gives 0 and an array holding just the null end; on failure *words is not set.
int Process_SplitCommandLine(const char *line, char ***words) {
    if (!line || !words) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> v;
    if (!proc_split(line, v)) return -1;
    char **out = (char **)calloc(v.size() + 1, sizeof(char *));
    if (!out) {
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < v.size(); i++) {
        out[i] = strdup(v[i].c_str());
        if (!out[i]) {
            // The zeroed slots after the last copied word end the array, so the partial result can
            // be freed normally.
            Process_FreeWords(out);
            errno = ENOMEM;
            return -1;
        }
    }
    *words = out;
    return (int)v.size();
}

// Looks for characters that mean something to a shell, using the same quote and backslash rules as
// proc_split. '$', '`' and a newline count even inside double quotes; the others just outside
// them.
int Process_NeedsShell(const char *line) {
    if (!line) return 0;
    bool inq = false;
    for (const char *p = line; *p; p++) {
        if (*p == '\\') {
            size_t n = 0;
            while (p[n] == '\\') n++;
            // An odd run before a quote escapes it; an even run leaves it quoting.
            p += (p[n] == '"' && n % 2) ? n : n - 1;
            continue;
        }
        if (*p == '"') {
            inq = !inq;
        } else if (*p == '$' || *p == '`' || *p == '\n') {
            return 1;
        } else if (!inq && strchr("|&;<>()'*?[~", *p) != nullptr) {
            return 1;
        }
    }
    return 0;
}

int Process_IsInterpreter(const char *program) {
    return program && proc_is_interpreter(program) ? 1 : 0;
}

void Process_FreeWords(char **words) {
    if (!words) return;
    for (char **w = words; *w; w++) free(*w);
    free(words);
}

int Process_Run(const char *cmdline, const char *outfile, const char *errfile) {
    Argv a;
    // The line is split before the files are opened, so a malformed one does not truncate them.
    if (!proc_argv(cmdline, a)) {
        errno = EPERM;
        return -1;
    }
    int outfd = -1, errfd = -1;
    if (outfile && *outfile) {
        outfd = proc_open_out(outfile);
        if (outfd < 0) {
            errno = EPERM;
            return -1;
        }
    }
    if (errfile && *errfile) {
        struct stat so, se;
        // Equal names, or two names for one file by device and inode, share a descriptor. Two
        // separate opens would each have their own offset, and the streams would overwrite each
        // other.
        if (outfd >= 0 &&
            (strcmp(outfile, errfile) == 0 || (fstat(outfd, &so) == 0 && stat(errfile, &se) == 0 &&
                                               so.st_dev == se.st_dev && so.st_ino == se.st_ino))) {
            errfd = outfd;
        } else {
            errfd = proc_open_out(errfile);
            if (errfd < 0) {
                if (outfd >= 0) close(outfd);
                errno = EPERM;
                return -1;
            }
        }
    }
    int status = proc_spawn_wait(a.ptrs.data(), outfd, errfd);
    int saved = errno;
    // A shared descriptor must be closed once, hence the comparison. errno was kept aside because
    // close may change it.
    if (errfd >= 0 && errfd != outfd) close(errfd);
    if (outfd >= 0) close(outfd);
    errno = saved;
    return status;
}

int Process_Wait(const char *cmdline) {
    return Process_Run(cmdline, nullptr, nullptr);
}

// Takes the words as they are, with no splitting or quoting, and leaves output unredirected.
int Process_WaitStatus(char *const argv[]) {
    return proc_spawn_wait(argv, -1, -1);
}

// Returns the standard output of the program, whatever its exit status was; standard error is not
// captured. nullptr with EPERM means that it could not be run or waited for.
const char *Process_GetOutput(const char *cmdline) {
    Argv a;
    if (!proc_argv(cmdline, a)) {
        errno = EPERM;
        return nullptr;
    }
    // An anonymous in-memory file takes the output: no name to guess or race.
    int fd = memfd_create("zem-output", MFD_CLOEXEC);
    if (fd < 0) {
        errno = EPERM;
        return nullptr;
    }
    int status = proc_spawn_wait(a.ptrs.data(), fd, -1);
    if (status == -1) {
        close(fd);
        errno = EPERM;
        return nullptr;
    }
    proc_output.clear();
    char chunk[65536];
    off_t off = 0;
    for (;;) {
        // The child writes through the same open file, which leaves the shared offset at the end
        // of the data. pread with its own offset starts from the beginning regardless.
        ssize_t n = pread(fd, chunk, sizeof chunk, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        proc_output.append(chunk, (size_t)n);
        off += n;
    }
    close(fd);
    errno = 0;
    return proc_output.c_str();
}
