// Glue of the idrlib module: the module set and object libraries, the
// interpreter's trace, dump and profile switches, the abort request and the
// rule lexer.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vector>

#include "aclex.h"
#include "amac.h"
#include "ccg.h"
#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "omgr.h"
#include "osym.h"
#include "dtparse.h"
#include "plat/Path.h"
#include "plat/Security.h"
#include "zemcrypt.h"
#include "rfcsrv.h"
#include "trace.h"

namespace {

// Set through Idrlib_set_verbose and read only by Idrlib_have_function, which then tells on stderr
// why a lookup failed. Idrlib_function_form does the same lookup but stays silent whatever the
// value.
int g_verbose = 0;
// Opened on first use by idrlib_get_tmpmtxid and kept for reuse. The module, library and
// traced-function lists all go through this one context, so asking for one of them ends the life
// of the previous one.
MTXID g_tmpmtx = MTXID_BAD;
std::string g_form;  // result of Idrlib_function_form, kept until the next call

// May be nil, so callers test the result before handing it to omgr.
OSET *objset() {
    return exec_get_objset();
}

// Libraries added by scripts must be regular files owned by this account or
// root and not writable by group or others.
bool safe_library(const std::string &path) {
    // stat follows symbolic links, so the owner and mode judged below are those of the link's
    // target.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return true;  // the loader reports a missing file itself
    // The owner is compared with the effective user id. With a matching owner, mode 0644 passes,
    // while 0664 is refused for its group write bit.
    if (!S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        EMI(2, EMI_CCALL_LIBRARY_UNSAFE, path.c_str());
        return false;
    }
    return true;
}

// An empty result stands for both a null path and one that could not be made absolute; add_library
// turns it into a 0. The text is copied into a string, so nothing depends on how long the
// Path_MakeAbsolute buffer lasts.
std::string absolute(const char *path) {
    if (path == nullptr) return "";
    if (Path_IsAbsolute(path)) return path;
    const char *a = Path_MakeAbsolute(path);
    return a ? a : "";
}

// The path is made absolute before the ownership check, so the check and omgr_addlib see the same
// name. The script flag decides whether that check runs: the two _entry functions pass true, the
// C++ functions pass false. A missing object set, an empty path, a refused library and a failed
// omgr_addlib all give 0.
int add_library(const char *path, bool script) {
    OSET *set = objset();
    std::string p = absolute(path);
    if (set == nullptr || p.empty()) return 0;
    if (script && !safe_library(p)) return 0;
    return omgr_addlib(set, p.c_str()) ? 1 : 0;
}

// The row table binds this function under the name Idrlib_add_slib, so a script's call gets the
// ownership check that a direct C++ call of Idrlib_add_slib skips.
int Idrlib_add_slib_entry(const char *path) {
    return add_library(path, true);
}
// Does the same as the slib variant: both kinds of library go into the one object set.
int Idrlib_add_idslib_entry(const char *path) {
    return add_library(path, true);
}

// Interpreter switches.
void Idrlib_start_dump(void) {
    exec_start_dump();
}
void Idrlib_stop_dump(void) {
    exec_stop_dump();
}
int Idrlib_dump_is_set(void) {
    return exec_dump_is_set();
}
void Idrlib_start_trace(void) {
    exec_start_trace();
}
void Idrlib_stop_trace(void) {
    exec_stop_trace();
}
int Idrlib_trace_is_set(void) {
    return exec_trace_is_set();
}
int Idrlib_start_ftrace(const char *name) {
    return exec_start_ftrace(name);
}
int Idrlib_stop_ftrace(const char *name) {
    return exec_stop_ftrace(name);
}
int Idrlib_ftrace_is_set(const char *name) {
    return exec_ftrace_is_set(name);
}
// Fetching the context clears it first, so a module or library list obtained earlier must be
// copied before this call. A nil answer becomes an empty list.
char **Idrlib_traced_funcs(void) {
    char **r = exec_traced_funcs(idrlib_get_tmpmtxid());
    // Static because the caller keeps the pointer after the return.
    static char *none[] = {nullptr};
    return r ? r : none;
}
void Idrlib_set_trace_length(int n) {
    exec_set_trace_length(n);
}
int Idrlib_get_trace_length(void) {
    return exec_get_trace_length();
}
void Idrlib_start_profile(int n) {
    exec_start_profile(n);
}
void Idrlib_stop_profile(void) {
    exec_stop_profile();
}
void Idrlib_clear_profile(void) {
    exec_clear_profile();
}
// The stream arrives as an integer handle. One that idrio does not resolve makes the call do
// nothing, without a message. The first argument is passed on despite its name.
void Idrlib_dump_profile(int unused, int stream) {
    FILE *f = idrio_handle_stream(stream);
    if (f != nullptr) exec_dump_profile(unused, f);
}
int Idrlib_mtx_dump(int mtx, const char *text) {
    return mtx_dump(mtx, text);
}

// Lists end with a nil pointer, so an array holding just that is an empty list. It is shared by
// all callers and must not be written to.
char **or_empty(char **list) {
    static char *none[] = {nullptr};
    return list ? list : none;
}
// The C++ function answers nil when there is no object set; scripts get an empty list instead.
char **Idrlib_get_modules_entry(void) {
    return or_empty(Idrlib_get_modules());
}
char **Idrlib_get_libraries_entry(void) {
    return or_empty(Idrlib_get_libraries());
}

}  // namespace

