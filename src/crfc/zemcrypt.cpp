// Password crypter client: the engine's side of the conversations with the
// Java classes IDNP, ZemRCFile and MacUtilities.
#include "zemcrypt.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esd.h"
#include "plat/Fdio.h"
#include "plat/Path.h"
#include "plat/Spawn.h"
#include "plat/prod.h"

namespace {

// One XOR both masks and unmasks, so a '0' (0x30) is stored as 0x6a. Key files already written
// become unreadable if this value changes.
constexpr unsigned char KEYFILE_MASK = 0x5a;
constexpr int DEFAULT_TIMEOUT_MS = 30000;

int g_trace = 0;
// The trace level as text, handed to the Java classes as their first argument; crypter_set_trace
// keeps it in step with the number.
char g_trace_text[16] = "0";
// Replaces the user's home for the key files here and, through a JVM option, for the Java classes
// as well.
std::string g_home_override;
int g_timeout_ms = DEFAULT_TIMEOUT_MS;

// The key pair of this process, shared by all exchanges. An empty public key means that there is
// no pair yet.
std::vector<unsigned char> g_pub, g_priv;

// A signing child that stays alive between requests; not running while in_wr is -1.
struct Persist {
    pid_t pid = -1;
    // Write end towards the child's standard input; it also tells persist_key whether there is a
    // child to try.
    int in_wr = -1;
    int out_rd = -1;
};
// g_sign creates signed messages and g_read reads them. They run the same class with different
// options, so each needs its own child.
Persist g_sign, g_read;

void wipe(void *p, size_t n) {
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
    // again.
    if (p && n) explicit_bzero(p, n);
}

void wipe_vec(std::vector<unsigned char> &v) {
    // The wipe has to come before clear, which sets the size to 0 and would leave nothing to
    // overwrite.
    wipe(v.data(), v.size());
    v.clear();
}

void wipe_str(std::string &s) {
    wipe(s.data(), s.size());
    s.clear();
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    // Resetting to -1 makes a second close harmless, even when the number has been given to
    // another file since.
    fd = -1;
}

std::string user_home() {
    if (!g_home_override.empty()) return g_home_override;
    const char *h = Path_GetHome(nullptr);
    return h ? std::string(h) : std::string();
}

// Gives the part of the host name before the first dot for use in a file name: "node7.lab" becomes
// "node7".
std::string short_host() {
    char name[256];
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    // gethostname need not terminate a name that it had to cut.
    name[sizeof name - 1] = '\0';
    std::string h(name);
    size_t dot = h.find('.');
    if (dot != std::string::npos) h.resize(dot);
    for (char &c : h) {
        // Letters, digits, '-' and '_' stay and the rest becomes '_', so a slash cannot lead the
        // file name into another directory.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) c = '_';
    }
    return h.empty() ? "localhost" : h;
}

// The Java launcher: the installation's jre, else java from PATH.
std::string launcher() {
    std::string home = prod_GetHome();
    std::string own = home + "/jre/bin/java";
    // Taken only if it can be executed; otherwise the search goes on in PATH.
    if (!home.empty() && access(own.c_str(), X_OK) == 0) return own;
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes the end of the string. For "/a:/b" the starts are 0, 3 and 6, and 6
    // is past the size of 5, which ends the loop.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        // An empty entry in PATH conventionally means the current directory; it is skipped here.
        if (!dir.empty()) {
            std::string cand = dir + "/java";
            struct stat st;
            // The file type is tested as well because a directory named java can also pass the
            // X_OK test.
            if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0)
                return cand;
        }
        start = end + 1;
    }
    return "/usr/bin/java";
}

// Secret files: regular, owned by this account, no access for group or others.
bool secure_fd(int fd, const char *path) {
    struct stat st;
    // Checks the open descriptor and not the name, so the file examined is the one that will be
    // read or written.
    if (fstat(fd, &st) != 0) {
        perror(path);
        return false;
    }
    // 077 covers all rights of group and others: mode 0640 leaves 040 and is refused, 0600 leaves
    // 0.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        fprintf(stderr,
                "%s: refused: must be a regular file owned by this account without access for group or "
                "others (mode 0600)\n",
                path);
        errno = EACCES;
        return false;
    }
    return true;
}

