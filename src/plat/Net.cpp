// Remote commands on UNIX hosts over rexec and rsh.
#include "plat/Net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "plat/Crypt.h"
#include "plat/Env.h"
#include "plat/Fdio.h"

// Logs in to a remote host with user and password (rexec) or with the user name alone (rsh), runs
// commands there and brings back their output and exit status. Calls resolve the host and user,
// Net_Login finds a password that works, and Net_Execute makes the connection for one command or
// for a shell. Net_Run feeds such a shell the environment, the command and an echo of its status
// behind a random marker; Net_Read separates output from marker, and Net_GetExitStatus must end
// the job. Name and password results sit in shared static buffers, so callers copy them before the
// next call.
const char Net_NoPassword[] = "-\n!Net@API#nopassword$\n-";

namespace {

// One limit for connecting and for each send or wait, not for a whole operation; net_deadline
// starts it anew.
int net_timeout_ms = NET_DEFAULT_TIMEOUT_MS;
// Zero means that the port comes from Net_GetPort.
int net_test_exec_port = 0;
int net_test_shell_port = 0;
std::string net_test_netrc_home;

// Both strings are heap copies owned by the table until Net_ClearPasswords. Entries below
// net_npasswords have both pointers set.
struct StoredPassword {
    char *host;
    char *scrambled;
};
StoredPassword net_passwords[NET_MAX_PASSWORDS];
int net_npasswords = 0;

// Remembers the shell found for a host, so that the two uname commands in Net_GetShell run once
// per remembered host.
struct HostEntry {
    char host[NET_NAME_SIZE];
    char shell[NET_NAME_SIZE];
};
HostEntry net_hosts[NET_MAX_HOSTS];
int net_nhosts = 0;

// Shell table: system name, lowest release, shell.
struct ShellRow {
    const char *system;
    const char *release;
    const char *shell;
};
// A system named HP-UX with release B.11.00 sorts at or above B.10.00 and gets /usr/old/bin/sh;
// with B.09.00 it keeps /bin/sh.
const ShellRow net_shells[] = {{"HP-UX", "B.10.00", "/usr/old/bin/sh"}};

Net_PasswordHook net_encode_hook = nullptr;
Net_PasswordHook net_decode_hook = nullptr;

// These buffers back the returned pointers, and the next call of the same function overwrites
// them.
char net_hostname_buf[NET_NAME_SIZE];
char net_user_buf[NET_NAME_SIZE];
char net_login_buf[NET_NAME_SIZE];
char net_encoded_buf[2 * NET_NAME_SIZE + 1];
char net_decoded_buf[NET_NAME_SIZE + 1];

long long net_deadline() {
    return fdio_deadline(net_timeout_ms);
}

int net_send_text(int fd, const std::string &text) {
    return fdio_write_all(fd, text.data(), text.size(), net_deadline());
}

// Reads what is there (at most len bytes); bytes read, 0 at the end, -1 on
// an error or when nothing came before the deadline.
ssize_t net_recv(int fd, void *buf, size_t len, long long deadline) {
    for (;;) {
        // Flags are 0, so the deadline holds only for a non-blocking socket, which is what
        // net_connect creates.
        ssize_t n = recv(fd, buf, len, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!fdio_wait(fd, POLLIN, deadline)) return -1;
    }
}

// A name that is too long is refused, not cut, since a shortened host or user would be a different
// one. The target needs room for NET_NAME_MAX characters and the NUL.
int net_copy_name(char *target, const char *source) {
    size_t len = strlen(source);
    if (len > NET_NAME_MAX) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(target, source, len + 1);
    return 1;
}

void net_close(int fd) {
    if (fd >= 0) close(fd);
}

// Binds a reserved port (512-1023) for rsh, which the remote side demands;
// only root can, other users go on with an ordinary port.
void net_bind_reserved(int fd, int family) {
    if (geteuid() != 0) return;
    unsigned start = 0;
    if (getrandom(&start, sizeof start, GRND_NONBLOCK) != (ssize_t)sizeof start) start = (unsigned)getpid();
    for (unsigned i = 0; i < 512; i++) {
        // Starts at a random port and wraps within the range: with start = 1000 the tries run 1000
        // to 1023, then go on at 512.
        unsigned short port = (unsigned short)(512 + (start + i) % 512);
        int rc;
        if (family == AF_INET6) {
            struct sockaddr_in6 a;
            memset(&a, 0, sizeof a);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_any;
            rc = bind(fd, (struct sockaddr *)&a, sizeof a);
        } else {
            struct sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            rc = bind(fd, (struct sockaddr *)&a, sizeof a);
        }
        if (rc == 0) return;
        // Only a port in use is worth another try. After other errors the socket stays unbound,
        // and connect picks a port itself.
        if (errno != EADDRINUSE) return;
    }
}

// Connects a non-blocking, close-on-exec socket to host:port within the
// connect deadline; -1 on failure.
int net_connect(const char *host, int port, int reserved) {
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) {
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    // The addresses are tried in resolver order, each with a full timeout of its own, so a host
    // with two dead addresses can take twice the limit.
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (reserved) net_bind_reserved(fd, ai->ai_family);
        long long deadline = net_deadline();
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect finishes in the background. Writable only means that it is over,
        // so SO_ERROR has to tell whether it succeeded; a timeout leaves rc at -1.
        if (rc < 0 && errno == EINPROGRESS) {
            if (fdio_wait(fd, POLLOUT, deadline)) {
                int err = 0;
                socklen_t elen = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0)
                    rc = 0;
                else
                    errno = err ? err : ECONNREFUSED;
            }
        }
        if (rc == 0) break;
        // close may change errno, and the caller should see why the connection failed.
        int saved = errno;
        close(fd);
        fd = -1;
        errno = saved;
    }
    freeaddrinfo(res);
    return fd;
}

