// Value operations over whole cells: compare, copy, assign, free, move, types,
// casts, the template registry, plain-array conversions, and the text and
// transfer forms.
#pragma once
#include <cstdint>
#include <cstdio>
#include "dstr.h"
#include "dval.h"
#include "mtx.h"

int dutl_compare(const DVAL *a, const DVAL *b);
int dutl_copy(MTXID mtx, const DVAL *src, DVAL *dst);
int dutl_assign(DVAL *dst, DVAL *src, int copy);
int dutl_free(DVAL *cell);
int dutl_move(MTXID mtx, DVAL *src, DVAL *dst);
int dutl_is_type(const DVAL *cell, int basetype, int subtype);
int dutl_sametype(const DVAL *a, const DVAL *b);
DVAL *dutl_cast(MTXID mtx, DVAL *src, const DVAL *target, int copy);
int dutl_size(const DVAL *cell);
int dutl_dump(const DVAL *cell, int indent, FILE *stream);
const char *dutl_typename(const DVAL *cell);
DVAL *dutl_template(const DVAL *first, const DVAL *second);
int dutl_invalidate_ptrs(const DVAL *cell);
int dutl_lblc2bt(int label);

int dutl_strs2array(MTXID mtx, const char *const *strings, DVAL *cell);
int dutl_vals2array(MTXID mtx, const int32_t *values, int basetype, DVAL *cell);
int dutl_ascs2array(MTXID mtx, const char *const *texts, int count, DVAL *cell);
// The integer a text gives when cast (leading blanks, sign, 0x and 0 prefixes;
// reading stops at the first other character). 1 when it fits 32 bits, else 0
// with the nearest limit in *value.
int dutl_text_to_int(const char *text, int32_t *value);
char **dutl_array2strs(MTXID mtx, const DVAL *cell, int *count);
void **dutl_array2ptrs(MTXID mtx, const DVAL *cell, int *count);
float *dutl_array2floats(MTXID mtx, const DVAL *cell, int *count);
int *dutl_array2ints(MTXID mtx, const DVAL *cell, int *count);

// Text and transfer forms. The encoders append to a string body (a new one in
// mtx when text is nil) and return it (it may have moved); nil on failure.
dstr *dutl_dval2asc(MTXID mtx, dstr *text, const DVAL *cell);
dstr *dutl_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell);
// The transfer form of cell as one plain NUL-terminated block of mtx (freed
// with mtx_free), its length in *len; nil on failure (message pushed). A set
// string is written at once; other values are built in scratch first.
char *dutl_xfer_block(MTXID mtx, MTXID scratch, const DVAL *cell, int *len);
// The decoders read one value from pos, never at or past end, and return the
// position after it; nil with a message on failure. The text form may also be
// read up to its NUL (dutl_asc2dval without end).
const char *dutl_asc2dval(MTXID mtx, const char *pos, DVAL *cell);
const char *dutl_asc2dval_n(MTXID mtx, const char *pos, const char *end, DVAL *cell);
const char *dutl_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
// As dutl_xfer2dval for the arguments and results of remote calls: a string
// holding a NUL byte is refused, never cut at it.
const char *dutl_xfer2arg(MTXID mtx, const char *pos, const char *end, DVAL *cell);
// Shared decoder of both forms.
const char *dutl_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer);
// Largest nesting of values a decoder accepts.
#define DUTL_MAX_DEPTH 100

// Hooks installed by higher layers.
// Pointer tracking: a byte range [start, end) of cells moved to new_start, or
// the cells of a range went away.
typedef void (*DUTL_PTR_MOVED)(void *start, void *end, void *new_start);
typedef void (*DUTL_PTR_GONE)(void *start, void *end);
void dutl_set_ptr_hooks(DUTL_PTR_MOVED moved, DUTL_PTR_GONE gone);
void dutl_ptr_moved(void *start, void *end, void *new_start);
void dutl_ptr_gone(void *start, void *end);

// Test seams: entries in the template registry.
int dutl_template_count(void);
