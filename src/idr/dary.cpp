// Array values.
#include <cstring>
#include <vector>

#include "cpst.h"
#include "dary.h"
#include "dint.h"
#include "dutl.h"
#include "emi.h"

// Implements growable arrays as one block: a header followed by slots of esize cells each. Slot 0
// is an unset template and element i lives in slot i + 1, so size is the element count plus one.
// An unset array cell points at a bare template cell instead, and dary_init turns that into a body
// on first use. Bodies owned by elements live in a separate context, emtx, so clearing or freeing
// an array drops them together. Slots past size hold copies of the template, which lets growth
// expose them as unset elements, and code that shifts slots also redirects the tracked pointers
// into them.
static DARY *body_of(const DVAL *cell) {
    DARY *a = (DARY *)cell->ptrval;
    DVAL_ASSERT(a != nullptr && a->signature == DARY_SIGNATURE);
    return a;
}

DARY *dary_body(const DVAL *cell) {
    return body_of(cell);
}

// The pointer is tested as well because dary_assign without copy leaves its source with a null
// pointer and unchanged flags.
static bool is_set_array(const DVAL *cell) {
    return dval_is_init(cell) && dval_is_absp(cell) && cell->ptrval;
}

static size_t body_bytes(int capacity, int esize) {
    return sizeof(DARY) + (size_t)capacity * (size_t)esize * sizeof(DVAL);
}

// The limit applies to cells, not slots, and the product is formed in 64 bits so that it cannot
// wrap before the test.
static bool too_large(int64_t slots, int esize) {
    if (slots * (int64_t)esize > DARY_MAX_SLOTS) {
        EMI(2, EMI_ARY_TOO_LARGE);
        return true;
    }
    return false;
}

DARY *dary_create(MTXID mtx, int esize, int hint) {
    DVAL_ASSERT(mtx != MTXID_BAD);
    DVAL_ASSERT(esize > 0);
    DVAL_ASSERT(hint >= 0);
    // One slot is added for the template and at least 4 are made: a hint of 2 gives 4 slots, a
    // hint of 10 gives 11.
    int64_t cap = (int64_t)hint + 1 < 4 ? 4 : (int64_t)hint + 1;
    if (too_large(cap, esize)) return nullptr;
    DARY *a = (DARY *)mtx_alloc(mtx, (unsigned)body_bytes((int)cap, esize));
    if (a == nullptr) return nullptr;
    a->mtx = mtx;
    a->emtx = MTXID_BAD;
    a->capacity = (int)cap;
    a->size = 1;
    a->esize = esize;
    a->hasptrs = 0;
    a->signature = DARY_SIGNATURE;
    a->pad = 0;
    memset(dary_slots(a), 0, (size_t)cap * (size_t)esize * sizeof(DVAL));
    return a;
}

// Overwrites slots first to last, both included, without freeing anything, so they must not own
// bodies any more.
int dary_fill(DARY *a, int first, int last) {
    if (a->esize == 1) {
        // Slots of one cell: the template stored into each.
        const DVAL t = *dary_slots(a);
        DVAL *s = dary_slots(a);
        for (int i = first; i <= last; i++) s[i] = t;
        return 1;
    }
    for (int i = first; i <= last; i++) dval_copyn(dary_slot(a, 0), dary_slot(a, i), a->esize);
    return 1;
}

DARY *dary_grow(DARY *a, int n) {
    if (a->capacity >= n) return a;
    // Grows by quarters until c exceeds n, so that repeated appends seldom reallocate: from 100
    // slots with n = 101 it goes to 125, and from 4 with n = 5 through 5 to 6.
    int64_t c = a->capacity;
    while (c <= n) c += c / 4 > 0 ? c / 4 : 1;
    if (too_large(c, a->esize)) return nullptr;
    DVAL *olds = dary_slots(a);
    size_t used = (size_t)a->size * (size_t)a->esize * sizeof(DVAL);
    DARY *na = (DARY *)mtx_realloc(a->mtx, a, (unsigned)body_bytes((int)c, a->esize));
    if (na == nullptr) return nullptr;
    // The block may have moved, so tracked pointers into the used slots are shifted; the caller in
    // turn has to store the returned address in its cell.
    if ((void *)na != (void *)a) dutl_ptr_moved(olds, (char *)olds + used, dary_slots(na));
    int oldcap = na->capacity;
    na->capacity = (int)c;
    dary_fill(na, oldcap, (int)c - 1);
    return na;
}

