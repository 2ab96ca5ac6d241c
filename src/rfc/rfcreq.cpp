// Incoming frames: requests are executed through the request handler and
// answered, replies go to the reply store, pings are dropped.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emi.h"
#include "rfc_int.h"
#include "rfcup_int.h"

sockaddr_in rfc_dgram_src;
int rfc_dgram_src_set = 0;

namespace {

struct stored_reply {
    char *frame;  // in the RFC memory context, with a zero byte behind it
    int len;
};

// One waiting call; replies newest first.
struct reply_reg {
    std::string addr;
    long seqno;
    unsigned long conn;                 // serial of the connection the call went out on; 0: a datagram
    std::vector<stored_reply> replies;  // back() is the newest
};

std::vector<reply_reg *> g_regs;  // newest first

reply_reg *find_reg(long seqno)
{
    for (reply_reg *r : g_regs)
        if ((uint32_t)r->seqno == (uint32_t)seqno) return r;
    return nullptr;
}

void unlink_reg(reply_reg *r)
{
    for (size_t i = 0; i < g_regs.size(); i++)
        if (g_regs[i] == r) {
            g_regs.erase(g_regs.begin() + (long)i);
            break;
        }
}

char *copy_frame(const char *frame, int len)
{
    char *c = (char *)mtx_alloc(rfc_mtx(), (size_t)len + 1);
    if (!c) return nullptr;
    memcpy(c, frame, (size_t)len);
    c[len] = '\0';
    return c;
}

// Whether the datagram source matches the endpoint of addr.
int source_matches(const char *addr, const sockaddr_in *src)
{
    int port = Rfc_get_addr_port(addr);
    if (port < 0 || port != ntohs(src->sin_port)) return 0;
    uint32_t ip = rfc_address_ip(addr);
    if (ip && ip == src->sin_addr.s_addr) return 1;
    // Both ends on this host: the source may be any of its addresses.
    std::string sip = rfc_ip_text(src->sin_addr.s_addr);
    if (ip && rfc_ip_is_local(rfc_ip_text(ip).c_str(), 1) && rfc_ip_is_local(sip.c_str(), 1)) return 1;
    return 0;
}

// A reply frame sent straight to a datagram's source address.
int reply_to_source(const sockaddr_in *src, long seqno, const char *body, int bodylen)
{
    std::string head = std::to_string(seqno) + ",,0,reply,rfc," + Rfc_self_addr();
    long long L = (long long)head.size() + bodylen + 2;
    if (RFC_HEADLEN + L > RFC_UDP_MAX) {
        EMI(2, EMI_RFC_UDP_TOO_LONG);
        return 0;
    }
    char prefix[32];
    snprintf(prefix, sizeof prefix, "!RFC!,%08lld;", L);
    std::string frame = prefix;
    frame += head;
    frame += ';';
    if (bodylen > 0) frame.append(body, (size_t)bodylen);
    frame += '\0';
    if (Rfc_msgsock < 0) {
        EMI(2, EMI_RFC_UNEXPECTED_CONNECT);
        return 0;
    }
    rfc_trace("[%s] sending [%s] to %s via udp on %d\n", rfc_g.self.c_str(), frame.c_str(),
              rfc_ip_text(src->sin_addr.s_addr).c_str(), Rfc_msgsock);
    (void)sendto(Rfc_msgsock, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT, (const sockaddr *)src,
                 sizeof *src);
    return 1;
}

}  // namespace

int rfc_registrations(void) { return (int)g_regs.size(); }

int rfc_allow_replies(const char *addr, long seqno)
{
    reply_reg *r = new (std::nothrow) reply_reg;
    if (!r) {
        EMI(2, EMI_RFC_MTX_ALLOC);
        return 0;
    }
    r->addr = addr ? std::string(addr, strnlen(addr, RFC_ADDR_MAX)) : "";
    r->seqno = seqno;
    // The call has just gone out: over this connection, or as a datagram.
    r->conn = addr ? rfc_conn_serial(addr) : 0;
    g_regs.insert(g_regs.begin(), r);
    return 1;
}

int rfc_save_reply(long seqno, const char *sender, const char *frame, int framelen)
{
    (void)sender;
    reply_reg *r = find_reg(seqno);
    if (!r) return 1;
    char *c = copy_frame(frame, framelen);
    if (!c) {
        EMI(2, EMI_RFC_MTX_ALLOC);
        return 0;
    }
    r->replies.push_back({c, framelen});
    return 1;
}

int rfc_save_reply_from(long seqno, const char *connaddr, const sockaddr_in *src, const char *frame, int framelen)
{
    reply_reg *r = find_reg(seqno);
    if (!r) return 1;
    // Only the very connection the request went out on, or for a datagram
    // call the address it went to, may answer it.
    int ok;
    if (connaddr)
        ok = r->conn != 0 && rfc_conn_serial(connaddr) == r->conn;
    else
        ok = r->conn == 0 && src && source_matches(r->addr.c_str(), src);
    if (!ok) {
        rfc_trace("[%s] reply %ld from elsewhere dropped\n", rfc_g.self.c_str(), seqno);
        return 1;
    }
    return rfc_save_reply(seqno, connaddr, frame, framelen);
}

