// Glue of the dbi module: opening and closing the repository data base.
#include "ccg.h"
#include "dbad.h"
#include "dbs.h"
#include "dbt.h"

namespace {

int Dbi_init(const char *path) {
    return dbs_init((const char *)DBAD_CHECK_NIL((void *)path));
}
int Dbi_open(const char *path) {
    return dbs_open((const char *)DBAD_CHECK_NIL((void *)path));
}
const char *Dbi_version(void) {
    return dbad_get_dbversion();
}

// Until the managers' transaction bracket exists, a transaction handle is
// the level it opened.
int Dbi_start_tx(void) {
    return dbt_start();
}

}  // namespace

extern const CCALL_ROW CCG_dbi[] = {
    CCG_ROW("dbi", Dbi_init, Dbi_init),
    CCG_ROW("dbi", Dbi_open, Dbi_open),
    CCG_ROW("dbi", Dbi_close, dbs_close),
    CCG_ROW("dbi", Dbi_cancel_tx, dbt_cancel),
    CCG_ROW("dbi", Dbi_commit_tx, dbt_commit),
    CCG_ROW("dbi", Dbi_start_tx, Dbi_start_tx),
    CCG_ROW("dbi", Dbi_platform, dbs_platform),
    CCG_ROW("dbi", Dbi_version, Dbi_version),
    CCG_ROW("dbi", Dbi_db_perm_cache_state, dbs_perm_cache_state),
    CCG_ROW("dbi", Dbi_set_db_perm_cache_state, dbs_set_perm_cache_state),
    CCG_END,
};
