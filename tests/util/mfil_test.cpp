/*
 * Tests byte streams that can sit on a named in-memory file or on a real file, both opened, read,
 * written, sought and closed through the same calls. A memory file outlives the stream that wrote
 * it, so the usual path is to store bytes, close the stream, then reopen the name and compare what
 * is kept there. Because stored files are shared by the whole process, names carry the running
 * test's name to keep the tests apart. Real files live in a temporary directory made for each test
 * that needs one, and misuse that should stop the program runs in a child process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mfil.h"

namespace {

// A memory-file name unique to the test.
std::string memname(const char *tag) {
    // There is a current test only while one is running, so this must be called from a test body,
    // not from a static initializer. In OpenModes the tag "missing" gives the prefix followed by
    // "OpenModes/missing".
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(MFIL_PREFIX) + info->name() + "/" + tag;
}

// The contents of a memory file through its export blob.
std::string contents(const std::string &name) {
    MFIL_STREAM *s = mfil_open(name.c_str(), "r");
    if (s == nullptr) return "<none>";
    const unsigned char *blob = mfil_export(s);
    // The blob starts with its length in four bytes, highest first: 0, 0, 1, 2 gives 258. Each
    // high byte is widened before its shift so that a value of 128 or more does not run into the
    // sign bit of an int.
    uint32_t n = (uint32_t(blob[0]) << 24) | (uint32_t(blob[1]) << 16) | (uint32_t(blob[2]) << 8) | blob[3];
    // The explicit length keeps zero bytes in the data, and the copy is made before the close so
    // that the blob is not read once its stream is gone.
    std::string out(reinterpret_cast<const char *>(blob + 4), n);
    EXPECT_EQ(mfil_close(s), 1);
    return out;
}

TEST(Mfil, SeekPastEndThenWriteFillsZeros) {
    std::string name = memname("f");
    MFIL_STREAM *s = mfil_open(name.c_str(), "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mfil_write("abc", 1, 3, s), 3u);
    // Whence 0 counts from the start, 1 from the current position and 2 from the end, as the seeks
    // in the tests below show.
    EXPECT_EQ(mfil_seek(s, 10, 0), 1);
    EXPECT_EQ(mfil_tell(s), 10);
    EXPECT_EQ(mfil_write("z", 1, 1, s), 1u);
    EXPECT_EQ(mfil_close(s), 1);
    // The gap covers offsets 3 to 9, seven zeros, and the write at 10 makes 11 bytes. The length
    // must be given here, or the expected string would end at the first zero after "abc".
    EXPECT_EQ(contents(name), std::string("abc\0\0\0\0\0\0\0z", 11));
}

TEST(Mfil, SeekAloneDoesNotGrowTheFile) {
    std::string name = memname("f");
    ASSERT_EQ(mfil_create(name.c_str(), "hello", 5), 1);
    MFIL_STREAM *s = mfil_open(name.c_str(), "r+");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mfil_seek(s, 100, 0), 1);
    char buf[4];
    // Position 100 lies past the 5 stored bytes, so the read finds nothing and reports 0 items
    // rather than bytes from the gap.
    EXPECT_EQ(mfil_read(buf, 1, 4, s), 0u);
    EXPECT_EQ(mfil_close(s), 1);
    EXPECT_EQ(contents(name), "hello");
    // Beyond the first capacity as well.
    s = mfil_open(name.c_str(), "r+");
    // Counted from the end: 5 stored bytes plus 5000 gives position 5005, yet the stored length
    // stays 5.
    EXPECT_EQ(mfil_seek(s, 5000, 2), 1);
    EXPECT_EQ(mfil_tell(s), 5005);
    EXPECT_EQ(mfil_close(s), 1);
    EXPECT_EQ(contents(name), "hello");
}

TEST(Mfil, ReadCountsWholeItems) {
    std::string name = memname("f");
    ASSERT_EQ(mfil_create(name.c_str(), "0123456789", 10), 1);
    MFIL_STREAM *s = mfil_open(name.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    char buf[12] = {};
    // Ten bytes hold two whole items of 4, so 2 is returned, but the two bytes left over are still
    // copied and the position moves to 10, not 8.
    EXPECT_EQ(mfil_read(buf, 4, 3, s), 2u);
    EXPECT_EQ(mfil_tell(s), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(mfil_read(buf, 1, 1, s), 0u);
    // Size 0, count 0 and huge counts.
    EXPECT_EQ(mfil_seek(s, 0, 0), 1);
    EXPECT_EQ(mfil_read(buf, 0, 3, s), 0u);
    EXPECT_EQ(mfil_read(buf, 1, 0, s), 0u);
    // The product of size and count does not fit in size_t here. The result must still come from
    // the bytes at hand, 10 / 2 = 5, and those fit the 12-byte buffer.
    EXPECT_EQ(mfil_read(buf, 2, SIZE_MAX, s), 5u);
    EXPECT_EQ(mfil_close(s), 1);
}

TEST(Mfil, OpenModes) {
    std::string name = memname("f");
    ASSERT_EQ(mfil_create(name.c_str(), "data", 4), 1);
    for (const char *keep : {"r", "r+", "rb"}) {
        MFIL_STREAM *s = mfil_open(name.c_str(), keep);
        ASSERT_NE(s, nullptr) << keep;
        EXPECT_EQ(mfil_tell(s), 0);
        EXPECT_EQ(mfil_close(s), 1);
        EXPECT_EQ(contents(name), "data") << keep;
    }
    // Opening with "w+" empties the file by itself; no write is needed for the old "data" to go.
    MFIL_STREAM *s = mfil_open(name.c_str(), "w+");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mfil_close(s), 1);
    EXPECT_EQ(contents(name), "");

    std::string missing = memname("missing");
    for (const char *mode : {"r", "r+", "rb"}) EXPECT_EQ(mfil_open(missing.c_str(), mode), nullptr) << mode;
    // For memory files these modes are refused whether or not the name exists, "wb" included
    // although "rb" is accepted.
    for (const char *mode : {"a", "a+", "wb", "rw", ""}) {
        EXPECT_EQ(mfil_open(name.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(mfil_open(missing.c_str(), mode), nullptr) << mode;
    }
    // The refused opens above must not have created the file as a side effect.
    EXPECT_EQ(contents(missing), "<none>");
}

TEST(Mfil, ModeGates) {
    std::string name = memname("f");
    ASSERT_EQ(mfil_create(name.c_str(), "abc", 3), 1);
    char buf[4];
    for (const char *mode : {"r", "rb"}) {
        MFIL_STREAM *s = mfil_open(name.c_str(), mode);
        EXPECT_EQ(mfil_write("x", 1, 1, s), 0u) << mode;
        EXPECT_EQ(mfil_read(buf, 1, 3, s), 3u) << mode;
        EXPECT_EQ(mfil_close(s), 1);
    }
    MFIL_STREAM *w = mfil_open(name.c_str(), "w");
    EXPECT_EQ(mfil_write("xyz", 1, 3, w), 3u);
    // Rewinding first puts three readable bytes ahead of the position, so the 0 from the next read
    // is due to the mode and not to the end of the data.
    EXPECT_EQ(mfil_seek(w, 0, 0), 1);
    EXPECT_EQ(mfil_read(buf, 1, 3, w), 0u);
    EXPECT_EQ(mfil_close(w), 1);
    MFIL_STREAM *rw = mfil_open(name.c_str(), "r+");
    // "r+" starts at 0 without emptying the file, and reads and writes share one position: "Q"
    // replaces the "x" at offset 0, so the next read starts at offset 1 and gives "yz".
    EXPECT_EQ(mfil_write("Q", 1, 1, rw), 1u);
    EXPECT_EQ(mfil_read(buf, 1, 2, rw), 2u);
    EXPECT_EQ(std::string(buf, 2), "yz");
    EXPECT_EQ(mfil_close(rw), 1);
    MFIL_STREAM *wp = mfil_open(name.c_str(), "w+");
    EXPECT_EQ(mfil_write("12", 1, 2, wp), 2u);
    EXPECT_EQ(mfil_seek(wp, -2, 1), 1);
    EXPECT_EQ(mfil_read(buf, 1, 2, wp), 2u);
    EXPECT_EQ(std::string(buf, 2), "12");
    EXPECT_EQ(mfil_close(wp), 1);
}

TEST(Mfil, ExportBlob) {
    std::string name = memname("f");
    ASSERT_EQ(mfil_create(name.c_str(), "12345", 5), 1);
    MFIL_STREAM *s = mfil_open(name.c_str(), "r");
    const unsigned char *blob = mfil_export(s);
    ASSERT_NE(blob, nullptr);
    // The literal is split after \x05 because a hex escape takes in all the hex digits that
    // follow, here the "12345" of the data. Nine bytes are four of length and five of contents.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(blob), 9), std::string("\0\0\0\x05"
                                                                                "12345",
                                                                                9));
    EXPECT_EQ(mfil_close(s), 1);
}

TEST(Mfil, GrowsAndKeepsContentsAcrossStreams) {
    std::string name = memname("big");
    std::string want;
    MFIL_STREAM *s = mfil_open(name.c_str(), "w");
    for (int i = 0; i < 3000; i++) {
        std::string piece = std::to_string(i) + ",";
        // The piece is passed as one item of its full size, so success is 1 and not the number of
        // bytes.
        ASSERT_EQ(mfil_write(piece.data(), piece.size(), 1, s), 1u);
        want += piece;
    }
    EXPECT_EQ(mfil_close(s), 1);
    EXPECT_EQ(contents(name), want);
    // Export length beyond one byte.
    s = mfil_open(name.c_str(), "r");
    const unsigned char *blob = mfil_export(s);
    // The pieces "0," to "2999," add up to 20 + 270 + 3600 + 10000 = 13890 bytes, or 0x3642. That
    // fits the two low bytes of the length, so the two high ones are not looked at.
    EXPECT_EQ((size_t(blob[2]) << 8) | blob[3], want.size());
    // The last piece is "2999,", five bytes long, so four bytes back from the end leaves "999,".
    EXPECT_EQ(mfil_seek(s, -4, 2), 1);
    char tail[4];
    EXPECT_EQ(mfil_read(tail, 4, 1, s), 1u);
    EXPECT_EQ(std::string(tail, 4), "999,");
    EXPECT_EQ(mfil_close(s), 1);
}

TEST(Mfil, SeekRefusals) {
    std::string name = memname("f");
    ASSERT_EQ(mfil_create(name.c_str(), "abc", 3), 1);
    MFIL_STREAM *s = mfil_open(name.c_str(), "r");
    EXPECT_EQ(mfil_seek(s, 2, 0), 1);
    // Before the data, an unknown whence, beyond 32 bits: refused, position kept.
    EXPECT_EQ(mfil_seek(s, -3, 1), 0);
    EXPECT_EQ(mfil_seek(s, -4, 2), 0);
    EXPECT_EQ(mfil_seek(s, -1, 0), 0);
    EXPECT_EQ(mfil_seek(s, 0, 3), 0);
    EXPECT_EQ(mfil_seek(s, 0x7fffffffL, 1), 0);
    EXPECT_EQ(mfil_seek(s, 0x100000000L, 0), 0);
    EXPECT_EQ(mfil_tell(s), 2);
    // Three back from the end is exactly offset 0, the lowest position that is accepted.
    EXPECT_EQ(mfil_seek(s, -3, 2), 1);
    EXPECT_EQ(mfil_tell(s), 0);
    EXPECT_EQ(mfil_close(s), 1);
}

TEST(Mfil, TruncatedByAnotherStreamLeavesNoStaleBytes) {
    std::string name = memname("f");
    MFIL_STREAM *a = mfil_open(name.c_str(), "w");
    EXPECT_EQ(mfil_write("abcdefghij", 1, 10, a), 10u);
    // This empties the file under stream a, which keeps its own position of 10. Its next write
    // therefore lands at offset 10, and the ten bytes before it must read as zeros, not as the old
    // "abcdefghij".
    MFIL_STREAM *b = mfil_open(name.c_str(), "w");
    EXPECT_EQ(mfil_write("X", 1, 1, a), 1u);
    EXPECT_EQ(mfil_close(a), 1);
    EXPECT_EQ(mfil_close(b), 1);
    EXPECT_EQ(contents(name), std::string(10, '\0') + "X");
}

TEST(Mfil, CreateReplacesAndRefuses) {
    std::string name = memname("f");
    ASSERT_EQ(mfil_create(name.c_str(), "long contents", 13), 1);
    ASSERT_EQ(mfil_create(name.c_str(), "new", 3), 1);
    EXPECT_EQ(contents(name), "new");
    // Creating with no bytes returns 0, yet it has replaced "new": the file exists afterwards and
    // is empty.
    EXPECT_EQ(mfil_create(name.c_str(), "", 0), 0);
    EXPECT_EQ(contents(name), "");
    EXPECT_EQ(mfil_create("plain/file", "x", 1), 0);
}

TEST(Mfil, RemoveFreesStreams) {
    std::string name = memname("f");
    ASSERT_EQ(mfil_create(name.c_str(), "x", 1), 1);
    MFIL_STREAM *s = mfil_open(name.c_str(), "r");
    ASSERT_NE(s, nullptr);
    // Both ids are saved first because the removal takes the stream and its file record away,
    // after which s can no longer be read or closed.
    MTXID stream_ctx = s->mtx;
    MTXID file_ctx = s->file_info->mtx;
    EXPECT_EQ(mfil_remove(name.c_str()), 1);
    EXPECT_FALSE(mtx_is_open(stream_ctx));
    EXPECT_FALSE(mtx_is_open(file_ctx));
    EXPECT_EQ(mfil_open(name.c_str(), "r"), nullptr);
    EXPECT_EQ(mfil_remove(name.c_str()), 0);
    EXPECT_EQ(mfil_remove(memname("never").c_str()), 0);
    // The name can be made again.
    ASSERT_EQ(mfil_create(name.c_str(), "y", 1), 1);
    EXPECT_EQ(contents(name), "y");
}

TEST(Mfil, DiscardAll) {
    std::string n1 = memname("one"), n2 = memname("two");
    ASSERT_EQ(mfil_create(n1.c_str(), "1", 1), 1);
    ASSERT_EQ(mfil_create(n2.c_str(), "2", 1), 1);
    unsigned open_before = mtx_open_count();
    EXPECT_EQ(mfil_discard_all(), 1);
    // Only a drop is checked, not an exact number, because files kept by earlier tests in the same
    // process are discarded too.
    EXPECT_LT(mtx_open_count(), open_before);
    EXPECT_EQ(contents(n1), "<none>");
    EXPECT_EQ(contents(n2), "<none>");
    ASSERT_EQ(mfil_create(n1.c_str(), "again", 5), 1);
    EXPECT_EQ(contents(n1), "again");
    EXPECT_EQ(mfil_discard_all(), 1);
}

TEST(Mfil, FailedGrowthKeepsTheFile) {
    std::string name = memname("f");
    ASSERT_EQ(mfil_create(name.c_str(), "keep", 4), 1);
    MFIL_STREAM *s = mfil_open(name.c_str(), "r+");
    ASSERT_NE(s, nullptr);
    std::vector<char> big(4096, 'b');
    testing::internal::CaptureStderr();
    // Makes the next allocation fail, so that the write cannot get the room it needs. It must
    // report 0 items and leave both position and contents alone; the reset to 0 afterwards clears
    // a failure that was not used up.
    mtx_test_fail_allocs(1);
    EXPECT_EQ(mfil_write(big.data(), 1, big.size(), s), 0u);
    mtx_test_fail_allocs(0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mfil_tell(s), 0);
    // With memory again the same growth works.
    EXPECT_EQ(mfil_seek(s, 8192, 0), 1);
    EXPECT_EQ(mfil_tell(s), 8192);
    EXPECT_EQ(mfil_close(s), 1);
    EXPECT_EQ(contents(name), "keep");
}

TEST(Mfil, IsMemfile) {
    struct Case {
        const char *name;
        int want;
    } cases[] = {
        {"$_754_$", 1}, {"$_754_$anything", 1}, {"$_754", 0}, {"$_75", 0}, {"/tmp/x", 0},
        {"", 0},        {"x$_754_$", 0},        {nullptr, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(mfil_is_memfile(c.name), c.want) << (c.name ? c.name : "(null)");
    EXPECT_STREQ(mfil_memfile_prefix(), "$_754_$");
}

class MfilRealFile : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/mfil_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
};

TEST_F(MfilRealFile, ReadWriteSeekTell) {
    std::string path = dir + "/f";
    MFIL_STREAM *s = mfil_open(path.c_str(), "w+");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->location, MFIL_FILE);
    int flags = fcntl(fileno(s->file), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_EQ(mfil_write("hello", 1, 5, s), 5u);
    EXPECT_EQ(mfil_tell(s), 5);
    EXPECT_EQ(mfil_seek(s, 1, 0), 1);
    char buf[4] = {};
    // Two items of two bytes from offset 1 of "hello" give "ello".
    EXPECT_EQ(mfil_read(buf, 2, 2, s), 2u);
    EXPECT_EQ(std::string(buf, 4), "ello");
    // A real file has no blob to hand out, so the export is null even though the stream is open
    // and readable.
    EXPECT_EQ(mfil_export(s), nullptr);
    EXPECT_EQ(mfil_seek(s, -10, 0), 0);
    EXPECT_EQ(mfil_close(s), 1);
    EXPECT_EQ(fsi_size(path.c_str()), 5);
}

TEST_F(MfilRealFile, MissingFileAndSizes) {
    std::string path = dir + "/missing";
    testing::internal::CaptureStderr();
    // Cleared first so that the value checked below comes from this open. It also shows that
    // printing the message does not disturb errno for the caller.
    errno = 0;
    EXPECT_EQ(mfil_open(path.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open file failed 2\n");
    // A size of -1 stands for no file, which keeps it apart from the 0 of an empty one.
    EXPECT_EQ(fsi_size(path.c_str()), -1);
    std::string empty = dir + "/empty";
    MFIL_STREAM *s = mfil_open(empty.c_str(), "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mfil_close(s), 1);
    EXPECT_EQ(fsi_size(empty.c_str()), 0);
    EXPECT_EQ(fsi_size(nullptr), -1);
}

TEST(MfilDeathTest, NilAndClosedStreams) {
    EXPECT_DEATH(mfil_open(nullptr, "r"), "Illegal nil pointer: file .*mfil.cpp, line [0-9]+");
    EXPECT_DEATH(mfil_tell(nullptr), "Illegal nil pointer");
    EXPECT_DEATH(
        {
            MFIL_STREAM fake = {};
            fake.location = MFIL_UNDEF;
            mfil_tell(&fake);
        },
        "stream->location != MFIL_UNDEF");
    // The location passes here, so the call gets as far as the file record, whose zeroed signature
    // is what stops it.
    EXPECT_DEATH(
        {
            MFIL_INFO info = {};
            MFIL_STREAM fake = {};
            fake.location = MFIL_MEMORY;
            fake.file_info = &info;
            mfil_seek(&fake, 0, 0);
        },
        "stream->file_info->signature == MFIL_SIGNATURE");
}

}  // namespace
