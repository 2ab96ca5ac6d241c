// Connecting: direct connections with the greeting, the proxy settings file,
// and SOCKS4/SOCKS5 exchanges against a scripted fake proxy.
#include <atomic>

#include "rfc_fixture.h"

using namespace rfct;

namespace {

// Steps are written as brace lists, so the field order matters. Kinds 'e' and 's' use bytes and
// only 'w' uses ms, which is why a wait is written {'w', "", 50} with an empty string holding the
// middle place.
struct Step {
    char kind;  // 'e' expect bytes, 's' send bytes, 'w' wait ms, 'c' close, 'g' read a greeting
    std::string bytes;
    int ms = 0;
};

// Accepts one connection and plays the script; records what went wrong.
struct FakeProxy {
    int listener = -1;
    int port = 0;
    std::thread thr;
    // Plain strings written by the script thread without a lock, so failure and greeting may be
    // read only after join().
    std::string failure;
    std::string greeting;
    std::atomic<bool> done{false};

    // The listener is opened first, so port is valid as soon as the constructor returns. The
    // thread starts in the body, not in an initialiser, because failure, greeting and done are
    // declared after thr and would not exist yet. The script is captured by value and so outlives
    // the caller's vector.
    explicit FakeProxy(std::vector<Step> script) {
        listener = raw_listener(&port);
        thr = std::thread([this, script] {
            // Bounds the wait, so a client that never connects gives a failure text instead of
            // leaving accept and the later join hanging.
            if (!wait_readable(listener, 5000)) {
                failure = "no connection";
                done = true;
                return;
            }
            int s = accept(listener, nullptr, nullptr);
            for (auto &st : script) {
                if (st.kind == 'e') {
                    std::string got = recv_n(s, st.bytes.size(), 3000);
                    // A short read compares unequal too, so missing bytes and wrong bytes both end
                    // the script here. The hold and close after the loop still run.
                    if (got != st.bytes) {
                        failure = "expected " + std::to_string(st.bytes.size()) + " bytes, got " +
                                  std::to_string(got.size()) + " different";
                        break;
                    }
                } else if (st.kind == 's') {
                    // MSG_NOSIGNAL turns a send to a client that has already hung up into an error
                    // return; SIGPIPE would otherwise end the whole test program.
                    send(s, st.bytes.data(), st.bytes.size(), MSG_NOSIGNAL);
                } else if (st.kind == 'w') {
                    usleep((useconds_t)st.ms * 1000);
                } else if (st.kind == 'g') {
                    std::string head = recv_n(s, 22, 3000);
                    // The 22 bytes are the 13 of "!RFC_ADDRESS!", eight digits and a ';'. For
                    // "!RFC_ADDRESS!00000015;" atoi starts at offset 13, stops at the ';' and
                    // gives 15, the number of address bytes still to read.
                    if (head.size() == 22) greeting = head + recv_n(s, (size_t)atoi(head.c_str() + 13), 3000);
                } else if (st.kind == 'c') {
                    break;
                }
            }
            // Hold the connection until the client is done with it.
            wait_readable(s, 300);
            close(s);
            done = true;
        });
    }
    ~FakeProxy() {
        // The thread uses the listener, so it must end before the descriptor is closed. The
        // joinable test covers tests that have already called join().
        if (thr.joinable()) thr.join();
        close(listener);
    }
    void join() {
        if (thr.joinable()) thr.join();
    }
};

// Takes ints because values such as 0xff would be a narrowing error in a braced list of char.
// Appending one by one keeps zero bytes, at which building from a C string would stop.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back((char)b);
    return s;
}

// SOCKS4 request for 192.0.2.77:4000 (0x0FA0).
const std::string kS4Req = bytes({4, 1, 0x0f, 0xa0, 192, 0, 2, 77, 0});
// An eight-byte SOCKS4 reply: a zero, the code 0x5a for granted (0x5b is a refusal), then six
// bytes of port and address.
const std::string kS4Grant = bytes({0, 0x5a, 0, 0, 0, 0, 0, 0});
// Version 5 offering two methods: 0 is no authentication, 2 is user and password.
const std::string kS5Hello = bytes({5, 2, 0, 2});
// Connect request with address type 1 (IPv4). The port is high byte first: 0x0f * 256 + 0xa0 =
// 4000.
const std::string kS5Req = bytes({5, 1, 0, 1, 192, 0, 2, 77, 0x0f, 0xa0});
// Ten bytes: version, status 0 for success, a reserved byte, type 1, a four-byte address and a
// two-byte port.
const std::string kS5Ok = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});

}  // namespace

