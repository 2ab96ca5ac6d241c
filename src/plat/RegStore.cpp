// Registry store file. Format, one record a line:
//   ZEMREG1
//   K =<key path>
//   V =<value name> <type> <data in hex>
// Texts are %XX-escaped for bytes below 0x21, 0x7f and '%'. The file holds
// secrets: it must belong to the engine's account with no group/other access.
#include "RegStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plat/Env.h"
#include "plat/Registry.h"
#include "plat/message.h"

namespace {

// Turns the key and value store into text and back, and guards how that text reaches the disk. A
// load finds the path, opens and checks the file, then parses all of it into a RegStore. An update
// does the same while holding a separate lock file, lets a callback change the store in memory,
// and saves only when the callback succeeds and marks it dirty. Formatting and parsing must stay
// exact mirrors, since a single line that does not parse makes the whole store unreadable. Nothing
// is cached between calls.
const char *const REGSTORE_MAGIC = "ZEMREG1";
// 64 MiB, checked against the file's size before reading and again against the bytes really read.
const off_t REGSTORE_FILE_MAX = 64L * 1024 * 1024;

// Sets errno to match the code and hands the code back, so a caller can fail in one return
// statement. Codes without a case become EIO.
int regstore_fail(int code) {
    switch (code) {
        case REG_ERROR_FILE_NOT_FOUND:
            errno = ENOENT;
            break;
        case REG_ERROR_ACCESS_DENIED:
            errno = EACCES;
            break;
        case REG_ERROR_INVALID_PARAMETER:
            errno = EINVAL;
            break;
        case REG_ERROR_MORE_DATA:
            errno = E2BIG;
            break;
        default:
            errno = EIO;
            break;
    }
    return code;
}

// The mask 077 picks out the group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040
// and is refused. The owner is compared with the effective user, not the real one.
bool regstore_secure_stat(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

int regstore_refuse(const std::string &path) {
    message_print(
        MSG_ERROR,
        "Registry store %s refused: it must be a file owned by the engine's account with no access for "
        "group or others\n",
        path.c_str());
    return regstore_fail(REG_ERROR_ACCESS_DENIED);
}

// Appends to out without clearing it, so a record can be built in place. A space becomes %20 and a
// newline %0A, which is what lets the parser split on raw spaces and newlines. Bytes from 0x80 up
// pass unchanged.
void regstore_escape(std::string &out, const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (c < 0x21 || c == 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
}

int regstore_hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool regstore_unescape(const std::string &in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4"
        // has size 2 and is refused.
        if (i + 2 >= in.size()) return false;
        int h = regstore_hexval(in[i + 1]), l = regstore_hexval(in[i + 2]);
        if (h < 0 || l < 0) return false;
        out += (char)(h * 16 + l);
        i += 2;
    }
    return true;
}

// Empty input gives empty data and succeeds, so a value without data survives a round trip. An odd
// number of digits is refused before out is touched.
bool regstore_unhex(const std::string &in, std::string &out) {
    if (in.size() % 2) return false;
    out.clear();
    out.reserve(in.size() / 2);
    for (size_t i = 0; i < in.size(); i += 2) {
        int h = regstore_hexval(in[i]), l = regstore_hexval(in[i + 1]);
        if (h < 0 || l < 0) return false;
        out += (char)(h * 16 + l);
    }
    return true;
}

// Each space ends a field, so empty fields are kept. "V =a 1 " gives four fields, the last one
// empty, which is how a value with no data still matches the four-field check in the parser.
void regstore_split(const std::string &line, std::vector<std::string> &fields) {
    fields.clear();
    size_t start = 0;
    for (;;) {
        size_t sp = line.find(' ', start);
        fields.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos) break;
        start = sp + 1;
    }
}

// Fills the store record by record and stops at the first bad line, possibly leaving it half
// filled; regstore_read clears it then. Text without any line fails because the magic was not
// seen.
bool regstore_parse(const std::string &text, RegStore &store) {
    store.keys.clear();
    size_t pos = 0;
    int lineno = 0;
    std::vector<std::string> f;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return false;  // every record ends with a newline
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (lineno++ == 0) {
            if (line != REGSTORE_MAGIC) return false;
            continue;
        }
        regstore_split(line, f);
        // The '=' keeps the field from being empty even when the text after it is. A key path may
        // not be empty, but a value name may: "V = 1 41" is the unnamed value.
        if (f.size() == 2 && f[0] == "K" && !f[1].empty() && f[1][0] == '=') {
            RegStoreKey k;
            if (!regstore_unescape(f[1].substr(1), k.path) || k.path.empty()) return false;
            // Values belong to the key read last, so the order of lines carries meaning. A V line
            // before any K line is refused below.
            store.keys.push_back(std::move(k));
        } else if (f.size() == 4 && f[0] == "V" && !f[1].empty() && f[1][0] == '=' && !store.keys.empty()) {
            RegStoreValue v;
            char *end = nullptr;
            // strtoul reports overflow only through errno and does not reset it, so an old error
            // would otherwise reject a good number.
            errno = 0;
            unsigned long type = strtoul(f[2].c_str(), &end, 10);
            // Where unsigned long has 64 bits, strtoul accepts more than a 32-bit type can hold,
            // so the range needs its own check. A nonzero *end means characters were left after
            // the number.
            if (f[2].empty() || *end || errno || type > 0xFFFFFFFFul) return false;
            v.type = type;
            if (!regstore_unescape(f[1].substr(1), v.name) || !regstore_unhex(f[3], v.data)) return false;
            store.keys.back().values.push_back(std::move(v));
        } else {
            return false;
        }
    }
    return lineno > 0;
}

