// Regular expressions and the date parser. Sizes come in pairs (n, 2n): the
// ratio of the two times shows whether the work stays linear.
#include <benchmark/benchmark.h>

#include <string>

#include "dtparse.h"
#include "mtx.h"
#include "regexp.h"

namespace {

// Every match of a one-character pattern, each search starting at the end of
// the previous match, as a global replace does.
void BM_RegexpAllMatches(benchmark::State &state) {
    MTXID m = MTX_OPEN();
    std::string text;
    for (long i = 0; i < state.range(0); i++) text += (i % 2) ? 'b' : 'a';
    REGEXP *r = regcomp(m, "a");
    for (auto _ : state) {
        const char *p = text.c_str();
        long n = 0;
        while (regexec(r, p)) {
            const char *end;
            regexp_match_span(r, nullptr, &end);
            p = end;
            n++;
        }
        benchmark::DoNotOptimize(n);
    }
    mtx_close(m);
}
BENCHMARK(BM_RegexpAllMatches)->Arg(100000)->Arg(200000);

// A complex repetition over the whole text.
void BM_RegexpLongMatch(benchmark::State &state) {
    MTXID m = MTX_OPEN();
    std::string text;
    for (long i = 0; i < state.range(0); i++) text += (i % 2) ? 'b' : 'a';
    text += 'c';
    REGEXP *r = regcomp(m, "(a|b)*c");
    for (auto _ : state) benchmark::DoNotOptimize(regexec(r, text.c_str()));
    mtx_close(m);
}
BENCHMARK(BM_RegexpLongMatch)->Arg(100000)->Arg(200000);

void BM_RegexpCompile(benchmark::State &state) {
    MTXID m = MTX_OPEN();
    for (auto _ : state) {
        REGEXP *r = regcomp(m, "^([a-z_][a-z0-9_]*)[ \t]*=[ \t]*(.*)$");
        benchmark::DoNotOptimize(r);
        mtx_free(m, r);
    }
    mtx_close(m);
}
BENCHMARK(BM_RegexpCompile);

void BM_DtparseCtime(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(dtparse_parse("Thu Dec 25 10:20:30 2008"));
}
BENCHMARK(BM_DtparseCtime);

void BM_DtparseIso(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(dtparse_parse("2009-02-12T10:20:30Z"));
}
BENCHMARK(BM_DtparseIso);

}  // namespace

BENCHMARK_MAIN();
