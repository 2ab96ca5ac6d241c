// Module tables of the script-callable modules and the generator of their
// handlers: a handler is produced from the worker's C++ signature, each
// parameter and result type naming its CCALL type code:
//   int -> 1, float -> 2, const char * -> 3, const bnry * -> 4,
//   const int * -> 8 (0-terminated), char ** -> 10 (nil-terminated),
//   DVAL * -> 11 ("any"), void result -> 0.
// A row is written CCG_ROW("module", Entry_name, worker).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>

#include "bnry.h"
#include "bsm_jobs.h"
#include "ccalls.h"
#include "dval.h"

template <typename T>
struct ccg_code;
template <>
struct ccg_code<int> {
    static constexpr int code = CCT_INT;
    static int from(intptr_t v) { return (int)(int32_t)v; }
    static intptr_t to(int v) { return (intptr_t)v; }
};
template <>
struct ccg_code<float> {
    static constexpr int code = CCT_FLOAT;
    static float from(intptr_t v) {
        uint32_t w = (uint32_t)v;
        float f;
        memcpy(&f, &w, 4);
        return f;
    }
    static intptr_t to(float f) {
        uint32_t w;
        memcpy(&w, &f, 4);
        return (intptr_t)w;
    }
};
template <>
struct ccg_code<const char *> {
    static constexpr int code = CCT_STRING;
    static const char *from(intptr_t v) { return (const char *)v; }
    static intptr_t to(const char *v) { return (intptr_t)v; }
};
template <>
struct ccg_code<const bnry *> {
    static constexpr int code = CCT_BINARY;
    static const bnry *from(intptr_t v) { return (const bnry *)v; }
    static intptr_t to(const bnry *v) { return (intptr_t)v; }
};
template <>
struct ccg_code<const int *> {
    static constexpr int code = CCT_INTARRAY;
    static const int *from(intptr_t v) { return (const int *)v; }
    static intptr_t to(const int *v) { return (intptr_t)v; }
};
template <>
struct ccg_code<char **> {
    static constexpr int code = CCT_STRARRAY;
    static char **from(intptr_t v) { return (char **)v; }
    static intptr_t to(char **v) { return (intptr_t)v; }
};
template <>
struct ccg_code<DVAL *> {
    static constexpr int code = CCT_DVAL;
    static DVAL *from(intptr_t v) { return (DVAL *)v; }
};

// An entry name as a template argument.
template <size_t N>
struct ccg_name {
    char text[N];
    constexpr ccg_name(const char (&s)[N]) {
        for (size_t i = 0; i < N; i++) text[i] = s[i];
    }
};

// The result of a void entry that can fail: ok 0 fails the CCALL (the
// worker has pushed its message); the script sees no value either way.
struct ccg_void {
    int ok;
};

template <ccg_name Name, auto Worker>
struct ccg_glue;

// The handler of one entry: name, argument count, type codes in order, the
// worker once, the result.
template <ccg_name Name, typename R, typename... A, R (*Worker)(A...)>
struct ccg_glue<Name, Worker> {
    static int handler(ccall_result *res, int argc, int argtypes[], intptr_t argvals[]) {
        res->name = Name.text;
        if (argc != (int)sizeof...(A)) {
            ccalls_argc_error(res->name);
            return 0;
        }
        constexpr int codes[sizeof...(A) + 1] = {ccg_code<A>::code..., 0};
        for (int i = 0; i < argc; i++) {
            if (argtypes[i] != codes[i]) {
                ccalls_argtype_error(res->name);
                return 0;
            }
        }
        return call(res, argvals, std::index_sequence_for<A...>{});
    }

private:
    template <size_t... I>
    static int call(ccall_result *res, intptr_t argvals[], std::index_sequence<I...>) {
        (void)argvals;
        if constexpr (std::is_void_v<R>) {
            Worker(ccg_code<A>::from(argvals[I])...);
            (void)res;
        } else if constexpr (std::is_same_v<R, ccg_void>) {
            (void)res;
            return Worker(ccg_code<A>::from(argvals[I])...).ok ? 1 : 0;
        } else {
            R r = Worker(ccg_code<A>::from(argvals[I])...);
            ccalls_set_result(res, ccg_code<R>::code, ccg_code<R>::to(r));
        }
        return 1;
    }
};

