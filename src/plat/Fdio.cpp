// Descriptor I/O with deadlines, shared by every module that talks to a
// socket or pipe outside the RFC event loop.
#include "plat/Fdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

// Moves whole buffers through sockets and pipes under an absolute deadline in monotonic
// milliseconds, so that one limit covers a loop of partial transfers and waits. On a socket the
// loops try the transfer first and turn to poll when it would block. A descriptor that proves not
// to be a socket is switched from send or recv to write or read. Failures come back as 0 or -1
// with the reason in errno.
bool fdio_would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

}  // namespace

long long fdio_now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

long long fdio_now_ms(void) {
    return fdio_now_us() / 1000;
}

// A zero or negative timeout gives a deadline that is already due, so fdio_wait fails with
// ETIMEDOUT without polling.
long long fdio_deadline(long long timeout_ms) {
    return fdio_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
}

int fdio_left_ms(long long deadline) {
    long long left = deadline - fdio_now_ms();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : (int)left;
}

// Returns 1 for a hangup or socket error too; the caller's next read or write then reports it. An
// interrupted or timed-out poll goes round again with the remaining time worked out afresh.
int fdio_wait(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - fdio_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (rc > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return 0;
            }
            return 1;
        }
        if (rc < 0 && errno != EINTR) return 0;
    }
}

int fdio_write_all(int fd, const void *data, size_t len, long long deadline) {
    const char *p = (const char *)data;
    bool sock = true;
    while (len > 0) {
        ssize_t n = sock ? send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
        // No byte has gone out when ENOTSOCK appears, so write takes over with the same position
        // in this round.
        if (n < 0 && sock && errno == ENOTSOCK) sock = false;
        if (!sock) n = write(fd, p, len);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && fdio_would_block(errno)) {
            if (!fdio_wait(fd, POLLOUT, deadline)) return 0;
            continue;
        }
        if (n == 0) errno = EIO;
        return 0;
    }
    return 1;
}

// A count below len means the stream ended early; an error or timeout gives -1, even when some
// bytes were already read.
long fdio_read_exact(int fd, void *buf, size_t len, long long deadline) {
    char *p = (char *)buf;
    size_t got = 0;
    bool sock = true;
    while (got < len) {
        ssize_t n = sock ? recv(fd, p + got, len - got, MSG_DONTWAIT) : -1;
        if (n < 0 && sock && errno == ENOTSOCK) {
            // A pipe or file: wait first, so that a blocking one cannot hold on past the deadline.
            sock = false;
            continue;
        }
        if (!sock) {
            if (!fdio_wait(fd, POLLIN, deadline)) return -1;
            n = read(fd, p + got, len - got);
        }
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n == 0) return (long)got;
        if (errno == EINTR) continue;
        if (!fdio_would_block(errno)) return -1;
        if (sock && !fdio_wait(fd, POLLIN, deadline)) return -1;
    }
    return (long)got;
}

int fdio_open_regular(const char *path) {
    // O_NONBLOCK keeps the open of a FIFO from hanging before fstat can refuse it; it is cleared
    // again for a regular file.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}
