// Command-line switches, parsed against a caller's table of rows.
#include "plat/Switch.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plat/Linklist.h"
#include "testhooks.h"

namespace {

// A copy of one table row.
struct SwitchRow {
    int id;
    char name[36];
    int flags;
    // Where the caller wants the pointer to the value; may be null.
    const char **out;
};

// One accepted switch.
struct SwitchEntry {
    int id;
    // A copy of its own, so the value outlives changes to argv.
    char value[SWITCH_VALUE_MAX + 1];
};

// Holds the caller's rows during one Switch_Parse and is emptied at the end.
Linklist_t *raw_list = nullptr;
// Keeps the accepted switches across calls: a second Switch_Parse adds to what the first one
// found.
Linklist_t *parsed_list = nullptr;
char error_text[128] = "";
// The entry last handed out by walk_result, or null.
SwitchEntry *current = nullptr;

const char internal_error[] = "Switch API internal error!";

// Zero means a match, as with strcmp; names are compared exactly, case included.
int compare_row_name(const void *data, const void *key) {
    return strcmp(static_cast<const SwitchRow *>(data)->name, static_cast<const char *>(key));
}

int compare_entry_id(const void *data, const void *key) {
    return static_cast<const SwitchEntry *>(data)->id == *static_cast<const int *>(key) ? 0 : 1;
}

bool lists_ready() {
    if (!Linklist_IsValid(raw_list) && !Linklist_Create(&raw_list, "Switch API raw list")) return false;
    if (!Linklist_IsValid(parsed_list) && !Linklist_Create(&parsed_list, "Switch API parsed list"))
        return false;
    // Only the rows are dropped, in case an earlier parse left some. The parsed entries stay.
    return Linklist_DeleteAll(raw_list) != 0;
}

void set_error(const char *text) {
    snprintf(error_text, sizeof error_text, "%s", text);
}

// Removes argv[i], moving the following words down.
void remove_word(int *argc, char **argv, int i) {
    // With *argc 4 and i 1, words 2 and 3 move to 1 and 2, *argc becomes 3 and argv[3] becomes
    // null, so the array keeps its null end.
    for (int k = i; k < *argc - 1; k++) argv[k] = argv[k + 1];
    (*argc)--;
    argv[*argc] = nullptr;
}

bool record(int id, const char *value, const SwitchRow &row) {
    // A row with SWITCH_REPLACE drops an earlier entry of the same id, so the last use on the
    // command line wins. Without the flag, repeated switches are all kept in order.
    if (row.flags & SWITCH_REPLACE) {
        if (Linklist_Find(parsed_list, compare_entry_id, &id)) {
            if (current != nullptr) {
                void *at = nullptr;
                // current must not go on pointing to the entry that is about to be deleted.
                if (Linklist_GetData(parsed_list, &at) && at == current) current = nullptr;
            }
            if (!Linklist_Delete(parsed_list)) return false;
        }
    }
    SwitchEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.id = id;
    // Relies on Switch_Parse having refused values longer than SWITCH_VALUE_MAX.
    memcpy(entry.value, value, strlen(value) + 1);
    if (!Linklist_AppendCopy(parsed_list, &entry, sizeof entry)) return false;
    if (row.out != nullptr) {
        void *data = nullptr;
        // The caller's pointer must refer to the list's copy, because the local entry is gone when
        // this function returns.
        if (!Linklist_GetLast(parsed_list, &data)) return false;
        *row.out = static_cast<SwitchEntry *>(data)->value;
    }
    return true;
}

}  // namespace

