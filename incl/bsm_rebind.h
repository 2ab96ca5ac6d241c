// Rebinding: the steps of a rebind job (start, run, finish), the default
// rebind and its event text. The binding-site manager reaches the three
// entries (bindsite.rebind, dflt_rebind, rebind_async) through its rebind
// point, which Bsm_rebind_points fills.
#pragma once
#include <string>

#include "bsm.h"
#include "dval.h"

// The context handed from step to step in the job monitors' data.
struct BSM_REBIND_CTX {
    BSID site;
    CVID project;
    CVID child;
    int job;
};

// The event 11 text of a rebind: "site:child:previous:parent" and one
// ":old site:new site:member" group per moved or unbound member.
struct BSM_REBIND_EVENT {
    CVID project;
    std::string text;
};

// bindsite.rebind_async: the checks of the start, then Bsm_rebind_start.
// The job id; 0 refused or failed.
int Bsm_rebind_async_start(BSID site, CVID project, CVID child);
// The first half: a job whose result the later steps set; 0 failed.
int Bsm_rebind_start(BSID site, CVID project, CVID child);
// The second half (monitor of the pre-step's job) and the end (monitor of
// the post-step's job); data is a BSM_REBIND_CTX.
void Bsm_rebind_run(int job, DVAL *value, const void *data);
void Bsm_rebind_finish(int job, DVAL *value, const void *data);
// bindsite.rebind: starts and waits; the job's boolean result, 0 when no
// job was started or the result is no boolean.
int Bsm_rebind_wait(BSID site, CVID project, CVID child);
// bindsite.dflt_rebind. 1 or 0.
int Bsm_rebind_default(BSID site, CVID project, CVID child);

int Bsm_rebind_record_start(CVID project, CVID parent, BSID site, CVID child, CVID previous,
                            BSM_REBIND_EVENT *ev);
int Bsm_rebind_record_add(BSID site, BSID new_site, CVID member, BSM_REBIND_EVENT *ev);
// Kind 11 on the project with the text; the report's result.
int Bsm_rebind_event(const BSM_REBIND_EVENT *ev);

// The three entries as the binding-site manager's rebind point.
const BSM_REBIND_POINTS *Bsm_rebind_points(void);
