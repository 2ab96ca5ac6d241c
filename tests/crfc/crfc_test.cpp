// The client call builder against a real engine with the sample library.
#include <gtest/gtest.h>

#include "crfc.h"
#include "emi.h"
#include "mtx.h"
#include "rfc/engine_proc.h"
#include "rfcsrv.h"

using namespace rfce;

namespace {

class Crfc : public ::testing::Test {
protected:
    static Engine *eng;
    static void SetUpTestSuite() {
        ASSERT_FALSE(sample_lib().empty());
        eng = new Engine();
        crfc_init();
    }
    static void TearDownTestSuite() {
        delete eng;
        eng = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(eng->alive());
        emi_clear(0);
    }
};
Engine *Crfc::eng = nullptr;

TEST_F(Crfc, TypedResults) {
    std::string a = eng->addr();
    int i = 0;
    ASSERT_EQ(1, crfc_call(a.c_str(), 1, &i, "demo", "add", 1, 40, 1, 2, 17, 10));
    EXPECT_EQ(i, 42);
    char *t = nullptr;
    ASSERT_EQ(1, crfc_call(a.c_str(), 12, &t, "demo", "concat", 12, "ab", 12, "c'd", 17, 10));
    EXPECT_STREQ(t, "abc'd");
    double d = 0;
    ASSERT_EQ(1, crfc_call(a.c_str(), 11, &d, "demo", "echo", 11, 0.1, 17, 10));
    EXPECT_EQ(d, (double)0.1f);
    EXPECT_NE(d, 0.1);
    ASSERT_EQ(1, crfc_call(a.c_str(), 17, "demo", "add", 1, 1, 1, 2, 17, 10));
}

TEST_F(Crfc, FailedRemoteFunctionLeavesTheResultUntouched) {
    std::string a = eng->addr();
    int b = 77;
    EXPECT_EQ(0, crfc_call(a.c_str(), 2, &b, "demo", "add", 12, "x", 1, 2, 17, 10));
    EXPECT_EQ(b, 77);
    EXPECT_EQ(0, crfc_call(a.c_str(), 2, &b, "demo", "nosuch", 17, 10));
    EXPECT_EQ(b, 77);
}

TEST_F(Crfc, IntegerWhereATextWasExpectedFails) {
    std::string a = eng->addr();
    char *t = (char *)"untouched";
    EXPECT_EQ(0, crfc_call(a.c_str(), 12, &t, "demo", "add", 1, 1, 1, 2, 17, 10));
    EXPECT_STREQ(t, "untouched");
}

TEST_F(Crfc, TextResultLivesUntilTheNextCall) {
    std::string a = eng->addr();
    char *t = nullptr;
    ASSERT_EQ(1, crfc_call(a.c_str(), 12, &t, "demo", "concat", 12, "kept", 12, "", 17, 10));
    MTXID first = crfc_call_mtx();
    EXPECT_STREQ(t, "kept");  // still readable after the call
    int i = 0;
    ASSERT_EQ(1, crfc_call(a.c_str(), 1, &i, "demo", "add", 1, 1, 1, 1, 17, 10));
    EXPECT_NE(crfc_call_mtx(), MTXID_BAD);
    (void)first;  // the first call's context is closed (its id may be reused)
}

TEST_F(Crfc, TextListArgumentAndSecondInit) {
    std::string a = eng->addr();
    const char *list[] = {"x", "y", nullptr};
    char *t = nullptr;
    // echo of a list asked as a text is refused: a list is no text.
    EXPECT_EQ(0, crfc_call(a.c_str(), 12, &t, "demo", "echo", 13, 12, list, 17, 10));
    std::string self = crfc_self_addr();
    EXPECT_EQ(1, crfc_init());
    EXPECT_EQ(self, crfc_self_addr());
}

TEST_F(Crfc, ClientRefusesRequests) {
    // A request to the client process itself is refused like a failed request.
    MTXID m = MTX_OPEN();
    char *res = nullptr;
    int len = 0;
    EXPECT_EQ(0, rfc_call_by_name(m, "self", 0, "0bdemo,add,0,u,a1a1", 19, &res, &len));
    mtx_close(m);
}

int program_hook(void) {
    return 0;
}

// The client's start-up keeps the hook the program installed before it; it
// puts its own in only where there was none.
TEST(CrfcInit, KeepsTheProgramsOutOfMemoryHook) {
    mtx_set_oom_hook(program_hook);
    EXPECT_EQ(1, crfc_init());
    EXPECT_EQ(mtx_get_oom_hook(), program_hook);
    mtx_set_oom_hook(nullptr);
}

}  // namespace
