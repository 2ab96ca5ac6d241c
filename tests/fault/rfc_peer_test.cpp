// Hostile peers against the routing of replies, the engine's own port and
// its connection callbacks.
#include <gtest/gtest.h>

#include "rfc/engine_proc.h"

using namespace rfce;

namespace {

class PeerFaults : public ::testing::Test {
protected:
    Engine eng;
    void SetUp() override { ASSERT_TRUE(eng.alive()) << eng.err(); }
    void TearDown() override { EXPECT_TRUE(eng.alive()) << eng.err(); }
};

std::string text_arg(const std::string &s) {
    return "l" + std::to_string(s.size()) + "," + s;
}

// A datagram naming a connected peer as its sender: the reply goes to the
// datagram's source, never down the peer's connection, and while it runs
// "caller" is that source.
TEST_F(PeerFaults, DatagramSpoofingAConnectedPeer) {
    Client victim(eng.port, "127.0.0.1:41");
    ASSERT_EQ(victim.call(1, "0bdemo,add,0,u,a1a1"), "a2");
    Udp attacker;
    attacker.send_to(eng.port, frame(5, "request", victim.me, "0pdemo,echo,0,u," + text_arg("evil")));
    // The victim's call with the same number gets its real answer.
    EXPECT_EQ(victim.call(5, "0bdemo,add,0,u,a1a2"), "a3");
    long seq = 0;
    EXPECT_EQ(reply_body(attacker.recv_frame(), &seq), "o" + text_arg("evil"));
    EXPECT_EQ(seq, 5);
    attacker.send_to(eng.port, frame(6, "request", victim.me, "0mdemo,whocalls,0,u,"));
    EXPECT_EQ(reply_body(attacker.recv_frame()), text_arg("127.0.0.1:" + std::to_string(attacker.port)));
}

// A second connection greeting as a peer the engine is calling: its reply
// is never taken as the answer; the call fails as one whose peer was lost.
TEST_F(PeerFaults, GreetingHijackOfACalledPeer) {
    Client victim(eng.port, "127.0.0.1:42");
    ASSERT_EQ(victim.call(1, "0bdemo,add,0,u,a1a1"), "a2");
    Client asker(eng.port, "127.0.0.1:43");
    ASSERT_TRUE(
        asker.send_raw(frame(7, "request", asker.me, "0pdemo,add_at,0,u," + text_arg(victim.me) + "a2a3")));
    std::string req = victim.read_frame();
    ASSERT_NE(req.find(",request,"), std::string::npos) << req;
    long seq = strtol(req.c_str() + 15, nullptr, 10);
    Client thief(eng.port, victim.me);
    ASSERT_TRUE(thief.send_raw(frame(seq, "reply", thief.me, "a666")));
    long got = 0;
    std::string answer = reply_body(asker.read_frame(), &got);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(answer, "");
    EXPECT_NE(eng.err().find("lost peer while waiting"), std::string::npos) << eng.err();
    // The engine serves the new connection under that address.
    EXPECT_EQ(thief.call(8, "0bdemo,add,0,u,a2a2"), "a4");
}

// The start-up functions and the layer's initialisation refuse to run inside
// a request: the engine stays on its port.
TEST_F(PeerFaults, RemoteRestartOfTheLayerIsRefused) {
    Client c(eng.port, "127.0.0.1:44");
    EXPECT_EQ(c.call(1, "0bservice,run,0,u,a-5"), "a1");
    EXPECT_EQ(c.call(2, "0bservice,run_as,0,u,a0" + text_arg("admin")), "a1");
    EXPECT_EQ(c.call(3, "0bdemo,init_at,0,u,a0"), "a0");
    EXPECT_EQ(c.call(4, "0bdemo,listen_cb,0,u,l0,"), "a0");
    EXPECT_EQ(c.call(5, "0bdemo,add,0,u,a1a1"), "a2");
    Client d(eng.port, "127.0.0.1:45");
    EXPECT_EQ(d.call(1, "0bdemo,add,0,u,a2a1"), "a3");
    EXPECT_NE(eng.err().find("while a request is being executed"), std::string::npos) << eng.err();
}

// Thousands of pipelined requests that each wait on a silent peer: past the
// nesting bound they are held or refused, and every other peer is served.
TEST_F(PeerFaults, PipelinedNestedWaitsOnASilentPeerStarveNobody) {
    Client silent(eng.port, "127.0.0.1:46");
    ASSERT_EQ(silent.call(1, "0bdemo,add,0,u,a1a1"), "a2");
    Client flood(eng.port, "127.0.0.1:47");
    std::string all;
    for (int i = 1; i <= 2100; i++)
        all += frame(i, "request", flood.me, "0pdemo,add_at,0,u," + text_arg(silent.me) + "a1a1");
    ASSERT_TRUE(flood.send_raw(all));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Client other(eng.port, "127.0.0.1:48");
    EXPECT_EQ(other.call(1, "0bdemo,add,0,u,a2a3"), "a5");
    EXPECT_EQ(other.call(2, "0bdemo,add,0,u,a3a3"), "a6");
    EXPECT_NE(eng.err().find("requests of that peer are already waiting"), std::string::npos);
    EXPECT_EQ(eng.err().find("Maximum nesting"), std::string::npos);
}

}  // namespace

