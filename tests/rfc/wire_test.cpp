// Frames, request bodies, sequence numbers and greetings, byte for byte.
#include "rfc_fixture.h"

using namespace rfct;

// Gives the sending tests a connection to write to. The parsers work on a buffer alone, so their
// tests use plain TEST.
class WireTest : public RfcTest {};

TEST_F(WireTest, WorkedFramesByteForByte) {
    int peer = -1;
    connect_pair("beta:5000", &peer);
    // The own address goes into the sender field of the frames, so it is fixed here to make the
    // expected bytes constant.
    rfc_g.self = "alpha:4000";
    Rfc_set_user("u");
    Rfc_set_active_privilege(0);
    // The request prefix holds a kind digit, a return-type letter, module, function, privilege and
    // user, each of the last four closed by a comma. Here 0 gives "0", type 1 gives "b", and the
    // arguments would follow the last comma.
    const char *prefix = rfc_build_request(0, 1, "m", "f");
    ASSERT_STREQ("0bm,f,0,u,", prefix);
    std::string request = prefix;
    struct {
        const char *kind, *body;
        int seqno, noreply;
        const char *want;  // the frame without its closing NUL byte
    } cases[] = {
        {"request", request.c_str(), 7, 0, "!RFC!,00000039;7,,0,request,rfc,alpha:4000;0bm,f,0,u,"},
        {"ping", nullptr, 0, 1, "!RFC!,00000026;0,,0,ping,rfc,alpha:4000;"},
        // An empty body: the length is the header's plus two.
        {"reply", nullptr, 9, 1, "!RFC!,00000027;9,,0,reply,rfc,alpha:4000;"},
    };
    for (auto &c : cases) {
        // A null body counts as length 0 and still gets its semicolon and closing NUL. For the
        // reply the header is 25 bytes, so the length field says 27.
        int blen = c.body ? (int)strlen(c.body) : 0;
        ASSERT_EQ(1, rfc_send_msg("beta:5000", "", 0, c.kind, "rfc", c.body, blen, c.seqno, c.noreply))
            << c.kind;
        // The expected text is a C string and cannot hold the closing NUL, so it is added here.
        // The request is then 54 bytes long, and 54 - 15 is the 39 in its length field.
        std::string want = std::string(c.want) + std::string(1, '\0');
        // The length field counts everything after the 15 bytes of "!RFC!,nnnnnnnn;".
        EXPECT_EQ(std::to_string(want.size() - 15), std::to_string(atol(c.want + 6))) << c.kind;
        EXPECT_EQ(want, recv_n(peer, want.size())) << c.kind;
        // The last number is also recorded when the caller chose it, as with the 9 of the reply,
        // or when it is 0.
        EXPECT_EQ(c.seqno, rfc_last_seqno()) << c.kind;
    }
    close(peer);
}

// A reply sent by rfc_send_reply is the frame rfc_send_msg sends for it,
// byte for byte, for bodies short and long and sequence numbers of any sign.
TEST_F(WireTest, RepliesAreTheFramesOfTheGeneralSend) {
    int peer = -1;
    connect_pair("beta:5000", &peer);
    struct {
        size_t bodylen;
        int seqno;
    } cases[] = {{0, 9}, {8, 1}, {3, -5}, {2000, 2147483647}, {20000, 3}};
    // Sent at once, and held back for a batch's end (written straight into
    // the connection's output), under two own addresses.
    for (const char *self : {"alpha:4000", "gamma:7"}) {
        rfc_g.self = self;
        for (int held = 0; held < 2; held++) {
            for (auto &c : cases) {
                std::string body(c.bodylen, 'r');
                // An empty body is passed as a null pointer, which both ways of sending must take.
                const char *b = c.bodylen ? body.data() : nullptr;
                // The general send goes first and its bytes are the model that the reply's own
                // path is compared with.
                ASSERT_EQ(1, rfc_send_msg("beta:5000", "", 0, "reply", "rfc", b, (int)c.bodylen, c.seqno, 1));
                std::string head = std::to_string(c.seqno) + ",,0,reply,rfc," + self + ";";
                // The head of 15 bytes, the header with its semicolon, the body and the closing
                // NUL. Number 9 from alpha:4000 with no body gives 15 + 26 + 0 + 1 = 42.
                size_t n = 15 + head.size() + c.bodylen + 1;
                std::string want = recv_n(peer, n);
                // While cork is set a reply is kept in the connection's output; it leaves with
                // rfc_send_corked below.
                rfc_g.cork = held;
                ASSERT_EQ(1, rfc_send_reply("beta:5000", b, (int)c.bodylen, c.seqno));
                rfc_g.cork = 0;
                // Only bodies below RFC_IO_CHUNK are expected to stay back. A longer one may reach
                // the socket earlier, so nothing is claimed about it.
                if (held && c.bodylen < RFC_IO_CHUNK) {
                    EXPECT_FALSE(wait_readable(peer, 0)) << c.bodylen;
                }
                // Also called when nothing was held back, and it must then succeed with no work to
                // do.
                EXPECT_EQ(1, rfc_send_corked());
                EXPECT_EQ(want, recv_n(peer, n)) << c.bodylen << " held " << held;
                EXPECT_EQ(c.seqno, rfc_last_seqno());
            }
        }
    }
    close(peer);
}

