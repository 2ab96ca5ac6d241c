// Hash tables grown by linear hashing: buckets live in segments of 32
// reached through a directory of 32 segments; one bucket is split per
// insertion once the mean chain length passes 5.
#include "htbl.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

struct HTBL_ENTRY {
    HTBL_VALUE value;
    // The copy of the key follows the entry. Its tag and its place in the
    // chain are kept in the chain index only.
};

// What a chain index keeps of a key's hash: bits 4-19. The bits below are the
// same for every key of a bucket (there are at least 16 buckets), and the
// bits that decide a split (at most bit 9) are among those kept; hashes are
// below 2^20 + 7, so bit 20 is set for seven values only.
typedef uint16_t HTBL_TAG;
HTBL_TAG tag_of(unsigned h) {
    return (HTBL_TAG)(h >> 4);
}

const char *entry_key(const HTBL_ENTRY *e) {
    return (const char *)(e + 1);
}

// One bucket's chain: the tags and entries side by side, in chain order. A
// lookup scans the tags without touching the scattered entries; appending
// and splitting keep the order. A delete closes the hole from the shorter
// side: the entries before it move up by one (the chain then starts later in
// its block) or those behind it move down.
struct HTBL_BIDX {
    unsigned n;       // entries of the chain
    unsigned cap;     // room of the block
    unsigned off;     // unused places before the chain's first entry
    HTBL_TAG *block;  // cap tags, then cap entry pointers
};

// The tags of a chain index, in chain order.
HTBL_TAG *bidx_tag(const HTBL_BIDX *x) {
    return x->block + x->off;
}

// Its entry pointers (behind the tags; cap is a multiple of 4, so they are
// aligned).
HTBL_ENTRY **bidx_ent(const HTBL_BIDX *x) {
    return (HTBL_ENTRY **)(x->block + x->cap) + x->off;
}
typedef HTBL_BIDX HTBL_BIDX_SEGMENT[HTBL_SEGMENT_SIZE];

// Entries of up to HTBL_SPARE_CLASSES * 16 bytes are made in sizes of 16
// bytes each, and those removed are kept (up to HTBL_SPARE_KEEP of each size)
// for the next entries of their size: a table whose keys come and go makes
// no allocation per key.
const int HTBL_SPARE_CLASSES = 6;
const int HTBL_SPARE_KEEP = 32;

const unsigned HTBL_PRIME = 1048583;  // 2^20 + 7
const int HTBL_FIRST_BUCKETS = 32;
const int HTBL_MAX_LOAD = 5;  // mean chain length that starts a split
static_assert(HTBL_FIRST_BUCKETS >= 16 && HTBL_MAX_BUCKETS <= 1024, "a tag holds the split bits");

}  // namespace

struct HTBL {
    MTXID mtx;        // own context: record, segments, traversals
    MTXID entry_mtx;  // child of mtx: the entries
    int p;            // next bucket to split
    int maxp;         // buckets at the start of this doubling
    int entry_count;
    int bucket_count;
    short segment_count;
    HTBL_BIDX_SEGMENT *directory[HTBL_DIRECTORY_SIZE];  // the chains of each segment
    int signature;
    HTBL_TV *travs;  // live traversals, kept sound across deletes and clears
    // Removed entries kept for reuse, by size class; each one's value word
    // links to the next.
    HTBL_ENTRY *spare[HTBL_SPARE_CLASSES];
    int spare_count[HTBL_SPARE_CLASSES];
};

struct HTBL_TV {
    short cur_seg;
    short cur_slot;
    unsigned cur;  // chain position of the next entry to hand out
    HTBL *htbl;
    int signature;
    HTBL_TV *next;  // next live traversal of the table
};

#define HTBL_CHECK(t)                                                                              \
    do {                                                                                           \
        if ((t) == nullptr || (t)->signature != HTBL_SIGNATURE)                                    \
            mtx_assert_fail("((HTBL *) htblid)->signature == HTBL_SIGNATURE", __FILE__, __LINE__); \
    } while (0)

