// Execution stack: a DVAL segment whose cells are named by stable positions.
#include <cstring>
#include <vector>

#include "dval.h"
#include "emi.h"
#include "oseg.h"
#include "xstk.h"

// Keeps a stack of DVAL cells in a growable OSEG array and names each cell by a 32-bit position:
// OSID_DVAL in the upper half, the cell's index in the lower. A position still names its cell
// after the array has moved, while a DVAL pointer from xstk_top, xstk_peek or xstk_cell may not
// outlive the next push. Push, pop and setsize work by changing numused, and the position
// functions derive their results from it. One of the init functions or xstk_create must run before
// the stack is used.
#define XSTK_BASE ((int32_t)OSID_DVAL << 16)

static void check(const XSTK *x) {
    DVAL_ASSERT(x != nullptr && x->cells != nullptr);
    DVAL_ASSERT(x->signature == XSTK_SIGNATURE);
}

static DVAL *cells_of(const XSTK *x) {
    return (DVAL *)x->cells->elmts;
}

static void attach(XSTK *x, OSEG *cells, MTXID mtx) {
    x->mtx = mtx;
    x->cells = cells;
    x->signature = XSTK_SIGNATURE;
}

int xstk_init(XSTK *x, OSEG *cells, MTXID mtx) {
    if (!oseg_init(cells, mtx, OSID_DVAL, DVAL_FILE_SIZE)) return 0;
    attach(x, cells, mtx);
    return 1;
}

// Takes over a segment that is already set up instead of building one. Whatever it held is dropped
// by zeroing numused, and the capacity of at least 8 covers the eight cells cleared here.
void xstk_init_on(XSTK *x, OSEG *cells, MTXID mtx) {
    DVAL_ASSERT(cells->signature == OSEG_SIGNATURE && cells->capacity >= 8);
    cells->numused = 0;
    memset(cells->elmts, 0, (size_t)(8 * cells->elmtsize));
    attach(x, cells, mtx);
}

XSTK *xstk_create(MTXID mtx) {
    XSTK *x = (XSTK *)mtx_alloc(mtx, sizeof(XSTK));
    OSEG *cells = x ? (OSEG *)mtx_alloc(mtx, sizeof(OSEG)) : nullptr;
    // A failed first allocation leaves cells null as well, so this one branch undoes each partial
    // state.
    if (cells == nullptr || !xstk_init(x, cells, mtx)) {
        if (cells) mtx_free(mtx, cells);
        if (x) mtx_free(mtx, x);
        return nullptr;
    }
    return x;
}

int xstk_push(XSTK *x, const DVAL *cells, int count) {
    check(x);
    if (count <= 0) return 1;
    // Keeps each index within the 16 bits a position has for it. With 65530 cells in use, 4 more
    // are accepted and 5 are refused. The sum is made in 64 bits so that a huge count can't wrap.
    if ((int64_t)x->cells->numused + count >= 65535) {
        EMI(2, EMI_OSEG_TOO_LARGE);
        return 0;
    }
    OSEG *s = x->cells;
    // With room left the array stays where it is, so even cells of the
    // stack itself are copied straight to the top, behind themselves.
    if (s->elmts != nullptr && s->xops == nullptr && s->numused + count < s->capacity) {
        DVAL *to = cells_of(x) + s->numused;
        for (int k = 0; k < count; k++) to[k] = cells[k];
        s->numused += count;
        s->checked = 0;
        return 1;
    }
    const char *a = (const char *)cells_of(x);
    const char *b = (const char *)cells;
    if (a != nullptr && b >= a && b < a + (size_t)x->cells->capacity * sizeof(DVAL)) {
        // Cells of the stack itself: copied aside, the array may move.
        std::vector<DVAL> tmp(cells, cells + count);
        return oseg_append(x->cells, tmp.data(), count) != OSEGINX_BAD;
    }
    return oseg_append(x->cells, cells, count) != OSEGINX_BAD;
}

int xstk_pop(XSTK *x, int count) {
    check(x);
    DVAL_ASSERT(x->cells->numused >= count && count >= 0);
    x->cells->numused -= count;
    return 1;
}

// Only the low 16 bits count, so a plain size and a position from xstk_nextpos both work. A
// position taken before some pushes drops them again: XSTK_BASE + 5 sets the size to 5. The size
// may also grow, up to the capacity, and the cells uncovered that way keep their old content.
int xstk_setsize(XSTK *x, int32_t position) {
    check(x);
    int idx = position & 0xFFFF;
    DVAL_ASSERT(idx <= x->cells->capacity);
    x->cells->numused = idx;
    return 1;
}

