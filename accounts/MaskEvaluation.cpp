/*
 * Decides allow, refuse or no decision for a text against a mask list. Both public functions run
 * the same two-pass evaluate and differ only in how a mask is matched.
 */
#include "accounts/MaskEvaluation.h"

#include "accounts/IpAddressText.h"
#include "accounts/WildcardMask.h"
#include "common/StringUtil.h"

#include <string>

namespace tarvik {

namespace {

template <typename Matches>
MaskDecision evaluate(const std::vector<MaskEntry>& list, const Matches& matches) {
    for (const MaskEntry& entry : list) {
        if (!entry.refuses() && matches(entry.mask)) {
            return MaskDecision::Allowed;
        }
    }
    for (const MaskEntry& entry : list) {
        if (entry.refuses() && matches(entry.mask)) {
            return MaskDecision::Refused;
        }
    }
    return MaskDecision::NoDecision;
}

} // namespace

MaskDecision evaluateMasks(const std::vector<MaskEntry>& list, std::string_view text) {
    return evaluate(list, [text](const std::string& mask) { return maskMatches(text, mask); });
}

MaskDecision evaluateAddressMasks(const std::vector<MaskEntry>& list, std::string_view address) {
    const std::string canonical = canonicalAddressText(address);
    if (!isIpv6AddressText(canonical)) {
        return evaluateMasks(list, canonical);
    }
    // A mask that parses as an address is compared by canonical text, never as a wildcard. Any
    // other mask gets a second try lower-cased, because the canonical peer text is lower-case:
    // "2001:DB8::*" becomes "2001:db8::*" and meets "2001:db8::5".
    return evaluate(list, [&canonical](const std::string& mask) {
        if (isAddressText(mask)) {
            return canonicalAddressText(mask) == canonical;
        }
        return maskMatches(canonical, mask) || maskMatches(canonical, toLowerAscii(mask));
    });
}

} // namespace tarvik
