#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "emi.h"

namespace {

// Formats text with the given arguments through emi_format.
std::string fmt(const char *text, std::vector<std::string> args) {
    std::vector<EMI_ARG> nodes(args.size());
    for (size_t i = 0; i < args.size(); i++) {
        nodes[i].text = args[i].data();
        nodes[i].next = i + 1 < args.size() ? &nodes[i + 1] : nullptr;
    }
    char *out = emi_format(text, nodes.empty() ? nullptr : &nodes[0]);
    if (!out) return "<nil>";
    std::string s(out);
    free(out);
    return s;
}

struct FmtCase {
    const char *text;
    std::vector<std::string> args;
    const char *want;
};

class FormatTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("FILELINE"); }
    void TearDown() override { unsetenv("FILELINE"); }
};

TEST_F(FormatTest, Table) {
    const std::vector<FmtCase> cases = {
        {"Operation '%1' not allowed:\n%2", {"x", "y"}, "Operation 'x' not allowed:\ny"},
        {"a %3 b", {"1", "2"}, "a <ARG TOOBIG> b"},
        {"%2", {}, "<ARG TOOBIG>"},
        {"%0", {"x"}, "<BAD ARG>"},
        {"%x", {"A"}, "<BAD ARG>x"},
        {"end %", {"A"}, "end <BAD ARG>"},
        {"%-1", {"A"}, "<NEG ARG>"},
        {"% 2!", {"A", "B"}, "B!"},
        {"%+1", {"A"}, "A"},
        {"%01", {"A"}, "A"},
        {"%1%2", {"x", "y"}, "xy"},
        {"%1x", {"A"}, "Ax"},
        {"%12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "twelve"}, "twelve"},
        {"%99999999999999999999999", {"A"}, "<ARG TOOBIG>"},
        {"%3,%4:%2:%1", {"a", "b", "c", "d"}, "c,d:b:a"},
        {"100\\%", {}, "100%"},
        {"\\%1", {"A"}, "%1"},
        {"a\\\\b", {}, "a\\b"},
        {"a\\b", {}, "ab"},
        {"trailing\\", {}, "trailing"},
        {"\\\\%1", {"A"}, "\\A"},
        {"%1", {"has %1 and \\ inside"}, "has %1 and \\ inside"},
        {"\t\tx %1", {"y"}, "\t\tx y"},
        {"", {}, ""},
    };
    for (auto &c : cases) EXPECT_EQ(fmt(c.text, c.args), c.want) << "text: " << c.text;
}

TEST_F(FormatTest, EscapeDoesNotCarryIntoNextCall) {
    EXPECT_EQ(fmt("x\\", {}), "x");
    EXPECT_EQ(fmt("\\%1", {"A"}), "%1");
    EXPECT_EQ(fmt("%1", {"A"}), "A");
}

TEST_F(FormatTest, ManyArguments) {
    std::vector<std::string> args;
    for (int i = 1; i <= 30; i++) args.push_back("a" + std::to_string(i));
    EXPECT_EQ(fmt("%25 %26 %30 %31", args), "a25 a26 a30 <ARG TOOBIG>");
}

TEST_F(FormatTest, FilelinePrefix) {
    emi_set_position("src/some/file.cpp", 57);
    EXPECT_EQ(fmt("hello %1", {"w"}), "hello w");
    setenv("FILELINE", "", 1);
    EXPECT_EQ(fmt("hello %1", {"w"}), "src/some/file.cpp(57): hello w");
    EXPECT_STREQ(emi_position_file(), "src/some/file.cpp");
    EXPECT_EQ(emi_position_line(), 57);
    emi_clear_position_file();
    EXPECT_EQ(fmt("x", {}), "(57): x");
}

TEST_F(FormatTest, LongPositionNameKeptWhole) {
    std::string name(400, 'f');
    emi_set_position(name.c_str(), 3);
    setenv("FILELINE", "1", 1);
    EXPECT_EQ(fmt("x", {}), name + "(3): x");
}

TEST_F(FormatTest, InternalErrorGoesToStderr) {
    testing::internal::CaptureStderr();
    emi_internal_error("Ran out of memory");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Internal error: Ran out of memory\n");

    emi_set_position("a.cpp", 9);
    setenv("FILELINE", "yes", 1);
    testing::internal::CaptureStderr();
    emi_internal_error("boom");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a.cpp(9): Internal error: boom\n");
}

TEST_F(FormatTest, InternalPrintUsesDefaultPrinterOfSeverityOne) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(emi_internal_print("plain"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain\n");
}

TEST_F(FormatTest, DefaultPrinters) {
    for (int s = 0; s < 5; s++) {
        EMI_PRINTFN p = emi_default_printer(s);
        ASSERT_NE(p, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(p(s, 0, "text"), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "text\n");
    }
    EXPECT_EQ(emi_default_printer(5), nullptr);
    EXPECT_EQ(emi_default_printer(-1), nullptr);
}

}  // namespace
