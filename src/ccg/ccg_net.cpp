// Glue of the Net module: the list of stored passwords tried at remote login
// and service ports. The dispatcher never traces these entries' arguments.
#include <cerrno>

#include "ccg.h"
#include "emi.h"
#include "plat/Net.h"

namespace {

// Each stored password is tried only at the host it was stored for, and this
// entry names none: storing it for every host would hand it to any host the
// engine logs in to. Fails with ENOSYS and a message.
int Net_Ccall_AddEncodedPassword(const char *scrambled) {
    (void)scrambled;
    EMI(2, EMI_CCALL_PASSWORD_NO_HOST, "Net_Ccall_AddEncodedPassword");
    errno = ENOSYS;
    return 0;
}

// Scripts never get a stored password back, not even scrambled.
const char *Net_Ccall_GetEncodedPassword(int index) {
    (void)index;
    EMI(2, EMI_CCALL_PASSWORD_HIDDEN, "Net_Ccall_GetEncodedPassword");
    return "";
}

// The port cut to 16 bits; 0 for an unknown service.
int Net_Ccall_GetPort(const char *service, const char *protocol) {
    return Net_GetPort(service, protocol) & 0xffff;
}

}  // namespace

extern const CCALL_ROW CCG_Net[] = {
    CCG_ROW("Net", Net_Ccall_AddEncodedPassword, Net_Ccall_AddEncodedPassword),
    CCG_ROW("Net", Net_Ccall_GetEncodedPassword, Net_Ccall_GetEncodedPassword),
    CCG_ROW("Net", Net_Ccall_GetPort, Net_Ccall_GetPort),
    CCG_END,
};
