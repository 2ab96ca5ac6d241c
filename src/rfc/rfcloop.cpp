// The event loop: the single place where the engine waits for the network.
// Each pass runs the periodic duties, accepts connections, reads datagrams
// and batches of TCP frames and dispatches them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "emi.h"
#include "interp.h"
#include "plat/Fdio.h"
#include "rfc_int.h"
#include "rfcup_int.h"

const char rfc_any_event_marker[] = "<any event>";

// Connections accepted in one pass of the loop at most: the rest of the pass
// serves the connections already there.
#define RFC_ACCEPTS_PER_PASS 16

namespace {

time_t g_keepalive_stamp = 0;
int g_scan_period = 300;
int g_ping_age = 900;
// A wait without limit over a connection gives its peer up after this much
// silence (a live peer pings at least every 1200 s).
int g_silence_s = 1500;

RFC_IDLEFN g_idle_fn = nullptr;
intptr_t g_idle_data = 0;
int g_idle_timeout = 0;
time_t g_last_activity = 0;

// A connection accepted but not yet greeted: its greeting is read as it
// arrives, so a silent peer never holds up the loop.
struct pending_greeting {
    int sock;
    long deadline_ms;
    std::string bytes;
};
std::vector<pending_greeting> g_pending;

// A descriptor came free: accepting goes on when it had stopped.
void resume_accepting(void) {
    if (rfc_is_listening() && Rfc_list_sock >= 0 && !rfc_sockset_has(rfc_select_set(), Rfc_list_sock)) {
        rfc_add_socket(Rfc_list_sock);
        EMI(4, EMI_RFC_SOCKET_FREED);
        emi_flush(0);
    }
}

void drop_pending(size_t i) {
    rfc_remove_socket(g_pending[i].sock);
    close(g_pending[i].sock);
    g_pending.erase(g_pending.begin() + (long)i);
    resume_accepting();
}

// Registers a greeted connection; 1, or 0 when registration or the listen
// callback failed.
int register_greeted(int s, const std::string &a) {
    rfc_trace("[%s] read tcp address message on %d: [%s]\n", rfc_g.self.c_str(), s, a.c_str());
    intptr_t data = 0;
    RFC_CONNFN cb = rfc_listen_callback(&data);
    if (!rfc_new_conn(a.c_str(), s, cb, data)) {
        close(s);
        return 0;
    }
    if (!rfc_call_conn_callback(a.c_str(), cb, data, "connected")) {
        free_conn(a.c_str());
        return 0;
    }
    return 1;
}

// Reads what arrived of pending greeting i. 1 (also when the connection was
// given up), 0 on failure; *gone tells that entry i left the list.
int read_greeting(size_t i, int *gone) {
    *gone = 0;
    pending_greeting &p = g_pending[i];
    size_t want = RFC_GREETING_HEADLEN;
    int len = 0;
    for (;;) {
        if (p.bytes.size() >= RFC_GREETING_HEADLEN) {
            if (!rfc_check_greeting_head(p.bytes.data(), &len)) {
                std::string shown = p.bytes.substr(0, RFC_GREETING_HEADLEN);
                for (char &c : shown)
                    if (c == '\0') c = ' ';
                EMI(2, EMI_RFC_BAD_MSG_ADDR, shown.c_str());
                emi_flush(0);
                drop_pending(i);
                *gone = 1;
                return 1;
            }
            want = RFC_GREETING_HEADLEN + (size_t)len;
        }
        if (p.bytes.size() >= want && want > RFC_GREETING_HEADLEN) break;
        char buf[RFC_GREETING_HEADLEN + RFC_ADDR_MAX];
        ssize_t n = recv(p.sock, buf, want - p.bytes.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop_pending(i);
            *gone = 1;
            return 1;
        }
        if (n < 0) return 1;  // the rest comes later
        p.bytes.append(buf, (size_t)n);
    }
    std::string addr = p.bytes.substr(RFC_GREETING_HEADLEN);
    int s = p.sock;
    rfc_remove_socket(s);
    g_pending.erase(g_pending.begin() + (long)i);
    *gone = 1;
    if (!rfc_check_address_text(addr.data(), (int)addr.size())) {
        EMI(2, EMI_RFC_BAD_MSG_ADDR, addr.c_str());
        emi_flush(0);
        close(s);
        resume_accepting();
        return 1;
    }
    return register_greeted(s, addr);
}

// Greetings that arrived (ready set) or ran out of time.
int serve_greetings(RFC_SOCKSET *ready, int *nready) {
    long now = fdio_now_ms();
    for (size_t i = 0; i < g_pending.size();) {
        int gone = 0;
        if (rfc_sockset_has(ready, g_pending[i].sock)) {
            (*nready)--;
            if (!read_greeting(i, &gone)) return 0;
        } else if (now > g_pending[i].deadline_ms) {
            EMI(2, EMI_RFC_PEER_ADDRESS);
            emi_flush(0);
            drop_pending(i);
            gone = 1;
        }
        if (!gone) i++;
    }
    return 1;
}

int idle_check(void) {
    time_t now = time(nullptr);
    long idle = (long)(now - g_last_activity);
    if (idle <= g_idle_timeout) return 1;
    if (!g_idle_fn) return 1;
    std::string t = rfc_num(g_idle_timeout / 60), i = rfc_num(idle / 60);
    if (!g_idle_fn(g_idle_data, t.c_str(), i.c_str())) {
        EMI(2, EMI_RFC_CALLBACK_FAILED);
        return 0;
    }
    return 1;
}

void stop_accepting(void) {
    if (Rfc_list_sock >= 0) rfc_remove_socket(Rfc_list_sock);
    EMI(4, EMI_RFC_OUT_OF_SOCKETS, rfc_num(rfc_conn_slots()).c_str());
    emi_flush(0);
}

// One datagram: 1 (also when skipped), 0 on failure.
int read_datagram(void) {
    static char buf[RFC_UDP_MAX + 1];
    sockaddr_in src{};
    socklen_t sl = sizeof src;
    ssize_t n = recvfrom(Rfc_msgsock, buf, RFC_UDP_MAX, MSG_DONTWAIT, (sockaddr *)&src, &sl);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 1;
        EMI(2, EMI_RFC_RECVFROM, rfc_num(errno).c_str());
        return 0;
    }
    buf[n] = '\0';
    rfc_trace("process udp message\n");
    rfc_trace("[%s] read udp message on %d: [%s]\n", rfc_g.self.c_str(), Rfc_msgsock, buf);
    if (n < RFC_PREFIXLEN || memcmp(buf, RFC_MSG_PREFIX, RFC_PREFIXLEN) != 0) return 1;
    // The frame as announced: the length field must match what arrived.
    int len = (int)n;
    if (len > RFC_HEADLEN && buf[len - 1] != '\0') {
        // a sender that left out the closing zero byte
        buf[len] = '\0';
        len++;
    }
    rfc_dgram_src = src;
    rfc_dgram_src_set = 1;
    int malformed = 0;
    int ok = recv_msg(nullptr, buf, len, &malformed);
    rfc_dgram_src_set = 0;
    if (!ok) return 0;
    if (malformed) emi_flush(0);
    return 1;
}

