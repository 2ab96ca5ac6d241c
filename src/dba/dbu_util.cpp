// The utility connection of the installation and maintenance tools: open and
// close, nested transactions, statements, one-number queries, control rows,
// table locks, statistics and plain messages.
#include "dbu.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbschema.h"
#include "infdbut.h"
#include "plat/Crypt.h"
#include "plat/message.h"
#include "sqlc.h"
#include "testhooks.h"

namespace {

// State of the one utility connection, shared by the functions below, which take no handle.
// dbu_open fills in open and name. dbu_start, dbu_commit and dbu_cancel move tx_level, cancel and
// committing. dbu_close clears those three and then open. The two setters record a mode after the
// backend has accepted it. The initial values describe a closed connection outside a transaction.
struct dbu_state {
    int open = 0;
    // The full name given to dbu_open, path and server part included; the statistics messages
    // print it.
    std::string name;
    // Depth of nested dbu_start calls. Only the step from 0 to 1 sends a begin, and only the step
    // back to 0 sends a commit or rollback.
    int tx_level = 0;
    // Set when an inner level is cancelled while outer ones are still open. Until the outermost
    // level is cancelled too, dbu_start and dbu_commit return 0.
    int cancel = 0;
    // 1 from just before the commit statement until it succeeds. A failed commit leaves it at 1,
    // which is how dbu_close learns that a rollback is due.
    int committing = 0;
    int lock_mode = 0;
    // Index into the texts of dbu_set_iso_level; the initial 1 stands for committed read.
    int iso_level = 1;
    int verbose = 0;
    int debug = -1;  // -1: ZEM_DEBUG not read yet
};
dbu_state S;

// These four buffers are 256 bytes because read_control passes 256 as the size for whichever one
// it is given; change both together.
char dbversion[256];
char dbversion_d[256];
char dbpath_text[256];
char schema_version[256];

// The tables that dbu_lock holds in share mode, in this order.
const char *const lock_tables[] = {"attrib", "bind", "bsite", "compver", "control", "relate"};

// These texts are printed as they stand but not executed: analyze_text turns each into an ANALYZE.
// For that, a table name must follow "for table " directly and end at a blank, "(" or ";". A text
// without "for table ", like the first, analyzes everything.
const char *const statistics_full[] = {
    "UPDATE STATISTICS;",
    "UPDATE STATISTICS MEDIUM for table attrib distributions only;",
    "UPDATE STATISTICS HIGH for table attrib( id ) ;",
    "UPDATE STATISTICS HIGH for table attrib( name ) ;",
    "UPDATE STATISTICS HIGH for table attrib( intval ) ;",
    "UPDATE STATISTICS HIGH for table attrib( is_attr_of ) ;",
    "UPDATE STATISTICS HIGH for table attrib( has_attype ) ;",
    "UPDATE STATISTICS LOW for table attrib( is_attr_of, name, strval ) ;",
    "UPDATE STATISTICS MEDIUM for table bind distributions only;",
    "UPDATE STATISTICS HIGH for table bind( has_asm ) ;",
    "UPDATE STATISTICS HIGH for table bind( has_bound_bs ) ;",
    "UPDATE STATISTICS HIGH for table bind( has_child ) ;",
    "UPDATE STATISTICS LOW for table bind( has_asm, has_bound_bs, has_child, has_parent ) ;",
    "UPDATE STATISTICS MEDIUM for table bsite distributions only;",
    "UPDATE STATISTICS HIGH for table bsite( id ) ;",
    "UPDATE STATISTICS HIGH for table bsite( is_bsite_of ) ;",
    "UPDATE STATISTICS HIGH for table bsite( has_bstype ) ;",
    "UPDATE STATISTICS HIGH for table bsite( has_next_bs ) ;",
    "UPDATE STATISTICS MEDIUM for table compver distributions only;",
    "UPDATE STATISTICS HIGH for table compver( id ) ;",
    "UPDATE STATISTICS HIGH for table compver( status ) ;",
    "UPDATE STATISTICS HIGH for table compver( owner ) ;",
    "UPDATE STATISTICS HIGH for table compver( name ) ;",
    "UPDATE STATISTICS HIGH for table compver( cvtype ) ;",
    "UPDATE STATISTICS HIGH for table compver( has_model ) ;",
    "UPDATE STATISTICS HIGH for table compver( has_super_type ) ;",
    "UPDATE STATISTICS HIGH for table compver( release ) ;",
    "UPDATE STATISTICS LOW for table compver( is_asm, subsystem, cvtype, name, version, is_product, "
    "has_cvtype "
    ") ;",
    "UPDATE STATISTICS MEDIUM for table control distributions only;",
    "UPDATE STATISTICS HIGH for table control( id ) ;",
    "UPDATE STATISTICS MEDIUM for table relate distributions only;",
    "UPDATE STATISTICS HIGH for table relate( from_cv ) ;",
    "UPDATE STATISTICS HIGH for table relate( to_cv ) ;",
    "UPDATE STATISTICS LOW for table relate( name, from_cv, to_cv, create_time ) ;",
    "UPDATE STATISTICS MEDIUM for table release distributions only;",
    "UPDATE STATISTICS HIGH for table release( id ) ;",
    "UPDATE STATISTICS HIGH for table release( name ) ;",
};

// The statistics statement as the backends run it: ANALYZE of the named
// table (with its columns on PostgreSQL), or of everything.
std::string analyze_text(const char *stmt) {
    // "UPDATE STATISTICS HIGH for table attrib( id ) ;" becomes "analyze attrib ( id )" on
    // PostgreSQL and "analyze attrib" on the other backend.
    const char *t = strstr(stmt, "for table ");
    if (!t) return "analyze";
    t += strlen("for table ");
    // Stops at whichever delimiter comes first, so "bind distributions only;" yields "bind" and
    // "bind( has_asm ) ;" yields the same.
    size_t n = strcspn(t, "( ;");
    std::string table(t, n), cols;
    const char *open = strchr(t, '(');
    // SQLite's ANALYZE accepts no column list, so the columns are added for PostgreSQL alone.
    if (open && sqlc_backend() == SQLC_POSTGRES) {
        const char *close = strchr(open, ')');
        if (close) cols = " (" + std::string(open + 1, (size_t)(close - open - 1)) + ")";
    }
    return "analyze " + table + cols;
}

// The explanation of the current error for dbu_sqlerr.
std::string explanation(void) {
    // The ISAM code is looked at first because these four cases have advice of their own; any
    // other code falls through to the general text for sqlcode.
    switch (sqlc_ca.sqlerrd[1]) {
        case -143:
            return "Database is busy. Please retry your operation.";
        case -131:
            return "Dbspace is full. Please expand the dbspace on the database server, then retry your "
                   "operation.";
        case -129:
            return "Number of users exceed the maximum users allowed for the database server. Please retry "
                   "your "
                   "operation later.";
        case -100:
            return "Cannot insert new record - Duplicate value for key. Use a different CV part name or "
                   "attribute "
                   "name that does not already exist.";
    }
    char text[512];
    sqlc_msgtext(sqlc_ca.sqlcode, text, sizeof text);
    std::string s = text;
    // The message text may carry a "%s" for the object concerned. It is filled by plain
    // replacement, first occurrence only, so the text never serves as a format string.
    size_t p = s.find("%s");
    if (p != std::string::npos) s.replace(p, 2, sqlc_ca.sqlerrm);
    return s;
}

// Shared by begin, commit and rollback: op is the sqlc call, and a failure is printed under the
// name of the dbu function that asked for it.
int tx_statement(int (*op)(void), const char *function) {
    if (op() < 0) {
        dbu_sqlerr(function);
        return 0;
    }
    return 1;
}

// A level that a caller passes is checked, not trusted: a wrong one is
// printed and refused.
bool level_ok(bool ok, int level, const char *function) {
    if (!ok)
        message_print(MSG_ERROR, "Transaction level %d does not match the open level %d in function %s\n",
                      level, S.tx_level, function);
    return ok;
}

// Runs one statement; a failure is printed under the function's name.
int run_printed(const char *text, const char *function) {
    // A null text takes the same path as a refused statement: an error message and 0.
    if (!text || sqlc_exec_immediate(text) < 0) {
        dbu_sqlerr(function);
        return 0;
    }
    return 1;
}

// Reads control row id into buf; messages as the row's getter gives them.
const char *read_control(int id, char *buf, bool keep) {
    // With keep, a text already in buf is returned without a query; an empty buf is read again, so
    // a failed or empty read is not remembered. Clearing buf first keeps the text of an earlier
    // read from being returned when this one fails.
    if (!keep || !buf[0]) {
        buf[0] = '\0';
        dbu_get_control(id, buf, 256);
    }
    return buf;
}

}  // namespace

