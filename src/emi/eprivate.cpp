// Catalogue lookup, argument substitution, the FILELINE prefix and the
// internal-error path of the message machinery.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "emi.h"

// Position of the message being printed (read by the FILELINE prefix).
static std::string emi_pos_file;
static int emi_pos_line;

// The line is stored even when copying the name runs out of memory; the name is then empty rather
// than stale.
void emi_set_position(const char *file, int line) {
    try {
        emi_pos_file = file ? file : "";
    } catch (...) {
        emi_pos_file.clear();
    }
    emi_pos_line = line;
}

const char *emi_position_file(void) {
    return emi_pos_file.c_str();
}
int emi_position_line(void) {
    return emi_pos_line;
}
void emi_clear_position_file(void) {
    emi_pos_file.clear();
}

// The copy belongs to the caller, who releases it with free; nil means malloc failed.
static char *heap_text(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The first row with the id decides the result: a heap copy, or nil for an unknown id, an empty
// text or lack of memory. Id 0 is refused because it ends the table.
char *emi_db_lookup(int mesg_id) {
    if (mesg_id == 0) return nullptr;
    for (const EMI_CATROW *row = emi_catalogue; row->id != 0; row++) {
        if (row->id != mesg_id) continue;
        std::string out;
        try {
            // A real newline character ends the text, while the two characters backslash and n
            // become a line break. Other backslashes stay in for emi_format to interpret.
            for (const char *p = row->text; *p && *p != '\n'; p++) {
                if (p[0] == '\\' && p[1] == 'n') {
                    out += '\n';
                    p++;
                } else {
                    out += *p;
                }
            }
        } catch (...) {
            return nullptr;
        }
        if (out.empty()) return nullptr;
        return heap_text(out);
    }
    return nullptr;
}

// "%s(%d): " with the message position when FILELINE is set, else "".
static std::string fileline_prefix() {
    if (!getenv("FILELINE")) return std::string();
    std::string p = emi_pos_file;
    p += '(';
    p += std::to_string(emi_pos_line);
    p += "): ";
    return p;
}

// Argument texts are inserted as they are, so a % or backslash inside them is not interpreted.
// With arguments A and B, "%2-%1" gives "B-A".
char *emi_format(const char *text, const EMI_ARG *args) {
    if (!text) return nullptr;
    try {
        std::vector<const char *> argv;
        for (const EMI_ARG *a = args; a; a = a->next) argv.push_back(a->text ? a->text : "");
        std::string out = fileline_prefix();
        bool escaped = false;
        const char *p = text;
        while (*p) {
            char c = *p;
            if (c == '%' && !escaped) {
                const char *start = p + 1;
                char *end = nullptr;
                errno = 0;
                long n = strtol(start, &end, 10);
                // Without a number only the % is consumed, so the x of %x is still copied after
                // the marker.
                if (end == start) {
                    out += "<BAD ARG>";
                    p = start;
                    continue;
                }
                // strtol accepts a sign, so %-1 reaches the negative branch; with two arguments,
                // %3 is too big.
                if (n == 0)
                    out += "<BAD ARG>";
                else if (n < 0)
                    out += "<NEG ARG>";
                else if (static_cast<unsigned long>(n) > argv.size())
                    out += "<ARG TOOBIG>";
                else
                    out += argv[n - 1];
                p = end;
                continue;
            }
            if (c == '\\' && !escaped) {
                escaped = true;
                p++;
                continue;
            }
            out += c;
            escaped = false;
            p++;
        }
        return heap_text(out);
    } catch (...) {
        return nullptr;
    }
}

int emi_internal_print(const char *text) {
    if (!text) text = "";
    // The built-in printer is called directly, past the handler stack, so a failing handler is not
    // asked to report its own failure.
    int r = emi_default_printer(1)(1, 0, text);
    if (r != 0) {
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
    }
    return r;
}

void emi_internal_error(const char *text) {
    std::string line;
    try {
        line = fileline_prefix();
        line += "Internal error: ";
        line += text ? text : "";
    } catch (...) {
        // A literal needs no allocation, so a report still goes out when building the line threw.
        emi_internal_print("Internal error: Ran out of memory");
        return;
    }
    emi_internal_print(line.c_str());
}
