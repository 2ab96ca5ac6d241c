// The connection table: registering, finding and freeing TCP connections by
// RFC address, and the socket sets the event loop polls.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emi.h"
#include "plat/Fdio.h"
#include "rfc_int.h"

HTBLID Rfc_conntbl = HTBLID_BAD, Rfc_addrtbl = HTBLID_BAD, Rfc_porttbl = HTBLID_BAD;

void rfc_set_dispatch(RFC_DISPATCHFN fn) {
    rfc_g.dispatch = fn;
}

// ---- socket sets ----

// The loop's set is mirrored in a persistent epoll set, so that a pass costs
// the ready sockets rather than every socket of the set. The vector stays the
// truth: the epoll set is made again from it whenever the two may disagree.
namespace {
int g_epfd = -1;
int g_ep_stale = 1;  // make the epoll set again before the next wait
int g_ep_off = 0;    // a descriptor epoll cannot watch: plain poll
std::vector<epoll_event> g_events;

void ep_add(int sock) {
    if (g_epfd < 0 || g_ep_stale) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = sock;
    if (epoll_ctl(g_epfd, EPOLL_CTL_ADD, sock, &ev) != 0 && errno != EEXIST) g_ep_stale = 1;
}

void ep_remove(int sock) {
    if (g_epfd < 0 || g_ep_stale) return;
    // A socket already closed left the epoll set with its last reference.
    if (epoll_ctl(g_epfd, EPOLL_CTL_DEL, sock, nullptr) != 0 && errno != ENOENT && errno != EBADF)
        g_ep_stale = 1;
}

// A forked child shares the parent's epoll set: it lets go of it and makes
// its own, so that neither changes the other's.
void ep_forked(void) {
    if (g_epfd >= 0) close(g_epfd);
    g_epfd = -1;
    g_ep_stale = 1;
}

// Makes the epoll set hold exactly the loop's set; 0 when epoll cannot serve.
int ep_sync(void) {
    if (g_ep_off) return 0;
    if (g_epfd >= 0 && !g_ep_stale) return 1;
    static int atfork = pthread_atfork(nullptr, nullptr, ep_forked);
    (void)atfork;
    if (g_epfd < 0)
        g_epfd = epoll_create1(EPOLL_CLOEXEC);
    else {
        close(g_epfd);
        g_epfd = epoll_create1(EPOLL_CLOEXEC);
    }
    if (g_epfd < 0) return 0;
    for (int s : rfc_g.selset.socks) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = s;
        if (epoll_ctl(g_epfd, EPOLL_CTL_ADD, s, &ev) == 0 || errno == EEXIST || errno == EBADF) continue;
        // A descriptor epoll does not take (a regular file): poll serves.
        close(g_epfd);
        g_epfd = -1;
        g_ep_off = 1;
        return 0;
    }
    g_ep_stale = 0;
    return 1;
}
}  // namespace

void rfc_sockset_add(RFC_SOCKSET *set, int sock) {
    if (sock < 0) return;
    if ((size_t)sock >= set->mark.size()) set->mark.resize((size_t)sock + 1 + 64, 0);
    // Added again, the number may name a socket opened since: epoll hears it
    // once more (a second add of the same socket is refused harmlessly).
    if (set == &rfc_g.selset) ep_add(sock);
    if (set->mark[(size_t)sock]) return;
    set->mark[(size_t)sock] = 1;
    set->socks.push_back(sock);
}

void rfc_sockset_remove(RFC_SOCKSET *set, int sock) {
    if (!rfc_sockset_has(set, sock)) return;
    set->mark[(size_t)sock] = 0;
    auto it = std::find(set->socks.begin(), set->socks.end(), sock);
    if (it != set->socks.end()) set->socks.erase(it);
    if (set == &rfc_g.selset) ep_remove(sock);
}

void rfc_sockset_clear(RFC_SOCKSET *set) {
    for (int s : set->socks)
        if (s >= 0 && (size_t)s < set->mark.size()) set->mark[(size_t)s] = 0;
    set->socks.clear();
    if (set == &rfc_g.selset) {
        if (g_epfd >= 0) close(g_epfd);
        g_epfd = -1;
        g_ep_stale = 1;
        g_ep_off = 0;
    }
}

int rfc_add_socket(int sock) {
    rfc_sockset_add(&rfc_g.selset, sock);
    return 1;
}

int rfc_remove_socket(int sock) {
    rfc_sockset_remove(&rfc_g.selset, sock);
    return 1;
}

