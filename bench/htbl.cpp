// Hash tables against std::unordered_map: inserting and looking up n keys.
// Prints the ratios of their times at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "htbl.h"

namespace {

// Multiplying by an unsigned constant wraps modulo 2^32, and the remainder by 1000003 then
// scatters the numbers: i = 0 gives "module_0:fn", i = 1 gives "module_427799:fn". The order is
// the same on each call, so both containers get identical keys; nothing here checks that they are
// distinct.
std::vector<std::string> make_keys(int n) {
    std::vector<std::string> k;
    char buf[64];
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "module_%u:fn", (unsigned)(i * 2654435761u % 1000003u));
        k.push_back(buf);
    }
    return k;
}

void BM_HtblSet(benchmark::State &st) {
    auto keys = make_keys((int)st.range(0));
    for (auto _ : st) {
        // Creating the table is part of the measured time, as is constructing the map in
        // BM_MapSet; only the teardown is excluded.
        HTBLID t = htbl_create(MTXID_BAD);
        for (size_t i = 0; i < keys.size(); i++) htbl_set(t, keys[i].c_str(), (HTBL_VALUE)i + 1);
        st.PauseTiming();
        htbl_destroy(t);
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_HtblSet)->Arg(1000)->Arg(100000);

void BM_MapSet(benchmark::State &st) {
    auto keys = make_keys((int)st.range(0));
    for (auto _ : st) {
        // The map is on the heap so that its destruction can fall inside the paused span. A local
        // map would be destroyed at the end of the loop body, after ResumeTiming.
        auto *m = new std::unordered_map<std::string, intptr_t>;
        for (size_t i = 0; i < keys.size(); i++) (*m)[keys[i]] = (intptr_t)i + 1;
        st.PauseTiming();
        delete m;
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_MapSet)->Arg(1000)->Arg(100000);

void BM_HtblGet(benchmark::State &st) {
    auto keys = make_keys((int)st.range(0));
    // Filled once before the timed loop, so only lookups are measured, and each of them finds its
    // key.
    HTBLID t = htbl_create(MTXID_BAD);
    for (size_t i = 0; i < keys.size(); i++) htbl_set(t, keys[i].c_str(), (HTBL_VALUE)i + 1);
    for (auto _ : st)
        for (auto &k : keys) benchmark::DoNotOptimize(htbl_get(t, k.c_str()));
    st.SetItemsProcessed(st.iterations() * st.range(0));
    htbl_destroy(t);
}
BENCHMARK(BM_HtblGet)->Arg(1000)->Arg(100000);

void BM_MapGet(benchmark::State &st) {
    auto keys = make_keys((int)st.range(0));
    std::unordered_map<std::string, intptr_t> m;
    for (size_t i = 0; i < keys.size(); i++) m[keys[i]] = (intptr_t)i + 1;
    // Looked up from C texts, as htbl callers hold them.
    for (auto _ : st)
        for (auto &k : keys) {
            // The temporary string is built inside the timed loop, so its cost counts toward the
            // map's lookup.
            auto it = m.find(std::string(k.c_str()));
            benchmark::DoNotOptimize(it);
        }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_MapGet)->Arg(1000)->Arg(100000);

// Keeps the time of each plain run by benchmark name while still printing the usual console
// output. Aggregates such as means are skipped, and with repetitions the last run of a name wins.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Rebuilds the registered names, for example "BM_HtblSet/1000". A pair with a member filtered
    // out on the command line prints no ratio, and testing count first keeps operator[] from
    // inserting it.
    for (const char *op : {"Set", "Get"})
        for (const char *n : {"1000", "100000"}) {
            char a[64], b[64];
            snprintf(a, sizeof a, "BM_Htbl%s/%s", op, n);
            snprintf(b, sizeof b, "BM_Map%s/%s", op, n);
            if (rep.ns.count(a) && rep.ns.count(b) && rep.ns[b] > 0)
                printf("ratio %s %s keys (htbl / unordered_map) = %.2f\n", op, n, rep.ns[a] / rep.ns[b]);
        }
    benchmark::Shutdown();
    return 0;
}
