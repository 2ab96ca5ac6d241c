// Data-base session: open state and closing.
#include "dbs.h"

int dbs_close(void) {
    // No data base can be opened yet, so there is never anything to close.
    return 1;
}
