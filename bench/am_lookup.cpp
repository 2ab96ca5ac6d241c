// Cached attribute lookups: Am_lookup_attr answered from a full lookup cache
// (512 questions, no data base) against the cache's own scan for the same
// questions, in one run.
//   bench_am_lookup [--rounds N]
// Prints both times and the ratio lookup/scan (the lookup adds only its call).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "am.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 200;
    if (argc == 3 && strcmp(argv[1], "--rounds") == 0) rounds = atoi(argv[2]);
    std::vector<std::string> names;
    for (int i = 0; i < AM_CACHE_SIZE; i++) {
        names.push_back("method_" + std::to_string(i % 64));
        Am_cache_store(1000 + i / 64, names.back().c_str(), 1, atid{10001 + i, 0});
    }
    long sink = 0;
    double lookup = 1e9, scan = 1e9;
    for (int k = 0; k < 5; k++) {  // alternating rounds, the best of each
        auto t0 = Clock::now();
        for (int r = 0; r < rounds; r++)
            for (int i = 0; i < AM_CACHE_SIZE; i++)
                sink += Am_lookup_attr(1000 + i / 64, names[i].c_str(), 1).id;
        double l = secs_since(t0);
        t0 = Clock::now();
        for (int r = 0; r < rounds; r++)
            for (int i = 0; i < AM_CACHE_SIZE; i++)
                sink += Am_cache_lookup(1000 + i / 64, names[i].c_str(), 1).id;
        double s = secs_since(t0);
        lookup = l < lookup ? l : lookup;
        scan = s < scan ? s : scan;
    }
    double n = (double)rounds * (double)AM_CACHE_SIZE;
    printf("cached lookup: %.1f ns\ncache scan:    %.1f ns\nratio lookup/scan: %.2f (sink %ld)\n",
           lookup / n * 1e9, scan / n * 1e9, lookup / scan, sink);
    return 0;
}
