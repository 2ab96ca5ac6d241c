// One direct call of a module row's handler with typed arguments:
//   testsupport::CcallRow c; c.i(7).s("x"); c.run("acs:Acs_chk_tran");
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "ccalls.h"

namespace testsupport {

// Collects typed arguments in the parallel arrays types and vals, then looks up a handler by name
// and runs it on them, leaving its answer in res.
struct CcallRow {
    ccall_result res = {nullptr, 0, 0, MTXID_BAD};
    int types[CCALLS_MAX_ARGS] = {};
    intptr_t vals[CCALLS_MAX_ARGS] = {};
    int argc = 0;
    // Pointers are stored as plain words, so their targets must live until run() returns. At most
    // CCALLS_MAX_ARGS arguments fit.
    CcallRow &arg(int type, intptr_t v) {
        types[argc] = type;
        vals[argc++] = v;
        return *this;
    }
    CcallRow &i(int v) { return arg(CCT_INT, v); }
    CcallRow &s(const char *v) { return arg(CCT_STRING, (intptr_t)v); }
    CcallRow &sa(char **v) { return arg(CCT_STRARRAY, (intptr_t)v); }
    CcallRow &ia(const int *v) { return arg(CCT_INTARRAY, (intptr_t)v); }
    int run(const char *name) {
        ccall_handler h = ccalls_lookup(name);
        EXPECT_NE(h, nullptr) << name;
        // An unknown name gives -1 besides the test failure.
        return h ? h(&res, argc, types, vals) : -1;
    }
    const char *text() const { return (const char *)res.value; }
};

}  // namespace testsupport
