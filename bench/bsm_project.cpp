// Project member lists and rebinding against the statements they issue, run
// raw through the client layer in the same process, on SQLite and on a
// private PostgreSQL cluster. Projects of 1k, 10k and 100k members: the
// project, its root directory (in versions 1 and 2 with the same sites),
// n/100 directories below the root and the files spread over them, each
// bound at a site of its own. Rebinding moves the project's root from one
// version to the other: the directories' rows move to the new version's
// sites, the rows below them stay.
//   bench_bsm_project [--rounds R]
// Prints, per size, the statements one listing and one rebind issued (read
// off the statement trace, the raw replay's own trace beside them), the best
// times of the operation and of the raw replay, their ratio, and the growth
// from 1k. Every round starts with the caches dropped, as the first
// operation after a start does. BENCH_ORDER=1 also prints the traced
// statements in order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_db.h"
#include "bsm.h"
#include "bsm_members.h"
#include "ccg.h"
#include "emi.h"
#include "exec.h"
#include "omgr.h"
#include "dbbs.h"
#include "dbcv.h"
#include "dbs.h"
#include "mtx.h"
#include "plat/String.h"
#include "sqlc.h"
#include "support/sqlc_db.h"
#include "testhooks.h"

namespace {

using benchdb::exec;
using benchdb::measure;
using benchdb::Pair;
using testsupport::SqlcBackend;

// The members of project q of n members: ids q+1 (root) ... q+n; a member's
// site has the member's id and belongs to its parent.
struct Shape {
    int q, n, dirs, files;
    int root() const { return q + 1; }
    // Version 2 of the root: the same sites (type and descriptor) under ids
    // moved by kSite2.
    int root2() const { return q + n + 1; }
    int dir(int i) const { return q + 2 + i; }
    int file(int j) const { return q + 2 + dirs + j; }
};

constexpr int kSite2 = 500000;

Shape shape(int q, int n) {
    Shape s{q, n, n / 100 > 0 ? n / 100 : 1, 0};
    s.files = n - 1 - s.dirs;
    return s;
}

std::string range(int count) {
    return "with recursive s(i) as (select 0 union all select i + 1 from s where i < " +
           std::to_string(count - 1) + ") ";
}

bool make_project(const Shape &s) {
    const std::string cv =
        "insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
        "cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) ";
    const std::string tail = ", '1', 0, NULL, 1, 100, 0";
    const std::string q = std::to_string(s.q), dirs = std::to_string(s.dirs);
    const std::string bs = "insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) ";
    const std::string bind =
        "insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, wa_time) ";
    return exec(cv + "values (" + q + ", '93', 1, 1, 'bench', 1, 0, 'SUB', 'project', 'p" + q + "'" + tail +
                ")") &&
           exec(cv + "values (" + std::to_string(s.root()) + ", '93', 1, 1, 'bench', 0, 0, 'SUB', 'dir', 'r" +
                q + "'" + tail + ")") &&
           exec(cv + range(s.dirs) + "select " + std::to_string(s.dir(0)) +
                " + i, '93', 1, 1, 'bench', 0, 0, 'SUB', 'dir', 'd" + q + "_' || i" + tail + " from s") &&
           exec(cv + range(s.files) + "select " + std::to_string(s.file(0)) +
                " + i, '93', 1, 1, 'bench', 0, 0, 'SUB', 'file', 'f" + q + "_' || i" + tail + " from s") &&
           // Sites: the root's on the project; the directories' on the root
           // in one chain; each file's on its directory, chained per directory.
           exec(bs + "values (" + std::to_string(s.root()) + ", 'root', 'SUB/dir/root/1', " + q +
                ", 21, -2)") &&
           exec(bs + range(s.dirs) + "select " + std::to_string(s.dir(0)) +
                " + i, 'd' || i, 'SUB/dir/d' || i || '/1', " + std::to_string(s.root()) +
                ", 21, case when i + 1 < " + dirs + " then " + std::to_string(s.dir(0)) +
                " + i + 1 else -2 end from s") &&
           exec(bs + range(s.files) + "select " + std::to_string(s.file(0)) +
                " + i, 'f' || i, 'SUB/file/f/1', " + std::to_string(s.dir(0)) + " + i % " + dirs +
                ", 21, case when i + " + dirs + " < " + std::to_string(s.files) + " then " +
                std::to_string(s.file(0)) + " + i + " + dirs + " else -2 end from s") &&
           exec(bind + "values (" + q + ", " + std::to_string(s.root()) + ", " + q + ", " +
                std::to_string(s.root()) + ", 1, 0, 0)") &&
           exec(bind + range(s.dirs) + "select " + q + ", " + std::to_string(s.dir(0)) + " + i, " +
                std::to_string(s.root()) + ", " + std::to_string(s.dir(0)) + " + i, 1, 0, 0 from s") &&
           exec(bind + range(s.files) + "select " + q + ", " + std::to_string(s.file(0)) + " + i, " +
                std::to_string(s.dir(0)) + " + i % " + dirs + ", " + std::to_string(s.file(0)) +
                " + i, 1, 0, 0 from s");
}

// Version 2 of the root directory with a copy of each of its sites.
bool make_root2(const Shape &s) {
    const std::string dirs = std::to_string(s.dirs), r2 = std::to_string(s.root2());
    return exec(
               "insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, "
               "subsystem, "
               "cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (" +
               r2 + ", '93', 1, 1, 'bench', 0, 0, 'SUB', 'dir', 'r" + std::to_string(s.q) +
               "', '2', 0, NULL, 1, 100, 0)") &&
           exec("insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) " + range(s.dirs) +
                "select " + std::to_string(s.dir(0) + kSite2) + " + i, 'd' || i, 'SUB/dir/d' || i || '/1', " +
                r2 + ", 21, case when i + 1 < " + dirs + " then " + std::to_string(s.dir(0) + kSite2) +
                " + i + 1 else -2 end from s");
}

// ---- the statement trace ----

std::map<std::string, long> g_seen;
void count_statement(const char *text, void *) {
    g_seen[text]++;
    if (getenv("BENCH_ORDER")) printf("  %s\n", text);
}
template <typename F>
std::map<std::string, long> traced(F f) {
    g_seen.clear();
    sqlc_set_trace(count_statement, nullptr);
    f();
    sqlc_set_trace(nullptr, nullptr);
    return g_seen;
}
void print_trace(const char *who, const std::map<std::string, long> &t) {
    for (const auto &[text, n] : t) printf("    %-7s %7ld x %s\n", who, n, text.c_str());
}

// ---- the listing ----

char *kAttrs[] = {(char *)"source", nullptr};
char *kCache[] = {(char *)"file:source", (char *)"%cv_modulo_100/%{cv_id}", nullptr};
char *kPaths[] = {(char *)"dir:source", (char *)"%cv_name", (char *)"file:source",
                  (char *)"%cv_name.%cv_version", nullptr};

long layer_list(const Shape &s) {
    // Every round reads the rows afresh, as the first listing after a start.
    dbs_uncache();
    char **l = Bsm_get_project_member_info((CVID)s.q, "/c", kAttrs, kCache, kPaths);
    long rows = 0;
    for (; l && l[rows * 8]; rows++) {
    }
    return rows;
}

// The listing's statements (as the trace shows them) with the same
// parameters: the project's bindings, its model and the model's
// "delimiter", the row of the project and of every member, and the bindings
// below the root and each directory.
long raw_list(const Shape &s) {
    if (!sqlc_prepared("raw_all")) {
        sqlc_prepare("raw_all",
                     "select has_bound_bs, has_parent, has_child, create_time from bind where has_asm = ?");
        sqlc_declare("raw_all_c", "raw_all");
        sqlc_prepare(
            "raw_below",
            "select has_bound_bs, has_child, create_time from bind where has_asm = ? and has_parent = ?");
        sqlc_declare("raw_below_c", "raw_below");
        sqlc_prepare("raw_model", "select has_model from compver where id = ?");
        sqlc_prepare(
            "raw_attr",
            "select id, modify_time, textval, has_attype from attrib where is_attr_of = ? and name = ?");
        sqlc_prepare("raw_cv",
                     "select status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, "
                     "name, version, release, is_product, has_cvtype, has_model, has_super_type from compver "
                     "where id = ?");
    }
    int32_t a, b, c, d;
    sqlc_out o4[4] = {sqlc_oint(&a), sqlc_oint(&b), sqlc_oint(&c), sqlc_oint(&d)};
    sqlc_param all[1] = {sqlc_pint(s.q)};
    std::vector<bindinfo> bindings;
    sqlc_open("raw_all_c", all, 1);
    while (sqlc_fetch("raw_all_c", o4, 4) == 0) bindings.push_back({b, c, a, d});
    sqlc_close("raw_all_c");
    int32_t model = 0;
    sqlc_out mo = sqlc_oint(&model);
    sqlc_select1("raw_model", all, 1, &mo, 1);
    char textval[1024];
    int tind = 0;
    sqlc_out ao[4] = {sqlc_oint(&a), sqlc_oint(&b), sqlc_ostr(textval, sizeof textval, &tind), sqlc_oint(&c)};
    sqlc_param at[2] = {sqlc_pint(model), sqlc_pstr("delimiter")};
    sqlc_select1("raw_attr", at, 2, ao, 4);
    // The row's columns: texts 0, 3, 6-9; integers the others.
    char text[15][160];
    int32_t ints[15];
    int ind[15];
    sqlc_out row[15];
    for (int k = 0; k < 15; k++)
        row[k] = k == 0 || k == 3 || (k >= 6 && k <= 9) ? sqlc_ostr(text[k], sizeof text[k], &ind[k])
                                                        : sqlc_oint(&ints[k], &ind[k]);
    long rows = 0;
    auto read_cv = [&](int32_t id) {
        sqlc_param in[1] = {sqlc_pint(id)};
        if (sqlc_select1("raw_cv", in, 1, row, 15) == 0) rows++;
    };
    read_cv(s.q);
    read_cv(s.root());
    std::vector<int32_t> dirs = {s.root()};
    sqlc_out o3[3] = {sqlc_oint(&a), sqlc_oint(&b), sqlc_oint(&c)};
    for (size_t k = 0; k < dirs.size(); k++) {
        sqlc_param in[2] = {sqlc_pint(s.q), sqlc_pint(dirs[k])};
        std::vector<int32_t> children;
        sqlc_open("raw_below_c", in, 2);
        while (sqlc_fetch("raw_below_c", o3, 3) == 0) children.push_back(b);
        sqlc_close("raw_below_c");
        for (int32_t ch : children) {
            read_cv(ch);
            if (strcmp(text[7], "dir") == 0) dirs.push_back(ch);
        }
    }
    return rows;
}

// ---- rebinding ----

// The root version bound at the project's site now.
std::map<int, int> g_bound;

// Rebinds the project's site from the bound root version to the other one,
// as the first operation after a start (caches dropped); the rows moved.
long layer_rebind(const Shape &s) {
    dbs_uncache();
    dbbs_cache_invalidate(0);
    int from = g_bound[s.q], to = from == s.root() ? s.root2() : s.root();
    if (Bsm_rebind((BSID)s.root(), (CVID)s.q, (CVID)to) != 1) {
        emi_flush(0);
        return -1;
    }
    g_bound[s.q] = to;
    return s.dirs;
}

// The default rebind's statements (as the trace shows them) with the same
// parameters, in its two transactions with the change counter's statements:
// the site, its owner and the three versions, the sites of both root
// versions, the project's bindings, each moved member's binding at its old
// and new site, the moves, the root's new child, then the project's modify
// time.
struct RawTx {
    bool pg = sqlc_backend() == SQLC_POSTGRES;
    void begin() {
        sqlc_begin();
        int32_t v = 0;
        sqlc_out o = sqlc_oint(&v);
        sqlc_select1(pg ? "raw_cnt_pg" : "raw_cnt", nullptr, 0, &o, 1);
    }
    void commit() {
        // (The client layer's PostgreSQL commit asks for the transaction id itself.)
        if (!pg) sqlc_execute("raw_cnt_up", nullptr, 0);
        sqlc_commit();
        char next[32];
        sqlc_out o = sqlc_ostr(next, sizeof next);
        if (pg) sqlc_select1("raw_next", nullptr, 0, &o, 1);
    }
};

void prepare_rebind() {
    if (sqlc_prepared("raw_rb_site")) return;
    const char *st[][2] = {
        {"raw_cnt", "select nextid from control where id = 4"},
        {"raw_cnt_up", "update control set nextid = nextid + 1 where id = 4"},
        {"raw_cnt_pg", "select case when is_called then last_value else 0 end from repository_changes"},
        {"raw_next", "select nextval('repository_changes')"},
        {"raw_rb_site",
         "select tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where id = ?"},
        {"raw_rb_owner", "select is_bsite_of from bsite where id = ?"},
        {"raw_rb_bound", "select has_child from bind where has_asm = ? and has_bound_bs = ?"},
        {"raw_rb_child", "select has_child from bind where has_asm = ? and has_parent = ?"},
        {"raw_rb_sites", "select id, info, has_bstype from bsite where is_bsite_of = ?"},
        {"raw_rb_move",
         "update bind set has_parent = ?, has_bound_bs = ?, create_time = ? where has_asm = ? and "
         "has_bound_bs = ?"},
        {"raw_rb_set",
         "update bind set has_child = ?, create_time = ?, sync_time = ? where has_asm = ? and "
         "has_bound_bs = ?"},
        {"raw_rb_touch", "update compver set modify_time = ? where id = ?"},
    };
    // The change counter's statements of this backend, and the rebind's.
    const bool pg = sqlc_backend() == SQLC_POSTGRES;
    for (auto &x : st) {
        std::string n = x[0];
        bool counter = n.rfind("raw_rb", 0) != 0, pg_only = n == "raw_cnt_pg" || n == "raw_next";
        if (!counter || pg == pg_only) sqlc_prepare(x[0], x[1]);
    }
    sqlc_declare("raw_rb_sites_c", "raw_rb_sites");
}

long raw_rebind(const Shape &s) {
    prepare_rebind();
    if (!sqlc_prepared("raw_cv")) raw_list(s);  // the row statement
    const int from = g_bound[s.q], to = from == s.root() ? s.root2() : s.root(), site = s.root();
    RawTx tx;
    tx.begin();
    char text[4][256];
    int32_t v[4] = {0, 0, 0, 0};
    int ind[8];
    sqlc_out row[6] = {sqlc_ostr(text[0], 256, &ind[0]), sqlc_ostr(text[1], 256, &ind[1]),
                       sqlc_ostr(text[2], 256, &ind[2]), sqlc_oint(&v[0], &ind[3]),
                       sqlc_oint(&v[1], &ind[4]),        sqlc_oint(&v[2], &ind[5])};
    int32_t one = 0;
    sqlc_out o1 = sqlc_oint(&one);
    auto by_id = [](int id) { return sqlc_param{sqlc_pint(id)}; };
    auto pair = [](int a, int b) { return std::vector<sqlc_param>{sqlc_pint(a), sqlc_pint(b)}; };
    sqlc_param in = by_id(site);
    sqlc_select1("raw_rb_site", &in, 1, row, 6);
    for (int k = 0; k < 2; k++) sqlc_select1("raw_rb_owner", &in, 1, &o1, 1);
    // The row statement's outputs, as raw_list reads them.
    char cvtext[15][160];
    int32_t cvint[15];
    int cvind[15];
    sqlc_out cvrow[15];
    for (int k = 0; k < 15; k++)
        cvrow[k] = k == 0 || k == 3 || (k >= 6 && k <= 9) ? sqlc_ostr(cvtext[k], sizeof cvtext[k], &cvind[k])
                                                          : sqlc_oint(&cvint[k], &cvind[k]);
    for (int id : {s.q, to}) {
        sqlc_param cv = by_id(id);
        sqlc_select1("raw_cv", &cv, 1, cvrow, 15);
    }
    std::vector<sqlc_param> at = pair(s.q, site);
    sqlc_select1("raw_rb_bound", at.data(), 2, &o1, 1);
    // The sites of both versions, in stored order.
    std::vector<std::pair<int32_t, std::string>> old_sites, new_sites;
    for (auto [id, out] : {std::pair<int, std::vector<std::pair<int32_t, std::string>> *>{from, &old_sites},
                           {to, &new_sites}}) {
        sqlc_param in = by_id(id);
        int32_t sid = 0, type = 0;
        char info[256];
        sqlc_out so[3] = {sqlc_oint(&sid), sqlc_ostr(info, sizeof info), sqlc_oint(&type)};
        sqlc_open("raw_rb_sites_c", &in, 1);
        while (sqlc_fetch("raw_rb_sites_c", so, 3) == 0) out->push_back({sid, info});
        sqlc_close("raw_rb_sites_c");
    }
    // The project's bindings; the members bound at the old version's sites.
    int32_t a, b, c, d;
    sqlc_out o4[4] = {sqlc_oint(&a), sqlc_oint(&b), sqlc_oint(&c), sqlc_oint(&d)};
    sqlc_param all = by_id(s.q);
    std::vector<bindinfo> moved;
    sqlc_open("raw_all_c", &all, 1);
    while (sqlc_fetch("raw_all_c", o4, 4) == 0)
        if (b == from) moved.push_back({b, c, a, d});
    sqlc_close("raw_all_c");
    std::vector<sqlc_param> below = pair(s.q, from);
    sqlc_select1("raw_rb_child", below.data(), 2, &o1, 1);
    // Partners one to one by descriptor, each checked free in both passes.
    std::map<std::string, int32_t> partner;
    for (auto &[id, info] : new_sites) partner.emplace(info, id);
    std::map<int32_t, int32_t> to_site;
    for (auto &[id, info] : old_sites) to_site[id] = partner[info];
    for (int pass = 0; pass < 2; pass++)
        for (const bindinfo &m : moved) {
            std::vector<sqlc_param> p = pair(s.q, to_site[m.bsid]);
            sqlc_select1("raw_rb_bound", p.data(), 2, &o1, 1);
        }
    std::vector<sqlc_param> again = pair(s.q, site);
    sqlc_select1("raw_rb_bound", again.data(), 2, &o1, 1);
    for (const bindinfo &m : moved) {
        sqlc_param p[5] = {sqlc_pint(to), sqlc_pint(to_site[m.bsid]), sqlc_pint(m.create_time),
                           sqlc_pint(s.q), sqlc_pint(m.bsid)};
        sqlc_execute("raw_rb_move", p, 5);
    }
    sqlc_param set[5] = {sqlc_pint(to), sqlc_pint(2), sqlc_pint(0), sqlc_pint(s.q), sqlc_pint(site)};
    sqlc_execute("raw_rb_set", set, 5);
    tx.commit();
    tx.begin();
    sqlc_param touch[2] = {sqlc_pint(3), sqlc_pint(s.q)};
    sqlc_execute("raw_rb_touch", touch, 2);
    tx.commit();
    g_bound[s.q] = to;
    return (long)moved.size();
}

void report(const char *what, const char *backend, int n, const Pair &p, double base) {
    printf("%-8s %-6s %6d members: layer %.4f s raw %.4f s ratio %.2f (rows %ld/%ld) growth from 1k %.1f\n",
           what, backend, n, p.layer, p.raw, p.layer / p.raw, p.rows_layer, p.rows_raw,
           base > 0 ? p.layer / base : 1.0);
    fflush(stdout);
}

void rebind(const char *name, const std::vector<Shape> &shapes, int rounds) {
    for (const Shape &s : shapes) {
        g_bound[s.q] = s.root();
        if (!make_root2(s)) return;
    }
    const Shape &first = shapes[0];
    // A round trip first: what is read once per process is then read.
    if (layer_rebind(first) < 0 || layer_rebind(first) < 0) {
        printf("rebind  %-6s not available\n", name);
        return;
    }
    printf("statements of one rebind of %d members (%s):\n", first.n, name);
    print_trace("rebind", traced([&] { layer_rebind(first); }));
    print_trace("raw", traced([&] { raw_rebind(first); }));
    double base = 0;
    for (const Shape &s : shapes) {
        Pair p = measure(
            rounds, [&] { return layer_rebind(s); }, [&] { return raw_rebind(s); });
        report("rebind", name, s.n, p, base);
        if (base == 0) base = p.layer;
    }
}

bool run(SqlcBackend b, int rounds) {
    testsupport::SqlcDb db;
    if (!benchdb::open_repository(db, b)) return false;
    dbs_test_adopt("/repo/path");
    Str_SetCaseMode(1);
    if (dbcv_cache_init() != 1) return false;
    const int sizes[] = {1000, 10000, 100000};
    std::vector<Shape> shapes;
    for (int k = 0; k < 3; k++) {
        shapes.push_back(shape(1000000 * (k + 1), sizes[k]));
        if (!make_project(shapes.back())) return false;
    }
    if (!exec("update statistics")) return false;
    const char *name = b == SqlcBackend::sqlite ? "sqlite" : "pg";
    // The statements of one listing of the smallest project, and the replay's.
    const Shape &first = shapes[0];
    printf("statements of one listing of %d members (%s):\n", first.n, name);
    print_trace("listing", traced([&] { layer_list(first); }));
    print_trace("raw", traced([&] { raw_list(first); }));
    double base = 0;
    for (const Shape &s : shapes) {
        Pair p = measure(
            rounds, [&] { return layer_list(s); }, [&] { return raw_list(s); });
        report("members", name, s.n, p, base);
        if (base == 0) base = p.layer;
    }
    rebind(name, shapes, rounds);
    sqlc_close_database();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // The engine's module glue and the sample library (events, scheduler).
    ccg_install();
    std::string src = __FILE__, lib = "/tmp/bench_bsm_sample.a";
    src = src.substr(0, src.rfind("/bench/"));
    if (system((src + "/scripts/lib/build-lib " ZEM_BIN_DIR "/zem_idr " + lib).c_str()) != 0) return 1;
    exec_set_objset(omgr_createset(MTX_OPEN()));
    if (omgr_addlib(exec_get_objset(), lib.c_str()) != 1) return 1;
    return benchdb::run_both(argc, argv, 3, run);
}
