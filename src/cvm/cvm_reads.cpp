// The reads that the compver methods hand on to the data-base layer, and
// the attribute values of one object read in one query.
#include <cstring>
#include <string>
#include <vector>

#include "am.h"
#include "cvm_int.h"
#include "dbat.h"
#include "dbcv.h"
#include "dbcv_struct.h"
#include "dbre.h"
#include "dary.h"
#include "dutl.h"
#include "emi.h"
#include "mgrs.h"

using namespace cvm;

namespace {

// Full names longer than this are refused.
constexpr size_t kFullnameMax = 255;

// A project-wide time written to every bind row of the project.
int set_times(CVID project, int32_t time, int (*set)(CVID, int32_t)) {
    // Tested before the transaction starts, so a refused project leaves nothing to cancel.
    if (!need_object(project, "Cvm_set_times")) return 0;
    int tx = Mgr_start_tx();
    if (tx == 0) return 0;
    // The setter passed in does the write, which lets the sync time and the wa time share this
    // frame. If it fails, the cancel drops whatever it had already written.
    if (!set(project, time)) {
        Mgr_cancel_tx(tx);
        return 0;
    }
    // The commit decides the result: a write that went well still yields 0 when the commit fails.
    return Mgr_commit_tx(tx);
}

}  // namespace

int Cvm_exists(CVID cvid) {
    // The comparison with 1 turns any other answer of dbcv_exists, an error code included, into 0.
    return cvid != 0 && dbcv_exists(cvid) == 1;
}

CVID Cvm_identify(const char *subsystem, const char *cvtype, const char *name, const char *version) {
    // Only null is refused here; empty strings go on to the lookup.
    if (subsystem == nullptr || cvtype == nullptr || name == nullptr || version == nullptr) {
        EMI(2, EMI_CVM_NO_NAME, "Cvm_identify");
        return CVM_BAD_ID;
    }
    return dbcv_identify(subsystem, cvtype, name, version);
}

CVID Cvm_identify_fullname(const char *fullname) {
    if (fullname == nullptr) {
        EMI(2, EMI_CVM_NO_NAME, "Cvm_identify_fullname");
        return CVM_BAD_ID;
    }
    // A name of 255 characters passes and one of 256 is refused, before any splitting is done.
    if (strlen(fullname) > kFullnameMax) {
        EMI(2, EMI_CVM_FULLNAME_LONG, std::to_string(kFullnameMax).c_str());
        return CVM_BAD_ID;
    }
    // subsystem/cvtype/name/version; the version keeps further "/".
    std::string parts[4];
    const char *p = fullname;
    // Each round cuts one part off the front. For "a/b/c/1/x" the rounds store "a", "b" and "c",
    // and p is left at "1/x", which becomes the version.
    for (int i = 0; i < 3; i++) {
        const char *slash = strchr(p, '/');
        // A name with fewer than three slashes, such as "a/b/c", names no object: the answer is 0
        // without a message, not CVM_BAD_ID.
        if (slash == nullptr) return 0;
        parts[i].assign(p, slash - p);
        p = slash + 1;
    }
    parts[3] = p;
    return dbcv_identify(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), parts[3].c_str());
}

int Cvm_is_project(CVID cvid) {
    return cvid == 0 ? 0 : dbcv_is_asm(cvid);
}

int Cvm_is_model(CVID cvid) {
    return cvid == 0 ? 0 : dbcv_is_model(cvid);
}

int Cvm_traverse(const char *subsystem, const char *cvtype, const char *name, const char *version) {
    // All four patterns must be given. The failure value is -1, as for a traversal that cannot be
    // used.
    if (subsystem == nullptr || cvtype == nullptr || name == nullptr || version == nullptr) {
        EMI(2, EMI_CVM_NO_NAME, "Cvm_traverse");
        return -1;
    }
    // The data-base layer may convert the patterns in place: it gets copies.
    std::string s = subsystem, t = cvtype, n = name, v = version;
    return dbcv_traverse_start(s.data(), t.data(), n.data(), v.data(), pool());
}

CVID Cvm_next(int traversal) {
    CVID id = dbcv_traverse_next(traversal);
    // An error is folded into 0, so a loop that runs until 0 also stops when a fetch fails.
    return id == CVM_BAD_ID ? 0 : id;
}

int Cvm_set_sync_times(CVID project, int32_t time) {
    return set_times(project, time, dbcv_set_sync_time);
}

int Cvm_set_wa_times(CVID project, int32_t time) {
    return set_times(project, time, dbcv_set_wa_time);
}

CVID Cvm_asm_root(CVID project) {
    return project == 0 ? 0 : dbcv_asm_root(project);
}

int32_t *Cvm_asm_members(MTXID mtx, CVID project) {
    // The mtx comes first in this interface and last in the data-base layer; the list wrappers
    // below swap the order in the same way and pass the result back unchanged.
    return dbcv_asm_members(project, mtx);
}

