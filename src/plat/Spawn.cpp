// Starts child programs; every place that runs another program comes here.
#include "plat/Spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// Builds the child's descriptors, signal state and process group from the options and starts it
// with posix_spawn; spawn_wait then collects its exit status. The setup is a chain on rc: after
// the first failure the remaining steps are skipped, what was created is released, and the error
// goes to errno.
extern char **environ;

namespace {

// Copies of the given descriptors sit above this number while the file
// actions run, so that a source can never be overwritten by another target.
const int SPAWN_HIGH_FD = 10;

}  // namespace

pid_t spawn_start(char *const argv[], const Spawn_Options *options) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    Spawn_Options defaults;
    const Spawn_Options &o = options ? *options : defaults;
    // With fd[1] = 2 and fd[2] = 1, a direct dup2 onto 1 would destroy the source meant for 2;
    // copies at 10 or above keep both. They are close-on-exec, so the child's program does not get
    // them.
    int copies[SPAWN_FDS] = {-1, -1, -1, -1};
    int rc = 0;
    for (int i = 0; i < SPAWN_FDS && rc == 0; i++) {
        if (o.fd[i] < 0) continue;
        copies[i] = fcntl(o.fd[i], F_DUPFD_CLOEXEC, SPAWN_HIGH_FD);
        if (copies[i] < 0) rc = errno;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    bool have_fa = false, have_attr = false;
    if (rc == 0) rc = posix_spawn_file_actions_init(&fa);
    have_fa = rc == 0;
    if (rc == 0) rc = posix_spawnattr_init(&attr);
    have_attr = have_fa && rc == 0;
    int top = 3;  // the first descriptor the child does not get
    for (int i = 0; i < SPAWN_FDS && rc == 0; i++) {
        if (o.fd[i] == SPAWN_DEVNULL)
            rc = posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (o.fd[i] >= 0)
            rc = posix_spawn_file_actions_adddup2(&fa, copies[i], i);
        // A descriptor placed in slot 3 makes top 4; with SPAWN_KEEP there, top stays 3 and the
        // child loses slot 3.
        if (i >= 3 && o.fd[i] != SPAWN_KEEP) top = i + 1;
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, top);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals stay ignored across exec, so without this the child would inherit the
    // ignored SIGPIPE of Etc_WinsockInit.
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0 && o.own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    char *const *envp = o.envp ? o.envp : environ;
    if (rc == 0)
        rc = o.search_path ? posix_spawnp(&pid, argv[0], &fa, &attr, argv, envp)
                           : posix_spawn(&pid, argv[0], &fa, &attr, argv, envp);
    if (have_fa) posix_spawn_file_actions_destroy(&fa);
    if (have_attr) posix_spawnattr_destroy(&attr);
    for (int c : copies)
        if (c >= 0) close(c);
    if (rc != 0) {
        // The posix_spawn functions return their error code instead of setting errno.
        errno = rc;
        return -1;
    }
    return pid;
}

int spawn_wait(pid_t pid, int *status) {
    int st = 0;
    // An interrupted wait is repeated; another error ends it with errno set.
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    if (status) *status = st;
    return 1;
}
