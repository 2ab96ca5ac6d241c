// Product administrator posts: the administrator's account and the change
// user's account, kept scrambled on the router's message board. Results
// follow the platform library: 0 (or -1 where stated) with errno set.
#pragma once
#include <cstddef>

#define PRODADM_DEFAULT_USER "zem_root"
#define PRODADM_ADMIN_POST "admin_user_info"
#define PRODADM_CHANGE_POST "change_user_info2"
#define PRODADM_DOMAINS_POST "user_domains_info"

// The administrator block: domain, user name and password, each terminated.
int prodadm_ReadAdminUserInfo(char *buffer, int size);
int prodadm_GetAdminUser(const char *block, const char **user);
int prodadm_GetAdminDomain(const char *block, const char **domain);
int prodadm_GetAdminPassword(const char *block, const char **password);
const char *prodadm_GetAdminUserName(void);
int prodadm_GetQualifiedAdminUserName(char *buffer, int size);
int prodadm_CheckAdminUser(void);
int prodadm_PostAdminUserInfo(const char *domain, const char *user, const char *password);
int prodadm_GetChangeUserInfo(char *user, int *usersize, char *password, int *passwordsize);
const char *prodadm_GetChangeUserName(void);
int prodadm_PostChangeUserInfo(const char *user, const char *password);
void prodadm_ClearChangeUserInfo(void);
int prodadm_GetUserDomainsInfo(char *buffer, int size);
void prodadm_FreeAdminUserInfo(void);

// Takes an administrator text apart into the block (shared with tests).
int prodadm_SplitAdminText(const char *text, char *buffer, int size);
