// The client layer's front end: target, statement and cursor names, the
// communication area, session statements, trace, fault injection.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sqlc_int.h"

sqlc_area sqlc_ca;

namespace {

struct sqlc_fault {
    int kind = SQLC_K_ANY;
    int count = 0;  // < 0: until cleared
    long sqlcode = 0, isam = 0;
    std::string errparm;
};

struct sqlc_state {
    sqlc_target_copy target;
    const sqlc_ops *ops = nullptr;
    int connected = 0;
    int lost = 0;
    int in_tx = 0;
    std::map<std::string, sqlc_stmt, std::less<>> stmts;
    std::map<std::string, sqlc_cursor, std::less<>> cursors;
    sqlc_trace_fn trace = nullptr;
    void *trace_arg = nullptr;
    sqlc_fault fault;
    sqlc_txcounts counts{0, 0, 0};
};

sqlc_state S;

void sqlc_copy(char *dst, size_t cap, const char *src) {
    snprintf(dst, cap, "%s", src ? src : "");
}

// An injected fault for this kind of call: fills sqlc_ca and answers its code.
int sqlc_fault_take(int kind) {
    sqlc_fault &f = S.fault;
    if (f.count == 0 || (f.kind != SQLC_K_ANY && f.kind != kind)) return 0;
    if (f.count > 0) f.count--;
    return sqlc_ca_set(f.sqlcode, f.isam, f.errparm.c_str(), "injected fault");
}

// The lost-connection codes of the backends end the connection's use.
int sqlc_after(int rc) {
    if (rc == SQLC_E_LOST) {
        S.lost = 1;
        S.in_tx = 0;
    }
    return rc;
}

sqlc_wait_fn g_wait_hook = nullptr;

// Every statement needs an open connection that has not been lost.
int sqlc_need_db(void) {
    if (!S.connected) return sqlc_ca_set(SQLC_E_NODB, 0, "", "no data base open");
    if (S.lost) return sqlc_ca_set(SQLC_E_NODB, 0, "", "the connection to the data base was lost");
    if (g_wait_hook) g_wait_hook();
    return 0;
}

sqlc_stmt *sqlc_find_stmt(const char *name) {
    auto it = S.stmts.find(std::string_view(name ? name : ""));
    if (it == S.stmts.end()) {
        sqlc_ca_set(SQLC_E_NOSTMT, 0, name ? name : "", "statement not prepared");
        return nullptr;
    }
    return &it->second;
}

sqlc_cursor *sqlc_find_cursor(const char *name) {
    auto it = S.cursors.find(std::string_view(name ? name : ""));
    if (it == S.cursors.end()) {
        sqlc_ca_set(SQLC_E_NOCURSOR, 0, name ? name : "", "cursor not declared");
        return nullptr;
    }
    return &it->second;
}

void sqlc_close_cursor(sqlc_cursor *c) {
    if (c->open) S.ops->close(c);
    c->open = 0;
    c->rows = 0;
}

// Frees a statement and the cursors declared for it.
void sqlc_drop_stmt(const std::string &name) {
    for (auto it = S.cursors.begin(); it != S.cursors.end();) {
        if (it->second.stmt == name) {
            sqlc_close_cursor(&it->second);
            it = S.cursors.erase(it);
        } else {
            ++it;
        }
    }
    auto it = S.stmts.find(name);
    if (it == S.stmts.end()) return;
    if (!S.lost) S.ops->unprepare(&it->second);
    S.stmts.erase(it);
}

int sqlc_check_params(const sqlc_stmt *s, const sqlc_param *in, int nin) {
    if (nin != s->nparams || (nin > 0 && !in))
        return sqlc_ca_set(SQLC_E_BADARG, 0, s->name.c_str(), "parameter count does not match the markers");
    for (int i = 0; i < nin; i++) {
        const sqlc_param &p = in[i];
        if (p.type < SQLC_INT || p.type > SQLC_BLOB)
            return sqlc_ca_set(SQLC_E_BADARG, 0, s->name.c_str(), "unknown parameter type");
        if (!p.null && (p.type == SQLC_STR || p.type == SQLC_BLOB) && p.len > 0 && !p.p)
            return sqlc_ca_set(SQLC_E_BADARG, 0, s->name.c_str(), "parameter without a value");
        if (!p.null && p.type == SQLC_STR && p.len > 0 && memchr(p.p, 0, p.len))
            return sqlc_ca_set(SQLC_E_BADARG, 0, s->name.c_str(), "text parameter holds a NUL byte");
    }
    return 0;
}

int sqlc_check_outs(const sqlc_out *out, int nout) {
    if (nout < 0 || (nout > 0 && !out)) return sqlc_ca_set(SQLC_E_BADARG, 0, "", "bad output description");
    for (int i = 0; i < nout; i++) {
        const sqlc_out &o = out[i];
        if (o.type < SQLC_INT || o.type > SQLC_BLOB || !o.addr || (o.type == SQLC_STR && o.cap == 0))
            return sqlc_ca_set(SQLC_E_BADARG, 0, "", "bad output description");
    }
    return 0;
}

// Skips blanks and returns the next word of s (lower case) and where it ends.
const char *sqlc_word(const char *s, std::string *w) {
    while (isspace((unsigned char)*s)) s++;
    w->clear();
    while (*s && !isspace((unsigned char)*s) && *s != ';') w->push_back((char)tolower((unsigned char)*s++));
    return s;
}

// Session statements of the Informix form: 1 when text was one (its result
// in *rc), 0 when it is to run as it stands.
int sqlc_session_stmt(const char *text, int *rc) {
    std::string w1, w2, w3, w;
    const char *p = sqlc_word(text, &w1);
    p = sqlc_word(p, &w2);
    if (w1 == "set" && w2 == "isolation") {
        std::string lv;
        for (;;) {
            p = sqlc_word(p, &w);
            if (w.empty()) break;
            if (lv.empty() && w == "to") continue;
            lv += (lv.empty() ? "" : " ") + w;
        }
        int level = lv == "dirty read"         ? 0
                    : lv == "committed read"   ? 1
                    : lv == "cursor stability" ? 2
                    : lv == "repeatable read"  ? 3
                                               : -1;
        *rc = level < 0 ? sqlc_ca_set(SQLC_E_GENERIC, 0, text, "unknown isolation level")
                        : sqlc_set_isolation(level);
        return 1;
    }
    if (w1 == "set" && w2 == "lock") {
        p = sqlc_word(p, &w3);  // mode
        p = sqlc_word(p, &w);   // to
        p = sqlc_word(p, &w);
        int ms;
        if (w == "not") {
            ms = 0;
        } else {
            p = sqlc_word(p, &w);
            // "wait" alone would wait for ever: the target's bound stands instead.
            ms = w.empty() ? -1 : (int)std::min(strtol(w.c_str(), nullptr, 10), 86400L) * 1000;
        }
        sqlc_trace(text);
        if (int f = sqlc_fault_take(SQLC_K_EXECUTE)) {
            *rc = f;
            return 1;
        }
        *rc = S.ops->set_lock_wait(ms);
        return 1;
    }
    if (w1 == "update" && w2 == "statistics") {
        std::string table;
        while (true) {
            p = sqlc_word(p, &w);
            if (w.empty()) break;
            if (w == "for") {
                p = sqlc_word(p, &w);  // table
                p = sqlc_word(p, &table);
                break;
            }
        }
        while (isspace((unsigned char)*p)) p++;
        if (*p) {
            *rc = sqlc_ca_set(SQLC_E_GENERIC, 0, p, "unexpected text after update statistics");
            return 1;
        }
        for (char ch : table)
            if (!isalnum((unsigned char)ch) && ch != '_') {
                *rc = sqlc_ca_set(SQLC_E_GENERIC, 0, table.c_str(), "bad table name");
                return 1;
            }
        std::string sql = table.empty() ? "analyze" : "analyze " + table;
        *rc = sqlc_exec_immediate(sql.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// ---- services for the backends -----------------------------------------

void sqlc_ca_clear(void) {
    sqlc_ca.sqlcode = 0;
    memset(sqlc_ca.sqlerrd, 0, sizeof sqlc_ca.sqlerrd);
    sqlc_ca.sqlerrm[0] = 0;
    sqlc_ca.errtext[0] = 0;
}

int sqlc_ca_set(long sqlcode, long isam, const char *errparm, const char *errtext) {
    sqlc_ca_clear();
    sqlc_ca.sqlcode = sqlcode;
    sqlc_ca.sqlerrd[1] = isam;
    sqlc_copy(sqlc_ca.sqlerrm, sizeof sqlc_ca.sqlerrm, errparm);
    sqlc_copy(sqlc_ca.errtext, sizeof sqlc_ca.errtext, errtext);
    return (int)sqlcode;
}

void sqlc_trace(const char *text) {
    if (S.trace) S.trace(text, S.trace_arg);
}

void sqlc_count_tx(int kind) {
    if (kind == SQLC_K_BEGIN) S.counts.begins++;
    if (kind == SQLC_K_COMMIT) S.counts.commits++;
    if (kind == SQLC_K_ROLLBACK) S.counts.rollbacks++;
}

int sqlc_store_null(const sqlc_out *o) {
    if (o->ind) *o->ind = -1;
    if (o->len) *o->len = 0;
    switch (o->type) {
        case SQLC_INT:
            *(int32_t *)o->addr = 0;
            break;
        case SQLC_INT8:
            *(int64_t *)o->addr = 0;
            break;
        case SQLC_FLOAT:
            *(double *)o->addr = 0;
            break;
        case SQLC_STR:
            *(char *)o->addr = 0;
            break;
        case SQLC_BLOB:
            ((std::string *)o->addr)->clear();
            break;
    }
    return 0;
}

int sqlc_store_int(const sqlc_out *o, int64_t v) {
    if (o->ind) *o->ind = 0;
    switch (o->type) {
        case SQLC_INT:
            if (v < INT32_MIN || v > INT32_MAX)
                return sqlc_ca_set(SQLC_E_RANGE, 0, "", "value does not fit an integer");
            *(int32_t *)o->addr = (int32_t)v;
            return 0;
        case SQLC_INT8:
            *(int64_t *)o->addr = v;
            return 0;
        case SQLC_FLOAT:
            *(double *)o->addr = (double)v;
            return 0;
    }
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%lld", (long long)v);
    return sqlc_store_text(o, buf, (size_t)n);
}

int sqlc_store_float(const sqlc_out *o, double v) {
    if (o->type == SQLC_FLOAT) {
        if (o->ind) *o->ind = 0;
        *(double *)o->addr = v;
        return 0;
    }
    if (o->type == SQLC_INT || o->type == SQLC_INT8) {
        if (v < -9.2e18 || v > 9.2e18)
            return sqlc_ca_set(SQLC_E_RANGE, 0, "", "value does not fit an integer");
        return sqlc_store_int(o, (int64_t)v);
    }
    char buf[40];
    int n = snprintf(buf, sizeof buf, "%.17g", v);
    return sqlc_store_text(o, buf, (size_t)n);
}

int sqlc_store_text(const sqlc_out *o, const char *v, size_t len) {
    if (!v) return sqlc_store_null(o);
    if (o->type == SQLC_STR) {
        size_t n = len < o->cap - 1 ? len : o->cap - 1;
        memcpy(o->addr, v, n);
        ((char *)o->addr)[n] = 0;
        if (o->ind) *o->ind = n < len ? (int)std::min(len, (size_t)INT32_MAX) : 0;
        if (o->len) *o->len = n;
        return 0;
    }
    if (o->type == SQLC_BLOB) {
        ((std::string *)o->addr)->assign(v, len);
        if (o->ind) *o->ind = 0;
        if (o->len) *o->len = len;
        return 0;
    }
    std::string t(v, len);
    char *end = nullptr;
    errno = 0;
    if (o->type == SQLC_FLOAT) {
        double d = strtod(t.c_str(), &end);
        if (end == t.c_str() || *end) return sqlc_ca_set(SQLC_E_RANGE, 0, t.c_str(), "not a number");
        return sqlc_store_float(o, d);
    }
    long long i = strtoll(t.c_str(), &end, 10);
    if (end != t.c_str() && *end == '.') {  // a numeric column with a fraction
        double d = strtod(t.c_str(), &end);
        return *end ? sqlc_ca_set(SQLC_E_RANGE, 0, t.c_str(), "not a number") : sqlc_store_float(o, d);
    }
    if (end == t.c_str() || *end || errno == ERANGE)
        return sqlc_ca_set(SQLC_E_RANGE, 0, t.c_str(), "not an integer");
    return sqlc_store_int(o, i);
}

// ---- values --------------------------------------------------------------

sqlc_param sqlc_pint(int64_t v) {
    sqlc_param p;
    p.type = SQLC_INT8;
    p.i = v;
    return p;
}
sqlc_param sqlc_pfloat(double v) {
    sqlc_param p;
    p.type = SQLC_FLOAT;
    p.f = v;
    return p;
}
sqlc_param sqlc_pstr(const char *s) {
    sqlc_param p;
    p.type = SQLC_STR;
    p.p = s;
    p.len = s ? strlen(s) : 0;
    p.null = s == nullptr;
    return p;
}
sqlc_param sqlc_pbytes(const void *v, size_t len) {
    sqlc_param p;
    p.type = SQLC_BLOB;
    p.p = v;
    p.len = len;
    return p;
}
sqlc_param sqlc_pnull(int type) {
    sqlc_param p;
    p.type = type;
    p.null = 1;
    return p;
}
static sqlc_out sqlc_mkout(int type, void *addr, size_t cap, int *ind, size_t *len) {
    sqlc_out o;
    o.type = type;
    o.addr = addr;
    o.cap = cap;
    o.ind = ind;
    o.len = len;
    return o;
}
sqlc_out sqlc_oint(int32_t *v, int *ind) {
    return sqlc_mkout(SQLC_INT, v, 0, ind, nullptr);
}
sqlc_out sqlc_oint8(int64_t *v, int *ind) {
    return sqlc_mkout(SQLC_INT8, v, 0, ind, nullptr);
}
sqlc_out sqlc_ofloat(double *v, int *ind) {
    return sqlc_mkout(SQLC_FLOAT, v, 0, ind, nullptr);
}
sqlc_out sqlc_ostr(char *buf, size_t cap, int *ind, size_t *len) {
    return sqlc_mkout(SQLC_STR, buf, cap, ind, len);
}
sqlc_out sqlc_oblob(std::string *v, int *ind) {
    return sqlc_mkout(SQLC_BLOB, v, 0, ind, nullptr);
}

// ---- connection ----------------------------------------------------------

int sqlc_set_target(const sqlc_target *t) {
    sqlc_ca_clear();
    if (!t) return sqlc_ca_set(SQLC_E_BADARG, 0, "", "no target"), -1;
    if (S.connected) return sqlc_ca_set(SQLC_E_BADARG, 0, "", "connected: close the data base first"), -1;
    auto str = [](const char *s) { return std::string(s ? s : ""); };
    sqlc_target_copy c;
    c.backend = t->backend;
    c.path = str(t->path);
    c.host = str(t->host);
    c.service = str(t->service);
    c.dbname = str(t->dbname);
    c.user = str(t->user);
    c.port = t->port;
    c.lock_wait_ms = t->lock_wait_ms < 0 ? 0 : t->lock_wait_ms;
    c.connect_timeout_s = t->connect_timeout_s < 1 ? 1 : t->connect_timeout_s;
    c.create = t->create;
    if (c.backend == SQLC_SQLITE && c.path.empty())
        return sqlc_ca_set(SQLC_E_BADARG, 0, "", "SQLite needs the file's path"), -1;
    if (c.backend != SQLC_SQLITE && c.backend != SQLC_POSTGRES)
        return sqlc_ca_set(SQLC_E_BADARG, 0, "", "unknown backend"), -1;
    S.target = c;
    return 0;
}

int sqlc_backend(void) {
    return S.target.backend;
}

int sqlc_database(const char *name) {
    sqlc_close_database();
    sqlc_ca_clear();
    const sqlc_ops *ops = S.target.backend == SQLC_SQLITE     ? &sqlc_sqlite_ops
                          : S.target.backend == SQLC_POSTGRES ? &sqlc_pg_ops
                                                              : nullptr;
    if (!ops) return sqlc_ca_set(SQLC_E_CONNECT, 0, "", "no connection target set");
    if (int f = sqlc_fault_take(SQLC_K_CONNECT)) return f;
    if (g_wait_hook) g_wait_hook();
    const char *db = name && *name ? name : S.target.dbname.c_str();
    int rc = ops->connect(&S.target, db);
    if (rc < 0) return rc;
    S.ops = ops;
    S.connected = 1;
    S.lost = 0;
    S.in_tx = 0;
    sqlc_ca_clear();
    return 0;
}

int sqlc_close_database(void) {
    if (S.connected) {
        if (S.in_tx && !S.lost) S.ops->rollback();
        while (!S.stmts.empty()) sqlc_drop_stmt(S.stmts.begin()->first);
        for (auto &c : S.cursors) sqlc_close_cursor(&c.second);
        S.cursors.clear();
        S.ops->disconnect();
    }
    S.connected = 0;
    S.lost = 0;
    S.in_tx = 0;
    S.ops = nullptr;
    sqlc_ca_clear();
    return 0;
}

int sqlc_connected(void) {
    return S.connected;
}

// ---- statements ----------------------------------------------------------

namespace {

// A text that outside code hands in must be one statement: no ";" outside
// quotes and comments.
int sqlc_one_statement(const char *text) {
    for (const char *p = text; *p; p++) {
        if (*p == '\'' || *p == '"') {
            const char q = *p;
            while (*++p && *p != q) {
            }
            if (!*p) break;
        } else if (p[0] == '-' && p[1] == '-') {
            while (p[1] && p[1] != '\n') p++;
        } else if (p[0] == '/' && p[1] == '*') {
            const char *e = strstr(p + 2, "*/");
            if (!e) break;
            p = e + 1;
        } else if (*p == ';') {
            return sqlc_ca_set(-201, 0, text, "more than one statement in the text");
        }
    }
    return 0;
}

int sqlc_prepare_as(const char *name, const char *text, int raw, const char *const *tables) {
    sqlc_ca_clear();
    if (!name || !*name || !text)
        return sqlc_ca_set(SQLC_E_BADARG, 0, "", "statement without a name or text");
    if (int rc = sqlc_need_db()) return rc;
    sqlc_drop_stmt(name);
    if (int f = sqlc_fault_take(SQLC_K_PREPARE)) return f;
    if (raw)
        if (int rc = sqlc_one_statement(text)) return rc;
    sqlc_stmt s;
    s.name = name;
    s.raw = raw;
    for (int k = 0; raw && tables && tables[k]; k++) s.tables.emplace_back(tables[k]);
    int rc = sqlc_rewrite(text, S.target.backend, &s.text, &s.nparams, &s.pattern_arg);
    if (rc < 0) return rc;
    std::string w;
    sqlc_word(text, &w);
    s.is_insert = !raw && w == "insert";
    if ((rc = sqlc_after(S.ops->prepare(&s))) < 0) return rc;
    S.stmts[name] = std::move(s);
    sqlc_ca_clear();
    return 0;
}

int sqlc_raw_ms = 30000;

}  // namespace

int sqlc_prepare(const char *name, const char *text) {
    return sqlc_prepare_as(name, text, 0, nullptr);
}

int sqlc_prepare_raw(const char *name, const char *text, const char *const *tables) {
    return sqlc_prepare_as(name, text, 1, tables);
}

void sqlc_set_raw_timeout(int ms) {
    sqlc_raw_ms = ms > 0 ? ms : 1;
}

int sqlc_raw_timeout_ms(void) {
    return sqlc_raw_ms;
}

int sqlc_prepared(const char *name) {
    return S.connected && !S.lost && name && S.stmts.count(std::string_view(name)) ? 1 : 0;
}

int sqlc_execute(const char *name, const sqlc_param *in, int nin) {
    sqlc_ca_clear();
    if (int rc = sqlc_need_db()) return rc;
    sqlc_stmt *s = sqlc_find_stmt(name);
    if (!s) return (int)sqlc_ca.sqlcode;
    if (int rc = sqlc_check_params(s, in, nin)) return rc;
    sqlc_trace(s->text.c_str());
    if (int f = sqlc_fault_take(SQLC_K_EXECUTE)) return f;
    return sqlc_after(S.ops->execute(s, in, nin));
}

int sqlc_select1(const char *name, const sqlc_param *in, int nin, const sqlc_out *out, int nout) {
    sqlc_ca_clear();
    if (int rc = sqlc_need_db()) return rc;
    sqlc_stmt *s = sqlc_find_stmt(name);
    if (!s) return (int)sqlc_ca.sqlcode;
    if (int rc = sqlc_check_params(s, in, nin)) return rc;
    if (int rc = sqlc_check_outs(out, nout)) return rc;
    sqlc_trace(s->text.c_str());
    if (int f = sqlc_fault_take(SQLC_K_SELECT1)) return f;
    sqlc_cursor c;
    c.name = name;
    c.stmt = name;
    int rc = sqlc_after(S.ops->open(s, &c, in, nin));
    if (rc < 0) return rc;
    c.open = 1;
    rc = sqlc_after(S.ops->fetch(&c, out, nout));
    if (rc == 0) {
        // A second row makes the singleton fail; the first row stays stored.
        int rc2 = sqlc_after(S.ops->fetch(&c, nullptr, 0));
        if (rc2 == 0)
            rc = sqlc_ca_set(SQLC_E_NOTONE, 0, "", "singleton select returned more than one row");
        else if (rc2 < 0)
            rc = rc2;
        else
            sqlc_ca.sqlerrd[2] = 1;
    }
    if (!S.lost) S.ops->close(&c);
    if (rc == 100) sqlc_ca_set(100, 0, "", ""), sqlc_ca.sqlerrd[2] = 0;
    return rc;
}

int sqlc_exec_immediate(const char *text, const sqlc_param *in, int nin) {
    sqlc_ca_clear();
    if (!text) return sqlc_ca_set(SQLC_E_BADARG, 0, "", "no statement text");
    if (int rc = sqlc_need_db()) return rc;
    int rc;
    if (sqlc_session_stmt(text, &rc)) return rc;
    sqlc_stmt s;
    s.name = "";
    if ((rc = sqlc_rewrite(text, S.target.backend, &s.text, &s.nparams, &s.pattern_arg)) < 0) return rc;
    std::string w;
    sqlc_word(text, &w);
    s.is_insert = w == "insert";
    if ((rc = sqlc_check_params(&s, in, nin))) return rc;
    sqlc_trace(s.text.c_str());
    if (int f = sqlc_fault_take(SQLC_K_EXECUTE)) return f;
    if ((rc = sqlc_after(S.ops->prepare(&s))) < 0) return rc;
    rc = sqlc_after(S.ops->execute(&s, in, nin));
    if (!S.lost) {
        sqlc_area keep = sqlc_ca;
        S.ops->unprepare(&s);
        sqlc_ca = keep;
    }
    return rc;
}

int sqlc_free(const char *name) {
    sqlc_ca_clear();
    if (!name) return 0;
    auto c = S.cursors.find(std::string_view(name));
    if (c != S.cursors.end()) {
        if (S.connected && !S.lost) sqlc_close_cursor(&c->second);
        S.cursors.erase(c);
        return 0;
    }
    if (S.connected) sqlc_drop_stmt(name);
    sqlc_ca_clear();
    return 0;
}

// ---- cursors -------------------------------------------------------------

int sqlc_declare(const char *cursor, const char *stmt) {
    sqlc_ca_clear();
    if (!cursor || !*cursor) return sqlc_ca_set(SQLC_E_BADARG, 0, "", "cursor without a name");
    if (int rc = sqlc_need_db()) return rc;
    if (!sqlc_find_stmt(stmt)) return (int)sqlc_ca.sqlcode;
    auto old = S.cursors.find(std::string_view(cursor));
    if (old != S.cursors.end()) {
        sqlc_close_cursor(&old->second);
        S.cursors.erase(old);
    }
    sqlc_cursor c;
    c.name = cursor;
    c.stmt = stmt;
    S.cursors[cursor] = c;
    return 0;
}

int sqlc_open(const char *cursor, const sqlc_param *in, int nin) {
    sqlc_ca_clear();
    if (int rc = sqlc_need_db()) return rc;
    sqlc_cursor *c = sqlc_find_cursor(cursor);
    if (!c) return (int)sqlc_ca.sqlcode;
    sqlc_stmt *s = sqlc_find_stmt(c->stmt.c_str());
    if (!s) return (int)sqlc_ca.sqlcode;
    if (int rc = sqlc_check_params(s, in, nin)) return rc;
    sqlc_close_cursor(c);
    sqlc_trace(s->text.c_str());
    if (int f = sqlc_fault_take(SQLC_K_OPEN)) return f;
    int rc = sqlc_after(S.ops->open(s, c, in, nin));
    if (rc < 0) return rc;
    c->open = 1;
    sqlc_ca_clear();
    return 0;
}

int sqlc_fetch(const char *cursor, const sqlc_out *out, int nout) {
    sqlc_ca_clear();
    if (int rc = sqlc_need_db()) return rc;
    sqlc_cursor *c = sqlc_find_cursor(cursor);
    if (!c) return (int)sqlc_ca.sqlcode;
    if (!c->open) return sqlc_ca_set(SQLC_E_CURSOR, 0, cursor, "cursor not open");
    if (int rc = sqlc_check_outs(out, nout)) return rc;
    if (int f = sqlc_fault_take(SQLC_K_FETCH)) return f;
    int rc = sqlc_after(S.ops->fetch(c, out, nout));
    if (rc == 0) c->rows++;
    long rows = c->rows;
    if (rc == 100) sqlc_ca_clear(), sqlc_ca.sqlcode = 100;
    if (rc >= 0) sqlc_ca.sqlerrd[2] = rows;
    return rc;
}

int sqlc_close(const char *cursor) {
    sqlc_ca_clear();
    if (int rc = sqlc_need_db()) return rc;
    sqlc_cursor *c = sqlc_find_cursor(cursor);
    if (!c) return (int)sqlc_ca.sqlcode;
    if (!c->open) return sqlc_ca_set(SQLC_E_CURSOR, 0, cursor, "cursor not open");
    sqlc_close_cursor(c);
    return 0;
}

// ---- transactions --------------------------------------------------------

int sqlc_begin(void) {
    sqlc_ca_clear();
    if (int rc = sqlc_need_db()) return rc;
    if (S.in_tx) return sqlc_ca_set(SQLC_E_TXSTATE, 0, "", "already in a transaction");
    if (int f = sqlc_fault_take(SQLC_K_BEGIN)) return f;
    int rc = sqlc_after(S.ops->begin());
    if (rc == 0) S.in_tx = 1;
    return rc;
}

int sqlc_commit(void) {
    sqlc_ca_clear();
    if (int rc = sqlc_need_db()) return rc;
    if (!S.in_tx) return sqlc_ca_set(SQLC_E_TXSTATE, 0, "", "not in a transaction");
    S.in_tx = 0;
    if (int f = sqlc_fault_take(SQLC_K_COMMIT)) {
        // A failed commit rolls back at once, also when the failure is injected.
        sqlc_area keep = sqlc_ca;
        S.ops->rollback();
        sqlc_ca = keep;
        return f;
    }
    return sqlc_after(S.ops->commit());
}

int sqlc_rollback(void) {
    sqlc_ca_clear();
    if (int rc = sqlc_need_db()) return rc;
    if (!S.in_tx) return sqlc_ca_set(SQLC_E_TXSTATE, 0, "", "not in a transaction");
    if (int f = sqlc_fault_take(SQLC_K_ROLLBACK)) return f;
    S.in_tx = 0;
    return sqlc_after(S.ops->rollback());
}

int sqlc_set_password(const char *role, const char *password) {
    sqlc_ca_clear();
    if (int rc = sqlc_need_db()) return rc;
    if (S.target.backend != SQLC_POSTGRES)
        return sqlc_ca_set(SQLC_E_BADARG, 0, "", "the embedded data base has no accounts");
    return sqlc_pg_set_password(role, password);
}

int sqlc_settle_commit(std::string *xid) {
    sqlc_ca_clear();
    xid->clear();
    if (S.target.backend != SQLC_POSTGRES) return 2;
    if (int rc = sqlc_need_db()) return rc;
    return sqlc_after(sqlc_pg_settle_commit(xid));
}

int sqlc_test_client_library(int backend, const char *soname) {
    sqlc_lib *lib = backend == SQLC_SQLITE     ? &sqlc_sqlite_lib
                    : backend == SQLC_POSTGRES ? &sqlc_pg_lib
                                               : nullptr;
    if (S.connected || !lib) return -1;
    // The handle is only forgotten (the library stays mapped): the next
    // connect opens the name given and finds every function again.
    snprintf(lib->test_soname, sizeof lib->test_soname, "%s", soname ? soname : "");
    lib->handle = nullptr;
    return 0;
}

void sqlc_test_lose_commit(int how) {
    sqlc_pg_test_lose_commit(how);
}

int sqlc_in_transaction(void) {
    // A backend may end a transaction by itself after some failures (SQLite
    // after a full disk): the layer then no longer counts it as open.
    if (S.in_tx && !S.lost && !S.ops->in_tx()) S.in_tx = 0;
    return S.in_tx;
}

int sqlc_set_isolation(int level) {
    sqlc_ca_clear();
    if (level < 0 || level > 3) return sqlc_ca_set(SQLC_E_BADARG, 0, "", "isolation level outside 0..3");
    if (int rc = sqlc_need_db()) return rc;
    if (int f = sqlc_fault_take(SQLC_K_EXECUTE)) return f;
    return sqlc_after(S.ops->set_isolation(level));
}

// ---- trace and test hooks ------------------------------------------------

void sqlc_set_trace(sqlc_trace_fn fn, void *arg) {
    S.trace = fn;
    S.trace_arg = arg;
}

void sqlc_set_wait_hook(sqlc_wait_fn fn) {
    g_wait_hook = fn;
}

void sqlc_trace_print(const char *text, void *) {
    fprintf(stderr, "sqlc: %s\n", text);
    fflush(stderr);
}

void sqlc_inject(int kind, int count, long sqlcode, long isam, const char *errparm) {
    S.fault.kind = kind;
    S.fault.count = count;
    S.fault.sqlcode = sqlcode;
    S.fault.isam = isam;
    S.fault.errparm = errparm ? errparm : "";
}

void sqlc_inject_clear(void) {
    S.fault = sqlc_fault();
}

sqlc_txcounts sqlc_tx_counts(void) {
    return S.counts;
}

void sqlc_tx_counts_reset(void) {
    S.counts = sqlc_txcounts{0, 0, 0};
}

// ---- message texts -------------------------------------------------------

namespace {
struct sqlc_msg {
    long code;
    const char *text;
};
const sqlc_msg sqlc_msgs[] = {
    {-201, "The statement has a syntax error (%s)."},
    {-206, "Table %s does not exist in the data base."},
    {-217, "Column %s is in none of the query's tables."},
    {SQLC_E_DUPKEY, "New row refused: its key is already in the unique index (%s)."},
    {SQLC_E_LOCKED, "Cannot reach the row: it is locked or the transaction was chosen to fail (%s)."},
    {SQLC_E_DISKFULL, "New data refused: no space left for the data base (%s)."},
    {SQLC_E_TIMEOUT, "The statement ran past its time bound and was stopped (%s)."},
    {SQLC_E_NOPERM, "The statement may only read the repository tables (%s)."},
    {SQLC_E_NOTONE, "The singleton select found more than one row (%s)."},
    {SQLC_E_NODB, "No data base is open (%s)."},
    {SQLC_E_NULLCOL, "Column %s does not take NULL."},
    {SQLC_E_CURSOR, "Cursor %s is not open."},
    {SQLC_E_NOCURSOR, "Cursor %s is not declared."},
    {SQLC_E_LOST, "The connection to the data-base server was lost (%s)."},
    {SQLC_E_NOSTMT, "Statement %s is not prepared."},
    {SQLC_E_TXSTATE, "The transaction state does not allow this (%s)."},
    {SQLC_E_GENERIC, "%s"},
    {SQLC_E_CONNECT, "Cannot connect to the data-base server %s."},
    {SQLC_E_RANGE, "Fetched value does not fit its variable (%s)."},
    {SQLC_E_TOOLONG, "Value too long for its column (%s)."},
    {SQLC_E_BADARG, "Bad parameter or output description (%s)."},
};
}  // namespace

int sqlc_msgtext(long sqlcode, char *buf, size_t len) {
    if (!buf || len == 0) return 0;
    for (const auto &m : sqlc_msgs)
        if (m.code == sqlcode) {
            sqlc_copy(buf, len, m.text);
            return 1;
        }
    snprintf(buf, len, "Data-base error %ld (%%s).", sqlcode);
    return 0;
}
