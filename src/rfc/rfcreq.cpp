// Incoming frames: requests are executed through the request handler and
// answered, replies go to the reply store, pings are dropped.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "emi.h"
#include "rfc_int.h"
#include "rfcup_int.h"

sockaddr_in rfc_dgram_src;
int rfc_dgram_src_set = 0;

namespace {

struct stored_reply {
    char *frame;  // in the RFC memory context, with a zero byte behind it
    int len;
};

// One waiting call; replies newest first.
struct reply_reg {
    std::string addr;
    long seqno;
    unsigned long conn;                 // serial of the connection the call went out on; 0: a datagram
    std::vector<stored_reply> replies;  // back() is the newest
};

std::vector<reply_reg *> g_regs;  // newest first

reply_reg *find_reg(long seqno) {
    for (reply_reg *r : g_regs)
        if ((uint32_t)r->seqno == (uint32_t)seqno) return r;
    return nullptr;
}

void unlink_reg(reply_reg *r) {
    for (size_t i = 0; i < g_regs.size(); i++)
        if (g_regs[i] == r) {
            g_regs.erase(g_regs.begin() + (long)i);
            break;
        }
}

char *copy_frame(const char *frame, int len) {
    char *c = (char *)mtx_alloc(rfc_mtx(), (size_t)len + 1);
    if (!c) return nullptr;
    memcpy(c, frame, (size_t)len);
    c[len] = '\0';
    return c;
}

// Whether the datagram source matches the endpoint of addr.
int source_matches(const char *addr, const sockaddr_in *src) {
    int port = Rfc_get_addr_port(addr);
    if (port < 0 || port != ntohs(src->sin_port)) return 0;
    uint32_t ip = rfc_address_ip(addr);
    if (ip && ip == src->sin_addr.s_addr) return 1;
    // Both ends on this host: the source may be any of its addresses.
    std::string sip = rfc_ip_text(src->sin_addr.s_addr);
    if (ip && rfc_ip_is_local(rfc_ip_text(ip).c_str(), 1) && rfc_ip_is_local(sip.c_str(), 1)) return 1;
    return 0;
}

// A reply frame sent straight to a datagram's source address.
int reply_to_source(const sockaddr_in *src, long seqno, const char *body, int bodylen) {
    std::string head = std::to_string(seqno) + ",,0,reply,rfc," + Rfc_self_addr();
    long long L = (long long)head.size() + bodylen + 2;
    if (RFC_HEADLEN + L > RFC_UDP_MAX) {
        EMI(2, EMI_RFC_UDP_TOO_LONG);
        return 0;
    }
    char prefix[32];
    snprintf(prefix, sizeof prefix, "!RFC!,%08lld;", L);
    std::string frame = prefix;
    frame += head;
    frame += ';';
    if (bodylen > 0) frame.append(body, (size_t)bodylen);
    frame += '\0';
    if (Rfc_msgsock < 0) {
        EMI(2, EMI_RFC_UNEXPECTED_CONNECT);
        return 0;
    }
    rfc_trace("[%s] sending [%s] to %s via udp on %d\n", rfc_g.self.c_str(), frame.c_str(),
              rfc_ip_text(src->sin_addr.s_addr).c_str(), Rfc_msgsock);
    (void)sendto(Rfc_msgsock, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT, (const sockaddr *)src,
                 sizeof *src);
    return 1;
}

// ---- nested executions and held requests ----

int g_peer_bound = 8, g_total_bound = 64;  // nested executions of incoming requests
int g_queue_bound = 64;                    // requests of one peer held at most
int g_hold_s = 60;                         // seconds a request is held at most

// A request that waits until it may run, in arrival order per peer.
struct held_req {
    long seqno;
    std::string who;       // its caller
    std::string connaddr;  // the connection it came on; "" for a datagram
    unsigned long conn;    // that connection's serial; 0 for a datagram
    sockaddr_in src;       // a datagram's source
    std::string body;
    time_t since;
};

std::map<std::string, std::deque<held_req>> g_held;  // by peer
// Nested executions by peer: a few entries at most, kept in place so that a
// request costs no allocation. An entry whose count fell to 0 names no peer
// any more and is taken by the next peer that needs one.
std::vector<std::pair<std::string, int>> g_depth;
int g_depth_all = 0;

// A peer is its connection (not the address it greeted with), named by its
// serial conn, or a datagram's source address.
std::string peer_key(const char *connaddr, unsigned long conn, const sockaddr_in *src) {
    if (connaddr) {
        char key[24];
        key[0] = 'c';
        char *e = std::to_chars(key + 1, key + sizeof key, (long)conn).ptr;
        return std::string(key, (size_t)(e - key));
    }
    if (src) return "d" + rfc_ip_text(src->sin_addr.s_addr) + ":" + rfc_num(ntohs(src->sin_port));
    return "d";
}

int depth_of(const std::string &peer) {
    for (auto &d : g_depth)
        if (d.second > 0 && d.first == peer) return d.second;
    return 0;
}

// Counts one more execution of peer; the place of its entry, which stays
// the peer's while the count is above 0.
size_t depth_enter(const std::string &peer) {
    size_t idle = g_depth.size();
    for (size_t i = 0; i < g_depth.size(); i++) {
        auto &d = g_depth[i];
        if (d.second <= 0) {
            if (idle == g_depth.size()) idle = i;
            continue;
        }
        if (d.first != peer) continue;
        d.second++;
        return i;
    }
    if (idle < g_depth.size()) {
        auto &d = g_depth[idle];
        if (d.first != peer) d.first = peer;  // mostly the peer it held last
        d.second = 1;
        return idle;
    }
    g_depth.emplace_back(peer, 1);
    return g_depth.size() - 1;
}

// The execution counted at place at (depth_enter's) returned.
void depth_leave(size_t at) {
    if (at < g_depth.size() && g_depth[at].second > 0) g_depth[at].second--;
}

// ---- transaction ownership ----

// The peer that owns the open transaction: "" none, "e" the engine's own
// code, else a peer key. The owner stays until the transaction has ended
// and the owner's requests have returned.
struct tx_owner {
    int open = 0;
    std::string peer;
    std::string who;       // for messages: its caller address
    std::string connaddr;  // its connection, "" for a datagram or the engine
    unsigned long conn = 0;
    time_t idle_since = 0;  // when its last request returned
};
tx_owner g_txo;
int g_tx_idle_s = 600;
RFC_TXCANCEL g_tx_cancel = nullptr;

// Requests being executed, innermost last.
// The texts belong to the dispatch that runs the request and live as long.
struct running_req {
    const std::string *peer;
    const char *who, *connaddr;
    unsigned long conn;
};
std::vector<running_req> g_running;

void forget_owner(void) {
    g_txo = tx_owner();
}

// Cancels the owner's transaction with a message; the requests it held may
// run afterwards.
void cancel_owned(int id, const std::string &arg) {
    EMI(2, id, g_txo.who.c_str(), arg.c_str());
    if (g_tx_cancel) g_tx_cancel();
    // Without a working cancel nobody would ever end the hold.
    if (g_txo.open) forget_owner();
    emi_flush(0);
}

// Between requests of its owner: a lost connection or a long idle time
// cancels the transaction.
void watch_owner(void) {
    if (!g_txo.open || g_txo.peer.empty() || g_txo.peer == "e" || depth_of(g_txo.peer) > 0) return;
    if (g_txo.conn && rfc_conn_serial(g_txo.connaddr.c_str()) != g_txo.conn) {
        cancel_owned(EMI_RFC_TX_OWNER_LOST, "");
        return;
    }
    long idle = (long)(time(nullptr) - g_txo.idle_since);
    if (idle > g_tx_idle_s) cancel_owned(EMI_RFC_TX_IDLE, rfc_num(idle));
}

// Whether the engine waits for a reply from this peer: its requests are
// calls back and run at once.
int awaited(const std::string &peer, const sockaddr_in *src) {
    for (reply_reg *r : g_regs) {
        if (r->conn ? peer == "c" + rfc_num((long)r->conn) : src && source_matches(r->addr.c_str(), src))
            return 1;
    }
    return 0;
}

int held_by_tx(const std::string &peer, const sockaddr_in *src) {
    if (g_txo.peer.empty() || peer == g_txo.peer) return 0;
    if (!g_txo.open && depth_of(g_txo.peer) == 0) return 0;
    return !awaited(peer, src);
}

// Whether a request of peer may run now: the nesting bounds and a
// transaction of another peer decide.
int may_run(const std::string &peer, const sockaddr_in *src) {
    return g_depth_all < g_total_bound && depth_of(peer) < g_peer_bound && !held_by_tx(peer, src);
}

// A request of the owner returned.
void owner_returned(const std::string &peer) {
    if (g_txo.peer != peer || depth_of(peer) > 0) return;
    g_txo.idle_since = time(nullptr);
    if (!g_txo.open)
        forget_owner();
    else if (peer[0] == 'd')
        cancel_owned(EMI_RFC_TX_DGRAM_ENDED, "");
}

// conn is the serial of connaddr's connection (0 for a datagram).
int run_counted(const std::string &peer, long seqno, const char *who, char *body, int bodylen,
                const sockaddr_in *src, const char *connaddr, unsigned long conn) {
    if (src) {
        rfc_dgram_src = *src;
        rfc_dgram_src_set = 1;
    }
    size_t at = depth_enter(peer);
    g_depth_all++;
    g_running.push_back({&peer, who, connaddr ? connaddr : "", connaddr ? conn : 0});
    int ok = rfc_exec_request(seqno, "request", "rfc", who, body, bodylen);
    g_running.pop_back();
    depth_leave(at);
    g_depth_all--;
    owner_returned(peer);
    return ok;
}

// Answers a request that will not run as failed (an empty reply when it
// wants one) and pushes why; 0.
int refuse_held(const held_req &h, int id, const std::string &arg) {
    if (h.seqno != 0) {
        if (!h.conn)
            reply_to_source(&h.src, h.seqno, nullptr, 0);
        else if (rfc_conn_serial(h.connaddr.c_str()) == h.conn)
            rfc_send_reply(h.connaddr.c_str(), nullptr, 0, (int)h.seqno);
    }
    EMI(2, id, h.who.c_str(), arg.c_str());
    EMI(2, EMI_RFC_REMOTE_FAILED);
    return 0;
}

int hold(const std::string &peer, held_req &&h) {
    std::deque<held_req> &q = g_held[peer];
    if ((int)q.size() >= g_queue_bound) return refuse_held(h, EMI_RFC_HELD_FULL, rfc_num(g_queue_bound));
    rfc_trace("[%s] request %ld of %s held\n", rfc_g.self.c_str(), h.seqno, h.who.c_str());
    q.push_back(std::move(h));
    return 1;
}

}  // namespace