// Each call after the first empties the context before returning it. Call it once per result, and
// not again while an earlier result is still in use.
MTXID idrlib_get_tmpmtxid(void) {
    if (g_tmpmtx == MTXID_BAD) {
        g_tmpmtx = MTX_OPEN();
        if (g_tmpmtx == MTXID_BAD) {
            fputs("idrlib_get_tmpmtxid: mtx_open() failed.\n", stderr);
            mtx_assert_fail("mtx_open() failed", __FILE__, __LINE__);
        }
    } else {
        // Only a reused context needs clearing; one just opened has nothing in it.
        mtx_clear(g_tmpmtx);
    }
    return g_tmpmtx;
}

// For C++ callers: the library is added without the owner and mode check applied to scripts.
int Idrlib_add_idslib(const char *path) {
    return add_library(path, false);
}
int Idrlib_add_slib(const char *path) {
    return add_library(path, false);
}

// The conditional binds more loosely than &&, so the whole chain is tested and any non-zero omgr
// answer becomes 1. A nil set or name gives 0 before omgr is called.
int Idrlib_have_module(const char *module) {
    OSET *set = objset();
    return set && module && omgr_have_module(set, module) ? 1 : 0;
}

int Idrlib_have_library(const char *library) {
    OSET *set = objset();
    return set && library && omgr_have_library(set, library) ? 1 : 0;
}

// The list is built with the shared temporary context and lasts until idrlib_get_tmpmtxid is next
// called.
char **Idrlib_get_modules(void) {
    OSET *set = objset();
    return set ? omgr_get_modules(set, idrlib_get_tmpmtxid()) : nullptr;
}

char **Idrlib_get_libraries(void) {
    OSET *set = objset();
    return set ? omgr_get_libraries(set, idrlib_get_tmpmtxid()) : nullptr;
}

void Idrlib_set_verbose(int flag) {
    g_verbose = flag;
}

// Only raises a flag and returns; nothing is stopped at this point.
void Idrlib_trace_abort(void) {
    ccalls_abort_requested = 1;
}

namespace {

// The public function's symbol, with the module's FSYM and STRS segments
// locked (the caller unlocks both); nil after the verbose reasons.
FSYM *find_function(OSET *set, int32_t objid, const char *function, bool verbose) {
    // FSYM is locked before STRS and unlocked after it. Every nil return has already undone its
    // own locks, so the caller must unlock only when it got a symbol.
    OSEG *fs = omgr_lockseg(set, objid, OSID_FSYM);
    if (fs == nullptr) {
        if (verbose) fputs("lockseg returned nil fsymseg\n", stderr);
        return nullptr;
    }
    OSEG *ss = omgr_lockseg(set, objid, OSID_STRS);
    if (ss == nullptr) {
        if (verbose) fputs("lockseg returned nil strsseg\n", stderr);
        omgr_unlockseg(set, objid, OSID_FSYM);
        return nullptr;
    }
    FSYM *f = fsym_lookup(fs, ss, function, 0);
    // A function that is not found gives no verbose line; only failed segment locks do.
    if (f == nullptr) {
        omgr_unlockseg(set, objid, OSID_STRS);
        omgr_unlockseg(set, objid, OSID_FSYM);
    }
    return f;
}

// Pairs with a successful find_function and must run exactly once for it, after the last use of
// the symbol.
void unlock_function(OSET *set, int32_t objid) {
    omgr_unlockseg(set, objid, OSID_STRS);
    omgr_unlockseg(set, objid, OSID_FSYM);
}

// Type name of a TSPC entry's template cell; "void" without one.
std::string tspec_name(OSET *set, int32_t objid, int32_t tspec) {
    // Each link from type entry to template cell may be absent, and each gap gives "void": a
    // negative index, a missing item, or an entry without a template.
    if (tspec < 0) return "void";
    const TSPC *t = (const TSPC *)omgr_getitem(set, objid, tspec);
    if (t == nullptr || t->dvalinx < 0) return "void";
    const DVAL *d = (const DVAL *)omgr_getitem(set, objid, t->dvalinx);
    if (d == nullptr) return "void";
    return dutl_typename(d);
}

}  // namespace

