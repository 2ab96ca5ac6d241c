// Internal helpers shared by the value modules.
#pragma once
#include <cstdint>
#include "dstr.h"
#include "dval.h"

// Reads a non-negative decimal count from p (at least one digit) below end;
// nil when there is no digit, or when the count exceeds INT32_MAX (*overflow set).
// Inline: every string and binary head reads one.
inline const char *dint_read_count(const char *p, const char *end, int *value, int *overflow) {
    *overflow = 0;
    if (p >= end || *p < '0' || *p > '9') return nullptr;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT32_MAX) {
            *overflow = 1;
            return nullptr;
        }
    }
    *value = (int)v;
    return p;
}
// Reads the head of a string or binary text form at pos: the set byte, then for
// a set value its count and ','. Answers the position after the head, nil with
// a message when the head is incomplete or malformed. An unset value makes cell
// an unset cell of basetype bt, with *count -1.
const char *dint_read_head(MTXID mtx, const char *pos, const char *end, int bt, DVAL *cell, int *count);
// Reads a signed 32-bit decimal ("-" then digits) from p; nil on overflow.
const char *dint_read_int(const char *p, const char *end, int32_t *value);

// Flags of a set body cell: INIT and ABSP, generic bit kept.
inline void dint_set_body(DVAL *cell, int bt, MTXID owner, void *body) {
    dval_put_bt(cell, bt);
    dval_put_flags(cell, INIT | ABSP);
    cell->utlval = owner;
    cell->ptrval = body;
}
// Decoder state shared by the body decoders.
struct DDEC {
    MTXID mtx;
    const char *end;
    int xfer;
    int depth;
    int nonul;  // a string holding a NUL is refused, not ended at it
};
// Decodes one value at p into cell; inline composites (array slots and
// composite members) go into the cells following cell, at most room cells.
const char *dint_decode(DDEC *d, const char *p, DVAL *cell, int inl, int room);
const char *dint_decode_array(DDEC *d, const char *p, DVAL *cell);
const char *dint_decode_table(DDEC *d, const char *p, DVAL *cell);
const char *dint_decode_cpst(DDEC *d, const char *p, DVAL *cell, int inl, int room);
// A cell usable as a type template: unset, or a composite whose members are.
int dint_is_template(const DVAL *cell);
// Encoder of both forms, by the cell's basetype.
dstr *dint_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer);
// Turns the cells of a template (one cell, or an inline composite with its body)
// into their unset forms: bodies dropped, arrays and tables pointing to
// registry templates. 0 when the registry cannot store a template.
int dint_make_unset(DVAL *cells);
// Number of cells a cell occupies in a run: 1, or 1 + body for an inline composite.
int dint_run_len(const DVAL *cell);
// Basetypes whose cells own bodies in an element context.
inline int dint_owns_body(const DVAL *c) {
    int g = dval_gbt_of(c);
    return dval_is_generic(c) || g == BT_STRING || g == BT_ARRAY || g == BT_TABLE || g == BT_BINARY;
}
