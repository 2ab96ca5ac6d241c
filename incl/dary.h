// Array values (basetype 13): a body of fixed-size slots, slot 0 holding the
// element template and slots 1..n the elements.
#pragma once
#include <cstdint>
#include <cstdio>
#include "dstr.h"
#include "dval.h"
#include "mtx.h"

#define DARY_SIGNATURE 0x44415259u
// Largest number of slots an array may have (larger ones are refused with EMI_ARY_TOO_LARGE).
#define DARY_MAX_SLOTS 0x1000000

struct DARY {
    MTXID mtx;     // owner context (holds this block)
    MTXID emtx;    // element context, MTXID_BAD when none
    int capacity;  // slots allocated, slot 0 included
    int size;      // slots in use (elements + 1)
    int esize;     // cells per slot
    int hasptrs;   // elements own bodies
    uint32_t signature;
    uint32_t pad;
    // capacity * esize cells follow
};
inline DVAL *dary_slots(DARY *a) {
    return (DVAL *)(a + 1);
}
inline DVAL *dary_slot(DARY *a, int i) {
    return dary_slots(a) + (size_t)i * (size_t)a->esize;
}

int dary_init(DVAL *cell, int hint);
DVAL *dary_elmt(DVAL *cell, int index, int grow);
// dary_elmt for an index from 0 up: an element of a set array, or the slot
// after its last one while the body has room for it, without the call.
inline DVAL *dary_elmt_at(DVAL *cell, int index, int grow) {
    if (dval_is_init(cell) && cell->ptrval != nullptr) {
        DARY *a = (DARY *)cell->ptrval;
        if (index + 1 < a->size) return dary_slot(a, index + 1);
        if (grow && index + 1 == a->size && index + 2 <= a->capacity) {
            a->size = index + 2;
            return dary_slot(a, index + 1);
        }
    }
    return dary_elmt(cell, index, grow);
}
// Elements of a set array; 0 for an unset one.
inline int dary_size(const DVAL *cell) {
    if (!dval_is_init(cell) || !dval_is_absp(cell) || cell->ptrval == nullptr) return 0;
    const DARY *a = (const DARY *)cell->ptrval;
    DVAL_ASSERT(a->signature == DARY_SIGNATURE);
    return a->size - 1;
}
int dary_elmt_type(const DVAL *cell);
MTXID dary_elmt_mtx(const DVAL *cell);
DVAL *dary_template(const DVAL *cell);
DARY *dary_create(MTXID mtx, int esize, int hint);
DARY *dary_body(const DVAL *cell);

int dary_insert(DVAL *cell, int index, const DVAL *value);
int dary_remove(MTXID mtx, DVAL *cell, int index, DVAL *out);
int dary_clear(DVAL *cell);
int dary_sort(DVAL *cell);
int dary_join(MTXID mtx, const DVAL *cell, const char *separator, DVAL *result);
int dary_append(const DVAL *src, DVAL *dst);

int dary_copy(MTXID mtx, const DVAL *src, DVAL *dst);
int dary_assign(DVAL *dst, DVAL *src, int copy);
int dary_move(MTXID mtx, DVAL *cell);
int dary_free(DVAL *cell);
int dary_compare(const DVAL *a, const DVAL *b);
int dary_sametype(const DVAL *a, const DVAL *b);
int dary_invalidate_ptrs(const DVAL *cell);
int dary_dump(const DVAL *cell, int indent, FILE *stream);
int dary_size_bytes(const DVAL *cell);

int dary_copy_elmt(DVAL *cell, int from, int to);
// Drops the last element, its slot given the template again.
inline int dary_drop_last(DVAL *cell) {
    DARY *a = (DARY *)cell->ptrval;
    DVAL_ASSERT(a != nullptr && a->signature == DARY_SIGNATURE);
    if (a->size < 2) return 1;
    DVAL *last = dary_slot(a, a->size - 1);
    dval_copyn(dary_slots(a), last, a->esize);
    a->size--;
    return 1;
}
DARY *dary_grow(DARY *body, int slots);
int dary_fill(DARY *body, int first, int last);
int dary_append_all(const DVAL *src, DVAL *dst);
int dary_make_generics(MTXID mtx, const int32_t *values, const int *basetypes, DVAL *cell);

dstr *dary_dval2asc(MTXID mtx, dstr *text, const DVAL *cell);
dstr *dary_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell);
dstr *dary_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer);
const char *dary_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer);
const char *dary_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
const char *dary_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
