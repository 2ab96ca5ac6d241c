// Text and transfer forms: worked examples, edge cases, hostile input, round trips.
#include <cmath>
#include <cstring>
#include <random>

#include "values_fixture.h"

// Pins the exact bytes of the text and transfer forms from both sides: texts are decoded and
// encoded again, cells built by hand are encoded, and malformed, cut or mutated texts have to be
// refused or at least stay inside their buffer. The fixture's enc and dec carry the round trips,
// with xfer 0 for the text form and 1 for the transfer form. Tests that care where a value ends,
// or that decode into another context, call the decoders directly.
class FormTest : public ValuesTest {};

// Texts that decode and encode back to the same bytes, in both forms.
TEST_F(FormTest, WorkedExamplesRoundTrip) {
    // The letter gives the type, lower case for a set value and upper case for an unset one: a42
    // is the integer 42, A an unset integer. A string or binary has its count before the comma.
    const char *const texts[] = {
        "a42",
        "a-7",
        "A",
        "b1",
        "j0",
        "k0.5",
        "k0.1000000014901161",
        "l3,abc",
        "l4,it'Gs",
        "l3,a'*b",
        "l0,",
        "L",
        "q",
        "Q",
        "oa42",
        "O",
        "s2,01AB",
        "m3,1Aa5a7",
        "ML",
        "p2a1l1,x",
        "p5a1p2a2a3",
        "n0,-1Qm2,1Ll1,am2,1Aa1",
        "NLA",
        "k-0.25",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        DVAL c = dec(t, 0);
        EXPECT_EQ(enc(c, 0), t);
        // Without binaries both forms are the same bytes.
        if (t[0] != 's') {
            // A binary would fail here: read as transfer form, s2,01AB takes the characters 0 and
            // 1 as its two raw bytes and leaves AB over.
            DVAL x = dec(t, 1);
            EXPECT_EQ(enc(x, 1), t);
        }
    }
}

TEST_F(FormTest, WorkedExamplesFromValues) {
    EXPECT_EQ(enc(integer(42)), "a42");
    EXPECT_EQ(enc(integer(-7)), "a-7");
    EXPECT_EQ(enc(cell(BT_INTEGER, 0, 0)), "A");
    EXPECT_EQ(enc(cell(BT_BOOLEAN, INIT, 1)), "b1");
    EXPECT_EQ(enc(cell(BT_TIME, INIT, 0)), "j0");
    DVAL f = cell(BT_FLOAT, INIT, 0);
    // The value goes in through dval_put_float, as the integer argument of cell can't carry a
    // fraction.
    dval_put_float(&f, 0.5f);
    EXPECT_EQ(enc(f), "k0.5");
    dval_put_float(&f, 0.1f);
    // Floats are written to 16 significant digits of their exact binary value. The nearest float
    // to 0.1 is 0.100000001490116119..., which is cut to the digits here, while 0.5 is exact and
    // stays short.
    EXPECT_EQ(enc(f), "k0.1000000014901161");
    dval_put_float(&f, 1e20f);
    EXPECT_EQ(enc(f), "k1.000000020040877e+20");
    EXPECT_EQ(enc(str("abc")), "l3,abc");
    // The count is that of the string, not of its text: it's has 4 characters but takes 5 when
    // written. An apostrophe stands before an escaped byte, which is written 0x20 higher, so 0x27
    // becomes G (0x47) and the newline 0x0A below becomes an asterisk (0x2A).
    EXPECT_EQ(enc(str("it's")), "l4,it'Gs");
    EXPECT_EQ(enc(str("a\nb")), "l3,a'*b");
    EXPECT_EQ(enc(str("")), "l0,");
    DVAL us;
    us.tword = 0;
    dval_set(&us, BT_STRING, 0, mtx, 0);
    EXPECT_EQ(enc(us), "L");
    EXPECT_EQ(enc(cell(BT_VOID, INIT, 0)), "q");
    EXPECT_EQ(enc(cell(BT_VOID, 0, 0)), "Q");
    DVAL g = integer(42);
    // The bit alone turns the integer into a generic holding an integer, and the form gains an o
    // in front.
    g.tword |= DVAL_GENERIC_BIT;
    EXPECT_EQ(enc(g), "oa42");
    EXPECT_EQ(enc(cell(BT_GENERIC, 0, 0)), "O");
    unsigned char b2[] = {0x01, 0xAB};
    DVAL b = bin(b2, 2);
    EXPECT_EQ(enc(b, 0), "s2,01AB");
    // In the transfer form the two bytes stand raw, 5 bytes in all, where the text form needs two
    // digits for each and comes to 7.
    EXPECT_EQ(enc(b, 1), std::string("s2,\x01\xAB", 5));
    // array of 5 and 7
    DVAL t = cell(BT_INTEGER, 0, 0);
    // The array starts unset; asking dary_elmt for a slot with 1 as last argument creates it, so
    // the two writes below also make the array a set one.
    DVAL a = array_of(&t);
    *dary_elmt(&a, 0, 1) = integer(5);
    *dary_elmt(&a, 1, 1) = integer(7);
    // The template takes the first slot, so two elements give a count of 3: A, then 5, then 7. The
    // 1 after the comma is the element size in cells.
    EXPECT_EQ(enc(a), "m3,1Aa5a7");
    dary_free(&a);
    DVAL st = cell(BT_STRING, 0, 0);
    EXPECT_EQ(enc(array_of(&st)), "ML");
    // table "a" -> 1
    DVAL it = cell(BT_INTEGER, 0, 0);
    DVAL tb = table_of(&st, &it);
    EXPECT_EQ(enc(tb), "NLA");
    DVAL ka = str("a");
    // The 1 asks for a missing key to be added. That turns the unset table into a set one and
    // answers the slot of the new value, which the caller then fills.
    DVAL *v = tabl_lookup(&tb, &ka, 1);
    ASSERT_NE(v, nullptr);
    *v = integer(1);
    // The -1 is lastdel and Q the default value. The key array and the value array follow, each
    // with its template in front, so one entry gives m2 in both.
    EXPECT_EQ(enc(tb), "n0,-1Qm2,1Ll1,am2,1Aa1");
    tabl_free(&tb);
}

