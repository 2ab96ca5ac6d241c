// Name tables: an unordered array of (id, name, value) entries searched
// linearly; ids count up from 1 and are never handed out twice.
#include "ntbl.h"

#include <climits>
#include <cstring>

// Entries are plain values that can be copied between slots, so an entry's position says nothing
// lasting about it; the id and the name identify it.
struct NTBL_ENTRY {
    int id;
    char *name;  // the table's copy, in the names context
    NTBL_VALUE value;
};

// The record is itself a block of the context it names, so closing that context frees the record,
// the entries, the cursors and, through the child context, the names.
struct NTBL {
    MTXID mtx;        // own context: record, entry array, traversals
    MTXID names_mtx;  // child of mtx: the copies of the names
    int capacity;
    int count;
    // Untouched by delete and clear, which is what keeps old ids from coming back.
    int next_id;
    NTBL_ENTRY *entries;
    int signature;
};

// A cursor over the slots. It is a block in the table's context, freed by the ntbl_trav_next call
// that finds no more entries, or together with the table.
struct NTBLT {
    NTBL *ntbl;
    int slot;  // next slot to hand out
    int signature;
};

namespace {

const int NTBL_FIRST_CAPACITY = 10;

void check(const NTBL *t) {
    if (t == nullptr || t->signature != NTBL_SIGNATURE)
        mtx_assert_fail("ntbl->signature == NTBL_SIGNATURE", __FILE__, __LINE__);
}

// Returns t->count when the name is absent. ntbl_add uses that same index as the slot for the new
// entry.
int find(const NTBL *t, const char *name) {
    int i = 0;
    while (i < t->count && strcmp(t->entries[i].name, name) != 0) i++;
    return i;
}

}  // namespace

NTBL *ntbl_create(MTXID parent) {
    // Checked first: the open below may hand out a closed parent's id again.
    if (parent != MTXID_BAD && !mtx_check(parent)) return nullptr;
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return nullptr;
    // Hanging the context below the parent makes closing the parent close the table too.
    if (parent != MTXID_BAD && !mtx_set_parent(parent, mtx)) {
        mtx_close(mtx);
        return nullptr;
    }
    NTBL *t = (NTBL *)mtx_alloc(mtx, sizeof(NTBL));
    NTBL_ENTRY *a =
        t != nullptr ? (NTBL_ENTRY *)mtx_alloc(mtx, NTBL_FIRST_CAPACITY * sizeof(NTBL_ENTRY)) : nullptr;
    // Each step runs only if the one before gave a result, so the three failures meet in one test,
    // and closing mtx frees whatever was obtained.
    MTXID nmtx = a != nullptr ? MTX_OPEN() : MTXID_BAD;
    if (nmtx == MTXID_BAD) {
        mtx_close(mtx);
        return nullptr;
    }
    mtx_set_parent(mtx, nmtx);
    t->mtx = mtx;
    t->names_mtx = nmtx;
    t->capacity = NTBL_FIRST_CAPACITY;
    t->count = 0;
    t->next_id = 1;
    t->entries = a;
    t->signature = NTBL_SIGNATURE;
    return t;
}

// A known name keeps its id and only has its value replaced. Returns the id, or 0 on failure; ids
// start at 1, so 0 is unambiguous.
int ntbl_add(NTBL *t, const char *name, NTBL_VALUE value) {
    check(t);
    int i = find(t, name);
    if (i == t->count) {
        if (t->next_id == INT_MAX) return 0;  // ids are never reused
        if (t->count == t->capacity) {
            if (t->capacity > INT_MAX / 3 * 2) return 0;
            // Capacity grows by half: 10, 15, 22, 33.
            int ncap = t->capacity + t->capacity / 2;
            size_t bytes = (size_t)ncap * sizeof(NTBL_ENTRY);
            if (bytes > 0xffffffffu) return 0;
            NTBL_ENTRY *a = (NTBL_ENTRY *)mtx_realloc(t->mtx, t->entries, (unsigned)bytes);
            if (a == nullptr) return 0;
            t->entries = a;
            t->capacity = ncap;
        }
        size_t len = strlen(name);
        if (len >= 0xffffffffu) return 0;
        // The copy is made before the id and count change, so a failure here adds no entry and
        // uses up no id.
        char *copy = (char *)mtx_copy(t->names_mtx, name, (unsigned)(len + 1));
        if (copy == nullptr) return 0;
        t->entries[i].id = t->next_id++;
        t->entries[i].name = copy;
        t->count++;
    }
    t->entries[i].value = value;
    return t->entries[i].id;
}

