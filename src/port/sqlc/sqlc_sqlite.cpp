// The SQLite backend: one file, WAL mode, a busy timeout bounding lock
// waits, BEGIN IMMEDIATE, matches through a registered regexp function.
// libsqlite3 is opened on the first connect (its header gives the types and
// the functions' signatures).
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "sqlc_int.h"

sqlc_lib sqlc_sqlite_lib = {"SQLite", ZEM_LIBSQLITE_SONAME, nullptr, {}};

namespace {

// The sqlite3 functions the backend calls, reached through lite once loaded.
// clang-format off
#define SQLC_LITE_FUNCS(X) \
    X(sqlite3_bind_blob64) \
    X(sqlite3_bind_double) \
    X(sqlite3_bind_int64) \
    X(sqlite3_bind_null) \
    X(sqlite3_bind_parameter_count) \
    X(sqlite3_bind_text64) \
    X(sqlite3_busy_timeout) \
    X(sqlite3_changes) \
    X(sqlite3_clear_bindings) \
    X(sqlite3_close) \
    X(sqlite3_close_v2) \
    X(sqlite3_column_blob) \
    X(sqlite3_column_bytes) \
    X(sqlite3_column_count) \
    X(sqlite3_column_double) \
    X(sqlite3_column_int64) \
    X(sqlite3_column_text) \
    X(sqlite3_column_type) \
    X(sqlite3_create_function) \
    X(sqlite3_errmsg) \
    X(sqlite3_errstr) \
    X(sqlite3_exec) \
    X(sqlite3_extended_errcode) \
    X(sqlite3_extended_result_codes) \
    X(sqlite3_finalize) \
    X(sqlite3_free) \
    X(sqlite3_get_autocommit) \
    X(sqlite3_last_insert_rowid) \
    X(sqlite3_open_v2) \
    X(sqlite3_prepare_v2) \
    X(sqlite3_prepare_v3) \
    X(sqlite3_progress_handler) \
    X(sqlite3_reset) \
    X(sqlite3_result_int) \
    X(sqlite3_result_null) \
    X(sqlite3_set_authorizer) \
    X(sqlite3_step) \
    X(sqlite3_stmt_readonly) \
    X(sqlite3_stricmp) \
    X(sqlite3_trace_v2) \
    X(sqlite3_value_bytes) \
    X(sqlite3_value_text) \
    X(sqlite3_value_type)
// clang-format on

struct lite_api {
// decltype takes each pointer type from the header without linking to the function; the "::" is
// needed because the member has the same name.
#define SQLC_LITE_SLOT(f) decltype(&::f) f = nullptr;
    SQLC_LITE_FUNCS(SQLC_LITE_SLOT)
#undef SQLC_LITE_SLOT
};
// The slots are null until sqlc_lite_connect has loaded the library, so nothing else here may run
// before it.
lite_api lite;

// The one connection, shared by all functions below; null while disconnected.
sqlite3 *db = nullptr;
int lock_wait_ms = 5000;

// The raw statement being compiled or run (nullptr: the layer's own, which
// the authoriser lets through) and when its run must end.
const sqlc_stmt *raw_stmt = nullptr;
std::chrono::steady_clock::time_point raw_deadline;
int raw_denied = 0;  // the authoriser refused something of it

// While a raw statement is compiled: SELECT and reads of its tables in the
// main data base (a table named without its data base is one: nothing else
// can be attached or made); functions. Everything else is denied (writes,
// schema statements, ATTACH, PRAGMA, the schema table, recursive queries).
int sqlc_lite_auth(void *, int action, const char *a3, const char *, const char *dbname, const char *) {
    // SQLite asks this while it compiles, and also when sqlite3_step has to compile a statement
    // again after a schema change. That is why the guard is up during runs and fetches as well.
    if (!raw_stmt) return SQLITE_OK;
    if (action == SQLITE_SELECT || action == SQLITE_FUNCTION) return SQLITE_OK;
    if (action == SQLITE_READ && a3 && (!dbname || strcmp(dbname, "main") == 0))
        for (const std::string &t : raw_stmt->tables)
            if (lite.sqlite3_stricmp(t.c_str(), a3) == 0) return SQLITE_OK;
    // Remembered so that sqlc_lite_prepare can tell a refusal from an ordinary compile error.
    raw_denied = 1;
    return SQLITE_DENY;
}

// A raw statement past its deadline is interrupted.
int sqlc_lite_progress(void *) {
    // A nonzero result makes SQLite abandon the running statement with an interrupt error. The
    // steady clock keeps the limit independent of changes to the system time.
    return raw_stmt && std::chrono::steady_clock::now() > raw_deadline ? 1 : 0;
}

// Puts a raw statement's guard up for the length of one call.
struct sqlc_lite_guard {
    // Does nothing for statements that are not raw. raw_deadline must be set beforehand, as the
    // callback compares against it. Guards must not nest: the destructor looks at the shared
    // raw_stmt, not at what its own constructor did, so an inner one would end the outer one's
    // protection.
    explicit sqlc_lite_guard(const sqlc_stmt *s) {
        if (!s || !s->raw) return;
        raw_stmt = s;
        // SQLite calls back roughly every 1000 steps of its virtual machine, so the deadline is
        // noticed a little late but costs little to check.
        lite.sqlite3_progress_handler(db, 1000, sqlc_lite_progress, nullptr);
    }
    ~sqlc_lite_guard() {
        if (!raw_stmt) return;
        raw_stmt = nullptr;
        lite.sqlite3_progress_handler(db, 0, nullptr, nullptr);
    }
    sqlc_lite_guard(const sqlc_lite_guard &) = delete;
    sqlc_lite_guard &operator=(const sqlc_lite_guard &) = delete;
};

// Maps the connection's last error into sqlc_ca.
int sqlc_lite_err(int rc) {
    int ext = db ? lite.sqlite3_extended_errcode(db) : rc;
    // The low byte of an extended code is its primary code: 2067 (a unique constraint) & 0xff is
    // 19, the general constraint error. If it differs from that of rc, the connection's code
    // belongs to another error and rc is used.
    if ((ext & 0xff) != (rc & 0xff)) ext = rc;
    sqlc_errmap m = sqlc_map_sqlite(ext);
    const char *msg = db ? lite.sqlite3_errmsg(db) : lite.sqlite3_errstr(rc);
    // The parameter is what the message names: "UNIQUE constraint failed: t.c".
    const char *parm = strrchr(msg, ':');
    // Takes what follows the last colon, less one blank: "t.c" in the example. Without a colon, or
    // for a generic error, the whole message serves as the parameter.
    parm = parm && m.sqlcode != SQLC_E_GENERIC ? parm + 1 + (parm[1] == ' ') : msg;
    return sqlc_ca_set(m.sqlcode, m.isam, parm, msg);
}

// X REGEXP P calls regexp(P, X): the Informix matches of X against P.
void sqlc_lite_regexp(sqlite3_context *ctx, int, sqlite3_value **argv) {
    // A null on either side gives null, neither true nor false, as with other SQL comparisons.
    if (lite.sqlite3_value_type(argv[0]) == SQLITE_NULL || lite.sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        lite.sqlite3_result_null(ctx);
        return;
    }
    // The text is fetched before its length on both sides: sqlite3_value_text may convert the
    // value, and sqlite3_value_bytes then counts the converted form.
    const char *p = (const char *)lite.sqlite3_value_text(argv[0]);
    int pn = lite.sqlite3_value_bytes(argv[0]);
    const char *s = (const char *)lite.sqlite3_value_text(argv[1]);
    int sn = lite.sqlite3_value_bytes(argv[1]);
    lite.sqlite3_result_int(ctx, sqlc_match(p ? p : "", (size_t)pn, s ? s : "", (size_t)sn));
}

// Counts the transaction statements as SQLite starts to run them.
int sqlc_lite_trace(unsigned, void *, void *, void *x) {
    // For this event x is the statement's SQL text. The comparisons fit the exact texts that
    // begin, commit and rollback send below, with "BEGIN" as a prefix because IMMEDIATE follows. A
    // statement is counted when it starts, so one that then fails counts too.
    const char *sql = (const char *)x;
    if (strncmp(sql, "BEGIN", 5) == 0)
        sqlc_count_tx(SQLC_K_BEGIN);
    else if (strcmp(sql, "COMMIT") == 0)
        sqlc_count_tx(SQLC_K_COMMIT);
    else if (strcmp(sql, "ROLLBACK") == 0)
        sqlc_count_tx(SQLC_K_ROLLBACK);
    return 0;
}

int sqlc_lite_simple(const char *sql) {
    sqlc_trace(sql);
    char *err = nullptr;
    int rc = lite.sqlite3_exec(db, sql, nullptr, nullptr, &err);
    // The message copy belongs to the caller of sqlite3_exec and is freed unread; sqlc_lite_err
    // asks the connection instead.
    lite.sqlite3_free(err);
    return rc == SQLITE_OK ? 0 : sqlc_lite_err(rc);
}

int sqlc_lite_connect(const sqlc_target_copy *t, const char *) {
    static const sqlc_sym syms[] = {
#define SQLC_LITE_SYM(f) {#f, &lite.f},
        SQLC_LITE_FUNCS(SQLC_LITE_SYM)
#undef SQLC_LITE_SYM
    };
    if (int rc = sqlc_lib_open(&sqlc_sqlite_lib, syms, sizeof syms / sizeof syms[0])) return rc;
    // A FIFO or device would hang or garble the first read: only regular files.
    struct stat st;
    // A failing stat is no error here: a file that does not exist goes on to the open, where the
    // create flag decides.
    if (stat(t->path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return sqlc_ca_set(SQLC_E_CONNECT, 0, t->path.c_str(), "the data-base file is not a regular file");
    // NOMUTEX leaves out the connection's own locking, so no two threads may use it at the same
    // time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (t->create ? SQLITE_OPEN_CREATE : 0);
    int rc = lite.sqlite3_open_v2(t->path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message is copied first because its memory belongs to the connection, which is
        // closed next. SQLite usually hands out a handle even when the open fails, and that handle
        // has to be closed.
        std::string msg = db ? lite.sqlite3_errmsg(db) : lite.sqlite3_errstr(rc);
        lite.sqlite3_close(db);
        db = nullptr;
        return sqlc_ca_set(SQLC_E_CONNECT, 0, t->path.c_str(), msg.c_str());
    }
    lock_wait_ms = t->lock_wait_ms;
    lite.sqlite3_busy_timeout(db, lock_wait_ms);
    lite.sqlite3_extended_result_codes(db, 1);
    lite.sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 sqlc_lite_regexp, nullptr, nullptr);
    lite.sqlite3_trace_v2(db, SQLITE_TRACE_STMT, sqlc_lite_trace, nullptr);
    // Set once: setting an authoriser makes SQLite compile every statement again.
    lite.sqlite3_set_authorizer(db, sqlc_lite_auth, nullptr);
    // A file that is not a data base fails here, at the first read.
    rc = sqlc_lite_simple("PRAGMA journal_mode=WAL");
    if (rc < 0) {
        // A copy is needed since its errtext is the source for the sqlc_ca_set call that fills
        // sqlc_ca with the connect error.
        sqlc_area keep = sqlc_ca;
        lite.sqlite3_close(db);
        db = nullptr;
        sqlc_ca = keep;
        return sqlc_ca_set(SQLC_E_CONNECT, keep.sqlerrd[1], t->path.c_str(), keep.errtext);
    }
    return 0;
}

void sqlc_lite_disconnect(void) {
    // The v2 form accepts a connection that still has statements: SQLite frees it once the last of
    // them is finalized.
    lite.sqlite3_close_v2(db);
    db = nullptr;
}

int sqlc_lite_prepare(sqlc_stmt *s) {
    sqlite3_stmt *h = nullptr;
    const char *tail = nullptr;
    // Set before the guard goes up, so that the callback cannot measure against an earlier
    // statement's deadline.
    raw_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sqlc_raw_timeout_ms());
    sqlc_lite_guard guard(s);
    raw_denied = 0;
    int rc = lite.sqlite3_prepare_v3(db, s->text.c_str(), (int)s->text.size() + 1, SQLITE_PREPARE_PERSISTENT,
                                     &h, &tail);
    if (rc != SQLITE_OK && s->raw && raw_denied)
        return sqlc_ca_set(SQLC_E_NOPERM, 0, s->name.c_str(), lite.sqlite3_errmsg(db));
    if (rc != SQLITE_OK) return sqlc_lite_err(rc);
    // A second check on the compiled program itself, besides the authoriser's look at the single
    // actions.
    if (s->raw && !lite.sqlite3_stmt_readonly(h)) {
        lite.sqlite3_finalize(h);
        return sqlc_ca_set(SQLC_E_NOPERM, 0, s->name.c_str(), "the statement would write");
    }
    // Text with nothing but blanks or comments compiles without error to a null handle.
    if (!h) return sqlc_ca_set(-201, 0, s->name.c_str(), "empty statement");
    while (tail && (*tail == ' ' || *tail == '\t' || *tail == '\n' || *tail == ';')) tail++;
    // SQLite compiles just the first statement and points tail at the rest. "select 1; " passes,
    // as blanks and semicolons are skipped; "select 1; select 2" is refused and the compiled first
    // part released.
    if (tail && *tail) {
        lite.sqlite3_finalize(h);
        return sqlc_ca_set(-201, 0, s->name.c_str(), "more than one statement in the text");
    }
    s->h = h;
    s->nparams = lite.sqlite3_bind_parameter_count(h);
    return 0;
}

void sqlc_lite_unprepare(sqlc_stmt *s) {
    lite.sqlite3_finalize((sqlite3_stmt *)s->h);
    s->h = nullptr;
}

int sqlc_lite_bind(sqlite3_stmt *h, const sqlc_param *in, int nin) {
    // SQLite numbers parameters from 1. SQLITE_STATIC means texts and blobs are not copied: the
    // caller's buffers must stay valid and unchanged while the statement can still run, for a
    // cursor until it is closed.
    for (int i = 0; i < nin; i++) {
        const sqlc_param &p = in[i];
        int rc;
        if (p.null)
            rc = lite.sqlite3_bind_null(h, i + 1);
        else if (p.type == SQLC_INT || p.type == SQLC_INT8)
            rc = lite.sqlite3_bind_int64(h, i + 1, p.i);
        else if (p.type == SQLC_FLOAT)
            rc = lite.sqlite3_bind_double(h, i + 1, p.f);
        else if (p.type == SQLC_STR)
            rc = lite.sqlite3_bind_text64(h, i + 1, p.p ? (const char *)p.p : "", p.len, SQLITE_STATIC,
                                          SQLITE_UTF8);
        else
            rc = lite.sqlite3_bind_blob64(h, i + 1, p.p ? p.p : "", p.len, SQLITE_STATIC);
        if (rc != SQLITE_OK) return sqlc_lite_err(rc);
    }
    return 0;
}

int sqlc_lite_execute(sqlc_stmt *s, const sqlc_param *in, int nin) {
    sqlite3_stmt *h = (sqlite3_stmt *)s->h;
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    lite.sqlite3_reset(h);
    int rc = sqlc_lite_bind(h, in, nin);
    if (rc < 0) return rc;
    int st;
    raw_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sqlc_raw_timeout_ms());
    sqlc_lite_guard guard(s);
    // Rows are discarded; the statement is stepped only to run it to its end.
    while ((st = lite.sqlite3_step(h)) == SQLITE_ROW) {
    }
    if (st != SQLITE_DONE) {
        // The error is recorded before the reset touches the statement again.
        rc = sqlc_lite_err(st);
        lite.sqlite3_reset(h);
        return rc;
    }
    long rows = lite.sqlite3_changes(db);
    lite.sqlite3_reset(h);
    lite.sqlite3_clear_bindings(h);
    sqlc_ca_clear();
    sqlc_ca.sqlerrd[2] = rows;
    // The row id is taken only when a row went in; otherwise SQLite would report that of some
    // earlier insert.
    if (s->is_insert && rows > 0) sqlc_ca.sqlerrd[1] = (long)lite.sqlite3_last_insert_rowid(db);
    return 0;
}

