// Call tracing, the function-trace table, the statement profiler and the
// tracking of absolute pointer cells. The calls the interpreter loop makes
// (exec_trace_call, exec_profile_hit, ...) are declared in exec.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "dval.h"
#include "exec.h"
#include "mtx.h"
#include "xstk.h"

// ---- trace switches ----
void exec_start_trace(void);
void exec_stop_trace(void);  // also empties the function-trace table
int exec_trace_is_set(void);
void exec_toggle_trace(int sig);          // SIGUSR1 action
int exec_start_ftrace(const char *name);  // 0 after EMI_XO_TRACE_UNKNOWN_NAME
int exec_stop_ftrace(const char *name);
int exec_ftrace_is_set(const char *name);
int exec_ftrace_any(void);
char **exec_traced_funcs(MTXID mtx);  // nil-terminated copies; nil after EMI_XO_NO_SWAP
int exec_ftrace_match(const char *module, const char *function);
int exec_trace_allowed(const char *module, const char *function);  // 0: quiet table
int exec_get_trace_length(void);
void exec_set_trace_length(int length);
void exec_print_dval(FILE *stream, const DVAL *cell);
void exec_start_dump(void);
void exec_stop_dump(void);
int exec_dump_is_set(void);  // always 0
// Settings nothing sets: "" and 0.
const char *exec_get_trace_option(void);
int exec_get_trace_level(void);

// Ends a traced call whose call line was written but that failed before its
// return line (keeps the indentation right).
void exec_trace_abandon(void);

// ---- built-in methods and remote calls ----
// Type and method names of a method row (receiver basetype, method id); both ""
// and *argc 0 when there is none. 1 when found.
int exec_method_info(int receiver, int methid, const char **type, const char **method, int *argc);
void exec_trace_method_call(XCON *xcon, const char *type, const char *method, const DVAL *receiver, int argc);
void exec_trace_method_return(XCON *xcon, const char *type, const char *method, const DVAL *receiver,
                              int argc);
void exec_trace_method_end(XCON *xcon, int has_result);
void exec_trace_remote_call(XCON *xcon, const char *module, const char *function, int argc);
void exec_trace_remote_return(const char *function, const DVAL *result);  // result nil: none

// ---- profiler ----
void exec_start_profile(int n);  // n < 0 sampling every -n ms, 0 statements, > 0 every instruction
void exec_stop_profile(void);
void exec_clear_profile(void);
void exec_dump_profile(int unused, FILE *stream);

// ---- pointer tracking ----
int exec_ptr_tracking(void);
// Registers the pointer cell at a stack position (XSTKPTR_BAD: the top).
int exec_track_ptr(XSTK *xstk, int32_t position);
int exec_tracked_count(void);
// Notes that an absolute pointer cell has been made: until the first one, no
// cell points into a value body, and moving or dropping a body has nothing
// to rewrite.
void exec_note_abs_ptr(void);
void exec_relocate_ptrs(void *old_start, void *old_end, void *new_start);
void exec_invalidate_ptrs(void *start, void *end);

// ---- trace stream and time stamps ----
// The stream of traces and abort reports: the hook's answer for stderr (the
// script module installs its personal log file here), else stderr.
typedef FILE *(*EXEC_LOG_STREAM)(FILE *deflt);
void exec_set_log_stream_hook(EXEC_LOG_STREAM hook);
// "%m/%d/%Y %H:%M:%S " in local time (local != 0) or "%m/%d/%Y %H:%M:%S GMT "
// in UTC, in a static buffer overwritten by the next call.
const char *exec_timestamp(int local);
// The log writer: the text to the log stream of deflt with a time stamp
// before every line (local time on deflt itself, UTC in another stream such
// as the personal log file); nothing after a final newline. Empty text: only
// a flush.
void exec_log_message(FILE *deflt, const char *text);
// Test seams: the clock of the time stamps (nil: time()), and a reset of the
// whole trace and profile state.
void exec_set_trace_clock(time_t (*now)(void));
void exec_trace_reset(void);
