// Default print handlers: one per severity, each writing the text and a
// newline to standard error.
#include <cstdio>

#include "emi.h"

// Five handlers share one writer that flushes after each text, turns nil into an empty line and
// returns 0; emi_default_printer picks the handler by severity.
static int dflt_write(const char *text) {
    fprintf(stderr, "%s\n", text ? text : "");
    fflush(stderr);
    return 0;
}

// Separate functions give each severity its own address, which hndl_init compares when it shares
// initialisation.
static int dflt_print0(int, int, const char *text) {
    return dflt_write(text);
}
static int dflt_print1(int, int, const char *text) {
    return dflt_write(text);
}
static int dflt_print2(int, int, const char *text) {
    return dflt_write(text);
}
static int dflt_print3(int, int, const char *text) {
    return dflt_write(text);
}
static int dflt_print4(int, int, const char *text) {
    return dflt_write(text);
}

EMI_PRINTFN emi_default_printer(int sev) {
    static const EMI_PRINTFN printers[5] = {dflt_print0, dflt_print1, dflt_print2, dflt_print3, dflt_print4};
    // Severities out of range get nil, so callers must check.
    if (sev < 0 || sev > 4) return nullptr;
    return printers[sev];
}
