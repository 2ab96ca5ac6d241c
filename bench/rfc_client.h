// The request/reply client of the request-path benchmarks: servers started on
// free loopback ports, and one epoll client that drives RFC or Redis
// connections, each sending its next request only after the reply to the
// previous one arrived and was checked.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace benchrfc {
using Clock = std::chrono::steady_clock;

// Where the processes run: the servers on one CPU, the client's threads each
// on one of the others, so that neither takes the other's CPU. Empty: the
// scheduler decides.
struct Pinning {
    int server = -1;
    std::vector<int> clients;
};

inline Pinning &pinning() {
    static Pinning p;
    return p;
}

// With it set the client threads poll their connections instead of sleeping
// in the wait, so that no server pays for waking them.
inline bool &client_spins() {
    static bool spins = false;
    return spins;
}

// Pins the servers to the last CPU this process may use and the client
// threads to the ones before it; false when fewer than two are allowed.
inline bool pin_cpus(int threads) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.size() < 2) return false;
    Pinning &p = pinning();
    p.server = cpus.back();
    cpus.pop_back();
    for (int t = 0; t < threads && !cpus.empty(); t++) {
        p.clients.insert(p.clients.begin(), cpus.back());
        cpus.pop_back();
    }
    return true;
}

// The calling thread onto one CPU (-1: any the process may use).
inline void pin_this_thread(int cpu, const cpu_set_t *any) {
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0) CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, cpu >= 0 ? &one : any);
}

inline std::string pinning_text() {
    const Pinning &p = pinning();
    if (p.server < 0) return "not pinned";
    std::string t = "servers on CPU " + std::to_string(p.server) + ", client threads on CPU";
    for (size_t i = 0; i < p.clients.size(); i++) t += (i ? "," : " ") + std::to_string(p.clients[i]);
    return t;
}

inline std::string dirname_of(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? "." : p.substr(0, s);
}

inline std::string self_dir() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return ".";
    buf[n] = '\0';
    return dirname_of(buf);
}

// Shell-quotes one word.
inline std::string q(const std::string &s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// A loopback TCP port that was free a moment ago.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    int port = 0;
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &l) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

