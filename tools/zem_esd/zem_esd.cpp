// zem_esd: the engine start-up daemon. Clients ask for an engine start with
// tagged messages; the daemon checks the user's password against its own
// account store and starts the engine with the first connection handed over
// (-esd) and the engine's console output on the client's second connection.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "esd.h"
#include "pbkdf2.h"
#include "plat/Fdio.h"
#include "plat/Spawn.h"
#include "zemcrypt.h"

namespace {

const int kBuf = 1024;
const unsigned kDefaultIterations = 200000;
const unsigned kMinIterations = 1000;
const int kStepMs = 10000;  // deadline of each exchange with a client

struct Config {
    int port = 0;
    std::string bind = "127.0.0.1";
    std::string store, engine, lib, logdir, portfile;
    std::set<std::string> allow = {"ZEM_DEBUG", "ZEM_TRACE", "ZEM_ENG_TRACE",
                                   "RFC_DUMP",  "ESD_DUMP",  "FORCE_RFC_DUMP"};
};

Config g_cfg;
std::vector<pid_t> g_children;

void say(const char *fmt, const std::string &a = "", const std::string &b = "") {
    fprintf(stderr, "zem_esd: ");
    fprintf(stderr, fmt, a.c_str(), b.c_str());
    fputc('\n', stderr);
}

void wipe(void *p, size_t n) {
    volatile unsigned char *v = (volatile unsigned char *)p;
    while (n--) *v++ = 0;
}

std::string hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

bool unhex(const std::string &s, std::vector<unsigned char> &out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        auto v = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        int hi = v(s[i]), lo = v(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back((unsigned char)(hi * 16 + lo));
    }
    return true;
}

bool random_bytes(unsigned char *p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        got += (size_t)r;
    }
    return true;
}

bool valid_user(const std::string &u) {
    if (u.empty() || u.size() > 64) return false;
    for (char c : u)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

// ---- account store: lines "user:iterations:salt:hash" (hex), mode 0600 ------

// Reads the store; 0 when it is missing (exists = false) or refused.
bool read_store(const std::string &path, std::vector<std::string> &lines, bool *exists) {
    *exists = false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) say("cannot open account store %s: %s", path, strerror(errno));
        return errno == ENOENT;
    }
    *exists = true;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        say("account store %s refused: it must be a regular file of this account with mode 0600%s", path);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(fd);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return true;
}

