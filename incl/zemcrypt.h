// Password crypter client: key pair of the process, the password exchange
// with the start-up daemon, stored host passwords and signed messages, all
// through the Java classes of the installation (IDNP, ZemRCFile,
// MacUtilities in lib/zemjava.jar), run as children and talked to over
// pipes with 5-digit length-prefixed messages.
// Results are 1/0 (crypter_start: a pid or -1); failures print a line on
// standard error and put nothing on the error stack. Main thread only.
#pragma once
#include <cstddef>
#include <sys/types.h>

#define CRYPTER_MSG_MAX 99999
#define CRYPTER_KEY_MAX 1024
#define CRYPTER_CMDLINE_MAX 512
#define CRYPTER_PACKAGE "halvorn.zem"

// One pipe: rd and wr are descriptors, -1 when closed. All are close-on-exec;
// the child gets its end as standard input or output.
struct CRYPTER_PIPE {
    int rd;
    int wr;
};

void crypter_set_trace(int level);

// Command line of a class (args end with nullptr), as the text that traces
// print: the launcher, " -cp ", the class path, the qualified class and the
// arguments. Launcher and class-path parts are quoted when the installation
// directory holds a blank and no double quote. 0 with ENAMETOOLONG when the
// line would not fit into CRYPTER_CMDLINE_MAX characters with its NUL.
int crypter_command_line(const char *classname, const char *const *args, char *buf, size_t size);

int crypter_make_pipe(CRYPTER_PIPE *p);
void crypter_close_pipe(CRYPTER_PIPE *p);
// Starts a class with in's read end as standard input (else the engine's)
// and out's write end as standard output (else the engine's). The child's
// ends are closed in this process afterwards. The pid, or -1.
pid_t crypter_start(const char *classname, const char *const *args, CRYPTER_PIPE *in, CRYPTER_PIPE *out);
// Waits for a child's end up to the pipe deadline, then kills it. Its wait
// status, or -1.
int crypter_reap(pid_t pid);
// Kills a child and waits for it.
void crypter_kill(pid_t pid);

int crypter_write(int fd, const void *bytes, int len);
// len: in the most the caller accepts, out the length read. A read waits at
// most the pipe deadline (ETIMEDOUT).
int crypter_read(int fd, void *buf, int *len);

int crypter_make_key(void);
int crypter_load_keys(void);
int crypter_read_keyfile(const char *path);
int crypter_write_keyfile(const char *path);

int crypter_send_password(int sock, const char *password);
// The same for len bytes, which may hold any byte (the daemon judges them).
int crypter_send_password_bytes(int sock, const char *password, size_t len);
int crypter_receive_password(int sock, char *buf, int size);

int crypter_zemrc_password(const char *host, const char *password);
int crypter_zemrc_read(const char *host, char *buf);

int crypter_create_signed_message(const char *key, const char *msg, char *buf, int size);
int crypter_read_signed_message(const char *key, const char *signed_msg, char *buf, int size,
                                unsigned long number);

// The engine's post-processing of a signed message, in place.
void crypter_mask_signed(char *text, int len);

// Files of the current user: the key file (per host), the known daemon keys.
const char *crypter_user_keyfile(void);
const char *crypter_known_hosts_file(void);

// Ends the signing children and forgets the key pair.
void crypter_shutdown(void);

// Tests only: the user's home directory (nullptr: the account's), also handed
// to the classes as user.home; the pipe deadline in milliseconds (0: the
// default of 30 s).
void crypter_test_set_home(const char *dir);
void crypter_test_set_timeout(int ms);
