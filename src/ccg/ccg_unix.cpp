// Glue of the unix module (the rows the engine's own start-up uses).
#include "ccg.h"

// Nothing to raise on this platform.
int Unix_set_fd_limit(int) { return 1; }

extern const CCALL_ROW CCG_unix[] = {
    CCG_ROW("unix", Unix_set_fd_limit, Unix_set_fd_limit),
    CCG_END,
};
