// Name tables: each distinct name gets a small, stable, positive id in order of
// first addition (never reused) and one pointer-sized value. Linear search.
#pragma once
#include <cstdint>
#include "mtx.h"

#define NTBL_SIGNATURE 0x4e54424c  // 'NTBL'

struct NTBL;
struct NTBLT;
typedef intptr_t NTBL_VALUE;

NTBL *ntbl_create(MTXID parent);
int ntbl_add(NTBL *ntbl, const char *name, NTBL_VALUE value);
NTBL_VALUE ntbl_get_value(NTBL *ntbl, const char *name);
int ntbl_get_by_id(NTBL *ntbl, int id, const char **namep, NTBL_VALUE *valuep);
int ntbl_delete(NTBL *ntbl, const char *name);
int ntbl_clear(NTBL *ntbl);
int ntbl_destroy(NTBL *ntbl);

// Traversal in slot order; answers the entry's id, 0 at the end (the record
// is then freed).
NTBLT *ntbl_trav_start(NTBL *ntbl);
int ntbl_trav_next(NTBLT *ntblt, const char **namep, NTBL_VALUE *valuep);

// Diagnostics and test seams.
int ntbl_count(NTBL *ntbl);
int ntbl_capacity(NTBL *ntbl);
MTXID ntbl_mtx(NTBL *ntbl);  // the table's own context
