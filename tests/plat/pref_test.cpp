/*
 * Exercises the preference store at two levels: the Pref_ functions on explicit store objects, and
 * the pref_ functions on the one store the process shares. The first half feeds small hand-written
 * files to Pref_Read, checks the parsed entries, and compares what Pref_Write produces byte for
 * byte, so spacing, order and blank lines are part of the contract. The second half builds a
 * temporary installation and user directory, points environment variables at them and resets the
 * shared store, which then loads on first use. Test files and variables must therefore be in place
 * before a test's first pref_ call.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plat/Env.h"
#include "plat/Pref.h"
#include "plat/prod.h"
#include "plat/prodpref.h"
#include "testhooks.h"

namespace {

// Gives each test its own directory and an empty store, so entries and files from one test cannot
// affect another. put() returns the path it wrote, which lets its result go straight into
// Pref_Read.
class PrefFile : public ::testing::Test {
protected:
    std::string dir;
    Pref_t *store = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/pref_test_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and dir can be filled only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The argument list holds section, name and value triples ended by a null pointer; a null
        // straight away gives a store without entries.
        ASSERT_EQ(Pref_Create(&store, nullptr), 1);
    }
    void TearDown() override {
        Pref_Destroy(store);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string put(const std::string &name, const std::string &text) const {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is handed to a reader. Binary mode keeps carriage returns and
        // newlines exactly as given.
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    static std::string slurp(const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // readdir promises no order, so callers compare either a directory with a single name or just
    // the number of names.
    std::vector<std::string> dir_names() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
        return names;
    }
    // Copies the strings before freeing the array. A section that does not exist must still yield
    // an array holding just the null terminator, because the loop dereferences the result without
    // a null check.
    std::vector<std::string> section(const char *name) {
        std::vector<std::string> out;
        char **arr = Pref_GetSectionArray(store, name);
        for (char **p = arr; *p; p++) out.push_back(*p);
        Pref_FreeArray(arr);
        return out;
    }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(PrefFile, ContinuationCommentsAndEmptySection) {
    // The line "  2" starts with a blank, so it continues "a = 1" and is joined with a single
    // space to give "1 2". The note line becomes an entry of its own under the name #Comment, and
    // a colon separates name and value as well as an equals sign does.
    std::string f = put("a.ini", "[Options]\na = 1\n  2\n; note\nb: x\n[Other]\n");
    ASSERT_EQ(Pref_Read(store, f.c_str(), nullptr, 1), 1);
    EXPECT_EQ(section("Options"), (Lines{"a=1 2", "#Comment=; note", "b=x"}));
    EXPECT_TRUE(Pref_IsSection(store, "Other"));
    EXPECT_EQ(Pref_GetCount(store, "Other"), 0);

    std::string out = path("out.ini");
    ASSERT_EQ(Pref_Write(store, out.c_str()), 1);
    // Writing normalises the separator, so "b: x" comes back as "b = x". Other has no entries and
    // therefore gets no header.
    EXPECT_EQ(slurp(out), "[Options]\na = 1 2\n; note\nb = x\n");
}

// With a null starting section, both the entry and the comment above [Other] are dropped. With
// "Options" given they both land there, which makes the count 2: make_format at offset 0 and the
// comment at offset 1.
TEST_F(PrefFile, LinesBeforeAnyHeaderNeedAStartingSection) {
    std::string f = put("a.ini", "make_format = gmake\n# early\n[Other]\nk = v\n");
    ASSERT_EQ(Pref_Read(store, f.c_str(), nullptr, 1), 1);
    EXPECT_FALSE(Pref_IsSection(store, "Options"));
    EXPECT_EQ(section("Other"), (Lines{"k=v"}));

    Pref_t *s2 = nullptr;
    ASSERT_EQ(Pref_Create(&s2, nullptr), 1);
    ASSERT_EQ(Pref_Read(s2, f.c_str(), "Options", 1), 1);
    EXPECT_STREQ(Pref_Get(s2, "Options", "make_format"), "gmake");
    EXPECT_EQ(Pref_GetCount(s2, "Options"), 2);
    EXPECT_STREQ(Pref_GetOffsetValue(s2, "Options", 1), "# early");
    Pref_Destroy(s2);
}

// Mode 0 clears the save flag and mode 1 sets it. Mode 2 sets it only if an existing value
// changes: "old" over "old" keeps the flag, "new" over "old" gives 1. The other modes tried, 5 and
// 7, keep the flag an existing entry had. A new entry starts at 0 unless the mode is 1.
TEST_F(PrefFile, SaveModes) {
    Pref_Section_t *s = Pref_GetSection(store, "S");
    ASSERT_NE(s, nullptr);
    struct Case {
        int initial;  // -1: no entry before
        const char *value;
        int mode;
        int saved;
    } cases[] = {
        {-1, "v", 0, 0},  {-1, "v", 1, 1},  {-1, "v", 2, 0},  {-1, "v", 7, 0},
        {0, "old", 2, 0}, {1, "old", 2, 1}, {0, "new", 2, 1}, {1, "new", 0, 0},
        {0, "new", 1, 1}, {1, "new", 5, 1}, {0, "new", 5, 0},
    };
    for (const Case &c : cases) {
        // Removes what the previous case left, since the -1 cases need k to be absent.
        Pref_DeleteEntry(s, "k");
        if (c.initial >= 0) {
            ASSERT_EQ(Pref_SetEntry(s, "k", "old", c.initial), 1);
        }
        ASSERT_EQ(Pref_SetEntry(s, "k", c.value, c.mode), 1);
        Pref_Entry_t *e = Pref_FindEntry(s, "k");
        ASSERT_NE(e, nullptr);
        // The flag is read from the entry itself because the lookup functions return only the
        // value. The streamed text identifies the failing row of the table.
        EXPECT_EQ(e->save, c.saved) << c.initial << " " << c.value << " " << c.mode;
        EXPECT_EQ(e->value, c.value);
    }
}

TEST_F(PrefFile, NamesCompareWithoutCaseAndSetMovesToEnd) {
    ASSERT_EQ(Pref_Set(store, "Options", "a", "1", 0), 1);
    ASSERT_EQ(Pref_Set(store, "Options", "b", "2", 0), 1);
    EXPECT_STREQ(Pref_Get(store, "OPTIONS", "A"), "1");
    // Setting an existing entry moves it to the end even if the value is the same: a, b becomes b,
    // a. The entry keeps its first spelling, "a", although this call says "A", and "options" finds
    // the existing section instead of adding a second one.
    ASSERT_EQ(Pref_Set(store, "options", "A", "1", 0), 1);
    EXPECT_EQ(section("Options"), (Lines{"b=2", "a=1"}));
    EXPECT_EQ(store->sections.size(), 1u);
    EXPECT_STREQ(Pref_GetDefault(store, "Options", "zz", "dflt"), "dflt");
    EXPECT_STREQ(Pref_GetDefault(store, "Nope", "a", "dflt"), "dflt");
    // A null value creates the section but no entry, and still counts as success.
    EXPECT_EQ(Pref_Set(store, "New", "x", nullptr, 1), 1);
    EXPECT_TRUE(Pref_IsSection(store, "new"));
    EXPECT_FALSE(Pref_IsThere(store, "new", "x"));
    // Deleting a name that is not there succeeds, so callers need not check first.
    EXPECT_EQ(Pref_DeleteEntry(Pref_FindSection(store, "Options"), "missing"), 1);
    EXPECT_EQ(Pref_DeleteEntry(Pref_FindSection(store, "Options"), "B"), 1);
    EXPECT_EQ(section("Options"), (Lines{"a=1"}));
}

// The type is worked out from the text: 4 for a number, 2 for true or false in either case, 1 for
// other text. "12abc" is still 4, so a numeric start is enough. An empty value gives 1, which
// keeps it apart from a missing entry or section at 0.
TEST_F(PrefFile, GetType) {
    struct Case {
        const char *value;
        int type;
    } cases[] = {{"0", 4},    {"0x10", 4},  {".5", 4},  {"-3", 4}, {"12abc", 4},
                 {"true", 2}, {"FALSE", 2}, {"abc", 1}, {"", 1}};
    for (const Case &c : cases) {
        ASSERT_EQ(Pref_Set(store, "T", "k", c.value, 0), 1);
        EXPECT_EQ(Pref_GetType(store, "T", "k"), c.type) << c.value;
    }
    EXPECT_EQ(Pref_GetType(store, "T", "missing"), 0);
    EXPECT_EQ(Pref_GetType(store, "Missing", "k"), 0);
}

// Values are held as text, so each setter fixes a format: floats get six decimals and a nonzero
// boolean becomes "TRUE". The getters convert on every call and hand back the caller's default
// when the entry is absent.
TEST_F(PrefFile, TypedSettersAndGetters) {
    ASSERT_EQ(Pref_SetInteger(store, "T", "i", -42, 0), 1);
    ASSERT_EQ(Pref_SetFloat(store, "T", "f", 1.5, 0), 1);
    // Written out in full this takes 28 characters: 21 digits, the point and six decimals. It
    // checks that large values are neither cut short nor put in exponent form.
    ASSERT_EQ(Pref_SetFloat(store, "T", "big", 1e20, 0), 1);
    ASSERT_EQ(Pref_SetBoolean(store, "T", "b", 7, 0), 1);
    ASSERT_EQ(Pref_Set(store, "T", "s", "  17abc", 0), 1);
    ASSERT_EQ(Pref_Set(store, "T", "t", "tRuE", 0), 1);
    ASSERT_EQ(Pref_Set(store, "T", "huge", "99999999999", 0), 1);
    EXPECT_STREQ(Pref_Get(store, "T", "i"), "-42");
    EXPECT_STREQ(Pref_Get(store, "T", "f"), "1.500000");
    EXPECT_STREQ(Pref_Get(store, "T", "big"), "100000000000000000000.000000");
    EXPECT_STREQ(Pref_Get(store, "T", "b"), "TRUE");
    // Leading blanks are skipped and conversion stops at the first letter, so "  17abc" gives 17.
    EXPECT_EQ(Pref_GetInteger(store, "T", "s"), 17);
    // 99999999999 does not fit an int and is held at the largest int value rather than wrapping
    // round.
    EXPECT_EQ(Pref_GetInteger(store, "T", "huge"), 2147483647);
    EXPECT_EQ(Pref_GetIntegerDefault(store, "T", "none", 5), 5);
    EXPECT_DOUBLE_EQ(Pref_GetFloat(store, "T", "f"), 1.5);
    EXPECT_DOUBLE_EQ(Pref_GetFloatDefault(store, "T", "none", 2.5), 2.5);
    EXPECT_EQ(Pref_GetBoolean(store, "T", "t"), 1);
    // A nonzero number is not a true boolean: "  17abc" reads as 17 through the integer getter but
    // as 0 here.
    EXPECT_EQ(Pref_GetBoolean(store, "T", "s"), 0);
    EXPECT_EQ(Pref_GetBooleanDefault(store, "T", "none", 1), 1);
}

// Offsets start at 0 and count comments too: here 0 and 2 are comments, 1 is x and 3 is y. The two
// comments have identical text and both stay, unlike ordinary entries, which are replaced by name.
// An offset of -1 or 4 is out of range and gives null.
TEST_F(PrefFile, OffsetsCountAndArraysIncludeComments) {
    std::string f = put("a.ini", "[S]\n; c\nx = 1\n; c\ny = 2\n");
    ASSERT_EQ(Pref_Read(store, f.c_str(), nullptr, 0), 1);
    EXPECT_EQ(Pref_GetCount(store, "S"), 4);
    EXPECT_EQ(section("S"), (Lines{"#Comment=; c", "x=1", "#Comment=; c", "y=2"}));
    EXPECT_STREQ(Pref_GetOffset(store, "S", 1), "x=1");
    EXPECT_STREQ(Pref_GetOffsetName(store, "S", 3), "y");
    EXPECT_STREQ(Pref_GetOffsetValue(store, "S", 0), "; c");
    EXPECT_EQ(Pref_GetOffset(store, "S", 4), nullptr);
    EXPECT_EQ(Pref_GetOffset(store, "S", -1), nullptr);
    EXPECT_EQ(Pref_GetOffsetName(store, "Missing", 0), nullptr);
    EXPECT_EQ(Pref_GetCount(store, "Missing"), 0);
    EXPECT_EQ(section("Missing"), Lines{});
    // Comment entries are never looked up.
    EXPECT_FALSE(Pref_IsThere(store, "S", "#Comment"));
    // A long entry is returned whole.
    std::string longv(5000, 'v');
    // The new entry goes after the four read from the file, hence offset 4. Its text is 5005
    // characters, "long=" plus 5000.
    ASSERT_EQ(Pref_Set(store, "S", "long", longv.c_str(), 0), 1);
    EXPECT_EQ(std::string(Pref_GetOffset(store, "S", 4)), "long=" + longv);
}

// On writing, a final path component that is exactly "db" is removed, so "/srv/repo/db" becomes
// "/srv/repo" while "/srv/repo/xdb" stays. The rule applies only to database in Options with that
// exact case, although lookups ignore case; the last two rows pin this down.
TEST_F(PrefFile, DatabaseValueLosesLastDbComponentOnWrite) {
    struct Case {
        const char *section, *name, *value, *written;
    } cases[] = {
        {"Options", "database", "/srv/repo/db", "database = /srv/repo\n"},
        {"Options", "database", "/srv/repo/data", "database = /srv/repo/data\n"},
        {"Options", "database", "/srv/repo/xdb", "database = /srv/repo/xdb\n"},
        {"options", "database", "/srv/repo/db", "database = /srv/repo/db\n"},
        {"Options", "Database", "/srv/repo/db", "Database = /srv/repo/db\n"},
    };
    for (const Case &c : cases) {
        Pref_t *s = nullptr;
        ASSERT_EQ(Pref_Create(&s, nullptr), 1);
        ASSERT_EQ(Pref_Set(s, c.section, c.name, c.value, 1), 1);
        std::string out = path("db.ini");
        ASSERT_EQ(Pref_Write(s, out.c_str()), 1);
        EXPECT_EQ(slurp(out), std::string("[") + c.section + "]\n" + c.written) << c.value;
        Pref_Destroy(s);
    }
}

// A holds only an unsaved entry, so neither the entry nor its header is written. A blank line
// separates written sections, with none before the first or after the last.
TEST_F(PrefFile, WriteRoundTripsAndSkipsUnsavedSections) {
    ASSERT_EQ(Pref_Set(store, "A", "x", "1", 0), 1);
    ASSERT_EQ(Pref_Set(store, "B", "y", "2", 1), 1);
    ASSERT_EQ(Pref_Set(store, "B", PREF_COMMENT, "; same", 1), 1);
    // Adding the same comment again appends a second one; comments are not matched by name.
    ASSERT_EQ(Pref_Set(store, "B", PREF_COMMENT, "; same", 1), 1);
    ASSERT_EQ(Pref_Set(store, "C", "z", "3 = 4: five", 1), 1);
    std::string out = path("o.ini");
    ASSERT_EQ(Pref_Write(store, out.c_str()), 1);
    EXPECT_EQ(slurp(out), "[B]\ny = 2\n; same\n; same\n\n[C]\nz = 3 = 4: five\n");

    // Reads the output into a fresh store to show that nothing is lost. "z = 3 = 4: five" is split
    // at the first separator, so the later "=" and ":" remain part of the value.
    Pref_t *back = nullptr;
    ASSERT_EQ(Pref_Create(&back, nullptr), 1);
    ASSERT_EQ(Pref_Read(back, out.c_str(), nullptr, 1), 1);
    char **arr = Pref_GetSectionArray(back, "B");
    Lines b;
    for (char **p = arr; *p; p++) b.push_back(*p);
    Pref_FreeArray(arr);
    EXPECT_EQ(b, (Lines{"y=2", "#Comment=; same", "#Comment=; same"}));
    EXPECT_STREQ(Pref_Get(back, "C", "z"), "3 = 4: five");
    EXPECT_FALSE(Pref_IsSection(back, "A"));
    Pref_Destroy(back);
}

// Only entries with the save flag set are merged. In src, a comes from the creation list alone and
// does not replace "old", whereas b was set again with mode 1 and arrives with its flag set.
TEST_F(PrefFile, MergeCopiesSavedEntriesAsSaved) {
    Pref_t *src = nullptr;
    ASSERT_EQ(Pref_Create(&src, "S", "a", "1", "S", "b", "2", nullptr), 1);
    ASSERT_EQ(Pref_Set(src, "S", "b", "3", 1), 1);
    ASSERT_EQ(Pref_Set(store, "S", "a", "old", 0), 1);
    ASSERT_EQ(Pref_Merge(store, src), 1);
    EXPECT_STREQ(Pref_Get(store, "S", "a"), "old");
    EXPECT_STREQ(Pref_Get(store, "S", "b"), "3");
    EXPECT_EQ(Pref_FindEntry(Pref_FindSection(store, "S"), "b")->save, 1);
    EXPECT_EQ(Pref_FindEntry(Pref_FindSection(store, "S"), "a")->save, 0);
    Pref_Destroy(src);
}

// A carriage return before the newline is trimmed like a blank. Without that, "b=" would hold a
// stray character instead of an empty value, and the header "[T ]" would not end in its bracket.
TEST_F(PrefFile, CarriageReturnsAreWhiteSpace) {
    std::string f = put("crlf.ini", "[S]\r\na = 1\r\n  more\r\n; c\r\nb=\r\n[T ]\r\n");
    ASSERT_EQ(Pref_Read(store, f.c_str(), nullptr, 1), 1);
    EXPECT_EQ(section("S"), (Lines{"a=1 more", "#Comment=; c", "b="}));
    EXPECT_TRUE(Pref_IsSection(store, "T"));
}

TEST_F(PrefFile, OverlongPhysicalLinesAreSkippedWhole) {
    // 4095 characters with the newline fit; 4096 do not.
    std::string fits = "a = " + std::string(4090, 'x');     // 4094 + newline
    std::string toolong = "b = " + std::string(4091, 'y');  // 4095 + newline
    // The "=w" at the end makes a leftover tail visible: if only the first part of the line were
    // thrown away, the rest would parse as an entry and raise the count.
    std::string huge = "c = " + std::string(10000, 'z') + "=w";
    std::string f = put("long.ini", "[S]\n" + fits + "\n" + toolong + "\n" + huge + "\nd = 4\n" + "e = 5\n " +
                                        std::string(5000, 'q') + "\nf = 6\n");
    ASSERT_EQ(Pref_Read(store, f.c_str(), nullptr, 0), 1);
    EXPECT_EQ(std::string(Pref_Get(store, "S", "a")), std::string(4090, 'x'));
    EXPECT_FALSE(Pref_IsThere(store, "S", "b"));
    EXPECT_FALSE(Pref_IsThere(store, "S", "c"));
    // The four entries are a, d, e and f. The over-long continuation after e is dropped without
    // harming e itself or the line that follows.
    EXPECT_EQ(Pref_GetCount(store, "S"), 4);
    EXPECT_STREQ(Pref_Get(store, "S", "d"), "4");
    EXPECT_STREQ(Pref_Get(store, "S", "e"), "5");
    EXPECT_STREQ(Pref_Get(store, "S", "f"), "6");
}

// Blank lines do not end an entry, so a continuation after one still attaches to a. The value
// would grow to 3000 + 1 + 1200 = 4201 characters, so that piece is left out whole, yet the
// shorter "tail" after it is still joined on.
TEST_F(PrefFile, ContinuationLimitsAndBlankLines) {
    std::string a = "a = " + std::string(3000, 'x');
    std::string f = put("c.ini", "[S]\n" + a + "\n\n  " + std::string(1200, 'y') + "\n\t tail\n\nb = 2\n");
    ASSERT_EQ(Pref_Read(store, f.c_str(), nullptr, 0), 1);
    // The 1200-character continuation would reach 4096 and is dropped.
    EXPECT_EQ(std::string(Pref_Get(store, "S", "a")), std::string(3000, 'x') + " tail");
    EXPECT_STREQ(Pref_Get(store, "S", "b"), "2");
}

// A header that is empty or blank is ignored and the current section carries on, which is why x
// and y both end up in S. Blanks around a name inside the brackets are trimmed, so "[  Sp  ]"
// opens Sp.
TEST_F(PrefFile, MalformedLinesAndHeaders) {
    std::string f = put("m.ini",
                        "[S]\nno separator\n[]\nx = 1\n[ ]\ny = 2\n[  Sp  ]\nz = 3\n[bad\n"
                        "w = 4\n=v\n[" +
                            std::string(1100, 'n') + "]\nlost = 1\n");
    ASSERT_EQ(Pref_Read(store, f.c_str(), nullptr, 0), 1);
    EXPECT_EQ(section("S"), (Lines{"x=1", "y=2"}));
    // "[bad" is an entry line without separator; w lands in Sp; "=v" has no name.
    EXPECT_EQ(section("Sp"), (Lines{"z=3", "w=4"}));
    // An over-long header is refused and its entries are not put elsewhere.
    EXPECT_FALSE(Pref_IsThere(store, "Sp", "lost"));
    // Just S and Sp exist, so the refused 1100-character header left no section behind.
    EXPECT_EQ(store->sections.size(), 2u);
}

// Each refused name would be read back as something else: a line break splits the line, "=" or ":"
// ends the name early, a leading ";", "#" or "!" makes a comment, "[" a header and a leading blank
// a continuation. A trailing blank would be trimmed.
TEST_F(PrefFile, RefusesNamesAndValuesThatWouldNotReadBack) {
    Pref_Section_t *s = Pref_GetSection(store, "S");
    struct Case {
        const char *name, *value;
        int err;
    } cases[] = {
        {"a\nb", "v", EINVAL}, {"a\rb", "v", EINVAL}, {"a", "v\nw", EINVAL}, {"a", "v\r", EINVAL},
        {"a=b", "v", EINVAL},  {"a:b", "v", EINVAL},  {";a", "v", EINVAL},   {"#a", "v", EINVAL},
        {"!a", "v", EINVAL},   {"[a", "v", EINVAL},   {" a", "v", EINVAL},   {"a\t", "v", EINVAL},
        {"", "v", EINVAL},
    };
    for (const Case &c : cases) {
        // A successful call need not clear errno, so it is zeroed first to make sure the value
        // checked comes from this call.
        errno = 0;
        EXPECT_EQ(Pref_SetEntry(s, c.name, c.value, 1), 0) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    EXPECT_EQ(Pref_GetCount(store, "S"), 0);
    // Comment text is held to the same rule as values: after a line break, "b" would be read as a
    // line of its own.
    EXPECT_EQ(Pref_SetEntry(s, PREF_COMMENT, "; a\nb", 1), 0);

    // The limit of 1024 characters is inclusive and is the same for entry and section names.
    std::string n1024(1024, 'n'), n1025(1025, 'n');
    EXPECT_EQ(Pref_SetEntry(s, n1024.c_str(), "v", 1), 1);
    errno = 0;
    EXPECT_EQ(Pref_SetEntry(s, n1025.c_str(), "v", 1), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(Pref_GetSection(store, n1025.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(Pref_Set(store, "A\nB", "k", "v", 1), 0);
    EXPECT_EQ(Pref_Set(store, "", "k", "v", 1), 0);
    // Mid-name comment characters and names with inner blanks are fine.
    EXPECT_EQ(Pref_SetEntry(s, "C#ver sion!", "v", 1), 1);
}

// A successful read creates the starting section even from an empty file, so its absence shows
// that the failed reads changed nothing. A directory given as the file has to fail in the same
// way.
TEST_F(PrefFile, MissingFileLeavesStoreUnchanged) {
    errno = 0;
    EXPECT_EQ(Pref_Read(store, path("none.ini").c_str(), "Options", 1), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Pref_IsSection(store, "Options"));
    EXPECT_EQ(Pref_Read(store, dir.c_str(), "Options", 1), 0);
    EXPECT_FALSE(Pref_IsSection(store, "Options"));
    // An empty file is read fine.
    EXPECT_EQ(Pref_Read(store, put("empty.ini", "").c_str(), "Options", 1), 1);
    EXPECT_TRUE(Pref_IsSection(store, "Options"));
}

TEST_F(PrefFile, WriteGoesThroughTemporaryFileAndReportsFailures) {
    ASSERT_EQ(Pref_Set(store, "S", "k", "v", 1), 1);
    std::string out = put("w.ini", "old contents\n");
    // An unusual mode is set so the test can tell that replacing the file carries over the old
    // permissions instead of using those of a newly created file.
    chmod(out.c_str(), 0640);
    ASSERT_EQ(Pref_Write(store, out.c_str()), 1);
    EXPECT_EQ(slurp(out), "[S]\nk = v\n");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir_names(), Lines{"w.ini"});

    // The target is a directory: the rename fails and no temporary file stays.
    std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(Pref_Write(store, sub.c_str()), 0);
    EXPECT_NE(errno, 0);
    // The two names are w.ini and sub; a third would be a leftover temporary file.
    EXPECT_EQ(dir_names().size(), 2u);

    errno = 0;
    EXPECT_EQ(Pref_Write(store, path("nodir/x.ini").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    // An empty path is refused at this level, whereas pref_Write takes it to mean the user's own
    // file.
    EXPECT_EQ(Pref_Write(store, ""), 0);

    // A link is followed: the file it names is replaced, the link stays.
    std::string link = path("link.ini");
    // Renaming onto the link's own path would replace the link with a plain file, so the link has
    // to be resolved before the rename.
    ASSERT_EQ(symlink(out.c_str(), link.c_str()), 0);
    ASSERT_EQ(Pref_Set(store, "S", "k", "w", 1), 1);
    ASSERT_EQ(Pref_Write(store, link.c_str()), 1);
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(slurp(out), "[S]\nk = w\n");
}

// Product preferences: the process's store over a temporary installation and
// a temporary user directory.
namespace {

// Isolates tests of state that belongs to the whole process. SetUp saves the environment
// variables, redirects them to temporary directories and then resets, so the next pref_ call loads
// from there. TearDown resets again before the directories vanish and the old values return.
class ProdPref : public ::testing::Test {
protected:
    std::string home, user;
    // An empty optional records that a variable was not set, which differs from being set to an
    // empty string; restoring unsets it in that case.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;

    void SetUp() override {
        char t1[] = "/tmp/prodpref_home_XXXXXX";
        char t2[] = "/tmp/prodpref_user_XXXXXX";
        ASSERT_NE(mkdtemp(t1), nullptr);
        ASSERT_NE(mkdtemp(t2), nullptr);
        home = t1;
        user = t2;
        for (const char *n : {"ZEM_HOME", "HOME", "USERPROFILE", "ZEM_PREF_FILE"}) {
            const char *v = getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ASSERT_EQ(mkdir((home + "/etc").c_str(), 0755), 0);
        setenv("ZEM_HOME", home.c_str(), 1);
        setenv("HOME", user.c_str(), 1);
        unsetenv("USERPROFILE");
        // Cleared so that a file chosen by the caller's environment cannot take the place of the
        // temporary one.
        unsetenv("ZEM_PREF_FILE");
        prod_TestReset();
        pref_TestReset();
    }
    void TearDown() override {
        prod_TestReset();
        pref_TestReset();
        std::filesystem::remove_all(home);
        std::filesystem::remove_all(user);
        for (auto &[n, v] : saved_)
            if (v)
                setenv(n.c_str(), v->c_str(), 1);
            else
                unsetenv(n.c_str());
    }
    static void put(const std::string &p, const std::string &text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string slurp(const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

}  // namespace

// No start-up call is made: the first pref_Get builds the store. With neither a system nor a user
// file present, everything seen here comes from built-in values and the environment.
TEST_F(ProdPref, BuiltInDefaultsWithoutFiles) {
    EXPECT_STREQ(pref_Get("Options", "make_format"), "nmake");
    EXPECT_EQ(pref_GetType("Options", "pt_only_mode"), 2);
    EXPECT_EQ(pref_GetInteger("Options", "Proj.width"), 610);
    EXPECT_EQ(pref_GetBoolean("options", "REMOTE_CLIENT"), 1);
    EXPECT_STREQ(pref_Get("Options", "initial_role"), "");
    EXPECT_STREQ(pref_Get("Startup information", "Command"), "${ZEM_HOME}/bin/util/zem_seng %s %s %s %s");
    EXPECT_EQ(std::string(pref_Get("Engine environment variables", "ZEM_HOME")), home);
    EXPECT_STREQ(pref_Get("UNIX information", "User"), Env_GetLogin());
    char host[65] = "";
    gethostname(host, sizeof host);
    EXPECT_STREQ(pref_Get("Options", "engine_host"), host);
    Pref_t *s = pref_GetStore();
    ASSERT_NE(s, nullptr);
    std::vector<std::string> order;
    // Sections are kept in a fixed order, which also decides their order in a written file.
    for (const Pref_Section_t &sec : s->sections) order.push_back(sec.name);
    EXPECT_EQ(order, (std::vector<std::string>{"Options", "Startup information", "UNIX information",
                                               "Engine environment variables"}));
    EXPECT_EQ(pref_GetCount("Options"), 18);
    // Nothing is saved: writing gives an empty file.
    std::string out = user + "/empty.ini";
    ASSERT_EQ(pref_Write(out.c_str()), 1);
    EXPECT_EQ(slurp(out), "");
}

// USERPROFILE comes before HOME when the directory for zem.ini is chosen. A null file name works
// out the default again from the current environment, even though ZEM_PREF_FILE already names an
// earlier choice. The chosen path is published under that variable each time.
TEST_F(ProdPref, UserFileInHomeOrUserProfile) {
    ASSERT_NE(pref_GetStore(), nullptr);
    EXPECT_EQ(std::string(pref_GetFileName()), user + "/zem.ini");
    EXPECT_EQ(std::string(Env_Get("ZEM_PREF_FILE")), user + "/zem.ini");

    std::string prof = user + "/profile";
    mkdir(prof.c_str(), 0700);
    setenv("USERPROFILE", prof.c_str(), 1);
    ASSERT_EQ(pref_SetFileName(nullptr), 1);
    EXPECT_EQ(std::string(pref_GetFileName()), prof + "/zem.ini");
    setenv("USERPROFILE", "", 1);  // empty counts as unset
    ASSERT_EQ(pref_SetFileName(nullptr), 1);
    EXPECT_EQ(std::string(pref_GetFileName()), user + "/zem.ini");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A relative name is made absolute against the current directory, so a later change of
    // directory does not alter its meaning. The file need not exist.
    ASSERT_EQ(pref_SetFileName("rel/x.ini"), 1);
    EXPECT_EQ(std::string(pref_GetFileName()), std::string(cwd) + "/rel/x.ini");
    EXPECT_EQ(std::string(Env_Get("ZEM_PREF_FILE")), std::string(cwd) + "/rel/x.ini");
}

// The system file is loaded first and the user file over it, so verbosity goes from 2 to 3 while
// initial_role stays "admin". In both files, lines above the first header belong to Options.
TEST_F(ProdPref, UserFileOverridesSystemFileAndIsWrittenBack) {
    put(home + "/etc/zem.ini", "verbosity = 2\ninitial_role = admin\n[Branding]\nProduct_name = Sys\n");
    put(user + "/zem.ini", "make_format = gmake\n; mine\n[Options]\nverbosity = 3\n");
    EXPECT_STREQ(pref_Get("Options", "make_format"), "gmake");
    EXPECT_EQ(pref_GetInteger("Options", "verbosity"), 3);
    EXPECT_STREQ(pref_Get("Options", "initial_role"), "admin");
    EXPECT_STREQ(prod_GetProductName(), "Sys");
    ASSERT_EQ(pref_Set("Extra", "k", "v", 1), 1);
    // Mode 0 keeps n in memory only, so it is absent from the file compared below.
    ASSERT_EQ(pref_SetInteger("Extra", "n", 5, 0), 1);
    ASSERT_EQ(pref_Write(nullptr), 1);
    // Only user-file entries and k are written. The system file's initial_role and Branding
    // section are loaded as unsaved, so they are not copied into the user's file.
    EXPECT_EQ(slurp(user + "/zem.ini"),
              "[Options]\nmake_format = gmake\n; mine\nverbosity = 3\n\n[Extra]\nk = v\n");
    ASSERT_EQ(pref_SetBoolean("Extra", "k", 0, 1), 1);
    ASSERT_EQ(pref_Write(""), 1);
    EXPECT_EQ(slurp(user + "/zem.ini"),
              "[Options]\nmake_format = gmake\n; mine\nverbosity = 3\n\n[Extra]\nk = FALSE\n");
}

// In this mode pref_Get tries the name with "Cli." in front first and falls back to the plain
// name, as make_format shows. pref_GetInteger does not do this, so the same entry reads "7" as
// text and 0 as a number.
TEST_F(ProdPref, CliNamesInCommandLineClientMode) {
    ASSERT_EQ(pref_Set("Options", "Cli.verbosity", "7", 0), 1);
    EXPECT_STREQ(pref_Get("Options", "verbosity"), "0");
    prod_SetModeTty(1);
    EXPECT_STREQ(pref_Get("Options", "verbosity"), "7");
    EXPECT_EQ(pref_GetInteger("Options", "verbosity"), 0);
    EXPECT_STREQ(pref_Get("Options", "make_format"), "nmake");
    // A name longer than 251 characters is looked up only as it is.
    std::string n252(252, 'n');
    ASSERT_EQ(pref_Set("Options", ("Cli." + n252).c_str(), "cli", 0), 1);
    ASSERT_EQ(pref_Set("Options", n252.c_str(), "plain", 0), 1);
    EXPECT_STREQ(pref_Get("Options", n252.c_str()), "plain");
}

// Appends "/db" to the database path and marks the entry for saving; a second call sees the ending
// and adds nothing. Writing strips it again, so the file holds "/database" and a reload starts
// from the short form.
TEST_F(ProdPref, FixDatabase) {
    ASSERT_EQ(pref_FixDatabase(), 1);
    EXPECT_STREQ(pref_Get("Options", "database"), "/database/db");
    ASSERT_EQ(pref_FixDatabase(), 1);
    EXPECT_STREQ(pref_Get("Options", "database"), "/database/db");
    ASSERT_EQ(pref_Write(nullptr), 1);
    EXPECT_EQ(slurp(user + "/zem.ini"), "[Options]\ndatabase = /database\n");
    pref_TestReset();
    EXPECT_STREQ(pref_Get("Options", "database"), "/database");
}

TEST_F(ProdPref, InitTriplesAndEngineHomeWithoutDrive) {
    // Must come before pref_Init, which builds the store from the environment. The drive letter is
    // dropped and backslashes become slashes, so "C:\inst\x" turns into "/inst/x". Clean-up is
    // unaffected because TearDown removes the directory held in home.
    setenv("ZEM_HOME", "C:\\inst\\x", 1);
    // Takes the same null-ended triples as Pref_Create and adds them to the built-in values; their
    // order gives the offsets checked below.
    ASSERT_EQ(pref_Init("Extra", "a", "1", "Extra", "b", "2", nullptr), 1);
    EXPECT_STREQ(pref_Get("Engine environment variables", "ZEM_HOME"), "/inst/x");
    EXPECT_STREQ(pref_GetOffset("Extra", 0), "a=1");
    EXPECT_STREQ(pref_GetOffsetName("Extra", 1), "b");
    EXPECT_STREQ(pref_GetOffsetValue("Extra", 1), "2");
    char **arr = pref_GetSectionArray("Extra");
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(arr[1], "b=2");
    EXPECT_EQ(arr[2], nullptr);
    pref_FreeArray(arr);
    EXPECT_TRUE(pref_IsThere("extra", "A"));
    EXPECT_EQ(pref_GetBooleanDefault("Extra", "none", 1), 1);
}
