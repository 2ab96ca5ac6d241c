// Remote function calls, lower half: session identity, the frame format, the
// connection table with its readers and writers, initialisation, addresses,
// listening, and outgoing connections (directly or through a SOCKS proxy).
// Main thread only. Failures push numbered messages (6500-6599) and answer 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "htbl.h"
#include "mtx.h"

#define RFC_MSG_PREFIX "!RFC!"
#define RFC_PREFIXLEN 5
#define RFC_HEADLEN 15                    // "!RFC!,nnnnnnnn;"
#define RFC_MAX_LENGTH 99999999           // largest length field of a frame
#define RFC_DEFAULT_MAX_FRAME (64 << 20)  // default cap of a frame's length field
#define RFC_UDP_MAX 1400                  // one datagram frame at most
#define RFC_IO_CHUNK 15360                // bytes moved by one system read or write
#define RFC_READBUF_SIZE 2048
#define RFC_GREETING_TAG "!RFC_ADDRESS!"
#define RFC_GREETING_TAGLEN 13
#define RFC_GREETING_HEADLEN 22  // tag, 8 digits, semicolon
#define RFC_ADDR_MAX 511         // characters of an RFC address text
#define RFC_NAME_MAX 99          // user and role names
#define RFC_MAX_NAMES 39         // names after the port of an address
#define RFC_MAX_IPS 40           // own IP list
#define RFC_MAX_SLOTS 2040       // connection table limit
#define RFC_REQPREFIX_SIZE 516
#define RFC_SPIN_US_DEFAULT 100  // the loop polls this long before it sleeps (one peer)
#define RFC_SPIN_US_MAX 10000

// ---- Session identity and settings -----------------------------------------

// Executes one incoming request: result body allocated in mtx; nonzero = success.
typedef int (*RFC_REQHANDLER)(MTXID mtx, char *body, int bodylen, char **result, int *resultlen);
typedef void (*RFC_LOOPHOOK)(void);
// Runs before each incoming request that is let through (after the privilege check).
typedef void (*RFC_BEFOREFN)(void);
struct RFC_SOCKSET;
typedef int (*RFC_EVENTFN)(RFC_SOCKSET *set);
// Connection callback: data word, peer address, "connected" / "lost" / "dropped".
typedef int (*RFC_CONNFN)(intptr_t data, const char *addr, const char *event);
// Role privilege lookup: 1 and *privs, or 0 (messages on the stack).
typedef int (*RFC_PRIVLOOKUP)(const char *role, int *privs);

const char *Rfc_get_user(void);
void Rfc_set_user(const char *user);  // over 99 characters: refused with EMI_RFC_FIELD_TOO_LONG
const char *Rfc_get_role(void);
void Rfc_set_role(const char *role);  // fetches the role's privileges
int Rfc_get_role_privileges(void);
int Rfc_get_active_privilege(void);
void Rfc_set_active_privilege(int priv);
// 1 while a request (incoming or local) is being executed.
int Rfc_in_request(void);
const char *Rfc_self_addr(void);
const char *Rfc_master_addr(void);
void Rfc_set_master(const char *addr);  // over 511 characters: refused with EMI_RFC_FIELD_TOO_LONG
const char *Rfc_caller_addr(void);
void Rfc_set_caller(const char *addr);
int Rfc_set_request_handler(RFC_REQHANDLER handler);
int Rfc_set_loop_hook(RFC_LOOPHOOK hook);
int Rfc_set_before_request(RFC_BEFOREFN fn);
int Rfc_set_eventfunc(RFC_EVENTFN fn);
RFC_REQHANDLER Rfc_get_request_handler(void);
RFC_LOOPHOOK Rfc_get_loop_hook(void);
// Sends at once the replies that the batch being served holds back, so that
// they do not wait for a request that blocks (a lock wait in the data base).
// A send that fails fails the batch at its end, as at the batch's own send.
void Rfc_send_held(void);
RFC_EVENTFN Rfc_get_eventfunc(void);
int Rfc_get_dump(void);
void Rfc_set_dump(int on);
// The lookup behind Rfc_set_role (nil: security_manager:get_privileges_by_role
// through interp_call). For the main program's tests and for clients.
void Rfc_set_privilege_lookup(RFC_PRIVLOOKUP fn);

// Settings. The frame cap bounds the length field of frames read and sent
// (1 .. 99999999, default 64 MiB). The listening address is a dotted IPv4
// address, nil or "" for all interfaces (the default); it is used by the next
// initialisation. The connect timeout bounds connecting and proxy replies.
int Rfc_set_max_frame(int length);  // 0 for a value out of range
int Rfc_get_max_frame(void);
int Rfc_set_listen_address(const char *ip);  // 0 for a text that is no dotted address
const char *Rfc_get_listen_address(void);    // "" for all interfaces
int Rfc_set_connect_timeout(int seconds);    // 0 for a value below 1
int Rfc_get_connect_timeout(void);

