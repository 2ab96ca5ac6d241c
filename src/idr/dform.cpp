// Text and transfer forms: the encoder dispatch and the decoders.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "bnry.h"
#include "cpst.h"
#include "dary.h"
#include "dint.h"
#include "dutl.h"
#include "emi.h"
#include "gnrc.h"
#include "tabl.h"

// Converts cells to and from a text made of label bytes: the low five bits of a label name the
// basetype, and a label from 0x60 up marks a set value. dint_encode switches on the basetype and
// hands bodies to the value modules; dint_decode is its counterpart and recurses through the
// array, table and composite decoders, each passing on a DDEC with the owning context, the end of
// the text and the depth. A decoder answers the position after what it consumed, so calls chain
// along the text, or nullptr on failure. The entry points at the end choose the form and the
// required basetype, then pass through decode_top.
static inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An empty run without a sign succeeds as 0 and answers p unmoved, so a caller that needs digits
// has to check for them first. *value is written only on success.
const char *dint_read_int(const char *p, const char *end, int32_t *value) {
    bool neg = false;
    if (p < end && *p == '-') {
        neg = true;
        p++;
        if (p >= end || !is_digit(*p)) return nullptr;  // a sign without digits
    }
    int64_t v = 0;
    while (p < end && is_digit(*p)) {
        v = v * 10 + (*p++ - '0');
        // One past INT32_MAX has to survive until the sign is applied: "-2147483648" reaches
        // 2147483648 here and fits once negated, while the same digits without a sign fail the
        // range test below. Stopping here also keeps the 64-bit sum from overflowing on long runs.
        if (v > (int64_t)INT32_MAX + 1) return nullptr;
    }
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return nullptr;
    *value = (int32_t)v;
    return p;
}

// ---- encoding ----

static dstr *encode_number(MTXID mtx, dstr *text, const DVAL *cell, int bt) {
    // 48 bytes hold the label and the longest number, a sign, 16 digits, a point and an exponent
    // or leading zeros, so the to_chars results are used without an error test.
    char buf[48];
    int n;
    if (!dval_is_init(cell)) {
        // An unset number is its label alone. For a float, basetype 11, that is 0x4b or 'K',
        // against 0x6b or 'k' when set.
        buf[0] = (char)(0x40 + bt);
        n = 1;
    } else if (bt == BT_FLOAT) {
        buf[0] = 'k';
        double d = dval_float_of(cell);
        if (std::isnan(d)) {
            // The spellings of nan and the infinities are the ones decode_float looks for; the
            // sign of a nan is not written.
            n = 1 + snprintf(buf + 1, sizeof buf - 1, "nan");
        } else if (std::isinf(d)) {
            n = 1 + snprintf(buf + 1, sizeof buf - 1, d < 0 ? "-inf" : "inf");
        } else {
            auto r = std::to_chars(buf + 1, buf + sizeof buf, d, std::chars_format::general, 16);
            n = (int)(r.ptr - buf);
        }
    } else {
        buf[0] = (char)(0x60 + bt);
        auto r = std::to_chars(buf + 1, buf + sizeof buf, dval_int_of(cell));
        n = (int)(r.ptr - buf);
    }
    return dstr_append_raw(mtx, text, buf, (size_t)n);
}