int xstk_size(const XSTK *x) {
    check(x);
    return x->cells->numused;
}

int32_t xstk_nextpos(const XSTK *x) {
    check(x);
    return XSTK_BASE + x->cells->numused;
}

int32_t xstk_toppos(const XSTK *x) {
    check(x);
    DVAL_ASSERT(x->cells->numused > 0);
    return XSTK_BASE - 1 + x->cells->numused;
}

DVAL *xstk_top(XSTK *x) {
    check(x);
    DVAL_ASSERT(x->cells->numused > 0);
    return cells_of(x) + x->cells->numused - 1;
}

DVAL *xstk_peek(XSTK *x, int depth) {
    check(x);
    DVAL_ASSERT(x->cells->numused - depth > 0 && depth >= 0);
    return cells_of(x) + x->cells->numused - 1 - depth;
}

int32_t xstk_pos(const XSTK *x, int32_t base, int32_t offset) {
    check(x);
    // XSTKPTR_BAD as base stands for the current top cell, so offset -1 then names the cell below
    // it.
    if (base == XSTKPTR_BAD) base = XSTK_BASE - 1 + x->cells->numused;
    return (int32_t)((uint32_t)base + (uint32_t)offset);
}

DVAL *xstk_cell(XSTK *x, int32_t base, int32_t offset) {
    int32_t p = xstk_pos(x, base, offset);
    // On an empty stack the default base is XSTK_BASE - 1, whose upper half is no longer
    // OSID_DVAL, so offset 0 ends here with null. The index is then held against the capacity, not
    // numused, so cells above the top can be reached too.
    if ((p >> 16) != OSID_DVAL) return nullptr;
    int idx = p & 0xFFFF;
    if (idx >= x->cells->capacity || cells_of(x) == nullptr) return nullptr;
    return cells_of(x) + idx;
}

int xstk_set(XSTK *x, int32_t position, const DVAL *cell) {
    check(x);
    if (position == XSTKPTR_BAD) DVAL_ASSERT(x->cells->numused > 0);
    DVAL *c = xstk_cell(x, position, 0);
    if (c == nullptr) return 0;
    *c = *cell;
    return 1;
}

int xstk_distance(const XSTK *x, int32_t from, int32_t to) {
    (void)x;
    return (to & 0xFFFF) - (from & 0xFFFF);
}

bool xstk_at_or_above(const XSTK *x, int32_t base, int32_t position) {
    (void)x;
    if (base == XSTKPTR_BAD) return true;
    return (position & 0xFFFF) >= (base & 0xFFFF);
}

// Adjusts absolute pointers held in cells after the memory block they point into has moved. Cells
// of other kinds are left alone. The old range includes its end: with 1000 to 1100 moved to 5000,
// the pointer 1040 becomes 5040 and 1100 becomes 5100.
int xstk_relocate(XSTK *x, void *old_start, void *old_end, void *new_start) {
    if (old_start == new_start || x == nullptr || x->cells == nullptr) return 1;
    uintptr_t s = (uintptr_t)old_start, e = (uintptr_t)old_end, n = (uintptr_t)new_start;
    DVAL *c = cells_of(x);
    for (int i = 0; i < x->cells->numused; i++) {
        DVAL *d = c + i;
        if (dval_is_generic(d) || dval_gbt_of(d) != BT_POINTER || !dval_is_absp(d)) continue;
        uintptr_t v = (uintptr_t)d->ptrval;
        if (v >= s && v <= e) d->ptrval = (void *)(v - s + n);
    }
    return 1;
}

void xstk_dump(XSTK *x, int n, FILE *stream) {
    if (x == nullptr || x->cells == nullptr) return;
    int size = x->cells->numused;
    // A count of zero, a negative one or one beyond the size prints the whole stack, lowest cell
    // first.
    if (n <= 0 || n > size) n = size;
    fprintf(stream, "Top %d stack entries are:\n", n);
    for (int i = size - n; i < size; i++) dval_dump(cells_of(x) + i, 0, stream);
}

int xstk_free(XSTK *x) {
    check(x);
    oseg_free(x->cells);
    x->signature = 0;
    // The XSTK itself goes back to its pool, so it must have been allocated from x->mtx, as
    // xstk_create does.
    mtx_free(x->mtx, x);
    return 1;
}
