// Images and libraries: the golden file, archives, and hostile files.
#include <sys/stat.h>

#include "objtest.h"
#include "ochk.h"
#include "omgr.h"
#include "tinst.h"
#include <functional>

namespace {

// Writes libraries, reads them back and checks that damaged ones are refused with the expected
// message. Walking tests use olib_open and olib_next directly, while load_everything goes through
// a module set and asks for every segment, which also exposes faults deep inside an image. Valid
// modules come from ModBuilder or the golden bytes; the tests then edit single bytes, add one
// faulty element, or pack the images into archives. Messages are drained after each load, so a
// case sees only its own.
struct LibTest : MtxDirTest {};

// The module of the golden file, built through the engine's own writers.
ModBuilder golden_module() {
    ModBuilder b("m");
    // The order of these three texts fixes their offsets 0, 2 and 4, which the symbols below use
    // as 0x60000, 0x60002 and 0x60004.
    b.str("m");
    b.str("f");
    b.str("t.ids");
    // One end mark serves as the empty list for every list field, as index 0x70000.
    b.ilst.push_back(-1);
    b.msym.push_back(MSYM{0x60000, 0x70000, 0x70000, 0x70000, 0x70000});
    b.fsym.push_back(FSYM{0xc4, 0x60002, -1, 0x90000, 0x70000, 0x70000});
    // Added by hand because simple_function would name the source f.ids, and the golden file has
    // t.ids.
    b.add_inst(OPC_PUSH, 0, 0x10, BT_INTEGER, 42);
    b.add_inst(OPC_FRET, 0, 0x20, 0, 0);
    b.sref.push_back(SREF{0x60004, 1, 0});
    return b;
}

// Every segment of every module of a library, read through a module set.
// Answers 1 when all could be had.
int load_everything(const std::string &lib, std::vector<int> *msgs) {
    OSET *set = omgr_createset(MTXID_BAD);
    int ok = omgr_addlib(set, lib.c_str());
    if (ok) {
        char **mods = omgr_get_modules(set, set->mtx);
        // The name list ends with a null pointer and may itself be null. A failed segment doesn't
        // stop the loop, so the messages of later ones are collected too.
        for (int k = 0; mods && mods[k]; k++) {
            int32_t id = omgr_getobjid(set, mods[k]);
            for (int s = OSID_MIN; s <= OSID_MAX; s++)
                if (!omgr_getsinf(set, id, s)) ok = 0;
        }
    }
    *msgs = take_msgs();
    mtx_close(set->mtx);
    return ok;
}

TEST_F(LibTest, GoldenFileIsWrittenExactly) {
    Bytes golden = read_hex(data_path("golden_m.hex"));
    // Checks the fixture itself first: 22 bytes of wrapper and 600 of image.
    ASSERT_EQ(golden.size(), 622u);
    EXPECT_EQ(golden_module().wrapped(dir), golden);
}

TEST_F(LibTest, GoldenFileReadsBack) {
    Bytes golden = read_hex(data_path("golden_m.hex"));
    write_bytes(path("m.ido"), golden);
    OLIB *lib = olib_open(mtx, path("m.ido").c_str());
    ASSERT_NE(lib, nullptr);
    OSTREAM *s = nullptr;
    const char *name = olib_next(lib, &s);
    ASSERT_STREQ(name, "m");
    // olib_next leaves the stream on the image's first byte, where Oimg_read expects it.
    EXPECT_EQ(mfil_tell(s), 22);
    OIMG *img = Oimg_read(mtx, s, 1);
    ASSERT_NE(img, nullptr) << ochk_last_reason();
    EXPECT_STREQ(oimg_name(img), "m");
    OSEG *inst = img->segs[OSID_INST].seg;
    ASSERT_EQ(inst->numused, 2);
    EXPECT_EQ(inst_get_opcode((INST *)inst->elmts), OPC_PUSH);
    EXPECT_EQ(((INST *)inst->elmts)->operand, 42);
    OSEG *f = img->segs[OSID_FSYM].seg;
    // The function is public, so it must be found even with private ones left out.
    FSYM *fs = fsym_lookup(f, img->segs[OSID_STRS].seg, "f", 0);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->inst, 0x90000);
    EXPECT_EQ(olib_next(lib, &s), nullptr);  // a single image, then the end
    // A null from olib_next only says that there is no further module; this call tells a regular
    // end from a failed walk.
    EXPECT_EQ(olib_walk_failed(), 0);
    EXPECT_TRUE(take_msgs().empty());
}

