// Masks from the input, matched against texts from the input: matching never throws or hangs,
// an invalid mask matches nothing, and the allow/refuse evaluation follows its two passes.
// Input: mask LF text LF mask LF text ...
#include "accounts/MaskEvaluation.h"
#include "accounts/WildcardMask.h"
#include "fuzz/FuzzSupport.h"

#include <vector>

using namespace tarvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::asText(data, size);
    std::vector<MaskEntry> list;
    std::vector<std::string> texts;
    while (!rest.empty() && list.size() < 8) {
        const std::string_view mask = fuzz::takeUntil(rest, '\n');
        const std::string_view text = fuzz::takeUntil(rest, '\n');
        const WildcardMask compiled(mask);
        const bool matched = compiled.matches(text);
        FUZZ_CHECK(compiled.isValid() || !matched);
        FUZZ_CHECK(compiled.isValid() == compiled.errorText().empty());
        FUZZ_CHECK(maskMatches(text, mask) == matched);
        // A mask without any special character matches exactly itself.
        if (mask.find_first_of(".*?[]()+|{}^$\\") == std::string_view::npos) {
            FUZZ_CHECK(compiled.matches(mask));
        }
        list.push_back(
            MaskEntry{std::string(mask), list.size() % 2 ? RefuseFlag::Refuse : RefuseFlag::Allow});
        texts.emplace_back(text);
    }
    for (const std::string& text : texts) {
        bool allowed = false;
        bool refused = false;
        for (const MaskEntry& entry : list) {
            if (maskMatches(text, entry.mask)) {
                (entry.refuses() ? refused : allowed) = true;
            }
        }
        const MaskDecision decision = evaluateMasks(list, text);
        FUZZ_CHECK(decision == (allowed   ? MaskDecision::Allowed
                                : refused ? MaskDecision::Refused
                                          : MaskDecision::NoDecision));
    }
    return 0;
}
