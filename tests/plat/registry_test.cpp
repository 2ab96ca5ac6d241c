// Registry over the file-backed store.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/Env.h"
#include "plat/Registry.h"
#include "plat/Security.h"
#include "plat/message.h"

namespace {

// Runs the Registry_* calls against a real store file in a fresh temporary directory. The fixture
// names that file through ZEM_REGISTRY_FILE and installs a printer that collects messages here, so
// a test can compare return codes, errno, message text and type, and the mode and owner of the
// file. The variable and the printer belong to the whole process, which is why teardown puts both
// back. The last test does without the fixture and removes the store location altogether.
std::vector<std::pair<int, std::string>> printed;
// Copies the text into a string, so a test can still read it after the call that printed it has
// returned. The text must be NUL-terminated.
void capture(const void *text, int type) {
    printed.emplace_back(type, (const char *)text);
}

// Mixed case on purpose: several tests look the same path up in other spellings.
const char *const KEY = "Software\\Halvorn\\CM Vantrel\\7.0";

class Registry : public ::testing::Test {
protected:
    // SetUp creates only the directory. The store file itself is left for the first successful
    // write to make, so a test can check the mode it gets.
    std::string dir, store;
    message_printer_t old = nullptr;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/zem_reg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        store = dir + "/registry";
        ASSERT_TRUE(Env_Set("ZEM_REGISTRY_FILE", store.c_str()));
        old = message_set_printer(capture);
        // The list is global and outlives each test; without this, last() could return a message
        // from an earlier one.
        printed.clear();
    }
    void TearDown() override {
        message_set_printer(old);
        Env_Unset("ZEM_REGISTRY_FILE");
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // True for a new key and for one that already exists, because the disposition is dropped.
    bool create(const char *sub) {
        unsigned long disp = 0;
        return Registry_CreateKey(nullptr, HKEY_LOCAL_MACHINE, sub, KEY_ALL_ACCESS, &disp) == 1;
    }
    bool write_sz(const char *sub, const char *name, const char *text) {
        // The terminating NUL is stored as part of the value: "localhost" is written as 10 bytes.
        return Registry_Write(nullptr, HKEY_LOCAL_MACHINE, sub, name, REG_SZ, text, strlen(text) + 1) == 1;
    }
    // Gives "" when nothing was printed, since back() on an empty vector is undefined.
    std::string last() const { return printed.empty() ? "" : printed.back().second; }
};

}  // namespace

TEST_F(Registry, CreateWriteReadWithoutCase) {
    unsigned long disp = 0;
    ASSERT_EQ(Registry_CreateKey(nullptr, HKEY_LOCAL_MACHINE, KEY, KEY_ALL_ACCESS, &disp), 1);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    // The same path in other case must open the first key, which shows in the disposition changing
    // from new to existing.
    ASSERT_EQ(Registry_CreateKey(nullptr, HKEY_LOCAL_MACHINE, "software\\HALVORN\\cm vantrel\\7.0", KEY_READ,
                                 &disp),
              1);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(Registry_IsKey(nullptr, HKEY_LOCAL_MACHINE, "Software\\Halvorn", KEY_READ),
              1);  // parents exist

    ASSERT_TRUE(write_sz(KEY, "RegMachineName", "localhost"));
    char buf[512];
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\halvorn\\CM VANTREL\\7.0",
                            "regmachinename", buf, sizeof buf),
              1);
    EXPECT_STREQ(buf, "localhost");
    ASSERT_TRUE(write_sz(KEY, "REGMACHINENAME", "other"));  // same value, replaced
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "RegMachineName", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "other");
    EXPECT_EQ(Registry_IsValue(nullptr, HKEY_LOCAL_MACHINE, KEY, KEY_READ, "regMACHINEname"), 1);
    EXPECT_EQ(Registry_IsValue(nullptr, HKEY_LOCAL_MACHINE, KEY, KEY_READ, "Nope"), 0);
    // Different roots are different keys.
    EXPECT_EQ(Registry_IsKey(nullptr, HKEY_CURRENT_USER, KEY, KEY_READ), 0);

    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(Registry, BinaryDwordAndEmptyString) {
    ASSERT_TRUE(create(KEY));
    // Bytes that text handling could spoil: a NUL in the middle, a newline, a space, a percent
    // sign and two unprintable ones.
    const char bin[] = {'a', '\0', '\n', ' ', '%', '\x7f', '\xff'};
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, KEY, "Bin Value\nx", REG_BINARY, bin, sizeof bin),
              1);
    unsigned int dw = 0x12345678;
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, KEY, "", REG_DWORD, &dw, sizeof dw), 1);
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, KEY, "Empty", REG_SZ, "", 0), 1);
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, KEY, "NoNul", REG_SZ, "abc", 3), 1);

    char buf[16];
    memset(buf, 0, sizeof buf);
    // Passes the 7 bytes of the data, not the 16 of the buffer: an exact fit must do, with no room
    // asked for a terminator. The name with its newline is matched without case as well.
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "bin value\nX", buf, sizeof bin), 1);
    EXPECT_EQ(memcmp(buf, bin, sizeof bin), 0);
    unsigned int got = 0;
    // A null name reads the value that was written under the empty name.
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, nullptr, &got, sizeof got), 1);
    EXPECT_EQ(got, dw);
    // Filled with x so that a terminator found afterwards must have been written by the read.
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "Empty", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    // A string stored without its NUL still comes back terminated.
    memset(buf, 'x', sizeof buf);
    // "abc" was stored as 3 bytes but needs 4 with its terminator, so a size of 4 succeeds and 3
    // below fails.
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "NoNul", buf, 4), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "NoNul", buf, 3), 0);
}

