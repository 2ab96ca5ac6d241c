// Attribute-method scripts: compiling stored source with the installation's
// compiler, loading object blobs into the module set as attr:<id> (object code
// held in a memory file, segments read on first use), reload checks, runs and
// export.
#include "amac.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "mfil.h"
#include "olib.h"
#include "omgr.h"
#include "plat/Env.h"
#include "plat/Fdio.h"
#include "plat/Path.h"
#include "plat/Process.h"
#include "plat/Spawn.h"

namespace {

int g_timeout = 0;  // 0 until read

// The interpreter's module set; nil before one is registered.
OSET *objset() {
    // Asks whether a set is registered before fetching it, so the callers below can test for nil.
    return exec_objset_registered() ? exec_get_objset() : nullptr;
}

// Id 7 gives "attr:7". Loading, unloading, link flushing and the reload check look the module up
// by this name, so they must build it the same way.
std::string modname_of(int id) {
    return "attr:" + std::to_string(id);
}

// The name depends on the id alone, so an id has at most one memory file and the old one must go
// before a new one is created.
std::string memfile_of(int id) {
    return std::string(mfil_memfile_prefix()) + ":attr:" + std::to_string(id);
}

// The installation directory: ZEM_HOME, "/usr/local/zem" when unset or empty.
std::string home_dir() {
    const char *h = Env_Get("ZEM_HOME");
    // Trailing slashes go, so "/opt/zem//" becomes "/opt/zem" and the paths built from it have
    // single separators; a lone "/" is kept.
    std::string s = (h && *h) ? h : "/usr/local/zem";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Unloads attr:<id> (module, cached links, memory file). 1 when it is gone or
// was not loaded; 0 with a message while one of its functions runs.
int unload(OSET *set, int32_t objid, int id) {
    // The order matters. omgr_delmod can refuse, and then links and memory file must stay as they
    // are for the running function. The memory file goes last, because a loaded module still reads
    // its segments from it.
    std::string mname = modname_of(id);
    if (!omgr_delmod(set, objid)) {
        EMI(2, EMI_XO_AMETH_IN_USE, mname.c_str());
        return 0;
    }
    interp_flush_links(mname.c_str());
    mfil_remove(memfile_of(id).c_str());
    return 1;
}

// Refuses an attr:<id> that is loaded and cannot be unloaded.
int make_room(int id) {
    OSET *set = objset();
    // With no set nothing can be loaded, so there is room; load_bytes reports the nil set itself
    // before it gets here.
    if (set == nullptr) return 1;
    int32_t objid = omgr_getobjid(set, modname_of(id).c_str());
    if (objid == OBJID_BAD) return 1;
    return unload(set, objid, id);
}

// Creates the memory file of attr:<id> from the object bytes and loads it.
int32_t load_bytes(MTXID mtx, const void *bytes, size_t size, int id) {
    // Joins both ways in, a fresh compile and a stored blob. Every failure after mfil_create
    // removes the memory file again, so no file is left behind without a module.
    OSET *set = objset();
    if (set == nullptr) {
        EMI(2, EMI_XO_UNKNOWN_MODULE, "attr");
        return -1;
    }
    // Both the module name and the file name are about to be reused, so the old holder of the id
    // must be gone first. If it is still running, the load fails and the old code stays.
    if (!make_room(id)) return -1;
    std::string fname = memfile_of(id), mname = modname_of(id);
    if (!mfil_create(fname.c_str(), bytes, size)) return -1;
    if (!amac_load_module(mtx, fname.c_str(), mname.c_str())) {
        mfil_remove(fname.c_str());
        return -1;
    }
    // amac_load_module answers only 1 or 0, so the object id is looked up by name afterwards.
    int32_t objid = omgr_getobjid(set, mname.c_str());
    if (objid == OBJID_BAD) mfil_remove(fname.c_str());
    return objid;
}

// The compile's temporary files in a private directory, removed on every way out.
struct TempFiles {
    // An empty string means "nothing to remove", so a name may stand here only while its file or
    // directory is this compile's own.
    std::string dir, src, obj;
    // The files go before the directory, because rmdir removes only an empty one. The object file
    // may not exist if the compiler failed; unlink then simply fails.
    ~TempFiles() {
        if (!src.empty()) unlink(src.c_str());
        if (!obj.empty()) unlink(obj.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

int make_temp(TempFiles &t) {
    std::string base = Path_GetTemp() ? Path_GetTemp() : "/tmp/";
    if (base.empty() || base.back() != '/') base += '/';
    // mkdtemp overwrites the six X's in place, hence the writable, zero-terminated copy. It also
    // creates the directory with access for the owner alone.
    std::string templ = base + "zem_amac_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        EMI(2, EMI_XO_COMPILE_WRITE, templ.c_str(), strerror(errno));
        return 0;
    }
    // Set only once the directory exists, so that a failed mkdtemp leaves the destructor nothing
    // to remove.
    t.dir = buf.data();
    // The unique name, placed in the private directory.
    const char *u = Path_GetTempUniquePrefix("ids");
    // Only the part after the last slash is used, so the files land in the new directory wherever
    // the prefix pointed; "ids" serves when there is no prefix.
    std::string name = "ids";
    if (u != nullptr) {
        const char *slash = strrchr(u, '/');
        name = slash ? slash + 1 : u;
    }
    std::string stem = t.dir + "/" + name;
    t.src = stem + ".ids";
    t.obj = stem + ".ido";
    return 1;
}

int write_source(TempFiles &t, const char *source) {
    // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so an
    // existing file is not overwritten.
    int fd = open(t.src.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int e = errno;
        std::string s = t.src;
        t.src.clear();  // not ours to remove
        EMI(2, EMI_XO_COMPILE_WRITE, s.c_str(), strerror(e));
        return 0;
    }
    size_t len = strlen(source), done = 0;
    // write may take fewer bytes than asked, so the loop continues from the count done. An
    // interrupted call is repeated, and a result of 0 is turned into EIO so that the loop cannot
    // spin.
    while (done < len) {
        ssize_t n = write(fd, source + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            EMI(2, EMI_XO_COMPILE_WRITE, t.src.c_str(), strerror(e));
            return 0;
        }
        done += (size_t)n;
    }
    // Some file systems report a failed write only at close, so the source counts as written only
    // when close succeeds too.
    if (close(fd) != 0) {
        EMI(2, EMI_XO_COMPILE_WRITE, t.src.c_str(), strerror(errno));
        return 0;
    }
    return 1;
}

// The include directories that the script library names; none when the call
// fails or gives no list (its messages are then dropped).
std::vector<std::string> include_dirs() {
    // Runs the library call in a context and under a message tag of its own. Clearing the tag
    // drops what the call reported, so a missing library does not fail the compile; the list then
    // stays empty.
    std::vector<std::string> dirs;
    MTXID c = MTX_OPEN();
    if (c == MTXID_BAD) return dirs;
    int tag = etag_new();
    char **list = nullptr;
    if (interp_call(c, BT_ARRAY, BT_STRING, &list, "eisacs", "Eacs_incl_path_args", BT_VOID) && list) {
        // The strings are copied out here because the nil-terminated list is freed just below.
        for (char **p = list; *p; p++) dirs.emplace_back(*p);
        if (!mtx_free(c, list)) {
            fputs("mtx_free failed\n", stderr);
            fflush(stderr);
        }
    }
    emi_clear(tag);
    etag_delete(tag);
    mtx_close(c);
    return dirs;
}

// Reads the compiler's output whole; it must be one wrapped object image.
int read_object(const std::string &path, std::vector<unsigned char> &data) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        EMI(2, EMI_XO_COMPILE_READ, path.c_str(), strerror(errno));
        return 0;
    }
    struct stat st;
    off_t size = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
    // Reached when fstat gave no regular-file size; the end position then serves as the size, and
    // the later seek returns to the start.
    if (size < 0) size = lseek(fd, 0, SEEK_END);
    if (size < 0 || size > INT32_MAX - 4 || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        EMI(2, EMI_XO_COMPILE_READ, path.c_str(), strerror(size < 0 ? errno : EFBIG));
        return 0;
    }
    data.resize((size_t)size);
    size_t done = 0;
    // Reads until the size taken above is reached. End of file before that is an error, since a
    // cut image must not be loaded.
    while (done < data.size()) {
        ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            EMI(2, EMI_XO_COMPILE_READ, path.c_str(), n < 0 ? strerror(errno) : "short read");
            return 0;
        }
        done += (size_t)n;
    }
    close(fd);
    // The size is tested first so that memcmp does not read past a shorter file.
    if (data.size() < 8 || memcmp(data.data(), "!<oimg>\n", 8) != 0) {
        EMI(2, EMI_XO_AMETH_NOT_ONE_IMAGE, path.c_str());
        return 0;
    }
    return 1;
}

// Compares only the last path component and ignores case: "/tools/CMD.EXE" matches, "cmdline" does
// not.
bool is_interpreter(const char *program) {
    const char *base = strrchr(program, '/');
    base = base ? base + 1 : program;
    return strcasecmp(base, "cmd") == 0 || strcasecmp(base, "cmd.exe") == 0;
}

}  // namespace

