// Path names: normalisation, joining, parts, comparisons and limits.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "PathInternal.h"

namespace {

// Works on path names as text, asking the system only for home directories and the current
// directory. Callers' text mostly passes through pathi::normalize, which checks length, folds
// separators, expands a leading "~" and strips trailing separators; pathi::make_absolute builds on
// it to resolve "." and "..". Public functions then cut or compare the resulting string and copy
// text results out through pathi::out. Each function that returns such a copy owns one static
// buffer, so a result lasts until the next call of that same function and threads must not share
// it. Failures are reported as nullptr or 0, usually with errno set.
int case_mode = PATH_CASE_KEEP;

// '\' becomes '/' and runs of separators fold into one.
void fold(std::string &s) {
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        if (c == '\\') c = '/';
        // Looks at the last character kept, not the last one read, so mixed runs fold too: "a\\/b"
        // becomes "a/b". A leading double separator is also reduced to one.
        if (c == '/' && !r.empty() && r.back() == '/') continue;
        r += c;
    }
    s.swap(r);
}

bool is_root(const std::string &s) {
    return s == "/";
}

// Trailing separators go; a text of separators only is the root.
void strip_trailing(std::string &s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
}

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

// The internal join of a directory and a name: one separator between them;
// an absolute name is warned about and added without its root.
std::string join(const char *dir, const char *name) {
    // Runs inside either part are kept, so callers normalise the result. An empty dir gets no
    // separator: "" and "a" give "a", while "/usr/" and "/lib/" give "/usr/lib".
    std::string d = dir, n = name;
    for (char &c : d)
        if (c == '\\') c = '/';
    for (char &c : n)
        if (c == '\\') c = '/';
    std::string r = d;
    if (!r.empty() && r.back() != '/') r += '/';
    if (Path_IsAbsolute(n.c_str()))
        std::fprintf(stderr, "Warning: Cannot add absolute path %s to %s !!!\n", name, dir);
    size_t i = 0;
    while (i < n.size() && n[i] == '/') i++;
    r += n.substr(i);
    strip_trailing(r);
    return r;
}

bool too_long(const char *p) {
    if (p == nullptr) {
        errno = EINVAL;
        return true;
    }
    // A text of exactly PATH_MAXLEN characters passes, matching the buffers of PATH_MAXLEN + 1
    // bytes.
    if (std::strlen(p) > PATH_MAXLEN) {
        errno = ENAMETOOLONG;
        return true;
    }
    return false;
}

}  // namespace

namespace pathi {

char *out(char *buf, const std::string &s) {
    if (s.size() > PATH_MAXLEN) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // The extra byte copies the terminator; the check above keeps it within the buffer.
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return buf;
}

bool home_of(const char *user, std::string &home) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, hence the fallback.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        struct passwd pw, *res = nullptr;
        int rc = (user == nullptr || user[0] == '\0')
                     ? getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res)
                     : getpwnam_r(user, &pw, buf.data(), buf.size(), &res);
        // Doubles the buffer while the entry does not fit. From 16384 bytes, six doublings reach 1
        // MiB, after which ERANGE counts as a failure like any other and becomes ENOENT.
        if (rc == ERANGE && buf.size() < (size_t(1) << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || res == nullptr || res->pw_dir == nullptr) {
            errno = ENOENT;
            return false;
        }
        // pw_dir points into buf, so the text must be copied before buf goes out of scope.
        home = res->pw_dir;
        return true;
    }
}

bool normalize(const char *path, std::string &s) {
    if (too_long(path)) return false;
    s = path;
    fold(s);
    if (!s.empty() && s[0] == '~') {
        size_t end = s.find('/');
        // For "~bob/x" end is 4, so the user is the three characters "bob" and the rest is "x". A
        // bare "~" or "~/x" gives an empty user, which home_of takes as the effective user.
        std::string user = s.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        std::string home;
        // An unknown user leaves the text as it is.
        if (home_of(user.c_str(), home)) {
            std::string rest = end == std::string::npos ? "" : s.substr(end + 1);
            s = join(home.c_str(), rest.c_str());
            fold(s);
        }
    }
    // Checked again because a home directory can make the text longer than the input that passed
    // too_long.
    if (s.size() > PATH_MAXLEN) {
        errno = ENAMETOOLONG;
        return false;
    }
    strip_trailing(s);
    return true;
}