// Writes all bytes to a pipe within the deadline; SIGPIPE is held back so
// that a dead child shows as EPIPE.
bool write_all(int fd, const unsigned char *p, size_t n) {
    sigset_t pipeset, old, pend;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeset, &old);
    sigpending(&pend);
    // A SIGPIPE that was pending beforehand belongs to someone else and must not be taken away
    // below.
    bool was_pending = sigismember(&pend, SIGPIPE) == 1;
    bool ok = fdio_write_all(fd, p, n, fdio_deadline(g_timeout_ms)) == 1;
    int err = errno;
    if (!ok && err == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        // Removes the signal our own write raised, with a timeout of zero so that it cannot wait.
        // It has to happen before the old mask returns, or the signal would be delivered and by
        // default end the process.
        sigtimedwait(&pipeset, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The signal calls may change errno, and callers report the reason the write failed.
    if (!ok) errno = err;
    return ok;
}

void set_pair(const unsigned char *pub, size_t publen, const unsigned char *priv, size_t privlen) {
    // The old pair is wiped before the copy, so the arguments must not point into g_pub or g_priv.
    wipe_vec(g_pub);
    wipe_vec(g_priv);
    g_pub.assign(pub, pub + publen);
    g_priv.assign(priv, priv + privlen);
}

bool have_pair() {
    // The public key alone decides; the private part may be empty.
    return !g_pub.empty();
}

// Reads one message into v (at most max bytes).
bool read_msg(int fd, std::vector<unsigned char> &v, int max) {
    v.assign((size_t)max + 1, 0);
    int len = max;
    if (!crypter_read(fd, v.data(), &len)) {
        // A failed read may have left part of a key or password in the buffer.
        wipe_vec(v);
        return false;
    }
    v.resize((size_t)len);
    return true;
}

void end_child(pid_t pid, bool ok) {
    if (pid <= 0) return;
    // A child that did its work gets time to end by itself; after a failure it may be waiting for
    // input, so it is killed.
    if (ok)
        crypter_reap(pid);
    else
        crypter_kill(pid);
}

void persist_stop(Persist &c, bool kill_it) {
    // The pipes are closed first: the child then sees the end of its input and can leave before
    // crypter_reap runs out of time.
    close_fd(c.in_wr);
    close_fd(c.out_rd);
    if (c.pid > 0) end_child(c.pid, !kill_it);
    c.pid = -1;
}

// Starts a class with both pipes; -1 with none left open when either step fails.
pid_t start_piped(const char *classname, const char *const *args, CRYPTER_PIPE *in, CRYPTER_PIPE *out) {
    *in = {-1, -1};
    *out = {-1, -1};
    pid_t pid = -1;
    // If the second pipe fails, the child is not started and pid stays -1, so the clean-up covers
    // the first pipe too.
    if (crypter_make_pipe(in) && crypter_make_pipe(out)) pid = crypter_start(classname, args, in, out);
    if (pid < 0) {
        // Ends that crypter_start has already closed are -1 by now and are skipped.
        crypter_close_pipe(in);
        crypter_close_pipe(out);
    }
    return pid;
}

bool persist_start(Persist &c, const char *opt) {
    CRYPTER_PIPE in, out;
    // Unlike the other classes, this one gets no trace level, just the option that selects its
    // mode.
    const char *args[] = {opt, nullptr};
    pid_t pid = start_piped("MacUtilities", args, &in, &out);
    if (pid < 0) return false;
    c.pid = pid;
    c.in_wr = in.wr;
    c.out_rd = out.rd;
    return true;
}

// Known daemon keys: one line per peer, its name, a blank and the key in hex.
std::string hex(const unsigned char *p, size_t n) {
    // High half first, two digits a byte: 0x3f gives "3f". The case must stay the same, as the
    // known keys are compared as text.
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string peer_name(int sock) {
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // A socket without a peer address, or of another family such as a Unix socket, shares the one
    // name "local".
    if (getpeername(sock, (struct sockaddr *)&ss, &sl) != 0) return "local";
    char ip[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET) {
        auto *a = (struct sockaddr_in *)&ss;
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        // The port is part of the name, so two daemons on one host are pinned separately.
        return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto *a = (struct sockaddr_in6 *)&ss;
        inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
        // Brackets keep the colons of the address apart from the one before the port.
        return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "local";
}

// Pins the daemon's key on first use; a changed key is refused.
bool check_pinned(const std::string &name, const unsigned char *key, size_t len) {
    std::string path = crypter_known_hosts_file();
    std::string want = hex(key, len);
    // O_NOFOLLOW refuses a symbolic link in place of the file, which could point at keys of
    // someone else's choosing.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (!secure_fd(fd, path.c_str())) {
            close(fd);
            return false;
        }
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) {
            text.append(chunk, (size_t)n);
            // Stops at 1048576 bytes, so a runaway file cannot fill the memory.
            if (text.size() > (1u << 20)) {
                fprintf(stderr, "%s: refused: too large\n", path.c_str());
                close(fd);
                return false;
            }
        }
        close(fd);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            size_t sp = line.find(' ');
            // The whole text before the first blank must equal the name, so a line for "local2"
            // does not answer for "local".
            if (sp == std::string::npos || line.compare(0, sp, name) != 0 || sp != name.size()) continue;
            // The first line with this name decides: the same key is accepted, another one ends
            // the check without looking further.
            if (line.substr(sp + 1) == want) return true;
            fprintf(stderr, "the start-up daemon's key for %s differs from the known key in %s; refused\n",
                    name.c_str(), path.c_str());
            return false;
        }
    } else if (errno != ENOENT) {
        perror(path.c_str());
        return false;
    }
    // The daemon is new, so its key is added at the end and the lines of other daemons stay as
    // they are.
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        return false;
    }
    // Checked again because this is a second open, and the name may lead to a different file by
    // now.
    if (!secure_fd(fd, path.c_str())) {
        close(fd);
        return false;
    }
    std::string line = name + " " + want + "\n";
    // The line goes out in a single appending write, so that processes adding keys at the same
    // time do not mix their lines. If it fails, the daemon is refused.
    bool ok = write(fd, line.data(), line.size()) == (ssize_t)line.size();
    if (!ok) perror(path.c_str());
    close(fd);
    return ok;
}

