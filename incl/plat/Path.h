// Path API: writing, taking apart and comparing file names, and operations on
// the file system by path name.
//
// Linux rules: '/' is the separator and '\' is accepted on input and turned
// into '/'; a leading '/' is absolute and '/' the only root; there are no drive
// letters ("X:" is a plain name) and no UNC names ("//" folds to "/"); names
// compare with their case. The case mode is kept and reported but never applied
// to a path text.
//
// A path holds at most PATH_MAXLEN characters. Longer input or results are
// refused (NULL or 0 with ENAMETOOLONG), never cut. Results are 1/0 or a text
// in a static buffer of the operation (overwritten by its next call, also by
// internal calls) and NULL, the reason in errno. A NULL path argument fails
// with EINVAL.
#pragma once
#include <sys/stat.h>

#define PATH_MAXLEN 512

#define PATH_CASE_KEEP 1
#define PATH_CASE_LOWER 2
#define PATH_CASE_UPPER 3

#define PATH_TYPE_NONE 0
#define PATH_TYPE_FILE 1
#define PATH_TYPE_DIR 2
#define PATH_TYPE_LINK 3

// Texts.
char *Path_Normalize(const char *path);
char *Path_MakeLcd(const char *path);  // the comparison form (case kept)
char *Path_AddName(const char *dir, const char *name);
char *Path_MakeAbsolute(const char *path);  // NULL when the current directory cannot be read
char *Path_GetCurrent(void);                // empty text when it cannot be read
int Path_IsUNC(const char *path);           // always 0
int Path_IsRoot(const char *path);
int Path_IsAbsolute(const char *path);
int Path_IsSeparated(const char *path);
const char *Path_GetSeparator(void);  // "/"
const char *Path_GetNull(void);       // "/dev/null"
char *Path_GetNameLast(const char *path);
char *Path_GetNameFirst(const char *path);
char *Path_RemoveNameLast(const char *path);
char *Path_RemoveNameFirst(const char *path);
char *Path_GetSubpath(const char *dir, const char *path);
int Path_IsIdentical(const char *a, const char *b);
int Path_IsEquivalent(const char *a, const char *b);
int Path_IsSubpath(const char *dir, const char *path);
char *Path_GetHome(const char *user);  // NULL or "" the effective user; ENOENT when unknown
int Path_SetCaseMode(int mode);
int Path_GetCaseMode(void);
int Path_IsValidLimit(const char *limit);
int Path_IsWithinLimit(const char *path, const char *limit);

// Status, types, access, times, owner.
struct stat *Path_Stat(const char *path);
int Path_IsThere(const char *path);
int Path_GetType(const char *path);   // follows links: 1 or 2; 0 and ENOENT otherwise
int Path_GetTypeL(const char *path);  // does not follow links: 1, 2 or 3; 0 and ENOENT otherwise
int Path_IsFile(const char *path);
int Path_IsDir(const char *path);
int Path_IsLink(const char *path);
int Path_IsReadable(const char *path);
int Path_IsWritable(const char *path);
int Path_IsExecutable(const char *path);
int Path_IsHidden(const char *path);  // the last name begins with a point
int Path_MakeHidden(const char *path);
int Path_MakeVisible(const char *path);
int Path_GetTimeAccess(const char *path);  // -1 when the path has no status
int Path_GetTimeModify(const char *path);
int Path_GetTimeCreate(const char *path);  // status-change time
int Path_SetTime(const char *path, int atime, int mtime);
int Path_SetTimeAccess(const char *path, int atime);
int Path_SetTimeModify(const char *path, int mtime);
char *Path_GetOwner(const char *path);

// Trees.
int Path_Create(const char *path, int mode);
int Path_Delete(const char *path, int flag);
int Path_Destroy(const char *path);

// Current-directory stack and storage.
int Path_PushCurrent(void);
int Path_PopCurrent(void);
int Path_Pop(void);
int Path_SaveCurrent(void);  // a small handle, -1 on failure
int Path_RestoreCurrent(int handle);
int Path_Free(int handle);

// Names.
char *Path_GetAlternate(const char *path);  // the normalised path itself when it exists
char *Path_GetTemp(void);
char *Path_MakeUnique(const char *name_template);
char *Path_GetTempUniquePrefix(const char *prefix);
char *Path_GetTempUnique(void);
char *Path_GetTempUniquePrefix8(const char *prefix);
char *Path_GetTempUnique8(void);
char *Path_Expand(const char *text);
