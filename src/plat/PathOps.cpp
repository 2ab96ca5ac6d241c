// Path operations on the file system: status, types, times, owner, trees,
// the current-directory stack and temporary and unique names.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "PathInternal.h"
#include "plat/Env.h"
#include "testhooks.h"

namespace {

struct stat status_record;

bool norm(const char *path, std::string &s) {
    return pathi::normalize(path, s);
}

// A time of the status as a 32-bit value; -1 and EOVERFLOW when out of range.
int time32(time_t t) {
    if (t < INT32_MIN || t > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int>(t);
}

// ---- Trees ----

// Opens the directory name under dfd without following a link. With the flag,
// a directory that cannot be read or searched is first given the owner's
// permissions, and one without the owner's write permission gets it, so that
// its entries can be removed.
int open_dir_at(int dfd, const char *name, int flag) {
    int fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && flag) {
        int pfd = openat(dfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (pfd < 0) return -1;
        struct stat st;
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pfd);
        // The descriptor names the directory itself, never a link put in its place.
        if (fstat(pfd, &st) == 0) chmod(proc, (st.st_mode & 07777) | 0700);
        close(pfd);
        fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) errno = EACCES;
    }
    if (fd >= 0 && flag) {
        struct stat st;
        if (fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) fchmod(fd, (st.st_mode & 07777) | 0700);
    }
    return fd;
}

bool remove_entry(int dfd, const char *name, size_t pathlen, int flag);

// Removes every entry of the open directory dfd, whose path has pathlen
// characters; a path over the limit is refused, which also bounds the depth.
bool empty_dir(int dfd, size_t pathlen, int flag) {
    int fd2 = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    if (fd2 < 0) return false;
    DIR *d = fdopendir(fd2);
    if (d == nullptr) {
        int e = errno;
        close(fd2);
        errno = e;
        return false;
    }
    for (;;) {
        errno = 0;
        struct dirent *ent = readdir(d);
        if (ent == nullptr) break;
        const char *name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        size_t len = pathlen + 1 + std::strlen(name);
        if (len > PATH_MAXLEN) {
            closedir(d);
            errno = ENAMETOOLONG;
            return false;
        }
        if (!remove_entry(dfd, name, len, flag)) {
            int e = errno;
            closedir(d);
            errno = e;
            return false;
        }
    }
    int e = errno;
    closedir(d);
    errno = e;
    return e == 0;
}

// Removes one entry: links and files are unlinked, directories emptied and
// removed; a link is never entered.
bool remove_entry(int dfd, const char *name, size_t pathlen, int flag) {
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dfd, name, 0) == 0;
    int cfd = open_dir_at(dfd, name, flag);
    if (cfd < 0) return false;
    bool ok = empty_dir(cfd, pathlen, flag);
    int e = errno;
    close(cfd);
    errno = e;
    return ok && unlinkat(dfd, name, AT_REMOVEDIR) == 0;
}

// ---- Current-directory snapshots ----

std::vector<std::string> dir_stack;
std::map<int, std::string> dir_storage;
int next_handle = 1;

// On this system a snapshot is the process's current directory alone.
bool take_snapshot(std::string &snap) {
    char cwd[PATH_MAXLEN + 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        if (errno == ERANGE) errno = ENAMETOOLONG;
        return false;
    }
    snap = cwd;
    return true;
}

// Changes to every line of the snapshot in turn, ignoring failures.
void restore_snapshot(const std::string &snap) {
    size_t at = 0;
    for (;;) {
        size_t nl = snap.find('\n', at);
        std::string line = snap.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!line.empty() && chdir(line.c_str()) != 0) {
            // Ignored, as a drive that went away is.
        }
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
}

// ---- Unique names ----

unsigned unique_counter = 0;
// Candidates tried at most for one name, whatever the number of positions.
const unsigned long long MAX_TRIES = 1ull << 20;

}  // namespace

struct stat *Path_Stat(const char *path) {
    std::string s;
    if (path == nullptr || path[0] == '\0') {
        errno = path == nullptr ? EINVAL : ENOENT;
        return nullptr;
    }
    if (!norm(path, s)) return nullptr;
    if (stat(s.c_str(), &status_record) == 0 || lstat(s.c_str(), &status_record) == 0) return &status_record;
    return nullptr;
}