TEST_F(LibTest, LazyImageReadsOneSegmentAtATime) {
    write_bytes(path("m.ido"), read_hex(data_path("golden_m.hex")));
    OLIB *lib = olib_open(mtx, path("m.ido").c_str());
    OSTREAM *s = nullptr;
    ASSERT_TRUE(olib_next(lib, &s));
    // With 0 the segments stay unread, and each is fetched on request by Oimg_readseg.
    OIMG *img = Oimg_read(mtx, s, 0);
    ASSERT_NE(img, nullptr);
    for (int k = OSID_MIN; k <= OSID_MAX; k++) EXPECT_FALSE(img->segs[k].present);
    OSEG *f = Oimg_readseg(MTXID_BAD, img, s, OSID_FSYM);
    ASSERT_NE(f, nullptr);
    for (int k = OSID_MIN; k <= OSID_MAX; k++) EXPECT_EQ(img->segs[k].present, k == OSID_FSYM);
    // The null stream proves the point: a segment already present is handed back without touching
    // the stream.
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, nullptr, OSID_FSYM), f);  // no second read
    // TSYM hasn't been read yet, so without a stream the request fails with a message.
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, nullptr, OSID_TSYM), nullptr);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OIMG_SEGMENT_NOT_LOADED));
    olib_close(lib);
}

TEST_F(LibTest, WritingAnIncompleteImageStopsTheProcess) {
    // The block runs in a child process, so the abort doesn't end the test run. Only one of the
    // eleven segments is added before the image is written.
    EXPECT_DEATH(
        {
            OIMG *img = oimg_create(mtx, "x");
            oimg_addseg(img, oseg_create(img->mtx, OSID_MSYM, 20));
            MFIL_STREAM *w = mfil_open(path("x").c_str(), "wb");
            Oimg_write(img, w);
        },
        "Assertion failed");
}

TEST_F(LibTest, SegmentDefinedTwice) {
    OIMG *img = oimg_create(mtx, "x");
    EXPECT_EQ(oimg_addseg(img, oseg_create(img->mtx, OSID_MSYM, 20)), 1);
    // Unlike an incomplete image, a duplicate is an ordinary failure: the call answers 0, leaves a
    // message and the process continues.
    EXPECT_EQ(oimg_addseg(img, oseg_create(img->mtx, OSID_MSYM, 20)), 0);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OIMG_SEGMENT_TWICE));
}

