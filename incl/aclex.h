// Rule-list lexer: splits a text into tokens by a list of (regular
// expression, action) rules. At each position the longest non-empty match
// wins (the earlier rule on equal lengths); the action "ignore" skips the
// match, "skipto:TEXT" skips past the match and on to the next TEXT, any
// other action is the token's kind.
#pragma once
#include "mtx.h"

struct ACLEX_RULES;
struct ACLEX_SCAN;

// Longest pattern a rule may have.
#define ACLEX_MAX_PATTERN 1021

// Compiles pattern, action, pattern, action, ... (ended by a null pointer).
// Nil for an odd count (no message), a pattern that does not compile (EMI_RE_COMPILE
// printed) or one that is too long (EMI_RE_RULE_TOO_LONG printed); an empty list gives a rule
// list without rules.
ACLEX_RULES *aclex_comp_rules(const char *const *rule_list);
// Frees the rule list and every scan made from it.
void aclex_del_rules(ACLEX_RULES *rules);
// A scan over a copy of the text, at its start; nil when out of memory or the
// text is longer than an int can count (errno E2BIG).
ACLEX_SCAN *aclex_start_scan(ACLEX_RULES *rules, const char *text);
void aclex_end_scan(ACLEX_SCAN *lscan);
// The action text of the next token (the rule list's own copy), nil at the
// end of the text.
const char *aclex_next_token(ACLEX_SCAN *lscan);
// The text of the token last returned by aclex_next_token, in a process-wide
// buffer valid until the next call; "" when the scan has no current token.
const char *aclex_token_text(ACLEX_SCAN *lscan);

// Script interface of the idrlib module: rule lists and scans are small
// handles (generation << 12 | slot + 1, 0 names none). A handle that names
// nothing of its kind does nothing and gives 0 or "".
int Idrlib_comp_rules(char **rule_list);
void Idrlib_del_rules(int rules);
int Idrlib_start_scan(int rules, const char *text);
void Idrlib_end_scan(int scan);
const char *Idrlib_next_token(int scan);
const char *Idrlib_token_text(int scan);
