// Tables under churn: keys deleted and entered again, keys whose body a new
// entry may take over, and the memory a table holds across many rounds.
#include <string>
#include <vector>

#include "exec.h"
#include "trace.h"
#include "values_fixture.h"
#include "xstk.h"

class TableTest : public ValuesTest {
protected:
    DVAL st = cell(BT_STRING, 0, 0), it = cell(BT_INTEGER, 0, 0);
    DVAL key(const std::string &s) { return str(s.c_str()); }
    // Stores v under the text s; the key cell is dropped after, as the
    // interpreter drops a key computed on the stack.
    void put(DVAL *t, const std::string &s, int32_t v) {
        DVAL k = key(s);
        DVAL *e = tabl_lookup_taking(t, &k, 1);
        ASSERT_NE(e, nullptr) << s;
        *e = integer(v);
        dutl_free(&k);
    }
    // The value under s, or -1 when the table has none.
    int32_t get(DVAL *t, const std::string &s) {
        DVAL k = key(s);
        DVAL *e = tabl_lookup(t, &k, 0);
        dutl_free(&k);
        emi_clear(0);
        return e == nullptr ? -1 : dval_int_of(e);
    }
    bool del(DVAL *t, const std::string &s) {
        DVAL k = key(s);
        bool ok = tabl_delete(mtx, t, &k, nullptr);
        dutl_free(&k);
        return ok;
    }
};

// Each key still finds its own value after deletes that move the last entry
// into the gap, with many keys to a chain (the directory stops growing).
TEST_F(TableTest, DeletesKeepEveryOtherKeyFound) {
    DVAL t = table_of(&st, &it);
    const int n = 12000;
    for (int i = 0; i < n; i++) put(&t, "k" + std::to_string(i), i);
    // The first key (its place taken by the last), one in the middle, the
    // last one, then every third key.
    for (int i : {0, n / 2, n - 1}) ASSERT_TRUE(del(&t, "k" + std::to_string(i)));
    for (int i = 3; i < n - 1; i += 3) {
        if (i != n / 2) {
            ASSERT_TRUE(del(&t, "k" + std::to_string(i)));
        }
    }
    int left = 0;
    for (int i = 0; i < n; i++) {
        bool gone = i == 0 || i == n / 2 || i == n - 1 || i % 3 == 0;
        EXPECT_EQ(get(&t, "k" + std::to_string(i)), gone ? -1 : i) << i;
        left += gone ? 0 : 1;
    }
    EXPECT_EQ(tabl_count(&t), left);
    // A missing key and one already deleted leave the table as it is.
    EXPECT_TRUE(del(&t, "nokey"));
    EXPECT_TRUE(del(&t, "k0"));
    EXPECT_EQ(tabl_count(&t), left);
    // Deleted keys come back with new values, the others keep theirs.
    for (int i = 0; i < n; i += 3) put(&t, "k" + std::to_string(i), -i - 5);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(get(&t, "k" + std::to_string(i)), i % 3 == 0 ? -i - 5 : i == n / 2 || i == n - 1 ? -1 : i);
    dutl_free(&t);
}

// A new entry that takes the key's body stores what a copy would have: the
// same table text and the same size, whatever the body looked like.
TEST_F(TableTest, TakenKeyStoresWhatACopyWould) {
    struct Case {
        const char *text;
        int room;  // capacity asked for beyond the text
        bool nul;  // a NUL within the text
    } cases[] = {{"a", 0, false},           {"k1234", 0, false}, {"exactly8", 0, false},
                 {"k42", 40, false},        {"", 0, false},      {"longer key than sixteen", 0, false},
                 {"longer key", 30, false}, {"ab", 0, true}};
    for (const Case &c : cases) {
        DVAL copied = table_of(&st, &it), taken = table_of(&st, &it);
        std::string s = c.text;
        auto make = [&]() {
            DVAL k = key(s);
            dstr *b = (dstr *)k.ptrval;
            if (c.room > 0) k.ptrval = b = dstr_grow(mtx, b, b->capacity + (unsigned)c.room);
            if (c.nul) {
                // "ab" then a NUL and "c": the key's text form has all of it.
                b = dstr_append_raw(mtx, b, "\0c", 2);
                k.ptrval = b;
            }
            return k;
        };
        DVAL k1 = make(), k2 = make();
        ASSERT_NE(tabl_lookup(&copied, &k1, 1), nullptr);
        ASSERT_NE(tabl_lookup_taking(&taken, &k2, 1), nullptr);
        dutl_free(&k1);
        dutl_free(&k2);
        EXPECT_EQ(enc(taken), enc(copied)) << s;
        EXPECT_EQ(tabl_size_bytes(&taken), tabl_size_bytes(&copied)) << s;
        // The stored key is found again by a fresh cell of the same text.
        DVAL k3 = make();
        EXPECT_NE(tabl_lookup(&taken, &k3, 0), nullptr) << s;
        dutl_free(&k3);
        dutl_free(&copied);
        dutl_free(&taken);
    }
}

// Many rounds of delete and enter again leave the table's memory as it was
// after the first round.
TEST_F(TableTest, MemoryFlatOverDeleteRounds) {
    DVAL t = table_of(&st, &it);
    const int n = 3000;
    for (int i = 0; i < n; i++) put(&t, "key" + std::to_string(i), i);
    unsigned blocks = 0;
    for (int round = 0; round < 6; round++) {
        for (int i = 0; i < n; i++) {
            std::string k = "key" + std::to_string(i);
            ASSERT_TRUE(del(&t, k));
            put(&t, k, i + round);
        }
        if (round == 0) blocks = mtx_total_blocks();
        EXPECT_EQ(mtx_total_blocks(), blocks) << round;
        EXPECT_EQ(tabl_count(&t), n);
    }
    for (int i = 0; i < n; i++) EXPECT_EQ(get(&t, "key" + std::to_string(i)), i + 5) << i;
    dutl_free(&t);
}

// A pointer to a value follows it when a delete moves it into the deleted
// one's place, and a pointer to the deleted value is cleared.
TEST_F(TableTest, PointersFollowMovedValues) {
    dutl_set_ptr_hooks(exec_relocate_ptrs, exec_invalidate_ptrs);
    DVAL t = table_of(&st, &it);
    for (int i = 1; i <= 3; i++) put(&t, "k" + std::to_string(i), i);
    XSTK *xs = xstk_create(mtx);
    for (const char *k : {"k3", "k1"}) {
        DVAL kc = key(k);
        DVAL p = cell(BT_POINTER, INIT | ABSP, 0);
        p.ptrval = tabl_lookup(&t, &kc, 0);
        dutl_free(&kc);
        xstk_push(xs, &p, 1);
        ASSERT_EQ(exec_track_ptr(xs, xstk_pos(xs, XSTKPTR_BAD, 0)), 1);
    }
    testing::internal::CaptureStdout();
    ASSERT_TRUE(del(&t, "k1"));  // k3, the last, moves into k1's place
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "exec: invalidating pointer due to global data modification\n");
    EXPECT_EQ(xstk_peek(xs, 0)->ptrval, nullptr);
    DVAL k3 = key("k3");
    DVAL *v3 = tabl_lookup(&t, &k3, 0);
    dutl_free(&k3);
    EXPECT_EQ(xstk_peek(xs, 1)->ptrval, (void *)v3);
    EXPECT_EQ(dval_int_of(v3), 3);
    exec_purge_ptrs(xs, 0);
    xstk_free(xs);
    dutl_free(&t);
}
