// The connection table over real loopback sockets: registration, lookup by
// another spelling, the frame reader against hostile peers, writers, greetings.
#include <sys/resource.h>
#include <sys/wait.h>

#include "rfc_fixture.h"
#include "rfcsrv.h"

using namespace rfct;

class ConnTest : public RfcTest {};

TEST_F(ConnTest, FoundByAnotherSpellingAndFreedByEither) {
    int p1 = -1;
    rfc_conn *c = connect_pair("alpha:4000", &p1);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, rfc_find_conn("alpha:4000"));
    EXPECT_EQ(1, rfc_find_conn("alpha:4000:10.0.0.5"));
    EXPECT_EQ(1, Rfc_connected("alpha:4000:10.0.0.5"));
    EXPECT_EQ(0, rfc_find_conn("alpha:4001"));
    EXPECT_EQ(0, rfc_find_conn("beta:4000"));
    EXPECT_EQ(1, rfc_sockset_has(rfc_select_set(), c->socket));
    // Kept aside because the record no longer answers for this socket once the connection is
    // freed.
    int sock = c->socket;
    EXPECT_EQ(1, free_conn("alpha:4000:10.0.0.5"));
    EXPECT_EQ(0, rfc_find_conn("alpha:4000"));
    // Freeing has to undo all that registering did: the address table, the port table, the slot
    // and the membership in the loop's set.
    EXPECT_EQ(0, htbl_count(Rfc_conntbl));
    EXPECT_EQ(0, htbl_count(Rfc_porttbl));
    EXPECT_EQ(0, rfc_conn_in_use());
    EXPECT_EQ(0, rfc_sockset_has(rfc_select_set(), sock));
    EXPECT_TRUE(events().empty());  // freeing calls no callback
    // The peer sees the close.
    char b;
    // A closed connection counts as readable, and recv then returns 0.
    EXPECT_TRUE(wait_readable(p1));
    EXPECT_EQ(0, recv(p1, &b, 1, 0));
    close(p1);
}

// A lookup that found an address does not find it once it is freed, also
// when another address takes its slot, nor after the layer starts again.
TEST_F(ConnTest, LookupForgetsAFreedAddress) {
    int p1, p2, p3;
    connect_pair("a:4000", &p1);
    EXPECT_EQ(1, rfc_find_conn("a:4000"));
    // Asked twice so that a remembered answer is covered as well as a fresh one.
    EXPECT_EQ(1, rfc_find_conn("a:4000"));
    EXPECT_EQ(1, free_conn("a:4000"));
    EXPECT_EQ(0, rfc_find_conn("a:4000"));
    // The new address takes slot 1, which "a:4000" has just left. A remembered "a is 1" would now
    // lead to the wrong connection.
    connect_pair("b:4000", &p2);
    EXPECT_EQ(1, rfc_find_conn("b:4000"));
    EXPECT_EQ(0, rfc_find_conn("a:4000"));
    connect_pair("a:4000", &p3);
    // Slot 1 is taken by "b:4000", so the same address comes back under another number.
    EXPECT_EQ(2, rfc_find_conn("a:4000"));
    rfc_teardown();
    EXPECT_EQ(0, rfc_find_conn("a:4000"));
    for (int fd : {p1, p2, p3}) close(fd);
}

TEST_F(ConnTest, PortListKeepsOtherAddresses) {
    int p1, p2;
    connect_pair("a:4000", &p1);
    connect_pair("b:4000", &p2);
    // Both addresses share the port 4000, so a lookup by another spelling has to pick the right
    // host among the addresses of that port.
    EXPECT_EQ(2, rfc_find_conn("b:4000:1.1.1.1"));
    EXPECT_EQ(1, free_conn("a:4000"));
    EXPECT_EQ(2, rfc_find_conn("b:4000:1.1.1.1"));
    EXPECT_EQ(0, rfc_find_conn("a:4000"));
    // With "a:4000" gone the entry for the port holds the remaining address alone. Removing the
    // whole entry would make "b:4000" unreachable by its other spellings.
    EXPECT_STREQ("b:4000", (const char *)htbl_get(Rfc_porttbl, "4000"));
    close(p1);
    close(p2);
}

TEST_F(ConnTest, ReRegisteringDropsTheOldConnection) {
    int p1, p2;
    connect_pair("alpha:4000", &p1, 5);
    // Same host and port in another spelling, so this replaces the first connection and does not
    // add a second one. The old one's callback hears "dropped" and then "lost", under the address
    // it was registered with.
    connect_pair("alpha:4000:10.0.0.5", &p2, 6);
    std::vector<std::string> want = {"alpha:4000 dropped", "alpha:4000 lost"};
    EXPECT_EQ(want, events());
    EXPECT_EQ(1, rfc_conn_in_use());
    EXPECT_EQ(1, rfc_find_conn("alpha:4000:10.0.0.5"));
    // The table is keyed by the spelling used at registration, so the old key must be gone
    // although the host and port are still connected.
    EXPECT_EQ(0, htbl_get(Rfc_conntbl, "alpha:4000"));
    close(p1);
    close(p2);
}

TEST_F(ConnTest, FailingDropCallbackFailsTheRegistration) {
    int p1, p2;
    connect_pair("alpha:4000", &p1, 99);
    int ours;
    tcp_pair(&ours, &p2);
    // The callback of the old connection runs before the new one is accepted. When it fails, the
    // registration returns 0 and says why on the message stack.
    EXPECT_EQ(0, rfc_new_conn("alpha:4000", ours, capture_event, 0));
    EXPECT_EQ(EMI_RFC_CALLBACK_FAILED, emi_top(0));
    emi_clear(0);
    // A refused registration does not take over the socket, so closing it stays with the caller.
    close(ours);
    close(p1);
    close(p2);
}

