// Memory contexts reuse freed small blocks: a reused block must never be one
// that is still live, must hold the size asked for, keep its contents through
// a resize across sizes, and must not hide a failing heap or a use after free.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emi.h"
#include "mtx.h"

namespace {

struct Live {
    unsigned char *p;
    unsigned size;
    unsigned char fill;
};

void fill(const Live &b) {
    for (unsigned i = 0; i < b.size; i++) b.p[i] = (unsigned char)(b.fill + i);
}

bool intact(const Live &b) {
    for (unsigned i = 0; i < b.size; i++)
        if (b.p[i] != (unsigned char)(b.fill + i)) return false;
    return true;
}

// Sizes on both sides of the reuse classes' edges, and past the largest.
const unsigned kSizes[] = {0,  1,   7,   8,   15,  16,  17,  24,  31,  32,
                           33, 100, 255, 256, 257, 504, 511, 512, 513, 4000};

// Rounds of a context tree three deep with blocks of every size at every
// level, closed in a different order each round, while a sibling context
// keeps its blocks: every block is written in full (the address sanitizer
// reports a reused block smaller than asked for), and no block handed out
// may overlap one that is still live.
TEST(MtxReuse, ReusedBlocksAreDistinctAndLargeEnough) {
    MTXID keep = MTX_OPEN();
    std::vector<Live> kept;
    unsigned char f = 1;
    for (int round = 0; round < 60 && !HasFailure(); round++) {
        MTXID top = MTX_OPEN(), mid = MTX_OPEN(), low = MTX_OPEN();
        ASSERT_EQ(mtx_set_parent(top, mid), 1);
        ASSERT_EQ(mtx_set_parent(mid, low), 1);
        std::vector<Live> live;
        for (MTXID m : {top, mid, low})
            for (unsigned s : kSizes) {
                Live b{(unsigned char *)mtx_alloc(m, s), s, f++};
                ASSERT_NE(b.p, nullptr);
                fill(b);
                live.push_back(b);
            }
        // A few blocks outlive the round in the sibling.
        Live k{(unsigned char *)mtx_alloc(keep, kSizes[round % 20]), kSizes[round % 20], f++};
        ASSERT_NE(k.p, nullptr);
        fill(k);
        kept.push_back(k);
        for (const Live &b : live) EXPECT_TRUE(intact(b)) << "size " << b.size << " round " << round;
        switch (round % 4) {
            case 0:  // the whole tree at once
                mtx_close(top);
                break;
            case 1:  // from the bottom up
                mtx_close(low);
                mtx_close(mid);
                mtx_close(top);
                break;
            case 2:  // the middle first, then the rest
                mtx_close(mid);
                EXPECT_EQ(mtx_is_open(low), 0);
                mtx_close(top);
                break;
            default:  // cleared, filled again, then closed
                mtx_clear(top);
                for (unsigned s : kSizes) {
                    Live b{(unsigned char *)mtx_alloc(top, s), s, f++};
                    ASSERT_NE(b.p, nullptr);
                    fill(b);
                    for (const Live &o : kept) EXPECT_TRUE(intact(o));
                }
                mtx_close(top);
        }
        for (const Live &b : kept) EXPECT_TRUE(intact(b)) << "kept block of size " << b.size;
    }
    EXPECT_EQ(mtx_block_count(keep), 60u);
    mtx_close(keep);
}

// A block resized up and down through every size class keeps its bytes and
// its user word, and never lands on its neighbour.
TEST(MtxReuse, ResizeAcrossSizesKeepsContents) {
    MTXID m = MTX_OPEN();
    Live nb{(unsigned char *)mtx_alloc(m, 40), 40, 9};
    fill(nb);
    unsigned char *p = (unsigned char *)mtx_alloc(m, 1);
    *mtx_block_word(p) = 0xFEEDu;
    p[0] = 0;
    unsigned have = 1;
    const unsigned steps[] = {2, 23, 24, 25, 40, 41, 100, 264, 265, 520, 521, 3000, 600, 300, 57, 16, 5, 1};
    for (unsigned n : steps) {
        unsigned char *q = (unsigned char *)mtx_realloc(m, p, n);
        ASSERT_NE(q, nullptr);
        for (unsigned i = 0; i < std::min(have, n); i++) ASSERT_EQ(q[i], (unsigned char)i) << n;
        for (unsigned i = 0; i < n; i++) q[i] = (unsigned char)i;
        EXPECT_EQ(*mtx_block_word(q), 0xFEEDu) << n;
        EXPECT_TRUE(intact(nb)) << n;
        p = q;
        have = n;
    }
    EXPECT_EQ(mtx_block_count(m), 2u);
    mtx_close(m);
}

// Reuse does not answer for a heap that fails: with freed blocks of the same
// size waiting, an allocation the test seam fails still fails, as does a
// resize, and both leave the context as it was.
TEST(MtxReuse, FailingHeapIsNotHidden) {
    emi_clear(0);
    MTXID m = MTX_OPEN();
    for (int i = 0; i < 8; i++) mtx_free(m, mtx_alloc(m, 48));
    void *p = mtx_alloc(m, 16);
    ASSERT_NE(p, nullptr);
    memset(p, 'x', 16);
    mtx_set_oom_hook(+[]() { return 0; });
    mtx_test_fail_allocs(1);
    EXPECT_EQ(mtx_alloc(m, 48), nullptr);
    mtx_test_fail_allocs(1);
    EXPECT_EQ(mtx_realloc(m, p, 48), nullptr);
    mtx_test_fail_allocs(0);
    mtx_set_oom_hook(nullptr);
    EXPECT_EQ(mtx_block_count(m), 1u);
    EXPECT_EQ(((char *)p)[15], 'x');
    EXPECT_NE(mtx_alloc(m, 48), nullptr);
    mtx_close(m);
    emi_clear(0);
}

#if defined(__SANITIZE_ADDRESS__)
// A block kept for reuse is poisoned: reading it after its context closed is
// reported by the address sanitizer as it would be for a freed block.
TEST(MtxReuseDeath, UseAfterCloseIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MTXID m = MTX_OPEN();
            volatile char *p = (volatile char *)mtx_alloc(m, 20);
            p[0] = 1;
            mtx_close(m);
            fprintf(stderr, "%d\n", p[0]);
        },
        "use-after-poison|heap-use-after-free");
}
#endif

}  // namespace
