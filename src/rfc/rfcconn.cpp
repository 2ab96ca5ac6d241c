// The connection table: registering, finding and freeing TCP connections by
// RFC address, the resumable frame reader, frame writers over TCP and UDP,
// greeting reader, and host lookups.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emi.h"
#include "rfc_int.h"

HTBLID Rfc_conntbl = HTBLID_BAD, Rfc_addrtbl = HTBLID_BAD, Rfc_porttbl = HTBLID_BAD;

static std::string num(long v)
{
    char b[24];
    snprintf(b, sizeof b, "%ld", v);
    return b;
}

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void drop_greeting(int sock, int close_it);

void rfc_set_dispatch(RFC_DISPATCHFN fn) { rfc_g.dispatch = fn; }

// ---- socket sets ----

int rfc_sockset_has(const RFC_SOCKSET *set, int sock)
{
    return std::find(set->socks.begin(), set->socks.end(), sock) != set->socks.end();
}

static void set_add(RFC_SOCKSET *set, int sock)
{
    if (sock >= 0 && !rfc_sockset_has(set, sock)) set->socks.push_back(sock);
}

static void set_remove(RFC_SOCKSET *set, int sock)
{
    auto it = std::find(set->socks.begin(), set->socks.end(), sock);
    if (it != set->socks.end()) set->socks.erase(it);
}

int rfc_add_socket(int sock)
{
    set_add(&rfc_g.selset, sock);
    return 1;
}

int rfc_remove_socket(int sock)
{
    set_remove(&rfc_g.selset, sock);
    return 1;
}

RFC_SOCKSET *rfc_select_set(void) { return &rfc_g.selset; }

int rfc_select(int *nready, const RFC_SOCKSET *set, RFC_SOCKSET *ready, int timeout_ms, int mode)
{
    std::vector<pollfd> fds(set->socks.size());
    short ev = mode == 1 ? POLLIN : POLLOUT;
    for (size_t i = 0; i < fds.size(); i++) fds[i] = pollfd{set->socks[i], ev, 0};
    long deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    int n;
    for (;;) {
        long left = deadline - now_ms();
        n = poll(fds.data(), fds.size(), left > 0 ? (int)left : 0);
        if (n >= 0) break;
        if (errno != EINTR) {
            EMI(2, EMI_RFC_SELECT, num(errno).c_str());
            return 0;
        }
        if (now_ms() >= deadline) {
            n = 0;
            break;
        }
    }
    int count = 0;
    if (ready) ready->socks.clear();
    if (n > 0) {
        for (auto &p : fds) {
            if (p.revents & POLLNVAL) continue;
            if (p.revents & (ev | POLLHUP | POLLERR)) {
                count++;
                if (ready) ready->socks.push_back(p.fd);
            }
        }
    }
    if (nready) *nready = count;
    return 1;
}

// Waits until sock is readable (mode 1) or writable; 1 ready, 0 not, -1 error.
static int wait_sock(int sock, int mode, int timeout_ms)
{
    pollfd p{sock, (short)(mode == 1 ? POLLIN : POLLOUT), 0};
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        long left = deadline - now_ms();
        int n = poll(&p, 1, left > 0 ? (int)left : 0);
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int rfc_set_nonblock(int sock)
{
    int fl = fcntl(sock, F_GETFL);
    if (fl < 0) return 0;
    if (fl & O_NONBLOCK) return 1;
    return fcntl(sock, F_SETFL, fl | O_NONBLOCK) == 0;
}

// ---- table ----

rfc_conn *rfc_conn_of(int connno)
{
    if (connno < 1 || connno > (int)rfc_g.slots.size()) return nullptr;
    return rfc_g.slots[connno - 1];
}

int rfc_conn_slots(void) { return (int)rfc_g.slots.size(); }
int rfc_conn_in_use(void) { return rfc_g.in_use; }

// Port text of an address: after the first colon up to the next, at most 7.
static int port_text(const char *addr, std::string &port)
{
    const char *c = strchr(addr, ':');
    if (!c) return 0;
    const char *e = strchr(c + 1, ':');
    size_t n = e ? (size_t)(e - c - 1) : strlen(c + 1);
    if (n > 7) return 0;
    port.assign(c + 1, n);
    return 1;
}

// The registered addresses with a port, TAB-joined (nil when none).
static char *port_list(const std::string &port)
{
    if (Rfc_porttbl == HTBLID_BAD) return nullptr;
    return (char *)htbl_get(Rfc_porttbl, port.c_str());
}

static std::vector<std::string> split_tabs(const char *list)
{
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
static std::string registered_spelling(const char *addr)
{
    std::string port;
    if (!port_text(addr, port)) return "";
    for (auto &s : split_tabs(port_list(port)))
        if (Rfc_addrs_equal(s.c_str(), addr)) return s;
    return "";
}

int rfc_find_conn(const char *addr)
{
    if (!addr || Rfc_conntbl == HTBLID_BAD) return 0;
    HTBL_VALUE v = htbl_get(Rfc_conntbl, addr);
    if (v) return (int)v;
    if (!strchr(addr, ':')) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr);
        return 0;
    }
    std::string s = registered_spelling(addr);
    if (s.empty()) return 0;
    return (int)htbl_get(Rfc_conntbl, s.c_str());
}