// Builds an SQL string literal by doubling each single quote, so that it cannot end the literal
// early: it's becomes 'it''s'. Null gives the empty literal ''.
std::string dbu_quote(const char *text) {
    std::string s = "'";
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == '\'') s += '\'';
        s += *p;
    }
    return s + "'";
}

int dbu_is_identifier(const char *text) {
    return Infdbut_valid_name(text);
}

// Returns 1 when connected, else 0. S is written only after sqlc_database has succeeded, so a
// failed open leaves the recorded state as it was. With quiet set, this function prints none of
// its own messages; a null name fails silently in either case.
int dbu_open(const char *name, int mode, int quiet) {
    if (!name) return 0;
    // This step gets the full name, since the server part is cut off before sqlc_database is
    // called further down.
    if (!infdbut_init_db_server(name)) {
        if (!quiet)
            message_print(MSG_ERROR,
                          "Could not create connection initilization structures for database %s.\n", name);
        return 0;
    }
    if (mode != 0) {
        // An exclusive open has no counterpart on the backends.
        if (!quiet && mode == 1)
            message_print(MSG_ERROR, "Exclusive open is not supported in function %s\n", "dbu_open");
        else if (!quiet)
            message_print(MSG_ERROR, "unknown mode %d in function %s\n", mode, "dbu_open");
        return 0;
    }
    // Reduces the name to the bare data base: "/repos/parts@srv" loses its path and becomes
    // "parts@srv", then "parts". Without a "/" the cut starts at 0, and without an "@" find gives
    // npos, so substr keeps the rest whole.
    std::string base = name;
    base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
    base = base.substr(0, base.find('@'));
    if (sqlc_database(base.c_str()) < 0) {
        if (!quiet) dbu_sqlerr("dbu_open");
        return 0;
    }
    S.open = 1;
    S.name = name;
    return 1;
}

