// Value cell: basetype and flag rules, temporaries, file form, dumps.
#include <cstring>

#include "oseg.h"
#include "values_fixture.h"

// Checks the value cell by itself, without the fixture: cells are filled through dval_set or an
// allocator and read back through the accessors, the raw tword or printed text. The low 16 bits of
// tword are filler that the setters leave alone, so a local cell gets a tword value before its
// first dval_set; otherwise stack garbage would stay in it.
TEST(DvalCell, GenericBitRules) {
    DVAL c;
    c.tword = 0xBEEF;  // filler bits
    dval_set(&c, BT_INTEGER, INIT, MTXID_BAD, 5);
    dval_set_basetype(&c, BT_GENERIC);
    EXPECT_EQ(dval_get_basetype(&c), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(&c), BT_VOID);
    EXPECT_EQ(dval_get_flags(&c), INIT);
    EXPECT_EQ(dval_get_utlval(&c), MTXID_BAD);
    EXPECT_EQ(dval_get_ival(&c), 5);
    EXPECT_EQ(c.tword & 0xFFFF0000u, 0x11810000u);
    // Setting a plain basetype also takes the generic state away, so the cell is an integer again
    // and not a generic holding one.
    dval_set_basetype(&c, BT_INTEGER);
    EXPECT_FALSE(dval_is_generic(&c));
    EXPECT_EQ(dval_get_basetype(&c), BT_INTEGER);
    dval_set_flags(&c, ABSP | RELP);
    dval_set_gnrcbt(&c, BT_STRING);
    dval_set_generic(&c, 1);
    dval_set_utlval(&c, 3);
    dval_set_ival(&c, 9);
    // Not one of the setters above may touch the low half, so the filler must still be there.
    EXPECT_EQ(c.tword & 0xFFFF, 0xBEEFu);
    EXPECT_EQ(dval_get_basetype(&c), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(&c), BT_STRING);
}

TEST(DvalCell, FlagText) {
    DVAL c;
    c.tword = 0;
    dval_set(&c, BT_STRING, INIT | ABSP, MTXID_BAD, 0);
    // Each name is followed by a space, the last one too, so the text ends in a blank.
    EXPECT_STREQ(dval_flagstr(&c), "INIT ABSP ");
    dval_set_flags(&c, 0);
    EXPECT_STREQ(dval_flagstr(&c), "(none)");
    dval_set_flags(&c, RELP | SINX);
    EXPECT_STREQ(dval_flagstr(&c), "RELP SINX ");
}

TEST(DvalCell, TemporaryPool) {
    DVAL c;
    c.tword = 0;
    dval_set(&c, BT_INTEGER, INIT, MTXID_BAD, 1);
    dval_reset_tmp();
    DVAL *seen[10];
    for (int i = 0; i < 10; i++) {
        seen[i] = dval_tmp(&c);
        EXPECT_EQ(dval_get_ival(seen[i]), 1);
    }
    // Two temporaries taken one after the other must not share storage, since a caller may hold
    // both; cells further apart are not compared.
    for (int i = 1; i < 10; i++) EXPECT_NE(seen[i], seen[i - 1]);
    dval_reset_tmp();
    for (int i = 0; i < 10; i++) EXPECT_NE(dval_tmp(&c), nullptr);
    dval_reset_tmp();
}

TEST(DvalCell, FileForm) {
    DVAL c;
    c.tword = 0;
    dval_set(&c, BT_INTEGER, INIT, MTXID_BAD, 42);
    unsigned char b[12];
    dval_to_file(&c, b);
    // Three big-endian words of 4 bytes: tword, utlval (MTXID_BAD is 0x7FFFFFFF) and ival (42 is
    // 0x2A).
    const unsigned char want[12] = {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x2A};
    EXPECT_EQ(memcmp(b, want, 12), 0);
    DVAL cells[3];
    for (auto &x : cells) x.tword = 0;
    dval_set(&cells[0], BT_INTEGER, INIT, MTXID_BAD, -5);
    dval_set(&cells[1], BT_STRING, SINX, 7, (8 << 16) | 3);
    dval_set(&cells[2], BT_COMP, INIT | RELP, 7, 1);
    // Filler bits travel through the file form too, so tword must come back whole.
    cells[2].tword |= 0x1234;
    unsigned char f[36];
    dval_to_filen(cells, 3, f);
    DVAL back[3];
    dval_from_filen(f, 3, back);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(back[i].tword, cells[i].tword);
        EXPECT_EQ(back[i].utlval, cells[i].utlval);
        EXPECT_EQ(back[i].ival, cells[i].ival);
    }
    EXPECT_EQ(dval_elmtsize(), 12);
}

TEST(DvalCell, Dumps) {
    DVAL c;
    c.tword = 0;
    dval_set(&c, BT_GENERIC, INIT, MTXID_BAD, 0);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    dval_dump(&c, 1, f);
    // buf and len are read only after fclose, which flushes the stream into them.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    EXPECT_NE(s.find("   dval(0x"), std::string::npos) << s;
    EXPECT_NE(s.find("bt = generic void     mtx = 2147483647 (2147483647) flags = INIT  ptrval = 0x0\n"),
              std::string::npos)
        << s;
    EXPECT_STREQ(dval_btname(BT_COMP), "*composite*");
    EXPECT_STREQ(dval_btname(BT_BSITE), "bindsite");
}

TEST(DvalCell, CreateAndMake) {
    MTXID m = MTX_OPEN();
    DVAL *c = dval_create(m, BT_TIME, INIT, MTXID_BAD, 99);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dval_get_basetype(c), BT_TIME);
    DVAL *s = dval_make(BT_BOOLEAN, INIT, MTXID_BAD, 1);
    // dval_make hands out the same cell again, so this call overwrites the boolean that s pointed
    // to.
    EXPECT_EQ(dval_make(BT_ENUM, INIT, MTXID_BAD, 2), s);
    EXPECT_EQ(dval_get_basetype(s), BT_ENUM);
    EXPECT_EQ(dval_nth(c, 2), c + 2);
    mtx_close(m);
}