TEST_F(FormTest, CompositeExamples) {
    DVAL c = dec("p5a1p2a2a3");
    DVAL *b = cpst_body(&c);
    // The count leaves out the head cell, so p5 means 6 cells: the head, the integer 1, a relative
    // reference to the inner composite, the inner head, and the integers 2 and 3.
    EXPECT_EQ(cpst_size(&c), 6);
    EXPECT_EQ(dval_gbt_of(b + 2), BT_COMP);
    EXPECT_TRUE(dval_is_relp(b + 2));
    // The inner head holds its own size, 3 for p2; the 3 checked next, in the last cell, is the
    // integer from the text.
    EXPECT_EQ(dval_int_of(b + 3), 3);
    EXPECT_EQ(dval_int_of(b + 5), 3);
    EXPECT_STREQ(dutl_typename(&c), "*composite*(integer,*composite*(integer,integer))");
}

TEST_F(FormTest, ConcatenatedValues) {
    std::string t = "a42l3,abc";
    DVAL c;
    c.tword = 0;
    // The decoder answers the first byte after the value, here the l after a42, so values written
    // back to back are read by passing that pointer in as the next start.
    const char *p = dutl_decode(mtx, t.data(), t.data() + t.size(), &c, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 'l');
    EXPECT_EQ(dval_int_of(&c), 42);
    p = dutl_decode(mtx, p, t.data() + t.size(), &c, 0);
    ASSERT_EQ(p, t.data() + t.size());
    EXPECT_STREQ(text(c), "abc");
}

TEST_F(FormTest, NumberEdges) {
    std::string t = "k-0.25a1";
    DVAL c;
    c.tword = 0;
    // The number ends at the first character that can't continue it, so the a of the next value is
    // left alone.
    const char *p = dutl_decode(mtx, t.data(), t.data() + t.size(), &c, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 'a');
    EXPECT_EQ(dval_float_of(&c), -0.25f);
    DVAL f = dec("k1e+20");
    EXPECT_EQ(dval_float_of(&f), 1e20f);
    // The value is 5, yet dec also checks that the whole text was used up, so the second sign and
    // the 3 are consumed with it.
    DVAL i = dec("a5-3");
    EXPECT_EQ(dval_int_of(&i), 5);
    DVAL m = dec("a-2147483648");
    EXPECT_EQ(dval_int_of(&m), INT32_MIN);
    DVAL id = dec("d-1");  // ids with the top bit set
    EXPECT_EQ(dval_int_of(&id), -1);
}

// A collector label E or e right after a float is not an exponent: a composite
// of a float and a collector must read back as it was written.
TEST_F(FormTest, FloatFollowedByCollectorLabel) {
    for (const char *t : {"k0E", "k2e", "k1.5E", "k3e+"}) {
        std::string s = t;
        DVAL c;
        c.tword = 0;
        const char *p = dutl_decode(mtx, s.data(), s.data() + s.size(), &c, 0);
        ASSERT_NE(p, nullptr) << t;
        // An e belongs to the number only when digits follow, with or without a sign. In k1e+20 it
        // does; in k3e+ nothing comes after the plus, so reading must stop before the e.
        EXPECT_TRUE(*p == 'E' || *p == 'e') << t;
    }
    for (const char *t : {"p2k0E", "p3k0Ea1", "p2k0.5E"}) {
        // Taking the E of p2k0E into the number would leave the composite one value short of its
        // count of 2.
        DVAL c = dec(t);
        dstr *e = dutl_dval2asc(mtx, nullptr, &c);
        ASSERT_NE(e, nullptr) << t;
        EXPECT_STREQ(dstr_text(e), t);
    }
}