#define CCG_ROW(module, entry, worker) \
    { module ":" #entry, ccg_glue<#entry, worker>::handler }
#define CCG_END \
    { nullptr, nullptr }

// A library operation whose text result is a mutable buffer, as a worker with
// a constant-text result: CCG_ROW("Path", Path_Ccall_Normalize,
// ccg_text<Path_Normalize>::call).
template <auto F>
struct ccg_text;
template <typename... A, char *(*F)(A...)>
struct ccg_text<F> {
    static const char *call(A... a) { return F(a...); }
};

// The module tables, in the master table's order.
extern const CCALL_ROW CCG_idrio[];
extern const CCALL_ROW CCG_idrlib[];
extern const CCALL_ROW CCG_clib[];
extern const CCALL_ROW CCG_emi[];
extern const CCALL_ROW CCG_unix[];
extern const CCALL_ROW CCG_acs[];
extern const CCALL_ROW *const ccg_master_table[];

// Workers of dbi rows that the member-list and object-version managers
// supply; a nil member makes its row fail with EMI_CCALL_NOT_BUILT.
struct CCG_DBI_LATER {
    char **(*member_info)(int proj, const char *templ, char **a, char **b, char **c);
    char **(*member_info_bs)(int proj, const char *templ, char **a, char **b, char **c);
    char **(*cachefile_info)(int proj);
    int (*child_by_name)(int parent, int proj, const char *name);
};
// Installs every member that later sets (nil: all back to failing).
void ccg_dbi_set_later(const CCG_DBI_LATER *later);
// The managers' workers of those rows (the member lists); called by the
// engine and by ccg_install.
void ccg_install_later(void);

// Installs the master table in the dispatcher and the personal log file as the
// trace stream; called once by the engine program before it runs.
void ccg_install(void);
// What access control reaches of the managers (the acs point).
struct ACS_POINTS;
const ACS_POINTS *ccg_acs_points(void);

// The methods of compver values (the cv_methods point): every compver row of
// the method list with its body, ended by a row whose name is nil.
struct EXEC_METH;
const EXEC_METH *ccg_cv_methods(void);

// ---- engine-side workers of the modules ----
// unix
int Unix_set_fd_limit(int limit);
// Script (BSD) signal number -> this system's number; -1 when there is none.
int Unix_map_signal(int script_sig);
// The passwd entry's user name of a user id; empty when there is none.
std::string Unix_user_name(int uid);
// idrlib: module set and libraries
int Idrlib_add_idslib(const char *path);
int Idrlib_add_slib(const char *path);
int Idrlib_have_module(const char *module);
int Idrlib_have_library(const char *library);
int Idrlib_have_function(const char *module, const char *function);
const char *Idrlib_function_form(const char *module, const char *function);
char **Idrlib_get_modules(void);
char **Idrlib_get_libraries(void);
void Idrlib_set_verbose(int flag);
// Script callbacks for a (BSD-numbered) signal and for a child's exit.
void Idrlib_signal_notify(int script_sig, const char *module, const char *function);
void Idrlib_process_notify(int pid, const char *module, const char *function);
void Idrlib_trace_abort(void);
MTXID idrlib_get_tmpmtxid(void);
// idrlib: scheduler hooks. Each calls the script module scheduler in a
// memory context of its own; 0 (job id 0) when the call failed, its messages
// left on the stack. A job monitor is a 4-byte handle (in a binary the
// scheduler holds) naming {function, data} kept here; it fires once and is
// released when it fires or when the wait that set it returns.
int Idrlib_create_pseudo_job(void);
int Idrlib_set_monitor(int job, BSM_JOB_MONITOR fn, const void *data, size_t len);
// The cell's generic flag is set for the call and put back afterwards.
int Idrlib_set_result(int job, DVAL *value);
// Sets the copying monitor (the job's value cell into *dest) and calls
// scheduler:wait_all with the job.
int Idrlib_wait_job(int job, DVAL *dest);
// The same for every job of the 0-terminated list, into dests[i].
int Idrlib_wait_all(const int *jobs, DVAL *const *dests);
// The row the scheduler calls when a monitored job ends: (job, its value,
// the monitor value). A monitor that is not a binary naming a live handle
// fails the CCALL with a message.
ccg_void Idrlib_C_job_monitor(int job, DVAL *value, DVAL *monitor);
// The hooks above as the binding-site manager's bsm_jobs point.
const BSM_JOB_HOOKS *ccg_job_hooks(void);
// Live job monitors (test seam).
int idrlib_job_monitor_count(void);
// idrio
FILE *Idrio_log_stream(FILE *deflt);
const char *Idrio_timestamp(int local);
void Idrio_set_personal_logfile(const char *name);
void Idrio_dump_data(DVAL *value, int stream);
// Reads a line from standard input as Idrio_fgetsnb does, never echoed.
const char *Idrio_fgetpassword(int stream);
// The log writer: the text to Idrio_log_stream(stream), a time stamp before
// every line (local time on the stream itself, UTC in the personal log file).
void Idrio_log_message(FILE *stream, const char *text);
// Longest file or output read whole (setting ZEM_READ_FILE_MAX, bytes).
#define IDRIO_READ_MAX (256u << 20)
size_t idrio_read_limit(void);
// Console lines: at most 1022 characters; lines from a pipe at most 1023 bytes.
#define IDRIO_CONSOLE_MAX 1022u
#define IDRIO_LINE_MAX 1023u
#define IDRIO_CONSOLE_BUF 1024
// The output mode Idrio_set_stdout_bin answers (output is always binary).
#define IDRIO_MODE_BINARY 0x8000
// The script entries (stream handles as idrio_handle_register makes them).
void Idrio_print(const char *text);
int Idrio_fopen(const char *name, const char *mode);
const char *Idrio_fread(int stream, int n);
const bnry *Idrio_fread_bin(int stream, int n);
int Idrio_set_NTFS_modtime(const char *name, int unused, int when);
void Idrio_echo_off(int flag);
const char *Idrio_fgets(int stream);
const char *Idrio_fgetsnb(int stream);
void Idrio_interrupt_fgetsnb(void);
int Idrio_fwrite(int stream, const char *text);
int Idrio_fwrite_bin(int stream, const bnry *data);
int Idrio_fclose(int stream);
int Idrio_flush(int stream);
const char *Idrio_read_file(const char *name);
const bnry *Idrio_read_file_bin(const char *name);
int Idrio_write_file(const char *name, const char *text);
int Idrio_write_file_bin(const char *name, const bnry *data);
int Idrio_data_size(DVAL *value);
void Idrio_log_message_entry(int stream, const char *text);
int Idrio_checksum(const char *name);
int Idrio_set_stdout_bin(void);
int Idrio_scan_bnry(const bnry *data, const bnry *set, int count);
int Idrio_fileName_hash(const char *text);
// Test seam: forgets buffered standard input and the interrupt flag.
void idrio_reset_input(void);
const char *Idrlib_create_signed_message(const char *key, const char *msg);
const char *Idrlib_read_signed_message(const char *key, const char *signed_msg, int number);
int Idrlib_string2time(const char *text);
const char *Idrlib_dtptest(char **words);
int Idrlib_is_local_file(const char *path);
// Test seam: the clock of the idrlib time rows (nil: the real-time clock).
void idrlib_set_clock(void (*now)(struct timespec *));
// Stream handles: small ids with a generation check; 0 names none.
int idrio_handle_register(FILE *stream);
FILE *idrio_handle_stream(int handle);
int idrio_handle_release(int handle);
int Idrio_stdin(void);
int Idrio_stdout(void);
int Idrio_stderr(void);
// idrlib: processes and pipes
// Flags of a background start.
#define IDRLIB_INHERIT 1
#define IDRLIB_APPEND 2
#define IDRLIB_SHOW 256
#define IDRLIB_HIDE 512
// Flags of Idrlib_open_pipe: a pipe to the child's standard input, one from
// its standard output (which needs IDRLIB_PIPE_REQUIRED as well).
#define IDRLIB_PIPE_REQUIRED 1
#define IDRLIB_PIPE_TO 2
#define IDRLIB_PIPE_FROM 4
// Largest count Idrlib_get_pipe reads (0 reads one less).
#define IDRLIB_PIPE_READ_MAX 4096
// The flag word of option words ("inherit", "append", "show", "hide").
int idrlib_async_flags(char **options);
// 1 when the window is hidden: "hide" without "show". Windows have no
// effect here.
int idrlib_window_hidden(int flags);
const char *Idrlib_exec_cmd(const char *command);
const char *Idrlib_exec_sync(const char *program, char **args);
int Idrlib_exec_system(const char *command);
int Idrlib_exec_system2(const char *command);
int Idrlib_exec_async(const char *program, char **args, const char *outfile, const char *errfile);
int Idrlib_exec_async_append(const char *program, char **args, const char *outfile, const char *errfile);
int Idrlib_exec_async_hide(const char *program, char **args, const char *outfile, const char *errfile);
int Idrlib_exec_async_ex(const char *program, char **args, const char *outfile, const char *errfile,
                         char **options);
int Idrlib_exec_async_str(const char *command, const char *outfile, const char *errfile);
int Idrlib_exec_serial(const char *program, char **args, const char *outfile, const char *errfile);
int Idrlib_exec_serial_append(const char *program, char **args, const char *outfile, const char *errfile);
int Idrlib_open_pipe(const char *command, int flags);
void Idrlib_put_pipe(const char *text, int slot);
const char *Idrlib_get_pipe(int slot, int n);
int Idrlib_pipe_out_stream(int slot, const char *mode);
int Idrlib_pipe_eof(int slot);
int Idrlib_close_pipe(int slot);
const char *Idrlib_exec_cmd_input(const char *command, const char *input);
int Idrlib_exec_pipe(const char *command, const char *input);
