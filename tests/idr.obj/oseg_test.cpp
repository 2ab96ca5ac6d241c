// Segments: growth, indexes, file form.
#include "objtest.h"

namespace {

// Checks the growable element arrays that make up a module, in memory and in their file form.
// Elements are appended to a segment and named by full indexes, which hold the segment number in
// the upper 16 bits and the position in the lower 16. Writing gives a 28-byte header followed by
// the elements, and reading checks that header before it accepts the data. The last tests cover
// lookups over particular segment kinds: instruction lists, function symbols and source
// references. Refusals show as a null or -1 result together with a message.
struct SegTest : MtxDirTest {};

TEST_F(SegTest, GrowthByAQuarter) {
    OSEG *s = oseg_create(mtx, OSID_SREF, 12);
    SREF e{0, 0, 0};
    for (int k = 0; k < 7; k++) oseg_append(s, &e, 1);
    EXPECT_EQ(s->capacity, 8);
    // Growth comes when the new size reaches the capacity, not when it passes it, so the eighth
    // element already causes it. The steps are 8 + 8/4 = 10 and, at the tenth element, 10 + 10/4 =
    // 12.
    oseg_append(s, &e, 1);  // 96 bytes do not fit in 8 x 12
    EXPECT_EQ(s->capacity, 10);
    for (int k = 0; k < 3; k++) oseg_append(s, &e, 1);
    EXPECT_EQ(s->capacity, 12);
}

TEST_F(SegTest, AppendAnswersFullIndexes) {
    OSEG *s = oseg_create(mtx, OSID_INST, 8);
    INST i{1, 2};
    // The answer is the index of the first element appended: segment 9 shifted up 16 bits, plus
    // the position.
    EXPECT_EQ(oseg_append(s, &i, 1), 0x90000);
    EXPECT_EQ(oseg_append(s, &i, 1), 0x90001);
    EXPECT_EQ(oseg_get_numused(s), 2);
    EXPECT_EQ(((INST *)oseg_elmt(s, 0x90001))->operand, 2);
}

TEST_F(SegTest, AppendBeyondTheLimitRaises1200) {
    OSEG *s = oseg_create(mtx, OSID_STRS, 1);
    // 65534 elements are the most that a segment takes. One append may fill it completely, and a
    // single byte more is refused with -1.
    std::vector<char> big(65534, 'x');
    EXPECT_EQ(oseg_append(s, big.data(), 65534), 0x60000);
    char c = 0;
    EXPECT_EQ(oseg_append(s, &c, 1), -1);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OSEG_TOO_LARGE));
}

TEST_F(SegTest, IndexText) {
    char buf[16];
    EXPECT_STREQ(oseg_inxstr(-1, buf), "(bad)");
    // The text is the lower half of the index, left-justified and padded with blanks to three
    // characters. The caller supplies the buffer.
    EXPECT_STREQ(oseg_inxstr(0x30005, buf), "5  ");
    EXPECT_EQ(oseg_makeinx(3, 5), 0x30005);
    EXPECT_EQ(oseg_addinx(0x30005, 2), 0x30007);
    EXPECT_EQ(oseg_inx2id(0x30005), 3);
    EXPECT_EQ(oseg_inx2index(0x30005), 5);
}

TEST_F(SegTest, EmptySegmentRoundTrip) {
    std::string p = dir + "/s";
    MFIL_STREAM *w = mfil_open(p.c_str(), "wb");
    OSEG *s = oseg_create(mtx, OSID_DSYM, 16);
    ASSERT_EQ(oseg_write(s, w), 1);
    mfil_close(w);
    // An empty segment is its header alone. On reading, elmts stays null, so numused has to be
    // looked at before the elements are touched.
    EXPECT_EQ(read_bytes(p).size(), 28u);
    MFIL_STREAM *r = mfil_open(p.c_str(), "rb");
    OSEG *back = oseg_read(mtx, r);
    mfil_close(r);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->numused, 0);
    EXPECT_EQ(back->elmts, nullptr);
    EXPECT_EQ(back->segid, OSID_DSYM);
}

