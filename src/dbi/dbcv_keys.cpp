// Keyed attributes: a number per distinct value of a keyed attribute in
// idrkeys, kept in the owner's idr_key_N column of compver; the keys of the
// local data-base id; the schema point through which the names come.
#include <cstdio>
#include <string>

#include "db_int.h"
#include "dbad.h"
#include "dbcv.h"
#include "dbt.h"
#include "sqlc.h"

namespace {

// Until a schema is set no attribute is keyed, and dbcv_update_idr_keys succeeds without writing.
int no_key_index(const char *) {
    return -1;
}
// An empty list rather than null, so that callers can walk it without a test.
const char **no_tables(void) {
    static const char *none[] = {nullptr};
    return none;
}

DBCV_SCHEMA g_schema = {no_key_index, no_tables};
// -1 until dbcv_set_local_dbid runs, or when its read failed; 0 when the value has no key.
int g_local_created = -1, g_local_modifiable = -1;

// Prepares a statement and declares its cursor once per connection; false
// after reporting the failed step.
bool prepare_cursor(const char *stmt, const char *cursor, const char *text) {
    // A prepared statement is taken as proof that its cursor is declared too.
    if (sqlc_prepared(stmt)) return true;
    if (sqlc_prepare(stmt, text) < 0) {
        dbad_fatalerr((std::string("prepare ") + stmt).c_str());
        return false;
    }
    if (sqlc_declare(cursor, stmt) < 0) {
        dbad_fatalerr((std::string("declare ") + cursor).c_str());
        // Without this the next call would find the statement prepared and go on without a cursor.
        sqlc_free(stmt);
        return false;
    }
    return true;
}

// Runs a statement whose text holds the column number: prepared, executed
// and freed at once. False after reporting.
bool run_keyed_update(const char *stmt, const char *prepare_fn, const std::string &text, const sqlc_param *in,
                      int nin) {
    dbs_trace("dbcv_update_idr_keys", text.c_str());
    if (sqlc_prepare(stmt, text.c_str()) < 0) {
        dbad_fatalerr(prepare_fn);
        return false;
    }
    // Marks the transaction as writing, so that its commit moves the repository change counter.
    dbt_note_write();
    bool ok = sqlc_execute(stmt, in, nin) >= 0;
    if (!ok) dbad_fatalerr("dbcv_update_idr_keys");
    // Freed after a failure too, because the next call prepares another text under the same name.
    // A failed free is reported only if the execution worked, so one failure gives one report.
    if (sqlc_free(stmt) < 0 && ok) {
        dbad_fatalerr("dbcv_update_idr_keys");
        ok = false;
    }
    return ok;
}

}  // namespace

int dbcv_set_schema(const DBCV_SCHEMA *schema) {
    if (schema == nullptr) return 0;
    // A null member keeps the function now in place, so a caller can replace just one of them.
    if (schema->key_index) g_schema.key_index = schema->key_index;
    if (schema->tables) g_schema.tables = schema->tables;
    return 1;
}

const char *const *dbcv_schema_tables(void) {
    return g_schema.tables();
}

int dbcv_schema_key_index(const char *name) {
    return g_schema.key_index(name);
}

