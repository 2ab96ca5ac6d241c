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

// Arguments must match the parameters in count and type; generic parameters
// take any value. 1 when they do.
int args_match(OSET *set, int32_t objid, int32_t flst, idrargs *args, const char *mname, const char *fname) {
    int n = args->numargs;
    for (int k = 0;; k++) {
        int32_t *ent = flst == -1 ? nullptr : (int32_t *)omgr_getitem(set, objid, oseg_addinx(flst, k));
        int ended = ent == nullptr || *ent == -1;
        if (ended || k == n) {
            if (ended && k == n) return 1;
            fprintf(stderr, "Argument count does not match: %s:%s.\n", mname, fname);
            return 0;
        }
        DVAL tbuf;
        const DVAL *tmpl = interp_param_template(set, objid, *ent, &tbuf);
        DVAL *arg = &args->args[k];
        if (tmpl == nullptr || dval_is_generic(tmpl) || dval_gbt_of(tmpl) == BT_GENERIC) {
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
    int32_t objid =
        (set && *module && omgr_have_module(set, module)) ? omgr_getobjid(set, module) : OBJID_BAD;
    if (objid == OBJID_BAD) {
        fprintf(stderr, "Module not found: %s.\n", module);
        return 1;
    }
    int32_t flst = -1;
    // Module set-up code and attribute methods are never called from outside.
    int hidden = strcmp(function, INIT_FUNC_NAME) == 0 || strncmp(module, "attr:", 5) == 0;
    if (hidden || !find_params(set, objid, function, &flst)) {
        fprintf(stderr, "Function not found: %s:%s.\n", module, function);
        return 1;
    }
    MTXID req = MTX_OPEN();
    if (req == MTXID_BAD) {
        EMI(2, EMI_XO_NO_SWAP);
        return 0;
    }
    idrargs *args = interp_new_args(req);
    int ok = args != nullptr;
    const char *pos = argtext, *end = argtext + argslen;
    while (ok && pos < end && *pos) {
        if (args->numargs >= INTERP_MAXARGS) {
            fprintf(stderr, "Too many arguments: %s:%s.\n", module, function);
            ok = 0;
            break;
        }
        DVAL cell;
        cell.tword = 0;
        const char *next = dutl_xfer2arg(interp_args_mtx(args), pos, end, &cell);
        if (!next || !interp_add_dval(args, &cell)) {
            ok = 0;
            break;
        }
        pos = next;
    }
    if (ok && !args_match(set, objid, flst, args, module, function)) ok = 0;
    if (!ok) {
        mtx_close(req);
        return 0;
    }
    int want = callkind == 0 && rettype != BT_VOID;
    DVAL res;
    res.tword = 0;
    res.utlval = MTXID_BAD;
    res.ival = 0;
    int tag = etag_new();
    ok = interp_run(req, set, objid, module, function, args, 0, want ? &res : nullptr);
    if (ok && want) {
        uint32_t saved = res.tword;
        if (rettype == BT_GENERIC) res.tword |= DVAL_GENERIC_BIT;
        dstr *text = dutl_dval2xfer(req, nullptr, &res);
        res.tword = saved;
        if (!text) {
            ok = 0;
        } else {
            int len = dstr_length(text);
            char *copy = (char *)mtx_alloc(mtx, (size_t)len + 1);
            if (!copy) {
                EMI(2, EMI_XO_NO_SWAP);
                ok = 0;
            } else {
                memcpy(copy, dstr_text(text), (size_t)len + 1);
                *result = copy;
                *resultlen = len;
            }
        }
    }
    emi_flush(tag);
    etag_delete(tag);
    if (Rfc_timestamp_is_set()) Rfc_touch(time(nullptr));
    mtx_close(req);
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