TEST_F(ConnTest, RegistrationRefusesBadAddresses) {
    int ours, p;
    tcp_pair(&ours, &p);
    EXPECT_EQ(0, rfc_new_conn("noport", ours, nullptr, 0));
    EXPECT_TRUE(has_id(stack_ids(), EMI_RFC_BAD_ADDRESS));
    EXPECT_EQ(0, rfc_new_conn("h:123456789", ours, nullptr, 0));  // port text over 7
    EXPECT_TRUE(has_id(stack_ids(), EMI_RFC_BAD_ADDRESS));
    // With "h:1:" in front the address is 604 characters long, though its host and port are well
    // formed.
    std::string longaddr = "h:1:" + std::string(600, 'x');
    EXPECT_EQ(0, rfc_new_conn(longaddr.c_str(), ours, nullptr, 0));
    emi_clear(0);
    close(ours);
    close(p);
}

class SmallTableTest : public RfcTest {
protected:
    // One slot to start with, so the second connection already makes the table grow.
    int maxconns() override { return 1; }
};

TEST_F(SmallTableTest, TableGrowsAndStopsAt2040) {
    int p1, p2, p3;
    rfc_conn *first = connect_pair("a:1", &p1);
    connect_pair("b:1", &p2);
    EXPECT_EQ(2, rfc_conn_slots());
    connect_pair("c:1", &p3);
    EXPECT_EQ(3, rfc_conn_slots());
    // Callers hold pointers to records across later connections, so growing may add records but
    // must not move them.
    EXPECT_EQ(first, rfc_conn_of(rfc_find_conn("a:1")));  // records keep their place
    EXPECT_STREQ("a:1", first->address);
    while (rfc_conn_slots() < RFC_MAX_SLOTS) ASSERT_EQ(1, rfc_alloc_conn());
    // At RFC_MAX_SLOTS the table stays as it is: the call returns 0 and leaves a message that
    // names the limit.
    EXPECT_EQ(0, rfc_alloc_conn());
    EXPECT_EQ(EMI_RFC_CONN_TABLE_GROW, emi_top(0));
    // The text may be missing, in which case the search is skipped; free accepts the null pointer.
    char *text = emi_gettop(0) ? strdup(emi_gettop(0)) : nullptr;
    if (text) {
        EXPECT_NE(nullptr, strstr(text, "2040"));
    }
    free(text);
    emi_clear(0);
    close(p1);
    close(p2);
    close(p3);
}

// Records are made as connections come: every slot of a full-grown table
// takes a connection, the one past them is refused, and a freed slot in the
// middle is taken again by the next connection with the record it had.
TEST_F(SmallTableTest, FullTableHolds2040ConnectionsAndReusesAFreedSlot) {
    rlimit rl{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    // Both ends of each connection live in this process, so 2040 connections need 4080
    // descriptors. The 64 on top leave room for everything else that is open.
    if (rl.rlim_cur < 2 * RFC_MAX_SLOTS + 64) {
        // A process may raise its soft limit only up to the hard one. If that is still too low the
        // test is skipped, not failed.
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * RFC_MAX_SLOTS + 64);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2 * RFC_MAX_SLOTS + 64) GTEST_SKIP() << "too few descriptors allowed";
    // Gives each connection a port of its own, from h:4000 for index 0 to h:6039 for index 2039.
    auto addr = [](int i) { return "h:" + std::to_string(4000 + i); };
    std::vector<int> peers;
    std::vector<rfc_conn *> records;
    for (int i = 0; i < RFC_MAX_SLOTS; i++) {
        int p = -1;
        rfc_conn *c = connect_pair(addr(i).c_str(), &p);
        ASSERT_NE(nullptr, c) << i;
        peers.push_back(p);
        records.push_back(c);
    }
    EXPECT_EQ(RFC_MAX_SLOTS, rfc_conn_slots());
    EXPECT_EQ(RFC_MAX_SLOTS, rfc_conn_in_use());
    EXPECT_EQ(records[0], rfc_conn_of(rfc_find_conn(addr(0).c_str())));
    // Slots count from 1 and the vectors from 0, so index 2039 is found in slot 2040.
    EXPECT_EQ(RFC_MAX_SLOTS, rfc_find_conn(addr(RFC_MAX_SLOTS - 1).c_str()));
    EXPECT_EQ(records[RFC_MAX_SLOTS - 1], rfc_conn_of(RFC_MAX_SLOTS));
    int ours = -1, theirs = -1;
    tcp_pair(&ours, &theirs);
    emi_clear(0);
    // The table is full, so this is refused. The socket stays open and is offered again once a
    // slot is free.
    EXPECT_EQ(0, rfc_new_conn("late:4000", ours, capture_event, 0));
    EXPECT_EQ(EMI_RFC_CONN_TABLE_GROW, emi_top(0));
    EXPECT_EQ(0, rfc_find_conn("late:4000"));
    emi_clear(0);
    // Index 1000 sits in slot 1001. Freeing it leaves a gap in the middle of the table.
    EXPECT_EQ(1, free_conn(addr(1000).c_str()));
    EXPECT_EQ(1, rfc_new_conn("late:4000", ours, capture_event, 0));
    EXPECT_EQ(1001, rfc_find_conn("late:4000"));
    // The slot keeps the record made for it, now holding the new socket. Its neighbour in slot
    // 1000 must be unchanged.
    EXPECT_EQ(records[1000], rfc_conn_of(1001));
    EXPECT_EQ(ours, records[1000]->socket);
    EXPECT_STREQ(addr(999).c_str(), rfc_conn_of(1000)->address);
    // This ends our side of the connections; the peer sockets belong to the test and are closed
    // below.
    Rfc_free_all_conns();
    EXPECT_EQ(0, rfc_conn_in_use());
    for (int p : peers) close(p);
    close(theirs);
}