int Rfc_connected(const char *addr) { return rfc_find_conn(addr) != 0; }

int rfc_call_conn_callback(const char *addr, RFC_CONNFN callback, intptr_t data, const char *event)
{
    if (!callback) return 1;
    rfc_trace("[%s] Calling callback function ...\n", rfc_g.self.c_str());
    if (!callback(data, addr, event)) {
        EMI(2, EMI_RFC_CALLBACK_FAILED);
        return 0;
    }
    return 1;
}

int rfc_alloc_conn(void)
{
    int old = (int)rfc_g.slots.size();
    if (old >= RFC_MAX_SLOTS) {
        EMI(2, EMI_RFC_CONN_TABLE_GROW, num(RFC_MAX_SLOTS).c_str());
        return 0;
    }
    int grown = old + old / 2;
    if (grown <= old) grown = old + 1;
    if (grown > RFC_MAX_SLOTS) grown = RFC_MAX_SLOTS;
    for (int i = old; i < grown; i++) {
        rfc_conn *c = (rfc_conn *)mtx_alloc(rfc_g.mtx, sizeof(rfc_conn));
        if (!c) {
            EMI(2, EMI_RFC_MTX_ALLOC);
            return rfc_g.slots.size() > (size_t)old;
        }
        memset(c, 0, sizeof *c);
        c->socket = -1;
        rfc_g.slots.push_back(c);
    }
    rfc_trace("[%s] rfc_alloc_conn: old %d %x, new %d %x\n", rfc_g.self.c_str(), old, 0u, grown, 0u);
    return 1;
}

static void free_readbuf(rfc_conn *c)
{
    if (c->partial) mtx_free(rfc_g.mtx, c->partial);
    c->partial = nullptr;
    c->partial_cap = 0;
    c->bytes_read = 0;
    c->expected_length = 0;
    c->read_state = 0;
}

static void free_buffers(rfc_conn *c)
{
    free_readbuf(c);
    if (c->ahead) mtx_free(rfc_g.mtx, c->ahead);
    c->ahead = nullptr;
    c->ahead_off = c->ahead_len = 0;
    if (c->outbuf) free(c->outbuf);
    c->outbuf = nullptr;
    c->outlen = c->outoff = 0;
}

// Takes a slot out of use: closes its socket and removes it from the sets.
static void clear_slot(rfc_conn *c)
{
    if (c->socket >= 0) {
        shutdown(c->socket, SHUT_RDWR);
        close(c->socket);
        rfc_remove_socket(c->socket);
        set_remove(&rfc_g.tcpset, c->socket);
    }
    free_buffers(c);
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

void rfc_release_slot(rfc_conn *conn)
{
    if (conn && conn->address[0]) clear_slot(conn);
}

int rfc_new_conn(const char *addr, int sock, RFC_CONNFN callback, intptr_t data)
{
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
    int slot = -1;
    for (size_t i = 0; i < rfc_g.slots.size(); i++)
        if (!rfc_g.slots[i]->address[0]) {
            slot = (int)i;
            break;
        }
    if (slot < 0) {
        if (!rfc_alloc_conn()) return 0;
        for (size_t i = 0; i < rfc_g.slots.size() && slot < 0; i++)
            if (!rfc_g.slots[i]->address[0]) slot = (int)i;
        if (slot < 0) return 0;
    }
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
        EMI(2, EMI_RFC_HASHTABLE);
        EMI(2, EMI_RFC_HASHTABLE);
        return 0;
    }
    free(list);
    rfc_conn *c = rfc_g.slots[slot];
    memset(c, 0, sizeof *c);
    snprintf(c->address, sizeof c->address, "%s", addr);
    c->socket = sock;
    c->callback = callback;
    c->cbdata = data;
    c->last_activity = time(nullptr);
    c->last_progress = c->last_activity;
    rfc_set_nonblock(sock);
    rfc_g.in_use++;
    rfc_add_socket(sock);
    set_add(&rfc_g.tcpset, sock);
    rfc_trace("[%s] new connection (#%d) on %d: %s\n", rfc_g.self.c_str(), slot + 1, sock, addr);
    return 1;
}

