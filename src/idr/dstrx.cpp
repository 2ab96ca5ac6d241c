// String operations with regular expressions: match, search, extract,
// replace, parse and split.
#include <cstring>

#include "dary.h"
#include "dint.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "regexp.h"

namespace {
// A compiled pattern, freed when the operation ends.
struct Prog {
    // The context regcomp allocated in; the destructor must hand the program back to this same
    // one.
    MTXID mtx;
    // Null when the pattern did not compile, so users test it before the first regexec and return
    // 0.
    REGEXP *re;
    Prog(MTXID m, const char *pattern) : mtx(m), re(regcomp(m, pattern)) {}
    ~Prog() {
        if (re != nullptr) mtx_free(mtx, re);
    }
};

// Turns result into an empty array of strings. The template is a local cell that dary_init reads
// through ptrval; when that fails the pointer is cleared, since it would outlive T.
bool start_strings(MTXID mtx, DVAL *result) {
    DVAL T;
    T.tword = 0;
    dval_set(&T, BT_STRING, 0, MTXID_BAD, 0);
    result->tword = 0;
    dval_set(result, BT_ARRAY, ABSP, mtx, 0);
    result->ptrval = &T;
    if (!dary_init(result, 0)) {
        result->ptrval = nullptr;
        return false;
    }
    return true;
}

// Appends n bytes of s as a new last element. The slot is made before its text, so a failed
// allocation has to drop it again or the array would end in an unfilled element.
bool push_string(DVAL *arr, const char *s, size_t n) {
    int i = dary_size(arr);
    DVAL *e = dary_elmt(arr, i, 1);
    if (e == nullptr) return false;
    MTXID em = dary_elmt_mtx(arr);
    dstr *d = dstr_create(em, nullptr, (int)n);
    // The raw append is needed for n = 0: dstr_create given a text and length 0 would take strlen
    // of it, up to the end of the subject. With n = 0 the raw append returns at once and does not
    // read s.
    if (d != nullptr) d = dstr_append_raw(em, d, s, n);
    if (d == nullptr) {
        dary_drop_last(arr);
        return false;
    }
    dint_set_body(e, BT_STRING, em, d);
    return true;
}

// Hands d over to result. Whatever result held before is overwritten, not freed.
void set_string(DVAL *result, MTXID mtx, dstr *d) {
    result->tword = 0;
    dval_set(result, BT_STRING, INIT | ABSP, mtx, 0);
    result->ptrval = d;
}
}  // namespace

int dstr_match(MTXID mtx, const char *text, const char *pattern) {
    return regexp_match_once(mtx, pattern, text);
}

int dstr_regexp_pos(const char *text, int length, REGEXP *regexp) {
    (void)length;
    if (!regexec(regexp, text)) return -1;
    return (int)(regexp->startp[0] - text);
}

int dstr_regindex(MTXID mtx, const dstr *d, const char *pattern, DVAL *result, int last) {
    Prog pr(mtx, pattern);
    if (pr.re == nullptr) return 0;
    const char *t = dstr_text(d);
    int L = (int)strlen(t);
    int p = dstr_regexp_pos(t, L, pr.re);
    // The start of the search moves on while a match is still found; the first k without one puts
    // the last match at k - 1. For "ab" in "abcab" k = 1, 2 and 3 still match, k = 4 does not, so
    // p is 3.
    if (last && p >= 0) {
        int k = 1;
        while (k <= L && regexec(pr.re, t + k)) k++;
        p = k - 1;
    }
    result->tword = 0;
    // No match is still a success: the value is -1 and the return is 1. The return is 0 when the
    // pattern does not compile.
    dval_set(result, BT_INTEGER, INIT, MTXID_BAD, p);
    return 1;
}

