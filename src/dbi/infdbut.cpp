// Connection set-up for a repository data base: name and server from
// db/informixdb, the server map, the connecting account, and the ownership
// check and repair of the repository directory.
#include "infdbut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/Env.h"
#include "plat/Path.h"
#include "plat/Security.h"
#include "plat/message.h"
#include "plat/prod.h"
#include "prodadm.h"
#include "sqlc.h"
#include "testhooks.h"

namespace {

// Counted in bytes without the newline, so a line of exactly 1024 passes. One longer line makes
// read_map refuse the whole map, not just that entry.
const int MAP_LINE_MAX = 1024;

// The connecting account, kept once the router's post has given it.
std::string admin_user;
// Set after the account has been read in full, so a failed read leaves it false and the next
// connecting_user call tries the post again.
bool admin_known = false;

// Outcomes of read_small_file, kept apart so that callers can print a fitting message.
// READ_UNTRUSTED can come back only when private_only is set.
enum { READ_OK, READ_MISSING, READ_NOTFILE, READ_UNTRUSTED, READ_TOOBIG, READ_FAILED };

// Reads a small regular file without following a link and without waiting
// on a FIFO or device. private_only: it must be the engine's own and 0600.
int read_small_file(const char *path, size_t max, bool private_only, std::string &out) {
    // O_NONBLOCK lets the open of a FIFO return at once so that the type check below can reject
    // it. O_NOFOLLOW covers the last path component only; links in parent directories are still
    // followed.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // With O_NOFOLLOW a link fails with ELOOP, so it is reported like any other path that is not a
    // regular file. Other errors, such as missing permission, end as READ_FAILED.
    if (fd < 0) return errno == ENOENT ? READ_MISSING : errno == ELOOP ? READ_NOTFILE : READ_FAILED;
    struct stat st;
    int r = READ_OK;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        r = READ_FAILED;
    else if (!S_ISREG(st.st_mode))
        r = READ_NOTFILE;
    else if (private_only && (st.st_uid != geteuid() || (st.st_mode & 077) != 0))
        r = READ_UNTRUSTED;
    else if ((size_t)st.st_size > max)
        r = READ_TOOBIG;
    if (r != READ_OK) {
        close(fd);
        return r;
    }
    out.clear();
    char chunk[4096];
    ssize_t n;
    // The size is checked again while reading because the file may grow after fstat. On
    // READ_TOOBIG or READ_FAILED out may already hold part of the text, so callers use it only
    // after READ_OK.
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        out.append(chunk, (size_t)n);
        if (out.size() > max) {
            close(fd);
            return READ_TOOBIG;
        }
    }
    close(fd);
    return n < 0 ? READ_FAILED : READ_OK;
}

// A fixed set that does not depend on the locale. It includes the newline, so read_dbname can skip
// leading empty lines with it.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// A digit is allowed anywhere but in front: "db1" passes and "1db" does not.
bool name_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
    return !first && c >= '0' && c <= '9';
}

// Letters, digits and the given punctuation only, 1 to max characters: no
// blanks, quotes or controls.
bool valid_word(const char *s, size_t max, const char *punct) {
    // The empty check matters to parse_map_line, where "host=" with nothing after it must fail.
    // The loop stops before the terminator, which strchr would otherwise find in punct.
    if (!*s || strlen(s) > max) return false;
    for (; *s; s++)
        if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
              strchr(punct, *s)))
            return false;
    return true;
}

// A host name, address or socket directory, or several separated by commas
// (libpq's form of several hosts: the one that takes writes serves).
bool valid_host(const char *s) {
    // The slash admits a socket directory and the colon an IPv6 address. Several hosts must be
    // written without blanks, as "db1,db2", because split_words would cut the value at a blank.
    return valid_word(s, 255, "._-:/,");
}
bool valid_service(const char *s) {
    return valid_word(s, 127, "._-");
}

