// Workers of the idrlib rows that look into or steer the script runtime: the
// module set and object libraries, the trace, dump and profile switches, the
// abort request, signal and child callbacks, and the module's result buffer.
// The engine-side ones (add, have, get, verbose, notify) are in ccg.h.
#pragma once
#include <string>

// Size of the module's one text result buffer, shared by the rows that return
// a text of their own making.
#define IDRLIB_RESULT_SIZE 4112

// Copies the text into the shared result buffer and returns it. A text that
// does not fit is refused: "" and message 3940 naming the entry.
const char *idrlib_result(const char *entry, const std::string &text);

// Script-side adds: the library must be a regular file owned by this account
// or root and closed to writes by group and others.
int idrlib_add_slib_script(const char *path);
int idrlib_add_idslib_script(const char *path);
char **idrlib_get_modules_list(void);
char **idrlib_get_libraries_list(void);

void Idrlib_start_dump(void);
void Idrlib_stop_dump(void);
int Idrlib_dump_is_set(void);
void Idrlib_start_trace(void);
void Idrlib_stop_trace(void);
int Idrlib_trace_is_set(void);
int Idrlib_start_ftrace(const char *name);
int Idrlib_stop_ftrace(const char *name);
int Idrlib_ftrace_is_set(const char *name);
char **Idrlib_traced_funcs(void);
void Idrlib_set_trace_length(int n);
int Idrlib_get_trace_length(void);
void Idrlib_start_profile(int n);
void Idrlib_stop_profile(void);
void Idrlib_clear_profile(void);
void Idrlib_dump_profile(int unused, int stream);
int Idrlib_mtx_dump(int mtx, const char *text);
