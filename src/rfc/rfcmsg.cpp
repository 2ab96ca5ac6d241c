// The frame format: building and splitting frames, request bodies and greetings.
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ccalls.h"
#include "digits.h"
#include "emi.h"
#include "rfc_int.h"

static uint32_t seq_counter = 0;  // process counter; wraps, 0 is skipped
static int last_seq = 0;

int rfc_last_seqno(void) {
    return last_seq;
}
int rfc_seqno_counter(void) {
    return (int)seq_counter;
}
void rfc_test_set_seqno(uint32_t value) {
    seq_counter = value;
}

long rfc_digits8(const char *p) {
    uint64_t x;
    memcpy(&x, p, 8);
    // Each byte '0'..'9': high nibble 3, and still so with 6 added.
    const uint64_t hi = 0xF0F0F0F0F0F0F0F0ull, zeros = 0x3030303030303030ull;
    if ((x & hi) != zeros || ((x + 0x0606060606060606ull) & hi) != zeros) return -1;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The first digit is the lowest byte: pairs, quads, then all eight.
    x -= zeros;
    x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
    x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
    return (long)((x * 10000 + (x >> 32)) & 0xFFFFFFFFull);
#else
    long v = 0;
    for (int i = 0; i < 8; i++) v = v * 10 + (p[i] - '0');
    return v;
#endif
}

void rfc_put_digits8(char *out, uint32_t v) {
    uint32_t parts[4] = {v / 1000000 % 100, v / 10000 % 100, v / 100 % 100, v % 100};
    for (int i = 0; i < 4; i++) memcpy(out + 2 * i, kDigitPairs.c + 2 * parts[i], 2);
}

// A text field of the header with its length.
struct field_text {
    const char *text;
    size_t len;
};

// A buffer for a frame of total bytes and a zero byte: small when it fits
// (most frames; a nested send, from a callback of the write, has its own),
// else one from the RFC memory context; nil with a message without memory.
static char *frame_buffer(char *small, size_t smallsize, unsigned total) {
    char *frame = total + 1 <= smallsize ? small : (char *)mtx_alloc(rfc_g.mtx, total + 1);
    if (!frame) EMI(2, EMI_RFC_MTX_ALLOC);
    return frame;
}

// Writes "!RFC!," the length L in eight digits (L is at most 99,999,999)
// and the semicolon at frame; the header's place behind them.
static char *put_frame_head(char *frame, long long L) {
    memcpy(frame, RFC_MSG_PREFIX ",", RFC_PREFIXLEN + 1);
    rfc_put_digits8(frame + RFC_PREFIXLEN + 1, (uint32_t)L);
    frame[RFC_HEADLEN - 1] = ';';
    return frame + RFC_HEADLEN;
}

// Builds and sends one frame; the texts are set.
static int send_frame(const char *addr, field_text f2, int field3, field_text kd, field_text pr,
                      const char *body, int bodylen, int seqno, int noreply) {
    if (addr && addr[0] == 'b' && strcmp(addr, "broadcast") == 0) {
        EMI(2, EMI_RFC_BROADCAST_DISABLED);
        return 0;
    }
    if (bodylen < 0 || (bodylen > 0 && !body)) bodylen = 0;
    if (seqno == 0 && !noreply) {
        seq_counter++;
        if (seq_counter == 0) seq_counter = 1;
        seqno = (int)seq_counter;
    }
    const char *field2 = f2.text, *kind = kd.text, *protocol = pr.text;
    size_t f2len = f2.len, kindlen = kd.len, protolen = pr.len;
    char seq[16], num[16];
    size_t seqlen = (size_t)(std::to_chars(seq, seq + sizeof seq, seqno).ptr - seq);
    size_t numlen = (size_t)(std::to_chars(num, num + sizeof num, field3).ptr - num);
    size_t headlen = seqlen + f2len + numlen + kindlen + protolen + rfc_g.self.size() + 5;
    long long L = (long long)headlen + bodylen + 2;
    if (L > RFC_MAX_LENGTH || L > rfc_g.max_frame) {
        EMI(2, EMI_RFC_MSG_TOO_LONG);
        return 0;
    }
    unsigned total = (unsigned)(RFC_HEADLEN + L);
    char small[1024];
    char *frame = frame_buffer(small, sizeof small, total);
    if (!frame) return 0;
    char *w = put_frame_head(frame, L);
    auto put = [&w](const char *t, size_t n) {
        memcpy(w, t, n);
        w += n;
    };
    put(seq, seqlen);
    *w++ = ',';
    put(field2, f2len);
    *w++ = ',';
    put(num, numlen);
    *w++ = ',';
    put(kind, kindlen);
    *w++ = ',';
    put(protocol, protolen);
    *w++ = ',';
    put(rfc_g.self.data(), rfc_g.self.size());
    *w++ = ';';
    if (bodylen > 0) put(body, (size_t)bodylen);
    *w = '\0';
    last_seq = seqno;
    int ok = rfc_send(addr, frame, (int)total, noreply);
    if (frame != small) mtx_free(rfc_g.mtx, frame);
    return ok;
}

