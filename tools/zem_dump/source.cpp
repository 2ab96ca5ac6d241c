// The dumper's source mode: a module printed in the assembler's text form, so
// that dump, edit and assemble round-trip.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decl.h"
#include "dval.h"
#include "inst.h"
#include "oimg.h"
#include "oseg.h"
#include "osym.h"
#include "source.h"

namespace {

// Wraps the text in double quotes and escapes newline, tab, backslash and the quote itself, so
// that a statement stays on one line. For example a"b becomes "a\"b". Other bytes are copied
// unchanged, and t must be a zero-terminated string, not null.
std::string quote(const char *t) {
    std::string q = "\"";
    for (const char *p = t; *p; p++) {
        switch (*p) {
            case '\n':
                q += "\\n";
                break;
            case '\t':
                q += "\\t";
                break;
            case '\\':
                q += "\\\\";
                break;
            case '"':
                q += "\\\"";
                break;
            default:
                q += *p;
        }
    }
    return q + "\"";
}

// Spells symbol flags as a scope word followed by access, const and pass words, as in
// ext+public+const. A field whose bits are all clear adds no word. As soon as one field holds a
// value without a word, the partly built text is dropped and the whole number is returned, so no
// bit is lost.
std::string flags_text(int32_t f) {
    static const char *scope[] = {"ext", "loc", "frml", "glob", "memb"};
    int sc = (f & SF_SCOPE_MASK) >> 6;
    // Only five scope words exist, and bits above 0x1ff belong to no field handled here. A flag
    // word of 0x200 is therefore printed as 512.
    if (sc > 4 || (f & ~0x1ff)) return std::to_string(f);
    std::string t = scope[sc];
    if ((f & SF_ACCESS_MASK) == SF_PUBLIC)
        t += "+public";
    else if ((f & SF_ACCESS_MASK) == SF_PRIVATE)
        t += "+private";
    else if (f & SF_ACCESS_MASK)
        return std::to_string(f);
    if ((f & SF_CONST_MASK) == SF_CONST)
        t += "+const";
    else if ((f & SF_CONST_MASK) == SF_VAR)
        t += "+var";
    else if (f & SF_CONST_MASK)
        return std::to_string(f);
    if ((f & SF_PASS_MASK) == SF_REF)
        t += "+ref";
    else if ((f & SF_PASS_MASK) == SF_VAL)
        t += "+val";
    else if (f & SF_PASS_MASK)
        return std::to_string(f);
    return t;
}

// Only casts, with no check of the segment's element type, so T must be the type that segment s
// really holds.
template <class T>
T *elmts(OIMG *img, int s) {
    return (T *)img->segs[s].seg->elmts;
}
int count(OIMG *img, int s) {
    return img->segs[s].seg->numused;
}

}  // namespace