int dbu_open_msg(const char *name, int mode) {
    return dbu_open(name, mode, 0);
}

// Ends whatever transaction is pending, then disconnects. If the disconnect fails, open stays 1,
// so the close can be called again, but the transaction levels are already cleared.
int dbu_close(void) {
    if (!S.open) {
        message_print(MSG_ERROR, "Database is not opened yet.\n");
        return 0;
    }
    // Only a failed commit leaves this flag set. dbu_commit has already lowered tx_level to 0 by
    // then, so the level test below would not notice the unfinished work.
    if (S.committing) {
        message_print(MSG_WARNING, "Closing database while committing work.\n");
        sqlc_rollback();
    }
    // One rollback is enough for any depth, because only the outermost dbu_start sent a begin.
    if (S.tx_level > 0) {
        message_print(MSG_WARNING, "Closing database while in a transaction.\n");
        sqlc_rollback();
    }
    S.tx_level = S.cancel = S.committing = 0;
    if (sqlc_close_database() < 0) {
        dbu_sqlerr("dbu_close");
        return 0;
    }
    S.open = 0;
    return 1;
}

int dbu_is_open(void) {
    return S.open;
}

// Modes 0 and 1 both wait for a lock and 2 does not. The mode is stored only after the statement
// succeeded, so dbu_get_lock_mode never reports a refused one.
int dbu_set_lock_mode(int mode) {
    const char *text = mode == 0 || mode == 1 ? "set lock mode to wait" : "set lock mode to not wait";
    if (mode < 0 || mode > 2) {
        message_print(MSG_ERROR, "ERROR: unknown lock mode: %d in function %s\n", mode, "dbu_set_lock_mode");
        return 0;
    }
    if (!run_printed(text, "dbu_set_lock_mode")) return 0;
    S.lock_mode = mode;
    return 1;
}

int dbu_get_lock_mode(void) {
    return S.lock_mode;
}

