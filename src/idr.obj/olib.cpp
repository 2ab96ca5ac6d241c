// Object libraries: walking wrapped images, Unix ar and AIX small archives;
// writing one wrapped image.
#include "olib.h"

#include <cerrno>
#include <cstring>

#include "emi.h"
#include "obj_int.h"

// Opens a library and walks the images in it, handing out a module name with the stream placed at
// its image. olib_open tells the container by its first 8 bytes and sets next to the first member;
// olib_next reads a member, moves next forward and checks the wrapper's magic, version and name.
// At the end of the walk or on a failure olib_next closes the library itself, so olib_close is for
// a walk broken off early. olib_walk_failed then tells the two endings apart, and olib_write
// produces a file with one wrapped image.
static void check_sig(const OLIB *lib) {
    OBJ_NILCHK(lib);
    OBJ_ASSERT(lib->signature == OLIB_SIGNATURE);
}

// Decimal field of an archive header: blanks around digits; -1 when not a
// number or above limit.
static long dec_field(const char *p, int len, long limit) {
    // "  12 " gives 12, while "1x" and a field of blanks give -1. The field need not end in a NUL,
    // as len bounds each loop.
    int k = 0;
    while (k < len && p[k] == ' ') k++;
    if (k == len || p[k] < '0' || p[k] > '9') return -1;
    long v = 0;
    for (; k < len && p[k] >= '0' && p[k] <= '9'; k++) {
        v = v * 10 + (p[k] - '0');
        // Testing after each digit keeps a long row of digits from growing v without bound.
        if (v > limit) return -1;
    }
    for (; k < len; k++)
        if (p[k] != ' ' && p[k] != 0) return -1;
    return v;
}

OLIB *olib_open(MTXID parent, const char *filename) {
    OBJ_NILCHK(filename);
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_set_parent(parent, mtx);
    OLIB *lib = (OLIB *)mtx_alloc(mtx, sizeof(OLIB));
    if (!lib) {
        mtx_close(mtx);
        return nullptr;
    }
    // The zeros also leave is_ar and is_aiaff unset, which is how a plain wrapped file is told
    // apart in olib_next.
    memset(lib, 0, sizeof *lib);
    lib->mtx = mtx;
    OSTREAM *s = os_open(filename, 0);
    if (!s) {
        // A file that is not regular gets this message in addition to the general one. errno is
        // looked at first, before another call can change it.
        if (errno == EINVAL && !mfil_is_memfile(filename)) EMI(2, EMI_OLIB_NOT_REGULAR, filename);
        EMI(2, EMI_OLIB_OPEN, filename);
        mtx_close(mtx);
        return nullptr;
    }
    char magic[8];
    if (os_read(magic, 8, s) != 8) {
        os_close(s);
        EMI(2, EMI_OLIB_OPEN, filename);
        mtx_close(mtx);
        return nullptr;
    }
    // The file size is the bound for the offsets and lengths read from headers later.
    long fsize = -1;
    if (os_seek(s, 0, SEEK_END) == 0) fsize = os_tell(s);
    if (fsize < 0) {
        os_close(s);
        EMI(2, EMI_OLIB_OPEN, filename);
        mtx_close(mtx);
        return nullptr;
    }
    lib->fsize = fsize;
    if (memcmp(magic, "!<arch>\n", 8) == 0) {
        lib->is_ar = 1;
        // The first ar member header follows the 8-byte magic directly.
        lib->next = 8;
    } else if (memcmp(magic, "!<oimg>\n", 8) == 0) {
        // A plain file starts with the wrapped image itself, so the walk begins at 0 and reads
        // this magic a second time.
        lib->next = 0;
    } else if (memcmp(magic, "<aiaff>\n", 8) == 0) {
        char fh[68];
        long first = -1;
        // The offset of the first member is a 12-digit decimal field at byte 32 of the 68-byte
        // file header. A value below 68 would point back into that header.
        if (os_seek(s, 0, SEEK_SET) == 0 && os_read(fh, 68, s) == 68) first = dec_field(fh + 32, 12, fsize);
        if (first < 68) {
            os_close(s);
            EMI(2, EMI_OLIB_NOT_OBJECT_CODE, filename);
            mtx_close(mtx);
            return nullptr;
        }
        lib->is_aiaff = 1;
        lib->next = first;
    } else {
        os_close(s);
        EMI(2, EMI_OLIB_NOT_OBJECT_CODE, filename);
        mtx_close(mtx);
        return nullptr;
    }
    size_t n = strlen(filename) + 1;
    lib->name = (char *)mtx_copy(mtx, filename, (unsigned)n);
    lib->mname = (char *)mtx_alloc(mtx, 20);
    if (!lib->name || !lib->mname) {
        os_close(s);
        mtx_close(mtx);
        return nullptr;
    }
    // Only a starting size; olib_next enlarges the name buffer when a longer name comes.
    lib->mnsize = 20;
    lib->stream = s;
    lib->signature = OLIB_SIGNATURE;
    return lib;
}

