// Object images: create, add segments, write, read (whole or lazily).
#include "oimg.h"

#include <cstring>

#include "emi.h"
#include "obj_int.h"
#include "ochk.h"

// Builds object images in memory and moves them to and from streams. A stored image is a magic, a
// counted name, a slot count, a directory of 16-byte entries and then the segments, with offsets
// relative to the image start so that it can sit anywhere in a larger file. Oimg_read takes in the
// directory and the segment headers; Oimg_readseg later loads a segment's content, has it checked
// against the counts and keeps it in its slot. An image owns a memory context that oimg_free
// closes, and failures come back as null or 0.
static int debug_flag = 0;

void oimg_set_debug(int flag) {
    debug_flag = flag;
}

static void dbg(const char *text) {
    if (debug_flag) fputs(text, stderr);
}

static void check_sig(const OIMG *img) {
    OBJ_NILCHK(img);
    OBJ_ASSERT(img->signature == OIMG_SIGNATURE);
}

// The image and its name copy live in a context of their own, so closing that context is the whole
// cleanup on failure. MTXID_BAD as parent leaves the context without one.
OIMG *oimg_create(MTXID parent, const char *name) {
    OBJ_NILCHK(name);
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_set_parent(parent, mtx);
    OIMG *img = (OIMG *)mtx_alloc(mtx, sizeof(OIMG));
    size_t n = strlen(name) + 1;
    char *copy = img ? (char *)mtx_copy(mtx, name, (unsigned)n) : nullptr;
    if (!img || !copy) {
        mtx_close(mtx);
        return nullptr;
    }
    img->mtx = mtx;
    img->name = copy;
    img->nslots = OIMG_NSLOTS;
    img->fromfile = 0;
    // segid 0 marks a slot as unfilled, and -1 stands for an offset or count not known yet;
    // counts_of fails on such a count.
    for (int s = 0; s < OIMG_NSLOTS; s++) img->segs[s] = OIMG_SLOT{0, 0, nullptr, -1, -1};
    img->base = -1;
    img->size = -1;
    // Set last, so check_sig accepts an image only once its fields are filled; oimg_free clears it
    // first.
    img->signature = OIMG_SIGNATURE;
    return img;
}

// The segment is kept by pointer, not copied, and must live as long as the image uses it. A second
// segment with the same id is refused and the first stays.
int oimg_addseg(OIMG *img, OSEG *seg) {
    check_sig(img);
    OBJ_NILCHK(seg);
    OBJ_ASSERT(img->fromfile == 0);
    int s = seg->segid;
    OBJ_ASSERT(s >= OSID_MIN && s <= OSID_MAX);
    if (img->segs[s].segid == s) {
        EMI(2, EMI_OIMG_SEGMENT_TWICE);
        return 0;
    }
    img->segs[s] = OIMG_SLOT{1, s, seg, -1, seg->numused};
    return 1;
}

const char *oimg_name(const OIMG *img) {
    check_sig(img);
    return img->name;
}

void oimg_free(OIMG *img) {
    check_sig(img);
    img->signature = 0;
    mtx_close(img->mtx);
}

oimgt *oimg_iter(OIMG *img) {
    check_sig(img);
    oimgt *it = (oimgt *)mtx_alloc(img->mtx, sizeof(oimgt));
    if (!it) return nullptr;
    it->img = img;
    it->next = 1;
    it->signature = OIMG_SIGNATURE;
    return it;
}

// Null is returned for a slot that is not loaded as well as for the end. The call made past
// OSID_MAX frees the iterator, which must not be passed in again.
OSEG *oimg_next(oimgt *it) {
    OBJ_NILCHK(it);
    OBJ_ASSERT(it->signature == OIMG_SIGNATURE);
    if (it->next > OSID_MAX) {
        it->signature = 0;
        mtx_free(it->img->mtx, it);
        return nullptr;
    }
    OIMG_SLOT *slot = &it->img->segs[it->next++];
    return slot->present ? slot->seg : nullptr;
}

