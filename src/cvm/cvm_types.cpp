// Types of object versions: the root types, the super-type step, the type
// lists of a model with their cache, and the changes of type, super type and
// the project flag that types pass on.
#include <string>
#include <unordered_map>
#include <vector>

#include "cvm_int.h"
#include "dbcv.h"
#include "dbcv_struct.h"
#include "dbt.h"
#include "emi.h"
#include "mgrs.h"
#include "testhooks.h"

using namespace cvm;

namespace {

// Root types in the order of their lists.
const char *const kRootNames[3] = {"cvtype", "attype", "bstype"};
const char *const kListNames[3] = {"cvtypes", "attypes", "bstypes"};

CVID g_roots[3];
bool g_roots_known = false;

bool find_roots() {
    if (g_roots_known) return true;
    for (int i = 0; i < 3; i++) {
        CVID id = dbcv_identify("IDS", "cvtype", kRootNames[i], "1");
        if (id == CVM_BAD_ID) return false;
        if (id == 0) {
            EMI(1, EMI_CVM_NO_TYPE_CVTYPE);
            return false;
        }
        g_roots[i] = id;
    }
    g_roots_known = true;
    return true;
}

// The root type whose list is named list_name; 0 for another name.
CVID root_of_list(const char *list_name) {
    if (!find_roots()) return 0;
    for (int i = 0; i < 3; i++)
        if (std::string(list_name) == kListNames[i]) return g_roots[i];
    return 0;
}

// The list name of a root type; nil for another object.
const char *list_of_root(CVID root) {
    if (!find_roots()) return nullptr;
    for (int i = 0; i < 3; i++)
        if (root == g_roots[i]) return kListNames[i];
    return nullptr;
}

// Keys "type/list" must fit the 132-byte key buffer with its terminator.
constexpr size_t kKeyMax = 131;

struct TypeEntry {
    CVID model, type;
};
std::unordered_map<std::string, TypeEntry> g_types;
bool g_hooks_set = false;

void end_hook(int committed) {
    if (!committed) Cvm_clear_type_cache();
}

void set_hooks() {
    if (g_hooks_set) return;
    g_hooks_set = true;
    dbt_on_end(end_hook);
    Mgr_on_reset(Cvm_clear_type_cache);
}

// The cached type, 0 when the entry is missing or no longer true: the row
// must still be named type_name and be of the list's root type.
CVID cached_type(const std::string &key, CVID model, const char *list_name, const char *type_name) {
    auto it = g_types.find(key);
    if (it == g_types.end() || it->second.model != model || it->second.type == 0) return 0;
    CVID type = it->second.type;
    const cvinfo *e = dbcv_cache_lookup(type, 1);
    if (e != nullptr && std::string(e->name) == type_name && e->has_cvtype == root_of_list(list_name))
        return type;
    g_types.erase(it);
    return 0;
}

// The list object named list_name below the model's root member; 0 none.
CVID list_object(CVID model, const char *list_name) {
    CVID root = dbcv_asm_root(model);
    if (root == 0 || root == CVM_BAD_ID) return root;
    return dbcv_child_by_name(root, model, list_name);
}

// 1 when cvid is found on the super-type chain above type (type included).
int on_chain(CVID type, CVID cvid) {
    for (int links = 0; type != 0; links++) {
        if (type == cvid) return 1;
        if (links > kChainBound) {
            EMI(1, EMI_AM_CHAIN_BOUND, std::to_string(type).c_str(), std::to_string(kChainBound).c_str());
            return -1;
        }
        const cvinfo *e = dbcv_cache_lookup(type, 1);
        if (e == nullptr) return -1;
        type = e->has_super_type;
    }
    return 0;
}

// Stores the flag on type and its sub-types, depth counting the levels.
int inherit_is_asm(CVID type, CVID super, int depth) {
    if (depth > kChainBound) {
        EMI(1, EMI_AM_CHAIN_BOUND, std::to_string(type).c_str(), std::to_string(kChainBound).c_str());
        return 0;
    }
    int flag = super != 0 ? dbcv_is_asm(super) : 0;
    const cvinfo *e = dbcv_cache_lookup(type, 1);
    if (e == nullptr) return 0;
    if ((e->is_asm != 0) == (flag != 0)) return 1;
    if (!dbcv_set_is_asm(type, flag)) return 0;
    Mgr_report_event(MGR_EV_ATTR_SET, MGR_BT_COMPVER, type, MGR_BT_NONE, 0, "is_asm");
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) return 0;
    std::vector<CVID> subs;
    if (const entid *l = dbcv_subtypes(type, mtx)) {
        for (; *l != 0; l++) subs.push_back((CVID)*l);
    } else {
        mtx_close(mtx);
        return 0;
    }
    mtx_close(mtx);
    for (CVID sub : subs)
        if (sub != type && !inherit_is_asm(sub, type, depth + 1)) return 0;
    return 1;
}

}  // namespace

int Cvm_is_meta_type(CVID cvid) {
    if (cvid == 0 || !find_roots()) return 0;
    return cvid == g_roots[0] || cvid == g_roots[1] || cvid == g_roots[2];
}

