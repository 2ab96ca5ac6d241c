// Symbol, source-reference and index-list elements: makers, accessors,
// lookups and dumps.
#include <cstring>

#include "decl.h"
#include "obj_int.h"
#include "osym.h"

// Builds single symbol elements and finds or prints elements already stored in segments. The
// makers go through make, which returns a separate copy allocated from mtx, or null if allocation
// fails; putting it into a segment is a further step. Names are offsets into a string segment, and
// both name lookups and dumps resolve them through strs_text, which rejects bad offsets. Lookups
// return pointers into the segment's own array, so these become stale once an append moves it.
template <class T>
static T *make(MTXID mtx, const T &v) {
    T *e = (T *)mtx_alloc(mtx, sizeof(T));
    if (e) *e = v;
    return e;
}

MSYM *msym_create(MTXID mtx, int32_t name, int32_t tlst, int32_t dlst, int32_t flst, int32_t mlst) {
    return make(mtx, MSYM{name, tlst, dlst, flst, mlst});
}
DSYM *dsym_create(MTXID mtx, int32_t flags, int32_t name, int32_t tspec, int32_t loc) {
    return make(mtx, DSYM{flags, name, tspec, loc});
}
FSYM *fsym_create(MTXID mtx, int32_t flags, int32_t name, int32_t tspec, int32_t inst, int32_t flst,
                  int32_t llst) {
    return make(mtx, FSYM{flags, name, tspec, inst, flst, llst});
}
TSYM *tsym_create(MTXID mtx, int32_t flags, int32_t name, int32_t tspec) {
    return make(mtx, TSYM{flags, name, tspec});
}
TSPC *tspc_create(MTXID mtx, int32_t builtin, int32_t name, int32_t alst, int32_t dvalinx) {
    return make(mtx, TSPC{builtin, name, alst, dvalinx});
}
SREF *sref_create(MTXID mtx, int32_t file, int32_t line, int32_t instoff) {
    return make(mtx, SREF{file, line, instoff});
}

// Pastes kind and field into a function name, so the first use below defines dsym_get_tspec. A nil
// element is caught by OBJ_NILCHK before the field is read.
#define GETTER(kind, T, field)               \
    int32_t kind##_get_##field(const T *e) { \
        OBJ_NILCHK(e);                       \
        return e->field;                     \
    }
GETTER(dsym, DSYM, tspec)
GETTER(fsym, FSYM, name)
GETTER(fsym, FSYM, tspec)
GETTER(fsym, FSYM, inst)
GETTER(fsym, FSYM, flst)
GETTER(fsym, FSYM, llst)
GETTER(tspc, TSPC, dvalinx)

const char *strs_text(const OSEG *strs, int32_t inx) {
    // Only the lower 16 bits are used as the offset, and the segment id in the upper half is not
    // compared. Negative values such as -1 mean no string.
    if (!strs || inx < 0) return nullptr;
    int index = inx & 0xffff;
    if (index >= strs->numused) return nullptr;
    const char *p = (const char *)strs->elmts + index;
    // The terminator must lie within the used bytes, or callers would read past the end. With 12
    // bytes used and an offset of 10, one of the last two bytes must be zero.
    if (!memchr(p, 0, (size_t)(strs->numused - index))) return nullptr;
    return p;
}

// Scope and access are fields within flags, so each is masked out before comparison; other flag
// bits don't affect the result.
static int is_global_public(int32_t flags) {
    return (flags & SF_SCOPE_MASK) == SF_GLOBAL && (flags & SF_ACCESS_MASK) == SF_PUBLIC;
}

// An unresolvable name counts as no match, which keeps a null pointer away from strcmp.
static int name_is(const OSEG *strs, int32_t inx, const char *name) {
    const char *t = strs_text(strs, inx);
    return t && strcmp(t, name) == 0;
}

