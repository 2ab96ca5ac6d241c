/*
 * Exercises a linked list that carries its own cursor and stores either a caller's pointer or an
 * owned copy of the bytes. The fixture makes a fresh list for each test and destroys what is left
 * afterwards. Tests change the list, then compare its nodes and cursor through contents, which
 * collects them with a dump callback. Many calls work on the cursor node, so the order of calls
 * decides what the next one sees. Failures are told apart by errno: EEXIST for a bad handle,
 * ENOENT for a missing node.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "plat/Linklist.h"

namespace {

class LinklistTest : public ::testing::Test {
protected:
    Linklist_t *list = nullptr;
    Linklist_t *other = nullptr;
    // Separate arrays give each text its own address, so a test can tell by pointer which node it
    // got.
    char a[2] = "a", b[2] = "b", c[2] = "c";

    void SetUp() override { ASSERT_EQ(Linklist_Create(&list, "test"), 1); }
    void TearDown() override {
        // Linklist_Destroy sets the handle to null, so a list that a test has already destroyed is
        // skipped here.
        if (list) Linklist_Destroy(&list);
        if (other) Linklist_Destroy(&other);
    }
    // The nodes hold the addresses of a, b and c, not copies. A failed assertion in here ends only
    // this helper, not the test that called it.
    void abc() {
        ASSERT_EQ(Linklist_Append(list, a), 1);
        ASSERT_EQ(Linklist_Append(list, b), 1);
        ASSERT_EQ(Linklist_Append(list, c), 1);
    }
    // The texts of the nodes, first to last; the cursor node is marked with '*'.
    static std::string &printed() {
        // The dump callback has no parameter for user data, so the text is gathered in a static
        // string. It outlives each test and must be cleared before use.
        static std::string out;
        return out;
    }
    static void printer(int, const void *data, int, int is_cursor) {
        printed() += static_cast<const char *>(data);
        if (is_cursor) printed() += '*';
    }
    // Capturing stdout keeps whatever the dump prints itself out of the test log; only the text
    // gathered by the callback counts.
    std::string contents(Linklist_t *l) {
        printed().clear();
        testing::internal::CaptureStdout();
        Linklist_Dump(l, printer);
        testing::internal::GetCapturedStdout();
        return printed();
    }
};

TEST_F(LinklistTest, InvalidHandles) {
    errno = 0;
    EXPECT_EQ(Linklist_Count(nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(Linklist_Append(nullptr, a), 0);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(Linklist_ForEach(nullptr, [](void *) { return 0; }), -1);
    EXPECT_EQ(errno, EEXIST);

    // A record without the magic word is refused.
    alignas(64) unsigned char junk[128];
    // The alignment and size let the bytes be read as a list record, while the fill pattern makes
    // its magic word wrong.
    memset(junk, 0x5a, sizeof junk);
    Linklist_t *bad = reinterpret_cast<Linklist_t *>(junk);
    errno = 0;
    EXPECT_EQ(Linklist_GotoFirst(bad), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Linklist_IsValid(bad), 0);
    Linklist_t *null_handle = nullptr;
    EXPECT_EQ(Linklist_Destroy(&null_handle), 0);

    // A handle that holds a valid list is not created again.
    errno = 0;
    EXPECT_EQ(Linklist_Create(&list, "again"), 0);
    EXPECT_EQ(errno, EEXIST);
    // A stale handle is replaced.
    Linklist_t *stale = bad;
    // Linklist_Create examines what the handle already points to, so a handle must be null or
    // point to readable memory before the call.
    ASSERT_EQ(Linklist_Create(&stale, "fresh"), 1);
    EXPECT_NE(stale, bad);
    EXPECT_EQ(Linklist_Destroy(&stale), 1);
    EXPECT_EQ(stale, nullptr);
}

TEST_F(LinklistTest, EmptyList) {
    EXPECT_EQ(Linklist_Count(list), 0);
    void *d = nullptr;
    errno = 0;
    EXPECT_EQ(Linklist_GetFirst(list, &d), 0);
    EXPECT_EQ(errno, ENOENT);
    // Moving to either end of an empty list succeeds, although fetching the first item fails.
    // Success here does not mean that there is a cursor node.
    EXPECT_EQ(Linklist_GotoFirst(list), 1);
    EXPECT_EQ(Linklist_GotoLast(list), 1);
    errno = 0;
    EXPECT_EQ(Linklist_GotoNext(list), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(Linklist_Delete(list), 0);
    EXPECT_EQ(errno, ENOENT);
    // An empty list gives -1, the same as a bad handle, and not a count of 0.
    EXPECT_EQ(Linklist_ForEach(list, [](void *) { return 0; }), -1);
    errno = 0;
    EXPECT_EQ(Linklist_PopLast(list, &d), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(Linklist_Goto(list, 0), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LinklistTest, AppendKeepsCursorOnFirstAndDeleteMovesOn) {
    abc();
    EXPECT_EQ(contents(list), "a*bc");
    ASSERT_EQ(Linklist_Delete(list), 1);
    // Deleting the cursor node moves the cursor to the node after it.
    EXPECT_EQ(contents(list), "b*c");
    ASSERT_EQ(Linklist_GotoLast(list), 1);
    ASSERT_EQ(Linklist_Delete(list), 1);
    void *d = nullptr;
    errno = 0;
    EXPECT_EQ(Linklist_GetData(list, &d), 0);
    EXPECT_EQ(errno, ENOENT);
    // The deleted node was the last, so the cursor did not fall back to "b": no star is printed,
    // and reading data failed just before.
    EXPECT_EQ(contents(list), "b");
}

TEST_F(LinklistTest, GotoByIndexAndStepping) {
    abc();
    void *d = nullptr;
    ASSERT_EQ(Linklist_GetAt(list, 1, &d), 1);
    EXPECT_EQ(d, b);
    // With three nodes the highest index is 2, so 3 is the nearest bad value above. A failed jump
    // must leave the cursor on "b".
    for (int bad : {3, 100, -1}) {
        errno = 0;
        EXPECT_EQ(Linklist_Goto(list, bad), 0) << bad;
        EXPECT_EQ(errno, ENOENT);
        ASSERT_EQ(Linklist_GetData(list, &d), 1);
        EXPECT_EQ(d, b) << "cursor moved on index " << bad;
    }
    ASSERT_EQ(Linklist_GetNext(list, &d), 1);
    EXPECT_EQ(d, c);
    errno = 0;
    EXPECT_EQ(Linklist_GotoNext(list), 0);
    EXPECT_EQ(errno, ENOENT);
    // Arriving at "b" shows that the failed step past the end left the cursor on "c" and did not
    // clear it.
    ASSERT_EQ(Linklist_GetPrev(list, &d), 1);
    EXPECT_EQ(d, b);
    ASSERT_EQ(Linklist_GetFirst(list, &d), 1);
    EXPECT_EQ(d, a);
    errno = 0;
    EXPECT_EQ(Linklist_GotoPrev(list), 0);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(Linklist_GetLast(list, &d), 1);
    EXPECT_EQ(d, c);
}

TEST_F(LinklistTest, CopiesAreOwnedAndReferencesAreNot) {
    char buf[8] = "copy";
    // The size of 5 includes the closing zero of "copy", so the stored bytes can be read back as a
    // string.
    ASSERT_EQ(Linklist_AppendCopy(list, buf, 5), 1);
    ASSERT_EQ(Linklist_AddCopy(list, "two", 4), 1);
    ASSERT_EQ(Linklist_Append(list, a), 1);
    // Overwriting the source shows that the list kept its own bytes and not the address of buf.
    strcpy(buf, "XXXX");
    size_t size = 99;
    ASSERT_EQ(Linklist_GotoFirst(list), 1);
    EXPECT_EQ(Linklist_IsCopy(list, &size), 1);
    EXPECT_EQ(size, 5u);
    void *d = nullptr;
    ASSERT_EQ(Linklist_GetData(list, &d), 1);
    EXPECT_STREQ(static_cast<char *>(d), "copy");
    EXPECT_NE(d, static_cast<void *>(buf));
    char out[8] = {};
    ASSERT_EQ(Linklist_GetDataCopy(list, out, 5), 1);
    EXPECT_STREQ(out, "copy");
    // Reading past an owned copy is refused.
    errno = 0;
    EXPECT_EQ(Linklist_GetDataCopy(list, out, 6), 0);
    EXPECT_EQ(errno, EINVAL);
    // Index 2 holds the plain reference. Its reported size is 0, which must replace the 5 left by
    // the earlier call.
    ASSERT_EQ(Linklist_Goto(list, 2), 1);
    EXPECT_EQ(Linklist_IsCopy(list, &size), 0);
    EXPECT_EQ(size, 0u);
    char popped[8] = {};
    ASSERT_EQ(Linklist_PopLast(list, &d), 1);
    // Popping a reference hands back the caller's own pointer. For an owned copy, the next call
    // places the bytes in the caller's buffer instead.
    EXPECT_EQ(d, a);
    ASSERT_EQ(Linklist_PopLastCopy(list, popped, 4), 1);
    EXPECT_STREQ(popped, "two");
    EXPECT_EQ(Linklist_Count(list), 1);
    errno = 0;
    // The cursor stood on index 2, the first node popped, so none is left. The result is 0 for a
    // reference as well, and only errno tells the two apart.
    EXPECT_EQ(Linklist_IsCopy(list, nullptr), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LinklistTest, InsertBefore) {
    // On an empty list the new node becomes the cursor.
    ASSERT_EQ(Linklist_InsertBefore(list, b), 1);
    EXPECT_EQ(contents(list), "b*");
    ASSERT_EQ(Linklist_InsertBefore(list, a), 1);
    // The cursor stays on its old node, so a run of inserts comes out in call order in front of
    // it.
    EXPECT_EQ(contents(list), "ab*");
    ASSERT_EQ(Linklist_Append(list, c), 1);
    ASSERT_EQ(Linklist_GotoLast(list), 1);
    ASSERT_EQ(Linklist_InsertBefore(list, b), 1);
    EXPECT_EQ(contents(list), "abbc*");
    // No cursor: the node goes to the front and nothing is lost.
    ASSERT_EQ(Linklist_Delete(list), 1);
    char z[2] = "z";
    ASSERT_EQ(Linklist_InsertBefore(list, z), 1);
    // There is no star, so an insert without a cursor does not set one on a list that has nodes.
    EXPECT_EQ(contents(list), "zabb");
}

TEST_F(LinklistTest, Finding) {
    // This has the same text as a but another address, so the pointer checks show which of the two
    // a search found.
    char a2[2] = "a";
    char ab[4] = "abc";
    ASSERT_EQ(Linklist_Append(list, a), 1);
    ASSERT_EQ(Linklist_Append(list, ab), 1);
    ASSERT_EQ(Linklist_Append(list, a2), 1);
    void *d = nullptr;
    // FindNext from a matching node finds that node.
    ASSERT_EQ(Linklist_FindString(list, "a"), 1);
    ASSERT_EQ(Linklist_GetData(list, &d), 1);
    EXPECT_EQ(d, a);
    ASSERT_EQ(Linklist_FindNextString(list, "a"), 1);
    ASSERT_EQ(Linklist_GetData(list, &d), 1);
    EXPECT_EQ(d, a);
    // Searching starts at the cursor node itself, so a caller who wants the next match must step
    // on first or will find the same node again.
    ASSERT_EQ(Linklist_GotoNext(list), 1);
    ASSERT_EQ(Linklist_FindNextString(list, "a"), 1);
    ASSERT_EQ(Linklist_GetData(list, &d), 1);
    EXPECT_EQ(d, a2);

    // Only the first two characters of "abX" are compared, so "abc" matches. The cursor was on the
    // last node, which shows that this search starts from the front.
    ASSERT_EQ(Linklist_FindPrefix(list, "abX", 2), 1);
    ASSERT_EQ(Linklist_GetData(list, &d), 1);
    EXPECT_EQ(d, ab);
    errno = 0;
    // A prefix of length zero matches nothing, although every text could be said to start with it.
    EXPECT_EQ(Linklist_FindPrefix(list, "a", 0), 0);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(Linklist_FindPointer(list, a2), 1);
    ASSERT_EQ(Linklist_GetData(list, &d), 1);
    EXPECT_EQ(d, a2);

    // Not found: ENOENT and the cursor on the last node.
    ASSERT_EQ(Linklist_GotoFirst(list), 1);
    errno = 0;
    EXPECT_EQ(Linklist_FindNextString(list, "zz"), 0);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(Linklist_GetData(list, &d), 1);
    EXPECT_EQ(d, a2);

    // The comparison follows strcmp: 0 means a match.
    auto by_first_char = [](const void *data, const void *key) {
        return *static_cast<const char *>(data) == *static_cast<const char *>(key) ? 0 : 1;
    };
    ASSERT_EQ(Linklist_Find(list, by_first_char, "a"), 1);
    ASSERT_EQ(Linklist_GetData(list, &d), 1);
    EXPECT_EQ(d, a);

    // No cursor.
    Linklist_t *empty = nullptr;
    ASSERT_EQ(Linklist_Create(&empty, "e"), 1);
    errno = 0;
    EXPECT_EQ(Linklist_FindNextString(empty, "a"), 0);
    EXPECT_EQ(errno, ENOENT);
    Linklist_Destroy(&empty);
}

TEST_F(LinklistTest, ForEachCountsZeroResults) {
    abc();
    // The result counts the callbacks that returned 0, not the nodes visited: "a" and "c" return 0
    // and "b" returns 1, which makes 2.
    EXPECT_EQ(
        Linklist_ForEach(list, [](void *d) { return strcmp(static_cast<char *>(d), "b") == 0 ? 1 : 0; }), 2);
    // With the arguments "c" and 7, "a" and "b" give 0 and "c" gives 1. Misread arguments would
    // probably change the sum: any bonus other than 7 adds 5, so no node would count.
    auto with_args = [](void *d, va_list ap) {
        const char *skip = va_arg(ap, const char *);
        int bonus = va_arg(ap, int);
        return (strcmp(static_cast<char *>(d), skip) == 0 ? 1 : 0) + (bonus == 7 ? 0 : 5);
    };
    // The argument list starts again for every node.
    EXPECT_EQ(Linklist_ForEachArgs(list, with_args, "c", 7), 2);
    // The walk does not move the cursor.
    EXPECT_EQ(contents(list), "a*bc");
}

TEST_F(LinklistTest, CopyMoveAndCopyAll) {
    ASSERT_EQ(Linklist_Create(&other, "other"), 1);
    ASSERT_EQ(Linklist_AppendCopy(list, "x", 2), 1);
    ASSERT_EQ(Linklist_Append(list, b), 1);
    // Only the cursor node is copied, here the owned "x". The target gets its own bytes, so the
    // two addresses differ below.
    ASSERT_EQ(Linklist_CopyTo(list, other), 1);
    ASSERT_EQ(Linklist_GotoFirst(other), 1);
    size_t size = 0;
    EXPECT_EQ(Linklist_IsCopy(other, &size), 1);
    EXPECT_EQ(size, 2u);
    void *d1 = nullptr, *d2 = nullptr;
    Linklist_GetFirst(list, &d1);
    Linklist_GetFirst(other, &d2);
    EXPECT_NE(d1, d2);
    EXPECT_STREQ(static_cast<char *>(d2), "x");

    ASSERT_EQ(Linklist_GotoNext(list), 1);
    // The cursor is on "b", a plain reference. Moving takes the node out of the source, and it
    // stays a reference in the target.
    ASSERT_EQ(Linklist_MoveTo(list, other), 1);
    EXPECT_EQ(Linklist_Count(list), 1);
    EXPECT_EQ(Linklist_Count(other), 2);
    ASSERT_EQ(Linklist_GotoLast(other), 1);
    EXPECT_EQ(Linklist_IsCopy(other, nullptr), 0);

    ASSERT_EQ(Linklist_CopyAllTo(other, list), 1);
    // The move left no cursor; appending to a non-empty list sets none.
    EXPECT_EQ(contents(list), "xxb");
    // Copying a list onto itself doubles it and ends.
    ASSERT_EQ(Linklist_CopyAllTo(list, list), 1);
    // The three nodes become six, so the walk has to stop at the old end and not follow the nodes
    // it appends.
    EXPECT_EQ(Linklist_Count(list), 6);

    Linklist_t *empty = nullptr;
    ASSERT_EQ(Linklist_Create(&empty, "e"), 1);
    // An empty source is a failure for both copy calls, not a copy of nothing.
    EXPECT_EQ(Linklist_CopyAllTo(empty, other), 0);
    EXPECT_EQ(Linklist_CopyTo(empty, other), 0);
    errno = 0;
    EXPECT_EQ(Linklist_CopyTo(list, nullptr), 0);
    EXPECT_EQ(errno, EEXIST);
    Linklist_Destroy(&empty);
}

TEST_F(LinklistTest, DumpFormatAndNameLimit) {
    Linklist_t *named = nullptr;
    const std::string name40(40, 'n');
    ASSERT_EQ(Linklist_Create(&named, name40.c_str()), 1);
    ASSERT_EQ(Linklist_AppendCopy(named, "x", 2), 1);
    ASSERT_EQ(Linklist_Append(named, a), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Linklist_Dump(named, nullptr), 1);
    std::string out = testing::internal::GetCapturedStdout();
    // Of the 40 characters given as the name, the list keeps the first 32.
    const std::string n32(32, 'n');
    char line1[128], line2[128];
    void *d0 = nullptr;
    // The address of the owned copy is known only to the list, so it has to be fetched to build
    // the expected line.
    Linklist_GetAt(named, 0, &d0);
    // Indexes are padded to three digits and TRUE to the width of FALSE, so the columns line up.
    // The star marks the cursor, which the first append placed here.
    snprintf(line1, sizeof line1, "    Node: 000 (Data: %p Copy?  TRUE) *\n", d0);
    snprintf(line2, sizeof line2, "    Node: 001 (Data: %p Copy? FALSE)\n", static_cast<void *>(a));
    EXPECT_EQ(out, "*** Dump for Linklist_t \"" + n32 + "\"\n" + line1 + line2 +
                       "*** Dump for Linklist_t \"" + n32 + "\" done\n");
    Linklist_Destroy(&named);

    testing::internal::CaptureStdout();
    EXPECT_EQ(Linklist_Dump(nullptr, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "*** Dump failed, bad Linklist_t!\n");
}

TEST_F(LinklistTest, DestroyFreesOwnedCopiesAndClearsHandle) {
    // Each round passes the same address, but the nodes own separate copies of the number, so
    // there are 100 blocks to release.
    for (int i = 0; i < 100; i++) ASSERT_EQ(Linklist_AppendCopy(list, &i, sizeof i), 1);
    ASSERT_EQ(Linklist_DeleteAll(list), 1);
    EXPECT_EQ(Linklist_Count(list), 0);
    // Emptying the list leaves it usable. The new node then gives Linklist_Destroy an owned copy
    // to release along with the list.
    ASSERT_EQ(Linklist_AppendCopy(list, "k", 2), 1);
    ASSERT_EQ(Linklist_Destroy(&list), 1);
    EXPECT_EQ(list, nullptr);
}

}  // namespace
