// Source-input stack: characters one at a time from nested inputs (files or
// text buffers), with push-back, and the line, column (tabs to multiples of
// 8) and the current and previous line texts of the current input. An
// exhausted input is popped and reading goes on with the one below.
#pragma once
#include <cstdint>

#include "mtx.h"

#define SRC_FILE 0   // a file opened for reading
#define SRC_BUF 1    // a NUL-terminated text, read in place
#define SRC_NCBUF 2  // likewise

#define SRC_SIGNATURE 0x53524320u  // "SRC "
#define SRC_MAX_LEVELS 20
// Largest column a caller may set; reading stops counting there too.
#define SRC_MAX_COLUMN (1 << 24)

struct SRC;

// A stack in a context of its own (a child of parent unless MTXID_BAD) with
// its first level pushed; nil when that level fails (its message raised) or
// memory runs out. The buffer types read the caller's text in place: it must
// stay valid while the level exists.
SRC *srcinp_create(int stype, const char *name, const char *srcname, int line, int column, MTXID parent);
// Pushes a level; "" (or nil) as source name means the first level's source.
// 0 after message 400 (a 21st level) or 401 (the file does not open), and for
// a bad type, column or missing text (errno EINVAL); the stack itself stays as
// it was and remains the caller's.
int srcinp_push(SRC *src, int stype, const char *name, const char *srcname, int line, int column);
// Closes the level's file and removes the level with its pushed-back
// characters; 0 when the stack is empty.
int srcinp_pop(SRC *src);
// Pops every level, clears the signature and closes the stack's context.
int srcinp_destroy(SRC *src);
// The next character (1-255), or 0 when every level is exhausted.
int srcinp_getc(SRC *src);
// Pushes a character back onto the current level and undoes its effect on
// line, column and line texts (one newline and one tab exactly). 0 when the
// stack is empty or the pushback buffer cannot grow; a NUL character while a
// level exists is a programming error.
int srcinp_ungetc(SRC *src, int chr);
// Set the current level's line or column; 0 when the stack is empty or the
// column is negative or above SRC_MAX_COLUMN.
int srcinp_set_line(SRC *src, int line);
int srcinp_set_column(SRC *src, int column);
// The current level's values (level 0's when the stack is empty).
int srcinp_get_line(SRC *src);
int srcinp_get_column(SRC *src);
int srcinp_get_fileid(SRC *src);
const char *srcinp_get_linetext(SRC *src);
const char *srcinp_get_filename(SRC *src);
// The source name of an id, nil when the id has none.
const char *srcinp_fileid_name(SRC *src, int id);

// Diagnostics: the current level's index (-1 when empty) and its previous
// line's text.
int srcinp_get_level(SRC *src);
const char *srcinp_get_prevtext(SRC *src);
