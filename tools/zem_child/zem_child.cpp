// A child program for the tests of process rows. Its words are steps, run in
// order:
//   out TEXT     writes TEXT and a newline on standard output
//   err TEXT     writes TEXT and a newline on standard error
//   raw TEXT     writes TEXT on standard output, no newline
//   bytes N      writes N bytes ('a' to 'z' over and over) on standard output
//   count        reads standard input to its end, writes the byte count
//   cat          copies standard input to standard output
//   expect N     reads standard input to its end; exits 1 unless it was N bytes
//   sleep MS     sleeps MS milliseconds
//   exit CODE    ends with CODE (the default is 0)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void put(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) exit(9);
        p += w;
        n -= (size_t)w;
    }
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string step = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : "";
        if (step == "out" || step == "err" || step == "raw") {
            std::string t = std::string(arg) + (step == "raw" ? "" : "\n");
            put(step == "err" ? 2 : 1, t.data(), t.size());
            i++;
        } else if (step == "bytes") {
            long n = atol(arg);
            std::string chunk;
            for (int k = 0; k < 4096; k++) chunk += (char)('a' + k % 26);
            for (long done = 0; done < n;) {
                size_t m = (size_t)(n - done < 4096 ? n - done : 4096);
                put(1, chunk.data(), m);
                done += (long)m;
            }
            i++;
        } else if (step == "count" || step == "cat" || step == "expect") {
            char buf[65536];
            long total = 0;
            ssize_t r;
            while ((r = read(0, buf, sizeof buf)) > 0) {
                total += r;
                if (step == "cat") put(1, buf, (size_t)r);
            }
            if (step == "expect") {
                if (total != atol(arg)) return 1;
                i++;
            }
            if (step == "count") {
                std::string t = std::to_string(total) + "\n";
                put(1, t.data(), t.size());
            }
        } else if (step == "sleep") {
            usleep((useconds_t)atol(arg) * 1000);
            i++;
        } else if (step == "exit") {
            return atoi(arg);
        } else {
            fprintf(stderr, "zem_child: unknown step %s\n", step.c_str());
            return 99;
        }
    }
    return 0;
}
