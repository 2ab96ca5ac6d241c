// The interpreter against Lua 5.4 on the same workloads: each workload runs in
// the engine (assembled Idral code, in this process) and in lua5.4 (a child
// process timing itself with os.clock), the checksums must agree, and the
// engine/Lua CPU-time ratio is printed. Google Benchmark entries time the
// engine workloads alone.
//
//   bench_interp_lua [--quick] [benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "idral_work.h"
#include "ccg.h"
#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "mtx.h"
#include "omgr.h"

namespace {

// In these functions frm-1 is the parameter n, and the first two pushes become frm0, the running
// result, and frm1, the loop counter. The constants keep intermediate values within 32 bits: arith
// reaches at most 1000002 * 31 + 1000000 = 32000062, and arrays at n = 100000 reaches 7919 *
// 100000 = 791900000. For tables with n = 50000 the sum is 1250025000 and 25000 entries survive
// the deletion, giving 1250050000; a much larger n would overflow.
const std::string kModule = benchwork::head("benchw") + benchwork::kFib + R"(
function arith glob+public tspec=int_t
param n frml+val tspec=int_t
line 10
    PUSH #0
    PUSH #1
aloop:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @adone
    PUSH frm0
    MUL #31
    ADD frm1
    MOD #1000003
    PASSIGN frm0
    PINC/1 frm1
    JUMP @aloop
adone:
    FRET frm0

function arrays glob+public tspec=int_t
param n frml+val tspec=int_t
line 30
    PARRAY/22 @arr
    PUSH #0
    PUSH #1
rloop:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @rsort
    PUSH frm1
    MUL #7919
    MOD #10007
    PARRAY/13 @arr
    PINC/1 frm1
    JUMP @rloop
rsort:
    PARRAY/23 @arr
    PUSH #0
    PASSIGN frm1
r2loop:
    PUSH frm1
    LESS frm-1
    JUMP/2 @rdone
    PUSH frm1
    PUSH @arr+INX
    MUL frm1
    ADD frm0
    MOD #1000003
    PASSIGN frm0
    PINC/1 frm1
    JUMP @r2loop
rdone:
    FRET frm0

function tables glob+public tspec=int_t
param n frml+val tspec=int_t
line 40
    PTABLE/26 @tab
    PUSH #0
    PUSH #1
tloop:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @tlook
    PUSH frm1
    PUSH frm1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PASSIGN @tab+INX
    PINC/1 frm1
    JUMP @tloop
tlook:
    PUSH #1
    PASSIGN frm1
t2loop:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @tdel
    PUSH frm1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PUSH @tab+INX
    ADD frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @t2loop
tdel:
    PUSH #1
    PASSIGN frm1
t3loop:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @tdone
    PUSH frm1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PTABLE/24 @tab
    PINC/2 frm1
    JUMP @t3loop
tdone:
    TABLE/30 @tab
    ADD frm0
    FRET stk0
)" + benchwork::kStrs + benchwork::kBuiltin;

// Each function must compute the same checksum as its namesake in kModule, so a change to one side
// needs the same change on the other. The digits in strs run 1234567890 and so on, never holding
// "99", so each search scans the whole string and adds -1: n = 20000 yields 20000 - 50 = 19950.
// One call before os.clock starts is the warm-up; the output line is the checksum and the seconds,
// as lua_run parses them.
const char *kLua = R"(
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local function arith(n)
  local s = 0
  for i = 1, n do s = (s * 31 + i) % 1000003 end
  return s
end
local function strs(n)
  local s = ""
  for i = 1, n do s = s .. tostring(i % 10) end
  local c = 0
  for j = 1, 50 do c = c + ((string.find(s, "99", 1, true) or 0) - 1) end
  return #s + c
end
local function arrays(n)
  local a = {}
  for i = 1, n do a[#a + 1] = (i * 7919) % 10007 end
  table.sort(a)
  local s = 0
  for i = 0, n - 1 do s = (s + a[i + 1] * i) % 1000003 end
  return s
end
local function tables(n)
  local t, size = {}, 0
  for i = 1, n do t["k" .. i] = i; size = size + 1 end
  local s = 0
  for i = 1, n do s = s + t["k" .. i] end
  for i = 1, n, 2 do t["k" .. i] = nil; size = size - 1 end
  local c = 0
  for _ in pairs(t) do c = c + 1 end
  return s + c
end
local function builtin(n)
  local s = 0
  local f = math.abs
  for i = 1, n do s = s + f(-1) end
  return s
end
local W = {fib = fib, arith = arith, strs = strs, arrays = arrays, tables = tables, builtin = builtin}
local name, n, reps = arg[1], tonumber(arg[2]), tonumber(arg[3])
local f = W[name]
local r = f(n)
local t0 = os.clock()
for k = 1, reps do r = f(n) end
io.write(string.format("%d %.9f\n", r, os.clock() - t0))
)";

// reps counts the timed calls only; both sides make one more, untimed, beforehand.
struct Workload {
    const char *name;
    int n;
    int reps;
};

// Set by setup_engine, read by lua_run to find the script, and removed by main at the end.
std::string g_dir;

// CPU time of this process alone, so the Lua child is not included and the figure is comparable
// with the child's os.clock.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

