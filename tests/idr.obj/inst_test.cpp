// Instruction words, names and the method table.
#include "decl.h"
#include "objtest.h"
#include "tinst.h"

namespace {

// Pins down the packed instruction word, the tables that turn codes into names and back, the text
// of the segment dumps, and the lookup of methods by type, id and opcode. The dump tests build
// segments in a memory context, print them into a memory stream and compare the whole text, so
// even a changed space fails. The symbol dumps start from the golden module and add by hand the
// kinds of element it lacks.
TEST(Inst, FieldsAndSetters) {
    INST *i = inst_make(OPC_JUMP, 3, 0x40, 0, -2);
    EXPECT_EQ(inst_get_opcode(i), 0x30);
    EXPECT_EQ(inst_get_count(i), 3);
    EXPECT_EQ(inst_get_admode(i), 0x40);
    EXPECT_EQ(inst_get_operand(i), -2);
    inst_set_count(i, 7);
    inst_set_btype(i, 12);
    // From the top byte down the word holds opcode 0x30, count 0x07, mode 0x40 and type 0x0c. The
    // setters must change their own byte and leave the others alone.
    EXPECT_EQ(i->word, 0x30074000u | 12u);
    EXPECT_EQ(inst_elmtsize(), 8);
}

TEST(Inst, Names) {
    EXPECT_STREQ(inst_opcode_name(0), "POP");
    EXPECT_STREQ(inst_opcode_name(0x39), "2ASC");
    EXPECT_STREQ(inst_opcode_name(0x41), "PBINARY");
    EXPECT_EQ(inst_opcode_by_name("TCAST"), 0x3f);
    // The high digit of the mode picks the base and the low digit adds suffixes: 0x10 prints as
    // IMM, 0x18 as IMM+NP.
    EXPECT_STREQ(inst_admode_name(0x57), "SEG+IND+OFF+INX");
    EXPECT_STREQ(inst_admode_name(0x18), "IMM+NP");
    EXPECT_STREQ(decl_flagsname(0x0e6), "glob public var val");
    // The name has four words joined by single spaces, and an absent word still keeps its
    // separator, hence the three trailing blanks after "ext".
    EXPECT_STREQ(decl_flagsname(0), "ext   ");
    // Both words give 0, so a caller can't tell them apart by the result.
    EXPECT_EQ(decl_bt_by_name("*bad*"), 0);
    EXPECT_EQ(decl_bt_by_name("nothing"), 0);
    EXPECT_EQ(decl_bt_by_name("binary"), 19);
    EXPECT_STREQ(decl_btname(16), "*composite*");
    EXPECT_STREQ(decl_constname(16), "constant");
    EXPECT_STREQ(decl_passname(1), "reference");
}

TEST(Inst, DumpFormat) {
    MTXID mtx = MTX_OPEN();
    OSEG *s = oseg_create(mtx, OSID_INST, 8);
    INST in[2] = {{ins_word(OPC_PUSH, 0, 0x10, 1), 42}, {ins_word(OPC_JUMP, 2, 0x40, 0), -1}};
    oseg_append(s, in, 2);
    char *buf = nullptr;
    size_t len = 0;
    // The stream sets buf and len when it is flushed or closed, so buf may be read only after
    // fclose, and the caller must free it.
    FILE *out = open_memstream(&buf, &len);
    inst_dump_segment(s, out);
    // The element is passed as a pointer together with its segment, and the dump prints its
    // position, 0x1.
    inst_dump(s, (INST *)s->elmts + 1, out);
    fclose(out);
    // The number after the opcode is the count and the one after the mode is the type, so JUMP
    // with count 2 prints as "JUMP (2)". Operands print as unsigned hex, which turns -1 into
    // 0xffffffff.
    EXPECT_STREQ(buf,
                 "  Dump of INST segment (9):\n"
                 "    inst(0x0): opc = PUSH (0) adm = IMM (1) operand = 0x2a\n"
                 "    inst(0x1): opc = JUMP (2) adm = REL (0) operand = 0xffffffff\n"
                 "inst(0x1): op = JUMP (2) adm = REL (0) operand = 0xffffffff\n");
    free(buf);
    mtx_close(mtx);
}

TEST(Inst, MethodTable) {
    const TINST_METH *m = tinst_find(BT_ARRAY, METH::array_push, OPC_ARRAY);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "push");
    EXPECT_EQ(m->changes, 1);
    EXPECT_EQ(m->args[0].rel, TREL_ELEMENT);
    // An entry with a null name ends the argument list, so this method takes one argument.
    EXPECT_EQ(m->args[1].name, nullptr);
    EXPECT_STREQ(tinst_find(BT_STRING, METH::string_init, OPC_INIT)->name, "init");
    EXPECT_STREQ(tinst_find(BT_STRING, METH::string_to_ascii, OPC_2ASC)->name, "to_ascii");
    // The opcode is part of the key: a known method id under another opcode finds nothing.
    EXPECT_EQ(tinst_find(BT_COMP, METH::composite_to_ascii, OPC_INIT), nullptr);
    EXPECT_STREQ(tinst_find(BT_FLOAT, METH::float_sqrt, OPC_FLOAT)->name, "sqrt");
}

}  // namespace