dstr *dint_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer) {
    // A null text starts a new string in mtx; otherwise the value is appended, which lets
    // containers build one text from many calls.
    if (text == nullptr && (text = dstr_create(mtx, nullptr, 0)) == nullptr) return nullptr;
    int bt = dval_bt_of(cell);
    switch (bt) {
        case BT_STRING:
            return dstr_dval2asc(mtx, text, cell);
        case BT_ARRAY:
            return dary_encode(mtx, text, cell, xfer);
        case BT_TABLE:
            return tabl_encode(mtx, text, cell, xfer);
        case BT_GENERIC:
            return gnrc_encode(mtx, text, cell, xfer);
        case BT_COMP:
            return cpst_encode(mtx, text, cell, xfer);
        case BT_VOID:
            // 'q' is 0x71 and 'Q' is 0x51: both give 17 in the low five bits and differ only in
            // the range that tells set from unset.
            return dstr_appendc(mtx, text, dval_is_init(cell) ? 'q' : 'Q');
        case BT_BINARY:
            // The two forms part here for binaries; the container encoders receive xfer so that it
            // reaches binaries nested in them.
            return xfer ? bnry_dval2xfer(mtx, text, cell) : bnry_dval2asc(mtx, text, cell);
        default:
            // Relies on the numeric basetypes lying together from BT_INTEGER to BT_FLOAT.
            if (bt >= BT_INTEGER && bt <= BT_FLOAT) return encode_number(mtx, text, cell, bt);
            DVAL_ASSERT(!"encodable basetype");
            return nullptr;
    }
}

dstr *dutl_dval2asc(MTXID mtx, dstr *text, const DVAL *cell) {
    return dint_encode(mtx, text, cell, 0);
}
dstr *dutl_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell) {
    return dint_encode(mtx, text, cell, 1);
}

// Answers a block owned by mtx and puts its length in *len, which stays unwritten on failure.
// Values other than set strings are built in scratch and moved to mtx at the end.
char *dutl_xfer_block(MTXID mtx, MTXID scratch, const DVAL *cell, int *len) {
    if (dval_gbt_of(cell) == BT_STRING && dval_is_init(cell) && cell->ptrval != nullptr) {
        // A set string, the commonest result: written at once into a block
        // with room for its worst case, the generic label and the NUL.
        const dstr *s = (const dstr *)cell->ptrval;
        // The room is computed in 64 bits and compared with the capacity limit before it is
        // narrowed for mtx_alloc. A larger string falls through to the general path below.
        uint64_t room = 2 + dstr_form_room(s);
        if (room <= DSTR_MAX_CAPACITY) {
            char *b = (char *)mtx_alloc(mtx, (unsigned)room);
            if (b == nullptr) return nullptr;
            char *o = b;
            if (dval_is_generic(cell)) *o++ = 'o';
            o = dstr_put_form(o, s);
            *o = '\0';
            *len = (int)(o - b);
            return b;
        }
    }
    // Room for a short form from the start.
    dstr *text = dstr_create(scratch, nullptr, 64);
    if (text != nullptr) text = dutl_dval2xfer(scratch, text, cell);
    if (text == nullptr) return nullptr;
    // The length is taken while the text is still a string; after dstr_unwrap only its characters
    // are left to the caller.
    int n = dstr_length(text);
    if (!dstr_move(mtx, scratch, text)) {
        EMI(2, EMI_XO_NO_SWAP);
        return nullptr;
    }
    *len = n;
    return dstr_unwrap(text);
}

// ---- decoding ----

static const char *fail(int id) {
    EMI(2, id);
    return nullptr;
}

static const char *decode_integral(const char *p, const char *end, DVAL *cell, int bt, int set) {
    // An unset number has nothing after its label, so the position is answered as it came.
    if (!set) {
        dval_set(cell, bt, 0, MTXID_BAD, 0);
        return p;
    }
    // For "12-3" the run is all four characters, the value is 12 and decoding goes on after the 3.
    // An empty run gives 0, and a lone "-" is refused by dint_read_int.
    const char *q = p;
    while (q < end && (is_digit(*q) || *q == '-')) q++;
    int32_t v = 0;
    // The value is the leading "-digits" of the run; the run is consumed whole.
    if (dint_read_int(p, q, &v) == nullptr) return fail(EMI_DVAL_NUMBER);
    dval_set(cell, bt, INIT, MTXID_BAD, v);
    return q;
}

static bool starts(const char *p, const char *end, const char *word) {
    size_t n = strlen(word);
    // The length is compared first so that memcmp never reads beyond end.
    return (size_t)(end - p) >= n && memcmp(p, word, n) == 0;
}

