// Environment variables. The private list caches NAME=value texts that were
// set or read here; the process environment (setenv) stays the authority, so
// a cached entry is checked against it on every read.
#include "plat/Env.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Sets, reads and expands environment variables and hands out pointers into memory this module or
// the environment owns, so callers free nothing. Env_Get and Env_Set pass their texts through
// env_cache, and expansion looks up its references with Env_Get, so those variables enter the
// cache too. Walks, joins, expansions and the login name keep their state in variables shared by
// all callers, so a later call of the same kind replaces the earlier result. A path walk must
// begin with Env_GetPathFirst. Failures are mostly told by null or 0 with errno set.
extern char **environ;

namespace {

// Heap texts NAME=value, owned by this module; the list lives as long as the
// process (never destroyed, so exit-time readers still find it).
std::vector<char *> &env_list = *new std::vector<char *>;

// State of the two walks, one over the environment and one over a path list. There is one of each,
// so two walks of the same kind can't be interleaved.
size_t env_iter_index = 0;
std::string env_path_copy;
size_t env_path_pos = 0;
bool env_path_active = false;

// Each function that returns joined or expanded text has its own buffer, so a prepend result
// survives a postpend call but not the next prepend.
std::string env_prepend_buf, env_postpend_buf, env_expand1_buf, env_expand2_buf;

char *env_login_buf = nullptr;
size_t env_login_size = 0;

bool env_test_uname = false;
std::string env_test_sysname, env_test_release;

// Index of the entry for name, or -1. The "=" must follow directly after len characters, so PATH
// does not find an entry PATHEXT=value.
long env_find(const char *name, size_t len) {
    for (size_t i = 0; i < env_list.size(); i++) {
        if (strncmp(env_list[i], name, len) == 0 && env_list[i][len] == '=') return (long)i;
    }
    return -1;
}

// Frees the text, which ends the life of pointers Env_Get returned for this entry, and moves later
// entries down by one index.
void env_drop(long index) {
    free(env_list[(size_t)index]);
    env_list.erase(env_list.begin() + index);
}

// Stores NAME=value in the private list only; 0 with E2BIG when too long.
const char *env_cache(const char *name, size_t len, const char *value) {
    size_t vlen = strlen(value);
    if (len + vlen + 1 > ENV_MAX_TEXT) {
        errno = E2BIG;
        return nullptr;
    }
    char *text = (char *)malloc(len + vlen + 2);
    if (!text) {
        errno = E2BIG;
        return nullptr;
    }
    memcpy(text, name, len);
    text[len] = '=';
    memcpy(text + len + 1, value, vlen + 1);
    // The old entry is dropped only after the new text is complete, because value may point into
    // that entry, as when a result of Env_Get is passed to Env_Set.
    long old = env_find(name, len);
    if (old >= 0) env_drop(old);
    env_list.push_back(text);
    return text + len + 1;
}

bool env_name_ok(const char *name) {
    if (!name || !*name || strchr(name, '=')) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Gives the system name and release, or the pair set by Env_TestSetUname. When uname fails both
// are empty, so the table lookup finds no system.
void env_uname(std::string &sysname, std::string &release) {
    if (env_test_uname) {
        sysname = env_test_sysname;
        release = env_test_release;
        return;
    }
    struct utsname u;
    if (uname(&u) != 0) {
        sysname.clear();
        release.clear();
        return;
    }
    sysname = u.sysname;
    release = u.release;
}

struct OsEntry {
    const char *name;
    int code;
};
// Names are compared exactly, including case, with the system name. Env_GetOs sorts the codes into
// families by range, so a new entry needs a code in the range of its family.
const OsEntry env_os_table[] = {
    {"Windows", ENV_OS_WINDOWS},
    {"WindowsNT", ENV_OS_WINDOWSNT},
    {"Windows95", ENV_OS_WINDOWS95},
    {"HP-UX", ENV_OS_HPUX},
    {"SunOS", ENV_OS_SUNOS},
    {"AIX", ENV_OS_AIX},
    {"IRIX", ENV_OS_IRIX},
    {"OSF1", ENV_OS_OSF1},
    {"SINIX-N", ENV_OS_SINIX_N},
    {"SINIX-Y", ENV_OS_SINIX_Y},
    {"IRIX64", ENV_OS_IRIX64},
    {"Linux", ENV_OS_LINUX},
    {"ReliantUNIX-N", ENV_OS_RELIANT_N},
    {"ReliantUNIX-Y", ENV_OS_RELIANT_Y},
};

// Decimal number at p (0 when none); stops at INT_MAX instead of overflowing.
int env_number(const char *p) {
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return INT_MAX;
        p++;
    }
    return (int)v;
}

// Major (which 0) or minor (which 1) number of the system release.
int env_os_version(int which) {
    int code = Env_GetOsSpecific();
    if (code == 0) return 0;
    std::string sysname, release;
    env_uname(sysname, release);
    const char *p = release.c_str();
    if (code == ENV_OS_AIX) {
        // AIX: the release is the major number; the version text (here the
        // part after the first ".") the minor one.
        if (which == 0) return env_number(p);
        const char *dot = strchr(p, '.');
        return dot ? env_number(dot + 1) : 0;
    }
    // A release that starts with a letter is read from behind its first dot: "B.11.31" gives major
    // 11 and minor 31, while "5.15.0" gives 5 and 15 directly. Without a dot there is no number
    // and the result is 0.
    if (!(*p >= '0' && *p <= '9')) {
        const char *dot = strchr(p, '.');
        if (!dot) return 0;
        p = dot + 1;
    }
    if (which == 0) return env_number(p);
    while (*p >= '0' && *p <= '9') p++;
    return *p == '.' ? env_number(p + 1) : 0;
}

// Appends s to out; false with E2BIG when out would exceed the limit.
bool env_append(std::string &out, const char *s, size_t n) {
    if (out.size() + n > ENV_MAX_TEXT) {
        errno = E2BIG;
        return false;
    }
    out.append(s, n);
    return true;
}

// Value of a referenced variable: NULL when not set; *fail on other errors.
const char *env_ref(const std::string &name, bool *fail) {
    *fail = false;
    if (name.empty()) return nullptr;
    const char *v = Env_Get(name.c_str());
    // Env_Get reports an unset variable as ENOENT, which expansion tolerates. Other errors, such
    // as a text that is too long, must stop it.
    if (!v && errno != ENOENT) *fail = true;
    return v;
}

// Replaces %NAME% by its value and keeps the reference as written when the variable is not set. A
// percent sign without a partner is copied with the rest of the text. Inserted values are not
// scanned again in this pass.
bool env_expand_percent(const char *text, std::string &out) {
    out.clear();
    const char *p = text;
    for (;;) {
        const char *open = strchr(p, '%');
        if (!open) return env_append(out, p, strlen(p));
        if (!env_append(out, p, (size_t)(open - p))) return false;
        const char *close = strchr(open + 1, '%');
        if (!close) return env_append(out, open, strlen(open));
        std::string name(open + 1, (size_t)(close - open - 1));
        bool fail;
        const char *v = env_ref(name, &fail);
        if (fail) return false;
        if (v) {
            if (!env_append(out, v, strlen(v))) return false;
            p = close + 1;
        } else {
            if (!env_append(out, open, (size_t)(close - open))) return false;
            // The closing percent sign may open the next reference, so scanning resumes on it.
            // With X unset and HOME=/h, "%X%HOME%" becomes "%X/h".
            p = close;
        }
    }
}

bool env_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces $NAME and ${NAME}. Unlike the percent form, an unset variable vanishes: with A unset,
// "$A/x" becomes "/x". A dollar sign with no name behind it vanishes as well, and a missing
// closing brace fails the whole expansion.
bool env_expand_dollar(const char *text, std::string &out) {
    out.clear();
    const char *p = text;
    for (;;) {
        const char *dollar = strchr(p, '$');
        if (!dollar) return env_append(out, p, strlen(p));
        if (!env_append(out, p, (size_t)(dollar - p))) return false;
        std::string name;
        if (dollar[1] == '{') {
            const char *close = strchr(dollar + 2, '}');
            if (!close) {
                errno = ENOENT;
                return false;
            }
            name.assign(dollar + 2, (size_t)(close - dollar - 2));
            p = close + 1;
        } else {
            const char *q = dollar + 1;
            while (env_name_char(*q)) q++;
            name.assign(dollar + 1, (size_t)(q - dollar - 1));
            p = q;
        }
        bool fail;
        const char *v = env_ref(name, &fail);
        if (fail) return false;
        if (v && !env_append(out, v, strlen(v))) return false;
    }
}

}  // namespace