// The variable arguments are rows of four: id, name, flags and output pointer, closed by a lone
// SWITCH_END. Accepted switches and their values are taken out of argv and *argc is lowered, so
// what remains is for the caller. Returns 1 on success and 0 with an error text otherwise.
int Switch_Parse(int *argc, char **argv, int unused, const char **errtext, ...) {
    (void)unused;
    if (!lists_ready()) {
        set_error(internal_error);
        return 0;
    }
    // Points to a static buffer, so the text changes with the next parse.
    if (errtext != nullptr) *errtext = error_text;
    error_text[0] = '\0';

    va_list ap;
    va_start(ap, errtext);
    for (;;) {
        SwitchRow row;
        memset(&row, 0, sizeof row);
        row.id = va_arg(ap, int);
        if (row.id == SWITCH_END) break;
        const char *name = va_arg(ap, const char *);
        row.flags = va_arg(ap, int);
        row.out = va_arg(ap, const char **);
        // A row name must fit its field; a cut name would match another switch.
        if (name == nullptr || strlen(name) >= sizeof row.name) {
            va_end(ap);
            errno = name == nullptr ? EINVAL : ENAMETOOLONG;
            set_error(internal_error);
            Linklist_DeleteAll(raw_list);
            return 0;
        }
        memcpy(row.name, name, strlen(name) + 1);
        if (!Linklist_AppendCopy(raw_list, &row, sizeof row)) {
            va_end(ap);
            set_error(internal_error);
            return 0;
        }
    }
    va_end(ap);

    if (argc == nullptr || (*argc > 1 && argv == nullptr)) {
        errno = EINVAL;
        set_error(internal_error);
        Linklist_DeleteAll(raw_list);
        return 0;
    }

    int i = 1;
    while (*argc > 1 && i < *argc) {
        const char *word = argv[i];
        // Plain words are stepped over and stay in argv.
        if (word == nullptr || (word[0] != '-' && word[0] != '/')) {
            i++;
            continue;
        }
        // A lone "-" or "/" ends the switches: it is removed itself, and the words after it stay
        // even if they look like switches.
        if (word[1] == '\0') {
            remove_word(argc, argv, i);
            break;
        }
        const char *name = word + 1;
        // An unknown or over-long name is no error; the word stays for the caller to judge.
        if (strlen(name) > SWITCH_NAME_MAX || !Linklist_Find(raw_list, compare_row_name, name)) {
            i++;
            continue;
        }
        SwitchRow row;
        if (!Linklist_GetDataCopy(raw_list, &row, sizeof row)) {
            set_error(internal_error);
            Linklist_DeleteAll(raw_list);
            return 0;
        }
        // After the removal argv[i] is the next word, which is the value if the switch takes one.
        // For {prog, -f, x, y} with i 1, "x" is now at 1; once it is recorded and removed too, "y"
        // is there. That is why i does not advance.
        remove_word(argc, argv, i);
        const char *value = "";
        if (row.flags & SWITCH_HAS_VALUE) {
            // Only a missing word is refused: a value may itself begin with '-' or '/'.
            if (i >= *argc || argv[i] == nullptr) {
                snprintf(error_text, sizeof error_text, "Switch '%s' requires a value!", row.name);
                Linklist_DeleteAll(raw_list);
                errno = ENOENT;
                return 0;
            }
            value = argv[i];
            // An over-long value is refused, never cut.
            if (strlen(value) > SWITCH_VALUE_MAX) {
                snprintf(error_text, sizeof error_text, "Switch '%s' value is longer than %d characters!",
                         row.name, SWITCH_VALUE_MAX);
                Linklist_DeleteAll(raw_list);
                errno = E2BIG;
                return 0;
            }
        }
        if (!record(row.id, value, row)) {
            set_error(internal_error);
            Linklist_DeleteAll(raw_list);
            return 0;
        }
        if (row.flags & SWITCH_HAS_VALUE) remove_word(argc, argv, i);
    }

    Linklist_DeleteAll(raw_list);
    return 1;
}

static int walk_result(int ok, int *id, const char **value) {
    void *data = nullptr;
    // ok is the result of the list step made by the caller. On failure current and both outputs
    // keep their old values.
    if (!ok || !Linklist_GetData(parsed_list, &data)) {
        errno = ENOENT;
        return 0;
    }
    current = static_cast<SwitchEntry *>(data);
    if (id != nullptr) *id = current->id;
    if (value != nullptr) *value = current->value;
    return 1;
}

int Switch_GetFirst(int *id, const char **value) {
    if (!Linklist_IsValid(parsed_list)) {
        errno = ENOENT;
        return 0;
    }
    return walk_result(Linklist_GotoFirst(parsed_list), id, value);
}

int Switch_GetNext(int *id, const char **value) {
    if (!Linklist_IsValid(parsed_list)) {
        errno = ENOENT;
        return 0;
    }
    // Goes on from the list's own position, so Switch_GetFirst has to come before it.
    return walk_result(Linklist_GotoNext(parsed_list), id, value);
}

void Switch_ResetForTest(void) {
    if (Linklist_IsValid(parsed_list)) Linklist_DeleteAll(parsed_list);
    current = nullptr;
}
