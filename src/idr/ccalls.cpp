// Dispatcher of calls to built-in functions: lookup in the module tables (cached
// in the call's LINK element), argument and result conversion, tracing.
#include "ccalls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bnry.h"
#include "ccalls_plain.h"
#include "dary.h"
#include "dint.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "omgr.h"
#include "exec.h"
#include "exec_ops.h"
#include "testhooks.h"
#include "trace.h"
#include "xstk.h"

// Set during a call to have it fail afterwards; call_general tests and clears it once the handler
// has returned.
int ccalls_abort_requested = 0;
// Mirrors the size of g_slibs; functions that change the list must update it.
int ccalls_nslibs = 0;

namespace {

// A nil-terminated list of tables, each ended by a row with a nil name.
const CCALL_ROW *const *g_master = nullptr;

// Functions not traced at all (prefix of the given length).
struct HIDDEN_ARGS {
    // Compared over length characters only, so "Net_Ccall" also covers longer names that begin
    // with it. The length must match the text.
    const char *prefix;
    size_t length;
};
const HIDDEN_ARGS hidden_args[] = {
    {"Net_Ccall", 9},
    {"Irfc_zemrc_write_password", 25},
    {"Irfc_zemrc_read_password", 24},
    // Further calls that carry a password among their arguments.
    {"Irfc_rfc_connect_esd_engine", 27},
    {"prod_Ccall_SaveChangeUserInfo", 29},
    {nullptr, 0},
};

// Calls traced without their result; an empty text matches any.
struct HIDDEN_RESULT {
    const char *module;
    const char *function;
};
const HIDDEN_RESULT hidden_results[] = {
    {"idrio", "Idrio_fgetpassword"},
    {"clib", "Clib_getpw"},
    {nullptr, nullptr},
};

// Owns the module and path strings of its records. Adding a record may move the others, so a
// pointer from ccalls_find_slib must not be kept across ccalls_add_slib.
std::vector<CCALLS_SLIB> g_slibs;

// The shared-library function of the running call (for the generic caller).
struct SLIB_CALL {
    // A handler's parameters have no place for the native function or the expected type, so
    // call_general leaves them here just before it calls ccalls_slib_call.
    const char *fname;
    void *fn;
    int mode;
};
SLIB_CALL g_slib_call = {nullptr, nullptr, 0};

// Holds the latest result of ccalls_convert_result. The next conversion overwrites it, so callers
// copy the cell out at once.
DVAL g_result_cell;

// Caches a resolved function in the link; the names are copied into the link
// segment's context, since the texts handed in belong to a segment that is
// only locked for this call.
int link_store(XCON *xcon, LINK *link, void *fn, const char *mname, const char *fname) {
    // Prefers the context of the link segment, so that the names live as long as the link; the
    // execution context is the fallback.
    MTXID mtx = omgr_segmtx(xcon->objset, xcon->objid, OSID_LINK);
    if (mtx == MTXID_BAD) mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;
    char *mc = (char *)mtx_copy(mtx, mname, (unsigned)strlen(mname) + 1);
    char *fc = (char *)mtx_copy(mtx, fname, (unsigned)strlen(fname) + 1);
    if (mc == nullptr || fc == nullptr) {
        // One copy may have succeeded; it is freed, and the link stays unlinked so that a later
        // call resolves it again.
        if (mc) mtx_free(mtx, mc);
        if (fc) mtx_free(mtx, fc);
        return 0;
    }
    link_set_linked(link, 1);
    link_set_cfunc(link, fn);
    link_set_mname(link, mc);
    link_set_fname(link, fc);
    return 1;
}

bool contains_nocase(const char *text, const char *word) {
    size_t n = strlen(word);
    for (const char *p = text; *p; p++)
        if (strncasecmp(p, word, n) == 0) return true;
    return false;
}

}  // namespace

void ccalls_set_master_table(const CCALL_ROW *const *tables) {
    g_master = tables;
}
const CCALL_ROW *const *ccalls_get_master_table(void) {
    return g_master;
}

// Searches the tables in order for the exact "module:function" text, and the first match wins. The
// scan is linear, but a link caches its result, so it is paid once for each link.
ccall_handler ccalls_lookup(const char *callname) {
    if (g_master == nullptr || callname == nullptr) return nullptr;
    for (const CCALL_ROW *const *t = g_master; *t != nullptr; t++)
        for (const CCALL_ROW *r = *t; r->name != nullptr; r++)
            if (strcmp(r->name, callname) == 0) return r->handler;
    return nullptr;
}