inline int connect_port(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    bool start(std::vector<std::string> args, const std::string &log) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // The child takes the spawning thread's CPUs.
        cpu_set_t mine;
        CPU_ZERO(&mine);
        bool pin = pinning().server >= 0 && sched_getaffinity(0, sizeof mine, &mine) == 0;
        if (pin) pin_this_thread(pinning().server, nullptr);
        pid_t p;
        int rc = posix_spawn(&p, argv[0], &fa, nullptr, argv.data(), environ);
        if (pin) pin_this_thread(-1, &mine);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        pid = p;
        for (int i = 0; i < 200; i++) {
            int s = connect_port(port);
            if (s >= 0) {
                close(s);
                return true;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(50000);
        }
        return false;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 40 && waitpid(pid, nullptr, WNOHANG) == 0; i++) usleep(25000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Server() { stop(); }
};

// What the client sends and expects: one protocol's framing.
struct Proto {
    const char *name;
    std::string hello;  // sent once after connecting
    // The next request on a connection whose own address is `me`.
    std::string (*request)(const Proto &p, long seq, const std::string &me);
    // Reads one reply at the start of `b`: bytes used when it is complete and
    // right, 0 when more bytes are needed, -1 when it is wrong. Sets *skip
    // when the bytes were not the reply (an engine keep-alive).
    long (*reply)(const Proto &p, const std::string &b, long seq, bool *skip);
    // RFC requests: the call's body and the reply's value text.
    std::string body, want;
};

inline std::string rfc_request(const Proto &p, long seq, const std::string &me) {
    const std::string &body = p.body;
    std::string head = std::to_string(seq) + ",,0,request,rfc," + me + ";";
    char pre[32];
    snprintf(pre, sizeof pre, "!RFC!,%08zu;", head.size() + body.size() + 1);
    return pre + head + body + std::string(1, '\0');
}

inline long rfc_reply(const Proto &p, const std::string &b, long seq, bool *skip) {
    *skip = false;
    if (b.size() < 15) return 0;
    if (b.compare(0, 6, "!RFC!,") != 0 || b[14] != ';') return -1;
    long len = strtol(b.c_str() + 6, nullptr, 10);
    if (len <= 0 || len > 100000000) return -1;
    if (b.size() < 15 + (size_t)len) return 0;
    std::string f = b.substr(15, (size_t)len);
    size_t semi = f.find(';');
    if (semi == std::string::npos) return -1;
    if (f.find(",ping,") < semi) {
        *skip = true;
        return 15 + len;
    }
    if (strtol(f.c_str(), nullptr, 10) != seq) return -1;
    const std::string &want = p.want;
    if (f.size() != semi + 1 + want.size() + 1 || f.compare(semi + 1, want.size(), want) != 0) return -1;
    return 15 + len;
}

inline std::string ping_request(const Proto &, long, const std::string &) {
    return "*1\r\n$4\r\nPING\r\n";
}

// A reply that is always the same bytes (Redis answers).
inline long fixed_reply(const std::string &b, const std::string &want, bool *skip) {
    *skip = false;
    size_t n = std::min(b.size(), want.size());
    if (b.compare(0, n, want, 0, n) != 0) return -1;
    return n == want.size() ? (long)n : 0;
}

inline long ping_reply(const Proto &, const std::string &b, long, bool *skip) {
    return fixed_reply(b, "+PONG\r\n", skip);
}

inline std::string get_request(const Proto &, long, const std::string &) {
    return "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n";
}

inline long get_reply(const Proto &, const std::string &b, long, bool *skip) {
    return fixed_reply(b, "$4\r\nping\r\n", skip);
}

// demo:echo of "ping" over RFC: the engine's request of both benchmarks.
inline const Proto &echo_proto() {
    static const Proto p{"engine",  "!RFC_ADDRESS!%ME%",        rfc_request,
                         rfc_reply, "0odemo,echo,0,u,ol4,ping", "ol4,ping"};
    return p;
}

struct Conn {
    int fd = -1;
    std::string me, in, out;
    size_t sent = 0;
    long seq = 0;
    Clock::time_point t0;
    bool counted = false;  // the request in flight was sent while counting
};

struct Result {
    double rate = 0, p50_us = 0, p99_us = 0;
    long trips = 0;         // round trips made, warm-up included
    long counted = 0;       // round trips counted
    double sleeps = 0;      // the client threads' sleeps per round trip, warm-up included
    double cpu_us = 0;      // the server's CPU time per counted round trip
    double srv_sleeps = 0;  // the server's sleeps per counted round trip
    bool ok = false;
};

// Each figure's median over rounds (the middle one, or the mean of the two
// middle ones); ok when every round was, trips summed.
inline Result median_of(const std::vector<Result> &rs) {
    Result m;
    if (rs.empty()) return m;
    auto mid = [&](double Result::*f) {
        std::vector<double> v;
        for (const Result &r : rs) v.push_back(r.*f);
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    m.rate = mid(&Result::rate);
    m.p50_us = mid(&Result::p50_us);
    m.p99_us = mid(&Result::p99_us);
    m.cpu_us = mid(&Result::cpu_us);
    m.srv_sleeps = mid(&Result::srv_sleeps);
    m.sleeps = mid(&Result::sleeps);
    m.ok = true;
    for (const Result &r : rs) {
        m.ok = m.ok && r.ok;
        m.trips += r.trips;
    }
    return m;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
inline long proc_status_kib(pid_t pid, const char *field) {
    if (pid <= 0) return -1;
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = strtol(line + n + 1, nullptr, 10);
            break;
        }
    fclose(f);
    return kib;
}

// CPU time a process has run, in nanoseconds (its scheduler statistics); -1
// when it cannot be read.
inline long long proc_cpu_ns(pid_t pid) {
    if (pid <= 0) return -1;
    std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    long long ns = -1;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
    return ns;
}

struct Shared {
    std::atomic<bool> counting{false}, stop{false};
    std::atomic<long> total{0}, all{0};
    std::atomic<int> failed{0};
    std::atomic<long> sleeps{0};
};

inline bool conn_flush(Conn &c) {
    while (c.sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        c.sent += (size_t)n;
    }
    return true;
}

inline bool conn_next(const Proto &p, Conn &c, const Shared &sh) {
    c.seq++;
    c.out = p.request(p, c.seq, c.me);
    c.sent = 0;
    c.counted = sh.counting;
    c.t0 = Clock::now();
    return conn_flush(c);
}

// One client thread: its connections in one epoll loop until told to stop.
inline void client_loop(const Proto &p, std::vector<Conn> &cs, Shared &sh, std::vector<uint32_t> &lat) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    long n = 0, trips = 0;
    rusage ru0{};
    getrusage(RUSAGE_THREAD, &ru0);
    bool bad = ep < 0;
    for (size_t i = 0; i < cs.size() && !bad; i++) {
        int fl = fcntl(cs[i].fd, F_GETFL);
        fcntl(cs[i].fd, F_SETFL, fl | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        bad = epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev) != 0 || !conn_next(p, cs[i], sh);
    }
    std::vector<epoll_event> evs(cs.size() > 0 ? cs.size() : 1);
    char tmp[65536];
    while (!bad && !sh.stop) {
        int k = epoll_wait(ep, evs.data(), (int)evs.size(), client_spins() ? 0 : 100);
        if (k < 0 && errno != EINTR) bad = true;
        for (int e = 0; e < k && !bad; e++) {
            Conn &c = cs[evs[e].data.u64];
            ssize_t r = recv(c.fd, tmp, sizeof tmp, 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (r <= 0) {
                bad = true;
                break;
            }
            c.in.append(tmp, (size_t)r);
            for (;;) {
                bool skip = false;
                long used = p.reply(p, c.in, c.seq, &skip);
                if (used < 0) bad = true;
                if (used <= 0) break;
                c.in.erase(0, (size_t)used);
                if (skip) continue;
                trips++;
                if (c.counted && sh.counting) {
                    auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.t0);
                    lat.push_back((uint32_t)std::min<long long>(us.count(), UINT32_MAX));
                    n++;
                }
                if (!c.in.empty()) bad = true;  // a reply nobody asked for
                if (bad || !conn_next(p, c, sh)) bad = true;
                break;
            }
            // A partly sent request finishes on the next reply wait.
            if (!bad && c.sent < c.out.size() && !conn_flush(c)) bad = true;
        }
    }
    if (bad) sh.failed++;
    rusage ru1{};
    getrusage(RUSAGE_THREAD, &ru1);
    sh.sleeps += ru1.ru_nvcsw - ru0.ru_nvcsw;
    sh.total += n;
    sh.all += trips;
    if (ep >= 0) close(ep);
}

// Round trips per second and latency with `clients` connections for
// `seconds`; with the server's pid also its CPU time per round trip.
// `at_count` is called with true just before the counted time starts and with
// false just after it ends; `warm_ms` of warm-up before it are not counted.
inline Result drive(const Proto &p, int port, int clients, int threads, double seconds, pid_t server = -1,
                    const std::function<void(bool)> &at_count = {}, int warm_ms = 500) {
    Result res;
    if (threads > clients) threads = clients;
    std::vector<std::vector<Conn>> per(threads);
    for (int c = 0; c < clients; c++) {
        Conn cn;
        cn.me = "127.0.0.3:" + std::to_string(20000 + c);
        cn.fd = connect_port(port);
        if (cn.fd < 0) return res;
        std::string h = p.hello;
        size_t at;
        while ((at = h.find("%ME%")) != std::string::npos) {
            char pre[32];
            snprintf(pre, sizeof pre, "%08zu;", cn.me.size());
            h.replace(at, 4, pre + cn.me);
        }
        Conn tmp = cn;
        tmp.out = h;
        if (!h.empty() && !conn_flush(tmp)) return res;
        per[c % threads].push_back(std::move(cn));
    }
    Shared sh;
    std::vector<std::vector<uint32_t>> lat(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        lat[t].reserve(1 << 20);
        ts.emplace_back([&, t] {
            const std::vector<int> &cpus = pinning().clients;
            if (!cpus.empty()) pin_this_thread(cpus[(size_t)t % cpus.size()], nullptr);
            client_loop(p, per[t], sh, lat[t]);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(warm_ms));
    if (at_count) at_count(true);
    auto t0 = Clock::now();
    long long cpu0 = proc_cpu_ns(server);
    long sw0 = proc_status_kib(server, "voluntary_ctxt_switches");
    sh.counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sh.counting = false;
    long long cpu1 = proc_cpu_ns(server);
    long sw1 = proc_status_kib(server, "voluntary_ctxt_switches");
    double el = std::chrono::duration<double>(Clock::now() - t0).count();
    if (at_count) at_count(false);
    sh.stop = true;
    for (auto &t : ts) t.join();
    for (auto &v : per)
        for (auto &c : v) close(c.fd);
    std::vector<uint32_t> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    res.ok = sh.failed == 0 && !all.empty();
    res.rate = (double)sh.total / el;
    res.trips = sh.all;
    res.counted = sh.total;
    if (sh.all > 0) res.sleeps = (double)sh.sleeps / (double)sh.all;
    if (cpu0 >= 0 && cpu1 >= cpu0 && sh.total > 0)
        res.cpu_us = (double)(cpu1 - cpu0) / 1000.0 / (double)sh.total;
    if (sw0 >= 0 && sw1 >= sw0 && sh.total > 0) res.srv_sleeps = (double)(sw1 - sw0) / (double)sh.total;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        res.p50_us = all[all.size() / 2] / 1000.0;
        res.p99_us = all[all.size() * 99 / 100] / 1000.0;
    }
    return res;
}

// Sets `key` to "ping" on the Redis server, checking the reply.
inline bool redis_set_key(int port) {
    int fd = connect_port(port);
    if (fd < 0) return false;
    const std::string req = "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$4\r\nping\r\n";
    bool ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size();
    char buf[16];
    std::string got;
    while (ok && got.size() < 5) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) ok = false;
        if (n > 0) got.append(buf, (size_t)n);
    }
    close(fd);
    return ok && got == "+OK\r\n";
}

inline std::string find_in_path(const char *name) {
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    p += ":/usr/sbin:/usr/bin";
    size_t at = 0;
    while (at <= p.size()) {
        size_t e = p.find(':', at);
        if (e == std::string::npos) e = p.size();
        std::string cand = p.substr(at, e - at) + "/" + name;
        if (e > at && access(cand.c_str(), X_OK) == 0) return cand;
        at = e + 1;
    }
    return "";
}

}  // namespace benchrfc
