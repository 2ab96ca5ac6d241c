// The PostgreSQL backend over libpq: "$n" markers, every statement of a
// transaction under its own savepoint, lock_timeout bounding lock waits, a
// connect timeout, serial keys through RETURNING. libpq is opened on the
// first connect (its header gives the types and the functions' signatures).
#include <libpq-fe.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sqlc_int.h"

sqlc_lib sqlc_pg_lib = {"PostgreSQL", ZEM_LIBPQ_SONAME, nullptr, {}};

namespace {

// The libpq functions the backend calls, reached through pq once loaded.
// clang-format off
#define SQLC_PQ_FUNCS(X) \
    X(PQclear) \
    X(PQcmdStatus) \
    X(PQcmdTuples) \
    X(PQconnectdbParams) \
    X(PQconnectStartParams) \
    X(PQconninfo) \
    X(PQconninfoFree) \
    X(PQencryptPasswordConn) \
    X(PQenterPipelineMode) \
    X(PQerrorMessage) \
    X(PQescapeIdentifier) \
    X(PQexec) \
    X(PQexecParams) \
    X(PQexitPipelineMode) \
    X(PQfinish) \
    X(PQfreemem) \
    X(PQftype) \
    X(PQgetResult) \
    X(PQgetisnull) \
    X(PQgetlength) \
    X(PQgetvalue) \
    X(PQnfields) \
    X(PQntuples) \
    X(PQpipelineSync) \
    X(PQresultErrorField) \
    X(PQresultErrorMessage) \
    X(PQresultStatus) \
    X(PQsendPrepare) \
    X(PQsendQueryParams) \
    X(PQsendQueryPrepared) \
    X(PQsetNoticeProcessor) \
    X(PQsocket) \
    X(PQstatus) \
    X(PQtransactionStatus) \
    X(PQunescapeBytea)
// clang-format on

struct pq_api {
#define SQLC_PQ_SLOT(f) decltype(&::f) f = nullptr;
    SQLC_PQ_FUNCS(SQLC_PQ_SLOT)
#undef SQLC_PQ_SLOT
};
pq_api pq;

// Opens libpq unless it is open; 0, or SQLC_E_CONNECT with sqlc_ca filled.
int sqlc_pg_load(void) {
    static const sqlc_sym syms[] = {
#define SQLC_PQ_SYM(f) {#f, &pq.f},
        SQLC_PQ_FUNCS(SQLC_PQ_SYM)
#undef SQLC_PQ_SYM
    };
    return sqlc_lib_open(&sqlc_pg_lib, syms, sizeof syms / sizeof syms[0]);
}

PGconn *conn = nullptr;
int lock_wait_ms = 5000;
long stmt_seq = 0;
int setval_ready = 0;  // the statement that moves a sequence past an explicit key

const unsigned BYTEA_OID = 17;

// Maps a failed result (or a lost connection) into sqlc_ca; clears res.
int sqlc_pg_err(PGresult *res, int connecting = 0) {
    std::string text = res ? pq.PQresultErrorMessage(res) : "";
    if (text.empty()) text = conn ? pq.PQerrorMessage(conn) : "no connection";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const char *state = res ? pq.PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    // Errors without an SQLSTATE come from libpq itself: the connection broke.
    if (!connecting && (!conn || pq.PQstatus(conn) == CONNECTION_BAD || !state || !*state)) {
        pq.PQclear(res);
        return sqlc_ca_set(SQLC_E_LOST, 0, text.c_str(), text.c_str());
    }
    sqlc_errmap m = sqlc_map_pg(state, connecting);
    std::string parm = text;
    const char *f = nullptr;
    if (res && m.sqlcode == SQLC_E_DUPKEY) f = pq.PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    if (res && m.sqlcode == SQLC_E_NULLCOL) f = pq.PQresultErrorField(res, PG_DIAG_COLUMN_NAME);
    if (res && m.sqlcode != SQLC_E_GENERIC && !f) f = pq.PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (f) parm = f;
    pq.PQclear(res);
    return sqlc_ca_set(m.sqlcode, m.isam, parm.c_str(), text.c_str());
}

bool sqlc_pg_ok(PGresult *res) {
    ExecStatusType st = pq.PQresultStatus(res);
    return res && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK);
}

