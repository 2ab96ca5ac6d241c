// Router client, message board and administrator posts against the router
// program in a temporary installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "crfc.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "idrrfc.h"
#include "posts.h"
#include "prodadm.h"
#include "testhooks.h"
#include "zemcrypt.h"
#include "router/router_proc.h"
#include "rfcsrv.h"

using namespace rfce;
using namespace routert;

namespace {

class RouterTest : public ::testing::Test {
protected:
    std::unique_ptr<Router> r;
    void SetUp() override {
        r = std::make_unique<Router>();
        ASSERT_GT(r->pid, 0);
        setenv("ZEM_HOME", r->home.c_str(), 1);
        // Run after ZEM_HOME is set, since the client must pick up the address of this test's
        // router and not that of an earlier one.
        idrrfc_test_reset();
        emi_clear(0);
    }
    void TearDown() override {
        // The client's connection belongs to the process and not to the fixture, so it is ended
        // here before r stops the router.
        idrrfc_router_disconnect();
        emi_clear(0);
    }
};

// Walks a list of pairs ended by null, comparing names and values exactly, letter case included. A
// null list holds nothing and gives false.
bool has_pair(idrrfc_pair **reg, const char *name, const char *value) {
    for (; reg && *reg; reg++)
        if (strcmp((*reg)->name, name) == 0 && strcmp((*reg)->value, value) == 0) return true;
    return false;
}

}  // namespace

TEST(RouterAddress, FileForms) {
    // The address ends at the first blank, tab or line end, and a CR counts as line end only
    // before LF or at the end of the text: h:20, CR, 00 keeps its CR. A text that starts with a
    // blank is returned whole, its newline included.
    struct Case {
        std::string bytes;
        const char *want;  // nullptr: refused
    } cases[] = {
        {"h:2000 a comment\n", "h:2000"}, {"h:2000\tx", "h:2000"},
        {"h:2000\n", "h:2000"},           {"h:2000\r\n", "h:2000"},
        {"h:2000\r", "h:2000"},           {"h:20\r00\n", "h:20\r00"},
        {" h:2000\n", " h:2000\n"},       {"", nullptr},
        {std::string(256, 'a'), nullptr}, {std::string(256, 'a') + "\n", nullptr},
    };
    for (auto &c : cases) {
        char out[IDRRFC_ADDR_MAX + 1] = "x";
        int ok = idrrfc_parse_address(c.bytes.data(), (int)c.bytes.size(), out, sizeof out);
        if (!c.want) {
            EXPECT_EQ(0, ok) << c.bytes;
        } else {
            EXPECT_EQ(1, ok) << c.bytes;
            EXPECT_STREQ(c.want, out);
        }
    }
    // 255 characters are the longest address accepted. The newline does not count towards the
    // length, and the buffer holds one byte more for the NUL.
    std::string a255 = std::string(255, 'a') + "\n";
    char out[IDRRFC_ADDR_MAX + 1];
    EXPECT_EQ(1, idrrfc_parse_address(a255.data(), (int)a255.size(), out, sizeof out));
    EXPECT_EQ(255u, strlen(out));
}

TEST(RouterAddress, MissingHomeOrFile) {
    const char *old = getenv("ZEM_HOME");
    // Copied because the text getenv points to may be gone once the variable is changed;
    // afterwards old only tells whether it had been set.
    std::string keep = old ? old : "";
    unsetenv("ZEM_HOME");
    idrrfc_test_reset();
    EXPECT_EQ(nullptr, idrrfc_router_address());
    std::string d = tmpdir();
    // Now the home exists but has no etc/_router.adr, which gives the same null as a missing
    // ZEM_HOME.
    setenv("ZEM_HOME", d.c_str(), 1);
    EXPECT_EQ(nullptr, idrrfc_router_address());
    // A null request only connects, and even that fails without an address.
    EXPECT_EQ(0, idrrfc_register_new(nullptr));
    sh("rm -rf '" + d + "'");
    if (old) setenv("ZEM_HOME", keep.c_str(), 1);
}

