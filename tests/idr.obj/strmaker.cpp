// The value layer's string maker, installed for every test of this program as
// the engine installs it at start-up.
#include "dstr.h"
#include "omgr.h"

static void *make_string(MTXID mtx, const char *text) {
    return dstr_create(mtx, text, 0);
}

static const int installed = (omgr_set_strmaker(make_string), 1);
