// Socket start-up and descriptor-set membership.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "plat/Process.h"

void Etc_WinsockInit(void) {
    // A write to a closed peer fails with EPIPE instead of ending the process.
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
        fputs("winsock failed\n", stderr);
        exit(-1);
    }
}

int Etc_SocketInSet(const Etc_SocketSet *a, const Etc_SocketSet *b) {
    if (!a || !b || a->fd_count == 0) return 0;
    unsigned n = b->fd_count < ETC_SOCKET_SET_MAX ? b->fd_count : ETC_SOCKET_SET_MAX;
    for (unsigned i = 0; i < n; i++) {
        if (b->fd_array[i] == a->fd_array[0]) return 1;
    }
    return 0;
}
