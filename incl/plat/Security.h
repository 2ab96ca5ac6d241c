// File security through the support library (built in on this platform),
// the FileSys module on top of it, volume queries and error texts.
// Secure means: owned by the engine's account (the effective user) and no
// access for group or others; directories 0700, files 0600. Links are never
// followed. Domain queries answer "no" or fail with ENOTSUP.
#pragma once
#include <cstddef>

// Object kinds.
#define SC_KIND_FILE 0
#define SC_KIND_DIR 1
#define SC_KIND_REGKEY 2  // object: address of an open registry key (HKEY *)

// Loader: the library is built in and always loaded.
int LoadDll_Load(const char *directory);
void *LoadDll_GetFunction(const char *name);
int WinErr_Print(const char *label, int code);
// Test hook: make the library lack (hidden 1) or export again (0) a function.
void LoadDll_TestHide(const char *name, int hidden);

// Support-library wrappers (non-zero on success / yes; 0 with errno).
int Sc_IsObjSecure(const void *object, int kind, int mode, int container);
int Sc_MakeObjSecure(const void *object, int kind, int mode, int container);
int Sc_MakeDirTreeSecure(const char *path, int mode);
int Sc_MakeObjUnsecure(const void *object, int kind);
int Sc_SetObjOwner(const void *object, int kind, const char *domain, const char *user);
int Sc_SetDirTreeOwner(const char *path, const char *domain, const char *user);
int Sc_AddAccess(const void *object, int kind, unsigned long v1, unsigned long v2, unsigned long v3,
                 int container);
int Sc_AddAccessDir(const char *path, unsigned long v1, unsigned long v2, unsigned long v3);
int OS_CheckUser(const char *domain, const char *user);
int OS_IsPrimaryDomainController(const char *machine);
int OS_IsBackupDomainController(const char *machine);
int OS_IsSystemAccount(const char *domain, const char *user);
int OS_GetDCName(const char *domain, char *buffer, size_t size);
int OS_GetPrimaryDCName(const char *domain, char *buffer, size_t size);
int OS_GetComputerDomain(char *buffer, size_t size);

// FileSys module.
int FileSys_MakeDirSecure(const char *path, int mode);
int FileSys_MakeDirTreeSecure(const char *path, int mode);
int FileSys_MakeFileSecure(const char *path, int mode);
int FileSys_MakeUnsecure(const char *path);
int FileSys_IsDirSecure(const char *path, int mode);
int FileSys_IsFileSecure(const char *path, int mode);
int FileSys_SetDirOwner(const char *path, const char *domain, const char *user);
int FileSys_SetFileOwner(const char *path, const char *domain, const char *user);
int FileSys_AddAccessDir(const char *path, unsigned long v1, unsigned long v2, unsigned long v3);
int FileSys_AddAccess(const char *path, unsigned long v1, unsigned long v2, unsigned long v3);
int FileSys_MakeSecureDir(const char *path, int mode);

// Volume and drive queries.
const char *Win_GetRootPath(const char *path);
int Win_IsNTFS(const char *path);
int Win_IsFixedDrive(const char *path);
int Win_GetFreeDiskSpace(const char *path, float *megabytes);
