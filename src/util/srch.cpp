// Boyer-Moore substring search with the bad-character table.
#include "srch.h"

#include "mtx.h"

int srch_find(const char *text, int tlen, const char *pattern, int plen) {
    if (!(tlen >= 0 && plen >= 0)) mtx_assert_fail("slen >= 0 && blen >= 0", __FILE__, __LINE__);
    if (plen == 0 || plen > tlen) return -1;
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pattern);

    // Last position (from 1) of each byte in the pattern; 0 when absent.
    int last[256] = {};
    for (int k = 0; k < plen; k++) last[p[k]] = k + 1;

    int i = plen - 1;  // text index under the pattern's last byte
    int j = 0;         // bytes matched from the right
    while (i < tlen) {
        unsigned char c = t[i - j];
        int e = last[c];
        if (e == 0) {
            i = i - j + plen;
            j = 0;
        } else if (c == p[plen - 1 - j]) {
            j++;
            if (j == plen) return i - plen + 1;
        } else {
            int s = plen - e - j;
            i += s >= 1 ? s : 1;
            j = 0;
        }
    }
    return -1;
}
