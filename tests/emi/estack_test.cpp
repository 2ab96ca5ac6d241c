/*
 * Exercises the message stack: pushing, appending, tags that mark a position, lookup into buffers,
 * and the print handlers chosen by severity. Most tests push through id 4301, whose text is just
 * its argument, then flush and compare the list filled by the fixture's handler. A flush prints
 * newest first and empties the part of the stack above the given tag, with tag 0 meaning the whole
 * stack. Stack, tags and handlers are shared by the process, so tests that add handlers pop them
 * again before the fixture's teardown.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emi.h"
#include "emi_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// 4301 is "%1": the argument is the whole text.
void push(const char *text, int sev = 2) {
    // The argument list ends with a null pointer, and the cast matters: a variadic call does not
    // convert a bare 0 to a pointer.
    emi_push(sev, "t.cpp", 1, 0, 4301, text, (const char *)nullptr);
}
void append(int tag, const char *text) {
    emi_append(tag, 2, "t.cpp", 1, 0, 4301, text, (const char *)nullptr);
}

using Stack = EmiTest;

TEST_F(Stack, FlushAllPrintsNewestFirst) {
    push("m1");
    push("m2");
    push("m3");
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(texts(), (Strings{"m3", "m2", "m1"}));
    EXPECT_EQ(emi_empty(0), 1);
}

// The tag marks the position above m1, so flushing to it leaves m1 in place. Seen from the tag the
// stack is then empty, although tag 0 still finds m1.
TEST_F(Stack, FlushWithTagStopsAtMark) {
    push("m1");
    int t = etag_new();
    ASSERT_GT(t, 0);
    push("m2");
    push("m3");
    EXPECT_EQ(emi_flush(t), 0);
    EXPECT_EQ(texts(), (Strings{"m3", "m2"}));
    EXPECT_EQ(emi_empty(t), 1);
    EXPECT_EQ(emi_empty(0), 0);
    EXPECT_EQ(emi_top(t), 0);
    EXPECT_EQ(emi_top(0), EMI_XO_TEXT);
    // Valid severities are 0 to 4, so 5 is the answer for nothing above the mark.
    EXPECT_EQ(emi_topsev(t), 5);
    EXPECT_EQ(emi_pop(t), 0);
    EXPECT_EQ(std::string(emi_gettop(t)), "");
    EXPECT_EQ(std::string(emi_gettop(0)), "m1");
    etag_delete(t);
}

// With no message beneath it, the mark sits at the very bottom, and flushing to the tag prints the
// same messages as flushing everything.
TEST_F(Stack, TagOnEmptyStackFlushesEverything) {
    int t = etag_new();
    push("a");
    push("b");
    EXPECT_EQ(emi_flush(t), 0);
    EXPECT_EQ(texts(), (Strings{"b", "a"}));
    EXPECT_EQ(emi_empty(0), 1);
    etag_delete(t);
}

// An append goes beneath the messages already above the mark, so m4 prints after m3 and m2
// although it was added last, and m1 stays below the tag.
TEST_F(Stack, AppendWithTagGoesJustAboveMark) {
    push("m1");
    int t = etag_new();
    push("m2");
    push("m3");
    append(t, "m4");
    EXPECT_EQ(emi_flush(t), 0);
    EXPECT_EQ(texts(), (Strings{"m3", "m2", "m4"}));
    EXPECT_EQ(emi_top(0), EMI_XO_TEXT);
    EXPECT_EQ(std::string(emi_gettop(0)), "m1");
    etag_delete(t);
}

// Tag 0 ignores t's mark and places m5 below even m1, so it prints last.
TEST_F(Stack, AppendWithTagZeroGoesToBottom) {
    push("m1");
    int t = etag_new();
    push("m2");
    push("m3");
    append(0, "m5");
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(texts(), (Strings{"m3", "m2", "m1", "m5"}));
    etag_delete(t);
}

// When nothing lies above the mark, the appended message is both the lowest one above it and the
// new top.
TEST_F(Stack, AppendAtMarkOnTopBecomesTop) {
    push("m1");
    int t = etag_new();
    append(t, "m2");
    EXPECT_EQ(emi_empty(t), 0);
    EXPECT_EQ(std::string(emi_gettop(t)), "m2");
    EXPECT_EQ(emi_flush(t), 0);
    EXPECT_EQ(texts(), (Strings{"m2"}));
    etag_delete(t);
}

// An unknown tag is treated as tag 0. The first append fills the empty stack, the second goes
// beneath it, and the push lands on top.
TEST_F(Stack, AppendUnknownTagOrEmptyStack) {
    append(123456, "only");
    EXPECT_EQ(std::string(emi_gettop(0)), "only");
    append(123456, "below");
    push("top");
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(texts(), (Strings{"top", "only", "below"}));
}

// The tag is bound to m1, the top message when it was created. The third pop removes m1 and the
// tag with it.
TEST_F(Stack, PoppingBoundMessageDropsTag) {
    push("m1");
    int t = etag_new();
    push("m2");
    push("m3");
    EXPECT_EQ(emi_pop(0), 4301);
    EXPECT_EQ(emi_pop(0), 4301);
    EXPECT_EQ(emi_pop(0), 4301);
    EXPECT_EQ(emi_pop(0), 0);
    // t is unknown now and acts as tag 0.
    push("x");
    push("y");
    // Had the tag survived, it could not count x and y this way after losing its message; as tag 0
    // it sees the whole stack, and z is appended at the bottom.
    EXPECT_EQ(emi_empty(t), 0);
    append(t, "z");
    EXPECT_EQ(emi_flush(t), 0);
    EXPECT_EQ(texts(), (Strings{"y", "x", "z"}));
    int t2 = etag_new();
    // The dropped number is not given to the new tag, so the old t cannot be mistaken for t2.
    EXPECT_GT(t2, t);
    etag_delete(t2);
    etag_delete(t);  // unknown: ignored
}

TEST_F(Stack, NestedTags) {
    push("outer");
    int t1 = etag_new();
    push("a");
    int t2 = etag_new();
    push("b");
    push("c");
    EXPECT_EQ(emi_flush(t2), 0);
    EXPECT_EQ(texts(), (Strings{"c", "b"}));
    etag_delete(t2);
    // Emptying the list lets the next comparison show only what the second flush prints.
    printed().clear();
    EXPECT_EQ(emi_flush(t1), 0);
    EXPECT_EQ(texts(), (Strings{"a"}));
    etag_delete(t1);
    EXPECT_EQ(std::string(emi_gettop(0)), "outer");
}

// Clearing follows the same tag limits as flushing but discards the messages without calling a
// handler.
TEST_F(Stack, ClearWithTag) {
    push("m1");
    int t = etag_new();
    push("m2");
    push("m3");
    EXPECT_EQ(emi_clear(t), 0);
    EXPECT_EQ(emi_empty(t), 1);
    EXPECT_EQ(std::string(emi_gettop(0)), "m1");
    EXPECT_EQ(emi_clear(0), 0);
    EXPECT_EQ(emi_empty(0), 1);
    EXPECT_TRUE(printed().empty());
    etag_delete(t);
}

TEST_F(Stack, EmptyStackAnswers) {
    EXPECT_EQ(emi_topsev(0), 5);
    EXPECT_EQ(emi_pop(0), 0);
    EXPECT_EQ(emi_top(0), 0);
    EXPECT_EQ(emi_empty(0), 1);
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(std::string(emi_gettop(0)), "");
}

// A message whose id has no catalogue row does not stop the flush: its neighbours still print, it
// leaves the stack, and the failure shows in the result of -1.
TEST_F(Stack, MissingTextIsDroppedAndFlushFails) {
    push("first");
    emi_push(2, "t.cpp", 1, 0, 99999, "arg", (const char *)nullptr);
    push("last");
    testing::internal::CaptureStderr();
    EXPECT_EQ(emi_flush(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Internal error: Couldn't find message #99999 in DB\n");
    EXPECT_EQ(texts(), (Strings{"last", "first"}));
    EXPECT_EQ(emi_empty(0), 1);
}

TEST_F(Stack, OwnMessagesPrint) {
    emi_push(2, "t.cpp", 1, 0, 401, "in.ids", (const char *)nullptr);
    emi_push(2, "t.cpp", 1, 0, 400, (const char *)nullptr);
    emi_push(2, "t.cpp", 1, 0, 15300, (const char *)nullptr);
    EXPECT_EQ(emi_flush(0), 0);
    ASSERT_EQ(printed().size(), 3u);
    // Newest first puts the message pushed first, id 401, at index 2.
    EXPECT_NE(printed()[2].text.find("in.ids"), std::string::npos);
    for (auto &p : printed()) EXPECT_EQ(p.text.find('<'), std::string::npos) << p.text;
}

// Severities are pulled into 0 to 4: 9 becomes 4, -3 becomes 0 and 77 becomes 4. Each append with
// tag 0 goes to the bottom, so the printed order is lo, hi, app, app2, with severities 0, 4, 4, 2.
TEST_F(Stack, SeveritiesClamped) {
    push("hi", 9);
    EXPECT_EQ(emi_topsev(0), 4);
    push("lo", -3);
    EXPECT_EQ(emi_topsev(0), 0);
    emi_append(0, 77, "t.cpp", 1, 0, 4301, "app", (const char *)nullptr);
    emi_append(0, 2, "t.cpp", 1, 0, 4301, "app2", (const char *)nullptr);
    EXPECT_EQ(emi_flush(0), 0);
    ASSERT_EQ(printed().size(), 4u);
    EXPECT_EQ(printed()[0].sev, 0);
    EXPECT_EQ(printed()[1].sev, 4);
    EXPECT_EQ(printed()[2].sev, 4);
    EXPECT_EQ(printed()[3].sev, 2);
}

TEST_F(Stack, SeverityAndExtraReachHandler) {
    // The extra value 42 goes to the handler beside the text and fills no placeholder.
    emi_push(3, "t.cpp", 1, 42, 7117, "x", "y", (const char *)nullptr);
    EXPECT_EQ(emi_topsev(0), 3);
    EXPECT_EQ(emi_flush(0), 0);
    ASSERT_EQ(printed().size(), 1u);
    EXPECT_EQ(printed()[0].sev, 3);
    EXPECT_EQ(printed()[0].extra, 42);
    EXPECT_EQ(printed()[0].text, "Operation 'x' not allowed:\ny");
}

// The text of 7205 starts with %3, so buf, the third argument, is printed first. Overwriting it
// after the push must not alter the stored message.
TEST_F(Stack, ArgumentsAreCopied) {
    char buf[8];
    strcpy(buf, "before");
    emi_push(2, "t.cpp", 1, 0, 7205, "a", "b", buf, "d", (const char *)nullptr);
    strcpy(buf, "after");
    EXPECT_EQ(std::string(emi_gettop(0)), "Object version already exists: before,d:b:a");
}

// Up to 512 characters come back whole. Longer text is cut to 507 characters plus the four of "
// ...", which makes 511, so a cut text is shorter than the longest uncut one.
TEST_F(Stack, GettopCutsLongText) {
    std::string long600(600, 'x');
    for (size_t i = 0; i < long600.size(); i++) long600[i] = static_cast<char>('a' + i % 26);
    push(long600.c_str());
    std::string got = emi_gettop(0);
    EXPECT_EQ(got, long600.substr(0, 507) + " ...");
    EXPECT_EQ(got.size(), 511u);
    EXPECT_EQ(emi_top(0), EMI_XO_TEXT);  // still on the stack

    std::string t512(512, 'y'), t513(513, 'z');
    push(t512.c_str());
    EXPECT_EQ(std::string(emi_gettop(0)), t512);
    push(t513.c_str());
    EXPECT_EQ(std::string(emi_gettop(0)), t513.substr(0, 507) + " ...");
}

TEST_F(Stack, GettopMissingTextIsEmpty) {
    emi_push(2, "t.cpp", 1, 0, 12, (const char *)nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(std::string(emi_gettop(0)), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Internal error: Couldn't find message #12 in DB\n");
    // Failing to find the text does not remove the message; its id can still be read.
    EXPECT_EQ(emi_top(0), 12);
}

TEST_F(Stack, GetIntoBufferCuts) {
    // The length passed to emi_get is 10 and does not count the terminator, so the buffer needs 11
    // bytes.
    char buf[11];
    memset(buf, '#', sizeof buf);
    char *p = buf;
    const char *thirty = "abcdefghijklmnopqrstuvwxyz0123";
    EXPECT_EQ(emi_get(&p, 10, 4301, thirty, (const char *)nullptr), &p);
    EXPECT_EQ(p, buf);
    EXPECT_STREQ(buf, "abcdefghij");

    EXPECT_EQ(emi_get(&p, 10, 4301, "short", (const char *)nullptr), &p);
    EXPECT_STREQ(buf, "short");
    EXPECT_EQ(emi_get(&p, 10, 4301, "0123456789", (const char *)nullptr), &p);
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_TRUE(emi_empty(0));  // the stack is not touched
}

// Length 0 makes emi_get allocate the text and store it through the pointer, and the caller must
// free it. When the id has no row, it returns null and leaves the pointer null.
TEST_F(Stack, GetHeapText) {
    char *p = nullptr;
    EXPECT_EQ(emi_get(&p, 0, 14517, "msg", "fn", "-201", "-100", (const char *)nullptr), &p);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "Informix:  msg\n           (Function fn, Informix -201, ISAM -100).");
    free(p);

    p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(emi_get(&p, 0, 10501, (const char *)nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Internal error: Couldn't find message #10501 in DB\n");
    EXPECT_EQ(p, nullptr);
}

// The position shown is the one given at the push, both before a normal text and before the
// internal error for a missing one.
TEST_F(Stack, FilelinePrefixOnPrintAndInternalErrors) {
    setenv("FILELINE", "1", 1);
    emi_push(2, "src/x/raiser.cpp", 57, 0, 4301, "text", (const char *)nullptr);
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(texts(), (Strings{"src/x/raiser.cpp(57): text"}));

    emi_push(2, "src/x/other.cpp", 12, 0, 99998, (const char *)nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(emi_flush(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "src/x/other.cpp(12): Internal error: Couldn't find message #99998 in DB\n");
}

TEST_F(Stack, MacroCarriesPosition) {
    setenv("FILELINE", "1", 1);
    // The EMI call must stay on the very next line, since the expected position is computed as
    // this line plus one.
    int line = __LINE__ + 1;
    EMI(2, EMI_XO_TEXT, "via macro");
    EXPECT_EQ(std::string(emi_gettop(0)),
              std::string(__FILE__) + "(" + std::to_string(line) + "): via macro");
    EMI(2, EMI_NO_MEMORY);
    EXPECT_EQ(emi_top(0), EMI_NO_MEMORY);
    EMI_APPEND(0, 1, 4301, "bottom");
    emi_clear(0);
}

int fail_print(int, int, const char *) {
    return -1;
}

// When a handler answers -1, the text is written to stderr instead of being lost, and the flush
// goes on to the remaining messages but still ends with -1.
TEST_F(Stack, PrintFailureDumpsToStderr) {
    hndl_push(2, fail_print, nullptr, nullptr);
    push("lost text");
    push("fine", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(emi_flush(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Internal error: Can't print to severity = 2, dumping to error\nInternal error: lost text\n");
    EXPECT_EQ(texts(), (Strings{"fine"}));
    hndl_pop(2);
}

int ret7(int, int, const char *) {
    return 7;
}
int ret4(int, int, const char *) {
    return 4;
}

// The last handler called belongs to the oldest message: b prints first and gives 0, then a gives
// 7, and 7 is the result.
TEST_F(Stack, FlushAnswersLastHandlerResult) {
    hndl_push(3, ret7, nullptr, nullptr);
    push("a", 3);
    push("b", 2);
    EXPECT_EQ(emi_flush(0), 7);
    hndl_pop(3);
    // A handler answering 4 does not stop the flush.
    hndl_push(2, ret4, nullptr, nullptr);
    push("c", 2);
    push("d", 2);
    EXPECT_EQ(emi_flush(0), 4);
    EXPECT_EQ(emi_empty(0), 1);
    hndl_pop(2);
}

// These counters outlive a single test, so each test that reads one sets it to 0 first.
int init_calls;
int init_fail() {
    init_calls++;
    return -1;
}
int init_ok() {
    init_calls++;
    return 0;
}
int fin_calls;
int fin_fn() {
    fin_calls++;
    // An unusual value, so the test can tell that hndl_pop passes on this function's result.
    return 33;
}
// Separate from capture_print, which the fixture has already registered with no init function.
int shared_print(int sev, int extra, const char *text) {
    return capture_print(sev, extra, text);
}

// The init function runs once, yet its failure is reported on two lines. The message at severity 2
// is dropped, while the one at severity 0 still reaches the fixture's handler.
TEST_F(Stack, HandlerInitFailureDropsMessage) {
    init_calls = 0;
    hndl_push(2, shared_print, init_fail, nullptr);
    push("dropped");
    push("kept", 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(emi_flush(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Internal error: can't initialize handler, sev = 2\nInternal error: can't initialize handler, "
              "sev = 2\n");
    EXPECT_EQ(texts(), (Strings{"kept"}));
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(hndl_pop(2), 0);
}

// One print function registered at two severities is initialised once, even when messages
// alternate between them, and looking it up with hndl_chk does not initialise it again.
TEST_F(Stack, HandlerInitSharedAcrossSeverities) {
    init_calls = 0;
    fin_calls = 0;
    hndl_push(1, shared_print, init_ok, fin_fn);
    hndl_push(3, shared_print, init_ok, nullptr);
    push("a", 1);
    push("b", 3);
    push("c", 1);
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(texts(), (Strings{"c", "b", "a"}));
    EXPECT_EQ(init_calls, 1);
    EMI_PRINTFN fn = nullptr;
    EXPECT_EQ(hndl_chk(&fn, 3), 0);
    EXPECT_EQ(fn, shared_print);
    EXPECT_EQ(init_calls, 1);
    // Severity 3 was registered without a closing function, so its pop gives 0; the pop of
    // severity 1 runs fin_fn and gives 33.
    EXPECT_EQ(hndl_pop(3), 0);
    EXPECT_EQ(hndl_pop(1), 33);
    EXPECT_EQ(fin_calls, 1);
}

// Severities outside 0 to 4 and null pointers are refused: hndl_chk answers -1, hndl_push null and
// hndl_pop 0.
TEST_F(Stack, HandlerArgumentChecks) {
    EMI_PRINTFN fn = nullptr;
    EXPECT_EQ(hndl_chk(&fn, 5), -1);
    EXPECT_EQ(hndl_chk(nullptr, 1), -1);
    EXPECT_EQ(hndl_push(-1, shared_print, nullptr, nullptr), nullptr);
    EXPECT_EQ(hndl_push(1, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(hndl_pop(9), 0);
}

// Uses no fixture, so the default handler is in place and the stack must be emptied here. That
// handler adds a newline to each text and keeps its leading blanks and tabs.
TEST(StackDefaults, DefaultHandlerPrintsToStderr) {
    emi_clear(0);
    unsetenv("FILELINE");
    EXPECT_EQ(hndl_pop(2), 0);  // the default stays
    emi_push(2, "t.cpp", 1, 0, 13905, (const char *)nullptr);
    emi_push(2, "t.cpp", 1, 0, 7124, "PRIV", "RULE", (const char *)nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized privilege 'PRIV' in security rule: 'RULE'. Rule skipped!!\n"
              "  \t\t\tImporting binding sites\n");
}

}  // namespace
