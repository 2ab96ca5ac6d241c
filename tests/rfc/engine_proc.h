// Test helpers: the sample library, engine processes on free loopback ports,
// and a raw RFC client speaking the frame format over TCP and UDP.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.h"

extern char **environ;

namespace rfce {

inline std::string tmpdir() {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char t[] = "/tmp/rfce.XXXXXX";
    char *d = mkdtemp(t);
    return d ? d : "/tmp";
}

// Returns the raw status from system(): 0 means success, but any other value needs the W... macros
// to yield an exit code.
inline int sh(const std::string &cmd) {
    return system(cmd.c_str());
}

// The sample library, assembled once per test program (removed at exit).
inline const std::string &sample_lib() {
    struct Lib {
        std::string dir, path;
        ~Lib() {
            if (!dir.empty()) sh("rm -rf '" + dir + "'");
        }
    };
    static Lib lib;
    // The path is stored only after a successful build, so an empty result means failure and the
    // next call tries again.
    if (lib.path.empty()) {
        lib.dir = tmpdir();
        std::string p = lib.dir + "/sample.a";
        std::string cmd =
            std::string(ZEM_SOURCE_DIR) + "/scripts/lib/build-lib " + ZEM_BIN_DIR + "/zem_idr " + p;
        if (sh(cmd) == 0) lib.path = p;
    }
    return lib.path;
}

using testsupport::free_port;

// A file that cannot be opened gives "", the same as an empty one.
inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Starts argv[0] with stderr appended to errfile and stdout to /dev/null;
// the pid, or -1.
inline pid_t spawn_logged(char *const *argv, char *const *envp, const std::string &errfile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Appending keeps the output of earlier attempts when Engine starts its process more than once
    // with the same file.
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t p;
    // posix_spawn returns an error number instead of setting errno, and p has a value only when
    // that is 0. It does no PATH search, so argv[0] must be a path.
    int rc = posix_spawn(&p, argv[0], &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? p : -1;
}

// Waits (about ten seconds) until the loopback port accepts; false, with
// pid set to -1, when the process ended first.
inline bool wait_accepting(pid_t &pid, int port) {
    // 200 tries 50 ms apart make the ten seconds. Each uses a new socket, because one whose
    // connect failed cannot portably be used again. The successful probe is closed at once, so the
    // process sees one connection that carries no data.
    for (int i = 0; i < 200; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
        close(s);
        if (ok) return true;
        // A match means the process has ended and was reaped by this call. Its number may then be
        // reused, so pid is cleared to keep kill_reap from signalling it.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Kills the process and reaps it.
inline void kill_reap(pid_t &pid) {
    // The test matters: kill with -1 would signal every process the user may signal. Setting pid
    // to -1 afterwards makes a second call do nothing.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// Owns one engine process and its temporary directory; both go when the object does. If every
// start fails, pid stays -1 and alive() is false, so tests should check that first.
struct Engine {
    pid_t pid = -1;
    int port = 0;
    std::string dir, errfile;
    // nofile > 0: the engine runs with that descriptor limit.
    explicit Engine(const std::vector<std::string> &extra_env = {}, const std::string &role = "admin",
                    int nofile = 0) {
        dir = tmpdir();
        errfile = dir + "/stderr";
        // free_port can only name a port that is free at that moment, and another process may take
        // it before the engine does. A failed start therefore gets a new port, up to three times;
        // stop() resets pid so that the loop goes on.
        for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
            port = free_port();
            std::vector<std::string> args = {ZEM_ENGINE_PATH,      "-l", sample_lib(), "service", "run_as",
                                             std::to_string(port), role};
            // The shell sets the limit and then replaces itself: the engine path becomes $0 and
            // its arguments "$@". Thanks to exec the process number stays the same, so stop()
            // reaches the engine and not a shell around it.
            if (nofile > 0)
                args.insert(args.begin(), {"/bin/sh", "-c",
                                           "ulimit -n " + std::to_string(nofile) + " && exec \"$0\" \"$@\""});
            std::vector<char *> argv;
            // These pointers refer into args, so nothing may be added to args from here until the
            // spawn is done. The same goes for envs below.
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<std::string> envs = testsupport::merged_env(extra_env);
            std::vector<char *> envp;
            for (auto &e : envs) envp.push_back(e.data());
            envp.push_back(nullptr);
            pid = spawn_logged(argv.data(), envp.data(), errfile);
            if (pid > 0 && !wait_ready()) stop();
        }
    }
    bool wait_ready() { return wait_accepting(pid, port); }
    // With WNOHANG, waitpid returns 0 only for a child that is still running.
    bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    std::string err() const { return slurp(errfile); }
    void stop() { kill_reap(pid); }
    ~Engine() {
        // Stopped first, since a running engine could still write to the directory being removed.
        stop();
        sh("rm -rf '" + dir + "'");
    }
};

inline std::string frame(long seq, const std::string &kind, const std::string &sender,
                         const std::string &body) {
    // The count covers header, body and the closing zero byte, but not the 15-byte prefix.
    // Sequence 7, kind "request", sender "a:1" and body "x" give a 21-byte header, so the count is
    // 21 + 1 + 1 = 23 and the frame starts "!RFC!,00000023;".
    std::string head = std::to_string(seq) + ",,0," + kind + ",rfc," + sender + ";";
    char pre[32];
    snprintf(pre, sizeof pre, "!RFC!,%08zu;", head.size() + body.size() + 1);
    return std::string(pre) + head + body + std::string(1, '\0');
}

inline std::string greeting(const std::string &addr) {
    char pre[32];
    // Unlike in a frame, the count is that of the address alone and no zero byte follows.
    snprintf(pre, sizeof pre, "!RFC_ADDRESS!%08zu;", addr.size());
    return pre + addr;
}

// Body of a reply frame ("" when malformed); seq receives its number.
inline std::string reply_body(const std::string &f, long *seq = nullptr) {
    if (f.size() < 16) return "";
    // The search starts at 15 because the prefix has a ';' of its own at offset 14.
    size_t semi = f.find(';', 15);
    if (semi == std::string::npos) return "";
    if (seq) *seq = strtol(f.c_str() + 15, nullptr, 10);
    // The 2 stands for the ';' and the closing zero byte. In a 38-byte frame with the ';' at 35,
    // one byte of body is left.
    return f.substr(semi + 1, f.size() - semi - 2);
}

// A failed connect leaves fd at -1, which tests can check; the calls that use the socket then
// report failure.
struct Client {
    int fd = -1;
    std::string me;
    Client(int port, const std::string &myaddr, bool greet = true) : me(myaddr) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        // After ten seconds without data recv fails, so a silent engine gives an empty frame
        // instead of a hanging test.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (greet) send_raw(greeting(myaddr));
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    bool send_raw(const std::string &b) {
        size_t off = 0;
        while (off < b.size()) {
            // send may take only part of the data, so the rest is sent in further rounds.
            ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += (size_t)n;
        }
        return true;
    }
    bool read_exact(char *p, size_t n) {
        size_t off = 0;
        while (off < n) {
            ssize_t r = recv(fd, p + off, n - off, 0);
            // 0 means that the peer closed, a negative value an error or the timeout; the callers
            // treat them alike.
            if (r <= 0) return false;
            off += (size_t)r;
        }
        return true;
    }
    // The next frame that is not a ping; "" on timeout or close.
    std::string read_frame() {
        for (;;) {
            // One byte more than is read, kept zero, so that strtol finds an end. The digits start
            // at offset 6, after "!RFC!,".
            char head[16] = {};
            if (!read_exact(head, 15)) return "";
            long L = strtol(head + 6, nullptr, 10);
            // Checked before the resize, so a garbled count cannot cause a negative or huge size.
            if (L <= 0 || L > 100000000) return "";
            std::string f(head, 15);
            f.resize(15 + (size_t)L);
            if (!read_exact(&f[15], (size_t)L)) return "";
            // Only a ",ping," before the ';' that ends the header counts; the same text in a body
            // must not make the frame disappear.
            if (f.find(",ping,") != std::string::npos && f.find(",ping,") < f.find(';', 15)) continue;
            return f;
        }
    }
    // Problems come back as texts in angle brackets, so a failed comparison shows what happened.
    // Another sequence number is reported at once, not skipped, so only one request should be open
    // at a time.
    std::string call(long seq, const std::string &body) {
        if (!send_raw(frame(seq, "request", me, body))) return "<send failed>";
        std::string f = read_frame();
        if (f.empty()) return "<no reply>";
        long s = 0;
        std::string b = reply_body(f, &s);
        if (s != seq) return "<wrong seq " + std::to_string(s) + ">";
        return b;
    }
    bool closed_by_peer(int ms = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char c;
        // True only for an orderly close with nothing left to read. If data is waiting, one byte
        // of it is consumed and the answer is false.
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
};

struct Udp {
    int fd;
    int port = 0;
    Udp() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        // Port 0 lets the kernel choose a free port, which getsockname then reads back for the
        // tests to use as the sender's address.
        bind(fd, (sockaddr *)&a, sizeof a);
        getsockname(fd, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Udp() { close(fd); }
    void send_to(int dport, const std::string &b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)dport);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, b.data(), b.size(), 0, (sockaddr *)&a, sizeof a);
    }
    std::string recv_frame() {
        // One call returns one datagram. Anything beyond 2000 bytes is cut off, and a timeout
        // gives "".
        char buf[2000];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
};

// Runs bin/zem_call; stdout in *out, the exit status returned.
inline int zem_call(const std::vector<std::string> &args, std::string *out) {
    std::string d = tmpdir();
    std::string cmd = std::string(ZEM_BIN_DIR) + "/zem_call";
    // Quoting keeps spaces and shell characters intact, but an argument must not itself contain a
    // single quote.
    for (auto &a : args) cmd += " '" + a + "'";
    cmd += " >" + d + "/out 2>" + d + "/err";
    int rc = sh(cmd);
    // The output has to be read before the directory is removed.
    if (out) *out = slurp(d + "/out");
    sh("rm -rf " + d);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace rfce
