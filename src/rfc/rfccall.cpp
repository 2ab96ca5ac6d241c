// Outgoing calls: a request to an RFC address, and the wait for its reply
// while the engine keeps serving. Calls to the own address run locally.
#include <cstring>
#include <string>

#include "emi.h"
#include "rfc_int.h"
#include "rfcup_int.h"

namespace {
// Carries out one call from start to end: a call to the own address runs the request handler
// directly, any other is sent as a frame and matched to its reply by address and sequence number.
// The order is fixed: send, read the sequence number, allow replies to it, wait, fetch the reply,
// drop the reply entry, copy the body out. The wait may serve other requests, so whatever must
// survive it is held in locals.
int g_dgram_timeout = RFC_DEFAULT_DGRAM_TIMEOUT;

// The word "self" matches without knowing the own address; while that address is still empty,
// nothing else does.
int is_self(const char *addr) {
    if (strcmp(addr, "self") == 0) return 1;
    const char *own = Rfc_self_addr();
    return *own && Rfc_addrs_equal(addr, own);
}
}  // namespace

int Rfc_set_dgram_timeout(int seconds) {
    if (seconds < 1) return 0;
    g_dgram_timeout = seconds;
    return 1;
}

// Nil, empty, or a keyword whose address is empty all end up as the own address. The result is
// borrowed text, so copy it before anything that may change those addresses.
const char *rfc_map_address(const char *addr) {
    const char *out = addr ? addr : "";
    if (strcmp(out, "master") == 0)
        out = Rfc_master_addr();
    else if (strcmp(out, "caller") == 0)
        out = Rfc_caller_addr();
    else if (strcmp(out, "self") == 0)
        out = Rfc_self_addr();
    if (!*out) out = Rfc_self_addr();
    return out;
}

// The handler works on body itself, so the caller must pass writable memory. Without a handler the
// call returns 0 with an empty result.
int rfc_call_local(MTXID mtx, char *body, int bodylen, char **result, int *resultlen) {
    *result = nullptr;
    *resultlen = 0;
    // A copy, because the next line replaces the caller; it is put back after the handler so that
    // an enclosing request sees its own caller again.
    std::string caller = Rfc_caller_addr();
    Rfc_set_caller(Rfc_self_addr());
    RFC_REQHANDLER h = Rfc_get_request_handler();
    rfc_g.exec_depth++;
    int ok = h ? h(mtx, body, bodylen, result, resultlen) : 0;
    rfc_g.exec_depth--;
    Rfc_set_caller(caller.c_str());
    return ok ? 1 : 0;
}

int rfc_call_by_name(MTXID mtx, const char *addr, int timeout, const char *body, int bodylen, char **result,
                     int *resultlen) {
    *result = nullptr;
    *resultlen = 0;
    if (!addr) addr = "";
    if (is_self(addr)) {
        // The handler splits the body in place: give it a copy.
        std::string copy(body ? body : "", body ? (size_t)bodylen : 0);
        // Makes the zero byte part of the copy; bodylen still counts the body alone.
        copy.push_back('\0');
        return rfc_call_local(mtx, copy.data(), bodylen, result, resultlen);
    }
    // The mapped text may live in a buffer that a nested request changes.
    std::string to = rfc_map_address(addr);
    rfc_trace("[%s] making direct call to %s\n", rfc_g.self.c_str(), to.c_str());
    if (!rfc_send_msg(to.c_str(), "", 0, "request", "rfc", body, bodylen, 0, timeout < 0 ? 1 : 0)) {
        EMI(2, EMI_RFC_SEND_MSG_FAILED);
        return 0;
    }
    if (timeout < 0) return 1;
    // Read before the wait, since a request served meanwhile may send frames of its own and move
    // the last number. The cast avoids sign extension: with a 64-bit long, -1 would become
    // 4294967295.
    long seqno = (long)(uint32_t)rfc_last_seqno();
    if (!rfc_allow_replies(to.c_str(), seqno)) {
        EMI(2, EMI_RFC_ALLOW_REPLIES_FAILED);
        return 0;
    }
    // A datagram may be lost: without a connection a wait is always bounded.
    int bounded = 0;
    // Timeout 0 means no limit. bounded remembers that the limit was put in here, so running out
    // of time is still reported as an error below.
    if (timeout == 0 && !rfc_find_conn(to.c_str())) {
        timeout = g_dgram_timeout;
        bounded = 1;
    }
    int ok = rfc_wait(to.c_str(), (int)seqno, timeout);
    if (!ok) {
        rfc_delete_replies(to.c_str(), seqno);
        return 0;
    }
    if (rfc_count_replies(to.c_str(), seqno) == 0) {
        rfc_delete_replies(to.c_str(), seqno);
        // No reply within a limit the caller chose is no error: timeout 5 returns 1 with *result
        // nil. A caller that gave 0 expected a reply and gets 0.
        if (timeout == 0 || bounded) {
            EMI(2, EMI_RFC_COUNT_REPLIES_FAILED);
            return 0;
        }
        return 1;
    }
    int len = 0;
    char *frame = rfc_get_reply(to.c_str(), seqno, &len);
    // The frame was taken out first and belongs to this function from here on, so each later exit
    // frees it.
    if (!rfc_delete_replies(to.c_str(), seqno)) {
        if (frame) mtx_free(rfc_mtx(), frame);
        EMI(2, EMI_RFC_DELETE_REPLIES_FAILED);
        return 0;
    }
    if (!frame) {
        EMI(2, EMI_RFC_PARSE_MSG_FAILED);
        return 0;
    }
    char *rbody = nullptr;
    int rlen = 0;
    if (!rfc_parse_msg(frame, len, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &rbody, &rlen)) {
        mtx_free(rfc_mtx(), frame);
        EMI(2, EMI_RFC_PARSE_MSG_FAILED);
        return 0;
    }
    if (rlen > 0) {
        // The body lies inside the frame, so it is copied to the caller's mtx before the frame
        // goes. A body of 3 bytes takes 4 and reports 3; an empty one leaves *result nil and still
        // succeeds.
        char *copy = (char *)mtx_alloc(mtx, (size_t)rlen + 1);
        if (!copy) {
            mtx_free(rfc_mtx(), frame);
            EMI(2, EMI_RFC_MTX_ALLOC);
            return 0;
        }
        memcpy(copy, rbody, (size_t)rlen);
        copy[rlen] = '\0';
        *result = copy;
        *resultlen = rlen;
    }
    mtx_free(rfc_mtx(), frame);
    return 1;
}
