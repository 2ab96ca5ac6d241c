// The rule lexer over a source-input stack: words, quoted strings and the
// punctuation of the rule language. The rule loader and the script
// tokenizer each have an instance of their own.
#include <cstring>

#include "acs_int.h"
#include "emi.h"
#include "srcinp.h"

struct acs_lexer {
    SRC *src = nullptr;
    std::string text;   // the open text, read in place by the stack
    std::string token;  // the current token's text
    int prev = '\n';    // the character before the next one ('\n' at the start)
};

namespace {

const size_t kWordMax = 511;

bool is_word_char(int c) {
    return c > ' ' && c < 0x7f && !strchr("\"',:;=[\\]", c);
}

int getc_(acs_lexer *lx) {
    int c = srcinp_getc(lx->src);
    if (c != 0) lx->prev = c;
    return c;
}

// A carriage return directly before a newline is part of the line end.
bool cr_before_newline(acs_lexer *lx) {
    int n = srcinp_getc(lx->src);
    if (n != 0) srcinp_ungetc(lx->src, n);
    return n == '\n';
}

}  // namespace

acs_lexer *acs_lex_new(void) {
    return new acs_lexer;
}

bool acs_lex_is_open(const acs_lexer *lx) {
    return lx->src != nullptr;
}

int acs_lex_open(acs_lexer *lx, const char *text) {
    if (lx->src != nullptr || text == nullptr) return 0;
    lx->text = text;
    lx->token.clear();
    lx->prev = '\n';
    lx->src = srcinp_create(SRC_BUF, lx->text.c_str(), "rule text", 1, 0, acs_pool_mtx());
    return lx->src != nullptr;
}

void acs_lex_close(acs_lexer *lx) {
    if (lx->src) srcinp_destroy(lx->src);
    lx->src = nullptr;
    lx->text.clear();
    lx->token.clear();
}

const std::string &acs_lex_text(const acs_lexer *lx) {
    return lx->token;
}

int acs_lex_next(acs_lexer *lx, bool *unterm, bool *toolong) {
    *unterm = false;
    *toolong = false;
    lx->token.clear();
    if (lx->src == nullptr) return ACS_TOK_END;
    for (;;) {
        bool line_start = lx->prev == '\n';
        int c = getc_(lx);
        if (c == 0) return ACS_TOK_END;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f') continue;
        if (c == '\r' && cr_before_newline(lx)) continue;
        if (c == '#' && line_start) {
            while ((c = srcinp_getc(lx->src)) != 0 && c != '\n') {
            }
            lx->prev = '\n';
            if (c == 0) return ACS_TOK_END;
            continue;
        }
        switch (c) {
            case '=':
                return ACS_TOK_EQUAL;
            case ':':
                return ACS_TOK_COLON;
            case ';':
                return ACS_TOK_SEMI;
            case ',':
                return ACS_TOK_COMMA;
        }
        if (c == '"' || c == '\'') {
            int q = c;
            lx->token.push_back((char)c);
            for (;;) {
                c = getc_(lx);
                if (c == 0) {
                    *unterm = true;
                    return ACS_TOK_QUOTED;
                }
                lx->token.push_back((char)c);
                if (c == '\\') {
                    int e = getc_(lx);
                    if (e == 0) {
                        *unterm = true;
                        return ACS_TOK_QUOTED;
                    }
                    lx->token.push_back((char)e);
                    continue;
                }
                if (c == q) return ACS_TOK_QUOTED;
            }
        }
        if (is_word_char(c)) {
            do {
                if (lx->token.size() >= kWordMax)
                    *toolong = true;
                else
                    lx->token.push_back((char)c);
                c = getc_(lx);
            } while (c != 0 && is_word_char(c));
            if (c != 0) {
                srcinp_ungetc(lx->src, c);
                lx->prev = lx->token.empty() ? '\n' : lx->token.back();
            }
            return ACS_TOK_WORD;
        }
        // Anything else ends the text for the parser; a backslash takes the
        // character after it along.
        if (c == '\\') getc_(lx);
        return ACS_TOK_END;
    }
}