// Answers the key, 0 when the pair has none, or -1 after a reported failure. It never creates a
// key.
int dbcv_get_idr_key(const char *name, const char *value) {
    if (!prepare_cursor("idr_nekey_qid", "idr_nekey_qid_c",
                        "select idr_key from idrkeys where attr_name = ? and attr_value = ?") ||
        !prepare_cursor("idr_ekey_qid", "idr_ekey_qid_c",
                        "select idr_key from idrkeys where attr_name = ? and attr_value is null"))
        return -1;
    // Null and empty are one value here, stored as NULL. In SQL "= ?" never matches NULL, so this
    // case needs its own statement.
    const bool empty = value == nullptr || *value == '\0';
    const char *cursor = empty ? "idr_ekey_qid_c" : "idr_nekey_qid_c";
    dbs_trace("dbcv_get_idr_key",
              empty ? "select idr_key from idrkeys where attr_name = ? and attr_value is null"
                    : "select idr_key from idrkeys where attr_name = ? and attr_value = ?");
    sqlc_param in[] = {sqlc_pstr(name), sqlc_pstr(value)};
    auto failed = [&](const char *step) {
        dbad_fatalerr((std::string(step) + cursor).c_str());
        return -1;
    };
    // The "is null" statement has a single parameter, so only the name is passed for an empty
    // value.
    if (sqlc_open(cursor, in, empty ? 1 : 2) < 0) return failed("open ");
    int32_t key = 0;
    int ind = 0;
    sqlc_out out = sqlc_oint(&key, &ind);
    int rc = sqlc_fetch(cursor, &out, 1);
    if (rc < 0) {
        sqlc_close(cursor);
        return failed("fetch ");
    }
    if (sqlc_close(cursor) < 0) return failed("close ");
    // Code 100 means that no row was found.
    return rc == 100 || ind < 0 ? 0 : key;
}

// Finds or creates the key of the value and writes it into the row's column. It needs an open
// transaction. Answers 1 on success, also for an attribute that is not keyed, and 0 on failure.
int dbcv_update_idr_keys(CVID cvid, const char *name, const char *value) {
    if (!dbt_need_tx("dbcv_update_idr_keys")) return 0;
    const int n = dbcv_schema_key_index(name);
    if (n < 0) return 1;
    // A column name cannot be a statement parameter, so it becomes part of the text: index 3 gives
    // idr_key_3.
    const std::string col = "idr_key_" + std::to_string(n);
    // Null removes the key from the row. An empty string is different: it gets a key of its own,
    // through an idrkeys row whose value is NULL.
    if (value == nullptr) {
        sqlc_param in = sqlc_pint(cvid);
        return run_keyed_update("remove_idr_key", "prepare remove_idr_key_template",
                                "update compver set " + col + " = NULL where id = ?", &in, 1)
                   ? 1
                   : 0;
    }
    // Another engine may insert the same pair first: its key is then read.
    int key = 0;
    // Usually one pass is enough. If the insert hits a duplicate, key stays 0 and the next pass
    // reads the key the other engine created. The limit keeps this from going on forever.
    for (int pass = 0; pass < 100 && key == 0; pass++) {
        key = dbcv_get_idr_key(name, value);
        if (key < 0) return 0;
        if (key != 0) break;
        sqlc_param in[] = {sqlc_pstr(name), sqlc_pstr(*value ? value : nullptr)};
        dbs_trace("dbcv_update_idr_keys", "insert into idrkeys ( attr_name , attr_value ) values ( ? , ? )");
        dbt_note_write();
        if (dbs_run_once("idr_inskey_qid", "insert into idrkeys ( attr_name , attr_value ) values ( ? , ? )",
                         in, 2) >= 0) {
            // The number the data base gave the new row, taken before another statement overwrites
            // sqlc_ca.
            key = (int)sqlc_ca.sqlerrd[1];
        } else if (!dbad_is_dup_key()) {
            dbad_fatalerr("dbcv_update_idr_keys");
            return 0;
        }
    }
    sqlc_param in[] = {sqlc_pint(key), sqlc_pint(cvid)};
    return run_keyed_update("update_idr_key", "prepare update_idr_key",
                            "update compver set " + col + " = ? where id = ?", in, 2)
               ? 1
               : 0;
}

// Looks up the same value under two attribute names and answers only the second key. Both results
// are kept, even 0 or -1.
int dbcv_set_local_dbid(const char *value) {
    g_local_created = dbcv_get_idr_key("created_in", value);
    g_local_modifiable = dbcv_get_idr_key("modifiable_in", value);
    return g_local_modifiable;
}

void dbcv_local_dbid_keys(int *created_in, int *modifiable_in) {
    // A caller may pass null for a key it does not want.
    if (created_in) *created_in = g_local_created;
    if (modifiable_in) *modifiable_in = g_local_modifiable;
}