// Takes the text of the last group, or of the whole match when the pattern has no groups. No
// match, or an empty one, gives an empty string and leaves d as it is.
int dstr_extract(MTXID mtx, dstr *d, const char *pattern, int remove, DVAL *result) {
    Prog pr(mtx, pattern);
    if (pr.re == nullptr) return 0;
    char *t = dstr_text(d);
    const char *s = nullptr, *e = nullptr;
    int l = -1;
    if (regexec(pr.re, t)) {
        int n = regexp_nsub(pr.re);
        l = n > 0 ? regexp_subexp(pr.re, n - 1, &s, &e) : regexp_match_span(pr.re, &s, &e);
    }
    // Copied before the removal below, because s points into d's own text.
    dstr *r = l > 0 ? dstr_create(mtx, nullptr, l) : dstr_create(mtx, nullptr, 0);
    if (r != nullptr && l > 0) r = dstr_append_raw(mtx, r, s, (size_t)l);
    if (r == nullptr) return 0;
    if (remove && l >= 1) {
        size_t off = (size_t)(s - t);
        // The terminator is counted in used, so it moves along with the tail. Removing 3 bytes at
        // offset 2 from "abcdef" (used 7) moves 7 - 2 - 3 = 2 bytes, "f" and the NUL, and leaves
        // used at 4.
        memmove(t + off, t + off + (size_t)l, d->used - off - (size_t)l);
        d->used -= (uint32_t)l;
    }
    set_string(result, mtx, r);
    return 1;
}

// Builds the replacement for the current match in scratch, which is emptied first and may move as
// it grows, so callers go on with the returned pointer. Null means an append failed.
dstr *dstr_expand_repl(MTXID mtx, dstr *scratch, REGEXP *regexp, const char *replacement) {
    dstr_clear(scratch);
    // u and l change one character and are used up by the next piece written; U and L hold until
    // \E.
    int u = 0, l = 0, U = 0, L = 0;
    const char *r = replacement;
    while (*r != '\0' && scratch != nullptr) {
        if (*r == '&') {
            // A bare "&" is the whole match as well.
            const char *s, *e;
            int n = regexp_match_span(regexp, &s, &e);
            if (n > 0) scratch = dstr_append_case(mtx, scratch, s, n, u, l, U, L);
            u = l = 0;
            r++;
            continue;
        }
        if (*r != '\\') {
            const char *run = r;
            while (*r != '\0' && *r != '\\' && *r != '&') r++;
            scratch = dstr_append_case(mtx, scratch, run, (int)(r - run), u, l, U, L);
            u = l = 0;
            continue;
        }
        char c = r[1];
        // A lone backslash at the end stands for itself. It must stop here, as stepping two bytes
        // would pass the terminator.
        if (c == '\0') {
            scratch = dstr_append_case(mtx, scratch, "\\", 1, u, l, U, L);
            u = l = 0;
            break;
        }
        r += 2;
        if (c == '&' || c == '0') {
            const char *s, *e;
            int n = regexp_match_span(regexp, &s, &e);
            if (n > 0) scratch = dstr_append_case(mtx, scratch, s, n, u, l, U, L);
            u = l = 0;
        } else if (c >= '1' && c <= '9') {
            int k = c - '0';
            const char *s, *e;
            if (k <= regexp_nsub(regexp)) {
                int n = regexp_subexp(regexp, k - 1, &s, &e);
                if (n >= 1) {
                    scratch = dstr_append_case(mtx, scratch, s, n, u, l, U, L);
                    u = l = 0;
                }
            }
        } else if (c == 'E' || c == 'e') {
            u = l = U = L = 0;
        } else if (c == 'U') {
            U = 1;
        } else if (c == 'L') {
            L = 1;
        } else if (c == 'u') {
            u = 1;
        } else if (c == 'l') {
            l = 1;
        } else if (c == '\\') {
            scratch = dstr_append_raw(mtx, scratch, "\\", 1);
        } else {
            // An unknown escape is kept whole, backslash included.
            char two[2] = {'\\', c};
            scratch = dstr_append_case(mtx, scratch, two, 2, u, l, U, L);
            u = l = 0;
        }
    }
    return scratch;
}

