// Product administrator posts: scrambled accounts on the router's board.
#include "prodadm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/Crypt.h"
#include "plat/Security.h"
#include "plat/message.h"
#include "posts.h"

namespace {

// Holds domain, user and password as three NUL-terminated strings in a row. prodadm_GetAdminUser
// fills it on first use with a null block, and pointers handed out from it are good until
// prodadm_FreeAdminUserInfo.
char *g_cache = nullptr;  // cached administrator block

// Unscrambles a posted text; 0 with the scrambler's errno.
int unscramble(const char *in, std::string &out) {
    Crypt_t *c = Crypt_Create(1);
    if (!c) return 0;
    std::string buf = in;
    size_t len = buf.size();
    // Decrypts in place; len goes in as the scrambled length and comes back as the length of the
    // plain text.
    int ok = Crypt_Decrypt(c, buf.data(), &len);
    // Saved before the destroy call, which could overwrite the reason for the failure.
    int e = errno;
    Crypt_Destroy(c);
    if (!ok) {
        errno = e;
        return 0;
    }
    out.assign(buf.data(), len);
    std::fill(buf.begin(), buf.end(), '\0');
    return 1;
}

// Scrambles text (into room of three times its length) and posts it.
int scramble_and_post(const char *name, const std::string &text) {
    // A text of 10 characters gets 31 bytes: 30 for the scrambled form and one for the terminator
    // set after encryption.
    size_t room = 3 * text.size() + 1;
    char *buf = (char *)calloc(room, 1);
    if (!buf) {
        errno = ENOMEM;
        return 0;
    }
    memcpy(buf, text.data(), text.size());
    size_t len = text.size();
    Crypt_t *c = Crypt_Create(1);
    // The text is encrypted inside buf, so the limit is the room without its last byte. A null
    // scrambler counts as failure.
    int ok = c && Crypt_Encrypt(c, buf, &len, room - 1);
    int e = errno;
    if (c) Crypt_Destroy(c);
    if (ok) {
        buf[len] = '\0';
        ok = posts_PostMessage(name, buf, 3) != 0;
        e = errno;
    }
    memset(buf, 0, room);
    free(buf);
    // Restored last because the clean-up calls may change errno, and callers look there for the
    // reason.
    errno = e;
    return ok;
}

// Reads a post into at most room - 1 characters; 0 with ENOENT when it is
// missing, empty, too long or the router cannot be reached.
int read_post(const char *name, int room, std::string &out) {
    std::string buf((size_t)room, '\0');
    // On entry size counts the terminator, so a post of room characters is already too long.
    int size = room;
    if (!posts_GetMessage(name, buf.data(), &size, 1) || !buf[0]) {
        errno = ENOENT;
        return 0;
    }
    out = buf.c_str();
    return 1;
}

}  // namespace

// Turns "DOM\joe pw" into DOM, joe and pw, each with its terminator, and returns 0. That takes 3 +
// 3 + 2 + 3 = 11 bytes; with a smaller size nothing is written and 11 is returned. Without a
// blank, user and password both stay empty.
int prodadm_SplitAdminText(const char *text, char *buffer, int size) {
    std::string t = text ? text : "";
    std::string domain, rest = t;
    // The first backslash ends the domain. A lone "." before it means no domain, just as nothing
    // before it does.
    size_t bs = t.find('\\');
    if (bs != std::string::npos) {
        if (bs == 0 || (bs == 1 && t[0] == '.'))
            domain.clear();
        else
            domain = t.substr(0, bs);
        rest = t.substr(bs + 1);
    }
    std::string user, password;
    // Splitting at the first blank lets the password hold blanks, but not the user name.
    size_t blank = rest.find(' ');
    if (blank != std::string::npos) {
        user = rest.substr(0, blank);
        password = rest.substr(blank + 1);
    }
    size_t need = domain.size() + user.size() + password.size() + 3;
    // The need is at least 3, so a null buffer with size 0 is a plain size query and is not
    // written to.
    if (need > (size_t)(size < 0 ? 0 : size)) return (int)need;
    char *p = buffer;
    for (const std::string *s : {&domain, &user, &password}) {
        memcpy(p, s->c_str(), s->size() + 1);
        p += s->size() + 1;
    }
    std::fill(password.begin(), password.end(), '\0');
    return 0;
}

