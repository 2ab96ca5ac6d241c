// The idrlib rows of clocks and time texts, file status, directory scans,
// relative paths, keyword replacement, the host identifier, signed messages,
// the date parser and the runtime library's error number and texts.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "ccg.h"
#include "ccg_idrlib_rt.h"
#include "ccg_idrlib_scan.h"
#include "dstr.h"
#include "dtparse.h"
#include "emi.h"
#include "plat/Env.h"
#include "plat/Path.h"
#include "plat/Security.h"
#include "regexp.h"
#include "tabl.h"
#include "zemcrypt.h"

namespace {

void (*g_clock)(struct timespec *) = nullptr;

struct timespec now_ts() {
    struct timespec ts;
    if (g_clock != nullptr)
        g_clock(&ts);
    else
        clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// A 64-bit count as a script integer; false when it does not fit.
bool fits32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

std::string group_name(gid_t gid) {
    struct group gr, *res = nullptr;
    std::vector<char> buf(16384);
    getgrgid_r(gid, &gr, buf.data(), buf.size(), &res);
    return res ? res->gr_name : "";
}

// "mode links owner group size mtime"; false (EOVERFLOW) when the size or the
// time is beyond a script integer.
bool status_line(const struct stat &st, std::string *out) {
    if (!fits32((int64_t)st.st_size) || !fits32((int64_t)st.st_mtime)) {
        errno = EOVERFLOW;
        return false;
    }
    *out = std::to_string((int)st.st_mode) + " " + std::to_string((int)st.st_nlink) + " " +
           Unix_user_name((int)st.st_uid) + " " + group_name(st.st_gid) + " " +
           std::to_string((int)st.st_size) + " " + std::to_string((int)st.st_mtime);
    return true;
}

// stat of a script-named path; false (errno set) when it cannot be examined.
bool stat_of(const char *path, struct stat *st) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return false;
    }
    return stat(path, st) == 0;
}

// A number of a path's status; -1 when it cannot be examined or is beyond a
// script integer (EOVERFLOW).
int stat_number(const char *path, int64_t (*pick)(const struct stat &)) {
    struct stat st;
    if (!stat_of(path, &st)) return -1;
    int64_t v = pick(st);
    if (!fits32(v)) {
        errno = EOVERFLOW;
        return -1;
    }
    return (int)v;
}

// One scan kind's list: the texts and the nil-terminated pointer array handed
// to the dispatcher, both replaced by the next scan of the same kind.
struct ScanList {
    std::vector<std::string> texts;
    std::vector<char *> ptrs;
    char **finish() {
        ptrs.clear();
        for (std::string &t : texts) ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
        return ptrs.data();
    }
};

ScanList g_scan, g_scan_ext, g_lscan_ext;

// Directory scans; ext: one status line per entry, follow: stat (else lstat).
char **scan(ScanList *list, const char *dir, const char *pattern, bool ext, bool follow) {
    list->texts.clear();
    if (dir == nullptr || pattern == nullptr) return list->finish();
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) {
        fputs(ext ? "Idrlib_scan_dir_ext: mtx_open() failed.\n" : "Idrlib_scan_dir: mtx_open() failed.\n",
              stderr);
        mtx_assert_fail("mtx_open() failed", __FILE__, __LINE__);
    }
    REGEXP *re = regcomp(mtx, pattern);
    DIR *d = re ? opendir(dir) : nullptr;
    if (re != nullptr && d == nullptr && ext) {
        // Not a directory: the path as one file, the pattern not applied.
        struct stat st;
        std::string line;
        if ((follow ? stat(dir, &st) : lstat(dir, &st)) == 0 && status_line(st, &line)) {
            const char *last = Path_GetNameLast(dir);
            list->texts.push_back(line + " " + (last ? last : ""));
        }
    }
    if (d != nullptr) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            if (!regexec(re, e->d_name)) continue;
            if (!ext) {
                list->texts.push_back(e->d_name);
                continue;
            }
            // Entries whose status cannot be taken (or told in script integers) are left out.
            struct stat st;
            std::string line;
            int rc = fstatat(dirfd(d), e->d_name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
            if (rc == 0 && status_line(st, &line)) list->texts.push_back(line + " " + e->d_name);
        }
        closedir(d);
    }
    mtx_close(mtx);
    return list->finish();
}

