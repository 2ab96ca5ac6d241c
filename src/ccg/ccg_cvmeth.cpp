// The methods of compver values: each row of the method list hands the
// receiver and its arguments to the object-version or attribute manager's
// operation and turns the operation's answer into the method's result.
#include <cstdint>

#include "acs.h"
#include "am.h"
#include "ccg.h"
#include "cvm.h"
#include "dutl.h"
#include "dval.h"
#include "emi.h"
#include "mtx.h"
#include "exec_meth.h"
#include "tinst.h"

namespace {

// Distinct from 0: all ones means the operation failed, while replace and next take 0 as an answer
// without an object.
const CVID CV_BAD = 0xffffffffu;

CVID cv_of(const METH_CALL *c) {
    return (CVID)dval_int_of(c->recv);
}
// Argument i (from 0) as a text, an object or a number.
const char *text(const METH_CALL *c, int i) {
    return exec_meth_text(c, i);
}
// The same integer read as num, with its bits taken as an id: a script's -1 arrives as CV_BAD.
CVID cv_arg(const METH_CALL *c, int i) {
    return (CVID)exec_meth_int(c, i);
}
int32_t num(const METH_CALL *c, int i) {
    return exec_meth_int(c, i);
}

// ---- the result handling words ----

// flag: the operation's integer is the boolean result as it is.
int flag(METH_CALL *c, int v) {
    // The body's own return says whether the method succeeded, not what it answered. An operation
    // that gives 0 therefore yields the boolean false and still returns 1.
    exec_meth_put_scalar(c, BT_BOOLEAN, v);
    return 1;
}
// id: all ones fails; any other id is the compver result.
int id(METH_CALL *c, CVID v) {
    // Id 0 passes this test and becomes an ordinary compver result of 0.
    if (v == CV_BAD) return 0;
    exec_meth_put_scalar(c, BT_CV, (int32_t)v);
    return 1;
}
// list: a nil list fails; the list becomes an array.
int strings(METH_CALL *c, char **list) {
    return exec_meth_put_texts(c, list);
}

// ---- the bodies ----

// The methods of the table without an operation.
int no_operation(METH_CALL *) {
    // Puts no result and reports failure. ccg_cv_methods gives this body to a row first, so a
    // method id missing from kBodies ends up here.
    return 0;
}

// The operation is a template argument, not a run-time one, so each instance such as
// id_of<Cvm_model> is a plain function with the signature the body table needs.
template <CVID (*Op)(CVID)>
int id_of(METH_CALL *c) {
    return id(c, Op(cv_of(c)));
}

int legal_states(METH_CALL *c) {
    return strings(c, Acs_legal_states(cv_of(c), c->mtx));
}

// The texts of an array argument in a temporary context (an array without
// a value gives none); nil when no context or list can be had (4310).
char **names_of(const DVAL *array, MTXID tmp) {
    // The list lives in tmp, which the caller opened and must close, but not before the operation
    // has read the names.
    char **names = nullptr;
    if (tmp != MTXID_BAD) {
        if (dval_is_init(array) && array->ptrval != nullptr) {
            names = dutl_array2strs(tmp, array, nullptr);
        } else {
            // An empty list is a one-slot array holding the end mark, because a nil return is kept
            // for failure.
            names = static_cast<char **>(mtx_alloc(tmp, sizeof(char *)));
            if (names) names[0] = nullptr;
        }
    }
    // Reached with nil both when tmp could not be opened and when building the list failed, so one
    // message covers both cases.
    if (names == nullptr) EMI(2, EMI_XO_NO_SWAP);
    return names;
}

// ---- attributes ----
// Filled results: the operation writes the result; a string method whose
// operation left it untouched answers the empty string.
int untouched_is_empty(METH_CALL *c) {
    // A type word of 0 counts as untouched, so the result must have tword 0 before the operation
    // runs. A written result is kept as it is and the empty text is not put.
    return c->res.tword != 0 || exec_meth_put_text(c, "");
}
template <int (*Op)(CVID, const char *, MTXID, DVAL *)>
int filled(METH_CALL *c) {
    // The operation's return is the method's: 0 fails, unlike in filled_text.
    return Op(cv_of(c), text(c, 0), c->mtx, &c->res);
}
template <int (*Op)(CVID, const char *, MTXID, DVAL *)>
int filled_text(METH_CALL *c) {
    (void)Op(cv_of(c), text(c, 0), c->mtx, &c->res);
    // The operation's return is dropped and only the result slot decides. An operation that fails
    // without writing gives the empty string and the method succeeds.
    return untouched_is_empty(c);
}
int sourcename(METH_CALL *c) {
    (void)Am_sourcename(cv_of(c), c->mtx, &c->res);
    return untouched_is_empty(c);
}
// Generic results: void when the operation fails; the instruction goes on.
int generic(METH_CALL *c, int ok) {
    if (!ok) {
        // Returning 1 with a void result lets the script see that there is no value without the
        // method failing.
        exec_meth_put_void(c);
        return 1;
    }
    // Marked only after the operation has filled the result; the void branch has already returned.
    exec_meth_mark_generic(c);
    return 1;
}
template <int (*Op)(CVID, const char *, MTXID, int, int, DVAL *)>
int value_of(METH_CALL *c) {
    // Op runs while the arguments of generic are evaluated, so the result is already filled when
    // generic tests the answer.
    return generic(c, Op(cv_of(c), text(c, 0), c->mtx, 1, 0, &c->res));
}
int attr_eval(METH_CALL *c) {
    // Argument 1 goes on as the value itself, not converted to a text or number, so its type
    // reaches the operation.
    return generic(c, Am_attr_eval(cv_of(c), text(c, 0), c->mtx, c->arg[1], &c->res));
}
int attr_string(METH_CALL *c) {
    // No value is handed over here, while the default form below must read one first and pass it.
    return Am_attr_string(cv_of(c), text(c, 0), c->mtx, nullptr, &c->res);
}
// The default string form needs the value: the default read gives it.
int dflt_attr_string(METH_CALL *c) {
    // Starts as an empty value, with type word 0 and no context, so the read does not begin with
    // stack contents.
    DVAL v;
    v.tword = 0;
    v.utlval = MTXID_BAD;
    v.ival = 0;
    // A failed read fails the method before the string operation is called. The address of v is
    // good only during this call; data the read allocates belongs to the context passed to it.
    if (!Am_dflt_attr_value(cv_of(c), text(c, 0), c->mtx, 1, 0, &v)) return 0;
    return Am_dflt_attr_string(cv_of(c), text(c, 0), c->mtx, &v, &c->res);
}
template <int (*Op)(CVID, const char *)>
int flag_name(METH_CALL *c) {
    return flag(c, Op(cv_of(c), text(c, 0)));
}
template <int (*Op)(CVID, const char *, const char *)>
int flag_names(METH_CALL *c) {
    return flag(c, Op(cv_of(c), text(c, 0), text(c, 1)));
}
template <int (*Op)(CVID, const char *, int, MTXID)>
int edit(METH_CALL *c) {
    return flag(c, Op(cv_of(c), text(c, 0), num(c, 1), c->mtx));
}
template <int (*Op)(CVID, const char *, MTXID, const DVAL *)>
int set_value(METH_CALL *c) {
    return flag(c, Op(cv_of(c), text(c, 0), c->mtx, c->arg[1]));
}
template <int (*Op)(CVID, const char *, MTXID, CVID)>
int create(METH_CALL *c) {
    return flag(c, Op(cv_of(c), text(c, 0), c->mtx, cv_arg(c, 1)));
}
template <int (*Op)(CVID, const char *, MTXID, CVID, const DVAL *)>
int create_setval(METH_CALL *c) {
    // Argument 0 is the name, 1 the type's id and 2 the value, which stays a DVAL.
    return flag(c, Op(cv_of(c), text(c, 0), c->mtx, cv_arg(c, 1), c->arg[2]));
}
int attr_exists(METH_CALL *c) {
    return flag(c, Am_attr_exists(cv_of(c), text(c, 0), num(c, 1)));
}
int attributes(METH_CALL *c) {
    return strings(c, Am_attributes(cv_of(c), c->mtx, 0, num(c, 0)));
}
int attr_type_cv(METH_CALL *c) {
    // A type of all ones fails the method, because the answer goes through id.
    return id(c, Am_attr_type_cv(cv_of(c), text(c, 0), 1));
}
// The owner as it comes, all ones included.
int attr_owner(METH_CALL *c) {
    // Put directly, since id would turn all ones into a failure.
    exec_meth_put_scalar(c, BT_CV, (int32_t)Am_attr_owner(cv_of(c), text(c, 0)));
    return 1;
}
int attr_edit_type(METH_CALL *c) {
    // The number is put as it comes, so no answer of the operation fails this method.
    exec_meth_put_scalar(c, BT_INTEGER, Am_attr_edit_type(cv_of(c), text(c, 0)));
    return 1;
}
int attr_compile(METH_CALL *c) {
    return flag(c, Am_attr_compile(cv_of(c), text(c, 0), num(c, 1)));
}
int attr_delete(METH_CALL *c) {
    return flag(c, Am_attr_delete(cv_of(c), text(c, 0), c->mtx));
}
int attr_set_name(METH_CALL *c) {
    return flag(c, Am_attr_set_name(cv_of(c), text(c, 0), text(c, 1), c->mtx));
}
int attr_set_mod_time(METH_CALL *c) {
    return flag(c, Am_attr_set_mod_time(cv_of(c), text(c, 0), num(c, 1), c->mtx));
}
int dflt_attr_set_mod_time(METH_CALL *c) {
    // This operation takes no context, so it needs a body apart from attr_set_mod_time.
    return flag(c, Am_dflt_attr_set_mod_time(cv_of(c), text(c, 0), num(c, 1)));
}

int attr_copy(METH_CALL *c) {
    // The temporary context holds only the name list; the operation itself gets the method's own
    // context.
    MTXID tmp = MTX_OPEN();
    char **names = names_of(c->arg[1], tmp);
    // Without names the operation is skipped and the method fails. With them flag returns 1, so
    // even a refused copy is a successful call with the result false. Argument 0 goes first and
    // the receiver last.
    int ok = names != nullptr && flag(c, Am_attr_copy(cv_arg(c, 0), names, c->mtx, cv_of(c)));
    // Closed after the copy has read the names, and also on the path where the list could not be
    // built.
    if (tmp != MTXID_BAD) mtx_close(tmp);
    return ok;
}

// ---- identity, names and types ----
// replace: all ones fails; any other id goes into the receiver and the
// result tells whether it is an object.
int replace(METH_CALL *c, CVID v) {
    // The receiver keeps its old object on failure. Id 42 gives receiver 42 and true; 0 gives
    // receiver 0 and false; all ones changes neither receiver nor result.
    if (v == CV_BAD) return 0;
    exec_meth_put_receiver(c, BT_CV, v);
    return flag(c, v != 0);
}
int identify(METH_CALL *c) {
    return replace(c, Cvm_identify(text(c, 0), text(c, 1), text(c, 2), text(c, 3)));
}
int identify_fullname(METH_CALL *c) {
    return replace(c, Cvm_identify_fullname(text(c, 0)));
}
// traverse answers the traversal and moves the receiver to its first object.
int traverse(METH_CALL *c) {
    int h = Cvm_traverse(text(c, 0), text(c, 1), text(c, 2), text(c, 3));
    // Tested before Cvm_next, so a failed traversal leaves the receiver alone and its handle is
    // never used.
    if (h == -1) return 0;
    // The first object is taken here, so a script must handle the receiver before it calls next
    // with the returned handle; otherwise it skips one. If there is no first object, the receiver
    // becomes 0.
    exec_meth_put_receiver(c, BT_CV, Cvm_next(h));
    exec_meth_put_scalar(c, BT_INTEGER, h);
    return 1;
}
// next has no failing result: 0 ends the traversal.
int next(METH_CALL *c) {
    // The handle in argument 0 drives the step; the receiver's old id is not read. At the end the
    // receiver is overwritten with 0 and the result is false.
    CVID v = Cvm_next(num(c, 0));
    exec_meth_put_receiver(c, BT_CV, v);
    return flag(c, v != 0);
}
template <int (*Op)(CVID)>
int flag_of(METH_CALL *c) {
    return flag(c, Op(cv_of(c)));
}
// ---- create, derive, delete ----
template <CVID (*Op)(const char *, const char *, const char *, const char *, CVID)>
int create_cv(METH_CALL *c) {
    // The receiver's old id is not passed on; the receiver is only where the new object's id goes.
    return replace(c, Op(text(c, 0), text(c, 1), text(c, 2), text(c, 3), cv_arg(c, 4)));
}
template <CVID (*Op)(CVID, CVID, const char *, const char *, const char *, const char *, int)>
int derive_cv(METH_CALL *c) {
    // The object to derive from comes in the arguments, not from the receiver, which is
    // overwritten by the new id on success.
    return replace(c,
                   Op(cv_arg(c, 0), cv_arg(c, 1), text(c, 2), text(c, 3), text(c, 4), text(c, 5), num(c, 6)));
}
// copy_parts(target, unused text, flags): the receiver is the source; the
// text is never read, so it may be unset.
int copy_parts(METH_CALL *c) {
    return flag(c, Cvm_copy_parts(cv_of(c), cv_arg(c, 0), num(c, 2)));
}
int fullname(METH_CALL *c) {
    return exec_meth_put_text(c, Cvm_fullname(cv_of(c)));
}
template <int (*Op)(CVID, MTXID, DVAL *)>
int name_of(METH_CALL *c) {
    (void)Op(cv_of(c), c->mtx, &c->res);
    return untouched_is_empty(c);
}
// list: a nil id list fails; the list becomes an array of bt.
template <int32_t *(*Op)(MTXID, CVID), int Bt>
int ids_of(METH_CALL *c) {
    // Both kinds of id arrive as int32_t, so the list cannot tell them apart; Bt has to match what
    // Op returns, BT_CV for objects or BT_BSITE for binding sites.
    return exec_meth_put_ids(c, Op(c->mtx, cv_of(c)), Bt);
}
template <int32_t *(*Op)(MTXID, CVID, CVID), int Bt>
int ids_in(METH_CALL *c) {
    // As ids_of, with argument 0 as a further id for the operation.
    return exec_meth_put_ids(c, Op(c->mtx, cv_of(c), cv_arg(c, 0)), Bt);
}
int model_types(METH_CALL *c) {
    return exec_meth_put_ids(c, Cvm_model_types(c->mtx, cv_of(c), text(c, 0)), BT_CV);
}
int type_by_name(METH_CALL *c) {
    return id(c, Cvm_type_by_name(cv_of(c), text(c, 0), text(c, 1)));
}
int tagged_bsites(METH_CALL *c) {
    return exec_meth_put_ids(c, Cvm_tagged_bsites(c->mtx, cv_of(c), text(c, 0)), BT_BSITE);
}
template <int (*Op)(CVID, int32_t)>
int set_times(METH_CALL *c) {
    return flag(c, Op(cv_of(c), num(c, 0)));
}
template <int (*Op)(CVID, CVID)>
int flag_cv(METH_CALL *c) {
    return flag(c, Op(cv_of(c), cv_arg(c, 0)));
}
int is_predecessor_of(METH_CALL *c) {
    // The operation wants the context first, so it does not fit flag_cv.
    return flag(c, Cvm_is_predecessor_of(c->mtx, cv_of(c), cv_arg(c, 0)));
}
template <int (*Op)(CVID, const char *, CVID)>
int relation(METH_CALL *c) {
    return flag(c, Op(cv_of(c), text(c, 0), cv_arg(c, 1)));
}
int related_cvs(METH_CALL *c) {
    return exec_meth_put_ids(c, Cvm_related_cvs(cv_of(c), text(c, 0), num(c, 1), c->mtx), BT_CV);
}
int relationships(METH_CALL *c) {
    return strings(c, Cvm_relationships(cv_of(c), c->mtx));
}
// No such relation: the time 0, and the instruction goes on.
int relation_create_time(METH_CALL *c) {
    // On success the operation has filled the result itself; only a failure puts the scalar, so a
    // result is set either way.
    if (!Cvm_relation_create_time(cv_of(c), text(c, 0), cv_arg(c, 1), &c->res))
        exec_meth_put_scalar(c, BT_TIME, 0);
    return 1;
}
int set_relation_create_time(METH_CALL *c) {
    return flag(c, Cvm_set_relation_create_time(cv_of(c), text(c, 0), cv_arg(c, 1), num(c, 2)));
}
int dflt_set_status(METH_CALL *c) {
    return flag(c, Cvm_dflt_set_status(cv_of(c), text(c, 0)));
}
int ui_info(METH_CALL *c) {
    // A failure here fails the method, where generic would have answered void.
    if (!Cvm_ui_info(c->mtx, cv_of(c), &c->res)) return 0;
    exec_meth_mark_generic(c);
    return 1;
}
int set_ui_info(METH_CALL *c) {
    // Handed over as a DVAL, so the operation sees the argument's own type.
    return flag(c, Cvm_set_ui_info(cv_of(c), c->arg[0]));
}
int attribute_values(METH_CALL *c) {
    MTXID tmp = MTX_OPEN();
    char **names = names_of(c->arg[1], tmp);
    // Two contexts are in play: names sit in tmp, while the operation gets the method's context
    // for the answer. It fills the result itself, so its return decides success without going
    // through flag.
    int ok = names != nullptr && Cvm_attribute_values(c->mtx, cv_of(c), num(c, 0), names, &c->res);
    // Closing tmp frees the name list, so it has to wait until the operation is done.
    if (tmp != MTXID_BAD) mtx_close(tmp);
    return ok;
}

struct CV_BODY {
    int methid;
    exec_meth_body body;
};

// Rows are matched by method id, so their order is free. A method with a plain and a default form
// often has two rows on the same template, differing only in the operation named.
const CV_BODY kBodies[] = {
    {METH::cv_identify, identify},
    {METH::cv_identify_fullname, identify_fullname},
    {METH::cv_traverse, traverse},
    {METH::cv_next, next},
    {METH::cv_exists, flag_of<Cvm_exists>},
    {METH::cv_fullname, fullname},
    {METH::cv_objectname, name_of<Cvm_objectname>},
    {METH::cv_dflt_objectname, name_of<Cvm_dflt_objectname>},
    {METH::cv_displayname, name_of<Cvm_displayname>},
    {METH::cv_dflt_displayname, name_of<Cvm_dflt_displayname>},
    {METH::cv_type_cv, id_of<Cvm_type_cv>},
    {METH::cv_model, id_of<Cvm_model>},
    {METH::cv_model_types, model_types},
    {METH::cv_type_by_name, type_by_name},
    {METH::cv_create, create_cv<Cvm_create>},
    {METH::cv_dflt_create, create_cv<Cvm_dflt_create>},
    {METH::cv_derive, derive_cv<Cvm_derive>},
    {METH::cv_dflt_derive, derive_cv<Cvm_dflt_derive>},
    {METH::cv_delete, flag_of<Cvm_delete>},
    {METH::cv_dflt_delete, flag_of<Cvm_dflt_delete>},
    {METH::cv_copy_parts, copy_parts},
    {METH::cv_dflt_set_status, dflt_set_status},
    {METH::cv_ui_info, ui_info},
    {METH::cv_set_ui_info, set_ui_info},
    {METH::cv_asm_root, id_of<Cvm_asm_root>},
    {METH::cv_children, ids_in<Cvm_children, BT_CV>},
    {METH::cv_parents, ids_in<Cvm_parents, BT_CV>},
    {METH::cv_asm_parents, ids_of<Cvm_asm_parents, BT_CV>},
    {METH::cv_asm_members, ids_of<Cvm_asm_members, BT_CV>},
    {METH::cv_asm_children, ids_of<Cvm_asm_children, BT_CV>},
    {METH::cv_binding_sites, ids_of<Cvm_binding_sites, BT_BSITE>},
    {METH::cv_ordered_bsites, ids_of<Cvm_ordered_bsites, BT_BSITE>},
    {METH::cv_tagged_bsites, tagged_bsites},
    {METH::cv_bound_bsites, ids_in<Cvm_bound_bsites, BT_BSITE>},
    {METH::cv_set_wa_times, set_times<Cvm_set_wa_times>},
    {METH::cv_set_sync_times, set_times<Cvm_set_sync_times>},
    {METH::cv_add_predecessor, flag_cv<Cvm_add_predecessor>},
    {METH::cv_delete_predecessor, flag_cv<Cvm_delete_predecessor>},
    {METH::cv_predecessors, ids_of<Cvm_predecessors, BT_CV>},
    {METH::cv_successors, ids_of<Cvm_successors, BT_CV>},
    {METH::cv_all_predecessors, ids_of<Cvm_all_predecessors, BT_CV>},
    {METH::cv_all_successors, ids_of<Cvm_all_successors, BT_CV>},
    {METH::cv_is_predecessor_of, is_predecessor_of},
    {METH::cv_relate, relation<Cvm_relate>},
    {METH::cv_unrelate, relation<Cvm_unrelate>},
    {METH::cv_dflt_relate, relation<Cvm_dflt_relate>},
    {METH::cv_dflt_unrelate, relation<Cvm_dflt_unrelate>},
    {METH::cv_relate_nomodtime, relation<Cvm_relate_nomodtime>},
    {METH::cv_unrelate_nomodtime, relation<Cvm_unrelate_nomodtime>},
    {METH::cv_related_cvs, related_cvs},
    {METH::cv_relationships, relationships},
    {METH::cv_relation_create_time, relation_create_time},
    {METH::cv_set_relation_create_time, set_relation_create_time},
    {METH::cv_attribute_values, attribute_values},
    {METH::cv_super_type, id_of<Cvm_super_type>},
    {METH::cv_legal_states, legal_states},
    {METH::cv_attr_exists, attr_exists},
    {METH::cv_attr_value, value_of<Am_attr_value>},
    {METH::cv_attr_set_value, set_value<Am_attr_set_value>},
    {METH::cv_attr_create_setval, create_setval<Am_attr_create_setval>},
    {METH::cv_attr_create, create<Am_attr_create>},
    {METH::cv_attr_delete, attr_delete},
    {METH::cv_attr_set_name, attr_set_name},
    {METH::cv_attributes, attributes},
    {METH::cv_attr_type_cv, attr_type_cv},
    {METH::cv_attr_owner, attr_owner},
    {METH::cv_attr_is_dependency, flag_name<Am_attr_is_dependency>},
    {METH::cv_attr_is_protected, flag_name<Am_attr_is_protected>},
    {METH::cv_attr_edit, edit<Am_attr_edit>},
    {METH::cv_attr_edit_type, attr_edit_type},
    {METH::cv_attr_eval, attr_eval},
    {METH::cv_attr_mod_time, filled<Am_attr_mod_time>},
    {METH::cv_attr_set_mod_time, attr_set_mod_time},
    {METH::cv_attr_string, attr_string},
    {METH::cv_attr_file, filled_text<Am_attr_file>},
    {METH::cv_attr_file_name, filled_text<Am_attr_file_name>},
    {METH::cv_sourcename, sourcename},
    {METH::cv_attr_delete_file, flag_names<Am_attr_delete_file>},
    {METH::cv_attr_copy, attr_copy},
    {METH::cv_attr_compile, attr_compile},
    {METH::cv_dflt_attr_value, value_of<Am_dflt_attr_value>},
    {METH::cv_dflt_attr_set_value, set_value<Am_dflt_attr_set_value>},
    {METH::cv_dflt_attr_create_setval, create_setval<Am_dflt_attr_create_setval>},
    {METH::cv_dflt_attr_create, create<Am_dflt_attr_create>},
    {METH::cv_dflt_attr_delete, flag_name<Am_dflt_attr_delete>},
    {METH::cv_dflt_attr_set_name, flag_names<Am_dflt_attr_set_name>},
    {METH::cv_dflt_attr_edit, edit<Am_dflt_attr_edit>},
    {METH::cv_dflt_attr_mod_time, filled<Am_dflt_attr_mod_time>},
    {METH::cv_dflt_attr_set_mod_time, dflt_attr_set_mod_time},
    {METH::cv_dflt_attr_string, dflt_attr_string},
    {METH::cv_dflt_attr_file, filled_text<Am_dflt_attr_file>},
    {METH::cv_dflt_attr_file_name, filled_text<Am_dflt_attr_file_name>},
    {METH::cv_dflt_attr_delete_file, flag_names<Am_dflt_attr_delete_file>},
};

// The compver rows of the method list; bodies are filled in on first use.
#define CV_ROW(kind, tok, name, recv, methid, opc, chg, args, rrel, rbt, fl) \
    {{name, recv, methid, opc, chg, args, rrel, rbt}, TINST_FLAGS(fl), TINST_NEED_BITS(fl), nullptr},
// The list macro leaves a comma after each row, so the closing row with the null name follows
// directly. The array is not const because the null bodies are replaced later.
EXEC_METH g_rows[] = {TINST_CV_METHS(CV_ROW){{nullptr, 0, 0, 0, 0, TINST_A0, 0, 0}, 0, 0, nullptr}};
#undef CV_ROW

}  // namespace

// The rows are private to this file and handed out only here, so no caller gets them before the
// bodies are set. Callers share one static array and must not free it.
const EXEC_METH *ccg_cv_methods(void) {
    static bool ready = false;
    if (!ready) {
        for (EXEC_METH *m = g_rows; m->meth.name; m++) {
            // Set before the search, so a row without a match still has a callable body.
            m->body = no_operation;
            // The search does not stop at a match: if an id stood in kBodies twice, the later
            // entry would win.
            for (const CV_BODY &b : kBodies)
                if (b.methid == m->meth.methid) m->body = b.body;
        }
        // Set after the last row, so later calls skip the search and return the same array.
        ready = true;
    }
    return g_rows;
}
