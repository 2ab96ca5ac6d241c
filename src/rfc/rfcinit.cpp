// Initialisation of the layer, the host's name and addresses, the own RFC
// address, address texts (splitting, comparing) and listening.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emi.h"
#include "plat/Env.h"
#include "plat/Fdio.h"
#include "plat/Process.h"
#include "rfc_int.h"
#include "testhooks.h"

// Brings the layer up on one port and supplies the address handling around it. rfc_init tears down
// the previous state, builds the tables, looks up the host, binds a TCP and a UDP socket to the
// same port number and composes the own address. Rfc_listen then activates the TCP socket, so it
// needs a successful rfc_init first. The host's name and IPs sit in a static record that
// rfc_teardown leaves alone, unlike the tables and connections. Address texts read
// host:port:alias:alias, and Rfc_addrs_equal decides whether two of them name the same peer.
int Rfc_list_sock = -1;
int Rfc_msgsock = -1;
int Rfc_daemon_sock = -1;

// The order of ips matters: entry 0 is what Rfc_host_addr returns and what starts the preliminary
// own address, so aliases found later are appended behind it. done is set only after a complete
// lookup.
static struct {
    int done = 0;
    int result = 0;
    std::string name;
    std::vector<std::string> ips;
} host;

// Forgets the lookup so that the next rfc_get_host runs it again.
static void forget_host(void) {
    host.done = 0;
    host.result = 0;
    host.name.clear();
    host.ips.clear();
}

void rfc_test_reset_host(void) {
    forget_host();
}

int rfc_is_listening(void) {
    return rfc_g.listening;
}
RFC_CONNFN rfc_listen_callback(intptr_t *data) {
    if (data) *data = rfc_g.listen_data;
    return rfc_g.listen_cb;
}
MTXID rfc_mtx(void) {
    return rfc_g.mtx;
}

int rfc_is_dotted(const char *t) {
    if (!t || !*t) return 0;
    int dots = 0, digits = 0;
    for (const char *p = t; *p; p++) {
        if (*p == '.') {
            if (digits == 0) return 0;
            dots++;
            digits = 0;
        } else if (isdigit((unsigned char)*p)) {
            digits++;
        } else {
            return 0;
        }
    }
    return dots == 3 && digits > 0;
}

// Loopback (127/8) and link-local (169.254/16) names never tie two addresses.
static int weak_alias(const char *name) {
    in_addr a;
    if (!rfc_is_dotted(name) || inet_pton(AF_INET, name, &a) != 1) return 0;
    uint32_t h = ntohl(a.s_addr);
    return (h >> 24) == 127 || (h >> 16) == 0xA9FE;
}

