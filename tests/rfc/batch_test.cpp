// Batches of requests served through the loop over real loopback sockets:
// every reply reaches its peer whole and in order, whatever else the batch
// holds (pipelined frames, a reply larger than the socket takes, peers that
// close, 200 connections at once), and a request that waits inside the batch
// does not hold back the replies served before it.
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "rfc_fixture.h"
#include "rfcsrv.h"
#include "sqlc.h"

using namespace rfct;

namespace {

// What a request's body asks of the replying dispatch.
std::function<void(const std::string &body)> &on_request() {
    static std::function<void(const std::string &)> f;
    return f;
}

const size_t kBigReply = 1024 * 1024;

// Answers every request with its body, or with kBigReply bytes for "big".
int reply_dispatch(const char *conn, char *frame, int len, int *malformed) {
    *malformed = 0;
    std::string f(frame, (size_t)len);
    size_t semi = f.find(';', RFC_HEADLEN);
    if (semi == std::string::npos) return 0;
    long seq = strtol(f.c_str() + RFC_HEADLEN, nullptr, 10);
    std::string body = f.substr(semi + 1, f.size() - semi - 2);
    if (f.find(",request,") > semi) return 1;
    if (on_request()) on_request()(body);
    std::string out = body == "big" ? std::string(kBigReply, 'b') : body;
    return rfc_send_msg(conn, "", 0, "reply", "rfc", out.data(), (int)out.size(), (int)seq, 1);
}

std::string request(long seq, const std::string &body) {
    return frame_of(std::to_string(seq) + ",,0,request,rfc,peer:1", body);
}

// The peer's side of one connection: what it sent and what came back.
struct Peer {
    int fd = -1;
    std::string addr, got;
    std::vector<std::pair<long, std::string>> sent;  // seq, body
    bool closed = false;
};

// Reads what is there without waiting.
void drain(Peer &p) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        p.got.append(buf, (size_t)n);
    }
}

// The whole replies at the start of b as (seq, body); *rest gets the count
// of bytes after them.
std::vector<std::pair<long, std::string>> parse_replies(const std::string &b, size_t *rest) {
    std::vector<std::pair<long, std::string>> out;
    size_t at = 0;
    while (b.size() - at >= RFC_HEADLEN) {
        long len = strtol(b.c_str() + at + 6, nullptr, 10);
        if (b.size() - at < RFC_HEADLEN + (size_t)len) break;
        std::string f = b.substr(at + RFC_HEADLEN, (size_t)len);
        size_t semi = f.find(';');
        if (f.find(",reply,") > semi) break;
        out.emplace_back(strtol(f.c_str(), nullptr, 10), f.substr(semi + 1, f.size() - semi - 2));
        at += RFC_HEADLEN + (size_t)len;
    }
    *rest = b.size() - at;
    return out;
}

std::vector<std::pair<long, std::string>> replies_of(const std::string &b) {
    size_t rest = 0;
    auto out = parse_replies(b, &rest);
    EXPECT_EQ(0u, rest) << "bytes past the last whole reply";
    return out;
}

class BatchTest : public RfcTest {
protected:
    void SetUp() override {
        RfcTest::SetUp();
        rfc_set_dispatch(reply_dispatch);
        on_request() = nullptr;
    }
    void TearDown() override {
        on_request() = nullptr;
        for (auto &p : peers)
            if (p.fd >= 0 && !p.closed) close(p.fd);
        RfcTest::TearDown();
    }
    std::vector<Peer> peers;
    Peer &add_peer() {
        Peer p;
        p.addr = "peer" + std::to_string(peers.size()) + ":1";
        connect_pair(p.addr.c_str(), &p.fd);
        peers.push_back(p);
        return peers.back();
    }
    // Passes of the loop until every open peer has its replies (or 10 s).
    void serve_until_answered() {
        for (int pass = 0; pass < 20000; pass++) {
            EXPECT_EQ(1, rfc_wait(nullptr, 0, -1) || emi_empty(0)) << stack_ids().size();
            bool all = true;
            for (auto &p : peers) {
                if (p.closed) continue;
                drain(p);
                size_t rest = 0;
                if (parse_replies(p.got, &rest).size() < p.sent.size()) all = false;
            }
            if (all) return;
            poll(nullptr, 0, 0);
        }
        ADD_FAILURE() << "replies missing after the passes";
    }
    // Two peers in one batch: the first asks "first", the second asks body,
    // which runs then(first peer's socket) while it is served. Every reply
    // arrives.
    void serve_first_then(const char *body, const std::function<void(int first_fd)> &then) {
        add_peer();
        add_peer();
        Peer &a = peers[0], &b = peers[1];
        int a_fd = a.fd;
        on_request() = [&, a_fd](const std::string &got) {
            if (got == body) then(a_fd);
        };
        send_str(a.fd, request(1, "first"));
        send_str(b.fd, request(2, body));
        a.sent.emplace_back(1, "first");
        b.sent.emplace_back(2, body);
        for (const char *addr : {"peer0:1", "peer1:1"})
            ASSERT_TRUE(wait_readable(rfc_conn_of(rfc_find_conn(addr))->socket));
        serve_until_answered();
        on_request() = nullptr;
        for (auto &p : peers) EXPECT_EQ(p.sent, replies_of(p.got)) << p.addr;
    }
};

