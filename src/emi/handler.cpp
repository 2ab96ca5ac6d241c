// Per-severity stacks of print handlers; the bottom of each stack is the
// severity's default printer.
#include <cstdio>
#include <new>

#include "emi.h"

// Keeps a linked stack of printers for each severity from 0 to 4 and decides which one prints.
// hndl_ready fills in a severity's default entry on first use, so it must run before hndl_top is
// read. hndl_chk hands out the top printer and has hndl_init run its init function if needed; top
// handlers that print through the same function share one initialisation. hndl_push and hndl_pop
// change the top.
struct EMI_HANDLER {
    EMI_PRINTFN print;
    EMI_INITFN init;
    EMI_FINFN fin;
    int initialised;
    EMI_HANDLER *next;  // older handler
};

static EMI_HANDLER hndl_dflt[5];
static EMI_HANDLER *hndl_top[5];

static bool hndl_ready(int sev) {
    if (sev < 0 || sev > 4) return false;
    if (!hndl_top[sev]) {
        hndl_dflt[sev] = EMI_HANDLER{emi_default_printer(sev), nullptr, nullptr, 0, nullptr};
        hndl_top[sev] = &hndl_dflt[sev];
    }
    return true;
}

// Marks the top handlers of every severity that print through fn.
static void hndl_mark(EMI_PRINTFN fn) {
    for (int s = 0; s < 5; s++)
        if (hndl_ready(s) && hndl_top[s]->print == fn) hndl_top[s]->initialised = 1;
}

static void hndl_init_failed(int sev) {
    char buf[64];
    snprintf(buf, sizeof buf, "can't initialize handler, sev = %d", sev);
    emi_internal_error(buf);
}

int hndl_init(int sev) {
    if (!hndl_ready(sev)) return -1;
    EMI_HANDLER *h = hndl_top[sev];
    // One print function may serve several severities; if it is already initialised at the top of
    // one, init is not run again.
    for (int s = 0; s < 5; s++) {
        if (hndl_ready(s) && hndl_top[s]->print == h->print && hndl_top[s]->initialised) {
            hndl_mark(h->print);
            return 0;
        }
    }
    if (!h->init) return 0;
    if (h->init() == -1) {
        hndl_init_failed(sev);
        return -1;
    }
    hndl_mark(h->print);
    return 0;
}

int hndl_chk(EMI_PRINTFN *fnp, int sev) {
    if (!fnp || !hndl_ready(sev)) return -1;
    *fnp = hndl_top[sev]->print;
    if (hndl_init(sev) == -1) {
        hndl_init_failed(sev);
        return -1;
    }
    return 0;
}

EMI_HANDLER *hndl_push(int sev, EMI_PRINTFN print, EMI_INITFN init, EMI_FINFN fin) {
    if (!hndl_ready(sev) || !print) return nullptr;
    EMI_HANDLER *h = new (std::nothrow) EMI_HANDLER{print, init, fin, 0, hndl_top[sev]};
    if (!h) return nullptr;
    hndl_top[sev] = h;
    return h;
}

int hndl_pop(int sev) {
    if (!hndl_ready(sev)) return 0;
    EMI_HANDLER *h = hndl_top[sev];
    // The default entry is static and must stay at the bottom, so it is neither popped nor
    // deleted.
    if (h == &hndl_dflt[sev]) return 0;
    // Unlinked before fin runs, so a message that fin flushes at this severity goes to the older
    // handler.
    hndl_top[sev] = h->next;
    int r = h->fin ? h->fin() : 0;
    delete h;
    return r;
}
