// Call tracing, the function-trace table, the statement profiler and the
// tracking of absolute pointer cells.
#include "trace.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ccalls.h"
#include "dary.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "htbl.h"
#include "idrintr.h"
#include "inst.h"
#include "omgr.h"
#include "osym.h"
#include "tabl.h"

namespace {

int g_trace_all = 0;
HTBLID g_ftrace = HTBLID_BAD;
MTXID g_ftrace_parent = MTXID_BAD;
int g_depth = 0;
int g_trace_length = 3;
volatile sig_atomic_t g_usr1_pending = 0;

FILE *(*g_log_stream)(FILE *) = nullptr;
time_t (*g_clock)(void) = nullptr;
char g_stamp[64];

// Profiler data: counters per source file, entry 0 holding the capacity.
MTXID g_prof_mtx = MTXID_BAD;
HTBLID g_prof_table = HTBLID_BAD;
std::vector<std::string> g_prof_files;  // table order of first use
std::atomic<int> g_sampler_gen{0};

struct TRACKED {
    XSTK *xstk;
    int32_t pos;
};
std::vector<TRACKED> g_tracked;

struct QUIET {
    const char *module;
    const char *function;
};
const QUIET quiet_table[] = {
    {"zemutil", "quiet_readline"}, {"ciutil", "quiet_readline"}, {"ciutil", "quiet_read_password"},
    {"zemutil", "quiet_read_password"}, {"Net_Awrap", ""}, {"tokens", ""}, {nullptr, nullptr},
};

struct RECEIVER {
    int bt;
    const char *name;
};
const RECEIVER receivers[] = {{BT_CV, "compver"}, {BT_BSITE, "bindsite"}, {BT_ARRAY, "array"}, {BT_TABLE, "table"},
                              {0, nullptr}};

const char *receiver_name(int bt) {
    for (const RECEIVER *r = receivers; r->name; r++)
        if (r->bt == bt) return r->name;
    return nullptr;
}
int receiver_bt(const char *name) {
    for (const RECEIVER *r = receivers; r->name; r++)
        if (strcmp(r->name, name) == 0) return r->bt;
    return 0;
}

void update_any() { exec_trace_any = g_trace_all || g_usr1_pending || exec_ftrace_any(); }

// SIGUSR1 only records; the toggle runs on the main thread at the next call.
void usr1_catcher(int) {
    g_usr1_pending = 1;
    exec_trace_any = 1;
}

void poll_signal() {
    if (g_usr1_pending) {
        g_usr1_pending = 0;
        exec_toggle_trace(SIGUSR1);
    }
}

bool ensure_table() {
    if (g_ftrace != HTBLID_BAD) return true;
    g_ftrace = htbl_create(g_ftrace_parent);
    return g_ftrace != HTBLID_BAD;
}

// A module of the set has a function of that name (private ones included).
bool module_has_function(OSET *set, int32_t objid, const char *fname) {
    OSEG *fs = omgr_lockseg(set, objid, OSID_FSYM);
    if (fs == nullptr) return false;
    OSEG *ss = omgr_lockseg(set, objid, OSID_STRS);
    bool found = false;
    if (ss != nullptr) {
        found = fsym_lookup(fs, ss, fname, 1) != nullptr;
        omgr_unlockseg(set, objid, OSID_STRS);
    }
    omgr_unlockseg(set, objid, OSID_FSYM);
    return found;
}

bool receiver_has_method(int bt, const char *method) {
    for (const TINST_METH *m = tinst_meths; m->name; m++)
        if (m->receiver == bt && strcmp(m->name, method) == 0) return true;
    return false;
}

bool name_ok(const char *name) {
    OSET *set = exec_get_objset();
    std::string n(name, strnlen(name, 255));
    size_t colon = n.find(':');
    if (colon != std::string::npos) {
        std::string first = n.substr(0, colon);
        std::string second = n.substr(colon + 1);
        size_t c2 = second.find(':');
        if (c2 != std::string::npos) second.resize(c2);
        if (set != nullptr) {
            int32_t objid = omgr_getobjid(set, first.c_str());
            if (objid != OBJID_BAD && module_has_function(set, objid, second.c_str())) return true;
        }
        int bt = receiver_bt(first.c_str());
        return bt != 0 && receiver_has_method(bt, second.c_str());
    }
    if (receiver_bt(n.c_str()) != 0) return true;
    if (set == nullptr) return false;
    if (omgr_have_module(set, n.c_str())) return true;
    for (int k = 0; k < set->nextent; k++) {
        if (set->ents[k] == nullptr) continue;
        if (module_has_function(set, k, n.c_str())) return true;
    }
    return false;
}

time_t now() { return g_clock ? g_clock() : time(nullptr); }

void header(FILE *f) {
    fputs(exec_timestamp(f == stderr), f);
    for (int i = 0; i < g_depth; i++) fputc(' ', f);
}

// A cell followed once when it is a pointer; nil when it leads nowhere.
const DVAL *follow(XCON *xcon, const DVAL *cell) {
    if (dval_is_generic(cell) || dval_gbt_of(cell) != BT_POINTER) return cell;
    if (xcon == nullptr) return nullptr;
    const DVAL *t = exec_deref(xcon, const_cast<DVAL *>(cell));
    if (t == nullptr || (!dval_is_generic(t) && dval_gbt_of(t) == BT_POINTER)) return nullptr;
    return t;
}

void print_followed(FILE *f, XCON *xcon, const DVAL *cell) {
    const DVAL *t = follow(xcon, cell);
    if (t == nullptr)
        fputs("?", f);
    else
        exec_print_dval(f, t);
}

// The argc cells at the top of the stack, the first deepest.
void print_args(FILE *f, XCON *xcon, const char *function, int argc, const char *sep_last) {
    XSTK *xs = xcon ? xcon->xstk : nullptr;
    if (xs == nullptr || argc <= 0) return;
    if (argc > xstk_size(xs)) argc = xstk_size(xs);
    bool mask = ccalls_trace_mask_args(function) != 0;
    for (int i = 0; i < argc; i++) {
        if (i > 0) fputs(", ", f);
        if (mask)
            fputs("***", f);
        else
            print_followed(f, xcon, xstk_peek(xs, argc - 1 - i));
    }
    if (sep_last) fputs(sep_last, f);
}

void print_elements(FILE *f, DVAL *arr, const DVAL *vals) {
    int n = dary_size(arr);
    int shown = 0;
    for (int i = 0; i < n; i++) {
        if (shown > 0 && shown >= g_trace_length) {
            fputs(", ...", f);
            return;
        }
        if (shown > 0) fputs(", ", f);
        exec_print_dval(f, dary_elmt(arr, i, 0));
        if (vals != nullptr) {
            fputs(" -> ", f);
            exec_print_dval(f, dary_elmt(const_cast<DVAL *>(vals), i, 0));
        }
        shown++;
    }
}

void oom_4310() {
    EMI(2, EMI_XO_NO_SWAP);
    emi_flush(0);
}

void sampler(int ms, int gen) {
    while (g_sampler_gen.load() == gen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (g_sampler_gen.load() != gen) break;
        __atomic_fetch_add(&exec_prof.ticks, 1, __ATOMIC_RELAXED);
    }
}

int *counters_of(const char *file) { return (int *)htbl_get(g_prof_table, file); }

DVAL *tracked_cell(const TRACKED &t) {
    if (t.xstk == nullptr || xstk_size(t.xstk) == 0) return nullptr;
    if (t.pos == XSTKPTR_BAD) return xstk_top(t.xstk);
    int inx = (int)(t.pos & 0xFFFF);
    if (inx >= xstk_size(t.xstk)) return nullptr;
    return xstk_cell(t.xstk, t.pos, 0);
}

bool is_abs_pointer(const DVAL *c) {
    return !dval_is_generic(c) && dval_gbt_of(c) == BT_POINTER && dval_is_absp(c);
}

}  // namespace