TEST_F(FormTest, NonFiniteFloats) {
    DVAL f = cell(BT_FLOAT, INIT, 0);
    dval_put_float(&f, NAN);
    EXPECT_EQ(enc(f), "knan");
    dval_put_float(&f, INFINITY);
    EXPECT_EQ(enc(f), "kinf");
    dval_put_float(&f, -INFINITY);
    EXPECT_EQ(enc(f), "k-inf");
    DVAL a = dec("knan"), b = dec("kinf"), c = dec("k-inf");
    // NaN is unequal to itself, so an equality check can't be used as for the infinities.
    EXPECT_TRUE(std::isnan(dval_float_of(&a)));
    EXPECT_EQ(dval_float_of(&b), INFINITY);
    EXPECT_EQ(dval_float_of(&c), -INFINITY);
}

TEST_F(FormTest, StringEscapes) {
    DVAL s = dec("l1,'*");
    EXPECT_STREQ(text(s), "\n");
    DVAL n;
    n.tword = 0;
    dval_set(&n, BT_STRING, INIT | ABSP, mtx, 0);
    // The given length of 3 keeps the NUL inside the string; the str helper would stop at it.
    n.ptrval = dstr_create(mtx, "A\0B", 3);
    EXPECT_EQ(enc(n), "l3,A' B");
    DVAL back = dec("l3,A' B");
    // The encoder keeps the NUL as an apostrophe and a space, but once decoded it ends the string,
    // so A is left.
    EXPECT_STREQ(text(back), "A");
    // Every byte but NUL survives; the text stays within 0x20..0x7F.
    for (int b = 1; b < 256; b++) {
        char one[2] = {(char)b, 0};
        std::string e = enc(str(one));
        for (unsigned char c : e) {
            EXPECT_GE(c, 0x20);
            EXPECT_LE(c, 0x7F);
        }
        DVAL d = dec(e);
        EXPECT_EQ((unsigned char)text(d)[0], b);
        // The length shows an escape that was kept as two characters even when the first byte is
        // right.
        EXPECT_EQ(dstr_length((dstr *)d.ptrval), 1);
    }
}

TEST_F(FormTest, BinaryForms) {
    std::string raw(300, '\0');
    // As 7 is odd, the first 256 products give each byte value once, so zeros, commas, quote marks
    // and high bytes are all covered.
    for (int i = 0; i < 300; i++) raw[(size_t)i] = (char)(i * 7);
    DVAL b = bin(raw.data(), 300);
    std::string t = enc(b, 0), x = enc(b, 1);
    EXPECT_EQ(t.substr(0, 5), "s300,");
    // The head s300, is 5 characters, and each of the 300 bytes takes two hexadecimal digits after
    // it.
    EXPECT_EQ(t.size(), 5u + 600u);
    EXPECT_EQ(x, "s300," + raw);
    DVAL d = dec(x, 1);
    EXPECT_EQ(bnry_length((bnry *)d.ptrval), 300);
    EXPECT_EQ(dutl_compare(&b, &d), 0);
    DVAL h = dec(t, 0);
    EXPECT_EQ(dutl_compare(&b, &h), 0);
    // lower-case hexadecimal digits are read too
    DVAL l = dec("s2,0aff");
    EXPECT_EQ(bnry_data((bnry *)l.ptrval)[1], 0xFF);
}