TEST(RouterQuery, SplitsAtSeparator) {
    // Nine texts: two registrations of two pairs each, with the separator between them. The result
    // is a list ended by null whose entries are themselves lists of pairs ended by null.
    const char *nine[] = {"process", "zem_ess", "host", "a", IDRRFC_NEXT,
                          "process", "zem_ess", "host", "b", nullptr};
    idrrfc_pair ***regs = idrrfc_split_query((char **)nine);
    ASSERT_NE(nullptr, regs);
    ASSERT_NE(nullptr, regs[0]);
    ASSERT_NE(nullptr, regs[1]);
    EXPECT_EQ(nullptr, regs[2]);
    EXPECT_TRUE(has_pair(regs[0], "host", "a"));
    EXPECT_TRUE(has_pair(regs[1], "host", "b"));
    EXPECT_NE(nullptr, regs[0][1]);
    EXPECT_EQ(nullptr, regs[0][2]);
    const char *one[] = {"process", "zem_ess", nullptr};
    regs = idrrfc_split_query((char **)one);
    ASSERT_NE(nullptr, regs);
    EXPECT_NE(nullptr, regs[0]);
    EXPECT_EQ(nullptr, regs[1]);
    // An empty answer splits into an empty list, which is not the null given for a broken one.
    const char *none[] = {nullptr};
    regs = idrrfc_split_query((char **)none);
    ASSERT_NE(nullptr, regs);
    EXPECT_EQ(nullptr, regs[0]);
    // A name without its value cannot form a pair, so the whole answer is refused.
    const char *odd[] = {"process", nullptr};
    EXPECT_EQ(nullptr, idrrfc_split_query((char **)odd));
}

TEST(RouterToken, NoSsoRefusesWithoutChild) {
    setenv("ZEM_NO_SSO", "1", 1);
    EXPECT_EQ(0, idrrfc_verify_token("ZEMTRUSTCLIENT.1.x.y"));
    unsetenv("ZEM_NO_SSO");
    // The variable is removed again, so this refusal is due to the text, which does not start with
    // the trusted tag.
    EXPECT_EQ(0, idrrfc_verify_trusted_client_token("a", "b", "not a trusted token"));
}

TEST_F(RouterTest, RegisterQueryAndDropOnDisconnect) {
    // nil registers nothing and leaves the flag clear.
    EXPECT_EQ(1, idrrfc_register(nullptr));
    EXPECT_EQ(0, idrrfc_router_connected());
    // Only host is passed as an attribute; process, user and pid come from the fields of the
    // request, and the address is the client's own.
    idrrfc_pair host{(char *)"host", (char *)"enginehost"};
    idrrfc_pair *attrs[] = {&host, nullptr};
    idrrfc_reginfo req{"zem_engine", "alice", "4242", attrs};
    ASSERT_EQ(1, idrrfc_register(&req));
    EXPECT_EQ(1, idrrfc_router_connected());

    // Fields left null do not narrow the query, so the process name alone selects.
    idrrfc_reginfo q{"zem_engine", nullptr, nullptr, nullptr};
    idrrfc_pair ***regs = idrrfc_query_all_new(&q);
    ASSERT_NE(nullptr, regs);
    ASSERT_NE(nullptr, regs[0]);
    EXPECT_EQ(nullptr, regs[1]);
    EXPECT_TRUE(has_pair(regs[0], "host", "enginehost"));
    EXPECT_TRUE(has_pair(regs[0], "user", "alice"));
    EXPECT_TRUE(has_pair(regs[0], "pid", "4242"));
    EXPECT_TRUE(has_pair(regs[0], "address", crfc_self_addr()));
    // The three look-ups answer differently: the query gives the attributes of each match, locate
    // only the addresses, and attributes_new starts from an address.
    char **loc = idrrfc_locate_new(&q);
    ASSERT_NE(nullptr, loc);
    EXPECT_STREQ(crfc_self_addr(), loc[0]);
    idrrfc_pair **mine = idrrfc_attributes_new(crfc_self_addr());
    ASSERT_NE(nullptr, mine);
    EXPECT_TRUE(has_pair(mine, "process", "zem_engine"));

    // Another peer finds it, and no longer once the engine has gone.
    Peer other(r->port);
    std::vector<std::string> found;
    ASSERT_TRUE(other.list_call("query_all_new", {"process", "zem_engine"}, found));
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), "enginehost"));
    EXPECT_EQ(1, idrrfc_router_disconnect());
    bool gone = false;
    // The router notices the closed connection in its own time, so the query is repeated for up to
    // 100 times 50 ms, about 5 seconds.
    for (int i = 0; i < 100 && !gone; i++) {
        ASSERT_TRUE(other.list_call("query_all_new", {"process", "zem_engine"}, found));
        gone = found.empty();
        if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone);
}

