// Reversible keyless scrambling of byte buffers into letters (two letters per
// byte), used for credentials that are stored or posted as text.
#pragma once
#include <cstddef>

// Scrambling context: type (only 1 exists) and a work buffer that only grows.
struct Crypt_t {
    int type;
    unsigned char *work;
    size_t worksize;
};

// Scheme constants: a byte at index i becomes the letters
// CRYPT_BASE + low nibble + i % CRYPT_PERIOD and CRYPT_BASE + high nibble + i % CRYPT_PERIOD.
#define CRYPT_BASE 'A'
#define CRYPT_PERIOD 11

Crypt_t *Crypt_Create(int type);
int Crypt_Destroy(Crypt_t *ctx);
// Scrambles *length bytes of buf in place; capacity is buf's size in bytes.
// ERANGE (with *length set to the size needed) when capacity < 2 * *length.
int Crypt_Encrypt(Crypt_t *ctx, void *buf, size_t *length, size_t capacity);
// Unscrambles *length letters of buf in place and halves *length. EINVAL for an
// odd length or a character outside the scheme (buf untouched then).
int Crypt_Decrypt(Crypt_t *ctx, void *buf, size_t *length);
