// libFuzzer target: any bytes as an object library, added to a module set and
// every segment of every module read. Nothing may crash, leak past its
// context or read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emi.h"
#include "mfil.h"
#include "mtx.h"
#include "omgr.h"

// String constants become plain copies here; the value layer is not linked.
static void *copy_string(MTXID mtx, const char *text) {
    return mtx_copy(mtx, text, (unsigned)strlen(text) + 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *name = "$_754_$fuzz.ido";
    omgr_set_strmaker(copy_string);
    if (!mfil_create(name, data, size)) return 0;
    OSET *set = omgr_createset(MTXID_BAD);
    if (set) {
        if (omgr_addlib(set, name)) {
            for (int32_t id = 0; id < set->nextent; id++)
                for (int s = OSID_MIN; s <= OSID_MAX; s++) omgr_getsinf(set, id, s);
        }
        mtx_close(set->mtx);
    }
    mfil_remove(name);
    emi_clear(0);
    return 0;
}
