// Installation helpers around a repository: whether the data-base server
// runs on this host, the lock announcement to a data base's users, the
// utility layer's locks by name, the environment reader of DBINFO files and
// the reset of a repository account's password on the server.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbu.h"
#include "infdbut.h"
#include "plat/Env.h"
#include "plat/Path.h"
#include "plat/Spawn.h"
#include "plat/message.h"
#include "plat/prod.h"
#include "sqlc.h"

namespace {

// Every address a host name resolves to; empty when it does not resolve.
std::vector<sockaddr_storage> resolve(const char *host) {
    std::vector<sockaddr_storage> out;
    addrinfo hints{}, *res = nullptr;
    // With the socket type fixed, getaddrinfo lists an address once instead of once for each type.
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
    for (addrinfo *a = res; a; a = a->ai_next) {
        // dotted and addr_bytes know only these two families, so anything else must be dropped
        // here.
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        sockaddr_storage s{};
        // sockaddr_storage has room for either family, and the copy outlives the list that is
        // freed below.
        memcpy(&s, a->ai_addr, a->ai_addrlen);
        out.push_back(s);
    }
    freeaddrinfo(res);
    return out;
}

// Writes the address as text into buf; false when it does not fit. Any family other than IPv4 is
// read as IPv6, which resolve guarantees.
bool dotted(const sockaddr_storage &s, char *buf, size_t size) {
    const void *a = s.ss_family == AF_INET ? (const void *)&((const sockaddr_in *)&s)->sin_addr
                                           : (const void *)&((const sockaddr_in6 *)&s)->sin6_addr;
    return inet_ntop(s.ss_family, a, buf, (socklen_t)size) != nullptr;
}

// The address bytes of an IPv4 or IPv6 socket address.
const unsigned char *addr_bytes(const sockaddr *s, size_t *len) {
    // The result points into s itself and is valid only as long as s is.
    if (s->sa_family == AF_INET) {
        *len = 4;
        return (const unsigned char *)&((const sockaddr_in *)s)->sin_addr;
    }
    *len = 16;
    return (const unsigned char *)&((const sockaddr_in6 *)s)->sin6_addr;
}

// An interface address equal to a, or for a loopback interface one whose
// network holds a (all of 127.0.0.0/8 is this host).
bool on_interface(const ifaddrs *i, const sockaddr_storage &a) {
    // An interface can come without an address. Equal families also make both lengths equal, so
    // the comparison below covers the same number of bytes on each side.
    if (!i->ifa_addr || i->ifa_addr->sa_family != a.ss_family) return false;
    size_t n = 0, m = 0;
    const unsigned char *x = addr_bytes(i->ifa_addr, &n), *y = addr_bytes((const sockaddr *)&a, &m);
    if (memcmp(x, y, n) == 0) return true;
    // The netmask counts for loopback only. On an ordinary interface, an address in the same
    // network usually belongs to another machine.
    if (!(i->ifa_flags & IFF_LOOPBACK) || !i->ifa_netmask) return false;
    const unsigned char *mask = addr_bytes(i->ifa_netmask, &n);
    for (size_t k = 0; k < n; k++)
        if ((x[k] & mask[k]) != (y[k] & mask[k])) return false;
    return true;
}

// 1 when any address of host is an address of a local interface, 0 when
// none is, -1 when the host does not resolve.
int host_is_local(const char *host) {
    std::vector<sockaddr_storage> addrs = resolve(host);
    if (addrs.empty()) return -1;
    ifaddrs *ifs = nullptr;
    // Without the interface list nothing can be compared, so this is reported as undetermined,
    // like a host that does not resolve.
    if (getifaddrs(&ifs) != 0) return -1;
    int local = 0;
    for (const sockaddr_storage &a : addrs) {
        char text[INET6_ADDRSTRLEN] = "";
        dotted(a, text, sizeof text);
        message_print(MSG_DEBUG, "server_host IP address = %s\n", text);
        // Once a match is found the inner loop no longer runs, and the remaining addresses are
        // only logged.
        for (const ifaddrs *i = ifs; i && !local; i = i->ifa_next) local = on_interface(i, a);
    }
    freeifaddrs(ifs);
    return local;
}

}  // namespace

// Gives the first resolved address only, even when the host has several.
int Infdbut_host_ip(char *buffer, int size, const char *host) {
    std::vector<sockaddr_storage> addrs = host ? resolve(host) : std::vector<sockaddr_storage>();
    if (!buffer || size <= 0 || addrs.empty() || !dotted(addrs[0], buffer, (size_t)size)) {
        message_print(MSG_ERROR, "Could not get the host information for %s.\n", host ? host : "");
        return 0;
    }
    return 1;
}

