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

#include "dval.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "mtx.h"
#include "omgr.h"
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

inline DVAL cell(int bt, int flags, int64_t v, MTXID owner = MTXID_BAD) {
    DVAL c;
    c.tword = 0;
    dval_set(&c, bt, flags, owner, v);
    return c;
}

}  // namespace exectest
