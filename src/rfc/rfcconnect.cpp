// Outgoing connections: sockets, connecting with a deadline, directly or
// through a SOCKS4/SOCKS5 proxy named in etc/fw.cfg, and the own greeting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "emi.h"
#include "plat/Fdio.h"
#include "plat/prod.h"
#include "rfc_int.h"

// Turns an RFC address into a connected, registered and greeted TCP socket. Rfc_connect runs the
// whole path: rfc_connect_socket checks the address and tries its hosts through do_connect,
// rfc_new_conn enters the socket in the table, and rfc_send_address introduces this side. The
// proxy settings are shared state filled by rfc_init_firewall, so that call must precede a
// connection meant to use the configured proxy. The other shared variable carries the last
// failure's errno from do_connect up to the final error message.
static RFC_PROXY proxy_settings{0, "", 0, "", ""};
static int last_connect_errno = 0;

RFC_PROXY *rfc_proxy(void) {
    return &proxy_settings;
}

// Kind 1 makes a TCP socket, any other value a UDP one. It is bound to the configured listen
// address, or to all interfaces when none is set, and returned non-blocking. The caller owns it
// and still has to call listen.
int rfc_create_socket(int kind, int port) {
    int type = kind == 1 ? SOCK_STREAM : SOCK_DGRAM;
    int s = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        EMI(2, EMI_RFC_SOCKET, rfc_num(errno).c_str());
        return -1;
    }
    if (kind == 1) {
        int one = 1;
        // Without this, bind can fail after a restart while old connections on the port are still
        // in TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!rfc_g.listen_ip.empty()) inet_pton(AF_INET, rfc_g.listen_ip.c_str(), &sa.sin_addr);
    if (bind(s, (sockaddr *)&sa, sizeof sa) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        close(s);
        EMI(2, EMI_RFC_BIND, rfc_num(e).c_str());
        return -1;
    }
    return s;
}

// A fresh unbound TCP socket for connecting.
static int connect_socket(void) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) EMI(2, EMI_RFC_SOCKET, rfc_num(errno).c_str());
    return s;
}

// Each step of setting up a connection (connect, each proxy exchange, the
// greeting) waits at most the connect timeout.
static long long step_deadline(void) {
    // The deadline starts anew at each call, so a proxied connection may take several timeouts in
    // total. The long long factor keeps the product from overflowing an int.
    return fdio_deadline(rfc_g.connect_timeout * 1000LL);
}

// Connects within the connect timeout; 1 connected, 0 failed (errno).
static int connect_within(int sock, const sockaddr_in *sa) {
    rfc_set_nonblock(sock);
    if (connect(sock, (const sockaddr *)sa, sizeof *sa) == 0) return 1;
    // A connect interrupted by a signal goes on in the background just like one in progress, so
    // both are waited for rather than started again.
    if (errno != EINPROGRESS && errno != EINTR) return 0;
    if (!fdio_wait(sock, POLLOUT, step_deadline())) return 0;
    int err = 0;
    socklen_t l = sizeof err;
    // The socket turns writable on failure too; only SO_ERROR tells the outcome. It is copied to
    // errno because do_connect reads the reason there.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &l) != 0) return 0;
    if (err) {
        errno = err;
        return 0;
    }
    return 1;
}

// Exact reads and writes of the proxy exchange and the greeting.
static int send_bytes(int sock, const void *p, size_t n) {
    return fdio_write_all(sock, p, n, step_deadline());
}
static int recv_bytes(int sock, void *p, size_t n) {
    return fdio_read_exact(sock, p, n, step_deadline()) == (long)n;
}

static int socks4(int sock, const char *target, int port) {
    in_addr ia;
    // SOCKS4 carries only an IPv4 address, so a host name fails here before any byte is sent.
    if (!rfc_is_dotted(target) || inet_pton(AF_INET, target, &ia) != 1) return 0;
    // Version 4, command 1 (connect), the port high byte first, four address bytes and an empty,
    // zero-terminated user id. Port 1080 becomes 4, 56.
    unsigned char req[9] = {4, 1, (unsigned char)(port >> 8), (unsigned char)port, 0, 0, 0, 0, 0};
    memcpy(req + 4, &ia.s_addr, 4);
    if (!send_bytes(sock, req, 9)) return 0;
    unsigned char rep[8];
    if (!recv_bytes(sock, rep, 8)) return 0;
    if (rep[1] != 0x5A) {
        rfc_trace("[%s] socks 4 receive not 0x5A %.2x\n", rfc_g.self.c_str(), rep[1]);
        return 0;
    }
    return 1;
}

