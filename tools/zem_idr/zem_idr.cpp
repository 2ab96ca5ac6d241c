// Assembler of Idral object code: reads the text form described in
// docs/codegen.md and writes one wrapped object image through the engine's
// own writers, after the same checks the loader makes.
//
//   zem_idr [-a] [-I<dir>]... -o <out.ido> <in.ids>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decl.h"
#include "dval.h"
#include "emi.h"
#include "inst.h"
#include "ochk.h"
#include "oimg.h"
#include "olib.h"
#include "oseg.h"
#include "osym.h"

namespace {

// The order matches the segid_of table in resolve(), which is indexed by these values, so a new
// kind has to be added to both at the same position.
enum LabelKind { LK_CODE, LK_DVAL, LK_TSPC, LK_LINK, LK_DSYM, LK_FSYM, LK_TSYM, LK_MSYM };

// What a name stands for: the index counts elements in the vector that belongs to the kind, so an
// LK_CODE label holds an instruction number and an LK_DVAL label a cell number.
struct Label {
    LabelKind kind;
    int index;
};

// A reference to a label, filled in once every label is known.
struct Fixup {
    int line;
    std::string label;
    int32_t *field;  // pointer into one of the element vectors (re-taken by index below)
    // Segment, element and word give a position instead of an address, because the vectors
    // reallocate as they grow and a stored pointer would dangle. The word counts 32-bit units from
    // the start of the element; resolve() doesn't read it for OSID_INST and OSID_DVAL, where the
    // target is fixed.
    int segid;       // element vector the field lives in
    int elmt;        // element index
    int word;        // word of the element
    int rel_from;    // for REL operands: the instruction's index; -1 otherwise
    int want;        // wanted label kind (-1: any)
};

// State of one assembly. References between elements are written as a segment number in the upper
// 16 bits and an element index in the lower 16, so 0x20003 is the fourth DSYM; -1 means no
// reference. Labels may be used before they are defined, so run() collects fixups and resolve()
// fills them in afterwards.
struct Asm {
    std::string file;
    int line = 0;
    // Set by error() and never cleared. Assembly goes on after an error so that one run can report
    // several, and main() writes nothing once this is set.
    bool failed = false;

    std::string modname;
    std::string strs;
    std::map<std::string, int32_t> strmap;
    std::vector<MSYM> msym;
    std::vector<DSYM> dsym;
    std::vector<FSYM> fsym;
    std::vector<TSYM> tsym;
    std::vector<TSPC> tspc;
    std::vector<int32_t> ilst;
    std::vector<DVAL> dval;
    std::vector<INST> inst;
    // Grows in step with inst, one entry for each instruction, so that main() can turn a failing
    // element number back into a source line.
    std::vector<int> inst_line;  // source line of each instruction
    std::vector<LINK> link;
    std::vector<SREF> sref;
    std::map<std::string, Label> labels;
    std::vector<Fixup> fixups;
    std::map<std::string, int> msym_by_name;

    std::string srcfile;          // file named by "file"
    int cur_fsym = -1;            // function being assembled
    std::vector<int32_t> params;  // its parameters (DSYM indexes)
    std::vector<int32_t> locals;
    // True while no parameter or local may be added. A function line clears it, and the first
    // label, instruction or 'line' of the function sets it again through finish_lists().
    bool lists_done = true;

    void error(const std::string &msg) {
        fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, msg.c_str());
        failed = true;
    }

    // Returns the reference of a text in the string segment, adding it with its closing NUL if it
    // is new. Equal texts share one entry. If "demo" is the first text it gets 0x60000, and the
    // next new one gets 0x60005, after four letters and the NUL.
    int32_t str(const std::string &s) {
        auto it = strmap.find(s);
        if (it != strmap.end()) return it->second;
        int32_t at = 0x60000 | (int32_t)strs.size();
        strs += s;
        strs.push_back('\0');
        strmap[s] = at;
        return at;
    }

    // Lists end with -1, so the position of an existing -1 already serves as an empty list and
    // nothing needs to be added. With ilst holding 0x20000, -1 the result is 0x70001.
    int32_t empty_list() {
        for (size_t k = 0; k < ilst.size(); k++)
            if (ilst[k] == -1) return 0x70000 | (int32_t)k;
        ilst.push_back(-1);
        return 0x70000 | (int32_t)(ilst.size() - 1);
    }

    // Appends the references and the closing -1, and returns where the list starts. With one
    // element already in ilst, the list 0x20000, 0x20001 starts at 0x70001 and leaves ilst four
    // elements long.
    int32_t list_of(const std::vector<int32_t> &v) {
        if (v.empty()) return empty_list();
        int32_t at = 0x70000 | (int32_t)ilst.size();
        for (int32_t x : v) ilst.push_back(x);
        ilst.push_back(-1);
        return at;
    }

