// Calls from engine code into script functions.
#include "interp.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dary.h"
#include "dstr.h"
#include "decl.h"
#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "inst.h"
#include "omgr.h"
#include "oseg.h"
#include "osym.h"
#include "xstk.h"

namespace {

// Turns a request from C code into a run of a script function: arguments are collected as cells in
// an idrargs list, the module and function names are resolved to a link, the cells are pushed on a
// stack and a single call instruction is executed. The run entry points meet in run_in, which
// saves the interpreter's temporary state, lets run_body do the work and restores that state, so
// that runs can nest. Resolved links stay in a cache that is checked against the module set before
// each lookup. The result is moved or copied into the caller's context before the run's stack is
// given up.
int g_callcount = 0;
int g_cache_misses = 0;
MTXID g_cache_mtx = MTXID_BAD;
std::unordered_map<std::string, LINK *> *g_cache = nullptr;
// The cells of the outermost run's stack stay from run to run, in the link
// cache's context: a served request then makes no block for them. A run
// inside a run makes its own; cells grown large are let go.
OSEG g_spare_cells;
bool g_spare_made = false, g_spare_busy = false;
constexpr int kSpareCellsMax = 256;

// The kept cells into *cells for this run; false when a run holds them.
bool take_spare_cells(OSEG *cells) {
    // The cells live in the link cache's context, which run_body opens only after it has called
    // this, so the first run works on cells of its own.
    if (g_spare_busy || g_cache_mtx == MTXID_BAD) return false;
    if (!g_spare_made && !oseg_init(&g_spare_cells, g_cache_mtx, OSID_DVAL, DVAL_FILE_SIZE)) return false;
    g_spare_made = true;
    g_spare_busy = true;
    *cells = g_spare_cells;
    return true;
}

// Takes the header back from the run's copy, because growth during the run may have changed the
// element pointer and the capacity there. Clearing g_spare_made for oversized cells makes the next
// run set up a new block; a capacity of exactly 256 is still kept.
void give_back_spare_cells(const OSEG *cells) {
    g_spare_busy = false;
    if (cells->capacity > kSpareCellsMax) {
        mtx_free(g_cache_mtx, cells->elmts);
        g_spare_made = false;
        return;
    }
    g_spare_cells = *cells;
}

// The set and its generation the cached links were checked under.
const OSET *g_cache_set = nullptr;
unsigned long g_cache_gen = 0;
// The link found last and its key: a server runs the same function request
// after request. Forgotten whenever a link leaves the cache.
std::string g_last_key;
LINK *g_last_link = nullptr;
// Counts the links that left the cache: a caller's note of a link is good
// while it is unchanged.
unsigned long g_link_epoch = 1;

// Whether the last link's key is module:function.
bool last_key_is(const char *module, const char *function) {
    // This test has to come first: dropping a link only nulls g_last_link and leaves the old text
    // in g_last_key.
    if (g_last_link == nullptr) return false;
    // The key is module, a colon and function: one walk, no lengths.
    const char *k = g_last_key.c_str();
    while (*module && *module == *k) {
        module++;
        k++;
    }
    // Both ends must meet at the colon. With the key "ab:f" and the module "a" the walk stops at
    // the b, which is no colon, so a module that is only a prefix does not match.
    return *module == '\0' && *k == ':' && strcmp(k + 1, function) == 0;
}
// Result cell of interp_call. Nested calls can share it, since each one fills it after its run has
// ended and unpacks it before returning.
DVAL g_call_result;

const DVAL kVoid = {
    DVAL_GENERIC_BIT | ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT, MTXID_BAD, {0}};

// Relies on the basetype codes from BT_INTEGER to BT_TIME having no other kind of type between
// them.
int is_integral(int bt) {
    return bt >= BT_INTEGER && bt <= BT_TIME;
}

// Copies the cell but not the body it may point to, so a string or array body has to live until
// the run is over. A full list goes to mtx_assert_fail and is not reported as a 0 return.
int add_cell(idrargs *a, const DVAL *c) {
    if (a->numargs >= INTERP_MAXARGS)
        mtx_assert_fail("idrargs->numargs < INTERP_MAXARGS", __FILE__, __LINE__);
    a->args[a->numargs++] = *c;
    return 1;
}

}  // namespace

