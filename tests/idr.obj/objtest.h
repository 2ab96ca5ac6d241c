// Helpers of the object-code tests: temporary directories, files, messages,
// and a builder of modules in memory.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dval.h"
#include "emi.h"
#include "inst.h"
#include "oimg.h"
#include "olib.h"
#include "oseg.h"
#include "osym.h"

// Gives the object-code tests their files, fixtures and handmade modules. ModBuilder collects
// elements in plain vectors, and its adding methods answer indices that other elements can refer
// to. image() turns the vectors into segments, write() puts the image into a library file, and
// wrapped() returns that file's bytes. Nothing is checked while building, so tests can assemble
// faulty modules on purpose.
typedef std::vector<unsigned char> Bytes;

inline std::string make_tmpdir() {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/zem_objXXXXXX";
    char *d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string();
}

// A file that can't be opened reads as empty.
inline Bytes read_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The stream closes on return, so the file is complete for whoever opens it next.
inline void write_bytes(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char *)b.data(), (std::streamsize)b.size());
}

inline Bytes read_hex(const std::string &path) {
    std::ifstream f(path);
    Bytes out;
    std::string line;
    while (std::getline(f, line)) {
        // Cuts a comment off. Without a '#' find() answers npos, and substr then keeps the whole
        // line.
        line = line.substr(0, line.find('#'));
        std::istringstream is(line);
        std::string w;
        while (is >> w) out.push_back((unsigned char)strtoul(w.c_str(), nullptr, 16));
    }
    return out;
}

inline std::string data_path(const char *name) {
    return std::string(ZEM_SOURCE_DIR) + "/tests/idr.obj/data/" + name;
}

// Ids on the error stack, newest first; the stack is emptied.
inline std::vector<int> take_msgs() {
    // Relies on emi_pop answering 0 once the stack is empty, so 0 can't serve as a message id.
    std::vector<int> ids;
    int id;
    while ((id = emi_pop(0)) != 0) ids.push_back(id);
    return ids;
}

inline bool has_msg(const std::vector<int> &ids, int id) {
    for (int i : ids)
        if (i == id) return true;
    return false;
}

// Stores the high byte first: 5000 becomes 00 00 13 88. The caller must make sure that at + 4
// stays within the buffer.
inline void put32(Bytes &b, size_t at, uint32_t v) {
    b[at] = (unsigned char)(v >> 24);
    b[at + 1] = (unsigned char)(v >> 16);
    b[at + 2] = (unsigned char)(v >> 8);
    b[at + 3] = (unsigned char)v;
}

// The parts aren't masked, so each must fit in 8 bits; a count of 256 would spill into the opcode.
// Opcode 0x30, count 3 and mode 0x40 give 0x30034000.
inline uint32_t ins_word(int opc, int count, int mode, int type) {
    return ((uint32_t)opc << 24) | ((uint32_t)count << 16) | ((uint32_t)mode << 8) | (uint32_t)type;
}

// A fresh temporary directory for each test, removed afterwards; the error
// stack is emptied before and after.
struct TmpDirTest : ::testing::Test {
    std::string dir;
    void SetUp() override {
        dir = make_tmpdir();
        // Drops messages left by earlier tests, which would otherwise show up in this test's
        // checks.
        take_msgs();
    }
    void TearDown() override {
        take_msgs();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string path(const std::string &n) { return dir + "/" + n; }
};

// The same with a memory context of its own, closed first.
struct MtxDirTest : TmpDirTest {
    MTXID mtx = MTXID_BAD;
    void SetUp() override {
        mtx = MTX_OPEN();
        TmpDirTest::SetUp();
    }
    void TearDown() override {
        // Some tests leave a library open in this context, so it goes before the directory that
        // holds the files.
        mtx_close(mtx);
        TmpDirTest::TearDown();
    }
};

// Builds a module's eleven segments in memory.
struct ModBuilder {
    std::string name;
    std::string strs;
    std::vector<MSYM> msym;
    std::vector<DSYM> dsym;
    std::vector<FSYM> fsym;
    std::vector<TSYM> tsym;
    std::vector<TSPC> tspc;
    std::vector<int32_t> ilst;
    std::vector<DVAL> dval;
    std::vector<INST> inst;
    std::vector<LINK> link;
    std::vector<SREF> sref;

    explicit ModBuilder(const std::string &n) : name(n) {}