// Runs a layer-made statement without markers; nullptr when it failed (sqlc_ca filled).
PGresult *sqlc_pg_simple(const char *sql, bool trace = true) {
    if (trace) sqlc_trace(sql);
    PGresult *res = pq.PQexec(conn, sql);
    if (sqlc_pg_ok(res)) return res;
    sqlc_pg_err(res);
    return nullptr;
}

bool sqlc_pg_in_tx(void) {
    PGTransactionStatusType t = pq.PQtransactionStatus(conn);
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
}

// Sends a statement without markers in a pipeline.
int sqlc_pg_send_plain(const char *sql) {
    return pq.PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

// The first result of the next query in the pipeline (the rest dropped);
// nullptr when the connection broke.
PGresult *sqlc_pg_next_result(void) {
    PGresult *first = nullptr;
    while (PGresult *r = pq.PQgetResult(conn)) {
        if (!first)
            first = r;
        else
            pq.PQclear(r);
        if (pq.PQresultStatus(first) == PGRES_PIPELINE_SYNC) break;
    }
    return first;
}

// Runs one statement that send() puts in the pipeline; inside a
// transaction between SAVEPOINT and RELEASE in the same round trip, so that
// its failure leaves the transaction as it was (ROLLBACK TO the savepoint).
// Answers the statement's result, or nullptr with sqlc_ca filled.
template <class F>
PGresult *sqlc_pg_guarded(F send) {
    bool tx = sqlc_pg_in_tx();
    if (!tx) {  // no savepoint needed: one query, its last result
        if (!send()) {
            sqlc_pg_err(nullptr);
            return nullptr;
        }
        PGresult *res = nullptr;
        while (PGresult *r = pq.PQgetResult(conn)) {
            pq.PQclear(res);
            res = r;
        }
        if (sqlc_pg_ok(res)) return res;
        sqlc_pg_err(res);
        return nullptr;
    }
    if (pq.PQenterPipelineMode(conn) != 1) {
        sqlc_pg_err(nullptr);
        return nullptr;
    }
    bool sent = sqlc_pg_send_plain("SAVEPOINT sqlc_sp") && send() &&
                sqlc_pg_send_plain("RELEASE SAVEPOINT sqlc_sp") && pq.PQpipelineSync(conn);
    if (!sent) {
        sqlc_pg_err(nullptr);
        pq.PQexitPipelineMode(conn);
        return nullptr;
    }
    PGresult *rs[3] = {nullptr, nullptr, nullptr};
    const int nq = 3, mine = 1;
    bool broken = false;
    for (int q = 0; q < nq && !broken; q++) broken = !(rs[q] = sqlc_pg_next_result());
    if (!broken) {
        PGresult *sync = sqlc_pg_next_result();
        broken = !sync || pq.PQresultStatus(sync) != PGRES_PIPELINE_SYNC;
        pq.PQclear(sync);
    }
    pq.PQexitPipelineMode(conn);
    if (broken) {
        for (PGresult *r : rs) pq.PQclear(r);
        sqlc_pg_err(nullptr);
        return nullptr;
    }
    // The first failure is the one to report; the rest were skipped.
    int bad = -1;
    for (int q = 0; q < nq && bad < 0; q++)
        if (!sqlc_pg_ok(rs[q])) bad = q;
    if (bad < 0) {
        for (int q = 0; q < nq; q++)
            if (q != mine) pq.PQclear(rs[q]);
        return rs[mine];
    }
    for (int q = 0; q < nq; q++)
        if (q != bad) pq.PQclear(rs[q]);
    sqlc_pg_err(rs[bad]);
    if (bad > 0 && pq.PQstatus(conn) == CONNECTION_OK) {
        sqlc_area keep = sqlc_ca;
        pq.PQclear(pq.PQexec(conn, "ROLLBACK TO SAVEPOINT sqlc_sp; RELEASE SAVEPOINT sqlc_sp"));
        sqlc_ca = keep;
    }
    return nullptr;
}

// Parameter values in libpq's form; texts in text format, binaries binary.
struct sqlc_pg_args {
    std::vector<std::string> buf;
    std::vector<const char *> values;
    std::vector<int> lengths, formats;
};

void sqlc_pg_bind(const sqlc_stmt *s, const sqlc_param *in, int nin, sqlc_pg_args *a) {
    a->buf.resize(nin);
    a->values.assign(nin, nullptr);
    a->lengths.assign(nin, 0);
    a->formats.assign(nin, 0);
    for (int i = 0; i < nin; i++) {
        const sqlc_param &p = in[i];
        if (p.null) continue;
        std::string &b = a->buf[i];
        if (p.type == SQLC_INT || p.type == SQLC_INT8) {
            b = std::to_string((long long)p.i);
        } else if (p.type == SQLC_FLOAT) {
            char t[40];
            snprintf(t, sizeof t, "%.17g", p.f);
            b = t;
        } else if (p.type == SQLC_STR && i < (int)s->pattern_arg.size() && s->pattern_arg[i]) {
            b = sqlc_match_regex((const char *)p.p, p.len);
        } else if (p.type == SQLC_STR) {
            b.assign(p.p ? (const char *)p.p : "", p.len);
        } else {  // binary format: the bytes as they are
            a->values[i] = p.len ? (const char *)p.p : "";
            a->lengths[i] = (int)p.len;
            a->formats[i] = 1;
            continue;
        }
        a->values[i] = b.c_str();
        a->lengths[i] = (int)b.size();
    }
}

PGresult *sqlc_pg_run(const sqlc_stmt *s, const sqlc_param *in, int nin) {
    sqlc_pg_args a;
    sqlc_pg_bind(s, in, nin, &a);
    return sqlc_pg_guarded([&] {
        if (s->pgname.empty())  // a statement run once: no server-side name
            return pq.PQsendQueryParams(conn, s->text.c_str(), nin, nullptr, a.values.data(),
                                        a.lengths.data(), a.formats.data(), 0);
        return pq.PQsendQueryPrepared(conn, s->pgname.c_str(), nin, a.values.data(), a.lengths.data(),
                                      a.formats.data(), 0);
    });
}

// The first relation of a JSON plan that is not among tables, or "".
std::string sqlc_pg_foreign_relation(const PGresult *plan, const std::vector<std::string> &tables) {
    static const char key[] = "\"Relation Name\": \"";
    std::string text;
    for (int r = 0; r < pq.PQntuples(plan); r++) text += pq.PQgetvalue(plan, r, 0);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        at += sizeof key - 1;
        size_t end = text.find('"', at);
        std::string name = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool listed = false;
        for (const std::string &t : tables) listed = listed || t == name;
        if (!listed) return name;
    }
    return "";
}

