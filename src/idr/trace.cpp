// Call tracing, the function-trace table and the trace stream; the
// profiler and the pointer tracking have files of their own.
#include "trace.h"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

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
#include "trace_int.h"

namespace {

// Decides which calls are traced and writes them, with their arguments and results, to the trace
// stream. Tracing is on for everything or for names in a hash table, and exec_trace_any sums up
// these switches and must be refreshed when one changes. For a call, exec_trace_wanted decides, a
// call function prints the opening line and deepens the indent, and a return function starts a
// line that an end function completes. Remote returns do both at once. The state is global to the
// process, and the signal handler does no more than set flags.
int g_trace_all = 0;
HTBLID g_ftrace = HTBLID_BAD;
MTXID g_ftrace_parent = MTXID_BAD;
int g_depth = 0;
int g_trace_length = 3;
// Written by the signal handler, hence the type: a handler may store to it at any moment.
volatile sig_atomic_t g_usr1_pending = 0;

FILE *(*g_log_stream)(FILE *) = nullptr;
time_t (*g_clock)(void) = nullptr;
// One shared buffer, so each call of exec_timestamp overwrites the text returned by the one
// before.
char g_stamp[64];

struct QUIET {
    const char *module;
    const char *function;
};
// An empty function name silences the whole module. The nil module ends the list.
const QUIET quiet_table[] = {
    {"zemutil", "quiet_readline"},
    {"ciutil", "quiet_readline"},
    {"ciutil", "quiet_read_password"},
    {"zemutil", "quiet_read_password"},
    {"Net_Awrap", ""},
    {"tokens", ""},
    {nullptr, nullptr},
};

struct RECEIVER {
    int bt;
    const char *name;
};
const RECEIVER receivers[] = {
    {BT_CV, "compver"}, {BT_BSITE, "bindsite"}, {BT_ARRAY, "array"}, {BT_TABLE, "table"}, {0, nullptr}};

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

// Has to follow each change to a switch, as exec_trace_any is a stored summary and does not update
// itself.
void update_any() {
    exec_trace_any = g_trace_all || g_usr1_pending || exec_ftrace_any();
}

// SIGUSR1 only records; the toggle runs on the main thread at the next call.
void usr1_catcher(int) {
    g_usr1_pending = 1;
    // Raised here directly, since working it out would mean reading the hash table inside a signal
    // handler.
    exec_trace_any = 1;
}

void poll_signal() {
    if (g_usr1_pending) {
        // Cleared before the toggle, so that a signal arriving during it is kept for the next
        // poll.
        g_usr1_pending = 0;
        exec_toggle_trace(SIGUSR1);
    }
}

bool ensure_table() {
    // Names can be added before exec_trace_init has run. The table is then made under whatever
    // parent is set, and init keeps it.
    if (g_ftrace != HTBLID_BAD) return true;
    g_ftrace = htbl_create(g_ftrace_parent);
    return g_ftrace != HTBLID_BAD;
}

// A module of the set has a function of that name (private ones included).
bool module_has_function(OSET *set, int32_t objid, const char *fname) {
    // The name strings are in a second segment, so both stay locked during the search and are
    // released in reverse order.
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
        // Anything after a second colon is ignored: "a:b:c" is checked as function b of module a.
        if (c2 != std::string::npos) second.resize(c2);
        if (set != nullptr) {
            int32_t objid = omgr_getobjid(set, first.c_str());
            // A miss here is not final, as the first part may name a built-in type, as in "table:"
            // and a method name.
            if (objid != OBJID_BAD && module_has_function(set, objid, second.c_str())) return true;
        }
        int bt = receiver_bt(first.c_str());
        return bt != 0 && receiver_has_method(bt, second.c_str());
    }
    // A bare name may be a built-in type, a module or a function of some module, tried from
    // cheapest to dearest. Without an object set the built-in types are still accepted.
    if (receiver_bt(n.c_str()) != 0) return true;
    if (set == nullptr) return false;
    if (omgr_have_module(set, n.c_str())) return true;
    for (int k = 0; k < set->nextent; k++) {
        if (set->ents[k] == nullptr) continue;
        if (module_has_function(set, k, n.c_str())) return true;
    }
    return false;
}

time_t now() {
    return g_clock ? g_clock() : time(nullptr);
}

void header(FILE *f) {
    // Lines to stderr carry local time, those to a stream supplied by the hook carry GMT.
    fputs(exec_timestamp(f == stderr), f);
    for (int i = 0; i < g_depth; i++) fputc(' ', f);
}

