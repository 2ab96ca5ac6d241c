// Table release: ids of release names, created on demand.
#include <cstdint>

#include "db_int.h"
#include "dbad.h"
#include "dbcv.h"
#include "dbs.h"
#include "dbt.h"
#include "sqlc.h"

namespace {

// Prepares the statement on first use, then selects one row when out is given and executes
// otherwise. Errors of either step come back as a negative code.
long rel_run(const char *name, const char *text, const sqlc_param *in, int nin, const sqlc_out *out = nullptr,
             int nout = 0) {
    dbs_trace("dbcv_get_release_id_local", text);
    if (!sqlc_prepared(name) && sqlc_prepare(name, text) < 0) return sqlc_ca.sqlcode;
    return out ? sqlc_select1(name, in, nin, out, nout) : sqlc_execute(name, in, nin);
}

int fail(void) {
    dbad_fatalerr("dbcv_get_release_id_local");
    return -1;
}

}  // namespace

int dbcv_get_release_id_local(const char *name, int create) {
    // 0 stands for no release; an empty string is a name of its own and goes on to the table.
    if (name == nullptr) return 0;
    bool empty = *name == '\0';
    int64_t id = 0;
    int ind = 0;
    sqlc_out out = sqlc_oint8(&id, &ind);
    sqlc_param in = sqlc_pstr(name);
    long rc = empty ? rel_run("cv_relid_qe", "select id from release where name = ''", nullptr, 0, &out, 1)
                    : rel_run("cv_relid_qid", "select id from release where name = ?", &in, 1, &out, 1);
    if (rc < 0) return fail();
    if (rc == 0 && ind >= 0 && id > 0 && id <= INT32_MAX) return (int)id;
    // -1 means a missing name as well as a failure.
    if (!create) return -1;
    // A transaction is needed only from here on; finding an existing name works without one.
    if (!dbt_need_tx("dbcv_get_release_id_local")) return -1;
    dbt_note_write();
    // Releases that no object version uses go first.
    if (rel_run("cv_rel_clean",
                "delete from release where id not in ( select distinct release from compver where "
                "release is not null )",
                nullptr, 0) < 0)
        return fail();
    rc = empty ? rel_run("cv_rel_ins_e", "insert into release ( name ) values ( '' )", nullptr, 0)
               : rel_run("cv_rel_ins", "insert into release ( name ) values ( ? )", &in, 1);
    if (rc < 0) return fail();
    // The insert leaves the new row's id in sqlerrd[1].
    return (int)sqlc_ca.sqlerrd[1];
}

// Looks the name up only and never adds a row.
int dbcv_get_release_id(const char *name) {
    return dbcv_get_release_id_local(name, 0);
}