static int put32(OSTREAM *s, uint32_t v) {
    unsigned char b[4];
    oseg_put_be32(b, v);
    return os_write(b, 4, s) == 4;
}

// The directory is written twice: first as zeros to reserve its place, then with the offsets that
// are known only after the segments are out. The stream must therefore be seekable, and every
// segment must be present.
int Oimg_write(OIMG *img, OSTREAM *stream) {
    check_sig(img);
    for (int s = OSID_MIN; s <= OSID_MAX; s++) OBJ_ASSERT(img->segs[s].present && img->segs[s].seg);
    long base = os_tell(stream);
    if (base < 0) {
        EMI(2, EMI_OIMG_WRITE);
        return 0;
    }
    img->base = base;
    size_t n = strlen(img->name) + 1;
    if (os_write("OIMG", 4, stream) != 4 || !put32(stream, (uint32_t)n) ||
        os_write(img->name, n, stream) != n || !put32(stream, OIMG_NSLOTS)) {
        EMI(2, EMI_OIMG_WRITE);
        return 0;
    }
    long dirpos = os_tell(stream);
    unsigned char dir[OIMG_NSLOTS * 16];
    memset(dir, 0, sizeof dir);
    if (dirpos < 0 || os_write(dir, sizeof dir, stream) != sizeof dir) {
        EMI(2, EMI_OIMG_WRITE);
        return 0;
    }
    for (int s = OSID_MIN; s <= OSID_MAX; s++) {
        long pos = os_tell(stream);
        if (pos < 0) {
            EMI(2, EMI_OIMG_WRITE);
            return 0;
        }
        // Offsets count from the image start: with the image at 100 and a segment at 400, 300 is
        // stored.
        img->segs[s].offset = pos - base;
        unsigned char *e = dir + 16 * s;
        oseg_put_be32(e, 1);
        oseg_put_be32(e + 4, (uint32_t)s);
        oseg_put_be32(e + 8, 0);  // a memory address has no meaning on file
        oseg_put_be32(e + 12, (uint32_t)(pos - base));
        if (!oseg_write(img->segs[s].seg, stream)) {
            EMI(2, EMI_OIMG_WRITE);
            return 0;
        }
    }
    // The end is noted before seeking back to the directory, and the last seek returns there, so
    // that whatever is written next follows the image.
    long end = os_tell(stream);
    if (end < 0 || os_seek(stream, dirpos, SEEK_SET) != 0 ||
        os_write(dir, sizeof dir, stream) != sizeof dir || os_seek(stream, end, SEEK_SET) != 0) {
        EMI(2, EMI_OIMG_WRITE);
        return 0;
    }
    img->size = end - base;
    return 1;
}

static int get32(OSTREAM *s, uint32_t *v) {
    unsigned char b[4];
    if (os_read(b, 4, s) != 4) return 0;
    *v = oseg_get_be32(b);
    return 1;
}

static int counts_of(const OIMG *img, int counts[12]) {
    counts[0] = 0;
    for (int s = OSID_MIN; s <= OSID_MAX; s++) {
        counts[s] = img->segs[s].count;
        if (counts[s] < 0) return 0;
    }
    return 1;
}

