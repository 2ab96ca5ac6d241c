// End to end: the engine installs the methods of compver values at start-up,
// so the sample library's repo functions run them over RFC; without a
// repository every operation fails and the result words still give the
// script their fallback values.
#include <gtest/gtest.h>

#include <string>

#include "rfc/engine_proc.h"

namespace {

TEST(CvMethodsE2e, ResultWordsReachTheCallerWithoutARepository) {
    ASSERT_FALSE(rfce::sample_lib().empty());
    rfce::Engine e;
    ASSERT_GT(e.pid, 0) << rfce::slurp(e.errfile);
    rfce::Client c(e.port, "127.0.0.1:9");
    struct {
        const char *body;
        const char *reply;
    } cases[] = {
        // flag: the status change fails, the function answers 0.
        {"0brepo,set_status,0,u,a99999l6,closed", "a0"},
        {"0brepo,relate,0,u,a99999l9,successora4", "a0"},
        // fullname of an object that cannot be found: the empty string.
        {"0mrepo,fullname,0,u,a99999", "l0,"},
    };
    long seq = 1;
    for (auto &k : cases)
        EXPECT_EQ(c.call(seq++, k.body), k.reply) << k.body << "\n" << rfce::slurp(e.errfile);
    // A method whose instruction fails ends the request without a result.
    EXPECT_EQ(c.call(seq++, "0prepo,attributes,0,u,a99999"), "");
    EXPECT_NE(rfce::slurp(e.errfile).find("Idral execution aborted in module repo"), std::string::npos)
        << rfce::slurp(e.errfile);
}

}  // namespace
