// Helpers of the object-version manager: type methods, security arguments,
// the manager pool, name lists and argument checks.
#include <algorithm>

#include "acs.h"
#include "am.h"
#include "cvm_int.h"
#include "dbcv.h"
#include "dbt.h"
#include "dstr.h"
#include "emi.h"

namespace cvm {

// Every argument list starts with the object's own id; later cv, str and cell calls append after
// it, so call them in parameter order. If the list can't be made, args stays null and those calls
// do nothing.
MethArgs::MethArgs(MTXID mtx, CVID obj) {
    args = interp_new_args(mtx);
    if (args) interp_add_int(args, (int32_t)obj, BT_CV);
}

MethArgs::~MethArgs() {
    if (args) interp_free_args(args);
}

void MethArgs::cv(CVID id) {
    if (args) interp_add_int(args, (int32_t)id, BT_CV);
}

void MethArgs::str(const char *text) {
    if (args) interp_add_string(args, text ? text : "");
}

void MethArgs::cell(const DVAL *value) {
    if (args) interp_add_dval(args, value);
}

namespace {

// The method's reference: METH_ERROR, METH_ABSENT or METH_TRUE with *a set.
int find(CVID obj, const char *name, MethArgs &args, atid *a) {
    *a = Am_find_method(obj, name);
    // Both lookup outcomes are tested before the argument list, so a missing method reports
    // METH_ABSENT even when args is null.
    if (*a == dbat_bad_atid) return METH_ERROR;
    if (*a == dbat_null_atid) return METH_ABSENT;
    // The argument list could not be made: nothing can run.
    return args.args ? METH_TRUE : METH_ERROR;
}

}  // namespace

int bool_method(CVID obj, const char *name, MethArgs &args) {
    atid a;
    int found = find(obj, name, args, &a);
    if (found != METH_TRUE) return found;
    return Am_invoke_bool_method(a, name, args.args, interp_args_mtx(args.args)) ? METH_TRUE : METH_FALSE;
}

// Unlike bool_method, a zero return from the invocation becomes METH_ERROR, and the caller picks
// the memory context.
int value_method(CVID obj, const char *name, MethArgs &args, MTXID mtx, DVAL *out) {
    atid a;
    int found = find(obj, name, args, &a);
    if (found != METH_TRUE) return found;
    return Am_invoke_method(a, name, args.args, mtx, out) ? METH_TRUE : METH_ERROR;
}

void SecArgs::add(const char *name, const char *value) {
    names.emplace_back(name);
    values.emplace_back(value ? value : "");
}

// The pointers lead into this object's own strings, so call this after the last add and keep the
// object alive while they are used. A null entry ends the array.
char **SecArgs::names_ptr() {
    n.clear();
    for (std::string &s : names) n.push_back(s.data());
    n.push_back(nullptr);
    return n.data();
}

char **SecArgs::values_ptr() {
    v.clear();
    for (std::string &s : values) v.push_back(s.data());
    v.push_back(nullptr);
    return v.data();
}

// Opened on first use and then shared by later callers; a failed open leaves MTXID_BAD, so the
// next call tries again.
MTXID pool(void) {
    static MTXID mtx = MTXID_BAD;
    if (mtx == MTXID_BAD) mtx = MTX_OPEN();
    return mtx;
}

const char *cell_text(const DVAL *cell) {
    if (!dval_is_init(cell) || dval_gbt_of(cell) != BT_STRING) return nullptr;
    DVAL plain = *cell;
    // The bit is cleared on a copy, leaving the caller's cell unchanged.
    plain.tword &= ~DVAL_GENERIC_BIT;
    return dstr_dval_text(&plain);
}

int string_result(MTXID mtx, const char *text, DVAL *out) {
    dstr *d = dstr_create(mtx, text ? text : "", 0);
    if (d == nullptr) return 0;
    out->tword = ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    out->utlval = mtx;
    out->ptrval = d;
    return 1;
}

// Zero and CVM_BAD_ID are refused before the cache lookup.
bool need_object(CVID cvid, const char *op) {
    if (cvid != 0 && cvid != CVM_BAD_ID && dbcv_cache_lookup(cvid, 1) != nullptr) return true;
    EMI(2, EMI_CVM_NO_OBJECT, op, std::to_string((int32_t)cvid).c_str());
    return false;
}

bool need_name(const char *name, const char *op) {
    if (name != nullptr && *name != '\0') return true;
    EMI(2, EMI_CVM_NO_NAME, op);
    return false;
}

}  // namespace cvm

int Cvm_lock_ids(CVID *ids, int n, const std::function<void(CVID)> &gone) {
    // Sorting reorders the caller's array. It makes all callers lock rows in the same order, so
    // two sessions locking the same pair can't deadlock on each other here.
    std::sort(ids, ids + n);
    // Needs n of at least 2. Any result but 1 skips the row locks.
    int rc = Acs_share_policy(ids[n - 2], ids[n - 1]);
    for (int k = 0; k < n && rc == 1; k++) {
        // Zeros and repeats are skipped: {7, 0, 7} sorts to {0, 7, 7} and locks only row 7.
        if (ids[k] == 0 || (k > 0 && ids[k] == ids[k - 1])) continue;
        rc = dbcv_lock_rows(ids[k], 0);
        if (rc == 0) {
            // Another engine deleted it: the cached row is gone too.
            dbcv_cache_invalidate(ids[k]);
            gone(ids[k]);
        }
    }
    // The status read before may be another engine's older one.
    Acs_reset_status_cache();
    if (rc == 1) Acs_refresh_policy();
    return rc == 1 ? 1 : 0;
}

int Cvm_lock_rows(CVID a, CVID b, const char *op) {
    CVID ids[2] = {a, b};
    return Cvm_lock_ids(
        ids, 2, [op](CVID id) { EMI(2, EMI_CVM_NO_OBJECT, op, std::to_string((int32_t)id).c_str()); });
}

int Cvm_check_locked(CVID a, CVID b, const char *op, const std::function<bool()> &check) {
    int level = dbt_start();
    if (level == 0) return 0;
    // The check runs only once both rows are locked. It must not write, because the commit below
    // runs even when it returns false.
    bool ok = Cvm_lock_rows(a, b, op) && check();
    // Nothing was written: the commit only lets the rows go.
    return dbt_commit(level) && ok ? 1 : 0;
}