// Runs of blanks count as one separator and no empty word is stored, so a blank line gives an
// empty vector and w[0][0] exists whenever w is not empty.
std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) i++;
        size_t b = i;
        while (i < line.size() && !is_space(line[i])) i++;
        if (i > b) w.push_back(line.substr(b, i - b));
    }
    return w;
}

// One map line into entry: 1 valid, 0 malformed.
int parse_map_line(const std::vector<std::string> &w, infdbut_server *e) {
    // Zeroed first so that keys absent from the line read as an empty string or port 0; callers
    // tell a service entry from a host entry by service[0].
    memset(e, 0, sizeof *e);
    bool host = false, port = false, service = false;
    // Starts at 1 because word 0 is the server name, which Infdbut_lookup_server has already
    // matched.
    for (size_t i = 1; i < w.size(); i++) {
        const std::string &a = w[i];
        // The !host test makes a repeated key fall through to the last branch, so "main host=a
        // host=b" is malformed rather than the last value winning. The port and service keys
        // follow the same rule.
        if (a.compare(0, 5, "host=") == 0 && !host && valid_host(a.c_str() + 5)) {
            snprintf(e->host, sizeof e->host, "%s", a.c_str() + 5);
            host = true;
        } else if (a.compare(0, 5, "port=") == 0 && !port) {
            char *end;
            long p = strtol(a.c_str() + 5, &end, 10);
            // A size of 5 means a bare "port=", which strtol would read as 0. A leftover character
            // at end refuses "port=5432x", and a number too big for long is clamped by strtol and
            // fails the range test.
            if (a.size() == 5 || *end || p < 1 || p > 65535) return 0;
            e->port = (int)p;
            port = true;
        } else if (a.compare(0, 8, "service=") == 0 && !service && valid_service(a.c_str() + 8)) {
            snprintf(e->service, sizeof e->service, "%s", a.c_str() + 8);
            service = true;
        } else {
            return 0;
        }
    }
    // An entry is either a service alone or a host with an optional port. "main host=db1" is valid
    // with port 0, while "main service=s port=5432" and a bare "main" are not.
    return service ? !host && !port : host;
}

// The map's lines; false when it cannot be trusted or read (printed).
bool read_map(std::vector<std::string> &lines, bool *missing) {
    const char *path = Infdbut_server_map_path();
    std::string text;
    *missing = false;
    switch (read_small_file(path, 65536, true, text)) {
        case READ_OK:
            break;
        case READ_MISSING:
            *missing = true;
            // A missing map counts as an empty one: a lookup then reports the server as not
            // listed, and Infdbut_write_server can create the first map.
            return true;
        case READ_UNTRUSTED:
            message_print(MSG_ERROR, "The server map %s must be owned by this account with mode 0600.\n",
                          path);
            return false;
        case READ_NOTFILE:
            message_print(MSG_ERROR, "The server map %s is not a regular file.\n", path);
            return false;
        case READ_TOOBIG:
            message_print(MSG_ERROR, "The server map %s is too large.\n", path);
            return false;
        default:
            message_print(MSG_ERROR, "Cannot open file %s.\n", path);
            return false;
    }
    size_t b = 0;
    // A last line without a newline still counts, and a final newline adds no empty line: "a\nb"
    // and "a\nb\n" both give two lines.
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        if (e - b > (size_t)MAP_LINE_MAX) {
            message_print(MSG_ERROR, "A line of the server map %s is too long.\n", path);
            return false;
        }
        lines.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return true;
}

// Hands a target to the client layer: 1 or 0 (printed).
int set_target(sqlc_target &t, const char *dbname) {
    // Filled in here, on the path shared by both back ends, so that neither can be set up without
    // a bounded lock wait.
    t.lock_wait_ms = infdbut_lock_wait_ms();
    // sqlc_set_target reports success as 0, the reverse of the 1 or 0 used by the functions here.
    if (sqlc_set_target(&t) == 0) return 1;
    message_print(MSG_ERROR, "The connection target for database %s was refused.\n", dbname);
    return 0;
}