#define HTBL_TV_CHECK(tv)                                                                \
    do {                                                                                 \
        if ((tv) == nullptr || (tv)->signature != HTBL_SIGNATURE)                        \
            mtx_assert_fail("htbl_tv->signature == HTBL_SIGNATURE", __FILE__, __LINE__); \
    } while (0)

namespace {

int bucket_of(const HTBL *t, unsigned h) {
    unsigned b = h & (unsigned)(t->maxp - 1);
    if ((int)b < t->p) b = h & (unsigned)(2 * t->maxp - 1);
    return (int)b;
}

HTBL_BIDX *bucket_bidx(HTBL *t, int b) {
    HTBL_BIDX_SEGMENT *seg = t->directory[b / HTBL_SEGMENT_SIZE];
    if (seg == nullptr) mtx_assert_fail("segment != NULL", __FILE__, __LINE__);
    return &(*seg)[b % HTBL_SEGMENT_SIZE];
}

#ifdef __SSE2__
// Bit k set where tags p[k] (k < 16) equal w's.
unsigned tags16(const HTBL_TAG *p, __m128i w) {
    const __m128i *q = (const __m128i *)p;
    return (unsigned)_mm_movemask_epi8(
        _mm_packs_epi16(_mm_cmpeq_epi16(_mm_loadu_si128(q), w), _mm_cmpeq_epi16(_mm_loadu_si128(q + 1), w)));
}
#endif

// Position of the first entry of chain x, in chain order, whose tag is want
// and for which match holds, or -1. The tags are compared sixteen, then eight
// at a time where the processor allows.
template <class Match>
int scan(const HTBL_BIDX *x, HTBL_TAG want, Match match) {
    const HTBL_TAG *tg = bidx_tag(x);
    HTBL_ENTRY **ent = bidx_ent(x);
    unsigned n = x->n, i = 0;
#ifdef __SSE2__
    const __m128i w = _mm_set1_epi16((short)want);
    for (; i + 16 <= n; i += 16) {
        for (unsigned m = tags16(tg + i, w); m != 0; m &= m - 1) {
            unsigned k = i + (unsigned)__builtin_ctz(m);
            if (match(ent[k])) return (int)k;
        }
    }
    for (; i + 8 <= n; i += 8) {
        __m128i eq = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(tg + i)), w);
        unsigned m = (unsigned)_mm_movemask_epi8(_mm_packs_epi16(eq, _mm_setzero_si128()));
        for (; m != 0; m &= m - 1) {
            unsigned k = i + (unsigned)__builtin_ctz(m);
            if (match(ent[k])) return (int)k;
        }
    }
#endif
    for (; i < n; i++)
        if (tg[i] == want && match(ent[i])) return (int)i;
    return -1;
}

// Position of key in bucket b's chain (h is its hash), or -1: the first
// equal key in chain order.
int find_in(HTBL *t, int b, const char *key, unsigned h) {
    return scan(bucket_bidx(t, b), tag_of(h),
                [key](const HTBL_ENTRY *e) { return strcmp(entry_key(e), key) == 0; });
}

// Room for at least want entries in a chain index, all behind its first
// entry; 0 without memory. A chain that fits its block moves to the block's
// start.
bool bidx_reserve(HTBL *t, HTBL_BIDX *x, unsigned want) {
    if (x->off + want <= x->cap) return true;
    if (want <= x->cap) {
        memmove(x->block, bidx_tag(x), x->n * sizeof(HTBL_TAG));
        memmove(x->block + x->cap, bidx_ent(x), x->n * sizeof(HTBL_ENTRY *));
        x->off = 0;
        return true;
    }
    unsigned cap = x->cap ? x->cap : 4;
    while (cap < want) cap *= 2;
    void *block = mtx_alloc(t->mtx, cap * (unsigned)(sizeof(HTBL_TAG) + sizeof(HTBL_ENTRY *)));
    if (block == nullptr) return false;
    HTBL_TAG *tags = (HTBL_TAG *)block;
    HTBL_ENTRY **ent = (HTBL_ENTRY **)(tags + cap);  // cap is a multiple of 4: aligned
    if (x->n > 0) {
        memcpy(tags, bidx_tag(x), x->n * sizeof(HTBL_TAG));
        memcpy(ent, bidx_ent(x), x->n * sizeof(HTBL_ENTRY *));
    }
    if (x->block != nullptr) mtx_free(t->mtx, x->block);
    x->block = tags;
    x->cap = cap;
    x->off = 0;
    return true;
}

