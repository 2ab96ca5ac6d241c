// The interpreter's remote call instructions (RFCALL, PRFCALL). They reach the
// RFC layer through hooks that the layer installs (the interpreter sits below it).
#pragma once
#include "exec.h"
#include "mtx.h"

struct EXEC_RFC_HOOKS {
    // Request prefix (static text) or nil with a message.
    const char *(*build_request)(int callkind, int rettype, const char *module, const char *function);
    // One call: result body in mtx (nil, 0 for none); 1/0.
    int (*call_by_name)(MTXID mtx, const char *addr, int timeout, const char *body, int bodylen,
                        char **result, int *resultlen);
};

// Installs the hooks and the handlers of RFCALL and PRFCALL.
void exec_set_rfc_hooks(const EXEC_RFC_HOOKS *hooks);
int exec_op_rfcall(XCON *xcon);