int rfc_send_msg(const char *addr, const char *field2, int field3, const char *kind, const char *protocol,
                 const char *body, int bodylen, int seqno, int noreply) {
    if (!field2) field2 = "";
    if (!kind) kind = "";
    if (!protocol) protocol = "";
    return send_frame(addr, {field2, strlen(field2)}, field3, {kind, strlen(kind)},
                      {protocol, strlen(protocol)}, body, bodylen, seqno, noreply);
}

int rfc_send_reply(const char *addr, const char *body, int bodylen, int seqno) {
    if (!addr || (addr[0] == 'b' && strcmp(addr, "broadcast") == 0))
        return send_frame(addr, {"", 0}, 0, {"reply", 5}, {"rfc", 3}, body, bodylen, seqno, 1);
    if (bodylen < 0 || (bodylen > 0 && !body)) bodylen = 0;
    // Every field of a reply's header but the sequence number is the same in
    // each: kept as one text until the own address changes.
    static std::string tail_self, tail = ",,0,reply,rfc,;";
    if (tail_self != rfc_g.self) {
        tail_self = rfc_g.self;
        tail = ",,0,reply,rfc," + tail_self + ";";
    }
    char seq[16];
    size_t seqlen = (size_t)(std::to_chars(seq, seq + sizeof seq, seqno).ptr - seq);
    long long L = (long long)(seqlen + tail.size()) + bodylen + 1;
    if (L > RFC_MAX_LENGTH || L > rfc_g.max_frame) {
        EMI(2, EMI_RFC_MSG_TOO_LONG);
        return 0;
    }
    unsigned total = (unsigned)(RFC_HEADLEN + L);
    int n = rfc_conn_for(addr);
    // Written straight into the connection's output when it is held there
    // for the batch's end; else on the stack and sent.
    char small[1024];
    char *held = rfc_held_room(n, (int)total);
    char *frame = held ? held : frame_buffer(small, sizeof small, total);
    if (!frame) return 0;
    char *w = put_frame_head(frame, L);
    memcpy(w, seq, seqlen);
    w += seqlen;
    memcpy(w, tail.data(), tail.size());
    w += tail.size();
    if (bodylen > 0) memcpy(w, body, (size_t)bodylen);
    w[bodylen] = '\0';
    last_seq = seqno;
    if (held) return 1;
    int ok = rfc_send_on(n, addr, frame, (int)total, 1);
    if (frame != small) mtx_free(rfc_g.mtx, frame);
    return ok;
}

// Leading decimal digits with sign, as strtol; saturates on overflow.
static long lead_number(const char *t) {
    return strtol(t, nullptr, 10);
}

// A field of one to nine digits as its value; -1 for any other text, which
// the general parse takes.
static long plain_digits(const char *t) {
    long v = 0;
    int n = 0;
    for (; t[n] >= '0' && t[n] <= '9'; n++) {
        if (n == 9) return -1;
        v = v * 10 + (t[n] - '0');
    }
    return n > 0 && t[n] == '\0' ? v : -1;
}

