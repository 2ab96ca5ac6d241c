// The interpreter against Lua 5.4 as whole processes: each workload runs as
// `engine -l <lib> benchp run_<name> <n>` and as `lua5.4 bench.lua <name> <n>`,
// each child pinned to one CPU. The CPU time of a run with n = 0 (start-up) is
// reported apart and taken off; the checksums printed by both must agree.
// Each workload runs in alternating engine/Lua pairs; the medians of the pairs
// give the ratio, and the peak resident sizes are compared too. Table
// operations are also given per operation: the insert phase taken off within
// each round of alternating runs, the median over the rounds.
//
//   bench_interp_proc [--quick] [--pairs N] [--cpu K] [--keep]
//
// --keep leaves the assembled library and the Lua script in their directory
// (printed), for profiling one workload by hand.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "idral_work.h"

namespace {

// w_arrays multiplies by 2003 so that i * 2003 stays within the script's
// 32-bit integers for n up to a million (Lua's integers are 64-bit).
const std::string kModule = benchwork::head("benchp") + "link uwrite CFUNC unix Unix_write\n" +
                            benchwork::kFib + benchwork::kStrs + benchwork::kBuiltin + R"(
function w_count glob+public tspec=int_t
param n frml+val tspec=int_t
line 10
    PUSH #0
    PUSH frm-1
    PUSH #1
    PUSH #1
chead:
    JUMP/6 @cbody
    FRET frm0
cbody:
    PUSH frm0
    XOR frm3
    PASSIGN frm0
    PINC/1 frm3
    JUMP @chead

function w_cmpjump glob+public tspec=int_t
param n frml+val tspec=int_t
line 20
    PUSH #0
    PUSH #1
jhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @jdone
    PUSH frm0
    XOR frm1
    PASSIGN frm0
    PINC/1 frm1
    JUMP @jhead
jdone:
    FRET frm0

function w_arrays glob+public tspec=int_t
param n frml+val tspec=int_t
line 40
    PARRAY/22 @arr
    PUSH #0
    PUSH #1
ahead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @asum
    PUSH frm1
    MUL #2003
    MOD #10007
    PARRAY/13 @arr
    PINC/1 frm1
    JUMP @ahead
asum:
    PUSH #0
    PASSIGN frm1
a2head:
    PUSH frm1
    LESS frm-1
    JUMP/2 @adone
    PUSH frm1
    PUSH @arr+INX
    XOR frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @a2head
adone:
    FRET frm0

function fill glob+public tspec=int_t
param n frml+val tspec=int_t
line 50
    PTABLE/26 @tab
    PUSH #1
fhead:
    PUSH frm0
    LEQ frm-1
    JUMP/2 @fdone
    PUSH frm0
    PUSH frm0
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PASSIGN @tab+INX
    PINC/1 frm0
    JUMP @fhead
fdone:
    TABLE/30 @tab
    FRET stk0

function w_tinsert glob+public tspec=int_t
param n frml+val tspec=int_t
line 60
    PUSH frm-1
    FCALL/1 @fill
    FRET stk0

function w_tlookup glob+public tspec=int_t
param n frml+val tspec=int_t
line 70
    PUSH frm-1
    FCALL/1 @fill
    PUSH #1
lhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @ldone
    PUSH frm1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PUSH @tab+INX
    XOR frm0
    PASSIGN frm0
    PINC/1 frm1
    JUMP @lhead
ldone:
    FRET frm0

function w_texists glob+public tspec=int_t
param n frml+val tspec=int_t
line 80
    PUSH frm-1
    FCALL/1 @fill
    PUSH #1
xhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @xdone
    PUSH frm1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    TABLE/25 @tab
    JUMP/2 @xnext
    PINC/1 frm0
xnext:
    PINC/1 frm1
    JUMP @xhead
xdone:
    FRET frm0

function w_tdelete glob+public tspec=int_t
param n frml+val tspec=int_t
line 90
    PUSH frm-1
    FCALL/1 @fill
    PUSH #1
dhead:
    PUSH frm1
    LEQ frm-1
    JUMP/2 @ddone
    PUSH frm1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PTABLE/24 @tab
    PUSH frm1
    PUSH frm1
    CAST @str_tmpl
    CONCAT/1 @kprefix
    PASSIGN @tab+INX
    PINC/1 frm1
    JUMP @dhead
ddone:
    TABLE/30 @tab
    ADD frm0
    FRET stk0
)";

// The runner of each workload prints its checksum.
const char *kRunners[] = {"fib",     "count",   "cmpjump", "strs",    "arrays",
                          "tinsert", "tlookup", "texists", "tdelete", "builtin"};

