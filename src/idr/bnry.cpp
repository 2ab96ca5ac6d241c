// Binary bodies and binary values.
#include <cstring>

#include "bnry.h"
#include "dint.h"
#include "dutl.h"
#include "emi.h"

namespace {
// The real data capacity of a body block, kept in the block's owner word.
inline uint32_t &real_of(bnry *b) {
    // May exceed the capacity field, never the reverse. The gap is spare room that bnry_grow can
    // hand out without reallocating.
    return *mtx_block_word(b);
}
const char hexdig[] = "0123456789ABCDEF";
}  // namespace

unsigned char *bnry_data(const bnry *b) {
    return (unsigned char *)(b + 1);
}
int bnry_length(const bnry *b) {
    return (int)b->length;
}

// Allocates at least 8 data bytes, all zero, so a length of 3 gives capacity 8. With nil data the
// length stays 0 whatever was asked for; bnry_from_hex and bnry_decode use this to reserve room,
// fill it and set the length themselves.
bnry *bnry_create(MTXID mtx, const void *data, int length) {
    if (length < 0) length = 0;
    if ((unsigned)length > BNRY_MAX_CAPACITY) {
        EMI(2, EMI_STR_TOO_LARGE);
        return nullptr;
    }
    uint32_t cap = (uint32_t)(length < 8 ? 8 : length);
    bnry *b = (bnry *)mtx_alloc(mtx, (unsigned)(sizeof(bnry) + cap));
    if (b == nullptr) return nullptr;
    real_of(b) = cap;
    b->capacity = cap;
    b->length = 0;
    memset(bnry_data(b), 0, cap);
    if (data != nullptr && length > 0) {
        memcpy(bnry_data(b), data, (size_t)length);
        b->length = (uint32_t)length;
    }
    return b;
}

// Returns the body, which may have moved, so callers must go on with the result. The length is
// left alone, and a request within the present capacity changes nothing.
bnry *bnry_grow(MTXID mtx, bnry *b, unsigned capacity) {
    DVAL_ASSERT(b != nullptr);
    if (capacity <= b->capacity) return b;
    if (capacity > BNRY_MAX_CAPACITY) {
        EMI(2, EMI_STR_TOO_LARGE);
        return nullptr;
    }
    if (capacity > real_of(b)) {
        // Doubling keeps repeated appends cheap. With 8 real bytes a request for 10 allocates 16,
        // and a later one for 14 fits without a move; a request for 100 takes 100 at once. The
        // 64-bit sum cannot wrap, and the cut to the maximum still covers the request checked
        // above.
        uint64_t real = (uint64_t)real_of(b) * 2;
        if (real < capacity) real = capacity;
        if (real > BNRY_MAX_CAPACITY) real = BNRY_MAX_CAPACITY;
        bnry *p = (bnry *)mtx_realloc(mtx, b, (unsigned)(sizeof(bnry) + real));
        if (p == nullptr) return nullptr;
        b = p;
        real_of(b) = (uint32_t)real;
    }
    // Zeroes only the newly opened part, so it must run before the capacity field changes.
    memset(bnry_data(b) + b->capacity, 0, capacity - b->capacity);
    b->capacity = capacity;
    return b;
}

int bnry_free(MTXID mtx, bnry *b) {
    if (b != nullptr) mtx_free(mtx, b);
    return 1;
}

// Within one context there is nothing to move, and a nil body counts as moved.
int bnry_move(MTXID dst, MTXID src, bnry *b) {
    if (dst == src || b == nullptr) return 1;
    return mtx_move(dst, src, b);
}

// Keeps the block and its capacity, so a body can be refilled without allocating.
int bnry_clear(bnry *b) {
    DVAL_ASSERT(b != nullptr);
    memset(bnry_data(b), 0, b->capacity);
    b->length = 0;
    return 1;
}