static const char *decode_float(const char *p, const char *end, DVAL *cell, int set) {
    if (!set) {
        dval_set(cell, BT_FLOAT, 0, MTXID_BAD, 0);
        return p;
    }
    float f;
    const char *q;
    // The words are tested before the number scan, which would stop at the first letter: "-inf"
    // would shrink to a sign without digits and be refused.
    if (starts(p, end, "nan")) {
        f = NAN;
        q = p + 3;
    } else if (starts(p, end, "inf")) {
        f = INFINITY;
        q = p + 3;
    } else if (starts(p, end, "-inf")) {
        f = -INFINITY;
        q = p + 4;
    } else {
        q = p;
        while (q < end && (is_digit(*q) || *q == '-')) q++;
        if (q < end && *q == '.') {
            q++;
            while (q < end && is_digit(*q)) q++;
        }
        // An exponent only when digits follow: "%.16g" never writes "e"
        // without them, and a label E or e (collector) may follow a float.
        if (q < end && (*q == 'e' || *q == 'E')) {
            // x looks ahead and q follows only once a digit is seen. "2.5e+07" is taken whole,
            // while "2.5" followed by a label E leaves q on the E, where the next value starts.
            const char *x = q + 1;
            if (x < end && (*x == '+' || *x == '-')) x++;
            if (x < end && is_digit(*x)) {
                while (x < end && is_digit(*x)) x++;
                q = x;
            }
        }
        double d = 0;
        // The conversion may stop before q, as in "1-2", which gives 1; the scanned run is still
        // consumed whole, as for integers.
        auto r = std::from_chars(p, q, d);
        if (r.ec == std::errc::result_out_of_range) return fail(EMI_DVAL_NUMBER);
        // A run with no number in it, empty or just ".", counts as 0, matching decode_integral.
        if (r.ec != std::errc()) {
            if (p < q && *p == '-') return fail(EMI_DVAL_NUMBER);  // a sign without digits
            d = 0;
        }
        // The text is read as a double but kept in single precision: 1e39 is a valid double and
        // turns into infinity here, so it is told apart from a written "inf" by the test that
        // follows.
        f = (float)d;
        if (std::isinf(f)) return fail(EMI_DVAL_NUMBER);  // beyond the single-precision range
    }
    // The cell is typed first with a zero payload, then the float is put in its place.
    dval_set(cell, BT_FLOAT, INIT, MTXID_BAD, 0);
    dval_put_float(cell, f);
    return q;
}

// A generic holding a set string ("ol..."), the commonest generic: read
// here, past the checks the string's own label would pass.
static const char *decode_generic_string(MTXID mtx, const char *p, const char *end, DVAL *cell, int nonul) {
    // Skipping one byte leaves p on the 'l', so the string decoder sees an ordinary string. The
    // generic bit is added only after it succeeds.
    const char *r = dstr_decode(mtx, p + 1, end, cell, nonul);
    if (r != nullptr) cell->tword |= DVAL_GENERIC_BIT;
    return r;
}

