// Name tables: stable ids in order of first addition, slot order after
// deletes, growth, clearing and memory failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emi.h"
#include "ntbl.h"

namespace {

// A step of a traversal with the name copied into a string, so a whole walk can be compared with
// == in slot order.
struct Entry {
    int id;
    std::string name;
    NTBL_VALUE value;
    bool operator==(const Entry &o) const { return id == o.id && name == o.name && value == o.value; }
};

// Collects entries until ntbl_trav_next returns 0. Zero can mark the end because ids start at 1,
// and running to the end is what makes the traversal free itself.
std::vector<Entry> traverse(NTBL *t) {
    std::vector<Entry> out;
    NTBLT *tv = ntbl_trav_start(t);
    EXPECT_NE(tv, nullptr);
    const char *n;
    NTBL_VALUE v;
    int id;
    while (tv && (id = ntbl_trav_next(tv, &n, &v)) != 0) out.push_back({id, n, v});
    return out;
}

TEST(Ntbl, IdsInOrderOfAddition) {
    NTBL *t = ntbl_create(MTXID_BAD);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ntbl_add(t, "a", 10), 1);
    EXPECT_EQ(ntbl_add(t, "b", 20), 2);
    EXPECT_EQ(ntbl_add(t, "c", 30), 3);
    // Adding a name already present replaces its value and returns the old id, so the count below
    // stays 3.
    EXPECT_EQ(ntbl_add(t, "b", 21), 2);
    EXPECT_EQ(ntbl_count(t), 3);
    EXPECT_EQ(ntbl_get_value(t, "b"), 21);
    // Lookup is case-sensitive. An unknown name gives 0, which the caller cannot tell from a
    // stored 0.
    EXPECT_EQ(ntbl_get_value(t, "B"), 0);
    EXPECT_EQ(ntbl_get_value(t, "absent"), 0);
    const char *name = nullptr;
    NTBL_VALUE v = 0;
    EXPECT_EQ(ntbl_get_by_id(t, 3, &name, &v), 1);
    EXPECT_STREQ(name, "c");
    EXPECT_EQ(v, 30);
    // Either output pointer may be null when only the existence of the id matters.
    EXPECT_EQ(ntbl_get_by_id(t, 2, nullptr, nullptr), 1);
    for (int bad : {0, -1, 4, 1000}) EXPECT_EQ(ntbl_get_by_id(t, bad, &name, &v), 0) << bad;
    ntbl_destroy(t);
}

TEST(Ntbl, DeleteMovesLastIntoHole) {
    NTBL *t = ntbl_create(MTXID_BAD);
    ntbl_add(t, "a", 1);
    ntbl_add(t, "b", 2);
    ntbl_add(t, "c", 3);
    EXPECT_EQ(ntbl_delete(t, "a"), 1);
    EXPECT_EQ(ntbl_delete(t, "a"), 0);
    // Deleting a moved c into its slot, leaving c, b. The new name goes behind them and takes id
    // 4, not the freed 1.
    EXPECT_EQ(ntbl_add(t, "d", 4), 4);
    EXPECT_EQ(traverse(t), (std::vector<Entry>{{3, "c", 3}, {2, "b", 2}, {4, "d", 4}}));
    // Ids are found wherever their entries moved.
    const char *name;
    EXPECT_EQ(ntbl_get_by_id(t, 3, &name, nullptr), 1);
    EXPECT_STREQ(name, "c");
    EXPECT_EQ(ntbl_get_by_id(t, 1, &name, nullptr), 0);
    EXPECT_EQ(ntbl_delete(t, "d"), 1);  // the last slot
    EXPECT_EQ(traverse(t), (std::vector<Entry>{{3, "c", 3}, {2, "b", 2}}));
    // Re-adding a deleted name gives a new id.
    EXPECT_EQ(ntbl_add(t, "a", 5), 5);
    ntbl_destroy(t);
}

TEST(Ntbl, ClearKeepsCounting) {
    NTBL *t = ntbl_create(MTXID_BAD);
    ntbl_add(t, "x", 1);
    ntbl_add(t, "y", 2);
    // Counted after both additions, so the drop by two below comes from the names alone and the
    // array stays allocated.
    unsigned blocks = mtx_total_blocks();
    EXPECT_EQ(ntbl_clear(t), 1);
    EXPECT_EQ(mtx_total_blocks(), blocks - 2);  // the name copies are gone
    EXPECT_EQ(ntbl_count(t), 0);
    EXPECT_EQ(ntbl_get_value(t, "x"), 0);
    EXPECT_TRUE(traverse(t).empty());
    // Ids 1 and 2 were used before the clear, so numbering goes on at 3 even for the same name.
    EXPECT_EQ(ntbl_add(t, "x", 7), 3);
    EXPECT_EQ(ntbl_get_value(t, "x"), 7);
    ntbl_destroy(t);
}

