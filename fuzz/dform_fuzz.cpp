// libFuzzer target: any bytes as a value in the text form (first byte even) or
// the transfer form (odd). A value that decodes is encoded, and the encoding
// decoded and encoded again. Nothing may crash, leak or read outside the input.
// (Byte-identical round trips are checked by the codec tests on generated
// values; lenient labels of hand-made texts do not always re-encode to a text
// that decodes.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "mtx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int xfer = data[0] & 1;
    // An exact-size copy, so that a read past the end is caught.
    char *buf = (char *)malloc(size - 1 ? size - 1 : 1);
    memcpy(buf, data + 1, size - 1);
    MTXID mtx = mtx_open(__FILE__, __LINE__);
    DVAL cell;
    memset(&cell, 0, sizeof cell);
    if (dutl_decode(mtx, buf, buf + size - 1, &cell, xfer)) {
        dstr *a = xfer ? dutl_dval2xfer(mtx, nullptr, &cell) : dutl_dval2asc(mtx, nullptr, &cell);
        if (a) {
            std::string first(dstr_text(a), (size_t)dstr_length(a));
            DVAL again;
            memset(&again, 0, sizeof again);
            if (dutl_decode(mtx, first.data(), first.data() + first.size(), &again, xfer)) {
                if (xfer)
                    dutl_dval2xfer(mtx, nullptr, &again);
                else
                    dutl_dval2asc(mtx, nullptr, &again);
            }
        }
    }
    mtx_close(mtx);
    emi_clear(0);
    free(buf);
    return 0;
}
