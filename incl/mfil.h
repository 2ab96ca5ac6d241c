// Memory-file streams: one stream type over real files and named files held
// in memory. A name that begins with "$_754_$" names a memory file in a
// process-wide directory; any other name is a real file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fsi.h"
#include "mtx.h"

#define MFIL_SIGNATURE 0x18445f
#define MFIL_PREFIX "$_754_$"
#define MFIL_PREFIX_LEN 7

// Stream locations.
#define MFIL_MEMORY 0
#define MFIL_FILE 1
#define MFIL_UNDEF 2

// One memory file.
struct MFIL_INFO {
    MTXID mtx;              // own context, a child of the directory's root context
    int32_t capacity;       // bytes of data the buffer holds room for
    int32_t size;           // bytes of data in the file
    unsigned char *buffer;  // 4 header bytes (written by the export), then the data
    int signature;          // MFIL_SIGNATURE while the file exists
};

// One open stream.
struct MFIL_STREAM {
    MTXID mtx;             // own context (a child of the memory file's context)
    int location;          // MFIL_MEMORY, MFIL_FILE or MFIL_UNDEF
    FILE *file;            // real files only
    char mode[4];          // memory files only
    MFIL_INFO *file_info;  // memory files only
    int32_t position;      // memory files only
};

// Memory files accept the modes "r", "r+", "rb", "w", "w+"; real files pass
// the mode to the standard library. Nil on failure.
MFIL_STREAM *mfil_open(const char *name, const char *mode);
int mfil_close(MFIL_STREAM *stream);
size_t mfil_read(void *buffer, size_t size, size_t count, MFIL_STREAM *stream);
size_t mfil_write(const void *buffer, size_t size, size_t count, MFIL_STREAM *stream);
// whence 0 from the start, 1 from the position, 2 from the end; 1/0.
int mfil_seek(MFIL_STREAM *stream, long offset, int whence);
long mfil_tell(MFIL_STREAM *stream);

// Creates (or replaces the contents of) a memory file with length bytes.
int mfil_create(const char *name, const void *buffer, size_t length);
// Removing a memory file frees every stream open on it as well.
int mfil_remove(const char *name);
int mfil_discard_all(void);
// The memory file as a 4-byte big-endian length and its data; nil for a real
// file. Valid until the file grows or is removed.
const unsigned char *mfil_export(MFIL_STREAM *stream);
const char *mfil_memfile_prefix(void);
int mfil_is_memfile(const char *name);