// A sequence number must fit the signed 32-bit counter it answers.
static bool seqno_fits(const char *t) {
    errno = 0;
    long long v = strtoll(t, nullptr, 10);
    return errno != ERANGE && v >= INT_MIN && v <= INT_MAX;
}

namespace {
constexpr uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;

// The high bit of each byte of v that is zero, and no other bit (exact: no
// carry crosses a byte).
inline uint64_t zero_bytes(uint64_t v) {
    return ~(((v & kLow7) + kLow7) | v | kLow7);
}

// Calls mark(q) for each byte q in [p, end) that is a, b or a zero byte, in
// order, until mark returns false. Eight bytes are looked at in one step, so
// that the short fields of a header or a request cost no call per field.
template <class F>
inline void scan_marks(char *p, char *end, char a, char b, F mark) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t wa = kOnes * (unsigned char)a, wb = kOnes * (unsigned char)b;
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        for (uint64_t m = zero_bytes(w) | zero_bytes(w ^ wa) | zero_bytes(w ^ wb); m; m &= m - 1)
            if (!mark(p + (__builtin_ctzll(m) >> 3))) return;
    }
#endif
    for (; p < end; p++)
        if ((*p == a || *p == b || *p == '\0') && !mark(p)) return;
}
}  // namespace

// The cuts of a frame whose prefix and length are in their fixed places and
// whose header holds no zero byte: the comma after the prefix, the semicolon
// after the length, the header's first five commas and the semicolon ending
// it. false when the frame is any other, for split_general to judge. *seq
// receives the sequence number when it was read on the way, else -1.
static bool split_plain(char *frame, char *end, char *cuts[8], long *seq) {
    if (end - frame < RFC_HEADLEN + 1 || frame[RFC_PREFIXLEN] != ',' || frame[RFC_HEADLEN - 1] != ';')
        return false;
    uint64_t length;
    memcpy(&length, frame + RFC_PREFIXLEN + 1, 8);
    if (zero_bytes(length) | zero_bytes(length ^ (kOnes * ';'))) return false;
    cuts[0] = frame + RFC_PREFIXLEN;
    cuts[1] = frame + RFC_HEADLEN - 1;
    int n = 2;
    bool ok = false;
    // Fields 2 to 5 of the requests and replies of this protocol are the same
    // in every frame: behind the sequence number's digits they are compared
    // whole, and only the sender is searched for the header's end.
    char *q = frame + RFC_HEADLEN;
    unsigned long v = 0;
    for (; q < end && *q >= '0' && *q <= '9'; q++) v = v * 10 + (unsigned long)(*q - '0');
    long digits = q - (frame + RFC_HEADLEN);
    struct fixed_mid {
        const char *text;
        long len;
        int commas[5];
    };
    static const fixed_mid mids[2] = {{",,0,request,rfc,", 16, {0, 1, 3, 11, 15}},
                                      {",,0,reply,rfc,", 14, {0, 1, 3, 9, 13}}};
    for (const fixed_mid &m : mids) {
        if (end - q <= m.len || memcmp(q, m.text, (size_t)m.len) != 0) continue;
        for (int i = 0; i < 5; i++) cuts[2 + i] = q + m.commas[i];
        scan_marks(q + m.len, end, ';', ';', [&](char *at) {
            if (*at == ';') {
                cuts[7] = at;
                ok = true;
            }
            return false;
        });
        // One to nine digits are the number as plain_digits reads them.
        if (ok && digits >= 1 && digits <= 9) *seq = (long)v;
        return ok;
    }
    scan_marks(frame + RFC_HEADLEN, end, ',', ';', [&](char *q) {
        if (*q == ',') {
            if (n < 7) cuts[n++] = q;  // commas of the sender field stay
            return true;
        }
        if (*q == ';' && n == 7) {
            cuts[7] = q;
            ok = true;
        }
        return false;
    });
    return ok;
}

