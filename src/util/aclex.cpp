// Rule-list lexer: every rule is a regular expression anchored at the scan
// position; the longest non-empty match decides the token.
#include "aclex.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "emi.h"
#include "regexp.h"
#include "srch.h"

struct ACLEX_RULES {
    MTXID mtx;  // holds the list, its expressions, actions and scans
    int nrules;
    REGEXP **exprs;  // one per rule
    char **actions;  // one copy per rule
};

struct ACLEX_SCAN {
    ACLEX_RULES *rules;
    char *text;    // copy of the scanned text, in the rule list's context
    char *strptr;  // current position in the copy
    int toklen;    // length of the last token returned; 0: none
};

namespace {

const char SKIPTO[] = "skipto:";
const size_t SKIPTO_LEN = sizeof(SKIPTO) - 1;

// Token texts; 1024 bytes at first, grown to fit a longer token.
std::string g_toktext;

// Sub-expressions that a pattern opens, following the expression syntax:
// a backslash quotes the next character, a bracket class holds no groups.
int count_groups(const char *p) {
    int n = 0;
    while (*p != '\0') {
        char c = *p++;
        if (c == '\\') {
            if (*p != '\0') p++;
        } else if (c == '[') {
            if (*p == '^') p++;
            if (*p == ']' || *p == '-') p++;
            while (*p != '\0' && *p != ']') p++;
            if (*p != '\0') p++;
        } else if (c == '(') {
            n++;
        }
    }
    return n;
}

// Raises a message and prints it at once, as the expression compiler does.
void raise_printed(int id, const char *a1, const char *a2) {
    int tag = etag_new();
    EMI(4, id, a1, a2);
    if (tag != 0) {
        emi_flush(tag);
        etag_delete(tag);
    }
}

// Compiles one rule's pattern so that it can only match at the start of the
// text handed to regexec. "^" in front anchors a single alternative; a
// pattern with top-level alternatives is wrapped in a group as well, which
// keeps the matcher from trying every later position. A pattern that has no
// group left for the wrapper keeps the plain "^" form and next_token refuses
// its matches elsewhere.
REGEXP *compile_rule(MTXID mtx, const char *pattern) {
    std::string anchored = "^";
    anchored += pattern;
    REGEXP *r = regcomp(mtx, anchored.c_str());
    if (r == nullptr || r->reganch) return r;
    if (count_groups(pattern) >= NSUBEXP - 1) return r;
    std::string wrapped = "^(";
    wrapped += pattern;
    wrapped += ")";
    REGEXP *w = regcomp(mtx, wrapped.c_str());
    if (w == nullptr) return r;
    mtx_free(mtx, r);
    return w;
}

}  // namespace

ACLEX_RULES *aclex_comp_rules(const char *const *rule_list) {
    if (rule_list == nullptr) return nullptr;
    long count = 0;
    while (rule_list[count] != nullptr) {
        if (count >= INT_MAX - 1) return nullptr;
        count++;
    }
    if (count % 2 != 0) return nullptr;
    int nrules = (int)(count / 2);
    for (int i = 0; i < nrules; i++) {
        size_t len = strlen(rule_list[i * 2]);
        if (len > ACLEX_MAX_PATTERN) {
            std::string head(rule_list[i * 2], 100);
            head += "...";
            raise_printed(EMI_RE_RULE_TOO_LONG, std::to_string(ACLEX_MAX_PATTERN).c_str(), head.c_str());
            return nullptr;
        }
    }
    if ((size_t)nrules > UINT_MAX / sizeof(void *)) return nullptr;

    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return nullptr;
    ACLEX_RULES *rules = (ACLEX_RULES *)mtx_alloc(mtx, sizeof(ACLEX_RULES));
    if (rules == nullptr) {
        mtx_close(mtx);
        return nullptr;
    }
    rules->mtx = mtx;
    rules->nrules = nrules;
    rules->exprs = nullptr;
    rules->actions = nullptr;
    if (nrules > 0) {
        unsigned size = (unsigned)(nrules * sizeof(void *));
        rules->exprs = (REGEXP **)mtx_alloc(mtx, size);
        rules->actions = (char **)mtx_alloc(mtx, size);
        if (rules->exprs == nullptr || rules->actions == nullptr) {
            mtx_close(mtx);
            return nullptr;
        }
    }
    for (int i = 0; i < nrules; i++) {
        rules->exprs[i] = compile_rule(mtx, rule_list[i * 2]);
        size_t alen = strlen(rule_list[i * 2 + 1]);
        rules->actions[i] =
            alen < UINT_MAX ? (char *)mtx_copy(mtx, rule_list[i * 2 + 1], (unsigned)(alen + 1)) : nullptr;
        if (rules->exprs[i] == nullptr || rules->actions[i] == nullptr) {
            mtx_close(mtx);
            return nullptr;
        }
    }
    return rules;
}

