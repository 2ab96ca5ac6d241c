// Registry module over the file-backed store. Only the local machine has a
// registry; keys open for a caller are small handles in a table.
#include "plat/Registry.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "RegStore.h"
#include "plat/Security.h"
#include "plat/message.h"

namespace {

// Offers registry-style calls on top of the file store. A call first rejects remote machines, then
// turns root and subkey into one canonical path, and then either loads the store to look something
// up or passes a change callback to regstore_update. Open keys are slots in a process-wide table
// that hold a path, not a pointer into a store, so each use goes back to the file's current
// contents. Most failures end in a registry code that is also mapped to errno, and the security
// calls borrow a handle for the length of one operation.
const size_t REG_KEY_NAME_MAX = 255;
const size_t REG_PATH_MAX = 16383;
const size_t REG_VALUE_NAME_MAX = 16383;
const size_t REG_DATA_MAX = 1024 * 1024;

struct OpenKey {
    bool used;
    std::string path;
    REGSAM access;
};
// A handle is the slot's index plus one. Closed slots stay in place, so the other handles keep
// their numbers.
std::vector<OpenKey> reg_open_keys;

struct RootName {
    uintptr_t value;
    const char *name;
};
// These values lie far above the table's handles, so one HKEY argument can carry either kind. A
// value not listed here is looked up as a handle.
const RootName reg_roots[] = {
    {0x80000000u, "HKEY_CLASSES_ROOT"},   {0x80000001u, "HKEY_CURRENT_USER"},
    {0x80000002u, "HKEY_LOCAL_MACHINE"},  {0x80000003u, "HKEY_USERS"},
    {0x80000005u, "HKEY_CURRENT_CONFIG"},
};

// Code 0 leaves errno untouched. Beyond the codes the store maps itself, this covers bad handles
// and remote machines.
void reg_set_errno(int code) {
    switch (code) {
        case 0:
            break;
        case REG_ERROR_FILE_NOT_FOUND:
            errno = ENOENT;
            break;
        case REG_ERROR_ACCESS_DENIED:
            errno = EACCES;
            break;
        case REG_ERROR_INVALID_HANDLE:
            errno = EBADF;
            break;
        case REG_ERROR_BAD_NETPATH:
            errno = ENOTSUP;
            break;
        case REG_ERROR_INVALID_PARAMETER:
            errno = EINVAL;
            break;
        case REG_ERROR_MORE_DATA:
            errno = E2BIG;
            break;
        default:
            errno = EIO;
            break;
    }
}

// Gives null for 0, for numbers past the table and for closed slots. The pointer lasts only until
// the table grows.
OpenKey *reg_handle(HKEY key) {
    uintptr_t v = (uintptr_t)key;
    if (v == 0 || v > reg_open_keys.size()) return nullptr;
    OpenKey &k = reg_open_keys[v - 1];
    return k.used ? &k : nullptr;
}

// Only the local host: no name, ".", "localhost" or this host's name.
bool reg_is_local(const char *machine) {
    // Leading backslashes are dropped first, so "\\localhost" in network form is the same as
    // "localhost", and a name made only of backslashes counts as no name.
    if (!machine) return true;
    while (*machine == '\\') machine++;
    if (!*machine || strcmp(machine, ".") == 0 || strcasecmp(machine, "localhost") == 0) return true;
    char host[256];
    if (gethostname(host, sizeof host) != 0) return false;
    // gethostname need not terminate a name that was cut to fit, so the last byte is set by hand.
    host[sizeof host - 1] = '\0';
    if (strcasecmp(machine, host) == 0) return true;
    // The short form of a full host name also matches: for host "box.lan" the dot is at offset 3,
    // so "box" is accepted and "bo" is not.
    const char *dot = strchr(host, '.');
    return dot && strlen(machine) == (size_t)(dot - host) &&
           strncasecmp(machine, host, (size_t)(dot - host)) == 0;
}

// Sets errno itself, so callers return at once on failure. A null machine counts as local, so the
// name printed here is not null.
int reg_connect(const char *machine) {
    if (reg_is_local(machine)) return 0;
    message_print(MSG_DEBUG, "RegConnectRegistry failed, machine name:%s, error:%d", machine,
                  REG_ERROR_BAD_NETPATH);
    reg_set_errno(REG_ERROR_BAD_NETPATH);
    return REG_ERROR_BAD_NETPATH;
}

// Canonical key path: the root's name and the subkey's non-empty parts.
int reg_canon(HKEY root, const char *subkey, std::string &out) {
    // The path starts from a root's name or from the path behind an open handle. On an error out
    // may already hold part of a path, so callers must check the code before using it.
    out.clear();
    for (const RootName &r : reg_roots) {
        if ((uintptr_t)root == r.value) out = r.name;
    }
    if (out.empty()) {
        OpenKey *k = reg_handle(root);
        if (!k) return REG_ERROR_INVALID_HANDLE;
        out = k->path;
    }
    const char *p = subkey ? subkey : "";
    // Each round takes the text up to the next backslash and skips empty parts. With HKEY_USERS,
    // "\a\\b\" becomes "HKEY_USERS\a\b". Letter case is kept, as the lookups ignore it.
    while (*p) {
        const char *end = strchr(p, '\\');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > REG_KEY_NAME_MAX) return REG_ERROR_INVALID_PARAMETER;
        if (n) {
            out += '\\';
            out.append(p, n);
        }
        p += n;
        if (*p) p++;
    }
    return out.size() > REG_PATH_MAX ? REG_ERROR_INVALID_PARAMETER : 0;
}

