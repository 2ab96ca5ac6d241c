// Tagged messages with the start-up daemon.
#include "esd.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace {

int g_timeout_ms = 30000;

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits until sock is ready for events or the deadline passes; 1 ready, 0 not.
int wait_ready(int sock, short events, long deadline)
{
    for (;;) {
        long left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        struct pollfd p = {sock, events, 0};
        int r = poll(&p, 1, (int)left);
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return 0;
    }
}

// Sends all bytes; 1 or 0 with errno.
int send_all(int sock, const char *p, size_t n)
{
    long deadline = now_ms() + g_timeout_ms;
    while (n > 0) {
        ssize_t w = send(sock, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(sock, POLLOUT, deadline)) return 0;
            continue;
        }
        return 0;
    }
    return 1;
}

// Reads exactly n bytes: n, or what came before the peer closed, or -1.
long recv_all(int sock, char *p, size_t n)
{
    long deadline = now_ms() + g_timeout_ms;
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(sock, p + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        if (r == 0) return (long)got;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(sock, POLLIN, deadline)) return -1;
            continue;
        }
        return -1;
    }
    return (long)got;
}

}  // namespace

void esd_set_timeout(int ms)
{
    g_timeout_ms = ms < 1 ? 1 : ms;
}

int esd_get_timeout(void)
{
    return g_timeout_ms;
}

int esd_send(int sock, const char *tag, const void *body, int len)
{
    char header[ESD_HEADER_LEN + 1];
    if (tag == nullptr || strlen(tag) != ESD_TAG_LEN || len < 0 || len > ESD_BODY_MAX ||
        (len > 0 && body == nullptr)) {
        errno = EINVAL;
        fprintf(stderr, "failed to send header '%s', (%d)\n", tag ? tag : "", EINVAL);
        return 0;
    }
    snprintf(header, sizeof header, "%s%08d", tag, len);
    if (!send_all(sock, header, ESD_HEADER_LEN)) {
        fprintf(stderr, "failed to send header '%s', (%d)\n", header, errno);
        return 0;
    }
    if (len > 0 && !send_all(sock, static_cast<const char *>(body), (size_t)len)) {
        fprintf(stderr, "failed to send message of length %d, (%d)\n", len, errno);
        return 0;
    }
    return 1;
}

int esd_send_string(int sock, const char *tag, const char *text)
{
    size_t n = text ? strlen(text) : 0;
    if (n > ESD_BODY_MAX) {
        fprintf(stderr, "failed to send message of length %zu, (%d)\n", n, E2BIG);
        return 0;
    }
    return esd_send(sock, tag, text, (int)n);
}

int esd_recv(int sock, char *header, char *body, int size, int *len, const char *context)
{
    if (context == nullptr) context = "";
    if (len) *len = 0;
    long r = recv_all(sock, header, ESD_HEADER_LEN);
    if (r != ESD_HEADER_LEN) {
        fprintf(stderr, "zem_esd %s, get message length bytes failed, rc = %ld\n", context, r);
        header[0] = '\0';
        return 0;
    }
    // Tag, then exactly 8 digits.
    long n = 0;
    bool ok = true;
    for (int i = ESD_TAG_LEN; i < ESD_HEADER_LEN; i++) {
        if (header[i] < '0' || header[i] > '9') ok = false;
        else n = n * 10 + (header[i] - '0');
    }
    header[ESD_TAG_LEN] = '\0';
    if (!ok || body == nullptr || size < 1 || n + 1 > size) {
        fprintf(stderr, "zem_esd %s, message length %ld too long\n", context, ok ? n : -1L);
        return 0;
    }
    r = recv_all(sock, body, (size_t)n);
    if (r != n) {
        fprintf(stderr, "zem_esd %s, rc = %ld\n", context, r);
        body[0] = '\0';
        return 0;
    }
    body[n] = '\0';
    if (len) *len = (int)n;
    return 1;
}

int esd_recv_simple(int sock, char *body, int size, int *len, const char *context)
{
    char header[ESD_HEADER_LEN + 1];
    return esd_recv(sock, header, body, size, len, context);
}
