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
