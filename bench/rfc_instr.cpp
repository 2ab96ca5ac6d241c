// User-space instructions per demo:echo round trip of a served engine, as
// callgrind counts them: the engine runs under valgrind, the benchmarks'
// client drives it with `clients` connections, and only the instructions
// executed while the client counts round trips are summed (zeroed after the
// warm-up, dumped at the end). Instruction counts move far less between runs
// than times do on a busy machine, so this is the figure to compare a change
// of the request path by. The dump is kept with --keep, for callgrind_annotate.
//   bench_rfc_instr [--engine PATH] [--zem-idr PATH] [--clients N] [--threads N]
//                   [--seconds N] [--warm-ms N] [--keep DIR]
// Defaults: 50 clients, 4 threads, 4 seconds counted after 3000 ms of warm-up.
// The engine's polling wait is off (ZEM_RFC_SPIN_US=0), so that a lone
// client's figure does not count the polling.
#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rfc_client.h"

using namespace benchrfc;

// The "summary:" (or "totals:") count of a callgrind dump; -1 when absent.
static long long dump_total(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[512];
    long long n = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "summary:", 8) == 0 || strncmp(line, "totals:", 7) == 0)
            n = strtoll(strchr(line, ':') + 1, nullptr, 10);
    fclose(f);
    return n;
}

int main(int argc, char **argv) {
    std::string engine = self_dir() + "/engine", idr = self_dir() + "/zem_idr", keep;
    int clients = 50, threads = 4, warm_ms = 3000;
    double seconds = 4;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--engine" && more)
            engine = argv[++i];
        else if (a == "--zem-idr" && more)
            idr = argv[++i];
        else if (a == "--clients" && more)
            clients = atoi(argv[++i]);
        else if (a == "--threads" && more)
            threads = atoi(argv[++i]);
        else if (a == "--seconds" && more)
            seconds = atof(argv[++i]);
        else if (a == "--warm-ms" && more)
            warm_ms = atoi(argv[++i]);
        else if (a == "--keep" && more)
            keep = argv[++i];
        else {
            fprintf(stderr,
                    "usage: %s [--engine PATH] [--zem-idr PATH] [--clients N] [--threads N] [--seconds N] "
                    "[--warm-ms N] [--keep DIR]\n",
                    argv[0]);
            return 2;
        }
    }
    if (clients < 1 || clients > 1000 || threads < 1 || threads > 64 || !(seconds > 0 && seconds <= 600) ||
        warm_ms < 0) {
        fprintf(stderr, "--clients 1..1000, --threads 1..64, --seconds (0, 600], --warm-ms >= 0\n");
        return 2;
    }
    std::string valgrind = find_in_path("valgrind"), control = find_in_path("callgrind_control");
    if (valgrind.empty() || control.empty()) {
        fprintf(stderr, "valgrind and callgrind_control are needed (Debian: valgrind)\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    char t[] = "/tmp/bench_rfc_instr.XXXXXX";
    if (!mkdtemp(t)) {
        perror("mkdtemp");
        return 1;
    }
    std::string tmp = t, out = tmp + "/cg.out", lib = tmp + "/sample.a";
    std::string srcdir = dirname_of(dirname_of(__FILE__));
    int rc = 1;
    {
        Server eng;
        setenv("ZEM_RFC_SPIN_US", "0", 1);
        if (system((q(srcdir + "/scripts/lib/build-lib") + " " + q(idr) + " " + q(lib) + " >/dev/null")
                       .c_str()) != 0) {
            fprintf(stderr, "the sample library did not build\n");
            goto out;
        }
        eng.port = free_port();
        if (!eng.start({valgrind, "--tool=callgrind", "--callgrind-out-file=" + out, engine, "-l", lib,
                        "service", "run", std::to_string(eng.port)},
                       tmp + "/engine.log")) {
            fprintf(stderr, "the engine did not start under valgrind (see %s/engine.log)\n", tmp.c_str());
            goto out;
        }
        std::string pid = std::to_string(eng.pid);
        auto at_count = [&](bool start) {
            std::string cmd = q(control) + (start ? " -z " : " -d ") + pid + " >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "%s failed\n", cmd.c_str());
        };
        Result r = drive(echo_proto(), eng.port, clients, threads, seconds, -1, at_count, warm_ms);
        glob_t g{};
        long long ir = -1;
        std::string dump;
        if (glob((out + ".*").c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
            dump = g.gl_pathv[g.gl_pathc - 1];
            ir = dump_total(dump);
        }
        globfree(&g);
        long counted = r.counted;
        if (!r.ok || ir < 0 || counted <= 0) {
            fprintf(stderr, "no count (replies %s, dump %s)\n", r.ok ? "ok" : "failed",
                    dump.empty() ? "missing" : dump.c_str());
            goto out;
        }
        printf("clients %d: %ld round trips counted, %lld instructions, %.0f per round trip\n", clients,
               counted, ir, (double)ir / (double)counted);
        if (!keep.empty()) {
            std::string cmd = "cp " + q(dump) + " " + q(keep) + "/";
            if (system(cmd.c_str()) == 0)
                printf("kept %s/%s\n", keep.c_str(), dump.substr(tmp.size() + 1).c_str());
        }
        rc = 0;
    }
out:
    if (system(("rm -rf " + q(tmp)).c_str()) != 0) fprintf(stderr, "could not remove %s\n", tmp.c_str());
    return rc;
}