// Every case leaves through the common exit, so the depth is restored on failure as well as on
// success. inl and room matter only to composites.
const char *dint_decode(DDEC *d, const char *p, DVAL *cell, int inl, int room) {
    if (p == nullptr || p >= d->end || *p == '\0') return fail(EMI_DVAL_BAD_TEXT);
    // Each nested generic, array, table or composite costs one level, which bounds the recursion
    // however long the text is.
    if (d->depth >= DUTL_MAX_DEPTH) return fail(EMI_DVAL_TOO_DEEP);
    int label = (unsigned char)*p;
    int bt = label & 31;
    if (bt < 1 || bt > BT_LAST || bt == BT_POINTER) return fail(EMI_DVAL_BAD_TEXT);
    // 'l' is 0x6c and set, 'L' is 0x4c and unset. As a signed char, a byte from 0x80 up is
    // negative and counts as unset.
    int set = (signed char)label >= 0x60;
    d->depth++;
    const char *r;
    switch (bt) {
        case BT_FLOAT:
            r = decode_float(p + 1, d->end, cell, set);
            break;
        case BT_STRING:
            r = dstr_decode(d->mtx, p, d->end, cell, d->nonul);
            break;
        case BT_ARRAY:
            r = dint_decode_array(d, p, cell);
            break;
        case BT_TABLE:
            r = dint_decode_table(d, p, cell);
            break;
        case BT_GENERIC:
            if (!set) {
                dval_set(cell, BT_GENERIC, 0, d->mtx, 0);
                r = p + 1;
            } else if (p + 1 < d->end && p[1] == 'l' && d->depth < DUTL_MAX_DEPTH) {
                // The depth was already raised for the generic, so the condition above keeps the
                // same limit as the recursive path: at the limit the string goes to the branch
                // below and is refused as too deep.
                r = decode_generic_string(d->mtx, p, d->end, cell, d->nonul);
            } else {
                // The held value is decoded straight into the same cell and then marked generic.
                // With inl 0 a composite gets a block of its own, as there may be no cells free
                // after this one.
                r = dint_decode(d, p + 1, cell, 0, 0);
                if (r != nullptr) cell->tword |= DVAL_GENERIC_BIT;
            }
            break;
        case BT_COMP:
            r = dint_decode_cpst(d, p, cell, inl, room);
            break;
        case BT_VOID:
            dval_set(cell, BT_VOID, set ? INIT : 0, MTXID_BAD, 0);
            r = p + 1;
            break;
        case BT_BINARY:
            // Of the cases here, only binaries choose their decoder by form.
            r = d->xfer ? bnry_xfer2dval(d->mtx, p, d->end, cell) : bnry_asc2dval(d->mtx, p, d->end, cell);
            break;
        default:
            r = decode_integral(p + 1, d->end, cell, bt, set);
            break;
    }
    d->depth--;
    return r;
}

// Decodes a template (a complete value) in a scratch context and checks that it
// holds no value.
static const char *decode_template(DDEC *d, const char *p, MTXID scratch, DVAL *out) {
    // The copy keeps the depth and the end of the text but sends bodies to scratch, which the
    // caller closes once the type is registered.
    DDEC s = *d;
    s.mtx = scratch;
    // The out cell comes uninitialised from the caller's stack, so its type word is cleared before
    // decoding; a stale generic bit could otherwise remain.
    out->tword = 0;
    const char *r = dint_decode(&s, p, out, 0, 0);
    if (r == nullptr) return nullptr;
    if (!dint_is_template(out)) return fail(EMI_DVAL_SET_TEMPLATE);
    return r;
}

// Looks at the cells of one slot. The array decoder passes slot 0, which speaks for the others
// because they must have its type.
static int slot_owns(const DVAL *s0, int esize) {
    for (int i = 0; i < esize; i++)
        if (dint_owns_body(s0 + i)) return 1;
    return 0;
}

