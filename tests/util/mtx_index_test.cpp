// Contexts with many blocks: frees, reallocations and moves in any order keep
// every block accounted for (the slot index of large contexts).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "mtx.h"

namespace {

TEST(MtxIndex, ManyBlocksFreedMovedAndResizedInAnyOrder) {
    MTXID a = MTX_OPEN(), b = MTX_OPEN();
    std::vector<void *> blocks;
    for (int i = 0; i < 3000; i++) blocks.push_back(mtx_alloc(a, 16 + i % 7));
    EXPECT_EQ(mtx_block_count(a), 3000u);
    std::mt19937 rng(7);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    // A third is resized, a third moved to b, a third freed.
    for (size_t i = 0; i < blocks.size(); i++) {
        if (i % 3 == 0) {
            blocks[i] = mtx_realloc(a, blocks[i], 200);
            ASSERT_NE(blocks[i], nullptr);
        } else if (i % 3 == 1) {
            ASSERT_EQ(mtx_move(b, a, blocks[i]), 1);
        } else {
            ASSERT_EQ(mtx_free(a, blocks[i]), 1);
        }
    }
    EXPECT_EQ(mtx_block_count(a), 1000u);
    EXPECT_EQ(mtx_block_count(b), 1000u);
    // Every remaining block is still found in its own context.
    for (size_t i = 0; i < blocks.size(); i++) {
        if (i % 3 == 0) {
            EXPECT_EQ(mtx_free(a, blocks[i]), 1);
        }
        if (i % 3 == 1) {
            EXPECT_EQ(mtx_free(b, blocks[i]), 1);
        }
    }
    EXPECT_EQ(mtx_block_count(a), 0u);
    EXPECT_EQ(mtx_block_count(b), 0u);
    // A cleared context starts over without an index and grows one again.
    for (int i = 0; i < 500; i++) mtx_alloc(a, 8);
    mtx_clear(a);
    std::vector<void *> again;
    for (int i = 0; i < 200; i++) again.push_back(mtx_alloc(a, 8));
    for (void *p : again) EXPECT_EQ(mtx_free(a, p), 1);
    EXPECT_EQ(mtx_block_count(a), 0u);
    mtx_close(a);
    mtx_close(b);
}

}  // namespace
