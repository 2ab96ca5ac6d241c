// Signal and child-exit callbacks. The catchers only count deliveries and
// write a byte to a self-pipe that wakes the event loop; records, reaping and
// the script calls all run on the main thread.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emi.h"
#include "rfc_int.h"
#include "rfcup_int.h"

namespace {

// Turns signals and child exits into script calls made outside the signal handler. The catcher
// raises a count and wakes the loop; callback_run_pending moves the counts into the pending field
// of matching records, reaping children on SIGCHLD, and then runs each record's function. An exit
// status that no record or wait claims is kept in g_sigchld, where a later registration or wait
// finds it. Records are marked removed first and freed by sweep once no walk is under way.
struct cb_record {
    int kind;
    int id;
    std::string module, function;
    int pending;
    int value;
    int privilege;
    bool removed;
};

std::vector<cb_record *> g_records;  // newest first
struct exit_entry {
    int pid, status;
};
std::vector<exit_entry> g_sigchld;
// The child callback_wait_child is waiting for, 0 when none. reap stores the status and sets this
// back to 0, which is what ends the wait.
int g_wait_target = 0;
int g_wait_status = 0;
int g_rfc_poll = 0;
RFC_SHUTDOWNFN g_shutdown = nullptr;
MTXID g_mtx = MTXID_BAD;

volatile sig_atomic_t g_counts[NSIG];
// Set by the catcher before it wakes the loop: a pass without it skips the
// pipe and the counts.
volatile sig_atomic_t g_caught = 0;
int g_pipe[2] = {-1, -1};

void catcher(int sig) {
    // The catcher can interrupt code between a system call and its look at errno, so the value is
    // put back at the end.
    int e = errno;
    if (sig > 0 && sig < NSIG) g_counts[sig] = g_counts[sig] + 1;
    g_caught = 1;
    if (g_pipe[1] >= 0) {
        char c = 1;
        // A full pipe makes this write fail without blocking, and the bytes already in it wake the
        // loop just as well.
        ssize_t r = write(g_pipe[1], &c, 1);
        (void)r;
    }
    errno = e;
}

void ensure_pipe(void) {
    if (g_pipe[0] >= 0) return;
    // Non-blocking at both ends: the catcher must not hang on a full pipe, and the drain reads
    // until the pipe is empty. After a failure both ends stay -1 and the next call tries again.
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
}

void install(int sig) {
    // The pipe comes before the handler, so the first signal caught can already wake the loop.
    ensure_pipe();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = catcher;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// Signals that arrive from outside the process; faults and job control stops
// are not for scripts.
bool asynchronous(int sig) {
    // SIGCHLD is absent, so callback_signal_notify refuses it; child exits are handled through
    // callback_process_notify.
    switch (sig) {
        case SIGHUP:
        case SIGINT:
        case SIGQUIT:
        case SIGPIPE:
        case SIGALRM:
        case SIGTERM:
        case SIGUSR1:
        case SIGUSR2:
        case SIGCONT:
        case SIGTTOU:
        case SIGTTIN:
        case SIGWINCH:
        case SIGURG:
        case SIGXCPU:
        case SIGXFSZ:
        case SIGVTALRM:
        case SIGPROF:
        case SIGIO:
            return true;
        default:
            return false;
    }
}

// Skips records marked removed, so the same kind and id can be registered anew while the old
// record still waits for sweep.
cb_record *find(int kind, int id) {
    for (cb_record *r : g_records)
        if (!r->removed && r->kind == kind && r->id == id) return r;
    return nullptr;
}

// Records marked removed are freed only when no runner walks the list.
int g_walkers = 0;
void sweep(void) {
    if (g_walkers) return;
    for (size_t i = 0; i < g_records.size();) {
        // After an erase the next record sits at i, so i moves on only when nothing was erased.
        if (g_records[i]->removed) {
            delete g_records[i];
            g_records.erase(g_records.begin() + (long)i);
        } else {
            i++;
        }
    }
}

void remove_all(int kind, int id) {
    for (cb_record *r : g_records)
        if (r->kind == kind && r->id == id) r->removed = true;
    sweep();
}

// Reaps the children that a record or a wait names (never other children:
// their own waiters reap them).
void reap(void) {
    std::vector<int> pids;
    for (cb_record *r : g_records)
        if (!r->removed && r->kind == CALLBACK_EXIT) pids.push_back(r->id);
    if (g_wait_target > 0) pids.push_back(g_wait_target);
    for (int pid : pids) {
        int st = 0;
        pid_t r;
        do {
            r = waitpid(pid, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // 0 means the child still runs, -1 that there is no such child to reap; both leave the
        // records as they are.
        if (r != pid) continue;
        // A status can be reaped only once, so it goes to the first taker: the wait in progress,
        // then a record, then the g_sigchld list.
        if (pid == g_wait_target) {
            g_wait_status = st;
            g_wait_target = 0;
        } else if (!callback_set_pending(CALLBACK_EXIT, pid, st)) {
            callback_push_sigchld(pid, st);
        }
    }
}

void deliver_pending_signals(void) {
    if (!g_caught) return;
    // Cleared before the drain: a signal caught from here on leaves its byte
    // and its flag for the next pass.
    g_caught = 0;
    if (g_pipe[0] >= 0) {
        char buf[256];
        while (read(g_pipe[0], buf, sizeof buf) > 0) {
        }
    }
    for (int sig = 1; sig < NSIG; sig++) {
        while (g_counts[sig] > 0) {
            g_counts[sig] = g_counts[sig] - 1;
            if (sig == SIGCHLD)
                callback_sigchld_handler();
            else
                callback_sig_handler(sig);
        }
    }
}

}  // namespace

MTXID callback_mtx(void) {
    if (g_mtx == MTXID_BAD) g_mtx = MTX_OPEN();
    return g_mtx;
}

// For a kind and id already known only the names change; pending deliveries and the privilege of
// the first registration stay. A new record takes the privilege active now, and its callback later
// runs with it.
int callback_register(int kind, int id, const char *module, const char *function) {
    cb_record *r = find(kind, id);
    if (!r) {
        r = new (std::nothrow) cb_record{kind, id, module ? module : "",       function ? function : "",
                                         0,    0,  Rfc_get_active_privilege(), false};
        if (!r) {
            EMI(2, EMI_CB_REGISTER);
            return 0;
        }
        // Inserting at the front shifts the records behind it, which is why callback_run_pending
        // looks its record up again after each call.
        g_records.insert(g_records.begin(), r);
        return 1;
    }
    if (r->module != (module ? module : "")) r->module = module ? module : "";
    if (r->function != (function ? function : "")) r->function = function ? function : "";
    return 1;
}

// Copies the names out before any removal, as sweep may free the record at once. The buffers must
// be large enough, since no length is checked; with remove 0 this is a plain look-up.
int callback_unregister(int kind, int id, char *module, char *function, int remove) {
    cb_record *r = find(kind, id);
    if (!r) return 0;
    if (module) strcpy(module, r->module.c_str());
    if (function) strcpy(function, r->function.c_str());
    if (remove) {
        r->removed = true;
        sweep();
    }
    return 1;
}

// Deliveries are counted but only the newest value is kept: values 0 and then 256 leave pending at
// 2, and both runs see 256.
int callback_set_pending(int kind, int id, int value) {
    cb_record *r = find(kind, id);
    if (!r) return 0;
    r->pending++;
    r->value = value;
    return 1;
}

// -1 tells a missing record from one with nothing pending, which gives 0.
int callback_pending(int kind, int id) {
    cb_record *r = find(kind, id);
    return r ? r->pending : -1;
}

int callback_process_notify(int pid, const char *module, const char *function) {
    if (pid <= 0) {
        EMI(2, EMI_CB_PID, std::to_string(pid).c_str());
        return 0;
    }
    if (module && *module) {
        if (!callback_register(CALLBACK_EXIT, pid, module, function)) return 0;
        int st = 0;
        // Hands over a status reaped before the registration. This must come before
        // callback_forget_pid, which makes the entry impossible to find.
        if (callback_find_sigchld(pid, &st) && !callback_set_pending(CALLBACK_EXIT, pid, st)) return 0;
    } else {
        remove_all(CALLBACK_EXIT, pid);
    }
    // Only this child's entries go; other children's exits stay recorded.
    callback_forget_pid(pid);
    // The handler is in place before reap looks, so a child ending in between is noticed by one or
    // the other.
    callback_install_sigchld();
    // A child that ended before the registration is found at once.
    reap();
    return 1;
}

int callback_signal_notify(int sig, const char *module, const char *function) {
    if (sig <= 0 || sig >= NSIG || !asynchronous(sig)) {
        EMI(2, EMI_CB_SIGNAL, std::to_string(sig).c_str());
        return 0;
    }
    if (module && *module) {
        if (!callback_register(CALLBACK_SIGNAL, sig, module, function)) return 0;
    } else {
        remove_all(CALLBACK_SIGNAL, sig);
    }
    // Installed even when the record was just removed: the signal then reaches
    // callback_sig_handler, which ignores it unless it is SIGINT or SIGTERM, and its default
    // action does not come back.
    install(sig);
    return 1;
}

// Without a record SIGINT and SIGTERM end the process with code 3 and other signals are dropped.
// It is called from deliver_pending_signals, not from the catcher, so the hook, fflush and exit
// are allowed here.
void callback_sig_handler(int sig) {
    if (callback_set_pending(CALLBACK_SIGNAL, sig, 0)) return;
    if (sig == SIGINT || sig == SIGTERM) {
        if (g_shutdown) g_shutdown();
        fflush(stdout);
        exit(3);
    }
}

int Rfc_set_shutdown_hook(RFC_SHUTDOWNFN fn) {
    g_shutdown = fn;
    return 1;
}

void callback_install_shutdown(void) {
    install(SIGINT);
    install(SIGTERM);
}

void callback_sigchld_handler(void) {
    reap();
}

void callback_install_sigchld(void) {
    install(SIGCHLD);
}

void callback_push_sigchld(int pid, int status) {
    // A full list loses its old entries in one go; the new status is then stored as the only one.
    if (g_sigchld.size() >= CALLBACK_SIGCHLD_MAX) {
        fputs("Warning: SIGCHLD stack full, clearing.\n", stderr);
        g_sigchld.clear();
    }
    g_sigchld.push_back({pid, status});
}

// Reports the oldest entry of pid and leaves it in the list; callback_forget_pid retires it.
int callback_find_sigchld(int pid, int *status) {
    for (auto &e : g_sigchld)
        if (e.pid == pid) {
            if (status) *status = e.status;
            return 1;
        }
    return 0;
}

void callback_forget_pid(int pid) {
    // Entries are overwritten rather than erased, so callback_sigchld_count still includes them.
    // No child has pid -1.
    for (auto &e : g_sigchld)
        if (e.pid == pid) e.pid = -1;
}

void callback_clear_sigchld(void) {
    g_sigchld.clear();
}
int callback_sigchld_count(void) {
    return (int)g_sigchld.size();
}
void callback_set_rfc_poll(int on) {
    g_rfc_poll = on;
}
int callback_get_rfc_poll(void) {
    return g_rfc_poll;
}

void callback_run_pending(void) {
    ensure_pipe();
    // Asked on each pass, so the pipe is added again if the select set has lost it.
    if (g_pipe[0] >= 0 && !rfc_sockset_has(rfc_select_set(), g_pipe[0])) rfc_add_socket(g_pipe[0]);
    deliver_pending_signals();
    // While this is above 0 sweep frees nothing, so r stays valid even if its own callback
    // unregisters it or runs a nested walk.
    g_walkers++;
    // Index walk: a callback may register or remove records meanwhile.
    for (size_t i = 0; i < g_records.size(); i++) {
        cb_record *r = g_records[i];
        bool ran = false;
        while (!r->removed && r->pending > 0) {
            // Counted down before the call, so a nested walk inside the callback does not run the
            // same delivery again.
            r->pending--;
            DVAL a, b;
            a.tword = b.tword = ((uint32_t)BT_INTEGER << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
            a.utlval = b.utlval = MTXID_BAD;
            a.ival = r->id;
            // The exit value is the raw waitpid status: child 4711 exiting with code 1 gives the
            // arguments 4711 and 256. For signal 15 both arguments are 15.
            b.ival = r->kind == CALLBACK_EXIT ? r->value : r->id;
            int saved = Rfc_get_active_privilege();
            Rfc_set_active_privilege(r->privilege);
            // Copies, because the callback may register the same id again and change the record's
            // names during the call.
            std::string m = r->module, f = r->function;
            int tag = etag_new();
            interp_remote_call(Rfc_self_addr(), m.c_str(), f.c_str(), &a, &b);
            emi_flush(tag);
            etag_delete(tag);
            Rfc_set_active_privilege(saved);
            ran = true;
            // the walk may have moved: find r again
            size_t j = 0;
            while (j < g_records.size() && g_records[j] != r) j++;
            if (j == g_records.size()) break;
            // If the callback registered one record, r moved from index 2 to 3; going on from 2
            // would visit r twice. The new record at the front waits for the next pass.
            i = j;
        }
        // A child ends once, so its record is spent after the run; signal records stay.
        if (ran && r->kind == CALLBACK_EXIT) r->removed = true;
    }
    g_walkers--;
    sweep();
}

int callback_wait_child(int pid) {
    // A request or callback served during this wait may wait for another child, so the outer
    // wait's state is saved here and put back at the end.
    int outer_target = g_wait_target, outer_status = g_wait_status;
    g_wait_target = pid;
    g_wait_status = 0;
    int st = 0;
    // The child may have been reaped already, and waitpid could not report it again; the recorded
    // status is used and its entry retired.
    if (callback_find_sigchld(pid, &st)) {
        callback_forget_pid(pid);
        g_wait_target = 0;
    } else {
        callback_install_sigchld();
        while (g_wait_target == pid) {
            // Looks before sleeping, so a child that has already ended costs no delay; otherwise
            // it is looked for about every 10 ms.
            reap();
            if (g_wait_target != pid) break;
            usleep(10000);
            // Signals are handled during the wait too, and this may reap the child itself, hence
            // the second test of the target before rfc_wait.
            deliver_pending_signals();
            if (g_wait_target == pid && g_rfc_poll) rfc_wait(nullptr, 0, -1);
        }
        st = g_wait_status;
    }
    // A nested wait leaves the outer wait's target as it was.
    g_wait_target = outer_target;
    g_wait_status = outer_status;
    return st;
}