// Gives 0 when the buffer was filled, the needed size when it is too small, and -1 when the post
// cannot be read or unscrambled or is too long.
int prodadm_ReadAdminUserInfo(char *buffer, int size) {
    std::string posted, plain;
    if (!read_post(PRODADM_ADMIN_POST, 1025, posted)) return -1;
    if (!unscramble(posted.c_str(), plain)) return -1;
    // With this limit the split block takes at most 1026 bytes: 1023 characters beside one
    // separator, plus three terminators.
    if (plain.size() > 1024) {
        errno = E2BIG;
        return -1;
    }
    int r = prodadm_SplitAdminText(plain.c_str(), buffer, size);
    std::fill(plain.begin(), plain.end(), '\0');
    return r;
}

int prodadm_GetAdminUser(const char *block, const char **user) {
    if (!user) {
        errno = EINVAL;
        return 0;
    }
    // A null block selects the cache, a given block is only walked. The returned pointer lies
    // inside one or the other, so the caller must not free it.
    if (!block) {
        if (!g_cache) {
            // The first pass asks for the size and the second one, after the allocation, fills the
            // block.
            int need = prodadm_ReadAdminUserInfo(nullptr, 0);
            if (need <= 0) return 0;
            g_cache = (char *)malloc((size_t)need);
            if (!g_cache) {
                fprintf(stderr, "Malloc failed - size (%d)\n", need);
                return 0;
            }
            // The post may have changed in between: a larger text is refused.
            if (prodadm_ReadAdminUserInfo(g_cache, need) != 0) {
                // Dropping the block keeps a half-made cache from being taken for a filled one by
                // the next call.
                free(g_cache);
                g_cache = nullptr;
                return 0;
            }
        }
        block = g_cache;
    }
    *user = block + strlen(block) + 1;
    return 1;
}

int prodadm_GetAdminDomain(const char *block, const char **domain) {
    // Unlike the user lookup, a null block is an error here and does not fall back to the cache.
    if (!block || !domain) {
        errno = EINVAL;
        return 0;
    }
    *domain = block;
    return 1;
}

int prodadm_GetAdminPassword(const char *block, const char **password) {
    if (!block || !password) {
        errno = EINVAL;
        return 0;
    }
    // No lengths are stored, so the password is found by stepping over the domain and then the
    // user.
    const char *user = block + strlen(block) + 1;
    *password = user + strlen(user) + 1;
    return 1;
}

const char *prodadm_GetAdminUserName(void) {
    const char *user = nullptr;
    return prodadm_GetAdminUser(nullptr, &user) ? user : nullptr;
}

void prodadm_FreeAdminUserInfo(void) {
    if (g_cache) {
        // The block's length has to be worked out from its three strings before the wipe, which
        // covers the terminators as well.
        const char *u = g_cache + strlen(g_cache) + 1;
        const char *pw = u + strlen(u) + 1;
        memset(g_cache, 0, (size_t)(pw + strlen(pw) + 1 - g_cache));
    }
    free(g_cache);
    g_cache = nullptr;
}

int prodadm_GetQualifiedAdminUserName(char *buffer, int size) {
    // Larger than the 1026 bytes a split block can take, so a nonzero result below means failure
    // and not a short buffer.
    char block[1539];
    if (prodadm_ReadAdminUserInfo(block, sizeof block) != 0) return -1;
    const char *domain = block;
    const char *user = block + strlen(block) + 1;
    // "DOM" and "joe" give DOM\joe, which needs 8 bytes; an empty domain gives just the user name.
    std::string q = *domain ? std::string(domain) + "\\" + user : std::string(user);
    // The block also holds the password, so it is cleared before either return below.
    memset(block, 0, sizeof block);
    if (q.size() + 1 > (size_t)(size < 0 ? 0 : size)) return (int)(q.size() + 1);
    memcpy(buffer, q.c_str(), q.size() + 1);
    return 0;
}

