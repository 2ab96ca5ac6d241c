// Message ids raised by the data-base session, transactions and error report.
#pragma once

enum {
    DBM_BUSY = 14505,
    DBM_DUPKEY = 14506,
    DBM_ILLEGAL_CHAR = 14507,
    DBM_CLOSE_COMMITTING = 14508,
    DBM_CLOSE_ACTIVE = 14509,
    DBM_LOST = 14510,
    DBM_NAME_TOO_LONG = 14511,
    DBM_NAME_EMPTY = 14512,
    DBM_DISK_FULL = 14514,
    DBM_LOCKED = 14515,
    DBM_NOT_ONLINE = 14516,
    DBM_SQL_ERROR = 14517,
    DBM_TOO_MANY_USERS = 14519,
    DBM_NO_DBMODE = 14520,
    DBM_AUTH = 14521,
    DBM_LONG_TX = 14525,
    DBM_NO_DBNAME = 14502,
    DBM_OPEN_DBNAME = 14503,
    DBM_READ_DBNAME = 14504,
};

// New refusals of this layer (ids of the data-base block).
enum {
    DBM_PATH_TOO_LONG = 14528,  // data-base path over its limit
    DBM_PERM_FIX = 14529,       // ownership of the data-base directory cannot be repaired
    DBM_ALREADY_OPEN = 14530,   // a second open without a close
    DBM_TX_LEVEL = 14531,       // commit or cancel of a level that is not open
    DBM_NEED_TX = 14532,        // a writer outside a transaction
};
enum {
    DBM_FETCH_TOO_LONG = 14533,  // a fetched string over its limit
};