TEST_F(FormTest, TableDecodedFindsKeys) {
    for (int xfer = 0; xfer < 2; xfer++) {
        // Keys and values pair up by slot: bc stands third in the key array, behind the template
        // and a, and so belongs to the 2, third in the value array.
        DVAL t = dec("n0,-1Qm3,1Ll1,al2,bcm3,1Aa1a2", xfer);
        DVAL k = str("bc");
        DVAL *v = tabl_lookup(&t, &k, 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(dval_int_of(v), 2);
        DVAL ti = dec("n0,-1Qm3,1Aa7a9m3,1Ll1,xl1,y", xfer);
        DVAL k9 = integer(9);
        ASSERT_NE(tabl_lookup(&ti, &k9, 0), nullptr);
        EXPECT_STREQ(text(*tabl_lookup(&ti, &k9, 0)), "y");
        // binary keys: text form of the key, also when read in the transfer form
        std::string bt =
            std::string("n0,-1Qm2,1Ss2,") + (xfer ? std::string("\x01\x02") : "0102") + "m2,1Aa5";
        // The key's count is 2 in both forms, since it counts bytes: four digits in the text form,
        // two raw bytes in the transfer form.
        DVAL tb = dec(bt, xfer);
        unsigned char kb[] = {1, 2};
        DVAL kbin = bin(kb, 2);
        ASSERT_NE(tabl_lookup(&tb, &kbin, 0), nullptr);
        EXPECT_EQ(dval_int_of(tabl_lookup(&tb, &kbin, 0)), 5);
    }
}

TEST_F(FormTest, UnsetTableTemplatesShared) {
    DVAL a = dec("NLA"), b = dec("NLA");
    // Equal types share one template block, so a change made through one unset table would show in
    // the other.
    EXPECT_EQ(a.ptrval, b.ptrval);
    DVAL *k, *v;
    tabl_templates(&a, &k, &v);
    EXPECT_EQ(dval_bt_of(k), BT_STRING);
    EXPECT_FALSE(dval_is_init(k));
    EXPECT_EQ(dval_bt_of(v), BT_INTEGER);
    EXPECT_FALSE(dval_is_init(v));
}

// One text to refuse and the message id expected on top. The text is a std::string because one
// case starts with a NUL, at which a plain C string would end.
struct Bad {
    const char *name;
    std::string text;
    int id;
};

TEST_F(FormTest, MalformedAndHostileTextsAreRefused) {
    // These nest 500 generics and 300 array templates, well past the depth the decoder allows, and
    // must end in a message.
    std::string deep;
    for (int i = 0; i < 500; i++) deep += "o";
    deep += "a1";
    std::string deeparr;
    for (int i = 0; i < 300; i++) deeparr += "M";
    deeparr += "A";
    std::string big = "p9998";  // count 9998 means 9999 cells
    for (int i = 0; i < 9998; i++) big += "a1";
    // Similar texts fail for different reasons. For a string, a count of 99999999999 doesn't fit
    // an int and is a number error, while 2000000000 fits but the text ends long before it, so the
    // value is incomplete. For a composite, both a count too big for an int and one over the cell
    // limit are size errors. A set value where a template belongs has an id of its own.
    const Bad cases[] = {
        {"bad count digit", "lx,abc", EMI_STR_BAD_TEXT},
        {"no comma", "l3;abc", EMI_STR_BAD_TEXT},
        {"array without digit", "m,1A", EMI_ARY_BAD_TEXT},
        {"composite without digit", "p", EMI_CPST_BAD_TEXT},
        {"pointer label", "R", EMI_DVAL_BAD_TEXT},
        {"empty", "", EMI_DVAL_BAD_TEXT},
        {"NUL label", std::string("\0a1", 3), EMI_DVAL_BAD_TEXT},
        {"label 0x40", "@", EMI_DVAL_BAD_TEXT},
        {"truncated string", "l5,ab", EMI_DVAL_INCOMPLETE},
        {"truncated escape", "l1,'", EMI_DVAL_INCOMPLETE},
        {"huge string count", "l99999999999,a", EMI_DVAL_NUMBER},
        {"huge string count in range", "l2000000000,a", EMI_DVAL_INCOMPLETE},
        {"huge binary count", "s2000000000,ab", EMI_DVAL_INCOMPLETE},
        {"truncated binary", "s3,01", EMI_DVAL_INCOMPLETE},
        {"integer overflow", "a2147483648", EMI_DVAL_NUMBER},
        {"integer underflow", "a-2147483649", EMI_DVAL_NUMBER},
        {"huge array size", "m2000000000,1A", EMI_DVAL_INCOMPLETE},
        {"huge array esize", "m2,2000000000A", EMI_ARY_FORM},
        {"array size 0", "m0,1", EMI_ARY_FORM},
        {"array esize 0", "m1,0A", EMI_ARY_FORM},
        {"array missing comma", "m2A", EMI_ARY_FORM},
        {"truncated array", "m3,1Aa1", EMI_DVAL_INCOMPLETE},
        {"mismatched array slot", "m3,1Aa5l1,x", EMI_ARY_FORM},
        {"composite in plain slot", "m2,1Ap1a1", EMI_ARY_FORM},
        {"plain in composite slot", "m2,3p1Aa1a1", EMI_ARY_FORM},
        {"composite slot wrong size", "m2,3p1Ap2a1a1", EMI_CPST_SIZE},
        {"composite slot too small", "m2,3p1Ap0a1a1", EMI_ARY_FORM},
        {"set template in unset array", "Ml3,abc", EMI_DVAL_SET_TEMPLATE},
        {"set template slot", "m2,1a1a2", EMI_DVAL_SET_TEMPLATE},
        {"set template in unset table", "Nl1,xA", EMI_DVAL_SET_TEMPLATE},
        {"set value template in unset table", "NLa3", EMI_DVAL_SET_TEMPLATE},
        {"duplicate table keys", "n0,-1Qm3,1Ll1,al1,am3,1Aa1a2", EMI_TBL_KEYS},
        {"keys and values differ in count", "n0,-1Qm3,1Ll1,al1,bm2,1Aa1", EMI_TBL_KEYS},
        {"table keys not an array", "n0,-1Qa1m1,1A", EMI_TBL_BAD_TEXT},
        {"table without digit", "n-1,-1Q", EMI_TBL_BAD_TEXT},
        {"table lastdel not a number", "n0,xQ", EMI_TBL_BAD_TEXT},
        {"table lastdel below -1", "n0,-2Qm1,1Lm1,1A", EMI_TBL_BAD_TEXT},
        {"table default of another type", "n0,-1l1,xm1,1Lm1,1A", EMI_TBL_BAD_TEXT},
        {"table missing comma", "n0-1Q", EMI_TBL_BAD_TEXT},
        {"composite of 9999 cells", big, EMI_CPST_SIZE},
        {"composite count huge", "p99999999999", EMI_CPST_SIZE},
        {"composite count at the int limit", "p2147483647", EMI_CPST_SIZE},
        {"integer sign without digits", "a-", EMI_DVAL_NUMBER},
        {"integer sign without digits before a value", "a-l1,x", EMI_DVAL_NUMBER},
        {"integer double sign", "a--5", EMI_DVAL_NUMBER},
        {"table lastdel a bare sign", "n0,-Qm1,1Lm1,1A", EMI_DVAL_NUMBER},
        {"float sign without digits", "k-", EMI_DVAL_NUMBER},
        {"float sign without digits before a value", "k-a1", EMI_DVAL_NUMBER},
        {"float over the single-precision range", "k1e39", EMI_DVAL_NUMBER},
        {"float under the negative range", "k-3.5e38", EMI_DVAL_NUMBER},
        {"composite overrunning its count", "p2a1p2a1a2", EMI_CPST_SIZE},
        {"truncated composite", "p3a1a2", EMI_DVAL_INCOMPLETE},
        {"deep generics", deep, EMI_DVAL_TOO_DEEP},
        {"deep array templates", deeparr, EMI_DVAL_TOO_DEEP},
    };
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(dec_fail(b.text, 1), b.id);
        // Both forms must give the same id. The binary s3,01 is too short either way: two of three
        // raw bytes, or one of three digit pairs.
        EXPECT_EQ(dec_fail(b.text, 0), b.id);
    }
}

