// Binding-site table and cache: single rows and columns of bsite, the chain
// of each owner's sites through has_next_bs, and the ring of 256 records of
// recently read rows.
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "db_int.h"
#include "dbad.h"
#include "dbbs.h"
#include "dbt.h"
#include "emi.h"
#include "emi_ids.h"
#include "mtx.h"
#include "plat/String.h"
#include "sqlc.h"

namespace {

// Reads and edits the rows of bsite, with a ring of records in front of the column getters. A row
// fetched on a miss passes through Row, which replaces NULLs, and goes into the slot at g_pos. The
// sites of one owner form a linked list through has_next_bs that ends at a negative value.
// dbbs_insert() and dbbs_remove() relink that list in the table only, so the functions built on
// them clear the cache afterwards. Slots filled or changed inside a transaction are marked and
// dropped if it does not commit.
bsinfo g_slots[DBBS_CACHE_SLOTS];
// Slot that the next insert overwrites; it moves on only after a successful insert.
int g_pos = 0;
// Largest number of sites that dbbs_order_chain() accepts for one owner.
int g_chain_bound = 256;
MTXID g_mtx = MTXID_BAD;
// Remembers a failed open too, so dbbs_mtx() tries just once in the life of the process.
bool g_mtx_tried = false;

// Reusable text buffers of the readers (blocks of dbbs_mtx).
char *g_fetch_text = nullptr;
char *g_list_text = nullptr;
// dbbs_ui_info() returns this block itself, so it is kept apart from the buffers above: fetching
// rows or lists does not overwrite a text that a caller still reads.
char *g_ui_text = nullptr;

// Widened to 64 bits, so an id such as 4000000000 stays positive; has_next_bs tells ids from the
// end by the sign.
sqlc_param pid(uint32_t id) {
    return sqlc_pint((int64_t)id);
}

std::string dec(uint32_t id) {
    return std::to_string(id);
}

// A singleton select of one integer column: 0 a value (NULL as ind -1),
// 100 no row, or the failed statement's code.
long select_int(const char *name, const char *text, const sqlc_param *in, int nin, int32_t *v, int *ind) {
    *v = 0;
    *ind = 0;
    sqlc_out o = sqlc_oint(v, ind);
    return dbs_run_once(name, text, in, nin, &o, 1);
}

// Sets has_next_bs of site to value; 1, or 0 after the report under fn.
int set_next(const char *fn, BSID site, int64_t value) {
    // value is an id or the negative end marker. Only the table is written: a cached record of the
    // site keeps its old next until it is invalidated.
    sqlc_param in[2] = {sqlc_pint(value), pid(site)};
    if (dbs_run_once("dbbs_set_next_qid", "update bsite set has_next_bs = ? where id = ?", in, 2) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    return 1;
}

// Chain edits lock the owner's compver row first, so that two engines
// changing one owner's chain take turns (SQLite: BEGIN IMMEDIATE already
// holds the data base's write lock). 1, or 0 after the report under fn.
int lock_owner(const char *fn, CVID owner) {
    // Without an owner there is no row to lock.
    if (owner == 0 || sqlc_backend() != SQLC_POSTGRES) return 1;
    sqlc_param in = pid(owner);
    int32_t v;
    int ind;
    // The row lock lasts until the transaction ends, so it also covers the reads and updates that
    // follow. A missing compver row is not a failure.
    if (select_int("dbbs_lock_owner_qid", "select id from compver where id = ? for update", &in, 1, &v,
                   &ind) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    return 1;
}

// Copies text into a fixed field; false when it does not fit.
bool copy_field(char *dst, size_t cap, const char *text) {
    size_t n = strlen(text);
    // The terminating zero needs room as well: 8 characters do not fit a field of 8. The field is
    // left unchanged in that case.
    if (n >= cap) return false;
    memcpy(dst, text, n + 1);
    return true;
}

// After an outermost cancel or failed commit the slots that the transaction
// filled or changed are dropped: the next lookup reads the row as it stands.
void end_hook(int committed) {
    for (bsinfo &rec : g_slots) {
        if (!committed && rec.tx_touched) rec.in_use = 0;
        // Cleared after a commit as well, so that a later cancel does not drop records of an
        // earlier transaction.
        rec.tx_touched = 0;
    }
}

// Marks a record as depending on the open transaction and has end_hook() called at its end.
// Outside a transaction there is nothing to take back.
void touch(bsinfo *rec) {
    if (!dbt_intransac()) return;
    rec->tx_touched = 1;
    dbt_on_end(end_hook);
}

// The columns of one row as the cache and the lists read them.
struct Row {
    char tag[DBBS_TAG_SIZE];
    char info[DBBS_INFO_SIZE];
    std::string ui;
    int32_t owner, type, next;
    // Indicators of the columns: negative for NULL, positive for a text that was cut to the
    // buffer, 0 for a whole value.
    int ind_tag, ind_info, ind_ui, ind_owner, ind_type, ind_next;
    size_t len_tag, len_info;

    // The null rules; false when a text came back cut.
    bool apply() {
        if (ind_tag > 0 || ind_info > 0) return false;
        if (ind_tag < 0) tag[0] = '\0';
        if (ind_info < 0) info[0] = '\0';
        if (ind_owner < 0) owner = 0;
        if (ind_type < 0) type = 0;
        // A site whose next was never set counts as the end of its chain.
        if (ind_next < 0) next = dbbs_end_marker();
        return true;
    }
};

}  // namespace

MTXID dbbs_mtx(void) {
    if (!g_mtx_tried) {
        g_mtx_tried = true;
        g_mtx = MTX_OPEN();
    }
    return g_mtx;
}

int32_t dbbs_end_marker(void) {
    return DBBS_END_MARKER;
}

// Refuses a bound below 1 and leaves the current one in force.
int dbbs_set_chain_bound(int sites) {
    if (sites < 1) return 0;
    g_chain_bound = sites;
    return 1;
}

int dbbs_get_chain_bound(void) {
    return g_chain_bound;
}

// ---- Cache -------------------------------------------------------------------

int dbbs_cache_set_ui_info(bsinfo *rec, const char *text) {
    MTXID ctx = dbbs_mtx();
    if (ctx == MTXID_BAD) return 0;
    size_t len = strlen(text);
    // The buffer stays with the slot when the slot gets another site, so most texts are copied
    // without an allocation.
    if (rec->ui_info == nullptr) {
        auto *b = (char *)mtx_alloc(ctx, 48);
        if (b == nullptr) return 0;
        rec->ui_info = b;
        rec->ui_info_cap = 48;
    }
    // 48 bytes hold up to 47 characters; a text of 48 makes the buffer 49 bytes. It does not
    // shrink again.
    if (len >= (size_t)rec->ui_info_cap) {
        // mtx_realloc() is given an unsigned size, so a length that would wrap in the cast below
        // is refused.
        if (len + 1 > UINT32_MAX) return 0;
        auto *b = (char *)mtx_realloc(ctx, rec->ui_info, (unsigned)(len + 1));
        if (b == nullptr) return 0;
        rec->ui_info = b;
        rec->ui_info_cap = (int)(len + 1);
    }
    memcpy(rec->ui_info, text, len + 1);
    return 1;
}

bsinfo *dbbs_cache_insert(BSID bsid, const char *tag, const char *info, const char *ui_info, CVID owner,
                          CVID bstype, int32_t next) {
    bsinfo *rec = &g_slots[g_pos];
    // The old record is given up before its fields are overwritten. If a copy fails, the
    // half-written slot is not found by a lookup, and since g_pos has not moved, the next insert
    // uses it again.
    rec->in_use = 0;
    if (!copy_field(rec->tag, sizeof rec->tag, tag) || !copy_field(rec->info, sizeof rec->info, info))
        return nullptr;
    if (!dbbs_cache_set_ui_info(rec, ui_info)) return nullptr;
    rec->owner = owner;
    rec->bstype = bstype;
    rec->next = next;
    rec->bsid = bsid;
    rec->in_use = 1;
    // Drops the mark of the slot's former record; touch() sets it again only if a transaction is
    // open now.
    rec->tx_touched = 0;
    touch(rec);
    // After the last slot comes slot 0, so the record replaced is the one inserted longest ago,
    // however often it was read. A pointer to a record is good only until its slot is filled
    // again.
    g_pos = (g_pos + 1) % DBBS_CACHE_SLOTS;
    return rec;
}

// Scans the slots one by one. With fetch 0 a miss gives nullptr and no statement is run, which
// suits callers that read a single column themselves or only want to follow a change.
bsinfo *dbbs_cache_lookup(BSID bsid, int fetch) {
    for (bsinfo &rec : g_slots)
        if (rec.in_use && rec.bsid == bsid) return &rec;
    return fetch ? dbbs_fetch_bsinfo(bsid) : nullptr;
}

void dbbs_cache_set_field(int field, BSID bsid, const char *text) {
    // An uncached site needs no update, because its next read takes the new value from the table.
    bsinfo *rec = dbbs_cache_lookup(bsid, 0);
    if (rec == nullptr) return;
    // Field 0 is the tag, 1 the descriptor, and other numbers mean ui_info.
    bool ok = field == 0   ? copy_field(rec->tag, sizeof rec->tag, text)
              : field == 1 ? copy_field(rec->info, sizeof rec->info, text)
                           : dbbs_cache_set_ui_info(rec, text) == 1;
    // A value the record cannot hold must not leave the old one answering.
    if (!ok) rec->in_use = 0;
    // Marked so that a cancel drops the new text, which the table then no longer holds.
    touch(rec);
}

// The id 0 empties the whole ring. The ui_info buffers stay with their slots for reuse.
void dbbs_cache_invalidate(BSID bsid) {
    for (bsinfo &rec : g_slots)
        if (bsid == 0 || rec.bsid == bsid) rec.in_use = 0;
}

// ---- Rows and lists ----------------------------------------------------------

bsinfo *dbbs_fetch_bsinfo(BSID bsid) {
    Row r;
    sqlc_out o[6] = {sqlc_ostr(r.tag, sizeof r.tag, &r.ind_tag, &r.len_tag),
                     sqlc_ostr(r.info, sizeof r.info, &r.ind_info, &r.len_info),
                     sqlc_oblob(&r.ui, &r.ind_ui),
                     sqlc_oint(&r.owner, &r.ind_owner),
                     sqlc_oint(&r.type, &r.ind_type),
                     sqlc_oint(&r.next, &r.ind_next)};
    sqlc_param in = pid(bsid);
    long rc = dbs_run_once(
        "bsinfo_qid",
        "select tag, info, ui_info, is_bsite_of, has_bstype,\t\t has_next_bs from bsite where id = ?", &in, 1,
        o, 6);
    // A missing row is an ordinary answer and gives no message, unlike a failed statement.
    if (rc == 100) return nullptr;
    if (rc < 0) {
        dbad_fatalerr("dbbs_fetch_bsinfo");
        return nullptr;
    }
    if (!r.apply() || dbbs_mtx() == MTXID_BAD) return nullptr;
    char *text = dbad_blob_to_string(&r.ui, r.ind_ui, g_fetch_text, dbbs_mtx());
    if (text == nullptr) return nullptr;
    g_fetch_text = text;
    // The insert copies the text into the slot, so g_fetch_text is free for the next fetch.
    return dbbs_cache_insert(bsid, r.tag, r.info, text, (CVID)r.owner, (CVID)r.type, r.next);
}

// Puts the ids in chain order: ids {5, 8, 3} with next {3, 5, -1} give 8, 5, 3, because no entry
// names 8 as its next. out needs room for n ids and may be partly filled when the result is 0.
int dbbs_order_chain(int n, const entid *ids, const int32_t *next, entid *out) {
    if (n <= 0) return 1;
    std::unordered_map<int32_t, int> at;
    at.reserve((size_t)n);
    for (int i = 0; i < n; i++) at.emplace(ids[i], i);
    std::vector<char> has_pred((size_t)n, 0), seen((size_t)n, 0);
    for (int j = 0; j < n; j++) {
        auto it = at.find(next[j]);
        // Marks each site that another one points to; ends and ids outside this set mark nothing.
        if (next[j] >= 0 && it != at.end()) has_pred[(size_t)it->second] = 1;
    }
    int head = -1;
    // The head is the first site without a predecessor. If there is none, the sites form a closed
    // loop and head stays -1.
    for (int i = 0; i < n && head < 0; i++)
        if (!has_pred[(size_t)i]) head = i;
    int count = 0;
    bool ok = head >= 0 && n <= g_chain_bound;
    for (int cur = head; ok && cur >= 0;) {
        seen[(size_t)cur] = 1;
        out[count++] = ids[cur];
        if (next[cur] < 0) break;
        auto it = at.find(next[cur]);
        // A next that lies outside the set, or that was already visited, breaks the chain; the
        // seen marks also keep the walk from running forever.
        if (it == at.end() || seen[(size_t)it->second])
            ok = false;
        else
            cur = it->second;
    }
    // Every site once: a second head or a cycle beside the chain breaks it.
    if (ok && count == n) return 1;
    // The message names the head, or the first id given when there is no head.
    std::string first = std::to_string(ids[head >= 0 ? head : 0]), bound = std::to_string(g_chain_bound);
    EMI(2, EMI_DB_BIND_BAD_CHAIN, first.c_str(), bound.c_str());
    return 0;
}

// Gives the ids of an owner's sites as a list ended by 0, and caches the rows on the way. Failures
// give an empty list and not nullptr, so a caller cannot tell them from an owner without sites.
entid_list dbbs_fetch_cv_bsites(CVID owner, MTXID ctx, int ordered) {
    const char *fn = "dbbs_fetch_cv_bsites";
    if (ctx == MTXID_BAD) dbad_check_nil(nullptr, __FILE__, __LINE__);
    if (!sqlc_prepared("cvbs_qid")) {
        if (sqlc_prepare("cvbs_qid",
                         "select id, tag, info, ui_info, has_bstype, \t\t\t\thas_next_bs from bsite "
                         "where is_bsite_of = ?") < 0 ||
            sqlc_declare("cvbs_c", "cvbs_qid") < 0) {
            dbad_fatalerr(fn);
            return dbad_empty_entids(ctx);
        }
    }
    sqlc_param in = pid(owner);
    if (sqlc_open("cvbs_c", &in, 1) < 0) {
        dbad_fatalerr(fn);
        return dbad_empty_entids(ctx);
    }
    unsigned cap = 256, count = 0;
    // Two parallel arrays, ids[i] and its next, each with one place more than cap for the end.
    auto *ids = (entid *)mtx_alloc(ctx, (cap + 1) * sizeof(entid));
    auto *nexts = (int32_t *)mtx_alloc(ctx, (cap + 1) * sizeof(int32_t));
    // The cursor is already open here, so a failed allocation does not return at once but skips
    // the loop and reaches the close below.
    bool ok = ids != nullptr && nexts != nullptr && dbbs_mtx() != MTXID_BAD;
    Row r;
    int32_t id = 0;
    int ind_id = 0;
    sqlc_out o[6] = {sqlc_oint(&id, &ind_id),
                     sqlc_ostr(r.tag, sizeof r.tag, &r.ind_tag, &r.len_tag),
                     sqlc_ostr(r.info, sizeof r.info, &r.ind_info, &r.len_info),
                     sqlc_oblob(&r.ui, &r.ind_ui),
                     sqlc_oint(&r.type, &r.ind_type),
                     sqlc_oint(&r.next, &r.ind_next)};
    // The owner is not among the selected columns. Its indicator is set by hand, so that apply()
    // does not take it for NULL.
    r.ind_owner = 0;
    while (ok) {
        long rc = sqlc_fetch("cvbs_c", o, 6);
        if (rc == 100) break;
        if (rc < 0) {
            dbad_fatalerr(fn);
            ok = false;
            break;
        }
        if (count == cap) {
            unsigned ncap = cap + cap / 2;
            auto *ni = (entid *)mtx_realloc(ctx, ids, (ncap + 1) * sizeof(entid));
            // Each pointer is replaced as soon as its own realloc succeeds. If the other one
            // fails, both still name live blocks that can be freed below.
            if (ni != nullptr) ids = ni;
            auto *nn = (int32_t *)mtx_realloc(ctx, nexts, (ncap + 1) * sizeof(int32_t));
            if (nn != nullptr) nexts = nn;
            if (ni == nullptr || nn == nullptr) {
                ok = false;
                break;
            }
            cap = ncap;
        }
        r.owner = (int32_t)owner;
        if (ind_id < 0 || !r.apply()) {
            ok = false;
            break;
        }
        char *text = dbad_blob_to_string(&r.ui, r.ind_ui, g_list_text, dbbs_mtx());
        if (text == nullptr) {
            ok = false;
            break;
        }
        g_list_text = text;
        ids[count] = id;
        nexts[count] = r.next;
        count++;
        // A site already cached keeps its record. Here a failed insert fails the whole list.
        if (dbbs_cache_lookup((BSID)id, 0) == nullptr &&
            dbbs_cache_insert((BSID)id, r.tag, r.info, text, owner, (CVID)r.type, r.next) == nullptr)
            ok = false;
    }
    if (sqlc_close("cvbs_c") < 0) {
        dbad_fatalerr(fn);
        ok = false;
    }
    if (ok) {
        ids[count] = 0;
        nexts[count] = 0;
        if (ordered) {
            // One place more than the sites, set to 0, so the copy back brings the end of the list
            // along.
            std::vector<entid> chain(count + 1, 0);
            // When order is asked for, a broken chain gives an empty list; without it the ids come
            // in the order they were fetched.
            ok = dbbs_order_chain((int)count, ids, nexts, chain.data()) == 1;
            if (ok) memcpy(ids, chain.data(), (count + 1) * sizeof(entid));
        }
    }
    if (nexts != nullptr) mtx_free(ctx, nexts);
    if (!ok) {
        if (ids != nullptr) mtx_free(ctx, ids);
        return dbad_empty_entids(ctx);
    }
    auto *shrunk = (entid *)mtx_realloc(ctx, ids, (count + 1) * sizeof(entid));
    // If shrinking fails, the larger block is still valid and is returned instead.
    return shrunk != nullptr ? shrunk : ids;
}

// Lists id, type and descriptor of an owner's sites without using the cache. The end is a zeroed
// record; an owner without sites gets just that record, while nullptr means a failure.
bsdescr *dbbs_bsites(MTXID ctx, CVID owner) {
    const char *fn = "dbbs_bsites";
    if (ctx == MTXID_BAD) dbad_check_nil(nullptr, __FILE__, __LINE__);
    if (!sqlc_prepared("bsite_qid")) {
        if (sqlc_prepare("bsite_qid",
                         "select id, info, has_bstype \t\t\t\tfrom bsite where is_bsite_of = ?") < 0 ||
            sqlc_declare("bsite_c", "bsite_qid") < 0) {
            dbad_fatalerr(fn);
            return nullptr;
        }
    }
    sqlc_param in = pid(owner);
    if (sqlc_open("bsite_c", &in, 1) < 0) {
        dbad_fatalerr(fn);
        return nullptr;
    }
    int32_t id = 0, type = 0;
    int ind_id = 0, ind_info = 0, ind_type = 0;
    char info[DBBS_INFO_SIZE];
    sqlc_out o[3] = {sqlc_oint(&id, &ind_id), sqlc_ostr(info, sizeof info, &ind_info),
                     sqlc_oint(&type, &ind_type)};
    unsigned cap = 0, count = 0;
    bsdescr *list = nullptr;
    bool ok = true;
    for (;;) {
        long rc = sqlc_fetch("bsite_c", o, 3);
        if (rc == 100) break;
        // A descriptor that came back cut fails the whole list, so a shortened text does not reach
        // the caller.
        if (rc < 0 || ind_info > 0) {
            if (rc < 0) dbad_fatalerr(fn);
            ok = false;
            break;
        }
        if (count == cap) {
            // The first row allocates 256 places, later ones grow by half (384, 576), each with
            // one more for the end record.
            unsigned ncap = cap == 0 ? 256 : cap + cap / 2;
            auto *n = (bsdescr *)(list ? mtx_realloc(ctx, list, (ncap + 1) * sizeof(bsdescr))
                                       : mtx_alloc(ctx, (ncap + 1) * sizeof(bsdescr)));
            if (n == nullptr) {
                ok = false;
                break;
            }
            list = n;
            cap = ncap;
        }
        bsdescr &d = list[count++];
        d.bsid = ind_id < 0 ? 0 : (BSID)id;
        d.type = ind_type < 0 ? 0 : (CVID)type;
        memcpy(d.descr, ind_info < 0 ? "" : info, ind_info < 0 ? 1 : strlen(info) + 1);
    }
    if (sqlc_close("bsite_c") < 0) dbad_fatalerr(fn);
    // No row was fetched, so the block for the end record alone is allocated now.
    if (ok && list == nullptr) {
        list = (bsdescr *)mtx_alloc(ctx, sizeof(bsdescr));
        ok = list != nullptr;
    }
    if (!ok) {
        if (list != nullptr) mtx_free(ctx, list);
        return nullptr;
    }
    memset(&list[count], 0, sizeof(bsdescr));
    auto *shrunk = (bsdescr *)mtx_realloc(ctx, list, (count + 1) * sizeof(bsdescr));
    return shrunk != nullptr ? shrunk : list;
}

// ---- Chain edits -------------------------------------------------------------

int dbbs_insert(BSID bsid, BSID before, CVID owner) {
    const char *fn = "dbbs_insert";
    // The lock comes before the neighbours are read, so they cannot be relinked by another engine
    // between the read and the update. bsid must not be linked yet: dbbs_move() removes it first,
    // as an old predecessor would keep pointing to it.
    if (!dbt_need_write(fn) || !lock_owner(fn, owner)) return 0;
    // Inserting a site before itself is taken as appending it.
    bool at_end = before == 0 || before == bsid;
    sqlc_param site = pid(bsid);
    int32_t v;
    int ind;
    if (at_end) {
        long rc =
            select_int("dbbs_next_qid", "select has_next_bs from bsite where id = ?", &site, 1, &v, &ind);
        if (rc < 0) {
            dbad_fatalerr(fn);
            return 0;
        }
        if (rc == 100) {
            std::string id = dec(bsid);
            EMI(2, EMI_DB_BIND_NO_BSITE, id.c_str());
            return 0;
        }
        // Saves the update when the site already ends a chain, as a row fresh from dbbs_create()
        // does.
        if ((ind < 0 || v >= 0) && !set_next(fn, bsid, dbbs_end_marker())) return 0;
    } else if (!set_next(fn, bsid, before)) {
        return 0;
    }
    long rc;
    if (at_end) {
        // The site itself already has the end marker and the same owner, so it must be left out
        // when the old last site is looked for.
        sqlc_param in[2] = {pid(owner), site};
        rc = select_int("dbbs_ins_last_qid",
                        "select id from bsite where is_bsite_of = ? and has_next_bs < 0 and id != ?", in, 2,
                        &v, &ind);
    } else {
        // For 5 -> 8, putting 9 before 8 first sets 9 -> 8. The other site that points to 8 is
        // then 5, and it is changed to 9, which gives 5 -> 9 -> 8.
        sqlc_param in[3] = {pid(owner), pid(before), site};
        rc = select_int("dbbs_ins_prev_qid",
                        "select id from bsite where is_bsite_of = ? and has_next_bs = ? and id != ?", in, 3,
                        &v, &ind);
    }
    if (rc < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    // No predecessor is fine: the chain was empty or the new site is its head.
    if (rc == 0 && ind >= 0 && !set_next(fn, (BSID)v, bsid)) return 0;
    return 1;
}

// Unlinks a site but leaves its row and owner. Until the site is inserted again or deleted, the
// owner may have two ends, which dbbs_order_chain() refuses.
int dbbs_remove(BSID bsid) {
    const char *fn = "dbbs_remove";
    if (!dbt_need_write(fn)) return 0;
    sqlc_param site = pid(bsid);
    int32_t v, pred;
    int ind, ind_pred;
    // The owner is read only to know which row to lock; the chain itself is read after the lock.
    long rc = select_int("dbbs_owner_qid", "select is_bsite_of from bsite where id = ?", &site, 1, &v, &ind);
    if (rc < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    if (rc == 0 && ind >= 0 && !lock_owner(fn, (CVID)v)) return 0;
    rc =
        select_int("dbbs_prev_qid", "select id from bsite where has_next_bs = ?", &site, 1, &pred, &ind_pred);
    if (rc < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    // Removing 9 from 5 -> 9 -> 8 gives 5 the next of 9, so 5 -> 8 remains. A head has no
    // predecessor, and only its own next is reset.
    if (rc == 0 && ind_pred >= 0) {
        rc = select_int("dbbs_next_qid", "select has_next_bs from bsite where id = ?", &site, 1, &v, &ind);
        if (rc < 0) {
            dbad_fatalerr(fn);
            return 0;
        }
        if (rc == 100 || ind < 0) v = dbbs_end_marker();
        if (!set_next(fn, (BSID)pred, v)) return 0;
    }
    return set_next(fn, bsid, dbbs_end_marker());
}

int dbbs_move(BSID bsid, BSID before) {
    CVID owner = dbbs_owner(bsid);
    if (owner == 0) return 0;
    // If the insert fails, the removal is not undone here; that is left to the surrounding
    // transaction.
    int ok = dbbs_remove(bsid) && dbbs_insert(bsid, before, owner);
    // Neighbours' next values may have changed too, and even a failed move may have written some,
    // so the whole cache goes.
    dbbs_cache_invalidate(0);
    return ok;
}

BSID dbbs_create(CVID owner, CVID type, const char *tag, BSID before) {
    const char *fn = "dbbs_create";
    if (!dbt_need_write(fn)) return 0;
    // The row is stored as an end first, so it holds a valid next before dbbs_insert() links it.
    sqlc_param in[4] = {pid(owner), pid(type), sqlc_pstr(tag), sqlc_pint(dbbs_end_marker())};
    if (dbs_run_once(
            "dbbs_create_qid",
            "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs) \t\t\tvalues (?, ?, ?, ?)", in,
            4) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    // The new id has to be taken before dbbs_insert() runs further statements, which set sqlc_ca
    // anew.
    auto id = (BSID)sqlc_ca.sqlerrd[1];
    int ok = dbbs_insert(id, before, owner);
    dbbs_cache_invalidate(0);
    // A result of 0 after failed linking does not mean that the row is gone; only undoing the
    // transaction removes it.
    return ok ? id : 0;
}

BSID dbbs_qcreate(CVID owner, CVID type, const char *tag, int32_t next, const char *descr, int link) {
    const char *fn = "dbbs_qcreate";
    if (!dbt_need_write(fn)) return 0;
    // With link 0 and a positive next, the value is stored as given and no neighbour is changed.
    // The caller then has to supply rows that form a whole chain. Otherwise the row is linked as
    // in dbbs_create(), with next as the site to stand before.
    bool chain = link != 0 || next <= 0;
    int32_t stored = chain ? dbbs_end_marker() : next;
    sqlc_param in[5] = {pid(owner), pid(type), sqlc_pstr(tag), sqlc_pint(stored), sqlc_pstr(descr)};
    if (dbs_run_once("dbbs_qcreate_qid",
                     "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs, info) \t\t\tvalues (?, "
                     "?, ?, ?, ?)",
                     in, 5) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    auto id = (BSID)sqlc_ca.sqlerrd[1];
    if (!chain) return id;
    int ok = dbbs_insert(id, next > 0 ? (BSID)next : 0, owner);
    dbbs_cache_invalidate(0);
    return ok ? id : 0;
}

int dbbs_delete(BSID bsid) {
    const char *fn = "dbbs_delete";
    // Unlinking comes first, so the predecessor does not keep the id of a deleted row.
    if (!dbt_need_write(fn) || !dbbs_remove(bsid)) return 0;
    sqlc_param in = pid(bsid);
    long rc = dbs_run_once("dbbs_delete_qid", "delete from bsite where id = ?", &in, 1);
    dbbs_cache_invalidate(0);
    if (rc < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    return 1;
}

// ---- Single columns ----------------------------------------------------------

namespace {

// Writes one text column of a site and follows it in the cache.
int set_text(const char *fn, const char *name, const char *text_sql, int field, BSID bsid, const char *text) {
    if (!dbt_need_write(fn)) return 0;
    sqlc_param in[2] = {sqlc_pstr(text), pid(bsid)};
    if (dbs_run_once(name, text_sql, in, 2) < 0) {
        dbad_fatalerr(fn);
        return 0;
    }
    // The cache follows only after the table took the value, so a refused write leaves the old
    // text in both.
    dbbs_cache_set_field(field, bsid, text);
    return 1;
}

// One text column of a site into buf (cap bytes); "" for no row, NULL or an
// error (reported under fn).
const char *read_text(const char *fn, const char *name, const char *text_sql, BSID bsid, char *buf,
                      size_t cap) {
    sqlc_param in = pid(bsid);
    int ind = 0;
    sqlc_out o = sqlc_ostr(buf, cap, &ind);
    long rc = dbs_run_once(name, text_sql, &in, 1, &o, 1);
    if (rc < 0) dbad_fatalerr(fn);
    // A cut text has a positive indicator and so also gives "", not its beginning.
    if (rc != 0 || ind != 0) buf[0] = '\0';
    return buf;
}

// One integer column of a site: the value, 0 for no row, NULL or an error
// (reported under fn).
int32_t read_int(const char *fn, const char *name, const char *text_sql, const sqlc_param *in, int nin) {
    int32_t v;
    int ind;
    long rc = select_int(name, text_sql, in, nin, &v, &ind);
    if (rc < 0) dbad_fatalerr(fn);
    return rc == 0 && ind >= 0 ? v : 0;
}

}  // namespace

int dbbs_set_tag(BSID bsid, const char *tag) {
    return set_text("dbbs_set_tag", "dbbs_set_tag_qid", "update bsite set tag = ? where id = ?", 0, bsid,
                    tag);
}

int dbbs_set_ui_info(BSID bsid, const char *text) {
    return set_text("dbbs_set_ui_info", "bs_s_ui_info_qid", "update bsite set ui_info = ? where id = ?", 2,
                    bsid, text);
}

// Stores a descriptor as three parts parted by slashes, with the third passed through
// Str_ConvertCase(). Fewer than two slashes give 0 without a message.
int dbbs_set_descriptor(BSID bsid, const char *descr) {
    const char *fn = "dbbs_set_descriptor";
    DBAD_CHECK_NIL((void *)descr);
    if (!dbt_need_write(fn)) return 0;
    const char *s1 = strchr(descr, '/');
    const char *s2 = s1 ? strchr(s1 + 1, '/') : nullptr;
    if (s2 == nullptr) return 0;
    const char *s3 = strchr(s2 + 1, '/');
    // The third part stops at a further slash: from a/b/c/d only c is taken, and /d is dropped.
    std::string third(s2 + 1, s3 ? (size_t)(s3 - s2 - 1) : strlen(s2 + 1));
    Str_ConvertCase(third.data());
    // Nothing is cut: a text past the column's width is refused by the write.
    std::string norm = std::string(descr, (size_t)(s2 - descr)) + "/" + third;
    return set_text(fn, "bs_set_des_qid", "update bsite set info = ? where id = ?", 1, bsid, norm.c_str());
}

// The result points into a cache slot or the static buffer, so it has to be copied if it must
// outlast later calls. A miss reads just this column and does not fill the cache.
const char *dbbs_tag(BSID bsid) {
    static char buf[DBBS_TAG_SIZE];
    bsinfo *rec = dbbs_cache_lookup(bsid, 0);
    if (rec != nullptr) return rec->tag;
    return read_text("dbbs_tag", "dbbs_tag_qid", "select tag from bsite where id = ?", bsid, buf, sizeof buf);
}

const char *dbbs_descriptor(BSID bsid) {
    static char buf[DBBS_INFO_SIZE];
    // Fetches the whole row on a miss, so following getters for the site find it cached. The
    // single-column read below serves when the row could not be cached.
    bsinfo *rec = dbbs_cache_lookup(bsid, 1);
    if (rec != nullptr) return rec->info;
    return read_text("dbbs_descriptor", "bs_descriptor_qid", "select info from bsite where id = ?", bsid, buf,
                     sizeof buf);
}

// Returns the slot's own buffer or g_ui_text, both of which are reused; the caller must not free
// or keep the pointer. A missing row or a failure gives "".
const char *dbbs_ui_info(BSID bsid) {
    bsinfo *rec = dbbs_cache_lookup(bsid, 0);
    if (rec != nullptr) return rec->ui_info;
    sqlc_param in = pid(bsid);
    std::string v;
    int ind = 0;
    sqlc_out o = sqlc_oblob(&v, &ind);
    long rc = dbs_run_once("dbbs_ui_info_qid", "select ui_info from bsite where id = ?", &in, 1, &o, 1);
    if (rc < 0) dbad_fatalerr("dbbs_ui_info");
    if (rc != 0 || dbbs_mtx() == MTXID_BAD) return "";
    char *text = dbad_blob_to_string(&v, ind, g_ui_text, dbbs_mtx());
    if (text == nullptr) return "";
    g_ui_text = text;
    return text;
}

CVID dbbs_owner(BSID bsid) {
    bsinfo *rec = dbbs_cache_lookup(bsid, 0);
    if (rec != nullptr) return rec->owner;
    sqlc_param in = pid(bsid);
    return (CVID)read_int("dbbs_owner", "dbbs_owner_qid", "select is_bsite_of from bsite where id = ?", &in,
                          1);
}

// Relies on the cache alone: a missing row and one that cannot be cached both give 0.
CVID dbbs_type(BSID bsid) {
    bsinfo *rec = dbbs_cache_lookup(bsid, 1);
    return rec != nullptr ? rec->bstype : 0;
}

int32_t dbbs_next(BSID bsid) {
    bsinfo *rec = dbbs_cache_lookup(bsid, 0);
    if (rec != nullptr) return rec->next;
    sqlc_param in = pid(bsid);
    return read_int("dbbs_next", "dbbs_next_qid", "select has_next_bs from bsite where id = ?", &in, 1);
}

BSID dbbs_prev(BSID bsid) {
    // The id 0 asks for a site that ends a chain, whoever owns it; dbbs_last() is the form limited
    // to one owner.
    if (bsid == 0)
        return (BSID)read_int("dbbs_prev", "dbbs_prev_any_qid", "select id from bsite where has_next_bs < 0",
                              nullptr, 0);
    sqlc_param in = pid(bsid);
    return (BSID)read_int("dbbs_prev", "dbbs_prev_qid", "select id from bsite where has_next_bs = ?", &in, 1);
}

BSID dbbs_last(CVID owner) {
    sqlc_param in = pid(owner);
    return (BSID)read_int("dbbs_last", "dbbs_last_qid",
                          "select id from bsite where is_bsite_of = ? and has_next_bs < 0", &in, 1);
}

// A failed count reads as 0, so after an error the site is shown as not bound.
int dbbs_is_bound(BSID bsid, CVID project) {
    sqlc_param in[2] = {pid(project), pid(bsid)};
    return read_int("dbbs_is_bound", "dbbs_is_bound_qid",
                    "select count(*) from bind \t\t\twhere has_asm = ? and has_bound_bs = ?", in, 2) > 0
               ? 1
               : 0;
}

entid_list dbbs_bound_asms(BSID bsid, MTXID ctx) {
    sqlc_param in = sqlc_pint((int32_t)bsid);
    return dbad_fetch_entids("select has_asm from bind where has_bound_bs = ?", &in, 1, ctx);
}
