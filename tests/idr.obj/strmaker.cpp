// The value layer's string maker, installed for every test of this program as
// the engine installs it at start-up.
#include "dstr.h"
#include "points.h"

static void *make_string(MTXID mtx, const char *text) {
    return dstr_create(mtx, text, 0);
}

static int install_points() {
    ZEM_POINTS points = {};
    points.strmaker = make_string;
    points_install(&points);
    return 1;
}
static const int installed = install_points();