TEST_F(FormTest, LargeCompositeWithinLimit) {
    std::string t = "p998";
    for (int i = 0; i < 998; i++) t += "a1";
    DVAL c = dec(t);
    // With the head this is 999 cells, which is accepted, while the 9999 cells of the refusal
    // cases are not.
    EXPECT_EQ(cpst_size(&c), 999);
    DVAL copy;
    copy.tword = 0;
    // The copy must stand by itself: equal to c, encoded to the same text, and freed separately
    // while c stays.
    ASSERT_TRUE(dutl_copy(mtx, &c, &copy));
    EXPECT_EQ(dutl_compare(&c, &copy), 0);
    EXPECT_EQ(enc(copy), t);
    EXPECT_TRUE(dutl_free(&copy));
}

// Values built by the operations encode, decode and encode to the same bytes.
TEST_F(FormTest, GeneratedRoundTrips) {
    // The fixed seed makes each run build the same values, so a failure can be repeated.
    std::mt19937 rng(12345);
    DVAL st = cell(BT_STRING, 0, 0), it = cell(BT_INTEGER, 0, 0), gt = cell(BT_GENERIC, 0, 0);
    for (int round = 0; round < 40; round++) {
        DVAL arr = array_of(&st);
        DVAL tab = table_of(&it, &gt);
        // n can be 0, which leaves the array and the table unset and takes them through the round
        // trip in that state.
        int n = (int)(rng() % 20);
        for (int i = 0; i < n; i++) {
            std::string s;
            int len = (int)(rng() % 12);
            // The sum runs from 1 to 255 and is never 0, because str would cut the string at a
            // NUL.
            for (int j = 0; j < len; j++) s += (char)(1 + rng() % 255);
            DVAL sv = str(s.c_str());
            ASSERT_TRUE(dary_insert(&arr, i, &sv));
            // The cast from 32 random bits gives negative keys as well as positive ones.
            DVAL key = integer((int32_t)rng());
            DVAL *v = tabl_lookup(&tab, &key, 1);
            ASSERT_NE(v, nullptr);
            // Zeros and the quote marks 0x27 and 0x60 must pass through a binary unchanged; the
            // length used below runs from 0 to 5, so an empty binary occurs too.
            unsigned char raw[5] = {(unsigned char)rng(), 0, (unsigned char)rng(), 0x27, 0x60};
            DVAL bv = bin(raw, (int)(rng() % 6));
            // The value template of the table is generic, so the binary is marked generic to match
            // it before it is assigned.
            bv.tword |= DVAL_GENERIC_BIT;
            ASSERT_TRUE(dutl_assign(v, &bv, 1));
        }
        for (int xfer = 0; xfer < 2; xfer++) {
            for (DVAL *val : {&arr, &tab}) {
                std::string e1 = enc(*val, xfer);
                DVAL d = dec(e1, xfer);
                // Comparing bytes and not cells also checks that table entries keep their order
                // through decoding.
                EXPECT_EQ(enc(d, xfer), e1);
                dutl_free(&d);
            }
        }
        dary_free(&arr);
        tabl_free(&tab);
    }
}

