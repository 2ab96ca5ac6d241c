// File size of a real file.
#pragma once

// Size in bytes from the file's status; -1 when it cannot be examined.
long fsi_size(const char *path);