int free_conn(const char *addr)
{
    int n = rfc_find_conn(addr);
    if (!n) return 1;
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
                if (nl) htbl_set(Rfc_porttbl, port.c_str(), (HTBL_VALUE)nl);
                else htbl_delete(Rfc_porttbl, port.c_str());
            }
            free(list);
        }
    }
    if (!removed) htbl_delete(Rfc_conntbl, addr);
    rfc_trace("[%s] connection freed: %s on %d\n", rfc_g.self.c_str(), c->address, c->socket);
    clear_slot(c);
    rfc_trace("[%s] Returning from free_conn.\n", rfc_g.self.c_str());
    return 1;
}

int rfc_close_connection(rfc_conn *conn)
{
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

void Rfc_free_all_conns(void)
{
    while (!rfc_g.greetings.empty()) drop_greeting(rfc_g.greetings.front().sock, 1);
    if (Rfc_list_sock >= 0) {
        shutdown(Rfc_list_sock, SHUT_RDWR);
        close(Rfc_list_sock);
        rfc_remove_socket(Rfc_list_sock);
        Rfc_list_sock = -1;
    }
    rfc_g.listening = 0;
    for (rfc_conn *c : rfc_g.slots)
        if (c->address[0]) {
            std::string a = c->address;
            if (rfc_conn_of(rfc_find_conn(a.c_str())) == c) free_conn(a.c_str());
            else rfc_release_slot(c);
        }
    if (Rfc_msgsock >= 0) {
        close(Rfc_msgsock);
        rfc_remove_socket(Rfc_msgsock);
        Rfc_msgsock = -1;
    }
}

int rfc_set_nodelay(int sock)
{
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        EMI(2, EMI_RFC_SOCKOPT, "TCP_NODELAY", num(sock).c_str());
        return 0;
    }
    return 1;
}

static const char *addr_of_socket(int sock)
{
    for (rfc_conn *c : rfc_g.slots)
        if (c->address[0] && c->socket == sock) return c->address;
    return "Unknown";
}

int rfc_recv(int sock, char *buf, int len, int mode)
{
    int got = 0, waits = 0;
    while (got < len) {
        int want = std::min(len - got, RFC_IO_CHUNK);
        ssize_t n = recv(sock, buf + got, (size_t)want, 0);
        if (n > 0) {
            if (waits > 3) {
                fprintf(stderr, "[%s]: partial information received ... resumed after %d seconds!!\n",
                        addr_of_socket(sock), waits - 1);
                fflush(stderr);
            }
            waits = 0;
            got += (int)n;
            continue;
        }
        if (n == 0 || errno == ECONNRESET || errno == ETIMEDOUT) return mode == 1 ? 0 : -2;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (mode != 1) return got;
            if (++waits >= 30) {
                fprintf(stderr, "read would block on socket %d\n", sock);
                fflush(stderr);
                return -1;
            }
            if (wait_sock(sock, 1, 1000) < 0) {
                EMI(2, EMI_RFC_SELECT, num(errno).c_str());
                return -1;
            }
            continue;
        }
        EMI(2, EMI_RFC_RECV, num(errno).c_str());
        return -1;
    }
    return got;
}

// ---- reading frames ----

int rfc_has_buffered(const rfc_conn *c) { return c && c->address[0] && c->ahead_off < c->ahead_len; }

int rfc_mark_buffered(RFC_SOCKSET *ready)
{
    int added = 0;
    for (rfc_conn *c : rfc_g.slots)
        if (rfc_has_buffered(c) && c->socket >= 0 && (!ready || !rfc_sockset_has(ready, c->socket))) {
            if (ready) set_add(ready, c->socket);
            added++;
        }
    return added;
}

// Makes room for need bytes and a terminator in the record's buffer,
// growing as bytes arrive rather than by the announced length.
static int ensure_cap(rfc_conn *c, int need)
{
    if (need + 1 <= c->partial_cap) return 1;
    long cap = c->partial_cap > 0 ? c->partial_cap : RFC_READBUF_SIZE + 1;
    while (cap < need + 1) cap *= 2;
    long total = (long)RFC_HEADLEN + rfc_g.max_frame + 1;
    if (cap > total) cap = std::max<long>(total, need + 1);
    char *nb = (char *)(c->partial ? mtx_realloc(rfc_g.mtx, c->partial, (unsigned)cap)
                                   : mtx_alloc(rfc_g.mtx, (unsigned)cap));
    if (!nb) {
        EMI(2, EMI_RFC_MTX_ALLOC);
        return 0;
    }
    c->partial = nb;
    c->partial_cap = (int)cap;
    return 1;
}

