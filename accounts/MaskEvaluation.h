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

} // namespace tarvik