int Idrlib_have_function(const char *module, const char *function) {
    OSET *set = objset();
    if (set == nullptr || module == nullptr || function == nullptr) return 0;
    int32_t objid = omgr_getobjid(set, module);
    if (objid == OBJID_BAD) {
        if (g_verbose) fputs("getobjid returned OBJID_BAD\n", stderr);
        return 0;
    }
    FSYM *f = find_function(set, objid, function, g_verbose != 0);
    if (f == nullptr) return 0;
    unlock_function(set, objid);
    return 1;
}

// Builds the result type followed by the parameter types in parentheses: result R with parameters
// A and B gives "R(A,B)", and no parameters gives "R()". The shared text is cleared first, so even
// a failed call ends the previous result.
const char *Idrlib_function_form(const char *module, const char *function) {
    g_form.clear();
    OSET *set = objset();
    if (set == nullptr || module == nullptr || function == nullptr) return "";
    int32_t objid = omgr_getobjid(set, module);
    if (objid == OBJID_BAD) return "";
    FSYM *f = find_function(set, objid, function, false);
    if (f == nullptr) return "";
    std::string form = tspec_name(set, objid, f->tspec) + "(";
    // A negative index means there is no parameter list, which leaves the parentheses empty.
    if (f->flst >= 0) {
        bool first = true;
        // The list is a run of consecutive items, each holding the index of a parameter's DSYM,
        // closed by -1. A missing item also ends the walk, keeping the types gathered so far.
        for (oseginx i = f->flst;; i = oseg_addinx(i, 1)) {
            const int32_t *e = (const int32_t *)omgr_getitem(set, objid, i);
            if (e == nullptr || *e == -1) break;
            const DSYM *d = (const DSYM *)omgr_getitem(set, objid, *e);
            if (d == nullptr) break;
            if (!first) form += ",";
            form += tspec_name(set, objid, d->tspec);
            first = false;
        }
    }
    form += ")";
    // The locks are held until here because f and the parameter list are read throughout the loop.
    unlock_function(set, objid);
    g_form = form;
    return g_form.c_str();
}

// Signal and child-exit callbacks of scripts; an empty module removes the
// registration. A refused registration leaves its message on the stack.
void Idrlib_signal_notify(int script_sig, const char *module, const char *function) {
    // Scripts use their own signal numbers. A negative mapping means the number is unknown, and
    // the message shows the number the script gave.
    int sig = Unix_map_signal(script_sig);
    if (sig < 0) {
        EMI(2, EMI_CB_SIGNAL, std::to_string(script_sig).c_str());
        return;
    }
    callback_signal_notify(sig, module, function);
}

void Idrlib_process_notify(int pid, const char *module, const char *function) {
    callback_process_notify(pid, module, function);
}

// Signed messages through the crypter children; "" on failure. Each result
// lives in its own buffer until the next call.
const int kSignedMax = 4096;

// Creating and reading use separate buffers, so the message returned here can be passed straight
// to Idrlib_read_signed_message.
const char *Idrlib_create_signed_message(const char *key, const char *msg) {
    static char buf[kSignedMax];
    if (!crypter_create_signed_message(key, msg, buf, sizeof buf)) buf[0] = '\0';
    return buf;
}

const char *Idrlib_read_signed_message(const char *key, const char *signed_msg, int number) {
    static char buf[kSignedMax];
    // The sign is tested before the cast, since -1 would become the largest unsigned long. The
    // short circuit then skips the crypter call.
    if (number < 0 || !crypter_read_signed_message(key, signed_msg, buf, sizeof buf, (unsigned long)number))
        buf[0] = '\0';
    return buf;
}

// Seconds since 1970 of a date text; -1 for a text the date parser cannot read.
int Idrlib_string2time(const char *text) {
    return dtparse_parse(text ? text : "");
}

// The date parser's test driver over the words given (as a command line).
const char *Idrlib_dtptest(char **words) {
    // The program name takes argv[0], as in a real command line. The words are borrowed, not
    // copied.
    std::vector<char *> argv = {(char *)"dtptest"};
    for (char **w = words; w && *w; w++) argv.push_back(*w);
    argv.push_back(nullptr);
    // The closing nil is not counted: two words make a vector of four entries and an argument
    // count of 3.
    return dtparse_test((int)argv.size() - 1, argv.data());
}

