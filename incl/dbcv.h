// Object versions in the repository data base: the process-wide cache of
// compver rows, the compver table's rows and columns, and release names.
#pragma once
#include <cstdint>

#include "dbad.h"
#include "mtx.h"
#include "sqlc.h"

// The compver.id of an object version; 0 means none.
typedef uint32_t CVID;

// One cached compver row. Texts hold at most their width less one
// characters; the writers refuse longer values.
struct cvinfo {
    int in_use;
    int permanent;
    CVID cvid;
    char status[33];
    int32_t create_time;
    int32_t modify_time;
    char owner[33];
    int32_t is_asm;
    int32_t is_model;
    char subsystem[49];
    char cvtype[17];
    char name[156];
    char version[33];
    int32_t release;     // 0 for NULL
    int32_t is_product;  // -1 for NULL
    CVID has_cvtype;
    CVID has_model;
    CVID has_super_type;  // 0 for NULL
};

// Field codes of dbcv_cache_set_field.
enum DBCV_FIELD {
    DBCV_F_STATUS = 0,
    DBCV_F_CREATE_TIME,
    DBCV_F_MODIFY_TIME,
    DBCV_F_OWNER,
    DBCV_F_IS_ASM,
    DBCV_F_SUBSYSTEM,
    DBCV_F_CVTYPE,
    DBCV_F_NAME,
    DBCV_F_VERSION,
    DBCV_F_IS_PRODUCT,
    DBCV_F_HAS_CVTYPE,
    DBCV_F_HAS_SUPER_TYPE,
    DBCV_F_RELEASE,
};

// ---- cache ---------------------------------------------------------------

MTXID dbcv_mtx(void);
int dbcv_cache_init(void);
// The entry written. Texts longer than their field are refused by the
// writers before they reach here; an over-long one here is a caller error.
cvinfo *dbcv_cache_insert(CVID cvid, const char *status, int create_time, int modify_time, const char *owner,
                          int is_asm, int is_model, const char *subsystem, const char *cvtype,
                          const char *name, const char *version, int release, int is_product, CVID has_cvtype,
                          CVID has_model, CVID has_super_type);
// The entry of cvid; with read set a missing one is read from the table.
cvinfo *dbcv_cache_lookup(CVID cvid, int read);
// Drops the entry of cvid, or with 0 every non-permanent entry.
void dbcv_cache_invalidate(CVID cvid);
void dbcv_cache_set_field(int code, CVID cvid, long ival, const char *text);
void dbcv_cache_note_change(CVID cvid);
int dbcv_cache_is_perm(CVID cvid);
int dbcv_has_perm_cache(void);
int dbcv_cache_resize(void);
// Seven strings per permanent entry, ending with nil, in ctx; nil on failure.
char **dbcv_export_cache(MTXID ctx);
// All or nothing: 1 loaded; 0 with a message, the cache and the mode as before.
int dbcv_import_cache(char **strings);
void dbcv_cache_dump(void);

// Test seams: the number of slots, the boundary and the ring position.
int dbcv_cache_size(void);
int dbcv_cache_boundary(void);
int dbcv_cache_ring_pos(void);

// ---- compver rows --------------------------------------------------------

CVID dbcv_create(char *subsystem, char *cvtype, char *name, char *version, const char *owner,
                 const char *status, int create_time, int is_asm, int is_model, int is_product, CVID type,
                 CVID model, const char *release_name);
CVID dbcv_identify(const char *subsystem, const char *cvtype, const char *name, const char *version);
cvinfo *dbcv_fetch_cvinfo(CVID cvid);
int dbcv_exists(CVID cvid);
// A check that decides a write reads its rows here: inside a transaction the
// rows of a and b (0: none) are read from the table, the smaller id first,
// on PostgreSQL with FOR UPDATE so that no other engine changes them before
// the transaction ends, and their cache entries get the rows as read.
// 1 done; 0 a row does not exist (no message); -1 failed (with its message).
int dbcv_lock_rows(CVID a, CVID b);
// Inside a transaction on PostgreSQL the row of cvid is read with FOR SHARE:
// a change another engine holds open on it ends first, and no other engine
// changes it before this transaction ends (readers do not wait on each
// other). SQLite's BEGIN IMMEDIATE keeps other writers out already: 1 at
// once. 1 done; 0 no such row; -1 failed (with its message).
int dbcv_share_row(CVID cvid);
int dbcv_delete_chk(CVID cvid);
int dbcv_delete(CVID cvid);
const char *dbcv_cv_fullname(CVID cvid);
const char *dbcv_cv_objname(CVID cvid);

const char *dbcv_status(CVID cvid);
const char *dbcv_owner(CVID cvid);
const char *dbcv_subsystem(CVID cvid);
const char *dbcv_cvtype(CVID cvid);
const char *dbcv_name(CVID cvid);
const char *dbcv_version(CVID cvid);
int dbcv_is_asm(CVID cvid);
int dbcv_is_model(CVID cvid);

int dbcv_create_time(CVID cvid);
int dbcv_modify_time(CVID cvid);
int dbcv_is_product(CVID cvid);
CVID dbcv_model(CVID cvid);
CVID dbcv_type(CVID cvid);
CVID dbcv_supertype(CVID cvid);
const char *dbcv_ui_info(CVID cvid);

