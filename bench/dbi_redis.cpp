// A read-only repository query over RFC against Redis GET, on SQLite and on a
// private PostgreSQL cluster, in one run:
//   - round trips per second of repo:find (the sample library's lookup of an
//     object version by its four names: four name checks and one
//     dbi:Dbi_query_cvs) on an engine serving a repository made by
//     zem_dbadmin, against Redis GET of a set key, both driven by the same
//     epoll client at 1 and 50 clients (goal: at least 0.5x at 1 client on
//     SQLite);
//   - one request's time split at 1 client: RFC and dispatch (demo:echo's
//     round trip on the same engine), the data-base layer (dbcv_query_cvs in
//     this process less the backend), the backend (the statement the layer
//     sends, prepared once, through the client layer), and the rest: the
//     interpreter, plus whatever the engine's own data-base work costs beyond
//     this process's measure of the same call.
//   bench_dbi_redis [--seconds N] [--threads N] [--rounds N]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_db.h"
#include "dbcv.h"
#include "dbs.h"
#include "dbschema.h"
#include "rfc_client.h"
#include "sqlc.h"
#include "support/sqlc_db.h"
#include "testhooks.h"

using namespace benchrfc;
using testsupport::SqlcBackend;

namespace {

const char *const kFindBody = "0prepo,find,0,u,l3,IDSl6,cvtypel5,modell1,1";
const char *const kFindWhere =
    "compver where subsystem = 'IDS' and cvtype = 'cvtype' and name = 'model' and "
    "version = '1'";

// The value text of one RFC call's reply; empty on failure.
std::string rfc_once(int port, const std::string &body) {
    Proto p{"once", "", rfc_request, rfc_reply, body, ""};
    int fd = connect_port(port);
    if (fd < 0) return "";
    const std::string me = "127.0.0.3:19999";
    char pre[32];
    snprintf(pre, sizeof pre, "%08zu;", me.size());
    std::string out = "!RFC_ADDRESS!" + std::string(pre) + me + rfc_request(p, 1, me);
    std::string got, value;
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == (ssize_t)out.size()) {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
            if (got.size() < 15) continue;
            long len = strtol(got.c_str() + 6, nullptr, 10);
            if (got.size() < 15 + (size_t)len) continue;
            std::string f = got.substr(15, (size_t)len);
            got.erase(0, 15 + (size_t)len);
            size_t semi = f.find(';');
            if (semi == std::string::npos || f.find(",ping,") < semi) continue;
            value = f.substr(semi + 1, f.size() - semi - 2);
            break;
        }
    }
    close(fd);
    return value;
}

bool sh(const std::string &cmd) {
    return system(cmd.c_str()) == 0;
}

// Seconds per call of the layer's query and of the statement it sends.
struct Split {
    double layer = 0, backend = 0;
};

long sink = 0;

bool in_process(SqlcBackend b, int rounds, Split *out) {
    testsupport::SqlcDb db;
    if (!benchdb::open_repository(db, b)) return false;
    dbs_test_adopt("/repo/path");
    dbcv_cache_test_reset();
    if (dbcv_cache_init() != 1) return false;
    // Raw queries read the repository's tables that the schema names.
    dbcv_set_schema(&dbu_schema_point);
    const std::string query = std::string("select id from ") + kFindWhere;
    const std::string raw =
        std::string(
            "select id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, "
            "name, version, release, is_product, has_cvtype, has_model, has_super_type from ") +
        kFindWhere;
    if (sqlc_prepare("bench_find_q", raw.c_str()) != 0 || sqlc_declare("bench_find_c", "bench_find_q") != 0)
        return false;
    const int n = 2000;
    benchdb::Pair p = benchdb::measure(
        rounds,
        [&] {
            long rows = 0;
            for (int i = 0; i < n; i++)
                for (entid_list l = dbcv_query_cvs(query.c_str()); l && *l; l++) rows++;
            return rows;
        },
        [&] {
            long rows = 0;
            int32_t id = 0;
            sqlc_out o = sqlc_oint(&id);
            for (int i = 0; i < n; i++) {
                sqlc_open("bench_find_c", nullptr, 0);
                while (sqlc_fetch("bench_find_c", &o, 1) == 0) rows++, sink += id;
                sqlc_close("bench_find_c");
            }
            return rows;
        });
    if (p.rows_layer != n || p.rows_raw != n) {
        fprintf(stderr, "the query found %ld and %ld rows, not %d\n", p.rows_layer, p.rows_raw, n);
        return false;
    }
    out->layer = p.layer / n;
    out->backend = p.raw / n;
    return true;
}

