#pragma once

#include "accounts/MaskEntry.h"

#include <string_view>
#include <vector>

namespace tarvik {

enum class MaskDecision { Allowed, Refused, NoDecision };

// Two passes over the list: the first allow entry whose mask matches the text
// allows it; otherwise the first matching refuse entry refuses it; otherwise no decision. An
// allow entry therefore beats a refuse entry wherever the two stand in the list.
MaskDecision evaluateMasks(const std::vector<MaskEntry>& list, std::string_view text);

// evaluateMasks for a peer address, over its canonical text (canonicalAddressText), so an
// IPv4-mapped peer meets the IPv4 masks. For an IPv6 peer the wildcard masks apply to the
// compressed lower-case form ("2001:db8::*"), with hex digits matched in either case, and a
// mask that is itself one address ("0:0:0:0:0:0:0:1") matches that address however it is
// written. An IPv4 peer is decided exactly as evaluateMasks decides.
MaskDecision evaluateAddressMasks(const std::vector<MaskEntry>& list, std::string_view address);

} // namespace tarvik