// Finds out whether an address belongs to this machine by binding a throwaway UDP socket to it.
// Port 0 lets the kernel choose a free port, so a port already in use cannot spoil the answer.
// quiet suppresses the messages, not the checks.
int rfc_ip_is_local(const char *ip, int quiet) {
    if (!ip || !*ip) return 0;
    if (strlen(ip) >= 512) {
        if (!quiet) {
            std::string shown(ip, 50);
            EMI(2, EMI_RFC_ALT_IP_TOO_LONG, shown.c_str());
        }
        return 0;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (!quiet) EMI(2, EMI_RFC_SOCKET, rfc_num(errno).c_str());
        return 0;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    int ok = rfc_is_dotted(ip) && inet_pton(AF_INET, ip, &sa.sin_addr) == 1 &&
             bind(s, (sockaddr *)&sa, sizeof sa) == 0;
    close(s);
    if (!ok && !quiet) EMI(4, EMI_RFC_IP_NOT_LOCAL, ip);
    return ok;
}

int rfc_add_alias(const char *name) {
    for (auto &n : host.ips)
        if (n == name) return 1;
    size_t used = 0;
    for (auto &n : host.ips) used += n.size() + 1;
    if (host.ips.size() < RFC_MAX_IPS && used + strlen(name) + 1 <= 512) {
        host.ips.push_back(name);
        return 1;
    }
    // The message shows the first 50 characters of the address built so far; if that is shorter
    // than 50, it shows the rejected name instead.
    std::string built = host.name + ":0";
    for (auto &n : host.ips) built += ":" + n;
    std::string shown = built.size() < 50 ? std::string(name) : built.substr(0, 50);
    EMI(2, EMI_RFC_ADDRESS_TOO_LONG, "512", shown.c_str());
    return 0;
}

// The non-loopback IPv4 addresses of the interfaces, in interface order.
static std::vector<std::string> interface_ips(void) {
    std::vector<std::string> out;
    ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return out;
    for (ifaddrs *i = ifs; i; i = i->ifa_next) {
        // An interface may have no address at all, and the list also holds other families, so both
        // tests must come before the cast to sockaddr_in.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        std::string ip = rfc_ip_text(((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
        if (!weak_alias(ip.c_str())) out.push_back(ip);
    }
    freeifaddrs(ifs);
    return out;
}

static int lookup_host(void);

// Runs once per process; a failed lookup is tried again by the next call.
int rfc_get_host(void) {
    if (host.done) return 1;
    if (!lookup_host()) {
        forget_host();
        return 0;
    }
    host.done = 1;
    return 1;
}

// Fills the host record from one of two sources. A local ZEM_IP_ALT wins and becomes the first
// address, with the name taken from a reverse lookup; otherwise the machine's own host name is
// resolved forward. A failure may leave the record half filled, which rfc_get_host clears.
static int lookup_host(void) {
    const char *alt = Env_Get("ZEM_IP_ALT");
    if (alt && *alt && rfc_ip_is_local(alt, 0)) {
        if (!rfc_add_alias(alt)) return 0;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, alt, &sa.sin_addr);
        char name[NI_MAXHOST];
        // NI_NAMEREQD turns an address without a name into an error; without it the numeric text
        // would come back and be stored as the host name.
        int rc = getnameinfo((sockaddr *)&sa, sizeof sa, name, sizeof name, nullptr, 0, NI_NAMEREQD);
        if (rc != 0) {
            if (rfc_g.debug) EMI(2, EMI_RFC_GETHOSTBYADDR, rfc_num(rc).c_str());
            host.ips.clear();
            return 0;
        }
        host.name = name;
        host.result = 1;
        return 1;
    }
    char hn[513];
    if (gethostname(hn, sizeof hn - 1) != 0) {
        EMI(2, EMI_RFC_GETHOSTNAME, rfc_num(errno).c_str());
        return 0;
    }
    // A truncated name need not be terminated by gethostname, so the last byte, which the call was
    // not given, is set by hand.
    hn[sizeof hn - 1] = '\0';
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    int rc = getaddrinfo(hn, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        EMI(2, EMI_RFC_GETHOSTBYNAME, hn, rfc_num(rc).c_str());
        if (res) freeaddrinfo(res);
        return 0;
    }
    host.name = res->ai_canonname ? res->ai_canonname : hn;
    std::vector<std::string> found;
    int all_weak = 1;
    for (addrinfo *a = res; a; a = a->ai_next) {
        std::string ip = rfc_ip_text(((sockaddr_in *)a->ai_addr)->sin_addr.s_addr);
        found.push_back(ip);
        if (!weak_alias(ip.c_str())) all_weak = 0;
    }
    freeaddrinfo(res);
    // A resolver that maps the host name to loopback only (127.0.1.1 on
    // Debian): the interfaces' addresses name the host instead.
    if (all_weak) {
        std::vector<std::string> ifs = interface_ips();
        // Without a usable interface address the loopback results stay, so that the host still has
        // an address.
        if (!ifs.empty()) found = ifs;
    }
    for (auto &ip : found)
        if (!rfc_add_alias(ip.c_str())) return 0;
    host.result = 1;
    return 1;
}

// After a failed lookup this is an empty string, not null, because rfc_get_host has cleared the
// record.
const char *Rfc_host_name(void) {
    rfc_get_host();
    return host.name.c_str();
}

const char *Rfc_host_addr(void) {
    static std::string ip;
    rfc_get_host();
    ip = host.ips.empty() ? "" : host.ips[0];
    return ip.c_str();
}

const char *Rfc_hostaddr_from_name(const char *name) {
    static std::string ip;
    ip = rfc_host_ip(name);
    return ip.c_str();
}

int Rfc_get_addr_port(const char *addr) {
    const char *c = addr ? strchr(addr, ':') : nullptr;
    if (!c) return -1;
    long v = 0;
    for (const char *p = c + 1; isdigit((unsigned char)*p); p++) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX / 10) break;
    }
    return (int)v;
}

