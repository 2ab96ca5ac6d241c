// zem_router: the installation's router on the RFC layer. Keeps
// registrations (attribute pairs and an RFC address, tied to the connection
// they came over and dropped when it is lost), answers queries and lookups,
// and keeps the message board.
//   zem_router [-l ip] [-posts file] [-a addrfile] port
// Requests are served over TCP connections only; datagrams are not read, so
// that every request has a connection whose peer address is known.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dary.h"
#include "dstr.h"
#include "dutl.h"
#include "dval.h"
#include "emi.h"
#include "points.h"
#include "rfc.h"
#include "rfcsrv.h"

namespace {

// Attributes in the order given. A lookup by name is a linear search, and names are compared
// exactly.
typedef std::vector<std::pair<std::string, std::string>> Attrs;

// The connection is the owner: changes are accepted only from the connection that made the
// registration, and the address alone doesn't identify it, since two connections may give the same
// one.
struct Registration {
    std::string conn;     // connection it came over
    std::string address;  // the address the peer gave
    Attrs attrs;
};

struct Post {
    std::string text;
    bool admin;  // readable and writable only by peers on this host
};

std::vector<Registration> g_regs;
std::map<std::string, Post> g_posts;
// The handler writes only this flag, which is what a signal handler may do; the main loop reads it
// between waits.
volatile sig_atomic_t g_stop = 0;

// Posts that always are administrator posts, whatever flags they come with.
bool admin_name(const std::string &n) {
    return n == "admin_user_info" || n == "change_user_info2";
}
const int kFlagAdmin = 2;

void on_signal(int) {
    g_stop = 1;
}

// Drops what a closed connection had registered. Other events are ignored, and the result is 1
// either way.
int on_conn(intptr_t, const char *addr, const char *event) {
    if (strcmp(event, "lost") == 0 || strcmp(event, "dropped") == 0) {
        std::string a = addr;
        // Goes backwards because erase() moves the later entries down; the ones still to be looked
        // at keep their index.
        for (size_t i = g_regs.size(); i-- > 0;)
            if (g_regs[i].conn == a) g_regs.erase(g_regs.begin() + (long)i);
    }
    return 1;
}

// Whether the peer of the connection named addr is on this host.
bool caller_is_local(void) {
    const char *caller = Rfc_caller_addr();
    rfc_conn *c = caller ? rfc_conn_of(rfc_find_conn(caller)) : nullptr;
    if (!c || c->socket < 0) return false;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(c->socket, (sockaddr *)&peer, &len) != 0 || peer.sin_family != AF_INET) return false;
    if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127) return true;
    sockaddr_in mine{};
    len = sizeof mine;
    // A peer that reached us from one of our own addresses is on this host.
    if (getsockname(c->socket, (sockaddr *)&mine, &len) != 0) return false;
    if (peer.sin_addr.s_addr == mine.sin_addr.s_addr) return true;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return rfc_ip_is_local(ip, 1) != 0;
}

struct Args {
    std::vector<DVAL> cells;
};

// A string cell's text; false for any other type or a text holding a NUL
// (a cut text names something else).
bool cell_text(const DVAL *c, std::string &out) {
    if (dval_gbt_of(c) != BT_STRING) return false;
    const dstr *d = dval_is_init(c) ? (const dstr *)c->ptrval : nullptr;
    if (!d) {
        out.clear();
        return true;
    }
    out.assign(dstr_text(d), (size_t)dstr_length(d));
    return out.find('\0') == std::string::npos;
}

bool arg_text(const DVAL &c, std::string &out) {
    return dval_bt_of(&c) == BT_STRING && cell_text(&c, out);
}

bool arg_int(const DVAL &c, int &out) {
    int bt = dval_bt_of(&c);
    if (bt != BT_INTEGER && bt != BT_BOOLEAN) return false;
    out = dval_int_of(&c);
    return true;
}

// An array whose every element is a text.
bool arg_list(const DVAL &c, std::vector<std::string> &out) {
    if (dval_bt_of(&c) != BT_ARRAY) return false;
    out.clear();
    int n = dary_size(&c);
    // An empty array gets no body; the loop then doesn't run, and the result is an empty list,
    // which is accepted.
    DARY *body = n > 0 ? dary_body(&c) : nullptr;
    for (int i = 0; i < n; i++) {
        std::string t;
        // Slots count from 1, hence i + 1.
        if (!cell_text(dary_slot(body, i + 1), t)) {
            fprintf(stderr, "Refused list argument: element %d is not a text\n", i + 1);
            return false;
        }
        out.push_back(t);
    }
    return true;
}

