// Object libraries: one wrapped image, a Unix ar archive or an AIX small-format
// archive of wrapped images.
#pragma once
#include <cstdint>
#include "oimg.h"

#define OLIB_SIGNATURE 0x4f4c4942u  // 'OLIB'
#define OLIB_VERSION "std3.0  "

struct OLIB {
    MTXID mtx;
    int is_ar;
    char *name;
    OSTREAM *stream;
    long next;    // next member offset; -1 when none is left
    char *mname;  // module-name buffer
    unsigned mnsize;
    uint32_t signature;
    int is_aiaff;
    long fsize;  // file size, for bounds
};

OLIB *olib_open(MTXID mtx, const char *filename);
// The next member's module name, the stream standing at its object image; nil
// at the end or on failure (the library is then closed).
const char *olib_next(OLIB *lib, OSTREAM **streamp);
int olib_close(OLIB *lib);
// 1 when the latest walk ended by a failure rather than at the last member.
int olib_walk_failed(void);
int olib_write(OIMG *img, const char *filename);
