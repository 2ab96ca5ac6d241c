// Connection set-up for a repository data base: the data-base name and its
// server from db/informixdb, the server's address from the server map, the
// connecting account, and the ownership of the data-base directory.
//
// The first word of db/informixdb is "name" or "name@server". No server, or
// the server "sqlite": the SQLite file db/<name>.sqlite beside it, opened
// without a router or an account. Any other server is looked up in the
// server map $ZEM_HOME/etc/dbservers (owned by the engine's account, mode
// 0600; one line per server: "NAME host=H port=P" or "NAME service=S") and
// reached as the administrator account of the router's post
// "admin_user_info". Messages are printed (message_print); results 1 or 0,
// texts or NULL; nothing is pushed on the error stack.
#pragma once
#include <cstddef>

#define INFDBUT_NAME_MAX 512  // longest "name@server" word
#define INFDBUT_SERVER_SQLITE "sqlite"
#define INFDBUT_SERVER_MAP "dbservers"  // under $ZEM_HOME/etc

// Reads db/informixdb of the repository path and hands the connection target
// to the client layer (sqlc_set_target): 1 ready for DATABASE, 0 failed.
int infdbut_init_db(const char *dbpath);
// The same for a data-base name given directly: "name@server", or for SQLite
// "name" or "dir/name" (the file dir/name.sqlite; without a directory the
// current one). 1 or 0.
int infdbut_init_db_server(const char *dbname);
// The first word of <path>/db/informixdb into buffer (INFDBUT_NAME_MAX + 1
// bytes); NULL when it cannot be read or is not a valid name.
char *Infdbut_read_dbname(const char *path, char *buffer);
// The server of <path>/db/informixdb into buffer (INFDBUT_NAME_MAX + 1
// bytes): the text after the first "@", INFDBUT_SERVER_SQLITE when there is
// none; NULL on failure.
char *Infdbut_get_dbname(const char *path, char *buffer);
// The host (or "service=S") of a server in the server map; NULL when the
// server is not in the map or the map cannot be trusted.
char *Infdbut_server_host(const char *server, char *buffer, int size);
// The default server: this platform's default backend, SQLite (host "").
char *Infdbut_dflt_server(char *server, int ssize, char *host, int hsize);
// The last name of path, "@" and server into buffer; NULL when it does not fit.
char *Infdbut_create_database_name(const char *path, const char *server, char *buffer, int size);

// One server-map entry.
struct infdbut_server {
    char host[256];
    int port;
    char service[128];
};
// Looks a server up in the map: 1 found, 0 not there or refused (printed).
int Infdbut_lookup_server(const char *server, infdbut_server *out);
// The server map's path: $ZEM_HOME/etc/dbservers.
const char *Infdbut_server_map_path(void);
// Writes or replaces the entry of server in the map (made 0600): 1 or 0.
int Infdbut_write_server(const char *server, const infdbut_server *entry);
// 1 when text is a valid data-base or server name (letters, digits, "_",
// beginning with a letter or "_", at most 128 characters).
int Infdbut_valid_name(const char *text);

// The bound on lock waits the connection target gets (SQLite busy timeout,
// PostgreSQL lock_timeout) from the setting ZEM_LOCK_WAIT_MS: milliseconds
// from 1 to INFDBUT_LOCK_WAIT_MAX_MS. Unset or empty gives
// INFDBUT_LOCK_WAIT_MS; any other text is refused with a printed message and
// the default is used.
#define INFDBUT_LOCK_WAIT_MS 5000
#define INFDBUT_LOCK_WAIT_MAX_MS 3600000
int infdbut_lock_wait_ms(void);

// 1 when the repository directory is owned as required (the engine's own
// account, no access for group or others), else 0; messages on stderr.
int dbfperm_check(const char *dbpath);
// Repairs the directory tree's ownership and modes: 1 or 0.
int dbfperm_fix(const char *dbpath);