// Reads what is there of the missing bytes. 1 progress or none, -2 closed, -1 error.
static int read_more(rfc_conn *c)
{
    int missing = c->expected_length;
    while (missing > 0) {
        if (c->ahead_off < c->ahead_len) {
            // Bytes already read with an earlier call.
            int take = std::min(missing, c->ahead_len - c->ahead_off);
            if (!ensure_cap(c, c->bytes_read + take)) return -1;
            memcpy(c->partial + c->bytes_read, c->ahead + c->ahead_off, (size_t)take);
            c->ahead_off += take;
            c->bytes_read += take;
            missing -= take;
            c->expected_length = missing;
            continue;
        }
        if (!c->ahead) {
            c->ahead = (char *)mtx_alloc(rfc_g.mtx, RFC_IO_CHUNK);
            if (!c->ahead) {
                EMI(2, EMI_RFC_MTX_ALLOC);
                return -1;
            }
        }
        // One read takes whatever is there, possibly the next frames too.
        ssize_t n = recv(c->socket, c->ahead, RFC_IO_CHUNK, 0);
        if (n > 0) {
            time_t now = time(nullptr);
            if (c->bytes_read > 0 && now - c->last_progress > 3) {
                fprintf(stderr, " Warning!! -- Socket %d [%s]'s input stopped for %d seconds.\n", c->socket,
                        c->address, (int)(now - c->last_progress));
                fflush(stderr);
            }
            c->last_progress = now;
            c->ahead_off = 0;
            c->ahead_len = (int)n;
            continue;
        }
        if (n == 0 || errno == ECONNRESET || errno == ETIMEDOUT) return -2;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
        rfc_trace("[%s]: recv returned %d, errno = %d\n", rfc_g.self.c_str(), (int)n, errno);
        return -1;
    }
    return 1;
}

static void give_back_buffer(char *buf, int cap)
{
    if (!rfc_g.spare && cap <= 4 * RFC_IO_CHUNK) {
        rfc_g.spare = buf;
        rfc_g.spare_cap = cap;
    } else {
        mtx_free(rfc_g.mtx, buf);
    }
}

// Closes conn after a fault of its peer; 1, or 0 with 6511 when the callback failed.
static int close_after_fault(rfc_conn *c)
{
    if (!rfc_close_connection(c)) {
        EMI(2, EMI_RFC_CLOSE_CONNECTION_FAILED);
        return 0;
    }
    return 1;
}

int read_cmsg(rfc_conn *c)
{
    static const char *steps[4] = {"reading message header", "finishing reading message header",
                                   "reading message body", "finishing reading message body"};
    if (!c || !c->address[0]) return 1;
    int failed_state = 0, rc = 0;
    for (;;) {
        switch (c->read_state) {
        case 0:
            rfc_trace("[%s] reading message on %d\n", rfc_g.self.c_str(), c->socket);
            if (!c->partial && rfc_g.spare) {
                c->partial = rfc_g.spare;
                c->partial_cap = rfc_g.spare_cap;
                rfc_g.spare = nullptr;
            }
            c->bytes_read = 0;
            c->expected_length = RFC_HEADLEN;
            if (!ensure_cap(c, RFC_HEADLEN)) return 0;
            memset(c->partial, 0, RFC_HEADLEN + 1);
            c->last_progress = time(nullptr);
            c->read_state = 1;
            [[fallthrough]];
        case 1:
            if (c->read_state == 1 && c->bytes_read > 0)
                rfc_trace("[%s] continue reading message on %d\n", rfc_g.self.c_str(), c->socket);
            rc = read_more(c);
            if (rc < 0) {
                failed_state = c->bytes_read > 0 ? 1 : 0;
                c->read_state = 5;
                break;
            }
            if (c->expected_length > 0) return 1;  // resumes at the next readiness
            c->read_state = 2;
            [[fallthrough]];
        case 2: {
            char *p = c->partial;
            p[RFC_HEADLEN] = '\0';
            rfc_trace("[%s] read tcp message header on %d: [%s]\n", rfc_g.self.c_str(), c->socket, p);
            long L = 0;
            int ok = memcmp(p, RFC_MSG_PREFIX, RFC_PREFIXLEN) == 0 && p[5] == ',' && p[14] == ';';
            for (int i = 6; ok && i < 14; i++) {
                if (!isdigit((unsigned char)p[i])) ok = 0;
                else L = L * 10 + (p[i] - '0');
            }
            if (!ok || L < 1 || L > RFC_MAX_LENGTH || L > rfc_g.max_frame) {
                std::string shown(p, strnlen(p, RFC_HEADLEN));
                EMI(2, EMI_RFC_BAD_MSG_CMSG, shown.c_str());
                emi_flush(0);
                free_readbuf(c);
                return close_after_fault(c);
            }
            c->expected_length = (int)L;
            c->read_state = 3;
            [[fallthrough]];
        }
        case 3:
            rc = read_more(c);
            if (rc < 0) {
                failed_state = c->bytes_read > RFC_HEADLEN ? 3 : 2;
                c->read_state = 5;
                break;
            }
            if (c->expected_length > 0) return 1;
            c->read_state = 4;
            [[fallthrough]];
        case 4: {
            // Let go of the buffer before the dispatch: a request may run a
            // nested loop that reads this connection again or frees it.
            char *frame = c->partial;
            int cap = c->partial_cap;
            int len = c->bytes_read;
            frame[len] = '\0';
            c->partial = nullptr;
            c->partial_cap = 0;
            c->bytes_read = 0;
            c->expected_length = 0;
            c->read_state = 0;
            std::string addr = c->address;
            int sock = c->socket;
            if (rfc_g.dump)
                rfc_trace("[%s] read tcp message on %d: [%s]\n", rfc_g.self.c_str(), sock,
                          rfc_dump_frame(frame, len).c_str());
            int malformed = 0, ok = 1;
            if (rfc_g.dispatch) ok = rfc_g.dispatch(addr.c_str(), frame, len, &malformed);
            give_back_buffer(frame, cap);
            if (!ok) return 0;
            if (malformed) {
                emi_flush(0);
                rfc_conn *now = rfc_conn_of(rfc_find_conn(addr.c_str()));
                if (now && now->socket == sock) return close_after_fault(now);
            }
            return 1;
        }
        case 5:
        default:
            break;
        }
        // state 5: error
        free_readbuf(c);
        if (rc == -2) return close_after_fault(c);
        EMI(2, EMI_RFC_RECV_WHILE,
            steps[failed_state == 0   ? 0
                  : failed_state == 1 ? 1
                  : failed_state == 2 ? 2
                                      : 3]);
        EMI(2, EMI_RFC_RECV_FROM_PEER, num(errno).c_str(), c->address);
        return 0;
    }
}

