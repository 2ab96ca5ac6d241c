// Product environment and installation files.
#include "plat/prod.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/Env.h"
#include "plat/Path.h"
#include "plat/Process.h"
#include "plat/Registry.h"
#include "plat/Security.h"
#include "plat/message.h"
#include "plat/prodpref.h"
#include "testhooks.h"

namespace {

// A cached answer: worked out once, then kept (value may stay NULL).
struct Cached {
    // True with a null value means that the answer is known to be absent. A null value alone does
    // not show whether the lookup has been made.
    bool done;
    // Owned by the cache and released with free in forget, so only malloc or strdup memory may be
    // stored here. Getters hand the pointer out, and callers must not free it.
    char *value;
};

// Module state; reached through st() so that it exists before any use.
struct ProdState {
    // Backs the pointer that prod_GetHome returns when it derives the home itself.
    std::string home;  // derived home (when ZEM_HOME is unset)
    Cached bindir, dbutildir, utildir, infbindir;
    Cached release, schema, patches, buildnum, copyright, dbms, authent;
    bool infdir_done;
    std::string infdir;
    bool infver_done;
    // Stored beside the version text so that a repeated call reports the same errno as the first.
    int infver_errno;
    std::string infver;
    std::string product;
    bool relinfo_done;
    std::string relinfo;
    // Mode 1 makes pref_Get look for a name with "Cli." in front before the plain name.
    int tty;
    bool path_done;
};

ProdState &st() {
    // Created on the first call, so code that runs during static initialisation in other modules
    // can use it too. The empty braces start every flag as false and every pointer as null.
    static ProdState s{};
    return s;
}

void forget(Cached &c) {
    free(c.value);
    c.value = nullptr;
    c.done = false;
}

// The null ends the array for callers that walk it themselves. prod_GetNoticeText stops earlier,
// at the empty string, and so copies two lines.
const char *const notice_lines[] = {
    "This program is part of the Halvorn Vantrel configuration-management system.",
    "Use, copying and distribution are governed by the licence that came with it.",
    "",
    nullptr,
};

const char restricted_legend[] =
    "RESTRICTED RIGHTS LEGEND\n"
    "Use, duplication or disclosure of this software and its documentation is\n"
    "subject to the terms of the licence agreement under which it was supplied.\n";

// a joined with b by one separator.
std::string join(const std::string &a, const std::string &b) {
    // An empty a adds no separator, so a relative name does not turn into a path from the root.
    // "/" with "etc" gives "/etc".
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

// a without its last component ("/" stays "/", a name alone gives "").
std::string remove_last(const std::string &a) {
    size_t e = a.size();
    while (e > 1 && a[e - 1] == '/') e--;
    // The search starts at the last character that is not a trailing slash, so "/a/b//" gives "/a"
    // and not "/a/b".
    size_t p = a.rfind('/', e - 1);
    if (p == std::string::npos) return "";
    if (p == 0) return "/";
    return a.substr(0, p);
}

std::string last_name(const std::string &a) {
    size_t p = a.rfind('/');
    return p == std::string::npos ? a : a.substr(p + 1);
}

// Full file name of the running program; "" when it cannot be had.
std::string program_path() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return "";
    // readlink does not terminate its result, so the string is built from the returned length.
    return std::string(buf, static_cast<size_t>(n));
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whole file without trailing white space; NULL when missing, empty or blank.
char *read_text_file(const std::string &path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return nullptr;
    if (!S_ISREG(sb.st_mode) || sb.st_size <= 0) {
        // A directory, another special file or an empty file fails here with errno set by hand,
        // because stat itself succeeded.
        errno = S_ISDIR(sb.st_mode) ? EISDIR : ENOENT;
        return nullptr;
    }
    size_t size = static_cast<size_t>(sb.st_size);
    // One extra byte leaves room for the terminator. The buffer comes from malloc and passes to
    // the caller, who releases it with free.
    char *buf = static_cast<char *>(malloc(size + 1));
    if (!buf) {
        errno = ENOMEM;
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        free(buf);
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        // A read interrupted by a signal is simply repeated. Other errors give up the whole
        // buffer, so a caller never gets half a file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved because close and free may change errno before the caller sees it.
            int e = errno;
            close(fd);
            free(buf);
            errno = e;
            return nullptr;
        }
        // The file became shorter after stat; what was read up to here is used.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // Read as text: CR LF line ends become LF.
    size_t w = 0;
    // Compaction happens in place, which works because w never passes r. "7.1\r\n\r\n" becomes
    // "7.1\n\n", and the trimming below leaves "7.1".
    for (size_t r = 0; r < got; r++)
        if (!(buf[r] == '\r' && r + 1 < got && buf[r + 1] == '\n')) buf[w++] = buf[r];
    got = w;
    while (got > 0 && is_blank(buf[got - 1])) got--;
    if (got == 0) {
        free(buf);
        errno = ENOENT;
        return nullptr;
    }
    buf[got] = '\0';
    return buf;
}

const char *cached_file(Cached &c, const char *dir, const char *file) {
    if (!c.done) {
        // Set before the read, so a missing file is remembered as well and is not looked for on
        // every call. A file that appears later is not noticed until prod_TestReset.
        c.done = true;
        c.value = prod_ReadInstallFile(dir, file);
    }
    return c.value;
}

const char *cached_subdir(Cached &c, const char *rel) {
    if (!c.done) {
        const char *home = prod_GetHome();
        // Returns without setting done, so a later call tries again. In contrast to cached_file,
        // only a success is kept here.
        if (!home || !*home) return nullptr;
        std::string p = join(home, rel);
        // The path is fixed at the first success; a later change of ZEM_HOME does not reach it.
        c.value = strdup(p.c_str());
        if (!c.value) {
            errno = ENOMEM;
            return nullptr;
        }
        c.done = true;
    }
    return c.value;
}

// The Informix registry key of this machine, from its computer name.
int informix_key(std::string &key, const char *fn, int msgtype) {
    char host[256];
    if (gethostname(host, sizeof host) != 0) {
        int e = errno;
        message_print(msgtype, "GetComputerName() in %s()\n", fn);
        message_print(msgtype, "error no: %d\n", e);
        errno = e;
        return 0;
    }
    // gethostname need not terminate a name that it had to cut, so the last byte is forced to
    // zero.
    host[sizeof host - 1] = '\0';
    char name[32];
    // prod_MakeServerKeyName takes at most 18 characters, so 32 bytes are enough. Host "Db-Host1"
    // gives the key part "db_host1".
    if (!prod_MakeServerKeyName(host, name, sizeof name)) return 0;
    key = std::string("SOFTWARE\\INFORMIX\\OnLine\\") + name + "\\Environment";
    return 1;
}

// A text value of the local machine's key; a value longer than max
// characters is refused (E2BIG).
int registry_text(const char *key, const char *name, size_t max, std::string &out) {
    char buf[1025] = "";
    // The read is offered one byte less than the buffer holds. The last byte stays zero and the
    // text ends inside the buffer even when the value fills it.
    if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key, name, buf, sizeof buf - 1)) return 0;
    size_t n = strnlen(buf, sizeof buf - 1);
    // The buffer is larger than the limits callers pass, so a value a little over the limit is
    // seen whole and refused rather than silently cut.
    if (n > max) {
        errno = E2BIG;
        return 0;
    }
    out.assign(buf, n);
    return 1;
}

}  // namespace

