// Shared fixture: an initialised layer on a free loopback port, captured
// message output, captured dispatched frames and connection events.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../src/rfc/rfc_int.h"
#include "emi.h"
#include "plat/Env.h"
#include "rfc.h"

namespace rfct {

// Holds its own copy of a dispatched frame, so a test can inspect it after the layer reuses its
// buffer.
struct Frame {
    std::string conn;
    std::string bytes;
};

// Captures what the layer writes to standard error while fn runs.
template <class F>
inline std::string capture_stderr(F fn) {
    char path[] = "/tmp/rfcerrXXXXXX";
    int fd = mkstemp(path);
    // Text buffered earlier must go to the real standard error, so it is flushed before descriptor
    // 2 is redirected.
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    // Flushed again while descriptor 2 still points at the file; otherwise what fn left buffered
    // would miss the capture.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[4096];
    // The duplicated descriptors share one file offset, which now stands behind the written text.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    return text;
}

// The static lives for the whole process, so text from one test would show up in the next if SetUp
// did not clear it.
inline std::vector<std::string> &printed() {
    static std::vector<std::string> v;
    return v;
}
inline std::vector<Frame> &frames() {
    static std::vector<Frame> v;
    return v;
}
inline std::vector<std::string> &events() {
    static std::vector<std::string> v;
    return v;
}
inline int &dispatch_mode()  // 0 ok, 1 malformed, 2 fail
{
    static int m = 0;
    return m;
}

inline int capture_print(int, int, const char *text) {
    printed().push_back(text);
    return 0;
}

// The frame is recorded in every mode. Mode 1 sets *malformed but still returns 1; mode 2 returns
// 0 and leaves *malformed alone.
inline int capture_dispatch(const char *conn, char *frame, int len, int *malformed) {
    frames().push_back(Frame{conn ? conn : "", std::string(frame, (size_t)len)});
    if (dispatch_mode() == 1) *malformed = 1;
    return dispatch_mode() == 2 ? 0 : 1;
}

// Registering a connection with data 99 makes this return 0; the event is recorded either way.
inline int capture_event(intptr_t data, const char *addr, const char *event) {
    events().push_back(std::string(addr) + " " + event);
    return data == 99 ? 0 : 1;
}

// Message ids on the stack, newest first.
inline std::vector<int> stack_ids() {
    // Reading pops each entry until emi_top gives 0, so a second call returns nothing. Keep the
    // list to check it for several ids.
    std::vector<int> ids;
    while (int id = emi_top(0)) {
        ids.push_back(id);
        emi_pop(0);
    }
    return ids;
}

inline bool has_id(const std::vector<int> &ids, int id) {
    for (int i : ids)
        if (i == id) return true;
    return false;
}

inline bool printed_has(const std::string &needle) {
    for (auto &p : printed())
        if (p.find(needle) != std::string::npos) return true;
    return false;
}

// The port in sa stays 0, so the kernel picks a free one, and getsockname reads it back for the
// caller.
inline int raw_listener(int *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&sa, sizeof sa);
    listen(s, 16);
    socklen_t l = sizeof sa;
    getsockname(s, (sockaddr *)&sa, &l);
    *port = ntohs(sa.sin_port);
    return s;
}

// A connected loopback pair: *ours (non-blocking) and *theirs (blocking).
inline void tcp_pair(int *ours, int *theirs) {
    int port = 0;
    int l = raw_listener(&port);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The backlog lets connect finish before accept4 runs, so one thread can make both ends.
    ASSERT_EQ(0, connect(c, (sockaddr *)&sa, sizeof sa));
    int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(l);
    *ours = a;
    *theirs = c;
}

// Also true on hangup or error, where the next recv returns at once with 0 or -1.
inline bool wait_readable(int fd, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that ends the test
// process.
inline void send_str(int fd, const std::string &s) {
    ASSERT_EQ((ssize_t)s.size(), send(fd, s.data(), s.size(), MSG_NOSIGNAL));
}

// Reads exactly n bytes (blocking socket), "" on failure.
inline std::string recv_n(int fd, size_t n, int ms = 3000) {
    // On timeout, close or error the bytes read so far are returned, so a short result marks
    // failure. The limit ms applies to each wait, not to the whole read.
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        if (!wait_readable(fd, ms)) return out;
        // Capped at what is still wanted, so bytes of a following frame stay in the socket.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) return out;
        out.append(buf, (size_t)r);
    }
    return out;
}

// The length counts header, separator, body and closing NUL: header "a" and body "bc" give 1 + 2 +
// 2 = 5, hence "!RFC!,00000005;a;bc" and the NUL.
inline std::string frame_of(const std::string &header, const std::string &body) {
    char pre[32];
    snprintf(pre, sizeof pre, "!RFC!,%08zu;", header.size() + body.size() + 2);
    return std::string(pre) + header + ";" + body + std::string(1, '\0');
}

class RfcTest : public ::testing::Test {
protected:
    std::string home;
    int port = 0;
    void SetUp() override {
        emi_clear(0);
        printed().clear();
        frames().clear();
        events().clear();
        dispatch_mode() = 0;
        // Each push here is matched by one pop in TearDown.
        for (int s = 0; s < 5; s++) hndl_push(s, capture_print, nullptr, nullptr);
        // mkdtemp writes the final name into its argument, so this must be a writable array.
        char tmpl[] = "/tmp/rfctestXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        home = tmpl;
        mkdir((home + "/etc").c_str(), 0700);
        Env_Set("ZEM_HOME", home.c_str());
        Rfc_set_listen_address("127.0.0.1");
        rfc_set_dispatch(capture_dispatch);
        rfc_test_set_timing(0, 0);
        Rfc_set_max_frame(RFC_DEFAULT_MAX_FRAME);
        ASSERT_EQ(1, Rfc_init_port(0, 1, maxconns())) << stack_ids().size();
        port = Rfc_get_addr_port(Rfc_self_addr());
    }
    // Override to start the layer with another limit; SetUp runs after construction, so the
    // override takes effect.
    virtual int maxconns() { return 20; }
    void TearDown() override {
        // Torn down first, while the capturing dispatcher and print handlers are still installed.
        rfc_teardown();
        rfc_set_dispatch(nullptr);
        rfc_test_set_timing(0, 0);
        Rfc_set_max_frame(RFC_DEFAULT_MAX_FRAME);
        for (int s = 0; s < 5; s++) hndl_pop(s);
        emi_clear(0);
        std::string cmd = "rm -rf '" + home + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Registers our end of a fresh loopback pair under addr.
    rfc_conn *connect_pair(const char *addr, int *theirs, intptr_t data = 0) {
        // The caller owns *theirs and closes it; the layer is given only our end.
        int ours = -1;
        tcp_pair(&ours, theirs);
        EXPECT_EQ(1, rfc_new_conn(addr, ours, capture_event, data));
        return rfc_conn_of(rfc_find_conn(addr));
    }
};

}  // namespace rfct