void ccalls_argc_error(const char *name) {
    EMI(1, EMI_CCALL_ARG_COUNT, name ? name : "");
}
void ccalls_argtype_error(const char *name) {
    EMI(1, EMI_CCALL_ARG_TYPE, name ? name : "");
}

// Sets a type code and one word for each argument. Scalars travel in the word itself; strings,
// binaries and cells are passed as pointers to the caller's data, so they are valid only as long
// as the argument cell. Native arrays are built in mtx, which the caller must close or free.
int ccalls_convert_arg(MTXID mtx, DVAL *cell, int *type, intptr_t *value) {
    int bt = dval_bt_of(cell);
    if (bt >= BT_INTEGER && bt <= BT_TIME) {
        *type = CCT_INT;
        *value = dval_int_of(cell);
        return 1;
    }
    switch (bt) {
        // The word carries the bit pattern of a single, not a converted number, so a handler must
        // reinterpret the low 32 bits.
        case BT_FLOAT:
            *type = CCT_FLOAT;
            *value = (intptr_t)(uint32_t)(uint64_t)cell->ival;
            return 1;
        case BT_STRING: {
            *type = CCT_STRING;
            char *t = dstr_dval_text(cell);
            *value = (intptr_t)(t ? t : "");
            return 1;
        }
        case BT_BINARY:
            *type = CCT_BINARY;
            *value = (intptr_t)cell->ptrval;
            return 1;
        case BT_ARRAY: {
            // The element type comes from the array's template, so an empty array is typed too.
            int ebt = dval_bt_of(dary_template(cell));
            void *arr = nullptr;
            if (ebt >= BT_INTEGER && ebt <= BT_TIME) {
                *type = CCT_INTARRAY;
                arr = dutl_array2ints(mtx, cell, nullptr);
            } else if (ebt == BT_FLOAT) {
                *type = CCT_FLOATARRAY;
                arr = dutl_array2floats(mtx, cell, nullptr);
            } else if (ebt == BT_STRING) {
                *type = CCT_STRARRAY;
                arr = dutl_array2strs(mtx, cell, nullptr);
            } else if (ebt == BT_BINARY) {
                *type = CCT_BINARRAY;
                arr = dutl_array2ptrs(mtx, cell, nullptr);
            } else {
                // Arrays of tables, generics, composites...: handed over as the cell.
                *type = CCT_DVAL;
                *value = (intptr_t)cell;
                return 1;
            }
            // Nil here means that the conversion failed, not that the array is empty.
            if (arr == nullptr) return 0;
            *value = (intptr_t)arr;
            return 1;
        }
        case BT_TABLE:
        case BT_GENERIC:
        case BT_COMP:
            *type = CCT_DVAL;
            *value = (intptr_t)cell;
            return 1;
        default:
            DVAL_ASSERT(bt != BT_VOID && bt != BT_POINTER);
            *type = CCT_DVAL;
            *value = (intptr_t)cell;
            return 1;
    }
}

// Builds an array cell from a nil-terminated list of pointers. If it fails midway the elements
// made so far remain in the cell, and the caller has to free it, as the binary array case in
// ccalls_convert_result does.
int ccalls_make_array(ccall_result *res, void *const *values, int basetype, int code, DVAL *cell) {
    // The element template: an unset cell of the basetype (copied by dary_init).
    DVAL templ;
    memset(&templ, 0, sizeof templ);
    dval_set(&templ, basetype, 0, MTXID_BAD, 0);
    memset(cell, 0, sizeof *cell);
    dval_set(cell, BT_ARRAY, ABSP, res->mtx, 0);
    cell->ptrval = &templ;
    if (!dary_init(cell, 0)) {
        // The pointer still refers to the local template, which ends with this function, so it
        // must not be left in the cell.
        cell->ptrval = nullptr;
        return 0;
    }
    MTXID emtx = dary_elmt_mtx(cell);
    for (int i = 0; values != nullptr && values[i] != nullptr; i++) {
        ccall_result er = {res->name, code, (intptr_t)values[i], emtx};
        DVAL *v = ccalls_convert_result(&er, basetype);
        if (v == nullptr) return 0;
        // The converted element sits in the static result cell, so it is copied out before
        // anything else can reuse that cell. Until it is stored in the array this copy is the sole
        // owner of the body, hence the dutl_free when no slot can be had.
        DVAL copy = *v;
        DVAL *e = dary_elmt(cell, i, 1);
        if (e == nullptr) {
            dutl_free(&copy);
            return 0;
        }
        *e = copy;
    }
    return 1;
}

