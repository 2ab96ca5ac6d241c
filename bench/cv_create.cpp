// Object versions created per second through RFC against a floor, on SQLite
// and on a private PostgreSQL cluster, in one run:
//   - repo:create (the sample library's create through the compver method)
//     of versions of the sample type IDS/file/..., one request after the
//     other on one connection, by an engine serving a repository made with
//     the sample seed, once with access control off (the administration
//     object without its status table) and once with 100 rules loaded that
//     all pass (98 of them name cv_create for other users);
//   - the floor: the statements the object-version manager sends for one
//     create, as its statement trace shows them (the existence check, then a
//     transaction of the insert and, on SQLite, the change counter; on
//     PostgreSQL the counter's sequence after the commit), issued raw
//     through the client layer in this process, one transaction each, on the
//     same data base and at the same synchronous setting as the engine. The
//     manager's read of the new row after its commit is not in the floor.
//   bench_cv_create [--creates N] [--rounds N]
// Prints the rates and each case's ratio floor/engine (goal: at most 5).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbu.h"
#include "rfc_client.h"
#include "sqlc.h"
#include "support/sqlc_db.h"

using namespace benchrfc;
using testsupport::SqlcBackend;

namespace {

bool sh(const std::string &cmd) {
    return system(cmd.c_str()) == 0;
}

double secs_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One RFC connection with its greeting sent; calls one at a time.
struct Rfc {
    int fd = -1;
    long seq = 0;
    std::string me = "127.0.0.3:19998", in;
    bool open(int port) {
        fd = connect_port(port);
        if (fd < 0) return false;
        char pre[32];
        snprintf(pre, sizeof pre, "%08zu;", me.size());
        std::string hello = "!RFC_ADDRESS!" + std::string(pre) + me;
        return send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == (ssize_t)hello.size();
    }
    // The reply's value text; "" when the call failed.
    std::string call(const std::string &body) {
        Proto p{"call", "", rfc_request, rfc_reply, body, ""};
        std::string out = rfc_request(p, ++seq, me);
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size()) return "";
        char buf[4096];
        for (;;) {
            while (in.size() >= 15) {
                long len = strtol(in.c_str() + 6, nullptr, 10);
                if (len <= 0 || in.size() < 15 + (size_t)len) break;
                std::string f = in.substr(15, (size_t)len);
                in.erase(0, 15 + (size_t)len);
                size_t semi = f.find(';');
                if (semi == std::string::npos || f.find(",ping,") < semi) continue;
                if (strtol(f.c_str(), nullptr, 10) != seq) return "";
                return f.substr(semi + 1, f.size() - semi - 2);
            }
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return "";
            in.append(buf, (size_t)n);
        }
    }
    ~Rfc() {
        if (fd >= 0) close(fd);
    }
};

std::string str(const std::string &s) {
    return "l" + std::to_string(s.size()) + "," + s;
}

// The client layer's target of a repository made by zem_dbadmin.
struct RepoDb {
    std::string name, path, user = testsupport::pg_superuser();
    sqlc_target t;
    bool find(const std::string &repo, SqlcBackend b, const testsupport::PgCluster &cl) {
        FILE *fp = fopen((repo + "/db/informixdb").c_str(), "r");
        char line[256] = "";
        bool ok = fp && fgets(line, sizeof line, fp);
        if (fp) fclose(fp);
        if (!ok) return false;
        name = line;
        name = name.substr(0, name.find_first_of("@\n"));
        if (b == SqlcBackend::sqlite) {
            path = repo + "/db/" + name + ".sqlite";
            t.backend = SQLC_SQLITE;
            t.path = path.c_str();
        } else {
            t.backend = SQLC_POSTGRES;
            t.host = cl.sock.c_str();
            t.port = cl.port;
            t.dbname = name.c_str();
            t.user = user.c_str();
        }
        return true;
    }
    bool connect() {
        sqlc_close_database();
        if (sqlc_set_target(&t) == 0 && sqlc_database(name.c_str()) == 0) return true;
        fprintf(stderr, "cannot connect to %s: %s\n", name.c_str(), sqlc_ca.errtext);
        return false;
    }
    bool exec(const std::string &text, const std::string &arg = "") {
        sqlc_param p = sqlc_pstr(arg.c_str());
        if (sqlc_exec_immediate(text.c_str(), arg.empty() ? nullptr : &p, arg.empty() ? 0 : 1) == 0)
            return true;
        fprintf(stderr, "%s: %s\n", text.c_str(), sqlc_ca.errtext);
        return false;
    }
};

