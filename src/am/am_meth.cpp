// Method attributes: the module attr:<row id> of a method attribute is
// reused while it is current, loaded from the compiled object kept in the
// attribute row, or compiled from the attribute's source text (and its object
// stored in the row for later processes), then its function is run.
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "am.h"
#include "amac.h"
#include "dbcv.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "mgrs.h"
#include "mtx.h"

namespace {

// What a loaded module was made from: the attribute's stored modify time
// and a hash of its stored text, as read then. Clocks of the engines that
// write the rows may differ, so the stored values are compared, never
// "newer than". The text is compared again once after each time other
// engines' commits or a cache reset were seen (a change within one second
// keeps the modify time).
struct METH_STAMP {
    int32_t modify_time;
    size_t text_hash;
    unsigned checked;  // the generation it was last compared in
};
std::unordered_map<int32_t, METH_STAMP> g_stamps;
unsigned g_generation = 1;

void next_generation(void) {
    g_generation++;
}

size_t text_hash(atid a) {
    const char *text = dbat_textval(a.id, a.table);
    return std::hash<std::string_view>{}(text ? text : "");
}

// Notes what the module of a was just loaded or compiled from.
void stamp(atid a) {
    static bool hooked = false;
    if (!hooked) {
        Mgr_on_reset(next_generation);
        hooked = true;
    }
    g_stamps[a.id] = METH_STAMP{dbat_mod_time(a.id, a.table), text_hash(a), g_generation};
}

// The loaded module of the attribute when it was made from the attribute
// as it is stored; -1 otherwise (a stale one is unloaded).
int32_t current_module(atid a) {
    // A stamp of 0 only finds the module; the largest time unloads it.
    int32_t objid = amac_check_reload(a.id, nullptr, 0);
    if (objid < 0) return -1;
    auto it = g_stamps.find(a.id);
    bool same = it != g_stamps.end() && it->second.modify_time == dbat_mod_time(a.id, a.table);
    if (same && it->second.checked != g_generation) {
        same = it->second.text_hash == text_hash(a);
        it->second.checked = g_generation;
    }
    if (same) return objid;
    g_stamps.erase(a.id);
    return amac_check_reload(a.id, nullptr, std::numeric_limits<time_t>::max());
}

// The stored compiled object: 1 present (blob and its whole size set), 0
// none or empty, -1 a read failure or a damaged object (its message stands).
int stored_object(atid a, const char **blob, size_t *size) {
    int tag = etag_new();
    int rc = 0;
    if (dbat_has_binval(a.id, a.table)) {
        const unsigned char *b = (const unsigned char *)dbat_binval(a.id, a.table);
        if (!emi_empty(tag)) {
            rc = -1;
        } else if (b[0] != '\0' || b[1] != '\0' || b[2] != '\0' || b[3] != '\0') {
            uint32_t len = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
            *blob = (const char *)b;
            *size = (size_t)len + 4;
            rc = 1;
        }
    } else if (!emi_empty(tag)) {
        rc = -1;
    }
    etag_delete(tag);
    return rc;
}

// Loads the stored object as the attribute's module: its index, NO_STORED
// when there is none, LOAD_FAILED when it cannot be read or loaded.
enum { NO_STORED = -1, LOAD_FAILED = -2 };
int32_t load_stored(atid a, MTXID mtx) {
    const char *blob = nullptr;
    size_t size = 0;
    int rc = stored_object(a, &blob, &size);
    if (rc < 0) return LOAD_FAILED;
    if (rc == 0) return NO_STORED;
    int32_t objid = amac_load_blob(mtx, blob, size, a.id);
    if (objid < 0) return LOAD_FAILED;
    stamp(a);
    return objid;
}

// The attribute's source: its stored value decoded, a generic holding a
// string, compiled into its module.
int32_t compile_text(atid a, MTXID mtx) {
    const char *text = dbat_textval(a.id, a.table);
    if (text == nullptr) return OBJID_BAD;
    DVAL cell;
    memset(&cell, 0, sizeof cell);
    if (dutl_asc2dval(mtx, text, &cell) == nullptr) return OBJID_BAD;
    const char *str = nullptr;
    if (dval_is_generic(&cell) && dval_gbt_of(&cell) == BT_STRING && dval_is_init(&cell) && cell.ptrval)
        str = dstr_text((const dstr *)cell.ptrval);
    if (str == nullptr) {
        dutl_free(&cell);
        EMI(2, EMI_AM_TYPE_MISMATCH);
        return OBJID_BAD;
    }
    std::string source = str;
    dutl_free(&cell);
    int32_t objid = amac_compile(mtx, source.c_str(), a.id);
    if (objid < 0) return OBJID_BAD;
    stamp(a);
    return objid;
}

}  // namespace