void amac_set_compile_timeout(int seconds) {
    g_timeout = seconds > 0 ? seconds : AMAC_COMPILE_TIMEOUT;
}

// Settled on the first call, then kept in g_timeout. The variable counts only as a whole number
// from 1 to 86400: "90" gives 90, while "90s" stops strtol at the "s" and leaves the default, as
// does a value that overflows.
int amac_get_compile_timeout(void) {
    if (g_timeout == 0) {
        g_timeout = AMAC_COMPILE_TIMEOUT;
        const char *v = Env_Get("ZEM_COMPILE_TIMEOUT");
        if (v && *v) {
            char *end = nullptr;
            errno = 0;
            long n = strtol(v, &end, 10);
            if (errno == 0 && *end == '\0' && n >= 1 && n <= 86400) g_timeout = (int)n;
        }
    }
    return g_timeout;
}

// Returns the raw wait status, -1 with errno set when the program could not be run or waited for,
// or -2 when it was stopped at the limit. In the usual Unix encoding exit code 3 arrives as 768,
// so callers compare with 0 and not with exit codes.
int amac_exec_argv(char *const argv[], int limit) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    if (is_interpreter(argv[0])) {
        errno = EPERM;
        return -1;
    }
    Spawn_Options o;
    o.fd[0] = SPAWN_DEVNULL;
    o.search_path = true;
    // Its own process group, so that a stop at the limit takes its children too.
    o.own_group = limit > 0;
    pid_t pid = spawn_start(argv, &o);
    if (pid < 0) return -1;
    int status = 0;
    if (limit <= 0) return spawn_wait(pid, &status) ? status : -1;
    long long deadline = fdio_deadline((long long)limit * 1000);
    // Polls about every 10 ms. The child is checked before the clock, so one that has ended by the
    // deadline still yields its status.
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (fdio_now_ms() >= deadline) break;
        usleep(10000);
    }
    // A negative pid addresses the whole process group. The child is then also signalled directly,
    // and the wait below collects it so that no zombie remains.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -2;
}