// Whether the path lies on a local (fixed) disk.
int Idrlib_is_local_file(const char *path) {
    return Win_IsFixedDrive(path ? path : "");
}

// Where a row's last two names differ, scripts reach the _entry wrapper: for the two list
// functions to avoid nil, for the two add functions to get the ownership check. Binding the plain
// add functions here would drop that check. The extern is needed because a const object at
// namespace scope is otherwise local to its file.
extern const CCALL_ROW CCG_idrlib[] = {
    CCG_ROW("idrlib", Idrlib_get_libraries, Idrlib_get_libraries_entry),
    CCG_ROW("idrlib", Idrlib_get_modules, Idrlib_get_modules_entry),
    CCG_ROW("idrlib", Idrlib_have_library, Idrlib_have_library),
    CCG_ROW("idrlib", Idrlib_have_module, Idrlib_have_module),
    CCG_ROW("idrlib", Idrlib_have_function, Idrlib_have_function),
    CCG_ROW("idrlib", Idrlib_function_form, Idrlib_function_form),
    CCG_ROW("idrlib", Idrlib_add_slib, Idrlib_add_slib_entry),
    CCG_ROW("idrlib", Idrlib_add_idslib, Idrlib_add_idslib_entry),
    CCG_ROW("idrlib", Idrlib_start_dump, Idrlib_start_dump),
    CCG_ROW("idrlib", Idrlib_stop_dump, Idrlib_stop_dump),
    CCG_ROW("idrlib", Idrlib_dump_is_set, Idrlib_dump_is_set),
    CCG_ROW("idrlib", Idrlib_start_trace, Idrlib_start_trace),
    CCG_ROW("idrlib", Idrlib_stop_trace, Idrlib_stop_trace),
    CCG_ROW("idrlib", Idrlib_trace_is_set, Idrlib_trace_is_set),
    CCG_ROW("idrlib", Idrlib_start_ftrace, Idrlib_start_ftrace),
    CCG_ROW("idrlib", Idrlib_stop_ftrace, Idrlib_stop_ftrace),
    CCG_ROW("idrlib", Idrlib_ftrace_is_set, Idrlib_ftrace_is_set),
    CCG_ROW("idrlib", Idrlib_traced_funcs, Idrlib_traced_funcs),
    CCG_ROW("idrlib", Idrlib_set_trace_length, Idrlib_set_trace_length),
    CCG_ROW("idrlib", Idrlib_get_trace_length, Idrlib_get_trace_length),
    CCG_ROW("idrlib", Idrlib_start_profile, Idrlib_start_profile),
    CCG_ROW("idrlib", Idrlib_stop_profile, Idrlib_stop_profile),
    CCG_ROW("idrlib", Idrlib_clear_profile, Idrlib_clear_profile),
    CCG_ROW("idrlib", Idrlib_dump_profile, Idrlib_dump_profile),
    CCG_ROW("idrlib", Idrlib_mtx_dump, Idrlib_mtx_dump),
    CCG_ROW("idrlib", Idrlib_trace_abort, Idrlib_trace_abort),
    CCG_ROW("idrlib", Idrlib_set_verbose, Idrlib_set_verbose),
    CCG_ROW("idrlib", Idrlib_signal_notify, Idrlib_signal_notify),
    CCG_ROW("idrlib", Idrlib_process_notify, Idrlib_process_notify),
    CCG_ROW("idrlib", Idrlib_comp_rules, Idrlib_comp_rules),
    CCG_ROW("idrlib", Idrlib_del_rules, Idrlib_del_rules),
    CCG_ROW("idrlib", Idrlib_start_scan, Idrlib_start_scan),
    CCG_ROW("idrlib", Idrlib_end_scan, Idrlib_end_scan),
    CCG_ROW("idrlib", Idrlib_next_token, Idrlib_next_token),
    CCG_ROW("idrlib", Idrlib_token_text, Idrlib_token_text),
    CCG_ROW("idrlib", Idrlib_exec_system_hide, Idrlib_exec_system_hide),
    CCG_ROW("idrlib", Idrlib_create_signed_message, Idrlib_create_signed_message),
    CCG_ROW("idrlib", Idrlib_read_signed_message, Idrlib_read_signed_message),
    CCG_ROW("idrlib", Idrlib_string2time, Idrlib_string2time),
    CCG_ROW("idrlib", Idrlib_dtptest, Idrlib_dtptest),
    CCG_ROW("idrlib", Idrlib_is_local_file, Idrlib_is_local_file),
    CCG_END,
};
