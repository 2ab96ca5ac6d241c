// Glue of the rfc module: the RFC layer for scripts, with the callbacks into
// scripts for connection events and the idle timer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "acs.h"
#include "ccg.h"
#include "emi.h"
#include "esdclient.h"
#include "interp.h"
#include "rfc.h"
#include "rfcsrv.h"
#include "zemcrypt.h"

namespace {

// Lets scripts drive the RFC layer. Most entries pass their arguments straight on; the logic kept
// here concerns script callbacks and the active privilege. A script names a callback as text,
// split_callback checks it, and listen_cb, conn_cb or idle_cb later turns an event into a script
// call through run_script2. Listening and the idle timer each keep one pair of names for the whole
// process, while a connection carries its own heap copy, which conn_cb frees on the "lost" event.
const size_t kNameMax = 131;  // characters of a callback's module or function name

// Fixed arrays make the struct plain data: it can be copied by assignment into a malloc block and
// released with free.
struct cb_names {
    char module[kNameMax + 1];
    char function[kNameMax + 1];
};
// Read when an event arrives, not when the callback is registered, so a later Irfc_listen changes
// what listen_cb calls from then on.
cb_names g_listen = {"", ""};
cb_names g_idle = {"", ""};

// "module:function" into names; "" is no callback. 0 when invalid or too long.
int split_callback(const char *callback, cb_names *out) {
    // Both names end up empty, which run_script2 takes as nothing to call.
    if (!callback || !*callback) {
        out->module[0] = out->function[0] = '\0';
        return 1;
    }
    const char *colon = strchr(callback, ':');
    // The first colon splits the text: "a:b:c" gives module "a" and function "b:c". Without a
    // colon the whole text counts as the module and is refused below.
    size_t mlen = colon ? (size_t)(colon - callback) : strlen(callback);
    if (mlen == 0 || mlen > kNameMax) return 0;
    memcpy(out->module, callback, mlen);
    out->module[mlen] = '\0';
    // "mod" and "mod:" both fail here, as a module alone names nothing to call. The length limit
    // keeps the strcpy inside the array.
    if (!colon || !colon[1] || strlen(colon + 1) > kNameMax) return 0;
    strcpy(out->function, colon + 1);
    return 1;
}

// Answers 1 when no callback is set, so an event without a script counts as handled; 0 means that
// no context could be opened or that the script call failed.
int run_script2(const char *module, const char *function, const char *a, const char *b) {
    if (!module[0] || !function[0]) return 1;
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return 0;
    // The result is taken before the context is closed, and the context is closed whether or not
    // the call succeeded.
    int ok = interp_call(ctx, 17, module, function, 12, a, 12, b, 17);
    mtx_close(ctx);
    return ok ? 1 : 0;
}

int listen_cb(intptr_t, const char *addr, const char *event) {
    return run_script2(g_listen.module, g_listen.function, addr, event);
}

// The data is the cb_names block handed over at connect, or 0 when the script gave no callback.
int conn_cb(intptr_t data, const char *addr, const char *event) {
    if (!data) return 1;
    cb_names *n = (cb_names *)data;
    // The script must run before the block is freed, since its names are read from that block.
    int ok = run_script2(n->module, n->function, addr, event);
    // A lost connection is never reported again: its copy goes whatever the
    // script answered.
    if (strcmp(event, "lost") == 0) free(n);
    return ok;
}

int idle_cb(intptr_t, const char *timeout_min, const char *idle_min) {
    return run_script2(g_idle.module, g_idle.function, timeout_min, idle_min);
}

// Values below -2 become -1, so -5 waits as -1 does, while -2, -1, 0 and positive values pass
// unchanged.
int Irfc_event_loop(int timeout) {
    return rfc_wait(nullptr, 0, timeout < -2 ? -1 : timeout);
}

int Irfc_call_by_name(const char *addr, const char *module, const char *function, DVAL *a1, DVAL *a2) {
    return interp_remote_call(addr, module, function, a1, a2);
}

const char *Irfc_call_by_name2(const char *addr, const char *module, const char *function, DVAL *args,
                               int timeout) {
    return interp_rcall_array(addr, module, function, args, timeout);
}

// Runs the remote call under another active privilege and then puts the caller's back. The answer
// is "" when the privilege is refused.
const char *Irfc_call_by_name2_with_priv(const char *addr, const char *module, const char *function,
                                         DVAL *args, int timeout, int priv) {
    int saved = Rfc_get_active_privilege();
    // Only privileges of the session role may be made active.
    if (((unsigned)priv & ~(unsigned)Rfc_get_role_privileges()) != 0) {
        // The mask leaves the bits the role lacks: with role 4, priv 5 leaves 1 and is refused,
        // while priv 4 leaves 0 and passes. Nothing has been switched yet, so there is nothing to
        // restore.
        EMI(2, EMI_RFC_PRIV_NOT_IN_ROLE, std::to_string(priv).c_str());
        return "";
    }
    Rfc_set_active_privilege(priv);
    const char *r = interp_rcall_array(addr, module, function, args, timeout);
    // Restored whatever the call answered; otherwise later calls would keep running under the
    // borrowed privilege.
    Rfc_set_active_privilege(saved);
    return r;
}

const char *Irfc_caller_addr(void) {
    return Rfc_caller_addr();
}
void Irfc_set_caller(const char *a) {
    Rfc_set_caller(a);
}
const char *Irfc_master_addr(void) {
    return Rfc_master_addr();
}
void Irfc_set_master(const char *a) {
    Rfc_set_master(a);
}
const char *Irfc_self_addr(void) {
    return Rfc_self_addr();
}
void Irfc_set_perm_role(const char *r) {
    // A refusal by the policy leaves the role as it was, and this entry returns nothing that would
    // tell the script.
    if (!acs_policy_allowed("Irfc_set_perm_role")) return;
    Rfc_set_role(r);
}
void Irfc_set_perm_user(const char *u) {
    Rfc_set_user(u);
}
const char *Irfc_host_name(void) {
    return Rfc_host_name();
}
const char *Irfc_host_addr(void) {
    return Rfc_host_addr();
}
const char *Irfc_host_unalias(const char *host) {
    const char *r = rfc_gethostbyname(host);
    return r ? r : "";
}

// An invalid callback text stops the call before any port is opened. An empty one still listens,
// and listen_cb then answers 1 to each event.
int Irfc_listen(int port, const char *callback) {
    if (!split_callback(callback, &g_listen)) return 0;
    return Rfc_listen(port, listen_cb, 0);
}

int Irfc_rfc_connect(const char *addr, const char *callback) {
    cb_names names;
    if (!split_callback(callback, &names)) return 0;
    cb_names *block = nullptr;
    // The names need a heap copy because events arrive after this function has returned. Without a
    // callback no block is made and conn_cb gets 0.
    if (names.module[0] && names.function[0]) {
        block = (cb_names *)malloc(sizeof *block);
        if (!block) return 0;
        *block = names;
    }
    // On success the block belongs to conn_cb; on failure it is still owned here. Freeing a null
    // block does nothing.
    if (!Rfc_connect(addr, conn_cb, (intptr_t)block)) {
        free(block);
        return 0;
    }
    return 1;
}

// 0 started and connected, -1 daemon unreachable, 1 start failed (also for an
// invalid callback text, which never touches the network).
int Irfc_rfc_connect_esd_engine(const char *first, const char *daemon, const char *user, const char *password,
                                const char *database, const char *log, const char *callback) {
    cb_names names;
    if (!split_callback(callback, &names)) return 1;
    cb_names *block = nullptr;
    if (names.module[0] && names.function[0]) {
        block = (cb_names *)malloc(sizeof *block);
        if (!block) return 1;
        *block = names;
    }
    // Only 0 hands the block over to conn_cb; after -1 or 1 it is released here.
    int r = Rfc_connect_esd_engine(first, daemon, user, password, database, log, conn_cb, (intptr_t)block);
    if (r != 0) free(block);
    return r;
}

int Irfc_rfc_terminate_esd(const char *daemon) {
    return Rfc_terminate_esd(daemon);
}
int Irfc_rfc_send_ESD_engine_failed_msg(int sock, const char *text) {
    return Rfc_send_esd_failed(sock, text);
}
int Irfc_zemrc_write_password(const char *host, const char *password) {
    return crypter_zemrc_password(host, password);
}

int Irfc_rfc_init(int port, int nonblocking, int maxconns) {
    return Rfc_init_port(port, nonblocking, maxconns);
}
int Irfc_rfc_init1(const char *addr, int nonblocking, int maxconns) {
    return Rfc_init_address(addr, nonblocking, maxconns);
}
int Irfc_rfc_connected(const char *addr) {
    return Rfc_connected(addr);
}
int Irfc_rfc_free_conn(const char *addr) {
    return free_conn(addr);
}
void Irfc_rfc_free_all_conns(void) {
    Rfc_free_all_conns();
}

// Both lengths are checked before anything is copied, so a name that is too long leaves the old
// callback and timer untouched. A null name counts as empty. The "131" in the message repeats
// kNameMax and must change with it.
void Irfc_set_timestamp(const char *module, const char *function, int timeout) {
    size_t ml = module ? strlen(module) : 0, fl = function ? strlen(function) : 0;
    if (ml > kNameMax || fl > kNameMax) {
        EMI(2, EMI_RFC_FIELD_TOO_LONG, "idle callback name", "131");
        return;
    }
    // The extra byte copies the terminator; for a null name it is the only byte copied.
    memcpy(g_idle.module, module ? module : "", ml + 1);
    memcpy(g_idle.function, function ? function : "", fl + 1);
    Rfc_set_timestamp(idle_cb, 0, timeout);
}
// The names in g_idle stay as they are.
void Irfc_unset_timestamp(void) {
    Rfc_unset_timestamp();
}
int Irfc_set_timeout(int s) {
    return Rfc_set_timeout(s);
}
int Irfc_get_timeout(void) {
    return Rfc_get_timeout();
}
const char *Irfc_hostaddr_from_name(const char *h) {
    const char *r = Rfc_hostaddr_from_name(h);
    return r ? r : "";
}
int Irfc_get_addr_port(const char *a) {
    return Rfc_get_addr_port(a);
}
int Irfc_addrs_equal(const char *a, const char *b) {
    return Rfc_addrs_equal(a, b);
}
int Irfc_get_active_privilege(void) {
    return Rfc_get_active_privilege();
}
// Answers the setting that was in force before, so a script can put it back later.
int Irfc_set_Rfc_dump(int on) {
    int old = Rfc_get_dump();
    Rfc_set_dump(on);
    return old;
}

}  // namespace