bool setup_engine() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char t[] = "/tmp/zem_benchXXXXXX";
    if (mkdtemp(t) == nullptr) return false;
    g_dir = t;
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before the assembler is started on it.
    std::ofstream(g_dir + "/benchw.ids") << kModule;
    std::ofstream(g_dir + "/bench.lua") << kLua;
    std::string cmd =
        benchwork::self_dir() + "/zem_idr -o '" + g_dir + "/benchw.ido' '" + g_dir + "/benchw.ids'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot assemble the workloads (%s)\n", cmd.c_str());
        return false;
    }
    ccg_install();
    MTXID root = MTX_OPEN();
    OSET *set = omgr_createset(root);
    exec_set_objset(set);
    if (!omgr_addlib(set, (g_dir + "/benchw.ido").c_str())) {
        emi_flush(0);
        return false;
    }
    return true;
}

// One engine run of a workload; its checksum (INT32_MIN after a failure).
int64_t engine_once(const char *name, int n) {
    // Each run gets a context of its own, closed at the end. The result is taken out of r before
    // that close.
    MTXID c = MTX_OPEN();
    idrargs *a = interp_new_args(c);
    interp_add_int(a, n, BT_INTEGER);
    DVAL r;
    r.tword = 0;
    int ok = interp_run(c, exec_get_objset(), -1, "benchw", name, a, 0, &r);
    // r is examined only after a successful run, and a result of another type also counts as a
    // failure.
    int64_t v = ok && dval_bt_of(&r) == BT_INTEGER ? dval_int_of(&r) : INT32_MIN;
    if (!ok) emi_flush(0);
    mtx_close(c);
    return v;
}

// Leaves *sum and *secs untouched on failure. If the shell cannot find lua5.4 it exits with 127,
// so the missing program is caught by the status check as well as by the short scan.
bool lua_run(const Workload &w, int64_t *sum, double *secs) {
    std::string cmd = "lua5.4 '" + g_dir + "/bench.lua' " + w.name + " " + std::to_string(w.n) + " " +
                      std::to_string(w.reps);
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    long long s = 0;
    double t = 0;
    int got = fscanf(p, "%lld %lf", &s, &t);
    int st = pclose(p);
    if (got != 2 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
    *sum = s;
    *secs = t;
    return true;
}

// Quick mode divides the loop counts by 10, but fib grows exponentially, so its argument drops
// from 25 to 18 instead: 242785 calls become 8361.
std::vector<Workload> workloads(bool quick) {
    int q = quick ? 10 : 1;
    return {
        {"fib", quick ? 18 : 25, 3}, {"arith", 1000000 / q, 3}, {"strs", 20000 / q, 3},
        {"arrays", 100000 / q, 3},   {"tables", 50000 / q, 3},  {"builtin", 500000 / q, 3},
    };
}

// Returns 1 if a checksum differs or Lua did not run, otherwise 0; the speed ratio itself never
// makes it fail.
int compare(bool quick) {
    printf("%-8s %10s %14s %12s %12s %8s\n", "workload", "n", "checksum", "engine s", "lua s", "ratio");
    int bad = 0;
    for (const Workload &w : workloads(quick)) {
        int64_t sum = engine_once(w.name, w.n);  // warm-up: loads and links
        double t0 = cpu_now();
        // Both times are totals over the same number of repetitions, so they can be divided
        // directly without averaging.
        for (int k = 0; k < w.reps; k++) sum = engine_once(w.name, w.n);
        double te = cpu_now() - t0;
        int64_t lsum = 0;
        double tl = 0;
        if (!lua_run(w, &lsum, &tl)) {
            printf("%-8s lua5.4 did not run\n", w.name);
            bad = 1;
            continue;
        }
        const char *mark = sum == lsum ? "" : "  CHECKSUM MISMATCH";
        if (sum != lsum) bad = 1;
        printf("%-8s %10d %14lld %12.4f %12.4f %8.2f%s\n", w.name, w.n, (long long)sum, te, tl,
               tl > 0 ? te / tl : 0.0, mark);
        if (sum != lsum) printf("         lua checksum %lld\n", (long long)lsum);
    }
    fflush(stdout);
    return bad;
}

// An iteration includes making the context and arguments in engine_once, not just the interpreted
// code.
void BM_engine(benchmark::State &state, const char *name, int n) {
    for (auto _ : state) benchmark::DoNotOptimize(engine_once(name, n));
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = false;
    // Collects the arguments without --quick, which is this program's own flag, for Google
    // Benchmark to parse. The loop starts at 0 because Initialize expects the program name first.
    std::vector<char *> rest;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            rest.push_back(argv[i]);
    }
    if (!setup_engine()) return 1;
    int bad = compare(quick);
    // These entries use the quick sizes whatever the flag. The name pointers handed to BM_engine
    // refer to string literals, so they stay valid after the vector is gone.
    for (const Workload &w : workloads(true))
        benchmark::RegisterBenchmark((std::string("engine/") + w.name).c_str(), BM_engine, w.name, w.n)
            ->Unit(benchmark::kMillisecond);
    int rargc = (int)rest.size();
    benchmark::Initialize(&rargc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removed only after the last benchmark has run. A failed removal does not change the exit
    // status, which reports the comparison alone.
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
    return bad;
}
