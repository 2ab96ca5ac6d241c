// Hostile and broken peers: each is dropped while other clients are still
// served within a few seconds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "rfc/engine_proc.h"

using namespace rfce;

namespace {

// Connects as a new peer and expects a correct sum, 3 + 4 = 7, within three seconds. The clock
// starts before the connect, so accepting and greeting count too. The tests call it during or
// after another peer's misbehaviour, to show that the engine is not held up; the fixture also
// checks that the engine is alive before and after each test body. Greeting addresses differ
// within a test, except where a repeated one is the point.
void served_soon(Engine &eng, const std::string &who) {
    auto t0 = std::chrono::steady_clock::now();
    Client c(eng.port, who);
    EXPECT_EQ(c.call(1, "0bdemo,add,0,u,a3a4"), "a7");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

class Faults : public ::testing::Test {
protected:
    Engine eng;
    void SetUp() override { ASSERT_TRUE(eng.alive()) << eng.err(); }
    void TearDown() override { EXPECT_TRUE(eng.alive()) << eng.err(); }
};

TEST_F(Faults, GarbagePrefix) {
    Client g(eng.port, "127.0.0.1:20");
    g.send_raw("GARBAGE!GARBAGE!GARBAGE");
    EXPECT_TRUE(g.closed_by_peer());
    served_soon(eng, "127.0.0.1:21");
}

TEST_F(Faults, HugeLengthThenSilence) {
    Client h(eng.port, "127.0.0.1:22");
    // Announces a body of 99999999 bytes and sends none of it, so the drop must come without a
    // complete frame.
    h.send_raw("!RFC!,99999999;");
    EXPECT_TRUE(h.closed_by_peer());
    served_soon(eng, "127.0.0.1:23");
}

TEST_F(Faults, PartialFrameThenStallAndCloseMidFrame) {
    Client stall(eng.port, "127.0.0.1:24");
    stall.send_raw(frame(1, "request", "x", "0bdemo,add,0,u,a1a1").substr(0, 20));
    {
        Client mid(eng.port, "127.0.0.1:25");
        // mid is destroyed at the end of this scope, its frame cut at 25 bytes, before the check
        // below.
        mid.send_raw(frame(1, "request", "x", "0bdemo,add,0,u,a1a1").substr(0, 25));
    }
    served_soon(eng, "127.0.0.1:26");
    // The stalled one can still finish its frame.
    stall.send_raw(frame(1, "request", "x", "0bdemo,add,0,u,a1a1").substr(20));
    std::string f = stall.read_frame();
    EXPECT_EQ(reply_body(f), "a2");
}

TEST_F(Faults, NeverGreetsOrGreetsWithoutPort) {
    // silent stays open without a greeting and is not expected to be closed, only to hold up
    // nobody.
    Client silent(eng.port, "", false);
    Client noport(eng.port, "", false);
    noport.send_raw(greeting("justahost"));
    EXPECT_TRUE(noport.closed_by_peer());
    Client badhead(eng.port, "", false);
    badhead.send_raw("!RFC_ADDRESS!00000000;");
    EXPECT_TRUE(badhead.closed_by_peer());
    served_soon(eng, "127.0.0.1:27");
}

TEST_F(Faults, DuplicateGreetingAddressReplacesTheOldConnection) {
    Client first(eng.port, "127.0.0.1:28");
    EXPECT_EQ(first.call(1, "0bdemo,add,0,u,a1a1"), "a2");
    Client second(eng.port, "127.0.0.1:28");
    // The answered call shows the second greeting was handled before the first connection is
    // checked for its close.
    EXPECT_EQ(second.call(2, "0bdemo,add,0,u,a2a2"), "a4");
    EXPECT_TRUE(first.closed_by_peer());
}

TEST_F(Faults, ForgedReplyDatagram) {
    Udp u;
    // No call is outstanding, so these replies match nothing; the datagram after them announces 3
    // bytes but carries 2.
    for (int i = 1; i < 50; i++) u.send_to(eng.port, frame(i, "reply", "127.0.0.1:1", "a1"));
    u.send_to(eng.port, "!RFC!,00000003;xx");
    served_soon(eng, "127.0.0.1:29");
}

TEST_F(Faults, ClientThatDoesNotReadALargeReply) {
    Client lazy(eng.port, "127.0.0.1:30");
    // With a small receive buffer and no reads, most of the 8 MiB reply cannot leave the engine.
    int small = 4096;
    setsockopt(lazy.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string s(8 << 20, 'z');
    std::string body = "0odemo,echo,0,u,ol" + std::to_string(s.size()) + "," + s;
    lazy.send_raw(frame(1, "request", "x", body));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    served_soon(eng, "127.0.0.1:31");
}

TEST_F(Faults, ManyConnectionsThatNeverGreet) {
    std::vector<std::unique_ptr<Client>> hold;
    for (int i = 0; i < 300; i++) hold.emplace_back(new Client(eng.port, "", false));
    served_soon(eng, "127.0.0.1:32");
}

TEST(FaultsEmfile, OutOfDescriptorsThenServedAgain) {
    Engine eng({}, "admin", 40);
    ASSERT_TRUE(eng.alive()) << eng.err();
    {
        std::vector<std::unique_ptr<Client>> hold;
        for (int i = 0; i < 60; i++)
            hold.emplace_back(new Client(eng.port, "127.0.0.2:" + std::to_string(100 + i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(eng.alive());
    }
    // The held clients are gone by now; this gives the engine time to notice and free their
    // descriptors.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    served_soon(eng, "127.0.0.1:33");
    // Without this message the shortage was never reached and the test would prove nothing.
    EXPECT_NE(eng.err().find("not accepting connections"), std::string::npos) << eng.err();
}

}  // namespace
