// Shared inside the binding-site manager.
#pragma once
#include <cstdint>

typedef uint32_t CVID;
typedef uint32_t BSID;

// The orphan walk is running: Bsm_unbind skips its orphan check then (and
// while the rebind flag is set).
void bsm_set_orphan_walk(int on);
int bsm_skip_orphan_check(void);
// The checks of a bind or rebind in project before any work: a project
// outside the built-in model, for a child an owner of the site that is the
// project or a member of it, write access and "cv_modify" on the project.
bool bsm_may_bind_in(BSID bs, CVID project, CVID child);
// The checks of binding child (not 0) at bs: a site and a child with rows,
// the bind right on the child and "bsite_bind" on the project (a bind) or
// on the site's owner (a rebind, rebind not 0).
bool bsm_may_bind_child(BSID bs, CVID project, CVID child, int rebind);

// The checks a bind (rebind 0) or rebind of child at site in project made
// before its transactions; project 0: none in force.
struct bsm_bind_checks {
    BSID site;
    CVID project;
    CVID child;
    int rebind;
};
// Puts c in force while an operation runs; answers the checks in force
// before, which the operation puts back when it ends.
bsm_bind_checks bsm_set_checks(bsm_bind_checks c);
// Inside the transaction of a write that binds child (0: unbinds) at site
// in project: the rows of the project, the site's owner and the child
// locked and read again past every cache, the smaller id first, the site
// read again from its table, and the checks in force for this project made
// again on them. false refused, with the failing check's message.
bool bsm_lock_binding(BSID site, CVID project, CVID child);
// Inside the transaction of a change to owner's sites: the owner's row
// locked and read again, and the cached row of the site next (0: none)
// dropped, so that the checks read it from its table. false with a message
// when the owner's row is gone or cannot be read.
bool bsm_lock_owner(CVID owner, BSID next);
// Inside the transaction of a change to site: its owner's row locked and
// read again and the site read again from its table. The owner; 0 with a
// message when the site or the owner's row is gone or cannot be read.
CVID bsm_lock_site(BSID site);
// Pushes EMI_BSM_NOT_AVAILABLE naming the operation; 0.
int bsm_not_available(const char *name);
// A caller error a script can reach: EMI_BSM_BAD_ARG naming the argument
// and the operation; false.
bool bsm_bad_arg(const char *arg, const char *op);
// Cancels the manager transaction tx and answers result.
uint32_t bsm_cancel(int tx, uint32_t result);
// The object's subsystem is the built-in model's ("IDS").
bool bsm_is_builtin_model(CVID cvid);
// A site without a row reads as owner 0: such a site and an object
// version without a row fail with a message (nothing would be written).
bool bsm_site_exists(BSID bs, CVID owner);
bool bsm_cv_exists(CVID cvid);
