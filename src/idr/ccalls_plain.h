// The plain built-in call, inlined into the CCALL handler: a linked call
// whose arguments need no conversion beyond their value word or text.
#pragma once
#include <cstdint>

#include "ccalls.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "exec_ops.h"

// Shared libraries registered (every call looks them up first while any is).
extern int ccalls_nslibs;

// A call through a linked handler while nothing traces and no shared library
// is registered, whose arguments are all set integer-like, float, string or
// binary cells (no pointers, generics or arrays): the steps of the general
// path (ccalls_exec) without its lookups and per-argument conversion calls.
// argc, mode and push are the instruction's count, type byte and whether it
// pushes a result. -1 when the call is not of that kind (nothing has been
// done then).
inline int ccalls_plain_call(XCON *xcon, LINK *link, int argc, int mode, bool push) {
    if (!link->linked || exec_trace_any || ccalls_nslibs != 0) return -1;
    XSTK *xstk = xcon->xstk;
    OSEG *s = xstk->cells;
    if (argc > CCALLS_MAX_ARGS || s->numused < argc) return -1;
    const DVAL *first = (const DVAL *)s->elmts + (s->numused - argc);
    int argtypes[CCALLS_MAX_ARGS];
    intptr_t argvals[CCALLS_MAX_ARGS];
    uint32_t owns = 0;
    for (int i = 0; i < argc; i++) {
        const DVAL *c = first + i;
        uint32_t t = c->tword;
        if ((t & (DVAL_GENERIC_BIT | DVAL_INIT_BIT)) != DVAL_INIT_BIT) return -1;
        uint32_t bt = t >> DVAL_TYPE_SHIFT;
        if (bt >= BT_INTEGER && bt <= BT_TIME) {
            argtypes[i] = CCT_INT;
            argvals[i] = dval_int_of(c);
        } else if (bt == BT_FLOAT) {
            argtypes[i] = CCT_FLOAT;
            argvals[i] = (intptr_t)(uint32_t)(uint64_t)c->ival;
        } else if (bt == BT_STRING && (t & DVAL_ABSP_BIT) && c->ptrval != nullptr) {
            argtypes[i] = CCT_STRING;
            argvals[i] = (intptr_t)dstr_text((const dstr *)c->ptrval);
        } else if (bt == BT_BINARY) {
            argtypes[i] = CCT_BINARY;
            argvals[i] = (intptr_t)c->ptrval;
        } else {
            return -1;
        }
        owns |= t;
    }
    MTXID mtx = xcon->mtx != MTXID_BAD ? xcon->mtx : exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) return 0;

    ccall_result res = {nullptr, 0, 0, mtx};
    int ok = ((ccall_handler)link->cfunc)(&res, argc, argtypes, argvals);
    if (ccalls_abort_requested) {
        ccalls_abort_requested = 0;
        if (ok) EMI(0, EMI_CCALL_ABORT);
        return 0;
    }
    if (!ok) return 0;

    DVAL out;
    if (push) {
        if (res.type == CCT_INT && mode >= BT_INTEGER && mode <= BT_TIME) {
            out = xo_scalar(mode, (int32_t)res.value);
        } else {
            DVAL *r = ccalls_convert_result(&res, mode);
            if (r == nullptr) return 0;
            out = *r;
        }
    }
    // Cells without bodies or pointers are dropped by lowering the size.
    if (owns & (DVAL_ABSP_BIT | DVAL_RELP_BIT | DVAL_SINX_BIT))
        exec_popn(xstk, argc);
    else
        xstk->cells->numused -= argc;
    if (push && !xo_push1(xstk, &out)) {
        dutl_free(&out);
        return 0;
    }
    return 1;
}

// The plain call of the CCALL or PCCALL at xcon->pc.
inline int ccalls_exec_plain(XCON *xcon, LINK *link) {
    const INST *inst = xcon->pc;
    int mode = (int)(inst->word & 0xFF);
    return ccalls_plain_call(xcon, link, xo_count(inst), mode,
                             !(mode == BT_VOID || xo_opc(inst) == OPC_PCCALL));
}
