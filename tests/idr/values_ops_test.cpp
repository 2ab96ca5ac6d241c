// Value operations: compare, copy, assign, move, casts, registry, conversions.
#include <cmath>
#include <cstring>

#include "values_fixture.h"

// Fixes the results of the value operations case by case: compare and cast, type names, shared
// templates, ownership after copy, move and assign, and conversion to and from plain C arrays.
// Inputs are built by small helpers or decoded from short texts, and results are read back as C
// values or encoded again. A refused cast returns null, in some cases with a message on the emi
// stack, which has to be cleared before a later check expects the stack to be empty.
class OpsTest : public ValuesTest {
protected:
    DVAL fl(float f) {
        DVAL c = cell(BT_FLOAT, INIT, 0);
        dval_put_float(&c, f);
        return c;
    }
    DVAL gen(DVAL v) {
        v.tword |= DVAL_GENERIC_BIT;
        return v;
    }
    // Uses the copying form of the cast. The source sits in a static cell, so a result that refers
    // to it stays readable after the return. The next call overwrites that cell, so use or copy a
    // result before casting again.
    DVAL *cast_to(DVAL src, int bt) {
        static DVAL s;
        s = src;
        DVAL t = cell(bt, 0, 0);
        t.utlval = mtx;
        return dutl_cast(mtx, &s, &t, 1);
    }
    // A cast that must be refused: the message id on top, the stack emptied.
    int cast_fail(DVAL *src, DVAL *tmpl) {
        EXPECT_EQ(dutl_cast(mtx, src, tmpl, 1), nullptr);
        int id = emi_top(0);
        emi_clear(0);
        return id;
    }
};

// The results -1 and 1 give an order, 0 means equal, and 2 means different without an order, as
// for a set cell against an unset one or for two booleans.
TEST_F(OpsTest, Compare) {
    DVAL u1 = cell(BT_INTEGER, 0, 0), u2 = cell(BT_INTEGER, 0, 0), one = integer(1), two = integer(2);
    EXPECT_EQ(dutl_compare(&u1, &u2), 0);
    EXPECT_EQ(dutl_compare(&u1, &one), 2);
    EXPECT_EQ(dutl_compare(&one, &u1), 2);
    EXPECT_EQ(dutl_compare(&one, &two), -1);
    EXPECT_EQ(dutl_compare(&two, &one), 1);
    // NaN gives -1 on either side, so swapping the arguments need not flip the sign, and -1
    // between floats does not prove that the left one is smaller.
    DVAL n = fl(NAN), f = fl(1.0f);
    EXPECT_EQ(dutl_compare(&n, &f), -1);
    EXPECT_EQ(dutl_compare(&f, &n), -1);
    DVAL b0 = cell(BT_BOOLEAN, INIT, 0), b1 = cell(BT_BOOLEAN, INIT, 1);
    EXPECT_EQ(dutl_compare(&b0, &b1), 2);
    DVAL sa = str("abc"), sb = str("abd"), sh = str("\xff");
    EXPECT_EQ(dutl_compare(&sa, &sb), -1);
    EXPECT_EQ(dutl_compare(&sh, &sa), 1);  // unsigned bytes
    DVAL g5 = gen(integer(5)), gs = gen(str("5")), g7 = gen(integer(7));
    EXPECT_EQ(dutl_compare(&g5, &gs), 2);
    EXPECT_EQ(dutl_compare(&g5, &g7), -1);
    EXPECT_TRUE(dval_is_generic(&g5));
    DVAL st = cell(BT_STRING, 0, 0), it = cell(BT_INTEGER, 0, 0);
    // Once initialised, a table compared with itself still gives 2, so this call cannot tell
    // whether two tables are equal.
    DVAL t = table_of(&st, &it);
    tabl_init(&t);
    EXPECT_EQ(dutl_compare(&t, &t), 2);
    tabl_free(&t);
}