// Corrupt and hostile files: each is refused with its message, and the
// process goes on.
TEST_F(LibTest, CorruptFilesAreRefused) {
    const Bytes golden = read_hex(data_path("golden_m.hex"));
    // From here the directory starts at I + 14 with 16 bytes per entry, and the segments follow.
    // Each segment has a 28-byte header with the segment id at +4, the element size at +8, the
    // count at +16 and the signature at +24. The code segment lies at I + 488, so its first
    // instruction word is at I + 516 and that instruction's operand at I + 520.
    const size_t I = 22;  // the image's first byte
    struct Case {
        const char *what;
        std::function<void(Bytes &)> edit;
        // The message that must be among those left by the load; others may accompany it.
        int msg;
    } cases[] = {
        {"bad magic", [](Bytes &b) { b[0] = 'X'; }, EMI_OLIB_NOT_OBJECT_CODE},
        {"wrong version", [](Bytes &b) { b[13] = '1'; }, EMI_OLIB_FORMAT_MISMATCH},
        {"wrapper name without NUL", [](Bytes &b) { b[21] = 'x'; }, EMI_OLIB_NOT_OBJECT_CODE},
        {"wrapper name length beyond the file", [](Bytes &b) { put32(b, 16, 5000); },
         EMI_OLIB_NOT_OBJECT_CODE},
        {"bad image magic", [&](Bytes &b) { b[I] = 'X'; }, EMI_OIMG_FORMAT},
        {"image name without NUL", [&](Bytes &b) { b[I + 9] = 'x'; }, EMI_OIMG_FORMAT},
        {"image name length huge", [&](Bytes &b) { put32(b, I + 4, 0xfffffff0); }, EMI_OIMG_FORMAT},
        {"directory segid", [&](Bytes &b) { put32(b, I + 14 + 16 * 9 + 4, 3); }, EMI_OIMG_FORMAT},
        {"directory offset beyond the file", [&](Bytes &b) { put32(b, I + 14 + 16 * 9 + 12, 0x7ffffff0); },
         EMI_OIMG_FORMAT},
        {"truncated segment", [](Bytes &b) { b.resize(610); }, EMI_OSEG_TOO_MANY_ELEMENTS},
        {"bad signature", [&](Bytes &b) { b[I + 488 + 24] = 'X'; }, EMI_OSEG_LIBRARY_CHANGED},
        {"segid out of range", [&](Bytes &b) { put32(b, I + 488 + 4, 12); }, EMI_OSEG_UNKNOWN_ID},
        {"element size wrong", [&](Bytes &b) { put32(b, I + 488 + 8, 9); }, EMI_OSEG_ELEMENT_SIZE},
        {"count beyond the file", [&](Bytes &b) { put32(b, I + 560 + 16, 100); }, EMI_OSEG_TOO_MANY_ELEMENTS},
        {"jump out of range",
         [&](Bytes &b) {
             // Turns the second instruction into a relative JUMP: 28 bytes of header and 8 of the
             // first instruction make 36. From position 1 an operand of 5 leads to 6, but the code
             // has only positions 0 and 1.
             put32(b, I + 488 + 36, 0x30004000);
             put32(b, I + 488 + 40, 5);
         },
         EMI_OIMG_BAD_CODE},
        {"backward jump before the start",
         [&](Bytes &b) {
             put32(b, I + 488 + 36, 0x30004000);
             // The operand is -2, so the target is 1 - 2 = -1.
             put32(b, I + 488 + 40, 0xfffffffe);
         },
         EMI_OIMG_BAD_CODE},
        {"unknown opcode", [&](Bytes &b) { b[I + 488 + 28] = 0x42; }, EMI_OIMG_BAD_CODE},
        {"opcode without a handler", [&](Bytes &b) { b[I + 488 + 28] = OPC_COLL; }, EMI_OIMG_BAD_CODE},
        {"immediate string", [&](Bytes &b) { b[I + 488 + 31] = BT_STRING; }, EMI_OIMG_BAD_CODE},
        {"segment operand out of range",
         [&](Bytes &b) {
             // Opcode 1 with mode 0x50 takes its operand as a segment index. 0x80003 asks for the
             // fourth data cell, and this module has none.
             put32(b, I + 488 + 28, 0x01005000);
             put32(b, I + 488 + 32, 0x80003);
         },
         EMI_OIMG_BAD_CODE},
        {"data link that does not exist",
         [&](Bytes &b) {
             put32(b, I + 488 + 28, 0x01005000);
             // 0xa0000 would be the first link, but the link segment is empty.
             put32(b, I + 488 + 32, 0xa0000);
         },
         EMI_OIMG_BAD_CODE},
        {"CCALL without a link", [&](Bytes &b) { put32(b, I + 488 + 28, 0x36001000); }, EMI_OIMG_BAD_CODE},
        {"name without its NUL", [&](Bytes &b) { b[I + 390 + 28 + 9] = 'x'; }, EMI_OIMG_BAD_CODE},
        {"function name index beyond the strings", [&](Bytes &b) { put32(b, I + 282 + 28 + 4, 0x60010); },
         EMI_OIMG_BAD_CODE},
        {"function start beyond the code", [&](Bytes &b) { put32(b, I + 282 + 28 + 12, 0x90002); },
         EMI_OIMG_BAD_CODE},
        {"list not ended", [&](Bytes &b) { put32(b, I + 428 + 28, 0x30000); }, EMI_OIMG_BAD_CODE},
        {"source reference beyond the code", [&](Bytes &b) { put32(b, I + 560 + 28 + 8, 3); },
         EMI_OIMG_BAD_CODE},
    };
    for (const Case &k : cases) {
        // Every case edits a fresh copy, so exactly one fault is present at a time.
        Bytes b = golden;
        k.edit(b);
        write_bytes(path("bad.ido"), b);
        std::vector<int> msgs;
        EXPECT_EQ(load_everything(path("bad.ido"), &msgs), 0) << k.what;
        EXPECT_TRUE(has_msg(msgs, k.msg)) << k.what << ": " << (msgs.empty() ? 0 : msgs[0]);
    }
    // The untouched file loads.
    write_bytes(path("good.ido"), golden);
    std::vector<int> msgs;
    EXPECT_EQ(load_everything(path("good.ido"), &msgs), 1);
    EXPECT_TRUE(msgs.empty());
}