// Makes the repository and starts an engine serving it: the port, 0 on failure.
int serve(SqlcBackend b, const std::string &tmp, const std::string &lib, Server &router, Server &eng,
          testsupport::PgCluster &cl) {
    std::string bin = ZEM_BIN_DIR, home = tmp + "/home", repo = tmp + "/repo";
    std::string src = __FILE__;
    src = src.substr(0, src.rfind("/bench/"));
    if (!sh("rm -rf " + q(home) + " " + q(repo) + " && mkdir -p " + q(home + "/etc") + " && chmod 700 " +
            q(home) + " && cp " + q(src) + "/etc/*.sql " + q(home + "/etc/")))
        return 0;
    setenv("ZEM_HOME", home.c_str(), 1);
    std::string server;
    if (b == SqlcBackend::postgres) {
        std::string err;
        if (!cl.start(&err)) {
            fprintf(stderr, "no PostgreSQL cluster: %s\n", err.c_str());
            return 0;
        }
        router.port = free_port();
        if (!router.start({bin + "/zem_router", "-a", home + "/etc/_router.adr", std::to_string(router.port)},
                          tmp + "/router.log"))
            return 0;
        if (!sh("echo unused | " + q(bin + "/zem_dbadmin") + " post-admin " + q(testsupport::pg_superuser()) +
                " >/dev/null"))
            return 0;
        server = " --server pg1 --host " + q(cl.sock) + " --port " + std::to_string(cl.port);
    }
    if (!sh(q(bin + "/zem_dbadmin") + " create" + server + " " + q(repo) + " >/dev/null")) return 0;
    eng.port = free_port();
    const char *user = getenv("USER");
    if (!eng.start({bin + "/engine", "-l", lib, "-d", repo, "service", "serve", std::to_string(eng.port),
                    user && *user ? user : "bench", "zem_admin"},
                   tmp + "/engine.log"))
        return 0;
    return eng.port;
}

bool run(SqlcBackend b, const std::string &tmp, const std::string &lib, int redis_port, double seconds,
         int threads, int rounds) {
    const char *name = b == SqlcBackend::sqlite ? "sqlite" : "pg";
    Split split;
    if (!in_process(b, rounds, &split)) return false;
    Server router, eng;
    testsupport::PgCluster cl;
    int port = serve(b, tmp, lib, router, eng, cl);
    if (port == 0) {
        fprintf(stderr, "the %s engine did not start (see %s)\n", name, tmp.c_str());
        return false;
    }
    std::string want = rfc_once(port, kFindBody);
    if (want.find('4') == std::string::npos) {
        fprintf(stderr, "repo:find answered '%s'\n", want.c_str());
        return false;
    }
    const Proto find{"repo:find", "!RFC_ADDRESS!%ME%", rfc_request, rfc_reply, kFindBody, want};
    const Proto echo{"demo:echo", "!RFC_ADDRESS!%ME%",        rfc_request,
                     rfc_reply,   "0odemo,echo,0,u,ol4,ping", "ol4,ping"};
    const Proto get{"GET", "", get_request, get_reply, "", ""};
    bool ok = true;
    double find1 = 0, echo1 = 0;
    for (int clients : {1, 50}) {
        Result f = drive(find, port, clients, threads, seconds);
        Result g = drive(get, redis_port, clients, threads, seconds);
        ok = ok && f.ok && g.ok;
        printf(
            "%-6s %-7d find %10.0f/s p50 %7.1f us p99 %7.1f us   GET %10.0f/s p50 %6.1f us   ratio %.2f%s\n",
            name, clients, f.rate, f.p50_us, f.p99_us, g.rate, g.p50_us, g.rate > 0 ? f.rate / g.rate : 0,
            f.ok && g.ok ? "" : "  (replies failed)");
        fflush(stdout);
        if (clients == 1) {
            Result e = drive(echo, port, 1, 1, seconds);
            ok = ok && e.ok;
            find1 = f.rate > 0 ? 1e6 / f.rate : 0;
            echo1 = e.rate > 0 ? 1e6 / e.rate : 0;
        }
    }
    double layer = (split.layer - split.backend) * 1e6, backend = split.backend * 1e6;
    double rest = find1 - echo1 - split.layer * 1e6;
    printf(
        "%-6s one request %.1f us: RFC and dispatch %.1f, data-base layer %.1f, backend %.1f, interpreter "
        "and "
        "the rest %.1f\n",
        name, find1, echo1, layer, backend, rest);
    fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 3;
    int threads = 4, rounds = 3;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc)
            threads = atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--seconds N] [--threads N] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0 && seconds <= 600) || threads < 1 || threads > 64 || rounds < 1) {
        fprintf(stderr, "--seconds in (0, 600], --threads in [1, 64], --rounds at least 1\n");
        return 2;
    }
    std::string redis_server = find_in_path("redis-server");
    if (redis_server.empty()) {
        fprintf(stderr, "redis-server is needed (Debian: redis-server)\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    char t[] = "/tmp/bench_dbi_redis.XXXXXX";
    if (!mkdtemp(t)) {
        perror("mkdtemp");
        return 1;
    }
    std::string tmp = t, src = __FILE__;
    src = src.substr(0, src.rfind("/bench/"));
    std::string lib = tmp + "/sample.a";
    int rc = 1;
    {
        Server red;
        red.port = free_port();
        if (!sh(q(src + "/scripts/lib/build-lib") + " " + q(std::string(ZEM_BIN_DIR) + "/zem_idr") + " " +
                q(lib) + " >/dev/null")) {
            fprintf(stderr, "the sample library did not build\n");
        } else if (!red.start({redis_server, "--port", std::to_string(red.port), "--bind", "127.0.0.1",
                               "--save", "", "--appendonly", "no", "--dir", tmp, "--daemonize", "no"},
                              tmp + "/redis.log") ||
                   !redis_set_key(red.port)) {
            fprintf(stderr, "redis-server did not start\n");
        } else {
            bool ok = run(SqlcBackend::sqlite, tmp, lib, red.port, seconds, threads, rounds);
            ok = run(SqlcBackend::postgres, tmp, lib, red.port, seconds, threads, rounds) && ok;
            rc = ok ? 0 : 1;
        }
    }
    sh("rm -rf " + q(tmp));
    return rc;
}
