#include "accounts/MaskEvaluation.h"

#include "accounts/WildcardMask.h"

namespace tarvik {

MaskDecision evaluateMasks(const std::vector<MaskEntry>& list, std::string_view text) {
    for (const MaskEntry& entry : list) {
        if (!entry.refuses() && maskMatches(text, entry.mask)) {
            return MaskDecision::Allowed;
        }
    }
    for (const MaskEntry& entry : list) {
        if (entry.refuses() && maskMatches(text, entry.mask)) {
            return MaskDecision::Refused;
        }
    }
    return MaskDecision::NoDecision;
}

} // namespace tarvik
