// Operations of the object-version manager that are not built yet: each fails
// with a message until its body lands.
#include "cvm.h"

#include "emi.h"

namespace {

// Answers calls to operations whose bodies do nothing yet: an operation passes its own name to
// this helper, which reports EMI_CVM_NOT_AVAILABLE with that name, and then returns a value its
// caller takes as failure. The value follows the return type: 0 for most int results, CVM_BAD_ID
// for most ids, nullptr for lists and strings. Arguments are not looked at, so null or zero input
// gives the same outcome as good input. No state is kept and no call order is needed. A name
// passed here must match its function, as it is all that tells the messages apart.
void pending(const char *what) {
    EMI(2, EMI_CVM_NOT_AVAILABLE, what);
}

}  // namespace

// Returns 0, so a caller that tests the result treats the status as unchanged and gives up its own
// work.
int Cvm_set_status(CVID, const char *) {
    pending("Cvm_set_status");
    return 0;
}
int Cvm_dflt_set_status(CVID, const char *) {
    pending("Cvm_dflt_set_status");
    return 0;
}
int Cvm_relate(CVID, const char *, CVID) {
    pending("Cvm_relate");
    return 0;
}
int Cvm_unrelate(CVID, const char *, CVID) {
    pending("Cvm_unrelate");
    return 0;
}
int Cvm_relate_nomodtime(CVID, const char *, CVID) {
    pending("Cvm_relate_nomodtime");
    return 0;
}
int Cvm_unrelate_nomodtime(CVID, const char *, CVID) {
    pending("Cvm_unrelate_nomodtime");
    return 0;
}
int Cvm_dflt_relate(CVID, const char *, CVID) {
    pending("Cvm_dflt_relate");
    return 0;
}
int Cvm_dflt_unrelate(CVID, const char *, CVID) {
    pending("Cvm_dflt_unrelate");
    return 0;
}
int Cvm_add_predecessor(CVID, CVID) {
    pending("Cvm_add_predecessor");
    return 0;
}
int Cvm_delete_predecessor(CVID, CVID) {
    pending("Cvm_delete_predecessor");
    return 0;
}
// The DVAL is left as the caller passed it; with a result of 0 it must not be read.
int Cvm_relation_create_time(CVID, const char *, CVID, DVAL *) {
    pending("Cvm_relation_create_time");
    return 0;
}
int Cvm_set_relation_create_time(CVID, const char *, CVID, int32_t) {
    pending("Cvm_set_relation_create_time");
    return 0;
}
// The 0 matters to callers that run this inside a transaction: change and predecessor cancel
// theirs when the modify times fail.
int Cvm_relation_modtimes(CVID, const char *, CVID) {
    pending("Cvm_relation_modtimes");
    return 0;
}
// With no return value, the message is the only sign that no event was sent.
void Cvm_relation_events(CVID, const char *, CVID, int) {
    pending("Cvm_relation_events");
}
// A null return has to be handled before use; relation_args, for one, puts an empty string in its
// place.
const char *Cvm_fullname(CVID) {
    pending("Cvm_fullname");
    return nullptr;
}
int Cvm_objectname(CVID, MTXID, DVAL *) {
    pending("Cvm_objectname");
    return 0;
}
int Cvm_dflt_objectname(CVID, MTXID, DVAL *) {
    pending("Cvm_dflt_objectname");
    return 0;
}
int Cvm_displayname(CVID, MTXID, DVAL *) {
    pending("Cvm_displayname");
    return 0;
}
int Cvm_dflt_displayname(CVID, MTXID, DVAL *) {
    pending("Cvm_dflt_displayname");
    return 0;
}
// CVM_BAD_ID rather than 0, because 0 is a valid answer meaning that there is no type, while
// CVM_BAD_ID says the question could not be answered.
CVID Cvm_type_cv(CVID) {
    pending("Cvm_type_cv");
    return CVM_BAD_ID;
}
const char *Cvm_type_name(CVID) {
    pending("Cvm_type_name");
    return nullptr;
}
CVID Cvm_model(CVID) {
    pending("Cvm_model");
    return CVM_BAD_ID;
}
CVID Cvm_type_by_name(CVID, const char *, const char *) {
    pending("Cvm_type_by_name");
    return CVM_BAD_ID;
}
// Null means failure and is not the same as an empty list, so a caller must test the pointer
// before it walks the ids.
int32_t *Cvm_model_types(MTXID, CVID, const char *) {
    pending("Cvm_model_types");
    return nullptr;
}
int Cvm_set_type_by_name(CVID, const char *) {
    pending("Cvm_set_type_by_name");
    return 0;
}
int Cvm_set_super_type(CVID, const char *) {
    pending("Cvm_set_super_type");
    return 0;
}
int Cvm_inherit_is_asm(CVID, CVID) {
    pending("Cvm_inherit_is_asm");
    return 0;
}
int Cvm_change_builtin(CVID, const char *, DVAL *, MTXID) {
    pending("Cvm_change_builtin");
    return 0;
}
// The 0 makes the touch helper cancel its nested transaction and pass the failure on.
int Cvm_touch(CVID) {
    pending("Cvm_touch");
    return 0;
}
int Cvm_set_ui_info(CVID, const DVAL *) {
    pending("Cvm_set_ui_info");
    return 0;
}
int Cvm_ui_info(MTXID, CVID, DVAL *) {
    pending("Cvm_ui_info");
    return 0;
}
// The 0 reads the same as a plain "does not exist"; the message is what sets this failure apart
// from a real answer. The same holds for the project and model tests below.
int Cvm_exists(CVID) {
    pending("Cvm_exists");
    return 0;
}
CVID Cvm_identify(const char *, const char *, const char *, const char *) {
    pending("Cvm_identify");
    return CVM_BAD_ID;
}
CVID Cvm_identify_fullname(const char *) {
    pending("Cvm_identify_fullname");
    return CVM_BAD_ID;
}
int Cvm_is_project(CVID) {
    pending("Cvm_is_project");
    return 0;
}
int Cvm_is_model(CVID) {
    pending("Cvm_is_model");
    return 0;
}
// Fails with -1 where the other int operations use 0, so a caller has to compare the traversal
// with -1 and not test it for zero.
int Cvm_traverse(const char *, const char *, const char *, const char *) {
    pending("Cvm_traverse");
    return -1;
}
// Returns 0 and not CVM_BAD_ID: a loop that fetches until it gets 0 ends at once, where CVM_BAD_ID
// would be taken for one more object.
CVID Cvm_next(int) {
    pending("Cvm_next");
    return 0;
}
int Cvm_set_sync_times(CVID, int32_t) {
    pending("Cvm_set_sync_times");
    return 0;
}
int Cvm_set_wa_times(CVID, int32_t) {
    pending("Cvm_set_wa_times");
    return 0;
}
CVID Cvm_asm_root(CVID) {
    pending("Cvm_asm_root");
    return CVM_BAD_ID;
}
int32_t *Cvm_asm_members(MTXID, CVID) {
    pending("Cvm_asm_members");
    return nullptr;
}
int32_t *Cvm_asm_children(MTXID, CVID) {
    pending("Cvm_asm_children");
    return nullptr;
}
int32_t *Cvm_asm_parents(MTXID, CVID) {
    pending("Cvm_asm_parents");
    return nullptr;
}
int32_t *Cvm_children(MTXID, CVID, CVID) {
    pending("Cvm_children");
    return nullptr;
}
int32_t *Cvm_parents(MTXID, CVID, CVID) {
    pending("Cvm_parents");
    return nullptr;
}
CVID Cvm_child_by_name(CVID, CVID, const char *) {
    pending("Cvm_child_by_name");
    return CVM_BAD_ID;
}
int32_t *Cvm_binding_sites(MTXID, CVID) {
    pending("Cvm_binding_sites");
    return nullptr;
}
int32_t *Cvm_ordered_bsites(MTXID, CVID) {
    pending("Cvm_ordered_bsites");
    return nullptr;
}
int32_t *Cvm_tagged_bsites(MTXID, CVID, const char *) {
    pending("Cvm_tagged_bsites");
    return nullptr;
}
int32_t *Cvm_bound_bsites(MTXID, CVID, CVID) {
    pending("Cvm_bound_bsites");
    return nullptr;
}
int32_t *Cvm_predecessors(MTXID, CVID) {
    pending("Cvm_predecessors");
    return nullptr;
}
int32_t *Cvm_successors(MTXID, CVID) {
    pending("Cvm_successors");
    return nullptr;
}
int32_t *Cvm_all_predecessors(MTXID, CVID) {
    pending("Cvm_all_predecessors");
    return nullptr;
}
int32_t *Cvm_all_successors(MTXID, CVID) {
    pending("Cvm_all_successors");
    return nullptr;
}
int Cvm_is_predecessor_of(MTXID, CVID, CVID) {
    pending("Cvm_is_predecessor_of");
    return 0;
}
int32_t *Cvm_related_cvs(CVID, const char *, int, MTXID) {
    pending("Cvm_related_cvs");
    return nullptr;
}
char **Cvm_relationships(CVID, MTXID) {
    pending("Cvm_relationships");
    return nullptr;
}
// The 0 tells the caller that the result array was not filled in.
int Cvm_attribute_values(MTXID, CVID, int, char **, DVAL *) {
    pending("Cvm_attribute_values");
    return 0;
}
// Stays silent, unlike its neighbours: no cached types are held here, so there is nothing to empty
// and no failure to report.
void Cvm_clear_type_cache() {}
