// Attribute-method scripts: methods stored as Idral source are compiled by the
// installation's compiler, held as modules attr:<id> whose object code lives in
// a memory file, reloaded when the stored object is newer, run, and exported
// as blobs (a 4-byte big-endian length, then the object bytes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dval.h"
#include "interp.h"
#include "mtx.h"

// Default time limit of one compile, in seconds; ZEM_COMPILE_TIMEOUT (1 to
// 86400) read on first use overrides it.
#define AMAC_COMPILE_TIMEOUT 300

// Compiles source as module attr:<id>; its module index, or -1. A loaded
// attr:<id> is unloaded before the new one is loaded (refused while one of
// its functions runs); a failed compile leaves it loaded.
int32_t amac_compile(MTXID mtx, const char *source, int id);
// Loads a blob of size bytes as attr:<id>; its module index, or -1. The length
// word must announce exactly the bytes that follow it.
int32_t amac_load_blob(MTXID mtx, const void *blob, size_t size, int id);
// Adds the module held in a memory file to the module set: 1/0.
int amac_load_module(MTXID mtx, const char *filename, const char *modname);
// The index of attr:<id> when it is loaded and not older than stamp; -1 when
// it is not loaded, or was older and has been unloaded (or, while one of its
// functions runs, could not be, with a message on the stack).
int32_t amac_check_reload(int id, void *unused, time_t stamp);
// interp_run of module:fname with the argument check on: 1/0.
int amac_run(MTXID mtx, int32_t objid, const char *fname, idrargs *args, DVAL *result);
// The module's object blob (the export form of its memory file); valid while
// the module is loaded.
const unsigned char *amac_get_object(int32_t objid);
int amac_check_type(void);

// Time limit of a compile in seconds (tests).
void amac_set_compile_timeout(int seconds);
int amac_get_compile_timeout(void);

// Runs argv (no shell) with standard input from /dev/null and waits for it,
// at most limit seconds when limit > 0 (the child's process group is then
// killed). The wait status; -1 when it could not be started (errno set), -2
// when it was stopped at the limit.
int amac_exec_argv(char *const argv[], int limit);
// Worker of idrlib:Idrlib_exec_system_hide: splits the command line into
// words (no shell), runs them hidden and waits. The wait status, or -1 after
// the line "Idrlib_exec_system: Cannot execute command '<command>': <reason>".
int Idrlib_exec_system_hide(const char *command);
