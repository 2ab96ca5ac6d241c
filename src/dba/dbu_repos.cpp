// A new repository in the open data base: tables, indexes, control rows,
// the change counter and the seed.
#include <fstream>
#include <string>

#include "dbschema.h"
#include "dbu.h"
#include "plat/message.h"
#include "plat/prod.h"
#include "sqlc.h"

namespace {

// True while text holds an unclosed quoted literal ('' inside one is a quote).
bool literal_open(const std::string &text) {
    bool open = false;
    for (char c : text) open = c == '\'' ? !open : open;
    return open;
}

}  // namespace

int dbu_load_seed(const char *path) {
    std::ifstream in(path ? path : "");
    if (!in) {
        message_print(MSG_ERROR, "Cannot open file %s.\n", path ? path : "");
        return 0;
    }
    // One statement a line; a quoted literal may run on over several lines,
    // keeping their line ends.
    std::string line, stmt;
    int n = 0, first = 0;
    while (std::getline(in, line)) {
        n++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (stmt.empty()) {
            size_t b = line.find_first_not_of(" \t");
            if (b == std::string::npos || line.compare(b, 2, "--") == 0) continue;
            stmt = line.substr(b);
            first = n;
        } else {
            stmt += "\n" + line;
        }
        if (literal_open(stmt)) continue;
        while (!stmt.empty() && (stmt.back() == ';' || stmt.back() == ' ')) stmt.pop_back();
        if (!dbu_exec(stmt.c_str())) {
            message_print(MSG_ERROR, "Statement at line %d of %s failed.\n", first, path);
            return 0;
        }
        stmt.clear();
    }
    if (!stmt.empty()) {
        // A literal left open at the end: the statement is never run.
        message_print(MSG_ERROR, "Statement at line %d of %s failed.\n", first, path);
        return 0;
    }
    return 1;
}

// PostgreSQL: the role that scripts' raw queries run as, with SELECT on the
// repository tables only, granted to the account that makes the repository
// (the engine's). Roles belong to the whole server: made once, shared.
static int make_reader_role(void) {
    const char *exists = "select count(*) from pg_roles where rolname = '" SQLC_RAW_ROLE "'";
    // Another repository made at the same time may win the create.
    if (dbu_fetch_long_val(exists) == 0 && !dbu_exec("create role " SQLC_RAW_ROLE " nologin") &&
        dbu_fetch_long_val(exists) != 1)
        return 0;
    for (const db_table *t = dbtbl_schema; t->name; t++)
        if (!dbu_exec(("grant select on " + std::string(t->name) + " to " SQLC_RAW_ROLE).c_str())) return 0;
    return dbu_exec("grant " SQLC_RAW_ROLE " to current_user");
}

// Tables, indexes, control rows and the change counter.
static int make_schema(const char *dbpath) {
    for (const db_table *t = dbtbl_schema; t->name; t++)
        if (!dbtbl_create(t->table_id)) return 0;
    if (!create_index_all()) return 0;
    const char *release = prod_GetVersion(0);
    const char *schema = prod_GetVersion(1);
    if (!dbu_set_dbversion(release && *release ? release : PROD_DEFAULT_RELEASE) || !dbu_set_dbpath(dbpath) ||
        !dbu_set_schema_version(schema && *schema ? schema : "1"))
        return 0;
    // The repository change counter: a sequence on PostgreSQL, so that the
    // commits of several engines never wait on one row; control row 4 on SQLite.
    if (sqlc_backend() == SQLC_POSTGRES)
        return dbu_exec("create sequence " DBU_CHANGE_SEQUENCE " start with 1") && make_reader_role();
    return dbu_exec("insert into control ( id , nextid , info ) values ( 4 , 0 , 'changes' )");
}

int dbu_make_repository(const char *dbpath, int sample) {
    int level = dbu_start();
    if (!level) return 0;
    std::string etc = std::string(prod_GetHome()) + "/etc/";
    bool ok = make_schema(dbpath ? dbpath : "") && dbu_load_seed((etc + "seed.sql").c_str());
    if (ok && sample) ok = dbu_load_seed((etc + "seed-sample.sql").c_str());
    if (!ok) {
        dbu_cancel(level);
        return 0;
    }
    return dbu_commit(level);
}
