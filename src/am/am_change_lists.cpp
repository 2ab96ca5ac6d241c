// Name lists of models and types (noupdate_attrs, no_or_event_attrs, ...),
// read for the managers themselves, and the event filter built on
// no_or_event_attrs.
#include <cstring>
#include <map>

#include "am.h"
#include "am_int.h"
#include "dbcv.h"
#include "dbt.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "mgrs.h"

namespace {

// Suppression lists by model, as read.
std::map<CVID, std::string> g_event_lists;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void drop_event_lists(void) {
    g_event_lists.clear();
}

// A cancelled transaction may have read a list it then rolled back.
void on_tx_end(int committed) {
    if (!committed) drop_event_lists();
}

bool suppressible(int kind) {
    return kind == MGR_EV_ATTR_CREATED || kind == MGR_EV_ATTR_DELETED || kind == MGR_EV_ATTR_SET ||
           kind == MGR_EV_ATTR_MTIME_SET;
}

// The list of the object's model: nil when it is not read (yet).
const std::string *event_list(uint32_t objid) {
    CVID model = dbcv_model(objid);
    if (model == 0 || model == 0xffffffffu) return nullptr;
    auto it = g_event_lists.find(model);
    if (it != g_event_lists.end()) return &it->second;
    if (!dbcv_has_perm_cache()) return nullptr;
    std::string list;
    if (Am_read_name_list(model, "no_or_event_attrs", &list) != 1) return nullptr;
    Mgr_on_reset(drop_event_lists);
    dbt_on_end(on_tx_end);
    return &g_event_lists.emplace(model, list).first->second;
}

}  // namespace

int Am_read_value(CVID obj, const char *attr, MTXID mtx, DVAL *out) {
    return am::internal_value(obj, attr, 1, mtx, out);
}

int Am_read_name_list(CVID obj, const char *attr, std::string *list) {
    list->clear();
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 0;
    DVAL v = {};
    int r = 0;
    if (Am_read_value(obj, attr, tmp, &v)) {
        int bt = dval_gbt_of(&v);
        if (bt == BT_VOID || !dval_is_init(&v)) {
            r = 1;
        } else if (bt == BT_STRING) {
            const dstr *s = (const dstr *)v.ptrval;
            if (s != nullptr) list->assign(dstr_text(s), s->used - 1);
            r = 1;
        } else {
            r = -1;
        }
    }
    mtx_close(tmp);
    return r;
}

int Am_name_listed(const char *list, const char *name) {
    if (list == nullptr || name == nullptr || name[0] == '\0') return 0;
    size_t n = strlen(name);
    for (const char *p = strstr(list, name); p != nullptr; p = strstr(p + 1, name)) {
        bool starts = p == list || is_space(p[-1]);
        bool ends = p[n] == '\0' || is_space(p[n]);
        if (starts && ends) return 1;
    }
    return 0;
}

int Am_event_filter(int kind, int objtype, uint32_t objid, const char *text) {
    if (!suppressible(kind) || objtype != MGR_BT_COMPVER) return 1;
    // A list that cannot be read lets the event pass and leaves no message:
    // the filter never changes the outcome of the operation that reports.
    int tag = etag_new();
    const std::string *list = event_list(objid);
    emi_clear(tag);
    etag_delete(tag);
    return list == nullptr || !Am_name_listed(list->c_str(), text);
}