// An unset array is its label and a template of its element type. A set one is "size,esize"
// followed by size slots, the first of them the template.
const char *dint_decode_array(DDEC *d, const char *p, DVAL *cell) {
    int set = (signed char)*p >= 0x60;
    p++;
    if (!set) {
        MTXID s = mtx_open(__FILE__, __LINE__);
        if (s == MTXID_BAD) return nullptr;
        DVAL t;
        const char *r = decode_template(d, p, s, &t);
        // The template must be registered before s is closed, since the bodies of t live in s.
        DVAL *T = r ? dutl_template(&t, nullptr) : nullptr;
        mtx_close(s);
        if (T == nullptr) return nullptr;
        dval_set(cell, BT_ARRAY, ABSP, d->mtx, 0);
        cell->ptrval = T;
        return r;
    }
    int size = 0, esize = 0, over = 0;
    const char *q = dint_read_count(p, d->end, &size, &over);
    if (q == nullptr) return fail(over ? EMI_DVAL_NUMBER : EMI_ARY_BAD_TEXT);
    p = q;
    if (p >= d->end) return fail(EMI_DVAL_INCOMPLETE);
    if (*p != ',') return fail(EMI_ARY_FORM);
    q = dint_read_count(p + 1, d->end, &esize, &over);
    if (q == nullptr) return fail(over ? EMI_DVAL_NUMBER : EMI_ARY_FORM);
    p = q;
    // A slot is one cell, or a composite head with its body. A composite of two plain members has
    // a body of 3 cells, count cell included, so esize is 4; the largest body, CPST_MAX_CELLS,
    // gives the upper bound.
    if (size < 1 || esize < 1 || esize > CPST_MAX_CELLS + 1) return fail(EMI_ARY_FORM);
    // Every slot takes at least one byte per cell of its encoding.
    if ((int64_t)size * esize > (int64_t)(d->end - p)) return fail(EMI_DVAL_INCOMPLETE);
    // The product is taken in 64 bits because 1000000000 slots of 4 cells would wrap in an int.
    // Both limits are tested before dary_create, so a short text cannot ask for a huge array.
    if ((int64_t)size * esize > DARY_MAX_SLOTS) return fail(EMI_ARY_TOO_LARGE);
    DARY *a = dary_create(d->mtx, esize, size);
    if (a == nullptr) return nullptr;
    // Element bodies go into a context of their own, which is kept or closed below once the
    // element type is known.
    MTXID e = mtx_open(__FILE__, __LINE__);
    if (e == MTXID_BAD || !mtx_set_parent(d->mtx, e)) {
        if (e != MTXID_BAD) mtx_close(e);
        mtx_free(d->mtx, a);
        return nullptr;
    }
    DDEC sub = *d;
    sub.mtx = e;
    int err = 0;
    for (int i = 0; i < size && !err; i++) {
        DVAL *s = dary_slot(a, i);
        if (p >= d->end) {
            EMI(2, EMI_DVAL_INCOMPLETE);
            err = 1;
            break;
        }
        // A slot of several cells must hold a composite and a slot of one cell must not. This is
        // tested before decoding, which writes straight into the slot.
        bool comp = ((unsigned char)*p & 31) == BT_COMP;
        if (comp != (esize > 1)) {
            EMI(2, EMI_ARY_FORM);
            err = 1;
            break;
        }
        // The room is what follows the head cell, so an inline composite cannot run into the next
        // slot.
        const char *r = dint_decode(&sub, p, s, 1, esize - 1);
        if (r == nullptr) {
            err = 1;
            break;
        }
        p = r;
        // The first body cell holds the body's length, itself included. It must fill the slot
        // exactly: with esize 4 it has to be 3.
        if (comp && dval_int_of(s + 1) != esize - 1) {
            EMI(2, EMI_ARY_FORM);
            err = 1;
        } else if (i == 0 && !dint_is_template(s)) {
            EMI(2, EMI_DVAL_SET_TEMPLATE);
            err = 1;
        } else if (i > 0 && !dutl_sametype(s, dary_slot(a, 0))) {
            // Slot 0 was accepted as the template in the first round, so later slots can be
            // compared with it.
            EMI(2, EMI_ARY_FORM);
            err = 1;
        }
    }
    if (err) {
        mtx_close(e);
        mtx_free(d->mtx, a);
        return nullptr;
    }
    // An element type that owns no bodies needs no context: e is kept and recorded in the array
    // only for one that does.
    if (slot_owns(dary_slot(a, 0), esize)) {
        a->hasptrs = 1;
        a->emtx = e;
        for (int i = 0; i < size * esize; i++) {
            // The loop runs over single cells rather than slots, so the template, composite heads
            // and members are covered. Unset cells get the owner too.
            DVAL *c = dary_slots(a) + i;
            int g = dval_gbt_of(c);
            if (dval_is_generic(c) || (g >= BT_STRING && g <= BT_COMP) || g == BT_BINARY) c->utlval = e;
        }
    } else {
        mtx_close(e);
    }
    a->size = size;
    // Slots past the decoded ones are filled up to the capacity: with size 5 and capacity 8, those
    // are slots 5 to 7.
    dary_fill(a, size, a->capacity - 1);
    dval_set(cell, BT_ARRAY, INIT | ABSP, d->mtx, 0);
    cell->ptrval = a;
    return p;
}