int rfc_split_address(char *addr, char **names, int *port, char **hostname) {
    static char empty[1] = "";
    if (!addr || !*addr || !strchr(addr, ':')) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr ? addr : "");
        return 0;
    }
    // The port has to be read before the first colon is overwritten; afterwards the search for it
    // would find nothing.
    int p = Rfc_get_addr_port(addr);
    char *c = strchr(addr, ':');
    *c = '\0';
    char *rest = strchr(c + 1, ':');
    int n = 0;
    char *h = addr;
    if (rfc_is_dotted(h)) {
        names[n++] = h;
        h = nullptr;
    }
    while (rest) {
        char *f = rest + 1;
        rest = strchr(f, ':');
        if (rest) *rest = '\0';
        // An empty field must not be stored, since an empty entry would end the list early for
        // every reader.
        if (!*f) continue;
        if (n >= RFC_MAX_NAMES) {
            *c = ':';
            EMI(2, EMI_RFC_BAD_ADDRESS, "more than 39 names");
            return 0;
        }
        names[n++] = f;
    }
    names[n] = empty;
    if (port) *port = p;
    if (hostname) *hostname = h;
    return 1;
}

char *rfc_make_address(char **names, int port, const char *hostname) {
    std::string a;
    int i = 0;
    if (hostname) {
        a = hostname;
    } else if (names[0] && names[0][0]) {
        a = names[0];
        i = 1;
    }
    a += ":" + rfc_num(port);
    for (; names[i] && names[i][0]; i++) a += std::string(":") + names[i];
    return strdup(a.c_str());
}

// The ports must agree before anything else counts. Then identical texts or equal host names
// suffice, two different host names need a common primary address, and if a side has no host name
// one shared alias is enough. Two null pointers are equal, and two texts without a colon are
// compared as plain strings.
int Rfc_addrs_equal(const char *a, const char *b) {
    if (!a || !b) return !a && !b;
    int pa = Rfc_get_addr_port(a), pb = Rfc_get_addr_port(b);
    if (pa < 0 && pb < 0) return strcmp(a, b) == 0;
    if (pa < 0 || pb < 0 || pa != pb) return 0;
    if (strcmp(a, b) == 0) return 1;
    if (strlen(a) > RFC_ADDR_MAX || strlen(b) > RFC_ADDR_MAX) return 0;
    // Splitting writes terminators into its input, so it works on copies; the name arrays and host
    // pointers refer to ca and cb.
    std::string ca = a, cb = b;
    char *na[RFC_MAX_NAMES + 1], *nb[RFC_MAX_NAMES + 1];
    char *ha = nullptr, *hb = nullptr;
    // A failed split leaves messages, but a comparison only answers 0. They are collected under a
    // tag of their own and cleared.
    int tag = etag_new();
    int ok = rfc_split_address(ca.data(), na, nullptr, &ha) && rfc_split_address(cb.data(), nb, nullptr, &hb);
    emi_clear(tag);
    etag_delete(tag);
    if (!ok) return 0;
    if (ha && hb) {
        if (strcmp(ha, hb) == 0) return 1;
        // Different host names: only the primary addresses can tie them.
        return na[0][0] && nb[0][0] && strcmp(na[0], nb[0]) == 0 && !weak_alias(na[0]);
    }
    for (int i = 0; na[i][0]; i++)
        for (int j = 0; nb[j][0]; j++) {
            if (strcmp(na[i], nb[j]) != 0) continue;
            // A loopback or link-local host part ties two hostless addresses
            // written with it; as an alias it ties nothing.
            if (!weak_alias(na[i]) || (!ha && !hb && i == 0 && j == 0)) return 1;
        }
    return 0;
}

