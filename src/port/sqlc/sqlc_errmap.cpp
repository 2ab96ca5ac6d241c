// The one error-mapping table: each backend's code onto the Informix SQL and
// ISAM codes that the data-base layer tests. The README shows the same table
// with the rule of the error table that then applies.
#include <sqlite3.h>

#include <cstring>

#include "sqlc_int.h"

namespace {

struct sqlc_maprow {
    int sqlite;            // extended or primary result code, 0: none
    const char *sqlstate;  // SQLSTATE or its class ("08"), nullptr: none
    long sqlcode;
    long isam;
};

const sqlc_maprow sqlc_map[] = {
    {SQLITE_CONSTRAINT_UNIQUE, "23505", SQLC_E_DUPKEY, SQLC_ISAM_DUP},
    {SQLITE_CONSTRAINT_PRIMARYKEY, nullptr, SQLC_E_DUPKEY, SQLC_ISAM_DUP},
    {SQLITE_BUSY, "55P03", SQLC_E_LOCKED, SQLC_ISAM_LOCKED},
    {SQLITE_LOCKED, nullptr, SQLC_E_LOCKED, SQLC_ISAM_LOCKED},
    {SQLITE_BUSY_SNAPSHOT, "40P01", SQLC_E_LOCKED, SQLC_ISAM_DEADLOCK},
    {0, "40001", SQLC_E_LOCKED, SQLC_ISAM_DEADLOCK},
    {SQLITE_FULL, "53100", SQLC_E_DISKFULL, SQLC_ISAM_NOSPACE},
    {0, "53300", SQLC_E_CONNECT, SQLC_ISAM_TOOMANY},
    {0, "53000", SQLC_E_CONNECT, SQLC_ISAM_TOOMANY},  // insufficient resources at connect
    {SQLITE_CONSTRAINT_CHECK, "22001", SQLC_E_TOOLONG, 0},
    {SQLITE_TOOBIG, nullptr, SQLC_E_TOOLONG, 0},
    {SQLITE_CONSTRAINT_NOTNULL, "23502", SQLC_E_NULLCOL, 0},
    {SQLITE_AUTH, "42501", SQLC_E_NOPERM, 0},  // refused by the authoriser / no privilege
    {0, "25006", SQLC_E_NOPERM, 0},            // a write in a read-only transaction
    {SQLITE_INTERRUPT, "57014", SQLC_E_TIMEOUT, 0},
    {0, "42601", -201, 0},
    {0, "42P01", -206, 0},
    {0, "42703", -217, 0},
    {0, "08", SQLC_E_LOST, 0},
    {0, "57P01", SQLC_E_LOST, 0},
    {0, "57P02", SQLC_E_LOST, 0},
    {0, "57P03", SQLC_E_CONNECT, 0},
    {SQLITE_CANTOPEN, "28", SQLC_E_CONNECT, 0},
    {SQLITE_NOTADB, "3D000", SQLC_E_CONNECT, 0},
};

}  // namespace

sqlc_errmap sqlc_map_sqlite(int code) {
    for (int pass = 0; pass < 2; pass++)
        for (const auto &r : sqlc_map)
            if (r.sqlite && r.sqlite == (pass == 0 ? code : (code & 0xff))) return {r.sqlcode, r.isam};
    return {SQLC_E_GENERIC, 0};
}

sqlc_errmap sqlc_map_pg(const char *sqlstate, int connecting) {
    if (!sqlstate) sqlstate = "";
    sqlc_errmap m{SQLC_E_GENERIC, 0};
    bool found = false;
    for (const auto &r : sqlc_map)
        if (r.sqlstate && strcmp(r.sqlstate, sqlstate) == 0) m = {r.sqlcode, r.isam}, found = true;
    for (const auto &r : sqlc_map)
        if (!found && r.sqlstate && strlen(r.sqlstate) == 2 && strncmp(r.sqlstate, sqlstate, 2) == 0)
            m = {r.sqlcode, r.isam}, found = true;
    // Whatever stops a connection from being made is a connect failure.
    if (connecting && m.sqlcode != SQLC_E_CONNECT) m = {SQLC_E_CONNECT, 0};
    return m;
}