bool make_absolute(const char *path, std::string &s) {
    if (!normalize(path, s)) return false;
    if (s.empty() || s[0] != '/') {
        char cwd[PATH_MAXLEN + 1];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            if (errno == ERANGE) errno = ENAMETOOLONG;
            return false;
        }
        std::string joined = join(cwd, s.c_str());
        // The second pass applies the length limit to the joined text. A "~" left from an unknown
        // user is no longer leading, so it stays literal.
        if (!normalize(joined.c_str(), s)) return false;
    }
    // The added separator lets a final "." or ".." match the patterns below, as in "/a/.."
    // becoming "/a/../"; it is stripped again before the length check.
    s += '/';
    size_t p;
    while ((p = s.find("/./")) != std::string::npos) s.replace(p, 3, "/");
    while ((p = s.find("/../")) != std::string::npos) {
        // Drop the component before "..", none above the root.
        std::string head = s.substr(0, p);
        // "/a/b/../c/" has p at 4: head "/a/b" is cut to "/a", and the remainder "/c/" gives
        // "/a/c/". For "/../x/" head is empty and the result is "/x/". This is done on text alone,
        // so a symbolic link before ".." is not followed.
        size_t cut = head.rfind('/');
        head = cut == std::string::npos ? "" : head.substr(0, cut);
        s = head + s.substr(p + 3);
    }
    strip_trailing(s);
    if (s.size() > PATH_MAXLEN) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

std::string remove_last(const std::string &s) {
    if (is_root(s)) return s;
    size_t p = s.rfind('/');
    // "a/b" gives "a", a single relative name gives an empty text, and "/a" gives "/" so that the
    // root survives.
    if (p == std::string::npos) return "";
    if (p == 0) return "/";
    std::string r = s.substr(0, p);
    strip_trailing(r);
    return r;
}

}  // namespace pathi

// The normal form of path in buf; nil when it has none.
static char *normalize_to(char *buf, const char *path) {
    std::string s;
    if (!pathi::normalize(path, s)) return nullptr;
    return pathi::out(buf, s);
}

char *Path_Normalize(const char *path) {
    static char buf[PATH_MAXLEN + 1];
    return normalize_to(buf, path);
}

// Names compare with their case on this system: the comparison form is the
// normalised text.
char *Path_MakeLcd(const char *path) {
    static char buf[PATH_MAXLEN + 1];
    return normalize_to(buf, path);
}

char *Path_AddName(const char *dir, const char *name) {
    static char buf[PATH_MAXLEN + 1];
    if (too_long(dir) || too_long(name)) return nullptr;
    return normalize_to(buf, join(dir, name).c_str());
}

char *Path_MakeAbsolute(const char *path) {
    static char buf[PATH_MAXLEN + 1];
    std::string s;
    if (!pathi::make_absolute(path, s)) return nullptr;
    return pathi::out(buf, s);
}

char *Path_GetCurrent(void) {
    static char buf[PATH_MAXLEN + 1];
    if (getcwd(buf, sizeof buf) == nullptr) {
        if (errno == ERANGE) errno = ENAMETOOLONG;
        // Unlike the other buffer functions, failure yields an empty text rather than nullptr;
        // errno tells why.
        buf[0] = '\0';
    }
    return buf;
}

int Path_IsUNC(const char *) {
    return 0;
}

int Path_IsRoot(const char *path) {
    if (path == nullptr) return 0;
    std::string s = path;
    fold(s);
    return is_root(s);
}

int Path_IsAbsolute(const char *path) {
    // Tests the raw first character, so "~/x" counts as relative although normalising may make it
    // absolute.
    return path != nullptr && is_sep(path[0]);
}

int Path_IsSeparated(const char *path) {
    std::string s;
    if (!pathi::normalize(path, s)) return 0;
    // Tested after normalisation: "a/" has no separator left and gives 0, while "/" gives 1.
    return s.find('/') != std::string::npos;
}

const char *Path_GetSeparator(void) {
    return "/";
}

const char *Path_GetNull(void) {
    return "/dev/null";
}

char *Path_GetNameLast(const char *path) {
    static char buf[PATH_MAXLEN + 1];
    std::string s;
    if (!pathi::normalize(path, s)) return nullptr;
    size_t p = s.rfind('/');
    // The root has nothing after its separator, so it gives an empty name.
    return pathi::out(buf, p == std::string::npos ? s : s.substr(p + 1));
}

char *Path_GetNameFirst(const char *path) {
    static char buf[PATH_MAXLEN + 1];
    std::string s;
    if (!pathi::normalize(path, s)) return nullptr;
    // An absolute path keeps its root.
    size_t p = s.find('/', s.empty() || s[0] != '/' ? 0 : 1);
    return pathi::out(buf, p == std::string::npos ? s : s.substr(0, p));
}

char *Path_RemoveNameLast(const char *path) {
    static char buf[PATH_MAXLEN + 1];
    std::string s;
    if (!pathi::normalize(path, s)) return nullptr;
    return pathi::out(buf, pathi::remove_last(s));
}

char *Path_RemoveNameFirst(const char *path) {
    static char buf[PATH_MAXLEN + 1];
    std::string s;
    if (!pathi::normalize(path, s)) return nullptr;
    // The search skips a leading root, so "/usr/lib" and "usr/lib" both give "lib".
    size_t p = s.find('/', !s.empty() && s[0] == '/' ? 1 : 0);
    if (p == std::string::npos) {
        errno = ENOENT;
        // A single component leaves an empty text, not nullptr, with ENOENT set.
        return pathi::out(buf, "");
    }
    return pathi::out(buf, s.substr(p + 1));
}

