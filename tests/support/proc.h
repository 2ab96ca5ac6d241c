// Runs a program with an argument vector and collects its exit code and output.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace testsupport {

struct ProcResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

inline std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    return s;
}

// The test's own environment with extra NAME=value entries added to it
// (and overriding its entries of the same names).
inline std::vector<std::string> merged_env(const std::vector<std::string> &extra) {
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string s = *e;
        bool overridden = false;
        for (const auto &x : extra)
            if (s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1)) overridden = true;
        if (!overridden) envs.push_back(s);
    }
    for (const auto &x : extra) envs.push_back(x);
    return envs;
}

// env: extra NAME=value entries added to (and overriding) the test's own environment.
inline ProcResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                      const std::string &cwd = "") {
    std::string outname = "/tmp/zemproc_out_XXXXXX", errname = "/tmp/zemproc_err_XXXXXX";
    int ofd = mkstemp(outname.data()), efd = mkstemp(errname.data());
    std::vector<std::string> envs = merged_env(env);
    std::vector<char *> av, ev;
    for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const auto &e : envs) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);

    ProcResult r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ofd, 1);
        dup2(efd, 2);
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    lseek(ofd, 0, SEEK_SET);
    lseek(efd, 0, SEEK_SET);
    r.out = read_all(ofd);
    r.err = read_all(efd);
    close(ofd);
    close(efd);
    unlink(outname.c_str());
    unlink(errname.c_str());
    return r;
}

// A child that runs the shell command cmd in a session of its own, its
// standard input a pipe from this process (so "read x" waits until this
// process ends, also when it crashes); the pipe's write end, or -1.
inline int watchdog(const std::string &cmd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[0], 0);
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        dup2(nul, 2);
        setsid();
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[0]);
    if (pid < 0) {
        close(p[1]);
        return -1;
    }
    return p[1];
}

// A fresh private directory under /tmp, removed by the destructor.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/zemtest_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
};

// Claims port for this process among the test processes of the machine: a
// lock on /tmp/zem-test-ports/<port>, kept while it is among the process's
// last 64 claims. The kernel may hand a port just closed here to a test run
// side by side before the server started on it has bound it; that test's
// server then fails to bind, and its readiness check reaches ours. False when
// another process (or an earlier claim of this one) holds the port.
inline bool claim_port(int port) {
    static const char kDir[] = "/tmp/zem-test-ports";
    static int held[64];
    static size_t next = 0;
    static bool init = false;
    if (!init) {
        for (int &fd : held) fd = -1;
        init = true;
        if (mkdir(kDir, 01777) == 0) chmod(kDir, 01777);
    }
    std::string path = std::string(kDir) + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no shared directory: the kernel's choice stands
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    size_t slot = next++ % 64;
    if (held[slot] >= 0) close(held[slot]);
    held[slot] = fd;
    return true;
}

// A TCP port whose UDP twin is free too, claimed for this process.
inline int free_port() {
    for (int tries = 0; tries < 50; tries++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (bind(s, (sockaddr *)&a, sizeof a) != 0 || getsockname(s, (sockaddr *)&a, &l) != 0) {
            close(s);
            continue;
        }
        int port = ntohs(a.sin_port);
        close(s);
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        int ok = bind(u, (sockaddr *)&a, sizeof a) == 0;
        close(u);
        if (ok && claim_port(port)) return port;
    }
    return 0;
}

}  // namespace testsupport
