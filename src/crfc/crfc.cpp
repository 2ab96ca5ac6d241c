// The client call builder: turns plain arguments into a request body, makes
// the call and converts the reply into a plain value.
#include "crfc.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dary.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "rfcsrv.h"

namespace {
// Set at the end of crfc_init, so a second call returns at once and leaves the hook, port and
// handlers alone.
int g_initialised = 0;
// Memory of the latest call. crfc_call closes it at the start of the next call, so whatever a call
// returned by pointer lives only until then.
MTXID g_callmtx = MTXID_BAD;
// Time of the first failure in a run of memory shortage; the give-up limit counts from here.
time_t g_oom_first = 0;

// Answers a request with failure and an empty result. Both outputs are set, so the caller reads no
// stale pointer or length.
int refuse_requests(MTXID, char *, int, char **result, int *resultlen) {
    *result = nullptr;
    *resultlen = 0;
    return 0;
}
void no_hook(void) {}

void put_int(DVAL *c, int bt, int32_t v) {
    // The type code goes into the type bits and the init bit marks the value as set. An integer
    // owns no storage, hence the bad memory id in utlval.
    c->tword = ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c->utlval = MTXID_BAD;
    c->ival = v;
}
}  // namespace

// Returns 1 to have the allocation tried again and 0 to give up. It blocks for ten seconds before
// each retry.
int crfc_out_of_memory(void) {
    if (mtx_oom_first()) {
        g_oom_first = time(nullptr);
        fputs("Out of Memory, retrying...\n", stderr);
        sleep(10);
        return 1;
    }
    // Strictly more than 300 seconds: with a first failure at 1000, a call at 1300 still retries
    // and one at 1301 gives up.
    if (time(nullptr) - g_oom_first > 300) {
        fputs("Aborting...\n", stderr);
        return 0;
    }
    fputs("Retrying...\n", stderr);
    sleep(10);
    return 1;
}

int crfc_init(void) {
    if (g_initialised) return 1;
    // A program that installed a hook of its own (the engine's) keeps it.
    if (mtx_get_oom_hook() == nullptr) mtx_set_oom_hook(crfc_out_of_memory);
    // A program that already has an address of its own has its port set up, so neither the port
    // nor the handlers are touched.
    if (!*Rfc_self_addr()) {
        Rfc_init_port(0, 0, 20);
        // A program that serves requests (the engine calling the router
        // before it listens) keeps its own executor, loop hook and dispatch.
        if (!Rfc_get_request_handler()) {
            Rfc_set_request_handler(refuse_requests);
            Rfc_set_loop_hook(no_hook);
            rfc_set_dispatch(recv_msg);
        }
    }
    g_initialised = 1;
    return 1;
}

MTXID crfc_call_mtx(void) {
    return g_callmtx;
}

