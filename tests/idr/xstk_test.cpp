// Execution stack.
#include <cstring>

#include "values_fixture.h"
#include "xstk.h"

// Tests the segmented execution stack through its two ways of naming a cell: positions, which are
// plain numbers that stay valid while the stack grows, and peek pointers, which point into its
// storage. The fixture makes a new stack in mtx for each test and push_int fills it. The tests
// then cover popping and resetting, pointer relocation, the dump, the size limit and pushing cells
// that already lie on the stack.
class XstkTest : public ValuesTest {
protected:
    XSTK *x = nullptr;
    void SetUp() override {
        ValuesTest::SetUp();
        x = xstk_create(mtx);
        ASSERT_NE(x, nullptr);
    }
    void push_int(int v) {
        DVAL c = integer(v);
        ASSERT_TRUE(xstk_push(x, &c, 1));
    }
};

TEST_F(XstkTest, PositionsSurviveGrowth) {
    push_int(1);
    int32_t p0 = xstk_toppos(x);
    EXPECT_EQ(p0, (8 << 16));
    for (int i = 2; i <= 100; i++) {
        push_int(i);
        // A position taken before growth still names its cell.
        ASSERT_EQ(dval_int_of(xstk_cell(x, p0, 0)), 1) << i;
    }
    EXPECT_EQ(xstk_size(x), 100);
    // Positions rise by one per cell from 0x80000, so the hundredth cell is at 0x80000 + 99, one
    // below the next free position.
    EXPECT_EQ(xstk_toppos(x), 0x7FFFF + 100);
    EXPECT_EQ(xstk_nextpos(x), 0x80000 + 100);
    EXPECT_EQ(dval_int_of(xstk_peek(x, 0)), 100);
    EXPECT_EQ(dval_int_of(xstk_peek(x, 99)), 1);
    // Here XSTKPTR_BAD stands for the top, and offset -1 is the cell beneath it.
    EXPECT_EQ(dval_int_of(xstk_cell(x, XSTKPTR_BAD, -1)), 99);
    EXPECT_EQ(xstk_pos(x, XSTKPTR_BAD, 0), xstk_toppos(x));
    EXPECT_EQ(xstk_distance(x, p0, xstk_toppos(x)), 99);
    EXPECT_TRUE(xstk_at_or_above(x, p0, xstk_toppos(x)));
    EXPECT_FALSE(xstk_at_or_above(x, xstk_toppos(x), p0));
    // The second position is tested against the first. XSTKPTR_BAD as the first does not mean the
    // top here: even the bottom cell p0 passes.
    EXPECT_TRUE(xstk_at_or_above(x, XSTKPTR_BAD, p0));
}

TEST_F(XstkTest, SetSizePopAndSet) {
    push_int(1);
    // The mark is the position the next push will take, so going back to it drops 2 and 3 and
    // keeps 1.
    int32_t mark = xstk_nextpos(x);
    push_int(2);
    push_int(3);
    xstk_setsize(x, mark);
    EXPECT_EQ(xstk_size(x), 1);
    push_int(4);
    xstk_pop(x, 1);
    EXPECT_EQ(xstk_size(x), 1);
    DVAL c = integer(77);
    EXPECT_TRUE(xstk_set(x, XSTKPTR_BAD, &c));
    EXPECT_EQ(dval_int_of(xstk_top(x)), 77);
}

