// Module set: modules by name and index, lazy segment reads, relocation.
#include "omgr.h"

#include <sys/stat.h>

#include <cstring>

#include "dval.h"
#include "emi.h"
#include "ntbl.h"
#include "obj_int.h"
#include "olib.h"

// Keeps modules reachable by name and by objid and reads their segments from the library when they
// are first asked for. omgr_addlib registers the modules of a library with little more than path
// and image offset; omgr_getsinf later loads a missing segment through load_segment, and the item,
// context and lock functions all go through it. A module added with a ready image has its segments
// loaded and locked at once. A module owns a memory context that omgr_delmod closes, which ends
// pointers obtained from it. The generation goes up when a module is added or removed.
static void check_sig(const OSET *oset) {
    OBJ_NILCHK(oset);
    OBJ_ASSERT(oset->signature == OSET_SIGNATURE);
}

OSET *omgr_createset(MTXID parent) {
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_set_parent(parent, mtx);
    OSET *set = (OSET *)mtx_alloc(mtx, sizeof(OSET));
    // Each step runs only if the one before succeeded, so the single test of ents covers all three
    // allocations.
    NTBL *names = set ? ntbl_create(mtx) : nullptr;
    OMOD **ents = names ? (OMOD **)mtx_alloc(mtx, 32 * sizeof(OMOD *)) : nullptr;
    if (!ents) {
        mtx_close(mtx);
        return nullptr;
    }
    memset(ents, 0, 32 * sizeof(OMOD *));
    set->mtx = mtx;
    set->names = names;
    set->clock = 0;
    set->capacity = 32;
    set->nextent = 0;
    set->ents = ents;
    set->signature = OSET_SIGNATURE;
    set->generation = 0;
    return set;
}

static OMOD *lookup(OSET *set, const char *name) {
    return (OMOD *)ntbl_get_value(set->names, name);
}

// The module of an objid; nil (EMI_OMGR_NO_MODULE) for an index that names none.
static OMOD *module_of(OSET *set, int32_t objid) {
    check_sig(set);
    // A slot emptied by omgr_delmod fails here just like an index that was not handed out.
    if (objid < 0 || objid >= set->nextent || !set->ents[objid]) {
        char b[16];
        snprintf(b, sizeof b, "%d", (int)objid);
        EMI(2, EMI_OMGR_NO_MODULE, b);
        return nullptr;
    }
    return set->ents[objid];
}

// Records the identity of the library at the time the module is added; load_segment compares it
// before reading.
static void file_id_of(const struct stat &st, OMOD *m) {
    m->have_id = 1;
    m->dev = (uint64_t)st.st_dev;
    m->ino = (uint64_t)st.st_ino;
    m->size = (int64_t)st.st_size;
    m->mtime_s = (int64_t)st.st_mtim.tv_sec;
    m->mtime_ns = (int64_t)st.st_mtim.tv_nsec;
}

static int same_file(const struct stat &st, const OMOD *m) {
    // Size and time are compared besides device and inode, so a file rewritten in place is noticed
    // as well as one put in its stead.
    return m->dev == (uint64_t)st.st_dev && m->ino == (uint64_t)st.st_ino && m->size == (int64_t)st.st_size &&
           m->mtime_s == (int64_t)st.st_mtim.tv_sec && m->mtime_ns == (int64_t)st.st_mtim.tv_nsec;
}

// One maker serves all module sets. It must be set before a value segment with string constants is
// relocated, or that relocation fails.
static OMGR_STRMAKER strmaker = nullptr;

void omgr_set_strmaker(OMGR_STRMAKER maker) {
    strmaker = maker;
}

// The string body of a relocated constant, made by the value layer's maker.
static void *make_string(MTXID mtx, const char *text) {
    if (!strmaker) {
        EMI(2, EMI_OMGR_NO_STRING_MAKER);
        return nullptr;
    }
    return strmaker(mtx, text);
}