// Returns 1 when the server runs on this host and 0 otherwise, with a message. The decision rests
// on addresses; the local host name is only logged, and name appears only in an error text.
int Infdbut_check_server_host(const char *name, const char *server) {
    char me[256] = "";
    // The array starts zeroed and its last byte is never offered, so the name stays terminated
    // even if gethostname cuts it.
    if (gethostname(me, sizeof me - 1) != 0 || !*me) {
        message_print(MSG_ERROR, "Could not get the hostname for the database %s.\n", name ? name : "");
        return 0;
    }
    message_print(MSG_DEBUG, "zem_host = %s\n", me);
    infdbut_server e;
    if (!server || !Infdbut_lookup_server(server, &e)) {
        message_print(MSG_ERROR, "Could not get the hostname for server \"%s\".\n", server ? server : "");
        return 0;
    }
    std::string hosts = e.host;
    // For an entry with a service, the hosts come from that service and not from the entry's host
    // field.
    if (e.service[0] && !sqlc_service_hosts(e.service, &hosts)) {
        message_print(MSG_ERROR, "Could not get the hostname for server \"%s\".\n", server);
        return 0;
    }
    message_print(MSG_DEBUG, "server_host = %s\n", hosts.c_str());
    // Several hosts (libpq's "h1,h2" form): any of them on this host will do.
    // No host, or a socket directory, is a server on this host.
    bool any_resolved = false;
    size_t from = 0;
    // The body runs at least once, so an empty list reaches the empty-host test and counts as
    // local. For "h1,h2" the first round takes "h1" and sets from to 3; the second finds no comma,
    // takes "h2" and sets from to npos, which ends the loop.
    do {
        size_t comma = hosts.find(',', from);
        std::string h = hosts.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        from = comma == std::string::npos ? std::string::npos : comma + 1;
        if (h.empty() || h[0] == '/' || h[0] == '@') return 1;
        int local = host_is_local(h.c_str());
        // A host that cannot be judged is reported, but the search goes on, since a later one may
        // be local.
        if (local < 0)
            message_print(MSG_ERROR, "Could not determine the IP address for %s.\n", h.c_str());
        else
            any_resolved = true;
        if (local == 1) return 1;
    } while (from != std::string::npos);
    // With no host resolved, it is not known that this is the wrong machine, so the message below
    // would be unfounded.
    if (!any_resolved) return 0;
    message_print(MSG_INFO, "\n");
    message_print(MSG_ERROR, "Must be run on host '%s'.\n\n", hosts.c_str());
    return 0;
}