namespace {

// The symbol dumps of the golden module, line by line.
TEST(Dumps, SymbolSegments) {
    MTXID mtx = MTX_OPEN();
    std::string dir = make_tmpdir();
    write_bytes(dir + "/m.ido", read_hex(data_path("golden_m.hex")));
    MFIL_STREAM *s = mfil_open((dir + "/m.ido").c_str(), "rb");
    // The image starts after the 22 bytes of the library wrapper.
    mfil_seek(s, 22, 0);
    // The final 1 loads all segments at once, which is why the stream can be closed before they
    // are used.
    OIMG *img = Oimg_read(mtx, s, 1);
    mfil_close(s);
    ASSERT_NE(img, nullptr);
    OSEG *strs = img->segs[OSID_STRS].seg;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    msym_dump_segment(img->segs[OSID_MSYM].seg, strs, out);
    fsym_dump_segment(img->segs[OSID_FSYM].seg, strs, out);
    ilst_dump_segment(img->segs[OSID_ILST].seg, out);
    sref_dump_segment(img->segs[OSID_SREF].seg, strs, out);
    OSEG *d = oseg_create(mtx, OSID_DSYM, 16);
    // The name index 0x60002 points into the golden module's own strings, "m", "f" and "t.ids",
    // where "f" starts at byte 2.
    DSYM ds{0x0e6, 0x60002, 0x50001, 0x80003};
    oseg_append(d, &ds, 1);
    dsym_dump_segment(d, strs, out);
    OSEG *t = oseg_create(mtx, OSID_TSPC, 16);
    TSPC tp{1, 0x60000, -1, 0x80000};
    oseg_append(t, &tp, 1);
    tspc_dump_segment(t, strs, out);
    OSEG *l = oseg_create(mtx, OSID_LINK, LINK_FILE_SIZE);
    LINK lk{LT_CFUNC, 0x60000, 0x60002, 0, nullptr, -1, -1, nullptr, nullptr};
    oseg_append(l, &lk, 1);
    link_dump_segment(l, out);
    fclose(out);
    // References mostly print without their segment id, so 0x90000 shows as 0, and -1 shows as
    // "(bad)". The loc of a dsym and the indices of a link stay in raw hex.
    EXPECT_STREQ(buf,
                 "  Dump of MSYM segment (1):\n"
                 "    msym(0): m          mlst: 0   dlst: 0   flst: 0   tlst: 0  \n"
                 "  Dump of FSYM segment (3):\n"
                 "    fsym(0): f          tspec: (bad) inst: 0   flst: 0   llst: 0   flavor: glob public  \n"
                 "  Dump of ILST segment (7):\n"
                 "    ilst(0): (bad index)\n"
                 "  Dump of SREF segment (11):\n"
                 "    sref(0x0): file = t.ids            line = 1 instoff = 0\n"
                 "  Dump of DSYM segment (2):\n"
                 "    dsym(0): f          tspec: 1   loc: 80003 flavor: glob public var val\n"
                 "  Dump of TSPC segment (5):\n"
                 "    tspc(0): m          alst: (bad) builtin: yes dvalinx: 0  \n"
                 "  Dump of LINK segment (10):\n"
                 "    link(0): CFUNC msym: 0x60000 lsym: 0x60002\n");
    free(buf);
    mtx_close(mtx);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

}  // namespace
