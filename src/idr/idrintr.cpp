// The engine's main program.
#include "idrintr.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "omgr.h"
#include "mtx.h"
#include "plat/Env.h"
#include "plat/Fdio.h"
#include "plat/Path.h"
#include "plat/Process.h"
#include "plat/Switch.h"

// Runs the engine's start-up sequence, then one module:function, and returns that function's
// integer result. The replaceable steps go through the g_points table, which starts with the
// defaults below; idrintr_set_points must be called before idrintr_main for its entries to affect
// the whole run. Switches are applied first, then the data-base directory, then the requested
// function, since each step can rely on the ones before it. The out-of-memory routine stands
// apart, with its own clock pointers and start time.
int idr_startup_trace = 0;

namespace {

enum { SW_L = 1, SW_T = 2, SW_D = 3, SW_LS = 4, SW_ESD = 5 };

// Longest DBPATH value: the path buffer holds 516 bytes with "/db" and the NUL.
constexpr size_t kDbPathMax = 512;

int default_fd_limit(int) {
    // 1 is the only answer idrintr_main accepts as success.
    return 1;
}
// Adds every module of an object library to the interpreter's module set; its
// segments are read on first use.
int default_add_lib(const char *path) {
    const char *abs = Path_MakeAbsolute(path);
    // A 0 from here makes idrintr_main stop with EMI_MAIN_BAD_ARGS.
    if (abs == nullptr) return 0;
    std::string p = abs;
    return omgr_addlib(exec_get_objset(), p.c_str());
}
void default_set_daemon_sock(int) {}
void default_install_rfc(void) {}
char *default_read_keyval(FILE *, const char *) {
    // use_dbdir picks its message from errno; ENOENT is neither E2BIG nor EINVAL, so it leads to
    // EMI_MAIN_DBINFO_DBPATH.
    errno = ENOENT;
    return nullptr;
}
int default_db_close(void) {
    return 1;
}
// The interpreter runs module:function with the words as string arguments.
int default_run(MTXID ctx, const char *module, const char *function, int argc, const char *const *argv,
                int *is_int, int *result) {
    return interp_run_strings(ctx, module, function, argc, argv, is_int, result);
}

// Filled by position, so the order must follow the members of IDRMAIN_POINTS. default_add_lib
// appears twice because -l and -ls do the same by default.
IDRMAIN_POINTS g_points = {default_fd_limit,        default_add_lib,     default_add_lib,
                           default_set_daemon_sock, default_install_rfc, default_read_keyval,
                           default_db_close,        default_run};

// While these are null, the system's time() and sleep() are used.
time_t (*g_now)(void) = nullptr;
void (*g_sleep)(unsigned) = nullptr;
time_t g_oom_first_time = 0;

time_t now_secs() {
    return g_now ? g_now() : time(nullptr);
}
void sleep_secs(unsigned s) {
    if (g_sleep)
        g_sleep(s);
    else
        sleep(s);
}

// Every start-up failure: the message, the whole stack, exit code 1.
int fail(int id, const char *a1 = nullptr, const char *a2 = nullptr) {
    emi_push(2, __FILE__, __LINE__, 0, id, a1, a2, (const char *)nullptr);
    emi_flush(0);
    return 1;
}

// Selects the repository data-base directory given with -d.
int use_dbdir(const char *dbdir, MTXID ctx) {
    std::string parent;
    const char *p = Path_RemoveNameLast(dbdir);
    if (p != nullptr) parent = p;
    const char *temp = p ? Path_AddName(parent.c_str(), "temp") : nullptr;
    if (temp == nullptr) return fail(EMI_MAIN_PATH_ADD_NAME, parent.c_str(), "temp");
    Env_Set("TEMP", temp);
    const char *t = Env_Get("TEMP");
    if (t != nullptr && !Path_IsThere(t)) {
        std::string tdir = t;
        Path_Create(tdir.c_str(), 0755);  // a failure shows later, where TEMP is used
    }
    // A setting already in the environment wins over this default.
    if (Env_Get("MSFILESOPEN") == nullptr) Env_Set("MSFILESOPEN", "40");

    const char *pp = Path_AddName(dbdir, "DBINFO");
    if (pp == nullptr) return fail(EMI_MAIN_PATH_ADD_NAME, dbdir, "DBINFO");
    std::string dbinfo = pp;
    // A FIFO or device is refused without waiting on it.
    int fd = fdio_open_regular(dbinfo.c_str());
    FILE *fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (fp == nullptr) {
        // Saved before close, which may change errno.
        int err = errno;
        if (fd >= 0) close(fd);
        return fail(err == EINVAL ? EMI_MAIN_DBINFO_NOT_REGULAR : EMI_MAIN_DBINFO_OPEN, dbinfo.c_str());
    }
    // Cleared so that a leftover code is not taken for the reason read_keyval failed.
    errno = 0;
    const char *v = g_points.read_keyval(fp, "DBPATH");
    int err = errno;
    // The text and errno are both taken before fclose, which may change errno.
    std::string value = v ? v : "";
    fclose(fp);
    if (v == nullptr)
        return fail(err == E2BIG    ? EMI_MAIN_DBPATH_TOO_LONG
                    : err == EINVAL ? EMI_MAIN_DBPATH_NUL
                                    : EMI_MAIN_DBINFO_DBPATH,
                    dbinfo.c_str());
    size_t n = value.size();
    // Adds the suffix unless it is there: /x becomes /x/db, and /x/db stays. The length test also
    // keeps n - 3 from wrapping on short values, and makes a bare /db become /db/db.
    if (n <= 3 || value.compare(n - 3, 3, "/db") != 0) value += "/db";
    // Measured after the suffix is added, so a 510-character value without it grows to 513 and is
    // refused.
    if (value.size() > kDbPathMax) return fail(EMI_MAIN_DBPATH_TOO_LONG, dbinfo.c_str());

    const char *arg = value.c_str();
    g_points.run(ctx, "repevent", "set_database", 1, &arg, nullptr, nullptr);
    return 0;
}

// The socket inherited from the start-up daemon: the decimal number of an
// open socket past the standard streams; anything else is refused.
bool daemon_sock(const char *text, int *sock) {
    int32_t v = 0;
    // Writing the number back out and comparing accepts one spelling only: 7 passes, while 007
    // does not.
    if (text == nullptr || !dutl_text_to_int(text, &v) || v < 3 || std::to_string(v) != text) return false;
    struct stat st;
    // fstat fails on a descriptor that is not open, so a stale number is refused here as well.
    if (fstat(v, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    *sock = v;
    return true;
}

}  // namespace

void idrintr_set_points(const IDRMAIN_POINTS *p) {
    // A null member leaves the current entry alone, so a caller can fill in just the steps it
    // wants to replace.
    if (p->set_fd_limit) g_points.set_fd_limit = p->set_fd_limit;
    if (p->add_idslib) g_points.add_idslib = p->add_idslib;
    if (p->add_slib) g_points.add_slib = p->add_slib;
    if (p->set_daemon_sock) g_points.set_daemon_sock = p->set_daemon_sock;
    if (p->install_rfc) g_points.install_rfc = p->install_rfc;
    if (p->read_keyval) g_points.read_keyval = p->read_keyval;
    if (p->db_close) g_points.db_close = p->db_close;
    if (p->run) g_points.run = p->run;
}

void main_oom_set_clock(time_t (*now)(void), void (*sl)(unsigned)) {
    // Passing null for either one brings the system's function back.
    g_now = now;
    g_sleep = sl;
}

// Returns 1 to have the allocation tried again and 0 to give up. The first failure starts the
// period, and later ones are measured from it: with a start at 1000, a failure at 1300 still waits
// ten seconds and retries, while one at 1301 aborts.
int main_out_of_memory(void) {
    if (mtx_oom_first()) {
        g_oom_first_time = now_secs();
        fputs("Out of memory, re-trying...\n", stderr);
        sleep_secs(10);
        return 1;
    }
    if (now_secs() - g_oom_first_time < 301) {
        fputs("Re-trying...\n", stderr);
        sleep_secs(10);
        return 1;
    }
    fputs("Aborting...\n", stderr);
    return 0;
}

int idrintr_main(int argc, char **argv) {
    // When the effective user is root, setuid changes the real and saved ids too.
    if (setuid(geteuid()) != 0) return fail(EMI_MAIN_SETUID_EFFECTIVE);
    Etc_WinsockInit();
    // Without this, a background process writing to its terminal could be stopped by the signal.
    signal(SIGTTOU, SIG_IGN);
    if (g_points.set_fd_limit(256) != 1) return fail(EMI_MAIN_FD_LIMIT, "256");
    emi_flush(0);

    MTXID root = mtx_open(__FILE__, __LINE__);
    if (root == MTXID_BAD) return fail(EMI_MAIN_FAILED);
    // The module set lives for the process (a second run in one process, as
    // in tests, keeps the first set).
    if (!exec_objset_registered()) {
        OSET *objset = omgr_createset(root);
        if (objset == nullptr) return fail(EMI_MAIN_FAILED);
        exec_set_objset(objset);
    }

    const char *dbdir = nullptr;
    const char *errtext = nullptr;
    // The -d value lands directly in dbdir; the loop below handles the others. argc goes in by
    // address because the words left over afterwards are read as module, function and arguments.
    if (!Switch_Parse(&argc, argv, 0, &errtext, SW_LS, "ls", SWITCH_HAS_VALUE, (const char **)nullptr, SW_L,
                      "l", SWITCH_HAS_VALUE, (const char **)nullptr, SW_T, "t", SWITCH_REPLACE,
                      (const char **)nullptr, SW_D, "d", SWITCH_HAS_VALUE | SWITCH_REPLACE, &dbdir, SW_ESD,
                      "esd", SWITCH_HAS_VALUE | SWITCH_REPLACE, (const char **)nullptr, SWITCH_END))
        return fail(EMI_MAIN_BAD_ARGS);

    int id;
    const char *value;
    for (int ok = Switch_GetFirst(&id, &value); ok; ok = Switch_GetNext(&id, &value)) {
        switch (id) {
            case SW_L:
                if (!g_points.add_idslib(value)) return fail(EMI_MAIN_BAD_ARGS);
                break;
            case SW_LS:
                if (!g_points.add_slib(value)) return fail(EMI_MAIN_BAD_ARGS);
                break;
            case SW_T:
                idr_startup_trace = 1;
                break;
            case SW_ESD: {
                int sock = -1;
                if (!daemon_sock(value, &sock)) {
                    // Pushed ahead of the general message, so the flush inside fail covers both.
                    EMI(2, EMI_MAIN_ESD_SOCKET, value ? value : "");
                    return fail(EMI_MAIN_BAD_ARGS);
                }
                g_points.set_daemon_sock(sock);
                break;
            }
            // -d arrives here and needs nothing more, its value being in dbdir already.
            default:
                break;
        }
    }
    g_points.install_rfc();

    // Waits for the loop to end, so that libraries named by -l and -ls are added before
    // repevent:set_database runs.
    if (dbdir != nullptr && use_dbdir(dbdir, root) != 0) return 1;

    if (argc < 3) return fail(EMI_MAIN_BAD_ARGS);
    const char *module = argv[1];
    const char *function = argv[2];
    // argc counts the program name, module and function: with five words, two are arguments.
    int nargs = argc - 3;
    if (nargs > IDRMAIN_MAX_ARGS) return fail(EMI_MAIN_BAD_ARGS);

    int is_int = 0, result = 0;
    if (!g_points.run(root, module, function, nargs, argv + 3, &is_int, &result)) {
        // Closed before fail, whose flush then also prints anything the close reported.
        g_points.db_close();
        return fail(EMI_MAIN_FAILED);
    }
    // Closing may report (a transaction left open is rolled back): print it.
    g_points.db_close();
    emi_flush(0);
    // A function whose result is not an integer counts as success and gives 0.
    return is_int ? result : 0;
}