TEST_F(SegTest, RoundTripKeepsElementsAndWidensCells) {
    std::string p = dir + "/s";
    OSEG *f = oseg_create(mtx, OSID_FSYM, 24);
    FSYM fs[2] = {{0xc4, 0x60000, -1, 0x90000, 0x70000, 0x70000}, {0x48, 0x60005, 0x50001, 0x90003, -1, -1}};
    oseg_append(f, fs, 2);
    // The size given is the one used on file. The segment keeps value cells in their larger memory
    // form, so elmtsize differs from the argument, and writing and reading convert between the
    // two.
    OSEG *d = oseg_create(mtx, OSID_DVAL, DVAL_FILE_SIZE);
    EXPECT_EQ(d->elmtsize, (int)sizeof(DVAL));
    DVAL c;
    c.tword = 0x01010000;
    c.utlval = MTXID_BAD;
    c.ival = -7;
    oseg_append(d, &c, 1);
    MFIL_STREAM *w = mfil_open(p.c_str(), "wb");
    ASSERT_EQ(oseg_write(f, w), 1);
    ASSERT_EQ(oseg_write(d, w), 1);
    mfil_close(w);
    Bytes b = read_bytes(p);
    ASSERT_EQ(b.size(), 28u + 48u + 28u + 12u);
    // The first header takes 28 bytes, and the first symbol word follows. Its low byte 0xc4 is the
    // last of the four, at 28 + 3.
    EXPECT_EQ(b[28 + 3], 0xc4);  // big-endian words
    // The second segment starts at 28 + 48 = 76. Its element size is the word at offset 8, whose
    // low byte is at 11.
    EXPECT_EQ(b[76 + 11], 12);   // cells are 12 bytes on file
    MFIL_STREAM *r = mfil_open(p.c_str(), "rb");
    OSEG *f2 = oseg_read(mtx, r);
    OSEG *d2 = oseg_read(mtx, r);
    mfil_close(r);
    ASSERT_TRUE(f2 && d2);
    // Reading allocates for exactly the stored count, without the spare room that appending
    // leaves.
    EXPECT_EQ(f2->capacity, 2);
    EXPECT_EQ(memcmp(f2->elmts, fs, sizeof fs), 0);
    DVAL *c2 = (DVAL *)d2->elmts;
    EXPECT_EQ(c2->tword, 0x01010000u);
    EXPECT_EQ(c2->utlval, MTXID_BAD);
    EXPECT_EQ(c2->ival, -7);
}

// Headers that the reader refuses, each with its message; none ends the process.
TEST_F(SegTest, BadHeadersAreRefused) {
    // Each case overwrites one header word at byte offset at: 4 is the segment number, 8 the
    // element size, 16 the count and 24 the signature.
    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
        int msg;
    } cases[] = {
        {"signature", 24, 0x4f534548, EMI_OSEG_LIBRARY_CHANGED},
        {"segid 0", 4, 0, EMI_OSEG_UNKNOWN_ID},
        {"segid 12", 4, 12, EMI_OSEG_UNKNOWN_ID},
        {"element size", 8, 13, EMI_OSEG_ELEMENT_SIZE},
        {"count beyond the file", 16, 3, EMI_OSEG_TOO_MANY_ELEMENTS},
        {"count beyond the limit", 16, 0x7fffffff, EMI_OSEG_TOO_MANY_ELEMENTS},
    };
    for (const Case &k : cases) {
        // The starting point is a valid segment of one 12-byte element, so the overwritten word is
        // the sole reason for a refusal. A count of 3 would need 36 bytes where 12 follow.
        Bytes b(28 + 12, 0);
        put32(b, 4, OSID_SREF);
        put32(b, 8, 12);
        put32(b, 16, 1);
        memcpy(&b[24], "OSEG", 4);
        put32(b, k.at, k.value);
        std::string p = dir + "/bad";
        write_bytes(p, b);
        MFIL_STREAM *r = mfil_open(p.c_str(), "rb");
        EXPECT_EQ(oseg_read(mtx, r), nullptr) << k.what;
        mfil_close(r);
        EXPECT_TRUE(has_msg(take_msgs(), k.msg)) << k.what;
    }
    // A short record.
    std::string p = dir + "/short";
    // Ten bytes cannot hold the 28-byte header, so the read fails before a field is checked.
    write_bytes(p, Bytes(10, 0));
    MFIL_STREAM *r = mfil_open(p.c_str(), "rb");
    EXPECT_EQ(oseg_read(mtx, r), nullptr);
    mfil_close(r);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OSEG_READ));
}

