// String, array, table, composite, binary and generic bodies.
#include <algorithm>
#include <climits>
#include <string>
#include <cstring>
#include <vector>

#include "values_fixture.h"

// Calls the functions for string, array, table, composite, binary and generic bodies directly and
// checks both their values and their storage: capacities, slot order and the number of blocks in a
// memory context. Many tests build a cell with dec from a compact text and compare what enc writes
// back, so one string shows the types, the elements and the unset slots together. Functions that
// may grow a body return its new address, and the caller must keep that one. Cells that receive a
// result get tword = 0 first, so they hold nothing beforehand. A step that is meant to fail leaves
// a message, which the test checks and then clears before the next step.
class BodyTest : public ValuesTest {
protected:
    // Lists the keys in slot order with a space after each, for example "k3 k2 ". The eviction and
    // deletion tests use it to see which slot a key was put in.
    std::string keys_of(DVAL *t) {
        DVAL k;
        k.tword = 0;
        EXPECT_TRUE(tabl_keys_values(1, mtx, t, &k));
        std::string r;
        for (int i = 0; i < dary_size(&k); i++) r += text(*dary_elmt(&k, i, 0)), r += ' ';
        return r;
    }
};

// `used` counts the closing NUL, so "abc" uses 4 bytes of the smallest capacity, 8, and a request
// for 100 gives 101. Appending 10 bytes to 3 needs 14, and the body grows to exactly that.
TEST_F(BodyTest, StringBodyGrowth) {
    dstr *d = dstr_create(mtx, "abc", 0);
    EXPECT_EQ(dstr_length(d), 3);
    EXPECT_EQ(d->capacity, 8u);
    dstr *e = dstr_create(mtx, nullptr, 100);
    EXPECT_EQ(dstr_length(e), 0);
    EXPECT_EQ(e->capacity, 101u);
    d = dstr_append(mtx, d, "0123456789", 10);
    EXPECT_EQ(d->capacity, 14u);
    EXPECT_EQ(d->used, 14u);
    EXPECT_STREQ(dstr_text(d), "abc0123456789");
    d = dstr_appendc(mtx, d, '!');
    EXPECT_EQ(d->capacity, 15u);
    // appending a body's own text
    d = dstr_append(mtx, d, dstr_text(d), 0);
    EXPECT_STREQ(dstr_text(d), "abc0123456789!abc0123456789!");
    d = dstr_set(mtx, d, "xy", 0);
    EXPECT_STREQ(dstr_text(d), "xy");
    dstr *c = dstr_cat(mtx, dstr_dup(mtx, d), d);
    EXPECT_STREQ(dstr_text(c), "xyxy");
}

// A byte appended to a body, with room left or not, leaves the body the
// general append of that one byte leaves: text, length and capacity.
TEST_F(BodyTest, ByteAppendsMatchTheGeneralAppend) {
    dstr *a = dstr_create(mtx, "ab", 0), *b = dstr_create(mtx, "ab", 0);
    for (int i = 0; i < 200; i++) {
        // The NUL at step 17 must be stored like any other byte. From then on a string comparison
        // would stop early, which is why the bodies are compared with memcmp over `used` bytes.
        char c = i == 17 ? '\0' : (char)('a' + i % 26);
        a = dstr_appendc(mtx, a, c);
        b = dstr_append_raw(mtx, b, &c, 1);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->used, b->used) << i;
        ASSERT_EQ(a->capacity, b->capacity) << i;
        ASSERT_EQ(0, memcmp(dstr_text(a), dstr_text(b), b->used)) << i;
    }
}

// A copy of a body holds its bytes, NULs within included, with the capacity
// a body made for that length has.
TEST_F(BodyTest, CopiesHoldEveryByte) {
    // Seven bytes and the closing NUL just fill the smallest capacity of 8, while eight bytes need
    // 9. The texts with NULs inside or at the end would be cut short by any copy that relied on
    // strlen.
    for (std::string t : {std::string(), std::string("x"), std::string("a\0b", 3), std::string(7, 'y'),
                          std::string(8, 'z'), std::string(300, 'w') + std::string(1, '\0')}) {
        dstr *d = dstr_create(mtx, nullptr, 0);
        d = dstr_append_raw(mtx, d, t.data(), t.size());
        ASSERT_NE(d, nullptr);
        dstr *c = dstr_dup(mtx, d);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->used, t.size() + 1);
        EXPECT_EQ(c->capacity, std::max<uint32_t>(8, (uint32_t)t.size() + 1));
        EXPECT_EQ(0, memcmp(dstr_text(c), t.data(), t.size()));
        EXPECT_EQ('\0', dstr_text(c)[t.size()]);
    }
}