// Only announces the lock, by running the zem program and waiting for it; the lock itself is taken
// by Infdbut_lock. Returns 1 only if the program exits with 0.
int Infdbut_lock_db(const char *path, const char *command) {
    const char *last = path ? Path_GetNameLast(path) : nullptr;
    if (!last || !*last) {
        message_print(MSG_ERROR, "Path_GetNameLast(%s) failed.\n", path ? path : "");
        return 0;
    }
    std::string name = last;
    const char *bin = prod_GetBindir();
    if (!bin) {
        message_print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", "", "zem");
        return 0;
    }
    std::string prog = std::string(bin) + "/zem";
    if (access(prog.c_str(), X_OK) != 0) {
        message_print(MSG_ERROR, "The file %s does not exist.\n", prog.c_str());
        return 0;
    }
    std::string text = "The " + name + " database is being locked for the " +
                       std::string(command ? command : "") + " command.";
    std::vector<std::string> args = {prog, "message", "-d", name, text, "1"};
    // The pointers lead into the strings of args, so args must not change or go away before the
    // program is started. The arguments are passed as an array, so the blanks in text do not split
    // it.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    message_print(MSG_INFO, "Sending the locking database message.\n");
    message_print(MSG_DEBUG, "About to execute command: %s message -d %s \"%s\" 1 > /dev/null\n",
                  prog.c_str(), name.c_str(), text.c_str());
    Spawn_Options o;
    o.fd[1] = SPAWN_DEVNULL;
    pid_t pid = spawn_start(argv.data(), &o);
    int status = 0;
    // The wait is skipped when the start failed, and a program ended by a signal counts as a
    // failure too.
    if (pid < 0 || !spawn_wait(pid, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        message_print(MSG_ERROR, "Cannot send database lock message.\n");
        return 0;
    }
    return 1;
}

// Returns the level that Infdbut_unlock needs, or -1 on failure.
int Infdbut_lock(const char *name) {
    return dbu_lock(name);
}

int Infdbut_unlock(int level) {
    return dbu_unlock(level);
}

// Gives the same name whichever backend is in use. The buffer must hold at least 9 bytes, eight
// letters and the NUL.
char *Infdbut_dbms_name(char *buffer) {
    strcpy(buffer, "informix");
    return buffer;
}

// Scans words separated by white space for key=value, so a value cannot contain blanks. Reading
// starts at the current position and stops after the match, so looking for a key that stands
// earlier in the file needs a rewind first.
int Infdbut_read_dbinfo_key(FILE *file, const char *key, char *buffer, int size) {
    if (!file || !key || !buffer || size <= 0) return 0;
    size_t klen = strlen(key);
    std::string word;
    int c;
    for (;;) {
        word.clear();
        // Leaves the first character of the next word in c, where the loop below picks it up.
        while ((c = getc(file)) != EOF && isspace(c)) {
        }
        while (c != EOF && !isspace(c)) {
            word.push_back((char)c);
            c = getc(file);
        }
        // A word is empty only at the end of the file, so the key was not found.
        if (word.empty()) return 0;
        // The "=" must follow the key directly, so ORACLE_HOME does not match ORACLE_HOME2=x. From
        // "ORACLE_HOME=/opt/ora" the key takes 11 characters and the value starts at the twelfth,
        // after the "=".
        if (word.compare(0, klen, key) == 0 && word.size() > klen && word[klen] == '=') {
            std::string v = word.substr(klen + 1);
            // A value that does not fit is no value: never a cut one.
            if (v.size() >= (size_t)size) return 0;
            memcpy(buffer, v.c_str(), v.size() + 1);
            return 1;
        }
    }
}

// Takes ORACLE_HOME from the DBINFO file under dir and the sid from the caller, and sets both in
// the environment of this process. If the second setting fails, the first stays in place. A null
// sid is set as an empty value.
int Infdbut_set_oracle_env(const char *dir, const char *sid) {
    std::string path = std::string(dir ? dir : "") + "/db/DBINFO";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        message_print(MSG_ERROR, "Cannot open file %s. to read\n", path.c_str());
        return 0;
    }
    char home[1024];
    int found = Infdbut_read_dbinfo_key(f, "ORACLE_HOME", home, sizeof home);
    fclose(f);
    if (!found) {
        message_print(MSG_ERROR, "%s does not exist in %s\n", "ORACLE_HOME", path.c_str());
        return 0;
    }
    const char *names[] = {"ORACLE_HOME", "ORACLE_SID"};
    const char *values[] = {home, sid ? sid : ""};
    for (int i = 0; i < 2; i++) {
        if (!Env_Set(names[i], values[i])) {
            message_print(MSG_ERROR, "failed to set environment variable %s.\n", names[i]);
            return 0;
        }
        message_print(MSG_DEBUG, "set %s to %s\n", names[i], values[i]);
    }
    return 1;
}