// A cell followed once when it is a pointer; nil when it leads nowhere.
const DVAL *follow(XCON *xcon, const DVAL *cell) {
    if (dval_is_generic(cell) || dval_gbt_of(cell) != BT_POINTER) return cell;
    if (xcon == nullptr) return nullptr;
    const DVAL *t = exec_deref(xcon, const_cast<DVAL *>(cell));
    // A pointer that leads to another pointer is not followed further and is shown as "?".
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
    // Keeps xstk_peek within the stack when fewer cells are there than argc says.
    if (argc > xstk_size(xs)) argc = xstk_size(xs);
    // Asked once per call: the function's name decides whether all its arguments are hidden, which
    // keeps their values out of the trace.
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
        // At least one element is shown, even with a length of zero or less. With length 3, five
        // elements give three and then ", ...", while three elements give no dots.
        if (shown > 0 && shown >= g_trace_length) {
            fputs(", ...", f);
            return;
        }
        if (shown > 0) fputs(", ", f);
        exec_print_dval(f, dary_elmt(arr, i, 0));
        if (vals != nullptr) {
            fputs(" -> ", f);
            // Keys and values share positions, so the same index picks the matching value.
            exec_print_dval(f, dary_elmt(const_cast<DVAL *>(vals), i, 0));
        }
        shown++;
    }
}

}  // namespace

void exec_trace_oom(void) {
    EMI(2, EMI_XO_NO_SWAP);
    // Flushed at once, since the callers carry on with the trace line and report nothing
    // themselves.
    emi_flush(0);
}

// ---- initialisation ----

