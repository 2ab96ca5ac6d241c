// Object segments: element arrays, segment indexes, file form and byte order.
#include "oseg.h"

#include <cstring>

#include "dval.h"
#include "emi.h"
#include "obj_int.h"
#include "osym.h"

// Keeps growable arrays of fixed-size elements and converts them between host memory and a
// big-endian file form. A segment gets its storage from oseg_init, oseg_create or oseg_read, grows
// in oseg_append through make_room, and is released by oseg_free. An element is named by an index
// with the segment id in the upper 16 bits and the position in the lower 16; -1 marks a bad index.
// Writing converts the elements into a temporary buffer behind a header, and reading validates
// that header before it allocates. Appending or changing the count by truncation discards the
// cached checked and xops state.
[[noreturn]] void obj_assert_fail(const char *expr, const char *file, int line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    fflush(stderr);
    abort();
}

[[noreturn]] void obj_nil_fail(const char *file, int line) {
    fprintf(stderr, "Illegal nil pointer: file %s, line %d\n", file, line);
    fflush(stderr);
    abort();
}

#define IN_RANGE(v, lo, hi) ((v) >= (lo) && (v) <= (hi))

// Words per element on file, by segid (STRS: single bytes).
static const int file_words[OSID_MAX + 1] = {0, 5, 4, 6, 3, 4, 0, 1, 3, 2, 9, 3};

// Returns 0 for an id outside the range, so the table is never indexed out of bounds. For example,
// segid 3 has 6 words, giving 24 bytes per element.
int oseg_file_elmtsize(int segid) {
    if (!IN_RANGE(segid, OSID_MIN, OSID_MAX)) return 0;
    if (segid == OSID_STRS) return 1;
    return file_words[segid] * 4;
}

// DVAL and LINK use their C struct size in memory, which need not equal their file size. The other
// kinds share one size for both forms.
int oseg_mem_elmtsize(int segid) {
    if (segid == OSID_DVAL) return (int)sizeof(DVAL);
    if (segid == OSID_LINK) return (int)sizeof(LINK);
    return oseg_file_elmtsize(segid);
}

static void check_sig(const OSEG *oseg) {
    OBJ_NILCHK(oseg);
    OBJ_ASSERT(oseg->signature == OSEG_SIGNATURE);
}

// Returns 0 if the element array can't be allocated, before any field of oseg is set. The caller
// owns the OSEG struct itself.
int oseg_init(OSEG *oseg, MTXID mtx, int segid, int elmtsize) {
    OBJ_ASSERT(IN_RANGE(((int)segid), OSID_MIN, OSID_MAX));
    // Callers may pass the file size for these two kinds. It is replaced by the struct size, since
    // the array holds structs in memory.
    if ((segid == OSID_DVAL && elmtsize == DVAL_FILE_SIZE) ||
        (segid == OSID_LINK && elmtsize == LINK_FILE_SIZE))
        elmtsize = oseg_mem_elmtsize(segid);
    OBJ_ASSERT(elmtsize > 0);
    oseg->elmts = mtx_alloc(mtx, (unsigned)(8 * elmtsize));
    if (!oseg->elmts) return 0;
    memset(oseg->elmts, 0, (size_t)(8 * elmtsize));
    oseg->mtx = mtx;
    oseg->segid = segid;
    oseg->elmtsize = elmtsize;
    oseg->capacity = 8;
    oseg->numused = 0;
    oseg->signature = OSEG_SIGNATURE;
    oseg->checked = 0;
    oseg->xops = nullptr;
    return 1;
}

OSEG *oseg_create(MTXID mtx, int segid, int elmtsize) {
    OSEG *oseg = (OSEG *)mtx_alloc(mtx, sizeof(OSEG));
    if (!oseg) return nullptr;
    if (!oseg_init(oseg, mtx, segid, elmtsize)) {
        mtx_free(mtx, oseg);
        return nullptr;
    }
    return oseg;
}