// Replaces segment indices by addresses, in place. Types and ranges are only asserted, so the
// segment must have passed ochk_segment first. strs may be null if no cell holds a string index.
int omgr_reloc_dvals(OSEG *dvals, OSEG *strs, MTXID mtx) {
    OBJ_NILCHK(dvals);
    DVAL *d = (DVAL *)dvals->elmts;
    for (int k = 0; k < dvals->numused; k++) {
        int bt = dval_gbt_of(&d[k]);
        // Cells that have or may get a body are given the module's context. This happens before
        // the continue, so cells without an index receive it too.
        if (dval_is_generic(&d[k]) || bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_COMP ||
            bt == BT_BINARY || bt == BT_GENERIC)
            d[k].utlval = mtx;
        if (!dval_is_sinx(&d[k])) continue;
        int inx = (int)(d[k].ival & 0xffff);
        if (bt == BT_STRING) {
            OBJ_NILCHK(strs);
            OBJ_ASSERT(inx < strs->numused);
            void *body = make_string(mtx, (const char *)strs->elmts + inx);
            if (!body) return 0;
            // A string cell becomes set, with a body of its own. The array and table branch adds
            // just the address bit, as its address names a template.
            d[k].tword = (d[k].tword & ~0x007C0000u) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
            d[k].ptrval = body;
        } else if (bt == BT_ARRAY || bt == BT_TABLE) {
            OBJ_ASSERT(inx < dvals->numused);
            d[k].tword = (d[k].tword & ~0x007D0000u) | DVAL_ABSP_BIT;
            // The cell points into its own segment, so the segment must stay in place while its
            // cells are in use. For a table this is the first of two template cells.
            d[k].ptrval = &d[inx];
        } else {
            OBJ_ASSERT(0 && "FALSE");
        }
    }
    return 1;
}

// With img the module is ready at once; without it, libname and offset tell load_segment where to
// read. The result is 1 or 0, not the objid, which omgr_getobjid gives.
int omgr_addmod(OSET *set, OIMG *img, const char *libname, const char *modname, long offset, int loadall) {
    check_sig(set);
    OBJ_NILCHK(modname);
    // A name already in the set counts as success and changes nothing: the first module of that
    // name stays, and img is not taken over.
    if (lookup(set, modname)) return 1;
    if (img && !oimg_check(img)) return 0;
    if (set->nextent == set->capacity) {
        // Grows by half, 32 to 48 to 72. The new slots are zeroed because null marks a slot
        // without a module.
        int ncap = set->capacity + set->capacity / 2;
        OMOD **n = (OMOD **)mtx_realloc(set->mtx, set->ents, (unsigned)(ncap * sizeof(OMOD *)));
        if (!n) return 0;
        memset(n + set->capacity, 0, (size_t)(ncap - set->capacity) * sizeof(OMOD *));
        set->ents = n;
        set->capacity = ncap;
    }
    // Slots of deleted modules are never reused: an old objid must not reach
    // another module.
    int slot = set->nextent;
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return 0;
    mtx_set_parent(set->mtx, mtx);
    OMOD *m = (OMOD *)mtx_alloc(mtx, sizeof(OMOD));
    if (!m) {
        mtx_close(mtx);
        return 0;
    }
    memset(m, 0, sizeof *m);
    m->mtx = mtx;
    m->name = (char *)mtx_copy(mtx, modname, (unsigned)strlen(modname) + 1);
    m->loadtime = time(nullptr);
    m->img = img;
    m->offset = offset;
    if (libname) {
        m->libname = (char *)mtx_copy(mtx, libname, (unsigned)strlen(libname) + 1);
        struct stat st;
        // The identity is recorded only for modules read later from a real file; otherwise have_id
        // stays 0 and load_segment skips the comparison.
        if (!img && !mfil_is_memfile(libname) && stat(libname, &st) == 0) file_id_of(st, m);
    }
    if (!m->name || (libname && !m->libname)) {
        mtx_close(mtx);
        return 0;
    }
    for (int s = OSID_MIN; s <= OSID_MAX; s++) {
        OSINF *si = &m->sinf[s];
        si->mtx = mtx;
        if (img) {
            // With a null stream nothing is read: oimg_check has already made sure that the
            // segments are present.
            OSEG *seg = Oimg_readseg(MTXID_BAD, img, nullptr, s);
            if (!seg) {
                mtx_close(mtx);
                return 0;
            }
            si->seg = seg;
            si->loaded = 1;
            si->lock = 1;
        }
    }
    if (img) {
        // Matches the lock of 1 given to the segments above, so omgr_delmod sees only locks taken
        // later as use.
        m->baselock = 1;
        // Up to this point a failure leaves the image with the caller; afterwards it belongs to
        // the module's context.
        mtx_set_parent(mtx, img->mtx);  // the image goes with the module
        if (!omgr_reloc_dvals(m->sinf[OSID_DVAL].seg, m->sinf[OSID_STRS].seg, mtx)) {
            mtx_close(mtx);
            return 0;
        }
    }
    if (!ntbl_add(set->names, m->name, (NTBL_VALUE)m)) {
        mtx_close(mtx);
        return 0;
    }
    set->ents[slot] = m;
    // Raised only after the name is entered, so a failed addition leaves the slot free for the
    // next one.
    set->nextent++;
    set->generation++;
    if (!img && loadall) {
        for (int s = OSID_MIN; s <= OSID_MAX; s++)
            if (!omgr_getsinf(set, slot, s)) {
                // Undoes the registration when a segment cannot be loaded. nextent is not lowered,
                // so the slot stays empty for good.
                ntbl_delete(set->names, m->name);
                set->ents[slot] = nullptr;
                set->generation++;
                mtx_close(mtx);
                return 0;
            }
    }
    return 1;
}

