// Glue of the pref module: each entry is the operation of the same name
// without "_Ccall" on the process's preference store; section and key first.
#include "ccg.h"
#include "plat/prodpref.h"

#define PREF_ROW(entry) CCG_ROW("pref", pref_Ccall_##entry, pref_##entry)

extern const CCALL_ROW CCG_pref[] = {
    PREF_ROW(Write),
    PREF_ROW(IsThere),
    PREF_ROW(GetType),
    PREF_ROW(Get),
    PREF_ROW(GetOffset),
    PREF_ROW(GetOffsetName),
    PREF_ROW(GetOffsetValue),
    PREF_ROW(GetInteger),
    PREF_ROW(GetBoolean),
    PREF_ROW(Set),
    PREF_ROW(SetInteger),
    PREF_ROW(SetBoolean),
    CCG_END,
};
