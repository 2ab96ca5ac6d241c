// State shared by the modules of the RFC layer (main thread only).
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "rfc.h"

// A number as message text.
inline std::string rfc_num(long v) {
    return std::to_string(v);
}

// Whether text t is the literal lit: compared in place, stopping at the
// first difference, for the few fixed words of a frame's header.
template <size_t N>
inline bool rfc_is_text(const char *t, const char (&lit)[N]) {
    for (size_t i = 0; i < N; i++)
        if (t[i] != lit[i]) return false;
    return true;
}

// Sends the reply frame rfc_send_msg(addr, "", 0, "reply", "rfc", body,
// bodylen, seqno, 1) sends, without measuring its fixed fields.
int rfc_send_reply(const char *addr, const char *body, int bodylen, int seqno);

// rfc_send with the connection number n that rfc_find_conn gave for addr.
int rfc_send_on(int n, const char *addr, const char *frame, int framelen, int noreply);
// Room for a frame of len bytes at the end of connection n's output, held
// back until the batch ends as rfc_write holds a reply back; nil when the
// frame must be sent the ordinary way (no batch, output pending, a frame
// larger than one write, tracing on). The caller fills all len bytes.
char *rfc_held_room(int n, int len);

// rfc_parse_msg that also hands out where it cut: cuts[0] the comma behind
// the prefix, cuts[1] the semicolon behind the length, cuts[2..6] the
// header's commas, cuts[7] the semicolon ending it.
int rfc_split_msg(char *frame, int framelen, char *cuts[8], long *seqno, char **field2, long *field3,
                  char **kind, char **protocol, char **sender, char **body, int *bodylen);
// Puts the separators back that rfc_split_msg cut at: the frame as it came.
void rfc_join_msg(char *const cuts[8]);

// The value of the eight decimal digits at p (the length fields of frame
// and greeting heads); -1 when any of them is no digit.
long rfc_digits8(const char *p);
// Writes v, below 10^8, as eight decimal digits at out.
void rfc_put_digits8(char *out, uint32_t v);

// A connection holding a reply of a batch: the place in the ready set of the
// request served when the reply was written, its slot number, and the CPU its
// input comes in on (-1 unknown, filled when the replies go out).
struct rfc_held {
    int rank, slot, cpu;
};
// Notes the CPU the input of c comes in on (in_cpu1), which changes seldom:
// the reader asks every RFC_CPU_EVERY reads.
void rfc_note_cpu(rfc_conn *c);
#define RFC_CPU_EVERY 16
// Orders held replies for sending: grouped by CPU, the group holding the
// newest request first, and within a group newest first.
void rfc_order_held(std::vector<rfc_held> &held);

// The connection a frame being dispatched came on: the address text handed
// to the dispatch, and the slot rfc_find_conn gives for it while the tables
// are as they were at gen (0: not known).
struct rfc_frame_conn {
    const char *addr;
    int slot;
    unsigned long gen;
    // The frame, a buffer let go of for the dispatch: the dispatch may split
    // it in place (a zero byte follows it).
    char *frame;
};
struct RFC_STATE {
    // session
    std::string user, role, self, master, caller;
    int role_privs = 0;
    int active_priv = 0;
    RFC_REQHANDLER handler = nullptr;
    RFC_LOOPHOOK loop_hook = nullptr;
    RFC_BEFOREFN before_request = nullptr;
    RFC_EVENTFN eventfn = nullptr;
    RFC_PRIVLOOKUP privlookup = nullptr;
    int dump = 0;
    int flush = 0;
    int debug = 0;
    // settings
    int max_frame = RFC_DEFAULT_MAX_FRAME;
    std::string listen_ip;
    int connect_timeout = 10;
    int greeting_ms = 10000;
    int write_stall_s = 30;
    // While the loop converses with one peer, its wait polls this many
    // microseconds before it sleeps (ZEM_RFC_SPIN_US; 0: it never polls).
    int spin_us = RFC_SPIN_US_DEFAULT;
    // layer
    MTXID mtx = MTXID_BAD;
    int initialised = 0;
    int listening = 0;
    int nonblocking = 0;
    int started_by_daemon = 0;
    int exec_depth = 0;  // requests being executed (incoming and local)
    RFC_CONNFN listen_cb = nullptr;
    intptr_t listen_data = 0;
    // Connection table of table_size slots. Records are made as connections
    // come, lowest slot first, and keep their place: slots holds the records
    // made so far (slot i + 1 is slots[i]); the slots past them are free.
    std::vector<rfc_conn *> slots;
    int table_size = 0;
    int in_use = 0;
    RFC_SOCKSET selset;
    RFC_SOCKSET tcpset;
    char *spare = nullptr;  // a read buffer kept for the next frame
    int spare_cap = 0;
    // A connection's read-ahead buffer (RFC_IO_CHUNK bytes) that a frame was
    // dispatched from, kept for the next connection that reads.
    char *spare_ahead = nullptr;
    // Counts the layer's teardowns: buffers of an earlier count are gone.
    unsigned long epoch = 0;
    // Counts the changes of the connection tables (rfc_conntbl_changed); a
    // slot whose address was found to name it at one count still does until
    // the next (found_at, by slot number).
    unsigned long tables_gen = 1;
    std::vector<unsigned long> found_at;
    // The connection of the innermost frame being dispatched.
    const rfc_frame_conn *frame = nullptr;
    // Set when a connection may hold read-ahead bytes / pending output:
    // passes of the loop skip the table walk while they are clear.
    int maybe_ahead = 0, maybe_output = 0;
    // Slot number (1-based) by socket of the connections registered; an
    // entry counts only while that slot's record still has the socket.
    std::vector<int> slot_of_sock;
    RFC_DISPATCHFN dispatch = nullptr;
    // While a batch serves several connections, their replies wait in each
    // connection's output and go out together when the batch ends: a client
    // waiting on several connections is then woken once, not per reply.
    int cork = 0;
    // The connections holding such replies.
    std::vector<rfc_held> corked;
    int cork_rank = 0;
    int cork_failed = 0;  // a nested wait's send of them failed: the batch fails
};