int omgr_addlib(OSET *set, const char *libname) {
    check_sig(set);
    OLIB *lib = olib_open(set->mtx, libname);
    if (!lib) return 0;
    // Marks where this call's additions begin, so the undo below leaves alone modules that were
    // there before.
    int first = set->nextent;
    OSTREAM *stream = nullptr;
    const char *name;
    // olib_next closes the library when it returns null, so olib_close is needed only when the
    // loop is left early.
    while ((name = olib_next(lib, &stream)) != nullptr) {
        // The stream stands behind the wrapper's name here, so this is the start of the image
        // itself.
        long pos = mfil_tell(stream);
        if (!omgr_addmod(set, nullptr, libname, name, pos, 0)) {
            fprintf(stderr, "Failed to add module: %s.\n", name);
            olib_close(lib);
            return 0;
        }
    }
    if (olib_walk_failed()) {
        // A damaged library is refused as a whole.
        for (int k = first; k < set->nextent; k++)
            if (set->ents[k] && set->ents[k]->libname && strcmp(set->ents[k]->libname, libname) == 0)
                omgr_delmod(set, k);
        return 0;
    }
    return 1;
}

int omgr_delmod(OSET *set, int32_t objid) {
    OMOD *m = module_of(set, objid);
    if (!m) return 0;
    // Locks above the base level come from omgr_lockseg. One such lock on any segment keeps the
    // module, and nothing has been changed yet at that point.
    for (int s = OSID_MIN; s <= OSID_MAX; s++)
        if (m->sinf[s].lock > m->baselock) {
            EMI(2, EMI_OMGR_MODULE_IN_USE, m->name);
            return 0;
        }
    // The entry must go before the context is closed, because m->name lives in that context.
    ntbl_delete(set->names, m->name);
    set->ents[objid] = nullptr;
    set->generation++;
    mtx_close(m->mtx);
    return 1;
}

unsigned long omgr_generation(const OSET *set) {
    check_sig(set);
    return set->generation;
}

int32_t omgr_getobjid(OSET *set, const char *modname) {
    check_sig(set);
    OMOD *m = lookup(set, modname);
    // The name table gives the module, not its index, so the slot is then found by comparing
    // pointers.
    if (!m) return OBJID_BAD;
    for (int k = 0; k < set->nextent; k++)
        if (set->ents[k] == m) return k;
    return OBJID_BAD;
}

const char *omgr_modname(OSET *set, int32_t objid) {
    OMOD *m = module_of(set, objid);
    return m ? m->name : nullptr;
}

const char *omgr_libname(OSET *set, int32_t objid) {
    OMOD *m = module_of(set, objid);
    return m ? m->libname : nullptr;
}

time_t omgr_loadtime(OSET *set, int32_t objid) {
    OMOD *m = module_of(set, objid);
    return m ? m->loadtime : 0;
}

int omgr_get_initflag(OSET *set, int32_t objid) {
    OMOD *m = module_of(set, objid);
    // 0 stands for an unknown module as well as for a flag not set.
    return m ? m->initflag : 0;
}

int omgr_set_initflag(OSET *set, int32_t objid, int value) {
    OMOD *m = module_of(set, objid);
    if (!m) return 0;
    m->initflag = value;
    return 1;
}

// Reads segment segid of m from its library (and, for the value segment, the
// name strings, relocating the cells).
static int load_segment(OSET *set, int32_t objid, OMOD *m, int segid) {
    if (!m->libname) {
        EMI(2, EMI_OIMG_SEGMENT_NOT_LOADED);
        return 0;
    }
    // The library is opened anew for each segment load and closed again, so no stream is held
    // between loads.
    OSTREAM *s = mfil_open(m->libname, "rb");
    if (!s) {
        EMI(2, EMI_OMGR_OPEN, m->libname);
        return 0;
    }
    if (m->have_id) {
        // A library replaced or rewritten since the module was added no longer
        // holds the image at the recorded offset.
        struct stat st;
        // The open stream is examined, not the path, so the identity is that of the file about to
        // be read. A stream without a file behind it cannot match.
        if (!s->file || fstat(fileno(s->file), &st) != 0 || !same_file(st, m)) {
            os_close(s);
            EMI(2, EMI_OMGR_OPEN, m->libname);
            return 0;
        }
    }
    // The image directory is read on the first load and kept; later loads go straight to their
    // segment through it.
    if (!m->img) {
        if (os_seek(s, m->offset, SEEK_SET) != 0) {
            os_close(s);
            EMI(2, EMI_OIMG_READ);
            return 0;
        }
        OIMG *img = Oimg_read(m->mtx, s, 0);
        if (!img) {
            os_close(s);
            return 0;
        }
        m->img = img;
    }
    OSEG *seg = Oimg_readseg(m->mtx, m->img, s, segid);
    os_close(s);
    if (!seg) return 0;
    if (segid == OSID_DVAL) {
        // Strings are needed for relocation and are loaded on demand. The nested call opens its
        // own stream and goes no deeper, since STRS needs no relocation.
        OSINF *strs = omgr_getsinf(set, objid, OSID_STRS);
        if (!strs || !omgr_reloc_dvals(seg, strs->seg, m->mtx)) return 0;
    }
    OSINF *si = &m->sinf[segid];
    si->seg = seg;
    si->loaded = 1;
    // A segment read on demand starts unlocked, in line with a baselock of 0.
    si->lock = 0;
    return 1;
}