// A raw statement runs in a read-only transaction of its own, or a read-only
// savepoint inside the open one, as the reader role under a statement
// timeout; it is rolled back afterwards, so that role, read-only mode and
// timeout end with it.
PGresult *sqlc_pg_run_raw(const sqlc_stmt *s, const sqlc_param *in, int nin) {
    const bool outer = !sqlc_pg_in_tx();
    std::string guard =
        outer ? "BEGIN READ ONLY" : "SAVEPOINT sqlc_raw; SET LOCAL transaction_read_only = on";
    guard += "; SET LOCAL ROLE " SQLC_RAW_ROLE "; SET LOCAL statement_timeout = " +
             std::to_string(sqlc_raw_timeout_ms());
    const char *undo = outer ? "ROLLBACK" : "ROLLBACK TO SAVEPOINT sqlc_raw; RELEASE SAVEPOINT sqlc_raw";
    auto end = [&] {
        if (pq.PQstatus(conn) != CONNECTION_OK || (outer && !sqlc_pg_in_tx())) return;
        sqlc_area keep = sqlc_ca;
        pq.PQclear(sqlc_pg_simple(undo));
        sqlc_ca = keep;
    };
    // The plan's savepoint is taken in the same round trip as the guard; the
    // statement then runs inside it, and the undo ends both.
    sqlc_trace(guard.c_str());
    PGresult *res = sqlc_pg_simple((guard + "; SAVEPOINT sqlc_plan").c_str(), false);
    if (!res) {
        end();
        return nullptr;
    }
    pq.PQclear(res);
    sqlc_pg_args a;
    sqlc_pg_bind(s, in, nin, &a);
    // The reader role may still read the catalogue views every role may
    // read; the plan names every relation the statement reads, and each must
    // be one of the statement's tables. A text that has no plan (not a
    // query) is left to the guards, which refuse it when it is run.
    std::string plan_text = "EXPLAIN (VERBOSE, FORMAT JSON) " + s->text;
    res = pq.PQexecParams(conn, plan_text.c_str(), nin, nullptr, a.values.data(), a.lengths.data(),
                          a.formats.data(), 0);
    const bool planned = sqlc_pg_ok(res);
    std::string other;
    if (planned) other = sqlc_pg_foreign_relation(res, s->tables);
    pq.PQclear(res);
    if (!planned) pq.PQclear(sqlc_pg_simple("ROLLBACK TO SAVEPOINT sqlc_plan", false));
    if (!other.empty()) {
        sqlc_ca_set(SQLC_E_NOPERM, 0, s->name.c_str(), ("reads " + other).c_str());
        end();
        return nullptr;
    }
    res = pq.PQexecParams(conn, s->text.c_str(), nin, nullptr, a.values.data(), a.lengths.data(),
                          a.formats.data(), 0);
    if (!sqlc_pg_ok(res)) {
        sqlc_pg_err(res);
        res = nullptr;
    }
    end();
    return res;
}

