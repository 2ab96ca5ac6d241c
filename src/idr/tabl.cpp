// Table values.
#include <climits>
#include <cstring>

#include "cpst.h"
#include "dary.h"
#include "dint.h"
#include "dutl.h"
#include "emi.h"
#include "tabl.h"

// Stores associative tables in cells: two parallel arrays of keys and values share positions, and
// a hash table maps the text form of a key to its position. A lookup builds that text in a shared
// buffer, finds or appends the position and returns the value cell in place. A removal moves the
// last entry into the gap, using saved addresses of hash values to renumber it. A one-entry cache
// speeds up repeated integer-like keys and has to be dropped when positions change. The body lives
// in its own memory context, so closing that context ends the table.
#define TABL_POS_BASE 1

// The cell must be set: in an unset one ptrval leads to the templates, not to a TABL.
TABL *tabl_body(const DVAL *cell) {
    TABL *t = (TABL *)cell->ptrval;
    DVAL_ASSERT(t != nullptr);
    DVAL_ASSERT(t->signature == TABL_SIGNATURE);
    return t;
}

// Both tests are needed, as a move in tabl_assign leaves its source flagged INIT with a nil
// ptrval. Such a cell counts as an empty table.
static bool is_set_table(const DVAL *cell) {
    return dval_is_init(cell) && cell->ptrval != nullptr;
}

// Relies on the integer-like basetypes being numbered in a row. A generic key is left out even
// when it holds an integer, so it goes by its text.
static bool is_integral_key(const DVAL *key) {
    int g = dval_gbt_of(key);
    return !dval_is_generic(key) && g >= BT_INTEGER && g <= BT_TIME;
}

static void clear_cache(TABL *t) {
    t->cached_key = TABL_NO_CACHE;
    t->cached_index = 0;
    t->cached_bt = 0;
}

// The basetype is kept beside the number so that equal numbers of two basetypes are not taken for
// one key.
static void set_cache(TABL *t, const DVAL *key, int p) {
    t->cached_key = dval_int_of(key);
    t->cached_index = p;
    t->cached_bt = dval_gbt_of(key);
}

// A set string that holds its body, not generic: the common key.
static bool is_plain_string(const DVAL *key) {
    return dval_body_of(key, BT_STRING) != nullptr;
}

// The key's text form, built from the held value with the generic bit cleared.
static const char *key_text(TABL *t, const DVAL *key) {
    if (is_plain_string(key) && ((const dstr *)key->ptrval)->used < (1u << 20)) {
        // Written straight into the buffer, made room for the worst case
        // first: 'l', at most seven digits, ',', each byte escaped and the
        // NUL.
        const dstr *s = (const dstr *)key->ptrval;
        dstr *b = t->keybuf;
        // For "abc" used is 4 with the NUL, so room is 16: 9 for the prefix, 6 for three escaped
        // bytes and 1 for the NUL.
        unsigned room = 2 * s->used + 8;
        if (room > b->capacity) {
            if ((b = dstr_grow(t->mtx, b, room)) == nullptr) return nullptr;
            t->keybuf = b;
        }
        char *o = dstr_put_form(dstr_text(b), s);
        *o = '\0';
        // Counts the NUL, so a copy of used bytes, as lookup makes into held, is a complete
        // string.
        b->used = (uint32_t)(o - dstr_text(b)) + 1;
        return dstr_text(b);
    }
    DVAL k;
    if (dval_is_generic(key)) {
        // A generic holds its value behind its own cell (never an inline body).
        k = *key;
        k.tword &= ~DVAL_GENERIC_BIT;
        key = &k;
    }
    // dint_encode appends, so the text of the previous key has to go first.
    dstr_clear(t->keybuf);
    dstr *b = dint_encode(t->mtx, t->keybuf, key, 0);
    if (b == nullptr) return nullptr;
    t->keybuf = b;
    return dstr_text(b);
}