// A nonzero all also accepts functions that are not global and public. With duplicate names the
// first in segment order wins, and null means no match.
FSYM *fsym_lookup(OSEG *fsyms, OSEG *strs, const char *name, int all) {
    OBJ_NILCHK(fsyms);
    OBJ_NILCHK(name);
    FSYM *f = (FSYM *)fsyms->elmts;
    for (int i = 0; i < fsyms->numused; i++)
        if ((all || is_global_public(f[i].flags)) && name_is(strs, f[i].name, name)) return &f[i];
    return nullptr;
}

// Unlike fsym_lookup, this has no way to include variables that are not global and public.
DSYM *dsym_lookup(OSEG *dsyms, OSEG *strs, const char *name) {
    OBJ_NILCHK(dsyms);
    OBJ_NILCHK(name);
    DSYM *d = (DSYM *)dsyms->elmts;
    for (int i = 0; i < dsyms->numused; i++)
        if (is_global_public(d[i].flags) && name_is(strs, d[i].name, name)) return &d[i];
    return nullptr;
}

// Compares the whole stored value without masking, so inst must be in the same form as the field,
// segment id included if it has one.
FSYM *fsym_by_inst(OSEG *fsyms, int32_t inst) {
    OBJ_NILCHK(fsyms);
    FSYM *f = (FSYM *)fsyms->elmts;
    for (int i = 0; i < fsyms->numused; i++)
        if (f[i].inst == inst) return &f[i];
    return nullptr;
}

// Relies on entries being in ascending instoff order, since the scan stops at the first larger
// one. With offsets 0, 4 and 9, a search for 6 returns the entry at 4. Equal offsets give the last
// of them.
SREF *sref_find(OSEG *srefs, int32_t instoff) {
    OBJ_NILCHK(srefs);
    SREF *s = (SREF *)srefs->elmts;
    if (srefs->numused < 1) return nullptr;
    // Starting with the first entry means an offset before it still gets a result; only an empty
    // segment returns null.
    SREF *found = &s[0];
    for (int i = 0; i < srefs->numused; i++) {
        if (s[i].instoff > instoff) break;
        found = &s[i];
    }
    return found;
}

// Returns the index of the new list entry, not inx itself, or -1 if the append fails.
oseginx ilst_add(OSEG *ilst, oseginx inx) {
    return oseg_append(ilst, &inx, 1);
}

oseginx ilst_concat(OSEG *dst, OSEG *src) {
    OBJ_NILCHK(dst);
    OBJ_NILCHK(src);
    const int32_t *s = (const int32_t *)src->elmts;
    // A source holding only the bad index adds no information if dst already has such an entry, so
    // that entry is reused. If dst holds 7, -1, 9, the result names position 1 and dst doesn't
    // grow.
    if (src->numused == 1 && s[0] == -1) {
        const int32_t *d = (const int32_t *)dst->elmts;
        for (int i = 0; i < dst->numused; i++)
            if (d[i] == -1) return (oseginx)(dst->segid * 65536 + i);
    }
    // An empty source comes back as -1 from here, with dst unchanged.
    return oseg_concat(dst, src);
}

// Gives the dumps a printable string in place of null, which %s must not receive.
static const char *nm(const OSEG *strs, int32_t inx) {
    const char *t = strs_text(strs, inx);
    return t ? t : "(bad)";
}

static void heading(const char *kind, const OSEG *seg, FILE *out) {
    // The number comes from the segment itself, so a dump called on the wrong kind of segment
    // shows it.
    fprintf(out, "  Dump of %s segment (%d):\n", kind, seg->segid);
}

void msym_dump_segment(OSEG *seg, OSEG *strs, FILE *out) {
    OBJ_NILCHK(seg);
    heading("MSYM", seg, out);
    MSYM *e = (MSYM *)seg->elmts;
    // oseg_inxstr returns the buffer it fills, and all arguments are evaluated before printing, so
    // each index in one call needs its own buffer.
    char a[16], b[16], c[16], d[16];
    for (int i = 0; i < seg->numused; i++) {
        fprintf(out, "    msym(%d): %-10s", i, nm(strs, e[i].name));
        fprintf(out, " mlst: %s dlst: %s flst: %s tlst: %s\n", oseg_inxstr(e[i].mlst, a),
                oseg_inxstr(e[i].dlst, b), oseg_inxstr(e[i].flst, c), oseg_inxstr(e[i].tlst, d));
    }
}