TEST_F(XstkTest, Relocate) {
    // Old and new areas both lie inside one buffer, so every address is a valid one.
    static char area[2048];
    DVAL cells[5];
    for (auto &c : cells) c.tword = 0;
    char *s = area, *e = area + 3 * sizeof(DVAL);
    dval_set(&cells[0], BT_POINTER, ABSP, MTXID_BAD, 0);
    cells[0].ptrval = e;  // equal to old_end: moved
    dval_set(&cells[1], BT_POINTER, ABSP, MTXID_BAD, 0);
    cells[1].ptrval = e + 1;  // beyond: kept
    dval_set(&cells[2], BT_POINTER, ABSP, MTXID_BAD, 0);
    cells[2].ptrval = s;
    cells[2].tword |= DVAL_GENERIC_BIT;                                      // generic: kept
    // The number held equals s and lies in the moved range, so only the RELP kind keeps it from
    // being changed.
    dval_set(&cells[3], BT_POINTER, RELP, MTXID_BAD, (int64_t)(intptr_t)s);  // relative: kept
    dval_set(&cells[4], BT_POINTER, ABSP, MTXID_BAD, 0);
    cells[4].ptrval = s;
    ASSERT_TRUE(xstk_push(x, cells, 5));
    char *n = area + 1024;
    xstk_relocate(x, s, s, s);  // same start: nothing
    EXPECT_EQ(xstk_cell(x, 8 << 16, 4)->ptrval, s);
    // Pointers from s up to and including e shift by n - s; the one at e therefore lands on n + (e
    // - s).
    xstk_relocate(x, s, e, n);
    DVAL *b = xstk_cell(x, 8 << 16, 0);
    EXPECT_EQ(b[0].ptrval, n + (e - s));
    EXPECT_EQ(b[1].ptrval, e + 1);
    EXPECT_EQ(b[2].ptrval, s);
    EXPECT_EQ(b[3].ival, (int64_t)(intptr_t)s);
    EXPECT_EQ(b[4].ptrval, n);
}

TEST_F(XstkTest, DumpCountsAll) {
    for (int i = 0; i < 3; i++) push_int(i);
    // Both 0 and a count above the size list all three cells: one heading plus three lines.
    for (int n : {0, 10}) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        xstk_dump(x, n, f);
        // Closing the stream settles buf and len, so they are read only after it; the buffer is
        // then the caller's to free.
        fclose(f);
        std::string s(buf, len);
        free(buf);
        EXPECT_EQ(s.rfind("Top 3 stack entries are:\n", 0), 0u) << s;
        size_t lines = 0;
        for (char ch : s) lines += ch == '\n';
        EXPECT_EQ(lines, 4u);
    }
}

TEST_F(XstkTest, LimitRefusedWith1200) {
    std::vector<DVAL> many(65534);
    for (auto &c : many) c = integer(1);
    ASSERT_TRUE(xstk_push(x, many.data(), 65534));
    DVAL c = integer(2);
    EXPECT_FALSE(xstk_push(x, &c, 1));
    EXPECT_EQ(emi_top(0), EMI_OSEG_TOO_LARGE);
    EXPECT_EQ(xstk_size(x), 65534);
}

TEST_F(XstkTest, PushOfOwnCellWhileGrowing) {
    for (int i = 0; i < 8; i++) push_int(i);  // the segment is full now
    // The source pointer lies in the storage that a growing push may replace, so the value has to
    // survive the move.
    for (int i = 0; i < 50; i++) ASSERT_TRUE(xstk_push(x, xstk_peek(x, 0), 1));
    EXPECT_EQ(dval_int_of(xstk_top(x)), 7);
}

// Runs of the stack's own cells pushed onto it, with room left and across
// the growth of its array, give the values a copy made beforehand gives.
TEST_F(XstkTest, PushesOfOwnCellRunsKeepEveryValue) {
    std::vector<int> model;
    for (int v = 0; v < 3; v++) {
        push_int(v);
        model.push_back(v);
    }
    struct {
        // A run starts depth cells below the top and goes upwards, so count may be at most depth +
        // 1.
        int depth, count;
    } runs[] = {{0, 1}, {2, 3}, {1, 2}, {4, 1}, {3, 4}, {0, 1}, {5, 6}, {2, 1}};
    for (int round = 0; round < 12; round++) {
        for (auto &r : runs) {
            int size = xstk_size(x);
            ASSERT_GE(size, r.depth + 1);
            int from = size - 1 - r.depth;
            // Copied out first, since a vector must not insert a range of its own elements. With
            // size 4, depth 2 and count 3, from is 1 and cells 1 to 3 are repeated.
            std::vector<int> add(model.begin() + from, model.begin() + from + r.count);
            ASSERT_TRUE(xstk_push(x, xstk_peek(x, r.depth), r.count));
            model.insert(model.end(), add.begin(), add.end());
            ASSERT_EQ(xstk_size(x), (int)model.size());
            for (size_t i = 0; i < model.size(); i++)
                ASSERT_EQ(dval_int_of(xstk_peek(x, (int)(model.size() - 1 - i))), model[i]) << i;
        }
    }
}