// A freed slot is taken by the next connection; slots never used have no
// record yet and answer nil like numbers out of range.
TEST_F(ConnTest, FreedSlotIsTakenFirstAndUnusedSlotsHaveNoRecord) {
    int p[5];
    rfc_conn *a = connect_pair("a:1", &p[0]);
    rfc_conn *b = connect_pair("b:1", &p[1]);
    connect_pair("c:1", &p[2]);
    // Three connections hold slots 1 to 3. Slots 4 and 20 exist without a record and 21 is out of
    // range; all three give a null pointer.
    EXPECT_EQ(nullptr, rfc_conn_of(4));
    EXPECT_EQ(nullptr, rfc_conn_of(rfc_conn_slots()));
    EXPECT_EQ(nullptr, rfc_conn_of(rfc_conn_slots() + 1));
    EXPECT_EQ(1, free_conn("b:1"));
    // A freed slot keeps its record, with the address emptied, so having a record does not mean
    // being connected.
    EXPECT_EQ(b, rfc_conn_of(2));
    EXPECT_STREQ("", b->address);
    EXPECT_EQ(b, connect_pair("d:1", &p[3]));
    EXPECT_EQ(2, rfc_find_conn("d:1"));
    // "d:1" has filled the gap at 2, so this one moves on to slot 4, the first that was never
    // used.
    connect_pair("e:1", &p[4]);
    EXPECT_EQ(4, rfc_find_conn("e:1"));
    EXPECT_EQ(a, rfc_conn_of(1));
    EXPECT_EQ(20, rfc_conn_slots());
    EXPECT_EQ(4, rfc_conn_in_use());
    for (int fd : p) close(fd);
}

// Connections that greet while the table is full make it grow; the records
// made before keep their place.
TEST_F(SmallTableTest, GreetingsArrivingAtAFullTableGrowIt) {
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    ASSERT_EQ(1, Rfc_listen(0, capture_event, 0));
    int p0 = -1;
    rfc_conn *first = connect_pair("first:1", &p0);
    ASSERT_EQ(1, rfc_conn_slots());
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ASSERT_EQ(0, getsockname(Rfc_list_sock, (sockaddr *)&sa, &sl));
    // Only the port is wanted from the listening socket; the peers connect over loopback.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> peers;
    for (int i = 0; i < 4; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, connect(s, (sockaddr *)&sa, sizeof sa));
        std::string addr = "peer" + std::to_string(i) + ":4000";
        // A greeting is a 13-character prefix, the address length in eight decimal digits and a
        // semicolon, then the address. "peer0:4000" gives "!RFC_ADDRESS!00000010;", 22 characters,
        // which fits the buffer.
        char head[32];
        snprintf(head, sizeof head, "!RFC_ADDRESS!%08zu;", addr.size());
        send_str(s, head + addr);
        peers.push_back(s);
    }
    // Accepting and reading greetings is spread over several passes. The loop ends at five
    // connections, the first one and the four peers, or after 40 passes.
    for (int pass = 0; pass < 40 && rfc_conn_in_use() < 5; pass++) rfc_wait(nullptr, 0, -1);
    EXPECT_EQ(5, rfc_conn_in_use());
    for (int i = 0; i < 4; i++) {
        std::string addr = "peer" + std::to_string(i) + ":4000";
        EXPECT_NE(0, rfc_find_conn(addr.c_str())) << addr;
    }
    // A lower bound only: the table must hold all five, but may have grown by more.
    EXPECT_LE(5, rfc_conn_slots());
    EXPECT_EQ(first, rfc_conn_of(1));
    EXPECT_STREQ("first:1", first->address);
    Rfc_free_all_conns();
    for (int s : peers) close(s);
    close(p0);
}

TEST_F(ConnTest, FrameInThreePiecesIsReadInThreePasses) {
    int peer;
    rfc_conn *c = connect_pair("beta:5000", &peer);
    std::string f = frame_of("3,,0,request,rfc,ignored:1", "0bm,f,0,u,");
    // The prefix "!RFC!," with eight digits and a semicolon takes 15 bytes, so 9 bytes end inside
    // the length and the reader stays in state 1.
    send_str(peer, f.substr(0, 9));
    ASSERT_TRUE(wait_readable(c->socket));
    EXPECT_EQ(1, read_cmsg(c));
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(1, c->read_state);
    // Now 29 bytes have come: the 15 of the prefix and 14 of what follows. The length is known and
    // the reader waits in state 3 for the rest.
    send_str(peer, f.substr(9, 20));
    ASSERT_TRUE(wait_readable(c->socket));
    EXPECT_EQ(1, read_cmsg(c));
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(3, c->read_state);
    send_str(peer, f.substr(29));
    ASSERT_TRUE(wait_readable(c->socket));
    EXPECT_EQ(1, read_cmsg(c));
    ASSERT_EQ(1u, frames().size());
    EXPECT_EQ(f, frames()[0].bytes);
    // The sender is taken from the connection the frame came in on, not from the "ignored:1"
    // written in the frame.
    EXPECT_EQ("beta:5000", frames()[0].conn);
    // Back at the start, with the buffer given up, so the next frame begins afresh.
    EXPECT_EQ(0, c->read_state);
    EXPECT_EQ(nullptr, c->partial);
    close(peer);
}

TEST_F(ConnTest, BackToBackFramesAreReadOneAtATime) {
    int peer;
    rfc_conn *c = connect_pair("beta:5000", &peer);
    std::string f1 = frame_of("1,,0,reply,rfc,x:1", "a5");
    // The explicit length of 7 keeps the nul byte and what follows it in the body.
    std::string f2 = frame_of("2,,0,reply,rfc,x:1", std::string("bin\0ary", 7));
    send_str(peer, f1 + f2);
    ASSERT_TRUE(wait_readable(c->socket));
    EXPECT_EQ(1, read_cmsg(c));
    // There is no wait before this read: the second frame may already sit in the connection's own
    // buffer, where the socket would not show as readable.
    EXPECT_EQ(1, read_cmsg(c));
    ASSERT_EQ(2u, frames().size());
    EXPECT_EQ(f1, frames()[0].bytes);
    EXPECT_EQ(f2, frames()[1].bytes);
    close(peer);
}