// Element-level faults of modules built in memory, written and loaded.
TEST_F(LibTest, BadElementsAreRefused) {
    struct Case {
        const char *what;
        std::function<void(ModBuilder &)> edit;
    } cases[] = {
        {"link symbol without its segid",
         [](ModBuilder &b) {
             b.dsym.push_back(DSYM{0x04, b.str("x"), -1, -1});
             // The symbol just added is 0x20000. The link gives only the position 0, without the
             // segment id in the upper half.
             b.add_link(LT_DATA, 0x10000, 0);
         }},
        {"link of an unknown kind", [](ModBuilder &b) { b.add_link(7, 0x10000, 0x30000); }},
        {"CCALL through a FUNC link",
         [](ModBuilder &b) {
             // The link itself is valid, since 0x30000 is the function f. The fault is that CCALL
             // needs a link of kind LT_CFUNC.
             b.add_link(LT_FUNC, 0x10000, 0x30000);
             b.add_inst(OPC_CCALL, 0, 0x50, 0, 0xa0000);
         }},
        {"string constant beyond the strings",
         [](ModBuilder &b) { b.add_dval(((uint32_t)BT_STRING << 24) | DVAL_SINX_BIT, MTXID_BAD, 0x6ffff); }},
        {"table without its value template",
         [](ModBuilder &b) { b.add_dval(((uint32_t)BT_TABLE << 24) | DVAL_SINX_BIT, MTXID_BAD, 0x80000); }},
        {"address in a file cell",
         [](ModBuilder &b) { b.add_dval(((uint32_t)BT_ARRAY << 24) | DVAL_ABSP_BIT, MTXID_BAD, 0); }},
        {"set string without a body",
         [](ModBuilder &b) { b.add_dval(((uint32_t)BT_STRING << 24) | DVAL_INIT_BIT, MTXID_BAD, 0); }},
        {"segment index on an integer",
         [](ModBuilder &b) { b.add_dval(((uint32_t)BT_INTEGER << 24) | DVAL_SINX_BIT, MTXID_BAD, 0); }},
        {"global data outside the cells",
         [](ModBuilder &b) {
             // The symbol is global and points at the sixth data cell of a module that has no
             // cells.
             b.dsym.push_back(DSYM{0xc4, b.str("g"), -1, 0x80005});
         }},
        {"FLOAT selector", [](ModBuilder &b) { b.add_inst(OPC_FLOAT, 7, 0x10, BT_FLOAT, 0); }},
        {"unknown array method", [](ModBuilder &b) { b.add_inst(OPC_ARRAY, 99, 0x20, 0, 0); }},
        {"REL on an ADD", [](ModBuilder &b) { b.add_inst(OPC_ADD, 0, 0x40, 0, 0); }},
    };
    for (const Case &k : cases) {
        ModBuilder b("m");
        // Starts from a module that loads, so the refusal must come from the added element.
        // Instructions are added after the FRET, and the check covers them although the function
        // has already returned.
        b.simple_function("f");
        k.edit(b);
        // Writing succeeds even for faulty elements; they are detected when the module is loaded.
        ASSERT_EQ(b.write(path("bad.ido")), 1) << k.what;
        std::vector<int> msgs;
        EXPECT_EQ(load_everything(path("bad.ido"), &msgs), 0) << k.what;
        EXPECT_TRUE(has_msg(msgs, EMI_OIMG_BAD_CODE)) << k.what;
    }
}

// Every method id a handler implements loads, table row or not.
TEST_F(LibTest, MethodIdsWithoutTableRowLoad) {
    for (int id : {(int)METH::table_max, (int)METH::table_index_stay}) {
        for (int opc : {OPC_TABLE, OPC_PTABLE}) {
            ModBuilder b("m");
            b.simple_function("f");
            // The count field of the instruction carries the method id. An id that no handler
            // knows, such as 99 on OPC_ARRAY, is refused in the test above.
            b.add_inst(opc, id, 0x20, 0, 0);
            ASSERT_EQ(b.write(path("ok.ido")), 1);
            std::vector<int> msgs;
            EXPECT_EQ(load_everything(path("ok.ido"), &msgs), 1) << inst_opcode_name(opc) << "/" << id;
            EXPECT_TRUE(msgs.empty());
        }
    }
}

TEST_F(LibTest, MissingFileAndEmptyFile) {
    EXPECT_EQ(olib_open(mtx, path("none").c_str()), nullptr);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OLIB_OPEN));
    write_bytes(path("empty"), Bytes{});
    // An empty file is reported like one that can't be opened, whereas a file with foreign content
    // gets the message for not being object code.
    EXPECT_EQ(olib_open(mtx, path("empty").c_str()), nullptr);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OLIB_OPEN));
    write_bytes(path("text"), Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
    EXPECT_EQ(olib_open(mtx, path("text").c_str()), nullptr);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OLIB_NOT_OBJECT_CODE));
}

