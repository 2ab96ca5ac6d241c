// String bodies and string values.
#include <charconv>
#include <cstring>
#include <initializer_list>

#include "digits.h"
#include "dint.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"

namespace {
// The real text capacity of a body block, kept in the block's owner word.
inline uint32_t &real_of(dstr *d) {
    return *mtx_block_word(d);
}
}  // namespace

char *dstr_text(const dstr *d) {
    return (char *)(d + 1);
}
int dstr_length(const dstr *d) {
    return (int)d->used - 1;
}

// A body with room for a text of len bytes, holding the empty text; nil,
// with the message, past the limit. Quiet: nil without a message when the
// block cannot be had at once (mtx_try_alloc) or past the limit.
static dstr *make_body(MTXID mtx, uint64_t len, bool quiet = false) {
    if (len + 1 > DSTR_MAX_CAPACITY) {
        if (!quiet) EMI(2, EMI_STR_TOO_LARGE);
        return nullptr;
    }
    uint32_t cap = (uint32_t)(len + 1 < 8 ? 8 : len + 1);
    unsigned size = (unsigned)(sizeof(dstr) + cap);
    dstr *d = (dstr *)(quiet ? mtx_try_alloc(mtx, size) : mtx_alloc(mtx, size));
    if (d == nullptr) return nullptr;
    real_of(d) = cap;
    d->capacity = cap;
    dstr_text(d)[0] = '\0';
    d->used = 1;
    return d;
}

dstr *dstr_create(MTXID mtx, const char *text, int length) {
    size_t len = 0;
    if (text != nullptr) len = length > 0 ? (size_t)length : 0;
    if (text != nullptr && length <= 0) len = strlen(text);
    if (text == nullptr && length > 0) len = (size_t)length;
    dstr *d = make_body(mtx, len);
    if (d == nullptr || text == nullptr) return d;
    char *t = dstr_text(d);
    memcpy(t, text, len);
    t[len] = '\0';
    d->used = (uint32_t)len + 1;
    return d;
}

dstr *dstr_join(MTXID mtx, const char *a, size_t alen, const char *b, size_t blen) {
    dstr *d = make_body(mtx, (uint64_t)alen + blen);
    if (d == nullptr) return nullptr;
    char *t = dstr_text(d);
    if (alen > 0) memcpy(t, a, alen);
    if (blen > 0) memcpy(t + alen, b, blen);
    t[alen + blen] = '\0';
    d->used = (uint32_t)(alen + blen) + 1;
    return d;
}

namespace {
// The number of decimal digits of u (1 for 0): from its bit length (times log10 2,
// 1233/4096), one more where u reaches the next power of ten.
inline size_t decimal_len(uint32_t u) {
    static constexpr uint32_t kPow10[] = {1,      10,      100,      1000,      10000,
                                          100000, 1000000, 10000000, 100000000, 1000000000};
    unsigned t = (unsigned)((32 - __builtin_clz(u | 1)) * 1233) >> 12;
    return t + ((u | 1) >= kPow10[t]);
}
}  // namespace

dstr *dstr_try_join_int(MTXID mtx, int32_t v, const dstr *k, bool before) {
    uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    size_t vn = decimal_len(u) + (v < 0), kn = k != nullptr ? k->used - 1 : 0;
    dstr *d = make_body(mtx, (uint64_t)kn + vn, true);
    if (d == nullptr) return nullptr;
    char *t = dstr_text(d);
    size_t alen = before ? kn : 0;
    if (k != nullptr && before && kn <= 8)
        memcpy(t, dstr_text(k), 8);  // both bodies hold 8 bytes; the digits go over the rest
    else if (kn > 0)
        memcpy(before ? t : t + vn, dstr_text(k), kn);
    // The digits from the last, two at a time.
    char *e = t + alen + vn;
    for (; u >= 100; u /= 100) {
        e -= 2;
        memcpy(e, kDigitPairs.c + 2 * (u % 100), 2);
    }
    if (u >= 10) {
        e -= 2;
        memcpy(e, kDigitPairs.c + 2 * u, 2);
    } else {
        *--e = (char)('0' + u);
    }
    if (v < 0) *--e = '-';
    size_t len = kn + vn;
    t[len] = '\0';
    d->used = (uint32_t)len + 1;
    return d;
}