void dsym_dump_segment(OSEG *seg, OSEG *strs, FILE *out) {
    OBJ_NILCHK(seg);
    heading("DSYM", seg, out);
    DSYM *e = (DSYM *)seg->elmts;
    char a[16];
    for (int i = 0; i < seg->numused; i++)
        fprintf(out, "    dsym(%d): %-10s tspec: %s loc: %x flavor: %s\n", i, nm(strs, e[i].name),
                oseg_inxstr(e[i].tspec, a), (unsigned)e[i].loc, decl_flagsname(e[i].flags));
}

void fsym_dump_segment(OSEG *seg, OSEG *strs, FILE *out) {
    OBJ_NILCHK(seg);
    heading("FSYM", seg, out);
    FSYM *e = (FSYM *)seg->elmts;
    // Four buffers keep the indexes apart, though the line is printed in two calls.
    char a[16], b[16], c[16], d[16];
    for (int i = 0; i < seg->numused; i++) {
        fprintf(out, "    fsym(%d): %-10s tspec: %s inst: %s flst: %s", i, nm(strs, e[i].name),
                oseg_inxstr(e[i].tspec, a), oseg_inxstr(e[i].inst, b), oseg_inxstr(e[i].flst, c));
        fprintf(out, " llst: %s flavor: %s\n", oseg_inxstr(e[i].llst, d), decl_flagsname(e[i].flags));
    }
}

void tsym_dump_segment(OSEG *seg, OSEG *strs, FILE *out) {
    OBJ_NILCHK(seg);
    heading("TSYM", seg, out);
    TSYM *e = (TSYM *)seg->elmts;
    char a[16];
    for (int i = 0; i < seg->numused; i++)
        fprintf(out, "    tsym(%d): %-10s tspec: %s flavor: %s\n", i, nm(strs, e[i].name),
                oseg_inxstr(e[i].tspec, a), decl_flagsname(e[i].flags));
}

void tspc_dump_segment(OSEG *seg, OSEG *strs, FILE *out) {
    OBJ_NILCHK(seg);
    heading("TSPC", seg, out);
    TSPC *e = (TSPC *)seg->elmts;
    // A dvalinx of -1 prints as (bad); otherwise only its position is shown, without the segment
    // id.
    char a[16], b[16];
    for (int i = 0; i < seg->numused; i++)
        fprintf(out, "    tspc(%d): %-10s alst: %s builtin: %s dvalinx: %s\n", i, nm(strs, e[i].name),
                oseg_inxstr(e[i].alst, a), e[i].builtin ? "yes" : "no", oseg_inxstr(e[i].dvalinx, b));
}

void ilst_dump_segment(OSEG *seg, FILE *out) {
    OBJ_NILCHK(seg);
    heading("ILST", seg, out);
    int32_t *e = (int32_t *)seg->elmts;
    char a[16];
    for (int i = 0; i < seg->numused; i++) {
        // Tested first because splitting -1 would print a segid of 65535. Other entries are
        // shifted directly instead of through oseg_inx2id, whose assertion would reject an
        // out-of-range id and cut the dump short.
        if (e[i] == -1)
            fprintf(out, "    ilst(%d): (bad index)\n", i);
        else
            fprintf(out, "    ilst(%d): segid: %-2d index: %s\n", i, (int)((uint32_t)e[i] >> 16),
                    oseg_inxstr(e[i], a));
    }
}

// Positions print in hexadecimal, while line and instoff print in decimal. The casts to long match
// %ld whatever type int32_t is.
void sref_dump_segment(OSEG *seg, OSEG *strs, FILE *out) {
    OBJ_NILCHK(seg);
    heading("SREF", seg, out);
    SREF *e = (SREF *)seg->elmts;
    for (int i = 0; i < seg->numused; i++)
        fprintf(out, "    sref(0x%x): file = %-16s line = %ld instoff = %ld\n", (unsigned)i,
                nm(strs, e[i].file), (long)e[i].line, (long)e[i].instoff);
}