// ---- writing frames ----

// Socket address for datagrams to addr, cached in Rfc_addrtbl.
static const sockaddr_in *dgram_dest(const char *addr)
{
    if (Rfc_addrtbl == HTBLID_BAD) return nullptr;
    sockaddr_in *sa = (sockaddr_in *)htbl_get(Rfc_addrtbl, addr);
    if (sa) return sa;
    uint32_t ip = rfc_address_ip(addr);
    if (!ip) return nullptr;
    const char *c = strchr(addr, ':');
    long port = c ? strtol(c + 1, nullptr, 10) : 0;
    if (port < 1 || port > 65535) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr);
        return nullptr;
    }
    // Senders name themselves in datagrams: keep the cache bounded.
    if (htbl_count(Rfc_addrtbl) >= 4096) {
        HTBL_TV *tv = htbl_trav_start(Rfc_addrtbl);
        const char *k;
        HTBL_VALUE v;
        while (tv && htbl_trav_next(tv, &k, &v)) free((void *)v);
        htbl_clear(Rfc_addrtbl);
    }
    sa = (sockaddr_in *)calloc(1, sizeof *sa);
    if (!sa) {
        EMI(2, EMI_RFC_MTX_ALLOC);
        return nullptr;
    }
    sa->sin_family = AF_INET;
    sa->sin_port = htons((uint16_t)port);
    sa->sin_addr.s_addr = ip;
    if (!htbl_set(Rfc_addrtbl, addr, (HTBL_VALUE)sa)) {
        free(sa);
        EMI(2, EMI_RFC_HASHTABLE);
        return nullptr;
    }
    return sa;
}

int rfc_send(const char *addr, const char *frame, int framelen, int noreply)
{
    if (!addr) addr = "";
    int n = rfc_find_conn(addr);
    if (n) {
        rfc_conn *c = rfc_conn_of(n);
        if (rfc_g.dump)
            rfc_trace("[%s] sending [%s] to %s via %s on %d\n", rfc_g.self.c_str(),
                      rfc_dump_frame(frame, framelen).c_str(), addr, "tcp", c->socket);
        if (framelen < 16 || framelen > RFC_HEADLEN + RFC_MAX_LENGTH) {
            EMI(2, EMI_RFC_MSG_TOO_LONG);
            emi_flush(0);
            close_after_fault(c);
            return 0;
        }
        return rfc_write(c->socket, frame, framelen, c, noreply);
    }
    const sockaddr_in *sa = dgram_dest(addr);
    if (!sa) return 0;
    if (framelen > RFC_UDP_MAX) {
        EMI(2, EMI_RFC_UDP_TOO_LONG);
        return 0;
    }
    if (Rfc_msgsock < 0) {
        EMI(2, EMI_RFC_UNEXPECTED_CONNECT);
        return 0;
    }
    if (rfc_g.dump)
        rfc_trace("[%s] sending [%s] to %s via %s on %d\n", rfc_g.self.c_str(),
                  rfc_dump_frame(frame, framelen).c_str(), addr, "udp", Rfc_msgsock);
    ssize_t r = sendto(Rfc_msgsock, frame, (size_t)framelen, MSG_NOSIGNAL | MSG_DONTWAIT, (const sockaddr *)sa,
                       sizeof *sa);
    (void)r;
    return 1;
}