// ---- Frames ------------------------------------------------------------------

int rfc_send_msg(const char *addr, const char *field2, int field3, const char *kind, const char *protocol,
                 const char *body, int bodylen, int seqno, int noreply);
// Splits a frame in place; every out pointer may be nil. 0 with EMI_RFC_BAD_MSG_PARSE when malformed.
int rfc_parse_msg(char *frame, int framelen, long *seqno, char **field2, long *field3, char **kind,
                  char **protocol, char **sender, char **body, int *bodylen);
// The request prefix up to the comma after the user (static text, overwritten
// by the next call); nil with EMI_RFC_NAME_COMMA when a name holds a comma.
const char *rfc_build_request(int callkind, int rettype, const char *module, const char *function);
// Splits a request body in place; *args points behind the user's comma and
// *argslen counts the argument bytes. 0 with EMI_RFC_BAD_REQUEST when a comma is missing.
// The privilege is given only when its field is a decimal number.
int rfc_parse_request(char *body, int bodylen, int *callkind, int *rettype, char **module, char **function,
                      int *priv, int *privgiven, char **user, char **args, int *argslen);
// Sequence number of the newest frame that rfc_send_msg sent (0 before any).
int rfc_last_seqno(void);
// The process counter of sequence numbers (wraps in unsigned arithmetic, skips 0).
int rfc_seqno_counter(void);
void rfc_test_set_seqno(uint32_t value);

// A frame as RFC dumps show it: text up to its first zero byte, with the
// arguments of requests to functions that carry secrets, and the replies to
// them, masked as "****".
std::string rfc_dump_frame(const char *frame, int framelen);

// Greeting "!RFC_ADDRESS!nnnnnnnn;" + address.
std::string rfc_format_greeting(const char *addr);
// 1 and *len when head holds the 22-byte greeting head with 1 <= len <= 511.
int rfc_check_greeting_head(const char *head, int *len);
// 1 when text (len bytes) is printable, of host:port form and at most 511 characters.
int rfc_check_address_text(const char *text, int len);

// ---- Socket sets -----------------------------------------------------------

struct RFC_SOCKSET {
    std::vector<int> socks;
    std::vector<unsigned char> mark;  // by socket number: 1 when in socks
};
int rfc_add_socket(int sock);  // the event loop's set
int rfc_remove_socket(int sock);
RFC_SOCKSET *rfc_select_set(void);
// poll over set; ready receives the ready sockets. mode 1 read, else write.
int rfc_select(int *nready, const RFC_SOCKSET *set, RFC_SOCKSET *ready, int timeout_ms, int mode);
// Whether sock is in set; inline, asked for every ready socket of a pass.
inline int rfc_sockset_has(const RFC_SOCKSET *set, int sock) {
    return sock >= 0 && (size_t)sock < set->mark.size() && set->mark[(size_t)sock];
}

// ---- Connections -------------------------------------------------------------

struct rfc_conn {
    char address[RFC_ADDR_MAX + 1];  // empty: free slot
    int socket;
    intptr_t cbdata;
    RFC_CONNFN callback;
    time_t last_activity;
    time_t last_progress;
    int read_state;       // 0..5
    int expected_length;  // bytes of the current message still missing; 0 = none
    int bytes_read;       // bytes of the partial message in its buffer
    char *partial;        // partial message, in the RFC memory context
    int partial_cap;
    // Bytes read past the current frame, served before the socket is read again.
    char *ahead;  // RFC_IO_CHUNK bytes, in the RFC memory context
    int ahead_off, ahead_len;
    // Output that the socket did not take yet (frames back to back); a small
    // buffer is kept for the next replies once it has gone out.
    char *outbuf;
    size_t outlen, outoff, outcap;
    time_t out_progress;
    unsigned long serial;  // tells this connection from a later one of the same address
    time_t last_heard;     // when a frame last arrived
    // 1 + the CPU its input last came in on (for a local peer, the CPU its
    // sending thread ran on), 0 unknown; looked up every few reads.
    int in_cpu1;
    unsigned reads;
};