// Turns name, value, name, value into pairs. An odd number of texts is refused, so flat[i + 1]
// stays within the list.
bool to_attrs(const std::vector<std::string> &flat, Attrs &out) {
    if (flat.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < flat.size(); i += 2) out.push_back({flat[i], flat[i + 1]});
    return true;
}

// Each wanted pair must be present with the same name and value; further attributes don't matter.
// An empty wish matches every registration.
bool matches(const Registration &r, const Attrs &want) {
    for (auto &w : want) {
        bool found = false;
        for (auto &a : r.attrs) found = found || (a.first == w.first && a.second == w.second);
        if (!found) return false;
    }
    return true;
}

// Replaces the value of an existing name, or appends a new pair.
void set_attr(Attrs &attrs, const std::string &name, const std::string &value) {
    for (auto &a : attrs)
        if (a.first == name) {
            a.second = value;
            return;
        }
    attrs.push_back({name, value});
}

// Reply cells.
bool reply_cell(MTXID m, const DVAL *cell, char **result, int *resultlen) {
    dstr *t = dutl_dval2xfer(m, nullptr, cell);
    if (!t) return false;
    int len = dstr_length(t);
    char *copy = (char *)mtx_alloc(m, (size_t)len + 1);
    if (!copy) return false;
    memcpy(copy, dstr_text(t), (size_t)len + 1);
    *result = copy;
    *resultlen = len;
    return true;
}

// A reply of one scalar cell of basetype bt.
bool reply_scalar(MTXID m, int bt, int v, char **result, int *resultlen) {
    DVAL c;
    c.tword = ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c.utlval = MTXID_BAD;
    c.ival = v;
    return reply_cell(m, &c, result, resultlen);
}

bool reply_bool(MTXID m, int v, char **result, int *resultlen) {
    return reply_scalar(m, BT_BOOLEAN, v, result, resultlen);
}

bool reply_int(MTXID m, int v, char **result, int *resultlen) {
    return reply_scalar(m, BT_INTEGER, v, result, resultlen);
}

bool reply_text(MTXID m, const std::string &s, char **result, int *resultlen) {
    DVAL c;
    dstr *d = dstr_create(m, s.c_str(), (int)s.size());
    if (!d) return false;
    c.tword = ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c.utlval = m;
    dval_set_ptrval(&c, d);
    return reply_cell(m, &c, result, resultlen);
}

bool reply_list(MTXID m, const std::vector<std::string> &texts, char **result, int *resultlen) {
    std::vector<const char *> p;
    for (auto &t : texts) p.push_back(t.c_str());
    // dutl_strs2array is given no count, so the null pointer marks the end. The pointers belong to
    // texts, which outlives the call.
    p.push_back(nullptr);
    DVAL c;
    c.tword = 0;
    if (!dutl_strs2array(m, p.data(), &c)) return false;
    return reply_cell(m, &c, result, resultlen);
}

