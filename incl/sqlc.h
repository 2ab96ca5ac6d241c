// The embedded-SQL client: one process-wide data-base connection over SQLite
// or PostgreSQL, named prepared statements and cursors, "?" parameters with
// null indicators, and a communication area that carries Informix SQL and
// ISAM codes whatever the backend said (see src/port/sqlc/README.md).
//
// Every call fills sqlc_ca and returns its SQL code: negative an error, 100
// no (more) rows, 0 success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// ---- connection target -------------------------------------------------

enum { SQLC_SQLITE = 1, SQLC_POSTGRES = 2 };

// Where DATABASE connects. Set before connecting; kept for the process.
// Strings are copied. Empty strings mean "not given".
struct sqlc_target {
    int backend = SQLC_SQLITE;
    const char *path = "";      // SQLite: the data-base file
    const char *host = "";      // PostgreSQL: host name or socket directory
    int port = 0;               //   and port (0: libpq's default)
    const char *service = "";   //   or a service of pg_service.conf instead of host/port
    const char *dbname = "";    //   data base (DATABASE's name overrides it)
    const char *user = "";      //   account; the password only from libpq's pass file
    int lock_wait_ms = 5000;    // bound on lock waits: busy timeout / lock_timeout
    int connect_timeout_s = 5;  // PostgreSQL: a server that is down fails within this
    int create = 0;             // SQLite: make the file when it is missing
};

// Copies the target; refused (-1, nothing changed) while connected or when
// the backend is unknown or a required field is missing.
int sqlc_set_target(const sqlc_target *t);
// The backend of the current target (SQLC_SQLITE or SQLC_POSTGRES), 0 when none is set.
int sqlc_backend(void);

// DATABASE: connects to the target; name, when non-empty, is the PostgreSQL
// data base's name (SQLite opens the target's file). Connect failures give
// -908 with the server (or file) as error parameter.
int sqlc_database(const char *name);
// CLOSE DATABASE: rolls back an open transaction, frees every statement and
// cursor, disconnects. 0 also when nothing was open.
int sqlc_close_database(void);
// 1 while a connection is open (also after a loss was detected but not yet closed).
int sqlc_connected(void);

// ---- communication area ------------------------------------------------

struct sqlc_area {
    long sqlcode;       // 0 ok, 100 no row, negative Informix SQL error code
    long sqlerrd[6];    // [1]: new serial key after INSERT, ISAM code after an error;
                        // [2]: rows processed (inserted, updated, deleted or fetched)
    char sqlerrm[128];  // error parameter, written into the %s of the message text
    char errtext[512];  // the backend's own message, for traces and the generic message
};
// Filled after every call of this layer.
extern sqlc_area sqlc_ca;

// Client-library message text for an SQL code: a text holding one "%s" for
// the error parameter, copied into buf (NUL-terminated, cut to len). Returns
// 1 for a known code, 0 for an unknown one (a generic text is given then).
int sqlc_msgtext(long sqlcode, char *buf, size_t len);

// SQL codes this layer produces besides 0 and 100 (mapping in the README).
enum {
    SQLC_E_DUPKEY = -239,    // unique index violated (ISAM -100)
    SQLC_E_LOCKED = -243,    // lock wait bound passed (ISAM -107) or deadlock (ISAM -143)
    SQLC_E_DISKFULL = -271,  // no space (ISAM -131)
    SQLC_E_TIMEOUT = -213,   // a raw statement ran past its time bound
    SQLC_E_NOPERM = -272,    // a raw statement wants more than reading the repository tables
    SQLC_E_NOTONE = -284,    // singleton select found more than one row
    SQLC_E_NODB = -349,      // no data base open, or used after a lost connection
    SQLC_E_NULLCOL = -391,   // NULL into a NOT NULL column
    SQLC_E_CURSOR = -400,    // fetch or close on a cursor that is not open
    SQLC_E_NOCURSOR = -404,  // unknown cursor
    SQLC_E_LOST = -457,      // connection lost during a call
    SQLC_E_NOSTMT = -481,    // unknown statement name
    SQLC_E_TXSTATE = -535,   // BEGIN inside / COMMIT or ROLLBACK outside a transaction
    SQLC_E_GENERIC = -746,   // any other backend failure; sqlerrm holds its text
    SQLC_E_CONNECT = -908,   // connect failed (ISAM -129 when the server has too many users)
    SQLC_E_RANGE = -1215,    // fetched number does not fit the output
    SQLC_E_TOOLONG = -1279,  // value too long for its column
    SQLC_E_BADARG = -1820,   // wrong parameter or output description from the caller
};
// ISAM codes carried in sqlerrd[1] after an error.
enum {
    SQLC_ISAM_DUP = -100,
    SQLC_ISAM_LOCKED = -107,
    SQLC_ISAM_TOOMANY = -129,
    SQLC_ISAM_NOSPACE = -131,
    SQLC_ISAM_DEADLOCK = -143,
};

