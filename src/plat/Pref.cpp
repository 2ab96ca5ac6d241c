// Preference store and ini-style preferences files.
#include "plat/Pref.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Largest preferences file read into memory.
const size_t PREF_FILE_MAX = 64u << 20;

// The set matches isspace in the C locale, written out so that the current locale cannot change
// it. It is wider than is_trim by \v and \f: a line starting with either is a continuation line
// for parse_pref, so check_name uses this set to refuse such names.
bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blanks, tabs and line-end characters trimmed around lines, names and values.
bool is_trim(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Scans back from the end and erases the tail in one step; a string of nothing but trim characters
// ends up empty.
void rtrim(std::string &s) {
    size_t e = s.size();
    while (e > 0 && is_trim(s[e - 1])) e--;
    s.erase(e);
}

void ltrim(std::string &s) {
    size_t b = 0;
    while (b < s.size() && is_trim(s[b])) b++;
    s.erase(0, b);
}

void trim(std::string &s) {
    rtrim(s);
    ltrim(s);
}

// Stored text may not hold a line break, because each entry is written on one line and the rest
// would be read back as a line of its own.
bool has_line_break(const char *s) {
    return strpbrk(s, "\r\n") != nullptr;
}

// A section or entry name that a file written by Pref_Write reads back as the
// same name: not empty, bounded, one line, no white space at its ends.
int check_name(const char *name) {
    // The length test comes first, so an overlong name gives ENAMETOOLONG even if it is malformed
    // as well. The n == 0 test must stay ahead of name[0] and name[n - 1], which need at least one
    // character.
    size_t n = strlen(name);
    if (n > PREF_NAME_MAX) {
        errno = ENAMETOOLONG;
        return 0;
    }
    if (n == 0 || has_line_break(name) || is_ws(static_cast<unsigned char>(name[0])) ||
        is_ws(static_cast<unsigned char>(name[n - 1]))) {
        errno = EINVAL;
        return 0;
    }
    return 1;
}

// An entry name must also not hold the separators nor start a comment or
// section header line.
int check_entry_name(const char *name) {
    if (!check_name(name)) return 0;
    // The parser splits a line at its first '=' or ':', so a name such as "a:b" would come back as
    // "a" with the value "b = ...". The name is known to be non-empty here, which matters because
    // strchr would also match the terminating NUL of its set.
    if (strpbrk(name, "=:") || strchr(";!#[", name[0])) {
        errno = EINVAL;
        return 0;
    }
    return 1;
}

// Comment lines are kept as ordinary entries under the reserved name PREF_COMMENT, with the whole
// line as value. The comparison is exact, unlike the case-blind lookup of entry names.
bool is_comment(const char *name) {
    return strcmp(name, PREF_COMMENT) == 0;
}

// Walks the list and counts index down to zero, so each call costs time in proportion to the
// index. Comment entries are counted too. A missing section, a negative index or one past the end
// gives nullptr.
Pref_Entry_t *entry_at(Pref_t *store, const char *section, int index) {
    Pref_Section_t *s = Pref_FindSection(store, section);
    if (!s || index < 0) return nullptr;
    for (Pref_Entry_t &e : s->entries)
        if (index-- == 0) return &e;
    return nullptr;
}

}  // namespace

// The variable arguments are triples of section, name and value, ended by a null section. The
// entries are set with savemode 0, so Pref_Write leaves them out until a later set marks them. A
// null value just creates the section. On failure *store is left untouched.
int Pref_Create(Pref_t **store, ...) {
    if (!store) {
        errno = EINVAL;
        return 0;
    }
    Pref_t *p = new (std::nothrow) Pref_t;
    if (!p) {
        errno = ENOMEM;
        return 0;
    }
    va_list ap;
    va_start(ap, store);
    int ok = 1;
    for (;;) {
        const char *sec = va_arg(ap, const char *);
        if (!sec) break;
        const char *name = va_arg(ap, const char *);
        const char *value = va_arg(ap, const char *);
        if (!Pref_Set(p, sec, name, value, 0)) {
            ok = 0;
            break;
        }
    }
    va_end(ap);
    if (!ok) {
        // Keeps the errno of the failed Pref_Set, since freeing the store may change it.
        int e = errno;
        Pref_Destroy(p);
        errno = e;
        return 0;
    }
    *store = p;
    return 1;
}