// A number's text joined with a body's: each digit count and sign, bodies
// of 0, 3 (a NUL among them), 8 and 9 bytes before and after it or none,
// and the capacity a body made for that text has.
TEST_F(BodyTest, NumberTextsJoinWithABody) {
    std::vector<int32_t> values = {0, -1, INT32_MIN, INT32_MAX, INT32_MIN + 1};
    // Adds the values on both sides of each change in digit count, with both signs. The largest is
    // 100000000 * 10 - 1 = 999999999, and the last step of p reaches 1000000000, which still fits
    // in 32 bits. Ten-digit values come from INT32_MIN and INT32_MAX.
    for (int32_t p = 1; p <= 100000000; p *= 10)
        for (int32_t v : {p - 1, p, p * 10 - 1}) values.insert(values.end(), {v, -v});
    const std::string texts[] = {"", std::string("k\0z", 3), "12345678", "123456789"};
    // A block of the context first: it then has a block array with room.
    ASSERT_NE(dstr_create(mtx, "x", 0), nullptr);
    for (int32_t v : values)
        for (int t = -1; t < 4; t++)
            for (bool before : {false, true}) {
                SCOPED_TRACE(std::to_string(v) + " " + std::to_string(t) + " " + std::to_string(before));
                dstr *k = nullptr;
                std::string want = std::to_string(v);
                // At t = -1 the body stays null and the result is the number alone. Otherwise
                // `before` means that the body's text comes first: "12345678" and -1 give
                // "12345678-1", or "-112345678" when it is false.
                if (t >= 0) {
                    k = dstr_create(mtx, nullptr, 0);
                    k = dstr_append_raw(mtx, k, texts[t].data(), texts[t].size());
                    want = before ? texts[t] + want : want + texts[t];
                }
                dstr *d = dstr_try_join_int(mtx, v, k, before);
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(std::string(dstr_text(d), (size_t)dstr_length(d)), want);
                EXPECT_EQ(dstr_text(d)[want.size()], '\0');
                EXPECT_EQ(d->capacity, std::max<uint32_t>(8, (uint32_t)want.size() + 1));
                // The join makes a new body and leaves k alone, so both are freed here.
                dstr_free(mtx, d);
                if (k != nullptr) dstr_free(mtx, k);
            }
}

// A body unwrapped into plain text keeps its bytes in its own block, which
// then frees as any block of its context: short, grown and empty texts.
TEST_F(BodyTest, UnwrappedBodyIsItsBlocksText) {
    for (const char *t : {"", "abc", "a text longer than the first capacity of a body, grown twice over"}) {
        // A context of its own makes the block count speak for this one body: 1 even after the
        // text has grown, and 0 once the plain text is freed.
        MTXID m = mtx_open(__FILE__, __LINE__);
        dstr *d = dstr_create(m, nullptr, 4);
        d = dstr_append(m, d, t, 0);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(mtx_block_count(m), 1u);
        char *plain = dstr_unwrap(d);
        // The text now starts at the address of the block itself, where the body's header was, and
        // that is what allows mtx_free to take it.
        EXPECT_EQ((void *)plain, (void *)d);
        EXPECT_STREQ(plain, t);
        EXPECT_EQ(mtx_free(m, plain), 1);
        EXPECT_EQ(mtx_block_count(m), 0u);
        mtx_close(m);
    }
}