// The connecting account from the router's post, kept once read.
int connecting_user(std::string &user) {
    if (admin_known) {
        user = admin_user;
        return 1;
    }
    char block[512];
    const char *domain = nullptr, *name = nullptr;
    // This call signals success with 0, while the two getters below signal it with a nonzero
    // value; keep the tests the right way round.
    if (prodadm_ReadAdminUserInfo(block, sizeof block) != 0) {
        message_print(MSG_ERROR, "Could not determine user name of product administrator.\n");
        return 0;
    }
    // An empty domain is accepted and the account is then the bare name. With domain "CORP" and
    // name "adm" it becomes "CORP\adm".
    if (!prodadm_GetAdminDomain(block, &domain)) {
        message_print(MSG_ERROR, "Could not determine domain name of product administrator.\n");
        return 0;
    }
    if (!prodadm_GetAdminUser(block, &name) || !*name) {
        message_print(MSG_ERROR, "Could not determine user name of product administrator.\n");
        return 0;
    }
    // The password stays on the board: the data base takes it only from
    // libpq's own pass file or from peer authentication.
    std::string u = *domain ? std::string(domain) + "\\" + name : std::string(name);
    // Cleared only after u is built, since domain and name may point into the block and u holds
    // its own copy.
    memset(block, 0, sizeof block);
    message_print(MSG_DEBUG, "%s Admin User: %s\n", PROD_PRODUCT_NAME, u.c_str());
    admin_user = u;
    admin_known = true;
    user = u;
    return 1;
}

// SQLite: the file <dir>/<name>.sqlite, which must exist.
int sqlite_target(const std::string &file, const char *dbname) {
    struct stat st;
    // lstat does not follow a link, so a link to a data base file is refused just like a directory
    // or a missing file, with the same message.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        message_print(MSG_ERROR, "Database file %s does not exist.\n", file.c_str());
        return 0;
    }
    sqlc_target t;
    t.backend = SQLC_SQLITE;
    t.path = file.c_str();
    return set_target(t, dbname);
}

// PostgreSQL: the server's map entry and the administrator account.
int postgres_target(const char *name, const char *server) {
    infdbut_server e;
    if (!Infdbut_lookup_server(server, &e)) {
        message_print(MSG_ERROR, "Could not determine the hostname for server \"%s\".\n", server);
        return 0;
    }
    std::string user;
    if (!connecting_user(user)) return 0;
    sqlc_target t;
    t.backend = SQLC_POSTGRES;
    // The target borrows pointers into e and user, so both must stay in scope until set_target
    // returns. One of host and service is empty, and port is 0 where the map gives none.
    t.host = e.host;
    t.port = e.port;
    t.service = e.service;
    t.dbname = name;
    t.user = user.c_str();
    return set_target(t, name);
}

// Splits "name@server" into its parts, both checked: 1 or 0.
int split_dbname(const char *word, std::string &name, std::string &server) {
    // Splits at the first '@'. "main" gets the SQLite server name, "main@" fails on its empty
    // server, and "a@b@c" fails because "b@c" is not a valid name. Both strings are filled even
    // when the result is 0.
    const char *at = strchr(word, '@');
    name = at ? std::string(word, (size_t)(at - word)) : std::string(word);
    server = at ? std::string(at + 1) : std::string(INFDBUT_SERVER_SQLITE);
    return Infdbut_valid_name(name.c_str()) && Infdbut_valid_name(server.c_str());
}

// The target for a name in the directory dir (SQLite) or on its server.
int init_target(const std::string &dir, const std::string &name, const std::string &server,
                const char *shown) {
    // A word without '@' and one that names the SQLite server outright both arrive here. For
    // SQLite, dir "/repo/db" and name "main" give "/repo/db/main.sqlite"; for other servers dir
    // plays no part.
    if (server == INFDBUT_SERVER_SQLITE) return sqlite_target(dir + "/" + name + ".sqlite", shown);
    return postgres_target(name.c_str(), server.c_str());
}

}  // namespace

