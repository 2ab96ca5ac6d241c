// Address texts, the own address, initialisation and the session values.
#include <ifaddrs.h>

#include "rfc_fixture.h"
#include "testhooks.h"

using namespace rfct;

// Checks how address texts of the form host:port:name:name are split and compared, then how a
// process works out its own address, opens its sockets and keeps its session values. The RfcAddr
// tests call the text functions directly. The InitTest ones run on the state that the RfcTest
// fixture sets up, and several tear it down or initialise it again with another port, address or
// slot count. Failures are read from a shared message stack, so tests clear it once an expected
// message has been seen; a leftover would be taken for the next call's result.
TEST(RfcAddr, SplitTable) {
    struct {
        const char *addr;
        int port;
        const char *host;  // nil: none
        std::vector<std::string> names;
    } cases[] = {
        {"h:5000", 5000, "h", {}},
        {"h:5000:1.2.3.4:5.6.7.8", 5000, "h", {"1.2.3.4", "5.6.7.8"}},
        {"1.2.3.4:5000", 5000, nullptr, {"1.2.3.4"}},
        {"1.2.3.4:5000:h2", 5000, nullptr, {"1.2.3.4", "h2"}},
        {"h:abc", 0, "h", {}},
        {"1.2.3:80", 80, "1.2.3", {}},
        {"1..2.3:80", 80, "1..2.3", {}},
    };
    for (auto &c : cases) {
        std::string a = c.addr;
        // The extra element leaves room for the empty string that ends the list; the loop below
        // stops at it.
        char *names[RFC_MAX_NAMES + 1];
        // Start values that no case expects: a null host or a port of 0 afterwards proves that the
        // call stored it.
        char *host = (char *)"unset";
        int port = -1;
        ASSERT_EQ(1, rfc_split_address(a.data(), names, &port, &host)) << c.addr;
        EXPECT_EQ(c.port, port) << c.addr;
        if (c.host) {
            EXPECT_STREQ(c.host, host) << c.addr;
        } else {
            EXPECT_EQ(nullptr, host) << c.addr;
        }
        std::vector<std::string> got;
        for (int i = 0; names[i][0]; i++) got.push_back(names[i]);
        EXPECT_EQ(c.names, got) << c.addr;
    }
    const char *bad[] = {"", "self", "h"};
    for (const char *b : bad) {
        std::string a = b;
        char *names[RFC_MAX_NAMES + 1];
        // Cleared on each round, so that the message on top belongs to this text and not to the
        // one before.
        emi_clear(0);
        EXPECT_EQ(0, rfc_split_address(a.data(), names, nullptr, nullptr)) << b;
        EXPECT_EQ(EMI_RFC_BAD_ADDRESS, emi_top(0));
    }
    std::string many = "h:1";
    // Forty names are more than the list takes. The call must refuse the whole text instead of
    // cutting it short or writing past names.
    for (int i = 0; i < 40; i++) many += ":n" + std::to_string(i);
    char *names[RFC_MAX_NAMES + 1];
    EXPECT_EQ(0, rfc_split_address(many.data(), names, nullptr, nullptr));
    emi_clear(0);
}

TEST(RfcAddr, PortOfAddress) {
    // A port that is present but not a number reads as 0, while a text without a port, or no text
    // at all, gives -1.
    EXPECT_EQ(0, Rfc_get_addr_port("h:abc"));
    EXPECT_EQ(-1, Rfc_get_addr_port("h"));
    EXPECT_EQ(4000, Rfc_get_addr_port("alpha:4000:10.0.0.5"));
    EXPECT_EQ(-1, Rfc_get_addr_port(nullptr));
}