// Relies on canonical paths: only a bare root name has no backslash.
bool reg_is_root_path(const std::string &path) {
    return path.find('\\') == std::string::npos;
}

// Roots exist without a record, so they can be opened even when the store is empty.
bool reg_key_exists(RegStore &store, const std::string &path) {
    return reg_is_root_path(path) || regstore_find_key(store, path) != nullptr;
}

bool reg_is_string_type(unsigned long type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Carries the arguments of Registry_Write through the untyped callback pointer. key_missing
// travels back, telling a missing key apart from other causes of the same error code. The pointers
// are borrowed and must outlive the update.
struct WriteArg {
    const std::string *path;
    const char *value;
    unsigned long type;
    const void *data;
    size_t size;
    bool key_missing;
};

int reg_change_write(RegStore &store, void *argp, bool *dirty) {
    WriteArg *a = (WriteArg *)argp;
    if (reg_is_root_path(*a->path)) {
        // Values of a root key itself live in a key record of its own.
        if (!regstore_find_key(store, *a->path)) store.keys.push_back(RegStoreKey{*a->path, {}});
    }
    // Looked up again after the possible push_back, which may have moved the records. Only a root
    // gets its record made here; any other key must have been created before.
    RegStoreKey *k = regstore_find_key(store, *a->path);
    if (!k) {
        a->key_missing = true;
        return REG_ERROR_FILE_NOT_FOUND;
    }
    std::string data((const char *)a->data, a->size);
    // An existing value keeps its stored name and its place; only type and data are replaced.
    RegStoreValue *v = regstore_find_value(*k, a->value);
    if (v) {
        v->type = a->type;
        v->data = std::move(data);
    } else {
        k->values.push_back(RegStoreValue{a->value, a->type, std::move(data)});
    }
    *dirty = true;
    return 0;
}

// path is borrowed from the caller, and created is the result the callback leaves for the
// disposition.
struct CreateArg {
    const std::string *path;
    bool created;
};

int reg_change_create(RegStore &store, void *argp, bool *dirty) {
    CreateArg *a = (CreateArg *)argp;
    a->created = false;
    // Every missing key on the way is created, as the registry does.
    size_t pos = a->path->find('\\');
    // Walks the path from the top. For "HKEY_USERS\a\b", pos 10 and next 12 give "HKEY_USERS\a";
    // then next is npos and substr gives the whole path. A bare root has no backslash, so nothing
    // is created or written.
    while (pos != std::string::npos) {
        size_t next = a->path->find('\\', pos + 1);
        std::string part = a->path->substr(0, next);
        if (!regstore_find_key(store, part)) {
            store.keys.push_back(RegStoreKey{part, {}});
            a->created = true;
            *dirty = true;
        }
        pos = next;
    }
    return 0;
}

// Removes the key's record together with its values. Roots are refused, as is any key that still
// has others below it.
int reg_change_delete(RegStore &store, void *argp, bool *dirty) {
    const std::string *path = (const std::string *)argp;
    if (reg_is_root_path(*path)) return REG_ERROR_ACCESS_DENIED;
    RegStoreKey *k = regstore_find_key(store, *path);
    if (!k) return REG_ERROR_FILE_NOT_FOUND;
    // A key with subkeys is not deleted.
    std::string prefix = *path + "\\";
    for (const RegStoreKey &o : store.keys) {
        // The prefix ends in a backslash, so "HKEY_USERS\ab" does not count as a subkey of
        // "HKEY_USERS\a". The length test comes first to leave out paths too short to lie below
        // it.
        if (o.path.size() > prefix.size() && regstore_name_eq(o.path.substr(0, prefix.size()), prefix))
            return REG_ERROR_ACCESS_DENIED;
    }
    // The pointer's distance from the start of the array gives the index that erase needs; k is
    // invalid afterwards.
    store.keys.erase(store.keys.begin() + (k - store.keys.data()));
    *dirty = true;
    return 0;
}

}  // namespace

