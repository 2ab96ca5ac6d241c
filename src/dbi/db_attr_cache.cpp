// The attribute cache: a permanent front part and a first-in first-out ring
// of attribute rows, one overflow buffer for one longer value, hash indexes
// that give the same slot as a scan from the start would, and the undo
// journal of the open transaction. Also the attribute-table registry.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db_attr_int.h"
#include "dbat.h"
#include "dbs.h"
#include "dbt.h"
#include "emi.h"
#include "emi_ids.h"
#include "mtx.h"
#include "testhooks.h"

namespace {

// Name keys are looked up as views of a stack buffer, without a string.
struct NAME_HASH {
    using is_transparent = void;
    // The standard gives a string and a view of the same characters the same hash. So entries
    // stored under std::string keys can be found through a view.
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};

struct ATCACHE {
    std::vector<atinfo> slots;  // size + 1 records
    int size = 1024;
    // First slot after the permanent part; slots perm_end to size - 1 form the ring that is
    // reused.
    int perm_end = 0;
    int next = 0;
    // Names the row whose text is in overflow, by row and not by slot. An id of 0 means nobody
    // holds it.
    atid holder = {0, 0};
    std::string overflow;
    std::unordered_map<uint64_t, int> by_id;
    // One key can have several slots, because two rows may share owner and name under different
    // ids.
    std::unordered_map<std::string, std::vector<int>, NAME_HASH, std::equal_to<>> by_name;
};
ATCACHE g_at;

// The journal of one outermost transaction.
struct ATUNDO {
    bool active = false;
    int perm_end = 0, next = 0;
    atid holder = {0, 0};
    std::string overflow;
    std::unordered_map<int, atinfo> saved;  // slot -> content before its first change
};
ATUNDO g_undo;

uint64_t id_key(int32_t id, int32_t table) {
    // The id fills the upper 32 bits and the table the lower 32: id 5, table 0 gives 21474836480.
    // The casts through uint32_t stop a negative table from spreading its sign into the id half.
    return (uint64_t)(uint32_t)id << 32 | (uint32_t)table;
}

std::string name_key(int32_t owner, const char *name) {
    // The owner goes in as its raw bytes, a fixed width, so no owner and name pair can run into
    // another. dbat_cache_lookup_name builds the same layout by hand, and both must change
    // together.
    std::string k((const char *)&owner, sizeof owner);
    k += name;
    return k;
}

// Both keys are computed from what the slot holds now, so this must run before id, table, owner,
// name or in_use changes. Otherwise the old index entries would stay behind.
void index_drop(int s) {
    const atinfo &a = g_at.slots[s];
    if (!a.in_use) return;
    auto it = g_at.by_id.find(id_key(a.id, a.table));
    // The id may already point to another slot that took over the row; that entry must survive.
    if (it != g_at.by_id.end() && it->second == s) g_at.by_id.erase(it);
    auto nt = g_at.by_name.find(name_key(a.owner, a.name));
    if (nt != g_at.by_name.end()) {
        std::vector<int> &v = nt->second;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i] == s) {
                // Filling the gap with the last element disturbs the order, which is harmless
                // because the lookup takes the smallest slot and not the first.
                v[i] = v.back();
                v.pop_back();
                break;
            }
        // No empty list may stay: dbat_cache_lookup_name takes the minimum of the list and would
        // index with INT_MAX.
        if (v.empty()) g_at.by_name.erase(nt);
    }
}

// Adds without looking for an earlier entry, so a slot already indexed must go through index_drop
// first, or it would be listed twice under its name.
void index_add(int s) {
    const atinfo &a = g_at.slots[s];
    if (!a.in_use) return;
    g_at.by_id[id_key(a.id, a.table)] = s;
    g_at.by_name[name_key(a.owner, a.name)].push_back(s);
}