// The library name and the module name last returned live in this context, so neither may be used
// after the close.
int olib_close(OLIB *lib) {
    check_sig(lib);
    if (lib->stream) os_close(lib->stream);
    lib->signature = 0;
    mtx_close(lib->mtx);
    return 0;
}

static const char *finish(OLIB *lib, int msg, int ok);
static const char *fail(OLIB *lib, int msg) {
    return finish(lib, msg ? msg : EMI_OLIB_NOT_OBJECT_CODE, 0);
}

// Kept outside OLIB because the library is already closed when the caller asks. It tells about the
// walk that ended last, of whichever library.
static int walk_failed = 0;

int olib_walk_failed(void) {
    return walk_failed;
}

// Ends the walk: msg 0 and ok set for the regular end.
static const char *finish(OLIB *lib, int msg, int ok) {
    walk_failed = !ok;
    // The message has to come before the close, since lib->name belongs to the library's context.
    if (msg) EMI(2, msg, lib->name);
    olib_close(lib);
    return nullptr;
}

// The returned name is lib->mname and is overwritten by the next call. After null the library is
// closed and lib must not be used or closed again. The stream stays the library's property.
const char *olib_next(OLIB *lib, OSTREAM **streamp) {
    check_sig(lib);
    OSTREAM *s = lib->stream;
    long data = 0;
    for (;;) {
        if (lib->next < 0) return finish(lib, 0, 1);
        if (lib->next > lib->fsize || os_seek(s, lib->next, SEEK_SET) != 0)
            return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
        if (lib->is_ar) {
            char h[60];
            size_t got = os_read(h, 60, s);
            // A regular end is an empty read at the end of the file; a header cut short counts as
            // damage.
            if (got == 0 && lib->next >= lib->fsize) return finish(lib, 0, 1);
            if (got != 60) return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
            if (h[58] != '`' || h[59] != '\n') return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
            data = lib->next + 60;
            long size = dec_field(h + 48, 10, lib->fsize);
            if (size < 0 || data + size > lib->fsize) return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
            // Members start at even offsets: data at 68 with size 101 ends at 169, so the next
            // header is at 170.
            lib->next = data + size + (size & 1);
            // Long-name tables and symbol tables hold no module.
            if ((h[0] == '/' && h[1] == '/') || (h[0] == '/' && h[1] == ' ')) continue;
            break;
        }
        if (lib->is_aiaff) {
            char h[90];
            long here = lib->next;
            if (os_read(h, 90, s) != 90) return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
            // A terminator directly behind the 88 fixed bytes means a member with an empty name,
            // and the walk ends there as regular.
            if (h[88] == '`' && h[89] == '\n') return finish(lib, 0, 1);
            long nxt = dec_field(h + 12, 12, lib->fsize);
            long nlen = dec_field(h + 84, 4, 9999);
            if (nxt < 0 || nlen < 0) return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
            // The walk only goes forward; 0 marks the last member.
            lib->next = (nxt == 0) ? -1 : nxt;
            if (lib->next >= 0 && lib->next <= here) return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
            // The header is 88 bytes, the name and a 2-byte terminator, padded to an even offset.
            // With here 68 and nlen 5 that gives 163, raised to 164; the terminator is then read
            // at 162.
            data = here + 90 + nlen;
            if (data & 1) data++;
            char term[2];
            if (data > lib->fsize || os_seek(s, data - 2, SEEK_SET) != 0 || os_read(term, 2, s) != 2 ||
                term[0] != '`' || term[1] != '\n')
                return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
            break;
        }
        // A plain file has a single image, so the next call finds -1 and ends the walk.
        lib->next = -1;
        data = 0;
        break;
    }
    if (os_seek(s, data, SEEK_SET) != 0) return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
    char magic[8], version[9];
    if (os_read(magic, 8, s) != 8) return fail(lib, 0);
    if (memcmp(magic, "!<oimg>\n", 8) != 0) return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
    if (os_read(version, 8, s) != 8) return fail(lib, 0);
    version[8] = 0;
    if (memcmp(version, OLIB_VERSION, 8) != 0) {
        // The mismatch has its own message, so finish gets none to emit but still marks the walk
        // as failed.
        EMI(2, EMI_OLIB_FORMAT_MISMATCH, lib->name, version, OLIB_VERSION);
        return finish(lib, 0, 0);
    }
    unsigned char mb[4];
    if (os_read(mb, 4, s) != 4) return fail(lib, 0);
    uint32_t m = oseg_get_be32(mb);
    long pos = os_tell(s);
    if (m < 1 || m > 65536 || pos < 0 || pos + (long)m > lib->fsize)
        return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);
    // m includes the NUL. The buffer grows but does not shrink, and the old pointer is replaced
    // after the allocation has succeeded.
    if (m > lib->mnsize) {
        char *nb = (char *)mtx_realloc(lib->mtx, lib->mname, m);
        if (!nb) return finish(lib, 0, 0);
        lib->mname = nb;
        lib->mnsize = m;
    }
    if (os_read(lib->mname, m, s) != m) return fail(lib, 0);
    if (lib->mname[m - 1] != 0 || lib->mname[0] == 0)
        return fail(lib, EMI_OLIB_NOT_OBJECT_CODE);  // the name must end in its NUL
    // The stream now stands right behind the name, where Oimg_read expects the image; omgr_addlib
    // records this position.
    if (streamp) *streamp = s;
    return lib->mname;
}

// Writes magic, version, name length and name in the order olib_next reads them, then the image.
// The image remains the caller's.
int olib_write(OIMG *img, const char *filename) {
    OBJ_NILCHK(img);
    OBJ_NILCHK(filename);
    OSTREAM *s = os_open(filename, 1);
    if (!s) {
        EMI(2, EMI_OLIB_OPEN, filename);
        return 0;
    }
    const char *name = oimg_name(img);
    uint32_t m = (uint32_t)strlen(name) + 1;
    unsigned char mb[4];
    oseg_put_be32(mb, m);
    if (os_write("!<oimg>\n", 8, s) != 8 || os_write(OLIB_VERSION, 8, s) != 8 || os_write(mb, 4, s) != 4 ||
        os_write(name, m, s) != m) {
        os_close(s);
        EMI(2, EMI_OLIB_WRITE, filename);
        return 0;
    }
    if (!Oimg_write(img, s)) {
        os_close(s);
        return 0;
    }
    // Buffered bytes may reach the file only on closing, so a failed close counts as a failed
    // write.
    if (os_close(s) != 0) {
        EMI(2, EMI_OLIB_WRITE, filename);
        return 0;
    }
    return 1;
}