int read_batch(RFC_SOCKSET *ready, int *nready) {
    rfc_trace("[%s] reading a batch of tcp messages\n", rfc_g.self.c_str());
    // The connections of the ready sockets, served in table order; most
    // passes have a few, so the table itself is not walked. Each entry is
    // the slot number over the socket's place in the ready set.
    long long small[64];
    std::vector<long long> big;
    long long *order = small;
    int n = 0;
    if (ready->socks.size() > sizeof small / sizeof small[0]) {
        big.resize(ready->socks.size());
        order = big.data();
    }
    for (size_t r = 0; r < ready->socks.size(); r++) {
        int slot = rfc_slot_of_socket(ready->socks[r]);
        if (slot) order[n++] = (long long)slot << 32 | (long long)r;
    }
    std::sort(order, order + n);
    // With several connections to serve, their replies go out together at the
    // end, or when the batch has run for more than a millisecond or so.
    int was = rfc_g.cork, was_rank = rfc_g.cork_rank, ok = 1;
    long long since = 0;
    if (n > 1) {
        rfc_g.cork = 1;
        since = fdio_now_ms();
    }
    for (int k = 0; k<n && * nready> 0; k++) {
        int i = (int)(order[k] >> 32);
        rfc_g.cork_rank = (int)(order[k] & 0xffffffff);
        // Earlier requests of the batch may have freed or replaced it.
        rfc_conn *c = rfc_conn_at(i);
        if (!c || !c->address[0]) continue;
        if (!rfc_sockset_has(ready, c->socket)) continue;
        (*nready)--;
        if (!rfc_slot_is_current(i)) {
            EMI(2, EMI_RFC_DISCONNECTED, c->address);
            emi_flush(0);
            rfc_release_slot(c);
            continue;
        }
        // The socket is non-blocking: a readiness that went stale meanwhile
        // (a nested loop read it) costs one empty read, not a second poll.
        if (!read_cmsg(c)) {
            ok = 0;
            break;
        }
        if (n > 1 && !rfc_g.corked.empty() && fdio_now_ms() - since >= 2) {
            Rfc_send_held();
            since = fdio_now_ms();
        }
    }
    rfc_g.cork = was;
    rfc_g.cork_rank = was_rank;
    if (!rfc_send_corked() || rfc_g.cork_failed) ok = 0;
    rfc_g.cork_failed = 0;
    if (!ok) return 0;
    rfc_trace("[%s] finished reading batch of tcp messages\n", rfc_g.self.c_str());
    return 1;
}