TEST_F(BodyTest, SubstrSuffixSearch) {
    dstr *h = dstr_create(mtx, "hello", 0);
    // A length of -1 means up to the end, and a length that is too long is cut. A start below zero
    // counts as zero without shortening the length, so (-3, 2) gives "he", and a start at or past
    // the end gives an empty text.
    struct {
        int s, n;
        const char *r;
    } cases[] = {{1, -1, "ello"}, {5, 1, ""}, {-3, 2, "he"}, {0, 0, ""}, {2, 99, "llo"}, {9, 1, ""}};
    for (auto &c : cases) EXPECT_STREQ(dstr_text(dstr_substr(mtx, h, c.s, c.n)), c.r) << c.s << "," << c.n;
    dstr *a = dstr_create(mtx, "abc", 0);
    // A suffix longer than the text is refused and changes nothing, while one equal to the whole
    // text leaves it empty.
    EXPECT_EQ(dstr_strip_suffix(a, "abcd", 0), 0);
    EXPECT_EQ(dstr_strip_suffix(a, "", 0), 1);
    EXPECT_EQ(dstr_strip_suffix(a, "abc", 0), 1);
    EXPECT_STREQ(dstr_text(a), "");
    dstr *x = dstr_create(mtx, "abcabc", 0);
    DVAL r;
    r.tword = 0;
    dstr_index(mtx, x, "bc", &r, 0);
    EXPECT_EQ(dval_int_of(&r), 1);
    // The last argument selects the last match instead of the first: "bc" occurs in "abcabc" at 1
    // and at 4.
    dstr_index(mtx, x, "bc", &r, 1);
    EXPECT_EQ(dval_int_of(&r), 4);
    dstr_index(mtx, x, "", &r, 0);
    EXPECT_EQ(dval_int_of(&r), -1);
    dstr *aa = dstr_create(mtx, "aaaa", 0);
    dstr_index(mtx, aa, "aa", &r, 1);
    // Matches may overlap: the last "aa" in "aaaa" starts at 2.
    EXPECT_EQ(dval_int_of(&r), 2);
    EXPECT_EQ(dstr_search(x, "ca", 0), 2);
    char *rev = dstr_reverse(mtx, "abc", 3);
    EXPECT_STREQ(rev, "cba");
}

// The last argument of dary_elmt says whether a missing element is created. Reading without it
// reports a missing body and a missing element with different messages, and a negative index fails
// even when creation is asked for.
TEST_F(BodyTest, ArrayAccessAndGrowth) {
    DVAL it = cell(BT_INTEGER, 0, 0);
    DVAL a = array_of(&it);
    EXPECT_EQ(dary_size(&a), 0);
    EXPECT_EQ(dary_elmt(&a, 0, 0), nullptr);
    EXPECT_EQ(emi_top(0), EMI_ARY_UNSET_DATA);
    emi_clear(0);
    ASSERT_NE(dary_elmt(&a, 5, 1), nullptr);
    // Creating element 5 also creates 0 to 4, which stay uninitialised.
    EXPECT_EQ(dary_size(&a), 6);
    for (int i = 0; i < 5; i++) EXPECT_FALSE(dval_is_init(dary_elmt(&a, i, 0)));
    EXPECT_EQ(dary_elmt(&a, 6, 0), nullptr);
    EXPECT_EQ(emi_top(0), EMI_ARY_UNSET_ELEMENT);
    emi_clear(0);
    EXPECT_EQ(dary_elmt(&a, -1, 1), nullptr);
    EXPECT_EQ(emi_top(0), EMI_ARY_NO_ELEMENT);
    EXPECT_EQ(emi_topsev(0), 1);
    emi_clear(0);
    DVAL b = array_of(&it);
    ASSERT_TRUE(dary_init(&b, 0));
    EXPECT_EQ(dary_body(&b)->capacity, 4);
    // Index 3 makes the size 4, equal to the capacity, and the body grows by two. Index 5 and
    // index 7 do the same at 6 and 8, so a spare slot remains after each step.
    dary_elmt(&b, 3, 1);
    EXPECT_EQ(dary_body(&b)->capacity, 6);
    dary_elmt(&b, 5, 1);
    EXPECT_EQ(dary_body(&b)->capacity, 8);
    dary_elmt(&b, 7, 1);
    EXPECT_EQ(dary_body(&b)->capacity, 10);
}