int dstr_replace(MTXID mtx, const dstr *d, const char *pattern, const char *replacement, int global,
                 DVAL *result) {
    Prog pr(mtx, pattern);
    if (pr.re == nullptr) return 0;
    dstr *out = dstr_create(mtx, nullptr, 0);
    // Without a backslash or & the replacement is the same for all matches and is appended
    // directly, with no scratch body.
    bool expand = strpbrk(replacement, "\\&") != nullptr;
    dstr *scratch = expand ? dstr_create(mtx, nullptr, 0) : nullptr;
    if (out == nullptr || (expand && scratch == nullptr)) return 0;
    const char *p = dstr_text(d);
    size_t rl = strlen(replacement);
    // Stopping at the end of the text keeps an empty match there from being replaced: "x*" by "-"
    // in "abc" gives "-a-b-c".
    while (*p != '\0' && out != nullptr && regexec(pr.re, p)) {
        const char *s = pr.re->startp[0], *e = pr.re->endp[0];
        out = dstr_append_raw(mtx, out, p, (size_t)(s - p));
        if (out == nullptr) break;
        if (scratch != nullptr) {
            scratch = dstr_expand_repl(mtx, scratch, pr.re, replacement);
            out = scratch ? dstr_cat(mtx, out, scratch) : nullptr;
        } else {
            out = dstr_append_raw(mtx, out, replacement, rl);
        }
        if (out == nullptr) break;
        p = e;
        if (e == s && *e != '\0') {
            // An empty match: the next byte is kept and the search goes on after it.
            out = dstr_append_raw(mtx, out, e, 1);
            p = e + 1;
        }
        if (!global) break;
    }
    if (scratch != nullptr) dstr_free(mtx, scratch);
    // Length 0 means strlen here: everything after the last replaced match is added.
    if (out != nullptr) out = dstr_append(mtx, out, p, 0);
    if (out == nullptr) return 0;
    set_string(result, mtx, out);
    return 1;
}

int dstr_parse(MTXID mtx, const dstr *d, const char *pattern, int global, DVAL *result) {
    Prog pr(mtx, pattern);
    if (pr.re == nullptr) return 0;
    if (!start_strings(mtx, result)) return 0;
    const char *p = dstr_text(d);
    while (regexec(pr.re, p)) {
        int n = regexp_nsub(pr.re);
        const char *next;
        if (n == 0) {
            if (!push_string(result, pr.re->startp[0], (size_t)(pr.re->endp[0] - pr.re->startp[0]))) return 0;
            next = pr.re->endp[0];
        } else {
            for (int i = 0; i < n; i++) {
                const char *s, *e;
                int l = regexp_subexp(pr.re, i, &s, &e);
                if (!push_string(result, s, l > 0 ? (size_t)l : 0)) return 0;
            }
            // The search goes on after the last group, not after the whole match: "(a)a" on "aaa"
            // matches at 0 and again at 1, giving two strings.
            next = pr.re->endp[n];
        }
        if (!global) break;
        if (next <= p) {
            // No progress: go on after one byte, or end at the end of the text.
            if (*p == '\0') break;
            next = p + 1;
        }
        p = next;
    }
    return 1;
}

int dstr_split(MTXID mtx, const dstr *d, const char *pattern, DVAL *result) {
    Prog pr(mtx, pattern);
    if (pr.re == nullptr) return 0;
    if (!start_strings(mtx, result)) return 0;
    const char *p = dstr_text(d);
    // An empty match at p would make no progress, so it ends the splitting and the rest stays one
    // piece.
    while (regexec(pr.re, p) && pr.re->endp[0] != p) {
        if (!push_string(result, p, (size_t)(pr.re->startp[0] - p))) return 0;
        p = pr.re->endp[0];
    }
    // The rest is pushed even when empty: "a,b," split at "," gives "a", "b" and "", and an empty
    // text gives one empty string.
    return push_string(result, p, strlen(p)) ? 1 : 0;
}