RFC_SOCKSET *rfc_select_set(void) {
    return &rfc_g.selset;
}

// One wait (poll or epoll_wait), repeated when a signal interrupts it until
// the deadline has passed; its ready count, or -1 with 6546 raised. With
// spin_us, it first polls that many microseconds (never past the deadline)
// and only then sleeps.
template <class WAIT>
static int wait_retrying(int timeout_ms, WAIT wait, int spin_us = 0) {
    if (timeout_ms < 0) timeout_ms = 0;
    // The clock is read once for the deadline, not before the first wait
    // (which takes the whole timeout), and not at all for a wait that does
    // not block.
    long long deadline = timeout_ms > 0 ? fdio_deadline(timeout_ms) : 0;
    long long spin_until = 0;
    if (spin_us > 0 && timeout_ms > 0) spin_until = std::min(fdio_now_us() + spin_us, deadline * 1000);
    for (bool first = true;; first = false) {
        bool spinning = spin_until && fdio_now_us() < spin_until;
        int n = wait(spinning || timeout_ms == 0 ? 0 : first ? timeout_ms : fdio_left_ms(deadline));
        if (n > 0 || (n == 0 && !spinning)) return n;
        if (n < 0 && errno != EINTR) {
            EMI(2, EMI_RFC_SELECT, rfc_num(errno).c_str());
            return -1;
        }
        if (!spinning && (timeout_ms == 0 || fdio_now_ms() >= deadline)) return 0;
    }
}

// Conversing with one peer: the last waits each found one socket ready, the
// same one. That peer's next request then mostly comes sooner than a sleep
// and a wake-up of the process take, so the next wait polls before it
// sleeps. With several peers the loop sleeps at once: their requests gather
// meanwhile and are served in one pass.
#define RFC_SPIN_AFTER 3  // waits in a row that found the same one socket
static int g_alone_fd = -1;
static int g_alone_waits = 0;

static void note_ready(int n, int fd, int timeout_ms) {
    if (n == 0 && timeout_ms == 0) return;  // a poll that found nothing tells nothing
    if (n != 1) {
        g_alone_fd = -1;
        g_alone_waits = 0;
    } else if (fd == g_alone_fd) {
        if (g_alone_waits < RFC_SPIN_AFTER) g_alone_waits++;
    } else {
        g_alone_fd = fd;
        g_alone_waits = 1;
    }
}