void Pref_Destroy(Pref_t *store) {
    delete store;
}

// Names compare without regard to case, and the first match wins. Pref_GetSection searches here
// before it adds, so "Options" and "OPTIONS" lead to one section.
Pref_Section_t *Pref_FindSection(Pref_t *store, const char *name) {
    if (!store || !name) return nullptr;
    for (Pref_Section_t &s : store->sections)
        if (strcasecmp(s.name.c_str(), name) == 0) return &s;
    return nullptr;
}

// Finds or creates the section. A new name must pass check_name; one that already exists is
// returned without that test.
Pref_Section_t *Pref_GetSection(Pref_t *store, const char *name) {
    if (!store || !name) {
        errno = EINVAL;
        return nullptr;
    }
    if (Pref_Section_t *s = Pref_FindSection(store, name)) return s;
    if (!check_name(name)) return nullptr;
    try {
        store->sections.emplace_back();
        store->sections.back().name = name;
    } catch (const std::bad_alloc &) {
        // If emplace_back worked but copying the name failed, a nameless section is left at the
        // end and must go. If emplace_back itself failed, the last section is an older one, and
        // its non-empty name protects it from removal.
        if (!store->sections.empty() && store->sections.back().name.empty()) store->sections.pop_back();
        errno = ENOMEM;
        return nullptr;
    }
    return &store->sections.back();
}

// Comments are out of reach by name, since many can share PREF_COMMENT; they are reached by index
// through the Pref_GetOffset functions.
Pref_Entry_t *Pref_FindEntry(Pref_Section_t *section, const char *name) {
    if (!section || !name || is_comment(name)) return nullptr;
    for (Pref_Entry_t &e : section->entries)
        if (!is_comment(e.name.c_str()) && strcasecmp(e.name.c_str(), name) == 0) return &e;
    return nullptr;
}

