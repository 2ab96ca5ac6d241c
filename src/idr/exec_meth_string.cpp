// The built-in methods of strings and binaries. Each body runs in the method
// frame (exec_meth.cpp): receiver and arguments are checked, the result is
// pushed or dropped there.
#include "bnry.h"
#include "dstr.h"
#include "dutl.h"
#include "dval.h"
#include "emi.h"
#include "exec_meth.h"
#include "exec_ops.h"

const char *exec_meth_text(const METH_CALL *c, int i) {
    return dstr_text((const dstr *)c->arg[i]->ptrval);
}

namespace {

dstr *text_of(const METH_CALL *c) {
    return (dstr *)c->recv->ptrval;
}

// A new string or binary result in the call's context; 0 when none was made.
int body_result(METH_CALL *c, int bt, void *body) {
    if (body == nullptr) return 0;
    c->res = xo_body(bt, c->mtx, body);
    return 1;
}

// Length of a UTF-8 sequence starting with byte b (1 for a stray byte).
int utf8_len(unsigned char b) {
    if (b >= 0xF0 && b <= 0xF4) return 4;
    if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    return 1;
}

// Byte offsets of the characters of a text: characters are UTF-8 sequences; a
// malformed or cut sequence counts as one character per byte.
int utf8_next(const unsigned char *t, int len, int at) {
    int k = utf8_len(t[at]);
    if (k == 1 || at + k > len) return at + 1;
    for (int j = 1; j < k; j++)
        if ((t[at + j] & 0xC0) != 0x80) return at + 1;
    return at + k;
}

int utf8_count(const char *text, int len) {
    const unsigned char *t = (const unsigned char *)text;
    int n = 0;
    for (int at = 0; at < len; at = utf8_next(t, len, at)) n++;
    return n;
}

// Byte offset of character number c (clipped to the length).
int utf8_offset(const char *text, int len, int c) {
    const unsigned char *t = (const unsigned char *)text;
    int at = 0;
    while (c-- > 0 && at < len) at = utf8_next(t, len, at);
    return at;
}

}  // namespace

// ---- strings ----

int exec_meth_string_length(METH_CALL *c) {
    c->res = xo_int(dstr_length(text_of(c)));
    return 1;
}

int exec_meth_string_substr(METH_CALL *c) {
    return body_result(c, BT_STRING,
                       dstr_substr(c->mtx, text_of(c), exec_meth_int(c, 0), exec_meth_int(c, 1)));
}

int exec_meth_string_parse(METH_CALL *c) {
    return dstr_parse(c->mtx, text_of(c), exec_meth_text(c, 0), exec_meth_int(c, 1), &c->res);
}

int exec_meth_string_rest(METH_CALL *c) {
    return body_result(c, BT_STRING, dstr_substr(c->mtx, text_of(c), exec_meth_int(c, 0), -1));
}

int exec_meth_string_chop(METH_CALL *c) {
    dstr_strip_suffix(text_of(c), exec_meth_text(c, 0), 0);
    return body_result(c, BT_STRING, dstr_dup(c->mtx, text_of(c)));
}

int exec_meth_string_replace(METH_CALL *c) {
    // The new text takes the receiver's place, in the receiver's context.
    MTXID owner = c->recv->utlval;
    dstr *old = text_of(c);
    DVAL nv;
    nv.tword = 0;
    if (!dstr_replace(owner, old, exec_meth_text(c, 0), exec_meth_text(c, 1), exec_meth_int(c, 2), &nv))
        return 0;
    dstr *copy = dstr_dup(c->mtx, (const dstr *)nv.ptrval);
    if (copy == nullptr) {
        dstr_free(owner, (dstr *)nv.ptrval);
        return 0;
    }
    dstr_free(owner, old);
    c->recv->ptrval = nv.ptrval;
    return body_result(c, BT_STRING, copy);
}

int exec_meth_string_index(METH_CALL *c) {
    return dstr_index(c->mtx, text_of(c), exec_meth_text(c, 0), &c->res, 0);
}

