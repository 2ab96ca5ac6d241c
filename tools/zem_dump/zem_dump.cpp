// Dumper of Idral object libraries: every module of a library with each of its
// segments in the dump formats of the segment kinds.
//
//   zem_dump <library>...
//   zem_dump -s <library> [<module>]   the module in the assembler's text form
#include <cstdio>
#include <cstring>

#include "decl.h"
#include "dval.h"
#include "emi.h"
#include "inst.h"
#include "oimg.h"
#include "olib.h"
#include "oseg.h"
#include "osym.h"
#include "source.h"

// Walks a library module by module, reads each module into an image, and prints either its
// segments or its assembler text. main picks the mode through two static variables, which must be
// set before dump_library runs. Each library gets its own MTXID, closed on every return path, and
// each image is freed before the next module is read. A module that cannot be read is reported on
// standard error and the walk goes on, but the exit status becomes 1.
static void dump_dvals(OSEG *seg, FILE *out) {
    fprintf(out, "  Dump of DVAL segment (%d):\n", seg->segid);
    const DVAL *d = (const DVAL *)seg->elmts;
    for (int k = 0; k < seg->numused; k++) {
        int bt = dval_gbt_of(&d[k]);
        // A type number above BT_LAST prints as "?" instead of being passed to decl_btname. The
        // value shows only the low 32 bits of ival.
        fprintf(out, "    dval(%d): %-11s%s flags: %s%s%s%s owner: 0x%x value: 0x%x\n", k,
                bt <= BT_LAST ? decl_btname(bt) : "?", dval_is_generic(&d[k]) ? " (generic)" : "",
                dval_is_init(&d[k]) ? "INIT " : "", dval_is_absp(&d[k]) ? "ABSP " : "",
                dval_is_relp(&d[k]) ? "RELP " : "", dval_is_sinx(&d[k]) ? "SINX " : "", (unsigned)d[k].utlval,
                (unsigned)(uint32_t)d[k].ival);
    }
}

// Prints each string with its byte offset, the form in which names are referenced. Unlike source
// mode, the text is not escaped.
static void dump_strs(OSEG *seg, FILE *out) {
    fprintf(out, "  Dump of STRS segment (%d):\n", seg->segid);
    const char *p = (const char *)seg->elmts;
    for (int k = 0; k < seg->numused;) {
        // The search is bounded by the bytes left, so a last string without an ending zero is
        // printed up to the segment's end. With the 5 bytes a, b, 0, c, d the strings start at 0
        // and 3, and k then becomes 6 and ends the loop.
        const char *e = (const char *)memchr(p + k, 0, (size_t)(seg->numused - k));
        int len = e ? (int)(e - (p + k)) : seg->numused - k;
        fprintf(out, "    strs(%d): \"%.*s\"\n", k, len, p + k);
        k += len + 1;
    }
}

static int source_mode = 0;
// Null selects the first module that can be read.
static const char *source_module = nullptr;

static int dump_library(const char *name) {
    MTXID mtx = MTX_OPEN();
    OLIB *lib = olib_open(mtx, name);
    if (!lib) {
        emi_flush(0);
        mtx_close(mtx);
        return 0;
    }
    OSTREAM *s = nullptr;
    const char *mod;
    int ok = 1;
    while ((mod = olib_next(lib, &s)) != nullptr) {
        // Taken before the read moves the stream; it serves both the messages and the seek back
        // after a failure.
        long at = mfil_tell(s);
        OIMG *img = Oimg_read(mtx, s, 1);
        if (!img) {
            fprintf(stderr, "%s: module %s at offset %ld cannot be read\n", name, mod, at);
            emi_flush(0);
            ok = 0;
            // A failed read may stop part way through the module, so the stream returns to where
            // the read began before olib_next is called again.
            mfil_seek(s, at, 0);
            continue;
        }
        if (source_mode) {
            if (!source_module || strcmp(source_module, mod) == 0) {
                if (!dump_source(img, stdout)) {
                    fprintf(stderr, "%s: module %s has code outside its functions\n", name, mod);
                    ok = 0;
                }
                oimg_free(img);
                break;
            }
            oimg_free(img);
            continue;
        }
        printf("Module %s (offset %ld)\n", oimg_name(img), at);
        OSEG *strs = img->segs[OSID_STRS].seg;
        msym_dump_segment(img->segs[OSID_MSYM].seg, strs, stdout);
        dsym_dump_segment(img->segs[OSID_DSYM].seg, strs, stdout);
        fsym_dump_segment(img->segs[OSID_FSYM].seg, strs, stdout);
        tsym_dump_segment(img->segs[OSID_TSYM].seg, strs, stdout);
        tspc_dump_segment(img->segs[OSID_TSPC].seg, strs, stdout);
        dump_strs(strs, stdout);
        ilst_dump_segment(img->segs[OSID_ILST].seg, stdout);
        dump_dvals(img->segs[OSID_DVAL].seg, stdout);
        inst_dump_segment(img->segs[OSID_INST].seg, stdout);
        link_dump_segment(img->segs[OSID_LINK].seg, stdout);
        sref_dump_segment(img->segs[OSID_SREF].seg, strs, stdout);
        oimg_free(img);
    }
    // mod is non-null only after the break in source mode, when the walk was cut short and the
    // library must be closed here. A null mod means either the end of the library or a failed
    // walk, and olib_walk_failed tells them apart.
    if (mod)
        olib_close(lib);
    else if (olib_walk_failed()) {
        emi_flush(0);
        ok = 0;
    }
    mtx_close(mtx);
    return ok;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: zem_dump <library>...\n");
        return 1;
    }
    // Recognised only as the first argument; source mode takes a single library.
    if (strcmp(argv[1], "-s") == 0) {
        if (argc < 3 || argc > 4) {
            fprintf(stderr, "usage: zem_dump -s <library> [<module>]\n");
            return 1;
        }
        source_mode = 1;
        source_module = argc == 4 ? argv[3] : nullptr;
        return dump_library(argv[2]) ? 0 : 1;
    }
    int ok = 1;
    // The &= still calls dump_library after an earlier failure, where && would skip the remaining
    // libraries. Results of 1, 0, 1 leave ok at 0 and give exit status 1.
    for (int k = 1; k < argc; k++) ok &= dump_library(argv[k]);
    return ok ? 0 : 1;
}
