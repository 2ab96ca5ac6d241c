// Router message board: one router call per function.
#include "posts.h"

#include <cstring>

#include "crfc.h"
#include "dval.h"
#include "idrrfc.h"

namespace {
// Brings up the client and the router connection; *connected tells that
// this call made the connection. The router's address, or nil.
const char *open_router(int *connected) {
    *connected = 0;
    if (!idrrfc_register(nullptr)) return nullptr;
    if (!idrrfc_router_connected()) {
        // Registers only when no connection exists yet, so a connection the caller already had
        // stays open after the post call.
        if (!idrrfc_register_new(nullptr)) return nullptr;
        *connected = 1;
    }
    const char *addr = idrrfc_router_address();
    // Callers return at once on a null address, so a connection made here has to be closed here.
    if (!addr && *connected) idrrfc_router_disconnect();
    return addr;
}
}  // namespace

int posts_PostMessage(const char *name, const char *text, int flags) {
    int connected = 0;
    const char *addr = open_router(&connected);
    if (!addr) return 0;
    int answer = 0;
    // A failed call sets the answer back to 0, whatever it may have left there.
    if (!crfc_call(addr, BT_BOOLEAN, &answer, "router", "post_message", BT_STRING, name ? name : "",
                   BT_STRING, text ? text : "", BT_INTEGER, flags, BT_VOID, idrrfc_get_timeout()))
        answer = 0;
    if (connected) idrrfc_router_disconnect();
    return answer;
}

int posts_GetMessage(const char *name, char *buffer, int *size, int flags) {
    // A null buffer is accepted with size 0, which asks only for the needed size.
    if (!size || *size < 0 || (!buffer && *size > 0)) return 0;
    int connected = 0;
    const char *addr = open_router(&connected);
    if (!addr) return 0;
    char *text = nullptr;
    int ok = crfc_call(addr, BT_STRING, &text, "router", "get_message", BT_STRING, name ? name : "",
                       BT_INTEGER, flags, BT_VOID, idrrfc_get_timeout());
    int result = 0;
    if (ok && text) {
        size_t len = strlen(text);
        // The terminator must fit too: "abc" needs a size of 4. With 3 nothing is copied, the
        // result is 0 and *size becomes 4. If the call fails or gives no text, *size keeps its old
        // value.
        if (len < (size_t)*size) {
            memcpy(buffer, text, len + 1);
            result = 1;
        }
        *size = len + 1 > (size_t)0x7fffffff ? 0x7fffffff : (int)(len + 1);
    }
    if (connected) idrrfc_router_disconnect();
    return result;
}

int posts_DelMessage(const char *name, int flags) {
    int connected = 0;
    const char *addr = open_router(&connected);
    if (!addr) return 0;
    int answer = 0;
    // Takes part in the same connect, call and disconnect sequence as the other two functions.
    if (!crfc_call(addr, BT_BOOLEAN, &answer, "router", "del_message", BT_STRING, name ? name : "",
                   BT_INTEGER, flags, BT_VOID, idrrfc_get_timeout()))
        answer = 0;
    if (connected) idrrfc_router_disconnect();
    return answer;
}