// Writes keys and values in vector order, each key followed by its own values, as the parser
// expects. The type goes out in decimal to match the base 10 used on reading.
std::string regstore_format(const RegStore &store) {
    std::string out = REGSTORE_MAGIC;
    out += '\n';
    static const char hex[] = "0123456789ABCDEF";
    for (const RegStoreKey &k : store.keys) {
        out += "K =";
        regstore_escape(out, k.path);
        out += '\n';
        for (const RegStoreValue &v : k.values) {
            out += "V =";
            regstore_escape(out, v.name);
            out += ' ';
            out += std::to_string(v.type);
            out += ' ';
            for (unsigned char c : v.data) {
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            out += '\n';
        }
    }
    return out;
}

// Reads the store file; a missing file is an empty store.
int regstore_read(const std::string &path, RegStore &store) {
    store.keys.clear();
    // O_NOFOLLOW makes a symbolic link as the last path part fail with ELOOP, and O_NONBLOCK keeps
    // the open from waiting on a FIFO. The check on the descriptor then covers the very file that
    // is read, even if the path is changed in between.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        if (errno == ELOOP) return regstore_refuse(path);
        return regstore_fail(errno == EACCES ? REG_ERROR_ACCESS_DENIED : REG_ERROR_FILE_NOT_FOUND);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !regstore_secure_stat(st)) {
        close(fd);
        return regstore_refuse(path);
    }
    if (st.st_size > REGSTORE_FILE_MAX) {
        close(fd);
        message_print(MSG_ERROR, "Registry store %s is too large\n", path.c_str());
        return regstore_fail(REG_ERROR_ACCESS_DENIED);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return regstore_fail(REG_ERROR_ACCESS_DENIED);
        }
        if (n == 0) break;
        text.append(buf, (size_t)n);
        // The file may have grown since fstat, so the loop stops once the limit is passed and the
        // test below reports the store as damaged.
        if ((off_t)text.size() > REGSTORE_FILE_MAX) break;
    }
    close(fd);
    // A file of zero length counts as an empty store and needs no magic line.
    if (text.empty()) return 0;
    if ((off_t)text.size() > REGSTORE_FILE_MAX || !regstore_parse(text, store)) {
        store.keys.clear();
        message_print(MSG_ERROR, "Registry store %s is damaged\n", path.c_str());
        return regstore_fail(REG_ERROR_ACCESS_DENIED);
    }
    return 0;
}

