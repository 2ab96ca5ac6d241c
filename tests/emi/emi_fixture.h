// Shared fixture: every severity prints into a list that the test reads.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "emi.h"

struct Printed {
    int sev;
    int extra;
    std::string text;
};

// A static inside an inline function gives one list shared by every source file that includes this
// header.
inline std::vector<Printed> &printed() {
    static std::vector<Printed> list;
    return list;
}

// Answering 0 lets a flush report success.
inline int capture_print(int sev, int extra, const char *text) {
    printed().push_back(Printed{sev, extra, text});
    return 0;
}

class EmiTest : public ::testing::Test {
protected:
    void SetUp() override {
        emi_clear(0);
        printed().clear();
        unsetenv("FILELINE");
        for (int s = 0; s < 5; s++) hndl_push(s, capture_print, nullptr, nullptr);
    }
    void TearDown() override {
        // Pops one handler per severity, so a test that pushes its own must pop them first, or
        // capture_print stays installed.
        for (int s = 0; s < 5; s++) hndl_pop(s);
        emi_clear(0);
        unsetenv("FILELINE");
    }
    static std::vector<std::string> texts() {
        std::vector<std::string> v;
        for (auto &p : printed()) v.push_back(p.text);
        return v;
    }
};
