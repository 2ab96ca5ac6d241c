// Helpers of the module tests: a file's bytes and the messages left on the
// error stack.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emi.h"

namespace modtest {

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The ids on the stack, oldest first; the stack is left empty.
inline std::vector<int> take_msgs() {
    std::vector<int> ids;
    while (!emi_empty(0)) {
        ids.insert(ids.begin(), emi_top(0));
        emi_pop(0);
    }
    return ids;
}

}  // namespace modtest
