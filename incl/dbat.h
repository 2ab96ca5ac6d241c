// Attributes: the process-wide attribute cache, the attribute-table registry
// and the operations on rows of the table attrib.
#pragma once
#include <cstdint>

#include "mtx.h"

typedef uint32_t CVID;

// Attribute reference: {row id, table id}; {0, 0} no such attribute,
// {-1, -1} a failure already reported.
struct atid {
    int32_t id;
    int32_t table;
};
inline constexpr atid dbat_null_atid = {0, 0};
inline constexpr atid dbat_bad_atid = {-1, -1};
inline bool operator==(atid a, atid b) {
    return a.id == b.id && a.table == b.table;
}

enum { DBAT_NAME_MAX = 32, DBAT_INLINE_MAX = 63, DBAT_OVERFLOW_MAX = 1024, DBAT_STRVAL_MAX = 64 };

// One cache slot.
struct atinfo {
    int32_t in_use;
    int32_t permanent;
    int32_t id;
    int32_t table;
    char name[DBAT_NAME_MAX + 1];
    char value[DBAT_INLINE_MAX + 1];  // empty for values of 64 characters or more
    int32_t modify_time;
    int32_t owner;
    int32_t type;
};

// ---- attribute-table registry ----
const char *dbat_table_name(int32_t table);
int32_t dbat_table_id(const char *name);
const char *dbat_table_of(const char *name);

// ---- cache ----
int dbat_cache_init(void);
atinfo *dbat_cache_insert(int32_t id, int32_t table, const char *name, int32_t modify_time, const char *value,
                          int32_t owner, int32_t type);
atinfo *dbat_cache_lookup(int32_t id, int32_t table, int fetch);
atinfo *dbat_cache_lookup_name(int32_t owner, const char *name, int fetch);
atid dbat_get_atid(CVID owner, const char *name);
CVID dbat_type(int32_t id, int32_t table);
void dbat_cache_store_value(atinfo *slot, const char *value);
void dbat_cache_set_value(int32_t id, int32_t table, const char *value, int32_t modify_time);
void dbat_cache_set_name(int32_t id, int32_t table, const char *name);
void dbat_cache_set_modtime(int32_t id, int32_t table, int32_t modify_time);
void dbat_cache_note_change(int32_t id, int32_t table);
// id 0: every non-permanent entry.
void dbat_cache_invalidate(int32_t id, int32_t table);
int dbat_cache_resize(void);
// The permanent part as strings (three per entry) in ctx, ended by nil.
char **dbat_export_cache(MTXID ctx);
// 1 when list is a well-formed export: three strings per entry, five
// numbers in the first, names that fit, no row twice. Else 0 with a message.
int dbat_import_check(char *const *list);
// Loads an export as the permanent part: all of it or, with a message and
// nothing changed, none of it. 1 loaded, 0 refused.
int dbat_import_cache(char *const *list);
void dbat_cache_dump(void);
// Slots of the array that are searched (the cache size).
int dbat_cache_size(void);

// End of an outermost transaction: the journal keeps each changed slot's
// content from before its first change in the transaction; committed 0 gives
// it back (entries of inserted rows go), 1 forgets it.
void dbat_cache_tx_end(int committed);

// ---- table operations ----
atid dbat_create(CVID owner, const char *name, CVID type, int kind, const char *text, const char *strval,
                 int32_t intval, double floatval);
int dbat_delete(int32_t id, int32_t table);
atinfo *dbat_fetch_atinfo(int32_t id, int32_t table);
atinfo *dbat_fetch_atinfo2(int32_t owner, const char *name);
char **dbat_get_attrs(CVID owner, CVID type, MTXID ctx);
int dbat_cache_attrvals(MTXID ctx, CVID owner, char *const *names);
int32_t dbat_mod_time(int32_t id, int32_t table);
CVID dbat_owner(int32_t id, int32_t table);
const char *dbat_textval(int32_t id, int32_t table);
// The compiled value with its length word and a zero byte after it; "" when
// there is none or on failure.
const char *dbat_binval(int32_t id, int32_t table);
int dbat_has_binval(int32_t id, int32_t table);
int dbat_put_val_int(int32_t id, int32_t table, const char *text, int32_t modify_time, int32_t value);
int dbat_put_val_float(int32_t id, int32_t table, const char *text, int32_t modify_time, double value);
int dbat_put_val_gen(int32_t id, int32_t table, const char *text, int32_t modify_time);
int dbat_put_val_str(int32_t id, int32_t table, const char *text, int32_t modify_time, const char *value);
// value: a 4-byte big-endian length n and n bytes.
int dbat_set_binval(int32_t id, int32_t table, const void *value);
int dbat_set_name(int32_t id, int32_t table, const char *name);
int dbat_set_modtime(int32_t id, int32_t table, int32_t modify_time);
int dbat_valid_name(const char *name);
int dbat_is_cv_column(const char *name);

// Value kinds of dbat_create.
enum { DBAT_KIND_FLOAT = 0, DBAT_KIND_NONE = 1, DBAT_KIND_INT = 2, DBAT_KIND_STR = 3 };
