// Composite values.
#include <climits>
#include <cstring>
#include <vector>

#include "cpst.h"
#include "dint.h"
#include "dutl.h"
#include "emi.h"

// Handles composite cells, whose members lie side by side in a flat body that opens with an
// integer cell holding the body's total cell count, itself included. The body is a block of its
// own when the cell's pointer is absolute, or lies directly behind the cell when it is relative,
// as for a composite nested in another. Copying, freeing and comparing walk the flat cells and so
// reach nested members too, while dumping, sizing and encoding step member by member through
// cpst_next. Assigning builds on the copy and releases old members only once that copy has
// succeeded.
DVAL *cpst_body(const DVAL *cell) {
    DVAL_ASSERT(dval_get_gnrcbt(cell) == BT_COMP);
    DVAL_ASSERT(dval_is_init(cell));
    DVAL_ASSERT(dval_is_absp(cell) || dval_is_relp(cell));
    DVAL *b = dval_is_absp(cell) ? (DVAL *)cell->ptrval : (DVAL *)cell + 1;
    DVAL_ASSERT(b != nullptr && dval_get_basetype(b) == BT_INTEGER);
    return b;
}

int cpst_size(const DVAL *cell) {
    return dval_int_of(cpst_body(cell));
}

// A nested composite takes its header cell plus its whole body: with a size cell of 3 the next
// member is at m + 4.
DVAL *cpst_next(DVAL *m) {
    if (dval_gbt_of(m) == BT_COMP && !dval_is_generic(m)) {
        DVAL_ASSERT(dval_is_relp(m));
        DVAL_ASSERT(dval_get_ival(m) == 1);
        return m + 1 + dval_int_of(m + 1);
    }
    return m + 1;
}

int dint_run_len(const DVAL *c) {
    if (dval_gbt_of(c) == BT_COMP && !dval_is_generic(c) && dval_is_relp(c)) return 1 + dval_int_of(c + 1);
    return 1;
}

// A nested composite is left to a branch of its own in cpst_copy, since its body lies inline and
// there is no separate block to duplicate.
static bool copies_body(const DVAL *c) {
    int g = dval_gbt_of(c);
    return dval_is_generic(c) || (g >= BT_STRING && g <= BT_GENERIC) || g == BT_BINARY;
}

// Makes cells [from, n) of a body unset so that no body is shared or freed twice.
static void drop_cells(DVAL *b, int from, int n) {
    for (int i = from; i < n; i++)
        if (copies_body(b + i)) {
            // An unset cell with an absolute pointer keeps both flag and pointer, because an unset
            // array finds its element template there.
            dval_put_flags(b + i, dval_is_absp(b + i) && !dval_is_init(b + i) ? ABSP : 0);
            if (!dval_is_absp(b + i)) b[i].ptrval = nullptr;
        }
}

// With a body given, only that body is filled and dst is not touched; without one, a new block is
// allocated from mtx and dst is made to own it.
int cpst_copy(MTXID mtx, const DVAL *src, DVAL *dst, DVAL *body) {
    const DVAL *sb = cpst_body(src);
    int n = dval_int_of(sb);
    DVAL_ASSERT(n > 0 && n <= CPST_MAX_CELLS);
    bool own = body == nullptr;
    if (own) {
        body = (DVAL *)mtx_alloc(mtx, (unsigned)((size_t)n * sizeof(DVAL)));
        if (body == nullptr) return 0;
    }
    // The raw copy leaves source and target sharing their member bodies until the loop below
    // replaces each with a copy.
    if (body != sb) dval_copyn(sb, body, n);
    for (int i = 1; i < n; i++) {
        DVAL *c = body + i;
        if (copies_body(c)) {
            DVAL o = *c;
            if (!dutl_copy(mtx, &o, c)) {
                // Cells from i on still hold the source's bodies and must only be forgotten; those
                // before i hold finished copies and are really freed.
                drop_cells(body, i, n);
                for (int j = 1; j < i; j++)
                    if (dval_is_init(body + j) && dval_is_absp(body + j)) dutl_free(body + j);
                drop_cells(body, 1, i);
                if (own) mtx_free(mtx, body);
                return 0;
            }
        } else if (dval_gbt_of(c) == BT_COMP) {
            // The header has no block; its members are later cells of this same body, so the loop
            // reaches them by itself.
            DVAL_ASSERT(!dval_is_absp(c));
            c->utlval = mtx;
        }
    }
    if (own) {
        uint32_t keep = dst->tword & DVAL_FILLER_MASK;
        dst->tword = keep;
        dval_set(dst, BT_COMP, INIT | ABSP, mtx, 0);
        dst->ptrval = body;
    }
    return 1;
}

int cpst_free(DVAL *cell, int free_block) {
    if (!dval_is_init(cell)) return 1;
    DVAL *b = cpst_body(cell);
    int n = dval_int_of(b);
    // Has to come before the members are freed, as it walks their bodies to find what tracked
    // pointers may refer to.
    cpst_invalidate_ptrs(cell);
    for (int i = 1; i < n; i++)
        if (dval_is_init(b + i) && dval_is_absp(b + i)) {
            dutl_free(b + i);
            b[i].ptrval = nullptr;
            dval_put_flags(b + i, 0);
        }
    // A relative body is part of the enclosing block and goes with that one.
    if (dval_is_absp(cell) && free_block) {
        mtx_free(cell->utlval, b);
        cell->ptrval = nullptr;
    }
    return 1;
}

