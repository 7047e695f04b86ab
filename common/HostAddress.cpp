/*
 * Finds the machine's own IPv4 address by walking the system's interface list and taking the first
 * entry that is up, not the loopback and IPv4, as dotted text. Any failure leaves the loopback
 * text as the answer.
 */
#include "common/HostAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tarvik {

std::string primaryIpv4Address() {
    std::string result = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return result;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // A failed conversion skips this entry and the search goes on with later interfaces.
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            result = text;
            break;
        }
    }
    ::freeifaddrs(list);
    return result;
}

} // namespace tarvik