bnry *bnry_append(MTXID mtx, bnry *b, const void *data, int n) {
    DVAL_ASSERT(b != nullptr);
    if (n < 1 || data == nullptr) return b;
    // Summed in 64 bits so that the test against the maximum sees the true size.
    uint64_t need = (uint64_t)b->length + (uint64_t)n;
    if (need > BNRY_MAX_CAPACITY) {
        EMI(2, EMI_STR_TOO_LARGE);
        return nullptr;
    }
    if (need > b->capacity) {
        const unsigned char *base = bnry_data(b);
        const unsigned char *src = (const unsigned char *)data;
        // The data may lie in this very body, and growing may move it. The offset is therefore
        // taken before and applied to the new block after: a 6-byte body appended to itself has
        // offset 0 and is copied from the new start to position 6.
        bool inside = src >= base && src < base + b->capacity;
        size_t off = inside ? (size_t)(src - base) : 0;
        b = bnry_grow(mtx, b, (unsigned)need);
        if (b == nullptr) return nullptr;
        if (inside) data = bnry_data(b) + off;
    }
    // memmove, because source and target can overlap when the data comes from the body itself.
    memmove(bnry_data(b) + b->length, data, (size_t)n);
    b->length = (uint32_t)need;
    return b;
}

bnry *bnry_cat(MTXID mtx, bnry *b, const bnry *other) {
    DVAL_ASSERT(other != nullptr);
    return bnry_append(mtx, b, bnry_data(other), (int)other->length);
}

bnry *bnry_set(MTXID mtx, bnry *b, const void *data, int n) {
    DVAL_ASSERT(b != nullptr);
    // The body's own data needs no copy, and clearing first would wipe it. So it is at most
    // shortened: n of 4 on 10 bytes leaves the first 4, and an n beyond the length changes
    // nothing.
    if (data == bnry_data(b)) {
        if (n >= 0 && (uint32_t)n < b->length) bnry_truncate(b, n);
        return b;
    }
    bnry_clear(b);
    return bnry_append(mtx, b, data, n);
}

bnry *bnry_copy_into(MTXID mtx, bnry *b, const bnry *other) {
    DVAL_ASSERT(other != nullptr);
    if (b == other) return b;
    return bnry_set(mtx, b, bnry_data(other), (int)other->length);
}

// The copy is sized by the length, so spare capacity of the original is not carried over.
bnry *bnry_dup(MTXID mtx, const bnry *b) {
    DVAL_ASSERT(b != nullptr);
    return bnry_create(mtx, bnry_data(b), (int)b->length);
}

// A count of -1 means "to the end", and one that is too large is cut to what is there: of 10
// bytes, start 7 with count 5 gives the last 3. A start at or past the end, a count of 0 or one
// below -1 gives an empty body, not nil.
bnry *bnry_substr(MTXID mtx, const bnry *b, int start, int count) {
    DVAL_ASSERT(b != nullptr);
    int L = (int)b->length;
    // A negative start counts as 0, as for strings.
    int s = start < 0 ? 0 : start;
    if (s > L - 1) s = L;
    int rest = L - s;
    if (count != -1 && count <= rest) {
        if (count < 1) return bnry_create(mtx, nullptr, 0);
        return bnry_create(mtx, bnry_data(b) + s, count);
    }
    if (rest < 1) return bnry_create(mtx, nullptr, 0);
    return bnry_create(mtx, bnry_data(b) + s, rest);
}

// An unset target first receives an empty body, so it ends up set even when the source is unset
// and adds nothing.
int bnry_concat(DVAL *dst, const DVAL *src) {
    if (!dval_is_init(dst) || dst->ptrval == nullptr) {
        bnry *n = bnry_create(dst->utlval, nullptr, 0);
        if (n == nullptr) return 0;
        // The generic mark is saved and put back around dint_set_body, so a generic cell stays
        // generic.
        int g = dval_is_generic(dst);
        dint_set_body(dst, BT_BINARY, dst->utlval, n);
        dval_set_generic(dst, g);
    }
    if (!dval_is_init(src) || src->ptrval == nullptr) return 1;
    // Appending may move the body, so the cell takes the returned pointer.
    bnry *r = bnry_cat(dst->utlval, (bnry *)dst->ptrval, (const bnry *)src->ptrval);
    if (r == nullptr) return 0;
    dst->ptrval = r;
    return 1;
}