// Also runs before the first initialisation, hence the tests for BAD handles. Connections go
// first, then the tables, and the memory context last, because Rfc_conntbl was created in it. The
// spare buffer was allocated from that context too, so its pointer is only reset. Rfc_addrtbl is
// kept.
void rfc_teardown(void) {
    Rfc_free_all_conns();
    if (Rfc_conntbl != HTBLID_BAD) htbl_destroy(Rfc_conntbl);
    Rfc_conntbl = HTBLID_BAD;
    rfc_conntbl_changed();
    if (Rfc_porttbl != HTBLID_BAD) {
        HTBL_TV *tv = htbl_trav_start(Rfc_porttbl);
        const char *k;
        // The values of this table are heap pointers that it owns; they have to be freed while it
        // can still be traversed.
        HTBL_VALUE v;
        while (tv && htbl_trav_next(tv, &k, &v)) free((void *)v);
        htbl_destroy(Rfc_porttbl);
    }
    Rfc_porttbl = HTBLID_BAD;
    if (rfc_g.mtx != MTXID_BAD) mtx_close(rfc_g.mtx);
    rfc_g.mtx = MTXID_BAD;
    rfc_g.slots.clear();
    rfc_g.table_size = 0;
    rfc_g.in_use = 0;
    rfc_sockset_clear(&rfc_g.selset);
    rfc_sockset_clear(&rfc_g.tcpset);
    rfc_g.spare = nullptr;
    rfc_g.spare_cap = 0;
    rfc_g.spare_ahead = nullptr;
    rfc_g.epoch++;
    rfc_g.initialised = 0;
    rfc_g.listening = 0;
    rfc_g.self.clear();
}

// A value outside 0 to RFC_SPIN_US_MAX is not clamped: it is reported at once and the default
// applies, as it does silently for a null or empty text.
int rfc_spin_setting(const char *text) {
    if (!text || !*text) return RFC_SPIN_US_DEFAULT;
    long n = 0;
    if (Env_NumberIn(text, 0, RFC_SPIN_US_MAX, &n)) return (int)n;
    int tag = etag_new();  // printed alone, whatever the stack holds
    EMI(4, EMI_RFC_BAD_SPIN_SETTING, text, rfc_num(RFC_SPIN_US_MAX).c_str(),
        rfc_num(RFC_SPIN_US_DEFAULT).c_str());
    emi_flush(tag);
    etag_delete(tag);
    return RFC_SPIN_US_DEFAULT;
}

// Reads the environment settings and creates what a running layer needs. The memory context comes
// first because the spare buffer and the connection table live in it. A return of 0 leaves the
// pieces made so far in place; the teardown at the start of the next rfc_init removes them.
static int init_tables(int maxconns) {
    rfc_g.spin_us = rfc_spin_setting(Env_Get("ZEM_RFC_SPIN_US"));
    if (Env_Get("RFC_DUMP")) {
        rfc_g.dump = 1;
        rfc_g.flush = Env_Get("FORCE_RFC_DUMP") != nullptr;
    }
    if (Env_Get("RFC_MAX_CONNS")) {
        if (Env_Get("RFC_NO_MULTI_RECV_THR"))
            Env_Unset("RFC_MULTI_RECV_THR");
        else
            Env_Set("RFC_MULTI_RECV_THR", "1");
        printf("RFC is set to handle large number of connections.\n");
        fflush(stdout);
    }
    if (Env_Get("RFC_MULTI_RECV_THR")) {
        fprintf(stderr, "Windows does not support multiple receiving threads.\n");
        fprintf(stderr, "The setting of RFC_MULTI_RECV_THR is ignored.\n");
    }
    rfc_g.self.clear();
    rfc_g.master.clear();
    rfc_g.caller.clear();
    rfc_g.user.clear();
    rfc_g.role.clear();
    rfc_g.mtx = MTX_OPEN();
    if (rfc_g.mtx == MTXID_BAD) {
        EMI(2, EMI_RFC_MTX_ALLOC);
        return 0;
    }
    rfc_g.listening = 0;
    rfc_g.spare = (char *)mtx_alloc(rfc_g.mtx, RFC_READBUF_SIZE + 1);
    if (!rfc_g.spare) {
        EMI(2, EMI_RFC_MTX_ALLOC);
        return 0;
    }
    rfc_g.spare_cap = RFC_READBUF_SIZE + 1;
    Rfc_conntbl = htbl_create(rfc_g.mtx);
    Rfc_porttbl = htbl_create(MTXID_BAD);
    // This table survives rfc_teardown, so only the first initialisation creates it.
    if (Rfc_addrtbl == HTBLID_BAD) Rfc_addrtbl = htbl_create(MTXID_BAD);
    if (Rfc_conntbl == HTBLID_BAD || Rfc_porttbl == HTBLID_BAD || Rfc_addrtbl == HTBLID_BAD)
        mtx_assert_fail("hash table creation", __FILE__, __LINE__);
    if (!rfc_get_host()) return 0;
    if (!rfc_init_firewall()) return 0;
    if (maxconns < 1) return 0;
    // Too large a request is cut to RFC_MAX_SLOTS without a message, while one below 1 has already
    // failed.
    if (maxconns > RFC_MAX_SLOTS) maxconns = RFC_MAX_SLOTS;
    // The records themselves are made by the first connections that need them.
    rfc_g.slots.clear();
    rfc_g.table_size = maxconns;
    rfc_g.in_use = 0;
    return 1;
}