// The command is split into words and run without a time limit. A command with no words is
// reported as ENOENT, and a nil one takes the -1 path without being split.
int Idrlib_exec_system_hide(const char *command) {
    char **words = nullptr;
    int n = command ? Process_SplitCommandLine(command, &words) : -1;
    int status = -1;
    if (n > 0)
        status = amac_exec_argv(words, 0);
    else if (n == 0)
        errno = ENOENT;
    if (words) Process_FreeWords(words);
    if (status == -1) {
        int e = errno;
        fprintf(stderr, "Idrlib_exec_system: Cannot execute command '%s': %s\n", command ? command : "",
                strerror(e));
        fflush(stderr);
    }
    return status;
}

int32_t amac_compile(MTXID mtx, const char *source, int id) {
    if (source == nullptr) source = "";
    // A loaded attr:<id> is unloaded only once the new code is there.
    TempFiles t;
    if (!make_temp(t) || !write_source(t, source)) return -1;

    // The compiler's words: the include directories of the script library,
    // then the installation's; each directory stays one word.
    std::string home = home_dir();
    // The words go to the compiler as an argument vector with no shell between, so blanks in a
    // directory name need no quoting.
    std::vector<std::string> words = {home + "/bin/zem_idr", "-a"};
    for (const std::string &d : include_dirs()) words.push_back("-I" + d);
    words.push_back("-I");
    words.push_back(home + "/include");
    words.push_back("-o");
    words.push_back(t.obj);
    words.push_back(t.src);
    std::vector<char *> argv;
    // argv points into the strings of words, so words must not change from here until the compiler
    // has ended.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int limit = amac_get_compile_timeout();
    int status = amac_exec_argv(argv.data(), limit);
    if (status == -1) {
        int e = errno;
        fprintf(stderr, "Idrlib_exec_system: Cannot execute command '%s': %s\n", words[0].c_str(),
                strerror(e));
    } else if (status == -2) {
        EMI(2, EMI_XO_COMPILER_STOPPED, words[0].c_str(), std::to_string(limit).c_str());
    }
    // Covers a failed start, a stop at the limit, a nonzero exit and death by a signal alike; the
    // object file is read only after status 0.
    if (status != 0) {
        fputs("Idral compile failed!!\n", stderr);
        fflush(stderr);
        return -1;
    }
    std::vector<unsigned char> data;
    if (!read_object(t.obj, data)) return -1;
    return load_bytes(mtx, data.data(), data.size(), id);
}