// Runs one function. A return of 0 means that the request is refused: unknown function, wrong
// arguments or no permission. A negative answer is different, a successful call whose reply is
// false or empty.
int serve(MTXID m, const std::string &fn, std::vector<DVAL> &a, char **result, int *resultlen) {
    std::vector<std::string> flat;
    std::string t1, t2, t3;
    int flags = 0;
    std::string caller = Rfc_caller_addr() ? Rfc_caller_addr() : "";
    if (fn == "register_new" || fn == "add_new_attrs_new") {
        Attrs attrs;
        if (a.size() != 2 || !arg_list(a[0], flat) || !arg_text(a[1], t1) || !to_attrs(flat, attrs)) return 0;
        for (auto &r : g_regs)
            if (r.conn == caller && r.address == t1) {
                // Registering again replaces the old attributes, while add_new_attrs_new merges:
                // a=1 b=2 plus b=3 gives a=1 b=3.
                if (fn == "register_new") r.attrs.clear();
                for (auto &x : attrs) set_attr(r.attrs, x.first, x.second);
                return reply_bool(m, 1, result, resultlen);
            }
        // Attributes can't be added to something that isn't registered by this caller, which is
        // answered with false and not refused.
        if (fn == "add_new_attrs_new") return reply_bool(m, 0, result, resultlen);
        g_regs.push_back({caller, t1, attrs});
        return reply_bool(m, 1, result, resultlen);
    }
    if (fn == "delete_attrs") {
        if (a.size() != 2 || !arg_list(a[0], flat) || !arg_text(a[1], t1)) return 0;
        int done = 0;
        for (auto &r : g_regs)
            if (r.conn == caller && r.address == t1) {
                for (auto &name : flat)
                    for (size_t i = r.attrs.size(); i-- > 0;)
                        if (r.attrs[i].first == name) r.attrs.erase(r.attrs.begin() + (long)i);
                // True means that the registration was found, even if none of the names was among
                // its attributes.
                done = 1;
            }
        return reply_bool(m, done, result, resultlen);
    }
    if (fn == "locate_new" || fn == "query_all_new") {
        Attrs want;
        if (a.size() != 1 || !arg_list(a[0], flat) || !to_attrs(flat, want)) return 0;
        std::vector<std::string> out;
        for (auto &r : g_regs) {
            if (!matches(r, want)) continue;
            if (fn == "locate_new") {
                out.push_back(r.address);
                continue;
            }
            // The separator goes between records. Each record adds at least its address, so a list
            // that is still empty means this is the first one.
            if (!out.empty()) out.push_back("== next ==");
            for (auto &x : r.attrs) {
                out.push_back(x.first);
                out.push_back(x.second);
            }
            out.push_back("address");
            out.push_back(r.address);
        }
        return reply_list(m, out, result, resultlen);
    }
    if (fn == "attributes_new") {
        if (a.size() != 1 || !arg_text(a[0], t1)) return 0;
        std::vector<std::string> out;
        for (auto &r : g_regs)
            if (r.address == t1) {
                for (auto &x : r.attrs) {
                    out.push_back(x.first);
                    out.push_back(x.second);
                }
                // Takes the first registration with this address, whichever connection made it. An
                // unknown address gives an empty list.
                break;
            }
        return reply_list(m, out, result, resultlen);
    }
    if (fn == "verify_trusted_client_token") {
        // This router keeps no trusted-client keys: every token is refused.
        if (a.size() != 3 || !arg_text(a[0], t1) || !arg_text(a[1], t2) || !arg_text(a[2], t3)) return 0;
        return reply_int(m, 0, result, resultlen);
    }
    if (fn == "post_message") {
        if (a.size() != 3 || !arg_text(a[0], t1) || !arg_text(a[1], t2) || !arg_int(a[2], flags)) return 0;
        auto it = g_posts.find(t1);
        // An existing administrator post keeps its status whatever flags the new one has, so a
        // remote caller can't overwrite it by leaving the flag out. For example flags 3 contain
        // the bit 2 and flags 1 don't.
        bool admin = admin_name(t1) || (flags & kFlagAdmin) || (it != g_posts.end() && it->second.admin);
        if (admin && !caller_is_local()) {
            fprintf(stderr, "Refused administrator post from %s\n", caller.c_str());
            return 0;
        }
        g_posts[t1] = {t2, admin};
        return reply_bool(m, 1, result, resultlen);
    }
    if (fn == "get_message" || fn == "del_message") {
        if (a.size() != 2 || !arg_text(a[0], t1) || !arg_int(a[1], flags)) return 0;
        auto it = g_posts.find(t1);
        // The flags of the request must be a number but play no part here: the name and the stored
        // post decide.
        bool admin = admin_name(t1) || (it != g_posts.end() && it->second.admin);
        if (admin && !caller_is_local()) {
            fprintf(stderr, "Refused administrator post read from %s\n", caller.c_str());
            return 0;
        }
        if (fn == "get_message")
            return reply_text(m, it == g_posts.end() ? "" : it->second.text, result, resultlen);
        int had = it != g_posts.end();
        if (had) g_posts.erase(it);
        return reply_bool(m, had, result, resultlen);
    }
    fprintf(stderr, "Function not found: router:%s.\n", fn.c_str());
    return 0;
}

