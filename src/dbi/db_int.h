// Shared inside the data-base layer: the statement trace line and the
// runner of statements prepared once.
#pragma once
#include <cstdint>
#include <vector>

struct sqlc_param;
struct sqlc_out;

// With the statement trace on, prints "<fn> <text>" on standard output.
void dbs_trace(const char *fn, const char *text);

// Runs a statement of fixed text prepared once under name: a singleton
// select when out is given, else an execution. Answers the SQL code.
long dbs_run_once(const char *name, const char *text, const sqlc_param *in, int nin,
                  const sqlc_out *out = nullptr, int nout = 0);

// A writer's check: 1 inside a transaction, which then counts as one that
// wrote; else 0 with the message naming fn.
int dbt_need_write(const char *fn);

// The cached permanent object versions, in their cache order.
std::vector<uint32_t> dbcv_cache_perm_ids(void);
// Reads each permanent object-version entry again (dbs_refresh_perm).
void dbcv_cache_refresh_perm(void);
// Reads each permanent attribute entry again, and the attributes of each
// permanent object version, whose set the cache holds whole (dbs_refresh_perm).
void dbat_refresh_perm(void);
