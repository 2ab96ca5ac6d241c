// Operations of the binding-site manager that are not built yet: each fails
// with EMI_BSM_NOT_AVAILABLE.
#include "bsm.h"
#include "bsm_int.h"

// Each use expands to a whole function definition, so the uses below take no semicolon. The
// parameter list comes in its own parentheses, which keeps its commas inside one macro argument;
// the parameters have types but no names, so a stub reads no argument and fills no DVAL. The
// single return 0 has to convert to each result type used: the number 0 for an id or int, a null
// pointer for const char * and char **.
#define BSM_STUB(ret, name, params, text) \
    ret name params {                     \
        bsm_not_available(text);          \
        return 0;                         \
    }

// The text is what the failure report receives, either a dotted bindsite name or the function's
// own name. Bsm_tag(5), for instance, reports "bindsite.tag" and returns null, so callers of the
// pointer results must test before reading. A 0 from Bsm_is_bound looks the same as a plain no;
// just the report tells them apart.
BSM_STUB(BSID, Bsm_create, (const char *, CVID, CVID, const char *, BSID), "bindsite.create")
BSM_STUB(BSID, Bsm_create_quick, (const char *, CVID, CVID, const char *, BSID), "Bsm_create_quick")
BSM_STUB(int, Bsm_delete, (BSID), "bindsite.delete")
BSM_STUB(int, Bsm_set_tag, (BSID, const char *), "bindsite.set_tag")
BSM_STUB(int, Bsm_set_descriptor, (BSID, const char *), "bindsite.set_descriptor")
BSM_STUB(int, Bsm_set_descriptor_method, (BSID, const char *, int), "Bsm_set_descriptor_method")
BSM_STUB(int, Bsm_dflt_set_descriptor, (BSID, const char *), "Bsm_dflt_set_descriptor")
BSM_STUB(int, Bsm_set_ui_info, (BSID, const DVAL *), "bindsite.set_ui_info")
BSM_STUB(int, Bsm_ui_info, (MTXID, BSID, DVAL *), "bindsite.ui_info")
BSM_STUB(int, Bsm_set_next, (BSID, BSID), "bindsite.set_next")
BSM_STUB(const char *, Bsm_tag, (BSID), "bindsite.tag")
BSM_STUB(const char *, Bsm_descriptor, (BSID), "bindsite.descriptor")
BSM_STUB(CVID, Bsm_owner, (BSID), "bindsite.owner")
BSM_STUB(CVID, Bsm_type_cv, (BSID), "bindsite.type_cv")
BSM_STUB(BSID, Bsm_next, (BSID), "bindsite.next")
BSM_STUB(BSID, Bsm_previous, (BSID), "bindsite.previous")
BSM_STUB(BSID, Bsm_last, (CVID), "bindsite.last")
BSM_STUB(int, Bsm_is_bound, (BSID, CVID), "bindsite.is_bound")
BSM_STUB(CVID, Bsm_binding, (BSID, CVID), "bindsite.binding")
BSM_STUB(int, Bsm_bind, (BSID, CVID, CVID), "bindsite.bind")
BSM_STUB(int, Bsm_bind_child, (BSID, CVID, CVID), "Bsm_bind_child")
BSM_STUB(int, Bsm_dflt_bind, (BSID, CVID, CVID), "bindsite.dflt_bind")
BSM_STUB(int, Bsm_unbind_child, (BSID, CVID), "Bsm_unbind_child")
BSM_STUB(int, Bsm_unbind, (BSID, CVID, MTXID), "Bsm_unbind")
BSM_STUB(int, Bsm_unbind_orphans, (BSID, CVID), "Bsm_unbind_orphans")
BSM_STUB(int, Bsm_bind_event, (CVID, CVID, BSID, CVID, CVID), "Bsm_bind_event")
BSM_STUB(int, Bsm_candidates, (MTXID, BSID, DVAL *), "bindsite.candidates")
BSM_STUB(int, Bsm_dflt_candidates, (MTXID, BSID, DVAL *), "bindsite.dflt_candidates")
BSM_STUB(int, Bsm_labels, (MTXID, BSID, DVAL *), "bindsite.labels")
BSM_STUB(int, Bsm_dflt_labels, (MTXID, BSID, DVAL *), "bindsite.dflt_labels")
BSM_STUB(char **, Bsm_descriptor_parts, (MTXID, BSID), "Bsm_descriptor_parts")
BSM_STUB(int, Bsm_get_bind_time, (BSID, CVID, DVAL *), "bindsite.get_bind_time")
BSM_STUB(int, Bsm_get_sync_time, (BSID, CVID, DVAL *), "bindsite.get_sync_time")
BSM_STUB(int, Bsm_get_wa_time, (BSID, CVID, DVAL *), "bindsite.get_wa_time")
BSM_STUB(int, Bsm_set_bind_time, (BSID, CVID, int32_t), "bindsite.set_bind_time")
BSM_STUB(int, Bsm_set_sync_time, (BSID, CVID, int32_t), "bindsite.set_sync_time")
BSM_STUB(int, Bsm_set_wa_time, (BSID, CVID, int32_t), "bindsite.set_wa_time")
BSM_STUB(int, Bsm_copy_sites_quick, (CVID, CVID), "Bsm_copy_sites_quick")
BSM_STUB(int, Bsm_copy_sites, (CVID, CVID), "Bsm_copy_sites")
BSM_STUB(int, Bsm_delete_sites, (CVID), "Bsm_delete_sites")

std::string Bsm_bind_event_text(BSID bs, CVID child, CVID previous, CVID parent) {
    // The fields carry no labels, so their order is the format: site, child, previous, parent. Ids
    // 7, 12, 0 and 3 give "7:12:0:3".
    return std::to_string(bs) + ":" + std::to_string(child) + ":" + std::to_string(previous) + ":" +
           std::to_string(parent);
}

namespace {
// One zeroed row: its null name is the end mark, so a walk that stops there finds no methods.
const EXEC_METH g_none[] = {{}};
}
const EXEC_METH *Bsm_method_rows(void) {
    return g_none;
}