// Keeps slot s's content for the rollback of the open transaction.
void journal(int s) {
    if (!dbt_intransac()) return;
    // The journal opens at the first change, so a transaction that changes nothing in the cache
    // registers no callback. The counters and the overflow text are copied here, so callers must
    // journal before they touch any of those.
    if (!g_undo.active) {
        dbt_on_end(dbat_cache_tx_end);
        g_undo.active = true;
        g_undo.perm_end = g_at.perm_end;
        g_undo.next = g_at.next;
        g_undo.holder = g_at.holder;
        g_undo.overflow = g_at.overflow;
    }
    // emplace does nothing when the slot is already there. A slot changed three times therefore
    // keeps its content from before the first change.
    g_undo.saved.emplace(s, g_at.slots[s]);
}

void release_holder_of(const atinfo &a) {
    if (a.in_use && g_at.holder.id == a.id && g_at.holder.table == a.table) g_at.holder = dbat_null_atid;
}

// Empties slot s (its row then has no entry and no overflow claim).
void slot_free(int s) {
    journal(s);
    // in_use must still be set here, since index_drop ignores free slots.
    index_drop(s);
    release_holder_of(g_at.slots[s]);
    g_at.slots[s].in_use = 0;
}

// Reallocates the array to size + 1 slots; the new slots are free.
bool regrow(int size) {
    try {
        // Growing may move the array, so every atinfo pointer or reference taken earlier is void
        // afterwards. On failure the old array and size stay in force.
        g_at.slots.resize((size_t)size + 1, atinfo{});
    } catch (...) {
        return false;
    }
    g_at.size = size;
    return true;
}

// p must point into the current array; a pointer kept across a regrow gives a meaningless number.
int slot_of(const atinfo *p) {
    return (int)(p - g_at.slots.data());
}

// Copies at most max characters of s into dst; longer texts never reach here.
void copy_field(char *dst, const char *s, size_t max) {
    size_t n = strnlen(s, max);
    memcpy(dst, s, n);
    // dst needs room for max + 1 bytes.
    dst[n] = '\0';
}

// A number of an export string: a signed 32-bit decimal ended by end.
bool parse_num(const char *&p, char end, int32_t *v) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char *e = nullptr;
    long long n = strtoll(p, &e, 10);
    if (e == p || *e != end || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
    *v = (int32_t)n;
    // Steps over a ';' so the next call starts at the next number, but stays on the final
    // terminator.
    p = e + (end ? 1 : 0);
    return true;
}

// name and value point into the caller's list, which must outlive the parsed entries.
struct ATIMPORT {
    int32_t id, table, modify_time, owner, type;
    const char *name, *value;
};

// The entries of an export list; false with a message at the first fault.
bool parse_import(char *const *list, std::vector<ATIMPORT> *out) {
    std::unordered_map<uint64_t, int> seen;
    // An entry is three strings, and messages count entries from 1: i = 3 is reported as entry 2.
    for (size_t i = 0; list != nullptr && list[i] != nullptr; i += 3) {
        std::string n = std::to_string(i / 3 + 1);
        ATIMPORT e{};
        const char *p = list[i];
        // Each call moves p on, so the order of the calls is the order of the fields:
        // "12;0;500;7;3" is id 12, table 0, modify time 500, owner 7, type 3.
        if (!parse_num(p, ';', &e.id) || !parse_num(p, ';', &e.table) || !parse_num(p, ';', &e.modify_time) ||
            !parse_num(p, ';', &e.owner) || !parse_num(p, '\0', &e.type)) {
            EMI(2, EMI_DB_ATTR_IMPORT_BAD, n.c_str(), "five numbers separated by ';'");
            return false;
        }
        // The name is tested first: if it is the ending null, the element after it is not read.
        if (list[i + 1] == nullptr || list[i + 2] == nullptr) {
            EMI(2, EMI_DB_ATTR_IMPORT_BAD, n.c_str(), "name or value missing");
            return false;
        }
        e.name = list[i + 1];
        e.value = list[i + 2];
        // Table 0 is the sole one the registry knows.
        if (e.id <= 0 || e.table != 0) {
            EMI(2, EMI_DB_ATTR_IMPORT_BAD, n.c_str(), "bad attribute id");
            return false;
        }
        // Checked here because copy_field would cut a longer name without notice.
        if (strlen(e.name) > DBAT_NAME_MAX) {
            EMI(2, EMI_DB_ATTR_IMPORT_BAD, n.c_str(), "name too long");
            return false;
        }
        if (!seen.emplace(id_key(e.id, e.table), 1).second) {
            EMI(2, EMI_DB_ATTR_IMPORT_BAD, n.c_str(), "attribute listed twice");
            return false;
        }
        out->push_back(e);
    }
    return true;
}

}  // namespace