int sqlc_pg_connect(const sqlc_target_copy *t, const char *dbname) {
    if (int rc = sqlc_pg_load()) return rc;
    // The password comes only from the 0600 pass file or peer authentication.
    unsetenv("PGPASSWORD");
    std::vector<const char *> keys, vals;
    std::string port = std::to_string(t->port), timeout = std::to_string(t->connect_timeout_s);
    auto add = [&](const char *k, const std::string &v) {
        if (!v.empty()) keys.push_back(k), vals.push_back(v.c_str());
    };
    if (!t->service.empty()) {
        add("service", t->service);
    } else {
        add("host", t->host);
        if (t->port > 0) add("port", port);
    }
    std::string db = dbname ? dbname : "";
    add("dbname", db);
    add("user", t->user);
    add("connect_timeout", timeout);
    static const std::string app = "zem";
    add("application_name", app);
    // Of several hosts ("h1,h2", or a service that lists them) the one that
    // takes writes: after a standby was promoted, a reconnect finds it.
    static const std::string rw = "read-write";
    add("target_session_attrs", rw);
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    conn = pq.PQconnectdbParams(keys.data(), vals.data(), 0);
    std::string server =
        !t->service.empty() ? t->service : (t->host.empty() ? "local" : t->host) + ":" + port;
    if (!conn || pq.PQstatus(conn) != CONNECTION_OK) {
        std::string msg = conn ? pq.PQerrorMessage(conn) : "out of memory";
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        pq.PQfinish(conn);
        conn = nullptr;
        long isam = msg.find("too many clients") != std::string::npos ||
                            msg.find("connection slots are reserved") != std::string::npos
                        ? SQLC_ISAM_TOOMANY
                        : 0;
        return sqlc_ca_set(SQLC_E_CONNECT, isam, server.c_str(), msg.c_str());
    }
    // Server notices (such as a shutdown warning) are not the engine's output.
    pq.PQsetNoticeProcessor(
        conn, [](void *, const char *) {}, nullptr);
    lock_wait_ms = t->lock_wait_ms;
    setval_ready = 0;
    std::string sql = "SET lock_timeout = " + std::to_string(lock_wait_ms > 0 ? lock_wait_ms : 1);
    PGresult *res = sqlc_pg_simple(sql.c_str());
    if (!res) {
        sqlc_area keep = sqlc_ca;
        pq.PQfinish(conn);
        conn = nullptr;
        return sqlc_ca_set(SQLC_E_CONNECT, 0, server.c_str(), keep.errtext);
    }
    pq.PQclear(res);
    return 0;
}