TEST(RfcAddr, EqualityTable) {
    struct {
        const char *a, *b;
        int eq;
    } cases[] = {
        {"self", "self", 1},
        {"self", "h:1", 0},
        {"self", "master", 0},
        {"h:5000", "h:5000:1.2.3.4", 1},
        {"1.2.3.4:5000", "h:5000:1.2.3.4", 1},
        {"h:5000", "1.2.3.4:5000", 0},
        {"h:5000", "h:5001", 0},
        {"alpha:4000", "alpha:4000:10.0.0.5", 1},
        // Different host names: only matching primary addresses tie them.
        {"a:5000:10.0.0.5", "b:5000:10.0.0.5", 1},
        {"a:5000:10.0.0.5", "b:5000:10.0.0.6:10.0.0.5", 0},
        {"a:5000", "b:5000", 0},
        // Loopback and link-local aliases never tie addresses.
        {"a:5000:127.0.1.1", "b:5000:127.0.1.1", 0},
        {"a:5000:169.254.3.4", "b:5000:169.254.3.4", 0},
        {"127.0.0.1:5000", "h:5000:127.0.0.1", 0},
        {"127.0.0.1:5000", "127.0.0.1:5000:x", 1},
        {"127.0.0.1:5000", "127.0.0.1:5000", 1},
        {"10.1.1.1:5000:127.0.0.1", "10.2.2.2:5000:127.0.0.1", 0},
        {"10.1.1.1:5000", "10.2.2.2:5000:10.1.1.1", 1},
    };
    for (auto &c : cases) {
        // Both directions are tried because equality must not depend on which side carries the
        // host name or the longer list.
        EXPECT_EQ(c.eq, Rfc_addrs_equal(c.a, c.b)) << c.a << " vs " << c.b;
        EXPECT_EQ(c.eq, Rfc_addrs_equal(c.b, c.a)) << c.b << " vs " << c.a;
    }
    // Null equals only null, and none of these comparisons may leave a message behind.
    EXPECT_EQ(1, Rfc_addrs_equal(nullptr, nullptr));
    EXPECT_EQ(0, Rfc_addrs_equal(nullptr, "h:1"));
    EXPECT_EQ(0, Rfc_addrs_equal("h:1", nullptr));
    EXPECT_EQ(1, emi_empty(0));
}

TEST(RfcAddr, DottedAndLocal) {
    EXPECT_EQ(1, rfc_is_dotted("1.2.3.4"));
    EXPECT_EQ(0, rfc_is_dotted("1.2.3"));
    EXPECT_EQ(0, rfc_is_dotted("1.2.3.4.5"));
    EXPECT_EQ(0, rfc_is_dotted("1.2..4"));
    EXPECT_EQ(0, rfc_is_dotted("a.b.c.d"));
    EXPECT_EQ(1, rfc_ip_is_local("127.0.0.1", 0));
    EXPECT_EQ(1, rfc_ip_is_local("127.0.1.1", 1));  // Debian's host name address
    emi_clear(0);
    // The second argument silences the report: with 1 the answer is 0 and the stack stays empty,
    // with 0 the same answer comes with a message.
    EXPECT_EQ(0, rfc_ip_is_local("192.0.2.77", 1));
    EXPECT_EQ(1, emi_empty(0));
    EXPECT_EQ(0, rfc_ip_is_local("192.0.2.77", 0));
    EXPECT_EQ(EMI_RFC_IP_NOT_LOCAL, emi_top(0));
    EXPECT_EQ(4, emi_topsev(0));
    emi_clear(0);
    // A text of 600 characters gets a message of its own, whereas the empty text further down is
    // refused without any.
    std::string longip(600, '1');
    EXPECT_EQ(0, rfc_ip_is_local(longip.c_str(), 0));
    EXPECT_EQ(EMI_RFC_ALT_IP_TOO_LONG, emi_top(0));
    emi_clear(0);
    EXPECT_EQ(0, rfc_ip_is_local("", 0));
    EXPECT_EQ(1, emi_empty(0));
}

class InitTest : public RfcTest {};

