// The greeting that opens a connection: "!RFC_ADDRESS!nnnnnnnn;" and the
// peer's RFC address, read with the greeting deadline.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "emi.h"
#include "plat/Fdio.h"
#include "rfc_int.h"

namespace {

// Reads exactly len bytes of the greeting before the deadline. 1; 0 when the
// peer closed (no message), the deadline passed (EMI_RFC_PEER_ADDRESS) or the read failed.
int read_part(int sock, char *buf, int len, long long deadline, const char *what) {
    long got = fdio_read_exact(sock, buf, (size_t)len, deadline);
    if (got == len) return 1;
    if (got >= 0 || errno == ECONNRESET) return 0;
    if (errno == ETIMEDOUT)
        EMI(2, EMI_RFC_PEER_ADDRESS);
    else
        EMI(2, EMI_RFC_RECV_WHILE, what);
    return 0;
}

}  // namespace

int read_addr(int sock, char *addr) {
    long long deadline = fdio_deadline(rfc_g.greeting_ms);
    addr[0] = '\0';
    if (!fdio_wait(sock, POLLIN, deadline)) {
        if (errno == ETIMEDOUT)
            EMI(2, EMI_RFC_PEER_ADDRESS);
        else
            EMI(2, EMI_RFC_POLL_FOR_EVENTS_FAILED);
        return 0;
    }
    char head[RFC_GREETING_HEADLEN + 1];
    if (!read_part(sock, head, RFC_GREETING_HEADLEN, deadline, "reading rfc_address header")) return 0;
    head[RFC_GREETING_HEADLEN] = '\0';
    int n = 0;
    if (!rfc_check_greeting_head(head, &n)) {
        std::string shown(head, strnlen(head, RFC_GREETING_HEADLEN));
        EMI(2, EMI_RFC_BAD_MSG_ADDR, shown.c_str());
        emi_flush(0);
        return 0;
    }
    if (!read_part(sock, addr, n, deadline, "reading rfc_address")) {
        addr[0] = '\0';
        return 0;
    }
    addr[n] = '\0';
    if (!rfc_check_address_text(addr, n)) {
        EMI(2, EMI_RFC_BAD_MSG_ADDR, addr);
        emi_flush(0);
        addr[0] = '\0';
        return 0;
    }
    return 1;
}