// Appends an entry with tag g at the end of a chain (room was reserved).
void chain_append(HTBL_BIDX *x, HTBL_ENTRY *e, HTBL_TAG g) {
    bidx_tag(x)[x->n] = g;
    bidx_ent(x)[x->n] = e;
    x->n++;
}

// A segment of chains; false without memory.
bool add_segment(HTBL *t, int s) {
    void *seg = mtx_alloc(t->mtx, sizeof(HTBL_BIDX_SEGMENT));
    if (seg == nullptr) return false;
    memset(seg, 0, sizeof(HTBL_BIDX_SEGMENT));
    t->directory[s] = (HTBL_BIDX_SEGMENT *)seg;
    return true;
}

void expand(HTBL *t) {
    if (t->bucket_count >= HTBL_MAX_BUCKETS) return;
    int n = t->bucket_count;
    if (n % HTBL_SEGMENT_SIZE == 0 && t->directory[n / HTBL_SEGMENT_SIZE] == nullptr) {
        if (!add_segment(t, n / HTBL_SEGMENT_SIZE)) return;
        t->segment_count++;
    }
    int old = t->p;
    // The entries that go to the new bucket are those whose hash, under the
    // doubled mask, names it: the old bucket's agree on the bits below maxp,
    // so it is the one bit maxp (kept in the tag). The new chain needs room
    // first.
    unsigned split_bit = (unsigned)t->maxp >> 4, moving = 0;
    HTBL_BIDX *ox = bucket_bidx(t, old), *nx = bucket_bidx(t, n);
    const HTBL_TAG *og = bidx_tag(ox);
    for (unsigned i = 0; i < ox->n; i++)
        if (og[i] & split_bit) moving++;
    if (!bidx_reserve(t, nx, nx->n + moving)) return;
    if (++t->p == t->maxp) {
        t->p = 0;
        t->maxp *= 2;
    }
    t->bucket_count++;
    // Those move to the end of the new chain in their order; the others close
    // up, in theirs.
    HTBL_TAG *tg = bidx_tag(ox);
    HTBL_ENTRY **ent = bidx_ent(ox);
    unsigned kept = 0;
    for (unsigned i = 0; i < ox->n; i++) {
        if (tg[i] & split_bit) {
            chain_append(nx, ent[i], tg[i]);
        } else {
            tg[kept] = tg[i];
            ent[kept] = ent[i];
            kept++;
        }
    }
    ox->n = kept;
    if (kept == 0) ox->off = 0;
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
    if (t != nullptr) {
        memset(t, 0, sizeof(HTBL));
        t->mtx = mtx;
    }
    bool seg = t != nullptr && add_segment(t, 0);
    MTXID emtx = seg ? MTX_OPEN() : MTXID_BAD;
    if (emtx == MTXID_BAD) {
        mtx_close(mtx);
        return HTBLID_BAD;
    }
    mtx_set_parent(mtx, emtx);
    t->entry_mtx = emtx;
    t->p = 0;
    t->maxp = HTBL_FIRST_BUCKETS;
    t->entry_count = 0;
    t->bucket_count = HTBL_FIRST_BUCKETS;
    t->segment_count = 1;
    t->signature = HTBL_SIGNATURE;
    t->travs = nullptr;
    return t;
}

