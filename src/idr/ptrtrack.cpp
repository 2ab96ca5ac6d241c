// Tracking of absolute pointer cells: cells that point into a value body are
// moved with it when it moves and cleared when it goes.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "emi.h"
#include "trace.h"
#include "trace_int.h"

namespace {

// Keeps a list of stack cells that may hold absolute pointers, so that pointers into a memory
// block follow it when it moves and become null when it goes. An entry is a stack and a position,
// and the cell is looked up anew at each use. Entries are added and untracked at the end of the
// list, while a purge removes those of one stack from a given position up. The current
// activation's stack is relocated as a whole, other stacks through their entries.
struct TRACKED {
    XSTK *xstk;
    int32_t pos;
};
std::vector<TRACKED> g_tracked;
// Whether an absolute pointer cell has ever been made (pushed or tracked).
bool g_abs_ptrs = false;

DVAL *tracked_cell(const TRACKED &t) {
    if (t.xstk == nullptr || xstk_size(t.xstk) == 0) return nullptr;
    // XSTKPTR_BAD stands for whatever cell is on top at the moment of the lookup.
    if (t.pos == XSTKPTR_BAD) return xstk_top(t.xstk);
    int inx = (int)(t.pos & 0xFFFF);
    // The stack may have shrunk since the entry was made; such an entry yields no cell.
    if (inx >= xstk_size(t.xstk)) return nullptr;
    return xstk_cell(t.xstk, t.pos, 0);
}

bool is_abs_pointer(const DVAL *c) {
    return !dval_is_generic(c) && dval_gbt_of(c) == BT_POINTER && dval_is_absp(c);
}

}  // namespace

void exec_clear_tracked_ptrs(void) {
    g_tracked.clear();
}

int exec_ptr_tracking(void) {
    return 1;
}

void exec_note_abs_ptr(void) {
    g_abs_ptrs = true;
}

int exec_track_ptr(XSTK *xstk, int32_t position) {
    g_abs_ptrs = true;
    try {
        g_tracked.push_back({xstk, position});
    } catch (...) {
        EMI(2, EMI_XO_NO_SWAP);
        return 0;
    }
    return 1;
}

int exec_tracked_count(void) {
    return (int)g_tracked.size();
}

int exec_untrack_ptr(DVAL *cell) {
    if (g_tracked.empty()) return 1;
    // Only the newest entry is considered, so cells must be untracked in the reverse order of
    // tracking.
    if (tracked_cell(g_tracked.back()) == cell) g_tracked.pop_back();
    return 1;
}

void exec_purge_ptrs(XSTK *xstk, int32_t from) {
    if (g_tracked.empty()) return;
    size_t k = 0;
    for (size_t i = 0; i < g_tracked.size(); i++) {
        const TRACKED &t = g_tracked[i];
        // With a from index of 3, entries at 3 and above go and 2 stays; entries for the top cell
        // go in any case.
        bool drop =
            t.xstk == xstk && (from == 0 || t.pos == XSTKPTR_BAD || (t.pos & 0xFFFF) >= (from & 0xFFFF));
        if (!drop) g_tracked[k++] = t;
    }
    g_tracked.resize(k);
}

void exec_relocate_ptrs(void *old_start, void *old_end, void *new_start) {
    if (old_start == new_start || !g_abs_ptrs) return;
    XCON *cur = exec_current_xcon();
    XSTK *cs = cur ? cur->xstk : nullptr;
    if (cs != nullptr) xstk_relocate(cs, old_start, old_end, new_start);
    uintptr_t lo = (uintptr_t)old_start, hi = (uintptr_t)old_end, nw = (uintptr_t)new_start;
    for (const TRACKED &t : g_tracked) {
        // These cells were handled by xstk_relocate; a second pass could shift a pointer twice if
        // the old and new ranges overlap.
        if (t.xstk == cs) continue;
        DVAL *c = tracked_cell(t);
        if (c == nullptr || !is_abs_pointer(c)) continue;
        uintptr_t v = (uintptr_t)c->ptrval;
        // Keeps the offset into the block: with lo 1000 and nw 5000, 1016 becomes 5016. The end
        // address itself is included.
        if (v >= lo && v <= hi) c->ptrval = (void *)(nw + (v - lo));
    }
}

void exec_invalidate_ptrs(void *start, void *end) {
    if (!g_abs_ptrs) return;
    uintptr_t lo = (uintptr_t)start, hi = (uintptr_t)end;
    for (const TRACKED &t : g_tracked) {
        DVAL *c = tracked_cell(t);
        if (c == nullptr || !is_abs_pointer(c)) continue;
        uintptr_t v = (uintptr_t)c->ptrval;
        if (v >= lo && v <= hi) {
            // The entry stays in the list; only the cell's pointer is cleared.
            c->ptrval = nullptr;
            fputs("exec: invalidating pointer due to global data modification\n", stdout);
        }
    }
}