// Returns 1 on success and 0 with errno set on failure. Nothing is copied unless the whole value
// fits, and the size needed is not reported back. A null value name reads the unnamed value.
int Registry_Read(const char *machine, HKEY root, const char *subkey, const char *value, void *buffer,
                  size_t size) {
    const char *sk = subkey ? subkey : "";
    const char *vn = value ? value : "";
    if (reg_connect(machine)) return 0;
    std::string path;
    RegStore store;
    int rc = reg_canon(root, subkey, path);
    if (rc == 0) rc = regstore_load(store);
    if (rc == 0 && !reg_key_exists(store, path)) rc = REG_ERROR_FILE_NOT_FOUND;
    if (rc) {
        message_print(MSG_DEBUG, "RegOpenKeyEx failed, Key:%s, error:%d", sk, rc);
        reg_set_errno(rc);
        return 0;
    }
    RegStoreKey *k = regstore_find_key(store, path);
    // A root can exist without a record, so k may be null even though the key was found to exist.
    RegStoreValue *v = k ? regstore_find_value(*k, vn) : nullptr;
    if (!v)
        rc = REG_ERROR_FILE_NOT_FOUND;
    else if (!buffer && size)
        rc = REG_ERROR_INVALID_PARAMETER;
    else {
        // A string is always handed back terminated, even when stored without.
        bool add_nul = reg_is_string_type(v->type) && (v->data.empty() || v->data.back() != '\0');
        // The added terminator counts too: a string stored as the two bytes "80" needs a buffer of
        // 3, and with size 2 the call fails with REG_ERROR_MORE_DATA.
        if (v->data.size() + (add_nul ? 1 : 0) > size)
            rc = REG_ERROR_MORE_DATA;
        else {
            memcpy(buffer, v->data.data(), v->data.size());
            if (add_nul) ((char *)buffer)[v->data.size()] = '\0';
        }
    }
    if (rc) {
        message_print(MSG_DEBUG, "RegQueryValueEx failed, Key:%s Value:%s, error:%d", sk, vn, rc);
        reg_set_errno(rc);
        return 0;
    }
    return 1;
}