// Parses a request, runs it and leaves the reply in mtx. A return of 0 leaves *result null.
int handle(MTXID mtx, char *body, int bodylen, char **result, int *resultlen) {
    *result = nullptr;
    *resultlen = 0;
    int callkind = 0, rettype = 0, priv = 0, privgiven = 0, argslen = 0;
    char *module = nullptr, *function = nullptr, *user = nullptr, *argtext = nullptr;
    if (!rfc_parse_request(body, bodylen, &callkind, &rettype, &module, &function, &priv, &privgiven, &user,
                           &argtext, &argslen))
        return 0;
    if (strcmp(module, "router") != 0) {
        fprintf(stderr, "Module not found: %s.\n", module);
        return 0;
    }
    // Arguments and reply are built in a context of their own, so that one close at the end frees
    // them on success and failure alike.
    MTXID m = MTX_OPEN();
    if (m == MTXID_BAD) return 0;
    std::vector<DVAL> args;
    const char *pos = argtext, *end = argtext + argslen;
    int ok = 1;
    // Reads one argument after another until the end or a NUL. A ninth argument or one that can't
    // be read stops the loop, and serve() isn't called.
    while (pos < end && *pos) {
        if (args.size() >= 8) {
            ok = 0;
            break;
        }
        DVAL c;
        c.tword = 0;
        const char *next = dutl_xfer2arg(m, pos, end, &c);
        if (!next) {
            ok = 0;
            break;
        }
        args.push_back(c);
        pos = next;
    }
    char *res = nullptr;
    int reslen = 0;
    if (ok) ok = serve(m, function, args, &res, &reslen);
    if (ok && res) {
        // The reply must move to the caller's context before m is closed, which frees the
        // original.
        char *copy = (char *)mtx_alloc(mtx, (size_t)reslen + 1);
        if (copy) {
            memcpy(copy, res, (size_t)reslen + 1);
            *result = copy;
            *resultlen = reslen;
        } else {
            ok = 0;
        }
    }
    mtx_close(m);
    emi_flush(0);
    return ok;
}

// Initial posts: lines "name text"; '#' starts a comment line. The file
// must be ours and closed to group and others (it holds credentials).
bool load_posts(const char *path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The checks
    // then use fstat on the open descriptor, so they concern the very file that is read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "zem_router: cannot open posts file %s: %s\n", path, strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    // The mask 077 covers all group and other bits: 0640 leaves 040 and is refused, 0600 and 0400
    // leave 0.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        fprintf(stderr, "zem_router: posts file %s must be a regular file of ours with mode 0600\n", path);
        close(fd);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, (size_t)r);
        // The limit is 1048576 bytes, tested after each block, so memory use stays bounded.
        if (text.size() > (1u << 20)) {
            fprintf(stderr, "zem_router: posts file %s too large\n", path);
            close(fd);
            return false;
        }
    }
    close(fd);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // The first space divides name and text: "motd hello all" stores "hello all" under "motd".
        // A line without a space stores an empty text.
        size_t sp = line.find(' ');
        std::string name = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        // Posts from the file are administrator posts whatever their name, and a later line with
        // the same name replaces an earlier one.
        g_posts[name] = {value, true};
    }
    return true;
}

int usage(void) {
    fputs("usage: zem_router [-l ip] [-posts file] [-a addrfile] port\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    const char *listen_ip = nullptr, *posts = nullptr, *addrfile = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-l") == 0 && i + 1 < argc)
            listen_ip = argv[++i];
        else if (strcmp(argv[i], "-posts") == 0 && i + 1 < argc)
            posts = argv[++i];
        else if (strcmp(argv[i], "-a") == 0 && i + 1 < argc)
            addrfile = argv[++i];
        else
            return usage();
    }
    // Exactly one word, the port, must be left after the options.
    if (argc - i != 1) return usage();
    char *end = nullptr;
    long port = strtol(argv[i], &end, 10);
    if (!*argv[i] || *end || port < 1 || port > 65535) return usage();
    // Read before the port is opened, so that a bad file ends the program before any request can
    // come in.
    if (posts && !load_posts(posts)) return 1;
    // Writing to a connection the peer has closed would otherwise end the process; now the write
    // fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    if (listen_ip && !Rfc_set_listen_address(listen_ip)) {
        fprintf(stderr, "zem_router: bad listening address %s\n", listen_ip);
        return 2;
    }
    if (!Rfc_init_port((int)port, 1, RFC_MAX_SLOTS) || !Rfc_listen((int)port, on_conn, 0)) {
        emi_flush(0);
        fprintf(stderr, "zem_router: cannot listen on port %ld\n", port);
        return 1;
    }
    // Requests come over connections only.
    if (Rfc_msgsock >= 0) rfc_remove_socket(Rfc_msgsock);
    ZEM_POINTS points = {};
    points.request_handler = handle;
    points.dispatch = recv_msg;
    // The handler has to be in place before the first rfc_wait() below, which is where requests
    // are taken in.
    points_install(&points);
    // Written after listening has succeeded, so a script can wait for this file before it
    // connects.
    if (addrfile) {
        std::string a = std::string("127.0.0.1:") + std::to_string(port) + "\n";
        std::ofstream f(addrfile);
        f << a;
    }
    // Each pass waits for events, then flushes pending messages and looks at the stop flag again,
    // so a signal ends the program through the cleanup below.
    while (!g_stop) {
        rfc_wait(RFC_ANY_EVENT, 0, 1);
        emi_flush(0);
    }
    Rfc_free_all_conns();
    return 0;
}
