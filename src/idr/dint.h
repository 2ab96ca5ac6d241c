// Internal helpers shared by the value modules.
#pragma once
#include <cstdint>
#include "dstr.h"
#include "dval.h"

// Message ids of the value modules that are not in the text forms' own blocks.
#define DMSG_INCOMPLETE 5302   // text ends before the value is complete
#define DMSG_TOO_DEEP 5303     // nesting over DUTL_MAX_DEPTH
#define DMSG_NUMBER 5304       // number out of range
#define DMSG_SET_TEMPLATE 5305 // a type template that holds a value
#define DMSG_BAD_CAST 5306     // cast pair outside the cast table
#define DMSG_TOO_LARGE 5401    // string or binary over its largest size
#define DMSG_ARRAY_FORM 4406   // malformed array header or slots
#define DMSG_CPST_ARRAY 4407   // cast of composite to array of composites
#define DMSG_ARRAY_LARGE 4408  // array over its largest size
#define DMSG_TABLE_KEYS 4505   // duplicate or mismatched keys in a table text
#define DMSG_CPST_SIZE 4903    // composite count out of range

// Reads a non-negative decimal count from p (at least one digit) below end;
// nil when there is no digit, or when the count exceeds INT32_MAX (*overflow set).
const char *dint_read_count(const char *p, const char *end, int *value, int *overflow);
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
};
// Decodes one value at p into cell; inline composites (array slots and
// composite members) go into the cells following cell, at most room cells.
const char *dint_decode(DDEC *d, const char *p, DVAL *cell, int inl, int room);
const char *dint_decode_array(DDEC *d, const char *p, DVAL *cell);
const char *dint_decode_table(DDEC *d, const char *p, DVAL *cell);
const char *dint_decode_cpst(DDEC *d, const char *p, DVAL *cell, int inl, int room);
// A cell usable as a type template: unset, or a composite whose members are.
int dint_is_template(const DVAL *cell);
// Unset copies of the templates of a value, interned in the registry.
DVAL *dint_intern(const DVAL *first, const DVAL *second);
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
