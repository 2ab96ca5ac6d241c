// Host lookups: canonical names, primary IPv4 addresses and the address
// an RFC address names.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "emi.h"
#include "rfc_int.h"

// Resolves IPv4 host names through the system resolver and turns an RFC address into a binary
// address in network byte order. rfc_address_ip takes the text before the first colon, converts it
// directly when it is dotted and otherwise goes through rfc_host_ip, with a dotted third field as
// the fallback. The name and IP lookups return pointers into function-local static strings, so the
// next call of the same function overwrites the earlier result.
std::string rfc_ip_text(uint32_t a) {
    char b[INET_ADDRSTRLEN];
    in_addr ia;
    ia.s_addr = a;
    inet_ntop(AF_INET, &ia, b, sizeof b);
    return b;
}

const char *rfc_gethostbyname(const char *host) {
    static std::string name;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    // A null or empty host never reaches the resolver; it takes EAI_NONAME and is reported like a
    // failed lookup.
    int rc = host && *host ? getaddrinfo(host, nullptr, &hints, &res) : EAI_NONAME;
    if (rc != 0 || !res) {
        EMI(2, EMI_RFC_GETHOSTBYNAME, host ? host : "", rfc_num(rc).c_str());
        if (res) freeaddrinfo(res);
        return nullptr;
    }
    name = res->ai_canonname ? res->ai_canonname : host;
    freeaddrinfo(res);
    return name.c_str();
}

const char *rfc_host_ip(const char *host) {
    static std::string ip;
    ip.clear();
    if (!host || !*host) return ip.c_str();
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        ip = rfc_ip_text(((sockaddr_in *)res->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(res);
    }
    return ip.c_str();
}

uint32_t rfc_address_ip(const char *addr) {
    const char *c = addr ? strchr(addr, ':') : nullptr;
    if (!c) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr ? addr : "");
        return 0;
    }
    std::string host(addr, (size_t)(c - addr));
    in_addr ia;
    if (rfc_is_dotted(host.c_str())) return inet_pton(AF_INET, host.c_str(), &ia) == 1 ? ia.s_addr : 0;
    std::string ip = rfc_host_ip(host.c_str());
    if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &ia) == 1) return ia.s_addr;
    rfc_trace("No ip address found for %s\n", host.c_str());
    const char *c2 = strchr(c + 1, ':');
    if (!c2) {
        EMI(2, EMI_RFC_BAD_ADDRESS, addr);
        return 0;
    }
    const char *c3 = strchr(c2 + 1, ':');
    std::string name(c2 + 1, c3 ? (size_t)(c3 - c2 - 1) : strlen(c2 + 1));
    if (rfc_is_dotted(name.c_str()) && inet_pton(AF_INET, name.c_str(), &ia) == 1) return ia.s_addr;
    EMI(2, EMI_RFC_BAD_ADDRESS, addr);
    return 0;
}
