// Number formatting. sdl_ltoa, sdl_itoa and sdl_dtoa share one static buffer:
// each call overwrites the previous result, so copy a number before
// formatting the next.
#pragma once

char *sdl_ltoa(long value);    // "%ld"
char *sdl_itoa(int value);     // "%d"
char *sdl_dtoa(double value);  // "%.16g"
// Formats into the caller's buffer, which must be large enough; returns it.
char *sdl_sprintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
