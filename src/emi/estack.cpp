// The process-wide error-message stack: push, append, pop, flush and the
// formatted top text.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emi_int.h"

// Keeps messages in a doubly linked list from this top down to the oldest, with a tag acting as a
// floor for pop, flush and the queries. Push and append build a heap record through msg_make and
// link it in; emi_pop and print_top take it out through msg_detach, which also drops the tags
// bound to it, and then free it. Flushing takes each record through handler check, catalogue
// lookup, formatting and printing. emi_gettop formats without removing, and emi_get formats a
// catalogue text without using the stack.
EMI_MSG *emi_stack_top;

static int clamp_sev(int sev) {
    return sev < 0 ? 0 : (sev > 4 ? 4 : sev);
}

static void free_args(EMI_ARG *a) {
    while (a) {
        EMI_ARG *next = a->next;
        free(a->text);
        free(a);
        a = next;
    }
}

// Copies the nil-terminated text arguments; on exhaustion keeps none.
static EMI_ARG *copy_args(va_list ap) {
    // tail points at the link to fill next, so arguments are appended in call order with no
    // special case for the first.
    EMI_ARG *head = nullptr, **tail = &head;
    for (;;) {
        const char *text = va_arg(ap, const char *);
        if (!text) break;
        EMI_ARG *a = static_cast<EMI_ARG *>(malloc(sizeof(EMI_ARG)));
        char *copy = a ? strdup(text) : nullptr;
        if (!copy) {
            free(a);
            free_args(head);
            emi_internal_error("Ran out of memory");
            return nullptr;
        }
        a->text = copy;
        a->next = nullptr;
        *tail = a;
        tail = &a->next;
    }
    return head;
}

// A failed record gives nil, but a failed file or argument copy still gives a usable message
// without those parts. Severities are clamped, so -3 becomes 0 and 9 becomes 4. The variable
// arguments must be text pointers ended by a nil pointer.
static EMI_MSG *msg_make(int sev, const char *file, int line, int extra, int mesg_id, va_list ap) {
    EMI_MSG *m = static_cast<EMI_MSG *>(malloc(sizeof(EMI_MSG)));
    if (!m) {
        emi_internal_error("Ran out of memory");
        return nullptr;
    }
    m->sev = clamp_sev(sev);
    m->file = strdup(file ? file : "");
    m->line = line;
    m->extra = extra;
    m->mesg_id = mesg_id;
    m->args = copy_args(ap);
    m->older = m->newer = nullptr;
    return m;
}

// Takes the message off the stack (wherever it stands) and drops its tags.
static void msg_detach(EMI_MSG *m) {
    if (m->newer)
        m->newer->older = m->older;
    else
        emi_stack_top = m->older;
    if (m->older) m->older->newer = m->newer;
    m->older = m->newer = nullptr;
    etag_drop_bound(m);
}

static void msg_free(EMI_MSG *m) {
    free_args(m->args);
    free(m->file);
    free(m);
}

void emi_push(int sev, const char *file, int line, int extra, int mesg_id, ...) {
    va_list ap;
    va_start(ap, mesg_id);
    EMI_MSG *m = msg_make(sev, file, line, extra, mesg_id, ap);
    va_end(ap);
    if (!m) return;
    m->older = emi_stack_top;
    if (emi_stack_top) emi_stack_top->newer = m;
    emi_stack_top = m;
}

// Places the message just above the one the tag marks, or at the bottom when the tag is unknown or
// bound to nothing. With M marked and P above it, appending X and then Y gives, from the top, P,
// X, Y, M.
void emi_append(int tag, int sev, const char *file, int line, int extra, int mesg_id, ...) {
    va_list ap;
    va_start(ap, mesg_id);
    EMI_MSG *m = msg_make(sev, file, line, extra, mesg_id, ap);
    va_end(ap);
    if (!m) return;
    if (!emi_stack_top) {
        emi_stack_top = m;
        return;
    }
    EMI_TAG *t = etag_find(tag);
    if (t && t->bound) {
        EMI_MSG *b = t->bound;
        m->older = b;
        m->newer = b->newer;
        if (b->newer)
            b->newer->older = m;
        else
            emi_stack_top = m;
        b->newer = m;
        return;
    }
    EMI_MSG *bottom = emi_stack_top;
    while (bottom->older) bottom = bottom->older;
    bottom->older = m;
    m->newer = bottom;
}

// The stack stands at the tag's mark: the message bound to the tag (nil for
// an unknown tag or one made on an empty stack) is the top. Tag 0 has none.
static bool at_mark(int tag) {
    if (tag == 0) return false;
    EMI_TAG *t = etag_find(tag);
    return (t ? t->bound : nullptr) == emi_stack_top;
}

int emi_pop(int tag) {
    EMI_MSG *m = emi_stack_top;
    if (!m || at_mark(tag)) return 0;
    int id = m->mesg_id;
    msg_detach(m);
    msg_free(m);
    return id;
}

int emi_top(int tag) {
    if (!emi_stack_top || at_mark(tag)) return 0;
    return emi_stack_top->mesg_id;
}