int dbu_set_iso_level(int level) {
    static const char *const texts[] = {"set isolation to dirty read", "set isolation to committed read",
                                        "set isolation to cursor stability",
                                        "set isolation to repeatable read"};
    // The level is used as an index into texts, 0 for dirty read up to 3 for repeatable read, so
    // the range must be checked before the array is touched.
    if (level < 0 || level > 3) {
        message_print(MSG_ERROR, "ERROR: unknown isolation level: %d in function %s\n", level,
                      "dbu_set_iso_level");
        return 0;
    }
    if (!run_printed(texts[level], "dbu_set_iso_level")) return 0;
    S.iso_level = level;
    return 1;
}

int dbu_get_iso_level(void) {
    return S.iso_level;
}

// Returns the new level, which the caller must hand back to dbu_commit or dbu_cancel; 0 means
// failure. The first call sends the begin and returns 1, a nested one just counts up and returns
// 2.
int dbu_start(void) {
    // After an inner cancel the whole transaction is bound to be rolled back, so no new level may
    // be opened in it.
    if (S.cancel) return 0;
    if (S.tx_level == 0) {
        message_print(MSG_DEBUG, "Starting transaction (begin work;).\n");
        if (!tx_statement(sqlc_begin, "dbu_start")) return 0;
    }
    return ++S.tx_level;
}

// Accepts only the innermost open level. With two levels open, dbu_commit(2) just lowers the count
// to 1, and dbu_commit(1) then sends the real commit.
int dbu_commit(int level) {
    if (!level_ok(!(level <= 0 || level != S.tx_level), level, "dbu_commit")) return 0;
    // Work with a cancelled inner level must not be committed. The level is left as it is, and the
    // way out is dbu_cancel on the outermost one.
    if (S.cancel) return 0;
    if (--S.tx_level == 0) {
        S.committing = 1;
        message_print(MSG_DEBUG, "Committing transaction. (commit work;)\n");
        // On failure tx_level is 0 and committing stays 1, so dbu_close will roll back.
        if (!tx_statement(sqlc_commit, "dbu_commit")) return 0;
        S.committing = 0;
    }
    return 1;
}

// Unlike dbu_commit, this accepts any open level and drops the ones inside it. With three levels
// open, dbu_cancel(1) rolls back at once. dbu_cancel(2) leaves level 1 open with the cancel flag
// set and sends nothing until dbu_cancel(1) follows.
int dbu_cancel(int level) {
    if (!level_ok(!(level <= 0 || level > S.tx_level), level, "dbu_cancel")) return 0;
    S.tx_level = level - 1;
    S.cancel = 1;
    if (S.tx_level == 0) {
        // Cleared before the rollback is tried, so dbu_start is accepted again whatever the
        // statement returns.
        S.cancel = 0;
        message_print(MSG_DEBUG, "Canceling transaction. (rollback work;)\n");
        if (!tx_statement(sqlc_rollback, "dbu_cancel")) return 0;
    }
    return 1;
}

int dbu_intransac(void) {
    return S.tx_level > 0;
}

// Reads the codes from the shared sqlc_ca, so it must be called right after the failing call,
// before another statement replaces them. The label INFORMIX goes with sqlcode and ISAM with
// sqlerrd[1], whichever backend is in use.
void dbu_sqlerr(const char *function) {
    message_print(MSG_ERROR, "%s\nFunction: %s\nINFORMIX: %ld, ISAM: %ld\n\n", explanation().c_str(),
                  function ? function : "", sqlc_ca.sqlcode, sqlc_ca.sqlerrd[1]);
}

int dbu_exec(const char *text) {
    return run_printed(text, "dbu_exec");
}

// The silent counterpart of dbu_exec, for callers that judge the error themselves. The codes are
// written only on failure, and either pointer may be null.
int dbu_exec_codes(const char *text, long *sqlcode, long *isamcode) {
    if (text && sqlc_exec_immediate(text) >= 0) return 1;
    if (sqlcode) *sqlcode = sqlc_ca.sqlcode;
    if (isamcode) *isamcode = sqlc_ca.sqlerrd[1];
    return 0;
}

