// Memory contexts: one process-wide table of context records, each owning an
// array of heap block pointers; contexts form a forest through parent, first
// child and next sibling links. Main thread only, no locks.
#include "mtx.h"

#include <malloc.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emi.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MTX_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MTX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define MTX_POISON(p, n) ((void)(p), (void)(n))
#define MTX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Every block carries a small header in front of it holding its slot in the
// owner's block array, so that freeing, resizing or moving a block finds its
// slot at once, and one word for the block's user. Blocks stay aligned for
// any 8-byte value.
struct BLOCK_HEAD {
    unsigned slot;
    uint32_t word;
};
const size_t MTX_HEAD = sizeof(BLOCK_HEAD);
static_assert(offsetof(BLOCK_HEAD, word) + sizeof(uint32_t) == MTX_HEAD, "the user word ends the header");

BLOCK_HEAD *head_of(void *block) {
    return (BLOCK_HEAD *)((char *)block - MTX_HEAD);
}
void *block_of(void *raw) {
    return (char *)raw + MTX_HEAD;
}

struct MTX_REC {
    void **blocks;       // block pointers owned by the context
    unsigned capacity;   // slots of blocks (0: no array)
    unsigned count;      // live blocks, in slots 0 .. count-1
    MTXID next;          // next record of the live or free list
    MTXID prev;          // previous record of that list
    MTXID parent;        // MTXID_BAD for a root
    MTXID first_child;   // MTXID_BAD when none
    MTXID next_sibling;  // next child of the same parent
    const char *file;    // creator's source file (not copied)
    int line;            // creator's source line
    bool open;           // on the live list
    uint64_t serial;     // number of this opening (ids are reused, serials never)
};

const int MTX_FIRST_RECORDS = 32;
const unsigned MTX_FIRST_SLOTS = 4;
const unsigned MTX_KEEP_SLOTS = 41;  // closed records keep arrays up to this size
const int MTX_COMPACT_EVERY = 5001;  // closes between heap compactions

MTX_REC *mtx_table = nullptr;
uint64_t mtx_serials = 0;  // openings so far
int mtx_capacity = 0;      // records the table has room for
int mtx_hwm = 0;           // records ever handed out
MTXID mtx_live = MTXID_BAD;
MTXID mtx_freelist = MTXID_BAD;
unsigned mtx_nopen = 0;
int mtx_closes = 0;  // closes since the last compaction
int (*mtx_oom_hook)(void) = nullptr;
int mtx_oom_flag = 0;
int mtx_fail_allocs = 0;  // test seam: plain heap requests still to fail

// Plain heap requests, the only place where the test seam acts.
void *heap_malloc(size_t size) {
    if (mtx_fail_allocs > 0) {
        --mtx_fail_allocs;
        return nullptr;
    }
    return malloc(size);
}

void *heap_realloc(void *old, size_t size) {
    if (mtx_fail_allocs > 0) {
        --mtx_fail_allocs;
        return nullptr;
    }
    return realloc(old, size);
}

void raise_oom(void) {
    EMI(1, EMI_NO_MEMORY);
    emi_flush(0);
}

// Called after a plain heap request failed: asks the hook for retries.
void *oom_retry(void *old, size_t size, bool resize) {
    mtx_oom_flag = 1;
    for (;;) {
        int (*hook)(void) = mtx_oom_hook;
        if (hook == nullptr) {
            fputs("Out of memory\n", stderr);
            raise_oom();
            return nullptr;
        }
        if (hook() == 0) return nullptr;  // the hook reports for itself
        mtx_oom_flag = 0;
        void *p = resize ? heap_realloc(old, size) : heap_malloc(size);
        if (p != nullptr) return p;
    }
}

void *heap_get(size_t size) {
    if (size == 0) size = 1;
    void *p = heap_malloc(size);
    return p != nullptr ? p : oom_retry(nullptr, size, false);
}

void *heap_resize(void *old, size_t size) {
    if (size == 0) size = 1;
    void *p = heap_realloc(old, size);
    return p != nullptr ? p : oom_retry(old, size, true);
}