// An unset table is its label and two templates. A set one is "max,lastdel" followed by the
// default, the key array and the value array, in that order.
const char *dint_decode_table(DDEC *d, const char *p, DVAL *cell) {
    int set = (signed char)*p >= 0x60;
    p++;
    if (!set) {
        MTXID s = mtx_open(__FILE__, __LINE__);
        if (s == MTXID_BAD) return nullptr;
        DVAL pair[2];
        // Both templates share one scratch context, which has to stay open until dutl_template has
        // seen the pair.
        const char *r = decode_template(d, p, s, &pair[0]);
        if (r != nullptr) r = decode_template(d, r, s, &pair[1]);
        DVAL *T = r ? dutl_template(&pair[0], &pair[1]) : nullptr;
        mtx_close(s);
        if (T == nullptr) return nullptr;
        dval_set(cell, BT_TABLE, ABSP, d->mtx, 0);
        cell->ptrval = T;
        return r;
    }
    int max = 0, over = 0;
    const char *q = dint_read_count(p, d->end, &max, &over);
    if (q == nullptr) return fail(over ? EMI_DVAL_NUMBER : EMI_TBL_BAD_TEXT);
    p = q;
    if (p >= d->end) return fail(EMI_DVAL_INCOMPLETE);
    if (*p != ',') return fail(EMI_TBL_BAD_TEXT);
    p++;
    if (p >= d->end) return fail(EMI_DVAL_INCOMPLETE);
    // An empty number has to be refused here, as dint_read_int would accept it as 0. The sign is
    // allowed because lastdel may be -1.
    if (!is_digit(*p) && *p != '-') return fail(EMI_TBL_BAD_TEXT);
    q = p;
    while (q < d->end && (is_digit(*q) || *q == '-')) q++;
    int32_t lastdel = 0;
    if (dint_read_int(p, q, &lastdel) == nullptr) return fail(EMI_DVAL_NUMBER);
    if (lastdel < -1) return fail(EMI_TBL_BAD_TEXT);
    p = q;
    TABL *t = tabl_create(d->mtx);
    if (t == nullptr) return nullptr;
    DDEC sub = *d;
    // The default, keys and values are decoded into the table's own context, so closing that
    // context is the whole clean-up on failure.
    sub.mtx = t->mtx;
    const char *r = dint_decode(&sub, p, &t->deflt, 0, 0);
    if (r != nullptr) {
        p = r;
        // Only the basetype is tested here, so an unset array still passes; it is refused once
        // both arrays have been read.
        if (p >= d->end || ((unsigned char)*p & 31) != BT_ARRAY) {
            EMI(2, p >= d->end ? EMI_DVAL_INCOMPLETE : EMI_TBL_BAD_TEXT);
            r = nullptr;
        } else {
            r = dint_decode(&sub, p, &t->keys, 0, 0);
        }
    }
    if (r != nullptr) {
        p = r;
        if (p >= d->end || ((unsigned char)*p & 31) != BT_ARRAY) {
            EMI(2, p >= d->end ? EMI_DVAL_INCOMPLETE : EMI_TBL_BAD_TEXT);
            r = nullptr;
        } else {
            r = dint_decode(&sub, p, &t->values, 0, 0);
        }
    }
    if (r != nullptr) {
        // Both arrays are set and of one length; the default is unset void or
        // a value of the value type.
        if (!dval_is_init(&t->keys) || !dval_is_init(&t->values) ||
            dary_size(&t->keys) != dary_size(&t->values)) {
            EMI(2, EMI_TBL_KEYS);
            r = nullptr;
        } else {
            const DVAL *vt = dary_template(&t->values);
            bool unset_void =
                !dval_is_generic(&t->deflt) && dval_gbt_of(&t->deflt) == BT_VOID && !dval_is_init(&t->deflt);
            if (!unset_void && !dutl_sametype(&t->deflt, vt)) {
                EMI(2, EMI_TBL_BAD_TEXT);
                r = nullptr;
            }
        }
    }
    if (r != nullptr) {
        // The size comes from the key array, not from the text. It is set before tabl_index_keys
        // runs, and a failure there discards the table like a decoding error.
        t->size = dary_size(&t->keys);
        t->max = max;
        t->lastdel = lastdel;
        if (!tabl_index_keys(t)) r = nullptr;
    }
    if (r == nullptr) {
        mtx_close(t->mtx);
        return nullptr;
    }
    dval_set(cell, BT_TABLE, INIT | ABSP, d->mtx, 0);
    cell->ptrval = t;
    return r;
}

