// Product preferences: the process's one preference store with the built-in
// defaults, the system file (<home>/etc/zem.ini) and the user file (zem.ini in
// USERPROFILE, else HOME), and the "Cli." names of command-line client mode.
// Every operation creates the store on first use.
#pragma once

#include "plat/Pref.h"

#define PREF_USER_PATH_MAX 512

// Creates the store; further (section, name, value) triples ended by NULL are
// set with save mode 0.
int pref_Init(const char *section, ...);
// The user file: path made absolute, or for NULL zem.ini in USERPROFILE, else
// HOME, else the user's home directory; also set as ZEM_PREF_FILE.
int pref_SetFileName(const char *path);
const char *pref_GetFileName(void);
// Writes the saved entries to path, or to the user file for NULL or "".
int pref_Write(const char *path);
const char *pref_Get(const char *section, const char *name);
int pref_IsThere(const char *section, const char *name);
int pref_GetBoolean(const char *section, const char *name);
int pref_GetBooleanDefault(const char *section, const char *name, int def);
int pref_GetInteger(const char *section, const char *name);
int pref_GetType(const char *section, const char *name);
int pref_Set(const char *section, const char *name, const char *value, int savemode);
int pref_SetBoolean(const char *section, const char *name, int flag, int savemode);
int pref_SetInteger(const char *section, const char *name, int value, int savemode);
const char *pref_GetOffset(const char *section, int index);
const char *pref_GetOffsetName(const char *section, int index);
const char *pref_GetOffsetValue(const char *section, int index);
int pref_GetCount(const char *section);
char **pref_GetSectionArray(const char *section);
int pref_FreeArray(char **array);
// Appends a "db" component to Options/database when its last one is not "db".
int pref_FixDatabase(void);

// The store itself (created when missing), NULL when it cannot be created.
Pref_t *pref_GetStore(void);
