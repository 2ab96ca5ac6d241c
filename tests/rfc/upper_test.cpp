// The upper half in one process: reply store, outgoing calls with their
// waits, local calls, and failed requests during a wait.
#include <algorithm>
#include <atomic>
#include <functional>

#include "rfc_fixture.h"
#include "rfcsrv.h"

using namespace rfct;

namespace {

// The handler leaves here what it saw. The peer threads in this file touch none of these
// variables, so they are plain globals without a lock.
std::string g_seen_caller;
int g_handler_calls = 0;
int g_handler_result = 1;
// A test puts into this hook whatever must happen while a request is being served, such as
// swapping connections.
std::function<void()> g_during;  // run by the handler first when set

// Echoes the request body as the result, so a test can tell from the reply which request was
// answered. The result comes from the context passed in.
int test_handler(MTXID mtx, char *body, int bodylen, char **result, int *resultlen) {
    g_handler_calls++;
    if (g_during) g_during();
    g_seen_caller = Rfc_caller_addr();
    *result = (char *)mtx_alloc(mtx, (size_t)bodylen + 1);
    // The copy goes by length and not up to a zero byte. The extra byte allocated holds a closing
    // NUL that the result length does not count.
    memcpy(*result, body, (size_t)bodylen);
    (*result)[bodylen] = '\0';
    *resultlen = bodylen;
    // With g_handler_result at 0 the request counts as failed although a result was set; the peer
    // then gets an empty body.
    return g_handler_result;
}

// Body of a frame read from a blocking socket; seq receives its number.
std::string read_request(int fd, long *seq) {
    // A frame starts with 15 bytes: "!RFC!," is 6, the length is 8 digits, and a semicolon ends
    // it. A short read gives an empty string and leaves seq as it was.
    std::string head = recv_n(fd, 15);
    if (head.size() != 15) return "";
    // The digits start at offset 6 and strtol stops at the semicolon. The number covers all the
    // bytes after the head, so it tells how much to read next.
    long L = strtol(head.c_str() + 6, nullptr, 10);
    std::string rest = recv_n(fd, (size_t)L);
    std::string f = head + rest;
    *seq = strtol(f.c_str() + 15, nullptr, 10);
    // The search starts at 15 to pass the semicolon at offset 14 that ends the length field.
    size_t semi = f.find(';', 15);
    // Leaves out the header's semicolon and the closing NUL. A frame of 54 bytes with its
    // semicolon at 42 gives 54 - 42 - 2 = 10 bytes of body; an empty body gives 0.
    return f.substr(semi + 1, f.size() - semi - 2);
}

// Connects the wire half to the real dispatcher and puts test_handler behind it, so requests that
// arrive during a wait end up in the globals above.
class Upper : public RfcTest {
protected:
    void SetUp() override {
        RfcTest::SetUp();
        rfc_set_dispatch(recv_msg);
        Rfc_set_request_handler(test_handler);
        // The globals outlive a test, so they start afresh here; several tests compare the call
        // count with an exact number.
        g_handler_calls = 0;
        g_handler_result = 1;
        g_seen_caller.clear();
        g_during = nullptr;
    }
    void TearDown() override {
        // The hook may hold references to locals of the test body, which are gone by now, so it is
        // dropped before anything else runs.
        g_during = nullptr;
        Rfc_set_request_handler(nullptr);
        // The timeout outlives a test too. Restoring it here also covers a test that an ASSERT
        // ended early.
        Rfc_set_dgram_timeout(RFC_DEFAULT_DGRAM_TIMEOUT);
        RfcTest::TearDown();
    }
};

// A reply is kept only under an address and number registered beforehand. Replies of one
// registration come back like a stack, the last one saved first.
TEST_F(Upper, ReplyStoreHandsOutNewestFirst) {
    ASSERT_EQ(1, rfc_allow_replies("a:1", 41));
    EXPECT_EQ(1, rfc_save_reply(41, "a:1", "first!", 6));
    EXPECT_EQ(1, rfc_save_reply(41, "a:1", "second", 6));
    // Saving returns 1 for a dropped reply as well, so only the count of 0 below shows that it was
    // not kept.
    EXPECT_EQ(1, rfc_save_reply(42, "a:1", "nobody", 6));  // no registration: dropped
    EXPECT_EQ(2, rfc_count_replies("a:1", 41));
    EXPECT_EQ(0, rfc_count_replies("a:1", 42));
    int len = 0;
    char *r = rfc_get_reply("a:1", 41, &len);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(std::string(r, (size_t)len), "second");
    // The reply handed out belongs to the caller, who frees it in the context of rfc_mtx.
    mtx_free(rfc_mtx(), r);
    r = rfc_get_reply("a:1", 41, &len);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(std::string(r, (size_t)len), "first!");
    mtx_free(rfc_mtx(), r);
    // Once the last reply is taken the registration is gone as well, without a call to delete it.
    EXPECT_EQ(0, rfc_registrations());
    ASSERT_EQ(1, rfc_allow_replies("a:1", 43));
    rfc_save_reply(43, "a:1", "x", 1);
    EXPECT_EQ(1, rfc_delete_replies("a:1", 43));
    EXPECT_EQ(0, rfc_registrations());
    // Deleting what is no longer there counts as success.
    EXPECT_EQ(1, rfc_delete_replies("a:1", 43));
}

TEST_F(Upper, CallOverConnectionGetsItsReply) {
    int theirs = -1;
    connect_pair("127.0.0.1:7001", &theirs);
    std::thread peer([&] {
        long seq = 0;
        // The peer learns the call's number from the wire, since the reply must carry the same one
        // to be matched.
        std::string body = read_request(theirs, &seq);
        // A ping and a reply for another number first: both must be ignored.
        send_str(theirs, frame_of("0,,0,ping,rfc,127.0.0.1:7001", ""));
        send_str(theirs, frame_of(std::to_string(seq + 1000) + ",,0,reply,rfc,127.0.0.1:7001", "a9"));
        send_str(theirs, frame_of(std::to_string(seq) + ",,0,reply,rfc,127.0.0.1:7001", "got:" + body));
    });
    MTXID m = MTX_OPEN();
    char *res = nullptr;
    int len = 0;
    int before = rfc_seqno_counter();
    // A timeout of 0 waits without limit on a connection. The 10 is the length of the body text.
    EXPECT_EQ(1, rfc_call_by_name(m, "127.0.0.1:7001", 0, "0bm,f,0,u,", 10, &res, &len));
    // The join comes before the ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    peer.join();
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(std::string(res, (size_t)len), "got:0bm,f,0,u,");
    EXPECT_EQ(rfc_seqno_counter(), before + 1);
    EXPECT_EQ(0, rfc_registrations());
    mtx_close(m);
    close(theirs);
}

TEST_F(Upper, ReplyFromAnotherConnectionIsDropped) {
    int theirs = -1, other = -1;
    connect_pair("127.0.0.1:7007", &theirs);
    connect_pair("127.0.0.1:7008", &other);
    std::thread peer([&] {
        long seq = 0;
        read_request(theirs, &seq);
        // Number and sender field both fit the waiting call; only the connection it arrives on is
        // the wrong one.
        send_str(other, frame_of(std::to_string(seq) + ",,0,reply,rfc,127.0.0.1:7007", "a666"));
        // The pause lets the wrong reply arrive first. Without it the right one could end the call
        // before the other was looked at.
        usleep(100000);
        send_str(theirs, frame_of(std::to_string(seq) + ",,0,reply,rfc,127.0.0.1:7007", "a1"));
    });
    MTXID m = MTX_OPEN();
    char *res = nullptr;
    int len = 0;
    EXPECT_EQ(1, rfc_call_by_name(m, "127.0.0.1:7007", 5, "0bm,f,0,u,", 10, &res, &len));
    peer.join();
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(std::string(res, (size_t)len), "a1");
    mtx_close(m);
    close(theirs);
    close(other);
}

TEST_F(Upper, LostPeerFailsAWaitWithoutLimit) {
    int theirs = -1;
    connect_pair("127.0.0.1:7002", &theirs);
    std::thread peer([&] {
        long seq = 0;
        // The request is read before the close, so the call has been sent and the failure comes
        // from the wait.
        read_request(theirs, &seq);
        close(theirs);
    });
    MTXID m = MTX_OPEN();
    char *res = nullptr;
    int len = 0;
    EXPECT_EQ(0, rfc_call_by_name(m, "127.0.0.1:7002", 0, "0bm,f,0,u,", 10, &res, &len));
    peer.join();
    EXPECT_TRUE(has_id(stack_ids(), EMI_RFC_LOST_PEER));
    EXPECT_EQ(0, rfc_registrations());
    mtx_close(m);
}

TEST_F(Upper, PositiveTimeoutRunsOutWithAnEmptyResult) {
    int theirs = -1;
    connect_pair("127.0.0.1:7003", &theirs);
    MTXID m = MTX_OPEN();
    // Result and length start with values other than null and 0, so the checks below prove that
    // the call sets them when time runs out.
    char *res = (char *)1;
    int len = 5;
    time_t t0 = time(nullptr);
    // Running out of a positive timeout is a success with no result, unlike a lost peer, which
    // returns 0.
    EXPECT_EQ(1, rfc_call_by_name(m, "127.0.0.1:7003", 2, "0bm,f,0,u,", 10, &res, &len));
    // time counts whole seconds, so the bound is one second below the timeout of 2.
    EXPECT_GE(time(nullptr) - t0, 1);
    EXPECT_EQ(nullptr, res);
    EXPECT_EQ(0, len);
    EXPECT_EQ(0, rfc_registrations());
    mtx_close(m);
    close(theirs);
}

TEST_F(Upper, DatagramPeerThatNeverAnswersFailsAfterTheDefaultTimeout) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    // The port in the zeroed address is 0, so the system picks a free one, and getsockname reads
    // it back for the address text.
    bind(u, (sockaddr *)&a, sizeof a);
    getsockname(u, (sockaddr *)&a, &l);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ASSERT_EQ(1, Rfc_set_dgram_timeout(1));
    MTXID m = MTX_OPEN();
    char *res = nullptr;
    int len = 0;
    // No connection is registered for this address, so the call goes out as a datagram. Timeout 0
    // then means the default set above, and running out of it is a failure.
    EXPECT_EQ(0, rfc_call_by_name(m, addr.c_str(), 0, "0bm,f,0,u,", 10, &res, &len));
    EXPECT_TRUE(has_id(stack_ids(), EMI_RFC_COUNT_REPLIES_FAILED));
    EXPECT_EQ(0, rfc_registrations());
    // Asynchronous: one datagram with sequence number 0, no wait.
    EXPECT_EQ(1, rfc_call_by_name(m, addr.c_str(), -1, "1rm,f,0,u,", 10, &res, &len));
    char buf[2000];
    ssize_t n = recv(u, buf, sizeof buf, MSG_DONTWAIT);
    // The number follows the semicolon of the length field, so ";0," marks a frame with number 0.
    // An empty queue makes recv return -1 and ends the loop.
    while (n > 0 && std::string(buf, (size_t)n).find(";0,") == std::string::npos) {
        // the first datagram was the waited call; take the next
        n = recv(u, buf, sizeof buf, MSG_DONTWAIT);
    }
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf + 15, 2), "0,");
    mtx_close(m);
    close(u);
}