// Binds but does not step: the query starts with the first fetch, so errors of the run show up
// there.
int sqlc_lite_open(sqlc_stmt *s, sqlc_cursor *c, const sqlc_param *in, int nin) {
    sqlite3_stmt *h = (sqlite3_stmt *)s->h;
    c->owns = 0;
    raw_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sqlc_raw_timeout_ms());
    sqlc_lite_guard guard(s);
    // A compiled statement can be in one run at a time. The first cursor borrows s->h and marks it
    // in use; a second one opened meanwhile compiles the same text and sets owns, which tells
    // sqlc_lite_close to finalize instead of reset.
    if (s->in_use) {  // another open cursor runs the statement: this one gets its own
        int rc = lite.sqlite3_prepare_v2(db, s->text.c_str(), (int)s->text.size() + 1, &h, nullptr);
        if (rc != SQLITE_OK) return sqlc_lite_err(rc);
        c->owns = 1;
    } else {
        lite.sqlite3_reset(h);
        s->in_use = 1;
    }
    c->h = h;
    c->sp = s;
    c->next = 0;
    int rc = sqlc_lite_bind(h, in, nin);
    if (rc < 0) {
        // Closing gives the borrowed statement back, or frees the cursor's own; the bind error is
        // kept across it. The call goes through the table because sqlc_lite_close is defined
        // further down.
        sqlc_area keep = sqlc_ca;
        c->open = 1;
        sqlc_sqlite_ops.close(c);
        sqlc_ca = keep;
    }
    return rc;
}

