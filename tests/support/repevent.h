// The repevent recorder of the sample library: loading it, taking what it
// recorded, and the line it writes for an event.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dstr.h"
#include "dutl.h"
#include "exec.h"
#include "interp.h"
#include "omgr.h"
#include "rfc/engine_proc.h"

namespace testsupport {

// Loads the sample library once, so that events reach repevent. The module
// set may already be registered by an earlier test of the same process
// without it.
inline void load_sample_lib() {
    if (!exec_objset_registered()) exec_set_objset(omgr_createset(MTX_OPEN()));
    if (omgr_getobjid(exec_get_objset(), "repevent") != OBJID_BAD) return;
    ASSERT_EQ(omgr_addlib(exec_get_objset(), rfce::sample_lib().c_str()), 1);
}

// repevent:events(), then the record is emptied.
inline std::string take_events() {
    MTXID ctx = MTX_OPEN();
    char *text = nullptr;
    std::string out = "<failed>";
    if (interp_call(ctx, 12, &text, "repevent", "events", 17) && text) out = text;
    interp_call(ctx, 17, "repevent", "clear_events", 17);
    mtx_close(ctx);
    return out;
}

// The events told since the last take (delivered after a commit or
// reported outside a transaction): their lines without the "deliver " or
// "report " before them, each ending in a newline as ev() makes them.
inline std::vector<std::string> take_told() {
    std::string all = take_events();
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        for (const char *w : {"deliver ", "report "})
            if (line.rfind(w, 0) == 0) out.push_back(line.substr(strlen(w)) + "\n");
    }
    return out;
}

// The recorder's line of an event about compver obj with text (nil: none).
inline std::string ev(int kind, uint32_t obj, const char *text) {
    MTXID ctx = MTX_OPEN();
    DVAL k{}, o{}, a{}, t{};
    k.tword = (1u << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    k.ival = kind;
    o.tword = DVAL_GENERIC_BIT | (7u << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    o.ival = (int32_t)obj;
    if (text) {
        a.tword = (12u << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
        a.ptrval = dstr_create(ctx, text, 0);
    } else {
        a.tword = (17u << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    }
    t.tword = (2u << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    t.ival = 1;
    std::string s;
    for (DVAL *c : {&k, &o, &a, &t}) {
        c->utlval = c == &a && text ? ctx : MTXID_BAD;
        dstr *d = dutl_dval2asc(ctx, nullptr, c);
        s += (s.empty() ? "" : " ") + std::string(d ? dstr_text(d) : "?");
    }
    mtx_close(ctx);
    return s + "\n";
}

}  // namespace testsupport
