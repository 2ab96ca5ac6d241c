/*
 * Checks an in-place coding that turns each input byte into two capital letters and back again.
 * Every test but the first takes its context from CryptCtx, which releases it when the test ends.
 * Several send their text through scramble, which checks the doubled length before it returns the
 * letters. The length travels through a pointer: it holds the input size on entry and the output
 * size, or the size needed, on return.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "plat/Crypt.h"

namespace {

struct CryptCtx {
    Crypt_t *c = Crypt_Create(1);
    ~CryptCtx() { Crypt_Destroy(c); }
};

std::string scramble(Crypt_t *c, const std::string &plain) {
    std::vector<unsigned char> buf(plain.begin(), plain.end());
    // The result grows in place, so the buffer must hold twice the input. The spare byte keeps it
    // nonempty even for an empty text.
    buf.resize(plain.size() * 2 + 1);
    size_t len = plain.size();
    EXPECT_EQ(Crypt_Encrypt(c, buf.data(), &len, buf.size()), 1);
    EXPECT_EQ(len, plain.size() * 2);
    return std::string(buf.begin(), buf.begin() + len);
}

}  // namespace

TEST(Crypt, CreateAndDestroyChecks) {
    errno = 0;
    EXPECT_EQ(Crypt_Create(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Crypt_Create(2), nullptr);
    errno = 0;
    EXPECT_EQ(Crypt_Destroy(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    Crypt_t *c = Crypt_Create(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->worksize, 256u);
    EXPECT_EQ(Crypt_Destroy(c), 1);
}

TEST(Crypt, EveryByteValueRoundTripsAsLettersOnly) {
    CryptCtx k;
    // Every byte value at every position offset, NUL included, in one buffer
    // longer than the initial work buffer.
    std::string plain;
    for (int rep = 0; rep < CRYPT_PERIOD; rep++)
        for (int b = 0; b < 256; b++) plain.push_back(static_cast<char>(b));
    ASSERT_GT(plain.size(), 256u);
    std::string s = scramble(k.c, plain);
    ASSERT_EQ(s.size(), plain.size() * 2);
    // The cast to int makes a failure print the character's code, since the character itself may
    // be unprintable.
    for (char ch : s) ASSERT_TRUE(ch >= 'A' && ch <= 'Z') << int(ch);
    // A fresh context starts at 256, so a larger value here shows that the call enlarged the work
    // buffer.
    EXPECT_GE(k.c->worksize, plain.size());

    size_t len = s.size();
    ASSERT_EQ(Crypt_Decrypt(k.c, s.data(), &len), 1);
    EXPECT_EQ(len, plain.size());
    EXPECT_EQ(s.substr(0, len), plain);
}

TEST(Crypt, PositionOffsetRepeatsWithPeriod) {
    CryptCtx k;
    std::string plain(CRYPT_PERIOD + 1, 'x');
    std::string s = scramble(k.c, plain);
    // Byte i lands at letters 2*i and 2*i+1. Bytes 0 and CRYPT_PERIOD share an offset and so
    // match, while byte 1 has another offset and differs although the input is the same 'x'.
    EXPECT_EQ(s.substr(0, 2), s.substr(2 * CRYPT_PERIOD, 2));
    EXPECT_NE(s.substr(0, 2), s.substr(2, 2));
}

TEST(Crypt, TooSmallCapacityReportsNeededLength) {
    CryptCtx k;
    unsigned char buf[16] = "secret";
    size_t len = 6;
    errno = 0;
    // Six bytes need 12 letters, so a capacity of 11 is one short. The refusal must come before
    // anything is written to the buffer.
    EXPECT_EQ(Crypt_Encrypt(k.c, buf, &len, 11), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(len, 12u);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "secret");
}

TEST(Crypt, NullArgumentsAndEmptyBuffer) {
    CryptCtx k;
    char buf[4] = "";
    size_t len = 0;
    EXPECT_EQ(Crypt_Encrypt(nullptr, buf, &len, 4), 0);
    EXPECT_EQ(Crypt_Encrypt(k.c, buf, nullptr, 4), 0);
    EXPECT_EQ(Crypt_Decrypt(nullptr, buf, &len), 0);
    EXPECT_EQ(Crypt_Decrypt(k.c, buf, nullptr), 0);
    // No input needs no room, so a capacity of zero succeeds here.
    EXPECT_EQ(Crypt_Encrypt(k.c, buf, &len, 0), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Crypt_Decrypt(k.c, buf, &len), 1);
    EXPECT_EQ(len, 0u);
}

TEST(Crypt, DecodeRefusesOddLengthAndForeignCharacters) {
    CryptCtx k;
    std::string good = scramble(k.c, "pw");
    const std::vector<std::string> bad = {
        good.substr(0, 3),                         // odd length
        "a" + good.substr(1),                      // lower case
        "1" + good.substr(1),                      // digit
        "Z" + good.substr(1),                      // letter beyond the nibble range at offset 0
        good.substr(0, 2) + "A" + good.substr(3),  // below the offset at index 1
    };
    for (const std::string &b : bad) {
        std::string t = b;
        size_t len = t.size();
        errno = 0;
        // A refused text must keep its length and content. The last case has a good first pair, so
        // it would expose a decoder that writes before it has checked everything.
        EXPECT_EQ(Crypt_Decrypt(k.c, t.data(), &len), 0) << b;
        EXPECT_EQ(errno, EINVAL) << b;
        EXPECT_EQ(len, b.size());
        EXPECT_EQ(t, b);
    }
}
