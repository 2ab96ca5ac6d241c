// Key/value lines of the data-base directory's small configuration files.
#include "dbad.h"

#include <cerrno>
#include <cstring>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Trims both ends of s in place; answers the first kept character.
char *trim(char *s) {
    while (is_blank(*s)) s++;
    size_t n = strlen(s);
    while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
    return s;
}

// One physical line into buf (without its line end). Answers -1 at the end of
// the file, 0 for a line that fits, 1 for a line longer than DBAD_LINE_MAX
// (read to its end and dropped, so its tail is never taken for a new line).
// *nul tells whether the line held a NUL byte.
int read_line(FILE *fp, char *buf, bool *nul) {
    size_t n = 0;
    bool too_long = false;
    int c;
    bool any = false;
    *nul = false;
    while ((c = fgetc(fp)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (c == '\0') *nul = true;
        if (n < DBAD_LINE_MAX)
            buf[n++] = (char)c;
        else
            too_long = true;
    }
    buf[n] = '\0';
    if (!any) return -1;
    return too_long ? 1 : 0;
}

}  // namespace

char *dbad_read_keyval(FILE *fp, const char *key) {
    static char buf[DBAD_LINE_MAX + 1];
    if (fp == nullptr || key == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t klen = strlen(key);
    rewind(fp);
    int r;
    bool nul = false;
    while ((r = read_line(fp, buf, &nul)) >= 0) {
        char *line = trim(buf);
        if (strncmp(line, key, klen) != 0) continue;
        // The key must be the whole first word: only blanks may stand
        // between it and the "=" (DBPATHX=... is another key).
        char *p = line + klen;
        while (*p == ' ' || *p == '\t') p++;
        if (*p != '=') continue;
        if (r == 1) {
            errno = E2BIG;
            return nullptr;
        }
        if (nul) {  // a value cut at a NUL would name another path
            errno = EINVAL;
            return nullptr;
        }
        return trim(p + 1);
    }
    errno = ENOENT;
    return nullptr;
}