int Env_Set(const char *name, const char *value) {
    if (!env_name_ok(name)) return 0;
    if (!value) {
        errno = EINVAL;
        return 0;
    }
    size_t len = strlen(name);
    // Checked before setenv, so a text that is too long leaves the process environment unchanged.
    if (len + strlen(value) + 1 > ENV_MAX_TEXT) {
        errno = E2BIG;
        return 0;
    }
    if (setenv(name, value, 1) != 0) return 0;
    return env_cache(name, len, value) ? 1 : 0;
}

int Env_SetTraditional(const char *text) {
    if (!text) {
        errno = EINVAL;
        return 0;
    }
    const char *eq = strchr(text, '=');
    if (!eq || strlen(text) > ENV_MAX_TEXT - 1) {
        errno = E2BIG;
        return 0;
    }
    // The split is at the first "=", so "A=b=c" sets A to "b=c". An empty name is refused by
    // Env_Set.
    std::string name(text, (size_t)(eq - text));
    return Env_Set(name.c_str(), eq + 1);
}

int Env_NumberIn(const char *text, long lo, long hi, long *out) {
    // strtol would accept leading blanks and a sign; requiring a digit first rules them out.
    // Trailing characters, overflow and values outside lo to hi, both included, are refused too,
    // and *out is written only on success.
    if (!text || !(*text >= '0' && *text <= '9')) return 0;
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < lo || n > hi) return 0;
    *out = n;
    return 1;
}