// Bounded mutation fuzzing of both decoders: nothing may crash or read past the end.
TEST_F(FormTest, DecoderFuzzBounded) {
    const char *const seeds[] = {
        "n0,-1Qm2,1Ll1,am2,1Aa1", "p5a1p2a2a3", "m3,1Aa5a7", "l4,it'Gs", "s2,01AB", "oa42", "NLA", "k0.5",
        "m2,3p2ALp2a1l1,x"};
    // A fixed seed again, so a text that breaks the decoder comes back in the next run.
    std::mt19937 rng(777);
    // Digits, signs, type letters and quote marks keep the mutated texts close to valid ones, so
    // that they get further into the decoder than random bytes would.
    const char alphabet[] = "0123456789,-.eEaAlLmMnNoOpPqQsSk'\"`";
    for (int it = 0; it < 20000; it++) {
        std::string t = seeds[rng() % (sizeof seeds / sizeof *seeds)];
        int edits = 1 + (int)(rng() % 4);
        // An edit can leave the text empty, and the loop has to stop then: taking a remainder by a
        // size of 0 is undefined.
        for (int e = 0; e < edits && !t.empty(); e++) {
            size_t at = rng() % t.size();
            switch (rng() % 4) {
                case 0:
                    // The size less 1 leaves out the NUL that ends the array.
                    t[at] = alphabet[rng() % (sizeof alphabet - 1)];
                    break;
                case 1:
                    t.erase(at, 1);
                    break;
                case 2:
                    t.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                    break;
                default:
                    t.resize(at);
                    break;
            }
        }
        for (int xfer = 0; xfer < 2; xfer++) {
            // A context for each decode takes along whatever a refused text had already built when
            // it is closed.
            MTXID m = MTX_OPEN();
            char *buf = new char[t.size() ? t.size() : 1];
            memcpy(buf, t.data(), t.size());
            DVAL c;
            c.tword = 0;
            const char *r = dutl_decode(m, buf, buf + t.size(), &c, xfer);
            // A mutated text may well be valid. If it is accepted, the end must lie within the
            // buffer and the value must encode.
            if (r != nullptr) {
                EXPECT_LE(r, buf + t.size());
                dstr *d = xfer ? dutl_dval2xfer(m, nullptr, &c) : dutl_dval2asc(m, nullptr, &c);
                EXPECT_NE(d, nullptr);
            }
            delete[] buf;
            emi_clear(0);
            mtx_close(m);
        }
    }
}