class ConnectTest : public RfcTest {
protected:
    // Types used here: 1 is SOCKS of unspecified version, 2 is SOCKS4, 3 is SOCKS5. Every test
    // gets a new fixture object, so a user or password set in one does not reach the next.
    RFC_PROXY px{0, "127.0.0.1", 0, "", ""};
    int attempt(FakeProxy &fp, int type, const char *target = "192.0.2.77") {
        px.type = type;
        px.port = fp.port;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int ok = do_connect(s, target, 4000, &px);
        // Closing before the join lets a proxy still waiting for bytes see the end of the stream
        // at once, rather than sit out its timeout.
        close(s);
        fp.join();
        return ok;
    }
};

TEST_F(ConnectTest, Socks4GrantedWithSplitReply) {
    // Three bytes of the reply, a pause, then the other five: the client has to keep reading until
    // all eight are in.
    FakeProxy fp({{'e', kS4Req}, {'s', kS4Grant.substr(0, 3)}, {'w', "", 50}, {'s', kS4Grant.substr(3)}});
    EXPECT_EQ(1, attempt(fp, 2));
    EXPECT_EQ("", fp.failure);
}

TEST_F(ConnectTest, Socks4Refused) {
    FakeProxy fp({{'e', kS4Req}, {'s', bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})}});
    EXPECT_EQ(0, attempt(fp, 2));
    // An empty failure shows that the request was correct, so the 0 above comes from the refusal
    // code and not from a broken exchange.
    EXPECT_EQ("", fp.failure);
}

TEST_F(ConnectTest, Socks4ProxyThatClosesEarly) {
    // The two bytes that do arrive already hold the granted code, but a reply cut short must not
    // count as a success.
    FakeProxy fp({{'e', kS4Req}, {'s', bytes({0, 0x5a})}, {'c', ""}});
    EXPECT_EQ(0, attempt(fp, 2));
}

TEST_F(ConnectTest, Socks5WithoutAuthenticationSplitReplies) {
    // Both replies are split. The second is cut after its fifth byte, the first octet of the
    // address, so the client must also resume in the middle of a field.
    FakeProxy fp({{'e', kS5Hello},
                  {'s', bytes({5})},
                  {'w', "", 30},
                  {'s', bytes({0})},
                  {'e', kS5Req},
                  {'s', kS5Ok.substr(0, 5)},
                  {'w', "", 30},
                  {'s', kS5Ok.substr(5)}});
    EXPECT_EQ(1, attempt(fp, 3));
    EXPECT_EQ("", fp.failure);
}

TEST_F(ConnectTest, Socks5UserAndPassword) {
    px.user = "joe";
    px.password = "s3cret";
    // The server picks method 2, so the client sends version 1, then each field behind its length
    // byte: 3 and "joe", 6 and "s3cret". The status 0 in {1, 0} accepts them, and only then does
    // the connect request follow.
    FakeProxy fp({{'e', kS5Hello},
                  {'s', bytes({5, 2})},
                  {'e', bytes({1, 3}) + "joe" + bytes({6}) + "s3cret"},
                  {'s', bytes({1, 0})},
                  {'e', kS5Req},
                  {'s', kS5Ok}});
    EXPECT_EQ(1, attempt(fp, 3));
    EXPECT_EQ("", fp.failure);
}

