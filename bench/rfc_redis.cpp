// Request/reply round trips per second: the engine's demo:echo over the RFC
// protocol against redis-server answering redis-benchmark's PING, with 1 and
// with 50 concurrent clients, each client sending its next request only after
// the reply to the previous one (redis-benchmark uses 4 threads for 50). Starts and stops both servers on
// free loopback ports.
//   bench_rfc_redis [--engine PATH] [--zem-idr PATH] [--seconds N]
// Defaults: engine and zem_idr next to this program, 3 seconds per run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string dirname_of(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? "." : p.substr(0, s);
}

std::string self_dir() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return ".";
    buf[n] = '\0';
    return dirname_of(buf);
}

// Shell-quotes one word.
std::string q(const std::string &s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// A loopback TCP port that was free a moment ago.
int free_port() {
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

int connect_port(int port) {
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
        pid_t p;
        int rc = posix_spawn(&p, argv[0], &fa, nullptr, argv.data(), environ);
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

// One RFC client connection: greets, then makes echo calls one at a time.
struct RfcClient {
    int fd = -1;
    std::string me, buf;
    long seq = 0;
    RfcClient(int port, const std::string &myaddr) : me(myaddr) {
        fd = connect_port(port);
        if (fd < 0) return;
        char pre[32];
        snprintf(pre, sizeof pre, "!RFC_ADDRESS!%08zu;", me.size());
        if (!send_all(pre + me)) {
            close(fd);
            fd = -1;
        }
    }
    ~RfcClient() {
        if (fd >= 0) close(fd);
    }
    bool send_all(const std::string &b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += (size_t)n;
        }
        return true;
    }
    // Reads n bytes, buffering what arrives beyond them.
    bool read_exact(std::string &out, size_t n) {
        char tmp[65536];
        while (buf.size() < n) {
            ssize_t r = recv(fd, tmp, sizeof tmp, 0);
            if (r <= 0) return false;
            buf.append(tmp, (size_t)r);
        }
        out.assign(buf, 0, n);
        buf.erase(0, n);
        return true;
    }
    // One echo round trip; false when the reply is missing or wrong.
    bool echo(const std::string &arg) {
        seq++;
        std::string body = "0odemo,echo,0,u,ol" + std::to_string(arg.size()) + "," + arg;
        std::string head = std::to_string(seq) + ",,0,request,rfc," + me + ";";
        char pre[32];
        snprintf(pre, sizeof pre, "!RFC!,%08zu;", head.size() + body.size() + 1);
        if (!send_all(pre + head + body + std::string(1, '\0'))) return false;
        for (;;) {
            std::string h, f;
            if (!read_exact(h, 15)) return false;
            long len = strtol(h.c_str() + 6, nullptr, 10);
            if (len <= 0 || len > 100000000) return false;
            if (!read_exact(f, (size_t)len)) return false;
            size_t semi = f.find(';');
            if (semi == std::string::npos) return false;
            if (f.find(",ping,") < semi) continue;  // keep-alive
            if (strtol(f.c_str(), nullptr, 10) != seq) return false;
            std::string want = "ol" + std::to_string(arg.size()) + "," + arg;
            return f.compare(semi + 1, f.size() - semi - 2, want) == 0;
        }
    }
};

// Echo round trips per second with `clients` connections for `seconds`.
double engine_rate(int port, int clients, double seconds, bool *ok) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> total{0};
    std::atomic<int> failed{0}, ready{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++)
        ts.emplace_back([&, c] {
            RfcClient cl(port, "127.0.0.3:" + std::to_string(20000 + c));
            ready++;
            while (!go) std::this_thread::yield();
            if (cl.fd < 0) {
                failed++;
                return;
            }
            long n = 0;
            while (!stop) {
                if (!cl.echo("ping")) {
                    failed++;
                    break;
                }
                n++;
            }
            total += n;
        });
    while (ready < clients) std::this_thread::yield();
    // Warm-up calls are not counted.
    {
        RfcClient w(port, "127.0.0.4:1");
        for (int i = 0; i < 200 && w.fd >= 0; i++) w.echo("ping");
    }
    auto t0 = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts) t.join();
    double el = std::chrono::duration<double>(Clock::now() - t0).count();
    *ok = failed == 0;
    return (double)total / el;
}