// ---- registry: one row {"*", "attrib", 0} ----

const char *dbat_table_name(int32_t) {
    return "attrib";
}

int32_t dbat_table_id(const char *) {
    return 0;
}

const char *dbat_table_of(const char *name) {
    return dbat_table_name(dbat_table_id(name));
}

// ---- cache ----

int dbat_cache_init(void) {
    // Allocates just once; later calls only reset the counters. Slots in use and the indexes stay
    // as they are, so dbat_import_cache frees the slots before it calls this.
    if (g_at.slots.empty() && !regrow(g_at.size)) return 0;
    g_at.perm_end = 0;
    g_at.next = 0;
    return 1;
}

int dbat_cache_size(void) {
    return g_at.size;
}

// The slot's id and table must already be those of the row, since the overflow claim is made in
// their name. value must not point to the slot's own text, which is emptied before value is
// measured.
void dbat_cache_store_value(atinfo *slot, const char *value) {
    journal(slot_of(slot));
    if (g_at.holder.id == slot->id && g_at.holder.table == slot->table) g_at.holder = dbat_null_atid;
    slot->value[0] = '\0';
    size_t n = strlen(value);
    if (n <= DBAT_INLINE_MAX) {
        memcpy(slot->value, value, n + 1);
    } else if (n <= DBAT_OVERFLOW_MAX) {
        // Taking the buffer ends the claim of any earlier holder, whose inline value is empty;
        // dbat_cache_overflow then returns nil for that row.
        g_at.overflow.assign(value, n);
        g_at.holder = {slot->id, slot->table};
    }
}

atinfo *dbat_cache_insert(int32_t id, int32_t table, const char *name, int32_t modify_time, const char *value,
                          int32_t owner, int32_t type) {
    if (g_at.slots.empty() && !dbat_cache_init()) {
        fputs("Assertion failed: atinfos\n", stderr);
        abort();
    }
    int perm = dbs_get_perm_cache_mode() ? 1 : 0;
    // A row has one entry: an entry it already has is written over in place.
    // An entry it already has is written over in place, unless the entry is
    // in the ring and the new one must be permanent.
    auto found = g_at.by_id.find(id_key(id, table));
    bool in_place = found != g_at.by_id.end() && (!perm || found->second < g_at.perm_end);
    // A ring entry cannot become permanent where it is, so it is freed first and the row still has
    // one entry.
    if (!in_place && found != g_at.by_id.end()) slot_free(found->second);
    int s = in_place ? found->second : g_at.next;
    journal(s);
    // The index entries and the overflow claim belong to the old content, so both go before the
    // fields are overwritten.
    index_drop(s);
    atinfo &a = g_at.slots[s];
    release_holder_of(a);
    // A permanent entry stays permanent even when it is rewritten outside permanent mode.
    if (in_place) perm = perm || a.permanent;
    copy_field(a.name, name, DBAT_NAME_MAX);
    a.modify_time = modify_time;
    a.owner = owner;
    a.type = type;
    a.id = id;
    a.table = table;
    a.in_use = 1;
    a.permanent = perm;
    dbat_cache_store_value(&a, value);
    index_add(s);
    if (in_place) return &g_at.slots[s];
    if (perm) {
        g_at.perm_end++;
        if (g_at.perm_end >= g_at.size) {
            if (dbs_is_verbose()) EMI(2, EMI_DB_ATTR_CACHE_SMALL);
            // Grows by half, so 1024 becomes 1536. From here on the reference a may be void, which
            // is why the return value is taken from the array again.
            if (!regrow(g_at.size + g_at.size / 2)) {
                fputs("Assertion failed: atinfos\n", stderr);
                abort();
            }
        }
    }
    // The ring wraps to the end of the permanent part: with size 1024 and perm_end 100, slot 1023
    // is followed by slot 100.
    if (++g_at.next >= g_at.size) g_at.next = g_at.perm_end;
    if (perm && g_at.next < g_at.perm_end) g_at.next = g_at.perm_end;
    return &g_at.slots[s];
}

