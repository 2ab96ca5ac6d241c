// Registry: keys and values in the engine's own file-backed store
// (default $ZEM_HOME/etc/registry, or the file named by ZEM_REGISTRY_FILE).
// Key and value names compare without case; only the local machine exists.
// Results 1/0 unless stated; failures print through message_print type 0.
#pragma once
#include <cstddef>
#include <cstdint>

struct RegKey_s;
typedef struct RegKey_s *HKEY;
typedef unsigned long REGSAM;

#define ZEM_HKEY(v) ((HKEY)(uintptr_t)(v))
#define HKEY_CLASSES_ROOT ZEM_HKEY(0x80000000u)
#define HKEY_CURRENT_USER ZEM_HKEY(0x80000001u)
#define HKEY_LOCAL_MACHINE ZEM_HKEY(0x80000002u)
#define HKEY_USERS ZEM_HKEY(0x80000003u)
#define HKEY_CURRENT_CONFIG ZEM_HKEY(0x80000005u)

// Access rights.
#define KEY_QUERY_VALUE 0x0001ul
#define KEY_SET_VALUE 0x0002ul
#define KEY_CREATE_SUB_KEY 0x0004ul
#define KEY_ENUMERATE_SUB_KEYS 0x0008ul
#define KEY_NOTIFY 0x0010ul
#define KEY_CREATE_LINK 0x0020ul
#define REG_DELETE 0x00010000ul
#define READ_CONTROL 0x00020000ul
#define WRITE_DAC 0x00040000ul
#define WRITE_OWNER 0x00080000ul
#define KEY_READ 0x00020019ul
#define KEY_WRITE 0x00020006ul
#define KEY_ALL_ACCESS 0x000F003Ful

// Value types.
#define REG_NONE 0ul
#define REG_SZ 1ul
#define REG_EXPAND_SZ 2ul
#define REG_BINARY 3ul
#define REG_DWORD 4ul
#define REG_MULTI_SZ 7ul
#define REG_QWORD 11ul

// Dispositions.
#define REG_CREATED_NEW_KEY 1ul
#define REG_OPENED_EXISTING_KEY 2ul

// Error codes (Windows numbering).
#define REG_ERROR_SUCCESS 0
#define REG_ERROR_FILE_NOT_FOUND 2
#define REG_ERROR_ACCESS_DENIED 5
#define REG_ERROR_INVALID_HANDLE 6
#define REG_ERROR_BAD_NETPATH 53
#define REG_ERROR_INVALID_PARAMETER 87
#define REG_ERROR_MORE_DATA 234
#define REG_ERROR_NOT_SUPPORTED 50

int Registry_Read(const char *machine, HKEY root, const char *subkey, const char *value, void *buffer,
                  size_t size);
int Registry_Write(const char *machine, HKEY root, const char *subkey, const char *value, unsigned long type,
                   const void *data, size_t size);
int Registry_CreateKeyEx(const char *machine, HKEY root, const char *subkey, REGSAM access,
                         void *security_attributes, unsigned long *disposition);
int Registry_CreateKey(const char *machine, HKEY root, const char *subkey, REGSAM access,
                       unsigned long *disposition);
int Registry_DeleteKey(const char *machine, HKEY root, const char *subkey);
int Registry_IsKey(const char *machine, HKEY root, const char *subkey, REGSAM access);
int Registry_IsValue(const char *machine, HKEY root, const char *subkey, REGSAM access, const char *value);
// Gives the error code (0 on success); the caller closes the key with
// Registry_CloseKey (also an error code).
int Registry_OpenKey(const char *machine, HKEY root, const char *subkey, REGSAM access, HKEY *key);
int Registry_CloseKey(HKEY key);
int Registry_MakeSecure(const char *machine, HKEY root, const char *subkey, int mode);
int Registry_SetOwner(const char *machine, HKEY root, const char *subkey, const char *domain,
                      const char *user);
int Registry_AddAccess(const char *machine, HKEY root, const char *subkey, unsigned long v1, unsigned long v2,
                       unsigned long v3);

// Store internals used by the support library for registry keys.
int Registry_IsOpenKey(HKEY key);
int Registry_StoreIsSecure(void);