// After restype come, in this order: the element type (arrays only), the result pointer (unless
// BT_VOID), module, function, pairs of type code and value, BT_VOID, and the timeout. The compiler
// checks none of this, so each read below must match what callers pass.
int crfc_call(const char *addr, int restype, ...) {
    va_list ap;
    va_start(ap, restype);
    // Closing here rather than at the end lets the caller keep using the last result until it
    // makes another call.
    if (g_callmtx != MTXID_BAD) mtx_close(g_callmtx);
    g_callmtx = MTX_OPEN();
    MTXID m = g_callmtx;
    if (m == MTXID_BAD) {
        va_end(ap);
        return 0;
    }
    int elmttype = restype == BT_ARRAY ? va_arg(ap, int) : 0;
    void *resptr = restype != BT_VOID ? va_arg(ap, void *) : nullptr;
    const char *module = va_arg(ap, const char *);
    const char *function = va_arg(ap, const char *);
    const char *prefix = rfc_build_request(restype == BT_VOID ? 1 : 0, restype, module, function);
    dstr *body = prefix ? dstr_create(m, prefix, (int)strlen(prefix)) : nullptr;
    // A failure only clears ok; the loop goes on reading arguments so that the list stays in step
    // up to its BT_VOID.
    int ok = body != nullptr;
    for (;;) {
        int t = va_arg(ap, int);
        if (t == BT_VOID) break;
        DVAL c;
        c.tword = 0;
        c.utlval = MTXID_BAD;
        c.ival = 0;
        if (t == BT_INTEGER || t == BT_BOOLEAN || t == BT_TIME) {
            put_int(&c, t, va_arg(ap, int));
        } else if (t == BT_FLOAT) {
            // A float passed through the ellipsis arrives as a double. It is narrowed and its 32
            // bits are kept unchanged in ival, so 1.0 is stored as 0x3F800000.
            float f = (float)va_arg(ap, double);
            uint32_t w;
            memcpy(&w, &f, 4);
            put_int(&c, BT_FLOAT, 0);
            c.ival = (int64_t)w;
        } else if (t == BT_STRING) {
            const char *s = va_arg(ap, const char *);
            // A null string is sent as an empty one.
            dstr *d = dstr_create(m, s ? s : "", s ? (int)strlen(s) : 0);
            if (!d) ok = 0;
            c.tword = ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
            c.utlval = m;
            dval_set_ptrval(&c, d);
        } else if (t == BT_ARRAY) {
            (void)va_arg(ap, int);
            // The element type before it is read only to stay in step: array arguments are
            // converted as lists of strings whatever it says.
            char **texts = va_arg(ap, char **);
            if (!dutl_strs2array(m, texts, &c)) ok = 0;
        } else {
            // The size of an unknown argument can't be told, so the rest of the list can't be read
            // and the loop has to stop.
            fprintf(stderr, "crfc_call: bad type code %d\n", t);
            ok = 0;
            break;
        }
        if (ok && body) body = dutl_dval2asc(m, body, &c);
        if (!body) ok = 0;
    }
    // Read only when ok, because after a bad type code the next argument need not be the timeout.
    int timeout = ok ? va_arg(ap, int) : 0;
    va_end(ap);
    if (!ok) return 0;
    char *reply = nullptr;
    int rlen = 0;
    if (!rfc_call_by_name(m, addr, timeout, dstr_text(body), dstr_length(body), &reply, &rlen)) return 0;
    if (restype == BT_VOID) return 1;
    if (!reply || rlen <= 0) {
        EMI(2, EMI_DVAL_BAD_TEXT, "");
        return 0;
    }
    DVAL v;
    v.tword = 0;
    if (!dutl_asc2dval_n(m, reply, reply + rlen, &v)) return 0;
    // A generic holding the wanted type is that value.
    int bt = dval_bt_of(&v);
    // Clearing the generic bit lets the checks and conversions below treat the value as a plain
    // one.
    if (bt == BT_GENERIC && dval_gbt_of(&v) == restype) {
        v.tword &= ~DVAL_GENERIC_BIT;
        bt = restype;
    }
    // No conversion between types: an integer reply to a call that wants a string fails, as does a
    // value that was never set.
    if (bt != restype || !dval_is_init(&v)) return 0;
    switch (restype) {
        case BT_INTEGER:
        case BT_BOOLEAN:
        case BT_TIME:
            *(int *)resptr = dval_int_of(&v);
            return 1;
        case BT_FLOAT: {
            // The reverse of the argument side: the low 32 bits are the float. The caller's
            // variable must be a double, not a float.
            uint32_t w = (uint32_t)v.ival;
            float f;
            memcpy(&f, &w, 4);
            *(double *)resptr = f;
            return 1;
        }
        case BT_STRING: {
            const char *t = dstr_dval_text(&v);
            size_t n = t ? strlen(t) : 0;
            // The copy belongs to the call's memory, so the caller must not free it and must copy
            // what it needs beyond the next call.
            char *copy = (char *)mtx_alloc(m, n + 1);
            if (!copy) return 0;
            memcpy(copy, t ? t : "", n + 1);
            *(char **)resptr = copy;
            return 1;
        }
        case BT_ARRAY: {
            int count = 0;
            // Strings and floats have their own conversion; any other element type is delivered as
            // an array of int.
            if (elmttype == BT_STRING) {
                char **a = dutl_array2strs(m, &v, &count);
                if (!a) return 0;
                *(char ***)resptr = a;
            } else if (elmttype == BT_FLOAT) {
                float *a = dutl_array2floats(m, &v, &count);
                if (!a) return 0;
                *(float **)resptr = a;
            } else {
                int *a = dutl_array2ints(m, &v, &count);
                if (!a) return 0;
                *(int **)resptr = a;
            }
            return 1;
        }
        default:
            return 0;
    }
}

void crfc_wait(int timeout) {
    rfc_wait(RFC_ANY_EVENT, 0, timeout);
}
int crfc_connect(const char *addr, RFC_CONNFN cb, intptr_t data) {
    return Rfc_connect(addr, cb, data);
}
int crfc_connected(const char *addr) {
    return Rfc_connected(addr);
}
void crfc_disconnect(const char *addr) {
    free_conn(addr);
}
int crfc_free_all(void) {
    Rfc_free_all_conns();
    return 1;
}
const char *crfc_self_addr(void) {
    return Rfc_self_addr();
}
const char *crfc_host_name(void) {
    static char name[200];
    if (gethostname(name, sizeof name - 1) != 0) return nullptr;
    // A host name that was cut to fit may come back without a terminator, so one is put in the
    // last byte.
    name[sizeof name - 1] = '\0';
    return rfc_gethostbyname(name);
}
const char *crfc_host_ip(void) {
    // Static so that the returned pointer outlives the call; the next call overwrites the text. It
    // is empty when the host name can't be found.
    static std::string ip;
    const char *n = crfc_host_name();
    ip = n ? rfc_host_ip(n) : "";
    return ip.c_str();
}
int crfc_get_dump(void) {
    return Rfc_get_dump();
}
void crfc_set_dump(int on) {
    Rfc_set_dump(on);
}
