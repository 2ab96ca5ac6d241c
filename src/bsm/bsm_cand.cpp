// What may be bound at a site (candidates, labels, the descriptor's parts)
// and the three times of a binding.
#include <cstring>

#include "am.h"
#include "bsm.h"
#include "bsm_int.h"
#include "dbcv.h"
#include "dutl.h"
#include "emi.h"
#include "interp.h"
#include "mgrs.h"

namespace {

// Runs the type's method name (bindsite bs) into result, or the default
// when the type has none; then checks that result is an array of want.
int by_type(const char *op, const char *name, MTXID mtx, BSID bs, DVAL *result, int want,
            int (*dflt)(MTXID, BSID, DVAL *)) {
    if (mtx == MTXID_BAD || !mtx_is_open(mtx)) return bsm_bad_arg("context", op);
    if (bs == BSM_ID_BAD) return bsm_bad_arg("site", op);
    if (result == nullptr) return bsm_bad_arg("result", op);
    // No type, whether unreadable or 0, ends the call here without a message of its own, before a
    // method is looked up.
    CVID type = dbbs_type(bs);
    if (type == BSM_ID_BAD || type == 0) return 0;
    atid m = Am_find_method(type, name);
    // The two special answers differ: a bad id is a failed lookup and fails the call, while a null
    // id means that the type has no such method and leads to the default.
    if (m == dbat_bad_atid) return 0;
    int ok;
    if (m == dbat_null_atid) {
        ok = dflt(mtx, bs, result);
    } else {
        idrargs *args = interp_new_args(mtx);
        if (args == nullptr) return 0;
        ok = interp_add_int(args, (int32_t)bs, BT_BSITE) && Am_invoke_method(m, name, args, mtx, result);
        interp_free_args(args);
    }
    if (!ok) return 0;
    // The check covers the default's result as well as the method's, so a caller that gets 1 can
    // read the array without testing its type again.
    if (!dutl_is_type(result, BT_ARRAY, want)) {
        EMI(2, EMI_BSM_METHOD_RESULT_TYPE, name);
        return 0;
    }
    return 1;
}

// An empty array of basetype bt in result.
int empty_array(MTXID mtx, int bt, DVAL *result) {
    // The leading 0 ends the list, so the array made from it has no elements; the text case uses a
    // null pointer in the same way.
    const int32_t none[1] = {0};
    if (bt == BT_STRING) {
        const char *const no_texts[1] = {nullptr};
        return dutl_strs2array(mtx, no_texts, result);
    }
    return dutl_vals2array(mtx, none, bt, result);
}

// Stores t as it comes: the three getters below answer 1 whatever time the lookup gave, and 0 just
// for a null result.
int time_cell(DVAL *result, int32_t t) {
    if (result == nullptr) return bsm_bad_arg("result", "bindsite.get_bind_time");
    dval_set(result, BT_TIME, INIT, MTXID_BAD, t);
    return 1;
}

}  // namespace

// Site 0 is refused here without a message, although the default called directly answers it with
// an empty array.
int Bsm_candidates(MTXID mtx, BSID bs, DVAL *result) {
    if (bs == 0) return 0;
    return by_type("bindsite.candidates", "candidates", mtx, bs, result, BT_CV, Bsm_dflt_candidates);
}

// Makes the argument checks of by_type again, because a caller can also come here directly.
int Bsm_dflt_candidates(MTXID mtx, BSID bs, DVAL *result) {
    const char *op = "bindsite.dflt_candidates";
    if (mtx == MTXID_BAD || !mtx_is_open(mtx)) return bsm_bad_arg("context", op);
    if (bs == BSM_ID_BAD) return bsm_bad_arg("site", op);
    if (result == nullptr) return bsm_bad_arg("result", op);
    if (bs == 0) return empty_array(mtx, BT_CV, result);
    char **parts = Bsm_descriptor_parts(mtx, bs);
    if (parts == nullptr) return 0;
    // A null or empty part becomes "*" in the query. A descriptor "a/b" asks for "a", "b", "*",
    // "*", and a site without a descriptor asks for four stars.
    char star[4][2] = {"*", "*", "*", "*"};
    char *p[4];
    for (int i = 0; i < 4; i++) p[i] = (parts[i] != nullptr && *parts[i] != '\0') ? parts[i] : star[i];
    entid_list ids = dbcv_query_by_parts(p[0], p[1], p[2], p[3], mtx);
    if (ids == nullptr) return 0;
    int ok = dutl_vals2array(mtx, ids, BT_CV, result);
    mtx_free(mtx, ids);
    return ok;
}