bool check_password(const std::string &user, const char *password) {
    std::vector<std::string> lines;
    bool exists = false;
    if (!read_store(g_cfg.store, lines, &exists) || !exists) return false;
    for (const std::string &l : lines) {
        size_t a = l.find(':'), b = l.find(':', a + 1), c = l.find(':', b + 1);
        if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
        if (l.compare(0, a, user) != 0 || a != user.size()) continue;
        unsigned long iters = strtoul(l.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
        std::vector<unsigned char> salt, hash;
        if (iters < kMinIterations || iters > 100000000 || !unhex(l.substr(b + 1, c - b - 1), salt) ||
            !unhex(l.substr(c + 1), hash) || hash.size() != 32 || salt.size() > 256)
            return false;
        unsigned char got[32];
        esd_pbkdf2_sha256(password, strlen(password), salt.data(), salt.size(), (unsigned)iters, got);
        unsigned char diff = 0;
        for (int i = 0; i < 32; i++) diff |= got[i] ^ hash[i];
        wipe(got, sizeof got);
        return diff == 0;
    }
    return false;
}

int add_user(const std::string &user, unsigned iterations) {
    if (!valid_user(user)) {
        say("bad user name '%s' (letters, digits, '.', '_', '-', at most 64)", user);
        return 2;
    }
    char pw[kBuf + 2];
    if (!fgets(pw, sizeof pw, stdin)) {
        say("no password on standard input%s");
        return 2;
    }
    size_t n = strlen(pw);
    if (n > 0 && pw[n - 1] == '\n')
        pw[--n] = '\0';
    else if (n >= (size_t)kBuf) {
        wipe(pw, sizeof pw);
        say("password too long (at most 1023 characters)%s");
        return 2;
    }
    if (n > 0 && pw[n - 1] == '\r') pw[--n] = '\0';
    if (n == 0) {
        say("empty password refused%s");
        return 2;
    }
    unsigned char salt[16], hash[32];
    if (!random_bytes(salt, sizeof salt)) {
        wipe(pw, sizeof pw);
        say("getrandom failed: %s", strerror(errno));
        return 1;
    }
    esd_pbkdf2_sha256(pw, n, salt, sizeof salt, iterations, hash);
    wipe(pw, sizeof pw);
    std::vector<std::string> lines, kept;
    bool exists = false;
    if (!read_store(g_cfg.store, lines, &exists)) return 1;
    for (auto &l : lines)
        if (l.compare(0, user.size() + 1, user + ":") != 0) kept.push_back(l);
    kept.push_back(user + ":" + std::to_string(iterations) + ":" + hex(salt, 16) + ":" + hex(hash, 32));
    std::string tmp = g_cfg.store + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        say("cannot create %s: %s", tmp, strerror(errno));
        return 1;
    }
    std::string text;
    for (auto &l : kept) text += l + "\n";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), g_cfg.store.c_str()) != 0) {
        say("cannot write the account store %s: %s", g_cfg.store, strerror(errno));
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

// ---- the conversation -------------------------------------------------------

// A peer on this host: loopback, or the connection's own local address.
bool from_own_host(int sock) {
    sockaddr_in peer{}, self{};
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (getpeername(sock, (sockaddr *)&peer, &pl) != 0 || getsockname(sock, (sockaddr *)&self, &sl) != 0)
        return false;
    if (peer.sin_family != AF_INET) return false;
    uint32_t p = ntohl(peer.sin_addr.s_addr);
    return (p >> 24) == 127 || peer.sin_addr.s_addr == self.sin_addr.s_addr;
}

// Sends a short message at once without waiting on the peer; false when it
// cannot be written whole now.
bool send_now(int sock, const std::string &data) {
    ssize_t n = send(sock, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == (ssize_t)data.size();
}

std::string tagged(const char *tag, const std::string &body) {
    char head[ESD_HEADER_LEN + 1];
    snprintf(head, sizeof head, "%s%08d", tag, (int)body.size());
    return head + body;
}

void fail(int sock, const std::string &text) {
    say("start refused: %s", text);
    if (!send_now(sock, tagged("!FAILED!", text))) say("cannot answer the refusal%s");
}

// A log name of the daemon's own log directory: one plain file name.
bool valid_log_name(const std::string &n) {
    if (n.empty() || n.size() > 255 || n == "." || n == "..") return false;
    for (char c : n)
        if (c == '/' || (unsigned char)c < 0x20 || c == 0x7f) return false;
    return true;
}

void daemon_log(const std::string &name, const std::string &line) {
    std::string path = g_cfg.logdir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        say("cannot open log %s: %s", path, strerror(errno));
        return;
    }
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) < 0) say("cannot write log %s: %s", path, strerror(errno));
    close(fd);
}

bool split_words(const std::string &text, std::vector<std::string> &words) {
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        if (w[0] == '-' || words.size() >= 32) return false;
        for (char c : w)
            if ((unsigned char)c < 0x20 || c == 0x7f) return false;
        words.push_back(w);
    }
    return !words.empty();
}

// Starts the engine: first connection as descriptor 3 (-esd 3), output
// channel as standard output and error. The pid, or -1 with errno.
pid_t spawn_engine(int first, int second, const std::vector<std::string> &words,
                   const std::vector<std::string> &env) {
    std::vector<std::string> args = {g_cfg.engine, "-esd", "3", "-l", g_cfg.lib};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv, envp;
    for (auto &s : args) argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    for (auto &s : env) envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    Spawn_Options o;
    o.fd[0] = SPAWN_DEVNULL;
    o.fd[1] = o.fd[2] = second;
    o.fd[3] = first;
    o.envp = envp.data();
    return spawn_start(argv.data(), &o);
}

void reap(bool wait_all);

