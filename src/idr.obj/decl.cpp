// Basetype and declaration-flag names.
#include "decl.h"

#include <cstdio>
#include <cstring>

#include "dval.h"
#include "obj_int.h"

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

const char *decl_accessname(int flags) {
    switch (flags & 0x00c) {
        case 4:
            return "public";
        case 8:
            return "private";
    }
    return "";
}

const char *decl_constname(int flags) {
    switch (flags & 0x030) {
        case 16:
            return "constant";
        case 32:
            return "variable";
    }
    return "";
}

const char *decl_constshort(int flags) {
    switch (flags & 0x030) {
        case 16:
            return "const";
        case 32:
            return "var";
    }
    return "";
}

const char *decl_passname(int flags) {
    switch (flags & 0x003) {
        case 1:
            return "reference";
        case 2:
            return "value";
    }
    return "";
}

const char *decl_passshort(int flags) {
    switch (flags & 0x003) {
        case 1:
            return "ref";
        case 2:
            return "val";
    }
    return "";
}

const char *decl_flagsname(int flags) {
    static char buf[64];
    snprintf(buf, sizeof buf, "%s %s %s %s", decl_scopename(flags), decl_accessname(flags),
             decl_constshort(flags), decl_passshort(flags));
    return buf;
}
