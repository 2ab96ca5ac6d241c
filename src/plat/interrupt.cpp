// Console interrupts. The console events are POSIX signals here: SIGINT is
// Ctrl+C (0), SIGQUIT Ctrl+Break (1), SIGHUP close (2), SIGTERM shutdown (6).
// The signal catcher only records the event and writes to a self-pipe; the
// handlers run on the main thread from ConsoleCtrl_Dispatch.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include "plat/Process.h"
#include "plat/message.h"

namespace {

// Turns signals into console events in two halves. In signal context cc_catch only marks the event
// in cc_pending and writes a byte to the pipe, whose read end can be waited on. Later
// ConsoleCtrl_Dispatch empties the pipe and offers each marked event to the installed handlers.
// The first installed handler switches catching on, and removing the last one puts the saved
// signal actions back. The arrays are all indexed by position in cc_events.
struct CcEvent {
    int sig;
    unsigned long event;
};
const CcEvent cc_events[] = {
    {SIGINT, CONSOLE_CTRL_C_EVENT},
    {SIGQUIT, CONSOLE_CTRL_BREAK_EVENT},
    {SIGHUP, CONSOLE_CTRL_CLOSE_EVENT},
    {SIGTERM, CONSOLE_CTRL_SHUTDOWN_EVENT},
};
const int CC_NEVENTS = 4;

// One flag for each event, not a counter: two SIGINTs before a dispatch are handled as one.
volatile sig_atomic_t cc_pending[CC_NEVENTS];
volatile sig_atomic_t cc_caught = 0;
int cc_pipe[2] = {-1, -1};
bool cc_catching = false;
// Once set it stays set, and later installs leave SIGINT alone.
bool cc_ignore_break = false;
struct sigaction cc_saved[CC_NEVENTS];
// Marks the entries of cc_saved that hold an action to restore.
bool cc_saved_valid[CC_NEVENTS];
std::vector<ConsoleCtrl_HandlerFn> cc_handlers;  // newest last

void cc_catch(int sig) {
    // The signal can arrive between a failed call and the reading of its errno, so the value is
    // put back at the end.
    int saved = errno;
    for (int i = 0; i < CC_NEVENTS; i++) {
        if (cc_events[i].sig == sig) cc_pending[i] = 1;
    }
    if (cc_pipe[1] >= 0) {
        char c = 1;
        ssize_t n = write(cc_pipe[1], &c, 1);
        (void)n;  // a full pipe already wakes the reader
    }
    errno = saved;
}

bool cc_open_pipe() {
    if (cc_pipe[0] >= 0) return true;
    // Non-blocking at both ends: the signal catcher must not hang on a full pipe, and the draining
    // loop must stop on an empty one. The pipe stays open after the handlers are removed and is
    // used again.
    return pipe2(cc_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

bool cc_start_catching() {
    for (int i = 0; i < CC_NEVENTS; i++) {
        cc_saved_valid[i] = false;
        if (cc_events[i].sig == SIGINT && cc_ignore_break) continue;
        struct sigaction sa = {};
        sa.sa_handler = cc_catch;
        sigemptyset(&sa.sa_mask);
        // Interrupted system calls that can be resumed go on instead of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        // A failure may leave earlier signals already caught; ConsoleCtrl_Install then calls
        // cc_stop_catching, which restores just those marked valid.
        if (sigaction(cc_events[i].sig, &sa, &cc_saved[i]) != 0) return false;
        cc_saved_valid[i] = true;
    }
    cc_catching = true;
    return true;
}

void cc_stop_catching() {
    for (int i = 0; i < CC_NEVENTS; i++) {
        if (cc_saved_valid[i]) {
            if (cc_events[i].sig == SIGINT && cc_ignore_break)
                signal(SIGINT, SIG_IGN);  // the ignore outlives the handlers
            else
                sigaction(cc_events[i].sig, &cc_saved[i], nullptr);
        }
        cc_saved_valid[i] = false;
    }
    cc_catching = false;
}

const char *cc_event_name(unsigned long event) {
    switch (event) {
        case CONSOLE_CTRL_C_EVENT:
            return "CTRL_C_EVENT";
        case CONSOLE_CTRL_BREAK_EVENT:
            return "CTRL_BREAK_EVENT";
        case CONSOLE_CTRL_CLOSE_EVENT:
            return "CTRL_CLOSE_EVENT";
        case CONSOLE_CTRL_LOGOFF_EVENT:
            return "CTRL_LOGOFF_EVENT";
        case CONSOLE_CTRL_SHUTDOWN_EVENT:
            return "CTRL_SHUTDOWN_EVENT";
        default:
            return nullptr;
    }
}

}  // namespace

int ConsoleCtrl_Handler(unsigned long event) {
    const char *name = cc_event_name(event);
    if (name)
        message_print(MSG_INFO, "\n*************** Caught %s ***************\n", name);
    else
        message_print(MSG_INFO, "\n*************** Caught %lu ***************\n", event);
    // Lets ConsoleCtrl_WasCaught report the event; the result 1 keeps older handlers from seeing
    // it.
    ConsoleCtrl_SetCaught();
    return 1;
}

int ConsoleCtrl_HandlerShort(unsigned long event) {
    // Other events, such as close, give 0 and go on to the next older handler.
    if (event != CONSOLE_CTRL_C_EVENT && event != CONSOLE_CTRL_BREAK_EVENT &&
        event != CONSOLE_CTRL_SHUTDOWN_EVENT)
        return 0;
    message_print(MSG_INFO, "\n************** Caught %s **************\n", cc_event_name(event));
    ConsoleCtrl_SetCaught();
    return 1;
}

int ConsoleCtrl_Install(ConsoleCtrl_HandlerFn handler) {
    if (!handler) {
        errno = EINVAL;
        return 0;
    }
    if (!cc_open_pipe()) return 0;
    if (!cc_catching && !cc_start_catching()) {
        // Cleaning up makes further system calls, so the errno of the failed one is kept for the
        // caller.
        int saved = errno;
        cc_stop_catching();
        errno = saved;
        return 0;
    }
    // A handler installed twice is kept once, at its first place, so a single ConsoleCtrl_Remove
    // takes it out.
    if (std::find(cc_handlers.begin(), cc_handlers.end(), handler) == cc_handlers.end())
        cc_handlers.push_back(handler);
    return 1;
}

int ConsoleCtrl_Remove(ConsoleCtrl_HandlerFn handler) {
    auto it = std::find(cc_handlers.begin(), cc_handlers.end(), handler);
    if (it == cc_handlers.end()) {
        errno = EINVAL;
        return 0;
    }
    cc_handlers.erase(it);
    if (cc_handlers.empty() && cc_catching) cc_stop_catching();
    return 1;
}

int ConsoleCtrl_IgnoreBreak(void) {
    cc_ignore_break = true;
    // Index 0 is SIGINT in cc_events; changing the order of that table would break this test.
    if (cc_saved_valid[0]) {
        // SIGINT is caught now: ignore it but keep the saved action.
        struct sigaction sa = {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        return sigaction(SIGINT, &sa, nullptr) == 0;
    }
    return signal(SIGINT, SIG_IGN) != SIG_ERR;
}

void ConsoleCtrl_SetCaught(void) {
    cc_caught = 1;
}

void ConsoleCtrl_ClearCaught(void) {
    cc_caught = 0;
}

int ConsoleCtrl_WasCaught(void) {
    // The flag is set by handlers, which run in the dispatch, so this query may call them.
    ConsoleCtrl_Dispatch();
    return cc_caught ? 1 : 0;
}

int ConsoleCtrl_WakeFd(void) {
    // Is -1 until the first ConsoleCtrl_Install has opened the pipe.
    return cc_pipe[0];
}

int ConsoleCtrl_Dispatch(void) {
    if (cc_pipe[0] < 0) return 0;
    char drain[64];
    // The pipe is drained before the flags are read. A signal that comes in between leaves a new
    // byte, so the next wait wakes up again and no event is lost.
    while (read(cc_pipe[0], drain, sizeof drain) > 0) {
    }
    int count = 0;
    for (int i = 0; i < CC_NEVENTS; i++) {
        if (!cc_pending[i]) continue;
        // Cleared before the handlers run, so the same signal arriving meanwhile is kept for the
        // next dispatch. Events go out in table order, not in order of arrival.
        cc_pending[i] = 0;
        count++;
        bool handled = false;
        // Newest handler first, until one takes the event.
        std::vector<ConsoleCtrl_HandlerFn> list = cc_handlers;
        // Works on a copy, so a handler may install or remove handlers without upsetting the loop.
        for (auto it = list.rbegin(); it != list.rend() && !handled; ++it)
            handled = (*it)(cc_events[i].event) != 0;
        if (!handled) {
            // Nobody took it: the signal's own default action, as the console's
            // default handler would end the process.
            signal(cc_events[i].sig, SIG_DFL);
            raise(cc_events[i].sig);
        }
    }
    return count;
}
