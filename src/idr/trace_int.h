// Shared by the tracing, profiler and pointer-tracking files of the interpreter.
#pragma once

// Reports and prints the out-of-memory message of the trace tables.
void exec_trace_oom(void);
// Forgets every tracked pointer cell (the whole trace state's reset).
void exec_clear_tracked_ptrs(void);