// A module name whose wrapped image has an odd size.
std::string odd_name(const std::string &dir, const std::string &base) {
    for (std::string n = base;; n += "x") {
        ModBuilder b(n);
        b.simple_function("f");
        if (b.wrapped(dir).size() % 2 == 1) return n;
    }
}

TEST_F(LibTest, GnuArArchive) {
    if (system("command -v ar > /dev/null 2>&1") != 0) GTEST_SKIP() << "no ar";
    std::string odd = odd_name(dir, "a");
    const std::string names[3] = {odd, "second", "third"};
    // The second name doesn't fit the 16 characters of an ar header, so ar keeps it outside the
    // header and the walk has to cope with that.
    const std::string files[3] = {"a.ido", "a_member_name_longer_than_sixteen.ido", "c.ido"};
    for (int k = 0; k < 3; k++) {
        // Module names differ from the file names on purpose: the walk must report the name of the
        // module, not of the archive member.
        ModBuilder b(names[k]);
        b.simple_function("f" + std::to_string(k));
        ASSERT_EQ(b.write(path(files[k])), 1);
    }
    // The function is now "f0" instead of "f", which lengthens two strings by one byte each and so
    // leaves the size odd. This confirms it.
    EXPECT_EQ(read_bytes(path(files[0])).size() % 2, 1u);
    std::string cmd = "cd '" + dir + "' && ar rc lib.a " + files[0] + " " + files[1] + " " + files[2];
    ASSERT_EQ(system(cmd.c_str()), 0);
    OLIB *lib = olib_open(mtx, path("lib.a").c_str());
    ASSERT_NE(lib, nullptr);
    OSTREAM *s = nullptr;
    for (int k = 0; k < 3; k++) {
        const char *n = olib_next(lib, &s);
        // Must stop here on null, because the next comparison reads the name as text.
        ASSERT_NE(n, nullptr) << k;
        EXPECT_EQ(n, names[k]);
        char magic[4];
        // Remembers the image start, because the check of the magic moves the stream, and it is
        // put back before the walk goes on.
        long at = mfil_tell(s);
        ASSERT_EQ(mfil_read(magic, 1, 4, s), 4u);
        EXPECT_EQ(memcmp(magic, "OIMG", 4), 0);
        mfil_seek(s, at, 0);
    }
    EXPECT_EQ(olib_next(lib, &s), nullptr);
    EXPECT_EQ(olib_walk_failed(), 0);
    std::vector<int> msgs;
    EXPECT_EQ(load_everything(path("lib.a"), &msgs), 1);
    EXPECT_TRUE(msgs.empty());
}

TEST_F(LibTest, EmptyArchiveAddsNothing) {
    // The eight magic bytes alone form a valid archive without members, so the load succeeds with
    // nothing to do.
    write_bytes(path("empty.a"), Bytes{'!', '<', 'a', 'r', 'c', 'h', '>', '\n'});
    std::vector<int> msgs;
    EXPECT_EQ(load_everything(path("empty.a"), &msgs), 1);
    EXPECT_TRUE(msgs.empty());
    // Two bytes after the magic are too few for a member header, so they count as damage and not
    // as the end.
    write_bytes(path("tail.a"), Bytes{'!', '<', 'a', 'r', 'c', 'h', '>', '\n', 'x', 'y'});
    EXPECT_EQ(load_everything(path("tail.a"), &msgs), 0);
    EXPECT_TRUE(has_msg(msgs, EMI_OLIB_NOT_OBJECT_CODE));
}

