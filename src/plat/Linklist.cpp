// Doubly linked lists with a name and a cursor, on the process heap.
#include "plat/Linklist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps pointers or owned byte copies in a doubly linked chain and works mostly through one cursor
// stored in the list. The move functions set the cursor, and reading, deleting, inserting and
// copying then act on the node under it, so a call such as a search changes where the next one
// works. The combined functions chain a move and an action with &&, which stops at the first
// failure and keeps its errno. An invalid list gives EEXIST, and a missing node gives ENOENT.
// Freeing a node also frees its data when that is an owned copy, while a referenced object stays
// with the caller.
struct LinklistNode {
    void *data;
    int copied;   // 1 when data is an owned copy
    size_t size;  // size of the copy (0 for references)
    LinklistNode *next;
    LinklistNode *prev;
};

struct Linklist_s {
    // Holds LINKLIST_MAGIC while the list is live; the public functions test it before they touch
    // the nodes.
    int magic;
    char name[36];
    // Null in an empty list, but also after the last node was deleted from under it, so a null
    // cursor does not prove that there are no nodes.
    LinklistNode *cursor;
    LinklistNode *first;
    LinklistNode *last;
};

// Checks the list and sets EEXIST when it is not valid.
static bool valid(const Linklist_t *list) {
    if (list == nullptr || list->magic != LINKLIST_MAGIC) {
        errno = EEXIST;
        return false;
    }
    return true;
}

int Linklist_IsValid(const Linklist_t *list) {
    return list != nullptr && list->magic == LINKLIST_MAGIC;
}