std::string g_owner, g_group, g_info, g_rpath, g_mapped, g_hostid, g_errtxt;

// Key cell of the keyword replacement, in a context of its own.
MTXID g_keymtx = MTXID_BAD;

const size_t kKeywordMax = 127;
const size_t kRpathMax = 999;

bool keyword_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The table's value for a keyword: true with *found false for an unknown
// keyword; false after a message for a value that is not a string.
bool keyword_value(DVAL *table, const std::string &name, std::string *value, bool *found) {
    *found = false;
    if (!dval_is_init(table)) return true;  // an empty table
    if (g_keymtx == MTXID_BAD) g_keymtx = MTX_OPEN();
    if (g_keymtx == MTXID_BAD) return false;
    mtx_clear(g_keymtx);
    DVAL key;
    key.tword = 0;
    dval_set(&key, BT_STRING, INIT | ABSP, g_keymtx, 0);
    key.ptrval = dstr_create(g_keymtx, name.c_str(), (int)name.size());
    if (key.ptrval == nullptr || !tabl_exists(table, &key)) return key.ptrval != nullptr;
    DVAL *v = tabl_lookup(table, &key, 0);
    if (v == nullptr) return false;
    if (dval_bt_of(v) != BT_STRING) {
        EMI(2, EMI_CCALL_NOT_STRING_TABLE, "Idrlib_keyword_replace");
        return false;
    }
    *found = true;
    const char *t = dval_is_init(v) ? dstr_dval_text(v) : nullptr;
    *value = t ? t : "";
    return true;
}

}  // namespace

void idrlib_set_clock(void (*now)(struct timespec *)) {
    g_clock = now;
}

int Idrlib_get_time(void) {
    int64_t t = (int64_t)now_ts().tv_sec;
    return fits32(t) ? (int)t : -1;
}