dstr *dstr_grow(MTXID mtx, dstr *d, unsigned capacity) {
    DVAL_ASSERT(d != nullptr);
    if (capacity <= d->capacity) return d;
    if (capacity > DSTR_MAX_CAPACITY) {
        EMI(2, EMI_STR_TOO_LARGE);
        return nullptr;
    }
    if (capacity <= real_of(d)) {
        d->capacity = capacity;
        return d;
    }
    uint64_t real = (uint64_t)real_of(d) * 2;
    if (real < capacity) real = capacity;
    if (real > DSTR_MAX_CAPACITY) real = DSTR_MAX_CAPACITY;
    dstr *nd = (dstr *)mtx_realloc(mtx, d, (unsigned)(sizeof(dstr) + real));
    if (nd == nullptr) return nullptr;
    d = nd;
    real_of(d) = (uint32_t)real;
    d->capacity = capacity;
    return d;
}

int dstr_move(MTXID dst, MTXID src, dstr *d) {
    if (dst == src || d == nullptr) return 1;
    return mtx_move(dst, src, d);
}

char *dstr_unwrap(dstr *d) {
    DVAL_ASSERT(d != nullptr);
    char *block = (char *)d;
    memmove(block, dstr_text(d), d->used);
    return block;
}

int dstr_clear(dstr *d) {
    DVAL_ASSERT(d != nullptr);
    d->used = 1;
    dstr_text(d)[0] = '\0';
    return 1;
}

// What d's text grown by length bytes needs (its terminator included); 0,
// with the message, past the limit.
static uint64_t grown_size(const dstr *d, size_t length) {
    uint64_t need = (uint64_t)d->used + length;
    if (need > DSTR_MAX_CAPACITY) {
        EMI(2, EMI_STR_TOO_LARGE);
        return 0;
    }
    return need;
}

dstr *dstr_append_raw(MTXID mtx, dstr *d, const char *bytes, size_t length) {
    DVAL_ASSERT(d != nullptr);
    if (length == 0) return d;
    uint64_t need = grown_size(d, length);
    if (need == 0) return nullptr;
    if (need > d->capacity) {
        // The source may lie inside the body itself.
        const char *base = dstr_text(d);
        bool inside = bytes >= base && bytes < base + d->capacity;
        size_t off = inside ? (size_t)(bytes - base) : 0;
        d = dstr_grow(mtx, d, (unsigned)need);
        if (d == nullptr) return nullptr;
        if (inside) bytes = dstr_text(d) + off;
    }
    char *t = dstr_text(d);
    memmove(t + d->used - 1, bytes, length);
    d->used = (uint32_t)need;
    t[need - 1] = '\0';
    return d;
}

dstr *dstr_prepend_raw(MTXID mtx, dstr *d, const char *bytes, size_t length) {
    DVAL_ASSERT(d != nullptr);
    if (length == 0) return d;
    uint64_t need = grown_size(d, length);
    if (need == 0) return nullptr;
    if (need > d->capacity && (d = dstr_grow(mtx, d, (unsigned)need)) == nullptr) return nullptr;
    char *t = dstr_text(d);
    memmove(t + length, t, d->used);
    memcpy(t, bytes, length);
    d->used = (uint32_t)need;
    return d;
}

dstr *dstr_append(MTXID mtx, dstr *d, const char *text, int length) {
    DVAL_ASSERT(d != nullptr);
    if (text == nullptr) return d;
    size_t n = length > 0 ? (size_t)length : strlen(text);
    return dstr_append_raw(mtx, d, text, n);
}

