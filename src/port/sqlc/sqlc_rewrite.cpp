// Statement texts for the backend: "?" markers numbered for PostgreSQL and
// Informix matches kept in meaning (SQLite: a registered regexp function
// that runs the pattern itself; PostgreSQL: the "~" operator on a
// translated pattern).
#include <cctype>
#include <cstring>

#include "sqlc_int.h"

namespace {

// One element of a pattern at *p (not "*"): does it match the byte c?
// Moves *p past the element.
bool sqlc_match_one(const char **p, const char *pe, unsigned char c) {
    // Needs *p < pe, since the first byte is read unchecked. Each return path has already moved
    // *p, on a mismatch too, so a caller that may have to retry must pass a copy.
    const char *q = *p;
    if (*q == '?') {
        *p = q + 1;
        return true;
    }
    // The q + 1 < pe test leaves a backslash at the very end of the pattern to the last line,
    // where it matches itself.
    if (*q == '\\' && q + 1 < pe) {
        *p = q + 2;
        return (unsigned char)q[1] == c;
    }
    if (*q == '[') {
        const char *r = q + 1;
        bool neg = r < pe && *r == '^';
        if (neg) r++;
        bool hit = false;
        // A "]" right after "[" or "[^" closes the class at once, so "[]" hits nothing and "[^]"
        // hits every byte. The loop goes on after a hit because r must still reach the closing
        // bracket.
        while (r < pe && *r != ']') {
            unsigned char lo = (unsigned char)*r;
            if (*r == '\\' && r + 1 < pe) lo = (unsigned char)*++r;
            r++;
            unsigned char hi = lo;
            // A "-" forms a range only with a member on both sides: "[a-c]" gives lo 'a' and hi
            // 'c', while in "[a-]" the "-" is read as a member of its own on the next turn.
            if (r + 1 < pe && *r == '-' && r[1] != ']') {
                r++;
                if (*r == '\\' && r + 1 < pe) r++;
                hi = (unsigned char)*r++;
            }
            if (c >= lo && c <= hi) hit = true;
        }
        if (r < pe) {  // a closed class
            *p = r + 1;
            return hit != neg;
        }
        // An unclosed "[" stands for itself.
    }
    *p = q + 1;
    return (unsigned char)*q == c;
}

// A byte for a regular expression, outside and inside brackets.
void sqlc_re_char(std::string *out, char c, bool in_class) {
    // Inside brackets only these few bytes have a meaning to escape; outside, every regular
    // expression operator has to be neutralised so that a literal "." in a pattern matches just a
    // dot.
    const char *special = in_class ? "\\]^-[" : ".^$*+?()[]{}|\\";
    if (strchr(special, c)) out->push_back('\\');
    out->push_back(c);
}

bool sqlc_word_char(char c) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values, which is undefined
    // behaviour.
    return isalnum((unsigned char)c) || c == '_' || c == '$';
}

}  // namespace

// Greedy scan with one point of return. star_p is the pattern after the latest "*", star_s the
// text position tried for it; a mismatch lets that star swallow one more byte and resumes there.
// "a*bc" on "abbc": the star first takes nothing, "b" matches, "c" fails on the second "b", the
// star takes one byte, then "bc" fits. Earlier stars need no retry, as the latest one can absorb
// whatever they would.
int sqlc_match(const char *pat, size_t plen, const char *s, size_t slen) {
    const char *p = pat, *pe = pat + plen, *se = s + slen;
    const char *star_p = nullptr, *star_s = nullptr;
    while (s < se) {
        // Tested before sqlc_match_one, which would take "*" for a literal byte.
        if (p < pe && *p == '*') {
            while (p < pe && *p == '*') p++;
            star_p = p;
            star_s = s;
            continue;
        }
        const char *q = p;
        if (p < pe && sqlc_match_one(&q, pe, (unsigned char)*s)) {
            p = q;
            s++;
            continue;
        }
        if (!star_p) return 0;
        p = star_p;
        s = ++star_s;
    }
    while (p < pe && *p == '*') p++;
    // The text is used up here, so the match holds only if nothing but stars was left of the
    // pattern; an empty pattern matches just an empty text.
    return p == pe;
}