int Rfc_set_nesting_bounds(int per_peer, int total) {
    if (per_peer < 1 || total < 1) return 0;
    g_peer_bound = per_peer;
    g_total_bound = total;
    return 1;
}

int Rfc_set_hold_bounds(int queued, int seconds) {
    if (queued < 1 || seconds < 1) return 0;
    g_queue_bound = queued;
    g_hold_s = seconds;
    return 1;
}

void Rfc_tx_begin(void) {
    g_txo = tx_owner();
    g_txo.open = 1;
    g_txo.idle_since = time(nullptr);
    if (g_running.empty()) {
        g_txo.peer = "e";
        g_txo.who = Rfc_self_addr();
        return;
    }
    const running_req &r = g_running.back();
    g_txo.peer = *r.peer;
    g_txo.who = r.who;
    g_txo.connaddr = r.connaddr;
    g_txo.conn = r.conn;
}

void Rfc_tx_end(void) {
    g_txo.open = 0;
    if (g_txo.peer == "e" || depth_of(g_txo.peer) == 0) forget_owner();
}

int Rfc_set_tx_cancel(RFC_TXCANCEL fn) {
    g_tx_cancel = fn;
    return 1;
}

int Rfc_set_tx_idle_bound(int seconds) {
    if (seconds < 1) return 0;
    g_tx_idle_s = seconds;
    return 1;
}

