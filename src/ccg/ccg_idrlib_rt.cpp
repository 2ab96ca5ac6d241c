// The idrlib rows over the script runtime: module reflection, object
// libraries added at run time, the interpreter's switches, the abort request,
// signal and child callbacks, and the module's shared result buffer.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ccg.h"
#include "ccg_idrlib_rt.h"
#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "oimg.h"
#include "omgr.h"
#include "osym.h"
#include "plat/Path.h"
#include "rfcsrv.h"
#include "trace.h"

namespace {

// Answers script and engine calls about the running interpreter, mostly by passing them on to the
// exec, omgr and callback layers. The object set is fetched afresh on each call, and the lookups
// and adds answer 0, nil or "" when there is none. Three pieces of state are shared: the verbose
// flag, one temporary memory context and one text buffer. Asking for the context again clears it,
// and making another text overwrites the last, so callers must use or copy a result before the
// next call.
int g_verbose = 0;
MTXID g_tmpmtx = MTXID_BAD;
char g_result[IDRLIB_RESULT_SIZE];

// Longest library path, absolute (the loader's 516-byte buffer).
const size_t kLibPathMax = 515;

OSET *objset() {
    return exec_get_objset();
}

// Libraries added by scripts must be regular files owned by this account or
// root and not writable by group or others.
bool safe_library(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return true;  // the loader reports a missing file itself
    // stat follows symbolic links, so these tests judge the link's target. A file of mode 0644
    // passes if its owner fits; 0664 is refused for its group write bit.
    if (!S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        EMI(2, EMI_CCALL_LIBRARY_UNSAFE, path.c_str());
        return false;
    }
    return true;
}

// Both a null path and a failed conversion come back as "", which add_library turns into a 0
// result.
std::string absolute(const char *path) {
    if (path == nullptr) return "";
    if (Path_IsAbsolute(path)) return path;
    const char *a = Path_MakeAbsolute(path);
    return a ? a : "";
}

// Shared by the script and engine adds. Only script calls go through safe_library; entry serves
// just to name the caller in the length message. Returns 1 when omgr_addlib accepts the library,
// else 0.
int add_library(const char *entry, const char *path, bool script) {
    OSET *set = objset();
    std::string p = absolute(path);
    if (set == nullptr || p.empty()) return 0;
    // The length is measured after the path is made absolute, so a short relative path can still
    // fail in a deep directory. 515 characters pass, 516 do not.
    if (p.size() > kLibPathMax) {
        EMI(2, EMI_CCALL_ARG_TOO_LONG, entry, std::to_string(kLibPathMax).c_str());
        errno = ENAMETOOLONG;
        return 0;
    }
    if (script && !safe_library(p)) return 0;
    return omgr_addlib(set, p.c_str()) ? 1 : 0;
}

// Lets callers walk the list without a nil test. The array is static, so the pointer stays valid
// after the return.
char **or_empty(char **list) {
    static char *none[] = {nullptr};
    return list ? list : none;
}

}  // namespace

const char *idrlib_result(const char *entry, const std::string &text) {
    // The terminating zero needs a byte too: with a buffer of 4112, a text of 4111 characters fits
    // and one of 4112 is refused.
    if (text.size() >= sizeof g_result) {
        EMI(2, EMI_CCALL_RESULT_TOO_LONG, entry, std::to_string(sizeof g_result - 1).c_str());
        g_result[0] = '\0';
        return g_result;
    }
    memcpy(g_result, text.c_str(), text.size() + 1);
    return g_result;
}

