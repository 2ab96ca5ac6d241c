// Frames over TCP and UDP: the resumable frame reader with its read-ahead,
// and the writers that keep what a peer does not take yet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

static void free_readbuf(rfc_conn *c) {
    if (c->partial) mtx_free(rfc_g.mtx, c->partial);
    c->partial = nullptr;
    c->partial_cap = 0;
    c->bytes_read = 0;
    c->expected_length = 0;
    c->read_state = 0;
}

void rfc_free_buffers(rfc_conn *c) {
    free_readbuf(c);
    if (c->ahead) mtx_free(rfc_g.mtx, c->ahead);
    c->ahead = nullptr;
    c->ahead_off = c->ahead_len = 0;
    if (c->outbuf) free(c->outbuf);
    c->outbuf = nullptr;
    c->outlen = c->outoff = c->outcap = 0;
}

static const char *addr_of_socket(int sock) {
    for (rfc_conn *c : rfc_g.slots)
        if (c->address[0] && c->socket == sock) return c->address;
    return "Unknown";
}

int rfc_recv(int sock, char *buf, int len, int mode) {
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
            if (!fdio_wait(sock, POLLIN, fdio_deadline(1000)) && errno != ETIMEDOUT) {
                EMI(2, EMI_RFC_SELECT, rfc_num(errno).c_str());
                return -1;
            }
            continue;
        }
        EMI(2, EMI_RFC_RECV, rfc_num(errno).c_str());
        return -1;
    }
    return got;
}

// ---- reading frames ----

int rfc_has_buffered(const rfc_conn *c) {
    return c && c->address[0] && c->ahead_off < c->ahead_len;
}

// Runs on every pass of the loop: walks the table only while a connection
// may hold read-ahead bytes, and stops after the slots in use, not at the end
// of the table (so does rfc_pending_output with pending output).
int rfc_mark_buffered(RFC_SOCKSET *ready) {
    if (!rfc_g.maybe_ahead) return 0;
    int added = 0, seen = 0, holding = 0;
    for (size_t i = 0; i < rfc_g.slots.size() && seen < rfc_g.in_use; i++) {
        rfc_conn *c = rfc_g.slots[i];
        if (!c->address[0]) continue;
        seen++;
        if (!rfc_has_buffered(c)) continue;
        holding++;
        if (c->socket >= 0 && (!ready || !rfc_sockset_has(ready, c->socket))) {
            if (ready) rfc_sockset_add(ready, c->socket);
            added++;
        }
    }
    if (holding == 0) rfc_g.maybe_ahead = 0;
    return added;
}

// Makes room for need bytes and a terminator in the record's buffer,
// growing as bytes arrive rather than by the announced length.
static int ensure_cap(rfc_conn *c, int need) {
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

// Reads what the socket holds into c's read-ahead buffer, which holds no
// bytes now. 1 bytes came, 0 none yet, -2 closed, -1 error.
static int fill_ahead(rfc_conn *c) {
    if (!c->ahead && rfc_g.spare_ahead) {
        c->ahead = rfc_g.spare_ahead;
        rfc_g.spare_ahead = nullptr;
    }
    if (!c->ahead) {
        c->ahead = (char *)mtx_alloc(rfc_g.mtx, RFC_IO_CHUNK);
        if (!c->ahead) {
            EMI(2, EMI_RFC_MTX_ALLOC);
            return -1;
        }
    }
    for (;;) {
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
            if (c->reads++ % RFC_CPU_EVERY == 0) rfc_note_cpu(c);
            return 1;
        }
        if (n == 0 || errno == ECONNRESET || errno == ETIMEDOUT) return -2;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        rfc_trace("[%s]: recv returned %d, errno = %d\n", rfc_g.self.c_str(), (int)n, errno);
        return -1;
    }
}

// The length L of the frame whose 15-byte head is at p; -1 when the head is
// bad or L lies outside what a frame may announce.
static long frame_length(const char *p) {
    int ok = memcmp(p, RFC_MSG_PREFIX, RFC_PREFIXLEN) == 0 && p[5] == ',' && p[14] == ';';
    long L = ok ? rfc_digits8(p + 6) : 0;
    return L < 1 || L > RFC_MAX_LENGTH || L > rfc_g.max_frame ? -1 : L;
}