// Datagram and TCP input of one pass; 0 on failure.
int read_input(RFC_SOCKSET *ready, int *nready) {
    if (Rfc_msgsock >= 0 && rfc_sockset_has(ready, Rfc_msgsock)) {
        if (!read_datagram()) return 0;
        if (!rfc_select(nready, rfc_select_set(), ready, 10, 1)) {
            EMI(2, EMI_RFC_POLL_FOR_EVENTS_FAILED);
            return 0;
        }
        if (Rfc_msgsock >= 0 && rfc_sockset_has(ready, Rfc_msgsock)) (*nready)--;
        *nready += rfc_mark_buffered(ready);
    }
    if (!g_pending.empty() && !serve_greetings(ready, nready)) return 0;
    if (*nready > 0 && !read_batch(ready, nready)) return 0;
    return rfc_run_held();
}

// Accepts what the listening socket holds, at most RFC_ACCEPTS_PER_PASS; 0
// when an accept failed.
int accept_some(void) {
    for (int k = 0; k < RFC_ACCEPTS_PER_PASS; k++) {
        if (!rfc_accept()) return 0;
        if (Rfc_list_sock < 0 || !rfc_sockset_has(rfc_select_set(), Rfc_list_sock)) break;
        pollfd p{Rfc_list_sock, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
    }
    return 1;
}

// 0 with a message when the connection serial of addr has been silent past
// the bound.
int peer_heard(const char *addr, unsigned long serial) {
    rfc_conn *c = rfc_conn_of(rfc_find_conn(addr));
    if (!c || c->serial != serial) return 1;
    long quiet = (long)(time(nullptr) - c->last_heard);
    if (quiet <= g_silence_s) return 1;
    EMI(2, EMI_RFC_PEER_SILENT, addr, rfc_num(quiet).c_str());
    return 0;
}

}  // namespace

int Rfc_set_silence_bound(int seconds) {
    if (seconds < 1) return 0;
    g_silence_s = seconds;
    return 1;
}