TEST_F(OpsTest, StringToNumberCasts) {
    // The prefix picks the base: 0x1F is 16 + 15 = 31 and 010 is octal 8. Leading blanks are
    // skipped, reading stops at the first character that does not fit, text without digits gives
    // 0, and values beyond 32 bits stop at the nearest limit.
    struct {
        const char *s;
        int32_t v;
    } ints[] = {{"0x1F", 31},
                {"010", 8},
                {" 12abc", 12},
                {"abc", 0},
                {"-5", -5},
                {"99999999999", INT32_MAX},
                {"-99999999999", INT32_MIN},
                {"0x", 0},
                {"", 0}};
    for (auto &c : ints) {
        DVAL *r = cast_to(str(c.s), BT_INTEGER);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(dval_int_of(r), c.v) << c.s;
    }
    // Words count by exact case, so yes is true and Yes is not. The text 2 is false, although the
    // integer 7 casts to true further down.
    struct {
        const char *s;
        int v;
    } bools[] = {{"yes", 1}, {"Yes", 0}, {"", 0}, {"TRUE", 1}, {"t", 1}, {"1", 1}, {"2", 0}};
    for (auto &c : bools) EXPECT_EQ(dval_int_of(cast_to(str(c.s), BT_BOOLEAN)), c.v) << c.s;
    EXPECT_EQ(dval_float_of(cast_to(str(" 2.5e1x"), BT_FLOAT)), 25.0f);
    EXPECT_EQ(dval_float_of(cast_to(str("abc"), BT_FLOAT)), 0.0f);
    EXPECT_EQ(dval_float_of(cast_to(str("-.5"), BT_FLOAT)), -0.5f);
}

TEST_F(OpsTest, NumericCasts) {
    // Floats are cut toward zero, so -2.9 gives -2 and not -3. NaN becomes 0, and 1e20 lies beyond
    // the range and stops at INT32_MAX.
    EXPECT_EQ(dval_int_of(cast_to(fl(2.9f), BT_INTEGER)), 2);
    EXPECT_EQ(dval_int_of(cast_to(fl(-2.9f), BT_INTEGER)), -2);
    EXPECT_EQ(dval_int_of(cast_to(fl(NAN), BT_INTEGER)), 0);
    EXPECT_EQ(dval_int_of(cast_to(fl(1e20f), BT_INTEGER)), INT32_MAX);
    // Integer texts at the digit-count edges and the limits: the string's
    // length is its text's.
    struct {
        int32_t v;
        const char *s;
    } texts[] = {{0, "0"},
                 {-42, "-42"},
                 {9, "9"},
                 {10, "10"},
                 {99999999, "99999999"},
                 {-100000000, "-100000000"},
                 {INT32_MAX, "2147483647"},
                 {INT32_MIN, "-2147483648"}};
    // The stored length is checked apart from the text, as a wrong one need not show in a C string
    // compare. INT32_MIN is the hard case for the sign: its magnitude, 2147483648, does not fit in
    // int32_t.
    for (auto &c : texts) {
        DVAL *r = cast_to(integer(c.v), BT_STRING);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(text(*r), c.s);
        EXPECT_EQ(dstr_length((const dstr *)r->ptrval), (int)strlen(c.s)) << c.s;
    }
    EXPECT_STREQ(text(*cast_to(fl(0.5f), BT_STRING)), "0.5");
    EXPECT_STREQ(text(*cast_to(cell(BT_BOOLEAN, INIT, 3), BT_STRING)), "TRUE");
    EXPECT_STREQ(text(*cast_to(cell(BT_BOOLEAN, INIT, 0), BT_STRING)), "FALSE");
    EXPECT_EQ(dval_int_of(cast_to(integer(7), BT_BOOLEAN)), 1);
    DVAL *e = cast_to(integer(7), BT_CV);
    EXPECT_EQ(dval_get_basetype(e), BT_CV);
    EXPECT_EQ(dval_int_of(cast_to(cell(BT_TIME, INIT, 11), BT_INTEGER)), 11);
    EXPECT_EQ(dval_float_of(cast_to(integer(3), BT_FLOAT)), 3.0f);
}

