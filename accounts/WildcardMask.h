#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarvik {

// A wildcard mask over an address or a file name, turned into a regular expression.
//
// The mask text goes through three replacements, one after the other: every "." becomes
// "\.", then every "*" becomes ".*", then every "?" becomes ".". Nothing else is escaped, so
// "[", "(", "+", "|", "{" and the like keep their regular-expression meaning: the mask a+b.txt
// matches aab.txt and not a+b.txt. The expression uses Perl syntax, is case-sensitive and must
// match the whole text.
//
// A mask that is not a valid expression matches nothing. Matching never throws: a match that
// exceeds the regular-expression library's complexity bound counts as no match.
class WildcardMask {
public:
    explicit WildcardMask(std::string_view mask);

    // The regular expression of a mask text.
    static std::string translate(std::string_view mask);

    bool isValid() const { return compiled_ != nullptr; }
    bool matches(std::string_view text) const;

    // The regular-expression library's reason when the mask is not valid, else empty.
    const std::string& errorText() const { return errorText_; }

    struct Compiled; // the compiled expression; immutable, shared between copies

private:
    std::shared_ptr<const Compiled> compiled_;
    std::string errorText_;
};

// True when the mask matches the whole text (see WildcardMask).
bool maskMatches(std::string_view text, std::string_view mask);

} // namespace tarvik