// Checks the handler's type code against m, the type the instruction expects, and builds a cell in
// res->mtx. A break leads to the type message at the end; nil returned directly means that a
// building step failed or, for a missing result, that a message was already given.
DVAL *ccalls_convert_result(ccall_result *res, int m) {
    DVAL *c = &g_result_cell;
    memset(c, 0, sizeof *c);
    c->utlval = MTXID_BAD;
    const char *name = res->name ? res->name : "";
    bool arr = inst_ccall_is_array(m);
    // A plain BT_ARRAY names no element type; for integer arrays BT_INTEGER is then assumed.
    int ebt = arr ? inst_ccall_basetype(m) : (m == BT_ARRAY ? BT_INTEGER : 0);
    switch (res->type) {
        case CCT_NONE:
            if (m == BT_VOID) {
                dval_set(c, BT_VOID, INIT, MTXID_BAD, 0);
                return c;
            }
            EMI(1, EMI_CCALL_NO_RESULT, name);
            return nullptr;
        case CCT_INT:
            // The cell takes the type m, so one integer code serves every scalar type from
            // BT_INTEGER to BT_TIME.
            if (arr || m < BT_INTEGER || m > BT_TIME) break;
            dval_set(c, m, INIT, MTXID_BAD, (int32_t)res->value);
            return c;
        case CCT_FLOAT:
            if (m != BT_FLOAT) break;
            dval_set(c, BT_FLOAT, INIT, MTXID_BAD, 0);
            c->ival = (int64_t)(uint32_t)res->value;
            return c;
        case CCT_STRING: {
            if (m != BT_STRING) break;
            // A nil text is the empty string.
            const char *t = res->value ? (const char *)res->value : "";
            dstr *d = dstr_create(res->mtx, t, 0);
            if (d == nullptr) return nullptr;
            dint_set_body(c, BT_STRING, res->mtx, d);
            return c;
        }
        case CCT_BINARY: {
            // Unlike a nil string, a nil binary is refused as a wrong result type.
            if (m != BT_BINARY || res->value == 0) break;
            const bnry *src = (const bnry *)res->value;
            bnry *b = bnry_create(res->mtx, bnry_data(src), bnry_length(src));
            if (b == nullptr) return nullptr;
            dint_set_body(c, BT_BINARY, res->mtx, b);
            return c;
        }
        case CCT_INTARRAY:
            if (ebt < BT_INTEGER || ebt > BT_TIME || res->value == 0) break;
            if (!dutl_vals2array(res->mtx, (const int32_t *)res->value, ebt, c)) return nullptr;
            return c;
        case CCT_FLOATARRAY: {
            if (!(m == BT_ARRAY || (arr && ebt == BT_FLOAT)) || res->value == 0) break;
            // Singles up to the first 0.0, each converted as a float result.
            const float *f = (const float *)res->value;
            std::vector<int32_t> bits;
            // The singles 1.5, 2.0, 0.0, 3.0 give two elements. memcpy carries the bits over
            // unchanged, and a zero word closes the list for dutl_vals2array.
            for (int i = 0; f[i] != 0.0f; i++) {
                uint32_t w;
                memcpy(&w, &f[i], 4);
                bits.push_back((int32_t)w);
            }
            bits.push_back(0);
            if (!dutl_vals2array(res->mtx, bits.data(), BT_FLOAT, c)) return nullptr;
            return c;
        }
        case CCT_STRARRAY:
            if (!(m == BT_ARRAY || (arr && ebt == BT_STRING)) || res->value == 0) break;
            if (!dutl_strs2array(res->mtx, (const char *const *)res->value, c)) return nullptr;
            return c;
        case CCT_BINARRAY: {
            if (!(m == BT_ARRAY || (arr && ebt == BT_BINARY)) || res->value == 0) break;
            // Built in a cell of its own: the element conversions reuse the static cell.
            DVAL own;
            if (!ccalls_make_array(res, (void *const *)res->value, BT_BINARY, CCT_BINARY, &own)) {
                // A failure midway leaves a set, partly filled array, which is freed here.
                if (dval_is_init(&own)) dutl_free(&own);
                return nullptr;
            }
            *c = own;
            return c;
        }
        default:
            // Handlers are ours: a code outside the table is a programming error.
            DVAL_ASSERT(!"bad result type code");
    }
    EMI(1, EMI_CCALL_RESULT_TYPE, name);
    return nullptr;
}

