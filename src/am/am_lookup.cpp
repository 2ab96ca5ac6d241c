// Attribute lookup: attributes on an object version or along its super-type
// chain through a cache of 512 questions, the method test, and the built-in
// attributes with their attribute types.
#include <cstring>
#include <string>
#include <vector>

#include "acs.h"
#include "am.h"
#include "am_int.h"
#include "cvm.h"
#include "dbcv.h"
#include "dbt.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "mgrs.h"
#include "testhooks.h"

namespace {

// Finds an attribute by asking the cache, then the object version itself, then its super types
// until one has it, and caches the answers on the way back. Two sentinels run through the code:
// dbat_bad_atid means failure or a cache miss, dbat_null_atid means there is no such attribute.
// The built-in tables start without type ids; ensure_bound has them filled on first use, so code
// comparing those ids must go through it first. A cancelled transaction or a manager reset empties
// the cache. The access control hooks at the end build on the same lookups.
struct cache_entry {
    atid a;
    CVID cvid;
    int inherit;
    std::string name;
};

// Once entries is full, pos is the next slot to overwrite, which holds the oldest answer. hooked
// keeps the two clearing callbacks from being registered twice.
struct {
    std::vector<cache_entry> entries;
    int pos = 0;
    bool hooked = false;
} g_cache;

int g_chain_bound = 256;
MTXID g_mtx = MTXID_BAD;
bool g_bound = false;  // the built-in tables are bound to their type objects

// Rows whose names share a first letter must stay adjacent, because Am_builtin_attr_index stops at
// the first other letter. The second field selects the case in Am_builtin_attr_value.
am_builtin_attr g_builtins[] = {
    {"create_time", 0, 0, "time", 0, 0},   {"cvtype", 1, 1, "string", 0, 0},
    {"is_asm", 2, 1, "boolean", 0, 0},     {"is_model", 3, 1, "boolean", 0, 0},
    {"is_product", 4, 0, "boolean", 0, 0}, {"modify_time", 5, 0, "time", 0, 0},
    {"name", 6, 0, "string", 0, 0},        {"owner", 7, 0, "string", 0, 0},
    {"release", 8, 0, "string", 0, 0},     {"status", 9, 0, "string", 0, 0},
    {"subsystem", 10, 0, "string", 0, 0},  {"version", 11, 0, "string", 0, 0},
    {nullptr, 0, 0, nullptr, 0, 0},
};
am_attype g_attypes[] = {
    {"boolean", BT_BOOLEAN, 1, 1, 0, 5, 0},
    {"integer", BT_INTEGER, 1, 1, 0, 2, 0},
    {"float", BT_FLOAT, 1, 1, 0, 4, 0},
    {"string", BT_STRING, 1, 1, 0, 1, 0},
    {"text", BT_STRING, 1, 1, 0, 3, 0},
    {"time", BT_TIME, 1, 1, 0, 6, 0},
    {"idr_method", BT_STRING, 1, 1, 1, 3, 0},
    {"idr_data", BT_GENERIC, 1, 1, 0, 0, 0},
    {nullptr, 0, 0, 0, 0, 0, 0},
};

// A cancelled transaction may have read rows that are gone: every answer goes.
void on_tx_end(int committed) {
    if (!committed) Am_clear_cache();
}

// A depth equal to the bound still passes: with 256, the call at depth 257 is the first to fail.
// This also ends a super-type chain that loops.
bool chain_too_long(CVID cvid, int depth) {
    if (depth <= g_chain_bound) return false;
    EMI(1, EMI_AM_CHAIN_BOUND, std::to_string(cvid).c_str(), std::to_string(g_chain_bound).c_str());
    return true;
}

atid lookup(CVID cvid, const char *name, int inherit, int depth) {
    atid hit = Am_cache_lookup(cvid, name, inherit);
    // A miss and a failure look alike here, so failures are never stored and the next call asks
    // the database again.
    if (!(hit == dbat_bad_atid)) return hit;
    if (chain_too_long(cvid, depth)) return dbat_bad_atid;
    atid a = dbat_get_atid(cvid, name);
    if (a == dbat_bad_atid) return a;
    if (a == dbat_null_atid && inherit) {
        // The object's own lack of the attribute is worth keeping for later questions without
        // inheritance. If A inherits x from B, this stores (A, x, 0) as null, and the store below
        // adds (A, x, 1) with B's attribute.
        Am_cache_store(cvid, name, 0, a);
        CVID super = Cvm_super_type(cvid);
        if (super != 0 && super != 0xffffffffu) a = lookup(super, name, inherit, depth + 1);
        if (a == dbat_bad_atid) return a;
    }
    Am_cache_store(cvid, name, inherit, a);
    return a;
}

bool ensure_bound() {
    if (g_bound) return true;
    // Set before the binding runs, so that a nested call made while binding returns at once
    // instead of starting it again. A failure resets it, and the next call retries.
    g_bound = true;
    if (!Am_init_builtins()) {
        g_bound = false;
        return false;
    }
    return true;
}

// A generic cell holding a string copied into mtx.
bool string_cell(MTXID mtx, const char *text, DVAL *out) {
    if (text == nullptr) return false;
    dstr *d = dstr_create(mtx, text, 0);
    if (d == nullptr) return false;
    out->tword = DVAL_GENERIC_BIT | ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    // The cell records the mtx its string was made in; the string is usable only while that mtx
    // stays open.
    out->utlval = mtx;
    out->ptrval = d;
    return true;
}

// The value sits in the cell itself, so no mtx is named and nothing needs freeing.
void plain_cell(int bt, int64_t v, DVAL *out) {
    out->tword = DVAL_GENERIC_BIT | ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    out->utlval = MTXID_BAD;
    out->ival = v;
}

}  // namespace