// Later statements refer to earlier ones by index (t, d), so strings, type specs and cells are
// printed before symbols, links and functions. References elsewhere use the element's own segment
// index, not a running count. The return value 0 comes after the part before the functions has
// already been written to out.
int dump_source(OIMG *img, FILE *out) {
    OSEG *strs = img->segs[OSID_STRS].seg;
    auto name = [&](int32_t i) -> std::string {
        const char *t = strs_text(strs, i);
        return t ? t : "?";
    };
    // A reference keeps its element index in the low 16 bits and a segment id above them. The
    // value -1 means no reference and would turn into 65535 here, so optional references are
    // compared with -1 before the result is used.
    auto el = [](int32_t i) { return i & 0xffff; };
    fprintf(out, "module %s\n", oimg_name(img));
    // Every name string, in order, so that the strings keep their order.
    for (int k = 0; k < strs->numused;) {
        // For this segment numused counts bytes, so k is a byte offset. The step of length plus
        // one passes the ending zero: for "ab" and "c", k goes 0, 3, 5. An empty string still
        // advances by one and gets its own statement.
        const char *t = (const char *)strs->elmts + k;
        fprintf(out, "string - %s\n", quote(t).c_str());
        k += (int)strlen(t) + 1;
    }
    TSPC *ts = elmts<TSPC>(img, OSID_TSPC);
    for (int k = 0; k < count(img, OSID_TSPC); k++) {
        fprintf(out, "tspec t%d", k);
        if (ts[k].name != -1) fprintf(out, " name=%s", name(ts[k].name).c_str());
        if (ts[k].builtin) fprintf(out, " builtin");
        if (ts[k].dvalinx != -1) fprintf(out, " dval=d%d", el(ts[k].dvalinx));
        fprintf(out, "\n");
    }
    DVAL *d = elmts<DVAL>(img, OSID_DVAL);
    for (int k = 0; k < count(img, OSID_DVAL); k++) {
        int bt = dval_gbt_of(&d[k]);
        uint32_t v = (uint32_t)d[k].ival;
        // The short forms string, array and table carry only an index, so they are chosen only
        // when tword and utlval match the fixed pattern tested here. A cell that fails the test is
        // printed raw as its three words. A string's index is the low half of v with 0x60000 put
        // above it for the name lookup: 0x12 is looked up as 0x60012.
        if (dval_is_sinx(&d[k]) && bt == BT_STRING &&
            (d[k].tword & ~0x00ffffffu) == ((uint32_t)BT_STRING << 24) && d[k].utlval == MTXID_BAD &&
            !(d[k].tword & 0xffff))
            fprintf(out, "const d%d string %s\n", k,
                    quote(name((int32_t)(0x60000 | (v & 0xffff))).c_str()).c_str());
        else if (dval_is_sinx(&d[k]) && (bt == BT_ARRAY || bt == BT_TABLE) &&
                 d[k].tword == (((uint32_t)bt << 24) | DVAL_SINX_BIT) && d[k].utlval == MTXID_BAD)
            fprintf(out, "%s d%d d%d\n", bt == BT_ARRAY ? "array" : "table", k, (int)(v & 0xffff));
        else
            fprintf(out, "cell d%d 0x%08x 0x%x 0x%x\n", k, d[k].tword, (unsigned)d[k].utlval, v);
    }
    // Symbols that links own are made by the link statements.
    std::set<int> link_dsym, link_fsym, link_tsym, param_dsym;
    // LT_CFUNC is left out of these sets because its lsym is a name reference, not a symbol index,
    // as the link loop below shows.
    LINK *lk = elmts<LINK>(img, OSID_LINK);
    for (int k = 0; k < count(img, OSID_LINK); k++) {
        if (lk[k].kind == LT_DATA) link_dsym.insert(el(lk[k].lsym));
        if (lk[k].kind == LT_FUNC || lk[k].kind == LT_RFUNC) link_fsym.insert(el(lk[k].lsym));
        if (lk[k].kind == LT_TYPE) link_tsym.insert(el(lk[k].lsym));
    }
    FSYM *fs = elmts<FSYM>(img, OSID_FSYM);
    int32_t *il = elmts<int32_t>(img, OSID_ILST);
    int nil = count(img, OSID_ILST);
    // Collects the entries of an ILST list from its start up to the -1 that ends it. With entries
    // 5, 7, -1, 2 and a start at element 0 it gives 5 and 7. A start of -1 gives an empty list,
    // and the segment's end stops a list that has no terminator.
    auto list = [&](int32_t at) {
        std::vector<int> v;
        for (int k = el(at); at != -1 && k < nil && il[k] != -1; k++) v.push_back(el(il[k]));
        return v;
    };
    // Parameters and locals are printed under their function, so the data loop must skip them;
    // otherwise they would appear twice.
    for (int k = 0; k < count(img, OSID_FSYM); k++) {
        for (int p : list(fs[k].flst)) param_dsym.insert(p);
        for (int p : list(fs[k].llst)) param_dsym.insert(p);
    }
    TSYM *ty = elmts<TSYM>(img, OSID_TSYM);
    // Skipped symbols leave gaps in the numbering: if a link owns symbol 1, the output goes from
    // y0 to y2.
    for (int k = 0; k < count(img, OSID_TSYM); k++) {
        if (link_tsym.count(k)) continue;
        fprintf(out, "type %s %s", name(ty[k].name).c_str(), flags_text(ty[k].flags).c_str());
        if (ty[k].tspec != -1) fprintf(out, " tspec=t%d", el(ty[k].tspec));
        fprintf(out, " as=y%d\n", k);
    }
    DSYM *ds = elmts<DSYM>(img, OSID_DSYM);
    for (int k = 0; k < count(img, OSID_DSYM); k++) {
        if (link_dsym.count(k) || param_dsym.count(k)) continue;
        fprintf(out, "data %s %s", name(ds[k].name).c_str(), flags_text(ds[k].flags).c_str());
        if (ds[k].tspec != -1) fprintf(out, " tspec=t%d", el(ds[k].tspec));
        // The location is printed only when its upper half names the DVAL segment. Parameters and
        // locals are treated differently below, where loc is a plain number.
        if (ds[k].loc != -1 && (uint32_t)ds[k].loc >> 16 == OSID_DVAL)
            fprintf(out, " loc=d%d", el(ds[k].loc));
        fprintf(out, " as=s%d\n", k);
    }
    // Indexed directly by the link kind, so the order must follow the LT_ values.
    static const char *kinds[] = {"DATA", "TYPE", "FUNC", "CFUNC", "RFUNC"};
    MSYM *ms = elmts<MSYM>(img, OSID_MSYM);
    for (int k = 0; k < count(img, OSID_LINK); k++) {
        std::string mod, nm;
        // A CFUNC link holds the two names directly. The other kinds hold indexes into the symbol
        // segments, and the name is fetched from the symbol; FUNC and RFUNC share the last case.
        if (lk[k].kind == LT_CFUNC) {
            mod = name(lk[k].msym);
            nm = name(lk[k].lsym);
        } else {
            mod = name(ms[el(lk[k].msym)].name);
            nm = lk[k].kind == LT_DATA   ? name(ds[el(lk[k].lsym)].name)
                 : lk[k].kind == LT_TYPE ? name(ty[el(lk[k].lsym)].name)
                                         : name(fs[el(lk[k].lsym)].name);
        }
        fprintf(out, "link l%d %s %s %s\n", k, kinds[lk[k].kind], mod.c_str(), nm.c_str());
    }
    // Functions in code order, each with its instructions.
    INST *in = elmts<INST>(img, OSID_INST);
    int ni = count(img, OSID_INST);
    std::map<int, int> starts;  // instruction -> FSYM
    // Functions without code and those owned by links get no start. If two symbols begin at the
    // same instruction, the one with the lower index keeps it.
    for (int k = 0; k < count(img, OSID_FSYM); k++)
        if (fs[k].inst != -1 && !link_fsym.count(k) && !starts.count(el(fs[k].inst)))
            starts[el(fs[k].inst)] = k;
    // Targets are gathered before printing because a backward jump is met only after its label's
    // line is already out. The operand is the distance from the jump itself: at instruction 10, an
    // operand of -4 marks instruction 6.
    std::set<int> targets;
    for (int k = 0; k < ni; k++)
        if (inst_adm_type(inst_get_admode(&in[k])) == AMT_RELATIVE) targets.insert(k + in[k].operand);
    SREF *sr = elmts<SREF>(img, OSID_SREF);
    int nsr = count(img, OSID_SREF), next_sref = 0;
    std::string file;
    // Each instruction is printed under the function begun last, so the first one must start a
    // function. A module with no instructions passes and returns 1.
    if (ni > 0 && !starts.count(0)) return 0;  // code outside any function
    for (int k = 0; k < ni; k++) {
        auto f = starts.find(k);
        if (f != starts.end()) {
            const FSYM &s = fs[f->second];
            fprintf(out, "function %s %s", name(s.name).c_str(), flags_text(s.flags).c_str());
            if (s.tspec != -1) fprintf(out, " tspec=t%d", el(s.tspec));
            fprintf(out, " as=f%d\n", f->second);
            // The first pass prints the parameters and the second the locals, each in list order.
            for (int pass = 0; pass < 2; pass++)
                for (int p : list(pass ? s.llst : s.flst)) {
                    fprintf(out, "%s %s %s", pass ? "local" : "param", name(ds[p].name).c_str(),
                            flags_text(ds[p].flags).c_str());
                    if (ds[p].tspec != -1) fprintf(out, " tspec=t%d", el(ds[p].tspec));
                    if (ds[p].loc) fprintf(out, " loc=%d", ds[p].loc);
                    fprintf(out, "\n");
                }
        }
        // The cursor only moves forward, so this relies on SREF entries ascending by instoff.
        // Several entries for one instruction all print, and a file statement appears only when
        // the name changes.
        for (; next_sref < nsr && sr[next_sref].instoff <= k; next_sref++) {
            if (name(sr[next_sref].file) != file) {
                file = name(sr[next_sref].file);
                fprintf(out, "file %s\n", quote(file.c_str()).c_str());
            }
            fprintf(out, "line %d\n", sr[next_sref].line);
        }
        if (targets.count(k)) fprintf(out, "L%d:\n", k);
        int opc = inst_get_opcode(&in[k]), cnt = inst_get_count(&in[k]), mode = inst_get_admode(&in[k]);
        int type = inst_get_btype(&in[k]);
        // Unsigned, so that the shift by 16 below yields the bare segment id without sign
        // extension. The plain numbers are cast back to signed, which keeps negative operands
        // readable.
        uint32_t opnd = (uint32_t)in[k].operand;
        std::string t = std::string("    ") + inst_opcode_name(opc);
        if (cnt) t += "/" + std::to_string(cnt);
        std::string o;
        int adm = inst_adm_type(mode);
        switch (adm) {
            case AMT_UNKNOWN:
                o = opnd ? "unk" + std::to_string((int32_t)opnd) : "";
                break;
            case AMT_IMMEDIATE:
                o = "#" + std::to_string((int32_t)opnd);
                break;
            case AMT_STACK:
                o = "stk" + std::to_string((int32_t)opnd);
                break;
            case AMT_FRAME:
                o = "frm" + std::to_string((int32_t)opnd);
                break;
            case AMT_RELATIVE:
                o = "@L" + std::to_string(k + (int32_t)opnd);
                break;
            case AMT_SEGMENT:
                if (opnd >> 16 == OSID_DVAL)
                    o = "@d" + std::to_string(opnd & 0xffff);
                else if (opnd >> 16 == OSID_LINK)
                    o = "@l" + std::to_string(opnd & 0xffff);
                else
                    o = "seg" + std::to_string((int32_t)opnd);
                break;
            case AMT_POP:
                o = "pop";
                break;
            case AMT_PUSH:
                o = "push";
                break;
        }
        // Only an unknown operand of zero is still empty here. It is written out as unk0 so that
        // the suffixes below have an operand to follow, as in unk0+IND.
        if ((adm == AMT_UNKNOWN || adm == AMT_POP || adm == AMT_PUSH) && (mode & 0xf) && o.empty())
            o = "unk0";
        if (mode & AMM_IND) o += "+IND";
        if (mode & AMM_OFF) o += "+OFF";
        if (mode & AMM_INX) o += "+INX";
        if (mode & AMM_NP) o += "+NP";
        if (!o.empty()) t += " " + o;
        // An immediate shows its type even when that is 0, as in "#5 0". With no operand, unk0
        // holds its place so that the type remains the second item: type 3 alone gives "unk0 3".
        if (type || adm == AMT_IMMEDIATE) t += (o.empty() ? " unk0 " : " ") + std::to_string(type);
        fprintf(out, "%s\n", t.c_str());
    }
    return 1;
}