// A frame split at every byte, whole, two in one write, and one followed by
// the start of the next: each is dispatched once with every byte.
TEST_F(ConnTest, FramesSplitAtEveryByteAreReadWhole) {
    int peer;
    rfc_conn *c = connect_pair("beta:5000", &peer);
    // The length of 15 includes the closing nul byte, which a plain string literal would lose
    // here.
    std::string f = frame_of("3,,0,request,rfc,ignored:1", std::string("0bm,f,0,u,l2,h\0", 15));
    // Runs from 1 to one less than the size, so neither part is empty. The cuts fall in the
    // prefix, in the length, in the header and in the body.
    for (size_t k = 1; k < f.size(); k++) {
        frames().clear();
        send_str(peer, f.substr(0, k));
        ASSERT_TRUE(wait_readable(c->socket));
        EXPECT_EQ(1, read_cmsg(c));
        EXPECT_TRUE(frames().empty()) << k;
        send_str(peer, f.substr(k));
        ASSERT_TRUE(wait_readable(c->socket));
        EXPECT_EQ(1, read_cmsg(c));
        ASSERT_EQ(1u, frames().size()) << k;
        EXPECT_EQ(f, frames()[0].bytes) << k;
    }
    std::string g = frame_of("4,,0,reply,rfc,x:1", "a5");
    for (const std::string &sent : {f, f + g, f + g.substr(0, 20)}) {
        frames().clear();
        send_str(peer, sent);
        ASSERT_TRUE(wait_readable(c->socket));
        // Reads on while bytes are buffered or nothing has been dispatched yet. The bound of 8
        // stops a reader that makes no progress.
        for (int i = 0; i < 8 && (rfc_has_buffered(c) || frames().empty()); i++) EXPECT_EQ(1, read_cmsg(c));
        // True for the third case alone. Its 20 extra bytes are the 15 of the prefix and 5 of the
        // header, so the second frame needs its rest sent first.
        if (sent.size() == f.size() + 20) {
            send_str(peer, g.substr(20));
            ASSERT_TRUE(wait_readable(c->socket));
            EXPECT_EQ(1, read_cmsg(c));
        }
        ASSERT_EQ(sent == f ? 1u : 2u, frames().size());
        EXPECT_EQ(f, frames()[0].bytes);
        if (frames().size() > 1) {
            EXPECT_EQ(g, frames()[1].bytes);
        }
    }
    close(peer);
}

// A dispatch that reads its connection again (a request waiting for a call
// back) keeps the bytes of its own frame, whichever buffer they came in.
TEST_F(ConnTest, NestedReadKeepsTheOuterFrame) {
    // The lambda is passed as a plain function pointer and so cannot capture; static variables
    // carry what it needs.
    static int peer;
    static rfc_conn *conn;
    static std::string inner, outer_after;
    conn = connect_pair("beta:5000", &peer);
    inner = frame_of("9,,0,reply,rfc,x:1", std::string(40, 'i'));
    auto nested = [](const char *addr, char *frame, int len, int *) -> int {
        if (frames().empty()) {
            std::string before(frame, (size_t)len);
            // Recording the outer frame first makes the list non-empty, which sends the nested
            // call down the other branch and ends the recursion at one level.
            frames().push_back(Frame{addr, before});
            send_str(peer, inner);
            if (!wait_readable(conn->socket) || read_cmsg(conn) != 1) return 0;
            // Copied through the same pointer after the nested read. A buffer that was reused or
            // moved in between would show up as a difference from the bytes sent.
            outer_after.assign(frame, (size_t)len);
            return 1;
        }
        frames().push_back(Frame{addr, std::string(frame, (size_t)len)});
        return 1;
    };
    rfc_set_dispatch(nested);
    std::string f = frame_of("3,,0,request,rfc,ignored:1", std::string(60, 'o'));
    send_str(peer, f);
    ASSERT_TRUE(wait_readable(conn->socket));
    EXPECT_EQ(1, read_cmsg(conn));
    ASSERT_EQ(2u, frames().size());
    EXPECT_EQ(f, frames()[0].bytes);
    EXPECT_EQ(inner, frames()[1].bytes);
    EXPECT_EQ(f, outer_after);
    // Puts the fixture's dispatch back, since the lambda works on this test's own connection.
    rfc_set_dispatch(capture_dispatch);
    close(peer);
}

TEST_F(ConnTest, HostilePrefixesCloseTheConnection) {
    // Low enough that the announced 2000 is over the cap, while the lengths of 10 in the other
    // cases are not.
    Rfc_set_max_frame(1000);
    const char *cases[] = {
        "XRFC!,00000010;0123456789",  // bad prefix
        "!RFC!,00000000;",            // length 0
        "!RFC!,0000a010;",            // non-digits
        "!RFC!;00000010;",            // no comma
        "!RFC!,00000010,",            // no semicolon
        "!RFC!,00002000;",            // over the cap
        "GET / HTTP/1.1\r\n\r\n",     // garbage
    };
    for (const char *hostile : cases) {
        events().clear();
        printed().clear();
        int peer;
        rfc_conn *c = connect_pair("evil:1", &peer);
        send_str(peer, hostile);
        ASSERT_TRUE(wait_readable(c->socket));
        // A bad frame is the peer's affair: the read still returns 1, the connection is closed and
        // reported as lost, and a line is printed. Nothing is dispatched and the message stack
        // stays empty.
        EXPECT_EQ(1, read_cmsg(c)) << hostile;
        EXPECT_EQ(0, Rfc_connected("evil:1")) << hostile;
        ASSERT_EQ(1u, events().size()) << hostile;
        EXPECT_EQ("evil:1 lost", events()[0]);
        EXPECT_TRUE(printed_has("bad message detected by read_cmsg")) << hostile;
        EXPECT_TRUE(frames().empty());
        EXPECT_EQ(1, emi_empty(0));
        close(peer);
    }
}