int idrlib_add_slib_script(const char *path) {
    return add_library("Idrlib_add_slib", path, true);
}
int idrlib_add_idslib_script(const char *path) {
    return add_library("Idrlib_add_idslib", path, true);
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
char **Idrlib_traced_funcs(void) {
    // The list is requested in the shared temporary context, so treat it as gone once
    // idrlib_get_tmpmtxid is called again.
    char **r = exec_traced_funcs(idrlib_get_tmpmtxid());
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
void Idrlib_dump_profile(int unused, int stream) {
    FILE *f = idrio_handle_stream(stream);
    // A stream number that yields no FILE makes the call do nothing.
    if (f != nullptr) exec_dump_profile(unused, f);
}
int Idrlib_mtx_dump(int mtx, const char *text) {
    return mtx_dump(mtx, text);
}

char **idrlib_get_modules_list(void) {
    // Unlike Idrlib_get_modules, which gives nil when there is no object set, this form gives an
    // empty list.
    return or_empty(Idrlib_get_modules());
}
char **idrlib_get_libraries_list(void) {
    return or_empty(Idrlib_get_libraries());
}

// The first call opens the context; each later one empties it and returns the same id. Never call
// it while still holding something allocated there by an earlier caller.
MTXID idrlib_get_tmpmtxid(void) {
    if (g_tmpmtx == MTXID_BAD) {
        g_tmpmtx = MTX_OPEN();
        if (g_tmpmtx == MTXID_BAD) {
            fputs("idrlib_get_tmpmtxid: mtx_open() failed.\n", stderr);
            mtx_assert_fail("mtx_open() failed", __FILE__, __LINE__);
        }
    } else {
        mtx_clear(g_tmpmtx);
    }
    return g_tmpmtx;
}

int Idrlib_add_idslib(const char *path) {
    return add_library("Idrlib_add_idslib", path, false);
}
int Idrlib_add_slib(const char *path) {
    return add_library("Idrlib_add_slib", path, false);
}

int Idrlib_have_module(const char *module) {
    OSET *set = objset();
    return set && module && omgr_have_module(set, module) ? 1 : 0;
}

int Idrlib_have_library(const char *library) {
    OSET *set = objset();
    return set && library && omgr_have_library(set, library) ? 1 : 0;
}

char **Idrlib_get_modules(void) {
    OSET *set = objset();
    return set ? omgr_get_modules(set, idrlib_get_tmpmtxid()) : nullptr;
}

char **Idrlib_get_libraries(void) {
    OSET *set = objset();
    return set ? omgr_get_libraries(set, idrlib_get_tmpmtxid()) : nullptr;
}

void Idrlib_set_verbose(int flag) {
    // Any nonzero value turns on the lookup messages, and the value itself is handed to
    // oimg_set_debug as its level.
    g_verbose = flag;
}

void Idrlib_trace_abort(void) {
    // Only raises the flag; the call itself stops nothing and returns at once.
    ccalls_abort_requested = 1;
}

namespace {

// The public function's symbol, with the module's FSYM and STRS segments
// locked (the caller unlocks both); nil after the verbose reasons.
FSYM *find_function(OSET *set, int32_t objid, const char *function, bool verbose) {
    // Either both segments are locked on return or neither is: each failure path releases what was
    // already taken. Callers therefore unlock only after a non-nil result.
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
    if (f == nullptr) {
        omgr_unlockseg(set, objid, OSID_STRS);
        omgr_unlockseg(set, objid, OSID_FSYM);
    }
    return f;
}

// Call once per successful find_function, after the last read through the returned symbol.
void unlock_function(OSET *set, int32_t objid) {
    omgr_unlockseg(set, objid, OSID_STRS);
    omgr_unlockseg(set, objid, OSID_FSYM);
}

// Type name of a TSPC entry's template cell; "void" without one.
std::string tspec_name(OSET *set, int32_t objid, int32_t tspec) {
    if (tspec < 0) return "void";
    // Two hops: the TSPC item holds the index of a DVAL, and that cell supplies the name. A
    // negative index at either hop means no type.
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
    // The loader's diagnostics follow the verbose flag for the lookup.
    if (g_verbose) oimg_set_debug(g_verbose);
    FSYM *f = find_function(set, objid, function, g_verbose != 0);
    if (f != nullptr) unlock_function(set, objid);
    // Reached whether or not the function was found, so the loader's diagnostics do not stay on
    // after the lookup.
    if (g_verbose) oimg_set_debug(0);
    // The segments are unlocked by now, so f is only compared with nil, not followed.
    return f != nullptr ? 1 : 0;
}

// Builds return type, then parameter types in brackets, separated by commas without spaces. With
// tspec and flst both -1 the result is "void()". An unknown module or function gives "".
const char *Idrlib_function_form(const char *module, const char *function) {
    OSET *set = objset();
    if (set == nullptr || module == nullptr || function == nullptr) return "";
    int32_t objid = omgr_getobjid(set, module);
    if (objid == OBJID_BAD) return "";
    FSYM *f = find_function(set, objid, function, false);
    if (f == nullptr) return "";
    std::string form = tspec_name(set, objid, f->tspec) + "(";
    if (f->flst >= 0) {
        bool first = true;
        // Each list cell holds the item index of a parameter's DSYM, and -1 ends the list. A cell
        // or symbol that cannot be fetched also ends it, leaving the types gathered so far.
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
    // The symbol's fields are read for the last time above; form is a separate copy and outlives
    // the unlock.
    unlock_function(set, objid);
    return idrlib_result("Idrlib_function_form", form);
}

// Signal and child-exit callbacks of scripts; an empty module removes the
// registration. A refused registration leaves its message on the stack.
void Idrlib_signal_notify(int script_sig, const char *module, const char *function) {
    int sig = Unix_map_signal(script_sig);
    // A number with no mapping is reported as the script gave it, and nothing is registered.
    if (sig < 0) {
        EMI(2, EMI_CB_SIGNAL, std::to_string(script_sig).c_str());
        return;
    }
    callback_signal_notify(sig, module, function);
}

void Idrlib_process_notify(int pid, const char *module, const char *function) {
    callback_process_notify(pid, module, function);
}
