// Platform-library messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "plat/Env.h"
#include "plat/message.h"
#include "testhooks.h"

namespace {

// Checks the message functions through two routes. Tests on the Recording fixture install a
// printer that stores each call in recs, so they can examine the type and text handed over and how
// a message is split. The MessageDefault tests redirect file descriptors and compare the bytes the
// default printer writes. Both routes depend on process-wide state (the installed printer, the
// debug setting, the allocation limit), which must be put back or the next test inherits it.
struct Rec {
    int type;
    std::string text;  // wide texts recorded as their ASCII projection
    bool wide;
};
// Global because a printer is a plain function taking only text and type, with no argument through
// which a fixture could be passed.
std::vector<Rec> recs;

// The type alone tells how to read the untyped pointer: 6 to 11 mean wchar_t text, anything else
// char text. A wrong range here would read the text at the wrong character width.
void recorder(const void *text, int type) {
    if (type >= 6 && type <= 11) {
        std::string s;
        for (const wchar_t *w = static_cast<const wchar_t *>(text); *w; w++)
            s += *w < 128 ? static_cast<char>(*w) : '?';
        recs.push_back({type, s, true});
    } else {
        recs.push_back({type, static_cast<const char *>(text), false});
    }
}

class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        recs.clear();
        old_ = message_set_printer(recorder);
    }
    // Puts the former printer back, since the MessageDefault tests need the default one installed.
    void TearDown() override { message_set_printer(old_); }
    message_printer_t old_ = nullptr;
};

// Runs fn with file descriptor fd sent to a temporary file; gives what was written.
template <class F>
std::string capture(int fd, F fn) {
    // Empties the stdio buffers first; text still waiting from before would otherwise be written
    // into the temporary file and counted as fn's output.
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/msgcapXXXXXX";
    int tmp = mkstemp(name);
    EXPECT_GE(tmp, 0);
    int saved = dup(fd);
    dup2(tmp, fd);
    fn();
    // Buffered output must reach the file before the descriptor is switched back, or it would go
    // to the real stream.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    // tmp and the redirected fd share one file offset, which the writes left at the end, so
    // reading must start with a rewind.
    lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(tmp);
    unlink(name);
    return out;
}

// The file stays on disk after the return; the caller unlinks it.
std::string temp_file(const std::string &content) {
    char name[] = "/tmp/msgfileXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return name;
}

}  // namespace

TEST_F(Recording, LongMessageWhole) {
    std::string big(5000, 'x');
    message_print(1, "<%s>", big.c_str());
    // Stops the test before recs[0] is read from an empty vector. One record also shows that all
    // 5002 characters arrived in a single printer call.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, 1);
    EXPECT_EQ(recs[0].text, "<" + big + ">");

    std::wstring wbig(5000, L'y');
    message_wprint(7, L"<%ls>", wbig.c_str());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].type, 7);
    EXPECT_EQ(recs[1].text, "<" + std::string(5000, 'y') + ">");
}

// Argument text must not be taken as a format a second time, so conversions inside it, even %n,
// come through literally.
TEST_F(Recording, PercentInArgumentsStays) {
    message_print(3, "%s", "100% %d %s %n");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "100% %d %s %n");
    std::string big(3000, '%');
    message_print(2, "%s", big.c_str());
    EXPECT_EQ(recs[1].text, big);
}

TEST_F(Recording, FormatErrorReported) {
    // A lone surrogate has no multibyte form, so the conversion fails. Two records follow: an
    // error of type 3, then the requested type with empty text.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    message_print(2, "a%lsb", bad);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, 3);
    EXPECT_EQ(recs[0].text, "Error forming error message\n");
    EXPECT_EQ(recs[1].type, 2);
    EXPECT_EQ(recs[1].text, "");

    message_wprint(8, L"a%sb", "\xff\xfe");
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2].text, "Error forming error message\n");
    EXPECT_EQ(recs[3].type, 8);
    EXPECT_EQ(recs[3].text, "");
}

TEST_F(Recording, PrintFileInPieces) {
    // 2054 bytes split as 1025, 1025 and 4. The leading pieces get type 5, which prints no prefix,
    // and only the last gets the requested type 3.
    std::string content = std::string(1025, 'a') + std::string(1025, 'b') + "tail";
    std::string path = temp_file(content);
    EXPECT_EQ(message_print_file(3, path.c_str()), 1);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].type, 5);
    EXPECT_EQ(recs[0].text, std::string(1025, 'a'));
    EXPECT_EQ(recs[1].type, 5);
    EXPECT_EQ(recs[2].type, 3);
    EXPECT_EQ(recs[2].text, "tail");

    recs.clear();
    // Type 1 has no prefix to hold back, so the pieces keep it from the first on.
    EXPECT_EQ(message_print_file(1, path.c_str()), 1);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].type, 1);
    EXPECT_EQ(recs[2].type, 1);
    unlink(path.c_str());

    // Exactly one piece: the last one is empty and carries the prefix type.
    path = temp_file(std::string(1025, 'c'));
    recs.clear();
    EXPECT_EQ(message_print_file(2, path.c_str()), 1);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].type, 2);
    EXPECT_EQ(recs[1].text, "");
    unlink(path.c_str());

    recs.clear();
    EXPECT_EQ(message_print_file(1, "/nonexistent/zem/file"), 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, 3);
    EXPECT_EQ(recs[0].text, "Could not open file /nonexistent/zem/file\n");
}

