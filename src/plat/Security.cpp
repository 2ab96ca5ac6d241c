// File security: the loader of the support library (built in, so always
// loaded), the wrappers that look its functions up by name on first use, the
// FileSys module, volume queries and error texts.
#include "plat/Security.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "plat/message.h"
#include "zemnt.h"

namespace {

// Reaches the support library through wrappers: a call goes through dll_resolve, which asks
// LoadDll_GetFunction for the address of the same-named function and keeps it in the wrapper's
// static pointer. The FileSys functions are thin callers of these wrappers that fill in the object
// kind and the container flag. A name put in dll_hidden fails to resolve, and its wrapper then
// returns 0. The volume queries work apart from this path: they ask the kernel about the file
// system under a path and, where needed, classify its type number.
std::set<std::string> dll_hidden;

// Looks the function up once; a failed lookup is retried on the next call.
template <typename Fn>
Fn *dll_resolve(Fn *&cache, const char *name) {
    // cache refers to the wrapper's own static pointer, so an address found here is still there on
    // the next call and the lookup is skipped.
    if (!cache) {
        cache = (Fn *)LoadDll_GetFunction(name);
        if (!cache) message_print(MSG_ERROR, "Cannot locate function %s()!!!\n", name);
    }
    return cache;
}

// Each expansion defines one function with its own static pointer, which starts as null. The name
// serves twice: decltype gives the pointer's type and #name the lookup string, so OS_CheckUser
// looks up "OS_CheckUser". A result of 0 can thus mean a failed lookup as well as a 0 from the
// function itself.
#define SC_WRAP(ret, name, params, args)       \
    ret name params {                          \
        static decltype(name) *fn;             \
        if (!dll_resolve(fn, #name)) return 0; \
        return fn args;                        \
    }

// File system types that keep no per-file owner and access rights.
bool fs_without_owners(long type) {
    switch ((unsigned long)type) {
        case 0x4d44ul:      // msdos / vfat
        case 0x2011BAB0ul:  // exfat
        case 0x9660ul:      // iso9660
            return true;
        default:
            return false;
    }
}

// Network file systems: not a fixed local disk.
bool fs_remote(long type) {
    // The cast lets numbers with the top bit set, such as 0xFF534D42, match even where long has 32
    // bits and the type arrives negative.
    switch ((unsigned long)type) {
        case 0x6969ul:      // nfs
        case 0x517Bul:      // smb
        case 0xFF534D42ul:  // cifs
        case 0xFE534D42ul:  // smb2
        case 0x73757245ul:  // coda
        case 0x564cul:      // ncp
        case 0x5346414Ful:  // afs
            return true;
        default:
            return false;
    }
}

}  // namespace

int LoadDll_Load(const char *directory) {
    (void)directory;
    return 1;
}

void *LoadDll_GetFunction(const char *name) {
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    if (!LoadDll_Load(nullptr)) return nullptr;
    // A hidden name gives null without asking zemnt_lookup; either way of failing ends in EINVAL.
    void *addr = dll_hidden.count(name) ? nullptr : zemnt_lookup(name);
    if (!addr) errno = EINVAL;
    return addr;
}

// Hiding affects only names not yet resolved: a wrapper that has cached its pointer no longer
// comes here, so a name must be hidden before the first successful call of its wrapper.
void LoadDll_TestHide(const char *name, int hidden) {
    if (!name) return;
    if (hidden)
        dll_hidden.insert(name);
    else
        dll_hidden.erase(name);
}

int WinErr_Print(const char *label, int code) {
    // Gives null for a code without a known description. The result reports which case it was: 0
    // for a known code, 1 for an unknown one.
    const char *text = strerrordesc_np(code);
    if (text) {
        message_print(MSG_DEBUG, "%s: %s\n", label ? label : "", text);
        return 0;
    }
    message_print(MSG_DEBUG, "%s: An unknown error occured with error code: %d\n", label ? label : "", code);
    return 1;
}

SC_WRAP(int, Sc_IsObjSecure, (const void *object, int kind, int mode, int container),
        (object, kind, mode, container))
SC_WRAP(int, Sc_MakeObjSecure, (const void *object, int kind, int mode, int container),
        (object, kind, mode, container))
SC_WRAP(int, Sc_MakeDirTreeSecure, (const char *path, int mode), (path, mode))
SC_WRAP(int, Sc_MakeObjUnsecure, (const void *object, int kind), (object, kind))
SC_WRAP(int, Sc_SetObjOwner, (const void *object, int kind, const char *domain, const char *user),
        (object, kind, domain, user))
SC_WRAP(int, Sc_SetDirTreeOwner, (const char *path, const char *domain, const char *user),
        (path, domain, user))
SC_WRAP(int, Sc_AddAccess,
        (const void *object, int kind, unsigned long v1, unsigned long v2, unsigned long v3, int container),
        (object, kind, v1, v2, v3, container))
SC_WRAP(int, Sc_AddAccessDir, (const char *path, unsigned long v1, unsigned long v2, unsigned long v3),
        (path, v1, v2, v3))
SC_WRAP(int, OS_CheckUser, (const char *domain, const char *user), (domain, user))
SC_WRAP(int, OS_IsPrimaryDomainController, (const char *machine), (machine))
SC_WRAP(int, OS_IsBackupDomainController, (const char *machine), (machine))
SC_WRAP(int, OS_IsSystemAccount, (const char *domain, const char *user), (domain, user))
SC_WRAP(int, OS_GetDCName, (const char *domain, char *buffer, size_t size), (domain, buffer, size))
SC_WRAP(int, OS_GetPrimaryDCName, (const char *domain, char *buffer, size_t size), (domain, buffer, size))
SC_WRAP(int, OS_GetComputerDomain, (char *buffer, size_t size), (buffer, size))

int FileSys_MakeDirSecure(const char *path, int mode) {
    // Directories go with SC_KIND_DIR and container 1, files with SC_KIND_FILE and container 0.
    // The IsDirSecure and IsFileSecure checks pass the same pairs and must stay in step with
    // these.
    return Sc_MakeObjSecure(path, SC_KIND_DIR, mode, 1);
}

int FileSys_MakeDirTreeSecure(const char *path, int mode) {
    return Sc_MakeDirTreeSecure(path, mode);
}

int FileSys_MakeFileSecure(const char *path, int mode) {
    return Sc_MakeObjSecure(path, SC_KIND_FILE, mode, 0);
}

int FileSys_MakeUnsecure(const char *path) {
    return Sc_MakeObjUnsecure(path, SC_KIND_FILE);
}

int FileSys_IsDirSecure(const char *path, int mode) {
    return Sc_IsObjSecure(path, SC_KIND_DIR, mode, 1);
}

int FileSys_IsFileSecure(const char *path, int mode) {
    return Sc_IsObjSecure(path, SC_KIND_FILE, mode, 0);
}

int FileSys_SetDirOwner(const char *path, const char *domain, const char *user) {
    return Sc_SetObjOwner(path, SC_KIND_DIR, domain, user);
}

int FileSys_SetFileOwner(const char *path, const char *domain, const char *user) {
    return Sc_SetObjOwner(path, SC_KIND_FILE, domain, user);
}

int FileSys_AddAccessDir(const char *path, unsigned long v1, unsigned long v2, unsigned long v3) {
    return Sc_AddAccessDir(path, v1, v2, v3);
}

int FileSys_AddAccess(const char *path, unsigned long v1, unsigned long v2, unsigned long v3) {
    return Sc_AddAccess(path, SC_KIND_FILE, v1, v2, v3, 0);
}

int FileSys_MakeSecureDir(const char *path, int mode) {
    // Created owner-only at once, so it is never open to others meanwhile.
    if (!path || mkdir(path, 0700) != 0) {
        // errno is saved before message_print, which may change it, and restored for the caller. A
        // null path never reaches mkdir, so errno would be stale there and EINVAL is used. An
        // existing directory fails too, with EEXIST.
        int e = path ? errno : EINVAL;
        message_print(MSG_INFO, "CreateDirectory failed (%d).\n", e);
        errno = e;
        return 0;
    }
    return FileSys_MakeDirSecure(path, mode);
}

const char *Win_GetRootPath(const char *path) {
    // One tree with the only root "/".
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    return "/";
}

int Win_IsNTFS(const char *path) {
    struct statfs sf;
    if (!path || statfs(path, &sf) != 0) {
        WinErr_Print("GetVolumeInformation()", path ? errno : EINVAL);
        return 0;
    }
    // Judged by the type number alone: a type that is not listed counts as keeping owners and
    // gives 1.
    return fs_without_owners((long)sf.f_type) ? 0 : 1;
}

int Win_IsFixedDrive(const char *path) {
    struct statfs sf;
    // A failed query counts as not fixed and, unlike in Win_IsNTFS, prints nothing.
    if (!path || statfs(path, &sf) != 0) return 0;
    return fs_remote((long)sf.f_type) ? 0 : 1;
}

int Win_GetFreeDiskSpace(const char *path, float *megabytes) {
    struct statvfs sv;
    if (!path || !megabytes) {
        errno = EINVAL;
        return 0;
    }
    if (statvfs(path, &sv) != 0) {
        WinErr_Print("GetDiskFreeSpaceEx()", errno);
        return 0;
    }
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. With 2621440 blocks
    // of 4096 bytes this is 10737418240 bytes, stored as 10240. The later division is on integers,
    // so a part of a megabyte is dropped.
    unsigned long long bytes = (unsigned long long)sv.f_bavail * (unsigned long long)sv.f_frsize;
    *megabytes = (float)(bytes / 1048576ull);
    return 1;
}
