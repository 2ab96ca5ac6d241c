// The engine program: installs what the upper layers offer the main program,
// then runs it.
#include "dbad.h"
#include "dbs.h"
#include "idrintr.h"

int main(int argc, char **argv) {
    IDRMAIN_POINTS points = {};
    points.read_keyval = dbad_read_keyval;
    points.db_close = dbs_close;
    idrintr_set_points(&points);
    return idrintr_main(argc, argv);
}
