// The plain built-in call, inlined into the CCALL handler: a linked call
// whose arguments need no conversion beyond their value word or text.
#pragma once
#include <cstdint>
#include <cstring>

#include "ccalls.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "exec.h"
#include "exec_ops.h"

// Shared libraries registered (every call looks them up first while any is).
extern int ccalls_nslibs;

// A string result set into the body of the set string cell d when the text
// fits its capacity (what the result's conversion and its assignment to d
// give, without a body of its own and without freeing d's): 1 done, 0 when
// the result or d is not of that kind (nothing done). Not while profiling
// is on: the assignment then runs as an instruction of its own.
inline int ccalls_place_string(const ccall_result *res, int mode, DVAL *d) {
    if (res->type != CCT_STRING || mode != BT_STRING || exec_prof.on) return 0;
    if ((d->tword & (0xFF000000u | DVAL_GENERIC_BIT | DVAL_INIT_BIT | DVAL_ABSP_BIT)) !=
            (((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT) ||
        d->ptrval == nullptr)
        return 0;
    dstr *b = (dstr *)d->ptrval;
    const char *text = res->value ? (const char *)res->value : "";
    // A text inside the body itself is left to the general path.
    uintptr_t t = (uintptr_t)text, lo = (uintptr_t)dstr_text(b);
    if (t >= lo && t < lo + b->capacity) return 0;
    size_t len = strlen(text);
    if (len + 1 > b->capacity) return 0;
    memcpy(dstr_text(b), text, len + 1);
    b->used = (uint32_t)len + 1;
    dval_put_flags(d, INIT | ABSP);
    return 1;
}

// One argument cell of a plain call as its type code and value: false
// when it is not a set integer-like, float, string or binary cell.
inline bool ccalls_plain_arg(const DVAL *c, int *type, intptr_t *value) {
    uint32_t t = c->tword;
    if ((t & (DVAL_GENERIC_BIT | DVAL_INIT_BIT)) != DVAL_INIT_BIT) return false;
    uint32_t bt = t >> DVAL_TYPE_SHIFT;
    if (bt >= BT_INTEGER && bt <= BT_TIME) {
        *type = CCT_INT;
        *value = dval_int_of(c);
    } else if (bt == BT_FLOAT) {
        *type = CCT_FLOAT;
        *value = (intptr_t)(uint32_t)(uint64_t)c->ival;
    } else if (bt == BT_STRING && (t & DVAL_ABSP_BIT) && c->ptrval != nullptr) {
        *type = CCT_STRING;
        *value = (intptr_t)dstr_text((const dstr *)c->ptrval);
    } else if (bt == BT_BINARY) {
        *type = CCT_BINARY;
        *value = (intptr_t)c->ptrval;
    } else {
        return false;
    }
    return true;
}

// Puts back on the stack a copy of the last argument that a plain call took
// from its frame cell (what the PUSH before the call would have left there):
// a call that fails leaves its arguments on the stack.
inline void ccalls_keep_last(XCON *xcon, const DVAL *last) {
    MTXID mtx = exec_get_mtx(xcon);
    DVAL c;
    c.tword = 0;
    if (mtx == MTXID_BAD || !dutl_copy(mtx, last, &c)) return;
    if (!xo_push1(xcon->xstk, &c)) dutl_free(&c);
}

// A call through a linked handler while nothing traces and no shared library
// is registered, whose arguments are all set integer-like, float, string or
// binary cells (no pointers, generics or arrays): the steps of the general
// path (ccalls_exec) without its lookups and per-argument conversion calls.
// argc, mode and push are the instruction's count, type byte and whether it
// pushes a result. -1 when the call is not of that kind (nothing has been
// done then).
//
// into, when not -1, is the stack index of the cell that the PASSIGN after
// the call assigns the result to: when it lies below the arguments and
// ccalls_place_string sets the result into it, nothing is pushed and the
// answer is 2.
//
// last, when not nil, is the frame cell of the PUSH before the call: the
// last argument, handed over as the cell itself instead of a copy on the
// stack (the other argc - 1 are on the stack).
//
// current: xcon is made the current context for the handler and again once
// it has returned (as the loop does around a handler).
[[gnu::always_inline]] inline int ccalls_plain_call(XCON *xcon, LINK *link, int argc, int mode, bool push,
                                                    int32_t into = -1, const DVAL *last = nullptr,
                                                    bool current = false) {
    if (!link->linked || exec_trace_any || ccalls_nslibs != 0) return -1;
    XSTK *xstk = xcon->xstk;
    OSEG *s = xstk->cells;
    // The arguments on the stack.
    int onstack = last != nullptr ? argc - 1 : argc;
    if (argc > CCALLS_MAX_ARGS || s->numused < onstack) return -1;
    const DVAL *first = (const DVAL *)s->elmts + (s->numused - onstack);
    int argtypes[CCALLS_MAX_ARGS];
    intptr_t argvals[CCALLS_MAX_ARGS];
    uint32_t owns = 0;
    for (int i = 0; i < onstack; i++) {
        if (!ccalls_plain_arg(first + i, &argtypes[i], &argvals[i])) return -1;
        owns |= first[i].tword;
    }
    if (last != nullptr && !ccalls_plain_arg(last, &argtypes[onstack], &argvals[onstack])) return -1;
    MTXID mtx = xcon->mtx != MTXID_BAD ? xcon->mtx : exec_get_mtx(xcon);
    if (mtx == MTXID_BAD) {
        if (last != nullptr) ccalls_keep_last(xcon, last);
        return 0;
    }

    ccall_result res = {nullptr, 0, 0, mtx};
    if (current) exec_set_current_xcon(xcon);
    int ok = ((ccall_handler)link->cfunc)(&res, argc, argtypes, argvals);
    // A handler that ran scripts may have left another context current.
    if (current) exec_set_current_xcon(xcon);
    if (ccalls_abort_requested) {
        ccalls_abort_requested = 0;
        if (ok) EMI(0, EMI_CCALL_ABORT);
        ok = 0;
    }
    DVAL out;
    int placed = 0;
    bool scalar = false;
    if (ok && push) {
        if (res.type == CCT_INT && mode >= BT_INTEGER && mode <= BT_TIME) {
            scalar = true;
        } else if (into >= 0 && into < xstk->cells->numused - onstack &&
                   (placed = ccalls_place_string(&res, mode, (DVAL *)xstk->cells->elmts + into)) != 0) {
        } else {
            DVAL *r = ccalls_convert_result(&res, mode);
            if (r == nullptr)
                ok = 0;
            else
                out = *r;
        }
    }
    if (!ok) {
        if (last != nullptr) ccalls_keep_last(xcon, last);
        return 0;
    }
    // Cells without bodies or pointers are dropped by lowering the size.
    if (owns & (DVAL_ABSP_BIT | DVAL_RELP_BIT | DVAL_SINX_BIT))
        exec_popn(xstk, onstack);
    else
        xstk->cells->numused -= onstack;
    if (placed) return 2;
    if (push && scalar) return xo_push_scalar(xstk, mode, (int32_t)res.value);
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