int Path_IsThere(const char *path) {
    if (path == nullptr) return 0;
    while (*path == ' ') path++;
    return Path_Stat(path) != nullptr;
}

static int type_of(mode_t m) {
    if (S_ISREG(m)) return PATH_TYPE_FILE;
    if (S_ISDIR(m)) return PATH_TYPE_DIR;
    if (S_ISLNK(m)) return PATH_TYPE_LINK;
    return PATH_TYPE_NONE;
}

// Type of path by statf (stat follows a link, lstat does not); ENOENT when
// there is none.
static int type_by(const char *path, int (*statf)(const char *, struct stat *)) {
    std::string s;
    struct stat st;
    if (path == nullptr || path[0] == '\0' || !norm(path, s) || statf(s.c_str(), &st) != 0 ||
        type_of(st.st_mode) == PATH_TYPE_NONE) {
        errno = ENOENT;
        return PATH_TYPE_NONE;
    }
    return type_of(st.st_mode);
}

int Path_GetType(const char *path) {
    return type_by(path, stat);
}

int Path_GetTypeL(const char *path) {
    return type_by(path, lstat);
}

int Path_IsFile(const char *path) {
    return Path_GetType(path) == PATH_TYPE_FILE;
}

int Path_IsDir(const char *path) {
    return Path_GetType(path) == PATH_TYPE_DIR;
}

int Path_IsLink(const char *path) {
    return Path_GetTypeL(path) == PATH_TYPE_LINK;
}

static int access_test(const char *path, int mode) {
    std::string s;
    if (!norm(path, s)) return 0;
    return access(s.c_str(), mode) == 0;
}

int Path_IsReadable(const char *path) {
    return access_test(path, R_OK);
}

int Path_IsWritable(const char *path) {
    return access_test(path, W_OK);
}

int Path_IsExecutable(const char *path) {
    return access_test(path, X_OK);
}

// A name is hidden on this system when it begins with a point.
static bool hidden_name(const std::string &s) {
    size_t p = s.rfind('/');
    std::string last = p == std::string::npos ? s : s.substr(p + 1);
    return last.size() > 1 && last[0] == '.' && last != "..";
}

int Path_IsHidden(const char *path) {
    std::string s;
    if (!norm(path, s) || Path_Stat(s.c_str()) == nullptr) return 0;
    return hidden_name(s);
}

// Hiding is part of the name here: a path can only be found in the wanted
// state, changing it would rename the file (ENOTSUP).
static int make_hidden(const char *path, bool hidden) {
    std::string s;
    if (!norm(path, s) || Path_Stat(s.c_str()) == nullptr) return 0;
    if (hidden_name(s) == hidden) return 1;
    errno = ENOTSUP;
    return 0;
}

int Path_MakeHidden(const char *path) {
    return make_hidden(path, true);
}

int Path_MakeVisible(const char *path) {
    return make_hidden(path, false);
}

int Path_GetTimeAccess(const char *path) {
    struct stat *st = Path_Stat(path);
    return st == nullptr ? -1 : time32(st->st_atime);
}

int Path_GetTimeModify(const char *path) {
    struct stat *st = Path_Stat(path);
    return st == nullptr ? -1 : time32(st->st_mtime);
}

int Path_GetTimeCreate(const char *path) {
    struct stat *st = Path_Stat(path);
    return st == nullptr ? -1 : time32(st->st_ctime);
}

int Path_SetTime(const char *path, int atime, int mtime) {
    std::string s;
    if (!norm(path, s)) return 0;
    struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
    return utimensat(AT_FDCWD, s.c_str(), ts, 0) == 0;
}

int Path_SetTimeAccess(const char *path, int atime) {
    struct stat *st = Path_Stat(path);
    if (st == nullptr) return 0;
    int mtime = time32(st->st_mtime);
    if (mtime == -1 && errno == EOVERFLOW) return 0;
    return Path_SetTime(path, atime, mtime);
}