// Returns the single number of the query, or -1 for a failure, a missing row or a NULL. A query
// whose result could really be -1 therefore cannot be told from a failure.
long dbu_fetch_long_val(const char *query) {
    int64_t v = 0;
    int ind = 0;
    sqlc_out out[] = {sqlc_oint8(&v, &ind)};
    // Prepare, declare and open depend on each other in this order, and the chain stops at the
    // first that fails. The error is printed before the free, while sqlc_ca still describes it.
    if (!query || sqlc_prepare("long_val_query", query) < 0 ||
        sqlc_declare("long_val_cursor", "long_val_query") < 0 ||
        sqlc_open("long_val_cursor", nullptr, 0) < 0) {
        dbu_sqlerr("dbu_fetch_long_val");
        sqlc_free("long_val_query");
        return -1;
    }
    long r = sqlc_fetch("long_val_cursor", out, 1);
    if (r < 0) dbu_sqlerr("dbu_fetch_long_val");
    sqlc_close("long_val_cursor");
    sqlc_free("long_val_query");
    // No row (not defined for the queries used here) reads as a failure.
    if (r != 0 || ind < 0) return -1;
    return (long)v;
}

// Returns 1 for a missing row or a NULL text as well, with an empty buffer, so a caller must test
// the text to know whether anything was found. 0 means bad arguments, an SQL error or a buffer
// that is too small.
int dbu_get_control(int id, char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    // The statement is prepared on first use and found again by its name on later calls.
    if (!sqlc_prepared("dbu_control_get") &&
        sqlc_prepare("dbu_control_get", "select info from control where id = ?") < 0) {
        dbu_sqlerr("dbu_get_control");
        return 0;
    }
    sqlc_param in[] = {sqlc_pint(id)};
    int ind = 0;
    sqlc_out out[] = {sqlc_ostr(buffer, (size_t)size, &ind)};
    long r = sqlc_select1("dbu_control_get", in, 1, out, 1);
    if (r < 0) {
        dbu_sqlerr("dbu_get_control");
        return 0;
    }
    // 100 is the result for no row, and a negative indicator marks a NULL column.
    if (r == 100 || ind < 0) {
        buffer[0] = '\0';
        return 1;
    }
    // A positive indicator reports a text longer than the buffer. The buffer is emptied so that a
    // cut value cannot be taken for the real one.
    if (ind > 0) {
        buffer[0] = '\0';
        message_print(MSG_ERROR, "Insufficient buffer size for dbu_get_control function.\n");
        return 0;
    }
    return 1;
}

// Looks for the row first and then inserts or updates, so callers need not know whether the id
// exists. A new row gets nextid 0; an update changes info alone.
int dbu_set_control(int id, const char *text) {
    int32_t probe = 0;
    sqlc_param key[] = {sqlc_pint(id)};
    sqlc_out out[] = {sqlc_oint(&probe)};
    if (!sqlc_prepared("dbu_control_row") &&
        sqlc_prepare("dbu_control_row", "select id from control where id = ?") < 0) {
        dbu_sqlerr("dbu_set_control");
        return 0;
    }
    long r = sqlc_select1("dbu_control_row", key, 1, out, 1);
    if (r < 0) {
        dbu_sqlerr("dbu_set_control");
        return 0;
    }
    // Over-long texts are refused by the column's width, never cut.
    if (r == 100) {
        sqlc_param ins[] = {sqlc_pint(id), sqlc_pstr(text)};
        if (sqlc_exec_immediate("insert into control ( id , nextid , info ) values ( ? , 0 , ? )", ins, 2) <
            0) {
            dbu_sqlerr("dbu_set_control");
            return 0;
        }
        return 1;
    }
    // The values follow the order of the question marks, so the text comes first here, while the
    // insert above starts with the id.
    sqlc_param upd[] = {sqlc_pstr(text), sqlc_pint(id)};
    if (sqlc_exec_immediate("update control set info = ? where id = ?", upd, 2) < 0) {
        dbu_sqlerr("dbu_set_control");
        return 0;
    }
    return 1;
}

// Once a text has been read it stays in the buffer and later calls send no query.
// dbu_get_dbversion_d reads the same row afresh on each call, into a buffer of its own.
const char *dbu_get_dbversion(void) {
    read_control(1, dbversion, true);
    if (!dbversion[0]) message_print(MSG_ERROR, "Version not found in database.\n");
    return dbversion;
}

const char *dbu_get_dbversion_d(void) {
    read_control(1, dbversion_d, false);
    if (!dbversion_d[0]) message_print(MSG_ERROR, "Version not found in database.\n");
    return dbversion_d;
}

