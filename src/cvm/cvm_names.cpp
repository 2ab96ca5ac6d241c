// Names of object versions (full, object and display names through the
// type's methods), the change of a built-in attribute, user-interface data
// and the modify time.
#include <cstring>
#include <ctime>
#include <string>

#include "cvm_int.h"
#include "dbcv.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "mgrs.h"

using namespace cvm;

namespace {

// objectname and displayname: the type object's method of that name, else
// the full name.
int name_by_method(CVID cvid, const char *method, MTXID mtx, DVAL *result) {
    // The result is made an empty string first, so the caller finds a valid string cell on the
    // failing paths too.
    string_result(mtx, "", result);
    if (cvid == 0) return 0;
    CVID type = Cvm_type_cv(cvid);
    if (type == CVM_BAD_ID) return 0;
    // A missing type gets a message here; CVM_BAD_ID returns without one from this function.
    if (type == 0) {
        EMI(2, EMI_CVM_NO_TYPE);
        return 0;
    }
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 0;
    DVAL out = {};
    int r;
    {
        // The inner block destroys args before tmp is closed below. Without it, the argument list
        // would outlive the context it was made in.
        MethArgs args(tmp, cvid);
        r = value_method(type, method, args, tmp, &out);
    }
    int ok = 0;
    if (r == METH_ABSENT) {
        // Both names fall back to the default object name, built directly in the caller's mtx.
        ok = Cvm_dflt_objectname(cvid, mtx, result);
    } else if (r == METH_TRUE) {
        if (const char *text = cell_text(&out)) {
            // The method's text lives in tmp, so it is copied to mtx before tmp closes. A failed
            // lookup or run matches neither branch and leaves ok at 0.
            ok = string_result(mtx, text, result);
        } else {
            EMI(2, EMI_CVM_METHOD_RESULT_TYPE, method);
        }
    }
    mtx_close(tmp);
    return ok;
}

// The built-in names whose values are parts of the four-part name.
bool is_name_part(const char *name) {
    for (const char *p : {"subsystem", "cvtype", "name", "version"})
        if (strcmp(name, p) == 0) return true;
    return false;
}

}  // namespace

const char *Cvm_fullname(CVID cvid) {
    if (cvid == 0) return nullptr;
    return dbcv_cv_fullname(cvid);
}

int Cvm_objectname(CVID cvid, MTXID mtx, DVAL *result) {
    return name_by_method(cvid, "objectname", mtx, result);
}

int Cvm_displayname(CVID cvid, MTXID mtx, DVAL *result) {
    return name_by_method(cvid, "displayname", mtx, result);
}

const char *Cvm_objectname_text(CVID cvid) {
    // One buffer serves all calls: the returned text holds until the next successful call
    // overwrites it, so a caller that needs it longer must copy it.
    static std::string buf;
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return nullptr;
    DVAL r = {};
    int ok = Cvm_objectname(cvid, tmp, &r);
    if (ok) buf = cell_text(&r);
    mtx_close(tmp);
    return ok ? buf.c_str() : nullptr;
}

// When there is no full name the result is still set, to an empty string, and the return value 0
// tells the caller.
int Cvm_dflt_objectname(CVID cvid, MTXID mtx, DVAL *result) {
    const char *full = Cvm_fullname(cvid);
    if (!string_result(mtx, full ? full : "", result)) return 0;
    return full != nullptr;
}

int Cvm_dflt_displayname(CVID cvid, MTXID mtx, DVAL *result) {
    return Cvm_dflt_objectname(cvid, mtx, result);
}

// value goes in and out: the change_builtin method may replace it with a value of its own. On
// every failure the caller's value stays as it was.
int Cvm_change_builtin(CVID cvid, const char *name, DVAL *value, MTXID mtx) {
    if (!need_object(cvid, "Cvm_change_builtin") || !need_name(name, "Cvm_change_builtin") ||
        value == nullptr)
        return 0;
    // Parts of the four-part name must be strings that pass the part check. Other attributes go to
    // the method unchecked.
    if (is_name_part(name)) {
        const char *text = cell_text(value);
        if (text == nullptr || !dbcv_check_partname(name, text, 1)) {
            EMI(2, EMI_CVM_BAD_NAME_PART, text ? text : "");
            return 0;
        }
    }
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 0;
    DVAL out = {};
    int r;
    {
        MethArgs args(tmp, cvid);
        args.str(name);
        args.cell(value);
        r = value_method(cvid, "change_builtin", args, tmp, &out);
    }
    // Without a method the given value is accepted unchanged. A failed lookup or run leaves ok at
    // 0.
    int ok = r == METH_ABSENT;
    if (r == METH_TRUE) {
        // The method's value is stored instead: it must be of the attribute's
        // basetype and outlive the method's context.
        if (!dval_is_init(&out) || dval_gbt_of(&out) != dval_gbt_of(value)) {
            EMI(2, EMI_AM_TYPE_MISMATCH);
        } else {
            // Copied into a local cell first, and *value is replaced after the copy has succeeded.
            // The copy must be made before tmp closes, as the method's value may have its body
            // there.
            DVAL copy = {};
            ok = dutl_copy(mtx, &out, &copy);
            if (ok) {
                copy.tword |= DVAL_GENERIC_BIT;
                *value = copy;
            }
        }
    }
    mtx_close(tmp);
    return ok;
}

int Cvm_touch(CVID cvid) {
    if (!need_object(cvid, "Cvm_touch")) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    // The time is set in its own transaction, which nests when the caller already has one open.
    if (!dbcv_set_modify_time(cvid, (int)time(nullptr))) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    return Mgr_commit_tx(tx);
}

int Cvm_set_ui_info(CVID cvid, const DVAL *value) {
    if (!need_object(cvid, "Cvm_set_ui_info") || value == nullptr) return 0;
    // One string in the manager's pool is kept between calls and cleared for each use, so it does
    // not need to be made again each time.
    static dstr *text = nullptr;
    if (text == nullptr) text = dstr_create(pool(), "", 0);
    if (text == nullptr) return 0;
    dstr_clear(text);
    // The text may move when it grows.
    dstr *grown = dutl_dval2asc(pool(), text, value);
    if (grown == nullptr) return 0;
    // The new address is kept before the transaction steps that can fail. Otherwise the next call
    // would clear and fill a string that has moved.
    text = grown;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    if (!dbcv_set_ui_info(cvid, dstr_text(text))) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    Mgr_report_event(MGR_EV_CV_UIDATA_SET, MGR_BT_COMPVER, cvid, MGR_BT_NONE, 0, nullptr);
    return Mgr_commit_tx(tx);
}

int Cvm_ui_info(MTXID mtx, CVID cvid, DVAL *result) {
    if (!need_object(cvid, "Cvm_ui_info")) return 0;
    const char *text = dbcv_ui_info(cvid);
    if (text == nullptr || *text == '\0') {
        // A void value is written by hand with no body and no context. An empty text is a success;
        // a nil text is one just when the version exists, which tells "no data" from "no such
        // version".
        result->tword = ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
        result->utlval = MTXID_BAD;
        result->ival = 0;
        return text != nullptr || dbcv_exists(cvid) == 1;
    }
    // The text is copied: decoding may read the data base again.
    const std::string copy = text;
    // The decoded value is made in the caller's mtx, so it stays valid after copy is gone. Text
    // that cannot be decoded gives 0.
    return dutl_asc2dval(mtx, copy.c_str(), result) != nullptr;
}
