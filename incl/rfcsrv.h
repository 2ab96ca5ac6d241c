// Remote function calls, upper half: the event loop, incoming requests and
// replies with the reply store, outgoing calls, the request executor and the
// engine's remote-call helpers. Main thread only; failures push numbered
// messages and answer 0.
#pragma once
#include <cstdint>
#include <ctime>

#include "dval.h"
#include "mtx.h"
#include "rfc.h"

// The any-event marker of rfc_wait: an address distinct from every text and nil.
extern const char rfc_any_event_marker[];
#define RFC_ANY_EVENT ((const char *)rfc_any_event_marker)
#define RFC_WAIT_ANY_IDRAL (-2)

// Default timeout (seconds) of calls without limit to a peer that has no TCP
// connection: a datagram may be lost, so such a wait is bounded.
#define RFC_DEFAULT_DGRAM_TIMEOUT 30

// ---- Event loop ----------------------------------------------------------------

// Idle callback: data word, idle timeout and idle time in whole minutes (texts).
typedef int (*RFC_IDLEFN)(intptr_t data, const char *timeout_min, const char *idle_min);

int rfc_wait(const char *addr, int seqno, int timeout);
void Rfc_set_timestamp(RFC_IDLEFN fn, intptr_t data, int timeout);
void Rfc_unset_timestamp(void);
int Rfc_set_timeout(int seconds);
int Rfc_get_timeout(void);
int Rfc_timestamp_is_set(void);
void Rfc_touch(time_t when);
int rfc_keepalive(void);
// A wait without limit over a connection fails (6573) when nothing arrived on
// it for this long (default 1500 s). 0 for a value below 1.
int Rfc_set_silence_bound(int seconds);
int rfc_accept(void);
// Test seams: keep-alive scan period and ping age (seconds; 0 restores the defaults).
void rfc_test_set_keepalive(int scan_s, int idle_s);

// ---- Incoming requests and the reply store ----------------------------------

// Settings. Nested executions of incoming requests are bounded per peer (a
// connection, or a datagram's source) and in all (defaults 8 and 64); a
// request past a bound, or behind a held request of its peer, is held: at
// most `queued` per peer (default 64), at most `seconds` (default 60), then
// answered as failed. 0 for a value below 1.
int Rfc_set_nesting_bounds(int per_peer, int total);
int Rfc_set_hold_bounds(int queued, int seconds);
// Runs held requests that may run now (the event loop, each pass); 0 when
// one of them failed or was refused.
int rfc_run_held(void);
int rfc_held_requests(void);  // held requests in all (tests)

// A transaction belongs to the peer whose request opened it (the engine's own
// code when none runs). While it is open, and until the request that ended
// it has returned, requests of other peers are held; requests of the owner
// and of peers this engine waits for run at once. The layer above tells the
// outermost start and end, and installs the cancel used when the owner's
// connection is lost, its datagram request ends, or it stays idle past the
// bound (default 600 s; 0 for a value below 1).
typedef int (*RFC_TXCANCEL)(void);
void Rfc_tx_begin(void);
void Rfc_tx_end(void);
int Rfc_set_tx_cancel(RFC_TXCANCEL fn);
int Rfc_set_tx_idle_bound(int seconds);
// Test-only overrides of the hold bound and the idle bound (seconds):
// ZEM_TEST_RFC_HOLD_S and ZEM_TEST_RFC_TX_IDLE_S; the defaults never change.
void rfc_hold_bounds_from_env(void);

// Runs before an unhandled SIGINT or SIGTERM ends the engine with exit code 3
// (the engine closes its data base there). Nil: nothing.
typedef void (*RFC_SHUTDOWNFN)(void);
int Rfc_set_shutdown_hook(RFC_SHUTDOWNFN fn);

int recv_msg(const char *connaddr, char *frame, int framelen, int *malformed);
int rfc_exec_request(long seqno, const char *kind, const char *protocol, const char *sender, char *body,
                     int bodylen);
int rfc_allow_replies(const char *addr, long seqno);
int rfc_save_reply(long seqno, const char *sender, const char *frame, int framelen);
int rfc_count_replies(const char *addr, long seqno);
char *rfc_get_reply(const char *addr, long seqno, int *len);
int rfc_delete_replies(const char *addr, long seqno);
int rfc_registrations(void);  // registrations in the store (tests)

// ---- Outgoing calls --------------------------------------------------------------

int rfc_call_by_name(MTXID mtx, const char *addr, int timeout, const char *body, int bodylen, char **result,
                     int *resultlen);
const char *rfc_map_address(const char *addr);
int rfc_call_local(MTXID mtx, char *body, int bodylen, char **result, int *resultlen);
// Timeout of calls without limit to peers without a TCP connection (>= 1).
int Rfc_set_dgram_timeout(int seconds);

// ---- Request executor and remote helpers of the interpreter -----------------

int exec_rfc_execute(MTXID mtx, char *body, int bodylen, char **result, int *resultlen);
int interp_remote_call(const char *addr, const char *module, const char *function, const DVAL *cell1,
                       const DVAL *cell2);
int interp_remote_call_wait(const char *addr, const char *module, const char *function, const DVAL *cell1,
                            const DVAL *cell2);
const char *interp_local_call_text(const char *module, const char *function, const DVAL *args);
const char *interp_rcall_array(const char *addr, const char *module, const char *function, const DVAL *args,
                               int timeout);

// Installs the request executor, the frame dispatch, the loop hook and the
// interpreter's remote-call instructions (the engine program's install point).
void rfc_engine_install(void);

// ---- Signal and child-exit callbacks -------------------------------------------
// Callbacks run as requests to the own address (module:function(a, b) with two
// integers) under the privilege active at registration. Catchers only count
// and wake the event loop; the work runs in callback_run_pending (loop hook).

enum { CALLBACK_EXIT = 0, CALLBACK_SIGNAL = 1 };
#define CALLBACK_SIGCHLD_MAX 128

int callback_process_notify(int pid, const char *module, const char *function);
int callback_signal_notify(int sig, const char *module, const char *function);
int callback_register(int kind, int id, const char *module, const char *function);
int callback_unregister(int kind, int id, char *module, char *function, int remove);
int callback_set_pending(int kind, int id, int value);
int callback_pending(int kind, int id);  // pending deliveries of a record, -1 none
void callback_run_pending(void);
void callback_sig_handler(int sig);
void callback_sigchld_handler(void);
void callback_install_sigchld(void);
// Catches SIGINT and SIGTERM: one without a script callback ends the engine
// with exit code 3 at the next pass of the loop.
void callback_install_shutdown(void);
int callback_wait_child(int pid);
void callback_push_sigchld(int pid, int status);
int callback_find_sigchld(int pid, int *status);
void callback_forget_pid(int pid);
void callback_clear_sigchld(void);
int callback_sigchld_count(void);
void callback_set_rfc_poll(int on);
int callback_get_rfc_poll(void);
MTXID callback_mtx(void);
