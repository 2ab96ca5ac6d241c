// Preference store: sections of named text entries with save flags, read from
// and written to ini-style preferences files. Names compare without case.
#pragma once
#include <list>
#include <string>

// Name of the entries that hold one comment line each.
#define PREF_COMMENT "#Comment"
// Longest section or entry name; longer names are refused (ENAMETOOLONG).
#define PREF_NAME_MAX 1024
// Longest physical line of a preferences file, newline included (exclusive).
#define PREF_LINE_MAX 4096

struct Pref_Entry_t {
    std::string name;
    std::string value;
    int save;  // set: written by Pref_Write
};

struct Pref_Section_t {
    std::string name;
    std::list<Pref_Entry_t> entries;  // section order
};

struct Pref_t {
    std::list<Pref_Section_t> sections;  // creation order
};

// Save modes: 0 clear, 1 set, 2 set when an existing entry's value changes,
// anything else leaves the flag (clear for a new entry).

// Creates *store and sets each (section, name, value) triple, ended by a NULL
// section, with save mode 0.
int Pref_Create(Pref_t **store, ...);
// Frees a store (the process-wide store is never freed; used by tests and
// temporary stores).
void Pref_Destroy(Pref_t *store);
int Pref_Read(Pref_t *store, const char *path, const char *section, int savemode);
int Pref_Write(Pref_t *store, const char *path);
int Pref_Merge(Pref_t *target, Pref_t *source);

Pref_Section_t *Pref_FindSection(Pref_t *store, const char *name);
Pref_Section_t *Pref_GetSection(Pref_t *store, const char *name);
Pref_Entry_t *Pref_FindEntry(Pref_Section_t *section, const char *name);
int Pref_SetEntry(Pref_Section_t *section, const char *name, const char *value, int savemode);
int Pref_DeleteEntry(Pref_Section_t *section, const char *name);

int Pref_Set(Pref_t *store, const char *section, const char *name, const char *value, int savemode);
int Pref_SetInteger(Pref_t *store, const char *section, const char *name, int value, int savemode);
int Pref_SetFloat(Pref_t *store, const char *section, const char *name, double value, int savemode);
int Pref_SetBoolean(Pref_t *store, const char *section, const char *name, int flag, int savemode);

const char *Pref_GetDefault(Pref_t *store, const char *section, const char *name, const char *def);
const char *Pref_Get(Pref_t *store, const char *section, const char *name);
int Pref_GetIntegerDefault(Pref_t *store, const char *section, const char *name, int def);
int Pref_GetInteger(Pref_t *store, const char *section, const char *name);
double Pref_GetFloatDefault(Pref_t *store, const char *section, const char *name, double def);
double Pref_GetFloat(Pref_t *store, const char *section, const char *name);
int Pref_GetBooleanDefault(Pref_t *store, const char *section, const char *name, int def);
int Pref_GetBoolean(Pref_t *store, const char *section, const char *name);

int Pref_IsSection(Pref_t *store, const char *section);
int Pref_IsThere(Pref_t *store, const char *section, const char *name);
// 0 missing, 1 text, 2 "TRUE"/"FALSE", 4 number.
int Pref_GetType(Pref_t *store, const char *section, const char *name);
int Pref_GetCount(Pref_t *store, const char *section);
// "name=value" of the index-th entry (static buffer, next call overwrites).
const char *Pref_GetOffset(Pref_t *store, const char *section, int index);
const char *Pref_GetOffsetName(Pref_t *store, const char *section, int index);
const char *Pref_GetOffsetValue(Pref_t *store, const char *section, int index);
// Heap array of heap "name=value" texts ended by NULL; free with Pref_FreeArray.
char **Pref_GetSectionArray(Pref_t *store, const char *section);
int Pref_FreeArray(char **array);
