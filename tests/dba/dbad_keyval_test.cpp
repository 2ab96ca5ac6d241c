/*
 * Tests dbad_read_keyval, which looks up the value of a "KEY=value" line in an open stream. Each
 * test puts its text into a temporary file and reads it back through that function. The table
 * covers how a line is parsed; the later tests cover repeated reads on one stream and lines around
 * the limit DBAD_LINE_MAX.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "dbad.h"

namespace {

struct File {
    FILE *fp;
    explicit File(const std::string &text) {
        // After fputs the position is at the end of the text, so a read finds something only if it
        // rewinds first.
        fp = tmpfile();
        fputs(text.c_str(), fp);
    }
    ~File() { fclose(fp); }
};

struct Case {
    const char *text;
    const char *key;
    const char *want;  // nullptr: no value
};

TEST(DbadReadKeyval, Table) {
    const Case cases[] = {
        {"DBPATH=/repo/x\n", "DBPATH", "/repo/x"},
        {"  DBPATH  =   /repo/x  \r\n", "DBPATH", "/repo/x"},
        {"# comment\nOTHER=1\nDBPATH=/a\n", "DBPATH", "/a"},
        {"DBPATH=/first\nDBPATH=/second\n", "DBPATH", "/first"},
        {"DBPATHX=/wrong\nDBPATH=/right\n", "DBPATH", "/right"},  // the key is a whole word
        {"DBPATH /no/equals\n", "DBPATH", nullptr},
        {"DBPATH\n", "DBPATH", nullptr},
        {"DBPATH=\n", "DBPATH", ""},
        {"DBPATH=a=b\n", "DBPATH", "a=b"},  // after the first "="
        {"", "DBPATH", nullptr},
        {"DBPATH=/no/newline", "DBPATH", "/no/newline"},
        {"dbpath=/lower\n", "DBPATH", nullptr},
    };
    for (const Case &c : cases) {
        File f(c.text);
        char *v = dbad_read_keyval(f.fp, c.key);
        if (c.want == nullptr) {
            EXPECT_EQ(v, nullptr) << c.text;
        } else {
            ASSERT_NE(v, nullptr) << c.text;
            EXPECT_STREQ(v, c.want) << c.text;
        }
    }
}

TEST(DbadReadKeyval, RewindsBeforeEachRead) {
    File f("A=1\nB=2\n");
    // B is on the last line, so A can be found afterwards only from the start.
    ASSERT_STREQ(dbad_read_keyval(f.fp, "B"), "2");
    ASSERT_STREQ(dbad_read_keyval(f.fp, "A"), "1");
}

TEST(DbadReadKeyval, OverlongLineIsRefusedNotCut) {
    std::string longval(600, 'x');
    File f("DBPATH=" + longval + "\n");
    errno = 0;
    EXPECT_EQ(dbad_read_keyval(f.fp, "DBPATH"), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

TEST(DbadReadKeyval, TailOfOverlongLineIsNotANewLine) {
    // A long line whose tail looks like a key line must not match.
    std::string line(DBAD_LINE_MAX, 'y');
    // The y's fill exactly one buffer's worth, so the rest read next would begin with
    // "DBPATH=/tail".
    File f(line + "DBPATH=/tail\nDBPATH=/real\n");
    EXPECT_STREQ(dbad_read_keyval(f.fp, "DBPATH"), "/real");
}

TEST(DbadReadKeyval, LineOfExactlyTheLimitIsRead) {
    // "DBPATH=" takes 7 characters, which makes the line DBAD_LINE_MAX long without its newline.
    std::string val(DBAD_LINE_MAX - 7, 'v');
    File f("DBPATH=" + val + "\n");
    char *v = dbad_read_keyval(f.fp, "DBPATH");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), val);
}

}  // namespace
