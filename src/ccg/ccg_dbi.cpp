// Glue of the dbi module: opening and closing the repository data base.
#include "ccg.h"
#include "dbad.h"
#include "dbs.h"

namespace {

int Dbi_init(const char *path) { return dbs_init((const char *)DBAD_CHECK_NIL((void *)path)); }
int Dbi_open(const char *path) { return dbs_open((const char *)DBAD_CHECK_NIL((void *)path)); }

}  // namespace

extern const CCALL_ROW CCG_dbi[] = {
    CCG_ROW("dbi", Dbi_init, Dbi_init),
    CCG_ROW("dbi", Dbi_open, Dbi_open),
    CCG_ROW("dbi", Dbi_close, dbs_close),
    CCG_END,
};
