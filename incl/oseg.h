// Object segments: growable arrays of fixed-size elements, one kind per segment,
// named by segment indexes (segid << 16 | element index).
#pragma once
#include <cstdint>
#include <cstdio>
#include "mfil.h"
#include "mtx.h"

// Streams of the object-code readers and writers: memory-file streams (a real
// file or a named memory file).
typedef MFIL_STREAM OSTREAM;

enum OSEG_ID {
    OSID_MSYM = 1,
    OSID_DSYM = 2,
    OSID_FSYM = 3,
    OSID_TSYM = 4,
    OSID_TSPC = 5,
    OSID_STRS = 6,
    OSID_ILST = 7,
    OSID_DVAL = 8,
    OSID_INST = 9,
    OSID_LINK = 10,
    OSID_SREF = 11,
};
#define OSID_MIN 1
#define OSID_MAX 11
#define OSEGINX_MIN 0
#define OSEGINX_MAX 65534
#define OSEGINX_BAD ((int32_t)-1)
#define OSEG_SIGNATURE 0x4f534547u  // 'OSEG'
#define OSEG_HDRSIZE 28

typedef int32_t oseginx;

struct OSEG {
    MTXID mtx;  // context of the record and its elements
    int segid;
    int elmtsize;        // bytes per element in memory
    int capacity;        // elements allocated
    int numused;         // elements in use
    void *elmts;         // element array (nil for a read segment without elements)
    uint32_t signature;  // OSEG_SIGNATURE
    int checked;         // INST: the load-time check passed for these elements
    void *xops;          // INST: the interpreter's pre-decoded form (in mtx), nil until made
};
#define OBJSEG_BAD ((OSEG *)nullptr)

// Element size of a kind in memory and on file (bytes). DVAL and LINK elements
// are wider in memory (pointer-sized fields); the others are the same.
int oseg_mem_elmtsize(int segid);
int oseg_file_elmtsize(int segid);

// A new empty segment with capacity 8. For DVAL and LINK segments the element
// size in memory is always the kind's memory size (a file size is accepted).
OSEG *oseg_create(MTXID mtx, int segid, int elmtsize);
// As oseg_create, into a record the caller holds (its elements still in
// mtx); 0 when they cannot be had.
int oseg_init(OSEG *oseg, MTXID mtx, int segid, int elmtsize);
oseginx oseg_append(OSEG *oseg, const void *elmts, int count);
oseginx oseg_concat(OSEG *dst, const OSEG *src);
void *oseg_elmt(OSEG *oseg, oseginx inx);
int oseg_truncate(OSEG *oseg, int size);
int oseg_free(OSEG *oseg);
// Drops the pre-decoded form and the checked mark (the elements changed).
void oseg_forget_checked(OSEG *oseg);
// Writes the segment in its file form (the segment itself is not changed).
int oseg_write(OSEG *oseg, OSTREAM *stream);
// Reads one segment; the header is checked (signature, segid, element size,
// count against the bytes left). Nil after raising a message.
OSEG *oseg_read(MTXID mtx, OSTREAM *stream);
oseginx oseg_makeinx(int segid, int index);
oseginx oseg_addinx(oseginx inx, int n);
int oseg_inx2id(oseginx inx);
int oseg_inx2index(oseginx inx);
char *oseg_inxstr(oseginx inx, char *buf);  // buf: at least 16 bytes
int oseg_get_numused(const OSEG *oseg);
int oseg_get_segid(const OSEG *oseg);

// File form helpers shared by the object-code modules.
// Parses a 28-byte segment header; 1 when signature, segid, element size and
// count are sound (messages raised otherwise). bytes_left < 0: not checked.
int oseg_check_header(const unsigned char hdr[OSEG_HDRSIZE], long bytes_left, int *segid, int *count);
// Converts n file elements of a kind to memory elements and back.
void oseg_from_file(int segid, const unsigned char *in, int n, void *out);
void oseg_to_file(int segid, const void *in, int n, unsigned char *out);
// Bytes from the stream's position to its end; -1 when unknown.
long oseg_bytes_left(OSTREAM *stream);

static inline uint32_t oseg_get_be32(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static inline void oseg_put_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
