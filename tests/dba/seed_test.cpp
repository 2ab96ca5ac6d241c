// Seed files: one statement a line, a quoted literal running on over lines
// with its line ends kept (a CR before them dropped), an unended literal
// refused with nothing of its statement run.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dbu.h"
#include "support/repo_fixture.h"

namespace {

// load() writes its text to one seed.sql in the fixture's temporary directory, replacing the text
// of an earlier call, and runs it through dbu_load_seed. What the loader printed stays in said for
// the failure messages, and value() reads the rows back.
class SeedFile : public testsupport::RepoTest {
protected:
    long value(const std::string &q) { return dbu_fetch_long_val(q.c_str()); }
    int load(const std::string &text) {
        std::string path = db.tmp.path + "/seed.sql";
        // Binary mode keeps the "\r\n" of the test texts as written. The unnamed stream closes at
        // the end of this statement, so the file is whole before the loader opens it.
        std::ofstream(path, std::ios::binary) << text;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = dbu_load_seed(path.c_str());
        said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        return rc;
    }
    std::string said;
};

TEST_P(SeedFile, LiteralsRunOnOverLines) {
    ASSERT_EQ(load("-- a comment\n"
                   "insert into attrib (id, name, modify_time, textval, is_attr_of, has_attype) values (490, "
                   "'a', 0, 'one\r\n  two''s\n\nthree;', 110, 15);\r\n"
                   "insert into attrib (id, name, modify_time, textval, is_attr_of, has_attype) values (491, "
                   "'b', 0, 'x', 110, 15);\n"),
              1)
        << said;
    // "one\n  two's\n\nthree;": 19 characters.
    EXPECT_EQ(value("select length(textval) from attrib where id = 490"), 19);
    EXPECT_EQ(value("select count(*) from attrib where id = 491"), 1);
}

TEST_P(SeedFile, UnendedLiteralIsRefused) {
    EXPECT_EQ(load("insert into attrib (id, name, modify_time, textval, is_attr_of, has_attype) values (492, "
                   "'c', 0, 'open\n"
                   "insert into attrib (id, name, modify_time, textval, is_attr_of, has_attype) values (493, "
                   "'d', 0, 'x', 110, 15);\n"),
              0);
    EXPECT_NE(said.find("Statement at line 1 of "), std::string::npos) << said;
    EXPECT_EQ(value("select count(*) from attrib where id in (492, 493)"), 0);
}

ZEM_SQLC_BACKENDS(SeedFile);

}  // namespace
