// Keyless scrambling: each byte becomes two letters (low nibble, high nibble),
// each shifted by a position offset so equal bytes give different pairs.
#include "plat/Crypt.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Turns bytes into letter pairs and back inside the caller's buffer, with a context that holds a
// work area. Crypt_Create accepts only type 1 and starts the area at 256 bytes; encrypting
// enlarges it when needed, and Crypt_Destroy releases both. Encrypting doubles the length and
// decrypting halves it. Failures return null or 0 and set errno.
Crypt_t *Crypt_Create(int type) {
    if (type != 1) {
        errno = EINVAL;
        return nullptr;
    }
    Crypt_t *ctx = static_cast<Crypt_t *>(malloc(sizeof(Crypt_t)));
    if (!ctx) {
        errno = ENOMEM;
        return nullptr;
    }
    ctx->type = type;
    ctx->worksize = 256;
    ctx->work = static_cast<unsigned char *>(malloc(ctx->worksize));
    if (!ctx->work) {
        free(ctx);
        errno = ENOMEM;
        return nullptr;
    }
    return ctx;
}

int Crypt_Destroy(Crypt_t *ctx) {
    if (!ctx) {
        errno = EINVAL;
        return 0;
    }
    free(ctx->work);
    free(ctx);
    return 1;
}

int Crypt_Encrypt(Crypt_t *ctx, void *buf, size_t *length, size_t capacity) {
    if (!ctx || !length || (!buf && *length)) {
        errno = EINVAL;
        return 0;
    }
    size_t n = *length;
    if (n > SIZE_MAX / 2) {
        errno = ERANGE;
        return 0;
    }
    // The needed size is handed back in *length, so a caller can enlarge the buffer and call
    // again.
    if (capacity < 2 * n) {
        *length = 2 * n;
        errno = ERANGE;
        return 0;
    }
    if (ctx->worksize < n) {
        unsigned char *w = static_cast<unsigned char *>(malloc(n));
        if (!w) {
            errno = ENOMEM;
            return 0;
        }
        // The old area goes only after the new one exists, so a failed allocation leaves the
        // context usable.
        free(ctx->work);
        ctx->work = w;
        ctx->worksize = n;
    }
    unsigned char *out = static_cast<unsigned char *>(buf);
    // The output overwrites the input at twice its pace, so the source bytes are read from a copy.
    if (n) memcpy(ctx->work, out, n);
    for (size_t i = 0; i < n; i++) {
        unsigned off = static_cast<unsigned>(i % CRYPT_PERIOD);
        // At index 0 the byte 0xA7 gives CRYPT_BASE + 7, then CRYPT_BASE + 10.
        out[2 * i] = static_cast<unsigned char>(CRYPT_BASE + (ctx->work[i] & 0x0f) + off);
        out[2 * i + 1] = static_cast<unsigned char>(CRYPT_BASE + (ctx->work[i] >> 4) + off);
    }
    *length = 2 * n;
    return 1;
}

// Nibble value of a scrambled character at pair index i, or -1 outside the scheme.
static int crypt_nibble(unsigned char c, size_t i) {
    int v = static_cast<int>(c) - CRYPT_BASE - static_cast<int>(i % CRYPT_PERIOD);
    return (v >= 0 && v <= 15) ? v : -1;
}

int Crypt_Decrypt(Crypt_t *ctx, void *buf, size_t *length) {
    if (!ctx || !length || (!buf && *length) || (*length & 1)) {
        errno = EINVAL;
        return 0;
    }
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t n = *length / 2;
    // Check the whole text first so a bad one leaves the buffer untouched.
    for (size_t i = 0; i < n; i++) {
        if (crypt_nibble(p[2 * i], i) < 0 || crypt_nibble(p[2 * i + 1], i) < 0) {
            errno = EINVAL;
            return 0;
        }
    }
    for (size_t i = 0; i < n; i++) {
        // Both nibbles are read before p[i] is written, and i never passes 2 * i, so no unread
        // pair is overwritten.
        int lo = crypt_nibble(p[2 * i], i);
        int hi = crypt_nibble(p[2 * i + 1], i);
        p[i] = static_cast<unsigned char>(lo | (hi << 4));
    }
    *length = n;
    return 1;
}