// Fields of every shape and a body too long for a small frame: the same
// bytes as the frame written out by hand.
TEST_F(WireTest, LongAndOddFramesByteForByte) {
    int peer = -1;
    connect_pair("beta:5000", &peer);
    rfc_g.self = "alpha:4000";
    struct {
        const char *field2;
        int field3, seqno;
        size_t bodylen;
    } cases[] = {
        {"x", -12, 5, 3}, {"", 2147483647, -2147483647 - 1, 0}, {"two", 0, 8, 1000}, {"", 7, 9, 5000}};
    for (auto &c : cases) {
        std::string body(c.bodylen, 'b');
        // The sender must go by the length it is given. A copy that stopped at the zero byte would
        // lose all but the first byte of the body.
        if (c.bodylen > 1) body[1] = '\0';  // bytes after a zero byte count too
        ASSERT_EQ(1, rfc_send_msg("beta:5000", c.field2, c.field3, "reply", "rfc", body.data(),
                                  (int)body.size(), c.seqno, 1));
        std::string head = std::to_string(c.seqno) + "," + c.field2 + "," + std::to_string(c.field3) +
                           ",reply,rfc,alpha:4000;" + body + std::string(1, '\0');
        char len[16];
        // The count includes the closing NUL. For the first case the header with its semicolon is
        // 29 bytes, the body 3 and the NUL 1, so the field reads 00000033.
        snprintf(len, sizeof len, "%08zu", head.size());
        std::string want = std::string("!RFC!,") + len + ";" + head;
        EXPECT_EQ(want, recv_n(peer, want.size())) << c.bodylen;
    }
    close(peer);
}

// The counter is raised before it is used and is written as a signed 32-bit number. After
// 0x7fffffff comes 0x80000000, sent as -2147483648. After 0xffffffff it would be 0, which is
// skipped, so 1 is sent.
TEST_F(WireTest, SequenceNumbersStartAtOneAndWrapUnsigned) {
    int peer = -1;
    connect_pair("beta:5000", &peer);
    rfc_g.self = "a:1";
    struct {
        uint32_t before;
        const char *sent;
    } cases[] = {{0, "1"}, {41, "42"}, {0x7fffffffu, "-2147483648"}, {0xffffffffu, "1"}};
    for (auto &c : cases) {
        rfc_test_set_seqno(c.before);
        // Number 0 together with noreply 0 asks for the next number from the counter. With noreply
        // 1 the 0 goes out as it is.
        ASSERT_EQ(1, rfc_send_msg("beta:5000", "", 0, "request", "rfc", "x", 1, 0, 0));
        std::string hdr = std::string(c.sent) + ",,0,request,rfc,a:1";
        std::string f = frame_of(hdr, "x");
        EXPECT_EQ(f, recv_n(peer, f.size())) << c.sent;
        EXPECT_EQ(atoi(c.sent), rfc_last_seqno());
    }
    // A request that wants no reply and a reply keep the counter.
    rfc_test_set_seqno(5);
    ASSERT_EQ(1, rfc_send_msg("beta:5000", "", 0, "request", "rfc", "x", 1, 0, 1));
    // A reply carries the number of the request it answers, here 3, so it has no use for a fresh
    // one.
    ASSERT_EQ(1, rfc_send_msg("beta:5000", "", 0, "reply", "rfc", "", 0, 3, 1));
    EXPECT_EQ(5, rfc_seqno_counter());
    std::string f1 = frame_of("0,,0,request,rfc,a:1", "x");
    std::string f2 = frame_of("3,,0,reply,rfc,a:1", "");
    // The two frames arrive back to back, and one read over both lengths also checks that nothing
    // lies between them.
    EXPECT_EQ(f1 + f2, recv_n(peer, f1.size() + f2.size()));
    close(peer);
}

TEST_F(WireTest, BroadcastSendsNothing) {
    // The word is refused as an address before any connection is needed, and the reason is left on
    // top of the error stack.
    EXPECT_EQ(0, rfc_send_msg("broadcast", "", 0, "request", "rfc", "x", 1, 0, 0));
    EXPECT_EQ(EMI_RFC_BROADCAST_DISABLED, emi_top(0));
}

TEST_F(WireTest, FrameOverCapIsRefused) {
    int peer = -1;
    connect_pair("beta:5000", &peer);
    // The body alone is twice the cap, so the frame is too long whatever its header adds.
    ASSERT_EQ(1, Rfc_set_max_frame(100));
    std::string body(200, 'b');
    EXPECT_EQ(0, rfc_send_msg("beta:5000", "", 0, "request", "rfc", body.data(), (int)body.size(), 0, 1));
    EXPECT_EQ(EMI_RFC_MSG_TOO_LONG, emi_top(0));
    close(peer);
}

