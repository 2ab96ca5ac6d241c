// Memory contexts against the plain heap: allocation and free, and closing a
// context of 10k blocks against freeing them one by one. Prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mtx.h"

namespace {

// Array length, loop bound and item multiplier at once. The request sizes run from 32 to 95 bytes
// (32 + 63), one of each size per iteration.
const int BLOCKS = 64;

// Allocate 64 blocks, free them newest first.
void BM_MtxAllocFree(benchmark::State &st) {
    // Opened once, outside the timed loop, so the figure holds only mtx_alloc and mtx_free. Each
    // iteration frees what it allocated, so the next starts with no blocks outstanding.
    MTXID m = MTX_OPEN();
    void *p[BLOCKS];
    for (auto _ : st) {
        for (int i = 0; i < BLOCKS; i++) p[i] = mtx_alloc(m, 32 + i);
        benchmark::DoNotOptimize(p);
        // The test reads i before the decrement, so the body sees 63 down to 0 and the block
        // released is the newest one left.
        for (int i = BLOCKS; i-- > 0;) mtx_free(m, p[i]);
    }
    st.SetItemsProcessed(st.iterations() * BLOCKS);
    mtx_close(m);
}
BENCHMARK(BM_MtxAllocFree);

// Sizes, count and order must stay those of BM_MtxAllocFree, or their ratio compares different
// work.
void BM_MallocFree(benchmark::State &st) {
    void *p[BLOCKS];
    for (auto _ : st) {
        for (int i = 0; i < BLOCKS; i++) p[i] = malloc(32 + i);
        // Makes the pointers count as used; otherwise the compiler may drop the malloc/free pairs
        // and time an empty loop.
        benchmark::DoNotOptimize(p);
        for (int i = BLOCKS; i-- > 0;) free(p[i]);
    }
    st.SetItemsProcessed(st.iterations() * BLOCKS);
}
BENCHMARK(BM_MallocFree);

// Same, freed oldest first (each free searches the whole array).
void BM_MtxAllocFreeOldestFirst(benchmark::State &st) {
    MTXID m = MTX_OPEN();
    void *p[BLOCKS];
    for (auto _ : st) {
        for (int i = 0; i < BLOCKS; i++) p[i] = mtx_alloc(m, 32 + i);
        benchmark::DoNotOptimize(p);
        for (int i = 0; i < BLOCKS; i++) mtx_free(m, p[i]);
    }
    st.SetItemsProcessed(st.iterations() * BLOCKS);
    mtx_close(m);
}
BENCHMARK(BM_MtxAllocFreeOldestFirst);

void BM_MallocFreeOldestFirst(benchmark::State &st) {
    void *p[BLOCKS];
    for (auto _ : st) {
        for (int i = 0; i < BLOCKS; i++) p[i] = malloc(32 + i);
        benchmark::DoNotOptimize(p);
        for (int i = 0; i < BLOCKS; i++) free(p[i]);
    }
    st.SetItemsProcessed(st.iterations() * BLOCKS);
}
BENCHMARK(BM_MallocFreeOldestFirst);

const int CLOSE_BLOCKS = 10000;

// Only the release is timed: one close against 10k frees.
void BM_MtxClose10k(benchmark::State &st) {
    for (auto _ : st) {
        st.PauseTiming();
        MTXID m = MTX_OPEN();
        // The pointers are not kept, because mtx_close releases the blocks without them.
        for (int i = 0; i < CLOSE_BLOCKS; i++) mtx_alloc(m, 24);
        st.ResumeTiming();
        mtx_close(m);
    }
    st.SetItemsProcessed(st.iterations() * CLOSE_BLOCKS);
}
BENCHMARK(BM_MtxClose10k);

void BM_MtxFree10kOneByOne(benchmark::State &st) {
    // Sized before the loop, so the vector's own allocation is not timed.
    std::vector<void *> v(CLOSE_BLOCKS);
    for (auto _ : st) {
        st.PauseTiming();
        MTXID m = MTX_OPEN();
        for (int i = 0; i < CLOSE_BLOCKS; i++) v[i] = mtx_alloc(m, 24);
        st.ResumeTiming();
        // Newest first, from 9999 down to 0, which spares mtx_free the long search of the
        // oldest-first order.
        for (int i = CLOSE_BLOCKS; i-- > 0;) mtx_free(m, v[i]);
        st.PauseTiming();
        mtx_close(m);
        // The timer has to be running again when the iteration ends, as the library stops it
        // itself after the last one.
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * CLOSE_BLOCKS);
}
BENCHMARK(BM_MtxFree10kOneByOne);

void BM_Free10kOneByOne(benchmark::State &st) {
    std::vector<void *> v(CLOSE_BLOCKS);
    for (auto _ : st) {
        st.PauseTiming();
        for (int i = 0; i < CLOSE_BLOCKS; i++) v[i] = malloc(24);
        st.ResumeTiming();
        for (int i = 0; i < CLOSE_BLOCKS; i++) free(v[i]);
    }
    st.SetItemsProcessed(st.iterations() * CLOSE_BLOCKS);
}
BENCHMARK(BM_Free10kOneByOne);

// The whole cycle: allocate 10k blocks, then release them.
void BM_MtxAllocClose10k(benchmark::State &st) {
    for (auto _ : st) {
        MTXID m = MTX_OPEN();
        // Opening the context and all allocations are timed here, unlike in BM_MtxClose10k.
        for (int i = 0; i < CLOSE_BLOCKS; i++) benchmark::DoNotOptimize(mtx_alloc(m, 24));
        mtx_close(m);
    }
    st.SetItemsProcessed(st.iterations() * CLOSE_BLOCKS);
}
BENCHMARK(BM_MtxAllocClose10k);

void BM_MallocFree10k(benchmark::State &st) {
    std::vector<void *> v(CLOSE_BLOCKS);
    for (auto _ : st) {
        for (int i = 0; i < CLOSE_BLOCKS; i++) v[i] = malloc(24);
        benchmark::DoNotOptimize(v.data());
        for (int i = 0; i < CLOSE_BLOCKS; i++) free(v[i]);
    }
    st.SetItemsProcessed(st.iterations() * CLOSE_BLOCKS);
}
BENCHMARK(BM_MallocFree10k);

// Keeps each benchmark's time per iteration for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    // Aggregate rows and runs without iterations are left out. A repeated name overwrites its
    // entry, so the last repetition counts.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// Below 1 means a is faster: 500 ns against 1000 ns prints 0.50.
void ratio(RatioReporter &rep, const char *what, const char *a, const char *b) {
    // count() comes first because operator[] would insert a zero for a missing name. A benchmark
    // excluded by a filter thus just loses its ratio line.
    if (!rep.ns.count(a) || !rep.ns.count(b) || rep.ns[b] == 0) return;
    printf("ratio %-44s %s / %s = %.2f\n", what, a, b, rep.ns[a] / rep.ns[b]);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    // Fills rep.ns while printing the usual table, so the ratios can only follow it.
    benchmark::RunSpecifiedBenchmarks(&rep);
    // The names must match the registered functions exactly; a misspelt one prints nothing.
    ratio(rep, "alloc+free newest first (context / heap)", "BM_MtxAllocFree", "BM_MallocFree");
    ratio(rep, "alloc+free oldest first (context / heap)", "BM_MtxAllocFreeOldestFirst",
          "BM_MallocFreeOldestFirst");
    ratio(rep, "release 10k blocks (close / free each)", "BM_MtxClose10k", "BM_Free10kOneByOne");
    ratio(rep, "release 10k blocks (close / mtx_free each)", "BM_MtxClose10k", "BM_MtxFree10kOneByOne");
    ratio(rep, "alloc 10k then release (close / free each)", "BM_MtxAllocClose10k", "BM_MallocFree10k");
    benchmark::Shutdown();
    return 0;
}