static int append_output(rfc_conn *c, const char *bytes, size_t len)
{
    size_t live = c->outlen - c->outoff;
    size_t cap_limit = 2 * (size_t)rfc_g.max_frame + 2 * RFC_HEADLEN;
    if (live + len > cap_limit) return 0;
    if (c->outoff > 0) {
        memmove(c->outbuf, c->outbuf + c->outoff, live);
        c->outlen = live;
        c->outoff = 0;
    }
    char *nb = (char *)realloc(c->outbuf, c->outlen + len);
    if (!nb) return 0;
    memcpy(nb + c->outlen, bytes, len);
    c->outbuf = nb;
    if (live == 0) c->out_progress = time(nullptr);
    c->outlen += len;
    return 1;
}

// Drops a connection whose peer does not take its output.
static int drop_stalled(rfc_conn *c, int noreply)
{
    fprintf(stderr, "write would block to socket %d\n", c->socket);
    fflush(stderr);
    if (!rfc_call_conn_callback(c->address, c->callback, c->cbdata, "dropped")) return 0;
    if (!close_after_fault(c)) return 0;
    if (noreply) return 1;
    EMI(2, EMI_RFC_LOST_PEER);
    return 0;
}

// Sends bytes now; *sent receives what went out. 1 ok (would block included),
// -1 the peer went away, -2 another error (errno).
static int send_now(int sock, const char *bytes, size_t len, size_t *sent)
{
    *sent = 0;
    while (*sent < len) {
        size_t want = std::min(len - *sent, (size_t)RFC_IO_CHUNK);
        ssize_t n = send(sock, bytes + *sent, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return 1;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EINVAL || errno == ENOTCONN)) return -1;
        return -2;
    }
    return 1;
}

static int write_failed(rfc_conn *c, int rc, int noreply)
{
    if (rc == -1) {
        if (c && !close_after_fault(c)) return 0;
        if (noreply) return 1;
        EMI(2, EMI_RFC_LOST_PEER);
        return 0;
    }
    EMI(2, EMI_RFC_WRITE, num(errno).c_str());
    emi_flush(0);
    if (c) close_after_fault(c);
    return 0;
}

int rfc_write(int sock, const char *bytes, int len, rfc_conn *conn, int noreply)
{
    if (len <= 0) return 1;
    if (conn && conn->outlen > conn->outoff) {
        if (!append_output(conn, bytes, (size_t)len)) return drop_stalled(conn, noreply);
        return 1;
    }
    size_t sent = 0;
    int rc = send_now(sock, bytes, (size_t)len, &sent);
    if (rc < 0) return write_failed(conn, rc, noreply);
    if (sent == (size_t)len) return 1;
    if (!conn) {
        // No record to keep the rest in: wait for the socket, at most the stall time.
        size_t off = sent;
        int waits = 0;
        while (off < (size_t)len) {
            if (waits++ >= rfc_g.write_stall_s) {
                fprintf(stderr, "write would block to socket %d\n", sock);
                fflush(stderr);
                if (noreply) return 1;
                EMI(2, EMI_RFC_LOST_PEER);
                return 0;
            }
            wait_sock(sock, 0, 1000);
            rc = send_now(sock, bytes + off, (size_t)len - off, &sent);
            if (rc < 0) return write_failed(nullptr, rc, noreply);
            if (sent) waits = 0;
            off += sent;
        }
        return 1;
    }
    if (!append_output(conn, bytes + sent, (size_t)len - sent)) return drop_stalled(conn, noreply);
    return 1;
}

int rfc_pending_output(void)
{
    int n = 0;
    for (rfc_conn *c : rfc_g.slots)
        if (c->address[0] && c->outlen > c->outoff) n++;
    return n;
}

