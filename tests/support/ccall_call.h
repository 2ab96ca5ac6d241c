// Calling a module row's generated handler directly, with its arguments as
// type codes and words, as the dispatcher hands them over.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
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
    // An integer array, 0-terminated, and a string array, nil-terminated, as
    // the dispatcher passes them; kept for the call's duration.
    std::deque<std::vector<int>> ints;
    std::deque<std::vector<std::string>> texts;
    std::deque<std::vector<char *>> ptrs;
    Call &ia(std::vector<int> v) {
        v.push_back(0);
        ints.push_back(std::move(v));
        types[argc] = CCT_INTARRAY;
        vals[argc++] = (intptr_t)ints.back().data();
        return *this;
    }
    Call &sa(const std::vector<std::string> &v) {
        texts.push_back(v);
        std::vector<char *> p;
        for (std::string &t : texts.back()) p.push_back(t.data());
        p.push_back(nullptr);
        ptrs.push_back(std::move(p));
        types[argc] = CCT_STRARRAY;
        vals[argc++] = (intptr_t)ptrs.back().data();
        return *this;
    }
    int run(const char *name) {
        ccall_handler h = ccalls_lookup(name);
        EXPECT_NE(h, nullptr) << name;
        return h ? h(&res, argc, types, vals) : -1;
    }
    // The result of a row that answers a text or a list.
    std::string text() const { return res.value ? (const char *)res.value : ""; }
    // Any result as text: "void", a number, a text, list elements joined by "|".
    std::string shown() const {
        std::string out;
        switch (res.type) {
            case CCT_NONE:
                return "void";
            case CCT_INT:
                return std::to_string((int)res.value);
            case CCT_STRING:
                return text();
            case CCT_INTARRAY:
                for (const int *p = (const int *)res.value; *p; p++)
                    out += (p == (const int *)res.value ? "" : "|") + std::to_string(*p);
                return out;
            case CCT_STRARRAY:
                for (const std::string &t : list()) out += t + "|";
                if (!out.empty()) out.pop_back();
                return out;
            default:
                return "type " + std::to_string(res.type);
        }
    }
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