TEST_F(ConnTest, HugeLengthThenSilenceAllocatesLittle) {
    Rfc_set_max_frame(RFC_MAX_LENGTH);
    int peer;
    rfc_conn *c = connect_pair("slow:1", &peer);
    // Announces 99999999 bytes and sends just 8 of them, "1,,0,req".
    send_str(peer, "!RFC!,99999999;1,,0,req");
    ASSERT_TRUE(wait_readable(c->socket));
    EXPECT_EQ(1, read_cmsg(c));
    EXPECT_EQ(1, Rfc_connected("slow:1"));
    EXPECT_EQ(3, c->read_state);
    // Memory must follow the bytes that arrived, not the length a peer claims.
    EXPECT_LT(c->partial_cap, 64 * 1024);
    // What is left to read is counted down: 99999999 less the 8 bytes already here.
    EXPECT_EQ(99999999 - 8, c->expected_length);
    close(peer);
}

TEST_F(ConnTest, LargeFrameGrowsAsBytesArrive) {
    int peer;
    rfc_conn *c = connect_pair("big:1", &peer);
    std::string body(3 * 1024 * 1024, 'z');
    std::string f = frame_of("4,,0,reply,rfc,x:1", body);
    size_t off = 0;
    while (frames().empty()) {
        if (off < f.size()) {
            // One thread plays both ends, so a blocking send of 3 MB could wait forever for a
            // reader that never gets its turn. Sending what fits and reading in between avoids
            // that.
            ssize_t n = send(peer, f.data() + off, std::min<size_t>(f.size() - off, 200000), MSG_DONTWAIT);
            // When the socket is full nothing was taken; the offset stays and the same bytes are
            // tried again after the next read.
            if (n > 0) off += (size_t)n;
        }
        if (wait_readable(c->socket, 100)) {
            ASSERT_EQ(1, read_cmsg(c));
        }
    }
    EXPECT_EQ(f, frames()[0].bytes);
    close(peer);
}

TEST_F(ConnTest, CloseMidFrameReportsLostWithoutError) {
    int peer;
    rfc_conn *c = connect_pair("gone:1", &peer);
    // 50 bytes are announced and 7 arrive, so the close below falls in the middle of a frame.
    send_str(peer, "!RFC!,00000050;1,,0,re");
    ASSERT_TRUE(wait_readable(c->socket));
    EXPECT_EQ(1, read_cmsg(c));
    close(peer);
    ASSERT_TRUE(wait_readable(c->socket));
    // A peer that goes away is an ordinary event: the read returns 1 and the callback hears
    // "lost", with no message left behind.
    EXPECT_EQ(1, read_cmsg(c));
    std::vector<std::string> want = {"gone:1 lost"};
    EXPECT_EQ(want, events());
    EXPECT_EQ(0, Rfc_connected("gone:1"));
    EXPECT_EQ(1, emi_empty(0));  // no 6539
}

TEST_F(ConnTest, MalformedDispatchClosesAndFailedDispatchFails) {
    int peer;
    rfc_conn *c = connect_pair("m:1", &peer);
    std::string f = frame_of("1,,0,reply,rfc,x:1", "");
    // In this mode the dispatch finds the frame malformed. That costs the peer its connection, but
    // the read itself does not fail.
    dispatch_mode() = 1;
    send_str(peer, f);
    ASSERT_TRUE(wait_readable(c->socket));
    EXPECT_EQ(1, read_cmsg(c));
    EXPECT_EQ(0, Rfc_connected("m:1"));
    close(peer);
    c = connect_pair("m:2", &peer);
    // In this mode the dispatch itself fails. The read passes the failure on as 0 and keeps the
    // connection, since the peer did nothing wrong.
    dispatch_mode() = 2;
    send_str(peer, f);
    ASSERT_TRUE(wait_readable(c->socket));
    EXPECT_EQ(0, read_cmsg(c));
    EXPECT_EQ(1, Rfc_connected("m:2"));
    close(peer);
}

TEST_F(ConnTest, DatagramLimitAndDelivery) {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks one and getsockname tells which.
    bind(u, (sockaddr *)&sa, sizeof sa);
    socklen_t l = sizeof sa;
    getsockname(u, (sockaddr *)&sa, &l);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    std::string f1400(1400, 'd'), f1401(1401, 'd');
    // No connection exists for this address and the no-reply flag is set, so the bytes go out as a
    // datagram. 1400 bytes are the most it takes; 1401 are refused before sending.
    EXPECT_EQ(1, rfc_send(addr.c_str(), f1400.data(), 1400, 1));
    ASSERT_TRUE(wait_readable(u));
    char buf[2000];
    EXPECT_EQ(1400, recv(u, buf, sizeof buf, 0));
    EXPECT_EQ(0, rfc_send(addr.c_str(), f1401.data(), 1401, 1));
    EXPECT_EQ(EMI_RFC_UDP_TOO_LONG, emi_top(0));
    emi_clear(0);
    // A name after the port stands in for a host that does not resolve.
    std::string alt = "no-such-host.invalid:" + std::to_string(ntohs(sa.sin_port)) + ":127.0.0.1";
    EXPECT_EQ(1, rfc_send(alt.c_str(), "x", 1, 1));
    ASSERT_TRUE(wait_readable(u));
    EXPECT_EQ(1, recv(u, buf, sizeof buf, 0));
    // Without a further name behind the port there is nothing to fall back on, and names under
    // .invalid do not resolve.
    EXPECT_EQ(0, rfc_send("no-such-host.invalid:5", "x", 1, 1));
    EXPECT_EQ(EMI_RFC_BAD_ADDRESS, emi_top(0));
    emi_clear(0);
    close(u);
}