void rfc_test_set_keepalive(int scan_s, int idle_s) {
    g_scan_period = scan_s > 0 ? scan_s : 300;
    g_ping_age = idle_s > 0 ? idle_s : 900;
}

void Rfc_set_timestamp(RFC_IDLEFN fn, intptr_t data, int timeout) {
    g_idle_fn = fn;
    g_idle_data = data;
    g_idle_timeout = timeout > 0 ? timeout : 0;
    g_last_activity = time(nullptr);
}
void Rfc_unset_timestamp(void) {
    g_idle_timeout = 0;
}
int Rfc_set_timeout(int seconds) {
    g_idle_timeout = seconds > 0 ? seconds : 0;
    return seconds;
}
int Rfc_get_timeout(void) {
    return g_idle_timeout;
}
int Rfc_timestamp_is_set(void) {
    return g_idle_timeout > 0;
}
void Rfc_touch(time_t when) {
    g_last_activity = when;
}

int rfc_keepalive(void) {
    time_t now = time(nullptr);
    int slots = rfc_conn_slots(), seen = 0;
    for (int i = 1; i <= slots && seen < rfc_conn_in_use(); i++) {
        rfc_conn *c = rfc_conn_of(i);
        if (!c || !c->address[0]) continue;
        seen++;
        if (now - c->last_activity <= g_ping_age) continue;
        if (rfc_find_conn(c->address) != i) {
            EMI(2, EMI_RFC_DISCONNECTED, c->address);
            emi_flush(0);
            rfc_release_slot(c);
            continue;
        }
        if (c->read_state != 0 && c->bytes_read > 0 && now - c->last_progress > g_ping_age) {
            fprintf(
                stderr,
                " Warning!! -- Socket %d [%s] has pending read for %d seconds. Please check the client!\n",
                c->socket, c->address, (int)(now - c->last_progress));
            fflush(stderr);
        }
        c->last_activity = now;
        std::string addr = c->address;
        if (!rfc_send_msg(addr.c_str(), "", 0, "ping", "rfc", "", 0, 0, 1)) {
            EMI(2, EMI_RFC_SEND_MSG_FAILED);
            return 0;
        }
    }
    return 1;
}

int rfc_accept(void) {
    if (rfc_conn_in_use() >= rfc_conn_slots()) {
        if (!rfc_alloc_conn()) {
            EMI(2, EMI_RFC_CONN_LIMIT, rfc_num(rfc_conn_slots()).c_str());
            stop_accepting();
            return 1;
        }
    }
    rfc_trace("real accept %d \n", Rfc_list_sock);
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    int s = accept4(Rfc_list_sock, (sockaddr *)&sa, &sl, SOCK_CLOEXEC);
    if (s < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return 1;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            EMI(2, EMI_RFC_ACCEPT, rfc_num(errno).c_str());
            stop_accepting();
            return 1;
        }
        EMI(2, EMI_RFC_ACCEPT, rfc_num(errno).c_str());
        return 0;
    }
    rfc_trace("[%s] accepting connection on %d from %s\n", rfc_g.self.c_str(), s,
              rfc_ip_text(sa.sin_addr.s_addr).c_str());
    // Every socket is non-blocking: no read or write may stall the loop.
    if (rfc_set_nonblock(s) != 1) {
        EMI(2, EMI_RFC_SOCKET, rfc_num(errno).c_str());
        close(s);
        return 1;
    }
    int tag = etag_new();
    rfc_set_nodelay(s);
    emi_clear(tag);
    etag_delete(tag);
    if (g_pending.size() >= (size_t)RFC_MAX_SLOTS) {
        close(s);  // more half-open connections than the table could ever hold
        return 1;
    }
    g_pending.push_back({s, fdio_now_ms() + rfc_g.greeting_ms, std::string()});
    rfc_add_socket(s);
    return 1;
}