TEST_F(Registry, FailuresPrintTheirMessages) {
    char buf[8];
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, "Missing\\Key", "v", buf, sizeof buf), 0);
    EXPECT_EQ(last(), "RegOpenKeyEx failed, Key:Missing\\Key, error:2");
    EXPECT_EQ(printed.back().first, MSG_DEBUG);

    ASSERT_TRUE(create(KEY));
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "Absent", buf, sizeof buf), 0);
    EXPECT_EQ(last(), std::string("RegQueryValueEx failed, Key:") + KEY + " Value:Absent, error:2");
    // Ten digits and the NUL make 11 bytes, too many for the 8 of buf.
    ASSERT_TRUE(write_sz(KEY, "Long", "0123456789"));
    memset(buf, '#', sizeof buf);
    errno = 0;
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "Long", buf, sizeof buf), 0);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(last(), std::string("RegQueryValueEx failed, Key:") + KEY + " Value:Long, error:234");
    EXPECT_EQ(buf[0], '#');  // nothing copied

    // A write does not create a missing key; it fails at opening, just as a read does.
    EXPECT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, "No\\Such", "v", REG_SZ, "x", 2), 0);
    EXPECT_EQ(last(), "RegOpenKeyEx failed, Key:No\\Such, error:2");

    // Earlier messages are still in the list, so silence is checked by comparing counts.
    size_t n = printed.size();
    EXPECT_EQ(Registry_IsKey(nullptr, HKEY_LOCAL_MACHINE, "No\\Such", KEY_READ), 0);
    EXPECT_EQ(printed.size(), n);  // no message

    std::string longpart(256, 'k');
    EXPECT_EQ(Registry_CreateKey(nullptr, HKEY_LOCAL_MACHINE, longpart.c_str(), KEY_ALL_ACCESS, nullptr), 0);
    EXPECT_EQ(last(), "RegCreateKeyEx failed, SubKey:" + longpart + ", error:87");
}

