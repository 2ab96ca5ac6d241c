// Shared between the attribute cache and the attribute table.
#pragma once
#include <cstdint>

#include "dbat.h"

// The overflow buffer when (id, table) holds it, else nil.
const char *dbat_cache_overflow(int32_t id, int32_t table);
// 1 when the owner is cached as a permanent object version.
int dbat_owner_cached_perm(CVID owner);