dstr *dstr_appendc(MTXID mtx, dstr *d, int byte) {
    DVAL_ASSERT(d != nullptr);
    // Encoders append labels and commas a byte at a time: with room left
    // the byte is stored in place.
    if (d->used < d->capacity) {
        char *t = dstr_text(d);
        t[d->used - 1] = (char)byte;
        t[d->used] = '\0';
        d->used++;
        return d;
    }
    char c = (char)byte;
    return dstr_append_raw(mtx, d, &c, 1);
}

dstr *dstr_set(MTXID mtx, dstr *d, const char *text, int length) {
    DVAL_ASSERT(d != nullptr);
    if (text == dstr_text(d)) {
        // Setting a body to its own text (or a prefix of it).
        size_t n = length > 0 ? (size_t)length : strlen(text);
        if (n < d->used) {
            d->used = (uint32_t)n + 1;
            dstr_text(d)[n] = '\0';
        }
        return d;
    }
    dstr_clear(d);
    return dstr_append(mtx, d, text, length);
}

dstr *dstr_cat(MTXID mtx, dstr *d, const dstr *other) {
    DVAL_ASSERT(other != nullptr);
    return dstr_append_raw(mtx, d, dstr_text(other), other->used - 1);
}

dstr *dstr_dup(MTXID mtx, const dstr *d) {
    DVAL_ASSERT(d != nullptr);
    dstr *n = dstr_create(mtx, nullptr, (int)d->used - 1);
    if (n == nullptr) return nullptr;
    // Made with room for the text: its bytes, NULs within included, go in
    // at once.
    size_t len = d->used - 1;
    memcpy(dstr_text(n), dstr_text(d), len);
    dstr_text(n)[len] = '\0';
    n->used = d->used;
    return n;
}

dstr *dstr_substr(MTXID mtx, const dstr *d, int start, int count) {
    DVAL_ASSERT(d != nullptr);
    int L = dstr_length(d);
    int s = start < 0 ? 0 : start;
    const char *t = dstr_text(d);
    if (s > L) return dstr_create(mtx, nullptr, 0);
    int rest = L - s;
    if (count != -1 && count <= rest) {
        if (count < 1) return dstr_create(mtx, nullptr, 0);
        dstr *n = dstr_create(mtx, nullptr, count);
        return n ? dstr_append_raw(mtx, n, t + s, (size_t)count) : nullptr;
    }
    if (rest < 1) return dstr_create(mtx, nullptr, 0);
    dstr *n = dstr_create(mtx, nullptr, rest);
    return n ? dstr_append_raw(mtx, n, t + s, (size_t)rest) : nullptr;
}

int dstr_strip_suffix(dstr *d, const char *suffix, int length) {
    DVAL_ASSERT(d != nullptr && suffix != nullptr);
    size_t S = length > 0 ? (size_t)length : strlen(suffix);
    size_t L = (size_t)dstr_length(d);
    if (S == 0) return 1;
    if (L < S) return 0;
    if (memcmp(dstr_text(d) + L - S, suffix, S) != 0) return 0;
    d->used = (uint32_t)(L - S + 1);
    dstr_text(d)[L - S] = '\0';
    return 1;
}

// First occurrence of n bytes of pat in the L bytes of t; -1 when none.
static int find_bytes(const char *t, size_t L, const char *pat, size_t n) {
    if (n == 0 || n > L) return -1;
    const void *r = memmem(t, L, pat, n);
    return r ? (int)((const char *)r - t) : -1;
}

int dstr_search(const dstr *d, const char *pattern, int length) {
    DVAL_ASSERT(d != nullptr && pattern != nullptr);
    size_t n = length > 0 ? (size_t)length : strlen(pattern);
    return find_bytes(dstr_text(d), (size_t)dstr_length(d), pattern, n);
}

char *dstr_reverse(MTXID mtx, const char *text, int length) {
    DVAL_ASSERT(text != nullptr && length >= 0);
    DVAL_ASSERT(strlen(text) == (size_t)length);
    char *r = (char *)mtx_alloc(mtx, (unsigned)length + 1);
    if (r == nullptr) return nullptr;
    for (int i = 0; i < length; i++) r[i] = text[length - 1 - i];
    r[length] = '\0';
    return r;
}

