// Shared inside the object-version module: one fetched compver row.
#pragma once
#include <cstdint>

#include "dbcv.h"
#include "sqlc.h"

// The fifteen columns status .. has_super_type of a compver row, bound as
// outputs in the order the row statements select them.
struct DBCV_ROW {
    cvinfo r{};
    int32_t ints[5] = {0, 0, 0, 0, 0};  // create, modify, is_asm, is_model, release
    int64_t ids[4] = {0, 0, 0, 0};      // is_product, has_cvtype, has_model, has_super_type
    int ind[15] = {0};
    sqlc_out out[15];
    DBCV_ROW();
    DBCV_ROW(const DBCV_ROW &) = delete;
    DBCV_ROW &operator=(const DBCV_ROW &) = delete;
    // 1 when every text fitted its field; else 0, with 14533 naming fn when
    // fn is given.
    int texts_fit(const char *fn) const;
    // Inserts the row as cvid's cache entry with the NULL rules.
    cvinfo *insert(CVID cvid) const;
};
