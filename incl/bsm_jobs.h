// Jobs of the script library's scheduler as the binding-site manager uses
// them for asynchronous rebinding. The hooks live with the idrlib module; the
// module glue installs them (the bsm_jobs point). Until then every hook fails
// with EMI_CCALL_NOT_BUILT.
#pragma once
#include <cstddef>

#include "dval.h"

// Called once when a monitored job ends: the job, the job's value cell and
// the engine's copy of the data given with the monitor.
typedef void (*BSM_JOB_MONITOR)(int job, DVAL *value, const void *data);

struct BSM_JOB_HOOKS {
    // A new job of the scheduler; 0 when the call failed.
    int (*create_pseudo_job)(void);
    // Calls fn with a copy of len bytes of data once job ends (at once when
    // it has ended already). 1 or 0.
    int (*set_monitor)(int job, BSM_JOB_MONITOR fn, const void *data, size_t len);
    // Ends job with value (a copy is kept by the scheduler). 1 or 0.
    int (*set_result)(int job, DVAL *value);
    // Waits until job has ended and copies its value cell into *dest. 1 or 0.
    int (*wait_job)(int job, DVAL *dest);
    // The same for every job of the 0-terminated list, dests[i] for jobs[i].
    int (*wait_all)(const int *jobs, DVAL *const *dests);
};

// Installs every member that hooks sets; the others keep their defaults.
void Bsm_set_job_hooks(const BSM_JOB_HOOKS *hooks);
// The installed hooks (members never nil).
const BSM_JOB_HOOKS *Bsm_job_hooks(void);