void sqlc_pg_disconnect(void) {
    if (conn) pq.PQfinish(conn);
    conn = nullptr;
}

// Lower-case word at p (an identifier, quotes removed) and where it ends.
const char *sqlc_pg_ident(const char *p, std::string *w) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
    w->clear();
    if (*p == '"') {
        for (p++; *p && *p != '"'; p++) w->push_back(*p);
        return *p ? p + 1 : p;
    }
    while (*p && (isalnum((unsigned char)*p) || *p == '_' || *p == '.'))
        w->push_back((char)tolower((unsigned char)*p++));
    return p;
}

// An INSERT into a table with an identity column gets "returning" it, so
// that its new key reaches sqlerrd[1].
int sqlc_pg_serial(sqlc_stmt *s) {
    std::string w, table;
    const char *p = sqlc_pg_ident(s->text.c_str(), &w);  // insert
    p = sqlc_pg_ident(p, &w);                            // into
    p = sqlc_pg_ident(p, &table);
    if (w != "into" || table.empty()) return 0;
    const char *q =
        "select a.attname, pg_get_serial_sequence($1, a.attname) from pg_attribute a"
        " where a.attrelid = to_regclass($1) and a.attidentity <> '' and not a.attisdropped";
    const char *vals[1] = {table.c_str()};
    PGresult *res =
        sqlc_pg_guarded([&] { return pq.PQsendQueryParams(conn, q, 1, nullptr, vals, nullptr, nullptr, 0); });
    if (!res) return (int)sqlc_ca.sqlcode;
    if (pq.PQntuples(res) == 1 && !pq.PQgetisnull(res, 0, 1)) {
        std::string col = pq.PQgetvalue(res, 0, 0);
        s->serial_seq = pq.PQgetvalue(res, 0, 1);
        // Does the insert write the key itself? Without a column list it may.
        while (*p == ' ' || *p == '\t' || *p == '\n') p++;
        if (*p != '(') s->serial_explicit = 1;
        if (*p == '(') {
            for (p++;;) {
                p = sqlc_pg_ident(p, &w);
                if (w == col) s->serial_explicit = 1;
                while (*p == ' ' || *p == '\t' || *p == '\n') p++;
                if (*p != ',') break;
                p++;
            }
        }
        char *quoted = pq.PQescapeIdentifier(conn, col.c_str(), col.size());
        s->text += std::string(" returning ") + quoted;
        pq.PQfreemem(quoted);
    }
    pq.PQclear(res);
    return 0;
}

int sqlc_pg_prepare(sqlc_stmt *s) {
    // A raw text is compiled only inside its guard, at each OPEN.
    if (s->raw) return 0;
    if (s->is_insert && !strstr(s->text.c_str(), "returning")) {
        int rc = sqlc_pg_serial(s);
        if (rc < 0) return rc;
    }
    if (s->name.empty()) return 0;  // run once by sqlc_exec_immediate
    s->pgname = "sqlc" + std::to_string(++stmt_seq);
    PGresult *res = sqlc_pg_guarded(
        [&] { return pq.PQsendPrepare(conn, s->pgname.c_str(), s->text.c_str(), 0, nullptr); });
    if (!res) return (int)sqlc_ca.sqlcode;
    pq.PQclear(res);
    return 0;
}

void sqlc_pg_unprepare(sqlc_stmt *s) {
    if (s->pgname.empty() || !conn || pq.PQstatus(conn) != CONNECTION_OK) return;
    // DEALLOCATE cannot fail in a way that matters; inside a failed
    // statement's savepoint it is skipped by the guard.
    std::string sql = "DEALLOCATE " + s->pgname;
    PGresult *res = sqlc_pg_guarded([&] { return sqlc_pg_send_plain(sql.c_str()); });
    pq.PQclear(res);
    s->pgname.clear();
}