// Returns 0 for the listed functions, and call_general then leaves the whole call out of the
// trace, not just its arguments.
int ccalls_trace_args_ok(const char *fname) {
    if (fname == nullptr) return 1;
    for (const HIDDEN_ARGS *h = hidden_args; h->prefix; h++)
        if (strncmp(fname, h->prefix, h->length) == 0) return 0;
    return 1;
}

// Both names must match for the result to be held back, so a function of the same name in another
// module is still shown.
int ccalls_trace_result_ok(const char *mname, const char *fname) {
    for (const HIDDEN_RESULT *h = hidden_results; h->module; h++) {
        bool mm = h->module[0] == '\0' || (mname && strcmp(h->module, mname) == 0);
        bool fm = h->function[0] == '\0' || (fname && strcmp(h->function, fname) == 0);
        if (mm && fm) return 0;
    }
    return 1;
}

// Goes by the name: "passwd" or "password" anywhere, in either case, masks the arguments.
// Functions in the hidden result list are exempt, so Idrio_fgetpassword shows its arguments though
// its name contains the word.
int ccalls_trace_mask_args(const char *fname) {
    if (fname == nullptr) return 0;
    // Functions whose secret is their result show their arguments.
    for (const HIDDEN_RESULT *h = hidden_results; h->module; h++)
        if (strcmp(h->function, fname) == 0) return 0;
    return contains_nocase(fname, "password") || contains_nocase(fname, "passwd");
}

// ---- shared libraries ----

int ccalls_add_slib(const char *path) {
    // The module name is the path cut at its first dot, then taken from after the last slash:
    // "/usr/lib/libfoo.so.1" gives "libfoo". A module already registered is refused with 0 and no
    // message.
    std::string copy = path ? path : "";
    size_t dot = copy.find('.');
    if (dot != std::string::npos) copy.resize(dot);
    size_t slash = copy.rfind('/');
    std::string module = slash == std::string::npos ? copy : copy.substr(slash + 1);
    if (ccalls_find_slib(module.c_str()) != nullptr) return 0;
    // Opened only to see that the file can be read; loading waits until ccalls_slib_lookup first
    // needs it.
    FILE *fp = fopen(path, "rb");
    if (fp == nullptr) {
        fprintf(stderr, "Can't find %s\n", path);
        return 0;
    }
    fclose(fp);
    CCALLS_SLIB rec = {strdup(module.c_str()), strdup(path), 0, nullptr};
    if (rec.module == nullptr || rec.path == nullptr) {
        free(rec.module);
        free(rec.path);
        return 0;
    }
    g_slibs.push_back(rec);
    ccalls_nslibs = (int)g_slibs.size();
    return 1;
}

CCALLS_SLIB *ccalls_find_slib(const char *module) {
    if (module == nullptr) return nullptr;
    for (CCALLS_SLIB &s : g_slibs)
        if (strcmp(s.module, module) == 0) return &s;
    return nullptr;
}

void ccalls_reset_slibs(void) {
    for (CCALLS_SLIB &s : g_slibs) {
        free(s.module);
        free(s.path);
    }
    g_slibs.clear();
    ccalls_nslibs = 0;
}

// No dynamic loading on this platform.
void *ccalls_dlload(const char *, int) {
    // errno is set because ccalls_slib_lookup prints it with perror.
    errno = ENOSYS;
    return nullptr;
}
void *ccalls_dlsym(void *, const char *) {
    errno = ENOSYS;
    return nullptr;
}

// Returns 0 silently for an unregistered module, which lets the caller try the built-in tables;
// later failures are printed to stderr. A failed load leaves loaded at 0, so the next lookup tries
// again.
int ccalls_slib_lookup(const char *module, const char *function, void **out) {
    CCALLS_SLIB *s = ccalls_find_slib(module);
    if (s == nullptr) return 0;
    if (!s->loaded) {
        s->handle = ccalls_dlload(s->path, 1);
        if (s->handle == nullptr) {
            fprintf(stderr, "Can't load %s\n", s->path);
            perror("dlload");
            return 0;
        }
        s->loaded = 1;
    }
    // Without a function name only the loading is done and out stays untouched. This serves calls
    // whose link already holds the function.
    if (function == nullptr) return 1;
    *out = ccalls_dlsym(s->handle, function);
    if (*out == nullptr) {
        fprintf(stderr, "Can't find %s in %s\n", function, s->module);
        perror("dlsym");
        return 0;
    }
    return 1;
}

