// Several engine processes serving one repository, driven by a test peer.
//
//   multit::SharedRepo repo;                 // zem_dbadmin create --sample
//   ASSERT_TRUE(repo.make(SqlcBackend::postgres)) << repo.error;
//   multit::EngineProc a(repo), b(repo);     // service serve, own port each
//   multit::Driver da(a), db(b);             // RFC peers of the test
//   da.post(1, multit::req("barrier", "held_status", {multit::i(x), multit::s("released")}));
//   multit::Frame cb;
//   ASSERT_TRUE(da.request(&cb));            // A holds its transaction and asks the driver
//   db.post(1, multit::req("repo", "set_status", {multit::i(x), multit::s("obsolete")}));
//   ASSERT_TRUE(repo.wait_lock_waiters(1));  // B's backend waits on A's lock
//   da.answer(cb.seq, "a1");                 // A commits
//   da.reply(1); db.reply(1);
//
// The engines load the sample library and the barrier library
// (tests/support/lib/barrier.ids): barrier:held_status, held_relate,
// held_attr, held_attrs (two attribute sets), held_bind and held_unbind make
// a change inside a transaction that stays open until the driver answers the
// call driver:reached(result) the engine makes back to it. Waits poll with a
// bound; nothing sleeps for a fixed time.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbi/dbi_support.h"
#include "idrrfc.h"
#include "infdbut.h"
#include "plat/prod.h"
#include "prodadm.h"
#include "rfc/engine_proc.h"
#include "router/router_proc.h"
#include "support/proc.h"
#include "support/sqlc_db.h"
#include "testhooks.h"