int sqlc_lite_fetch(sqlc_cursor *c, const sqlc_out *out, int nout) {
    sqlite3_stmt *h = (sqlite3_stmt *)c->h;
    // The end is remembered in next, since stepping a finished statement again would restart the
    // query from its first row.
    if (c->next == 100) return sqlc_ca_set(100, 0, "", "");
    int st;
    {
        // The guard covers just the step. The deadline is not renewed here, so for a raw cursor it
        // spans the fetches together rather than each one.
        sqlc_lite_guard guard(c->sp);
        st = lite.sqlite3_step(h);
    }
    if (st == SQLITE_DONE) {
        c->next = 100;
        return 100;
    }
    if (st != SQLITE_ROW) return sqlc_lite_err(st);
    int ncol = lite.sqlite3_column_count(h);
    // Asking for fewer outputs than columns is allowed; the surplus columns are ignored.
    if (nout > ncol) return sqlc_ca_set(SQLC_E_BADARG, 0, c->name.c_str(), "more outputs than columns");
    for (int i = 0; i < nout; i++) {
        const sqlc_out *o = &out[i];
        int rc = 0;
        // SQLite types each value, not the column, so the same column can take a different branch
        // from row to row. The type is read first because it is no longer defined after a
        // conversion.
        switch (lite.sqlite3_column_type(h, i)) {
            case SQLITE_NULL:
                rc = sqlc_store_null(o);
                break;
            case SQLITE_INTEGER:
                rc = sqlc_store_int(o, lite.sqlite3_column_int64(h, i));
                break;
            case SQLITE_FLOAT:
                rc = sqlc_store_float(o, lite.sqlite3_column_double(h, i));
                break;
            case SQLITE_BLOB: {
                const void *b = lite.sqlite3_column_blob(h, i);
                rc = sqlc_store_text(o, b ? (const char *)b : "", (size_t)lite.sqlite3_column_bytes(h, i));
                break;
            }
            default: {
                const unsigned char *t = lite.sqlite3_column_text(h, i);
                rc = sqlc_store_text(o, t ? (const char *)t : "", (size_t)lite.sqlite3_column_bytes(h, i));
            }
        }
        // Stops at the first output that fails; those before it have already been stored.
        if (rc < 0) return rc;
    }
    return 0;
}

