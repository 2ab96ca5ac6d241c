// Shared helpers of the path module (Path.cpp, PathOps.cpp).
#pragma once
#include <string>

#include "plat/Path.h"

namespace pathi {

// Normalised form of path; false with errno (EINVAL, ENAMETOOLONG).
bool normalize(const char *path, std::string &out);
// Absolute normalised form; false with errno.
bool make_absolute(const char *path, std::string &out);
// The path without its last component (s normalised).
std::string remove_last(const std::string &s);
// Copies s into a result buffer of PATH_MAXLEN + 1 bytes; NULL with
// ENAMETOOLONG when it is longer.
char *out(char *buf, const std::string &s);
// Home directory of user (NULL or empty: the effective user).
bool home_of(const char *user, std::string &home);

}  // namespace pathi