int exec_meth_string_rindex(METH_CALL *c) {
    return dstr_index(c->mtx, text_of(c), exec_meth_text(c, 0), &c->res, 1);
}

int exec_meth_string_regindex(METH_CALL *c) {
    return dstr_regindex(c->mtx, text_of(c), exec_meth_text(c, 0), &c->res, 0);
}

int exec_meth_string_rregindex(METH_CALL *c) {
    return dstr_regindex(c->mtx, text_of(c), exec_meth_text(c, 0), &c->res, 1);
}

int exec_meth_string_extract(METH_CALL *c) {
    return dstr_extract(c->mtx, text_of(c), exec_meth_text(c, 0), exec_meth_int(c, 1), &c->res);
}

int exec_meth_string_split(METH_CALL *c) {
    return dstr_split(c->mtx, text_of(c), exec_meth_text(c, 0), &c->res);
}

int exec_meth_string_to_idral(METH_CALL *c) {
    DVAL v;
    v.tword = 0;
    const char *text = dstr_text(text_of(c));
    const char *end = text + dstr_length(text_of(c));
    const char *after = dutl_asc2dval_n(c->mtx, text, end, &v);
    if (after == nullptr) return 0;
    while (after < end && (*after == ' ' || *after == '\t' || *after == '\n' || *after == '\r')) after++;
    if (after != end) {
        // Text after the value: the receiver is not one text form.
        xo_release(&v);
        EMI(2, EMI_DVAL_BAD_TEXT);
        return 0;
    }
    v.tword |= DVAL_GENERIC_BIT;
    c->res = v;
    return 1;
}

int exec_meth_string_hex2bin(METH_CALL *c) {
    return body_result(c, BT_BINARY, bnry_from_hex(c->mtx, text_of(c)));
}

int exec_meth_string_get_char_count(METH_CALL *c) {
    c->res = xo_int(utf8_count(dstr_text(text_of(c)), dstr_length(text_of(c))));
    return 1;
}

int exec_meth_string_length_in_acp(METH_CALL *c) {
    // The active code page is UTF-8: its length is the byte length.
    c->res = xo_int(dstr_length(text_of(c)));
    return 1;
}

int exec_meth_string_substr_in_chars(METH_CALL *c) {
    int32_t a = exec_meth_int(c, 0), b = exec_meth_int(c, 1);
    const char *t = dstr_text(text_of(c));
    int len = dstr_length(text_of(c));
    int from = utf8_offset(t, len, a < 0 ? 0 : a);
    int to = b == -1 ? len : b < 1 ? from : from + (utf8_offset(t + from, len - from, b));
    dstr *s = dstr_create(c->mtx, nullptr, to - from);
    if (s != nullptr) s = dstr_append_raw(c->mtx, s, t + from, (size_t)(to - from));
    return body_result(c, BT_STRING, s);
}

// ---- binaries ----

int exec_meth_binary_length(METH_CALL *c) {
    c->res = xo_int(bnry_length((const bnry *)c->recv->ptrval));
    return 1;
}

int exec_meth_binary_concatenate(METH_CALL *c) {
    DVAL *a = c->arg[0];
    // An unset argument appends nothing.
    if (dval_is_init(a) && a->ptrval != nullptr && !bnry_concat(c->recv, a)) return 0;
    if (!c->keep) {
        c->has = 0;
        return 1;
    }
    return body_result(c, BT_BINARY, bnry_dup(c->mtx, (const bnry *)c->recv->ptrval));
}

int exec_meth_binary_bin2hex(METH_CALL *c) {
    return body_result(c, BT_STRING, bnry_hex(c->mtx, nullptr, c->recv));
}

int exec_meth_binary_slice(METH_CALL *c) {
    int32_t a = exec_meth_int(c, 0);
    // A negative start counts from the first byte.
    return body_result(
        c, BT_BINARY, bnry_substr(c->mtx, (const bnry *)c->recv->ptrval, a < 0 ? 0 : a, exec_meth_int(c, 1)));
}