int32_t *Cvm_asm_children(MTXID mtx, CVID project) {
    return dbcv_asm_children(project, mtx);
}

int32_t *Cvm_asm_parents(MTXID mtx, CVID cvid) {
    return dbcv_asm_parents(cvid, mtx);
}

int32_t *Cvm_children(MTXID mtx, CVID cvid, CVID project) {
    return dbcv_children(cvid, project, mtx);
}

int32_t *Cvm_parents(MTXID mtx, CVID cvid, CVID project) {
    return dbcv_parents(cvid, project, mtx);
}

CVID Cvm_child_by_name(CVID parent, CVID project, const char *name) {
    // Only the name is checked here; parent and project go on as they are.
    if (!need_name(name, "Cvm_child_by_name")) return CVM_BAD_ID;
    return dbcv_child_by_name(parent, project, name);
}

int32_t *Cvm_binding_sites(MTXID mtx, CVID cvid) {
    return dbcv_bsites(cvid, mtx);
}

int32_t *Cvm_ordered_bsites(MTXID mtx, CVID cvid) {
    return dbcv_ordered_bsites(cvid, mtx);
}

int32_t *Cvm_tagged_bsites(MTXID mtx, CVID cvid, const char *tag) {
    return dbcv_tagged_bsites(cvid, tag, mtx);
}

int32_t *Cvm_bound_bsites(MTXID mtx, CVID cvid, CVID project) {
    return dbcv_bound_bsites(cvid, project, mtx);
}

int32_t *Cvm_predecessors(MTXID mtx, CVID cvid) {
    return dbre_predecessors(cvid, mtx);
}

int32_t *Cvm_successors(MTXID mtx, CVID cvid) {
    return dbre_successors(cvid, mtx);
}

int32_t *Cvm_all_predecessors(MTXID mtx, CVID cvid) {
    return dbre_all_predecessors(cvid, mtx);
}

int32_t *Cvm_all_successors(MTXID mtx, CVID cvid) {
    return dbre_all_successors(cvid, mtx);
}

int Cvm_is_predecessor_of(MTXID mtx, CVID cvid, CVID other) {
    return dbre_is_predecessor_of(cvid, other, mtx);
}

int32_t *Cvm_related_cvs(CVID cvid, const char *name, int forwards, MTXID mtx) {
    // A refused name gives nullptr, the failure value for a list.
    if (!need_name(name, "Cvm_related_cvs")) return nullptr;
    return dbre_related_cvs(cvid, name, forwards, mtx);
}

char **Cvm_relationships(CVID cvid, MTXID mtx) {
    return dbre_relationships(cvid, mtx);
}

int Cvm_attribute_values(MTXID mtx, CVID cvid, int super, char **names, DVAL *result) {
    if (!need_object(cvid, "Cvm_attribute_values") || names == nullptr) return 0;
    // One query loads them all; names with "!" are asked without it.
    std::vector<std::string> plain;
    // Both kinds of name end up bare: {"!color", "size"} becomes "color" and "size" at the same
    // positions, so index i fits both names and plain.
    for (char **n = names; *n != nullptr; n++) plain.emplace_back((*n)[0] == '!' ? *n + 1 : *n);
    std::vector<char *> list;
    // The pointers lead into the strings of plain, which must not grow or change from here on, or
    // the list would point at freed text.
    for (std::string &s : plain) list.push_back(s.data());
    list.push_back(nullptr);
    // Holds the loaded values only until they are copied; every path after this point reaches the
    // mtx_close below.
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 0;
    const int32_t none = 0;
    // With no names the query is skipped but the array is still made, so an empty request
    // succeeds.
    int ok = (plain.empty() || dbat_cache_attrvals(tmp, cvid, list.data())) &&
             dutl_vals2array(mtx, &none, BT_GENERIC, result);
    // Copies are made in the mtx of the result's elements, not in tmp, so that they outlive the
    // close of tmp.
    MTXID em = ok ? dary_elmt_mtx(result) : MTXID_BAD;
    for (size_t i = 0; ok && i < plain.size(); i++) {
        // A leading "!" turns super off for that name alone. With super 1 and the names above,
        // "color" is read with 0 and "size" with 1.
        bool own = names[i][0] == '!';
        DVAL v = {};
        // A value that cannot be had does not fail the call: its element becomes a void value,
        // which keeps the later elements at the positions of their names.
        if (!Am_attr_value(cvid, plain[i].c_str(), tmp, own ? 0 : super, 0, &v)) {
            v.tword = (uint32_t)BT_VOID << DVAL_TYPE_SHIFT | DVAL_INIT_BIT;
            v.utlval = MTXID_BAD;
            v.ival = 0;
        }
        DVAL *e = dary_elmt(result, (int)i, 1);
        ok = e != nullptr && dutl_copy(em, &v, e);
        // Set on the element after the copy, since v itself carries only the type of its own
        // value.
        if (ok) e->tword |= DVAL_GENERIC_BIT;
    }
    mtx_close(tmp);
    return ok;
}