atinfo *dbat_cache_lookup(int32_t id, int32_t table, int fetch) {
    auto it = g_at.by_id.find(id_key(id, table));
    if (it != g_at.by_id.end()) return &g_at.slots[it->second];
    return fetch ? dbat_fetch_atinfo(id, table) : nullptr;
}

atinfo *dbat_cache_lookup_name(int32_t owner, const char *name, int fetch) {
    // With fetch set the cache is not searched here at all; dbat_get_atid therefore asks without
    // fetch first.
    if (fetch) return dbat_fetch_atinfo2(owner, name);
    char key[sizeof owner + DBAT_NAME_MAX + 1];
    // Measures at most one character past the limit, enough to tell a name that is too long from
    // one that just fits.
    size_t n = strnlen(name, DBAT_NAME_MAX + 1);
    if (n > DBAT_NAME_MAX) return nullptr;  // no cached name is longer
    memcpy(key, &owner, sizeof owner);
    memcpy(key + sizeof owner, name, n);
    auto it = g_at.by_name.find(std::string_view(key, sizeof owner + n));
    if (it == g_at.by_name.end()) return nullptr;
    int best = INT_MAX;
    // The lowest slot is the one a scan from the start would meet first: of slots 40 and 3 it is
    // 3.
    for (int s : it->second) best = s < best ? s : best;
    return &g_at.slots[best];
}

atid dbat_get_atid(CVID owner, const char *name) {
    atinfo *a = dbat_cache_lookup_name((int32_t)owner, name, 0);
    if (a != nullptr) return {a->id, a->table};
    // For an owner cached as permanent, a miss is the answer and no fetch follows. In permanent
    // mode a miss is not taken as final.
    if (dbat_owner_cached_perm(owner) && !dbs_get_perm_cache_mode()) return dbat_null_atid;
    a = dbat_cache_lookup_name((int32_t)owner, name, 1);
    return a ? atid{a->id, a->table} : dbat_null_atid;
}

CVID dbat_type(int32_t id, int32_t table) {
    atinfo *a = dbat_cache_lookup(id, table, 1);
    return a ? (CVID)a->type : 0;
}

namespace {

// The slot of a cached attribute about to change; nil when not cached. A
// permanent one marks the stored permanent cache out of date.
atinfo *changing(int32_t id, int32_t table) {
    atinfo *a = dbat_cache_lookup(id, table, 0);
    if (a == nullptr) return nullptr;
    journal(slot_of(a));
    if (a->permanent) dbs_set_perm_cache_state(2);
    return a;
}

}  // namespace

void dbat_cache_set_value(int32_t id, int32_t table, const char *value, int32_t modify_time) {
    atinfo *a = changing(id, table);
    if (a == nullptr) return;
    a->modify_time = modify_time;
    dbat_cache_store_value(a, value);
}

void dbat_cache_set_name(int32_t id, int32_t table, const char *name) {
    atinfo *a = changing(id, table);
    if (a == nullptr) return;
    int s = slot_of(a);
    // The name is part of the index key, so the slot leaves the index under the old name and
    // returns under the new one.
    index_drop(s);
    copy_field(a->name, name, DBAT_NAME_MAX);
    index_add(s);
}

void dbat_cache_set_modtime(int32_t id, int32_t table, int32_t modify_time) {
    atinfo *a = changing(id, table);
    if (a != nullptr) a->modify_time = modify_time;
}

void dbat_cache_note_change(int32_t id, int32_t table) {
    // Called for its side effects: the slot is journaled, and a permanent one marks the stored
    // cache out of date.
    changing(id, table);
}