TEST(Ntbl, ArrayGrowsByHalf) {
    NTBL *t = ntbl_create(MTXID_BAD);
    EXPECT_EQ(ntbl_capacity(t), 10);
    // The array grows only when a name finds it full: 10 + 10/2 = 15 at the 11th, then 15 + 15/2 =
    // 22 at the 16th, with integer division.
    int expect_cap[] = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 15, 15, 15, 15, 15, 22};
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(ntbl_add(t, ("n" + std::to_string(i)).c_str(), i + 1), i + 1);
        EXPECT_EQ(ntbl_capacity(t), expect_cap[i]) << "after name " << i + 1;
    }
    for (int i = 0; i < 16; i++) EXPECT_EQ(ntbl_get_value(t, ("n" + std::to_string(i)).c_str()), i + 1);
    ntbl_destroy(t);
}

TEST(Ntbl, TraversalAndParent) {
    MTXID owner = MTX_OPEN();
    unsigned open = mtx_open_count();
    NTBL *t = ntbl_create(owner);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mtx_get_parent(ntbl_mtx(t)), owner);
    // A table opens two contexts, and owner is already included in the open count.
    EXPECT_EQ(mtx_open_count(), open + 2);
    unsigned blocks = mtx_block_count(ntbl_mtx(t));
    NTBLT *tv = ntbl_trav_start(t);
    EXPECT_EQ(ntbl_trav_next(tv, nullptr, nullptr), 0);  // empty: ends and frees itself
    EXPECT_EQ(mtx_block_count(ntbl_mtx(t)), blocks);
    // A value wider than 32 bits shows that it is not cut to an int on the way.
    ntbl_add(t, "p", 0x7fffffffffffLL);
    EXPECT_EQ(traverse(t), (std::vector<Entry>{{1, "p", 0x7fffffffffffLL}}));
    ntbl_trav_start(t);  // abandoned, freed with the table
    // Closing the owner also closes the table's two contexts, so no ntbl_destroy follows; the
    // count ends one lower because owner itself is gone.
    mtx_close(owner);
    EXPECT_EQ(mtx_open_count(), open - 1);
}

TEST(Ntbl, MemoryFailuresLeaveTableUnchanged) {
    emi_clear(0);
    testing::internal::CaptureStderr();
    unsigned open = mtx_open_count();
    mtx_test_fail_allocs(1000);
    EXPECT_EQ(ntbl_create(MTXID_BAD), nullptr);
    mtx_test_fail_allocs(0);
    // A failed creation must leave no context open behind it.
    EXPECT_EQ(mtx_open_count(), open);
    NTBL *t = ntbl_create(MTXID_BAD);
    ASSERT_NE(t, nullptr);
    // Ten names fill the first array exactly.
    for (int i = 0; i < 10; i++) ntbl_add(t, ("m" + std::to_string(i)).c_str(), i + 1);
    // The 11th name needs a larger array and a copy: both fail.
    mtx_test_fail_allocs(1000);
    EXPECT_EQ(ntbl_add(t, "m10", 11), 0);
    EXPECT_EQ(ntbl_add(t, "m3", 40), 4);  // replacing needs no memory
    mtx_test_fail_allocs(0);
    EXPECT_EQ(ntbl_count(t), 10);
    EXPECT_EQ(ntbl_get_value(t, "m10"), 0);
    EXPECT_EQ(ntbl_get_value(t, "m3"), 40);
    EXPECT_EQ(ntbl_add(t, "m10", 11), 11);  // no id was used up
    // Opening and closing a context at once yields an id that is no longer valid.
    MTXID gone = MTX_OPEN();
    mtx_close(gone);
    EXPECT_EQ(ntbl_create(gone), nullptr);
    EXPECT_EQ(emi_top(0), EMI_MTX_BAD_ID);
    // The two extra contexts belong to t; the refused creation added none.
    EXPECT_EQ(mtx_open_count(), open + 2);
    testing::internal::GetCapturedStderr();
    emi_clear(0);
    ntbl_destroy(t);
}

TEST(NtblDeath, BadHandleStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Large enough and aligned for either handle type, with a signature field that reads as zero.
    alignas(16) static char zero[256] = {};
    EXPECT_DEATH(ntbl_add((NTBL *)zero, "a", 1), "ntbl->signature == NTBL_SIGNATURE");
    EXPECT_DEATH(ntbl_get_value(nullptr, "a"), "ntbl->signature == NTBL_SIGNATURE");
    EXPECT_DEATH(ntbl_trav_next((NTBLT *)zero, nullptr, nullptr), "ntblt->signature == NTBL_SIGNATURE");
}

}  // namespace