// The variable behind handle must be null or point to readable memory, because its magic is looked
// at first. A live list there is refused with EEXIST instead of being overwritten and lost.
int Linklist_Create(Linklist_t **handle, const char *name) {
    if (handle == nullptr || Linklist_IsValid(*handle)) {
        errno = EEXIST;
        return 0;
    }
    // calloc leaves the cursor, both ends and the name zeroed, which is already a correct empty,
    // unnamed list.
    Linklist_t *list = static_cast<Linklist_t *>(calloc(1, sizeof(Linklist_t)));
    if (list == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    list->magic = LINKLIST_MAGIC;
    if (name != nullptr) {
        // The name is a label only; it keeps its first 32 characters.
        strncpy(list->name, name, LINKLIST_NAME_MAX);
        list->name[LINKLIST_NAME_MAX] = '\0';
    }
    *handle = list;
    return 1;
}

static void free_node(LinklistNode *node) {
    if (node->copied) free(node->data);
    free(node);
}

// Unlinks and frees one node; the cursor moves to its successor when it was on it.
static void unlink_node(Linklist_t *list, LinklistNode *node) {
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    if (list->cursor == node) list->cursor = node->next;
    free_node(node);
}

// Frees the nodes directly rather than through unlink_node, since no link needs to stay correct on
// the way. The list itself stays valid and can be filled again.
int Linklist_DeleteAll(Linklist_t *list) {
    if (!valid(list)) return 0;
    LinklistNode *node = list->first;
    while (node != nullptr) {
        // The successor is read before free_node, as the node's memory is gone afterwards.
        LinklistNode *next = node->next;
        free_node(node);
        node = next;
    }
    list->first = list->last = list->cursor = nullptr;
    return 1;
}

// Sets the caller's variable to null, so a second call through the same handle fails with EEXIST.
// Other copies of the pointer are not changed.
int Linklist_Destroy(Linklist_t **handle) {
    if (handle == nullptr || !valid(*handle)) return 0;
    Linklist_DeleteAll(*handle);
    (*handle)->magic = 0;
    free(*handle);
    *handle = nullptr;
    return 1;
}

// Succeeds on an empty list and leaves the cursor null; Linklist_GetFirst then fails in
// Linklist_GetData with ENOENT.
int Linklist_GotoFirst(Linklist_t *list) {
    if (!valid(list)) return 0;
    list->cursor = list->first;
    return 1;
}

int Linklist_GotoLast(Linklist_t *list) {
    if (!valid(list)) return 0;
    list->cursor = list->last;
    return 1;
}

// Puts the cursor on node; ENOENT when there is none.
static int move_to(Linklist_t *list, LinklistNode *node) {
    if (node == nullptr) {
        errno = ENOENT;
        return 0;
    }
    list->cursor = node;
    return 1;
}

// At the last node this fails with ENOENT and the cursor stays where it was, so a loop over
// Linklist_GetNext ends with the cursor still on the last node.
int Linklist_GotoNext(Linklist_t *list) {
    if (!valid(list)) return 0;
    return move_to(list, list->cursor != nullptr ? list->cursor->next : nullptr);
}

int Linklist_GotoPrev(Linklist_t *list) {
    if (!valid(list)) return 0;
    return move_to(list, list->cursor != nullptr ? list->cursor->prev : nullptr);
}

// Index counts from 0 at the front. With three nodes, 2 reaches the last one, while 3 and -1 both
// end as a null node, and move_to then leaves the cursor alone.
int Linklist_Goto(Linklist_t *list, int index) {
    if (!valid(list)) return 0;
    LinklistNode *node = index < 0 ? nullptr : list->first;
    for (int i = 0; node != nullptr && i < index; i++) node = node->next;
    return move_to(list, node);
}

int Linklist_GetData(Linklist_t *list, void **data) {
    if (!valid(list)) return 0;
    if (list->cursor == nullptr) {
        errno = ENOENT;
        return 0;
    }
    if (data != nullptr) *data = list->cursor->data;
    return 1;
}

// For a reference the list does not know the object's size, so the caller answers for size bytes
// being readable. For an owned copy, fewer bytes than stored may be asked for.
int Linklist_GetDataCopy(Linklist_t *list, void *buffer, size_t size) {
    if (!valid(list)) return 0;
    if (list->cursor == nullptr) {
        errno = ENOENT;
        return 0;
    }
    // An owned copy has a known size: never read past it.
    if (buffer == nullptr || (list->cursor->copied && size > list->cursor->size)) {
        errno = EINVAL;
        return 0;
    }
    if (size > 0) memcpy(buffer, list->cursor->data, size);
    return 1;
}

int Linklist_GetFirst(Linklist_t *list, void **data) {
    return Linklist_GotoFirst(list) && Linklist_GetData(list, data);
}

int Linklist_GetLast(Linklist_t *list, void **data) {
    return Linklist_GotoLast(list) && Linklist_GetData(list, data);
}

int Linklist_GetNext(Linklist_t *list, void **data) {
    return Linklist_GotoNext(list) && Linklist_GetData(list, data);
}

int Linklist_GetPrev(Linklist_t *list, void **data) {
    return Linklist_GotoPrev(list) && Linklist_GetData(list, data);
}

int Linklist_GetAt(Linklist_t *list, int index, void **data) {
    return Linklist_Goto(list, index) && Linklist_GetData(list, data);
}

// A result of 0 means either a reference or a failure; only the failure sets errno. The size is
// zeroed first, so it is defined in both cases.
int Linklist_IsCopy(Linklist_t *list, size_t *size) {
    if (size != nullptr) *size = 0;
    if (!valid(list)) return 0;
    if (list->cursor == nullptr) {
        errno = ENOENT;
        return 0;
    }
    if (!list->cursor->copied) return 0;
    if (size != nullptr) *size = list->cursor->size;
    return 1;
}

static LinklistNode *new_node(void *data, int copied, size_t size) {
    LinklistNode *node = static_cast<LinklistNode *>(calloc(1, sizeof(LinklistNode)));
    if (node == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    node->data = data;
    node->copied = copied;
    node->size = size;
    return node;
}

// Only the first node of an empty list takes the cursor; later appends leave it alone, even when
// it is null.
static void append_node(Linklist_t *list, LinklistNode *node) {
    node->prev = list->last;
    if (list->last != nullptr)
        list->last->next = node;
    else
        list->first = list->cursor = node;
    list->last = node;
}

int Linklist_Append(Linklist_t *list, void *data) {
    if (!valid(list)) return 0;
    LinklistNode *node = new_node(data, 0, 0);
    if (node == nullptr) return 0;
    append_node(list, node);
    return 1;
}

int Linklist_AppendCopy(Linklist_t *list, const void *data, size_t size) {
    if (!valid(list)) return 0;
    if (data == nullptr && size > 0) {
        errno = EINVAL;
        return 0;
    }
    // An empty copy still gets one byte of memory, so its data pointer is not null and a null
    // result can only mean that memory ran out.
    void *copy = malloc(size > 0 ? size : 1);
    if (copy == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    if (size > 0) memcpy(copy, data, size);
    LinklistNode *node = new_node(copy, 1, size);
    if (node == nullptr) {
        // No node owns the copy yet, so it has to be freed here.
        free(copy);
        return 0;
    }
    append_node(list, node);
    return 1;
}

int Linklist_AddCopy(Linklist_t *list, const void *data, size_t size) {
    return Linklist_AppendCopy(list, data, size);
}

// The cursor stays on the node it was on, not on the new one. Inserting A and then B before a
// cursor on C therefore gives A, B, C.
int Linklist_InsertBefore(Linklist_t *list, void *data) {
    if (!valid(list)) return 0;
    LinklistNode *node = new_node(data, 0, 0);
    if (node == nullptr) return 0;
    if (list->first == nullptr) {
        list->first = list->last = list->cursor = node;
        return 1;
    }
    // Nodes but no cursor: the new node goes to the front, keeping the rest.
    LinklistNode *at = list->cursor != nullptr ? list->cursor : list->first;
    node->next = at;
    node->prev = at->prev;
    if (at->prev != nullptr)
        at->prev->next = node;
    else
        list->first = node;
    at->prev = node;
    return 1;
}

// The cursor moves on to the successor, so a loop that deletes must not also call
// Linklist_GotoNext, or it skips a node. After deleting the last node the cursor is null, even if
// earlier nodes remain.
int Linklist_Delete(Linklist_t *list) {
    if (!valid(list)) return 0;
    if (list->cursor == nullptr) {
        errno = ENOENT;
        return 0;
    }
    unlink_node(list, list->cursor);
    return 1;
}

// Leaves the cursor null, because the removed node had no successor. An empty list gives ENOENT.
int Linklist_PopLast(Linklist_t *list, void **data) {
    return Linklist_GetLast(list, data) && Linklist_Delete(list);
}

// The bytes are copied out before the node and its owned copy are freed. If the copy fails, for
// example because size exceeds the stored size, the node stays in the list.
int Linklist_PopLastCopy(Linklist_t *list, void *buffer, size_t size) {
    return Linklist_GotoLast(list) && Linklist_GetDataCopy(list, buffer, size) && Linklist_Delete(list);
}

// The search starts on the cursor's own node, so after a hit the caller has to step on before
// looking for the next match. A compare result of 0 means a match.
int Linklist_FindNext(Linklist_t *list, Linklist_CompareFn compare, const void *key) {
    if (!valid(list)) return 0;
    if (compare == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (list->cursor == nullptr) {
        errno = ENOENT;
        return 0;
    }
    for (LinklistNode *node = list->cursor; node != nullptr; node = node->next) {
        // The cursor follows the search. It rests on the match, or on the last node when nothing
        // matched.
        list->cursor = node;
        if (compare(node->data, key) == 0) return 1;
    }
    errno = ENOENT;
    return 0;
}

static int compare_string(const void *data, const void *key) {
    // Two null pointers count as equal; one null against a text does not, and strcmp never sees a
    // null.
    if (data == nullptr || key == nullptr) return data == key ? 0 : 1;
    return strcmp(static_cast<const char *>(data), static_cast<const char *>(key));
}

struct PrefixKey {
    const char *text;
    size_t n;
};

// With n = 3, "abc" matches "abcdef". When n goes past the end of the text, strncmp also compares
// the NUL, so "ab" with n = 5 matches just "ab".
static int compare_prefix(const void *data, const void *key) {
    const PrefixKey *pk = static_cast<const PrefixKey *>(key);
    if (data == nullptr || pk->text == nullptr) return 1;
    return strncmp(static_cast<const char *>(data), pk->text, pk->n);
}

static int compare_pointer(const void *data, const void *key) {
    return data == key ? 0 : 1;
}

int Linklist_FindNextString(Linklist_t *list, const char *text) {
    return Linklist_FindNext(list, compare_string, text);
}

int Linklist_FindNextPrefix(Linklist_t *list, const char *text, size_t n) {
    if (!valid(list)) return 0;
    // strncmp over zero characters reports equality, so an empty prefix would match the first node
    // with data; it is treated as not found instead.
    if (n == 0) {
        errno = ENOENT;
        return 0;
    }
    PrefixKey key = {text, n};
    return Linklist_FindNext(list, compare_prefix, &key);
}

int Linklist_FindNextPointer(Linklist_t *list, const void *pointer) {
    return Linklist_FindNext(list, compare_pointer, pointer);
}

int Linklist_Find(Linklist_t *list, Linklist_CompareFn compare, const void *key) {
    return Linklist_GotoFirst(list) && Linklist_FindNext(list, compare, key);
}

int Linklist_FindString(Linklist_t *list, const char *text) {
    return Linklist_GotoFirst(list) && Linklist_FindNextString(list, text);
}

int Linklist_FindPrefix(Linklist_t *list, const char *text, size_t n) {
    return Linklist_GotoFirst(list) && Linklist_FindNextPrefix(list, text, n);
}

int Linklist_FindPointer(Linklist_t *list, const void *pointer) {
    return Linklist_GotoFirst(list) && Linklist_FindNextPointer(list, pointer);
}

int Linklist_Count(const Linklist_t *list) {
    if (!valid(list)) return -1;
    int count = 0;
    for (const LinklistNode *node = list->first; node != nullptr; node = node->next) count++;
    return count;
}

// Calls call on each node's data (a node may go away in its call); the count
// of calls that returned 0, or -1 for a bad list, no function or no nodes.
template <typename Call>
static int for_each(Linklist_t *list, bool have_fn, Call call) {
    if (!valid(list)) return -1;
    // The flag comes separately because the lambda from Linklist_ForEachArgs is a valid object
    // even when the function inside it is null.
    if (!have_fn) {
        errno = EINVAL;
        return -1;
    }
    if (list->first == nullptr) return -1;
    int zeros = 0;
    for (LinklistNode *node = list->first; node != nullptr;) {
        // Read before the call so that the call may delete its own node. It must not delete the
        // following one, which is visited next.
        LinklistNode *next = node->next;
        if (call(node->data) == 0) zeros++;
        node = next;
    }
    return zeros;
}

int Linklist_ForEach(Linklist_t *list, Linklist_ForEachFn fn) {
    return for_each(list, fn != nullptr, fn);
}

int Linklist_ForEachArgs(Linklist_t *list, Linklist_ForEachArgsFn fn, ...) {
    va_list args;
    va_start(args, fn);
    // Each call gets the arguments from their start.
    int zeros = for_each(list, fn != nullptr, [&](void *data) {
        va_list each;
        // A va_list is used up by reading it, so each node gets a fresh copy and args itself stays
        // at its start.
        va_copy(each, args);
        int r = fn(data, each);
        va_end(each);
        return r;
    });
    va_end(args);
    return zeros;
}

// An owned copy is duplicated into the other list, while for a reference both lists then point to
// the same object. The source cursor does not move.
int Linklist_CopyTo(Linklist_t *list, Linklist_t *other) {
    if (!valid(list) || !valid(other)) return 0;
    if (list->cursor == nullptr) {
        errno = ENOENT;
        return 0;
    }
    LinklistNode *node = list->cursor;
    if (node->copied) return Linklist_AppendCopy(other, node->data, node->size);
    return Linklist_Append(other, node->data);
}

// The node is deleted only after the copy succeeded, so a failure loses nothing. With the same
// list for both, the node moves to the end.
int Linklist_MoveTo(Linklist_t *list, Linklist_t *other) {
    return Linklist_CopyTo(list, other) && Linklist_Delete(list);
}

// Nodes copied before a failure stay in the other list. The source cursor ends on the last node
// copied, and an empty source gives 0 with ENOENT.
int Linklist_CopyAllTo(Linklist_t *list, Linklist_t *other) {
    if (!valid(list) || !valid(other)) return 0;
    // Counted first, so that copying a list onto itself ends.
    int count = Linklist_Count(list);
    if (!Linklist_GotoFirst(list)) return 0;
    for (int i = 0; i < count; i++) {
        // The cursor is already on the first node in round 0, so stepping begins with round 1.
        if (i > 0 && !Linklist_GotoNext(list)) return 0;
        if (!Linklist_CopyTo(list, other)) return 0;
    }
    if (count == 0) {
        errno = ENOENT;
        return 0;
    }
    return 1;
}

static void default_printer(int index, const void *data, int copied, int is_cursor) {
    printf("    Node: %03d (Data: %p Copy? %s)", index, data, copied ? " TRUE" : "FALSE");
    if (is_cursor) printf(" *");
    printf("\n");
}

// Walks the nodes without moving the cursor. The printer gets the position from 0 and a flag for
// the cursor's node, which the default one marks with a star.
int Linklist_Dump(Linklist_t *list, Linklist_NodePrinter printer) {
    if (!Linklist_IsValid(list)) {
        printf("*** Dump failed, bad Linklist_t!\n");
        errno = EEXIST;
        return 0;
    }
    if (printer == nullptr) printer = default_printer;
    printf("*** Dump for Linklist_t \"%s\"\n", list->name);
    int index = 0;
    for (LinklistNode *node = list->first; node != nullptr; node = node->next, index++)
        printer(index, node->data, node->copied, node == list->cursor);
    printf("*** Dump for Linklist_t \"%s\" done\n", list->name);
    fflush(stdout);
    return 1;
}
