// The index table: the 40 repository indexes, their lookups and the single
// index operations.
#include <cstdio>
#include <cstring>
#include <string>

#include "dbschema.h"
#include "dbu.h"
#include "sqlc.h"
#include "plat/message.h"

// Maps index ids and names to tables and column lists, and builds and runs the SQL that creates,
// drops or looks up one index on SQLite or PostgreSQL. The array position is the index id and
// equals the last number of the row, so a row cannot be moved or inserted without renumbering
// those after it. Row 0 is a blank filler, which leaves 0 free to mean no index, and the row with
// null names ends the scans by name and by table. The two text builders only return SQL; the
// create and check functions hand it to the dbu calls.
const db_index dbinx_indexes[MAX_NUM_INDEXES + 1] = {
    {"", "", "", 0, 0},
    {"attrib_id", "attrib", "id", 1, 1},
    {"attrib_is_attr_of", "attrib", "is_attr_of, name", 1, 2},
    {"attrib_strval", "attrib", "name, strval", 0, 3},
    {"attrib_intval", "attrib", "intval", 0, 4},
    {"attrib_has_attype", "attrib", "has_attype", 0, 5},
    {"bind_bsasm", "bind", "has_bound_bs, has_asm", 0, 6},
    {"bind_childasm", "bind", "has_child, has_asm", 0, 7},
    {"bind_asmpar", "bind", "has_asm, has_parent", 0, 8},
    {"bsite_id", "bsite", "id", 1, 9},
    {"bsite_is_bsite_of", "bsite", "is_bsite_of", 0, 10},
    {"bsite_has_next_bs", "bsite", "has_next_bs", 0, 11},
    {"bsite_has_bstype", "bsite", "has_bstype", 0, 12},
    {"cv_id", "compver", "id", 1, 13},
    {"cv_name", "compver", "name, cvtype, subsystem, version", 1, 14},
    {"cv_cvtype", "compver", "cvtype", 0, 15},
    {"cv_super_type", "compver", "has_super_type", 0, 16},
    {"cv_has_model", "compver", "has_model", 0, 17},
    {"cv_owner", "compver", "owner, status, cvtype", 0, 18},
    {"cv_status", "compver", "status", 0, 19},
    {"cv_release", "compver", "release, is_product", 0, 20},
    {"cv_id_is_asm", "compver", "id, is_asm", 0, 21},
    {"cv_id_has_cvtype", "compver", "id, has_cvtype", 0, 22},
    {"cv_idr_key_0", "compver", "idr_key_0", 0, 23},
    {"cv_idr_key_1", "compver", "idr_key_1", 0, 24},
    {"cv_idr_key_2", "compver", "idr_key_2", 0, 25},
    {"cv_idr_key_3", "compver", "idr_key_3", 0, 26},
    {"cv_idr_key_4", "compver", "idr_key_4", 0, 27},
    {"cv_idr_key_5", "compver", "idr_key_5", 0, 28},
    {"cv_idr_key_6", "compver", "idr_key_6", 0, 29},
    {"cv_idr_key_7", "compver", "idr_key_7", 0, 30},
    {"cv_idr_key_8", "compver", "idr_key_8", 0, 31},
    {"cv_idr_key_9", "compver", "idr_key_9", 0, 32},
    {"control_id", "control", "id", 1, 33},
    {"relate_from_to_name", "relate", "from_cv, to_cv, name", 1, 34},
    {"relate_from_name", "relate", "from_cv, name, create_time", 0, 35},
    {"relate_to_name", "relate", "to_cv, name, create_time", 0, 36},
    {"release_from_id", "release", "id", 1, 37},
    {"release_from_name", "release", "name", 1, 38},
    {"idrkeys_from_id", "idrkeys", "idr_key", 1, 39},
    {"idrkeys_name_value", "idrkeys", "attr_name, attr_value", 1, 40},
    {nullptr, nullptr, nullptr, 0, 41},
};

namespace {

// Refuses 0 (the filler row), negative ids and ids from MAX_NUM_INDEXES up, so a function that has
// passed this test can use the id as an array position.
bool valid_id(int index_id) {
    return index_id > 0 && index_id < MAX_NUM_INDEXES;
}

// The column list of a unique index on SQLite: a column that may hold NULL
// is indexed through coalesce with a one-byte blob, which no text or number
// equals, so that two NULLs count as one value (as the old server treats
// them). The first column of an index of several stays plain: the planner
// uses an expression only for a query naming the same expression, and the
// first column (owner, name or source, always written) is what lookups
// search by. Key columns never hold NULL and stay plain.
std::string sqlite_unique_columns(const db_index &x) {
    // The table row is wanted only for the name of its key column; t is tested below before that
    // name is read.
    const db_table *t = dbtbl_identify_from_id(dbtbl_identify(x.table));
    std::string out, cols = x.columns;
    size_t pos = 0;
    // The end of the string acts as a last comma: end becomes cols.size(), pos then steps one past
    // it and the loop stops.
    while (pos <= cols.size()) {
        size_t end = cols.find(',', pos);
        if (end == std::string::npos) end = cols.size();
        std::string c = cols.substr(pos, end - pos);
        while (!c.empty() && c.front() == ' ') c.erase(0, 1);
        while (!c.empty() && c.back() == ' ') c.pop_back();
        // For "attr_name, attr_value" the first round has pos 0 and end 9, short of the length 21,
        // so attr_name stays plain; the second starts at 10 and gives coalesce(attr_value, x'00')
        // unless that is the key. A lone column has end equal to the length, so it is wrapped too
        // unless it is the key.
        bool plain = (t && t->key && c == t->key) || (pos == 0 && end < cols.size());
        if (!out.empty()) out += ", ";
        out += plain ? c : "coalesce(" + c + ", x'00')";
        pos = end + 1;
    }
    return out;
}

}  // namespace