TEST_F(Registry, RemoteMachineFailsWithConnectMessage) {
    char buf[8];
    errno = 0;
    // KEY does not exist yet, but the error is 53 and not 2, so the machine name is judged before
    // the key is looked up.
    EXPECT_EQ(Registry_Read("faraway", HKEY_LOCAL_MACHINE, KEY, "v", buf, sizeof buf), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(last(), "RegConnectRegistry failed, machine name:faraway, error:53");
    EXPECT_EQ(Registry_Write("\\\\faraway", HKEY_LOCAL_MACHINE, KEY, "v", REG_SZ, "x", 2), 0);
    EXPECT_EQ(last(), "RegConnectRegistry failed, machine name:\\\\faraway, error:53");
    HKEY key = nullptr;
    // Registry_OpenKey returns an error code, with 0 for success, unlike the calls above that
    // return 1 for success.
    EXPECT_EQ(Registry_OpenKey("faraway", HKEY_LOCAL_MACHINE, KEY, KEY_READ, &key), REG_ERROR_BAD_NETPATH);
    EXPECT_EQ(key, nullptr);
    // The local host under its own names is the local registry.
    ASSERT_TRUE(create(KEY));
    EXPECT_EQ(Registry_IsKey("localhost", HKEY_LOCAL_MACHINE, KEY, KEY_READ), 1);
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    EXPECT_EQ(Registry_IsKey(host, HKEY_LOCAL_MACHINE, KEY, KEY_READ), 1);
}

TEST_F(Registry, StoreOpenToOthersIsRefused) {
    ASSERT_TRUE(create(KEY));
    ASSERT_TRUE(write_sz(KEY, "v", "secret"));
    // Each mode adds one bit to 0600: group write, other write, group read and other read. A
    // single one is enough for refusal.
    for (mode_t mode : {0620, 0602, 0640, 0604}) {
        ASSERT_EQ(chmod(store.c_str(), mode), 0);
        // Cleared so that index 0 below is the first message of this round's read.
        printed.clear();
        char buf[16];
        errno = 0;
        EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "v", buf, sizeof buf), 0) << mode;
        EXPECT_EQ(errno, EACCES);
        ASSERT_GE(printed.size(), 1u);
        EXPECT_EQ(printed[0].first, MSG_ERROR);
        EXPECT_NE(printed[0].second.find("Registry store " + store + " refused"), std::string::npos);
        EXPECT_EQ(write_sz(KEY, "v", "overwritten"), false);
    }
    // With the mode restored the old value reads back, which proves that none of the refused
    // writes reached the file.
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
    char buf[16];
    ASSERT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "v", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "secret");
}

TEST_F(Registry, StoreOfAnotherAccountOrLinkIsRefused) {
    ASSERT_TRUE(create(KEY));
    char buf[16];
    // Giving a file to another account takes root, so this half runs only then.
    if (geteuid() == 0) {
        struct passwd *pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(chown(store.c_str(), pw->pw_uid, pw->pw_gid), 0);
        EXPECT_EQ(Registry_IsKey(nullptr, HKEY_LOCAL_MACHINE, KEY, KEY_READ), 0);
        EXPECT_EQ(printed.back().first, MSG_ERROR);
        ASSERT_EQ(chown(store.c_str(), 0, 0), 0);
    }
    // The link leads to a file with the right owner, mode and content, so only the link itself can
    // be the cause of refusal.
    std::string real = dir + "/real";
    ASSERT_EQ(rename(store.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), store.c_str()), 0);
    EXPECT_EQ(Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, "v", buf, sizeof buf), 0);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(Registry, DamagedStoreIsRefused) {
    FILE *f = fopen(store.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("ZEMREG1\nV =orphan 1 00\n", f);
    fclose(f);
    // The mode is made acceptable first, so the refusal comes from the content and not from the
    // permissions.
    chmod(store.c_str(), 0600);
    EXPECT_EQ(Registry_IsKey(nullptr, HKEY_LOCAL_MACHINE, KEY, KEY_READ), 0);
    EXPECT_NE(last().find("damaged"), std::string::npos);
    EXPECT_FALSE(create(KEY));  // never overwritten by a write either
}

TEST_F(Registry, DeleteKey) {
    ASSERT_TRUE(create("A\\B"));
    // Deleting is not recursive: A came into being as the parent of A\B and can go only after its
    // child.
    EXPECT_EQ(Registry_DeleteKey(nullptr, HKEY_LOCAL_MACHINE, "a"), 0);  // has a subkey
    EXPECT_EQ(last(), "RegDeleteKey failed, SubKey:a, error:5");
    EXPECT_EQ(Registry_DeleteKey(nullptr, HKEY_LOCAL_MACHINE, "a\\b"), 1);
    EXPECT_EQ(Registry_IsKey(nullptr, HKEY_LOCAL_MACHINE, "A\\B", KEY_READ), 0);
    EXPECT_EQ(Registry_DeleteKey(nullptr, HKEY_LOCAL_MACHINE, "A"), 1);
    EXPECT_EQ(Registry_DeleteKey(nullptr, HKEY_LOCAL_MACHINE, "A"), 0);
    EXPECT_EQ(last(), "RegDeleteKey failed, SubKey:A, error:2");
}

TEST_F(Registry, OpenKeyAndKeySecurity) {
    ASSERT_TRUE(create(KEY));
    HKEY key = nullptr;
    ASSERT_EQ(Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, KEY, KEY_READ, &key), 0);
    EXPECT_EQ(Registry_IsOpenKey(key), 1);
    // Takes the address of the handle, not the handle.
    EXPECT_NE(Sc_IsObjSecure(&key, SC_KIND_REGKEY, 1, 0), 0);
    // An open key can be the root of a further lookup.
    ASSERT_TRUE(create((std::string(KEY) + "\\Sub").c_str()));
    EXPECT_EQ(Registry_IsKey(nullptr, key, "sub", KEY_READ), 1);
    EXPECT_EQ(Registry_CloseKey(key), 0);
    EXPECT_EQ(Registry_IsOpenKey(key), 0);
    // The variable keeps its old value after closing, and a second close is answered with an error
    // code.
    EXPECT_EQ(Registry_CloseKey(key), REG_ERROR_INVALID_HANDLE);
    EXPECT_EQ(Sc_IsObjSecure(&key, SC_KIND_REGKEY, 1, 0), 0);  // closed handle

    EXPECT_EQ(Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, "Missing", KEY_READ, &key),
              REG_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, KEY, 1), 1);
    EXPECT_EQ(Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, "Missing", 1), 0);
    EXPECT_EQ(last(), "Registry_MakeSecure failed, Key:Missing, error:2");
    struct passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(Registry_SetOwner(nullptr, HKEY_LOCAL_MACHINE, KEY, nullptr, me->pw_name), 1);
    // Running under uid 65534, "nobody" may be the current account, and the refusal expected here
    // would not apply.
    if (geteuid() != 65534) {
        EXPECT_EQ(Registry_SetOwner(nullptr, HKEY_LOCAL_MACHINE, KEY, nullptr, "nobody"), 0);
        EXPECT_EQ(last(), std::string("Registry_SetOwner failed, Key:") + KEY);
    }
    EXPECT_EQ(Registry_AddAccess(nullptr, HKEY_LOCAL_MACHINE, KEY, 1, 2, 3), 0);
    EXPECT_EQ(last(), std::string("Registry_AddAccess failed, Key:") + KEY);
}