DVAL *dary_template(const DVAL *cell) {
    DVAL_ASSERT(dval_is_absp(cell));
    if (!dval_is_init(cell)) return (DVAL *)cell->ptrval;
    return dary_slot(body_of(cell), 0);
}

int dary_init(DVAL *cell, int hint) {
    DVAL_ASSERT(dval_gbt_of(cell) == BT_ARRAY);
    if (dval_is_init(cell)) return 1;
    // While the cell is unset its pointer is the template; it is replaced only at the end, so a
    // failure on the way leaves the cell unset and usable.
    const DVAL *T = (const DVAL *)cell->ptrval;
    DVAL_ASSERT(T != nullptr);
    MTXID mtx = cell->utlval;
    int esize = 1;
    bool comp = dval_gbt_of(T) == BT_COMP && !dval_is_generic(T);
    // A composite element is stored inline as a header plus its body: a body of 3 cells makes
    // slots of 4.
    if (comp) esize = 1 + cpst_size(T);
    if (hint < 0) hint = 0;
    DARY *a = dary_create(mtx, esize, hint);
    if (a == nullptr) return 0;
    DVAL *s0 = dary_slot(a, 0);
    if (comp) {
        // The header is relative with offset 1, the form cpst_body and cpst_next expect of a
        // composite whose body follows it.
        dval_set(s0, BT_COMP, INIT | RELP, MTXID_BAD, 1);
        dval_copyn(cpst_body(T), s0 + 1, esize - 1);
    } else {
        *s0 = *T;
    }
    // The template slot holds no values of its own.
    if (!dint_make_unset(s0)) {
        mtx_free(mtx, a);
        return 0;
    }
    int hp = 0;
    for (int i = 0; i < esize; i++)
        if (dint_owns_body(s0 + i)) hp = 1;
    a->hasptrs = hp;
    if (hp) {
        // Only arrays whose elements can own bodies get this context; it is made a child of the
        // array's own context.
        MTXID e = mtx_open(__FILE__, __LINE__);
        if (e != MTXID_BAD && mtx_set_parent(mtx, e)) {
            a->emtx = e;
        } else {
            if (e != MTXID_BAD) mtx_close(e);
            mtx_free(mtx, a);
            return 0;
        }
        for (int i = 0; i < esize; i++) {
            int g = dval_gbt_of(s0 + i);
            // Set in the template before it is copied to the other slots, so that each element's
            // cell names emtx as its context.
            if (dval_is_generic(s0 + i) || (g >= BT_STRING && g <= BT_COMP) || g == BT_BINARY)
                s0[i].utlval = a->emtx;
        }
    }
    dary_fill(a, 1, a->capacity - 1);
    cell->ptrval = a;
    dval_put_flags(cell, INIT | ABSP);
    return 1;
}

int dary_elmt_type(const DVAL *cell) {
    return dval_bt_of(dary_slot(body_of(cell), 0));
}

MTXID dary_elmt_mtx(const DVAL *cell) {
    return body_of(cell)->emtx;
}

// The returned pointer is into the body and holds only until the body is next reallocated. With
// grow, an unset array is created and a short one extended; without it, both cases are errors.
DVAL *dary_elmt(DVAL *cell, int index, int grow) {
    if (!dval_is_init(cell)) {
        if (!grow) {
            EMI(2, EMI_ARY_UNSET_DATA);
            return nullptr;
        }
        if (index < 0) {
            EMI(1, EMI_ARY_NO_ELEMENT);
            return nullptr;
        }
        if (index >= DARY_MAX_SLOTS) {
            EMI(2, EMI_ARY_TOO_LARGE);
            return nullptr;
        }
        if (!dary_init(cell, index)) return nullptr;
    }
    if (index < 0) {
        EMI(1, EMI_ARY_NO_ELEMENT);
        return nullptr;
    }
    DARY *a = body_of(cell);
    if (grow) {
        // Tested before index + 2 is formed, which bounds the index handed on to dary_grow.
        if (index >= DARY_MAX_SLOTS) {
            EMI(2, EMI_ARY_TOO_LARGE);
            return nullptr;
        }
        a = dary_grow(a, index + 2);
        if (a == nullptr) return nullptr;
        cell->ptrval = a;
        // Writing index 5 of a 2-element array raises size from 3 to 7; elements 2 to 4 come into
        // being as unset template copies.
        if (a->size <= index + 1) a->size = index + 2;
    } else if (index >= a->size - 1) {
        EMI(2, EMI_ARY_UNSET_ELEMENT);
        return nullptr;
    }
    return dary_slot(a, index + 1);
}

