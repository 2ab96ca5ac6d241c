// Generic values: a cell with the generic bit holds a value of any basetype.
#pragma once
#include "dstr.h"
#include "dval.h"
#include "mtx.h"

// The source is const here, unlike in gnrc_assign and gnrc_cast, which take a copy flag and a
// source cell they may write to.
int gnrc_copy(MTXID mtx, const DVAL *src, DVAL *dst);
int gnrc_assign(DVAL *dst, DVAL *src, int copy);
int gnrc_free(DVAL *cell);
DVAL *gnrc_cast(MTXID mtx, DVAL *src, const DVAL *target, int copy);

dstr *gnrc_dval2asc(MTXID mtx, dstr *text, const DVAL *cell);
dstr *gnrc_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell);
// Takes the form as the argument xfer, where gnrc_dval2asc and gnrc_dval2xfer have the same
// parameters without it.
dstr *gnrc_encode(MTXID mtx, dstr *text, const DVAL *cell, int xfer);
const char *gnrc_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int xfer);
const char *gnrc_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
const char *gnrc_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
