// Memory-file streams: real files through the standard library, memory files
// in a process-wide directory of named buffers.
#include "mfil.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "htbl.h"
#include "plat/Fdio.h"

// Offers stdio-like open, read, write, seek, tell and close over two kinds of storage: a name with
// the memory prefix leads to a named buffer, other names to a FILE on disk. A hash table maps each
// memory name to its file record, while each stream keeps its own position, so several streams can
// work on one buffer. Ownership follows the contexts: the root is the parent of each memory file's
// context, and that one is the parent of the streams opened on the file. A file's signature is
// cleared before its context is closed, and stream calls check it.
#define MFIL_FIRST_CAPACITY 1024
// Leaves room for the 4 bytes in front of the data, so that the whole block still counts within 32
// bits.
#define MFIL_MAX_CAPACITY (INT32_MAX - 4)

#define MFIL_CHECK(cond)                                         \
    do {                                                         \
        if (!(cond)) mtx_assert_fail(#cond, __FILE__, __LINE__); \
    } while (0)

#define MFIL_NIL(p)                                       \
    do {                                                  \
        if ((p) == nullptr) nil_fail(__FILE__, __LINE__); \
    } while (0)

// Both are made on first use by mfil_dir_ready. mfil_discard_all empties the directory but keeps
// it, whereas the root is closed and made anew by the next memory open.
static HTBLID mfil_directory = HTBLID_BAD;
static MTXID mfil_root = MTXID_BAD;

[[noreturn]] static void nil_fail(const char *file, int line) {
    fprintf(stderr, "Illegal nil pointer: file %s, line %d\n", file, line);
    fflush(stderr);
    abort();
}

const char *mfil_memfile_prefix(void) {
    return MFIL_PREFIX;
}

int mfil_is_memfile(const char *name) {
    return name != nullptr && strncmp(name, MFIL_PREFIX, MFIL_PREFIX_LEN) == 0 ? 1 : 0;
}

// The contents start behind 4 bytes kept for the length that mfil_export writes. Fetch this
// pointer again after mfil_grow, which may move the buffer.
static unsigned char *mfil_data(MFIL_INFO *info) {
    return info->buffer + 4;
}

// Grows a memory file by need bytes; the file keeps its buffer on failure.
static bool mfil_grow(MFIL_INFO *info, int64_t need) {
    // A quarter is added on top of the need, so a run of small appends does not reallocate each
    // time: at capacity 1024, a write ending at 1030 needs 6 more and gives 1024 + 256 + 6 = 1286.
    // The sum is made in 64 bits and tested before it is narrowed.
    int64_t capacity = static_cast<int64_t>(info->capacity) + info->capacity / 4 + need;
    if (capacity > MFIL_MAX_CAPACITY) {
        errno = EFBIG;
        return false;
    }
    void *grown = mtx_realloc(info->mtx, info->buffer, static_cast<unsigned>(4 + capacity));
    if (grown == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // The added bytes are not cleared here; mfil_seek and mfil_write zero a gap before it can
    // become part of the file.
    info->buffer = static_cast<unsigned char *>(grown);
    info->capacity = static_cast<int32_t>(capacity);
    return true;
}

static bool mfil_dir_ready() {
    if (mfil_directory == HTBLID_BAD) {
        HTBLID dir = htbl_create(MTXID_BAD);
        if (dir == HTBLID_BAD) return false;
        mfil_directory = dir;
    }
    if (mfil_root == MTXID_BAD) {
        MTXID root = MTX_OPEN();
        if (root == MTXID_BAD) return false;
        mfil_root = root;
    }
    return true;
}

// Needs mfil_dir_ready to have succeeded. The record enters the directory last, so a failure on
// the way only has to close the new context.
static MFIL_INFO *mfil_new_file(const char *name) {
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return nullptr;
    MFIL_INFO *info = static_cast<MFIL_INFO *>(mtx_alloc(mtx, sizeof(MFIL_INFO)));
    if (info == nullptr || !mtx_set_parent(mfil_root, mtx)) {
        mtx_close(mtx);
        return nullptr;
    }
    memset(info, 0, sizeof *info);
    info->mtx = mtx;
    info->capacity = MFIL_FIRST_CAPACITY;
    info->size = 0;
    info->buffer = static_cast<unsigned char *>(mtx_alloc(mtx, 4 + MFIL_FIRST_CAPACITY));
    if (info->buffer == nullptr) {
        mtx_close(mtx);
        return nullptr;
    }
    memset(info->buffer, 0, 4 + MFIL_FIRST_CAPACITY);
    info->signature = MFIL_SIGNATURE;
    // The table copies the name but holds only the record's address as its value.
    if (!htbl_set(mfil_directory, name, reinterpret_cast<HTBL_VALUE>(info))) {
        mtx_close(mtx);
        return nullptr;
    }
    return info;
}

// Compares whole strings, so for memory files a spelling such as "wb" or "rb+" is not accepted.
static bool mode_is(const char *mode, std::initializer_list<const char *> modes) {
    for (const char *m : modes)
        if (strcmp(mode, m) == 0) return true;
    return false;
}

static MFIL_STREAM *mfil_open_memory(const char *name, const char *mode) {
    if (!mode_is(mode, {"r", "r+", "rb", "w", "w+"})) {
        errno = EINVAL;
        return nullptr;
    }
    if (!mfil_dir_ready()) return nullptr;
    bool truncate = mode_is(mode, {"w", "w+"});
    bool created = false;
    MFIL_INFO *info = reinterpret_cast<MFIL_INFO *>(htbl_get(mfil_directory, name));
    if (info == nullptr) {
        // Only the truncating modes may create a file; the reading ones, "r+" included, need an
        // existing one.
        if (!truncate) {
            errno = ENOENT;
            return nullptr;
        }
        info = mfil_new_file(name);
        if (info == nullptr) return nullptr;
        created = true;
    }

    MTXID mtx = MTX_OPEN();
    MFIL_STREAM *stream = nullptr;
    if (mtx != MTXID_BAD) stream = static_cast<MFIL_STREAM *>(mtx_alloc(mtx, sizeof(MFIL_STREAM)));
    if (stream == nullptr || !mtx_set_parent(info->mtx, mtx)) {
        if (mtx != MTXID_BAD) mtx_close(mtx);
        // A file made for this open goes again, leaving the directory as it was.
        if (created) {
            htbl_delete(mfil_directory, name);
            info->signature = 0;
            mtx_close(info->mtx);
        }
        errno = ENOMEM;
        return nullptr;
    }
    memset(stream, 0, sizeof *stream);
    // Done only now that the stream exists, so a failed open leaves the old contents alone. The
    // buffer and its capacity stay for reuse, and other streams may be left with positions past
    // the new size.
    if (truncate) info->size = 0;
    stream->mtx = mtx;
    stream->location = MFIL_MEMORY;
    stream->file = nullptr;
    snprintf(stream->mode, sizeof stream->mode, "%s", mode);
    stream->file_info = info;
    stream->position = 0;
    return stream;
}

static MFIL_STREAM *mfil_open_file(const char *name, const char *mode) {
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return nullptr;
    MFIL_STREAM *stream = static_cast<MFIL_STREAM *>(mtx_alloc(mtx, sizeof(MFIL_STREAM)));
    if (stream == nullptr) {
        mtx_close(mtx);
        errno = ENOMEM;
        return nullptr;
    }
    memset(stream, 0, sizeof *stream);
    // The descriptor is close-on-exec.
    std::string fmode = std::string(mode) + "e";
    // Files opened for reading are read whole: a FIFO or device is refused
    // (EINVAL) without waiting on it.
    bool reading = strcmp(mode, "r") == 0 || strcmp(mode, "rb") == 0;
    auto open_once = [&]() -> FILE * {
        if (!reading) return fopen(name, fmode.c_str());
        int fd = fdio_open_regular(name);
        if (fd < 0) return nullptr;
        FILE *f = fdopen(fd, mode);
        if (f == nullptr) {
            // close may change errno, and the caller reports the reason fdopen failed.
            int err = errno;
            close(fd);
            errno = err;
        }
        return f;
    };
    FILE *file = open_once();
    if (file == nullptr) {
        // Saved before printing, which may change errno. An interrupted open is tried once more
        // after a second; other errors are final.
        int err = errno;
        fprintf(stderr, "open file failed %d\n", err);
        if (err == EINTR) {
            fprintf(stderr, "retrying\n");
            sleep(1);
            file = open_once();
        }
        if (file == nullptr) {
            err = errno;
            mtx_close(mtx);
            errno = err;
            return nullptr;
        }
    }
    stream->mtx = mtx;
    stream->location = MFIL_FILE;
    stream->file = file;
    stream->file_info = nullptr;
    return stream;
}

MFIL_STREAM *mfil_open(const char *name, const char *mode) {
    MFIL_NIL(name);
    MFIL_NIL(mode);
    if (mfil_is_memfile(name)) return mfil_open_memory(name, mode);
    return mfil_open_file(name, mode);
}

int mfil_close(MFIL_STREAM *stream) {
    MFIL_NIL(stream);
    MFIL_CHECK(stream->location != MFIL_UNDEF);
    // A memory stream skips this: closing it releases the stream's record, while the named file
    // stays in the directory for later opens.
    if (stream->location == MFIL_FILE && stream->file != nullptr) {
        FILE *file = stream->file;
        // The handle is released even when the close fails; the stream stays
        // open without it, so that a second close frees the record.
        stream->file = nullptr;
        if (fclose(file) != 0) return 0;
    }
    stream->location = MFIL_UNDEF;
    return mtx_close(stream->mtx);
}

static bool can_read(const MFIL_STREAM *stream) {
    return mode_is(stream->mode, {"r", "r+", "rb", "w+"});
}

static bool can_write(const MFIL_STREAM *stream) {
    return mode_is(stream->mode, {"w", "w+", "r+"});
}

// Checks a stream; true for a disk stream, whose FILE is then put in *file
// (nil with EBADF once it is closed).
static bool on_disk(MFIL_STREAM *stream, FILE **file) {
    MFIL_NIL(stream);
    MFIL_CHECK(stream->location != MFIL_UNDEF);
    if (stream->location != MFIL_FILE) {
        MFIL_CHECK(stream->file_info->signature == MFIL_SIGNATURE);
        return false;
    }
    *file = stream->file;
    if (*file == nullptr) errno = EBADF;
    return true;
}

size_t mfil_read(void *buffer, size_t size, size_t count, MFIL_STREAM *stream) {
    FILE *f;
    if (on_disk(stream, &f)) return f ? fread(buffer, size, count, f) : 0;
    MFIL_INFO *info = stream->file_info;
    // A position at or past the size, as after a truncation through another stream, reads nothing;
    // the test also keeps the subtraction below positive.
    if (!can_read(stream) || size < 1 || count == 0 || stream->position >= info->size) return 0;
    size_t left = static_cast<size_t>(info->size - stream->position);
    // Cut to the bytes left; count <= left / size keeps size * count in range.
    size_t n = count > left / size ? left : size * count;
    MFIL_NIL(buffer);
    memcpy(buffer, mfil_data(info) + stream->position, n);
    stream->position += static_cast<int32_t>(n);
    // Only whole items are counted, though a partial one is copied and passed over too. With 10
    // bytes left, size 4 and count 3, all 10 bytes are copied, the position moves by 10 and the
    // result is 2.
    return n / size;
}

size_t mfil_write(const void *buffer, size_t size, size_t count, MFIL_STREAM *stream) {
    FILE *f;
    if (on_disk(stream, &f)) return f ? fwrite(buffer, size, count, f) : 0;
    MFIL_INFO *info = stream->file_info;
    if (!can_write(stream) || size < 1 || count == 0) return 0;
    // A file never holds more than its 32-bit size can count.
    if (count > static_cast<size_t>(MFIL_MAX_CAPACITY) / size ||
        static_cast<int64_t>(size * count) > MFIL_MAX_CAPACITY - stream->position) {
        errno = EFBIG;
        return 0;
    }
    // The limits tested above keep both the product and the end within 32 bits, so the narrowing
    // below loses nothing.
    int64_t n = static_cast<int64_t>(size * count);
    int64_t end = stream->position + n;
    // Growing comes before any change to data or position, so a failed write leaves the file as it
    // was. A memory write stores all items or none.
    if (end > info->capacity && !mfil_grow(info, end - info->capacity)) return 0;
    MFIL_NIL(buffer);
    // A position past the size (another stream truncated the file) leaves zeros behind.
    if (stream->position > info->size)
        memset(mfil_data(info) + info->size, 0, static_cast<size_t>(stream->position - info->size));
    memcpy(mfil_data(info) + stream->position, buffer, static_cast<size_t>(n));
    stream->position = static_cast<int32_t>(end);
    // The size only rises: writing 3 bytes at position 4 of a 10-byte file leaves it at 10.
    if (stream->position > info->size) info->size = stream->position;
    return count;
}

// Returns 1 for success and 0 for failure, unlike fseek.
int mfil_seek(MFIL_STREAM *stream, long offset, int whence) {
    FILE *f;
    if (on_disk(stream, &f)) return f && fseek(f, offset, whence) == 0 ? 1 : 0;
    MFIL_INFO *info = stream->file_info;
    int64_t base;
    switch (whence) {
        case 0:
            base = 0;
            break;
        case 1:
            base = stream->position;
            break;
        case 2:
            base = info->size;
            break;
        default:
            errno = EINVAL;
            return 0;
    }
    // Never before the data, never beyond what a 32-bit size can count.
    if ((offset < 0 && offset < -base) || (offset > 0 && offset > MFIL_MAX_CAPACITY - base)) {
        errno = offset < 0 ? EINVAL : EFBIG;
        return 0;
    }
    // Lies between 0 and the maximum by the test above: from the end of a 100-byte file, offset
    // -100 gives 0, while -101 was refused.
    int64_t p = base + offset;
    if (p > info->capacity && !mfil_grow(info, p - info->capacity)) return 0;
    // The gap is zeroed but the size stays until something is written: with 10 bytes, seeking to
    // 20 and writing 5 makes the size 25, with zeros in bytes 10 to 19.
    if (p > info->size) memset(mfil_data(info) + info->size, 0, static_cast<size_t>(p - info->size));
    stream->position = static_cast<int32_t>(p);
    return 1;
}

long mfil_tell(MFIL_STREAM *stream) {
    FILE *f;
    if (on_disk(stream, &f)) return f ? ftell(f) : -1;
    return stream->position;
}

int mfil_create(const char *name, const void *buffer, size_t length) {
    MFIL_NIL(name);
    if (!mfil_is_memfile(name)) return 0;
    MFIL_STREAM *stream = mfil_open(name, "w");
    if (stream == nullptr) return 0;
    // Passed as one item of length bytes, so the result can only be 1 or 0.
    size_t written = mfil_write(buffer, length, 1, stream);
    int closed = mfil_close(stream);
    return written == 1 && closed ? 1 : 0;
}

int mfil_remove(const char *name) {
    MFIL_NIL(name);
    if (mfil_directory == HTBLID_BAD) return 0;
    // Fetched before the delete, since the directory entry is what leads to the record.
    MFIL_INFO *info = reinterpret_cast<MFIL_INFO *>(htbl_get(mfil_directory, name));
    if (info == nullptr) return 0;
    if (!htbl_delete(mfil_directory, name)) return 0;
    info->signature = 0;
    return mtx_close(info->mtx);
}

int mfil_discard_all(void) {
    if (mfil_directory == HTBLID_BAD) return 0;
    // The records are gathered first because clearing the table drops their addresses. The
    // traversal frees itself when it reaches the end, so it needs no htbl_trav_end.
    std::vector<MFIL_INFO *> files;
    HTBL_TV *tv = htbl_trav_start(mfil_directory);
    if (tv == nullptr) return 0;
    HTBL_VALUE value = 0;
    while (htbl_trav_next(tv, nullptr, &value)) files.push_back(reinterpret_cast<MFIL_INFO *>(value));
    if (!htbl_clear(mfil_directory)) return 0;
    // Must come before the root is closed, which releases these records. If the clear above fails,
    // nothing has been touched yet.
    for (MFIL_INFO *info : files) info->signature = 0;
    int result = 1;
    if (mfil_root != MTXID_BAD) result = mtx_close(mfil_root);
    mfil_root = MTXID_BAD;
    return result;
}

// Gives the file as one block: its length in 4 bytes, highest first, then the data. A size of 1000
// is stored as 0, 0, 3, 232. The length is brought up to date only here, and the pointer is into
// the live buffer, so a later write or seek that grows the file, or its removal, can make it
// stale.
const unsigned char *mfil_export(MFIL_STREAM *stream) {
    MFIL_NIL(stream);
    MFIL_CHECK(stream->location != MFIL_UNDEF);
    if (stream->location == MFIL_FILE) return nullptr;
    MFIL_INFO *info = stream->file_info;
    MFIL_CHECK(stream->file_info->signature == MFIL_SIGNATURE);
    uint32_t size = static_cast<uint32_t>(info->size);
    info->buffer[0] = static_cast<unsigned char>(size >> 24);
    info->buffer[1] = static_cast<unsigned char>(size >> 16);
    info->buffer[2] = static_cast<unsigned char>(size >> 8);
    info->buffer[3] = static_cast<unsigned char>(size);
    return info->buffer;
}