namespace {

// A password-file field with ":" and "\\" escaped.
std::string pgpass_field(const std::string &v) {
    // Without the escape, a colon inside a value would be read as the end of the field: a:b is
    // stored as a\:b.
    std::string r;
    for (char c : v) {
        if (c == ':' || c == '\\') r.push_back('\\');
        r.push_back(c);
    }
    return r;
}

// The first four fields of a password-file line, escapes kept.
std::string pgpass_key(const std::string &line) {
    // "h1:5432:*:u1:pw" gives "h1:5432:*:u1:", last colon included. A line with fewer than four
    // separators gives "", which equals no key built in update_pgpass, so such lines are kept.
    int colons = 0;
    for (size_t i = 0; i < line.size(); i++) {
        // Jumps over the escaped character, so that "\:" is not counted as a separator.
        if (line[i] == '\\') {
            i++;
            continue;
        }
        if (line[i] == ':' && ++colons == 4) return line.substr(0, i + 1);
    }
    return "";
}

// Writes the password of user for the server's host and port into libpq's
// password file ($PGPASSFILE, else ~/.pgpass): the line of that host, port,
// any data base and user is replaced, others stay. A new file beside it is
// renamed over the old one, so a failure leaves the old file whole.
bool update_pgpass(const infdbut_server &e, const std::string &user, const std::string &password) {
    const char *env = getenv("PGPASSFILE"), *home = getenv("HOME");
    std::string path = env && *env ? env : std::string(home ? home : "") + "/.pgpass";
    bool service = e.service[0] != '\0';
    // One line per host of the entry ("h1,h2": both).
    std::vector<std::string> keys;
    // With a service the entry itself does not settle host and port, so both become the wildcard
    // "*".
    std::string hosts = service ? "*" : e.host;
    // For "h1,h2", five characters long, from is 0, then 3, then 6, which ends the loop with two
    // keys. An empty host still gives one key because 0 <= 0 holds.
    for (size_t from = 0; from <= hosts.size();) {
        size_t comma = std::min(hosts.find(',', from), hosts.size());
        keys.push_back(pgpass_field(hosts.substr(from, comma - from)) + ":" +
                       (service || e.port <= 0 ? std::string("*") : std::to_string(e.port)) +
                       ":*:" + pgpass_field(user) + ":");
        from = comma + 1;
    }
    std::vector<std::string> lines;
    {
        // A file that does not exist yet simply yields no lines, and the new one starts with the
        // keys alone.
        std::ifstream in(path);
        std::string l;
        while (std::getline(in, l))
            if (std::find(keys.begin(), keys.end(), pgpass_key(l)) == keys.end()) lines.push_back(l);
    }
    // libpq uses the first line that matches, so the new lines go to the top, ahead of any broader
    // one. Inserting from the last key backwards keeps the hosts in their order.
    for (size_t k = keys.size(); k-- > 0;) lines.insert(lines.begin(), keys[k] + pgpass_field(password));
    std::string tmp = path + ".new";
    // The temporary file sits in the same directory, which lets rename replace the old one in a
    // single step. O_NOFOLLOW makes the open fail if that name is a symbolic link.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        message_print(MSG_ERROR, "Cannot update the password file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    // The mode given to open applies only to a newly created file, so it is set again for a
    // leftover one; libpq ignores a password file that group or others can access. A short write
    // counts as a failure.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    std::fill(text.begin(), text.end(), '\0');
    // close stands first, so the descriptor is released even when the write has failed.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        message_print(MSG_ERROR, "Cannot update the password file %s: %s\n", path.c_str(), strerror(errno));
    }
    return ok;
}

}  // namespace

// Connects to the server, changes the account's password there and then records it in the local
// password file. That order matters: the file is touched only once the server has accepted the
// change. Returns 1 only if each step and the final close succeeded.
int Infdbut_reset_oracle_password(const char *path, const char *password) {
    char word[INFDBUT_NAME_MAX + 1];
    const char *at = nullptr;
    // The resolved name must have the form name@server. SQLite is turned away because it has no
    // server accounts. Afterwards at points into word, so word must stay unchanged.
    if (!path || !infdbut_init_db(path) || !Infdbut_read_dbname(path, word) || !(at = strchr(word, '@')) ||
        strcmp(at + 1, INFDBUT_SERVER_SQLITE) == 0) {
        message_print(MSG_ERROR,
                      "Cannot reset database %s since informationneeded to connect to the database server "
                      "cannot be set.\n",
                      path ? path : "");
        return 0;
    }
    infdbut_server e;
    if (!Infdbut_lookup_server(at + 1, &e)) return 0;
    const char *last = Path_GetNameLast(path);
    if (!last || !*last) {
        message_print(MSG_ERROR, "Path_GetNameLast failed on %s\n", path);
        return 0;
    }
    // The account has the same name as the last part of the repository path.
    std::string user = last;
    message_print(MSG_DEBUG, "connect to database server %s\n", at + 1);
    if (dbu_open_msg(word, 0) != 1) {
        message_print(MSG_ERROR, "Could not connect to database server.\n");
        return 0;
    }
    message_print(MSG_DEBUG, "reset the password of user %s\n", user.c_str());
    int ok = 1;
    // Up to 64 characters are accepted. This and the failures below only clear ok, so that control
    // still reaches the close.
    if (!password || strlen(password) > 64) {
        message_print(MSG_ERROR, "Failed to encrypt password.\n");
        ok = 0;
    } else if (sqlc_set_password(user.c_str(), password) != 0) {
        message_print(MSG_ERROR, "Failed to alter password of user %s\n", user.c_str());
        ok = 0;
    } else if (!update_pgpass(e, user, password)) {
        ok = 0;
    }
    message_print(MSG_DEBUG, "Closing database.\n");
    // Reached on each path once the connection is open. A failed close turns the result into 0
    // even though the password may already have been changed.
    if (dbu_close() != 1) {
        message_print(MSG_ERROR, "Cannot close database.\n");
        ok = 0;
    }
    return ok;
}
