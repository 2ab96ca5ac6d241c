// Basetype and declaration-flag names.
#include "decl.h"

#include <cstdio>
#include <cstring>

#include "dval.h"
#include "obj_int.h"

// Translates basetype numbers and packed declaration flags into names. The basetype table is
// indexed by number and searched by name up to its nil end; the flag functions each pick out one
// bit field, and decl_flagsname joins four of them into one text.
static const char *const bt_names[] = {
    "*bad*",   "integer",   "boolean",     "enum", "bindsite",  "collector", "connector",
    "compver", "processor", "product",     "time", "float",     "string",    "array",
    "table",   "generic",   "*composite*", "void", "*pointer*", "binary",    nullptr,
};

const char *decl_btname(int basetype) {
    OBJ_ASSERT((int)basetype <= BT_LAST);
    OBJ_ASSERT(basetype >= 0);
    return bt_names[basetype];
}

// 0 means unknown; the search starts at 1, so "*bad*" is not found either.
int decl_bt_by_name(const char *name) {
    if (!name) return 0;
    for (int k = 1; bt_names[k]; k++)
        if (strcmp(bt_names[k], name) == 0) return k;
    return 0;
}

int decl_is_btname(const char *name) {
    return decl_bt_by_name(name) != 0;
}

const char *decl_scopename(int flags) {
    // Bits 6 to 8 hold the scope; the values 0x140, 0x180 and 0x1c0 have no name and give an empty
    // text.
    switch (flags & 0x1c0) {
        case 0x000:
            return "ext";
        case 0x040:
            return "loc";
        case 0x080:
            return "frml";
        case 0x0c0:
            return "glob";
        case 0x100:
            return "memb";
    }
    return "";
}

// Names of the values 1 and 2 of the two-bit field at shift; 0 and 3 have none.
static const char *field_name(int flags, int shift, const char *one, const char *two) {
    int v = (flags >> shift) & 3;
    return v == 1 ? one : v == 2 ? two : "";
}

const char *decl_accessname(int flags) {
    return field_name(flags, 2, "public", "private");
}

const char *decl_constname(int flags) {
    return field_name(flags, 4, "constant", "variable");
}

const char *decl_constshort(int flags) {
    return field_name(flags, 4, "const", "var");
}

const char *decl_passname(int flags) {
    return field_name(flags, 0, "reference", "value");
}

const char *decl_passshort(int flags) {
    return field_name(flags, 0, "ref", "val");
}

const char *decl_flagsname(int flags) {
    // Static, so the next call overwrites the result. Flags 0x5a give "loc private const val"; a
    // field without a name leaves its space.
    static char buf[64];
    snprintf(buf, sizeof buf, "%s %s %s %s", decl_scopename(flags), decl_accessname(flags),
             decl_constshort(flags), decl_passshort(flags));
    return buf;
}