bool write_or_say(int fd, const void *p, int len, const char *what) {
    if (crypter_write(fd, p, len)) return true;
    fputs(what, stderr);
    return false;
}

// Hands our key pair to a crypter child: public key, then private key.
bool write_own_pair(int fd) {
    // Both exchanges send the pair as the child's first two messages; the peer's key and the
    // secret follow.
    return write_or_say(fd, g_pub.data(), (int)g_pub.size(),
                        "attempt to write public key to decrypter failed\n") &&
           write_or_say(fd, g_priv.data(), (int)g_priv.size(),
                        "attempt to write private key to decrypter failed\n");
}

}  // namespace

// ---- trace and set-up -------------------------------------------------------

void crypter_set_trace(int level) {
    g_trace = level;
    // Both forms change together, as the children read the text and this side tests the number.
    snprintf(g_trace_text, sizeof g_trace_text, "%d", level);
}

void crypter_test_set_home(const char *dir) {
    g_home_override = dir ? dir : "";
}

void crypter_test_set_timeout(int ms) {
    // Zero or a negative value brings back the default.
    g_timeout_ms = ms > 0 ? ms : DEFAULT_TIMEOUT_MS;
}

const char *crypter_user_keyfile(void) {
    static std::string s;
    // A pair belongs to one user on one host: on node7 the file is .zempks.node7, so a home shared
    // by two hosts holds two files. The static string is overwritten by the next call.
    s = user_home() + "/.zempks." + short_host();
    return s.c_str();
}

const char *crypter_known_hosts_file(void) {
    static std::string s;
    s = user_home() + "/.zem_known_hosts";
    return s.c_str();
}

// ---- children and pipes -------------------------------------------------------

int crypter_command_line(const char *classname, const char *const *args, char *buf, size_t size) {
    // The text is for the trace and the length check; crypter_start hands the child an argument
    // vector, so quoting here has no effect on what runs.
    if (classname == nullptr || buf == nullptr || size == 0) {
        errno = EINVAL;
        return 0;
    }
    std::string home = prod_GetHome();
    std::string java = launcher();
    // Quotes go in only for a home with a blank, and not when it holds a quote itself, which would
    // end them early.
    bool quote = home.find(' ') != std::string::npos && home.find('"') == std::string::npos;
    std::string h = quote ? "\"" + home + "\"" : home;
    std::string line = quote ? "\"" + java + "\"" : java;
    line += " -cp " + h + "/etc:" + h + "/lib/zemjava.jar ";
    line += std::string(CRYPTER_PACKAGE) + "." + classname;
    for (const char *const *a = args; a && *a; a++) {
        line += ' ';
        line += *a;
    }
    // The terminator counts, and both the general limit and the caller's buffer must have room for
    // the whole line.
    if (line.size() + 1 > CRYPTER_CMDLINE_MAX || line.size() + 1 > size) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(buf, line.c_str(), line.size() + 1);
    return 1;
}

int crypter_make_pipe(CRYPTER_PIPE *p) {
    int fds[2];
    if (p == nullptr) return 0;
    // Set before the attempt, so crypter_close_pipe may be called on the pipe whether or not this
    // succeeds.
    p->rd = p->wr = -1;
    // Close-on-exec keeps these ends out of unrelated children. A stray copy of a write end would
    // keep the reader from seeing the end of the data.
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    p->rd = fds[0];
    p->wr = fds[1];
    return 1;
}

void crypter_close_pipe(CRYPTER_PIPE *p) {
    if (p == nullptr) return;
    close_fd(p->rd);
    close_fd(p->wr);
}

// Starts a class with in as its standard input and out as its standard output; either may be null.
// Once a start has been tried, the child's ends are closed here whatever the outcome, while the
// engine's ends stay with the caller.
pid_t crypter_start(const char *classname, const char *const *args, CRYPTER_PIPE *in, CRYPTER_PIPE *out) {
    char line[CRYPTER_CMDLINE_MAX];
    // A line over the limit fails before anything is started, and both pipes are then left
    // untouched for the caller to close.
    if (!crypter_command_line(classname, args, line, sizeof line)) {
        fprintf(stderr, "command line for %s does not fit into %d characters\n", classname ? classname : "",
                CRYPTER_CMDLINE_MAX);
        return -1;
    }
    std::string home = prod_GetHome();
    std::string java = launcher();
    std::string cp = home + "/etc:" + home + "/lib/zemjava.jar";
    std::string cls = std::string(CRYPTER_PACKAGE) + "." + classname;
    std::string uhome = "-Duser.home=" + g_home_override;
    // The vector points into the strings above, so they must live unchanged until spawn_start
    // returns.
    std::vector<char *> argv;
    argv.push_back(java.data());
    // A JVM option has to stand before the class name, or it would reach the class as an ordinary
    // argument.
    if (!g_home_override.empty()) argv.push_back(uhome.data());
    static char cpflag[] = "-cp";
    argv.push_back(cpflag);
    argv.push_back(cp.data());
    argv.push_back(cls.data());
    for (const char *const *a = args; a && *a; a++) argv.push_back(const_cast<char *>(*a));
    // The null ends the vector; without it the start would read on past the last argument.
    argv.push_back(nullptr);

    Spawn_Options o;
    if (out && out->wr >= 0) o.fd[1] = out->wr;
    if (in && in->rd >= 0) o.fd[0] = in->rd;
    if (g_trace) fprintf(stderr, "creating process to run command: %s\n", line);
    pid_t pid = spawn_start(argv.data(), &o);
    // errno is taken at once because closing the child's ends may change it.
    int rc = pid < 0 ? errno : 0;
    // The child's ends belong to the child now.
    if (out) close_fd(out->wr);
    // The engine has to give up its copies: while it held the write end of the output, a dead
    // child would not show as end of file on the read end.
    if (in) close_fd(in->rd);
    if (rc != 0) {
        fprintf(stderr, "CreateProcess failed: GetLastError returned %u\n", (unsigned)rc);
        return -1;
    }
    // The engine's ends never block the engine: reads and writes poll with a deadline.
    if (out && out->rd >= 0) fcntl(out->rd, F_SETFL, fcntl(out->rd, F_GETFL) | O_NONBLOCK);
    if (in && in->wr >= 0) fcntl(in->wr, F_SETFL, fcntl(in->wr, F_GETFL) | O_NONBLOCK);
    return pid;
}