// Grows the capacity by a quarter until it exceeds b bytes.
static int make_room(OSEG *oseg, long b) {
    long cap = oseg->capacity;
    // A null array must go on to allocation even if the capacity looks sufficient.
    if (cap * oseg->elmtsize > b && oseg->elmts) return 1;
    if (cap < 1) cap = 1;
    while (cap * oseg->elmtsize <= b) {
        long grow = cap / 4;
        // A quarter of a capacity below 4 rounds down to 0, so at least 1 is added or the loop
        // would never end.
        cap += grow > 0 ? grow : 1;
    }
    void *n = oseg->elmts ? mtx_realloc(oseg->mtx, oseg->elmts, (unsigned)(cap * oseg->elmtsize))
                          : mtx_alloc(oseg->mtx, (unsigned)(cap * oseg->elmtsize));
    // The old array and capacity stay in place on failure, so the segment remains usable.
    if (!n) return 0;
    oseg->elmts = n;
    oseg->capacity = (int)cap;
    return 1;
}

// Returns the index of the first element added, or -1 on failure. The source must not lie inside
// this segment's own array, because make_room may move that array before the copy.
oseginx oseg_append(OSEG *oseg, const void *elmts, int count) {
    check_sig(oseg);
    OBJ_ASSERT(count > 0);
    if (!make_room(oseg, (long)(oseg->numused + count) * oseg->elmtsize)) return -1;
    oseg_forget_checked(oseg);
    int first = oseg->numused;
    memcpy((char *)oseg->elmts + (size_t)first * oseg->elmtsize, elmts, (size_t)count * oseg->elmtsize);
    oseg->numused += count;
    // Positions have only 16 bits in an index, and 65535 is the lower half of the bad index -1.
    if (oseg->numused >= 65535) {
        EMI(2, EMI_OSEG_TOO_LARGE);
        return -1;
    }
    // For segid 3 and first 5 this gives 196613, which is 0x30005.
    return (oseginx)(oseg->segid * 65536 + first);
}

// An empty source yields -1 with nothing appended and no message, so -1 here does not by itself
// mean failure.
oseginx oseg_concat(OSEG *dst, const OSEG *src) {
    check_sig(dst);
    check_sig(src);
    OBJ_ASSERT(dst->elmtsize == src->elmtsize);
    if (src->numused == 0) return -1;
    return oseg_append(dst, src->elmts, src->numused);
}

// The pointer refers directly into the array, so a later append that reallocates makes it stale.
// Keep the index rather than the pointer across appends.
void *oseg_elmt(OSEG *oseg, oseginx inx) {
    check_sig(oseg);
    // Index 0 stands for the start of the array and skips the segment and bounds checks, so it
    // also works on an empty segment, where the result may be null.
    if (inx == 0) return oseg->elmts;
    OBJ_ASSERT(oseg_inx2id(inx) == oseg->segid);
    int index = oseg_inx2index(inx);
    OBJ_ASSERT(index < oseg->numused);
    return (char *)oseg->elmts + (size_t)index * oseg->elmtsize;
}

// Can only shrink. The storage and capacity are kept for later appends.
int oseg_truncate(OSEG *oseg, int size) {
    check_sig(oseg);
    OBJ_ASSERT(size >= 0 && size <= oseg->numused);
    if (size != oseg->numused) oseg_forget_checked(oseg);
    oseg->numused = size;
    return 1;
}

// checked and xops describe the current contents, so code that changes the elements must call
// this. Clearing the pointer prevents a second free.
void oseg_forget_checked(OSEG *oseg) {
    oseg->checked = 0;
    if (oseg->xops) mtx_free(oseg->mtx, oseg->xops);
    oseg->xops = nullptr;
}

