// Glue of the unix module (the rows the engine's own start-up uses) and the
// mapping of script signal numbers.
#include <csignal>

#include "ccg.h"

// Nothing to raise on this platform.
int Unix_set_fd_limit(int) { return 1; }

// Scripts number signals the BSD way; -1 where this system has no such signal.
int Unix_map_signal(int script_sig) {
    static const struct {
        int script, sig;
    } map[] = {{1, SIGHUP},   {2, SIGINT},   {3, SIGQUIT},  {4, SIGILL},   {8, SIGFPE},
               {11, SIGSEGV}, {13, SIGPIPE}, {14, SIGALRM}, {15, SIGTERM}, {19, SIGCONT},
               {20, SIGCHLD}, {22, SIGTTOU}, {30, SIGUSR1}, {31, SIGUSR2}};
    for (const auto &m : map)
        if (m.script == script_sig) return m.sig;
    return -1;
}

extern const CCALL_ROW CCG_unix[] = {
    CCG_ROW("unix", Unix_set_fd_limit, Unix_set_fd_limit),
    CCG_END,
};
