// Binary bodies (bnry): byte strings with an explicit length; binary values
// (basetype 19).
#pragma once
#include <cstdint>
#include <cstdio>
#include "dstr.h"
#include "dval.h"
#include "mtx.h"

// Body header; the bytes (capacity) follow it. As for strings, the reported
// capacity is exact while the block keeps a hidden reserve.
struct bnry {
    uint32_t capacity;  // at least 8
    uint32_t length;
};
#define BNRY_MAX_CAPACITY 0x7FFFF000u

bnry *bnry_create(MTXID mtx, const void *data, int length);
bnry *bnry_append(MTXID mtx, bnry *b, const void *data, int n);
unsigned char *bnry_data(const bnry *b);
int bnry_length(const bnry *b);
bnry *bnry_grow(MTXID mtx, bnry *b, unsigned capacity);
int bnry_free(MTXID mtx, bnry *b);
int bnry_clear(bnry *b);
bnry *bnry_cat(MTXID mtx, bnry *b, const bnry *other);
bnry *bnry_copy_into(MTXID mtx, bnry *b, const bnry *other);
bnry *bnry_dup(MTXID mtx, const bnry *b);
bnry *bnry_substr(MTXID mtx, const bnry *b, int start, int count);
int bnry_concat(DVAL *dst, const DVAL *src);
bnry *bnry_from_hex(MTXID mtx, const dstr *text);
bnry *bnry_set(MTXID mtx, bnry *b, const void *data, int n);
int bnry_truncate(bnry *b, int n);
int bnry_set_length(bnry *b, int n);
unsigned char *bnry_dval_data(const DVAL *cell);
int bnry_move(MTXID dst, MTXID src, bnry *b);

int bnry_assign(DVAL *dst, DVAL *src, int copy);
int bnry_dump(const DVAL *cell, int indent, FILE *stream);
int bnry_size_bytes(const DVAL *cell);

// Uppercase hexadecimal digits of a binary cell appended to a string body.
dstr *bnry_hex(MTXID mtx, dstr *text, const DVAL *cell);
// The raw bytes of a binary cell appended to a string body.
dstr *bnry_raw(MTXID mtx, dstr *text, const DVAL *cell);
dstr *bnry_dval2asc(MTXID mtx, dstr *text, const DVAL *cell);
dstr *bnry_dval2xfer(MTXID mtx, dstr *text, const DVAL *cell);
const char *bnry_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
const char *bnry_xfer2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