// Also frees the struct through mtx, so it suits segments from oseg_create or oseg_read, not a
// struct embedded elsewhere and set up by oseg_init.
int oseg_free(OSEG *oseg) {
    check_sig(oseg);
    // Saved first because oseg is itself freed with it.
    MTXID mtx = oseg->mtx;
    oseg_forget_checked(oseg);
    if (oseg->elmts) mtx_free(mtx, oseg->elmts);
    oseg->signature = 0;
    mtx_free(mtx, oseg);
    return 1;
}

// n counts elements, not bytes, and out must have room for n elements in their in-memory size.
void oseg_from_file(int segid, const unsigned char *in, int n, void *out) {
    OBJ_ASSERT(IN_RANGE(((int)segid), OSID_MIN, OSID_MAX));
    if (segid == OSID_STRS) {
        memcpy(out, in, (size_t)n);
        return;
    }
    if (segid == OSID_DVAL) {
        DVAL *d = (DVAL *)out;
        for (int i = 0; i < n; i++, in += 12) {
            d[i].tword = oseg_get_be32(in);
            d[i].utlval = (int32_t)oseg_get_be32(in + 4);
            // The int32_t cast keeps the sign if the field is wider: 0xfffffffe becomes -2.
            d[i].ival = (int32_t)oseg_get_be32(in + 8);
        }
        return;
    }
    if (segid == OSID_LINK) {
        LINK *l = (LINK *)out;
        for (int i = 0; i < n; i++, in += LINK_FILE_SIZE) {
            l[i].kind = (int32_t)oseg_get_be32(in);
            l[i].msym = (int32_t)oseg_get_be32(in + 4);
            l[i].lsym = (int32_t)oseg_get_be32(in + 8);
            // Run-time fields never come from a file.
            l[i].linked = 0;
            l[i].cfunc = nullptr;
            l[i].objid = -1;
            l[i].index = -1;
            l[i].mname = nullptr;
            l[i].fname = nullptr;
        }
        return;
    }
    // The remaining kinds consist purely of 32-bit words, so they convert without knowing their
    // fields. Two elements of segid 3 are 2 * 6 = 12 words.
    int words = n * file_words[segid];
    uint32_t *w = (uint32_t *)out;
    for (int i = 0; i < words; i++) w[i] = oseg_get_be32(in + 4 * i);
}

void oseg_to_file(int segid, const void *in, int n, unsigned char *out) {
    OBJ_ASSERT(IN_RANGE(((int)segid), OSID_MIN, OSID_MAX));
    if (segid == OSID_STRS) {
        memcpy(out, in, (size_t)n);
        return;
    }
    if (segid == OSID_DVAL) {
        const DVAL *d = (const DVAL *)in;
        for (int i = 0; i < n; i++, out += 12) {
            oseg_put_be32(out, d[i].tword);
            oseg_put_be32(out + 4, (uint32_t)d[i].utlval);
            // An address has no meaning in a file.
            oseg_put_be32(out + 8, (d[i].tword & DVAL_ABSP_BIT) ? 0u : (uint32_t)(uint64_t)d[i].ival);
        }
        return;
    }
    if (segid == OSID_LINK) {
        const LINK *l = (const LINK *)in;
        for (int i = 0; i < n; i++, out += LINK_FILE_SIZE) {
            oseg_put_be32(out, (uint32_t)l[i].kind);
            oseg_put_be32(out + 4, (uint32_t)l[i].msym);
            oseg_put_be32(out + 8, (uint32_t)l[i].lsym);
            // These six words match the run-time defaults that oseg_from_file sets, so the file
            // doesn't depend on whether the segment was linked.
            oseg_put_be32(out + 12, 0);
            oseg_put_be32(out + 16, 0);
            oseg_put_be32(out + 20, 0xffffffffu);
            oseg_put_be32(out + 24, 0xffffffffu);
            oseg_put_be32(out + 28, 0);
            oseg_put_be32(out + 32, 0);
        }
        return;
    }
    int words = n * file_words[segid];
    const uint32_t *w = (const uint32_t *)in;
    for (int i = 0; i < words; i++) oseg_put_be32(out + 4 * i, w[i]);
}