// Small blocks freed are kept for the next allocations of their size: a
// server opens and closes contexts of a few small blocks for every request,
// and a hit costs a fraction of a heap request and its free. Heap chunks are
// asked for in sizes of 16k+8 bytes, the sizes the C library hands out
// anyway, so that a chunk's usable size names its class. Each class keeps a
// few chunks; a kept chunk is poisoned for the address sanitizer, so a use
// after free is still reported.
const size_t MTX_CACHE_CLASSES = 32;     // classes 1 .. 32: chunks of 24 .. 520 bytes
const unsigned MTX_CACHE_DEPTH = 16;     // chunks kept per class up to 264 bytes
const unsigned MTX_CACHE_DEPTH_BIG = 4;  // and per larger class
const size_t MTX_CACHE_MAX = 16 * MTX_CACHE_CLASSES + 8;

struct CHUNK_CACHE {
    unsigned count;
    void *chunks[MTX_CACHE_DEPTH];
};
CHUNK_CACHE mtx_cache[MTX_CACHE_CLASSES + 1];

// The class of a chunk of at least need bytes.
inline size_t class_of_need(size_t need) {
    return need <= 24 ? 1 : (need - 8 + 15) / 16;
}

// The size to ask the heap for: small sizes rounded up to their class.
inline size_t chunk_size(size_t need) {
    return need <= MTX_CACHE_MAX ? 16 * class_of_need(need) + 8 : need;
}

// A chunk of a small class from the cache, nil when none is kept. While the
// test seam makes heap requests fail the cache is passed by.
inline void *cache_take(size_t need) {
    if (need > MTX_CACHE_MAX || mtx_fail_allocs > 0) return nullptr;
    size_t k = class_of_need(need);
    CHUNK_CACHE &c = mtx_cache[k];
    if (c.count == 0) return nullptr;
    void *raw = c.chunks[--c.count];
    MTX_UNPOISON(raw, 16 * k + 8);
    return raw;
}

// Frees a chunk, or keeps it when its class has room.
void chunk_free(void *raw) {
    size_t usable = malloc_usable_size(raw);
    if (usable <= MTX_CACHE_MAX) {
        size_t k = (usable - 8) / 16;
        CHUNK_CACHE &c = mtx_cache[k];
        if (c.count < (k <= 16 ? MTX_CACHE_DEPTH : MTX_CACHE_DEPTH_BIG)) {
            MTX_POISON(raw, usable);
            c.chunks[c.count++] = raw;
            return;
        }
    }
    free(raw);
}

// Resizes a chunk to need bytes (a chunk size). Small chunks change class
// through the cache, keeping the bytes both sizes hold; nil on failure, the
// old chunk then unchanged.
void *chunk_resize(void *old, size_t need) {
    size_t have = malloc_usable_size(old);
    if (need > MTX_CACHE_MAX || have > MTX_CACHE_MAX) return heap_resize(old, need);
    if (need <= have && have < need + 16) return old;  // the same class
    void *raw = cache_take(need);
    if (raw == nullptr) raw = heap_get(need);
    if (raw == nullptr) return nullptr;
    memcpy(raw, old, need < have ? need : have);
    chunk_free(old);
    return raw;
}

bool id_ok(MTXID id) {
    return id >= 0 && id < mtx_hwm && mtx_table[id].open;
}

[[gnu::noinline, gnu::cold]] bool bad_id(MTXID id) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", (int)id);
    EMI(2, EMI_MTX_BAD_ID, buf);
    return false;
}

// Closed, out-of-range and MTXID_BAD ids fail with message 102.
inline bool check_id(MTXID id) {
    return id_ok(id) ? true : bad_id(id);
}

void list_unlink(MTXID id, MTXID *head) {
    MTX_REC *r = &mtx_table[id];
    if (r->prev != MTXID_BAD)
        mtx_table[r->prev].next = r->next;
    else
        *head = r->next;
    if (r->next != MTXID_BAD) mtx_table[r->next].prev = r->prev;
    r->next = r->prev = MTXID_BAD;
}