// The result points into the cached text. It stays valid until the entry is replaced or dropped,
// which Env_Set, Env_Unset or a later read that finds another value can do.
const char *Env_Get(const char *name) {
    if (!name || !*name) {
        errno = ENOENT;
        return nullptr;
    }
    size_t len = strlen(name);
    if (len > ENV_MAX_TEXT - 1) {
        errno = E2BIG;
        return nullptr;
    }
    // No variable name contains "=", so such a name counts as not set without asking getenv.
    const char *cur = strchr(name, '=') ? nullptr : getenv(name);
    long i = env_find(name, len);
    if (!cur) {
        if (i >= 0) env_drop(i);  // unset behind our back
        errno = ENOENT;
        return nullptr;
    }
    // While the value is unchanged the same pointer is returned again, so repeated reads don't
    // invalidate earlier results.
    if (i >= 0 && strcmp(env_list[(size_t)i] + len + 1, cur) == 0) return env_list[(size_t)i] + len + 1;
    if (strlen(cur) > ENV_MAX_TEXT) {
        errno = E2BIG;
        return nullptr;
    }
    return env_cache(name, len, cur);
}

const char *Env_GetTraditional(const char *name) {
    const char *v = Env_Get(name);
    if (!v) return nullptr;
    // Env_Get's result lies directly behind "NAME=" in one text, so stepping back over the name
    // and the "=" reaches its start.
    return v - strlen(name) - 1;
}

int Env_Unset(const char *name) {
    if (!name || !*name) {
        errno = ENOENT;
        return 0;
    }
    size_t len = strlen(name);
    long i = env_find(name, len);
    if (i >= 0) env_drop(i);
    // The environment is searched first because unsetenv also succeeds for a variable that isn't
    // there, while this function reports that case as ENOENT. The loop is left right after the
    // removal, since the array has changed.
    for (char **e = environ; e && *e; e++) {
        if (strncmp(*e, name, len) == 0 && (*e)[len] == '=') {
            unsetenv(name);
            return 1;
        }
    }
    errno = ENOENT;
    return 0;
}

const char *Env_GetFirst(void) {
    env_iter_index = 0;
    return Env_GetNext();
}

// Returns the environment's own NAME=value text, not a copy. The walk remembers only an index, so
// removing a variable between calls can shift the rest and make the walk skip one.
const char *Env_GetNext(void) {
    // The table may have shrunk since the last call: walk up to the index.
    size_t i = 0;
    char **e = environ;
    while (e && e[i] && i < env_iter_index) i++;
    if (!e || i < env_iter_index || !e[i]) {
        errno = ENOENT;
        return nullptr;
    }
    env_iter_index++;
    return e[i];
}

static const char *env_join(std::string &buf, const char *first, const char *second) {
    if (!first) first = "";
    if (!second) second = "";
    size_t a = strlen(first), b = strlen(second);
    // The separator counts only when both parts have text: "a" and "b" need 3 characters, "a" and
    // an empty part need 1.
    size_t total = a + b + ((a && b) ? 1 : 0);
    if (total > ENV_MAX_TEXT) {
        errno = E2BIG;
        return nullptr;
    }
    buf.assign(first, a);
    if (a && b) buf += ';';
    buf.append(second, b);
    return buf.c_str();
}