    // Answers the tagged offset of the text. "m" and then "f" give 0x60000 and 0x60002, since the
    // NUL counts too. Equal texts are stored again, and the offset must stay below 0x10000.
    int32_t str(const std::string &s) {
        int32_t at = (int32_t)strs.size();
        strs += s;
        strs.push_back('\0');
        return 0x60000 | at;
    }
    int32_t empty_list() {
        // An empty list is just an end mark, so the -1 that closes any existing list can be
        // shared.
        for (size_t k = 0; k < ilst.size(); k++)
            if (ilst[k] == -1) return 0x70000 | (int32_t)k;
        ilst.push_back(-1);
        return 0x70000 | (int32_t)(ilst.size() - 1);
    }
    int32_t add_inst(int opc, int count, int mode, int type, int32_t opnd) {
        inst.push_back(INST{ins_word(opc, count, mode, type), opnd});
        return 0x90000 | (int32_t)(inst.size() - 1);
    }
    // The top byte of tword is the type. The value goes into ival as it is, whether it is a number
    // or, with DVAL_SINX_BIT, an index.
    int32_t add_dval(uint32_t tword, int32_t owner, int64_t v) {
        DVAL d;
        d.tword = tword;
        d.utlval = owner;
        d.ival = v;
        dval.push_back(d);
        return 0x80000 | (int32_t)(dval.size() - 1);
    }
    int32_t add_link(int kind, int32_t msymi, int32_t lsymi) {
        LINK l{kind, msymi, lsymi, 0, nullptr, -1, -1, nullptr, nullptr};
        link.push_back(l);
        return 0xa0000 | (int32_t)(link.size() - 1);
    }
    // A global public function returning 42 with its source line.
    void simple_function(const std::string &fname) {
        // The module symbol is made once, with the first function, so further functions can be
        // added to the same module.
        if (msym.empty()) {
            int32_t el = empty_list();
            msym.push_back(MSYM{str(name), el, el, el, el});
        }
        int32_t el = empty_list();
        // Remembers where the function starts; the FRET must follow directly.
        int32_t first = add_inst(OPC_PUSH, 0, 0x10, BT_INTEGER, 42);
        add_inst(OPC_FRET, 0, 0x20, 0, 0);
        fsym.push_back(FSYM{0xc4, str(fname), -1, first, el, el});
        // A source reference holds the bare instruction position, without the segment id: 0x90002
        // becomes 2.
        sref.push_back(SREF{str(fname + ".ids"), 1, first & 0xffff});
    }

    template <class T>
    static OSEG *seg_of(MTXID mtx, int segid, const std::vector<T> &v) {
        OSEG *s = oseg_create(mtx, segid, oseg_mem_elmtsize(segid));
        // An empty vector still yields a segment with no elements, because an image must have all
        // eleven to be written.
        if (!v.empty()) oseg_append(s, v.data(), (int)v.size());
        return s;
    }
    OIMG *image(MTXID parent) {
        OIMG *img = oimg_create(parent, name.c_str());
        // The segments are created in the image's own context and not in the parent's.
        MTXID m = img->mtx;
        oimg_addseg(img, seg_of(m, OSID_MSYM, msym));
        oimg_addseg(img, seg_of(m, OSID_DSYM, dsym));
        oimg_addseg(img, seg_of(m, OSID_FSYM, fsym));
        oimg_addseg(img, seg_of(m, OSID_TSYM, tsym));
        oimg_addseg(img, seg_of(m, OSID_TSPC, tspc));
        // This segment has one element per byte, so the string is passed as a vector of
        // characters.
        oimg_addseg(img, seg_of(m, OSID_STRS, std::vector<char>(strs.begin(), strs.end())));
        oimg_addseg(img, seg_of(m, OSID_ILST, ilst));
        oimg_addseg(img, seg_of(m, OSID_DVAL, dval));
        oimg_addseg(img, seg_of(m, OSID_INST, inst));
        oimg_addseg(img, seg_of(m, OSID_LINK, link));
        oimg_addseg(img, seg_of(m, OSID_SREF, sref));
        return img;
    }
    // Writes the module as one wrapped image; 1 on success.
    int write(const std::string &path) {
        MTXID mtx = MTX_OPEN();
        OIMG *img = image(mtx);
        int ok = olib_write(img, path.c_str());
        mtx_close(mtx);
        return ok;
    }
    // Goes through a real file, so the bytes include the library wrapper as well as the image. The
    // file is named after the module and removed again.
    Bytes wrapped(const std::string &dir) {
        std::string p = dir + "/tmp_" + name + ".ido";
        write(p);
        Bytes b = read_bytes(p);
        unlink(p.c_str());
        return b;
    }
};