// Gives 0 for an absent name, which looks the same as a stored 0.
NTBL_VALUE ntbl_get_value(NTBL *t, const char *name) {
    check(t);
    int i = find(t, name);
    return i < t->count ? t->entries[i].value : 0;
}

int ntbl_get_by_id(NTBL *t, int id, const char **namep, NTBL_VALUE *valuep) {
    check(t);
    if (id <= 0) return 0;
    // Without deletes, the entry with id n sits in slot n - 1.
    int i = id - 1;
    // After a delete the guess can miss. With ids 1, 2, 3 in slots 0 to 2, deleting id 1 moves id
    // 3 into slot 0; looking up 3 finds slot 2 beyond the count and falls back to the scan.
    if (!(i < t->count && t->entries[i].id == id)) {
        i = 0;
        while (i < t->count && t->entries[i].id != id) i++;
        if (i == t->count) return 0;
    }
    if (namep != nullptr) *namep = t->entries[i].name;
    if (valuep != nullptr) *valuep = t->entries[i].value;
    return 1;
}

int ntbl_delete(NTBL *t, const char *name) {
    check(t);
    int i = find(t, name);
    if (i == t->count) return 0;
    mtx_free(t->names_mtx, t->entries[i].name);
    t->count--;
    // The last entry fills the hole, so the entries stay dense but lose their order.
    if (i != t->count) t->entries[i] = t->entries[t->count];
    return 1;
}

int ntbl_clear(NTBL *t) {
    check(t);
    // The new names context is opened before the old one is closed, so a failure leaves the table
    // as it was. The entry array and its capacity are kept.
    MTXID nmtx = MTX_OPEN();
    if (nmtx == MTXID_BAD) return 0;
    mtx_set_parent(t->mtx, nmtx);
    mtx_close(t->names_mtx);
    t->names_mtx = nmtx;
    t->count = 0;
    return 1;
}

int ntbl_destroy(NTBL *t) {
    check(t);
    // This must come before the close, which frees the record that holds the signature.
    t->signature = 0;
    mtx_close(t->mtx);
    return 1;
}

NTBLT *ntbl_trav_start(NTBL *t) {
    check(t);
    NTBLT *tv = (NTBLT *)mtx_alloc(t->mtx, sizeof(NTBLT));
    if (tv == nullptr) return nullptr;
    tv->ntbl = t;
    tv->slot = 0;
    tv->signature = NTBL_SIGNATURE;
    return tv;
}

// Returns the entry's id, or 0 at the end. The call that returns 0 also frees the cursor, so it
// must not be passed in again.
int ntbl_trav_next(NTBLT *tv, const char **namep, NTBL_VALUE *valuep) {
    if (tv == nullptr || tv->signature != NTBL_SIGNATURE)
        mtx_assert_fail("ntblt->signature == NTBL_SIGNATURE", __FILE__, __LINE__);
    NTBL *t = tv->ntbl;
    if (t == nullptr || t->signature != NTBL_SIGNATURE)
        mtx_assert_fail("ntblt->ntbl->signature == NTBL_SIGNATURE", __FILE__, __LINE__);
    if (tv->slot >= t->count) {
        tv->signature = 0;
        mtx_free(t->mtx, tv);
        return 0;
    }
    NTBL_ENTRY *e = &t->entries[tv->slot++];
    if (namep != nullptr) *namep = e->name;
    if (valuep != nullptr) *valuep = e->value;
    return e->id;
}

int ntbl_count(NTBL *t) {
    check(t);
    return t->count;
}

int ntbl_capacity(NTBL *t) {
    check(t);
    return t->capacity;
}

MTXID ntbl_mtx(NTBL *t) {
    check(t);
    return t->mtx;
}
