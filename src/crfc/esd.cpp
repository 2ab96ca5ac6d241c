// Tagged messages with the start-up daemon.
#include "esd.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "plat/Fdio.h"

namespace {

// In milliseconds, shared by all sockets. Header and body each get a fresh deadline from it, so
// one message can take up to twice as long.
int g_timeout_ms = 30000;

}  // namespace

void esd_set_timeout(int ms) {
    g_timeout_ms = ms < 1 ? 1 : ms;
}

int esd_get_timeout(void) {
    return g_timeout_ms;
}

// The header is the tag and the length in eight digits: "!ENGINE!" with 5 bytes gives
// "!ENGINE!00000005". A message of length 0 is the header alone.
int esd_send(int sock, const char *tag, const void *body, int len) {
    char header[ESD_HEADER_LEN + 1];
    if (tag == nullptr || strlen(tag) != ESD_TAG_LEN || len < 0 || len > ESD_BODY_MAX ||
        (len > 0 && body == nullptr)) {
        errno = EINVAL;
        fprintf(stderr, "failed to send header '%s', (%d)\n", tag ? tag : "", EINVAL);
        return 0;
    }
    snprintf(header, sizeof header, "%s%08d", tag, len);
    if (!fdio_write_all(sock, header, ESD_HEADER_LEN, fdio_deadline(g_timeout_ms))) {
        fprintf(stderr, "failed to send header '%s', (%d)\n", header, errno);
        return 0;
    }
    if (len > 0 && !fdio_write_all(sock, body, (size_t)len, fdio_deadline(g_timeout_ms))) {
        fprintf(stderr, "failed to send message of length %d, (%d)\n", len, errno);
        return 0;
    }
    return 1;
}

int esd_send_string(int sock, const char *tag, const char *text) {
    size_t n = text ? strlen(text) : 0;
    // Checked while still a size_t, before the cast to int could change a huge length.
    if (n > ESD_BODY_MAX) {
        fprintf(stderr, "failed to send message of length %zu, (%d)\n", n, E2BIG);
        return 0;
    }
    return esd_send(sock, tag, text, (int)n);
}

// Leaves the bare tag in header and a terminated text in body. The header buffer must hold
// ESD_HEADER_LEN bytes.
int esd_recv(int sock, char *header, char *body, int size, int *len, const char *context) {
    if (context == nullptr) context = "";
    if (len) *len = 0;
    long r = fdio_read_exact(sock, header, ESD_HEADER_LEN, fdio_deadline(g_timeout_ms));
    if (r != ESD_HEADER_LEN) {
        fprintf(stderr, "zem_esd %s, get message length bytes failed, rc = %ld\n", context, r);
        header[0] = '\0';
        return 0;
    }
    // Tag, then exactly 8 digits.
    long n = 0;
    bool ok = true;
    for (int i = ESD_TAG_LEN; i < ESD_HEADER_LEN; i++) {
        if (header[i] < '0' || header[i] > '9')
            ok = false;
        else
            n = n * 10 + (header[i] - '0');
    }
    // Ends the tag by overwriting the first length digit, which is why the digits are summed up
    // beforehand.
    header[ESD_TAG_LEN] = '\0';
    // One byte is kept for the terminator, so a size of 10 takes at most 9 bytes. A refused body
    // stays unread in the stream, and the next read on this socket would not start at a header.
    if (!ok || body == nullptr || size < 1 || n + 1 > size) {
        fprintf(stderr, "zem_esd %s, message length %ld too long\n", context, ok ? n : -1L);
        return 0;
    }
    r = fdio_read_exact(sock, body, (size_t)n, fdio_deadline(g_timeout_ms));
    if (r != n) {
        fprintf(stderr, "zem_esd %s, rc = %ld\n", context, r);
        body[0] = '\0';
        return 0;
    }
    body[n] = '\0';
    if (len) *len = (int)n;
    return 1;
}

int esd_recv_simple(int sock, char *body, int size, int *len, const char *context) {
    char header[ESD_HEADER_LEN + 1];
    return esd_recv(sock, header, body, size, len, context);
}
