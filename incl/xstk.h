// Execution stack: a growable DVAL segment; cells are named by positions
// (segment indexes of kind 8) that survive the segment's growth.
#pragma once
#include <cstdint>
#include <cstdio>
#include "dval.h"
#include "mtx.h"
#include "oseg.h"

#define XSTK_SIGNATURE 0x5853544Bu
#define XSTKPTR_BAD ((int32_t)-1)

struct XSTK {
    MTXID mtx;
    OSEG *cells;
    uint32_t signature;
};

XSTK *xstk_create(MTXID mtx);
// A stack in records the caller holds, its cells' array in mtx; 0 when that
// cannot be had. xstk_free is not for such a stack.
int xstk_init(XSTK *xstk, OSEG *cells, MTXID mtx);
// As xstk_init over cells made before and kept by the caller (their array
// may lie in another context): emptied as xstk_init leaves them.
void xstk_init_on(XSTK *xstk, OSEG *cells, MTXID mtx);
int xstk_push(XSTK *xstk, const DVAL *cells, int count);
int xstk_pop(XSTK *xstk, int count);
int xstk_setsize(XSTK *xstk, int32_t position);
int xstk_size(const XSTK *xstk);
int32_t xstk_nextpos(const XSTK *xstk);
int32_t xstk_toppos(const XSTK *xstk);
DVAL *xstk_top(XSTK *xstk);
DVAL *xstk_peek(XSTK *xstk, int depth);
int32_t xstk_pos(const XSTK *xstk, int32_t base, int32_t offset);
DVAL *xstk_cell(XSTK *xstk, int32_t base, int32_t offset);
int xstk_set(XSTK *xstk, int32_t position, const DVAL *cell);
int xstk_distance(const XSTK *xstk, int32_t from, int32_t to);
bool xstk_at_or_above(const XSTK *xstk, int32_t base, int32_t position);
int xstk_relocate(XSTK *xstk, void *old_start, void *old_end, void *new_start);
void xstk_dump(XSTK *xstk, int n, FILE *stream);
int xstk_free(XSTK *xstk);