namespace multit {

using testsupport::SqlcBackend;

// Polls pred every 10 ms until it holds or ms have passed; whether it held.
inline bool poll_until(const std::function<bool()> &pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The barrier library, assembled once per test program (removed at exit).
inline const std::string &barrier_lib() {
    struct Lib {
        std::string dir, path;
        ~Lib() {
            if (!dir.empty()) rfce::sh("rm -rf '" + dir + "'");
        }
    };
    static Lib lib;
    if (lib.path.empty()) {
        lib.dir = rfce::tmpdir();
        std::string obj = lib.dir + "/barrier.ido", p = lib.dir + "/barrier.a";
        auto r = testsupport::run({std::string(ZEM_BIN_DIR) + "/zem_idr", "-o", obj,
                                   std::string(ZEM_SOURCE_DIR) + "/tests/support/lib/barrier.ids"});
        if (r.exit_code == 0 && testsupport::run({"/usr/bin/ar", "rc", p, obj}).exit_code == 0) lib.path = p;
    }
    return lib.path;
}

// Transfer-form arguments and a request body (call kind 0, any result).
inline std::string i(long v) {
    return "a" + std::to_string(v);
}
inline std::string s(const std::string &t) {
    // Through the engine's own encoder (escapes for quotes, controls and high
    // bytes), whose memory contexts belong to one thread at a time.
    static std::mutex one;
    std::lock_guard<std::mutex> hold(one);
    MTXID m = MTX_OPEN();
    DVAL cell;
    cell.tword = ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    cell.utlval = m;
    dval_set_ptrval(&cell, dstr_create(m, t.data(), (int)t.size()));
    dstr *d = dutl_dval2xfer(m, nullptr, &cell);
    std::string out = d ? dstr_text(d) : "";
    mtx_close(m);
    return out;
}
inline std::string req(const std::string &module, const std::string &fn, const std::vector<std::string> &args,
                       int priv = 0, const std::string &user = "u") {
    std::string b = "0b" + module + "," + fn + "," + std::to_string(priv) + "," + user + ",";
    for (const auto &a : args) b += a;
    return b;
}

// Idral source of a type method named name with nparams parameters that
// answers TRUE or FALSE.
inline std::string method_source(const std::string &name, int nparams, bool answer) {
    std::string t = "module " + name + "\nfile \"" + name + ".ids\"\nfunction " + name + " glob+public\n";
    for (int k = 0; k < nparams; k++) t += "param a" + std::to_string(k) + " frml+val\n";
    return t + "line 1\n    FRET #" + (answer ? "true" : "false") + "\n";
}

// One repository on one backend, made with the sample seed. PostgreSQL runs
// in a private cluster with the router stand-in holding the administrator's
// post; ZEM_HOME of this process (and of the engines it starts) is the
// router's installation directory.
struct SharedRepo {
    SqlcBackend backend = SqlcBackend::sqlite;
    dbitest::RepoDir tmp;
    testsupport::SqlcDb db;
    std::unique_ptr<routert::Router> router;
    std::string repo, dbname, error;
    std::string server_host;  // engines reach PostgreSQL over TCP at this address (default: its socket)
    bool pg() const { return backend == SqlcBackend::postgres; }

    bool make(SqlcBackend b) {
        backend = b;
        repo = tmp.root + "/r";
        std::vector<std::string> create = {std::string(ZEM_BIN_DIR) + "/zem_dbadmin", "create", "--sample"};
        if (pg()) {
            // The tool makes the repository's data base; the fixture's own is unused.
            if (!db.make(SqlcBackend::postgres, "unused")) return error = db.error, false;
            router = std::make_unique<routert::Router>();
            if (router->pid <= 0) return error = "the router did not start", false;
            if (routert::sh("cp '" ZEM_SOURCE_DIR "/etc/seed.sql' '" ZEM_SOURCE_DIR
                            "/etc/seed-sample.sql' '" +
                            router->home + "/etc/'") != 0)
                return error = "cannot copy the seeds", false;
            // The installation's method compiler, as the build tree has it.
            if (routert::sh("mkdir -p '" + router->home + "/bin' && ln -s '" ZEM_BIN_DIR "/zem_idr' '" +
                            router->home + "/bin/zem_idr'") != 0)
                return error = "cannot link the method compiler", false;
            setenv("ZEM_HOME", router->home.c_str(), 1);
            prod_TestReset();
            idrrfc_test_reset();
            infdbut_test_reset();
            prodadm_FreeAdminUserInfo();
            if (prodadm_PostAdminUserInfo("", db.pg_user.c_str(), "unused") != 1)
                return error = "cannot post the administrator", false;
            const std::string host = server_host.empty() ? db.cluster.sock : server_host;
            create.insert(create.end(),
                          {"--server", "pg1", "--host", host, "--port", std::to_string(db.cluster.port)});
        }
        create.push_back(repo);
        auto r = testsupport::run(create);
        if (r.exit_code != 0) return error = "zem_dbadmin create: " + r.out + r.err, false;
        std::string first = rfce::slurp(repo + "/db/informixdb");
        dbname = first.substr(0, first.find_first_of("@\n"));
        return true;
    }

    ~SharedRepo() {
        if (pg()) {
            idrrfc_router_disconnect();
            unsetenv("ZEM_HOME");
            prod_TestReset();
        }
    }

    // Runs statements on the repository's data base; false with error set.
    bool sql(const std::string &text) {
        if (!pg()) {
            sqlite3 *h = nullptr;
            char *e = nullptr;
            bool ok = sqlite3_open((repo + "/db/" + dbname + ".sqlite").c_str(), &h) == SQLITE_OK &&
                      sqlite3_exec(h, text.c_str(), nullptr, nullptr, &e) == SQLITE_OK;
            if (!ok) error = e ? e : sqlite3_errmsg(h);
            sqlite3_free(e);
            sqlite3_close(h);
            return ok;
        }
        PGconn *c = db.connect_pg(dbname);
        PGresult *r = c ? PQexec(c, text.c_str()) : nullptr;
        bool ok = r && (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK);
        if (!ok) error = c ? PQerrorMessage(c) : db.error;
        PQclear(r);
        PQfinish(c);
        return ok;
    }

    // The first column of the first row of a query ("" when there is none).
    std::string value(const std::string &query) {
        return db.first_value(repo + "/db/" + dbname + ".sqlite", dbname, query);
    }

    // A document (type doc, status work, owner alice) in the root model
    // with a text attribute note ("-"), written by the test; its id.
    long make_doc(const std::string &name) {
        if (!sql("insert into compver (status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
                 "cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values "
                 "('111', 946684800, 946684800, 'alice', 0, 0, 'IDS', 'doc', '" +
                 name + "', '1', 0, NULL, 450, 100, 0)"))
            return 0;
        long id =
            atol(value("select id from compver where cvtype = 'doc' and name = '" + name + "'").c_str());
        if (id <= 0 ||
            !sql("insert into attrib (name, modify_time, textval, strval, is_attr_of, has_attype) values "
                 "('note', 946684800, 'ol1,-', '-', " +
                 std::to_string(id) + ", 14)"))
            return 0;
        return id;
    }

    // A method attribute of an object (a type), its source stored as the
    // engines store it; written by the test before the engines start.
    bool add_method(long object, const std::string &name, const std::string &source) {
        std::string text;
        for (char c : "o" + s(source)) text += c == '\'' ? std::string("''") : std::string(1, c);
        return sql(
            "insert into attrib (name, modify_time, textval, strval, is_attr_of, has_attype) values ('" +
            name + "', 946684800, '" + text + "', NULL, " + std::to_string(object) + ", 17)");
    }

    // Replaces the status and transition tables that service:serve loads
    // from the administration object (call before the engines start):
    // statuses as name/code pairs, transitions as name, from and to codes.
    struct Transition {
        std::string name;
        int from, to;
    };
    bool set_status_table(const std::vector<std::pair<std::string, int>> &statuses,
                          const std::vector<Transition> &moves) {
        auto strs = [](const std::vector<std::string> &v) {
            std::string t = "om" + std::to_string(v.size() + 1) + ",1L";
            for (const auto &x : v) t += s(x);
            return t;
        };
        auto ints = [](const std::vector<int> &v) {
            std::string t = "om" + std::to_string(v.size() + 1) + ",1A";
            for (int x : v) t += i(x);
            return t;
        };
        std::vector<std::string> names, tnames;
        std::vector<int> codes, from, to;
        for (const auto &st : statuses) names.push_back(st.first), codes.push_back(st.second);
        for (const auto &m : moves) tnames.push_back(m.name), from.push_back(m.from), to.push_back(m.to);
        const std::pair<int, std::string> rows[] = {
            {420, strs(names)}, {421, ints(codes)}, {422, strs(tnames)}, {423, ints(from)}, {424, ints(to)}};
        for (const auto &r : rows)
            if (!sql("update attrib set textval = '" + r.second + "' where id = " + std::to_string(r.first)))
                return false;
        return true;
    }

    // Backends of the engines (application zem) waiting on a lock
    // (PostgreSQL only; -1 when it cannot be asked).
    int lock_waiters() {
        PGconn *c = db.connect_pg("postgres");
        PGresult *r = c ? PQexec(c,
                                 "select count(*) from pg_stat_activity where application_name = 'zem' "
                                 "and wait_event_type = 'Lock'")
                        : nullptr;
        int n = r && PQresultStatus(r) == PGRES_TUPLES_OK ? atoi(PQgetvalue(r, 0, 0)) : -1;
        PQclear(r);
        PQfinish(c);
        return n;
    }
    // Waits (at most ms) until n engine backends wait on a lock. The bound is
    // generous: on a loaded machine an engine may take long to reach the lock.
    bool wait_lock_waiters(int n, int ms = 60000) {
        return poll_until([&] { return lock_waiters() >= n; }, ms);
    }
};

// Waits (about ten seconds) until ip:port accepts; false, with pid set to
// -1, when the process ended first.
inline bool wait_accepting_at(pid_t &pid, const std::string &ip, int port) {
    return poll_until(
               [&] {
                   if (pid <= 0) return true;
                   int fd = socket(AF_INET, SOCK_STREAM, 0);
                   sockaddr_in a{};
                   a.sin_family = AF_INET;
                   a.sin_port = htons((uint16_t)port);
                   inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
                   bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
                   close(fd);
                   if (!ok && waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
                   return ok;
               },
               10000) &&
           pid > 0;
}

// How an engine is started: a command put in front of it (a network
// namespace, a host name), extra environment, the address it is reached at.
struct Placement {
    std::vector<std::string> prefix;
    std::vector<std::string> env;
    std::string ip = "127.0.0.1";
};

// Seven engines queue behind one holder: on a loaded machine the first may
// wait longer than the default lock-wait bound before the last has joined.
inline Placement long_lock_wait() {
    Placement p;
    p.env.push_back("ZEM_LOCK_WAIT_MS=60000");
    return p;
}

// A program started under a placement, its standard output and error in
// files of its own directory; killed and removed with this record.
struct Proc {
    pid_t pid = -1;
    int port = 0;
    std::string ip, dir, outfile, errfile;

    Proc() {
        dir = rfce::tmpdir();
        outfile = dir + "/out";
        errfile = dir + "/err";
    }
    // Starts args (a port chosen for each try by make_args) until one
    // accepts on ip:port; false when none did.
    bool start(const Placement &where, const std::function<std::vector<std::string>(int)> &make_args) {
        ip = where.ip;
        for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
            port = testsupport::free_port();
            std::vector<std::string> args = where.prefix, own = make_args(port);
            args.insert(args.end(), own.begin(), own.end());
            pid = spawn(args, where.env);
            if (pid > 0 && !wait_accepting_at(pid, ip, port)) rfce::kill_reap(pid);
        }
        return pid > 0;
    }
    pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &extra_env) {
        std::vector<std::string> envs = testsupport::merged_env(extra_env), a = args;
        std::vector<char *> argv, envp;
        for (auto &x : a) argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto &e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t p = -1;
        int rc = posix_spawnp(&p, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? p : -1;
    }
    std::string addr() const { return ip + ":" + std::to_string(port); }
    std::string out() const { return rfce::slurp(outfile); }
    std::string err() const { return rfce::slurp(errfile); }
    bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    ~Proc() {
        rfce::kill_reap(pid);
        rfce::sh("rm -rf '" + dir + "'");
    }
};

// One engine: engine -l sample.a -l barrier.a -d REPO service serve PORT
// USER ROLE.
struct EngineProc : Proc {
    EngineProc(const SharedRepo &r, const std::string &role = "admin", const std::string &user = "alice",
               const Placement &where = {}) {
        start(where, [&](int port) {
            return std::vector<std::string>{
                ZEM_ENGINE_PATH, "-l",    rfce::sample_lib(),   "-l", barrier_lib(), "-d", r.repo,
                "service",       "serve", std::to_string(port), user, role};
        });
    }
};

// A frame the driver received.
struct Frame {
    long seq = 0;
    std::string kind, body;
};

// The test's RFC peer on one engine: requests sent without waiting, the
// engine's calls back answered when the test decides, replies collected by
// sequence number. Every wait is bounded by the receive timeout.
struct Driver {
    int fd = -1;
    std::string me;
    std::deque<Frame> held;  // frames read while waiting for another kind

    explicit Driver(const Proc &e, int timeout_s = 30, const std::string &own_ip = "127.0.0.1")
        : Driver(e.ip, e.port, timeout_s, own_ip) {}
    Driver(const std::string &ip, int port, int timeout_s = 30, const std::string &own_ip = "127.0.0.1") {
        me = own_ip + ":" + std::to_string(testsupport::free_port());
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        timeval tv{timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        send_raw(rfce::greeting(me));
    }
    ~Driver() {
        if (fd >= 0) close(fd);
    }
    bool send_raw(const std::string &b) {
        for (size_t off = 0; off < b.size();) {
            ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += (size_t)n;
        }
        return true;
    }
    bool read_exact(char *p, size_t n) {
        for (size_t off = 0; off < n;) {
            ssize_t r = recv(fd, p + off, n - off, 0);
            if (r <= 0) return false;
            off += (size_t)r;
        }
        return true;
    }
    // The next frame that is not a ping from the socket; false on timeout.
    bool read(Frame *f) {
        for (;;) {
            char head[16] = {};
            if (fd < 0 || !read_exact(head, 15)) return false;
            long len = strtol(head + 6, nullptr, 10);
            if (len <= 0 || len > 100000000) return false;
            std::string raw(head, 15);
            raw.resize(15 + (size_t)len);
            if (!read_exact(&raw[15], (size_t)len)) return false;
            size_t semi = raw.find(';', 15);
            if (semi == std::string::npos) return false;
            // Header: seq,,0,kind,rfc,sender
            std::string hdr = raw.substr(15, semi - 15);
            f->seq = strtol(hdr.c_str(), nullptr, 10);
            size_t k = 0;
            for (int commas = 0; k < hdr.size() && commas < 3; k++)
                if (hdr[k] == ',') commas++;
            f->kind = hdr.substr(k, hdr.find(',', k) - k);
            f->body = raw.substr(semi + 1, raw.size() - semi - 2);
            if (f->kind != "ping") return true;
        }
    }
    // The next frame of a kind (others kept for later); false on timeout.
    bool next(const std::string &kind, Frame *f, long seq = -1) {
        for (auto it = held.begin(); it != held.end(); ++it)
            if (it->kind == kind && (seq < 0 || it->seq == seq)) {
                *f = *it;
                held.erase(it);
                return true;
            }
        for (Frame g; read(&g);) {
            if (g.kind == kind && (seq < 0 || g.seq == seq)) return *f = g, true;
            held.push_back(g);
        }
        return false;
    }
    // Sends a request and does not wait for its reply.
    bool post(long seq, const std::string &body) { return send_raw(rfce::frame(seq, "request", me, body)); }
    // The engine's next call back to the driver.
    bool request(Frame *f) { return next("request", f); }
    bool answer(long seq, const std::string &body) { return send_raw(rfce::frame(seq, "reply", me, body)); }
    // The body of the reply to seq; "<no reply>" on timeout.
    std::string reply(long seq) {
        Frame f;
        return next("reply", &f, seq) ? f.body : "<no reply>";
    }
    std::string call(long seq, const std::string &body) {
        return post(seq, body) ? reply(seq) : "<send failed>";
    }
};

}  // namespace multit