// Returns the raw wait status, where 0 means a normal exit with code 0, or -1 when there is no
// such child or it had to be killed.
int crypter_reap(pid_t pid) {
    if (pid <= 0) return -1;
    long deadline = fdio_now_ms() + g_timeout_ms;
    int status = 0;
    for (;;) {
        // Polls every 10 milliseconds, since waitpid has no time limit of its own.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (fdio_now_ms() >= deadline) break;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    fprintf(stderr, "crypter child %d did not end in time; killed\n", (int)pid);
    crypter_kill(pid);
    return -1;
}

void crypter_kill(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    // SIGKILL cannot be caught, so this wait needs no deadline. It also collects the child, which
    // would otherwise remain as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Sends one framed message: the length as five decimal digits, then the bytes. A length of 12 goes
// out as "00012", and an empty message is just "00000".
int crypter_write(int fd, const void *bytes, int len) {
    if (len < 0 || len > CRYPTER_MSG_MAX) {
        fprintf(stderr, "attempt to write message too large to crypter (length=%d)\n", len);
        return 0;
    }
    char head[8];
    snprintf(head, sizeof head, "%05d", len);
    // Five bytes are sent; the terminator that snprintf adds stays behind.
    if (!write_all(fd, (const unsigned char *)head, 5)) {
        // Kept across the trace output and the flush, which may change errno.
        int e = errno;
        if (g_trace) fprintf(stderr, "attempt to write message size to crypter failed (%u)\n", (unsigned)e);
        fflush(stderr);
        errno = e;
        return 0;
    }
    if (len > 0 && !write_all(fd, (const unsigned char *)bytes, (size_t)len)) {
        int e = errno;
        if (g_trace) fprintf(stderr, "attempt to write message to crypter failed (%u)\n", (unsigned)e);
        fflush(stderr);
        errno = e;
        return 0;
    }
    if (g_trace) fprintf(stderr, "wrote %d bytes\n", len);
    return 1;
}

// Reads one message framed as in crypter_write. *len is the room on entry and the message length
// on success; no terminator is added, so callers who want a string leave a byte for it.
int crypter_read(int fd, void *buf, int *len) {
    if (len == nullptr || *len < 0 || (buf == nullptr && *len > 0)) {
        errno = EINVAL;
        return 0;
    }
    int max = *len;
    // One deadline covers header and body together, so a slow sender does not get the timeout
    // twice.
    long deadline = fdio_now_ms() + g_timeout_ms;
    unsigned char head[5];
    long r = fdio_read_exact(fd, head, 5, deadline);
    if (r != 5) {
        if (g_trace) fprintf(stderr, "attempt to read message size from pipe failed (%u)\n", (unsigned)errno);
        // A short count without an error means that the other side closed the pipe, which is
        // reported as EPIPE.
        if (r >= 0) errno = EPIPE;
        return 0;
    }
    int n = 0;
    for (unsigned char c : head) {
        if (c < '0' || c > '9') {
            if (g_trace)
                fprintf(stderr, "attempt to read message size from pipe failed (%u)\n", (unsigned)EPROTO);
            errno = EPROTO;
            return 0;
        }
        // "00042" runs through 0, 0, 0 and 4 to 42. Five digits reach 99999 at most, which an int
        // holds.
        n = n * 10 + (c - '0');
    }
    // The body stays unread in the pipe, so the next read would take it for a header. Callers
    // therefore end the child after any failed read.
    if (n > max) {
        if (g_trace) fprintf(stderr, "message is too long (length=%d,max=%d)\n", n, max);
        errno = EMSGSIZE;
        return 0;
    }
    r = fdio_read_exact(fd, (unsigned char *)buf, (size_t)n, deadline);
    if (r != n) {
        if (g_trace) fprintf(stderr, "attempt to read message from pipe failed (%u)\n", (unsigned)errno);
        if (r >= 0) errno = EPIPE;
        return 0;
    }
    if (g_trace) fprintf(stderr, "read %d bytes\n", n);
    *len = n;
    return 1;
}

// ---- key pair -------------------------------------------------------------------

int crypter_make_key(void) {
    if (g_trace) fputs("Generating public key\n", stderr);
    CRYPTER_PIPE out = {-1, -1};
    if (!crypter_make_pipe(&out)) {
        fputs("failed to launch key generator\n", stderr);
        return 0;
    }
    // The generator needs no input, so it gets an output pipe alone and answers with the public
    // key and then the private one.
    const char *args[] = {g_trace_text, "makekey", nullptr};
    pid_t pid = crypter_start("IDNP", args, nullptr, &out);
    if (pid < 0) {
        fputs("failed to launch key generator\n", stderr);
        crypter_close_pipe(&out);
        return 0;
    }
    std::vector<unsigned char> pub, priv;
    bool ok = read_msg(out.rd, pub, CRYPTER_KEY_MAX);
    if (!ok) fputs("failed to read public key\n", stderr);
    if (ok && !(ok = read_msg(out.rd, priv, CRYPTER_KEY_MAX))) fputs("failed to read private key\n", stderr);
    // An empty public key would look like having no pair at all, so it counts as failure.
    if (ok && pub.empty()) {
        fputs("failed to read public key\n", stderr);
        ok = false;
    }
    crypter_close_pipe(&out);
    end_child(pid, ok);
    // Stored only after both parts arrived; a failure leaves an earlier pair as it was.
    if (ok) set_pair(pub.data(), pub.size(), priv.data(), priv.size());
    wipe_vec(pub);
    wipe_vec(priv);
    return ok ? 1 : 0;
}

int crypter_read_keyfile(const char *path) {
    if (path == nullptr) return 0;
    // A symbolic link in place of the key file is refused.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return 0;
    }
    if (!secure_fd(fd, path)) {
        close(fd);
        return 0;
    }
    struct stat st;
    fstat(fd, &st);
    // Ten length digits and at least two key bytes are needed.
    if (st.st_size < 12) {
        fputs("File too small\n", stderr);
        close(fd);
        return 0;
    }
    // Bounds the size before memory is taken for it: the digits and two keys of the largest
    // message size.
    if (st.st_size > 10 + 2 * CRYPTER_MSG_MAX) {
        fputs("Invalid data", stderr);
        close(fd);
        return 0;
    }
    std::vector<unsigned char> img((size_t)st.st_size);
    long got = fdio_read_exact(fd, img.data(), img.size(), fdio_now_ms() + g_timeout_ms);
    close(fd);
    if (got != (long)img.size()) {
        fputs("Read wrong number of values\n", stderr);
        wipe_vec(img);
        return 0;
    }
    // The mask covers the whole file, the length digits too, so it comes off before anything is
    // parsed.
    for (auto &b : img) b ^= KEYFILE_MASK;
    size_t publen = 0, privlen = 0;
    bool ok = true;
    // Five digits for the public length, then five for the private one. "0029400332" gives 294 and
    // 332.
    for (int i = 0; i < 10; i++) {
        unsigned char c = img[(size_t)i];
        if (c < '0' || c > '9')
            ok = false;
        else if (i < 5)
            publen = publen * 10 + (c - '0');
        else
            privlen = privlen * 10 + (c - '0');
    }
    // The file must hold exactly the announced bytes, in that example 10 + 294 + 332 = 636. A cut
    // or extended file is refused, and the pair in memory stays unchanged.
    if (!ok || publen == 0 || img.size() != 10 + publen + privlen) {
        fputs("Invalid data", stderr);
        wipe_vec(img);
        return 0;
    }
    set_pair(img.data() + 10, publen, img.data() + 10 + publen, privlen);
    wipe_vec(img);
    return 1;
}

namespace {

// Writes the pair to path through a fresh file beside it: renamed over path
// when replace, else linked to path only while there is none (-1: there is
// one). 1 written, 0 failed.
int write_keyfile_at(const char *path, bool replace) {
    // The header gives each length five digits, so larger keys are refused before it is built.
    if (g_pub.size() > CRYPTER_MSG_MAX || g_priv.size() > CRYPTER_MSG_MAX) return 0;
    char head[16];
    snprintf(head, sizeof head, "%05u%05u", (unsigned)g_pub.size(), (unsigned)g_priv.size());
    std::vector<unsigned char> img(head, head + 10);
    img.insert(img.end(), g_pub.begin(), g_pub.end());
    img.insert(img.end(), g_priv.begin(), g_priv.end());
    for (auto &b : img) b ^= KEYFILE_MASK;
    // Written under a fresh name first, so that path never holds part of a pair.
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkostemp writes the chosen name into tmp. The file lies in the directory of path because
    // rename and link do not work across file systems.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        perror("Failed to create file");
        if (fd >= 0) {
            close(fd);
            unlink(tmp.c_str());
        }
        wipe_vec(img);
        return 0;
    }
    // The data is forced to disk before the file gets its final name, so a crash should not leave
    // that name on an incomplete file.
    bool ok = write_all(fd, img.data(), img.size()) && fsync(fd) == 0;
    close(fd);
    wipe_vec(img);
    int rc = ok ? 1 : 0;
    // rename swaps the file in one step: a reader finds the old pair or the new one.
    if (ok && replace && rename(tmp.c_str(), path) != 0) {
        perror(path);
        rc = 0;
    } else if (ok && !replace && link(tmp.c_str(), path) != 0) {
        // link fails when the name is taken, so the test and the creation are one step and of
        // several processes just one succeeds.
        if (errno == EEXIST)
            rc = -1;
        else {
            perror(path);
            rc = 0;
        }
    }
    // After link the temporary name is a second name for the key file and has to go; after a
    // successful rename it no longer exists.
    if (rc != 1 || !replace) unlink(tmp.c_str());
    return rc;
}

}  // namespace

