// The engine program: installs what the upper layers offer the lower ones,
// then runs the main program.
#include "bsm.h"
#include "bsm_rebind.h"
#include "cvm.h"
#include "am.h"
#include "ccg.h"
#include "dbad.h"
#include "dbschema.h"
#include "dbs.h"
#include "emi.h"
#include "idrintr.h"
#include "mgrs.h"
#include "points.h"
#include "rfcsrv.h"

// An unhandled SIGINT or SIGTERM ends the engine: the data base is closed
// first (an open transaction is rolled back) and what the close reports is
// printed.
static void engine_shutdown(void) {
    dbs_close();
    emi_flush(0);
}

// Every upward point of the engine; the RFC layer adds its own when the main
// program starts it (install_rfc).
static void engine_install_points(void) {
    IDRMAIN_POINTS main_points = {};
    main_points.read_keyval = dbad_read_keyval;
    main_points.db_close = dbs_close;
    main_points.set_fd_limit = Unix_set_fd_limit;
    main_points.add_idslib = Idrlib_add_idslib;
    main_points.add_slib = Idrlib_add_slib;
    main_points.install_rfc = rfc_engine_install;
    main_points.set_daemon_sock = Rfc_set_daemon_sock;

    ZEM_POINTS points = {};
    points.main_program = &main_points;
    points.oom = main_out_of_memory;
    points.ccall_table = ccg_master_table;
    points.log_stream = Idrio_log_stream;
    points.tx_cancel = Mgr_cancel_all;
    points.before_request = Mgr_before_request;
    points.db_wait = Rfc_send_held;
    points.shutdown = engine_shutdown;
    points.dbcv_schema = &dbu_schema_point;
    points.status_name = Acs_int_to_status;
    points.event_filter = Am_event_filter;
    points.acs = ccg_acs_points();
    points.dbre_touch = Cvm_touch;
    points.bsm_jobs = ccg_job_hooks();
    points.cv_methods = ccg_cv_methods();
    points.bsite_methods = Bsm_method_rows();
    points.cvm_bsites = Bsm_cvm_points();
    points.bsm_rebind = Bsm_rebind_points();
    points_install(&points);
    ccg_install_later();
}

int main(int argc, char **argv) {
    engine_install_points();
    return idrintr_main(argc, argv);
}
