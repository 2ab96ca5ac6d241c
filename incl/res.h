// Engine start-up service client: finds the start-up service of a host
// through the router and speaks its TCP protocol to check data-base
// directories and start engines; hosts without a service are served by
// remote execution (plat/Net.h). Results are the codes below; nothing goes
// on the error stack. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#define RES_OK 0
#define RES_NOHOST 3
#define RES_NOUSER 4
#define RES_NETFAIL 5
#define RES_LOGIN 7
#define RES_NODBDIR 8
#define RES_NODIR2 9
#define RES_NOSTART 10

#define RES_METHOD_FIND 0
#define RES_METHOD_ESS 1
#define RES_METHOD_REXEC 2

#define RES_ESS_HEADER_LEN 17
#define RES_DIR_MAX 512
#define RES_REXEC_PORT 512

int res_GetStartMethod(const char *host);
int res_FindEss(const char *host, char *outhost, size_t size, uint16_t *port);
// password is the caller's text of at least 65 bytes: a login that works
// with the .netrc entry writes that password back (at most 64 characters).
int res_ValidateDBDir(int method, const char *host, const char *user, char *password, const char *dbdir,
                      const char *dir2);
int res_StartEngine(int method, const char *host, const char *user, char *password, const char *cmdline,
                    const char *const *env);
int res_EssConnect(int port, const char *host, const char *user, const char *password, int *sock);
int res_StartEngineAsChangeUser(const char *token, const char *host, const char *cmdline,
                                const char *const *env);

// Whether two host names share an IPv4 address (credentials go only to a
// service on the wanted host).
int res_SameHost(const char *wanted, const char *service);
// Time limit of each exchange with a service, in milliseconds (default 30 s).
int res_SetTimeout(int ms);