int infdbut_lock_wait_ms(void) {
    const char *v = Env_Get("ZEM_LOCK_WAIT_MS");
    // An unset or empty setting takes the default silently; a bad value takes the same default but
    // prints a message, so a typing error does not stop the connection.
    if (v == nullptr || *v == '\0') return INFDBUT_LOCK_WAIT_MS;
    long n = 0;
    if (Env_NumberIn(v, 1, INFDBUT_LOCK_WAIT_MAX_MS, &n)) return (int)n;
    message_print(MSG_ERROR,
                  "The setting ZEM_LOCK_WAIT_MS=%s is not a number of milliseconds from 1 to %d; lock waits "
                  "stay bounded by %d ms.\n",
                  v, INFDBUT_LOCK_WAIT_MAX_MS, INFDBUT_LOCK_WAIT_MS);
    return INFDBUT_LOCK_WAIT_MS;
}

int Infdbut_valid_name(const char *text) {
    // Dots, slashes and '@' are all refused, which keeps a name to a single path component when
    // init_target builds a file name from it, and keeps the '@' split unambiguous.
    if (!text || !*text || strlen(text) > 128) return 0;
    for (const char *p = text; *p; p++)
        if (!name_char(*p, p == text)) return 0;
    return 1;
}

// The first word of <path>/db/informixdb; quiet: no messages.
static char *read_dbname(const char *path, char *buffer, bool quiet) {
    if (!path || !buffer) return nullptr;
    std::string dbdir;
    char *p = Path_AddName(path, "db");
    if (!p) {
        if (!quiet) message_print(MSG_ERROR, "PathAddName(%s, %s) returned NULL.\n", path, "db");
        return nullptr;
    }
    // Copied before Path_AddName is called again, so the directory survives even if that call
    // reuses its result storage.
    dbdir = p;
    p = Path_AddName(dbdir.c_str(), "informixdb");
    if (!p) {
        if (!quiet)
            message_print(MSG_ERROR, "PathAddName(%s, %s) returned NULL.\n", dbdir.c_str(), "informixdb");
        return nullptr;
    }
    std::string file = p, text;
    // Unlike the server map, this file need not belong to the running account or have mode 0600,
    // hence false.
    int r = read_small_file(file.c_str(), 65536, false, text);
    if (r == READ_NOTFILE) {
        if (!quiet) message_print(MSG_ERROR, "File %s is not a regular file.\n", file.c_str());
        return nullptr;
    }
    if (r == READ_TOOBIG) {
        if (!quiet) message_print(MSG_ERROR, "File %s is too large.\n", file.c_str());
        return nullptr;
    }
    if (r != READ_OK) {
        if (!quiet) message_print(MSG_ERROR, "Cannot open file %s.\n", file.c_str());
        return nullptr;
    }
    // Whatever follows the first word is ignored: a blank line and then "main@srv1 old" yields
    // "main@srv1".
    size_t b = 0;
    while (b < text.size() && is_space(text[b])) b++;
    size_t e = b;
    while (e < text.size() && !is_space(text[e])) e++;
    if (e == b) {
        if (!quiet) message_print(MSG_ERROR, "Cannot read from file %s\n", file.c_str());
        return nullptr;
    }
    // The limit leaves out the terminator. No size is passed in, so the caller's buffer must hold
    // INFDBUT_NAME_MAX + 1 characters.
    if (e - b > INFDBUT_NAME_MAX) {
        if (!quiet) message_print(MSG_ERROR, "The database name in file %s is too long.\n", file.c_str());
        return nullptr;
    }
    std::string word = text.substr(b, e - b), name, server;
    // The parts serve only as a check here; the buffer receives the whole word, server part
    // included, and callers split it again.
    if (!split_dbname(word.c_str(), name, server)) {
        if (!quiet) message_print(MSG_ERROR, "File %s does not hold a valid database name.\n", file.c_str());
        return nullptr;
    }
    memcpy(buffer, word.c_str(), word.size() + 1);
    return buffer;
}

