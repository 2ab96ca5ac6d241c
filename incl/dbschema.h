// The repository schema: the eight tables and their 40 indexes as data, the
// keyed-attribute names, and the data-definition operations that the
// installation and maintenance tools run over the utility connection.
#pragma once
#include <string>

#include "dbcv.h"

#define MAX_NUM_INDEXES 41
#define DBTBL_MAX_COLUMNS 31
#define DBU_MAX_IDRKEYS 8

// A column as the schema gives it: its name and its type in the repository's
// own notation ("serial(10001)", "varchar(32,18)", "integer", "float",
// "text", "byte"); the create statement turns the type into each backend's.
struct db_column {
    const char *name;
    const char *type;
};

// One row of the schema table; the table ends with a row whose name is NULL.
struct db_table {
    const char *name;
    int table_id;
    db_column columns[DBTBL_MAX_COLUMNS + 1];  // ends with a NULL name
    const char *key;                           // key column, NULL when none
    const char *storage;                       // storage clause (kept, not run)
};

// One row of the index table: row 0 is empty, rows 1..40 the indexes, the
// row after them ends the table (NULL name).
struct db_index {
    const char *name;
    const char *table;
    const char *columns;
    int unique;
    int index_id;
};

extern const db_table dbtbl_schema[];
extern const db_index dbinx_indexes[MAX_NUM_INDEXES + 1];

// Lookups (no data base needed).
int dbtbl_identify(const char *name);                   // table id; 0 for NULL or ""; -1 unknown
const db_table *dbtbl_identify_from_id(int table_id);   // NULL for an unknown id
const char *dbtbl_name(int table_id);                   // NULL when unknown
const char **dbtbl_identify_all(void);                  // NULL-terminated, static
int dbinx_identify(const char *name);                   // index id; 0 for NULL or ""; -1 unknown
const int *dbinx_identify_by_table(const char *table);  // 0-terminated, static; NULL unknown table
const int *dbinx_identify_all(void);                    // 0-terminated, static
const char *dbinx_name(int index_id);                   // "" for 0, -1 and unknown ids
char (*get_index_by_table(const char *table))[33];      // 41 names, first unused one empty
char (*get_index_all(void))[33];
int dbu_get_idr_key_index(const char *name);  // key number 0..8, or -1
int dbu_get_max_idrkeys(void);                // 8
const char *dbu_get_idr_key_name(int key);    // NULL outside 0..8
// The schema as the data-base layer below reaches it (point dbcv_schema).
extern const DBCV_SCHEMA dbu_schema_point;

// The statement texts the data-definition operations run on the current
// backend (shared with the tests). The index statement makes NULLs equal in
// unique indexes; the table statement holds the columns with their widths.
std::string dbtbl_create_text(const db_table *table, const char *name);
std::string dbinx_create_text(int index_id);
std::string dbinx_exists_text(int index_id);
std::string dbtbl_exists_text(const char *name);

// Data-definition operations on the utility connection: 1 success, 0 failure
// (printed), unless stated.
int dbtbl_create(int table_id);
int dbtbl_create_as(int table_id, const char *name);
int dbtbl_drop(int table_id);
int dbtbl_drop_name(const char *name);
int dbtbl_rename(const char *old_name, const char *new_name);
int dbtbl_row_count(const char *name);                // -1 on failure
int dbtbl_check_existence(int table_id, int *count);  // count 0 or 1
// Moves the next key of the table's serial column up to start (never down);
// 1 also for a table without a key or a start of -1.
int dbtbl_alter_serial(int table_id, int start);
int dbinx_create(int index_id);
int dbinx_drop(int index_id);
int dbinx_check_existence(int index_id, int *count);
int create_index(const char *name);
int drop_index(const char *name);
int repair_index(const char *name);
int create_index_by_table(const char *table);
int drop_index_by_table(const char *table);
int repair_index_by_table(const char *table);
int create_index_all(void);
int drop_index_all(void);
int repair_index_all(void);
int create_oracle_index_all(int key_indexes);  // 1: indexes 1, 9, 13; 0: all others
int check_index_existence(const char *name, int *corrupted, int *missing);
int check_index_existence_by_table(const char *table, int *corrupted, int *missing);
int check_index_existence_all(int *corrupted, int *missing);