// Creates or replaces one value and returns 1 or 0. Bad arguments are turned away before the
// update, so they neither take the lock nor touch the file.
int Registry_Write(const char *machine, HKEY root, const char *subkey, const char *value, unsigned long type,
                   const void *data, size_t size) {
    const char *sk = subkey ? subkey : "";
    const char *vn = value ? value : "";
    if (reg_connect(machine)) return 0;
    std::string path;
    int rc = reg_canon(root, subkey, path);
    if (rc) {
        message_print(MSG_DEBUG, "RegOpenKeyEx failed, Key:%s, error:%d", sk, rc);
        reg_set_errno(rc);
        return 0;
    }
    if (strlen(vn) > REG_VALUE_NAME_MAX || size > REG_DATA_MAX || (!data && size) || type > 0xFFFFFFFFul)
        rc = REG_ERROR_INVALID_PARAMETER;
    // Null data is allowed with size 0; the empty string stands in so that the callback can build
    // a std::string from a valid pointer.
    WriteArg a{&path, vn, type, data ? data : "", size, false};
    if (rc == 0) rc = regstore_update(reg_change_write, &a);
    if (rc) {
        // The store can also answer "not found" when no path is configured, so the flag, not the
        // code alone, decides whether the message speaks of opening the key or of setting the
        // value.
        if (a.key_missing || rc == REG_ERROR_ACCESS_DENIED)
            message_print(MSG_DEBUG, "RegOpenKeyEx failed, Key:%s, error:%d", sk, rc);
        else
            message_print(MSG_DEBUG, "RegSsetValueEx failed, Key:%s Value:%s, error:%d", sk, vn, rc);
        reg_set_errno(rc);
        return 0;
    }
    return 1;
}

int Registry_CreateKeyEx(const char *machine, HKEY root, const char *subkey, REGSAM access,
                         void *security_attributes, unsigned long *disposition) {
    (void)access;               // the store grants its owner every right
    (void)security_attributes;  // every key is as secure as the store
    if (reg_connect(machine)) return 0;
    std::string path;
    // Holds the address of path, which reg_canon fills in before the callback reads it.
    CreateArg a{&path, false};
    int rc = reg_canon(root, subkey, path);
    if (rc == 0) rc = regstore_update(reg_change_create, &a);
    if (rc) {
        message_print(MSG_DEBUG, "RegCreateKeyEx failed, SubKey:%s, error:%d", subkey ? subkey : "", rc);
        reg_set_errno(rc);
        return 0;
    }
    // Written only on success; after a failure the caller's variable keeps its old value.
    if (disposition) *disposition = a.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return 1;
}

int Registry_CreateKey(const char *machine, HKEY root, const char *subkey, REGSAM access,
                       unsigned long *disposition) {
    return Registry_CreateKeyEx(machine, root, subkey, access, nullptr, disposition);
}

// Handles already open on the key stay in the table. They hold only its path, so later lookups
// through them fail with "not found" until the key is created again.
int Registry_DeleteKey(const char *machine, HKEY root, const char *subkey) {
    if (reg_connect(machine)) return 0;
    std::string path;
    int rc = reg_canon(root, subkey, path);
    if (rc == 0) rc = regstore_update(reg_change_delete, &path);
    if (rc) {
        message_print(MSG_DEBUG, "RegDeleteKey failed, SubKey:%s, error:%d", subkey ? subkey : "", rc);
        reg_set_errno(rc);
        return 0;
    }
    return 1;
}

// Tests by opening the key and closing it at once, so a root gives 1 whenever the store can be
// loaded. On failure errno comes from Registry_OpenKey.
int Registry_IsKey(const char *machine, HKEY root, const char *subkey, REGSAM access) {
    HKEY key;
    if (Registry_OpenKey(machine, root, subkey, access, &key) != 0) return 0;
    Registry_CloseKey(key);
    return 1;
}

