// Module set: every Idral module the engine knows, named by its index (objid);
// segments are read from the module's library on first use.
#pragma once
#include <cstdint>
#include <ctime>
#include "oimg.h"
#include "oseg.h"

#define OSET_SIGNATURE 0x4f534554u  // 'OSET'
#define OBJID_BAD ((int32_t)-1)

struct NTBL;

struct OSINF {
    int loaded;
    int lock;
    MTXID mtx;
    OSEG *seg;
    unsigned long lastacc;
    unsigned long nacc;
};

struct OMOD {
    MTXID mtx;
    char *name;
    time_t loadtime;
    OIMG *img;
    char *libname;
    long offset;
    int initflag;
    OSINF sinf[12];
    int baselock;  // locks held by the set itself (1 for a module given with its image)
    // Identity of the library file when the module was added.
    int have_id;
    uint64_t dev, ino;
    int64_t size, mtime_s, mtime_ns;
};

struct OSET {
    MTXID mtx;
    NTBL *names;
    unsigned long clock;
    int capacity;
    int nextent;
    OMOD **ents;
    uint32_t signature;
    unsigned long generation;  // counts every module added or deleted
};

OSET *omgr_createset(MTXID parent);
int omgr_addlib(OSET *set, const char *libname);
int omgr_addmod(OSET *set, OIMG *img, const char *libname, const char *modname, long offset, int loadall);
// 0 (EMI_OMGR_MODULE_IN_USE) while a segment of the module is locked. A deleted module's
// slot is never reused, so a stale objid never reaches another module.
int omgr_delmod(OSET *set, int32_t objid);
int32_t omgr_getobjid(OSET *set, const char *modname);
// Changes whenever a module is added to or deleted from the set: what was
// found by name in the set holds while it stays the same.
unsigned long omgr_generation(const OSET *set);
const char *omgr_modname(OSET *set, int32_t objid);
const char *omgr_libname(OSET *set, int32_t objid);
time_t omgr_loadtime(OSET *set, int32_t objid);
int omgr_get_initflag(OSET *set, int32_t objid);
int omgr_set_initflag(OSET *set, int32_t objid, int value);
OSINF *omgr_getsinf(OSET *set, int32_t objid, int segid);
void *omgr_getitem(OSET *set, int32_t objid, oseginx inx);
MTXID omgr_segmtx(OSET *set, int32_t objid, int segid);
OSEG *omgr_lockseg(OSET *set, int32_t objid, int segid);
int omgr_unlockseg(OSET *set, int32_t objid, int segid);
// omgr_getitem for the interpreter's hot paths: a loaded segment's element is
// read in place, without the access counts (which nothing reads back); any
// other case takes omgr_getitem.
// The segment of a module read from its image and loaded, read in place
// (without the access counting); nil when omgr_getsinf must be asked.
inline OSEG *omgr_loaded_seg(OSET *set, int32_t objid, uint32_t segid) {
    if (set != nullptr && set->signature == OSET_SIGNATURE && segid >= OSID_MIN && segid <= OSID_MAX &&
        objid >= 0 && objid < set->nextent && set->ents[objid] != nullptr) {
        const OMOD *m = set->ents[objid];
        const OSINF *si = &m->sinf[segid];
        if (m->img != nullptr && si->loaded) return si->seg;
    }
    return nullptr;
}
// omgr_lockseg for the same paths: a loaded segment is locked in place
// (without the access counts); its OSINF, whose lock count the caller lowers
// again, or nil when omgr_lockseg must be asked.
inline OSINF *omgr_lock_loaded(OSET *set, int32_t objid, uint32_t segid) {
    if (omgr_loaded_seg(set, objid, segid) == nullptr) return nullptr;
    OSINF *si = &set->ents[objid]->sinf[segid];
    si->lock++;
    return si;
}
inline void *omgr_item(OSET *set, int32_t objid, oseginx inx) {
    OSEG *seg = omgr_loaded_seg(set, objid, (uint32_t)inx >> 16);
    if (seg != nullptr && (inx & 0xffff) < seg->numused)
        return (char *)seg->elmts + (size_t)(inx & 0xffff) * (size_t)seg->elmtsize;
    return omgr_getitem(set, objid, inx);
}
int omgr_have_module(OSET *set, const char *modname);
int omgr_have_library(OSET *set, const char *libname);
char **omgr_get_modules(OSET *set, MTXID mtx);
char **omgr_get_libraries(OSET *set, MTXID mtx);
void omgr_freeset(void);
// Relocates a module's value cells: owners become mtx, string constants become
// string bodies in mtx, array and table templates addresses in the segment.
int omgr_reloc_dvals(OSEG *dvals, OSEG *strs, MTXID mtx);
// The maker of string bodies used by the relocation, installed at start-up by
// the value layer (a string body as dstr_create makes it). Without one, reading
// a value segment with string constants fails with message 2503.
typedef void *(*OMGR_STRMAKER)(MTXID mtx, const char *text);
void omgr_set_strmaker(OMGR_STRMAKER maker);