void rfc_hold_bounds_from_env(void) {
    const char *v = getenv("ZEM_TEST_RFC_HOLD_S");
    if (v) Rfc_set_hold_bounds(g_queue_bound, atoi(v));
    v = getenv("ZEM_TEST_RFC_TX_IDLE_S");
    if (v) Rfc_set_tx_idle_bound(atoi(v));
}

int rfc_held_requests(void) {
    int n = 0;
    for (auto &kv : g_held) n += (int)kv.second.size();
    return n;
}

int rfc_run_held(void) {
    watch_owner();
    if (g_held.empty()) return 1;
    int ok = 1;
    std::vector<std::string> peers;
    for (auto &kv : g_held) peers.push_back(kv.first);
    for (auto &p : peers) {
        for (;;) {
            // A request run below may hold or run others: look again each time.
            auto it = g_held.find(p);
            if (it == g_held.end()) break;
            if (it->second.empty()) {
                g_held.erase(it);
                break;
            }
            held_req &front = it->second.front();
            int gone = front.conn && rfc_conn_serial(front.connaddr.c_str()) != front.conn;
            int late = time(nullptr) - front.since > g_hold_s;
            if (!gone && !late && !may_run(p, front.conn ? nullptr : &front.src)) break;
            held_req h = std::move(front);
            it->second.pop_front();
            if (it->second.empty()) g_held.erase(it);
            if (gone) continue;  // nobody left to answer
            if (late) {
                ok = refuse_held(h, EMI_RFC_HELD_TOO_LONG, rfc_num((long)(time(nullptr) - h.since))) && ok;
                continue;
            }
            std::string body = h.body;
            body.push_back('\0');
            if (!run_counted(p, h.seqno, h.who.c_str(), body.data(), (int)h.body.size(),
                             h.conn ? nullptr : &h.src, h.conn ? h.connaddr.c_str() : nullptr, h.conn))
                ok = 0;
        }
    }
    return ok;
}