char *Infdbut_read_dbname(const char *path, char *buffer) {
    return read_dbname(path, buffer, false);
}

char *Infdbut_get_dbname(const char *path, char *buffer) {
    char word[INFDBUT_NAME_MAX + 1];
    if (!buffer || !Infdbut_read_dbname(path, word)) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", path ? path : "");
        return nullptr;
    }
    const char *at = strchr(word, '@');
    // Hands back the part after '@', not the data base name: "main@srv1" gives "srv1", and "main"
    // gives the SQLite server name. The buffer needs INFDBUT_NAME_MAX + 1 characters.
    snprintf(buffer, INFDBUT_NAME_MAX + 1, "%s", at ? at + 1 : INFDBUT_SERVER_SQLITE);
    return buffer;
}

int infdbut_init_db(const char *dbpath) {
    char word[INFDBUT_NAME_MAX + 1];
    const char *shown = dbpath ? dbpath : "";
    if (!dbpath || !Infdbut_read_dbname(dbpath, word)) {
        message_print(MSG_ERROR, "Could not determine INFORMIX name of database %s.\n", shown);
        return 0;
    }
    std::string name, server;
    // The result can be ignored because read_dbname returns null for any word that split_dbname
    // refuses.
    split_dbname(word, name, server);
    std::string dir = std::string(Path_AddName(dbpath, "db"));
    if (!init_target(dir, name, server, shown)) {
        message_print(MSG_ERROR, "Could not create connection initilization structures for database %s.\n",
                      shown);
        return 0;
    }
    return 1;
}

int infdbut_init_db_server(const char *dbname) {
    if (!dbname || !*dbname) return 0;
    std::string word = dbname, dir = ".";
    size_t slash = word.rfind('/');
    // Only a word without '@' is taken as a path: "/repo/db/main" gives dir "/repo/db" and word
    // "main". With a server part the slash stays in the name, so "x/main@srv1" is refused by
    // split_dbname.
    if (slash != std::string::npos && word.find('@') == std::string::npos) {
        // For "/main" the slash is at 0 and the text before it is empty, so the root has to be
        // named explicitly. A plain "main" keeps dir ".".
        dir = slash ? word.substr(0, slash) : "/";
        word = word.substr(slash + 1);
    }
    std::string name, server;
    if (!split_dbname(word.c_str(), name, server)) {
        message_print(MSG_ERROR, "Could not create connection initilization structures for database %s.\n",
                      dbname);
        return 0;
    }
    message_print(MSG_DEBUG, "Server name in infdbut_init_db_server is %s.\n", server.c_str());
    if (!init_target(dir, name, server, dbname)) {
        message_print(MSG_ERROR, "Could not create connection initilization structures for database %s.\n",
                      dbname);
        return 0;
    }
    return 1;
}

const char *Infdbut_server_map_path(void) {
    // The returned pointer refers to this one string and is good only until the next call, which
    // assigns it anew; callers that keep the path longer must copy it.
    static std::string path;
    const char *home = prod_GetHome();
    path = std::string(home ? home : "") + "/etc/" + INFDBUT_SERVER_MAP;
    return path.c_str();
}