char *dstr_dval_text(const DVAL *cell) {
    DVAL_ASSERT(dval_get_basetype(cell) == BT_STRING);
    DVAL_ASSERT(dval_is_absp(cell) && cell->ptrval != nullptr);
    return dstr_text((const dstr *)cell->ptrval);
}

int dstr_assign(DVAL *dst, DVAL *src, int copy) {
    DVAL_ASSERT(dval_is_init(src) && src->ptrval != nullptr);
    dstr *s = (dstr *)src->ptrval;
    dstr *d = (dval_is_init(dst) && dval_is_absp(dst)) ? (dstr *)dst->ptrval : nullptr;
    if (copy) {
        if (d == s) {
            // already the same body
        } else if (d != nullptr) {
            d = dstr_set(dst->utlval, d, dstr_text(s), 0);
            if (d == nullptr) return 0;
            if (dstr_text(s)[0] == '\0') dstr_clear(d);
        } else {
            d = dstr_create(dst->utlval, dstr_text(s), 0);
            if (d == nullptr) return 0;
            if (dstr_text(s)[0] == '\0') dstr_clear(d);
        }
    } else {
        if (d != nullptr && d != s) dstr_free(dst->utlval, d);
        if (src->utlval != dst->utlval && !dstr_move(dst->utlval, src->utlval, s)) return 0;
        d = s;
        src->ptrval = nullptr;
    }
    dst->ptrval = d;
    dval_put_flags(dst, INIT | ABSP);
    return 1;
}

int dstr_dump(const DVAL *cell, int indent, FILE *stream) {
    if (!dval_is_init(cell) || cell->ptrval == nullptr) return 1;
    const dstr *d = (const dstr *)cell->ptrval;
    fprintf(stream, "%*s len = %d, str = [%s]\n", indent * 2, "", dstr_length(d), dstr_text(d));
    return 1;
}

int dstr_size(const DVAL *cell) {
    if (!dval_is_init(cell) || cell->ptrval == nullptr) return 12;
    return (int)((const dstr *)cell->ptrval)->capacity + 20;
}

int dstr_index(MTXID mtx, const dstr *d, const char *needle, DVAL *result, int last) {
    (void)mtx;
    DVAL_ASSERT(d != nullptr && needle != nullptr);
    const char *t = dstr_text(d);
    size_t L = (size_t)dstr_length(d), n = strlen(needle);
    int p = find_bytes(t, L, needle, n);
    if (last && p >= 0) {
        // Start of the last occurrence (an occurrence may overlap the one before).
        for (size_t k = L - n + 1; k-- > (size_t)p;) {
            if (memcmp(t + k, needle, n) == 0) {
                p = (int)k;
                break;
            }
        }
    }
    dval_set(result, BT_INTEGER, INIT, MTXID_BAD, p);
    return 1;
}

// ---- text form ----

// The characters the text form keeps as they are: 0x20-0x7F but the quotes
// and the back quote.
static constexpr struct AsIs {
    bool c[256];
    constexpr AsIs() : c() {
        for (int i = 0x20; i <= 0x7F; i++) c[i] = i != 0x27 && i != 0x22 && i != 0x60;
    }
    constexpr bool operator[](unsigned i) const { return c[i]; }
} kAsIs;

uint64_t dstr_form_room(const dstr *s) {
    // 'l', the count's digits, ',' and each byte escaped.
    size_t count = s->used - 1;
    uint64_t digits = 1;
    for (size_t v = count; v >= 10; v /= 10) digits++;
    return 2 + digits + 2 * (uint64_t)count;
}