// Sends the NUL-terminated fields of a login and reads the one-byte answer
// (0: accepted; anything else is followed by a message line, which is read
// and dropped). Gives the socket or -1.
int net_remote_login(int fd, const char *const *fields, int nfields) {
    long long deadline = net_deadline();
    // No separate error stream: an empty port field.
    if (!fdio_write_all(fd, "", 1, deadline)) goto fail;
    for (int i = 0; i < nfields; i++)
        if (!fdio_write_all(fd, fields[i], strlen(fields[i]) + 1, deadline)) goto fail;
    {
        char c;
        // Sending may have used up the first deadline, so the answer gets a fresh one.
        deadline = net_deadline();
        if (net_recv(fd, &c, 1, deadline) != 1) goto fail;
        if (c == 0) return fd;
        // Refusal text: read up to its line end, bounded, then give up.
        for (int i = 0; i < 1024; i++)
            if (net_recv(fd, &c, 1, deadline) != 1 || c == '\n') break;
        errno = EACCES;
    }
fail:
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// Waits for the delimiter line after a shell connection's login output.
int net_skip_to_delim(int fd) {
    const char *delim = NET_DELIM;
    size_t dlen = strlen(delim), match = 0;
    long long deadline = net_deadline();
    while (match < dlen) {
        char c;
        if (net_recv(fd, &c, 1, deadline) != 1) return 0;
        if (c == delim[match])
            match++;
        else  // the delimiter's first character occurs only at its start
            match = (c == delim[0]) ? 1 : 0;
    }
    return 1;
}

// Accepts letters, digits and underscores with no leading digit. Net_SendEnv puts the name into a
// shell line unquoted, so other characters could change what the line does.
int net_is_name(const char *name, size_t len) {
    if (len == 0) return 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        int ok =
            c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return 0;
    }
    return 1;
}

// A text in single quotes for the remote shell: each ' becomes '\''.
std::string net_quote(const char *text, size_t len) {
    std::string q = "'";
    for (size_t i = 0; i < len; i++) {
        // The text it's grows from 4 to 9 characters: two for the outer quotes and three more for
        // the inner one. The length limits of the callers count this quoted form.
        if (text[i] == '\'')
            q += "'\\''";
        else
            q += text[i];
    }
    q += "'";
    return q;
}

// explicit_bzero is not dropped by the optimizer, as a memset on a buffer about to go out of use
// can be.
void net_wipe(void *p, size_t n) {
    explicit_bzero(p, n);
}

int net_host_equal(const char *a, const char *b) {
    return strcasecmp(a, b) == 0;
}

}  // namespace

// Zero or a negative value changes nothing and just reads the current limit; the old value lets a
// caller restore it.
int Net_SetTimeout(int ms) {
    int old = net_timeout_ms;
    if (ms > 0) net_timeout_ms = ms;
    return old;
}

void Net_TestSetDefaultPorts(int exec_port, int shell_port) {
    net_test_exec_port = exec_port;
    net_test_shell_port = shell_port;
}

void Net_TestClearHosts(void) {
    net_nhosts = 0;
}

void Net_TestSetNetrcHome(const char *dir) {
    net_test_netrc_home = dir ? dir : "";
}

// The exec and shell ports are fixed and need no services database; turbo is looked up there, and
// other names give 0 with ENOENT.
int Net_GetPort(const char *service, const char *protocol) {
    if (service && protocol) {
        if (strcmp(protocol, "tcp") == 0) {
            if (strcmp(service, "exec") == 0) return 512;
            if (strcmp(service, "shell") == 0) return 514;
        }
        if (strcmp(service, "turbo") == 0) {
            struct servent se, *r = nullptr;
            char buf[1024];
            if (getservbyname_r("turbo", protocol, &se, buf, sizeof buf, &r) == 0 && r)
                return ntohs((uint16_t)r->s_port);
            errno = ENOENT;
            return 0;
        }
    }
    errno = ENOENT;
    return 0;
}