// The rules of the administration object: everything allowed, delete for
// the administrator, and 98 rules of other users for cv_create that never
// match this session: 100 in all.
std::string hundred_rules() {
    std::string r =
        "1:*/PRIVILEGE_TRADITIONAL_ZEM_ADMIN:cv_delete::yes:always;\n"
        "5:*/*:cv_delete::no:ifno:'Only an administrator deletes object versions.';\n";
    for (int i = 0; i < 98; i++)
        r += std::to_string(i % 50) + ":user" + std::to_string(i) + "/*:cv_create:subsystem=IDS,name=n" +
             std::to_string(i) + ":no:ifno:'rule " + std::to_string(i) + "';\n";
    return r;
}

// Creates per second of n versions "<tag><i>" through repo:create; -1 when a
// create failed.
double engine_rate(int port, const std::string &tag, int n) {
    Rfc c;
    if (!c.open(port)) return -1;
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        std::string r =
            c.call("0brepo,create,0,u," + str("IDS") + str("file") + str(tag + std::to_string(i)) + str("1"));
        if (r.size() < 2 || r[0] != 'a' || atol(r.c_str() + 1) <= 0) {
            fprintf(stderr, "repo:create %s%d answered '%s'\n", tag.c_str(), i, r.c_str());
            return -1;
        }
    }
    return n / secs_since(t0);
}

// The floor on the repository's data base: n transactions of the manager's
// statements for one create; -1 on a failure.
double floor_rate(RepoDb &db, const std::string &tag, int n) {
    if (!db.connect()) return -1;
    bool lite = sqlc_backend() == SQLC_SQLITE;
    const char *ident =
        "select id from compver where subsystem = ? and cvtype = ? \t\t and name = ? and version = ?";
    const char *ins =
        "insert into compver \t\t\t\t(subsystem, cvtype, name, version, owner, status, \t\t\t\tcreate_time, "
        "modify_time, is_asm, is_model, is_product, \t\t\t\thas_cvtype, has_model, release) \t\t\tvalues (?, "
        "?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    if (sqlc_prepare("f_ident", ident) != 0 || sqlc_prepare("f_ins", ins) != 0 ||
        sqlc_prepare("f_count", lite ? "update control set nextid = nextid + 1 where id = 4"
                                     : "select nextval('" DBU_CHANGE_SEQUENCE "')") != 0) {
        fprintf(stderr, "floor statements: %s\n", sqlc_ca.errtext);
        return -1;
    }
    int64_t id = 0, v = 0;
    sqlc_out o = sqlc_oint8(&id), ov = sqlc_oint8(&v);
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        std::string name = tag + std::to_string(i);
        long now = (long)time(nullptr);
        sqlc_param key[4] = {sqlc_pstr("IDS"), sqlc_pstr("file"), sqlc_pstr(name.c_str()), sqlc_pstr("1")};
        sqlc_param row[14] = {sqlc_pstr("IDS"), sqlc_pstr("file"),    sqlc_pstr(name.c_str()),
                              sqlc_pstr("1"),   sqlc_pstr("bench"),   sqlc_pstr("225"),
                              sqlc_pint(now),   sqlc_pint(now),       sqlc_pint(0),
                              sqlc_pint(0),     sqlc_pnull(SQLC_INT), sqlc_pint(403),
                              sqlc_pint(100),   sqlc_pnull(SQLC_INT)};
        bool ok = sqlc_select1("f_ident", key, 4, &o, 1) == 100 && sqlc_begin() == 0 &&
                  sqlc_execute("f_ins", row, 14) == 0 &&
                  (!lite || sqlc_execute("f_count", nullptr, 0) == 0) && sqlc_commit() == 0 &&
                  (lite || sqlc_select1("f_count", nullptr, 0, &ov, 1) == 0);
        if (!ok) {
            fprintf(stderr, "floor create %s: %s\n", name.c_str(), sqlc_ca.errtext);
            sqlc_rollback();
            return -1;
        }
    }
    double rate = n / secs_since(t0);
    sqlc_close_database();
    return rate;
}

struct Setup {
    std::string tmp, lib, home, bin = ZEM_BIN_DIR;
    Server router;
    testsupport::PgCluster cl;
    std::string server;  // zem_dbadmin's server arguments
};

