// Value cell (DVAL): every script value, wherever it lives, is one cell.
// In memory a cell is 16 bytes {type word, owner context, 64-bit value word};
// on file it is 12 bytes, three big-endian 32-bit words (dval_to_file / dval_from_file).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include "mtx.h"

// Basetype numbers of the type byte.
enum DVAL_BT {
    BT_BAD = 0,
    BT_INTEGER = 1,
    BT_BOOLEAN = 2,
    BT_ENUM = 3,
    BT_BSITE = 4,
    BT_COLL = 5,
    BT_CONN = 6,
    BT_CV = 7,
    BT_PROC = 8,
    BT_PROD = 9,
    BT_TIME = 10,
    BT_FLOAT = 11,
    BT_STRING = 12,
    BT_ARRAY = 13,
    BT_TABLE = 14,
    BT_GENERIC = 15,
    BT_COMP = 16,
    BT_VOID = 17,
    BT_POINTER = 18,
    BT_BINARY = 19,
};
#define BT_LAST 19

// Flags as passed to the setters: the 7-bit value of bits 16-22 of the type word.
enum DVAL_FLAG { INIT = 1, ABSP = 2, RELP = 4, SINX = 8 };

// Bits of the type word.
#define DVAL_FILLER_MASK 0x0000FFFFu
#define DVAL_FLAGS_MASK 0x007F0000u
#define DVAL_INIT_BIT 0x00010000u
#define DVAL_ABSP_BIT 0x00020000u
#define DVAL_RELP_BIT 0x00040000u
#define DVAL_SINX_BIT 0x00080000u
#define DVAL_SPARE_BITS 0x00700000u
#define DVAL_GENERIC_BIT 0x00800000u
#define DVAL_TYPE_SHIFT 24

#define MAX_TMP_DVALS 10
// Size of one cell in a DVAL segment on file (and the size scripts see).
#define DVAL_FILE_SIZE 12

struct DVAL {
    uint32_t tword;  // filler 0-15, flags 16-22, generic 23, type byte 24-31
    int32_t utlval;  // owner context (MTXID), or objid for module-data pointers
    union {
        int64_t ival;  // immediates (sign-extended 32-bit), offsets, segment indexes
        void *ptrval;  // body, template or cell address (ABSP)
    };
};
static_assert(sizeof(DVAL) == 16, "DVAL must be 16 bytes");