int Path_SetTimeModify(const char *path, int mtime) {
    struct stat *st = Path_Stat(path);
    if (st == nullptr) return 0;
    int atime = time32(st->st_atime);
    if (atime == -1 && errno == EOVERFLOW) return 0;
    return Path_SetTime(path, atime, mtime);
}

char *Path_GetOwner(const char *path) {
    static char buf[PATH_MAXLEN + 1];
    buf[0] = '\0';
    struct stat *st = Path_Stat(path);
    if (st == nullptr) return buf;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> pwbuf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw, *res = nullptr;
    int rc;
    while ((rc = getpwuid_r(st->st_uid, &pw, pwbuf.data(), pwbuf.size(), &res)) == ERANGE &&
           pwbuf.size() < (size_t(1) << 20))
        pwbuf.resize(pwbuf.size() * 2);
    if (rc != 0 || res == nullptr || std::strlen(res->pw_name) > PATH_MAXLEN) return buf;
    std::strcpy(buf, res->pw_name);
    return buf;
}

int Path_Create(const char *path, int mode) {
    std::string s;
    if (!pathi::make_absolute(path, s)) return 0;
    mode_t m = static_cast<mode_t>(mode) & 07777;
    if (s.back() != '/') s += '/';
    // Every component from the root on; the umask is left alone and the mode
    // set explicitly on each directory made.
    for (size_t p = s.find('/', 1); p != std::string::npos; p = s.find('/', p + 1)) {
        std::string dir = s.substr(0, p);
        struct stat st;
        if (stat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return 0;
            }
            continue;
        }
        if (mkdir(dir.c_str(), m) != 0) {
            int e = errno;
            if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            errno = e;
            return 0;
        }
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return 0;
        int rc = fchmod(fd, m);
        int e = errno;
        close(fd);
        if (rc != 0) {
            errno = e;
            return 0;
        }
    }
    return 1;
}

int Path_Delete(const char *path, int flag) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return 0;
    }
    std::string s;
    if (!pathi::make_absolute(path, s)) return 0;
    if (s == "/") {
        errno = EBUSY;
        return 0;
    }
    struct stat st;
    if (lstat(s.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return unlink(s.c_str()) == 0;

    // Leave the tree first when the current directory lies in it.
    char cwd[PATH_MAXLEN + 1];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        bool inside = Path_IsSubpath(s.c_str(), cwd);
        if (!inside) {
            char *real = realpath(s.c_str(), nullptr);
            if (real != nullptr) {
                inside = std::strlen(real) <= PATH_MAXLEN && Path_IsSubpath(real, cwd);
                std::free(real);
            }
        }
        if (inside && chdir(pathi::remove_last(s).c_str()) != 0) return 0;
    }
    int fd = open_dir_at(AT_FDCWD, s.c_str(), flag);
    if (fd < 0) return 0;
    bool ok = empty_dir(fd, s.size(), flag);
    int e = errno;
    close(fd);
    errno = e;
    return ok && rmdir(s.c_str()) == 0;
}

int Path_Destroy(const char *path) {
    return Path_Delete(path, 1);
}

int Path_PushCurrent(void) {
    std::string snap;
    if (!take_snapshot(snap)) return 0;
    dir_stack.push_back(snap);
    return 1;
}

int Path_PopCurrent(void) {
    if (dir_stack.empty()) {
        errno = ENOENT;
        return 0;
    }
    restore_snapshot(dir_stack.back());
    dir_stack.pop_back();
    return 1;
}

int Path_Pop(void) {
    if (dir_stack.empty()) {
        errno = ENOENT;
        return 0;
    }
    dir_stack.pop_back();
    return 1;
}

int Path_SaveCurrent(void) {
    std::string snap;
    if (next_handle == INT_MAX) {
        errno = ENOSPC;
        return -1;
    }
    if (!take_snapshot(snap)) return -1;
    int h = next_handle++;
    dir_storage[h] = snap;
    return h;
}

int Path_RestoreCurrent(int handle) {
    auto it = dir_storage.find(handle);
    if (it == dir_storage.end()) {
        errno = ENOENT;
        return 0;
    }
    restore_snapshot(it->second);
    return 1;
}

