// Data-base administration helpers used at engine start-up.
#pragma once
#include <cstdio>

// Reads "KEY = value" files (DBINFO, dbmode.inf): rewinds fp and answers the
// trimmed value of the first line whose first word is key followed by "=",
// in a static buffer that the next call overwrites; NULL when no line has it
// (errno E2BIG when the matching line is longer than a line may be).
char *dbad_read_keyval(FILE *fp, const char *key);

// Longest line that dbad_read_keyval reads, without the line end.
enum { DBAD_LINE_MAX = 530 };