TEST_F(InitTest, OwnAddressNamesHostPortAndAddresses) {
    std::string self = Rfc_self_addr();
    std::string host = Rfc_host_name();
    ASSERT_FALSE(host.empty());
    // Position 0 means that the own address begins with host:port; the addresses follow.
    EXPECT_EQ(0u, self.find(host + ":" + std::to_string(port)));
    // Every name after the port is a dotted address of this host.
    std::string copy = self;
    char *names[RFC_MAX_NAMES + 1];
    char *hn;
    int p;
    ASSERT_EQ(1, rfc_split_address(copy.data(), names, &p, &hn));
    ASSERT_TRUE(names[0][0]);
    for (int i = 0; names[i][0]; i++) {
        EXPECT_EQ(1, rfc_is_dotted(names[i]));
        EXPECT_EQ(1, rfc_ip_is_local(names[i], 1)) << names[i];
    }
    EXPECT_STREQ(names[0], Rfc_host_addr());
    // Initialisation puts the message socket into the select set. The listening socket joins it
    // only when Rfc_listen is called.
    EXPECT_EQ(1, rfc_sockset_has(rfc_select_set(), Rfc_msgsock));
    EXPECT_EQ(0, rfc_sockset_has(rfc_select_set(), Rfc_list_sock));
    EXPECT_EQ(20, rfc_conn_slots());
}

