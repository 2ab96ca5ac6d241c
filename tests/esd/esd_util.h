// Test helpers shared by the start-up daemon tests: polling for a condition,
// one daemon message, a peer's close.
#pragma once
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "esd.h"

namespace esdt {

// Polls until pred holds or ms pass.
inline bool eventually(const std::function<bool()> &pred, int ms = 10000) {
    for (int i = 0; i < ms / 20; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// One message from fd: its header tag and body.
inline bool recv_msg(int fd, std::string *tag, std::string *body) {
    char h[ESD_HEADER_LEN + 1], b[4096];
    int len = 0;
    if (!esd_recv(fd, h, b, sizeof b, &len, "test")) return false;
    *tag = h;
    body->assign(b, (size_t)len);
    return true;
}

// Waits until the peer closes fd.
inline bool peer_closed(int fd, int ms = 10000) {
    for (int i = 0; i < ms / 20; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char c[256];
            ssize_t n = recv(fd, c, sizeof c, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
    }
    return false;
}

}  // namespace esdt