// ---- the conversation child ---------------------------------------------------
// After the output channel is open, a child process of its own reads the start
// items, the password and the environment over the first connection (each
// exchange with its deadline) and writes its verdict to a pipe; the daemon
// starts the engine or answers the refusal. A slow or silent client holds
// only its own child.

// Fields as "length:bytes" one after another.
std::string pack(const std::vector<std::string> &fields) {
    std::string out;
    for (auto &f : fields) out += std::to_string(f.size()) + ":" + f;
    return out;
}

bool unpack(const std::string &text, std::vector<std::string> &fields) {
    fields.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t colon = text.find(':', pos);
        if (colon == std::string::npos || colon == pos || colon - pos > 9) return false;
        size_t n = 0;
        for (size_t i = pos; i < colon; i++) {
            if (text[i] < '0' || text[i] > '9') return false;
            n = n * 10 + (size_t)(text[i] - '0');
        }
        if (n > text.size() - colon - 1) return false;
        fields.push_back(text.substr(colon + 1, n));
        pos = colon + 1 + n;
    }
    return !fields.empty();
}

std::vector<std::string> refused(const std::string &text) {
    return {"FAIL", text};
}

// The verdict on a start: {"FAIL", text}, or {"OK", log name, user, then
// the engine's words, "", then its environment}.
std::vector<std::string> converse(int first) {
    char header[ESD_HEADER_LEN + 1], body[kBuf];
    int len = 0;
    std::string items[4];  // first item, log name, data base, user
    for (auto &it : items) {
        if (!esd_recv(first, header, body, sizeof body, &len, "start item") ||
            strcmp(header, "!ENGINE!") != 0)
            return refused("bad or over-long start item");
        it.assign(body, (size_t)len);
    }
    char password[kBuf];
    if (!crypter_receive_password(first, password, sizeof password)) {
        wipe(password, sizeof password);
        return refused("password exchange failed");
    }
    std::vector<std::string> env;
    for (const char *keep : {"PATH", "HOME", "ZEM_HOME", "LANG", "TZ"}) {
        const char *v = getenv(keep);
        if (v) env.push_back(std::string(keep) + "=" + v);
    }
    for (;;) {
        if (!esd_recv(first, header, body, sizeof body, &len, "engine environment") ||
            strcmp(header, "!ENGINE!") != 0) {
            wipe(password, sizeof password);
            return refused("bad or over-long environment item");
        }
        if (len == 0) break;
        std::string item(body, (size_t)len);
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        if (eq != std::string::npos && g_cfg.allow.count(name) && item.find('\0') == std::string::npos)
            env.push_back(item);
        else
            say("environment entry '%s' ignored%s", name.substr(0, name.find('\0')));
    }
    const std::string &user = items[3];
    bool ok = valid_user(user) && check_password(user, password);
    wipe(password, sizeof password);
    std::string logname = items[1].empty() ? "zem_esd.log" : items[1];
    std::vector<std::string> words;
    if (!ok) return refused("login refused for user " + (valid_user(user) ? user : std::string("?")));
    if (!valid_log_name(logname)) return refused("bad log file name (a plain file name is expected)");
    if (!split_words(items[0], words))
        return refused("bad start item (words without a leading '-' are expected)");
    env.push_back("ZEM_USER=" + user);
    if (!items[2].empty()) {
        if (items[2].find('\0') != std::string::npos) return refused("bad data base name");
        env.push_back("ZEM_DATABASE=" + items[2]);
    }
    std::vector<std::string> v = {"OK", logname, user};
    v.insert(v.end(), words.begin(), words.end());
    v.push_back("");
    v.insert(v.end(), env.begin(), env.end());
    return v;
}

// ---- the daemon's own loop --------------------------------------------------------

const int kMaxPending = 256;  // connections still sending their first message
const int kConvMs = 120000;   // bound of a whole conversation child
const int kAcceptsPerPass = 16;

// A connection whose first message is still arriving.
struct Pending {
    int fd;
    long long deadline;
    std::string buf;
};

// A start: the first connection, then the output channel, then the child.
struct Start {
    std::string id;
    int first = -1, second = -1;
    long long deadline = 0;
    pid_t child = -1;
    int verdict = -1;  // read end of the child's pipe
    std::string answer;
};