// The text gives c, the number of cells after the count cell. They go right behind cell when inl
// is set, otherwise into a block of their own. For an integer and a nested composite of two
// integers, c is 5: one cell, one head and a body of 3.
const char *dint_decode_cpst(DDEC *d, const char *p, DVAL *cell, int inl, int room) {
    p++;
    int c = 0, over = 0;
    const char *q = dint_read_count(p, d->end, &c, &over);
    if (q == nullptr) return fail(over ? EMI_CPST_SIZE : EMI_CPST_BAD_TEXT);
    p = q;
    // The body has one cell more than c, so c must stay below the limit for n to reach at most
    // CPST_MAX_CELLS. A count of 0 is valid and leaves just the count cell.
    if (c >= CPST_MAX_CELLS) return fail(EMI_CPST_SIZE);
    int n = c + 1;
    // Each cell needs at least one byte of text, so a count beyond the remaining text is refused
    // before anything is allocated.
    if (c > d->end - p) return fail(EMI_DVAL_INCOMPLETE);
    // Must come before the first write: cells beyond room belong to the caller's next slot or
    // member.
    if (inl && n > room) return fail(EMI_CPST_SIZE);
    DVAL *body;
    if (inl) {
        body = cell + 1;
    } else {
        body = (DVAL *)mtx_alloc(d->mtx, (unsigned)((size_t)n * sizeof(DVAL)));
        if (body == nullptr) return nullptr;
    }
    body[0].tword = 0;
    // The count includes this cell itself; the loop below and the array decoder use it to step
    // over or measure an inline body.
    dval_set(body, BT_INTEGER, INIT, MTXID_BAD, n);
    int i = 1;
    while (i < n) {
        if (p >= d->end) {
            EMI(2, EMI_DVAL_INCOMPLETE);
            p = nullptr;
            break;
        }
        body[i].tword = 0;
        if (((unsigned char)*p & 31) == BT_COMP) {
            // The nested body may use only the cells after its head. With n 6 and the nested head
            // at i 2, that leaves 3.
            q = dint_decode(d, p, body + i, 1, n - i - 1);
            if (q == nullptr) {
                p = nullptr;
                break;
            }
            // Steps over the head and its body. In that example the nested count cell, at index 3,
            // holds 3, so i goes from 2 to 6 and the loop ends.
            i += 1 + dval_int_of(body + i + 1);
        } else {
            q = dint_decode(d, p, body + i, 0, 0);
            if (q == nullptr) {
                p = nullptr;
                break;
            }
            i++;
        }
        p = q;
    }
    if (p == nullptr) {
        // Inline cells lie in the caller's block, so only a block allocated here is freed.
        if (!inl) {
            // Members decoded so far keep their bodies in mtx; the cells go.
            mtx_free(d->mtx, body);
        }
        return nullptr;
    }
    if (inl) {
        // The inline body is addressed as one cell after its head instead of by pointer. The head
        // is written last, once the body is complete.
        dval_set(cell, BT_COMP, INIT | RELP, d->mtx, 1);
    } else {
        dval_set(cell, BT_COMP, INIT | ABSP, d->mtx, 0);
        cell->ptrval = body;
    }
    return p;
}

