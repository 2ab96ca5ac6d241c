// The request executor (incoming requests and the engine's requests to
// itself) and the engine code's remote calls into scripts of other engines.
#include <cstdio>
#include <cstring>
#include <string>

#include "dary.h"
#include "decl.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "omgr.h"
#include "osym.h"
#include "rfc_int.h"
#include "rfcall.h"
#include "rfcup_int.h"

namespace {

// A request executor: the module and public function a request names, with
// the type templates of its parameters. Found by name once and kept while
// the module set stays the same (its generation tells).
struct executor {
    std::string module, function;
    const OSET *set = nullptr;
    unsigned long generation = 0;
    int32_t objid = OBJID_BAD, flst = -1;
    int nparams = 0;                   // -1: walk the parameter list at each request
    const DVAL *tmpl[INTERP_MAXARGS];  // nil: the parameter takes any value
    DVAL own[INTERP_MAXARGS];          // templates made for built-in types
    interp_link_note note{};           // the link its last run found
};

// A few executors, replaced in turn; a hit costs two comparisons of
// short texts instead of the name lookups and the parameter walk.
#define EXECUTORS 8
executor g_executors[EXECUTORS];
int g_executor_next = 0;

// The public function's parameter list (flst), -1 none; 0 when no such function.
int find_params(OSET *set, int32_t objid, const char *fname, int32_t *flst) {
    OSEG *fsyms = omgr_lockseg(set, objid, OSID_FSYM);
    OSEG *strs = omgr_lockseg(set, objid, OSID_STRS);
    FSYM *fs = (fsyms && strs) ? fsym_lookup(fsyms, strs, fname, 0) : nullptr;
    if (fs) *flst = fs->flst;
    if (strs) omgr_unlockseg(set, objid, OSID_STRS);
    if (fsyms) omgr_unlockseg(set, objid, OSID_FSYM);
    return fs != nullptr;
}

// Reads the parameters of function flst of module objid into e; 0 when they
// cannot all be held (more than any request may pass) or reading them
// pushed a message: such a function is looked up again at every request.
int read_params(OSET *set, int32_t objid, int32_t flst, executor *e) {
    int tag = etag_new();
    int k = 0, ok = 1;
    for (;; k++) {
        int32_t *ent = flst == -1 ? nullptr : (int32_t *)omgr_getitem(set, objid, oseg_addinx(flst, k));
        if (ent == nullptr || *ent == -1) break;
        if (k == INTERP_MAXARGS) {
            ok = 0;
            break;
        }
        const DVAL *t = interp_param_template(set, objid, *ent, &e->own[k]);
        // A template made in place is kept in the entry itself.
        e->tmpl[k] = (t == nullptr || dval_is_generic(t) || dval_gbt_of(t) == BT_GENERIC) ? nullptr : t;
    }
    e->nparams = k;
    ok = ok && emi_empty(tag);
    if (!ok) emi_clear(tag);  // the request's own walk says it again where it matters
    etag_delete(tag);
    return ok;
}

// The executor of module:function, looked up when the cache does not hold
// it; nil with the reason printed when there is none. A function whose
// parameters cannot be kept is filled into *slow for this request only.
executor *find_executor(OSET *set, const char *module, const char *function, executor *slow) {
    unsigned long gen = set ? omgr_generation(set) : 0;
    for (int i = 0; i < EXECUTORS; i++) {
        executor &e = g_executors[i];
        if (e.set == set && set && e.generation == gen && strcmp(e.module.c_str(), module) == 0 &&
            strcmp(e.function.c_str(), function) == 0)
            return &e;
    }
    int32_t objid =
        (set && *module && omgr_have_module(set, module)) ? omgr_getobjid(set, module) : OBJID_BAD;
    if (objid == OBJID_BAD) {
        fprintf(stderr, "Module not found: %s.\n", module);
        return nullptr;
    }
    int32_t flst = -1;
    // Module set-up code and attribute methods are never called from outside.
    int hidden = strcmp(function, INIT_FUNC_NAME) == 0 || strncmp(module, "attr:", 5) == 0;
    if (hidden || !find_params(set, objid, function, &flst)) {
        fprintf(stderr, "Function not found: %s:%s.\n", module, function);
        return nullptr;
    }
    executor *e = &g_executors[g_executor_next];
    e->set = nullptr;  // unusable until complete
    if (!read_params(set, objid, flst, e)) {
        e = slow;
        e->nparams = -1;
    }
    e->module = module;
    e->function = function;
    e->objid = objid;
    e->flst = flst;
    e->note = interp_link_note{};
    if (e == slow) return e;
    e->set = set;
    e->generation = gen;
    g_executor_next = (g_executor_next + 1) % EXECUTORS;
    return e;
}

// Arguments must match the parameters in count and type; generic parameters
// take any value. 1 when they do.
int args_match(OSET *set, const executor *e, idrargs *args, const char *mname, const char *fname) {
    int n = args->numargs;
    for (int k = 0;; k++) {
        DVAL tbuf;
        const DVAL *tmpl = nullptr;
        int ended;
        if (e->nparams >= 0) {
            ended = k >= e->nparams;
            if (!ended) tmpl = e->tmpl[k];
        } else {
            int32_t *ent =
                e->flst == -1 ? nullptr : (int32_t *)omgr_getitem(set, e->objid, oseg_addinx(e->flst, k));
            ended = ent == nullptr || *ent == -1;
            if (!ended) {
                tmpl = interp_param_template(set, e->objid, *ent, &tbuf);
                if (tmpl && (dval_is_generic(tmpl) || dval_gbt_of(tmpl) == BT_GENERIC)) tmpl = nullptr;
            }
        }
        if (ended || k == n) {
            if (ended && k == n) return 1;
            fprintf(stderr, "Argument count does not match: %s:%s.\n", mname, fname);
            return 0;
        }
        DVAL *arg = &args->args[k];
        if (tmpl == nullptr) {
            arg->tword |= DVAL_GENERIC_BIT;
            continue;
        }
        if (dval_gbt_of(arg) != dval_gbt_of(tmpl) || !dutl_sametype(arg, tmpl)) {
            fprintf(stderr, "Argument type does not match: %s:%s (argument %d).\n", mname, fname, k + 1);
            return 0;
        }
    }
}

std::string g_local_text, g_rcall_text;

}  // namespace