TEST_F(OpsTest, BinaryCasts) {
    DVAL *b = cast_to(integer(258), BT_BINARY);
    ASSERT_NE(b, nullptr);
    // 258 is 0x0102, so the low byte 02 comes first, then 01 and two zero bytes.
    const unsigned char want[] = {0x02, 0x01, 0x00, 0x00};
    ASSERT_EQ(bnry_length((bnry *)b->ptrval), 4);
    EXPECT_EQ(memcmp(bnry_data((bnry *)b->ptrval), want, 4), 0);
    DVAL bb = *b;
    EXPECT_EQ(dval_int_of(cast_to(bb, BT_INTEGER)), 258);
    unsigned char seven = 7;
    EXPECT_EQ(dval_int_of(cast_to(bin(&seven, 1), BT_INTEGER)), 7);
    DVAL *fb = cast_to(fl(1.0f), BT_BINARY);
    DVAL fbc = *fb;
    EXPECT_EQ(dval_float_of(cast_to(fbc, BT_FLOAT)), 1.0f);
    DVAL *sb = cast_to(str("hi"), BT_BINARY);
    EXPECT_EQ(bnry_length((bnry *)sb->ptrval), 2);
    DVAL sbc = *sb;
    EXPECT_STREQ(text(*cast_to(sbc, BT_STRING)), "hi");
    EXPECT_STREQ(text(*cast_to(bin(nullptr, 0), BT_STRING)), "");
}