// In these texts the number after m is one more than the element count: three strings are m4, and
// m3 is left after one removal. An L without a length is an unset string.
TEST_F(BodyTest, ArrayInsertRemove) {
    DVAL a = dec("m4,1Ll1,al1,bl1,c");
    DVAL out;
    out.tword = 0;
    ASSERT_TRUE(dary_remove(mtx, &a, 0, &out));
    EXPECT_STREQ(text(out), "a");
    EXPECT_EQ(enc(a), "m3,1Ll1,bl1,c");
    EXPECT_FALSE(dary_remove(mtx, &a, 3, nullptr));
    EXPECT_EQ(emi_top(0), EMI_ARY_NO_ELEMENT);
    // Removing past the end has severity 2, while inserting at a negative index has severity 1;
    // neither changes the array.
    EXPECT_EQ(emi_topsev(0), 2);
    emi_clear(0);
    DVAL x = str("x");
    EXPECT_FALSE(dary_insert(&a, -1, &x));
    EXPECT_EQ(emi_topsev(0), 1);
    emi_clear(0);
    EXPECT_EQ(dary_size(&a), 2);
    // The array has two elements, so an insert at 5 first fills 2, 3 and 4 with unset strings, and
    // the size becomes 6.
    ASSERT_TRUE(dary_insert(&a, 5, &x));
    EXPECT_EQ(dary_size(&a), 6);
    EXPECT_EQ(enc(a), "m7,1Ll1,bl1,cLLLl1,x");
    ASSERT_TRUE(dary_insert(&a, 0, &x));
    EXPECT_EQ(enc(a), "m8,1Ll1,xl1,bl1,cLLLl1,x");
    // removal without an out cell frees the element's body
    unsigned blocks = mtx_block_count(dary_elmt_mtx(&a));
    ASSERT_TRUE(dary_remove(mtx, &a, 0, nullptr));
    EXPECT_EQ(mtx_block_count(dary_elmt_mtx(&a)), blocks - 1);
    // inserting an element of the array itself
    ASSERT_TRUE(dary_insert(&a, 1, dary_elmt(&a, 0, 0)));
    // The source cell lies in the very body that the insert shifts, yet its value b must arrive
    // intact. Six elements were left after the removal, so this makes seven.
    EXPECT_EQ(enc(a), "m8,1Ll1,bl1,bl1,cLLLl1,x");
}

TEST_F(BodyTest, ArrayAppendSortJoinClear) {
    DVAL a = dec("m4,1Aa3a1a2");
    // Appending an array to itself adds the three elements it had at the start, not the ones being
    // added.
    ASSERT_TRUE(dary_append(&a, &a));
    EXPECT_EQ(enc(a), "m7,1Aa3a1a2a3a1a2");
    ASSERT_TRUE(dary_sort(&a));
    EXPECT_EQ(enc(a), "m7,1Aa1a1a2a2a3a3");
    DVAL s = dec("m4,1Ll1,al1,bl1,c");
    DVAL r;
    r.tword = 0;
    ASSERT_TRUE(dary_join(mtx, &s, "-", &r));
    EXPECT_STREQ(text(r), "a-b-c");
    EXPECT_FALSE(dary_join(mtx, &a, "-", &r));
    EXPECT_EQ(emi_top(0), EMI_ARY_JOIN_NON_STRING);
    emi_clear(0);
    DVAL t = str("t");
    DVAL copy;
    copy.tword = 0;
    ASSERT_TRUE(dutl_copy(mtx, &s, &copy));
    // The first argument is the source and the second the target: copy grows from 3 to 6 elements.
    ASSERT_TRUE(dary_append(&s, &copy));
    EXPECT_EQ(dary_size(&copy), 6);
    ASSERT_TRUE(dary_clear(&s));
    EXPECT_EQ(dary_size(&s), 0);
    // Clearing gives back the blocks of the elements too, and the array can be used again right
    // away, as the insert below shows.
    EXPECT_EQ(mtx_block_count(dary_elmt_mtx(&s)), 0u);
    ASSERT_TRUE(dary_insert(&s, 0, &t));
    EXPECT_EQ(enc(s), "m2,1Ll1,t");
    DVAL unset = array_of(&t);
    // An array without a body cannot be the source of an append.
    EXPECT_FALSE(dary_append(&unset, &s));
    EXPECT_EQ(emi_top(0), EMI_ARY_UNSET_DATA);
}

TEST_F(BodyTest, SortIsStable) {
    // generics holding different types compare 2 (greater): order stays stable
    DVAL a = dec("m5,1Ooa2ol1,xoa1ol1,y");
    ASSERT_TRUE(dary_sort(&a));
    std::string e = enc(a);
    // Only the order of the two strings is checked. They compare as equal or not at all with their
    // neighbours' type, so a sort that reordered x and y would break the stability this relies on.
    EXPECT_LT(e.find("l1,x"), e.find("l1,y"));
    DVAL f = dec("m5,1Kk2k1k3k0.5");
    ASSERT_TRUE(dary_sort(&f));
    EXPECT_EQ(enc(f), "m5,1Kk0.5k1k2k3");
}

