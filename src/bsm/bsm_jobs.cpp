// The scheduler hooks of the binding-site manager, with defaults that fail
// until the module glue installs the engine's own.
#include "bsm_jobs.h"

#include "emi.h"

namespace {

// Like the other defaults, pushes a message naming the operation and answers 0, so a caller can
// call a hook without testing it for null.
int no_create(void) {
    EMI(2, EMI_CCALL_NOT_BUILT, "scheduler:create_pseudo_job");
    return 0;
}
int no_monitor(int, BSM_JOB_MONITOR, const void *, size_t) {
    EMI(2, EMI_CCALL_NOT_BUILT, "scheduler:set_monitor");
    return 0;
}
int no_result(int, DVAL *) {
    EMI(2, EMI_CCALL_NOT_BUILT, "scheduler:set_result");
    return 0;
}
int no_wait(int, DVAL *) {
    EMI(2, EMI_CCALL_NOT_BUILT, "scheduler:wait_all");
    return 0;
}
int no_wait_all(const int *, DVAL *const *) {
    EMI(2, EMI_CCALL_NOT_BUILT, "scheduler:wait_all");
    return 0;
}

const BSM_JOB_HOOKS kDefaults = {no_create, no_monitor, no_result, no_wait, no_wait_all};
BSM_JOB_HOOKS g_hooks = kDefaults;

}  // namespace

// Merges instead of replacing: a null member leaves the hook installed before, not the default.
// Installing just wait_job after a full set keeps the other four. A null argument puts the
// defaults back.
void Bsm_set_job_hooks(const BSM_JOB_HOOKS *hooks) {
    if (hooks == nullptr) {
        g_hooks = kDefaults;
        return;
    }
    if (hooks->create_pseudo_job) g_hooks.create_pseudo_job = hooks->create_pseudo_job;
    if (hooks->set_monitor) g_hooks.set_monitor = hooks->set_monitor;
    if (hooks->set_result) g_hooks.set_result = hooks->set_result;
    if (hooks->wait_job) g_hooks.wait_job = hooks->wait_job;
    if (hooks->wait_all) g_hooks.wait_all = hooks->wait_all;
}

// Points at the live table, so a later install shows through a pointer already held.
const BSM_JOB_HOOKS *Bsm_job_hooks(void) {
    return &g_hooks;
}
