#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plat/Env.h"
#include "plat/Registry.h"
#include "plat/prod.h"
#include "plat/prodpref.h"
#include "testhooks.h"

// POSIX leaves it to the program to declare this variable.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// Extra argument that marks a started copy. The test framework leaves arguments it does not know
// alone, so it does no harm on the command line.
const char kChildMarker[] = "--zem-print-prod-home";

// A test body is not given argv, so the arguments are read from the kernel, where each ends with a
// zero byte. Whole arguments are compared, so a longer one that merely contains the marker does
// not count.
bool has_marker() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(f, arg, '\0'))
        if (arg == kChildMarker) return true;
    return false;
}

std::string slurp(const std::string &p) {
    // Binary mode keeps line ends as they are, and a file that cannot be opened gives an empty
    // string.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Environment variables that a test changes, put back afterwards.
class SavedEnv {
    // A missing optional stands for a variable that was not set, which is different from one set
    // to an empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;

public:
    explicit SavedEnv(std::initializer_list<const char *> names) {
        for (const char *n : names) {
            const char *v = getenv(n);
            // The value is copied because the pointer from getenv may stop being valid once the
            // variable is changed.
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~SavedEnv() {
        // Variables that did not exist before are removed again, not left behind empty.
        for (auto &[n, v] : saved_)
            if (v)
                setenv(n.c_str(), v->c_str(), 1);
            else
                unsetenv(n.c_str());
    }
};

// Gives each test an empty home directory and a clean set of cached answers. The directory goes in
// TearDown, the variables only when the fixture object itself is destroyed.
class ProdEnv : public ::testing::Test {
protected:
    std::string home;
    // As a member it saves the values when the fixture is constructed, before SetUp changes them,
    // and restores them after TearDown. A variable changed by a test has to be in this list to be
    // put back.
    SavedEnv env_{"ZEM_HOME",      "HOME",        "USERPROFILE",    "ZEM_REGISTRY_FILE", "PATH",
                  "ZEM_PREF_FILE", "INFORMIXDIR", "INFORMIXSERVER", "ONCONFIG",          "INFORMIXSQLHOSTS",
                  "REGMACHINE"};

    void SetUp() override {
        char tmpl[] = "/tmp/prod_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        setenv("ZEM_HOME", home.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        unsetenv("USERPROFILE");
        // The file does not exist yet, so each test starts without registry values and leaves
        // those of the user alone.
        setenv("ZEM_REGISTRY_FILE", (home + "/registry").c_str(), 1);
        // Reset after the environment is in place, so that no answer worked out for an earlier
        // home is reused.
        prod_TestReset();
        pref_TestReset();
    }
    void TearDown() override {
        // Answers taken from this directory are dropped before it is deleted.
        prod_TestReset();
        pref_TestReset();
        fs::remove_all(home);
    }
    void put(const std::string &rel, const std::string &text) const {
        fs::path p = fs::path(home) / rel;
        // Creates the directories on the way, so a test can name etc/release without making etc
        // first. An existing file is replaced.
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

}  // namespace

// Run by the copies of this program that ProdHome.DerivedFromProgramLocation starts.
TEST(ProdHome, ChildPrintsHome) {
    // In a normal run this test only skips; its real work is done in the copy, which is started
    // with the marker and a filter that selects it.
    if (!has_marker()) GTEST_SKIP() << "only runs in a copy started by DerivedFromProgramLocation";
    // Asked before ZEM_HOME is read, because working out the home is expected to set that
    // variable, even where the copy started without it.
    const char *h = prod_GetHome();
    const char *env = getenv("ZEM_HOME");
    // The leading line break puts HOME= at the start of a line whatever the framework has printed
    // before, as the parent searches for "\nHOME=".
    printf("\nHOME=%s\nENV=%s\nRELEASE=%s\n", h, env ? env : "(unset)", prod_GetVersion(0));
    // _exit does not flush stdio, so without this the text would be lost when output goes to a
    // file.
    fflush(stdout);
    _exit(0);
}

TEST(ProdHome, DerivedFromProgramLocation) {
    // Keeps a copy from starting further copies.
    if (has_marker()) GTEST_SKIP();
    char tmpl[] = "/tmp/prod_home_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    std::string self = fs::read_symlink("/proc/self/exe");
    // A bin directory, in either case of letters, is dropped together with what lies below it:
    // inst/bin/util gives inst. Without a bin only the last directory goes: inst/tools/x gives
    // inst/tools. The last case repeats the first with an empty ZEM_HOME, which has to count as
    // unset.
    struct Case {
        const char *dir;      // where the program lies
        const char *expect;   // home below root
        const char *zemhome;  // ZEM_HOME given to the child, or NULL for unset
        const char *release;  // a release file beside the program, or NULL
    } cases[] = {
        {"inst/bin/util", "/inst", nullptr, nullptr},   {"inst/bin", "/inst", nullptr, "8.1\r\n"},
        {"inst/BIN/dbutil", "/inst", nullptr, nullptr}, {"inst/tools/x", "/inst/tools", nullptr, nullptr},
        {"inst/bin/util", "/inst", "", nullptr},
    };
    for (const Case &c : cases) {
        fs::path dir = fs::path(root) / c.dir;
        fs::create_directories(dir);
        fs::path prog = dir / "tool";
        // The first and the last case share a directory, so the program may be there already.
        if (!fs::exists(prog)) {
            std::error_code ec;
            // A hard link gives the program a path of its own in /proc/self/exe, where a symbolic
            // link would lead back to the original binary. Linking fails across file systems, and
            // then the file is copied.
            fs::create_hard_link(self, prog, ec);
            if (ec) fs::copy_file(self, prog);
        }
        if (c.release) std::ofstream(dir / "release") << c.release;
        std::vector<std::string> env;
        // The inherited ZEM_HOME is left out, so that the copy sees either the value of the case
        // or none at all.
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "ZEM_HOME=", 9) != 0) env.push_back(*e);
        if (c.zemhome) env.push_back(std::string("ZEM_HOME=") + c.zemhome);
        std::vector<char *> envp;
        // Pointers are taken only once env is complete, since adding entries could move the
        // strings.
        for (std::string &s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=ProdHome.ChildPrintsHome";
        std::string out = root + "/out.txt";
        std::string progs = prog.string(), marker = kChildMarker;
        char *argv[] = {progs.data(), filter.data(), marker.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The copy's standard output goes to a file that is emptied for each case, so no text from
        // an earlier case can satisfy the checks.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, progs.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.dir;
        std::string text = slurp(out);
        std::string want = root + c.expect;
        EXPECT_NE(text.find("\nHOME=" + want + "\n"), std::string::npos) << c.dir << ": " << text;
        // ZEM_HOME was absent or empty at the start, so this value must have been set by the copy
        // itself.
        EXPECT_NE(text.find("\nENV=" + want + "\n"), std::string::npos) << c.dir << ": " << text;
        // Without etc/release the release comes from the file beside the program.
        std::string rel = c.release ? "8.1" : "5.0.1";
        EXPECT_NE(text.find("\nRELEASE=" + rel + "\n"), std::string::npos) << c.dir << ": " << text;
    }
    fs::remove_all(root);
}

TEST_F(ProdEnv, HomeFromEnvironmentAndLayout) {
    // The home given in ZEM_HOME is used as it stands, and the other directories are built below
    // it without having to exist.
    EXPECT_STREQ(prod_GetHome(), home.c_str());
    EXPECT_EQ(std::string(prod_GetBindir()), home + "/bin");
    EXPECT_EQ(std::string(prod_GetDbutildir()), home + "/bin/dbutil");
    EXPECT_EQ(std::string(prod_GetUtildir()), home + "/bin/util");
    EXPECT_EQ(std::string(prod_GetInformixBindir()), home + "/informix/bin");
}

TEST_F(ProdEnv, EveryInstallationFile) {
    // Blank lines at the end, trailing blanks and carriage returns have to disappear:
    // "P1\r\nP2\r\n\r\n" comes back as "P1\nP2", with the inner line break kept.
    put("etc/release", "6.2\n   \n");
    put("etc/dbschema.ver", "6.2.7\n");
    put("etc/patches.txt", "P1\r\nP2\r\n\r\n");
    put("etc/copyright", "Notice text.\r\n");
    put("lib/buildnum", "1234");
    put("lib/DEFAULT_DBMS", "informix\n");
    put("etc/DBMS_AUTHENT", "database \t\n");
    EXPECT_STREQ(prod_GetVersion(0), "6.2");
    EXPECT_STREQ(prod_GetVersion(1), "6.2.7");
    EXPECT_STREQ(prod_GetVersion(3), "P1\nP2");
    EXPECT_STREQ(prod_GetCopyrightInfoForPrint(), "Notice text.");
    EXPECT_STREQ(prod_GetBuildnum(0), "1234");
    EXPECT_STREQ(prod_GetDefaultDbms(), "informix");
    EXPECT_STREQ(prod_GetDbmsAuthent(), "database");
    // Joined from product name, release and build number: 6.2 and 1234 give 6.2.1234. The trailing
    // blank belongs to the text.
    EXPECT_STREQ(prod_GetReleaseInfoForPrint(), "Halvorn Vantrel Release 6.2.1234 ");
    char *t = prod_ReadInstallFile("etc", "release");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "6.2");
    // The returned text belongs to the caller, unlike the cached answers above, which are not
    // freed.
    free(t);
}

TEST_F(ProdEnv, DefaultsWhenFilesAreMissing) {
    put("etc/patches.txt", " \n\t\n");  // all blank counts as missing
    // An empty file counts as missing too, so the build number falls back to 0000.
    put("lib/buildnum", "");
    EXPECT_STREQ(prod_GetVersion(0), "5.0.1");
    EXPECT_STREQ(prod_GetVersion(1), "5.0.1");
    EXPECT_STREQ(prod_GetVersion(3), "");
    EXPECT_STREQ(prod_GetBuildnum(0), "0000");
    EXPECT_EQ(prod_GetCopyrightInfoForPrint(), nullptr);
    EXPECT_EQ(prod_GetDefaultDbms(), nullptr);
    EXPECT_STREQ(prod_GetDbmsAuthent(), "external");
    EXPECT_EQ(prod_ReadInstallFile("etc", "patches.txt"), nullptr);
    errno = 0;
    // An unknown selector gives an empty text with EINVAL and not null, so the result can be
    // printed as it is.
    EXPECT_STREQ(prod_GetVersion(7), "");
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(prod_GetBuildnum(1), "");
    EXPECT_STREQ(prod_GetReleaseInfoForPrint(), "Halvorn Vantrel Release 5.0.1.0000 ");
}

TEST_F(ProdEnv, SchemaFallsBackToReleaseAndAnswersAreCached) {
    put("etc/release", "7.1\n");
    // Without etc/dbschema.ver the schema version is that of the release.
    EXPECT_STREQ(prod_GetVersion(1), "7.1");
    EXPECT_STREQ(prod_GetBuildnum(0), "0000");
    // Both files appear only after the first query, so the unchanged answers below show that the
    // cached ones are used.
    put("etc/dbschema.ver", "9\n");
    put("lib/buildnum", "42\n");
    EXPECT_STREQ(prod_GetVersion(1), "7.1");
    EXPECT_STREQ(prod_GetBuildnum(0), "0000");
}

TEST_F(ProdEnv, ProductNameAndReleaseInfoFromBranding) {
    EXPECT_STREQ(prod_GetProductName(), "Halvorn Vantrel");
    // An empty name counts as not set, and the built-in one stays in force.
    ASSERT_EQ(pref_Set("Branding", "Product_name", "", 0), 1);
    EXPECT_STREQ(prod_GetProductName(), "Halvorn Vantrel");
    ASSERT_EQ(pref_Set("Branding", "Product_name", "P", 0), 1);
    // The product name follows the preference at once, while the release text built from it is
    // kept until a reset.
    EXPECT_STREQ(prod_GetProductName(), "P");
    EXPECT_STREQ(prod_GetReleaseInfoForPrint(), "P Release 5.0.1.0000 ");
    // Worked out once.
    ASSERT_EQ(pref_Set("Branding", "Product_version", "9.9", 0), 1);
    EXPECT_STREQ(prod_GetReleaseInfoForPrint(), "P Release 5.0.1.0000 ");
    prod_TestReset();
    // The branded version takes the place of 5.0.1, and the build number still follows: 9.9 and
    // 0000 give 9.9.0000.
    EXPECT_STREQ(prod_GetReleaseInfoForPrint(), "P Release 9.9.0000 ");
}

TEST_F(ProdEnv, CallerBuffersCarryTheirSize) {
    char buf[256];
    EXPECT_STREQ(prod_GetReleaseString(buf, sizeof buf), "Halvorn Vantrel Release 5.0.1 ");
    EXPECT_STREQ(prod_GetRegistryKey(buf, sizeof buf), "Software\\Halvorn\\CM Vantrel\\5.0.1");
    errno = 0;
    // A key that does not fit is refused with null and E2BIG, not cut short. A missing buffer
    // gives null as well.
    EXPECT_EQ(prod_GetRegistryKey(buf, 10), nullptr);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(prod_GetRegistryKey(nullptr, 10), nullptr);
    EXPECT_EQ(prod_GetReleaseString(buf, 5), nullptr);

    std::string want;
    const char *const *l = prod_GetNoticeLines();
    // The lines end with an empty string, where the loop stops, and a null pointer follows it, so
    // both ways of walking the array work.
    for (; **l; l++) want += std::string(*l) + "\n";
    EXPECT_EQ(l[1], nullptr);
    ASSERT_NE(prod_GetNoticeText(buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), want);
    // The size must include the terminating zero: exactly the length of the text is refused, one
    // byte more is accepted.
    EXPECT_EQ(prod_GetNoticeText(buf, want.size()), nullptr);
    EXPECT_NE(prod_GetNoticeText(buf, want.size() + 1), nullptr);
    EXPECT_NE(strchr(prod_GetRestrictedInfoForPrint(), '\n'), nullptr);
}

TEST_F(ProdEnv, SetDbmsAuthent) {
    // The missing directory is not created; the call fails and writes nothing.
    EXPECT_EQ(prod_SetDbmsAuthent(1), 0);  // no etc directory
    fs::create_directories(home + "/etc");
    EXPECT_STREQ(prod_GetDbmsAuthent(), "external");
    ASSERT_EQ(prod_SetDbmsAuthent(1), 1);
    EXPECT_EQ(slurp(home + "/etc/DBMS_AUTHENT"), "database");
    EXPECT_STREQ(prod_GetDbmsAuthent(), "external");  // cached answer unchanged
    // 0 stands for external and 1 for database, and the file holds the bare word without a line
    // end. Other values are refused with EINVAL.
    ASSERT_EQ(prod_SetDbmsAuthent(0), 1);
    EXPECT_EQ(slurp(home + "/etc/DBMS_AUTHENT"), "external");
    errno = 0;
    EXPECT_EQ(prod_SetDbmsAuthent(2), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ProdEnv, TtyMode) {
    // The mode is off after the reset in SetUp.
    EXPECT_EQ(prod_GetModeTty(), 0);
    prod_SetModeTty(1);
    EXPECT_EQ(prod_GetModeTty(), 1);
}

TEST(Prod, ServerKeyName) {
    // Letters become small, and bytes other than letters, digits and underscore become an
    // underscore. A name must start with a letter, so a leading digit or underscore is replaced by
    // "a": 9NODE gives anode. Longer names are cut to 18 characters, so the alphabet ends at r.
    struct Case {
        const char *computer, *key;
    } cases[] = {
        {"WS-01.LAB", "ws_01_lab"},
        {"9NODE", "anode"},
        {"_x", "ax"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqr"},
        {"Host_7", "host_7"},
        {"h\xe9t", "h_t"},
    };
    for (const Case &c : cases) {
        char buf[32];
        ASSERT_EQ(prod_MakeServerKeyName(c.computer, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.key) << c.computer;
    }
    char small[4];
    // "abcd" needs 5 bytes with its terminating zero, so 4 are refused and the name is not cut
    // further.
    EXPECT_EQ(prod_MakeServerKeyName("abcd", small, sizeof small), 0);
}

TEST(Prod, ParseInformixVersion) {
    char buf[64];
    // The version is the word after "Version", ended by a blank, a line break or the end of the
    // text.
    ASSERT_EQ(
        prod_ParseInformixVersion("\nInformix Dynamic Server Version 9.40.TC7 -- On-Line\n", buf, sizeof buf),
        1);
    EXPECT_STREQ(buf, "9.40.TC7");
    ASSERT_EQ(prod_ParseInformixVersion("Version 10.00\nmore", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "10.00");
    ASSERT_EQ(prod_ParseInformixVersion("Version 11", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "11");
    // The search minds capitals, so "version 9" does not count, and neither does "Version" with
    // nothing after it.
    for (const char *bad : {"no version here", "Version", "version 9"}) {
        errno = 0;
        EXPECT_EQ(prod_ParseInformixVersion(bad, buf, sizeof buf), 0) << bad;
        EXPECT_EQ(errno, ENOEXEC) << bad;
    }
    errno = 0;
    // Nine digits do not fit into 5 bytes. E2BIG tells this apart from a text without a version,
    // which gives ENOEXEC.
    EXPECT_EQ(prod_ParseInformixVersion("Version 123456789", buf, 5), 0);
    EXPECT_EQ(errno, E2BIG);
}

// Registry-backed Informix settings of this machine.
namespace {

// Adds to ProdEnv the registry key below which the Informix settings of this computer lie, and
// helpers that fill it.
class ProdInformix : public ProdEnv {
protected:
    std::string key, host;

    void SetUp() override {
        // The base goes first, because it directs the registry to the scratch file and resets the
        // cached answers.
        ProdEnv::SetUp();
        char h[256] = "";
        ASSERT_EQ(gethostname(h, sizeof h), 0);
        host = h;
        char k[32];
        ASSERT_EQ(prod_MakeServerKeyName(h, k, sizeof k), 1);
        // The key name is made from the host name by the tested function itself, so the settings
        // are found on whatever machine the tests run.
        key = std::string("SOFTWARE\\INFORMIX\\OnLine\\") + k + "\\Environment";
        // Values inherited from the shell would hide what the registry supplies. ProdEnv has saved
        // them already.
        for (const char *v : {"INFORMIXDIR", "INFORMIXSERVER", "ONCONFIG", "INFORMIXSQLHOSTS", "REGMACHINE"})
            unsetenv(v);
    }
    void reg(const std::string &subkey, const char *name, const std::string &value) {
        unsigned long disp = 0;
        ASSERT_EQ(Registry_CreateKey(nullptr, HKEY_LOCAL_MACHINE, subkey.c_str(), KEY_ALL_ACCESS, &disp), 1);
        // The size of a text value counts its terminating zero, hence the one added. A failed
        // check here leaves only this helper, not the calling test.
        ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, subkey.c_str(), name, REG_SZ, value.c_str(),
                                 value.size() + 1),
                  1);
    }
    void full_key() {
        reg(key, "INFORMIXDIR", home + "/informix");
        // Left empty on purpose, so that the computer name has to be filled in.
        reg(key, "INFORMIXSERVER", "");
        reg(key, "ONCONFIG", "onconfig.std");
        reg(key, "INFORMIXSQLHOSTS", "/etc/sqlhosts");
        reg(key, "REGMACHINE", "dbmain");
    }
    void onstat(const std::string &script) {
        // A shell script takes the place of the real program, below the directory that full_key
        // registers as INFORMIXDIR. It needs the execute permission to be started.
        put("informix/bin/onstat", "#!/bin/sh\n" + script);
        chmod((home + "/informix/bin/onstat").c_str(), 0755);
    }
};

}  // namespace

TEST_F(ProdInformix, NoInstallationGivesEmptyTexts) {
    errno = 0;
    // Without a registry key the text is empty and errno tells why, so callers are not handed
    // null.
    EXPECT_STREQ(prod_GetInfdir(), "");
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_STREQ(prod_GetVersion(2), "");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Prod_Set_Informix_Env(), 0);
    char buf[64];
    EXPECT_EQ(prod_GetRegMachineName(buf, sizeof buf), 0);
}

TEST_F(ProdInformix, EnvironmentFromRegistry) {
    full_key();
    // The registry values are copied into the environment and read back there through Env_Get.
    ASSERT_EQ(Prod_Set_Informix_Env(), 1);
    EXPECT_EQ(std::string(Env_Get("INFORMIXDIR")), home + "/informix");
    EXPECT_EQ(std::string(Env_Get("INFORMIXSERVER")), host);  // empty value: the computer name
    EXPECT_STREQ(Env_Get("ONCONFIG"), "onconfig.std");
    EXPECT_STREQ(Env_Get("INFORMIXSQLHOSTS"), "/etc/sqlhosts");
    EXPECT_STREQ(Env_Get("REGMACHINE"), "dbmain");
    EXPECT_EQ(std::string(prod_GetInfdir()), home + "/informix");
}

TEST_F(ProdInformix, MissingValueStopsAndKeepsEarlierOnes) {
    reg(key, "INFORMIXDIR", "/opt/ifx");
    reg(key, "INFORMIXSERVER", "srv1");
    reg(key, "INFORMIXSQLHOSTS", "/etc/sqlhosts");
    // ONCONFIG is the missing one. Directory and server come before it and stay set, while
    // INFORMIXSQLHOSTS is in the registry but is no longer reached.
    EXPECT_EQ(Prod_Set_Informix_Env(), 0);
    EXPECT_STREQ(Env_Get("INFORMIXDIR"), "/opt/ifx");
    EXPECT_STREQ(Env_Get("INFORMIXSERVER"), "srv1");
    EXPECT_EQ(Env_Get("INFORMIXSQLHOSTS"), nullptr);
    // A server name over 16 characters is refused, not cut.
    reg(key, "ONCONFIG", "x");
    reg(key, "REGMACHINE", "m");
    // Fixes the limit from both sides: 17 characters fail and 16 pass, with the other values now
    // complete.
    reg(key, "INFORMIXSERVER", std::string(17, 's'));
    EXPECT_EQ(Prod_Set_Informix_Env(), 0);
    reg(key, "INFORMIXSERVER", std::string(16, 's'));
    EXPECT_EQ(Prod_Set_Informix_Env(), 1);
}

TEST_F(ProdInformix, VersionFromOnstat) {
    full_key();
    // The first echo prints an empty line, so the version has to be found beyond the first line of
    // the output.
    onstat("echo\necho 'Informix Dynamic Server Version 9.40.TC7 -- On-Line -- Up 2 days'\n");
    EXPECT_STREQ(prod_GetVersion(2), "9.40.TC7");
    EXPECT_STREQ(prod_GetVersion(2), "9.40.TC7");
}

TEST_F(ProdInformix, VersionFailures) {
    full_key();
    errno = 0;
    EXPECT_STREQ(prod_GetVersion(2), "");  // no onstat
    EXPECT_EQ(errno, ENOENT);
    // Each case starts afresh, so that the outcome of the one before cannot answer for it.
    prod_TestReset();
    onstat("echo 'shared memory not initialized'\n");
    errno = 0;
    EXPECT_STREQ(prod_GetVersion(2), "");
    EXPECT_EQ(errno, ENOEXEC);
    prod_TestReset();
    // A program that runs but prints nothing gives ENOENT, as a missing one does; ENOEXEC is kept
    // for output without a version.
    onstat("exit 0\n");
    errno = 0;
    EXPECT_STREQ(prod_GetVersion(2), "");
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ProdInformix, RegMachineName) {
    // The key carries the default release 5.0.1, because this test writes no etc/release.
    reg("Software\\Halvorn\\CM Vantrel\\5.0.1", "RegMachineName", "dbmain");
    // Just large enough: "dbmain" has 6 characters and needs 7 bytes with the zero, so a size of 6
    // is refused below.
    char buf[7];
    ASSERT_EQ(prod_GetRegMachineName(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "dbmain");
    EXPECT_EQ(prod_GetRegMachineName(buf, 6), 0);
    EXPECT_EQ(prod_GetRegMachineName(nullptr, 6), 0);
}

TEST_F(ProdEnv, SetPathPutsProgramDirectoriesFirst) {
    std::string bin = home + "/bin", inf = home + "/informix/bin";
    setenv("PATH", "/usr/bin:/bin", 1);
    ASSERT_EQ(prod_SetPath(), 1);
    EXPECT_EQ(std::string(Env_Get("PATH")), bin + ":" + inf + ":/usr/bin:/bin");
    // The second call succeeds without putting the directories in front again.
    ASSERT_EQ(prod_SetPath(), 1);  // once per process
    EXPECT_EQ(std::string(Env_Get("PATH")), bin + ":" + inf + ":/usr/bin:/bin");

    prod_TestReset();
    // After the reset the work is done anew, and a PATH that already starts with both directories
    // must stay as it is.
    std::string already = bin + ":" + inf + ":/usr/bin";
    setenv("PATH", already.c_str(), 1);
    ASSERT_EQ(prod_SetPath(), 1);
    EXPECT_EQ(std::string(Env_Get("PATH")), already);

    prod_TestReset();
    // A PATH of this single directory is expected to give 0, and so is a PATH that is not set.
    setenv("PATH", "/usr/bin", 1);
    EXPECT_EQ(prod_SetPath(), 0);
    unsetenv("PATH");
    EXPECT_EQ(prod_SetPath(), 0);
}