int crypter_write_keyfile(const char *path) {
    if (path == nullptr) return 0;
    // Uses the pair in memory or makes a new one; it does not look for one in the user's key file.
    if (!have_pair() && !crypter_make_key()) return 0;
    return write_keyfile_at(path, true) == 1 ? 1 : 0;
}

int crypter_load_keys(void) {
    const char *user = crypter_user_keyfile();
    // Copied because the returned text sits in a static string that the next call rewrites.
    std::string path = user;
    struct stat st;
    // lstat also counts a dangling symbolic link as existing, so nothing is put in its place.
    bool exists = lstat(path.c_str(), &st) == 0;
    if (exists) {
        if (g_trace) fputs("Reading user's key\n", stderr);
        // If the existing file cannot be used, the code goes on to make a pair that lives in
        // memory only; the file is left as it is.
        if (crypter_read_keyfile(path.c_str())) return 1;
    }
    // No shared default key: each user and host has a pair of its own, made
    // here once and kept in the user's key file.
    if (!crypter_make_key()) return have_pair() ? 1 : 0;
    // Processes of one user that start at the same time must not each keep a
    // pair of their own: the first file made stands, and the others take its
    // pair (a daemon's clients pin the key they were shown).
    if (!exists && write_keyfile_at(path.c_str(), false) == -1) {
        if (g_trace) fputs("Reading user's key\n", stderr);
        // Another process was first, so its pair replaces ours. If that read fails, our own pair
        // stays in use for this process.
        crypter_read_keyfile(path.c_str());
    }
    return have_pair() ? 1 : 0;
}

