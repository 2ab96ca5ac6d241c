// Object images: one module's name and its eleven segments, with a directory
// of segment offsets so that each segment can be read on first use.
#pragma once
#include <cstdint>
#include "oseg.h"

#define OIMG_SIGNATURE 0x4f494d47u  // 'OIMG'
#define OIMG_NSLOTS 12

struct OIMG_SLOT {
    int present;  // 1 when the segment is in memory
    int segid;    // 0 while the slot is empty
    OSEG *seg;
    long offset;  // offset of the segment record from the image's start; -1 in memory
    int count;    // element count from the segment's header (-1 unknown)
};

struct OIMG {
    MTXID mtx;  // own context, a child of the creator's
    char *name;
    int nslots;
    int fromfile;
    OIMG_SLOT segs[OIMG_NSLOTS];
    long base;  // stream position of the image's first byte; -1 in memory
    long size;  // bytes written; -1 otherwise
    uint32_t signature;
};

struct oimgt {
    OIMG *img;
    int next;
    uint32_t signature;
};

OIMG *oimg_create(MTXID parent, const char *name);
int oimg_addseg(OIMG *img, OSEG *seg);
const char *oimg_name(const OIMG *img);
void oimg_free(OIMG *img);
oimgt *oimg_iter(OIMG *img);
OSEG *oimg_next(oimgt *it);
int Oimg_write(OIMG *img, OSTREAM *stream);
// Reads an image at the stream's position. The directory and the segments'
// headers are checked; with loadall every segment is read and checked too.
OIMG *Oimg_read(MTXID mtx, OSTREAM *stream, int loadall);
OSEG *Oimg_readseg(MTXID mtx, OIMG *img, OSTREAM *stream, int segid);
void oimg_set_debug(int flag);
// Checks a complete image in memory as the loader checks a read one (the
// assembler validates before it writes). 1 when sound.
int oimg_check(OIMG *img);
