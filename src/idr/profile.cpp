// The statement profiler: counts per source line of the code that runs,
// per statement, per instruction or by a sampling clock, and their dump.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "htbl.h"
#include "omgr.h"
#include "osym.h"
#include "trace.h"
#include "trace_int.h"

namespace {

// Profiler data: counters per source file, entry 0 holding the capacity.
MTXID g_prof_mtx = MTXID_BAD;
// Set and reset together with g_prof_mtx, so a bad id here also means that nothing has been
// counted.
HTBLID g_prof_table = HTBLID_BAD;
std::vector<std::string> g_prof_files;  // table order of first use
// Raised by each start and stop. A sampler runs only while this equals the number it was started
// with, so a new start also retires the previous thread.
std::atomic<int> g_sampler_gen{0};

void sampler(int ms, int gen) {
    while (g_sampler_gen.load() == gen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // Checked again after the sleep, so that a sampler retired while sleeping does not tick
        // for a later session.
        if (g_sampler_gen.load() != gen) break;
        // Relaxed order is enough, as the tick publishes no other data.
        __atomic_fetch_add(&exec_prof.ticks, 1, __ATOMIC_RELAXED);
    }
}

int *counters_of(const char *file) {
    return (int *)htbl_get(g_prof_table, file);
}

}  // namespace

// The sign of n picks the mode: -5 samples every 5 ms, a positive n counts each instruction, and 0
// counts statements. Earlier counts are kept until exec_clear_profile.
void exec_start_profile(int n) {
    exec_prof.on = 1;
    exec_prof.sampling = 0;
    exec_prof.perinst = 0;
    int gen = ++g_sampler_gen;
    if (n < 0) {
        exec_prof.sampling = 1;
        // Negating INT32_MIN would overflow, so it becomes the longest interval instead.
        int ms = n == INT32_MIN ? INT32_MAX : -n;
        try {
            std::thread(sampler, ms, gen).detach();
        } catch (...) {
            // Without a clock thread the profiler goes on counting by statement.
            exec_prof.sampling = 0;
        }
    } else if (n > 0) {
        exec_prof.perinst = 1;
    }
}

void exec_stop_profile(void) {
    exec_prof.on = 0;
    // The detached thread cannot be joined; it sees the new number after its current sleep and
    // ends.
    ++g_sampler_gen;
}

void exec_clear_profile(void) {
    // The counter arrays are allocated in this context and go with it.
    if (g_prof_mtx != MTXID_BAD) mtx_close(g_prof_mtx);
    g_prof_mtx = MTXID_BAD;
    g_prof_table = HTBLID_BAD;
    g_prof_files.clear();
    exec_prof.lastline = -1;
    exec_prof.lastinst = -1;
}

void exec_profile_hit(XCON *xcon) {
    if (xcon == nullptr || xcon->code == nullptr || xcon->pc == nullptr) return;
    int inx = (int)(xcon->pc - (INST *)xcon->code->elmts);
    OSEG *srefs = omgr_lockseg(xcon->objset, xcon->objid, OSID_SREF);
    if (srefs == nullptr) return;
    OSEG *strs = omgr_lockseg(xcon->objset, xcon->objid, OSID_STRS);
    SREF *s = strs ? sref_find(srefs, inx) : nullptr;
    const char *file = s ? strs_text(strs, s->file) : nullptr;
    int line = s ? s->line : -1;
    // Copied while the strings segment is locked, because file points into it.
    std::string fname = file ? file : "";
    if (strs) omgr_unlockseg(xcon->objset, xcon->objid, OSID_STRS);
    omgr_unlockseg(xcon->objset, xcon->objid, OSID_SREF);
    if (s == nullptr || line < 0) {
        exec_prof.lastinst = inx;
        return;
    }
    if (g_prof_mtx == MTXID_BAD) {
        g_prof_mtx = MTX_OPEN();
        if (g_prof_mtx != MTXID_BAD) g_prof_table = htbl_create(g_prof_mtx);
        if (g_prof_mtx == MTXID_BAD || g_prof_table == HTBLID_BAD) {
            if (g_prof_mtx != MTXID_BAD) mtx_close(g_prof_mtx);
            g_prof_mtx = MTXID_BAD;
            g_prof_table = HTBLID_BAD;
            exec_trace_oom();
            return;
        }
    }
    // In statement mode a hit counts when the line changes or the instruction index goes back. A
    // loop on one line over instructions 10 to 14 counts once per pass, since the jump from 14 to
    // 10 shows a new start.
    bool count =
        exec_prof.sampling || exec_prof.perinst || line != exec_prof.lastline || inx < exec_prof.lastinst;
    if (count) {
        int *c = counters_of(fname.c_str());
        if (c == nullptr) {
            c = (int *)mtx_alloc(g_prof_mtx, 100 * sizeof(int));
            if (c == nullptr) {
                exec_trace_oom();
                exec_prof.lastinst = inx;
                return;
            }
            memset(c, 0, 100 * sizeof(int));
            c[0] = 100;
            if (!htbl_set(g_prof_table, fname.c_str(), (HTBL_VALUE)c)) {
                exec_trace_oom();
                exec_prof.lastinst = inx;
                return;
            }
            g_prof_files.push_back(fname);
        }
        if (c[0] - 2 < line) {
            int cap = c[0];
            while (cap - 2 < line) cap += 100;
            int *g = (int *)mtx_realloc(g_prof_mtx, c, (unsigned)((size_t)cap * sizeof(int)));
            if (g == nullptr) {
                exec_trace_oom();
                exec_prof.lastinst = inx;
                return;
            }
            // g[0] still holds the old capacity here, so only the new tail is zeroed; it must be
            // updated afterwards.
            memset(g + g[0], 0, (size_t)(cap - g[0]) * sizeof(int));
            g[0] = cap;
            c = g;
            // The block may have moved, so the table needs its new address.
            htbl_set(g_prof_table, fname.c_str(), (HTBL_VALUE)c);
        }
        c[line]++;
        exec_prof.lastline = line;
    }
    exec_prof.lastinst = inx;
}

void exec_dump_profile(int, FILE *stream) {
    if (stream == nullptr) return;
    if (g_prof_table == HTBLID_BAD) {
        fflush(stream);
        return;
    }
    long long total = 0;
    int max = 0;
    for (const std::string &fn : g_prof_files) {
        int *c = counters_of(fn.c_str());
        if (c == nullptr) continue;
        // Starts at 1 because entry 0 is the capacity, not a count.
        for (int i = 1; i < c[0]; i++) {
            total += c[i];
            if (c[i] > max) max = c[i];
        }
    }
    for (const std::string &fn : g_prof_files) {
        int *c = counters_of(fn.c_str());
        if (c == nullptr) continue;
        fprintf(stream, "Source file: %s\n", fn.c_str());
        for (int i = 1; i < c[0]; i++) {
            if (c[i] <= 0) continue;
            fprintf(stream, " %4d: ", i);
            // The busiest line gets 80 stars and the others their share: 50 hits against a maximum
            // of 200 give 20. The wide type keeps the product from overflowing.
            long long bar = max > 0 ? (long long)c[i] * 80 / max : 0;
            for (long long k = 0; k < bar; k++) fputc('*', stream);
            fprintf(stream, " (%d: %3.2f)\n", c[i], (double)c[i] * 100.0 / (double)total + 0.005);
        }
    }
    fflush(stream);
}