// Arrays that differ compare as 2 whichever has the larger element, so the result says "not equal"
// and gives no order. Arrays of integers and floats differ even when the numbers are the same.
TEST_F(BodyTest, ArrayCompareAndComposites) {
    DVAL x = dec("m3,1Aa1a2"), y = dec("m3,1Aa1a2"), z = dec("m3,1Aa1a3"), f = dec("m3,1Kk1k2");
    EXPECT_EQ(dutl_compare(&x, &y), 0);
    EXPECT_EQ(dutl_compare(&x, &z), 2);
    EXPECT_EQ(dutl_compare(&x, &f), 2);
    DVAL ct = dec("p2AL");
    DVAL ac = array_of(&ct);
    ASSERT_TRUE(dary_init(&ac, 0));
    // Each element takes four slots: one for its own cell and three for the inline body, since a
    // composite with two members has a body of three cells.
    EXPECT_EQ(dary_body(&ac)->esize, 4);
    DVAL v = dec("p2a1l1,s");
    DVAL *e = dary_elmt(&ac, 0, 1);
    ASSERT_TRUE(dutl_assign(e, &v, 1));
    EXPECT_TRUE(dval_is_relp(e));  // written into the inline body
    EXPECT_EQ(enc(ac), "m2,4p2ALp2a1l1,s");
    DVAL back = dec("m2,4p2ALp2a1l1,s");
    EXPECT_EQ(dutl_compare(&ac, &back), 0);
    DVAL out;
    out.tword = 0;
    // The element's body is inside the array, so out has to receive a body of its own to remain
    // valid after the removal.
    ASSERT_TRUE(dary_remove(mtx, &ac, 0, &out));
    EXPECT_EQ(enc(out), "p2a1l1,s");
}