int dary_insert(DVAL *cell, int index, const DVAL *value) {
    if (index < 0) {
        EMI(1, EMI_ARY_NO_ELEMENT);
        return 0;
    }
    int n = dary_size(cell);
    // Inserting past the end only extends the array, with unset elements in the gap; otherwise m
    // is the current count and the tail moves up by one.
    int m = n > index ? n : index;
    // A value inside this very body is found again after the body moves.
    ptrdiff_t inside = -1;
    if (is_set_array(cell)) {
        DARY *a = body_of(cell);
        const char *b0 = (const char *)dary_slots(a);
        const char *b1 = b0 + (size_t)a->capacity * (size_t)a->esize * sizeof(DVAL);
        if ((const char *)value >= b0 && (const char *)value < b1) inside = (const char *)value - b0;
    }
    if (dary_elmt(cell, m, 1) == nullptr) return 0;
    DARY *a = body_of(cell);
    if (inside >= 0) value = (const DVAL *)((const char *)dary_slots(a) + inside);
    int es = a->esize;
    if (index < m) {
        DVAL *from = dary_slot(a, index + 1);
        size_t bytes = (size_t)(m - index) * (size_t)es * sizeof(DVAL);
        dutl_ptr_moved(from, (char *)from + bytes, from + es);
        // The value's own element is part of the tail being shifted, so its address moves along by
        // one slot.
        if (inside >= 0 && value >= from && value < dary_slot(a, m + 1)) value += es;
        memmove(from + es, from, bytes);
    }
    DVAL *e = dary_slot(a, index + 1);
    DVAL v[1];
    if (es == 1) {
        v[0] = *value;  // the slot may be the value's own cell
        value = v;
    }
    // The old cells were moved on bitwise and still belong to the next slot, so this one is
    // overwritten with the template rather than freed.
    dval_copyn(dary_slot(a, 0), e, es);
    if (e == value) return 1;
    return dutl_assign(e, (DVAL *)value, 1);
}

int dary_remove(MTXID mtx, DVAL *cell, int index, DVAL *out) {
    int n = dary_size(cell);
    if (index < 0 || index >= n) {
        EMI(2, EMI_ARY_NO_ELEMENT);
        return 0;
    }
    DARY *a = body_of(cell);
    int es = a->esize;
    DVAL *e = dary_slot(a, index + 1);
    // Pointers to the removed element are dropped before those to the tail are shifted onto its
    // slot; the other way round the shifted ones would be dropped too.
    dutl_ptr_gone(e, e + es);
    if (a->hasptrs)
        for (int i = 0; i < es; i++) dutl_invalidate_ptrs(e + i);
    DVAL *next = e + es;
    size_t bytes = (size_t)(n - index - 1) * (size_t)es * sizeof(DVAL);
    if (bytes) dutl_ptr_moved(next, (char *)next + bytes, e);
    if (out != nullptr) {
        if (!dutl_move(mtx, e, out)) return 0;
    } else {
        dutl_free(e);
    }
    memmove(e, next, bytes);
    // After the shift, slot n still has the same bits as slot n - 1, so it is reset to the
    // template to keep a body from having two owners.
    dval_copyn(dary_slot(a, 0), dary_slot(a, n), es);
    a->size--;
    return 1;
}

int dary_clear(DVAL *cell) {
    if (!dval_is_init(cell)) return dary_init(cell, 0);
    DARY *a = body_of(cell);
    dary_invalidate_ptrs(cell);
    // Frees the element bodies in one go, which is why the slots can then simply be overwritten;
    // the capacity is kept.
    if (a->emtx != MTXID_BAD) mtx_clear(a->emtx);
    dary_fill(a, 1, a->capacity - 1);
    a->size = 1;
    return 1;
}

// Stable bottom-up merge sort of element indexes; a comparison of 2 counts as
// greater.
static void merge_sort(DARY *a, std::vector<int> &ix) {
    size_t n = ix.size();
    std::vector<int> tmp(n);
    for (size_t w = 1; w < n; w *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * w) {
            size_t mid = lo + w < n ? lo + w : n, hi = lo + 2 * w < n ? lo + 2 * w : n;
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // The right-hand element is taken only when the left one is greater, so equal
                // elements keep their order.
                int c = dutl_compare(dary_slot(a, ix[i] + 1), dary_slot(a, ix[j] + 1));
                if (c == 1 || c == 2)
                    tmp[k++] = ix[j++];
                else
                    tmp[k++] = ix[i++];
            }
            while (i < mid) tmp[k++] = ix[i++];
            while (j < hi) tmp[k++] = ix[j++];
        }
        ix.swap(tmp);
    }
}