int ccalls_slib_call(ccall_result *res, int argc, int *, intptr_t argvals[]) {
    typedef intptr_t (*NATIVE)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                               intptr_t, intptr_t);
    res->name = g_slib_call.fname;
    // The native function receives ten words whatever argc is, with zeros in the unused places.
    intptr_t a[CCALLS_MAX_ARGS] = {};
    for (int i = 0; i < argc && i < CCALLS_MAX_ARGS; i++) a[i] = argvals[i];
    NATIVE fn = (NATIVE)g_slib_call.fn;
    intptr_t r = fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    int m = g_slib_call.mode;
    // A native function reports no type, so the code is derived from the expected type: BT_STRING
    // gives CCT_STRING, an array of BT_FLOAT gives CCT_FLOATARRAY. For a void call the result
    // record stays as the caller prepared it.
    int code = CCT_NONE;
    int b = inst_ccall_basetype(m);
    if (inst_ccall_is_array(m)) {
        code = (b >= BT_INTEGER && b <= BT_TIME) ? CCT_INTARRAY
               : b == BT_FLOAT                   ? CCT_FLOATARRAY
               : b == BT_STRING                  ? CCT_STRARRAY
               : b == BT_BINARY                  ? CCT_BINARRAY
                                                 : -1;
    } else if (m == 0 || m == BT_VOID) {
        code = CCT_NONE;
    } else {
        code = (m >= BT_INTEGER && m <= BT_TIME) ? CCT_INT
               : m == BT_FLOAT                   ? CCT_FLOAT
               : m == BT_STRING                  ? CCT_STRING
               : m == BT_BINARY                  ? CCT_BINARY
                                                 : -1;
    }
    DVAL_ASSERT(code >= 0);
    if (code != CCT_NONE) ccalls_set_result(res, code, r);
    return 1;
}

// ---- the call ----