std::vector<Pending> g_pending;
std::vector<Start> g_starts;

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void end_start(Start &s) {
    if (s.child > 0) {
        kill(s.child, SIGKILL);
        waitpid(s.child, nullptr, 0);
        s.child = -1;
    }
    close_fd(s.verdict);
    close_fd(s.first);
    close_fd(s.second);
}

// The child of a start: closes what belongs to others, converses, writes
// the verdict and ends.
void run_child(int lsock, Start &s, int out) {
    close(lsock);
    for (auto &p : g_pending) close(p.fd);
    for (auto &o : g_starts)
        if (&o != &s) {
            if (o.first >= 0) close(o.first);
            if (o.second >= 0) close(o.second);
            if (o.verdict >= 0) close(o.verdict);
        }
    close(s.second);
    std::string v = pack(converse(s.first));
    fdio_write_all(out, v.data(), v.size(), fdio_deadline(kStepMs));
    _exit(0);
}

void fork_child(int lsock, Start &s) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fail(s.first, "no pipe for the start conversation");
        end_start(s);
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        run_child(lsock, s, p[1]);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        fail(s.first, std::string("cannot start the conversation: ") + strerror(errno));
        end_start(s);
        return;
    }
    s.child = pid;
    s.verdict = p[0];
    s.deadline = fdio_deadline(kConvMs);
}

// The child has given its verdict: start the engine or answer the refusal.
void finish_start(Start &s) {
    waitpid(s.child, nullptr, 0);
    s.child = -1;
    std::vector<std::string> v;
    if (!unpack(s.answer, v) || (v[0] == "FAIL" && v.size() != 2) || (v[0] == "OK" && v.size() < 4)) {
        fail(s.first, "the start conversation ended without a verdict");
    } else if (v[0] == "FAIL") {
        fail(s.first, v[1]);
    } else {
        const std::string &logname = v[1], &user = v[2];
        size_t i = 3;
        std::vector<std::string> words, env;
        for (; i < v.size() && !v[i].empty(); i++) words.push_back(v[i]);
        for (i++; i < v.size(); i++) env.push_back(v[i]);
        pid_t pid = spawn_engine(s.first, s.second, words, env);
        if (pid < 0) {
            fail(s.first, std::string("engine start failed: ") + strerror(errno));
        } else {
            g_children.push_back(pid);
            daemon_log(logname, "start " + s.id + " user " + user + " pid " + std::to_string(pid));
        }
    }
    wipe(&s.answer[0], s.answer.size());
    end_start(s);
}

// A complete first message: a start, its output channel, or the request
// to end. true when the daemon ends.
bool dispatch(int lsock, int fd, const std::string &tag, const std::string &body) {
    if (tag == "!ENDNOW!") {
        if (body == "!ENDNOW!" && from_own_host(fd)) {
            close(fd);
            return true;
        }
        say("end request from another host refused%s");
    } else if (tag == "!STDOUT!") {
        unsigned char idb[8];
        if (!random_bytes(idb, sizeof idb)) {
            fail(fd, "no random numbers");
        } else {
            Start s;
            s.id = hex(idb, sizeof idb);
            if (send_now(fd, tagged("!STDOUT!", s.id))) {
                s.first = fd;
                s.deadline = fdio_deadline(kStepMs);
                g_starts.push_back(s);
                return false;
            }
        }
    } else if (tag == "!ENGINE!") {
        for (auto &s : g_starts)
            if (s.second < 0 && s.child < 0 && s.first >= 0 && s.id == body) {
                s.second = fd;
                if (!send_now(fd, "zem_esd: start " + s.id + "\n")) {
                    end_start(s);
                    return false;
                }
                fork_child(lsock, s);
                return false;
            }
        say("output channel for an unknown start %s refused%s", body.substr(0, 32));
    }
    close(fd);
    return false;
}