int dary_sort(DVAL *cell) {
    DVAL_ASSERT(dval_is_absp(cell));
    if (!dval_is_init(cell)) return 0;
    DARY *a = body_of(cell);
    int n = a->size - 1, es = a->esize;
    if (n < 2) return 1;
    std::vector<int> ix((size_t)n);
    for (int i = 0; i < n; i++) ix[(size_t)i] = i;
    merge_sort(a, ix);
    // The sorted run is built aside; tracked pointers go to it element by
    // element, then the whole run moves back into the body.
    std::vector<DVAL> out((size_t)n * (size_t)es);
    for (int j = 0; j < n; j++) {
        DVAL *src = dary_slot(a, ix[(size_t)j] + 1);
        DVAL *dst = out.data() + (size_t)j * (size_t)es;
        dval_copyn(src, dst, es);
        // Going through out keeps a pointer from being shifted twice when elements swap places.
        // For elements already in position nothing is redirected, as their address is the same
        // afterwards.
        if (ix[(size_t)j] != j) dutl_ptr_moved(src, src + es, dst);
    }
    DVAL *first = dary_slot(a, 1);
    dutl_ptr_moved(out.data(), out.data() + out.size(), first);
    // The cells return bitwise, so each body still has a single owner and no string or nested
    // array is copied.
    memcpy((void *)first, out.data(), out.size() * sizeof(DVAL));
    return 1;
}

int dary_join(MTXID mtx, const DVAL *cell, const char *separator, DVAL *result) {
    DVAL_ASSERT(separator != nullptr);
    int n = dary_size(cell);
    // A set array is typed by its slot 0 and an unset one by its bare template, hence the two
    // tests.
    if (dval_is_init(cell) && dary_elmt_type(cell) != BT_STRING) {
        EMI(2, EMI_ARY_JOIN_NON_STRING);
        return 0;
    }
    if (!dval_is_init(cell) && dval_bt_of(dary_template(cell)) != BT_STRING) {
        EMI(2, EMI_ARY_JOIN_NON_STRING);
        return 0;
    }
    size_t sl = strlen(separator), total = 0;
    for (int i = 0; i < n; i++) {
        const DVAL *e = dary_slot(body_of(cell), i + 1);
        if (dval_is_init(e) && e->ptrval) total += (size_t)dstr_length((const dstr *)e->ptrval);
        if (i) total += sl;
    }
    // One byte is added for the terminator. Joining "a" and "bc" with ", " gives a total of 5 and
    // needs 6.
    if (total + 1 > DSTR_MAX_CAPACITY) {
        EMI(2, EMI_STR_TOO_LARGE);
        return 0;
    }
    dstr *d = dstr_create(mtx, nullptr, (int)total);
    if (d == nullptr) return 0;
    for (int i = 0; i < n; i++) {
        const DVAL *e = dary_slot(body_of(cell), i + 1);
        if (i) d = dstr_append_raw(mtx, d, separator, sl);
        // An unset element joins as an empty text.
        if (d && dval_is_init(e) && e->ptrval)
            d = dstr_append_raw(mtx, d, dstr_text((const dstr *)e->ptrval),
                                (size_t)dstr_length((const dstr *)e->ptrval));
        if (d == nullptr) return 0;
    }
    dval_set(result, BT_STRING, INIT | ABSP, mtx, 0);
    result->ptrval = d;
    return 1;
}

// Both arrays must have the same slot width. dst may be src itself, as the count k is taken before
// dst grows.
int dary_append_all(const DVAL *src, DVAL *dst) {
    if (!dval_is_init(dst) && !dary_init(dst, 0)) return 0;
    int k = dary_size(src);
    if (k == 0) return 1;
    int old = dary_size(dst);
    bool self = src == dst || src->ptrval == dst->ptrval;
    // Asking for the last new element makes room for all of them at once: with 3 present and 2 to
    // add, index 4 raises size to 6.
    if (dary_elmt(dst, old + k - 1, 1) == nullptr) return 0;
    DARY *d = body_of(dst);
    // For a self-append the body is read again after the growth, which may have moved it.
    DARY *s = self ? d : body_of(src);
    int es = d->esize;
    DVAL_ASSERT(s->esize == es);
    DVAL *to = dary_slot(d, old + 1);
    // Copied bitwise first; cells that own bodies are then given copies in dst's element context.
    dval_copyn(dary_slot(s, 1), to, k * es);
    if (d->hasptrs) {
        for (int i = 0; i < k * es; i++) {
            DVAL *c = to + i;
            int g = dval_gbt_of(c);
            if (dval_is_generic(c) || (g >= BT_STRING && g <= BT_GENERIC) || g == BT_BINARY) {
                DVAL orig = *c;
                if (!dutl_copy(d->emtx, &orig, c)) {
                    // Leave an unset element rather than a shared body.
                    dval_copyn(dary_slot(d, 0), c, 1);
                    return 0;
                }
            } else if (g == BT_COMP) {
                c->utlval = d->emtx;
            }
        }
    }
    return 1;
}

