// Data bases for tests and benchmarks, one per test process: SQLite in a
// temporary directory, or a private PostgreSQL cluster (copied from a
// template made once per build tree, Unix socket in a temporary directory,
// port chosen at run time, fsync off) with its own data base. A watchdog
// process stops the server and removes the directory when the test process
// ends, also when it crashes.
#pragma once
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sqlc.h"
#include "support/proc.h"

namespace testsupport {

enum class SqlcBackend { sqlite, postgres };

inline const char *sqlc_backend_label(SqlcBackend b) {
    return b == SqlcBackend::sqlite ? "sqlite" : "pg";
}
inline void PrintTo(SqlcBackend b, std::ostream *os) {
    *os << sqlc_backend_label(b);
}

inline std::string pg_bindir() {
    ProcResult r = run({"/usr/bin/pg_config", "--bindir"});
    std::string d = r.out;
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
    if (r.exit_code == 0 && access((d + "/initdb").c_str(), X_OK) == 0) return d;
    return "/usr/lib/postgresql/15/bin";
}

// Runs a program as the server's account: postgres when the tests run as
// root (the server refuses root), else the tests' own account.
// prefix: a command the program runs under (a network namespace).
inline ProcResult run_as_pg(std::vector<std::string> argv, const std::string &cwd,
                            const std::vector<std::string> &prefix = {}) {
    if (geteuid() == 0) {
        const char *ru = access("/usr/sbin/runuser", X_OK) == 0 ? "/usr/sbin/runuser" : "/sbin/runuser";
        argv.insert(argv.begin(), {ru, "-u", "postgres", "--"});
    }
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return run(argv, {}, cwd);
}

// Hands a directory to the server's account.
inline void give_to_pg(const std::string &path) {
    if (geteuid() != 0) return;
    struct passwd *pw = getpwnam("postgres");
    if (pw && chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) perror("chown");
}

inline std::string pg_superuser() {
    if (geteuid() == 0) return "postgres";
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "postgres";
}

// The initdb'd template of this build tree, made once under a file lock.
inline std::string pg_template(std::string *err) {
    std::string key = std::to_string(std::hash<std::string>()(ZEM_BIN_DIR) % 1000000007);
    std::string base = "/tmp/zempg-tpl-" + std::to_string(geteuid()) + "-" + key;
    std::string tpl = base + "/data";
    int lk = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lk < 0 || flock(lk, LOCK_EX) != 0) {
        *err = "cannot lock the cluster template";
        if (lk >= 0) close(lk);
        return "";
    }
    if (access((tpl + "/PG_VERSION").c_str(), F_OK) != 0) {
        run({"/bin/rm", "-rf", base});
        mkdir(base.c_str(), 0700);
        give_to_pg(base);
        ProcResult r = run_as_pg({pg_bindir() + "/initdb", "-D", tpl + ".tmp", "-U", pg_superuser(),
                                  "--auth=trust", "-E", "SQL_ASCII", "--locale=C", "--no-sync"},
                                 base);
        if (r.exit_code != 0 || rename((tpl + ".tmp").c_str(), tpl.c_str()) != 0) {
            *err = "initdb failed: " + r.out + r.err;
            close(lk);
            return "";
        }
    }
    close(lk);
    return tpl;
}

// A private PostgreSQL server for one test process.
struct PgCluster {
    std::string dir, data, sock, log;
    int port = 0;
    bool running = false;
    int watch_fd = -1;
    std::string extra_opts;           // server options after the defaults (later ones win)
    std::string hba_lines;            // client authentication lines added to the template's
    std::vector<std::string> prefix;  // the server starts under this command (a network namespace)

    bool start(std::string *err) {
        std::string tpl = pg_template(err);
        if (tpl.empty() || !make_dir(err)) return false;
        ProcResult r = run_as_pg({"/bin/cp", "-a", tpl, data}, dir);
        if (r.exit_code != 0) return *err = "copying the template failed: " + r.err, false;
        if (!hba_lines.empty()) {
            FILE *f = fopen((data + "/pg_hba.conf").c_str(), "a");
            if (!f) return *err = "cannot extend pg_hba.conf", false;
            fputs(hba_lines.c_str(), f);
            fclose(f);
        }
        port = free_port();
        return launch(err);
    }

