// Glue of the emi module: the error-message stack for scripts. A tag of 0
// names the whole stack.
#include <cstdlib>
#include <string>

#include "ccg.h"
#include "emi.h"

namespace {

void Emi_push(int sev, const char *file, int line, int extra, int id, const char *a1, const char *a2,
              const char *a3) {
    // The table's entries have a fixed signature, so a script passes three texts; the typed null
    // after them closes the variable argument list.
    emi_push(sev, file, line, extra, id, a1, a2, a3, (const char *)nullptr);
}

void Emi_append(int tag, int sev, const char *file, int line, int extra, int id, const char *a1,
                const char *a2, const char *a3) {
    emi_append(tag, sev, file, line, extra, id, a1, a2, a3, (const char *)nullptr);
}

// This wrapper and those down to Emi_flush hand the tag on unchanged, 0 included, so its meaning
// is settled in the emi layer.
const char *Emi_gettop(int tag) {
    return emi_gettop(tag);
}
int Emi_pop(int tag) {
    return emi_pop(tag);
}
int Emi_top(int tag) {
    return emi_top(tag);
}
int Emi_empty(int tag) {
    return emi_empty(tag);
}
void Emi_clear(int tag) {
    emi_clear(tag);
}
int Emi_topsev(int tag) {
    return emi_topsev(tag);
}
int Emi_flush(int tag) {
    return emi_flush(tag);
}

// The formatted catalogue text; "" for an unknown id. Kept until the next call.
const char *Emi_get(int id, const char *a1, const char *a2, const char *a3) {
    static std::string result;
    result.clear();
    // The lookup serves only as a test that the id exists; its text is freed unused, and emi_get
    // does the formatting.
    char *known = emi_db_lookup(id);
    if (known == nullptr) return "";
    free(known);
    char *text = nullptr;
    // If formatting fails or yields no text, result stays cleared and the caller gets "".
    if (emi_get(&text, 0, id, a1, a2, a3, (const char *)nullptr) != nullptr && text != nullptr) {
        // Copied before the free, because the returned pointer must outlive text.
        result = text;
        free(text);
    }
    return result.c_str();
}

}  // namespace

// A namespace-scope const has internal linkage in C++, so extern is what lets other sources link
// to this table.
extern const CCALL_ROW CCG_emi[] = {
    CCG_ROW("emi", Emi_push, Emi_push),
    CCG_ROW("emi", Emi_append, Emi_append),
    CCG_ROW("emi", Emi_gettop, Emi_gettop),
    CCG_ROW("emi", Emi_pop, Emi_pop),
    CCG_ROW("emi", Emi_top, Emi_top),
    CCG_ROW("emi", Emi_empty, Emi_empty),
    CCG_ROW("emi", Emi_clear, Emi_clear),
    CCG_ROW("emi", Emi_get, Emi_get),
    CCG_ROW("emi", Emi_topsev, Emi_topsev),
    CCG_ROW("emi", Emi_flush, Emi_flush),
    CCG_END,
};
