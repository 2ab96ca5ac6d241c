// First slice: every call fails cleanly until the backends land.
#include <cstdio>
#include <cstring>

#include "sqlc.h"

// Stands in for the database layer with no database behind it. Calls that need one go through
// sqlc_stub_fail, which fills the shared sqlc_ca and returns the same code, so a caller may test
// either. State queries answer 0 (not connected, no transaction, nothing prepared), while the
// builders of parameters and output descriptors do real work and touch no shared state.
sqlc_area sqlc_ca;

// Clears the whole area first, so no field of an earlier result survives beside the new code and
// text.
static int sqlc_stub_fail(void) {
    memset(&sqlc_ca, 0, sizeof sqlc_ca);
    sqlc_ca.sqlcode = SQLC_E_NODB;
    snprintf(sqlc_ca.errtext, sizeof sqlc_ca.errtext, "no data base open");
    return SQLC_E_NODB;
}

// Refuses any target with -1 and leaves sqlc_ca alone, so the area says nothing about this
// failure.
int sqlc_set_target(const sqlc_target *) {
    return -1;
}
int sqlc_backend(void) {
    return 0;
}
int sqlc_database(const char *) {
    return sqlc_stub_fail();
}
// Closing succeeds with nothing open, which lets cleanup code call it unconditionally; an error
// already in sqlc_ca stays readable.
int sqlc_close_database(void) {
    return 0;
}
int sqlc_connected(void) {
    return 0;
}
int sqlc_msgtext(long, char *buf, size_t len) {
    // The text goes through "%s" so that its own %s is copied literally as a placeholder. A buffer
    // of 8 bytes receives "Unknown" and the zero byte; with len 0 buf is not touched.
    if (len) snprintf(buf, len, "%s", "Unknown error (%s).");
    return 0;
}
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
// Keeps the pointer, not a copy: s must outlive the parameter. "abc" gives len 3 and null 0; a nil
// s gives len 0 and null 1 and never reaches strlen.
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
// Common builder of the output descriptors. It stores only addresses, so the caller's variables
// must live as long as the descriptor is used.
static sqlc_out sqlc_stub_out(int type, void *addr, size_t cap, int *ind, size_t *len) {
    sqlc_out o;
    o.type = type;
    o.addr = addr;
    o.cap = cap;
    o.ind = ind;
    o.len = len;
    return o;
}
sqlc_out sqlc_oint(int32_t *v, int *ind) {
    return sqlc_stub_out(SQLC_INT, v, 0, ind, nullptr);
}
sqlc_out sqlc_oint8(int64_t *v, int *ind) {
    return sqlc_stub_out(SQLC_INT8, v, 0, ind, nullptr);
}
sqlc_out sqlc_ofloat(double *v, int *ind) {
    return sqlc_stub_out(SQLC_FLOAT, v, 0, ind, nullptr);
}
// The one output with a capacity and a length pointer, as it describes a caller's buffer of fixed
// size; the others pass cap 0.
sqlc_out sqlc_ostr(char *buf, size_t cap, int *ind, size_t *len) {
    return sqlc_stub_out(SQLC_STR, buf, cap, ind, len);
}
sqlc_out sqlc_oblob(std::string *v, int *ind) {
    return sqlc_stub_out(SQLC_BLOB, v, 0, ind, nullptr);
}
int sqlc_prepare(const char *, const char *) {
    return sqlc_stub_fail();
}
int sqlc_prepared(const char *) {
    return 0;
}
int sqlc_execute(const char *, const sqlc_param *, int) {
    return sqlc_stub_fail();
}
int sqlc_select1(const char *, const sqlc_param *, int, const sqlc_out *, int) {
    return sqlc_stub_fail();
}
int sqlc_exec_immediate(const char *, const sqlc_param *, int) {
    return sqlc_stub_fail();
}
int sqlc_free(const char *) {
    return 0;
}
int sqlc_declare(const char *, const char *) {
    return sqlc_stub_fail();
}
int sqlc_open(const char *, const sqlc_param *, int) {
    return sqlc_stub_fail();
}
int sqlc_fetch(const char *, const sqlc_out *, int) {
    return sqlc_stub_fail();
}
int sqlc_close(const char *) {
    return sqlc_stub_fail();
}
int sqlc_begin(void) {
    return sqlc_stub_fail();
}
int sqlc_commit(void) {
    return sqlc_stub_fail();
}
int sqlc_rollback(void) {
    return sqlc_stub_fail();
}
int sqlc_in_transaction(void) {
    return 0;
}
int sqlc_set_isolation(int) {
    return sqlc_stub_fail();
}
void sqlc_set_trace(sqlc_trace_fn, void *) {}
void sqlc_trace_print(const char *text, void *) {
    fprintf(stderr, "sqlc: %s\n", text);
}
void sqlc_inject(int, int, long, long, const char *) {}
void sqlc_inject_clear(void) {}
sqlc_txcounts sqlc_tx_counts(void) {
    return sqlc_txcounts{0, 0, 0};
}
void sqlc_tx_counts_reset(void) {}
