// Calling a module row's generated handler directly, with its arguments as
// type codes and words, as the dispatcher hands them over.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ccalls.h"
#include "dval.h"

namespace ccgtest {

struct Call {
    ccall_result res = {nullptr, 0, 0, MTXID_BAD};
    int types[CCALLS_MAX_ARGS] = {};
    intptr_t vals[CCALLS_MAX_ARGS] = {};
    int argc = 0;
    Call &i(int v) {
        types[argc] = CCT_INT;
        vals[argc++] = v;
        return *this;
    }
    Call &s(const char *v) {
        types[argc] = CCT_STRING;
        vals[argc++] = (intptr_t)v;
        return *this;
    }
    Call &d(DVAL *v) {
        types[argc] = CCT_DVAL;
        vals[argc++] = (intptr_t)v;
        return *this;
    }
    int run(const char *name) {
        ccall_handler h = ccalls_lookup(name);
        EXPECT_NE(h, nullptr) << name;
        return h ? h(&res, argc, types, vals) : -1;
    }
    // The result of a row that answers a text or a list.
    std::string text() const { return res.value ? (const char *)res.value : ""; }
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        for (char **p = (char **)res.value; p && *p; p++) out.push_back(*p);
        return out;
    }
};

// Runs the row, which must carry the call out, and gives its integer result,
// its text, or its list sorted.
inline int num(Call c, const char *entry) {
    EXPECT_EQ(c.run(entry), 1) << entry;
    return (int)c.res.value;
}
inline std::string text(Call c, const char *entry) {
    EXPECT_EQ(c.run(entry), 1) << entry;
    return c.text();
}
inline std::vector<std::string> sorted_list(Call c, const char *entry) {
    EXPECT_EQ(c.run(entry), 1) << entry;
    EXPECT_EQ(c.res.type, CCT_STRARRAY) << entry;
    std::vector<std::string> l = c.list();
    std::sort(l.begin(), l.end());
    return l;
}

}  // namespace ccgtest
