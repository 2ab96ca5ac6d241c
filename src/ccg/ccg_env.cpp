// Glue of the Env module: each entry is the environment operation of the same
// name without "_Ccall".
#include "ccg.h"
#include "plat/Env.h"

#define ENV_ROW(entry) CCG_ROW("Env", Env_Ccall_##entry, Env_##entry)

extern const CCALL_ROW CCG_Env[] = {
    ENV_ROW(Unset),
    ENV_ROW(Set),
    ENV_ROW(SetTraditional),
    ENV_ROW(Get),
    ENV_ROW(GetFirst),
    ENV_ROW(GetNext),
    ENV_ROW(PrependPath),
    ENV_ROW(PostpendPath),
    ENV_ROW(GetPathFirst),
    ENV_ROW(GetPathNext),
    ENV_ROW(GetOs),
    ENV_ROW(GetOsSpecific),
    ENV_ROW(GetOsVersionMajor),
    ENV_ROW(GetOsVersionMinor),
    ENV_ROW(Expand),
    CCG_END,
};