// Waits on the loop's set through epoll; -1 when epoll cannot serve (the
// caller polls), else 1 / 0 as rfc_select.
static int select_epoll(int *nready, RFC_SOCKSET *ready, int timeout_ms) {
    if (!ep_sync()) return -1;
    size_t want = rfc_g.selset.socks.size() > 0 ? rfc_g.selset.socks.size() : 1;
    if (g_events.size() < want) g_events.resize(want);
    int spin_us = g_alone_waits >= RFC_SPIN_AFTER ? rfc_g.spin_us : 0;
    int n = wait_retrying(
        timeout_ms, [&](int ms) { return epoll_wait(g_epfd, g_events.data(), (int)want, ms); }, spin_us);
    if (n < 0) return 0;
    note_ready(n, n > 0 ? g_events[0].data.fd : -1, timeout_ms);
    int count = 0;
    if (ready) rfc_sockset_clear(ready);
    for (int i = 0; i < n; i++) {
        int fd = g_events[(size_t)i].data.fd;
        if (!rfc_sockset_has(&rfc_g.selset, fd)) {
            g_ep_stale = 1;  // a socket that left the set without telling epoll
            continue;
        }
        if (!(g_events[(size_t)i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
        count++;
        if (ready) rfc_sockset_add(ready, fd);
    }
    if (nready) *nready = count;
    return 1;
}

int rfc_select(int *nready, const RFC_SOCKSET *set, RFC_SOCKSET *ready, int timeout_ms, int mode) {
    if (set == &rfc_g.selset && mode == 1 && ready != &rfc_g.selset) {
        int r = select_epoll(nready, ready, timeout_ms);
        if (r >= 0) return r;
    }
    std::vector<pollfd> fds(set->socks.size());
    short ev = mode == 1 ? POLLIN : POLLOUT;
    for (size_t i = 0; i < fds.size(); i++) fds[i] = pollfd{set->socks[i], ev, 0};
    int n = wait_retrying(timeout_ms, [&](int ms) { return poll(fds.data(), fds.size(), ms); });
    if (n < 0) return 0;
    int count = 0;
    if (ready) rfc_sockset_clear(ready);
    if (n > 0) {
        for (auto &p : fds) {
            if (p.revents & POLLNVAL) continue;
            if (p.revents & (ev | POLLHUP | POLLERR)) {
                count++;
                if (ready) rfc_sockset_add(ready, p.fd);
            }
        }
    }
    if (nready) *nready = count;
    return 1;
}

int rfc_set_nonblock(int sock) {
    int fl = fcntl(sock, F_GETFL);
    if (fl < 0) return 0;
    if (fl & O_NONBLOCK) return 1;
    return fcntl(sock, F_SETFL, fl | O_NONBLOCK) == 0;
}

int rfc_set_nodelay(int sock) {
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        EMI(2, EMI_RFC_SOCKOPT, "TCP_NODELAY", rfc_num(sock).c_str());
        return 0;
    }
    return 1;
}

// ---- table ----

// Nil also for a slot of the table that no connection has used yet.
rfc_conn *rfc_conn_of(int connno) {
    return rfc_conn_at(connno);
}

int rfc_conn_slots(void) {
    return rfc_g.table_size;
}
int rfc_conn_in_use(void) {
    return rfc_g.in_use;
}

// Port text of an address: after the first colon up to the next, at most 7.
static int port_text(const char *addr, std::string &port) {
    const char *c = strchr(addr, ':');
    if (!c) return 0;
    const char *e = strchr(c + 1, ':');
    size_t n = e ? (size_t)(e - c - 1) : strlen(c + 1);
    if (n > 7) return 0;
    port.assign(c + 1, n);
    return 1;
}

// The registered addresses with a port, TAB-joined (nil when none).
static char *port_list(const std::string &port) {
    if (Rfc_porttbl == HTBLID_BAD) return nullptr;
    return (char *)htbl_get(Rfc_porttbl, port.c_str());
}

static std::vector<std::string> split_tabs(const char *list) {
    std::vector<std::string> out;
    if (!list) return out;
    const char *p = list;
    for (;;) {
        const char *t = strchr(p, '\t');
        out.emplace_back(p, t ? (size_t)(t - p) : strlen(p));
        if (!t) break;
        p = t + 1;
    }
    return out;
}

// The registered text that names the same endpoint as addr, or "".
static std::string registered_spelling(const char *addr) {
    std::string port;
    if (!port_text(addr, port)) return "";
    for (auto &s : split_tabs(port_list(port)))
        if (Rfc_addrs_equal(s.c_str(), addr)) return s;
    return "";
}

// The last address found as registered: a request and its reply look the
// same one up several times. Registering or freeing a connection forgets it.
static std::string g_hit_addr;
static int g_hit_conn = 0;

// Counts the changes of the tables: a slot whose address was found to name
// it at one count still does until the next.

void rfc_conntbl_changed(void) {
    g_hit_conn = 0;
    rfc_g.tables_gen++;
}

int rfc_slot_check(int connno) {
    rfc_conn *c = rfc_conn_at(connno);
    if (!c || !c->address[0]) return 0;
    size_t n = (size_t)connno;
    if (n >= rfc_g.found_at.size() || rfc_g.found_at[n] != rfc_g.tables_gen) {
        if (rfc_find_conn(c->address) != connno) return 0;
        if (n >= rfc_g.found_at.size()) rfc_g.found_at.resize(n + 64, 0);
        rfc_g.found_at[n] = rfc_g.tables_gen;
    }
    return 1;
}

int rfc_find_conn(const char *addr) {
    if (!addr || Rfc_conntbl == HTBLID_BAD) return 0;
    if (g_hit_conn && strcmp(g_hit_addr.c_str(), addr) == 0) return g_hit_conn;
    HTBL_VALUE v = htbl_get(Rfc_conntbl, addr);
    if (v) {
        g_hit_addr = addr;
        g_hit_conn = (int)v;
        return (int)v;
    }
    if (!strchr(addr, ':')) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr);
        return 0;
    }
    std::string s = registered_spelling(addr);
    if (s.empty()) return 0;
    return (int)htbl_get(Rfc_conntbl, s.c_str());
}

unsigned long rfc_conn_serial(const char *addr) {
    rfc_conn *c = rfc_conn_at(rfc_find_conn(addr));
    return c ? c->serial : 0;
}

int Rfc_connected(const char *addr) {
    return rfc_find_conn(addr) != 0;
}