// Each setter and its getter must use the same row id: 1 here, 2 for the path and 3 for the schema
// version.
int dbu_set_dbversion(const char *text) {
    return dbu_set_control(1, text);
}
// The pointer leads to a static buffer that the next call overwrites. An absent row gives "" with
// no message, unlike the two version getters.
const char *dbu_get_dbpath(void) {
    return read_control(2, dbpath_text, false);
}
int dbu_set_dbpath(const char *text) {
    return dbu_set_control(2, text);
}
const char *dbu_get_schema_version(void) {
    return read_control(3, schema_version, false);
}
int dbu_set_schema_version(const char *text) {
    return dbu_set_control(3, text);
}

// Tells whether the open data base has all five tables named below. A failed query gives -1, which
// is not 5 and so also answers 0.
int dbu_is_cm(void) {
    if (!S.open) {
        message_print(MSG_ERROR, "Database is not opened yet.\n");
        return 0;
    }
    // The 5 compared at the end is the length of this list; change both together. On PostgreSQL
    // the current_schema() condition keeps tables of the same name in other schemas from being
    // counted.
    const char *names = "('attrib', 'bind', 'bsite', 'compver', 'relate')";
    std::string q =
        sqlc_backend() == SQLC_POSTGRES
            ? std::string(
                  "select count(*) from pg_tables where schemaname = current_schema() and "
                  "tablename in ") +
                  names
            : std::string("select count(*) from sqlite_master where type = 'table' and name in ") + names;
    return dbu_fetch_long_val(q.c_str()) == 5;
}

// Opens the data base and returns the transaction level that holds the locks, to be given to
// dbu_unlock later, or -1. A failure after the open leaves the connection open; closing it is up
// to the caller.
int dbu_lock(const char *name) {
    message_print(MSG_INFO, "opening database %s...\n", name ? name : "");
    if (!dbu_open_msg(name, 0)) {
        message_print(MSG_ERROR, "Failed to select database %s, aborting\n", name ? name : "");
        return -1;
    }
    // Mode 0 makes the lock statements wait for other sessions to finish.
    if (!dbu_set_lock_mode(0)) {
        message_print(MSG_ERROR, "Failed to set lock mode to wait.\n");
        return -1;
    }
    // A data base without a version text in control row 1 is refused before any lock is taken.
    const char *v = dbu_get_dbversion();
    if (!v || !*v) {
        message_print(MSG_ERROR, "Failed to identify a version number for database %s\n", name);
        return -1;
    }
    // PostgreSQL holds table locks until the transaction ends, so the transaction must be started
    // first and kept open as long as the lock is wanted.
    int level = dbu_start();
    if (level == 0) {
        dbu_sqlerr("begin work");
        return -1;
    }
    message_print(MSG_DEBUG, "locking tables...\n");
    for (const char *t : lock_tables) {
        // SQLite's outermost transaction already keeps every other writer out
        // and lets readers on; PostgreSQL takes the share lock of each table.
        if (sqlc_backend() == SQLC_POSTGRES) {
            std::string s = std::string(" lock table ") + t + " in share mode";
            if (sqlc_exec_immediate(s.c_str()) < 0) {
                dbu_sqlerr((std::string("lock ") + t).c_str());
                // The rollback gives back the share locks taken by earlier rounds of the loop.
                dbu_unlock(level);
                return -1;
            }
        }
        message_print(MSG_DEBUG, "locked %s\n", t);
    }
    message_print(MSG_INFO, "locked database %s\n", name);
    return level;
}

// Unlocking is a cancel, so whatever was written in the locked transaction is undone. If level is
// a nested one, the locks stay until the outermost level is cancelled.
int dbu_unlock(int level) {
    message_print(MSG_DEBUG, "unlocking tables...\n");
    if (!dbu_cancel(level)) return 0;
    message_print(MSG_INFO, "unlocked database.\n");
    return 1;
}

