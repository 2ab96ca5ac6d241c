// Careless and hostile command lines: bad -esd numbers, numbers that do not
// fit, special files as libraries or DBINFO, a DBPATH holding a NUL. Each is
// refused with a message, and none makes the engine wait.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/proc.h"

using testsupport::run;
using testsupport::TempDir;

namespace {

// Runs the real engine as a child process and compares its exit code and error text with what is
// expected. The fixture assembles a small library for each test, and engine() puts a time limit on
// the run, so an engine that hangs on bad input shows up as a wrong exit code and does not block
// the suite. Cases that must succeed call ident and read the converted argument back from the exit
// code.
const std::string kEngine = ZEM_ENGINE_PATH;
const std::string kAsm = std::string(ZEM_BIN_DIR) + "/zem_idr";

const char *kIdent = R"(module calc
file "calc.ids"
tspec int_t name=integer builtin

function ident glob+public tspec=int_t
param n frml+val tspec=int_t
line 1
    FRET frm-1
)";

// The engine under a time limit: a run that waits ends with 124.
testsupport::ProcResult engine(const std::vector<std::string> &words) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "20", kEngine};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv);
}

struct CmdLine : ::testing::Test {
    TempDir t;
    std::string lib;
    void SetUp() override {
        std::string src = t.path + "/calc.ids";
        lib = t.path + "/calc.ido";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the source before the assembler reads it.
        std::ofstream(src) << kIdent;
        auto r = run({kAsm, "-o", lib, src});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
};

TEST_F(CmdLine, BadDaemonSocketNumbersAreRefused) {
    // 0 and 2 are standard descriptors, and "+4" and "07" would pass a plain strtol, yet all of
    // them must be refused.
    for (const char *v : {"99999999999", "-1", "0", "2", "abc", "", "3x", "+4", "07", "1000"}) {
        auto r = engine({"-esd", v, "-l", lib, "calc", "ident", "1"});
        EXPECT_EQ(r.exit_code, 1) << v;
        EXPECT_EQ(r.err, "Illegal command line argument(s)\nBad socket number (" + std::string(v) +
                             ") given with -esd\n")
            << v;
    }
}

TEST_F(CmdLine, IntegerArgumentsThatDoNotFitAreRefused) {
    // The refused values sit just outside the int range, such as 2147483648, or would wrap to
    // something harmless: 0x100000000 cut to 32 bits is 0.
    struct Case {
        std::string word;
        int code;  // -1: refused
    } cases[] = {
        {"99999999999", -1}, {std::string(100000, '9'), -1},
        {"2147483648", -1},  {"-2147483649", -1},
        {"0x100000000", -1}, {"2147483647", 255},  // fits: the exit code is its low byte
        {"12abc", 12},                             // the cast's own reading is kept
        {"abc", 0},
    };
    for (const auto &c : cases) {
        auto r = engine({"-l", lib, "calc", "ident", c.word});
        // An exit status lies in 0 to 255, so a negative code cannot clash with a real one.
        if (c.code < 0) {
            EXPECT_EQ(r.exit_code, 1) << c.word.substr(0, 20);
            EXPECT_EQ(r.err,
                      "Idral execution failed\nillegal function argument conversion\n"
                      "number out of range in representation of Idral data\n")
                << c.word.substr(0, 20);
        } else {
            EXPECT_EQ(r.exit_code, c.code) << c.word;
            EXPECT_EQ(r.err, "") << c.word;
        }
    }
}

TEST_F(CmdLine, SpecialFilesAsLibrariesAreRefusedAtOnce) {
    std::string fifo = t.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer comes, and /dev/zero never reaches an end;
    // t.path adds a directory.
    for (const std::string &f : {fifo, std::string("/dev/zero"), t.path}) {
        for (const char *sw : {"-l", "-ls"}) {
            auto r = engine({sw, f, "calc", "ident", "1"});
            EXPECT_EQ(r.exit_code, 1) << sw << " " << f;
            EXPECT_NE(r.err.find("File " + f + " is not a regular file"), std::string::npos) << r.err;
        }
    }
}

TEST_F(CmdLine, SpecialFilesAsDbinfoAreRefusedAtOnce) {
    std::string d = t.path + "/db";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    std::string dbinfo = d + "/DBINFO";
    ASSERT_EQ(mkfifo(dbinfo.c_str(), 0600), 0);
    auto r = engine({"-d", d, "calc", "ident", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "DBINFO file (" + dbinfo + ") is not a regular file\n");
    // symlink() fails on an existing name, so the FIFO has to go first.
    ASSERT_EQ(unlink(dbinfo.c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", dbinfo.c_str()), 0);
    r = engine({"-d", d, "calc", "ident", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "DBINFO file (" + dbinfo + ") is not a regular file\n");
}

TEST_F(CmdLine, DbpathHoldingANulIsRefused) {
    std::string d = t.path + "/db";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // The length is explicit because a plain C string would end at the NUL, after 12 of the 20
    // bytes.
    std::ofstream(d + "/DBINFO") << std::string("DBPATH=/repo\0/other\n", 20);
    auto r = engine({"-d", d, "calc", "ident", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "DBPATH in DBINFO file (" + d + "/DBINFO) holds a NUL byte\n");
}

// A real socket number is taken.
TEST_F(CmdLine, OpenSocketIsAccepted) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Descriptors of the test stay open across exec unless close-on-exec.
    std::string n = std::to_string(sv[0]);
    auto r = engine({"-esd", n, "-l", lib, "calc", "ident", "5"});
    // Exit code 5 is ident's argument, so the engine went on to run the call.
    EXPECT_EQ(r.exit_code, 5) << r.err;
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
