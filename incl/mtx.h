// Memory contexts: sets of heap blocks named by a small integer id, freed all at
// once by closing the context; contexts form a tree (closing closes the subtree).
#pragma once
#include <cstddef>
#include <cstdint>

typedef int32_t MTXID;
#define MTXID_BAD ((MTXID)0x7fffffff)

// An id that names no open context (MTXID_BAD, out of range, closed) fails
// with message 102: nil or 0, and close and clear answer 1 without effect.
// mtx_get_parent(MTXID_BAD) answers MTXID_BAD without a message.
// mtx_set_parent refuses (0, message 103) to put a context below its own
// descendant.

MTXID mtx_open(const char *file, int line);
int mtx_close(MTXID id);
int mtx_clear(MTXID id);
void *mtx_alloc(MTXID id, unsigned int size);
// As mtx_alloc, but nil without a message, a retry or any change when the
// block cannot be had at once: an id that names no open context, a full
// block array, a heap request that fails, the test seam on. For a fast path
// whose general path then asks again and reports.
void *mtx_try_alloc(MTXID id, unsigned int size);
void *mtx_realloc(MTXID id, void *block, unsigned int size);
int mtx_free(MTXID id, void *block);
// One word of a block for its user's bookkeeping (a body's real size, say):
// 0 when allocated, kept by mtx_realloc and mtx_move; no room in the block.
// The word sits just in front of the block, the last of its header.
inline uint32_t *mtx_block_word(void *block) {
    return (uint32_t *)block - 1;
}
void *mtx_copy(MTXID id, const void *src, unsigned int size);
int mtx_move(MTXID dst, MTXID src, void *block);
int mtx_set_parent(MTXID parent, MTXID child);
MTXID mtx_get_parent(MTXID id);
int mtx_dump(MTXID id, const char *text);
// Out-of-memory hook: 1 to retry the allocation, 0 to give up.
typedef int (*MTX_OOM_HOOK)(void);
void mtx_set_oom_hook(MTX_OOM_HOOK hook);
// The hook installed now, nil when none.
MTX_OOM_HOOK mtx_get_oom_hook(void);
int mtx_oom_first(void);

// Opens a context in the caller's source position.
#define MTX_OPEN() mtx_open(__FILE__, __LINE__)

// 1 when id names an open context; else pushes message 102 and answers 0.
int mtx_check(MTXID id);
// The serial number of id's opening or last clear, 0 when id names no open
// context. Ids are reused after a close, serials never: a holder of (id,
// serial) can tell that the blocks it was given have been freed since.
uint64_t mtx_serial(MTXID id);

// Diagnostics and test seams (not used by the engine's own logic).
int mtx_is_open(MTXID id);           // 1 when id names an open context
unsigned mtx_block_count(MTXID id);  // live blocks of one context
unsigned mtx_open_count(void);       // number of open contexts
unsigned mtx_total_blocks(void);     // live blocks over all open contexts
int mtx_high_water(void);            // records ever handed out
int mtx_table_capacity(void);        // records the table has room for
// Makes the next n plain heap requests of this module fail (0 switches off).
void mtx_test_fail_allocs(int n);
// Prints "Assertion failed: [expr, ]file %s, line %d" on standard error and
// aborts; for programming errors that the callers' own code produces.
[[noreturn]] void mtx_assert_fail(const char *expr, const char *file, int line);
