// Data-base administration helpers: key/value files, the error report of a
// failed statement, name checks and the result lists of queries.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "mtx.h"

// Reads "KEY = value" files (DBINFO, dbmode.inf): rewinds fp and answers the
// trimmed value of the first line whose first word is key followed by "=",
// in a static buffer that the next call overwrites; NULL when no line has it
// (errno E2BIG when the matching line is longer than a line may be).
char *dbad_read_keyval(FILE *fp, const char *key);

// Longest line that dbad_read_keyval reads, without the line end.
enum { DBAD_LINE_MAX = 530 };

// Id list: ids ending with a 0 entry, one block of the caller's context; a
// NULL id reads as -1, an empty list is a single 0.
typedef int32_t entid;
typedef entid *entid_list;
// String array: texts ending with a nil pointer (the texts in a second block
// of the same context); a NULL value reads as "", an empty array is one nil.
typedef char **dbad_strarr;

// Longest string value a fetched row may hold; a longer one is refused.
enum { DBAD_FETCH_STR_MAX = 1024 };

// Turns the error of the last statement into numbered messages on the error
// stack; a lost connection while the data base is open also calls the script
// library's fatal-error handler. name: the reporting function.
void dbad_fatalerr(const char *name);
// Calls eiserr:Eiserr_handler_fatal (its result is not used).
void dbad_eiserr_fatal(void);
// 1 when the last statement failed on a duplicate key.
int dbad_is_dup_key(void);

// 1 when name is not empty, at most max characters long and made of letters,
// digits and the characters of allowed; else 0 (with 14512, 14511 or 14507
// unless quiet).
int dbad_valid_name(const char *name, const char *allowed, int max, int quiet);
int dbad_valid_name_msg(const char *name, const char *allowed, int max);
int dbad_valid_name_quiet(const char *name, const char *allowed, int max);

struct sqlc_param;
// Queries of one integer column, two integer columns and one string column,
// with the values in (nin of them) for the query's "?" markers; the lists
// live in ctx. On a failure the report is made and the result is an empty
// list (nil only when even that cannot be allocated); the pair fetcher
// answers 1, or 0 with the places left as they were. A string value longer
// than DBAD_FETCH_STR_MAX is refused.
entid_list dbad_fetch_entids(const char *select, const sqlc_param *in, int nin, MTXID ctx);
int dbad_fetch_entid_prs(const char *select, const sqlc_param *in, int nin, entid_list *first,
                         entid_list *second, MTXID ctx);
dbad_strarr dbad_fetch_strarr(const char *select, const sqlc_param *in, int nin, MTXID ctx);
entid_list dbad_empty_entids(MTXID ctx);
dbad_strarr dbad_empty_strarr(MTXID ctx);
// The same fetch of ncols integer columns per row (each row appends ncols
// ids to the one list) through a statement and cursor prepared once under
// the names given and kept for the process; failures reported under fn.
// With retry_line set, OPEN is repeated by the lock-retry rule.
entid_list dbad_fetch_entids_once(const char *fn, const char *stmt, const char *cursor, const char *select,
                                  const sqlc_param *in, int nin, int ncols, const char *retry_line,
                                  MTXID ctx);
// n ids (then the terminator) or texts (then nil) copied into ctx; nil when
// out of memory.
entid_list dbad_make_entids(const entid *ids, size_t n, MTXID ctx);
dbad_strarr dbad_make_strarr(const std::string *texts, size_t n, MTXID ctx);

// A fetched text column (value and indicator, -1 for NULL) as a
// NUL-terminated text in a block of ctx (block resized when given, else a
// new one) of max(128, ((L + 1) / 128 + 1) * 128) bytes; a NULL value gives
// "". The value's buffer is released. Nil when out of memory.
char *dbad_blob_to_string(std::string *value, int ind, char *block, MTXID ctx);

// Guards an internal invariant: a nil p prints "Illegal nil pointer: file %s,
// line %d" and aborts; else answers p.
void *dbad_check_nil(void *p, const char *file, int line);
#define DBAD_CHECK_NIL(p) dbad_check_nil((p), __FILE__, __LINE__)
