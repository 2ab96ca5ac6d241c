// Hash tables grown by linear hashing: buckets live in segments of 32 heads
// reached through a directory of 32 segments; one bucket is split per
// insertion once the mean chain length passes 5.
#include "htbl.h"

#include <cstdio>
#include <cstring>

namespace {

struct HTBL_ENTRY {
    char *key;           // copy of the key, stored right behind the entry
    HTBL_VALUE value;
    HTBL_ENTRY *next;    // next entry of the same bucket's chain
};

typedef HTBL_ENTRY *HTBL_SEGMENT[HTBL_SEGMENT_SIZE];

const unsigned HTBL_PRIME = 1048583;  // 2^20 + 7
const int HTBL_FIRST_BUCKETS = 32;
const double HTBL_MAX_LOAD = 5.0;

}  // namespace

struct HTBL {
    MTXID mtx;           // own context: record, segments, traversals
    MTXID entry_mtx;     // child of mtx: the entries
    int p;               // next bucket to split
    int maxp;            // buckets at the start of this doubling
    int entry_count;
    int bucket_count;
    short segment_count;
    HTBL_SEGMENT *directory[HTBL_DIRECTORY_SIZE];
    int signature;
    HTBL_TV *travs;      // live traversals, kept sound across deletes and clears
};

struct HTBL_TV {
    short cur_seg;
    short cur_slot;
    HTBL_ENTRY *cur;     // next entry to hand out
    HTBL *htbl;
    int signature;
    HTBL_TV *next;       // next live traversal of the table
};

#define HTBL_CHECK(t)                                                  \
    do {                                                               \
        if ((t) == nullptr || (t)->signature != HTBL_SIGNATURE)        \
            mtx_assert_fail("((HTBL *) htblid)->signature == HTBL_SIGNATURE", __FILE__, __LINE__); \
    } while (0)

#define HTBL_TV_CHECK(tv)                                              \
    do {                                                               \
        if ((tv) == nullptr || (tv)->signature != HTBL_SIGNATURE)      \
            mtx_assert_fail("htbl_tv->signature == HTBL_SIGNATURE", __FILE__, __LINE__); \
    } while (0)

namespace {

int bucket_of(const HTBL *t, unsigned h) {
    unsigned b = h & (unsigned)(t->maxp - 1);
    if ((int)b < t->p) b = h & (unsigned)(2 * t->maxp - 1);
    return (int)b;
}

HTBL_ENTRY **bucket_head(HTBL *t, int b) {
    HTBL_SEGMENT *seg = t->directory[b / HTBL_SEGMENT_SIZE];
    if (seg == nullptr) mtx_assert_fail("segment != NULL", __FILE__, __LINE__);
    return &(*seg)[b % HTBL_SEGMENT_SIZE];
}

// Link to the entry holding key (or to the chain's terminating nil).
HTBL_ENTRY **find(HTBL *t, const char *key) {
    HTBL_ENTRY **link = bucket_head(t, bucket_of(t, htbl_hash(key)));
    while (*link != nullptr && strcmp((*link)->key, key) != 0) link = &(*link)->next;
    return link;
}

void expand(HTBL *t) {
    if (t->bucket_count >= HTBL_MAX_BUCKETS) return;
    int n = t->bucket_count;
    if (n % HTBL_SEGMENT_SIZE == 0) {
        void *seg = mtx_alloc(t->mtx, sizeof(HTBL_SEGMENT));
        if (seg == nullptr) return;
        memset(seg, 0, sizeof(HTBL_SEGMENT));
        t->directory[n / HTBL_SEGMENT_SIZE] = (HTBL_SEGMENT *)seg;
        t->segment_count++;
    }
    int old = t->p;
    if (++t->p == t->maxp) {
        t->p = 0;
        t->maxp *= 2;
    }
    t->bucket_count++;
    HTBL_ENTRY **link = bucket_head(t, old);
    HTBL_ENTRY **tail = bucket_head(t, n);
    while (*tail != nullptr) tail = &(*tail)->next;
    while (*link != nullptr) {
        HTBL_ENTRY *e = *link;
        if (bucket_of(t, htbl_hash(e->key)) == n) {
            *link = e->next;
            e->next = nullptr;
            *tail = e;
            tail = &e->next;
        } else {
            link = &e->next;
        }
    }
}

void trav_unlink(HTBL_TV *tv) {
    HTBL_TV **link = &tv->htbl->travs;
    while (*link != nullptr && *link != tv) link = &(*link)->next;
    if (*link == tv) *link = tv->next;
}

void trav_free(HTBL_TV *tv) {
    trav_unlink(tv);
    tv->signature = 0;
    mtx_free(tv->htbl->mtx, tv);
}

}  // namespace

unsigned htbl_hash(const char *key) {
    unsigned h = 0;
    for (const unsigned char *s = (const unsigned char *)key; *s; s++) h = (h * 37u) ^ ((unsigned)*s - 32u);
    return h % HTBL_PRIME;
}

HTBLID htbl_create(MTXID parent) {
    // Checked first: the open below may hand out a closed parent's id again.
    if (parent != MTXID_BAD && !mtx_check(parent)) return HTBLID_BAD;
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return HTBLID_BAD;
    if (parent != MTXID_BAD && !mtx_set_parent(parent, mtx)) {
        mtx_close(mtx);
        return HTBLID_BAD;
    }
    HTBL *t = (HTBL *)mtx_alloc(mtx, sizeof(HTBL));
    void *seg = t != nullptr ? mtx_alloc(mtx, sizeof(HTBL_SEGMENT)) : nullptr;
    MTXID emtx = seg != nullptr ? MTX_OPEN() : MTXID_BAD;
    if (emtx == MTXID_BAD) {
        mtx_close(mtx);
        return HTBLID_BAD;
    }
    mtx_set_parent(mtx, emtx);
    memset(t, 0, sizeof(HTBL));
    memset(seg, 0, sizeof(HTBL_SEGMENT));
    t->mtx = mtx;
    t->entry_mtx = emtx;
    t->p = 0;
    t->maxp = HTBL_FIRST_BUCKETS;
    t->entry_count = 0;
    t->bucket_count = HTBL_FIRST_BUCKETS;
    t->segment_count = 1;
    t->directory[0] = (HTBL_SEGMENT *)seg;
    t->signature = HTBL_SIGNATURE;
    t->travs = nullptr;
    return t;
}

