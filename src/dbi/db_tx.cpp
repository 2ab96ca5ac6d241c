// Nested transactions: only the outermost start, commit and cancel reach the
// data base; a cancel at any depth dooms the whole transaction. Also the
// session's isolation level and the retry rules of statements.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db_int.h"
#include "emi_ids.h"
#include "dbad.h"
#include "dbs.h"
#include "dbt.h"
#include "dbu.h"
#include "emi.h"
#include "plat/Env.h"
#include "sqlc.h"

namespace {

struct DBT_STATE {
    int level = 0;       // dbad_tx_level: depth of nesting
    int cancel = 0;      // a level was cancelled while outer ones remain
    int committing = 0;  // outermost COMMIT in progress or failed
    int threshold = -1;  // long-transaction warning: -1 unread, 0 off, else seconds
    time_t start = 0;    // time of the outermost BEGIN while the warning is on
    int iso = 1;
    int wrote = 0;            // the open transaction wrote a row
    long seen = -1;           // repository change counter last seen, -1 unknown
    long seen_at_start = -1;  // as the outermost start saw it
};
DBT_STATE g_tx;

std::vector<DBT_END_HOOK> g_end_hooks;
std::vector<DBT_CHANGE_HOOK> g_change_hooks;

void run_end_hooks(int committed) {
    g_tx.wrote = 0;
    for (DBT_END_HOOK h : g_end_hooks) h(committed);
}

// Runs a fixed statement prepared once; answers its SQL code.
long run_counter_stmt(const char *name, const char *text, sqlc_out *out) {
    if (!sqlc_prepared(name) && sqlc_prepare(name, text) < 0) return sqlc_ca.sqlcode;
    return out ? sqlc_select1(name, nullptr, 0, out, 1) : sqlc_execute(name, nullptr, 0);
}

// The repository change counter, -1 when it cannot be read (no repository).
long read_changes(void) {
    int64_t v = -1;
    int ind = 0;
    sqlc_out o = sqlc_oint8(&v, &ind);
    long rc = sqlc_backend() == SQLC_POSTGRES
                  ? run_counter_stmt(
                        "dbt_changes_pg",
                        "select case when is_called then last_value else 0 end from " DBU_CHANGE_SEQUENCE, &o)
                  : run_counter_stmt("dbt_changes_qid", "select nextid from control where id = 4", &o);
    if (rc != 0 || ind < 0) return -1;
    return (long)v;
}

// Outside a transaction (at an outermost start, before BEGIN's level is
// counted, or before a request): when another engine committed since this
// process last looked, or the counter cannot be read, every cache may be
// stale: the non-permanent entries are dropped, the permanent ones read
// again, and the managers drop what they keep. 1 when that happened.
int check_changes(void) {
    if (!dbs_is_open()) return 0;
    long now = read_changes();
    bool moved = now < 0 || now != g_tx.seen;
    g_tx.seen = now;
    g_tx.seen_at_start = now;
    if (!moved) return 0;
    dbs_uncache();
    dbs_refresh_perm();
    for (DBT_CHANGE_HOOK h : g_change_hooks) h();
    return 1;
}

// SQLite: the last statement before COMMIT of a writing transaction moves
// control row 4; the start's BEGIN IMMEDIATE holds other writers off, so the
// new value is this transaction's own.
void count_write_before_commit(void) {
    if (!g_tx.wrote || !dbs_is_open() || sqlc_backend() == SQLC_POSTGRES) return;
    if (run_counter_stmt("dbt_changes_upd", "update control set nextid = nextid + 1 where id = 4", nullptr) ==
            0 &&
        sqlc_ca.sqlerrd[2] == 1 && g_tx.seen >= 0)
        g_tx.seen++;
    else
        g_tx.seen = -1;
}

// PostgreSQL: the sequence moves after the commit, so commits of several
// engines never wait on one row. A value other than the next one means that
// another engine committed meanwhile: the counter stays unseen.
void count_write_after_commit(void) {
    if (!g_tx.wrote || !dbs_is_open() || sqlc_backend() != SQLC_POSTGRES) return;
    int64_t v = -1;
    sqlc_out o = sqlc_oint8(&v);
    if (run_counter_stmt("dbt_changes_next", "select nextval('" DBU_CHANGE_SEQUENCE "')", &o) == 0 &&
        g_tx.seen >= 0 && v == g_tx.seen + 1)
        g_tx.seen = (long)v;
    else
        g_tx.seen = -1;
}

time_t (*g_now)(void) = nullptr;

time_t now_secs() {
    return g_now ? g_now() : time(nullptr);
}

const char *const kIsoText[] = {
    "set isolation to dirty read",
    "set isolation to committed read",
    "set isolation to cursor stability",
    "set isolation to repeatable read",
};

// The leading decimal integer of a setting, 0 when it has none.
int leading_int(const char *text) {
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text) return 0;
    if (errno == ERANGE || v > INT_MAX) return INT_MAX;
    if (v < 0) return 0;
    return (int)v;
}

void read_threshold(void) {
    const char *v = Env_Get("ZEM_LONG_TRANSACTION_WARNING");
    if (v == nullptr) {
        g_tx.threshold = 0;
        return;
    }
    g_tx.threshold = leading_int(v);
    fprintf(stderr, "Long transaction warning is set to %d seconds\n", g_tx.threshold);
    fflush(stderr);
    g_tx.start = now_secs();
}

