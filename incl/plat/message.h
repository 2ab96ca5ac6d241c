// Platform-library messages: diagnostics without message ids, formatted to any
// length and handed with a message type to the current printer.
//
// Types: 0 debug (standard error, only when ZEM_DEBUG is set), 1 standard
// output, 2 "WARNING:  ", 3 "ERROR:  ", 4 "FATAL ERROR:  " (printed only, the
// process goes on), 5 plain standard error; 6 to 11 the same for wide texts.
#pragma once
#include <cstddef>
#include <cwchar>

#define MSG_DEBUG 0
#define MSG_INFO 1
#define MSG_WARNING 2
#define MSG_ERROR 3
#define MSG_FATAL 4
#define MSG_PLAIN 5
#define MSG_WDEBUG 6
#define MSG_WINFO 7
#define MSG_WWARNING 8
#define MSG_WERROR 9
#define MSG_WFATAL 10
#define MSG_WPLAIN 11

// A printer gets the finished text and its type: a char text for types 0-5
// (and for unknown types), a wchar_t text for types 6-11.
typedef void (*message_printer_t)(const void *text, int type);

void message_print(int type, const char *format, ...) __attribute__((format(printf, 2, 3)));
void message_wprint(int type, const wchar_t *format, ...);
// Writes the text by the type table; wide texts are written as UTF-8.
void message_default_printer(const void *text, int type);
// Installs a printer (NULL restores the default) and gives the previous one.
message_printer_t message_set_printer(message_printer_t printer);
// Print a text file's contents as a message; 0 with errno when it cannot be read.
int message_print_file(int type, const char *path);
int message_print_wfile(int type, const char *path);

// Tests only: heap buffers over this many bytes cannot be had (SIZE_MAX: no limit).
void message_test_set_alloc_limit(size_t bytes);