    // A synchronous streaming standby of primary named name (its
    // synchronous_standby_names must list it): the same port in a socket
    // directory of its own, so that "dir1,dir2" with one port names both.
    bool start_standby_of(const PgCluster &primary, const std::string &name, std::string *err) {
        if (!make_dir(err)) return false;
        std::string su = pg_superuser(), p = std::to_string(primary.port);
        ProcResult r = run_as_pg({pg_bindir() + "/pg_basebackup", "-D", data, "-h", primary.sock, "-p", p,
                                  "-U", su, "-X", "stream", "--no-sync"},
                                 dir);
        if (r.exit_code != 0) return *err = "pg_basebackup failed: " + r.out + r.err, false;
        r = run_as_pg({"/bin/sh", "-c",
                       "touch " + data + "/standby.signal && echo \"primary_conninfo = 'host=" +
                           primary.sock + " port=" + p + " user=" + su + " application_name=" + name +
                           "'\" >> " + data + "/postgresql.auto.conf"},
                      dir);
        if (r.exit_code != 0) return *err = "standby settings failed: " + r.err, false;
        port = primary.port;
        return launch(err);
    }

    // Promotes a standby to a primary and waits until it takes writes.
    bool promote(std::string *err) {
        ProcResult r = run_as_pg({pg_bindir() + "/pg_ctl", "-D", data, "-w", "-t", "60", "promote"}, dir);
        if (r.exit_code != 0) return *err = "pg_ctl promote failed: " + r.out + r.err + read_log(), false;
        return true;
    }

    bool make_dir(std::string *err) {
        char t[] = "/tmp/zempg_XXXXXX";
        if (!mkdtemp(t)) return *err = "mkdtemp failed", false;
        dir = t;
        data = dir + "/data";
        sock = dir;
        log = dir + "/server.log";
        give_to_pg(dir);
        watch();
        return true;
    }

    bool launch(std::string *err) {
        std::string opts = "-c listen_addresses='' -k " + sock + " -p " + std::to_string(port) +
                           " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
                           " -c shared_buffers=16MB -c max_connections=20 -c deadlock_timeout=200ms"
                           " -c log_statement=all -c log_line_prefix='%d '";
        if (!extra_opts.empty()) opts += " " + extra_opts;
        ProcResult r =
            run_as_pg({pg_bindir() + "/pg_ctl", "-D", data, "-l", log, "-o", opts, "-w", "-t", "60", "start"},
                      dir, prefix);
        if (r.exit_code != 0) return *err = "pg_ctl start failed: " + r.out + r.err + read_log(), false;
        running = true;
        return true;
    }

    // Stops the server at once (a lost connection for its clients).
    void stop() {
        if (!running) return;
        run_as_pg({pg_bindir() + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"}, dir);
        running = false;
    }

    // A child that waits for this process to end (its pipe closes), then
    // stops the server and removes the directory.
    void watch() {
        watch_fd =
            watchdog("read x; " + std::string(geteuid() == 0 ? "runuser -u postgres -- " : "") + pg_bindir() +
                     "/pg_ctl -D " + data + " -m immediate -w stop >/dev/null 2>&1; rm -rf " + dir);
    }

    std::string read_log() const {
        FILE *f = fopen(log.c_str(), "r");
        if (!f) return "";
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }

    // Statements of a data base in the server's log that are exactly sql.
    int count_logged(const std::string &dbname, const std::string &sql) const {
        std::string s = read_log(), needle = dbname + " LOG:  statement: " + sql + "\n";
        int n = 0;
        for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
            if (at == 0 || s[at - 1] == '\n') n++;
        return n;
    }

    ~PgCluster() {
        stop();
        if (watch_fd >= 0) close(watch_fd);  // the watchdog removes the directory
    }
};

// A second connection to the test's data base (locks, deadlocks).
struct SecondConn {
    SqlcBackend backend = SqlcBackend::sqlite;
    sqlite3 *lite = nullptr;
    PGconn *pg = nullptr;

    // 0 done, -1 failed (its message in *err).
    int exec(const std::string &sql, std::string *err = nullptr) {
        if (lite) {
            char *e = nullptr;
            int rc = sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, &e);
            if (err) *err = e ? e : "";
            sqlite3_free(e);
            return rc == SQLITE_OK ? 0 : -1;
        }
        if (!send(sql)) return -1;
        return wait(err);
    }
    // PostgreSQL: sends without waiting; wait() collects the answer.
    bool send(const std::string &sql) { return pg && PQsendQuery(pg, sql.c_str()) == 1; }
    int wait(std::string *err = nullptr) {
        int rc = 0;
        while (PGresult *r = PQgetResult(pg)) {
            ExecStatusType st = PQresultStatus(r);
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
                rc = -1;
                if (err) *err = PQresultErrorMessage(r);
            }
            PQclear(r);
        }
        return rc;
    }
    void close() {
        if (lite) sqlite3_close(lite);
        if (pg) PQfinish(pg);
        lite = nullptr;
        pg = nullptr;
    }
    ~SecondConn() { close(); }
};

