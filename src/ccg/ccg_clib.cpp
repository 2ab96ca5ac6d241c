// Glue of the clib module (the rows that rest on the platform library).
#include <cstdio>
#include <cstdlib>

#include "ccg.h"
#include "plat/Env.h"

namespace {

// Ends the process at once: exit handlers run and streams are flushed; the
// data base is not closed.
void Clib_exit(int code) { exit(code); }

const char *Clib_getlogin(void) {
    const char *l = Env_GetLogin();
    return l ? l : "";
}

}  // namespace

extern const CCALL_ROW CCG_clib[] = {
    CCG_ROW("clib", Clib_exit, Clib_exit),
    CCG_ROW("clib", Clib_getlogin, Clib_getlogin),
    CCG_END,
};