int exec_trace_init(MTXID mtx) {
    // Set before the words of ZEM_TRACE are handled, because ensure_table uses it as parent.
    g_ftrace_parent = mtx;
    if (g_ftrace == HTBLID_BAD) g_ftrace = htbl_create(mtx);
    if (g_ftrace == HTBLID_BAD) return 0;
    g_trace_length = 3;
    // -t: trace every call.
    if (idr_startup_trace) g_trace_all = 1;
    const char *env = getenv("ZEM_TRACE");
    if (env != nullptr) {
        // An empty value counts as "all"; an unset variable changes nothing.
        if (env[0] == '\0' || strcasecmp(env, "all") == 0) {
            g_trace_all = 1;
        } else {
            // Just the first 255 characters are read, so a name that crosses this limit is cut.
            std::string words(env, strnlen(env, 255));
            size_t p = 0;
            while (p < words.size()) {
                while (p < words.size() && (words[p] == ' ' || words[p] == '\t')) p++;
                size_t e = p;
                while (e < words.size() && words[e] != ' ' && words[e] != '\t') e++;
                // An unknown name is reported and skipped, and the words after it are still taken.
                // With "foo  bar" the two blanks yield no empty name, as e > p fails there.
                if (e > p && !exec_start_ftrace(words.substr(p, e - p).c_str())) emi_flush(0);
                p = e;
            }
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = usr1_catcher;
    sigemptyset(&sa.sa_mask);
    // System calls interrupted by the signal are resumed where the system allows it, so toggling
    // the trace does not make a read fail.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    // From here on the table and array code can report cells that move or vanish to the pointer
    // tracking.
    dutl_set_ptr_hooks(exec_relocate_ptrs, exec_invalidate_ptrs);
    update_any();
    return 1;
}

void exec_trace_reset(void) {
    g_trace_all = 0;
    // Emptied, not destroyed, so g_ftrace stays usable. The clock and the stream hook are left in
    // place as well.
    if (g_ftrace != HTBLID_BAD) htbl_clear(g_ftrace);
    g_depth = 0;
    g_trace_length = 3;
    g_usr1_pending = 0;
    exec_stop_profile();
    exec_clear_profile();
    exec_clear_tracked_ptrs();
    update_any();
}

// ---- switches ----

void exec_start_trace(void) {
    g_trace_all = 1;
    update_any();
}

void exec_stop_trace(void) {
    g_trace_all = 0;
    // Stopping also forgets the named functions; otherwise exec_ftrace_any would keep the trace
    // going.
    if (g_ftrace != HTBLID_BAD && htbl_count(g_ftrace) > 0) htbl_clear(g_ftrace);
    update_any();
}

int exec_trace_is_set(void) {
    return g_trace_all;
}

// Looks at the trace-all switch alone. With just named functions traced, the first toggle widens
// the trace to all calls and the second ends both.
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
    // The value 1 only has to differ from 0, which htbl_get returns for an absent name. Adding a
    // name twice is harmless.
    if (!ensure_table() || !htbl_set(g_ftrace, name, 1)) return 0;
    update_any();
    return 1;
}

int exec_stop_ftrace(const char *name) {
    if (g_ftrace != HTBLID_BAD && name != nullptr && htbl_get(g_ftrace, name) != 0)
        htbl_delete(g_ftrace, name);
    update_any();
    // A name that was not traced is no error.
    return 1;
}

int exec_ftrace_is_set(const char *name) {
    return g_ftrace != HTBLID_BAD && name != nullptr && htbl_get(g_ftrace, name) != 0;
}

int exec_ftrace_any(void) {
    return g_ftrace != HTBLID_BAD && htbl_count(g_ftrace) > 0;
}

char **exec_traced_funcs(MTXID mtx) {
    int n = g_ftrace != HTBLID_BAD ? htbl_count(g_ftrace) : 0;
    // One more slot than there are names holds the closing nil, so with nothing traced the caller
    // gets an empty list and not nil.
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
                // The names are copied into mtx, so the list outlives a later change to the table.
                // After a failure the copies made so far stay there until mtx is closed.
                out[k] = (char *)mtx_copy(mtx, key, (unsigned)strlen(key) + 1);
                if (out[k] == nullptr) {
                    // The walk is left early here, so it has to be ended by hand.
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
    // A plain function name matches in each module that has such a function. A module name covers
    // all of its functions, and "module:function" narrows it to one.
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
        // The search goes on after a row that does not fit, since a module may have several.
        // Without a module name nothing is silenced.
        if (module == nullptr || strcmp(q->module, module) != 0) continue;
        if (q->function[0] == '\0' || (function && strcmp(q->function, function) == 0)) return 0;
    }
    return 1;
}

int exec_trace_wanted(const char *module, const char *function) {
    // Polled first, so a toggle that is waiting already applies to this call.
    poll_signal();
    int want = g_trace_all || (exec_ftrace_any() && exec_ftrace_match(module, function));
    // Also lowers exec_trace_any again when the handled signal has turned tracing off.
    update_any();
    // The quiet list has the last word, even over a function traced by name.
    return want && exec_trace_allowed(module, function);
}

int exec_get_trace_length(void) {
    return g_trace_length;
}
void exec_set_trace_length(int length) {
    g_trace_length = length;
}
void exec_start_dump(void) {}
void exec_stop_dump(void) {}
int exec_dump_is_set(void) {
    return 0;
}
const char *exec_get_trace_option(void) {
    return "";
}
int exec_get_trace_level(void) {
    return 0;
}

// ---- the trace stream ----

void exec_set_log_stream_hook(EXEC_LOG_STREAM hook) {
    g_log_stream = hook;
}

FILE *exec_trace_file(void) {
    FILE *f = g_log_stream ? g_log_stream(stderr) : stderr;
    // A hook that returns nil sends the trace to stderr. exec_log_message treats nil the other way
    // and drops the message.
    return f ? f : stderr;
}

void exec_set_trace_clock(time_t (*clock)(void)) {
    g_clock = clock;
}

void exec_log_message(FILE *deflt, const char *text) {
    FILE *f = g_log_stream ? g_log_stream(deflt) : deflt;
    if (f == nullptr) return;
    bool line_start = true;
    for (const char *p = text ? text : ""; *p; p++) {
        // The stamp waits for the first character of a line, so "a\nb\n" gets two and the final
        // newline leaves none dangling.
        if (line_start) fputs(exec_timestamp(f == deflt), f);
        fputc(*p, f);
        line_start = *p == '\n';
    }
    fflush(f);
}

const char *exec_timestamp(int local) {
    time_t t = now();
    struct tm tmv;
    if (local)
        localtime_r(&t, &tmv);
    else
        gmtime_r(&t, &tmv);
    size_t n =
        strftime(g_stamp, sizeof g_stamp, local ? "%m/%d/%Y %H:%M:%S " : "%m/%d/%Y %H:%M:%S GMT ", &tmv);
    // On 0 the contents of the buffer are undefined, so it is made an empty string.
    if (n == 0) g_stamp[0] = '\0';
    return g_stamp;
}

// ---- value trace form ----

void exec_print_dval(FILE *f, const DVAL *cell) {
    // This is the outer basetype, so a generic arrives at its own case below and not at that of
    // the value it holds.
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
            // Elements come back through exec_print_dval, so nested arrays are printed in full
            // form, each level with its own length limit.
            if (set && cell->ptrval != nullptr) print_elements(f, const_cast<DVAL *>(cell), nullptr);
            fputs("]", f);
            break;
        case BT_TABLE:
            fputs("table[", f);
            if (set && cell->ptrval != nullptr && tabl_count(cell) > 0) {
                // The keys and values are copied whole into a temporary context, even though few
                // are shown. Closing it frees both at once.
                MTXID tmp = MTX_OPEN();
                if (tmp == MTXID_BAD) {
                    exec_trace_oom();
                } else {
                    DVAL keys, vals;
                    memset(&keys, 0, sizeof keys);
                    memset(&vals, 0, sizeof vals);
                    DVAL *c = const_cast<DVAL *>(cell);
                    if (tabl_keys_values(1, tmp, c, &keys) && tabl_keys_values(0, tmp, c, &vals))
                        print_elements(f, &keys, &vals);
                    else
                        exec_trace_oom();
                    mtx_close(tmp);
                }
            }
            fputs("]", f);
            break;
        case BT_GENERIC: {
            fputs("generic(", f);
            DVAL held = *cell;
            held.tword &= ~DVAL_GENERIC_BIT;
            // With the bit cleared the cell shows what it holds. If that is still generic,
            // printing it again would never end, so the result is "generic()".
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
    // Raised before the header, so an outermost call is indented by one blank.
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
    // Reads the same top cells as at the call, so it has to run while the arguments are there. The
    // line is left open for exec_trace_end.
    print_args(f, callee, function, argc, nullptr);
    fputs(")", f);
}

void exec_trace_end(XCON *callee, int has_result) {
    FILE *f = exec_trace_file();
    // By now the result must be on top of the stack. An empty stack just closes the line.
    if (has_result && callee && callee->xstk && xstk_size(callee->xstk) > 0) {
        fputs(": ", f);
        print_followed(f, callee, xstk_top(callee->xstk));
    }
    fputs("\n", f);
    fflush(f);
    // Pairs with the increment at the call. The test keeps the depth from going negative when
    // exec_trace_reset ran in between.
    if (g_depth > 0) g_depth--;
}

void exec_trace_abandon(void) {
    FILE *f = exec_trace_file();
    fflush(f);
    // Takes back the indent of a call that ends without a result line; nothing is printed.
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
        // Keeps the low 16 bits: 0x30012 gives element 0x12. That element is looked up first as a
        // full index into the instruction segment and then bare.
        int elem = instinx & 0xFFFF;
        FSYM *f = fsym_by_inst(fs, oseg_makeinx(OSID_INST, elem));
        if (f == nullptr) f = fsym_by_inst(fs, elem);
        if (f != nullptr) fn = strs_text(ss, f->name);
        omgr_unlockseg(set, objid, OSID_STRS);
    }
    omgr_unlockseg(set, objid, OSID_FSYM);
    // On failure neither output is written, so the caller must test the result first.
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
    // The outputs start as empty strings and 0, so they can be printed even when no method
    // matches.
    for (const TINST_METH *m = tinst_meths; m->name; m++) {
        if (m->receiver != receiver || m->methid != methid) continue;
        const char *t = receiver_name(receiver);
        *type = t ? t : "";
        *method = m->name;
        // Counts the named arguments up to the first nil name, or to 9 when there is none.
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
    // The receiver is passed separately and does not count in argc. A pointer receiver is shown by
    // what it points to.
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
    // Left open like a script return; exec_trace_method_end adds the result and steps the indent
    // back.
    fputs(")", f);
}

void exec_trace_method_end(XCON *xcon, int has_result) {
    exec_trace_end(xcon, has_result);
}

// ---- remote calls ----

void exec_trace_remote_call(XCON *xcon, const char *module, const char *function, int argc) {
    FILE *f = exec_trace_file();
    // Undone by exec_trace_remote_return, so each remote call needs its return even when there is
    // no result.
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
    // The result is handed in directly, not read from a stack, so this one function writes the
    // whole line and lowers the depth itself.
    if (result) {
        fputs(": ", f);
        exec_print_dval(f, result);
    }
    fputs("\n", f);
    fflush(f);
    if (g_depth > 0) g_depth--;
}