std::string runner(const std::string &w, int line) {
    // fib, strs and builtin are the shared functions; the others are w_<name>.
    std::string fn = w == "fib" || w == "strs" || w == "builtin" ? w : "w_" + w;
    return "\nfunction run_" + w + " glob+public tspec=int_t\nparam n frml+val tspec=int_t\nline " +
           std::to_string(line) + "\n    PUSH #1\n    PUSH frm-1\n    FCALL/1 @" + fn +
           "\n    CAST @str_tmpl\n    CCALL/2 @uwrite integer\n    FRET #0\n";
}

const char *kLua = R"(
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local function count(n)
  local s = 0
  for i = 1, n do s = s ~ i end
  return s
end
local function cmpjump(n)
  local s, i = 0, 1
  while i <= n do s = s ~ i; i = i + 1 end
  return s
end
local function strs(n)
  local t = {}
  for i = 1, n do t[#t + 1] = tostring(i % 10) end
  local s = table.concat(t)
  local c = 0
  for j = 1, 50 do c = c + ((string.find(s, "99", 1, true) or 0) - 1) end
  return #s + c
end
local function arrays(n)
  local a = {}
  for i = 1, n do a[#a + 1] = (i * 2003) % 10007 end
  local s = 0
  for i = 1, n do s = s ~ a[i] end
  return s
end
local t = {}
local function fill(n)
  t = {}
  local size = 0
  for i = 1, n do t["k" .. i] = i; size = size + 1 end
  return size
end
local function tinsert(n) return fill(n) end
local function tlookup(n)
  local s = fill(n)
  for i = 1, n do s = s ~ t["k" .. i] end
  return s
end
local function texists(n)
  local c = fill(n)
  for i = 1, n do if t["k" .. i] ~= nil then c = c + 1 end end
  return c
end
local function tdelete(n)
  local size = fill(n)
  for i = 1, n do local k = "k" .. i; t[k] = nil; t["k" .. i] = i end
  return size + size
end
local function builtin(n)
  local s = 0
  local f = math.abs
  for i = 1, n do s = s + f(-1) end
  return s
end
local W = {fib = fib, count = count, cmpjump = cmpjump, strs = strs, arrays = arrays, tinsert = tinsert,
           tlookup = tlookup, texists = texists, tdelete = tdelete, builtin = builtin}
io.write(string.format("%d\n", W[arg[1]](tonumber(arg[2]))))
)";

struct Run {
    double cpu = 0;  // user + system seconds
    long rss_kb = 0;
    long long sum = 0;
    bool ok = false;
};

std::string g_dir, g_bin;
int g_cpu = -1;

// Runs argv pinned to g_cpu; its CPU time, peak resident size and the last
// integer it printed.
Run run_child(const std::vector<std::string> &args) {
    Run r;
    int pfd[2];
    if (pipe(pfd) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        if (g_cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(g_cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        dup2(pfd[1], 1);
        close(pfd[0]);
        close(pfd[1]);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pfd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pfd[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(pfd[0]);
    int st = 0;
    rusage ru;
    if (wait4(pid, &st, 0, &ru) != pid) return r;
    r.cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
            (double)ru.ru_stime.tv_usec * 1e-6;
    r.rss_kb = ru.ru_maxrss;
    // The last run of digits (with its sign) in the output.
    size_t e = out.find_last_of("0123456789");
    if (e != std::string::npos) {
        size_t b = out.find_last_not_of("0123456789", e);
        b = b == std::string::npos ? 0 : b + 1;
        if (b > 0 && out[b - 1] == '-') b--;
        r.sum = atoll(out.c_str() + b);
    }
    r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0 && e != std::string::npos;
    if (!r.ok) fprintf(stderr, "%s failed: %s\n", args[0].c_str(), out.c_str());
    return r;
}

Run engine(const std::string &w, int n) {
    return run_child(
        {g_bin + "/engine", "-l", g_dir + "/benchp.ido", "benchp", "run_" + w, std::to_string(n)});
}
Run lua(const std::string &w, int n) {
    return run_child({"lua5.4", g_dir + "/bench.lua", w, std::to_string(n)});
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool setup() {
    char t[] = "/tmp/zem_benchpXXXXXX";
    if (mkdtemp(t) == nullptr) return false;
    g_dir = t;
    g_bin = benchwork::self_dir();
    std::string text = kModule;
    int line = 200;
    for (const char *w : kRunners) text += runner(w, line++);
    std::ofstream(g_dir + "/benchp.ids") << text;
    std::ofstream(g_dir + "/bench.lua") << kLua;
    std::string cmd = g_bin + "/zem_idr -o '" + g_dir + "/benchp.ido' '" + g_dir + "/benchp.ids'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot assemble the workloads (%s)\n", cmd.c_str());
        return false;
    }
    return true;
}

struct Workload {
    const char *name;
    int n;
};

}  // namespace

int main(int argc, char **argv) {
    bool quick = false, keep = false;
    int pairs = 3;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (strcmp(argv[i], "--pairs") == 0 && i + 1 < argc)
            pairs = atoi(argv[++i]);
        else if (strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (strcmp(argv[i], "--cpu") == 0 && i + 1 < argc)
            g_cpu = atoi(argv[++i]);
    }
    if (g_cpu < 0) {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = CPU_SETSIZE - 1; c >= 0; c--)
                if (CPU_ISSET(c, &set)) {
                    g_cpu = c;
                    break;
                }
    }
    if (!setup()) return 1;
    int q = quick ? 10 : 1;
    const Workload ws[] = {{"fib", quick ? 22 : 27}, {"count", 10000000 / q}, {"cmpjump", 10000000 / q},
                           {"strs", 200000 / q},     {"arrays", 1000000 / q}, {"tinsert", 200000 / q},
                           {"tlookup", 200000 / q},  {"texists", 200000 / q}, {"tdelete", 200000 / q},
                           {"builtin", 2000000 / q}};
    // Start-up: a whole run with n = 0 (CPU and peak resident size).
    std::vector<double> es, ls, erss0, lrss0;
    for (int k = 0; k < pairs; k++) {
        Run e = engine("count", 0), l = lua("count", 0);
        es.push_back(e.cpu);
        ls.push_back(l.cpu);
        erss0.push_back((double)e.rss_kb);
        lrss0.push_back((double)l.rss_kb);
    }
    double e0 = median(es), l0 = median(ls);
    printf("cpu %d, %d pairs; start-up engine %.4f s %.0f KiB, lua %.4f s %.0f KiB (times taken off below)\n",
           g_cpu, pairs, e0, median(erss0), l0, median(lrss0));
    printf("%-8s %9s %14s %10s %10s %7s %9s %9s %6s\n", "workload", "n", "checksum", "engine s", "lua s",
           "ratio", "eng KiB", "lua KiB", "rss x");
    int bad = 0;
    for (const Workload &w : ws) {
        std::vector<double> et, lt, rt;
        long erss = 0, lrss = 0;
        long long esum = 0, lsum = 0;
        bool ok = true;
        for (int k = 0; k < pairs; k++) {
            Run e = engine(w.name, w.n), l = lua(w.name, w.n);
            ok = ok && e.ok && l.ok;
            esum = e.sum;
            lsum = l.sum;
            double te = std::max(e.cpu - e0, 1e-6), tl = std::max(l.cpu - l0, 1e-6);
            et.push_back(te);
            lt.push_back(tl);
            rt.push_back(te / tl);
            erss = std::max(erss, e.rss_kb);
            lrss = std::max(lrss, l.rss_kb);
        }
        const char *mark = !ok ? "  FAILED" : esum != lsum ? "  CHECKSUM MISMATCH" : "";
        if (!ok || esum != lsum) bad = 1;
        printf("%-8s %9d %14lld %10.4f %10.4f %7.2f %9ld %9ld %6.2f%s\n", w.name, w.n, esum, median(et),
               median(lt), median(rt), erss, lrss, lrss > 0 ? (double)erss / (double)lrss : 0.0, mark);
        if (esum != lsum) printf("         lua checksum %lld\n", lsum);
    }
    // Per table operation: the insert phase taken off. Each round runs the
    // insert workload and every operation workload once for both, engine and
    // Lua alternating; a round's figure is the difference of its own runs, and
    // the median over the rounds is given with the range of the middle half.
    int tn = 200000 / q, rounds = std::max(9, 2 * pairs + 1);
    const char *ops[] = {"tinsert", "tlookup", "texists", "tdelete"};
    std::map<std::string, std::vector<double>> eop, lop;
    for (int r = 0; r < rounds; r++) {
        double eins = 0, lins = 0;
        for (const char *op : ops) {
            Run e = engine(op, tn), l = lua(op, tn);
            if (!e.ok || !l.ok) bad = 1;
            if (op == ops[0]) {
                eins = e.cpu - e0;
                lins = l.cpu - l0;
                eop[op].push_back(eins * 1e9 / tn);
                lop[op].push_back(lins * 1e9 / tn);
            } else {
                eop[op].push_back((e.cpu - e0 - eins) * 1e9 / tn);
                lop[op].push_back((l.cpu - l0 - lins) * 1e9 / tn);
            }
        }
    }
    printf("per operation (ns), median of %d rounds [middle half]:\n", rounds);
    for (const char *op : ops) {
        std::vector<double> &e = eop[op], &l = lop[op];
        std::sort(e.begin(), e.end());
        std::sort(l.begin(), l.end());
        size_t a = e.size() / 4, b = e.size() - 1 - e.size() / 4;
        printf("  %-7s engine %6.0f [%.0f, %.0f]  lua %6.0f [%.0f, %.0f]\n", op + 1, median(e), e[a], e[b],
               median(l), l[a], l[b]);
    }
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (keep)
        printf("kept %s\n", g_dir.c_str());
    else if (system(cmd.c_str()) != 0) {
    }
    return bad;
}