bool prepare(SqlcBackend b, Setup &s) {
    std::string src = __FILE__;
    src = src.substr(0, src.rfind("/bench/"));
    s.home = s.tmp + (b == SqlcBackend::sqlite ? "/home-sqlite" : "/home-pg");
    if (!sh("mkdir -p " + q(s.home + "/etc") + " && chmod 700 " + q(s.home) + " && cp " + q(src) +
            "/etc/*.sql " + q(s.home + "/etc/")))
        return false;
    setenv("ZEM_HOME", s.home.c_str(), 1);
    if (b == SqlcBackend::sqlite) return true;
    std::string err;
    if (!s.cl.start(&err)) {
        fprintf(stderr, "no PostgreSQL cluster: %s\n", err.c_str());
        return false;
    }
    s.router.port = free_port();
    if (!s.router.start(
            {s.bin + "/zem_router", "-a", s.home + "/etc/_router.adr", std::to_string(s.router.port)},
            s.tmp + "/router.log"))
        return false;
    if (!sh("echo unused | " + q(s.bin + "/zem_dbadmin") + " post-admin " + q(testsupport::pg_superuser()) +
            " >/dev/null"))
        return false;
    s.server = " --server pg1 --host " + q(s.cl.sock) + " --port " + std::to_string(s.cl.port);
    return true;
}

// A repository with the sample seed, its administration object holding the
// 100 rules or no status table (access control off); the engine serving it
// is started into eng.
bool serve(SqlcBackend b, Setup &s, const std::string &repo, bool rules, Server &eng, RepoDb &db) {
    if (!sh(q(s.bin + "/zem_dbadmin") + " create --sample" + s.server + " " + q(repo) + " >/dev/null"))
        return false;
    if (!db.find(repo, b, s.cl) || !db.connect()) return false;
    bool ok = rules ? db.exec("update attrib set textval = ? where id = 425", hundred_rules())
                    : db.exec("delete from attrib where id = 420");
    sqlc_close_database();
    if (!ok) return false;
    eng.port = free_port();
    const char *user = getenv("USER");
    if (!eng.start({s.bin + "/engine", "-l", s.lib, "-d", repo, "service", "serve", std::to_string(eng.port),
                    user && *user ? user : "bench", "zem_admin"},
                   repo + ".log"))
        return false;
    // Without the status table the service says that checking stays off.
    bool off = sh("grep -q 'access control stays off' " + q(repo + ".log"));
    if (off == rules) fprintf(stderr, "access control is %s in %s\n", off ? "off" : "on", repo.c_str());
    return off != rules;
}

bool run(SqlcBackend b, Setup &s, int n, int rounds) {
    const char *name = b == SqlcBackend::sqlite ? "sqlite" : "pg";
    if (!prepare(b, s)) return false;
    double best[2] = {0, 0}, floor_best = 0;
    for (int k = 0; k < 2; k++) {
        const bool rules = k == 1;
        const std::string repo = s.tmp + "/" + name + (rules ? "-rules" : "-off");
        Server eng;
        RepoDb db;
        if (!serve(b, s, repo, rules, eng, db)) {
            fprintf(stderr, "the %s engine did not start (see %s.log)\n", name, repo.c_str());
            return false;
        }
        // Alternating rounds on the same data base, the best of each.
        for (int r = 0; r < rounds; r++) {
            std::string tag = "r" + std::to_string(r) + "e";
            double e = engine_rate(eng.port, tag, n);
            if (e < 0) return false;
            best[k] = std::max(best[k], e);
            if (rules) continue;
            double f = floor_rate(db, "r" + std::to_string(r) + "f", n);
            if (f < 0) return false;
            floor_best = std::max(floor_best, f);
        }
    }
    printf(
        "%-6s floor %8.0f/s   engine, access off %8.0f/s  ratio %.2f   with 100 rules %8.0f/s  ratio %.2f\n",
        name, floor_best, best[0], floor_best / best[0], best[1], floor_best / best[1]);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int n = 1000, rounds = 3;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--creates" && i + 1 < argc)
            n = atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--creates N] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (n < 1 || rounds < 1) {
        fprintf(stderr, "--creates and --rounds at least 1\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char t[] = "/tmp/bench_cv_create.XXXXXX";
    if (!mkdtemp(t)) {
        perror("mkdtemp");
        return 1;
    }
    std::string src = __FILE__;
    src = src.substr(0, src.rfind("/bench/"));
    int rc = 1;
    {
        Setup lite, pg;
        lite.tmp = pg.tmp = t;
        lite.lib = pg.lib = lite.tmp + "/sample.a";
        if (!sh(q(src + "/scripts/lib/build-lib") + " " + q(lite.bin + "/zem_idr") + " " + q(lite.lib) +
                " >/dev/null")) {
            fprintf(stderr, "the sample library did not build\n");
        } else {
            bool ok = run(SqlcBackend::sqlite, lite, n, rounds);
            ok = run(SqlcBackend::postgres, pg, n, rounds) && ok;
            rc = ok ? 0 : 1;
        }
    }
    sh(std::string("rm -rf ") + q(t));
    return rc;
}
