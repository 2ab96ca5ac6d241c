// Object-version manager: creating object versions, copying their parts, and
// the steps that create, derive and delete share.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "acs.h"
#include "am.h"
#include "cvm.h"
#include "cvm_create_int.h"
#include "cvm_int.h"
#include "dbat.h"
#include "dbbs.h"
#include "dbcv.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "mgrs.h"
#include "rfc.h"
#include "sqlc.h"

namespace cvc {

namespace {

const char *const kPartNames[5] = {"subsystem", "cvtype", "name", "version", nullptr};

// Bounds of the type attributes' name lists.
constexpr size_t kListChars = 1024;
constexpr size_t kListNames = 32;

// Both points start null. While one is null, copy_bsites or delete_bsites falls back to
// owns_bsites.
CVM_BSITE_POINTS g_bsites = {};

// Without the binding-site manager an object that owns no site has nothing
// to copy or delete.
int owns_bsites(CVID cvid, const char *what) {
    TempMtx t;
    // The list ends with a 0 entry, so a first entry of 0 means no sites. A nil list is a failed
    // read and gives -1, which the callers, testing for 0, treat as a failure just like owned
    // sites.
    entid_list l = dbbs_fetch_cv_bsites(cvid, t.id, 0);
    if (l == nullptr) return -1;
    if (l[0] == 0) return 0;
    EMI(2, EMI_ACS_NOT_AVAILABLE, what);
    return 1;
}

}  // namespace

// The pointers in values are taken in a second loop, after all four strings are assigned, because
// an assignment may move a string's buffer. They point into this object's own text, so Parts is
// passed by reference: a copy's values would still point at the original. A nil part returns
// before values is touched.
int Parts::set(const char *subsystem, const char *cvtype, const char *name, const char *version) {
    const char *in[4] = {subsystem, cvtype, name, version};
    for (int i = 0; i < 4; i++) {
        if (in[i] == nullptr) {
            EMI(2, EMI_CVM_BAD_NAME_PART, "");
            return 0;
        }
        text[i] = in[i];
    }
    for (int i = 0; i < 4; i++) values[i] = const_cast<char *>(text[i].c_str());
    values[4] = nullptr;
    return 1;
}

int Parts::valid() const {
    // Stops at the first part the check refuses. It reads text, so set must have succeeded before.
    for (int i = 0; i < 4; i++)
        if (!dbcv_valid_partname(kPartNames[i], text[i].c_str())) return 0;
    return 1;
}

char **part_names(void) {
    return const_cast<char **>(kPartNames);
}

int check_long_parts(void) {
    return getenv("ZEM_LONGCVS") == nullptr;
}

int session_user(std::string *user) {
    const char *u = Rfc_get_user();
    if (u == nullptr || *u == '\0') {
        EMI(2, EMI_CVM_NO_SESSION_USER);
        return 0;
    }
    *user = u;
    return 1;
}

TempMtx::TempMtx() : id(MTX_OPEN()) {}
TempMtx::~TempMtx() {
    if (id != MTXID_BAD) mtx_close(id);
}

idrargs *new_args(MTXID mtx) {
    return mtx == MTXID_BAD ? nullptr : interp_new_args(mtx);
}

// A missing method passes before args is looked at, so a nil argument list fails just when there
// is a method to run. Callers can therefore hand over the result of new_args unchecked.
int bool_method(CVID obj, const char *name, idrargs *args, MTXID mtx) {
    atid a = Am_find_method(obj, name);
    if (a == dbat_bad_atid) return 0;
    if (a == dbat_null_atid) return 1;
    if (args == nullptr) return 0;
    return Am_invoke_bool_method(a, name, args, mtx) ? 1 : 0;
}

int cv_method(CVID obj, const char *name, idrargs *args, MTXID mtx, CVID *result) {
    atid a = Am_find_method(obj, name);
    if (a == dbat_bad_atid) return -1;
    if (a == dbat_null_atid) return 0;
    DVAL out{};
    if (args == nullptr || !Am_invoke_method(a, name, args, mtx, &out)) return -1;
    // A method may answer a value of any type, so the type and the init bit are tested before the
    // cell is read as an id. *result stays unchanged on every path that does not return 1.
    if (dval_gbt_of(&out) != BT_CV || !dval_is_init(&out)) {
        EMI(2, EMI_CVM_METHOD_RESULT_TYPE, name);
        return -1;
    }
    *result = (CVID)dval_int_of(&out);
    return 1;
}

CVID find_type(CVID model, const char *cvtype) {
    CVID t = Cvm_type_by_name(model, "cvtypes", cvtype);
    // The message is pushed for 0 alone. CVM_BAD_ID goes through as it is, so callers test for
    // both values.
    if (t == 0) EMI(2, EMI_CVM_NO_TYPE);
    return t;
}

CVID type_of(CVID cvid) {
    const cvinfo *e = dbcv_cache_lookup(cvid, 1);
    if (e == nullptr) return CVM_BAD_ID;
    if (e->has_cvtype == 0) EMI(2, EMI_CVM_NO_TYPE);
    return e->has_cvtype;
}

int type_value(CVID type, const char *attribute, MTXID mtx, DVAL *value) {
    atid a = Am_lookup_attr(type, attribute, 1);
    if (a == dbat_bad_atid) return -2;
    if (a == dbat_null_atid) return 0;
    const char *stored = dbat_textval(a.id, a.table);
    // The stored text is decoded straight into mtx, so the value may be used no longer than the
    // caller's context lives.
    if (stored == nullptr || dutl_asc2dval(mtx, stored, value) == nullptr) return -2;
    return 1;
}

int type_text(CVID type, const char *attribute, std::string *text) {
    TempMtx t;
    DVAL v{};
    int rc = type_value(type, attribute, t.id, &v);
    if (rc != 1) return rc;
    if (dval_gbt_of(&v) == BT_VOID) return 0;
    // The decoded string lives in t, which closes on return. That is why the text is handed out as
    // a std::string copy and not as a pointer.
    if (dval_gbt_of(&v) != BT_STRING || !dval_is_init(&v) || v.ptrval == nullptr) return -1;
    *text = dstr_text((const dstr *)v.ptrval);
    return 1;
}

// names is emptied first and filled in the last step, so on each early return the caller holds an
// empty list. A failed read counts as an empty list here, whereas apply_dflt_status treats it as a
// failure.
int type_list(CVID type, const char *attribute, std::vector<std::string> *names) {
    names->clear();
    std::string text;
    int rc = type_text(type, attribute, &text);
    if (rc == -1) {
        const char *n = dbcv_name(type);
        std::string tname = n ? n : "";
        EMI(2, EMI_CVM_TYPE_BAD_ATTR, tname.c_str(), attribute);
    }
    if (rc != 1) return 1;
    std::vector<std::string> out;
    size_t start = 0;
    // Splits at line ends and drops empty pieces. For "a\n\nb" (size 4): start 0 finds the end at
    // 1 and keeps "a", start 2 finds it at 2 and keeps nothing, start 3 runs to the size and keeps
    // "b", and start 5 ends the loop. An empty text makes one pass and adds no name.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (nl > start) out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // Both bounds are inclusive: 1024 characters and 32 names still pass, 1025 or 33 do not.
    // Skipped empty lines count towards the characters but not towards the names.
    if (text.size() > kListChars || out.size() > kListNames) {
        const char *n = dbcv_name(type);
        std::string tname = n ? n : "";
        EMI(2, EMI_CVM_TYPE_LIST_TOO_LONG, tname.c_str(), attribute);
        return 0;
    }
    *names = std::move(out);
    return 1;
}

// The value is decoded in t and set on cvid while t is still open. A missing attribute and a void
// value both mean that there is no default, which is a success; a failed read is not.
int apply_dflt_status(CVID type, CVID cvid) {
    TempMtx t;
    DVAL v{};
    int rc = type_value(type, "dflt_status", t.id, &v);
    if (rc == -2) return 0;
    if (rc == 0 || dval_gbt_of(&v) == BT_VOID) return 1;
    if (dval_gbt_of(&v) != BT_STRING || !dval_is_init(&v)) {
        EMI(2, EMI_CVM_BAD_DEFAULT_STATUS);
        return 0;
    }
    return Am_attr_set_value(cvid, "status", t.id, &v);
}

int own_attrs(CVID cvid, std::vector<std::string> *names) {
    names->clear();
    TempMtx t;
    char **l = dbat_get_attrs(cvid, 0, t.id);
    // A negative SQL code fails the read even when a list came back, so a partial list is not
    // taken for the whole. A delete or copy based on one would miss attributes.
    if (l == nullptr || sqlc_ca.sqlcode < 0) return 0;
    for (; *l != nullptr; l++)
        if (Am_builtin_attr_index(*l) == nullptr) names->push_back(*l);
    return 1;
}

int copy_attrs(CVID source, const std::vector<std::string> &names, CVID target) {
    // No names means nothing to do, and the attribute manager is not called with an empty list.
    if (names.empty()) return 1;
    std::vector<const char *> l;
    // l borrows the characters of names, so names must stay unchanged until the copy returns. The
    // nil added below ends the list.
    for (const std::string &n : names) l.push_back(n.c_str());
    l.push_back(nullptr);
    TempMtx t;
    return Am_attr_copy(source, l.data(), t.id, target);
}

int listed(const std::vector<std::string> &list, const std::string &name) {
    for (const std::string &n : list)
        if (n == name) return 1;
    return 0;
}

int copy_bsites(CVID source, CVID target, int full) {
    // An installed point decides alone. Without one, the step succeeds when the source owns no
    // site and fails when it owns some or the read failed, so a version is not silently created
    // without its sites.
    if (g_bsites.copy_sites) return g_bsites.copy_sites(source, target, full);
    return owns_bsites(source, "Copying binding sites") == 0;
}

int delete_bsites(CVID cvid) {
    if (g_bsites.delete_sites) return g_bsites.delete_sites(cvid);
    return owns_bsites(cvid, "Deleting binding sites") == 0;
}

int is_new(const Parts &p) {
    CVID old = dbcv_identify(p.values[0], p.values[1], p.values[2], p.values[3]);
    // An id of 0 can mean "not found" or "lookup failed"; the SQL code tells them apart. Taking a
    // failed lookup for a free name would let the create go on.
    if (old == 0) return sqlc_ca.sqlcode >= 0;
    EMI(2, EMI_CVM_EXISTS, p.values[0], p.values[1], p.values[2], p.values[3]);
    return 0;
}

int start_default(Parts *p, const char *subsystem, const char *cvtype, const char *name, const char *version,
                  CVID from, std::string *user) {
    // The order matters: valid reads what set stored, and the transaction starts after all the
    // checks, so a failure here leaves nothing to cancel. The parts are checked even when
    // ZEM_LONGCVS is set, so that setting helps just where a type's own create or derive method
    // replaces the default.
    if (!p->set(subsystem, cvtype, name, version) || !p->valid() || from == 0 || !session_user(user))
        return 0;
    return Mgr_start_tx();
}

CVID insert_row(const Parts &p, const std::string &user, int is_asm, int is_model, int is_product, CVID type,
                CVID model, const char *release) {
    // The data-base layer folds name and version in place: it gets copies.
    std::string t[4] = {p.text[0], p.text[1], p.text[2], p.text[3]};
    return dbcv_create(t[0].data(), t[1].data(), t[2].data(), t[3].data(), user.c_str(), "225",
                       (int)time(nullptr), is_asm, is_model, is_product, type, model, release);
}

int cancel(int handle) {
    // The fixed 0 lets a caller cancel and leave in one statement, whether it returns an int or a
    // CVID.
    Mgr_cancel_tx(handle);
    return 0;
}

}  // namespace cvc