// Mode 1 walks the detailed list and stops at the first failure; any other value runs one plain
// analyze over everything.
int dbu_update_statistics(int mode) {
    if (mode != 1) {
        message_print(MSG_INFO, "Updating statistics low ...\n");
        if (sqlc_exec_immediate("analyze") < 0) {
            dbu_sqlerr("dbu_update_statistics");
            message_print(MSG_ERROR, "Failed to update statistics low on INFORMIX database %s\n",
                          S.name.c_str());
            return 0;
        }
        return 1;
    }
    message_print(MSG_INFO, "Updating statistics ...\n");
    message_print(MSG_DEBUG, "UPDATE STATISTICS MEDIUM in every tables.\n");
    message_print(MSG_DEBUG, "UPDATE STATISTICS HIGH for the first column in each index of tables.\n");
    message_print(MSG_DEBUG,
                  "UPDATE STATISTICS LOW for all columns in each multi-columns index of tables.\n");
    for (const char *stmt : statistics_full) {
        message_print(MSG_DEBUG, "%s\n", stmt);
        if (sqlc_exec_immediate(analyze_text(stmt).c_str()) < 0) {
            dbu_sqlerr("dbu_update_statistics");
            message_print(MSG_ERROR, "Failed to update statistics on INFORMIX database %s\n", S.name.c_str());
            return 0;
        }
    }
    return 1;
}

int dbu_get_verbose(void) {
    return S.verbose;
}

int dbu_set_verbose(int flag) {
    S.verbose = flag;
    return S.verbose;
}

// Writes text to stderr with a prefix chosen by type. It adds no newline, so the text must bring
// its own, and percent signs in it are not interpreted.
void dbu_message(const char *text, int type) {
    // The environment is read once, on the first message. The mere presence of ZEM_DEBUG switches
    // types 0 and 6 on, even with an empty value.
    if (S.debug < 0) S.debug = getenv("ZEM_DEBUG") ? 1 : 0;
    if (!text) text = "";
    switch (type) {
        case 0:
        case 6:
            if (S.debug) fputs(text, stderr);
            break;
        case 1:
        case 5:
        case 7:
        case 11:
            fputs(text, stderr);
            break;
        case 2:
        case 8:
            fprintf(stderr, "WARNING:  %s", text);
            break;
        case 3:
        case 9:
            fprintf(stderr, "ERROR:  %s", text);
            break;
        case 4:
        case 10:
            fprintf(stderr, "FATAL ERROR:  %s", text);
            break;
        // The text is still printed after the complaint, so a wrong type does not lose the
        // message.
        default:
            fprintf(stderr, "Unknown message type = %d.\n", type);
            fputs(text, stderr);
            break;
    }
}

// Forgets the recorded state without sending a rollback or a close. Since debug returns to -1,
// ZEM_DEBUG is read again at the next message.
void dbu_test_reset(void) {
    S = dbu_state();
    dbversion[0] = dbversion_d[0] = dbpath_text[0] = schema_version[0] = '\0';
}

// On success buffer holds the encrypted password, ended by a NUL, and 1 is returned. On each
// failure buffer is left untouched.
int dbu_encrypt_password(char *buffer, int size, const char *password) {
    if (!buffer || size <= 0 || !password) return 0;
    // Encryption runs in place, so the work area has the size of the output and takes the clear
    // text first.
    std::vector<char> work((size_t)size, '\0');
    size_t len = strlen(password);
    int ok = 0;
    Crypt_t *ctx = nullptr;
    if (len >= (size_t)size) {
        message_print(MSG_ERROR, "Encrypt: Buffer to small %d -> %d!\n", size, (int)(2 * len));
    } else if (!(ctx = Crypt_Create(1))) {
        message_print(MSG_ERROR, "Failed on crypt_get_conf()\n");
    } else {
        memcpy(work.data(), password, len);
        // len goes in as the length of the clear text and comes back as that of the result.
        if (!Crypt_Encrypt(ctx, work.data(), &len, work.size())) {
            if (errno == ERANGE)
                message_print(MSG_ERROR, "Encrypt: Buffer to small %d -> %d!\n", size, (int)len);
            else
                message_print(MSG_ERROR, "Failed on crypt_encrypt()\n");
        } else if (len >= (size_t)size) {
            message_print(MSG_ERROR, "Encrypt: Buffer to small %d -> %d!\n", size, (int)len);
        } else {
            // len is at most size - 1 here, which leaves room for the NUL: a size of 16 takes up
            // to 15 bytes.
            memcpy(buffer, work.data(), len);
            buffer[len] = '\0';
            ok = 1;
        }
        Crypt_Destroy(ctx);
    }
    // The work buffer held the password in clear.
    std::fill(work.begin(), work.end(), '\0');
    return ok;
}
