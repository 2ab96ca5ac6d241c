// Remote commands on UNIX hosts through the BSD remote-execution services:
// rexec (user name and password) and rsh (host trust, no password).
// Resolves hosts and users, finds a working password among stored scrambled
// ones (each kept for one host), picks the remote shell, sends environment
// variables and runs commands in a remote shell whose exit status comes back
// as a marker line on the same stream.
//
// Results are 1/0, a text/NULL or a socket/-1. Nothing is printed. Every
// remote step (connect, login reply, each read and write) waits at most the
// timeout of Net_SetTimeout. Sockets are non-blocking and close-on-exec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Host, user and password buffers: 64 characters and a NUL.
#define NET_NAME_MAX 64
#define NET_NAME_SIZE (NET_NAME_MAX + 1)
// Stored passwords and host-table entries.
#define NET_MAX_PASSWORDS 10
#define NET_MAX_HOSTS 10
// Port argument meaning "the service's default port".
#define NET_DEFAULT_PORT 65535
// Password slot: try only the stored passwords of the host.
#define NET_STORED_PASSWORDS ((const char *)1)
// Environment argument of Net_Run: send the whole process environment.
#define NET_ENV_ALL ((const char *const *)1)
// Default for every remote step, in milliseconds.
#define NET_DEFAULT_TIMEOUT_MS 30000

// Delimiter line echoed after the login output of a shell connection.
#define NET_DELIM "!Net@API#delim$\n"
// Start of the exit-status marker line; a per-job random tag, ":" and the
// decimal status follow.
#define NET_STATUS_MARK "!Net@API#exit$"

// Remote job from Net_Run to Net_GetExitStatus.
struct Net_Job {
    char host[NET_NAME_SIZE];
    char user[NET_NAME_SIZE];
    char password[NET_NAME_SIZE];
    uint16_t port;
    time_t start;
    int sock;
    // Exit-status marker of this job and the reader's state.
    char mark[48];
    size_t marklen;
    char *pend;  // bytes read but not yet handed out
    size_t pendlen;
    int ended;   // 0 running, 1 marker seen, 2 stream ended without it
    int status;  // exit status from the marker, -1 while unknown or bad
};

// No-password marker: what Net_Login gives for a NULL password slot; with it
// Net_Execute uses rsh. Never sent anywhere.
extern const char Net_NoPassword[];

// Hooks that replace the scrambling: take a text, give a text (NULL: failure).
typedef const char *(*Net_PasswordHook)(const char *text);

int Net_GetPort(const char *service, const char *protocol);
const char *Net_GetHostName(const char *host);
const char *Net_GetUser(const char *host, const char *user);
const char *Net_Login(const char *host, const char *user, const char *password, int port);
int Net_Execute(const char *host, const char *user, const char *password, int port, const char *command);
int Net_Open(const char *host, const char *user, const char *password, int port, const char *command);
int Net_GetOutput(const char *host, const char *user, const char *password, int port, const char *command,
                  char *buffer, size_t size);
const char *Net_GetShell(const char *host, const char *user, const char *password, int port);
int Net_Run(Net_Job **job, const char *host, const char *user, const char *password, int port,
            const char *command, const char *const *env, const char *const *exclusions);
long Net_Read(Net_Job *job, char *buffer, size_t size);
int Net_GetExitStatus(Net_Job **job);
// 1 sent, 0 not sent (excluded, bad name, too long), -1 send failure.
int Net_SendEnv(int sock, const char *text, const char *const *exclusions);

int Net_IsHost(const char *host);
int Net_IsUser(const char *host, const char *user);
int Net_IsLogin(const char *host, const char *user, const char *password, int port);
int Net_IsDir(const char *host, const char *user, const char *password, int port, const char *directory);
int Net_TryLogin(const char *host, const char *user, const char *password, int port);

const char *Net_EncodePassword(const char *text);
const char *Net_DecodePassword(const char *text);
Net_PasswordHook Net_SetEncodeHook(Net_PasswordHook hook);
Net_PasswordHook Net_SetDecodeHook(Net_PasswordHook hook);

// Stored passwords belong to one host (its official name); a login tries
// only those of the host it logs in to.
int Net_AddEncodedPassword(const char *host, const char *scrambled);
int Net_AddPassword(const char *host, const char *password);
const char *Net_GetEncodedPassword(int index);
const char *Net_GetPasswordHost(int index);
int Net_GetPassword(const char *scrambled, char *buffer, size_t size);
int Net_ClearPasswords(void);

// Login and password for a host from ~/.netrc (read only when the file is
// the user's own and not readable or writable by group or others).
int Net_ReadNetrc(const char *host, char *login, size_t loginsize, char *password, size_t passwordsize);

// Time limit of every remote step in milliseconds (> 0); gives the old one.
int Net_SetTimeout(int ms);

// Test seams: default ports used for NET_DEFAULT_PORT (0 restores the
// services' own), clearing the host table, and the home directory whose
// .netrc is read (NULL: the login user's).
void Net_TestSetDefaultPorts(int exec_port, int shell_port);
void Net_TestClearHosts(void);
void Net_TestSetNetrcHome(const char *dir);