int rfc_registrations(void) {
    return (int)g_regs.size();
}

int rfc_allow_replies(const char *addr, long seqno) {
    reply_reg *r = new (std::nothrow) reply_reg;
    if (!r) {
        EMI(2, EMI_RFC_MTX_ALLOC);
        return 0;
    }
    r->addr = addr ? std::string(addr, strnlen(addr, RFC_ADDR_MAX)) : "";
    r->seqno = seqno;
    // The call has just gone out: over this connection, or as a datagram.
    r->conn = addr ? rfc_conn_serial(addr) : 0;
    g_regs.insert(g_regs.begin(), r);
    return 1;
}

int rfc_save_reply(long seqno, const char *sender, const char *frame, int framelen) {
    (void)sender;
    reply_reg *r = find_reg(seqno);
    if (!r) return 1;
    char *c = copy_frame(frame, framelen);
    if (!c) {
        EMI(2, EMI_RFC_MTX_ALLOC);
        return 0;
    }
    r->replies.push_back({c, framelen});
    return 1;
}

int rfc_save_reply_from(long seqno, const char *connaddr, const sockaddr_in *src, const char *frame,
                        int framelen) {
    reply_reg *r = find_reg(seqno);
    if (!r) return 1;
    // Only the very connection the request went out on, or for a datagram
    // call the address it went to, may answer it.
    int ok;
    if (connaddr)
        ok = r->conn != 0 && rfc_conn_serial(connaddr) == r->conn;
    else
        ok = r->conn == 0 && src && source_matches(r->addr.c_str(), src);
    if (!ok) {
        rfc_trace("[%s] reply %ld from elsewhere dropped\n", rfc_g.self.c_str(), seqno);
        return 1;
    }
    return rfc_save_reply(seqno, connaddr, frame, framelen);
}

int rfc_count_replies(const char *addr, long seqno) {
    (void)addr;
    reply_reg *r = find_reg(seqno);
    return r ? (int)r->replies.size() : 0;
}

char *rfc_get_reply(const char *addr, long seqno, int *len) {
    (void)addr;
    reply_reg *r = find_reg(seqno);
    if (!r || r->replies.empty()) return nullptr;
    stored_reply s = r->replies.back();
    r->replies.pop_back();
    if (len) *len = s.len;
    if (r->replies.empty()) {
        unlink_reg(r);
        delete r;
    }
    return s.frame;
}

int rfc_delete_replies(const char *addr, long seqno) {
    (void)addr;
    reply_reg *r = find_reg(seqno);
    if (!r) return 1;
    unlink_reg(r);
    for (auto &s : r->replies) mtx_free(rfc_mtx(), s.frame);
    delete r;
    return 1;
}

int rfc_exec_request(long seqno, const char *kind, const char *protocol, const char *sender, char *body,
                     int bodylen) {
    (void)kind;
    (void)protocol;
    sockaddr_in src{};
    int from_dgram = rfc_dgram_src_set;
    if (from_dgram) src = rfc_dgram_src;
    rfc_dgram_src_set = 0;
    // The outer caller waits aside while the request runs (moved, not
    // copied). A sender too long to be a caller leaves the outer caller in
    // place, as the setter would.
    std::string caller;
    caller.swap(rfc_g.caller);
    size_t senderlen = sender ? strlen(sender) : 0;
    if (senderlen <= RFC_ADDR_MAX) {
        rfc_g.caller.assign(sender ? sender : "", senderlen);
    } else {
        Rfc_set_caller(sender);  // refuses it with its message
        rfc_g.caller = caller;
    }
    int priv = Rfc_get_active_privilege();
    char *result = nullptr;
    int resultlen = 0;
    RFC_REQHANDLER h = Rfc_get_request_handler();
    rfc_g.exec_depth++;
    int ok = h ? h(rfc_mtx(), body, bodylen, &result, &resultlen) : 0;
    rfc_g.exec_depth--;
    Rfc_set_active_privilege(priv);
    if (!ok) {
        if (result) mtx_free(rfc_mtx(), result);
        result = nullptr;
        resultlen = 0;
    }
    rfc_g.caller = std::move(caller);
    int sent = 1;
    if (seqno != 0) {
        // A datagram request is answered to its source only.
        if (from_dgram)
            sent = reply_to_source(&src, seqno, result, resultlen);
        else
            sent = rfc_send_reply(sender, result, resultlen, (int)seqno);
        if (!sent) EMI(2, EMI_RFC_SEND_MSG_FAILED);
    }
    if (result) mtx_free(rfc_mtx(), result);
    if (!sent) return 0;
    if (!ok) {
        EMI(2, EMI_RFC_REMOTE_FAILED);
        return 0;
    }
    return 1;
}

