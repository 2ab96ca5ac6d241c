// Hash tables: text keys (copied, compared exactly) to pointer-sized values,
// grown by linear hashing one bucket at a time. A table lives in a memory
// context of its own, optionally a child of the caller's context.
#pragma once
#include <cstdint>
#include "mtx.h"

#define HTBL_SIGNATURE 0x50e8da
#define HTBL_SEGMENT_SIZE 32    // bucket heads per segment
#define HTBL_DIRECTORY_SIZE 32  // segments at most
#define HTBL_MAX_BUCKETS (HTBL_SEGMENT_SIZE * HTBL_DIRECTORY_SIZE)

struct HTBL;
struct HTBL_TV;
typedef HTBL *HTBLID;
#define HTBLID_BAD ((HTBLID) nullptr)

// Values are opaque words: integers or addresses owned by the caller.
// htbl_get answers 0 for an absent key, so callers store non-zero values.
typedef intptr_t HTBL_VALUE;

HTBLID htbl_create(MTXID parent);
int htbl_set(HTBLID htblid, const char *key, HTBL_VALUE value);
HTBL_VALUE htbl_get(HTBLID htblid, const char *key);
// htbl_set for a key the caller knows is absent (a lookup just missed it and
// the table has not changed since): the key is not searched for again.
int htbl_add(HTBLID htblid, const char *key, HTBL_VALUE value);
// htbl_get and htbl_add for a caller that holds the key's htbl_hash.
HTBL_VALUE htbl_get_hashed(HTBLID htblid, const char *key, unsigned hash);
int htbl_add_hashed(HTBLID htblid, const char *key, unsigned hash, HTBL_VALUE value);
// htbl_add_hashed answering where the new entry keeps its value (nil without
// memory): a caller may give it another value there while the key stays in
// the table, as entries do not move.
HTBL_VALUE *htbl_add_hashed_at(HTBLID htblid, const char *key, unsigned hash, HTBL_VALUE value);
int htbl_delete(HTBLID htblid, const char *key);
// Removes the key and answers the value it had; 0 when it was absent.
HTBL_VALUE htbl_take(HTBLID htblid, const char *key);
int htbl_clear(HTBLID htblid);
int htbl_destroy(HTBLID htblid);

// Traversal: entries in bucket order, each once. The key handed out is the
// table's own copy. htbl_trav_next answers 0 at the end and frees the record.
// Deleting the entry just handed out is allowed during a traversal.
HTBL_TV *htbl_trav_start(HTBLID htblid);
int htbl_trav_next(HTBL_TV *tv, const char **keyp, HTBL_VALUE *valuep);
int htbl_trav_end(HTBL_TV *tv);

// Diagnostics and test seams.
int htbl_count(HTBLID htblid);          // entries
int htbl_bucket_count(HTBLID htblid);   // buckets in use
int htbl_split_pointer(HTBLID htblid);  // next bucket to split
int htbl_maxp(HTBLID htblid);           // buckets at the start of this doubling
MTXID htbl_mtx(HTBLID htblid);          // the table's own context
unsigned htbl_hash(const char *key);    // key hash, before the bucket mask
