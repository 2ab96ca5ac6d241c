// The master table of the module tables, in search order. A module whose glue
// is not built yet has an empty table here; its glue file replaces the entry.
#include "am.h"
#include "ccg.h"
#include "mgrs.h"
#include "points.h"
#include "trace.h"

extern const CCALL_ROW CCG_rfc[];
extern const CCALL_ROW CCG_prod[];
extern const CCALL_ROW CCG_res[];
extern const CCALL_ROW CCG_dbi[];
extern const CCALL_ROW CCG_options[];
extern const CCALL_ROW CCG_FileSys[];
extern const CCALL_ROW CCG_Path[];
extern const CCALL_ROW CCG_Env[];
extern const CCALL_ROW CCG_Net[];
extern const CCALL_ROW CCG_pref[];

extern const CCALL_ROW *const ccg_master_table[] = {
    CCG_idrio,    // idrio
    CCG_idrlib,   // idrlib
    CCG_clib,     // clib
    CCG_emi,      // emi
    CCG_rfc,      // rfc
    CCG_unix,     // unix
    CCG_options,  // options
    CCG_FileSys,  // FileSys
    CCG_Path,     // Path
    CCG_Env,      // Env
    CCG_Net,      // Net
    CCG_pref,     // pref
    CCG_prod,     // prod
    CCG_res,      // res
    CCG_dbi,      // dbi
    CCG_acs,      // acs
    nullptr,
};

void ccg_install(void) {
    ZEM_POINTS points = {};
    points.ccall_table = ccg_master_table;
    points.log_stream = Idrio_log_stream;
    // Access control reads the administration object through the attribute
    // manager; the stored status change runs in a manager transaction.
    static ACS_POINTS acs = *am_acs_points();
    acs.tx_start = Mgr_start_tx;
    acs.tx_commit = Mgr_commit_tx;
    acs.tx_cancel = Mgr_cancel_tx;
    points.acs = &acs;
    points.event_filter = Am_event_filter;
    points_install(&points);
}