// Runs the dialogue in its fixed order: offer methods, log in if the proxy asks for it, request
// the target, read the reply. Returns 1 once the proxy has opened the connection.
static int socks5(int sock, const char *target, int port, const RFC_PROXY *px) {
    // Version 5 with two methods offered: 0, no login, and 2, user name and password.
    const unsigned char hello[4] = {5, 2, 0, 2};
    if (!send_bytes(sock, hello, 4)) return 0;
    unsigned char rep[4];
    if (!recv_bytes(sock, rep, 2)) return 0;
    if (rep[1] == 0x01) {
        rfc_trace("GSS-API requested but not implemented!\n");
        return 0;
    }
    if (rep[1] == 0x02) {
        // Each length travels in a single byte, so a longer field would be sent with a wrong
        // length.
        if (px->user.size() > 255 || px->password.size() > 255) return 0;
        std::string auth;
        auth.push_back(1);
        auth.push_back((char)px->user.size());
        auth += px->user;
        auth.push_back((char)px->password.size());
        auth += px->password;
        if (!send_bytes(sock, auth.data(), auth.size())) return 0;
        if (!recv_bytes(sock, rep, 2)) return 0;
        if (rep[1] != 0) {
            rfc_trace("[%s] proxy reply error %d\n", rfc_g.self.c_str(), rep[1]);
            return 0;
        }
    } else if (rep[1] != 0x00) {
        rfc_trace("[%s] proxy reply error %d\n", rfc_g.self.c_str(), rep[1]);
        return 0;
    }
    // The braces build the string from three byte values; a string literal would end at the zero.
    std::string req = {5, 1, 0};
    in_addr ia;
    if (rfc_is_dotted(target) && inet_pton(AF_INET, target, &ia) == 1) {
        req.push_back(1);
        req.append((const char *)&ia.s_addr, 4);
    } else {
        // A name is passed on unresolved, behind its length byte, and the proxy looks it up.
        size_t n = strlen(target);
        if (n == 0 || n > 255) return 0;
        req.push_back(3);
        req.push_back((char)n);
        req.append(target, n);
    }
    req.push_back((char)(port >> 8));
    req.push_back((char)port);
    if (!send_bytes(sock, req.data(), req.size())) return 0;
    if (!recv_bytes(sock, rep, 4)) return 0;
    if (rep[1] != 0) {
        rfc_trace("[%s] proxy reply error %d\n", rfc_g.self.c_str(), rep[1]);
        return 0;
    }
    // The bound address and port: read to the reply's exact end, unused.
    int rest;
    // The address type sets how much follows: 4 bytes for IPv4, 16 for IPv6, or a length byte and
    // a name, each with 2 port bytes. Bytes left unread would be taken for the peer's first data.
    if (rep[3] == 1) {
        rest = 4 + 2;
    } else if (rep[3] == 4) {
        rest = 16 + 2;
    } else if (rep[3] == 3) {
        unsigned char n;
        if (!recv_bytes(sock, &n, 1)) return 0;
        rest = n + 2;
    } else {
        return 0;
    }
    // The longest remainder is a 255-byte name plus the port, 257 bytes, so it fits.
    char skip[260];
    return recv_bytes(sock, skip, rest);
}

