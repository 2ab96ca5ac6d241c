// Composite values (basetype 16): runs of cells, a count cell then the members;
// member composites are stored inline.
#pragma once
#include <cstdio>
#include "dstr.h"
#include "dval.h"
#include "mtx.h"

// Cells a composite body may have, count cell included.
#define CPST_MAX_CELLS 9998

DVAL *cpst_body(const DVAL *cell);
int cpst_size(const DVAL *cell);
DVAL *cpst_next(DVAL *member);
int cpst_copy(MTXID mtx, const DVAL *src, DVAL *dst, DVAL *body);
int cpst_free(DVAL *cell, int free_block);
int cpst_assign(DVAL *dst, DVAL *src, int copy);
int cpst_compare(const DVAL *a, const DVAL *b);
int cpst_sametype(const DVAL *a, const DVAL *b);
int cpst_invalidate_ptrs(const DVAL *cell);
int cpst_dump(const DVAL *cell, int indent, FILE *stream);
int cpst_size_bytes(const DVAL *cell);
DVAL *cpst_cast(MTXID mtx, DVAL *src, const DVAL *target, int copy);

dstr *cpst_dval2asc(MTXID mtx, dstr *text, const DVAL *cell);
dstr *cpst_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell);
dstr *cpst_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer);
const char *cpst_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer);
const char *cpst_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
const char *cpst_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
