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
