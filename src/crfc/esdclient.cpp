// Engine start through the start-up daemon: the handshake on the first
// connection, the output channel on the second one with its log thread, and
// the small messages to the daemon.
#include "esdclient.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "emi.h"
#include "esd.h"
#include "plat/Env.h"
#include "plat/Fdio.h"
#include "plat/Path.h"
#include "plat/prodpref.h"
#include "zemcrypt.h"

namespace {

const char kContext[] = "Engine startup failed but unable to read message";
int g_deadline_s = 120;
std::atomic<int> g_log_threads{0};
std::string g_test_home;  // tests: the home directory of the default log

// The output channel of one start, shared by the main thread (which may end
// it on a failed handshake) and the log thread (which closes it).
struct esd_channel {
    std::mutex lock;
    int sock = -1;
    int fd = -1;  // log file
    bool closed = false;
};

void close_channel(esd_channel *ch) {
    std::lock_guard<std::mutex> g(ch->lock);
    if (ch->closed) return;
    ch->closed = true;
    if (ch->sock >= 0) close(ch->sock);
    if (ch->fd >= 0) close(ch->fd);
    ch->sock = ch->fd = -1;
}

// Stops the log thread of a failed start: it sees the end of its stream and
// closes the channel itself.
void stop_channel(esd_channel *ch) {
    std::lock_guard<std::mutex> g(ch->lock);
    if (!ch->closed && ch->sock >= 0) shutdown(ch->sock, SHUT_RDWR);
}

// A log that takes no bytes for this long is given up.
const int kLogWriteMs = 30000;

// Copies the engine's console output into the log file, line feeds as CR LF.
void rfc_esd_log_thread(std::shared_ptr<esd_channel> ch) {
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 5);
    int sock = ch->sock, fd = ch->fd;
    // The thread waits in recv; a failed start wakes it with shutdown.
    int fl = fcntl(sock, F_GETFL);
    if (fl >= 0) fcntl(sock, F_SETFL, fl & ~O_NONBLOCK);
    char buf[2048];
    std::string out;
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.clear();
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') out += '\r';
            out += buf[i];
        }
        if (!fdio_write_all(fd, out.data(), out.size(), fdio_deadline(kLogWriteMs))) break;
        fsync(fd);
    }
    close_channel(ch.get());
    g_log_threads--;
}

// Sets the stream deadline of the next exchange to what is left of the start.
int g_step_ms = 30000;  // the stream deadline the caller had

int left_of(long deadline) {
    long left = deadline - fdio_now_ms();
    if (left <= 0) return 0;
    esd_set_timeout(left < g_step_ms ? (int)left : g_step_ms);
    return 1;
}

// Drops the output channel's sync line: chunks up to one holding a line feed.
int read_sync_line(int sock, long deadline) {
    char buf[1024];
    for (;;) {
        if (!fdio_wait(sock, POLLIN, deadline)) {
            perror("Failed to read ESD sync message");
            return 0;
        }
        ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            perror("Failed to read ESD sync message");
            return 0;
        }
        if (n == 0) {
            errno = ECONNRESET;
            perror("Failed to read ESD sync message");
            return 0;
        }
        if (memchr(buf, '\n', (size_t)n)) return 1;
    }
}

// The log file of the new engine's output: ZEM_ENGLOG, else zem_eng.log in
// the user's home directory. An empty text when there is no home.
std::string log_file_name() {
    const char *env = getenv("ZEM_ENGLOG");
    if (env && *env) return env;
    const char *home = g_test_home.empty() ? Path_GetHome(nullptr) : g_test_home.c_str();
    if (!home || !*home) return "zem_eng.log";
    std::string h = home;
    if (h.back() != '/') h += '/';
    return h + "zem_eng.log";
}

int recv_tagged(int sock, char *header, char *body, int *len, long deadline) {
    if (!left_of(deadline)) {
        fprintf(stderr, "zem_esd %s, get message length bytes failed, rc = %d\n", kContext, -1);
        return 0;
    }
    return esd_recv(sock, header, body, ESD_START_BUF, len, kContext);
}