int exec_rfc_execute(MTXID mtx, char *body, int bodylen, char **result, int *resultlen) {
    *result = nullptr;
    *resultlen = 0;
    int callkind = 0, rettype = 0, priv = 0, privgiven = 0, argslen = 0;
    char *module = nullptr, *function = nullptr, *user = nullptr, *argtext = nullptr;
    if (!rfc_parse_request(body, bodylen, &callkind, &rettype, &module, &function, &priv, &privgiven, &user,
                           &argtext, &argslen))
        return 0;
    // A request runs with the privilege it names, bounded by the role's; a
    // body of the older protocol runs with none.
    int role = Rfc_get_role_privileges();
    if (privgiven && ((unsigned)priv & ~(unsigned)role) != 0) {
        fprintf(stderr, "Privilege refused: %s:%s.\n", module, function);
        return 0;
    }
    Rfc_set_active_privilege(privgiven ? priv : 0);
    if (rfc_g.before_request) rfc_g.before_request();
    OSET *set = exec_get_objset();
    static executor slow;
    executor *e = find_executor(set, module, function, &slow);
    if (!e) return 1;
    int32_t objid = e->objid;
    // The request's working context: an emptied one kept from before.
    MTXID req = exec_take_ctx();
    if (req == MTXID_BAD) {
        EMI(2, EMI_XO_NO_SWAP);
        return 0;
    }
    // The argument list lives as long as the request: its values' bodies
    // are allocated in the request's context.
    idrargs list;
    list.mtx = req;
    list.numargs = 0;
    idrargs *args = &list;
    int ok = 1;
    const char *pos = argtext, *end = argtext + argslen;
    while (ok && pos < end && *pos) {
        if (args->numargs >= INTERP_MAXARGS) {
            fprintf(stderr, "Too many arguments: %s:%s.\n", module, function);
            ok = 0;
            break;
        }
        DVAL cell;
        cell.tword = 0;
        const char *next = dutl_xfer2arg(req, pos, end, &cell);
        if (!next || !interp_add_dval(args, &cell)) {
            ok = 0;
            break;
        }
        pos = next;
    }
    if (ok && !args_match(set, e, args, module, function)) ok = 0;
    if (!ok) {
        exec_give_ctx(req);
        return 0;
    }
    int want = callkind == 0 && rettype != BT_VOID;
    DVAL res;
    res.tword = 0;
    res.utlval = MTXID_BAD;
    res.ival = 0;
    int tag = etag_new();
    // The arguments' bodies are the request's own (in req, freed only with it).
    ok = interp_run_owned(req, set, objid, module, function, args, want ? &res : nullptr,
                          e == &slow ? nullptr : &e->note);
    if (ok && want) {
        uint32_t saved = res.tword;
        if (rettype == BT_GENERIC) res.tword |= DVAL_GENERIC_BIT;
        // The reply's text is a block of the caller's context.
        int len = 0;
        char *text = dutl_xfer_block(mtx, req, &res, &len);
        res.tword = saved;
        if (!text) {
            ok = 0;
        } else {
            *result = text;
            *resultlen = len;
        }
    }
    emi_flush(tag);
    etag_delete(tag);
    if (Rfc_timestamp_is_set()) Rfc_touch(time(nullptr));
    exec_give_ctx(req);
    return ok;
}

