// The engine's main program: prepares the process, adds the object libraries
// named on the command line and runs one script function.
#pragma once
#include <cstdio>
#include <ctime>

#include "mtx.h"

// What the main program reaches in the layers above the interpreter (module
// glue, remote calls, data base). The engine program installs them before it
// calls idrintr_main; every point left nil keeps its default.
struct IDRMAIN_POINTS {
    int (*set_fd_limit)(int limit);                   // 1 on success
    int (*add_idslib)(const char *path);              // -l: 1 when every module was added
    int (*add_slib)(const char *path);                // -ls
    void (*set_daemon_sock)(int sock);                // -esd
    void (*install_rfc)(void);                        // request executor and loop hook
    char *(*read_keyval)(FILE *fp, const char *key);  // DBINFO lines
    int (*db_close)(void);                            // closes a data base left open
    // Runs module:function with string arguments converted to its parameter
    // types; with result non-nil stores whether the result is an integer and
    // its value. 1/0, a message on the error stack on 0.
    int (*run)(MTXID ctx, const char *module, const char *function, int argc, const char *const *argv,
               int *is_int, int *result);
};

void idrintr_set_points(const IDRMAIN_POINTS *points);
int idrintr_main(int argc, char **argv);

// The out-of-memory hook of the memory contexts: 1 to retry, 0 to give up.
int main_out_of_memory(void);
// Test seam: the clock and the sleep that the hook uses (nil: the real ones).
void main_oom_set_clock(time_t (*now)(void), void (*sleep_secs)(unsigned));

// Set by -t; read by the interpreter's one-time initialisation.
extern int idr_startup_trace;

// Most words that may follow the function name.
enum { IDRMAIN_MAX_ARGS = 20 };
