#pragma once

#include <optional>
#include <string>

namespace tarvik {

// The argument of EPRT: <d><protocol><d><address><d><port><d> with any printable delimiter d
// but blank, for example "|1|192.0.2.7|6446|" or "|2|2001:db8::1|6446|".
struct ExtendedAddress {
    int protocol = 0; // 1 IPv4, 2 IPv6; other numbers are well-formed but not served
    std::string address;
    int port = 0;
};

// Nothing when the text is not well-formed: not four equal delimiters, a protocol or port that
// is not a decimal number, a port outside 1 to 65535, or an address that is not one of the
// family named by protocol 1 or 2.
std::optional<ExtendedAddress> parseExtendedAddress(const std::string& argument);

} // namespace tarvik