int emi_topsev(int tag) {
    // 5 lies above the highest clamped severity, 4, so it cannot be mistaken for a real one.
    if (!emi_stack_top || at_mark(tag)) return 5;
    return emi_stack_top->sev;
}

int emi_empty(int tag) {
    return (!emi_stack_top || at_mark(tag)) ? 1 : 0;
}

int emi_clear(int tag) {
    while (emi_pop(tag) != 0) {
    }
    return 0;
}

static void missing_text(int mesg_id) {
    char buf[64];
    snprintf(buf, sizeof buf, "Couldn't find message #%d in DB", mesg_id);
    emi_internal_error(buf);
}

static void scan_error(int sev, int mesg_id) {
    char buf[80];
    snprintf(buf, sizeof buf, "scan error, sev = %d, mesg_id = %d", sev, mesg_id);
    emi_internal_error(buf);
}

// Prints and removes the top message. *mark is set when the stack stands at
// the tag's mark (nothing printed).
static int print_top(int tag, bool *mark) {
    EMI_MSG *m = emi_stack_top;
    if (!m) return 0;
    if (at_mark(tag)) {
        *mark = true;
        return 4;
    }
    // Off the stack before anything is printed, so that a print handler that
    // uses the stack itself cannot meet a half-removed record.
    msg_detach(m);
    EMI_PRINTFN print = nullptr;
    // The message is already detached, so when its handler cannot be initialised it is freed
    // unprinted.
    if (hndl_chk(&print, m->sev) == -1) {
        msg_free(m);
        return -1;
    }
    // Must come before formatting and error reports, since both read this position for the
    // FILELINE prefix.
    emi_set_position(m->file, m->line);
    char *text = emi_db_lookup(m->mesg_id);
    if (!text) {
        missing_text(m->mesg_id);
        msg_free(m);
        return -1;
    }
    int result;
    char *out = emi_format(text, m->args);
    if (!out) {
        scan_error(m->sev, m->mesg_id);
        result = -1;
    } else {
        result = print(m->sev, m->extra, out);
        // When the handler fails, the text goes out through the internal-error path instead.
        if (result == -1) {
            char buf[64];
            snprintf(buf, sizeof buf, "Can't print to severity = %d, dumping to error", m->sev);
            emi_internal_error(buf);
            emi_internal_error(out);
        }
    }
    free(out);
    free(text);
    msg_free(m);
    return result;
}

// A -1 sticks: results 0, -1, 0 give -1; otherwise the last result is returned. The 4 that signals
// the mark is not merged in, because the loop breaks first.
int emi_flush(int tag) {
    int result = 0;
    while (emi_stack_top) {
        bool mark = false;
        int r = print_top(tag, &mark);
        if (mark) break;
        if (result != -1) result = r;
    }
    return result;
}

// The result lives in one static buffer that the next call overwrites. It is an empty string when
// there is no message above the mark or when lookup or formatting fails.
const char *emi_gettop(int tag) {
    static char buf[516];
    buf[0] = '\0';
    EMI_MSG *m = emi_stack_top;
    if (!m || at_mark(tag)) return buf;
    emi_set_position(m->file, m->line);
    char *text = emi_db_lookup(m->mesg_id);
    if (!text) {
        missing_text(m->mesg_id);
        return buf;
    }
    char *out = emi_format(text, m->args);
    free(text);
    if (!out) {
        scan_error(m->sev, m->mesg_id);
        return buf;
    }
    size_t len = strlen(out);
    if (len <= 512) {
        memcpy(buf, out, len + 1);
    } else {
        // 507 characters, the four of the ending and the nul fill 512 bytes, so a 600-character
        // text comes back 511 long.
        memcpy(buf, out, 507);
        memcpy(buf + 507, " ...", 5);
    }
    free(out);
    return buf;
}

// With *textp nil the caller receives a heap string to free; otherwise up to size characters and a
// nul are written, so the buffer needs size + 1 bytes. On failure nil is returned and *textp is
// left alone.
char **emi_get(char **textp, size_t size, int mesg_id, ...) {
    if (!textp) return nullptr;
    char *text = emi_db_lookup(mesg_id);
    if (!text) {
        missing_text(mesg_id);
        return nullptr;
    }
    // The caller's texts are linked in place; nothing is copied.
    char *out = nullptr;
    std::vector<EMI_ARG> args;
    bool ok = true;
    va_list ap;
    va_start(ap, mesg_id);
    try {
        for (const char *a = va_arg(ap, const char *); a; a = va_arg(ap, const char *))
            args.push_back(EMI_ARG{const_cast<char *>(a), nullptr});
    } catch (...) {
        ok = false;
    }
    va_end(ap);
    if (ok) {
        // Linked only after the vector stops growing, since push_back may move the elements and
        // leave earlier next pointers dangling.
        for (size_t i = 0; i + 1 < args.size(); i++) args[i].next = &args[i + 1];
        out = emi_format(text, args.empty() ? nullptr : &args[0]);
    }
    free(text);
    if (!out) return nullptr;
    if (!*textp) {
        *textp = out;
        return textp;
    }
    size_t len = strlen(out);
    if (len > size) len = size;
    memcpy(*textp, out, len);
    (*textp)[len] = '\0';
    free(out);
    return textp;
}