int Infdbut_lookup_server(const char *server, infdbut_server *out) {
    if (!Infdbut_valid_name(server) || !out) return 0;
    std::vector<std::string> lines;
    bool missing;
    if (!read_map(lines, &missing)) return 0;
    for (const std::string &line : lines) {
        std::vector<std::string> w = split_words(line);
        // The first line for the server decides. If it is malformed the lookup fails without
        // trying later lines of the same name, and out may by then be cleared or partly filled.
        if (w.empty() || w[0][0] == '#' || w[0] != server) continue;
        if (parse_map_line(w, out)) return 1;
        message_print(MSG_ERROR, "The entry of server %s in the server map %s is malformed.\n", server,
                      Infdbut_server_map_path());
        return 0;
    }
    message_print(MSG_ERROR, "Server %s is not in the server map %s.\n", server, Infdbut_server_map_path());
    return 0;
}

char *Infdbut_server_host(const char *server, char *buffer, int size) {
    infdbut_server e;
    if (!buffer || size <= 0 || !Infdbut_lookup_server(server, &e)) {
        message_print(MSG_ERROR, "Could not determine the hostname for the server named %s.\n",
                      server ? server : "");
        return nullptr;
    }
    // A service entry comes back as "service=name" and a host entry as the bare host; the port is
    // not reported.
    int n = e.service[0] ? snprintf(buffer, (size_t)size, "service=%s", e.service)
                         : snprintf(buffer, (size_t)size, "%s", e.host);
    // snprintf returns the length it needed, so n equal to size means the terminator pushed out a
    // character. "db10" with size 4 gives null, though the buffer then holds "db1".
    return n < size ? buffer : nullptr;
}

char *Infdbut_dflt_server(char *server, int ssize, char *host, int hsize) {
    // A size equal to the name's length leaves no room for the terminator, so it is refused too.
    if (!server || ssize <= (int)strlen(INFDBUT_SERVER_SQLITE)) return nullptr;
    snprintf(server, (size_t)ssize, "%s", INFDBUT_SERVER_SQLITE);
    // The default server is a local file with no host, so the caller gets an empty string rather
    // than an old value.
    if (host && hsize > 0) host[0] = '\0';
    message_print(MSG_DEBUG, "Using main server, %s, as default for server.\n", server);
    return server;
}

char *Infdbut_create_database_name(const char *path, const char *server, char *buffer, int size) {
    message_print(MSG_DEBUG, "Computing database name for %s, server=%s\n", path ? path : "",
                  server ? server : "");
    const char *last = path ? Path_GetNameLast(path) : nullptr;
    char name[19];
    if (!last || !*last || !server || !prod_MakeServerKeyName(last, name, sizeof name)) {
        message_print(MSG_ERROR, "Infdbut_create_database_name: Bad database path: %s\n", path ? path : "");
        return nullptr;
    }
    // The name the repository tool gives a new repository's data base; a
    // SQLite one has no server part.
    bool sqlite = !*server || strcmp(server, INFDBUT_SERVER_SQLITE) == 0;
    // The extra 1 is the terminator, and the 2 is '@' plus terminator: "repo" needs 5 characters,
    // "repo@srv1" needs 4 + 4 + 2 = 10.
    if (!buffer || size < (int)(strlen(name) + (sqlite ? 1 : strlen(server) + 2))) {
        message_print(MSG_ERROR, "Infdbut_create_database_name: Bufsize too small for database name (%d)\n",
                      size);
        return nullptr;
    }
    snprintf(buffer, (size_t)size, sqlite ? "%s" : "%s@%s", name, server);
    return buffer;
}