// Opened on first use and then shared by later callers; a failed open is tried again on the next
// call.
MTXID Am_get_mtx(void) {
    if (g_mtx == MTXID_BAD) g_mtx = MTX_OPEN();
    return g_mtx;
}

atid Am_cache_lookup(CVID cvid, const char *name, int inherit) {
    for (const cache_entry &e : g_cache.entries)
        if (e.cvid == cvid && e.inherit == inherit && e.name == name) return e.a;
    return dbat_bad_atid;
}

void Am_cache_store(CVID cvid, const char *name, int inherit, atid a) {
    if (!g_cache.hooked) {
        dbt_on_end(on_tx_end);
        // Rows may have gone behind the caches: a reset drops every answer.
        Mgr_on_reset(Am_clear_cache);
        g_cache.hooked = true;
    }
    // The name is copied, so the caller's buffer need not outlive the call.
    cache_entry e{a, cvid, inherit, name};
    if ((int)g_cache.entries.size() < AM_CACHE_SIZE) {
        g_cache.entries.push_back(std::move(e));
        return;
    }
    // The vector has stopped growing and works as a ring: the 513th answer replaces slot 0, and
    // after slot 511 the position wraps to 0.
    g_cache.entries[g_cache.pos] = std::move(e);
    g_cache.pos = (g_cache.pos + 1) % AM_CACHE_SIZE;
}

void Am_clear_cache(void) {
    g_cache.entries.clear();
    g_cache.pos = 0;
}

// Any nonzero inherit becomes 1, so that 1 and 5 share one cache entry. A null name is looked up
// as the empty name, without a message.
atid Am_lookup_attr(CVID cvid, const char *name, int inherit) {
    return lookup(cvid, name ? name : "", inherit ? 1 : 0, 0);
}

atid Am_find_attr(CVID cvid, const char *name, int inherit) {
    if (name == nullptr) {
        EMI(2, EMI_AM_NO_NAME, "Am_find_attr");
        return dbat_bad_atid;
    }
    return Am_lookup_attr(cvid, name, inherit);
}

// An attribute that exists but is not a method answers null, as if absent. Bad is kept for a type
// that cannot be determined, so callers can tell the two apart.
atid Am_method_only(atid a) {
    if (a == dbat_bad_atid || a == dbat_null_atid) return a;
    CVID type = Am_attr_type_of(a);
    if (type == 0 || type == 0xffffffffu) return dbat_bad_atid;
    const am_attype *rec = Am_attype_record(type);
    if (rec == nullptr) return dbat_bad_atid;
    return rec->is_method ? a : dbat_null_atid;
}

atid Am_lookup_method(CVID cvid, const char *name) {
    return Am_method_only(Am_lookup_attr(cvid, name, 1));
}

atid Am_find_method(CVID cvid, const char *name) {
    return Am_method_only(Am_find_attr(cvid, name, 1));
}

CVID Am_attr_type_of(atid a) {
    if (Am_get_mtx() == MTXID_BAD) return 0xffffffffu;
    return dbat_type(a.id, a.table);
}

// Climbs from the type to the nearest built-in one, so a user-defined subtype of string gets the
// string row. The type itself is tried first; a chain that ends without reaching a built-in type
// raises a message.
const am_attype *Am_attype_record(CVID type) {
    for (int links = 0;; links++) {
        if (const am_attype *rec = Am_builtin_attype(type)) return rec;
        if (chain_too_long(type, links)) return nullptr;
        type = Cvm_super_type(type);
        if (type == 0xffffffffu) return nullptr;
        if (type == 0) {
            EMI(1, EMI_AM_TYPE_NO_SUPER);
            return nullptr;
        }
    }
}