int htbl_set(HTBLID htblid, const char *key, HTBL_VALUE value) {
    HTBL_CHECK(htblid);
    HTBL *t = htblid;
    HTBL_ENTRY **link = find(t, key);
    if (*link != nullptr) {
        (*link)->value = value;
        return 1;
    }
    size_t len = strlen(key);
    if (len > 0xffffffffu - sizeof(HTBL_ENTRY) - 1) return 0;
    HTBL_ENTRY *e = (HTBL_ENTRY *)mtx_alloc(t->entry_mtx, (unsigned)(sizeof(HTBL_ENTRY) + len + 1));
    if (e == nullptr) return 0;
    e->key = (char *)(e + 1);
    memcpy(e->key, key, len + 1);
    e->value = value;
    e->next = nullptr;
    *link = e;  // find stopped at the chain's end
    t->entry_count++;
    if ((double)t->entry_count / t->bucket_count > HTBL_MAX_LOAD) expand(t);
    return 1;
}

HTBL_VALUE htbl_get(HTBLID htblid, const char *key) {
    HTBL_CHECK(htblid);
    HTBL_ENTRY *e = *find(htblid, key);
    return e != nullptr ? e->value : 0;
}

int htbl_delete(HTBLID htblid, const char *key) {
    HTBL_CHECK(htblid);
    HTBL *t = htblid;
    HTBL_ENTRY **link = find(t, key);
    HTBL_ENTRY *e = *link;
    if (e == nullptr) return 0;
    // A traversal about to hand out this entry goes on with its successor.
    for (HTBL_TV *tv = t->travs; tv != nullptr; tv = tv->next)
        if (tv->cur == e) tv->cur = e->next;
    *link = e->next;
    mtx_free(t->entry_mtx, e);
    t->entry_count--;
    return 1;
}

int htbl_clear(HTBLID htblid) {
    HTBL_CHECK(htblid);
    HTBL *t = htblid;
    MTXID emtx = MTX_OPEN();
    if (emtx == MTXID_BAD) return 0;
    mtx_set_parent(t->mtx, emtx);
    mtx_close(t->entry_mtx);
    t->entry_mtx = emtx;
    for (int s = 0; s < HTBL_DIRECTORY_SIZE; s++)
        if (t->directory[s] != nullptr) memset(t->directory[s], 0, sizeof(HTBL_SEGMENT));
    t->entry_count = 0;
    // Running traversals have nothing left to hand out.
    for (HTBL_TV *tv = t->travs; tv != nullptr; tv = tv->next) {
        tv->cur = nullptr;
        tv->cur_seg = (short)(t->segment_count - 1);
        tv->cur_slot = HTBL_SEGMENT_SIZE - 1;
    }
    return 1;
}

int htbl_destroy(HTBLID htblid) {
    HTBL_CHECK(htblid);
    htblid->signature = 0;
    mtx_close(htblid->mtx);
    return 1;
}

HTBL_TV *htbl_trav_start(HTBLID htblid) {
    HTBL_CHECK(htblid);
    HTBL *t = htblid;
    HTBL_TV *tv = (HTBL_TV *)mtx_alloc(t->mtx, sizeof(HTBL_TV));
    if (tv == nullptr) return nullptr;
    tv->cur_seg = 0;
    tv->cur_slot = 0;
    tv->cur = *bucket_head(t, 0);
    tv->htbl = t;
    tv->signature = HTBL_SIGNATURE;
    tv->next = t->travs;
    t->travs = tv;
    return tv;
}

int htbl_trav_next(HTBL_TV *tv, const char **keyp, HTBL_VALUE *valuep) {
    HTBL_TV_CHECK(tv);
    HTBL *t = tv->htbl;
    HTBL_CHECK(t);
    while (tv->cur == nullptr) {
        if (++tv->cur_slot >= HTBL_SEGMENT_SIZE) {
            tv->cur_slot = 0;
            if (++tv->cur_seg >= t->segment_count) {
                trav_free(tv);
                return 0;
            }
        }
        tv->cur = (*t->directory[tv->cur_seg])[tv->cur_slot];
    }
    HTBL_ENTRY *e = tv->cur;
    if (keyp != nullptr) *keyp = e->key;
    if (valuep != nullptr) *valuep = e->value;
    tv->cur = e->next;
    return 1;
}

int htbl_trav_end(HTBL_TV *tv) {
    HTBL_TV_CHECK(tv);
    trav_free(tv);
    return 1;
}

int htbl_count(HTBLID htblid) {
    HTBL_CHECK(htblid);
    return htblid->entry_count;
}

int htbl_bucket_count(HTBLID htblid) {
    HTBL_CHECK(htblid);
    return htblid->bucket_count;
}

int htbl_split_pointer(HTBLID htblid) {
    HTBL_CHECK(htblid);
    return htblid->p;
}

int htbl_maxp(HTBLID htblid) {
    HTBL_CHECK(htblid);
    return htblid->maxp;
}

MTXID htbl_mtx(HTBLID htblid) {
    HTBL_CHECK(htblid);
    return htblid->mtx;
}
