// The data-base session: start-up of a data-base path, opening and closing
// the repository data base, the permanent-cache mode and state, the version.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_int.h"
#include "emi_ids.h"
#include "dbad.h"
#include "dbat.h"
#include "dbbs.h"
#include "dbcv.h"
#include "dbs.h"
#include "dbt.h"
#include "emi.h"
#include "infdbut.h"
#include "exec.h"
#include "interp.h"
#include "mtx.h"
#include "trace.h"
#include "plat/Env.h"
#include "plat/Path.h"
#include "plat/String.h"
#include "sqlc.h"
#include "testhooks.h"

namespace {

struct DBS_SESSION {
    int db_is_open = 0;
    std::string path;    // session path, without a trailing "/db"
    std::string dbname;  // first line of db/informixdb
    int verbose = 0;
    int trace = 0;
    int perm_mode = 0;
    int lost = 0;         // the connection was lost; dbs_reopen opens it again
    std::string version;  // control row 1, kept for the process
};
DBS_SESSION g_dbs;

constexpr size_t kFileLimitMax = 8;

// Opens a regular file for reading without blocking on a FIFO or device;
// nil for anything else.
FILE *open_regular(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) close(fd);
    return fp;
}

// Progress of the start-up for the script library.
void report_progress(MTXID ctx, const char *text, int percent) {
    if (!exec_objset_registered()) return;  // no script library in this program
    interp_call(ctx, 17, "engine_startup", "Eng_init_process_update", 12, text, 1, percent, 17);
}

// Reads the case mode and file limit of <db>/db/dbmode.inf and applies them.
void read_dbmode(const std::string &db) {
    std::string file = db + "/db/dbmode.inf";
    FILE *fp = open_regular(file);
    if (fp == nullptr) {
        if (g_dbs.verbose) {
            EMI(2, EMI_DB_SETTINGS_OPEN, file.c_str());
            fputs("Case mode is PRESERVED, and File limit is No Limit.\n", stdout);
            fflush(stdout);
        }
        Str_SetCaseMode(1);
        Path_SetCaseMode(1);
        Env_Set("FILELIMIT", "");
        return;
    }
    int mode = 1;
    if (Env_Get("ZEMDB_NO_CASEMODE") == nullptr) {
        const char *v = dbad_read_keyval(fp, "CASE");
        if (v != nullptr && strcasecmp(v, "LOWER") == 0) mode = 2;
    }
    std::string limit;
    const char *v = dbad_read_keyval(fp, "FILELIMIT");
    if (v != nullptr) limit.assign(v, strnlen(v, kFileLimitMax));
    fclose(fp);
    if (g_dbs.verbose) {
        printf("Case mode is '%s', and File limit is '%s'\n", mode == 2 ? "LOWER" : "OTHER", limit.c_str());
        fflush(stdout);
    }
    Str_SetCaseMode(mode);
    Path_SetCaseMode(mode);
    Env_Set("FILELIMIT", limit.c_str());
}

// The data-base name: the first line of <path>/db/informixdb without its
// trailing white space; nil with its message.
const char *informix_dbname(const std::string &path) {
    static std::string name;
    std::string file = path + "/db/informixdb";
    FILE *fp = open_regular(file);
    if (fp == nullptr) {
        EMI(2, EMI_DB_NAME_FILE_OPEN, file.c_str());
        return nullptr;
    }
    char buf[DBS_DBNAME_MAX + 2];
    char *got = fgets(buf, sizeof buf, fp);
    fclose(fp);
    if (got == nullptr) {
        EMI(2, EMI_DB_NAME_FILE_READ, file.c_str());
        return nullptr;
    }
    size_t n = strlen(buf);
    // A first line longer than a name may be would name another data base.
    if (n > DBS_DBNAME_MAX && buf[n - 1] != '\n') {
        EMI(2, EMI_DB_NAME_FILE_READ, file.c_str());
        return nullptr;
    }
    while (n > 0 && strchr(" \t\n\r\v\f", buf[n - 1]) != nullptr) n--;
    if (n == 0) {
        EMI(2, EMI_DB_NOT_SPECIFIED, file.c_str());
        return nullptr;
    }
    name.assign(buf, n);
    return name.c_str();
}

