// Memory contexts: tree closing, id reuse, block ownership, out-of-memory
// paths, bad ids, and a random test against a reference model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "emi.h"
#include "mtx.h"

namespace {

// Records every message printed at severities 0 to 4.
std::vector<std::string> g_printed;
// Handler with the signature hndl_push expects. A null text is kept as an empty string, because
// building a std::string from null is undefined and the message should still be counted.
int record_print(int, int, const char *text) {
    g_printed.push_back(text ? text : "");
    return 0;
}

// Scoped recording: one handler is pushed for each of the severities 0 to 4, and the destructor
// pops them again, so the earlier handlers are back even when a test leaves the scope early. The
// list is emptied at the start, not at the end.
struct PrintCapture {
    PrintCapture() {
        g_printed.clear();
        for (int s = 0; s < 5; s++) hndl_push(s, record_print, nullptr, nullptr);
    }
    ~PrintCapture() {
        for (int s = 0; s < 5; s++) hndl_pop(s);
    }
};

// Starts a test with an empty message stack and, on the way out, also drops pending allocation
// failures and the hook. Declared first in a test, it is destroyed last, so a failed ASSERT does
// not carry this state into the next test.
struct StackGuard {
    StackGuard() { emi_clear(0); }
    ~StackGuard() {
        emi_clear(0);
        mtx_test_fail_allocs(0);
        mtx_set_oom_hook(nullptr);
    }
};

// Opens until the free list is empty, so that the next open hands out the
// high-water count. The drained contexts are returned for closing.
std::vector<MTXID> drain_free_list() {
    std::vector<MTXID> v;
    for (;;) {
        int h = mtx_high_water();
        MTXID id = MTX_OPEN();
        // Without this stop a failing open would keep the loop running, since the high-water count
        // would not rise.
        if (id == MTXID_BAD) break;
        v.push_back(id);
        // A rise means that the open just made found the free list empty and took a new id. That
        // id is the last element of the result, and some tests rely on its record being new.
        if (mtx_high_water() > h) break;
    }
    return v;
}

TEST(Mtx, ZeroSizeAllocationsAreDistinct) {
    MTXID m = MTX_OPEN();
    ASSERT_NE(m, MTXID_BAD);
    void *a = mtx_alloc(m, 0);
    void *b = mtx_alloc(m, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    *(char *)a = 1;  // one byte is really there
    EXPECT_EQ(mtx_block_count(m), 2u);
    // A resize to 0 is not a free: it gives back a usable block, and the count stays at 2.
    void *c = mtx_realloc(m, a, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(mtx_block_count(m), 2u);
    mtx_close(m);
}

TEST(Mtx, ReopenReturnsLastClosedId) {
    MTXID a = MTX_OPEN(), b = MTX_OPEN();
    mtx_close(a);
    mtx_close(b);
    // Ids come back last closed first: b was closed after a, so it is handed out before a.
    EXPECT_EQ(MTX_OPEN(), b);
    EXPECT_EQ(MTX_OPEN(), a);
    mtx_close(a);
    mtx_close(b);
}

TEST(Mtx, SerialTellsAReusedIdFromTheOldContext) {
    StackGuard g;
    MTXID a = MTX_OPEN();
    uint64_t first = mtx_serial(a);
    EXPECT_NE(first, 0u);
    mtx_close(a);
    // A serial of 0 stands for no open context, which is why an open one must have a nonzero
    // serial.
    EXPECT_EQ(mtx_serial(a), 0u);
    MTXID b = MTX_OPEN();
    ASSERT_EQ(b, a);  // the id comes back, its serial does not
    EXPECT_GT(mtx_serial(b), first);
    EXPECT_EQ(mtx_serial(MTXID_BAD), 0u);
    EXPECT_EQ(emi_top(0), 0);  // asking is no error
    mtx_close(b);
}

// A cleared context keeps its id but not its serial: a holder of the old
// serial sees that its blocks went, as after a close.
TEST(Mtx, ClearRenewsTheSerial) {
    StackGuard g;
    MTXID a = MTX_OPEN();
    ASSERT_NE(mtx_alloc(a, 16), nullptr);
    uint64_t first = mtx_serial(a);
    mtx_clear(a);
    EXPECT_EQ(mtx_is_open(a), 1);
    EXPECT_EQ(mtx_block_count(a), 0u);
    uint64_t second = mtx_serial(a);
    // The serial rises on each clear, so comparing a saved serial with the current one is enough
    // to notice that the blocks are gone.
    EXPECT_GT(second, first);
    mtx_clear(a);
    EXPECT_GT(mtx_serial(a), second);
    mtx_close(a);
}

TEST(Mtx, EmptyFreeListHandsOutHighWater) {
    std::vector<MTXID> d = drain_free_list();
    int h = mtx_high_water();
    MTXID id = MTX_OPEN();
    // Ids count up from 0, so when none are free the next one equals the number handed out so far,
    // and the high-water count rises by one.
    EXPECT_EQ(id, h);
    EXPECT_EQ(mtx_high_water(), h + 1);
    mtx_close(id);
    for (MTXID x : d) mtx_close(x);
}

TEST(Mtx, TableGrowsByHalfInFreshProcess) {
    // Re-executed in a new process so that the table starts from nothing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The checks run in the child, where gtest assertions could not report to the parent. Each
    // failed check sets its own bit, so an exit status of 36 would mean the checks for 4 and 32
    // failed; the largest bit, 128, still fits an exit status. The capacities follow from growth
    // by half: the 33rd open takes 32 to 48, and the 49th takes 48 to 72. _exit ends the child
    // without running exit handlers, so stderr is flushed by hand.
    EXPECT_EXIT(
        {
            int bad = 0;
            if (mtx_table_capacity() != 0) bad |= 1;
            std::vector<MTXID> ids;
            for (int i = 0; i < 32; i++) ids.push_back(MTX_OPEN());
            for (int i = 0; i < 32; i++)
                if (ids[i] != i) bad |= 2;
            if (mtx_table_capacity() != 32) bad |= 4;
            // A failed growth leaves the table as it was.
            mtx_test_fail_allocs(1);
            if (MTX_OPEN() != MTXID_BAD) bad |= 8;
            if (mtx_table_capacity() != 32 || mtx_high_water() != 32) bad |= 16;
            emi_clear(0);
            MTXID id = MTX_OPEN();  // the 33rd
            if (id != 32 || mtx_table_capacity() != 48) bad |= 32;
            ids.push_back(id);
            for (int i = 0; i < 16; i++) ids.push_back(MTX_OPEN());
            if (mtx_table_capacity() != 72) bad |= 64;
            for (MTXID x : ids) mtx_close(x);
            if (mtx_open_count() != 0) bad |= 128;
            fflush(stderr);
            _exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

// Ids of a six-context tree, named by position: a1 and a2 are below a, and a11 is below a1.
struct Tree {
    MTXID root, a, a1, a11, a2, b;
};

// root -> {a -> {a1 -> {a11}, a2}, b}, each with two blocks.
Tree make_tree() {
    Tree t;
    t.root = MTX_OPEN();
    t.a = MTX_OPEN();
    t.a1 = MTX_OPEN();
    t.a11 = MTX_OPEN();
    t.a2 = MTX_OPEN();
    t.b = MTX_OPEN();
    // A new child goes to the front of its parent's list, so b is linked before a and a2 before a1
    // to get the order a, b and a1, a2. The id order checked after a close depends on this.
    mtx_set_parent(t.root, t.b);
    mtx_set_parent(t.root, t.a);
    mtx_set_parent(t.a, t.a2);
    mtx_set_parent(t.a, t.a1);
    mtx_set_parent(t.a1, t.a11);
    // Two blocks in each of six contexts make 12. They are written in full so that a memory
    // checker would notice a block that is too small.
    for (MTXID m : {t.root, t.a, t.a1, t.a11, t.a2, t.b})
        for (int i = 0; i < 2; i++) memset(mtx_alloc(m, 16), 0x5a, 16);
    return t;
}

TEST(Mtx, CloseThreeLevelsKeepsSiblingsAndParent) {
    Tree t = make_tree();
    unsigned before = mtx_total_blocks();
    mtx_close(t.a);
    // Four contexts of two blocks each go: a, a1, a11 and a2. The root and b keep their four.
    EXPECT_EQ(mtx_total_blocks(), before - 8);
    for (MTXID m : {t.a, t.a1, t.a11, t.a2}) EXPECT_FALSE(mtx_is_open(m));
    EXPECT_TRUE(mtx_is_open(t.root));
    EXPECT_TRUE(mtx_is_open(t.b));
    EXPECT_EQ(mtx_get_parent(t.b), t.root);
    // Pre-order collection: a, a1, a11, a2; the last collected is reused first.
    EXPECT_EQ(MTX_OPEN(), t.a2);
    EXPECT_EQ(MTX_OPEN(), t.a11);
    EXPECT_EQ(MTX_OPEN(), t.a1);
    MTXID again = MTX_OPEN();
    EXPECT_EQ(again, t.a);
    // The old context with this id was a child of the root; the reused id must start without a
    // parent.
    EXPECT_EQ(mtx_get_parent(again), MTXID_BAD);
    // The parent no longer lists the closed context: closing it spares the reused id.
    mtx_close(t.root);
    EXPECT_FALSE(mtx_is_open(t.b));
    for (MTXID m : {t.a, t.a1, t.a11, t.a2}) {
        EXPECT_TRUE(mtx_is_open(m));
        mtx_close(m);
    }
}

TEST(Mtx, ClearKeepsContextInPlace) {
    Tree t = make_tree();
    mtx_clear(t.a);
    EXPECT_TRUE(mtx_is_open(t.a));
    EXPECT_EQ(mtx_block_count(t.a), 0u);
    // Clearing closes the descendants for good, while the cleared context itself stays open, empty
    // and linked to its parent.
    for (MTXID m : {t.a1, t.a11, t.a2}) EXPECT_FALSE(mtx_is_open(m));
    EXPECT_EQ(mtx_get_parent(t.a), t.root);
    void *p = mtx_alloc(t.a, 100);
    ASSERT_NE(p, nullptr);
    memset(p, 1, 100);
    EXPECT_EQ(mtx_block_count(t.a), 1u);
    mtx_close(t.root);
    EXPECT_FALSE(mtx_is_open(t.a));  // still on root's child list
}

TEST(Mtx, SetParent) {
    MTXID a = MTX_OPEN(), b = MTX_OPEN(), c = MTX_OPEN();
    // Making a context its own parent counts as success and changes nothing.
    EXPECT_EQ(mtx_set_parent(a, a), 1);
    EXPECT_EQ(mtx_get_parent(a), MTXID_BAD);
    EXPECT_EQ(mtx_set_parent(a, c), 1);
    EXPECT_EQ(mtx_get_parent(c), a);
    // A context has one parent at a time, so this takes c off the list of a. Closing a then spares
    // c, and closing b takes it along.
    EXPECT_EQ(mtx_set_parent(b, c), 1);
    EXPECT_EQ(mtx_get_parent(c), b);
    mtx_close(a);
    EXPECT_TRUE(mtx_is_open(c));
    mtx_close(b);
    EXPECT_FALSE(mtx_is_open(c));
}

TEST(Mtx, SetParentRefusesCycle) {
    StackGuard g;
    MTXID a = MTX_OPEN(), b = MTX_OPEN(), c = MTX_OPEN();
    mtx_set_parent(a, b);
    mtx_set_parent(b, c);
    // With a above b above c, putting a below c would close a ring that tree walks could not
    // leave. The call returns 0, leaves a message and keeps the links as they were; the same holds
    // one level up for b and a.
    EXPECT_EQ(mtx_set_parent(c, a), 0);
    EXPECT_EQ(emi_top(0), EMI_MTX_CHILD_OF_DESCENDANT);
    EXPECT_EQ(mtx_get_parent(a), MTXID_BAD);
    EXPECT_EQ(mtx_set_parent(b, a), 0);
    EXPECT_EQ(mtx_get_parent(b), a);
    // Closing the top still reaches c, so the two refusals did not break the chain.
    mtx_close(a);
    EXPECT_FALSE(mtx_is_open(c));
}

TEST(Mtx, FreeAndSlotReuse) {
    MTXID m = MTX_OPEN();
    void *only = mtx_alloc(m, 8);
    // Frees the only block first, where the first and the last slot are the same one.
    EXPECT_EQ(mtx_free(m, only), 1);
    EXPECT_EQ(mtx_block_count(m), 0u);
    char *p[3];
    for (int i = 0; i < 3; i++) {
        p[i] = (char *)mtx_alloc(m, 8);
        memset(p[i], 'a' + i, 8);
    }
    // Freeing the first of three blocks makes the last one move into its slot. The calls below
    // check that the blocks behind p[1] and p[2] are still found afterwards.
    EXPECT_EQ(mtx_free(m, p[0]), 1);
    EXPECT_EQ(mtx_block_count(m), 2u);
    char *q = (char *)mtx_realloc(m, p[1], 4000);
    ASSERT_NE(q, nullptr);
    // The last of the 8 old bytes is checked after the growth to 4000, as it would be lost first
    // if too little were copied.
    EXPECT_EQ(q[7], 'b');
    EXPECT_EQ(mtx_free(m, p[2]), 1);
    EXPECT_EQ(mtx_free(m, q), 1);
    EXPECT_EQ(mtx_block_count(m), 0u);
    mtx_close(m);
}

TEST(Mtx, CopyCopiesBytes) {
    MTXID m = MTX_OPEN();
    const char src[] = "abc\0def";
    // The size is 8: seven characters with a zero in the middle, plus the closing zero. A copy
    // that stopped at the first zero would lose "def".
    char *c = (char *)mtx_copy(m, src, sizeof src);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(memcmp(c, src, sizeof src), 0);
    EXPECT_EQ(mtx_block_count(m), 1u);
    mtx_close(m);
}

TEST(Mtx, MovedBlockFollowsNewOwner) {
    MTXID a = MTX_OPEN(), b = MTX_OPEN();
    char *p = (char *)mtx_alloc(a, 32);
    // The destination comes first and the source second. The block keeps its address, so p stays
    // valid under its new owner.
    EXPECT_EQ(mtx_move(b, a, p), 1);
    EXPECT_EQ(mtx_block_count(a), 0u);
    EXPECT_EQ(mtx_block_count(b), 1u);
    mtx_close(a);
    memset(p, 7, 32);  // still valid (ASan would catch a use after free)
    EXPECT_EQ(mtx_free(b, p), 1);
    // Moving within one context keeps it.
    p = (char *)mtx_alloc(b, 1);
    // A move onto itself must not drop the block or list it twice.
    EXPECT_EQ(mtx_move(b, b, p), 1);
    EXPECT_EQ(mtx_block_count(b), 1u);
    mtx_close(b);
}

// The user word of a block starts at 0 (also where a freed block's memory is
// reused) and stays with the block through a resize that moves it, a move to
// another context and the slot shuffles of other blocks' frees.
TEST(Mtx, BlockWordFollowsItsBlock) {
    MTXID a = MTX_OPEN(), b = MTX_OPEN();
    void *blocks[6];
    for (int i = 0; i < 6; i++) {
        blocks[i] = mtx_alloc(a, 24);
        ASSERT_NE(blocks[i], nullptr);
        EXPECT_EQ(*mtx_block_word(blocks[i]), 0u);
        *mtx_block_word(blocks[i]) = 0xC0DE0000u + (uint32_t)i;
    }
    EXPECT_EQ(mtx_free(a, blocks[0]), 1);  // the last block takes slot 0
    blocks[0] = mtx_alloc(a, 24);
    EXPECT_EQ(*mtx_block_word(blocks[0]), 0u);
    *mtx_block_word(blocks[0]) = 0xC0DE0000u;
    // Far larger than the other blocks, so the contents have to go to another place and the word
    // must go with them.
    blocks[1] = mtx_realloc(a, blocks[1], 100000);
    ASSERT_NE(blocks[1], nullptr);
    EXPECT_EQ(mtx_move(b, a, blocks[2]), 1);
    for (int i = 0; i < 6; i++) {
        // Block 2 now belongs to b. It is checked after a has been closed, to show that its word
        // does not depend on the old owner.
        if (i == 2) continue;
        EXPECT_EQ(*mtx_block_word(blocks[i]), 0xC0DE0000u + (uint32_t)i) << i;
    }
    mtx_close(a);
    EXPECT_EQ(*mtx_block_word(blocks[2]), 0xC0DE0002u);
    EXPECT_EQ(mtx_block_count(b), 1u);
    mtx_close(b);
}

TEST(Mtx, BlockArrayGrowsPastKeptSize) {
    // Past 41 slots the array is freed on close; the record still works.
    MTXID m = MTX_OPEN();
    std::vector<void *> v;
    for (int i = 0; i < 100; i++) v.push_back(mtx_alloc(m, 4));
    EXPECT_EQ(mtx_block_count(m), 100u);
    // Freeing every second block reorders the slots of an array that has grown several times; 50
    // of 100 must remain.
    for (int i = 0; i < 100; i += 2) mtx_free(m, v[i]);
    EXPECT_EQ(mtx_block_count(m), 50u);
    mtx_close(m);
    MTXID n = MTX_OPEN();
    // The same id comes back, so this allocation runs on the record whose array was dropped and
    // has to set up a new one.
    EXPECT_EQ(n, m);
    EXPECT_NE(mtx_alloc(n, 4), nullptr);
    mtx_close(n);
}

// Out-of-memory hook.
std::vector<int> g_hook_flags;
// Counts down by one on each call of counting_hook and may go below zero, which still answers 0.
int g_hook_answers;  // how many calls answer 1
// Notes whether this is the first call for the failing request, then answers 1 to ask for another
// try or 0 to give up. With g_hook_answers at 1, the first call answers 1 and the second 0.
int counting_hook(void) {
    g_hook_flags.push_back(mtx_oom_first());
    return g_hook_answers-- > 0 ? 1 : 0;
}
// Takes itself out but still asks for another try, so a second failure of the same request finds
// no hook.
int removing_hook(void) {
    g_hook_flags.push_back(mtx_oom_first());
    mtx_set_oom_hook(nullptr);
    return 1;
}

TEST(MtxOom, HookRetriesThenGivesUp) {
    StackGuard g;
    MTXID m = MTX_OPEN();
    // This first allocation sets up the block array, so the failures armed below hit the request
    // for the block itself.
    ASSERT_NE(mtx_alloc(m, 1), nullptr);  // the block array exists
    g_hook_flags.clear();
    g_hook_answers = 1;
    mtx_set_oom_hook(counting_hook);
    // Two failures: the first calls the hook with flag 1 and it answers 1, the retry fails and
    // calls it with flag 0, and its answer of 0 ends in nil. Since a hook was there to decide, the
    // default message is not printed.
    mtx_test_fail_allocs(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_alloc(m, 10), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_hook_flags, (std::vector<int>{1, 0}));
    EXPECT_EQ(err.find("Out of memory"), std::string::npos);
    EXPECT_EQ(mtx_block_count(m), 1u);
    mtx_close(m);
}

TEST(MtxOom, HookRetrySucceeds) {
    StackGuard g;
    MTXID m = MTX_OPEN();
    ASSERT_NE(mtx_alloc(m, 1), nullptr);
    g_hook_flags.clear();
    // Five retries are on offer, but only one failure is armed, so a single hook call is enough
    // and the recovered failure leaves no message behind.
    g_hook_answers = 5;
    mtx_set_oom_hook(counting_hook);
    mtx_test_fail_allocs(1);
    void *p = mtx_alloc(m, 10);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(g_hook_flags, (std::vector<int>{1}));
    EXPECT_EQ(mtx_block_count(m), 2u);
    EXPECT_TRUE(emi_empty(0));
    mtx_close(m);
}

TEST(MtxOom, NoHookPrintsAndFlushes) {
    StackGuard g;
    MTXID m = MTX_OPEN();
    ASSERT_NE(mtx_alloc(m, 1), nullptr);
    // Left on the stack on purpose: giving up without a hook has to print pending messages as
    // well, and leave the stack empty.
    EMI(2, EMI_MTX_IDS_EXHAUSTED);  // an earlier message
    std::string err;
    {
        PrintCapture pc;
        mtx_test_fail_allocs(1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(mtx_alloc(m, 10), nullptr);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_printed.size(), 2u);  // message 101 and the earlier one
        // Guards the indexing below, because a failed EXPECT on the size does not stop the test.
        if (g_printed.size() == 2u) {
            EXPECT_NE(g_printed[0].find("Out of memory"), std::string::npos);
            EXPECT_NE(g_printed[1].find("run out of mtx ids"), std::string::npos);
        }
    }
    // The text also goes straight to stderr, apart from the handlers that received the two
    // messages.
    EXPECT_NE(err.find("Out of memory\n"), std::string::npos);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_EQ(mtx_block_count(m), 1u);
    mtx_close(m);
}

TEST(MtxOom, HookRemovedDuringEpisode) {
    StackGuard g;
    MTXID m = MTX_OPEN();
    ASSERT_NE(mtx_alloc(m, 1), nullptr);
    g_hook_flags.clear();
    mtx_set_oom_hook(removing_hook);
    // The first failure calls the hook, which removes itself and asks for a retry. The second
    // failure then finds no hook, so the request ends with the default report and the flags hold
    // just one entry.
    mtx_test_fail_allocs(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_alloc(m, 10), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_hook_flags, (std::vector<int>{1}));
    EXPECT_NE(err.find("Out of memory\n"), std::string::npos);
    mtx_close(m);
}

TEST(MtxOom, FailuresLeaveContextsUnchanged) {
    StackGuard g;
    // No hook is set in this test, so each armed failure would print to the test's output.
    testing::internal::CaptureStderr();
    // First block array.
    std::vector<MTXID> drained = drain_free_list();
    // The last drained id is the one that raised the high-water count, so its record has not been
    // used before.
    MTXID fresh = drained.back();  // a new record: no array yet
    // On a record without an array, the first allocation also needs the array. Whichever request
    // fails, the context must stay empty and be able to allocate on the next call.
    mtx_test_fail_allocs(1);
    EXPECT_EQ(mtx_alloc(fresh, 4), nullptr);
    EXPECT_EQ(mtx_block_count(fresh), 0u);
    EXPECT_NE(mtx_alloc(fresh, 4), nullptr);
    // Failed reallocation keeps the old block.
    MTXID m = MTX_OPEN();  // free list empty: new record, array of 4 slots
    char *p = (char *)mtx_alloc(m, 8);
    memcpy(p, "1234567", 8);
    mtx_test_fail_allocs(1);
    // The size of 1 MiB cannot fit in the old 8-byte block, so new memory is needed. The caller
    // still owns p after the nil result.
    EXPECT_EQ(mtx_realloc(m, p, 1 << 20), nullptr);
    EXPECT_STREQ(p, "1234567");
    EXPECT_EQ(mtx_block_count(m), 1u);
    // Failed growth of a full array (4 slots) adds nothing.
    for (int i = 0; i < 3; i++) mtx_alloc(m, 1);
    mtx_test_fail_allocs(1);
    EXPECT_EQ(mtx_alloc(m, 1), nullptr);
    EXPECT_EQ(mtx_block_count(m), 4u);
    // Failed move leaves the block where it was.
    MTXID src = MTX_OPEN();
    void *q = mtx_alloc(src, 1);
    // The target m holds 4 blocks in 4 slots, so taking over q needs a larger array. When that
    // fails, q must stay with src and not be lost between the two.
    mtx_test_fail_allocs(1);
    EXPECT_EQ(mtx_move(m, src, q), 0);
    EXPECT_EQ(mtx_block_count(src), 1u);
    EXPECT_EQ(mtx_block_count(m), 4u);
    // Freeing q from src and p from m shows that ownership is intact, not just the counts.
    EXPECT_EQ(mtx_free(src, q), 1);
    EXPECT_EQ(mtx_free(m, p), 1);
    testing::internal::GetCapturedStderr();
    mtx_close(src);
    mtx_close(m);
    for (MTXID x : drained) mtx_close(x);
}

// The quiet allocation of fast paths: where mtx_alloc would report, retry
// through the hook or grow the block array, it gives nil and changes
// nothing, the test seam's count included; else its block is any block.
TEST(MtxOom, TryAllocGivesUpQuietly) {
    StackGuard g;
    g_hook_flags.clear();
    // The hook is willing to retry, so a call made by the quiet path would show up in
    // g_hook_flags.
    g_hook_answers = 5;
    mtx_set_oom_hook(counting_hook);
    std::vector<MTXID> drained = drain_free_list();
    MTXID m = MTX_OPEN();  // a new record: no block array yet
    MTXID closed = MTX_OPEN();
    mtx_close(closed);
    unsigned blocks = mtx_total_blocks();
    // The last of these is one past the ids handed out so far, the first value that no context has
    // had.
    for (MTXID bad : {MTXID_BAD, closed, (MTXID)-1, (MTXID)mtx_high_water()}) {
        EXPECT_EQ(mtx_try_alloc(bad, 8), nullptr) << bad;
        EXPECT_TRUE(emi_empty(0)) << bad;
    }
    EXPECT_EQ(mtx_try_alloc(m, 8), nullptr);  // no block array to take it
    EXPECT_EQ(mtx_block_count(m), 0u);
    void *first = mtx_alloc(m, 8);  // an array of 4 slots
    ASSERT_NE(first, nullptr);
    // One failure is armed. The quiet call sees it and gives nil without using it up, so the
    // ordinary allocation after it still meets the failure and needs its one retry.
    mtx_test_fail_allocs(1);
    EXPECT_EQ(mtx_try_alloc(m, 600), nullptr);  // the seam on, and no retry
    EXPECT_TRUE(g_hook_flags.empty());
    EXPECT_NE(mtx_alloc(m, 600), nullptr);  // its first request still fails: one retry
    EXPECT_EQ(g_hook_flags, (std::vector<int>{1}));
    // With the two blocks made so far, these two fill the array's 4 slots.
    for (int i = 0; i < 2; i++) {
        char *p = (char *)mtx_try_alloc(m, 600);  // past the kept sizes: from the heap
        ASSERT_NE(p, nullptr) << i;
        memset(p, 'x', 600);
        EXPECT_EQ(*mtx_block_word(p), 0u);
    }
    EXPECT_EQ(mtx_try_alloc(m, 8), nullptr);  // the array full
    EXPECT_EQ(mtx_block_count(m), 4u);
    EXPECT_TRUE(emi_empty(0));
    // Gives back one slot, after which the quiet call works again without growing the array.
    EXPECT_EQ(mtx_free(m, first), 1);
    EXPECT_NE(mtx_try_alloc(m, 8), nullptr);
    mtx_close(m);
    // The ordinary and the quiet blocks are both counted and released with their context, so the
    // total is back where it was.
    EXPECT_EQ(mtx_total_blocks(), blocks);
    for (MTXID x : drained) mtx_close(x);
}

TEST(MtxBadId, CaughtWithMessage) {
    StackGuard g;
    MTXID closed = MTX_OPEN();
    // This block goes when its context closes, so blk is a stale pointer below. The calls can take
    // it only because a bad id is turned away before the block is looked at.
    void *blk = mtx_alloc(closed, 4);
    MTXID live = MTX_OPEN();
    void *mine = mtx_alloc(live, 4);
    mtx_close(closed);
    unsigned opened = mtx_open_count(), blocks = mtx_total_blocks();
    // The list covers a closed id, negative and far too large values, and the first id not yet
    // handed out, which lies just past the valid range.
    for (MTXID bad : {MTXID_BAD, closed, (MTXID)-1, (MTXID)mtx_high_water(), (MTXID)123456789}) {
        SCOPED_TRACE(bad);
        // Clears the message after checking it, so that each call has to leave its own and a
        // missing one is not covered by the one before.
        auto expect_msg = [&] {
            EXPECT_EQ(emi_top(0), EMI_MTX_BAD_ID);
            emi_clear(0);
        };
        EXPECT_EQ(mtx_alloc(bad, 4), nullptr);
        expect_msg();
        EXPECT_EQ(mtx_realloc(bad, blk, 8), nullptr);
        expect_msg();
        EXPECT_EQ(mtx_free(bad, blk), 0);
        expect_msg();
        EXPECT_EQ(mtx_copy(bad, "x", 1), nullptr);
        expect_msg();
        // A move has two ids that can be wrong. Here it is the source and in the next call the
        // destination; in both cases the block must stay with its owner.
        EXPECT_EQ(mtx_move(live, bad, mine), 0);
        expect_msg();
        EXPECT_EQ(mtx_move(bad, live, mine), 0);
        expect_msg();
        EXPECT_EQ(mtx_set_parent(bad, live), 0);
        expect_msg();
        EXPECT_EQ(mtx_set_parent(live, bad), 0);
        expect_msg();
        // Closing or clearing a bad id still returns 1. The message is the only sign, so callers
        // cannot learn of it from the result.
        EXPECT_EQ(mtx_close(bad), 1);
        expect_msg();
        EXPECT_EQ(mtx_clear(bad), 1);
        expect_msg();
        EXPECT_EQ(mtx_get_parent(bad), MTXID_BAD);
        // Asking for the parent of MTXID_BAD gives MTXID_BAD without a message, so a walk up the
        // parents may run past the root.
        if (bad != MTXID_BAD) expect_msg();
        EXPECT_TRUE(emi_empty(0));
        EXPECT_EQ(mtx_open_count(), opened);
        EXPECT_EQ(mtx_total_blocks(), blocks);
    }
    EXPECT_EQ(mtx_block_count(live), 1u);
    EXPECT_EQ(mtx_get_parent(live), MTXID_BAD);
    mtx_close(live);
}

TEST(MtxDeath, ForeignPointerStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MTXID a = MTX_OPEN(), b = MTX_OPEN();
    void *p = mtx_alloc(a, 4);
    // The block is owned by a, so naming b is a programming error that stops the process instead
    // of returning 0. The statement runs in a child, so p is still valid here afterwards.
    EXPECT_DEATH(mtx_free(b, p), "Assertion failed: file .*mtx\\.cpp, line [0-9]+");
    EXPECT_DEATH(mtx_realloc(b, p, 8), "Assertion failed: file .*mtx\\.cpp, line [0-9]+");
    EXPECT_DEATH(mtx_move(a, b, p), "Assertion failed: file .*mtx\\.cpp, line [0-9]+");
    // Unlike an allocation, a copy of zero bytes is not allowed and stops the program.
    EXPECT_DEATH(mtx_copy(a, "x", 0), "Assertion failed: size > 0, file .*mtx\\.cpp");
    // A block moved away belongs to its old context no more, even when that
    // context has a block in the slot it had.
    void *q = mtx_alloc(a, 4);
    ASSERT_EQ(mtx_move(b, a, p), 1);
    EXPECT_DEATH(mtx_free(a, p), "Assertion failed: file .*mtx\\.cpp, line [0-9]+");
    // The moved block is freed through its new owner, which shows that the calls that stopped
    // their child processes changed nothing here.
    EXPECT_EQ(mtx_free(b, p), 1);
    EXPECT_EQ(mtx_free(a, q), 1);
    mtx_close(a);
    mtx_close(b);
}

// Reference model of the context tree and the block sets.
struct ModelCtx {
    // MTXID_BAD marks a root, so walks up the tree end on it.
    MTXID parent = MTXID_BAD;
    std::vector<MTXID> children;                                  // newest first
    std::map<char *, std::pair<unsigned, unsigned char>> blocks;  // size, fill
};

// A plain copy of the expected state, kept in step with the real contexts by the random test. It
// predicts ids as well as contents: the order of children and of the free list must match the real
// one, or the next open gives an unexpected id.
struct Model {
    std::map<MTXID, ModelCtx> ctx;
    std::vector<MTXID> freelist;  // back = next id to hand out
    int next_new;

    // Lists a context before its children, and each child with everything below it before the next
    // child.
    void collect(MTXID id, std::vector<MTXID> &out) {
        out.push_back(id);
        for (MTXID c : ctx[id].children) collect(c, out);
    }
    void unlink(MTXID id) {
        MTXID p = ctx[id].parent;
        // A root is on no child list, so there is no entry to erase.
        if (p == MTXID_BAD) return;
        auto &ch = ctx[p].children;
        ch.erase(std::find(ch.begin(), ch.end(), id));
        ctx[id].parent = MTXID_BAD;
    }
    void close(MTXID id, bool clear) {
        // A cleared context stays where it is, so only a real close takes it off its parent's
        // list.
        if (!clear) unlink(id);
        // The whole subtree is listed before any entry is erased, because the walk reads the child
        // lists held in those entries.
        std::vector<MTXID> all;
        collect(id, all);
        for (MTXID x : all) {
            // The cleared context keeps its entry and id and only loses blocks and children; its
            // descendants go on to the free list. Closing a over a1, a11 and a2 pushes them in
            // that order, so a2 is the next id handed out.
            if (clear && x == id) {
                ctx[x].blocks.clear();
                ctx[x].children.clear();
                continue;
            }
            ctx.erase(x);
            freelist.push_back(x);
        }
    }
    bool is_ancestor_or_self(MTXID a, MTXID of) {
        // Climbs from the possible descendant to its root. It ends because links that would form a
        // ring never enter the model.
        for (MTXID x = of; x != MTXID_BAD; x = ctx[x].parent)
            if (x == a) return true;
        return false;
    }
};

// Byte i must be the fill plus i, cut to 8 bits: with fill 250, byte 10 is 260 - 256 = 4. Since
// neighbouring bytes differ, shifted contents are noticed too. It stops at the first wrong byte to
// report one failure per block.
void check_block(char *p, unsigned size, unsigned char fill) {
    for (unsigned i = 0; i < size; i++)
        if ((unsigned char)p[i] != (unsigned char)(fill + i)) {
            ADD_FAILURE() << "block content changed at " << i;
            return;
        }
}

void fill_block(char *p, unsigned size, unsigned char fill) {
    for (unsigned i = 0; i < size; i++) p[i] = (char)(fill + i);
}

TEST(MtxModel, RandomOperations) {
    StackGuard g;
    // With the free list empty at the start, the model can begin with an empty list of its own and
    // predict each id from then on.
    std::vector<MTXID> drained = drain_free_list();
    // Contexts and blocks that exist already, the drained ones among them, are not in the model,
    // so later totals are compared against these bases.
    unsigned base_open = mtx_open_count();
    unsigned base_blocks = mtx_total_blocks();
    Model m;
    m.next_new = mtx_high_water();
    // The fixed seed gives the same random numbers in each run.
    std::mt19937 rng(20261221);
    auto pick_ctx = [&]() -> MTXID {
        auto it = m.ctx.begin();
        // Needs at least one context, as the remainder by zero is undefined. The first branch of
        // the loop sees to that by opening one whenever the model is empty.
        std::advance(it, rng() % m.ctx.size());
        return it->first;
    };
    auto pick_block = [&](MTXID id) -> char * {
        auto &b = m.ctx[id].blocks;
        auto it = b.begin();
        // Needs a context with blocks; callers skip the step when there are none.
        std::advance(it, rng() % b.size());
        return it->first;
    };
    const int OPS = 100000;
    // Stops at the first failure, because after that the model and the real state may differ and
    // later reports would mean little.
    for (int op = 0; op < OPS && !HasFailure(); op++) {
        unsigned r = rng() % 100;
        // The bounds on r are cumulative percentages: 8 for open, 3 for close, 2 for clear, 37 for
        // alloc, and so on. With 60 contexts open, values below 8 fall through to the close
        // branch, which keeps the number from growing further.
        if (m.ctx.empty() || (r < 8 && m.ctx.size() < 60)) {
            MTXID expect = m.freelist.empty() ? m.next_new : m.freelist.back();
            MTXID id = MTX_OPEN();
            ASSERT_EQ(id, expect);
            if (m.freelist.empty())
                m.next_new++;
            else
                m.freelist.pop_back();
            // Indexing is enough to add an empty entry: no parent, no children, no blocks.
            m.ctx[id];
        } else if (r < 11) {
            MTXID id = pick_ctx();
            EXPECT_EQ(mtx_close(id), 1);
            m.close(id, false);
        } else if (r < 13) {
            MTXID id = pick_ctx();
            EXPECT_EQ(mtx_clear(id), 1);
            m.close(id, true);
        } else if (r < 50) {
            MTXID id = pick_ctx();
            // About one allocation in three asks for 0 bytes, so zero-size blocks are mixed in
            // with the rest.
            unsigned size = rng() % 3 == 0 ? 0 : rng() % 200;
            char *p = (char *)mtx_alloc(id, size);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(m.ctx[id].blocks.count(p), 0u);
            unsigned char fill = (unsigned char)rng();
            fill_block(p, size, fill);
            m.ctx[id].blocks[p] = {size, fill};
        } else if (r < 60) {
            MTXID id = pick_ctx();
            if (m.ctx[id].blocks.empty()) continue;
            char *p = pick_block(id);
            // Size and fill are copied out of the map, so they stay usable after the entry is
            // erased below.
            auto [size, fill] = m.ctx[id].blocks[p];
            unsigned nsize = rng() % 400;
            char *q = (char *)mtx_realloc(id, p, nsize);
            ASSERT_NE(q, nullptr);
            // Only the part common to both sizes is kept: going from 150 to 40 bytes leaves 40 to
            // check.
            check_block(q, std::min(size, nsize), fill);
            // Erased before the new entry goes in, because q may equal p and the other order would
            // delete the new entry.
            m.ctx[id].blocks.erase(p);
            fill_block(q, nsize, fill);
            m.ctx[id].blocks[q] = {nsize, fill};
        } else if (r < 78) {
            MTXID id = pick_ctx();
            if (m.ctx[id].blocks.empty()) continue;
            char *p = pick_block(id);
            auto [size, fill] = m.ctx[id].blocks[p];
            check_block(p, size, fill);
            EXPECT_EQ(mtx_free(id, p), 1);
            m.ctx[id].blocks.erase(p);
        } else if (r < 86) {
            MTXID src = pick_ctx(), dst = pick_ctx();
            if (m.ctx[src].blocks.empty()) continue;
            char *p = pick_block(src);
            EXPECT_EQ(mtx_move(dst, src, p), 1);
            // Source and destination may be the same context, so the record is copied out before
            // it is erased and then put back under the destination.
            auto v = m.ctx[src].blocks[p];
            m.ctx[src].blocks.erase(p);
            m.ctx[dst].blocks[p] = v;
        } else if (r < 95) {
            MTXID parent = pick_ctx(), child = pick_ctx();
            int got = mtx_set_parent(parent, child);
            if (parent == child) {
                EXPECT_EQ(got, 1);
            } else if (m.is_ancestor_or_self(child, parent)) {
                // The child is above the intended parent, so the link would form a ring. The model
                // is left alone, and the message is cleared so that the later checks for an empty
                // stack hold.
                EXPECT_EQ(got, 0);
                EXPECT_EQ(emi_top(0), EMI_MTX_CHILD_OF_DESCENDANT);
                emi_clear(0);
            } else {
                EXPECT_EQ(got, 1);
                // The old link goes first so that the child is on one list only; then it is put at
                // the front of the new list, the order in which a close will collect it.
                m.unlink(child);
                m.ctx[child].parent = parent;
                auto &ch = m.ctx[parent].children;
                ch.insert(ch.begin(), child);
            }
        } else {
            // A closed or never opened id.
            MTXID bad = m.freelist.empty() ? MTXID_BAD : m.freelist[rng() % m.freelist.size()];
            EXPECT_EQ(mtx_alloc(bad, 8), nullptr);
            EXPECT_EQ(emi_top(0), EMI_MTX_BAD_ID);
            emi_clear(0);
        }
        EXPECT_EQ(mtx_open_count(), base_open + m.ctx.size());
        // The count of open contexts is compared on each step that gets this far, but the full
        // walk over links, counts and bytes is costly, so it runs on every 500th step and on the
        // last.
        if (op % 500 == 0 || op == OPS - 1) {
            unsigned total = 0;
            for (auto &[id, c] : m.ctx) {
                EXPECT_TRUE(mtx_is_open(id));
                EXPECT_EQ(mtx_get_parent(id), c.parent);
                EXPECT_EQ(mtx_block_count(id), c.blocks.size());
                total += (unsigned)c.blocks.size();
                for (auto &[p, v] : c.blocks) check_block(p, v.first, v.second);
            }
            for (MTXID id : m.freelist) EXPECT_FALSE(mtx_is_open(id));
            EXPECT_EQ(mtx_total_blocks(), base_blocks + total);
        }
    }
    // Expected messages were cleared where they arose, so one left here came from a call that
    // should have been silent.
    EXPECT_TRUE(emi_empty(0));
    // Close the roots; every block goes (LeakSanitizer checks the rest).
    std::vector<MTXID> roots;
    for (auto &[id, c] : m.ctx)
        if (c.parent == MTXID_BAD) roots.push_back(id);
    // Closing the roots closes everything below them. Closing the other contexts by id as well
    // would run into ids that are closed by then.
    for (MTXID id : roots) mtx_close(id);
    EXPECT_EQ(mtx_open_count(), base_open);
    EXPECT_EQ(mtx_total_blocks(), base_blocks);
    for (MTXID x : drained) mtx_close(x);
}

}  // namespace
