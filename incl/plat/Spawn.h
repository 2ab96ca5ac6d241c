// Starting child programs: posix_spawn from an argument vector (never a
// shell), the child's descriptors given one by one, every other descriptor
// closed, an empty signal mask and default signal actions.
#pragma once
#include <sys/types.h>

// Number of child descriptors a start can set (0, 1, 2 and 3).
#define SPAWN_FDS 4
// Descriptor values of Spawn_Options::fd.
#define SPAWN_KEEP (-1)     // 0-2: the parent's own; 3: none
#define SPAWN_DEVNULL (-2)  // /dev/null (read for 0, write for 1-3)

struct Spawn_Options {
    int fd[SPAWN_FDS] = {SPAWN_KEEP, SPAWN_KEEP, SPAWN_KEEP, SPAWN_KEEP};
    char *const *envp = nullptr;  // nullptr: this process's environment
    bool search_path = false;     // argv[0] without a '/' is looked up in PATH
    bool own_group = false;       // the child leads a process group of its own
};

// Starts argv[0] with argv. The child's pid, or -1 with errno.
pid_t spawn_start(char *const argv[], const Spawn_Options *options);
// Waits for the child's own pid. 1 with its wait status, or 0 with errno.
int spawn_wait(pid_t pid, int *status);