void list_push(MTXID id, MTXID *head) {
    MTX_REC *r = &mtx_table[id];
    r->prev = MTXID_BAD;
    r->next = *head;
    if (*head != MTXID_BAD) mtx_table[*head].prev = id;
    *head = id;
}

// Removes id from its parent's child list; it must be there.
void unlink_child(MTXID id) {
    MTX_REC *r = &mtx_table[id];
    MTXID *link = &mtx_table[r->parent].first_child;
    while (*link != id) {
        if (*link == MTXID_BAD) mtx_assert_fail("child in parent's child list", __FILE__, __LINE__);
        link = &mtx_table[*link].next_sibling;
    }
    *link = r->next_sibling;
    r->parent = MTXID_BAD;
    r->next_sibling = MTXID_BAD;
}

// Frees the blocks of one record; unless kept, the record goes to the free list.
void release(MTXID id, bool keep) {
    MTX_REC *r = &mtx_table[id];
    for (unsigned i = 0; i < r->count; i++) chunk_free(head_of(r->blocks[i]));
    r->count = 0;
    if (r->capacity > MTX_KEEP_SLOTS) {
        free(r->blocks);
        r->blocks = nullptr;
        r->capacity = 0;
    }
    if (keep) return;
    list_unlink(id, &mtx_live);
    list_push(id, &mtx_freelist);
    r->open = false;
    mtx_nopen--;
}

// Close (or clear) a context and all its descendants. The descendants are
// visited depth first in pre-order through the tree links themselves, which
// stay intact until a record is reopened, so no scratch memory is needed.
void close_worker(MTXID id, bool clear) {
    if (!clear && mtx_table[id].parent != MTXID_BAD) unlink_child(id);
    if (mtx_table[id].first_child == MTXID_BAD) {
        release(id, clear);  // most contexts have no subtree to walk
    } else {
        MTXID cur = id;
        for (;;) {
            release(cur, clear && cur == id);
            if (mtx_table[cur].first_child != MTXID_BAD) {
                cur = mtx_table[cur].first_child;
                continue;
            }
            while (cur != id && mtx_table[cur].next_sibling == MTXID_BAD) cur = mtx_table[cur].parent;
            if (cur == id) break;
            cur = mtx_table[cur].next_sibling;
        }
    }
    if (clear) {
        mtx_table[id].first_child = MTXID_BAD;
        return;
    }
    if (++mtx_closes >= MTX_COMPACT_EVERY) {
        mtx_closes = 0;
        malloc_trim(0);
    }
}

// Makes room for one more block pointer in the context's array.
bool grow_room(MTXID id) {
    MTX_REC *r = &mtx_table[id];
    if (r->capacity == 0) {
        void **a = (void **)heap_get(MTX_FIRST_SLOTS * sizeof(void *));
        if (a == nullptr) return false;
        r = &mtx_table[id];  // a hook may have moved the table
        r->blocks = a;
        r->capacity = MTX_FIRST_SLOTS;
        return true;
    }
    unsigned cap = r->capacity;
    if (cap > UINT_MAX / 3 * 2) {
        raise_oom();
        return false;
    }
    unsigned ncap = cap + cap / 2;
    void **a = (void **)heap_resize(r->blocks, (size_t)ncap * sizeof(void *));
    if (a == nullptr) {
        raise_oom();
        return false;
    }
    r = &mtx_table[id];
    r->blocks = a;
    r->capacity = ncap;
    return true;
}

inline bool make_room(MTXID id) {
    const MTX_REC *r = &mtx_table[id];
    return r->count < r->capacity || grow_room(id);
}

// Slot of a block, read from its header; a pointer that is not in that slot
// of the context is foreign, a programming error of the caller.
unsigned find_slot(MTXID id, void *block) {
    MTX_REC *r = &mtx_table[id];
    unsigned slot = head_of(block)->slot;
    if (slot >= r->count || r->blocks[slot] != block) mtx_assert_fail(nullptr, __FILE__, __LINE__);
    return slot;
}