// Strings with and without escapes, wherever the escape stands, decode to
// the same bytes and end where their text ends, with a value after them.
TEST_F(FormTest, StringTextsDecodeWhereverEscapesStand) {
    std::string longplain(300, 'x');
    // The count is of decoded bytes, so l301 stands before 302 characters when one byte is
    // escaped. The double quote is an escape mark as well: followed by an at sign it gives a
    // backquote. The raw byte 0xC3 is accepted, although the encoder would write it escaped.
    struct Case {
        std::string text, want;
    } cases[] = {
        {"l4,ping", "ping"},
        {"l0,", ""},
        {"l3,'*ab", "\nab"},
        {"l3,a'*b", "a\nb"},
        {"l3,ab'*", "ab\n"},
        {"l2,\"@\"@", "``"},
        {"l2,a\xC3", "a\xC3"},
        {"l300," + longplain, longplain},
        {"l301," + longplain + "'*", longplain + "\n"},
        {"l301,'B" + longplain, "\"" + longplain},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        for (int xfer = 0; xfer < 2; xfer++) {
            // The value a7 behind the string shows a decoder that runs too far: the answer must
            // lie exactly 2 bytes before the end.
            std::string t = c.text + "a7";
            const char *end = t.data() + t.size();
            DVAL v;
            v.tword = 0;
            const char *r =
                xfer ? dutl_xfer2arg(mtx, t.data(), end, &v) : dstr_asc2dval(mtx, t.data(), end, &v);
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(end - 2, r);
            EXPECT_EQ(c.want, std::string(text(v), (size_t)dstr_length((dstr *)v.ptrval)));
        }
    }
    // A raw NUL in the text ends the plain decoder's string; an argument is refused.
    std::string nul("l3,a\0b", 6);
    DVAL v;
    v.tword = 0;
    // All three counted bytes are consumed, so the answer is the end of the text, although the
    // string keeps only the a.
    ASSERT_EQ(nul.data() + 6, dstr_asc2dval(mtx, nul.data(), nul.data() + 6, &v));
    EXPECT_EQ(1, dstr_length((dstr *)v.ptrval));
    emi_clear(0);
    v.tword = 0;
    EXPECT_EQ(nullptr, dutl_xfer2arg(mtx, nul.data(), nul.data() + 6, &v));
    EXPECT_EQ(EMI_STR_NUL, emi_top(0));
    emi_clear(0);
}

// Arguments of remote calls: a string holding a NUL is refused, not cut.
TEST_F(FormTest, ArgumentTextsWithNulRefused) {
    // In the refused texts an apostrophe and a space stand for a NUL. It sits in a plain string,
    // an array element, a generic and a composite, so the check has to reach nested strings too.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"l3,abc", true}, {"l3,A' B", false}, {"m2,1Ll3,A' B", false},
        {"oa1", true},    {"ol2,' ", false},  {"p2a1l1,' ", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        emi_clear(0);
        DVAL v;
        v.tword = 0;
        const char *end = c.text.data() + c.text.size();
        const char *r = dutl_xfer2arg(mtx, c.text.data(), end, &v);
        if (c.ok) {
            EXPECT_EQ(end, r);
        } else {
            EXPECT_EQ(nullptr, r);
            EXPECT_EQ(EMI_STR_NUL, emi_top(0));
        }
    }
    // The plain decoders keep ending the text at the NUL.
    DVAL back = dec("l3,A' B");
    EXPECT_STREQ("A", dstr_dval_text(&back));
}

// The sign without digits is refused; no digits at all still give 0.
TEST_F(FormTest, IntegerWithoutDigitsIsZero) {
    DVAL v = dec("a", 1);
    EXPECT_EQ(0, dval_int_of(&v));
    v = dec("k", 1);
    EXPECT_EQ(0.0f, dval_float_of(&v));
}

// Generic strings: set, with escapes, long; nested generics up to the depth
// limit and one past it; texts ending inside the string.
TEST_F(FormTest, GenericStringsDecodeAndEncodeLikeTheirStrings) {
    std::string longplain(300, 'z');
    for (const std::string &s :
         {std::string("l4,ping"), std::string("l0,"), std::string("l3,a'Gb"), "l300," + longplain}) {
        SCOPED_TRACE(s);
        for (int xfer = 0; xfer < 2; xfer++) {
            DVAL v = dec("o" + s, xfer);
            EXPECT_TRUE(dval_is_generic(&v));
            EXPECT_EQ(dval_gbt_of(&v), BT_STRING);
            EXPECT_EQ(enc(v, xfer), "o" + s);
            DVAL plain = dec(s, xfer);
            EXPECT_EQ(enc(plain, xfer), s);
        }
    }
    // A generic holding an unset string is an unset generic; generics of
    // generics are one generic.
    EXPECT_EQ(enc(dec("oL", 1), 1), "O");
    // 99 generics around a string are still accepted and collapse into one, giving ol1,x; one more
    // is too deep.
    std::string at_limit(99, 'o'), past(100, 'o');
    EXPECT_EQ(enc(dec(at_limit + "l1,x", 1), 1), "ol1,x");
    EXPECT_EQ(dec_fail(past + "l1,x"), EMI_DVAL_TOO_DEEP);
    // Having no count, or a letter in its place as in olx,ab, is bad text. In ol5,ab the count is
    // good but only 2 of 5 bytes follow, so the value is incomplete.
    EXPECT_EQ(dec_fail("ol"), EMI_STR_BAD_TEXT);
    EXPECT_EQ(dec_fail("ol5,ab"), EMI_DVAL_INCOMPLETE);
    EXPECT_EQ(dec_fail("olx,ab"), EMI_STR_BAD_TEXT);
}

