// Request/reply round trips per second and latency: the engine's demo:echo over
// the RFC protocol against redis-server answering PING and GET of a set key.
// One and the same client drives both servers: a few threads, each running an
// epoll loop over its share of the connections, every connection sending its
// next request only after the reply to the previous one arrived and was
// checked. Runs with 1, 50 and 200 clients, each in rounds that alternate the
// servers' order, and shows each figure's median over the rounds with the
// range of the engine's rate ratio; starts and stops both servers on free
// loopback ports. Besides the rate it shows each server's CPU time per round
// trip (from the scheduler's statistics), which a loaded machine disturbs
// less than the rate, the client threads' sleeps per round trip (each one a
// wake-up the server pays for) and the server's own ("srv sl"), and both
// servers' resident sizes idle and after the runs. Both servers run pinned
// to one CPU and the client's threads each to another (unless --no-pin); the
// pinning is printed. With --spin the
// client threads poll instead of sleeping: the servers' own cost, without
// wake-ups.
//   bench_rfc_redis [--engine PATH] [--zem-idr PATH] [--seconds N] [--rounds N]
//                   [--threads N] [--clients 1|50|200] [--no-pin] [--spin]
// Defaults: engine and zem_idr next to this program, 9 rounds of 2 seconds
// per server, at most 4 client threads.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rfc_client.h"

using namespace benchrfc;

int main(int argc, char **argv) {
    std::string bindir = self_dir();
    std::string engine = bindir + "/engine", idr = bindir + "/zem_idr";
    double seconds = 2;
    int threads = 4, only = 0, rounds = 9;
    bool pin = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--engine" && i + 1 < argc)
            engine = argv[++i];
        else if (a == "--zem-idr" && i + 1 < argc)
            idr = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc)
            threads = atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (a == "--clients" && i + 1 < argc)
            only = atoi(argv[++i]);
        else if (a == "--no-pin")
            pin = false;
        else if (a == "--spin")
            client_spins() = true;
        else {
            fprintf(stderr,
                    "usage: %s [--engine PATH] [--zem-idr PATH] [--seconds N] [--rounds N] [--threads N] "
                    "[--clients N] [--no-pin] [--spin]\n",
                    argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0 && seconds <= 600)) {
        fprintf(stderr, "--seconds must be in (0, 600]\n");
        return 2;
    }
    if (rounds < 1 || rounds > 99) {
        fprintf(stderr, "--rounds must be in [1, 99]\n");
        return 2;
    }
    if (threads < 1 || threads > 64) {
        fprintf(stderr, "--threads must be in [1, 64]\n");
        return 2;
    }
    std::string redis_server = find_in_path("redis-server");
    if (redis_server.empty()) {
        fprintf(stderr, "redis-server is needed (Debian: redis-server)\n");
        return 1;
    }
    if (access(engine.c_str(), X_OK) != 0 || access(idr.c_str(), X_OK) != 0) {
        fprintf(stderr, "engine or zem_idr not found (%s, %s)\n", engine.c_str(), idr.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    if (pin && !pin_cpus(threads)) fprintf(stderr, "fewer than two CPUs: not pinned\n");
    printf("pinning: %s\n", pinning_text().c_str());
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
        if (!redis_set_key(red.port)) {
            fprintf(stderr, "redis-server did not set the key\n");
            goto out;
        }
        long idle_kib = proc_status_kib(eng.pid, "VmRSS"), trips = 0;
        long redis_idle_kib = proc_status_kib(red.pid, "VmRSS");
        printf("%-7s %-10s %12s %9s %9s %9s %11s %9s %9s %9s %9s\n", "clients", "server", "round/s", "p50 us",
               "p99 us", "eng/this", "range", "cpu us", "eng/this", "sleeps", "srv sl");
        rc = 0;
        static const Proto protos[] = {echo_proto(),
                                       {"PING", "", ping_request, ping_reply, "", ""},
                                       {"GET", "", get_request, get_reply, "", ""}};
        for (int clients : {1, 50, 200}) {
            if (only > 0 && clients != only) continue;
            // Rounds alternate the servers' order, so that a change of the
            // machine's pace during the rounds falls on all of them alike.
            std::vector<Result> r[3];
            for (int round = 0; round < rounds; round++)
                for (int k = 0; k < 3; k++) {
                    int i = round % 2 ? 2 - k : k;
                    const Server &srv = i == 0 ? eng : red;
                    Result one = drive(protos[i], srv.port, clients, threads, seconds, srv.pid);
                    if (!one.ok) rc = 1;
                    if (i == 0) trips += one.trips;
                    r[i].push_back(one);
                }
            Result m[3];
            for (int i = 0; i < 3; i++) m[i] = median_of(r[i]);
            for (int i = 0; i < 3; i++) {
                char ratio[32] = "", range[32] = "", cratio[32] = "";
                if (i > 0 && m[i].rate > 0) {
                    snprintf(ratio, sizeof ratio, "%.2f", m[0].rate / m[i].rate);
                    // the engine's rate over this server's in the same round
                    double lo = 1e9, hi = 0;
                    for (int k = 0; k < rounds; k++)
                        if (r[i][k].rate > 0) {
                            double q = r[0][k].rate / r[i][k].rate;
                            lo = std::min(lo, q), hi = std::max(hi, q);
                        }
                    if (hi > 0) snprintf(range, sizeof range, "%.2f-%.2f", lo, hi);
                }
                // CPU per round trip: the other server's over the engine's (above 1: the engine spends less)
                if (i > 0 && m[0].cpu_us > 0)
                    snprintf(cratio, sizeof cratio, "%.2f", m[i].cpu_us / m[0].cpu_us);
                printf("%-7d %-10s %12.0f %9.1f %9.1f %9s %11s %9.2f %9s %9.3f %9.3f%s\n", clients,
                       protos[i].name, m[i].rate, m[i].p50_us, m[i].p99_us, ratio, range, m[i].cpu_us, cratio,
                       m[i].sleeps, m[i].srv_sleeps, m[i].ok ? "" : "  (replies failed)");
            }
            fflush(stdout);
        }
        // The engine's resident size idle after start and after every round
        // trip it served (goal: flat), with its peak.
        printf("engine resident: idle %.1f MiB, after %ld round trips %.1f MiB (peak %.1f MiB)\n",
               idle_kib / 1024.0, trips, proc_status_kib(eng.pid, "VmRSS") / 1024.0,
               proc_status_kib(eng.pid, "VmHWM") / 1024.0);
        printf("redis-server resident: idle %.1f MiB, after the runs %.1f MiB (peak %.1f MiB)\n",
               redis_idle_kib / 1024.0, proc_status_kib(red.pid, "VmRSS") / 1024.0,
               proc_status_kib(red.pid, "VmHWM") / 1024.0);
        fflush(stdout);
    }
out:
    if (system(("rm -rf " + q(tmp)).c_str()) != 0) fprintf(stderr, "could not remove %s\n", tmp.c_str());
    return rc;
}
