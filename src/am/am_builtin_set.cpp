// Writing and clearing the built-in attributes: columns of the object-version
// row changed in one manager transaction, type, status and name changes going
// through the object-version manager.
#include <string>

#include "acs.h"
#include "am.h"
#include "cvm.h"
#include "dbcv.h"
#include "dstr.h"
#include "emi.h"
#include "mgrs.h"
#include "rfc.h"

namespace {

// The privilege bit that allows writing read-only built-in attributes.
constexpr unsigned kWriteReadOnly = 0x4000u;

enum { C_CREATE_TIME, C_CVTYPE, C_IS_ASM, C_IS_MODEL, C_IS_PRODUCT, C_MODIFY_TIME, C_NAME, C_OWNER };
enum { C_RELEASE = 8, C_STATUS, C_SUBSYSTEM, C_VERSION };

// Writes the column of row from the plain value (an integer or a text).
int write_column(CVID cvid, int column, int32_t ival, const char *text) {
    std::string t = text ? text : "";
    switch (column) {
        case C_CREATE_TIME:
            return dbcv_set_create_time(cvid, ival);
        case C_CVTYPE:
            return dbcv_set_cvtype(cvid, t.c_str());
        case C_IS_PRODUCT:
            return dbcv_set_is_product(cvid, ival != 0);
        case C_MODIFY_TIME:
            return dbcv_set_modify_time(cvid, ival);
        case C_NAME:
            return dbcv_set_name(cvid, t.data());
        case C_OWNER:
            return dbcv_set_owner(cvid, t.c_str());
        case C_RELEASE:
            return dbcv_set_release(cvid, t.c_str());
        case C_STATUS:
            return 1;  // stored by the status change
        case C_SUBSYSTEM:
            return dbcv_set_subsystem(cvid, t.c_str());
        case C_VERSION:
            return dbcv_set_version(cvid, t.data());
        default:
            // is_asm and is_model have no setter: they follow the type.
            EMI(2, EMI_AM_READ_ONLY, "is_asm/is_model");
            return 0;
    }
}

int fail(int tx) {
    Mgr_cancel_tx(tx);
    return 0;
}

}  // namespace

int Am_set_builtin_attr(CVID cvid, const am_builtin_attr *row, const DVAL *value) {
    if (cvid == 0 || row == nullptr || value == nullptr) {
        EMI(2, EMI_CVM_NO_OBJECT, "Am_set_builtin_attr", std::to_string(cvid).c_str());
        return 0;
    }
    MTXID mtx = Am_get_mtx();
    if (mtx == MTXID_BAD) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    const am_attype *type = Am_builtin_attype(row->type);
    if (type == nullptr) return fail(tx);
    if (row->read_only && !((acs_session_privileges() & kWriteReadOnly))) {
        EMI(2, EMI_AM_READ_ONLY, row->name);
        return fail(tx);
    }
    if (!dval_is_generic(value) || dval_gbt_of(value) != type->basetype) {
        EMI(2, EMI_AM_TYPE_MISMATCH);
        return fail(tx);
    }
    // The type's change_builtin may replace the value: the copy lives in a
    // context of this write.
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return fail(tx);
    DVAL v = *value;
    int ok = Cvm_change_builtin(cvid, row->name, &v, tmp);
    int32_t ival = (int32_t)v.ival;
    std::string text;
    if (ok && type->basetype == BT_STRING) {
        DVAL plain = v;
        plain.tword &= ~DVAL_GENERIC_BIT;
        const char *t = dstr_dval_text(&plain);
        text = t ? t : "";
    }
    mtx_close(tmp);
    if (!ok) return fail(tx);
    if (row->column == C_CREATE_TIME && std::string(Rfc_get_role() ? Rfc_get_role() : "") != "zem_admin") {
        EMI(2, EMI_AM_CREATE_TIME_UPDATE);
        return fail(tx);
    }
    if (row->column == C_CVTYPE && !Cvm_set_type_by_name(cvid, text.c_str())) return fail(tx);
    if (row->column == C_STATUS && !Cvm_set_status(cvid, text.c_str())) return fail(tx);
    if (!write_column(cvid, row->column, ival, text.c_str())) return fail(tx);
    if (row->column != C_CREATE_TIME && row->column != C_MODIFY_TIME && !Cvm_touch(cvid)) return fail(tx);
    Mgr_report_event(MGR_EV_ATTR_SET, MGR_BT_COMPVER, cvid, MGR_BT_NONE, 0, row->name);
    return Mgr_commit_tx(tx);
}

int Am_clear_builtin_attr(CVID cvid, const am_builtin_attr *row) {
    if (cvid == 0 || row == nullptr) {
        EMI(2, EMI_CVM_NO_OBJECT, "Am_clear_builtin_attr", std::to_string(cvid).c_str());
        return 0;
    }
    if (!Am_builtin_attr_present(cvid, row)) return 0;
    if (row->column != C_IS_PRODUCT && row->column != C_RELEASE) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    int ok = row->column == C_IS_PRODUCT ? dbcv_set_is_product(cvid, -1) : dbcv_set_release(cvid, nullptr);
    if (!ok) return fail(tx);
    return Mgr_commit_tx(tx);
}