// The body length of a complete header: exactly 8 digits; -1 otherwise.
long head_length(const std::string &buf) {
    long n = 0;
    for (int i = ESD_TAG_LEN; i < ESD_HEADER_LEN; i++) {
        if (buf[i] < '0' || buf[i] > '9') return -1;
        n = n * 10 + (buf[i] - '0');
    }
    return n;
}

// Reads what has arrived of a first message. -1 when the connection is
// done with (closed, malformed, dispatched), 0 while more is due.
int read_first(int lsock, Pending &p, bool *end) {
    char buf[kBuf + ESD_HEADER_LEN];
    size_t want = ESD_HEADER_LEN;
    if (p.buf.size() >= ESD_HEADER_LEN) want += (size_t)head_length(p.buf);
    ssize_t r = recv(p.fd, buf, want - p.buf.size(), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (r <= 0) {
        close(p.fd);
        return -1;
    }
    p.buf.append(buf, (size_t)r);
    if (p.buf.size() < ESD_HEADER_LEN) return 0;
    long n = head_length(p.buf);
    if (n < 0 || n >= kBuf) {
        say("malformed or over-long first message refused%s");
        close(p.fd);
        return -1;
    }
    if (p.buf.size() < ESD_HEADER_LEN + (size_t)n) return 0;
    *end = dispatch(lsock, p.fd, p.buf.substr(0, ESD_TAG_LEN), p.buf.substr(ESD_HEADER_LEN));
    return -1;
}

// Serves until a request to end arrives.
void serve(int lsock) {
    int fl = fcntl(lsock, F_GETFL);
    if (fl >= 0) fcntl(lsock, F_SETFL, fl | O_NONBLOCK);
    bool end = false;
    while (!end) {
        reap(false);
        std::vector<pollfd> fds;
        fds.push_back({lsock, (short)((int)g_pending.size() < kMaxPending ? POLLIN : 0), 0});
        long long now = fdio_now_ms(), next = now + 500;
        for (auto &p : g_pending) {
            fds.push_back({p.fd, POLLIN, 0});
            next = std::min(next, p.deadline);
        }
        for (auto &s : g_starts) {
            fds.push_back({s.verdict, POLLIN, 0});  // -1 while there is no child: ignored by poll
            next = std::min(next, s.deadline);
        }
        poll(fds.data(), fds.size(), (int)std::max(0LL, next - now));
        now = fdio_now_ms();
        // What has arrived on the connections already open.
        size_t k = 1;
        std::vector<Pending> still;
        std::vector<Pending> pending;
        pending.swap(g_pending);
        for (auto &p : pending) {
            short re = fds[k++].revents;
            if (end) {
                close(p.fd);
            } else if (re && read_first(lsock, p, &end) < 0) {
                continue;
            } else if (now >= p.deadline) {
                close(p.fd);  // silent or slow: only this connection waited
            } else {
                still.push_back(p);
            }
        }
        for (auto &p : still) g_pending.push_back(p);
        for (size_t i = 0; i < g_starts.size() && k < fds.size(); i++, k++) {
            Start &s = g_starts[i];
            if (s.verdict < 0 || !fds[k].revents) continue;
            char buf[4096];
            ssize_t r = read(s.verdict, buf, sizeof buf);
            if (r > 0 && s.answer.size() < (1u << 20)) {
                s.answer.append(buf, (size_t)r);
            } else if (r == 0 || r > 0) {
                finish_start(s);
            } else if (errno != EINTR && errno != EAGAIN) {
                finish_start(s);
            }
        }
        for (auto &s : g_starts) {
            if (s.first < 0 || now < s.deadline) continue;
            if (s.child < 0)
                fail(s.first, "no output channel for start " + s.id);
            else
                fail(s.first, "the start conversation took too long");
            end_start(s);
        }
        for (size_t i = g_starts.size(); i-- > 0;)
            if (g_starts[i].first < 0) g_starts.erase(g_starts.begin() + (long)i);
        // New connections: a bounded number per pass.
        for (int i = 0; i < kAcceptsPerPass && !end && (int)g_pending.size() < kMaxPending; i++) {
            int s = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) break;
            g_pending.push_back({s, fdio_deadline(kStepMs), ""});
        }
    }
    for (auto &p : g_pending) close(p.fd);
    g_pending.clear();
    for (auto &s : g_starts) end_start(s);
    g_starts.clear();
}

