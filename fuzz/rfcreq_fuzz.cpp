// libFuzzer target: any bytes as a frame body behind a request header. The
// first byte chooses what the rest is: even, a whole frame (prefix, length,
// header and body, as read from a connection); odd, a request body alone.
// The request body is split into its names, privilege and user, and its
// arguments are decoded as a remote call's arguments are. Nothing may crash,
// leak or read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dutl.h"
#include "emi.h"
#include "mtx.h"
#include "rfc.h"

namespace {

// Decodes the arguments one after another, at most as many as a call takes.
void decode_args(const char *pos, const char *end) {
    MTXID mtx = mtx_open(__FILE__, __LINE__);
    for (int n = 0; n < 32 && pos < end && *pos; n++) {
        DVAL cell;
        memset(&cell, 0, sizeof cell);
        const char *next = dutl_xfer2arg(mtx, pos, end, &cell);
        if (next == nullptr || next <= pos) break;
        pos = next;
    }
    mtx_close(mtx);
}

void parse_body(char *body, int len) {
    int callkind = 0, rettype = 0, priv = 0, given = 0, argslen = 0;
    char *module = nullptr, *function = nullptr, *user = nullptr, *args = nullptr;
    if (rfc_parse_request(body, len, &callkind, &rettype, &module, &function, &priv, &given, &user, &args,
                          &argslen))
        decode_args(args, args + argslen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // An exact-size copy, so that a read past the end is caught.
    size_t n = size - 1;
    char *buf = (char *)malloc(n ? n : 1);
    memcpy(buf, data + 1, n);
    if (data[0] & 1) {
        parse_body(buf, (int)n);
    } else {
        long seqno = 0, field3 = 0;
        char *field2 = nullptr, *kind = nullptr, *protocol = nullptr, *sender = nullptr, *body = nullptr;
        int bodylen = 0;
        if (rfc_parse_msg(buf, (int)n, &seqno, &field2, &field3, &kind, &protocol, &sender, &body,
                          &bodylen) &&
            strcmp(kind, "request") == 0)
            parse_body(body, bodylen);
    }
    emi_clear(0);
    free(buf);
    return 0;
}
