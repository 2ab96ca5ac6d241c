// Table values (basetype 14): keys and values arrays, found through a hash
// table keyed by the text form of the key.
#pragma once
#include <cstdint>
#include <cstdio>
#include "dstr.h"
#include "dval.h"
#include "htbl.h"
#include "mtx.h"

#define TABL_SIGNATURE 0x5441424Du
#define TABL_NO_CACHE 0xABCDEF

struct TABL {
    MTXID mtx;     // the table's own context
    HTBLID htbl;   // key text -> position + TABL_POS_BASE
    DVAL deflt;    // default value (unset void at first)
    dstr *keybuf;  // scratch for key texts
    DVAL keys;     // array of the keys
    DVAL values;   // array of the values
    // Per position: where the hash table keeps it for its key, so that a key
    // moved into a deleted one's place is renumbered without a search.
    HTBL_VALUE **kval;
    int kval_cap;
    int size;
    int max;
    int lastdel;
    int32_t cached_key;
    int cached_index;
    int cached_bt;  // basetype of the cached key
    uint32_t signature;
};

TABL *tabl_body(const DVAL *cell);
DVAL *tabl_lookup(DVAL *cell, const DVAL *key, int create);
// tabl_lookup for a caller that drops the key cell after: a new entry may
// take the key's string body (the cell then holds none).
DVAL *tabl_lookup_taking(DVAL *cell, DVAL *key, int create);
int tabl_init(DVAL *cell);
TABL *tabl_create(MTXID owner);
int tabl_count(const DVAL *cell);
int tabl_key_at(MTXID mtx, DVAL *cell, int position, DVAL *out);
int tabl_delete(MTXID mtx, DVAL *cell, const DVAL *key, DVAL *out);
int tabl_exists(DVAL *cell, const DVAL *key);
int tabl_clear(DVAL *cell);
int tabl_set_default(DVAL *cell, const DVAL *value);
int tabl_set_max(DVAL *cell, int max);
int tabl_keys_values(int keys, MTXID mtx, DVAL *cell, DVAL *out);

int tabl_copy(MTXID mtx, const DVAL *src, DVAL *dst);
int tabl_assign(DVAL *dst, DVAL *src, int copy);
int tabl_move(MTXID mtx, DVAL *cell);
int tabl_free(DVAL *cell);
int tabl_sametype(const DVAL *a, const DVAL *b);
int tabl_invalidate_ptrs(const DVAL *cell);
int tabl_dump(const DVAL *cell, int indent, FILE *stream);
int tabl_size_bytes(const DVAL *cell);
int tabl_templates(const DVAL *cell, DVAL **key, DVAL **value);
// Enters the keys of a freshly filled body into its hash table; 0 (EMI_TBL_KEYS) on a
// duplicate key.
int tabl_index_keys(TABL *t);

dstr *tabl_dval2asc(MTXID mtx, dstr *text, const DVAL *cell);
dstr *tabl_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell);
dstr *tabl_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer);
const char *tabl_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer);
const char *tabl_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
const char *tabl_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
