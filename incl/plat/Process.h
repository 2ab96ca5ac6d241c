// External programs, console interrupts and socket start-up.
// Wait statuses are in the POSIX form: exit code * 256; -1 = not started.
// Programs run with posix_spawn from an argument vector, never a shell.
#pragma once
#include <cstddef>

// Command lines: words quoted by the Windows NT runtime's convention.
// Varargs: the arguments as const char *, ended by NULL. NULL and errno ESRCH
// when the line does not fit into size bytes.
char *Process_BuildCommandLine(char *buffer, size_t size, const char *directory, const char *program, ...);
// Splits a command line into words (exact inverse of the quoting above).
// Gives the number of words, or -1 with errno E2BIG / EINVAL.
int Process_SplitCommandLine(const char *line, char ***words);
void Process_FreeWords(char **words);
// 1 when the line needs a shell to mean what it says: pipes, redirections,
// command separators, subshells, expansions ($, backquotes, globs, ~) or
// shell quoting (single quotes); $ and backquotes count inside double quotes
// too. Such lines are refused rather than run with another meaning.
int Process_NeedsShell(const char *line);
// 1 when the program is the command interpreter ("cmd", "cmd.exe"), whose
// lines are shell text and never run.
int Process_IsInterpreter(const char *program);

int Process_Run(const char *cmdline, const char *outfile, const char *errfile);
int Process_Wait(const char *cmdline);
int Process_WaitStatus(char *const argv[]);
const char *Process_GetOutput(const char *cmdline);

// Console events; on this platform they are signals:
// SIGINT -> 0, SIGQUIT -> 1, SIGHUP -> 2, SIGTERM -> 6.
#define CONSOLE_CTRL_C_EVENT 0
#define CONSOLE_CTRL_BREAK_EVENT 1
#define CONSOLE_CTRL_CLOSE_EVENT 2
#define CONSOLE_CTRL_LOGOFF_EVENT 5
#define CONSOLE_CTRL_SHUTDOWN_EVENT 6

// Gives 1 when it handled the event, 0 to pass it on.
typedef int (*ConsoleCtrl_HandlerFn)(unsigned long event);

int ConsoleCtrl_Handler(unsigned long event);
int ConsoleCtrl_HandlerShort(unsigned long event);
int ConsoleCtrl_Install(ConsoleCtrl_HandlerFn handler);
int ConsoleCtrl_Remove(ConsoleCtrl_HandlerFn handler);
int ConsoleCtrl_IgnoreBreak(void);
void ConsoleCtrl_SetCaught(void);
void ConsoleCtrl_ClearCaught(void);
// Runs the handlers of pending events first (on the calling thread).
int ConsoleCtrl_WasCaught(void);
// The signal catchers only record the event and write to a self-pipe; the
// event loop polls this descriptor (-1 before any install) and calls
// ConsoleCtrl_Dispatch, which runs the handlers of the pending events and
// gives their number.
int ConsoleCtrl_WakeFd(void);
int ConsoleCtrl_Dispatch(void);

// Socket start-up: ignores SIGPIPE (socket writes fail with EPIPE).
void Etc_WinsockInit(void);

#define ETC_SOCKET_SET_MAX 64
struct Etc_SocketSet {
    unsigned fd_count;
    int fd_array[ETC_SOCKET_SET_MAX];
};
int Etc_SocketInSet(const Etc_SocketSet *a, const Etc_SocketSet *b);
