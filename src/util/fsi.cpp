// File size from the file's status.
#include "fsi.h"

#include <sys/stat.h>

long fsi_size(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}