namespace {
// One byte of a string in the text form.
inline char *put_form_byte(char *o, unsigned c) {
    if (kAsIs[c]) {
        *o++ = (char)c;
    } else if (c == 0x27) {
        *o++ = 0x27;
        *o++ = 0x47;
    } else if (c == 0x22) {
        *o++ = 0x27;
        *o++ = 0x42;
    } else if (c == 0x60) {
        *o++ = 0x22;
        *o++ = 0x40;
    } else if (c < 0x20) {
        *o++ = 0x27;
        *o++ = (char)(c + 0x20);
    } else if (c >= 0x80 && c <= 0x9F) {
        *o++ = 0x22;
        *o++ = (char)(c - 0x20);
    } else {
        *o++ = 0x60;
        *o++ = (char)(c - 0x80);
    }
    return o;
}

// The high bit of each byte of w that the text form escapes (below 0x20,
// above 0x7F, the quotes and the back quote).
inline uint64_t escaped8(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, low7 = 0x7F7F7F7F7F7F7F7Full, highs = ~low7;
    uint64_t x = w & low7;
    uint64_t below = ~(x + 0x60 * ones);  // high bit set where x < 0x20
    uint64_t esc = (w | below) & highs;
    for (uint64_t q : {0x22 * ones, 0x27 * ones, 0x60 * ones}) {
        uint64_t y = x ^ q;
        esc |= ~((y + low7) | y) & highs;  // high bit set where y is 0
    }
    return esc;
}
}  // namespace

char *dstr_put_form(char *o, const dstr *s) {
    size_t count = s->used - 1;
    *o++ = 'l';
    if (count < 10)
        *o++ = (char)('0' + count);
    else
        o = std::to_chars(o, o + 20, count).ptr;
    *o++ = ',';
    const unsigned char *b = (const unsigned char *)dstr_text(s);
    // Eight bytes that need no escape are copied at once. A body holds 8
    // bytes of text at least, and the form's room has 8 bytes from here
    // when the text has 4 or more.
    uint64_t w;
    if (count >= 4 && count < 8) {
        memcpy(&w, b, 8);
        if ((escaped8(w) & ((1ull << (8 * count)) - 1)) == 0) {
            memcpy(o, &w, 8);
            return o + count;
        }
    }
    size_t i = 0;
    while (i < count) {
        if (i + 8 <= count) {
            memcpy(&w, b + i, 8);
            if (escaped8(w) == 0) {
                memcpy(o, &w, 8);
                o += 8;
                i += 8;
                continue;
            }
        }
        for (size_t end = i + 8 < count ? i + 8 : count; i < end; i++) o = put_form_byte(o, b[i]);
    }
    return o;
}

dstr *dstr_dval2asc(MTXID mtx, dstr *text, const DVAL *cell) {
    if (text == nullptr && (text = dstr_create(mtx, nullptr, 0)) == nullptr) return nullptr;
    if (!dval_is_init(cell) || cell->ptrval == nullptr) return dstr_appendc(mtx, text, 'L');
    const dstr *s = (const dstr *)cell->ptrval;
    uint64_t need = (uint64_t)text->used + dstr_form_room(s);
    if (need > DSTR_MAX_CAPACITY) {
        EMI(2, EMI_STR_TOO_LARGE);
        return nullptr;
    }
    text = dstr_grow(mtx, text, (unsigned)need > text->capacity ? (unsigned)need : text->capacity);
    if (text == nullptr) return nullptr;
    // Written straight into the body: the worst case was reserved above.
    char *o = dstr_put_form(dstr_text(text) + text->used - 1, s);
    *o = '\0';
    text->used = (uint32_t)(o - dstr_text(text)) + 1;
    return text;
}

// The bytes of a text form that stand for themselves: all but the escape
// introducers and NUL.
static constexpr struct PlainBytes {
    bool c[256];
    constexpr PlainBytes() : c() {
        for (int i = 1; i < 256; i++) c[i] = i != 0x27 && i != 0x22 && i != 0x60;
    }
    constexpr bool operator[](unsigned i) const { return c[i]; }
} kPlain;

