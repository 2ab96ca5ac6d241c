// Cached attribute reads: lookups by row id and by owner and name in a full
// attribute cache (1024 entries, no data base) against std::unordered_map
// lookups of the same records, in one run.
//   bench_dbat_cache [--rounds N]
// Prints both times and the ratio cache/map (goal: within 3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbat.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 2000;
    if (argc == 3 && strcmp(argv[1], "--rounds") == 0) rounds = atoi(argv[2]);
    const int n = 1024;
    dbat_cache_init();
    std::unordered_map<int32_t, atinfo> by_id;
    std::unordered_map<std::string, atinfo> by_name;
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
        names.push_back("attr_" + std::to_string(i));
        atinfo *a = dbat_cache_insert(10001 + i, 0, names.back().c_str(), i, "value", 500 + i % 16, 14);
        by_id[a->id] = *a;
        by_name[std::to_string(a->owner) + "/" + a->name] = *a;
    }
    std::vector<std::string> keys;
    for (int i = 0; i < n; i++) keys.push_back(std::to_string(500 + i % 16) + "/" + names[i]);
    long sink = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; r++)
        for (int i = 0; i < n; i++) {
            sink += dbat_cache_lookup(10001 + i, 0, 0)->modify_time;
            sink += dbat_get_atid(500 + i % 16, names[i].c_str()).id;
        }
    double cache = secs_since(t0);
    t0 = Clock::now();
    for (int r = 0; r < rounds; r++)
        for (int i = 0; i < n; i++) {
            sink += by_id.find(10001 + i)->second.modify_time;
            sink += by_name.find(keys[i])->second.id;
        }
    double map = secs_since(t0);
    printf("cache %.3f s, unordered_map %.3f s, ratio %.2f (sink %ld)\n", cache, map, cache / map, sink % 7);
    return 0;
}