TEST_F(ConnTest, WriteToVanishedPeer) {
    int peer;
    connect_pair("v:1", &peer);
    close(peer);
    usleep(20000);
    std::string f = frame_of("1,,0,request,rfc,x:1", "body");
    // The first write may still be taken by the socket; the reset comes next.
    int ok = 1;
    // Ends as soon as a write has noticed the loss, so ok holds the result of the write that found
    // it.
    for (int i = 0; i < 50 && Rfc_connected("v:1"); i++) {
        ok = rfc_send("v:1", f.data(), (int)f.size(), 0);
        usleep(5000);
    }
    EXPECT_EQ(0, ok);
    EXPECT_EQ(EMI_RFC_LOST_PEER, emi_top(0));
    emi_clear(0);
    // The loss is reported once, however many writes were made.
    std::vector<std::string> want = {"v:1 lost"};
    EXPECT_EQ(want, events());
    // With the no-reply flag the same is no failure.
    connect_pair("v:2", &peer);
    close(peer);
    usleep(20000);
    for (int i = 0; i < 50 && Rfc_connected("v:2"); i++) {
        // The caller expects no answer, so each write returns 1, the one that finds the peer gone
        // included. The connection is still dropped.
        EXPECT_EQ(1, rfc_send("v:2", f.data(), (int)f.size(), 1));
        usleep(5000);
    }
    EXPECT_EQ(0, Rfc_connected("v:2"));
    EXPECT_EQ(1, emi_empty(0));
}

