// RFCALL and PRFCALL: a script's call of a function of another engine (or of
// its own) through the RFC layer; the decoded reply is pushed as a generic.
#include <cstring>
#include <string>

#include "cpst.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "omgr.h"
#include "osym.h"
#include "rfcall.h"
#include "trace.h"

namespace {
// Both pointers stay null until exec_set_rfc_hooks copies a table in. exec_op_rfcall tests them
// before it opens a context or reads the stack, so an engine without an RFC layer fails the
// instruction instead of calling through null.
EXEC_RFC_HOOKS g_hooks = {nullptr, nullptr};

// An initialised generic void, the result that stands when a wanted reply comes back empty.
const DVAL kVoidResult = {
    DVAL_GENERIC_BIT | ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT, MTXID_BAD, {0}};

// Once tmp is open, each failing exit must go through here, or the scratch context would stay
// open.
int fail_closed(MTXID tmp) {
    mtx_close(tmp);
    return 0;
}
}  // namespace

// The struct is copied, so the caller's table need not outlive this call.
void exec_set_rfc_hooks(const EXEC_RFC_HOOKS *hooks) {
    g_hooks = *hooks;
    exec_init_optab();
    exec_set_handler(OPC_RFCALL, exec_op_rfcall);
    exec_set_handler(OPC_PRFCALL, exec_op_rfcall);
}

int exec_op_rfcall(XCON *x) {
    INST *pc = x->pc;
    int n = inst_get_count(pc);
    // PRFCALL shares this handler but pushes nothing, even if a reply arrives.
    int wants = inst_get_opcode(pc) == OPC_RFCALL;
    int rettype = inst_get_btype(pc);
    if (!g_hooks.call_by_name || !g_hooks.build_request) {
        EMI(2, EMI_XO_BAD_OPCODE);
        return 0;
    }
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) {
        EMI(2, EMI_XO_NO_SWAP);
        return 0;
    }
    MTXID act = exec_get_mtx(x);
    if (act == MTXID_BAD || !mtx_set_parent(act, tmp)) {
        EMI(2, EMI_XO_NO_SWAP);
        return fail_closed(tmp);
    }
    // The upper half of the operand selects the segment; an operand of another kind leaves l null
    // and is rejected below.
    LINK *l = ((uint32_t)pc->operand >> 16) == OSID_LINK
                  ? (LINK *)omgr_getitem(x->objset, x->objid, pc->operand)
                  : nullptr;
    if (l == nullptr || link_get_linktype(l) != LT_RFUNC) {
        EMI(2, EMI_XO_BAD_OPCODE);
        return fail_closed(tmp);
    }
    if ((l->mname == nullptr || l->fname == nullptr) && !exec_resolve_rfunc_link(x->objset, x->objid, l))
        return fail_closed(tmp);
    std::string module = l->mname, function = l->fname;
    XSTK *xs = x->xstk;
    // The target lies under the arguments, so a call with 2 arguments needs 3 cells.
    if (n + 1 > xstk_size(xs)) {
        EMI(2, EMI_XO_UNDERFLOW);
        return fail_closed(tmp);
    }
    int traced = exec_trace_any && exec_trace_wanted(module.c_str(), function.c_str());
    if (traced) exec_trace_remote_call(x, module.c_str(), function.c_str(), n);
    const char *prefix = g_hooks.build_request(wants ? 0 : 1, rettype, module.c_str(), function.c_str());
    if (!prefix) return fail_closed(tmp);
    dstr *text = dstr_create(tmp, prefix, (int)strlen(prefix));
    // Depth 0 is the top of the stack, so counting down appends the arguments in the order they
    // were pushed: depths 2, 1, 0 for n = 3. A null from the encoder ends the loop.
    for (int i = n - 1; text && i >= 0; i--)
        text = dutl_dval2xfer(tmp, text, exec_deref(x, xstk_peek(xs, i)));
    if (!text) return fail_closed(tmp);
    DVAL *target = exec_deref(x, xstk_peek(xs, n));
    if (!dval_is_init(target)) {
        EMI(2, EMI_XO_UNSET_DATA);
        return fail_closed(tmp);
    }
    std::string addr;
    int timeout = 0;
    int bt = dval_gbt_of(target);
    if (bt == BT_STRING) {
        const char *t = dstr_dval_text(target);
        addr = t ? t : "";
    } else if (bt == BT_COMP) {
        DVAL *body = cpst_body(target);
        // The count includes its own cell, so 3 means an address and a timeout. It is tested
        // first, which keeps the later tests from reading a missing body.
        int count = body ? dval_int_of(&body[0]) : 0;
        if (count != 3 || dval_gbt_of(&body[1]) != BT_STRING || dval_gbt_of(&body[2]) != BT_INTEGER ||
            !dval_is_init(&body[1]) || !dval_is_init(&body[2])) {
            EMI(2, EMI_XO_BAD_RFC);
            return fail_closed(tmp);
        }
        const char *t = dstr_dval_text(&body[1]);
        addr = t ? t : "";
        timeout = dval_int_of(&body[2]);
    } else {
        EMI(2, EMI_XO_BAD_RFC);
        return fail_closed(tmp);
    }
    char *reply = nullptr;
    int rlen = 0;
    if (!g_hooks.call_by_name(tmp, addr.c_str(), timeout, dstr_text(text), dstr_length(text), &reply, &rlen))
        return fail_closed(tmp);
    DVAL result = kVoidResult;
    if (wants && reply && rlen > 0) {
        // A leading zero byte marks a failed call, so it must be caught before decoding.
        if (reply[0] == '\0') {
            EMI(2, EMI_XO_RFC_FAILED, module.c_str(), function.c_str());
            return fail_closed(tmp);
        }
        result.tword = 0;
        if (!dutl_xfer2arg(act, reply, reply + rlen, &result)) return fail_closed(tmp);
        result.tword |= DVAL_GENERIC_BIT;
    }
    // The operands are dropped only after the reply has been decoded, so a failed call or decode
    // leaves them on the stack.
    exec_popn(xs, n + 1);
    if (wants && !xstk_push(xs, &result, 1)) return fail_closed(tmp);
    if (traced) exec_trace_remote_return(function.c_str(), wants ? &result : nullptr);
    x->pc++;
    mtx_close(tmp);
    return 1;
}