int recv_msg(const char *connaddr, char *frame, int framelen, int *malformed) {
    if (malformed) *malformed = 0;
    sockaddr_in src{};
    int from_dgram = rfc_dgram_src_set;
    if (from_dgram) src = rfc_dgram_src;
    rfc_dgram_src_set = 0;
    // The split copy lives until the dispatch ends (a request's body is
    // used while it runs); most frames fit on the stack. A frame that the
    // reader let go of for this dispatch is split where it lies.
    const rfc_frame_conn *fc = rfc_g.frame;
    bool in_place = connaddr && fc && fc->frame == frame && fc->addr == connaddr;
    char small[1024];
    std::string big;
    char *copy = in_place ? frame : small;
    if (!in_place) {
        if ((size_t)framelen + 1 > sizeof small) {
            big.resize((size_t)framelen + 1);
            copy = big.data();
        }
        memcpy(copy, frame, (size_t)framelen);
        copy[framelen] = '\0';
    }
    long seqno = 0;
    char *kind = nullptr, *protocol = nullptr, *sender = nullptr, *body = nullptr, *cuts[8];
    int bodylen = 0;
    if (!rfc_split_msg(copy, framelen, cuts, &seqno, nullptr, nullptr, &kind, &protocol, &sender, &body,
                       &bodylen)) {
        if (malformed) *malformed = 1;
        EMI(2, EMI_RFC_PARSE_MSG_FAILED);
        return 1;
    }
    // Who sent it: the connection's greeting, or the datagram's source (the
    // header's sender field is the peer's own claim).
    const char *who = connaddr ? connaddr : sender;
    std::string dgram_who;
    if (!connaddr && from_dgram) {
        dgram_who = rfc_ip_text(src.sin_addr.s_addr) + ":" + rfc_num(ntohs(src.sin_port));
        who = dgram_who.c_str();
    }
    if (rfc_is_text(kind, "reply")) {
        if (in_place) rfc_join_msg(cuts);  // stored as it came
        if (!rfc_save_reply_from(seqno, connaddr, from_dgram ? &src : nullptr, frame, framelen)) {
            EMI(2, EMI_RFC_SAVE_REPLY_FAILED);
            return 0;
        }
        return 1;
    }
    if (rfc_is_text(kind, "request")) {
        if (!rfc_is_text(protocol, "rfc")) {
            EMI(2, EMI_RFC_BAD_MSG_RECV, protocol);
            std::string b(body, strnlen(body, (size_t)bodylen));
            if (b.size() > 200) b.resize(200);
            EMI(2, EMI_RFC_BAD_MSG_RECV, b.c_str());
            return 0;
        }
        // Past the nesting bounds, or behind earlier requests of its peer,
        // a request waits; the connection is still read meanwhile.
        // The connection's serial, looked up once for the request.
        rfc_conn *via = connaddr ? rfc_conn_at(rfc_conn_for(connaddr)) : nullptr;
        unsigned long conn = via ? via->serial : 0;
        std::string peer = peer_key(connaddr, conn, from_dgram ? &src : nullptr);
        auto q = g_held.find(peer);
        if ((q != g_held.end() && !q->second.empty()) || !may_run(peer, from_dgram ? &src : nullptr)) {
            held_req h{seqno,        who, connaddr ? connaddr : "",
                       conn,         src, std::string(body, (size_t)bodylen),
                       time(nullptr)};
            return hold(peer, std::move(h));
        }
        return run_counted(peer, seqno, who, body, bodylen, from_dgram ? &src : nullptr, connaddr, conn);
    }
    return 1;
}