// The header carries the file element size rather than oseg->elmtsize, as oseg_check_header
// compares against the file size. An empty segment is written as a header alone.
int oseg_write(OSEG *oseg, OSTREAM *stream) {
    check_sig(oseg);
    int fsize = oseg_file_elmtsize(oseg->segid);
    unsigned char hdr[OSEG_HDRSIZE];
    oseg_put_be32(hdr, 0);  // context: meaningless on file
    oseg_put_be32(hdr + 4, (uint32_t)oseg->segid);
    oseg_put_be32(hdr + 8, (uint32_t)fsize);
    oseg_put_be32(hdr + 12, (uint32_t)oseg->numused);  // capacity: the count
    oseg_put_be32(hdr + 16, (uint32_t)oseg->numused);
    oseg_put_be32(hdr + 20, 0);  // element array: meaningless on file
    memcpy(hdr + 24, "OSEG", 4);
    if (os_write(hdr, OSEG_HDRSIZE, stream) != OSEG_HDRSIZE) {
        EMI(2, EMI_OSEG_WRITE);
        return 0;
    }
    if (oseg->numused == 0) return 1;
    size_t bytes = (size_t)oseg->numused * fsize;
    unsigned char *buf = (unsigned char *)malloc(bytes);
    if (!buf) {
        EMI(2, EMI_OSEG_WRITE);
        return 0;
    }
    oseg_to_file(oseg->segid, oseg->elmts, oseg->numused, buf);
    size_t w = os_write(buf, bytes, stream);
    free(buf);
    if (w != bytes) {
        EMI(2, EMI_OSEG_WRITE);
        return 0;
    }
    return 1;
}

// Returns -1 if the stream can't report or change its position. On success the original position
// is restored, so reading can continue there.
long oseg_bytes_left(OSTREAM *stream) {
    long pos = os_tell(stream);
    if (pos < 0) return -1;
    if (os_seek(stream, 0, SEEK_END) != 0) return -1;
    long end = os_tell(stream);
    if (os_seek(stream, pos, SEEK_SET) != 0 || end < 0) return -1;
    return end > pos ? end - pos : 0;
}

// Sets the two outputs only on success. The stored capacity is not consulted.
int oseg_check_header(const unsigned char hdr[OSEG_HDRSIZE], long bytes_left, int *segidp, int *countp) {
    if (memcmp(hdr + 24, "OSEG", 4) != 0) {
        EMI(0, EMI_OSEG_LIBRARY_CHANGED);
        return 0;
    }
    int32_t segid = (int32_t)oseg_get_be32(hdr + 4);
    int32_t esize = (int32_t)oseg_get_be32(hdr + 8);
    int32_t count = (int32_t)oseg_get_be32(hdr + 16);
    char b1[16], b2[16], b3[16];
    if (!IN_RANGE(segid, OSID_MIN, OSID_MAX)) {
        snprintf(b1, sizeof b1, "%d", (int)segid);
        EMI(2, EMI_OSEG_UNKNOWN_ID, b1);
        return 0;
    }
    if (esize != oseg_file_elmtsize(segid)) {
        snprintf(b1, sizeof b1, "%d", (int)segid);
        snprintf(b2, sizeof b2, "%d", (int)esize);
        snprintf(b3, sizeof b3, "%d", oseg_file_elmtsize(segid));
        EMI(2, EMI_OSEG_ELEMENT_SIZE, b1, b2, b3);
        return 0;
    }
    // Rejecting an impossible count here keeps oseg_read from allocating for it: 100 elements of
    // 12 bytes need 1200 bytes and fail if 1000 remain. A negative bytes_left means unknown and
    // skips that test.
    if (count < 0 || count > OSEGINX_MAX + 1 || (bytes_left >= 0 && (long)count * esize > bytes_left)) {
        snprintf(b1, sizeof b1, "%d", (int)segid);
        snprintf(b2, sizeof b2, "%u", (unsigned)count);
        EMI(2, EMI_OSEG_TOO_MANY_ELEMENTS, b1, b2);
        return 0;
    }
    *segidp = segid;
    *countp = count;
    return 1;
}

