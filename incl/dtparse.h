// Date and time parser: raw second counts, ISO 8601 date-times and free
// formats (month and day names, times with am/pm, zone names, relative
// offsets) into seconds since 1970-01-01 00:00:00 UTC.
#pragma once
#include <cstdint>
#include <ctime>

// Seconds since 1970 UTC and errno 0; -1 with errno EINVAL for text it cannot
// read, ERANGE for fields or a result outside the 32-bit range.
int32_t dtparse_parse(const char *text);
// UTC seconds of the broken-down fields (second to year), without the
// standard library.
long mkgmtime(struct tm *tm);
// Test driver behind the script function; a result text (static buffer).
const char *dtparse_test(int argc, char **argv);
// Round trip of ctime texts: argv = name, "-l", start, end, increment.
// 0 passed, 1 failed or usage shown.
int dtparse_test_loop(int argc, char **argv);
