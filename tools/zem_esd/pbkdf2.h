// SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 (one 32-byte block).
#pragma once
#include <cstddef>
#include <cstdint>

void esd_sha256(const void *data, size_t len, unsigned char out[32]);
void esd_hmac_sha256(const void *key, size_t keylen, const void *msg, size_t msglen, unsigned char out[32]);
// Salts longer than 256 bytes are not used by the store (its salts are 16 bytes).
void esd_pbkdf2_sha256(const char *password, size_t pwlen, const unsigned char *salt, size_t saltlen,
                       unsigned iterations, unsigned char out[32]);