TEST_F(ConnectTest, Socks5RefusalsFail) {
    // Each row stops at a different stage. With no user set, choosing method 2 yields two zero
    // lengths, {1, 0, 0}. Method 1 was never offered in the hello, and an unknown address type
    // leaves the rest of the reply without a known length.
    struct {
        std::vector<Step> script;
        const char *what;
    } cases[] = {
        {{{'e', kS5Hello}, {'s', bytes({5, 2})}, {'e', bytes({1, 0, 0})}, {'s', bytes({1, 1})}},
         "bad password"},
        {{{'e', kS5Hello}, {'s', bytes({5, 1})}}, "GSS-API"},
        {{{'e', kS5Hello}, {'s', bytes({5, 0xff})}}, "no acceptable method"},
        {{{'e', kS5Hello}, {'s', bytes({5, 0})}, {'e', kS5Req}, {'s', bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         "connection refused by the target"},
        {{{'e', kS5Hello}, {'s', bytes({5, 0})}, {'e', kS5Req}, {'s', bytes({5, 0, 0, 9})}},
         "bad address type"},
    };
    for (auto &c : cases) {
        // A fake proxy accepts a single connection, so every row needs its own.
        FakeProxy fp(c.script);
        EXPECT_EQ(0, attempt(fp, 3)) << c.what;
        EXPECT_EQ("", fp.failure) << c.what;
    }
    EXPECT_EQ(1, emi_empty(0));  // attempts fail without messages
}

TEST_F(ConnectTest, Socks5OverlongUserIsNotSent) {
    px.user = std::string(256, 'u');
    // A length byte holds at most 255, so 256 characters cannot be sent. The last step waits for
    // the version byte that should never come, which makes a recorded failure the expected result.
    FakeProxy fp({{'e', kS5Hello}, {'s', bytes({5, 2})}, {'e', bytes({1})}});
    EXPECT_EQ(0, attempt(fp, 3));
    EXPECT_NE("", fp.failure);  // nothing followed the method choice
}

TEST_F(ConnectTest, Socks5DomainTarget) {
    // Address type 3 carries the name itself behind its length, 12 for "example.test", so the
    // proxy does the resolving. The reply also uses type 3, with a two-byte name, which makes it 5
    // + 2 + 2 = 9 bytes instead of the usual ten.
    std::string req = bytes({5, 1, 0, 3, 12}) + "example.test" + bytes({0x0f, 0xa0});
    FakeProxy fp({{'e', kS5Hello},
                  {'s', bytes({5, 0})},
                  {'e', req},
                  {'s', bytes({5, 0, 0, 3, 2}) + "ab" + bytes({0, 1})}});
    EXPECT_EQ(1, attempt(fp, 3, "example.test"));
    EXPECT_EQ("", fp.failure);
}

TEST_F(ConnectTest, UnspecifiedSocksFallsBackToVersion5OnTheSameConnection) {
    // Type 1 tries SOCKS4 first and goes on to SOCKS5 after the refusal. Because the fake accepts
    // only once, a client that reconnected would never deliver the hello expected here.
    FakeProxy fp({{'e', kS4Req},
                  {'s', bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
                  {'e', kS5Hello},
                  {'s', bytes({5, 0})},
                  {'e', kS5Req},
                  {'s', kS5Ok}});
    EXPECT_EQ(1, attempt(fp, 1));
    EXPECT_EQ("", fp.failure);
}

// With a dead proxy port, success can only mean that the loopback target was reached directly. The
// listener need not accept, since the kernel completes the handshake for a queued connection.
TEST_F(ConnectTest, LocalTargetBypassesTheProxy) {
    int lport = 0;
    int l = raw_listener(&lport);
    px.type = 3;
    px.port = 1;  // nothing there
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int ok = 0;
    {
        RFC_PROXY p = px;
        ok = do_connect(s, "127.0.0.1", lport, &p);
    }
    EXPECT_EQ(1, ok);
    close(s);
    close(l);
}

TEST_F(ConnectTest, ConnectThroughProxyRegistersAndGreets) {
    FakeProxy fp({{'e', kS5Hello}, {'s', bytes({5, 0})}, {'e', kS5Req}, {'s', kS5Ok}, {'g', ""}});
    // The proxy settings are shared by the whole process. They are put back right after the call,
    // and the check in between is an EXPECT because a failing ASSERT would return before the
    // restore.
    RFC_PROXY saved = *rfc_proxy();
    *rfc_proxy() = RFC_PROXY{3, "127.0.0.1", fp.port, "", ""};
    EXPECT_EQ(1, Rfc_connect("192.0.2.77:4000", capture_event, 0));
    *rfc_proxy() = saved;
    fp.join();
    EXPECT_EQ("", fp.failure);
    EXPECT_EQ(rfc_format_greeting(Rfc_self_addr()), fp.greeting);
    EXPECT_EQ(1, Rfc_connected("192.0.2.77:4000"));
    EXPECT_TRUE(events().empty());  // no "connected" for own connections
}

TEST_F(ConnectTest, DirectConnectGreetsAndRefusesDuplicates) {
    int lport = 0;
    int l = raw_listener(&lport);
    std::string addr = "127.0.0.1:" + std::to_string(lport);
    // ASSERT, because the lookups below use the registered connection without checking that it was
    // found.
    ASSERT_EQ(1, Rfc_connect(addr.c_str(), capture_event, 0));
    ASSERT_TRUE(wait_readable(l));
    int a = accept(l, nullptr, nullptr);
    std::string g = rfc_format_greeting(Rfc_self_addr());
    EXPECT_EQ(g, recv_n(a, g.size()));
    EXPECT_EQ(1, Rfc_connected(addr.c_str()));
    // Remembered to show that the refused second connect leaves the first connection and its
    // socket in place.
    int sock = rfc_conn_of(rfc_find_conn(addr.c_str()))->socket;
    EXPECT_EQ(0, Rfc_connect(addr.c_str(), capture_event, 0));
    EXPECT_EQ(EMI_RFC_UNEXPECTED_CONNECT, emi_top(0));
    emi_clear(0);
    EXPECT_EQ(sock, rfc_conn_of(rfc_find_conn(addr.c_str()))->socket);
    close(a);
    close(l);
}

TEST_F(ConnectTest, HostNameThenAliases) {
    // The host name does not resolve: the alias after the port is tried.
    int lport = 0;
    int l = raw_listener(&lport);
    std::string addr = "no-such-host.invalid:" + std::to_string(lport) + ":192.0.2.77:127.0.0.1";
    // Shortened so that the unreachable alias does not hold up the test; put back to 10 for the
    // tests that follow.
    Rfc_set_connect_timeout(1);
    EXPECT_EQ(1, Rfc_connect(addr.c_str(), nullptr, 0));
    Rfc_set_connect_timeout(10);
    close(l);
}

TEST_F(ConnectTest, RefusedAndOwnAddress) {
    int lport = 0;
    int l = raw_listener(&lport);
    close(l);  // nothing listens there now
    std::string addr = "127.0.0.1:" + std::to_string(lport);
    EXPECT_EQ(0, Rfc_connect(addr.c_str(), nullptr, 0));
    EXPECT_EQ(EMI_RFC_CONNECT, emi_top(0));
    EXPECT_EQ(4, emi_topsev(0));
    emi_clear(0);
    // The own address and an empty one are refused without a message, unlike a failed connection.
    // The stack was cleared above so that emi_empty can show this.
    EXPECT_EQ(0, Rfc_connect(Rfc_self_addr(), nullptr, 0));
    EXPECT_EQ(1, emi_empty(0));
    EXPECT_EQ(0, Rfc_connect("", nullptr, 0));
    EXPECT_EQ(1, emi_empty(0));
}

TEST(RfcConnectUninit, RefusedBeforeInitialisation) {
    // Undoes whatever earlier tests initialised. The failure value of this call is -1, not the 0
    // that Rfc_connect gives.
    rfc_teardown();
    EXPECT_EQ(-1, rfc_connect_socket("127.0.0.1:1"));
    EXPECT_EQ(EMI_RFC_UNEXPECTED_CONNECT, emi_top(0));
    emi_clear(0);
}

// ---- proxy settings ----

TEST(RfcFirewall, ParseTable) {
    // The keyword may follow other text and may be all upper or all lower case, but "Socks5" is
    // not matched. A port is read up to the first non-digit, so "99x" gives 99 and "abc" gives 0.
    // A line without usable settings still parses successfully, with type 0.
    struct {
        const char *line;
        int type;
        const char *host;
        int port;
        const char *user, *password;
    } cases[] = {
        {"SOCKS5:10.0.0.1:1080:joe", 3, "10.0.0.1", 1080, "joe", ""},
        {"SOCKS5:10.0.0.1:1080:joe:pw:ignored", 3, "10.0.0.1", 1080, "joe", "pw"},
        {"proxy socks4:gw.example:1081", 2, "gw.example", 1081, "", ""},
        {"SOCKS:gw:99x", 1, "gw", 99, "", ""},
        {"SOCKS5:10.0.0.1", 0, "", 0, "", ""},  // no colon after the host
        {"Socks5:10.0.0.1:1080", 0, "", 0, "", ""},
        {"", 0, "", 0, "", ""},
        {"SOCKS5:h:abc", 3, "h", 0, "", ""},
    };
    for (auto &c : cases) {
        RFC_PROXY p;
        ASSERT_EQ(1, rfc_parse_firewall(c.line, &p, "fw.cfg")) << c.line;
        EXPECT_EQ(c.type, p.type) << c.line;
        EXPECT_EQ(c.host, p.host) << c.line;
        EXPECT_EQ(c.port, p.port) << c.line;
        EXPECT_EQ(c.user, p.user) << c.line;
        EXPECT_EQ(c.password, p.password) << c.line;
    }
    RFC_PROXY p;
    std::string longuser = "SOCKS5:h:1:" + std::string(256, 'u');
    EXPECT_EQ(0, rfc_parse_firewall(longuser.c_str(), &p, "fw.cfg"));
    EXPECT_EQ(EMI_RFC_PROXY_FIELD_TOO_LONG, emi_top(0));
    emi_clear(0);
    // The password limit holds for plain SOCKS as well, since that type can end up speaking
    // version 5.
    std::string longpw = "SOCKS:h:1:u:" + std::string(256, 'p');
    EXPECT_EQ(0, rfc_parse_firewall(longpw.c_str(), &p, "fw.cfg"));
    EXPECT_EQ(EMI_RFC_PROXY_FIELD_TOO_LONG, emi_top(0));
    emi_clear(0);
    std::string s4user = "SOCKS4:h:1:" + std::string(256, 'u');  // not used by SOCKS4
    EXPECT_EQ(1, rfc_parse_firewall(s4user.c_str(), &p, "fw.cfg"));
}

class FirewallFile : public RfcTest {
protected:
    std::string path() { return home + "/etc/fw.cfg"; }
    // The mode given to open counts only when the file is created and is subject to the umask, so
    // chmod sets the final one. A failing ASSERT leaves only this helper, not the test that called
    // it.
    void write(const std::string &text, mode_t mode) {
        int fd = open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)text.size(), ::write(fd, text.data(), text.size()));
        close(fd);
        chmod(path().c_str(), mode);
    }
};

TEST_F(FirewallFile, SecureFileIsRead) {
    write("SOCKS5:10.0.0.1:1080:joe:pw\nsecond line ignored\n", 0600);
    RFC_PROXY p;
    ASSERT_EQ(1, rfc_read_firewall(path().c_str(), &p));
    EXPECT_EQ(3, p.type);
    EXPECT_EQ("pw", p.password);
    // An empty file and a missing one both succeed with type 0. Reusing p shows that the type 3
    // from the first read is reset.
    write("", 0400);
    ASSERT_EQ(1, rfc_read_firewall(path().c_str(), &p));
    EXPECT_EQ(0, p.type);
    unlink(path().c_str());
    ASSERT_EQ(1, rfc_read_firewall(path().c_str(), &p));
    EXPECT_EQ(0, p.type);
}

TEST_F(FirewallFile, OpenFileIsRefusedAndFailsInitialisation) {
    // 0644 lets other users read a file that may hold a password, so it is refused outright and
    // its settings are not used.
    write("SOCKS5:10.0.0.1:1080:joe:pw\n", 0644);
    RFC_PROXY p;
    EXPECT_EQ(0, rfc_read_firewall(path().c_str(), &p));
    EXPECT_EQ(EMI_RFC_PROXY_FILE_UNSAFE, emi_top(0));
    emi_clear(0);
    EXPECT_EQ(0, Rfc_init_port(0, 1, 3));
    EXPECT_TRUE(has_id(stack_ids(), EMI_RFC_PROXY_FILE_UNSAFE));
    unlink(path().c_str());
    // The link's target has mode 0600 and would pass by itself, so the refusal here is due to the
    // symbolic link. The old file had to go first, as symlink fails on an existing name.
    std::string target = home + "/real.cfg";
    int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0600);
    close(fd);
    ASSERT_EQ(0, symlink(target.c_str(), path().c_str()));
    EXPECT_EQ(0, rfc_read_firewall(path().c_str(), &p));
    EXPECT_EQ(EMI_RFC_PROXY_FILE_UNSAFE, emi_top(0));
    emi_clear(0);
}

TEST_F(FirewallFile, InitialisationReadsTheInstallationFile) {
    write("SOCKS4:127.0.0.1:1081\n", 0600);
    ASSERT_EQ(1, Rfc_init_port(0, 1, 3));
    EXPECT_EQ(2, rfc_proxy()->type);
    EXPECT_EQ(1081, rfc_proxy()->port);
    // Initialising again without the file must drop the earlier SOCKS4 settings, not keep them.
    unlink(path().c_str());
    ASSERT_EQ(1, Rfc_init_port(0, 1, 3));
    EXPECT_EQ(0, rfc_proxy()->type);
}