TEST(WireParse, SplitsWorkedExample) {
    std::string f =
        std::string("!RFC!,00000039;7,,0,request,rfc,alpha:4000;0bm,f,0,u,") + std::string(1, '\0');
    // The parser cuts the frame in place and hands out pointers into it, so it needs a writable
    // copy that outlives the results.
    std::vector<char> buf(f.begin(), f.end());
    long seq = 0, f3 = -1;
    char *f2, *kind, *proto, *sender, *body;
    int blen = -1;
    ASSERT_EQ(
        1, rfc_parse_msg(buf.data(), (int)buf.size(), &seq, &f2, &f3, &kind, &proto, &sender, &body, &blen));
    // The fields compare as C strings because each separator behind them has been overwritten with
    // a NUL.
    EXPECT_EQ(7, seq);
    EXPECT_STREQ("", f2);
    EXPECT_EQ(0, f3);
    EXPECT_STREQ("request", kind);
    EXPECT_STREQ("rfc", proto);
    EXPECT_STREQ("alpha:4000", sender);
    // Of the 39 bytes after the head, 28 are header and semicolon and one is the closing NUL,
    // which leaves 10 for the body.
    EXPECT_EQ(10, blen);
    EXPECT_EQ(std::string("0bm,f,0,u,"), std::string(body, (size_t)blen));
}

// Sequence numbers and the third field read as decimal numbers the way
// strtol reads them, whatever their spelling.
TEST(WireParse, NumberFieldsOfEverySpelling) {
    struct {
        const char *seq, *f3;
        long want_seq, want_f3;
    } cases[] = {
        {"7", "0", 7, 0},
        {"000000042", "000000000", 42, 0},
        {"0000000042", "0000000000012", 42, 12},
        {"123456789", "987654321", 123456789, 987654321},
        {"1234567890", "4294967296", 1234567890, 4294967296L},
        {"+5", "-3", 5, -3},
        {" 5", "  6", 5, 6},
        {"5x", "6z", 5, 6},
        {"", "", 0, 0},
        {"-2147483648", "x", -2147483648L, 0},
    };
    for (auto &c : cases) {
        std::string f = frame_of(std::string(c.seq) + ",," + c.f3 + ",reply,rfc,h:1", "");
        std::vector<char> buf(f.begin(), f.end());
        long seq = -1, f3 = -1;
        // Results that are not wanted may be passed as null. The whole header is still checked.
        ASSERT_EQ(1, rfc_parse_msg(buf.data(), (int)buf.size(), &seq, nullptr, &f3, nullptr, nullptr, nullptr,
                                   nullptr, nullptr))
            << c.seq;
        EXPECT_EQ(c.want_seq, seq) << c.seq;
        EXPECT_EQ(c.want_f3, f3) << c.f3;
    }
}

TEST(WireParse, BodyWithZeroBytesKeepsItsLength) {
    // The length is given because building from the literal alone would stop at the first zero
    // byte. The semicolon and comma belong to the body, since the header ended at an earlier
    // semicolon.
    std::string body("a\0b\0c;,", 7);
    std::string f = frame_of("1,,0,reply,rfc,h:1", body);
    std::vector<char> buf(f.begin(), f.end());
    char *b;
    int blen = 0;
    ASSERT_EQ(1, rfc_parse_msg(buf.data(), (int)buf.size(), nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &b, &blen));
    EXPECT_EQ(body, std::string(b, (size_t)blen));
}