// Moves the sequence of a serial key past a key that the insert wrote itself.
int sqlc_pg_move_sequence(const sqlc_stmt *s, const char *key) {
    if (!setval_ready) {
        const char *q =
            "select setval($1::regclass, $2::bigint) where $2::bigint >= coalesce("
            "pg_sequence_last_value($1::regclass) + 1,"
            " (select seqstart from pg_sequence where seqrelid = $1::regclass))";
        PGresult *res = sqlc_pg_guarded([&] { return pq.PQsendPrepare(conn, "sqlc_setval", q, 0, nullptr); });
        if (!res) return (int)sqlc_ca.sqlcode;
        pq.PQclear(res);
        setval_ready = 1;
    }
    const char *vals[2] = {s->serial_seq.c_str(), key};
    PGresult *res = sqlc_pg_guarded(
        [&] { return pq.PQsendQueryPrepared(conn, "sqlc_setval", 2, vals, nullptr, nullptr, 0); });
    if (!res) return (int)sqlc_ca.sqlcode;
    pq.PQclear(res);
    return 0;
}

int sqlc_pg_execute(sqlc_stmt *s, const sqlc_param *in, int nin) {
    PGresult *res = s->raw ? sqlc_pg_run_raw(s, in, nin) : sqlc_pg_run(s, in, nin);
    if (!res) return (int)sqlc_ca.sqlcode;
    long rows = atol(pq.PQcmdTuples(res));
    long key = 0;
    std::string keytext;
    // The highest key of the rows inserted (an INSERT ... SELECT makes several).
    for (int r = 0; !s->serial_seq.empty() && r < pq.PQntuples(res); r++)
        if (!pq.PQgetisnull(res, r, 0) && atol(pq.PQgetvalue(res, r, 0)) > key) {
            keytext = pq.PQgetvalue(res, r, 0);
            key = atol(keytext.c_str());
        }
    pq.PQclear(res);
    if (s->serial_explicit && !keytext.empty()) {
        int rc = sqlc_pg_move_sequence(s, keytext.c_str());
        if (rc < 0) return rc;
    }
    sqlc_ca_clear();
    sqlc_ca.sqlerrd[1] = key;
    sqlc_ca.sqlerrd[2] = rows;
    return 0;
}

int sqlc_pg_open(sqlc_stmt *s, sqlc_cursor *c, const sqlc_param *in, int nin) {
    PGresult *res = s->raw ? sqlc_pg_run_raw(s, in, nin) : sqlc_pg_run(s, in, nin);
    if (!res) return (int)sqlc_ca.sqlcode;
    c->h = res;
    c->next = 0;
    return 0;
}

int sqlc_pg_fetch(sqlc_cursor *c, const sqlc_out *out, int nout) {
    PGresult *res = (PGresult *)c->h;
    if (c->next >= pq.PQntuples(res)) return sqlc_ca_set(100, 0, "", "");
    if (nout > pq.PQnfields(res))
        return sqlc_ca_set(SQLC_E_BADARG, 0, c->name.c_str(), "more outputs than columns");
    int row = c->next++;
    for (int i = 0; i < nout; i++) {
        int rc;
        if (pq.PQgetisnull(res, row, i)) {
            rc = sqlc_store_null(&out[i]);
        } else if (pq.PQftype(res, i) == BYTEA_OID) {
            size_t n = 0;
            unsigned char *b = pq.PQunescapeBytea((const unsigned char *)pq.PQgetvalue(res, row, i), &n);
            if (!b) return sqlc_ca_set(SQLC_E_GENERIC, 0, "out of memory", "out of memory");
            rc = sqlc_store_text(&out[i], (const char *)b, n);
            pq.PQfreemem(b);
        } else {
            rc = sqlc_store_text(&out[i], pq.PQgetvalue(res, row, i), (size_t)pq.PQgetlength(res, row, i));
        }
        if (rc < 0) return rc;
    }
    return 0;
}

void sqlc_pg_close(sqlc_cursor *c) {
    pq.PQclear((PGresult *)c->h);
    c->h = nullptr;
}

// A transaction statement whose command tag the server answers.
int sqlc_pg_tx(const char *sql, std::string *tag) {
    PGresult *res = sqlc_pg_simple(sql);
    if (!res) return (int)sqlc_ca.sqlcode;
    *tag = pq.PQcmdStatus(res);
    pq.PQclear(res);
    if (*tag == "BEGIN") sqlc_count_tx(SQLC_K_BEGIN);
    if (*tag == "COMMIT") sqlc_count_tx(SQLC_K_COMMIT);
    if (*tag == "ROLLBACK") sqlc_count_tx(SQLC_K_ROLLBACK);
    return 0;
}