// Failures return OBJSEG_BAD, so callers must compare with that value.
OSEG *oseg_read(MTXID mtx, OSTREAM *stream) {
    unsigned char hdr[OSEG_HDRSIZE];
    if (os_read(hdr, OSEG_HDRSIZE, stream) != OSEG_HDRSIZE) {
        EMI(2, EMI_OSEG_READ);
        return OBJSEG_BAD;
    }
    int segid = 0, count = 0;
    // Measured after the header has been read, so the remainder covers the element data.
    if (!oseg_check_header(hdr, oseg_bytes_left(stream), &segid, &count)) return OBJSEG_BAD;
    OSEG *oseg = (OSEG *)mtx_alloc(mtx, sizeof(OSEG));
    if (!oseg) return OBJSEG_BAD;
    oseg->mtx = mtx;
    oseg->segid = segid;
    oseg->elmtsize = oseg_mem_elmtsize(segid);
    oseg->capacity = count;
    oseg->numused = count;
    oseg->elmts = nullptr;
    oseg->signature = OSEG_SIGNATURE;
    oseg->checked = 0;
    oseg->xops = nullptr;
    // An empty segment keeps a null array and zero capacity; make_room allocates on the first
    // append.
    if (count == 0) return oseg;
    size_t fbytes = (size_t)count * oseg_file_elmtsize(segid);
    unsigned char *buf = (unsigned char *)malloc(fbytes);
    oseg->elmts = mtx_alloc(mtx, (unsigned)((size_t)count * oseg->elmtsize));
    if (!buf || !oseg->elmts) {
        free(buf);
        if (oseg->elmts) mtx_free(mtx, oseg->elmts);
        mtx_free(mtx, oseg);
        return OBJSEG_BAD;
    }
    if (os_read(buf, fbytes, stream) != fbytes) {
        free(buf);
        mtx_free(mtx, oseg->elmts);
        mtx_free(mtx, oseg);
        EMI(2, EMI_OSEG_READ);
        return OBJSEG_BAD;
    }
    oseg_from_file(segid, buf, count, oseg->elmts);
    free(buf);
    return oseg;
}

oseginx oseg_makeinx(int segid, int index) {
    OBJ_ASSERT(IN_RANGE(((int)segid), OSID_MIN, OSID_MAX));
    OBJ_ASSERT(IN_RANGE(index, OSEGINX_MIN, OSEGINX_MAX));
    return (oseginx)(segid * 65536 + index);
}

// Only the position changes, wrapping within 16 bits so a carry can't alter the segment id:
// 0x3ffff plus 1 gives 0x30000. The result is not checked against any segment.
oseginx oseg_addinx(oseginx inx, int n) {
    return (oseginx)((inx & ~0xffff) | ((inx + n) & 0xffff));
}

int oseg_inx2id(oseginx inx) {
    // The unsigned shift turns -1 into 65535, which the range assertion then catches.
    int segid = (int)((uint32_t)inx >> 16);
    OBJ_ASSERT(IN_RANGE(((int)segid), OSID_MIN, OSID_MAX));
    return segid;
}

int oseg_inx2index(oseginx inx) {
    int index = inx & 0xffff;
    OBJ_ASSERT(index != 65535);
    return index;
}

// buf needs at least 16 bytes. The segment id is dropped, so 0x30005 prints as 5 padded to three
// columns.
char *oseg_inxstr(oseginx inx, char *buf) {
    if (inx == -1)
        strcpy(buf, "(bad)");
    else
        snprintf(buf, 16, "%-3d", inx & 0xffff);
    return buf;
}

int oseg_get_numused(const OSEG *oseg) {
    check_sig(oseg);
    return oseg->numused;
}

int oseg_get_segid(const OSEG *oseg) {
    check_sig(oseg);
    return oseg->segid;
}
