// Source-input stack: reading with line and column tracking, push-back,
// nesting, files, the nesting limit and failed opens.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emi.h"
#include "mtx.h"
#include "srcinp.h"

namespace {

// Global because the handler is a plain function pointer and has no object to store into. SetUp
// empties it, so a test sees only its own messages.
std::vector<std::string> printed;

int capture(int, int, const char *text) {
    printed.push_back(text);
    return 0;
}

// Gives each test a message handler that records into printed, a count of open contexts to compare
// with at the end, and a directory of its own for files.
struct SrcInp : ::testing::Test {
    unsigned open_before = 0;
    std::string dir;
    void SetUp() override {
        printed.clear();
        emi_clear(0);
        hndl_push(2, capture, nullptr, nullptr);
        open_before = mtx_open_count();
        // An array and not a pointer to a literal, as mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/srcinp_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        hndl_pop(2);
        emi_clear(0);
        // The negation in the cast below uses the result; GCC can warn about an ignored result
        // even under a plain void cast.
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string write_file(const char *name, const std::string &content) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        // Not an ASSERT, which returns without a value and so compiles only in void functions.
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        return path;
    }
    // Every remaining character.
    static std::string drain(SRC *src) {
        // A read of 0 means that all levels are used up. The end of an inner level does not show
        // here, since reading goes on in the level below.
        std::string out;
        for (int c; (c = srcinp_getc(src)) != 0;) out += (char)c;
        return out;
    }
};

TEST_F(SrcInp, TracksLineColumnAndLineTexts) {
    const char *text = "a\tb\nc";
    SRC *src = srcinp_create(SRC_BUF, text, "buf", 3, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    struct Step {
        int chr;
        int line;
        int column;
        const char *cur;
    };
    // A tab moves to the next multiple of 8 and is stored as spaces: after 'a' at column 1 it goes
    // to 8 and adds seven. A newline raises the line, sets the column to 0 and moves the finished
    // text to the previous line's.
    const std::vector<Step> steps = {
        {'a', 3, 1, "a"}, {'\t', 3, 8, "a       "}, {'b', 3, 9, "a       b"},
        {'\n', 4, 0, ""}, {'c', 4, 1, "c"},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(srcinp_getc(src), s.chr);
        EXPECT_EQ(srcinp_get_line(src), s.line) << (char)s.chr;
        EXPECT_EQ(srcinp_get_column(src), s.column) << (char)s.chr;
        EXPECT_STREQ(srcinp_get_linetext(src), s.cur) << (char)s.chr;
        if (s.chr == '\n') {
            EXPECT_STREQ(srcinp_get_prevtext(src), "a       b");
        }
    }
    EXPECT_EQ(srcinp_getc(src), 0);
    // The read that returned 0 also removed the last level, so the stack is empty but must still
    // be destroyed.
    EXPECT_EQ(srcinp_get_level(src), -1);
    EXPECT_EQ(srcinp_getc(src), 0);
    EXPECT_STREQ(srcinp_get_filename(src), "buf") << "level 0's values when empty";
    EXPECT_EQ(srcinp_ungetc(src, 'x'), 0) << "nothing to push back onto";
    EXPECT_EQ(srcinp_set_line(src, 1), 0);
    EXPECT_EQ(srcinp_set_column(src, 1), 0);
    EXPECT_EQ(srcinp_pop(src), 0);
    EXPECT_EQ(srcinp_destroy(src), 1);
    EXPECT_EQ(mtx_open_count(), open_before);
}

TEST_F(SrcInp, PushBackUndoesTracking) {
    SRC *src = srcinp_create(SRC_NCBUF, "a\tb\nc", "", 0, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    for (int i = 0; i < 4; i++) srcinp_getc(src);
    ASSERT_EQ(srcinp_get_line(src), 1);
    // Undoing a newline goes back to the end of the previous line: column 9 is 'a' at 1, the tab
    // to 8, then 'b'.
    EXPECT_EQ(srcinp_ungetc(src, '\n'), 1);
    EXPECT_EQ(srcinp_get_line(src), 0);
    EXPECT_EQ(srcinp_get_column(src), 9);
    EXPECT_STREQ(srcinp_get_linetext(src), "a       b");
    EXPECT_EQ(srcinp_getc(src), '\n');
    EXPECT_EQ(srcinp_get_line(src), 1);
    EXPECT_EQ(srcinp_get_column(src), 0);

    // Two characters come back in reverse order; a tab's column is restored.
    EXPECT_EQ(srcinp_getc(src), 'c');
    EXPECT_EQ(srcinp_ungetc(src, 'c'), 1);
    // The character pushed back need not be the one read there: this line has no tab. The column
    // goes to 1, where the first line stood before its tab, so reading the tab again gives 8 and
    // 'c' gives 9.
    EXPECT_EQ(srcinp_ungetc(src, '\t'), 1);
    EXPECT_EQ(srcinp_get_column(src), 1) << "the column remembered at the last tab read";
    EXPECT_EQ(srcinp_getc(src), '\t');
    EXPECT_EQ(srcinp_get_column(src), 8);
    EXPECT_EQ(srcinp_getc(src), 'c');
    EXPECT_EQ(srcinp_get_column(src), 9);
    EXPECT_EQ(srcinp_getc(src), 0);
    srcinp_destroy(src);
}

TEST_F(SrcInp, ManyPushedBackCharacters) {
    SRC *src = srcinp_create(SRC_BUF, "z", "", 0, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    std::string back;
    for (int i = 0; i < 100; i++) back += (char)('a' + i % 26);
    // Pushes back 100 characters before anything was read, so the room for them can't depend on
    // how much was read.
    for (char c : back) ASSERT_EQ(srcinp_ungetc(src, c), 1);
    EXPECT_EQ(srcinp_get_column(src), 0) << "never below column 0";
    std::string got = drain(src);
    // The last one pushed comes out first: i = 99 gives 'v' (99 % 26 = 21), so the result runs
    // "vu..." down to "ba", then the level's own "z".
    EXPECT_EQ(got, std::string(back.rbegin(), back.rend()) + "z");
    srcinp_destroy(src);
}

TEST_F(SrcInp, NestedLevelsAndEmbeddedNul) {
    const char outer[] = "ab\0cd";
    SRC *src = srcinp_create(SRC_BUF, outer, "outer", 1, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(srcinp_getc(src), 'a');
    EXPECT_EQ(srcinp_ungetc(src, 'Q'), 1);  // belongs to the outer level
    int first = srcinp_get_fileid(src);
    // Pushed-back characters are kept per level. If they were shared, 'Q' would come out before
    // 'x' instead of after 'y'. The start column 4 counts as already passed, so 'x' lands on 5.
    ASSERT_EQ(srcinp_push(src, SRC_BUF, "xy", "", 10, 4), 1);
    EXPECT_EQ(srcinp_get_fileid(src), first);
    EXPECT_STREQ(srcinp_get_filename(src), "outer") << "an empty name is the first level's";
    EXPECT_EQ(srcinp_getc(src), 'x');
    EXPECT_EQ(srcinp_get_line(src), 10);
    EXPECT_EQ(srcinp_get_column(src), 5);
    EXPECT_EQ(srcinp_getc(src), 'y');
    // The inner level ends; the outer one gives its pushed-back character,
    // then its text up to the embedded NUL.
    EXPECT_EQ(srcinp_getc(src), 'Q');
    EXPECT_EQ(srcinp_get_line(src), 1);
    EXPECT_EQ(drain(src), "b");
    EXPECT_EQ(srcinp_fileid_name(src, 99), nullptr);
    srcinp_destroy(src);
}

TEST_F(SrcInp, FileLevels) {
    // The explicit length keeps the NUL in the content; built from the literal alone, the string
    // would end after "f1".
    std::string path = write_file("in.txt", std::string("f1\0\n2", 5));
    SRC *src = srcinp_create(SRC_BUF, "<", "top", 0, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(srcinp_push(src, SRC_FILE, path.c_str(), "in.txt", 0, 0), 1);
    EXPECT_STREQ(srcinp_get_filename(src), "in.txt");
    int id = srcinp_get_fileid(src);
    EXPECT_STREQ(srcinp_fileid_name(src, id), "in.txt");
    // The file was pushed on top of "<", so its text comes first.
    EXPECT_EQ(drain(src), "f1\n2<") << "NUL bytes of a file are skipped";
    srcinp_destroy(src);

    // A file as the first level, popped before its end.
    src = srcinp_create(SRC_FILE, path.c_str(), path.c_str(), 0, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(srcinp_getc(src), 'f');
    EXPECT_EQ(srcinp_pop(src), 1);
    EXPECT_EQ(srcinp_getc(src), 0);
    srcinp_destroy(src);
    EXPECT_EQ(mtx_open_count(), open_before);
}

TEST_F(SrcInp, MissingFile) {
    std::string missing = dir + "/no such file";
    SRC *src = srcinp_create(SRC_FILE, missing.c_str(), "x", 0, 0, MTXID_BAD);
    EXPECT_EQ(src, nullptr);
    EXPECT_EQ(emi_top(0), EMI_SRC_OPEN);
    EXPECT_EQ(mtx_open_count(), open_before) << "the failed creation leaves no context";
    emi_flush(0);
    ASSERT_EQ(printed.size(), 1u);
    // The message names the path that was opened, not the display name "x".
    EXPECT_EQ(printed[0], "Unable to open input file " + missing);

    // A failed push leaves the stack as it was.
    printed.clear();
    src = srcinp_create(SRC_BUF, "ok", "", 0, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(srcinp_push(src, SRC_FILE, missing.c_str(), "", 0, 0), 0);
    EXPECT_EQ(emi_top(0), EMI_SRC_OPEN);
    emi_clear(0);
    EXPECT_EQ(srcinp_get_level(src), 0);
    EXPECT_EQ(drain(src), "ok");
    srcinp_destroy(src);
}

TEST_F(SrcInp, NestingLimit) {
    SRC *src = srcinp_create(SRC_BUF, "0", "", 0, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    std::vector<std::string> texts;
    // All texts are stored before the first push. A later push_back could move the strings and
    // leave earlier c_str() pointers dangling.
    for (int i = 1; i < SRC_MAX_LEVELS; i++) texts.push_back(std::to_string(i % 10));
    for (int i = 1; i < SRC_MAX_LEVELS; i++)
        ASSERT_EQ(srcinp_push(src, SRC_BUF, texts[i - 1].c_str(), "", 0, 0), 1) << i;
    // Levels count from 0, so 19 is the twentieth.
    EXPECT_EQ(srcinp_get_level(src), 19);
    EXPECT_EQ(emi_top(0), 0);

    EXPECT_EQ(srcinp_push(src, SRC_BUF, "x", "", 0, 0), 0) << "a 21st level";
    EXPECT_EQ(emi_top(0), EMI_SRC_NESTING);
    emi_flush(0);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "Maximum nesting of source inputs exceeded");
    // The stack is still the caller's and reads all 20 levels.
    EXPECT_EQ(srcinp_get_level(src), 19);
    // The innermost level reads first: i = 19 gives "9", i = 10 gives "0", i = 9 gives "9" again,
    // down to the "0" of the first level.
    EXPECT_EQ(drain(src), "98765432109876543210");
    EXPECT_EQ(srcinp_destroy(src), 1);
    EXPECT_EQ(mtx_open_count(), open_before);
}

TEST_F(SrcInp, ColumnsBeyondTheLineBuffers) {
    // A given column above the buffers' size, tabs and set_column far out:
    // the buffers keep room for the column plus 8 (the sanitizer watches).
    SRC *src = srcinp_create(SRC_BUF, "ab\tc", "", 0, 300, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(srcinp_getc(src), 'a');
    EXPECT_EQ(srcinp_get_column(src), 301);
    EXPECT_EQ(srcinp_set_column(src, 5000), 1);
    EXPECT_EQ(srcinp_getc(src), 'b');
    EXPECT_EQ(srcinp_getc(src), '\t');
    // 'b' takes column 5001, and the tab goes on to 5008, the next multiple of 8.
    EXPECT_EQ(srcinp_get_column(src), 5008);
    EXPECT_EQ(srcinp_getc(src), 'c');
    EXPECT_EQ(srcinp_get_column(src), 5009);
    EXPECT_EQ(srcinp_set_column(src, -1), 0);
    EXPECT_EQ(srcinp_set_column(src, SRC_MAX_COLUMN + 1), 0);
    // A negative column, a null text and the source type 7 are each refused with 0, with the stack
    // still there to destroy.
    EXPECT_EQ(srcinp_push(src, SRC_BUF, "x", "", 0, -3), 0);
    EXPECT_EQ(srcinp_push(src, SRC_BUF, nullptr, "", 0, 0), 0);
    EXPECT_EQ(srcinp_push(src, 7, "x", "", 0, 0), 0);
    srcinp_destroy(src);

    // A long line grows the buffers while reading.
    std::string line(3000, 'w');
    line += "\n\t";
    src = srcinp_create(SRC_BUF, line.c_str(), "", 0, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    // Reads the 3000 letters and the newline but leaves the tab, so the long line is now the
    // previous one. Pushing the newline back must restore it in full.
    for (int i = 0; i < 3001; i++) srcinp_getc(src);
    EXPECT_EQ(std::string(srcinp_get_prevtext(src)), std::string(3000, 'w'));
    EXPECT_EQ(srcinp_ungetc(src, '\n'), 1);
    EXPECT_EQ(srcinp_get_column(src), 3000);
    EXPECT_EQ(std::string(srcinp_get_linetext(src)), std::string(3000, 'w'));
    srcinp_destroy(src);
}

TEST_F(SrcInp, ParentContext) {
    MTXID parent = MTX_OPEN();
    ASSERT_NE(parent, MTXID_BAD);
    SRC *src = srcinp_create(SRC_BUF, "p", "", 0, 0, parent);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(srcinp_getc(src), 'p');
    // From here src must not be used or destroyed, which is why this test has no srcinp_destroy.
    mtx_close(parent);  // takes the stack's context with it
    EXPECT_EQ(mtx_open_count(), open_before);
    EXPECT_EQ(srcinp_create(SRC_BUF, "p", "", 0, 0, parent), nullptr) << "a closed parent";
    emi_clear(0);
    EXPECT_EQ(mtx_open_count(), open_before);
}

TEST_F(SrcInp, PushingBackNulIsAProgrammingError) {
    // The child process runs the test binary anew up to the death statement instead of going on
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SRC *src = srcinp_create(SRC_BUF, "a", "", 0, 0, MTXID_BAD);
    ASSERT_NE(src, nullptr);
    // The pattern is a regular expression: the bars are escaped, and the dot stands for the
    // backslash in the printed '\0'. The abort happens in the child, so src is still valid here
    // and is destroyed below.
    EXPECT_DEATH(srcinp_ungetc(src, '\0'), "src->stp < 0 \\|\\| chr != '.0'");
    srcinp_destroy(src);
}

}  // namespace