// ---- values ------------------------------------------------------------

enum {
    SQLC_INT = 1,  // 32-bit integer; in: .i; out: int32_t *
    SQLC_INT8,     // 64-bit integer; in: .i; out: int64_t *
    SQLC_FLOAT,    // double; in: .f; out: double *
    SQLC_STR,      // text; in: .p/.len; out: char buffer of cap bytes, NUL added
    SQLC_BLOB,     // TEXT or BYTE value of any length; in: .p/.len; out: std::string *
};

// One "?" parameter. null != 0 binds NULL whatever the value.
struct sqlc_param {
    int type = SQLC_INT;
    int64_t i = 0;
    double f = 0;
    const void *p = nullptr;
    size_t len = 0;
    int null = 0;
};
sqlc_param sqlc_pint(int64_t v);
sqlc_param sqlc_pfloat(double v);
sqlc_param sqlc_pstr(const char *s);  // nullptr binds NULL
sqlc_param sqlc_pbytes(const void *p, size_t len);
sqlc_param sqlc_pnull(int type);

// One output column. After a fetched row: *ind is -1 for NULL, 0 for a
// value, or for SQLC_STR the value's full length when it did not fit in cap-1
// bytes (the buffer then holds its first cap-1 bytes). len, when given, gets
// the value's length (bytes stored for SQLC_STR, without the NUL).
struct sqlc_out {
    int type = SQLC_INT;
    void *addr = nullptr;
    size_t cap = 0;      // SQLC_STR: buffer size including the NUL
    int *ind = nullptr;  // may be nullptr: a NULL then reads as 0 / ""
    size_t *len = nullptr;
};
sqlc_out sqlc_oint(int32_t *v, int *ind = nullptr);
sqlc_out sqlc_oint8(int64_t *v, int *ind = nullptr);
sqlc_out sqlc_ofloat(double *v, int *ind = nullptr);
sqlc_out sqlc_ostr(char *buf, size_t cap, int *ind = nullptr, size_t *len = nullptr);
sqlc_out sqlc_oblob(std::string *v, int *ind = nullptr);

// ---- statements --------------------------------------------------------

// PREPARE text under name (replacing a statement of that name). The text is
// portable SQL with "?" markers; "matches" is rewritten for the backend.
int sqlc_prepare(const char *name, const char *text);
// 1 when a statement of that name is prepared on the open connection.
int sqlc_prepared(const char *name);
// EXECUTE a prepared statement that returns no rows. After an INSERT into a
// table with a serial key, sqlerrd[1] holds the new key; sqlerrd[2] the rows.
int sqlc_execute(const char *name, const sqlc_param *in, int nin);
// Singleton SELECT of a prepared statement: 0 one row stored into out,
// 100 none, SQLC_E_NOTONE more than one (the first row is stored).
int sqlc_select1(const char *name, const sqlc_param *in, int nin, const sqlc_out *out, int nout);
// EXECUTE IMMEDIATE: prepares, executes and frees text at once. Session
// statements of the Informix form are mapped: "set isolation to ...",
// "set lock mode to [not] wait [n]", "update statistics [for table t]".
int sqlc_exec_immediate(const char *text, const sqlc_param *in = nullptr, int nin = 0);
// FREE a statement or a cursor (a cursor is closed first). 0 also for unknown names.
int sqlc_free(const char *name);

// ---- cursors -----------------------------------------------------------

// DECLARE cursor for the prepared statement stmt (replacing a cursor of that name).
int sqlc_declare(const char *cursor, const char *stmt);
// OPEN with the values of the statement's "?" markers; an open cursor is reopened.
int sqlc_open(const char *cursor, const sqlc_param *in, int nin);
// FETCH the next row into out: 0 a row, 100 end of data.
int sqlc_fetch(const char *cursor, const sqlc_out *out, int nout);
// CLOSE: the cursor stays declared and can be opened again.
int sqlc_close(const char *cursor);

// ---- transactions ------------------------------------------------------