int Infdbut_write_server(const char *server, const infdbut_server *entry) {
    // Checked before any file is touched, so that the line written can be parsed back. If service
    // is set, host and port are ignored; otherwise the port is required here, although
    // parse_map_line accepts a host without one.
    if (!Infdbut_valid_name(server) || !entry ||
        (entry->service[0] ? !valid_service(entry->service)
                           : !valid_host(entry->host) || entry->port < 1 || entry->port > 65535)) {
        message_print(MSG_ERROR, "Bad server map entry for server %s.\n", server ? server : "");
        return 0;
    }
    std::vector<std::string> lines;
    bool missing;
    // A map that cannot be read stops the write; going on would replace it with a map holding just
    // the new entry.
    if (!read_map(lines, &missing)) return 0;
    std::string path = Infdbut_server_map_path();
    std::string etc = path.substr(0, path.rfind('/'));
    // Creates one level only, so the product home must exist already. An existing directory is the
    // normal case and not an error.
    if (mkdir(etc.c_str(), 0700) != 0 && errno != EEXIST) {
        message_print(MSG_ERROR, "Cannot create directory %s.\n", etc.c_str());
        return 0;
    }
    std::string line = std::string(server) + (entry->service[0] ? std::string(" service=") + entry->service
                                                                : std::string(" host=") + entry->host +
                                                                      " port=" + std::to_string(entry->port));
    std::string text;
    bool replaced = false;
    // The new line takes the place of the first old one and later duplicates are dropped.
    // Comments, blank lines and other servers keep their text and order; "# main" has '#' as its
    // first word and stays.
    for (const std::string &l : lines) {
        std::vector<std::string> w = split_words(l);
        if (!w.empty() && w[0] == server) {
            if (!replaced) text += line + "\n";
            replaced = true;
        } else {
            text += l + "\n";
        }
    }
    if (!replaced) text += line + "\n";
    // Written beside the map and renamed over it, so readers see one or the other.
    std::string tmp = path + ".new";
    // Removes a file left by an interrupted run, since O_EXCL below would otherwise fail on it.
    unlink(tmp.c_str());
    // Mode 0600 is given at creation because the file becomes the map, and read_small_file refuses
    // a map with any group or other permission.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        message_print(MSG_ERROR, "Cannot create file %s.\n", tmp.c_str());
        return 0;
    }
    // A short write counts as a failure, so a truncated map does not replace the old one.
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // close stands first so that it runs even after a failed write, and its own result counts
    // because some write errors show up only then.
    ok = close(fd) == 0 && ok;
    // Both names lie in the same directory, which lets rename swap the file in one step. On
    // failure the old map is left as it was.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        message_print(MSG_ERROR, "Cannot write file %s.\n", path.c_str());
        return 0;
    }
    return 1;
}

int dbfperm_check(const char *dbpath) {
    if (!dbpath) return 0;
    // A repository on a server needs the administrator's post, as opening it does.
    char word[INFDBUT_NAME_MAX + 1];
    // Read quietly because a missing or invalid name is not an error here: the check then rests on
    // the directory alone, as it does for a SQLite repository.
    if (read_dbname(dbpath, word, true) && strchr(word, '@') &&
        strcmp(strchr(word, '@') + 1, INFDBUT_SERVER_SQLITE) != 0) {
        char block[1024];
        const char *user = nullptr;
        if (prodadm_ReadAdminUserInfo(block, sizeof block) != 0) {
            fprintf(stderr, "Cannot get admin user data!!\n");
            fflush(stderr);
            return 0;
        }
        // The result is kept before the block is cleared, and user is not used afterwards. The
        // post is read afresh here, without the account kept by connecting_user.
        int got = prodadm_GetAdminUser(block, &user);
        memset(block, 0, sizeof block);
        if (!got) {
            fprintf(stderr, "Cannot get admin user name!!\n");
            fflush(stderr);
            return 0;
        }
    }
    return FileSys_IsDirSecure(dbpath, 1) ? 1 : 0;
}

int dbfperm_fix(const char *dbpath) {
    if (!dbpath) return 0;
    // Zero from this call means failure. A null dbpath returned 0 above without printing anything.
    if (!FileSys_MakeDirTreeSecure(dbpath, 1)) {
        fprintf(stderr, "Cannot make zem user as the owner of %s!!\n", dbpath);
        fflush(stderr);
        return 0;
    }
    return 1;
}

// The account otherwise lasts as long as the process; after this the next connecting_user call
// reads the router's post again.
void infdbut_test_reset(void) {
    admin_user.clear();
    admin_known = false;
}