// The separators a frame is cut at, in the order of its cuts.
static const char kCutSeps[8] = {',', ';', ',', ',', ',', ',', ',', ';'};

// The cuts of any frame, searched separator by separator; false with the
// message of the first fault.
static bool split_general(char *frame, char *end, char *cuts[8]) {
    // The header ends at the first semicolon behind the length; separators
    // of the header are searched within it only.
    const char *seps = kCutSeps;
    char *hend = nullptr, *cur = frame;
    for (int i = 0; i < 8; i++) {
        char *lim = (i >= 2 && i < 7 && hend) ? hend : end;
        char *p = i == 7 ? hend : (char *)memchr(cur, seps[i], (size_t)(lim - cur));
        if (!p) {
            EMI(2, EMI_RFC_BAD_MSG_PARSE, "!RFC!");
            return false;
        }
        if (i == 1) {
            hend = (char *)memchr(p + 1, ';', (size_t)(end - p - 1));
            if (!hend) {
                EMI(2, EMI_RFC_BAD_MSG_PARSE, "!RFC!");
                return false;
            }
        }
        cuts[i] = p;
        cur = p + 1;
    }
    // A NUL inside a header field would cut it short: the fields lie
    // between the first comma and the header's end.
    if (memchr(cuts[0] + 1, '\0', (size_t)(hend - cuts[0] - 1))) {
        EMI(2, EMI_RFC_FIELD_NUL, "header");
        return false;
    }
    return true;
}

int rfc_parse_msg(char *frame, int framelen, long *seqno, char **field2, long *field3, char **kind,
                  char **protocol, char **sender, char **body, int *bodylen) {
    char *cuts[8];
    return rfc_split_msg(frame, framelen, cuts, seqno, field2, field3, kind, protocol, sender, body, bodylen);
}

void rfc_join_msg(char *const cuts[8]) {
    for (int i = 0; i < 8; i++) *cuts[i] = kCutSeps[i];
}

int rfc_split_msg(char *frame, int framelen, char *cuts[8], long *seqno, char **field2, long *field3,
                  char **kind, char **protocol, char **sender, char **body, int *bodylen) {
    if (!frame || framelen < RFC_PREFIXLEN || memcmp(frame, RFC_MSG_PREFIX, RFC_PREFIXLEN) != 0) {
        std::string shown =
            frame ? std::string(frame, strnlen(frame, framelen > 0 ? (size_t)framelen : 0)) : "";
        if (shown.size() > 64) shown.resize(64);
        EMI(2, EMI_RFC_BAD_MSG_PARSE, shown.c_str());
        return 0;
    }
    if (frame[framelen - 1] != '\0') {  // the closing zero byte
        EMI(2, EMI_RFC_BAD_MSG_PARSE, "!RFC!");
        return 0;
    }
    char *end = frame + framelen;
    long seq = -1;
    if (!split_plain(frame, end, cuts, &seq) && !split_general(frame, end, cuts)) return 0;
    for (int i = 0; i < 8; i++) *cuts[i] = '\0';
    // cuts[1] ends the length; cuts[2..6] end fields 1..5; cuts[7] ends field 6.
    char *f1 = cuts[1] + 1;
    char *f2 = cuts[2] + 1;
    char *f3 = cuts[3] + 1;
    char *f4 = cuts[4] + 1;
    char *f5 = cuts[5] + 1;
    char *f6 = cuts[6] + 1;
    char *b = cuts[7] + 1;
    if (seq < 0) seq = plain_digits(f1);
    if (seq < 0 && !seqno_fits(f1)) {
        EMI(2, EMI_RFC_BAD_SEQNO, f1);
        return 0;
    }
    if (seqno) *seqno = seq >= 0 ? seq : lead_number(f1);
    if (field2) *field2 = f2;
    if (field3) {
        long v = plain_digits(f3);
        *field3 = v >= 0 ? v : lead_number(f3);
    }
    if (kind) *kind = f4;
    if (protocol) *protocol = f5;
    if (sender) *sender = f6;
    if (body) *body = b;
    if (bodylen) {
        long n = (long)(end - b) - 1;
        *bodylen = n < 0 ? 0 : (int)n;
    }
    return 1;
}