    // Address of one 32-bit word of an element. It holds only until the vector grows again, so
    // take it after the last line has been read. Cells have no entry here: resolve() writes them
    // itself, and its plain store through this pointer relies on the segment being one of the
    // symbol or type ones.
    int32_t *field_of(int segid, int elmt, int word) {
        switch (segid) {
            case OSID_MSYM:
                return (int32_t *)&msym[elmt] + word;
            case OSID_DSYM:
                return (int32_t *)&dsym[elmt] + word;
            case OSID_FSYM:
                return (int32_t *)&fsym[elmt] + word;
            case OSID_TSYM:
                return (int32_t *)&tsym[elmt] + word;
            case OSID_TSPC:
                return (int32_t *)&tspc[elmt] + word;
            case OSID_INST:
                return &inst[elmt].operand;
            case OSID_DVAL:
                return nullptr;
        }
        return nullptr;
    }

    // Notes that the field must receive the label's reference later. The current line is kept so
    // that an undefined label is reported where it was used, not at the end of the input.
    void fix(const std::string &lab, int segid, int elmt, int word, int want, int rel_from = -1) {
        fixups.push_back(Fixup{line, lab, nullptr, segid, elmt, word, rel_from, want});
    }

    // All kinds of label share one name space, so a function and a cell can't have the same label;
    // 'as=' gives a symbol a label other than its name. The name "-" registers nothing, can be
    // repeated, and can't be referred to.
    bool define(const std::string &name, LabelKind kind, int index) {
        if (name == "-") return true;
        if (labels.count(name)) {
            error("label '" + name + "' defined twice");
            return false;
        }
        labels[name] = Label{kind, index};
        return true;
    }

    // Finds or adds the module's symbol, so that several links to one module share an entry. The
    // four list fields start out as the empty list.
    int module_sym(const std::string &name) {
        auto it = msym_by_name.find(name);
        if (it != msym_by_name.end()) return it->second;
        int32_t el = empty_list();
        msym.push_back(MSYM{str(name), el, el, el, el});
        int k = (int)msym.size() - 1;
        msym_by_name[name] = k;
        return k;
    }

    // Ends the parameter and local lists of the function being assembled.
    void finish_lists() {
        // Can be called at any point: outside a function, or when the lists are already written,
        // it does nothing. The lists can't be written at the function line because the params and
        // locals come after it.
        if (lists_done || cur_fsym < 0) return;
        fsym[cur_fsym].flst = list_of(params);
        fsym[cur_fsym].llst = list_of(locals);
        lists_done = true;
    }

    void run(std::istream &in);
    void directive(std::vector<std::string> &w);
    void instruction(std::vector<std::string> &w);
    bool resolve();
};

// Accepts decimal, 0x hexadecimal and leading-0 octal, as base 0 of strtoll does, and the whole
// word must be used up. The range covers both signed and unsigned 32-bit values: callers cast the
// result down, so 0xffffffff and -1 end up as the same word.
bool parse_int(const std::string &t, int64_t *v) {
    if (t.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long long x = strtoll(t.c_str(), &end, 0);
    if (errno || *end) {
        // Hexadecimal words above INT32_MAX are written as unsigned.
        errno = 0;
        unsigned long long u = strtoull(t.c_str(), &end, 0);
        if (errno || *end || t[0] == '-') return false;
        x = (long long)u;
    }
    if (x < INT32_MIN || x > (long long)UINT32_MAX) return false;
    *v = x;
    return true;
}

// Flags: a number, or words of the flag names joined by '+'.
bool parse_flags(const std::string &t, int32_t *out) {
    int64_t v;
    if (parse_int(t, &v)) {
        *out = (int32_t)v;
        return true;
    }
    static const std::map<std::string, int32_t> names = {
        {"ref", 1}, {"val", 2},    {"public", 4},  {"private", 8}, {"const", 16},   {"var", 32},
        {"ext", 0}, {"loc", 0x40}, {"frml", 0x80}, {"glob", 0xc0}, {"memb", 0x100},
    };
    // Names are combined by OR, so "public+glob" gives 4 | 0xc0 = 0xc4. An unknown name fails the
    // whole word and leaves *out untouched.
    int32_t f = 0;
    std::stringstream ss(t);
    std::string w;
    while (std::getline(ss, w, '+')) {
        auto it = names.find(w);
        if (it == names.end()) return false;
        f |= it->second;
    }
    *out = f;
    return true;
}

// Splits a line into words; a double-quoted text with \n \t \\ \" \0 escapes
// is one word (kept with its leading quote).
bool split(const std::string &line, std::vector<std::string> *w, std::string *err) {
    size_t k = 0;
    while (k < line.size()) {
        char c = line[k];
        if (c == ' ' || c == '\t' || c == '\r') {
            k++;
            continue;
        }
        // A semicolon outside quotes starts a comment, also directly after a word.
        if (c == ';') break;
        if (c == '"') {
            // The leading quote stays in the word so that callers can tell a text from a bare
            // word; they drop it with substr(1). It also keeps an empty text from becoming an
            // empty word, so w[n][0] can be read without a length check.
            std::string t = "\"";
            k++;
            bool closed = false;
            while (k < line.size()) {
                char d = line[k++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && k < line.size()) {
                    char e = line[k++];
                    t.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e);
                } else {
                    t.push_back(d);
                }
            }
            if (!closed) {
                *err = "unterminated text";
                return false;
            }
            w->push_back(t);
            continue;
        }
        // A quote inside a bare word is an ordinary character, because a quoted text is recognised
        // only where a word begins.
        size_t b = k;
        while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '\r' && line[k] != ';') k++;
        w->push_back(line.substr(b, k - b));
    }
    return true;
}