// Sets or adds an entry. savemode 0 clears the save flag, 1 sets it, 2 sets it just when an
// existing value really changes, and other numbers leave it alone; a new entry starts with the
// flag clear. Comments skip the name check and the lookup, so each call appends another one.
int Pref_SetEntry(Pref_Section_t *section, const char *name, const char *value, int savemode) {
    if (!section || !name || !value) {
        errno = EINVAL;
        return 0;
    }
    if (has_line_break(value)) {
        errno = EINVAL;
        return 0;
    }
    bool comment = is_comment(name);
    if (!comment && !check_entry_name(name)) return 0;
    try {
        // The copy is made before the entry is touched, so running out of memory here leaves the
        // section as it was; the later splice and swap need no memory.
        std::string v(value);
        Pref_Entry_t *e = comment ? nullptr : Pref_FindEntry(section, name);
        bool changed = true;
        if (e) {
            // Must be compared before the swap below, which puts the old value into v.
            changed = e->value != v;
            // Move the entry to the end of its section; it keeps name and flag.
            for (auto it = section->entries.begin(); it != section->entries.end(); ++it)
                if (&*it == e) {
                    // Splicing relinks the list node without copying it, so e and pointers held by
                    // callers stay valid. Setting a in the order a, b, c gives b, c, a, which is
                    // also the order Pref_Write uses.
                    section->entries.splice(section->entries.end(), section->entries, it);
                    break;
                }
            e->value.swap(v);
        } else {
            section->entries.push_back(Pref_Entry_t{name, std::move(v), 0});
            e = &section->entries.back();
            changed = false;  // mode 2 saves only changes of existing entries
        }
        if (savemode == 0)
            e->save = 0;
        else if (savemode == 1)
            e->save = 1;
        else if (savemode == 2 && changed)
            e->save = 1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

// Deleting an entry that does not exist counts as success. As the lookup skips comments, passing
// PREF_COMMENT removes nothing.
int Pref_DeleteEntry(Pref_Section_t *section, const char *name) {
    if (!section || !name) {
        errno = EINVAL;
        return 0;
    }
    Pref_Entry_t *e = Pref_FindEntry(section, name);
    // Compares addresses rather than names, so that exactly the entry found is removed.
    if (e) section->entries.remove_if([e](const Pref_Entry_t &x) { return &x == e; });
    return 1;
}

int Pref_Set(Pref_t *store, const char *section, const char *name, const char *value, int savemode) {
    Pref_Section_t *s = Pref_GetSection(store, section);
    if (!s) return 0;
    // A null value asks for the section alone: it exists after this call, and name is not looked
    // at.
    if (!value) return 1;
    return Pref_SetEntry(s, name, value, savemode);
}

int Pref_SetInteger(Pref_t *store, const char *section, const char *name, int value, int savemode) {
    // The longest int text, "-2147483648", takes 11 characters and a NUL, so 16 bytes suffice for
    // a 32-bit int.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return Pref_Set(store, section, name, buf, savemode);
}

int Pref_SetFloat(Pref_t *store, const char *section, const char *name, double value, int savemode) {
    // Measured first because %f writes large numbers in full: 1e308 needs 309 digits before the
    // point. Six decimals are kept, so 0.1234567 is stored as "0.123457".
    int n = snprintf(nullptr, 0, "%f", value);
    if (n < 0) {
        errno = EINVAL;
        return 0;
    }
    std::string buf;
    try {
        // One more than the measured length, because snprintf counts its terminating NUL as part
        // of the size it may fill.
        buf.resize(static_cast<size_t>(n) + 1);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return 0;
    }
    snprintf(buf.data(), buf.size(), "%f", value);
    return Pref_Set(store, section, name, buf.c_str(), savemode);
}

int Pref_SetBoolean(Pref_t *store, const char *section, const char *name, int flag, int savemode) {
    return Pref_Set(store, section, name, flag ? "TRUE" : "FALSE", savemode);
}

// The result points into the store and is not a copy. It goes stale when the entry is set again or
// deleted, or when the store is destroyed. def is handed back as given when the section or entry
// is missing.
const char *Pref_GetDefault(Pref_t *store, const char *section, const char *name, const char *def) {
    Pref_Entry_t *e = Pref_FindEntry(Pref_FindSection(store, section), name);
    return e ? e->value.c_str() : def;
}

const char *Pref_Get(Pref_t *store, const char *section, const char *name) {
    return Pref_GetDefault(store, section, name, nullptr);
}

// def stands in for a missing entry, not for a malformed one: "12abc" gives 12 and "abc" gives 0.
// errno is cleared before the conversion, so afterwards ERANGE tells a saturated result from a
// stored limit; "3000000000" gives INT_MAX.
int Pref_GetIntegerDefault(Pref_t *store, const char *section, const char *name, int def) {
    const char *v = Pref_Get(store, section, name);
    if (!v) return def;
    // Out-of-range values saturate (ERANGE) rather than wrap.
    errno = 0;
    long n = strtol(v, nullptr, 10);
    if (n > INT_MAX) {
        errno = ERANGE;
        return INT_MAX;
    }
    if (n < INT_MIN) {
        errno = ERANGE;
        return INT_MIN;
    }
    return static_cast<int>(n);
}

int Pref_GetInteger(Pref_t *store, const char *section, const char *name) {
    return Pref_GetIntegerDefault(store, section, name, 0);
}

double Pref_GetFloatDefault(Pref_t *store, const char *section, const char *name, double def) {
    const char *v = Pref_Get(store, section, name);
    return v ? strtod(v, nullptr) : def;
}

double Pref_GetFloat(Pref_t *store, const char *section, const char *name) {
    return Pref_GetFloatDefault(store, section, name, 0.0);
}

// A value other than TRUE in any case, such as "yes" or "1", counts as 0; def applies just when
// the entry is missing.
int Pref_GetBooleanDefault(Pref_t *store, const char *section, const char *name, int def) {
    const char *v = Pref_Get(store, section, name);
    if (!v) return def;
    return strcasecmp(v, "TRUE") == 0 ? 1 : 0;
}

int Pref_GetBoolean(Pref_t *store, const char *section, const char *name) {
    return Pref_GetBooleanDefault(store, section, name, 0);
}

int Pref_IsSection(Pref_t *store, const char *section) {
    return Pref_FindSection(store, section) ? 1 : 0;
}

// An entry with an empty value still counts as there, since the test is on the pointer and not on
// the text.
int Pref_IsThere(Pref_t *store, const char *section, const char *name) {
    return Pref_Get(store, section, name) ? 1 : 0;
}

// Gives 0 for a missing entry, 2 for TRUE or FALSE, 4 for a number and 1 for other text. The
// first-character test is there for zeros: strtod gives 0.0 both for "0" and for text it cannot
// convert. Just the start of the value has to be numeric, so "12abc" gives 4.
int Pref_GetType(Pref_t *store, const char *section, const char *name) {
    const char *v = Pref_Get(store, section, name);
    if (!v) return 0;
    if (strcasecmp(v, "TRUE") == 0 || strcasecmp(v, "FALSE") == 0) return 2;
    if (strtod(v, nullptr) != 0.0 || v[0] == '0' || v[0] == '.') return 4;
    return 1;
}

// Counts comments as well, so the indexes the Pref_GetOffset functions accept run from 0 to this
// count minus 1.
int Pref_GetCount(Pref_t *store, const char *section) {
    Pref_Section_t *s = Pref_FindSection(store, section);
    return s ? static_cast<int>(s->entries.size()) : 0;
}

const char *Pref_GetOffset(Pref_t *store, const char *section, int index) {
    // One buffer serves all calls, so each successful call overwrites the text returned by the one
    // before; callers must copy what they want to keep.
    static std::string buf;
    Pref_Entry_t *e = entry_at(store, section, index);
    if (!e) return nullptr;
    try {
        buf = e->name + "=" + e->value;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
    return buf.c_str();
}

const char *Pref_GetOffsetName(Pref_t *store, const char *section, int index) {
    Pref_Entry_t *e = entry_at(store, section, index);
    return e ? e->name.c_str() : nullptr;
}

const char *Pref_GetOffsetValue(Pref_t *store, const char *section, int index) {
    Pref_Entry_t *e = entry_at(store, section, index);
    return e ? e->value.c_str() : nullptr;
}

// Builds a null-terminated array of separately allocated "name=value" strings, to be released with
// Pref_FreeArray. A missing section gives an empty array, so nullptr means that memory ran out.
char **Pref_GetSectionArray(Pref_t *store, const char *section) {
    Pref_Section_t *s = Pref_FindSection(store, section);
    size_t n = s ? s->entries.size() : 0;
    char **arr = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    if (!arr) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t i = 0;
    if (s) {
        for (const Pref_Entry_t &e : s->entries) {
            size_t len = e.name.size() + 1 + e.value.size() + 1;
            char *t = static_cast<char *>(malloc(len));
            if (!t) {
                // calloc zeroed the slots, so a partly filled array is already terminated and can
                // be freed as it stands.
                Pref_FreeArray(arr);
                errno = ENOMEM;
                return nullptr;
            }
            snprintf(t, len, "%s=%s", e.name.c_str(), e.value.c_str());
            arr[i++] = t;
        }
    }
    return arr;
}

int Pref_FreeArray(char **array) {
    if (!array) return 1;
    for (char **p = array; *p; p++) free(*p);
    free(array);
    return 1;
}

// Copies just the entries flagged for saving and flags them in the target too. Existing target
// entries are overwritten and move to the end of their section, while comments are appended, so
// merging twice doubles them. A failure stops midway and keeps what was already copied.
int Pref_Merge(Pref_t *target, Pref_t *source) {
    if (!target || !source) {
        errno = EINVAL;
        return 0;
    }
    for (Pref_Section_t &s : source->sections)
        for (Pref_Entry_t &e : s.entries)
            if (e.save && !Pref_Set(target, s.name.c_str(), e.name.c_str(), e.value.c_str(), 1)) return 0;
    return 1;
}

namespace {

// Reads a whole file; 0 with errno when it cannot be opened or read.
int read_file(const char *path, std::string &out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return 0;
    }
    // open succeeds on a directory when reading, so this gives a clear EISDIR before the first
    // read.
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return 0;
    }
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            errno = e;
            return 0;
        }
        if (n == 0) break;
        // Tested on the bytes really read, not on st_size, which says nothing useful for pipes and
        // can change while reading. A file of exactly PREF_FILE_MAX bytes still passes.
        if (out.size() + static_cast<size_t>(n) > PREF_FILE_MAX) {
            close(fd);
            errno = EFBIG;
            return 0;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return 1;
}

// Next physical line from text at pos (newline dropped); toolong when the
// line with its newline has PREF_LINE_MAX characters or more.
void next_line(const std::string &text, size_t &pos, std::string &line, bool &toolong) {
    // pos moves past the line even when it is too long, so callers can skip it and still make
    // progress. A last line without newline ends at the end of the text.
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t full = end - pos + (nl == std::string::npos ? 0 : 1);
    toolong = full >= PREF_LINE_MAX;
    if (toolong)
        line.clear();
    else
        line.assign(text, pos, end - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
}

// Parses the text into the store; 0 only when memory runs out.
int parse_pref(Pref_t *store, const std::string &text, Pref_Section_t *cur, int savemode) {
    size_t pos = 0;
    std::string line, cont;
    bool toolong;
    while (pos < text.size()) {
        next_line(text, pos, line, toolong);
        if (toolong) continue;
        trim(line);
        if (line.empty()) continue;
        // Lines that begin with white space continue the current one.
        while (pos < text.size() && is_ws(static_cast<unsigned char>(text[pos]))) {
            next_line(text, pos, cont, toolong);
            if (toolong) break;
            trim(cont);
            if (!cont.empty() && line.size() + cont.size() < PREF_LINE_MAX) {
                line += ' ';
                line += cont;
            }
        }
        char c = line[0];
        if (c == ';' || c == '!' || c == '#') {
            if (cur && !Pref_SetEntry(cur, PREF_COMMENT, line.c_str(), savemode) && errno == ENOMEM) return 0;
            continue;
        }
        // A line with '[' but no closing ']' falls through to the entry code, where
        // check_entry_name refuses a name starting with '['.
        if (c == '[' && line.size() >= 2 && line.back() == ']') {
            if (line.size() < 3) continue;  // "[]"
            std::string name = line.substr(1, line.size() - 2);
            trim(name);
            if (name.empty()) continue;
            cur = Pref_GetSection(store, name.c_str());
            if (!cur && errno == ENOMEM) return 0;
            // A refused header leaves no current section, so that its entries
            // do not land in the previous one.
            continue;
        }
        if (!cur) continue;
        // Splits at the first separator, so later ones stay in the value: "url = a:b=c" gives the
        // name "url" and the value "a:b=c".
        size_t sep = line.find_first_of("=:");
        if (sep == std::string::npos) continue;
        std::string name = line.substr(0, sep);
        std::string value = line.substr(sep + 1);
        // Just the inner ends need trimming, as the outer ends went with the trim of the whole
        // line.
        rtrim(name);
        ltrim(value);
        // Malformed names are skipped like other malformed lines.
        if (!Pref_SetEntry(cur, name.c_str(), value.c_str(), savemode) && errno == ENOMEM) return 0;
    }
    return 1;
}

}  // namespace

int Pref_Read(Pref_t *store, const char *path, const char *section, int savemode) {
    if (!store || !path) {
        errno = EINVAL;
        return 0;
    }
    std::string text;
    try {
        // The file is read before the store is touched, so an unreadable file does not leave an
        // empty section behind.
        if (!read_file(path, text)) return 0;
        Pref_Section_t *cur = nullptr;
        if (section && !(cur = Pref_GetSection(store, section))) return 0;
        // Skipped lines set errno inside the parser; restoring it keeps a successful read from
        // looking like an error.
        int saved = errno;
        if (!parse_pref(store, text, cur, savemode)) return 0;
        errno = saved;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

namespace {

// The "Options"/"database" value is written without a last "db" component.
std::string database_value(const std::string &v) {
    size_t n = v.size();
    // "/x/db" becomes "/x", and backslash paths are treated alike. "/mydb" stays as it is, because
    // the character before "db" is no separator.
    if (n >= 3 && v.compare(n - 2, 2, "db") == 0 && (v[n - 3] == '/' || v[n - 3] == '\\'))
        return v.substr(0, n - 3);
    return v;
}

int write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        // write may take fewer bytes than asked, so the next round goes on after the last one
        // taken.
        done += static_cast<size_t>(n);
    }
    return 1;
}

}  // namespace

// Builds the whole text in memory, writes it to a temporary file beside the target and renames
// that over it, so a failed write leaves the old file in place. Entries without the save flag are
// left out.
int Pref_Write(Pref_t *store, const char *path) {
    if (!store || !path || !*path) {
        errno = !path || !*path ? ENOENT : EINVAL;
        return 0;
    }
    std::string text, target, tmp;
    try {
        bool first = true;
        for (const Pref_Section_t &s : store->sections) {
            bool header = false;
            for (const Pref_Entry_t &e : s.entries) {
                if (!e.save) continue;
                // The header waits for the first entry to be saved, so a section without any
                // leaves no trace. The blank line goes between written sections, not before the
                // first.
                if (!header) {
                    if (!first) text += "\n";
                    text += "[" + s.name + "]\n";
                    header = true;
                    first = false;
                }
                if (is_comment(e.name.c_str()))
                    text += e.value + "\n";
                else if (s.name == "Options" && e.name == "database")
                    text += e.name + " = " + database_value(e.value) + "\n";
                else
                    text += e.name + " = " + e.value + "\n";
            }
        }
        // Replace the file itself when the path is a symbolic link to it.
        target = path;
        struct stat lst;
        if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
            // When the link cannot be resolved, for instance because it dangles, target stays the
            // given path and the rename replaces the link itself.
            char *real = realpath(path, nullptr);
            if (real) {
                target = real;
                free(real);
            }
        }
        // The temporary file must share the target's directory, because rename does not work
        // across file systems.
        tmp = target + ".XXXXXX";
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return 0;
    }
    mode_t mode;
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The umask can be read just by setting it, hence the second call to put it back. It
        // belongs to the whole process, so files made by other threads in between would miss it.
        // With a mask of 022 a new file gets 0644.
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    // mkostemp creates the file with mode 0600, so the mode must be set explicitly. fsync comes
    // before the rename so that the new name does not point to data that has not reached the disk.
    int ok = write_all(fd, text) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int e = errno;
    // Some file systems report write errors as late as close, so its failure counts too, unless an
    // earlier error is already held in e.
    if (close(fd) != 0 && ok) {
        ok = 0;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
        ok = 0;
        e = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = e;
        return 0;
    }
    return 1;
}