#include "../idr/exec_fixture.h"
#include "ccalls.h"
#include "ccg.h"
#include "rfc.h"
#include "rfc/rfc_fixture.h"
#include "rfcsrv.h"

namespace {

// A connection callback whose script fails on "lost": the copy of its names
// is still freed (the leak checker of the sanitizer build tells).
TEST(ConnectCallback, CopyFreedWhenLostWhateverTheScriptAnswers) {
    exectest::objset();
    const CCALL_ROW *const *saved = ccalls_get_master_table();
    ccg_install();
    ASSERT_EQ(Rfc_init_port(0, 1, 8), 1);
    int lport = 0;
    int ls = rfct::raw_listener(&lport);
    std::string peer = "127.0.0.1:" + std::to_string(lport);
    ccall_result res = {nullptr, 0, 0, MTXID_BAD};
    int types[2] = {CCT_STRING, CCT_STRING};
    intptr_t vals[2] = {(intptr_t)peer.c_str(), (intptr_t) "nosuchmodule:nosuchfunction"};
    ccall_handler h = ccalls_lookup("rfc:Irfc_rfc_connect");
    ASSERT_NE(h, nullptr);
    h(&res, 2, types, vals);
    ASSERT_TRUE(Rfc_connected(peer.c_str()));
    int s = accept(ls, nullptr, nullptr);
    ASSERT_GE(s, 0);
    close(s);
    for (int i = 0; i < 50 && Rfc_connected(peer.c_str()); i++) rfc_wait(nullptr, 0, -1), usleep(10000);
    EXPECT_FALSE(Rfc_connected(peer.c_str()));
    while (emi_pop(0)) {
    }
    close(ls);
    Rfc_free_all_conns();
    ccalls_set_master_table(saved);
}

}  // namespace

namespace {

// Ports outside 0-65535 are refused with a message, never wrapped.
TEST(InitPorts, OutOfRangeRefused) {
    for (int port : {-5, -65536, 65536, 70000, 2147483647}) {
        EXPECT_EQ(Rfc_init_port(port, 1, 4), 0) << port;
        EXPECT_EQ(emi_top(0), EMI_RFC_BAD_PORT) << port;
        while (emi_pop(0)) {
        }
    }
    for (const char *a : {"127.0.0.1:65536", "127.0.0.1:99999999999"}) {
        EXPECT_EQ(Rfc_init_address(a, 1, 4), 0) << a;
        EXPECT_EQ(emi_top(0), EMI_RFC_BAD_PORT) << a;
        while (emi_pop(0)) {
        }
    }
    EXPECT_EQ(Rfc_init_port(0, 1, 4), 1);  // 0: any free port
    Rfc_free_all_conns();
}

}  // namespace

namespace {

// A wait without limit over a connection that stays silent past the bound
// fails with its own message.
TEST(SilentPeer, WaitWithoutLimitGivesUpAfterTheBound) {
    ASSERT_EQ(Rfc_init_port(0, 1, 8), 1);
    int lport = 0;
    int ls = rfct::raw_listener(&lport);
    std::string peer = "127.0.0.1:" + std::to_string(lport);
    ASSERT_EQ(Rfc_connect(peer.c_str(), nullptr, 0), 1);
    int s = accept(ls, nullptr, nullptr);
    ASSERT_GE(s, 0);
    ASSERT_EQ(Rfc_set_silence_bound(1), 1);
    const char body[] = "0bdemo,add,0,u,a1a1";
    char *res = nullptr;
    int rlen = 0;
    MTXID m = MTX_OPEN();
    EXPECT_EQ(rfc_call_by_name(m, peer.c_str(), 0, body, (int)sizeof body - 1, &res, &rlen), 0);
    bool silent = false;
    while (int id = emi_pop(0)) silent = silent || id == EMI_RFC_PEER_SILENT;
    EXPECT_TRUE(silent);
    mtx_close(m);
    Rfc_set_silence_bound(1500);
    close(s);
    close(ls);
    Rfc_free_all_conns();
}

}  // namespace

namespace {

// While connects keep the listening socket ready, each pass still serves the
// greetings that arrived: a greeted peer is registered within a few passes,
// not after the backlog has drained.
TEST(AcceptPasses, GreetingsServedWhileTheListeningSocketStaysReady) {
    ASSERT_EQ(Rfc_init_port(0, 1, 64), 1);
    ASSERT_EQ(Rfc_listen(0, nullptr, 0), 1);
    int port = Rfc_get_addr_port(Rfc_self_addr());
    std::string me = "127.0.0.1:51";
    Client peer(port, me);
    std::vector<std::unique_ptr<Client>> backlog;
    for (int i = 0; i < 60; i++) backlog.emplace_back(new Client(port, "", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int pass = 0; pass < 4 && !Rfc_connected(me.c_str()); pass++) rfc_wait(RFC_ANY_EVENT, 0, 2);
    EXPECT_TRUE(Rfc_connected(me.c_str()));
    while (emi_pop(0)) {
    }
    Rfc_free_all_conns();
}

}  // namespace