TEST_F(ConnTest, OutputThatTheSocketDoesNotTakeWaitsAndFlushes) {
    int peer;
    rfc_conn *c = connect_pair("r:1", &peer);
    // Small fixed socket buffers on both ends, so the kernel cannot take the
    // whole frame at once however far it would grow its buffers by itself.
    int small = 64 * 1024;
    ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    ASSERT_EQ(0, setsockopt(c->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    std::string body(4 * 1024 * 1024, 'q');
    std::string f = frame_of("1,,0,reply,rfc,x:1", body);
    // Success means taken over, not sent: what the socket refuses is copied to the connection's
    // output buffer and waits there.
    EXPECT_EQ(1, rfc_send("r:1", f.data(), (int)f.size(), 1));
    EXPECT_EQ(1, rfc_pending_output());
    EXPECT_EQ(1, rfc_send("r:1", f.data(), (int)f.size(), 1));  // queued behind
    std::string got;
    char buf[65536];
    // Flushing and reading take turns in one thread, as each makes room for the other. Both frames
    // have to arrive before it ends.
    while (got.size() < 2 * f.size()) {
        ASSERT_EQ(1, rfc_flush_output(10));
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, (size_t)n);
    }
    // The second frame must follow the first whole. Bytes written past the queue would land in the
    // middle of it.
    EXPECT_EQ(f + f, got);
    EXPECT_EQ(0, rfc_pending_output());
    // The output buffer is given up once it has run empty.
    EXPECT_EQ(nullptr, c->outbuf);
    close(peer);
}

TEST_F(ConnTest, PeerThatNeverReadsIsDropped) {
    // A short limit on waiting output, so that the drop comes within the 40 flushes below.
    rfc_test_set_timing(0, 1);
    int peer;
    connect_pair("stuck:1", &peer);
    std::string f = frame_of("1,,0,reply,rfc,x:1", std::string(8 * 1024 * 1024, 'q'));
    // At 8 MB the frame is meant to exceed what the socket buffers take, so a rest stays queued
    // for a peer that does not read.
    EXPECT_EQ(1, rfc_send("stuck:1", f.data(), (int)f.size(), 1));
    for (int i = 0; i < 40 && Rfc_connected("stuck:1"); i++) rfc_flush_output(100);
    EXPECT_EQ(0, Rfc_connected("stuck:1"));
    // Giving up on a peer is reported like a replaced connection, "dropped" before "lost".
    std::vector<std::string> want = {"stuck:1 dropped", "stuck:1 lost"};
    EXPECT_EQ(want, events());
    close(peer);
}

TEST_F(ConnTest, FreeAllClosesEverything) {
    int p1, p2;
    connect_pair("a:1", &p1);
    connect_pair("b:1", &p2);
    Rfc_free_all_conns();
    EXPECT_EQ(0, rfc_conn_in_use());
    EXPECT_EQ(-1, Rfc_msgsock);
    EXPECT_TRUE(rfc_select_set()->socks.empty());
    // Freeing is the program's own act, so no callback is told, just as with a single free_conn.
    EXPECT_TRUE(events().empty());
    close(p1);
    close(p2);
}

// ---- the loop's socket set ----

// A loopback socket in the loop's set after one wait (which makes the
// waiting set); *peer is the other end.
static int watched_socket(int *peer) {
    int a = -1;
    tcp_pair(&a, peer);
    rfc_add_socket(a);
    int n = -1;
    RFC_SOCKSET ready;
    // Nothing has been sent yet, so the wait must come back at once with a count of 0.
    EXPECT_EQ(1, rfc_select(&n, rfc_select_set(), &ready, 0, 1));
    EXPECT_EQ(0, n);
    return a;
}

// Sends a byte from peer and expects the wait to report sock alone.
static void expect_heard(int sock, int peer) {
    send_str(peer, "x");
    int n = -1;
    RFC_SOCKSET ready;
    ASSERT_EQ(1, rfc_select(&n, rfc_select_set(), &ready, 2000, 1));
    EXPECT_EQ(1, n);
    EXPECT_EQ(1, rfc_sockset_has(&ready, sock));
    // Taken out of the set before the close, so that no stale number stays behind for a later
    // socket.
    rfc_remove_socket(sock);
    close(sock);
    close(peer);
}

// A socket closed while in the set and another one given the same number
// and added: the wait hears the new one.
TEST_F(ConnTest, SetHearsASocketThatReusedANumber) {
    int pa = -1;
    int a = watched_socket(&pa);
    int b, pb;
    tcp_pair(&b, &pb);
    // The set is not told of this close and still lists the number, while the socket behind it is
    // now the other one.
    ASSERT_EQ(a, dup2(b, a));  // closes the old socket under a's number
    close(b);
    close(pa);
    // The number is already a member, yet adding it must make the wait watch the new socket.
    // Taking this for a mere repeat would leave the wait deaf to it.
    rfc_add_socket(a);
    expect_heard(a, pb);
}

// A forked child that takes sockets out of its set leaves the parent's wait
// hearing them.
TEST_F(ConnTest, ForkedChildLeavesTheParentsSetAlone) {
    int pa = -1;
    int a = watched_socket(&pa);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rfc_remove_socket(a);
        int m = 0;
        RFC_SOCKSET r;
        // A wait in the child makes it act on its changed set. If that were shared with the
        // parent, the parent would lose the socket here.
        rfc_select(&m, rfc_select_set(), &r, 0, 1);
        // Leaves without running the test framework's cleanup, which belongs to the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    expect_heard(a, pa);
}

// Added, removed and added again, and back after a second socket left: the
// set reports exactly its members as ready.
TEST_F(ConnTest, SetReportsOnlyItsMembers) {
    int a, pa, b, pb;
    tcp_pair(&a, &pa);
    tcp_pair(&b, &pb);
    rfc_add_socket(a);
    rfc_add_socket(b);
    // Adding a member again must not count it twice: the wait below reports 2, not 3.
    rfc_add_socket(a);
    send_str(pa, "x");
    send_str(pb, "y");
    int n = -1;
    RFC_SOCKSET ready;
    ASSERT_EQ(1, rfc_select(&n, rfc_select_set(), &ready, 2000, 1));
    EXPECT_EQ(2, n);
    rfc_remove_socket(b);
    // The bytes are never read, so both sockets stay readable throughout. What the wait reports
    // therefore depends on membership alone, and it needs no time to wait.
    ASSERT_EQ(1, rfc_select(&n, rfc_select_set(), &ready, 0, 1));
    EXPECT_EQ(1, n);
    EXPECT_EQ(1, rfc_sockset_has(&ready, a));
    EXPECT_EQ(0, rfc_sockset_has(&ready, b));
    rfc_remove_socket(a);
    rfc_add_socket(b);
    ASSERT_EQ(1, rfc_select(&n, rfc_select_set(), &ready, 0, 1));
    EXPECT_EQ(1, n);
    EXPECT_EQ(1, rfc_sockset_has(&ready, b));
    rfc_remove_socket(b);
    for (int fd : {a, pa, b, pb}) close(fd);
}

// ---- greetings ----

struct GreetCase {
    std::string bytes;
    int ok;
    int id;  // message expected on failure (0: none)
};

TEST_F(ConnTest, GreetingReaderTable) {
    // Shortens the time allowed for a greeting to 300 ms, since the silent cases have to sit it
    // out.
    rfc_test_set_timing(300, 0);
    // The literal with the control character is split because a hex escape would swallow the "a"
    // after it. Its 7 bytes match the announced length, so the character itself is what gets it
    // refused.
    std::vector<GreetCase> cases = {
        {"!RFC_ADDRESS!00000010;alpha:4000", 1, 0},
        {"!RFC_ADDRESS!00000010;alpha:4000extra", 1, 0},  // read to the exact length
        {"!RFC_ADDRESX!00000010;alpha:4000", 0, EMI_RFC_BAD_MSG_ADDR},
        {"!RFC_ADDRESS!00000000;", 0, EMI_RFC_BAD_MSG_ADDR},
        {"!RFC_ADDRESS!00000600;" + std::string(600, 'a'), 0, EMI_RFC_BAD_MSG_ADDR},
        {"!RFC_ADDRESS!00000005;alpha", 0, EMI_RFC_BAD_MSG_ADDR},  // no port
        {"!RFC_ADDRESS!00000007;al\x01"
         "a:40",
         0, EMI_RFC_BAD_MSG_ADDR},
        {"!RFC_ADDRESS!00000010;alpha", 0, EMI_RFC_PEER_ADDRESS},  // short, then silence
        {"", 0, EMI_RFC_PEER_ADDRESS},                             // never greets
    };
    for (auto &gc : cases) {
        int ours, peer;
        tcp_pair(&ours, &peer);
        if (!gc.bytes.empty()) send_str(peer, gc.bytes);
        // One byte more than the longest address, for the terminator.
        char addr[RFC_ADDR_MAX + 1];
        emi_clear(0);
        printed().clear();
        EXPECT_EQ(gc.ok, read_addr(ours, addr)) << gc.bytes;
        if (gc.ok) {
            EXPECT_STREQ("alpha:4000", addr);
        }
        // Malformed input and silence are told apart: the first is printed, the second leaves a
        // message on the stack.
        if (gc.id == EMI_RFC_BAD_MSG_ADDR) {
            EXPECT_TRUE(printed_has("bad message detected by read_addr")) << gc.bytes;
        }
        if (gc.id == EMI_RFC_PEER_ADDRESS) {
            EXPECT_EQ(EMI_RFC_PEER_ADDRESS, emi_top(0)) << gc.bytes;
        }
        emi_clear(0);
        close(ours);
        close(peer);
    }
}

TEST_F(ConnTest, GreetingInPiecesAndClosedPeer) {
    int ours, peer;
    tcp_pair(&ours, &peer);
    // Sends the 32 characters one by one, 2 ms apart, so the reader has to collect them over many
    // reads.
    std::thread t([peer] {
        std::string g = "!RFC_ADDRESS!00000010;alpha:4000";
        for (char ch : g) {
            send(peer, &ch, 1, MSG_NOSIGNAL);
            usleep(2000);
        }
    });
    char addr[RFC_ADDR_MAX + 1];
    EXPECT_EQ(1, read_addr(ours, addr));
    // The thread must be done with the peer socket before it is closed below.
    t.join();
    EXPECT_STREQ("alpha:4000", addr);
    close(ours);
    close(peer);
    tcp_pair(&ours, &peer);
    // The close falls inside the length digits, which ends the read at once instead of at the
    // deadline.
    send_str(peer, "!RFC_ADDRESS!000");
    close(peer);
    EXPECT_EQ(0, read_addr(ours, addr));
    EXPECT_EQ(1, emi_empty(0));  // a closed peer fails without a message
    close(ours);
}

TEST_F(ConnTest, StalledInputIsReportedWhenItResumes) {
    int peer;
    rfc_conn *c = connect_pair("stall:1", &peer);
    std::string f = frame_of("5,,0,reply,rfc,x:1", "a5");
    send_str(peer, f.substr(0, 20));
    ASSERT_TRUE(wait_readable(c->socket));
    ASSERT_EQ(1, read_cmsg(c));
    // Long enough for the pause to count as a stall. It is reported when the input resumes, and
    // the frame must still come through whole.
    sleep(4);
    send_str(peer, f.substr(20));
    ASSERT_TRUE(wait_readable(c->socket));
    std::string err = capture_stderr([&] { EXPECT_EQ(1, read_cmsg(c)); });
    EXPECT_NE(std::string::npos, err.find("[stall:1]'s input stopped for ")) << err;
    ASSERT_EQ(1u, frames().size());
    EXPECT_EQ(f, frames()[0].bytes);
    close(peer);
}

TEST_F(ConnTest, FreeingResumesStoppedAccepting) {
    ASSERT_EQ(1, Rfc_listen(0, capture_event, 0));
    int peer;
    connect_pair("a:1", &peer);
    rfc_remove_socket(Rfc_list_sock);  // as the accept path does at its limit
    // A free descriptor is what accepting was waiting for, so freeing puts the listening socket
    // back into the set and says so.
    EXPECT_EQ(1, free_conn("a:1"));
    EXPECT_EQ(1, rfc_sockset_has(rfc_select_set(), Rfc_list_sock));
    EXPECT_TRUE(printed_has("Socket freed, accepting connections"));
    close(peer);
}

TEST_F(ConnTest, ReceiveModes) {
    int ours, peer;
    tcp_pair(&ours, &peer);
    char buf[64];
    send_str(peer, "abc");
    ASSERT_TRUE(wait_readable(ours));
    // With 0 as the last argument the call returns what is there, 3 bytes of the 10 asked for.
    EXPECT_EQ(3, rfc_recv(ours, buf, 10, 0));  // what is there
    std::thread t([peer] {
        usleep(100000);
        send(peer, "defgh", 5, MSG_NOSIGNAL);
    });
    // With 1 it waits until all 5 have come, here about 100 ms later.
    EXPECT_EQ(5, rfc_recv(ours, buf, 5, 1));  // waits for all
    t.join();
    EXPECT_EQ(0, memcmp(buf, "defgh", 5));
    close(peer);
    ASSERT_TRUE(wait_readable(ours));
    // A closed peer answers -2 in the first mode and 0 in the second, so callers must test for the
    // value of the mode they use.
    EXPECT_EQ(-2, rfc_recv(ours, buf, 5, 0));
    EXPECT_EQ(0, rfc_recv(ours, buf, 5, 1));
    close(ours);
}

// Greetings are read by the loop as they arrive, piece by piece, without holding it up.
TEST_F(ConnTest, LoopReadsGreetingsAsTheyArrive) {
    rfc_test_set_timing(300, 0);
    ASSERT_EQ(1, Rfc_listen(0, capture_event, 0));
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ASSERT_EQ(0, getsockname(Rfc_list_sock, (sockaddr *)&sa, &sl));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connects as a peer would and greets nobody yet; the pieces are sent later, between passes of
    // the loop.
    auto dial = [&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(0, connect(s, (sockaddr *)&sa, sizeof sa));
        return s;
    };
    auto passes = [](int n) {
        for (int i = 0; i < n; i++) rfc_wait(nullptr, 0, -1);
    };
    // A result of 1 means registered under the address, -1 refused and closed. The cuts fall in
    // the prefix, in the length and in the address.
    struct {
        std::vector<std::string> pieces;
        int result;
    } cases[] = {
        {{"!RFC_ADDRESS!0000001", "0;alpha:4000"}, 1},
        {{"!RFC_ADD", "RESS!00000010;alp", "ha:4000"}, 1},
        {{"!RFC_ADDRESS!00000000;"}, -1},
        {{"!RFC_ADDRESS!00000005;alpha"}, -1},
        {{"XRFC_ADDRESS!00000010;alpha:4000"}, -1},
    };
    for (auto &gc : cases) {
        int peer = dial();
        events().clear();
        printed().clear();
        for (auto &p : gc.pieces) {
            // The loop runs before each piece, so it meets a greeting that is incomplete. The
            // address must stay unknown until the last piece is in.
            passes(3);
            EXPECT_EQ(0, rfc_find_conn("alpha:4000")) << p;
            send_str(peer, p);
        }
        passes(5);
        if (gc.result == 1) {
            EXPECT_EQ(1, rfc_find_conn("alpha:4000")) << gc.pieces[0];
            EXPECT_EQ((std::vector<std::string>{"alpha:4000 connected"}), events());
            EXPECT_EQ(1, free_conn("alpha:4000"));
        } else {
            EXPECT_EQ(0, rfc_find_conn("alpha:4000")) << gc.pieces[0];
            EXPECT_TRUE(printed_has("bad message detected by read_addr")) << gc.pieces[0];
            char b;
            EXPECT_TRUE(wait_readable(peer));
            ssize_t r = recv(peer, &b, 1, MSG_DONTWAIT);  // the engine closed it, unread bytes and all
            // Closing a TCP socket with unread bytes sends a reset in place of an orderly end, so
            // the peer may see either one.
            EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << gc.pieces[0];
        }
        close(peer);
    }
    // A peer that never greets is closed at the deadline; one that closes is dropped quietly.
    int peer = dial();
    passes(2);
    // 400 ms are past the 300 ms allowed, so the next passes close the silent peer.
    usleep(400000);
    passes(2);
    char b;
    EXPECT_TRUE(wait_readable(peer));
    EXPECT_EQ(0, recv(peer, &b, 1, MSG_DONTWAIT));
    close(peer);
    peer = dial();
    passes(2);
    send_str(peer, "!RFC_ADDRESS!000");
    close(peer);
    emi_clear(0);
    passes(3);
    // Neither of these two peers finished its greeting, so neither may hold a slot.
    EXPECT_EQ(0, rfc_conn_in_use());
}