namespace {

// Every other call: lookup, tracing, the shared-library caller and the
// conversion of any argument (kept out of line, so that the plain calls do
// not pay for its frame).
[[gnu::noinline]] int call_general(XCON *xcon, LINK *link, const char *mname, const char *fname) {
    XSTK *xstk = xcon->xstk;
    INST *inst = xcon->pc;
    // The low byte of the instruction word is the expected result type, with arrays marked in it
    // as well.
    int mode = (int)(inst->word & 0xFF);
    int pcall = xo_opc(inst) == OPC_PCCALL;

    DVAL_ASSERT(mname != nullptr || link->linked);
    // A linked call may come without names; the link's own copies then stand in.
    if (mname == nullptr) mname = link->mname;

    void *sfn = nullptr;
    // Shared libraries come before the built-in tables, so a registered library hides a built-in
    // module of the same name, provided its function is found.
    int slib = g_slibs.empty() ? 0 : ccalls_slib_lookup(mname, fname, &sfn);
    if (slib) {
        if (!link->linked && !link_store(xcon, link, sfn, mname, fname)) return 0;
    } else if (!link->linked) {
        DVAL_ASSERT(fname != nullptr);
        // Module "clib" and function "Clib_getpw" are looked up as "clib:Clib_getpw".
        std::string callname = std::string(mname) + ":" + fname;
        ccall_handler h = ccalls_lookup(callname.c_str());
        if (h == nullptr) {
            EMI(1, EMI_CCALL_UNKNOWN_FUNC, callname.c_str());
            return 0;
        }
        if (!link_store(xcon, link, (void *)h, mname, fname)) return 0;
    }
    const char *lfname = link->fname;

    int argc = xo_count(inst);
    // Must precede the argument loop, which fills arrays of CCALLS_MAX_ARGS entries.
    if (argc > CCALLS_MAX_ARGS) {
        EMI(1, EMI_CCALL_TOO_MANY_ARGS);
        return 0;
    }
    if (xo_size(xstk) < argc) {
        EMI(1, EMI_CCALL_STACK_SHORT, lfname ? lfname : "");
        return 0;
    }
    MTXID mtx = exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;

    int traced = exec_trace_any && exec_trace_wanted(mname, lfname) && ccalls_trace_args_ok(lfname);
    if (traced) exec_trace_call(xcon, "C", lfname, argc);

    // Native arrays made for the arguments live in a context of this call.
    MTXID callmtx = MTXID_BAD;
    int argtypes[CCALLS_MAX_ARGS];
    intptr_t argvals[CCALLS_MAX_ARGS];
    int ok = 1;
    for (int i = 0; i < argc && ok; i++) {
        // The first argument lies deepest: with three arguments, i = 0 peeks at depth 2 and i = 2
        // at the top.
        DVAL *cell = xo_peek(xstk, argc - 1 - i);
        // Handlers receive values, not pointers. A pointer that cannot be followed, or that leads
        // to another pointer, ends the call.
        if (dval_gbt_of(cell) == BT_POINTER && !dval_is_generic(cell)) {
            cell = exec_deref(xcon, cell);
            if (cell == nullptr || (dval_gbt_of(cell) == BT_POINTER && !dval_is_generic(cell))) {
                EMI(2, EMI_XO_STALE_POINTER);
                ok = 0;
                break;
            }
        }
        if (!dval_is_init(cell)) {
            EMI(2, EMI_CCALL_ARG_UNSET);
            ok = 0;
            break;
        }
        // Opened at the first array argument and shared by the later ones, so calls without arrays
        // do not pay for a context.
        if (dval_bt_of(cell) == BT_ARRAY && callmtx == MTXID_BAD) {
            callmtx = MTX_OPEN();
            if (callmtx == MTXID_BAD) {
                ok = 0;
                break;
            }
        }
        if (!ccalls_convert_arg(callmtx != MTXID_BAD ? callmtx : mtx, cell, &argtypes[i], &argvals[i]))
            ok = 0;
    }

    ccall_result res = {nullptr, 0, 0, mtx};
    if (ok) {
        ccall_handler fn;
        // Saved and restored around the call, so that a native function that leads to another
        // library call finds its own record again.
        SLIB_CALL saved = g_slib_call;
        if (slib) {
            g_slib_call = {lfname, link->cfunc, mode};
            fn = ccalls_slib_call;
        } else {
            fn = (ccall_handler)link->cfunc;
        }
        ok = fn(&res, argc, argtypes, argvals);
        g_slib_call = saved;
        // The flag is cleared whatever the handler returned, so that it cannot fail a later call.
        // The abort message is added only when the handler itself succeeded.
        if (ccalls_abort_requested) {
            ccalls_abort_requested = 0;
            if (ok) EMI(0, EMI_CCALL_ABORT);
            ok = 0;
        }
    }

    int pushed = 0;
    DVAL copy;
    // Void calls and OPC_PCCALL push nothing, so their result is not even converted.
    if (ok && !(mode == BT_VOID || pcall)) {
        // Builds the same cell as the CCT_INT case of ccalls_convert_result, without the detour
        // through the static cell.
        if (res.type == CCT_INT && mode >= BT_INTEGER && mode <= BT_TIME) {
            // The common scalar result, built in place.
            copy.tword = ((uint32_t)mode << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
            copy.utlval = MTXID_BAD;
            copy.ival = (int32_t)res.value;
        } else {
            DVAL *r = ccalls_convert_result(&res, mode);
            if (r == nullptr)
                ok = 0;
            else
                copy = *r;
        }
        pushed = ok;
    }
    if (ok) {
        // The trace comes before the pop, while the arguments are still on the stack. If the call
        // failed, the arguments stay there unpopped.
        if (traced) exec_trace_return(xcon, "C", lfname, argc);
        exec_popn(xstk, argc);
        if (pushed && !xo_push1(xstk, &copy)) {
            // The result did not reach the stack, so nothing else owns its body.
            dutl_free(&copy);
            ok = pushed = 0;
        }
    }
    // Closed only now, because a result may point into the argument arrays and had to be converted
    // first.
    if (callmtx != MTXID_BAD) mtx_close(callmtx);
    if (traced) {
        if (ok)
            exec_trace_end(xcon, pushed && ccalls_trace_result_ok(mname, lfname));
        else
            exec_trace_abandon();
    }
    return ok;
}

}  // namespace

int ccalls_exec(XCON *xcon, LINK *link, const char *mname, const char *fname) {
    // A negative answer means that the plain path did not take the call; 0 and above is its final
    // result and must not be followed by a second attempt.
    int r = ccalls_exec_plain(xcon, link);
    return r >= 0 ? r : call_general(xcon, link, mname, fname);
}