// A level the caller passes that is not open: refused with a message.
int bad_level(const char *fn, int level) {
    std::string l = std::to_string(level), open = std::to_string(g_tx.level);
    EMI(2, EMI_DB_TXN_BAD_LEVEL, fn, l.c_str(), open.c_str());
    return 0;
}

}  // namespace

int dbt_start(void) {
    if (g_tx.cancel) return 0;
    if (g_tx.level == 0) {
        dbs_trace("dbt_start", "\n\n\nBEGIN WORK");
        if (g_tx.threshold > 0)
            g_tx.start = now_secs();
        else if (g_tx.threshold < 0)
            read_threshold();
        if (sqlc_begin() < 0) {
            dbad_fatalerr("dbt_start");
            return 0;
        }
        g_tx.wrote = 0;
        check_changes();
    }
    return ++g_tx.level;
}

int dbt_commit(int level) {
    if (level < 0 || level != g_tx.level) return bad_level("dbt_commit", level);
    if (g_tx.cancel || level == 0) return 0;
    g_tx.level = level - 1;
    if (g_tx.level > 0) return 1;
    g_tx.committing = 1;
    count_write_before_commit();
    dbs_trace("dbt_commit", "COMMIT WORK\n\n\n");
    long rc = sqlc_commit();
    if (g_tx.threshold > 0) {
        long secs = (long)(now_secs() - g_tx.start);
        if (secs > g_tx.threshold) {
            std::string s = std::to_string(secs);
            EMI(2, EMI_DB_LONG_TXN, s.c_str());
            fprintf(stderr,
                    " ==> You have ran a long transaction (%ld sec). Please submit a CR for this instance "
                    "and the operation you just did\n",
                    secs);
            fflush(stderr);
        }
    }
    if (rc < 0) {
        dbad_fatalerr("dbt_commit");
        // The rollback took this transaction's count back with it.
        g_tx.seen = g_tx.seen_at_start;
        run_end_hooks(0);
        return 0;
    }
    g_tx.committing = 0;
    count_write_after_commit();
    run_end_hooks(1);
    return 1;
}

int dbt_cancel(int level) {
    if (level < 0 || level > g_tx.level) {
        // After a failed outermost commit the level is already 0 and the
        // data base has rolled back: the callers' cancel finds nothing to do.
        if (level > 0 && g_tx.level == 0 && g_tx.committing) return 1;
        return bad_level("dbt_cancel", level);
    }
    if (level == 0) return 1;
    g_tx.level = level - 1;
    g_tx.cancel = 1;
    if (g_tx.level > 0) return 1;
    g_tx.cancel = 0;
    long rc = sqlc_rollback();
    run_end_hooks(0);
    if (rc < 0) {
        dbad_fatalerr("dbt_cancel");
        return 0;
    }
    return 1;
}

int dbt_intransac(void) {
    return g_tx.level > 0 ? 1 : 0;
}

int dbt_level(void) {
    return g_tx.level;
}

int dbt_need_tx(const char *fn) {
    if (g_tx.level > 0) return 1;
    EMI(2, EMI_DB_TXN_NEEDED, fn);
    return 0;
}

int dbt_need_write(const char *fn) {
    if (!dbt_need_tx(fn)) return 0;
    dbt_note_write();
    return 1;
}

void dbt_on_end(DBT_END_HOOK hook) {
    for (DBT_END_HOOK h : g_end_hooks)
        if (h == hook) return;
    g_end_hooks.push_back(hook);
}

int dbt_check_changes(void) {
    if (g_tx.level > 0) return 0;
    return check_changes();
}

void dbt_on_changes(DBT_CHANGE_HOOK hook) {
    for (DBT_CHANGE_HOOK h : g_change_hooks)
        if (h == hook) return;
    g_change_hooks.push_back(hook);
}

void dbt_note_write(void) {
    if (g_tx.level > 0) g_tx.wrote = 1;
}

long dbt_seen_changes(void) {
    return g_tx.seen;
}

int dbt_committing(void) {
    return g_tx.committing;
}

void dbt_reset(void) {
    if (g_tx.level > 0) run_end_hooks(0);
    g_tx.seen = -1;
    g_tx.level = 0;
    g_tx.cancel = 0;
    g_tx.committing = 0;
}

int dbs_set_iso_level(int level) {
    if (level < 0 || level > 3) {
        fprintf(stderr, "dbs_set_iso_level: level %d out of range\n", level);
        abort();
    }
    dbs_trace("dbs_set_iso_level", kIsoText[level]);
    if (sqlc_exec_immediate(kIsoText[level]) < 0) {
        dbad_fatalerr("dbs_set_iso_level");
        return 0;
    }
    g_tx.iso = level;
    return 1;
}

int dbs_get_iso_level(void) {
    return g_tx.iso;
}

int dbt_retry(DBT_RETRY rule, const char *exceeded_line, const std::function<long()> &run) {
    const int repeats = rule == DBT_RETRY_LOCK ? 5 : 20;
    long sql = 0;
    for (int i = 0;; i++) {
        sql = run();
        long isam = sql < 0 ? sqlc_ca.sqlerrd[1] : 0;
        bool again = rule == DBT_RETRY_LOCK ? sql == -243 && (isam == -111 || isam == SQLC_ISAM_LOCKED)
                                            : sql == -604 && isam == -164;
        if (!again) return (int)sql;
        if (i == repeats) break;
    }
    fputs(exceeded_line, stderr);
    fflush(stderr);
    return (int)sql;
}

void dbt_set_clock(time_t (*now)(void)) {
    g_now = now;
}

void dbt_forget_threshold(void) {
    g_tx.threshold = -1;
}