// The common way to a segment: loads it if needed and counts the access. The result points into
// the module and ends with omgr_delmod.
OSINF *omgr_getsinf(OSET *set, int32_t objid, int segid) {
    OMOD *m = module_of(set, objid);
    if (!m) return nullptr;
    OBJ_ASSERT(segid >= OSID_MIN && segid <= OSID_MAX);
    OSINF *si = &m->sinf[segid];
    if (!(m->img && si->loaded) && !load_segment(set, objid, m, segid)) return nullptr;
    si->nacc++;
    // clock rises with each access, so a larger lastacc means more recent use.
    si->lastacc = set->clock++;
    return si;
}

// 0x00060005 asks for element 5 of segment 6. The index -1 splits into segment 0xffff and gives
// null before anything is loaded.
void *omgr_getitem(OSET *set, int32_t objid, oseginx inx) {
    int segid = (int)((uint32_t)inx >> 16);
    if (segid < OSID_MIN || segid > OSID_MAX) return nullptr;
    OSINF *si = omgr_getsinf(set, objid, segid);
    if (!si) return nullptr;
    int index = inx & 0xffff;
    if (index >= si->seg->numused) return nullptr;  // never past the segment's end
    return (char *)si->seg->elmts + (size_t)index * si->seg->elmtsize;
}

MTXID omgr_segmtx(OSET *set, int32_t objid, int segid) {
    OSINF *si = omgr_getsinf(set, objid, segid);
    return si ? si->mtx : MTXID_BAD;
}

// Loads the segment if needed and keeps its module from being deleted until a matching
// omgr_unlockseg.
OSEG *omgr_lockseg(OSET *set, int32_t objid, int segid) {
    OSINF *si = omgr_getsinf(set, objid, segid);
    if (!si) return nullptr;
    si->lock++;
    return si->seg;
}

int omgr_unlockseg(OSET *set, int32_t objid, int segid) {
    OSINF *sinf = omgr_getsinf(set, objid, segid);
    if (!sinf) return 0;
    // An unlock without an earlier lock stops here, before the count could go negative.
    OBJ_ASSERT(sinf->lock > 0);
    sinf->lock--;
    return 1;
}

int omgr_have_module(OSET *set, const char *modname) {
    check_sig(set);
    return lookup(set, modname) != nullptr;
}

int omgr_have_library(OSET *set, const char *libname) {
    check_sig(set);
    for (int k = 0; k < set->nextent; k++)
        if (set->ents[k] && set->ents[k]->libname && strcmp(set->ents[k]->libname, libname) == 0) return 1;
    return 0;
}

// The array and its strings are copies in mtx, so they outlast changes to the set. It ends with a
// null pointer, for which one extra entry is allocated.
static char **listing(OSET *set, MTXID mtx, int libs) {
    check_sig(set);
    char **arr = (char **)mtx_alloc(mtx, (unsigned)((set->nextent + 1) * sizeof(char *)));
    if (!arr) return nullptr;
    int n = 0;
    for (int k = 0; k < set->nextent; k++) {
        OMOD *m = set->ents[k];
        if (!m) continue;
        const char *t = libs ? m->libname : m->name;
        if (!t) continue;
        // Only neighbouring repeats are dropped, which folds the modules of a library added in one
        // go. Libraries A, A, B, A are listed as A, B, A.
        if (n > 0 && strcmp(arr[n - 1], t) == 0) continue;
        arr[n] = (char *)mtx_copy(mtx, t, (unsigned)strlen(t) + 1);
        if (!arr[n]) return nullptr;
        n++;
    }
    arr[n] = nullptr;
    return arr;
}

char **omgr_get_modules(OSET *set, MTXID mtx) {
    return listing(set, mtx, 0);
}
char **omgr_get_libraries(OSET *set, MTXID mtx) {
    return listing(set, mtx, 1);
}

void omgr_freeset(void) {
    fputs("omgr_freeset is not implemented yet!\n", stderr);
    OBJ_ASSERT(0);
}
