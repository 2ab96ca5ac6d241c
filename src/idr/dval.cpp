// Value cell: accessors, the temporary pool, the file form and the dumps.
#include <climits>
#include <cstring>

#include "dval.h"
#include "mtx.h"
#include "oseg.h"

// Index of the next free slot in tmp_pool, which is also the number in use. dval_tmp advances it,
// and dval_tmp_restore sets it back to a saved value; slots are not freed one by one.
int dval_nexttmp = 0;

namespace {
DVAL tmp_pool[MAX_TMP_DVALS];
DVAL make_cell;
char flag_buf[32];

// Indexed directly by base type, so the order must follow the BT_ numbering. Entry 0 also serves
// as the name for out-of-range types.
const char *const bt_names[BT_LAST + 1] = {
    "*bad*",   "integer",   "boolean",     "enum", "bindsite",  "collector", "connector",
    "compver", "processor", "product",     "time", "float",     "string",    "array",
    "table",   "generic",   "*composite*", "void", "*pointer*", "binary",
};
}  // namespace

float dval_float_of(const DVAL *c) {
    uint32_t bits = (uint32_t)(uint64_t)c->ival;
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

void dval_put_float(DVAL *c, float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    // Going through int32_t sign-extends the pattern: -1.0f, 0xBF800000, is stored as
    // 0xFFFFFFFFBF800000. dval_float_of keeps only the low 32 bits, so the value survives the
    // round trip.
    c->ival = (int32_t)bits;
}

int dval_set(DVAL *cell, int basetype, int flags, MTXID utlval, int64_t value) {
    dval_put_bt(cell, basetype);
    dval_put_flags(cell, flags);
    dval_set_utlval(cell, utlval);
    cell->ival = value;
    return 1;
}

DVAL *dval_create(MTXID mtx, int basetype, int flags, MTXID utlval, int64_t value) {
    DVAL *c = (DVAL *)mtx_alloc(mtx, sizeof(DVAL));
    if (c == nullptr) return nullptr;
    c->tword = 0;
    dval_set(c, basetype, flags, utlval, value);
    return c;
}

// Every call refills the same static cell, so the result holds only until the next call. Copy it
// with dval_tmp or dval_copy to keep it longer.
DVAL *dval_make(int basetype, int flags, MTXID utlval, int64_t value) {
    dval_set(&make_cell, basetype, flags, utlval, value);
    return &make_cell;
}

// The returned slot keeps its contents until dval_tmp_restore rewrites the pool or lowers the
// counter so that a later call reuses it.
DVAL *dval_tmp(const DVAL *cell) {
    DVAL_ASSERT(dval_nexttmp < MAX_TMP_DVALS);
    DVAL *t = &tmp_pool[dval_nexttmp++];
    *t = *cell;
    return t;
}

// Copies the whole pool, not just the used slots, so cells needs room for MAX_TMP_DVALS entries.
// Restoring writes them back to the same addresses, so pointers handed out before the save see
// their old values again.
void dval_tmp_save(DVAL *cells, int *next) {
    for (int i = 0; i < MAX_TMP_DVALS; i++) cells[i] = tmp_pool[i];
    *next = dval_nexttmp;
}

void dval_tmp_restore(const DVAL *cells, int next) {
    for (int i = 0; i < MAX_TMP_DVALS; i++) tmp_pool[i] = cells[i];
    dval_nexttmp = next;
}

int dval_copy(const DVAL *from, DVAL *to) {
    DVAL_ASSERT(from != nullptr && to != nullptr);
    *to = *from;
    return 1;
}

int dval_get_basetype(const DVAL *cell) {
    return dval_bt_of(cell);
}
int dval_get_gnrcbt(const DVAL *cell) {
    return dval_gbt_of(cell);
}
int dval_get_flags(const DVAL *cell) {
    return dval_flags_of(cell);
}
MTXID dval_get_utlval(const DVAL *cell) {
    return cell->utlval;
}
int64_t dval_get_ival(const DVAL *cell) {
    return cell->ival;
}

int dval_set_basetype(DVAL *cell, int basetype) {
    dval_put_bt(cell, basetype);
    return 1;
}

int dval_set_gnrcbt(DVAL *cell, int basetype) {
    // The mask keeps the low 24 bits, so DVAL_TYPE_SHIFT has to be 24 to match. The type is cut to
    // 8 bits to stay inside the top byte.
    cell->tword = (cell->tword & 0x00FFFFFFu) | ((uint32_t)(basetype & 0xFF) << DVAL_TYPE_SHIFT);
    return 1;
}

int dval_set_generic(DVAL *cell, int on) {
    // Only the low bit counts: 3 sets the generic bit, 2 clears it.
    if (on & 1)
        cell->tword |= DVAL_GENERIC_BIT;
    else
        cell->tword &= ~DVAL_GENERIC_BIT;
    return 1;
}

int dval_set_flags(DVAL *cell, int flags) {
    dval_put_flags(cell, flags);
    return 1;
}

int dval_set_utlval(DVAL *cell, MTXID utlval) {
    DVAL_ASSERT(utlval >= 0);  // the top bit is never set
    cell->utlval = utlval;
    return 1;
}

int dval_set_ival(DVAL *cell, int64_t value) {
    cell->ival = value;
    return 1;
}

int dval_set_ptrval(DVAL *cell, void *ptr) {
    cell->ptrval = ptr;
    return 1;
}

// Steps by the in-memory sizeof(DVAL), not by the file size that dval_elmtsize returns, and does
// no bounds check.
DVAL *dval_nth(DVAL *cells, int n) {
    return cells + n;
}

int dval_elmtsize(void) {
    return DVAL_FILE_SIZE;
}

const char *dval_btname(int basetype) {
    if (basetype < 0 || basetype > BT_LAST) return bt_names[0];
    return bt_names[basetype];
}

// The text lives in a shared buffer that the next call overwrites, so use one call per print. All
// four tags take 20 characters plus the terminator, which fits in 32 bytes.
const char *dval_flagstr(const DVAL *cell) {
    flag_buf[0] = '\0';
    if (dval_is_init(cell)) strcat(flag_buf, "INIT ");
    if (dval_is_absp(cell)) strcat(flag_buf, "ABSP ");
    if (dval_is_relp(cell)) strcat(flag_buf, "RELP ");
    if (dval_is_sinx(cell)) strcat(flag_buf, "SINX ");
    if (flag_buf[0] == '\0') strcpy(flag_buf, "(none)");
    return flag_buf;
}

int dval_dump(const DVAL *cell, int indent, FILE *stream) {
    MTXID parent = MTXID_BAD;
    // The parent is looked up only for an open handle; otherwise MTXID_BAD is printed.
    if (cell->utlval != MTXID_BAD && mtx_is_open(cell->utlval)) parent = mtx_get_parent(cell->utlval);
    fprintf(stream, "%*s dval(0x%lx): bt = %s%-8s mtx = %ld (%ld) flags = %s", indent * 2, "",
            (unsigned long)(uintptr_t)cell, dval_is_generic(cell) ? "generic " : "",
            dval_btname(dval_gbt_of(cell)), (long)cell->utlval, (long)parent, dval_flagstr(cell));
    fprintf(stream, " ptrval = 0x%llx\n", (unsigned long long)(uint64_t)cell->ival);
    return 1;
}

static void dump_elmt_line(const DVAL *cell, int i, FILE *stream) {
    fprintf(stream, "    dval(0x%x): bt = %s%-8s uval = 0x%lx flags = %s", (unsigned)i,
            dval_is_generic(cell) ? "generic " : "", dval_btname(dval_gbt_of(cell)),
            (unsigned long)(uint32_t)cell->utlval, dval_flagstr(cell));
    fprintf(stream, " ptrval = 0x%-8llx\n", (unsigned long long)(uint64_t)cell->ival);
}

void dval_dump_elmt(OSEG *segment, int index, FILE *stream) {
    // Only the low 16 bits select the element, so 0x10002 dumps element 2.
    int i = index & 0xFFFF;
    if (segment == nullptr || segment->elmts == nullptr || i >= segment->numused) return;
    dump_elmt_line((const DVAL *)segment->elmts + i, i, stream);
}

void dval_dump_segment(OSEG *segment, FILE *stream) {
    if (segment == nullptr) return;
    fprintf(stream, "  Dump of DVAL segment (%d):\n", segment->segid);
    for (int i = 0; i < segment->numused; i++) dump_elmt_line((const DVAL *)segment->elmts + i, i, stream);
}