// Peers of one batch: how many frames each sends in one segment, whose reply
// is larger than the socket takes at once, and who goes away.
struct BatchCase {
    const char *what;
    int peers;
    int pipelined_peer, pipelined;  // that peer sends this many frames in one segment
    int big_peer;                   // -1 none
    int closing_peer;               // sends a whole request, then closes; -1 none
    int half_peer;                  // sends half a frame, then closes; -1 none
};

TEST_F(BatchTest, EveryReplyArrivesWholeAndInOrder) {
    const BatchCase cases[] = {
        {"two peers", 2, 0, 1, -1, -1, -1},
        {"pipelined frames in one segment", 5, 2, 3, -1, -1, -1},
        {"a reply larger than the socket takes, then more", 3, 1, 3, 1, -1, -1},
        {"a peer closing after its request", 4, 3, 2, -1, 1, -1},
        {"a peer closing mid-frame", 4, 0, 1, -1, -1, 2},
        {"200 connections at once", 200, 150, 2, 7, 60, 120},
    };
    for (const auto &bc : cases) {
        SCOPED_TRACE(bc.what);
        peers.clear();
        events().clear();
        for (int i = 0; i < bc.peers; i++) {
            Peer &p = add_peer();
            if (i == bc.big_peer) {
                int small = 64 * 1024;
                ASSERT_EQ(0, setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
                rfc_conn *c = rfc_conn_of(rfc_find_conn(p.addr.c_str()));
                ASSERT_EQ(0, setsockopt(c->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
            }
        }
        long seq = 1;
        for (int i = 0; i < bc.peers; i++) {
            Peer &p = peers[(size_t)i];
            std::string seg;
            int frames = i == bc.pipelined_peer ? bc.pipelined : 1;
            for (int k = 0; k < frames; k++) {
                std::string body =
                    i == bc.big_peer && k == 0 ? "big" : "b" + std::to_string(i) + "." + std::to_string(k);
                seg += request(seq, body);
                p.sent.emplace_back(seq++, body);
            }
            if (i == bc.half_peer) seg.resize(seg.size() / 2);
            send_str(p.fd, seg);
            if (i == bc.closing_peer || i == bc.half_peer) {
                close(p.fd);
                p.closed = true;
            }
        }
        for (auto &p : peers) {
            if (p.closed) continue;
            ASSERT_TRUE(wait_readable(rfc_conn_of(rfc_find_conn(p.addr.c_str()))->socket));
        }
        serve_until_answered();
        for (auto &p : peers) {
            if (p.closed) continue;
            std::vector<std::pair<long, std::string>> want = p.sent;
            for (auto &w : want)
                if (w.second == "big") w.second = std::string(kBigReply, 'b');
            EXPECT_EQ(want, replies_of(p.got)) << p.addr;
        }
        // The peers that went away are lost once; the others stay.
        for (int pass = 0; pass < 50; pass++) rfc_wait(nullptr, 0, -1);
        emi_clear(0);
        std::vector<std::string> lost;
        for (auto &p : peers)
            if (p.closed) lost.push_back(p.addr + " lost");
        std::sort(lost.begin(), lost.end());
        std::vector<std::string> seen = events();
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(lost, seen);
        for (auto &p : peers) EXPECT_EQ(p.closed ? 0 : 1, Rfc_connected(p.addr.c_str())) << p.addr;
        for (auto &p : peers) {
            if (!p.closed) close(p.fd);
            p.closed = true;
            free_conn(p.addr.c_str());
        }
    }
}

// A request that waits (a nested pass, as a remote call does) finds the
// replies served before it in the same batch already sent.
TEST_F(BatchTest, NestedWaitSendsTheRepliesServedBeforeIt) {
    bool readable_in_nested = false, nested_ran = false;
    serve_first_then("waits", [&](int first_fd) {
        nested_ran = true;
        EXPECT_EQ(0, rfc_wait(nullptr, 0, -1));
        readable_in_nested = wait_readable(first_fd, 0);
    });
    EXPECT_TRUE(nested_ran);
    EXPECT_TRUE(readable_in_nested);
}

// A request that waits on a lock in the data base finds the replies served
// before it in the same batch already sent: the engine's data-base client
// sends them before each call that may wait.
TEST_F(BatchTest, DataBaseLockWaitSendsTheRepliesServedBeforeIt) {
    char dir[] = "/tmp/zem_batch_dbXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string file = std::string(dir) + "/db";
    sqlite3 *holder = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &holder));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)", nullptr,
                                      nullptr, nullptr));
    sqlc_target t;
    t.path = file.c_str();
    t.lock_wait_ms = 200;
    ASSERT_EQ(0, sqlc_set_target(&t));
    ASSERT_EQ(0, sqlc_database(nullptr)) << sqlc_ca.errtext;
    sqlc_set_wait_hook(Rfc_send_held);
    // The other session holds the write lock for the whole batch.
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr));

    int insert_rc = 0;
    bool readable_after_wait = false;
    serve_first_then("writes", [&](int first_fd) {
        insert_rc = sqlc_exec_immediate("INSERT INTO t VALUES (2)", nullptr, 0);
        readable_after_wait = wait_readable(first_fd, 0);
    });
    sqlc_set_wait_hook(nullptr);
    sqlc_close_database();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(0, system(rm.c_str()));

    EXPECT_LT(insert_rc, 0) << "the insert did not wait on the lock";
    EXPECT_TRUE(readable_after_wait) << "the first reply waited for the lock";
}

}  // namespace