static int sock_port(int s) {
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    if (getsockname(s, (sockaddr *)&sa, &l) != 0) return 0;
    return ntohs(sa.sin_port);
}

// Port numbers are never wrapped into range.
static int port_in_range(int port) {
    if (port >= 0 && port <= 65535) return 1;
    EMI(2, EMI_RFC_BAD_PORT, rfc_num(port).c_str());
    return 0;
}

// Returns 1 on success, 0 on failure and -1 when none of the names in addr belongs to this
// machine. With addr given, its port replaces the port argument. The request and port checks stand
// before the teardown, so a call they refuse leaves the running layer untouched.
int rfc_init(const char *addr, int port, int nonblocking, int maxconns) {
    // A request runs on the layer's context and connections: tearing them
    // down under it would free what it still uses.
    if (rfc_g.exec_depth > 0) {
        EMI(2, EMI_RFC_IN_REQUEST, "RFC initialisation");
        return 0;
    }
    int given = addr ? Rfc_get_addr_port(addr) : port;
    if (!(addr && given == -1) && !port_in_range(given)) return 0;  // no colon: a bad address below
    rfc_teardown();
    Etc_WinsockInit();  // writes to a vanished peer fail with EPIPE, not a signal
    rfc_g.debug = Env_Get("ZEM_DEBUG") != nullptr;
    if (!init_tables(maxconns)) return 0;
    rfc_g.nonblocking = nonblocking;
    if (addr) {
        if (strlen(addr) > RFC_ADDR_MAX) {
            EMI(2, EMI_RFC_BAD_ADDRESS, "address longer than 511 characters");
            return 0;
        }
        std::string copy = addr;
        char *names[RFC_MAX_NAMES + 1];
        char *hn = nullptr;
        if (!rfc_split_address(copy.data(), names, &port, &hn)) return 0;
        int local = 0;
        for (int i = 0; names[i][0]; i++) {
            if (!rfc_ip_is_local(names[i], 0)) continue;
            local = 1;
            if (!rfc_add_alias(names[i])) return 0;
        }
        if (!local) {
            EMI(2, EMI_RFC_ADDRESS_NOT_LOCAL, addr);
            return -1;
        }
    }
    std::string prelim = (host.ips.empty() ? std::string("") : host.ips[0]) + ":";
    rfc_g.self = prelim;
    int tcp = -1, udp = -1;
    if (port != 0) {
        tcp = rfc_create_socket(1, port);
        if (tcp < 0) return 0;
        udp = rfc_create_socket(2, port);
        if (udp < 0) {
            close(tcp);
            return 0;
        }
    } else {
        // The kernel picks a free TCP port, but the same number may be taken for UDP. Such a TCP
        // socket stays open until the loop ends, so that the kernel cannot offer its port again in
        // the next round. The messages of a failed round are dropped except in the last, where
        // they explain the final error.
        std::vector<int> discarded;
        for (int round = 1; round <= 100; round++) {
            tcp = rfc_create_socket(1, 0);
            if (tcp < 0) break;
            port = sock_port(tcp);
            udp = rfc_create_socket(2, port);
            if (udp >= 0) break;
            discarded.push_back(tcp);
            tcp = -1;
            if (round < 100) emi_pop(0);
        }
        for (int s : discarded) close(s);
        if (tcp < 0 || udp < 0) {
            if (tcp >= 0) close(tcp);
            EMI(1, EMI_RFC_SAME_PORT);
            return 0;
        }
    }
    Rfc_list_sock = tcp;
    Rfc_msgsock = udp;
    rfc_g.self = prelim + rfc_num(port);
    std::vector<char *> names;
    // These pointers refer to the strings inside host.ips, which must not change until
    // rfc_make_address has copied them.
    for (auto &ip : host.ips) names.push_back(ip.data());
    static char empty[1] = "";
    names.push_back(empty);
    char *own = rfc_make_address(names.data(), port, host.name.empty() ? nullptr : host.name.c_str());
    if (!own || strlen(own) > RFC_ADDR_MAX) {
        free(own);
        EMI(2, EMI_RFC_FIELD_TOO_LONG, "own address", "511");
        return 0;
    }
    rfc_g.self = own;
    free(own);
    // The UDP socket is registered right away; the TCP socket follows in Rfc_listen, once listen
    // has succeeded.
    rfc_add_socket(Rfc_msgsock);
    rfc_g.initialised = 1;
    return 1;
}