extern RFC_STATE rfc_g;

// Trace lines while the dump is on; the arguments are not even evaluated
// while it is off (most requests).
void rfc_trace_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define rfc_trace(...)                              \
    do {                                            \
        if (rfc_g.dump) rfc_trace_out(__VA_ARGS__); \
    } while (0)
// Closes every socket and frees the tables of a previous initialisation.
void rfc_teardown(void);
// Dotted text of in_addr (network order).
std::string rfc_ip_text(uint32_t addr);
// Socket sets: adds a socket once / removes it.
void rfc_sockset_add(RFC_SOCKSET *set, int sock);
void rfc_sockset_remove(RFC_SOCKSET *set, int sock);
void rfc_sockset_clear(RFC_SOCKSET *set);
// Forgets what rfc_find_conn remembers of the tables (they changed).
void rfc_conntbl_changed(void);
// The poll budget a setting's text gives (nil or empty: the default); a bad
// text prints a warning (6580) and gives the default.
int rfc_spin_setting(const char *text);
// Frees a connection record's read, read-ahead and output buffers.
void rfc_free_buffers(rfc_conn *c);
int rfc_set_nonblock(int sock);
// 1 when conn holds bytes of a next frame already read from its socket.
int rfc_has_buffered(const rfc_conn *c);
// Adds to ready the sockets of connections holding such bytes; their count.
// With ready nil only counts.
int rfc_mark_buffered(RFC_SOCKSET *ready);
// The record of slot connno as rfc_conn_of gives it, inline for the look-ups
// every frame makes.
inline rfc_conn *rfc_conn_at(int connno) {
    if (connno < 1 || connno > (int)rfc_g.slots.size()) return nullptr;
    return rfc_g.slots[(size_t)connno - 1];
}
// The slot number of the registered connection on sock; 0 when none.
inline int rfc_slot_of_socket(int sock) {
    if (sock < 0 || (size_t)sock >= rfc_g.slot_of_sock.size()) return 0;
    int n = rfc_g.slot_of_sock[(size_t)sock];
    rfc_conn *c = rfc_conn_at(n);
    return c && c->address[0] && c->socket == sock ? n : 0;
}
// 1 when rfc_slot_is_current found slot connno current since the tables
// last changed.
inline int rfc_slot_known(int connno) {
    size_t n = (size_t)connno;
    return n < rfc_g.found_at.size() && rfc_g.found_at[n] == rfc_g.tables_gen;
}
// rfc_slot_is_current asking the tables.
int rfc_slot_check(int connno);
// 1 when connection connno is registered and its address finds it (what
// rfc_find_conn would say, remembered until the tables change): inline
// while it was found so since the tables last changed, as it is for every
// frame but the first of a connection.
inline int rfc_slot_is_current(int connno) {
    if (rfc_slot_known(connno)) {
        rfc_conn *c = rfc_conn_at(connno);
        if (c && c->address[0]) return 1;
    }
    return rfc_slot_check(connno);
}
// rfc_find_conn(addr), taken from the frame being dispatched when addr is
// the very text handed to its dispatch and the tables are unchanged since:
// a request and its reply look their connection up without a search.
inline int rfc_conn_for(const char *addr) {
    const rfc_frame_conn *f = rfc_g.frame;
    if (f && f->addr == addr && f->slot && f->gen == rfc_g.tables_gen) return f->slot;
    return rfc_find_conn(addr);
}

// Sends the replies held back while rfc_g.cork was set, in the order
// rfc_order_held gives; 0 when a send failed otherwise than by a vanished
// peer (the connection is closed).
int rfc_send_corked(void);