TEST_F(OpsTest, TimeToStringInUtc) {
    const char *old = getenv("TZ");
    // The pointer from getenv may go stale after setenv, so the old value is copied first. The
    // text check is an EXPECT, so a mismatch still reaches the lines that put the zone back, or
    // unset it if there was none.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(text(*cast_to(cell(BT_TIME, INIT, 0), BT_STRING)), "Thu Jan 01 00:00:00 1970");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A pair of types without a conversion gives null. That differs from text that cannot be parsed,
// which still yields a cell, holding 0 for a number.
TEST_F(OpsTest, CastsOutsideTheTableFail) {
    EXPECT_EQ(cast_to(str("x"), BT_CV), nullptr);
    EXPECT_EQ(emi_top(0), EMI_DVAL_BAD_CAST);
    emi_clear(0);
    EXPECT_EQ(cast_to(fl(1.0f), BT_BOOLEAN), nullptr);
    EXPECT_EQ(cast_to(cell(BT_VOID, INIT, 0), BT_GENERIC), nullptr);
}

// One day is 24 * 60 * 60 = 86400 seconds. Text that is no date gives a time cell holding -1 and
// not null, so a caller has to look at the value.
TEST_F(OpsTest, StringToTimeIsTheDateParsersAnswer) {
    EXPECT_EQ(dval_int_of(cast_to(str("i86400"), BT_TIME)), 86400);
    EXPECT_EQ(dval_int_of(cast_to(str("1970-01-02T00:00:00Z"), BT_TIME)), 86400);
    EXPECT_EQ(dval_int_of(cast_to(str("no date at all"), BT_TIME)), -1);
}

TEST_F(OpsTest, CompositeCasts) {
    // Members are taken in pairs as key and value: 1 with a and 2 with b make two entries. That is
    // why three members are refused below, and so is a string in the place of an integer key.
    DVAL c = dec("p4a1l1,aa2l1,b");
    DVAL it = cell(BT_INTEGER, 0, 0), st = cell(BT_STRING, 0, 0);
    DVAL tt = table_of(&it, &st);
    DVAL *r = dutl_cast(mtx, &c, &tt, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tabl_count(r), 2);
    DVAL k2 = integer(2);
    EXPECT_STREQ(text(*tabl_lookup(r, &k2, 0)), "b");
    DVAL odd = dec("p3a1l1,aa2");
    EXPECT_EQ(cast_fail(&odd, &tt), EMI_TBL_ODD_COUNT);
    DVAL wrong = dec("p2l1,aa1");
    EXPECT_EQ(cast_fail(&wrong, &tt), EMI_TBL_CAST_TYPE);
    // to an array
    DVAL ints = dec("p3a1a2a3");
    DVAL at = array_of(&it);
    DVAL *a = dutl_cast(mtx, &ints, &at, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(enc(*a), "m4,1Aa1a2a3");
    DVAL mixed = dec("p2a1l1,x");
    EXPECT_EQ(cast_fail(&mixed, &at), EMI_ARY_CAST_TYPE);
    // to an array of composites: refused
    DVAL ct = dec("p1A");
    DVAL act = array_of(&ct);
    DVAL nest = dec("p6p1a1p1a2");
    EXPECT_EQ(cast_fail(&nest, &act), EMI_ARY_CPST_ARRAY);
    // composite to composite
    DVAL ta = dec("p2AL"), tb = dec("p1A");
    DVAL src = dec("p2a5l1,q");
    DVAL *cc = dutl_cast(mtx, &src, &ta, 1);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(dutl_compare(cc, &src), 0);
    EXPECT_EQ(cast_fail(&src, &tb), EMI_CPST_CAST_SIZE);
    DVAL tc = dec("p2LA");
    EXPECT_EQ(cast_fail(&src, &tc), EMI_CPST_CAST_TYPE);
}

TEST_F(OpsTest, GenericCasts) {
    DVAL g = gen(dec("m3,1Aa1a2"));
    DVAL it = cell(BT_INTEGER, 0, 0), st = cell(BT_STRING, 0, 0);
    DVAL tt = table_of(&st, &it);
    EXPECT_EQ(cast_fail(&g, &tt), EMI_GNRC_CAST_TYPE);
    EXPECT_TRUE(dval_is_generic(&g));
    DVAL at = array_of(&it);
    DVAL *r = dutl_cast(mtx, &g, &at, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(dval_is_generic(r));
    EXPECT_TRUE(dval_is_generic(&g));
    EXPECT_NE(r->ptrval, g.ptrval);
    // With 1 the result had a body of its own and g stayed generic. With 0 the same cell comes
    // back without its generic mark, so this call must follow the checks that need g generic.
    r = dutl_cast(mtx, &g, &at, 0);
    EXPECT_EQ(r, &g);
    EXPECT_FALSE(dval_is_generic(&g));
    // unset generic: nil without a message
    DVAL ug = cell(BT_GENERIC, 0, 0);
    EXPECT_EQ(dutl_cast(mtx, &ug, &it, 1), nullptr);
    EXPECT_TRUE(emi_empty(0));
    // to generic
    DVAL five = integer(5);
    DVAL gt = cell(BT_GENERIC, 0, 0);
    DVAL *g5 = dutl_cast(mtx, &five, &gt, 1);
    EXPECT_EQ(dval_get_basetype(g5), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(g5), BT_INTEGER);
    // same type with different element types: nil without message
    DVAL sa = array_of(&st);
    EXPECT_EQ(dutl_cast(mtx, &at, &sa, 1), nullptr);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(OpsTest, TypeNames) {
    DVAL c = dec("p5a1p2l1,al1,b");
    EXPECT_STREQ(dutl_typename(&c), "*composite*(integer,*composite*(string,string))");
    DVAL t = dec("NLA");
    DVAL a = dec("MNLA");
    EXPECT_STREQ(dutl_typename(&a), "array(table(string,integer))");
    EXPECT_STREQ(dutl_typename(&t), "table(string,integer)");
    DVAL g = gen(integer(1));
    EXPECT_STREQ(dutl_typename(&g), "integer");
    DVAL ug = cell(BT_GENERIC, 0, 0);
    EXPECT_STREQ(dutl_typename(&ug), "void");
    DVAL ag = dec("MO");
    EXPECT_STREQ(dutl_typename(&ag), "array(generic)");
}

TEST_F(OpsTest, RegistrySharesTemplates) {
    DVAL i1 = cell(BT_INTEGER, 0, 0), i2 = cell(BT_INTEGER, INIT, 9);
    // Templates are shared by type and not by value: i2 holds 9, yet it gets the same unset cell
    // as i1.
    DVAL *a = dutl_template(&i1, nullptr), *b = dutl_template(&i2, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(dval_is_init(a));
    int before = dutl_template_count();
    DVAL x = dec("MA"), y = dec("MA");
    // These arrays have no elements, and their ptrval is the shared integer template itself, so
    // decoding them adds nothing to the registry.
    EXPECT_EQ(x.ptrval, y.ptrval);
    EXPECT_EQ(x.ptrval, a);
    EXPECT_EQ(dutl_template_count(), before);
    // a composite template gets a body of its own, unset members
    DVAL c = dec("p2a1l1,x");
    DVAL *t = dutl_template(&c, nullptr);
    EXPECT_TRUE(dval_is_absp(t));
    EXPECT_EQ(enc(*t), "p2AL");
    DVAL c2 = dec("p2AL");
    EXPECT_EQ(dutl_template(&c2, nullptr), t);
}

TEST_F(OpsTest, CopyIsDeep) {
    DVAL t = dec("n0,-1Qm2,1Ll1,am2,1Ll1,x");
    DVAL c;
    c.tword = 0;
    ASSERT_TRUE(dutl_copy(mtx, &t, &c));
    DVAL k = str("a");
    DVAL *v = tabl_lookup(&c, &k, 0);
    ASSERT_NE(v, nullptr);
    DVAL y = str("y");
    // Writing to the copy must leave the original at x. A shared body would show y in both tables,
    // and the two could not be freed one after the other.
    ASSERT_TRUE(dutl_assign(v, &y, 1));
    EXPECT_STREQ(text(*tabl_lookup(&t, &k, 0)), "x");
    EXPECT_STREQ(text(*tabl_lookup(&c, &k, 0)), "y");
    tabl_free(&c);
    tabl_free(&t);
}

TEST_F(OpsTest, MoveHandsBodiesOver) {
    MTXID other = MTX_OPEN();
    DVAL s = str("moving"), d;
    d.tword = 0;
    ASSERT_TRUE(dutl_move(other, &s, &d));
    EXPECT_EQ(s.ptrval, nullptr);
    EXPECT_EQ(d.utlval, other);
    mtx_close(mtx);  // the body lives on in other
    mtx = MTX_OPEN();
    EXPECT_STREQ(text(d), "moving");
    DVAL a = dec("m3,1Ll1,al1,b");
    DVAL a2;
    a2.tword = 0;
    ASSERT_TRUE(dutl_move(other, &a, &a2));
    // This close tests the elements too: if just the array's own body had moved, enc would read
    // strings that belonged to the closed context.
    mtx_close(mtx);
    mtx = MTX_OPEN();
    EXPECT_EQ(enc(a2), "m3,1Ll1,al1,b");
    mtx_close(other);
}

TEST_F(OpsTest, AssignStringsAndGenerics) {
    DVAL g = cell(BT_GENERIC, 0, 0);
    g.utlval = mtx;
    DVAL five = integer(5);
    ASSERT_TRUE(dutl_assign(&g, &five, 1));
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_INTEGER);
    DVAL x = str("x");
    ASSERT_TRUE(dutl_assign(&g, &x, 1));
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_STRING);
    EXPECT_NE(g.ptrval, x.ptrval);
    // Taken while g holds its own copy of the string. Storing an integer must release exactly that
    // one block and leave the body of x alone.
    unsigned before = mtx_block_count(mtx);
    ASSERT_TRUE(dutl_assign(&g, &five, 1));  // frees the string
    EXPECT_EQ(mtx_block_count(mtx), before - 1);
    ASSERT_TRUE(dutl_free(&g));
    EXPECT_EQ(dval_get_basetype(&g), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_VOID);
    // string move assignment between contexts
    MTXID other = MTX_OPEN();
    DVAL d;
    d.tword = 0;
    dval_set(&d, BT_STRING, 0, other, 0);
    DVAL s = str("abc");
    // The source was made in mtx but d belongs to other, so the text must end up there. The null
    // pointer left in s shows that it no longer owns a body.
    ASSERT_TRUE(dutl_assign(&d, &s, 0));
    EXPECT_EQ(s.ptrval, nullptr);
    EXPECT_EQ(d.utlval, other);
    EXPECT_EQ(dval_get_flags(&d), INIT | ABSP);
    mtx_close(other);
}

TEST_F(OpsTest, PlainArrayConversions) {
    // A zero ends the input, so the 9 is not taken and a zero cannot be an element. The way back
    // also puts a zero after the last value, besides giving the count in n.
    const int32_t vals[] = {3, 5, 0, 9};
    DVAL a;
    ASSERT_TRUE(dutl_vals2array(mtx, vals, BT_INTEGER, &a));
    EXPECT_EQ(dary_size(&a), 2);
    int n = 0;
    int *ints = dutl_array2ints(mtx, &a, &n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(ints[0], 3);
    EXPECT_EQ(ints[1], 5);
    EXPECT_EQ(ints[2], 0);
    const char *const strs[] = {"x", "yy", nullptr};
    DVAL s;
    ASSERT_TRUE(dutl_strs2array(mtx, strs, &s));
    char **back = dutl_array2strs(mtx, &s, &n);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(back[1], "yy");
    EXPECT_EQ(back[2], nullptr);
    EXPECT_EQ(enc(s), "m3,1Ll1,xl2,yy");
    // The count is passed here, so the null in the middle does not end the list but takes a place
    // as an element.
    const char *const texts[] = {"a1", nullptr, "l1,z"};
    DVAL g;
    ASSERT_TRUE(dutl_ascs2array(mtx, texts, 3, &g));
    EXPECT_EQ(enc(g), "m4,1Ooa1oqol1,z");
    const char *const badt[] = {"R"};
    EXPECT_FALSE(dutl_ascs2array(mtx, badt, 1, &g));
    emi_clear(0);
    // Floats go in as their 32-bit patterns, copied with memcpy because reading them through an
    // int32_t pointer would break the aliasing rules. 0.0f is all zero bits, so it ends the list
    // after 1.5.
    float fv[2] = {1.5f, 0.0f};
    int32_t fw[3];
    memcpy(fw, fv, sizeof fv);
    fw[2] = 0;
    DVAL fa;
    ASSERT_TRUE(dutl_vals2array(mtx, fw, BT_FLOAT, &fa));
    float *fl2 = dutl_array2floats(mtx, &fa, &n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fl2[0], 1.5f);
    void **ptrs = dutl_array2ptrs(mtx, &s, &n);
    EXPECT_EQ(ptrs[2], nullptr);
    EXPECT_STREQ(dstr_text((dstr *)ptrs[0]), "x");
}

TEST_F(OpsTest, SizesAndTypes) {
    DVAL s = str("abc");
    EXPECT_EQ(dutl_size(&s), 8 + 20);
    DVAL a = dec("m3,1Aa5a7");  // capacity 4
    // The size follows the capacity and not the use: two elements are set but four places count,
    // giving 40 + 48 = 88.
    EXPECT_EQ(dutl_size(&a), 40 + 4 * 12);
    DVAL c = dec("p2a1l1,x");
    EXPECT_EQ(dutl_size(&c), 12 + 12 + 12 + 28);
    EXPECT_TRUE(dutl_is_type(&a, BT_ARRAY, BT_INTEGER));
    EXPECT_FALSE(dutl_is_type(&a, BT_ARRAY, BT_STRING));
    DVAL g = gen(integer(1));
    // For a generic the last argument is the type it holds, while for an array it is the element
    // type.
    EXPECT_TRUE(dutl_is_type(&g, BT_GENERIC, BT_INTEGER));
    DVAL a2 = dec("m2,1Aa9"), as = dec("m2,1Ll1,x");
    EXPECT_TRUE(dutl_sametype(&a, &a2));
    EXPECT_FALSE(dutl_sametype(&a, &as));
}