TEST_F(BodyTest, TableDefaultsAndCache) {
    DVAL st = cell(BT_STRING, 0, 0), it = cell(BT_INTEGER, 0, 0);
    DVAL t = table_of(&st, &it);
    DVAL k = str("missing");
    EXPECT_EQ(tabl_lookup(&t, &k, 0), nullptr);
    EXPECT_EQ(emi_top(0), EMI_TBL_UNSET_DATA);
    emi_clear(0);
    ASSERT_TRUE(tabl_init(&t));
    EXPECT_EQ(tabl_lookup(&t, &k, 0), nullptr);
    EXPECT_EQ(emi_top(0), EMI_TBL_NO_ELEMENT);
    emi_clear(0);
    DVAL zero = integer(0);
    ASSERT_TRUE(tabl_set_default(&t, &zero));
    // A missing key now returns the default value. The lookup does not add an entry, so the count
    // stays 0.
    DVAL *v = tabl_lookup(&t, &k, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(dval_int_of(v), 0);
    EXPECT_EQ(tabl_count(&t), 0);
    DVAL ti = table_of(&it, &st);
    DVAL k7 = integer(7);
    ASSERT_NE(tabl_lookup(&ti, &k7, 1), nullptr);
    TABL *b = tabl_body(&ti);
    EXPECT_EQ(b->cached_key, 7);
    // The repeated lookup goes through the cached key and must give the same slot as the value
    // array itself.
    EXPECT_EQ(tabl_lookup(&ti, &k7, 0), dary_elmt(&b->values, 0, 0));
    DVAL ke = integer(0xABCDEF);
    ASSERT_NE(tabl_lookup(&ti, &ke, 1), nullptr);
    ASSERT_NE(tabl_lookup(&ti, &ke, 0), nullptr);
    EXPECT_TRUE(tabl_delete(mtx, &ti, &k7, nullptr));
    // Deleting moves or drops slots, so a cached position could point at the wrong entry; the
    // cache is emptied.
    EXPECT_EQ(b->cached_key, TABL_NO_CACHE);
    EXPECT_TRUE(tabl_exists(&ti, &ke));
    EXPECT_FALSE(tabl_exists(&ti, &k7));
    // a cached integer key is not taken for an enum of the same value
    DVAL gt = cell(BT_GENERIC, 0, 0);
    DVAL tg = table_of(&gt, &it);
    DVAL g1 = integer(1), s1 = str("1");
    g1.tword |= DVAL_GENERIC_BIT;
    s1.tword |= DVAL_GENERIC_BIT;
    *tabl_lookup(&tg, &g1, 1) = integer(10);
    *tabl_lookup(&tg, &s1, 1) = integer(20);
    // The integer 1 and the string "1" are different generic keys and get an entry each.
    EXPECT_EQ(tabl_count(&tg), 2);
    EXPECT_EQ(enc(tg), "n0,-1Qm3,1Ooa1ol1,1m3,1Aa10a20");
}

TEST_F(BodyTest, BoundedTableEvicts) {
    DVAL st = cell(BT_STRING, 0, 0), it = cell(BT_INTEGER, 0, 0);
    DVAL t = table_of(&st, &it);
    ASSERT_TRUE(tabl_set_max(&t, 2));
    const char *names[] = {"k1", "k2", "k3", "k4", "k5"};
    // With room for two keys, a new key takes the slot of an old one, and the slots take turns: k3
    // replaces k1 in slot 0, k4 replaces k2 in slot 1, and k5 goes to slot 0 again.
    const char *want[] = {"k1 ", "k1 k2 ", "k3 k2 ", "k3 k4 ", "k5 k4 "};
    for (int i = 0; i < 5; i++) {
        DVAL k = str(names[i]);
        ASSERT_NE(tabl_lookup(&t, &k, 1), nullptr);
        EXPECT_EQ(keys_of(&t), want[i]);
    }
    DVAL c;
    c.tword = 0;
    ASSERT_TRUE(dutl_copy(mtx, &t, &c));
    EXPECT_EQ(tabl_body(&c)->max, 2);
    // The copy keeps the limit but starts the turns afresh, so k6 goes to slot 0 and replaces k5.
    EXPECT_EQ(tabl_body(&c)->lastdel, -1);
    DVAL k6 = str("k6");
    tabl_lookup(&c, &k6, 1);
    EXPECT_EQ(keys_of(&c), "k6 k4 ");
    DVAL t1 = table_of(&st, &it);
    // With a limit of one, each new key replaces the only entry.
    tabl_set_max(&t1, 1);
    for (int i = 0; i < 3; i++) {
        DVAL k = str(names[i]);
        tabl_lookup(&t1, &k, 1);
        EXPECT_EQ(keys_of(&t1), std::string(names[i]) + " ");
    }
}

TEST_F(BodyTest, TableDeleteMovesLast) {
    DVAL st = cell(BT_STRING, 0, 0), it = cell(BT_INTEGER, 0, 0);
    DVAL t = table_of(&st, &it);
    for (const char *n : {"k1", "k2", "k3"}) {
        DVAL k = str(n);
        *tabl_lookup(&t, &k, 1) = integer(n[1] - '0');
    }
    DVAL k1 = str("k1"), out;
    out.tword = 0;
    ASSERT_TRUE(tabl_delete(mtx, &t, &k1, &out));
    EXPECT_EQ(dval_int_of(&out), 1);
    // The last key, k3, fills the gap in slot 0, so deletion does not keep the insertion order.
    EXPECT_EQ(keys_of(&t), "k3 k2 ");
    DVAL k3 = str("k3");
    // The moved key must still be found with its own value, which shows that the lookup follows it
    // to its new slot.
    EXPECT_EQ(dval_int_of(tabl_lookup(&t, &k3, 0)), 3);
    DVAL key;
    key.tword = 0;
    ASSERT_TRUE(tabl_key_at(mtx, &t, 1, &key));
    EXPECT_STREQ(text(key), "k2");
    EXPECT_FALSE(tabl_key_at(mtx, &t, 2, &key));
    EXPECT_EQ(emi_top(0), EMI_ARY_UNSET_ELEMENT);
    emi_clear(0);
    ASSERT_TRUE(tabl_clear(&t));
    EXPECT_EQ(tabl_count(&t), 0);
    EXPECT_FALSE(tabl_exists(&t, &k3));
    DVAL u = table_of(&st, &it);
    // Asking an unset table for its keys gives none but also initialises the table, which is what
    // the next check sees.
    EXPECT_EQ(keys_of(&u), "");
    EXPECT_TRUE(dval_is_init(&u));
    EXPECT_EQ(tabl_count(&u), 0);
}

TEST_F(BodyTest, CompositesCopyCompareAssign) {
    DVAL c = dec("p2a1l3,abc");
    // Two members take three cells: the members start at index 1, so index 2 below is the string.
    EXPECT_EQ(cpst_size(&c), 3);
    DVAL d;
    d.tword = 0;
    ASSERT_TRUE(dutl_copy(mtx, &c, &d));
    DVAL *m = cpst_body(&d) + 2;
    DVAL z = str("zzz");
    ASSERT_TRUE(dutl_assign(m, &z, 1));
    // The copy has its own string body, so the assignment to the copy's member leaves the original
    // as it was.
    EXPECT_STREQ(text(cpst_body(&c)[2]), "abc");
    DVAL a = dec("p2a1a2"), b = dec("p2a1a2"), x = dec("p2a1a3"), y = dec("p3a1a2a3");
    EXPECT_EQ(dutl_compare(&a, &b), 0);
    EXPECT_EQ(dutl_compare(&a, &x), 2);
    EXPECT_EQ(dutl_compare(&a, &y), 2);
    ASSERT_TRUE(dutl_assign(&a, &x, 0));
    EXPECT_EQ(dutl_compare(&a, &x), 0);
    EXPECT_NE(a.ptrval, x.ptrval);
    unsigned blocks = mtx_block_count(mtx);
    ASSERT_TRUE(dutl_free(&d));
    // Two blocks go: the composite's body and the string "zzz" that it holds.
    EXPECT_EQ(mtx_block_count(mtx), blocks - 2);
}

TEST_F(BodyTest, Binaries) {
    unsigned char b3[] = {1, 2, 3};
    bnry *b = bnry_create(mtx, b3, 3);
    // The start and length follow the same rules as for strings: -1 takes the rest, a start past
    // the end gives nothing, and a start of -2 counts as 0.
    bnry *s = bnry_substr(mtx, b, 1, -1);
    ASSERT_EQ(bnry_length(s), 2);
    EXPECT_EQ(bnry_data(s)[0], 2);
    EXPECT_EQ(bnry_length(bnry_substr(mtx, b, 5, 1)), 0);
    EXPECT_EQ(bnry_length(bnry_substr(mtx, b, 0, 0)), 0);
    EXPECT_EQ(bnry_length(bnry_substr(mtx, b, -2, 2)), 2);
    dstr *h = dstr_create(mtx, "0aFF", 0);
    bnry *x = bnry_from_hex(mtx, h);
    ASSERT_EQ(bnry_length(x), 2);
    EXPECT_EQ(bnry_data(x)[0], 0x0A);
    EXPECT_EQ(bnry_data(x)[1], 0xFF);
    // Two hex digits make a byte, so the odd third digit of "123" adds none.
    EXPECT_EQ(bnry_length(bnry_from_hex(mtx, dstr_create(mtx, "123", 0))), 1);
    DVAL u;
    u.tword = 0;
    dval_set(&u, BT_BINARY, 0, mtx, 0);
    unsigned char b2[] = {1, 2};
    DVAL src = bin(b2, 2);
    ASSERT_TRUE(bnry_concat(&u, &src));
    EXPECT_EQ(enc(u), "s2,0102");
    bnry *g = bnry_create(mtx, nullptr, 0);
    for (int i = 0; i < 20; i++) g = bnry_append(mtx, g, b3, 3);
    // Twenty appends of 3 bytes give exactly 60, with no spare room. Truncation can only shorten,
    // so 70 is refused, and a length of 61 is refused because it exceeds the capacity.
    EXPECT_EQ(g->capacity, 60u);
    EXPECT_EQ(bnry_length(g), 60);
    EXPECT_EQ(bnry_truncate(g, 70), 0);
    EXPECT_EQ(bnry_truncate(g, 10), 1);
    EXPECT_EQ(bnry_set_length(g, 61), 0);
}

TEST_F(BodyTest, GenericsHoldAnyValue) {
    DVAL g = cell(BT_GENERIC, 0, 0);
    // Gives the generic the memory context for the value it will hold.
    g.utlval = mtx;
    DVAL arr = dec("m3,1Ll1,al1,b");
    ASSERT_TRUE(dutl_assign(&g, &arr, 1));
    DVAL c;
    c.tword = 0;
    ASSERT_TRUE(dutl_copy(mtx, &g, &c));
    EXPECT_TRUE(dval_is_generic(&c));
    EXPECT_EQ(dval_get_gnrcbt(&c), BT_ARRAY);
    // The copy of a generic has its own array body, so freeing the copy leaves g usable. The freed
    // generic stays a generic, now empty, and is written as "oq".
    EXPECT_NE(c.ptrval, g.ptrval);
    EXPECT_EQ(enc(c), "om3,1Ll1,al1,b");
    ASSERT_TRUE(dutl_free(&c));
    EXPECT_EQ(enc(c), "oq");
}

TEST_F(BodyTest, PointerTrackingIsTold) {
    // The hooks are passed as lambdas without captures, which can reach these lists only because
    // they are static. Being static, they also have to be cleared at the start.
    static std::vector<std::pair<void *, void *>> moved, gone;
    moved.clear();
    gone.clear();
    dutl_set_ptr_hooks(
        [](void *s, void *, void *n) {
            moved.push_back({s, n});
        },
        [](void *s, void *e) {
            gone.push_back({s, e});
        });
    DVAL it = cell(BT_INTEGER, 0, 0);
    DVAL a = array_of(&it);
    for (int i = 0; i < 10; i++) {
        DVAL v = integer(i + 1);
        // There is no body before the first insert, so 0 stands for "nothing to move". The address
        // is kept as an integer because the old body may be gone by the time it is compared.
        uintptr_t before = i > 0 ? (uintptr_t)dary_slots(dary_body(&a)) : 0;
        moved.clear();
        ASSERT_TRUE(dary_insert(&a, 0, &v));
        uintptr_t after = (uintptr_t)dary_slots(dary_body(&a));
        // Elements shifted behind the new one are told, and so is a body that growth moved.
        if (i > 0) {
            EXPECT_FALSE(moved.empty()) << i;
        }
        bool told = false;
        // When growth moves the body, one report must pair the old start of the slots with the new
        // one, so that tracked pointers can be shifted by the same distance.
        for (auto &m : moved) told |= (uintptr_t)m.first == before && (uintptr_t)m.second == after;
        if (i > 0 && after != before) {
            EXPECT_TRUE(told) << i;
        }
    }
    moved.clear();
    ASSERT_TRUE(dary_sort(&a));
    EXPECT_FALSE(moved.empty());
    ASSERT_TRUE(dary_remove(mtx, &a, 0, nullptr));
    EXPECT_FALSE(gone.empty());
    // The hooks stay set until replaced, so they are removed to keep later tests from writing to
    // these lists.
    dutl_set_ptr_hooks(nullptr, nullptr);
}

TEST_F(BodyTest, AppendWithCase) {
    struct {
        // u and l change the first letter, U and L the whole text, and the first letter's flag
        // wins: u with L turns "WORLD" into "World", and l with U turns "Abc" into "aBC".
        int u, l, U, L;
        const char *in, *out;
    } cases[] = {{0, 0, 0, 0, "wOrLd", "wOrLd"},
                 {1, 0, 0, 1, "WORLD", "World"},
                 {0, 0, 1, 0, "ab1c", "AB1C"},
                 {0, 1, 1, 0, "Abc", "aBC"},
                 {1, 0, 0, 0, "xyz", "Xyz"}};
    for (auto &c : cases) {
        dstr *d = dstr_create(mtx, ">", 0);
        d = dstr_append_case(mtx, d, c.in, (int)strlen(c.in), c.u, c.l, c.U, c.L);
        // The ">" already in the body must stay in front, untouched by the case flags.
        EXPECT_EQ(std::string(dstr_text(d)), std::string(">") + c.out);
    }
}

TEST_F(BodyTest, CompositeKeysAndValues) {
    DVAL kt = dec("p2AL"), vt = dec("p1A");
    DVAL t = table_of(&kt, &vt);
    DVAL k1 = dec("p2a1l1,x"), k2 = dec("p2a2l1,y"), v = dec("p1a9");
    DVAL *slot = tabl_lookup(&t, &k1, 1);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(dutl_assign(slot, &v, 1));
    ASSERT_NE(tabl_lookup(&t, &k2, 1), nullptr);
    EXPECT_EQ(tabl_count(&t), 2);
    DVAL *r = tabl_lookup(&t, &k1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(dutl_compare(r, &v), 0);
    std::string e = enc(t);
    // The key slots are 4 wide and the value slots 3 wide: one cell plus a body of one cell more
    // than the members. The second value was created but never assigned, so it appears as p1A
    // without a number.
    EXPECT_EQ(e, "n0,-1Qm3,4p2ALp2a1l1,xp2a2l1,ym3,3p1Ap1a9p1A");
    DVAL back = dec(e);
    // A table decoded from text must be searchable by key at once, here with a composite key
    // compared by its members.
    ASSERT_NE(tabl_lookup(&back, &k2, 0), nullptr);
    // deleting the first entry moves the last key into its place
    ASSERT_TRUE(tabl_delete(mtx, &back, &k1, nullptr));
    EXPECT_EQ(enc(back), "n0,-1Qm2,4p2ALp2a2l1,ym2,3p1Ap1A");
    DVAL c;
    c.tword = 0;
    ASSERT_TRUE(dutl_copy(mtx, &t, &c));
    EXPECT_EQ(enc(c), e);
    // An unset table still knows its key and value types, so its type name can be written out in
    // full.
    DVAL unset_t = dec("Np2ALp1A");
    EXPECT_STREQ(dutl_typename(&unset_t), "table(*composite*(integer,string),*composite*(integer))");
}