int Rfc_init_port(int port, int nonblocking, int maxconns) {
    return rfc_init(nullptr, port, nonblocking, maxconns);
}

int Rfc_init_address(const char *addr, int nonblocking, int maxconns) {
    // rfc_init reads a null address as "use the port argument" and would start on an arbitrary
    // port, so null is refused here.
    if (!addr) {
        EMI(2, EMI_RFC_BAD_ADDRESS, "");
        return 0;
    }
    return rfc_init(addr, 0, nonblocking, maxconns);
}

// The socket handed over by the start-up daemon becomes the first connection:
// the tagged message "!WEBUIE!" "!FINISH!" tells the client that the engine is
// up, the greetings follow. The result of Rfc_listen.
static int take_daemon_sock(void) {
    // The descriptor is taken out of the global first, so a later Rfc_listen does not handle it
    // twice.
    int sock = Rfc_daemon_sock;
    Rfc_daemon_sock = -1;
    struct stat st;
    if (fstat(sock, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        EMI(2, EMI_RFC_LISTEN, rfc_num(ENOTSOCK).c_str());
        return 0;
    }
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    if (rfc_g.nonblocking) {
        int fl = fcntl(sock, F_GETFL);
        if (fl >= 0) fcntl(sock, F_SETFL, fl | O_NONBLOCK);
    }
    // The eight digits give the length of the text behind them: "!FINISH!" has 8 characters. The
    // write sends 24 bytes, without the terminating zero.
    static const char finish[] = "!WEBUIE!00000008!FINISH!";
    long long deadline = fdio_deadline(Rfc_get_connect_timeout() * 1000LL);
    if (!fdio_write_all(sock, finish, sizeof finish - 1, deadline) || !rfc_send_address(sock)) {
        close(sock);
        return 0;
    }
    char peer[RFC_ADDR_MAX + 1];
    // From here on a failure costs only this connection. The listening socket is already up, so
    // the result stays 1.
    if (!read_addr(sock, peer)) {
        close(sock);
        return 1;
    }
    if (!rfc_new_conn(peer, sock, rfc_g.listen_cb, rfc_g.listen_data)) {
        close(sock);
        return 1;
    }
    // Once the connection record exists, a refusal by the callback is cleaned up through free_conn
    // and not by closing the socket directly.
    if (!rfc_call_conn_callback(peer, rfc_g.listen_cb, rfc_g.listen_data, "connected")) free_conn(peer);
    return 1;
}

// Has to be called before Rfc_listen to take effect there; a negative value withdraws the socket
// and clears the flag.
void Rfc_set_daemon_sock(int sock) {
    Rfc_daemon_sock = sock;
    rfc_g.started_by_daemon = sock >= 0;
}

// The port argument is ignored, because rfc_init has already bound the socket. Without such a
// socket the call fails with EBADF.
int Rfc_listen(int port, RFC_CONNFN callback, intptr_t data) {
    (void)port;
    if (rfc_g.exec_depth > 0) {
        EMI(2, EMI_RFC_IN_REQUEST, "Listening");
        return 0;
    }
    if (Rfc_list_sock < 0) {
        EMI(2, EMI_RFC_LISTEN, rfc_num(EBADF).c_str());
        return 0;
    }
    if (listen(Rfc_list_sock, SOMAXCONN) != 0) {
        // close may overwrite errno, so the cause is saved for the message.
        int e = errno;
        close(Rfc_list_sock);
        Rfc_list_sock = -1;
        EMI(2, EMI_RFC_LISTEN, rfc_num(e).c_str());
        return 0;
    }
    rfc_add_socket(Rfc_list_sock);
    // The callback and its data must be stored before take_daemon_sock runs, which reads them from
    // rfc_g for the first connection.
    rfc_g.listen_cb = callback;
    rfc_g.listen_data = data;
    rfc_g.listening = 1;
    if (!rfc_g.started_by_daemon || Rfc_daemon_sock < 0) return 1;
    return take_daemon_sock();
}
