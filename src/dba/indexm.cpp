// Index maintenance: create, drop, repair and check one index, the indexes of
// a table or all of them, and the index-name arrays.
#include <cstdio>
#include <cstring>

#include "dbschema.h"
#include "dbu.h"
#include "mtx.h"

namespace {

// An operation on one index id that returns nonzero for success. Create, drop and repair all have
// this shape, so by_name, by_table and each_index can resolve a name or table into ids once and
// apply whichever operation the public function passes in. The existence checks need two counters
// as well and go through check_one and check_list instead.
typedef int (*index_op)(int index_id);

void bad_index(const char *name) {
    fprintf(stderr, "\nERROR: '%s' is not a supported index name\n\n", name);
}
void bad_table(const char *name) {
    fprintf(stderr, "\nERROR: '%s' is not a supported table name\n\n", name);
}

// Runs op on every index of the list, going on after a failure; 1 only when
// every call succeeded.
int each_index(const int *ids, index_op op) {
    // The id lists end with 0, so 0 can never be a real index id.
    int ok = 1;
    for (; *ids; ids++)
        if (!op(*ids)) ok = 0;
    return ok;
}

// The result of the drop is ignored on purpose: an index that is already missing must still be
// created. Only the create decides the return value.
int repair_one(int index_id) {
    dbinx_drop(index_id);
    return dbinx_create(index_id);
}

// One index by name, or all of them for NULL or "".
int by_name(const char *name, index_op op) {
    if (!name || !*name) return each_index(dbinx_identify_all(), op);
    int id = dbinx_identify(name);
    if (id <= 0) {
        bad_index(name);
        return 0;
    }
    return op(id);
}

// A null list means an unknown table, which is reported; an empty list counts as success.
int by_table(const char *table, index_op op) {
    const int *ids = dbinx_identify_by_table(table);
    if (!ids) {
        bad_table(table);
        return 0;
    }
    return each_index(ids, op);
}

// Adds one check to the two counts.
int check_one(int index_id, int *corrupted, int *missing) {
    // One index found is the good case. A count of 0 from a successful check adds to missing,
    // while 2, a negative count or a failed check adds to corrupted. The return value says whether
    // the check itself worked, so a missing index still returns 1. The counters are only added to,
    // so the caller must set them to 0 first.
    int count = 0;
    int ok = dbinx_check_existence(index_id, &count);
    if (count == 0 && ok) (*missing)++;
    if (count > 1 || count < 0 || !ok) (*corrupted)++;
    return ok;
}

int check_list(const int *ids, int *corrupted, int *missing) {
    int ok = 1;
    for (; *ids; ids++)
        if (!check_one(*ids, corrupted, missing)) ok = 0;
    return ok;
}

}  // namespace

int create_index(const char *name) {
    return by_name(name, dbinx_create);
}
int drop_index(const char *name) {
    return by_name(name, dbinx_drop);
}

int repair_index(const char *name) {
    if (dbu_get_verbose() && name && *name) printf("\nRepairing index %s ...\n", name);
    return by_name(name, repair_one);
}

int create_index_by_table(const char *table) {
    return by_table(table, dbinx_create);
}
int drop_index_by_table(const char *table) {
    return by_table(table, dbinx_drop);
}

int repair_index_by_table(const char *table) {
    if (dbu_get_verbose()) printf("\nRepairing indexes for the %s table ...\n", table ? table : "");
    return by_table(table, repair_one);
}

int create_index_all(void) {
    return each_index(dbinx_identify_all(), dbinx_create);
}
int drop_index_all(void) {
    return each_index(dbinx_identify_all(), dbinx_drop);
}

int repair_index_all(void) {
    if (dbu_get_verbose()) printf("\nRepairing all indexes ...\n");
    return each_index(dbinx_identify_all(), repair_one);
}

int create_oracle_index_all(int key_indexes) {
    // The key indexes first (attrib_id, bsite_id, cv_id), or all the others.
    static const int keys[] = {1, 9, 13, 0};
    if (key_indexes) return each_index(keys, dbinx_create);
    // This branch must leave out exactly the ids in keys. Otherwise the two calls, one with
    // key_indexes set and one without, would skip an index or create one twice.
    int ok = 1;
    for (const int *id = dbinx_identify_all(); *id; id++)
        if (*id != 1 && *id != 9 && *id != 13 && !dbinx_create(*id)) ok = 0;
    return ok;
}

int check_index_existence(const char *name, int *corrupted, int *missing) {
    if (!name || !*name) return check_index_existence_all(corrupted, missing);
    int id = dbinx_identify(name);
    if (id <= 0) {
        bad_index(name);
        return 0;
    }
    return check_one(id, corrupted, missing);
}

int check_index_existence_by_table(const char *table, int *corrupted, int *missing) {
    const int *ids = dbinx_identify_by_table(table);
    if (!ids) {
        bad_table(table);
        return 0;
    }
    return check_list(ids, corrupted, missing);
}

int check_index_existence_all(int *corrupted, int *missing) {
    return check_list(dbinx_identify_all(), corrupted, missing);
}

// Returns an array that ends with an empty name, or null on failure. The array is static: the
// caller must not free it, and the next call overwrites it.
char (*get_index_by_table(const char *table))[33] {
    static MTXID ctx = MTXID_BAD;
    static char(*names)[33] = nullptr;
    // The memory context and the array are set up once and kept. If either step fails, the next
    // call tries it again.
    if (ctx == MTXID_BAD) {
        ctx = mtx_open("src\\dba\\indexm.c", __LINE__);
        if (ctx == MTXID_BAD) {
            fprintf(stderr, "ERROR: unable to open mtx for memory allocation\n");
            return nullptr;
        }
    }
    if (!names) {
        // Each entry holds 32 characters and a NUL. The names and the empty end entry together
        // must fit into MAX_NUM_INDEXES entries.
        names = (char(*)[33])mtx_alloc(ctx, MAX_NUM_INDEXES * 33);
        if (!names) {
            fprintf(stderr, "ERROR: out of memory\n");
            return nullptr;
        }
    }
    const int *ids = dbinx_identify_by_table(table);
    if (!ids) {
        bad_table(table);
        return nullptr;
    }
    int n = 0;
    // snprintf cuts a name after 32 characters, so it cannot run into the next entry.
    for (; ids[n]; n++) snprintf(names[n], 33, "%s", dbinx_name(ids[n]));
    names[n][0] = '\0';
    return names;
}

// Uses the same static array as get_index_by_table, so a call to either replaces the list returned
// by the other.
char (*get_index_all(void))[33] {
    return get_index_by_table(nullptr);
}