// Expects a hex digit and does not check it. Upper and lower case have separate offsets: "A" is
// 0x41 - 0x37 = 10 and "a" is 0x61 - 0x57 = 10.
static int hexval(unsigned char c) {
    if (c <= '9') return c - 0x30;
    if (c < 'a') return c - 0x37;
    return c - 0x57;
}

// Two digits make a byte, the high half first: "4A" is 16 * 4 + 10 = 74. An odd last digit is
// dropped, so "4A7" gives one byte.
bnry *bnry_from_hex(MTXID mtx, const dstr *text) {
    DVAL_ASSERT(text != nullptr);
    int L = dstr_length(text);
    const unsigned char *t = (const unsigned char *)dstr_text(text);
    bnry *b = bnry_create(mtx, nullptr, L / 2);
    if (b == nullptr) return nullptr;
    unsigned char *o = bnry_data(b);
    for (int i = 0; i < L / 2; i++) o[i] = (unsigned char)(16 * hexval(t[2 * i]) + hexval(t[2 * i + 1]));
    b->length = (uint32_t)(L / 2);
    return b;
}

// Returns 1 only when the body became shorter. The bytes behind the new length stay in the block.
int bnry_truncate(bnry *b, int n) {
    if (n < 0) n = 0;
    if ((uint32_t)n >= b->length) return 0;
    b->length = (uint32_t)n;
    return 1;
}

// Unlike bnry_truncate this can also lengthen, but only within the capacity: with capacity 8, 8 is
// accepted and 9 refused. It does not touch the data bytes.
int bnry_set_length(bnry *b, int n) {
    if (n < 0) n = 0;
    if ((uint32_t)n > b->capacity) return 0;
    b->length = (uint32_t)n;
    return 1;
}

unsigned char *bnry_dval_data(const DVAL *cell) {
    DVAL_ASSERT(dval_gbt_of(cell) == BT_BINARY && dval_is_absp(cell) && cell->ptrval != nullptr);
    return bnry_data((const bnry *)cell->ptrval);
}

// With copy set, the target gets its own bytes, reusing its body if it has one. Otherwise the
// source's body changes owner and the source keeps a nil pointer, which other functions here treat
// as unset.
int bnry_assign(DVAL *dst, DVAL *src, int copy) {
    DVAL_ASSERT(dval_is_init(src) && src->ptrval != nullptr);
    bnry *s = (bnry *)src->ptrval;
    bnry *d = (dval_is_init(dst) && dval_is_absp(dst)) ? (bnry *)dst->ptrval : nullptr;
    if (copy) {
        if (d == s) {
        } else if (d != nullptr) {
            d = bnry_copy_into(dst->utlval, d, s);
            if (d == nullptr) return 0;
        } else {
            d = bnry_dup(dst->utlval, s);
            if (d == nullptr) return 0;
        }
    } else {
        if (d != nullptr && d != s) bnry_free(dst->utlval, d);
        if (src->utlval != dst->utlval && !bnry_move(dst->utlval, src->utlval, s)) return 0;
        d = s;
        // Cleared before the target is written, so that a cell assigned to itself gets its body
        // back below.
        src->ptrval = nullptr;
    }
    dst->ptrval = d;
    dval_put_flags(dst, INIT | ABSP);
    return 1;
}

int bnry_dump(const DVAL *cell, int indent, FILE *stream) {
    if (!dval_is_init(cell) || cell->ptrval == nullptr) return 1;
    fprintf(stream, "%*s len = %d\n", indent * 2, "", bnry_length((const bnry *)cell->ptrval));
    return 1;
}

// Counts the capacity, not the length; spare room beyond the capacity is not included.
int bnry_size_bytes(const DVAL *cell) {
    if (!dval_is_init(cell) || cell->ptrval == nullptr) return 12;
    return (int)((const bnry *)cell->ptrval)->capacity + 20;
}