// Runs a statement of fixed text prepared once under name (traced as fn's);
// answers the SQL code.
long run_prepared(const char *fn, const char *name, const char *text, const sqlc_param *in, int nin,
                  const sqlc_out *out = nullptr, int nout = 0) {
    dbs_trace(fn, text);
    return dbs_run_once(name, text, in, nin, out, nout);
}

// Control row id's info text: 0 a row (NULL as ind -1), 100 none, or the
// failed statement's code; traced as fn's.
long read_control(const char *fn, int id, char *info, size_t cap, int *ind) {
    sqlc_param in = sqlc_pint(id);
    sqlc_out out = sqlc_ostr(info, cap, ind);
    return run_prepared(fn, "control_qid", "select info from control where id = ?", &in, 1, &out, 1);
}

// The cache steps of opening: made ready by the caches themselves.
int atinfos_ready(void) {
    return dbat_cache_init();
}
int cvinfos_ready(void) {
    return dbcv_cache_init();
}
// The cache invalidations of dbs_uncache.
void dbcv_invalidate_nonperm(void) {
    dbcv_cache_invalidate(0);
}
void dbat_invalidate_nonperm(void) {
    dbat_cache_invalidate(0, 0);
}
// The ring sizes of the caches after the permanent-cache mode ends.
void dbat_resize_ring(void) {
    if (!dbat_cache_resize()) {
        fputs("Assertion failed: dbat_cache_resize()\n", stderr);
        abort();
    }
}

}  // namespace

long dbs_run_once(const char *name, const char *text, const sqlc_param *in, int nin, const sqlc_out *out,
                  int nout) {
    if (!sqlc_prepared(name) && sqlc_prepare(name, text) < 0) return sqlc_ca.sqlcode;
    return out ? sqlc_select1(name, in, nin, out, nout) : sqlc_execute(name, in, nin);
}

void dbs_trace(const char *fn, const char *text) {
    if (!g_dbs.trace) return;
    printf("%s %s\n", fn, text);
    fflush(stdout);
}

int dbs_init(const char *dbpath) {
    if (dbpath == nullptr || strlen(dbpath) > DBS_PATH_MAX) {
        EMI(2, EMI_DB_PATH_TOO_LONG, dbpath ? dbpath : "");
        return 0;
    }
    const char *d = Path_RemoveNameLast(dbpath);
    std::string db = d ? d : "";
    if (!dbfperm_check(db.c_str())) {
        MTXID ctx = MTX_OPEN();
        report_progress(ctx, "Fixing database file permissions ...", 37);
        if (!dbfperm_fix(db.c_str())) {
            fputs("Cannot fix database file permissions.\n", stdout);
            fflush(stdout);
            EMI(2, EMI_DB_PERM_FIX_FAILED, db.c_str());
            mtx_close(ctx);
            return 0;
        }
        report_progress(ctx, "Initializing database...", 40);
        mtx_close(ctx);
    }
    srand((unsigned)abs((int)getpid()));
    if (Env_Get("ZEMDB_VERBOSE") != nullptr) g_dbs.verbose = 1;
    read_dbmode(db);
    return 1;
}