const char *rfc_build_request(int callkind, int rettype, const char *module, const char *function) {
    static std::string buf;
    const char *names[3] = {module ? module : "", function ? function : "", rfc_g.user.c_str()};
    for (const char *n : names) {
        if (strchr(n, ',')) {
            EMI(2, EMI_RFC_NAME_COMMA, n);
            return nullptr;
        }
    }
    char priv[24];
    snprintf(priv, sizeof priv, "%d", rfc_g.active_priv);
    buf.clear();
    buf.push_back((char)('0' + callkind));
    buf.push_back((char)('a' + rettype));
    buf.append(names[0]).append(",").append(names[1]).append(",").append(priv).append(",");
    buf.append(names[2]).append(",");
    return buf.c_str();
}

// A privilege field counts when it is a decimal number (optional sign, at
// least one digit, no overflow of a 32-bit int).
static int decimal_field(const char *t, int *value) {
    long plain = plain_digits(t);
    if (plain >= 0) {
        *value = (int)plain;
        return 1;
    }
    const char *p = t;
    if (*p == '-' || *p == '+') p++;
    if (!isdigit((unsigned char)*p)) return 0;
    for (const char *q = p; *q; q++)
        if (!isdigit((unsigned char)*q)) return 0;
    errno = 0;
    long long v = strtoll(t, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
    *value = (int)v;
    return 1;
}

int rfc_parse_request(char *body, int bodylen, int *callkind, int *rettype, char **module, char **function,
                      int *priv, int *privgiven, char **user, char **args, int *argslen) {
    if (!body || bodylen < 2) {
        EMI(2, EMI_RFC_BAD_REQUEST, "body too short");
        return 0;
    }
    char *end = body + bodylen;
    char *cur = body + 2;
    char *fields[4], *commas[4];
    int found = 0;
    // Most bodies have their four commas before any zero byte: one scan
    // finds them. Any other body takes the search below, which judges it.
    bool nul = false;
    scan_marks(cur, end, ',', ',', [&](char *q) {
        if (*q == '\0') {
            nul = true;
            return false;
        }
        fields[found] = cur;
        commas[found++] = q;
        cur = q + 1;
        return found < 4;
    });
    bool plain = !nul && found == 4;
    if (!plain) {
        cur = body + 2;
        found = 0;
    }
    for (; found < 4; found++) {
        char *p = (char *)memchr(cur, ',', (size_t)(end - cur));
        if (!p) break;
        fields[found] = cur;
        commas[found] = p;
        cur = p + 1;
    }
    // A NUL inside a name field is reported before a missing comma behind it.
    if (!plain && memchr(body + 2, '\0', (size_t)(found > 0 ? commas[found - 1] - (body + 2) : 0))) {
        EMI(2, EMI_RFC_FIELD_NUL, "request name");
        return 0;
    }
    for (int i = 0; i < found; i++) *commas[i] = '\0';
    if (found < 4) {
        std::string shown(body, strnlen(body, (size_t)bodylen));
        if (shown.size() > 64) shown.resize(64);
        EMI(2, EMI_RFC_BAD_REQUEST, shown.c_str());
        return 0;
    }
    int bt = body[1] - 'a';
    if (bt < 1 || bt > BT_LAST || bt == BT_POINTER) {
        char letter[2] = {body[1], '\0'};
        EMI(2, EMI_RFC_BAD_RETTYPE, letter);
        return 0;
    }
    if (callkind) *callkind = body[0] - '0';
    if (rettype) *rettype = body[1] - 'a';
    if (module) *module = fields[0];
    if (function) *function = fields[1];
    int value = 0;
    int given = decimal_field(fields[2], &value);
    if (!given) {
        fprintf(stderr, "Warning -- obsolete RFC protocol detected (%s:%s)!!\n", fields[0], fields[1]);
        fflush(stderr);
        value = 0;
    }
    if (priv) *priv = value;
    if (privgiven) *privgiven = given;
    if (user) *user = fields[3];
    if (args) *args = cur;
    if (argslen) *argslen = (int)(end - cur);
    return 1;
}

std::string rfc_format_greeting(const char *addr) {
    if (!addr) addr = "";
    char head[48];
    snprintf(head, sizeof head, "!RFC_ADDRESS!%08zu;", strlen(addr));
    return std::string(head) + addr;
}

int rfc_check_greeting_head(const char *head, int *len) {
    if (memcmp(head, RFC_GREETING_TAG, RFC_GREETING_TAGLEN) != 0) return 0;
    long n = rfc_digits8(head + RFC_GREETING_TAGLEN);
    if (n < 0 || head[RFC_GREETING_HEADLEN - 1] != ';') return 0;
    if (n < 1 || n > RFC_ADDR_MAX) return 0;
    *len = (int)n;
    return 1;
}

int rfc_check_address_text(const char *text, int len) {
    if (!text || len < 3 || len > RFC_ADDR_MAX) return 0;
    int colon = -1;
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (!isgraph(c) || c == ',' || c == ';') return 0;
        if (c == ':' && colon < 0) colon = i;
    }
    if (colon < 1) return 0;
    int i = colon + 1;
    long port = 0;
    int digits = 0;
    while (i < len && isdigit((unsigned char)text[i]) && digits < 6) {
        port = port * 10 + (text[i] - '0');
        i++;
        digits++;
    }
    if (digits == 0 || port < 1 || port > 65535) return 0;
    return i == len || text[i] == ':';
}