// ---- inline accessors (the one definition of the cell rules) ----
inline int dval_bt_of(const DVAL *c) {
    return (c->tword & DVAL_GENERIC_BIT) ? BT_GENERIC : (int)(c->tword >> DVAL_TYPE_SHIFT);
}
inline int dval_gbt_of(const DVAL *c) {
    return (int)(c->tword >> DVAL_TYPE_SHIFT);
}
inline int dval_is_generic(const DVAL *c) {
    return (c->tword & DVAL_GENERIC_BIT) ? 1 : 0;
}
inline int dval_is_init(const DVAL *c) {
    return (c->tword & DVAL_INIT_BIT) ? 1 : 0;
}
inline int dval_is_absp(const DVAL *c) {
    return (c->tword & DVAL_ABSP_BIT) ? 1 : 0;
}
inline int dval_is_relp(const DVAL *c) {
    return (c->tword & DVAL_RELP_BIT) ? 1 : 0;
}
inline int dval_is_sinx(const DVAL *c) {
    return (c->tword & DVAL_SINX_BIT) ? 1 : 0;
}
// The body of a set cell of basetype bt (not a generic) whose body is
// attached; nil for any other cell.
inline void *dval_body_of(const DVAL *c, int bt) {
    constexpr uint32_t mask = 0xFF000000u | DVAL_GENERIC_BIT | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    return c != nullptr &&
                   (c->tword & mask) == (((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT)
               ? c->ptrval
               : nullptr;
}
inline int dval_flags_of(const DVAL *c) {
    return (int)((c->tword & DVAL_FLAGS_MASK) >> 16);
}
inline void dval_put_bt(DVAL *c, int bt) {
    if (bt == BT_GENERIC)
        c->tword = (c->tword & 0x7FFFFFu) | 0x11800000u;
    else
        c->tword = (c->tword & 0x7FFFFFu) | ((uint32_t)(bt & 0xFF) << DVAL_TYPE_SHIFT);
}
inline void dval_put_flags(DVAL *c, int flags) {
    c->tword = (c->tword & ~DVAL_FLAGS_MASK) | (((uint32_t)flags & 0x7Fu) << 16);
}
// 32-bit views of the value word.
inline int32_t dval_int_of(const DVAL *c) {
    return (int32_t)(uint32_t)(uint64_t)c->ival;
}
inline void dval_put_int(DVAL *c, int32_t v) {
    c->ival = v;
}
float dval_float_of(const DVAL *c);
void dval_put_float(DVAL *c, float f);

// ---- the functions of the cell module ----
DVAL *dval_create(MTXID mtx, int basetype, int flags, MTXID utlval, int64_t value);
DVAL *dval_make(int basetype, int flags, MTXID utlval, int64_t value);
int dval_set(DVAL *cell, int basetype, int flags, MTXID utlval, int64_t value);
DVAL *dval_tmp(const DVAL *cell);
// Empties the temporary pool (the interpreter does it before every instruction).
extern int dval_nexttmp;
inline void dval_reset_tmp(void) {
    dval_nexttmp = 0;
}
// Saves and restores the whole pool around a re-entrant run (MAX_TMP_DVALS cells).
void dval_tmp_save(DVAL *cells, int *next);
void dval_tmp_restore(const DVAL *cells, int next);
int dval_copy(const DVAL *from, DVAL *to);
int dval_get_basetype(const DVAL *cell);
int dval_get_gnrcbt(const DVAL *cell);
int dval_get_flags(const DVAL *cell);
MTXID dval_get_utlval(const DVAL *cell);
int64_t dval_get_ival(const DVAL *cell);
int dval_set_basetype(DVAL *cell, int basetype);
int dval_set_gnrcbt(DVAL *cell, int basetype);
int dval_set_generic(DVAL *cell, int on);
int dval_set_flags(DVAL *cell, int flags);
int dval_set_utlval(DVAL *cell, MTXID utlval);
int dval_set_ival(DVAL *cell, int64_t value);
int dval_set_ptrval(DVAL *cell, void *ptr);
DVAL *dval_nth(DVAL *cells, int n);
int dval_elmtsize(void);  // 12: the element size on file

// File form of one cell: 12 bytes, words big-endian. Word 2 is the low 32 bits of
// the value word (an address is written as 0); on read it is sign-extended.
// Inline so that the object-code layer below can convert DVAL segments.
inline void dval_to_file(const DVAL *cell, unsigned char out[12]) {
    uint32_t w[3];
    w[0] = cell->tword;
    w[1] = (uint32_t)cell->utlval;
    w[2] = (cell->tword & DVAL_ABSP_BIT) ? 0u : (uint32_t)(uint64_t)cell->ival;
    for (int i = 0; i < 3; i++) {
        out[4 * i] = (unsigned char)(w[i] >> 24);
        out[4 * i + 1] = (unsigned char)(w[i] >> 16);
        out[4 * i + 2] = (unsigned char)(w[i] >> 8);
        out[4 * i + 3] = (unsigned char)w[i];
    }
}
inline void dval_from_file(const unsigned char in[12], DVAL *cell) {
    uint32_t w[3];
    for (int i = 0; i < 3; i++)
        w[i] = ((uint32_t)in[4 * i] << 24) | ((uint32_t)in[4 * i + 1] << 16) |
               ((uint32_t)in[4 * i + 2] << 8) | (uint32_t)in[4 * i + 3];
    cell->tword = w[0];
    cell->utlval = (int32_t)w[1];
    cell->ival = (int32_t)w[2];
}
// Whole arrays of cells, n cells <-> 12 * n bytes.
inline void dval_to_filen(const DVAL *cells, int n, unsigned char *out) {
    for (int i = 0; i < n; i++) dval_to_file(cells + i, out + 12 * i);
}
inline void dval_from_filen(const unsigned char *in, int n, DVAL *cells) {
    for (int i = 0; i < n; i++) dval_from_file(in + 12 * i, cells + i);
}

// Stops the process on a state that only the engine's own code can produce.
#define DVAL_ASSERT(e) ((e) ? (void)0 : mtx_assert_fail(#e, __FILE__, __LINE__))

// Copies n cells (the ranges may overlap); one cell as a plain copy.
inline int dval_copyn(const DVAL *from, DVAL *to, int n) {
    DVAL_ASSERT(from != nullptr && to != nullptr);
    if (n == 1)
        *to = *from;
    else if (n > 0)
        memmove(to, from, (size_t)n * sizeof(DVAL));
    return 1;
}

const char *dval_btname(int basetype);  // "integer", ...; "*bad*" out of range
const char *dval_flagstr(const DVAL *cell);
int dval_dump(const DVAL *cell, int indent, FILE *stream);
struct OSEG;
// Element line of one cell of a DVAL segment (low 16 bits of index used), and
// the whole segment.
void dval_dump_elmt(OSEG *segment, int index, FILE *stream);
void dval_dump_segment(OSEG *segment, FILE *stream);