TEST_F(Upper, SelfRunsLocallyWithTheOwnAddressAsCaller) {
    Rfc_set_caller("someone:1");
    MTXID m = MTX_OPEN();
    char *res = nullptr;
    int len = 0;
    int before = rfc_seqno_counter();
    // The word "self" and the process's own address take the same local path. No number is used
    // up, as the unchanged counter shows.
    for (const char *a : {"self", Rfc_self_addr()}) {
        std::string to = a;
        EXPECT_EQ(1, rfc_call_by_name(m, to.c_str(), 5, "0bm,f,0,u,", 10, &res, &len));
        EXPECT_EQ(g_seen_caller, std::string(Rfc_self_addr()));
        ASSERT_NE(nullptr, res);
        EXPECT_EQ(std::string(res, (size_t)len), "0bm,f,0,u,");
    }
    EXPECT_EQ(rfc_seqno_counter(), before);
    // The caller set before the calls is back, although the handler saw the own address during
    // each of them.
    EXPECT_EQ(std::string(Rfc_caller_addr()), "someone:1");
    EXPECT_EQ(g_handler_calls, 2);
    mtx_close(m);
}

// Requests of two peers served in one pass each run with their own peer as
// caller and are answered over their own connection; a request whose
// connection is replaced while it runs (its slot taken by another peer) is
// answered over the connection registered under its address by then.
TEST_F(Upper, RepliesGoOverTheConnectionRegisteredWhenSent) {
    int a = -1, b = -1, filler = -1, fresh = -1;
    connect_pair("127.0.0.1:7011", &a);
    connect_pair("127.0.0.1:7012", &b);
    std::vector<std::string> callers;
    g_during = [&] { callers.push_back(Rfc_caller_addr()); };
    auto serve = [&](int calls) {
        // One poll may find nothing yet, so it is repeated, up to 200 times so that a lost request
        // cannot hang the test. The count runs on from earlier calls.
        for (int pass = 0; pass < 200 && g_handler_calls < calls; pass++) rfc_wait(nullptr, 0, -1);
        EXPECT_EQ(calls, g_handler_calls);
    };
    // Both headers name x:1 as sender, yet the handler must see the address each connection is
    // registered under.
    send_str(a, frame_of("3,,0,request,rfc,x:1", "0bm,f,0,u,A"));
    send_str(b, frame_of("4,,0,request,rfc,x:1", "0bm,f,0,u,B"));
    serve(2);
    // Which socket is served first is not fixed, so the callers are sorted before they are
    // compared.
    std::sort(callers.begin(), callers.end());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:7011", "127.0.0.1:7012"}), callers);
    long seq = 0;
    EXPECT_EQ("0bm,f,0,u,A", read_request(a, &seq));
    EXPECT_EQ(3, seq);
    EXPECT_EQ("0bm,f,0,u,B", read_request(b, &seq));
    EXPECT_EQ(4, seq);
    EXPECT_EQ(std::string(Rfc_caller_addr()), "");
    // The order matters: filler connects first and takes the slot just freed, so fresh gets
    // another slot under the old address.
    g_during = [&] {
        EXPECT_EQ(1, free_conn("127.0.0.1:7011"));
        connect_pair("127.0.0.1:7099", &filler);
        connect_pair("127.0.0.1:7011", &fresh);
    };
    send_str(a, frame_of("5,,0,request,rfc,x:1", "0bm,f,0,u,C"));
    serve(3);
    EXPECT_EQ("0bm,f,0,u,C", read_request(fresh, &seq));
    EXPECT_EQ(5, seq);
    char ch;
    EXPECT_FALSE(wait_readable(filler, 0)) << "the reply went to the peer now in the old slot";
    EXPECT_TRUE(wait_readable(a));
    // Readable with 0 bytes means end of file: the old connection was closed and no reply was
    // written to it.
    EXPECT_EQ(0, recv(a, &ch, 1, MSG_DONTWAIT));
    for (int fd : {a, b, filler, fresh}) close(fd);
}