// write may take only part of the text, so done tracks how far it got. A result of 0 counts as
// failure, since retrying it could loop forever.
bool regstore_write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

int regstore_save(const std::string &path, const RegStore &store) {
    // The temporary file sits beside the target, because rename replaces a file in one step only
    // within a single file system. mkostemp fills in the X characters in place, so tmp then holds
    // the real name.
    std::string tmp = path + ".tmp.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) return regstore_fail(REG_ERROR_ACCESS_DENIED);
    std::string text = regstore_format(store);
    // The data is flushed before the rename, so that the name does not come to point at contents
    // not yet on disk.
    bool ok = fchmod(fd, 0600) == 0 && regstore_write_all(fd, text) && fsync(fd) == 0;
    // close comes first in the expression so that it runs even after an earlier failure.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return regstore_fail(REG_ERROR_ACCESS_DENIED);
    }
    return 0;
}

}  // namespace

// ZEM_REGISTRY_FILE wins and is used as it stands; otherwise the path is built under ZEM_HOME. An
// empty variable counts as unset.
int regstore_path(std::string &path) {
    const char *file = Env_Get("ZEM_REGISTRY_FILE");
    if (file && *file) {
        path = file;
        return 0;
    }
    const char *home = Env_Get("ZEM_HOME");
    if (!home || !*home) return regstore_fail(REG_ERROR_FILE_NOT_FOUND);
    path = home;
    if (path.back() != '/') path += '/';
    path += "etc/registry";
    return 0;
}

// Takes no lock: a save swaps in a complete file by rename, so a reader gets either the old
// contents or the new.
int regstore_load(RegStore &store) {
    std::string path;
    int rc = regstore_path(path);
    if (rc) return rc;
    return regstore_read(path, store);
}

int regstore_update(regstore_change_fn change, void *arg) {
    std::string path;
    int rc = regstore_path(path);
    if (rc) return rc;
    // The lock needs its own file because each save replaces the store file. A lock on the store
    // would stay with the replaced file and no longer hold off a process that opens the new one.
    std::string lockpath = path + ".lock";
    int lfd = open(lockpath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (lfd < 0) return errno == ELOOP ? regstore_refuse(lockpath) : regstore_fail(REG_ERROR_ACCESS_DENIED);
    struct stat st;
    if (fstat(lfd, &st) != 0 || !regstore_secure_stat(st)) {
        close(lfd);
        return regstore_refuse(lockpath);
    }
    while (flock(lfd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lfd);
            return regstore_fail(REG_ERROR_ACCESS_DENIED);
        }
    }
    RegStore store;
    // The read happens after the lock is taken, so the change builds on the last saved state and
    // no other update is lost.
    rc = regstore_read(path, store);
    bool dirty = false;
    if (rc == 0) rc = change(store, arg, &dirty);
    if (rc == 0 && dirty) rc = regstore_save(path, store);
    // Unlocking and closing may overwrite errno, so the value from the failed step is put back for
    // the caller.
    int saved = errno;
    flock(lfd, LOCK_UN);
    close(lfd);
    errno = saved;
    return rc;
}

int regstore_is_secure(void) {
    std::string path;
    if (regstore_path(path)) return 0;
    struct stat st;
    // lstat looks at a link itself, which is no regular file and so gives 0, in line with the open
    // that refuses links.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return regstore_secure_stat(st);
}

// Folds only ASCII A to Z, independent of the locale; other bytes must match exactly.
bool regstore_name_eq(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The pointer goes into store.keys, so adding or erasing keys may invalidate it; look the key up
// again afterwards. Values behave the same way within their key.
RegStoreKey *regstore_find_key(RegStore &store, const std::string &path) {
    for (RegStoreKey &k : store.keys) {
        if (regstore_name_eq(k.path, path)) return &k;
    }
    return nullptr;
}

RegStoreValue *regstore_find_value(RegStoreKey &key, const std::string &name) {
    for (RegStoreValue &v : key.values) {
        if (regstore_name_eq(v.name, name)) return &v;
    }
    return nullptr;
}