// dir and path are normalised.
static bool is_subpath(const std::string &d, const std::string &p) {
    if (d.empty()) return true;
    if (p.compare(0, d.size(), d) != 0) return false;
    // A matching prefix must end at a component boundary: "/a/b" contains "/a/b/c" and itself, but
    // not "/a/bc". The root already ends in a separator, so it needs no further test.
    return d.back() == '/' || p.size() == d.size() || p[d.size()] == '/';
}

char *Path_GetSubpath(const char *dir, const char *path) {
    static char buf[PATH_MAXLEN + 1];
    std::string d, p;
    if (!pathi::normalize(dir, d) || !pathi::normalize(path, p)) return nullptr;
    // An empty result means either that path lies outside dir or that both are equal;
    // Path_IsSubpath tells them apart.
    if (!is_subpath(d, p)) return pathi::out(buf, "");
    if (d.empty()) return pathi::out(buf, p);
    size_t i = d.size();
    while (i < p.size() && p[i] == '/') i++;
    return pathi::out(buf, p.substr(i));
}

int Path_IsIdentical(const char *a, const char *b) {
    std::string x, y;
    if (!pathi::normalize(a, x) || !pathi::normalize(b, y)) return 0;
    // "." and ".." stay unresolved here, so "a/../b" differs from "b"; Path_IsEquivalent resolves
    // them and treats the two as equal.
    return x == y;
}

int Path_IsEquivalent(const char *a, const char *b) {
    std::string x, y;
    if (!pathi::make_absolute(a, x) || !pathi::make_absolute(b, y)) return 0;
    return x == y;
}

int Path_IsSubpath(const char *dir, const char *path) {
    std::string d, p;
    if (!pathi::normalize(dir, d) || !pathi::normalize(path, p)) return 0;
    return is_subpath(d, p);
}

char *Path_GetHome(const char *user) {
    static char buf[PATH_MAXLEN + 1];
    std::string home;
    if (!pathi::home_of(user, home)) return nullptr;
    return pathi::out(buf, home);
}

int Path_SetCaseMode(int mode) {
    if (mode < PATH_CASE_KEEP || mode > PATH_CASE_UPPER) return 0;
    case_mode = mode;
    return 1;
}

int Path_GetCaseMode(void) {
    return case_mode;
}

static bool is_none(const char *limit) {
    return limit == nullptr || strcasecmp(limit, "NONE") == 0;
}

int Path_IsValidLimit(const char *limit) {
    if (is_none(limit)) return 1;
    const char *p = limit;
    const char *start = p;
    while (*p >= '0' && *p <= '9') p++;
    // Both numbers need at least one digit: "8.3" is valid, "8.", ".3" and "+8.3" are not.
    if (p == start || *p != '.') return 0;
    start = ++p;
    while (*p >= '0' && *p <= '9') p++;
    return p != start && *p == '\0';
}

// Reads "%d" at *p: blanks, a sign and digits in the range of int.
static bool read_int(const char **p, int *v) {
    const char *s = *p;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    if (!(*s == '-' || *s == '+' || (*s >= '0' && *s <= '9'))) return false;
    char *end = nullptr;
    // strtol sets errno only on overflow, so an old ERANGE must be cleared first.
    errno = 0;
    long n = std::strtol(s, &end, 10);
    if (end == s || errno == ERANGE || n > INT_MAX || n < INT_MIN) return false;
    *v = static_cast<int>(n);
    *p = end;
    return true;
}

int Path_IsWithinLimit(const char *path, const char *limit) {
    if (is_none(limit)) return 1;
    const char *p = limit;
    int base = 0, ext = 0;
    if (!read_int(&p, &base) || *p++ != '.' || !read_int(&p, &ext)) {
        errno = EINVAL;
        return 0;
    }
    std::string s;
    if (!pathi::normalize(path, s)) return 0;
    size_t at = 0;
    for (;;) {
        size_t end = s.find('/', at);
        std::string c = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Signed, because read_int admits negative limits; an unsigned size compared with -1 would
        // turn the limit into a huge number.
        long long len = static_cast<long long>(c.size());
        size_t dot = c.find('.');
        if (dot == std::string::npos) {
            if (len > base) return 0;
        } else {
            if (dot == 0 || c.find('.', dot + 1) != std::string::npos) return 0;
            // With limit "8.3", "readme.txt" has dot 6 and extension length 10 - 6 - 1 = 3, so it
            // fits; "a.b.c" and ".x" were already refused above. One failing component refuses the
            // whole path.
            if (static_cast<long long>(dot) > base || len - static_cast<long long>(dot) - 1 > ext) return 0;
        }
        if (end == std::string::npos) return 1;
        at = end + 1;
    }
}
