// Load-time check of the segments of a compiled module.
#include "ochk.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "dval.h"
#include "emi.h"
#include "inst.h"
#include "osym.h"
#include "tinst.h"

// Walks the elements of one loaded segment and tests that each index, type code and address mode
// stays inside the module before the runtime follows it. ochk_segment picks a checker by segment
// id and hands it the used counts of the segments; instructions also need the LINK segment, to
// compare link kinds. A checker stops at the first bad element and returns through refuse, which
// records where and why, emits a message and yields 0; a result of 1 means the segment passed. The
// record sits in file statics, is overwritten by the next refusal and is not cleared by a later
// success.
static std::string last_reason;
static int last_segid = 0, last_elmt = -1;

// Indexed directly by segid, so the order of the names must follow the numbers of the OSID_
// constants.
static const char *const kind_names[12] = {"",     "MSYM", "DSYM", "FSYM", "TSYM", "TSPC",
                                           "STRS", "ILST", "DVAL", "INST", "LINK", "SREF"};

// Returns 0 so that a checker can refuse and leave in one statement. The reason is cut to 159
// characters, and segid indexes kind_names untested, so it must be 0 to 11. A typical record reads
// "DSYM element 3: bad name index".
static int refuse(int segid, int elmt, const char *fmt, ...) {
    char why[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    char e[16];
    snprintf(e, sizeof e, "%d", elmt);
    last_segid = segid;
    last_elmt = elmt;
    last_reason = std::string(kind_names[segid]) + " element " + e + ": " + why;
    EMI(2, EMI_OIMG_BAD_CODE, kind_names[segid], e, why);
    return 0;
}

// The pointer goes into last_reason itself, so the text must be copied if it is needed after
// another refusal.
const char *ochk_last_reason(void) {
    return last_reason.c_str();
}

// Both pointers are written without a test and must not be null. Before the first refusal they
// receive 0 and -1.
void ochk_last_where(int *segid, int *elmt) {
    *segid = last_segid;
    *elmt = last_elmt;
}

// Index fields that the runtime reads through the module set carry their
// segid; name fields and a function's first instruction are masked to their
// element, so the bare element index is accepted there too.
enum { NONE_OK = 1, BARE_OK = 2 };

// An index field naming an element of segment want.
static int idx_ok(int32_t v, int want, const int *c, int how) {
    // -1 is handled before the split, since as a bit pattern it would read as segment 0xffff,
    // element 0xffff.
    if (v == -1) return (how & NONE_OK) != 0;
    // The upper half is the segment id and the lower half the element; the unsigned cast keeps the
    // shift free of sign bits. With want 6, 0x00060005 splits into 6 and 5 and passes if c[6] is
    // at least 6.
    uint32_t segid = (uint32_t)v >> 16;
    uint32_t elmt = (uint32_t)v & 0xffff;
    // A bare index has segid 0. It is accepted only where the caller allows it, and its element is
    // still measured against the count of want.
    if (segid != (uint32_t)want && !(segid == 0 && (how & BARE_OK))) return 0;
    return elmt < (uint32_t)c[want];
}

static int check_syms(const OSEG *seg, const int *c) {
    for (int k = 0; k < seg->numused; k++) {
        // Elements are stepped by the segment's own elmtsize because one loop serves several
        // struct types; each cast below relies on that size fitting its struct.
        const char *el = (const char *)seg->elmts + (size_t)k * seg->elmtsize;
        switch (seg->segid) {
            case OSID_MSYM: {
                const MSYM *m = (const MSYM *)el;
                if (!idx_ok(m->name, OSID_STRS, c, BARE_OK)) return refuse(seg->segid, k, "bad name index");
                break;
            }
            case OSID_DSYM: {
                const DSYM *d = (const DSYM *)el;
                if (!idx_ok(d->name, OSID_STRS, c, BARE_OK)) return refuse(seg->segid, k, "bad name index");
                // A type may be absent but must carry its segment id: 0x00000003 could pass as a
                // name above, yet fails here.
                if (!idx_ok(d->tspec, OSID_TSPC, c, NONE_OK)) return refuse(seg->segid, k, "bad tspec index");
                // loc is held to the DVAL segment for global symbols only; for other scopes its
                // content is not looked at here.
                if ((d->flags & SF_SCOPE_MASK) == SF_GLOBAL && !idx_ok(d->loc, OSID_DVAL, c, NONE_OK))
                    return refuse(seg->segid, k, "bad loc index");
                break;
            }
            case OSID_FSYM: {
                const FSYM *f = (const FSYM *)el;
                if (!idx_ok(f->name, OSID_STRS, c, BARE_OK)) return refuse(seg->segid, k, "bad name index");
                if (!idx_ok(f->tspec, OSID_TSPC, c, NONE_OK)) return refuse(seg->segid, k, "bad tspec index");
                // The first instruction may be given in three forms: -1 for none, a full index, or
                // a bare element number.
                if (!idx_ok(f->inst, OSID_INST, c, NONE_OK | BARE_OK))
                    return refuse(seg->segid, k, "bad inst index");
                if (!idx_ok(f->flst, OSID_ILST, c, NONE_OK)) return refuse(seg->segid, k, "bad flst index");
                break;
            }
            case OSID_TSYM: {
                const TSYM *t = (const TSYM *)el;
                if (!idx_ok(t->name, OSID_STRS, c, BARE_OK)) return refuse(seg->segid, k, "bad name index");
                if (!idx_ok(t->tspec, OSID_TSPC, c, NONE_OK)) return refuse(seg->segid, k, "bad tspec index");
                break;
            }
            case OSID_TSPC: {
                const TSPC *t = (const TSPC *)el;
                // Unlike the names of the symbol segments, the name of a type may be missing.
                if (!idx_ok(t->name, OSID_STRS, c, NONE_OK | BARE_OK))
                    return refuse(seg->segid, k, "bad name index");
                if (!idx_ok(t->dvalinx, OSID_DVAL, c, NONE_OK))
                    return refuse(seg->segid, k, "bad dvalinx index");
                break;
            }
            case OSID_SREF: {
                const SREF *s = (const SREF *)el;
                if (!idx_ok(s->file, OSID_STRS, c, BARE_OK))
                    return refuse(seg->segid, k, "bad file name index");
                // An offset equal to the instruction count is accepted, one past the last
                // instruction: with 10 instructions, 0 to 10 pass and 11 is refused.
                if (s->instoff < 0 || s->instoff > c[OSID_INST])
                    return refuse(seg->segid, k, "instoff out of range");
                break;
            }
        }
    }
    return 1;
}

// The segment holds index lists laid end to end, with -1 closing a list. Requiring -1 in the last
// element makes a scan from any start inside the segment stop before its end. An empty segment
// passes.
static int check_ilst(const OSEG *seg, const int *c) {
    const int32_t *e = (const int32_t *)seg->elmts;
    for (int k = 0; k < seg->numused; k++) {
        if (e[k] == -1) continue;
        uint32_t segid = (uint32_t)e[k] >> 16;
        // The range test on segid must stand first, because segid then indexes c.
        if (segid < OSID_MIN || segid > OSID_MAX || ((uint32_t)e[k] & 0xffff) >= (uint32_t)c[segid])
            return refuse(seg->segid, k, "index out of range");
    }
    if (seg->numused > 0 && e[seg->numused - 1] != -1)
        return refuse(seg->segid, seg->numused - 1, "list not ended by -1");
    return 1;
}

// Types whose value lives in a body outside the cell. BT_POINTER is not among them, so both
// callers test for it separately.
static int body_type(int bt) {
    return bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_COMP || bt == BT_BINARY;
}

// A cell is in one of several forms: segment index, relative offset to a composite body, or plain
// value. The first two are settled in their own branch and leave by continue, so the last test
// sees plain cells only. omgr_reloc_dvals merely asserts on what is refused here.
static int check_dval(const OSEG *seg, const int *c) {
    const DVAL *d = (const DVAL *)seg->elmts;
    for (int k = 0; k < seg->numused; k++) {
        int bt = dval_gbt_of(&d[k]);
        int generic = dval_is_generic(&d[k]);
        // The base type is tested first because every later branch chooses by it.
        if (bt < 1 || bt > BT_LAST) return refuse(seg->segid, k, "bad basetype %d", bt);
        if (bt == BT_GENERIC && generic) return refuse(seg->segid, k, "generic holding a generic");
        // The element is the low half of ival, the same 16 bits that omgr_reloc_dvals takes when
        // it turns the index into an address.
        uint32_t inx = (uint32_t)d[k].ival & 0xffff;
        if (dval_is_sinx(&d[k])) {
            if (generic) return refuse(seg->segid, k, "segment index in a generic");
            if (bt == BT_STRING) {
                if (inx >= (uint32_t)c[OSID_STRS]) return refuse(seg->segid, k, "string index out of range");
            } else if (bt == BT_ARRAY) {
                if (inx >= (uint32_t)seg->numused)
                    return refuse(seg->segid, k, "template index out of range");
            } else if (bt == BT_TABLE) {
                // A table needs two neighbouring template cells, inx and inx + 1, where an array
                // needs one. In a segment of 10 cells a table may name 8 but not 9.
                if (inx + 1 >= (uint32_t)seg->numused)
                    return refuse(seg->segid, k, "template index out of range");
            } else {
                return refuse(seg->segid, k, "segment index on a %s",
                              bt == BT_POINTER ? "pointer" : "scalar");
            }
            continue;
        }
        // Absolute addresses are put into cells in memory by omgr_reloc_dvals; one that was stored
        // would have no meaning after loading.
        if (dval_is_absp(&d[k])) return refuse(seg->segid, k, "address in a file cell");
        if (dval_is_relp(&d[k])) {
            if (bt != BT_COMP || generic) return refuse(seg->segid, k, "relative offset on a non-composite");
            // The offset counts cells from the composite's own cell, not from the start of the
            // segment.
            int64_t off = d[k].ival;
            if (off < 0 || k + off >= seg->numused)
                return refuse(seg->segid, k, "composite body out of range");
            // The first body cell must be a plain integer holding the size in cells, and the body
            // must end inside the segment. For k 4, offset 6 and 15 cells, size 5 passes (4 + 6 +
            // 5 = 15) and 6 is refused. Offset 0 lands on the composite itself, which is no
            // integer.
            const DVAL *sz = &d[k + off];
            if (dval_gbt_of(sz) != BT_INTEGER || dval_is_generic(sz) || sz->ival < 1 ||
                k + off + sz->ival > seg->numused)
                return refuse(seg->segid, k, "composite body out of range");
            continue;
        }
        // A cell that reaches this point has neither index nor offset, so a type that needs a body
        // cannot be marked as set. Unset cells of these types pass.
        if (dval_is_init(&d[k]) && (body_type(bt) || bt == BT_POINTER))
            return refuse(seg->segid, k, "set %s without a body", bt == BT_POINTER ? "pointer" : "value");
    }
    return 1;
}

// The kind decides what msym and lsym index, so it is examined first and an unknown kind is
// refused.
static int check_link(const OSEG *seg, const int *c) {
    const LINK *l = (const LINK *)seg->elmts;
    for (int k = 0; k < seg->numused; k++) {
        switch (l[k].kind) {
            case LT_CFUNC:
                // C functions are linked by name, so both fields point into STRS rather than at
                // symbols.
                if (!idx_ok(l[k].msym, OSID_STRS, c, BARE_OK) || !idx_ok(l[k].lsym, OSID_STRS, c, BARE_OK))
                    return refuse(seg->segid, k, "bad name index");
                break;
            case LT_DATA:
                // With no flags given, neither -1 nor a bare element number is accepted: both ends
                // of the link must be full indices.
                if (!idx_ok(l[k].msym, OSID_MSYM, c, 0) || !idx_ok(l[k].lsym, OSID_DSYM, c, 0))
                    return refuse(seg->segid, k, "bad symbol index");
                break;
            case LT_FUNC:
            case LT_RFUNC:
                if (!idx_ok(l[k].msym, OSID_MSYM, c, 0) || !idx_ok(l[k].lsym, OSID_FSYM, c, 0))
                    return refuse(seg->segid, k, "bad symbol index");
                break;
            case LT_TYPE:
                // For a type link only msym is tested; lsym is not looked at.
                if (!idx_ok(l[k].msym, OSID_MSYM, c, 0)) return refuse(seg->segid, k, "bad symbol index");
                break;
            default:
                return refuse(seg->segid, k, "unknown link kind %d", l[k].kind);
        }
    }
    return 1;
}

// Link kind an instruction's LINK operand must have.
static int wanted_link(int opc) {
    // Opcodes outside the three call families drop through to LT_DATA, so any other instruction
    // with a LINK operand must name a data link.
    switch (opc) {
        case OPC_FCALL:
        case OPC_PFCALL:
            return LT_FUNC;
        case OPC_RFCALL:
        case OPC_PRFCALL:
            return LT_RFUNC;
        case OPC_CCALL:
        case OPC_PCCALL:
            return LT_CFUNC;
    }
    return LT_DATA;
}

// Rules of the opcode come first, then those of the operand by address mode, then the method id.
// links may be null when the module has no links; an instruction with a LINK operand is then
// refused.
static int check_inst(const OSEG *seg, const int *c, const OSEG *links) {
    const INST *in = (const INST *)seg->elmts;
    int n = seg->numused;
    for (int k = 0; k < n; k++) {
        int opc = inst_get_opcode(&in[k]);
        int count = inst_get_count(&in[k]);
        int mode = inst_get_admode(&in[k]);
        int type = inst_get_btype(&in[k]);
        int32_t opnd = in[k].operand;
        int adm = inst_adm_type(mode);
        if (opc > OPC_LAST) return refuse(seg->segid, k, "unknown opcode 0x%x", opc);
        if (opc == OPC_PAT || opc == OPC_COLL || opc == OPC_CONN || opc == OPC_PROC || opc == OPC_PROD)
            return refuse(seg->segid, k, "opcode %s has no handler", inst_opcode_name(opc));
        if (mode & 0x80) return refuse(seg->segid, k, "bad mode byte 0x%x", mode);
        int call = opc == OPC_FCALL || opc == OPC_PFCALL;
        // For JUMP the count field carries the condition, hence the limit of 7.
        if (opc == OPC_JUMP && (adm != AMT_RELATIVE || count > 7))
            return refuse(seg->segid, k, "JUMP needs mode REL and a condition 0-7");
        if (call && adm != AMT_RELATIVE && adm != AMT_SEGMENT)
            return refuse(seg->segid, k, "call needs mode REL or SEG");
        // These calls have no direct form: the operand must go through LINK, while FCALL and
        // PFCALL may also name an instruction.
        if ((opc == OPC_CCALL || opc == OPC_PCCALL || opc == OPC_RFCALL || opc == OPC_PRFCALL) &&
            (adm != AMT_SEGMENT || ((uint32_t)opnd >> 16) != OSID_LINK))
            return refuse(seg->segid, k, "%s needs a LINK operand", inst_opcode_name(opc));
        if (opc == OPC_FLOAT && !tinst_known(OPC_FLOAT, count))
            return refuse(seg->segid, k, "FLOAT selector %d", count);
        // Only the segment is settled here; the element number is bounded in the AMT_SEGMENT case
        // below.
        if ((opc == OPC_CAST || opc == OPC_TCAST) &&
            (adm != AMT_SEGMENT || ((uint32_t)opnd >> 16) != OSID_DVAL))
            return refuse(seg->segid, k, "%s needs a template cell", inst_opcode_name(opc));
        switch (adm) {
            case AMT_IMMEDIATE:
                // An immediate holds the value in the operand itself, so types with a body and
                // pointers are refused. Type 0 is accepted on FRET alone.
                if (type == 0 ? opc != OPC_FRET : (type > BT_LAST || body_type(type) || type == BT_POINTER))
                    return refuse(seg->segid, k, "immediate of type %d", type);
                break;
            case AMT_RELATIVE: {
                if (opc != OPC_JUMP && !call)
                    return refuse(seg->segid, k, "mode REL on %s", inst_opcode_name(opc));
                // The operand is a distance from this instruction, added in 64 bits so that the
                // sum cannot wrap. From instruction 10, -3 leads to 7; with n 12, +2 gives 12 and
                // is refused.
                int64_t target = (int64_t)k + opnd;
                if (target < 0 || target >= n) return refuse(seg->segid, k, "jump target out of range");
                break;
            }
            case AMT_SEGMENT: {
                uint32_t segid = (uint32_t)opnd >> 16;
                uint32_t elmt = (uint32_t)opnd & 0xffff;
                if (segid < OSID_MIN || segid > OSID_MAX || elmt >= (uint32_t)c[segid])
                    return refuse(seg->segid, k, "segment index 0x%x out of range", (unsigned)opnd);
                if (call && segid != OSID_INST && segid != OSID_LINK)
                    return refuse(seg->segid, k, "call target is no instruction");
                if (segid == OSID_LINK) {
                    // The LINK array is read next, so its own used count is tested in addition to
                    // the count passed in c.
                    if (!links || elmt >= (uint32_t)links->numused)
                        return refuse(seg->segid, k, "link index out of range");
                    int kind = ((const LINK *)links->elmts)[elmt].kind;
                    // The link kind has to agree with the opcode: an FCALL through a data link
                    // would take a data symbol for a function.
                    if (kind != wanted_link(opc))
                        return refuse(seg->segid, k, "link kind %s, expected %s", link_typename(kind),
                                      link_typename(wanted_link(opc)));
                }
                break;
            }
            default:
                break;
        }
        // A method id must name a method of the list under the opcode (rows
        // without a table row included).
        switch (opc) {
            case OPC_PARRAY:
            case OPC_ARRAY:
            case OPC_PTABLE:
            case OPC_TABLE:
            case OPC_PSTRING:
            case OPC_STRING:
            case OPC_PBINARY:
            case OPC_BINARY: {
                // The P forms share the method list of their plain opcode, which is looked up as
                // the next opcode number.
                int rowop =
                    (opc == OPC_PARRAY || opc == OPC_PTABLE || opc == OPC_PSTRING || opc == OPC_PBINARY)
                        ? opc + 1
                        : opc;
                // Names the plain opcode outright, so this pair does not depend on the two numbers
                // being neighbours.
                if (opc == OPC_PBINARY) rowop = OPC_BINARY;
                if (!tinst_known(rowop, count))
                    return refuse(seg->segid, k, "unknown method id %d for %s", count, inst_opcode_name(opc));
                break;
            }
        }
    }
    return 1;
}

// counts is indexed by segment id and must be filled for the whole module, since a segment refers
// to elements of others. links is used for instructions only.
int ochk_segment(const OSEG *seg, const int counts[12], const OSEG *links) {
    switch (seg->segid) {
        case OSID_STRS:
            // The elements of STRS are single bytes. A NUL in the last one makes a name starting
            // at any offset in range end inside the segment.
            if (seg->numused > 0 && ((const char *)seg->elmts)[seg->numused - 1] != 0)
                return refuse(seg->segid, seg->numused - 1, "name without its NUL");
            return 1;
        case OSID_ILST:
            return check_ilst(seg, counts);
        case OSID_DVAL:
            return check_dval(seg, counts);
        case OSID_INST:
            return check_inst(seg, counts, links);
        case OSID_LINK:
            return check_link(seg, counts);
        case OSID_SREF:
            // A module with instructions needs at least one source reference. The refusal is
            // reported for element 0, although the segment is empty.
            if (seg->numused == 0 && counts[OSID_INST] > 0)
                return refuse(seg->segid, 0, "no source references");
            return check_syms(seg, counts);
        default:
            return check_syms(seg, counts);
    }
}
