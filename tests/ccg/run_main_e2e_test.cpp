// The README's main job: scripts/run-main on this build tree (ZEM_BUILD, so
// nothing is installed or built), on SQLite and on a private PostgreSQL
// cluster that the script starts; every step prints what it did, in order.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/proc.h"
#include "support/sqlc_fixture.h"

namespace {

class RunMain : public ::testing::TestWithParam<testsupport::SqlcBackend> {};

TEST_P(RunMain, PrintsTheSessionStepByStep) {
    std::vector<std::string> argv = {"/bin/bash", ZEM_SOURCE_DIR "/scripts/run-main"};
    if (GetParam() == testsupport::SqlcBackend::postgres) argv.push_back("--postgres");
    auto r = testsupport::run(argv, {std::string("ZEM_BUILD=") + ZEM_BIN_DIR + "/.."});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Each line in order, as a regular expression; N stands for an object id.
    const char *const lines[] = {
        "root type IDS/cvtype/cvtype/1 found by name: id 1",
        "repo:mark\\(3\\), one transaction inside one function: 3",
        "service:stop without the administrator privilege: 0",
        "created IDS/doc/hello/1: id N, status work",
        "attribute title set: Hello, world",
        "derived IDS/doc/hello/2 as its successor: id N, title Hello, world",
        "status now review",
        "status now released",
        "back to review refused: .*released.*review.*",
        "IDS/doc/hello/2 uses: N",
        "delete of IDS/doc/hello/2 without the administrator privilege: 0",
        "delete refused: .*AUDIT:  cv_delete attempt failed by .* as zem_admin\\..*Only an administrator "
        "deletes object versions\\..*",
        "engine stopped; starting it again on the same repository",
        "permanent-cache state after the restart: 3",
        "after restart: IDS/doc/hello/1 is id N, status released, title Hello, world, successor N; "
        "IDS/doc/hello/2 is id N, uses N",
    };
    size_t at = 0;
    for (const char *want : lines) {
        std::string re = std::regex_replace(std::string(want), std::regex("N"), "1[0-9]{4}");
        std::smatch m;
        std::string rest = r.out.substr(at);
        ASSERT_TRUE(std::regex_search(rest, m, std::regex("(^|\n)" + re + "\n"))) << want << "\n" << r.out;
        at += (size_t)(m.position(0) + m.length(0)) - 1;
    }
    // The ids found after the restart are those the session made.
    std::smatch ids;
    ASSERT_TRUE(std::regex_search(r.out, ids, std::regex("created IDS/doc/hello/1: id ([0-9]+)")));
    EXPECT_NE(r.out.find("after restart: IDS/doc/hello/1 is id " + ids[1].str() + ","), std::string::npos)
        << r.out;
}

ZEM_SQLC_BACKENDS(RunMain);

}  // namespace