CVID Cvm_super_type(CVID cvid) {
    if (cvid == 0 || Cvm_is_meta_type(cvid)) return 0;
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    if (e == nullptr || e->has_cvtype == 0) return CVM_BAD_ID;
    CVID type = e->has_cvtype, super = e->has_super_type;
    CVID next = Cvm_is_meta_type(type) ? super : type;
    return next == cvid ? 0 : next;
}

CVID Cvm_type_cv(CVID cvid) {
    if (cvid == 0) return 0;
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    return e ? e->has_cvtype : CVM_BAD_ID;
}

const char *Cvm_type_name(CVID cvid) {
    static std::string buf;
    CVID type = Cvm_type_cv(cvid);
    if (type == 0 || type == CVM_BAD_ID) return nullptr;
    const cvinfo *e = dbcv_cache_lookup(type, 1);
    if (e == nullptr) return nullptr;
    buf = e->name;
    return buf.c_str();
}

CVID Cvm_model(CVID cvid) {
    if (cvid == 0) return 0;
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    return e ? e->has_model : CVM_BAD_ID;
}

CVID Cvm_type_by_name(CVID model, const char *list_name, const char *type_name) {
    if (model == 0) return 0;
    if (!need_name(list_name, "Cvm_type_by_name") || !need_name(type_name, "Cvm_type_by_name"))
        return CVM_BAD_ID;
    std::string key = std::string(type_name) + "/" + list_name;
    if (key.size() > kKeyMax) {
        EMI(2, EMI_CVM_TYPE_KEY_LONG, key.c_str());
        return CVM_BAD_ID;
    }
    set_hooks();
    if (CVID hit = cached_type(key, model, list_name, type_name)) return hit;
    CVID list = list_object(model, list_name);
    if (list == 0 || list == CVM_BAD_ID) return list;
    CVID type = dbcv_child_by_name(list, model, type_name);
    // Only found types of the three lists are kept: an error or none is
    // asked again, and a hit can be checked against its list's root type.
    if (type != 0 && type != CVM_BAD_ID && root_of_list(list_name) != 0) g_types[key] = {model, type};
    return type;
}

int32_t *Cvm_model_types(MTXID mtx, CVID model, const char *list_name) {
    if (model == 0) return dbad_empty_entids(mtx);
    if (!need_name(list_name, "Cvm_model_types")) return nullptr;
    const cvinfo *e = dbcv_cache_lookup(model, 1);
    if (e == nullptr) return nullptr;
    if (!e->is_asm) {
        EMI(2, EMI_CVM_NOT_PROJECT);
        return nullptr;
    }
    if (!e->is_model) {
        EMI(2, EMI_CVM_NOT_MODEL);
        return nullptr;
    }
    CVID list = list_object(model, list_name);
    if (list == CVM_BAD_ID) return nullptr;
    if (list == 0) return dbad_empty_entids(mtx);
    return dbcv_children(list, model, mtx);
}

int Cvm_set_type_by_name(CVID cvid, const char *type_name) {
    if (!need_object(cvid, "Cvm_set_type_by_name") || !need_name(type_name, "Cvm_set_type_by_name")) return 0;
    CVID model = Cvm_model(cvid);
    if (model == CVM_BAD_ID) return 0;
    CVID type = Cvm_type_by_name(model, "cvtypes", type_name);
    if (type == CVM_BAD_ID) return 0;
    if (type == 0) {
        EMI(2, EMI_CVM_NO_TYPE);
        return 0;
    }
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    if (!dbcv_set_type(cvid, type)) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    return Mgr_commit_tx(tx);
}

int Cvm_set_super_type(CVID type, const char *super_name) {
    if (!need_object(type, "Cvm_set_super_type")) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    CVID model = Cvm_model(type), root = Cvm_type_cv(type);
    const char *list = model != CVM_BAD_ID && root != CVM_BAD_ID ? list_of_root(root) : nullptr;
    if (list == nullptr) {
        Mgr_cancel_tx(tx);
        if (model != CVM_BAD_ID && root != CVM_BAD_ID) EMI(2, EMI_CVM_SUPER_TYPE_NOT_TYPE);
        return 0;
    }
    CVID super = 0;
    if (super_name != nullptr && *super_name != '\0') {
        super = Cvm_type_by_name(model, list, super_name);
        if (super == CVM_BAD_ID || super == 0) {
            Mgr_cancel_tx(tx);
            if (super == 0) EMI(2, EMI_CVM_NO_SUPER_TYPE);
            return 0;
        }
        // The chains stay free of cycles: refused without a message.
        if (on_chain(super, type) != 0) {
            Mgr_cancel_tx(tx);
            return 0;
        }
    }
    if (!dbcv_set_supertype(type, super) || !Cvm_inherit_is_asm(type, super)) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    return Mgr_commit_tx(tx);
}

int Cvm_inherit_is_asm(CVID type, CVID super) {
    if (!need_object(type, "Cvm_inherit_is_asm")) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    if (!inherit_is_asm(type, super, 0)) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    return Mgr_commit_tx(tx);
}

void Cvm_clear_type_cache(void) {
    g_types.clear();
}

void cvm_test_reset(void) {
    g_roots_known = false;
    g_types.clear();
}
