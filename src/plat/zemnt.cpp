// Built-in stand-in for the Windows support library. Securing means owner-only
// access for the engine's account (directories 0700, files 0600); ownership is
// changed with lchown semantics; links are never followed. Registry keys live
// in the owner-only registry store, so they are secure when the store is.
#include "zemnt.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "plat/Registry.h"
#include "plat/Security.h"

namespace {

const int SC_TREE_DEPTH_MAX = 256;

const char *sc_path(const void *object, int kind) {
    if (kind != SC_KIND_FILE && kind != SC_KIND_DIR) {
        errno = EINVAL;
        return nullptr;
    }
    const char *path = (const char *)object;
    if (!path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    return path;
}

bool sc_key_ok(const void *object) {
    if (!object || !Registry_IsOpenKey(*(const HKEY *)object)) {
        errno = EBADF;
        return false;
    }
    return true;
}

// lstat that refuses links (ELOOP).
bool sc_lstat(int dirfd, const char *name, struct stat *st) {
    if (fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st->st_mode)) {
        errno = ELOOP;
        return false;
    }
    return true;
}

mode_t sc_secure_mode(const struct stat &st) {
    return S_ISDIR(st.st_mode) ? 0700 : 0600;
}

bool sc_chmod(int dirfd, const char *name, mode_t mode) {
    return fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0;
}

// The account domain\user: only the local machine's accounts exist.
bool sc_local_domain(const char *domain) {
    if (!domain || !*domain || strcmp(domain, ".") == 0 || strcasecmp(domain, "localhost") == 0) return true;
    char host[256];
    if (gethostname(host, sizeof host) != 0) return false;
    host[sizeof host - 1] = '\0';
    if (strcasecmp(domain, host) == 0) return true;
    const char *dot = strchr(host, '.');
    return dot && strlen(domain) == (size_t)(dot - host) &&
           strncasecmp(domain, host, (size_t)(dot - host)) == 0;
}

bool sc_account(const char *domain, const char *user, uid_t *uid, gid_t *gid) {
    if (!user || !*user) {
        errno = EINVAL;
        return false;
    }
    if (!sc_local_domain(domain)) {
        errno = ENOTSUP;
        return false;
    }
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    int rc;
    while ((rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || !res) {
        errno = rc ? rc : ENOENT;
        return false;
    }
    *uid = res->pw_uid;
    *gid = res->pw_gid;
    return true;
}

// Walks the tree below the open directory dfd, never following links:
// secure (chown false) sets 0700/0600, chown sets the owner of everything.
bool sc_walk(int dfd, int depth, bool chown, uid_t uid, gid_t gid, int *first_err) {
    if (depth > SC_TREE_DEPTH_MAX) {
        *first_err = ELOOP;
        close(dfd);
        return false;
    }
    DIR *d = fdopendir(dfd);
    if (!d) {
        *first_err = errno;
        close(dfd);
        return false;
    }
    bool ok = true;
    auto fail = [&](int e) {
        if (ok) *first_err = e;
        ok = false;
    };
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(d);
        if (!de) {
            if (errno) fail(errno);
            break;
        }
        const char *name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(errno);
            continue;
        }
        if (chown) {
            if (fchownat(dirfd(d), name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
        } else if (!S_ISLNK(st.st_mode)) {
            if (!sc_chmod(dirfd(d), name, sc_secure_mode(st))) fail(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                fail(errno);
                continue;
            }
            int e = 0;
            if (!sc_walk(sub, depth + 1, chown, uid, gid, &e)) fail(e);
        }
    }
    closedir(d);
    return ok;
}

// The top directory of a tree operation, opened without following a link.
int sc_open_top(const char *path) {
    struct stat st;
    if (!sc_lstat(AT_FDCWD, path, &st)) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// Walks the tree below the top directory path (see sc_walk); errno from the
// first failure.
int sc_walk_top(const char *path, bool chown, uid_t uid, gid_t gid) {
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return 0;
    int e = 0;
    if (!sc_walk(dfd, 0, chown, uid, gid, &e)) {
        errno = e;
        return 0;
    }
    return 1;
}

// Path of a file object with its own status (links not followed); nil when
// either cannot be had.
const char *sc_stat_object(const void *object, int kind, struct stat *st) {
    const char *path = sc_path(object, kind);
    return path && sc_lstat(AT_FDCWD, path, st) ? path : nullptr;
}

int lib_IsObjSecure(const void *object, int kind, int mode, int container) {
    (void)mode;
    (void)container;
    if (kind == SC_KIND_REGKEY) return sc_key_ok(object) && Registry_StoreIsSecure();
    struct stat st;
    const char *path = sc_stat_object(object, kind, &st);
    if (!path) return 0;
    errno = 0;
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

int lib_MakeObjSecure(const void *object, int kind, int mode, int container) {
    (void)mode;
    (void)container;
    if (kind == SC_KIND_REGKEY) return sc_key_ok(object) && Registry_StoreIsSecure();
    struct stat st;
    const char *path = sc_stat_object(object, kind, &st);
    if (!path) return 0;
    return sc_chmod(AT_FDCWD, path, sc_secure_mode(st));
}

int lib_MakeDirTreeSecure(const char *path, int mode) {
    (void)mode;
    if (!path || !*path) {
        errno = EINVAL;
        return 0;
    }
    if (sc_open_top(path) < 0) return 0;
    if (!sc_chmod(AT_FDCWD, path, 0700)) return 0;
    return sc_walk_top(path, false, 0, 0);
}

int lib_MakeObjUnsecure(const void *object, int kind) {
    if (kind == SC_KIND_REGKEY) {
        // The store holds secrets: it stays owner-only.
        errno = ENOTSUP;
        return 0;
    }
    struct stat st;
    const char *path = sc_stat_object(object, kind, &st);
    if (!path) return 0;
    mode_t mode = (st.st_mode & 0700) | (S_ISDIR(st.st_mode) ? 0055 : 0044);
    return sc_chmod(AT_FDCWD, path, mode);
}

int lib_SetObjOwner(const void *object, int kind, const char *domain, const char *user) {
    uid_t uid;
    gid_t gid;
    if (kind == SC_KIND_REGKEY) {
        if (!sc_key_ok(object) || !sc_account(domain, user, &uid, &gid)) return 0;
        // Keys belong to the store's owner, the engine's account.
        if (uid != geteuid()) {
            errno = ENOTSUP;
            return 0;
        }
        return 1;
    }
    const char *path = sc_path(object, kind);
    if (!path || !sc_account(domain, user, &uid, &gid)) return 0;
    return fchownat(AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
}

int lib_SetDirTreeOwner(const char *path, const char *domain, const char *user) {
    uid_t uid;
    gid_t gid;
    if (!path || !*path) {
        errno = EINVAL;
        return 0;
    }
    if (!sc_account(domain, user, &uid, &gid) || sc_open_top(path) < 0) return 0;
    if (fchownat(AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return sc_walk_top(path, true, uid, gid);
}

// Extra grants would undo owner-only security; there are no access lists.
int lib_AddAccess(const void *, int, unsigned long, unsigned long, unsigned long, int) {
    errno = ENOTSUP;
    return 0;
}

int lib_AddAccessDir(const char *, unsigned long, unsigned long, unsigned long) {
    errno = ENOTSUP;
    return 0;
}

int lib_CheckUser(const char *domain, const char *user) {
    uid_t uid;
    gid_t gid;
    if (!sc_account(domain, user, &uid, &gid)) return 0;
    return 1;
}

int lib_IsPrimaryDomainController(const char *) {
    errno = 0;
    return 0;
}

int lib_IsBackupDomainController(const char *) {
    errno = 0;
    return 0;
}

int lib_IsSystemAccount(const char *domain, const char *user) {
    uid_t uid;
    gid_t gid;
    if (!sc_account(domain, user, &uid, &gid)) return 0;
    errno = 0;
    return uid == 0;
}

int lib_no_domain(char *buffer, size_t size) {
    if (buffer && size) buffer[0] = '\0';
    errno = ENOTSUP;
    return 0;
}

int lib_GetDCName(const char *, char *buffer, size_t size) {
    return lib_no_domain(buffer, size);
}

int lib_GetPrimaryDCName(const char *, char *buffer, size_t size) {
    return lib_no_domain(buffer, size);
}

int lib_GetComputerDomain(char *buffer, size_t size) {
    return lib_no_domain(buffer, size);
}

struct Export {
    const char *name;
    void *addr;
};
const Export zemnt_exports[] = {
    {"Sc_IsObjSecure", (void *)lib_IsObjSecure},
    {"Sc_MakeObjSecure", (void *)lib_MakeObjSecure},
    {"Sc_MakeDirTreeSecure", (void *)lib_MakeDirTreeSecure},
    {"Sc_MakeObjUnsecure", (void *)lib_MakeObjUnsecure},
    {"Sc_SetObjOwner", (void *)lib_SetObjOwner},
    {"Sc_SetDirTreeOwner", (void *)lib_SetDirTreeOwner},
    {"Sc_AddAccess", (void *)lib_AddAccess},
    {"Sc_AddAccessDir", (void *)lib_AddAccessDir},
    {"OS_CheckUser", (void *)lib_CheckUser},
    {"OS_IsPrimaryDomainController", (void *)lib_IsPrimaryDomainController},
    {"OS_IsBackupDomainController", (void *)lib_IsBackupDomainController},
    {"OS_IsSystemAccount", (void *)lib_IsSystemAccount},
    {"OS_GetDCName", (void *)lib_GetDCName},
    {"OS_GetPrimaryDCName", (void *)lib_GetPrimaryDCName},
    {"OS_GetComputerDomain", (void *)lib_GetComputerDomain},
};

}  // namespace

void *zemnt_lookup(const char *name) {
    for (const Export &e : zemnt_exports) {
        if (strcmp(e.name, name) == 0) return e.addr;
    }
    return nullptr;
}
