// The data-base session: one repository data base per process.
#pragma once

// First step on a data-base path (<repo>/db): ownership of the data-base
// directory tree (repaired when wrong), verbose flag, case mode and file
// limit of dbmode.inf. 1 done; 0 when the ownership cannot be repaired.
int dbs_init(const char *dbpath);
// Opens the repository data base of path (a trailing "/db" is removed):
// caches, connection, lock mode, isolation, version; prints the "Opened"
// line. 1 opened, 0 failed with its messages (the session stays closed).
int dbs_open(const char *path);
// Closes the data base when one is open, rolling back an open or failed
// transaction; 1 when nothing was open or the close succeeded, 0 when the
// close failed.
int dbs_close(void);
// Opens the last opened repository again after its connection was lost
// (the callers above have cancelled their transactions): the lost session's
// state is dropped without the "Closed" line, the data base opened anew, and
// an outermost COMMIT whose answer was lost is settled: taken effect gives
// warning 14534, the server not knowing gives 14535 (rolled back says
// nothing: the commit was already reported failed). 1 open, 0 failed.
int dbs_reopen(void);
// The session's connection was lost (set by the lost-connection report while
// a data base is open; cleared by dbs_reopen and dbs_close).
void dbs_mark_lost(void);
int dbs_lost(void);
// 1 between a successful dbs_open and dbs_close.
int dbs_is_open(void);
// Drops every non-permanent cache entry.
void dbs_uncache(void);
// Reads every permanent cache entry again from its row (another engine may
// have changed it): changed rows are written in place, entries of rows gone
// are dropped, attributes added to a permanent object version join the
// permanent part. A failed read drops the permanent entries not yet read.
void dbs_refresh_perm(void);
int dbs_get_perm_cache_mode(void);
void dbs_set_perm_cache_mode(int mode);
// Stored permanent-cache state 1, 2 or 3 (a missing row is created with 2).
int dbs_perm_cache_state(void);
// Stores 1, 3 or (for any other value) 2; needs an open transaction.
int dbs_set_perm_cache_state(int state);
// The data-base version (control row 1, "3.1" when absent), kept for the
// process; nil when the read failed.
const char *dbad_get_dbversion(void);
const char *dbs_platform(void);
int dbs_is_verbose(void);
// 1 after ZEM_ENG_DEBUG was seen by a successful dbs_open.
int dbs_trace_on(void);
// Cuts a trailing "/db" from path (at least 4 characters) in place; 1.
int dbs_strip_db_suffix(char *path);

// Test seam: takes the client layer's open connection as the session of
// path, as a successful dbs_open would (no statement runs).
void dbs_test_adopt(const char *path);

// Longest session path and data-base name.
enum { DBS_PATH_MAX = 1024, DBS_DBNAME_MAX = 79 };