void Am_forget_method(int32_t id) {
    g_stamps.erase(id);
}

int Am_invoke_method(atid a, const char *fname, idrargs *args, MTXID mtx, DVAL *out) {
    if (fname == nullptr || args == nullptr) {
        EMI(2, EMI_AM_NO_NAME, "Am_invoke_method");
        return 0;
    }
    return Am_run_method(a, fname, args, mtx, out);
}

int Am_invoke_bool_method(atid a, const char *fname, idrargs *args, MTXID mtx) {
    DVAL res;
    memset(&res, 0, sizeof res);
    if (!Am_run_method(a, fname, args, mtx, &res)) return 0;
    int bt = dval_is_generic(&res) ? dval_gbt_of(&res) : dval_bt_of(&res);
    if (dval_is_init(&res) && bt == BT_BOOLEAN) return res.ival != 0 ? 1 : 0;
    EMI(2, EMI_AM_METHOD_RESULT_TYPE, fname ? fname : "");
    return 0;
}

int Am_run_method(atid a, const char *fname, idrargs *args, MTXID mtx, DVAL *out) {
    if (a == dbat_bad_atid || a == dbat_null_atid) return 0;
    int32_t objid = current_module(a);
    if (objid < 0) {
        objid = load_stored(a, mtx);
        if (objid == LOAD_FAILED) return 0;
    }
    if (objid < 0) {
        objid = Am_compile_method(a, mtx, 1);
        if (objid == OBJID_BAD) {
            EMI(2, EMI_AM_METHOD_COMPILE, fname ? fname : "");
            return 0;
        }
    }
    return amac_run(mtx, objid, fname, args, out) ? 1 : 0;
}

int32_t Am_compile_method(atid a, MTXID mtx, int force) {
    if (a == dbat_bad_atid || a == dbat_null_atid) return OBJID_BAD;
    if (!force && dbat_has_binval(a.id, a.table)) {
        int32_t objid = current_module(a);
        if (objid >= 0) return objid;
        objid = load_stored(a, mtx);
        if (objid == LOAD_FAILED) return OBJID_BAD;
        if (objid >= 0) return objid;
    }
    int h = Mgr_start_tx();
    if (h == 0) return OBJID_BAD;
    int32_t objid = compile_text(a, mtx);
    const unsigned char *object = objid == OBJID_BAD ? nullptr : amac_get_object(objid);
    if (object == nullptr || !dbat_set_binval(a.id, a.table, object)) {
        Mgr_cancel_tx(h);
        return OBJID_BAD;
    }
    return Mgr_commit_tx(h) ? objid : OBJID_BAD;
}

int Am_attr_compile(CVID cv, const char *name, int force) {
    if (cv == 0) return 0;
    atid a = Am_find_attr(cv, name, 0);
    if (a == dbat_bad_atid) return 0;
    if (a == dbat_null_atid) {
        const char *full = dbcv_cv_fullname(cv);
        EMI(2, EMI_AM_NO_ATTR, name, full ? full : "");
        return 0;
    }
    MTXID m = mtx_open(__FILE__, __LINE__);
    if (m == MTXID_BAD) return 0;
    int32_t objid = Am_compile_method(a, m, force);
    mtx_close(m);
    return objid == OBJID_BAD ? 0 : 1;
}