dstr *bnry_hex(MTXID mtx, dstr *text, const DVAL *cell) {
    if (text == nullptr && (text = dstr_create(mtx, nullptr, 100)) == nullptr) return nullptr;
    if (!dval_is_init(cell) || cell->ptrval == nullptr) return text;
    const bnry *b = (const bnry *)cell->ptrval;
    uint64_t need = (uint64_t)text->used + 2 * (uint64_t)b->length;
    if (need > DSTR_MAX_CAPACITY) {
        EMI(2, EMI_STR_TOO_LARGE);
        return nullptr;
    }
    if ((text = dstr_grow(mtx, text, (unsigned)need)) == nullptr) return nullptr;
    // used includes the closing zero, so writing starts on top of it. After "s2," used is 4; two
    // bytes add digits at positions 3 to 6, the new zero is at 7 and used becomes 8. The pointer
    // is taken after dstr_grow, which may move the text.
    char *o = dstr_text(text) + text->used - 1;
    const unsigned char *s = bnry_data(b);
    for (uint32_t i = 0; i < b->length; i++) {
        *o++ = hexdig[s[i] >> 4];
        *o++ = hexdig[s[i] & 15];
    }
    *o = '\0';
    text->used = (uint32_t)need;
    return text;
}

dstr *bnry_raw(MTXID mtx, dstr *text, const DVAL *cell) {
    if (text == nullptr && (text = dstr_create(mtx, nullptr, 0)) == nullptr) return nullptr;
    if (!dval_is_init(cell) || cell->ptrval == nullptr) return text;
    const bnry *b = (const bnry *)cell->ptrval;
    return dstr_append_raw(mtx, text, (const char *)bnry_data(b), b->length);
}

// An unset cell is written as "S", a set one as "s", its length, a comma and the body. The length
// counts bytes, not digits: 4A 0F becomes "s2,4A0F" in hex form. An empty value is "s0," and so
// stays distinct from an unset one.
static dstr *bnry_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer) {
    if (text == nullptr && (text = dstr_create(mtx, nullptr, 0)) == nullptr) return nullptr;
    if (!dval_is_init(cell) || cell->ptrval == nullptr) return dstr_appendc(mtx, text, 'S');
    char head[24];
    int hn = snprintf(head, sizeof head, "s%u,", ((const bnry *)cell->ptrval)->length);
    if ((text = dstr_append_raw(mtx, text, head, (size_t)hn)) == nullptr) return nullptr;
    return xfer ? bnry_raw(mtx, text, cell) : bnry_hex(mtx, text, cell);
}

dstr *bnry_dval2asc(MTXID mtx, dstr *text, const DVAL *cell) {
    return bnry_encode(mtx, text, cell, 0);
}
dstr *bnry_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell) {
    return bnry_encode(mtx, text, cell, 1);
}

static const char *bnry_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer) {
    int count = 0;
    const char *p = dint_read_head(mtx, pos, end, BT_BINARY, cell, &count);
    // A negative count means that no body follows the head; nil means that reading the head
    // failed.
    if (p == nullptr || count < 0) return p;
    // Hex needs two characters a byte: a count of 2 needs 4. This is checked against the remaining
    // text before anything is allocated or read.
    size_t need = xfer ? (size_t)count : 2 * (size_t)count;
    if (need > (size_t)(end - p)) {
        EMI(2, EMI_DVAL_INCOMPLETE);
        return nullptr;
    }
    bnry *b = bnry_create(mtx, nullptr, count);
    if (b == nullptr) return nullptr;
    unsigned char *o = bnry_data(b);
    if (xfer) {
        memcpy(o, p, (size_t)count);
    } else {
        const unsigned char *h = (const unsigned char *)p;
        for (int i = 0; i < count; i++) o[i] = (unsigned char)(16 * hexval(h[2 * i]) + hexval(h[2 * i + 1]));
    }
    b->length = (uint32_t)count;
    p += need;
    dint_set_body(cell, BT_BINARY, mtx, b);
    return p;
}

const char *bnry_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return bnry_decode(mtx, pos, end, cell, 0);
}
const char *bnry_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return bnry_decode(mtx, pos, end, cell, 1);
}
