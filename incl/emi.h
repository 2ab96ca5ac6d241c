// Error-message stack: failing functions push numbered messages; the top-level
// caller flushes them, newest first, through the severity's print handler.
#pragma once
#include <cstddef>

#include "emi_ids.h"

// One text argument of a message (heap copy), oldest first.
struct EMI_ARG {
    char *text;
    EMI_ARG *next;
};

// Raising: severity, file, line, extra, message id, then text arguments (const
// char *), ended by a null pointer.
void emi_push(int sev, const char *file, int line, int extra, int mesg_id, ...);
void emi_append(int tag, int sev, const char *file, int line, int extra, int mesg_id, ...);
int emi_pop(int tag);
int emi_top(int tag);
int emi_topsev(int tag);
int emi_empty(int tag);
int emi_clear(int tag);
int emi_flush(int tag);
const char *emi_gettop(int tag);
// Formats a catalogue message; *textp nil: stores a new heap text (caller frees).
// Otherwise copies into *textp, which holds size + 1 bytes.
char **emi_get(char **textp, size_t size, int mesg_id, ...);
int etag_new(void);
void etag_delete(int tag);

// Raise a message at the caller's position: EMI(2, EMI_XO_UNKNOWN_MODULE, name) or
// EMI(2, EMI_NO_MEMORY).
#define EMI(sev, id, ...) \
    emi_push((sev), __FILE__, __LINE__, 0, (id)__VA_OPT__(, ) __VA_ARGS__, (const char *)nullptr)
#define EMI_APPEND(tag, sev, id, ...) \
    emi_append((tag), (sev), __FILE__, __LINE__, 0, (id)__VA_OPT__(, ) __VA_ARGS__, (const char *)nullptr)

// Catalogue and message output.
char *emi_db_lookup(int mesg_id);                         // new heap text (free()), nil when none
char *emi_format(const char *text, const EMI_ARG *args);  // new heap text
void emi_internal_error(const char *text);
int emi_internal_print(const char *text);

typedef int (*EMI_PRINTFN)(int sev, int extra, const char *text);
typedef int (*EMI_INITFN)(void);
typedef int (*EMI_FINFN)(void);
struct EMI_HANDLER;
int hndl_chk(EMI_PRINTFN *fnp, int sev);
int hndl_init(int sev);
EMI_HANDLER *hndl_push(int sev, EMI_PRINTFN print, EMI_INITFN init, EMI_FINFN fin);
int hndl_pop(int sev);
// The default printer of a severity (0-4): the text and a newline to stderr.
EMI_PRINTFN emi_default_printer(int sev);

// Message position used by the FILELINE prefix.
void emi_set_position(const char *file, int line);
const char *emi_position_file(void);
int emi_position_line(void);
void emi_clear_position_file(void);

// The catalogue rows, ended by {0, nullptr}.
struct EMI_CATROW {
    int id;
    const char *text;
};
extern const EMI_CATROW emi_catalogue[];
int emi_catalogue_count(void);