// mtx becomes the parent of the image's context and, with loadall, also receives the segments.
// After a successful lazy read the stream stands right behind the directory. On failure the image
// is freed and null returned.
OIMG *Oimg_read(MTXID mtx, OSTREAM *stream, int loadall) {
    long base = os_tell(stream);
    char magic[4];
    if (base < 0 || os_read(magic, 4, stream) != 4) {
        EMI(2, EMI_OIMG_READ);
        return nullptr;
    }
    if (memcmp(magic, "OIMG", 4) != 0) {
        EMI(2, EMI_OIMG_FORMAT);
        return nullptr;
    }
    uint32_t n = 0;
    if (!get32(stream, &n)) {
        EMI(2, EMI_OIMG_READ);
        return nullptr;
    }
    long left = oseg_bytes_left(stream);
    // The length is bounded before it is used for malloc: at least 1 for the NUL, at most 65536,
    // and no more than the bytes left. A negative left means that figure is not known and is
    // passed over.
    if (n < 1 || n > 65536 || (left >= 0 && (long)n > left)) {
        EMI(2, EMI_OIMG_FORMAT);
        return nullptr;
    }
    char *name = (char *)malloc(n);
    if (!name) return nullptr;
    if (os_read(name, n, stream) != n) {
        free(name);
        EMI(2, EMI_OIMG_READ);
        return nullptr;
    }
    // oimg_create measures the name with strlen, so a NUL must exist within the n bytes read.
    if (!memchr(name, 0, n)) {  // a name without its NUL
        free(name);
        EMI(2, EMI_OIMG_FORMAT);
        return nullptr;
    }
    OIMG *img = oimg_create(mtx, name);
    free(name);
    if (!img) {
        dbg("oimg_create returned nil in Oimg_read\n");
        return nullptr;
    }
    img->base = base;
    uint32_t nslots = 0;
    unsigned char dir[OIMG_NSLOTS * 16];
    if (!get32(stream, &nslots) || os_read(dir, sizeof dir, stream) != sizeof dir) {
        EMI(2, EMI_OIMG_READ);
        oimg_free(img);
        return nullptr;
    }
    img->nslots = (int)nslots;
    // The position behind the directory is kept because the file size and the headers are fetched
    // by seeking away.
    long end = os_tell(stream);
    if (end < 0 || os_seek(stream, 0, SEEK_END) != 0) {
        EMI(2, EMI_OIMG_READ);
        oimg_free(img);
        return nullptr;
    }
    long fsize = os_tell(stream);
    for (int s = OSID_MIN; s <= OSID_MAX; s++) {
        const unsigned char *e = dir + 16 * s;
        OIMG_SLOT *slot = &img->segs[s];
        slot->present = 0;
        slot->seg = nullptr;
        slot->segid = (int)oseg_get_be32(e + 4);
        uint32_t off = oseg_get_be32(e + 12);
        slot->offset = (long)off;
        // Each segment's header is checked now, so that every later lazy read
        // and the load-time check know all counts.
        unsigned char hdr[OSEG_HDRSIZE];
        int segid = 0, count = 0;
        // Entry s must name segment s, and its header must lie wholly inside the file.
        if (slot->segid != s || base + (long)off + OSEG_HDRSIZE > fsize) {
            EMI(2, EMI_OIMG_FORMAT);
            oimg_free(img);
            return nullptr;
        }
        if (os_seek(stream, base + (long)off, SEEK_SET) != 0 ||
            os_read(hdr, OSEG_HDRSIZE, stream) != OSEG_HDRSIZE) {
            EMI(2, EMI_OIMG_READ);
            oimg_free(img);
            return nullptr;
        }
        // The second argument is the number of bytes that follow the header, the room left for the
        // segment's content.
        if (!oseg_check_header(hdr, fsize - (base + (long)off + OSEG_HDRSIZE), &segid, &count)) {
            oimg_free(img);
            return nullptr;
        }
        // The header has to name the same segment as the directory entry that led to it.
        if (segid != s) {
            EMI(2, EMI_OIMG_FORMAT);
            oimg_free(img);
            return nullptr;
        }
        slot->count = count;
    }
    if (os_seek(stream, end, SEEK_SET) != 0) {
        EMI(2, EMI_OIMG_READ);
        oimg_free(img);
        return nullptr;
    }
    if (loadall) {
        for (int s = OSID_MIN; s <= OSID_MAX; s++) {
            // Ascending order is enough even for instructions, since Oimg_readseg fetches the LINK
            // segment itself when it needs it.
            if (!Oimg_readseg(mtx, img, stream, s)) {
                dbg("oseg_read returned OBJSEG_BAD in Oimg_read\n");
                // The segments read so far live in the caller's context.
                for (int r = OSID_MIN; r <= OSID_MAX; r++)
                    if (img->segs[r].present && img->segs[r].seg) oseg_free(img->segs[r].seg);
                oimg_free(img);
                return nullptr;
            }
        }
    }
    return img;
}