// The functions above are local to this file, so one without a row here cannot be reached by
// scripts. CCG_END must stay last.
extern const CCALL_ROW CCG_rfc[] = {
    CCG_ROW("rfc", Irfc_event_loop, Irfc_event_loop),
    CCG_ROW("rfc", Irfc_call_by_name, Irfc_call_by_name),
    CCG_ROW("rfc", Irfc_call_by_name2, Irfc_call_by_name2),
    CCG_ROW("rfc", Irfc_call_by_name2_with_priv, Irfc_call_by_name2_with_priv),
    CCG_ROW("rfc", Irfc_caller_addr, Irfc_caller_addr),
    CCG_ROW("rfc", Irfc_set_caller, Irfc_set_caller),
    CCG_ROW("rfc", Irfc_master_addr, Irfc_master_addr),
    CCG_ROW("rfc", Irfc_set_master, Irfc_set_master),
    CCG_ROW("rfc", Irfc_self_addr, Irfc_self_addr),
    CCG_ROW("rfc", Irfc_set_perm_role, Irfc_set_perm_role),
    CCG_ROW("rfc", Irfc_set_perm_user, Irfc_set_perm_user),
    CCG_ROW("rfc", Irfc_host_name, Irfc_host_name),
    CCG_ROW("rfc", Irfc_host_addr, Irfc_host_addr),
    CCG_ROW("rfc", Irfc_host_unalias, Irfc_host_unalias),
    CCG_ROW("rfc", Irfc_listen, Irfc_listen),
    CCG_ROW("rfc", Irfc_rfc_connect, Irfc_rfc_connect),
    CCG_ROW("rfc", Irfc_rfc_connect_esd_engine, Irfc_rfc_connect_esd_engine),
    CCG_ROW("rfc", Irfc_rfc_terminate_esd, Irfc_rfc_terminate_esd),
    CCG_ROW("rfc", Irfc_rfc_send_ESD_engine_failed_msg, Irfc_rfc_send_ESD_engine_failed_msg),
    CCG_ROW("rfc", Irfc_rfc_init, Irfc_rfc_init),
    CCG_ROW("rfc", Irfc_rfc_init1, Irfc_rfc_init1),
    CCG_ROW("rfc", Irfc_rfc_connected, Irfc_rfc_connected),
    CCG_ROW("rfc", Irfc_rfc_free_conn, Irfc_rfc_free_conn),
    CCG_ROW("rfc", Irfc_rfc_free_all_conns, Irfc_rfc_free_all_conns),
    CCG_ROW("rfc", Irfc_set_timestamp, Irfc_set_timestamp),
    CCG_ROW("rfc", Irfc_unset_timestamp, Irfc_unset_timestamp),
    CCG_ROW("rfc", Irfc_set_timeout, Irfc_set_timeout),
    CCG_ROW("rfc", Irfc_get_timeout, Irfc_get_timeout),
    CCG_ROW("rfc", Irfc_hostaddr_from_name, Irfc_hostaddr_from_name),
    CCG_ROW("rfc", Irfc_get_addr_port, Irfc_get_addr_port),
    CCG_ROW("rfc", Irfc_addrs_equal, Irfc_addrs_equal),
    CCG_ROW("rfc", Irfc_zemrc_write_password, Irfc_zemrc_write_password),
    CCG_ROW("rfc", Irfc_get_active_privilege, Irfc_get_active_privilege),
    CCG_ROW("rfc", Irfc_set_Rfc_dump, Irfc_set_Rfc_dump),
    CCG_END,
};