// BEGIN WORK (SQLite: BEGIN IMMEDIATE). While a transaction is open every
// statement runs under its own savepoint on PostgreSQL, so a failed one
// leaves the transaction usable.
int sqlc_begin(void);
// COMMIT WORK. When the commit fails (also: PostgreSQL answered ROLLBACK)
// the layer rolls back at once; the transaction is over either way.
int sqlc_commit(void);
// ROLLBACK WORK.
int sqlc_rollback(void);
// 1 while a transaction is open.
int sqlc_in_transaction(void);
// PostgreSQL: sets the password of role (a plain name) on the server as a
// SCRAM-SHA-256 verifier; the trace shows the statement with the verifier
// masked. 0, or an SQL code (SQLite: SQLC_E_BADARG, it has no accounts).
int sqlc_set_password(const char *role, const char *password);
// The outcome of the last outermost COMMIT whose answer was lost (the
// connection broke while it ran), asked on the connection made since: 1 it
// took effect, 0 it was rolled back, -1 the server cannot tell (the id of
// the transaction in *xid), 2 nothing to settle (no such COMMIT, it wrote
// nothing, or SQLite, whose commits cannot lose their answer), < -1 an SQL
// code. Asked once: the outcome is then forgotten.
int sqlc_settle_commit(std::string *xid);
// PostgreSQL: the hosts a "service=S" entry of libpq's service file names
// (its first host or hostaddr, into *hosts when that is empty); false when
// libpq could not read the service.
bool sqlc_service_hosts(const char *service, std::string *hosts);
// Test: the next PostgreSQL COMMIT loses its answer (1: the server committed;
// 2: the connection breaks before COMMIT is sent).
void sqlc_test_lose_commit(int how);
// Isolation levels 0 dirty read, 1 committed read, 2 cursor stability,
// 3 repeatable read, mapped to the nearest level of the backend.
int sqlc_set_isolation(int level);

// ---- trace and test hooks ----------------------------------------------

// Statement trace: fn gets every statement text as sent to the backend
// (parameters are never written in). nullptr turns the trace off.
typedef void (*sqlc_trace_fn)(const char *text, void *arg);
void sqlc_set_trace(sqlc_trace_fn fn, void *arg);

// Runs before every call that may reach the server (connect, statements,
// cursors, transactions), where it may wait on another session's locks: the
// engine sends the replies its event loop holds back. Nil: nothing.
typedef void (*sqlc_wait_fn)(void);
void sqlc_set_wait_hook(sqlc_wait_fn fn);
// A ready trace function: prints "sqlc: <text>\n" on standard error.
void sqlc_trace_print(const char *text, void *arg);

// Statement kinds for fault injection.
enum {
    SQLC_K_ANY = 0,  // any call that reaches the backend
    SQLC_K_EXECUTE,  // sqlc_execute, sqlc_exec_immediate
    SQLC_K_SELECT1,  // sqlc_select1
    SQLC_K_OPEN,     // sqlc_open
    SQLC_K_FETCH,    // sqlc_fetch
    SQLC_K_PREPARE,  // sqlc_prepare
    SQLC_K_BEGIN,
    SQLC_K_COMMIT,
    SQLC_K_ROLLBACK,
    SQLC_K_CONNECT,  // sqlc_database
};
// Makes the next count calls of that kind fail with sqlcode and isam
// (errparm into sqlerrm when given) without running them. count < 0: every
// such call until cleared. A new injection replaces the previous one.
// An injected COMMIT failure rolls back for real, as a failed commit does.
void sqlc_inject(int kind, int count, long sqlcode, long isam, const char *errparm = nullptr);
void sqlc_inject_clear(void);
// Test: the client library of backend (SQLC_SQLITE, SQLC_POSTGRES) is opened under
// soname at the next connect (nullptr: its own name again). -1 while a data
// base is open.
int sqlc_test_client_library(int backend, const char *soname);

// BEGIN, COMMIT and ROLLBACK that reached the backend (SQLite: counted from
// its statement trace; PostgreSQL: from the server's command tags).
struct sqlc_txcounts {
    long begins, commits, rollbacks;
};
sqlc_txcounts sqlc_tx_counts(void);
void sqlc_tx_counts_reset(void);

// ---- raw read-only SQL from scripts -------------------------------------

// The role raw statements run as on PostgreSQL. The schema makes it with
// SELECT on the repository tables and nothing else.
#define SQLC_RAW_ROLE "zem_reader"

// PREPARE a statement whose text comes from outside the layer (a script):
// one statement that may only read the tables named in tables (nil-ended).
// SQLite compiles and runs it under an authoriser that allows reads of
// those tables only; PostgreSQL runs each OPEN in a read-only transaction
// (or savepoint) as SQLC_RAW_ROLE under a statement timeout. A ";" outside
// quotes is refused (-201); writes, schema statements, ATTACH, PRAGMA and
// other tables fail with SQLC_E_NOPERM, at PREPARE on SQLite and at OPEN on
// PostgreSQL. Use it with sqlc_declare / sqlc_open / sqlc_fetch.
int sqlc_prepare_raw(const char *name, const char *text, const char *const *tables);
// Bound on the run of one raw statement from its OPEN (default 30000 ms);
// past it the statement fails with SQLC_E_TIMEOUT.
void sqlc_set_raw_timeout(int ms);
