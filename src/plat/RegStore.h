// The registry store: keys and values kept in one owner-only file, read whole
// for every operation and rewritten under a file lock through a temporary
// file and rename.
#pragma once
#include <string>
#include <vector>

struct RegStoreValue {
    std::string name;
    unsigned long type;
    std::string data;
};

struct RegStoreKey {
    std::string path;  // canonical "ROOT\a\b", case as created
    std::vector<RegStoreValue> values;
};

struct RegStore {
    std::vector<RegStoreKey> keys;
};

// Results of the store operations: a registry error code (0 success).
int regstore_path(std::string &path);
int regstore_load(RegStore &store);
// Runs change on the freshly loaded store under the lock; change gives an
// error code and sets *dirty when the store must be written.
typedef int (*regstore_change_fn)(RegStore &store, void *arg, bool *dirty);
int regstore_update(regstore_change_fn change, void *arg);
// 1 when the store file is missing or owner-only for the engine's account.
int regstore_is_secure(void);

// Lookups, names compared without case.
bool regstore_name_eq(const std::string &a, const std::string &b);
RegStoreKey *regstore_find_key(RegStore &store, const std::string &path);
RegStoreValue *regstore_find_value(RegStoreKey &key, const std::string &name);