int Bsm_labels(MTXID mtx, BSID bs, DVAL *result) {
    return by_type("bindsite.labels", "labels", mtx, bs, result, BT_STRING, Bsm_dflt_labels);
}

// Hands over the parts as they are, so "a/b" gives four labels, the last two empty, and a site
// without a descriptor gives none, as its first part is null.
int Bsm_dflt_labels(MTXID mtx, BSID bs, DVAL *result) {
    if (bs == 0) return empty_array(mtx, BT_STRING, result);
    char **parts = Bsm_descriptor_parts(mtx, bs);
    if (parts == nullptr) return 0;
    return dutl_strs2array(mtx, parts, result);
}

// Cuts a copy of the descriptor at its first three slashes. "a/b" gives "a", "b", "", ""; in
// "a/b/c/d/e" the fourth part keeps the rest, "d/e". The fifth pointer stays null and ends the
// list. Without a descriptor all five are null, which callers must tell apart from a null return,
// the failure.
char **Bsm_descriptor_parts(MTXID mtx, BSID bs) {
    if (mtx == MTXID_BAD || !mtx_is_open(mtx)) {
        bsm_bad_arg("context", "Bsm_descriptor_parts");
        return nullptr;
    }
    auto parts = (char **)mtx_alloc(mtx, 5 * sizeof(char *));
    if (parts == nullptr) return nullptr;
    for (int i = 0; i < 5; i++) parts[i] = nullptr;
    const char *descr = bs != 0 ? dbbs_descriptor(bs) : nullptr;
    if (descr == nullptr || *descr == '\0') return parts;
    auto copy = (char *)mtx_copy(mtx, descr, (unsigned)strlen(descr) + 1);
    if (copy == nullptr) {
        mtx_free(mtx, parts);
        return nullptr;
    }
    // Shared by the missing parts and not taken from mtx, so a caller must neither write to a part
    // that is empty nor free it.
    static char empty[1] = "";
    parts[0] = copy;
    char *rest = copy;
    for (int i = 1; i < 4; i++) {
        char *slash = rest != nullptr ? strchr(rest, '/') : nullptr;
        if (slash == nullptr) {
            parts[i] = empty;
            // With rest null the later rounds find no slash either, and the remaining parts become
            // empty too.
            rest = nullptr;
            continue;
        }
        *slash = '\0';
        parts[i] = rest = slash + 1;
    }
    return parts;
}

int Bsm_get_bind_time(BSID bs, CVID project, DVAL *result) {
    return time_cell(result, dbbs_get_bind_time(bs, project));
}
int Bsm_get_sync_time(BSID bs, CVID project, DVAL *result) {
    return time_cell(result, dbbs_get_sync_time(bs, project));
}
int Bsm_get_wa_time(BSID bs, CVID project, DVAL *result) {
    return time_cell(result, dbbs_get_wa_time(bs, project));
}
int Bsm_set_bind_time(BSID bs, CVID project, int32_t t) {
    return dbbs_set_bind_time(bs, project, t);
}
int Bsm_set_sync_time(BSID bs, CVID project, int32_t t) {
    return dbbs_set_sync_time(bs, project, t);
}
// Unlike the two setters above, this one puts its write in a manager transaction of its own and
// cancels it when the write fails.
int Bsm_set_wa_time(BSID bs, CVID project, int32_t t) {
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    if (!dbbs_set_wa_time(bs, project, t)) return bsm_cancel(tx, 0);
    return Mgr_commit_tx(tx);
}
