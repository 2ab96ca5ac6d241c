// Product environment: the installation directory, its layout and the
// installation files (release, schema version, patches, build number, data-base
// authentication), the product's names and legal texts, and the Informix
// settings of this machine. Answers are worked out once and cached.
// Texts returned are owned by the module unless stated.
#pragma once
#include <cstddef>

#define PROD_DEFAULT_RELEASE "5.0.1"
#define PROD_DEFAULT_BUILDNUM "0000"
#define PROD_PRODUCT_NAME "Halvorn Vantrel"
#define PROD_REGISTRY_KEY "Software\\Halvorn\\CM Vantrel"

// ZEM_HOME (an empty value counts as unset), else derived from the program's
// own location (the parent of its directory, and one level further up when
// that is named "bin") and stored in ZEM_HOME. Never NULL.
const char *prod_GetHome(void);
// Subdirectories bin, bin/dbutil, bin/util, informix/bin; NULL for an empty home.
const char *prod_GetBindir(void);
const char *prod_GetDbutildir(void);
const char *prod_GetUtildir(void);
const char *prod_GetInformixBindir(void);

// 0 release, 1 schema version, 2 Informix version ("" with ENOENT or ENOEXEC
// when it cannot be had), 3 patch list; another kind gives "" with EINVAL.
const char *prod_GetVersion(int kind);
// Build number for kind 0; another kind gives "" with EINVAL.
const char *prod_GetBuildnum(int kind);
const char *prod_GetProductName(void);
const char *prod_GetReleaseInfoForPrint(void);
// "Halvorn Vantrel Release <release> " into buf; NULL with EINVAL or E2BIG.
char *prod_GetReleaseString(char *buf, size_t size);
const char *prod_GetCopyrightInfoForPrint(void);  // etc/copyright or NULL
const char *prod_GetRestrictedInfoForPrint(void);
// Notice lines, ended by an empty line and then NULL.
const char *const *prod_GetNoticeLines(void);
// The notice lines, each followed by a newline, into buf; NULL with EINVAL or E2BIG.
char *prod_GetNoticeText(char *buf, size_t size);
const char *prod_GetDefaultDbms(void);  // lib/DEFAULT_DBMS or NULL
const char *prod_GetDbmsAuthent(void);  // etc/DBMS_AUTHENT or "external"
// Writes "external" (0) or "database" (1) into etc/DBMS_AUTHENT.
int prod_SetDbmsAuthent(int kind);
int prod_GetModeTty(void);
int prod_SetModeTty(int mode);
// "Software\Halvorn\CM Vantrel\<release>" into buf; NULL with EINVAL or E2BIG.
char *prod_GetRegistryKey(char *buf, size_t size);
// The product key's value "RegMachineName" into buf when it fits with its NUL.
int prod_GetRegMachineName(char *buf, size_t size);
// INFORMIXDIR of this machine's Informix installation, "" with ENOENT when none.
const char *prod_GetInfdir(void);
// Copies INFORMIXDIR, INFORMIXSERVER, ONCONFIG, INFORMIXSQLHOSTS and REGMACHINE
// from this machine's Informix registry key into the environment.
int Prod_Set_Informix_Env(void);
// Puts bin and informix/bin at the front of PATH (':'-separated), once.
int prod_SetPath(void);
// Contents of home/dir/file without trailing white space, or NULL (missing,
// empty or blank). A heap text that the caller frees with free().
char *prod_ReadInstallFile(const char *dir, const char *file);
// The same for a file in the directory of the program's own executable.
char *prod_ReadProgramFile(const char *file);

// Informix server key name of a computer name: at most 18 characters, lower
// case letters, digits and '_' (others become '_', a non-letter first one 'a').
int prod_MakeServerKeyName(const char *computer, char *buf, size_t size);
// The word after the first blank that follows "Version" in onstat's output;
// 0 with ENOEXEC when there is none, E2BIG when it does not fit.
int prod_ParseInformixVersion(const char *output, char *buf, size_t size);