std::string sqlc_match_regex(const char *pat, size_t plen) {
    // Matches covers the whole value while "~" is content with a hit anywhere, hence the anchors
    // at both ends: "a*.c" becomes "^a.*\.c$".
    std::string out = "^";
    const char *p = pat, *pe = pat + plen;
    while (p < pe) {
        char c = *p;
        if (c == '*') {
            out += ".*";
            p++;
        } else if (c == '?') {
            out += ".";
            p++;
        } else if (c == '\\' && p + 1 < pe) {
            sqlc_re_char(&out, p[1], false);
            p += 2;
        } else if (c == '[' && memchr(p + 1, ']', (size_t)(pe - p - 1))) {
            const char *r = p + 1;
            out += "[";
            if (r < pe && *r == '^') out += "^", r++;
            bool any = false;
            while (r < pe && *r != ']') {
                // The pattern's own backslash is dropped and sqlc_re_char adds one where the
                // regular expression needs it. The range test below follows the same rule as
                // sqlc_match_one, so both backends read "[a-]" alike.
                if (*r == '\\' && r + 1 < pe) r++;
                sqlc_re_char(&out, *r++, true);
                any = true;
                if (r + 1 < pe && *r == '-' && r[1] != ']') {
                    out += "-";
                    r++;
                    if (*r == '\\' && r + 1 < pe) r++;
                    sqlc_re_char(&out, *r++, true);
                }
            }
            if (r >= pe) {  // "]" was escaped: an unclosed class stands for itself
                out.resize(out.rfind('['));
                out += "\\[";
                p++;
                continue;
            }
            if (any) {
                out += "]";
            } else {  // "[]" matches no byte, "[^]" any byte
                bool neg = out.back() == '^';
                out.resize(out.rfind('['));
                out += neg ? "." : "[^\\s\\S]";
            }
            p = r + 1;
        } else {
            sqlc_re_char(&out, c, false);
            p++;
        }
    }
    return out + "$";
}

// Copies the text token by token and changes only markers and matches. pattern_arg gets one entry
// per marker, 1 where it stands for a matches pattern. For PostgreSQL "b = ? and c not matches ?"
// becomes "b = $1 and c !~ $2" with pattern_arg {0, 1}. After an error, out holds just the part
// done so far.
int sqlc_rewrite(const char *text, int backend, std::string *out, int *nparams,
                 std::vector<int> *pattern_arg) {
    bool pg = backend == SQLC_POSTGRES;
    out->clear();
    pattern_arg->clear();
    *nparams = 0;
    const char *p = text;
    size_t last_word = std::string::npos;  // where the last word began in out
    std::string last_lower;
    int after_matches = 0;  // the next token is a matches pattern
    while (*p) {
        char c = *p;
        if (isspace((unsigned char)c)) {
            out->push_back(c);
            p++;
            continue;
        }
        // Comments are copied whole so that a "?" or a quote inside them is not taken for a marker
        // or a string. Like blanks, they leave after_matches and last_word alone, so they may
        // stand between "not", "matches" and the pattern.
        if (c == '-' && p[1] == '-') {
            while (*p && *p != '\n') out->push_back(*p++);
            continue;
        }
        if (c == '/' && p[1] == '*') {
            const char *e = strstr(p + 2, "*/");
            e = e ? e + 2 : p + strlen(p);
            out->append(p, e);
            p = e;
            continue;
        }
        if (after_matches && c != '?' && c != '\'')
            return sqlc_ca_set(-201, 0, text, "matches needs a quoted pattern or a ? marker");
        if (c == '\'' || c == '"') {
            const char *q = p + 1;
            std::string body;
            while (*q && !(*q == c && q[1] != c)) {
                if (*q == c) q++;  // doubled quote
                body.push_back(*q++);
            }
            if (!*q) return sqlc_ca_set(-201, 0, text, "unclosed quote");
            // body has its doubled quotes undone, since the translation must see the real bytes;
            // they are doubled again on output. 'it''s*' is translated from it's* and written as
            // '^it''s.*$'.
            if (after_matches && pg) {
                std::string re = sqlc_match_regex(body.data(), body.size());
                out->push_back('\'');
                for (char ch : re) {
                    if (ch == '\'') out->push_back('\'');
                    out->push_back(ch);
                }
                out->push_back('\'');
            } else {
                out->append(p, q + 1);
            }
            p = q + 1;
            after_matches = 0;
            last_word = std::string::npos;
            continue;
        }
        if (c == '?') {
            ++*nparams;
            pattern_arg->push_back(after_matches);
            if (pg)
                *out += "$" + std::to_string(*nparams);
            else
                out->push_back('?');
            p++;
            after_matches = 0;
            last_word = std::string::npos;
            continue;
        }
        if (sqlc_word_char(c)) {
            const char *e = p;
            std::string lower;
            while (sqlc_word_char(*e)) lower.push_back((char)tolower((unsigned char)*e++));
            if (lower == "matches") {
                // "not" is already in out, so the text is cut back to where it began and "!~"
                // replaces both words. last_word is npos if any other token came between, which
                // keeps an unrelated earlier "not" in place.
                if (pg && last_lower == "not" && last_word != std::string::npos) {
                    out->resize(last_word);
                    *out += "!~";
                } else {
                    *out += pg ? "~" : "regexp";
                }
                after_matches = 1;
                last_word = std::string::npos;
                last_lower.clear();
            } else {
                last_word = out->size();
                last_lower = lower;
                out->append(p, e);
            }
            p = e;
            continue;
        }
        out->push_back(c);
        p++;
        last_word = std::string::npos;
        last_lower.clear();
    }
    if (after_matches) return sqlc_ca_set(-201, 0, text, "matches needs a quoted pattern or a ? marker");
    return 0;
}