TEST_F(LibTest, ArMemberHeaderCorrupt) {
    ModBuilder b("m");
    b.simple_function("f");
    Bytes img = b.wrapped(dir);
    Bytes ar = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    // The header has 60 characters, 16 + 12 + 6 + 6 + 8 + 10 + 2; the extra byte is for the NUL of
    // snprintf and isn't copied into the archive.
    char hdr[61];
    snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "m.ido/", "0", "0", "0", "644", img.size());
    ar.reserve(ar.size() + 60 + img.size());  // one allocation; g++ 12 misreads the growth path at -O2
    ar.insert(ar.end(), hdr, hdr + 60);
    ar.insert(ar.end(), img.begin(), img.end());
    write_bytes(path("ok.a"), ar);
    std::vector<int> msgs;
    EXPECT_EQ(load_everything(path("ok.a"), &msgs), 1);
    Bytes bad = ar;
    // Hits the first of the two characters that end the header: 8 bytes of magic, then 58 bytes of
    // fields.
    bad[8 + 58] = 'x';
    write_bytes(path("bad.a"), bad);
    EXPECT_EQ(load_everything(path("bad.a"), &msgs), 0);
    EXPECT_TRUE(has_msg(msgs, EMI_OLIB_NOT_OBJECT_CODE));
    bad = ar;
    // The size field starts at 16 + 12 + 6 + 6 + 8 = 48 and is 10 wide, so the blanks overwrite
    // what is left of the old number.
    memcpy(&bad[8 + 48], "99999999  ", 10);  // size beyond the file
    write_bytes(path("big.a"), bad);
    EXPECT_EQ(load_everything(path("big.a"), &msgs), 0);
    EXPECT_TRUE(has_msg(msgs, EMI_OLIB_NOT_OBJECT_CODE));
}

// Writes an AIX small-format archive of the given members.
Bytes aiaff(const std::vector<std::pair<std::string, Bytes>> &members) {
    Bytes out(68, ' ');
    memcpy(&out[0], "<aiaff>\n", 8);
    // Writes a decimal number flush left and fills the field with blanks; a number longer than the
    // field would be cut.
    auto field = [](Bytes &b, size_t at, size_t width, long v) {
        std::string t = std::to_string(v);
        t.resize(width, ' ');
        memcpy(&b[at], t.data(), width);
    };
    // The field at offset 32 holds the position of the first member, directly after the 68-byte
    // file header.
    field(out, 32, 12, 68);
    std::vector<size_t> starts;
    // Runs once more than there are members: the last round writes an entry with no name and size
    // 0 after the real ones.
    for (size_t k = 0; k <= members.size(); k++) {
        size_t at = out.size();
        starts.push_back(at);
        std::string name = k < members.size() ? members[k].first : "";
        Bytes h(88, ' ');
        const Bytes *data = k < members.size() ? &members[k].second : nullptr;
        field(h, 0, 12, data ? (long)data->size() : 0);
        field(h, 84, 4, (long)name.size());
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), name.begin(), name.end());
        // The pad byte brings the two closing characters to an even offset, and the data after
        // them starts even too.
        if (out.size() % 2) out.push_back(0);
        out.push_back('`');
        out.push_back('\n');
        if (data) out.insert(out.end(), data->begin(), data->end());
        if (out.size() % 2) out.push_back(0);
    }
    // The link to the next member can be set only now that all positions are known. The last real
    // member points to the nameless entry at the end.
    for (size_t k = 0; k < members.size(); k++) field(out, starts[k] + 12, 12, (long)starts[k + 1]);
    return out;
}

TEST_F(LibTest, AixSmallArchive) {
    std::vector<std::pair<std::string, Bytes>> members;
    // An odd-sized first member makes the archive writer add a pad byte after its data, which the
    // walk must skip.
    std::string odd = odd_name(dir, "p");
    const std::string names[3] = {odd, "qq", "rrr"};
    for (const std::string &n : names) {
        ModBuilder b(n);
        b.simple_function("g");
        members.push_back({n + ".ido", b.wrapped(dir)});
    }
    write_bytes(path("lib.aix"), aiaff(members));
    OLIB *lib = olib_open(mtx, path("lib.aix").c_str());
    ASSERT_NE(lib, nullptr);
    OSTREAM *s = nullptr;
    for (const std::string &n : names) {
        const char *got = olib_next(lib, &s);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, n);
    }
    EXPECT_EQ(olib_next(lib, &s), nullptr);
    EXPECT_EQ(olib_walk_failed(), 0);
    std::vector<int> msgs;
    EXPECT_EQ(load_everything(path("lib.aix"), &msgs), 1);
    EXPECT_TRUE(msgs.empty());
    // A next-member offset pointing backwards is refused, not followed forever.
    Bytes loop = aiaff(members);
    // 68 is the first member's own position, so following the link would deliver that same member
    // again and again.
    memcpy(&loop[68 + 12], "68          ", 12);
    write_bytes(path("loop.aix"), loop);
    EXPECT_EQ(load_everything(path("loop.aix"), &msgs), 0);
    EXPECT_TRUE(has_msg(msgs, EMI_OLIB_NOT_OBJECT_CODE));
}

}  // namespace
