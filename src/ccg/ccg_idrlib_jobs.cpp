// The idrlib scheduler hooks: the engine side of the script module
// scheduler's jobs (create, monitor, result, wait) and the row through which
// the scheduler calls a job's monitor back. A monitor value handed to the
// scheduler holds only a 4-byte handle; the function and its data stay here,
// in a table of slots with generations, so a forged or stale handle is
// refused and never reaches a function address. A wait's monitors are
// disarmed when the wait returns: their destinations are gone.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bnry.h"
#include "ccg.h"
#include "emi.h"
#include "interp.h"
#include "mtx.h"

namespace {

struct Monitor {
    uint16_t gen = 0;
    bool used = false;
    BSM_JOB_MONITOR fn = nullptr;
    std::vector<unsigned char> data;
};

std::vector<Monitor> g_monitors;

// Handle: slot + 1 in the low 16 bits, the slot's generation in the high 16.
uint32_t monitor_register(BSM_JOB_MONITOR fn, const void *data, size_t len) {
    size_t slot = 0;
    while (slot < g_monitors.size() && g_monitors[slot].used) slot++;
    if (slot >= 0xFFFF) return 0;
    if (slot == g_monitors.size()) g_monitors.emplace_back();
    Monitor &m = g_monitors[slot];
    m.used = true;
    m.gen = (uint16_t)(m.gen + 1 == 0 ? 1 : m.gen + 1);
    m.fn = fn;
    const unsigned char *p = (const unsigned char *)data;
    m.data.assign(p, p + (p ? len : 0));
    return (uint32_t)(slot + 1) | ((uint32_t)m.gen << 16);
}

Monitor *monitor_find(uint32_t handle) {
    size_t slot = (handle & 0xFFFF);
    if (slot == 0 || slot > g_monitors.size()) return nullptr;
    Monitor &m = g_monitors[slot - 1];
    if (!m.used || m.gen != (uint16_t)(handle >> 16)) return nullptr;
    return &m;
}

// Drops the function and data of a monitor that has not fired: the handle
// stays valid, so the scheduler can still call it when the job ends (which
// then does nothing but release it).
void monitor_disarm(uint32_t handle) {
    Monitor *m = monitor_find(handle);
    if (m == nullptr) return;
    m->fn = nullptr;
    m->data.clear();
}

void monitor_release(uint32_t handle) {
    Monitor *m = monitor_find(handle);
    if (m == nullptr) return;
    m->used = false;
    m->fn = nullptr;
    m->data.clear();
}

// Calls scheduler:fname with the arguments of interp_call; 1 when the call
// ran and answered a non-zero integer.
template <typename... A>
int call_scheduler(const char *fname, A... args) {
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return 0;
    int answer = 0;
    int ok = interp_call(ctx, BT_INTEGER, &answer, "scheduler", fname, args..., BT_VOID);
    mtx_close(ctx);
    return ok && answer != 0;
}

// Registers the monitor and hands its value to scheduler:set_monitor; the
// handle in *handle (0 when none was made). A refused call releases it.
int set_monitor(int job, BSM_JOB_MONITOR fn, const void *data, size_t len, uint32_t *handle) {
    *handle = 0;
    if (fn == nullptr) return 0;
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return 0;
    uint32_t h = monitor_register(fn, data, len);
    int ok = 0;
    if (h != 0) {
        unsigned char bytes[4];
        memcpy(bytes, &h, 4);
        bnry *b = bnry_create(ctx, bytes, 4);
        if (b != nullptr) {
            DVAL cell;
            cell.tword = ((uint32_t)BT_BINARY << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_GENERIC_BIT;
            cell.utlval = ctx;
            cell.ptrval = b;
            const int32_t jobs[2] = {job, 0};
            int answer = 0;
            ok = interp_call(ctx, BT_INTEGER, &answer, "scheduler", "set_monitor", BT_ARRAY, BT_INTEGER, jobs,
                             BT_STRING, "C", BT_GENERIC, &cell, BT_VOID) &&
                 answer != 0;
        }
        if (ok)
            *handle = h;
        else
            monitor_release(h);
    }
    mtx_close(ctx);
    return ok;
}

// The copying monitor: the data holds the destination's address.
void copy_job_result(int, DVAL *value, const void *data) {
    DVAL *dest = nullptr;
    memcpy(&dest, data, sizeof dest);
    if (dest != nullptr && value != nullptr) *dest = *value;
}

int wait_jobs(const int *jobs, DVAL *const *dests) {
    std::vector<uint32_t> handles;
    int n = 0;
    while (jobs[n] != 0) n++;
    for (int i = 0; i < n; i++) {
        uint32_t h = 0;
        DVAL *dest = dests[i];
        (void)set_monitor(jobs[i], copy_job_result, &dest, sizeof dest, &h);
        handles.push_back(h);
    }
    int ok = call_scheduler("wait_all", BT_ARRAY, BT_INTEGER, jobs);
    // The destinations end with this call: a monitor that did not fire must
    // never write to them later.
    for (uint32_t h : handles) monitor_disarm(h);
    return ok;
}

}  // namespace

int Idrlib_create_pseudo_job(void) {
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return 0;
    int job = 0;
    if (!interp_call(ctx, BT_INTEGER, &job, "scheduler", "create_pseudo_job", BT_VOID)) job = 0;
    mtx_close(ctx);
    return job;
}

int Idrlib_set_monitor(int job, BSM_JOB_MONITOR fn, const void *data, size_t len) {
    uint32_t h;
    return set_monitor(job, fn, data, len, &h);
}

int Idrlib_set_result(int job, DVAL *value) {
    if (value == nullptr) return 0;
    uint32_t saved = value->tword & DVAL_GENERIC_BIT;
    value->tword |= DVAL_GENERIC_BIT;
    int ok = call_scheduler("set_result", BT_INTEGER, job, BT_GENERIC, (const DVAL *)value);
    value->tword = (value->tword & ~DVAL_GENERIC_BIT) | saved;
    return ok;
}

int Idrlib_wait_job(int job, DVAL *dest) {
    const int jobs[2] = {job, 0};
    DVAL *const dests[1] = {dest};
    return wait_jobs(jobs, dests);
}

int Idrlib_wait_all(const int *jobs, DVAL *const *dests) {
    static const int kNone[1] = {0};
    return wait_jobs(jobs ? jobs : kNone, dests);
}

ccg_void Idrlib_C_job_monitor(int job, DVAL *value, DVAL *monitor) {
    const char *entry = "Idrlib_C_job_monitor";
    if (monitor == nullptr || !dval_is_init(monitor) || dval_gbt_of(monitor) != BT_BINARY ||
        monitor->ptrval == nullptr || bnry_length((const bnry *)monitor->ptrval) < 4) {
        EMI(2, EMI_IDRLIB_MONITOR_NOT_BINARY, entry);
        return {0};
    }
    uint32_t h;
    memcpy(&h, bnry_data((const bnry *)monitor->ptrval), 4);
    Monitor *m = monitor_find(h);
    if (m == nullptr) {
        EMI(2, EMI_IDRLIB_MONITOR_UNKNOWN, entry, std::to_string(h).c_str());
        return {0};
    }
    // Fires once: released before the function runs, which may set monitors
    // of its own.
    BSM_JOB_MONITOR fn = m->fn;
    std::vector<unsigned char> data = std::move(m->data);
    monitor_release(h);
    if (fn != nullptr) fn(job, value, data.data());
    return {1};
}

const BSM_JOB_HOOKS *ccg_job_hooks(void) {
    static const BSM_JOB_HOOKS hooks = {Idrlib_create_pseudo_job, Idrlib_set_monitor, Idrlib_set_result,
                                        Idrlib_wait_job, Idrlib_wait_all};
    return &hooks;
}

int idrlib_job_monitor_count(void) {
    int n = 0;
    for (const Monitor &m : g_monitors) n += m.used ? 1 : 0;
    return n;
}