const char *prod_GetHome(void) {
    const char *env = Env_Get("ZEM_HOME");
    // A set, non-empty ZEM_HOME wins over the derived home. The result is never null, and several
    // callers rely on that.
    if (env && *env) return env;
    ProdState &s = st();
    std::string prog = program_path();
    if (prog.empty()) {
        char cwd[PATH_MAX + 1];
        // Without a program path the current directory stands in, and "/" if that cannot be had
        // either.
        s.home = getcwd(cwd, sizeof cwd) ? cwd : "/";
    } else {
        // Two levels are dropped, and a third if a "bin" directory is left. "/opt/zem/bin/prog"
        // gives "/opt/zem", and "/opt/zem/bin/util/prog" gives "/opt/zem" as well.
        std::string h = remove_last(remove_last(prog));
        if (strcasecmp(last_name(h).c_str(), "bin") == 0) h = remove_last(h);
        s.home = h;
    }
    // Exporting the result lets later calls take the short way at the top and passes the same home
    // on to child processes.
    Env_Set("ZEM_HOME", s.home.c_str());
    return s.home.c_str();
}

const char *prod_GetBindir(void) {
    return cached_subdir(st().bindir, "bin");
}
const char *prod_GetDbutildir(void) {
    return cached_subdir(st().dbutildir, "bin/dbutil");
}
const char *prod_GetUtildir(void) {
    return cached_subdir(st().utildir, "bin/util");
}
const char *prod_GetInformixBindir(void) {
    return cached_subdir(st().infbindir, "informix/bin");
}

