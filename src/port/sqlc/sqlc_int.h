// Inside the client layer: the records shared by the front end and the two
// backends, and the backend operations table.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "sqlc.h"

// A prepared statement.
struct sqlc_stmt {
    std::string name;
    std::string text;              // as sent to the backend (after rewriting)
    int nparams = 0;               // "?" markers
    std::vector<int> pattern_arg;  // per marker: 1 when it is the pattern of a matches
    int is_insert = 0;
    void *h = nullptr;                // backend handle (sqlite3_stmt *; PostgreSQL: unused)
    std::string pgname;               // PostgreSQL: server-side statement name
    std::string serial_seq;           // PostgreSQL insert: sequence of the table's serial key
    int serial_explicit = 0;          //   the insert names the serial column itself
    int in_use = 0;                   // SQLite: h is running for a cursor
    int raw = 0;                      // a script's text: read-only, under the raw guard
    std::vector<std::string> tables;  // raw: the tables it may read
};

// A declared cursor.
struct sqlc_cursor {
    std::string name;
    std::string stmt;
    int open = 0;
    long rows = 0;            // fetched so far
    void *h = nullptr;        // backend handle (sqlite3_stmt *, PGresult *)
    int next = 0;             // PostgreSQL: next row of the result
    int owns = 0;             // SQLite: h is the cursor's own copy of the statement
    sqlc_stmt *sp = nullptr;  // the statement it runs, while open
};

// What the front end keeps of the target (owned copies of the strings).
struct sqlc_target_copy {
    int backend = 0;
    std::string path, host, service, dbname, user;
    int port = 0;
    int lock_wait_ms = 5000;
    int connect_timeout_s = 5;
    int create = 0;
};

// Backend operations. Each returns an SQL code and fills sqlc_ca on errors.
struct sqlc_ops {
    int (*connect)(const sqlc_target_copy *t, const char *dbname);
    void (*disconnect)(void);
    int (*prepare)(sqlc_stmt *s);  // compiles s->text, sets nparams
    void (*unprepare)(sqlc_stmt *s);
    int (*execute)(sqlc_stmt *s, const sqlc_param *in, int nin);
    int (*open)(sqlc_stmt *s, sqlc_cursor *c, const sqlc_param *in, int nin);
    int (*fetch)(sqlc_cursor *c, const sqlc_out *out, int nout);
    void (*close)(sqlc_cursor *c);
    int (*begin)(void);
    int (*commit)(void);  // on failure: already rolled back
    int (*rollback)(void);
    int (*set_isolation)(int level);
    int (*set_lock_wait)(int ms);  // ms < 0: the target's bound
    int (*in_tx)(void);            // what the backend says
};
extern const sqlc_ops sqlc_sqlite_ops;
extern const sqlc_ops sqlc_pg_ops;
// PostgreSQL: sets a role's password as a SCRAM verifier.
int sqlc_pg_set_password(const char *role, const char *password);
// PostgreSQL: the outcome of the outermost COMMIT whose answer was lost.
int sqlc_pg_settle_commit(std::string *xid);
void sqlc_pg_test_lose_commit(int how);

// A backend's client library, opened on the first connect (dlopen), so that
// a process that opens no data base of that kind never maps it. Plain data:
// nothing of it runs when the process exits.
struct sqlc_lib {
    const char *what;        // "SQLite", "PostgreSQL"
    const char *soname;      // "libsqlite3.so.0", "libpq.so.5"
    void *handle = nullptr;  // set once every function was found
    char test_soname[256];   // test: opened instead of soname when set
};
// One function of a client library and the pointer its address goes into.
struct sqlc_sym {
    const char *name;
    void *slot;  // the address of a function pointer
};
// Opens lib unless it is open and fills every slot; 0, or SQLC_E_CONNECT
// with sqlc_ca naming the library and why it could not be used.
int sqlc_lib_open(sqlc_lib *lib, const sqlc_sym *syms, size_t n);
extern sqlc_lib sqlc_sqlite_lib;
extern sqlc_lib sqlc_pg_lib;

// Bound on one raw statement's run, in milliseconds.
int sqlc_raw_timeout_ms(void);

// Front-end services for the backends.
void sqlc_ca_clear(void);
int sqlc_ca_set(long sqlcode, long isam, const char *errparm, const char *errtext);
void sqlc_trace(const char *text);
void sqlc_count_tx(int kind);  // SQLC_K_BEGIN, SQLC_K_COMMIT or SQLC_K_ROLLBACK
// Stores one fetched value into an output; value nullptr is NULL. For
// numbers the text is parsed (PostgreSQL) unless num is given (SQLite).
int sqlc_store_text(const sqlc_out *o, const char *v, size_t len);
int sqlc_store_int(const sqlc_out *o, int64_t v);
int sqlc_store_float(const sqlc_out *o, double v);
int sqlc_store_null(const sqlc_out *o);

// The one error-mapping table: a backend's code to Informix SQL and ISAM codes.
struct sqlc_errmap {
    long sqlcode;
    long isam;
};
sqlc_errmap sqlc_map_sqlite(int extended_code);
sqlc_errmap sqlc_map_pg(const char *sqlstate, int connecting);

// Statement rewriting: "?" to "$n" (dollar != 0) and matches for the backend.
// Returns 0, or an SQL code with sqlc_ca filled.
int sqlc_rewrite(const char *text, int backend, std::string *out, int *nparams,
                 std::vector<int> *pattern_arg);
// matches of Informix: "*", "?", "[...]" ("^" negates, "a-z" ranges), "\" escapes.
int sqlc_match(const char *pat, size_t plen, const char *s, size_t slen);
// The same pattern as an anchored POSIX regular expression.
std::string sqlc_match_regex(const char *pat, size_t plen);