TEST_F(Recording, PrintWideFileInPieces) {
    // Pieces are counted after decoding: the two bytes of the accented letter become one wide
    // character, recorded as a single '?', giving "?nd".
    std::string content = std::string(1025, 'w') + "\xc3\xa9nd";  // e acute, then "nd"
    std::string path = temp_file(content);
    EXPECT_EQ(message_print_wfile(9, path.c_str()), 1);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, 11);
    EXPECT_TRUE(recs[0].wide);
    EXPECT_EQ(recs[0].text.size(), 1025u);
    EXPECT_EQ(recs[1].type, 9);
    EXPECT_EQ(recs[1].text, "?nd");
    recs.clear();
    EXPECT_EQ(message_print_wfile(7, path.c_str()), 1);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, 7);
    unlink(path.c_str());
}

TEST(MessageDefault, PrefixesAndStreams) {
    Env_Unset("ZEM_DEBUG");
    // Drops any debug setting remembered from earlier messages, so types 0 and 6 are silent in the
    // table.
    message_reset_debug_for_tests();
    struct Case {
        int type;
        bool to_stdout;
        const char *want;
    } cases[] = {
        {0, false, ""},
        {1, true, "m\n"},
        {2, false, "WARNING:  m\n"},
        {3, false, "ERROR:  m\n"},
        {4, false, "FATAL ERROR:  m\n"},
        {5, false, "m\n"},
        {6, false, ""},
        {7, true, "m\n"},
        {8, false, "WARNING:  m\n"},
        {9, false, "ERROR:  m\n"},
        {10, false, "FATAL ERROR:  m\n"},
        {11, false, "m\n"},
        {12, false, "Unknown message type = 12.\nm\n"},
        {-1, false, "Unknown message type = -1.\nm\n"},
    };
    for (const Case &c : cases) {
        int fd = c.to_stdout ? 1 : 2;
        int other = c.to_stdout ? 2 : 1;
        std::string stray;
        // Captures are nested so that one call is watched on both streams: got holds the expected
        // stream, and stray must stay empty.
        std::string got = capture(fd, [&] {
            stray = capture(other, [&] {
                if (c.type >= 6 && c.type <= 11)
                    message_wprint(c.type, L"%ls\n", L"m");
                else
                    message_print(c.type, "%s\n", "m");
            });
        });
        EXPECT_EQ(got, c.want) << "type " << c.type;
        EXPECT_EQ(stray, "") << "type " << c.type;
    }
}

TEST(MessageDefault, WideTextIsUtf8) {
    std::string got = capture(1, [] { message_wprint(7, L"caf\u00e9 \u20ac\n"); });
    EXPECT_EQ(got, "caf\xc3\xa9 \xe2\x82\xac\n");
}

TEST(MessageDefault, DebugSwitchReadOnce) {
    Env_Unset("ZEM_DEBUG");
    message_reset_debug_for_tests();
    EXPECT_EQ(capture(2, [] { message_print(0, "dbg\n"); }), "");
    Env_Set("ZEM_DEBUG", "1");
    // The first message already fixed the setting as off, so the new variable has no effect until
    // the reset below.
    EXPECT_EQ(capture(2, [] { message_print(0, "dbg\n"); }), "");  // kept for the process
    message_reset_debug_for_tests();
    EXPECT_EQ(capture(2, [] { message_print(0, "dbg\n"); }), "dbg\n");
    EXPECT_EQ(capture(2, [] { message_wprint(6, L"w\n"); }), "w\n");
    // Leaves debugging off for the tests that follow.
    Env_Unset("ZEM_DEBUG");
    message_reset_debug_for_tests();
}

TEST(MessageDefault, FatalDoesNotEnd) {
    std::string got = capture(2, [] { message_print(4, "bad %d\n", 7); });
    EXPECT_EQ(got, "FATAL ERROR:  bad 7\n");
    SUCCEED();  // still running
}

TEST(MessageDefault, SetPrinterGivesPrevious) {
    message_printer_t old = message_set_printer(recorder);
    EXPECT_EQ(old, &message_default_printer);
    // Passing null installs the default printer, as the next call shows by returning it.
    EXPECT_EQ(message_set_printer(nullptr), &recorder);
    EXPECT_EQ(message_set_printer(old), &message_default_printer);
}

TEST_F(Recording, ShortOfMemory) {
    std::string big(5000, 'm');
    // 2048 can be had, 4096 cannot: nine tenths down to 2985 bytes, text cut there.
    message_test_set_alloc_limit(3000);
    message_print(1, "%s", big.c_str());
    ASSERT_EQ(recs.size(), 1u);
    // 4096 shrinks to 3686, 3317, then 2985, the first size under the limit; one place goes to the
    // terminator, leaving 2984 characters.
    EXPECT_EQ(recs[0].text, std::string(2984, 'm'));

    // Nothing over 1000 bytes: the format is reported instead.
    recs.clear();
    message_test_set_alloc_limit(1000);
    message_print(1, "<%s>", big.c_str());
    // Lifted before the checks, because a failing ASSERT_EQ leaves the test at once and the limit
    // would stay in force.
    message_test_set_alloc_limit(SIZE_MAX);
    ASSERT_EQ(recs.size(), 4u);
    for (const Rec &r : recs) EXPECT_EQ(r.type, 3);
    EXPECT_EQ(recs[0].text, "Not enough memory to create entire error message.\n");
    EXPECT_EQ(recs[1].text, "Format of error message:  ");
    // The format arrives unexpanded, as plain text, and all four records have type 3 although type
    // 1 was requested.
    EXPECT_EQ(recs[2].text, "<%s>");
    EXPECT_EQ(recs[3].text, "\n\n");

    recs.clear();
    message_test_set_alloc_limit(1000);
    message_print(1, "%s", "short");  // fits the first buffer
    message_test_set_alloc_limit(SIZE_MAX);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "short");
}