// redis-benchmark PING (multi-bulk form) requests per second, or -1.
double redis_rate(const std::string &tool, int port, int clients, long requests, const std::string &tmp) {
    std::string out = tmp + "/rb.csv";
    std::string cmd = q(tool) + " -h 127.0.0.1 -p " + std::to_string(port) + " -c " +
                      std::to_string(clients) + " -n " + std::to_string(requests) + " -t ping_mbulk --csv" +
                      // One client thread can be the limit with many connections.
                      (clients > 1 ? " --threads 4" : "") + " >" + q(out) + " 2>/dev/null";
    if (system(cmd.c_str()) != 0) return -1;
    FILE *f = fopen(out.c_str(), "r");
    if (!f) return -1;
    char line[512];
    double rps = -1;
    while (fgets(line, sizeof line, f)) {
        // "PING_MBULK","123456.79",...
        if (strncmp(line, "\"PING_MBULK\",\"", 14) == 0) rps = strtod(line + 14, nullptr);
    }
    fclose(f);
    return rps;
}

std::string find_in_path(const char *name) {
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

}  // namespace

int main(int argc, char **argv) {
    std::string bindir = self_dir();
    std::string engine = bindir + "/engine", idr = bindir + "/zem_idr";
    double seconds = 3;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--engine" && i + 1 < argc)
            engine = argv[++i];
        else if (a == "--zem-idr" && i + 1 < argc)
            idr = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            seconds = atof(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--engine PATH] [--zem-idr PATH] [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0 && seconds <= 600)) {
        fprintf(stderr, "--seconds must be in (0, 600]\n");
        return 2;
    }
    std::string redis_server = find_in_path("redis-server"), redis_bench = find_in_path("redis-benchmark");
    if (redis_server.empty() || redis_bench.empty()) {
        fprintf(stderr, "redis-server and redis-benchmark are needed (Debian: redis-server redis-tools)\n");
        return 1;
    }
    if (access(engine.c_str(), X_OK) != 0 || access(idr.c_str(), X_OK) != 0) {
        fprintf(stderr, "engine or zem_idr not found (%s, %s)\n", engine.c_str(), idr.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    char t[] = "/tmp/bench_rfc_redis.XXXXXX";
    if (!mkdtemp(t)) {
        perror("mkdtemp");
        return 1;
    }
    std::string tmp = t;
    std::string srcdir = dirname_of(dirname_of(__FILE__));
    std::string lib = tmp + "/sample.a";
    int rc = 1;
    {
        Server eng, red;
        if (system((q(srcdir + "/scripts/lib/build-lib") + " " + q(idr) + " " + q(lib) + " >/dev/null")
                       .c_str()) != 0) {
            fprintf(stderr, "the sample library did not build\n");
            goto out;
        }
        eng.port = free_port();
        if (!eng.start({engine, "-l", lib, "service", "run", std::to_string(eng.port)},
                       tmp + "/engine.log")) {
            fprintf(stderr, "the engine did not start (see %s/engine.log)\n", tmp.c_str());
            goto out;
        }
        red.port = free_port();
        if (!red.start({redis_server, "--port", std::to_string(red.port), "--bind", "127.0.0.1", "--save", "",
                        "--appendonly", "no", "--dir", tmp, "--daemonize", "no"},
                       tmp + "/redis.log")) {
            fprintf(stderr, "redis-server did not start\n");
            goto out;
        }
        printf("%-8s %16s %16s %8s\n", "clients", "engine echo/s", "redis PING/s", "ratio");
        rc = 0;
        for (int clients : {1, 50}) {
            bool ok = false;
            double e = engine_rate(eng.port, clients, seconds, &ok);
            // About as many requests as the engine run made, at least 20000.
            long n = (long)(e * seconds);
            if (n < 20000) n = 20000;
            double r = redis_rate(redis_bench, red.port, clients, n, tmp);
            printf("%-8d %16.0f %16.0f %8.2f%s\n", clients, e, r, r > 0 ? e / r : 0.0,
                   ok ? "" : "  (engine replies failed)");
            if (!ok || r <= 0) rc = 1;
        }
        fflush(stdout);
    }
out:
    if (system(("rm -rf " + q(tmp)).c_str()) != 0) fprintf(stderr, "could not remove %s\n", tmp.c_str());
    return rc;
}
