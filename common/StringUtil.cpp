/*
 * ASCII-only string helpers. Case folding touches only A to Z, so every other byte passes
 * unchanged, UTF-8 bytes included. The decimal parsers follow atoi's rules but clamp to the target
 * range instead of overflowing.
 */
#include "common/StringUtil.h"

#include <climits>

namespace tarvik {

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = asciiLower(c);
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) {
        return text;
    }
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Scanning resumes after the inserted text, so a replacement that contains from is not
        // replaced again: replacing "a" by "aa" in "aa" gives "aaaa".
        pos += to.size();
    }
    return text;
}

long long parseDecimalInt64(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned long long value = 0;
    // One past LLONG_MAX, the magnitude of LLONG_MIN, so "-9223372036854775808" parses exactly
    // while the same digits without a sign clamp to LLONG_MAX.
    constexpr unsigned long long kLimit = static_cast<unsigned long long>(LLONG_MAX) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Saturates before the multiplication could wrap.
        const auto digit = static_cast<unsigned long long>(text[i] - '0');
        // value*10+digit stays within kLimit exactly when value is at most (kLimit-digit)/10, so
        // any larger value jumps to kLimit and stays there for later digits.
        value = value > (kLimit - digit) / 10 ? kLimit : value * 10 + digit;
    }
    if (negative) {
        return value >= kLimit ? LLONG_MIN : -static_cast<long long>(value);
    }
    return value >= kLimit ? LLONG_MAX : static_cast<long long>(value);
}

int parseDecimalInt(std::string_view text) {
    const long long value = parseDecimalInt64(text);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

} // namespace tarvik
