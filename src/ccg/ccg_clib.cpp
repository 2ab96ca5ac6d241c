// Glue of the clib module: ending the process, the current directory, the
// environment, passwd entries, temporary files, sleeping and running a
// command (split into words and started without a shell).
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "automnt.h"
#include "ccg.h"
#include "emi.h"
#include "plat/Env.h"
#include "plat/Path.h"
#include "plat/Process.h"

namespace {

std::string g_text;  // text results, kept until the next call

// Ends the process at once: exit handlers run and streams are flushed; the
// data base is not closed.
void Clib_exit(int code) {
    exit(code);
}

const char *Clib_getcwd(void) {
    const char *cwd = Path_GetCurrent();
    if (!*cwd) return "";
    const char *n = Path_Normalize(cwd);
    g_text = automnt_fix(n ? n : cwd);
    return g_text.c_str();
}

const char *Clib_getenv(const char *name) {
    const char *v = Env_Get(name);
    return v ? v : "";
}

int Clib_inenv(const char *name) {
    return Env_Get(name) ? 1 : 0;
}

void Clib_putenv(const char *text) {
    if (text && strlen(text) > ENV_MAX_TEXT - 1) {
        EMI(2, EMI_CCALL_ARG_TOO_LONG, "Clib_putenv", std::to_string(ENV_MAX_TEXT - 1).c_str());
        errno = E2BIG;
        return;
    }
    Env_SetTraditional(text);
}

const char *Clib_getlogin(void) {
    const char *l = Env_GetLogin();
    return l ? l : "";
}

const char *Clib_getosuser(void) {
    g_text = Unix_user_name((int)getuid());
    return g_text.c_str();
}

const char *Clib_getpw(int uid) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    getpwuid_r((uid_t)uid, &pw, buf.data(), buf.size(), &res);
    g_text.clear();
    if (res == nullptr) return "";
    g_text = std::string(pw.pw_name) + ":" + pw.pw_passwd + ":" + std::to_string((int)pw.pw_uid) + ":" +
             std::to_string((int)pw.pw_gid) + ":" + pw.pw_gecos + ":" + pw.pw_dir + ":" + pw.pw_shell + "\n";
    return g_text.c_str();
}

// The file is created at once (exclusively, mode 0600) so that the name
// cannot be taken by another process between the answer and its use.
const char *Clib_mktemp(const char *templ) {
    g_text.clear();
    if (templ == nullptr) return "";
    if (strlen(templ) > PATH_MAXLEN) {
        EMI(2, EMI_CCALL_ARG_TOO_LONG, "Clib_mktemp", std::to_string(PATH_MAXLEN).c_str());
        errno = ENAMETOOLONG;
        return "";
    }
    std::string name = templ;
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return "";
    close(fd);
    g_text = name;
    return g_text.c_str();
}

// Blocks the engine; a signal ends the sleep early.
void Clib_sleep(int seconds) {
    if (seconds > 0) sleep((unsigned)seconds);
}

// The wait status of the command, or -1. Lines that need a shell are refused.
int Clib_system(const char *command) {
    if (command == nullptr) return -1;
    const size_t line_max = 131072;  // the longest line the splitter takes
    if (strlen(command) > line_max) {
        EMI(2, EMI_CCALL_ARG_TOO_LONG, "Clib_system", std::to_string(line_max).c_str());
        errno = E2BIG;
        return -1;
    }
    if (Process_NeedsShell(command)) {
        EMI(2, EMI_CCALL_NEEDS_SHELL, "Clib_system", command);
        errno = EINVAL;
        return -1;
    }
    return Process_Wait(command);
}

}  // namespace

extern const CCALL_ROW CCG_clib[] = {
    CCG_ROW("clib", Clib_exit, Clib_exit),           CCG_ROW("clib", Clib_getcwd, Clib_getcwd),
    CCG_ROW("clib", Clib_getenv, Clib_getenv),       CCG_ROW("clib", Clib_inenv, Clib_inenv),
    CCG_ROW("clib", Clib_putenv, Clib_putenv),       CCG_ROW("clib", Clib_getlogin, Clib_getlogin),
    CCG_ROW("clib", Clib_getosuser, Clib_getosuser), CCG_ROW("clib", Clib_getpw, Clib_getpw),
    CCG_ROW("clib", Clib_mktemp, Clib_mktemp),       CCG_ROW("clib", Clib_sleep, Clib_sleep),
    CCG_ROW("clib", Clib_system, Clib_system),       CCG_END,
};