// A blob is a four-byte big-endian length followed by the image. The bytes 00 00 04 00 mean 1024,
// so size must be 1028. The comparison is exact: neither a cut blob nor one with trailing bytes is
// accepted.
int32_t amac_load_blob(MTXID mtx, const void *blob, size_t size, int id) {
    const unsigned char *b = (const unsigned char *)blob;
    if (b == nullptr || size < 4) {
        EMI(2, EMI_XO_AMETH_SIZE, std::to_string(b ? size : 0).c_str(), "0");
        return -1;
    }
    uint32_t len = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    if ((uint64_t)len != (uint64_t)size - 4) {
        EMI(2, EMI_XO_AMETH_SIZE, std::to_string(size).c_str(), std::to_string(len).c_str());
        return -1;
    }
    if (len < 8 || memcmp(b + 4, "!<oimg>\n", 8) != 0) {
        EMI(2, EMI_XO_AMETH_NOT_ONE_IMAGE, modname_of(id).c_str());
        return -1;
    }
    return load_bytes(mtx, b + 4, len, id);
}

// Takes the position of the library's first member and registers the module with that offset, from
// which its segments can be read later.
int amac_load_module(MTXID mtx, const char *filename, const char *modname) {
    OSET *set = objset();
    if (set == nullptr || filename == nullptr || modname == nullptr) return 0;
    OLIB *lib = olib_open(mtx, filename);
    if (lib == nullptr) return 0;
    if (lib->is_ar || lib->is_aiaff) {
        olib_close(lib);
        EMI(2, EMI_XO_AMETH_NOT_ONE_IMAGE, filename);
        return 0;
    }
    OSTREAM *stream = nullptr;
    const char *member = olib_next(lib, &stream);
    if (member == nullptr) return 0;  // closed by the walk
    // The position must be taken while the library is still open.
    long offset = mfil_tell(stream);
    olib_close(lib);
    if (offset < 0) return 0;
    return omgr_addmod(set, nullptr, filename, modname, offset, 0) ? 1 : 0;
}

// Returns the object id when the loaded module is recent enough, otherwise -1. Equal times count
// as recent: loaded at 100, a stamp of 100 keeps it and 101 unloads it. After -1 the old module is
// gone, unless a message says it is in use.
int32_t amac_check_reload(int id, void *unused, time_t stamp) {
    (void)unused;
    OSET *set = objset();
    if (set == nullptr) return -1;
    std::string mname = modname_of(id);
    int32_t objid = omgr_getobjid(set, mname.c_str());
    if (objid == OBJID_BAD) return -1;
    if (omgr_loadtime(set, objid) >= stamp) return objid;
    // While one of its functions runs the old module stays (message on the stack).
    if (!omgr_delmod(set, objid)) {
        EMI(2, EMI_XO_AMETH_IN_USE, mname.c_str());
        return -1;
    }
    fprintf(stderr, "Warning: Reloading module attr:%d !!!\n", id);
    fputs("It may cause unpredictable Idral errors.\n", stderr);
    fflush(stderr);
    interp_flush_links(mname.c_str());
    mfil_remove(memfile_of(id).c_str());
    return -1;
}

int amac_run(MTXID mtx, int32_t objid, const char *fname, idrargs *args, DVAL *result) {
    OSET *set = objset();
    if (set == nullptr) {
        EMI(2, EMI_XO_UNKNOWN_MODULE, "attr");
        return 0;
    }
    return interp_run(mtx, set, objid, nullptr, fname, args, 1, result);
}

// Works only for modules loaded from a memory file. A nil set or an unknown id leaves filename nil
// and fails the same assertion as a module from disk.
const unsigned char *amac_get_object(int32_t objid) {
    OSET *set = objset();
    const char *filename = set ? omgr_libname(set, objid) : nullptr;
    if (filename == nullptr || !mfil_is_memfile(filename))
        mtx_assert_fail("mfil_is_memfile(filename)", __FILE__, __LINE__);
    MFIL_STREAM *mfp = mfil_open(filename, "rb");
    if (mfp == nullptr) mtx_assert_fail("!nil(mfp)", __FILE__, __LINE__);
    const unsigned char *bulkptr = mfil_export(mfp);
    if (bulkptr == nullptr) mtx_assert_fail("!nil(bulkptr)", __FILE__, __LINE__);
    mfil_close(mfp);
    return bulkptr;
}

int amac_check_type(void) {
    return 1;
}