void sqlc_lite_close(sqlc_cursor *c) {
    sqlite3_stmt *h = (sqlite3_stmt *)c->h;
    // The handle is cleared at the end, so closing a second time does nothing.
    if (!h) return;
    if (c->owns) {
        lite.sqlite3_finalize(h);
    } else {
        // The reset ends the run and with it the read lock it may hold; clearing the bindings
        // drops the pointers into the caller's buffers before the statement is lent out again.
        lite.sqlite3_reset(h);
        lite.sqlite3_clear_bindings(h);
        if (c->sp) c->sp->in_use = 0;
    }
    c->sp = nullptr;
    c->h = nullptr;
}

int sqlc_lite_begin(void) {
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here, not in
    // the middle of the transaction, where a reader turning writer can be refused without any
    // wait.
    return sqlc_lite_simple("BEGIN IMMEDIATE");
}

int sqlc_lite_rollback(void) {
    if (lite.sqlite3_get_autocommit(db)) return 0;  // SQLite already rolled it back
    return sqlc_lite_simple("ROLLBACK");
}

int sqlc_lite_commit(void) {
    // Autocommit being on means no transaction is open, as after an error on which SQLite rolls
    // back by itself. Unlike in sqlc_lite_rollback this has to be an error, since the work to be
    // committed is gone.
    if (lite.sqlite3_get_autocommit(db))
        return sqlc_ca_set(SQLC_E_GENERIC, 0, "the transaction was rolled back by the data base",
                           "the transaction was rolled back by the data base");
    int rc = sqlc_lite_simple("COMMIT");
    // A COMMIT that fails, for instance on a lock, can leave the transaction open. It is rolled
    // back so that the next begin does not fail, and the caller still sees the commit's own error.
    if (rc < 0) {
        sqlc_area keep = sqlc_ca;
        sqlc_lite_rollback();
        sqlc_ca = keep;
    }
    return rc;
}

// SQLite transactions are serializable: every level runs as the nearest it has.
int sqlc_lite_set_isolation(int) {
    return 0;
}

int sqlc_lite_set_lock_wait(int ms) {
    // A negative value brings back the wait given at connect; 0 turns waiting off, so a lock is
    // reported at once.
    lite.sqlite3_busy_timeout(db, ms < 0 ? lock_wait_ms : ms);
    return 0;
}

int sqlc_lite_in_tx(void) {
    // SQLite switches autocommit off for as long as a transaction is open.
    return !lite.sqlite3_get_autocommit(db);
}

}  // namespace

// Filled by position: the order must be that of the members of sqlc_ops, with commit before
// rollback. The functions are local to this file, so other code reaches them through this table.
const sqlc_ops sqlc_sqlite_ops = {
    sqlc_lite_connect,       sqlc_lite_disconnect, sqlc_lite_prepare,  sqlc_lite_unprepare,
    sqlc_lite_execute,       sqlc_lite_open,       sqlc_lite_fetch,    sqlc_lite_close,
    sqlc_lite_begin,         sqlc_lite_commit,     sqlc_lite_rollback, sqlc_lite_set_isolation,
    sqlc_lite_set_lock_wait, sqlc_lite_in_tx,
};