int rfc_flush_output(int wait_ms)
{
    std::vector<pollfd> fds;
    std::vector<rfc_conn *> conns;
    for (rfc_conn *c : rfc_g.slots)
        if (c->address[0] && c->outlen > c->outoff) {
            fds.push_back(pollfd{c->socket, POLLOUT, 0});
            conns.push_back(c);
        }
    if (fds.empty()) return 1;
    int n = poll(fds.data(), fds.size(), wait_ms > 0 ? wait_ms : 0);
    if (n < 0 && errno != EINTR) {
        EMI(2, EMI_RFC_SELECT, num(errno).c_str());
        return 0;
    }
    int ok = 1;
    time_t now = time(nullptr);
    for (size_t i = 0; i < fds.size(); i++) {
        rfc_conn *c = conns[i];
        if (!c->address[0] || c->socket != fds[i].fd) continue;
        if (n > 0 && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            size_t sent = 0;
            int rc = send_now(c->socket, c->outbuf + c->outoff, c->outlen - c->outoff, &sent);
            if (rc < 0) {
                if (!write_failed(c, rc, 1)) ok = 0;
                continue;
            }
            if (sent) {
                c->outoff += sent;
                c->out_progress = now;
                if (c->outoff == c->outlen) {
                    free(c->outbuf);
                    c->outbuf = nullptr;
                    c->outlen = c->outoff = 0;
                }
                continue;
            }
        }
        if (now - c->out_progress >= rfc_g.write_stall_s)
            if (!drop_stalled(c, 1)) ok = 0;
    }
    return ok;
}

// ---- greetings ----

int rfc_recv_exact_within(int sock, char *buf, int len, int timeout_ms)
{
    long deadline = now_ms() + timeout_ms;
    int got = 0;
    while (got < len) {
        ssize_t n = recv(sock, buf + got, (size_t)(len - got), MSG_DONTWAIT);
        if (n > 0) {
            got += (int)n;
            continue;
        }
        if (n == 0) return -2;
        if (errno == ECONNRESET) return -2;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        long left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        int w = wait_sock(sock, 1, (int)left);
        if (w < 0) return 0;
    }
    return 1;
}

int rfc_send_all_within(int sock, const char *buf, int len, int timeout_ms)
{
    long deadline = now_ms() + timeout_ms;
    int off = 0;
    while (off < len) {
        ssize_t n = send(sock, buf + off, (size_t)(len - off), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            long left = deadline - now_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return 0;
            }
            if (wait_sock(sock, 0, (int)left) < 0) return 0;
            continue;
        }
        return 0;
    }
    return 1;
}

int read_addr(int sock, char *addr)
{
    long deadline = now_ms() + rfc_g.greeting_ms;
    addr[0] = '\0';
    int w = wait_sock(sock, 1, rfc_g.greeting_ms);
    if (w < 0) {
        EMI(2, EMI_RFC_POLL_FOR_EVENTS_FAILED);
        return 0;
    }
    if (w == 0) {
        EMI(2, EMI_RFC_PEER_ADDRESS);
        return 0;
    }
    char head[RFC_GREETING_HEADLEN + 1];
    long left = deadline - now_ms();
    int rc = rfc_recv_exact_within(sock, head, RFC_GREETING_HEADLEN, left > 0 ? (int)left : 0);
    if (rc == -2) return 0;
    if (rc == 0) {
        if (errno == ETIMEDOUT)
            EMI(2, EMI_RFC_PEER_ADDRESS);
        else
            EMI(2, EMI_RFC_RECV_WHILE, "reading rfc_address header");
        return 0;
    }
    head[RFC_GREETING_HEADLEN] = '\0';
    int n = 0;
    if (!rfc_check_greeting_head(head, &n)) {
        std::string shown(head, strnlen(head, RFC_GREETING_HEADLEN));
        EMI(2, EMI_RFC_BAD_MSG_ADDR, shown.c_str());
        emi_flush(0);
        return 0;
    }
    left = deadline - now_ms();
    rc = rfc_recv_exact_within(sock, addr, n, left > 0 ? (int)left : 0);
    if (rc == -2) return 0;
    if (rc == 0) {
        if (errno == ETIMEDOUT)
            EMI(2, EMI_RFC_PEER_ADDRESS);
        else
            EMI(2, EMI_RFC_RECV_WHILE, "reading rfc_address");
        addr[0] = '\0';
        return 0;
    }
    addr[n] = '\0';
    if (!rfc_check_address_text(addr, n)) {
        EMI(2, EMI_RFC_BAD_MSG_ADDR, addr);
        emi_flush(0);
        addr[0] = '\0';
        return 0;
    }
    return 1;
}

// ---- greetings read as they arrive ----

#define RFC_MAX_PENDING_GREETINGS 1024

static RFC_STATE::Greeting *find_greeting(int sock)
{
    for (auto &g : rfc_g.greetings)
        if (g.sock == sock) return &g;
    return nullptr;
}

static void drop_greeting(int sock, int close_it)
{
    for (size_t i = 0; i < rfc_g.greetings.size(); i++)
        if (rfc_g.greetings[i].sock == sock) {
            rfc_g.greetings.erase(rfc_g.greetings.begin() + (long)i);
            break;
        }
    rfc_remove_socket(sock);
    if (close_it) close(sock);
}

