// Name lists of models and types (noupdate_attrs, no_or_event_attrs, ...),
// read for the managers themselves, and the event filter built on
// no_or_event_attrs.
#include <cstring>
#include <map>

#include "am.h"
#include "dbcv.h"
#include "dbt.h"
#include "dstr.h"
#include "dutl.h"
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

}  // namespace

int Am_read_name_list(CVID obj, const char *attr, std::string *list) {
    list->clear();
    atid a = Am_lookup_attr(obj, attr, 1);
    if (a == dbat_bad_atid) return 0;
    if (a == dbat_null_atid) return 1;
    const char *text = dbat_textval(a.id, a.table);
    if (text == nullptr) return 0;
    MTXID tmp = MTX_OPEN();
    if (tmp == MTXID_BAD) return 0;
    DVAL v = {};
    int r = 0;
    if (dutl_asc2dval(tmp, text, &v) != nullptr) {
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
    CVID model = dbcv_model(objid);
    if (model == 0 || model == 0xffffffffu) return 1;
    auto it = g_event_lists.find(model);
    if (it == g_event_lists.end()) {
        if (!dbcv_has_perm_cache()) return 1;
        std::string list;
        if (Am_read_name_list(model, "no_or_event_attrs", &list) != 1) return 1;
        Mgr_on_reset(drop_event_lists);
        dbt_on_end(on_tx_end);
        it = g_event_lists.emplace(model, list).first;
    }
    return !Am_name_listed(it->second.c_str(), text);
}