// A connection that the tables stopped knowing after it was served is
// released when its next request comes, and the batch serves the others.
TEST_F(BatchTest, ConnectionTheTablesNoLongerKnowIsReleased) {
    add_peer();
    add_peer();
    for (long round = 0; round < 2; round++) {
        for (auto &p : peers) {
            if (p.closed) continue;
            long seq = (long)p.sent.size() + 1;
            send_str(p.fd, request(seq, "r" + std::to_string(round)));
            p.sent.emplace_back(seq, "r" + std::to_string(round));
            ASSERT_TRUE(wait_readable(rfc_conn_of(rfc_find_conn(p.addr.c_str()))->socket));
        }
        if (round == 1) {
            // The entry goes as it would in the middle of freeing.
            ASSERT_EQ(1, htbl_delete(Rfc_conntbl, "peer0:1"));
            rfc_conntbl_changed();
            peers[0].closed = true;
        }
        serve_until_answered();
    }
    EXPECT_TRUE(printed_has("No longer connected to peer0:1"));
    EXPECT_EQ(1, rfc_conn_in_use());
    EXPECT_EQ(peers[1].sent, replies_of(peers[1].got));
    // The released peer got its first reply only, then the end of the stream.
    drain(peers[0]);
    EXPECT_EQ((std::vector<std::pair<long, std::string>>{{1, "r0"}}), replies_of(peers[0].got));
    char b;
    EXPECT_TRUE(wait_readable(peers[0].fd));
    EXPECT_EQ(0, recv(peers[0].fd, &b, 1, MSG_DONTWAIT));
    close(peers[0].fd);
}

// The order held replies go out in: grouped by the CPU their connection's
// input comes in on, the group holding the newest request first, and within
// a group newest first.
TEST(HeldOrder, GroupsByCpuNewestFirst) {
    struct {
        const char *what;
        std::vector<rfc_held> held;  // rank, slot, cpu
        std::vector<int> slots;      // the order they go out in
    } cases[] = {
        {"none", {}, {}},
        {"one", {{0, 5, 3}}, {5}},
        {"CPU unknown: newest first", {{0, 1, -1}, {1, 2, -1}, {2, 3, -1}}, {3, 2, 1}},
        {"two CPUs interleaved", {{0, 1, 7}, {1, 2, 9}, {2, 3, 7}, {3, 4, 9}}, {4, 2, 3, 1}},
        {"groups by their newest, not by CPU number",
         {{0, 1, 2}, {1, 2, 2}, {2, 3, 0}, {5, 4, 1}, {4, 5, 0}},
         {4, 5, 3, 2, 1}},
        {"unknown CPU is a group of its own", {{0, 1, -1}, {1, 2, 4}, {2, 3, -1}}, {3, 1, 2}},
        {"a connection's replies stay together", {{1, 6, 2}, {0, 7, 3}, {1, 6, 2}}, {6, 6, 7}},
    };
    for (auto &c : cases) {
        std::vector<rfc_held> held = c.held;
        rfc_order_held(held);
        std::vector<int> slots;
        for (const rfc_held &h : held) slots.push_back(h.slot);
        EXPECT_EQ(c.slots, slots) << c.what;
    }
}

// A connection knows the CPU its peer sends from (over loopback, where the
// peer's own send delivers the bytes), and learns a new one within a few
// requests.
TEST_F(BatchTest, ConnectionNotesTheCpuItsPeerSendsFrom) {
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
    std::vector<int> cpus;
    for (int k = 0; k < CPU_SETSIZE; k++)
        if (CPU_ISSET(k, &allowed)) cpus.push_back(k);
    auto pin = [](int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    };
    Peer &p = add_peer();
    rfc_conn *c = rfc_conn_of(rfc_find_conn(p.addr.c_str()));
    EXPECT_EQ(0, c->in_cpu1);
    auto ask = [&](long seq) {
        send_str(p.fd, request(seq, "q"));
        p.sent.emplace_back(seq, "q");
        ASSERT_TRUE(wait_readable(c->socket));
        serve_until_answered();
    };
    pin(cpus.front());
    ask(1);
    EXPECT_EQ(cpus.front() + 1, c->in_cpu1);
    if (cpus.size() > 1) {
        pin(cpus.back());
        for (long seq = 2; seq <= 1 + RFC_CPU_EVERY; seq++) ask(seq);
        EXPECT_EQ(cpus.back() + 1, c->in_cpu1);
    }
    EXPECT_EQ(p.sent, replies_of(p.got));
    ASSERT_EQ(0, sched_setaffinity(0, sizeof allowed, &allowed));
}
