// Shared between the attribute cache and the attribute table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbat.h"

// The overflow buffer when (id, table) holds it, else nil.
const char *dbat_cache_overflow(int32_t id, int32_t table);
// 1 when the owner is cached as a permanent object version.
int dbat_owner_cached_perm(CVID owner);

// One attribute row as read for the permanent part.
struct DBAT_ROW_COPY {
    int32_t id, modify_time, type;
    std::string name, text;
};
// The owners of permanent attribute entries, each once.
std::vector<int32_t> dbat_cache_perm_owners(void);
// Makes owner's permanent entries those rows: entries of rows gone are
// dropped, the others written in place; with complete set the rows not yet
// cached join the permanent part.
void dbat_cache_sync_owner(int32_t owner, const std::vector<DBAT_ROW_COPY> &rows, int complete);