// Reads what is there of the missing bytes. 1 progress or none, -2 closed, -1 error.
static int read_more(rfc_conn *c) {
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
        int rc = fill_ahead(c);
        if (rc <= 0) return rc == 0 ? 1 : rc;
    }
    return 1;
}

void rfc_note_cpu(rfc_conn *c) {
    int cpu = -1;
    socklen_t len = sizeof cpu;
    if (getsockopt(c->socket, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0) cpu = -1;
    c->in_cpu1 = cpu >= 0 ? cpu + 1 : 0;
}

static void give_back_buffer(char *buf, int cap) {
    if (!rfc_g.spare && cap <= 4 * RFC_IO_CHUNK) {
        rfc_g.spare = buf;
        rfc_g.spare_cap = cap;
    } else {
        mtx_free(rfc_g.mtx, buf);
    }
}

// Closes conn after a fault of its peer; 1, or 0 with EMI_RFC_CLOSE_CONNECTION_FAILED when the callback
// failed.
static int close_after_fault(rfc_conn *c) {
    if (!rfc_close_connection(c)) {
        EMI(2, EMI_RFC_CLOSE_CONNECTION_FAILED);
        return 0;
    }
    return 1;
}

static int read_frame(rfc_conn *c, int slot);

// Dispatches the whole frame of len bytes at frame in buf, which read_frame
// has let go of: a request may run a nested loop that reads this connection
// again or frees it. buf is a read-ahead buffer of c (ahead set) or a partial
// buffer of cap bytes, and is kept for the next frames afterwards.
static int dispatch_frame(rfc_conn *c, int slot, char *buf, char *frame, int len, int cap, bool ahead) {
    frame[len] = '\0';
    c->last_heard = time(nullptr);
    // The connection's address, as long as the dispatch runs.
    char addr[RFC_ADDR_MAX + 1];
    size_t alen = strnlen(c->address, RFC_ADDR_MAX);
    memcpy(addr, c->address, alen);
    addr[alen] = '\0';
    int sock = c->socket;
    if (rfc_g.dump)
        rfc_trace("[%s] read tcp message on %d: [%s]\n", rfc_g.self.c_str(), sock,
                  rfc_dump_frame(frame, len).c_str());
    int malformed = 0, ok = 1;
    unsigned long epoch = rfc_g.epoch;
    // The request and its reply find the connection through addr without a
    // search while the tables stay as they are.
    rfc_frame_conn fc{addr, slot && rfc_conn_at(slot) == c && rfc_slot_known(slot) ? slot : 0,
                      rfc_g.tables_gen, frame};
    const rfc_frame_conn *outer = rfc_g.frame;
    rfc_g.frame = &fc;
    if (rfc_g.dispatch) ok = rfc_g.dispatch(addr, frame, len, &malformed);
    rfc_g.frame = outer;
    // A layer made anew meanwhile has freed the buffer with its context.
    if (rfc_g.epoch == epoch) {
        if (!ahead)
            give_back_buffer(buf, cap);
        else if (!rfc_g.spare_ahead)
            rfc_g.spare_ahead = buf;
        else
            mtx_free(rfc_g.mtx, buf);
    }
    if (!ok) return 0;
    if (malformed) {
        emi_flush(0);
        rfc_conn *now = rfc_conn_of(rfc_find_conn(addr));
        if (now && now->socket == sock) return close_after_fault(now);
    }
    return 1;
}

// Reads and dispatches what arrived of the next frame, telling the loop when
// bytes of a frame after it stay behind. A request may have freed the
// connection or made the layer anew: c is read only while it is a record of
// the table still.
int read_cmsg(rfc_conn *c) {
    int slot = c ? rfc_slot_of_socket(c->socket) : 0;
    int rc = read_frame(c, slot);
    if (!slot || rfc_conn_at(slot) != c)
        rfc_g.maybe_ahead = 1;  // cannot tell: the next pass looks
    else if (c->ahead_off < c->ahead_len)
        rfc_g.maybe_ahead = 1;
    return rc;
}

// slot is c's slot number (0: none).
static int read_frame(rfc_conn *c, int slot) {
    static const char *steps[4] = {"reading message header", "finishing reading message header",
                                   "reading message body", "finishing reading message body"};
    if (!c || !c->address[0]) return 1;
    int failed_state = 0, rc = 0;
    for (;;) {
        switch (c->read_state) {
            case 0: {
                rfc_trace("[%s] reading message on %d\n", rfc_g.self.c_str(), c->socket);
                // A frame that is the whole rest of what was read is dispatched
                // from the read-ahead buffer, not copied out first (with the
                // trace on, it takes the steps that trace its head).
                int filled = 1;
                c->bytes_read = 0;
                if (!rfc_g.dump && c->ahead_off == c->ahead_len) {
                    filled = rc = fill_ahead(c);
                    if (rc < 0) {
                        failed_state = 0;
                        c->read_state = 5;
                        break;
                    }
                }
                int avail = c->ahead_len - c->ahead_off;
                if (!rfc_g.dump && avail > RFC_HEADLEN && c->ahead_len < RFC_IO_CHUNK &&
                    frame_length(c->ahead + c->ahead_off) == avail - RFC_HEADLEN) {
                    char *buf = c->ahead, *p = buf + c->ahead_off;
                    c->ahead = nullptr;
                    c->ahead_off = c->ahead_len = 0;
                    return dispatch_frame(c, slot, buf, p, avail, RFC_IO_CHUNK, true);
                }
                if (!c->partial && rfc_g.spare) {
                    c->partial = rfc_g.spare;
                    c->partial_cap = rfc_g.spare_cap;
                    rfc_g.spare = nullptr;
                }
                c->bytes_read = 0;
                c->expected_length = RFC_HEADLEN;
                if (!ensure_cap(c, RFC_HEADLEN)) return 0;
                c->last_progress = time(nullptr);
                c->read_state = 1;
                if (!filled) return 1;  // resumes at the next readiness
                [[fallthrough]];
            }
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
                long L = frame_length(p);
                if (L < 0) {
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
                // Let go of the buffer before the dispatch.
                char *frame = c->partial;
                int cap = c->partial_cap;
                int len = c->bytes_read;
                c->partial = nullptr;
                c->partial_cap = 0;
                c->bytes_read = 0;
                c->expected_length = 0;
                c->read_state = 0;
                return dispatch_frame(c, slot, frame, frame, len, cap, false);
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
        EMI(2, EMI_RFC_RECV_FROM_PEER, rfc_num(errno).c_str(), c->address);
        return 0;
    }
}

// ---- writing frames ----

// Socket address for datagrams to addr, cached in Rfc_addrtbl.
static const sockaddr_in *dgram_dest(const char *addr) {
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

int rfc_send(const char *addr, const char *frame, int framelen, int noreply) {
    if (!addr) addr = "";
    return rfc_send_on(rfc_find_conn(addr), addr, frame, framelen, noreply);
}

int rfc_send_on(int n, const char *addr, const char *frame, int framelen, int noreply) {
    if (n) {
        rfc_conn *c = rfc_conn_at(n);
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
    ssize_t r = sendto(Rfc_msgsock, frame, (size_t)framelen, MSG_NOSIGNAL | MSG_DONTWAIT,
                       (const sockaddr *)sa, sizeof *sa);
    (void)r;
    return 1;
}

// An output buffer up to this size stays with its connection once empty.
#define RFC_KEPT_OUTPUT 2048

// The most bytes a connection's output may hold.
static size_t output_limit() {
    return 2 * (size_t)rfc_g.max_frame + 2 * RFC_HEADLEN;
}

static int append_output(rfc_conn *c, const char *bytes, size_t len) {
    size_t live = c->outlen - c->outoff;
    if (live + len > output_limit()) return 0;
    if (c->outoff > 0) {
        memmove(c->outbuf, c->outbuf + c->outoff, live);
        c->outlen = live;
        c->outoff = 0;
    }
    if (c->outlen + len > c->outcap) {
        char *nb = (char *)realloc(c->outbuf, c->outlen + len);
        if (!nb) return 0;
        c->outbuf = nb;
        c->outcap = c->outlen + len;
    }
    memcpy(c->outbuf + c->outlen, bytes, len);
    if (live == 0) c->out_progress = time(nullptr);
    c->outlen += len;
    rfc_g.maybe_output = 1;
    return 1;
}

// Room for len bytes as the whole output of c, which holds none, held back
// for the batch's end as the reply of slot; nil without memory.
static char *hold_room(rfc_conn *c, int slot, size_t len) {
    if (len > output_limit()) return nullptr;
    if (len > c->outcap) {
        char *nb = (char *)realloc(c->outbuf, len);
        if (!nb) return nullptr;
        c->outbuf = nb;
        c->outcap = len;
    }
    c->outoff = 0;
    c->outlen = len;
    c->out_progress = time(nullptr);
    rfc_g.corked.push_back({rfc_g.cork_rank, slot, -1});
    return c->outbuf;
}

char *rfc_held_room(int n, int len) {
    rfc_conn *c = rfc_conn_at(n);
    if (!c || !rfc_g.cork || rfc_g.dump || len <= 0 || len > RFC_IO_CHUNK || c->outlen > c->outoff)
        return nullptr;
    if (rfc_slot_of_socket(c->socket) != n) return nullptr;
    return hold_room(c, n, (size_t)len);
}

// Drops a connection whose peer does not take its output.
static int drop_stalled(rfc_conn *c, int noreply) {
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
static int send_now(int sock, const char *bytes, size_t len, size_t *sent) {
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
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EINVAL || errno == ENOTCONN))
            return -1;
        return -2;
    }
    return 1;
}

static int write_failed(rfc_conn *c, int rc, int noreply) {
    if (rc == -1) {
        if (c && !close_after_fault(c)) return 0;
        if (noreply) return 1;
        EMI(2, EMI_RFC_LOST_PEER);
        return 0;
    }
    EMI(2, EMI_RFC_WRITE, rfc_num(errno).c_str());
    emi_flush(0);
    if (c) close_after_fault(c);
    return 0;
}

int rfc_write(int sock, const char *bytes, int len, rfc_conn *conn, int noreply) {
    if (len <= 0) return 1;
    if (conn && conn->outlen > conn->outoff) {
        if (!append_output(conn, bytes, (size_t)len)) return drop_stalled(conn, noreply);
        return 1;
    }
    // A reply of a batch waits for the batch's end (rfc_send_corked); large
    // ones, and frames whose failure the writer must report, go at once.
    if (conn && noreply && rfc_g.cork && len <= RFC_IO_CHUNK) {
        int slot = rfc_slot_of_socket(sock);
        if (slot && rfc_conn_at(slot) == conn) {
            // Not pending output for the loop's walk unless the batch's end
            // leaves some behind.
            char *room = hold_room(conn, slot, (size_t)len);
            if (!room) return drop_stalled(conn, noreply);
            memcpy(room, bytes, (size_t)len);
            return 1;
        }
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
            fdio_wait(sock, POLLOUT, fdio_deadline(1000));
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

// Moves on the pending output of c: 1 when bytes went out or the send
// failed (*bad set when write_failed gave 0), 0 when the socket took nothing.
static int send_pending(rfc_conn *c, time_t now, int *bad) {
    size_t sent = 0;
    *bad = 0;
    int rc = send_now(c->socket, c->outbuf + c->outoff, c->outlen - c->outoff, &sent);
    if (rc < 0) {
        *bad = !write_failed(c, rc, 1);
        return 1;
    }
    if (!sent) return 0;
    c->outoff += sent;
    c->out_progress = now;
    if (c->outoff == c->outlen) {
        c->outlen = c->outoff = 0;
        if (c->outcap > RFC_KEPT_OUTPUT) {
            free(c->outbuf);
            c->outbuf = nullptr;
            c->outcap = 0;
        }
    }
    return 1;
}

// Sends what c holds back; 0 when that failed otherwise than by a vanished peer.
static int send_corked_of(rfc_conn *c, time_t now) {
    if (!c || !c->address[0] || c->outlen <= c->outoff) return 1;
    // What the socket does not take stays pending output for the loop.
    int bad = 0;
    send_pending(c, now, &bad);
    if (c->address[0] && c->outlen > c->outoff) rfc_g.maybe_output = 1;
    if (!bad) return 1;
    EMI(2, EMI_RFC_SEND_MSG_FAILED);
    return 0;
}

// Each client thread that a reply finds asleep costs the sending process a
// wake-up, in this machine about as much CPU as a whole request. Replies for
// the connections of one CPU go out back to back, so that the thread there is
// woken once and finds the rest waiting; the group, and within it the reply,
// of the newest request goes first, its client the likeliest to be awake.
void rfc_order_held(std::vector<rfc_held> &held) {
    size_t n = held.size();
    if (n < 2) return;
    // Newest first: ranks are places in one ready set, so counting them
    // orders the replies without comparing them.
    int lo = held[0].rank, hi = held[0].rank;
    for (const rfc_held &h : held) {
        lo = std::min(lo, h.rank);
        hi = std::max(hi, h.rank);
    }
    static std::vector<int> start;  // by rank - lo
    start.assign((size_t)(hi - lo) + 1, 0);
    for (const rfc_held &h : held) start[(size_t)(h.rank - lo)]++;
    int at = 0;
    for (size_t r = start.size(); r-- > 0;) {
        int k = start[r];
        start[r] = at;
        at += k;
    }
    static std::vector<rfc_held> newest_first;
    newest_first.resize(n);
    for (const rfc_held &h : held) newest_first[(size_t)start[(size_t)(h.rank - lo)]++] = h;
    // Then the groups in the order their newest reply comes, each keeping
    // that order: group numbers by CPU + 1 (0: unknown), counted from 1.
    static std::vector<int> group_of, group_at;
    group_at.assign(1, 0);
    for (const rfc_held &h : newest_first) {
        size_t cpu = (size_t)(h.cpu + 1);
        if (cpu >= group_of.size()) group_of.resize(cpu + 1, 0);
        if (!group_of[cpu]) {
            group_of[cpu] = (int)group_at.size();
            group_at.push_back(0);
        }
        group_at[(size_t)group_of[cpu]]++;
    }
    at = 0;
    for (int &g : group_at) {
        int k = g;
        g = at;
        at += k;
    }
    for (const rfc_held &h : newest_first)
        held[(size_t)group_at[(size_t)group_of[(size_t)(h.cpu + 1)]]++] = h;
    for (const rfc_held &h : newest_first) group_of[(size_t)(h.cpu + 1)] = 0;
}

int rfc_send_corked(void) {
    if (rfc_g.corked.empty()) return 1;
    int ok = 1;
    time_t now = time(nullptr);
    for (rfc_held &h : rfc_g.corked) {
        const rfc_conn *c = rfc_conn_at(h.slot);
        h.cpu = c ? c->in_cpu1 - 1 : -1;
    }
    rfc_order_held(rfc_g.corked);
    // By index: a callback of a closed connection may hold back more.
    for (size_t k = 0; k < rfc_g.corked.size(); k++)
        if (!send_corked_of(rfc_conn_at(rfc_g.corked[k].slot), now)) ok = 0;
    rfc_g.corked.clear();
    return ok;
}

void Rfc_send_held(void) {
    if (!rfc_send_corked()) rfc_g.cork_failed = 1;
}

int rfc_pending_output(void) {
    if (!rfc_g.maybe_output) return 0;
    int n = 0, seen = 0;
    for (size_t i = 0; i < rfc_g.slots.size() && seen < rfc_g.in_use; i++) {
        rfc_conn *c = rfc_g.slots[i];
        if (!c->address[0]) continue;
        seen++;
        if (c->outlen > c->outoff) n++;
    }
    if (n == 0) rfc_g.maybe_output = 0;
    return n;
}

int rfc_flush_output(int wait_ms) {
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
        EMI(2, EMI_RFC_SELECT, rfc_num(errno).c_str());
        return 0;
    }
    int ok = 1;
    time_t now = time(nullptr);
    for (size_t i = 0; i < fds.size(); i++) {
        rfc_conn *c = conns[i];
        if (!c->address[0] || c->socket != fds[i].fd) continue;
        if (n > 0 && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            int bad = 0;
            if (send_pending(c, now, &bad)) {
                if (bad) ok = 0;
                continue;
            }
        }
        if (now - c->out_progress >= rfc_g.write_stall_s)
            if (!drop_stalled(c, 1)) ok = 0;
    }
    return ok;
}
