// Engine start-up service client: the service through the router, or
// remote execution.
#include "res.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "idrrfc.h"
#include "plat/Fdio.h"
#include "plat/Net.h"
#include "prodadm.h"

namespace {

// Limit in milliseconds for one step of a conversation, not for the whole of it.
int g_timeout_ms = 30000;

// Holds zero bytes, so it must be sent by its array size; strlen would stop at the first of them.
const char kHeader[RES_ESS_HEADER_LEN] = {'Z', 'E', 'M', '_', 'E', 'S',  'S',  ' ', 'H',
                                          'E', 'A', 'D', 'E', 'R', 0x00, 0x01, 0x00};

// Every exchange of the service protocol waits at most the timeout.
long long step_deadline() {
    // Worked out afresh for each send, receive or wait, so a request with two sends and one
    // receive may take up to three times the timeout.
    return fdio_deadline(g_timeout_ms);
}

bool send_bytes(int fd, const void *data, size_t n) {
    return fdio_write_all(fd, data, n, step_deadline()) == 1;
}

bool send_text(int fd, const char *t) {
    // The terminator goes over the wire too and marks the end of the text.
    return send_bytes(fd, t, strlen(t) + 1);
}

bool recv_int(int fd, int32_t *v) {
    unsigned char b[4];
    // The reply comes lowest byte first and is put together byte by byte, so the host's own byte
    // order does not matter: 01 00 00 00 gives 1.
    if (fdio_read_exact(fd, b, 4, step_deadline()) != 4) return false;
    *v = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
    return true;
}

// One request: word, text argument, integer reply; -1 when an exchange failed.
bool request(int fd, const char *word, const char *arg, int32_t *reply) {
    // The word travels without a terminator and the argument with one, so "SetEnv:" and "A=1"
    // arrive as one string, SetEnv:A=1. False means that one of the three steps failed; the reply
    // value is then not usable.
    return send_bytes(fd, word, strlen(word)) && send_text(fd, arg) && recv_int(fd, reply);
}

// Addresses stay in network byte order, which is enough for comparing them. A null or unresolvable
// name gives an empty set, which matches nothing.
std::set<uint32_t> ipv4_of(const char *host) {
    std::set<uint32_t> out;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (!host || getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
    for (addrinfo *a = res; a; a = a->ai_next) out.insert(((sockaddr_in *)a->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return out;
}

// The data-base directory with "/db" appended unless it ends in "db"; false
// when it is over RES_DIR_MAX characters.
bool db_dir(const char *dir, std::string &out) {
    out = dir ? dir : "";
    // The limit applies to the caller's text; the appended "/db" may take the result three
    // characters past it.
    if (out.size() > RES_DIR_MAX) return false;
    // Trailing slashes are cut from a copy, so "/data/db/" is recognised and passed on unchanged.
    std::string t = out;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    size_t slash = t.find_last_of('/');
    std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
    // The whole last component is compared: "/data/x" becomes "/data/x/db", and "/data/mydb"
    // becomes "/data/mydb/db".
    if (last != "db") out += "/db";
    return true;
}

// Connects and logs in; a refused login is tried once more with the
// .netrc entry of the service host, whose password then replaces the
// caller's.
int connect_with_retry(int port, const char *svchost, const char *user, char *password, int *sock) {
    int r = res_EssConnect(port, svchost, user, password, sock);
    // Only a refused login leads to the second attempt; success and network errors go straight
    // back to the caller.
    if (r != RES_LOGIN) return r;
    char login[NET_NAME_SIZE] = "", pw[NET_NAME_SIZE] = "";
    // An entry without a login or a password is of no use, so the first refusal stands.
    if (!Net_ReadNetrc(svchost, login, sizeof login, pw, sizeof pw) || !login[0] || !pw[0]) return RES_LOGIN;
    r = res_EssConnect(port, svchost, login, pw, sock);
    // The caller's buffer must have room for NET_NAME_SIZE bytes, as the .netrc password may be
    // longer than the one it replaces.
    if (r == RES_OK && password) memcpy(password, pw, strlen(pw) + 1);
    memset(pw, 0, sizeof pw);
    return r;
}

// The service of host, checked to run on that host.
int find_service(const char *host, char *svchost, size_t size, uint16_t *port) {
    if (!res_FindEss(host, svchost, size, port)) return 0;
    // The service's host name comes from a registration at the router. Without this check the
    // user's password could be sent to a host other than the one asked for.
    if (!res_SameHost(host, svchost)) {
        fprintf(stderr, "Start-up service host %s is not %s: not used\n", svchost, host);
        return 0;
    }
    return 1;
}

// Copies what the service sends to standard output until the peer closes the connection.
void copy_output(int fd) {
    char buf[1024];
    for (;;) {
        ssize_t n = recv(fd, buf, 1023, 0);
        if (n < 0 && errno == EINTR) continue;
        // The socket is non-blocking, so an empty one is waited for. The timeout starts anew each
        // time and limits the silence between two pieces of output, not the engine's whole run.
        if (n < 0 && errno == EAGAIN) {
            if (!fdio_wait(fd, POLLIN, step_deadline())) {
                printf("Net read failed with error %d.\n", ETIMEDOUT);
                fflush(stdout);
                return;
            }
            continue;
        }
        if (n < 0) {
            // A reset connection is taken as the end of the output and gets no message.
            if (errno != ECONNRESET) printf("Net read failed with error %d.\n", errno);
            fflush(stdout);
            return;
        }
        if (n == 0) return;
        fwrite(buf, 1, (size_t)n, stdout);
        fflush(stdout);
    }
}

}  // namespace

int res_SetTimeout(int ms) {
    // A value below 1 is refused and the former timeout stays in force.
    if (ms < 1) return 0;
    g_timeout_ms = ms;
    return 1;
}

int res_SameHost(const char *wanted, const char *service) {
    // One shared IPv4 address is enough, so different names of one host match. If either name does
    // not resolve, the answer is 0.
    std::set<uint32_t> a = ipv4_of(wanted), b = ipv4_of(service);
    for (uint32_t x : b)
        if (a.count(x)) return 1;
    return 0;
}

// Looks through the router's registrations for the start-up service of a host. outhost and port
// may each be null when the caller wants only to know whether there is one.
int res_FindEss(const char *host, char *outhost, size_t size, uint16_t *port) {
    if (!host || !idrrfc_register(nullptr)) return 0;
    int connected = 0;
    // An existing router connection is used as it is; otherwise one is made for this query and
    // closed again at the end.
    if (!idrrfc_router_connected()) {
        idrrfc_reginfo me{"zem_seng", nullptr, nullptr, nullptr};
        if (!idrrfc_register_new(&me)) {
            idrrfc_router_disconnect();
            return 0;
        }
        connected = 1;
    }
    idrrfc_reginfo q{"zem_ess", nullptr, nullptr, nullptr};
    idrrfc_pair ***regs = idrrfc_query_all_new(&q);
    int result = 0;
    idrrfc_pair **match = nullptr;
    // Both levels are arrays ended by null: registrations, and name and value pairs within each.
    // The first registration naming the host wins, and setting match also ends the outer loop.
    for (idrrfc_pair ***r = regs; r && *r && !match; r++)
        for (idrrfc_pair **p = *r; *p; p++)
            if ((strcmp((*p)->name, "ComputerName") == 0 || strcmp((*p)->name, "host") == 0) &&
                strcasecmp((*p)->value, host) == 0) {
                match = *r;
                break;
            }
    std::string svchost;
    unsigned long portval = 0;
    // A port or a host name is enough for success. If a name occurs twice, the later value counts.
    for (idrrfc_pair **p = match; p && *p; p++) {
        if (strcasecmp((*p)->name, "essport") == 0) {
            portval = strtoul((*p)->value, nullptr, 10);
            result = 1;
        } else if (strcasecmp((*p)->name, "host") == 0) {
            svchost = (*p)->value;
            result = 1;
        }
    }
    // Refused rather than cut to 16 bits, where 65537 would turn into port 1.
    if (result && portval > 65535) result = 0;
    if (result) {
        if (outhost) {
            // A host name that does not fit turns the result to 0 instead of being shortened to
            // another name.
            if (svchost.size() + 1 > size)
                result = 0;
            else
                memcpy(outhost, svchost.c_str(), svchost.size() + 1);
        }
        if (port) *port = (uint16_t)portval;
    }
    if (connected) idrrfc_router_disconnect();
    return result;
}

int res_GetStartMethod(const char *host) {
    // Remote execution is the fallback whenever no service is found, also when the router itself
    // cannot be reached.
    return res_FindEss(host, nullptr, 0, nullptr) ? RES_METHOD_ESS : RES_METHOD_REXEC;
}

// Opens a connection and logs in. On RES_OK the socket passes to the caller, who closes it; on
// failure *sock is -1.
int res_EssConnect(int port, const char *host, const char *user, const char *password, int *sock) {
    if (sock) *sock = -1;
    if (!host || !Net_IsHost(host)) return RES_NOHOST;
    const char *u = Net_GetUser(host, user);
    if (!u || !u[0]) return RES_NOUSER;
    // The name is copied at once, so later calls cannot change it through the returned pointer.
    std::string login = u;
    // Non-blocking from the start, so that connect and the exchanges after it can be held to the
    // timeout.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return RES_NETFAIL;
    addrinfo hints{}, *ai = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &ai) != 0 || !ai) {
        close(fd);
        return RES_NOHOST;
    }
    sockaddr_in sa = *(sockaddr_in *)ai->ai_addr;
    freeaddrinfo(ai);
    sa.sin_port = htons((uint16_t)port);
    int r = connect(fd, (sockaddr *)&sa, sizeof sa);
    if (r != 0 && errno == EINPROGRESS) {
        int err = 0;
        socklen_t len = sizeof err;
        // A socket becomes writable when the attempt has ended, whether well or badly, so SO_ERROR
        // has to tell which it was.
        bool up = fdio_wait(fd, POLLOUT, step_deadline()) &&
                  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        r = up ? 0 : -1;
    }
    int32_t reply = 0;
    // The order is fixed: header, login name, password, then the reply. The first step to fail
    // skips the rest.
    if (r != 0 || !send_bytes(fd, kHeader, sizeof kHeader) || !send_text(fd, login.c_str()) ||
        !send_text(fd, password ? password : "") || !recv_int(fd, &reply)) {
        close(fd);
        return RES_NETFAIL;
    }
    // 0 is success and 1 a refused login; other codes go to the caller unchanged.
    int result = reply == 0 ? RES_OK : reply == 1 ? RES_LOGIN : reply;
    // Without a place for the socket the call is a mere login test, and the connection is closed
    // again.
    if (result == RES_OK && sock)
        *sock = fd;
    else
        close(fd);
    return result;
}

// Checks the data-base directory through the service or by remote execution. dir2 is looked at
// only by remote execution.
int res_ValidateDBDir(int method, const char *host, const char *user, char *password, const char *dbdir,
                      const char *dir2) {
    // The open choice is settled first, so the branches below see one definite method.
    if (method == RES_METHOD_FIND) method = res_GetStartMethod(host);
    std::string dir;
    if (method == RES_METHOD_ESS) {
        char svchost[65];
        uint16_t port = 0;
        if (!find_service(host, svchost, sizeof svchost, &port)) return RES_NOHOST;
        if (!db_dir(dbdir, dir)) return RES_NETFAIL;
        int fd = -1;
        int r = connect_with_retry(port, svchost, user, password, &fd);
        if (r != RES_OK) return r;
        int32_t reply = 0;
        // A failed exchange leaves no usable reply, so it is tested before the codes 0 and 1 are
        // translated.
        int result = !request(fd, "ValidateDBDir:", dir.c_str(), &reply) ? RES_NETFAIL
                     : reply == 0                                        ? RES_OK
                     : reply == 1                                        ? RES_NODBDIR
                                                                         : reply;
        close(fd);
        return result;
    }
    if (method == RES_METHOD_REXEC) {
        if (!Net_IsHost(host)) return RES_NOHOST;
        const char *u = Net_GetUser(host, user);
        if (!u || !u[0]) return RES_NOUSER;
        std::string login = u;
        // Logging in first tells a refused account apart from a missing directory.
        if (!Net_Login(host, login.c_str(), password, RES_REXEC_PORT)) return RES_LOGIN;
        if (!db_dir(dbdir, dir)) return RES_NETFAIL;
        if (Net_IsDir(host, login.c_str(), password, RES_REXEC_PORT, dir.c_str()) == 0) return RES_NODBDIR;
        if (Net_IsDir(host, login.c_str(), password, RES_REXEC_PORT, dir2 ? dir2 : "") <= 0)
            return RES_NODIR2;
        return RES_OK;
    }
    return RES_NOHOST;
}

namespace {
// Returns 1 once the remote command has been started, even if reading its output fails later. The
// exit status is collected but not passed on.
int run_remote(const char *host, const char *user, const char *password, const char *cmdline,
               const char *const *env) {
    Net_Job *job = nullptr;
    if (!Net_Run(&job, host, user, password, RES_REXEC_PORT, cmdline, env, nullptr)) return 0;
    char buf[1024];
    long n;
    // Each piece is flushed at once, so the output shows while the command is still running.
    while ((n = Net_Read(job, buf, 1023)) > 0) {
        fwrite(buf, 1, (size_t)n, stdout);
        fflush(stdout);
    }
    if (n < 0) {
        printf("Net read failed with error %d.\n", errno);
        fflush(stdout);
    }
    Net_GetExitStatus(&job);
    return 1;
}
}  // namespace

// Starts the engine and passes on its output. With the service, password may be replaced by the
// .netrc one; with remote execution it serves as the token for the second attempt.
int res_StartEngine(int method, const char *host, const char *user, char *password, const char *cmdline,
                    const char *const *env) {
    if (method == RES_METHOD_FIND) method = res_GetStartMethod(host);
    if (method == RES_METHOD_ESS) {
        char svchost[65];
        uint16_t port = 0;
        if (!find_service(host, svchost, sizeof svchost, &port)) return RES_NOHOST;
        int fd = -1;
        int r = connect_with_retry(port, svchost, user, password, &fd);
        if (r != RES_OK) return r;
        int32_t reply = 0;
        // Settings go out one by one before the start request. Each reply is read to keep requests
        // and replies in step, but its value is not looked at.
        for (const char *const *e = env; e && *e; e++) {
            // The nine characters include the equals sign, so ZEM_HOME itself is left out while a
            // name such as ZEM_HOME2 is still sent.
            if (strncasecmp(*e, "ZEM_HOME=", 9) == 0) continue;
            if (!request(fd, "SetEnv:", *e, &reply)) {
                close(fd);
                return RES_NETFAIL;
            }
        }
        if (!request(fd, "StartEngine:", cmdline ? cmdline : "", &reply)) {
            close(fd);
            return RES_NETFAIL;
        }
        int result = reply == 0 ? RES_OK : reply == 1 ? RES_NOSTART : reply;
        // After a successful start the same socket carries the engine's output, so it must stay
        // open until that ends.
        if (result == RES_OK) copy_output(fd);
        close(fd);
        return result;
    }
    if (method == RES_METHOD_REXEC) {
        // Stored passwords are tried first; the posted change user account is read only if that
        // start fails.
        if (run_remote(host, user, NET_STORED_PASSWORDS, cmdline, env)) return RES_OK;
        if (res_StartEngineAsChangeUser(password, host, cmdline, env)) return RES_OK;
        return RES_NETFAIL;
    }
    return RES_NOHOST;
}

int res_StartEngineAsChangeUser(const char *token, const char *host, const char *cmdline,
                                const char *const *env) {
    // A missing token or a nonzero answer from the check ends the call before the posted account
    // is read.
    if (!token || !idrrfc_verify_token(token)) return 0;
    errno = 0;
    int usize = 512, psize = 512;
    int result = 0;
    // Runs again only while errno stays 0, which means the buffers were too small. Four rounds
    // bound the loop in case the post keeps growing between reads.
    for (int round = 0; round < 4 && errno == 0; round++) {
        std::string user((size_t)usize + 1, '\0'), pw((size_t)psize + 1, '\0');
        int us = usize + 1, ps = psize + 1;
        int ok = prodadm_GetChangeUserInfo(user.data(), &us, pw.data(), &ps);
        // The needed sizes feed the next round: a password that needs 601 bytes then gets a buffer
        // of 602.
        usize = us;
        psize = ps;
        if (ok) {
            result = run_remote(host, user.c_str(), pw.c_str(), cmdline, env);
            std::fill(pw.begin(), pw.end(), '\0');
            break;
        }
        // Buffers that were too small leave errno clear and the sizes
        // corrected for the next round.
        std::fill(pw.begin(), pw.end(), '\0');
    }
    if (result) return result;
    if (errno) fprintf(stderr, "%s startup information not found (%u)\n", "Pellaby", (unsigned)errno);
    fprintf(stderr, "Please check %s csuser information\n", "Pellaby");
    return 0;
}