// Room in t->kval for n positions.
static bool kval_reserve(TABL *t, int n) {
    if (n <= t->kval_cap) return true;
    // Doubles from 8, so n = 9 gives 16. The sum is done in 64 bits, which lets the byte check
    // below see a size that an int could not hold.
    int64_t cap = t->kval_cap > 0 ? t->kval_cap : 8;
    while (cap < n) cap *= 2;
    uint64_t bytes = (uint64_t)cap * sizeof(HTBL_VALUE *);
    if (bytes > 0xffffffffu) {
        EMI(2, EMI_ARY_TOO_LARGE);
        return false;
    }
    void *b = t->kval != nullptr ? mtx_realloc(t->mtx, t->kval, (unsigned)bytes)
                                 : mtx_alloc(t->mtx, (unsigned)bytes);
    // On failure the old block and kval_cap are still in force.
    if (b == nullptr) return false;
    t->kval = (HTBL_VALUE **)b;
    t->kval_cap = (int)cap;
    return true;
}

// Enters the key text txt (hash h), absent from the hash table, for position
// p (room for it reserved).
static bool index_key(TABL *t, const char *txt, unsigned h, int p) {
    // Stored one higher than the position because the hash answers 0 for an absent key: position 0
    // is held as 1.
    HTBL_VALUE *w = htbl_add_hashed_at(t->htbl, txt, h, (HTBL_VALUE)p + TABL_POS_BASE);
    if (w == nullptr) return false;
    // This is the address of the value inside the hash entry, so the entry must stay where it is
    // while other keys come and go.
    t->kval[p] = w;
    return true;
}