int rfc_greeting_add(int sock)
{
    if (sock < 0 || (int)rfc_g.greetings.size() >= RFC_MAX_PENDING_GREETINGS) return 0;
    if (find_greeting(sock)) return 1;
    rfc_set_nonblock(sock);
    rfc_g.greetings.push_back(RFC_STATE::Greeting{sock, now_ms() + rfc_g.greeting_ms, std::string()});
    rfc_add_socket(sock);
    return 1;
}

int rfc_greeting_pending(int sock) { return find_greeting(sock) != nullptr; }
int rfc_greeting_count(void) { return (int)rfc_g.greetings.size(); }

int rfc_greeting_step(int sock, char *addr)
{
    RFC_STATE::Greeting *g = find_greeting(sock);
    if (!g) return -1;
    addr[0] = '\0';
    for (;;) {
        size_t want = RFC_GREETING_HEADLEN;
        int n = 0;
        if (g->bytes.size() >= RFC_GREETING_HEADLEN) {
            if (!rfc_check_greeting_head(g->bytes.data(), &n)) {
                EMI(2, EMI_RFC_BAD_MSG_ADDR, g->bytes.substr(0, RFC_GREETING_HEADLEN).c_str());
                emi_flush(0);
                drop_greeting(sock, 1);
                return -1;
            }
            want += (size_t)n;
        }
        if (g->bytes.size() == want && n > 0) break;
        char buf[RFC_GREETING_HEADLEN + RFC_ADDR_MAX];
        ssize_t r = recv(sock, buf, want - g->bytes.size(), MSG_DONTWAIT);
        if (r > 0) {
            g->bytes.append(buf, (size_t)r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (r < 0 && errno != ECONNRESET) EMI(2, EMI_RFC_RECV_WHILE, "reading rfc_address");
        drop_greeting(sock, 1);
        return -1;
    }
    std::string text = g->bytes.substr(RFC_GREETING_HEADLEN);
    if (!rfc_check_address_text(text.data(), (int)text.size())) {
        EMI(2, EMI_RFC_BAD_MSG_ADDR, text.c_str());
        emi_flush(0);
        drop_greeting(sock, 1);
        return -1;
    }
    memcpy(addr, text.c_str(), text.size() + 1);
    drop_greeting(sock, 0);
    return 1;
}

int rfc_greeting_expire(void)
{
    long now = now_ms();
    int closed = 0;
    for (size_t i = 0; i < rfc_g.greetings.size();) {
        if (rfc_g.greetings[i].deadline_ms <= now) {
            drop_greeting(rfc_g.greetings[i].sock, 1);
            closed++;
        } else {
            i++;
        }
    }
    return closed;
}

// ---- host lookups ----

std::string rfc_ip_text(uint32_t a)
{
    char b[INET_ADDRSTRLEN];
    in_addr ia;
    ia.s_addr = a;
    inet_ntop(AF_INET, &ia, b, sizeof b);
    return b;
}

const char *rfc_gethostbyname(const char *host)
{
    static std::string name;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    int rc = host && *host ? getaddrinfo(host, nullptr, &hints, &res) : EAI_NONAME;
    if (rc != 0 || !res) {
        EMI(2, EMI_RFC_GETHOSTBYNAME, host ? host : "", num(rc).c_str());
        if (res) freeaddrinfo(res);
        return nullptr;
    }
    name = res->ai_canonname ? res->ai_canonname : host;
    freeaddrinfo(res);
    return name.c_str();
}

const char *rfc_host_ip(const char *host)
{
    static std::string ip;
    ip.clear();
    if (!host || !*host) return ip.c_str();
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        ip = rfc_ip_text(((sockaddr_in *)res->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(res);
    }
    return ip.c_str();
}

uint32_t rfc_address_ip(const char *addr)
{
    const char *c = addr ? strchr(addr, ':') : nullptr;
    if (!c) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr ? addr : "");
        return 0;
    }
    std::string host(addr, (size_t)(c - addr));
    in_addr ia;
    if (rfc_is_dotted(host.c_str())) return inet_pton(AF_INET, host.c_str(), &ia) == 1 ? ia.s_addr : 0;
    std::string ip = rfc_host_ip(host.c_str());
    if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &ia) == 1) return ia.s_addr;
    rfc_trace("No ip address found for %s\n", host.c_str());
    const char *c2 = strchr(c + 1, ':');
    if (!c2) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr);
        return 0;
    }
    const char *c3 = strchr(c2 + 1, ':');
    std::string name(c2 + 1, c3 ? (size_t)(c3 - c2 - 1) : strlen(c2 + 1));
    if (rfc_is_dotted(name.c_str()) && inet_pton(AF_INET, name.c_str(), &ia) == 1) return ia.s_addr;
    EMI(2, EMI_RFC_BAD_ADDRESS, addr);
    return 0;
}
