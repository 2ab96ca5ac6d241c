// Ports for the servers that tests start: a port one test process has
// claimed is never handed to another run side by side, so that a server
// that could not bind is never taken for the other test's one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/proc.h"

namespace {

using testsupport::claim_port;
using testsupport::free_port;

// A port the kernel hands out, not claimed by this process.
int unclaimed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    int port = bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &l) == 0
                   ? ntohs(a.sin_port)
                   : 0;
    close(s);
    return port;
}

// A child claims the port and holds it until the parent writes to the pipe.
pid_t hold_in_child(int port, int *release_fd) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        char c = claim_port(port) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(release[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 'y') {
        close(ready[0]);
        close(release[1]);
        return -1;
    }
    close(ready[0]);
    *release_fd = release[1];
    return pid;
}

TEST(PortClaim, APortAnotherProcessHoldsIsRefusedUntilItEnds) {
    const int port = unclaimed_port();
    ASSERT_GT(port, 0);
    int release = -1;
    pid_t child = hold_in_child(port, &release);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(claim_port(port));
    ASSERT_EQ(write(release, "x", 1), 1);
    close(release);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(claim_port(port));
}

// A port free_port answered stays claimed: a second claim of it in this
// process is refused too.
TEST(PortClaim, APortFreePortAnsweredIsClaimed) {
    int first = free_port();
    ASSERT_GT(first, 0);
    EXPECT_FALSE(claim_port(first));
}

}  // namespace