int rfc_find_conn(const char *addr);  // connection number (slot + 1), 0 none
rfc_conn *rfc_conn_of(int connno);    // nil for a bad number
int Rfc_connected(const char *addr);
int rfc_new_conn(const char *addr, int sock, RFC_CONNFN callback, intptr_t data);
int free_conn(const char *addr);
int rfc_close_connection(rfc_conn *conn);
void Rfc_free_all_conns(void);
int rfc_call_conn_callback(const char *addr, RFC_CONNFN callback, intptr_t data, const char *event);
int rfc_alloc_conn(void);
int rfc_conn_slots(void);
int rfc_conn_in_use(void);
// Serial of the connection registered for addr (0 none): a new connection
// under the same address has another serial.
unsigned long rfc_conn_serial(const char *addr);
// Frees a slot whose address no longer finds it (keep-alive, batch reader):
// closes its socket and counts it out.
void rfc_release_slot(rfc_conn *conn);
int rfc_set_nodelay(int sock);
// mode 1: all bytes (waiting up to 30 x 1 s); 0: what is there. Bytes read;
// 0 (all) / -2 (available) when the peer closed; -1 on error.
int rfc_recv(int sock, char *buf, int len, int mode);
int read_cmsg(rfc_conn *conn);
int rfc_send(const char *addr, const char *frame, int framelen, int noreply);
// Writes what the socket takes; the rest waits in the connection's output,
// which rfc_flush_output moves on when the socket is writable.
int rfc_write(int sock, const char *bytes, int len, rfc_conn *conn, int noreply);
// Moves pending output of every connection (the event loop calls it each pass,
// waiting at most wait_ms for writability); a connection whose output made no
// progress for the write stall time (30 s) is dropped. 1; 0 on failure.
int rfc_flush_output(int wait_ms);
int rfc_pending_output(void);  // connections with pending output
// Reads a new connection's greeting into addr (RFC_ADDR_MAX + 1 bytes) within
// the greeting deadline (10 s). 1; 0 on failure (EMI_RFC_BAD_MSG_ADDR, EMI_RFC_PEER_ADDRESS,
// EMI_RFC_RECV_WHILE).
int read_addr(int sock, char *addr);

// Frame dispatch (installed by the request layer): connection address (nil
// for a datagram), the frame (writable, with a zero byte behind it), its
// length, out malformed flag. Without one, frames are dropped.
typedef int (*RFC_DISPATCHFN)(const char *connaddr, char *frame, int framelen, int *malformed);
void rfc_set_dispatch(RFC_DISPATCHFN fn);

const char *rfc_gethostbyname(const char *host);  // official name; nil with EMI_RFC_GETHOSTBYNAME
const char *rfc_host_ip(const char *host);        // first IPv4 address, "" when unknown
uint32_t rfc_address_ip(const char *addr);        // network order; 0 none
const char *Rfc_host_name(void);

// ---- Initialisation, addresses, listening ------------------------------------

int Rfc_init_port(int port, int nonblocking, int maxconns);
int Rfc_init_address(const char *addr, int nonblocking, int maxconns);
int rfc_init(const char *addr, int port, int nonblocking, int maxconns);
int Rfc_listen(int port, RFC_CONNFN callback, intptr_t data);
void Rfc_set_daemon_sock(int sock);
const char *Rfc_host_addr(void);
const char *Rfc_hostaddr_from_name(const char *host);
int Rfc_get_addr_port(const char *addr);
int Rfc_addrs_equal(const char *a, const char *b);
// names receives at most 39 names and an empty end entry (RFC_MAX_NAMES + 1).
int rfc_split_address(char *addr, char **names, int *port, char **host);
int rfc_ip_is_local(const char *ip, int quiet);
int rfc_is_dotted(const char *text);
int rfc_add_alias(const char *name);
int rfc_get_host(void);
char *rfc_make_address(char **names, int port, const char *host);  // malloc'd
int rfc_is_listening(void);
RFC_CONNFN rfc_listen_callback(intptr_t *data);
MTXID rfc_mtx(void);
extern int Rfc_list_sock;
extern int Rfc_msgsock;
extern int Rfc_daemon_sock;
extern HTBLID Rfc_conntbl, Rfc_addrtbl, Rfc_porttbl;

// ---- Connecting and SOCKS ----------------------------------------------------

struct RFC_PROXY {
    int type;  // 0 none, 1 SOCKS, 2 SOCKS4, 3 SOCKS5
    std::string host;
    int port;
    std::string user;
    std::string password;
};
int Rfc_connect(const char *addr, RFC_CONNFN callback, intptr_t data);
int rfc_connect_socket(const char *addr);
int rfc_create_socket(int kind, int port);  // 1 TCP, 2 UDP
int do_connect(int sock, const char *target, int port, const RFC_PROXY *proxy);
int rfc_send_address(int sock);
int rfc_init_firewall(void);
// Reads the proxy settings from one fw.cfg file (absent: no proxy). 0 when
// the file is refused (EMI_RFC_PROXY_FILE_UNSAFE: not owned by us or open to group/others;
// EMI_RFC_PROXY_FIELD_TOO_LONG: a field over its limit).
int rfc_read_firewall(const char *path, RFC_PROXY *proxy);
// Parses the first line of fw.cfg; 0 with EMI_RFC_PROXY_FIELD_TOO_LONG for a field over its limit.
int rfc_parse_firewall(const char *line, RFC_PROXY *proxy, const char *path);
RFC_PROXY *rfc_proxy(void);

// ---- Test seams ----------------------------------------------------------------

void rfc_test_set_timing(int greeting_ms, int write_stall_s);