// key=value options after the fixed words of a directive.
std::map<std::string, std::string> options(const std::vector<std::string> &w, size_t from) {
    std::map<std::string, std::string> o;
    for (size_t k = from; k < w.size(); k++) {
        size_t eq = w[k].find('=');
        if (eq == std::string::npos)
            o[w[k]] = "";
        else
            o[w[k].substr(0, eq)] = w[k].substr(eq + 1);
    }
    return o;
}

// Takes a name or a number from 0 to 255 and returns -1 if it is neither. Zero can only come from
// a written number, and callers differ on it: cells need at least 1, while an instruction's type
// byte may be 0.
int basetype_of(const std::string &t) {
    if (t == "composite") return BT_COMP;
    if (t == "pointer") return BT_POINTER;
    int64_t v;
    if (parse_int(t, &v) && v >= 0 && v <= 255) return (int)v;
    int bt = decl_bt_by_name(t.c_str());
    return bt ? bt : -1;
}

// The bit pattern of the value as a 32-bit float, since cells and operands hold floats as plain
// words: 1.5 becomes 0x3fc00000. memcpy reads the bits without breaking the aliasing rules.
uint32_t float_bits(double d) {
    float f = (float)d;
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Reads the source once from top to bottom. A line that fails is reported and skipped, and the
// next one is still read.
void Asm::run(std::istream &in) {
    std::string text;
    while (std::getline(in, text)) {
        line++;
        std::vector<std::string> w;
        std::string err;
        if (!split(text, &w, &err)) {
            error(err);
            continue;
        }
        if (w.empty()) continue;
        // Code labels: "name:" alone or before an instruction.
        while (!w.empty() && w[0].size() > 1 && w[0].back() == ':' && w[0][0] != '"') {
            std::string lab = w[0].substr(0, w[0].size() - 1);
            if (cur_fsym < 0)
                error("code label outside a function");
            else {
                // A code label closes the parameter list before it is defined, since it marks a
                // place in the function's body.
                finish_lists();
                // The label gets the index of the next instruction to be added, so several labels
                // can stand at the same place and a label on a line of its own belongs to what
                // follows.
                define(lab, LK_CODE, (int)inst.size());
            }
            w.erase(w.begin());
        }
        if (w.empty()) continue;
        // The part before '/' decides: "OPC/2" is looked up as "OPC". Opcode names are tried
        // first, so a directive can't share its name with an opcode.
        if (inst_opcode_by_name(w[0].substr(0, w[0].find('/')).c_str()) >= 0)
            instruction(w);
        else
            directive(w);
    }
    // The last function may end with the input instead of with 'end' or another function line.
    finish_lists();
}

void Asm::directive(std::vector<std::string> &w) {
    const std::string &d = w[0];
    // Checks the word count, the directive's own name included, before any w[n] is read.
    auto need = [&](size_t n) {
        if (w.size() < n) {
            error("'" + d + "' needs more words");
            return false;
        }
        return true;
    };
    if (d == "module") {
        if (!need(2)) return;
        if (!modname.empty()) return error("a second module line");
        modname = w[1];
        // Registers the assembled module first, so it is element 0 of the module symbols. It also
        // puts a -1 at the start of ilst, which later empty lists share.
        module_sym(modname);
        return;
    }
    if (modname.empty()) return error("the first line must be 'module <name>'");
    if (d == "file") {
        if (!need(2) || w[1][0] != '"') return error("file needs a quoted name");
        srcfile = w[1].substr(1);
        return;
    }
    if (d == "line") {
        int64_t n;
        if (!need(2) || !parse_int(w[1], &n)) return error("line needs a number");
        if (cur_fsym < 0) return error("line outside a function");
        if (srcfile.empty()) return error("line before any 'file'");
        // A 'line' belongs to the body, so parameters can't follow it.
        finish_lists();
        // The entry names the next instruction to be added as the first one that belongs to this
        // source line.
        sref.push_back(SREF{str(srcfile), (int32_t)n, (int32_t)inst.size()});
        return;
    }
    if (d == "string") {  // string <label> "text": a name string of its own
        if (!need(3) || w[2][0] != '"') return error("string needs a label and a quoted text");
        str(w[2].substr(1));
        return;
    }
    if (d == "function") {  // function <name> <flags> [tspec=<l>] [as=<label>]
        if (!need(3)) return;
        // Closes the previous function's lists while cur_fsym still points at it, because params
        // and locals are cleared further down.
        finish_lists();
        int32_t flags;
        if (!parse_flags(w[2], &flags)) return error("bad flags '" + w[2] + "'");
        auto o = options(w, 3);
        // The entry point is the next instruction's index with the instruction segment's tag. The
        // two lists stay -1 until finish_lists() stores them.
        fsym.push_back(FSYM{flags, str(w[1]), -1, 0x90000 | (int32_t)inst.size(), -1, -1});
        cur_fsym = (int)fsym.size() - 1;
        params.clear();
        locals.clear();
        lists_done = false;
        // Word 2 of a function, data or type symbol is its type reference, which stays -1 without
        // 'tspec='.
        if (o.count("tspec")) fix(o["tspec"], OSID_FSYM, cur_fsym, 2, LK_TSPC);
        define(o.count("as") ? o["as"] : w[1], LK_FSYM, cur_fsym);
        return;
    }
    if (d == "param" || d == "local") {  // param <name> <flags> [tspec=<l>]
        if (!need(3)) return;
        if (cur_fsym < 0 || lists_done) return error(d + " must follow its function line");
        int32_t flags;
        if (!parse_flags(w[2], &flags)) return error("bad flags '" + w[2] + "'");
        auto o = options(w, 3);
        // Parameters and locals are data symbols too, but they get no label, so the same name can
        // be used in several functions. Their 'loc=' is a plain number, while that of 'data' is
        // the label of a cell.
        dsym.push_back(
            DSYM{flags, str(w[1]), -1, o.count("loc") ? (int32_t)strtol(o["loc"].c_str(), nullptr, 0) : 0});
        int k = (int)dsym.size() - 1;
        if (o.count("tspec")) fix(o["tspec"], OSID_DSYM, k, 2, LK_TSPC);
        (d == "param" ? params : locals).push_back(0x20000 | k);
        return;
    }
    if (d == "end") {
        finish_lists();
        // From here to the next function line, code labels, instructions, 'line', 'param' and
        // 'local' are refused.
        cur_fsym = -1;
        return;
    }
    if (d == "data") {  // data <name> <flags> [tspec=<l>] [loc=<dval label>] [as=<label>]
        if (!need(3)) return;
        int32_t flags;
        if (!parse_flags(w[2], &flags)) return error("bad flags '" + w[2] + "'");
        auto o = options(w, 3);
        dsym.push_back(DSYM{flags, str(w[1]), -1, -1});
        int k = (int)dsym.size() - 1;
        if (o.count("tspec")) fix(o["tspec"], OSID_DSYM, k, 2, LK_TSPC);
        if (o.count("loc")) fix(o["loc"], OSID_DSYM, k, 3, LK_DVAL);
        define(o.count("as") ? o["as"] : w[1], LK_DSYM, k);
        return;
    }
    if (d == "type") {  // type <name> <flags> [tspec=<l>]
        if (!need(3)) return;
        int32_t flags;
        if (!parse_flags(w[2], &flags)) return error("bad flags '" + w[2] + "'");
        auto o = options(w, 3);
        tsym.push_back(TSYM{flags, str(w[1]), -1});
        int k = (int)tsym.size() - 1;
        if (o.count("tspec")) fix(o["tspec"], OSID_TSYM, k, 2, LK_TSPC);
        define(o.count("as") ? o["as"] : w[1], LK_TSYM, k);
        return;
    }
    if (d == "tspec") {  // tspec <label> [name=<n>] [builtin] [dval=<label>]
        if (!need(2)) return;
        auto o = options(w, 2);
        // Without 'name=' or 'dval=' the matching fields stay -1.
        tspc.push_back(TSPC{o.count("builtin") ? 1 : 0, o.count("name") ? str(o["name"]) : -1, -1, -1});
        int k = (int)tspc.size() - 1;
        if (o.count("dval")) fix(o["dval"], OSID_TSPC, k, 3, LK_DVAL);
        tspc[k].alst = empty_list();
        define(w[1], LK_TSPC, k);
        return;
    }
    if (d == "link") {  // link <label> <KIND> <module> <name>
        if (!need(5)) return;
        static const std::map<std::string, int> kinds = {{"DATA", LT_DATA},
                                                         {"TYPE", LT_TYPE},
                                                         {"FUNC", LT_FUNC},
                                                         {"CFUNC", LT_CFUNC},
                                                         {"RFUNC", LT_RFUNC}};
        auto it = kinds.find(w[2]);
        if (it == kinds.end()) return error("unknown link kind '" + w[2] + "'");
        // The references start as -1 and are filled in below according to the kind.
        LINK l{it->second, -1, -1, 0, nullptr, -1, -1, nullptr, nullptr};
        switch (it->second) {
            case LT_CFUNC:
                // A CFUNC link names both its module and its function by plain texts, so no module
                // or function symbol is made for it.
                l.msym = str(w[3]);
                l.lsym = str(w[4]);
                break;
            case LT_DATA:
                l.msym = 0x10000 | module_sym(w[3]);
                // The other kinds point at a symbol element, so an external public symbol is added
                // first and the link refers to it. That symbol has no label of its own: the source
                // reaches it through the link's label.
                dsym.push_back(DSYM{SF_EXT | SF_PUBLIC, str(w[4]), -1, -1});
                l.lsym = 0x20000 | (int32_t)(dsym.size() - 1);
                break;
            case LT_TYPE:
                l.msym = 0x10000 | module_sym(w[3]);
                tsym.push_back(TSYM{SF_EXT | SF_PUBLIC, str(w[4]), -1});
                l.lsym = 0x40000 | (int32_t)(tsym.size() - 1);
                break;
            default:
                l.msym = 0x10000 | module_sym(w[3]);
                // An external function has no entry point here, so that field is -1, but its lists
                // are real empty lists.
                fsym.push_back(FSYM{SF_EXT | SF_PUBLIC, str(w[4]), -1, -1, empty_list(), empty_list()});
                l.lsym = 0x30000 | (int32_t)(fsym.size() - 1);
                break;
        }
        link.push_back(l);
        define(w[1], LK_LINK, (int)link.size() - 1);
        return;
    }
    // Value cells.
    auto cell = [&](const std::string &lab, uint32_t tword, int64_t value) {
        DVAL c;
        c.tword = tword;
        c.utlval = MTXID_BAD;
        c.ival = value;
        dval.push_back(c);
        define(lab, LK_DVAL, (int)dval.size() - 1);
        return (int)dval.size() - 1;
    };
    if (d == "const") {  // const <label> <basetype> <value>
        if (!need(4)) return;
        int bt = basetype_of(w[2]);
        if (bt < 1) return error("unknown basetype '" + w[2] + "'");
        const std::string &v = w[3];
        if (bt == BT_STRING) {
            if (v[0] != '"') return error("a string constant needs a quoted text");
            // A string constant holds a reference into the string segment, marked by
            // DVAL_SINX_BIT, and not the text itself.
            cell(w[1], ((uint32_t)BT_STRING << 24) | DVAL_SINX_BIT, str(v.substr(1)));
            return;
        }
        int64_t n = 0;
        if (bt == BT_FLOAT) {
            char *end = nullptr;
            double f = strtod(v.c_str(), &end);
            if (*end || !std::isfinite(f)) return error("bad float '" + v + "'");
            n = float_bits(f);
        } else if (bt == BT_BOOLEAN && (v == "true" || v == "false")) {
            n = v == "true";
        } else if (!parse_int(v, &n)) {
            return error("bad value '" + v + "'");
        }
        // The value is stored as a signed 32-bit word, so 0xffffffff and -1 give the same
        // constant.
        cell(w[1], ((uint32_t)bt << 24) | DVAL_INIT_BIT, (int32_t)(uint32_t)n);
        return;
    }
    if (d == "var") {  // var <label> <basetype>: an unset cell (global or template)
        if (!need(3)) return;
        int bt = basetype_of(w[2]);
        if (bt < 1) return error("unknown basetype '" + w[2] + "'");
        // A generic cell has no fixed type yet, so it carries the generic bit with void as its
        // present type.
        if (bt == BT_GENERIC)
            cell(w[1], DVAL_GENERIC_BIT | ((uint32_t)BT_VOID << 24), 0);
        else
            cell(w[1], (uint32_t)bt << 24, 0);
        return;
    }
    if (d == "array" || d == "table") {  // array <label> <template>; table <label> <key template>
        if (!need(3)) return;
        int bt = d == "array" ? BT_ARRAY : BT_TABLE;
        int k = cell(w[1], ((uint32_t)bt << 24) | DVAL_SINX_BIT, 0);
        // The value is the template cell's reference, which may be defined further down, so the
        // cell holds 0 until resolve() stores it.
        fixups.push_back(Fixup{line, w[2], nullptr, OSID_DVAL, k, 2, -1, LK_DVAL});
        return;
    }
    if (d == "composite") {  // composite <label> <members>: header and size cell; members follow
        int64_t n;
        if (!need(3) || !parse_int(w[2], &n) || n < 0 || n > 1000)
            return error("composite needs a member count");
        // The header's 1 is a relative distance, marked by DVAL_RELP_BIT, to the size cell right
        // after it. The size is one more than the member count: three members give 4. The size
        // cell has no label, and the members are whatever cells the source puts next.
        cell(w[1], ((uint32_t)BT_COMP << 24) | DVAL_INIT_BIT | DVAL_RELP_BIT, 1);
        cell("-", ((uint32_t)BT_INTEGER << 24) | DVAL_INIT_BIT, n + 1);
        return;
    }
    if (d == "cell") {  // cell <label> <type word> <owner> <value>: any cell
        int64_t t, o, v;
        if (!need(5) || !parse_int(w[2], &t) || !parse_int(w[3], &o) || !parse_int(w[4], &v))
            return error("cell needs type word, owner and value");
        // The words are stored as given, without the basetype checks of the other cell directives;
        // oimg_check() sees them later.
        int k = cell(w[1], (uint32_t)t, (int32_t)(uint32_t)v);
        dval[k].utlval = (int32_t)(uint32_t)o;
        return;
    }
    error("unknown directive '" + d + "'");
}

// OPC[/count] [operand[+IND][+OFF][+INX][+NP]] [type]
void Asm::instruction(std::vector<std::string> &w) {
    if (cur_fsym < 0) return error("instruction outside a function");
    // The first instruction ends the function's parameters and locals.
    finish_lists();
    std::string op = w[0];
    int count = 0;
    size_t slash = op.find('/');
    if (slash != std::string::npos) {
        int64_t c;
        if (!parse_int(op.substr(slash + 1), &c) || c < 0 || c > 255)
            return error("bad count byte in '" + op + "'");
        count = (int)c;
        op = op.substr(0, slash);
    }
    int opc = inst_opcode_by_name(op.c_str());
    // Without an operand word the mode is AMT_UNKNOWN and the operand 0.
    int mode = AMT_UNKNOWN << 4, type = 0;
    int32_t operand = 0;
    int k = (int)inst.size();
    // The slot is taken before the operand is read, because a label operand records the index k.
    // inst_line grows along with it even if the line turns out to be bad.
    inst.push_back(INST{0, 0});
    inst_line.push_back(line);
    if (w.size() > 3) return error("too many words");
    if (w.size() == 3) {
        int bt = basetype_of(w[2]);
        if (bt < 0) return error("bad type byte '" + w[2] + "'");
        type = bt;
    }
    if (w.size() >= 2) {
        std::string t = w[1];
        int mods = 0;
        static const std::pair<const char *, int> suffix[] = {
            {"+IND", AMM_IND}, {"+OFF", AMM_OFF}, {"+INX", AMM_INX}, {"+NP", AMM_NP}};
        // Peels suffixes off the end until none is left, so their order doesn't matter:
        // "stk2+IND+OFF" loses +OFF, then +IND, and leaves "stk2". The length test keeps at least
        // one character, so t[0] exists below.
        for (bool again = true; again;) {
            again = false;
            for (auto &s : suffix) {
                size_t n = strlen(s.first);
                if (t.size() > n && t.compare(t.size() - n, n, s.first) == 0) {
                    mods |= s.second;
                    t.resize(t.size() - n);
                    again = true;
                }
            }
        }
        int64_t v = 0;
        int adm;
        // An immediate implies its type from how it is written: true and false are boolean, a
        // decimal point means float, other numbers are integers. A type given as third word takes
        // precedence.
        if (t[0] == '#') {  // immediate
            adm = AMT_IMMEDIATE;
            std::string x = t.substr(1);
            if (x == "true" || x == "false") {
                v = x == "true";
                if (w.size() < 3) type = BT_BOOLEAN;
            } else if (x == "void") {
                if (w.size() < 3) type = BT_GENERIC;
            } else if (x.find('.') != std::string::npos) {
                char *end = nullptr;
                double f = strtod(x.c_str(), &end);
                if (*end || !std::isfinite(f)) return error("bad float '" + x + "'");
                v = float_bits(f);
                if (w.size() < 3) type = BT_FLOAT;
            } else if (parse_int(x, &v)) {
                if (w.size() < 3) type = BT_INTEGER;
            } else {
                return error("bad immediate '" + t + "'");
            }
        } else if (t.compare(0, 3, "stk") == 0 && parse_int(t.substr(3), &v)) {
            adm = AMT_STACK;
        } else if (t.compare(0, 3, "frm") == 0 && parse_int(t.substr(3), &v)) {
            adm = AMT_FRAME;
        } else if (t.compare(0, 3, "seg") == 0 && parse_int(t.substr(3), &v)) {
            adm = AMT_SEGMENT;
        } else if (t.compare(0, 3, "rel") == 0 && parse_int(t.substr(3), &v)) {
            adm = AMT_RELATIVE;
        } else if (t.compare(0, 3, "unk") == 0 && parse_int(t.substr(3), &v)) {
            adm = AMT_UNKNOWN;
        } else if (t == "pop" || t == "push") {
            adm = t == "pop" ? AMT_POP : AMT_PUSH;
        } else if (t[0] == '@' && t.size() > 1) {
            // Mode from the label's kind, settled after the last line.
            adm = -1;
            // Any kind of label is accepted here. The instruction's own index goes along because
            // code targets are stored as a distance from it.
            fix(t.substr(1), OSID_INST, k, 1, -1, k);
        } else {
            return error("bad operand '" + t + "'");
        }
        operand = (int32_t)(uint32_t)v;
        // The addressing mode takes the upper four bits and the modifiers the lower. For a label
        // the upper bits stay 0, so that resolve() can OR the mode in.
        mode = ((adm < 0 ? 0 : adm) << 4) | mods;
    }
    // From the top byte down the word holds opcode, count, mode and type. The count was limited to
    // 255 above, so it can't spill into the opcode.
    inst[k].word = ((uint32_t)opc << 24) | ((uint32_t)count << 16) | ((uint32_t)mode << 8) | (uint32_t)type;
    inst[k].operand = operand;
}

// Runs after the whole source has been read, when every label is known and the vectors no longer
// grow. It goes through all fixups even after an error, so that all undefined labels are reported
// in one run.
bool Asm::resolve() {
    for (const Fixup &f : fixups) {
        // Makes error() name the line where the label was used.
        line = f.line;
        auto it = labels.find(f.label);
        if (it == labels.end()) {
            error("undefined label '" + f.label + "'");
            continue;
        }
        const Label &l = it->second;
        if (f.want >= 0 && l.kind != f.want) {
            error("label '" + f.label + "' is of the wrong kind");
            continue;
        }
        static const int segid_of[] = {OSID_INST, OSID_DVAL, OSID_TSPC, OSID_LINK,
                                       OSID_DSYM, OSID_FSYM, OSID_TSYM, OSID_MSYM};
        if (f.segid == OSID_DVAL) {
            // Arrays and tables keep their template as a tagged reference in the value: cell 3
            // becomes 0x80003.
            dval[f.elmt].ival = 0x80000 | l.index;
            continue;
        }
        if (f.segid == OSID_INST) {
            INST &in = inst[f.elmt];
            int mode = (in.word >> 8) & 0xff;
            if (l.kind == LK_CODE || l.kind == LK_FSYM) {
                // A function's entry point carries the segment tag, which the mask removes to
                // leave the bare instruction number.
                int target = l.kind == LK_CODE ? l.index : (fsym[l.index].inst & 0xffff);
                // Code is addressed by distance: instruction 5 that refers to a label at
                // instruction 2 gets the operand -3.
                in.operand = target - f.rel_from;
                mode |= AMT_RELATIVE << 4;
            } else {
                // Anything else is addressed by segment and element, so a link label with index 4
                // gives the link segment's number above a 4.
                in.operand = (segid_of[l.kind] << 16) | l.index;
                mode |= AMT_SEGMENT << 4;
            }
            // Replaces just the mode byte; opcode, count and type stay as instruction() wrote
            // them.
            in.word = (in.word & ~0xff00u) | ((uint32_t)mode << 8);
            continue;
        }
        *field_of(f.segid, f.elmt, f.word) = (segid_of[l.kind] << 16) | l.index;
    }
    return !failed;
}

// Makes a segment of the image from a vector. An empty vector still gives a segment, since main()
// refuses to go on if one is null.
template <class T>
OSEG *seg_of(MTXID mtx, int segid, const T *v, size_t n) {
    OSEG *s = oseg_create(mtx, segid, oseg_mem_elmtsize(segid));
    if (s && n) oseg_append(s, v, (int)n);
    return s;
}

int usage() {
    fprintf(stderr, "usage: zem_idr [-a] [-I<dir>]... -o <out.ido> <in.ids>\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string out, in;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        // Accepted and ignored, like -I below, so that a command line written for the compiler
        // also works here.
        if (a == "-a") continue;  // kept for the compiler's command line
        if (a.compare(0, 2, "-I") == 0) {
            if (a.size() == 2) k++;  // "-I <dir>"
            continue;
        }
        if (a == "-o") {
            if (++k >= argc) return usage();
            out = argv[k];
            continue;
        }
        // A single '-' passes this test and is taken as a file name.
        if (a.size() > 1 && a[0] == '-') return usage();
        if (!in.empty()) return usage();
        in = a;
    }
    if (in.empty() || out.empty()) return usage();
    std::ifstream src(in);
    if (!src) {
        fprintf(stderr, "%s:0: cannot open: %s\n", in.c_str(), strerror(errno));
        return 1;
    }
    Asm a;
    a.file = in;
    a.run(src);
    // Checked only when nothing else was reported, since an earlier message already makes the run
    // fail.
    if (a.modname.empty() && !a.failed) {
        a.line = 0;
        a.error("no module line");
    }
    if (a.failed || !a.resolve()) return 1;

    MTXID mtx = MTX_OPEN();
    OIMG *img = oimg_create(mtx, a.modname.c_str());
    if (!img) {
        fprintf(stderr, "%s:0: out of memory\n", in.c_str());
        return 1;
    }
    MTXID m = img->mtx;
    std::vector<char> strs(a.strs.begin(), a.strs.end());
    // The position in this table is the segment number, so the order must follow the OSID values;
    // entry 0 is a filler.
    OSEG *segs[12] = {nullptr,
                      seg_of(m, OSID_MSYM, a.msym.data(), a.msym.size()),
                      seg_of(m, OSID_DSYM, a.dsym.data(), a.dsym.size()),
                      seg_of(m, OSID_FSYM, a.fsym.data(), a.fsym.size()),
                      seg_of(m, OSID_TSYM, a.tsym.data(), a.tsym.size()),
                      seg_of(m, OSID_TSPC, a.tspc.data(), a.tspc.size()),
                      seg_of(m, OSID_STRS, strs.data(), strs.size()),
                      seg_of(m, OSID_ILST, a.ilst.data(), a.ilst.size()),
                      seg_of(m, OSID_DVAL, a.dval.data(), a.dval.size()),
                      seg_of(m, OSID_INST, a.inst.data(), a.inst.size()),
                      seg_of(m, OSID_LINK, a.link.data(), a.link.size()),
                      seg_of(m, OSID_SREF, a.sref.data(), a.sref.size())};
    for (int s = OSID_MIN; s <= OSID_MAX; s++) {
        // References have 16 bits for the index, so a larger segment could not be addressed and
        // its indexes would have run into the tag. This check is what lets the code above OR them
        // together without testing.
        if (!segs[s] || oseg_get_numused(segs[s]) >= 65535 || !oimg_addseg(img, segs[s])) {
            fprintf(stderr, "%s:0: segment %d too large or out of memory\n", in.c_str(), s);
            return 1;
        }
    }
    // The loader's own checks, before anything is written.
    emi_clear(0);
    if (!oimg_check(img)) {
        int segid = 0, elmt = -1;
        ochk_last_where(&segid, &elmt);
        int at = (segid == OSID_INST && elmt >= 0 && elmt < (int)a.inst_line.size()) ? a.inst_line[elmt] : 0;
        fprintf(stderr, "%s:%d: invalid object code: %s\n", in.c_str(), at, ochk_last_reason());
        emi_clear(0);
        return 1;
    }
    if (!olib_write(img, out.c_str())) {
        fprintf(stderr, "%s:0: cannot write %s\n", in.c_str(), out.c_str());
        emi_clear(0);
        // Removes a partly written image, so that a later step doesn't pick it up.
        remove(out.c_str());
        return 1;
    }
    mtx_close(mtx);
    return 0;
}