// ---- password exchange ------------------------------------------------------------

int crypter_send_password(int sock, const char *password) {
    // Null is sent as an empty password.
    if (password == nullptr) password = "";
    return crypter_send_password_bytes(sock, password, strlen(password));
}

int crypter_send_password_bytes(int sock, const char *password, size_t len) {
    // An exchange cannot begin without a pair; one is loaded or made at this point.
    if (!have_pair() && !crypter_load_keys()) return 0;
    CRYPTER_PIPE in, out;
    const char *args[] = {g_trace_text, "encrypt", nullptr};
    pid_t pid = start_piped("IDNP", args, &in, &out);
    if (pid < 0) return 0;
    int result = 0;
    char body[CRYPTER_KEY_MAX];
    int blen = 0;
    std::vector<unsigned char> enc;
    // Runs once; each failed step breaks out to the common clean-up, with result still 0.
    do {
        if (g_trace) fputs("attempting to send our key\n", stderr);
        if (!esd_send(sock, "!WEBUIE!", g_pub.data(), (int)g_pub.size())) break;
        if (g_trace) fputs("attempting to read esd's key\n", stderr);
        if (!esd_recv_simple(sock, body, sizeof body, &blen, "unable to read key")) break;
        // The answer is four bytes followed by the daemon's key, so with 4 bytes or fewer there is
        // no key.
        if (blen <= 4) {
            fputs("the start-up daemon sent no key\n", stderr);
            break;
        }
        const unsigned char *dkey = (const unsigned char *)body + 4;
        // Must come before the password is handed to the child: a daemon with a changed key gets
        // nothing encrypted for it.
        if (!check_pinned(peer_name(sock), dkey, (size_t)blen - 4)) break;
        if (g_trace) fputs("attempting to send our key to decryptor\n", stderr);
        if (!write_own_pair(in.wr)) break;
        if (g_trace) fputs("attempting to set ESD key in decrypter\n", stderr);
        // The child has our pair by now; the daemon's key is its third message and the text to
        // encrypt its fourth.
        if (!write_or_say(in.wr, dkey, blen - 4, "attempt to write client key to decrypter failed\n")) break;
        if (g_trace) fputs("attempting to encrypt password\n", stderr);
        std::string plain;
        // Without the reserve, append could move the text and leave an earlier copy in freed
        // memory that the wipe does not reach.
        plain.reserve(4 + len);  // one buffer, wiped below
        // The daemon's first four bytes go back in front of the password, so it can tell that the
        // answer belongs to this conversation.
        plain.assign(body, 4);
        // Added by length, so bytes after a NUL are sent too.
        plain.append(password, len);
        bool wrote = plain.size() <= CRYPTER_MSG_MAX && crypter_write(in.wr, plain.data(), (int)plain.size());
        wipe_str(plain);
        if (!wrote) {
            fputs("attempt to write password to encrypter failed\n", stderr);
            break;
        }
        if (g_trace) fputs("attempting to read encrypted password\n", stderr);
        if (!read_msg(out.rd, enc, CRYPTER_KEY_MAX)) {
            fputs("attempt to read encrypted password failed\n", stderr);
            break;
        }
        if (g_trace) fputs("attempting to send the encrypted password\n", stderr);
        result = esd_send(sock, "!WEBUIE!", enc.data(), (int)enc.size());
    } while (false);
    wipe(body, sizeof body);
    wipe_vec(enc);
    crypter_close_pipe(&in);
    crypter_close_pipe(&out);
    // Reached with the pipes closed, so a child that still reads sees the end of its input. After
    // a failed exchange it is killed.
    end_child(pid, result == 1);
    return result;
}

