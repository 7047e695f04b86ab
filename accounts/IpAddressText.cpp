/*
 * Parses address text with inet_pton into an IPv4 or IPv6 value plus any zone suffix, then prints
 * it back with inet_ntop to give one canonical text per host. The two predicates reuse the same
 * parse.
 */
#include "accounts/IpAddressText.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace tarvik {

namespace {

enum class Family { None, V4, V6 };

struct Parsed {
    Family family = Family::None;
    in_addr v4{};
    in6_addr v6{};
    std::string zone; // with its leading "%", IPv6 only
};

Parsed parse(std::string_view text) {
    Parsed parsed;
    const std::size_t percent = text.find('%');
    const std::string bare(text.substr(0, percent));
    if (::inet_pton(AF_INET, bare.c_str(), &parsed.v4) == 1) {
        if (percent == std::string_view::npos) {
            parsed.family = Family::V4;
        }
        return parsed;
    }
    if (::inet_pton(AF_INET6, bare.c_str(), &parsed.v6) == 1) {
        parsed.family = Family::V6;
        if (percent != std::string_view::npos) {
            parsed.zone = std::string(text.substr(percent));
        }
    }
    return parsed;
}

} // namespace

std::string canonicalAddressText(std::string_view text) {
    const Parsed parsed = parse(text);
    char out[INET6_ADDRSTRLEN] = {};
    switch (parsed.family) {
    case Family::None:
        return std::string(text);
    case Family::V4:
        return ::inet_ntop(AF_INET, &parsed.v4, out, sizeof out) ? out : std::string(text);
    case Family::V6:
        break;
    }
    if (IN6_IS_ADDR_V4MAPPED(&parsed.v6)) {
        // The last four bytes are the IPv4 address, already in network order.
        in_addr v4{};
        std::memcpy(&v4.s_addr, parsed.v6.s6_addr + 12, sizeof v4.s_addr);
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? out : std::string(text);
    }
    // Whenever printing fails, the text comes back as it was given rather than as an empty string.
    if (::inet_ntop(AF_INET6, &parsed.v6, out, sizeof out) == nullptr) {
        return std::string(text);
    }
    return out + parsed.zone;
}

bool isIpv6AddressText(std::string_view text) {
    const Parsed parsed = parse(text);
    return parsed.family == Family::V6 && !IN6_IS_ADDR_V4MAPPED(&parsed.v6);
}

bool isAddressText(std::string_view text) {
    return parse(text).family != Family::None;
}

} // namespace tarvik