TEST_F(SegTest, IlstConcatSharesTheEmptyList) {
    OSEG *dst = oseg_create(mtx, OSID_ILST, 4);
    ilst_add(dst, 0x20001);
    // A list ends with -1, and ilst_add answers the index of the cell it added. Cell 1 is
    // therefore both the end of the first list and an empty list of its own.
    EXPECT_EQ(ilst_add(dst, -1), 0x70001);
    OSEG *src = oseg_create(mtx, OSID_ILST, 4);
    ilst_add(src, -1);
    // The source holds nothing but the end mark, so the existing one at 0x70001 is answered and
    // dst does not grow. The longer list below is copied to cells 2 and 3 and answers its start.
    EXPECT_EQ(ilst_concat(dst, src), 0x70001);
    EXPECT_EQ(dst->numused, 2);
    OSEG *src2 = oseg_create(mtx, OSID_ILST, 4);
    ilst_add(src2, 0x20000);
    ilst_add(src2, -1);
    EXPECT_EQ(ilst_concat(dst, src2), 0x70002);
    EXPECT_EQ(dst->numused, 4);
}

TEST_F(SegTest, LookupsAndSourceReferences) {
    OSEG *strs = oseg_create(mtx, OSID_STRS, 1);
    // The names start at 0, 4 and 9, which are the offsets in the symbols below. The length 13
    // counts the three written zeros and leaves out the one the compiler adds.
    oseg_append(strs, "pub\0priv\0loc\0", 13);
    OSEG *f = oseg_create(mtx, OSID_FSYM, 24);
    FSYM fs[3] = {{0xc8, 0x60004, -1, 0x90001, -1, -1},   // private
                  {0x44, 0x60009, -1, 0x90002, -1, -1},   // local
                  {0xc4, 0x60000, -1, 0x90000, -1, -1}};  // global public
    oseg_append(f, fs, 3);
    // With a last argument of 0 just the global public symbol is found, and with 1 the private and
    // local ones too. The public symbol stands last, so a lookup has to pass over the others.
    EXPECT_EQ(fsym_lookup(f, strs, "priv", 0), nullptr);
    EXPECT_EQ(fsym_lookup(f, strs, "loc", 0), nullptr);
    EXPECT_NE(fsym_lookup(f, strs, "priv", 1), nullptr);
    EXPECT_NE(fsym_lookup(f, strs, "loc", 1), nullptr);
    EXPECT_EQ(fsym_lookup(f, strs, "pub", 0), (FSYM *)f->elmts + 2);
    EXPECT_EQ(fsym_lookup(f, strs, "Pub", 1), nullptr);
    EXPECT_EQ(fsym_by_inst(f, 0x90002), (FSYM *)f->elmts + 1);

    OSEG *s = oseg_create(mtx, OSID_SREF, 12);
    SREF rs[3] = {{0x60000, 10, 2}, {0x60000, 11, 5}, {0x60000, 12, 9}};
    oseg_append(s, rs, 3);
    EXPECT_EQ(sref_find(s, 0)->line, 10);  // below the first: the first
    EXPECT_EQ(sref_find(s, 5)->line, 11);
    EXPECT_EQ(sref_find(s, 8)->line, 11);
    EXPECT_EQ(sref_find(s, 100)->line, 12);

    LINK *l = link_create(mtx, LT_FUNC, 0x10000, 0x30000);
    // A new link has the name indexes but no target yet, so objid and index both read -1 until it
    // is resolved.
    EXPECT_FALSE(link_is_linked(l));
    EXPECT_EQ(link_get_objid(l), -1);
    EXPECT_EQ(link_get_index(l), -1);
    EXPECT_EQ(link_get_mname(l), nullptr);
}

}  // namespace
