// Substring search (Boyer-Moore, bad-character rule) over byte strings that
// need no terminator.
#pragma once

// Index of the first occurrence of pattern[0..plen) in text[0..tlen), or -1.
// A negative length is a programming error (the process stops).
int srch_find(const char *text, int tlen, const char *pattern, int plen);