int cpst_assign(DVAL *dst, DVAL *src, int copy) {
    (void)copy;  // always a copy
    if (dval_is_init(dst) && cpst_body(dst) == cpst_body(src)) return 1;
    if (dval_is_init(dst)) {
        DVAL *db = cpst_body(dst);
        int n = dval_int_of(db);
        if (n != cpst_size(src)) {
            // Only a composite with a block of its own can change its size.
            DVAL_ASSERT(dval_is_absp(dst));
            DVAL t;
            t.tword = dst->tword;
            // The new block is complete before the old one is freed, so a failure leaves dst as it
            // was and src may lie inside dst.
            if (!cpst_copy(dst->utlval, src, &t, nullptr)) return 0;
            cpst_free(dst, 1);
            dst->ptrval = t.ptrval;
            return 1;
        }
        // Copied aside first: src may share bodies with dst's members.
        std::vector<DVAL> t((size_t)n);
        if (!cpst_copy(dst->utlval, src, dst, t.data())) return 0;
        cpst_invalidate_ptrs(dst);
        for (int i = 1; i < n; i++)
            if (dval_is_init(db + i) && dval_is_absp(db + i)) dutl_free(db + i);
        // Ownership of the copied bodies passes to db with the raw cells; the block stays where it
        // is, which also makes this path work for a relative dst.
        dval_copyn(t.data(), db, n);
        return 1;
    }
    return cpst_copy(dst->utlval, src, dst, nullptr);
}

int cpst_compare(const DVAL *a, const DVAL *b) {
    const DVAL *x = cpst_body(a), *y = cpst_body(b);
    // Equal size cells are needed before the loop, which uses the one count to index both bodies.
    if (dutl_compare(x, y) != 0) return 2;
    int n = dval_int_of(x);
    for (int i = 1; i < n; i++)
        if (dutl_compare(x + i, y + i) != 0) return 2;
    return 0;
}

int cpst_sametype(const DVAL *a, const DVAL *b) {
    const DVAL *x = cpst_body(a), *y = cpst_body(b);
    int n = dval_int_of(x);
    if (n != dval_int_of(y)) return 0;
    for (int i = 0; i < n; i++)
        if (!dutl_sametype(x + i, y + i)) return 0;
    return 1;
}

int cpst_invalidate_ptrs(const DVAL *cell) {
    if (!dval_is_init(cell)) return 1;
    DVAL *b = cpst_body(cell);
    int n = dval_int_of(b);
    dutl_ptr_gone(b, b + n);
    for (int i = 1; i < n; i++) dutl_invalidate_ptrs(b + i);
    return 1;
}

int cpst_dump(const DVAL *cell, int indent, FILE *stream) {
    DVAL *b = cpst_body(cell);
    int n = dval_int_of(b);
    if (!dutl_dump(b, indent, stream)) return 0;
    for (DVAL *m = b + 1; m < b + n; m = cpst_next(m))
        if (!dutl_dump(m, indent, stream)) return 0;
    return 1;
}

int cpst_size_bytes(const DVAL *cell) {
    DVAL *b = cpst_body(cell);
    int n = dval_int_of(b);
    int64_t s = 12 + 12;
    for (DVAL *m = b + 1; m < b + n; m = cpst_next(m)) s += dutl_size(m);
    return s > INT32_MAX ? INT32_MAX : (int)s;
}

DVAL *cpst_cast(MTXID mtx, DVAL *src, const DVAL *target, int copy) {
    const DVAL *x = cpst_body(src), *y = cpst_body(target);
    int n = dval_int_of(x);
    if (n != dval_int_of(y)) {
        EMI(2, EMI_CPST_CAST_SIZE);
        return nullptr;
    }
    for (int i = 0; i < n; i++)
        if (dval_bt_of(x + i) != dval_bt_of(y + i)) {
            EMI(2, EMI_CPST_CAST_TYPE);
            return nullptr;
        }
    // Without copy the answer is src itself, so the caller must not treat it as a separate value.
    if (!copy) return src;
    DVAL t;
    t.tword = 0;
    if (!cpst_copy(mtx, src, &t, nullptr)) return nullptr;
    return dval_tmp(&t);
}

dstr *cpst_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer) {
    if (text == nullptr && (text = dstr_create(mtx, nullptr, 0)) == nullptr) return nullptr;
    DVAL *b = cpst_body(cell);
    int n = dval_int_of(b);
    char head[24];
    // The count covers the flat cells after the size cell, not the members: one integer plus a
    // nested body of 3 cells gives n = 6 and "p5", followed by two encoded items.
    int hn = snprintf(head, sizeof head, "p%d", n - 1);
    if ((text = dstr_append_raw(mtx, text, head, (size_t)hn)) == nullptr) return nullptr;
    for (DVAL *m = b + 1; m < b + n && text; m = cpst_next(m)) text = dint_encode(mtx, text, m, xfer);
    return text;
}

dstr *cpst_dval2asc(MTXID mtx, dstr *text, const DVAL *cell) {
    return cpst_encode(mtx, text, cell, 0);
}
dstr *cpst_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell) {
    return cpst_encode(mtx, text, cell, 1);
}