// The shortcuts need a set label; unset strings and everything else take the general path from
// depth 0. An empty range also goes there and is refused.
static const char *decode_top(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer, int nonul) {
    if (pos == nullptr || end == nullptr) return fail(EMI_DVAL_BAD_TEXT);
    // Strings and generic strings, most arguments and results, at once.
    if (pos < end && *pos == 'l') return dstr_decode(mtx, pos, end, cell, nonul);
    if (pos + 1 < end && pos[0] == 'o' && pos[1] == 'l')
        return decode_generic_string(mtx, pos, end, cell, nonul);
    DDEC d{mtx, end, xfer, 0, nonul};
    return dint_decode(&d, pos, cell, 0, 0);
}

// Text after the value is no error: the answered position shows the caller where it stopped.
const char *dutl_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer) {
    return decode_top(mtx, pos, end, cell, xfer, 0);
}

const char *dutl_asc2dval(MTXID mtx, const char *pos, DVAL *cell) {
    if (pos == nullptr) return fail(EMI_DVAL_BAD_TEXT);
    // The end is found with strlen, so the text stops at its first NUL; the variants with an
    // explicit end can carry NUL bytes.
    return dutl_decode(mtx, pos, pos + strlen(pos), cell, 0);
}
const char *dutl_asc2dval_n(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return dutl_decode(mtx, pos, end, cell, 0);
}
const char *dutl_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return dutl_decode(mtx, pos, end, cell, 1);
}
// Differs from dutl_xfer2dval only in setting nonul, which makes a string holding a NUL an error.
const char *dutl_xfer2arg(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return decode_top(mtx, pos, end, cell, 1, 1);
}

// Per-module entry points of the decoders.
static const char *decode_as(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer, int bt) {
    if (pos == nullptr || pos >= end) return fail(EMI_DVAL_BAD_TEXT);
    // The outermost basetype is checked before decoding, so a wrong one leaves cell untouched. Set
    // and unset labels both pass.
    if (((unsigned char)*pos & 31) != bt) return fail(EMI_DVAL_BAD_TEXT);
    return dutl_decode(mtx, pos, end, cell, xfer);
}
const char *dary_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer) {
    return decode_as(mtx, pos, end, cell, xfer, BT_ARRAY);
}
const char *dary_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return dary_decode(mtx, pos, end, cell, 0);
}
const char *dary_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return dary_decode(mtx, pos, end, cell, 1);
}
const char *tabl_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer) {
    return decode_as(mtx, pos, end, cell, xfer, BT_TABLE);
}
const char *tabl_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return tabl_decode(mtx, pos, end, cell, 0);
}
const char *tabl_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return tabl_decode(mtx, pos, end, cell, 1);
}
// The outermost composite is never inline, so on success its body is a separate block in mtx.
const char *cpst_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer) {
    return decode_as(mtx, pos, end, cell, xfer, BT_COMP);
}
const char *cpst_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return cpst_decode(mtx, pos, end, cell, 0);
}
const char *cpst_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return cpst_decode(mtx, pos, end, cell, 1);
}
// The outermost label must be the generic one; a plain value of the held type is refused.
const char *gnrc_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer) {
    return decode_as(mtx, pos, end, cell, xfer, BT_GENERIC);
}
const char *gnrc_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return gnrc_decode(mtx, pos, end, cell, 0);
}
const char *gnrc_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell) {
    return gnrc_decode(mtx, pos, end, cell, 1);
}
