#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// One host, one text: an IPv4-mapped IPv6 address ("::ffff:192.0.2.1") is written as its IPv4
// address, and any other IPv6 address in its compressed lower-case form ("2001:db8::1"), so
// that masks, per-address counts, bans and log lines see the same text for the same peer
// whichever way it connected. A zone suffix ("%eth0") is kept. Text that is no address comes
// back unchanged.
std::string canonicalAddressText(std::string_view text);

// True when the text is an IPv6 address (after canonicalAddressText, so a mapped IPv4
// address is not).
bool isIpv6AddressText(std::string_view text);

// True when the text is an address at all (IPv4 dotted quad or IPv6, with or without zone).
bool isAddressText(std::string_view text);

} // namespace tarvik
