// Glue of the res module: whether a host's engines start through a
// registered start-up service.
#include "ccg.h"
#include "res.h"

namespace {
int res_Ccall_CheckEss(const char *host) {
    return res_GetStartMethod(host) == RES_METHOD_ESS ? 1 : 0;
}
}  // namespace

extern const CCALL_ROW CCG_res[] = {
    CCG_ROW("res", res_Ccall_CheckEss, res_Ccall_CheckEss),
    CCG_END,
};