TEST_F(RouterTest, RegisterNewWithNilOnlyConnects) {
    ASSERT_EQ(1, idrrfc_register_new(nullptr));
    EXPECT_EQ(1, idrrfc_router_connected());
    idrrfc_reginfo q{"zem_seng", nullptr, nullptr, nullptr};
    idrrfc_pair ***regs = idrrfc_query_all_new(&q);
    ASSERT_NE(nullptr, regs);
    // No match is an empty list; null would mean that the query failed.
    EXPECT_EQ(nullptr, regs[0]);
}

TEST_F(RouterTest, PostsRoundTripAndBufferSizes) {
    EXPECT_EQ(1, posts_PostMessage("greeting", "0123456789", 1));
    EXPECT_EQ(0, idrrfc_router_connected());  // connected for the call only
    char buf[32] = "untouched";
    // Ten characters need 11 bytes with the NUL. The call fails, leaves buf alone and stores 11 in
    // size, which is enough for the second call to succeed.
    int size = 10;
    EXPECT_EQ(0, posts_GetMessage("greeting", buf, &size, 1));
    EXPECT_EQ(11, size);
    EXPECT_STREQ("untouched", buf);
    EXPECT_EQ(1, posts_GetMessage("greeting", buf, &size, 1));
    EXPECT_STREQ("0123456789", buf);
    // A connected process stays connected.
    ASSERT_EQ(1, idrrfc_register_new(nullptr));
    EXPECT_EQ(1, posts_DelMessage("greeting", 1));
    EXPECT_EQ(1, idrrfc_router_connected());
    size = sizeof buf;
    // Reading a post that does not exist succeeds with an empty text, while deleting it a second
    // time gives 0.
    EXPECT_EQ(1, posts_GetMessage("greeting", buf, &size, 1));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0, posts_DelMessage("greeting", 1));
}