// The type template of a formal parameter; nil when it has none. A built-in
// type without a template cell gets a plain cell of its basetype in *tmp.
const DVAL *interp_param_template(OSET *set, int32_t objid, oseginx dsyminx, DVAL *tmp) {
    // An index carries its segment id in the upper 16 bits, so this makes sure the type refers to
    // a TSPC item before it is read as one.
    DSYM *ds = (DSYM *)omgr_getitem(set, objid, dsyminx);
    if (ds == nullptr || ((uint32_t)ds->tspec >> 16) != OSID_TSPC) return nullptr;
    TSPC *ts = (TSPC *)omgr_getitem(set, objid, ds->tspec);
    if (ts == nullptr) return nullptr;
    // Here the caller gets a pointer to the module's own template cell, not a copy, and must not
    // write through it.
    if (ts->dvalinx != -1 && ((uint32_t)ts->dvalinx >> 16) == OSID_DVAL)
        return (const DVAL *)omgr_getitem(set, objid, ts->dvalinx);
    OSEG *strs = omgr_lockseg(set, objid, OSID_STRS);
    if (strs == nullptr) return nullptr;
    const char *name = strs_text(strs, ts->name);
    int bt = name ? decl_bt_by_name(name) : 0;
    // The name points into the strings segment, so it is turned into a basetype before the segment
    // is unlocked.
    omgr_unlockseg(set, objid, OSID_STRS);
    if (bt == 0) return nullptr;
    // A generic is encoded as the generic bit over BT_VOID. The init bit stays clear in both
    // forms, because the cell describes a type and holds no value.
    tmp->tword = bt == BT_GENERIC ? (DVAL_GENERIC_BIT | ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT))
                                  : ((uint32_t)bt << DVAL_TYPE_SHIFT);
    tmp->utlval = MTXID_BAD;
    tmp->ival = 0;
    return tmp;
}

// ---- argument lists ----

idrargs *interp_new_args(MTXID mtx) {
    MTXID m = MTX_OPEN();
    if (m == MTXID_BAD) {
        EMI(2, EMI_CALL_NO_MEMORY);
        return nullptr;
    }
    // Ties the list's lifetime to mtx: interp_call depends on this, as it closes only its own
    // context and does not free the list itself.
    if (mtx != MTXID_BAD) mtx_set_parent(mtx, m);
    idrargs *a = (idrargs *)mtx_alloc(m, sizeof(idrargs));
    if (a == nullptr) {
        mtx_close(m);
        EMI(2, EMI_CALL_NO_MEMORY);
        return nullptr;
    }
    a->mtx = m;
    a->numargs = 0;
    return a;
}

// The list struct sits in the context it names, so closing that context releases the struct
// together with the strings and arrays the adders built there. The pointer must not be used
// afterwards.
int interp_free_args(idrargs *args) {
    if (args != nullptr) mtx_close(args->mtx);
    return 1;
}

// Gives callers the place to allocate bodies for cells they add with interp_add_dval, so that
// those bodies live as long as the list.
MTXID interp_args_mtx(idrargs *args) {
    return args->mtx;
}

int interp_add_dval(idrargs *args, const DVAL *cell) {
    return add_cell(args, cell);
}