namespace {

// The size class of an entry for a key of len bytes; HTBL_SPARE_CLASSES and
// above for the entries made to their size.
int spare_class(size_t len) {
    return (int)((sizeof(HTBL_ENTRY) + len) / 16);
}

// A block for an entry whose key has len bytes: a kept one of its size class
// when there is one.
HTBL_ENTRY *entry_take(HTBL *t, size_t len) {
    int c = spare_class(len);
    if (c >= HTBL_SPARE_CLASSES)
        return (HTBL_ENTRY *)mtx_alloc(t->entry_mtx, (unsigned)(sizeof(HTBL_ENTRY) + len + 1));
    HTBL_ENTRY *e = t->spare[c];
    if (e == nullptr) return (HTBL_ENTRY *)mtx_alloc(t->entry_mtx, (unsigned)(16 * (c + 1)));
    t->spare[c] = (HTBL_ENTRY *)e->value;
    t->spare_count[c]--;
    return e;
}

// Gives back a removed entry's block: kept for reuse, or freed.
void entry_give(HTBL *t, HTBL_ENTRY *e) {
    int c = spare_class(strlen(entry_key(e)));
    if (c >= HTBL_SPARE_CLASSES || t->spare_count[c] >= HTBL_SPARE_KEEP) {
        mtx_free(t->entry_mtx, e);
        return;
    }
    e->value = (HTBL_VALUE)t->spare[c];
    t->spare[c] = e;
    t->spare_count[c]++;
}

// A new entry for key (hash h, not in the table) at the end of bucket b's
// chain; nullptr without memory.
HTBL_ENTRY *insert_new(HTBL *t, int b, const char *key, unsigned h, HTBL_VALUE value) {
    HTBL_BIDX *x = bucket_bidx(t, b);
    size_t len = strlen(key);
    if (len > 0xffffffffu - sizeof(HTBL_ENTRY) - 1) return nullptr;
    if (!bidx_reserve(t, x, x->n + 1)) return nullptr;
    HTBL_ENTRY *e = entry_take(t, len);
    if (e == nullptr) return nullptr;
    memcpy((char *)(e + 1), key, len + 1);
    e->value = value;
    chain_append(x, e, tag_of(h));
    t->entry_count++;
    if (t->entry_count > HTBL_MAX_LOAD * t->bucket_count) expand(t);
    return e;
}

}  // namespace

int htbl_set(HTBLID htblid, const char *key, HTBL_VALUE value) {
    HTBL_CHECK(htblid);
    HTBL *t = htblid;
    unsigned h = htbl_hash(key);
    int b = bucket_of(t, h);
    int at = find_in(t, b, key, h);
    if (at >= 0) {
        bidx_ent(bucket_bidx(t, b))[at]->value = value;
        return 1;
    }
    return insert_new(t, b, key, h, value) != nullptr;
}

int htbl_add(HTBLID htblid, const char *key, HTBL_VALUE value) {
    return htbl_add_hashed(htblid, key, htbl_hash(key), value);
}

int htbl_add_hashed(HTBLID htblid, const char *key, unsigned hash, HTBL_VALUE value) {
    return htbl_add_hashed_at(htblid, key, hash, value) != nullptr;
}

HTBL_VALUE *htbl_add_hashed_at(HTBLID htblid, const char *key, unsigned hash, HTBL_VALUE value) {
    HTBL_CHECK(htblid);
    HTBL_ENTRY *e = insert_new(htblid, bucket_of(htblid, hash), key, hash, value);
    return e != nullptr ? &e->value : nullptr;
}

HTBL_VALUE htbl_get(HTBLID htblid, const char *key) {
    return htbl_get_hashed(htblid, key, htbl_hash(key));
}

HTBL_VALUE htbl_get_hashed(HTBLID htblid, const char *key, unsigned hash) {
    HTBL_CHECK(htblid);
    int b = bucket_of(htblid, hash);
    int at = find_in(htblid, b, key, hash);
    return at >= 0 ? bidx_ent(bucket_bidx(htblid, b))[at]->value : 0;
}

