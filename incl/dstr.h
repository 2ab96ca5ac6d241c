// String bodies (dstr): growable NUL-terminated texts in a memory context, the
// engine's text builder, and string values (basetype 12).
#pragma once
#include <cstdint>
#include <cstdio>
#include "dval.h"
#include "mtx.h"

// Body header; the text (capacity bytes) follows it. The reported capacity grows
// exactly as asked; the block itself keeps a hidden reserve so that appends
// run in amortised constant time.
struct dstr {
    uint32_t capacity;  // bytes for the text including its NUL; at least 8
    uint32_t used;      // length + 1
};
// Largest capacity a body may have (larger requests are refused with EMI_STR_TOO_LARGE).
#define DSTR_MAX_CAPACITY 0x7FFFF000u

dstr *dstr_create(MTXID mtx, const char *text, int length);
// A body holding alen bytes of a and then blen bytes of b (NUL bytes
// included), with the capacity dstr_create gives a text of that length.
dstr *dstr_join(MTXID mtx, const char *a, size_t alen, const char *b, size_t blen);
// A body holding the decimal text of v (a '-' in front of a negative one)
// joined with k's text (nil: none), k's first when before, as dstr_join
// makes it; but nil without a message when the block cannot be had at once
// (mtx_try_alloc) or the text would be past the limit.
dstr *dstr_try_join_int(MTXID mtx, int32_t v, const dstr *k, bool before);
dstr *dstr_grow(MTXID mtx, dstr *d, unsigned capacity);
// A body is one block of its context.
inline int dstr_free(MTXID mtx, dstr *d) {
    if (d != nullptr) mtx_free(mtx, d);
    return 1;
}
int dstr_clear(dstr *d);
dstr *dstr_append(MTXID mtx, dstr *d, const char *text, int length);
dstr *dstr_appendc(MTXID mtx, dstr *d, int byte);
dstr *dstr_set(MTXID mtx, dstr *d, const char *text, int length);
dstr *dstr_cat(MTXID mtx, dstr *d, const dstr *other);
dstr *dstr_dup(MTXID mtx, const dstr *d);
dstr *dstr_substr(MTXID mtx, const dstr *d, int start, int count);
int dstr_strip_suffix(dstr *d, const char *suffix, int length);
int dstr_search(const dstr *d, const char *pattern, int length);
char *dstr_text(const dstr *d);
int dstr_length(const dstr *d);
char *dstr_reverse(MTXID mtx, const char *text, int length);
// Appends length bytes exactly as given (NUL bytes included).
dstr *dstr_append_raw(MTXID mtx, dstr *d, const char *bytes, size_t length);
// The bytes (not inside d's body) put in front of d's text.
dstr *dstr_prepend_raw(MTXID mtx, dstr *d, const char *bytes, size_t length);
// Hands a body from one context to another (mtx_move of its block).
int dstr_move(MTXID dst, MTXID src, dstr *d);
// Turns a body into its plain NUL-terminated text: the text moves to the
// start of the body's own block, which is then freed as any block of its
// context (mtx_free of the text). The body is gone.
char *dstr_unwrap(dstr *d);

// Cell operations.
char *dstr_dval_text(const DVAL *cell);
int dstr_assign(DVAL *dst, DVAL *src, int copy);
int dstr_dump(const DVAL *cell, int indent, FILE *stream);
int dstr_size(const DVAL *cell);
int dstr_index(MTXID mtx, const dstr *d, const char *needle, DVAL *result, int last);
// Text form (both forms: a string is written the same way).
dstr *dstr_dval2asc(MTXID mtx, dstr *text, const DVAL *cell);
// The most bytes the form of the set string body s takes (each byte escaped),
// and the form itself written at o, which has that room; answers its end.
uint64_t dstr_form_room(const dstr *s);
char *dstr_put_form(char *o, const dstr *s);
const char *dstr_asc2dval(MTXID mtx, const char *pos, const char *end, DVAL *cell);
// As dstr_asc2dval; with nonul a decoded NUL byte fails the decode.
const char *dstr_decode(MTXID mtx, const char *pos, const char *end, DVAL *cell, int nonul);
// Appends length bytes with case conversion: the first byte by the one-character
// flags when one is on, the others (or all) by the all-characters flags.
dstr *dstr_append_case(MTXID mtx, dstr *d, const char *text, int length, int upper_first, int lower_first,
                       int upper_all, int lower_all);

// Operations with regular expressions (the pattern is compiled in mtx for the
// call; one that does not compile gives 0 after EMI_RE_COMPILE).
struct REGEXP;
int dstr_match(MTXID mtx, const char *text, const char *pattern);
int dstr_regindex(MTXID mtx, const dstr *d, const char *pattern, DVAL *result, int last);
int dstr_regexp_pos(const char *text, int length, REGEXP *regexp);
int dstr_extract(MTXID mtx, dstr *d, const char *pattern, int remove, DVAL *result);
int dstr_replace(MTXID mtx, const dstr *d, const char *pattern, const char *replacement, int global,
                 DVAL *result);
dstr *dstr_expand_repl(MTXID mtx, dstr *scratch, REGEXP *regexp, const char *replacement);
int dstr_parse(MTXID mtx, const dstr *d, const char *pattern, int global, DVAL *result);
int dstr_split(MTXID mtx, const dstr *d, const char *pattern, DVAL *result);