int dbs_open(const char *path) {
    if (g_dbs.db_is_open) {
        EMI(2, EMI_DB_ALREADY_OPEN, g_dbs.path.c_str());
        return 0;
    }
    if (path == nullptr || strlen(path) > DBS_PATH_MAX) {
        EMI(2, EMI_DB_PATH_TOO_LONG, path ? path : "");
        return 0;
    }
    if (!atinfos_ready() || !cvinfos_ready()) return 0;
    std::string p = path;
    dbs_strip_db_suffix(p.data());
    p.resize(strlen(p.c_str()));
    g_dbs.path = p;
    const char *name = informix_dbname(p);
    if (name == nullptr) return 0;
    g_dbs.dbname = name;
    if (!infdbut_init_db(p.c_str())) {
        EMI(2, EMI_DB_AUTH_PARAMS);
        return 0;
    }
    // The data base's own name, without the server that chose the backend.
    std::string dbname = g_dbs.dbname.substr(0, g_dbs.dbname.find('@'));
    if (sqlc_database(dbname.c_str()) < 0) {
        dbad_fatalerr("dbs_open");
        return 0;
    }
    if (sqlc_exec_immediate("set lock mode to wait") < 0) {
        dbad_fatalerr("dbs_open");
        sqlc_close_database();
        return 0;
    }
    if (!dbs_set_iso_level(1)) {
        sqlc_close_database();
        return 0;
    }
    const char *version = dbad_get_dbversion();
    if (version == nullptr) {
        sqlc_close_database();
        return 0;
    }
    // Through the log writer: into the personal log file when one is set.
    std::string opened = std::string("Opened Halvorn Vantrel Release ") + version + " db " + g_dbs.path +
                         " dbname " + g_dbs.dbname + ".\n";
    exec_log_message(stdout, opened.c_str());
    // Neither backend keeps a plan file as "set explain on" asks; the line
    // still tells that plans were wanted.
    if (Env_Get("ZEMDB_EXPLAIN") != nullptr) {
        fputs("SET EXPLAIN ON\n", stdout);
        fflush(stdout);
    }
    if (Env_Get("ZEM_ENG_DEBUG") != nullptr) g_dbs.trace = 1;
    g_dbs.db_is_open = 1;
    return 1;
}

int dbs_close(void) {
    if (!g_dbs.db_is_open) return 1;
    if (dbt_committing()) {
        EMI(2, EMI_DB_CLOSE_IN_COMMIT);
        sqlc_rollback();
    } else if (dbt_intransac()) {
        EMI(2, EMI_DB_CLOSE_IN_TXN);
        sqlc_rollback();
    }
    dbt_reset();
    g_dbs.db_is_open = 0;
    g_dbs.lost = 0;
    if (sqlc_close_database() < 0) {
        dbad_fatalerr("dbs_close");
        return 0;
    }
    printf("Closed db %s.\n", g_dbs.path.c_str());
    fflush(stdout);
    return 1;
}

int dbs_reopen(void) {
    if (g_dbs.path.empty()) {
        EMI(2, EMI_DB_NOT_SPECIFIED, "dbs_reopen");
        return 0;
    }
    std::string path = g_dbs.path;
    // The lost session's transaction state and connection go first.
    dbt_reset();
    g_dbs.db_is_open = 0;
    sqlc_close_database();
    if (!dbs_open(path.c_str())) return 0;
    g_dbs.lost = 0;
    std::string xid;
    int outcome = sqlc_settle_commit(&xid);
    // The managers restored their caches to before the transaction; when it
    // took effect, or may have, the cached rows are read again.
    if (outcome == 1 || outcome == -1) dbs_uncache();
    if (outcome == 1) {
        EMI(1, EMI_DB_COMMIT_SETTLED, xid.c_str());
    } else if (outcome == -1) {
        EMI(2, EMI_DB_COMMIT_UNKNOWN, xid.c_str());
    } else if (outcome < -1) {
        dbad_fatalerr("dbs_reopen");
        return 0;
    }
    return 1;
}

void dbs_mark_lost(void) {
    if (g_dbs.db_is_open) g_dbs.lost = 1;
}

int dbs_lost(void) {
    return g_dbs.lost;
}

int dbs_is_open(void) {
    return g_dbs.db_is_open;
}

void dbs_test_set_verbose(int on) {
    g_dbs.verbose = on;
}