int Path_Free(int handle) {
    if (dir_storage.erase(handle) == 0) {
        errno = ENOENT;
        return 0;
    }
    return 1;
}

// There are no short alternate names: an existing path is its own.
char *Path_GetAlternate(const char *path) {
    static char buf[PATH_MAXLEN + 1];
    std::string s;
    if (!norm(path, s) || !Path_IsThere(s.c_str())) return nullptr;
    return pathi::out(buf, s);
}

// TMP, TEMP or TMPDIR (the first one set), else /tmp; ends with a separator.
char *Path_GetTemp(void) {
    static char buf[PATH_MAXLEN + 1];
    for (const char *name : {"TMP", "TEMP", "TMPDIR"}) {
        const char *v = Env_Get(name);
        if (v == nullptr || v[0] == '\0') continue;
        std::string t = v;
        if (t.back() != '/' && t.back() != '\\') t += '/';
        if (t.size() <= PATH_MAXLEN) return pathi::out(buf, t);
    }
    return pathi::out(buf, "/tmp/");
}

char *Path_MakeUnique(const char *name_template) {
    static char buf[PATH_MAXLEN + 1];
    std::string s;
    if (!pathi::make_absolute(name_template, s)) return nullptr;
    std::vector<size_t> pos;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '*') {
            pos.push_back(i);
            s[i] = 'A';
        }
    }
    size_t n = pos.size();
    if (n > 5) {
        // The last four positions take the process id, four bits each.
        unsigned pid = static_cast<unsigned>(getpid());
        for (int k = 0; k < 4; k++) s[pos[n - 1 - k]] = static_cast<char>('A' + ((pid >> (4 * k)) & 0xF));
        n -= 4;
    }
    unsigned c = unique_counter;
    for (size_t k = 0; k < n; k++) {
        s[pos[k]] = static_cast<char>('A' + c % 26);
        c /= 26;
    }
    unique_counter++;

    std::string parent = pathi::remove_last(s);
    if (Path_GetType(parent.c_str()) != PATH_TYPE_DIR) {
        // Parents of temporary names are private.
        if (!Path_Create(parent.c_str(), 0700)) return pathi::out(buf, "");
        return pathi::out(buf, s);
    }
    unsigned long long tries = 1;
    for (size_t k = 0; k < n && tries < MAX_TRIES; k++) tries *= 26;
    if (tries > MAX_TRIES) tries = MAX_TRIES;
    for (unsigned long long t = 0; t < tries; t++) {
        if (!Path_IsThere(s.c_str())) return pathi::out(buf, s);
        // Odometer: the first position turns fastest.
        size_t k = 0;
        for (; k < n; k++) {
            if (s[pos[k]] != 'Z') {
                s[pos[k]]++;
                break;
            }
            s[pos[k]] = 'A';
        }
        if (k == n) break;
        unique_counter++;
    }
    errno = EEXIST;
    return nullptr;
}

static char *temp_unique(const char *prefix, const char *stars) {
    std::string name = "T_";
    if (prefix != nullptr && prefix[0] != '\0') {
        name[0] = prefix[0];
        if (prefix[1] != '\0') name[1] = prefix[1];
    }
    // The prefix names a file in the temporary directory, never another directory.
    if (name.find_first_of("/\\") != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    name += stars;
    name += ".TMP";
    std::string temp = Path_GetTemp();
    char *joined = Path_AddName(temp.c_str(), name.c_str());
    if (joined == nullptr) return nullptr;
    std::string full = joined;
    return Path_MakeUnique(full.c_str());
}

char *Path_GetTempUniquePrefix(const char *prefix) {
    return temp_unique(prefix, "******");
}

char *Path_GetTempUnique(void) {
    return Path_GetTempUniquePrefix(nullptr);
}

char *Path_GetTempUniquePrefix8(const char *prefix) {
    return temp_unique(prefix, "********");
}

char *Path_GetTempUnique8(void) {
    return Path_GetTempUniquePrefix8(nullptr);
}

void Path_TestResetUnique(void) {
    unique_counter = 0;
}