TEST_F(Registry, TwoWritersLoseNothing) {
    ASSERT_TRUE(create(KEY));
    const int per = 200;
    pid_t kids[2];
    for (int w = 0; w < 2; w++) {
        // Processes rather than threads, so the updates have to be kept apart between processes.
        // The names differ by writer, for example w0_5 and w1_5, so a missing one means a lost
        // update.
        kids[w] = fork();
        ASSERT_GE(kids[w], 0);
        if (kids[w] == 0) {
            message_set_printer(nullptr);
            for (int i = 0; i < per; i++) {
                std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                if (Registry_Write(nullptr, HKEY_LOCAL_MACHINE, KEY, name.c_str(), REG_SZ, name.c_str(),
                                   name.size() + 1) != 1)
                    _exit(1);
            }
            // Returning instead would run the fixture's teardown in the child and delete the
            // directory that the other processes still use.
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    int found = 0;
    for (int w = 0; w < 2; w++) {
        for (int i = 0; i < per; i++) {
            std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            char buf[32];
            // Counts a value only if its text equals its name, so a mixed-up value counts as lost
            // too.
            if (Registry_Read(nullptr, HKEY_LOCAL_MACHINE, KEY, name.c_str(), buf, sizeof buf) == 1 &&
                name == buf)
                found++;
        }
    }
    EXPECT_EQ(found, 2 * per);
}

TEST(RegistryNoStore, WithoutHomeThereAreNoKeys) {
    const char *h = getenv("ZEM_HOME");
    // Copied before the variable is removed, because the pointer from getenv may not survive that.
    // Afterwards h only tells whether there was a value to restore.
    std::string home = h ? h : "";
    Env_Unset("ZEM_REGISTRY_FILE");
    Env_Unset("ZEM_HOME");
    EXPECT_EQ(Registry_IsKey(nullptr, HKEY_LOCAL_MACHINE, KEY, KEY_READ), 0);
    EXPECT_EQ(Registry_CreateKey(nullptr, HKEY_LOCAL_MACHINE, KEY, KEY_ALL_ACCESS, nullptr), 0);
    if (h) Env_Set("ZEM_HOME", home.c_str());
}