// ---- initialisation ----

int exec_trace_init(MTXID mtx) {
    g_ftrace_parent = mtx;
    if (g_ftrace == HTBLID_BAD) g_ftrace = htbl_create(mtx);
    if (g_ftrace == HTBLID_BAD) return 0;
    g_trace_length = 3;
    // -t: trace every call.
    if (idr_startup_trace) g_trace_all = 1;
    const char *env = getenv("ZEM_TRACE");
    if (env != nullptr) {
        if (env[0] == '\0' || strcasecmp(env, "all") == 0) {
            g_trace_all = 1;
        } else {
            std::string words(env, strnlen(env, 255));
            size_t p = 0;
            while (p < words.size()) {
                while (p < words.size() && (words[p] == ' ' || words[p] == '\t')) p++;
                size_t e = p;
                while (e < words.size() && words[e] != ' ' && words[e] != '\t') e++;
                if (e > p && !exec_start_ftrace(words.substr(p, e - p).c_str())) emi_flush(0);
                p = e;
            }
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = usr1_catcher;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    dutl_set_ptr_hooks(exec_relocate_ptrs, exec_invalidate_ptrs);
    update_any();
    return 1;
}

void exec_trace_reset(void) {
    g_trace_all = 0;
    if (g_ftrace != HTBLID_BAD) htbl_clear(g_ftrace);
    g_depth = 0;
    g_trace_length = 3;
    g_usr1_pending = 0;
    exec_stop_profile();
    exec_clear_profile();
    g_tracked.clear();
    update_any();
}

// ---- switches ----

void exec_start_trace(void) {
    g_trace_all = 1;
    update_any();
}

void exec_stop_trace(void) {
    g_trace_all = 0;
    if (g_ftrace != HTBLID_BAD && htbl_count(g_ftrace) > 0) htbl_clear(g_ftrace);
    update_any();
}

int exec_trace_is_set(void) { return g_trace_all; }

void exec_toggle_trace(int) {
    if (g_trace_all)
        exec_stop_trace();
    else
        exec_start_trace();
}

int exec_start_ftrace(const char *name) {
    if (name == nullptr || !name_ok(name)) {
        EMI(2, EMI_XO_TRACE_UNKNOWN_NAME, name ? name : "");
        return 0;
    }
    if (!ensure_table() || !htbl_set(g_ftrace, name, 1)) return 0;
    update_any();
    return 1;
}

int exec_stop_ftrace(const char *name) {
    if (g_ftrace != HTBLID_BAD && name != nullptr && htbl_get(g_ftrace, name) != 0) htbl_delete(g_ftrace, name);
    update_any();
    return 1;
}

int exec_ftrace_is_set(const char *name) {
    return g_ftrace != HTBLID_BAD && name != nullptr && htbl_get(g_ftrace, name) != 0;
}

int exec_ftrace_any(void) { return g_ftrace != HTBLID_BAD && htbl_count(g_ftrace) > 0; }

char **exec_traced_funcs(MTXID mtx) {
    int n = g_ftrace != HTBLID_BAD ? htbl_count(g_ftrace) : 0;
    char **out = (char **)mtx_alloc(mtx, (unsigned)((n + 1) * sizeof(char *)));
    if (out == nullptr) {
        EMI(2, EMI_XO_NO_SWAP);
        return nullptr;
    }
    int k = 0;
    if (n > 0) {
        HTBL_TV *tv = htbl_trav_start(g_ftrace);
        const char *key;
        HTBL_VALUE v;
        while (tv != nullptr && htbl_trav_next(tv, &key, &v)) {
            if (k < n) {
                out[k] = (char *)mtx_copy(mtx, key, (unsigned)strlen(key) + 1);
                if (out[k] == nullptr) {
                    htbl_trav_end(tv);
                    EMI(2, EMI_XO_NO_SWAP);
                    return nullptr;
                }
                k++;
            }
        }
    }
    out[k] = nullptr;
    return out;
}

int exec_ftrace_match(const char *module, const char *function) {
    if (g_ftrace == HTBLID_BAD) return 0;
    if (function && htbl_get(g_ftrace, function)) return 1;
    if (module && htbl_get(g_ftrace, module)) return 1;
    if (module && function && strlen(module) + strlen(function) < 256) {
        std::string both = std::string(module) + ":" + function;
        if (htbl_get(g_ftrace, both.c_str())) return 1;
    }
    return 0;
}

int exec_trace_allowed(const char *module, const char *function) {
    for (const QUIET *q = quiet_table; q->module; q++) {
        if (module == nullptr || strcmp(q->module, module) != 0) continue;
        if (q->function[0] == '\0' || (function && strcmp(q->function, function) == 0)) return 0;
    }
    return 1;
}

int exec_trace_wanted(const char *module, const char *function) {
    poll_signal();
    int want = g_trace_all || (exec_ftrace_any() && exec_ftrace_match(module, function));
    update_any();
    return want && exec_trace_allowed(module, function);
}

int exec_get_trace_length(void) { return g_trace_length; }
void exec_set_trace_length(int length) { g_trace_length = length; }
void exec_start_dump(void) {}
void exec_stop_dump(void) {}
int exec_dump_is_set(void) { return 0; }
const char *exec_get_trace_option(void) { return ""; }
int exec_get_trace_level(void) { return 0; }

// ---- the trace stream ----

void exec_set_log_stream_hook(EXEC_LOG_STREAM hook) {
    g_log_stream = hook;
}

FILE *exec_trace_file(void) {
    FILE *f = g_log_stream ? g_log_stream(stderr) : stderr;
    return f ? f : stderr;
}

void exec_set_trace_clock(time_t (*clock)(void)) { g_clock = clock; }

const char *exec_timestamp(int local) {
    time_t t = now();
    struct tm tmv;
    if (local)
        localtime_r(&t, &tmv);
    else
        gmtime_r(&t, &tmv);
    size_t n = strftime(g_stamp, sizeof g_stamp, local ? "%m/%d/%Y %H:%M:%S " : "%m/%d/%Y %H:%M:%S GMT ", &tmv);
    if (n == 0) g_stamp[0] = '\0';
    return g_stamp;
}

// ---- value trace form ----

void exec_print_dval(FILE *f, const DVAL *cell) {
    int bt = dval_bt_of(cell);
    bool set = dval_is_init(cell);
    switch (bt) {
    case BT_INTEGER:
        set ? fprintf(f, "int(%d)", dval_int_of(cell)) : fputs("int(?)", f);
        break;
    case BT_BOOLEAN:
        set ? fprintf(f, "bool(%s)", dval_int_of(cell) ? "TRUE" : "FALSE") : fputs("bool(?)", f);
        break;
    case BT_ENUM:
        set ? fprintf(f, "enum(%d)", dval_int_of(cell)) : fputs("enum(?)", f);
        break;
    case BT_BSITE:
        set ? fprintf(f, "bsite(%d)", dval_int_of(cell)) : fputs("bsite(?)", f);
        break;
    case BT_CV:
        set ? fprintf(f, "cv(%d)", dval_int_of(cell)) : fputs("cv(?)", f);
        break;
    case BT_TIME:
        set ? fprintf(f, "time(%d)", dval_int_of(cell)) : fputs("time(?)", f);
        break;
    case BT_FLOAT:
        set ? fprintf(f, "float(%f)", (double)dval_float_of(cell)) : fputs("float(?)", f);
        break;
    case BT_STRING:
        if (set && cell->ptrval != nullptr)
            fprintf(f, "string(%.256s)", dstr_text((const dstr *)cell->ptrval));
        else
            fputs("string(?)", f);
        break;
    case BT_ARRAY:
        fputs("array[", f);
        if (set && cell->ptrval != nullptr) print_elements(f, const_cast<DVAL *>(cell), nullptr);
        fputs("]", f);
        break;
    case BT_TABLE:
        fputs("table[", f);
        if (set && cell->ptrval != nullptr && tabl_count(cell) > 0) {
            MTXID tmp = MTX_OPEN();
            if (tmp == MTXID_BAD) {
                oom_4310();
            } else {
                DVAL keys, vals;
                memset(&keys, 0, sizeof keys);
                memset(&vals, 0, sizeof vals);
                DVAL *c = const_cast<DVAL *>(cell);
                if (tabl_keys_values(1, tmp, c, &keys) && tabl_keys_values(0, tmp, c, &vals))
                    print_elements(f, &keys, &vals);
                else
                    oom_4310();
                mtx_close(tmp);
            }
        }
        fputs("]", f);
        break;
    case BT_GENERIC: {
        fputs("generic(", f);
        DVAL held = *cell;
        held.tword &= ~DVAL_GENERIC_BIT;
        if (dval_gbt_of(&held) != BT_GENERIC) exec_print_dval(f, &held);
        fputs(")", f);
        break;
    }
    case BT_COMP:
        fputs("composite", f);
        break;
    case BT_VOID:
        fputs("void", f);
        break;
    case BT_BINARY:
        fputs("binary", f);
        break;
    default:
        break;
    }
}

// ---- script calls ----

void exec_trace_call(XCON *callee, const char *module, const char *function, int argc) {
    FILE *f = exec_trace_file();
    g_depth++;
    header(f);
    fprintf(f, "calling %s:%s(", module ? module : "", function ? function : "");
    print_args(f, callee, function, argc, nullptr);
    fputs(")\n", f);
    fflush(f);
}

void exec_trace_return(XCON *callee, const char *module, const char *function, int argc) {
    FILE *f = exec_trace_file();
    header(f);
    fprintf(f, "return from %s:%s(", module ? module : "", function ? function : "");
    print_args(f, callee, function, argc, nullptr);
    fputs(")", f);
}

void exec_trace_end(XCON *callee, int has_result) {
    FILE *f = exec_trace_file();
    if (has_result && callee && callee->xstk && xstk_size(callee->xstk) > 0) {
        fputs(": ", f);
        print_followed(f, callee, xstk_top(callee->xstk));
    }
    fputs("\n", f);
    fflush(f);
    if (g_depth > 0) g_depth--;
}

void exec_trace_abandon(void) {
    FILE *f = exec_trace_file();
    fflush(f);
    if (g_depth > 0) g_depth--;
}

int exec_func_names(OSET *set, int32_t objid, int32_t instinx, const char **module, const char **function) {
    const char *m = omgr_modname(set, objid);
    if (m == nullptr) return 0;
    OSEG *fs = omgr_lockseg(set, objid, OSID_FSYM);
    if (fs == nullptr) return 0;
    OSEG *ss = omgr_lockseg(set, objid, OSID_STRS);
    const char *fn = nullptr;
    if (ss != nullptr) {
        int elem = instinx & 0xFFFF;
        FSYM *f = fsym_by_inst(fs, oseg_makeinx(OSID_INST, elem));
        if (f == nullptr) f = fsym_by_inst(fs, elem);
        if (f != nullptr) fn = strs_text(ss, f->name);
        omgr_unlockseg(set, objid, OSID_STRS);
    }
    omgr_unlockseg(set, objid, OSID_FSYM);
    if (fn == nullptr) return 0;
    *module = m;
    *function = fn;
    return 1;
}

// ---- built-in methods ----

int exec_method_info(int receiver, int methid, const char **type, const char **method, int *argc) {
    *type = "";
    *method = "";
    *argc = 0;
    for (const TINST_METH *m = tinst_meths; m->name; m++) {
        if (m->receiver != receiver || m->methid != methid) continue;
        const char *t = receiver_name(receiver);
        *type = t ? t : "";
        *method = m->name;
        int n = 0;
        while (n < 9 && m->args[n].name != nullptr) n++;
        *argc = n;
        return 1;
    }
    return 0;
}

void exec_trace_method_call(XCON *xcon, const char *, const char *method, const DVAL *receiver, int argc) {
    FILE *f = exec_trace_file();
    g_depth++;
    header(f);
    fputs("calling ", f);
    if (receiver) print_followed(f, xcon, receiver);
    fprintf(f, ":%s(", method ? method : "");
    print_args(f, xcon, method, argc, nullptr);
    fputs(")\n", f);
    fflush(f);
}

void exec_trace_method_return(XCON *xcon, const char *, const char *method, const DVAL *receiver, int argc) {
    FILE *f = exec_trace_file();
    header(f);
    fputs("return from ", f);
    if (receiver) print_followed(f, xcon, receiver);
    fprintf(f, ":%s(", method ? method : "");
    print_args(f, xcon, method, argc, nullptr);
    fputs(")", f);
}

void exec_trace_method_end(XCON *xcon, int has_result) { exec_trace_end(xcon, has_result); }

// ---- remote calls ----

void exec_trace_remote_call(XCON *xcon, const char *module, const char *function, int argc) {
    FILE *f = exec_trace_file();
    g_depth++;
    header(f);
    fprintf(f, "calling remote %s:%s(", module ? module : "", function ? function : "");
    print_args(f, xcon, function, argc, nullptr);
    fputs(")\n", f);
    fflush(f);
}

void exec_trace_remote_return(const char *function, const DVAL *result) {
    FILE *f = exec_trace_file();
    header(f);
    fprintf(f, "return from %s", function ? function : "");
    if (result) {
        fputs(": ", f);
        exec_print_dval(f, result);
    }
    fputs("\n", f);
    fflush(f);
    if (g_depth > 0) g_depth--;
}

// ---- profiler ----

void exec_start_profile(int n) {
    exec_prof.on = 1;
    exec_prof.sampling = 0;
    exec_prof.perinst = 0;
    int gen = ++g_sampler_gen;
    if (n < 0) {
        exec_prof.sampling = 1;
        int ms = n == INT32_MIN ? INT32_MAX : -n;
        try {
            std::thread(sampler, ms, gen).detach();
        } catch (...) {
            exec_prof.sampling = 0;
        }
    } else if (n > 0) {
        exec_prof.perinst = 1;
    }
}

void exec_stop_profile(void) {
    exec_prof.on = 0;
    ++g_sampler_gen;
}

void exec_clear_profile(void) {
    if (g_prof_mtx != MTXID_BAD) mtx_close(g_prof_mtx);
    g_prof_mtx = MTXID_BAD;
    g_prof_table = HTBLID_BAD;
    g_prof_files.clear();
    exec_prof.lastline = -1;
    exec_prof.lastinst = -1;
}

void exec_profile_hit(XCON *xcon) {
    if (xcon == nullptr || xcon->code == nullptr || xcon->pc == nullptr) return;
    int inx = (int)(xcon->pc - (INST *)xcon->code->elmts);
    OSEG *srefs = omgr_lockseg(xcon->objset, xcon->objid, OSID_SREF);
    if (srefs == nullptr) return;
    OSEG *strs = omgr_lockseg(xcon->objset, xcon->objid, OSID_STRS);
    SREF *s = strs ? sref_find(srefs, inx) : nullptr;
    const char *file = s ? strs_text(strs, s->file) : nullptr;
    int line = s ? s->line : -1;
    std::string fname = file ? file : "";
    if (strs) omgr_unlockseg(xcon->objset, xcon->objid, OSID_STRS);
    omgr_unlockseg(xcon->objset, xcon->objid, OSID_SREF);
    if (s == nullptr || line < 0) {
        exec_prof.lastinst = inx;
        return;
    }
    if (g_prof_mtx == MTXID_BAD) {
        g_prof_mtx = MTX_OPEN();
        if (g_prof_mtx != MTXID_BAD) g_prof_table = htbl_create(g_prof_mtx);
        if (g_prof_mtx == MTXID_BAD || g_prof_table == HTBLID_BAD) {
            if (g_prof_mtx != MTXID_BAD) mtx_close(g_prof_mtx);
            g_prof_mtx = MTXID_BAD;
            g_prof_table = HTBLID_BAD;
            oom_4310();
            return;
        }
    }
    bool count = exec_prof.sampling || exec_prof.perinst || line != exec_prof.lastline || inx < exec_prof.lastinst;
    if (count) {
        int *c = counters_of(fname.c_str());
        if (c == nullptr) {
            c = (int *)mtx_alloc(g_prof_mtx, 100 * sizeof(int));
            if (c == nullptr) {
                oom_4310();
                exec_prof.lastinst = inx;
                return;
            }
            memset(c, 0, 100 * sizeof(int));
            c[0] = 100;
            if (!htbl_set(g_prof_table, fname.c_str(), (HTBL_VALUE)c)) {
                oom_4310();
                exec_prof.lastinst = inx;
                return;
            }
            g_prof_files.push_back(fname);
        }
        if (c[0] - 2 < line) {
            int cap = c[0];
            while (cap - 2 < line) cap += 100;
            int *g = (int *)mtx_realloc(g_prof_mtx, c, (unsigned)((size_t)cap * sizeof(int)));
            if (g == nullptr) {
                oom_4310();
                exec_prof.lastinst = inx;
                return;
            }
            memset(g + g[0], 0, (size_t)(cap - g[0]) * sizeof(int));
            g[0] = cap;
            c = g;
            htbl_set(g_prof_table, fname.c_str(), (HTBL_VALUE)c);
        }
        c[line]++;
        exec_prof.lastline = line;
    }
    exec_prof.lastinst = inx;
}

void exec_dump_profile(int, FILE *stream) {
    if (stream == nullptr) return;
    if (g_prof_table == HTBLID_BAD) {
        fflush(stream);
        return;
    }
    long long total = 0;
    int max = 0;
    for (const std::string &fn : g_prof_files) {
        int *c = counters_of(fn.c_str());
        if (c == nullptr) continue;
        for (int i = 1; i < c[0]; i++) {
            total += c[i];
            if (c[i] > max) max = c[i];
        }
    }
    for (const std::string &fn : g_prof_files) {
        int *c = counters_of(fn.c_str());
        if (c == nullptr) continue;
        fprintf(stream, "Source file: %s\n", fn.c_str());
        for (int i = 1; i < c[0]; i++) {
            if (c[i] <= 0) continue;
            fprintf(stream, " %4d: ", i);
            long long bar = max > 0 ? (long long)c[i] * 80 / max : 0;
            for (long long k = 0; k < bar; k++) fputc('*', stream);
            fprintf(stream, " (%d: %3.2f)\n", c[i], (double)c[i] * 100.0 / (double)total + 0.005);
        }
    }
    fflush(stream);
}

// ---- pointer tracking ----

int exec_ptr_tracking(void) { return 1; }

int exec_track_ptr(XSTK *xstk, int32_t position) {
    try {
        g_tracked.push_back({xstk, position});
    } catch (...) {
        EMI(2, EMI_XO_NO_SWAP);
        return 0;
    }
    return 1;
}

int exec_tracked_count(void) { return (int)g_tracked.size(); }

int exec_untrack_ptr(DVAL *cell) {
    if (g_tracked.empty()) return 1;
    if (tracked_cell(g_tracked.back()) == cell) g_tracked.pop_back();
    return 1;
}

void exec_purge_ptrs(XSTK *xstk, int32_t from) {
    size_t k = 0;
    for (size_t i = 0; i < g_tracked.size(); i++) {
        const TRACKED &t = g_tracked[i];
        bool drop = t.xstk == xstk && (from == 0 || t.pos == XSTKPTR_BAD || (t.pos & 0xFFFF) >= (from & 0xFFFF));
        if (!drop) g_tracked[k++] = t;
    }
    g_tracked.resize(k);
}

void exec_relocate_ptrs(void *old_start, void *old_end, void *new_start) {
    if (old_start == new_start) return;
    XCON *cur = exec_current_xcon();
    XSTK *cs = cur ? cur->xstk : nullptr;
    if (cs != nullptr) xstk_relocate(cs, old_start, old_end, new_start);
    uintptr_t lo = (uintptr_t)old_start, hi = (uintptr_t)old_end, nw = (uintptr_t)new_start;
    for (const TRACKED &t : g_tracked) {
        if (t.xstk == cs) continue;
        DVAL *c = tracked_cell(t);
        if (c == nullptr || !is_abs_pointer(c)) continue;
        uintptr_t v = (uintptr_t)c->ptrval;
        if (v >= lo && v <= hi) c->ptrval = (void *)(nw + (v - lo));
    }
}

void exec_invalidate_ptrs(void *start, void *end) {
    uintptr_t lo = (uintptr_t)start, hi = (uintptr_t)end;
    for (const TRACKED &t : g_tracked) {
        DVAL *c = tracked_cell(t);
        if (c == nullptr || !is_abs_pointer(c)) continue;
        uintptr_t v = (uintptr_t)c->ptrval;
        if (v >= lo && v <= hi) {
            c->ptrval = nullptr;
            fputs("exec: invalidating pointer due to global data modification\n", stdout);
        }
    }
}