TABL *tabl_create(MTXID owner) {
    MTXID m = mtx_open(__FILE__, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    // The context is tied to its owner before anything is allocated in it. From here on, a failure
    // has just this one context to close.
    if (owner != MTXID_BAD && !mtx_set_parent(owner, m)) {
        mtx_close(m);
        return nullptr;
    }
    TABL *t = (TABL *)mtx_alloc(m, sizeof(TABL));
    // Each step runs only if the one before it worked, so the single test of kb covers all three.
    HTBLID h = t ? htbl_create(m) : HTBLID_BAD;
    dstr *kb = h ? dstr_create(m, nullptr, 0) : nullptr;
    if (kb == nullptr) {
        mtx_close(m);
        return nullptr;
    }
    memset((void *)t, 0, sizeof *t);
    t->mtx = m;
    t->htbl = h;
    dval_set(&t->deflt, BT_VOID, 0, MTXID_BAD, 0);
    t->keybuf = kb;
    dval_set(&t->keys, BT_ARRAY, 0, m, 0);
    dval_set(&t->values, BT_ARRAY, 0, m, 0);
    t->size = 0;
    t->max = 0;
    // With -1 the first entry dropped by the size limit is the one at position 0.
    t->lastdel = -1;
    clear_cache(t);
    t->signature = TABL_SIGNATURE;
    return t;
}

int tabl_templates(const DVAL *cell, DVAL **key, DVAL **value) {
    if (dval_is_init(cell)) {
        TABL *t = tabl_body(cell);
        *key = dary_template(&t->keys);
        *value = dary_template(&t->values);
        return 1;
    }
    // An unset cell points straight at the key template. The value template follows after as many
    // cells as the key template takes up.
    DVAL *k = (DVAL *)cell->ptrval;
    *key = k;
    *value = k + dint_run_len(k);
    return 1;
}

int tabl_init(DVAL *cell) {
    DVAL_ASSERT(dval_gbt_of(cell) == BT_TABLE);
    if (dval_is_init(cell)) return 1;
    DVAL *kt, *vt;
    // The templates are fetched first, since ptrval is their link to this cell and is overwritten
    // once the table is set.
    tabl_templates(cell, &kt, &vt);
    TABL *t = tabl_create(cell->utlval);
    if (t == nullptr) return 0;
    t->keys.tword = 0;
    dval_set(&t->keys, BT_ARRAY, ABSP, t->mtx, 0);
    t->keys.ptrval = kt;
    t->values.tword = 0;
    dval_set(&t->values, BT_ARRAY, ABSP, t->mtx, 0);
    t->values.ptrval = vt;
    // The cell has not been touched yet, so after a failure it is still unset and keeps its
    // templates.
    if (!dary_init(&t->keys, 0) || !dary_init(&t->values, 0)) {
        mtx_close(t->mtx);
        return 0;
    }
    cell->ptrval = t;
    dval_put_flags(cell, INIT | ABSP);
    return 1;
}

int tabl_count(const DVAL *cell) {
    return is_set_table(cell) ? tabl_body(cell)->size : 0;
}

// Removes the entry at position p; unhashed: its key has left the hash table
// already.
static int delete_at(TABL *t, int p, MTXID mtx, DVAL *out, bool unhashed) {
    // The cached index may be p itself or the last position, which is about to move.
    clear_cache(t);
    DVAL *k = dary_elmt_at(&t->keys, p, 0);
    if (k == nullptr) return 0;
    if (!unhashed) {
        // The text is built from the stored key, so this has to come before the key is freed.
        const char *txt = key_text(t, k);
        if (txt == nullptr) return 0;
        htbl_delete(t->htbl, txt);
    }
    dutl_free(k);
    int nv = dary_size(&t->values);
    if (p < nv) {
        DVAL *v = dary_elmt_at(&t->values, p, 0);
        // Pointers into the value's cells are dealt with while the cells still hold it, before it
        // is moved out or freed.
        dutl_ptr_gone(v, v + dary_body(&t->values)->esize);
        if (out != nullptr) {
            if (!dutl_move(mtx, v, out)) return 0;
        } else {
            dutl_free(v);
        }
    }
    t->size--;
    // After the decrement t->size is the last position. With five entries and p = 1, entry 4 is
    // copied to position 1 and its hash value becomes 2. Removing the last entry needs no copy.
    if (t->size >= 1 && t->size != p) {
        dary_copy_elmt(&t->keys, t->size, p);
        if (t->size < nv) dary_copy_elmt(&t->values, t->size, p);
        // The saved address leads straight to the moved key's hash value, so its text need not be
        // built again.
        HTBL_VALUE *w = t->kval[t->size];
        *w = (HTBL_VALUE)p + TABL_POS_BASE;
        t->kval[p] = w;
    }
    dary_drop_last(&t->keys);
    if (dary_size(&t->values) > t->size) dary_drop_last(&t->values);
    return 1;
}

// Whether a key's body is what a copy of it would be (its text up to the
// first NUL, the least capacity): a new entry may then take the body itself.
static bool copy_like(const dstr *s) {
    size_t n = strlen(dstr_text(s));
    // "abc" passes with used 4 and capacity 8, eight letters with 9 and 9. A NUL inside the text
    // makes n too short and fails the first test.
    return n + 1 == s->used && s->capacity == (n + 1 < 8 ? 8 : n + 1);
}

// tabl_lookup; spare, when not nil, is the caller's key cell, which the caller
// drops after: a new entry takes its string body when that is what a copy
// would be (spare then holds none).
static DVAL *lookup(DVAL *cell, const DVAL *key, int create, DVAL *spare) {
    if (!dval_is_init(cell)) {
        // Reading from an unset table is an error, while a creating lookup sets it up first.
        if (!create) {
            EMI(2, EMI_TBL_UNSET_DATA);
            return nullptr;
        }
        if (!tabl_init(cell)) return nullptr;
    }
    TABL *t = tabl_body(cell);
    // A key cell inside this table's keys array would move when it grows.
    DVAL kc;
    if (dval_gbt_of(key) != BT_COMP) {
        // One cell is copied and the string body stays shared. A composite key is left in place.
        kc = *key;
        key = &kc;
    }
    bool integral = is_integral_key(key);
    // A key whose number equals TABL_NO_CACHE cannot match here and goes through the hash.
    if (integral && t->cached_key != TABL_NO_CACHE && t->cached_key == dval_int_of(key) &&
        t->cached_bt == dval_gbt_of(key))
        return dary_elmt(&t->values, t->cached_index, 1);
    const char *txt = key_text(t, key);
    if (txt == nullptr) return nullptr;
    unsigned h = htbl_hash(txt);
    HTBL_VALUE hv = htbl_get_hashed(t->htbl, txt, h);
    int p;
    if (hv != 0) {
        p = (int)(hv - TABL_POS_BASE);
    } else if (!create) {
        // The caller gets the address of the default itself. It is not copied and no entry is made
        // for the key.
        if (dval_is_generic(&t->deflt) || dval_gbt_of(&t->deflt) != BT_VOID) return &t->deflt;
        EMI(2, EMI_TBL_NO_ELEMENT);
        return nullptr;
    } else {
        if (t->size == INT_MAX - 1) {
            EMI(2, EMI_ARY_TOO_LARGE);
            return nullptr;
        }
        // The key's text is kept for the insert below (storing a key other
        // than a string may build texts again in the key buffer); a long one
        // is built again.
        char held[64];
        bool plain = is_plain_string(key);
        size_t tl = t->keybuf->used;
        bool kept = plain || tl <= sizeof held;
        if (kept && !plain) memcpy(held, txt, tl);
        p = t->size;
        // Done before the arrays grow, so running out of memory here leaves keys and size in step.
        if (!kval_reserve(t, p + 1)) return nullptr;
        DVAL *ke = dary_elmt_at(&t->keys, p, 1);
        if (ke == nullptr) return nullptr;
        DVAL k;
        const DVAL *kv = key;
        // Going into a typed slot, a generic key is judged and stored by the value it holds.
        if (dval_is_generic(key) && !dval_is_generic(dary_template(&t->keys))) {
            k = *key;
            k.tword &= ~DVAL_GENERIC_BIT;
            kv = &k;
        }
        // Every key has the key template's basetype (any, for a generic or
        // void template): another is refused as an assignment of it is.
        int tbt = dval_bt_of(ke), kbt = dval_bt_of(kv);
        if (tbt != kbt && tbt != BT_GENERIC && tbt != BT_VOID) {
            // Takes back the slot added above, so that the keys array again has t->size entries.
            dary_drop_last(&t->keys);
            EMI(2, EMI_XO_ASSIGN_TYPE);
            return nullptr;
        }
        // A string slot takes the body as a string assignment moves it.
        bool take = plain && spare != nullptr && tbt == BT_STRING && is_plain_string(spare) &&
                    copy_like((const dstr *)spare->ptrval);
        if (!(take ? dstr_assign(ke, spare, 0) : dutl_assign(ke, (DVAL *)kv, 1))) {
            dary_drop_last(&t->keys);
            return nullptr;
        }
        t->size++;
        if (!plain) txt = kept ? held : key_text(t, key);
        // Absent: the lookup above missed it and nothing has touched the hash since.
        if (txt == nullptr || !index_key(t, txt, h, p)) return nullptr;
        if (t->max > 0 && t->size > t->max) {
            // Positions are dropped in rotation. With max 3, a fourth key makes size 4 and lastdel
            // goes from -1 to 0; the next ones drop 1, then 2, and then 2 + 1 >= 3 wraps it to 0.
            if ((int64_t)t->lastdel + 1 >= (int64_t)t->size - 1)
                t->lastdel = 0;
            else
                t->lastdel++;
            // The new entry needs its value cell now, because delete_at moves key and value
            // together into the freed position.
            if (dary_elmt(&t->values, p, 1) == nullptr) return nullptr;
            if (!delete_at(t, t->lastdel, t->mtx, nullptr, false)) return nullptr;
            // The new entry was last, so the removal has just moved it to this position.
            p = t->lastdel;
        }
    }
    DVAL *v = dary_elmt_at(&t->values, p, 1);
    if (v == nullptr) return nullptr;
    // Done last, as delete_at clears the cache and p may have changed.
    if (integral) set_cache(t, dary_elmt_at(&t->keys, p, 0), p);
    return v;
}

DVAL *tabl_lookup(DVAL *cell, const DVAL *key, int create) {
    return lookup(cell, key, create, nullptr);
}

DVAL *tabl_lookup_taking(DVAL *cell, DVAL *key, int create) {
    return lookup(cell, key, create, key);
}

int tabl_key_at(MTXID mtx, DVAL *cell, int position, DVAL *out) {
    if (!dval_is_init(cell)) {
        EMI(2, EMI_TBL_UNSET_DATA);
        return 0;
    }
    TABL *t = tabl_body(cell);
    // A position names this key only until a removal, which may put the last entry there.
    DVAL *k = dary_elmt(&t->keys, position, 0);
    if (k == nullptr) return 0;
    return dutl_copy(mtx, k, out);
}

int tabl_delete(MTXID mtx, DVAL *cell, const DVAL *key, DVAL *out) {
    if (!is_set_table(cell)) return 1;
    TABL *t = tabl_body(cell);
    if (t->size == 0) return 1;
    clear_cache(t);
    const char *txt = key_text(t, key);
    if (txt == nullptr) return 0;
    // Finds and removes the key in one step, which is why delete_at is told that it is unhashed.
    HTBL_VALUE hv = htbl_take(t->htbl, txt);
    // A missing key counts as success and leaves out untouched.
    if (hv == 0) return 1;
    return delete_at(t, (int)(hv - TABL_POS_BASE), mtx, out, true);
}

int tabl_exists(DVAL *cell, const DVAL *key) {
    if (!is_set_table(cell)) return 0;
    TABL *t = tabl_body(cell);
    const char *txt = key_text(t, key);
    if (txt == nullptr) return 0;
    HTBL_VALUE hv = htbl_get(t->htbl, txt);
    if (hv == 0) return 0;
    // Primes the cache, so a tabl_lookup of the same key can skip the text and the hash.
    if (is_integral_key(key)) set_cache(t, key, (int)(hv - TABL_POS_BASE));
    return 1;
}

int tabl_clear(DVAL *cell) {
    if (!dval_is_init(cell)) return tabl_init(cell);
    TABL *t = tabl_body(cell);
    htbl_clear(t->htbl);
    dary_clear(&t->keys);
    dary_clear(&t->values);
    // The default, max and lastdel survive. Old kval entries may stay, since index_key overwrites
    // a position before it is used again.
    t->size = 0;
    clear_cache(t);
    return 1;
}

int tabl_set_default(DVAL *cell, const DVAL *value) {
    if (!dval_is_init(cell) && !tabl_init(cell)) return 0;
    TABL *t = tabl_body(cell);
    DVAL nd;
    nd.tword = 0;
    // Copied before the old default is freed, so a failure keeps the old one and value may even be
    // that default.
    if (!dutl_copy(t->mtx, value, &nd)) return 0;
    if (dval_is_absp(&t->deflt)) dutl_free(&t->deflt);
    t->deflt = nd;
    return 1;
}

int tabl_set_max(DVAL *cell, int max) {
    if (!dval_is_init(cell) && !tabl_init(cell)) return 0;
    // Zero means no limit. Lowering max removes nothing here: each later new key drops one entry,
    // so a table already above the limit keeps its size.
    tabl_body(cell)->max = max < 0 ? 0 : max;
    return 1;
}

int tabl_keys_values(int keys, MTXID mtx, DVAL *cell, DVAL *out) {
    if (!dval_is_init(cell) && !tabl_init(cell)) return 0;
    TABL *t = tabl_body(cell);
    // Both arrays are in position order, so element i of one belongs to element i of the other.
    return dutl_copy(mtx, keys ? &t->keys : &t->values, out);
}

static TABL *tabl_copy_body(MTXID mtx, TABL *s) {
    TABL *t = tabl_create(mtx);
    if (t == nullptr) return nullptr;
    if (!dutl_copy(t->mtx, &s->keys, &t->keys) || !dutl_copy(t->mtx, &s->values, &t->values) ||
        !dutl_copy(t->mtx, &s->deflt, &t->deflt)) {
        mtx_close(t->mtx);
        return nullptr;
    }
    HTBL_TV *tv = kval_reserve(t, s->size) ? htbl_trav_start(s->htbl) : nullptr;
    if (tv == nullptr) {
        mtx_close(t->mtx);
        return nullptr;
    }
    const char *k;
    HTBL_VALUE v;
    while (htbl_trav_next(tv, &k, &v)) {
        // Positions carry over because the arrays were copied in order. The kval addresses cannot,
        // as they point into the source's hash.
        if (!index_key(t, k, htbl_hash(k), (int)(v - TABL_POS_BASE))) {
            htbl_trav_end(tv);
            mtx_close(t->mtx);
            return nullptr;
        }
    }
    t->size = s->size;
    t->max = s->max;
    // The copy starts its own rotation at position 0, wherever the source had got to.
    t->lastdel = -1;
    clear_cache(t);
    return t;
}

int tabl_copy(MTXID mtx, const DVAL *src, DVAL *dst) {
    if (!dval_is_init(src)) {
        DVAL s = *src;
        // The filler bits belong to the destination. The rest comes from the source, including the
        // pointer to the templates, which both cells then share.
        uint32_t keep = dst->tword & DVAL_FILLER_MASK;
        *dst = s;
        dst->tword = (dst->tword & ~(DVAL_FILLER_MASK | DVAL_GENERIC_BIT)) | keep;
        dst->utlval = mtx;
        return 1;
    }
    TABL *t = tabl_copy_body(mtx, tabl_body(src));
    if (t == nullptr) return 0;
    uint32_t keep = dst->tword & DVAL_FILLER_MASK;
    dst->tword = keep;
    // Whatever dst held before is not freed here; tabl_assign passes a blank cell and frees the
    // old table itself.
    dval_set(dst, BT_TABLE, INIT | ABSP, mtx, 0);
    dst->ptrval = t;
    return 1;
}

int tabl_free(DVAL *cell) {
    if (!is_set_table(cell)) return 1;
    TABL *t = tabl_body(cell);
    // Has to run while the value cells still exist.
    tabl_invalidate_ptrs(cell);
    t->signature = 0;
    // The body itself lies in this context, so t is gone after this. The cell keeps its stale
    // ptrval and flags until the caller resets them.
    mtx_close(t->mtx);
    return 1;
}

int tabl_assign(DVAL *dst, DVAL *src, int copy) {
    DVAL_ASSERT(dval_is_init(src));
    // Without this test, assigning a table to itself would free the body it is about to use.
    if (dval_is_init(dst) && dst->ptrval == src->ptrval) return 1;
    if (copy) {
        DVAL t;
        t.tword = 0;
        // The copy is made before the old table is freed, so a failure leaves dst as it was.
        if (!tabl_copy(dst->utlval, src, &t)) return 0;
        tabl_free(dst);
        dst->ptrval = t.ptrval;
        dval_put_flags(dst, INIT | ABSP);
        return 1;
    }
    tabl_free(dst);
    TABL *t = tabl_body(src);
    if (src->utlval != dst->utlval) mtx_set_parent(dst->utlval, t->mtx);
    dst->ptrval = t;
    // The body now has one owner. The source stays flagged INIT, and is_set_table treats it as
    // empty.
    src->ptrval = nullptr;
    dval_put_flags(dst, INIT | ABSP);
    return 1;
}

int tabl_move(MTXID mtx, DVAL *cell) {
    TABL *t = tabl_body(cell);
    // The contents stay where they are; a new parent for the context is all a move takes.
    if (!mtx_set_parent(mtx, t->mtx)) return 0;
    cell->utlval = mtx;
    return 1;
}

int tabl_sametype(const DVAL *a, const DVAL *b) {
    DVAL *ka, *va, *kb, *vb;
    tabl_templates(a, &ka, &va);
    tabl_templates(b, &kb, &vb);
    return dutl_sametype(ka, kb) && dutl_sametype(va, vb);
}

int tabl_invalidate_ptrs(const DVAL *cell) {
    if (!is_set_table(cell)) return 1;
    // Value cells are what a lookup hands out, so the values array is the one covered.
    return dary_invalidate_ptrs(&tabl_body(cell)->values);
}

int tabl_dump(const DVAL *cell, int indent, FILE *stream) {
    if (!dval_is_init(cell)) {
        DVAL *k, *v;
        tabl_templates(cell, &k, &v);
        return dutl_dump(k, indent, stream) && dutl_dump(v, indent, stream);
    }
    TABL *t = tabl_body(cell);
    MTXID par = mtx_is_open(t->mtx) ? mtx_get_parent(t->mtx) : MTXID_BAD;
    fprintf(stream, "%*s mtx = %d (%d), size = %d, max = %d, lastdel = %d\n", indent * 2, "", (int)t->mtx,
            (int)par, t->size, t->max, t->lastdel);
    return dutl_dump(&t->deflt, indent, stream) && dutl_dump(&t->keys, indent, stream) &&
           dutl_dump(&t->values, indent, stream);
}

int tabl_size_bytes(const DVAL *cell) {
    if (!is_set_table(cell)) return 12;
    TABL *t = tabl_body(cell);
    // Added up in 64 bits and then capped, so that a huge table does not wrap to a negative size.
    int64_t s = 48 + (int64_t)dutl_size(&t->deflt) + dutl_size(&t->keys) + dutl_size(&t->values);
    return s > INT32_MAX ? INT32_MAX : (int)s;
}

int tabl_index_keys(TABL *t) {
    if (!kval_reserve(t, t->size)) return 0;
    // For a table whose arrays and size are filled in but whose hash is not. Two keys with the
    // same text are refused, as one of them could not be reached.
    for (int i = 0; i < t->size; i++) {
        const char *txt = key_text(t, dary_elmt(&t->keys, i, 0));
        if (txt == nullptr) return 0;
        unsigned h = htbl_hash(txt);
        if (htbl_get_hashed(t->htbl, txt, h) != 0) {
            EMI(2, EMI_TBL_KEYS);
            return 0;
        }
        if (!index_key(t, txt, h, i)) return 0;
    }
    return 1;
}

dstr *tabl_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer) {
    if (text == nullptr && (text = dstr_create(mtx, nullptr, 0)) == nullptr) return nullptr;
    if (!dval_is_init(cell)) {
        DVAL *k, *v;
        tabl_templates(cell, &k, &v);
        // A capital N marks an unset table, followed by its two templates; a set one starts with a
        // small n.
        if ((text = dstr_appendc(mtx, text, 'N')) == nullptr) return nullptr;
        if ((text = dint_encode(mtx, text, k, xfer)) == nullptr) return nullptr;
        return dint_encode(mtx, text, v, xfer);
    }
    TABL *t = tabl_body(cell);
    char head[32];
    // With max 10 and nothing dropped yet this gives "n10,-1". Two ints of up to 11 characters
    // each fit in head with room to spare.
    int hn = snprintf(head, sizeof head, "n%d,%d", t->max, t->lastdel);
    if ((text = dstr_append_raw(mtx, text, head, (size_t)hn)) == nullptr) return nullptr;
    if ((text = dint_encode(mtx, text, &t->deflt, xfer)) == nullptr) return nullptr;
    if ((text = dint_encode(mtx, text, &t->keys, xfer)) == nullptr) return nullptr;
    // Neither the size nor the hash is written; both follow from the keys array.
    return dint_encode(mtx, text, &t->values, xfer);
}

dstr *tabl_dval2asc(MTXID mtx, dstr *text, const DVAL *cell) {
    return tabl_encode(mtx, text, cell, 0);
}
dstr *tabl_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell) {
    return tabl_encode(mtx, text, cell, 1);
}
