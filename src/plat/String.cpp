// Bounded strings of the platform library.
#include "plat/String.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>

namespace {

// Copies, scans, trims, splits and compares C strings without writing past a given size. The
// scanning functions share a caller-held position that moves forward on success, so calls can be
// chained over one text. Many results lie in static buffers: the next call of the same function or
// its white-space variant overwrites them, so a caller must copy what it wants to keep. Comparison
// and case conversion fall back on two process-wide modes when no mode is given.
int compare_mode = STR_COMPARE_EXACT;
int case_mode = STR_CASE_KEEP;

// One buffer per function pair (a function and its white-space variant).
char buf_getto[STR_BUFSIZE + 1];
char buf_getin[STR_BUFSIZE + 1];
char buf_rest[STR_BUFSIZE + 1];
char buf_strip[STR_BUFSIZE + 1];
char buf_trimr[STR_BUFSIZE + 1];
char buf_triml[STR_BUFSIZE + 1];
char buf_has[STR_BUFSIZE + 1];
char empty_text[1];

bool in_set(char c, const char *set) {
    // strchr also finds the terminator of the set, so without the first test '\0' would count as a
    // member and the skipping loops would run past the end of the text.
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// Checks text, set and position; EINVAL for a position beyond the end.
bool pos_ok(const char *text, const unsigned *pos, const char *set) {
    // A position equal to the length is accepted: it stands on the terminator, which is where a
    // finished scan ends.
    if (text == nullptr || pos == nullptr || set == nullptr || *pos > std::strlen(text)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Checks nothing itself: the caller must have made sure that buf holds len + 1 bytes.
char *copy_out(char *buf, const char *from, size_t len) {
    std::memcpy(buf, from, len);
    buf[len] = '\0';
    return buf;
}

bool c_space(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 128 up are never space here, whatever the locale says, so parts of multi-byte
    // characters are not trimmed away.
    return u < 128 && std::isspace(u);
}

}  // namespace

char *Str_Copy(char *target, const char *source, size_t size) {
    if (target == nullptr || source == nullptr || size < 1) return target;
    // strncpy leaves the end open when the source is too long, hence the terminator set next. With
    // size 4, "abcdef" becomes "abc".
    std::strncpy(target, source, size - 1);
    target[size - 1] = '\0';
    return target;
}

char *Str_Append(char *target, const char *source, size_t size) {
    if (target == nullptr || source == nullptr || size < 1) return target;
    // The search stops at size, so a target without a terminator is not read beyond it; the last
    // line of the function then closes it. With size 8 and "abc", len is 3 and up to 4 more
    // characters fit.
    size_t len = strnlen(target, size);
    if (len + 1 < size) std::strncat(target, source, size - len - 1);
    target[size - 1] = '\0';
    return target;
}

int Str_FindSet(const char *text, unsigned *pos, const char *set) {
    if (!pos_ok(text, pos, set)) return 0;
    for (unsigned i = *pos; text[i] != '\0'; i++) {
        if (in_set(text[i], set)) {
            *pos = i;
            return 1;
        }
    }
    // Reaching the end without a match leaves *pos where it was.
    errno = ENOENT;
    return 0;
}

int Str_FindWhite(const char *text, unsigned *pos) {
    return Str_FindSet(text, pos, STR_WHITE);
}

int Str_SkipSet(const char *text, unsigned *pos, const char *set) {
    // Unlike in Str_FindSet, running into the end is a success, and *pos then stands on the
    // terminator.
    if (!pos_ok(text, pos, set)) return 0;
    while (in_set(text[*pos], set)) (*pos)++;
    return 1;
}

int Str_SkipWhite(const char *text, unsigned *pos) {
    return Str_SkipSet(text, pos, STR_WHITE);
}

char *Str_GetToSet(const char *text, unsigned *pos, const char *set) {
    if (!pos_ok(text, pos, set)) return nullptr;
    // The piece must be shorter than STR_BUFSIZE and must be followed by a character of the set;
    // otherwise the result is null and *pos stays. In "ab,c" with set "," the result is "ab" and
    // *pos becomes 2, on the comma. The caller must skip it, or the next call returns an empty
    // piece.
    for (unsigned i = *pos; text[i] != '\0' && i - *pos < STR_BUFSIZE; i++) {
        if (in_set(text[i], set)) {
            copy_out(buf_getto, text + *pos, i - *pos);
            *pos = i;
            return buf_getto;
        }
    }
    errno = ENOENT;
    return nullptr;
}

char *Str_GetToWhite(const char *text, unsigned *pos) {
    return Str_GetToSet(text, pos, STR_WHITE);
}

char *Str_GetInSet(const char *text, unsigned *pos, const char *set) {
    if (!pos_ok(text, pos, set)) return nullptr;
    unsigned i = *pos;
    while (in_set(text[i], set)) i++;
    // A run of length zero passes and gives an empty string; only a run too long for the buffer
    // fails, with *pos unmoved.
    if (i - *pos >= STR_BUFSIZE) {
        errno = ENOENT;
        return nullptr;
    }
    copy_out(buf_getin, text + *pos, i - *pos);
    *pos = i;
    return buf_getin;
}

char *Str_GetInWhite(const char *text, unsigned *pos) {
    return Str_GetInSet(text, pos, STR_WHITE);
}

char *Str_GetRest(const char *text, unsigned *pos) {
    if (!pos_ok(text, pos, "")) return nullptr;
    // At the end of the text this is 0, and the result is an empty string instead of an error.
    size_t len = std::strlen(text + *pos);
    if (len >= STR_BUFSIZE) {
        errno = E2BIG;
        return nullptr;
    }
    copy_out(buf_rest, text + *pos, len);
    *pos += static_cast<unsigned>(len);
    return buf_rest;
}

char *Str_GetWord(const char *text, unsigned *pos) {
    if (!Str_SkipWhite(text, pos)) return nullptr;
    // Only white space was left. *pos has already moved to the end.
    if (text[*pos] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    char *word = Str_GetToWhite(text, pos);
    // The last word has no white space after it, so Str_GetToWhite fails without moving *pos and
    // the rest of the text is the word. The result therefore lies in buf_getto or in buf_rest, and
    // errno may hold ENOENT after a success.
    if (word != nullptr) return word;
    return Str_GetRest(text, pos);
}

// Shared check of the whole-text copies.
static bool whole_ok(const char *text, const char *set) {
    if (text == nullptr || set == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (std::strlen(text) >= STR_BUFSIZE) {
        errno = E2BIG;
        return false;
    }
    return true;
}

char *Str_StripAfterSet(const char *text, const char *set) {
    if (!whole_ok(text, set)) return nullptr;
    // The last character of the set is kept: "/a/b.c" with "/" gives "/a/". A text without such a
    // character gives an empty string.
    size_t len = std::strlen(text);
    while (len > 0 && !in_set(text[len - 1], set)) len--;
    return copy_out(buf_strip, text, len);
}

char *Str_StripAfterWhite(const char *text) {
    return Str_StripAfterSet(text, STR_WHITE);
}

char *Str_TrimRightSet(const char *text, const char *set) {
    if (!whole_ok(text, set)) return nullptr;
    size_t len = std::strlen(text);
    while (len > 0 && in_set(text[len - 1], set)) len--;
    return copy_out(buf_trimr, text, len);
}

char *Str_TrimRight(const char *text) {
    return Str_TrimRightSet(text, STR_WHITE);
}

char *Str_TrimLeftSet(const char *text, const char *set) {
    if (!whole_ok(text, set)) return nullptr;
    copy_out(buf_triml, text, std::strlen(text));
    // The result points into the buffer, past the skipped characters, and not necessarily to its
    // start.
    char *p = buf_triml;
    while (in_set(*p, set)) p++;
    return p;
}

char *Str_TrimLeft(const char *text) {
    return Str_TrimLeftSet(text, STR_WHITE);
}

char *Str_HasSet(const char *text, const char *set) {
    if (!whole_ok(text, set)) return nullptr;
    for (const char *p = text; *p != '\0'; p++) {
        if (in_set(*p, set)) return copy_out(buf_has, text, std::strlen(text));
    }
    // No match gives an empty string, since null is kept for errors. The byte is cleared each time
    // because callers get a writable pointer to it.
    empty_text[0] = '\0';
    return empty_text;
}

char *Str_HasWhite(const char *text) {
    return Str_HasSet(text, STR_WHITE);
}

int Str_LastChar(const char *text) {
    if (text == nullptr || text[0] == '\0') return 0;
    // The cast keeps bytes from 128 up positive, so they cannot be taken for a negative value.
    return static_cast<unsigned char>(text[std::strlen(text) - 1]);
}

size_t Str_SpanToSet(const char *text, const char *set) {
    if (text == nullptr) return 0;
    if (set == nullptr) return std::strlen(text);
    return std::strcspn(text, set);
}

int Str_Trim(char *text) {
    if (text == nullptr || text[0] == '\0') return 1;
    size_t len = std::strlen(text);
    size_t first = 0;
    while (first < len && c_space(text[first])) first++;
    if (first == len) {
        text[0] = '\0';
        return 1;
    }
    size_t last = len - 1;
    while (last > first && c_space(text[last])) last--;
    // Source and target overlap, which memcpy does not allow. For "  ab ", first is 2 and last is
    // 3, so two characters move to the front and the terminator goes to index 2.
    std::memmove(text, text + first, last - first + 1);
    text[last - first + 1] = '\0';
    return 1;
}

int Str_Upper(char *text) {
    if (text == nullptr) return 0;
    for (char *p = text; *p != '\0'; p++)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return 1;
}

int Str_Lower(char *text) {
    if (text == nullptr) return 0;
    for (char *p = text; *p != '\0'; p++)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return 1;
}

// Start and length of fields first..last; false when the text has fewer fields.
static bool field_span(const char *text, const char *delims, int first, int last, size_t *start,
                       size_t *len) {
    // Fields count from 1 and each single delimiter ends one, so "a::c" has an empty field 2. For
    // "a:b:c" and fields 2 to 3, start is 2 and len is 3, giving "b:c" with the inner delimiter.
    size_t pos = 0;
    int field = 1;
    // Move past the fields before the first wanted one.
    while (field < first) {
        while (text[pos] != '\0' && !in_set(text[pos], delims)) pos++;
        if (text[pos] == '\0') return false;
        pos++;
        field++;
    }
    *start = pos;
    // Then take the wanted fields with the delimiters between them.
    for (;;) {
        while (text[pos] != '\0' && !in_set(text[pos], delims)) pos++;
        if (field == last) break;
        if (text[pos] == '\0') return false;
        pos++;
        field++;
    }
    *len = pos - *start;
    return true;
}

int Str_GetFields(const char *text, const char *delims, int first, int last, char *buffer, size_t size) {
    if (text == nullptr || delims == nullptr || buffer == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (first < 1 || last < first) {
        errno = EINVAL;
        return 0;
    }
    size_t start = 0, len = 0;
    if (!field_span(text, delims, first, last, &start, &len)) {
        errno = ENOENT;
        return 0;
    }
    // The terminator needs a byte too, so size 0 is refused even for an empty field. buffer is
    // untouched on failure.
    if (len + 1 > size) {
        errno = E2BIG;
        return 0;
    }
    copy_out(buffer, text + start, len);
    return 1;
}

int Str_GetField(const char *text, const char *delims, int n, char *buffer, size_t size) {
    return Str_GetFields(text, delims, n, n, buffer, size);
}

int Str_SetCompareMode(int mode) {
    if (mode == STR_COMPARE_NOCASE || mode == STR_COMPARE_EXACT) compare_mode = mode;
    return 0;
}

int Str_GetCompareMode(void) {
    return compare_mode;
}

int Str_CompareMode(const char *a, const char *b, int mode) {
    // The result is 1 for equal and 0 for different, not an order as from strcmp. A null equals
    // nothing, not even another null.
    if (a == nullptr || b == nullptr) return 0;
    if (mode == 0) mode = compare_mode;
    if (mode == STR_COMPARE_NOCASE) return strcasecmp(a, b) == 0;
    if (mode == STR_COMPARE_EXACT) return std::strcmp(a, b) == 0;
    return 0;
}

int Str_Compare(const char *a, const char *b) {
    return Str_CompareMode(a, b, 0);
}

int Str_SetCaseMode(int mode) {
    // Leaves the old mode in place when the new one is outside the range from STR_CASE_KEEP to
    // STR_CASE_UPPER.
    if (mode < STR_CASE_KEEP || mode > STR_CASE_UPPER) return 0;
    case_mode = mode;
    return 1;
}

int Str_GetCaseMode(void) {
    return case_mode;
}

int Str_ConvertCaseMode(char *text, int mode) {
    if (mode == STR_CASE_LOWER) return Str_Lower(text);
    if (mode == STR_CASE_UPPER) return Str_Upper(text);
    // A mode other than lower or upper leaves the text alone and still counts as success;
    // Str_ConvertCaseBy is the stricter one and returns 0 for an unknown mode.
    return 1;
}

int Str_ConvertCase(char *text) {
    return Str_ConvertCaseMode(text, case_mode);
}

int Str_ConvertCaseBy(char *text, int mode) {
    // 0 selects the mode stored by Str_SetCaseMode.
    if (mode == 0) mode = case_mode;
    if (mode == STR_CASE_KEEP) return 1;
    if (mode == STR_CASE_LOWER || mode == STR_CASE_UPPER) return Str_ConvertCaseMode(text, mode);
    return 0;
}
