// Binding-site table and cache: rows of bsite, each owner's sites chained
// through has_next_bs, and a ring of 256 recently read rows.
#pragma once
#include <cstdint>

#include "dbad.h"
#include "mtx.h"

typedef uint32_t CVID;
typedef uint32_t BSID;

enum { DBBS_CACHE_SLOTS = 256, DBBS_TAG_SIZE = 33, DBBS_INFO_SIZE = 257 };
// has_next_bs of the last site of a chain; readers take any negative value
// as the end.
enum { DBBS_END_MARKER = -2 };

// One cache slot.
struct bsinfo {
    int in_use;
    BSID bsid;
    char tag[DBBS_TAG_SIZE];
    char info[DBBS_INFO_SIZE];
    char *ui_info;  // block of dbbs_mtx() kept by the slot
    int ui_info_cap;
    CVID owner;
    CVID bstype;
    int32_t next;
    int tx_touched;  // filled or changed inside the open transaction
};

// One entry of dbbs_bsites; the list ends with bsid 0.
struct bsdescr {
    BSID bsid;
    CVID type;
    char descr[DBBS_INFO_SIZE];
};

MTXID dbbs_mtx(void);
int32_t dbbs_end_marker(void);

// Cache.
bsinfo *dbbs_cache_insert(BSID bsid, const char *tag, const char *info, const char *ui_info, CVID owner,
                          CVID bstype, int32_t next);
bsinfo *dbbs_cache_lookup(BSID bsid, int fetch);
void dbbs_cache_set_field(int field, BSID bsid, const char *text);  // 0 tag, 1 info, 2 ui_info
int dbbs_cache_set_ui_info(bsinfo *rec, const char *text);
void dbbs_cache_invalidate(BSID bsid);  // 0: every slot

// Readers of rows and lists.
bsinfo *dbbs_fetch_bsinfo(BSID bsid);
entid_list dbbs_fetch_cv_bsites(CVID owner, MTXID ctx, int ordered);
// Writes the n ids in chain order into out: 1, or 0 with a message when the
// chain loops, breaks or is longer than the chain bound (out then undefined).
int dbbs_order_chain(int n, const entid *ids, const int32_t *next, entid *out);
bsdescr *dbbs_bsites(MTXID ctx, CVID owner);

// Writers; each needs an open transaction.
BSID dbbs_create(CVID owner, CVID type, const char *tag, BSID before);
BSID dbbs_qcreate(CVID owner, CVID type, const char *tag, int32_t next, const char *descr, int link);
int dbbs_delete(BSID bsid);
int dbbs_insert(BSID bsid, BSID before, CVID owner);
int dbbs_remove(BSID bsid);
int dbbs_move(BSID bsid, BSID before);
int dbbs_set_tag(BSID bsid, const char *tag);
int dbbs_set_descriptor(BSID bsid, const char *descr);
int dbbs_set_ui_info(BSID bsid, const char *text);

// Single values. Texts are not copies: valid while the slot holds the site,
// or until the next call of the same reader.
const char *dbbs_tag(BSID bsid);
const char *dbbs_descriptor(BSID bsid);
const char *dbbs_ui_info(BSID bsid);
CVID dbbs_owner(BSID bsid);
CVID dbbs_type(BSID bsid);
int32_t dbbs_next(BSID bsid);
BSID dbbs_prev(BSID bsid);
BSID dbbs_last(CVID owner);
int dbbs_is_bound(BSID bsid, CVID project);
entid_list dbbs_bound_asms(BSID bsid, MTXID ctx);

// Longest chain that ordering walks (default 256); 0 for a value below 1.
int dbbs_set_chain_bound(int sites);
int dbbs_get_chain_bound(void);

// ---- bindings: rows of bind ------------------------------------------------

// One binding; lists end with a record whose parent is 0.
struct bindinfo {
    int32_t parent;
    int32_t child;
    int32_t bsid;
    int32_t create_time;
};

// Single-row writers; each needs an open transaction.
int dbbs_bind(BSID bsid, CVID project, CVID parent, CVID child);
int dbbs_unbind(BSID bsid, CVID project);
// New child at the site: the bind time restarts and the sync time clears.
int dbbs_update_binding_child(CVID project, BSID bsid, CVID child);
// Moves the row from old_bsid to new_bsid (owned by parent), keeping t.
int dbbs_update_binding_parent(CVID project, BSID old_bsid, CVID parent, BSID new_bsid, int32_t t);
// Inserts every record of list; needs an open transaction.
int dbbs_put_bindings(CVID project, const bindinfo *list);

// The child bound at bsid in the project, 0 when none.
CVID dbbs_binding(BSID bsid, CVID project);
// Every row of the project (sorted: by parent, ascending). One buffer of
// this module that the next call overwrites; nil on failure.
bindinfo *dbbs_bindings(CVID project, int sorted);
// The rows below parent, new in ctx; nil on failure.
bindinfo *dbbs_cv_bindings(MTXID ctx, CVID project, CVID parent);

// Subtree collection into one process-wide list. The children of parent
// whose rows were not collected before (nil on failure; 14800 for a site
// collected with another child).
entid_list dbbs_fetch_bindings_chd(MTXID ctx, CVID project, CVID parent);
// The rows of the whole subtree below parent; 1 or 0.
int dbbs_fetch_bindings_chd_r(MTXID ctx, CVID project, CVID parent);
// The rows that bind child; 1 or 0.
int dbbs_fetch_bindings_par(MTXID ctx, CVID project, CVID child);
// The rows below member and those binding member itself, in ctx; every row
// of the project when member is its root; nil on failure.
bindinfo *dbbs_fetch_cv_bindings(MTXID ctx, CVID project, CVID member);

// Times of a binding. The bind time is 0 for no row or NULL; the others
// are -1 with 14803 (no row) or 14805 / 14804 (NULL).
int32_t dbbs_get_bind_time(BSID bsid, CVID project);
int32_t dbbs_get_sync_time(BSID bsid, CVID project);
int32_t dbbs_get_wa_time(BSID bsid, CVID project);
// 1 (also when no row changes), 0 on failure; no transaction needed.
int dbbs_set_bind_time(BSID bsid, CVID project, int32_t t);
int dbbs_set_sync_time(BSID bsid, CVID project, int32_t t);
int dbbs_set_wa_time(BSID bsid, CVID project, int32_t t);

// Sites whose descriptor matches pattern ("matches" rules), read into the
// cache on the way; the rows before a bad one (14801) or a failure.
entid_list dbbs_query_bsites(MTXID ctx, const char *pattern);
// The same for "first/second/third", an empty or nil part as "*"; a pattern
// longer than DBBS_PATTERN_MAX is refused (14807, empty list).
enum { DBBS_PATTERN_MAX = 221 };
entid_list dbbs_identify_patn(const char *first, const char *second, const char *third, MTXID ctx);
// The sites whose descriptor names cvtype as its second part; valid until
// the next call; nil when no context could be opened.
entid_list dbbs_bsites_by_cvtype(const char *cvtype);
