// Regular expressions: patterns compiled into a small node program in a
// memory context and matched against NUL-terminated texts by backtracking.
// Characters compare as bytes; no case folding, no locale.
#pragma once
#include "mtx.h"

#define NSUBEXP 10

// One compiled expression, one block in the caller's context. The node program
// (magic byte 0x9c, then the nodes) follows the record in the same block.
struct REGEXP {
    const char *startp[NSUBEXP];  // slot 0 the whole match, 1-9 sub-expressions
    const char *endp[NSUBEXP];
    char regstart;        // every match begins with this character (0: none)
    char reganch;         // the expression can only match at the start
    const char *regmust;  // literal every match contains (into the program), or nil
    int regmlen;          // its length
};

// Compiles the pattern in the context; nil after raising message 4100.
REGEXP *regcomp(MTXID mtx, const char *pattern);
// 1 when the expression matches somewhere in the text; the slots describe the
// match. 0 otherwise (the slots are then cleared).
int regexec(REGEXP *prog, const char *text);
// Compiles, matches once and frees the program again; 0 also on errors.
int regexp_match_once(MTXID mtx, const char *pattern, const char *text);
// Length of the last whole match with its start and end; -1 when none.
int regexp_match_span(REGEXP *prog, const char **start, const char **end);
// Sub-expressions from 1 that took part in the last match, up to the first
// one that did not (at most 9).
int regexp_nsub(REGEXP *prog);
// Length of sub-expression inx + 1 (inx 0-8) with its start and end; -1 when
// it did not take part.
int regexp_subexp(REGEXP *prog, int inx, const char **start, const char **end);

// Test seam: the match work limits (steps of one regexec beyond those granted
// per text byte, entries of the backtracking stack); 0 restores a default.
void regexp_set_limits(long step_budget, long stack_limit);