// Stores a block in a slot of the context and in its header.
void put_slot(MTX_REC *r, unsigned slot, void *block) {
    r->blocks[slot] = block;
    head_of(block)->slot = slot;
}

// A new block in a chunk the context has room for: its slot taken and
// its user word cleared.
void *place(MTX_REC *r, void *raw) {
    void *p = block_of(raw);
    put_slot(r, r->count++, p);
    head_of(p)->word = 0;
    return p;
}

// The last slot's block moves into the freed slot.
void remove_slot(MTXID id, unsigned slot) {
    MTX_REC *r = &mtx_table[id];
    r->count--;
    if (slot != r->count) put_slot(r, slot, r->blocks[r->count]);
}

}  // namespace

void mtx_assert_fail(const char *expr, const char *file, int line) {
    if (expr != nullptr)
        fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    else
        fprintf(stderr, "Assertion failed: file %s, line %d\n", file, line);
    fflush(stderr);
    abort();
}

MTXID mtx_open(const char *file, int line) {
    if (mtx_table == nullptr) {
        MTX_REC *t = (MTX_REC *)heap_get(MTX_FIRST_RECORDS * sizeof(MTX_REC));
        if (t == nullptr) return MTXID_BAD;
        mtx_table = t;
        mtx_capacity = MTX_FIRST_RECORDS;
    }
    MTXID id;
    if (mtx_freelist != MTXID_BAD) {
        id = mtx_freelist;
        list_unlink(id, &mtx_freelist);
    } else {
        if (mtx_hwm == mtx_capacity) {
            long long want = (long long)mtx_capacity + mtx_capacity / 2;
            int ncap = want > INT_MAX ? INT_MAX : (int)want;
            MTX_REC *t = (MTX_REC *)heap_resize(mtx_table, (size_t)ncap * sizeof(MTX_REC));
            if (t == nullptr) return MTXID_BAD;
            mtx_table = t;
            mtx_capacity = ncap;
        }
        id = mtx_hwm;
        mtx_table[id].blocks = nullptr;
        mtx_table[id].capacity = 0;
        mtx_hwm++;
        if (mtx_hwm == MTXID_BAD) {
            EMI(0, EMI_MTX_IDS_EXHAUSTED);
            emi_flush(0);
            mtx_assert_fail("mtx_high_water < MTXID_BAD", __FILE__, __LINE__);
        }
    }
    MTX_REC *r = &mtx_table[id];
    r->count = 0;
    r->parent = r->first_child = r->next_sibling = MTXID_BAD;
    r->file = file;
    r->line = line;
    r->open = true;
    r->serial = ++mtx_serials;
    list_push(id, &mtx_live);
    mtx_nopen++;
    return id;
}

int mtx_close(MTXID id) {
    if (!check_id(id)) return 1;
    close_worker(id, false);
    return 1;
}

int mtx_clear(MTXID id) {
    if (!check_id(id)) return 1;
    close_worker(id, true);
    // Its blocks are gone: a holder of the old serial must see that.
    mtx_table[id].serial = ++mtx_serials;
    return 1;
}

void *mtx_alloc(MTXID id, unsigned int size) {
    if (!check_id(id)) return nullptr;
    if (!make_room(id)) return nullptr;
    size_t need = (size_t)(size == 0 ? 1 : size) + MTX_HEAD;
    void *raw = cache_take(need);
    if (raw == nullptr) raw = heap_get(chunk_size(need));
    if (raw == nullptr) return nullptr;
    return place(&mtx_table[id], raw);
}

void *mtx_try_alloc(MTXID id, unsigned int size) {
    if (!id_ok(id) || mtx_fail_allocs > 0) return nullptr;
    MTX_REC *r = &mtx_table[id];
    if (r->count == r->capacity) return nullptr;
    size_t need = (size_t)(size == 0 ? 1 : size) + MTX_HEAD;
    void *raw = cache_take(need);
    if (raw == nullptr) raw = malloc(chunk_size(need));
    if (raw == nullptr) return nullptr;
    return place(r, raw);
}