// All of the start on the first connection; the engine's address in peer.
// On failure everything that it opened is closed (the first connection is
// the caller's).
int rfc_esd_handshake(int sock, const char *daemon, const char *first_item, const char *user,
                      const char *password, const char *database, const char *logfile, long deadline,
                      char *peer, std::shared_ptr<esd_channel> *channel) {
    int dump = Rfc_get_dump();
    char header[ESD_HEADER_LEN + 1];
    char body[ESD_START_BUF];
    int len = 0;
    if (dump) fputs("Beginning handshake with ESD.\n", stderr);
    if (!left_of(deadline) || !esd_send(sock, "!STDOUT!", nullptr, 0)) return 0;
    if (!recv_tagged(sock, header, body, &len, deadline)) return 0;
    if (strcmp(header, "!FAILED!") == 0) {
        EMI(2, EMI_RFC_ESD_START, body);
        return 0;
    }
    if (strcmp(header, "!STDOUT!") != 0) return 0;
    std::string id(body, (size_t)len);
    if (dump) fprintf(stderr, "Receive esd id number [%s].\n", id.c_str());

    int second = rfc_connect_socket(daemon);
    if (second < 0) return 0;
    fcntl(second, F_SETFD, FD_CLOEXEC);
    if (!left_of(deadline) || !esd_send_string(second, "!ENGINE!", id.c_str()) ||
        !read_sync_line(second, deadline)) {
        close(second);
        return 0;
    }
    std::string logname = log_file_name();
    int fd = open(logname.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        EMI(2, EMI_RFC_OPEN, logname.c_str(), std::to_string(errno).c_str());
        close(second);
        return 0;
    }
    lseek(fd, 0, SEEK_END);
    auto ch = std::make_shared<esd_channel>();
    ch->sock = second;
    ch->fd = fd;
    try {
        g_log_threads++;
        std::thread(rfc_esd_log_thread, ch).detach();
    } catch (...) {
        g_log_threads--;
        close_channel(ch.get());
        return 0;
    }

    int ok = 0;
    do {
        const char *items[] = {first_item, logfile, database, user};
        bool sent = true;
        for (const char *it : items)
            if (!left_of(deadline) || !esd_send_string(sock, "!ENGINE!", it ? it : "")) {
                sent = false;
                break;
            }
        if (!sent) break;
        if (!left_of(deadline)) break;
        // The crypter reports on standard error only; the caller gets a message.
        if (!crypter_send_password(sock, password ? password : "")) {
            EMI(2, EMI_RFC_ESD_PASSWORD);
            break;
        }
        if (!left_of(deadline) || !esd_send_engine_env(sock)) break;
        if (dump) fputs("Sent engine start information, waiting for engine address\n", stderr);
        if (!recv_tagged(sock, header, body, &len, deadline)) break;
        if (strstr(header, "!FAILED!")) {
            EMI(2, EMI_RFC_ESD_START, body);
            break;
        }
        // Only the engine's own report counts as a start.
        if (strcmp(header, "!WEBUIE!") != 0 || strcmp(body, "!FINISH!") != 0) {
            fprintf(stderr, "zem_esd %s, unexpected message '%s'\n", kContext, header);
            break;
        }
        if (!read_addr(sock, peer)) break;
        ok = 1;
    } while (false);
    if (!ok) stop_channel(ch.get());
    *channel = ch;
    return ok;
}

}  // namespace

int Rfc_set_esd_deadline(int seconds) {
    if (seconds < 1) return 0;
    g_deadline_s = seconds;
    return 1;
}

int rfc_esd_log_threads(void) {
    return g_log_threads.load();
}

void rfc_esd_test_set_home(const char *dir) {
    g_test_home = dir ? dir : "";
}

int esd_send_engine_env(int sock) {
    static const char *const vars[] = {"ZEM_DEBUG", "ZEM_TRACE", "ZEM_ENG_TRACE", "RFC_DUMP", "ESD_DUMP"};
    for (const char *v : vars) {
        const char *val = getenv(v);
        if (val) pref_Set(ESD_ENV_SECTION, v, val, 3);
    }
    int n = pref_GetCount(ESD_ENV_SECTION);
    for (int i = 0; i < n; i++) {
        const char *name = pref_GetOffsetName(ESD_ENV_SECTION, i);
        const char *value = pref_GetOffsetValue(ESD_ENV_SECTION, i);
        if (!name || strcmp(name, PREF_COMMENT) == 0) continue;
        std::string item = std::string(name) + "=" + (value ? value : "");
        if (item.compare(0, 9, "ZEM_HOME=") == 0) continue;
        esd_send_string(sock, "!ENGINE!", item.c_str());
    }
    return esd_send(sock, "!ENGINE!", nullptr, 0);
}

int Rfc_connect_esd_engine(const char *first_item, const char *daemon, const char *user, const char *password,
                           const char *database, const char *logfile, RFC_CONNFN callback, intptr_t data) {
    int sock = rfc_connect_socket(daemon);
    if (sock < 0) return -1;
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    long deadline = fdio_now_ms() + (long)g_deadline_s * 1000;
    int saved = esd_get_timeout();
    g_step_ms = saved;
    char peer[RFC_ADDR_MAX + 1] = "";
    std::shared_ptr<esd_channel> ch;
    int ok =
        rfc_esd_handshake(sock, daemon, first_item, user, password, database, logfile, deadline, peer, &ch);
    esd_set_timeout(saved);
    if (!ok) {
        if (Rfc_get_dump()) fputs("engine startup through ESD failed during handshake.\n", stderr);
        close(sock);
        return 1;
    }
    if (!rfc_new_conn(peer, sock, callback, data)) {
        close(sock);
        stop_channel(ch.get());
        return 1;
    }
    if (!rfc_send_address(sock)) {
        free_conn(peer);
        stop_channel(ch.get());
        return 1;
    }
    return 0;
}

int Rfc_terminate_esd(const char *daemon) {
    int sock = rfc_connect_socket(daemon);
    if (sock < 0) return 0;
    int ok = esd_send_string(sock, "!ENDNOW!", "!ENDNOW!");
    close(sock);
    return ok;
}

int Rfc_send_esd_failed(int sock, const char *message) {
    if (sock < 0) return 0;
    return esd_send_string(sock, "!FAILED!", message ? message : "");
}

int Rfc_send_esd_success(void) {
    if (Rfc_daemon_sock < 0) return 1;
    std::string body = std::string("SUCCESS") + Rfc_self_addr();
    return esd_send_string(Rfc_daemon_sock, "!WEBUIE!", body.c_str());
}