int dary_append(const DVAL *src, DVAL *dst) {
    if (!dval_is_init(src)) {
        EMI(2, EMI_ARY_UNSET_DATA);
        return 0;
    }
    return dary_append_all(src, dst);
}

int dary_copy(MTXID mtx, const DVAL *src, DVAL *dst) {
    // Works from a snapshot of the source cell, since dst is written before the source body has
    // been read out.
    DVAL s = *src;
    if (!dval_is_init(&s)) {
        *dst = s;
        dst->tword &= ~DVAL_GENERIC_BIT;
        dst->utlval = mtx;
        return 1;
    }
    DVAL *T = dutl_template(dary_slot(body_of(&s), 0), nullptr);
    if (T == nullptr) return 0;
    dval_put_bt(dst, BT_ARRAY);
    dval_put_flags(dst, ABSP);
    dst->utlval = mtx;
    dst->ptrval = T;
    // The hint is the source's element count, so the append that follows finds enough slots: 10
    // elements need 11 slots and get 11.
    if (!dary_init(dst, dary_size(&s))) {
        dst->ptrval = T;
        return 0;
    }
    return dary_append_all(&s, dst);
}

int dary_move(MTXID mtx, DVAL *cell) {
    DARY *a = body_of(cell);
    // Element cells name emtx as their context, so moving that context under the new parent is
    // enough and the elements need no change.
    if (a->emtx != MTXID_BAD) mtx_set_parent(mtx, a->emtx);
    if (a->mtx != mtx && !mtx_move(mtx, a->mtx, a)) return 0;
    a->mtx = mtx;
    cell->utlval = mtx;
    return 1;
}

int dary_free(DVAL *cell) {
    if (!is_set_array(cell)) return 1;
    DARY *a = body_of(cell);
    dary_invalidate_ptrs(cell);
    if (a->emtx != MTXID_BAD) mtx_close(a->emtx);
    // A stale cell that still points here is then caught by the assertion in body_of for as long
    // as the memory is not reused.
    a->signature = 0;
    mtx_free(a->mtx, a);
    return 1;
}

int dary_assign(DVAL *dst, DVAL *src, int copy) {
    DVAL_ASSERT(dval_is_init(src));
    if (dst->ptrval == src->ptrval && dval_is_init(dst)) return 1;
    if (copy) {
        DVAL t = *dst;
        // Copied before the old array is freed, so a failure leaves dst intact and src may be one
        // of dst's own elements.
        if (!dary_copy(dst->utlval, src, &t)) return 0;
        dary_free(dst);
        // The filler and generic bits belong to the destination cell, not to the value, and are
        // carried over the assignment.
        uint32_t keep = dst->tword & (DVAL_FILLER_MASK | DVAL_GENERIC_BIT);
        *dst = t;
        dst->tword = (dst->tword & ~(DVAL_FILLER_MASK | DVAL_GENERIC_BIT)) | keep;
        dval_put_flags(dst, INIT | ABSP);
        return 1;
    }
    dary_free(dst);
    if (src->utlval != dst->utlval && !dary_move(dst->utlval, src)) return 0;
    dst->ptrval = src->ptrval;
    // The body now belongs to dst alone; is_set_array answers false for src from here on.
    src->ptrval = nullptr;
    dval_put_flags(dst, INIT | ABSP);
    return 1;
}

// Both cells must be set. The answer is 0 or 2, with no ordering, and two unset elements in the
// same place count as equal.
int dary_compare(const DVAL *a, const DVAL *b) {
    DARY *x = body_of(a), *y = body_of(b);
    if (dary_elmt_type(a) != dary_elmt_type(b) || x->esize != y->esize || x->size != y->size) return 2;
    for (int i = 0; i < x->size; i++) {
        const DVAL *p = dary_slot(x, i), *q = dary_slot(y, i);
        if (dval_is_init(p) != dval_is_init(q)) return 2;
        if (dval_is_init(p) && dutl_compare(p, q) != 0) return 2;
    }
    return 0;
}