// Null and "localhost" both stand for this machine's own name. The result is the canonical name,
// so that different spellings of a host compare equal in the password table.
const char *Net_GetHostName(const char *host) {
    char name[NET_NAME_SIZE];
    if (!host || strcmp(host, "localhost") == 0) {
        char local[256];
        if (gethostname(local, sizeof local) != 0) return nullptr;
        // gethostname need not terminate a name that it had to cut.
        local[sizeof local - 1] = 0;
        if (!net_copy_name(name, local)) return nullptr;
    } else {
        if (!net_copy_name(name, host)) return nullptr;
    }
    if (!name[0]) return nullptr;
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        const char *official = res->ai_canonname ? res->ai_canonname : name;
        // The canonical name lies inside res, so it is copied before freeaddrinfo.
        int ok = net_copy_name(net_hostname_buf, official);
        freeaddrinfo(res);
        return ok ? net_hostname_buf : nullptr;
    }
    // A dotted address that did not resolve as a name: look the address up.
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, name, &sin.sin_addr) != 1) return nullptr;
    char found[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail, instead of giving the digits back as if
    // they were a name.
    if (getnameinfo((struct sockaddr *)&sin, sizeof sin, found, sizeof found, nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    return net_copy_name(net_hostname_buf, found) ? net_hostname_buf : nullptr;
}

// Takes the given user, else the login of the terminal session, else Env_GetLogin. A name that is
// too long gives null and does not fall through to the next source.
const char *Net_GetUser(const char *host, const char *user) {
    (void)host;
    if (user && user[0]) return net_copy_name(net_user_buf, user) ? net_user_buf : nullptr;
    char login[256];
    if (getlogin_r(login, sizeof login) == 0 && login[0])
        return net_copy_name(net_user_buf, login) ? net_user_buf : nullptr;
    const char *name = Env_GetLogin();
    if (!name || !name[0]) return nullptr;
    return net_copy_name(net_user_buf, name) ? net_user_buf : nullptr;
}

int Net_IsHost(const char *host) {
    return Net_GetHostName(host) != nullptr;
}

int Net_IsUser(const char *host, const char *user) {
    if (!Net_GetHostName(host)) return 0;
    const char *u = Net_GetUser(host, user);
    return u && u[0];
}

// Proves a login by running an empty command and closing the connection. The command must be ""
// and not null: a null one makes Net_Execute look up a shell, which logs in again and would come
// back here.
int Net_TryLogin(const char *host, const char *user, const char *password, int port) {
    if (!password) return 0;
    int fd = Net_Execute(host, user, password, port, "");
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

const char *Net_Login(const char *host, const char *user, const char *password, int port) {
    char h[NET_NAME_SIZE], u[NET_NAME_SIZE];
    const char *r = Net_GetHostName(host);
    if (!r || !r[0]) return nullptr;
    // Copied at once, as Net_TryLogin and the calls below it may reuse the static buffers.
    strcpy(h, r);
    r = Net_GetUser(h, user);
    if (!r || !r[0]) return nullptr;
    strcpy(u, r);
    // Without a password nothing is tried here; the marker sends Net_Execute to rsh, where the
    // host decides.
    if (!password) return Net_NoPassword;
    // NET_STORED_PASSWORDS is compared as a pointer before strlen reads the text; it skips
    // straight to the table. A given password that fails also goes on to the table.
    if (password != NET_STORED_PASSWORDS && strlen(password) <= NET_NAME_MAX &&
        Net_TryLogin(h, u, password, port)) {
        // A password from an earlier call may be this very buffer, and strcpy must not copy a
        // string onto itself.
        if (password != net_login_buf) strcpy(net_login_buf, password);
        return net_login_buf;
    }
    for (int i = 0; i < net_npasswords; i++) {
        if (!net_host_equal(net_passwords[i].host, h)) continue;
        // An entry that cannot be decoded is passed over, so that later entries for the host still
        // get their turn.
        const char *plain = Net_DecodePassword(net_passwords[i].scrambled);
        if (!plain || strlen(plain) > NET_NAME_MAX) continue;
        char pw[NET_NAME_SIZE];
        strcpy(pw, plain);
        if (Net_TryLogin(h, u, pw, port)) {
            strcpy(net_login_buf, pw);
            net_wipe(pw, sizeof pw);
            return net_login_buf;
        }
        net_wipe(pw, sizeof pw);
    }
    return nullptr;
}

int Net_IsLogin(const char *host, const char *user, const char *password, int port) {
    return Net_Login(host, user, password, port) != nullptr;
}

// With a command, the returned socket carries that command's streams. With a null command it
// starts the host's shell and returns once the delimiter has come back, ready for input lines. The
// caller owns the socket; -1 means failure.
int Net_Execute(const char *host, const char *user, const char *password, int port, const char *command) {
    if (!host || !user || !password) {
        errno = EINVAL;
        return -1;
    }
    int rsh = strcmp(password, Net_NoPassword) == 0;
    char h[NET_NAME_SIZE], u[NET_NAME_SIZE], pw[NET_NAME_SIZE];
    // The arguments may point to the static buffers, which the shell lookup below overwrites, so
    // local copies come first.
    if (!net_copy_name(h, host) || !net_copy_name(u, user) || !net_copy_name(pw, password)) return -1;
    char shell[NET_NAME_SIZE];
    if (!command) {
        // The lookup runs commands over the same route: a null password leads it to rsh again. If
        // it fails, /bin/sh is used.
        const char *s = Net_GetShell(h, u, rsh ? nullptr : pw, port);
        if (!s || !s[0] || !net_copy_name(shell, s)) strcpy(shell, "/bin/sh");
    }
    if (port == NET_DEFAULT_PORT) {
        int seam = rsh ? net_test_shell_port : net_test_exec_port;
        port = seam ? seam : Net_GetPort(rsh ? "shell" : "exec", "tcp");
    }
    if (port <= 0 || port > 65535) {
        net_wipe(pw, sizeof pw);
        errno = EINVAL;
        return -1;
    }
    const char *cmd = command ? command : shell;
    int fd = net_connect(h, port, rsh);
    if (fd >= 0) {
        if (rsh) {
            // The rsh protocol wants the local user, the remote user and the command; the same
            // name serves for both users.
            const char *fields[] = {u, u, cmd};
            fd = net_remote_login(fd, fields, 3);
        } else {
            const char *fields[] = {u, pw, cmd};
            fd = net_remote_login(fd, fields, 3);
        }
    }
    net_wipe(pw, sizeof pw);
    if (fd < 0 || command) return fd;
    static const char echo[] = "/bin/echo " NET_DELIM;
    // sizeof counts the NUL, which is sent too. Waiting for the echoed text drops what the login
    // scripts printed before it.
    if (!fdio_write_all(fd, echo, sizeof echo, net_deadline()) || !net_skip_to_delim(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// With a password this connects at least twice, once in Net_Login to test it and once for the
// command itself.
int Net_Open(const char *host, const char *user, const char *password, int port, const char *command) {
    char h[NET_NAME_SIZE], u[NET_NAME_SIZE], pw[NET_NAME_SIZE];
    const char *r = Net_GetHostName(host);
    if (!r) return -1;
    strcpy(h, r);
    r = Net_GetUser(h, user);
    if (!r || !r[0]) return -1;
    strcpy(u, r);
    r = Net_Login(h, u, password, port);
    if (!r) return -1;
    strcpy(pw, r);
    int fd = Net_Execute(h, u, pw, port, command);
    net_wipe(pw, sizeof pw);
    return fd;
}

int Net_GetOutput(const char *host, const char *user, const char *password, int port, const char *command,
                  char *buffer, size_t size) {
    if (!buffer || size == 0 || !command) {
        errno = EINVAL;
        return 0;
    }
    int fd = Net_Open(host, user, password, port, command);
    if (fd < 0) return 0;
    std::string out;
    char chunk[1024];
    for (;;) {
        // Each read gets a new deadline, so the limit applies to silence, not to the command's
        // whole running time.
        ssize_t n = net_recv(fd, chunk, sizeof chunk, net_deadline());
        if (n < 0) {
            close(fd);
            return 0;
        }
        if (n == 0) break;
        out.append(chunk, (size_t)n);
        if (out.size() > size) break;  // cannot fit even without a newline
    }
    close(fd);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    // One final newline is dropped before the check. With size 4, "abc" plus a newline fits as
    // three characters and a NUL, while "abcd" gives E2BIG.
    if (out.size() + 1 > size) {
        errno = E2BIG;
        return 0;
    }
    memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = 0;
    return 1;
}

// The result points into the host table. Both uname calls pass a command, so Net_Execute does not
// come back here for a shell. A failed lookup is not stored and is tried again next time.
const char *Net_GetShell(const char *host, const char *user, const char *password, int port) {
    if (!host) return nullptr;
    for (int i = 0; i < net_nhosts; i++)
        if (net_host_equal(net_hosts[i].host, host)) return net_hosts[i].shell;
    char h[NET_NAME_SIZE];
    if (!net_copy_name(h, host)) return nullptr;
    char sys[512], rel[512];
    if (!Net_GetOutput(h, user, password, port, "/bin/uname -s", sys, sizeof sys)) return nullptr;
    if (!Net_GetOutput(h, user, password, port, "/bin/uname -r", rel, sizeof rel)) return nullptr;
    const char *shell = "/bin/sh";
    for (const ShellRow &row : net_shells) {
        // Releases compare as text, so the table's release has to be written in the same form as
        // uname's output.
        if (strcmp(row.system, sys) == 0 && strcmp(row.release, rel) <= 0) {
            shell = row.shell;
            break;
        }
    }
    // When the table is full, the last slot is reused, and a pointer returned earlier for it then
    // shows the new host's shell.
    int slot = net_nhosts < NET_MAX_HOSTS ? net_nhosts++ : NET_MAX_HOSTS - 1;
    strcpy(net_hosts[slot].host, h);
    strcpy(net_hosts[slot].shell, shell);
    return net_hosts[slot].shell;
}

// Returns 1 when the variable was sent, 0 when it was skipped and -1 when the socket failed.
// Net_Run stops only on -1, so one unusable variable does not end the job.
int Net_SendEnv(int sock, const char *text, const char *const *exclusions) {
    if (!text) return 0;
    const char *eq = strchr(text, '=');
    // A text without an equals sign sends just a newline and its NUL, hence the length 2.
    if (!eq) return fdio_write_all(sock, "\n", 2, net_deadline()) ? 0 : -1;
    size_t nlen = (size_t)(eq - text);
    if (exclusions)
        for (const char *const *x = exclusions; *x; x++)
            if (strlen(*x) == nlen && strncmp(*x, text, nlen) == 0) return 0;
    if (!net_is_name(text, nlen)) {
        errno = EINVAL;
        return 0;
    }
    std::string quoted = net_quote(eq + 1, strlen(eq + 1));
    // The limit includes the outer quotes: a value of 1019 characters without quotes in it still
    // goes, one of 1020 is skipped.
    if (quoted.size() > 1021) {
        errno = E2BIG;
        return 0;
    }
    std::string name(text, nlen);
    // LANG=C becomes LANG='C';export LANG and a newline.
    std::string line = name + "=" + quoted + ";export " + name + "\n";
    line.push_back('\0');
    return net_send_text(sock, line) ? 1 : -1;
}

// On success *job owns the socket and a copy of the password until Net_GetExitStatus releases
// them; on failure *job is not touched. The return comes as soon as the lines are sent, not when
// the command ends.
int Net_Run(Net_Job **job, const char *host, const char *user, const char *password, int port,
            const char *command, const char *const *env, const char *const *exclusions) {
    if (!job || !command) {
        errno = EINVAL;
        return 0;
    }
    char h[NET_NAME_SIZE], u[NET_NAME_SIZE], pw[NET_NAME_SIZE];
    const char *r = Net_GetHostName(host);
    if (!r) return 0;
    strcpy(h, r);
    r = Net_GetUser(h, user);
    if (!r || !r[0]) return 0;
    strcpy(u, r);
    r = Net_Login(h, u, password, port);
    if (!r) return 0;
    strcpy(pw, r);
    time_t start = time(nullptr);
    if (start == (time_t)-1) {
        net_wipe(pw, sizeof pw);
        return 0;
    }
    int fd = Net_Execute(h, u, pw, port, nullptr);
    if (fd < 0) {
        net_wipe(pw, sizeof pw);
        return 0;
    }
    int ok = 1;
    // NET_ENV_ALL is recognised by its address and must be tested before the array is read.
    if (env == NET_ENV_ALL) {
        for (const char *e = Env_GetFirst(); e && ok; e = Env_GetNext())
            if (Net_SendEnv(fd, e, exclusions) < 0) ok = 0;
    } else if (env) {
        for (const char *const *e = env; *e && ok; e++)
            if (Net_SendEnv(fd, *e, exclusions) < 0) ok = 0;
    }
    // The status comes back on the stream after a marker with a random tag,
    // so the command's own output cannot pass for it by chance.
    unsigned char tag[8];
    char mark[48];
    // A short or failed read of random bytes ends the run, since the tag would otherwise hold
    // undefined bytes.
    if (ok && getrandom(tag, sizeof tag, 0) != (ssize_t)sizeof tag) ok = 0;
    if (ok) {
        int n = snprintf(mark, sizeof mark, "%s", NET_STATUS_MARK);
        // Eight bytes give 16 hex digits. With the colon and the NUL this leaves 30 of the 48
        // bytes for NET_STATUS_MARK.
        for (unsigned char b : tag) n += snprintf(mark + n, sizeof mark - (size_t)n, "%02x", b);
        snprintf(mark + n, sizeof mark - (size_t)n, ":");
        std::string cmd(command);
        cmd.push_back('\0');
        // The leading newline ends the command's line, and $? stands outside the quotes so that
        // the shell expands it. Nothing may run in between, or it would replace the status. A
        // command that itself calls exit ends the shell first, and the status then stays -1.
        std::string status = "\n/bin/echo '" + std::string(mark) + "'$?\n";
        status.push_back('\0');
        std::string bye("\nexit\n");
        bye.push_back('\0');
        ok = net_send_text(fd, cmd) && net_send_text(fd, status) && net_send_text(fd, bye);
    }
    // calloc also sets pend, pendlen and ended to zero, the state in which Net_Read starts.
    Net_Job *j = ok ? (Net_Job *)calloc(1, sizeof(Net_Job)) : nullptr;
    if (!j) {
        close(fd);
        net_wipe(pw, sizeof pw);
        return 0;
    }
    strcpy(j->host, h);
    strcpy(j->user, u);
    strcpy(j->password, pw);
    net_wipe(pw, sizeof pw);
    j->port = (uint16_t)port;
    j->start = start;
    j->sock = fd;
    strcpy(j->mark, mark);
    j->marklen = strlen(mark);
    j->status = -1;
    *job = j;
    return 1;
}

namespace {

// Parses the status after the marker at the start of the pending bytes:
// 1 to 3 digits ending the line (or the stream). -1 when it is not that.
int net_parse_status(const char *p, size_t len) {
    size_t i = 0;
    int v = 0;
    while (i < len && i < 4 && p[i] >= '0' && p[i] <= '9') v = v * 10 + (p[i++] - '0');
    // The loop takes up to four digits so that too long a number shows: "0" gives 0 and "255"
    // gives 255, while "256", "1234" and an empty text give -1.
    if (i == 0 || i > 3 || v > 255) return -1;
    if (i < len && p[i] != '\n') return -1;
    return v;
}

// If realloc fails, the old block and its bytes stay valid in the job.
int net_pend_grow(Net_Job *j, size_t more) {
    char *p = (char *)realloc(j->pend, j->pendlen + more);
    if (!p) return 0;
    j->pend = p;
    return 1;
}

}  // namespace

// Returns the next piece of output with a NUL behind it, 0 at the end and -1 on an error or
// timeout. The field ended is 0 while the stream is open, 2 once it has closed with bytes perhaps
// still pending, and 1 when the status line was taken. size must be at least 2: one byte of output
// and the NUL.
long Net_Read(Net_Job *job, char *buffer, size_t size) {
    if (!job || !buffer || size < 2) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        size_t give = 0;
        if (job->ended == 1) return 0;
        if (job->pendlen > 0) {
            void *hit = memmem(job->pend, job->pendlen, job->mark, job->marklen);
            if (hit) {
                size_t at = (size_t)((char *)hit - job->pend);
                // Output in front of the marker goes out first. Once it is gone the marker stands
                // at the start, and the status is read.
                if (at > 0) {
                    give = at;
                } else {
                    const char *rest = job->pend + job->marklen;
                    size_t rlen = job->pendlen - job->marklen;
                    const char *nl = (const char *)memchr(rest, '\n', rlen);
                    // The status may arrive in pieces, so parsing waits for the newline or the end
                    // of the stream. More than 8 bytes without a newline cannot be a status, and
                    // the parse then gives -1.
                    if (nl || job->ended == 2 || rlen > 8) {
                        job->status = net_parse_status(rest, nl ? (size_t)(nl - rest) + 1 : rlen);
                        job->ended = 1;
                        // What follows the status line is dropped; later calls return 0 at once.
                        job->pendlen = 0;
                        return 0;
                    }
                }
            } else if (job->ended == 2) {
                // No more bytes can complete a marker, so a held-back tail is plain output after
                // all.
                give = job->pendlen;
            } else {
                // Hold back a tail that may be the start of the marker.
                size_t keep = job->marklen - 1 < job->pendlen ? job->marklen - 1 : job->pendlen;
                while (keep > 0 && memcmp(job->pend + job->pendlen - keep, job->mark, keep) != 0) keep--;
                // With a marker MK:ab: and "outMK" pending, the longest tail that begins the
                // marker is "MK", so "out" is given and two bytes wait. If all pending bytes
                // match, nothing is given and more are read.
                give = job->pendlen - keep;
            }
        }
        if (give > 0) {
            if (give > size - 1) give = size - 1;
            memcpy(buffer, job->pend, give);
            buffer[give] = 0;
            // The two ranges can overlap, which memmove allows.
            memmove(job->pend, job->pend + give, job->pendlen - give);
            job->pendlen -= give;
            return (long)give;
        }
        // The stream ended without a marker, so the status keeps its initial -1.
        if (job->ended == 2) return 0;
        if (!net_pend_grow(job, 4096)) return -1;
        ssize_t n = net_recv(job->sock, job->pend + job->pendlen, 4096, net_deadline());
        // Pending bytes stay in the job, so a call after a timeout can carry on.
        if (n < 0) return -1;
        if (n == 0)
            job->ended = 2;
        else
            job->pendlen += (size_t)n;
    }
}

// Reads and discards the remaining output, so it waits until the command has finished or the
// stream stays silent past the limit. It releases the job in every case, and a result of -1 covers
// all failures.
int Net_GetExitStatus(Net_Job **job) {
    if (!job || !*job) {
        errno = EINVAL;
        return -1;
    }
    Net_Job *j = *job;
    char scratch[4096];
    long n;
    while ((n = Net_Read(j, scratch, sizeof scratch)) > 0) {
    }
    // A read that ends with 0 has a status only if ended is 1; a stream that closed early leaves
    // it at 2.
    int status = (n == 0 && j->ended == 1) ? j->status : -1;
    net_close(j->sock);
    free(j->pend);
    // The job holds the password, so it is wiped before its memory is released.
    net_wipe(j, sizeof *j);
    free(j);
    *job = nullptr;
    return status;
}

// Runs the shell's directory test remotely. A result of 0 can also mean that the login or the
// connection failed.
int Net_IsDir(const char *host, const char *user, const char *password, int port, const char *directory) {
    if (!directory || !directory[0]) {
        errno = EINVAL;
        return 0;
    }
    // Control characters have no place in a directory name sent to a shell.
    for (const char *p = directory; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f) {
            errno = EINVAL;
            return 0;
        }
    std::string cmd = "[ -d " + net_quote(directory, strlen(directory)) + " ]";
    // The fixed text and the outer quotes take 9 characters, so a directory of 519 characters
    // without quotes in it just fits.
    if (cmd.size() > 528) {
        errno = ENAMETOOLONG;
        return 0;
    }
    Net_Job *job = nullptr;
    if (!Net_Run(&job, host, user, password, port, cmd.c_str(), nullptr, nullptr)) return 0;
    return Net_GetExitStatus(&job) == 0;
}

// A hook replaces the whole routine, argument checks included. Otherwise the text is encrypted in
// place in a static buffer, and the context made by the first call is kept for later ones.
const char *Net_EncodePassword(const char *text) {
    if (net_encode_hook) return net_encode_hook(text);
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    size_t len = strlen(text);
    if (len > NET_NAME_MAX) {
        errno = E2BIG;
        return nullptr;
    }
    static Crypt_t *ctx = nullptr;
    if (!ctx && !(ctx = Crypt_Create(1))) return nullptr;
    memcpy(net_encoded_buf, text, len + 1);
    // The NUL is encrypted with the text, so decoding finds where the password ends.
    size_t n = len + 1;
    // One byte of the buffer is kept back for the terminator written at position n.
    if (!Crypt_Encrypt(ctx, net_encoded_buf, &n, sizeof net_encoded_buf - 1)) return nullptr;
    net_encoded_buf[n] = 0;
    return net_encoded_buf;
}

const char *Net_DecodePassword(const char *text) {
    if (net_decode_hook) return net_decode_hook(text);
    if (!text || !text[0]) return nullptr;
    static Crypt_t *ctx = nullptr;
    if (!ctx && !(ctx = Crypt_Create(1))) return nullptr;
    // Pairs decode independently: a prefix that covers the longest password
    // and its NUL is enough.
    size_t len = strlen(text);
    size_t n = len < 2 * NET_NAME_SIZE ? len : 2 * NET_NAME_SIZE;
    // An odd length cannot consist of pairs, so it is refused before decrypting.
    if (n % 2) {
        errno = EINVAL;
        return nullptr;
    }
    char work[2 * NET_NAME_SIZE];
    memcpy(work, text, n);
    if (!Crypt_Decrypt(ctx, work, &n)) {
        net_wipe(work, sizeof work);
        return nullptr;
    }
    // Decrypted bytes need not contain a NUL, so the search is bounded by n.
    size_t plain = strnlen(work, n);
    if (plain > NET_NAME_MAX) {
        net_wipe(work, sizeof work);
        errno = E2BIG;
        return nullptr;
    }
    memcpy(net_decoded_buf, work, plain);
    net_decoded_buf[plain] = 0;
    net_wipe(work, sizeof work);
    return net_decoded_buf;
}

// Returns the former hook for restoring it; null brings the built-in encoding back.
Net_PasswordHook Net_SetEncodeHook(Net_PasswordHook hook) {
    Net_PasswordHook old = net_encode_hook;
    net_encode_hook = hook;
    return old;
}

Net_PasswordHook Net_SetDecodeHook(Net_PasswordHook hook) {
    Net_PasswordHook old = net_decode_hook;
    net_decode_hook = hook;
    return old;
}

int Net_AddEncodedPassword(const char *host, const char *scrambled) {
    if (!scrambled || net_npasswords >= NET_MAX_PASSWORDS) return 0;
    // Stored under the resolved name because Net_Login compares with a resolved name. A null host
    // would resolve to this machine and is refused below.
    const char *h = Net_GetHostName(host);
    if (!h || !host) return 0;
    char *hc = strdup(h);
    char *sc = strdup(scrambled);
    // Either copy may have failed, and free accepts the null one.
    if (!hc || !sc) {
        free(hc);
        free(sc);
        errno = ENOMEM;
        return 0;
    }
    net_passwords[net_npasswords].host = hc;
    net_passwords[net_npasswords].scrambled = sc;
    net_npasswords++;
    return 1;
}

int Net_AddPassword(const char *host, const char *password) {
    const char *s = Net_EncodePassword(password);
    return s ? Net_AddEncodedPassword(host, s) : 0;
}

// The pointer belongs to the table and ends with Net_ClearPasswords.
const char *Net_GetEncodedPassword(int index) {
    if (index < 0 || index >= net_npasswords) return nullptr;
    return net_passwords[index].scrambled;
}

const char *Net_GetPasswordHost(int index) {
    if (index < 0 || index >= net_npasswords) return nullptr;
    return net_passwords[index].host;
}

int Net_GetPassword(const char *scrambled, char *buffer, size_t size) {
    if (!buffer || size == 0 || !scrambled) return 0;
    if (!scrambled[0]) {
        buffer[0] = 0;
        return 1;
    }
    const char *plain = Net_DecodePassword(scrambled);
    if (!plain) return 0;
    size_t len = strlen(plain);
    // A buffer without room for the text and its NUL gives 0; the password is not cut.
    if (len + 1 > size) return 0;
    memcpy(buffer, plain, len + 1);
    return 1;
}

// Wipes the stored texts before freeing them, and with them the last plain passwords left in the
// static buffers.
int Net_ClearPasswords(void) {
    for (int i = 0; i < net_npasswords; i++) {
        net_wipe(net_passwords[i].scrambled, strlen(net_passwords[i].scrambled));
        free(net_passwords[i].scrambled);
        free(net_passwords[i].host);
        net_passwords[i] = StoredPassword{nullptr, nullptr};
    }
    net_npasswords = 0;
    net_wipe(net_login_buf, sizeof net_login_buf);
    net_wipe(net_decoded_buf, sizeof net_decoded_buf);
    return 1;
}

// Returns 1 when a login or password was taken for the host. The host's own entry wins over a
// default entry, wherever the two stand. A field that a default entry does not name keeps what the
// caller had in the buffer.
int Net_ReadNetrc(const char *host, char *login, size_t loginsize, char *password, size_t passwordsize) {
    if (!host || !login || !password || loginsize == 0 || passwordsize == 0) {
        errno = EINVAL;
        return 0;
    }
    std::string path = net_test_netrc_home;
    if (path.empty()) {
        const char *user = Net_GetUser(nullptr, nullptr);
        if (!user) return 0;
        struct passwd pw, *res = nullptr;
        std::vector<char> pwbuf(16384);
        // The home directory comes from the password database, not from HOME. The entry's strings
        // lie in pwbuf, so the path is copied while that still exists.
        if (getpwnam_r(user, &pw, pwbuf.data(), pwbuf.size(), &res) != 0 || !res || !res->pw_dir) {
            errno = ENOENT;
            return 0;
        }
        path = res->pw_dir;
    }
    if (path.empty() || path.back() != '/') path += '/';
    path += ".netrc";
    // O_NOFOLLOW refuses a symbolic link. The checks then use the open descriptor, so they apply
    // to the very file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat st;
    // The file holds passwords: only a regular file of our own, 0600 or stricter.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) ||
        st.st_size > 65536) {
        close(fd);
        errno = EACCES;
        return 0;
    }
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() <= 65536) text.append(chunk, (size_t)n);
    close(fd);
    net_wipe(chunk, sizeof chunk);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) i++;
        size_t b = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') i++;
        if (i > b) words.emplace_back(text, b, i - b);
    }
    net_wipe(text.data(), text.size());
    // selected says whether the current entry applies, matched whether the host's own entry was
    // seen, found whether a value was taken, and ok turns 0 when one did not fit.
    int selected = 0, matched = 0, found = 0, ok = 1;
    for (size_t w = 0; w < words.size(); w++) {
        const std::string &word = words[w];
        if (word == "machine" && w + 1 < words.size()) {
            selected = strcasecmp(words[++w].c_str(), host) == 0;
            if (selected && !matched) {
                // The host's own entry: nothing of a default entry before it stays.
                login[0] = 0;
                password[0] = 0;
                found = 0;
            }
            if (selected) matched = 1;
        } else if (word == "default") {
            // A default entry counts only as long as the host's own entry has not been seen.
            selected = !matched;
        } else if ((word == "login" || word == "password") && w + 1 < words.size()) {
            // The value is stepped over even in an entry that does not apply; otherwise a password
            // such as "machine" would be read as a keyword.
            const std::string &value = words[++w];
            if (!selected) continue;
            char *target = word == "login" ? login : password;
            size_t cap = word == "login" ? loginsize : passwordsize;
            // The NUL needs room too: "guest" takes a buffer of 6. The scan goes on, but the call
            // ends with E2BIG.
            if (value.size() + 1 > cap) {
                ok = 0;
                continue;
            }
            memcpy(target, value.c_str(), value.size() + 1);
            found = 1;
        }
    }
    // The words hold passwords from every entry, so they are wiped before the vector frees them.
    for (std::string &word : words) net_wipe(word.data(), word.size());
    if (!ok) {
        errno = E2BIG;
        return 0;
    }
    return found;
}