void *mtx_realloc(MTXID id, void *block, unsigned int size) {
    if (!check_id(id)) return nullptr;
    unsigned slot = find_slot(id, block);
    void *raw = chunk_resize(head_of(block), chunk_size((size_t)(size == 0 ? 1 : size) + MTX_HEAD));
    if (raw == nullptr) {
        raise_oom();
        return nullptr;
    }
    void *p = block_of(raw);
    put_slot(&mtx_table[id], slot, p);
    return p;
}

int mtx_free(MTXID id, void *block) {
    if (!check_id(id)) return 0;
    unsigned slot = find_slot(id, block);
    chunk_free(head_of(block));
    remove_slot(id, slot);
    return 1;
}

void *mtx_copy(MTXID id, const void *src, unsigned int size) {
    if (size == 0) mtx_assert_fail("size > 0", __FILE__, __LINE__);
    void *p = mtx_alloc(id, size);
    if (p != nullptr) memcpy(p, src, size);
    return p;
}

int mtx_move(MTXID dst, MTXID src, void *block) {
    if (!check_id(dst) || !check_id(src)) return 0;
    unsigned slot = find_slot(src, block);
    if (!make_room(dst)) return 0;
    MTX_REC *d = &mtx_table[dst];
    if (dst == src) return 1;
    remove_slot(src, slot);
    put_slot(d, d->count++, block);
    return 1;
}

int mtx_set_parent(MTXID parent, MTXID child) {
    if (!check_id(parent) || !check_id(child)) return 0;
    if (parent == child) return 1;
    // A context below its own descendant would make a cycle that no close ends.
    for (MTXID a = parent; a != MTXID_BAD; a = mtx_table[a].parent) {
        if (a == child) {
            char cbuf[16], pbuf[16];
            snprintf(cbuf, sizeof cbuf, "%d", (int)child);
            snprintf(pbuf, sizeof pbuf, "%d", (int)parent);
            EMI(2, EMI_MTX_CHILD_OF_DESCENDANT, cbuf, pbuf);
            return 0;
        }
    }
    if (mtx_table[child].parent != MTXID_BAD) unlink_child(child);
    MTX_REC *c = &mtx_table[child];
    MTX_REC *p = &mtx_table[parent];
    c->parent = parent;
    c->next_sibling = p->first_child;
    p->first_child = child;
    return 1;
}

MTXID mtx_get_parent(MTXID id) {
    if (id == MTXID_BAD) return MTXID_BAD;
    if (!check_id(id)) return MTXID_BAD;
    return mtx_table[id].parent;
}

int mtx_dump(MTXID, const char *) {
    return 1;
}

void mtx_set_oom_hook(MTX_OOM_HOOK hook) {
    mtx_oom_hook = hook;
}

MTX_OOM_HOOK mtx_get_oom_hook(void) {
    return mtx_oom_hook;
}

int mtx_oom_first(void) {
    return mtx_oom_flag;
}

int mtx_check(MTXID id) {
    return check_id(id) ? 1 : 0;
}

int mtx_is_open(MTXID id) {
    return id_ok(id) ? 1 : 0;
}

uint64_t mtx_serial(MTXID id) {
    return id_ok(id) ? mtx_table[id].serial : 0;
}

unsigned mtx_block_count(MTXID id) {
    return id_ok(id) ? mtx_table[id].count : 0;
}

unsigned mtx_open_count(void) {
    return mtx_nopen;
}

unsigned mtx_total_blocks(void) {
    unsigned n = 0;
    for (MTXID id = mtx_live; id != MTXID_BAD; id = mtx_table[id].next) n += mtx_table[id].count;
    return n;
}

int mtx_high_water(void) {
    return mtx_hwm;
}

int mtx_table_capacity(void) {
    return mtx_capacity;
}

void mtx_test_fail_allocs(int n) {
    mtx_fail_allocs = n > 0 ? n : 0;
}