const char *Env_PrependPath(const char *list, const char *element) {
    return env_join(env_prepend_buf, element, list);
}

const char *Env_PostpendPath(const char *list, const char *element) {
    return env_join(env_postpend_buf, list, element);
}

const char *Env_GetPathFirst(const char *list) {
    env_path_pos = 0;
    env_path_active = false;
    env_path_copy.clear();
    if (!list) list = "";
    if (strlen(list) > ENV_MAX_TEXT) {
        errno = E2BIG;
        return nullptr;
    }
    // The walk runs on a copy, so the caller may change or free the list between calls. If the
    // list was refused as too long, the walk stays inactive and Env_GetPathNext reports the end.
    env_path_copy = list;
    env_path_active = true;
    return Env_GetPathNext();
}

const char *Env_GetPathNext(void) {
    static std::string element;
    if (!env_path_active || env_path_pos >= env_path_copy.size()) {
        errno = ENOENT;
        return nullptr;
    }
    // Empty elements in the middle are returned, a trailing one is not: "a;;b" gives "a", an empty
    // text and "b", but "a;" gives only "a".
    size_t semi = env_path_copy.find(';', env_path_pos);
    if (semi == std::string::npos) {
        element = env_path_copy.substr(env_path_pos);
        env_path_pos = env_path_copy.size();
    } else {
        element = env_path_copy.substr(env_path_pos, semi - env_path_pos);
        env_path_pos = semi + 1;
    }
    return element.c_str();
}

int Env_GetOsSpecific(void) {
    std::string sysname, release;
    env_uname(sysname, release);
    for (const OsEntry &e : env_os_table) {
        if (sysname == e.name) return e.code;
    }
    errno = ENOENT;
    return 0;
}

int Env_GetOs(void) {
    int code = Env_GetOsSpecific();
    if (code > 100 && code < 200) return ENV_OS_WINDOWS_FAMILY;
    if (code > 200 && code < 300) return ENV_OS_UNIX_FAMILY;
    return 0;
}

int Env_GetOsVersionMajor(void) {
    return env_os_version(0);
}

int Env_GetOsVersionMinor(void) {
    return env_os_version(1);
}

// Expands percent references first and then dollar references in the result, so the order matters.
// With A holding "$B" and B holding "z", "%A%" becomes "z". The other way round, a value with
// percent signs brought in by a dollar reference stays as it is.
const char *Env_Expand(const char *text) {
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    if (strlen(text) > ENV_MAX_TEXT - 1) {
        errno = E2BIG;
        return nullptr;
    }
    if (!env_expand_percent(text, env_expand1_buf)) return nullptr;
    if (env_expand1_buf.size() > ENV_MAX_TEXT - 1) {
        errno = E2BIG;
        return nullptr;
    }
    if (!env_expand_dollar(env_expand1_buf.c_str(), env_expand2_buf)) return nullptr;
    return env_expand2_buf.c_str();
}

const char *Env_GetLogin(void) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    int rc;
    // ERANGE means the buffer is too small for the account's record, so it is doubled from 16384
    // bytes up to 1 MiB.
    while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // An unknown user or a failed lookup gives an empty name, so the caller gets a text rather
    // than null.
    const char *name = (rc == 0 && res && res->pw_name) ? res->pw_name : "";
    size_t len = strlen(name);
    if (!env_login_buf || len + 1 > env_login_size) {
        // The first allocation has at least 10 bytes: a name of 4 characters gets 10, one of 12
        // gets 14. A later longer name gets its length plus 2.
        size_t want = env_login_buf ? len + 2 : (len + 1 > 10 ? len + 2 : 10);
        char *p = (char *)realloc(env_login_buf, want);
        if (!p) {
            errno = ENOMEM;
            return "";
        }
        env_login_buf = p;
        env_login_size = want;
    }
    // The name must be copied out because res->pw_name points into buf, which ends with this call.
    memcpy(env_login_buf, name, len + 1);
    return env_login_buf;
}

// Makes env_uname report the given pair instead of the real system. A null sysname switches back
// to uname, and a null release counts as empty.
void Env_TestSetUname(const char *sysname, const char *release) {
    env_test_uname = sysname != nullptr;
    env_test_sysname = sysname ? sysname : "";
    env_test_release = release ? release : "";
}
