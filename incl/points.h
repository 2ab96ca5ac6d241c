// Upward points: the hooks through which a lower layer calls code of a higher
// one. Each program fills one ZEM_POINTS with what it offers and hands it to
// points_install; a point left nil keeps the lower layer's default. The
// layers and every point's installer are described in docs/layers.md.
#pragma once
#include "acs.h"
#include "bsm.h"
#include "bsm_jobs.h"
#include "ccalls.h"
#include "cvm.h"
#include "dbcv_struct.h"
#include "dbcv.h"
#include "dbre.h"
#include "exec.h"
#include "exec_meth.h"
#include "idrintr.h"
#include "mgrs.h"
#include "mtx.h"
#include "omgr.h"
#include "rfc.h"
#include "rfcall.h"
#include "rfcsrv.h"
#include "sqlc.h"
#include "trace.h"

// One row per point: X(type, field, setter); the setter takes the field.
// A new point is one more row.
#define ZEM_POINT_LIST(X)                                                                \
    /* memory contexts: nil, a failed allocation fails at once */                        \
    X(MTX_OOM_HOOK, oom, mtx_set_oom_hook)                                               \
    /* module set: nil, module string constants fail with EMI_OMGR_NO_STRING_MAKER */    \
    X(OMGR_STRMAKER, strmaker, omgr_set_strmaker)                                        \
    /* compver and bindsite methods: nil, CV and BSITE fail (EMI_XO_NOT_AVAILABLE) */    \
    X(const EXEC_METH *, cv_methods, exec_register_methods)                              \
    X(const EXEC_METH *, bsite_methods, exec_register_methods)                           \
    /* built-in functions of CCALL: nil, none (EMI_CCALL_UNKNOWN_FUNC) */                \
    X(const CCALL_ROW *const *, ccall_table, ccalls_set_master_table)                    \
    /* trace and abort stream: nil, stderr */                                            \
    X(EXEC_LOG_STREAM, log_stream, exec_set_log_stream_hook)                             \
    /* RFCALL and PRFCALL: nil, they fail with EMI_XO_BAD_OPCODE */                      \
    X(const EXEC_RFC_HOOKS *, rfc_calls, exec_set_rfc_hooks)                             \
    /* the engine's main program: each nil member keeps its default */                   \
    X(const IDRMAIN_POINTS *, main_program, idrintr_set_points)                          \
    /* incoming requests: nil, a request fails */                                        \
    X(RFC_REQHANDLER, request_handler, Rfc_set_request_handler)                          \
    /* once per event-loop round: nil, nothing */                                        \
    X(RFC_LOOPHOOK, loop_hook, Rfc_set_loop_hook)                                        \
    /* frames read from connections: nil, they are read and not handed on */             \
    X(RFC_DISPATCHFN, dispatch, rfc_set_dispatch)                                        \
    /* a role's privileges: nil, the security manager's script function */               \
    X(RFC_PRIVLOOKUP, privilege_lookup, Rfc_set_privilege_lookup)                        \
    /* a transaction whose owner is gone: nil, held requests wait out their bound */     \
    X(RFC_TXCANCEL, tx_cancel, Rfc_set_tx_cancel)                                        \
    /* before each request that runs: nil, nothing */                                    \
    /* before a data-base call that may wait on locks: nil, nothing */                   \
    X(sqlc_wait_fn, db_wait, sqlc_set_wait_hook)                                         \
    X(RFC_BEFOREFN, before_request, Rfc_set_before_request)                              \
    /* before exit 3 on SIGINT or SIGTERM: nil, nothing */                               \
    X(RFC_SHUTDOWNFN, shutdown, Rfc_set_shutdown_hook)                                   \
    /* what access control reads and runs of the managers: each nil member keeps */      \
    /* its default (own attribute rows, data-base transactions, failing messages) */     \
    X(const ACS_POINTS *, acs, acs_set_points)                                           \
    /* binding sites of derive, delete and copy_parts: each nil member keeps its */      \
    /* default (nothing to do without sites, else a failure with a message) */           \
    X(const CVM_BSITE_POINTS *, cvm_bsites, Cvm_set_bsite_points)                        \
    /* status names in the combined children query: nil, "" for 0, else "0x%04X" */      \
    X(DBCV_STATUS_NAME, status_name, dbcv_set_status_name)                               \
    /* the schema's keyed names and tables: nil, none keyed, raw queries read nothing */ \
    X(const DBCV_SCHEMA *, dbcv_schema, dbcv_set_schema)                                 \
    /* events held back by the model's list: nil, every event is told */                 \
    X(MGR_EVENT_FILTER, event_filter, Mgr_set_event_filter)                              \
    /* the modify time after all relations of an object went: nil, nothing */            \
    X(DBRE_TOUCH, dbre_touch, dbre_set_touch)                                            \
    /* scheduler jobs of rebinding: each nil member fails (EMI_CCALL_NOT_BUILT) */       \
    X(const BSM_JOB_HOOKS *, bsm_jobs, Bsm_set_job_hooks)                                \
    /* rebinding: each nil member fails (EMI_BSM_NOT_AVAILABLE) */                       \
    X(const BSM_REBIND_POINTS *, bsm_rebind, Bsm_set_rebind_points)

struct ZEM_POINTS {
#define X(type, field, setter) type field;
    ZEM_POINT_LIST(X)
#undef X
};

// Installs every point that p sets; the others stay as they are.
inline void points_install(const ZEM_POINTS *p) {
#define X(type, field, setter) \
    if (p->field) (void)setter(p->field);
    ZEM_POINT_LIST(X)
#undef X
}
