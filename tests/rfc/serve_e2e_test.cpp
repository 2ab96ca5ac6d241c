// End to end: engine processes with the sample library serve requests over
// TCP and UDP, call each other and themselves, and refuse what they must.
#include <gtest/gtest.h>

#include <memory>

#include "engine_proc.h"

using namespace rfce;

namespace {

class Served : public ::testing::Test {
protected:
    static Engine *eng;
    static void SetUpTestSuite() {
        ASSERT_FALSE(sample_lib().empty());
        eng = new Engine();
    }
    static void TearDownTestSuite() {
        delete eng;
        eng = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(eng->alive()) << eng->err(); }
};
Engine *Served::eng = nullptr;

TEST_F(Served, RequestsOverTcpGetTheirResults) {
    Client c(eng->port, "127.0.0.1:1");
    struct Case {
        const char *body, *reply;
    } cases[] = {
        {"0bdemo,add,0,u,a5a7", "a12"},        {"0mdemo,concat,0,u,l2,hil3,abc", "l5,hiabc"},
        {"0pdemo,echo,0,u,l3,xyz", "ol3,xyz"},                               // generic return type
        {"0bdemo,add,0,u,a-2a1", "a-1"},       {"1rdemo,add,0,u,a5a7", ""},  // no result wanted
    };
    long seq = 100;
    for (auto &k : cases) EXPECT_EQ(c.call(seq++, k.body), k.reply) << k.body;
}

TEST_F(Served, MissingModuleOrFunctionGivesAnEmptyReplyAndALine) {
    Client c(eng->port, "127.0.0.1:2");
    EXPECT_EQ(c.call(1, "0bnosuchmod,f,0,u,"), "");
    EXPECT_EQ(c.call(2, "0bdemo,nosuch,0,u,"), "");
    EXPECT_EQ(c.call(3, "0bdemo,__INIT__,0,u,"), "");
    EXPECT_EQ(c.call(4, "0bdemo,add,0,u,a1a1"), "a2");  // the connection stays
    std::string e = eng->err();
    EXPECT_NE(e.find("Module not found: nosuchmod."), std::string::npos) << e;
    EXPECT_NE(e.find("Function not found: demo:nosuch."), std::string::npos) << e;
}

TEST_F(Served, PrivilegeAndArgumentChecks) {
    Client c(eng->port, "127.0.0.1:3");
    // Role "admin" holds 255: 256 is refused, 255 and 0 pass, a non-number runs with 0.
    EXPECT_EQ(c.call(1, "0bdemo,add,256,u,a1a2"), "");
    EXPECT_EQ(c.call(2, "0bdemo,add,255,u,a1a2"), "a3");
    EXPECT_EQ(c.call(3, "0bdemo,add,0,u,a1a2"), "a3");
    EXPECT_EQ(c.call(4, "0bdemo,add,x,u,a1a2"), "a3");
    EXPECT_EQ(c.call(5, "0bdemo,add,-1,u,a1a2"), "");
    // Wrong count or type: refused.
    EXPECT_EQ(c.call(6, "0bdemo,add,0,u,a1"), "");
    EXPECT_EQ(c.call(7, "0bdemo,add,0,u,a1a2a3"), "");
    EXPECT_EQ(c.call(8, "0bdemo,add,0,u,l1,xa2"), "");
    EXPECT_EQ(c.call(9, "0bdemo,add,0,u,a1zz"), "");  // undecodable
    EXPECT_EQ(c.call(10, "0bdemo,add,0,u,a4a4"), "a8");
    EXPECT_NE(eng->err().find("remote function failed"), std::string::npos);
}

TEST_F(Served, PrivilegeRefusalDoesNotRunTheFunction) {
    // demo:whocalls would answer the caller; refused, it answers nothing at all.
    Client c(eng->port, "127.0.0.1:4");
    EXPECT_EQ(c.call(1, "0mdemo,whocalls,4096,u,"), "");
    EXPECT_EQ(c.call(2, "0mdemo,whocalls,1,u,"), "l11,127.0.0.1:4");
}

TEST_F(Served, ModuleRowsForScripts) {
    Client c(eng->port, "127.0.0.1:17");
    for (const char *bad : {"l7,nocolon", "l2,m:", "l2,:f"})
        EXPECT_EQ(c.call(1, std::string("0bdemo,listen_cb,0,u,") + bad), "a0") << bad;
    EXPECT_EQ(c.call(2, "0bdemo,set_dump,0,u,a1"), "a0");
    EXPECT_EQ(c.call(3, "0bdemo,set_dump,0,u,a0"), "a1");
    EXPECT_EQ(c.call(4, "0bdemo,add,0,u,a1a1"), "a2");  // still listening and serving
}

TEST_F(Served, CallWithPrivilegeWithinTheRole) {
    Client c(eng->port, "127.0.0.1:18");
    std::string self = "l4,self";
    // Generic array of 1 and 2; the result is demo:add's reply as it came.
    EXPECT_EQ(c.call(1, "0mdemo,call_priv,0,u," + self + "om3,1Aa1a2a1"), "l3,oa3");
    EXPECT_EQ(c.call(2, "0mdemo,call_priv,0,u," + self + "om3,1Aa1a2a256"), "l0,");  // beyond "admin"
    EXPECT_EQ(c.call(3, "0bdemo,active_priv,7,u,"), "a7");
    EXPECT_EQ(c.call(4, "0bdemo,active_priv,x,u,"), "a0");
}

TEST_F(Served, CallerIsTheGreetingAddress) {
    Client c(eng->port, "127.0.0.1:5");
    EXPECT_EQ(c.call(1, "0mdemo,whocalls,0,u,"), "l11,127.0.0.1:5");
}

TEST_F(Served, DatagramRequestIsAnsweredToItsSource) {
    Udp u;
    // The header's sender names no listening socket: the reply must go to the source.
    u.send_to(eng->port, frame(77, "request", "127.0.0.1:9", "0bdemo,add,0,u,a20a22"));
    std::string f = u.recv_frame();
    long seq = 0;
    EXPECT_EQ(reply_body(f, &seq), "a42") << f;
    EXPECT_EQ(seq, 77);
    // Sequence number 0: executed, not answered.
    u.send_to(eng->port, frame(0, "request", "127.0.0.1:9", "0bdemo,add,0,u,a1a1"));
    u.send_to(eng->port, frame(78, "request", "127.0.0.1:9", "0bdemo,add,0,u,a1a2"));
    f = u.recv_frame();
    EXPECT_EQ(reply_body(f, &seq), "a3");
    EXPECT_EQ(seq, 78);
}

TEST_F(Served, PingsAndForeignProtocolsChangeNothing) {
    Client c(eng->port, "127.0.0.1:6");
    ASSERT_TRUE(c.send_raw(frame(0, "ping", "127.0.0.1:6", "")));
    EXPECT_EQ(c.call(1, "0bdemo,add,0,u,a2a2"), "a4");
}

TEST_F(Served, ForgedReplyDatagramIsDropped) {
    Udp u;
    u.send_to(eng->port, frame(5, "reply", "127.0.0.1:1", "a1"));
    Client c(eng->port, "127.0.0.1:15");
    EXPECT_EQ(c.call(1, "0bdemo,add,0,u,a1a1"), "a2");
    EXPECT_TRUE(eng->alive());
}

TEST_F(Served, LargeArgumentsOverTcp) {
    Client c(eng->port, "127.0.0.1:16");
    for (size_t n : {16u, 1400u, 70000u, 1u << 20}) {
        std::string s(n, 'q');
        std::string body = "0pdemo,echo,0,u,l" + std::to_string(n) + "," + s;
        std::string r = c.call((long)n, body);
        std::string want = "ol" + std::to_string(n) + "," + s;
        EXPECT_TRUE(r == want) << n << ": " << r.substr(0, 40) << " size " << r.size();
    }
}

TEST(TwoEngines, NestedCallBackToTheCaller) {
    ASSERT_FALSE(sample_lib().empty());
    Engine a, b;
    ASSERT_TRUE(a.alive() && b.alive());
    std::string out;
    // A asks B for add_back, B calls "caller" (A) while A waits, A serves it.
    EXPECT_EQ(zem_call({"-r", "int", a.addr(), "demo:nested", "string:" + b.addr(), "int:2", "int:3"}, &out),
              0)
        << a.err() << b.err();
    EXPECT_EQ(out, "5\n");
    EXPECT_EQ(zem_call({"-r", "int", a.addr(), "demo:add_at", "string:" + b.addr(), "int:40", "int:2"}, &out),
              0);
    EXPECT_EQ(out, "42\n");
    // "self" runs locally.
    EXPECT_EQ(zem_call({"-r", "int", a.addr(), "demo:add_at", "string:self", "int:1", "int:2"}, &out), 0);
    EXPECT_EQ(out, "3\n");
}

TEST(PythonClient, SpeaksTheWireFormat) {
    if (sh("python3 -c 'import socket' 2>/dev/null") != 0) GTEST_SKIP() << "python3 missing";
    std::string script = std::string(ZEM_SOURCE_DIR) + "/tests/rfc/pyclient/rfc_client.py";
    EXPECT_EQ(sh("python3 " + script + " selftest >/dev/null"), 0);
    Engine e;
    ASSERT_TRUE(e.alive());
    EXPECT_EQ(sh("python3 " + script + " " + std::to_string(e.port) + " >/dev/null"), 0) << e.err();
}

TEST(CommandLineClient, PrintsTypedResults) {
    ASSERT_FALSE(sample_lib().empty());
    Engine e;
    ASSERT_TRUE(e.alive());
    std::string out;
    EXPECT_EQ(zem_call({e.addr(), "demo:concat", "string:foo", "string:bar"}, &out), 0);
    EXPECT_EQ(out, "foobar\n");
    EXPECT_EQ(zem_call({"-u", "-r", "int", e.addr(), "demo:add", "int:40", "int:2"}, &out), 0);
    EXPECT_EQ(out, "42\n");
    EXPECT_EQ(zem_call({"-r", "float", e.addr(), "demo:echo", "float:0.5"}, &out), 0);
    EXPECT_EQ(out, "0.5\n");
    EXPECT_EQ(zem_call({"-r", "int", e.addr(), "demo:add", "string:x", "int:2"}, &out), 1);
    EXPECT_EQ(zem_call({e.addr(), "demo:nosuch"}, &out), 1);
    EXPECT_EQ(zem_call({e.addr(), "nocolon"}, &out), 2);
}

}  // namespace