// Reads afresh on each call and gives the caller a buffer to free. The getters that go through
// cached_file keep that buffer in their cache instead.
char *prod_ReadInstallFile(const char *dir, const char *file) {
    if (!dir || !file) {
        errno = EINVAL;
        return nullptr;
    }
    const char *home = prod_GetHome();
    return read_text_file(join(join(home, dir), file));
}

char *prod_ReadProgramFile(const char *file) {
    if (!file) {
        errno = EINVAL;
        return nullptr;
    }
    std::string prog = program_path();
    if (prog.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // Looks in the directory of the running program itself, independent of ZEM_HOME.
    return read_text_file(join(remove_last(prog), file));
}

static const char *informix_version(void) {
    ProdState &s = st();
    if (s.infver_done) {
        errno = s.infver_errno;
        return s.infver.c_str();
    }
    // Set before any work, so a failed attempt is not repeated and onstat is run at most once
    // between resets.
    s.infver_done = true;
    s.infver.clear();
    // Assumed until a version has been parsed, so each early return below leaves ENOENT for the
    // calls that follow.
    s.infver_errno = ENOENT;
    const char *infdir = prod_GetInfdir();
    if (!infdir || !*infdir) {
        errno = ENOENT;
        return s.infver.c_str();
    }
    std::string onstat = join(join(infdir, "bin"), "onstat");
    char line[1024];
    const char *out = nullptr;
    // The order matters: the environment is set only once onstat is known to be executable, and
    // before the command that needs it is run. A failing step leaves out null.
    if (access(onstat.c_str(), X_OK) == 0 && Prod_Set_Informix_Env() &&
        Process_BuildCommandLine(line, sizeof line, nullptr, onstat.c_str(), "-", (const char *)nullptr))
        out = Process_GetOutput(line);
    if (!out || !*out) {
        errno = ENOENT;
        return s.infver.c_str();
    }
    char ver[513];
    if (prod_ParseInformixVersion(out, ver, sizeof ver)) {
        s.infver = ver;
        s.infver_errno = 0;
    } else {
        // Keeps what the parser reported: ENOEXEC when no version was found, or E2BIG when it was
        // too long for the buffer.
        s.infver_errno = errno;
    }
    // The text is never null, so callers tell success from failure by errno, which is set to 0 on
    // success.
    errno = s.infver_errno;
    return s.infver.c_str();
}

const char *prod_GetVersion(int kind) {
    ProdState &s = st();
    switch (kind) {
        case 0:
            cached_file(s.release, "etc", "release");
            // The file beside the program is the second choice, before the built-in default.
            // Storing it in the cache field lets forget free it. While both files are missing,
            // this lookup is made on each call.
            if (!s.release.value) s.release.value = prod_ReadProgramFile("release");
            return s.release.value ? s.release.value : PROD_DEFAULT_RELEASE;
        case 1:
            if (!s.schema.done) {
                // Covers both files below: if neither exists, that is remembered and the default
                // release is returned from then on.
                s.schema.done = true;
                s.schema.value = prod_ReadInstallFile("etc", "dbschema.ver");
                if (!s.schema.value) s.schema.value = prod_ReadInstallFile("etc", "release");
            }
            return s.schema.value ? s.schema.value : PROD_DEFAULT_RELEASE;
        case 2:
            return informix_version();
        case 3: {
            const char *p = cached_file(s.patches, "etc", "patches.txt");
            // A missing patch list is normal and gives an empty text, never null.
            return p ? p : "";
        }
        default:
            errno = EINVAL;
            return "";
    }
}

const char *prod_GetBuildnum(int kind) {
    if (kind != 0) {
        errno = EINVAL;
        return "";
    }
    const char *b = cached_file(st().buildnum, "lib", "buildnum");
    return b ? b : PROD_DEFAULT_BUILDNUM;
}

const char *prod_GetProductName(void) {
    ProdState &s = st();
    const char *p = pref_Get("Branding", "Product_name");
    // An empty preference counts as unset. The string is rewritten on every call, so a changed
    // preference shows at once, but an earlier returned pointer should not be kept.
    s.product = (p && *p) ? p : PROD_PRODUCT_NAME;
    return s.product.c_str();
}

const char *prod_GetReleaseInfoForPrint(void) {
    ProdState &s = st();
    if (!s.relinfo_done) {
        std::string name = prod_GetProductName();
        const char *ver = pref_Get("Branding", "Product_version");
        std::string v = ver ? ver : prod_GetVersion(0);
        // Name "Demo", version "7.1" and build "203" give "Demo Release 7.1.203 " with a closing
        // blank. The line is built once, so later branding changes do not show in it.
        s.relinfo = name + " Release " + v + "." + prod_GetBuildnum(0) + " ";
        s.relinfo_done = true;
    }
    return s.relinfo.c_str();
}

static char *copy_out(char *buf, size_t size, const std::string &text) {
    if (!buf) {
        errno = EINVAL;
        return nullptr;
    }
    // The size must include the terminator: five characters need a buffer of six. On failure
    // nothing is written, so the caller never sees a cut text.
    if (text.size() + 1 > size) {
        errno = E2BIG;
        return nullptr;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    return buf;
}

char *prod_GetReleaseString(char *buf, size_t size) {
    return copy_out(buf, size, std::string("Halvorn Vantrel Release ") + prod_GetVersion(0) + " ");
}

const char *prod_GetCopyrightInfoForPrint(void) {
    // There is no built-in text to fall back on, so callers must expect null.
    return cached_file(st().copyright, "etc", "copyright");
}

const char *prod_GetRestrictedInfoForPrint(void) {
    return restricted_legend;
}

const char *const *prod_GetNoticeLines(void) {
    return notice_lines;
}

char *prod_GetNoticeText(char *buf, size_t size) {
    std::string text;
    for (const char *const *l = notice_lines; *l && **l; l++) {
        text += *l;
        text += "\n";
    }
    return copy_out(buf, size, text);
}

const char *prod_GetDefaultDbms(void) {
    return cached_file(st().dbms, "lib", "DEFAULT_DBMS");
}

const char *prod_GetDbmsAuthent(void) {
    const char *a = cached_file(st().authent, "etc", "DBMS_AUTHENT");
    // "external" is also the word that prod_SetDbmsAuthent writes for kind 0, so a missing file
    // means the same as that setting.
    return a ? a : "external";
}

int prod_SetDbmsAuthent(int kind) {
    if (kind != 0 && kind != 1) {
        errno = EINVAL;
        return 0;
    }
    std::string path = join(join(prod_GetHome(), "etc"), "DBMS_AUTHENT");
    FILE *f = fopen(path.c_str(), "we");
    if (!f) {
        int e = errno;
        message_print(MSG_ERROR, "Unable to open %s.\n", path.c_str());
        errno = e;
        return 0;
    }
    const char *text = kind ? "database" : "external";
    bool ok = fputs(text, f) >= 0;
    // Buffered text may reach the disk only at the close, so a failing fclose counts as a failed
    // write.
    if (fclose(f) != 0) ok = false;
    return ok ? 1 : 0;
}

int prod_GetModeTty(void) {
    return st().tty;
}

int prod_SetModeTty(int mode) {
    st().tty = mode;
    return 1;
}

char *prod_GetRegistryKey(char *buf, size_t size) {
    // The release is part of the key, so installations with different etc/release texts use
    // separate registry keys.
    return copy_out(buf, size, std::string(PROD_REGISTRY_KEY) + "\\" + prod_GetVersion(0));
}

int prod_GetRegMachineName(char *buf, size_t size) {
    if (!buf || size == 0) {
        errno = EINVAL;
        return 0;
    }
    char key[600];
    if (!prod_GetRegistryKey(key, sizeof key)) return 0;
    std::string value;
    if (!registry_text(key, "RegMachineName", 512, value)) return 0;
    size_t n = value.size();
    // Two limits apply: the value may have at most 512 characters, and it must fit the caller's
    // buffer with its terminator. Both report E2BIG.
    if (n + 1 > size) {
        errno = E2BIG;
        return 0;
    }
    memcpy(buf, value.c_str(), n + 1);
    return 1;
}

const char *prod_GetInfdir(void) {
    ProdState &s = st();
    if (s.infdir_done) {
        if (s.infdir.empty()) errno = ENOENT;
        return s.infdir.c_str();
    }
    // The first outcome is kept, even a failure, so a registry value added later is not seen
    // before prod_TestReset.
    s.infdir_done = true;
    s.infdir.clear();
    std::string key;
    if (!informix_key(key, "prod_GetInfdir", MSG_DEBUG)) {
        errno = ENOENT;
        return s.infdir.c_str();
    }
    std::string value;
    if (!registry_text(key.c_str(), "INFORMIXDIR", 512, value)) {
        message_print(MSG_DEBUG, "Registry_Read failed on key INFORMIXDIR\n");
        errno = ENOENT;
        return s.infdir.c_str();
    }
    s.infdir = value;
    // A value that is present but empty is reported like a missing one. The cached branch above
    // repeats the same errno.
    if (s.infdir.empty()) errno = ENOENT;
    return s.infdir.c_str();
}

int Prod_Set_Informix_Env(void) {
    std::string key;
    if (!informix_key(key, "Prod_Set_Informix_Env", MSG_ERROR)) return 0;
    static const struct {
        const char *name;
        size_t max;
    } values[] = {
        {"INFORMIXDIR", 512},      {"INFORMIXSERVER", 16}, {"ONCONFIG", 512},
        {"INFORMIXSQLHOSTS", 512}, {"REGMACHINE", 512},
    };
    for (const auto &v : values) {
        std::string text;
        // A value that cannot be read ends the whole call. Variables set in earlier rounds stay
        // set, so after a 0 result the environment may be partly changed.
        if (!registry_text(key.c_str(), v.name, v.max, text)) {
            message_print(MSG_DEBUG, "Registry_Read failed on key %s\n", v.name);
            return 0;
        }
        // Only the server name has a substitute, the name of this host. The other values are
        // exported even when empty.
        if (text.empty() && strcmp(v.name, "INFORMIXSERVER") == 0) {
            char host[256];
            if (gethostname(host, sizeof host) != 0) {
                int e = errno;
                message_print(MSG_ERROR, "GetComputerName() in Prod_Set_Informix_Env()\n");
                message_print(MSG_ERROR, "error no: %d\n", e);
                errno = e;
                return 0;
            }
            host[sizeof host - 1] = '\0';
            text = host;
        }
        if (!Env_Set(v.name, text.c_str())) return 0;
    }
    return 1;
}

int prod_SetPath(void) {
    ProdState &s = st();
    // Set only at the very end, so a failed call can be repeated, while after a success PATH is
    // not touched again.
    if (s.path_done) return 1;
    const char *path = Env_Get("PATH");
    if (!path) {
        message_print(MSG_ERROR, "Env_Get(PATH) failed.\n");
        return 0;
    }
    std::string list = path;
    if (list.empty()) {
        message_print(MSG_ERROR, "Env_GetPathFirst(%s) failed.\n", list.c_str());
        errno = ENOENT;
        return 0;
    }
    size_t c1 = list.find(':');
    // At least two entries are needed, as the first is compared with the product's bin directory
    // and the second with the Informix one.
    if (c1 == std::string::npos || c1 + 1 >= list.size()) {
        message_print(MSG_ERROR, "Env_GetPathNext(%s) failed.\n", list.c_str());
        errno = ENOENT;
        return 0;
    }
    std::string first = list.substr(0, c1);
    size_t c2 = list.find(':', c1 + 1);
    std::string second = list.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    const char *bin = prod_GetBindir();
    if (!bin) {
        message_print(MSG_ERROR, "prod_GetBindir() failed.\n");
        return 0;
    }
    const char *infbin = prod_GetInformixBindir();
    if (!infbin) return 0;
    bool changed = false;
    if (!Path_IsEquivalent(second.c_str(), infbin)) {
        // Put in front before bin is, so that bin ends up first. "/usr/bin:/bin" with home
        // "/opt/zem" becomes "/opt/zem/bin:/opt/zem/informix/bin:/usr/bin:/bin".
        list = std::string(infbin) + ":" + list;
        changed = true;
    }
    if (!Path_IsEquivalent(first.c_str(), bin)) {
        list = std::string(bin) + ":" + list;
        changed = true;
    }
    // Checked on the finished list and before Env_Set, so a list that is too long leaves PATH as
    // it was.
    if (list.size() > ENV_MAX_TEXT - 5) {
        message_print(MSG_ERROR, "Env_PrependPath(%s, %s) failed.\n", path, bin);
        errno = E2BIG;
        return 0;
    }
    if (changed && !Env_Set("PATH", list.c_str())) return 0;
    LoadDll_Load(bin);
    s.path_done = true;
    return 1;
}

int prod_MakeServerKeyName(const char *computer, char *buf, size_t size) {
    if (!computer || !buf) {
        errno = EINVAL;
        return 0;
    }
    // Characters after the eighteenth are ignored, so two hosts that differ only beyond that point
    // share one key name.
    size_t n = strnlen(computer, 18);
    if (n + 1 > size) {
        errno = E2BIG;
        return 0;
    }
    for (size_t i = 0; i < n; i++) {
        // Worked on as unsigned, because the character tests are undefined for negative values.
        // Letters become lower case, a first character that is no letter becomes "a", and others
        // outside digits and underscore become "_". "9-Node.A" gives "a_node_a".
        unsigned char c = static_cast<unsigned char>(computer[i]);
        if (isascii(c) && isalpha(c))
            buf[i] = static_cast<char>(tolower(c));
        else if (i == 0)
            buf[i] = 'a';
        else if ((isascii(c) && isdigit(c)) || c == '_')
            buf[i] = static_cast<char>(c);
        else
            buf[i] = '_';
    }
    buf[n] = '\0';
    return 1;
}

int prod_ParseInformixVersion(const char *output, char *buf, size_t size) {
    if (!output || !buf || size == 0) {
        errno = EINVAL;
        return 0;
    }
    const char *v = strstr(output, "Version");
    // Takes the first blank after the word, so "Version 9.40.UC2 -- On-Line" gives "9.40.UC2".
    // Without the word or a blank after it, errno is ENOEXEC.
    const char *blank = v ? strchr(v, ' ') : nullptr;
    if (!blank) {
        errno = ENOEXEC;
        return 0;
    }
    const char *start = blank + 1;
    // The version ends at a blank, a line end or the end of the text.
    size_t len = strcspn(start, " \n");
    if (len + 1 > size) {
        errno = E2BIG;
        return 0;
    }
    memcpy(buf, start, len);
    buf[len] = '\0';
    return 1;
}

void prod_TestReset(void) {
    ProdState &s = st();
    // Each Cached member of ProdState has to be in this list; a new one left out would keep its
    // old value across tests.
    for (Cached *c : {&s.bindir, &s.dbutildir, &s.utildir, &s.infbindir, &s.release, &s.schema, &s.patches,
                      &s.buildnum, &s.copyright, &s.dbms, &s.authent})
        forget(*c);
    // Only the module's copy is cleared. A ZEM_HOME exported by prod_GetHome stays in the
    // environment and is used by the next call.
    s.home.clear();
    s.infdir_done = false;
    s.infdir.clear();
    s.infver_done = false;
    s.infver_errno = 0;
    s.infver.clear();
    s.product.clear();
    s.relinfo_done = false;
    s.relinfo.clear();
    s.tty = 0;
    s.path_done = false;
}