void reap(bool wait_all) {
    for (size_t i = 0; i < g_children.size();) {
        int st;
        pid_t r = waitpid(g_children[i], &st, wait_all ? 0 : WNOHANG);
        if (r == g_children[i] || (r < 0 && errno == ECHILD)) {
            g_children.erase(g_children.begin() + (long)i);
            continue;
        }
        i++;
    }
}

int listen_on(const Config &c) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)c.port);
    if (inet_pton(AF_INET, c.bind.c_str(), &a.sin_addr) != 1 || bind(s, (sockaddr *)&a, sizeof a) != 0 ||
        listen(s, 16) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int usage() {
    fputs(
        "usage: zem_esd --store FILE --add-user NAME [--iterations N]   (password on standard input)\n"
        "       zem_esd --store FILE --engine PATH --lib LIBRARY --logdir DIR [--port N] [--bind IP]\n"
        "               [--port-file FILE] [--allow-env NAME]...\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    // Descriptors inherited from the starter never reach the engines.
    for (int fd = 3; fd < 1024; fd++) close(fd);
    std::string adduser;
    unsigned iterations = kDefaultIterations;
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (o == "--store")
            g_cfg.store = v;
        else if (o == "--add-user")
            adduser = v;
        else if (o == "--iterations") {
            char *end = nullptr;
            unsigned long n = strtoul(v.c_str(), &end, 10);
            if (*end || n < kMinIterations || n > 100000000) return usage();
            iterations = (unsigned)n;
        } else if (o == "--engine")
            g_cfg.engine = v;
        else if (o == "--lib")
            g_cfg.lib = v;
        else if (o == "--logdir")
            g_cfg.logdir = v;
        else if (o == "--bind")
            g_cfg.bind = v;
        else if (o == "--port-file")
            g_cfg.portfile = v;
        else if (o == "--allow-env") {
            if (v.empty() || v.compare(0, 3, "LD_") == 0 || v.find('=') != std::string::npos) return usage();
            g_cfg.allow.insert(v);
        } else if (o == "--port") {
            char *end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (*end || n < 0 || n > 65535) return usage();
            g_cfg.port = (int)n;
        } else
            return usage();
    }
    if (g_cfg.store.empty()) return usage();
    if (!adduser.empty()) return add_user(adduser, iterations);
    if (g_cfg.engine.empty() || g_cfg.lib.empty() || g_cfg.logdir.empty()) return usage();
    struct stat st;
    if (stat(g_cfg.logdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        say("log directory %s is missing%s", g_cfg.logdir);
        return 1;
    }
    // One key pair for every conversation, read or made before any child is
    // forked: a client pins the key it was shown first.
    if (!crypter_load_keys()) {
        say("cannot read or make the daemon's key pair%s");
        return 1;
    }
    int lsock = listen_on(g_cfg);
    if (lsock < 0) {
        say("cannot listen on %s: %s", g_cfg.bind, strerror(errno));
        return 1;
    }
    if (!g_cfg.portfile.empty()) {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(lsock, (sockaddr *)&a, &l);
        std::string tmp = g_cfg.portfile + ".tmp";
        FILE *f = fopen(tmp.c_str(), "w");
        if (!f || fprintf(f, "%d\n", ntohs(a.sin_port)) < 0 || fclose(f) != 0 ||
            rename(tmp.c_str(), g_cfg.portfile.c_str()) != 0) {
            say("cannot write %s%s", g_cfg.portfile);
            return 1;
        }
    }
    esd_set_timeout(kStepMs);
    serve(lsock);
    close(lsock);
    // The engines of this daemon end with it.
    for (pid_t pid : g_children) kill(pid, SIGTERM);
    for (int i = 0; i < 50 && !g_children.empty(); i++) {
        reap(false);
        if (!g_children.empty()) usleep(100000);
    }
    for (pid_t pid : g_children) kill(pid, SIGKILL);
    reap(true);
    crypter_shutdown();
    return 0;
}
