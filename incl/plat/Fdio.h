// Descriptor I/O with deadlines: a monotonic clock, waiting for a descriptor,
// writing all bytes and reading an exact count before a deadline.
//
// Deadlines are points on the monotonic clock in milliseconds (fdio_now_ms).
// Sockets are used with MSG_DONTWAIT (and MSG_NOSIGNAL on writes), so a
// blocking socket never blocks past the deadline; pipes and files are used
// with read and write, waiting in poll when they are non-blocking.
#pragma once
#include <cstddef>

// Milliseconds on the monotonic clock.
long long fdio_now_ms(void);
// The monotonic clock in microseconds.
long long fdio_now_us(void);
// The deadline timeout_ms from now (a negative timeout counts as 0).
long long fdio_deadline(long long timeout_ms);
// Milliseconds left before the deadline, 0 when it has passed, at most INT_MAX.
int fdio_left_ms(long long deadline);

// Waits until fd is ready for events (POLLIN, POLLOUT) or reports an end or
// error. 1 ready; 0 with errno ETIMEDOUT when the deadline passed first, or
// the error of poll.
int fdio_wait(int fd, short events, long long deadline);

// Writes every byte before the deadline. 1, or 0 with errno (ETIMEDOUT when
// the deadline passed).
int fdio_write_all(int fd, const void *data, size_t len, long long deadline);

// Reads exactly len bytes before the deadline. len; fewer when the peer
// ended the stream first; -1 with errno (ETIMEDOUT when the deadline passed).
long fdio_read_exact(int fd, void *buf, size_t len, long long deadline);

// Opens a file for reading without waiting on a FIFO or device: fd (close-on-
// exec, blocking) when it is a regular file; -1 with errno, EINVAL for a
// special file.
int fdio_open_regular(const char *path);
