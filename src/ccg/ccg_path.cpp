// Glue of the Path module: each entry is the path operation of the same name
// without "_Ccall", with the script's arguments in order. Paths named by the
// script are used as given.
#include "ccg.h"
#include "plat/Path.h"

#define PATH_ROW(entry, op) CCG_ROW("Path", Path_Ccall_##entry, op)
#define PATH_INT(entry) PATH_ROW(entry, Path_##entry)
#define PATH_TEXT(entry) PATH_ROW(entry, ccg_text<Path_##entry>::call)

extern const CCALL_ROW CCG_Path[] = {
    // string -> int
    PATH_INT(Destroy),
    PATH_INT(IsThere),
    PATH_INT(GetType),
    PATH_INT(GetTypeL),
    PATH_INT(IsAbsolute),
    PATH_INT(IsUNC),
    PATH_INT(IsRoot),
    PATH_INT(IsFile),
    PATH_INT(IsDir),
    PATH_INT(IsLink),
    PATH_INT(IsReadable),
    PATH_INT(IsWritable),
    PATH_INT(IsExecutable),
    PATH_INT(GetTimeAccess),
    PATH_INT(GetTimeModify),
    PATH_INT(GetTimeCreate),
    PATH_INT(IsSeparated),
    PATH_INT(IsHidden),
    PATH_INT(MakeHidden),
    // string -> string
    PATH_TEXT(GetOwner),
    PATH_TEXT(Normalize),
    PATH_TEXT(MakeLcd),
    PATH_TEXT(MakeAbsolute),
    PATH_TEXT(RemoveNameLast),
    PATH_TEXT(RemoveNameFirst),
    PATH_TEXT(GetNameLast),
    PATH_TEXT(GetNameFirst),
    PATH_TEXT(GetHome),
    PATH_TEXT(MakeUnique),
    PATH_TEXT(GetTempUniquePrefix),
    PATH_TEXT(Expand),
    PATH_TEXT(GetAlternate),
    // string, int -> int
    PATH_INT(Create),
    PATH_INT(Delete),
    PATH_INT(SetTimeAccess),
    PATH_INT(SetTimeModify),
    // string, string -> int
    PATH_INT(IsIdentical),
    PATH_INT(IsEquivalent),
    PATH_INT(IsSubpath),
    // string, string -> string
    PATH_TEXT(AddName),
    PATH_TEXT(GetSubpath),
    // string, int, int -> int
    PATH_INT(SetTime),
    // -> string
    PATH_ROW(GetSeparator, Path_GetSeparator),
    PATH_TEXT(GetCurrent),
    PATH_TEXT(GetTemp),
    PATH_TEXT(GetTempUnique),
    PATH_ROW(GetNull, Path_GetNull),
    // -> int
    PATH_INT(PushCurrent),
    PATH_INT(PopCurrent),
    PATH_INT(Pop),
    PATH_INT(SaveCurrent),
    PATH_INT(GetCaseMode),
    // int -> int
    PATH_INT(RestoreCurrent),
    PATH_INT(Free),
    PATH_INT(SetCaseMode),
    CCG_END,
};
