// Glue of the unix module: file times, modes and directories, descriptors
// (handle-table ids), user and group ids, and the mapping of script signal
// numbers. Failures answer through the results with errno set; the rows with
// no true answer here and refused input leave a message as well.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "ccg.h"
#include "emi.h"
#include "plat/Path.h"

namespace {

// Longest read of one Unix_read call.
const int UNIX_READ_MAX = 16 << 20;
// Longest link target Unix_readlink answers (its buffer is 512 bytes).
const size_t UNIX_LINK_MAX = 511;
// Longest group name looked up.
const size_t UNIX_NAME_MAX = 256;

// Refuses a nil text or one longer than max with ENAMETOOLONG and a message.
bool text_ok(const char *fn, const char *text, size_t max) {
    if (text == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (strnlen(text, max + 1) > max) {
        EMI(2, EMI_CCALL_ARG_TOO_LONG, fn, std::to_string(max).c_str());
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}
bool path_ok(const char *fn, const char *path) {
    return text_ok(fn, path, PATH_MAX - 1);
}

// Rows with no true answer on this system fail with ENOSYS and a message.
int not_on_system(const char *fn, int result) {
    EMI(2, EMI_CCALL_NOT_ON_SYSTEM, fn);
    errno = ENOSYS;
    return result;
}

// Descriptor handles: 0, 1 and 2 name the standard descriptors; the others are
// generation << 12 | (slot + 1) over the descriptors this module opened.
struct USLOT {
    int fd;
    int gen;
};
std::vector<USLOT> g_fds;
const int FD_SLOT_BITS = 12;
const int FD_SLOT_MAX = (1 << FD_SLOT_BITS) - 1;

int fd_register(int fd) {
    size_t i = 0;
    while (i < g_fds.size() && g_fds[i].fd >= 0) i++;
    if (i == g_fds.size()) {
        if ((int)i >= FD_SLOT_MAX) {
            close(fd);
            errno = EMFILE;
            return -1;
        }
        g_fds.push_back({-1, 1});
    }
    g_fds[i].fd = fd;
    return (g_fds[i].gen << FD_SLOT_BITS) | (int)(i + 1);
}

// The slot of an opened handle, or -1.
int fd_slot(int handle) {
    int slot = (handle & FD_SLOT_MAX) - 1;
    if (handle <= 0 || slot < 0 || slot >= (int)g_fds.size()) return -1;
    if (g_fds[slot].fd < 0 || (handle >> FD_SLOT_BITS) != g_fds[slot].gen) return -1;
    return slot;
}

// The descriptor of a handle, or -1 with EBADF and a message.
int fd_of(const char *fn, int handle) {
    if (handle >= 0 && handle <= 2) return handle;
    int slot = fd_slot(handle);
    if (slot < 0) {
        EMI(2, EMI_CCALL_BAD_DESCRIPTOR, fn, std::to_string(handle).c_str());
        errno = EBADF;
        return -1;
    }
    return g_fds[slot].fd;
}

std::string g_text;  // text results, kept until the next call
std::vector<char> g_readbuf(1000);

int Unix_utime(const char *path, int atime, int mtime) {
    if (!path_ok("Unix_utime", path)) return 0;
    struct utimbuf t;
    t.actime = (time_t)atime;
    t.modtime = (time_t)mtime;
    return utime(path, &t) == 0 ? 1 : 0;
}

int Unix_chdir(const char *path) {
    return path_ok("Unix_chdir", path) && chdir(path) == 0 ? 1 : 0;
}

// The mode of the path itself: a link is never followed.
int Unix_chmod(const char *path, int mode) {
    if (!path_ok("Unix_chmod", path)) return 0;
    return fchmodat(AT_FDCWD, path, (mode_t)mode, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
}

// chown's own result; the owner stays and a link is never followed.
int Unix_chgrp(const char *path, int gid) {
    if (!path_ok("Unix_chgrp", path)) return -1;
    return lchown(path, (uid_t)-1, (gid_t)gid);
}

int Unix_getpid(void) {
    return (int)getpid();
}
int Unix_getuid(void) {
    return (int)getuid();
}
int Unix_geteuid(void) {
    return (int)geteuid();
}

// The group of that name from the group database, or nil with ENOENT.
bool group_lookup(const char *fn, const char *name, gid_t *gid) {
    if (!text_ok(fn, name, UNIX_NAME_MAX)) return false;
    struct group gr, *res = nullptr;
    std::vector<char> buf(16384);
    int e = getgrnam_r(name, &gr, buf.data(), buf.size(), &res);
    if (res == nullptr) {
        errno = e ? e : ENOENT;
        return false;
    }
    *gid = gr.gr_gid;
    return true;
}

int Unix_groupid(const char *name) {
    gid_t gid;
    return group_lookup("Unix_groupid", name, &gid) ? (int)gid : -1;
}

// 1 when the engine process belongs to the group, 0 when not, -1 when there
// is no such group.
int Unix_ingroup(const char *name) {
    gid_t gid;
    if (!group_lookup("Unix_ingroup", name, &gid)) return -1;
    if (gid == getgid() || gid == getegid()) return 1;
    int n = getgroups(0, nullptr);
    std::vector<gid_t> list(n > 0 ? (size_t)n : 0);
    n = getgroups((int)list.size(), list.data());
    for (int i = 0; i < n; i++)
        if (list[i] == gid) return 1;
    return 0;
}

const char *Unix_whoami(void) {
    g_text = Unix_user_name((int)geteuid());
    return g_text.c_str();
}

int Unix_kill(int, int) {
    return not_on_system("Unix_kill", -1);
}

int Unix_mkdir(const char *path, int mode) {
    return path_ok("Unix_mkdir", path) && mkdir(path, (mode_t)mode) == 0 ? 1 : 0;
}

int Unix_close(int handle) {
    if (handle >= 0 && handle <= 2) {
        EMI(2, EMI_CCALL_STD_DESCRIPTOR, "Unix_close", std::to_string(handle).c_str());
        errno = EBADF;
        return 0;
    }
    if (fd_of("Unix_close", handle) < 0) return 0;
    USLOT &s = g_fds[fd_slot(handle)];
    int r = close(s.fd);
    s.fd = -1;
    s.gen = s.gen >= 0x7FFFF ? 1 : s.gen + 1;
    return r == 0 ? 1 : 0;
}

// Opened without waiting (a FIFO without a peer does not stop the engine);
// the descriptor then blocks unless the flags ask otherwise.
int Unix_open(const char *path, int flags, int mode) {
    if (!path_ok("Unix_open", path)) return -1;
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, (mode_t)mode);
    if (fd < 0) return -1;
    if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd_register(fd);
}

const char *Unix_read(int handle, int n) {
    g_readbuf[0] = '\0';
    if (n < 0 || n > UNIX_READ_MAX) {
        EMI(2, EMI_CCALL_ARG_RANGE, "Unix_read", std::to_string(n).c_str());
        errno = n < 0 ? EINVAL : E2BIG;
        return g_readbuf.data();
    }
    int fd = fd_of("Unix_read", handle);
    if (fd < 0 || n == 0) return g_readbuf.data();
    if ((size_t)n >= g_readbuf.size()) g_readbuf.resize((size_t)n + 1);
    ssize_t got;
    do got = read(fd, g_readbuf.data(), (size_t)n);
    while (got < 0 && errno == EINTR);
    g_readbuf[got > 0 ? (size_t)got : 0] = '\0';
    return g_readbuf.data();
}

int Unix_write(int handle, const char *text) {
    int fd = fd_of("Unix_write", handle);
    if (fd < 0 || text == nullptr || !*text) return 0;
    ssize_t put;
    do put = write(fd, text, strlen(text));
    while (put < 0 && errno == EINTR);
    return put > 0 ? 1 : 0;
}

int Unix_rename(const char *from, const char *to) {
    return path_ok("Unix_rename", from) && path_ok("Unix_rename", to) && rename(from, to) == 0 ? 1 : 0;
}

int Unix_rmdir(const char *path) {
    return path_ok("Unix_rmdir", path) && rmdir(path) == 0 ? 1 : 0;
}

int Unix_symlink(const char *, const char *) {
    return not_on_system("Unix_symlink", 0);
}
int Unix_link(const char *, const char *) {
    return not_on_system("Unix_link", 0);
}

int Unix_unlink(const char *path) {
    return path_ok("Unix_unlink", path) && Path_Destroy(path) ? 1 : 0;
}

int Unix_access(const char *path, int mode) {
    return path_ok("Unix_access", path) ? access(path, mode) : -1;
}

const char *Unix_readlink(const char *path) {
    g_text.clear();
    if (!path_ok("Unix_readlink", path)) return "";
    char buf[PATH_MAX];
    ssize_t n = readlink(path, buf, sizeof buf);
    if (n < 0) return "";
    if ((size_t)n > UNIX_LINK_MAX) {
        EMI(2, EMI_CCALL_ARG_TOO_LONG, "Unix_readlink", std::to_string(UNIX_LINK_MAX).c_str());
        errno = ENAMETOOLONG;
        return "";
    }
    g_text.assign(buf, (size_t)n);
    return g_text.c_str();
}

int Unix_get_fd_max(void) {
    return -1;
}

int Unix_ruserok(const char *, int, const char *, const char *) {
    EMI(2, EMI_CCALL_HOST_NOT_TRUSTED, "Unix_ruserok");
    errno = EACCES;
    return 0;
}

int Unix_lstat(const char *path) {
    struct stat st;
    return path_ok("Unix_lstat", path) && lstat(path, &st) == 0 ? (int)st.st_mode : 0;
}

int Unix_switch_files(const char *, const char *, const char *, int) {
    return not_on_system("Unix_switch_files", -1);
}

}  // namespace

std::string Unix_user_name(int uid) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    getpwuid_r((uid_t)uid, &pw, buf.data(), buf.size(), &res);
    return res ? res->pw_name : "";
}

// Nothing to raise on this platform.
int Unix_set_fd_limit(int) {
    return 1;
}

// Scripts number signals the BSD way; -1 where this system has no such signal.
int Unix_map_signal(int script_sig) {
    static const struct {
        int script, sig;
    } map[] = {{1, SIGHUP},   {2, SIGINT},   {3, SIGQUIT},  {4, SIGILL},   {8, SIGFPE},
               {11, SIGSEGV}, {13, SIGPIPE}, {14, SIGALRM}, {15, SIGTERM}, {19, SIGCONT},
               {20, SIGCHLD}, {22, SIGTTOU}, {30, SIGUSR1}, {31, SIGUSR2}};
    for (const auto &m : map)
        if (m.script == script_sig) return m.sig;
    return -1;
}

extern const CCALL_ROW CCG_unix[] = {
    CCG_ROW("unix", Unix_utime, Unix_utime),
    CCG_ROW("unix", Unix_chdir, Unix_chdir),
    CCG_ROW("unix", Unix_chmod, Unix_chmod),
    CCG_ROW("unix", Unix_chgrp, Unix_chgrp),
    CCG_ROW("unix", Unix_getpid, Unix_getpid),
    CCG_ROW("unix", Unix_getuid, Unix_getuid),
    CCG_ROW("unix", Unix_geteuid, Unix_geteuid),
    CCG_ROW("unix", Unix_groupid, Unix_groupid),
    CCG_ROW("unix", Unix_ingroup, Unix_ingroup),
    CCG_ROW("unix", Unix_whoami, Unix_whoami),
    CCG_ROW("unix", Unix_kill, Unix_kill),
    CCG_ROW("unix", Unix_mkdir, Unix_mkdir),
    CCG_ROW("unix", Unix_close, Unix_close),
    CCG_ROW("unix", Unix_open, Unix_open),
    CCG_ROW("unix", Unix_read, Unix_read),
    CCG_ROW("unix", Unix_write, Unix_write),
    CCG_ROW("unix", Unix_rename, Unix_rename),
    CCG_ROW("unix", Unix_rmdir, Unix_rmdir),
    CCG_ROW("unix", Unix_symlink, Unix_symlink),
    CCG_ROW("unix", Unix_unlink, Unix_unlink),
    CCG_ROW("unix", Unix_link, Unix_link),
    CCG_ROW("unix", Unix_access, Unix_access),
    CCG_ROW("unix", Unix_readlink, Unix_readlink),
    CCG_ROW("unix", Unix_get_fd_max, Unix_get_fd_max),
    CCG_ROW("unix", Unix_set_fd_limit, Unix_set_fd_limit),
    CCG_ROW("unix", Unix_ruserok, Unix_ruserok),
    CCG_ROW("unix", Unix_lstat, Unix_lstat),
    CCG_ROW("unix", Unix_switch_files, Unix_switch_files),
    CCG_END,
};