int rfc_wait(const char *addr, int seqno, int timeout) {
    int marker = addr == RFC_ANY_EVENT;
    // The watched peer's connection, by serial: a later connection that
    // greets with the same address is another peer.
    unsigned long watched = 0;
    if (addr && !marker && !Rfc_addrs_equal(addr, Rfc_self_addr())) watched = rfc_conn_serial(addr);
    time_t start = time(nullptr);
    time_t last = start;
    int server = !addr && seqno == 0 && timeout == 0;
    int calls = 0;
    if (server && Rfc_timestamp_is_set())
        g_last_activity = start;
    else if (timeout == RFC_WAIT_ANY_IDRAL)
        calls = interp_get_callcount();
    RFC_SOCKSET ready;
    for (;;) {
        if (timeout > 0 && time(nullptr) - start >= timeout) break;
        if (timeout == RFC_WAIT_ANY_IDRAL && interp_get_callcount() != calls) break;
        if (last - g_keepalive_stamp > g_scan_period) {
            g_keepalive_stamp = last;
            if (!rfc_keepalive()) return 0;
            if (seqno && rfc_count_replies(addr, seqno)) return 1;
        }
        if (server && Rfc_timestamp_is_set() && !idle_check()) return 0;
        RFC_LOOPHOOK hook = Rfc_get_loop_hook();
        if (hook) hook();
        if (timeout == RFC_WAIT_ANY_IDRAL && interp_get_callcount() != calls) break;
        int wait_ms;
        RFC_EVENTFN ev = Rfc_get_eventfunc();
        if (ev) {
            if (!ev(rfc_select_set())) {
                EMI(2, EMI_RFC_EVENTFUNC_FAILED);
                return 0;
            }
            wait_ms = 10;
        } else {
            wait_ms = timeout == -1 ? 0 : timeout == RFC_WAIT_ANY_IDRAL ? 10 : 1000;
        }
        // Replies that a batch around this wait holds back go out before it
        // may block.
        Rfc_send_held();
        // Pending output goes out first; a pass with pending output polls briefly.
        if (rfc_pending_output()) {
            rfc_flush_output(0);
            if (rfc_pending_output() && wait_ms > 10) wait_ms = 10;
        }
        int nready = 0;
        // Frames already read ahead are served without waiting.
        if (rfc_mark_buffered(nullptr) > 0) wait_ms = 0;
        if (!rfc_select(&nready, rfc_select_set(), &ready, wait_ms, 1)) {
            EMI(2, EMI_RFC_POLL_FOR_EVENTS_FAILED);
            return 0;
        }
        nready += rfc_mark_buffered(&ready);
        int happened = nready != 0;
        if (happened && Rfc_list_sock >= 0 && rfc_sockset_has(&ready, Rfc_list_sock)) {
            nready--;
            if (!accept_some()) {
                EMI(2, EMI_RFC_ACCEPT_FAILED);
                return 0;
            }
        }
        // Connections, greetings and their deadlines are served in every
        // pass, also while connects keep arriving. While an outgoing call
        // waits, a failed incoming request is reported and the wait goes on:
        // the call is not the request's.
        int tag = seqno ? etag_new() : 0;
        int ok = read_input(&ready, &nready);
        if (seqno) {
            if (!ok) emi_flush(tag);
            etag_delete(tag);
            ok = 1;
        }
        if (!ok) return 0;
        if (seqno && rfc_count_replies(addr, seqno)) return 1;
        if (timeout == -1 && !happened) break;
        if (watched && timeout == 0 && !peer_heard(addr, watched)) return 0;
        if (watched) {
            unsigned long now = rfc_conn_serial(addr);
            if (now != watched && (now != 0 || timeout == 0)) {
                EMI(2, EMI_RFC_LOST_PEER);
                return 0;
            }
        }
        if (happened && marker) return 1;
        last = time(nullptr);
        if (timeout == RFC_WAIT_ANY_IDRAL && last - start > 10) break;
    }
    if (seqno && rfc_count_replies(addr, seqno)) return 1;
    if (timeout > 0 && time(nullptr) - start >= timeout) return 1;
    return 0;
}
