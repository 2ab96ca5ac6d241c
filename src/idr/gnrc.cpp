// Generic values.
#include "dint.h"
#include "dutl.h"
#include "emi.h"
#include "gnrc.h"

// Handles generic cells: a DVAL whose tword carries DVAL_GENERIC_BIT beside the basic type of the
// value it holds. The routines mostly share one pattern: clear the bit, let the dutl or dint
// routines treat the cell as a plain value, then set the bit again. utlval keeps the owning MTXID,
// so copying and assigning write it afresh.
int gnrc_copy(MTXID mtx, const DVAL *src, DVAL *dst) {
    DVAL s = *src;
    s.tword &= ~DVAL_GENERIC_BIT;
    int r;
    if (dval_gbt_of(&s) == BT_COMP && dval_is_relp(src)) {
        // An inline composite is read where it lies.
        DVAL *sp = (DVAL *)src;
        sp->tword &= ~DVAL_GENERIC_BIT;
        r = dutl_copy(mtx, sp, dst);
        sp->tword |= DVAL_GENERIC_BIT;
    } else {
        r = dutl_copy(mtx, &s, dst);
    }
    dst->tword |= DVAL_GENERIC_BIT;
    dst->utlval = mtx;
    return r;
}

// Both cells lose the generic bit during the transfer; gs remembers whether src had it, because
// src may be a plain value.
int gnrc_assign(DVAL *dst, DVAL *src, int copy) {
    MTXID owner = dst->utlval;
    int gs = dval_is_generic(src);
    dst->tword &= ~DVAL_GENERIC_BIT;
    src->tword &= ~DVAL_GENERIC_BIT;
    // The old value goes first, while dst still has the type it was stored under; the next line
    // overwrites that type.
    if (dval_is_init(dst)) dutl_free(dst);
    dval_set_gnrcbt(dst, dval_gbt_of(src));
    dval_put_flags(dst, 0);
    dst->utlval = owner;
    dst->ptrval = nullptr;
    int r = 1;
    if (dval_is_init(src) || dval_gbt_of(src) == BT_VOID) {
        r = dutl_assign(dst, src, copy);
    } else {
        // An unset value: the generic holds the unset value of that type.
        uint32_t keep = dst->tword & DVAL_FILLER_MASK;
        *dst = *src;
        dst->tword = (dst->tword & ~DVAL_FILLER_MASK) | keep;
    }
    dst->utlval = owner;
    dst->tword |= DVAL_GENERIC_BIT;
    if (gs) src->tword |= DVAL_GENERIC_BIT;
    return r;
}

int gnrc_free(DVAL *cell) {
    cell->tword &= ~DVAL_GENERIC_BIT;
    dutl_free(cell);
    cell->ptrval = nullptr;
    // A freed cell stays generic but now has type void.
    dval_set_gnrcbt(cell, BT_VOID);
    cell->tword |= DVAL_GENERIC_BIT;
    return 1;
}

// Checks the type and never converts: an unset src gives null without a message, a differing type
// gives null with one.
DVAL *gnrc_cast(MTXID mtx, DVAL *src, const DVAL *target, int copy) {
    if (!dval_is_init(src)) return nullptr;
    src->tword &= ~DVAL_GENERIC_BIT;
    int same = dutl_sametype(src, target);
    if (!same) {
        src->tword |= DVAL_GENERIC_BIT;
        EMI(2, EMI_GNRC_CAST_TYPE);
        return nullptr;
    }
    if (!copy) return src;
    DVAL t;
    t.tword = 0;
    int r = dutl_copy(mtx, src, &t);
    src->tword |= DVAL_GENERIC_BIT;
    if (!r) return nullptr;
    return dval_tmp(&t);
}

dstr *gnrc_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer) {
    if (text == nullptr && (text = dstr_create(mtx, nullptr, 0)) == nullptr) return nullptr;
    // Unset cells encode as 'O' alone; set ones as 'o' followed by the value's own encoding.
    if (!dval_is_init(cell)) return dstr_appendc(mtx, text, 'O');
    if ((text = dstr_appendc(mtx, text, 'o')) == nullptr) return nullptr;
    // A string's form does not look at the generic bit.
    if (dval_gbt_of(cell) == BT_STRING) return dstr_dval2asc(mtx, text, cell);
    DVAL *c = (DVAL *)cell;
    c->tword &= ~DVAL_GENERIC_BIT;
    text = dint_encode(mtx, text, c, xfer);
    c->tword |= DVAL_GENERIC_BIT;
    return text;
}

dstr *gnrc_dval2asc(MTXID mtx, dstr *text, const DVAL *cell) {
    return gnrc_encode(mtx, text, cell, 0);
}
dstr *gnrc_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell) {
    return gnrc_encode(mtx, text, cell, 1);
}