// Gives 0 for a null or empty name and -1 for an unknown one, so a caller must test for a result
// above 0 before using it as an id. The comparison is case-sensitive.
int dbinx_identify(const char *name) {
    if (!name || !*name) return 0;
    for (int i = 1; dbinx_indexes[i].name; i++)
        if (strcmp(dbinx_indexes[i].name, name) == 0) return i;
    return -1;
}

// Returns a list of ids ended by 0. It lives in one static array that the next call, also through
// dbinx_identify_all, overwrites, so use or copy it before calling again.
const int *dbinx_identify_by_table(const char *table) {
    static int ids[MAX_NUM_INDEXES];
    bool all = !table || !*table;
    // An unknown table gives null, whereas a known table without indexes gives a list holding just
    // the final 0.
    if (!all && dbtbl_identify(table) < 0) return nullptr;
    int n = 0;
    for (int i = 1; dbinx_indexes[i].name; i++)
        if (all || strcmp(dbinx_indexes[i].table, table) == 0) ids[n++] = i;
    ids[n] = 0;
    return ids;
}

const int *dbinx_identify_all(void) {
    return dbinx_identify_by_table(nullptr);
}

const char *dbinx_name(int index_id) {
    return valid_id(index_id) ? dbinx_indexes[index_id].name : "";
}

// Unique indexes have to count two NULLs as equal on both back ends: SQLite gets there through the
// rewritten column list, PostgreSQL through a clause after the unchanged list. Other indexes have
// the same text on both.
std::string dbinx_create_text(int index_id) {
    if (!valid_id(index_id)) return "";
    const db_index &x = dbinx_indexes[index_id];
    bool pg = sqlc_backend() == SQLC_POSTGRES;
    std::string cols = (x.unique && !pg) ? sqlite_unique_columns(x) : x.columns;
    std::string s = "create " + std::string(x.unique ? "unique" : "") + " index " + x.name + " on " +
                    x.table + " (" + cols + ")";
    if (x.unique && pg) s += " nulls not distinct";
    return s;
}

// Both queries count by index name. The PostgreSQL one is limited to the current schema, so an
// index of the same name in another schema does not count.
std::string dbinx_exists_text(int index_id) {
    if (!valid_id(index_id)) return "";
    std::string name = dbu_quote(dbinx_indexes[index_id].name);
    if (sqlc_backend() == SQLC_POSTGRES)
        return "select count(*) from pg_indexes where schemaname = current_schema() and indexname = " + name;
    return "select count(*) from sqlite_master where type = 'index' and name = " + name;
}

int dbinx_create(int index_id) {
    if (!valid_id(index_id)) {
        message_print(MSG_ERROR, "Unknown index id %d in function %s\n", index_id, "dbinx_create");
        return 0;
    }
    if (dbu_get_verbose()) message_print(MSG_INFO, "Creating index %s ...\n", dbinx_indexes[index_id].name);
    std::string s = dbinx_create_text(index_id);
    if (dbu_exec(s.c_str())) return 1;
    message_print(MSG_ERROR, "Failed to create index - %s: %s\n", dbinx_indexes[index_id].name, s.c_str());
    return 0;
}

int dbinx_drop(int index_id) {
    if (!valid_id(index_id)) {
        message_print(MSG_ERROR, "Unknown index id %d in function %s\n", index_id, "dbinx_drop");
        return 0;
    }
    if (dbu_get_verbose()) message_print(MSG_INFO, "Dropping index %s ...\n", dbinx_indexes[index_id].name);
    return dbu_exec(("drop index " + std::string(dbinx_indexes[index_id].name)).c_str());
}

// Returns 1 for a missing index as well as for one that is there; only count tells the two apart.
// A return of 0 means a bad id, a failed query or more than one match.
int dbinx_check_existence(int index_id, int *count) {
    if (!valid_id(index_id)) {
        message_print(MSG_ERROR, "Unknown index id %d in function %s\n", index_id, "dbinx_check_existence");
        return 0;
    }
    const char *name = dbinx_indexes[index_id].name;
    if (dbu_get_verbose()) message_print(MSG_INFO, "Checking index %s ...\n", name);
    long n = dbu_fetch_long_val(dbinx_exists_text(index_id).c_str());
    // Stored before the tests, so the caller also gets the negative value of a failed query. With
    // a bad id count is left untouched.
    if (count) *count = (int)n;
    if (n < 0) return 0;
    if (n == 0) {
        message_print(MSG_WARNING, "Index %s does NOT exist!\n", name);
        return 1;
    }
    if (n == 1) return 1;
    message_print(MSG_ERROR, "Index %s corrupted!\n", name);
    return 0;
}