// Drops a body whose text ended early.
static const char *cut_short(MTXID mtx, dstr *d) {
    dstr_free(mtx, d);
    EMI(2, EMI_DVAL_INCOMPLETE);
    return nullptr;
}

const char *dint_read_head(MTXID mtx, const char *pos, const char *end, int bt, DVAL *cell, int *count) {
    const char *p = pos;
    if (p >= end) {
        EMI(2, EMI_DVAL_INCOMPLETE);
        return nullptr;
    }
    int set = (signed char)*p >= 0x60;
    p++;
    if (!set) {
        dval_set(cell, bt, 0, mtx, 0);
        *count = -1;
        return p;
    }
    int over = 0;
    const char *q = dint_read_count(p, end, count, &over);
    if (q == nullptr) {
        if (over)
            EMI(2, EMI_DVAL_NUMBER);
        else
            EMI(2, EMI_STR_BAD_TEXT);
        return nullptr;
    }
    p = q;
    if (p >= end) {
        EMI(2, EMI_DVAL_INCOMPLETE);
        return nullptr;
    }
    if (*p != ',') {
        EMI(2, EMI_STR_BAD_TEXT);
        return nullptr;
    }
    return p + 1;
}

const char *dstr_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return dstr_decode(mtx, pos, end, cell, 0);
}

const char *dstr_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int nonul) {
    int count = 0;
    const char *p = dint_read_head(mtx, pos, end, BT_STRING, cell, &count);
    if (p == nullptr || count < 0) return p;
    if ((size_t)count > (size_t)(end - p)) {
        EMI(2, EMI_DVAL_INCOMPLETE);
        return nullptr;
    }
    dstr *d = dstr_create(mtx, nullptr, count);
    if (d == nullptr) return nullptr;
    char *t = dstr_text(d);
    // Up to the first escape or NUL (most texts hold none) the bytes are
    // the string's, copied at once.
    const unsigned char *u = (const unsigned char *)p;
    int plain = 0;
    while (plain < count && kPlain[u[plain]]) plain++;
    memcpy(t, p, (size_t)plain);
    p += plain;
    size_t n = (size_t)plain;
    bool ended = false;
    for (int i = plain; i < count; i++) {
        if (p >= end) return cut_short(mtx, d);
        unsigned char c = (unsigned char)*p++;
        unsigned char v;
        if (c == 0x27 || c == 0x22 || c == 0x60) {
            if (p >= end) return cut_short(mtx, d);
            unsigned char e = (unsigned char)*p++;
            v = c == 0x27   ? (unsigned char)(e - 0x20)
                : c == 0x22 ? (unsigned char)(e + 0x20)
                            : (unsigned char)(e + 0x80);
        } else {
            v = c;
        }
        if (v == 0 && nonul) {
            dstr_free(mtx, d);
            EMI(2, EMI_STR_NUL);
            return nullptr;
        }
        if (v == 0) ended = true;  // a NUL ends the text
        if (!ended) t[n++] = (char)v;
    }
    t[n] = '\0';
    d->used = (uint32_t)n + 1;
    dint_set_body(cell, BT_STRING, mtx, d);
    return p;
}

static char case_of(char c, int upper, int lower) {
    if (upper && c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (lower && c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return c;
}

dstr *dstr_append_case(MTXID mtx, dstr *d, const char *text, int length, int upper_first, int lower_first,
                       int upper_all, int lower_all) {
    DVAL_ASSERT(d != nullptr && text != nullptr);
    if (length <= 0) return d;
    if (!upper_first && !lower_first && !upper_all && !lower_all)
        return dstr_append_raw(mtx, d, text, (size_t)length);
    size_t at = d->used - 1;
    if ((d = dstr_append_raw(mtx, d, text, (size_t)length)) == nullptr) return nullptr;
    char *t = dstr_text(d) + at;
    int i = 0;
    if (upper_first || lower_first) {
        t[0] = case_of(t[0], upper_first, lower_first);
        i = 1;
    }
    for (; i < length; i++) t[i] = case_of(t[i], upper_all, lower_all);
    return d;
}
