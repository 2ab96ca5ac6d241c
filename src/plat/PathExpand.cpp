// Path_Expand: variable expansion followed by normalisation.
#include "plat/Env.h"
#include "plat/Path.h"

char *Path_Expand(const char *text) {
    const char *expanded = Env_Expand(text);
    if (expanded == nullptr) return nullptr;
    return Path_Normalize(expanded);
}