int dary_sametype(const DVAL *a, const DVAL *b) {
    return dutl_sametype(dary_template(a), dary_template(b));
}

int dary_invalidate_ptrs(const DVAL *cell) {
    if (!is_set_array(cell)) return 1;
    DARY *a = body_of(cell);
    if (a->size < 2) return 1;
    dutl_ptr_gone(dary_slot(a, 1), dary_slot(a, a->size));
    // Element bodies can hold cells that are pointed at as well, so they are walked too, except in
    // string arrays.
    if (a->hasptrs && dary_elmt_type(cell) != BT_STRING)
        for (int i = 1; i < a->size; i++) dutl_invalidate_ptrs(dary_slot(a, i));
    return 1;
}

int dary_dump(const DVAL *cell, int indent, FILE *stream) {
    if (!dval_is_init(cell)) return dutl_dump(dary_template(cell), indent, stream);
    DARY *a = body_of(cell);
    MTXID ap = mtx_is_open(a->mtx) ? mtx_get_parent(a->mtx) : MTXID_BAD;
    MTXID ep = a->emtx != MTXID_BAD && mtx_is_open(a->emtx) ? mtx_get_parent(a->emtx) : MTXID_BAD;
    fprintf(stream, "%*s asize = %d, esize = %d, amtx = %d (%d), emtx = %d (%d)\n", indent * 2, "", a->size,
            a->esize, (int)a->mtx, (int)ap, (int)a->emtx, (int)ep);
    for (int i = 0; i < a->size; i++)
        if (!dutl_dump(dary_slot(a, i), indent, stream)) return 0;
    return 1;
}

int dary_size_bytes(const DVAL *cell) {
    if (!is_set_array(cell)) return 12;
    DARY *a = body_of(cell);
    int64_t s = 40;
    // Counts the whole capacity, so spare slots are part of the reported size.
    for (int i = 0; i < a->capacity; i++) s += dutl_size(dary_slot(a, i));
    return s > INT32_MAX ? INT32_MAX : (int)s;
}

// A bitwise move with no index checks: the old body in slot to must already be released or moved,
// and the caller must then overwrite or discard slot from, as both hold the same bits.
int dary_copy_elmt(DVAL *cell, int from, int to) {
    DARY *a = body_of(cell);
    DVAL *f = dary_slot(a, from + 1), *t = dary_slot(a, to + 1);
    dutl_ptr_moved(f, f + a->esize, t);
    dval_copyn(f, t, a->esize);
    return 1;
}

int dary_make_generics(MTXID mtx, const int32_t *values, const int *basetypes, DVAL *cell) {
    if (!dutl_vals2array(mtx, values, BT_GENERIC, cell)) return 0;
    int n = dary_size(cell);
    for (int i = 0; i < n; i++) {
        DVAL *e = dary_elmt(cell, i, 0);
        // basetypes needs one entry for each value; a generic entry has no concrete type to record
        // and is stored as void.
        int bt = basetypes[i] == BT_GENERIC ? BT_VOID : basetypes[i];
        dval_set_gnrcbt(e, bt);
        dval_set_generic(e, 1);
    }
    return 1;
}

dstr *dary_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer) {
    if (text == nullptr && (text = dstr_create(mtx, nullptr, 0)) == nullptr) return nullptr;
    if (!dval_is_init(cell)) {
        // "M" marks an unset array and is followed by its template alone, whereas "m" introduces a
        // body with its slots.
        if ((text = dstr_appendc(mtx, text, 'M')) == nullptr) return nullptr;
        return dint_encode(mtx, text, dary_template(cell), xfer);
    }
    DARY *a = body_of(cell);
    char head[32];
    // The size written includes the template slot, which is encoded as well: two integers give
    // "m3,1" and three items.
    int hn = snprintf(head, sizeof head, "m%d,%d", a->size, a->esize);
    if ((text = dstr_append_raw(mtx, text, head, (size_t)hn)) == nullptr) return nullptr;
    for (int i = 0; i < a->size && text; i++) text = dint_encode(mtx, text, dary_slot(a, i), xfer);
    return text;
}

dstr *dary_dval2asc(MTXID mtx, dstr *text, const DVAL *cell) {
    return dary_encode(mtx, text, cell, 0);
}
dstr *dary_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell) {
    return dary_encode(mtx, text, cell, 1);
}