// ---- dumps ----

// Sequence numbers of requests whose reply carries a secret (bounded).
static std::vector<long> secret_replies;

std::string rfc_dump_frame(const char *frame, int framelen) {
    if (!frame || framelen <= 0) return "";
    std::vector<char> copy(frame, frame + framelen);
    copy.push_back('\0');
    std::string plain(frame, strnlen(frame, (size_t)framelen));
    long seq = 0;
    char *kind, *body;
    int blen = 0;
    int tag = etag_new();
    int ok =
        rfc_parse_msg(copy.data(), framelen, &seq, nullptr, nullptr, &kind, nullptr, nullptr, &body, &blen);
    emi_clear(tag);
    etag_delete(tag);
    if (!ok) return plain;
    std::string head = plain.substr(0, (size_t)(body - copy.data()));
    if (strcmp(kind, "reply") == 0) {
        for (size_t i = 0; i < secret_replies.size(); i++)
            if (secret_replies[i] == seq) {
                secret_replies.erase(secret_replies.begin() + (long)i);
                return head + "****";
            }
        return plain;
    }
    if (strcmp(kind, "request") != 0 || blen < 2) return plain;
    std::vector<char> req(body, body + blen);
    char *m, *f, *args;
    int alen = 0;
    // The request parser warns about old privilege fields; a dump stays quiet.
    char *end = req.data() + blen;
    char *p = req.data() + 2;
    char *cuts[4];
    for (int i = 0; i < 4; i++) {
        char *c = (char *)memchr(p, ',', (size_t)(end - p));
        if (!c) return plain;
        *c = '\0';
        cuts[i] = p;
        p = c + 1;
    }
    m = cuts[0];
    f = cuts[1];
    args = p;
    alen = (int)(end - p);
    int hide_args = ccalls_trace_mask_args(f) || !ccalls_trace_args_ok(f);
    int hide_result = hide_args || !ccalls_trace_result_ok(m, f);
    if (hide_result && seq != 0) {
        if (secret_replies.size() >= 1024) secret_replies.erase(secret_replies.begin());
        secret_replies.push_back(seq);
    }
    if (!hide_args || alen == 0) return plain;
    return head + std::string(body, (size_t)(args - req.data())) + "****";
}