// One test's data base on one backend.
struct SqlcDb {
    SqlcBackend backend = SqlcBackend::sqlite;
    TempDir tmp;
    PgCluster cluster;
    std::string path;    // SQLite file
    std::string dbname;  // its name (the PostgreSQL data base)
    std::string error;

    // Makes the data base; false with error set when it could not.
    bool make(SqlcBackend b, const std::string &name = "zemtest") {
        backend = b;
        dbname = name;
        if (b == SqlcBackend::sqlite) {
            path = tmp.path + "/" + name + ".sqlite";
            sqlite3 *db = nullptr;
            bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
            sqlite3_close(db);
            if (!ok) error = "cannot make " + path;
            return ok;
        }
        if (!cluster.start(&error)) return false;
        return admin("CREATE DATABASE " + name +
                     " TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'");
    }

    // Runs sql on the cluster's postgres data base (PostgreSQL only).
    bool admin(const std::string &sql) {
        PGconn *c = connect_pg("postgres");
        PGresult *r = c ? PQexec(c, sql.c_str()) : nullptr;
        bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) error = c ? PQerrorMessage(c) : "no connection";
        PQclear(r);
        PQfinish(c);
        return ok;
    }

    PGconn *connect_pg(const std::string &db) {
        std::string port = std::to_string(cluster.port), user = pg_superuser();
        const char *k[] = {"host", "port", "dbname", "user", "connect_timeout", nullptr};
        const char *v[] = {cluster.sock.c_str(), port.c_str(), db.c_str(), user.c_str(), "10", nullptr};
        PGconn *c = PQconnectdbParams(k, v, 0);
        if (PQstatus(c) != CONNECTION_OK) {
            error = PQerrorMessage(c);
            PQfinish(c);
            return nullptr;
        }
        return c;
    }

    // The first column of the first row of query, read with the backend's
    // own client: on the SQLite file file, or on the cluster's data base
    // name; none when there is no row or the value is NULL.
    std::string first_value(const std::string &file, const std::string &name, const std::string &query,
                            const std::string &none = "") {
        std::string out = none;
        if (backend == SqlcBackend::sqlite) {
            sqlite3 *h = nullptr;
            sqlite3_stmt *st = nullptr;
            if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
                out = (const char *)sqlite3_column_text(st, 0);
            sqlite3_finalize(st);
            sqlite3_close(h);
            return out;
        }
        PGconn *c = connect_pg(name);
        PGresult *r = c ? PQexec(c, query.c_str()) : nullptr;
        if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
            out = PQgetvalue(r, 0, 0);
        PQclear(r);
        PQfinish(c);
        return out;
    }

    // The client layer's target for this data base (strings live in *this).
    sqlc_target target(int lock_wait_ms = 300) const {
        sqlc_target t;
        t.lock_wait_ms = lock_wait_ms;
        if (backend == SqlcBackend::sqlite) {
            t.backend = SQLC_SQLITE;
            t.path = path.c_str();
        } else {
            t.backend = SQLC_POSTGRES;
            t.host = cluster.sock.c_str();
            t.port = cluster.port;
            t.dbname = dbname.c_str();
            t.user = pg_user.c_str();
        }
        return t;
    }

    // Sets the target and runs DATABASE; the SQL code.
    int connect(int lock_wait_ms = 300) {
        sqlc_close_database();
        sqlc_target t = target(lock_wait_ms);
        if (sqlc_set_target(&t) != 0) return -1;
        return sqlc_database(dbname.c_str());
    }

    // A second connection to the same data base.
    bool second(SecondConn *c) {
        c->close();
        c->backend = backend;
        if (backend == SqlcBackend::sqlite) {
            if (sqlite3_open(path.c_str(), &c->lite) != SQLITE_OK) return false;
            sqlite3_busy_timeout(c->lite, 0);
            return true;
        }
        c->pg = connect_pg(dbname);
        return c->pg != nullptr;
    }

    // Stops the PostgreSQL server mid-session.
    void stop_server() { cluster.stop(); }

    std::string pg_user = pg_superuser();
};

}  // namespace testsupport