int rfc_count_replies(const char *addr, long seqno)
{
    (void)addr;
    reply_reg *r = find_reg(seqno);
    return r ? (int)r->replies.size() : 0;
}

char *rfc_get_reply(const char *addr, long seqno, int *len)
{
    (void)addr;
    reply_reg *r = find_reg(seqno);
    if (!r || r->replies.empty()) return nullptr;
    stored_reply s = r->replies.back();
    r->replies.pop_back();
    if (len) *len = s.len;
    if (r->replies.empty()) {
        unlink_reg(r);
        delete r;
    }
    return s.frame;
}

int rfc_delete_replies(const char *addr, long seqno)
{
    (void)addr;
    reply_reg *r = find_reg(seqno);
    if (!r) return 1;
    unlink_reg(r);
    for (auto &s : r->replies) mtx_free(rfc_mtx(), s.frame);
    delete r;
    return 1;
}

int rfc_exec_request(long seqno, const char *kind, const char *protocol, const char *sender, char *body,
                     int bodylen)
{
    (void)kind;
    (void)protocol;
    sockaddr_in src{};
    int from_dgram = rfc_dgram_src_set;
    if (from_dgram) src = rfc_dgram_src;
    rfc_dgram_src_set = 0;
    std::string caller = Rfc_caller_addr();
    Rfc_set_caller(sender);
    int priv = Rfc_get_active_privilege();
    char *result = nullptr;
    int resultlen = 0;
    RFC_REQHANDLER h = Rfc_get_request_handler();
    rfc_g.exec_depth++;
    int ok = h ? h(rfc_mtx(), body, bodylen, &result, &resultlen) : 0;
    rfc_g.exec_depth--;
    Rfc_set_active_privilege(priv);
    if (!ok) {
        if (result) mtx_free(rfc_mtx(), result);
        result = nullptr;
        resultlen = 0;
    }
    Rfc_set_caller(caller.c_str());
    int sent = 1;
    if (seqno != 0) {
        // A datagram request is answered to its source only.
        if (from_dgram)
            sent = reply_to_source(&src, seqno, result, resultlen);
        else
            sent = rfc_send_msg(sender, "", 0, "reply", "rfc", result, resultlen, (int)seqno, 1);
        if (!sent) EMI(2, EMI_RFC_SEND_MSG_FAILED);
    }
    if (result) mtx_free(rfc_mtx(), result);
    if (!sent) return 0;
    if (!ok) {
        EMI(2, EMI_RFC_REMOTE_FAILED);
        return 0;
    }
    return 1;
}

int recv_msg(const char *connaddr, char *frame, int framelen, int *malformed)
{
    if (malformed) *malformed = 0;
    sockaddr_in src{};
    int from_dgram = rfc_dgram_src_set;
    if (from_dgram) src = rfc_dgram_src;
    rfc_dgram_src_set = 0;
    std::string copy(frame, (size_t)framelen);
    copy.push_back('\0');
    long seqno = 0;
    char *kind = nullptr, *protocol = nullptr, *sender = nullptr, *body = nullptr;
    int bodylen = 0;
    if (!rfc_parse_msg(copy.data(), framelen, &seqno, nullptr, nullptr, &kind, &protocol, &sender, &body,
                       &bodylen)) {
        if (malformed) *malformed = 1;
        EMI(2, EMI_RFC_PARSE_MSG_FAILED);
        return 1;
    }
    // Who sent it: the connection's greeting, or the datagram's source (the
    // header's sender field is the peer's own claim).
    std::string who = connaddr ? connaddr : sender;
    if (!connaddr && from_dgram) who = rfc_ip_text(src.sin_addr.s_addr) + ":" + rfc_num(ntohs(src.sin_port));
    if (strcmp(kind, "reply") == 0) {
        if (!rfc_save_reply_from(seqno, connaddr, from_dgram ? &src : nullptr, frame, framelen)) {
            EMI(2, EMI_RFC_SAVE_REPLY_FAILED);
            return 0;
        }
        return 1;
    }
    if (strcmp(kind, "request") == 0) {
        if (strcmp(protocol, "rfc") != 0) {
            EMI(2, EMI_RFC_BAD_MSG_RECV, protocol);
            std::string b(body, strnlen(body, (size_t)bodylen));
            if (b.size() > 200) b.resize(200);
            EMI(2, EMI_RFC_BAD_MSG_RECV, b.c_str());
            return 0;
        }
        if (from_dgram) {
            rfc_dgram_src = src;
            rfc_dgram_src_set = 1;
        }
        return rfc_exec_request(seqno, kind, protocol, who.c_str(), body, bodylen);
    }
    return 1;
}