TEST(WireParse, MalformedHeadersAreRefused) {
    const char *cases[] = {
        "!RFC!,00000010;1,,0,reply,rfc",           // no semicolon before the body
        "!RFC!,00000010;1,,0,reply;body,a,b,c,d",  // too few fields; commas of the body do not count
        "!RFC!00000010;1,,0,reply,rfc,h:1;",       // no comma after the prefix
        "!RFC!,00000010,1,,0,reply,rfc,h:1,",      // no semicolon at all
        "XRFC!,00000010;1,,0,reply,rfc,h:1;",      // bad prefix
    };
    for (const char *c : cases) {
        // The closing NUL is added to every case, so a refusal comes from the header and not from
        // a missing end.
        std::string f = std::string(c) + std::string(1, '\0');
        std::vector<char> buf(f.begin(), f.end());
        // Cleared each round, so the error found on top is that of this case and not one left by
        // the case before.
        emi_clear(0);
        EXPECT_EQ(0, rfc_parse_msg(buf.data(), (int)buf.size(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr))
            << c;
        EXPECT_EQ(EMI_RFC_BAD_MSG_PARSE, emi_top(0)) << c;
    }
    // A frame without its closing zero byte.
    std::string f = "!RFC!,00000020;1,,0,reply,rfc,h:1;x";
    // Here the header is well formed and the last byte is the x of the body, so the missing NUL
    // alone causes the refusal.
    std::vector<char> buf(f.begin(), f.end());
    emi_clear(0);
    EXPECT_EQ(0, rfc_parse_msg(buf.data(), (int)buf.size(), nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr));
    EXPECT_EQ(EMI_RFC_BAD_MSG_PARSE, emi_top(0));
    emi_clear(0);
}

// Every field at every place within the eight-byte steps the splitter takes:
// fields of 1 to 17 characters, a sender holding commas, a body holding
// separators and zero bytes, and a request whose arguments hold commas.
TEST(WireParse, FieldsAtEveryPlace) {
    for (int a = 1; a <= 17; a++) {
        for (int b = 1; b <= 17; b += 4) {
            std::string seq(1, '7');
            // A 7 with up to eight zeros behind it, at most 700000000, so the number changes
            // length but stays within 32 bits.
            seq += std::string((size_t)(a % 9), '0');
            std::string kind = a % 2 ? "request" : "reply";
            // The second field is empty for every third a. The protocol has 1 to 5 characters,
            // which shifts the fields behind it.
            std::string f2(a % 3 == 0 ? 0 : (size_t)b, 'x'), proto((size_t)(1 + a % 5), 'p');
            // The sender is the last header field and runs up to the semicolon, so the commas
            // added for b of 13 and 17 must stay in it.
            std::string sender = std::string((size_t)a, 'h') + ":1" + (b > 9 ? ",x,y" : "");
            std::string body = std::string((size_t)b, 'm') + ",f;" + std::string(1, '\0') + ",u,";
            std::string f = frame_of(seq + "," + f2 + ",0," + kind + "," + proto + "," + sender, body);
            std::vector<char> buf(f.begin(), f.end());
            long sq = -1, f3 = -1;
            char *g2, *k, *pr, *se, *bo;
            int blen = -1;
            ASSERT_EQ(1, rfc_parse_msg(buf.data(), (int)buf.size(), &sq, &g2, &f3, &k, &pr, &se, &bo, &blen))
                << f;
            EXPECT_EQ(atol(seq.c_str()), sq) << f;
            EXPECT_EQ(f2, g2) << f;
            EXPECT_EQ(0, f3) << f;
            EXPECT_EQ(kind, k) << f;
            EXPECT_EQ(proto, pr) << f;
            EXPECT_EQ(sender, se) << f;
            EXPECT_EQ(body, std::string(bo, (size_t)blen)) << f;
            // Split where it was cut and joined again, it is the frame as it came.
            std::vector<char> again(f.begin(), f.end());
            char *cuts[8];
            ASSERT_EQ(1, rfc_split_msg(again.data(), (int)again.size(), cuts, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr));
            // The cuts remember where separators were overwritten, and joining puts them back. The
            // comparison covers the whole buffer, so a separator put back wrongly would show.
            rfc_join_msg(cuts);
            EXPECT_EQ(f, std::string(again.begin(), again.end()));
        }
        // Module and function together are always 18 characters, so the comma between them moves
        // one place each round while the fields behind keep nearly the same place. The user is
        // empty when a is 7 or 14.
        std::string mod((size_t)a, 'm'), fn((size_t)(18 - a), 'f'), user((size_t)(a % 7), 'u');
        std::string args = "l3,a,bl" + std::string(1, '\0') + ",";
        // A request is cut at its first four commas only. Those in the arguments, and the zero
        // byte there, must come through untouched.
        std::string b = "0b" + mod + "," + fn + "," + std::to_string(a) + "," + user + "," + args;
        int kind = -1, rt = -1, priv = -1, given = -1, alen = -1;
        char *m, *f, *u, *ar;
        ASSERT_EQ(
            1, rfc_parse_request(b.data(), (int)b.size(), &kind, &rt, &m, &f, &priv, &given, &u, &ar, &alen))
            << b;
        EXPECT_EQ(mod, m);
        EXPECT_EQ(fn, f);
        EXPECT_EQ(a, priv);
        EXPECT_EQ(1, given);
        EXPECT_EQ(user, u);
        EXPECT_EQ(args, std::string(ar, (size_t)alen));
    }
}

// The privilege counts as given only if the whole field is a number that fits an int. Otherwise it
// reads as 0 with given at 0, and the request is still accepted.
TEST(WireRequest, PrivilegeFieldTable) {
    struct {
        const char *body;
        int priv;
        int given;
    } cases[] = {
        {"0bm,f,0,u,", 0, 1},           {"0bm,f,12,u,", 12, 1},   {"0bm,f,-3,u,", -3, 1},
        {"0bm,f,x,u,", 0, 0},           {"0bm,f,12abc,u,", 0, 0}, {"0bm,f,,u,", 0, 0},
        {"0bm,f,99999999999,u,", 0, 0},
    };
    for (auto &c : cases) {
        std::string b = c.body;
        // The privilege starts at -7, a value no case expects, so a 0 afterwards was written by
        // the parser.
        int kind = -1, rt = -1, priv = -7, given = -1, alen = -1;
        char *m, *f, *u, *args;
        ASSERT_EQ(1, rfc_parse_request(b.data(), (int)b.size(), &kind, &rt, &m, &f, &priv, &given, &u, &args,
                                       &alen))
            << c.body;
        EXPECT_EQ(0, kind);
        EXPECT_EQ(1, rt);
        EXPECT_STREQ("m", m);
        EXPECT_STREQ("f", f);
        EXPECT_STREQ("u", u);
        EXPECT_EQ(c.priv, priv) << c.body;
        EXPECT_EQ(c.given, given) << c.body;
        // Nothing follows the fourth comma, which means empty arguments and not a malformed
        // request.
        EXPECT_EQ(0, alen);
    }
}

TEST(WireRequest, ArgumentsFollowTheUserComma) {
    // The first two characters are the kind and the return type with no comma between them or
    // behind them: 1, then m for type 12, then the module "mod".
    std::string b = std::string("1mmod,fn,0,joe,a5l2,hi");
    char *args;
    int alen = 0, kind = 0, rt = 0;
    ASSERT_EQ(1, rfc_parse_request(b.data(), (int)b.size(), &kind, &rt, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, &args, &alen));
    EXPECT_EQ(1, kind);
    EXPECT_EQ(12, rt);
    // The arguments are returned as they came, with their own comma, because only their length
    // marks the end.
    EXPECT_EQ(std::string("a5l2,hi"), std::string(args, (size_t)alen));
}

TEST(WireRequest, MissingCommaIsRefused) {
    // Four commas are required. The first case has three, and the last two are too short even for
    // the kind and the return type.
    const char *cases[] = {"0bm,f,0,u", "0bm", "0", ""};
    for (const char *c : cases) {
        std::string b = c;
        emi_clear(0);
        EXPECT_EQ(0, rfc_parse_request(b.data(), (int)b.size(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr))
            << c;
        EXPECT_EQ(EMI_RFC_BAD_REQUEST, emi_top(0));
    }
    emi_clear(0);
}

TEST(WireRequest, BuildRefusesNamesWithCommas) {
    Rfc_set_user("u");
    // A comma in a name would shift all the fields behind it for the reader, so no request is
    // built and null is returned.
    EXPECT_EQ(nullptr, rfc_build_request(0, 1, "a,b", "f"));
    EXPECT_EQ(EMI_RFC_NAME_COMMA, emi_top(0));
    emi_clear(0);
    Rfc_set_active_privilege(-5);
    // The active privilege and the user come from process settings and not from arguments. Type 17
    // becomes the letter r, and a negative privilege keeps its sign.
    EXPECT_STREQ("1rmod,fn,-5,u,", rfc_build_request(1, 17, "mod", "fn"));
    Rfc_set_active_privilege(0);
    Rfc_set_user("");
    // An empty user still keeps its comma, so the number of fields stays the same.
    EXPECT_STREQ("0bm,f,0,,", rfc_build_request(0, 1, "m", "f"));
}

// The eight-digit length fields of frame and greeting heads, read and
// written: every byte next to the digits, above them in other columns of the
// byte table, and the values at both ends.
TEST(WireDigits, EightDigitFieldsReadAndWritten) {
    // Exactly eight digits are accepted. Signs, blanks and letters give -1, as do '/' and ':', the
    // characters directly below '0' and above '9'. Some literals are split because a hex escape
    // would swallow the digits after it.
    struct {
        const char *text;
        long want;
    } reads[] = {
        {"00000000", 0},
        {"00000001", 1},
        {"10000000", 10000000},
        {"12345678", 12345678},
        {"99999999", 99999999},
        {"09876543", 9876543},
        {"0000000/", -1},
        {"0000000:", -1},
        {"/0000000", -1},
        {":0000000", -1},
        {"0000 001", -1},
        {"+0000001", -1},
        {"-0000001", -1},
        {"0000\x00"
         "001",
         -1},
        {"\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7", -1},
        {"0000\xf9\xff"
         "01",
         -1},
        {"\xfa"
         "1234567",
         -1},
        {"p0000000", -1},
    };
    for (auto &r : reads) {
        // Eight bytes without a closing NUL, as the field stands inside a head, so the reader may
        // not count on an end mark.
        char b[8];
        memcpy(b, r.text, 8);
        EXPECT_EQ(r.want, rfc_digits8(b)) << r.text;
    }
    for (uint32_t v : {0u, 7u, 10u, 99u, 100u, 9999u, 10000u, 12345678u, 99999999u}) {
        // The writer sets eight digits and no NUL. The zeroed ninth byte makes the result a C
        // string for the comparison.
        char out[9] = {};
        rfc_put_digits8(out, v);
        char want[16];
        snprintf(want, sizeof want, "%08u", v);
        EXPECT_STREQ(want, out) << v;
        // Reading back what was written ties both directions together, with leading zeros: 7
        // becomes "00000007" and then 7 again.
        EXPECT_EQ((long)v, rfc_digits8(out)) << v;
    }
}

// The header's fixed words match whole: no prefix, no longer word, no
// other case, and a NUL where the word still goes on ends the match.
TEST(WireWords, FixedWordsMatchWhole) {
    // The case "repl", NUL, "y" is built with its length so that the zero byte stays inside. It
    // has a y further on but must not pass for "reply".
    struct {
        std::string text;
        bool reply, request;
    } cases[] = {
        {"reply", true, false},    {"request", false, true},   {"repl", false, false},
        {"replyx", false, false},  {"requests", false, false}, {"", false, false},
        {"Reply", false, false},   {"re", false, false},       {std::string("repl\0y", 6), false, false},
        {"requesT", false, false},
    };
    for (auto &c : cases) {
        std::vector<char> buf(c.text.begin(), c.text.end());
        // The words are compared up to a NUL, which the parser leaves behind each field; the empty
        // case is a single NUL.
        buf.push_back('\0');
        EXPECT_EQ(c.reply, rfc_is_text(buf.data(), "reply")) << c.text;
        EXPECT_EQ(c.request, rfc_is_text(buf.data(), "request")) << c.text;
    }
    EXPECT_TRUE(rfc_is_text("rfc", "rfc"));
    EXPECT_FALSE(rfc_is_text("rfcx", "rfc"));
    EXPECT_FALSE(rfc_is_text("rf", "rfc"));
}

TEST(WireGreeting, FormatAndChecks) {
    // The greeting's length counts the address alone, 10 for "alpha:4000". Unlike a frame it has
    // no closing NUL.
    EXPECT_EQ("!RFC_ADDRESS!00000010;alpha:4000", rfc_format_greeting("alpha:4000"));
    int n = 0;
    EXPECT_EQ(1, rfc_check_greeting_head("!RFC_ADDRESS!00000010;", &n));
    EXPECT_EQ(10, n);
    // Refused are a length of 0, a length of 512, a wrong letter in the prefix, a letter among the
    // digits and a comma in place of the semicolon.
    const char *bad_heads[] = {"!RFC_ADDRESS!00000000;", "!RFC_ADDRESS!00000512;", "!RFC_ADDRESX!00000010;",
                               "!RFC_ADDRESS!0000001a;", "!RFC_ADDRESS!00000010,"};
    for (const char *h : bad_heads) EXPECT_EQ(0, rfc_check_greeting_head(h, &n)) << h;
    // An address is a host, a colon and a port, with an optional further part after a second
    // colon. Host and port may not be empty, the port must be a number in range, and the
    // separators of the header, comma and semicolon, are refused.
    struct {
        const char *text;
        int ok;
    } addrs[] = {{"h:1", 1},      {"alpha:4000:10.0.0.5", 1},
                 {"h", 0},        {":4000", 0},
                 {"h:", 0},       {"h:abc", 0},
                 {"h:0", 0},      {"h:70000", 0},
                 {"h:40 00", 0},  {"h:4000\x01", 0},
                 {"h:4000,x", 0}, {"h:4000;", 0},
                 {"h:4000:x", 1}};
    for (auto &a : addrs) EXPECT_EQ(a.ok, rfc_check_address_text(a.text, (int)strlen(a.text))) << a.text;
    // The four characters "h:1:" and 508 more make 512, one too many. With one character less, 511
    // is accepted, which agrees with the head that refuses 00000512.
    std::string longaddr = "h:1:" + std::string(508, 'x');
    EXPECT_EQ(0, rfc_check_address_text(longaddr.c_str(), (int)longaddr.size()));
    longaddr.pop_back();
    EXPECT_EQ(1, rfc_check_address_text(longaddr.c_str(), (int)longaddr.size()));
}

TEST(WireDump, SecretArgumentsAndTheirRepliesAreMasked) {
    // This request has to be dumped first: its number 31 is remembered, so that the reply with the
    // same number can be masked below.
    std::string req = frame_of("31,,0,request,rfc,h:1", "0mum,set_password,0,joe,l6,s3cret");
    // The mask changes only the shown text. The length field still says 56, the size of the full
    // frame.
    EXPECT_EQ("!RFC!,00000056;31,,0,request,rfc,h:1;0mum,set_password,0,joe,****",
              rfc_dump_frame(req.data(), (int)req.size()));
    // The same reply body under number 32 is shown in full, because no request with masked
    // arguments was dumped under that number.
    std::string other = frame_of("32,,0,reply,rfc,h:1", "l6,s3cret");
    // c_str ends the expected text at the closing NUL, which the dump leaves out.
    EXPECT_EQ(std::string(other.c_str()), rfc_dump_frame(other.data(), (int)other.size()));
    std::string rep = frame_of("31,,0,reply,rfc,h:1", "l6,s3cret");
    EXPECT_EQ("!RFC!,00000030;31,,0,reply,rfc,h:1;****", rfc_dump_frame(rep.data(), (int)rep.size()));
    std::string plain = frame_of("33,,0,request,rfc,h:1", "0mm,echo,0,joe,l2,hi");
    EXPECT_EQ(std::string(plain.c_str()), rfc_dump_frame(plain.data(), (int)plain.size()));
    std::string bad = "!RFC!,garbage";
    EXPECT_EQ(bad, rfc_dump_frame(bad.data(), (int)bad.size()));
    // A frame that cannot be parsed is shown as it is, and the failed parse must leave no error
    // behind for the caller.
    EXPECT_EQ(1, emi_empty(0));
}

TEST_F(WireTest, DumpOfASentRequestHidesThePassword) {
    int peer = -1;
    connect_pair("beta:5000", &peer);
    std::string body = "0mum,Irfc_zemrc_write_password,0,joe,l6,s3cret";
    int ok = 0;
    std::string text = capture_stderr([&] {
        // The dump is switched on and off inside the capture, so its text lands in the string and
        // later tests stay quiet.
        Rfc_set_dump(1);
        ok = rfc_send_msg("beta:5000", "", 0, "request", "rfc", body.data(), (int)body.size(), 0, 0);
        Rfc_set_dump(0);
    });
    EXPECT_EQ(1, ok);
    // Module, function, privilege and user stay readable, which shows that the dump was written.
    // Looking only for the missing password would also pass with no output.
    EXPECT_NE(std::string::npos, text.find("Irfc_zemrc_write_password,0,joe,****")) << text;
    EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
    close(peer);
}

// The head's length field is not the parser's to judge: well formed, with
// a letter, short or missing, the fields behind it split the same way.
TEST(WireParse, HeadsOfEveryShapeSplitAlike) {
    // Takes the literal as an array, so its size is known and embedded zero bytes are kept. The
    // minus one drops the NUL the compiler adds; the one written out at the end stays as the
    // frame's own.
    auto S = [](const auto &lit) { return std::string(lit, sizeof lit - 1); };
    struct {
        std::string frame;  // with its closing NUL
        int id;             // 0: parsed
    } cases[] = {
        {S("!RFC!,00000025;7,,0,reply,rfc,h:1;body\0"), 0},
        {S("!RFC!,0000002x;7,,0,reply,rfc,h:1;body\0"), 0},
        {S("!RFC!,12;7,,0,reply,rfc,h:1;body\0"), 0},
        {S("!RFC!,;7,,0,reply,rfc,h:1;body\0"), 0},
        {S("!RFC!,00000025;7,,0,reply,rfc,h:1\0"), EMI_RFC_BAD_MSG_PARSE},
        {S("!RFC!,00000025;\0"), EMI_RFC_BAD_MSG_PARSE},
        {S("!RFC!,00000025;7,,0,re;ply,rfc,h:1;body\0"), EMI_RFC_BAD_MSG_PARSE},
        {S("!RFC!;00000025,7,,0,reply,rfc,h:1;body\0"), EMI_RFC_BAD_MSG_PARSE},
    };
    // The refused cases have no semicolon behind the header, nothing behind the head, a semicolon
    // before the six fields are complete, or a semicolon where the comma after the prefix belongs.
    for (auto &c : cases) {
        std::vector<char> buf(c.frame.begin(), c.frame.end());
        long seq = 0;
        char *kind = nullptr, *sender = nullptr, *body = nullptr;
        int blen = -1;
        emi_clear(0);
        int ok = rfc_parse_msg(buf.data(), (int)buf.size(), &seq, nullptr, nullptr, &kind, nullptr, &sender,
                               &body, &blen);
        EXPECT_EQ(c.id == 0, ok == 1) << c.frame;
        if (c.id) {
            EXPECT_EQ(c.id, emi_top(0)) << c.frame;
            continue;
        }
        EXPECT_EQ(7, seq) << c.frame;
        EXPECT_STREQ("reply", kind) << c.frame;
        EXPECT_STREQ("h:1", sender) << c.frame;
        EXPECT_EQ("body", std::string(body, (size_t)blen)) << c.frame;
    }
    emi_clear(0);
}

// NUL bytes inside header fields and request names are refused, never cut
// at; sequence numbers past the 32-bit counter and return-type letters that
// name no basetype are refused.
TEST(WireParse, HostileHeadersAndRequestNamesAreRefused) {
    // Accepted numbers run from -2147483648 to 2147483647. One step past either end is refused,
    // and so is a number too long even for strtol, which would otherwise come back as a limit
    // value.
    struct {
        std::string head;
        int id;  // 0: accepted
    } frames[] = {
        {"7,,0,request,rfc,alpha:4000", 0},
        {"2147483647,,0,reply,rfc,h:1", 0},
        {"-2147483648,,0,reply,rfc,h:1", 0},
        {"2147483648,,0,reply,rfc,h:1", EMI_RFC_BAD_SEQNO},
        {"99999999999999999999999,,0,reply,rfc,h:1", EMI_RFC_BAD_SEQNO},
        {"-2147483649,,0,reply,rfc,h:1", EMI_RFC_BAD_SEQNO},
        {std::string("7,,0,requ\0est,rfc,alpha:4000", 28), EMI_RFC_FIELD_NUL},
        {std::string("7,,0,request,rfc,alpha:4000\0evil", 32), EMI_RFC_FIELD_NUL},
        {std::string("7\0"
                     "99,,0,reply,rfc,h:1",
                     19),
         EMI_RFC_FIELD_NUL},
        {std::string("7,,0,reply,r\0fc,h:1", 19), EMI_RFC_FIELD_NUL},
    };
    for (auto &c : frames) {
        // The same body goes behind every head, also behind replies, since parsing a frame does
        // not look into its body.
        std::string f = frame_of(c.head, "0bm,f,0,u,");
        std::vector<char> buf(f.begin(), f.end());
        emi_clear(0);
        int ok = rfc_parse_msg(buf.data(), (int)buf.size(), nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
        EXPECT_EQ(c.id == 0, ok == 1) << c.head;
        if (c.id) {
            EXPECT_EQ(c.id, emi_top(0)) << c.head;
        }
    }
    // Letters such as b, t and r name a type, while a, s, u and the capital B do not. A NUL in
    // module, function or user is refused because a C string would end there and name something
    // else.
    struct {
        std::string body;
        int id;
    } bodies[] = {
        {"0bm,f,0,u,", 0},
        {"0tm,f,0,u,", 0},
        {"0rm,f,0,u,", 0},
        {"0am,f,0,u,", EMI_RFC_BAD_RETTYPE},
        {"0sm,f,0,u,", EMI_RFC_BAD_RETTYPE},
        {"0um,f,0,u,", EMI_RFC_BAD_RETTYPE},
        {"0Bm,f,0,u,", EMI_RFC_BAD_RETTYPE},
        {std::string("0bm\0x,f,0,u,", 12), EMI_RFC_FIELD_NUL},
        {std::string("0bm,f\0x,0,u,", 12), EMI_RFC_FIELD_NUL},
        {std::string("0bm,f,0,u\0root,", 15), EMI_RFC_FIELD_NUL},
        {std::string("0bm,f,0,u,l3,a' b", 17), 0},  // arguments are checked by their decoder
    };
    for (auto &c : bodies) {
        // The parser writes into the body, so each case is parsed in a copy and the table stays
        // whole for the messages.
        std::string b = c.body;
        emi_clear(0);
        int ok = rfc_parse_request(b.data(), (int)b.size(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(c.id == 0, ok == 1) << c.body;
        if (c.id) {
            EXPECT_EQ(c.id, emi_top(0)) << c.body;
        }
    }
    emi_clear(0);
}

// Where a header or a request has more than one fault, the one reported is
// the same however the parse looks for them: a missing separator before a
// NUL inside the header; a NUL inside a request name before a missing comma
// behind it, and a missing comma's message showing the body up to the first
// name found.
TEST(WireParse, FirstFaultDecidesTheMessage) {
    // The bytes of a literal, NULs included.
    auto S = [](const auto &lit) { return std::string(lit, sizeof lit - 1); };
    struct {
        bool request;
        std::string text;
        int id;
        // For a frame the expected text is "(!RFC!)", the part before the first comma. For a
        // request it is kind, type and module, such as "(0bm)".
        const char *shown;  // in the message; nil: not checked
    } cases[] = {
        {false, S("!RFC!,00000010;7\0,,0,reply"), EMI_RFC_BAD_MSG_PARSE, "(!RFC!)"},
        {false, S("!RFC!,00000010;7\0,,0,reply;"), EMI_RFC_BAD_MSG_PARSE, "(!RFC!)"},
        {false,
         S("!RFC!,0000\0"
           "010;7,,0,reply,rfc,h:1;"),
         EMI_RFC_FIELD_NUL, nullptr},
        {false, S("!RFC!,00000010;7,,0,reply,rfc,h\0:1;b"), EMI_RFC_FIELD_NUL, nullptr},
        {false, S("!RFC!,00000010;7,,0,reply,rfc,h:1;b\0,"), 0, nullptr},
        {true, S("0bm\0x,f"), EMI_RFC_FIELD_NUL, nullptr},
        {true, S("0bm,f,0\0"), EMI_RFC_BAD_REQUEST, "(0bm)"},
        {true, S("0bmod,f,0,u\0x"), EMI_RFC_BAD_REQUEST, "(0bmod)"},
        {true, S("0bmod"), EMI_RFC_BAD_REQUEST, "(0bmod)"},
        {true, S("0bm,f,0,u,\0"), 0, nullptr},
    };
    for (auto &c : cases) {
        std::string t = c.text;
        // Only a frame ends with a NUL of its own. A request body is measured by its length, and a
        // NUL added here would count as part of it.
        if (!c.request) t.push_back('\0');
        std::vector<char> buf(t.begin(), t.end());
        emi_clear(0);
        int ok = c.request ? rfc_parse_request(buf.data(), (int)buf.size(), nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                           : rfc_parse_msg(buf.data(), (int)buf.size(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(c.id == 0, ok == 1) << c.text;
        if (c.id) {
            // The id on top shows which of two faults won. A frame with a NUL and too few
            // separators must give the parse error and not the one for the NUL.
            EXPECT_EQ(c.id, emi_top(0)) << c.text;
        }
        if (c.shown) {
            EXPECT_NE(std::string(emi_gettop(0)).find(c.shown), std::string::npos) << emi_gettop(0);
        }
    }
    emi_clear(0);
}
