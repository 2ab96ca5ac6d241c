// Command-line switches: takes the switches named by a caller's table out of
// an argument vector and keeps them, in the order taken, for a later walk.
// Process-wide state; one thread only.
#pragma once

#define SWITCH_HAS_VALUE 0x1  // the switch takes the next word as its value
#define SWITCH_REPLACE 0x2    // a new occurrence replaces the earlier one
#define SWITCH_END (-1)       // identifier that ends the switch table
#define SWITCH_NAME_MAX 32    // longest name that can be matched
#define SWITCH_VALUE_MAX 259  // longest value that is accepted

// Switch_Parse(&argc, argv, unused, &errtext, rows..., SWITCH_END)
// Each row is four words: int identifier, const char *name (without the
// leading '-' or '/'), int flags, const char **out (or NULL), which receives
// the value of the latest occurrence. On return argc/argv hold the words that
// were not consumed, argv[argc] being NULL. Result 1, or 0 with the message
// in the static error text (*errtext) and the reason in errno.
int Switch_Parse(int *argc, char **argv, int unused, const char **errtext, ...);

// Walk of the parsed switches in the order taken; value may be NULL.
// Result 1, or 0 with errno ENOENT when there is no (further) entry.
int Switch_GetFirst(int *id, const char **value);
int Switch_GetNext(int *id, const char **value);