namespace {
int remote_call(const char *addr, const char *module, const char *function, const DVAL *c1, const DVAL *c2,
                int timeout) {
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) {
        EMI(2, EMI_CALL_NO_MEMORY);
        return 0;
    }
    const char *prefix = rfc_build_request(1, BT_VOID, module, function);
    dstr *text = prefix ? dstr_create(ctx, prefix, (int)strlen(prefix)) : nullptr;
    if (text && c1) text = dutl_dval2xfer(ctx, text, c1);
    if (text && c2) text = dutl_dval2xfer(ctx, text, c2);
    int ok = 0;
    if (text) {
        char *reply = nullptr;
        int rlen = 0;
        ok = rfc_call_by_name(ctx, addr, timeout, dstr_text(text), dstr_length(text), &reply, &rlen);
    }
    mtx_close(ctx);
    return ok;
}
}  // namespace

int interp_remote_call(const char *addr, const char *module, const char *function, const DVAL *c1,
                       const DVAL *c2) {
    return remote_call(addr, module, function, c1, c2, -1);
}

int interp_remote_call_wait(const char *addr, const char *module, const char *function, const DVAL *c1,
                            const DVAL *c2) {
    return remote_call(addr, module, function, c1, c2, 0);
}

// The working context of a call whose arguments come as one array; MTXID_BAD
// (message pushed) when args is no array or no context can be had.
static MTXID array_call_ctx(const DVAL *args) {
    if (!args || dval_bt_of(args) != BT_GENERIC || dval_gbt_of(args) != BT_ARRAY) {
        EMI(2, EMI_CALL_BAD_CONVERSION);
        return MTXID_BAD;
    }
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) EMI(2, EMI_CALL_NO_MEMORY);
    return ctx;
}

const char *interp_local_call_text(const char *module, const char *function, const DVAL *args) {
    MTXID ctx = array_call_ctx(args);
    if (ctx == MTXID_BAD) return nullptr;
    const char *out = nullptr;
    idrargs *list = interp_new_args(ctx);
    DVAL res;
    res.tword = 0;
    res.utlval = MTXID_BAD;
    res.ival = 0;
    if (list && (!dval_is_init(args) || dary_size(args) <= INTERP_MAXARGS) &&
        interp_add_array_elmts(list, args) &&
        interp_run(ctx, exec_get_objset(), -1, module, function, list, 1, &res)) {
        dstr *t = dutl_dval2asc(ctx, nullptr, &res);
        if (t) {
            g_local_text.assign(dstr_text(t), (size_t)dstr_length(t));
            out = g_local_text.c_str();
        }
    }
    mtx_close(ctx);
    return out;
}

const char *interp_rcall_array(const char *addr, const char *module, const char *function, const DVAL *args,
                               int timeout) {
    if (timeout == 0 &&
        (!addr || !*addr || strcmp(addr, "self") == 0 || Rfc_addrs_equal(addr, Rfc_self_addr())))
        return interp_local_call_text(module, function, args);
    MTXID ctx = array_call_ctx(args);
    if (ctx == MTXID_BAD) return nullptr;
    const char *prefix = rfc_build_request(0, BT_GENERIC, module, function);
    dstr *text = prefix ? dstr_create(ctx, prefix, (int)strlen(prefix)) : nullptr;
    int n = dval_is_init(args) ? dary_size(args) : 0;
    for (int i = 0; text && i < n; i++) {
        DVAL *e = dary_elmt(const_cast<DVAL *>(args), i, 0);
        if (!e) {
            text = nullptr;
            break;
        }
        DVAL c = *e;
        c.tword &= ~DVAL_GENERIC_BIT;
        text = dutl_dval2xfer(ctx, text, &c);
    }
    g_rcall_text.clear();
    if (text) {
        char *reply = nullptr;
        int rlen = 0;
        rfc_call_by_name(ctx, addr, timeout, dstr_text(text), dstr_length(text), &reply, &rlen);
        if (reply) g_rcall_text.assign(reply, (size_t)rlen);
    }
    mtx_close(ctx);
    return g_rcall_text.c_str();
}

namespace {
int hook_call(MTXID mtx, const char *addr, int timeout, const char *body, int bodylen, char **result,
              int *resultlen) {
    return rfc_call_by_name(mtx, addr, timeout, body, bodylen, result, resultlen);
}
const char *hook_build(int callkind, int rettype, const char *module, const char *function) {
    return rfc_build_request(callkind, rettype, module, function);
}
int dispatch(const char *connaddr, char *frame, int framelen, int *malformed) {
    return recv_msg(connaddr, frame, framelen, malformed);
}
}  // namespace

void rfc_engine_install(void) {
    Rfc_set_request_handler(exec_rfc_execute);
    Rfc_set_loop_hook(callback_run_pending);
    callback_install_shutdown();
    rfc_hold_bounds_from_env();
    rfc_set_dispatch(dispatch);
    EXEC_RFC_HOOKS hooks = {hook_build, hook_call};
    exec_set_rfc_hooks(&hooks);
}
