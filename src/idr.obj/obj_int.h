// Private helpers of the object-code modules.
#pragma once
#include <cstdio>
#include <cstdlib>

[[noreturn]] void obj_assert_fail(const char *expr, const char *file, int line);
#define OBJ_ASSERT(e) ((e) ? (void)0 : obj_assert_fail(#e, __FILE__, __LINE__))
#define OBJ_NILCHK(p) ((p) ? (void)0 : obj_nil_fail(__FILE__, __LINE__))
[[noreturn]] void obj_nil_fail(const char *file, int line);

#include "mfil.h"
// Stream operations in the standard library's conventions.
static inline size_t os_read(void *b, size_t n, MFIL_STREAM *s) {
    return mfil_read(b, 1, n, s);
}
static inline size_t os_write(const void *b, size_t n, MFIL_STREAM *s) {
    return mfil_write(b, 1, n, s);
}
static inline int os_seek(MFIL_STREAM *s, long off, int whence) {
    return mfil_seek(s, off, whence) ? 0 : -1;
}
static inline long os_tell(MFIL_STREAM *s) {
    return mfil_tell(s);
}
static inline MFIL_STREAM *os_open(const char *name, int write) {
    if (mfil_is_memfile(name)) return mfil_open(name, write ? "w" : "rb");
    return mfil_open(name, write ? "wb" : "rb");  // close-on-exec by mfil
}
static inline int os_close(MFIL_STREAM *s) {
    if (mfil_close(s)) return 0;
    mfil_close(s);  // a failed close keeps the record until a second close
    return -1;
}