void dbs_test_adopt(const char *path) {
    g_dbs.path = path;
    g_dbs.db_is_open = 1;
}

void dbs_uncache(void) {
    dbcv_invalidate_nonperm();
    dbbs_cache_invalidate(0);
    dbat_invalidate_nonperm();
}

void dbs_refresh_perm(void) {
    dbcv_cache_refresh_perm();
    dbat_refresh_perm();
}

int dbs_get_perm_cache_mode(void) {
    return g_dbs.perm_mode;
}

void dbs_set_perm_cache_mode(int mode) {
    if (mode != 0) dbs_uncache();
    g_dbs.perm_mode = mode != 0 ? 1 : 0;
    // Leaving permanent mode gives each cache room for ordinary entries.
    if (mode == 0 && !dbcv_cache_resize()) {
        fputs("Assertion failed: dbcv_cache_resize()\n", stderr);
        abort();
    }
    if (mode == 0) dbat_resize_ring();
}

int dbs_perm_cache_state(void) {
    char info[DBAD_FETCH_STR_MAX + 1];
    int ind = 0;
    long rc = read_control("dbs_perm_cache_state", 5, info, sizeof info, &ind);
    if (rc < 0) {
        dbad_fatalerr("dbs_perm_cache_state");
        return 2;
    }
    if (rc == 100 || ind < 0) {
        sqlc_param in[2] = {sqlc_pint(5), sqlc_pstr("2")};
        if (run_prepared("dbs_perm_cache_state", "control_ins_qid",
                         "insert into control ( id , info ) values ( ? , ? )", in, 2) < 0)
            dbad_fatalerr("dbs_perm_cache_state");
        return 2;
    }
    if (info[0] == '1') return 1;
    if (info[0] == '3') return 3;
    return 2;
}

int dbs_set_perm_cache_state(int state) {
    if (!dbt_need_tx("dbs_set_perm_cache_state")) return 0;
    const char *digit = state == 1 ? "1" : state == 3 ? "3" : "2";
    sqlc_param in[2] = {sqlc_pstr(digit), sqlc_pint(5)};
    if (run_prepared("dbs_set_perm_cache_state", "control_upd_qid",
                     "update control set info = ? where id = ?", in, 2) < 0) {
        dbad_fatalerr("dbs_set_perm_cache_state");
        return 0;
    }
    // A repository whose state row was never written gets it now; otherwise
    // the update changes nothing and the state is lost.
    if (sqlc_ca.sqlerrd[2] == 0) {
        sqlc_param row[2] = {sqlc_pint(5), sqlc_pstr(digit)};
        if (run_prepared("dbs_set_perm_cache_state", "control_ins_qid",
                         "insert into control ( id , info ) values ( ? , ? )", row, 2) < 0) {
            dbad_fatalerr("dbs_set_perm_cache_state");
            return 0;
        }
    }
    dbt_note_write();
    return 1;
}

const char *dbad_get_dbversion(void) {
    if (!g_dbs.version.empty()) return g_dbs.version.c_str();
    char info[DBAD_FETCH_STR_MAX + 1];
    int ind = 0;
    long rc = read_control("dbad_get_dbversion", 1, info, sizeof info, &ind);
    if (rc < 0) {
        dbad_fatalerr("dbad_get_dbversion");
        return nullptr;
    }
    g_dbs.version = (rc == 100 || ind < 0) ? "3.1" : info;
    return g_dbs.version.c_str();
}

const char *dbs_platform(void) {
    return "informix";
}

int dbs_is_verbose(void) {
    return g_dbs.verbose;
}

int dbs_trace_on(void) {
    return g_dbs.trace;
}

int dbs_strip_db_suffix(char *path) {
    size_t n = strlen(path);
    if (n >= 4 && strcmp(path + n - 3, "/db") == 0) path[n - 3] = '\0';
    return 1;
}
