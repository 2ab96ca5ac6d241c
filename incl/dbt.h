// Nested transactions over one data-base transaction, the isolation level
// and the retry rules of the data-base layer's statements.
#pragma once
#include <ctime>
#include <functional>

// Opens a level: the new level (1 for the outermost, which begins the
// data-base transaction), 0 while a cancel is pending or when BEGIN failed.
int dbt_start(void);
// Closes the caller's level; the outermost commits. 1 done; 0 refused
// (pending cancel, level 0), failed, or a level that is not the open one
// (with its message).
int dbt_commit(int level);
// Cancels the caller's level and dooms the outer ones; the outermost rolls
// back. 1 done; 0 when the rollback failed or for a level above the open one
// (with its message; after a failed outermost commit such a cancel is 1).
int dbt_cancel(int level);
// 1 inside a transaction.
int dbt_intransac(void);
// The open level (0 outside a transaction).
int dbt_level(void);
// A writer's check: 1 inside a transaction, else 0 with a message naming fn.
int dbt_need_tx(const char *fn);
int dbs_set_iso_level(int level);
int dbs_get_iso_level(void);

// Caches that follow transactions register an end hook: it runs after the
// outermost commit (committed 1) and after an outermost cancel, a failed
// outermost commit or a close that rolled back (0), so that each cache can
// give back what the transaction changed. Registering twice is one hook.
typedef void (*DBT_END_HOOK)(int committed);
void dbt_on_end(DBT_END_HOOK hook);
// Writers mark the open transaction as one that wrote: its commit moves the
// repository change counter that other engines compare.
void dbt_note_write(void);
// The change counter as this process last saw it (-1 unknown).
long dbt_seen_changes(void);
// Outside a transaction: compares the change counter now (as every outermost
// start does). When another engine committed since this process last looked,
// the caches are made right (non-permanent entries dropped, permanent ones
// read again) and the change hooks run; answers 1 then, else 0. Inside a
// transaction nothing happens (0): its start compared.
int dbt_check_changes(void);
// Caches above the data-base layer register a change hook: it runs when
// another engine's commit was seen. Registering twice is one hook.
typedef void (*DBT_CHANGE_HOOK)(void);
void dbt_on_changes(DBT_CHANGE_HOOK hook);

// 1 while an outermost commit is in progress or after one failed.
int dbt_committing(void);
// Forgets the transaction state (dbs_close).
void dbt_reset(void);

enum DBT_RETRY {
    DBT_RETRY_LOCK,  // SQL -243 with ISAM -111: 6 executions in all
    DBT_RETRY_BLOB,  // SQL -604 with ISAM -164: 20 repetitions
};
// Runs the statement (run answers its SQL code) once and again at once while
// it fails with the rule's codes; when the repetitions are used up, prints
// exceeded_line on standard error. Answers the SQL code of the last execution
// (the caller then takes its error path on a negative one).
int dbt_retry(DBT_RETRY rule, const char *exceeded_line, const std::function<long()> &run);

// Test seams: the clock of the long-transaction warning (nil: time()), and
// forgetting the warning threshold so that the environment is read again.
void dbt_set_clock(time_t (*now)(void));
void dbt_forget_threshold(void);