namespace {

// Position of key in its bucket's chain index (the bucket in *b), or -1.
int locate(HTBL *t, const char *key, int *b) {
    unsigned h = htbl_hash(key);
    *b = bucket_of(t, h);
    return find_in(t, *b, key, h);
}

// Removes the entry at position at of bucket b's chain.
void remove_at(HTBL *t, int b, int at) {
    HTBL_BIDX *x = bucket_bidx(t, b);
    HTBL_TAG *tg = bidx_tag(x);
    HTBL_ENTRY **ent = bidx_ent(x);
    HTBL_ENTRY *e = ent[at];
    unsigned tail = x->n - (unsigned)at - 1;
    if ((unsigned)at < tail) {
        memmove(tg + 1, tg, (unsigned)at * sizeof(HTBL_TAG));
        memmove(ent + 1, ent, (unsigned)at * sizeof(HTBL_ENTRY *));
        x->off++;
    } else {
        memmove(tg + at, tg + at + 1, tail * sizeof(HTBL_TAG));
        memmove(ent + at, ent + at + 1, tail * sizeof(HTBL_ENTRY *));
    }
    if (--x->n == 0) x->off = 0;
    // Traversals in this chain past the entry keep their next entry; one
    // about to hand out this entry goes on with its successor, now in its place.
    for (HTBL_TV *tv = t->travs; tv != nullptr; tv = tv->next)
        if (tv->cur_seg * HTBL_SEGMENT_SIZE + tv->cur_slot == b && tv->cur > (unsigned)at) tv->cur--;
    entry_give(t, e);
    t->entry_count--;
}

}  // namespace

int htbl_delete(HTBLID htblid, const char *key) {
    HTBL_CHECK(htblid);
    int b, at = locate(htblid, key, &b);
    if (at < 0) return 0;
    remove_at(htblid, b, at);
    return 1;
}

HTBL_VALUE htbl_take(HTBLID htblid, const char *key) {
    HTBL_CHECK(htblid);
    int b, at = locate(htblid, key, &b);
    if (at < 0) return 0;
    HTBL_VALUE v = bidx_ent(bucket_bidx(htblid, b))[at]->value;
    remove_at(htblid, b, at);
    return v;
}

int htbl_clear(HTBLID htblid) {
    HTBL_CHECK(htblid);
    HTBL *t = htblid;
    MTXID emtx = MTX_OPEN();
    if (emtx == MTXID_BAD) return 0;
    mtx_set_parent(t->mtx, emtx);
    mtx_close(t->entry_mtx);
    t->entry_mtx = emtx;
    // The kept entries went with their context.
    memset(t->spare, 0, sizeof t->spare);
    memset(t->spare_count, 0, sizeof t->spare_count);
    for (int s = 0; s < HTBL_DIRECTORY_SIZE; s++)
        if (t->directory[s] != nullptr)
            for (HTBL_BIDX &x : *t->directory[s]) {
                x.n = 0;
                x.off = 0;
            }
    t->entry_count = 0;
    // Running traversals have nothing left to hand out.
    for (HTBL_TV *tv = t->travs; tv != nullptr; tv = tv->next) {
        tv->cur = 0;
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
    tv->cur = 0;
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
    // Past the end of its chain (also when a split took entries out of
    // it), the traversal moves on to the next bucket's first entry.
    while (tv->cur >= (*t->directory[tv->cur_seg])[tv->cur_slot].n) {
        tv->cur = 0;
        if (++tv->cur_slot >= HTBL_SEGMENT_SIZE) {
            tv->cur_slot = 0;
            if (++tv->cur_seg >= t->segment_count) {
                trav_free(tv);
                return 0;
            }
        }
    }
    HTBL_ENTRY *e = bidx_ent(&(*t->directory[tv->cur_seg])[tv->cur_slot])[tv->cur++];
    if (keyp != nullptr) *keyp = entry_key(e);
    if (valuep != nullptr) *valuep = e->value;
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
