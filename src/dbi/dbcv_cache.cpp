// The object-version cache: compver rows in one array, a permanent part at
// the front and a ring of ordinary entries replaced oldest first. A hash
// index beside the array finds an entry without a scan; one row never has
// two entries. Inside a transaction every slot write is journaled so that an
// outermost cancel or failed commit puts the array back as it was.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "db_int.h"
#include "dbcv.h"
#include "dbs.h"
#include "dbt.h"
#include "emi.h"
#include "emi_ids.h"
#include "testhooks.h"

namespace {

// Slot count of the first allocation. The array starts at this size even if few rows are ever
// cached.
constexpr int kInitialSize = 512;
// Ring slots that dbcv_cache_resize makes sure of behind the permanent part.
constexpr int kResizeRoom = 256;
// Strings per exported entry: one holding ten numbers, then six texts. dbcv_export_cache and
// parse_import both step by it.
constexpr int kExportStrings = 7;

// One slot's content before the transaction first wrote it.
struct DBCV_UNDO {
    int index;
    // A whole copy, in_use included, so a slot that was free before the transaction becomes free
    // again on a cancel.
    cvinfo old;
};

// Entries are addressed by slot number inside the module, because growing the array moves them.
// The slots below boundary are the permanent part, the rest is the ring.
struct DBCV_CACHE {
    std::vector<cvinfo> slots;  // empty until the first dbcv_cache_init
    int size = kInitialSize;    // process-wide, only grows
    int boundary = 0;
    // Slot the next new entry takes. It stays at or above boundary and below size, so ordinary
    // entries never overwrite the permanent part.
    int ring = 0;
    std::unordered_map<CVID, int> where;  // cvid -> slot of the in-use entry
    // Journal of the open transaction.
    std::vector<DBCV_UNDO> undo;  // first write of each slot only
    // Runs parallel to slots while journaling, so a repeated write of a slot is recognised without
    // searching undo.
    std::vector<uint8_t> marked;  // slot already in undo
    // boundary and ring as they stood when the journal was opened.
    int tx_boundary = 0, tx_ring = 0;
    bool journaling = false;
    bool uncached = false;  // non-permanent entries were dropped meanwhile
};
DBCV_CACHE g_cv;

void end_of_transaction(int committed);

// Starts the journal at the first slot write of a transaction.
void journal_open(void) {
    // Outside a transaction there is nothing to undo, so slot writes then go unjournaled.
    if (g_cv.journaling || !dbt_intransac()) return;
    g_cv.journaling = true;
    g_cv.uncached = false;
    g_cv.tx_boundary = g_cv.boundary;
    g_cv.tx_ring = g_cv.ring;
    g_cv.undo.clear();
    g_cv.marked.assign(g_cv.slots.size(), 0);
    // Registered at each opening. dbt_on_end ignores a hook it already has, so the list does not
    // grow.
    dbt_on_end(end_of_transaction);
}

// Keeps slot i's content before it changes (while a transaction is open).
void journal_slot(int i) {
    journal_open();
    if (!g_cv.journaling) return;
    // The array may have grown since the journal was opened. The new slots count as not yet saved.
    if ((size_t)i >= g_cv.marked.size()) g_cv.marked.resize(g_cv.slots.size(), 0);
    // Only the first write counts: a slot holding row 12 that is overwritten by row 30 and then
    // row 41 must come back with row 12.
    if (g_cv.marked[i]) return;
    g_cv.marked[i] = 1;
    g_cv.undo.push_back(DBCV_UNDO{i, g_cv.slots[i]});
}

// The index is not journaled, so after a rollback it is derived again from the restored slots.
void rebuild_index(void) {
    g_cv.where.clear();
    for (int i = 0; i < (int)g_cv.slots.size(); i++)
        if (g_cv.slots[i].in_use) g_cv.where[g_cv.slots[i].cvid] = i;
}

// Frees a slot without closing the gap, so the other slot numbers stay valid. The journal copy
// must be taken before in_use is cleared.
void drop_slot(int i) {
    journal_slot(i);
    cvinfo &e = g_cv.slots[i];
    // A free slot can still carry the cvid of a row now cached elsewhere. Erasing the index for it
    // would lose that other entry.
    if (e.in_use) g_cv.where.erase(e.cvid);
    e.in_use = 0;
}

// Empties the ring and lets it start again right behind the permanent part, which is left alone.
void drop_ring(void) {
    g_cv.ring = g_cv.boundary;
    for (int i = g_cv.boundary; i < (int)g_cv.slots.size(); i++)
        if (g_cv.slots[i].in_use) drop_slot(i);
}

// Called by the transaction layer at the outermost end. A commit just discards the journal; a
// cancel or failed commit first copies the saved slots back. Each slot is in undo at most once, so
// the order of copying does not matter.
void end_of_transaction(int committed) {
    if (!g_cv.journaling) return;
    g_cv.journaling = false;
    if (!committed) {
        for (const DBCV_UNDO &u : g_cv.undo) g_cv.slots[u.index] = u.old;
        // Goes back together with the slots, or permanent entries added by the cancelled
        // transaction would still be counted. The array's size is not taken back: it never
        // shrinks, so saved slot numbers stay in range.
        g_cv.boundary = g_cv.tx_boundary;
        g_cv.ring = g_cv.tx_ring;
        rebuild_index();
        // Entries that an uncache dropped stay dropped.
        if (g_cv.uncached) drop_ring();
    }
    g_cv.undo.clear();
    g_cv.marked.clear();
}

// Grows the array to n slots, contents and indexes kept; false when out of memory.
bool grow_to(int n) {
    try {
        // New slots are zeroed and therefore free. Growing can move the array, which invalidates
        // each cvinfo pointer and reference taken earlier.
        cvinfo empty{};
        g_cv.slots.resize((size_t)n, empty);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Set only after the resize worked, so size never promises slots that do not exist.
    g_cv.size = n;
    return true;
}

void copy_text(char *field, size_t cap, const char *text) {
    size_t n = text ? strlen(text) : 0;
    // cap includes the final NUL, so a field of 33 bytes takes at most 32 characters. A null text
    // is stored as an empty one.
    if (n >= cap) {
        // The writers refuse values longer than their columns.
        fprintf(stderr, "dbcv cache: text of %zu characters for a field of %zu\n", n, cap - 1);
        abort();
    }
    memcpy(field, text ? text : "", n);
    field[n] = '\0';
}

int slot_of(CVID cvid) {
    auto it = g_cv.where.find(cvid);
    return it == g_cv.where.end() ? -1 : it->second;
}

// The number at the start of text and the position after the next ";";
// false when no ";" follows.
bool next_number(const char *&p, long *v, bool last) {
    *v = strtol(p, nullptr, 10);
    // The tenth number ends the string, so no ";" is demanded after it and p stays where it is.
    if (last) return true;
    const char *semi = strchr(p, ';');
    if (semi == nullptr) return false;
    p = semi + 1;
    return true;
}

}  // namespace

MTXID dbcv_mtx(void) {
    // One context for the whole process, opened on first use. While it is still MTXID_BAD, the
    // next call tries again.
    static MTXID ctx = MTXID_BAD;
    if (ctx == MTXID_BAD) ctx = mtx_open(__FILE__, __LINE__);
    return ctx;
}

// Allocates only while the array is empty. Later calls just move boundary and ring to 0 and leave
// entries and index in place, which is why dbcv_import_cache drops the entries beforehand.
int dbcv_cache_init(void) {
    if (g_cv.slots.empty() && !grow_to(g_cv.size)) return 0;
    g_cv.boundary = 0;
    g_cv.ring = 0;
    return 1;
}

// Stores a row and answers its entry. A cached row is normally rewritten in its slot; otherwise
// the entry goes to the ring position, replacing what is there. In permanent mode the new entry
// also moves boundary up by one. The pointer holds only until the slot is reused or the array
// grows.
cvinfo *dbcv_cache_insert(CVID cvid, const char *status, int create_time, int modify_time, const char *owner,
                          int is_asm, int is_model, const char *subsystem, const char *cvtype,
                          const char *name, const char *version, int release, int is_product, CVID has_cvtype,
                          CVID has_model, CVID has_super_type) {
    if (g_cv.slots.empty() && !dbcv_cache_init()) {
        fputs("Assertion failed: cvinfos\n", stderr);
        abort();
    }
    int perm = dbs_get_perm_cache_mode() ? 1 : 0;
    int i = slot_of(cvid);
    // A row already cached is written where it is, keeping its kind, unless
    // permanent mode asks for a permanent entry of a ring one.
    bool in_place = i >= 0 && (g_cv.slots[i].permanent || !perm);
    // The row changes from ring to permanent, so its old entry goes first; otherwise it would have
    // two.
    if (i >= 0 && !in_place) drop_slot(i);
    if (!in_place) i = g_cv.ring;
    journal_slot(i);
    cvinfo &e = g_cv.slots[i];
    // The ring slot may hold another row, which is evicted here. For a rewrite in place the same
    // key is simply set again below.
    if (e.in_use) g_cv.where.erase(e.cvid);
    // Built aside, so text arguments pointing into this very slot are read before it is
    // overwritten.
    cvinfo n{};
    n.in_use = 1;
    // Must be read before e is assigned: a rewrite without permanent mode keeps a permanent entry
    // permanent.
    n.permanent = in_place ? e.permanent : perm;
    n.cvid = cvid;
    copy_text(n.status, sizeof n.status, status);
    n.create_time = create_time;
    n.modify_time = modify_time;
    copy_text(n.owner, sizeof n.owner, owner);
    n.is_asm = is_asm;
    n.is_model = is_model;
    copy_text(n.subsystem, sizeof n.subsystem, subsystem);
    copy_text(n.cvtype, sizeof n.cvtype, cvtype);
    copy_text(n.name, sizeof n.name, name);
    copy_text(n.version, sizeof n.version, version);
    n.release = release;
    n.is_product = is_product;
    n.has_cvtype = has_cvtype;
    n.has_model = has_model;
    n.has_super_type = has_super_type;
    e = n;
    g_cv.where[cvid] = i;
    if (in_place) return &g_cv.slots[i];
    if (perm) {
        g_cv.boundary++;
        // The permanent part has filled the array and the ring would have no slot left. The array
        // grows by half, for example from 512 to 768.
        if (g_cv.boundary >= g_cv.size) {
            if (dbs_is_verbose()) EMI(2, EMI_DB_CV_CACHE_SMALL);
            if (!grow_to(g_cv.size + g_cv.size / 2)) {
                fputs("Assertion failed: cvinfos\n", stderr);
                abort();
            }
        }
    }
    g_cv.ring++;
    // With size 512 and boundary 10, the insert into slot 511 moves ring to 512, which wraps to
    // 10, the oldest ordinary entry.
    if (g_cv.ring >= g_cv.size) g_cv.ring = g_cv.boundary;
    if (g_cv.ring < g_cv.boundary) g_cv.ring = g_cv.boundary;
    // Taken afresh from the slot number, since grow_to above may have left e dangling.
    return &g_cv.slots[i];
}

// With read 0 this only looks in the cache and answers null for a row that is not there.
cvinfo *dbcv_cache_lookup(CVID cvid, int read) {
    int i = slot_of(cvid);
    if (i >= 0) return &g_cv.slots[i];
    return read ? dbcv_fetch_cvinfo(cvid) : nullptr;
}

// A cvid drops that one entry, permanent or not; 0 drops the ring entries only. Dropping a
// permanent entry leaves boundary as it is, so a gap remains below it.
void dbcv_cache_invalidate(CVID cvid) {
    if (cvid != 0) {
        int i = slot_of(cvid);
        if (i >= 0) drop_slot(i);
        return;
    }
    if (g_cv.slots.empty()) return;
    // Opened before the flag is set, because opening clears uncached, and before drop_ring, so
    // that the old ring position is the one saved.
    journal_open();
    if (g_cv.journaling) g_cv.uncached = true;
    drop_ring();
}

void dbcv_cache_set_field(int code, CVID cvid, long ival, const char *text) {
    int i = slot_of(cvid);
    // A row that is not cached needs no update; its next read brings the new value.
    if (i < 0 || code < 0 || code > DBCV_F_RELEASE) return;
    journal_slot(i);
    cvinfo &e = g_cv.slots[i];
    switch (code) {
        case DBCV_F_STATUS:
            copy_text(e.status, sizeof e.status, text);
            break;
        case DBCV_F_CREATE_TIME:
            e.create_time = (int32_t)ival;
            break;
        case DBCV_F_MODIFY_TIME:
            e.modify_time = (int32_t)ival;
            break;
        case DBCV_F_OWNER:
            copy_text(e.owner, sizeof e.owner, text);
            break;
        case DBCV_F_IS_ASM:
            e.is_asm = (int32_t)ival;
            break;
        case DBCV_F_SUBSYSTEM:
            copy_text(e.subsystem, sizeof e.subsystem, text);
            break;
        case DBCV_F_CVTYPE:
            copy_text(e.cvtype, sizeof e.cvtype, text);
            break;
        case DBCV_F_NAME:
            copy_text(e.name, sizeof e.name, text);
            break;
        case DBCV_F_VERSION:
            copy_text(e.version, sizeof e.version, text);
            break;
        case DBCV_F_IS_PRODUCT:
            e.is_product = (int32_t)ival;
            break;
        case DBCV_F_HAS_CVTYPE:
            e.has_cvtype = (CVID)ival;
            break;
        case DBCV_F_HAS_SUPER_TYPE:
            e.has_super_type = (CVID)ival;
            break;
        case DBCV_F_RELEASE:
            e.release = (int32_t)ival;
            break;
    }
    // Changing a permanent entry also changes the permanent cache's state; changing a ring entry
    // does not.
    if (e.permanent) dbs_set_perm_cache_state(2);
}

// Gives the same signal as dbcv_cache_set_field, without touching the entry.
void dbcv_cache_note_change(CVID cvid) {
    if (dbcv_cache_is_perm(cvid)) dbs_set_perm_cache_state(2);
}

int dbcv_cache_is_perm(CVID cvid) {
    int i = slot_of(cvid);
    return i >= 0 && g_cv.slots[i].permanent ? 1 : 0;
}

std::vector<CVID> dbcv_cache_perm_ids(void) {
    std::vector<CVID> ids;
    // Dropped permanent entries leave free slots below boundary, hence the in_use test.
    for (int i = 0; i < g_cv.boundary && i < (int)g_cv.slots.size(); i++)
        if (g_cv.slots[i].in_use) ids.push_back(g_cv.slots[i].cvid);
    return ids;
}

void dbcv_cache_refresh_perm(void) {
    // A copy of the ids, since the loops below rewrite and drop the entries they name.
    std::vector<CVID> ids = dbcv_cache_perm_ids();
    int tag = etag_new();
    size_t k = 0;
    // The read writes a cached row in place and keeps it permanent.
    for (; k < ids.size() && emi_empty(tag); k++)
        if (dbcv_fetch_cvinfo(ids[k]) == nullptr) dbcv_cache_invalidate(ids[k]);
    etag_delete(tag);
    // After a failed read the rest cannot be trusted either.
    for (; k < ids.size(); k++) dbcv_cache_invalidate(ids[k]);
}

int dbcv_has_perm_cache(void) {
    return g_cv.boundary > 0 ? 1 : 0;
}

int dbcv_cache_resize(void) {
    // With size 512 and boundary 200, 312 slots are free and nothing happens. With boundary 300
    // only 212 are, so the array grows to 556. The new size is never below the old one.
    if (g_cv.size - g_cv.boundary > kResizeRoom) return 1;
    return grow_to(g_cv.boundary + kResizeRoom) ? 1 : 0;
}

char **dbcv_export_cache(MTXID ctx) {
    // Room for each permanent slot plus the closing null: boundary 3 gives 22 pointers. Free slots
    // are skipped, so the list may end earlier.
    unsigned n = (unsigned)g_cv.boundary * kExportStrings + 1;
    char **out = (char **)mtx_alloc(ctx, n * (unsigned)sizeof(char *));
    if (out == nullptr) return nullptr;
    int k = 0;
    auto put = [&](const char *text) {
        size_t len = strlen(text);
        char *s = (char *)mtx_alloc(ctx, (unsigned)len + 1);
        if (s == nullptr) return false;
        memcpy(s, text, len + 1);
        out[k++] = s;
        return true;
    };
    for (int i = 0; i < g_cv.boundary; i++) {
        const cvinfo &e = g_cv.slots[i];
        if (!e.in_use) continue;
        // Ten 64-bit numbers of up to 20 characters, nine separators and the NUL need 210 bytes.
        char nums[256];
        // parse_import reads the numbers by position, so this order and the indexes in
        // dbcv_import_cache must change together.
        snprintf(nums, sizeof nums, "%ld;%ld;%ld;%ld;%ld;%ld;%ld;%ld;%ld;%ld", (long)e.cvid,
                 (long)e.create_time, (long)e.modify_time, (long)e.is_asm, (long)e.is_model,
                 (long)e.is_product, (long)e.has_cvtype, (long)e.has_model, (long)e.has_super_type,
                 (long)e.release);
        if (!put(nums) || !put(e.status) || !put(e.owner) || !put(e.subsystem) || !put(e.cvtype) ||
            !put(e.name) || !put(e.version))
            return nullptr;
    }
    out[k] = nullptr;
    return out;
}

namespace {

// One parsed import group.
struct DBCV_IMPORT_ROW {
    long num[10];
    const char *text[6];
};

// Checks every group before anything changes; false with a message.
bool parse_import(char **strings, std::vector<DBCV_IMPORT_ROW> *rows) {
    // In the order in which the export writes the six texts.
    static const size_t caps[6] = {sizeof(cvinfo::status), sizeof(cvinfo::owner), sizeof(cvinfo::subsystem),
                                   sizeof(cvinfo::cvtype), sizeof(cvinfo::name),  sizeof(cvinfo::version)};
    // A null ends the list only where a group would start. Inside a group it makes the group bad.
    for (int g = 0; strings[g * kExportStrings] != nullptr; g++) {
        DBCV_IMPORT_ROW r{};
        const char *p = strings[g * kExportStrings];
        for (int k = 0; k < 10; k++)
            if (!next_number(p, &r.num[k], k == 9)) {
                std::string grp = std::to_string(g + 1);
                EMI(2, EMI_DB_CV_IMPORT_BAD, grp.c_str());
                return false;
            }
        for (int k = 0; k < 6; k++) {
            // For the second group, g is 1 and the texts are strings 8 to 13.
            const char *t = strings[g * kExportStrings + 1 + k];
            if (t == nullptr || strlen(t) >= caps[k]) {
                std::string grp = std::to_string(g + 1);
                EMI(2, EMI_DB_CV_IMPORT_BAD, grp.c_str());
                return false;
            }
            r.text[k] = t;
        }
        // Id 0 is refused too: dbcv_cache_invalidate takes it to mean the whole ring.
        if (r.num[0] <= 0 || r.num[0] > (long)UINT32_MAX) {
            std::string grp = std::to_string(g + 1);
            EMI(2, EMI_DB_CV_IMPORT_BAD, grp.c_str());
            return false;
        }
        // The row keeps pointers into the caller's strings, so these must live until the inserts
        // are done.
        rows->push_back(r);
    }
    return true;
}

}  // namespace

int dbcv_import_cache(char **strings) {
    if (strings == nullptr) return 0;
    std::vector<DBCV_IMPORT_ROW> rows;
    if (!parse_import(strings, &rows)) return 0;
    // The list replaces every entry: a row still cached would be rewritten
    // in place and never counted in the permanent part.
    for (int i = 0; i < (int)g_cv.slots.size(); i++)
        if (g_cv.slots[i].in_use) drop_slot(i);
    // Makes the inserts below permanent. They fill the slots from 0 in list order.
    dbs_set_perm_cache_mode(1);
    if (!dbcv_cache_init()) return 0;
    // An id listed twice is rewritten in place by its second group, so boundary counts it once.
    for (const DBCV_IMPORT_ROW &r : rows)
        dbcv_cache_insert((CVID)r.num[0], r.text[0], (int)r.num[1], (int)r.num[2], r.text[1], (int)r.num[3],
                          (int)r.num[4], r.text[2], r.text[3], r.text[4], r.text[5], (int)r.num[9],
                          (int)r.num[5], (CVID)r.num[6], (CVID)r.num[7], (CVID)r.num[8]);
    dbs_set_perm_cache_mode(0);
    return 1;
}

void dbcv_cache_dump(void) {
    fputs("\n\n****************\n", stderr);
    fputs("CV Cache:\n", stderr);
    fputs("****************\n\n", stderr);
    int count = 0;
    for (const cvinfo &e : g_cv.slots) {
        if (!e.in_use) break;
        auto flag = [](int v) { return v ? "TRUE" : "FALSE"; };
        fprintf(stderr, "ID:           %d\n", (int)e.cvid);
        fprintf(stderr, "Subsystem:    %s\n", e.subsystem);
        fprintf(stderr, "Cvtype:       %s\n", e.cvtype);
        fprintf(stderr, "Name:         %s\n", e.name);
        fprintf(stderr, "Version:      %s\n", e.version);
        fprintf(stderr, "Release:      %d\n", e.release);
        fprintf(stderr, "Owner:        %s\n", e.owner);
        fprintf(stderr, "Status:       %s\n", e.status);
        fprintf(stderr, "Created:      %d\n", e.create_time);
        fprintf(stderr, "Modified:     %d\n", e.modify_time);
        fprintf(stderr, "Is_asm?:      %s\n", flag(e.is_asm));
        fprintf(stderr, "Is_model?:    %s\n", flag(e.is_model));
        fprintf(stderr, "Is_product?: %s\n", flag(e.is_product));
        fprintf(stderr, "Model CV:     %d\n", (int)e.has_model);
        fprintf(stderr, "Type CV:      %d\n", (int)e.has_cvtype);
        fprintf(stderr, "Super Type :  %d\n", (int)e.has_super_type);
        fprintf(stderr, "Permanent?:   %s\n", flag(e.permanent));
        fprintf(stderr, "%s\n", std::string(67, '-').c_str());
        count++;
    }
    fprintf(stderr, "\n\nTotal CV Count: %d\n", count);
}

void dbcv_cache_test_reset(void) {
    // Drops an open journal as well, so a later end of transaction finds nothing to restore. The
    // size goes back to its initial value.
    g_cv = DBCV_CACHE{};
}

int dbcv_cache_size(void) {
    return g_cv.size;
}
int dbcv_cache_boundary(void) {
    return g_cv.boundary;
}
int dbcv_cache_ring_pos(void) {
    return g_cv.ring;
}
