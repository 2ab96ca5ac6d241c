// Environment variables: reads and writes through a private cache in front of
// the process environment, ";"-list editing, the operating-system code,
// %NAME% / $NAME / ${NAME} expansion and the login name.
// Results are 1/0 or a text/NULL with the reason in errno (E2BIG, ENOENT).
#pragma once

// Longest NAME=value text (without the NUL) that the module keeps.
#define ENV_MAX_TEXT 4096

int Env_Set(const char *name, const char *value);
int Env_SetTraditional(const char *text);
const char *Env_Get(const char *name);
const char *Env_GetTraditional(const char *name);
int Env_Unset(const char *name);
// 1 with *out set when text is plain decimal digits naming a number from lo
// to hi (no sign, no spaces, no suffix); 0 otherwise, *out untouched.
int Env_NumberIn(const char *text, long lo, long hi, long *out);

const char *Env_GetFirst(void);
const char *Env_GetNext(void);

const char *Env_PrependPath(const char *list, const char *element);
const char *Env_PostpendPath(const char *list, const char *element);
const char *Env_GetPathFirst(const char *list);
const char *Env_GetPathNext(void);

// Operating-system codes and families.
#define ENV_OS_WINDOWS_FAMILY 100
#define ENV_OS_UNIX_FAMILY 200
#define ENV_OS_WINDOWS 101
#define ENV_OS_WINDOWSNT 102
#define ENV_OS_WINDOWS95 103
#define ENV_OS_HPUX 201
#define ENV_OS_SUNOS 202
#define ENV_OS_AIX 203
#define ENV_OS_IRIX 204
#define ENV_OS_OSF1 205
#define ENV_OS_SINIX_N 206
#define ENV_OS_SINIX_Y 207
#define ENV_OS_IRIX64 208
#define ENV_OS_LINUX 209
#define ENV_OS_RELIANT_N 210
#define ENV_OS_RELIANT_Y 211

int Env_GetOsSpecific(void);
int Env_GetOs(void);
int Env_GetOsVersionMajor(void);
int Env_GetOsVersionMinor(void);

const char *Env_Expand(const char *text);
const char *Env_GetLogin(void);

// Test hooks: answer as if uname reported this system name and release
// (NULL restores the real values).
void Env_TestSetUname(const char *sysname, const char *release);