// A value's transfer form as one plain block: byte for byte the form the
// encoder gives, for set strings written at once (plain, escaped, long,
// generic) and for every other value built aside; the block is the only
// thing left in the caller's context, and the scratch context keeps nothing.
TEST_F(FormTest, TransferBlockHoldsTheEncodersForm) {
    // A length of 70000 doesn't fit in 16 bits, so a length cut to that width would show.
    std::string big(70000, 'q');
    // Quote marks, a newline and two bytes above 0x7F stand among plain letters.
    std::string esc = std::string("a'b\"c`d\n\x85\xC3", 10);
    std::vector<DVAL> cells = {str("ping"),      str(""),      str(esc.c_str()),
                               str(big.c_str()), integer(-42), cell(BT_STRING, 0, 0),
                               dec("m3,1Aa5a7")};
    DVAL g = str("gen");
    g.tword |= DVAL_GENERIC_BIT;
    cells.push_back(g);
    DVAL gi = integer(7);
    gi.tword |= DVAL_GENERIC_BIT;
    cells.push_back(gi);
    DVAL gu = cell(BT_STRING, 0, 0);
    gu.tword |= DVAL_GENERIC_BIT;
    cells.push_back(gu);
    for (const DVAL &c : cells) {
        std::string want = enc(c, 1);
        SCOPED_TRACE(want.substr(0, 30));
        // Both contexts are new, so the block counts below measure this one call and nothing else.
        MTXID to = MTX_OPEN(), scratch = MTX_OPEN();
        int len = -1;
        char *b = dutl_xfer_block(to, scratch, &c, &len);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::string(b, (size_t)len), want);
        // The NUL comes after the counted bytes and is not part of len.
        EXPECT_EQ(b[len], '\0');
        EXPECT_EQ(mtx_block_count(to), 1u);
        // A working string left behind by the call would be counted here.
        EXPECT_EQ(mtx_block_count(scratch), 0u);
        // The block belongs to the caller, who can release it by itself; 1 is the answer for
        // success.
        EXPECT_EQ(mtx_free(to, b), 1);
        mtx_close(to);
        mtx_close(scratch);
    }
}

// Strings of each length to 20 with a byte of each kind at each place: the
// form holds the count, the bytes before it as themselves, each plain byte in
// one character and each other in two, and reads back; the transfer block,
// made of the worst case's size, holds the same form.
TEST_F(FormTest, StringFormsOfEveryLengthAndEscapePlace) {
    // The values lie on both sides of the borders: 0x20 and 0x7F are written as they are, 0x1F and
    // 0x80 are not, and the three quote marks are escaped although they lie inside the range.
    const unsigned char kinds[] = {'a', 0x20, 0x7F, 0x27, 0x22, 0x60, 0x01, 0x1F, 0x80, 0x9F, 0xA0, 0xFF};
    for (size_t n = 1; n <= 20; n++)
        for (size_t at = 0; at < n; at++)
            for (unsigned char k : kinds) {
                std::string s;
                // The letters run from A to at most T and need no escape, so the byte put at one
                // place below is the only one that can lengthen the form.
                for (size_t i = 0; i < n; i++) s += (char)('A' + i);
                s[at] = (char)k;
                SCOPED_TRACE(std::to_string(n) + " " + std::to_string(at) + " " + std::to_string(k));
                bool plain = k >= 0x20 && k <= 0x7F && k != 0x27 && k != 0x22 && k != 0x60;
                DVAL c = str(s.c_str());
                std::string e = enc(c), head = "l" + std::to_string(n) + ",";
                // For n = 3 the head l3, is 3 characters, so the form has 6 with a plain byte and
                // 7 with an escaped one.
                EXPECT_EQ(e.size(), head.size() + n + (plain ? 0 : 1));
                // What stands before the changed byte must be untouched, wherever that byte is.
                EXPECT_EQ(e.substr(0, head.size() + at), head + s.substr(0, at));
                DVAL d = dec(e);
                // This check is fatal because the next line reads through the string pointer.
                ASSERT_TRUE(dval_is_init(&d) && dval_bt_of(&d) == BT_STRING);
                EXPECT_EQ(std::string(text(d), (size_t)dstr_length((dstr *)d.ptrval)), s);
                MTXID to = MTX_OPEN(), scratch = MTX_OPEN();
                int len = -1;
                char *b = dutl_xfer_block(to, scratch, &c, &len);
                ASSERT_NE(b, nullptr);
                // len has to be the length really written, which is less than the room taken
                // whenever some byte needs no escape.
                EXPECT_EQ(std::string(b, (size_t)len), enc(c, 1));
                mtx_close(to);
                mtx_close(scratch);
            }
}