int crypter_receive_password(int sock, char *buf, int size) {
    if (buf == nullptr || size < 1) return 0;
    // Emptied first, so every failure from here on leaves an empty string.
    buf[0] = '\0';
    if (!have_pair() && !crypter_load_keys()) return 0;
    unsigned char nonce[4];
    size_t got = 0;
    while (got < sizeof nonce) {
        // The call may be interrupted or deliver fewer bytes than asked for, so it is repeated
        // until all four are there.
        ssize_t r = getrandom(nonce + got, sizeof nonce - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            perror("getrandom");
            return 0;
        }
        got += (size_t)r;
    }
    CRYPTER_PIPE in, out;
    const char *args[] = {g_trace_text, "decrypt", nullptr};
    pid_t pid = start_piped("IDNP", args, &in, &out);
    if (pid < 0) return 0;
    int result = 0;
    char body[CRYPTER_KEY_MAX];
    int blen = 0;
    std::vector<unsigned char> plain;
    do {
        if (!esd_recv_simple(sock, body, sizeof body, &blen, "unable to read key")) break;
        // A copy is needed because body is used again for the encrypted password.
        std::vector<unsigned char> ckey(body, body + blen);
        // Four random bytes, then our public key: the form that crypter_send_password_bytes
        // expects as the answer to its own key.
        std::vector<unsigned char> hello(nonce, nonce + 4);
        hello.insert(hello.end(), g_pub.begin(), g_pub.end());
        if (!esd_send(sock, "!WEBUIE!", hello.data(), (int)hello.size())) break;
        if (!write_own_pair(in.wr)) break;
        if (!write_or_say(in.wr, ckey.data(), (int)ckey.size(),
                          "attempt to write client key to decrypter failed\n"))
            break;
        if (!esd_recv_simple(sock, body, sizeof body, &blen, "unable to read pw")) break;
        if (!write_or_say(in.wr, body, blen, "attempt to write password to decrypter failed\n")) break;
        if (!read_msg(out.rd, plain, CRYPTER_KEY_MAX)) {
            fputs("attempt to read decrypted password failed\n", stderr);
            break;
        }
        // The text is four bytes longer than the password, and the buffer needs one for the
        // terminator. With a size of 16, 19 bytes still fit: 4 plus a password of 15.
        if ((long)plain.size() > (long)size + 3) {
            fputs("password is too long\n", stderr);
            break;
        }
        // The nonce is new for each call, so an answer recorded from an earlier conversation does
        // not match.
        if (plain.size() < 4 || memcmp(plain.data(), nonce, 4) != 0) {
            fputs("the returned nonce did not match\n", stderr);
            break;
        }
        // A password cut at a NUL would be another password.
        if (memchr(plain.data() + 4, '\0', plain.size() - 4)) {
            fputs("password holds a NUL byte\n", stderr);
            break;
        }
        memcpy(buf, plain.data() + 4, plain.size() - 4);
        // The length check above left room for this byte.
        buf[plain.size() - 4] = '\0';
        result = 1;
    } while (false);
    // body last held the peer's encrypted message and is wiped on each way out of the loop.
    wipe(body, sizeof body);
    wipe_vec(plain);
    crypter_close_pipe(&in);
    crypter_close_pipe(&out);
    end_child(pid, result == 1);
    return result;
}

// ---- stored host passwords ------------------------------------------------------------

int crypter_zemrc_password(const char *host, const char *password) {
    if (host == nullptr) return 0;
    CRYPTER_PIPE in = {-1, -1};
    if (!crypter_make_pipe(&in)) return 0;
    const char *args[] = {g_trace_text, "zemrc_write", nullptr};
    // The child inherits the mask: a file it creates with mode 0666 ends up as 0600. The mask
    // belongs to the whole process, so it is set back right after the start.
    mode_t old = umask(0177);
    pid_t pid = crypter_start("ZemRCFile", args, &in, nullptr);
    umask(old);
    if (pid < 0) {
        crypter_close_pipe(&in);
        return 0;
    }
    // The host goes first and the password second, each as its own message; a null password is
    // sent as an empty one.
    bool ok = write_or_say(in.wr, host, (int)strlen(host), "attempt to write host to crypter failed\n");
    if (ok) {
        const char *pw = password ? password : "";
        ok = write_or_say(in.wr, pw, (int)strlen(pw), "attempt to write password to crypter failed\n");
    }
    // Closing the input tells the class that nothing more will come, so it can finish and be
    // waited for.
    crypter_close_pipe(&in);
    if (!ok) {
        crypter_kill(pid);
        return 0;
    }
    // Success only when the class stored the password.
    int status = crypter_reap(pid);
    return status == 0 ? 1 : 0;
}