void aclex_del_rules(ACLEX_RULES *rules) {
    if (rules != nullptr) mtx_close(rules->mtx);
}

ACLEX_SCAN *aclex_start_scan(ACLEX_RULES *rules, const char *text) {
    if (rules == nullptr) return nullptr;
    if (text == nullptr) text = "";
    size_t len = strlen(text);
    if (len >= (size_t)INT_MAX) {
        errno = E2BIG;
        return nullptr;
    }
    ACLEX_SCAN *lscan = (ACLEX_SCAN *)mtx_alloc(rules->mtx, sizeof(ACLEX_SCAN));
    if (lscan == nullptr) return nullptr;
    lscan->text = (char *)mtx_copy(rules->mtx, text, (unsigned)(len + 1));
    if (lscan->text == nullptr) {
        mtx_free(rules->mtx, lscan);
        return nullptr;
    }
    lscan->rules = rules;
    lscan->strptr = lscan->text;
    lscan->toklen = 0;
    return lscan;
}

void aclex_end_scan(ACLEX_SCAN *lscan) {
    if (lscan == nullptr) return;
    MTXID mtx = lscan->rules->mtx;
    mtx_free(mtx, lscan->text);
    mtx_free(mtx, lscan);
}

const char *aclex_next_token(ACLEX_SCAN *lscan) {
    if (lscan == nullptr) return nullptr;
    ACLEX_RULES *rules = lscan->rules;
    lscan->toklen = 0;
    while (*lscan->strptr != '\0') {
        int best = -1;
        int bestlen = 0;
        for (int i = 0; i < rules->nrules; i++) {
            if (!regexec(rules->exprs[i], lscan->strptr)) continue;
            const char *start = nullptr;
            int len = regexp_match_span(rules->exprs[i], &start, nullptr);
            // A match further on is no match at the position.
            if (start != lscan->strptr) continue;
            if (len > bestlen) {
                best = i;
                bestlen = len;
            }
        }
        if (best < 0) {
            lscan->strptr++;  // no rule takes this character
            continue;
        }
        const char *action = rules->actions[best];
        lscan->strptr += bestlen;
        if (strcmp(action, "ignore") == 0) continue;
        if (strncmp(action, SKIPTO, SKIPTO_LEN) == 0) {
            const char *target = action + SKIPTO_LEN;
            size_t tlen = strlen(target);
            size_t rest = strlen(lscan->strptr);
            int at = tlen <= (size_t)INT_MAX ? srch_find(lscan->strptr, (int)rest, target, (int)tlen) : -1;
            lscan->strptr += at >= 0 ? (size_t)at : rest;
            continue;
        }
        lscan->toklen = bestlen;
        return action;
    }
    return nullptr;
}

const char *aclex_token_text(ACLEX_SCAN *lscan) {
    if (g_toktext.capacity() < 1024) g_toktext.reserve(1024);
    g_toktext.clear();
    if (lscan != nullptr && lscan->toklen > 0)
        g_toktext.assign(lscan->strptr - lscan->toklen, (size_t)lscan->toklen);
    return g_toktext.c_str();
}

// ---------------------------------------------------------------------------
// Handles for scripts

