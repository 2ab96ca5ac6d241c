// Removes the automounter's path prefix from paths reported to scripts.
#include "automnt.h"
#include "testhooks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#define AUTOMNT_PREFIX_MAX 512

static bool automnt_ready = false;
static std::string automnt_prefix;
static std::string automnt_result;

const char *automnt_set_prefix(const char *text) {
    automnt_ready = true;
    automnt_prefix.clear();
    if (text == nullptr || *text == '\0') return automnt_prefix.c_str();
    // A cut prefix would strip the wrong part of a path: refuse it.
    if (strlen(text) > AUTOMNT_PREFIX_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    automnt_prefix = text;
    if (automnt_prefix.back() != '/') automnt_prefix += '/';
    return automnt_prefix.c_str();
}

const char *automnt_fix(const char *path) {
    if (!automnt_ready) automnt_set_prefix(getenv("AUTOMOUNT_FIX"));
    if (path == nullptr || automnt_prefix.empty()) return path;
    size_t n = automnt_prefix.size();
    if (strncmp(path, automnt_prefix.c_str(), n) != 0) return path;
    // Keep the prefix's closing '/'.
    automnt_result.assign(path + n - 1);
    return automnt_result.c_str();
}

void automnt_reset_for_test(void) {
    automnt_ready = false;
    automnt_prefix.clear();
    automnt_result.clear();
}