TEST_F(InitTest, LoopbackOnlyResolverGivesInterfaceAddresses) {
    std::string resolved = rfc_host_ip(Rfc_host_name());
    std::vector<std::string> ifs;
    ifaddrs *list = nullptr;
    ASSERT_EQ(0, getifaddrs(&list));
    for (ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            std::string ip = rfc_ip_text(((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
            // Loopback and link-local addresses are left out, since other hosts cannot reach this
            // one by them.
            if (ip.rfind("127.", 0) != 0 && ip.rfind("169.254.", 0) != 0) ifs.push_back(ip);
        }
    freeifaddrs(list);
    // The case exists only where the host name resolves to 127.x and some interface has a real
    // address; elsewhere there is nothing to check.
    if (resolved.rfind("127.", 0) != 0 || ifs.empty()) GTEST_SKIP() << "host name resolves to " << resolved;
    std::string self = Rfc_self_addr();
    EXPECT_EQ(std::string::npos, self.find(":" + resolved)) << self;
    for (auto &ip : ifs) EXPECT_NE(std::string::npos, self.find(":" + ip)) << self;
}

TEST_F(InitTest, InitialisationEmptiesSessionTexts) {
    Rfc_set_user("joe");
    Rfc_set_master("m:1");
    Rfc_set_caller("c:1");
    // The last argument is the number of connection slots, read back as 5 below.
    ASSERT_EQ(1, Rfc_init_port(0, 1, 5));
    EXPECT_STREQ("", Rfc_get_user());
    EXPECT_STREQ("", Rfc_get_role());
    EXPECT_STREQ("", Rfc_master_addr());
    EXPECT_STREQ("", Rfc_caller_addr());
    EXPECT_EQ(5, rfc_conn_slots());
}

TEST_F(InitTest, GivenPortBindsBothSockets) {
    // The fixture is already initialised, so its sockets are released before the test starts over
    // with a port of its own.
    rfc_teardown();
    // Port 0 lets the system pick a free one. getsockname reads the number, and the socket is
    // closed again so that Rfc_init_port can bind it.
    int tcp = rfc_create_socket(1, 0);
    ASSERT_GE(tcp, 0);
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    getsockname(tcp, (sockaddr *)&sa, &l);
    int p = ntohs(sa.sin_port);
    close(tcp);
    ASSERT_EQ(1, Rfc_init_port(p, 1, 3));
    EXPECT_EQ(p, Rfc_get_addr_port(Rfc_self_addr()));
    // The port is taken now for TCP and UDP alike.
    EXPECT_EQ(-1, rfc_create_socket(2, p));
    EXPECT_EQ(EMI_RFC_BIND, emi_top(0));
    emi_clear(0);
}

TEST_F(InitTest, GivenAddressNeedsALocalName) {
    // This text names no address after the port, so nothing ties it to this host and the call
    // returns -1.
    EXPECT_EQ(-1, Rfc_init_address("myhost:5000", 1, 3));
    EXPECT_EQ(EMI_RFC_ADDRESS_NOT_LOCAL, emi_top(0));
    emi_clear(0);
    int tcp = rfc_create_socket(1, 0);
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    getsockname(tcp, (sockaddr *)&sa, &l);
    int p = ntohs(sa.sin_port);
    close(tcp);
    // The first address is foreign and the second is loopback. One local name is enough for
    // success, but the foreign one is still reported.
    std::string a = "myhost:" + std::to_string(p) + ":192.0.2.77:127.0.0.1";
    ASSERT_EQ(1, Rfc_init_address(a.c_str(), 1, 3));
    EXPECT_EQ(p, Rfc_get_addr_port(Rfc_self_addr()));
    EXPECT_NE(std::string::npos, std::string(Rfc_self_addr()).find(":127.0.0.1"));
    std::vector<int> ids = stack_ids();
    EXPECT_TRUE(has_id(ids, EMI_RFC_IP_NOT_LOCAL));  // the non-local name stays reported
}

TEST_F(InitTest, OwnIpListLimits) {
    // Adds made-up addresses until the list is full; the refusal that ends the loop must carry the
    // too-long message.
    for (int i = 0; i < 60; i++) {
        std::string ip = "10.9.0." + std::to_string(i);
        if (!rfc_add_alias(ip.c_str())) {
            EXPECT_EQ(EMI_RFC_ADDRESS_TOO_LONG, emi_top(0));
            break;
        }
    }
    emi_clear(0);
    // An address already in the list needs no room, so it succeeds where a new one is refused.
    EXPECT_EQ(1, rfc_add_alias("10.9.0.1"));  // present already
    EXPECT_EQ(0, rfc_add_alias("10.9.9.99"));
    EXPECT_EQ(EMI_RFC_ADDRESS_TOO_LONG, emi_top(0));
    emi_clear(0);
    // Drops the made-up addresses, which would otherwise show up in the own address of later
    // tests.
    rfc_test_reset_host();
}

TEST_F(InitTest, IpAltOfAnotherHostFallsBackToHostName) {
    // Forgets the host addresses found earlier, so that the next initialisation works them out
    // again with ZEM_IP_ALT set.
    rfc_test_reset_host();
    Env_Set("ZEM_IP_ALT", "192.0.2.77");
    ASSERT_EQ(1, Rfc_init_port(0, 1, 3));
    // Removed before the checks, so that the setting cannot reach another test whatever they find.
    Env_Unset("ZEM_IP_ALT");
    EXPECT_EQ(EMI_RFC_IP_NOT_LOCAL, emi_top(0));
    emi_clear(0);
    EXPECT_EQ(std::string::npos, std::string(Rfc_self_addr()).find("192.0.2.77"));
    rfc_test_reset_host();
}

TEST_F(InitTest, IpAltOfThisHostIsTheOnlyAddress) {
    rfc_test_reset_host();
    Env_Set("ZEM_IP_ALT", "127.0.0.1");
    ASSERT_EQ(1, Rfc_init_port(0, 1, 3));
    Env_Unset("ZEM_IP_ALT");
    std::string self = Rfc_self_addr();
    // Port 0 was asked for, so the real number has to be read back before the whole text can be
    // compared.
    int p = Rfc_get_addr_port(self.c_str());
    std::string host = Rfc_host_name();
    EXPECT_EQ(host + ":" + std::to_string(p) + ":127.0.0.1", self);
    rfc_test_reset_host();
}

TEST_F(InitTest, ListenAcceptsConnections) {
    ASSERT_EQ(1, Rfc_listen(0, capture_event, 0));
    EXPECT_EQ(1, rfc_is_listening());
    EXPECT_EQ(1, rfc_sockset_has(rfc_select_set(), Rfc_list_sock));
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(c, (sockaddr *)&sa, sizeof sa));
    // A finished connection waiting to be accepted makes the listening socket readable; the test
    // never accepts it.
    EXPECT_TRUE(wait_readable(Rfc_list_sock));
    close(c);
    // Freeing the connections also ends listening and resets both socket variables to -1.
    Rfc_free_all_conns();
    EXPECT_EQ(0, rfc_is_listening());
    EXPECT_EQ(-1, Rfc_list_sock);
    EXPECT_EQ(-1, Rfc_msgsock);
}

static int fake_privs_value = 0;
static int fake_privs_ok = 1;
// Stands in for the real privilege lookup. The result depends on the length of the role name, so
// each role gives a different number: 0x30 with "admin" is 0x35, with "dev" 0x33.
static int fake_lookup(const char *role, int *privs) {
    if (!fake_privs_ok) {
        EMI(2, EMI_RFC_REMOTE_FAILED);
        return 0;
    }
    *privs = fake_privs_value + (int)strlen(role);
    return 1;
}

TEST_F(InitTest, RoleSetsBothPrivileges) {
    EXPECT_EQ(0, Rfc_get_role_privileges());
    EXPECT_EQ(0, Rfc_get_active_privilege());
    Rfc_set_privilege_lookup(fake_lookup);
    fake_privs_ok = 1;
    fake_privs_value = 0x30;
    Rfc_set_role("admin");
    EXPECT_STREQ("admin", Rfc_get_role());
    EXPECT_EQ(0x35, Rfc_get_role_privileges());
    EXPECT_EQ(0x35, Rfc_get_active_privilege());
    // A changed active privilege lasts only until the next role is set, which overwrites both
    // values.
    Rfc_set_active_privilege(0xff);
    Rfc_set_role("dev");
    EXPECT_EQ(0x33, Rfc_get_role_privileges());
    EXPECT_EQ(0x33, Rfc_get_active_privilege());
    // When the lookup fails, both privileges drop to 0 and do not keep those of the role before.
    fake_privs_ok = 0;
    Rfc_set_role("other");
    EXPECT_EQ(0, Rfc_get_role_privileges());
    EXPECT_EQ(0, Rfc_get_active_privilege());
    EXPECT_EQ(EMI_RFC_REMOTE_FAILED, emi_top(0));  // the lookup's message stays
    emi_clear(0);
    fake_privs_ok = 1;
    fake_privs_value = -1;
    Rfc_set_role("");
    Rfc_set_privilege_lookup(nullptr);
}

TEST_F(InitTest, OverlongNamesAreRefused) {
    Rfc_set_user("joe");
    // 100 characters are one too many: the call leaves "joe" in place and reports it, while 99 are
    // accepted below.
    std::string longname(100, 'u');
    Rfc_set_user(longname.c_str());
    EXPECT_EQ(EMI_RFC_FIELD_TOO_LONG, emi_top(0));
    EXPECT_STREQ("joe", Rfc_get_user());
    emi_clear(0);
    // "h:1:" and 508 more characters make 512, which is refused in the same way and leaves "m:1"
    // standing.
    std::string longaddr = "h:1:" + std::string(508, 'x');
    Rfc_set_master("m:1");
    Rfc_set_master(longaddr.c_str());
    EXPECT_STREQ("m:1", Rfc_master_addr());
    EXPECT_EQ(EMI_RFC_FIELD_TOO_LONG, emi_top(0));
    emi_clear(0);
    std::string ok99(99, 'u');
    Rfc_set_user(ok99.c_str());
    EXPECT_EQ(ok99, Rfc_get_user());
    Rfc_set_user("");
}

TEST_F(InitTest, SettingsRefuseBadValues) {
    // A refused setting returns 0 and leaves the earlier value: the frame limit stays at its
    // default after both 0 and 100000000, and the listen address and timeout are read back in the
    // same way.
    EXPECT_EQ(0, Rfc_set_max_frame(0));
    EXPECT_EQ(0, Rfc_set_max_frame(100000000));
    EXPECT_EQ(RFC_DEFAULT_MAX_FRAME, Rfc_get_max_frame());
    EXPECT_EQ(0, Rfc_set_listen_address("localhost"));
    EXPECT_STREQ("127.0.0.1", Rfc_get_listen_address());
    EXPECT_EQ(0, Rfc_set_connect_timeout(0));
    EXPECT_EQ(10, Rfc_get_connect_timeout());
}