int dbcv_set_status(CVID cvid, const char *status);
int dbcv_set_create_time(CVID cvid, int t);
int dbcv_set_modify_time(CVID cvid, int t);
int dbcv_set_owner(CVID cvid, const char *owner);
int dbcv_set_is_asm(CVID cvid, int flag);
int dbcv_set_subsystem(CVID cvid, const char *subsystem);
int dbcv_set_cvtype(CVID cvid, const char *cvtype);
int dbcv_set_name(CVID cvid, char *name);
int dbcv_set_version(CVID cvid, char *version);
int dbcv_set_is_product(CVID cvid, int flag);
int dbcv_set_type(CVID cvid, CVID type);
int dbcv_set_supertype(CVID cvid, CVID super);
int dbcv_set_release(CVID cvid, const char *release_name);
int dbcv_set_ui_info(CVID cvid, const char *text);

int dbcv_check_partname(const char *part, const char *value, int quiet);
int dbcv_valid_partname(const char *part, const char *value);
int dbcv_valid_partname_quiet(const char *part, const char *value);

// ---- queries -------------------------------------------------------------

// Whole rows of "select distinct <compver columns> from " + from: the ids in
// the data base's order in ctx; rows are cached while the ring has room.
// An empty list on failure.
entid_list dbcv_fetch_cvinfo_query(MTXID ctx, const sqlc_param *in, int nin, const char *from);
int free_cvinfoq_qid(void);
// Patterns of the four name parts ("" or "*" matches all; "*", "?" and
// "[...]" make a part a pattern). name and version are case-folded in place.
entid_list dbcv_query_by_parts(char *subsystem, char *cvtype, char *name, char *version, MTXID ctx);
// Reads the listed rows into the cache; 1 (0 when out of memory).
int dbcv_cache_cvs(const entid *ids);
// Distinct values; nil or empty arguments are not compared. Valid until the
// next call of the same operation.
dbad_strarr dbcv_get_uniq_projnames(const char *owner, const char *status);
dbad_strarr dbcv_get_uniq_versions(const char *subsystem, const char *cvtype, const char *name,
                                   const char *owner, const char *status);
dbad_strarr dbcv_get_uniq_subsystems(const char *cvtype, const char *name);
// Highest decimal number that a subsystem of cvtype and name is (after
// prefix when it starts with it); 0 when none.
long dbcv_get_max_instance(const char *cvtype, const char *name, const char *prefix);
dbad_strarr dbcv_empty_strarr(void);

// Script queries. The texts are outside input: they run as raw statements
// (sqlc_prepare_raw) that may only read the repository tables.
// The ids of "select <compver columns> from " + the text after its first
// "from " (none: the empty list); valid until the next call.
entid_list dbcv_query_cvs(const char *query);
// Three strings per row (id, name less the cvtype's length, text value) of
// the object versions of subquery that have the attribute atname; at least
// one of the three must be given. Valid until the next call.
dbad_strarr dbcv_pts_browse_query(const char *subquery, const char *cvtype, const char *atname);
int dbcv_free_pts_qid(void);

// ---- keyed attributes ----------------------------------------------------
// Key of the value of keyed attribute name in idrkeys (nil or empty value:
// the row whose value is NULL); 0 when none, -1 on failure.
int dbcv_get_idr_key(const char *name, const char *value);
// Gives cvid's column of keyed attribute name the key of value (nil: the
// attribute goes, the column becomes NULL). 1 done (also for a name that is
// not keyed), 0 on failure. Inside a transaction only.
int dbcv_update_idr_keys(CVID cvid, const char *name, const char *value);
// Remembers the keys of value for "created_in" and "modifiable_in"; answers
// the second.
int dbcv_set_local_dbid(const char *value);
// The remembered keys (-1 until dbcv_set_local_dbid).
void dbcv_local_dbid_keys(int *created_in, int *modifiable_in);

// What this layer needs of the schema, which lives above it.
struct DBCV_SCHEMA {
    int (*key_index)(const char *name);  // keyed-attribute index 0..8, -1 not keyed
    const char **(*tables)(void);        // the repository's table names, nil-ended
};
// Upward point: until it is installed no name is keyed and raw queries may
// read no table. Nil members keep their defaults.
int dbcv_set_schema(const DBCV_SCHEMA *schema);
// The tables raw statements may read.
const char *const *dbcv_schema_tables(void);
// The key column index of a keyed attribute, -1 when it is not keyed.
int dbcv_schema_key_index(const char *name);

// ---- releases ------------------------------------------------------------

struct DBCV_RELEASE_ENTRY {
    int32_t id;  // -1 empty
    char name[189];
};
// The cached name of a release id (id 0: the empty name); nil when missing.
const DBCV_RELEASE_ENTRY *get_latest_release_entry(int release);
// The release name of an object version; nil when it has none.
const char *dbcv_release_name(CVID cvid);

// Release id of name: 0 for nil, -1 when missing (create 0) or on failure.
int dbcv_get_release_id_local(const char *name, int create);
int dbcv_get_release_id(const char *name);
