// Glue of the prod module: the installation's environment and the
// administrator posts on the router's board.
#include <cstring>

#include "ccg.h"
#include "plat/prod.h"
#include "prodadm.h"

namespace {

// Gives scripts the product's home, version and notices, its tty mode and the administrator's
// names. The first group of entries passes straight through to the prod layer. The administrator
// entries go to prodadm instead, and those that answer a name turn a missing one into usable text,
// so the script gets no null from them. The only state held here is the buffer of the qualified
// administrator name.
const char *prod_Ccall_GetHome(void) {
    return prod_GetHome();
}
int prod_Ccall_GetModeTty(void) {
    return prod_GetModeTty();
}
void prod_Ccall_SetModeTty(int mode) {
    prod_SetModeTty(mode);
}
const char *prod_Ccall_GetVersion(int kind) {
    return prod_GetVersion(kind);
}
const char *prod_Ccall_GetProductName(void) {
    return prod_GetProductName();
}
const char *prod_Ccall_GetBuildnum(int kind) {
    return prod_GetBuildnum(kind);
}
const char *prod_Ccall_GetReleaseInfoForPrint(void) {
    return prod_GetReleaseInfoForPrint();
}
const char *prod_Ccall_GetCopyrightInfoForPrint(void) {
    return prod_GetCopyrightInfoForPrint();
}
const char *prod_Ccall_GetRestrictedInfoForPrint(void) {
    return prod_GetRestrictedInfoForPrint();
}

// Only a null is replaced by the default user; an empty name would pass through as it is.
const char *prod_Ccall_GetAdminUserName(void) {
    const char *name = prodadm_GetAdminUserName();
    return name ? name : PRODADM_DEFAULT_USER;
}

// Worked out on the first call and kept while it is not empty.
const char *prod_Ccall_GetQualifiedAdminUserName(void) {
    // Static, so it starts out empty and the returned pointer stays valid after the call.
    static char name[1026];
    // A failure empties the buffer again, so a half-written name is never kept and the next call
    // tries once more. After a success, later changes of the administrator are not seen by this
    // process.
    if (!name[0] && prodadm_GetQualifiedAdminUserName(name, sizeof name) != 0) name[0] = '\0';
    return name;
}

// A null and an empty name look the same to the script.
const char *prod_Ccall_GetChangeUserName(void) {
    const char *name = prodadm_GetChangeUserName();
    return name ? name : "";
}

int prod_Ccall_SaveChangeUserInfo(const char *user, const char *password) {
    return prodadm_PostChangeUserInfo(user, password);
}

void prod_Ccall_ClearChangeUserInfo(void) {
    prodadm_ClearChangeUserInfo();
}

}  // namespace

// A const array is local to its file by default; extern lets the master table link to this one.
extern const CCALL_ROW CCG_prod[] = {
    CCG_ROW("prod", prod_Ccall_GetHome, prod_Ccall_GetHome),
    CCG_ROW("prod", prod_Ccall_GetModeTty, prod_Ccall_GetModeTty),
    CCG_ROW("prod", prod_Ccall_SetModeTty, prod_Ccall_SetModeTty),
    CCG_ROW("prod", prod_Ccall_GetVersion, prod_Ccall_GetVersion),
    CCG_ROW("prod", prod_Ccall_GetProductName, prod_Ccall_GetProductName),
    CCG_ROW("prod", prod_Ccall_GetBuildnum, prod_Ccall_GetBuildnum),
    CCG_ROW("prod", prod_Ccall_GetReleaseInfoForPrint, prod_Ccall_GetReleaseInfoForPrint),
    CCG_ROW("prod", prod_Ccall_GetCopyrightInfoForPrint, prod_Ccall_GetCopyrightInfoForPrint),
    CCG_ROW("prod", prod_Ccall_GetRestrictedInfoForPrint, prod_Ccall_GetRestrictedInfoForPrint),
    CCG_ROW("prod", prod_Ccall_GetAdminUserName, prod_Ccall_GetAdminUserName),
    CCG_ROW("prod", prod_Ccall_GetQualifiedAdminUserName, prod_Ccall_GetQualifiedAdminUserName),
    CCG_ROW("prod", prod_Ccall_GetChangeUserName, prod_Ccall_GetChangeUserName),
    CCG_ROW("prod", prod_Ccall_SaveChangeUserInfo, prod_Ccall_SaveChangeUserInfo),
    CCG_ROW("prod", prod_Ccall_ClearChangeUserInfo, prod_Ccall_ClearChangeUserInfo),
    CCG_END,
};
