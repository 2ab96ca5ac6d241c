// The data-base session before each request: a lost connection is opened
// again, and other engines' commits are seen.
#include "dbs.h"
#include "dbt.h"
#include "mgrs.h"
#include "plat/Fdio.h"

namespace {

// When the last attempt to open the lost session again was made (0: none
// failed since the last success).
long long g_last_attempt = 0;

void reopen_lost(void) {
    // One attempt per request and at most one a second: a server that stays
    // away costs a request at most one connect timeout, and the loop goes on
    // serving (the requests fail with their messages until the server is back).
    long long now = fdio_now_ms();
    if (g_last_attempt != 0 && now - g_last_attempt < 1000) return;
    g_last_attempt = now;
    // A transaction of the lost session counts as cancelled: its caches and
    // events go as at any outermost cancel.
    Mgr_cancel_all();
    if (dbs_reopen()) g_last_attempt = 0;
}

}  // namespace

void Mgr_before_request(void) {
    if (dbs_lost()) reopen_lost();
    // What other engines committed since the last look is seen before the
    // request runs (inside an open transaction its start compared).
    if (dbs_is_open() && !dbs_lost()) dbt_check_changes();
}