using namespace cvc;

// A null member leaves the installed point as it is, so the copy and delete points can be set in
// separate calls. Passing null does not remove one.
int Cvm_set_bsite_points(const CVM_BSITE_POINTS *p) {
    if (p->copy_sites) g_bsites.copy_sites = p->copy_sites;
    if (p->delete_sites) g_bsites.delete_sites = p->delete_sites;
    return 1;
}

// Checks and pre_create run first, then the type's create method or the default runs in a
// transaction with the audit, and post_create runs after the commit. The result is the new id, 0
// on failure, or CVM_BAD_ID when the create step itself answered that.
CVID Cvm_create(const char *subsystem, const char *cvtype, const char *name, const char *version,
                CVID model) {
    Parts p;
    if (!p.set(subsystem, cvtype, name, version)) return 0;
    if (check_long_parts() && !p.valid()) return 0;
    if (model == 0) return 0;
    std::string user;
    if (!session_user(&user)) return 0;
    // Decided on the rules as they stand (a change of them another engine
    // holds open ends first).
    if (!Cvm_check_locked(0, 0, "Cvm_create",
                          [&] { return Acs_chk_secur("cv_create", 0, part_names(), p.values) == 1; }))
        return 0;
    if (!is_new(p)) return 0;
    TempMtx t;
    // Each call builds a new argument list in t: the four parts, then the model. pre_create and
    // create thus each get their own list, and a nil list is passed on for the method helpers to
    // judge.
    auto part_args = [&]() {
        idrargs *a = new_args(t.id);
        if (a == nullptr) return a;
        for (int i = 0; i < 4; i++) interp_add_string(a, p.values[i]);
        interp_add_int(a, (int32_t)model, BT_CV);
        return a;
    };
    CVID type = find_type(model, p.values[1]);
    if (type == 0 || type == CVM_BAD_ID) return 0;
    if (!bool_method(type, "pre_create", part_args(), t.id)) return 0;

    int h = Mgr_start_tx();
    if (h == 0) return 0;
    // The type is looked up again inside the transaction, because pre_create ran before it and
    // could have changed what the model lists.
    type = find_type(model, p.values[1]);
    if (type == 0 || type == CVM_BAD_ID) return cancel(h);
    CVID id = 0;
    int rc = cv_method(type, "create", part_args(), t.id, &id);
    if (rc < 0) return cancel(h);
    // An absent create method (rc 0) leads to the default, which opens its own transaction inside
    // this one. A method that ran supplies id itself, and that id goes through the same test
    // below.
    if (rc == 0) id = Cvm_dflt_create(p.values[0], p.values[1], p.values[2], p.values[3], model);
    if (id == 0 || id == CVM_BAD_ID) {
        Mgr_cancel_tx(h);
        // id is returned unchanged so that the caller can still tell 0 from CVM_BAD_ID.
        return id;
    }
    if (!Acs_audit("cv_create", 0, part_names(), p.values, 1)) return cancel(h);
    if (!Mgr_commit_tx(h)) return 0;

    // The type is read from the new version and not taken from type, since a create method may
    // have given it another one.
    CVID ntype = type_of(id);
    idrargs *a = new_args(t.id);
    if (a != nullptr) interp_add_int(a, (int32_t)id, BT_CV);
    if (ntype == 0 || ntype == CVM_BAD_ID || !bool_method(ntype, "post_create", a, t.id)) {
        // The version is already committed, so a cancel cannot undo it. It has to be deleted in a
        // transaction of its own.
        delete_left_over(id);
        return 0;
    }
    return id;
}