// Works on a loaded store without taking a handle. A root without a record has no values and so
// gives 0, as does an unreadable store; errno tells the two apart.
int Registry_IsValue(const char *machine, HKEY root, const char *subkey, REGSAM access, const char *value) {
    (void)access;
    if (reg_connect(machine)) return 0;
    std::string path;
    RegStore store;
    int rc = reg_canon(root, subkey, path);
    if (rc == 0) rc = regstore_load(store);
    if (rc) {
        reg_set_errno(rc);
        return 0;
    }
    RegStoreKey *k = regstore_find_key(store, path);
    if (!k || !regstore_find_value(*k, value ? value : "")) {
        reg_set_errno(REG_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return 1;
}

// Returns a registry code with 0 for success, unlike the calls that return 1 for success. *key is
// cleared early, so a failed open leaves a null handle, which no slot ever has.
int Registry_OpenKey(const char *machine, HKEY root, const char *subkey, REGSAM access, HKEY *key) {
    if (!key) {
        reg_set_errno(REG_ERROR_INVALID_PARAMETER);
        return REG_ERROR_INVALID_PARAMETER;
    }
    *key = nullptr;
    int rc = reg_connect(machine);
    if (rc) return rc;
    std::string path;
    RegStore store;
    rc = reg_canon(root, subkey, path);
    if (rc == 0) rc = regstore_load(store);
    if (rc == 0 && !reg_key_exists(store, path)) rc = REG_ERROR_FILE_NOT_FOUND;
    if (rc) {
        reg_set_errno(rc);
        return rc;
    }
    // Takes the first free slot and grows the table only when none is left. A closed handle's
    // number can therefore come back for another key, so callers must drop a handle once it is
    // closed.
    size_t i = 0;
    while (i < reg_open_keys.size() && reg_open_keys[i].used) i++;
    if (i == reg_open_keys.size()) reg_open_keys.push_back(OpenKey{});
    reg_open_keys[i] = OpenKey{true, path, access};
    *key = (HKEY)(uintptr_t)(i + 1);
    return 0;
}

// Frees the slot for reuse. Closing twice gives REG_ERROR_INVALID_HANDLE, provided the slot was
// not handed out again in between.
int Registry_CloseKey(HKEY key) {
    OpenKey *k = reg_handle(key);
    if (!k) {
        reg_set_errno(REG_ERROR_INVALID_HANDLE);
        return REG_ERROR_INVALID_HANDLE;
    }
    k->used = false;
    k->path.clear();
    return 0;
}

// Opens subkey with access, applies op to the open key and closes it again;
// what names the caller in the debug messages.
template <typename Op>
static int reg_on_key(const char *what, const char *machine, HKEY root, const char *subkey, REGSAM access,
                      Op op) {
    const char *sk = subkey ? subkey : "";
    HKEY key;
    int rc = Registry_OpenKey(machine, root, subkey, access, &key);
    if (rc) {
        message_print(MSG_DEBUG, "%s failed, Key:%s, error:%d", what, sk, rc);
        return 0;
    }
    // op gets the handle's address and returns nonzero for success. The handle is closed on both
    // outcomes, so op must not keep it.
    int ok = op(&key);
    if (!ok) message_print(MSG_DEBUG, "%s failed, Key:%s", what, sk);
    Registry_CloseKey(key);
    return ok ? 1 : 0;
}

// The lambda captures by reference, which works because reg_on_key runs it before returning. The
// requested rights cover reading the security data and changing the access list.
int Registry_MakeSecure(const char *machine, HKEY root, const char *subkey, int mode) {
    return reg_on_key("Registry_MakeSecure", machine, root, subkey, READ_CONTROL | WRITE_DAC,
                      [&](HKEY *key) { return Sc_MakeObjSecure(key, SC_KIND_REGKEY, mode, 0); });
}

// Asks for WRITE_OWNER in place of WRITE_DAC, since it is the owner that changes here.
int Registry_SetOwner(const char *machine, HKEY root, const char *subkey, const char *domain,
                      const char *user) {
    return reg_on_key("Registry_SetOwner", machine, root, subkey, READ_CONTROL | WRITE_OWNER,
                      [&](HKEY *key) { return Sc_SetObjOwner(key, SC_KIND_REGKEY, domain, user); });
}

int Registry_AddAccess(const char *machine, HKEY root, const char *subkey, unsigned long v1, unsigned long v2,
                       unsigned long v3) {
    return reg_on_key("Registry_AddAccess", machine, root, subkey, READ_CONTROL | WRITE_DAC,
                      [&](HKEY *key) { return Sc_AddAccess(key, SC_KIND_REGKEY, v1, v2, v3, 1); });
}

// Looks only in the handle table, so a predefined root gives 0 although it can be used as a key.
int Registry_IsOpenKey(HKEY key) {
    return reg_handle(key) != nullptr;
}

// A store that does not exist yet also gives 1, while an unset path gives 0.
int Registry_StoreIsSecure(void) {
    return regstore_is_secure();
}