TEST_F(Upper, FailedIncomingRequestFailsTheWaitThatReadIt) {
    int theirs = -1;
    connect_pair("127.0.0.1:7004", &theirs);
    g_handler_result = 0;
    send_str(theirs, frame_of("9,,0,request,rfc,127.0.0.1:7004", "0bm,f,0,u,"));
    int tag = etag_new();
    EXPECT_EQ(0, rfc_wait("127.0.0.1:7004", 0, 3));
    EXPECT_TRUE(has_id(stack_ids(), EMI_RFC_REMOTE_FAILED));
    etag_delete(tag);
    // The failed request was answered with an empty body.
    long seq = 0;
    EXPECT_EQ(read_request(theirs, &seq), "");
    // read_request also returns an empty string on a short read; the number 9 proves that a whole
    // frame came.
    EXPECT_EQ(seq, 9);
    // Caller and active privilege are back.
    EXPECT_EQ(std::string(Rfc_caller_addr()), "");
    close(theirs);
}

TEST_F(Upper, FailedIncomingRequestDoesNotFailAnUnrelatedCall) {
    int theirs = -1;
    connect_pair("127.0.0.1:7005", &theirs);
    g_handler_result = 0;
    std::thread peer([&] {
        long seq = 0;
        read_request(theirs, &seq);
        send_str(theirs, frame_of("5,,0,request,rfc,127.0.0.1:7005", "0bm,f,0,u,"));
        long rseq = 0;
        // Waiting for this reply makes sure the request has failed before the awaited answer is
        // sent.
        read_request(theirs, &rseq);  // the empty reply to the failed request
        send_str(theirs, frame_of(std::to_string(seq) + ",,0,reply,rfc,127.0.0.1:7005", "a1"));
    });
    MTXID m = MTX_OPEN();
    char *res = nullptr;
    int len = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, rfc_call_by_name(m, "127.0.0.1:7005", 10, "0bm,f,0,u,", 10, &res, &len));
    std::string err = testing::internal::GetCapturedStderr();
    peer.join();
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(std::string(res, (size_t)len), "a1");
    EXPECT_EQ(g_handler_calls, 1);
    mtx_close(m);
    close(theirs);
}