// A segment already present is returned as it is, and only then may stream be null. A new one is
// allocated in mtx, or in the image's context for MTXID_BAD. The slot is filled after all checks
// have passed, so a refused segment does not become visible through the image.
OSEG *Oimg_readseg(MTXID mtx, OIMG *img, OSTREAM *stream, int segid) {
    check_sig(img);
    if (segid < OSID_MIN || segid > OSID_MAX || img->segs[segid].segid != segid) {
        dbg("osegid != (int)oimg->segs[osegid].segid in Oimg_readseg\n");
        return nullptr;
    }
    OIMG_SLOT *slot = &img->segs[segid];
    if (slot->present) return slot->seg;
    if (!stream) {
        EMI(2, EMI_OIMG_SEGMENT_NOT_LOADED);
        return nullptr;
    }
    OBJ_ASSERT(img->fromfile == 0);
    if (mtx == MTXID_BAD) mtx = img->mtx;
    int counts[12];
    if (!counts_of(img, counts)) {
        EMI(2, EMI_OIMG_SEGMENT_NOT_LOADED);
        return nullptr;
    }
    // Instructions are checked against the module's links.
    OSEG *links = nullptr;
    // Must run before the seek below, because reading the links moves the stream. The recursion is
    // one level deep: the inner call asks for LINK and skips this branch.
    if (segid == OSID_INST && counts[OSID_LINK] > 0) {
        links = Oimg_readseg(mtx, img, stream, OSID_LINK);
        if (!links) return nullptr;
    }
    if (os_seek(stream, img->base + slot->offset, SEEK_SET) != 0) {
        EMI(2, EMI_OIMG_READ);
        return nullptr;
    }
    OSEG *seg = oseg_read(mtx, stream);
    if (!seg) {
        dbg("oseg_read returned OBJSEG_BAD in Oimg_readseg\n");
        return nullptr;
    }
    // The counts from the directory were used to check other segments, so a segment of another
    // size would undo those checks.
    if (seg->segid != segid || seg->numused != slot->count) {
        // The file no longer holds what its directory was read from.
        oseg_free(seg);
        EMI(2, EMI_OIMG_FORMAT);
        return nullptr;
    }
    // The counts cover segments not loaded yet, so references into them can be tested now.
    if (!ochk_segment(seg, counts, links)) {
        oseg_free(seg);
        return nullptr;
    }
    seg->checked = 1;
    slot->seg = seg;
    slot->present = 1;
    return seg;
}

// Meant for a complete image in memory: a missing segment fails it. Counts are taken afresh from
// the segments rather than from the slots.
int oimg_check(OIMG *img) {
    check_sig(img);
    int counts[12];
    counts[0] = 0;
    for (int s = OSID_MIN; s <= OSID_MAX; s++) {
        if (!img->segs[s].present || !img->segs[s].seg) {
            EMI(2, EMI_OIMG_SEGMENT_NOT_LOADED);
            return 0;
        }
        counts[s] = img->segs[s].seg->numused;
    }
    for (int s = OSID_MIN; s <= OSID_MAX; s++)
        if (!ochk_segment(img->segs[s].seg, counts, img->segs[OSID_LINK].seg)) return 0;
    // The marks are set in a second pass, so no segment counts as checked while another one is
    // refused.
    for (int s = OSID_MIN; s <= OSID_MAX; s++) img->segs[s].seg->checked = 1;
    return 1;
}
