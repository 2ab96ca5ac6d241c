// The engine program: installs what the upper layers offer the main program,
// then runs it.
#include "ccg.h"
#include "dbad.h"
#include "dbs.h"
#include "idrintr.h"
#include "rfcsrv.h"

int main(int argc, char **argv) {
    IDRMAIN_POINTS points = {};
    points.read_keyval = dbad_read_keyval;
    points.db_close = dbs_close;
    points.set_fd_limit = Unix_set_fd_limit;
    points.add_idslib = Idrlib_add_idslib;
    points.add_slib = Idrlib_add_slib;
    points.install_rfc = rfc_engine_install;
    points.set_daemon_sock = Rfc_set_daemon_sock;
    ccg_install();
    idrintr_set_points(&points);
    return idrintr_main(argc, argv);
}
