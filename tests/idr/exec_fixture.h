// Helpers of the interpreter tests: the process-wide module set, modules
// assembled from text, an execution context over a fresh stack.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ccalls.h"
#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "mtx.h"
#include "omgr.h"
#include "oseg.h"
#include "trace.h"
#include "xstk.h"

namespace exectest {

// The module set registered with the interpreter (one per process).
inline OSET *objset() {
    if (!exec_objset_registered()) {
        MTXID m = MTX_OPEN();
        exec_set_objset(omgr_createset(m));
    }
    return exec_get_objset();
}

inline std::vector<int> take_msgs() {
    std::vector<int> ids;
    int id;
    while ((id = emi_pop(0)) != 0) ids.push_back(id);
    return ids;
}

// Libraries stay readable for the process (segments are read on first use).
inline const std::string &libdir() {
    static std::string d = [] {
        char t[] = "/tmp/zem_execlibXXXXXX";
        std::string p = mkdtemp(t);
        static std::string keep = p;
        atexit([] {
            std::string cmd = "rm -rf '" + keep + "'";
            if (system(cmd.c_str()) != 0) {
            }
        });
        return p;
    }();
    return d;
}

// Assembles module name from its text and adds it to the module set; 1
// done (a failure is reported to the running test).
inline int add_module(const std::string &name, const std::string &text) {
    std::string src = libdir() + "/" + name + ".ids", out = libdir() + "/" + name + ".ido";
    std::ofstream(src) << text;
    std::string cmd = std::string(ZEM_BIN_DIR) + "/zem_idr -o '" + out + "' '" + src + "'";
    int st = system(cmd.c_str());
    bool built = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    EXPECT_TRUE(built) << text;
    int added = built ? omgr_addlib(objset(), out.c_str()) : 0;
    EXPECT_EQ(added, 1) << name;
    return built && added == 1;
}

// add_module unless the set already holds the module (kept for the process).
inline int add_module_once(const std::string &name, const std::string &text) {
    if (omgr_getobjid(objset(), name.c_str()) != OBJID_BAD) return 1;
    return add_module(name, text);
}

// module:fn with its arguments as texts: the integer it answers, -999 when
// the call failed; *is_int tells whether the answer was an integer.
inline int run_int(const char *module, const char *fn, const std::vector<std::string> &args,
                   int *is_int = nullptr) {
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    MTXID m = MTX_OPEN();
    int got_int = 0, result = 0;
    int ok = interp_run_strings(m, module, fn, (int)argv.size(), argv.data(), &got_int, &result);
    mtx_close(m);
    if (is_int) *is_int = got_int;
    return ok ? result : -999;
}

// The messages on the error stack with their texts, top first; the stack
// is emptied.
inline std::vector<std::pair<int, std::string>> take_texts() {
    std::vector<std::pair<int, std::string>> out;
    while (!emi_empty(0)) {
        const char *t = emi_gettop(0);
        std::string text = t ? t : "";
        out.emplace_back(emi_pop(0), text);
    }
    return out;
}

// What body writes to the trace with full call tracing on, stamped with a
// fixed clock.
inline FILE *&trace_capture() {
    static FILE *f = nullptr;
    return f;
}
template <typename F>
std::string traced(F body) {
    char *buf = nullptr;
    size_t len = 0;
    trace_capture() = open_memstream(&buf, &len);
    exec_trace_reset();
    exec_set_log_stream_hook([](FILE *) { return trace_capture(); });
    exec_set_trace_clock([]() -> time_t { return 1767323045; });
    exec_start_trace();
    body();
    exec_trace_reset();
    exec_set_log_stream_hook(nullptr);
    exec_set_trace_clock(nullptr);
    fclose(trace_capture());
    trace_capture() = nullptr;
    std::string text(buf, len);
    free(buf);
    return text;
}

// The profile dump after body, which starts the profile itself; the
// profile is stopped and cleared.
template <typename F>
std::string profiled(F body) {
    exec_clear_profile();
    body();
    exec_stop_profile();
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    exec_dump_profile(0, f);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    exec_clear_profile();
    return text;
}

struct ExecTest : ::testing::Test {
    std::string dir;
    MTXID mtx = MTXID_BAD;
    XSTK *xs = nullptr;
    XCON *xc = nullptr;

    void SetUp() override {
        char t[] = "/tmp/zem_execXXXXXX";
        dir = mkdtemp(t);
        objset();
        mtx = MTX_OPEN();
        xs = xstk_create(mtx);
        take_msgs();
    }
    void TearDown() override {
        take_msgs();
        mtx_close(mtx);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Assembles one module and adds it to the module set; its objid.
    int32_t load(const std::string &name, const std::string &text) {
        add_module(name, text);
        return omgr_getobjid(objset(), name.c_str());
    }
    // A top-level context of module objid over the test's stack.
    XCON *context(int32_t objid) {
        xc = exec_create_xcon(mtx, objid, xs);
        return xc;
    }
    void push_int(int32_t v, int bt = BT_INTEGER) {
        DVAL c;
        c.tword = ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
        c.utlval = MTXID_BAD;
        c.ival = v;
        xstk_push(xs, &c, 1);
    }
    void push(const DVAL &c) { xstk_push(xs, &c, 1); }
};

// A module whose code passed the load-time check, with the built-in rows
// of master in place while a test runs; its INST segment stays locked, so
// that a test can take the checked mark away (the records are then off).
struct CheckedModuleTest : ExecTest {
    int32_t mod = -1;
    OSEG *code = nullptr;
    const CCALL_ROW *const *saved = nullptr;
    void open_module(const char *name, const char *text, const CCALL_ROW *const *master) {
        saved = ccalls_get_master_table();
        ccalls_set_master_table(master);
        ASSERT_EQ(add_module_once(name, text), 1);
        mod = omgr_getobjid(objset(), name);
        code = omgr_lockseg(objset(), mod, OSID_INST);
        ASSERT_NE(code, nullptr);
        ASSERT_EQ(code->checked, 1);  // the load-time check passed
    }
    void TearDown() override {
        if (code != nullptr) {
            code->checked = 1;
            omgr_unlockseg(objset(), mod, OSID_INST);
        }
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }
};

inline DVAL cell(int bt, int flags, int64_t v, MTXID owner = MTXID_BAD) {
    DVAL c;
    c.tword = 0;
    dval_set(&c, bt, flags, owner, v);
    return c;
}

}  // namespace exectest
