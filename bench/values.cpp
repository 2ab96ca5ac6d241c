// Value codec and table benchmarks: each size also at twice the size, so the
// ratio of the two shows whether the work is linear.
#include <benchmark/benchmark.h>

#include <string>

#include "bnry.h"
#include "dary.h"
#include "dstr.h"
#include "dutl.h"
#include "dval.h"
#include "mtx.h"
#include "tabl.h"

namespace {
// A cell that has a base type but no flags. The builders below hand it to dutl_template as the
// pattern for array elements or for table keys and values.
DVAL unset(int bt) {
    DVAL c;
    c.tword = 0;
    dval_set(&c, bt, 0, MTXID_BAD, 0);
    return c;
}

DVAL int_array(MTXID m, int n) {
    DVAL t = unset(BT_INTEGER), a;
    a.tword = 0;
    dval_set(&a, BT_ARRAY, ABSP, m, 0);
    a.ptrval = dutl_template(&t, nullptr);
    dary_init(&a, n);
    // The largest size registered below is 200000, so the last product is 199999 * 7919 =
    // 1583792081, which still fits a 32-bit int. Sizes above about 271000 would overflow.
    for (int i = 0; i < n; i++) dval_set(dary_elmt(&a, i, 1), BT_INTEGER, INIT, MTXID_BAD, i * 7919);
    return a;
}

DVAL str_array(MTXID m, int n) {
    DVAL t = unset(BT_STRING), a;
    a.tword = 0;
    dval_set(&a, BT_ARRAY, ABSP, m, 0);
    a.ptrval = dutl_template(&t, nullptr);
    dary_init(&a, n);
    for (int i = 0; i < n; i++) {
        DVAL *e = dary_elmt(&a, i, 1);
        std::string s = "string value 'number' " + std::to_string(i);
        // Cell and text both use the array's element context, not m, so the context named in the
        // cell is the one its string was made in.
        dval_set(e, BT_STRING, INIT | ABSP, dary_elmt_mtx(&a), 0);
        e->ptrval = dstr_create(dary_elmt_mtx(&a), s.c_str(), 0);
    }
    return a;
}

DVAL table(MTXID m, int n) {
    DVAL k = unset(BT_STRING), v = unset(BT_INTEGER), t;
    t.tword = 0;
    dval_set(&t, BT_TABLE, ABSP, m, 0);
    t.ptrval = dutl_template(&k, &v);
    for (int i = 0; i < n; i++) {
        std::string s = "key" + std::to_string(i);
        DVAL key;
        key.tword = 0;
        dval_set(&key, BT_STRING, INIT | ABSP, m, 0);
        key.ptrval = dstr_create(m, s.c_str(), 0);
        // The keys are all distinct, so the table ends with n entries. The final 1 differs from
        // the 0 in table_lookups, which only reads.
        dval_set(tabl_lookup(&t, &key, 1), BT_INTEGER, INIT, MTXID_BAD, i);
    }
    return t;
}

DVAL binary(MTXID m, int n) {
    std::string raw((size_t)n, '\0');
    // The cast keeps the low eight bits: i = 9 gives 279, stored as 23. As 31 is odd, any 256
    // consecutive bytes hold every value once, zeros included, so the length is passed explicitly.
    for (int i = 0; i < n; i++) raw[(size_t)i] = (char)(i * 31);
    DVAL b;
    b.tword = 0;
    dval_set(&b, BT_BINARY, INIT | ABSP, m, 0);
    b.ptrval = bnry_create(m, raw.data(), n);
    return b;
}

// MAKE builds the value before the timed loop, so only encoding and freeing the result are
// measured.
template <DVAL (*MAKE)(MTXID, int)>
void encode(benchmark::State &st) {
    MTXID m = MTX_OPEN();
    DVAL v = MAKE(m, (int)st.range(0));
    size_t bytes = 0;
    for (auto _ : st) {
        dstr *d = dutl_dval2xfer(m, nullptr, &v);
        bytes = (size_t)dstr_length(d);
        // Freed on each pass so that encodings do not pile up in m as the iteration count grows.
        dstr_free(m, d);
    }
    st.counters["bytes"] = (double)bytes;
    mtx_close(m);
}

template <DVAL (*MAKE)(MTXID, int)>
void decode(benchmark::State &st) {
    MTXID m = MTX_OPEN();
    DVAL v = MAKE(m, (int)st.range(0));
    dstr *d = dutl_dval2xfer(m, nullptr, &v);
    // p and end point into d, so d and its context must stay until the loop is over.
    const char *p = dstr_text(d);
    const char *end = p + dstr_length(d);
    for (auto _ : st) {
        // Each pass decodes into its own context, and opening and closing it is part of the
        // measured time.
        MTXID w = MTX_OPEN();
        DVAL c;
        c.tword = 0;
        benchmark::DoNotOptimize(dutl_xfer2dval(w, p, end, &c));
        mtx_close(w);
    }
    mtx_close(m);
}

void table_lookups(benchmark::State &st) {
    MTXID m = MTX_OPEN();
    DVAL t = table(m, 10000);
    DVAL keys[64];
    for (int i = 0; i < 64; i++) {
        // The highest key is 63 * 151 = 9513, below the 10000 entries, so every lookup finds its
        // key.
        std::string s = "key" + std::to_string(i * 151);
        keys[i].tword = 0;
        dval_set(&keys[i], BT_STRING, INIT | ABSP, m, 0);
        keys[i].ptrval = dstr_create(m, s.c_str(), 0);
    }
    // One pass makes a million lookups, so a result in milliseconds reads directly as nanoseconds
    // per lookup.
    for (auto _ : st)
        for (int i = 0; i < 1000000; i++) benchmark::DoNotOptimize(tabl_lookup(&t, &keys[i & 63], 0));
    mtx_close(m);
}

void string_bytewise(benchmark::State &st) {
    int n = (int)st.range(0);
    for (auto _ : st) {
        MTXID m = MTX_OPEN();
        dstr *d = dstr_create(m, nullptr, 0);
        // The append returns the string to go on with, so d must be reassigned each time.
        for (int i = 0; i < n; i++) d = dstr_appendc(m, d, 'a' + i % 26);
        benchmark::DoNotOptimize(d);
        mtx_close(m);
    }
}
}  // namespace

// Each Arg reaches the benchmark as st.range(0). Linear work roughly doubles in time between the
// two sizes, while quadratic work would take about four times as long.
BENCHMARK(encode<int_array>)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<int_array>)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(encode<str_array>)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<str_array>)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(encode<table>)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<table>)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(encode<binary>)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<binary>)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(table_lookups)->Unit(benchmark::kMillisecond);
BENCHMARK(string_bytewise)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