void dbat_cache_invalidate(int32_t id, int32_t table) {
    // Id 0 means the whole ring; permanent entries stay in their slots.
    if (id == 0) {
        if (g_at.slots.empty()) return;
        for (int s = g_at.perm_end; s < g_at.size; s++)
            if (g_at.slots[s].in_use) slot_free(s);
        if (g_at.next != g_at.perm_end) {
            // The content of this slot does not change. The call makes sure the journal is open
            // and has the old next, even if the loop freed nothing.
            journal(g_at.next);
            g_at.next = g_at.perm_end;
        }
        g_at.holder = dbat_null_atid;
        return;
    }
    atinfo *a = dbat_cache_lookup(id, table, 0);
    if (a != nullptr) slot_free(slot_of(a));
    if (g_at.holder.id == id) g_at.holder = dbat_null_atid;
}

std::vector<int32_t> dbat_cache_perm_owners(void) {
    std::vector<int32_t> owners;
    for (int s = 0; s < g_at.perm_end && s < (int)g_at.slots.size(); s++) {
        const atinfo &a = g_at.slots[s];
        if (!a.in_use || !a.permanent) continue;
        bool known = false;
        for (int32_t o : owners) known = known || o == a.owner;
        if (!known) owners.push_back(a.owner);
    }
    return owners;
}

void dbat_cache_sync_owner(int32_t owner, const std::vector<DBAT_ROW_COPY> &rows, int complete) {
    std::unordered_map<int32_t, size_t> row_of;
    for (size_t k = 0; k < rows.size(); k++) row_of[rows[k].id] = k;
    std::vector<uint8_t> cached(rows.size(), 0);
    for (int s = 0; s < g_at.perm_end && s < (int)g_at.slots.size(); s++) {
        atinfo &a = g_at.slots[s];
        if (!a.in_use || !a.permanent || a.owner != owner) continue;
        auto it = row_of.find(a.id);
        if (it == row_of.end()) {
            // Leaves a free slot inside the permanent part; perm_end does not move, so walks over
            // that part must test in_use.
            slot_free(s);
            continue;
        }
        const DBAT_ROW_COPY &r = rows[it->second];
        cached[it->second] = 1;
        journal(s);
        index_drop(s);
        copy_field(a.name, r.name.c_str(), DBAT_NAME_MAX);
        a.modify_time = r.modify_time;
        a.type = r.type;
        dbat_cache_store_value(&a, r.text.c_str());
        index_add(s);
    }
    // Without complete, rows that have no permanent entry are ignored.
    if (!complete) return;
    for (size_t k = 0; k < rows.size(); k++) {
        if (cached[k]) continue;
        const DBAT_ROW_COPY &r = rows[k];
        // Permanent mode makes the insert extend the permanent part, and also moves a row out of
        // the ring if it was there. The mode is 0 afterwards, whatever it was before.
        dbs_set_perm_cache_mode(1);
        dbat_cache_insert(r.id, dbat_table_id(r.name.c_str()), r.name.c_str(), r.modify_time, r.text.c_str(),
                          owner, r.type);
        dbs_set_perm_cache_mode(0);
    }
}

int dbat_cache_resize(void) {
    // Keeps a ring of at least 512 slots. With size 1024, perm_end 400 leaves 624 and nothing
    // happens; perm_end 600 leaves 424, so size becomes 1112. The array never shrinks here, so
    // journaled slot numbers stay valid.
    if (g_at.size - g_at.perm_end > 512) return 1;
    return regrow(g_at.perm_end + 512) ? 1 : 0;
}

const char *dbat_cache_overflow(int32_t id, int32_t table) {
    // The test for 0 keeps a request for id 0 from matching the state in which nobody holds the
    // buffer.
    if (g_at.holder.id == 0 || g_at.holder.id != id || g_at.holder.table != table) return nullptr;
    return g_at.overflow.c_str();
}