namespace {

// Sends the requests s + k for s in [first, last] in one write and checks
// every answer, in order.
void send_sums_together(Client &c, long first, long last, long k) {
    std::string all;
    for (long s = first; s <= last; s++)
        all += frame(s, "request", c.me, "0bdemo,add,0,u,a" + std::to_string(s) + "a" + std::to_string(k));
    ASSERT_TRUE(c.send_raw(all));
    for (long s = first; s <= last; s++) {
        long got = 0;
        EXPECT_EQ(reply_body(c.read_frame(), &got), "a" + std::to_string(s + k));
        EXPECT_EQ(got, s);
    }
}

// Several frames in one write are all served, in order, with no further
// input from the peer; a frame cut anywhere is finished by the next write.
TEST_F(Served, FramesArrivingTogetherAreAllServed) {
    Client c(eng->port, "127.0.0.1:17");
    send_sums_together(c, 1, 20, 1);
    std::string f1 = frame(30, "request", c.me, "0bdemo,add,0,u,a2a2");
    std::string f2 = frame(31, "request", c.me, "0bdemo,add,0,u,a3a3");
    for (size_t cut : {size_t(3), size_t(14), size_t(20), f2.size() - 1}) {
        std::string both = f1 + f2;
        ASSERT_TRUE(c.send_raw(both.substr(0, f1.size() + cut)));
        long got = 0;
        EXPECT_EQ(reply_body(c.read_frame(), &got), "a4") << cut;
        EXPECT_EQ(got, 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(c.send_raw(both.substr(f1.size() + cut)));
        EXPECT_EQ(reply_body(c.read_frame(), &got), "a6") << cut;
        EXPECT_EQ(got, 31);
    }
}

// Frames ahead of a malformed head are answered, then the connection closes.
TEST_F(Served, MalformedHeadAfterGoodFramesInOneWrite) {
    Client c(eng->port, "127.0.0.1:18");
    std::string b = frame(1, "request", c.me, "0bdemo,add,0,u,a1a1") +
                    frame(2, "request", c.me, "0bdemo,add,0,u,a2a2") + "!RFC!,0000x012;garbage";
    ASSERT_TRUE(c.send_raw(b));
    EXPECT_EQ(reply_body(c.read_frame()), "a2");
    EXPECT_EQ(reply_body(c.read_frame()), "a4");
    EXPECT_TRUE(c.closed_by_peer());
}

// Frames read ahead on a connection whose slot lies past freed ones are
// served too: the per-pass scan of the table must reach it.
TEST_F(Served, BufferedFramesPastFreedSlotsAreServed) {
    auto a = std::make_unique<Client>(eng->port, "127.0.0.1:19");
    auto b = std::make_unique<Client>(eng->port, "127.0.0.1:20");
    Client c(eng->port, "127.0.0.1:21");
    EXPECT_EQ(a->call(1, "0bdemo,add,0,u,a1a1"), "a2");
    EXPECT_EQ(b->call(1, "0bdemo,add,0,u,a1a2"), "a3");
    a.reset();
    b.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.call(1, "0bdemo,add,0,u,a2a2"), "a4");
    send_sums_together(c, 2, 11, 5);
}

// Many connections whose requests arrive at once are all answered, each on
// its own connection; after some close and others take their sockets and
// slots, the new ones and the rest are answered the same way.
TEST_F(Served, ManyConnectionsReadyTogetherAreAllServed) {
    std::vector<std::unique_ptr<Client>> cs;
    int next = 100;
    auto fresh = [&] { return std::make_unique<Client>(eng->port, "127.0.0.1:" + std::to_string(next++)); };
    for (int i = 0; i < 40; i++) cs.push_back(fresh());
    for (int round = 0; round < 3; round++) {
        // Every other connection is replaced before the next round.
        if (round > 0)
            for (size_t i = (size_t)round % 2; i < cs.size(); i += 2) cs[i] = fresh();
        for (size_t i = 0; i < cs.size(); i++)
            ASSERT_TRUE(
                cs[i]->send_raw(frame(round + 1, "request", cs[i]->me,
                                      "0bdemo,add,0,u,a" + std::to_string(i) + "a" + std::to_string(round))));
        for (size_t i = 0; i < cs.size(); i++) {
            long got = 0;
            EXPECT_EQ(reply_body(cs[i]->read_frame(), &got), "a" + std::to_string(i + (size_t)round))
                << round << " " << i;
            EXPECT_EQ(got, round + 1);
        }
    }
}

}  // namespace
