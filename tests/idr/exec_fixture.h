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
        std::string src = libdir() + "/" + name + ".ids", out = libdir() + "/" + name + ".ido";
        std::ofstream(src) << text;
        std::string cmd = std::string(ZEM_BIN_DIR) + "/zem_idr -o '" + out + "' '" + src + "'";
        int st = system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
        EXPECT_EQ(omgr_addlib(objset(), out.c_str()), 1);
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