// Usable from a type's create method as well as directly, so it repeats the part and user checks
// that Cvm_create made. Row, default status and event share one transaction: when the status
// cannot be set, the row goes too.
CVID Cvm_dflt_create(const char *subsystem, const char *cvtype, const char *name, const char *version,
                     CVID model) {
    Parts p;
    std::string user;
    int h = start_default(&p, subsystem, cvtype, name, version, model, &user);
    if (h == 0) return 0;
    CVID type = find_type(model, p.values[1]);
    if (type == 0 || type == CVM_BAD_ID) return cancel(h);
    // The new row takes is_asm and is_model from the type object's own entry.
    const cvinfo *te = dbcv_cache_lookup(type, 1);
    if (te == nullptr) return cancel(h);
    CVID id = insert_row(p, user, te->is_asm, te->is_model, -1, type, model, nullptr);
    if (id == 0 || id == CVM_BAD_ID) return cancel(h);
    if (!apply_dflt_status(type, id)) return cancel(h);
    Mgr_report_event(MGR_EV_CV_CREATED, MGR_BT_COMPVER, id, MGR_BT_NONE, 0, nullptr);
    return Mgr_commit_tx(h) ? id : 0;
}

int Cvm_copy_parts(CVID source, CVID target, int flags) {
    if (source == 0 || target == 0) return 0;
    if (!cvm::need_object(source, "compver.copy_parts") || !cvm::need_object(target, "compver.copy_parts"))
        return 0;
    int h = Mgr_start_tx();
    if (h == 0) return 0;
    // The write right is decided on the target's row as it stands.
    if (!Cvm_lock_rows(target, 0, "Cvm_copy_parts") || !Acs_chk_access(target, ACS_WRITE)) return cancel(h);
    // Attributes and binding sites are copied in one transaction, so a failure in the second step
    // also takes back the first. With neither flag set, the call just locks, checks the right and
    // commits.
    if (flags & CVM_COPY_ATTRS) {
        std::vector<std::string> names;
        if (!own_attrs(source, &names) || !copy_attrs(source, names, target)) return cancel(h);
    }
    if ((flags & CVM_COPY_BSITES) && !copy_bsites(source, target, 1)) return cancel(h);
    return Mgr_commit_tx(h);
}