int prodadm_CheckAdminUser(void) {
    char block[512];
    int r = prodadm_ReadAdminUserInfo(block, sizeof block);
    // A positive result is the size that was needed: the block did not fit into 512 bytes.
    if (r > 0) {
        message_print(MSG_ERROR, "data buffer for admin user info is too small\n");
        return 0;
    }
    if (r < 0) {
        message_print(MSG_ERROR, "admin user info lookup failed. Check if the router is running\n");
        return 0;
    }
    // Cleared so that an errno left by the lookup is not taken for one from the account check.
    errno = 0;
    const char *user = block + strlen(block) + 1;
    int ok = OS_CheckUser(block, user);
    memset(block, 0, sizeof block);
    return ok;
}

int prodadm_PostAdminUserInfo(const char *domain, const char *user, const char *password) {
    std::string t;
    if (domain) t += domain;
    // Written even without a domain. The reader splits at the first backslash, so in "\joe p\w"
    // the one inside the password stays part of the password.
    t += "\\";
    t += user ? user : PRODADM_DEFAULT_USER;
    t += " ";
    if (password) t += password;
    int ok = scramble_and_post(PRODADM_ADMIN_POST, t);
    std::fill(t.begin(), t.end(), '\0');
    return ok;
}

// Both sizes hold the room on entry and the needed bytes with terminator on return. "joe pw" gives
// 4 and 3, and neither text is copied unless both fit.
int prodadm_GetChangeUserInfo(char *user, int *usersize, char *password, int *passwordsize) {
    if (!usersize || !passwordsize) {
        errno = EINVAL;
        return 0;
    }
    std::string posted, plain;
    if (!read_post(PRODADM_CHANGE_POST, 512, posted)) return 0;
    if (!unscramble(posted.c_str(), plain)) return 0;
    size_t blank = plain.find(' ');
    if (blank == std::string::npos) {
        std::fill(plain.begin(), plain.end(), '\0');
        errno = EINVAL;
        return 0;
    }
    size_t ulen = blank, plen = plain.size() - blank - 1;
    // The caller's room is kept aside because the needed sizes overwrite it next.
    int uroom = *usersize, proom = *passwordsize;
    *usersize = (int)ulen + 1;
    *passwordsize = (int)plen + 1;
    int ok = 0;
    if ((size_t)(uroom < 0 ? 0 : uroom) >= ulen + 1 && (size_t)(proom < 0 ? 0 : proom) >= plen + 1 && user &&
        password) {
        memcpy(user, plain.data(), ulen);
        user[ulen] = '\0';
        memcpy(password, plain.data() + blank + 1, plen);
        password[plen] = '\0';
        ok = 1;
    }
    // A result of 0 with errno 0 therefore means small buffers, and res_StartEngineAsChangeUser
    // repeats its call on just that condition.
    errno = 0;  // too small buffers are told by the sizes
    std::fill(plain.begin(), plain.end(), '\0');
    return ok;
}

const char *prodadm_GetChangeUserName(void) {
    // Static storage, so the next call overwrites the name returned by this one. Names of up to
    // 127 characters fit.
    static char name[128];
    char pw[512];
    int usize = sizeof name, psize = sizeof pw;
    int ok = prodadm_GetChangeUserInfo(name, &usize, pw, &psize);
    memset(pw, 0, sizeof pw);
    if (!ok) {
        name[0] = '\0';
        return nullptr;
    }
    return name;
}

int prodadm_PostChangeUserInfo(const char *user, const char *password) {
    // Null arguments count as empty. The blank is written in any case, as the reader rejects a
    // text without one.
    std::string t = std::string(user ? user : "") + " " + (password ? password : "");
    int ok = scramble_and_post(PRODADM_CHANGE_POST, t);
    std::fill(t.begin(), t.end(), '\0');
    return ok;
}

void prodadm_ClearChangeUserInfo(void) {
    posts_DelMessage(PRODADM_CHANGE_POST, 1);
}

int prodadm_GetUserDomainsInfo(char *buffer, int size) {
    // The needed size lands in this copy and is not passed on; a short buffer and a missing post
    // both end in -1 with ENOENT.
    int sz = size;
    if (!buffer || !posts_GetMessage(PRODADM_DOMAINS_POST, buffer, &sz, 1)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}