// BT_VOID is accepted beside the integral types and gives an initialised void cell.
int interp_add_int(idrargs *args, int32_t value, int basetype) {
    DVAL_ASSERT(is_integral(basetype) || basetype == BT_VOID);
    DVAL c;
    c.tword = ((uint32_t)basetype << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c.utlval = MTXID_BAD;
    c.ival = value;
    return add_cell(args, &c);
}

// Differs from interp_add_int in the generic bit: the argument arrives as a generic that currently
// holds a value of the basetype.
int interp_add_generic(idrargs *args, int32_t value, int basetype) {
    DVAL_ASSERT(is_integral(basetype) || basetype == BT_VOID);
    DVAL c;
    c.tword = DVAL_GENERIC_BIT | ((uint32_t)basetype << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c.utlval = MTXID_BAD;
    c.ival = value;
    return add_cell(args, &c);
}

int interp_add_float(idrargs *args, double value) {
    DVAL c;
    c.tword = ((uint32_t)BT_FLOAT << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c.utlval = MTXID_BAD;
    c.ival = 0;
    // Cells hold single precision, so digits of the double beyond that are rounded away here.
    dval_put_float(&c, (float)value);
    return add_cell(args, &c);
}

int interp_add_string(idrargs *args, const char *text) {
    // Tested before the string is built, although add_cell tests it too, so that a full list is
    // noticed before memory is taken.
    if (args->numargs >= INTERP_MAXARGS)
        mtx_assert_fail("idrargs->numargs < INTERP_MAXARGS", __FILE__, __LINE__);
    dstr *d = dstr_create(args->mtx, text ? text : "", 0);
    if (d == nullptr) return 0;
    DVAL c;
    // The absolute-pointer bit goes with a real address in ptrval, and utlval names the context
    // the body was allocated in.
    c.tword = ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    c.utlval = args->mtx;
    c.ptrval = d;
    return add_cell(args, &c);
}

int interp_add_intary(idrargs *args, const int32_t *values, int basetype) {
    if (args->numargs >= INTERP_MAXARGS)
        mtx_assert_fail("idrargs->numargs < INTERP_MAXARGS", __FILE__, __LINE__);
    DVAL c;
    c.tword = 0;
    // No count goes along: the values end at the first 0, so a 0 cannot be passed as an element.
    if (!dutl_vals2array(args->mtx, values, basetype, &c)) return 0;
    return add_cell(args, &c);
}

int interp_add_floatary(idrargs *args, const float *values) {
    if (args->numargs >= INTERP_MAXARGS)
        mtx_assert_fail("idrargs->numargs < INTERP_MAXARGS", __FILE__, __LINE__);
    // The bits of +0.0 are 0, the terminator of the integer form.
    std::vector<int32_t> bits;
    // Copies up to and including the terminator: 1.5, 2.0, 0.0 gives three entries, the last one
    // 0. A -0.0 has its sign bit set, so its bits are not 0 and it does not end the list.
    for (int i = 0; values != nullptr; i++) {
        int32_t b;
        memcpy(&b, &values[i], sizeof b);
        bits.push_back(b);
        if (b == 0) break;
    }
    // Null values leave the vector empty; a lone terminator turns that into an array without
    // elements.
    if (bits.empty()) bits.push_back(0);
    DVAL c;
    c.tword = 0;
    if (!dutl_vals2array(args->mtx, bits.data(), BT_FLOAT, &c)) return 0;
    return add_cell(args, &c);
}

int interp_add_strary(idrargs *args, const char *const *texts) {
    if (args->numargs >= INTERP_MAXARGS)
        mtx_assert_fail("idrargs->numargs < INTERP_MAXARGS", __FILE__, __LINE__);
    DVAL c;
    c.tword = 0;
    if (!dutl_strs2array(args->mtx, texts, &c)) return 0;
    return add_cell(args, &c);
}

// Spreads an array over separate arguments, one for each element. An uninitialised array adds
// nothing and counts as success. The cells are shallow copies, so the array must outlive the run,
// and more elements than the list has room for end in add_cell's assertion.
int interp_add_array_elmts(idrargs *args, const DVAL *array) {
    if (!dval_is_init(array)) return 1;
    int n = dary_size(array);
    for (int i = 0; i < n; i++) {
        DVAL *e = dary_elmt(const_cast<DVAL *>(array), i, 0);
        // Elements added before the failing one stay in the list, so after a 0 return the list is
        // only partly filled.
        if (e == nullptr) return 0;
        DVAL c = *e;
        // The element is passed as a plain value of the type it holds, even if the array stores it
        // as a generic.
        c.tword &= ~DVAL_GENERIC_BIT;
        add_cell(args, &c);
    }
    return 1;
}

// ---- calls ----

namespace {

// Snapshot of the temporary cells, the position of the next one and the scratch cell. It lives in
// run_in's frame, so each nested run has its own.
struct RunState {
    DVAL tmp[MAX_TMP_DVALS];
    int next;
    DVAL scratch;
};

// Converts the arguments to the parameters of the function (check on).
int check_args(MTXID ctx, OSET *set, int32_t objid, const char *fname, DVAL *av, int n) {
    OSEG *fsyms = omgr_lockseg(set, objid, OSID_FSYM);
    OSEG *strs = omgr_lockseg(set, objid, OSID_STRS);
    FSYM *fs = (fsyms && strs) ? fsym_lookup(fsyms, strs, fname, 0) : nullptr;
    // The list index is copied out while the segments are locked; after the unlock fs serves only
    // to tell whether the function was found.
    int32_t flst = fs ? fs->flst : -1;
    if (strs) omgr_unlockseg(set, objid, OSID_STRS);
    if (fsyms) omgr_unlockseg(set, objid, OSID_FSYM);
    if (fs == nullptr) {
        EMI(2, EMI_CALL_UNKNOWN_FUNC, fname);
        return 0;
    }
    int k = 0;
    for (int i = 0;; i++) {
        // The parameters are consecutive entries from flst up to an entry of -1. An flst of -1
        // means there are none.
        int32_t *ent = flst == -1 ? nullptr : (int32_t *)omgr_getitem(set, objid, oseg_addinx(flst, i));
        int ended = ent == nullptr || *ent == -1;
        // Arguments and parameters advance together, so a difference shows at the first unmatched
        // one. Two arguments for three parameters: at i = 2 k equals n but the list goes on, so
        // one is missing. Three arguments for two parameters: at i = 2 the list has ended while k
        // is still below n, so there is one too many.
        if (k == n) {
            if (!ended) {
                EMI(2, EMI_CALL_MISSING_ARGS);
                return 0;
            }
            return 1;
        }
        if (ended) {
            EMI(2, EMI_CALL_EXTRA_ARGS);
            return 0;
        }
        DVAL tbuf;
        const DVAL *tmpl = interp_param_template(set, objid, *ent, &tbuf);
        DVAL *arg = &av[k++];
        // A parameter whose type cannot be worked out takes its argument unconverted.
        if (tmpl == nullptr) continue;
        // A generic parameter accepts a value of any type: the value stays as it is and is only
        // marked generic.
        if (dval_is_generic(tmpl) || dval_gbt_of(tmpl) == BT_GENERIC) {
            arg->tword |= DVAL_GENERIC_BIT;
            continue;
        }
        if (dutl_sametype(arg, tmpl)) continue;
        // A text whose number does not fit is refused, not clamped.
        int32_t n32 = 0;
        if (dval_gbt_of(arg) == BT_STRING && dval_gbt_of(tmpl) == BT_INTEGER && dval_is_init(arg) &&
            arg->ptrval && !dutl_text_to_int(dstr_text((const dstr *)arg->ptrval), &n32)) {
            EMI(2, EMI_DVAL_NUMBER);
            EMI(2, EMI_CALL_BAD_CONVERSION);
            return 0;
        }
        // Starting the temporaries over for each argument keeps many conversions from using them
        // up. The cells of the surrounding instruction are not lost, as run_in has saved them, and
        // the converted cell is copied into av before the next round.
        dval_reset_tmp();
        DVAL *conv = dutl_cast(ctx, arg, tmpl, 1);
        if (conv == nullptr) {
            EMI(2, EMI_CALL_BAD_CONVERSION);
            return 0;
        }
        *arg = *conv;
    }
}

// A cached link names its module by index: once a module left the set (or
// another set is run) the index may name none or another module, so after
// each change of the module set the links whose module is no longer the one
// of their name are dropped.
void drop_stale_links(OSET *set) {
    unsigned long gen = omgr_generation(set);
    // While neither the set nor its generation has changed, no link can have become stale, so the
    // usual run pays for two comparisons only.
    if (set == g_cache_set && gen == g_cache_gen) return;
    for (auto it = g_cache->begin(); it != g_cache->end();) {
        std::string mod = it->first.substr(0, it->first.find(':'));
        // Another set drops every link, because an objid means something only within its own set.
        // In the same set, a link under "math:sqrt" stays as long as "math" still has the objid
        // stored in the link.
        if (set != g_cache_set || omgr_getobjid(set, mod.c_str()) != it->second->objid) {
            mtx_free(g_cache_mtx, it->second);
            it = g_cache->erase(it);
            // The shortcut and the epoch must change with each freed link, or g_last_link and the
            // notes held by callers would still lead to its memory.
            g_last_link = nullptr;
            g_link_epoch++;
        } else {
            ++it;
        }
    }
    g_cache_set = set;
    g_cache_gen = gen;
}

int run_body(MTXID mtx, MTXID ctx, OSET *set, int32_t objid, const char *mname, const char *fname,
             idrargs *args, int check, bool owned, DVAL *result, interp_link_note *note) {
    const char *m;
    // An objid of -1 asks for a lookup by name. With a known objid the name may be left out, but
    // it is then fetched from the set, since the link cache is keyed by name.
    if (objid == -1) {
        if (mname == nullptr) mtx_assert_fail("!nil(mname)", __FILE__, __LINE__);
        objid = omgr_getobjid(set, mname);
        if (objid == OBJID_BAD) {
            EMI(2, EMI_CALL_UNKNOWN_MODULE, mname);
            return 0;
        }
        m = mname;
    } else if (mname == nullptr) {
        const char *t = omgr_modname(set, objid);
        m = t ? t : "";
    } else {
        m = mname;
    }
    // The run's stack, its outer activation and its call instruction live
    // as long as the run itself: only the stack's cells are in the context.
    XSTK stack;
    OSEG cells;
    XCON outer;
    bool spare = take_spare_cells(&cells);
    XSTK *xs = nullptr;
    if (spare) {
        xstk_init_on(&stack, &cells, ctx);
        xs = &stack;
    } else if (xstk_init(&stack, &cells, ctx)) {
        xs = &stack;
    }
    // The stack's tracked pointers go when the run ends, and kept cells
    // go back.
    struct Purge {
        XSTK *xs;
        bool spare;
        // Runs on every return from here on. The pointers are purged while the stack still exists,
        // and the cells are taken from xs because the stack may have grown since they were lent.
        // Position 0 removes all entries of this stack.
        ~Purge() {
            if (xs) exec_purge_ptrs(xs, 0);
            if (spare) give_back_spare_cells(xs->cells);
        }
    } purge{xs, spare};
    if (xs == nullptr) {
        EMI(2, EMI_CALL_NO_MEMORY);
        return 0;
    }
    if (!exec_init_xcon(&outer, ctx, objid, xs)) {
        EMI(2, EMI_XO_NO_SWAP);
        return 0;
    }
    XCON *top = &outer;
    // Owned arguments are the outer activation's alone for this run; a run
    // inside it has none.
    struct Owner {
        XCON *prev;
        // Puts back the activation that was set before, so a run that was interrupted by this one
        // has its owned arguments again, whichever return is taken.
        ~Owner() { exec_set_owned_args(prev); }
    } owner{exec_set_owned_args(owned ? top : nullptr)};
    // Created by the first run and kept. If the context cannot be opened g_cache stays null, so
    // the next run tries again.
    if (g_cache == nullptr) {
        g_cache_mtx = MTX_OPEN();
        if (g_cache_mtx == MTXID_BAD) {
            EMI(2, EMI_CALL_NO_MEMORY);
            return 0;
        }
        g_cache = new std::unordered_map<std::string, LINK *>();
    }
    // Has to come before the three lookups below: it raises the epoch and clears g_last_link for
    // dropped links, which is what makes those lookups refuse them.
    drop_stale_links(set);
    LINK *link = nullptr;
    // A valid note is used without comparing any names, so a caller must keep a separate note for
    // each module and function it runs.
    if (note != nullptr && note->link != nullptr && note->epoch == g_link_epoch)
        link = note->link;
    else if (last_key_is(m, fname))
        link = g_last_link;
    if (link == nullptr) {
        std::string mod = m;  // a copy: resolving may load modules
        std::string key = mod + ":" + fname;
        auto it = g_cache->find(key);
        if (it != g_cache->end()) {
            link = it->second;
        } else {
            g_cache_misses++;
            link = link_create(g_cache_mtx, LT_FUNC, -1, -1);
            if (link == nullptr) {
                EMI(2, EMI_CALL_NO_MEMORY);
                return 0;
            }
            link->objid = -1;
            link->index = -1;
            // The link enters the map only after it is resolved. A name that fails is therefore
            // looked up anew, and counted as a miss, each time it is run.
            if (!exec_resolve_func_link(set, -1, link, mod.c_str(), fname)) {
                mtx_free(g_cache_mtx, link);
                return 0;
            }
            // Resolving may succeed without finding a target only for the init function, which a
            // module need not have. Such a run counts as a success with a void result, and nothing
            // is cached for it.
            if (!link_is_linked(link)) {
                DVAL_ASSERT(strcmp(fname, INIT_FUNC_NAME) == 0);
                mtx_free(g_cache_mtx, link);
                if (result) *result = kVoid;
                return 1;
            }
            (*g_cache)[key] = link;
        }
        g_last_key = key;
        g_last_link = link;
    }
    // The note is renewed whichever way the link was found, with the epoch as it stands after the
    // lookup.
    if (note != nullptr) *note = {link, g_link_epoch};
    // The call instruction below addresses the function by link->index, so the activation has to
    // name the module that the link belongs to.
    top->objid = link->objid;

    int n = args ? args->numargs : 0;
    // The conversions work on this copy, so the cells in the caller's list keep their types and
    // values.
    DVAL av[INTERP_MAXARGS];
    for (int i = 0; i < n; i++) av[i] = args->args[i];
    if (check && !check_args(ctx, set, link->objid, fname, av, n)) return 0;
    if (n > 0 && !xstk_push(xs, av, n)) return 0;

    // The run is started by one made-up instruction; its opcode tells whether a result is wanted.
    // The copy in this frame is what the outer activation's pc points to, so it must last until
    // exec_call returns.
    INST ci = *inst_make(result ? OPC_FCALL : OPC_PFCALL, n, AMT_SEGMENT << 4, 0, link->index);
    exec_set_pc(top, &ci);
    if (!exec_call(top, 1)) return 0;
    if (result) {
        // A function that leaves nothing on the stack gives a void result.
        if (xstk_size(xs) == 0) {
            *result = kVoid;
        } else {
            DVAL *c = xstk_top(xs);
            result->tword = 0;
            // A plain pointer is followed and its target copied, because the target may still be
            // in use elsewhere. Any other value can be moved, as the stack cell ends with this
            // run.
            if (!dval_is_generic(c) && dval_gbt_of(c) == BT_POINTER) {
                if (!dutl_copy(mtx, exec_deref(top, c), result)) return 0;
            } else if (!dutl_move(mtx, c, result)) {
                return 0;
            }
        }
    }
    return 1;
}

// A run in a context of its own (own) or in mtx itself.
int run_in(MTXID mtx, bool own, OSET *set, int32_t objid, const char *mname, const char *fname, idrargs *args,
           int check, bool owned, DVAL *result, interp_link_note *note = nullptr) {
    // Counts attempts, so failed and nested runs are included.
    g_callcount++;
    // A re-entrant run must leave the outer instruction's cells as they were.
    RunState saved;
    dval_tmp_save(saved.tmp, &saved.next);
    saved.scratch = *exec_scratch();
    XCON *cur = exec_current_xcon();
    MTXID ctx = own ? MTX_OPEN() : mtx;
    int ok = 0;
    if (ctx == MTXID_BAD) {
        EMI(2, EMI_CALL_NO_MEMORY);
    } else {
        ok = run_body(mtx, ctx, set, objid, mname, fname, args, check, owned, result, note);
        // Closed only after run_body has returned: its guards still need the stack, whose cells
        // may lie in this context.
        if (own) mtx_close(ctx);
    }
    // Restored after a failed run as well, because the instruction that led here goes on using
    // these cells.
    dval_tmp_restore(saved.tmp, saved.next);
    *exec_scratch() = saved.scratch;
    exec_set_current_xcon(cur);
    return ok;
}

}  // namespace

int interp_run(MTXID mtx, OSET *set, int32_t objid, const char *mname, const char *fname, idrargs *args,
               int check, DVAL *result) {
    // The working context is closed before this returns, so only the result, placed in mtx,
    // outlives the run.
    return run_in(mtx, true, set, objid, mname, fname, args, check, false, result);
}

int interp_run_in(MTXID mtx, OSET *set, int32_t objid, const char *mname, const char *fname, idrargs *args,
                  int check, DVAL *result) {
    // Whatever the run allocates stays in mtx until the caller closes it. Without an mtx it falls
    // back to a context of its own.
    return run_in(mtx, mtx == MTXID_BAD, set, objid, mname, fname, args, check, false, result);
}

int interp_run_owned(MTXID mtx, OSET *set, int32_t objid, const char *mname, const char *fname, idrargs *args,
                     DVAL *result, interp_link_note *note) {
    if (mtx == MTXID_BAD) mtx_assert_fail("mtx != MTXID_BAD", __FILE__, __LINE__);
    // The argument check is off here, so the cells must already have the types of the parameters.
    return run_in(mtx, false, set, objid, mname, fname, args, 0, true, result, note);
}

int interp_init_module(OSET *set, int32_t objid, const char *mname) {
    if (omgr_get_initflag(set, objid)) return 1;
    // Set before the run, so that an init function that leads back to its own module returns at
    // once and does not recurse. The flag is not taken back when the run fails.
    omgr_set_initflag(set, objid, 1);
    MTXID c = MTX_OPEN();
    if (c == MTXID_BAD) {
        EMI(2, EMI_CALL_NO_MEMORY);
        return 0;
    }
    int ok = interp_run(c, set, objid, mname, INIT_FUNC_NAME, nullptr, 0, nullptr);
    mtx_close(c);
    return ok;
}

int interp_get_callcount(void) {
    return g_callcount;
}

void interp_flush_links(const char *mname) {
    if (g_cache == nullptr || mname == nullptr) return;
    // The colon is part of the prefix so that flushing "net" leaves the links of "network" alone.
    std::string prefix = std::string(mname) + ":";
    for (auto it = g_cache->begin(); it != g_cache->end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
            mtx_free(g_cache_mtx, it->second);
            it = g_cache->erase(it);
            g_last_link = nullptr;
            g_link_epoch++;
        } else {
            ++it;
        }
    }
}

int interp_cache_count(void) {
    return g_cache ? (int)g_cache->size() : 0;
}
int interp_cache_misses(void) {
    return g_cache_misses;
}

// The variable part is read strictly by position: the element type if restype is BT_ARRAY, a
// result pointer unless it is BT_VOID, the module name, the function name, then a type code and
// value for each argument, and BT_VOID as the end mark. For example: BT_INTEGER, &n, "m", "f",
// BT_STRING, "x", BT_VOID. Without the end mark the loop would read past the arguments.
int interp_call(MTXID mtx, int restype, ...) {
    va_list ap;
    va_start(ap, restype);
    int elmtype = 0;
    if (restype == BT_ARRAY) elmtype = va_arg(ap, int);
    void *resptr = nullptr;
    if (restype != BT_VOID) resptr = va_arg(ap, void *);
    if (!((restype >= 1 && restype <= 13) || restype == BT_VOID))
        mtx_assert_fail("FALSE", __FILE__, __LINE__);
    if (restype == BT_ARRAY && !(elmtype >= 1 && elmtype <= 12)) mtx_assert_fail("FALSE", __FILE__, __LINE__);
    const char *mname = va_arg(ap, const char *);
    const char *fname = va_arg(ap, const char *);
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) {
        va_end(ap);
        EMI(2, EMI_CALL_NO_MEMORY);
        return 0;
    }
    idrargs *args = interp_new_args(ctx);
    int ok = args != nullptr;
    while (ok) {
        int code = va_arg(ap, int);
        if (code == BT_VOID) break;
        if (args->numargs >= INTERP_MAXARGS)
            mtx_assert_fail("idrargs->numargs < INTERP_MAXARGS", __FILE__, __LINE__);
        if (is_integral(code)) {
            ok = interp_add_int(args, va_arg(ap, int), code);
        } else if (code == BT_FLOAT) {
            // A float is promoted to double when passed through an ellipsis, so it has to be read
            // as a double.
            ok = interp_add_float(args, va_arg(ap, double));
        } else if (code == BT_STRING) {
            ok = interp_add_string(args, va_arg(ap, const char *));
        } else if (code == BT_ARRAY) {
            int et = va_arg(ap, int);
            if (is_integral(et))
                ok = interp_add_intary(args, va_arg(ap, const int32_t *), et);
            else if (et == BT_FLOAT)
                ok = interp_add_floatary(args, va_arg(ap, const float *));
            else if (et == BT_STRING)
                ok = interp_add_strary(args, va_arg(ap, const char *const *));
            else
                mtx_assert_fail("FALSE", __FILE__, __LINE__);
        } else if (code == BT_GENERIC) {
            // The cell is added as it stands; the generic bit is not set for it.
            ok = interp_add_dval(args, va_arg(ap, const DVAL *));
        } else {
            mtx_assert_fail("FALSE", __FILE__, __LINE__);
        }
    }
    va_end(ap);
    if (ok) {
        g_call_result.tword = 0;
        // Runs without an argument check, so the type codes given must match the parameters. The
        // result is placed in ctx and ends with it, which is why strings and arrays are copied to
        // mtx below.
        ok = interp_run(ctx, exec_get_objset(), -1, mname, fname, args, 0,
                        restype == BT_VOID ? nullptr : &g_call_result);
    }
    if (ok && restype != BT_VOID) {
        DVAL *r = &g_call_result;
        int bt = dval_bt_of(r);
        // No conversion is tried: a result of another type makes the call fail and leaves *resptr
        // untouched.
        if (bt != restype) {
            ok = 0;
        } else if (is_integral(restype)) {
            *(int *)resptr = dval_int_of(r);
        } else if (restype == BT_FLOAT) {
            *(float *)resptr = dval_float_of(r);
        } else if (restype == BT_STRING) {
            // An uninitialised string result reaches the caller as an empty text, not as a null
            // pointer.
            const char *t = dval_is_init(r) && r->ptrval ? dstr_text((dstr *)r->ptrval) : "";
            char *c = (char *)mtx_copy(mtx, t, (unsigned)strlen(t) + 1);
            if (c == nullptr) ok = 0;
            *(char **)resptr = c;
        } else if (restype == BT_ARRAY) {
            int count = 0;
            void *out = nullptr;
            if (is_integral(elmtype)) {
                int *v = dutl_array2ints(mtx, r, &count);
                out = v;
            } else if (elmtype == BT_FLOAT) {
                out = dutl_array2floats(mtx, r, &count);
            } else {
                out = dutl_array2strs(mtx, r, &count);
            }
            // On failure the null is still stored, so the caller's pointer does not keep an old
            // value.
            if (out == nullptr) ok = 0;
            *(void **)resptr = out;
        }
    }
    mtx_close(ctx);
    return ok;
}

int interp_run_strings(MTXID mtx, const char *module, const char *function, int argc, const char *const *argv,
                       int *is_int, int *result) {
    // Tested here so that too many arguments give an ordinary error; interp_add_string would go to
    // mtx_assert_fail.
    if (argc > INTERP_MAXARGS) {
        EMI(2, EMI_CALL_EXTRA_ARGS);
        return 0;
    }
    idrargs *args = interp_new_args(mtx);
    if (args == nullptr) return 0;
    for (int i = 0; i < argc; i++)
        if (!interp_add_string(args, argv[i])) {
            interp_free_args(args);
            return 0;
        }
    DVAL res;
    res.tword = 0;
    // The check is on because every argument is a text: "42" for an integer parameter becomes 42
    // in check_args. A null is_int means the result is not wanted.
    int ok = interp_run(mtx, exec_get_objset(), -1, module, function, args, 1, is_int ? &res : nullptr);
    if (ok && is_int) {
        *is_int = dval_bt_of(&res) == BT_INTEGER;
        // Only an integer result is handed over; for any other type is_int is 0 and the value is
        // reported as 0.
        if (result) *result = *is_int ? dval_int_of(&res) : 0;
    }
    interp_free_args(args);
    return ok;
}