int rfc_call_conn_callback(const char *addr, RFC_CONNFN callback, intptr_t data, const char *event) {
    if (!callback) return 1;
    rfc_trace("[%s] Calling callback function ...\n", rfc_g.self.c_str());
    if (!callback(data, addr, event)) {
        EMI(2, EMI_RFC_CALLBACK_FAILED);
        return 0;
    }
    return 1;
}

int rfc_alloc_conn(void) {
    int old = rfc_g.table_size;
    if (old >= RFC_MAX_SLOTS) {
        EMI(2, EMI_RFC_CONN_TABLE_GROW, rfc_num(RFC_MAX_SLOTS).c_str());
        return 0;
    }
    int grown = old + old / 2;
    if (grown <= old) grown = old + 1;
    if (grown > RFC_MAX_SLOTS) grown = RFC_MAX_SLOTS;
    rfc_g.table_size = grown;
    rfc_trace("[%s] rfc_alloc_conn: old %d %x, new %d %x\n", rfc_g.self.c_str(), old, 0u, grown, 0u);
    return 1;
}

// The lowest free slot (0-based), its record made when no record made so
// far is free; the table grows when every slot is in use. -1 on failure.
static int take_free_slot(void) {
    for (size_t i = 0; i < rfc_g.slots.size(); i++)
        if (!rfc_g.slots[i]->address[0]) return (int)i;
    if ((int)rfc_g.slots.size() >= rfc_g.table_size && !rfc_alloc_conn()) return -1;
    rfc_conn *c = (rfc_conn *)mtx_alloc(rfc_g.mtx, sizeof(rfc_conn));
    if (!c) {
        EMI(2, EMI_RFC_MTX_ALLOC);
        return -1;
    }
    memset(c, 0, sizeof *c);
    c->socket = -1;
    rfc_g.slots.push_back(c);
    return (int)rfc_g.slots.size() - 1;
}

// Takes a slot out of use: closes its socket and removes it from the sets.
static void clear_slot(rfc_conn *c) {
    if (c->socket >= 0) {
        // Out of the sets before the close, while epoll can still be told.
        rfc_remove_socket(c->socket);
        rfc_sockset_remove(&rfc_g.tcpset, c->socket);
        shutdown(c->socket, SHUT_RDWR);
        close(c->socket);
    }
    rfc_free_buffers(c);
    c->address[0] = '\0';
    c->socket = -1;
    c->callback = nullptr;
    c->cbdata = 0;
    rfc_g.in_use--;
    if (rfc_g.listening && Rfc_list_sock >= 0 && !rfc_sockset_has(&rfc_g.selset, Rfc_list_sock)) {
        rfc_add_socket(Rfc_list_sock);
        EMI(4, EMI_RFC_SOCKET_FREED);
        emi_flush(0);
    }
}

void rfc_release_slot(rfc_conn *conn) {
    if (conn && conn->address[0]) clear_slot(conn);
}

int rfc_new_conn(const char *addr, int sock, RFC_CONNFN callback, intptr_t data) {
    rfc_conntbl_changed();
    if (!addr || !*addr || strlen(addr) > RFC_ADDR_MAX || Rfc_conntbl == HTBLID_BAD) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr ? addr : "");
        return 0;
    }
    std::string port;
    if (!port_text(addr, port)) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr);
        EMI(2, EMI_RFC_HASHTABLE);
        return 0;
    }
    int old = rfc_find_conn(addr);
    if (old) {
        rfc_conn *oc = rfc_conn_of(old);
        if (!rfc_call_conn_callback(oc->address, oc->callback, oc->cbdata, "dropped")) return 0;
        if (!rfc_close_connection(oc)) {
            EMI(2, EMI_RFC_CLOSE_CONNECTION_FAILED);
            return 0;
        }
    }
    if (rfc_find_conn(addr)) {  // a callback registered it again
        EMI(2, EMI_RFC_HASHTABLE);
        return 0;
    }
    int slot = take_free_slot();
    if (slot < 0) return 0;
    if (!htbl_set(Rfc_conntbl, addr, (HTBL_VALUE)(slot + 1))) {
        EMI(2, EMI_RFC_HASHTABLE);
        EMI(2, EMI_RFC_HASHTABLE);
        return 0;
    }
    char *list = port_list(port);
    std::string joined = list ? std::string(list) + "\t" + addr : std::string(addr);
    char *nl = strdup(joined.c_str());
    if (!nl || !htbl_set(Rfc_porttbl, port.c_str(), (HTBL_VALUE)nl)) {
        free(nl);
        htbl_delete(Rfc_conntbl, addr);
        rfc_conntbl_changed();
        EMI(2, EMI_RFC_HASHTABLE);
        EMI(2, EMI_RFC_HASHTABLE);
        return 0;
    }
    free(list);
    rfc_conn *c = rfc_g.slots[slot];
    memset(c, 0, sizeof *c);
    snprintf(c->address, sizeof c->address, "%s", addr);
    c->socket = sock;
    if ((size_t)sock >= rfc_g.slot_of_sock.size()) rfc_g.slot_of_sock.resize((size_t)sock + 1 + 64, 0);
    rfc_g.slot_of_sock[(size_t)sock] = slot + 1;
    c->callback = callback;
    c->cbdata = data;
    static unsigned long serials = 0;
    c->serial = ++serials;
    c->last_activity = time(nullptr);
    c->last_progress = c->last_activity;
    c->last_heard = c->last_activity;
    rfc_conntbl_changed();
    rfc_set_nonblock(sock);
    rfc_g.in_use++;
    rfc_add_socket(sock);
    rfc_sockset_add(&rfc_g.tcpset, sock);
    rfc_trace("[%s] new connection (#%d) on %d: %s\n", rfc_g.self.c_str(), slot + 1, sock, addr);
    return 1;
}