int do_connect(int sock, const char *target, int port, const RFC_PROXY *px) {
    if (!target || !*target) return 0;
    // Targets that count as local are reached directly even when a proxy is configured.
    int use_proxy = px && px->type != 0 && !rfc_ip_is_local(target, 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (use_proxy) {
        std::string ip =
            rfc_is_dotted(px->host.c_str()) ? px->host : std::string(rfc_host_ip(px->host.c_str()));
        if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return 0;
        sa.sin_port = htons((uint16_t)px->port);
    } else {
        // The direct way does no name lookup: the target must already be a dotted address.
        if (!rfc_is_dotted(target) || inet_pton(AF_INET, target, &sa.sin_addr) != 1) return 0;
        sa.sin_port = htons((uint16_t)port);
    }
    rfc_trace("[%s] connecting to %s:%d%s\n", rfc_g.self.c_str(), target, port,
              use_proxy ? " through proxy" : "");
    if (!connect_within(sock, &sa)) {
        last_connect_errno = errno;
        if (use_proxy) perror("CM Vantrel: do_connect");
        return 0;
    }
    if (!use_proxy) return 1;
    int ok = 0;
    // Type 2 is SOCKS4 only, type 3 SOCKS5 only. Type 1 tries SOCKS4 first and goes on to SOCKS5
    // when that returns 0, as it does at once for a host name.
    if (px->type == 2 || px->type == 1) {
        ok = socks4(sock, target, port);
        if (ok || px->type == 2) goto done;
    }
    ok = socks5(sock, target, port, px);
done:
    // A refusal inside the proxy dialogue need not set errno, so a fixed code stands for it in the
    // report.
    if (!ok) last_connect_errno = ECONNREFUSED;
    return ok;
}

// Returns a connected socket that the caller owns, or -1. It does not register the connection.
int rfc_connect_socket(const char *addr) {
    if (!rfc_g.initialised) {
        EMI(2, EMI_RFC_UNEXPECTED_CONNECT);
        return -1;
    }
    // Room in the table is made before connecting, so that no connection is opened that could not
    // be registered.
    if (rfc_g.in_use >= rfc_g.table_size && !rfc_alloc_conn()) {
        EMI(2, EMI_RFC_CONN_LIMIT, rfc_num(rfc_g.table_size).c_str());
        return -1;
    }
    if (!addr || !*addr || Rfc_addrs_equal(addr, rfc_g.self.c_str())) return -1;
    if (strlen(addr) > RFC_ADDR_MAX) {
        EMI(2, EMI_RFC_BAD_ADDRESS, "address longer than 511 characters");
        return -1;
    }
    if (rfc_find_conn(addr)) {
        EMI(2, EMI_RFC_UNEXPECTED_CONNECT);
        return -1;
    }
    if (!rfc_address_ip(addr)) return -1;
    int sock = connect_socket();
    if (sock < 0) return -1;
    std::string copy = addr;
    char *names[RFC_MAX_NAMES + 1];
    char *hn = nullptr;
    int port = 0;
    if (!rfc_split_address(copy.data(), names, &port, &hn)) {
        close(sock);
        return -1;
    }
    int connected = 0;
    last_connect_errno = 0;
    if (hn) {
        std::string ip = rfc_host_ip(hn);
        if (!ip.empty()) {
            connected = do_connect(sock, ip.c_str(), port, &proxy_settings);
            if (!connected) {
                close(sock);
                // Each further attempt gets a fresh socket, since one whose connect or proxy
                // dialogue failed cannot be used again. After the last failure the unused
                // replacement is closed below.
                if ((sock = connect_socket()) < 0) return -1;
            }
        }
    }
    // The names are tried in order, ending at the first empty one, and only if the host in hn did
    // not answer.
    for (int i = 0; !connected && names[i][0]; i++) {
        connected = do_connect(sock, names[i], port, &proxy_settings);
        if (!connected) {
            close(sock);
            if ((sock = connect_socket()) < 0) return -1;
        }
    }
    if (!connected) {
        close(sock);
        EMI(4, EMI_RFC_CONNECT, rfc_num(last_connect_errno).c_str());
        return -1;
    }
    rfc_set_nodelay(sock);
    return sock;
}

int rfc_send_address(int sock) {
    std::string g = rfc_format_greeting(rfc_g.self.c_str());
    if (!send_bytes(sock, g.data(), g.size())) {
        EMI(2, EMI_RFC_WRITE, rfc_num(errno).c_str());
        return 0;
    }
    return 1;
}

// Ownership of the socket moves at registration. Until rfc_new_conn succeeds it is closed here;
// afterwards free_conn closes it with the slot, so a second close could hit a reused descriptor. A
// failed greeting does not call the callback.
int Rfc_connect(const char *addr, RFC_CONNFN callback, intptr_t data) {
    int sock = rfc_connect_socket(addr);
    if (sock < 0) return 0;
    if (!rfc_new_conn(addr, sock, callback, data)) {
        close(sock);
        return 0;
    }
    if (!rfc_send_address(sock)) {
        free_conn(addr);
        return 0;
    }
    return 1;
}

// ---- proxy configuration ----

static int too_long(const char *path, const char *what, int limit) {
    EMI(2, EMI_RFC_PROXY_FIELD_TOO_LONG, path ? path : "fw.cfg", what, rfc_num(limit).c_str());
    return 0;
}

// Returns 0 only for a field that is too long. A line without a known tag, or without a colon
// after the host, gives 1 and type 0, meaning no proxy. For example, "SOCKS5:gw:1080:joe:pw" gives
// type 3, host gw, port 1080, user joe and password pw.
int rfc_parse_firewall(const char *line, RFC_PROXY *px, const char *path) {
    static const struct {
        const char *tag;
        int type;
    } tags[] = {{"SOCKS5:", 3}, {"socks5:", 3}, {"SOCKS4:", 2}, {"socks4:", 2}, {"SOCKS:", 1}, {"socks:", 1}};
    *px = RFC_PROXY{0, "", 0, "", ""};
    const char *after = nullptr;
    int type = 0;
    for (auto &t : tags) {
        const char *p = strstr(line, t.tag);
        if (p) {
            after = p + strlen(t.tag);
            type = t.type;
            break;
        }
    }
    if (!after) return 1;
    const char *c = strchr(after, ':');
    if (!c) return 1;
    std::string hostpart(after, (size_t)(c - after));
    const char *pf = c + 1;
    int port = 0;
    // Stopping above 65535 keeps a long digit string from overflowing: 99999 ends the loop and is
    // stored as 0 below.
    for (const char *q = pf; isdigit((unsigned char)*q) && port <= 65535; q++) port = port * 10 + (*q - '0');
    const char *c2 = strchr(pf, ':');
    std::string user, password;
    if (c2) {
        const char *uf = c2 + 1;
        const char *c3 = strchr(uf, ':');
        user.assign(uf, c3 ? (size_t)(c3 - uf) : strlen(uf));
        if (c3) {
            const char *wf = c3 + 1;
            const char *c4 = strchr(wf, ':');
            password.assign(wf, c4 ? (size_t)(c4 - wf) : strlen(wf));
        }
    }
    if (hostpart.size() > 512) return too_long(path, "proxy host", 512);
    // Types 1 and 3 can both reach socks5, whose length bytes allow 255 at most.
    if (type != 2) {
        if (user.size() > 255) return too_long(path, "SOCKS5 user name", 255);
        if (password.size() > 255) return too_long(path, "SOCKS5 password", 255);
    } else if (user.size() > 512 || password.size() > 512) {
        return too_long(path, "proxy user name or password", 512);
    }
    // Stored only after the checks, so a rejected line leaves the settings at no proxy.
    px->type = type;
    px->host = hostpart;
    px->port = port > 65535 ? 0 : port;
    px->user = user;
    px->password = password;
    return 1;
}

int rfc_read_firewall(const char *path, RFC_PROXY *px) {
    *px = RFC_PROXY{0, "", 0, "", ""};
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from hanging
    // on a FIFO.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            EMI(2, EMI_RFC_PROXY_FILE_UNSAFE, path);
            return 0;
        }
        return 1;  // no file: no proxy
    }
    struct stat st;
    // The open descriptor is checked, not the path, so the file examined is the one read. It must
    // be a regular file of the effective user with no rights for group or others: mode 0600
    // passes, 0640 does not.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        EMI(2, EMI_RFC_PROXY_FILE_UNSAFE, path);
        return 0;
    }
    char buf[1025];
    // One byte of the buffer stays free for the terminator. A full 1024 bytes without a line end
    // means the first line exceeds 1023 and is refused, not cut.
    ssize_t n = read(fd, buf, 1024);
    close(fd);
    if (n <= 0) return 1;
    buf[n] = '\0';
    char *nl = strpbrk(buf, "\r\n");
    if (nl)
        *nl = '\0';
    else if (n > 1023)
        return too_long(path, "first line", 1023);
    return rfc_parse_firewall(buf, px, path);
}

int rfc_init_firewall(void) {
    const char *home = prod_GetHome();
    std::string path = std::string(home ? home : "") + "/etc/fw.cfg";
    return rfc_read_firewall(path.c_str(), &proxy_settings);
}