const am_attype *Am_builtin_attype(CVID type) {
    if (!ensure_bound()) return nullptr;
    for (const am_attype *t = g_attypes; t->name; t++)
        if (t->type == type) return t;
    return nullptr;
}

const am_builtin_attr *Am_builtin_attr_index(const char *name) {
    if (name == nullptr || !ensure_bound()) return nullptr;
    // strchr also matches the terminating zero, so the empty name needs its own test. A built-in
    // with a new first letter must have that letter added here.
    if (!strchr("cimnorsv", name[0]) || name[0] == '\0') return nullptr;
    const am_builtin_attr *r = g_builtins;
    while (r->name && r->name[0] != name[0]) r++;
    // Only the rows of one letter are compared: "subsystem" skips nine rows, fails on status and
    // matches next, while "color" gives up at is_asm.
    for (; r->name && r->name[0] == name[0]; r++)
        if (strcmp(r->name, name) == 0) return r;
    return nullptr;
}

// Answers 1 with a void cell when the version exists but has no value for the column, and 0 on
// failure. String values are made in mtx, so they last as long as it does.
int Am_builtin_attr_value(CVID cvid, const am_builtin_attr *row, MTXID mtx, DVAL *out) {
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    if (e == nullptr || row == nullptr) return 0;
    switch (row->column) {
        case 0:
            plain_cell(BT_TIME, e->create_time, out);
            return 1;
        case 1:
            return string_cell(mtx, e->cvtype, out);
        case 2:
            plain_cell(BT_BOOLEAN, e->is_asm != 0, out);
            return 1;
        case 3:
            plain_cell(BT_BOOLEAN, e->is_model != 0, out);
            return 1;
        case 4:
            // -1 stands for no value, which is different from false.
            if (e->is_product == -1)
                am::put_void(out);
            else
                plain_cell(BT_BOOLEAN, e->is_product != 0, out);
            return 1;
        case 5:
            plain_cell(BT_TIME, e->modify_time, out);
            return 1;
        case 6:
            return string_cell(mtx, e->name, out);
        case 7:
            return string_cell(mtx, e->owner, out);
        case 8: {
            if (e->release == 0) {
                am::put_void(out);
                return 1;
            }
            return string_cell(mtx, dbcv_release_name(cvid), out);
        }
        case 9: {
            if (Acs_cv_status_code(cvid) == -1) return 0;
            std::string n = Acs_cv_status_name(cvid);
            return string_cell(mtx, n.c_str(), out);
        }
        case 10:
            return string_cell(mtx, e->subsystem, out);
        case 11:
            return string_cell(mtx, e->version, out);
    }
    return 0;
}

// Unless the row is marked always present, the value is really read into a temporary mtx. Void and
// failure both count as absent, so a version with release 0 has no release attribute.
int Am_builtin_attr_present(CVID cvid, const am_builtin_attr *row) {
    if (row == nullptr) return 0;
    if (row->always_present) return 1;
    MTXID m = mtx_open(__FILE__, __LINE__);
    DVAL v;
    memset(&v, 0, sizeof v);
    int ok = Am_builtin_attr_value(cvid, row, m, &v) && dval_gbt_of(&v) != BT_VOID;
    mtx_close(m);
    return ok ? 1 : 0;
}

// A zero type or cvid switches that filter off. The array belongs to mtx, but the names point into
// the static table and must not be changed or freed.
char **Am_builtin_attr_list(CVID cvid, MTXID mtx, CVID type, int *count) {
    if (!ensure_bound()) return nullptr;
    // The count includes the terminating row, which leaves room for the closing null even when
    // every name is listed.
    const int rows = (int)(sizeof g_builtins / sizeof g_builtins[0]);
    char **out = (char **)mtx_alloc(mtx, (unsigned)(rows * sizeof(char *)));
    if (out == nullptr) return nullptr;
    int n = 0;
    for (const am_builtin_attr *r = g_builtins; r->name; r++) {
        if (type != 0 && r->type != type) continue;
        if (cvid != 0 && !Am_builtin_attr_present(cvid, r)) continue;
        out[n++] = const_cast<char *>(r->name);
    }
    out[n] = nullptr;
    if (count) *count = n;
    return out;
}

char **Am_builtin_attr_names(void) {
    static char **names = nullptr;
    static char *empty[1] = {nullptr};
    // Built once and kept, in an mtx that stays open. If building fails, names stays null, the
    // caller gets an empty list and the next call tries again.
    if (names == nullptr) names = Am_builtin_attr_list(0, MTX_OPEN(), 0, nullptr);
    return names ? names : empty;
}