int sqlc_pg_begin(void) {
    std::string tag;
    return sqlc_pg_tx("BEGIN", &tag);
}

int sqlc_pg_rollback(void) {
    if (!sqlc_pg_in_tx()) return 0;
    std::string tag;
    return sqlc_pg_tx("ROLLBACK", &tag);
}

// The transaction of the last outermost COMMIT whose answer was lost: its id
// (empty when the transaction had none or the id was not read), kept across
// the reconnect that settles it.
struct pg_pending {
    bool pending = false;
    std::string xid;
};
pg_pending g_pending;
int g_test_lose = 0;  // test: 1 the COMMIT's answer is lost, 2 the connection before COMMIT

// Ends the connection as a broken network would (the server sees it close).
void sqlc_pg_break(void) {
    int fd = pq.PQsocket(conn);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

int sqlc_pg_commit(void) {
    // The transaction's id, noted before COMMIT, settles a COMMIT whose answer
    // is lost (NULL: the transaction wrote nothing).
    g_pending = pg_pending{};
    std::string xid;
    if (PGresult *r = sqlc_pg_simple("select pg_current_xact_id_if_assigned()::text")) {
        if (pq.PQntuples(r) == 1 && !pq.PQgetisnull(r, 0, 0)) xid = pq.PQgetvalue(r, 0, 0);
        pq.PQclear(r);
    } else if (sqlc_ca.sqlcode == SQLC_E_LOST) {
        return (int)sqlc_ca.sqlcode;
    }
    int lose = g_test_lose;
    g_test_lose = 0;
    if (lose == 2) sqlc_pg_break();
    std::string tag;
    int rc = sqlc_pg_tx("COMMIT", &tag);
    if (lose == 1 && rc == 0) {
        sqlc_pg_break();
        rc = sqlc_ca_set(SQLC_E_LOST, 0, "answer dropped by a test", "answer dropped by a test");
    }
    if (rc == SQLC_E_LOST && !xid.empty()) {
        g_pending.pending = true;
        g_pending.xid = xid;
    }
    if (rc == 0 && tag == "ROLLBACK")
        return sqlc_ca_set(SQLC_E_GENERIC, 0, "COMMIT was answered ROLLBACK: the transaction was rolled back",
                           "COMMIT was answered ROLLBACK");
    if (rc < 0 && rc != SQLC_E_LOST && sqlc_pg_in_tx()) {
        sqlc_area keep = sqlc_ca;
        sqlc_pg_rollback();
        sqlc_ca = keep;
    }
    return rc;
}

int sqlc_pg_session(const std::string &sql) {
    sqlc_trace(sql.c_str());
    PGresult *res = sqlc_pg_guarded([&] { return sqlc_pg_send_plain(sql.c_str()); });
    if (!res) return (int)sqlc_ca.sqlcode;
    pq.PQclear(res);
    return 0;
}

// No dirty read on PostgreSQL: levels 0 to 2 run as read committed. A level
// set inside a transaction holds from the next transaction on.
int sqlc_pg_set_isolation(int level) {
    return sqlc_pg_session(std::string("SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL ") +
                           (level == 3 ? "REPEATABLE READ" : "READ COMMITTED"));
}

// lock_timeout 0 would wait for ever: "not wait" is the shortest bound.
int sqlc_pg_set_lock_wait(int ms) {
    if (ms < 0) ms = lock_wait_ms;
    return sqlc_pg_session("SET lock_timeout = " + std::to_string(ms > 0 ? ms : 1));
}

int sqlc_pg_in_tx_op(void) {
    return sqlc_pg_in_tx() ? 1 : 0;
}

}  // namespace