int Idrlib_get_time_ms(void) {
    struct timespec ts = now_ts();
    return (int)((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000);
}

const char *Idrlib_time2string(int time, const char *format) {
    const char *entry = "Idrlib_time2string";
    std::string fmt = format ? format : "";
    bool gmt = fmt.compare(0, 4, "GMT:") == 0;
    if (gmt) fmt.erase(0, 4);
    time_t t = (time_t)time;
    struct tm tm;
    if ((gmt ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) {
        errno = EINVAL;
        return idrlib_result(entry, "");
    }
    if (fmt.empty()) {
        const char *v = Env_Get("ZEM_DATETIME_FMT");
        fmt = v ? v : "";
    }
    char buf[4096];
    if (fmt == "i") return idrlib_result(entry, std::to_string(time));
    if (fmt == "x") {
        snprintf(buf, sizeof buf, "%.8x", (unsigned)time);
        return idrlib_result(entry, buf);
    }
    if (!fmt.empty()) {
        size_t n = strftime(buf, sizeof buf, fmt.c_str(), &tm);
        if (n == 0) {
            errno = EINVAL;
            return idrlib_result(entry, "");
        }
        return idrlib_result(entry, std::string(buf, n));
    }
    // The user's locale (from the environment, as LC_TIME names it): its date
    // and its time formats, each at most 128 characters.
    locale_t loc = newlocale(LC_TIME_MASK, "", (locale_t)0);
    char date[129], clock[129];
    size_t dn, cn;
    if (loc != (locale_t)0) {
        dn = strftime_l(date, sizeof date, nl_langinfo_l(D_FMT, loc), &tm, loc);
        cn = strftime_l(clock, sizeof clock, nl_langinfo_l(T_FMT, loc), &tm, loc);
        freelocale(loc);
    } else {
        dn = strftime(date, sizeof date, nl_langinfo(D_FMT), &tm);
        cn = strftime(clock, sizeof clock, nl_langinfo(T_FMT), &tm);
    }
    return idrlib_result(entry, std::string(date, dn) + " " + std::string(clock, cn));
}

int Idrlib_file_mtime(const char *path) {
    return stat_number(path, [](const struct stat &st) { return (int64_t)st.st_mtime; });
}

int Idrlib_file_atime(const char *path) {
    return stat_number(path, [](const struct stat &st) { return (int64_t)st.st_atime; });
}

int Idrlib_file_size(const char *path) {
    return stat_number(path, [](const struct stat &st) { return (int64_t)st.st_size; });
}

int Idrlib_file_mode(const char *path) {
    struct stat st;
    return stat_of(path, &st) ? (int)st.st_mode : -1;
}

const char *Idrlib_file_owner(const char *path) {
    struct stat st;
    g_owner = stat_of(path, &st) ? Unix_user_name((int)st.st_uid) : "";
    return g_owner.c_str();
}

const char *Idrlib_file_group(const char *path) {
    struct stat st;
    g_group = stat_of(path, &st) ? group_name(st.st_gid) : "";
    return g_group.c_str();
}

const char *Idrlib_file_info(const char *path) {
    struct stat st;
    if (!stat_of(path, &st) || !status_line(st, &g_info)) g_info.clear();
    return g_info.c_str();
}

// Flushes a regular file's data to disk; anything else is left alone.
void Idrlib_NFS_sync(const char *path) {
    struct stat st;
    if (!stat_of(path, &st) || !S_ISREG(st.st_mode)) return;
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat fst;
    if (fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode)) fsync(fd);
    close(fd);
}

const char *Idrlib_mapfilename(const char *path) {
    const char *m = Path_Expand(path ? path : "");
    g_mapped = m ? m : "";
    return g_mapped.c_str();
}

const char *Idrlib_rpath(const char *path, const char *base) {
    g_rpath.clear();
    if (path == nullptr || base == nullptr) return "";
    std::string p = path, b = base;
    if (p.size() > kRpathMax || b.size() > kRpathMax) {
        EMI(2, EMI_CCALL_ARG_TOO_LONG, "Idrlib_rpath", std::to_string(kRpathMax).c_str());
        errno = ENAMETOOLONG;
        return "";
    }
    // One trailing "/" goes; the root itself stays "/".
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    if (b.size() > 1 && b.back() == '/') b.pop_back();
    if (p == b) {
        g_rpath = ".";
    } else if (p[0] != '/' || b[0] != '/') {
        g_rpath = p;
    } else {
        size_t i = 0;
        while (i < p.size() && i < b.size() && p[i] == b[i]) i++;
        if (i == b.size() && i < p.size() && p[i] == '/') {
            g_rpath = p.substr(i + 1);
        } else {
            size_t j = p.rfind('/', i - 1);  // the last "/" both have
            if (j == 0) {
                g_rpath = p;
            } else {
                for (size_t k = j; k < b.size(); k++)
                    if (b[k] == '/') g_rpath += "../";
                g_rpath += p.substr(j + 1);
            }
        }
    }
    return g_rpath.c_str();
}

char **Idrlib_scan_dir(const char *dir, const char *pattern) {
    return scan(&g_scan, dir, pattern, false, true);
}

char **Idrlib_scan_dir_ext(const char *dir, const char *pattern) {
    return scan(&g_scan_ext, dir, pattern, true, true);
}

char **Idrlib_lscan_dir_ext(const char *dir, const char *pattern) {
    return scan(&g_lscan_ext, dir, pattern, true, false);
}

const char *Idrlib_keyword_replace(const char *text, DVAL *table) {
    static std::string out;
    const char *entry = "Idrlib_keyword_replace";
    out.clear();
    if (text == nullptr) return "";
    if (dval_bt_of(table) != BT_TABLE) {
        EMI(2, EMI_CCALL_NOT_STRING_TABLE, entry);
        return "";
    }
    for (const char *s = text; *s;) {
        const char *pct = strchr(s, '%');
        if (pct == nullptr) {
            out += s;
            break;
        }
        out.append(s, pct);
        s = pct + 1;
        if (*s == '%') {
            out += '%';
            s++;
            continue;
        }
        bool braced = *s == '{';
        if (braced) s++;
        const char *k = s;
        while (keyword_char(*s)) s++;
        std::string name(k, s);
        if (name.size() > kKeywordMax) {
            EMI(2, EMI_CCALL_ARG_TOO_LONG, entry, std::to_string(kKeywordMax).c_str());
            out.clear();
            return "";
        }
        if (!name.empty()) {
            std::string value;
            bool found;
            if (!keyword_value(table, name, &value, &found)) {
                out.clear();
                return "";
            }
            if (found) out += value;
            if (braced && *s == '}') s++;
        }
    }
    return out.c_str();
}

// The host identifier: the first 16 hex digits of the machine id as a number;
// without one, a number made from the host name and machine texts.
const char *Idrlib_host_id(void) {
    std::string id;
    std::ifstream f("/etc/machine-id");
    if (f && std::getline(f, id) && id.size() >= 16 && id.find_first_not_of("0123456789abcdefABCDEF") >= 16) {
        char buf[32];
        snprintf(buf, sizeof buf, "%lx", (unsigned long)strtoull(id.substr(0, 16).c_str(), nullptr, 16));
        g_hostid = buf;
        return g_hostid.c_str();
    }
    struct utsname u;
    if (uname(&u) != 0) {
        fprintf(stderr, "Error in host_id: uname failed: %s\n", strerror(errno));
        g_hostid.clear();
        return "";
    }
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the two texts
    for (const char *s : {(const char *)u.nodename, "/", (const char *)u.machine})
        for (; *s; s++) h = (h ^ (unsigned char)*s) * 1099511628211ull;
    char buf[32];
    snprintf(buf, sizeof buf, "%lx", (unsigned long)h);
    g_hostid = buf;
    return g_hostid.c_str();
}

int Idrlib_get_errno(void) {
    return errno;
}

const char *Idrlib_get_errtxt(int number) {
    int keep = errno;
    const char *d = number >= 1 ? strerrordesc_np(number) : nullptr;
    if (d == nullptr) d = strerrordesc_np(keep);
    g_errtxt = d ? d : "Unknown error " + std::to_string(keep);
    errno = keep;
    return g_errtxt.c_str();
}

// Signed messages through the crypter children; "" on failure.
const char *Idrlib_create_signed_message(const char *key, const char *msg) {
    char buf[4097];
    if (!crypter_create_signed_message(key, msg, buf, sizeof buf)) buf[0] = '\0';
    return idrlib_result("Idrlib_create_signed_message", buf);
}

const char *Idrlib_read_signed_message(const char *key, const char *signed_msg, int number) {
    char buf[4097];
    if (number < 0 || !crypter_read_signed_message(key, signed_msg, buf, sizeof buf, (unsigned long)number))
        buf[0] = '\0';
    return idrlib_result("Idrlib_read_signed_message", buf);
}

// Seconds since 1970 of a date text; -1 for a text the date parser cannot read.
int Idrlib_string2time(const char *text) {
    return dtparse_parse(text ? text : "");
}

// The date parser's test driver over the words given (as a command line).
const char *Idrlib_dtptest(char **words) {
    std::vector<char *> argv = {(char *)"dtptest"};
    for (char **w = words; w && *w; w++) argv.push_back(*w);
    argv.push_back(nullptr);
    return dtparse_test((int)argv.size() - 1, argv.data());
}

// Whether the path lies on a local (fixed) disk.
int Idrlib_is_local_file(const char *path) {
    return Win_IsFixedDrive(path ? path : "");
}
