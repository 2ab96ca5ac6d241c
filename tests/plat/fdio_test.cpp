// Descriptor I/O with deadlines over sockets and pipes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "plat/Fdio.h"

namespace {

// A connected pair of one kind: rd is read from, wr written to.
struct Channel {
    const char *kind;
    int rd = -1, wr = -1;
    // "socket" makes a socket pair, "pipe" a non-blocking pipe and any other text a blocking pipe.
    // If the system call fails, both ends stay at -1 for the test to notice.
    explicit Channel(const char *k) : kind(k) {
        int fds[2] = {-1, -1};
        if (strcmp(k, "socket") == 0) {
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        } else if (pipe2(fds, O_CLOEXEC | (strcmp(k, "pipe") == 0 ? O_NONBLOCK : 0)) != 0) {
            return;
        }
        rd = fds[0];
        wr = fds[1];
    }
    ~Channel() {
        if (rd >= 0) close(rd);
        if (wr >= 0) close(wr);
    }
    // Closing the write end lets the reader see the end of the data. Setting -1 keeps the
    // destructor from closing the same number twice, which could hit a descriptor opened since.
    void close_wr() {
        close(wr);
        wr = -1;
    }
};

const char *const kinds[] = {"socket", "pipe", "blocking pipe"};

}  // namespace

TEST(Fdio, DeadlinesCountOnTheMonotonicClock) {
    long long t = fdio_now_ms();
    // The clock was read before the deadline was made, so the deadline can't be earlier than t +
    // 1000, however slowly the test runs.
    EXPECT_GE(fdio_deadline(1000), t + 1000);
    EXPECT_LE(fdio_deadline(-5), fdio_now_ms());
    // A deadline already past leaves 0, not a negative number, which poll would take as waiting
    // forever.
    EXPECT_EQ(0, fdio_left_ms(t - 1));
    EXPECT_GT(fdio_left_ms(fdio_deadline(60000)), 0);
}

TEST(Fdio, LargeWriteArrivesWholeAndInOrder) {
    for (const char *k : kinds) {
        Channel c(k);
        ASSERT_GE(c.rd, 0) << k;
        // One mebibyte is more than a default Linux pipe holds, so the write can finish only while
        // the other thread reads.
        std::string data(1 << 20, '\0');
        // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0 and
        // index 256 gives 1. Swapped or lost blocks therefore show up.
        for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + i / 251);
        std::string got(data.size(), '\0');
        long n = -2;
        std::thread reader([&] { n = fdio_read_exact(c.rd, got.data(), got.size(), fdio_deadline(30000)); });
        EXPECT_EQ(1, fdio_write_all(c.wr, data.data(), data.size(), fdio_deadline(30000))) << k;
        // The thread writes n and got, so both may be read only after the join.
        reader.join();
        EXPECT_EQ((long)data.size(), n) << k;
        EXPECT_TRUE(got == data) << k;
    }
}

TEST(Fdio, ReadGivesWhatCameBeforeTheEnd) {
    for (const char *k : kinds) {
        Channel c(k);
        ASSERT_EQ(3, write(c.wr, "abc", 3)) << k;
        c.close_wr();
        char buf[8] = {};
        // Eight bytes are asked for and three arrive before the end, so the short count is
        // returned. With nothing left, the next call gives 0.
        EXPECT_EQ(3, fdio_read_exact(c.rd, buf, sizeof buf, fdio_deadline(5000))) << k;
        EXPECT_STREQ("abc", buf);
        EXPECT_EQ(0, fdio_read_exact(c.rd, buf, sizeof buf, fdio_deadline(5000))) << k;
    }
}

TEST(Fdio, DeadlineEndsAWaitForBytesThatNeverCome) {
    for (const char *k : kinds) {
        Channel c(k);
        ASSERT_EQ(1, write(c.wr, "a", 1));
        char buf[4];
        errno = 0;
        // One byte did arrive, yet the result is -1 and not 1: a timeout, unlike the end of the
        // data, gives no partial count.
        EXPECT_EQ(-1, fdio_read_exact(c.rd, buf, sizeof buf, fdio_deadline(50))) << k;
        EXPECT_EQ(ETIMEDOUT, errno) << k;
    }
}

TEST(Fdio, DeadlineEndsAWriteNobodyReads) {
    // A blocking pipe would block in write; sockets and non-blocking pipes may not.
    for (const char *k : {"socket", "pipe"}) {
        Channel c(k);
        // Eight mebibytes are meant to overfill the channel's buffer, so the write stalls until
        // the deadline.
        std::string data(8 << 20, 'x');
        errno = 0;
        EXPECT_EQ(0, fdio_write_all(c.wr, data.data(), data.size(), fdio_deadline(50))) << k;
        EXPECT_EQ(ETIMEDOUT, errno) << k;
    }
}

TEST(Fdio, WriteToAVanishedReaderFailsWithEpipe) {
    struct sigaction ign = {}, old;
    // By default SIGPIPE would end the test process before EPIPE could be checked. The old action
    // is put back for the other tests.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    for (const char *k : {"socket", "pipe"}) {
        Channel c(k);
        close(c.rd);
        c.rd = -1;
        errno = 0;
        EXPECT_EQ(0, fdio_write_all(c.wr, "abc", 3, fdio_deadline(5000))) << k;
        EXPECT_EQ(EPIPE, errno) << k;
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(Fdio, WaitReportsReadinessTimeoutAndBadDescriptors) {
    Channel c("socket");
    errno = 0;
    EXPECT_EQ(0, fdio_wait(c.rd, POLLIN, fdio_deadline(20)));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(1, fdio_wait(c.wr, POLLOUT, fdio_deadline(1000)));
    ASSERT_EQ(1, write(c.wr, "z", 1));
    EXPECT_EQ(1, fdio_wait(c.rd, POLLIN, fdio_deadline(1000)));
    // Duplicating and closing gives a number that was just valid and is now closed. poll reports
    // that as an event and not as a failure, so fdio_wait has to turn it into EBADF.
    int gone = dup(c.rd);
    close(gone);
    errno = 0;
    EXPECT_EQ(0, fdio_wait(gone, POLLIN, fdio_deadline(1000)));
    EXPECT_EQ(EBADF, errno);
}
