// Linklist_t: a named doubly linked list with a cursor. Nodes hold either a
// reference to the caller's data or an owned heap copy of it. Lists and nodes
// live on the process heap. Operations give 1 (or a count) on success and 0
// (or -1) on failure with the reason in errno; an invalid list is EEXIST.
#pragma once
#include <cstdarg>
#include <cstddef>

#define LINKLIST_MAGIC 12345
#define LINKLIST_NAME_MAX 32  // characters kept of a list's name

struct Linklist_s;
typedef struct Linklist_s Linklist_t;

// Gives 0 when the node's data matches the key.
typedef int (*Linklist_CompareFn)(const void *data, const void *key);
// Called once per node; ForEach counts the calls that return 0.
typedef int (*Linklist_ForEachFn)(void *data);
typedef int (*Linklist_ForEachArgsFn)(void *data, va_list args);
// Prints one node of a dump: index from 0, data, copied flag, cursor flag.
typedef void (*Linklist_NodePrinter)(int index, const void *data, int copied, int is_cursor);

// The handle must be NULL (or stale) before creation; EEXIST when it already
// holds a valid list. The name keeps at most 32 characters.
int Linklist_Create(Linklist_t **handle, const char *name);
int Linklist_Destroy(Linklist_t **handle);
int Linklist_IsValid(const Linklist_t *list);

int Linklist_GotoFirst(Linklist_t *list);
int Linklist_GotoLast(Linklist_t *list);
int Linklist_GotoNext(Linklist_t *list);
int Linklist_GotoPrev(Linklist_t *list);
int Linklist_Goto(Linklist_t *list, int index);

int Linklist_GetData(Linklist_t *list, void **data);
// Copies size bytes of the cursor node's data; an owned copy smaller than
// size is refused with EINVAL.
int Linklist_GetDataCopy(Linklist_t *list, void *buffer, size_t size);
int Linklist_GetFirst(Linklist_t *list, void **data);
int Linklist_GetLast(Linklist_t *list, void **data);
int Linklist_GetNext(Linklist_t *list, void **data);
int Linklist_GetPrev(Linklist_t *list, void **data);
int Linklist_GetAt(Linklist_t *list, int index, void **data);
int Linklist_IsCopy(Linklist_t *list, size_t *size);

int Linklist_Append(Linklist_t *list, void *data);
int Linklist_AppendCopy(Linklist_t *list, const void *data, size_t size);
int Linklist_AddCopy(Linklist_t *list, const void *data, size_t size);
int Linklist_InsertBefore(Linklist_t *list, void *data);

int Linklist_Delete(Linklist_t *list);
int Linklist_DeleteAll(Linklist_t *list);
int Linklist_PopLast(Linklist_t *list, void **data);
int Linklist_PopLastCopy(Linklist_t *list, void *buffer, size_t size);

int Linklist_FindNext(Linklist_t *list, Linklist_CompareFn compare, const void *key);
int Linklist_FindNextString(Linklist_t *list, const char *text);
int Linklist_FindNextPrefix(Linklist_t *list, const char *text, size_t n);
int Linklist_FindNextPointer(Linklist_t *list, const void *pointer);
int Linklist_Find(Linklist_t *list, Linklist_CompareFn compare, const void *key);
int Linklist_FindString(Linklist_t *list, const char *text);
int Linklist_FindPrefix(Linklist_t *list, const char *text, size_t n);
int Linklist_FindPointer(Linklist_t *list, const void *pointer);

int Linklist_Count(const Linklist_t *list);
int Linklist_ForEach(Linklist_t *list, Linklist_ForEachFn fn);
int Linklist_ForEachArgs(Linklist_t *list, Linklist_ForEachArgsFn fn, ...);

int Linklist_CopyTo(Linklist_t *list, Linklist_t *other);
int Linklist_MoveTo(Linklist_t *list, Linklist_t *other);
int Linklist_CopyAllTo(Linklist_t *list, Linklist_t *other);

// Prints the list on standard output; printer NULL uses the default one.
int Linklist_Dump(Linklist_t *list, Linklist_NodePrinter printer);
