// Manager transactions and events: the bracket every manager operation that
// writes the repository runs in, and the events told to the script module
// repevent (queued inside a transaction, flushed after the outermost commit,
// dropped after the outermost cancel, reported at once outside one).
#pragma once
#include <cstdint>

#include "mtx.h"

// Event kinds: the numbers are fixed (18 to 29 and 31 are unused).
enum MGR_EVENT {
    MGR_EV_ATTR_CREATED = 0,
    MGR_EV_ATTR_DELETED = 1,
    MGR_EV_ATTR_RENAMED = 2,
    MGR_EV_ATTR_SET = 3,
    MGR_EV_SUCC_CREATED = 4,  // told to the successor
    MGR_EV_CV_CREATED = 5,
    MGR_EV_CV_DELETED = 6,
    MGR_EV_SUCC_REMOVED = 7,  // told to the successor
    MGR_EV_CV_DERIVED = 8,
    MGR_EV_STATUS_CHANGED = 9,
    MGR_EV_CV_UIDATA_SET = 10,
    MGR_EV_BINDING_CHANGED = 11,
    MGR_EV_BS_CREATED = 12,
    MGR_EV_BS_DELETED = 13,
    MGR_EV_BS_DESCRIPTOR_SET = 14,
    MGR_EV_BS_TAG_SET = 15,
    MGR_EV_BS_ORDER_CHANGED = 16,
    MGR_EV_BS_UIDATA_SET = 17,
    MGR_EV_ATTR_MTIME_SET = 30,
    MGR_EV_REL_CREATED_SRC = 32,
    MGR_EV_REL_REMOVED_SRC = 33,
    MGR_EV_REL_CREATED_DST = 34,
    MGR_EV_REL_REMOVED_DST = 35,
    MGR_EV_PRED_CREATED = 36,  // told to the predecessor
    MGR_EV_PRED_REMOVED = 37,  // told to the predecessor
};

// Basetypes of an event's object and argument: compver 7, bindsite 4, and 17
// for an argument that is a text or nothing.
enum { MGR_BT_BINDSITE = 4, MGR_BT_COMPVER = 7, MGR_BT_NONE = 17 };

// Starts a (nested) transaction: its handle, the level it opened (1 for the
// outermost), or 0 with a message when the data-base layer refuses (a
// cancelled inner level is pending, or BEGIN failed).
int Mgr_start_tx(void);
// Commits the level of handle. 1 done (after the outermost commit the queued
// events are flushed); 0 when refused because an inner level was cancelled
// (the level is cancelled, message 15400), when the outermost COMMIT failed
// (rolled back, the queued events dropped) or for a handle that is not the
// open level (with its message).
int Mgr_commit_tx(int handle);
// Cancels the level of handle and dooms the outer ones; after the outermost
// the queued events are dropped. The data-base layer's result.
int Mgr_cancel_tx(int handle);
// 1 while any transaction level is open.
int Mgr_in_tx(void);
// Cancels the whole open transaction, whatever its depth (1 when none is open).
int Mgr_cancel_all(void);
// Before each request: a session whose data-base connection was lost is
// opened again (one attempt per request, at most one a second), a lost
// transaction counting as cancelled; the settled outcome of a COMMIT whose
// answer was lost is on the error stack (dbs_reopen). Then, outside a
// transaction, the change counter is compared: caches hold nothing that
// another engine committed over (dbt_check_changes).
void Mgr_before_request(void);

// Tells an event: kind, the object (basetype compver or bindsite, its id),
// the argument (basetype compver or bindsite and its id, or MGR_BT_NONE with
// text or nil). 1 when repevent's function ran; 0 when the event was filtered
// out or could not be delivered (a warning is pushed then).
int Mgr_report_event(int kind, int objtype, uint32_t objid, int argtype, uint32_t argid, const char *text);

// The event filter: 1 lets the event through. Nil (the default) passes every
// event; the attribute manager installs the model's suppression list.
typedef int (*MGR_EVENT_FILTER)(int kind, int objtype, uint32_t objid, const char *text);
void Mgr_set_event_filter(MGR_EVENT_FILTER filter);

// Empties the caches of the data-base layer, then every manager cache
// registered with Mgr_on_reset, in the order of registration.
void Mgr_reset_caches(void);
typedef void (*MGR_RESET_FN)(void);
// Registers a manager's cache reset; registering twice is one entry.
void Mgr_on_reset(MGR_RESET_FN fn);

// The process-wide pool of transactions and events (MTXID_BAD when it
// cannot be opened).
MTXID Mgr_get_mtx(void);