int sqlc_pg_settle_commit(std::string *xid) {
    if (!g_pending.pending) return 2;
    *xid = g_pending.xid;
    const char *v[1] = {g_pending.xid.c_str()};
    // A backend that lost its client aborts its transaction in a moment: an
    // answer "in progress" is asked again for a little while.
    for (int attempt = 0; attempt < 40; attempt++) {
        sqlc_trace("select pg_xact_status($1::xid8)");
        PGresult *r =
            pq.PQexecParams(conn, "select pg_xact_status($1::xid8)", 1, nullptr, v, nullptr, nullptr, 0);
        std::string st =
            sqlc_pg_ok(r) && pq.PQntuples(r) == 1 && !pq.PQgetisnull(r, 0, 0) ? pq.PQgetvalue(r, 0, 0) : "";
        bool failed = !sqlc_pg_ok(r);
        pq.PQclear(r);
        if (failed && pq.PQstatus(conn) == CONNECTION_BAD)
            return sqlc_ca_set(SQLC_E_LOST, 0, "", pq.PQerrorMessage(conn));
        if (st == "committed" || st == "aborted") {
            g_pending = pg_pending{};
            return st == "committed" ? 1 : 0;
        }
        // An id the server does not know (a standby that never saw it, or one
        // too old to tell) cannot be settled.
        if (st != "in progress") break;
        usleep(50000);
    }
    g_pending = pg_pending{};
    return -1;
}

void sqlc_pg_test_lose_commit(int how) {
    g_test_lose = how;
}

int sqlc_pg_set_password(const char *role, const char *password) {
    // A plain name only: it is written into the statement as a quoted identifier.
    size_t n = role ? strlen(role) : 0;
    bool plain = n > 0 && n <= 63 && (isalpha((unsigned char)role[0]) || role[0] == '_');
    for (size_t i = 0; plain && i < n; i++) plain = isalnum((unsigned char)role[i]) || role[i] == '_';
    if (!plain || !password) return sqlc_ca_set(SQLC_E_BADARG, 0, role ? role : "", "not a role name");
    std::string ident = role;
    // The server keeps only the SCRAM verifier: the password never reaches it
    // or the trace, and the statement holds no text of the caller's but the name.
    char *verifier = pq.PQencryptPasswordConn(conn, password, role, "scram-sha-256");
    if (!verifier) return sqlc_ca_set(SQLC_E_GENERIC, 0, "", pq.PQerrorMessage(conn));
    std::string head = "alter role \"" + ident + "\" password '";
    std::string sql = head + verifier + "'";
    pq.PQfreemem(verifier);
    sqlc_trace((head + "********'").c_str());
    PGresult *res = sqlc_pg_simple(sql.c_str(), false);
    std::fill(sql.begin(), sql.end(), '\0');
    if (!res) return (int)sqlc_ca.sqlcode;
    pq.PQclear(res);
    return 0;
}

bool sqlc_service_hosts(const char *service, std::string *hosts) {
    if (sqlc_pg_load()) return false;
    // The connection is only started, never waited for.
    const char *keys[] = {"service", "connect_timeout", nullptr};
    const char *vals[] = {service, "1", nullptr};
    PGconn *c = pq.PQconnectStartParams(keys, vals, 0);
    if (!c) return false;
    // A service that libpq could not read leaves even the port unset.
    bool ok = false;
    PQconninfoOption *opts = pq.PQconninfo(c);
    for (PQconninfoOption *o = opts; o && o->keyword; o++) {
        bool set = o->val && *o->val;
        if (strcmp(o->keyword, "port") == 0) ok = set;
        if ((strcmp(o->keyword, "host") == 0 || strcmp(o->keyword, "hostaddr") == 0) && set && hosts->empty())
            *hosts = o->val;
    }
    pq.PQconninfoFree(opts);
    pq.PQfinish(c);
    return ok;
}

const sqlc_ops sqlc_pg_ops = {
    sqlc_pg_connect,  sqlc_pg_disconnect,    sqlc_pg_prepare,       sqlc_pg_unprepare, sqlc_pg_execute,
    sqlc_pg_open,     sqlc_pg_fetch,         sqlc_pg_close,         sqlc_pg_begin,     sqlc_pg_commit,
    sqlc_pg_rollback, sqlc_pg_set_isolation, sqlc_pg_set_lock_wait, sqlc_pg_in_tx_op,
};