char **dbat_export_cache(MTXID ctx) {
    std::vector<int> used;
    for (int s = 0; s < g_at.perm_end; s++)
        if (g_at.slots[s].in_use) used.push_back(s);
    // Three strings for each entry and the ending null: two entries need 7 pointers.
    char **list = (char **)mtx_alloc(ctx, (unsigned)((used.size() * 3 + 1) * sizeof(char *)));
    if (list == nullptr) return nullptr;
    size_t n = 0;
    for (int s : used) {
        const atinfo &a = g_at.slots[s];
        // Five signed 32-bit numbers take at most 55 characters, plus four separators and the
        // terminator: 60 bytes.
        char nums[80];
        snprintf(nums, sizeof nums, "%ld;%ld;%ld;%ld;%ld", (long)a.id, (long)a.table, (long)a.modify_time,
                 (long)a.owner, (long)a.type);
        const char *parts[3] = {nums, a.name, a.value};
        for (const char *p : parts) {
            list[n] = (char *)mtx_copy(ctx, p, (unsigned)strlen(p) + 1);
            if (list[n++] == nullptr) return nullptr;
        }
    }
    list[n] = nullptr;
    return list;
}

int dbat_import_check(char *const *list) {
    std::vector<ATIMPORT> entries;
    return parse_import(list, &entries) ? 1 : 0;
}

int dbat_import_cache(char *const *list) {
    std::vector<ATIMPORT> entries;
    // The whole list is parsed before anything is touched, so a bad entry leaves the cache as it
    // was.
    if (!parse_import(list, &entries)) return 0;
    if (g_at.slots.empty() && !dbat_cache_init()) {
        EMI(2, EMI_DB_ATTR_IMPORT_BAD, "0", "no memory for the cache");
        return 0;
    }
    dbs_set_perm_cache_mode(1);
    // The list replaces the whole permanent part: no earlier entry stays.
    for (int s = 0; s < g_at.size; s++)
        if (g_at.slots[s].in_use) slot_free(s);
    // Must follow the freeing loop: the first slot_free in a transaction journals the old perm_end
    // and next, which this sets to 0.
    dbat_cache_init();
    for (const ATIMPORT &e : entries)
        dbat_cache_insert(e.id, e.table, e.name, e.modify_time, e.value, e.owner, e.type);
    dbs_set_perm_cache_mode(0);
    return 1;
}

void dbat_cache_dump(void) {
    fputs("\n\n****************\nAttribute Cache:\n****************\n\n", stderr);
    int count = 0;
    // Before the first allocation size is already 1024 but the array is empty, so emptiness is
    // tested before a slot is read.
    for (int s = 0; s < g_at.size && !g_at.slots.empty() && g_at.slots[s].in_use; s++, count++) {
        const atinfo &a = g_at.slots[s];
        fprintf(stderr,
                "ID:          %d\nTable Name:  %s\nName:        %s\nValue:       %s\nModified:    %d\n"
                "Owner CV:    %d\nType CV:     %d\nPermanent?:  %s\n",
                a.id, dbat_table_name(a.table), a.name, a.value, a.modify_time, a.owner, a.type,
                a.permanent ? "TRUE" : "FALSE");
        fputs("-------------------------------------------------------------------\n", stderr);
    }
    fprintf(stderr, "\n\nTotal attributes count = %d\n", count);
}

void dbat_cache_tx_end(int committed) {
    if (g_undo.active && !committed) {
        for (auto &kv : g_undo.saved) {
            // Drops the index entries of the current content while it is still there to compute
            // the keys from.
            index_drop(kv.first);
            g_at.slots[kv.first] = kv.second;
        }
        // A second pass, so that slots are indexed only once all of them have their old content
        // back.
        for (auto &kv : g_undo.saved) index_add(kv.first);
        // size is not put back: slots gained by a regrow during the transaction remain and extend
        // the ring.
        g_at.perm_end = g_undo.perm_end;
        g_at.next = g_undo.next;
        g_at.holder = g_undo.holder;
        g_at.overflow = g_undo.overflow;
    }
    // Also runs after a commit, so the next transaction starts with a fresh journal and registers
    // its callback again.
    g_undo.active = false;
    g_undo.saved.clear();
}

void dbat_cache_test_reset(void) {
    g_at = ATCACHE();
    g_undo = ATUNDO();
}