TEST_F(RouterTest, UnreachableRouterAnswersZero) {
    // The address file stays behind, so the client still finds an address but no router listens
    // there.
    r->stop();
    char buf[16];
    int size = sizeof buf;
    EXPECT_EQ(0, posts_PostMessage("a", "b", 1));
    EXPECT_EQ(0, posts_GetMessage("a", buf, &size, 1));
    // A failed call must not pass for a buffer that is too small, so size keeps its value.
    EXPECT_EQ((int)sizeof buf, size);
    EXPECT_EQ(0, posts_DelMessage("a", 1));
    // Minus one tells a failure with errno set from a positive result, which is the size a larger
    // buffer would need.
    EXPECT_EQ(-1, prodadm_ReadAdminUserInfo(buf, sizeof buf));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(RouterTest, AdminPostIsScrambledAndReadsBack) {
    ASSERT_EQ(1, prodadm_PostAdminUserInfo("CORP", "admin", "s3cret pass"));
    char raw[1100];
    int size = sizeof raw;
    ASSERT_EQ(1, posts_GetMessage(PRODADM_ADMIN_POST, raw, &size, 1));
    std::string s = raw;
    // Each character becomes two letters: the 22 characters of the text give a post of 44.
    EXPECT_EQ(s.size(), 2 * strlen("CORP\\admin s3cret pass"));
    for (char c : s) EXPECT_TRUE(isalpha((unsigned char)c)) << s;
    EXPECT_EQ(std::string::npos, s.find("s3cret"));
    EXPECT_EQ(std::string::npos, s.find("admin"));

    // Holds domain, user and password as three texts, each with its own NUL; the getters pick out
    // one part.
    char block[256];
    ASSERT_EQ(0, prodadm_ReadAdminUserInfo(block, sizeof block));
    const char *d = nullptr, *u = nullptr, *p = nullptr;
    ASSERT_EQ(1, prodadm_GetAdminDomain(block, &d));
    ASSERT_EQ(1, prodadm_GetAdminUser(block, &u));
    ASSERT_EQ(1, prodadm_GetAdminPassword(block, &p));
    EXPECT_STREQ("CORP", d);
    EXPECT_STREQ("admin", u);
    EXPECT_STREQ("s3cret pass", p);
    // The return value is the size needed: 5 for CORP, 6 for admin and 12 for the password, each
    // with its NUL, so 23.
    EXPECT_EQ(5 + 6 + 12, prodadm_ReadAdminUserInfo(block, 10));
    char q[32];
    EXPECT_EQ(0, prodadm_GetQualifiedAdminUserName(q, sizeof q));
    EXPECT_STREQ("CORP\\admin", q);
    // CORP, the backslash and admin are 10 characters, 11 with the NUL. Zero would mean that the
    // name fitted.
    EXPECT_EQ(11, prodadm_GetQualifiedAdminUserName(q, 5));
    EXPECT_STREQ("admin", prodadm_GetAdminUserName());

    // Without a user the default name is posted; an empty domain drops the backslash.
    ASSERT_EQ(1, prodadm_PostAdminUserInfo(nullptr, nullptr, "pw"));
    ASSERT_EQ(0, prodadm_ReadAdminUserInfo(block, sizeof block));
    ASSERT_EQ(1, prodadm_GetAdminUser(block, &u));
    EXPECT_STREQ("zem_root", u);
    EXPECT_EQ(0, prodadm_GetQualifiedAdminUserName(q, sizeof q));
    EXPECT_STREQ("zem_root", q);
    // The cached block keeps the first name.
    EXPECT_STREQ("admin", prodadm_GetAdminUserName());
    // Dropping the cached block makes the next call read the board again. The second call below
    // keeps zem_root from being cached for later tests.
    prodadm_FreeAdminUserInfo();
    EXPECT_STREQ("zem_root", prodadm_GetAdminUserName());
    prodadm_FreeAdminUserInfo();
}

TEST(ProdadmSplit, AdminTexts) {
    // The first blank ends the name and everything after it is the password, further blanks
    // included. A backslash before that ends the domain, and a domain of a single dot counts as
    // empty. A domain followed by no blank at all leaves user and password both empty.
    struct Case {
        const char *text, *domain, *user, *password;
    } cases[] = {
        {".\\local pw", "", "local", "pw"}, {"DOM\\user pass word", "DOM", "user", "pass word"},
        {"\\user pw", "", "user", "pw"},    {"user pw", "", "user", "pw"},
        {"DOM\\nopassword", "DOM", "", ""}, {"user ", "", "user", ""},
    };
    for (auto &c : cases) {
        char block[64];
        ASSERT_EQ(0, prodadm_SplitAdminText(c.text, block, sizeof block)) << c.text;
        const char *d, *u, *p;
        prodadm_GetAdminDomain(block, &d);
        prodadm_GetAdminUser(block, &u);
        prodadm_GetAdminPassword(block, &p);
        EXPECT_STREQ(c.domain, d) << c.text;
        EXPECT_STREQ(c.user, u) << c.text;
        EXPECT_STREQ(c.password, p) << c.text;
    }
    const char *out = nullptr;
    // A null block is refused with 0 and EINVAL, whether or not there is a place for the result.
    EXPECT_EQ(0, prodadm_GetAdminDomain(nullptr, &out));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, prodadm_GetAdminUser(nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(RouterTest, ChangeUserRoundTripAndSizes) {
    char user[64], pw[64];
    int us = sizeof user, ps = sizeof pw;
    // Before any post the call fails with ENOENT and the name is null, so a caller can tell
    // nothing posted from a buffer that is too small.
    EXPECT_EQ(0, prodadm_GetChangeUserInfo(user, &us, pw, &ps));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(nullptr, prodadm_GetChangeUserName());
    ASSERT_EQ(1, prodadm_PostChangeUserInfo("csuser", "pa ss"));
    us = 6;  // one byte too small for "csuser"
    ps = sizeof pw;
    EXPECT_EQ(0, prodadm_GetChangeUserInfo(user, &us, pw, &ps));
    // Both sizes are set to what is needed, although only the user buffer was short: 7 for csuser
    // and 6 for the password. The next call succeeds with exactly these sizes.
    EXPECT_EQ(7, us);
    EXPECT_EQ(6, ps);
    EXPECT_EQ(1, prodadm_GetChangeUserInfo(user, &us, pw, &ps));
    EXPECT_STREQ("csuser", user);
    EXPECT_STREQ("pa ss", pw);
    EXPECT_STREQ("csuser", prodadm_GetChangeUserName());
    // Clearing leads back to the state before the first post, with ENOENT again.
    prodadm_ClearChangeUserInfo();
    us = sizeof user;
    EXPECT_EQ(0, prodadm_GetChangeUserInfo(user, &us, pw, &ps));
    EXPECT_EQ(ENOENT, errno);
}

TEST(RouterPostsFile, LoadedOnlyWhenPrivate) {
    std::string d = tmpdir();
    std::string f = d + "/posts";
    // A line starting with # is skipped. In the other the first blank parts name and text, and the
    // CR of the line end does not become part of the text.
    std::ofstream(f) << "# initial posts\nuser_domains_info CORP,LAB\r\n";
    chmod(f.c_str(), 0644);
    {
        // A file that others can read keeps the router from starting. The constructor tries three
        // times and leaves pid negative; the block ends this object before the file's mode is
        // changed.
        Router bad({"-posts", f});
        EXPECT_LT(bad.pid, 0);
    }
    chmod(f.c_str(), 0600);
    // The same file, now readable by its owner only, is loaded at the start, and the domains are
    // there without any client having posted them.
    Router good({"-posts", f});
    ASSERT_GT(good.pid, 0);
    setenv("ZEM_HOME", good.home.c_str(), 1);
    idrrfc_test_reset();
    char buf[64];
    EXPECT_EQ(0, prodadm_GetUserDomainsInfo(buf, sizeof buf));
    EXPECT_STREQ("CORP,LAB", buf);
    sh("rm -rf '" + d + "'");
}

// A peer in another network namespace reaches the router but may neither
// read nor write the administrator posts; ordinary posts stay open to it.
TEST(RouterRemote, AdminPostsRefusedFromAnotherHost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    std::string ns = "zr" + std::to_string(getpid());
    int net = 1 + getpid() % 250;
    std::string host_ip = "10.232." + std::to_string(net) + ".1",
                ns_ip = "10.232." + std::to_string(net) + ".2";
    // Linux allows 15 characters for an interface name; with the remainder of at most five digits
    // these have no more than 8.
    std::string va = "zra" + std::to_string(getpid() % 100000),
                vb = "zrb" + std::to_string(getpid() % 100000);
    // A veth pair joins the two namespaces like a cable, one end in each. A /30 network has just
    // the two usable addresses needed. The first command that fails ends the chain.
    std::string setup = "ip netns add " + ns + " && ip link add " + va + " type veth peer name " + vb +
                        " && ip link set " + vb + " netns " + ns + " && ip addr add " + host_ip + "/30 dev " +
                        va + " && ip link set " + va + " up && ip netns exec " + ns + " ip addr add " +
                        ns_ip + "/30 dev " + vb + " && ip netns exec " + ns + " ip link set " + vb +
                        " up && ip netns exec " + ns + " ip link set lo up";
    if (sh(setup + " 2>/dev/null") != 0) {
        // The chain may have stopped halfway, so whatever exists is removed and complaints about
        // the rest are dropped. Deleting one end of a veth pair removes the other too.
        sh("ip link del " + va + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null");
        GTEST_SKIP() << "network namespaces not available";
    }
    Router r;
    ASSERT_GT(r.pid, 0);
    setenv("ZEM_HOME", r.home.c_str(), 1);
    idrrfc_test_reset();
    ASSERT_EQ(1, prodadm_PostAdminUserInfo("CORP", "admin", "topsecret"));
    std::string target = host_ip + ":" + std::to_string(r.port);
    // Runs zem_call inside the namespace and gives its exit status, or -1 if it did not end
    // normally. The output is read before the temporary directory is removed.
    auto remote = [&](const std::string &args, std::string *out) {
        std::string d = tmpdir();
        int rc = sh("ip netns exec " + ns + " " + bin("zem_call") + " -t 10 " + args + " >" + d + "/out 2>" +
                    d + "/err");
        if (out) *out = slurp(d + "/out");
        sh("rm -rf '" + d + "'");
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    std::string out;
    EXPECT_EQ(0, remote("-r bool " + target + " router:post_message string:open string:hello int:1", &out));
    EXPECT_EQ(0, remote(target + " router:get_message string:open int:1", &out));
    EXPECT_EQ("hello\n", out);
    // A refused read ends with status 1 and prints nothing, so no part of the post reaches the
    // other side.
    EXPECT_EQ(1, remote(target + " router:get_message string:admin_user_info int:1", &out));
    EXPECT_EQ("", out);
    EXPECT_EQ(1, remote("-r bool " + target + " router:post_message string:admin_user_info string:AAAA int:1",
                        &out));
    EXPECT_EQ(1, remote("-r bool " + target + " router:del_message string:change_user_info2 int:1", &out));
    // The post is unchanged for the local peer.
    char block[256];
    // Read through the local connection, this shows that the refused write of AAAA has not
    // replaced the post.
    ASSERT_EQ(0, prodadm_ReadAdminUserInfo(block, sizeof block));
    const char *p = nullptr;
    prodadm_GetAdminPassword(block, &p);
    EXPECT_STREQ("topsecret", p);
    idrrfc_router_disconnect();
    sh("ip link del " + va + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null");
}

// A router that accepts but never answers: the call ends at the time limit.
TEST(RouterTimeout, SilentRouterCallFails) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ASSERT_EQ(0, bind(lfd, (sockaddr *)&a, sizeof a));
    // accept is never called. The system completes waiting connections by itself, so the client
    // connects and sends, and then waits for an answer in vain.
    listen(lfd, 4);
    getsockname(lfd, (sockaddr *)&a, &l);
    std::string home = tmpdir();
    sh("mkdir -p '" + home + "/etc'");
    std::ofstream(home + "/etc/_router.adr") << "127.0.0.1:" << ntohs(a.sin_port) << "\n";
    setenv("ZEM_HOME", home.c_str(), 1);
    idrrfc_test_reset();
    // Zero is refused as a time limit, so there is no way to ask for an endless wait with it.
    EXPECT_EQ(0, idrrfc_set_timeout(0));
    ASSERT_EQ(1, idrrfc_set_timeout(1));
    time_t t0 = time(nullptr);
    EXPECT_EQ(0, posts_PostMessage("a", "b", 1));
    // The limit was set to 1; the bound of 10 seconds leaves room for a slow machine but still
    // catches a call that hangs.
    EXPECT_LE(time(nullptr) - t0, 10);
    // The limit holds for the whole process, so later tests need the default back.
    idrrfc_set_timeout(IDRRFC_DEFAULT_TIMEOUT);
    close(lfd);
    sh("rm -rf '" + home + "'");
    emi_clear(0);
}

// The token check runs MacUtilities -c with the router's port: a token
// issued for that port passes, a changed one and one for another port fail.
TEST(RouterToken, CheckedByInstallationClass) {
    std::string jar = std::string(ZEM_BIN_DIR) + "/../lib/zemjava.jar";
    if (access(jar.c_str(), R_OK) != 0 || sh("java -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no lib/zemjava.jar or java";
    std::string home = tmpdir();
    sh("mkdir -p '" + home + "/etc' '" + home + "/lib' && cp '" + jar + "' '" + home + "/lib/zemjava.jar'");
    // No router runs here: the check takes only the port, 2345, from this file.
    std::ofstream(home + "/etc/_router.adr") << "127.0.0.1:2345\n";
    setenv("ZEM_HOME", home.c_str(), 1);
    idrrfc_test_reset();
    // Has MacUtilities issue a token for alice and the given port, passing both through a pipe. A
    // failure on the way gives an empty text, which the comparison with the tag then catches.
    auto issue = [](const char *port) {
        CRYPTER_PIPE in, out;
        std::string tok;
        if (!crypter_make_pipe(&in) || !crypter_make_pipe(&out)) return tok;
        static const char *const args[] = {"-t", nullptr};
        pid_t pid = crypter_start("MacUtilities", args, &in, &out);
        bool wrote =
            pid > 0 && crypter_write(in.wr, port, (int)strlen(port)) && crypter_write(in.wr, "alice", 5);
        // The input is closed before the answer is read, so that the child sees the end of its
        // input and does not wait for more.
        crypter_close_pipe(&in);
        if (wrote) {
            char buf[1024];
            // Goes in as the room in buf and comes back as the number of bytes read.
            int len = sizeof buf - 1;
            if (crypter_read(out.rd, buf, &len)) tok.assign(buf, (size_t)len);
        }
        crypter_close_pipe(&in);
        crypter_close_pipe(&out);
        if (pid > 0) crypter_reap(pid);
        return tok;
    };
    std::string tok = issue("2345");
    ASSERT_EQ(0, tok.compare(0, 14, IDRRFC_TRUSTED_TAG));
    EXPECT_EQ(1, idrrfc_verify_token(tok.c_str()));
    std::string bad = tok;
    // The last character but one becomes A, or B if it was A already, so the token is certain to
    // differ.
    bad[bad.size() - 2] = bad[bad.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(0, idrrfc_verify_token(bad.c_str()));
    // Well formed in itself but issued for 2346, while the address file says 2345.
    EXPECT_EQ(0, idrrfc_verify_token(issue("2346").c_str()));
    sh("rm -rf '" + home + "'");
}

// Hostile arguments: lists of non-texts and texts holding NUL bytes are
// refused, and the router goes on serving.
TEST_F(RouterTest, WrongElementTypesRefused) {
    Peer p(r->port);
    MTXID m = p.m;
    // Takes the length from the dstr and not from a NUL, so that texts with zero bytes inside are
    // sent in full.
    auto xfer = [&](const DVAL &c) {
        dstr *d = dutl_dval2xfer(m, nullptr, &c);
        return d ? std::string(dstr_text(d), (size_t)dstr_length(d)) : std::string();
    };
    auto text = [&](const std::string &s) {
        DVAL t;
        t.tword = ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
        t.utlval = m;
        dval_set_ptrval(&t, dstr_create(m, s.data(), (int)s.size()));
        return xfer(t);
    };
    const int32_t ints[] = {1, 2, 3, 4, 0};
    DVAL iarr, garr;
    iarr.tword = garr.tword = 0;
    ASSERT_TRUE(dutl_vals2array(m, ints, BT_INTEGER, &iarr));
    ASSERT_TRUE(dutl_vals2array(m, ints, BT_GENERIC, &garr));
    const char *nul_texts[] = {"name", "value", nullptr};
    DVAL sarr;
    sarr.tword = 0;
    ASSERT_TRUE(dutl_strs2array(m, nul_texts, &sarr));
    // dutl_strs2array takes C strings, which would end at a NUL, so the zero byte is put in after
    // encoding. Five bytes replace five, and the length recorded in the encoded list stays right.
    std::string nul_list = xfer(sarr);
    size_t at = nul_list.find("value");
    ASSERT_NE(std::string::npos, at);
    nul_list.replace(at, 5, std::string("va\0ue", 5));
    std::string addr = text("127.0.0.1:1");
    // Three kinds of wrong arguments: lists whose elements are not texts, texts with a NUL inside,
    // as a list element or as an argument of its own, and for post_message also a list in the last
    // place, where a number belongs.
    struct Case {
        const char *fn;
        std::string args;
    } cases[] = {
        {"register_new", xfer(iarr) + addr},
        {"register_new", xfer(garr) + addr},
        {"add_new_attrs_new", xfer(iarr) + addr},
        {"delete_attrs", xfer(garr) + addr},
        {"locate_new", xfer(iarr)},
        {"query_all_new", xfer(garr)},
        {"register_new", nul_list + addr},
        {"register_new", xfer(sarr) + text(std::string("127.0.0.1:1\0x", 13))},
        {"post_message", text(std::string("a\0b", 3)) + text("t") + xfer(iarr)},
    };
    long seq = 500;
    for (auto &c : cases) {
        std::string body = rfc_build_request(0, BT_BOOLEAN, "router", c.fn) + c.args;
        std::string reply = p.c.call(++seq, body);
        EXPECT_EQ("", reply) << c.fn;  // a failed request, not a lost router
        // Signal 0 delivers nothing and only asks whether the process exists. That it still serves
        // is shown by the second peer after the loop.
        ASSERT_EQ(0, kill(r->pid, 0)) << c.fn;
    }
    Peer q(r->port);
    EXPECT_TRUE(q.register_attrs({"process", "zem_engine"}, "127.0.0.1:2"));
    std::vector<std::string> found;
    // A fresh connection registers and is found under its address, so the refused requests have
    // left the router's registry usable.
    ASSERT_TRUE(q.list_call("locate_new", {"process", "zem_engine"}, found));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("127.0.0.1:2", found[0]);
}