// The attribute types are bound first because each built-in attribute's type is then checked
// against them. An identify result of 0xffffffff returns at once, while 0 means no such object and
// raises a message here.
int Am_init_builtins(void) {
    if (Am_get_mtx() == MTXID_BAD) return 0;
    for (am_attype *t = g_attypes; t->name; t++) {
        CVID id = dbcv_identify("IDS", "attype", t->name, "1");
        if (id == 0xffffffffu) return 0;
        if (id == 0) {
            EMI(1, EMI_AM_BUILT_IN_TYPES);
            return 0;
        }
        t->type = id;
    }
    for (am_builtin_attr *r = g_builtins; r->name; r++) {
        CVID id = dbcv_identify("IDS", "attype", r->type_name, "1");
        if (id == 0xffffffffu) return 0;
        if (id == 0) {
            EMI(1, EMI_AM_BUILT_INS);
            return 0;
        }
        r->type = id;
        bool known = false;
        for (const am_attype *t = g_attypes; t->name; t++) known = known || t->type == id;
        if (!known) {
            EMI(1, EMI_AM_BUILT_IN_TYPES);
            return 0;
        }
    }
    return 1;
}

// Zero or a negative number restores the default of 256.
void Am_set_chain_bound(int links) {
    g_chain_bound = links > 0 ? links : 256;
}

int am_cache_count(void) {
    return (int)g_cache.entries.size();
}
int am_cache_position(void) {
    return g_cache.pos;
}
// The index is not checked and must be below am_cache_count. The name points into the entry, so it
// goes stale when the cache changes.
am_cache_view am_cache_entry(int i) {
    const cache_entry &e = g_cache.entries[i];
    return {e.a, e.cvid, e.inherit, e.name.c_str()};
}

// The hooked flag is left alone, since the callbacks stay registered and would otherwise be added
// again.
void am_test_reset(void) {
    Am_clear_cache();
    g_bound = false;
    g_chain_bound = 256;
}

namespace {

// The string an administration attribute holds: the attribute operations
// store a generic string in its text form ("ol<length>,<text>"), which gives
// its text; a text stored as it stands (the seed's rows) is taken whole.
std::string stored_string(const char *stored) {
    // The encoded form starts with 'o', so other texts skip the decoding. "ol5,hello" gives
    // "hello"; a plain "owner" also gets past this test, fails to decode and is returned whole.
    if (stored[0] != 'o') return stored;
    std::string text = stored;
    MTXID m = MTX_OPEN();
    if (m == MTXID_BAD) return text;
    int tag = etag_new();
    DVAL cell;
    memset(&cell, 0, sizeof cell);
    const char *end = dutl_asc2dval(m, stored, &cell);
    // The decoding must use up the whole text and yield a string; otherwise the stored text is
    // kept as it is.
    if (end != nullptr && *end == '\0' && dval_is_generic(&cell) && dval_gbt_of(&cell) == BT_STRING) {
        DVAL plain = cell;
        // The generic bit is cleared on a copy, so that the cell is read as a plain string.
        plain.tword &= ~DVAL_GENERIC_BIT;
        const char *t = dstr_dval_text(&plain);
        text = t ? t : "";
    } else if (tag != 0) {
        // Failing to decode is an expected outcome here, so messages raised since the tag are
        // dropped.
        emi_clear(tag);
    }
    if (tag != 0) etag_delete(tag);
    mtx_close(m);
    return text;
}

// Administration attributes for access control: string values found along
// the super-type chain.
int admin_text(CVID admin, const char *attribute, std::string *text) {
    atid a = Am_lookup_attr(admin, attribute, 1);
    if (a == dbat_bad_atid || a == dbat_null_atid) return 0;
    const am_attype *rec = Am_attype_record(Am_attr_type_of(a));
    if (rec == nullptr) return 0;
    if (rec->basetype != BT_STRING) return -1;
    const char *v = dbat_textval(a.id, a.table);
    if (v == nullptr) return 0;
    *text = stored_string(v);
    return 1;
}

// The administration object's own method attributes (no super types).
int admin_method(CVID admin, const char *name, idrargs *args, MTXID mtx, DVAL *result) {
    atid a = Am_method_only(Am_lookup_attr(admin, name, 0));
    if (a == dbat_bad_atid) return ACS_METH_ERROR;
    if (a == dbat_null_atid) return ACS_METH_ABSENT;
    return Am_invoke_method(a, name, args, mtx, result) ? ACS_METH_RAN : ACS_METH_FAILED;
}

}  // namespace

// The table is static, so the pointer stays valid for the life of the process. Only the first two
// entries are filled in.
const ACS_POINTS *am_acs_points(void) {
    static const ACS_POINTS p = {admin_text, admin_method, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &p;
}