namespace {

enum { H_FREE = 0, H_RULES = 1, H_SCAN = 2 };

struct LEXSLOT {
    int kind;
    int gen;
    void *ptr;
    int parent;  // a scan's rule-list handle
};

std::vector<LEXSLOT> g_slots;
const int SLOT_BITS = 12;
const int SLOT_MAX = (1 << SLOT_BITS) - 1;
const int GEN_MAX = 0x7FFFF;

int make_handle(int slot) {
    return (g_slots[slot].gen << SLOT_BITS) | (slot + 1);
}

int handle_add(int kind, void *ptr, int parent) {
    size_t i = 0;
    while (i < g_slots.size() && g_slots[i].kind != H_FREE) i++;
    if (i == g_slots.size()) {
        if ((int)g_slots.size() >= SLOT_MAX) {
            errno = EMFILE;
            return 0;
        }
        g_slots.push_back({H_FREE, 1, nullptr, 0});
    }
    g_slots[i].kind = kind;
    g_slots[i].ptr = ptr;
    g_slots[i].parent = parent;
    return make_handle((int)i);
}

// The slot of a live handle of the kind, or -1 with EBADF and a message
// naming the entry.
int handle_slot(int handle, int kind, const char *entry) {
    int slot = (handle & SLOT_MAX) - 1;
    bool live = handle > 0 && slot >= 0 && slot < (int)g_slots.size() && g_slots[slot].kind == kind &&
                (handle >> SLOT_BITS) == g_slots[slot].gen;
    if (live) return slot;
    errno = EBADF;
    EMI(2, EMI_CCALL_NOT_A_HANDLE, entry, std::to_string(handle).c_str());
    return -1;
}

void handle_release(int slot) {
    g_slots[slot].kind = H_FREE;
    g_slots[slot].ptr = nullptr;
    g_slots[slot].parent = 0;
    g_slots[slot].gen = g_slots[slot].gen >= GEN_MAX ? 1 : g_slots[slot].gen + 1;
}

ACLEX_SCAN *scan_of(int handle, const char *entry) {
    int slot = handle_slot(handle, H_SCAN, entry);
    return slot < 0 ? nullptr : (ACLEX_SCAN *)g_slots[slot].ptr;
}

}  // namespace

int Idrlib_comp_rules(char **rule_list) {
    ACLEX_RULES *rules = aclex_comp_rules(rule_list);
    if (rules == nullptr) return 0;
    int h = handle_add(H_RULES, rules, 0);
    if (h == 0) aclex_del_rules(rules);
    return h;
}

void Idrlib_del_rules(int rules) {
    int slot = handle_slot(rules, H_RULES, "Idrlib_del_rules");
    if (slot < 0) return;
    // The list's scans go with it.
    for (size_t i = 0; i < g_slots.size(); i++)
        if (g_slots[i].kind == H_SCAN && g_slots[i].parent == rules) handle_release((int)i);
    aclex_del_rules((ACLEX_RULES *)g_slots[slot].ptr);
    handle_release(slot);
}

int Idrlib_start_scan(int rules, const char *text) {
    int slot = handle_slot(rules, H_RULES, "Idrlib_start_scan");
    if (slot < 0) return 0;
    ACLEX_SCAN *lscan = aclex_start_scan((ACLEX_RULES *)g_slots[slot].ptr, text);
    if (lscan == nullptr) return 0;
    int h = handle_add(H_SCAN, lscan, rules);
    if (h == 0) aclex_end_scan(lscan);
    return h;
}

void Idrlib_end_scan(int scan) {
    int slot = handle_slot(scan, H_SCAN, "Idrlib_end_scan");
    if (slot < 0) return;
    aclex_end_scan((ACLEX_SCAN *)g_slots[slot].ptr);
    handle_release(slot);
}

const char *Idrlib_next_token(int scan) {
    ACLEX_SCAN *lscan = scan_of(scan, "Idrlib_next_token");
    if (lscan == nullptr) return "";
    const char *action = aclex_next_token(lscan);
    return action != nullptr ? action : "";
}

const char *Idrlib_token_text(int scan) {
    ACLEX_SCAN *lscan = scan_of(scan, "Idrlib_token_text");
    if (lscan == nullptr) return "";
    return aclex_token_text(lscan);
}
