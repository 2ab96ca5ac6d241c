// Number formatting into a shared static buffer.
#include "sdl.h"

#include <cstdarg>
#include <cstdio>

// Shared by sdl_ltoa, sdl_itoa and sdl_dtoa: each call overwrites the text the previous one
// returned, so copy a result before the next call, and keep threads from overlapping.
static char sdl_buffer[84];

char *sdl_ltoa(long value) {
    snprintf(sdl_buffer, sizeof sdl_buffer, "%ld", value);
    return sdl_buffer;
}

char *sdl_itoa(int value) {
    snprintf(sdl_buffer, sizeof sdl_buffer, "%d", value);
    return sdl_buffer;
}

char *sdl_dtoa(double value) {
    snprintf(sdl_buffer, sizeof sdl_buffer, "%.16g", value);
    return sdl_buffer;
}

char *sdl_sprintf(char *buffer, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsprintf(buffer, format, ap);
    va_end(ap);
    return buffer;
}