int free_conn(const char *addr) {
    int n = rfc_find_conn(addr);
    if (!n) return 1;
    rfc_conntbl_changed();
    rfc_conn *c = rfc_conn_of(n);
    std::string port;
    int removed = 0;
    if (port_text(addr, port)) {
        char *list = port_list(port);
        std::vector<std::string> items = split_tabs(list);
        for (size_t i = 0; i < items.size(); i++) {
            if (!Rfc_addrs_equal(items[i].c_str(), addr)) continue;
            if ((int)htbl_get(Rfc_conntbl, items[i].c_str()) != n) continue;
            htbl_delete(Rfc_conntbl, items[i].c_str());
            items.erase(items.begin() + (long)i);
            removed = 1;
            break;
        }
        if (removed) {
            if (items.empty()) {
                htbl_delete(Rfc_porttbl, port.c_str());
            } else {
                std::string joined;
                for (auto &s : items) joined += (joined.empty() ? "" : "\t") + s;
                char *nl = strdup(joined.c_str());
                if (nl)
                    htbl_set(Rfc_porttbl, port.c_str(), (HTBL_VALUE)nl);
                else
                    htbl_delete(Rfc_porttbl, port.c_str());
            }
            free(list);
        }
    }
    if (!removed) htbl_delete(Rfc_conntbl, addr);
    rfc_conntbl_changed();
    rfc_trace("[%s] connection freed: %s on %d\n", rfc_g.self.c_str(), c->address, c->socket);
    clear_slot(c);
    rfc_trace("[%s] Returning from free_conn.\n", rfc_g.self.c_str());
    return 1;
}

int rfc_close_connection(rfc_conn *conn) {
    if (!conn || !conn->address[0]) return 1;
    std::string addr = conn->address;
    RFC_CONNFN cb = conn->callback;
    intptr_t data = conn->cbdata;
    rfc_trace("[%s] connection lost: %s\n", rfc_g.self.c_str(), addr.c_str());
    if (rfc_conn_of(rfc_find_conn(addr.c_str())) == conn) {
        free_conn(addr.c_str());
    } else {
        rfc_release_slot(conn);  // the tables no longer know it
    }
    rfc_trace("[%s] delete_connection completed.\n", rfc_g.self.c_str());
    return rfc_call_conn_callback(addr.c_str(), cb, data, "lost");
}

void Rfc_free_all_conns(void) {
    if (Rfc_list_sock >= 0) {
        rfc_remove_socket(Rfc_list_sock);
        shutdown(Rfc_list_sock, SHUT_RDWR);
        close(Rfc_list_sock);
        Rfc_list_sock = -1;
    }
    rfc_g.listening = 0;
    for (rfc_conn *c : rfc_g.slots)
        if (c->address[0]) {
            std::string a = c->address;
            if (rfc_conn_of(rfc_find_conn(a.c_str())) == c)
                free_conn(a.c_str());
            else
                rfc_release_slot(c);
        }
    if (Rfc_msgsock >= 0) {
        rfc_remove_socket(Rfc_msgsock);
        close(Rfc_msgsock);
        Rfc_msgsock = -1;
    }
}
