// Helpers of the attribute manager's tests: method sources and their stored
// text form, a logging compiler, and a seeded repository whose object versions
// and attribute rows are written each in a transaction of its own.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "dbat.h"
#include "dbcv.h"
#include "dstr.h"
#include "dutl.h"
#include "dbi/dbcv_support.h"

namespace amtest {

// A method module with one public function fname of params parameters
// whose body is body.
inline std::string method_source(const std::string &fname, int params, const std::string &body) {
    std::string t = "module m\nfile \"m.ids\"\ntspec int_t name=integer builtin\n";
    t += "link chk CFUNC acs Acs_chk_secur\nconst op string \"cv_delete\"\n";
    t += "function " + fname + " glob+public\n";
    for (int k = 0; k < params; k++) t += "param a" + std::to_string(k) + " frml+val\n";
    return t + "line 1\n" + body;
}

// The stored value of a method attribute: the text form of a generic string
// (or with integer set, of the generic integer 12).
inline std::string text_form(const std::string &source, bool integer = false) {
    MTXID m = MTX_OPEN();
    DVAL cell;
    cell.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    cell.utlval = m;
    cell.ptrval = dstr_create(m, source.c_str(), (int)source.size());
    if (integer) {
        cell.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_INTEGER << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
        cell.ival = 12;
    }
    dstr *t = dutl_dval2asc(m, nullptr, &cell);
    std::string out = t ? dstr_text(t) : "";
    mtx_close(m);
    return out;
}

// An installation's bin/zem_idr under home that appends a line to log at
// each run and then assembles.
inline void logging_compiler(const std::string &home, const std::string &log) {
    ASSERT_EQ(mkdir((home + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home + "/include").c_str(), 0700), 0);
    std::string wrapper = home + "/bin/zem_idr";
    std::ofstream(wrapper) << "#!/bin/sh\necho run >> '" << log << "'\nexec '" << ZEM_BIN_DIR
                           << "/zem_idr' \"$@\"\n";
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
}
// The runs that log records.
inline int compiles(const std::string &log) {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    int n = 0;
    for (char c : ss.str()) n += c == '\n';
    return n;
}

class AmRepoTest : public dbitest::CvRepoTest {
protected:
    // An object version IDS/cvtype/name/1 of the type object type, owned by
    // alice, in the root model.
    CVID make(const char *cvtype, const char *name, CVID type) {
        char s[] = "IDS", t[32], n[64], v[] = "1";
        snprintf(t, sizeof t, "%s", cvtype);
        snprintf(n, sizeof n, "%s", name);
        CVID id = 0;
        tx([&] {
            return (id = dbcv_create(s, t, n, v, "alice", "131", 1000, 0, 0, -1, type, 100, nullptr)) != 0;
        });
        return id;
    }
    // Runs f inside an outermost transaction that must commit.
    template <typename F>
    void tx(F f) {
        int level = dbt_start();
        ASSERT_EQ(level, 1);
        ASSERT_TRUE(f());
        ASSERT_EQ(dbt_commit(level), 1);
    }
};

}  // namespace amtest