TEST_F(Upper, PollReturnsZeroWhenNothingHappens) {
    EXPECT_EQ(0, rfc_wait(nullptr, 0, -1));
    // A datagram request is served by a poll.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string f = frame_of("0,,0,request,rfc,127.0.0.1:9", "1rm,f,0,u,");
    sendto(u, f.data(), f.size(), 0, (sockaddr *)&a, sizeof a);
    sendto(u, f.data(), f.size(), 0, (sockaddr *)&a, sizeof a);
    // Gives both datagrams time to arrive, since the single poll that follows must serve the two
    // of them.
    usleep(50000);
    rfc_wait(nullptr, 0, -1);
    EXPECT_EQ(g_handler_calls, 2);
    close(u);
}

std::vector<std::string> g_idle;
// Data is the number of runs wanted: with 3 the list has 1, then 2 entries and the result is 1; at
// 3 entries it is 0, which ends the loop.
int idle_cb(intptr_t data, const char *t, const char *i) {
    g_idle.push_back(std::string(t) + "/" + i);
    return g_idle.size() < (size_t)data;
}

TEST_F(Upper, IdleCallbackRunsEveryPassUntilItFails) {
    g_idle.clear();
    Rfc_set_timestamp(idle_cb, 3, 1);
    EXPECT_EQ(1, Rfc_timestamp_is_set());
    time_t t0 = time(nullptr);
    // The service loop returns only on trouble: here the third callback fails.
    EXPECT_EQ(0, rfc_wait(nullptr, 0, 0));
    EXPECT_TRUE(has_id(stack_ids(), EMI_RFC_CALLBACK_FAILED));
    // Three callbacks a second apart take about three seconds; the bound is lower because time
    // counts whole seconds.
    EXPECT_GE(time(nullptr) - t0, 2);
    ASSERT_EQ(g_idle.size(), 3u);
    EXPECT_EQ(g_idle[0], "0/0");
    Rfc_unset_timestamp();
    EXPECT_EQ(0, Rfc_timestamp_is_set());
    EXPECT_EQ(0, Rfc_get_timeout());
}

