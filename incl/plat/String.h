// Bounded strings: copying that never overruns the target, scanning a text
// from a position by sets of characters, trimming, case conversion under a
// process-wide case mode, equality under a process-wide compare mode, and
// delimited fields. Texts are NUL-terminated byte strings.
//
// Results are 1/0 or a text/NULL with the reason in errno. Texts returned live
// in static buffers of the module (4096 characters and a terminator), shared by
// a function and its ...White variant, valid until the next call that uses the
// same buffer. A set is a NUL-terminated text of characters; the white-space set
// is " \t\n". A position is an index into the text, passed by address.
#pragma once
#include <cstddef>

#define STR_WHITE " \t\n"
#define STR_BUFSIZE 4096  // characters of a copied result, without terminator

#define STR_COMPARE_NOCASE 1
#define STR_COMPARE_EXACT 2

#define STR_CASE_KEEP 1
#define STR_CASE_LOWER 2
#define STR_CASE_UPPER 3

// Bounded copying; both return the target. A NULL source leaves the target.
char *Str_Copy(char *target, const char *source, size_t size);
char *Str_Append(char *target, const char *source, size_t size);

// Scanning from *pos. A position beyond the text's end fails with EINVAL.
int Str_FindSet(const char *text, unsigned *pos, const char *set);
int Str_FindWhite(const char *text, unsigned *pos);
int Str_SkipSet(const char *text, unsigned *pos, const char *set);
int Str_SkipWhite(const char *text, unsigned *pos);
char *Str_GetToSet(const char *text, unsigned *pos, const char *set);
char *Str_GetToWhite(const char *text, unsigned *pos);
char *Str_GetInSet(const char *text, unsigned *pos, const char *set);
char *Str_GetInWhite(const char *text, unsigned *pos);
char *Str_GetRest(const char *text, unsigned *pos);
char *Str_GetWord(const char *text, unsigned *pos);

// Copies of a whole text; NULL with E2BIG for 4096 characters or more.
char *Str_StripAfterSet(const char *text, const char *set);
char *Str_StripAfterWhite(const char *text);
char *Str_TrimRightSet(const char *text, const char *set);
char *Str_TrimRight(const char *text);
char *Str_TrimLeftSet(const char *text, const char *set);
char *Str_TrimLeft(const char *text);
char *Str_HasSet(const char *text, const char *set);
char *Str_HasWhite(const char *text);

int Str_LastChar(const char *text);
size_t Str_SpanToSet(const char *text, const char *set);
int Str_Trim(char *text);
int Str_Upper(char *text);
int Str_Lower(char *text);

// Field n (from 1) of a line split at every character of the delimiter set,
// into buffer of size bytes.
int Str_GetField(const char *text, const char *delims, int n, char *buffer, size_t size);
// Fields first to last with their delimiters as they stand.
int Str_GetFields(const char *text, const char *delims, int first, int last, char *buffer, size_t size);

int Str_SetCompareMode(int mode);  // always 0
int Str_GetCompareMode(void);
int Str_CompareMode(const char *a, const char *b, int mode);
int Str_Compare(const char *a, const char *b);

int Str_SetCaseMode(int mode);
int Str_GetCaseMode(void);
int Str_ConvertCaseMode(char *text, int mode);
int Str_ConvertCase(char *text);
int Str_ConvertCaseBy(char *text, int mode);
