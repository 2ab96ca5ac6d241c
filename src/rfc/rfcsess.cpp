// Session identity (user, role, privileges), caller and master addresses,
// the handlers that the layer calls, the trace switch and the layer's settings.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "emi.h"
#include "interp.h"
#include "rfc_int.h"

// Keeps the state object shared across the layer, with the accessors through which other code
// reads and changes it. Names and addresses pass a length check before they are stored, and
// setting a role also looks up its privileges. rfc_exec_request works on the same state: it swaps
// in the request's caller, raises the execution depth around the handler and restores the active
// privilege afterwards. Text getters return pointers into the stored strings, so a result holds
// only until that field next changes.
RFC_STATE rfc_g;

void rfc_trace_out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (rfc_g.flush) fflush(stderr);
}

// Copies text into field when it fits max characters; else EMI_RFC_FIELD_TOO_LONG and no change.
static int set_limited(std::string &field, const char *text, size_t max, const char *what) {
    // Null counts as empty text, so it clears the field and succeeds.
    if (!text) text = "";
    size_t n = strlen(text);
    if (n > max) {
        char num[24];
        snprintf(num, sizeof num, "%zu", max);
        EMI(2, EMI_RFC_FIELD_TOO_LONG, what, num);
        return 0;
    }
    field.assign(text, n);
    return 1;
}

const char *Rfc_get_user(void) {
    return rfc_g.user.c_str();
}
void Rfc_set_user(const char *user) {
    set_limited(rfc_g.user, user, RFC_NAME_MAX, "user name");
}
const char *Rfc_get_role(void) {
    return rfc_g.role.c_str();
}

// Used when no lookup is installed; *privs is written only on success, and the context is closed
// whether or not the call worked.
static int default_privlookup(const char *role, int *privs) {
    int value = 0;
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return 0;
    int ok = interp_call(ctx, 1, &value, "security_manager", "get_privileges_by_role", 12, role, 17);
    mtx_close(ctx);
    if (ok) *privs = value;
    return ok;
}

void Rfc_set_role(const char *role) {
    int privs = 0;
    // A refused name must not leave the previous role in force, so the role is emptied and its
    // privileges drop to 0.
    if (!set_limited(rfc_g.role, role, RFC_NAME_MAX, "role name")) {
        rfc_g.role.clear();
    } else {
        RFC_PRIVLOOKUP fn = rfc_g.privlookup ? rfc_g.privlookup : default_privlookup;
        // A failed lookup may already have written a value; resetting it grants nothing.
        if (!fn(rfc_g.role.c_str(), &privs)) privs = 0;
    }
    rfc_g.role_privs = privs;
    rfc_g.active_priv = privs;
}

int Rfc_get_role_privileges(void) {
    return rfc_g.role_privs;
}
int Rfc_get_active_privilege(void) {
    return rfc_g.active_priv;
}
void Rfc_set_active_privilege(int priv) {
    rfc_g.active_priv = priv;
}
// Nested requests add to the depth, which covers the handler call only and has dropped again
// before the reply is sent.
int Rfc_in_request(void) {
    return rfc_g.exec_depth > 0;
}
const char *Rfc_self_addr(void) {
    return rfc_g.self.c_str();
}
const char *Rfc_master_addr(void) {
    return rfc_g.master.c_str();
}
void Rfc_set_master(const char *addr) {
    set_limited(rfc_g.master, addr, RFC_ADDR_MAX, "master address");
}
const char *Rfc_caller_addr(void) {
    return rfc_g.caller.c_str();
}
void Rfc_set_caller(const char *addr) {
    set_limited(rfc_g.caller, addr, RFC_ADDR_MAX, "caller address");
}

// With a null handler, rfc_exec_request treats each request as failed and answers with an empty
// reply if one is wanted.
int Rfc_set_request_handler(RFC_REQHANDLER handler) {
    rfc_g.handler = handler;
    return 1;
}
int Rfc_set_loop_hook(RFC_LOOPHOOK hook) {
    rfc_g.loop_hook = hook;
    return 1;
}
int Rfc_set_before_request(RFC_BEFOREFN fn) {
    rfc_g.before_request = fn;
    return 1;
}
int Rfc_set_eventfunc(RFC_EVENTFN fn) {
    rfc_g.eventfn = fn;
    return 1;
}
RFC_REQHANDLER Rfc_get_request_handler(void) {
    return rfc_g.handler;
}
RFC_LOOPHOOK Rfc_get_loop_hook(void) {
    return rfc_g.loop_hook;
}
RFC_EVENTFN Rfc_get_eventfunc(void) {
    return rfc_g.eventfn;
}
int Rfc_get_dump(void) {
    return rfc_g.dump;
}
void Rfc_set_dump(int on) {
    rfc_g.dump = on;
}
void Rfc_set_privilege_lookup(RFC_PRIVLOOKUP fn) {
    rfc_g.privlookup = fn;
}

int Rfc_set_max_frame(int length) {
    if (length < 1 || length > RFC_MAX_LENGTH) return 0;
    rfc_g.max_frame = length;
    return 1;
}
int Rfc_get_max_frame(void) {
    return rfc_g.max_frame;
}

int Rfc_set_listen_address(const char *ip) {
    if (!ip || !*ip) {
        rfc_g.listen_ip.clear();
        return 1;
    }
    in_addr a;
    // The parsed address serves only as a check; the text itself is stored, and a rejected one
    // leaves the old setting.
    if (!rfc_is_dotted(ip) || inet_pton(AF_INET, ip, &a) != 1) return 0;
    rfc_g.listen_ip = ip;
    return 1;
}
const char *Rfc_get_listen_address(void) {
    return rfc_g.listen_ip.c_str();
}

int Rfc_set_connect_timeout(int seconds) {
    if (seconds < 1) return 0;
    rfc_g.connect_timeout = seconds;
    return 1;
}
int Rfc_get_connect_timeout(void) {
    return rfc_g.connect_timeout;
}

void rfc_test_set_timing(int greeting_ms, int write_stall_s) {
    // Each value falls back separately: (0, 5) gives 10000 ms and 5 s.
    rfc_g.greeting_ms = greeting_ms > 0 ? greeting_ms : 10000;
    rfc_g.write_stall_s = write_stall_s > 0 ? write_stall_s : 30;
}