TEST_F(Upper, IdleConnectionIsPinged) {
    int theirs = -1;
    rfc_conn *c = connect_pair("127.0.0.1:7006", &theirs);
    ASSERT_NE(nullptr, c);
    // Setting the last activity back makes the connection look idle without a long sleep.
    c->last_activity = time(nullptr) - 10;
    rfc_test_set_keepalive(1, 5);
    sleep(2);
    rfc_wait(nullptr, 0, 1);
    // Keepalive is switched off before the checks, so a failed ASSERT cannot leave it on for later
    // tests.
    rfc_test_set_keepalive(0, 0);
    std::string head = recv_n(theirs, 15, 2000);
    ASSERT_EQ(head.size(), 15u);
    std::string rest = recv_n(theirs, (size_t)strtol(head.c_str() + 6, nullptr, 10));
    EXPECT_EQ(rest.substr(0, 10), "0,,0,ping,");
    close(theirs);
}

TEST_F(Upper, MapAddress) {
    // With no master or caller set, these words stand for the process itself, as does an empty
    // address. Other texts pass through unchanged.
    Rfc_set_master("");
    Rfc_set_caller("");
    EXPECT_EQ(std::string(rfc_map_address("master")), Rfc_self_addr());
    EXPECT_EQ(std::string(rfc_map_address("caller")), Rfc_self_addr());
    EXPECT_EQ(std::string(rfc_map_address("")), Rfc_self_addr());
    Rfc_set_master("m:5");
    EXPECT_EQ(std::string(rfc_map_address("master")), "m:5");
    EXPECT_EQ(std::string(rfc_map_address("x:1")), "x:1");
    Rfc_set_master("");
}

}  // namespace
