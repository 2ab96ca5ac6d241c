// The decimal digit pairs "00" to "99", two characters each, for writing
// numbers two digits at a time.
#pragma once

struct DIGIT_PAIRS {
    char c[200];
    constexpr DIGIT_PAIRS() : c() {
        for (int i = 0; i < 100; i++) {
            c[2 * i] = (char)('0' + i / 10);
            c[2 * i + 1] = (char)('0' + i % 10);
        }
    }
};
inline constexpr DIGIT_PAIRS kDigitPairs;