// buf must hold 40 bytes: up to 39 for the password and one for the terminator. A failure wipes
// all 40.
int crypter_zemrc_read(const char *host, char *buf) {
    if (buf == nullptr) return 0;
    buf[0] = '\0';
    if (host == nullptr) return 0;
    CRYPTER_PIPE in, out;
    const char *args[] = {g_trace_text, "zemrc_read", nullptr};
    pid_t pid = start_piped("ZemRCFile", args, &in, &out);
    if (pid < 0) return 0;
    // The host is followed by an empty message, so the class gets two messages here just as it
    // does when storing.
    bool ok = write_or_say(in.wr, host, (int)strlen(host), "attempt to write host to crypter failed\n") &&
              crypter_write(in.wr, "", 0);
    int len = 39;
    if (ok && !(ok = crypter_read(out.rd, buf, &len))) {
        if (g_trace) fputs("attempt to read decrypted password failed\n", stderr);
    }
    if (ok)
        buf[len] = '\0';
    else
        wipe(buf, 40);
    crypter_close_pipe(&in);
    crypter_close_pipe(&out);
    end_child(pid, ok);
    return ok ? 1 : 0;
}

// ---- signed messages -----------------------------------------------------------------

void crypter_mask_signed(char *text, int len) {
    // Reverses the text and then masks it with its middle byte. "aB1" becomes "1Ba"; with 'B' as
    // the key '1' turns into 's' and 'a' into '#', giving "sB#".
    if (text == nullptr || len <= 0) return;
    unsigned char *p = (unsigned char *)text;
    for (int i = 0, j = len - 1; i < j; i++, j--) {
        unsigned char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
    // Taken after the reversal. For an even length it is the right one of the two middle bytes:
    // index 2 for a length of 4.
    int kpos = len / 2;
    unsigned char k = p[kpos];
    for (int i = 0; i < len; i++) {
        // The key byte stays readable in its place.
        if (i == kpos) continue;
        unsigned char c = p[i] ^ k;
        // A result below 0x20 would be a control character or a NUL, so the byte keeps its
        // unmasked value and the text stays a proper C string.
        if (c >= 0x20) p[i] = c;
    }
}

namespace {

// Writes the key to the child, starting a new one when it does not run or
// the write fails.
bool persist_key(Persist &c, const char *opt, const char *key) {
    int klen = (int)strlen(key);
    // The running child is tried first; one that has died in the meantime shows as a failed write
    // and is replaced below.
    if (c.in_wr >= 0 && crypter_write(c.in_wr, key, klen)) return true;
    persist_stop(c, true);
    // One new child is tried. If that fails as well, the slot is left stopped and the next call
    // starts afresh.
    if (!persist_start(c, opt) || !crypter_write(c.in_wr, key, klen)) {
        fputs("attempt to write encrypter failed\n", stderr);
        persist_stop(c, true);
        return false;
    }
    return true;
}

bool persist_fail(Persist &c, const char *what) {
    fputs(what, stderr);
    // After a break in mid-exchange it is unknown which message the child expects next, so it is
    // not used again.
    persist_stop(c, true);
    return false;
}

}  // namespace

int crypter_create_signed_message(const char *key, const char *msg, char *buf, int size) {
    if (key == nullptr || msg == nullptr || buf == nullptr || size < 1) return 0;
    buf[0] = '\0';
    // Each request begins with the key, also when the child has served earlier ones.
    if (!persist_key(g_sign, "-m", key)) return 0;
    if (!crypter_write(g_sign.in_wr, msg, (int)strlen(msg)))
        return persist_fail(g_sign, "attempt to write message failed\n") ? 1 : 0;
    // One byte is kept back for the terminator, which crypter_read does not write.
    int len = size - 1;
    if (!crypter_read(g_sign.out_rd, buf, &len)) {
        buf[0] = '\0';
        return persist_fail(g_sign, "attempt to read encrypted message failed\n") ? 1 : 0;
    }
    buf[len] = '\0';
    // Masked by the length received and after the child is done with it, so buf is the only copy
    // that changes.
    crypter_mask_signed(buf, len);
    return 1;
}

int crypter_read_signed_message(const char *key, const char *signed_msg, char *buf, int size,
                                unsigned long number) {
    if (key == nullptr || signed_msg == nullptr || buf == nullptr || size < 1) return 0;
    buf[0] = '\0';
    // Runs on its own child: a failure here leaves the one that signs untouched.
    if (!persist_key(g_read, "-r", key)) return 0;
    // The signed text goes to the child as given; the mask is not taken off on this side.
    if (!crypter_write(g_read.in_wr, signed_msg, (int)strlen(signed_msg)))
        return persist_fail(g_read, "attempt to write encrypted message failed\n") ? 1 : 0;
    char num[32];
    // The number travels as decimal text in a message of its own, the third after the key and the
    // signed text.
    snprintf(num, sizeof num, "%lu", number);
    if (!crypter_write(g_read.in_wr, num, (int)strlen(num)))
        return persist_fail(g_read, "attempt to write max\n") ? 1 : 0;
    int len = size - 1;
    // An answer longer than size - 1 counts as failure and stops the child, since its bytes would
    // remain in the pipe.
    if (!crypter_read(g_read.out_rd, buf, &len)) {
        buf[0] = '\0';
        return persist_fail(g_read, "attempt to read message failed\n") ? 1 : 0;
    }
    buf[len] = '\0';
    return 1;
}

void crypter_shutdown(void) {
    // With false the children get the end of their input and time to leave, and are killed only
    // when that runs out.
    persist_stop(g_sign, false);
    persist_stop(g_read, false);
    // With the pair gone, a later password exchange loads or makes one again.
    wipe_vec(g_pub);
    wipe_vec(g_priv);
}
